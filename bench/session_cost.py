#!/usr/bin/env python3
"""Memory and CPU of one kept-alive simulator session: the figures deployment sizing rests on.

Starts the service of a target (native or win, as bench/run does), launches SESSIONS kept-alive
sessions from a simulator template one after the other, and reads, before and after:
  - memory: the proportional set size (PSS, shared pages split among their users) of the
    service, every terminal under term_root and, under Wine, the prefix's wineserver;
  - CPU: user + system time of the same processes over an idle window.
Per session = (after - before) / SESSIONS. Real terminals cost more than the simulator (their
own memory, charts, the broker's feed): the figures are the service's share and a floor.

  bench/session_cost.py [native|win]     (./x bench runs it after bench/run)

Environment: VG_BENCH_SESSIONS (default 4), VG_BENCH_IDLE_SECONDS (default 20), and the
directories of bench/run.
"""
import importlib.machinery
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
run = importlib.machinery.SourceFileLoader("vg_bench_run", os.path.join(HERE, "run")).load_module()

SESSIONS = int(os.environ.get("VG_BENCH_SESSIONS", "4"))
IDLE = float(os.environ.get("VG_BENCH_IDLE_SECONDS", "20"))


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def processes_under(term_root, target):
    """Linux pids of the terminals running from term_root (under Wine: their Wine processes,
    whose command line names the Windows path)."""
    marks = [term_root.encode(), target.path(term_root).encode()]
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if b"terminal64" in cmdline and any(m in cmdline for m in marks):
            found.append(int(pid))
    return found


def measure(target):
    w = target.work
    tpl = os.path.join(w, "template")
    os.makedirs(os.path.join(tpl, "Config"))
    shutil.copy(os.path.join(target.dir, "sim", "terminal64.exe"), tpl)
    with open(os.path.join(tpl, "Config", "servers.dat"), "wb") as f:
        f.write(b"VGSIMSRV1\r\nVardlenSim-Demo\r\nVardlenSim-Live\r\n")
    with open(os.path.join(tpl, "Config", "common.ini"), "wb") as f:
        f.write(b"[Common]\r\nNewsEnable=0\r\n")
    with open(os.path.join(tpl, "simulator.ini"), "w") as f:
        f.write("tick_rate=4\nalways_open=1\n")
    term_root = os.path.join(w, "sessions")
    os.makedirs(term_root)
    port = run.free_port()
    service = target.popen("src/vardlen-gate", str(port), target.path(tpl), target.path(term_root),
                           stdout=subprocess.DEVNULL, stderr=open(os.path.join(w, "service.err"), "w"))
    try:
        run.wait_until(lambda: run.rpc(port, "/", "bridge.status", timeout=2).get("result"), 120,
                       "the service")
        pid = run.service_pid(target, service, port)

        def pids():
            return [pid] + run.wineserver_pids(target) + processes_under(term_root, target)

        def snapshot():
            ps = pids()
            c0 = run.cpu_seconds(ps)
            time.sleep(IDLE)  # an idle stretch is what is measured
            ps = [p for p in pids() if p in ps]
            return sum(pss_kib(p) for p in ps) / 1024, (run.cpu_seconds(ps) - c0) * 3600 / IDLE

        mem0, cpu0 = snapshot()
        for i in range(SESSIONS):
            r = run.rpc(port, "/", "bridge.launch",
                        {"id": "m%d" % i, "login": 51234567, "password": "demo1234",
                         "server": "VardlenSim-Demo", "keep_alive": True})
            if "result" not in r:
                raise RuntimeError("launch failed: %s" % r)
        mem1, cpu1 = snapshot()
        run.rpc(port, "/", "bridge.quit")
        try:
            service.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
    finally:
        if service.poll() is None:
            service.kill()
        target.finish()
    return [
        {"target": target.name, "row": "memory per kept-alive simulator session (PSS; floor: "
         "the service with none)", "measured": (mem1 - mem0) / SESSIONS, "floor": mem0,
         "unit": "MB"},
        {"target": target.name, "row": "CPU per idle kept-alive simulator session (floor: the "
         "service with none)", "measured": (cpu1 - cpu0) / SESSIONS, "floor": cpu0,
         "unit": "s/h"},
    ]


def main():
    targets = sys.argv[1:] or ["native", "win"]
    rows = []
    for name in targets:
        build_dir = run.NATIVE_DIR if name == "native" else run.WIN_DIR
        work = tempfile.mkdtemp(prefix="vg-bs-")
        run.log("%s: %d sessions, %g s idle windows (work in %s)" % (name, SESSIONS, IDLE, work))
        try:
            rows += measure(run.Target(name, build_dir, work))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("| target | figure | measured | floor | unit |")
    print("|---|---|---|---|---|")
    for r in rows:
        print("| %s | %s | %s | %s | %s |" % (r["target"], r["row"], run.fmt(r["measured"]),
                                             run.fmt(r["floor"]), r["unit"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
