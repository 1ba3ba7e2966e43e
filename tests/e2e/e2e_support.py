"""The pieces of the end-to-end harness: an X server with a window manager, a private session bus
with a notification server, a network namespace in which the provider's host names lead to a fake
provider over real HTTPS, and the application itself, started as a person would start it."""
import ctypes
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

import dbus

# The session files and the provider's log, shared with the wine tests.
from session_files import (ACCOUNT_COOKIE, COOKIE_KEYS, SESSION_COOKIE, SESSION_LIFETIME,  # noqa: F401
                           cookie_file_text, cookie_header, read_json_lines, signed_in_cookies, stored_cookie)

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"

CHROME_BAR_HEIGHT = 28
CHROME_BUTTON_WIDTH = 46
CHROME_BUTTONS = ["refresh", "minimize", "maximize", "close"]
# Centres of the fake calendar page's fixed elements, in CSS pixels from the top of the page's
# content (below the chrome bar).
PAGE_TARGETS = {
    "other": (190, 80),
    "unrelated": (190, 140),
    "blank": (190, 200),
    "download": (190, 260),
    "signin": (190, 320),
    "china": (190, 380),
    "root": (190, 440),
    "signout": (190, 500),
    "prefs": (190, 560),
    "burst": (190, 620),
    "hostile": (190, 680),
    "storm": (190, 740),
    "rewrite": (190, 20),
    # the hostile page's button that starts downloads with odd names
    "odd": (190, 280),
    # the hostile page's frame that navigates the top window when clicked
    "clickme": (70, 110),
    "popups": (190, 220),
    # the hostile storm page's button that counts a person's click during the storm
    "answer": (190, 300),
    # the sign-in page's button
    "submit": (190, 80),
}

# Passed on to the program when set, for the run against its AddressSanitizer build.
SANITIZER_VARIABLES = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")

SNI_ITEM = "org.kde.StatusNotifierItem"
DBUSMENU = "com.canonical.dbusmenu"

# Xlib, for what no command-line tool tells: whether a client holds the pointer.
_x11 = ctypes.CDLL("libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XGrabPointer.restype = ctypes.c_int
_x11.XGrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint, ctypes.c_int,
                              ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
_x11.XUngrabPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_GRAB_MODE_ASYNC = 1
_GRAB_SUCCESS = 0
_ALREADY_GRABBED = 1


def run(cmd, check=True, **kwargs):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kwargs)


# A sanitizer build of the program runs slower; its run stretches every wait by this factor.
TIME_FACTOR = float(os.environ.get("LUMARO_E2E_TIME_FACTOR", "1"))


def wait_for(predicate, timeout, what, interval=0.05):
    timeout *= TIME_FACTOR
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what() if callable(what) else what}")
        time.sleep(interval)


def dbus_plain(value):
    """A dbus-python value as a plain Python one."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, dbus.Byte)):
        return int(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, (list, dbus.Array)):
        return [dbus_plain(v) for v in value]
    if isinstance(value, (tuple, dbus.Struct)):
        return tuple(dbus_plain(v) for v in value)
    if isinstance(value, dict):
        return {str(k): dbus_plain(v) for k, v in value.items()}
    return value


def menu_entries(children):
    """The children of a dbusmenu layout as dicts of their properties and "id", labels without the
    mnemonic escapes, "enabled" filled in where the default was left out."""
    entries = []
    for item_id, properties, _ in children:
        entry = {"id": int(item_id), **dbus_plain(properties)}
        if entry.get("type") != "separator":
            entry.setdefault("enabled", True)
        if "label" in entry:
            entry["label"] = re.sub("_(.)", r"\1", entry["label"])
        entries.append(entry)
    return entries


def children(pid):
    """Process ids and names of the direct children of `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid:
            found.append((int(entry), name))
    return found


def descendants(pid):
    """Process ids and names of every process below `pid` (the engine's sandbox puts its web
    processes a level or two further down)."""
    found = []
    for child, name in children(pid):
        found.append((child, name))
        found.extend(descendants(child))
    return found


class FileVersions:
    """Records every version of the files of one folder as it is written (renamed into place or
    closed after writing), through inotify, so that a test sees states that last only moments."""

    IN_CLOSE_WRITE = 0x00000008
    IN_MOVED_TO = 0x00000080

    def __init__(self, folder):
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.folder = folder
        self.versions = []  # (time, name, text)
        self._lock = threading.Lock()
        self._stop = False
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self._fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self._fd < 0 or libc.inotify_add_watch(self._fd, folder.encode(),
                                                   self.IN_CLOSE_WRITE | self.IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop:
            ready, _, _ = select.select([self._fd], [], [], 0.1)
            if not ready:
                continue
            data = os.read(self._fd, 65536)
            offset = 0
            while offset < len(data):
                _, _, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode()
                offset += 16 + length
                try:
                    with open(os.path.join(self.folder, name), encoding="utf-8") as f:
                        text = f.read()
                except OSError:
                    continue
                with self._lock:
                    self.versions.append((time.time(), name, text))

    def of(self, name, since=0.0):
        """The texts `name` was written with since `since`, oldest first."""
        with self._lock:
            return [text for when, file, text in self.versions if file == name and when >= since]

    def first_written(self, name):
        with self._lock:
            return next((when for when, file, _ in self.versions if file == name), None)

    def close(self):
        self._stop = True
        self._thread.join(5)
        os.close(self._fd)


def sign_in(app, window, user="alice"):
    """Signs in through the provider's pop-up and sign-in page; returns the calendar's report."""
    since = time.time()
    app.click_page(window, "signin")
    app.provider.wait_report("/login", since)
    since = time.time()
    app.click_page(window, "submit")
    return app.provider.wait_report("/calendar", since, user=user)


def stop_process(process, timeout=5):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout)


def start_session_bus(folder):
    """A private session bus of its own, as each graphical session has; returns the dbus-daemon
    process and the bus's address."""
    os.makedirs(os.path.join(folder, "services"))
    config = os.path.join(folder, "session.conf")
    socket = os.path.join(folder, "socket")
    with open(config, "w", encoding="utf-8") as conf:
        conf.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <servicedir>{folder}/services</servicedir>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
    bus = subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={config}", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = bus.stdout.readline().strip()
    if not address:
        stop_process(bus)
        raise RuntimeError("dbus-daemon did not start")
    return bus, address


def start_tray_watcher(env, log_path, ready_path):
    """The fake tray watcher (with a host) on the bus of `env`, logging every registration to
    `log_path`; returns its process once it owns its name."""
    if os.path.exists(ready_path):
        os.unlink(ready_path)
    watcher = subprocess.Popen([PYTHON, os.path.join(HERE, "fake_watcher.py"), log_path, ready_path],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(ready_path), 10, "the tray watcher")
    return watcher


class Desktop:
    """Xvfb, openbox and a private session bus with a recording notification server and a tray
    watcher with a host, so that a tray icon counts as shown."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.processes = []
        self.display = None
        self.bus_address = None
        self.notifications_log = os.path.join(workdir, "notifications.jsonl")
        self.watcher_log = os.path.join(workdir, "watcher.jsonl")
        self.watcher = None

    def start(self):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24",
                                 "-nolisten", "tcp"], pass_fds=(write_fd,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd) as display_pipe:
            number = display_pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

        bus, self.bus_address = start_session_bus(os.path.join(self.workdir, "bus"))
        self.processes.append(bus)

        env = self.env()
        openbox = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(openbox)
        wait_for(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in
                 run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False, env=env).stdout,
                 10, "openbox")

        ready = os.path.join(self.workdir, "notifications.ready")
        notifications = subprocess.Popen([PYTHON, os.path.join(HERE, "fake_notifications.py"),
                                          self.notifications_log, ready], env=env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(notifications)
        wait_for(lambda: os.path.exists(ready), 10, "the notification server")
        self.start_watcher()

    def start_watcher(self):
        if self.watcher is not None:
            return
        self.watcher = start_tray_watcher(self.env(), self.watcher_log, os.path.join(self.workdir, "watcher.ready"))

    def stop_watcher(self):
        """Takes the tray watcher (and so every tray host) away until start_watcher."""
        stop_process(self.watcher)
        self.watcher = None

    def env(self):
        env = dict(os.environ)
        env.update({"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address})
        return env

    def stop(self):
        self.stop_watcher()
        for process in reversed(self.processes):
            stop_process(process)
        self.processes.clear()

    def notifications(self):
        return read_json_lines(self.notifications_log)

    def closed_notifications(self):
        """The ids of the notifications a program took back, in order."""
        return [n["id"] for n in read_json_lines(self.notifications_log + ".closed")]

    def invoke_notification_action(self, notification, key, token=""):
        """Chooses the action `key` of a logged notification, as the user would on the desktop; the
        server hands `token` over first when one is given."""
        run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
             "--object-path", "/org/freedesktop/Notifications", "--method", "app.lumaro.Test.InvokeAction",
             str(notification["id"]), key, token], env=self.env())

    def server_time(self):
        """The X server's time now, as a server stamps a user's action with it."""
        # The server tells its time in the event for a property change, on a window that hears them.
        script = ("import gi; gi.require_version('Gtk', '3.0'); gi.require_version('GdkX11', '3.0'); "
                  "from gi.repository import Gtk, GdkX11; window = Gtk.Invisible(); window.realize(); "
                  "print(GdkX11.x11_get_server_time(window.get_window()))")
        return int(run([PYTHON, "-c", script], env=self.env(), timeout=10).stdout)

    def tray_registrations(self, since=0.0):
        return [e for e in read_json_lines(self.watcher_log) if e["time"] >= since]

    def x(self, *cmd, check=True):
        return run(list(cmd), check=check, env=self.env()).stdout

    def pointer_grabbed(self):
        """Whether a client holds the pointer (the window manager during a move or resize, or the
        program while a button is down on it): a grab of our own is refused then. When it is not
        refused, it is let go at once."""
        display = _x11.XOpenDisplay(self.display.encode())
        if not display:
            raise RuntimeError(f"cannot open the display {self.display}")
        try:
            root = _x11.XDefaultRootWindow(display)
            status = _x11.XGrabPointer(display, root, False, 0, _GRAB_MODE_ASYNC, _GRAB_MODE_ASYNC, 0, 0, 0)
            if status == _GRAB_SUCCESS:
                _x11.XUngrabPointer(display, 0)
            return status == _ALREADY_GRABBED
        finally:
            # Sends the ungrab before the connection goes.
            _x11.XCloseDisplay(display)


class Provider:
    """A network namespace whose names come from a fake DNS server and whose trust store holds a
    test CA, with the fake provider serving HTTPS on port 443 inside it.

    The DNS server runs in a second namespace at the far end of a veth pair, which also carries the
    first namespace's default route. Its answers send the provider's names to 127.0.0.1, so the
    provider itself stays on the first namespace's loopback; taking the veth link down
    (go_offline) makes every name fail to resolve and leaves no route, which is what GLib's
    network monitor reads as no network."""

    LINK = "lumaro0"
    PEER = "lumaro1"
    ADDRESS = "192.0.2.1"
    DNS_ADDRESS = "192.0.2.2"
    # Certificates the provider can be switched to (serve_certificate), none of them good for its names.
    BAD_CERTIFICATES = ("wrong-name", "expired", "untrusted")
    WRONG_NAME = "elsewhere.lumaro.test"

    def __init__(self, workdir, config):
        self.workdir = workdir
        self.config = config
        self.name = f"lumaro-e2e-{os.getpid()}"
        self.dns_name = f"{self.name}-dns"
        self.etc = f"/etc/netns/{self.name}"
        self.server = None
        self.dns = None
        self.probe = None
        self.log = os.path.join(workdir, "provider.jsonl")
        self.gate = os.path.join(workdir, "calendar.gate")
        self.drop_file = os.path.join(workdir, "provider.drop")
        self.tls_file = os.path.join(workdir, "provider.tls")
        self.calendar_file = os.path.join(workdir, "provider.calendar")
        self.dns_records = os.path.join(workdir, "dns-hosts")
        self.dns_log = os.path.join(workdir, "dns.jsonl")
        self.monitor_log = os.path.join(workdir, "network-monitor.jsonl")
        provider = config["provider"]
        self.hosts = sorted({provider["globalWebHost"], provider["chinaWebHost"],
                             provider["globalServiceDomain"], provider["chinaServiceDomain"],
                             *provider["signInHosts"]})

    def start(self):
        self._make_certificates()
        run(["ip", "netns", "add", self.name])
        run(["ip", "netns", "add", self.dns_name])
        self.exec("ip", "link", "set", "lo", "up")
        self.make_link()
        # The names are IPv4 only; without IPv6 on the link, its addresses and routes come and go
        # with no delay, and GLib's network monitor reports nothing but the tests' changes.
        self.exec("sysctl", "-qw", f"net.ipv6.conf.{self.LINK}.disable_ipv6=1")
        # WebKit resolves names with AI_ADDRCONFIG, which wants one non-loopback address.
        self.exec("ip", "addr", "add", f"{self.ADDRESS}/24", "dev", self.LINK)
        run(["ip", "-n", self.dns_name, "addr", "add", f"{self.DNS_ADDRESS}/24", "dev", self.PEER])
        run(["ip", "-n", self.dns_name, "link", "set", self.PEER, "up"])
        self.exec("ip", "link", "set", "dev", self.LINK, "up")
        self.exec("ip", "route", "replace", "default", "via", self.DNS_ADDRESS, "dev", self.LINK)
        self.probe = subprocess.Popen(
            ["ip", "netns", "exec", self.name, PYTHON, os.path.join(HERE, "network_probe.py"), self.monitor_log],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.workdir, "network-probe.stderr"), "w"))
        self._wait_monitor(True, 0.0)

        os.makedirs(self.etc)
        with open(os.path.join(self.etc, "hosts"), "w", encoding="utf-8") as hosts:
            hosts.write("127.0.0.1 localhost\n::1 localhost\n")
        # One try per second: a lost answer shows as a failure soon rather than after ten seconds.
        with open(os.path.join(self.etc, "resolv.conf"), "w", encoding="utf-8") as resolv:
            resolv.write(f"nameserver {self.DNS_ADDRESS}\noptions timeout:1 attempts:2\n")
        with open(self.dns_records, "w", encoding="utf-8") as records:
            records.write("".join(f"{self.server_address()} {host}\n" for host in self.hosts))
        shutil.copytree("/etc/ssl", os.path.join(self.etc, "ssl"), symlinks=True)
        bundle = os.path.join(self.etc, "ssl", "certs", "ca-certificates.crt")
        if os.path.islink(bundle):
            target = os.path.realpath(bundle)
            os.unlink(bundle)
            shutil.copyfile(target, bundle)
        with open(bundle, "a", encoding="utf-8") as out, open(self.ca_cert, encoding="utf-8") as ca:
            out.write("\n" + ca.read())

        ready = os.path.join(self.workdir, "dns.ready")
        self.dns = subprocess.Popen(
            ["ip", "netns", "exec", self.dns_name, PYTHON, os.path.join(HERE, "fake_dns.py"),
             "--address", self.DNS_ADDRESS, "--records", self.dns_records, "--log", self.dns_log, "--ready", ready],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.workdir, "dns.stderr"), "w"))
        wait_for(lambda: os.path.exists(ready) or self.dns.poll() is not None, 10, "the fake DNS server")
        if self.dns.poll() is not None:
            raise RuntimeError("the fake DNS server did not start")

        self.reset_modes()
        ready = os.path.join(self.workdir, "provider.ready")
        alt_certs = [f"--alt-cert={name}={cert}:{key}" for name, (cert, key) in self.bad_certificates.items()]
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", self.server_namespace(), PYTHON, os.path.join(HERE, "fake_provider.py"),
             "--address", self.server_address(), "--cert", self.server_cert, "--key", self.server_key,
             "--log", self.log, "--gate", self.gate, "--drop", self.drop_file, "--tls", self.tls_file,
             "--calendar", self.calendar_file, *alt_certs,
             "--signin-host", self.config["provider"]["signInHosts"][0],
             "--global-host", self.config["provider"]["globalWebHost"],
             "--china-host", self.config["provider"]["chinaWebHost"], "--ready", ready],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.workdir, "provider.stderr"), "w"))
        wait_for(lambda: os.path.exists(ready) or self.server.poll() is not None, 10, "the fake provider")
        if self.server.poll() is not None:
            raise RuntimeError("the fake provider did not start")

    def make_link(self):
        """Joins the programs' namespace (LINK) to the DNS server's (PEER)."""
        # Made in place, so that no end of the pair ever shows in the host's own namespace.
        run(["ip", "link", "add", self.LINK, "netns", self.name, "type", "veth",
             "peer", "name", self.PEER, "netns", self.dns_name])

    # The provider serves on the programs' own loopback, where a connection costs nothing. The
    # benchmark's network moves it to the far end of the link, with the DNS server.
    def server_namespace(self):
        return self.name

    def server_address(self):
        return "127.0.0.1"

    # The namespace's network, as a person would lose and regain it. Both return once GLib's network
    # monitor in the namespace has reported the change; each does nothing when the link already is
    # that way.
    def go_offline(self):
        """Takes the link down: no name resolves and there is no route, so no network."""
        if not self._link_up():
            return
        since = time.time()
        # The kernel drops a downed link's routes without a word on netlink, so the monitor would
        # not notice; the route goes first, as a network manager takes it away.
        run(["ip", "netns", "exec", self.name, "ip", "route", "del", "default"], check=False)
        self.exec("ip", "link", "set", "dev", self.LINK, "down")
        self._wait_monitor(False, since)

    def go_online(self):
        """Brings the link back with its default route; names resolve again."""
        if self.online():
            return
        since = time.time()
        self.exec("ip", "link", "set", "dev", self.LINK, "up")
        self.exec("ip", "route", "replace", "default", "via", self.DNS_ADDRESS, "dev", self.LINK)
        self._wait_monitor(True, since)

    def monitor_reports(self, since=0.0):
        """What GLib's network monitor in the namespace reported: (time, available) pairs."""
        return [(e["time"], e["available"]) for e in read_json_lines(self.monitor_log) if e["time"] >= since]

    def _wait_monitor(self, available, since, timeout=10):
        def reported():
            if self.probe.poll() is not None:
                raise RuntimeError("the network probe ended")
            return available in [a for _, a in self.monitor_reports(since)]
        wait_for(reported, timeout, f"the network monitor to report the network {'back' if available else 'gone'}")

    def online(self):
        """Whether the link is up with its default route."""
        return self._link_up() and "default" in self.exec("ip", "route", "show", "default").stdout

    def _link_up(self):
        flags = re.search(r"<([^>]*)>", self.exec("ip", "-o", "link", "show", "dev", self.LINK).stdout).group(1)
        return "UP" in flags.split(",")

    def dns_queries(self, since=0.0):
        return [e for e in read_json_lines(self.dns_log) if e["time"] >= since]

    # The provider's ways of failing.
    def drop_next(self, count):
        """Cuts off the next `count` requests with a reset instead of an answer."""
        with open(self.drop_file, "w", encoding="utf-8") as f:
            f.write(str(count))

    def drops_left(self):
        with open(self.drop_file, encoding="utf-8") as f:
            return int(f.read().strip() or 0)

    def serve_certificate(self, name):
        """Presents one of BAD_CERTIFICATES from the next connection on; None for the right one."""
        assert name is None or name in self.BAD_CERTIFICATES
        with open(self.tls_file, "w", encoding="utf-8") as f:
            f.write(name or "")

    def serve_calendar(self, page):
        """Serves the HTML file `page` at /calendar, and the files beside it under /static/; None
        for the provider's own calendar."""
        with open(self.calendar_file, "w", encoding="utf-8") as f:
            f.write(page or "")

    def serve_pages(self, folder, calendar, beside=None):
        """Serves the HTML text `calendar` at /calendar and the texts of `beside` (by file name)
        under /static/, written to `folder`; serve_calendar(None) ends it."""
        os.makedirs(folder, exist_ok=True)
        for name, text in {"calendar.html": calendar, **(beside or {})}.items():
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(text)
        self.serve_calendar(os.path.join(folder, "calendar.html"))

    def reset_modes(self):
        self.drop_next(0)
        self.serve_certificate(None)
        self.serve_calendar(None)

    def exec(self, *cmd):
        return run(["ip", "netns", "exec", self.name, *cmd])

    def _make_certificates(self):
        d = os.path.join(self.workdir, "tls")
        os.makedirs(d)
        self.ca_cert = os.path.join(d, "ca.crt")
        self.ca_key = os.path.join(d, "ca.key")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.ca_key, "-out", self.ca_cert,
             "-days", "3", "-subj", "/CN=Lumaro e2e test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        self.server_cert, self.server_key = self._issue(d, "server", self.hosts)
        self.bad_certificates = {
            "wrong-name": self._issue(d, "wrong-name", [self.WRONG_NAME]),
            "expired": self._issue(d, "expired", self.hosts, expired=True),
            "untrusted": self._issue(d, "untrusted", self.hosts, self_signed=True),
        }

    def _issue(self, d, stem, names, expired=False, self_signed=False):
        """A server certificate for `names` from the test CA (or signed by itself); its paths."""
        cert = os.path.join(d, f"{stem}.crt")
        key = os.path.join(d, f"{stem}.key")
        if expired:
            self._issue_expired(cert, key, names)
            return cert, key
        csr = os.path.join(d, f"{stem}.csr")
        ext = os.path.join(d, f"{stem}.ext")
        run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
             "-subj", f"/CN={names[0]}"])
        with open(ext, "w", encoding="utf-8") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\nsubjectAltName=" + ",".join(f"DNS:{h}" for h in names) + "\n")
        signer = ["-signkey", key] if self_signed else ["-CA", self.ca_cert, "-CAkey", self.ca_key, "-CAcreateserial"]
        run(["openssl", "x509", "-req", "-in", csr, *signer, "-out", cert, "-days", "3", "-extfile", ext])
        return cert, key

    def _issue_expired(self, cert_path, key_path, names):
        # openssl's x509 command cannot date a certificate in the past; the cryptography module can.
        import datetime
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import rsa
        from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
        with open(self.ca_cert, "rb") as f:
            ca_cert = x509.load_pem_x509_certificate(f.read())
        with open(self.ca_key, "rb") as f:
            ca_key = serialization.load_pem_private_key(f.read(), password=None)
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
                .issuer_name(ca_cert.subject)
                .public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=10))
                .not_valid_after(now - datetime.timedelta(days=2))
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=False)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False)
                .sign(ca_key, hashes.SHA256()))
        with open(cert_path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(key_path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                      serialization.NoEncryption()))

    def stop(self):
        for process in (self.server, self.dns, self.probe):
            stop_process(process)
        self.server = self.dns = self.probe = None
        # Deleting the namespaces takes the veth pair with them.
        run(["ip", "netns", "del", self.name], check=False)
        run(["ip", "netns", "del", self.dns_name], check=False)
        shutil.rmtree(self.etc, ignore_errors=True)

    def entries(self):
        return read_json_lines(self.log)

    def requests(self, since=0.0):
        return [e for e in self.entries() if e["kind"] == "request" and e["time"] >= since]

    def reports(self, since=0.0):
        return [e for e in self.entries() if e["kind"] == "report" and e["time"] >= since]

    def wait_request(self, path, since=0.0, host=None, timeout=20):
        def found():
            for e in self.requests(since):
                if e["path"].split("?")[0] == path and (host is None or e["host"] == host):
                    return e
            return None
        return wait_for(found, timeout, f"a request for {path}")

    def wait_report(self, page, since=0.0, timeout=20, host=None, user=None):
        def found():
            for e in self.reports(since):
                if e.get("page") == page and host in (None, e["host"]) and user in (None, e.get("user")):
                    return e
            return None
        return wait_for(found, timeout, f"a report from {page}" + (f" for {user!r}" if user is not None else ""))


class App:
    """One run of the application with a home folder of its own."""

    def __init__(self, binary, desktop, provider, workdir, args=(), settings=None, files=None, home=None,
                 bus=None, environment=None, gdk_backend="x11"):
        self.desktop = desktop
        self.provider = provider
        self.home = home or tempfile.mkdtemp(prefix="home-", dir=workdir)
        self.data_home = os.path.join(self.home, ".local", "share")
        self.config_home = os.path.join(self.home, ".config")
        self.runtime = os.path.join(self.home, "runtime")
        self.downloads = os.path.join(self.home, "Downloads")
        self.opened_log = os.path.join(self.home, "opened.log")
        for d in (self.data_home, self.config_home, self.runtime):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self._install_default_browser()
        self.identifier = provider.config["identifier"]
        self.app_dir = os.path.join(self.data_home, self.identifier)
        files = dict(files or {})
        if settings is not None:
            files["settings.json"] = settings
        os.makedirs(self.app_dir, mode=0o700, exist_ok=True)
        for name, text in files.items():
            with open(os.path.join(self.app_dir, name), "w", encoding="utf-8") as f:
                f.write(text)
        # Watching starts before the program does, so that its first writes are seen too.
        self.files = FileVersions(self.app_dir)
        env = {
            "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": self.home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": self.runtime,
            # Another session of the same user has a session bus of its own.
            "DBUS_SESSION_BUS_ADDRESS": bus or desktop.bus_address,
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": gdk_backend,
            "LANG": "C.UTF-8",
        }
        # A Wayland session has no X display (and so no Xwayland to fall back to).
        if gdk_backend == "wayland":
            env["WAYLAND_DISPLAY"] = desktop.wayland_display
        else:
            env["DISPLAY"] = desktop.display
        # A sanitizer build of the program is run with its options (see scripts/test.sh).
        env.update({k: v for k, v in os.environ.items() if k in SANITIZER_VARIABLES})
        # What a test adds of the desktop's own (its proxy settings, say).
        env.update(environment or {})
        runs = len([n for n in os.listdir(self.home) if n.startswith("stderr")])
        self.stderr_path = os.path.join(self.home, f"stderr-{runs}.log")
        self.started = time.time()
        self._bus = None
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", provider.name, "env", "-i", *[f"{k}={v}" for k, v in env.items()],
             binary, *args],
            # In the home folder, as a start from the desktop is.
            cwd=self.home, stdout=subprocess.DEVNULL, stderr=open(self.stderr_path, "w"))

    def _install_default_browser(self):
        applications = os.path.join(self.data_home, "applications")
        os.makedirs(applications, exist_ok=True)
        recorder = os.path.join(self.home, "record-open.sh")
        with open(recorder, "w", encoding="utf-8") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_log}"\n')
        os.chmod(recorder, 0o755)
        with open(os.path.join(applications, "fake-browser.desktop"), "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Fake Browser\n"
                    f"Exec={recorder} %u\nNoDisplay=true\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
                    "x-scheme-handler/tel;x-scheme-handler/file;x-scheme-handler/lumaro-test;\n")
        with open(os.path.join(self.config_home, "mimeapps.list"), "w", encoding="utf-8") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                    "x-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n"
                    "x-scheme-handler/tel=fake-browser.desktop\nx-scheme-handler/file=fake-browser.desktop\n"
                    "x-scheme-handler/lumaro-test=fake-browser.desktop\n")

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stderr_lines(self):
        return self.stderr().splitlines()

    def cookie_lines(self):
        return [line for line in self.stderr_lines() if line.startswith("[cookies]")]

    def wait_stderr(self, line, timeout=20):
        return wait_for(lambda: line in self.stderr_lines(), timeout, f"the line {line!r} on stderr")

    def cookie_file(self):
        """The text of cookies.json, or None when there is none."""
        path = os.path.join(self.app_dir, "cookies.json")
        if not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            return f.read()

    def settings(self):
        with open(os.path.join(self.app_dir, "settings.json"), encoding="utf-8") as f:
            return json.load(f)

    def tray_action(self, item, timeout=10):
        """Activates the application's "tray-action" on the session bus, as the tray's menu would."""
        cmd = ["gdbus", "call", "--session", "--dest", self.identifier,
               "--object-path", "/" + self.identifier.replace(".", "/"),
               "--method", "org.gtk.Actions.Activate", "tray-action", f"[<'{item}'>]", "{}"]
        # The application takes its name on the bus shortly after it has started.
        wait_for(lambda: run(cmd, check=False, env=self.desktop.env()).returncode == 0, timeout,
                 lambda: f"the tray action {item} ({run(cmd, check=False, env=self.desktop.env()).stderr.strip()})")

    # The tray icon, as a tray host sees it on the session bus.
    def bus(self):
        if self._bus is None:
            self._bus = dbus.bus.BusConnection(self.desktop.bus_address)
        return self._bus

    def tray_item(self, timeout=10):
        """The bus name and object path this run registered its tray icon with the watcher."""
        entry = wait_for(lambda: (self.desktop.tray_registrations(self.started) or [None])[-1], timeout,
                         "the tray icon to register with the watcher")
        return entry["service"], entry["path"]

    def tray_property(self, name):
        service, path = self.tray_item()
        return dbus_plain(self.bus().call_blocking(service, path, "org.freedesktop.DBus.Properties", "Get", "ss",
                                                   (SNI_ITEM, name)))

    def _menu_call(self, method, signature, args):
        service, _ = self.tray_item()
        return self.bus().call_blocking(service, self.tray_property("Menu"), DBUSMENU, method, signature, args)

    def tray_menu(self):
        """The tray menu's items, top to bottom, as dicts (see menu_entries)."""
        _, (_, _, children) = self._menu_call("GetLayout", "iias", (0, -1, dbus.Array([], signature="s")))
        return menu_entries(children)

    def click_tray_item(self, label):
        """Clicks the menu item `label` as a tray host does."""
        item = next((e for e in self.tray_menu() if e.get("label") == label), None)
        assert item is not None, f"no tray menu item {label!r} in {self.tray_menu()}"
        self._menu_call("Event", "isvu", (item["id"], "clicked", dbus.Int32(0), int(time.time())))

    def activate_tray(self):
        """A left click on the tray icon, as a tray host reports it."""
        service, path = self.tray_item()
        self.bus().call_blocking(service, path, SNI_ITEM, "Activate", "ii", (0, 0))

    def network_process(self):
        return wait_for(lambda: next((pid for pid, name in descendants(self.process.pid)
                                      if name.startswith("WebKitNetwork")), None), 10, "the network process")

    def web_processes(self):
        """The engine's web content processes (the kernel cuts their name to 15 characters)."""
        return [pid for pid, name in descendants(self.process.pid) if name.startswith("WebKitWebProc")]

    def kill_web_process(self, timeout=10):
        """SIGKILLs the web content processes, as a crash would end them; returns their ids once gone."""
        pids = wait_for(self.web_processes, timeout, "a web process")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        # Gone once they have ended and been reaped.
        wait_for(lambda: not set(pids) & set(self.web_processes()), timeout, f"the web processes {pids} to go")
        return pids

    def dispose(self):
        """Kills the process if it still runs and stops watching its files."""
        if self.alive():
            self.process.kill()
            self.process.wait(10)
        self.files.close()
        if self._bus is not None:
            self._bus.close()

    def opened(self):
        if not os.path.exists(self.opened_log):
            return []
        with open(self.opened_log, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f if line.strip()]

    def alive(self):
        return self.process.poll() is None

    def loop_answers(self, timeout=10):
        """Asks the program's UI loop for its actions over the session bus. An answer means that the
        loop turned again after everything it had taken before the call, and so still runs."""
        path = "/" + self.identifier.replace(".", "/")
        try:
            self.bus().call_blocking(self.identifier, path, "org.gtk.Actions", "List", "", (),
                                     timeout=timeout * TIME_FACTOR)
        except dbus.exceptions.DBusException as e:
            raise AssertionError(f"the program's UI loop did not answer: {e}") from e

    def terminate(self, timeout=15):
        if self.alive():
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(5)
            raise AssertionError("the application did not exit after SIGTERM")

    # Window state, read from the X server.
    def visible_windows(self):
        out = self.desktop.x("xdotool", "search", "--onlyvisible", "--name", "^Lumaro Calendar$", check=False)
        return [int(w) for w in out.split()]

    def wait_window(self, timeout=20):
        return wait_for(lambda: (self.visible_windows() or [None])[0], timeout, "the main window")

    def geometry(self, window):
        out = self.desktop.x("xdotool", "getwindowgeometry", "--shell", str(window))
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def net_wm_state(self, window):
        return self.desktop.x("xprop", "-id", str(window), "_NET_WM_STATE", check=False)

    def is_maximized(self, window):
        state = self.net_wm_state(window)
        return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def map_state(self, window):
        out = self.desktop.x("xwininfo", "-id", str(window), check=False)
        for line in out.splitlines():
            if "Map State:" in line:
                return line.split(":", 1)[1].strip()
        return "gone"

    def wm_state(self, window):
        out = self.desktop.x("xprop", "-id", str(window), "WM_STATE", check=False)
        for line in out.splitlines():
            if "window state:" in line:
                return line.split(":", 1)[1].strip()
        return ""

    # Real input.
    def click_at(self, x, y, repeat=1):
        # Pacing, not a settle: the toolkit must have taken the pointer's arrival before the press.
        # The server delivers the two in order, but a double click on the drag strip right after the
        # window moved under the pointer (a maximise) was seen to be lost without this pause, and
        # nothing observable tells when the toolkit has taken the motion.
        # A --sync move to where the pointer already is waits for a motion that never comes.
        where = dict(line.split("=", 1) for line in
                     self.desktop.x("xdotool", "getmouselocation", "--shell").split() if "=" in line)
        if (where.get("X"), where.get("Y")) != (str(x), str(y)):
            self.desktop.x("xdotool", "mousemove", "--sync", str(x), str(y))
        time.sleep(0.1)
        self.desktop.x("xdotool", "click", "--repeat", str(repeat), "--delay", "80", "1")

    def chrome_button(self, window, name):
        x, y, width, _ = self.geometry(window)
        index = CHROME_BUTTONS.index(name)
        left = x + width - (len(CHROME_BUTTONS) - index) * CHROME_BUTTON_WIDTH
        return left + CHROME_BUTTON_WIDTH // 2, y + CHROME_BAR_HEIGHT // 2

    def click_chrome(self, window, name):
        self.click_at(*self.chrome_button(window, name))

    def click_page(self, window, target):
        x, y, _, _ = self.geometry(window)
        px, py = PAGE_TARGETS[target]
        self.click_at(x + px, y + CHROME_BAR_HEIGHT + py)

    def drag(self, start, end, carried, what, steps=5, timeout=10):
        """Presses at `start`, moves to `end` in `steps` and holds the button there until carried()
        holds (the window manager, which takes the pointer over from the program, has carried the
        window along); then releases it and waits until the window manager lets the pointer go."""
        self.desktop.x("xdotool", "mousemove", "--sync", str(start[0]), str(start[1]))
        self.desktop.x("xdotool", "mousedown", "1")
        try:
            for step in range(1, steps + 1):
                x = start[0] + (end[0] - start[0]) * step // steps
                y = start[1] + (end[1] - start[1]) * step // steps
                self.desktop.x("xdotool", "mousemove", str(x), str(y))
                # Pacing, not a settle: a hand's drag is a run of motions apart in time, not one jump.
                time.sleep(0.1)

            def held_at_end():
                if carried():
                    return True
                # The window manager follows only the motions that come after it took the pointer;
                # one that took it late learns where the pointer is from a wobble back to the end.
                self.desktop.x("xdotool", "mousemove", str(end[0] + 1), str(end[1]))
                self.desktop.x("xdotool", "mousemove", str(end[0]), str(end[1]))
                return False

            wait_for(held_at_end, timeout, what)
        finally:
            # Released also when the wait failed: a button left down would spoil every later test.
            self.desktop.x("xdotool", "mouseup", "1")
            wait_for(lambda: not self.desktop.pointer_grabbed(), timeout,
                     "the window manager to let the pointer go after the drag")

    def activate(self, window):
        self.desktop.x("xdotool", "windowactivate", "--sync", str(window), check=False)

    def key(self, window, keys):
        self.activate(window)
        self.desktop.x("xdotool", "key", "--clearmodifiers", keys)

    def screenshot(self, path, window=None):
        self.desktop.x("import", "-window", "root" if window is None else str(window), path)

    def pixels(self, window):
        """The window's pixels as (width, height, bytes of RGB triples)."""
        data = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"], check=True, capture_output=True,
                              env=self.desktop.env()).stdout
        return parse_ppm(data)


def parse_ppm(data):
    """Binary PPM ("P6\\n<w> <h>\\n<max>\\n" then RGB triples) as (width, height, pixel bytes)."""
    fields = []
    offset = 0
    while len(fields) < 4:
        while data[offset:offset + 1].isspace():
            offset += 1
        end = offset
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[offset:end])
        offset = end
    offset += 1
    return int(fields[1]), int(fields[2]), data[offset:]


def pixel(image, x, y):
    width, _, data = image
    i = (y * width + x) * 3
    return tuple(data[i:i + 3])


# The fake calendar's blue grid, and a box inside it in window pixels below the chrome bar.
CALENDAR_BLUE = (0x2F, 0x6F, 0xDE)
CALENDAR_GRID_BOX = (500, 200, 520, 220)


def calendar_pixels(image):
    """How many pixels of the grid box in a picture of the window have the calendar's blue."""
    return count_pixels(image, CALENDAR_GRID_BOX, lambda p: p == CALENDAR_BLUE)


# The title of the question about the camera and the microphone.
MEDIA_QUESTION = "Lumaro Calendar — Camera and Microphone"
# The engine's made-up camera and microphone stand in for real ones.
MOCK_CAPTURE_DEVICES = {"LUMARO_TEST_MOCK_CAPTURE_DEVICES": "1"}


def wait_printed_page(app):
    """Waits for the fake calendar page's text in the PDF file that the print dialog proposes by
    default: output.pdf in the program's working folder (its home, as for a start from the desktop).
    GTK writes the file as the pages come, so the wait is for the whole page's text."""
    pdf = os.path.join(app.home, "output.pdf")

    def printed():
        if not os.path.exists(pdf):
            return False
        text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True).stdout
        return "Download report" in text and "Hostile frames" in text

    wait_for(printed, 30, "the page's text in the printed PDF")


def calendar_drawn(image):
    """Whether a picture of the window shows the fake calendar's grid."""
    return calendar_pixels(image) == 400


def settings_changes(before, texts):
    """The versions of settings.json (parsed from `texts`, in order, after `before`) that change
    something besides "windowBounds": the window's place is saved on a schedule of its own, once the
    window has kept still, and such a save may fall between any two steps of a test."""
    def rest(settings):
        return {key: value for key, value in settings.items() if key != "windowBounds"}

    versions = [before] + [json.loads(text) for text in texts]
    return [new for old, new in zip(versions, versions[1:]) if rest(new) != rest(old)]


def count_pixels(image, box, predicate):
    x0, y0, x1, y1 = box
    return sum(1 for y in range(y0, y1) for x in range(x0, x1) if predicate(pixel(image, x, y)))


def load_config():
    with open(os.environ.get("LUMARO_CONFIG", os.path.join(HERE, "..", "..", "app", "config.json")),
              encoding="utf-8") as f:
        return json.load(f)


def app_binary():
    binary = os.environ.get("LUMARO_APP")
    if not binary or not os.access(binary, os.X_OK):
        sys.exit("LUMARO_APP must name the built lumaro-calendar")
    return binary
