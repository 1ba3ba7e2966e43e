"""Starts that keep the window hidden: the "--start-minimised" argument and the stored setting.
The page still loads behind the hidden window, and the start-up watchdog must not show it."""
import json
import os
import time

import pytest

import e2e_support as e2e

# Longer than the start-up watchdog's retries (about 1.75 s) after the first page load.
WATCH_SECONDS = 3.0


def assert_stays_hidden(app, provider, since):
    provider.wait_report("/calendar", since, timeout=30)
    deadline = time.monotonic() + WATCH_SECONDS
    while time.monotonic() < deadline:
        assert app.visible_windows() == [], "the window was shown"
        # Not a settle: the window must stay hidden through all of the watchdog's timed retries.
        time.sleep(0.1)
    assert app.alive()


@pytest.mark.parametrize("how", ["argument", "setting"])
def test_start_minimised_keeps_the_window_hidden(start_app, provider, how):
    open(provider.gate, "w").close()
    since = time.time()
    if how == "argument":
        app = start_app(args=["--start-minimised"])
    else:
        settings = json.dumps({"opacity": 1.0, "alwaysOnTop": False, "startMinimised": True}, indent=2)
        app = start_app(settings=settings)
    assert_stays_hidden(app, provider, since)
    assert app.terminate() == 0
    with open(os.path.join(app.app_dir, "settings.json"), encoding="utf-8") as f:
        stored = json.load(f)
    assert stored["startMinimised"] is (how == "setting")


def test_stored_opacity_is_reset_to_full_at_start(start_app, provider):
    open(provider.gate, "w").close()
    since = time.time()
    settings = json.dumps({"opacity": 0.5, "alwaysOnTop": False, "startMinimised": False}, indent=2)
    app = start_app(settings=settings)
    app.wait_window()
    provider.wait_report("/calendar", since, timeout=30)
    with open(os.path.join(app.app_dir, "settings.json"), encoding="utf-8") as f:
        assert json.load(f)["opacity"] == 1.0
    assert app.terminate() == 0
