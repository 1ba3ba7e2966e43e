"""The update checks of the running application, against a fake release host: the background
check at start, "Check for Updates" in the tray menu, and a newer release whose package does not
verify, after which the application must carry on exactly as before. These runs use the
update-test build, whose updater asks the fake host and trusts a key the build made."""
import json
import os
import time

import pytest

import e2e_support as e2e
import release_support as rs

NEWER = "2.0.8"
# Longer than a message box takes to appear once the update flow has asked for one.
WATCH_SECONDS = 2.5
CHECK_TITLE = "Lumaro Calendar \u2014 Check for Updates"
AVAILABLE_TITLE = "Lumaro Calendar \u2014 Update Available"
FAILED_TITLE = "Lumaro Calendar \u2014 Update Failed"
# Never a Debian package: even an install that ran by mistake would stop at once.
PACKAGE = b"not a Debian package; no install may ever start\n"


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
def start_app(desktop, provider, workdir):
    """Starts the update-test build; every run is ended after the test (its boxes go with it)."""
    runs = []

    def start(**kwargs):
        open(provider.gate, "w").close()
        app = e2e.App(rs.update_binary(), desktop, provider, workdir, **kwargs)
        runs.append(app)
        return app

    yield start
    for app in runs:
        app.dispose()


def running_version():
    return rs.release_config()["version"]


def found_line():
    return f"[updater] found {running_version()} -> {NEWER}, downloading\u2026"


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


def publish_bad_release(releases, workdir, fault):
    """Publishes 2.0.8 with a package that fails the signature check in the way `fault` names;
    returns the error the check reports."""
    folder = os.path.join(workdir, "signing")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "pkg.deb")
    with open(path, "wb") as f:
        f.write(PACKAGE)
    if fault == "tampered package":
        signature = rs.sign(path, rs.release_key())
        served = PACKAGE[:-1] + b"!\n"
        error = "The signature verification failed"
    else:
        signature = rs.sign(path, rs.make_key(os.path.join(folder, "other")))
        served = PACKAGE
        error = "The signature was created with a different key than the one provided"
    releases.publish(rs.manifest(NEWER, releases.url("pkg.deb"), signature), {"pkg.deb": served})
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
        assert [r["path"] for r in releases.requests()] == ["/latest.json"], "checked again or downloaded"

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


@pytest.mark.parametrize("fault", ["tampered package", "other key"])
def test_background_install_that_does_not_verify_leaves_the_app_as_before(start_app, releases, provider,
                                                                          workdir, fault):
    error = publish_bad_release(releases, workdir, fault)
    app = start_app()
    window = app.wait_window()
    wait_updater_lines(app, 1, "[updater] install failed: ")
    assert updater_lines(app) == [found_line(), f"[updater] install failed: {error}"]
    assert [r["path"] for r in releases.requests()] == ["/latest.json", "/pkg.deb"]
    assert_no_box_for_a_while(app)
    assert app.alive()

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


def test_check_for_updates_with_a_package_that_does_not_verify_reports_the_failure(start_app, releases, workdir):
    error = publish_bad_release(releases, workdir, "tampered package")
    app = start_app()
    app.wait_window()
    wait_updater_lines(app, 1, "[updater] install failed: ")

    app.click_tray_item("Check for Updates")
    failed = rs.wait_message_box(app, FAILED_TITLE)
    assert sorted(rs.message_boxes(app).values()) == [AVAILABLE_TITLE, FAILED_TITLE]
    assert updater_lines(app) == [found_line(), f"[updater] install failed: {error}"] * 2
    assert [r["path"] for r in releases.requests()] == ["/latest.json", "/pkg.deb"] * 2

    rs.dismiss_message_box(app, failed)
    rs.dismiss_message_box(app, rs.wait_message_box(app, AVAILABLE_TITLE))
    assert app.alive()
    assert app.terminate() == 0
