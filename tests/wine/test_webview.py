"""The real program under wine with its web view: the NSIS installer puts it in place, the stand-in
WebView2 runtime (webview_support.py) takes the real loader's place beside it, and the fake
provider answers on the provider's host names over HTTPS in the prefix's network
(program_support.py). A user's way through the session, on one prefix and mostly one running
program, in this order: the stored session restored, the tray's sign-out, a sign-in saved in the
bytes the Linux program writes, the window chrome's channel, pop-ups and downloads, the region
remembered over a restart after the exit save, and the program ended at random moments while it
saves."""

import json
import os
import random
import shutil
import time
from pathlib import Path

import pytest

from conftest import IDENTIFIER, PRODUCT, StandInLog, fresh_prefix, run_sh_path, wait_for, windows_argv
from program_support import Program, ProviderHost, ReleaseNetwork, Screen, read_release_env
from session_files import (ACCOUNT_COOKIE, SESSION_COOKIE, SESSION_LIFETIME, cookie_file_text, cookie_header,
                           signed_in_cookies, stored_cookie)
from webview_support import StandInRun

RELEASE = read_release_env()
VERSION = RELEASE["LUMARO_WINE_VERSION"]
with open(Path(__file__).resolve().parents[2] / "app" / "config.json", encoding="utf-8") as _f:
    PROVIDER = json.load(_f)["provider"]
GLOBAL, CHINA = PROVIDER["globalWebHost"], PROVIDER["chinaWebHost"]
SIGN_IN_HOST = PROVIDER["signInHosts"][0]
CHROME_PATH = "/__lumaro_win_chrome__/"
RESTORED = "[cookies] restored persisted Tandor cookies"


def calendar(host):
    return f"https://{host}/calendar"


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    with open(RELEASE["LUMARO_RELEASE_CONFIG"], encoding="utf-8") as f:
        endpoint = json.load(f)["plugins"]["updater"]["endpoints"][0]
    net = ReleaseNetwork(tmp_path_factory.mktemp("network"), endpoint)
    provider = ProviderHost(net, net.folder / "provider", PROVIDER)
    try:
        net.start()
        provider.start()
        yield net, provider
    finally:
        provider.stop()
        net.stop()


@pytest.fixture(scope="module")
def provider(network):
    return network[1]


@pytest.fixture(scope="module")
def prefix(display, network):
    with fresh_prefix(display, network[0].command_prefix) as wine:
        yield wine


@pytest.fixture(scope="module")
def screen(display):
    return Screen(display)


class Session:
    """The installed program with the stand-in runtime beside it, and its runs: each start gets a
    control folder of its own, so that a run's records begin with its start."""

    def __init__(self, prefix, programs, packages, folder):
        self.prefix = prefix
        self.packages = packages
        self.folder = folder
        self.program = Program(prefix, programs, folder)
        self.browser = StandInLog(prefix, "default-browser")
        self.starts = 0
        self.run = None
        self.process = None

    def install(self, standin):
        self.prefix.run(self.program.programs / f"lumaro-calendar_{VERSION}_x64-setup.exe", "/S")
        shutil.copyfile(standin, self.program.layout.host_dir / "WebView2Loader.dll")
        # The default browser is the stand-in program: it records the address it is given.
        browser = self.prefix.windows_path(self.packages / "stand-in-2.0.7.exe").replace("\\", "\\\\")
        keys = "".join(f'[HKEY_CLASSES_ROOT\\{scheme}\\shell\\open\\command]\r\n@="\\"{browser}\\" \\"%1\\""\r\n'
                       for scheme in ("http", "https"))
        reg = self.folder / "default-browser.reg"
        reg.write_text("Windows Registry Editor Version 5.00\r\n\r\n" + keys, "utf-16")
        self.prefix.run("regedit", "/s", self.prefix.windows_path(reg))
        self.program.layout.data_dir.mkdir(parents=True, exist_ok=True)
        # A new prefix links the Downloads folder to the Linux home folder; the downloads of the
        # tests stay in the prefix.
        if self.downloads.is_symlink():
            self.downloads.unlink()
        self.downloads.mkdir(exist_ok=True)

    @property
    def downloads(self):
        return self.prefix.host_path(rf"{self.prefix.folder('USERPROFILE')}\Downloads")

    def start(self, *args, fail=None):
        """Starts the program; `fail` lists the HRESULTs the stand-in's next environment or
        controller creations answer."""
        self.starts += 1
        self.run = StandInRun(self.prefix, self.folder / f"run-{self.starts}", fail=fail)
        self.process = self.program.start(*args, env={**self.run.env, **self.browser.env})
        return self.run

    def opened(self):
        """The addresses the default browser was given."""
        return [windows_argv(line)[1] for _, _, line in self.browser.records()]

    def probe(self, *args):
        return self.prefix.run(self.packages / "desktop-probe.exe", *args, timeout=60).stdout.splitlines()

    def balloons(self):
        """The texts of the tray balloons on the screen."""
        return self.probe("balloons")

    def window(self):
        """The main window's state as Windows has it: {"visible", "minimised", "maximised"} (each
        True or False), or None when there is no window."""
        state = dict(line.split() for line in self.probe("window", PRODUCT))
        return {name: value == "yes" for name, value in state.items()} or None

    def kill(self):
        """Ends the program at once, as TerminateProcess does, and waits until wine has closed its
        handles: until then its single-instance mutex keeps the next start from running."""
        self.program.kill()
        wait_for(lambda: self.probe("mutex", f"Local\\{IDENTIFIER}.") == ["free"], 30,
                 "the killed program's mutex to go")

    def text(self, name):
        path = self.program.layout.data_dir / name
        return path.read_text("utf-8") if path.exists() else None

    def settings(self):
        return json.loads(self.text("settings.json"))

    def write(self, name, text):
        (self.program.layout.data_dir / name).write_text(text, "utf-8")


@pytest.fixture(scope="module")
def session(prefix, programs, packages, tmp_path_factory):
    standin = run_sh_path("LUMARO_WEBVIEW2_STANDIN_DLL")
    s = Session(prefix, programs, packages, tmp_path_factory.mktemp("session"))
    s.install(standin)
    yield s
    if s.program.pids():
        s.program.kill()


def store_session(session, user, host, expires):
    """Leaves `user` signed in on `host` in the data folder, for the next start; the cookies stored."""
    stored = signed_in_cookies(user)
    for cookie in stored:
        cookie["expirationDate"] = expires
    session.write("cookies.json", cookie_file_text(stored))
    session.write("settings.json", json.dumps({"opacity": 1.0, "alwaysOnTop": False, "startMinimised": False,
                                               "lumaroHost": host}, indent=2))
    return stored


def first_navigation(run, timeout=60):
    """The run's first navigation away from the program's own loading page: its index among the
    run's records, and its record."""
    def found():
        return next(((i, r) for i, r in enumerate(run.records())
                     if r.get("call") == "Navigate" and not r["uri"].startswith("lumaro:")), None)
    return wait_for(found, timeout, lambda: f"the first navigation (last records: {run.records()[-5:]})")


def restored_cookies(run, until, since=0):
    """The cookies the restore put into the cookie manager between the records `since` and
    `until`: the (CreateCookie, AddOrUpdateCookie) pair of each, in order."""
    made, pairs = None, []
    for record in run.records()[since:until]:
        if record.get("call") == "CreateCookie":
            assert made is None, f"{made} was never added"
            made = record
        elif record.get("call") == "AddOrUpdateCookie":
            assert made is not None and record["name"] == made["name"], f"{record} was not the one made: {made}"
            pairs.append((made, record))
            made = None
    return pairs


def test_the_stored_session_goes_into_the_cookie_manager_before_the_first_navigation_to_its_region(
        session, provider, screen):
    expires = int(time.time()) + 86400 * 20
    stored = store_session(session, "bob", CHINA, expires)
    since = time.time()
    run = session.start()
    screen.wait_window(PRODUCT)

    index, navigation = first_navigation(run)
    assert navigation["uri"] == calendar(CHINA)
    # Each one whole, with every attribute of the file, before the next.
    restored = restored_cookies(run, index)
    assert len(restored) == len(stored), restored
    same_site = {"no_restriction": "none", "strict": "strict", "lax": "lax"}
    for cookie, (made, added) in zip(stored, restored):
        assert (made["name"], made["value"], made["domain"], made["path"]) == \
            (cookie["name"], cookie["value"], cookie["domain"], "/")
        assert (added["expires"], added["session"], added["http_only"], added["secure"], added["same_site"],
                added["result"]) == (expires, False, cookie["httpOnly"], cookie["secure"],
                                     same_site[cookie["sameSite"]], "0x00000000"), added
    # The cookie manager's adding has no answer of its own: the navigation waits for a listing of
    # the store, after the last add, that shows the sign-in cookies.
    last_add = max(i for i, r in enumerate(run.records()[:index]) if r.get("call") == "AddOrUpdateCookie")
    confirmations = [r for r in run.records()[last_add:index] if r.get("event") == "GetCookiesCompleted"]
    assert confirmations and {SESSION_COOKIE, ACCOUNT_COOKIE} <= set(confirmations[-1]["names"]), confirmations
    wait_for(lambda: RESTORED in session.program.log_lines(), 30, "the restore's line")
    assert provider.wait_request("/calendar", since, host=CHINA) == provider.requests(since)[0]
    run.wait_loaded(calendar(CHINA))


def test_the_tray_sign_out_leaves_no_session_in_the_store_or_the_file(session, provider, screen):
    run = session.run
    mark = run.mark()
    screen.choose_from_tray("Sign Out")
    wait_for(lambda: session.text("cookies.json") == "[]", 30, "cookies.json to hold no session")
    run.wait_call("ClearBrowsingDataAll", mark)
    # Back on the calendar it showed, signed out.
    assert run.wait_call("Navigate", mark)["uri"] == calendar(CHINA)
    since = time.time()
    run.user_navigation(calendar(GLOBAL))
    carried = cookie_header(provider.wait_request("/calendar", since, host=GLOBAL))
    assert not {ACCOUNT_COOKIE, SESSION_COOKIE, "dslang"} & set(carried), carried
    assert session.text("cookies.json") == "[]"
    screen.wait_window(PRODUCT)


def test_a_sign_in_on_the_provider_pages_is_saved_within_one_poll_in_the_bytes_of_the_linux_program(
        session, provider):
    run = session.run
    mark = run.mark()
    run.user_navigation(f"https://{SIGN_IN_HOST}/login?user=alice")
    run.wait_loaded(f"https://{SIGN_IN_HOST}/login?user=alice", mark)
    mark = run.mark()
    run.user_navigation(f"https://{SIGN_IN_HOST}/login", post="user=alice")
    # The provider's pages end on the bare root of the service host.
    run.wait_loaded(f"https://{GLOBAL}/", mark)
    landed = time.time()
    text = wait_for(lambda: session.text("cookies.json") not in (None, "[]") and session.text("cookies.json"),
                    5 + 2, "the sign-in in cookies.json within one poll")
    saved = time.time()

    expected = {
        SESSION_COOKIE: stored_cookie(SESSION_COOKIE, "svc-alice", ".tandor.com", same_site="no_restriction",
                                      expires=int(landed) + SESSION_LIFETIME),
        ACCOUNT_COOKIE: stored_cookie(ACCOUNT_COOKIE, "acct-alice", ".tandorid.com", same_site="strict",
                                      expires=int(landed) + 2592000),
        "dslang": stored_cookie("dslang", "en-US", GLOBAL, http_only=False, expires=int(landed) + 31536000),
    }
    listed = json.loads(text)
    assert sorted(c["name"] for c in listed) == sorted(expected)
    in_file_order = []
    for cookie in listed:
        want = dict(expected[cookie["name"]])
        # The expiries count from moments of the sign-in that the test sees only roughly.
        assert abs(cookie["expirationDate"] - want["expirationDate"]) <= saved - landed + 15, cookie
        want["expirationDate"] = cookie["expirationDate"]
        in_file_order.append(want)
    assert text == cookie_file_text(in_file_order)
    # From the bare root the view went back to the calendar, now on the global host.
    run.wait_call("Navigate", mark, uri=calendar(GLOBAL))
    assert session.settings()["lumaroHost"] == GLOBAL


# The window chrome's channel: the bar's script posts its actions after the secret of the
# program's first document-creation script, from the top document. The same text from anywhere
# else is no action.
FORGED = {
    "page code": dict(secret=False),
    "a sub-frame": dict(frame="sub"),
    "another origin": dict(source="https://unrelated.example/calendar"),
    "a page the view does not show": dict(source=f"https://{GLOBAL}/other"),
}


SHOWN = {"visible": True, "minimised": False, "maximised": False}


@pytest.mark.parametrize("sender", list(FORGED))
def test_a_chrome_action_from_anywhere_but_the_bar_does_nothing(session, sender):
    run = session.run
    assert session.window() == SHOWN
    fields = dict(FORGED[sender])
    post = run.post_from_app_script if fields.pop("secret", True) else run.post_from_page
    mark = run.mark()
    for action in ("close", "minimize", "maximize", "refresh"):
        post(CHROME_PATH + action, **fields)
    # A sub-frame's message reaches the frame's own event, which the program does not take.
    wait_for(lambda: len(run.events("WebMessageReceived", mark) + run.events("WebMessageNotRaised", mark)) == 4, 30,
             "the four messages to arrive")
    # The program takes the messages in turn: once a genuine refresh after them has gone out, the
    # forged ones have had their chance.
    run.post_from_app_script(CHROME_PATH + "refresh")
    run.wait_call("Navigate", mark)
    assert len(run.calls("Navigate", mark)) == 1
    assert session.window() == SHOWN


def test_the_bar_s_actions_act_when_they_come_through_the_app_channel_from_the_top_frame(session, prefix):
    run = session.run
    mark = run.mark()
    run.post_from_app_script(CHROME_PATH + "refresh")
    assert run.wait_call("Navigate", mark)["uri"] == calendar(GLOBAL)

    def becomes(**state):
        wait_for(lambda: session.window() == {**SHOWN, **state}, 10,
                 lambda: f"the window to be {state or 'shown'} (it is {session.window()})")

    run.post_from_app_script(CHROME_PATH + "maximize")
    becomes(maximised=True)
    run.post_from_app_script(CHROME_PATH + "maximize")
    becomes()
    for action, state in (("minimize", dict(minimised=True)), ("close", dict(visible=False))):
        run.post_from_app_script(CHROME_PATH + action)
        becomes(**state)
        # Still running: a second start brings the window back.
        prefix.run(session.program.path, check=False, timeout=60)
        becomes()


def test_hidden_in_the_tray_the_engine_is_asked_to_keep_less_memory_until_shown(session, prefix):
    run = session.run
    mark = run.mark()
    run.post_from_app_script(CHROME_PATH + "close")
    wait_for(lambda: session.window() == {**SHOWN, "visible": False}, 10,
             lambda: f"the window to be hidden (it is {session.window()})")
    run.wait_call("put_MemoryUsageTargetLevel", mark, timeout=10, level="low")
    mark = run.mark()
    prefix.run(session.program.path, check=False, timeout=60)
    wait_for(lambda: session.window() == SHOWN, 10, lambda: f"the window to be shown (it is {session.window()})")
    run.wait_call("put_MemoryUsageTargetLevel", mark, timeout=10, level="normal")
    assert [c["level"] for c in run.calls("put_MemoryUsageTargetLevel", mark)] == ["normal"]


def test_a_navigation_to_the_chrome_path_is_cancelled_and_does_nothing(session, provider):
    run = session.run
    since, mark = time.time(), run.mark()
    uri = f"https://{GLOBAL}{CHROME_PATH}close"
    run.user_navigation(uri)
    assert run.wait_event("NavigationStarting", mark, uri=uri)["cancel"] is True
    # A navigation after it went out; the cancelled one never did.
    run.user_navigation(calendar(GLOBAL))
    provider.wait_request("/calendar", since, host=GLOBAL)
    assert [r["path"] for r in provider.requests(since) if CHROME_PATH in r["path"]] == []
    assert session.window() == SHOWN


def test_sign_in_pop_ups_load_in_the_main_view_and_other_pop_ups_go_to_the_default_browser(session, provider):
    run = session.run
    session.browser.clear()
    mark = run.mark()
    pop_ups = {
        f"https://{SIGN_IN_HOST}/login?user=carol": "main view",
        f"https://{GLOBAL}/other": "main view",
        "about:blank": None,
        "https://unrelated.example/page?x=1": "default browser",
    }
    for uri in pop_ups:
        run.command("new-window", uri=uri)
    wait_for(lambda: len(run.events("NewWindowRequested", mark)) == len(pop_ups), 30, "the pop-ups")
    in_browser = [uri for uri, where in pop_ups.items() if where == "default browser"]
    wait_for(lambda: session.opened() == in_browser, 30, lambda: f"the default browser (given {session.opened()})")
    # Each is loaded from a thread of its own, so in either order.
    in_view = sorted(uri for uri, where in pop_ups.items() if where == "main view")
    wait_for(lambda: sorted(c["uri"] for c in run.calls("Navigate", mark)) == in_view, 30,
             lambda: f"the pop-ups in the main view (navigations: {run.calls('Navigate', mark)})")
    # None opened a window of the runtime's own either.
    answers = run.events("NewWindowAnswered", mark)
    assert len(answers) == len(pop_ups) and all(a["outcome"] == "nothing opened" for a in answers), answers
    assert session.opened() == in_browser


@pytest.mark.parametrize("outcome, balloon", [
    ("completed", "{} saved to Downloads"),
    ("interrupted", "Could not download {}"),
])
def test_a_download_lands_in_the_downloads_folder_with_a_notification_or_leaves_nothing(
        session, outcome, balloon):
    run = session.run
    folder = session.downloads
    before = set(folder.iterdir())
    name = f"report-{outcome}.pdf"
    mark = run.mark()
    run.command("download", uri=f"https://{GLOBAL}/download/report.pdf", name=name, outcome=outcome)
    # The program's destination is one the engine may take: nothing is there yet.
    answered = run.wait_event("DownloadAnswered", mark)
    assert (answered["cancel"], answered["path_existed"]) == (False, False), answered
    wait_for(lambda: balloon.format(name) in session.balloons(), 30,
             lambda: f"the balloon {balloon.format(name)!r} (shown: {session.balloons()})")
    added = set(folder.iterdir()) - before
    if outcome == "completed":
        assert added == {folder / name}
        assert (folder / name).read_bytes() == b"%PDF-1.4 fake report\n"
    else:
        assert added == set()


def test_a_region_switch_is_remembered_over_a_restart_after_the_exit_save(session, screen):
    run = session.run
    mark = run.mark()
    run.user_navigation(calendar(CHINA))
    run.wait_loaded(calendar(CHINA), mark)
    wait_for(lambda: session.settings().get("lumaroHost") == CHINA, 10, "lumaroHost to follow the page")
    cookies = session.text("cookies.json")

    # The exit save is told from the poll's by its moment: the Quit comes right after a listing of
    # the poll, the next one of which is five seconds away. A listing that follows a second
    # without any is the poll's: the saves of a page load list at its end.
    listed = {"count": len(run.calls("GetCookies")), "at": time.monotonic()}

    def poll_listed():
        count, now = len(run.calls("GetCookies")), time.monotonic()
        if count == listed["count"]:
            return False
        quiet = now - listed["at"] >= 1
        listed.update(count=count, at=now)
        return quiet
    wait_for(poll_listed, 15, "a listing of the cookie poll")
    mark = run.mark()
    screen.choose_from_tray("Quit")
    assert session.process.wait(timeout=30) == 0
    # The exit save listed the view's cookies; with nothing changed since the last save it wrote
    # nothing.
    assert run.calls("GetCookies", mark)
    assert [line for line in session.program.log_lines() if line.startswith("[cookies] persist")] == []
    assert session.text("cookies.json") == cookies

    run = session.start()
    _, navigation = first_navigation(run)
    assert navigation["uri"] == calendar(CHINA)
    wait_for(lambda: session.program.log_lines().count(RESTORED) == 2, 30, "the second restore")


def test_ended_at_random_moments_while_saving_it_keeps_its_files_whole_and_the_session(session):
    seed = os.environ.get("LUMARO_KILL_SEED", str(time.time_ns()))
    print(f"LUMARO_KILL_SEED={seed}")
    rng = random.Random(seed)
    saved = set()
    for round_ in range(30):
        run = session.run
        index, _ = first_navigation(run)
        # Still signed in: the restore put the session's cookies in before the first navigation.
        added = [added["name"] for _, added in restored_cookies(run, index) if added["result"] == "0x00000000"]
        assert {SESSION_COOKIE, ACCOUNT_COOKIE} <= set(added), (round_, added)

        # The session changes (the page a sign-in lands on saves it) and the region moves (each move
        # saves the settings), one load after the other; the program is ended after a random
        # number of them, a random moment into the next.
        steps = [(f"https://{GLOBAL}/auth/complete?user=r{round_}", f"https://{GLOBAL}/"),
                 (calendar(CHINA), calendar(CHINA)), (calendar(GLOBAL), calendar(GLOBAL))] * 2
        loads = rng.randrange(len(steps))
        for uri, landing in steps[:loads]:
            mark = run.mark()
            run.user_navigation(uri)
            run.wait_loaded(landing, mark)
        run.user_navigation(steps[loads][0])
        time.sleep(rng.uniform(0, 0.3))
        session.kill()

        cookies = {c["name"]: c["value"] for c in json.loads(session.text("cookies.json"))}
        assert {ACCOUNT_COOKIE, SESSION_COOKIE} <= set(cookies), (round_, cookies)
        saved.add(cookies[SESSION_COOKIE])
        assert isinstance(json.loads(session.text("settings.json")), dict)
        session.start()
    index, _ = first_navigation(session.run)
    assert restored_cookies(session.run, index)
    # The rounds ended the program while it was saving: many of their sign-ins reached the file.
    assert len(saved) >= 10, saved


# The faults a first reading of the WebView2 reference found in the program, each as it is mended.

HANG = "[lumaro] the page is not responding; waiting"
RESPONDS = "[lumaro] the page responds again"
HANG_RELOAD = "[lumaro] the page did not respond for 30 s; reloading"


def start_afresh(session, fail=None):
    """Quits the running program, if any, and starts it again signed in on the global host."""
    if session.program.pids():
        session.prefix.run(session.program.path, "--quit", check=False, timeout=60)
        wait_for(lambda: not session.program.pids(), 30, "the program to quit")
    store_session(session, "dora", GLOBAL, int(time.time()) + 86400 * 20)
    return session.start(fail=fail)


def new_log_lines(session, since):
    return session.program.log_lines()[since:]


def test_the_first_page_comes_only_after_every_document_script_was_added(session, screen):
    run = start_afresh(session)
    screen.wait_window(PRODUCT)
    first = wait_for(lambda: next((i for i, r in enumerate(run.records()) if r.get("call") == "Navigate"), None), 60,
                     "the first navigation")
    added = run.calls("AddScriptToExecuteOnDocumentCreated")
    done = [i for i, r in enumerate(run.records()) if r.get("event") == "ScriptAdded"]
    assert len(added) >= 3 and len(done) == len(added), (added, done)
    assert max(done) < first, run.records()[:first + 1]
    # So the loading page is a document every script runs in, the chrome bar's among them.
    loading = run.wait_event("DocumentCreated", uri="lumaro://localhost/index.html")
    assert sorted(loading["scripts"]) == sorted(e["id"] for e in run.events("ScriptAdded"))
    run.wait_loaded(calendar(GLOBAL))


def test_a_server_s_error_page_is_shown_as_it_came_and_its_load_is_reported(session):
    run = session.run
    mark = run.mark()
    missing = f"https://{GLOBAL}/favicon.ico"  # the fake provider's one 404
    run.user_navigation(missing)
    completed = run.wait_loaded(missing, mark)
    assert (completed["is_success"], completed["http_status"]) == (False, 404)
    # The page-load callback heard the end: it runs the page scripts on what came.
    wait_for(lambda: run.calls("ExecuteScript", run.records().index(completed)), 10, "the page scripts on the 404")
    # The program's failure page never came: no navigation of its own followed.
    run.user_navigation(calendar(GLOBAL))
    run.wait_loaded(calendar(GLOBAL), mark)
    assert run.calls("Navigate", mark) == []


def test_a_short_hang_is_waited_out_and_reloads_nothing(session):
    run = session.run
    mark, lines = run.mark(), len(session.program.log_lines())
    run.command("process-failed", kind="render-unresponsive")
    wait_for(lambda: HANG in new_log_lines(session, lines), 20, "the hang's line")
    # The engine says it again every 5 s while the page stays stuck; then the page answers.
    wait_for(lambda: len(run.events("ProcessFailed", mark)) >= 3, 20, "three reports of the hang")
    run.command("responsive")
    wait_for(lambda: RESPONDS in new_log_lines(session, lines), 30, "the end of the hang")
    assert run.calls("Reload", mark) == [] and run.calls("Navigate", mark) == []
    assert new_log_lines(session, lines).count(HANG) == 1


def test_a_long_hang_reloads_the_page_once_and_counts_as_no_crash(session):
    run = session.run
    mark, lines = run.mark(), len(session.program.log_lines())
    run.command("process-failed", kind="render-unresponsive")
    wait_for(lambda: HANG_RELOAD in new_log_lines(session, lines), 45, "the reload of the stuck page")
    wait_for(lambda: run.calls("Reload", mark) or run.calls("Navigate", mark), 10, "the reload")
    run.command("responsive")
    # A crash now is the first one: the page is loaded again, not given up on.
    mark = run.mark()
    run.command("process-failed", kind="render-exited")
    wait_for(lambda: run.calls("Reload", mark) or run.calls("Navigate", mark), 20, "the load after the crash")
    assert not any("error.html" in c.get("uri", "") for c in run.calls("Navigate", mark))
    assert new_log_lines(session, lines).count(HANG_RELOAD) == 1


def test_a_browser_process_that_ended_is_started_again_with_the_session(session):
    run = session.run
    mark, lines = run.mark(), len(session.program.log_lines())
    run.command("process-failed", kind="browser-exited")
    created = run.wait_event("ControllerCreated", mark, timeout=30)
    start = run.records().index(created)
    navigation = run.wait_call("Navigate", start, uri=calendar(GLOBAL), timeout=60)
    restored = restored_cookies(run, run.records().index(navigation), since=start)
    names = {added["name"] for _, added in restored if added["result"] == "0x00000000"}
    assert {SESSION_COOKIE, ACCOUNT_COOKIE} <= names, restored
    wait_for(lambda: RESTORED in new_log_lines(session, lines), 30, "the restore's line")
    # The poll reaches the new view.
    run.wait_call("GetCookies", run.mark(), timeout=15)
    assert not [line for line in new_log_lines(session, lines) if line.startswith("[cookies] poll")]


def test_a_download_that_cannot_be_given_a_place_is_reported(session):
    run = session.run
    folder = session.downloads
    kept = folder.with_name("Downloads.kept")
    # A file where the Downloads folder should be: no name can be reserved there.
    folder.rename(kept)
    folder.write_text("not a folder")
    try:
        mark = run.mark()
        run.command("download", uri=f"https://{GLOBAL}/download/report.pdf", name="nowhere.pdf", outcome="completed")
        assert run.wait_event("DownloadAnswered", mark)["cancel"] is True
        wait_for(lambda: any("Could not download" in b for b in session.balloons()), 30,
                 lambda: f"the failure's balloon (shown: {session.balloons()})")
    finally:
        folder.unlink()
        kept.rename(folder)


def test_the_engine_hears_of_every_move_of_the_window(session, screen):
    run = session.run
    window = screen.wait_window(PRODUCT)
    mark = run.mark()
    x, y, _, _ = screen.geometry(window)
    screen.xdotool("windowmove", window, x + 40, y + 30)
    run.wait_call("NotifyParentWindowPositionChanged", mark, timeout=10)


def test_a_zoom_the_program_makes_is_remembered(session):
    run = session.run
    run.command("key", vk=0xBB, ctrl=True)  # Ctrl and "=" (VK_OEM_PLUS)
    wait_for(lambda: session.settings().get("zoomLevel") == pytest.approx(1.1), 10,
             lambda: f"zoomLevel 1.1 in settings.json ({session.settings()})")
    run.command("key", vk=0x30, ctrl=True)  # Ctrl and 0
    wait_for(lambda: session.settings().get("zoomLevel", 1.0) == pytest.approx(1.0), 10, "the zoom reset")


@pytest.mark.parametrize("failures, logged", [
    (["0x8007139F", "0x800700AA"], ["create environment: ", "trying again (1 of 5)", "trying again (2 of 5)"]),
    (["0", "0x800700AA"], ["create controller: ", "trying again (1 of 5)"]),
], ids=["environment", "controller"])
def test_an_engine_still_busy_at_start_is_tried_again(session, failures, logged):
    lines = len(session.program.log_lines())
    run = start_afresh(session, fail=failures)
    run.wait_loaded(calendar(GLOBAL), timeout=60)
    new = new_log_lines(session, lines)
    for text in logged:
        assert any(text in line for line in new), (text, new)
    assert not any("Runtime is missing" in line for line in new)


def test_any_other_start_failure_shows_its_own_cause(session, screen):
    lines = len(session.program.log_lines())
    run = start_afresh(session, fail=["0x80070005"])
    wait_for(lambda: any(line.startswith("[lumaro] web view: create environment: ") and "0x80070005" in line
                         for line in new_log_lines(session, lines)), 30,
             lambda: f"the cause on standard error ({new_log_lines(session, lines)})")
    assert not any("Runtime is missing" in line for line in new_log_lines(session, lines))
    window = screen.wait_window(PRODUCT)
    assert run.calls("Navigate") == []
    # The window offers to try again (its button below the text, in the middle); with nothing
    # failing now, the session and the calendar come as at start.
    mark = run.mark()
    x, y, width, height = screen.geometry(window)
    top = max(24, (height - 72 - 32 - 24) // 2)
    screen.xdotool("mousemove", x + width // 2, y + top + 72 + 12 + 16)
    screen.xdotool("click", 1)
    navigation = run.wait_call("Navigate", mark, uri=calendar(GLOBAL), timeout=60)
    names = {added["name"] for _, added in restored_cookies(run, run.records().index(navigation), since=mark)}
    assert {SESSION_COOKIE, ACCOUNT_COOKIE} <= names
    run.wait_loaded(calendar(GLOBAL), mark)


# The page's notifications and its requests for permissions.

QUESTION = f"{PRODUCT} — Camera and Microphone"


def running(session, screen):
    """The program as the tests before left it, or, when these run alone, started afresh."""
    if session.run is None or not session.program.pids():
        start_afresh(session)
        session.run.wait_loaded(calendar(GLOBAL), timeout=60)
    if session.window() != SHOWN:
        # A second start brings the window back.
        session.prefix.run(session.program.path, check=False, timeout=60)
        wait_for(lambda: session.window() == SHOWN, 10, lambda: f"the window to be shown ({session.window()})")
    return session.run


def wait_balloon(session, text, timeout=30):
    """The centre (x, y) on the screen of the shown balloon whose text is `text`."""
    def centre():
        found = [line.split()[1:] for line in session.probe("balloon", text) if line.startswith("centre ")]
        return found and tuple(int(n) for n in found[0])
    return wait_for(centre, timeout, lambda: f"the balloon {text!r} (shown: {session.balloons()})")


def test_a_page_notification_is_the_program_s_balloon_until_a_newer_of_its_tag_or_the_page_s_close(
        session, screen):
    run = running(session, screen)
    mark = run.mark()
    run.command("notification", title="Stand-up in 5 minutes", body="Room 4, 10:00", tag="event-1")
    assert run.wait_event("NotificationAnswered", mark)["handled"] is True
    # The probe reads a balloon's text, its body; the title is drawn only.
    wait_balloon(session, "Room 4, 10:00")
    run.wait_call("Notification.ReportShown", mark, title="Stand-up in 5 minutes")

    # The newer one of the tag takes the place of the earlier; the page's close then takes it away.
    run.command("notification", title="Stand-up now", body="Room 4, starting", tag="event-1")
    wait_balloon(session, "Room 4, starting")
    assert "Room 4, 10:00" not in session.balloons()
    run.command("close-notification", tag="event-1")
    run.wait_call("Notification.ReportClosed", mark, title="Stand-up now")
    wait_for(lambda: "Room 4, starting" not in session.balloons(), 10,
             lambda: f"the closed notification's balloon to go (shown: {session.balloons()})")


@pytest.mark.xfail(strict=True, reason="wine 8's tray takes a click on its balloon without telling the program "
                   "(no NIN_BALLOONUSERCLICK), so the click's way from the desktop cannot be shown here")
def test_a_click_on_a_notification_s_balloon_brings_the_window_forward_and_tells_the_page(session, screen):
    run = running(session, screen)
    run.post_from_app_script(CHROME_PATH + "close")
    wait_for(lambda: session.window() == {**SHOWN, "visible": False}, 10, "the window to be hidden")
    mark = run.mark()
    run.command("notification", title="Design review", body="Starts in 10 minutes", tag="event-2")
    x, y = wait_balloon(session, "Starts in 10 minutes")
    screen.xdotool("mousemove", x, y)
    screen.xdotool("click", 1)
    run.wait_call("Notification.ReportClicked", mark, title="Design review", timeout=10)
    wait_for(lambda: session.window() == SHOWN, 10, lambda: f"the window to be shown (it is {session.window()})")


def answered(run, since, count):
    """The first `count` PermissionAnswered events since `since`."""
    return wait_for(lambda: len(run.events("PermissionAnswered", since)) >= count
                    and run.events("PermissionAnswered", since)[:count], 30,
                    lambda: f"{count} permission answers (records: {run.records()[since:][-6:]})")


# Each case asks from a provider host of its own, so that neither finds the other's answer.
@pytest.mark.parametrize("host, keys, state", [(GLOBAL, ("alt+a",), "allow"), (CHINA, ("Return",), "deny")],
                         ids=["allowed", "denied"])
def test_the_camera_and_microphone_are_asked_for_once_and_the_answer_is_remembered(
        session, screen, host, keys, state):
    run = running(session, screen)
    uri = calendar(host)
    mark = run.mark()
    # Both come before the user answers: one question answers the two.
    run.command("permission", kind="camera", uri=uri)
    run.command("permission", kind="microphone", uri=uri)
    box = screen.wait_window(QUESTION)
    assert list(screen.visible_windows().values()).count(QUESTION) == 1
    assert run.events("PermissionAnswered", mark) == []
    screen.press(box, *keys)
    screen.wait_gone(QUESTION)
    both = answered(run, mark, 2)
    assert [(a["kind"], a["state"], a["deferred"]) for a in both] == \
        [("camera", state, True), ("microphone", state, True)], both
    assert session.settings()["mediaPermissions"][host] == state

    # Asked again, the remembered answer comes at once, with no question.
    mark = run.mark()
    run.command("permission", kind="camera", uri=uri)
    again = answered(run, mark, 1)[0]
    assert (again["state"], again["deferred"]) == (state, True), again
    assert screen.find(QUESTION) is None


DENIED_WITHOUT_A_QUESTION = {
    "geolocation": ("geolocation", calendar(GLOBAL)),
    "clipboard": ("clipboard", calendar(GLOBAL)),
    "camera of another origin": ("camera", "https://unrelated.example/meet"),
    "camera over plain HTTP": ("camera", f"http://{GLOBAL}/calendar"),
    "notifications of another origin": ("notifications", "https://unrelated.example/meet"),
}


def test_notifications_of_the_provider_are_allowed_and_anything_else_is_denied_without_a_question(
        session, screen):
    run = running(session, screen)
    mark = run.mark()
    run.command("permission", kind="notifications", uri=calendar(GLOBAL))
    for kind, uri in DENIED_WITHOUT_A_QUESTION.values():
        run.command("permission", kind=kind, uri=uri)
    states = answered(run, mark, 1 + len(DENIED_WITHOUT_A_QUESTION))
    # Each is answered in its own time: the allowed one after a turn of the program's loop.
    assert sorted((a["kind"], a["uri"], a["state"]) for a in states) == \
        sorted([("notifications", calendar(GLOBAL), "allow")] +
               [(kind, uri, "deny") for kind, uri in DENIED_WITHOUT_A_QUESTION.values()]), states
    assert screen.find(QUESTION) is None
    # Settings hold no answer for an origin that was never asked.
    assert "unrelated.example" not in session.settings().get("mediaPermissions", {})
