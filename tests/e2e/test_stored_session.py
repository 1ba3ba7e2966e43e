"""Starts with a cookie file of a given content, and the exit while the save cannot finish."""
import json
import os
import signal

import pytest

import e2e_support as e2e
from e2e_support import ACCOUNT_COOKIE


def thread_names(pid):
    """The names of the threads of `pid`; none once it has ended."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []
    names = []
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/comm", encoding="utf-8") as f:
                names.append(f.read().strip())
        except OSError:
            continue
    return names


@pytest.mark.parametrize("content", ["{not json", "{}", "fractional"])
def test_unusable_cookie_file_starts_signed_out_and_is_replaced_by_the_next_save(start_app, provider, content):
    if content == "fractional":
        cookies = e2e.signed_in_cookies("bob")
        cookies[0]["expirationDate"] += 0.5
        content = e2e.cookie_file_text(cookies)
    app = start_app(files={"cookies.json": content})
    window = app.wait_window()
    provider.wait_report("/calendar", app.started, user="")
    assert app.cookie_lines() == ["[cookies] no persisted cookies"]
    assert app.cookie_file() == content

    e2e.sign_in(app, window)
    text = e2e.wait_for(lambda: app.cookie_file() != content and app.cookie_file(), 5, "the next save")
    cookies = json.loads(text)
    assert text == e2e.cookie_file_text(cookies)
    assert any(c["name"] == ACCOUNT_COOKIE and c["value"] == "acct-alice" for c in cookies)
    assert app.terminate() == 0


def test_stored_china_sign_in_wins_over_a_stored_global_preference(start_app, provider):
    china = e2e.signed_in_cookies("chen", account_domain=".tandorid.com.cn", service_domain=".tandor.com.cn")
    settings = json.dumps({"opacity": 1.0, "alwaysOnTop": False, "startMinimised": False,
                           "lumaroHost": provider.config["provider"]["globalWebHost"]}, indent=2)
    app = start_app(files={"cookies.json": e2e.cookie_file_text(china)}, settings=settings)
    china_host = provider.config["provider"]["chinaWebHost"]
    assert provider.wait_request("/calendar", app.started)["host"] == china_host
    provider.wait_report("/calendar", app.started, host=china_host, user="chen")
    assert app.settings()["lumaroHost"] == china_host
    assert app.terminate() == 0


def test_second_sigterm_while_the_exit_save_waits_is_let_through(start_app, provider):
    text = e2e.cookie_file_text(e2e.signed_in_cookies("bob"))
    app = start_app(files={"cookies.json": text})
    app.wait_window()
    provider.wait_report("/calendar", app.started, user="bob")
    # With the engine's network process stopped, the exit save waits for the cookie listing.
    network = app.network_process()
    os.kill(network, signal.SIGSTOP)
    try:
        app.process.send_signal(signal.SIGTERM)
        # The program took the request: its exit save has started (and waits for the listing).
        e2e.wait_for(lambda: "exit-persist" in thread_names(app.process.pid), 10, "the exit save's thread")
        # The loop answers after the request was handled, so it did not end with it.
        app.loop_answers()
        assert app.alive(), "the first exit request was not held back for the save"
        # Held back, the exit would wait for the save's 20 s limit on the UI's answer; the second
        # request ends the program well within terminate's bound.
        assert app.terminate(timeout=10) == 0
    finally:
        os.kill(network, signal.SIGKILL)
    assert app.cookie_file() == text
