"""One instance per user: a second start brings the running window forward and ends, also from
another session of the same user, which has a session bus of its own; with --toggle it hides a shown
window and brings back a hidden one, with --quit it quits the running copy; a start that cannot
reach the running copy says so and ends without touching its files."""
import os
import subprocess
import tempfile
import time
import types

import pytest

import e2e_support as e2e

ALREADY_RUNNING_EXIT_CODE = 75


@pytest.mark.parametrize("args", [[], ["--start-minimised"]])
def test_a_second_start_shows_the_running_window_and_ends(start_app, provider, args):
    since = time.time()
    first = start_app(args=["--start-minimised"])
    provider.wait_report("/calendar", since, timeout=30)
    assert first.visible_windows() == []

    # The same user starts the program again, with or without arguments.
    second = start_app(args=args, home=first.home)
    assert second.process.wait(15) == 0
    window = first.wait_window()
    assert first.map_state(window) == "IsViewable"
    assert first.alive()
    # The second start wrote nothing and opened no second web engine.
    assert second.stderr() == ""
    assert first.terminate() == 0


def test_toggle_hides_the_shown_window_and_brings_it_back(start_app, provider, desktop):
    since = time.time()
    first = start_app()
    window = first.wait_window()
    provider.wait_report("/calendar", since, timeout=30)

    hide = start_app(args=["--toggle"], home=first.home)
    assert hide.process.wait(15 * e2e.TIME_FACTOR) == 0
    e2e.wait_for(lambda: first.map_state(window) != "IsViewable", 10, "the window to hide")
    show = start_app(args=["--toggle"], home=first.home)
    assert show.process.wait(15 * e2e.TIME_FACTOR) == 0
    e2e.wait_for(lambda: first.map_state(window) == "IsViewable", 10, "the window to come back")

    # Minimised (here by the desktop) counts as hidden: the toggle brings it forward.
    first.desktop.x("xdotool", "windowminimize", str(window))
    e2e.wait_for(lambda: first.wm_state(window) == "Iconic", 10, "the window to be minimised")
    again = start_app(args=["--toggle"], home=first.home)
    assert again.process.wait(15 * e2e.TIME_FACTOR) == 0
    e2e.wait_for(lambda: first.wm_state(window) == "Normal" and first.map_state(window) == "IsViewable", 10,
                 "the window to come back")
    assert first.alive()
    assert len(desktop.tray_registrations(first.started)) == 1
    assert hide.stderr() == show.stderr() == again.stderr() == ""
    assert first.terminate() == 0


def test_quit_from_a_second_start_quits_the_running_copy_with_the_session_saved(start_app, provider):
    since = time.time()
    first = start_app(files={"cookies.json": e2e.cookie_file_text(e2e.signed_in_cookies("alice"))})
    first.wait_window()
    provider.wait_report("/calendar", since, user="alice", timeout=30)

    quit = start_app(args=["--quit"], home=first.home)
    assert quit.process.wait(15 * e2e.TIME_FACTOR) == 0
    assert first.process.wait(30 * e2e.TIME_FACTOR) == 0
    assert "svc-alice" in first.cookie_file()


def test_a_first_start_with_quit_starts_as_usual(start_app, provider):
    since = time.time()
    app = start_app(args=["--quit"])
    window = app.wait_window()
    provider.wait_report("/calendar", since, timeout=30)
    assert app.map_state(window) == "IsViewable"
    assert app.alive()
    assert app.terminate() == 0


@pytest.fixture
def other_session(workdir, desktop):
    """A second session of the same user on the same display: a session bus of its own, with a tray
    watcher that logs the icons registered there."""
    folder = tempfile.mkdtemp(prefix="session-", dir=workdir)
    bus, address = e2e.start_session_bus(folder)
    watcher = None
    try:
        watcher_log = os.path.join(folder, "watcher.jsonl")
        watcher = e2e.start_tray_watcher(dict(desktop.env(), DBUS_SESSION_BUS_ADDRESS=address), watcher_log,
                                         os.path.join(folder, "watcher.ready"))
        yield types.SimpleNamespace(bus=address, tray_registrations=lambda: e2e.read_json_lines(watcher_log))
    finally:
        e2e.stop_process(watcher)
        e2e.stop_process(bus)


def engines_of(home):
    """The web engines' network processes of every copy started with this home folder."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/comm", encoding="utf-8") as f:
                if not f.read().startswith("WebKitNetwork"):
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                environment = f.read().split(b"\0")
        except OSError:
            continue
        if f"HOME={home}".encode() in environment:
            found.append(int(entry))
    return found


def test_a_start_in_another_session_shows_the_running_window_and_ends(start_app, provider, desktop, other_session):
    since = time.time()
    first = start_app(settings='{"startMinimised": true}')
    provider.wait_report("/calendar", since, timeout=30)
    assert first.visible_windows() == []
    first.tray_item()

    second = start_app(home=first.home, bus=other_session.bus)
    assert second.process.wait(15 * e2e.TIME_FACTOR) == 0
    window = first.wait_window()
    assert first.map_state(window) == "IsViewable"
    assert first.alive()
    # The second start said nothing, showed no tray icon in its session and started no engine: one
    # copy, with one tray icon and one engine, uses the folder.
    assert second.stderr() == ""
    assert other_session.tray_registrations() == []
    assert len(desktop.tray_registrations(first.started)) == 1
    assert engines_of(first.home) == [first.network_process()]

    # The running copy goes on answering: hidden again, a further start brings it back.
    first.key(window, "ctrl+w")
    e2e.wait_for(lambda: first.map_state(window) != "IsViewable", 10, "the window to hide")
    third = start_app(home=first.home, bus=other_session.bus)
    assert third.process.wait(15 * e2e.TIME_FACTOR) == 0
    e2e.wait_for(lambda: first.map_state(window) == "IsViewable", 10, "the window to come back")

    # The commands reach it from there too.
    toggle = start_app(args=["--toggle"], home=first.home, bus=other_session.bus)
    assert toggle.process.wait(15 * e2e.TIME_FACTOR) == 0
    e2e.wait_for(lambda: first.map_state(window) != "IsViewable", 10, "the window to hide")
    quit = start_app(args=["--quit"], home=first.home, bus=other_session.bus)
    assert quit.process.wait(15 * e2e.TIME_FACTOR) == 0
    assert first.process.wait(30 * e2e.TIME_FACTOR) == 0


def folder_state(folder):
    """Every name below `folder` with its kind, size and modification time."""
    state = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            state[os.path.relpath(path, folder)] = (st.st_mode, st.st_size, st.st_mtime_ns)
    return state


def test_a_start_that_cannot_reach_the_running_copy_says_so_and_leaves_its_files(start_app, provider, workdir,
                                                                                 config):
    # The folder is held by a process that takes no requests, as a copy in another session would
    # be that cannot be reached.
    home = tempfile.mkdtemp(prefix="home-", dir=workdir)
    folder = os.path.join(home, ".local", "share", config["identifier"])
    os.makedirs(folder, mode=0o700)
    with open(os.path.join(folder, "settings.json"), "w", encoding="utf-8") as f:
        f.write('{"opacity": 1.0}')
    with open(os.path.join(folder, "cookies.json.tmp.12345"), "w", encoding="utf-8") as f:
        f.write("[]")
    holder = subprocess.Popen(
        [e2e.PYTHON, "-c", "import fcntl, os, sys\n"
         f"fd = os.open({os.path.join(folder, 'instance.lock')!r}, os.O_RDWR | os.O_CREAT, 0o600)\n"
         "fcntl.flock(fd, fcntl.LOCK_EX)\nprint('locked', flush=True)\nsys.stdin.read()\n"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        before = folder_state(folder)
        since = time.time()

        app = start_app(home=home)
        box = e2e.wait_for(lambda: (app.visible_windows() or [None])[0], 20, "the message box")
        assert "_NET_WM_WINDOW_TYPE_DIALOG" in app.desktop.x("xprop", "-id", str(box), "_NET_WM_WINDOW_TYPE")
        assert app.desktop.x("xdotool", "getwindowname", str(box)).strip() == "Lumaro Calendar"
        assert app.stderr_lines() == ["[lumaro] reach the copy in another session: connect: No such file or directory"]
        assert app.alive()

        app.activate(box)
        app.desktop.x("xdotool", "key", "--clearmodifiers", "Return")
        assert app.process.wait(10 * e2e.TIME_FACTOR) == ALREADY_RUNNING_EXIT_CODE
        # No stale-file clean-up, no settings write, no engine on the folder, no page requested.
        assert folder_state(folder) == before
        assert provider.requests(since) == []
        assert engines_of(home) == []
    finally:
        holder.stdin.close()
        holder.wait(5)
