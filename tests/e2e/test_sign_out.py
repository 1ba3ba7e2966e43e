"""Signing out: inside the provider's page, which the application does not take for a sign-out,
and through the tray's "Sign Out" item (from the tray menu, or through the application's action on
the session bus), which ends the saved session for good."""
import json
import time

import pytest

import e2e_support as e2e
from e2e_support import SESSION_COOKIE

POLL_SECONDS = 5


def start_signed_in(start_app, provider, user="bob", home=None):
    text = e2e.cookie_file_text(e2e.signed_in_cookies(user))
    app = start_app(files=None if home else {"cookies.json": text}, home=home)
    window = app.wait_window()
    provider.wait_report("/calendar", app.started, user=user)
    return app, window, text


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
    hosts = [json.loads(text).get("lumaroHost") for text in app.files.of("settings.json", since)]
    assert hosts == [None, global_host]
    assert app.cookie_lines() == ["[cookies] applied 3 cookies from disk", "[cookies] restored persisted Tandor cookies"]

    # The exit saves what the web view holds, which is nothing of the provider's any more.
    assert app.terminate() == 0
    assert app.cookie_file() == "[]"

    again = start_app(home=app.home)
    provider.wait_report("/calendar", again.started, user="")
    assert again.cookie_lines() == ["[cookies] no persisted cookies"]
    assert again.terminate() == 0
