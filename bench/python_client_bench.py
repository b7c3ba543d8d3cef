#!/usr/bin/env python3
"""The Python client's cost on top of plain HTTP and JSON, end to end against the service.

Each figure is the median wall time of alternating rounds: the call through the client
(clients/python, vardlen_gate) against the same call through http.client on a kept-alive
connection plus json.loads of the body (the floor). The bounds: 100,000 bars into a numpy
array take at most 1.5 times the floor, so the client adds no slow decoding layer on top of
JSON parsing; and the same call, answered as a .npy file, takes at most 0.4 times the client's
JSON path for it (that row's floor column). The other rows are shown without a bound.

    /usr/bin/python3 bench/python_client_bench.py [native|win]

The script starts the service of a build and a simulator (10,000 extra symbols, a frozen
clock) and attaches the service to it. Run it with an interpreter that has numpy and pandas
(Debian's /usr/bin/python3 with python3-numpy and python3-pandas).

Environment: VG_BENCH_NATIVE_DIR (default build/release), VG_BENCH_WIN_DIR (default
build/win), VG_BENCH_ROUNDS (default 7). Prints a table and, last, one JSON line with every
figure. Exit code 1 when the bound is missed.
"""

import asyncio
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "clients", "python", "src"))

import numpy  # noqa: E402

from vardlen_gate import Bar, Gate, GateError, TerminalError, _api, aio, tables  # noqa: E402

ROUNDS = int(os.environ.get("VG_BENCH_ROUNDS", "7"))
BARS = 100000
TICKS = 100000
TICKS_FROM = 1738540800  # 2025-02-03 00:00 server time
SIM_INI = "extra_symbols=10000\nnow=2025-03-12T14:30\n"
SESSION = "default"


def log(msg):
    print("[bench] " + msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Target:
    def __init__(self, name, work):
        self.wine = name == "win"
        self.dir = os.path.join(ROOT, os.environ.get(
            "VG_BENCH_WIN_DIR" if self.wine else "VG_BENCH_NATIVE_DIR",
            "build/win" if self.wine else "build/release"))
        self.env = dict(os.environ)
        self.env.pop("VARDLEN_TOKEN", None)
        self.pipes = tempfile.mkdtemp(prefix="vgpyb", dir="/tmp")
        self.env["VARDLEN_PIPE_DIR"] = self.pipes
        self.prefix = os.path.join(self.dir, "bench-wineprefix")
        self.work = work

    def path(self, p):
        return "Z:" + p.replace("/", "\\") if self.wine else p

    def cmd(self, exe, *args):
        if self.wine:
            return [os.path.join(ROOT, "cmake", "wine-run"), self.prefix, exe] + list(args)
        return [exe] + list(args)

    def exe(self, rel):
        return os.path.join(self.dir, rel + (".exe" if self.wine and not rel.endswith(".exe")
                                             else ""))


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def paired(client_fn, floor_fn):
    """Medians of alternating rounds (after one warm-up of each), in milliseconds."""
    client_fn()
    floor_fn()
    c, f = [], []
    for _ in range(ROUNDS):
        c.append(timed(client_fn))
        f.append(timed(floor_fn))
    return statistics.median(c) * 1000, statistics.median(f) * 1000


def main():
    target_name = sys.argv[1] if len(sys.argv) > 1 else "native"
    work = tempfile.mkdtemp(prefix="vg-pybench-")
    t = Target(target_name, work)
    if not os.path.exists(t.exe("src/vardlen-gate")):
        sys.exit("python_client_bench: %s is missing (build it first)" % t.exe("src/vardlen-gate"))

    sim_dir = os.path.join(work, "sim")
    os.makedirs(sim_dir)
    shutil.copy(t.exe("sim/terminal64.exe"), sim_dir)
    with open(os.path.join(sim_dir, "simulator.ini"), "w") as f:
        f.write(SIM_INI)
    sim_exe = os.path.join(sim_dir, "terminal64.exe")
    tpl, terms = os.path.join(work, "template"), os.path.join(work, "terms")
    os.makedirs(tpl)
    os.makedirs(terms)
    port = free_port()
    procs = [subprocess.Popen(t.cmd(sim_exe), env=t.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)]
    procs.append(subprocess.Popen(t.cmd(t.exe("src/vardlen-gate"), str(port), t.path(tpl),
                                        t.path(terms)),
                                  env=t.env, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(work, "service.err"), "w")))
    url = "http://127.0.0.1:%d" % port
    gate = Gate(url, timeout=300)
    try:
        end = time.monotonic() + 120
        while True:
            try:
                gate.attach(t.path(sim_exe))
                break
            except (OSError, TerminalError):
                if time.monotonic() > end:
                    raise
                time.sleep(0.1)
        session = gate.session(SESSION)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)

        def floor(method, params, member):
            body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})

            def run():
                conn.request("POST", "/%s/" % SESSION, body,
                             {"Content-Type": "application/json"})
                rows = json.loads(conn.getresponse().read())["result"][member]
                assert rows
            return run

        rows, figures = [], {}

        def row(name, client_ms, floor_ms, bound=None):
            ratio = client_ms / floor_ms
            ok = None if bound is None else ratio <= bound
            rows.append((name, client_ms, floor_ms, ratio, bound, ok))
            figures[name] = {"client_ms": client_ms, "floor_ms": floor_ms, "ratio": ratio,
                             "bound": bound, "pass": ok}

        bars_params = {"symbol": "EURUSD", "tf": "H1", "start_pos": 0, "count": BARS}
        check = session.copy_rates_from_pos("EURUSD", "H1", 0, BARS)
        assert isinstance(check, numpy.ndarray) and len(check) == BARS, len(check)
        c, f = paired(lambda: session.copy_rates_from_pos("EURUSD", "H1", 0, BARS),
                      floor("mt5.copy_rates_from_pos", bars_params, "bars"))
        row("100,000 bars into a numpy array", c, f, 1.5)
        # The same call through the client's JSON path (the answer it takes without numpy's
        # binary form): the bound is on the .npy path against it.
        json_bars = _api.Call("mt5.copy_rates_from_pos", bars_params,
                              lambda r: tables.rows_to_array(Bar, r["bars"]))
        assert numpy.array_equal(gate._run(json_bars, SESSION, None), check)
        c, f = paired(lambda: session.copy_rates_from_pos("EURUSD", "H1", 0, BARS),
                      lambda: gate._run(json_bars, SESSION, None))
        row("100,000 bars into a numpy array, .npy against the client's JSON path", c, f, 0.4)
        c, f = paired(lambda: session.copy_rates_from_pos("EURUSD", "H1", 0, BARS, frame=True),
                      floor("mt5.copy_rates_from_pos", bars_params, "bars"))
        row("100,000 bars into a pandas frame", c, f)

        ticks_params = {"symbol": "EURUSD", "from_server_s": TICKS_FROM, "count": TICKS}
        c, f = paired(lambda: session.copy_ticks_from("EURUSD", TICKS_FROM, TICKS),
                      floor("mt5.copy_ticks_from", ticks_params, "ticks"))
        row("100,000 ticks into a numpy array", c, f)

        symbols = session.symbols_get()
        assert len(symbols) == 10010, len(symbols)
        c, f = paired(session.symbols_get, floor("mt5.symbols_get", {}, "symbols"))
        row("10,010 symbols into records", c, f)

        with Gate(url, arrays=False, timeout=300) as plain:
            records = plain.session(SESSION)
            c, f = paired(lambda: records.copy_rates_from_pos("EURUSD", "H1", 0, BARS),
                          floor("mt5.copy_rates_from_pos", bars_params, "bars"))
        row("100,000 bars into records (no numpy)", c, f)

        async def aio_bars():
            async with aio.Gate(url, timeout=300) as agate:
                asession = agate.session(SESSION)
                await asession.copy_rates_from_pos("EURUSD", "H1", 0, BARS)  # warm-up
                times = []
                for _ in range(ROUNDS):
                    t0 = time.perf_counter()
                    await asession.copy_rates_from_pos("EURUSD", "H1", 0, BARS)
                    times.append(time.perf_counter() - t0)
                return statistics.median(times) * 1000
        aio_ms = asyncio.run(aio_bars())
        floor_ms = statistics.median(timed(floor("mt5.copy_rates_from_pos", bars_params, "bars"))
                                     for _ in range(ROUNDS)) * 1000
        row("100,000 bars into a numpy array, asyncio client", aio_ms, floor_ms)
        conn.close()

        print("| figure (%s) | client ms | floor ms (http.client + json.loads, or as named) | ratio | bound"
              " | ok |" % target_name)
        print("|---|---|---|---|---|---|")
        for name, c, f, r, b, ok in rows:
            print("| %s | %.1f | %.1f | %.2f | %s | %s |" % (
                name, c, f, r, "<= %g" % b if b else "-",
                {True: "yes", False: "NO", None: ""}[ok]))
        print(json.dumps({"target": target_name, "rounds": ROUNDS, "figures": figures}))
        return 0 if all(ok is not False for *_, ok in rows) else 1
    finally:
        try:
            gate.quit(timeout=30)
        except (OSError, GateError):
            pass
        gate.close()
        sim, service = procs
        sim.kill()  # an attached terminal outlives the service
        sim.wait()
        try:
            service.wait(timeout=30)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
        if t.wine:
            subprocess.run(["wineserver", "-k"], env=dict(t.env, WINEPREFIX=t.prefix),
                           capture_output=True)
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(t.pipes, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
