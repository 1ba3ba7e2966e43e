"""Fixtures shared by the end-to-end tests: one desktop and one fake provider for the whole run,
removed again at the end, also when a test fails or the run is interrupted."""
import os
import shutil
import signal
import sys
import tempfile

import pytest

import e2e_support as e2e
import fake_provider
import wayland_support as wl


def _interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


# A time-out of the test runner ends the run with SIGTERM; turned into an interrupt, the fixtures'
# clean-up still removes the namespace and stops the servers.
signal.signal(signal.SIGTERM, _interrupt)


def pytest_collection_modifyitems(config, items):
    if os.geteuid() != 0:
        skip = pytest.mark.skip(reason="the end-to-end tests need root (network namespaces)")
        for item in items:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def workdir():
    path = tempfile.mkdtemp(prefix="lumaro-e2e-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def output_dir():
    path = os.environ.get("LUMARO_E2E_OUTPUT") or os.path.join(tempfile.gettempdir(), "lumaro-e2e-output")
    os.makedirs(path, exist_ok=True)
    return path


@pytest.fixture(scope="session")
def config():
    return e2e.load_config()


@pytest.fixture(scope="session")
def desktop(workdir):
    d = e2e.Desktop(workdir)
    try:
        d.start()
        yield d
    finally:
        d.stop()


@pytest.fixture(scope="module")
def wayland(request, workdir):
    """A Wayland desktop (sway, headless) for one test module, beside the X11 one."""
    if wl.missing_tools():
        pytest.skip(f"needs {', '.join(wl.missing_tools())} (apt-get install sway grim util-linux)")
    d = wl.WaylandDesktop(os.path.join(workdir, f"wayland-{request.module.__name__}"))
    os.makedirs(d.workdir, exist_ok=True)
    try:
        d.start()
        yield d
    finally:
        d.stop()


def _serve_calendar(provider, folder, calendar, frame_name, frame):
    """Serves a calendar page whose frame `frame_name` comes from the sign-in host, another site, for
    the length of a test; yields that host."""
    signin_host = provider.config["provider"]["signInHosts"][0]
    provider.serve_pages(folder, calendar % {"signin_host": signin_host}, {frame_name: frame})
    try:
        yield signin_host
    finally:
        provider.serve_calendar(None)


@pytest.fixture
def meeting_page(provider, workdir):
    """The calendar of a meeting: it asks for the camera, the microphone and the position, shares a
    screen on a click, and holds a frame of another site that asks for the camera too."""
    yield from _serve_calendar(provider, os.path.join(workdir, "meeting"), fake_provider.MEETING_CALENDAR,
                               "meeting-frame.html", fake_provider.MEETING_FRAME)


@pytest.fixture
def reminder_page(provider, workdir):
    """The calendar that raises reminders: notifications with tags and click handlers, beside a
    frame of another site that asks for notifications too."""
    yield from _serve_calendar(provider, os.path.join(workdir, "reminders"), fake_provider.NOTIFYING_CALENDAR,
                               "notifying-frame.html", fake_provider.NOTIFYING_FRAME)


@pytest.fixture(scope="session")
def provider(workdir, config):
    p = e2e.Provider(workdir, config)
    try:
        p.start()
        yield p
    finally:
        p.stop()


@pytest.fixture
def no_tray_host(desktop):
    """A desktop without a tray watcher (so without a tray host) for the length of the test. Ask for
    it before start_app, so that the applications are gone before the watcher comes back."""
    desktop.stop_watcher()
    yield
    desktop.start_watcher()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call":
        item.call_failed = report.failed


@pytest.fixture
def start_app(request, desktop, provider, workdir):
    """Starts the application (or another `binary` of it); every run started through it is ended after
    the test."""
    runs = []

    def start(args=(), settings=None, files=None, home=None, bus=None, environment=None, binary=None):
        open(provider.gate, "w").close()
        app = e2e.App(binary or e2e.app_binary(), desktop, provider, workdir, args=args, settings=settings,
                      files=files, home=home, bus=bus, environment=environment)
        runs.append(app)
        return app

    yield start
    for app in runs:
        app.dispose()
    # A failed wait seldom says why: the application may have ended early, a sanitizer may have
    # stopped it. Its own output tells.
    if getattr(request.node, "call_failed", False):
        for app in runs:
            print(f"--- {app.stderr_path} (exit code {app.process.poll()}) ---", file=sys.stderr)
            with open(app.stderr_path, errors="replace") as f:
                print(f.read()[-6000:], file=sys.stderr)
