"""One run of the application driven through its window, step by step, as a person would: the
loading page, the calendar page with its chrome bar, the chrome buttons, dragging, shortcuts,
downloads, pop-ups, closing to the tray and the end by SIGTERM. The tests run in this order and
share the run."""
import json
import os
import time

import pytest

import e2e_support as e2e
import fake_provider

CHROME_PATH = "__lumaro_win_chrome__"
USER_AGENT = ("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "Version/26.0 Safari/605.1.15")
BAR_BACKGROUND = (0xF5, 0xF5, 0xF7)
# The bar takes a press on its buttons within 250 ms (by the page's clock) of its last action for a
# bounce and drops it.
BAR_REPEAT_GUARD_SECONDS = 0.25
# GTK's double-click time (no settings daemon changes it here): presses on the strip closer together
# than this count as one double (or triple) click.
DOUBLE_CLICK_SECONDS = 0.4


@pytest.fixture(scope="module")
def run(desktop, provider, workdir):
    if os.path.exists(provider.gate):
        os.unlink(provider.gate)
    app = e2e.App(e2e.app_binary(), desktop, provider, workdir)
    yield app
    # The gate must be open for the other runs whatever happened here.
    open(provider.gate, "w").close()
    app.dispose()


@pytest.fixture(scope="module")
def state():
    return {}


def page_drawn(run, window):
    """Whether the calendar page is on screen at the window's present size: the bar's background
    along its top up to the buttons, an icon in each button at the right end (where the clicks go)
    and the grid below."""
    image = run.pixels(window)
    width, _, _ = image
    left = width - len(e2e.CHROME_BUTTONS) * e2e.CHROME_BUTTON_WIDTH
    # Up to the buttons: the one under the pointer is tinted.
    background = all(e2e.pixel(image, x, 2) == BAR_BACKGROUND for x in range(0, left, 5))
    icons = all(e2e.count_pixels(image, (left + i * e2e.CHROME_BUTTON_WIDTH + 13, 6,
                                         left + i * e2e.CHROME_BUTTON_WIDTH + 33, 22), lambda p: max(p) < 0xC0) > 3
                for i in range(len(e2e.CHROME_BUTTONS)))
    grid = e2e.calendar_drawn(image)
    return background and icons and grid


def wait_page_drawn(run, window, what):
    e2e.wait_for(lambda: page_drawn(run, window), 10, f"the page to be drawn {what}")


def past_double_click_time():
    # Pacing, not a settle: the next press on the strip must not join the last double click.
    time.sleep(DOUBLE_CLICK_SECONDS + 0.1)


def test_first_page_is_the_loading_page_with_the_chrome_bar(run, provider, state, output_dir):
    window = run.wait_window()
    state["window"] = window
    # The calendar has been asked for, and its answer is held back: what shows is the app's own page.
    request = provider.wait_request("/calendar")
    assert request["host"] == provider.config["provider"]["globalWebHost"]
    assert request["user_agent"] == USER_AGENT

    seen = {}

    def loading_page_drawn():
        image = run.pixels(window)
        width, height, _ = image
        page_bg = e2e.count_pixels(image, (width // 2 - 300, height // 2 - 150, width // 2 - 250, height // 2 - 100),
                                   lambda p: p == (0xF5, 0xF5, 0xF7))
        text = e2e.count_pixels(image, (width // 2 - 120, height // 2 - 12, width // 2 + 120, height // 2 + 12),
                                lambda p: max(p) < 0x80)
        icons = e2e.count_pixels(image, (width - 184, 4, width, 24), lambda p: max(p) < 0xC0)
        seen.update(page_bg=page_bg, text=text, icons=icons)
        return page_bg == 2500 and text > 50 and icons > 20 and image

    try:
        image = e2e.wait_for(loading_page_drawn, 15, "the loading page and the chrome bar")
    except AssertionError:
        run.screenshot(os.path.join(output_dir, "loading-page-failure.png"))
        raise AssertionError(f"the loading page was not drawn: {seen}")
    # The title is the display name, and the window has no frame of its own.
    assert run.desktop.x("xdotool", "getwindowname", str(window)).strip() == "Lumaro Calendar"
    assert image[0] == 1280 and image[1] == 800
    assert "0x2, 0x0, 0x0" in run.desktop.x("xprop", "-id", str(window), "_MOTIF_WM_HINTS")
    open(provider.gate, "w").close()


def test_calendar_page_gets_one_chrome_bar_and_none_in_its_frame(run, provider, state, output_dir):
    report = provider.wait_report("/calendar")
    frame = provider.wait_report("/frame")
    assert report["chrome_bars"] == 1
    assert report["chrome_parent"] is True
    assert report["toolbar_present"] is True and report["toolbar_height"] == 0
    assert report["user_agent"] == USER_AGENT
    assert frame["in_frame"] is True and frame["chrome_bars"] == 0
    # The fake calendar's blue grid is on screen, below the bar, once the page has been drawn.
    e2e.wait_for(lambda: e2e.calendar_drawn(run.pixels(state["window"])), 10, "the calendar grid to be drawn")
    run.screenshot(os.path.join(output_dir, "calendar-window.png"))


def test_minimise_button_minimises_and_activation_restores(run, state):
    window = state["window"]
    run.click_chrome(window, "minimize")
    e2e.wait_for(lambda: run.wm_state(window) == "Iconic", 10, "the window to be minimised")
    run.activate(window)
    e2e.wait_for(lambda: run.wm_state(window) == "Normal" and run.map_state(window) == "IsViewable", 10,
                 "the window to come back")
    wait_page_drawn(run, window, "after the window was shown again")
    # Pacing, not a settle: the bar drops a press within its guard after its last action (the
    # minimise) as a bounce, and the whole round trip can take less than that.
    time.sleep(BAR_REPEAT_GUARD_SECONDS + 0.05)


def test_maximise_button_maximises_then_restores(run, state):
    window = state["window"]
    before = run.geometry(window)
    run.click_chrome(window, "maximize")
    e2e.wait_for(lambda: run.is_maximized(window), 10,
                 lambda: f"the window to be maximised ({run.net_wm_state(window)}, {run.geometry(window)}, {before})")
    # The button is pressed where it is drawn at the new size.
    wait_page_drawn(run, window, "at the maximised size")
    # Pacing, not a settle: a second press within the bar's guard would be dropped as a bounce.
    time.sleep(BAR_REPEAT_GUARD_SECONDS + 0.05)
    run.click_chrome(window, "maximize")
    e2e.wait_for(lambda: not run.is_maximized(window), 10, "the window to be restored")
    e2e.wait_for(lambda: run.geometry(window)[2:] == before[2:], 10, "the old size")


def test_double_click_on_the_strip_maximises_and_restores(run, state):
    window = state["window"]
    x, y, _, _ = run.geometry(window)
    run.click_at(x + 300, y + 14, repeat=2)
    e2e.wait_for(lambda: run.is_maximized(window), 10, "the window to be maximised")
    wait_page_drawn(run, window, "at the maximised size")
    past_double_click_time()
    x, y, _, _ = run.geometry(window)
    run.click_at(x + 300, y + 14, repeat=2)
    e2e.wait_for(lambda: not run.is_maximized(window), 10, "the window to be restored")
    wait_page_drawn(run, window, "at the restored size")
    past_double_click_time()


def test_dragging_the_strip_moves_the_window(run, state):
    window = state["window"]
    x, y, _, _ = run.geometry(window)

    def moved():
        return abs(run.geometry(window)[0] - (x + 100)) <= 3 and abs(run.geometry(window)[1] - (y + 60)) <= 3

    run.drag((x + 300, y + 14), (x + 400, y + 74), moved,
             lambda: f"the window to move from {x},{y} by 100,60 (now {run.geometry(window)[:2]})")
    assert moved(), f"the window moved from {x},{y} by 100,60 and back to {run.geometry(window)[:2]}"


def test_dragging_the_right_border_resizes_the_window(run, state):
    window = state["window"]
    x, y, width, height = run.geometry(window)

    def grown():
        return width + 40 <= run.geometry(window)[2] <= width + 103

    # The window manager follows the pointer from the moment it takes over, so the first steps of
    # the synthetic drag may not count; what matters is that the border resizes at all.
    run.drag((x + width - 2, y + height // 2), (x + width + 98, y + height // 2), grown,
             lambda: f"the window to grow from {width} towards +100 (now {run.geometry(window)})")
    assert grown(), f"the window grew from {width} towards +100 and then to {run.geometry(window)}"
    assert run.geometry(window)[3] == height
    assert run.geometry(window)[:2] == (x, y)


def test_refresh_button_loads_the_base_url_not_the_current_page(run, provider, state):
    window = state["window"]
    since = time.time()
    run.click_page(window, "other")
    provider.wait_request("/other", since)
    provider.wait_report("/other", since)
    since = time.time()
    run.click_chrome(window, "refresh")
    request = provider.wait_request("/calendar", since)
    assert request["host"] == provider.config["provider"]["globalWebHost"]
    provider.wait_report("/calendar", since)


@pytest.mark.parametrize("keys", ["ctrl+r", "F5"])
def test_the_refresh_keys_refresh_too(run, provider, state, keys):
    since = time.time()
    run.key(state["window"], keys)
    provider.wait_request("/calendar", since)
    provider.wait_report("/calendar", since)


def test_download_lands_in_downloads_with_a_suffix_and_a_notification(run, provider, state):
    os.makedirs(run.downloads, exist_ok=True)
    with open(os.path.join(run.downloads, "report.pdf"), "w", encoding="utf-8") as existing:
        existing.write("already here")
    since = time.time()
    run.click_page(state["window"], "download")
    saved = os.path.join(run.downloads, "report (1).pdf")
    e2e.wait_for(lambda: os.path.exists(saved) and os.path.getsize(saved) > 0, 15, "the downloaded file")
    with open(saved, "rb") as f:
        assert f.read() == b"%PDF-1.4 fake report\n"
    with open(os.path.join(run.downloads, "report.pdf"), encoding="utf-8") as f:
        assert f.read() == "already here"
    notice = e2e.wait_for(lambda: next((n for n in run.desktop.notifications() if n["time"] >= since and
                                        n["summary"] == "Lumaro Calendar download complete"), None),
                          10, "the download notification")
    assert notice["body"] == "report (1).pdf saved to Downloads"


def test_downloads_at_once_with_one_name_never_share_or_delete_a_file(run, provider, state):
    os.makedirs(run.downloads, exist_ok=True)
    before = set(os.listdir(run.downloads))
    since = time.time()
    run.click_page(state["window"], "burst")

    def notices():
        return [n for n in run.desktop.notifications() if n["time"] >= since and "download" in n["summary"]]

    done = e2e.wait_for(lambda: len(notices()) >= 5 and notices(), 30, lambda: f"five notifications ({notices()})")
    complete = [n["body"] for n in done if n["summary"] == "Lumaro Calendar download complete"]
    failed = [n["body"] for n in done if n["summary"] == "Lumaro Calendar download failed"]
    assert (len(complete), len(failed)) == (3, 2), done
    # Every file a notification names is there, whole, and each is a different download.
    whole = {fake_provider.burst_body(i): i for i in (0, 2, 4)}
    saved = {}
    for body in complete:
        name = body[:-len(" saved to Downloads")]
        with open(os.path.join(run.downloads, name), "rb") as f:
            saved[name] = whole.get(f.read())
    assert sorted(saved.values()) == [0, 2, 4], saved
    # Nothing else is left: the broken-off downloads took only their own names with them.
    assert set(os.listdir(run.downloads)) - before == set(saved), os.listdir(run.downloads)


def test_pop_up_to_another_site_goes_to_the_default_browser(run, state):
    run.click_page(state["window"], "unrelated")
    opened = e2e.wait_for(run.opened, 10, "the default browser to be asked")
    assert opened == ["https://unrelated.example/page?x=1"]


def test_about_blank_pop_up_is_dropped(run, provider, state):
    since = time.time()
    run.click_page(state["window"], "blank")
    # The engine asks the program about a pop-up before window.open() returns.
    assert provider.wait_report("blank-opened", since)["opened"] is False
    # A pop-up to another site after it: the default browser hears of that one and of nothing
    # before it.
    run.click_page(state["window"], "unrelated")
    e2e.wait_for(lambda: len(run.opened()) >= 2, 10, "the default browser to be asked again")
    assert run.opened() == ["https://unrelated.example/page?x=1"] * 2
    assert len(run.visible_windows()) == 1


def test_sign_in_pop_up_loads_in_the_main_window(run, provider, state):
    since = time.time()
    run.click_page(state["window"], "signin")
    signin_host = provider.config["provider"]["signInHosts"][0]
    provider.wait_request("/login", since, host=signin_host)
    assert run.opened() == ["https://unrelated.example/page?x=1"] * 2
    assert len(run.visible_windows()) == 1


def test_chrome_actions_never_reach_the_server(run, provider):
    assert [r for r in provider.requests(run.started) if CHROME_PATH in r["path"]] == []


def test_close_button_hides_the_window_and_the_process_lives(run, state):
    window = state["window"]
    # Back to a page with the chrome bar (the sign-in page of the previous test has one as well).
    run.activate(window)
    run.click_chrome(window, "close")
    e2e.wait_for(lambda: run.map_state(window) != "IsViewable", 10, "the window to be hidden")
    # The loop answers after the close was handled, so it did not end with it.
    run.loop_answers()
    assert run.alive()
    assert run.visible_windows() == []


def test_sigterm_exits_with_code_zero(run):
    assert run.terminate() == 0
    assert "Failed" not in run.stderr()
