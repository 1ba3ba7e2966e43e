#!/usr/bin/python3
"""A stand-in for the calendar provider: real HTTPS on the provider's host names (the harness maps
them to 127.0.0.1 inside a network namespace). Every request is appended to a log as one JSON line,
and the pages report what they see (the chrome bar, frames) by posting to /report.

The first /calendar answer can be held back until a gate file exists, so that a test can look at
the window while the application still shows its own loading page.
"""
import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Elements at fixed places below the window chrome, so that the tests can click them (their
# centres are listed in e2e_support.PAGE_TARGETS).
CALENDAR_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Fake Calendar</title>
<style>
  body { font-family: sans-serif; background: #ffffff; }
  header.hostos-toolbar { height: 60px; background: #ff00ff; }
  .target { position: fixed; left: 40px; width: 300px; height: 40px; display: block; background: #dde6ff;
            color: #1d1d1f; border: 0; font-size: 16px; text-align: left; padding: 0 8px; }
  #calendar-grid { position: fixed; left: 400px; top: 60px; width: 600px; height: 400px; background: #2f6fde; }
</style></head>
<body>
<header class="hostos-toolbar">provider toolbar</header>
<a class="target" id="other" style="top: 60px" href="/other">Other page</a>
<a class="target" id="unrelated" style="top: 120px" href="https://unrelated.example/page?x=1" target="_blank">Unrelated site</a>
<button class="target" id="blank" style="top: 180px" onclick="window.open('about:blank')">Blank pop-up</button>
<a class="target" id="download" style="top: 240px" href="/download/report.pdf">Download report</a>
<a class="target" id="signin" style="top: 300px" href="https://%(signin_host)s/login" target="_blank">Sign in</a>
<div id="calendar-grid"></div>
<iframe id="frame" src="/frame" style="position: fixed; left: 400px; top: 480px; width: 300px; height: 100px"></iframe>
<script>
  function report() {
    const toolbar = document.querySelector('header.hostos-toolbar');
    fetch('/report', {method: 'POST', body: JSON.stringify({
      page: location.pathname,
      chrome_bars: document.querySelectorAll('#lumaro-win-chrome').length,
      chrome_parent: (document.getElementById('lumaro-win-chrome') || {}).parentNode === document.documentElement,
      toolbar_present: !!toolbar,
      toolbar_height: toolbar ? toolbar.getBoundingClientRect().height : -1,
      user_agent: navigator.userAgent,
    })});
  }
  window.addEventListener('load', () => setTimeout(report, 300));
</script>
</body></html>
"""

FRAME_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"></head><body>frame
<script>
  window.addEventListener('load', () => setTimeout(() => fetch('/report', {method: 'POST', body: JSON.stringify({
    page: location.pathname,
    chrome_bars: document.querySelectorAll('#lumaro-win-chrome').length,
    in_frame: window.top !== window,
  })}), 300));
</script></body></html>
"""

OTHER_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Other</title></head><body><p>Another page</p>
<script>
  window.addEventListener('load', () => setTimeout(() => fetch('/report', {method: 'POST', body: JSON.stringify({
    page: location.pathname, chrome_bars: document.querySelectorAll('#lumaro-win-chrome').length})}), 300));
</script></body></html>
"""

DOWNLOAD_BYTES = b"%PDF-1.4 fake report\n"


class Provider(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self, entry):
        entry["time"] = time.time()
        with self.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def send(self, status, body, content_type, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        self.record({"kind": "request", "method": "GET", "host": host, "path": self.path,
                     "user_agent": self.headers.get("User-Agent", "")})
        path = self.path.split("?")[0]
        if path == "/calendar":
            gate = self.server.gate_path
            deadline = time.time() + 30
            while gate and not os.path.exists(gate) and time.time() < deadline:
                time.sleep(0.05)
            page = CALENDAR_PAGE % {"signin_host": self.server.signin_host}
            self.send(200, page.encode(), "text/html; charset=utf-8")
        elif path == "/frame":
            self.send(200, FRAME_PAGE.encode(), "text/html; charset=utf-8")
        elif path == "/download/report.pdf":
            self.send(200, DOWNLOAD_BYTES, "application/octet-stream",
                      [("Content-Disposition", 'attachment; filename="report.pdf"')])
        elif path == "/favicon.ico":
            self.send(404, b"", "text/plain")
        else:
            self.send(200, OTHER_PAGE.encode(), "text/html; charset=utf-8")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        host = (self.headers.get("Host") or "").split(":")[0]
        if self.path == "/report":
            try:
                data = json.loads(body)
            except ValueError:
                data = {"raw": body}
            self.record({"kind": "report", "host": host, **data})
        else:
            self.record({"kind": "request", "method": "POST", "host": host, "path": self.path})
        self.send(204, b"", "text/plain")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--gate", default="")
    parser.add_argument("--signin-host", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--port", type=int, default=443)
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Provider)
    server.daemon_threads = True
    server.log_path = args.log
    server.gate_path = args.gate
    server.signin_host = args.signin_host
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(args.ready, "w", encoding="utf-8") as ready:
        ready.write("ready\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
