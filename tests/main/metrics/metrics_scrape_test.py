#!/usr/bin/env python3
"""The service's metrics as a Prometheus server scrapes them.

The service runs with a token and a simulator session behind it. After a launch, calls and a
refused request, the test scrapes with the exact headers Prometheus 2.42 (Debian 12) sends,
token included, and reads the answer with Debian's prometheus_client parsers (OpenMetrics,
and the older text format for a scraper that asks for it). Every metric must be there with a
sane value.

    metrics_scrape_test.py <service executable> <simulator executable>

Exit 0 on success, 1 on a failure, 77 when python3-prometheus-client is missing (skipped).
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

TOKEN = "scrape-token"
# What Prometheus 2.42 sends with a scrape (scrape/scrape.go), with the job's bearer token.
SCRAPE_HEADERS = {
    "Accept": "application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
              "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
    "Accept-Encoding": "gzip",
    "User-Agent": "Prometheus/2.42.0",
    "X-Prometheus-Scrape-Timeout-Seconds": "10",
    "Authorization": "Bearer " + TOKEN,
}
OLD_TEXT_HEADERS = {"Accept": "text/plain;version=0.0.4;q=1,*/*;q=0.1",
                    "Authorization": "Bearer " + TOKEN}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path="/", body=None, headers=None):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), method=method,
                                 data=body, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=120) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def rpc(port, method, params=None, path="/"):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                       "params": params or {}}).encode()
    status, _, text = request(port, "POST", path, body, {"Authorization": "Bearer " + TOKEN})
    return json.loads(text)


def make_template(d, sim):
    os.makedirs(os.path.join(d, "Config"))
    shutil.copy(sim, os.path.join(d, "terminal64.exe"))
    with open(os.path.join(d, "Config", "servers.dat"), "wb") as f:
        f.write(b"VGSIMSRV1\r\nVardlenSim-Demo\r\nVardlenSim-Live\r\n")
    with open(os.path.join(d, "Config", "common.ini"), "wb") as f:
        f.write(b"[Common]\r\nNewsEnable=0\r\n[Experts]\r\nEnabled=1\r\nAllowLiveTrading=1\r\n")
    with open(os.path.join(d, "simulator.ini"), "w") as f:
        f.write("now=2025-03-12T14:30\n")


def samples_by_name(families):
    out = {}
    for fam in families:
        for s in fam.samples:
            out.setdefault(s.name, []).append(s)
    return out


def check(samples, failures):
    def one(name, **labels):
        for s in samples.get(name, []):
            if all(s.labels.get(k) == v for k, v in labels.items()):
                return s.value
        failures.append("missing %s %s" % (name, labels))
        return None

    expect = [
        ("vardlen_session_up", {"session": "s1"}, lambda v: v == 1),
        ("vardlen_session_state", {"session": "s1", "state": "healthy"}, lambda v: v == 1),
        ("vardlen_session_state", {"session": "s1", "state": "failed"}, lambda v: v == 0),
        ("vardlen_session_connected", {"session": "s1"}, lambda v: v == 1),
        ("vardlen_session_trade_allowed", {"session": "s1"}, lambda v: v == 1),
        ("vardlen_session_restarts_total", {"session": "s1"}, lambda v: v == 0),
        ("vardlen_account_balance", {"session": "s1"}, lambda v: v == 10000),
        ("vardlen_account_equity", {"session": "s1"}, lambda v: 9000 < v < 11000),
        ("vardlen_account_margin_level", {"session": "s1"}, lambda v: v > 100),
        ("vardlen_positions", {"session": "s1"}, lambda v: v == 1),
        ("vardlen_pool_connections", {"session": "s1"}, lambda v: 1 <= v <= 8),
        ("vardlen_pool_busy", {"session": "s1"}, lambda v: v == 0),
        ("vardlen_pipe_errors_total", {"session": "s1"}, lambda v: v == 0),
        ("vardlen_launch_seconds", {"session": "s1"}, lambda v: 0 < v < 120),
        ("vardlen_calls_total", {"method": "mt5.account_info"}, lambda v: v == 3),
        ("vardlen_calls_total", {"method": "bridge.launch"}, lambda v: v == 1),
        ("vardlen_call_seconds_count", {"method": "mt5.account_info"}, lambda v: v == 3),
        ("vardlen_call_seconds_bucket", {"method": "mt5.account_info", "le": "+Inf"},
         lambda v: v == 3),
        ("vardlen_call_seconds_sum", {"method": "mt5.account_info"}, lambda v: 0 < v < 60),
        ("vardlen_http_connections", {}, lambda v: v >= 1),
        ("vardlen_streams", {}, lambda v: v == 0),
        ("vardlen_refused_requests_total", {}, lambda v: v == 1),
    ]
    for name, labels, ok in expect:
        v = one(name, **labels)
        if v is not None and not ok(v):
            failures.append("%s %s = %r" % (name, labels, v))
    # Unknown method names are not counted (the label set would be the callers' to grow).
    if any(s.labels.get("method") == "no.such_method" for s in samples.get("vardlen_calls_total", [])):
        failures.append("an unknown method was counted")


def main():
    try:
        from prometheus_client import parser as text_parser
        from prometheus_client.openmetrics import parser as om_parser
    except ImportError:
        print("python3-prometheus-client is not installed: skipped")
        return 77
    service_exe, sim = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="vgscrape")
    make_template(os.path.join(work, "template"), sim)
    os.mkdir(os.path.join(work, "terms"))
    port = free_port()
    env = dict(os.environ, VARDLEN_TOKEN=TOKEN, VARDLEN_PIPE_DIR=work)
    service = subprocess.Popen(
        [service_exe, str(port), os.path.join(work, "template"), os.path.join(work, "terms")],
        env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "service.log"), "w"))
    failures = []
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                if request(port, "GET", headers={"Authorization": "Bearer " + TOKEN})[0] == 200:
                    break
            except OSError:
                pass
            if service.poll() is not None or time.monotonic() > deadline:
                print("the service did not start")
                return 1
            time.sleep(0.1)
        launched = rpc(port, "bridge.launch", {"id": "s1", "login": 51234567,
                                               "password": "demo1234",
                                               "server": "VardlenSim-Demo", "keep_alive": True})
        if "result" not in launched:
            print("launch failed: %s" % launched)
            return 1
        for _ in range(3):
            rpc(port, "mt5.account_info", path="/s1/")
        sent = rpc(port, "mt5.order_send", {"request": {"action": 1, "symbol": "EURUSD",
                                                        "volume": 0.1, "type": 0}}, "/s1/")
        if sent.get("result", {}).get("retcode") != 10009:
            failures.append("order not filled: %s" % sent)
        rpc(port, "no.such_method")
        status, _, _ = request(port, "POST", "/", b"{}")  # no token: refused
        if status != 401:
            failures.append("a request without the token got %d" % status)

        status, headers, body = request(port, "GET", headers=SCRAPE_HEADERS)
        ctype = headers.get("Content-Type", "")
        if status != 200 or not ctype.startswith("application/openmetrics-text; version=1.0.0"):
            failures.append("scrape: %d %s" % (status, ctype))
        else:
            check(samples_by_name(om_parser.text_string_to_metric_families(body.decode())),
                  failures)
        status, headers, body = request(port, "GET", headers=OLD_TEXT_HEADERS)
        ctype = headers.get("Content-Type", "")
        if status != 200 or not ctype.startswith("text/plain; version=0.0.4"):
            failures.append("text scrape: %d %s" % (status, ctype))
        else:
            samples = samples_by_name(text_parser.text_string_to_metric_families(body.decode()))
            if samples.get("vardlen_account_balance", [None])[0] is None:
                failures.append("text scrape without the balance")
        status, _, _ = request(port, "GET", headers={"Accept": SCRAPE_HEADERS["Accept"]})
        if status != 401:
            failures.append("a scrape without the token got %d" % status)
    finally:
        service.kill()
        service.wait()
        log = open(os.path.join(work, "service.log"), encoding="utf-8", errors="replace").read()
        subprocess.run(["pkill", "-f", os.path.join(work, "terms")], check=False)
        if failures:
            print("service log:\n" + log)
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
