"""The real program under wine, installed and used as a person would: the NSIS installer puts it
in place, it starts without the WebView2 runtime (no wine prefix has one) and says so in its
window, lives in the tray (whose menu opens on a left click, which also shows the window, and on a
right click), writes and removes its launch at login from the tray menu, keeps to one instance
(whose second starts also toggle its window and quit it), saves the session when the session of
Windows ends, refuses a tampered release and a release host whose certificate is bad or revoked, and
installs the next one through the installer, and the MSI installs and removes it. The release host answers over HTTPS in a network of the prefix's own
(program_support.py). The tests run in order and share the prefix and the running program."""

import json
import threading
import time
from pathlib import PureWindowsPath
from xml.etree import ElementTree

import pytest

from conftest import IDENTIFIER, PRODUCT, fresh_prefix, wait_for
from program_support import Program, ReleaseNetwork, Screen, manifest, read_release_env, sign

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = rf"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\{IDENTIFIER}"
RELEASE = read_release_env()
VERSION = RELEASE["LUMARO_WINE_VERSION"]
NEXT = RELEASE["LUMARO_WINE_NEXT_VERSION"]
SETUP = f"lumaro-calendar_{NEXT}_x64-setup.exe"
SETTINGS = '{\n  "opacity": 0.9,\n  "alwaysOnTop": false,\n  "startMinimised": false\n}'
COOKIES = json.dumps([{"url": "https://calendar.lumaro.test/", "name": "session", "value": "kept-through-updates",
                       "domain": ".lumaro.test", "path": "/", "secure": True, "httpOnly": True,
                       "expirationDate": 1900000000, "sameSite": "lax"}], indent=2)
# The exit sequence's save without a WebView2 runtime: there are no cookies to list.
PERSIST_WITHOUT_RUNTIME = "[cookies] persist: cookies(): web view: the Microsoft Edge WebView2 Runtime is not installed"


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    with open(RELEASE["LUMARO_RELEASE_CONFIG"], encoding="utf-8") as f:
        endpoint = json.load(f)["plugins"]["updater"]["endpoints"][0]
    net = ReleaseNetwork(tmp_path_factory.mktemp("releases"), endpoint)
    try:
        net.start()
        yield net
    finally:
        net.stop()


@pytest.fixture(scope="module")
def prefix(display, network):
    with fresh_prefix(display, network.command_prefix) as wine:
        yield wine


@pytest.fixture(scope="module")
def screen(display):
    return Screen(display)


@pytest.fixture(scope="module")
def program(prefix, programs, tmp_path_factory):
    return Program(prefix, programs, tmp_path_factory.mktemp("program"))


class SetupWatch:
    """Records the command lines of the update's installer while it runs (a process of its own,
    which the program starts from the temporary folder and which ends a few seconds later)."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.seen = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)

    def _watch(self):
        while not self._stop.is_set():
            for _, command in self.prefix.process_table():
                if PureWindowsPath(command[0]).name.lower().endswith("-installer.exe") and command not in self.seen:
                    self.seen.append(command)
            time.sleep(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def test_the_program_declares_per_monitor_dpi_and_long_paths(programs):
    """The manifest built into each program: sharp on every monitor, and paths past MAX_PATH (a deep
    Downloads folder) where Windows allows them."""
    for program in sorted(programs.glob("lumaro-calendar-*.exe")):
        data = program.read_bytes()
        start = data.index(b"<assembly")
        text = data[start:data.index(b"</assembly>", start) + len(b"</assembly>")].decode("utf-8")
        settings = {element.tag.split("}")[1]: element.text
                    for element in ElementTree.fromstring(text).iter() if element.tag.endswith(("dpiAwareness", "longPathAware"))}
        assert settings == {"dpiAwareness": "PerMonitorV2", "longPathAware": "true"}, program.name


def test_installs_and_starts_with_the_runtime_window_and_the_tray_icon(prefix, programs, program, screen):
    prefix.run(programs / f"lumaro-calendar_{VERSION}_x64-setup.exe", "/S")
    assert program.layout.program.read_bytes() == program.build("nsis", VERSION)
    # A signed-in user's data, which nothing below may change.
    program.layout.data_dir.mkdir(parents=True, exist_ok=True)
    (program.layout.data_dir / "settings.json").write_text(SETTINGS, "utf-8")
    (program.layout.data_dir / "cookies.json").write_text(COOKIES, "utf-8")

    program.start()

    screen.wait_window(PRODUCT)
    screen.wait_window(Screen.TRAY)
    wait_for(lambda: any(line.startswith("[lumaro] the Microsoft Edge WebView2 Runtime is missing")
                         for line in program.log_lines()), 30, "the log line about the missing runtime")
    assert len(program.pids()) == 1


def test_start_minimised_writes_and_removes_the_run_value(prefix, program, screen):
    screen.choose_from_tray("Start Minimised")
    value = wait_for(lambda: prefix.reg_query(RUN_KEY, PRODUCT), 30, "the Run value")
    assert value[PRODUCT] == ("REG_SZ", f'"{program.path}"')
    assert json.loads(program.data("settings.json"))["startMinimised"] is True

    screen.choose_from_tray("Start Minimised")
    wait_for(lambda: prefix.reg_query(RUN_KEY, PRODUCT) is None, 30, "the Run value to go")
    assert json.loads(program.data("settings.json"))["startMinimised"] is False


def test_a_second_start_brings_the_hidden_window_back_and_ends(prefix, program, screen):
    window = screen.wait_window(PRODUCT)
    screen.press(window, "alt+F4")
    screen.wait_gone(PRODUCT)
    first = program.pids()

    second = prefix.run(program.path, "--any", "arguments", check=False, timeout=60)

    assert second.returncode == 0
    screen.wait_window(PRODUCT, timeout=10)
    assert program.pids() == first


def test_toggle_from_a_second_start_hides_and_shows_the_window(prefix, program, screen):
    first = program.pids()
    assert prefix.run(program.path, "--toggle", check=False, timeout=60).returncode == 0
    screen.wait_gone(PRODUCT)
    assert prefix.run(program.path, "--toggle", check=False, timeout=60).returncode == 0
    screen.wait_window(PRODUCT, timeout=10)
    assert program.pids() == first


def test_a_left_click_on_the_tray_icon_opens_the_menu_and_shows_the_window(program, screen):
    screen.press(screen.wait_window(PRODUCT), "alt+F4")
    screen.wait_gone(PRODUCT)

    # A right click only opens the menu. The window would be shown before the menu opened.
    menu = screen.open_tray_menu(button=3)
    assert screen.find(PRODUCT) is None
    screen.close_menu(menu)

    menu = screen.open_tray_menu(button=1)
    screen.wait_window(PRODUCT, timeout=10)
    # The window that came up did not close the menu.
    assert menu in screen.visible_windows()
    screen.close_menu(menu)
    assert screen.find(PRODUCT) is not None


def test_the_end_of_the_session_runs_the_exit_sequence_before_the_program_is_ended(prefix, program, screen):
    seen = len(program.log_lines())
    cookies = program.data("cookies.json")

    # wineboot asks every top-level window of each program whether the session may end, tells it
    # that it ends, and ends a program that is still running once it has answered, as Windows may.
    prefix.run("wineboot", "--end-session", "--shutdown", timeout=120)

    wait_for(lambda: not program.pids(), 30, "the program to end")
    assert program.log_lines()[seen:].count(PERSIST_WITHOUT_RUNTIME) == 1, program.log_lines()[seen:]
    assert program.data("cookies.json") == cookies

    # The next session starts it again.
    program.start()
    screen.wait_window(PRODUCT)
    screen.wait_window(Screen.TRAY)
    wait_for(lambda: len(program.pids()) == 1, 30, "one program")


def test_a_tampered_release_is_refused_and_nothing_is_started(prefix, programs, program, network, screen):
    genuine = programs / SETUP
    signature = sign(genuine, RELEASE["LUMARO_RELEASE_KEY"])
    tampered = bytearray(genuine.read_bytes())
    tampered[len(tampered) // 2] ^= 0xFF
    network.publish(manifest(NEXT, network.url(SETUP), signature), {SETUP: bytes(tampered)})
    running = program.pids()
    since = time.time()

    with SetupWatch(prefix) as setup:
        screen.choose_from_tray("Check for Updates")
        network.wait_request(f"/{SETUP}", since)
        screen.dismiss(f"{PRODUCT} \u2014 Update Failed")

    assert setup.seen == []
    failures = [line for line in program.log_lines() if line.startswith("[updater] install failed: ")]
    assert failures and "signature" in failures[-1], program.log_lines()[-5:]
    assert program.layout.program.read_bytes() == program.build("nsis", VERSION)
    assert program.pids() == running
    screen.dismiss(f"{PRODUCT} \u2014 Update Available")


# What the program may say about a bad certificate: Windows names the fault; wine 8.0 reports any
# of them as a failed secure channel.
REFUSALS = ("the server's certificate is not trusted", "the server's certificate names another host",
            "no secure connection could be made (the server's certificate may not be trusted)")
# The program asks about revocation itself, and names what it found on every system.
REVOKED = ("the server's certificate was revoked",)


# "revoked" must be the prefix's first look at that certificate: wine 8.0 keeps its answer about a
# revoked certificate as "not revoked" until the list's next update.
@pytest.mark.parametrize("certificate, refusals",
                         [("untrusted", REFUSALS), ("wrong-name", REFUSALS), ("revoked", REVOKED)],
                         ids=["untrusted", "wrong-name", "revoked"])
def test_a_release_host_with_a_bad_certificate_is_refused(program, network, screen, certificate, refusals):
    network.serve(certificate)
    try:
        since = time.time()
        seen = len(program.log_lines())
        screen.choose_from_tray("Check for Updates")
        screen.dismiss(f"{PRODUCT} \u2014 Check for Updates")
        failures = [line for line in program.log_lines()[seen:] if line.startswith("[updater] check failed: ")]
        prefix = f"[updater] check failed: GET {network.url('latest.json')}: "
        assert len(failures) == 1 and failures[0].removeprefix(prefix) in refusals, failures
        if certificate == "revoked":
            # Revocation is asked about once the handshake is over, and the request is closed then.
            # Wine's WinHTTP still sends the request it had ready, whose answer nobody reads; never
            # another one.
            assert [e["path"] for e in network.requests(since)] in ([], ["/latest.json"])
            # The answer came from the list the certificates name, fetched now or kept from before.
            assert network.revocation_requests(), "the revocation list was never fetched"
        else:
            assert network.requests(since) == [], "a request reached the host past its certificate"
    finally:
        network.serve("good")


def test_check_for_updates_installs_the_next_release_and_keeps_the_data(prefix, programs, program, network, screen):
    genuine = programs / SETUP
    network.publish(manifest(NEXT, network.url(SETUP), sign(genuine, RELEASE["LUMARO_RELEASE_KEY"])),
                    {SETUP: genuine.read_bytes()})
    settings, cookies = program.data("settings.json"), program.data("cookies.json")
    old = program.pids()
    since = time.time()

    with SetupWatch(prefix) as setup:
        screen.choose_from_tray("Check for Updates")
        network.wait_request(f"/{SETUP}", since)
        wait_for(lambda: not set(old) & set(program.pids()), 60, "the running program to end")
        new = wait_for(program.pids, 120, "the installer to start the new program")

    assert setup.seen, "no installer ran"
    # The installer as the updater starts it: passive, starting the program after an update
    # in place, with the program's own arguments (none) after /ARGS.
    assert [PureWindowsPath(setup.seen[0][0]).name, *setup.seen[0][1:]] == [
        f"{PRODUCT}-{NEXT}-installer.exe", "/P", "/R", "/UPDATE", "/ARGS"]
    assert program.layout.program.read_bytes() == program.build("nsis", NEXT)
    assert prefix.reg_query(UNINSTALL_KEY, "DisplayVersion") == {"DisplayVersion": ("REG_SZ", NEXT)}
    screen.wait_window(PRODUCT)
    assert len(new) == 1
    assert program.data("settings.json") == settings
    assert program.data("cookies.json") == cookies


def test_quit_from_a_second_start_ends_the_program_and_keeps_the_data(prefix, program, screen):
    assert prefix.run(program.path, "--quit", check=False, timeout=60).returncode == 0

    wait_for(lambda: not program.pids(), 30, "the program to end")
    screen.wait_gone(Screen.TRAY)
    assert program.data("cookies.json") == COOKIES.encode()

    uninstaller = program.layout.host_dir / "uninstall.exe"
    prefix.run(uninstaller, "/S")
    wait_for(lambda: not uninstaller.exists(), 60, "the uninstaller to remove itself")
    assert program.data("cookies.json") == COOKIES.encode()


def test_the_msi_installs_starts_and_removes_the_program(prefix, programs, program, screen):
    msi = prefix.windows_path(programs / f"lumaro-calendar_{VERSION}_x64_en-US.msi")
    prefix.run_command_line(f'msiexec /i "{msi}" /qn /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=""')

    assert program.layout.program.read_bytes() == program.build("msi", VERSION)
    wait_for(program.pids, 60, "the installed program to start")
    screen.wait_window(PRODUCT)
    screen.choose_from_tray("Quit")
    wait_for(lambda: not program.pids(), 30, "the program to end")

    prefix.run("msiexec", "/x", msi, "/qn")
    assert not program.layout.host_dir.exists()
    assert program.data("settings.json")
