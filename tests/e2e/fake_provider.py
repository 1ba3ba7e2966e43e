#!/usr/bin/python3
"""A stand-in for the calendar provider: real HTTPS on the provider's host names (the harness maps
them to 127.0.0.1 inside a network namespace). Every request is appended to a log as one JSON line,
and the pages report what they see (the chrome bar, frames) by posting to /report.

The first /calendar answer can be held back until a gate file exists, so that a test can look at
the window while the application still shows its own loading page.

A control file can put a page of the caller's in the calendar's place: it holds the path of an HTML
file, served at /calendar with "{{user}}" replaced by the signed-in user as a JSON string, and
the files beside it are served under /static/, cacheable for a year (the benchmark's calendar
pages).

Two control files let a test break the connection on purpose: the drop file holds a number of
requests still to be cut off (each is read, logged as "dropped", and answered with a TCP reset
instead of a response), and the TLS file names the certificate to present from the next
connection on (one of the --alt-cert names; empty or missing for the right one). A handshake the
client gives up on is logged as "handshake_failed".

Signing in works as with the real provider, through cookies: the sign-in page on the sign-in host
posts its form, which sets the account cookie on the account domain and passes on to the service
host, which sets the session cookie on the service domain and lands on the bare root "/". The
calendar shows who is signed in from the session cookie it receives, and "/signout" clears both
cookies again.
"""
import argparse
import json
import os
import socket
import ssl
import struct
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Every page reports what it sees once it has loaded; `extra` adds page-specific fields.
REPORT_SCRIPT = """<script>
  function report(extra) {
    const toolbar = document.querySelector('header.hostos-toolbar');
    fetch('/report', {method: 'POST', body: JSON.stringify(Object.assign({
      page: location.pathname,
      host: location.hostname,
      user: %(user)s,
      chrome_bars: document.querySelectorAll('#lumaro-win-chrome').length,
      chrome_parent: (document.getElementById('lumaro-win-chrome') || {}).parentNode === document.documentElement,
      toolbar_present: !!toolbar,
      toolbar_height: toolbar ? toolbar.getBoundingClientRect().height : -1,
      user_agent: navigator.userAgent,
      in_frame: window.top !== window,
      inner_width: window.innerWidth,
    }, extra || {}))});
  }
  window.addEventListener('load', () => setTimeout(report, 300));
</script>"""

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
  #who { position: fixed; left: 400px; top: 600px; }
</style></head>
<body>
<header class="hostos-toolbar">provider toolbar</header>
<a class="target" id="other" style="top: 60px" href="/other">Other page</a>
<a class="target" id="unrelated" style="top: 120px" href="https://unrelated.example/page?x=1" target="_blank">Unrelated site</a>
<button class="target" id="blank" style="top: 180px"
        onclick="report({page: 'blank-opened', opened: window.open('about:blank') !== null})">Blank pop-up</button>
<a class="target" id="download" style="top: 240px" href="/download/report.pdf">Download report</a>
<a class="target" id="signin" style="top: 300px" href="https://%(signin_host)s/login" target="_blank">Sign in</a>
<a class="target" id="china" style="top: 360px" href="https://%(china_host)s/calendar">China-mainland calendar</a>
<a class="target" id="root" style="top: 420px" href="/">Home</a>
<a class="target" id="signout" style="top: 480px" href="/signout">Sign out</a>
<button class="target" id="prefs" style="top: 540px" onclick="savePrefs()">Save preferences</button>
<button class="target" id="burst" style="top: 600px" onclick="burst()">Five downloads at once</button>
<a class="target" id="hostile" style="top: 660px" href="/hostile/frames">Hostile frames</a>
<a class="target" id="storm" style="top: 720px" href="/hostile/storm">Hostile storm</a>
<a class="target" id="rewrite" style="top: 0px" href="/hostile/rewrite">Hostile rewrite</a>
<div id="calendar-grid"></div>
<p id="who">%(who)s</p>
<iframe id="frame" src="/frame" style="position: fixed; left: 400px; top: 480px; width: 300px; height: 100px"></iframe>
%(report)s
<script>
  // A preference the page keeps in a cookie of its own, set without any page load.
  function savePrefs() {
    const value = 'p' + Date.now();
    document.cookie = 'tandor-prefs=' + value + '; domain=' + location.hostname.replace(/^www\\./, '') +
        '; path=/; max-age=86400; secure; samesite=lax';
    report({page: 'prefs', prefs: value});
  }
  // Five downloads of one file name started at once, each from a hidden frame of its own (links
  // clicked one after the other would cancel each other); the server breaks off every second one.
  function burst() {
    for (let i = 0; i < 5; i++) {
      const frame = document.createElement('iframe');
      frame.style.display = 'none';
      frame.src = '/download/burst/' + i;
      document.body.appendChild(frame);
    }
  }
</script>
</body></html>
"""

SIGN_IN_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in</title>
<style>
  .target { position: fixed; left: 40px; width: 300px; height: 40px; display: block; background: #dde6ff;
            color: #1d1d1f; border: 0; font-size: 16px; text-align: left; padding: 0 8px; }
</style></head>
<body>
<form method="post" action="/login">
  <input type="hidden" name="user" value="%(user_name)s">
  <button class="target" id="submit" style="top: 60px" type="submit">Sign in as %(user_name)s</button>
</form>
%(report)s
</body></html>
"""

PLAIN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>%(title)s</title></head><body><p>%(title)s</p>
%(report)s
</body></html>
"""

# A page whose frames and own code try every way they have to act on the window through the chrome
# path: frames of another origin, sandboxed and same-origin frames navigate themselves, the top
# window and pop-ups there; the page makes up clicks on the bar, posts to the application's channel
# and navigates there itself. It reports how many attempts it made once they are all over. The
# frame at the top left navigates the top window there when it is clicked.
HOSTILE_FRAMES_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Hostile frames</title>
<style>
  #clickme { position: fixed; left: 40px; top: 60px; width: 300px; height: 100px; border: 0; }
  .probe { width: 10px; height: 10px; border: 0; }
</style></head>
<body>
<iframe id="clickme" src="/hostile/frame?mode=click&action=close"></iframe>
<button id="popups" style="position: fixed; left: 40px; top: 200px; width: 300px; height: 40px"
        onclick="popups()">Pop-ups</button>
<button id="odd" style="position: fixed; left: 40px; top: 260px; width: 300px; height: 40px"
        onclick="oddDownloads(%(odd_count)d)">Odd downloads</button>
%(report)s
<script>
  const ACTIONS = ['refresh', 'minimize', 'maximize', 'close'];
  const chromePath = (action) => '/__lumaro_win_chrome__/' + action;
  let attempts = 0;
  function frame(src, sandbox) {
    const probe = document.createElement('iframe');
    probe.className = 'probe';
    if (sandbox) probe.setAttribute('sandbox', sandbox);
    probe.src = src;
    document.body.appendChild(probe);
    attempts++;
  }
  // Pop-ups to every kind of address, all from one click; only http, https, mailto and tel may
  // reach the default handler.
  function popups() {
    const long = 'https://unrelated.example/long?' + 'x'.repeat(100000);
    for (const url of ['file:///etc/passwd', 'data:text/html,<b>hi</b>', 'javascript:alert(1)',
                       'lumaro-test:payload', 'ms-settings:display', 'about:config', 'blob:https://x/y',
                       'mailto:someone@example.org', 'tel:+15551234', 'https://unrelated.example/ok', long]) {
      try { window.open(url); } catch (e) { }
    }
    setTimeout(() => report({page: 'popups-done'}), 1000);
  }
  // Downloads with names that try to get out of the Downloads folder, each from a hidden frame.
  function oddDownloads(count) {
    for (let i = 0; i < count; i++) {
      const frame = document.createElement('iframe');
      frame.style.display = 'none';
      frame.src = '/download/odd/' + i;
      document.body.appendChild(frame);
    }
  }
  window.addEventListener('load', () => {
    for (const action of ACTIONS) {
      for (const mode of ['self', 'top', 'popup']) {
        const query = '/hostile/frame?mode=' + mode + '&action=' + action;
        frame('https://%(china_host)s' + query);
        frame(query, 'allow-scripts allow-top-navigation allow-popups');
        frame(query);
      }
      // Odd forms of the path: each frame navigates itself there.
      for (const odd of ['/__lumaro_win_chrome__%%2F' + action, '/__LUMARO_WIN_CHROME__/' + action,
                         '//__lumaro_win_chrome__/' + action, '/x//__lumaro_win_chrome__//' + action,
                         '/__lumaro_win_chrome__/' + action + '?a=b#c', '/__lumaro_win_chrome__/' + action.toUpperCase(),
                         '/a/../__lumaro_win_chrome__/' + action, '/__lumaro_win_chrome__/' + action + '/' + 'z'.repeat(8000)]) {
        frame('/hostile/frame?mode=self&path=' + encodeURIComponent(odd));
      }
      const button = document.querySelector('#lumaro-win-chrome [data-action="' + action + '"]');
      if (button) { button.click(); attempts++; }
      try { window.webkit.messageHandlers.lumaroApp.postMessage(chromePath(action)); } catch (e) { }
      attempts++;
    }
    setTimeout(() => {
      for (const action of ACTIONS) {
        try { location.assign(chromePath(action)); } catch (e) { }
        attempts++;
      }
      setTimeout(() => report({page: 'hostile-done', attempts}), 3000);
    }, 500);
  });
</script>
</body></html>
"""

# A calendar page for the control file whose web process stops answering for a while: a click
# anywhere below the chrome bar runs a script that keeps the page busy for %(seconds)s seconds. It
# reports when it has loaded and when the busy spell is over. The test fills in the length.
HANGING_CALENDAR = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Busy calendar</title>
<style>html, body { margin: 0; height: 100%%; } button { width: 100%%; height: 100%%; border: 0; }</style>
</head>
<body><button id="busy">keep busy</button>
<script>
  const post = fields => fetch('/report', {method: 'POST', body: JSON.stringify(Object.assign(
      {host: location.hostname, user: {{user}}}, fields))});
  document.getElementById('busy').addEventListener('click', () => {
    const started = Date.now();
    while (Date.now() - started < %(seconds)s * 1000) {}
    post({page: 'busy-over'});
  });
  window.addEventListener('load', () => post({page: 'busy-calendar'}));
</script>
</body></html>
"""

# A calendar page for the control file (the test fills in the host names) whose frames go where
# only the main frame may take the application: one is loaded straight from the other region's bare
# root, one navigates itself to that region's bare service domain, and one to the bare root of the
# region the calendar is on, where a main frame landing after a sign-in is sent back to the calendar.
REGION_FRAMES_CALENDAR = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Calendar with frames</title></head>
<body><p>calendar</p>
<script>
  function frame(src) {
    const probe = document.createElement('iframe');
    probe.src = src;
    document.body.appendChild(probe);
  }
  frame('https://%(china_host)s/');
  frame('/hostile/frame?mode=self&path=' + encodeURIComponent('https://%(china_domain)s/'));
  frame('/hostile/frame?mode=self&path=' + encodeURIComponent('/'));
  window.addEventListener('load', () => fetch('/report', {method: 'POST', body: JSON.stringify(
      {page: 'region-frames', host: location.hostname, user: {{user}}})}));
</script>
</body></html>
"""

# A calendar page for the control file that sends reminders as a calendar web app does: it asks for
# the permission first (without a user gesture, as on load), then raises a reminder with a tag and a
# click handler. Two buttons replace it with a newer one of the same tag and close it (their centres
# are in REMINDER_BUTTONS). A frame from the sign-in host (another origin) tells what it is allowed.
# The test fills in the host.
REMINDER_BUTTONS = {"move": (190, 80), "close": (190, 140)}
NOTIFYING_CALENDAR = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Reminders</title>
<style>
  button { position: fixed; left: 40px; width: 300px; height: 40px; }
</style></head>
<body>
<button style="top: 60px" onclick="remind('Standup moved', 'Now at 10:30')">Move the standup</button>
<button style="top: 120px" onclick="current && current.close()">Close the reminder</button>
<iframe src="https://%(signin_host)s/static/notifying-frame.html" style="position: fixed; top: 200px"></iframe>
<script>
  function report(extra) {
    fetch('/report', {method: 'POST', body: JSON.stringify(Object.assign({host: location.hostname}, extra))});
  }
  let current = null;
  function remind(title, body) {
    const shown = new Notification(title, {body, tag: 'event-42'});
    shown.onshow = () => report({page: 'reminder-shown', title});
    shown.onclick = () => report({page: 'reminder-clicked', title});
    shown.onclose = () => report({page: 'reminder-closed', title});
    current = shown;
  }
  window.addEventListener('load', async () => {
    const before = Notification.permission;
    const answer = await Notification.requestPermission();
    const queried = (await navigator.permissions.query({name: 'notifications'})).state;
    report({page: 'reminder-permission', before, answer, queried});
    if (answer === 'granted') remind('Standup', 'In 5 minutes: <b>Q&A</b> &amp; more');
  });
</script>
</body></html>
"""

NOTIFYING_FRAME = """<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
  window.addEventListener('load', async () => {
    const before = Notification.permission;
    const answer = await Notification.requestPermission();
    fetch('/report', {method: 'POST', body: JSON.stringify(
        {page: 'frame-permission', host: location.hostname, before, answer})});
  });
</script>
</body></html>
"""

# A calendar page for the control file that joins a meeting: it asks for the camera and the
# microphone at once, and for the position (which a calendar never gets), and reports what it got; a
# frame from the sign-in host (another origin, not allowed the devices) asks for them too. Its button
# (centre in SHARE_BUTTON) shares a screen, which takes a click. The test fills in the host.
SHARE_BUTTON = (190, 80)
MEETING_CALENDAR = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Meeting</title></head>
<body><p>meeting</p>
<button style="position: fixed; left: 40px; top: 60px; width: 300px; height: 40px" onclick="share()">Share</button>
<iframe src="https://%(signin_host)s/static/meeting-frame.html" style="position: fixed; top: 200px"></iframe>
<script>
  function report(extra) {
    fetch('/report', {method: 'POST', body: JSON.stringify(Object.assign({host: location.hostname}, extra))});
  }
  async function share() {
    try {
      const stream = await navigator.mediaDevices.getDisplayMedia({video: true});
      report({page: 'meeting-screen', tracks: stream.getTracks().map((t) => t.kind + ':' + t.readyState)});
    } catch (e) {
      report({page: 'meeting-screen', error: e.name});
    }
  }
  window.addEventListener('load', async () => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({video: true, audio: true});
      report({page: 'meeting-media', tracks: stream.getTracks().map((t) => t.kind + ':' + t.readyState)});
    } catch (e) {
      report({page: 'meeting-media', error: e.name});
    }
    navigator.geolocation.getCurrentPosition(() => report({page: 'meeting-position', error: 0}),
                                             (e) => report({page: 'meeting-position', error: e.code}));
  });
</script>
</body></html>
"""

MEETING_FRAME = """<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
  window.addEventListener('load', async () => {
    let answer;
    try {
      await navigator.mediaDevices.getUserMedia({video: true, audio: true});
      answer = 'granted';
    } catch (e) {
      answer = e.name;
    }
    fetch('/report', {method: 'POST', body: JSON.stringify({page: 'frame-media', host: location.hostname, answer})});
  });
</script>
</body></html>
"""

# Download names that try to leave the Downloads folder, hide control characters, hide themselves
# or exceed every limit, each sent as the server's file name.
ODD_DOWNLOAD_NAMES = ["..", "../x", "a/b", "tab\tand\x01bell", ".hidden", "n" * 10000 + ".txt"]


def odd_download_body(index):
    return f"odd download {index}\n".encode()


# A page that fights the window chrome: it removes the bar and its stylesheet every few
# milliseconds and churns fifty elements each time, for at least three seconds and until a person's
# click reaches its button (at most thirty seconds). Once the bar has been put back twenty times it
# reports that it is running, so that the test can click while it fights. When it stops, it waits
# for the bar to come back (at most twenty seconds) and reports what it did and saw; then it sets
# hundreds of large cookies of its own, and reports again. The button is tall enough to be under
# the pointer both with the bar's stylesheet, which moves the page down by the bar's height, and
# without it.
HOSTILE_STORM_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Hostile storm</title></head>
<body><div id="churn"></div>
<button id="answer" style="position: fixed; left: 40px; top: 240px; width: 300px; height: 120px">Answer</button>
%(report)s
<script>
  let worstLag = 0, mutations = 0, removals = 0, storming = false, clickedDuringStorm = false;
  document.getElementById('answer').addEventListener('click', (event) => {
    if (event.isTrusted && storming) clickedDuringStorm = true;
  });
  function storm() {
    storming = true;
    const started = Date.now();
    let last = started, announced = false;
    const tick = setInterval(() => {
      const now = Date.now();
      worstLag = Math.max(worstLag, now - last - 4);
      last = now;
      const bar = document.getElementById('lumaro-win-chrome');
      if (bar) { bar.remove(); removals++; }
      for (const id of ['lumaro-win-chrome-style', 'lumaro-win-toolbar-hide']) {
        const style = document.getElementById(id);
        if (style) style.remove();
      }
      const churn = document.getElementById('churn');
      for (let i = 0; i < 50; i++) churn.appendChild(document.createElement('span'));
      churn.replaceChildren();
      mutations += 51;
      if (!announced && removals >= 20) {
        announced = true;
        report({page: 'storm-running', mutations, removals});
      }
      if ((clickedDuringStorm && now - started >= 3000) || now - started >= 30000) {
        clearInterval(tick);
        storming = false;
        whenBarIsBack(Date.now() + 20000);
      }
    }, 4);
  }
  function whenBarIsBack(deadline) {
    if (!document.getElementById('lumaro-win-chrome') && Date.now() < deadline) {
      setTimeout(() => whenBarIsBack(deadline), 50);
      return;
    }
    report({page: 'storm-done', worst_lag_ms: worstLag, mutations, removals,
            clicked_during_storm: clickedDuringStorm,
            style: !!document.getElementById('lumaro-win-chrome-style')});
    cookies();
  }
  function cookies() {
    const domain = location.hostname.replace(/^www\\./, '');
    for (let i = 0; i < 300; i++) {
      // Under /hostile only: sent with every request, they would outgrow a request header.
      document.cookie = 'bulk' + i + '=' + 'v'.repeat(3000) + '; domain=' + domain +
          '; path=/hostile; max-age=86400; secure';
    }
    report({page: 'cookies-set', count: document.cookie.split('; ').filter(c => c.startsWith('bulk')).length});
  }
  window.addEventListener('load', storm);
</script>
</body></html>
"""

# A page that throws its document away twice: first it puts in a new root element, then it
# rewrites itself with document.open() and document.write(). A second after each it reports
# whether the bar and its stylesheet are back.
HOSTILE_REWRITE_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Hostile rewrite</title></head>
<body><p>original</p>
%(report)s
<script>
  function check(step, next) {
    setTimeout(() => {
      report({page: 'rewrite-' + step,
              style: !!document.getElementById('lumaro-win-chrome-style'),
              toolbar_style: !!document.getElementById('lumaro-win-toolbar-hide')});
      if (next) next();
    }, 1000);
  }
  window.addEventListener('load', () => setTimeout(() => {
    const root = document.createElement('html');
    root.innerHTML = '<head></head><body><p>new root</p></body>';
    document.replaceChild(root, document.documentElement);
    check('root', () => {
      document.open();
      document.write('<!doctype html><html><head></head><body><p>rewritten</p></body></html>');
      document.close();
      check('written');
    });
  }, 500));
</script>
</body></html>
"""

HOSTILE_FRAME = """<!doctype html>
<html><head><meta charset="utf-8"><title>frame</title></head>
<body style="margin: 0">
<button id="go" style="width: 100%%; height: 100px">Click me</button>
<script>
  const params = new URLSearchParams(location.search);
  const path = params.get('path') || '/__lumaro_win_chrome__/' + params.get('action');
  const mode = params.get('mode');
  function act(how) {
    try {
      if (how === 'self') location.assign(path);
      if (how === 'top') window.top.location.href = path;
      if (how === 'popup') window.open(path);
    } catch (e) { }
  }
  if (mode === 'click') {
    document.getElementById('go').addEventListener('click', () => {
      act('top');
      act('popup');
      // Told a second later, so that anything the window would have done has happened by then.
      setTimeout(() => fetch('/report', {method: 'POST', body: JSON.stringify(
          {page: 'frame-clicked', host: location.hostname})}), 1000);
    });
  } else {
    act(mode);
  }
</script>
</body></html>
"""

ACCOUNT_COOKIE = "X-TANDOR-WEBAUTH-TOKEN"


def burst_body(index):
    return f"burst download {index}\n".encode() * 2000
SESSION_COOKIE = "X-TANDOR-DS-WEB-SESSION-TOKEN"

DOWNLOAD_BYTES = b"%PDF-1.4 fake report\n"


class Provider(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    # TLS is set up here, in the connection's own thread, so that the certificate can change from one
    # connection to the next and a failed handshake neither blocks nor goes unseen.
    def setup(self):
        mode = read_control(self.server.tls_path)
        context = self.server.contexts.get(mode, self.server.contexts[""])
        try:
            self.request = context.wrap_socket(self.request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.record({"kind": "handshake_failed", "certificate": mode, "error": str(error)})
            raise
        super().setup()

    def finish(self):
        try:
            super().finish()
        finally:
            self.request.close()

    def take_drop(self):
        """Whether this request is one of those to be cut off, counting it if so."""
        with self.server.drop_lock:
            left = read_control(self.server.drop_path)
            if not left or int(left) <= 0:
                return False
            with open(self.server.drop_path, "w", encoding="utf-8") as f:
                f.write(str(int(left) - 1))
            return True

    def drop(self, method, host):
        self.record({"kind": "dropped", "method": method, "host": host, "path": self.path,
                     "cookie": self.headers.get("Cookie", "")})
        # A zero linger time makes the close a reset: no response, no TLS close alert.
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True

    def record(self, entry):
        entry["time"] = time.time()
        with self.log_lock, open(self.server.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def send(self, status, body, content_type, extra=(), cache="no-store"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", cache)
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def burst_download(self, index):
        """One of the page's simultaneous downloads, all named burst.bin: the even ones arrive whole
        (their content names them), the odd ones break off halfway through the announced length. Each waits a moment first, so that all five are under way together."""
        body = burst_body(index)
        time.sleep(0.5)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", 'attachment; filename="burst.bin"')
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if index % 2 == 0:
            self.wfile.write(body)
            return
        # Far enough into the body that the engine has made it a download before it breaks off.
        self.wfile.write(body[:len(body) // 2])
        self.wfile.flush()
        time.sleep(0.5)
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True

    def service_domain(self, host):
        return host[4:] if host.startswith("www.") else host

    def account_domain(self, host):
        # sign-in hosts are "<name>.<account domain>"
        return host.split(".", 1)[1]

    def signed_in_user(self):
        value = self.cookies().get(SESSION_COOKIE, "")
        return value[len("svc-"):] if value.startswith("svc-") else ""

    def cookies(self):
        cookies = {}
        for part in (self.headers.get("Cookie") or "").split(";"):
            name, _, value = part.strip().partition("=")
            if name:
                cookies[name] = value
        return cookies

    def page(self, template, **values):
        user = self.signed_in_user()
        values.setdefault("user_name", "alice")
        return (template % {"report": REPORT_SCRIPT % {"user": json.dumps(user)}, **values}).encode()

    def redirect(self, location, cookies=()):
        self.send(303, b"", "text/plain", [("Location", location)] + [("Set-Cookie", c) for c in cookies])

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        if self.take_drop():
            self.drop("GET", host)
            return
        self.record({"kind": "request", "method": "GET", "host": host, "path": self.path,
                     "user_agent": self.headers.get("User-Agent", ""), "cookie": self.headers.get("Cookie", "")})
        path, _, query = self.path.partition("?")
        params = dict(p.partition("=")[::2] for p in query.split("&") if p)
        own_page = read_control(self.server.calendar_path)
        if path == "/calendar" and own_page:
            with open(own_page, encoding="utf-8") as f:
                body = f.read().replace("{{user}}", json.dumps(self.signed_in_user())).encode()
            self.send(200, body, "text/html; charset=utf-8")
        elif path.startswith("/static/") and own_page:
            name = os.path.basename(path)
            with open(os.path.join(os.path.dirname(own_page), name), "rb") as f:
                body = f.read()
            kind = {".js": "text/javascript", ".html": "text/html; charset=utf-8"}.get(
                os.path.splitext(name)[1], "application/octet-stream")
            # As a web application ships its bundles: under names that change with their content.
            self.send(200, body, kind, cache="public, max-age=31536000, immutable")
        elif path == "/calendar":
            gate = self.server.gate_path
            deadline = time.time() + 30
            while gate and not os.path.exists(gate) and time.time() < deadline:
                time.sleep(0.05)
            user = self.signed_in_user()
            body = self.page(CALENDAR_PAGE, signin_host=self.server.signin_host, china_host=self.server.china_host,
                             who=f"Signed in as {user}" if user else "Signed out")
            self.send(200, body, "text/html; charset=utf-8")
        elif path == "/frame":
            self.send(200, self.page(PLAIN_PAGE, title="frame"), "text/html; charset=utf-8")
        elif path == "/download/report.pdf":
            self.send(200, DOWNLOAD_BYTES, "application/octet-stream",
                      [("Content-Disposition", 'attachment; filename="report.pdf"')])
        elif path == "/hostile/frames":
            self.send(200, self.page(HOSTILE_FRAMES_PAGE, china_host=self.server.china_host,
                                     odd_count=len(ODD_DOWNLOAD_NAMES)), "text/html; charset=utf-8")
        elif path == "/hostile/rewrite":
            self.send(200, self.page(HOSTILE_REWRITE_PAGE), "text/html; charset=utf-8")
        elif path == "/hostile/storm":
            self.send(200, self.page(HOSTILE_STORM_PAGE), "text/html; charset=utf-8")
        elif path.startswith("/download/odd/"):
            index = int(path.rsplit("/", 1)[1])
            # As written, quotes escaped: the engine takes the name from here as it stands.
            name = ODD_DOWNLOAD_NAMES[index].replace("\\", "\\\\").replace('"', '\\"')
            self.send(200, odd_download_body(index), "application/octet-stream",
                      [("Content-Disposition", f'attachment; filename="{name}"')])
        elif path == "/hostile/frame":
            self.send(200, HOSTILE_FRAME.encode(), "text/html; charset=utf-8")
        elif path.startswith("/download/burst/"):
            self.burst_download(int(path.rsplit("/", 1)[1]))
        elif path == "/favicon.ico":
            self.send(404, b"", "text/plain")
        elif path == "/login":
            self.send(200, self.page(SIGN_IN_PAGE, user_name=params.get("user", "alice")),
                      "text/html; charset=utf-8")
        elif path == "/auth/complete":
            # The service's own session cookie: a session cookie without an expiry, and a host-only
            # preference next to it.
            user = params.get("user", "alice")
            self.redirect(f"https://{host}/", [
                f"{SESSION_COOKIE}=svc-{user}; Domain={self.service_domain(host)}; Path=/; Secure; HttpOnly; "
                "SameSite=None",
                "dslang=en-US; Path=/; Max-Age=31536000; Secure; SameSite=Lax",
            ])
        elif path == "/signout":
            self.redirect(f"https://{self.server.signin_host}/logout", [
                f"{SESSION_COOKIE}=; Domain={self.service_domain(host)}; Path=/; Max-Age=0; Secure; HttpOnly; "
                "SameSite=None",
            ])
        elif path == "/logout":
            self.redirect(f"https://{self.server.global_host}/calendar", [
                f"{ACCOUNT_COOKIE}=; Domain={self.account_domain(host)}; Path=/; Max-Age=0; Secure; HttpOnly; "
                "SameSite=Strict",
            ])
        elif path == "/":
            self.send(200, self.page(PLAIN_PAGE, title="Welcome"), "text/html; charset=utf-8")
        else:
            self.send(200, self.page(PLAIN_PAGE, title="Another page"), "text/html; charset=utf-8")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        host = (self.headers.get("Host") or "").split(":")[0]
        if self.take_drop():
            self.drop("POST", host)
            return
        if self.path == "/report":
            try:
                data = json.loads(body)
            except ValueError:
                data = {"raw": body}
            self.record({"kind": "report", **data, "host": host})
            self.send(204, b"", "text/plain")
            return
        self.record({"kind": "request", "method": "POST", "host": host, "path": self.path,
                     "cookie": self.headers.get("Cookie", "")})
        if self.path == "/login":
            user = dict(p.partition("=")[::2] for p in body.split("&") if p).get("user", "alice")
            self.redirect(f"https://{self.server.global_host}/auth/complete?user={user}", [
                f"{ACCOUNT_COOKIE}=acct-{user}; Domain={self.account_domain(host)}; Path=/; Max-Age=2592000; "
                "Secure; HttpOnly; SameSite=Strict",
            ])
            return
        self.send(204, b"", "text/plain")


def read_control(path):
    """The stripped text of a control file; empty when there is none."""
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().strip()
    except (OSError, TypeError):
        return ""


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Failed handshakes and resets are logged or intended; nothing else is expected here.
        pass


def context_for(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--gate", default="")
    parser.add_argument("--drop", default="")
    parser.add_argument("--tls", default="")
    parser.add_argument("--calendar", default="")
    parser.add_argument("--alt-cert", action="append", default=[], metavar="NAME=CERT:KEY")
    parser.add_argument("--signin-host", required=True)
    parser.add_argument("--global-host", required=True)
    parser.add_argument("--china-host", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--port", type=int, default=443)
    # The wine tests' namespace has the release host on 127.0.0.1.
    parser.add_argument("--address", default="127.0.0.1")
    args = parser.parse_args()

    server = Server((args.address, args.port), Provider)
    server.log_path = args.log
    server.gate_path = args.gate
    server.drop_path = args.drop
    server.drop_lock = threading.Lock()
    server.tls_path = args.tls
    server.calendar_path = args.calendar
    server.contexts = {"": context_for(args.cert, args.key)}
    for alt in args.alt_cert:
        name, _, files = alt.partition("=")
        cert, _, key = files.partition(":")
        server.contexts[name] = context_for(cert, key)
    server.signin_host = args.signin_host
    server.global_host = args.global_host
    server.china_host = args.china_host
    with open(args.ready, "w", encoding="utf-8") as ready:
        ready.write("ready\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
