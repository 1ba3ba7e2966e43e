"""A real update between installed releases. Packages of the update-test build are made with the
project's own packaging and release scripts; the running version is installed with dpkg and
started the way its desktop entry starts it. Its updater finds the next release on the fake
release host and offers it in a notification; the user chooses Install, the package's root helper
checks the package's signature itself and installs it with apt-get, and the application shuts down
in order and starts again as the new program, with the user's files as they were and none of the
old program's processes left. A later release signed with another key is refused and the installed
version keeps running. The package is removed again at the end, also when the test fails."""
import fcntl
import json
import os
import shlex
import time

import dbus

import pytest

import e2e_support as e2e
import release_support as rs

PACKAGE = "lumaro-calendar"
ROOT = os.path.dirname(os.path.dirname(e2e.HERE))
FAILED_TITLE = "Lumaro Calendar \u2014 Update Failed"
OTHER_KEY_ERROR = "The signature was created with a different key than the one provided"
# The machine has one dpkg database: every run of this test on it takes this lock first.
DPKG_LOCK = "/run/lock/lumaro-calendar-e2e-dpkg.lock"
# Long enough for another run's whole install, update and removal; shorter than the time ctest
# gives the whole end-to-end run (1800 s), so that a wait that gives up says why.
DPKG_LOCK_WAIT_SECONDS = 600


def installed_version():
    result = e2e.run(["dpkg-query", "-W", "-f=${Status} ${Version}", PACKAGE], check=False)
    status = result.stdout.split()
    return status[-1] if result.returncode == 0 and status[:3] == ["install", "ok", "installed"] else None


def next_patch(version):
    major, minor, patch = version.split("-")[0].split("+")[0].split(".")
    return f"{major}.{minor}.{int(patch) + 1}"


def build_dir():
    build = os.environ.get("LUMARO_BUILD_DIR")
    if not build or not os.path.exists(os.path.join(build, "app-version")):
        pytest.fail("LUMARO_BUILD_DIR must name the build folder")
    return build


def next_binary():
    binary = os.environ.get("LUMARO_APP_UPDATES_NEXT")
    if not binary or not os.access(binary, os.X_OK):
        pytest.fail("LUMARO_APP_UPDATES_NEXT must name the built lumaro-calendar-e2e-next")
    return binary


def helper_binary():
    helper = os.environ.get("LUMARO_INSTALL_HELPER_E2E")
    if not helper or not os.access(helper, os.X_OK):
        pytest.fail("LUMARO_INSTALL_HELPER_E2E must name the built lumaro-calendar-e2e-install-update")
    return helper


def make_package(binary, version, out):
    # The root helper of the update-test build trusts the same test key as the program.
    return e2e.run(["bash", os.path.join(ROOT, "scripts", "package-deb.sh"), "--build-dir", build_dir(),
                    "--out", out, "--binary", binary, "--helper", helper_binary(), "--version", version]
                   ).stdout.strip()


def release(version, package, releases, key):
    """Publishes `package` as `version` through the release script, signed with `key`."""
    env = dict(os.environ, LUMARO_RELEASE_SECRET_KEY=key, LUMARO_RELEASE_PASSWORD="")
    e2e.run(["bash", os.path.join(ROOT, "scripts", "release.sh"), version, "--base-url", releases.url(""),
             "--package", package, "--out", releases.root], env=env)


@pytest.fixture(scope="module")
def packages(workdir):
    """The running version, the next one and the one after it, as Debian packages."""
    current = rs.release_config()["version"]
    newer = next_patch(current)
    newest = next_patch(newer)
    out = os.path.join(workdir, "packages")
    return {
        "current": (current, make_package(rs.update_binary(), current, out)),
        "newer": (newer, make_package(next_binary(), newer, out)),
        # Never installed: its signature is refused first.
        "newest": (newest, make_package(next_binary(), newest, out)),
    }


@pytest.fixture
def dpkg_lock():
    """Held from before the install until after the purge: two runs of the suite on one machine
    never meet in its dpkg database (nor take each other's copy for one installed by something else)."""
    fd = os.open(DPKG_LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        deadline = time.monotonic() + DPKG_LOCK_WAIT_SECONDS
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    pytest.fail(f"could not take {DPKG_LOCK} in {DPKG_LOCK_WAIT_SECONDS} s (another run of the suite "
                                f"on this machine holds it); this test installs {PACKAGE} into the machine's dpkg "
                                "database only while it holds that lock")
                # Polled, not waited for: flock itself takes no time limit.
                time.sleep(1)
        yield
    finally:
        # Closing the file lets the lock go.
        os.close(fd)


@pytest.fixture
def installed(packages, dpkg_lock):
    """The running version installed with dpkg; purged afterwards whatever happened."""
    if installed_version() is not None:
        pytest.skip(f"{PACKAGE} is installed on this machine; this test installs and removes its own copy")
    version, deb = packages["current"]
    try:
        e2e.run(["dpkg", "-i", deb])
        assert installed_version() == version
        yield packages
    finally:
        e2e.run(["dpkg", "--purge", PACKAGE], check=False)
        assert installed_version() is None, "the package could not be removed"


@pytest.fixture
def releases(provider, workdir):
    host = rs.ReleaseHost(provider, workdir)
    try:
        host.setup()
        host.start()
        yield host
    finally:
        host.teardown()


def desktop_entry_command():
    """The command line of the installed desktop entry, which must take no file or URL arguments."""
    entry = e2e.run(["sh", "-c", "ls /usr/share/applications/*.desktop | xargs grep -l '^Exec=lumaro-calendar'"]
                    ).stdout.split()
    assert len(entry) == 1, entry
    e2e.run(["desktop-file-validate", entry[0]])
    with open(entry[0], encoding="utf-8") as f:
        exec_line = next(line for line in f if line.startswith("Exec="))
    command = shlex.split(exec_line[len("Exec="):].strip())
    assert not any(arg.startswith("%") for arg in command), command
    return command


def process_states(pids):
    states = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
                stat = f.read()
            states[pid] = stat[stat.rindex(")") + 2]
        except OSError:
            states[pid] = "gone"
    return states


def program_file(app):
    return os.readlink(f"/proc/{app.process.pid}/exe")


def file_state(app, name):
    path = os.path.join(app.app_dir, name)
    with open(path, "rb") as f:
        text = f.read()
    if name == "settings.json":
        # The running program keeps its window's place there once the window manager has placed
        # it: its own doing, whenever it comes, not the update's. Everything else stays as it was.
        settings = json.loads(text)
        settings.pop("windowBounds", None)
        return settings
    return text, os.stat(path).st_mtime_ns


def version_item(app):
    """The tray menu's version item; None while no program answers on the bus (during the restart)."""
    try:
        menu = app.tray_menu()
    except dbus.exceptions.DBusException:
        return None
    return next((e["label"] for e in menu if e.get("label", "").startswith("Version ")), None)


def test_installed_release_updates_itself_to_the_next_and_refuses_one_signed_with_another_key(
        installed, releases, desktop, provider, workdir):
    (current, _), (newer, newer_deb), (newest, newest_deb) = (
        installed["current"], installed["newer"], installed["newest"])
    release(newer, newer_deb, releases, rs.release_key())

    cookies = e2e.cookie_file_text(e2e.signed_in_cookies("bob"))
    settings = json.dumps({"opacity": 1.0, "alwaysOnTop": False, "startMinimised": False,
                           "lumaroHost": provider.config["provider"]["globalWebHost"]}, indent=2)
    command = desktop_entry_command()
    open(provider.gate, "w").close()
    app = e2e.App(command[0], desktop, provider, workdir, args=command[1:], settings=settings,
                  files={"cookies.json": cookies})
    try:
        # The harness's namespace and environment wrappers hand over to the program itself.
        e2e.wait_for(lambda: program_file(app) == "/usr/bin/lumaro-calendar", 10, "the installed program to run")
        before = {name: file_state(app, name) for name in ("settings.json", "cookies.json")}

        # The background check offers the release; nothing is installed until the user asks.
        app.wait_stderr(f"[updater] found {current} -> {newer}, offered for install", timeout=30)
        offer = rs.wait_offer(app, newer, timeout=10)
        assert installed_version() == current
        # Every child now is the old program's web engine (its sandboxes included).
        old_engine = {pid for pid, _ in e2e.children(app.process.pid)}
        desktop.invoke_notification_action(offer, "install")
        app.wait_stderr(f"[updater] found {current} -> {newer}, downloading\u2026", timeout=30)
        e2e.wait_for(lambda: installed_version() == newer, 120, f"apt-get to report {newer}")
        # The program starts again only after dpkg has finished.
        installed_at = time.time()
        # The same process, started again as the new program: the tray names the new version, and
        # the stored session signs it in.
        e2e.wait_for(lambda: version_item(app) == f"Version {newer}", 60,
                     lambda: f"the restarted program's tray (it shows {version_item(app)!r})")
        assert app.alive()
        assert program_file(app) == "/usr/bin/lumaro-calendar"
        window = app.wait_window()
        provider.wait_report("/calendar", installed_at, user="bob", timeout=30)
        # Docks group the window under the entry's icon by its WM_CLASS.
        wm_class = desktop.x("xprop", "-id", str(window), "WM_CLASS")
        assert wm_class.split("=", 1)[1].strip() == '"app.lumaro.calendar", "app.lumaro.calendar"', wm_class
        # The new version checked at its start too, and found nothing newer.
        e2e.wait_for(lambda: [r["path"] for r in releases.requests(installed_at)] == ["/latest.json"], 30,
                     "the new version's own check at start")
        assert {name: file_state(app, name) for name in before} == before, "the user's files were touched"
        # The old program shut down before the new one started: none of its engine's processes is left,
        # not even as a zombie for the new program to reap.
        assert not old_engine & {pid for pid, _ in e2e.children(app.process.pid)}, process_states(old_engine)
        assert set(process_states(old_engine).values()) == {"gone"}, process_states(old_engine)

        # The next release is signed with a key the program does not trust.
        other = rs.make_key(os.path.join(workdir, "other-release-key"))
        release(newest, newest_deb, releases, other)
        app.click_tray_item("Check for Updates")
        box = rs.wait_message_box(app, FAILED_TITLE, timeout=30)
        assert f"[updater] install failed: {OTHER_KEY_ERROR}" in app.stderr_lines()
        assert installed_version() == newer
        assert app.alive() and program_file(app) == "/usr/bin/lumaro-calendar"
        assert version_item(app) == f"Version {newer}"
        rs.dismiss_message_box(app, box)
        assert {name: file_state(app, name) for name in before} == before
        assert app.terminate() == 0
    finally:
        app.dispose()
