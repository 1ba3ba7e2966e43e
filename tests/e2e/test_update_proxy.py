"""Updates behind a proxy: the release host's name leads nowhere from the application's network (the
namespace's DNS server does not know it), and only a tunnelling proxy there (connect_proxy.py), which
maps the name to the fake release host itself, reaches it. Started with the desktop's proxy setting
naming that proxy (the https_proxy variable, which GLib's proxy resolver reads through libproxy on a
desktop that is not GNOME), the application finds and downloads the release through it, as its web
view loads the calendar through it; without the setting, the check fails, naming the host."""
import os
import subprocess

import pytest

import e2e_support as e2e
import release_support as rs

NEWER = "2.0.8"
CHECK_TITLE = "Lumaro Calendar \u2014 Check for Updates"
AVAILABLE_TITLE = "Lumaro Calendar \u2014 Update Available"
FAILED_TITLE = "Lumaro Calendar \u2014 Update Failed"
PACKAGE = b"!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\nnot a real package\n"


class Proxy:
    """connect_proxy.py inside the provider's namespace, on its loopback."""

    def __init__(self, provider, workdir, names):
        self.dir = os.path.join(workdir, "proxy")
        os.makedirs(self.dir, exist_ok=True)
        self.log = os.path.join(self.dir, "requests.jsonl")
        ready = os.path.join(self.dir, "ready")
        for path in (self.log, ready):
            if os.path.exists(path):
                os.unlink(path)
        self._stderr = open(os.path.join(self.dir, "stderr"), "a", encoding="utf-8")
        self.process = subprocess.Popen(
            ["ip", "netns", "exec", provider.name, e2e.PYTHON, os.path.join(e2e.HERE, "connect_proxy.py"),
             "--log", self.log, "--ready", ready, *[f"--map={name}={address}" for name, address in names.items()]],
            stdout=subprocess.DEVNULL, stderr=self._stderr)

        def port():
            try:
                with open(ready, encoding="utf-8") as f:
                    text = f.read()
            except FileNotFoundError:
                return None
            return int(text) if text.endswith("\n") else None

        e2e.wait_for(lambda: port() or self.process.poll() is not None, 10, "the proxy")
        if self.process.poll() is not None:
            raise RuntimeError("the proxy did not start")
        self.url = f"http://127.0.0.1:{port()}"

    def requests(self, since=0.0):
        return [e for e in e2e.read_json_lines(self.log) if e["time"] >= since]

    def stop(self):
        e2e.stop_process(self.process)
        self._stderr.close()


@pytest.fixture(scope="module")
def release_host(provider, workdir):
    # Not in the namespace's DNS: from the application's side the name does not resolve.
    host = rs.ReleaseHost(provider, workdir, in_dns=False)
    try:
        host.setup()
        host.start()
        yield host
    finally:
        host.teardown()


@pytest.fixture(scope="module")
def proxy(provider, workdir, release_host):
    p = Proxy(provider, workdir, {release_host.host: rs.RELEASE_ADDRESS})
    yield p
    p.stop()


@pytest.fixture
def start_app(start_app):
    """Starts the packaged copy of the application with `environment` added to its own."""
    return lambda environment=None: start_app(binary=rs.gated_binary(), environment=environment)


def publish(releases, workdir):
    folder = os.path.join(workdir, "signing-proxy")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "pkg.deb")
    with open(path, "wb") as f:
        f.write(PACKAGE)
    releases.publish(rs.manifest(NEWER, releases.url("pkg.deb"), rs.sign(path, rs.release_key())),
                     {"pkg.deb": PACKAGE})


def updater_lines(app):
    return [line for line in app.stderr_lines() if line.startswith("[updater]")]


def dns_queries_for(provider, name, since):
    return [q for q in provider.dns_queries(since) if q.get("name") == name]


def test_updates_go_through_the_desktops_proxy(start_app, release_host, proxy, provider, desktop, workdir):
    publish(release_host, workdir)
    # The desktop's proxy setting, as a session outside GNOME has it; its credentials must never show.
    setting = proxy.url.replace("http://", "http://alice:s3cret@")
    app = start_app({"https_proxy": setting, "http_proxy": setting})
    pkexec = rs.Pkexec(app)
    app.wait_window()

    # The background check found the release through the proxy and offers it.
    rs.wait_offer(app, NEWER)
    # Check for Updates finds it again and downloads it, through the proxy too, up to the password prompt.
    app.click_tray_item("Check for Updates")
    pkexec.wait_prompt()
    rs.wait_message_box(app, AVAILABLE_TITLE)
    assert [r["path"] for r in release_host.requests(app.started)] == ["/latest.json", "/latest.json", "/pkg.deb"]
    pkexec.answer("deny")
    rs.dismiss_message_box(app, rs.wait_message_box(app, FAILED_TITLE))

    tunnels = [r for r in proxy.requests(app.started) if r["host"] == release_host.host]
    assert tunnels and all(r["method"] == "CONNECT" and r["port"] == 443 and r["status"] == 200 for r in tunnels)
    assert {r["credentials"] for r in tunnels} == {"alice:s3cret"}
    assert len(tunnels) >= len(release_host.requests(app.started))
    # No direct connection: the application never even looked the release host's name up.
    assert dns_queries_for(provider, release_host.host, app.started) == []
    # The calendar came through the same proxy.
    provider.wait_request("/calendar", app.started)
    calendar_host = provider.config["provider"]["globalWebHost"]
    assert any(r["host"] == calendar_host for r in proxy.requests(app.started)), proxy.requests(app.started)
    assert not any("s3cret" in line for line in app.stderr_lines())
    assert app.alive()
    assert app.terminate() == 0


def test_without_the_proxy_setting_the_release_host_cannot_be_reached(start_app, release_host, proxy, provider,
                                                                     workdir):
    publish(release_host, workdir)
    app = start_app()
    app.wait_window()
    app.click_tray_item("Check for Updates")
    box = rs.wait_message_box(app, CHECK_TITLE)
    lines = e2e.wait_for(lambda: len(updater_lines(app)) >= 2 and updater_lines(app), 20,
                         lambda: f"two failed checks on stderr (has {updater_lines(app)})")
    # The background check and the user's, both naming the host they could not find.
    expected = f"[updater] check failed: GET {release_host.endpoint}: Could not resolve host: {release_host.host}"
    assert lines == [expected, expected]
    assert release_host.requests(app.started) == []
    assert proxy.requests(app.started) == []
    assert dns_queries_for(provider, release_host.host, app.started)
    rs.dismiss_message_box(app, box)
    assert app.alive()
    assert app.terminate() == 0
