#!/usr/bin/env python3
"""The backtest report page in a real browser, against the service and a replaying simulator.

A bot steps a replay of made-up EURUSD bars and trades three times; the page, opened at
/<id>/report, must ask for the token, then draw the equity and drawdown curves, mark each trade
on the price chart, and show the service's own figures, with no request to another origin.
Chromium is driven as in the dashboard's browser test (its DevTools client is reused).

    report_browser_test.py <service executable> <simulator executable>

VG_SAVE_SCREENSHOT=1 writes the screenshot to docs/backtest-report.png (else to a temporary
folder). Exit 0 on success, 1 on a failure, 77 when Chromium is not installed (CTest: skipped).
"""

import base64
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "dashboard"))
import dashboard_browser_test as dash  # noqa: E402

Failure = dash.Failure
DAY = 1741737600  # 2025-03-12 00:00 server time
MINUTES = 180


def history(folder):
    """Three hours of M1 bars: a drift with two swings, a point of spread."""
    rows = ["<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>"]
    price = lambda m: 1.0850 + 0.0020 * math.sin(m / 22.0) + 0.000004 * m
    for m in range(MINUTES):
        o, c = price(m), price(m + 1)
        hi, lo = max(o, c) + 0.00008 + 0.00004 * (m % 3), min(o, c) - 0.00006 - 0.00003 * (m % 4)
        rows.append("2025.03.12\t%02d:%02d:00\t%.5f\t%.5f\t%.5f\t%.5f\t12\t0\t10"
                    % (m // 60, m % 60, o, hi, lo, c))
    (folder / "EURUSD.M1.csv").write_text("\r\n".join(rows) + "\r\n")


def trade(service, request):
    sent = service.rpc("mt5.order_send", {"request": request}, "bt")
    if sent.get("result", {}).get("retcode") != 10009:
        raise Failure("the order was not done: %r" % sent)
    return sent["result"]["order"]


def run_bot(service):
    launched = service.rpc("bridge.launch", dict(dash.DEMO, id="bt"))
    if not launched.get("result", {}).get("ok"):
        raise Failure("the launch failed: %r" % launched)
    # minute: (side, the minute whose position it closes); the second trade loses.
    plan = {10: (0, None), 40: (1, 10), 45: (0, None), 70: (1, 45), 75: (1, None), 95: (0, 75),
            110: (0, None), 170: (1, 110)}
    tickets = {}
    for minute in range(1, MINUTES):
        moved = service.rpc("bridge.replay", {"id": "bt", "until_server_s": DAY + 60 * minute})
        if "result" not in moved:
            raise Failure("bridge.replay failed: %r" % moved)
        if minute in plan:
            side, closes = plan[minute]
            request = {"action": 1, "symbol": "EURUSD", "volume": 1.0, "type": side}
            if closes is not None:
                request["position"] = tickets[closes]
            tickets[minute] = trade(service, request)
    report = service.rpc("bridge.replay_report", {"id": "bt"})
    if "result" not in report:
        raise Failure("bridge.replay_report failed: %r" % report)
    return report["result"]


def run(service, tools, shots, report):
    origin = "http://127.0.0.1:%d" % service.port
    tools.call("Page.enable")
    tools.call("Runtime.enable")
    tools.call("Network.enable")
    tools.call("Emulation.setDeviceMetricsOverride",
               {"width": 1280, "height": 980, "deviceScaleFactor": 1, "mobile": False})
    tools.call("Page.navigate", {"url": origin + "/bt/report"})
    tools.wait("!document.getElementById('token-form').hidden", "the token form")
    tools.evaluate("document.getElementById('token').value = %s, "
                   "document.getElementById('token-form').requestSubmit(), true"
                   % json.dumps(dash.TOKEN))
    tools.wait("document.body.dataset.ready === '1'", "the report drawn")

    trades = len(report["trades"])
    drawn = tools.evaluate("""({
        entries: document.querySelectorAll('#price .entry').length,
        exits: document.querySelectorAll('#price .exit').length,
        equity: document.querySelectorAll('#equity polyline').length,
        drawdown: document.querySelectorAll('#drawdown polygon').length,
        rows: [...document.querySelectorAll('#figures tr')].map(r => [r.cells[0].textContent, r.cells[1].textContent]),
        traded: document.querySelectorAll('#trades tr').length - 1,
        fits: document.documentElement.scrollWidth <= window.innerWidth
    })""")
    if drawn["entries"] != trades or drawn["exits"] != trades:
        raise Failure("%d trades, marked %r" % (trades, drawn))
    if drawn["equity"] != 2 or drawn["drawdown"] != 1 or drawn["traded"] != trades:
        raise Failure("charts or tables missing: %r" % drawn)
    figures = dict(drawn["rows"])
    net = "%s" % format(report["figures"]["net_profit"], ",.2f")
    if (figures.get("Net profit") != net or figures.get("Trades") != str(trades) or
            figures.get("Profit factor") == "—"):
        raise Failure("figures shown %r, the service's net %s" % (figures, net))
    if not drawn["fits"]:
        raise Failure("the page is wider than the window")

    png = base64.b64decode(tools.call("Page.captureScreenshot", {"format": "png"})["data"])
    shots.write_bytes(png)
    print("screenshot: %s (%d bytes)" % (shots, len(png)))

    # A phone's width: nothing wider than the screen.
    tools.call("Emulation.setDeviceMetricsOverride",
               {"width": 375, "height": 740, "deviceScaleFactor": 2, "mobile": True})
    tools.wait("document.documentElement.scrollWidth <= window.innerWidth",
               "the page to fit 375 px")

    urls = [e["params"]["request"]["url"] for e in tools.events
            if e["method"] == "Network.requestWillBeSent"]
    foreign = [u for u in urls if not u.startswith(origin + "/")]
    if foreign:
        raise Failure("requests to other origins: %r" % foreign)


def start_chromium(chromium, profile):
    # The sandbox cannot run as root; anyone else keeps it.
    flags = ["--no-sandbox"] if os.geteuid() == 0 else []
    proc = subprocess.Popen(
        [chromium, "--headless", *flags, "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--hide-scrollbars", "--remote-debugging-port=0",
         "--user-data-dir=" + profile, "about:blank"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in proc.stderr:
        if line.startswith("DevTools listening on ws://"):
            # Keeps reading so that Chromium never blocks on a full pipe.
            dash.threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
            return proc, urllib.parse.urlsplit(line.split()[-1]).port
    proc.wait()
    raise Failure("Chromium gave no DevTools port")


def main():
    chromium = shutil.which("chromium")
    if not chromium:
        print("chromium is not installed: skipped")
        return 77
    exe, sim = sys.argv[1], sys.argv[2]
    work = Path(tempfile.mkdtemp(prefix="vgreport"))
    if os.environ.get("VG_SAVE_SCREENSHOT") == "1":
        shots = dash.ROOT / "docs" / "backtest-report.png"
    else:
        shots = Path(tempfile.mkdtemp(prefix="vgreportshot")) / "backtest-report.png"
    folder = work / "history"
    folder.mkdir()
    history(folder)
    os.environ["VARDLEN_SIM_REPLAY"] = str(folder)  # the service's terminals inherit it
    service = browser = tools = None
    failure = None
    try:
        service = dash.Service(exe, sim, work)
        report = run_bot(service)
        browser, port = start_chromium(chromium, str(work / "profile"))
        tools = dash.DevTools(dash.page_target(port), None)
        run(service, tools, shots, report)
    except Failure as e:
        failure = str(e)
    finally:
        if tools:
            tools.ws.close()
        if browser:
            browser.kill()
            browser.wait()
        if service:
            service.stop()
            if failure:
                print("service log:\n" + service.stderr())
        shutil.rmtree(work, ignore_errors=True)
    if failure:
        print("FAIL: " + failure)
        return 1
    print("report page: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
