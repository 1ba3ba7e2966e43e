"""A provider page that turns against the window: its frames (of another origin, sandboxed and
same-origin) navigate themselves, the top window and pop-ups to the chrome path, with and without a
click, and its own code makes up clicks on the bar, posts to the application's channel and navigates
there itself. None of it may refresh, minimise, maximise or close the window: only the bar's own
buttons, pressed by a person, act. Nor can its frames move the application to the other region or
send it back to the calendar as a sign-in would: only the main frame's own navigations do that."""
import json
import os
import time

import e2e_support as e2e
import fake_provider

# Four actions, each tried from three kinds of frame in three ways, in eight odd forms of the path,
# and four ways from the page.
EXPECTED_ATTEMPTS = 4 * 3 * 3 + 4 * 8 + 4 * 3


def assert_bar_still_acts(app, window):
    """The bar's own maximise button, pressed by a person, still works on the page."""
    app.click_chrome(window, "maximize")
    e2e.wait_for(lambda: app.is_maximized(window), 10, "the window to be maximised by its own button")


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

    # Downloads whose names try to leave the folder, hide characters or themselves, or exceed every
    # limit: each lands directly in Downloads as a new file, and the files already there stay.
    os.makedirs(app.downloads, exist_ok=True)
    victims = {"x": b"victim x", ".hidden": b"victim hidden", "download": b"victim download"}
    for name, data in victims.items():
        with open(os.path.join(app.downloads, name), "wb") as f:
            f.write(data)
    home_before = set(os.listdir(app.home))
    since = time.time()
    app.click_page(window, "odd")
    count = len(fake_provider.ODD_DOWNLOAD_NAMES)

    def notices():
        return [n for n in app.desktop.notifications() if n["time"] >= since and "download" in n["summary"]]

    done = e2e.wait_for(lambda: len(notices()) >= count and notices(), 30, lambda: f"{count} notices ({notices()})")
    assert all(n["summary"] == "Lumaro Calendar download complete" for n in done), done
    new = sorted(set(os.listdir(app.downloads)) - set(victims))
    assert len(new) == count, new
    contents = set()
    for name in new:
        path = os.path.join(app.downloads, name)
        assert os.path.isfile(path) and not os.path.islink(path), name
        assert len(name.encode()) <= 255 and "/" not in name and name not in (".", ".."), name
        assert not any(ord(c) < 0x20 or ord(c) == 0x7F for c in name), repr(name)
        with open(path, "rb") as f:
            contents.add(f.read())
    assert contents == {fake_provider.odd_download_body(i) for i in range(count)}
    for name, data in victims.items():
        with open(os.path.join(app.downloads, name), "rb") as f:
            assert f.read() == data, name
    assert set(os.listdir(app.home)) == home_before

    # The bar itself still works on that page.
    assert_bar_still_acts(app, window)
    assert app.terminate() == 0


def test_a_page_fighting_the_bar_keeps_it_and_stays_responsive(start_app, provider):
    app = start_app()
    window = app.wait_window()
    provider.wait_report("/calendar", app.started)

    since = time.time()
    app.click_page(window, "storm")
    provider.wait_report("/hostile/storm", since, timeout=15)
    provider.wait_report("storm-running", since, timeout=30)
    # While the page and the program fight over the bar, the page still takes a person's click.
    app.click_page(window, "answer")
    storm = provider.wait_report("storm-done", since, timeout=60)
    assert storm["clicked_during_storm"] is True, storm
    # The storm ran: the program put the bar back and the page took it away again, over and over
    # (a floor that shows it ran, not a rate, which is the machine's).
    assert storm["removals"] >= 20 and storm["mutations"] >= 20 * 51, storm
    # When it stopped, the bar came back once, at the root, with its stylesheet.
    assert storm["chrome_bars"] == 1 and storm["chrome_parent"] is True and storm["style"] is True, storm

    # Hundreds of large cookies: the cookie poll still saves them, and the window still answers.
    cookies = provider.wait_report("cookies-set", since, timeout=30)
    assert cookies["count"] >= 100, cookies

    def saved_bulk():
        text = app.cookie_file()
        return text and len([c for c in json.loads(text) if c["name"].startswith("bulk")]) >= 100

    e2e.wait_for(saved_bulk, 20, "the cookie poll to save the page's cookies")
    assert_bar_still_acts(app, window)
    assert app.terminate() == 0


def test_the_bar_comes_back_after_the_page_replaces_or_rewrites_its_document(start_app, provider):
    app = start_app()
    window = app.wait_window()
    provider.wait_report("/calendar", app.started)
    since = time.time()
    app.click_page(window, "rewrite")
    for step in ("root", "written"):
        report = provider.wait_report(f"rewrite-{step}", since, timeout=20)
        assert report["chrome_bars"] == 1 and report["chrome_parent"] is True, report
        assert report["style"] is True and report["toolbar_style"] is True, report
    # And its buttons still act.
    assert_bar_still_acts(app, window)
    assert app.terminate() == 0


def test_frames_neither_move_the_region_nor_return_to_the_calendar(start_app, provider, workdir):
    config = provider.config["provider"]
    global_host, china_host = config["globalWebHost"], config["chinaWebHost"]
    page = os.path.join(workdir, "region-frames.html")
    with open(page, "w", encoding="utf-8") as f:
        f.write(fake_provider.REGION_FRAMES_CALENDAR % {"china_host": china_host,
                                                         "china_domain": config["chinaServiceDomain"]})
    provider.serve_calendar(page)
    try:
        # Signed in, so that a return to the calendar would really load it.
        settings = json.dumps({"opacity": 1.0, "alwaysOnTop": False, "startMinimised": False,
                               "lumaroHost": global_host}, indent=2)
        app = start_app(files={"cookies.json": e2e.cookie_file_text(e2e.signed_in_cookies("bob"))},
                        settings=settings)
        app.wait_window()
        provider.wait_report("region-frames", app.started, host=global_host, user="bob")
        frame_hosts = (china_host, config["chinaServiceDomain"], global_host)
        for host in frame_hosts:
            provider.wait_request("/", app.started, host=host)

        # The base URL stayed on the global host: the tray's refresh loads the calendar there.
        since = time.time()
        app.tray_action("refresh")
        assert provider.wait_request("/calendar", since)["host"] == global_host

        def calendars():
            return [r["host"] for r in provider.requests(app.started) if r["path"] == "/calendar"]

        # The refreshed calendar's frames land again and, in frames, report 300 ms after that: well
        # past the 200 ms after which a landing of the main frame would have gone back to the calendar
        # (and taken the frames away with the page).
        for host in frame_hosts:
            report = e2e.wait_for(
                lambda: next((r for r in provider.reports(since) if r.get("page") == "/" and r["host"] == host), None),
                20, lambda: f"the frame on {host} to report (calendars loaded: {calendars()[:6]}...)")
            assert report["in_frame"] is True, report
        # The calendar was loaded twice, at the start and by the refresh, and never elsewhere.
        assert calendars() == [global_host, global_host], calendars()
        assert app.settings()["lumaroHost"] == global_host
        written = [json.loads(text).get("lumaroHost") for text in app.files.of("settings.json")]
        assert all(host == global_host for host in written), written
        assert app.terminate() == 0
    finally:
        provider.serve_calendar(None)
