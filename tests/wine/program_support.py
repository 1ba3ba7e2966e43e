"""What the tests of the real program under wine need besides a prefix: a network of its own where
the release host answers over HTTPS with a certificate the prefix trusts, releases signed with the
real minisign, and the screen as a person sees it (the program's windows, its tray icon and menu,
its message boxes), driven with xdotool.

The network is a namespace with loopback only. `ip netns exec` puts the files of
/etc/netns/<name>/ over /etc for the programs it starts: there, hosts sends the release host's
name to 127.0.0.1, and the system's CA bundle (which wine's certificate store reads) holds the
tests' CA too. The release host is the one the Linux end-to-end tests use (tests/e2e/fake_releases.py).
The CA's certificates name its revocation list at an http:// address, which the same server
answers in plain HTTP on an address of its own (REVOCATION_ADDRESS), so that the program's
revocation check gets a real answer at once: the list names the "revoked" certificate.

The calendar provider is the one of the Linux end-to-end tests too (tests/e2e/fake_provider.py),
on an address of its own in the same namespace, with the provider's host names (ProviderHost).
"""

import base64
import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path, PureWindowsPath
from urllib.parse import urlparse

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from session_files import read_json_lines  # noqa: E402

from conftest import EXE, PRODUCT, InstallLayout, wait_for

HERE = Path(__file__).resolve().parent
FAKE_RELEASES = HERE.parent / "e2e" / "fake_releases.py"
FAKE_PROVIDER = HERE.parent / "e2e" / "fake_provider.py"
# The release host has 127.0.0.1 and port 443 of the namespace; the provider gets an address beside it.
PROVIDER_ADDRESS = "127.0.0.2"
# Where the CA's revocation list is served, on port 80.
REVOCATION_ADDRESS = "127.0.0.3"
REVOCATION_HOST = "crl.lumaro.test"
REVOCATION_LIST = f"http://{REVOCATION_HOST}/ca.crl"
PLATFORM = "windows-x86_64-nsis"


def run(args, **kwargs):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def read_release_env():
    """The e2e release key, configuration and versions the wine programs were built with
    (LUMARO_RELEASE_KEY, LUMARO_RELEASE_CONFIG, LUMARO_WINE_VERSION, LUMARO_WINE_NEXT_VERSION)."""
    names = ("LUMARO_RELEASE_KEY", "LUMARO_RELEASE_CONFIG", "LUMARO_WINE_VERSION", "LUMARO_WINE_NEXT_VERSION")
    missing = [n for n in names if not os.environ.get(n)]
    if missing:
        sys.exit(f"{', '.join(missing)} not set: run the tests through tests/wine/run.sh")
    return {n: os.environ[n] for n in names}


def sign(path, key):
    """The text of the .minisig file minisign writes for `path` with `key`."""
    signature = f"{path}.minisig"
    run(["minisign", "-S", "-s", key, "-m", str(path), "-x", signature], stdin=subprocess.DEVNULL)
    return Path(signature).read_text("utf-8")


def manifest(version, url, signature_text):
    """A release manifest offering `version` to NSIS installs only."""
    return {"version": version, "notes": f"Release {version}", "pub_date": "2026-12-01T00:00:00Z",
            "platforms": {PLATFORM: {"url": url,
                                     "signature": base64.b64encode(signature_text.encode()).decode()}}}


class FakeServer:
    """One of the tests' fake servers (tests/e2e/fake_*.py) run in the namespace, its standard error
    appended to a file; it tells that it listens by writing its ready file."""

    def __init__(self, what, stderr_path):
        self.what = what
        self.stderr_path = stderr_path
        self.process = None
        self._stderr = None

    def start(self, command, ready):
        self.stop()
        ready.unlink(missing_ok=True)
        self._stderr = open(self.stderr_path, "a", encoding="utf-8")
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=self._stderr)
        wait_for(lambda: ready.exists() or self.process.poll() is not None, 10, self.what)
        if self.process.poll() is not None:
            raise RuntimeError(f"{self.what} did not start")

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait(timeout=10)
            self.process = None
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None


class ReleaseNetwork:
    """The namespace and the release host in it (see the module's note). `command_prefix` runs a
    program inside."""

    def __init__(self, folder, endpoint):
        self.folder = Path(folder)
        self.host = urlparse(endpoint).hostname
        self.name = f"lumaro-wine-{os.getpid()}"
        self.etc = Path("/etc/netns") / self.name
        self.command_prefix = ["ip", "netns", "exec", self.name]
        self.root = self.folder / "served"
        self.log = self.folder / "requests.jsonl"
        self.server = FakeServer("the fake release host", self.folder / "release-host.stderr")
        self._certificates = {}
        self.tls = self.folder / "tls"
        self.ca_cert, self.ca_key = self.tls / "ca.crt", self.tls / "ca.key"
        self.revocation_root = self.folder / "revocation"
        self.revocation_log = self.folder / "revocation-requests.jsonl"
        self.revocation_server = FakeServer("the fake revocation host", self.folder / "revocation-host.stderr")

    def start(self):
        self.root.mkdir(parents=True, exist_ok=True)
        ca_cert = self._make_certificates()
        run(["ip", "netns", "add", self.name])
        run([*self.command_prefix, "ip", "link", "set", "lo", "up"])
        self.etc.mkdir(parents=True)
        (self.etc / "hosts").write_text(f"127.0.0.1 localhost {self.host}\n{REVOCATION_ADDRESS} {REVOCATION_HOST}\n"
                                        "::1 localhost\n")
        shutil.copytree("/etc/ssl", self.etc / "ssl", symlinks=True)
        bundle = self.etc / "ssl" / "certs" / "ca-certificates.crt"
        if bundle.is_symlink():
            target = bundle.resolve()
            bundle.unlink()
            shutil.copyfile(target, bundle)
        with open(bundle, "a", encoding="utf-8") as out:
            out.write("\n" + ca_cert.read_text("utf-8"))

        ready = self.folder / "revocation.ready"
        self.revocation_server.start(
            [*self.command_prefix, sys.executable, str(FAKE_RELEASES), "--plain", "--port", "80", "--log",
             str(self.revocation_log), "--root", str(self.revocation_root), "--address", REVOCATION_ADDRESS,
             "--ready", str(ready)], ready)
        self.serve("good")

    def serve(self, certificate):
        """(Re)starts the release host with one of its certificates: "good" (from the tests' CA),
        "untrusted" (signed by itself), "wrong-name" (from the CA, for another host) or "revoked"
        (from the CA, which its revocation list names)."""
        cert, key = self._certificates[certificate]
        self.server.start(
            [*self.command_prefix, sys.executable, str(FAKE_RELEASES), "--cert", str(cert), "--key", str(key),
             "--log", str(self.log), "--root", str(self.root), "--address", "127.0.0.1",
             "--ready", str(self.folder / "ready")], self.folder / "ready")

    def stop(self):
        self.server.stop()
        self.revocation_server.stop()
        subprocess.run(["ip", "netns", "del", self.name], check=False)
        shutil.rmtree(self.etc, ignore_errors=True)

    def _make_certificates(self):
        """A test CA, the release host's certificates (see serve) and the CA's revocation list,
        which names the "revoked" one; the CA's path."""
        self.tls.mkdir(parents=True, exist_ok=True)
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(self.ca_key),
             "-out", str(self.ca_cert), "-days", "3", "-subj", "/CN=Lumaro wine test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        self._certificates = {"good": self.issue("server", [self.host]),
                              "untrusted": self.issue("untrusted", [self.host], self_signed=True),
                              "wrong-name": self.issue("wrong-name", [f"elsewhere.{self.host}"]),
                              "revoked": self.issue("revoked", [self.host])}
        self._publish_revocations([self._certificates["revoked"][0]])
        return self.ca_cert

    def _publish_revocations(self, certificates):
        """Writes the CA's revocation list, naming `certificates`, where the revocation host
        serves it (DER, as the CA's certificates point to it)."""
        database = self.tls / "ca-database"
        database.mkdir(exist_ok=True)
        (database / "index.txt").write_text("")
        (database / "crlnumber").write_text("01\n")
        config = self.tls / "ca.cnf"
        config.write_text(f"[ca]\ndefault_ca = tests\n[tests]\ndatabase = {database / 'index.txt'}\n"
                          f"crlnumber = {database / 'crlnumber'}\ncertificate = {self.ca_cert}\n"
                          f"private_key = {self.ca_key}\ndefault_md = sha256\ndefault_crl_days = 3\n")
        for cert in certificates:
            run(["openssl", "ca", "-config", str(config), "-revoke", str(cert)])
        pem = self.tls / "ca.crl.pem"
        run(["openssl", "ca", "-config", str(config), "-gencrl", "-out", str(pem)])
        self.revocation_root.mkdir(parents=True, exist_ok=True)
        run(["openssl", "crl", "-in", str(pem), "-outform", "DER", "-out", str(self.revocation_root / "ca.crl")])

    def revocation_requests(self, since=0.0):
        """The requests the revocation host answered since `since`."""
        return [e for e in read_json_lines(self.revocation_log) if e["time"] >= since]

    def issue(self, stem, names, self_signed=False):
        """A server certificate for `names` from the tests' CA, naming its revocation list (or
        signed by itself, naming none): (cert, key)."""
        key, csr, cert, ext = (self.tls / f"{stem}.{suffix}" for suffix in ("key", "csr", "crt", "ext"))
        run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr),
             "-subj", f"/CN={names[0]}"])
        ext.write_text("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                       "extendedKeyUsage=serverAuth\nsubjectAltName=" + ",".join(f"DNS:{n}" for n in names) + "\n"
                       + ("" if self_signed else f"crlDistributionPoints=URI:{REVOCATION_LIST}\n"))
        signer = ["-signkey", str(key)] if self_signed else ["-CA", str(self.ca_cert), "-CAkey", str(self.ca_key),
                                                             "-CAcreateserial"]
        run(["openssl", "x509", "-req", "-in", str(csr), *signer, "-out", str(cert), "-days", "3",
             "-extfile", str(ext)])
        return cert, key

    def add_hosts(self, address, names):
        """Sends `names` to `address` inside the namespace (a loopback address: 127.0.0.0/8 is all
        on lo)."""
        with open(self.etc / "hosts", "a", encoding="utf-8") as hosts:
            hosts.write(f"{address} {' '.join(names)}\n")

    def publish(self, manifest_data, files=None):
        """Serves `manifest_data` as /latest.json and `files` ({name: bytes}) beside it."""
        for name in os.listdir(self.root):
            os.unlink(self.root / name)
        for name, data in (files or {}).items():
            (self.root / name).write_bytes(data)
        (self.root / "latest.json").write_text(json.dumps(manifest_data), "utf-8")

    def url(self, name):
        return f"https://{self.host}/{name}"

    def requests(self, since=0.0):
        if not self.log.exists():
            return []
        entries = [json.loads(line) for line in self.log.read_text("utf-8").splitlines() if line]
        return [e for e in entries if e["time"] >= since]

    def wait_request(self, path, since=0.0, timeout=30):
        return wait_for(lambda: next((e for e in self.requests(since) if e["path"] == path), None), timeout,
                        f"a request for {path} on the release host")


class ProviderHost:
    """The fake provider in a ReleaseNetwork's namespace: real HTTPS on PROVIDER_ADDRESS for the
    provider's host names (app/config.json "provider"), with a certificate from the network's CA,
    logging every request as a JSON line."""

    def __init__(self, network, folder, provider):
        self.network = network
        self.folder = Path(folder)
        self.config = provider
        self.hosts = sorted({provider["globalWebHost"], provider["chinaWebHost"], provider["globalServiceDomain"],
                             provider["chinaServiceDomain"], *provider["signInHosts"]})
        self.log = self.folder / "provider.jsonl"
        self.server = FakeServer("the fake provider", self.folder / "provider.stderr")

    def start(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        cert, key = self.network.issue("provider", self.hosts)
        self.network.add_hosts(PROVIDER_ADDRESS, self.hosts)
        ready = self.folder / "provider.ready"
        self.server.start(
            [*self.network.command_prefix, sys.executable, str(FAKE_PROVIDER), "--cert", str(cert), "--key", str(key),
             "--log", str(self.log), "--address", PROVIDER_ADDRESS, "--ready", str(ready),
             "--signin-host", self.config["signInHosts"][0], "--global-host", self.config["globalWebHost"],
             "--china-host", self.config["chinaWebHost"]], ready)

    def stop(self):
        self.server.stop()

    def requests(self, since=0.0, host=None, path=None):
        """The requests logged since `since`, of `host` and of `path` (without its query) if given."""
        return [e for e in read_json_lines(self.log)
                if e["kind"] == "request" and e["time"] >= since and host in (None, e["host"])
                and path in (None, e["path"].split("?")[0])]

    def wait_request(self, path, since=0.0, host=None, timeout=30):
        return wait_for(lambda: next(iter(self.requests(since, host, path)), None), timeout,
                        f"a request for {path} on the provider" + (f" host {host}" if host else ""))


class Program:
    """The installed program in the prefix: its files, its processes and the log of the runs the
    test started."""

    def __init__(self, prefix, programs, log_folder):
        self.prefix = prefix
        self.programs = programs
        self.layout = InstallLayout(prefix)
        self.path = rf"{self.layout.install_dir}\{EXE}"
        self.log = log_folder / "program.log"

    def build(self, kind, version):
        """The bytes of the program an installer of `kind` and `version` carries."""
        return (self.programs / f"lumaro-calendar-{kind}-{version}.exe").read_bytes()

    def start(self, *args, env=None):
        with open(self.log, "ab") as log:
            return self.prefix.start(self.path, *args, env=env, stderr=log)

    def log_lines(self):
        return self.log.read_text("utf-8", "replace").splitlines() if self.log.exists() else []

    def pids(self):
        return [pid for pid, command in self.prefix.process_table() if PureWindowsPath(command[0]).name.lower() == EXE]

    def data(self, name):
        return (self.layout.data_dir / name).read_bytes()

    def kill(self):
        """Ends the running program at once, as TerminateProcess does: a wine process killed from
        Linux runs none of its own code on the way out."""
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for(lambda: not self.pids(), 30, "the killed program to end")


class Screen:
    """The X display wine's windows are on, as a person sees and uses it: there is no window
    manager, so the keyboard reaches the window under the pointer, and the pointer is moved onto
    a window before keys are pressed there."""

    TRAY = "Wine System Tray"
    # The tray menu's items in order; the Version item is greyed out but still takes a step.
    MENU = ("Show Lumaro Calendar", "Start Minimised", "Refresh", "Sign Out", "Check for Updates", "Version", "Quit")

    def __init__(self, display):
        self.env = {**os.environ, "DISPLAY": display, "LANG": "C.UTF-8"}

    def xdotool(self, *args, check=True):
        return subprocess.run(["xdotool", *map(str, args)], env=self.env, check=check, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout

    def visible_windows(self):
        """{window id: title} of the mapped windows."""
        windows = {}
        for w in self.xdotool("search", "--onlyvisible", "--name", ".*", check=False).split():
            windows[int(w)] = self.xdotool("getwindowname", w, check=False).rstrip("\n")
        return windows

    def find(self, title):
        """The id of a mapped window titled `title`, or None."""
        return next((w for w, t in self.visible_windows().items() if t == title), None)

    def wait_window(self, title, timeout=60):
        return wait_for(lambda: self.find(title), timeout,
                        lambda: f"the window {title!r} (shown: {sorted(set(self.visible_windows().values()))})")

    def wait_gone(self, title, timeout=30):
        wait_for(lambda: self.find(title) is None, timeout, f"the window {title!r} to go")

    def geometry(self, window):
        values = dict(line.split("=", 1) for line in self.xdotool("getwindowgeometry", "--shell", window).split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def press(self, window, *keys):
        """Presses keys in `window`, with the pointer on its top edge (no control is there)."""
        x, y, width, _ = self.geometry(window)
        self.xdotool("mousemove", x + width // 2, y + 2)
        self.xdotool("key", *keys)

    def open_tray_menu(self, button=3):
        """Clicks the tray icon with `button` (1 left, 3 right); returns the menu that opens."""
        tray = self.wait_window(self.TRAY)
        x, y, _, height = self.geometry(tray)
        before = set(self.visible_windows())
        # The icon is the tray's first one, at its left end.
        self.xdotool("mousemove", x + height // 2, y + height // 2)
        self.xdotool("click", button)

        def menu():
            # The menu is the new window that is taller than the tray's tooltip and is not the
            # program's window, which a left click shows too.
            windows = self.visible_windows()
            return next((w for w in set(windows) - before
                         if windows[w] != PRODUCT and self.geometry(w)[3] > 3 * height), None)
        return wait_for(menu, 10, "the tray menu")

    def _point_at_menu(self, menu):
        mx, my, _, mheight = self.geometry(menu)
        # On the menu's frame, where the pointer selects no item.
        self.xdotool("mousemove", mx + 1, my + mheight - 1)

    def close_menu(self, menu):
        """Closes an open menu with Escape, choosing nothing."""
        self._point_at_menu(menu)
        self.xdotool("key", "Escape")
        wait_for(lambda: menu not in self.visible_windows(), 10, "the tray menu to close")

    def choose_from_tray(self, item):
        """Opens the tray icon's menu with a right click and chooses `item` with the keyboard."""
        menu = self.open_tray_menu()
        self._point_at_menu(menu)
        self.xdotool("key", *["Down"] * (self.MENU.index(item) + 1), "Return")
        wait_for(lambda: menu not in self.visible_windows(), 10, "the tray menu to close")

    def dismiss(self, title, timeout=30):
        """Waits for the message box titled `title` and presses its default button."""
        box = self.wait_window(title, timeout)
        self.press(box, "Return")
        wait_for(lambda: box not in self.visible_windows(), 30, f"the box {title!r} to close")
