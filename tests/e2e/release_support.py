"""The release side of the end-to-end harness: the update-test build of the application, a fake
release host inside the provider's network namespace (its own loopback address, so that stopping
it makes the host unreachable without touching the provider), releases signed with the real
minisign, and the application's message boxes."""
import base64
import json
import os
import platform
import subprocess
import sys
from urllib.parse import urlparse

import e2e_support as e2e

RELEASE_ADDRESS = "127.0.0.2"


def _binary(variable, target):
    binary = os.environ.get(variable)
    if not binary or not os.access(binary, os.X_OK):
        sys.exit(f"{variable} must name the built {target}")
    return binary


def update_binary():
    """The packaged copy, as the package update test installs it (run from the build folder, it
    only reports what it finds)."""
    return _binary("LUMARO_APP_UPDATES", "lumaro-calendar-e2e")


def source_binary():
    """The copy built from source (no installer kind)."""
    return _binary("LUMARO_APP_UPDATES_SOURCE", "lumaro-calendar-e2e-source")


def gated_binary():
    """The packaged copy that installs from the build folder through the stand-in for pkexec."""
    return _binary("LUMARO_APP_UPDATES_GATED", "lumaro-calendar-e2e-gated")


def offers(app, version):
    """The notifications this run of the application showed to offer `version`."""
    return [n for n in app.desktop.notifications()
            if n["time"] >= app.started and n["summary"] == f"Lumaro Calendar {version} is available"]


def wait_offer(app, version, timeout=30):
    return e2e.wait_for(lambda: (offers(app, version) or [None])[0], timeout,
                        f"the notification offering {version}")


class Pkexec:
    """The stand-in for pkexec of one run of the gated copy: what it was asked, and the answer the
    test gives at its "password prompt" (see fake_pkexec.py)."""

    def __init__(self, app):
        self.app = app
        self.log = os.path.join(app.home, "pkexec.jsonl")
        self.answer_file = os.path.join(app.home, "pkexec-answer")

    def events(self, kind=None):
        return [e for e in e2e.read_json_lines(self.log) if kind is None or e["event"] == kind]

    def wait_prompt(self, count=1, timeout=30):
        return e2e.wait_for(lambda: len(self.events("prompt")) >= count and self.events("prompt"), timeout,
                            f"{count} password prompt(s) of the stand-in pkexec")[count - 1]

    def answer(self, text):
        tmp = self.answer_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text + "\n")
        os.replace(tmp, self.answer_file)


def release_key():
    """The secret key whose public half the update-test build trusts."""
    key = os.environ.get("LUMARO_RELEASE_KEY")
    if not key or not os.path.exists(key):
        sys.exit("LUMARO_RELEASE_KEY must name the e2e release key made by the build")
    return key


def release_config():
    """The configuration the update-test build was made from."""
    path = os.environ.get("LUMARO_RELEASE_CONFIG")
    if not path or not os.path.exists(path):
        sys.exit("LUMARO_RELEASE_CONFIG must name the update-test build's configuration")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def platform_key():
    return f"linux-{platform.machine()}"


def make_key(folder):
    """A fresh minisign key pair without a password; returns the secret key's path."""
    os.makedirs(folder, exist_ok=True)
    secret = os.path.join(folder, "other.key")
    e2e.run(["minisign", "-G", "-f", "-W", "-p", os.path.join(folder, "other.pub"), "-s", secret],
            stdin=subprocess.DEVNULL)
    return secret


def sign(path, key):
    """The text of the .minisig file minisign writes for `path` with `key`."""
    signature = path + ".minisig"
    e2e.run(["minisign", "-S", "-s", key, "-m", path, "-x", signature], stdin=subprocess.DEVNULL)
    with open(signature, encoding="utf-8") as f:
        return f.read()


class ReleaseHost:
    """The fake release host: serves the files of its folder at the address the namespace's DNS
    server gives the endpoint's host name (unless `in_dns` is false: then the name leads nowhere,
    and only a proxy that knows the address reaches it), with a certificate from the harness's test
    CA."""

    def __init__(self, provider, workdir, in_dns=True):
        self.provider = provider
        self.endpoint = release_config()["plugins"]["updater"]["endpoints"][0]
        self.host = urlparse(self.endpoint).hostname
        self.dir = os.path.join(workdir, "releases")
        self.root = os.path.join(self.dir, "served")
        self.log = os.path.join(self.dir, "requests.jsonl")
        self.cert = os.path.join(self.dir, "server.crt")
        self.key = os.path.join(self.dir, "server.key")
        self.hosts_line = f"{RELEASE_ADDRESS} {self.host}\n" if in_dns else ""
        self.server = None
        self._stderr = None

    def setup(self):
        os.makedirs(self.root, exist_ok=True)
        self._make_certificate()
        # The namespace's DNS server reads its names from this file at each query.
        with open(self._hosts_file(), "a", encoding="utf-8") as hosts:
            hosts.write(self.hosts_line)

    def teardown(self):
        self.stop()
        hosts = self._hosts_file()
        if self.hosts_line and os.path.exists(hosts):
            with open(hosts, encoding="utf-8") as f:
                lines = [line for line in f if line != self.hosts_line]
            with open(hosts, "w", encoding="utf-8") as f:
                f.writelines(lines)

    def _hosts_file(self):
        return self.provider.dns_records

    def _make_certificate(self):
        tls = os.path.dirname(self.provider.ca_cert)
        csr = os.path.join(self.dir, "server.csr")
        ext = os.path.join(self.dir, "server.ext")
        e2e.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key, "-out", csr,
                 "-subj", f"/CN={self.host}"])
        with open(ext, "w", encoding="utf-8") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                    f"extendedKeyUsage=serverAuth\nsubjectAltName=DNS:{self.host}\n")
        e2e.run(["openssl", "x509", "-req", "-in", csr, "-CA", self.provider.ca_cert,
                 "-CAkey", os.path.join(tls, "ca.key"), "-CAcreateserial", "-out", self.cert, "-days", "3",
                 "-extfile", ext])

    def start(self):
        """Starts serving, with an empty log and nothing published (so "/latest.json" is a 204)."""
        self.stop()
        self.unpublish()
        if os.path.exists(self.log):
            os.unlink(self.log)
        ready = os.path.join(self.dir, "ready")
        if os.path.exists(ready):
            os.unlink(ready)
        self._stderr = open(os.path.join(self.dir, "stderr"), "a", encoding="utf-8")
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", self.provider.name, e2e.PYTHON, os.path.join(e2e.HERE, "fake_releases.py"),
             "--cert", self.cert, "--key", self.key, "--log", self.log, "--root", self.root,
             "--address", RELEASE_ADDRESS, "--ready", ready],
            stdout=subprocess.DEVNULL, stderr=self._stderr)
        e2e.wait_for(lambda: os.path.exists(ready) or self.server.poll() is not None, 10, "the fake release host")
        if self.server.poll() is not None:
            raise RuntimeError("the fake release host did not start")

    def stop(self):
        if self.server is not None:
            e2e.stop_process(self.server)
            self.server = None
        if self._stderr is not None:
            self._stderr.close()
            self._stderr = None

    def unpublish(self):
        for name in os.listdir(self.root):
            os.unlink(os.path.join(self.root, name))

    def publish(self, manifest, files=None):
        """Serves `manifest` as /latest.json and `files` ({name: bytes}) next to it."""
        for name, data in (files or {}).items():
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(data)
        with open(os.path.join(self.root, "latest.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f)

    def url(self, name):
        return f"https://{self.host}/{name}"

    def requests(self, since=0.0):
        return [e for e in e2e.read_json_lines(self.log) if e["time"] >= since]

    def wait_request(self, path, since=0.0, timeout=20):
        return e2e.wait_for(lambda: next((e for e in self.requests(since) if e["path"] == path), None), timeout,
                            f"a request for {path} on the release host")


def manifest(version, package_url, signature_text, pub_date="2026-12-01T00:00:00Z"):
    """A release manifest whose single platform entry is the running machine's."""
    return {"version": version, "notes": f"Release {version}", "pub_date": pub_date,
            "platforms": {platform_key(): {
                "url": package_url, "signature": base64.b64encode(signature_text.encode()).decode()}}}


# ---- Message boxes

def message_boxes(app):
    """The titles of the application's mapped windows other than the main window."""
    env = dict(app.desktop.env(), LANG="C.UTF-8")
    ids = e2e.run(["xdotool", "search", "--onlyvisible", "--name", "^Lumaro Calendar ."], check=False,
                  env=env).stdout.split()
    titles = {}
    for window in ids:
        name = e2e.run(["xdotool", "getwindowname", window], check=False, env=env).stdout.rstrip("\n")
        if name:
            titles[int(window)] = name
    return titles


def wait_message_box(app, title, timeout=20):
    """The window id of the mapped box titled `title`."""
    return e2e.wait_for(lambda: next((w for w, t in message_boxes(app).items() if t == title), None), timeout,
                        lambda: f"the box {title!r} (boxes: {sorted(message_boxes(app).values())})")


def dismiss_message_box(app, window):
    app.activate(window)
    app.desktop.x("xdotool", "key", "--clearmodifiers", "Return", check=False)
    e2e.wait_for(lambda: window not in message_boxes(app), 10, "the box to close")
