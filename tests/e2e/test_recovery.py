"""Failed loads and a dying web process: the application's own error page over the chrome bar,
the automatic retries, the reload when the network comes back, certificates that are never let
through, and what a crashed page turns into. The network is made to fail for real: the namespace's
link goes down (no name resolves, no route), the provider cuts connections off, or it presents a
certificate that is not good for its names."""
import os
import re
import threading
import time

import pytest

import e2e_support as e2e
import fake_provider

FAILED = "[lumaro] load failed: "
RELOADED = "[lumaro] reloaded after "
TERMINATED = "[lumaro] web process terminated: "
NOT_RESPONDING = "[lumaro] the page is not responding; waiting"
RESPONDS = "[lumaro] the page responds again"
HANG_RELOAD = "[lumaro] the page did not respond for 30 s; reloading"
# Why a page is tried again: its timer's pause is over, the network came back, or the user asked.
RETRY = "[lumaro] retry "
NETWORK_RETRY = "[lumaro] retry as the network came back"
REFRESH_RETRY = "[lumaro] retry on refresh"


def timer_retry(seconds):
    return f"[lumaro] retry after a pause of {seconds} s"

# The error page's colours in the light scheme the test desktop uses.
PAGE_BACKGROUND = (0xF5, 0xF5, 0xF7)
CARD = (0xFF, 0xFF, 0xFF)
ACCENT = (0x0A, 0x66, 0xD6)


class StderrTimes:
    """When each line of the application's stderr was first seen, read every 20 ms in the
    background, so that a test can measure the gaps between lines while it does other things."""

    def __init__(self, app):
        self.app = app
        self.seen = []  # (monotonic time, line)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop.wait(0.02):
            lines = self.app.stderr_lines()
            with self._lock:
                now = time.monotonic()
                self.seen.extend((now, line) for line in lines[len(self.seen):])

    def times(self, prefix):
        with self._lock:
            return [when for when, line in self.seen if line.startswith(prefix)]

    def lines(self, prefix):
        with self._lock:
            return [line for _, line in self.seen if line.startswith(prefix)]

    def wait(self, prefix, count, timeout):
        """The time the `count`th line starting with `prefix` was seen."""
        times = e2e.wait_for(lambda: len(self.times(prefix)) >= count and self.times(prefix), timeout,
                             lambda: f"{count} lines {prefix!r} (stderr: {self.app.stderr_lines()[-8:]})")
        return times[count - 1]

    def mark(self):
        """The place after the lines seen so far."""
        with self._lock:
            return len(self.seen)

    def wait_after(self, mark, prefix, timeout):
        """Waits for the first line starting with `prefix` after `mark`; the place after that line."""
        def found():
            with self._lock:
                return next((i + 1 for i in range(mark, len(self.seen)) if self.seen[i][1].startswith(prefix)),
                            None)

        return e2e.wait_for(found, timeout,
                            lambda: f"a line {prefix!r} (lines since: {self.recovery_lines(mark)})")

    def recovery_lines(self, start=0, end=None):
        """The lines about failed loads, retries and reloads between two places, in their order."""
        with self._lock:
            return [line for _, line in self.seen[start:end] if line.startswith((FAILED, RETRY, RELOADED))]

    def close(self):
        self._stop.set()
        self._thread.join(5)


@pytest.fixture
def watch():
    """StderrTimes for the runs a test starts."""
    watchers = []

    def start(app):
        watcher = StderrTimes(app)
        watchers.append(watcher)
        return watcher

    yield start
    for watcher in watchers:
        watcher.close()


@pytest.fixture
def offline(provider):
    """The namespace without its network for the test (ask for it before start_app); back after it."""
    provider.go_offline()
    try:
        yield provider
    finally:
        provider.go_online()


@pytest.fixture
def provider_modes(provider):
    """The provider's failure modes and the network, back to normal after the test."""
    try:
        yield provider
    finally:
        provider.reset_modes()
        provider.go_online()


def outline(lines):
    """Recovery lines with each failure's host and cause left out, which tests check on their own."""
    return [FAILED if line.startswith(FAILED) else line for line in lines]


def global_host(provider):
    return provider.config["provider"]["globalWebHost"]


def page_region(image):
    """The part of the window below the chrome bar, as a box."""
    width, height, _ = image
    return 0, e2e.CHROME_BAR_HEIGHT, width, height


def error_page_look(image):
    """What of the error page shows: the page's grey at its corners, a white card with the accent
    button in the middle, the chrome bar's icons, and none of the calendar's grid."""
    width, height, _ = image
    top = e2e.CHROME_BAR_HEIGHT
    corners = sum(e2e.count_pixels(image, box, lambda p: p == PAGE_BACKGROUND) for box in (
        (10, top + 10, 40, top + 40), (width - 40, top + 10, width - 10, top + 40),
        (10, height - 40, 40, height - 10), (width - 40, height - 40, width - 10, height - 10)))
    middle = (width // 2 - 200, (top + height) // 2 - 150, width // 2 + 200, (top + height) // 2 + 150)
    return {
        "corners": corners,
        "card": e2e.count_pixels(image, middle, lambda p: p == CARD),
        "button": e2e.count_pixels(image, middle, lambda p: p == ACCENT),
        "icons": e2e.count_pixels(image, (width - 184, 4, width, 24), lambda p: max(p) < 0xC0),
        "calendar": e2e.calendar_pixels(image),
    }


def shows_error_page(look):
    return (look["corners"] == 3600 and look["card"] > 20000 and look["button"] > 1000 and look["icons"] > 20
            and look["calendar"] == 0)


def error_page_at(image, size):
    return image[:2] == tuple(size) and shows_error_page(error_page_look(image))


def wait_error_page(app, window, output_dir, name, timeout=15):
    """Waits for the error page to be drawn; saves the window as `name` in the output folder."""
    seen = {}

    def drawn():
        image = app.pixels(window)
        seen.update(error_page_look(image))
        return shows_error_page(seen) and image

    try:
        image = e2e.wait_for(drawn, timeout, lambda: f"the error page (seen: {seen})")
    finally:
        # Kept on failure too, to show what was there instead; a window gone by then has no picture.
        app.desktop.x("import", "-window", str(window), os.path.join(output_dir, name), check=False)
    return image, seen


def wait_calendar_drawn(app, window, timeout=10):
    e2e.wait_for(lambda: e2e.calendar_drawn(app.pixels(window)), timeout, "the calendar to be drawn")


def button_centre(image):
    """The centre of the error page's accent-coloured button, in window coordinates."""
    _, top, width, height = page_region(image)
    xs, ys = [], []
    for y in range(top, height, 2):
        for x in range(0, width, 2):
            if e2e.pixel(image, x, y) == ACCENT:
                xs.append(x)
                ys.append(y)
    assert xs, "no button on the page"
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def click_in_window(app, window, point):
    x, y, _, _ = app.geometry(window)
    app.click_at(x + point[0], y + point[1])


def test_offline_start_shows_the_error_page_retries_and_loads_when_the_network_returns(
        offline, start_app, provider, watch, output_dir):
    app = start_app()
    times = watch(app)
    window = app.wait_window()
    first = times.wait(FAILED, 1, 20)
    assert re.fullmatch(re.escape(f"{FAILED}{global_host(provider)}: ") + r"\S.*", times.lines(FAILED)[0])
    wait_error_page(app, window, output_dir, "offline-page.png")
    # Nothing got through: the names did not resolve.
    assert provider.requests(app.started) == []

    # While offline the timer tries the page again after 2 s, then after 5 s more, and no sooner.
    second = times.wait(FAILED, 2, 10)
    third = times.wait(FAILED, 3, 15)
    assert outline(times.recovery_lines())[:5] == [FAILED, timer_retry(2), FAILED, timer_retry(5), FAILED], \
        times.recovery_lines()
    assert second - first >= 1.5, f"second try after {second - first:.2f} s"
    assert third - second >= 4.5, f"third try after {third - second:.2f} s"
    # Each of them failed to resolve the provider's name (the resolver's own words vary between
    # "Temporary failure in name resolution" and "Name or service not known").
    resolving = re.escape(f"{FAILED}{global_host(provider)}: Error resolving") + r".*"
    assert all(re.fullmatch(resolving, line) for line in times.lines(FAILED)), times.lines(FAILED)
    assert times.lines(RELOADED) == []

    # The next timed try is 15 s away: the network coming back is what loads the calendar now.
    back = times.mark()
    since = time.time()
    provider.go_online()
    provider.wait_request("/calendar", since, host=global_host(provider), timeout=20)
    provider.wait_report("/calendar", since)
    times.wait(RELOADED, 1, 10)
    assert times.recovery_lines(back) == [
        NETWORK_RETRY, f"{RELOADED}the network came back (3 failed loads of {global_host(provider)})"]
    wait_calendar_drawn(app, window)
    assert len(times.lines(FAILED)) == 3
    assert app.terminate() == 0


def test_chrome_bar_acts_on_the_error_page_and_a_hidden_window_still_reloads(
        offline, start_app, provider, watch, output_dir):
    app = start_app()
    times = watch(app)
    window = app.wait_window()
    times.wait(FAILED, 1, 20)
    wait_error_page(app, window, output_dir, "offline-page-chrome.png")
    # Past the 5 s retry the next timed one is 15 s away: the button's try is the one that follows.
    times.wait(FAILED, 3, 15)
    clicked = times.mark()
    app.click_chrome(window, "refresh")
    times.wait_after(times.wait_after(clicked, REFRESH_RETRY, 10), FAILED, 10)
    assert outline(times.recovery_lines(clicked)) == [REFRESH_RETRY, FAILED], times.recovery_lines(clicked)

    before = app.geometry(window)
    app.click_chrome(window, "maximize")
    e2e.wait_for(lambda: app.is_maximized(window), 10, "the window to be maximised")
    # The page follows the new size: still grey at the corners, the card in the middle.
    maximised = app.geometry(window)[2:]
    e2e.wait_for(lambda: error_page_at(app.pixels(window), maximised), 10, "the error page, maximised")
    app.click_chrome(window, "maximize")
    e2e.wait_for(lambda: not app.is_maximized(window) and app.geometry(window)[2:] == before[2:], 10,
                 "the window to be restored")
    # Drawn again at the old size, the page takes clicks where the bar now is.
    e2e.wait_for(lambda: error_page_at(app.pixels(window), before[2:]), 10, "the error page at the old size")

    app.click_chrome(window, "close")
    e2e.wait_for(lambda: app.map_state(window) != "IsViewable", 10, "the window to be hidden")
    assert app.alive()
    # The network coming back is worth a try even with the window hidden, where the timer makes none.
    since = time.time()
    provider.go_online()
    provider.wait_request("/calendar", since, host=global_host(provider), timeout=20)
    provider.wait_report("/calendar", since)
    times.wait(RELOADED, 1, 10)
    assert re.fullmatch(re.escape(f"{RELOADED}the network came back (") + r"\d+" +
                        re.escape(f" failed loads of {global_host(provider)})"), times.lines(RELOADED)[0])
    assert app.visible_windows() == []
    assert app.terminate() == 0


def test_connections_cut_off_by_the_provider_are_retried_until_the_calendar_loads(
        provider_modes, start_app, provider, watch, output_dir):
    provider.drop_next(2)
    app = start_app()
    times = watch(app)
    window = app.wait_window()
    times.wait(FAILED, 1, 20)
    assert times.lines(FAILED)[0].startswith(f"{FAILED}{global_host(provider)}: ")
    # Shown between the tries (they last moments; the pauses last seconds).
    wait_error_page(app, window, output_dir, "unreachable-page.png")
    # Two failed loads at most, so the 2 s and 5 s retries are enough.
    provider.wait_report("/calendar", app.started, timeout=25)
    dropped = [e for e in provider.entries() if e["kind"] == "dropped" and e["time"] >= app.started]
    assert [(e["method"], e["path"]) for e in dropped] == [("GET", "/calendar")] * 2
    assert provider.drops_left() == 0
    times.wait(RELOADED, 1, 10)
    wait_calendar_drawn(app, window)
    assert app.terminate() == 0


def refused_handshakes(provider, since):
    return [e for e in provider.entries() if e["kind"] == "handshake_failed" and e["time"] >= since]


@pytest.mark.parametrize("certificate, problem", [
    ("wrong-name", "the certificate is for another site"),
    ("expired", "the certificate has expired"),
    ("untrusted", "the certificate is not from a trusted authority"),
])
def test_a_bad_certificate_is_never_let_through(provider_modes, start_app, provider, watch, output_dir,
                                                certificate, problem):
    provider.serve_certificate(certificate)
    # Signed in, so that any request that got through would carry the session's cookies.
    app = start_app(files={"cookies.json": e2e.cookie_file_text(e2e.signed_in_cookies("alice"))})
    times = watch(app)
    window = app.wait_window()
    times.wait(FAILED, 1, 20)
    assert times.lines(FAILED)[0] == f"{FAILED}{global_host(provider)}: {problem}"
    wait_error_page(app, window, output_dir, f"certificate-{certificate}-page.png")

    # Tried again (after 2 s, then 5 s), and refused each time. Under a loaded CI machine a retry
    # has been seen to slip to the next pause (15 s), hence the generous wait.
    times.wait(FAILED, 3, 30)
    assert set(times.lines(FAILED)) == {f"{FAILED}{global_host(provider)}: {problem}"}
    # The provider logs a handshake once the client has hung up, which may be after its line.
    handshakes = e2e.wait_for(lambda: len(refused_handshakes(provider, app.started)) >= 3 and
                              refused_handshakes(provider, app.started), 5, "three refused handshakes")
    assert {e["certificate"] for e in handshakes} == {certificate}

    # The network coming back brings a try before the timer's next (15 s after its last), refused
    # like the others. A name lookup sent while the link comes up can be lost, and the resolver asks
    # again only after 5 s, so the failure may take a while.
    provider.go_offline()
    back = times.mark()
    provider.go_online()
    tried = times.wait_after(back, RETRY, 20)
    assert times.recovery_lines(back, tried) == [NETWORK_RETRY], times.recovery_lines(back)
    times.wait_after(tried, FAILED, 20)
    assert set(times.lines(FAILED)) == {f"{FAILED}{global_host(provider)}: {problem}"}
    assert [r for r in provider.requests(app.started) if r.get("cookie")] == []
    assert provider.requests(app.started) == []
    assert "svc-alice" not in app.stderr() and "acct-alice" not in app.stderr()
    # Each failure draws the page anew, so it may be between two drawings just now.
    wait_error_page(app, window, output_dir, f"certificate-{certificate}-page-later.png", timeout=5)
    assert times.lines(RELOADED) == []
    assert app.terminate() == 0


def test_a_killed_web_process_is_replaced_and_the_page_reloaded(start_app, provider, watch):
    app = start_app()
    times = watch(app)
    window = app.wait_window()
    provider.wait_report("/calendar", app.started)
    wait_calendar_drawn(app, window)
    since = time.time()
    killed = app.kill_web_process()
    times.wait(TERMINATED, 1, 10)
    assert re.fullmatch(re.escape(TERMINATED) + r"\S.*", times.lines(TERMINATED)[0])
    provider.wait_request("/calendar", since, host=global_host(provider), timeout=10)
    provider.wait_report("/calendar", since)
    times.wait(RELOADED, 1, 10)
    wait_calendar_drawn(app, window)
    assert not set(killed) & set(app.web_processes()) and app.web_processes()
    assert times.lines(FAILED) == []
    assert app.terminate() == 0


def test_a_second_crash_within_a_minute_shows_the_error_page_until_try_again(
        start_app, provider, watch, output_dir):
    app = start_app()
    times = watch(app)
    window = app.wait_window()
    provider.wait_report("/calendar", app.started)
    since = time.time()
    app.kill_web_process()
    provider.wait_report("/calendar", since, timeout=10)
    # Right after the reload, the page dies again.
    crashed = time.time()
    app.kill_web_process()
    times.wait(TERMINATED, 2, 10)
    image, _ = wait_error_page(app, window, output_dir, "crashed-page.png")
    assert len(times.lines(RELOADED)) == 1
    assert provider.requests(crashed) == []

    # The person decides when to try again.
    since = time.time()
    click_in_window(app, window, button_centre(image))
    provider.wait_request("/calendar", since, host=global_host(provider), timeout=10)
    provider.wait_report("/calendar", since)
    wait_calendar_drawn(app, window)
    assert len(times.lines(TERMINATED)) == 2
    assert app.terminate() == 0


@pytest.fixture
def busy_calendar(provider, workdir):
    """Serves the calendar whose click keeps its web process busy for the given number of seconds."""
    def serve(seconds):
        provider.serve_pages(os.path.join(workdir, "busy"), fake_provider.HANGING_CALENDAR % {"seconds": seconds})

    try:
        yield serve
    finally:
        provider.serve_calendar(None)


def start_busy_spell(app, provider, window):
    """Waits for the busy calendar, clicks it; the time of the click."""
    provider.wait_report("busy-calendar", app.started)
    since = time.time()
    click_in_window(app, window, (300, 300))
    return since


def test_a_page_that_stops_answering_for_a_few_seconds_is_waited_for(busy_calendar, start_app, provider, watch):
    busy_calendar(8)
    app = start_app()
    times = watch(app)
    window = app.wait_window()
    since = start_busy_spell(app, provider, window)
    # The engine notices after a few seconds of the spell; the page comes back by itself.
    times.wait(NOT_RESPONDING, 1, 10)
    provider.wait_report("busy-over", since, timeout=20)
    times.wait(RESPONDS, 1, 10)
    assert [line for line in app.stderr_lines() if line.startswith((NOT_RESPONDING, RESPONDS))] == [
        NOT_RESPONDING, RESPONDS]
    # Never reloaded, never taken for a crash.
    assert [r["path"] for r in provider.requests(since)] == []
    assert times.lines(TERMINATED) == [] and times.lines(RELOADED) == [] and times.lines(HANG_RELOAD) == []
    assert app.alive()
    assert app.terminate() == 0


def test_a_page_that_does_not_answer_for_30_s_is_reloaded_once_by_a_new_web_process(
        busy_calendar, start_app, provider, watch):
    busy_calendar(600)
    app = start_app()
    times = watch(app)
    window = app.wait_window()
    before = app.web_processes()
    since = start_busy_spell(app, provider, window)
    hung = times.wait(NOT_RESPONDING, 1, 10)
    reloading = times.wait(HANG_RELOAD, 1, 40)
    assert reloading - hung >= 29, f"reloaded after {reloading - hung:.1f} s"
    provider.wait_request("/calendar", since, host=global_host(provider), timeout=10)
    provider.wait_report("busy-calendar", since, timeout=10)
    times.wait(RELOADED, 1, 10)
    assert times.lines(RELOADED) == [f"{RELOADED}the page did not respond"]
    # The stuck process was ended for a new one, which is no crash.
    assert times.lines(TERMINATED) == []
    assert not set(before) & set(app.web_processes()) and app.web_processes()
    assert len([r for r in provider.requests(since) if r["path"] == "/calendar"]) == 1
    assert app.terminate() == 0


def test_a_refresh_of_a_page_that_does_not_answer_loads_it_at_once(busy_calendar, start_app, provider, watch):
    busy_calendar(600)
    app = start_app()
    times = watch(app)
    window = app.wait_window()
    start_busy_spell(app, provider, window)
    times.wait(NOT_RESPONDING, 1, 10)
    # The window's own shortcut: the page's chrome bar cannot take a click now.
    refreshed = time.time()
    app.key(window, "F5")
    provider.wait_request("/calendar", refreshed, host=global_host(provider), timeout=10)
    provider.wait_report("busy-calendar", refreshed, timeout=10)
    times.wait(RESPONDS, 1, 10)
    assert times.lines(TERMINATED) == [] and times.lines(HANG_RELOAD) == []
    assert app.terminate() == 0
