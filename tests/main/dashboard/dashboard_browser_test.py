#!/usr/bin/env python3
"""The dashboard page in a real browser, against the service and the terminal simulator.

Debian's headless Chromium is driven through the DevTools protocol (a small websocket client
below). The service runs with a token: the page must ask for it, launch a kept-alive session
from its form, follow it live through the event stream (state, balance, a position opened from
outside), offer Restart only where a watch can restart, show dates, render the service's Chinese
texts in a CJK font, poll instead of streaming when more sessions than the browser's connections
allow, drop a card whose stream ends, shut a session down after a confirmation, fit a phone's
width, refuse to be framed, and never reach for another origin.

    dashboard_browser_test.py <service executable> <simulator executable>

VG_SAVE_SCREENSHOT=1 writes the screenshot to docs/dashboard.png (else to a temporary folder).
Exit 0 on success, 1 on a failure, 77 when Chromium is not installed (CTest: skipped).
"""

import base64
import hashlib
import http.client
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

TOKEN = "dashboard-test-token"
SIM_NOW = "2025-03-12T14:30"  # a frozen Wednesday afternoon: EURUSD trades
DEMO = {"login": 51234567, "password": "demo1234", "server": "VardlenSim-Demo"}
DEMO2 = {"login": 51234568, "password": "demo5678", "server": "VardlenSim-Demo"}
ROOT = Path(__file__).resolve().parents[3]


class Failure(Exception):
    pass


class WebSocket:
    """A websocket client (RFC 6455) for text messages: masked frames out, unmasked frames in."""

    GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n"
                           % (u.path, u.hostname, u.port, key)).encode())
        self.buf = self.message = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self._recv()
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        accept = base64.b64encode(hashlib.sha1((key + self.GUID).encode()).digest()).decode()
        if not head.startswith(b"HTTP/1.1 101") or accept.encode() not in head:
            raise Failure("websocket handshake refused: %r" % head)

    def _recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise Failure("the browser closed the DevTools connection")
        return data

    def _frame(self):
        """(fin, opcode, payload) of the first whole frame in the buffer, taken out; None
        while it is incomplete (a read timing out midway loses nothing)."""
        if len(self.buf) < 2:
            return None
        b0, b1 = self.buf[0], self.buf[1]
        n, at = b1 & 0x7F, 2
        if n >= 126:
            size = 2 if n == 126 else 8
            if len(self.buf) < 2 + size:
                return None
            n, at = int.from_bytes(self.buf[2:2 + size], "big"), 2 + size
        mask = None
        if b1 & 0x80:
            mask, at = self.buf[at:at + 4], at + 4
        if len(self.buf) < at + n:
            return None
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        if mask:
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        return bool(b0 & 0x80), b0 & 0x0F, payload

    def _send_frame(self, opcode, payload):
        n = len(payload)
        head = bytes([0x80 | opcode])
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        mask = os.urandom(4)
        key = (mask * (n // 4 + 1))[:n]
        masked = (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")
        self.sock.sendall(head + mask + masked)

    def send(self, text):
        self._send_frame(0x1, text.encode())

    def receive(self, timeout):
        """The next text message; socket.timeout when none comes within `timeout` seconds."""
        self.sock.settimeout(max(timeout, 0.01))
        while True:
            frame = self._frame()
            if frame is None:
                self.buf += self._recv()
                continue
            fin, opcode, payload = frame
            if opcode == 0x8:
                raise Failure("the browser closed the DevTools connection")
            if opcode == 0x9:
                self._send_frame(0xA, payload)
            elif opcode in (0x0, 0x1, 0x2):
                self.message += payload
                if fin:
                    text, self.message = self.message.decode(), b""
                    return text

    def close(self):
        self.sock.close()


class DevTools:
    """Commands to one page target; events are kept in `events`, paused requests answered."""

    def __init__(self, url, on_paused):
        self.ws = WebSocket(url)
        self.seq = 0
        self.events = []
        self.on_paused = on_paused

    def _dispatch(self, message):
        if "method" in message:
            self.events.append(message)
            if message["method"] == "Fetch.requestPaused" and self.on_paused:
                self.send("Fetch.continueRequest", self.on_paused(message["params"]))
        return message

    def send(self, method, params=None):
        self.seq += 1
        self.ws.send(json.dumps({"id": self.seq, "method": method, "params": params or {}}))
        return self.seq

    def call(self, method, params=None, timeout=30):
        wanted = self.send(method, params)
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("no answer to %s" % method)
            try:
                message = self._dispatch(json.loads(self.ws.receive(left)))
            except socket.timeout:
                continue
            if message.get("id") == wanted:
                if "error" in message:
                    raise Failure("%s: %s" % (method, message["error"]))
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise Failure("page script failed: %s\n%s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait(self, expression, what, timeout=30):
        """Polls `expression` in the page until it is truthy. An exception
        (an element not there yet, a page still loading) counts as not yet."""
        end = time.monotonic() + timeout
        while True:
            value = self.evaluate("(() => { try { return !!(%s); } catch (e) { return false; } })()"
                                  % expression)
            if value:
                return
            if time.monotonic() > end:
                status = self.evaluate("(document.getElementById('status') || {}).textContent")
                raise Failure("timed out waiting for %s (status area: %r)" % (what, status))
            # Pumps events (paused requests too) between polls.
            try:
                self._dispatch(json.loads(self.ws.receive(0.05)))
            except socket.timeout:
                pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll(condition, timeout, what):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


class Service:
    def __init__(self, exe, sim, work):
        self.work = work
        template = work / "template"
        (template / "Config").mkdir(parents=True)
        (work / "terms").mkdir()
        shutil.copy(sim, template / "terminal64.exe")
        (template / "Config" / "servers.dat").write_bytes(
            b"VGSIMSRV1\r\nVardlenSim-Demo\r\nVardlenSim-Live\r\n")
        (template / "Config" / "common.ini").write_bytes(
            b"[Common]\r\nLanguage=English\r\n[Experts]\r\nEnabled=1\r\nAllowLiveTrading=1\r\n")
        (template / "simulator.ini").write_text("now=%s\n" % SIM_NOW)
        # Socket paths are short: the pipes get a short folder of their own.
        self.pipes = tempfile.mkdtemp(prefix="vgdash", dir="/tmp")
        env = dict(os.environ, VARDLEN_TOKEN=TOKEN, VARDLEN_PIPE_DIR=self.pipes)
        env.pop("VARDLEN_ALLOWED_ORIGINS", None)
        env.pop("VARDLEN_KEEP_ALIVE", None)
        self.log = work / "service.log"
        for _ in range(5):  # a free port may be taken before the service binds it
            self.port = free_port()
            with open(self.log, "wb") as err:
                self.process = subprocess.Popen(
                    [exe, str(self.port), str(template), str(work / "terms")], env=env,
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            poll(lambda: self.process.poll() is not None or self.ready(), 60, "the service")
            if self.ready():
                return
        raise Failure("the service did not start:\n" + self.stderr())

    def stderr(self):
        return self.log.read_text(errors="replace")

    def ready(self):
        return "supervisor listening on http://" in self.stderr()

    def get(self, accept):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("GET", "/", headers={"Accept": accept, "Authorization": "Bearer " + TOKEN})
            r = conn.getresponse()
            return r, r.read().decode("utf-8")
        finally:
            conn.close()

    def open_streams(self):
        _, text = self.get("text/plain; version=0.0.4")
        for line in text.splitlines():
            if line.startswith("vardlen_streams "):
                return int(float(line.split()[1]))
        raise Failure("no vardlen_streams in the scrape")

    def rpc(self, method, params=None, session=None):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or {}})
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            conn.request("POST", "/%s/" % session if session else "/", body.encode(),
                         {"Content-Type": "application/json", "Authorization": "Bearer " + TOKEN})
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.rpc("bridge.quit")
                self.process.wait(timeout=30)
            except (OSError, ValueError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        # Terminals the service started run from under its work folder.
        mark = str(self.work).encode()
        for entry in os.listdir("/proc"):
            if entry.isdigit() and int(entry) != os.getpid():
                try:
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        if mark in f.read():
                            os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass
        shutil.rmtree(self.pipes, ignore_errors=True)


def start_chromium(chromium, profile):
    """Chromium with a DevTools port of its own; answers the process and the port."""
    proc = subprocess.Popen(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--disable-dev-shm-usage", "--hide-scrollbars",
         "--remote-debugging-port=0", "--user-data-dir=" + profile, "about:blank"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()

    def drain():  # keeps reading so that Chromium never blocks on a full pipe
        for line in proc.stderr:
            lines.put(line)
        lines.put(None)

    threading.Thread(target=drain, daemon=True).start()
    end = time.monotonic() + 60
    seen = []
    while time.monotonic() < end:
        try:
            line = lines.get(timeout=max(end - time.monotonic(), 0.01))
        except queue.Empty:
            break
        if line is None:
            break
        seen.append(line)
        if line.startswith("DevTools listening on ws://"):
            return proc, urllib.parse.urlsplit(line.split()[-1]).port
    proc.kill()
    proc.wait()
    raise Failure("Chromium gave no DevTools port:\n" + "".join(seen[-20:]))


def page_target(port):
    def find():
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=5) as r:
            pages = [t for t in json.load(r) if t.get("type") == "page"]
        return pages[0]["webSocketDebuggerUrl"] if pages else None
    return poll(find, 30, "Chromium's page target")


def card(sid, rest=""):
    """A page expression for an element of the card of `sid` (null without such a card)."""
    return "document.querySelector('.card[data-id=%s] %s')" % (json.dumps(sid), rest)


def field(sid, name):
    return "(%s || {}).textContent" % card(sid, "[data-field=%s]" % name)


def click(sid, act):
    return "%s.click(), true" % card(sid, "button[data-act=%s]" % act)


CJK_FACES = ("CJK", "WenQuanYi", "Source Han", "YaHei", "PingFang", "Hiragino")


def rendering_fonts(tools, selector):
    """The platform fonts Chromium drew the text of `selector` with: [(family, glyphs)]."""
    root = tools.call("DOM.getDocument")["root"]["nodeId"]
    node = tools.call("DOM.querySelector", {"nodeId": root, "selector": selector})["nodeId"]
    fonts = tools.call("CSS.getPlatformFontsForNode", {"nodeId": node})["fonts"]
    return [(f["familyName"], f["glyphCount"]) for f in fonts]


def run(service, tools, shots):
    origin = "http://127.0.0.1:%d" % service.port
    # The page cannot be framed by another site's page.
    answer, _ = service.get("text/html")
    if (answer.getheader("X-Frame-Options") != "DENY" or
            answer.getheader("Content-Security-Policy") != "frame-ancestors 'none'"):
        raise Failure("the page may be framed: %r" % answer.getheaders())
    tools.call("Page.enable")
    tools.call("Runtime.enable")
    tools.call("Network.enable")
    tools.call("Emulation.setDeviceMetricsOverride",
               {"width": 1180, "height": 800, "deviceScaleFactor": 1, "mobile": False})
    tools.call("Page.navigate", {"url": origin + "/"})

    # The page's own calls carry no token yet: their 401 brings up the token form.
    tools.wait("!document.getElementById('token-form').hidden && "
               "document.activeElement === document.getElementById('token')",
               "the token form, focused")
    tools.evaluate("document.getElementById('token').value = %s;"
                   "document.getElementById('token-form').requestSubmit(), true" % json.dumps(TOKEN))
    tools.wait("document.getElementById('token-form').hidden && "
               "document.getElementById('version').textContent.startsWith('v')",
               "the first answers with the token")
    if tools.evaluate("sessionStorage.getItem('vardlen-gate.token')") != TOKEN:
        raise Failure("the token is not kept in sessionStorage")

    # Launch through the form; the card follows the session's events.
    tools.evaluate(
        "const set = (id, v) => document.getElementById(id).value = v;"
        "set('l-id', 'dash1'); set('l-login', '%(login)d'); set('l-password', %(password)s);"
        "set('l-server', %(server)s); document.getElementById('l-keep').checked = true;"
        "document.getElementById('launch-form').requestSubmit(), true"
        % {"login": DEMO["login"], "password": json.dumps(DEMO["password"]),
           "server": json.dumps(DEMO["server"])})
    tools.wait("%s === 'healthy' && %s === '10,000.00' && %s === '0'"
               % (field("dash1", "state"), field("dash1", "balance"), field("dash1", "positions")),
               "the card healthy, balance 10000 and no position", timeout=120)
    for name, expected in [("login", str(DEMO["login"])), ("server", DEMO["server"]),
                           ("boot", "authorized"), ("connected", "yes"),
                           ("trade_allowed", "allowed"), ("restarts", "0"),
                           ("last_error", "none")]:
        got = tools.evaluate(field("dash1", name))
        if got != expected:
            raise Failure("card field %s: %r, expected %r" % (name, got, expected))
    tools.wait("%s.includes('authorized on VardlenSim-Demo')" % field("dash1", "journal"),
               "the journal tail")
    # "State since" carries a date, not only a time of day.
    since = tools.evaluate(field("dash1", "since"))
    if not any(w.strip(",").isdigit() and len(w.strip(",")) == 4 for w in since.split()):
        raise Failure("state since shows no date: %r" % since)
    if tools.evaluate(card("dash1", "button[data-act=restart]") + ".hidden"):
        raise Failure("a kept-alive session offers no Restart")

    # The service's own texts are Chinese: a refused launch shows its message in a CJK face.
    tools.evaluate("document.getElementById('l-id').value = 'bad*id';"
                   "document.getElementById('l-password').value = 'x';"
                   "document.getElementById('launch-form').requestSubmit(), true")
    tools.wait("document.getElementById('status').textContent.includes('会话 id 不可用')",
               "the refusal of an unusable id")
    tools.call("DOM.enable")
    tools.call("CSS.enable")
    fonts = poll(lambda: rendering_fonts(tools, "#status"), 10, "the status text's fonts")
    if not any(g > 0 and any(k in name for k in CJK_FACES) for name, g in fonts):
        raise Failure("the Chinese status text is drawn without a CJK font: %r (is a CJK font "
                      "such as fonts-wqy-microhei installed? ./x deps installs it)" % fonts)

    # A position opened from outside shows without a reload.
    sent = service.rpc("mt5.order_send", {"request": {"action": 1, "symbol": "EURUSD",
                                                      "volume": 0.1, "type": 0}}, "dash1")
    if sent.get("result", {}).get("retcode") != 10009:
        raise Failure("the market order was not done: %r" % sent)
    tools.wait("%s === '1' && %s !== '—'" % (field("dash1", "positions"),
                                            field("dash1", "margin_level")),
               "the positions count 1 and a margin level")
    png = base64.b64decode(tools.call("Page.captureScreenshot", {"format": "png"})["data"])
    shots.write_bytes(png)
    print("screenshot: %s (%d bytes)" % (shots, len(png)))

    # A phone's width: nothing wider than the screen.
    tools.call("Emulation.setDeviceMetricsOverride",
               {"width": 375, "height": 740, "deviceScaleFactor": 2, "mobile": True})
    tools.wait("document.documentElement.scrollWidth <= window.innerWidth && "
               "document.querySelector('.card').getBoundingClientRect().right <= window.innerWidth",
               "the page to fit 375 px")
    tools.call("Emulation.setDeviceMetricsOverride",
               {"width": 1180, "height": 800, "deviceScaleFactor": 1, "mobile": False})

    # A session launched elsewhere (not kept alive): the refresh button lists it, it offers no
    # Restart (there is no watch to restart it), and its card goes when its stream ends.
    other = service.rpc("bridge.launch", dict(DEMO2, id="dash2"))
    if not other.get("result", {}).get("ok"):
        raise Failure("the second launch failed: %r" % other)
    tools.evaluate("document.getElementById('refresh').click(), true")
    tools.wait("%s === 'up'" % field("dash2", "state"), "the second session's card")
    if not tools.evaluate(card("dash2", "button[data-act=restart]") + ".hidden"):
        raise Failure("an unwatched session offers Restart")

    # More sessions than the browser has connections for one host: no card streams, every card
    # is polled (and its figures still come), and the page's calls are still answered.
    extra = ["dash%d" % i for i in range(3, 7)]
    for sid in extra:
        if not service.rpc("bridge.launch", dict(DEMO, id=sid)).get("result", {}).get("ok"):
            raise Failure("the launch of %s failed" % sid)
    tools.evaluate("document.getElementById('refresh').click(), true")
    tools.wait(" && ".join("%s === '10,000.00'" % field(sid, "balance") for sid in extra) +
               " && !document.getElementById('polling').hidden",
               "six polled cards with their balances", timeout=60)
    poll(lambda: service.open_streams() == 0, 30, "the page's streams to close")
    for sid in extra:
        if service.rpc("bridge.shutdown", {"id": sid}).get("result", {}).get("ok") is not True:
            raise Failure("the shutdown of %s failed" % sid)
    tools.evaluate("document.getElementById('refresh').click(), true")
    tools.wait("document.getElementById('polling').hidden && !%s" % card(extra[0]),
               "streams again with two sessions")
    poll(lambda: service.open_streams() == 2, 30, "the page's two streams")

    if service.rpc("bridge.shutdown", {"id": "dash2"}).get("result", {}).get("ok") is not True:
        raise Failure("the second session's shutdown failed")
    tools.wait("!%s && %s" % (card("dash2"), card("dash1")),
               "the second card to go with its stream")

    # Shut down from the page, after the confirmation.
    tools.evaluate(click("dash1", "shutdown"))
    tools.wait("!%s.hidden && document.activeElement === %s"
               % (card("dash1", ".confirm"), card("dash1", "button[data-act=cancel]")),
               "the confirmation, its Cancel focused")
    if service.rpc("bridge.sessions")["result"]["sessions"] == []:
        raise Failure("the session ended before the confirmation")
    tools.evaluate(click("dash1", "confirm"))
    tools.wait("!%s && !document.getElementById('empty').hidden" % card("dash1"),
               "the card to go after the shutdown")
    if service.rpc("bridge.sessions")["result"]["sessions"] != []:
        raise Failure("the session still runs after the page's shutdown")

    # Every request the page made went to its own origin.
    urls = [e["params"]["request"]["url"] for e in tools.events
            if e["method"] == "Network.requestWillBeSent"]
    foreign = [u for u in urls if not u.startswith(origin + "/")]
    if foreign:
        raise Failure("requests to other origins: %r" % foreign)
    if origin + "/dash1/?session&account&trades" not in urls:
        raise Failure("no event stream request among %r" % urls)


def main():
    chromium = shutil.which("chromium")
    if not chromium:
        print("chromium is not installed: skipped")
        return 77
    exe, sim = sys.argv[1], sys.argv[2]
    work = Path(tempfile.mkdtemp(prefix="vgdashboard"))
    if os.environ.get("VG_SAVE_SCREENSHOT") == "1":
        shots = ROOT / "docs" / "dashboard.png"
    else:
        shots = Path(tempfile.mkdtemp(prefix="vgdashshot")) / "dashboard.png"
    service = browser = tools = None
    failure = None
    try:
        service = Service(exe, sim, work)
        browser, port = start_chromium(chromium, str(work / "profile"))

        # The page itself loads without the token (a navigation cannot carry one); everything
        # it asks for afterwards must earn the token through the page's own form.
        tools = DevTools(page_target(port), None)
        run(service, tools, shots)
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
    print("dashboard: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
