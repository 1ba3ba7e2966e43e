"""Reminders: a calendar page's notifications become the application's desktop notifications; a
click on one brings the hidden window up and tells the page, a newer one with the same tag takes
its place, and the page's close() takes it off the desktop."""
import time

import e2e_support as e2e
import fake_provider


def press(app, window, button):
    x, y, _, _ = app.geometry(window)
    px, py = fake_provider.REMINDER_BUTTONS[button]
    app.click_at(x + px, y + e2e.CHROME_BAR_HEIGHT + py)


def test_reminders_act_on_the_desktop(start_app, provider, desktop, reminder_page):
    signin_host = reminder_page
    app = start_app()
    window = app.wait_window()

    # The calendar holds the permission and hears so however it asks, before any gesture;
    # another origin's frame is denied it, also without a prompt.
    permission = provider.wait_report("reminder-permission", app.started, timeout=30)
    assert (permission["before"], permission["answer"], permission["queried"]) == ("granted",) * 3, permission
    frame = provider.wait_report("frame-permission", app.started, host=signin_host)
    assert (frame["before"], frame["answer"]) == ("denied", "denied"), frame

    def reminder(summary, since):
        return e2e.wait_for(lambda: next((n for n in desktop.notifications()
                                          if n["time"] >= since and n["summary"] == summary), None),
                            15, f"the notification {summary!r}")

    first = reminder("Standup", app.started)
    # Shown as the page wrote it, by a server that reads markup.
    assert first["body"] == "In 5 minutes: <b>Q&A</b> &amp; more"
    assert first["app_name"] == "Lumaro Calendar" and first["icon"] == app.identifier, first
    assert first["desktop_entry"] == app.identifier and "default" in first["actions"], first

    # A newer reminder with the same tag takes the older's place on the desktop.
    since = time.time()
    press(app, window, "move")
    moved = reminder("Standup moved", since)
    assert moved["id"] == first["id"] and moved["replaces_id"] == first["id"], moved

    # Hidden in the tray, a click on the reminder brings the window up with the focus, and the
    # page hears the click on the newer one.
    app.key(window, "ctrl+w")
    e2e.wait_for(lambda: app.map_state(window) != "IsViewable", 10, "the window to hide")
    # The server's activation token (on X11 a startup id stamped with the click's time) is
    # the display's for that.
    since = time.time()
    token = f"lumaro-reminder-{int(since)}_TIME{desktop.server_time()}"
    desktop.invoke_notification_action(moved, "default", token)
    e2e.wait_for(lambda: app.map_state(window) == "IsViewable", 10, "the window to come back")
    clicked = provider.wait_report("reminder-clicked", since)
    assert clicked["title"] == "Standup moved", clicked
    e2e.wait_for(lambda: app.desktop.x("xdotool", "getactivewindow", check=False).strip() == str(window),
                 10, "the window to take the focus")
    leader = app.desktop.x("xprop", "-id", str(window), "WM_CLIENT_LEADER").split()[-1]
    assert f'"{token}"' in app.desktop.x("xprop", "-id", leader, "_NET_STARTUP_ID")

    # The page's close() takes its reminder off the desktop. The server closed the clicked one
    # itself, so the next reminder is a new notification.
    since = time.time()
    press(app, window, "move")
    again = reminder("Standup moved", since)
    assert again["id"] != moved["id"]
    # Nothing of this run was taken back so far: the replaced one stayed in place.
    assert not {first["id"], again["id"]} & set(desktop.closed_notifications())
    press(app, window, "close")
    e2e.wait_for(lambda: again["id"] in desktop.closed_notifications(), 10, "the reminder to leave the desktop")
    assert first["id"] not in desktop.closed_notifications()
    assert app.terminate() == 0

