"""Signing out: inside the provider's page, which the application does not take for a sign-out,
and through the tray's "Sign Out" item (from the tray menu, or through the application's action on
the session bus), which ends the saved session for good. The saved session is cookies.json alone:
the engine keeps no cookies between runs, so deleting the file signs the user out too."""
import contextlib
import os
import sqlite3
import subprocess
import tempfile
import time

import pytest

import e2e_support as e2e
from e2e_support import ACCOUNT_COOKIE, SESSION_COOKIE

POLL_SECONDS = 5


def start_signed_in(start_app, provider, user="bob", home=None):
    text = e2e.cookie_file_text(e2e.signed_in_cookies(user))
    app = start_app(files=None if home else {"cookies.json": text}, home=home)
    window = app.wait_window()
    provider.wait_report("/calendar", app.started, user=user)
    return app, window, text


def quit_app(app, how):
    """Ends the run through the tray menu's Quit or an exit request; both save the cookies first."""
    if how == "SIGTERM":
        assert app.terminate() == 0
        return
    app.click_tray_item("Quit")
    try:
        assert app.process.wait(8) == 0
    except subprocess.TimeoutExpired:
        raise AssertionError("the application did not end after Quit") from None


def provider_cookies(request):
    """Which of the signed-in session's cookies (see e2e.signed_in_cookies) a logged request carried."""
    return {name for name in e2e.cookie_header(request) if name in (SESSION_COOKIE, ACCOUNT_COOKIE, "dslang")}


def test_signing_out_inside_the_page_keeps_the_saved_session(start_app, provider):
    app, window, text = start_signed_in(start_app, provider)
    since = time.time()
    app.click_page(window, "signout")
    provider.wait_report("/calendar", since, user="")
    # Every save after this finds no sign-in cookie and leaves the file alone, the poll's too.
    # Not a settle: a poll that saves nothing shows itself in no other way, so the file is watched
    # for one whole poll period.
    time.sleep(POLL_SECONDS + 1)
    assert app.files.of("cookies.json") == []
    assert app.cookie_file() == text
    assert app.terminate() == 0

    # So the next start is signed in again.
    again, _, _ = start_signed_in(start_app, provider, home=app.home)
    assert again.terminate() == 0


@pytest.mark.parametrize("how", ["tray menu", "bus action"])
def test_tray_sign_out_ends_the_session_for_good(start_app, provider, how):
    global_host = provider.config["provider"]["globalWebHost"]
    app, window, _ = start_signed_in(start_app, provider)
    e2e.wait_for(lambda: app.settings().get("lumaroHost") == global_host, 5, "the host preference")
    # Hidden to the tray first: the sign-out shows the window again.
    app.click_chrome(window, "close")
    e2e.wait_for(lambda: app.visible_windows() == [], 10, "the window to be hidden")

    before = app.settings()
    since = time.time()
    if how == "tray menu":
        app.click_tray_item("Sign Out")
    else:
        app.tray_action("sign-out")
    report = provider.wait_report("/calendar", since, user="")
    assert report["host"] == global_host
    request = provider.wait_request("/calendar", since)
    assert SESSION_COOKIE not in e2e.cookie_header(request)
    e2e.wait_for(lambda: app.visible_windows() == [window], 10, "the window to be shown")
    assert app.cookie_file() == "[]"
    assert app.files.of("cookies.json", since) == ["[]"]
    # The preference is removed; the navigation to the base URL that follows records its host again.
    changes = e2e.settings_changes(before, app.files.of("settings.json", since))
    assert [settings.get("lumaroHost") for settings in changes] == [None, global_host]
    assert app.cookie_lines() == ["[cookies] applied 3 cookies from disk", "[cookies] restored persisted Tandor cookies"]

    # Quitting saves what the web view holds, which is nothing of the provider's any more.
    quit_app(app, "tray Quit" if how == "tray menu" else "SIGTERM")
    assert app.cookie_file() == "[]"

    # Nothing of the ended session comes back, neither from the file nor from the engine.
    again = start_app(home=app.home)
    assert provider_cookies(provider.wait_request("/calendar", again.started)) == set()
    provider.wait_report("/calendar", again.started, user="")
    assert again.cookie_lines() == ["[cookies] no persisted cookies"]
    assert again.terminate() == 0
    assert again.cookie_file() == "[]"


@pytest.mark.parametrize("signed_in", ["restored", "on the sign-in page"])
def test_deleting_the_cookie_file_signs_out(start_app, provider, signed_in):
    if signed_in == "restored":
        app, _, _ = start_signed_in(start_app, provider)
    else:
        app = start_app()
        window = app.wait_window()
        provider.wait_report("/calendar", app.started, user="")
        e2e.sign_in(app, window)
        e2e.wait_for(lambda: SESSION_COOKIE in (app.cookie_file() or ""), 10, "the save after signing in")
    assert app.terminate() == 0
    os.unlink(os.path.join(app.app_dir, "cookies.json"))

    again = start_app(home=app.home)
    assert provider_cookies(provider.wait_request("/calendar", again.started)) == set()
    provider.wait_report("/calendar", again.started, user="")
    assert again.cookie_lines() == ["[cookies] no persisted cookies"]
    # The account cookie, which the calendar host never sees, is gone too.
    since = time.time()
    again.click_page(again.wait_window(), "signin")
    assert provider_cookies(provider.wait_request("/login", since)) == set()
    # Signed out, the exit has no session to write.
    assert again.terminate() == 0
    assert SESSION_COOKIE not in (again.cookie_file() or "")


def test_the_engine_cookie_store_of_an_earlier_version_is_not_used_and_is_removed(start_app, provider, workdir):
    # Earlier versions had the engine keep its cookies in webview/cookies.sqlite, beside the file.
    home = tempfile.mkdtemp(prefix="home-", dir=workdir)
    webview = os.path.join(home, ".local", "share", provider.config["identifier"], "webview")
    os.makedirs(webview)
    store = os.path.join(webview, "cookies.sqlite")
    with contextlib.closing(sqlite3.connect(store)) as db, db:
        db.execute("CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, name TEXT, value TEXT, host TEXT, path TEXT, "
                   "expiry INTEGER, lastAccessed INTEGER, isSecure INTEGER, isHttpOnly INTEGER, sameSite INTEGER)")
        expiry = int(time.time()) + 86400
        db.executemany("INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure, isHttpOnly, sameSite) "
                       "VALUES (?, ?, ?, '/', ?, 1, 1, 0)",
                       [(SESSION_COOKIE, "svc-bob", ".tandor.com", expiry),
                        (ACCOUNT_COOKIE, "acct-bob", ".tandorid.com", expiry)])

    app = start_app(home=home)
    assert provider_cookies(provider.wait_request("/calendar", app.started)) == set()
    provider.wait_report("/calendar", app.started, user="")
    assert not os.path.exists(store)
    assert app.terminate() == 0
    assert SESSION_COOKIE not in (app.cookie_file() or "")
