"""A user's way through the session, step by step on one run: a first start without a session, the
sign-in through the provider's pop-up, the saved cookie file, the move to the China-mainland host,
the end by SIGTERM, and the next starts, which come back signed in. The tests run in this order
and share the run."""
import json
import time

import pytest

import e2e_support as e2e
from e2e_support import ACCOUNT_COOKIE, SESSION_COOKIE, SESSION_LIFETIME


@pytest.fixture(scope="module")
def journey(desktop, provider, workdir):
    open(provider.gate, "w").close()
    app = e2e.App(e2e.app_binary(), desktop, provider, workdir)
    yield app
    app.dispose()


@pytest.fixture(scope="module")
def state():
    return {}


def hosts(provider):
    return provider.config["provider"]["globalWebHost"], provider.config["provider"]["chinaWebHost"]


def test_first_start_finds_no_session(journey, provider, state):
    state["window"] = journey.wait_window()
    report = provider.wait_report("/calendar", journey.started)
    assert report["user"] == ""
    assert journey.cookie_lines() == ["[cookies] no persisted cookies"]
    assert journey.cookie_file() is None


def test_sign_in_pop_up_loads_in_the_main_window(journey, provider, state):
    since = time.time()
    journey.click_page(state["window"], "signin")
    report = provider.wait_report("/login", since)
    assert report["host"] == provider.config["provider"]["signInHosts"][0]
    assert report["in_frame"] is False
    assert journey.visible_windows() == [state["window"]]
    assert journey.opened() == []


def test_signing_in_lands_on_the_bare_root_and_returns_to_the_calendar(journey, provider, state):
    global_host, _ = hosts(provider)
    since = time.time()
    journey.click_page(state["window"], "submit")
    report = provider.wait_report("/calendar", since, user="alice")
    assert report["host"] == global_host
    requests = [r for r in provider.requests(since) if r["host"] == global_host]
    paths = [r["path"] for r in requests]
    assert paths[:3] == ["/auth/complete?user=alice", "/", "/calendar"], paths
    # The provider leaves the view on its start page; the application goes back to the calendar
    # after its 200 ms pause (how soon after depends on the machine).
    delay = requests[2]["time"] - requests[1]["time"]
    assert delay >= 0.15, delay
    state["signed_in"] = since


def test_sign_in_is_saved_at_once_in_the_exact_format(journey, provider, state):
    text = e2e.wait_for(journey.cookie_file, 5, "cookies.json")
    cookies = json.loads(text)
    assert text == e2e.cookie_file_text(cookies)
    assert all(list(c) == e2e.COOKIE_KEYS for c in cookies)
    # The provider's start page finished loading signed in, and that page load saved the session.
    saved_at = journey.files.first_written("cookies.json")
    assert saved_at - state["signed_in"] < 3
    by_name = {c["name"]: c for c in cookies}
    assert sorted(by_name) == sorted([SESSION_COOKIE, ACCOUNT_COOKIE, "dslang"])
    global_host, _ = hosts(provider)
    expected = {
        SESSION_COOKIE: ("https://tandor.com/", "svc-alice", ".tandor.com", True, True, "no_restriction"),
        ACCOUNT_COOKIE: ("https://tandorid.com/", "acct-alice", ".tandorid.com", True, True, "strict"),
        "dslang": (f"https://{global_host}/", "en-US", global_host, True, False, "lax"),
    }
    for name, (url, value, domain, secure, http_only, same_site) in expected.items():
        c = by_name[name]
        assert (c["url"], c["value"], c["domain"], c["path"], c["secure"], c["httpOnly"], c["sameSite"]) == \
            (url, value, domain, "/", secure, http_only, same_site), c
    # The session cookie has no expiry of its own: it is kept for 180 days from the save.
    assert abs(by_name[SESSION_COOKIE]["expirationDate"] - (saved_at + SESSION_LIFETIME)) <= 5
    assert abs(by_name[ACCOUNT_COOKIE]["expirationDate"] - (saved_at + 2592000)) <= 5
    assert journey.cookie_lines() == ["[cookies] no persisted cookies"]


def test_visiting_the_china_host_moves_the_base_url_and_is_remembered_once(journey, provider, state):
    global_host, china_host = hosts(provider)
    window = state["window"]
    before = journey.settings()
    assert before["lumaroHost"] == global_host
    since = time.time()
    journey.click_page(window, "china")
    provider.wait_report("/calendar", since, host=china_host)
    e2e.wait_for(lambda: journey.settings().get("lumaroHost") == china_host, 5, "lumaroHost to follow")
    # More pages of the same host change nothing more.
    moved = time.time()
    journey.click_page(window, "other")
    provider.wait_report("/other", moved, host=china_host)
    # The tray's refresh loads the base URL, which now lies on the China-mainland host.
    journey.tray_action("refresh")
    provider.wait_report("/calendar", moved, host=china_host)
    changes = e2e.settings_changes(before, journey.files.of("settings.json", since))
    assert [settings.get("lumaroHost") for settings in changes] == [china_host]


def test_bare_root_of_the_china_host_returns_to_its_calendar(journey, provider, state):
    _, china_host = hosts(provider)
    since = time.time()
    journey.click_page(state["window"], "root")
    root = provider.wait_request("/", since, host=china_host)
    calendar = provider.wait_request("/calendar", root["time"], host=china_host)
    assert calendar["time"] - root["time"] >= 0.15
    provider.wait_report("/calendar", root["time"], host=china_host)


def test_sigterm_saves_the_latest_cookies_once_and_exits_with_zero(journey, provider, state):
    since = time.time()
    journey.click_page(state["window"], "prefs")
    # The page changed a cookie without loading anything; only the exit can have saved it.
    prefs = provider.wait_report("prefs", since)["prefs"]
    assert journey.terminate() == 0
    versions = journey.files.of("cookies.json", since)
    assert len(versions) == 1
    cookies = json.loads(journey.cookie_file())
    assert {"name": "tandor-prefs", "value": prefs, "domain": ".tandor.com.cn"}.items() <= \
        next(c for c in cookies if c["name"] == "tandor-prefs").items()
    assert journey.cookie_lines() == ["[cookies] no persisted cookies"]
    state["cookies"] = journey.cookie_file()


def test_next_start_begins_on_the_china_host_with_the_session_restored(start_app, journey, provider, state):
    _, china_host = hosts(provider)
    app = start_app(home=journey.home)
    first = provider.wait_request("/calendar", app.started)
    assert first["host"] == china_host
    count = len(json.loads(state["cookies"]))
    app.wait_stderr("[cookies] restored persisted Tandor cookies")
    assert app.cookie_lines() == [f"[cookies] applied {count} cookies from disk",
                                  "[cookies] restored persisted Tandor cookies"]
    assert app.terminate() == 0


def test_a_fresh_profile_comes_back_signed_in_from_the_cookie_file(start_app, provider, state):
    global_host, _ = hosts(provider)
    app = start_app(files={"cookies.json": state["cookies"]})
    report = provider.wait_report("/calendar", app.started, user="alice")
    assert report["host"] == global_host
    app.wait_stderr("[cookies] restored persisted Tandor cookies")
    count = len(json.loads(state["cookies"]))
    assert app.cookie_lines() == [f"[cookies] applied {count} cookies from disk",
                                  "[cookies] restored persisted Tandor cookies"]
    # The very first request already carried the session, the session cookie included, and no
    # sign-in page was shown on the way.
    requests = provider.requests(app.started)
    assert requests[0]["path"] == "/calendar" and requests[0]["host"] == global_host
    carried = e2e.cookie_header(requests[0])
    assert carried[SESSION_COOKIE] == "svc-alice" and carried["dslang"] == "en-US"
    signin_hosts = set(provider.config["provider"]["signInHosts"])
    assert [r for r in requests if r["host"] in signin_hosts and r["time"] <= report["time"]] == []
    assert app.terminate() == 0
