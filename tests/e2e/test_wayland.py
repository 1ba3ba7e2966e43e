"""The application as a native Wayland client under sway (headless): its window is an xdg-shell view
with no frame drawn by the compositor, the page is drawn, the chrome bar moves the window and the
edges resize it through the compositor, a double click on the bar asks to maximise, the chrome
buttons act, the window's keys (refresh, hide, quit, zoom, and Ctrl+P through the print dialog)
act, the size is remembered, the tray, the single instance, the notifications and the camera
question work as on X11, a click on a reminder hands the compositor's activation token over, and
the settings the compositor decides on Wayland (always on top, opacity) do no harm. The window
tests run in this order and share one run."""
import json
import os
import re
import subprocess
import time

import pytest

import e2e_support as e2e
import fake_provider
import wayland_support as wl

pytestmark = pytest.mark.skipif(bool(wl.missing_tools()),
                                reason=f"Wayland tests need {', '.join(wl.missing_tools())} "
                                       "(apt-get install sway grim util-linux)")

BAR_REPEAT_GUARD_SECONDS = 0.25
# GTK's double-click time: presses on the bar closer together than this count as one double click.
DOUBLE_CLICK_SECONDS = 0.4
# A request of the window's in the program's Wayland log (WAYLAND_DEBUG=client), as
# "[stamp]  -> xdg_toplevel@37.set_maximized()". The web processes write their own log to the same
# stderr, but only the UI process has a toplevel, so a line that names one is its own.
TOPLEVEL_REQUEST = re.compile(r" -> (?:xdg_toplevel|xdg_activation_v1)@\d+\."
                              r"(move|set_maximized|unset_maximized|set_minimized|activate)\(")
# Lines the toolkit writes when a call does not fit the display; none may appear.
TOOLKIT_COMPLAINTS = ("-WARNING **", "-CRITICAL **", "-ERROR **")


@pytest.fixture
def start(request, wayland, provider, workdir):
    """Starts the application on the Wayland desktop; every run is ended after the test."""
    runs = []

    def start_app(args=(), settings=None, home=None, environment=None):
        open(provider.gate, "w").close()
        app = e2e.App(e2e.app_binary(), wayland, provider, workdir, args=args, settings=settings, home=home,
                      environment=environment, gdk_backend="wayland")
        runs.append(app)
        return app

    yield start_app
    for app in runs:
        app.dispose()
    if getattr(request.node, "call_failed", False):
        for app in runs:
            print(f"--- {app.stderr_path} (exit code {app.process.poll()}) ---")
            print(app.stderr()[-6000:])


@pytest.fixture(scope="module")
def shared(wayland, provider, workdir):
    """The run the window tests share."""
    open(provider.gate, "w").close()
    app = e2e.App(e2e.app_binary(), wayland, provider, workdir, gdk_backend="wayland")
    yield app
    app.dispose()


def window_pixels(desktop, view):
    x, y, width, height = desktop.rect(view)
    return desktop.pixels(x, y, width, height)


def grid_drawn(desktop, app_id):
    view = desktop.view(app_id)
    if view is None:
        return False
    return e2e.calendar_drawn(window_pixels(desktop, view))


def wait_grid_drawn(desktop, app_id, output_dir, name):
    try:
        e2e.wait_for(lambda: grid_drawn(desktop, app_id), 20, "the calendar grid to be drawn")
    except AssertionError:
        desktop.screenshot(os.path.join(output_dir, f"{name}-failure.png"))
        raise


def buttons_drawn(desktop, app_id):
    """Whether an icon is drawn in each of the chrome bar's buttons at the window's right end."""
    image = window_pixels(desktop, desktop.view(app_id))
    left = image[0] - len(e2e.CHROME_BUTTONS) * e2e.CHROME_BUTTON_WIDTH
    return all(e2e.count_pixels(image, (left + i * e2e.CHROME_BUTTON_WIDTH + 13, 6,
                                        left + i * e2e.CHROME_BUTTON_WIDTH + 33, 22), lambda p: max(p) < 0xC0) > 3
               for i in range(len(e2e.CHROME_BUTTONS)))


def chrome_button(desktop, view, name):
    x, y, width, _ = desktop.rect(view)
    index = e2e.CHROME_BUTTONS.index(name)
    left = x + width - (len(e2e.CHROME_BUTTONS) - index) * e2e.CHROME_BUTTON_WIDTH
    return left + e2e.CHROME_BUTTON_WIDTH // 2, y + e2e.CHROME_BAR_HEIGHT // 2


def click_chrome(desktop, view, name):
    # Pacing, not a settle: the bar drops a press within 250 ms (by the page's clock) of its last
    # action as a bounce.
    time.sleep(BAR_REPEAT_GUARD_SECONDS + 0.05)
    desktop.click(*chrome_button(desktop, view, name))


def page_point(desktop, view, target):
    x, y, _, _ = desktop.rect(view)
    px, py = e2e.PAGE_TARGETS[target]
    return x + px, y + e2e.CHROME_BAR_HEIGHT + py


def toolkit_complaints(app):
    """The toolkit's complaints of the application's own process. The web processes' GTK says once
    that the test session has no desktop portal to read its settings from, which is the session's
    doing."""
    return [line for line in app.stderr_lines()
            if any(c in line for c in TOOLKIT_COMPLAINTS) and not line.startswith("(WebKitWebProcess")]


def test_the_window_is_a_wayland_view_without_a_compositor_frame(shared, wayland, provider):
    view = wayland.wait_view(shared.identifier, what="the main window")
    provider.wait_report("/calendar", shared.started, timeout=30)
    view = wayland.view(shared.identifier)
    # A native client (sway would say "xwayland" for an X11 one), with its own frame: sway draws no
    # title bar or border of its own ("normal", "pixel").
    assert view["shell"] == "xdg_shell"
    assert view["border"] in ("csd", "none"), view["border"]
    assert view["name"] == "Lumaro Calendar"
    assert view["visible"] is True and view["focused"] is True
    assert wayland.rect(view)[2:] == (1280, 800)


def test_the_calendar_page_is_drawn(shared, wayland, output_dir):
    wait_grid_drawn(wayland, shared.identifier, output_dir, "wayland-calendar")
    wayland.screenshot(os.path.join(output_dir, "wayland-calendar.png"))


def test_dragging_the_chrome_bar_moves_the_window(shared, wayland):
    x, y, width, height = wayland.rect(wayland.view(shared.identifier))
    start = (x + 300, y + e2e.CHROME_BAR_HEIGHT // 2)
    end = (start[0] - 120, start[1] - 70)

    def moved():
        # sway took the drag over, and the pointer ends, each within a pixel of where they were sent.
        nx, ny, nw, nh = wayland.rect(wayland.view(shared.identifier))
        return abs(nx - (x - 120)) <= 2 and ny == y - 70 and (nw, nh) == (width, height)

    wayland.drag(shared.identifier, start, end, moved,
                 lambda: f"the window {(x, y, width, height)} to follow the drag on the chrome bar by (-120, -70) "
                         f"(now {wayland.rect(wayland.view(shared.identifier))})")
    shared.loop_answers()


def test_dragging_the_right_edge_resizes_the_window(shared, wayland):
    x, y, width, height = wayland.rect(wayland.view(shared.identifier))
    start = (x + width - 2, y + height // 2)
    end = (start[0] + 150, start[1])

    def resized():
        nx, ny, nw, nh = wayland.rect(wayland.view(shared.identifier))
        return (nx, ny, nh) == (x, y, height) and abs(nw - (width + 150)) <= 2

    wayland.drag(shared.identifier, start, end, resized,
                 lambda: f"the window {(x, y, width, height)} to grow by 150 with the drag on its right edge "
                         f"(now {wayland.rect(wayland.view(shared.identifier))})")
    # The page follows the new size: the bar's buttons are drawn at the new right end.
    e2e.wait_for(lambda: buttons_drawn(wayland, shared.identifier), 10, "the page to be drawn at the new size")


@pytest.mark.parametrize("button", ["minimize", "maximize"])
def test_minimise_and_maximise_do_no_harm_where_the_compositor_ignores_them(shared, wayland, button):
    # sway has no minimised state and keeps a floating window as it is when asked to maximise it;
    # the requests must break neither the window nor the program.
    view = wayland.view(shared.identifier)
    before = wayland.rect(view)
    click_chrome(wayland, view, button)
    shared.loop_answers()
    view = wayland.view(shared.identifier)
    assert view is not None and view["visible"] is True and view["border"] in ("csd", "none")
    assert wayland.rect(view)[2:] in (before[2:], wl.OUTPUT_SIZE)
    # The page still fills the window: the bar's buttons are at its right end.
    e2e.wait_for(lambda: buttons_drawn(wayland, shared.identifier), 10, "the bar's buttons at the right end")


def test_a_download_notification_reaches_the_desktop(shared, wayland):
    view = wayland.view(shared.identifier)
    since = time.time()
    wayland.click(*page_point(wayland, view, "download"))
    notice = e2e.wait_for(lambda: next((n for n in wayland.notifications() if n["time"] >= since and
                                        n["summary"] == "Lumaro Calendar download complete"), None),
                          15, "the download notification")
    assert notice["body"].endswith(" saved to Downloads")
    assert notice["app_name"] == "Lumaro Calendar"


def test_the_close_button_hides_the_window_and_a_second_start_brings_it_back(shared, wayland, provider,
                                                                              workdir):
    # Closing hides to the tray only where a tray host shows the icon.
    shared.tray_item()
    view = wayland.view(shared.identifier)
    click_chrome(wayland, view, "close")
    wayland.wait_no_view(shared.identifier)
    shared.loop_answers()
    assert shared.alive()

    second = e2e.App(e2e.app_binary(), wayland, provider, workdir, home=shared.home, gdk_backend="wayland")
    try:
        assert second.process.wait(15 * e2e.TIME_FACTOR) == 0
        assert second.stderr() == ""
    finally:
        second.dispose()
    view = wayland.wait_view(shared.identifier, 10, "the window to come back")
    assert view["visible"] is True and view["border"] in ("csd", "none")
    assert len(wayland.views(shared.identifier)) == 1


def run_toggle(wayland, provider, workdir, home):
    toggle = e2e.App(e2e.app_binary(), wayland, provider, workdir, args=["--toggle"], home=home,
                     gdk_backend="wayland")
    try:
        assert toggle.process.wait(15 * e2e.TIME_FACTOR) == 0
    finally:
        toggle.dispose()


def test_toggle_hides_the_shown_window_and_brings_it_back(shared, wayland, provider, workdir):
    for expect_shown in (False, True):
        run_toggle(wayland, provider, workdir, shared.home)
        if expect_shown:
            wayland.wait_view(shared.identifier, 10, "the window to come back")
        else:
            wayland.wait_no_view(shared.identifier)
    assert len(wayland.tray_registrations(shared.started)) == 1


def test_the_run_ends_cleanly_without_toolkit_complaints(shared):
    assert shared.terminate() == 0
    assert toolkit_complaints(shared) == []


def test_without_a_tray_toggle_minimises_and_brings_the_window_back(start, wayland, provider, workdir):
    # Without a tray host a hidden window is minimised instead; the compositor never reports a
    # minimised window, so the second toggle must still see the window as put away.
    wayland.stop_watcher()
    try:
        app = start(environment={"WAYLAND_DEBUG": "client"})
        wayland.wait_view(app.identifier, what="the main window")
        provider.wait_report("/calendar", app.started, timeout=30)
        requests = ToplevelRequests(app)
        requests.take()
        run_toggle(wayland, provider, workdir, app.home)
        requests.wait("set_minimized", "the toggle's request to minimise")
        run_toggle(wayland, provider, workdir, app.home)
        requests.wait("activate", "the toggle's request to bring the window forward")
        assert requests.take() == ["set_minimized", "activate"]
        assert app.terminate() == 0
    finally:
        wayland.start_watcher()


def test_the_tray_icon_registers_and_its_quit_ends_the_application(start, wayland, provider):
    app = start()
    wayland.wait_view(app.identifier, what="the main window")
    service, path = app.tray_item()
    assert path == "/StatusNotifierItem"
    assert app.tray_property("Status") == "Active"
    e2e.wait_for(lambda: any(e.get("label") == "Quit" for e in app.tray_menu()), 10, "the tray menu")
    app.click_tray_item("Quit")
    try:
        assert app.process.wait(8 * e2e.TIME_FACTOR) == 0
    except subprocess.TimeoutExpired:
        raise AssertionError("the application did not end after Quit") from None
    assert wayland.view(app.identifier) is None


def test_always_on_top_and_opacity_settings_do_no_harm(start, wayland, provider, output_dir):
    settings = json.dumps({"opacity": 0.5, "alwaysOnTop": True, "startMinimised": False}, indent=2)
    app = start(settings=settings)
    view = wayland.wait_view(app.identifier, what="the main window")
    assert view["border"] in ("csd", "none")
    # The page is drawn at full strength: the grid's blue is exact, not blended with what is below.
    provider.wait_report("/calendar", app.started, timeout=30)
    wait_grid_drawn(wayland, app.identifier, output_dir, "wayland-settings")
    # The stored opacity goes back to 1.0 at every start; always on top stays what the user chose.
    e2e.wait_for(lambda: app.settings().get("opacity") == 1.0, 10, "the opacity to be stored as 1.0")
    assert app.settings()["alwaysOnTop"] is True
    assert app.terminate() == 0
    assert toolkit_complaints(app) == []


def test_the_keys_zoom_the_page_and_ctrl_p_prints_it_to_a_pdf_file(start, wayland, provider, output_dir):
    app = start()
    wayland.wait_view(app.identifier, what="the main window")
    provider.wait_report("/calendar", app.started, timeout=30)
    wait_grid_drawn(wayland, app.identifier, output_dir, "wayland-keys")
    wayland.focus(app.identifier)
    wayland.key("ctrl+equal")
    wayland.key("ctrl+equal")
    e2e.wait_for(lambda: abs(app.settings().get("zoomLevel", 1.0) - 1.21) < 1e-9, 10,
                 lambda: f"the zoom level in settings.json ({app.settings()})")
    wayland.key("ctrl+minus")
    e2e.wait_for(lambda: abs(app.settings().get("zoomLevel", 1.0) - 1.1) < 1e-9, 10,
                 lambda: f"the zoom level in settings.json ({app.settings()})")
    wayland.key("ctrl+0")
    e2e.wait_for(lambda: "zoomLevel" not in app.settings(), 10, "the zoom level to leave settings.json")

    # The print dialog is a window of the program's own, which the compositor gives the focus.
    wayland.key("ctrl+p")
    e2e.wait_for(lambda: any(v.get("focused") for v in wayland.views_named("Print")), 20,
                 "the print dialog with the focus")
    # The one printer there is, printing to a file under the name GTK proposes.
    wayland.key("Down")
    wayland.key("Return")
    e2e.wait_for(lambda: not wayland.views_named("Print"), 20, "the print dialog to close")
    e2e.wait_printed_page(app)
    assert app.terminate() == 0
    assert toolkit_complaints(app) == []


def test_the_window_keys_refresh_hide_and_quit(start, wayland, provider):
    app = start()
    wayland.wait_view(app.identifier, what="the main window")
    provider.wait_report("/calendar", app.started, timeout=30)
    wayland.focus(app.identifier)
    for keys in ("F5", "ctrl+r"):
        since = time.time()
        wayland.key(keys)
        provider.wait_report("/calendar", since)
    wayland.key("ctrl+w")
    wayland.wait_no_view(app.identifier)
    assert app.alive()
    app.click_tray_item("Show Lumaro Calendar")
    wayland.wait_view(app.identifier, what="the window shown again")
    wayland.focus(app.identifier)
    wayland.key("ctrl+q")
    assert app.process.wait(15) == 0
    assert toolkit_complaints(app) == []


def test_the_size_is_remembered_across_a_restart(start, wayland, provider):
    app = start()
    wayland.wait_view(app.identifier, what="the main window")
    provider.wait_report("/calendar", app.started, timeout=30)
    # The compositor sizes the window, as a person's resize from a corner does.
    wayland.swaymsg(f'[app_id="^{app.identifier}$"] resize set 1000 640')
    e2e.wait_for(lambda: wayland.rect(wayland.view(app.identifier))[2:] == (1000, 640), 10,
                 lambda: f"the window to take the size (now {wayland.rect(wayland.view(app.identifier))})")
    e2e.wait_for(lambda: {k: v for k, v in app.settings().get("windowBounds", {}).items()
                          if k in ("width", "height", "maximized")} == {"width": 1000, "height": 640,
                                                                        "maximized": False}, 10,
                 lambda: f"the size in settings.json ({app.settings().get('windowBounds')})")
    assert app.terminate() == 0

    again = start(home=app.home)
    view = wayland.wait_view(again.identifier, what="the main window again")
    assert wayland.rect(view)[2:] == (1000, 640)
    assert again.terminate() == 0
    assert toolkit_complaints(app) == toolkit_complaints(again) == []


def test_the_camera_question_is_answered_from_the_keyboard_and_a_screen_is_shared(start, wayland, provider, meeting_page):
    app = start(environment=e2e.MOCK_CAPTURE_DEVICES)
    wayland.wait_view(app.identifier, what="the main window")
    # The question is a window of the program's own, which the compositor gives the focus.
    e2e.wait_for(lambda: any(v.get("focused") for v in wayland.views_named(e2e.MEDIA_QUESTION)), 20,
                 "the question about the camera, with the focus")
    wayland.key("alt+a")
    media = provider.wait_report("meeting-media", app.started)
    assert sorted(media["tracks"]) == ["audio:live", "video:live"], media
    assert wayland.views_named(e2e.MEDIA_QUESTION) == []
    # A screen is shared through the desktop's picker (the engine's made-up screen stands in for it).
    since = time.time()
    x, y, _, _ = wayland.rect(wayland.view(app.identifier))
    wayland.click(x + fake_provider.SHARE_BUTTON[0], y + e2e.CHROME_BAR_HEIGHT + fake_provider.SHARE_BUTTON[1])
    assert provider.wait_report("meeting-screen", since)["tracks"] == ["video:live"]
    e2e.wait_for(lambda: app.settings().get("mediaPermissions") == {"www.tandor.com": "allow"}, 10,
                 "the answer in settings.json")
    assert app.terminate() == 0
    assert toolkit_complaints(app) == []


def test_a_reminder_click_brings_the_hidden_window_up_and_reaches_the_page(start, wayland, provider, reminder_page):
    app = start()
    wayland.wait_view(app.identifier)
    app.tray_item()
    reminder = e2e.wait_for(lambda: next((n for n in wayland.notifications() if n["time"] >= app.started and
                                          n["summary"] == "Standup"), None), 20, "the reminder")
    toggle = start(args=["--toggle"], home=app.home)
    assert toggle.process.wait(15 * e2e.TIME_FACTOR) == 0
    wayland.wait_no_view(app.identifier)
    # A server on Wayland sends an xdg-activation token of the compositor's; this one is not, so
    # the compositor may refuse the focus it asks for, but nothing else may go wrong.
    since = time.time()
    wayland.invoke_notification_action(reminder, "default", "not-a-compositor-token")
    view = wayland.wait_view(app.identifier, 10, "the window to come back")
    assert view["visible"] is True
    assert provider.wait_report("reminder-clicked", since)["title"] == "Standup"
    assert app.terminate() == 0


class ToplevelRequests:
    """The window's requests in a run's Wayland log, read on from where the last call stopped (the
    log grows by megabytes), gathered until taken."""

    def __init__(self, app):
        self.log = open(app.stderr_path, encoding="utf-8", errors="replace")
        self.partial = ""
        self.seen = []

    def read(self):
        lines = (self.partial + self.log.read()).split("\n")
        self.partial = lines.pop()
        self.seen += [m.group(1) for m in map(TOPLEVEL_REQUEST.search, lines) if m]
        return self.seen

    def wait(self, request, what):
        e2e.wait_for(lambda: request in self.read(), 10, what)

    def take(self):
        seen, self.seen = self.read(), []
        return seen


def test_a_double_click_on_the_chrome_bar_asks_to_maximise_and_leaves_no_move_behind(start, wayland, provider,
                                                                                     output_dir):
    # The observable is the program's own request in its Wayland log: sway keeps a floating window
    # as it is when asked to maximise it, and never tells a GTK 3 window (which speaks the first
    # version of xdg-shell, without tiled states) that it is maximised. What sway does show is
    # whether a move is under way, in the window's place when the pointer moves.
    app = start(environment={"WAYLAND_DEBUG": "client"})
    wayland.wait_view(app.identifier, what="the main window")
    provider.wait_report("/calendar", app.started, timeout=30)
    wait_grid_drawn(wayland, app.identifier, output_dir, "wayland-double-click")
    requests = ToplevelRequests(app)
    place = wayland.rect(wayland.view(app.identifier))
    bar = (place[0] + 300, place[1] + e2e.CHROME_BAR_HEIGHT // 2)
    wayland.pointer_to(*bar)
    requests.take()

    # Quick: all four button events reach the program before it reads the first. Held as a hand
    # holds them: the first press until the program has handed the move to sway, so that sway, not
    # the program, takes its release, and the second until the program has answered it.
    for held in (False, True):
        time.sleep(DOUBLE_CLICK_SECONDS + 0.1)  # pacing: the clicks must not join the last ones
        wayland.press()
        if held:
            requests.wait("move", "the program to ask sway for the move at the first press")
        wayland.release()
        wayland.press()
        if held:
            requests.wait("set_maximized", "the program to ask to maximise at the second press")
        wayland.release()
        requests.wait("set_maximized", "the program to ask to maximise at the double click")
        app.loop_answers()
        # The first press asks for a move, the second for nothing but the maximised state. sway gave
        # the window no maximised state, so the second double click asks to maximise again rather
        # than to restore.
        assert requests.take() == ["move", "set_maximized"], "held" if held else "quick"
        assert wayland.rect(wayland.view(app.identifier)) == place

    # No move is left behind: the pointer, moved with the button up, carries nothing, and the
    # page takes the next click.
    since = time.time()
    wayland.pointer_to(bar[0] + 150, bar[1] + 90)
    wayland.click(*page_point(wayland, wayland.view(app.identifier), "download"))
    e2e.wait_for(lambda: any(n["time"] >= since and n["summary"] == "Lumaro Calendar download complete"
                             for n in wayland.notifications()), 15, "the click on the page to start a download")
    assert wayland.rect(wayland.view(app.identifier)) == place
    view = wayland.view(app.identifier)
    assert view["visible"] is True and view["border"] in ("csd", "none")
    e2e.wait_for(lambda: grid_drawn(wayland, app.identifier), 10, "the page to be drawn as before")
    assert "unset_maximized" not in requests.take()

    # The bar's buttons ask the compositor the same way, which sway ignores for a floating window.
    for button, request in (("minimize", "set_minimized"), ("maximize", "set_maximized")):
        click_chrome(wayland, wayland.view(app.identifier), button)
        requests.wait(request, f"the {button} button to ask for it")
        app.loop_answers()
        assert requests.take() == [request], button
    assert wayland.view(app.identifier)["visible"] is True

    # And a press on the bar still moves the window.
    start_point = (place[0] + 300, place[1] + e2e.CHROME_BAR_HEIGHT // 2)
    wayland.drag(app.identifier, start_point, (start_point[0] + 100, start_point[1] + 50),
                 lambda: wayland.rect(wayland.view(app.identifier))[:2] == (place[0] + 100, place[1] + 50),
                 lambda: f"the window {place} to follow the drag by (100, 50) "
                         f"(now {wayland.rect(wayland.view(app.identifier))})")
    assert app.terminate() == 0
    assert toolkit_complaints(app) == []


# sway's answer to an activation with a token it gave out (focus_on_window_activation): by default
# it marks the window urgent; set to "focus", it gives the window the focus. A token it never gave
# out is refused either way. (A hidden window gains nothing from the token under sway 1.7: the
# program asks for the activation as it maps the window, sway drops a request for a surface not yet
# mapped, and focuses the new window anyway.)
@pytest.mark.parametrize("token, activation, urgent, focused", [
    ("not-a-compositor-token", "urgent", False, False),
    ("sway's", "urgent", True, False),
    ("sway's", "focus", False, True),
    ("not-a-compositor-token", "focus", False, False),
])
def test_a_reminder_click_activates_the_shown_window_with_the_compositors_token(start, wayland, provider,
                                                                                reminder_page, token, activation,
                                                                                urgent, focused):
    app = start()
    wayland.wait_view(app.identifier, what="the main window")
    reminder = e2e.wait_for(lambda: next((n for n in wayland.notifications() if n["time"] >= app.started and
                                          n["summary"] == "Standup"), None), 20, "the reminder")
    # Another program's window has the focus; the calendar's stays mapped behind it.
    if wayland.view(wl.OTHER_APP_ID) is None:
        wayland.other_window()
    wayland.focus(wl.OTHER_APP_ID)
    assert wayland.view(app.identifier)["focused"] is False
    wayland.swaymsg(f"focus_on_window_activation {activation}")
    try:
        since = time.time()
        wayland.invoke_notification_action(reminder, "default",
                                           wayland.activation_token() if token == "sway's" else token)
        assert provider.wait_report("reminder-clicked", since)["title"] == "Standup"

        def activated():
            view = wayland.view(app.identifier)
            return (view["urgent"], view["focused"]) == (urgent, focused) and view

        if urgent or focused:
            e2e.wait_for(activated, 10, lambda: f"sway to {activation} the window (now {wayland.view(app.identifier)})")
        else:
            # The program asks for the activation as it takes the click, before the page hears of
            # it; once its UI loop has turned again the request has gone to sway, which takes a
            # client's requests in order.
            app.loop_answers()
            assert activated(), wayland.view(app.identifier)
            assert wayland.view(wl.OTHER_APP_ID)["focused"] is True
    finally:
        wayland.swaymsg("focus_on_window_activation urgent")
    assert app.terminate() == 0
