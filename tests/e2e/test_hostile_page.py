"""A provider page that turns against the window: its frames (of another origin, sandboxed and
same-origin) navigate themselves, the top window and pop-ups to the chrome path, with and without a
click, and its own code makes up clicks on the bar, posts to the application's channel and navigates
there itself. None of it may refresh, minimise, maximise or close the window: only the bar's own
buttons, pressed by a person, act."""
import time

import e2e_support as e2e

# Four actions, each tried from three kinds of frame in three ways, and four ways from the page.
EXPECTED_ATTEMPTS = 4 * 3 * 3 + 4 * 3


def test_frames_and_page_code_cannot_drive_the_window(start_app, provider):
    app = start_app()
    window = app.wait_window()
    provider.wait_report("/calendar", app.started)

    since = time.time()
    app.click_page(window, "hostile")
    done = provider.wait_report("hostile-done", since, timeout=30)
    assert done["attempts"] == EXPECTED_ATTEMPTS, done
    assert done["chrome_bars"] == 1, done

    clicked = time.time()
    app.click_page(window, "clickme")
    provider.wait_report("frame-clicked", clicked, timeout=15)

    assert app.alive()
    assert app.visible_windows() == [window]
    assert app.map_state(window) == "IsViewable"
    assert not app.is_maximized(window)
    # A refresh would have loaded the calendar again.
    assert "/calendar" not in [r["path"] for r in provider.requests(since)]
    # Nothing went to the default browser either.
    assert app.opened() == []

    # Pop-ups of every scheme, from one real click: the default handler (which here would take
    # file: and custom schemes too) hears only of the web, mail and phone addresses.
    since = time.time()
    app.click_page(window, "popups")
    provider.wait_report("popups-done", since, timeout=15)
    opened = app.opened()
    assert set(opened) <= {"mailto:someone@example.org", "tel:+15551234", "https://unrelated.example/ok",
                           "https://unrelated.example/long?" + "x" * 100000}, [u[:80] for u in opened]
    assert "https://unrelated.example/ok" in opened, opened

    # The bar itself still works on that page.
    app.click_chrome(window, "maximize")
    e2e.wait_for(lambda: app.is_maximized(window), 10, "the window to be maximised by its own button")
    assert app.terminate() == 0
