"""The tray icon as a tray host sees it on the session bus: the item the application registers with
the watcher, its properties and icon, its menu read through dbusmenu, clicks on the icon and on the
menu, and a desktop without a tray host, where a closed window is minimised instead of hidden."""
import json
import os
import subprocess
import time

import pytest

import e2e_support as e2e

TITLE = "Lumaro Calendar"


def expected_menu(config, start_minimised):
    return [
        {"label": f"Show {config['productName']}", "enabled": True},
        {"type": "separator"},
        {"label": "Start Minimised", "enabled": True, "toggle-type": "checkmark",
         "toggle-state": int(start_minimised)},
        {"type": "separator"},
        {"label": "Refresh", "enabled": True},
        {"label": "Sign Out", "enabled": True},
        {"type": "separator"},
        {"label": "Check for Updates", "enabled": True},
        {"label": f"Version {config['version']}", "enabled": False},
        {"label": "Quit", "enabled": True},
    ]


def without_ids(menu):
    return [{k: v for k, v in entry.items() if k != "id"} for entry in menu]


def wait_menu(app, expected, timeout=10):
    return e2e.wait_for(lambda: without_ids(app.tray_menu()) == expected and app.tray_menu(), timeout,
                        lambda: f"the tray menu {expected} (it is {without_ids(app.tray_menu())})")


def window_icon_argb(app, window):
    """The 32 x 32 entry of the window's _NET_WM_ICON as ARGB words."""
    values = [int(v) for v in app.desktop.x("xprop", "-id", str(window), "-notype", "32c", "_NET_WM_ICON")
              .split("=", 1)[1].replace(",", " ").split()]
    offset = 0
    while offset < len(values):
        width, height = values[offset], values[offset + 1]
        if (width, height) == (32, 32):
            return values[offset + 2:offset + 2 + width * height]
        offset += 2 + width * height
    raise AssertionError("the window has no 32 x 32 icon")


def test_the_icon_registers_with_the_watcher_and_describes_itself(start_app):
    app = start_app()
    window = app.wait_window()
    service, path = app.tray_item()
    assert path == "/StatusNotifierItem"
    # Registered under the unique name of the application's own connection, the one that owns its id.
    owner = app.bus().call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetNameOwner", "s", (app.identifier,))
    assert service == owner

    assert app.tray_property("Id") == "main-tray"
    assert app.tray_property("Category") == "ApplicationStatus"
    assert app.tray_property("Title") == TITLE
    assert app.tray_property("ToolTip") == ("", [], TITLE, "")
    assert app.tray_property("Status") == "Active"
    # Not a menu-only item: a left click activates, the host opens the menu on a right click.
    assert app.tray_property("ItemIsMenu") is False
    assert app.tray_property("IconName") == ""

    [(width, height, pixels)] = app.tray_property("IconPixmap")
    assert (width, height) == (32, 32)
    argb = [int.from_bytes(bytes(pixels[i:i + 4]), "big") for i in range(0, len(pixels), 4)]
    assert len(argb) == 32 * 32
    assert any(word >> 24 for word in argb), "the icon is transparent"
    # The same pixels as the window's icon, channel for channel.
    assert argb == window_icon_argb(app, window)
    assert app.terminate() == 0


@pytest.mark.parametrize("start_minimised", [False, True])
def test_the_menu_lists_the_tray_actions(start_app, config, start_minimised):
    settings = json.dumps({"opacity": 1.0, "alwaysOnTop": False, "startMinimised": start_minimised}, indent=2)
    app = start_app(settings=settings)
    menu = wait_menu(app, expected_menu(config, start_minimised))
    # Numbered from the top, the root being 0.
    assert [entry["id"] for entry in menu] == list(range(1, len(menu) + 1))
    assert app.terminate() == 0


def test_the_check_item_follows_a_click(start_app, config):
    app = start_app()
    app.wait_window()
    wait_menu(app, expected_menu(config, False))
    app.click_tray_item("Start Minimised")
    # The host reads the menu again after the application replaced it.
    wait_menu(app, expected_menu(config, True))
    e2e.wait_for(lambda: app.settings().get("startMinimised") is True, 5, "the stored setting")
    assert app.alive()
    assert app.terminate() == 0


@pytest.mark.parametrize("how", ["activate", "show item"])
def test_the_icon_brings_back_a_hidden_window(start_app, provider, config, how):
    app = start_app(args=["--start-minimised"])
    provider.wait_report("/calendar", app.started, timeout=30)
    wait_menu(app, expected_menu(config, False))
    assert app.visible_windows() == []
    if how == "activate":
        app.activate_tray()
    else:
        app.click_tray_item(f"Show {config['productName']}")
    app.wait_window(10)
    assert app.terminate() == 0


def test_quit_in_the_menu_saves_the_session_and_ends_the_application(start_app, provider, config):
    app = start_app(files={"cookies.json": e2e.cookie_file_text(e2e.signed_in_cookies("carol"))})
    window = app.wait_window()
    provider.wait_report("/calendar", app.started, user="carol")
    wait_menu(app, expected_menu(config, False))
    since = time.time()
    app.click_page(window, "prefs")
    # The page changed a cookie without loading anything: only the quit can save it (before the
    # next poll, five seconds away at most).
    prefs = provider.wait_report("prefs", since)["prefs"]
    app.click_tray_item("Quit")
    try:
        assert app.process.wait(8) == 0
    except subprocess.TimeoutExpired:
        raise AssertionError("the application did not end after Quit") from None
    cookies = json.loads(app.cookie_file())
    assert next(c for c in cookies if c["name"] == "tandor-prefs")["value"] == prefs


def test_a_cookie_the_page_changes_is_saved_while_the_window_is_hidden(start_app, provider, config):
    app = start_app(files={"cookies.json": e2e.cookie_file_text(e2e.signed_in_cookies("carol"))})
    window = app.wait_window()
    provider.wait_report("/calendar", app.started, user="carol")

    def saved_prefs():
        text = app.cookie_file()
        cookies = json.loads(text) if text else []
        return next((c["value"] for c in cookies if c["name"] == "tandor-prefs"), None)

    def change_prefs():
        since = time.time()
        app.click_page(window, "prefs")
        return provider.wait_report("prefs", since)["prefs"]

    # Nothing loads and nothing ends: only the poll saves the page's cookie, on its next tick. The
    # poll's first tick lists whatever happened; once it has saved, it lists only when the engine
    # reports a change, so the second change is saved only if the engine's report of a change
    # made by the page reaches it.
    first = change_prefs()
    e2e.wait_for(lambda: saved_prefs() == first, 15, "the poll to save the page's new cookie")
    second = change_prefs()
    app.click_chrome(window, "close")
    e2e.wait_for(lambda: app.visible_windows() == [], 10, "the window to be hidden in the tray")
    e2e.wait_for(lambda: saved_prefs() == second, 15, "the poll to save the page's next cookie while hidden")
    assert app.terminate() == 0


def test_refresh_in_the_menu_reloads_the_base_url(start_app, provider, config):
    app = start_app()
    app.wait_window()
    provider.wait_report("/calendar", app.started, timeout=30)
    wait_menu(app, expected_menu(config, False))
    since = time.time()
    app.click_tray_item("Refresh")
    provider.wait_request("/calendar", since)
    assert app.terminate() == 0


def test_start_minimised_switches_the_start_at_login(start_app, provider, config):
    app = start_app(args=["--start-minimised"])
    provider.wait_report("/calendar", app.started, timeout=30)
    wait_menu(app, expected_menu(config, False))
    entry = os.path.join(app.config_home, "autostart", app.identifier + ".desktop")
    assert not os.path.exists(entry)

    app.click_tray_item("Start Minimised")
    e2e.wait_for(lambda: os.path.exists(entry), 5, "the autostart entry")
    with open(entry, encoding="utf-8") as f:
        lines = f.read().splitlines()
    # The program itself, with no arguments: a start at login stays hidden through the setting.
    assert f"Exec={os.path.realpath(e2e.app_binary())}" in lines
    assert f"Name={config['productName']}" in lines
    assert e2e.run(["desktop-file-validate", entry], check=False).stdout == ""
    # The settings file is written by its own thread, soon after the toggle.
    e2e.wait_for(lambda: app.settings()["startMinimised"] is True, 5, "startMinimised on in settings.json")
    assert app.visible_windows() == []

    app.click_tray_item("Start Minimised")
    e2e.wait_for(lambda: not os.path.exists(entry), 5, "the autostart entry to go")
    # Switched off, the window shows.
    app.wait_window(10)
    e2e.wait_for(lambda: app.settings()["startMinimised"] is False, 5, "startMinimised off in settings.json")
    assert app.terminate() == 0


def close_window(app, provider):
    window = app.wait_window()
    provider.wait_report("/calendar", app.started, timeout=30)
    app.click_chrome(window, "close")
    e2e.wait_for(lambda: app.map_state(window) != "IsViewable", 10, "the window to go")
    return window


def test_a_closed_window_is_hidden_while_a_tray_host_shows_the_icon(start_app, provider):
    app = start_app()
    app.tray_item()
    app.wait_stderr("[tray] a tray host shows the icon")
    window = close_window(app, provider)
    # An iconified window is marked so before it is unmapped; a hidden one is not.
    assert app.wm_state(window) != "Iconic"
    assert app.alive()
    assert app.terminate() == 0


def test_without_a_tray_host_a_closed_window_is_minimised(no_tray_host, desktop, start_app, provider):
    app = start_app()
    window = close_window(app, provider)
    e2e.wait_for(lambda: app.wm_state(window) == "Iconic", 10, "the window to be minimised")
    assert desktop.tray_registrations(app.started) == []
    assert app.alive()

    # A host that comes later finds the icon.
    desktop.start_watcher()
    _, path = app.tray_item()
    assert path == "/StatusNotifierItem"
    assert app.tray_property("Id") == "main-tray"
    assert app.terminate() == 0
