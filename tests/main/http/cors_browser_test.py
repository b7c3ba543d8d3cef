#!/usr/bin/env python3
"""A real browser against the service's CORS answers.

Two pages served from two loopback origins each POST a JSON-RPC call with a token to the
service, which lists only the first origin in VARDLEN_ALLOWED_ORIGINS. Debian's headless
Chromium runs both pages; the listed page must read the answer, the other must be refused by
the browser (its preflight gets no CORS fields).

    cors_browser_test.py <service executable> [<emulator> <prefix>]

Exit 0 on success, 1 on a failure, 77 when Chromium is not installed (CTest: skipped).
"""

import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TOKEN = "browser-test-token"
PAGE = """<!doctype html><html><body><pre id="out">pending</pre><script>
fetch("http://127.0.0.1:%(service)d/", {
  method: "POST",
  headers: {"Content-Type": "application/json", "Authorization": "Bearer %(token)s"},
  body: JSON.stringify({id: 7, jsonrpc: "2.0", method: "bridge.version"})
}).then(r => r.text()).then(t => { document.getElementById("out").textContent = "READ " + t; })
  .catch(e => { document.getElementById("out").textContent = "REFUSED " + e.name; });
</script></body></html>"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_page(port, text):
    body = text.encode()

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def browser_text(chromium, url, profile):
    """The page's result line after its scripts ran, as Chromium's DOM dump shows it."""
    out = subprocess.run(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + profile, "--virtual-time-budget=20000",
         "--dump-dom", url],
        capture_output=True, text=True, timeout=120)
    dom = out.stdout
    start = dom.find('<pre id="out">')
    end = dom.find("</pre>", start)
    if start < 0 or end < 0:
        return "no result in the page: " + dom[-500:] + out.stderr[-500:]
    return dom[start + len('<pre id="out">'):end]


def main():
    chromium = shutil.which("chromium")
    if not chromium:
        print("chromium is not installed: skipped")
        return 77
    command = sys.argv[2:] + [sys.argv[1]] if len(sys.argv) > 2 else [sys.argv[1]]
    work = tempfile.mkdtemp(prefix="vgcors")
    listed_port, unlisted_port, service_port = free_port(), free_port(), free_port()
    listed = "http://127.0.0.1:%d" % listed_port
    env = dict(os.environ, VARDLEN_ALLOWED_ORIGINS=listed, VARDLEN_TOKEN=TOKEN,
               VARDLEN_PIPE_DIR=work)
    for d in ("template", "terms"):
        os.mkdir(os.path.join(work, d))
    wine = len(sys.argv) > 2

    def path(p):
        return "Z:" + p.replace("/", "\\") if wine else p

    service = subprocess.Popen(
        command + [str(service_port), path(os.path.join(work, "template")),
                   path(os.path.join(work, "terms"))],
        env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "service.log"), "w"))
    pages = []
    failures = []
    try:
        deadline = time.monotonic() + 120
        while True:
            try:
                urllib.request.urlopen(urllib.request.Request(
                    "http://127.0.0.1:%d/" % service_port,
                    headers={"Authorization": "Bearer " + TOKEN}), timeout=2).read()
                break
            except OSError:
                if service.poll() is not None or time.monotonic() > deadline:
                    print("the service did not start")
                    return 1
                time.sleep(0.1)

        page = PAGE % {"service": service_port, "token": TOKEN}
        pages = [serve_page(listed_port, page), serve_page(unlisted_port, page)]
        cases = [("listed", listed_port, "READ "), ("unlisted", unlisted_port, "REFUSED ")]
        for label, port, expected in cases:
            text = browser_text(chromium, "http://127.0.0.1:%d/" % port,
                                os.path.join(work, "profile-" + label))
            print("%s origin: %s" % (label, text))
            if not text.startswith(expected):
                failures.append("%s origin: expected %r..., got %r" % (label, expected, text))
            elif label == "listed":
                answer = json.loads(text[len(expected):])
                if answer.get("id") != 7 or "result" not in answer:
                    failures.append("listed origin: unexpected answer %r" % answer)
    finally:
        for p in pages:
            p.shutdown()
        service.kill()
        service.wait()
        log = open(os.path.join(work, "service.log"), encoding="utf-8", errors="replace").read()
        if failures:
            print("service log:\n" + log)
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
