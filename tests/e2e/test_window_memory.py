"""What the window remembers between runs: the page's zoom and the window's place and size, both
kept in settings.json, and a saved place off the screen brought back onto it."""
import json
import time

import pytest

import e2e_support as e2e

# Xvfb's one screen (see e2e_support.Desktop); openbox reserves no part of it.
SCREEN = (1600, 1000)


def settings_text(**extra):
    return json.dumps({"opacity": 1.0, "alwaysOnTop": False, "startMinimised": False, **extra}, indent=2)


def test_zoom_is_remembered_across_a_restart(start_app, provider):
    since = time.time()
    app = start_app()
    window = app.wait_window()
    assert provider.wait_report("/calendar", since, timeout=30)["inner_width"] == 1280
    app.key(window, "ctrl+plus")
    app.key(window, "ctrl+plus")
    e2e.wait_for(lambda: abs(app.settings().get("zoomLevel", 1.0) - 1.21) < 1e-9, 10,
                 lambda: f"the zoom level in settings.json ({app.settings()})")
    assert app.terminate() == 0

    since = time.time()
    again = start_app(home=app.home)
    again.wait_window()
    # 1280 pixels hold fewer CSS pixels once the page is zoomed to 121%.
    width = provider.wait_report("/calendar", since, timeout=30)["inner_width"]
    assert abs(width - 1280 / 1.21) <= 1, width
    # Back to the page's own size: the key goes, as in a file that never had it.
    again.key(again.wait_window(), "ctrl+0")
    e2e.wait_for(lambda: "zoomLevel" not in again.settings(), 10, "the zoom level to leave settings.json")
    assert again.terminate() == 0


def test_place_and_size_are_remembered_across_a_restart(start_app, provider):
    since = time.time()
    app = start_app()
    window = app.wait_window()
    provider.wait_report("/calendar", since, timeout=30)
    app.desktop.x("xdotool", "windowsize", "--sync", str(window), "1000", "640")
    app.desktop.x("xdotool", "windowmove", "--sync", str(window), "150", "120")
    x, y, width, height = app.geometry(window)
    assert (width, height) == (1000, 640)
    expected = {"x": x, "y": y, "width": width, "height": height, "maximized": False}
    e2e.wait_for(lambda: app.settings().get("windowBounds") == expected, 10,
                 lambda: f"the window bounds {expected} in settings.json ({app.settings().get('windowBounds')})")
    app.click_tray_item("Quit")
    assert app.process.wait(15) == 0

    again = start_app(home=app.home)
    window = again.wait_window()
    assert again.geometry(window) == (x, y, width, height)
    assert not again.is_maximized(window)
    assert again.terminate() == 0
    assert again.settings()["windowBounds"] == expected


def test_a_maximised_window_comes_back_maximised_over_its_old_place(start_app, provider):
    bounds = {"x": 200, "y": 150, "width": 900, "height": 600, "maximized": False}
    since = time.time()
    app = start_app(settings=settings_text(windowBounds=bounds))
    window = app.wait_window()
    provider.wait_report("/calendar", since, timeout=30)
    assert app.geometry(window) == (200, 150, 900, 600)
    app.click_chrome(window, "maximize")
    e2e.wait_for(lambda: app.is_maximized(window), 10, "the window to be maximised")
    # The place and size it had stay, for when it is restored.
    e2e.wait_for(lambda: app.settings()["windowBounds"] == dict(bounds, maximized=True), 10,
                 lambda: f"the maximised state in settings.json ({app.settings()['windowBounds']})")
    assert app.terminate() == 0

    again = start_app(home=app.home)
    window = again.wait_window()
    e2e.wait_for(lambda: again.is_maximized(window), 10, "the window to start maximised")
    assert again.geometry(window)[2:] == SCREEN
    assert again.terminate() == 0


# Far off (a monitor since unplugged), and all but 50 pixels off the left edge, where the bar
# across the top could not be grabbed (the window manager would leave that one where it is).
@pytest.mark.parametrize("x, y", [(5000, -3000), (-950, 100)])
def test_a_window_saved_off_the_screen_starts_on_it(start_app, provider, x, y):
    bounds = {"x": x, "y": y, "width": 1000, "height": 700, "maximized": False}
    app = start_app(settings=settings_text(windowBounds=bounds))
    window = app.wait_window()
    x, y, width, height = app.geometry(window)
    assert (width, height) == (1000, 700)
    assert 0 <= x and x + width <= SCREEN[0] and 0 <= y and y + height <= SCREEN[1], (x, y, width, height)
    assert app.terminate() == 0
    # The saved place stays the user's until the user moves the window.
    assert app.settings()["windowBounds"] == bounds


def test_a_window_bounds_value_of_another_shape_is_kept(start_app, provider):
    since = time.time()
    app = start_app(settings=settings_text(windowBounds="left half", zoomLevel=[2]))
    window = app.wait_window()
    assert provider.wait_report("/calendar", since, timeout=30)["inner_width"] == 1280
    assert app.geometry(window)[2:] == (1280, 800)
    assert app.terminate() == 0
    stored = app.settings()
    assert stored["windowBounds"] == "left half" and stored["zoomLevel"] == [2]
