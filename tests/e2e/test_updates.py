"""The update checks of the running application, against a fake release host: the background
check at start, "Check for Updates" in the tray menu, a release offered in a notification, a copy
built from source that only reports what it finds, packages that do not verify (here or at root's
side), one update at a time, and a quit while the administrator's password is being asked for.

These runs use copies of the application whose updater asks the fake host and trusts a key the build
made. The gated copy counts its place in the build folder as the installed program's and starts the
root helper (the real one, built with the test key) through a stand-in for pkexec, whose "password
prompt" the test answers (see fake_pkexec.py); nothing here installs a package on the machine."""
import json
import os
import time

import pytest

import e2e_support as e2e
import release_support as rs

NEWER = "2.0.8"
NOTES = "Faster week view"
# Longer than a message box or a notification takes to appear once the flow has asked for one.
WATCH_SECONDS = 2.5
CHECK_TITLE = "Lumaro Calendar \u2014 Check for Updates"
AVAILABLE_TITLE = "Lumaro Calendar \u2014 Update Available"
FAILED_TITLE = "Lumaro Calendar \u2014 Update Failed"
# Looks like a Debian package to the application, which hands it on; no install can get far with it.
PACKAGE = b"!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\nnot a real package\n"


@pytest.fixture(scope="module")
def release_host(provider, workdir):
    host = rs.ReleaseHost(provider, workdir)
    try:
        host.setup()
        yield host
    finally:
        host.teardown()


@pytest.fixture
def releases(release_host):
    """The release host, serving; stopped again after the test."""
    release_host.start()
    yield release_host
    release_host.stop()


@pytest.fixture
def start_app(start_app):
    """Starts a copy of the application: the packaged copy unless told."""
    def start(binary=None, **kwargs):
        return start_app(binary=binary or rs.update_binary(), **kwargs)

    return start


def running_version():
    return rs.release_config()["version"]


def found_line(ending="downloading\u2026"):
    return f"[updater] found {running_version()} -> {NEWER}, {ending}"


def updater_lines(app):
    return [line for line in app.stderr_lines() if line.startswith("[updater]")]


def wait_updater_lines(app, count, prefix, timeout=20):
    return e2e.wait_for(lambda: len([line for line in updater_lines(app) if line.startswith(prefix)]) >= count and
                        updater_lines(app), timeout,
                        lambda: f"{count} line(s) {prefix!r} on stderr (has {updater_lines(app)})")


def assert_no_box_for_a_while(app, also=None):
    deadline = time.monotonic() + WATCH_SECONDS
    while time.monotonic() < deadline:
        assert rs.message_boxes(app) == {}, "a message box was shown"
        if also:
            also()
        time.sleep(0.1)


def paths(releases, since=0.0):
    return [r["path"] for r in releases.requests(since)]


def publish(releases, workdir, fault=None):
    """Publishes 2.0.8 with PACKAGE, signed with the release key unless `fault` says otherwise;
    returns the error the application's own check reports for a fault."""
    folder = os.path.join(workdir, "signing")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "pkg.deb")
    with open(path, "wb") as f:
        f.write(PACKAGE)
    served, error = PACKAGE, None
    if fault == "other key":
        signature = rs.sign(path, rs.make_key(os.path.join(folder, "other")))
        error = "The signature was created with a different key than the one provided"
    else:
        signature = rs.sign(path, rs.release_key())
        if fault == "tampered package":
            served = PACKAGE[:-2] + b"!\n"
            error = "The signature verification failed"
    manifest = rs.manifest(NEWER, releases.url("pkg.deb"), signature)
    manifest["notes"] = NOTES
    releases.publish(manifest, {"pkg.deb": served})
    return error


@pytest.mark.parametrize("answer", ["same version", "no content"])
def test_background_check_without_a_newer_release_stays_silent(start_app, releases, answer):
    if answer == "same version":
        releases.publish(rs.manifest(running_version(), releases.url("pkg.deb"), "unused"))
    app = start_app()
    request = releases.wait_request("/latest.json", app.started)
    assert request["host"] == releases.host
    assert request["user_agent"].startswith("lumaro-updater/")

    def quiet():
        assert updater_lines(app) == []
        assert paths(releases) == ["/latest.json"], "checked again or downloaded"

    assert_no_box_for_a_while(app, quiet)
    assert app.alive()
    assert app.terminate() == 0


def test_check_for_updates_with_the_host_unreachable_shows_the_error(start_app, release_host):
    # The release host's name resolves, but nothing listens there.
    release_host.stop()
    app = start_app()
    app.wait_window()
    background = wait_updater_lines(app, 1, "[updater] check failed: ")
    assert_no_box_for_a_while(app)

    app.click_tray_item("Check for Updates")
    box = rs.wait_message_box(app, CHECK_TITLE)
    assert list(rs.message_boxes(app).values()) == [CHECK_TITLE]
    lines = wait_updater_lines(app, 2, "[updater] check failed: ")
    # Both checks failed (the background one without a box), naming the host they could not reach.
    assert len(lines) == 2 and len(background) == 1, lines
    assert all(line.startswith("[updater] check failed: ") and release_host.host in line for line in lines), lines

    rs.dismiss_message_box(app, box)
    assert app.alive()
    assert app.terminate() == 0


@pytest.mark.parametrize("copy", ["built from source", "packaged, run from the build folder"])
def test_a_copy_that_is_not_the_installed_program_only_reports_a_newer_release(start_app, releases, workdir,
                                                                               copy):
    publish(releases, workdir)
    # (What the box advises instead is the flow's unit tests' business: GTK keeps a box's text to itself.)
    if copy == "built from source":
        app = start_app(rs.source_binary())
        reason = "this copy was built from source"
    else:
        app = start_app(rs.update_binary())
        reason = "this copy does not run from /usr/bin/lumaro-calendar"
    app.wait_window()
    wait_updater_lines(app, 1, "[updater] found ")
    assert updater_lines(app) == [found_line(f"not installed: {reason}")]

    app.click_tray_item("Check for Updates")
    box = rs.wait_message_box(app, AVAILABLE_TITLE)
    wait_updater_lines(app, 2, "[updater] found ")
    # Nothing was downloaded, nothing offered, nothing started as root: the package was never asked for.
    assert paths(releases) == ["/latest.json"] * 2
    assert rs.offers(app, NEWER) == []
    assert updater_lines(app) == [found_line(f"not installed: {reason}")] * 2
    assert app.alive()
    rs.dismiss_message_box(app, box)
    assert app.terminate() == 0


def test_background_check_offers_the_release_and_installs_only_when_asked(start_app, releases, desktop, workdir):
    publish(releases, workdir)
    app = start_app(rs.gated_binary())
    pkexec = rs.Pkexec(app)
    app.wait_window()
    offer = rs.wait_offer(app, NEWER)
    assert offer["body"] == NOTES
    assert offer["actions"] == {"install": "Install"}
    assert offer["desktop_entry"] == app.identifier
    assert updater_lines(app) == [found_line("offered for install")]

    def nothing_started():
        assert paths(releases) == ["/latest.json"], "downloaded before the user asked"
        assert pkexec.events() == [], "a password prompt the user did not ask for"

    assert_no_box_for_a_while(app, nothing_started)

    # The user chooses Install: the package is downloaded and the password is asked for, once.
    desktop.invoke_notification_action(offer, "install")
    prompt = pkexec.wait_prompt()
    assert prompt["argv"][1:3] == ["--version", NEWER]
    assert prompt["argv"][0].endswith("lumaro-calendar-e2e-install-update")
    rs.wait_message_box(app, AVAILABLE_TITLE)
    assert paths(releases) == ["/latest.json", "/latest.json", "/pkg.deb"]

    # The user dismisses the password dialog: the application says so and carries on as before.
    pkexec.answer("deny")
    failed = rs.wait_message_box(app, FAILED_TITLE)
    assert updater_lines(app)[-1] == "[updater] install failed: install: the administrator's authorisation was not given"
    rs.dismiss_message_box(app, failed)
    window = app.wait_window()
    app.activate(window)
    app.click_chrome(window, "close")
    e2e.wait_for(lambda: app.map_state(window) != "IsViewable", 10, "the window to be hidden")
    assert app.alive()
    assert len(pkexec.events("prompt")) == 1
    assert app.terminate() == 0


def test_a_package_swapped_on_its_way_to_root_is_refused_by_the_root_helper(start_app, releases, workdir):
    publish(releases, workdir)
    swapped = os.path.join(workdir, "swapped.deb")
    with open(swapped, "wb") as f:
        f.write(PACKAGE.replace(b"not a real", b"an evil one"))
    app = start_app(rs.gated_binary())
    pkexec = rs.Pkexec(app)
    app.wait_window()
    wait_updater_lines(app, 1, "[updater] found ")
    # The password is given, but what reaches root is not what the application checked.
    pkexec.answer(f"swap {swapped}")
    app.click_tray_item("Check for Updates")
    failed = rs.wait_message_box(app, FAILED_TITLE, timeout=30)
    assert updater_lines(app)[-1] == "[updater] install failed: The signature verification failed"
    assert [e["event"] for e in pkexec.events()] == ["prompt", "allowed"]
    rs.dismiss_message_box(app, failed)
    assert app.alive()
    assert app.terminate() == 0


def test_one_update_at_a_time(start_app, releases, desktop, workdir):
    publish(releases, workdir)
    app = start_app(rs.gated_binary())
    pkexec = rs.Pkexec(app)
    app.wait_window()
    offer = rs.wait_offer(app, NEWER)
    app.click_tray_item("Check for Updates")
    pkexec.wait_prompt()
    # While the password is asked for: the tray's item again, and the notification's Install.
    app.click_tray_item("Check for Updates")
    busy = rs.wait_message_box(app, CHECK_TITLE)
    desktop.invoke_notification_action(offer, "install")
    e2e.wait_for(lambda: len([t for t in rs.message_boxes(app).values() if t == CHECK_TITLE]) == 2, 20,
                 "a second box saying an update is being installed")
    assert len(pkexec.events("prompt")) == 1
    assert paths(releases).count("/pkg.deb") == 1
    assert [line for line in updater_lines(app) if "downloading" in line] == [found_line()]

    pkexec.answer("deny")
    rs.wait_message_box(app, FAILED_TITLE)
    rs.dismiss_message_box(app, busy)
    assert app.alive()
    assert app.terminate() == 0


@pytest.mark.parametrize("how", ["tray Quit", "SIGTERM"])
def test_quit_while_the_password_is_asked_for_ends_the_prompt_and_never_restarts(start_app, releases, workdir,
                                                                                 how):
    publish(releases, workdir)
    app = start_app(rs.gated_binary())
    pkexec = rs.Pkexec(app)
    app.wait_window()
    wait_updater_lines(app, 1, "[updater] found ")
    app.click_tray_item("Check for Updates")
    prompt = pkexec.wait_prompt()
    if how == "tray Quit":
        app.click_tray_item("Quit")
        assert app.process.wait(20) == 0
    else:
        assert app.terminate() == 0
    # The prompt ended with the application, and nothing started again in its place.
    assert [e["event"] for e in pkexec.events()] == ["prompt", "terminated"]
    assert not os.path.exists(f"/proc/{prompt['pid']}")
    assert any(line.startswith("[updater] stopped: ") for line in updater_lines(app)), updater_lines(app)
    pkexec.answer("allow")
    assert not app.alive()
    assert len(pkexec.events("prompt")) == 1


@pytest.mark.parametrize("fault", ["tampered package", "other key"])
def test_a_package_that_does_not_verify_is_refused_before_root_and_leaves_the_app_as_before(
        start_app, releases, provider, workdir, fault):
    error = publish(releases, workdir, fault)
    app = start_app(rs.gated_binary())
    pkexec = rs.Pkexec(app)
    window = app.wait_window()
    wait_updater_lines(app, 1, "[updater] found ")
    app.click_tray_item("Check for Updates")
    failed = rs.wait_message_box(app, FAILED_TITLE)
    assert sorted(rs.message_boxes(app).values()) == [AVAILABLE_TITLE, FAILED_TITLE]
    assert updater_lines(app) == [found_line("offered for install"), found_line(),
                                  f"[updater] install failed: {error}"]
    assert paths(releases) == ["/latest.json", "/latest.json", "/pkg.deb"]
    # No password was asked for a package this side already refused.
    assert pkexec.events() == []
    rs.dismiss_message_box(app, failed)
    rs.dismiss_message_box(app, rs.wait_message_box(app, AVAILABLE_TITLE))

    # The cookie poll still saves: a cookie the page sets without loading anything reaches the file.
    provider.wait_report("/calendar", app.started, timeout=30)
    since = time.time()
    app.click_page(window, "prefs")
    prefs = provider.wait_report("prefs", since)["prefs"]

    def saved_prefs():
        text = app.cookie_file()
        return text and any(c["name"] == "tandor-prefs" and c["value"] == prefs for c in json.loads(text))

    e2e.wait_for(saved_prefs, 12, "the cookie poll to save the new cookie")
    assert not any(line.startswith("[cookies] poll:") for line in app.stderr_lines())

    # The close button still only hides the window.
    app.activate(window)
    app.click_chrome(window, "close")
    e2e.wait_for(lambda: app.map_state(window) != "IsViewable", 10, "the window to be hidden")
    assert app.alive()
    assert app.visible_windows() == []
    assert app.terminate() == 0
