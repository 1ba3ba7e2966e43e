"""The NSIS installer, run as the updater and a user run it: silent installs, the start after
installing with the program's own arguments, an update over an installed copy, and the
uninstaller. The installed program is the stand-in (stand_in.c), which logs how it was started."""

import subprocess

import pytest

from conftest import EXE, IDENTIFIER, PRODUCT, InstallLayout, StandInLog, wait_for, windows_argv
UNINSTALL_KEY = rf"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\{IDENTIFIER}"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


class Layout(InstallLayout):
    """Where an install lands, and the stand-in's log."""

    def __init__(self, wine):
        super().__init__(wine)
        self.wine = wine
        self.log = StandInLog(wine, "stand-in-nsis")

    def records(self):
        return self.log.records()


@pytest.fixture(scope="module")
def layout(wine):
    return Layout(wine)


def installer(packages, version):
    return packages / f"lumaro-calendar_{version}_x64-setup.exe"


def stand_in(packages, version):
    return (packages / f"stand-in-{version}.exe").read_bytes()


def run_installer(wine, layout, packages, version, *args):
    return wine.run(installer(packages, version), *args, env=layout.log.env)


def uninstall(wine, layout):
    """Runs the uninstaller silently and waits for it: it copies itself to the temporary folder
    and goes on from there, so its first process ends before the work is done."""
    uninstaller = layout.host_dir / "uninstall.exe"
    wine.run(uninstaller, "/S")
    wait_for(lambda: not uninstaller.exists(), 60,
             lambda: f"the uninstaller to remove itself (running: {wine.processes()})")
    wait_for(lambda: wine.reg_query(UNINSTALL_KEY) is None, 60, "the uninstall key to go")


@pytest.fixture
def fresh(wine, layout):
    """No installed copy and no log at the start of a test."""
    if (layout.host_dir / "uninstall.exe").exists():
        uninstall(wine, layout)
    layout.log.clear()
    return layout


def test_silent_install_puts_program_shortcut_and_uninstall_entry(wine, packages, fresh):
    run_installer(wine, fresh, packages, "2.0.7", "/S")

    assert fresh.program.read_bytes() == stand_in(packages, "2.0.7")
    assert (fresh.host_dir / "WebView2Loader.dll").is_file()
    assert fresh.shortcut.is_file()
    assert fresh.records() == [], "the installer started the program without /R"

    entry = wine.reg_query(UNINSTALL_KEY)
    assert entry is not None, "no uninstall key"
    program = rf"{fresh.install_dir}\{EXE}"
    uninstaller = rf"{fresh.install_dir}\uninstall.exe"
    expected = {
        "DisplayName": ("REG_SZ", PRODUCT),
        "DisplayVersion": ("REG_SZ", "2.0.7"),
        "Publisher": ("REG_SZ", "Lumaro Release Team"),
        "InstallLocation": ("REG_SZ", fresh.install_dir),
        "UninstallString": ("REG_SZ", f'"{uninstaller}"'),
        "QuietUninstallString": ("REG_SZ", f'"{uninstaller}" /S'),
        "DisplayIcon": ("REG_SZ", f"{program},0"),
        "NoModify": ("REG_DWORD", "0x1"),
        "NoRepair": ("REG_DWORD", "0x1"),
    }
    assert {name: entry.get(name) for name in expected} == expected
    size_type, size = entry["EstimatedSize"]
    installed_kib = sum(f.stat().st_size for f in fresh.host_dir.iterdir()) // 1024
    assert size_type == "REG_DWORD" and abs(int(size, 16) - installed_kib) <= 4, (size, installed_kib)


# The arguments after /ARGS reach the program exactly as written on the installer's command line.
@pytest.mark.parametrize("program_args", [
    ["a", "b c"],
    [],
    ["--start-url=https://example.test/x?y=1&z=2", "/S", "/P", "-x"],
    ['he said "hi"', "Ärger – ok"],
])
def test_start_after_install_passes_the_arguments_after_args(wine, packages, fresh, program_args):
    run_installer(wine, fresh, packages, "2.0.7", "/S", "/R", "/ARGS", *program_args)

    records = wait_for(fresh.records, 60, "the installed program to start")
    assert len(records) == 1, records
    version, path, command_line = records[0]
    assert (version, path) == ("2.0.7", rf"{fresh.install_dir}\{EXE}")
    assert windows_argv(command_line) == [rf"{fresh.install_dir}\{EXE}", *program_args]


# The command line the updater writes for these arguments (installer_test.cpp checks it): each in
# quotes where a C runtime needs them, and one that begins with "/" in quotes as well, so that the
# installer's start-up does not read "/S" or "/D=" among them as its own options.
UPDATER_ARGS = ["two words", 'say "hi"', "C:\\my dir\\", "", "/D=C:\\elsewhere", "/S"]
UPDATER_ARGS_QUOTED = r'"two words" "say \"hi\"" "C:\my dir\\" "" "/D=C:\elsewhere" "/S"'


def test_the_updaters_quoted_arguments_reach_the_started_program_as_they_were(wine, packages, fresh):
    run_installer(wine, fresh, packages, "2.0.7", "/S")
    fresh.log.clear()

    # As the updater starts it: the exact command line, not one wine quotes again.
    wine.run_command_line(f'"{wine.windows_path(installer(packages, "2.0.8"))}" /P /R /UPDATE /ARGS '
                          f"{UPDATER_ARGS_QUOTED}", env=fresh.log.env)

    records = wait_for(fresh.records, 60, "the updated program to start")
    assert len(records) == 1, records
    version, path, command_line = records[0]
    assert (version, path) == ("2.0.8", rf"{fresh.install_dir}\{EXE}"), "installed elsewhere"
    assert windows_argv(command_line)[1:] == UPDATER_ARGS, command_line


def test_update_replaces_program_and_keeps_data_shortcut_and_launch_at_login(wine, packages, fresh):
    run_installer(wine, fresh, packages, "2.0.7", "/S")
    fresh.data_dir.mkdir(parents=True, exist_ok=True)
    (fresh.data_dir / "settings.json").write_text('{"start_minimized":true}\n')
    # The user's own shortcut (here: other bytes) and launch at login survive an update.
    fresh.shortcut.write_bytes(b"the user's shortcut")
    wine.run("reg", "add", RUN_KEY, "/v", PRODUCT, "/t", "REG_SZ", "/d", rf'"{fresh.install_dir}\{EXE}"', "/f")

    run_installer(wine, fresh, packages, "2.0.8", "/S", "/R", "/UPDATE", "/ARGS", "--from-update")

    records = wait_for(fresh.records, 60, "the updated program to start")
    assert [(r[0], windows_argv(r[2])[1:]) for r in records] == [("2.0.8", ["--from-update"])]
    assert fresh.program.read_bytes() == stand_in(packages, "2.0.8")
    assert (fresh.data_dir / "settings.json").read_text() == '{"start_minimized":true}\n'
    assert fresh.shortcut.read_bytes() == b"the user's shortcut"
    assert wine.reg_query(UNINSTALL_KEY)["DisplayVersion"] == ("REG_SZ", "2.0.8")
    assert wine.reg_query(RUN_KEY, PRODUCT) == {PRODUCT: ("REG_SZ", rf'"{fresh.install_dir}\{EXE}"')}


def test_update_waits_for_the_running_copy_to_end(wine, packages, fresh):
    run_installer(wine, fresh, packages, "2.0.7", "/S")
    release = fresh.log.path.with_name("stand-in-nsis.release")
    release.unlink(missing_ok=True)
    running = wine.start(rf"{fresh.install_dir}\{EXE}",
                         env={**fresh.log.env, "LUMARO_STAND_IN_HOLD": wine.windows_path(release)})
    try:
        wait_for(fresh.records, 60, "the installed copy to run")
        update = wine.start(installer(packages, "2.0.8"), "/S", "/UPDATE")
        # Windows (and wine) refuse to open a running program's file for writing; the installer
        # keeps trying instead of failing or replacing it under the running copy.
        with pytest.raises(subprocess.TimeoutExpired):
            update.wait(timeout=5)
        assert fresh.program.read_bytes() == stand_in(packages, "2.0.7")
    finally:
        release.write_text("quit")
    running.wait(timeout=60)
    assert update.wait(timeout=60) == 0
    assert fresh.program.read_bytes() == stand_in(packages, "2.0.8")


# Without an installed copy, /UPDATE is a first install; /P keeps it from asking for a folder
# (a question here would leave the installer waiting, and the test would time out).
def test_update_without_an_installed_copy_installs_fully(wine, packages, fresh):
    run_installer(wine, fresh, packages, "2.0.8", "/P", "/UPDATE", "/ARGS")

    assert fresh.program.read_bytes() == stand_in(packages, "2.0.8")
    assert fresh.shortcut.is_file()
    assert wine.reg_query(UNINSTALL_KEY)["DisplayVersion"] == ("REG_SZ", "2.0.8")


def test_uninstall_removes_program_shortcut_and_keys_and_keeps_user_data(wine, packages, fresh):
    run_installer(wine, fresh, packages, "2.0.7", "/S")
    fresh.data_dir.mkdir(parents=True, exist_ok=True)
    (fresh.data_dir / "cookies.json").write_text("[]\n")
    wine.run("reg", "add", RUN_KEY, "/v", PRODUCT, "/t", "REG_SZ", "/d", rf'"{fresh.install_dir}\{EXE}"', "/f")
    wine.run("reg", "add", RUN_KEY, "/v", "Another Program", "/t", "REG_SZ", "/d", "other.exe", "/f")

    uninstall(wine, fresh)

    assert not fresh.host_dir.exists(), list(fresh.host_dir.iterdir())
    assert not fresh.shortcut.exists()
    assert wine.reg_query(RUN_KEY, PRODUCT) is None
    assert wine.reg_query(RUN_KEY, "Another Program") is not None
    assert (fresh.data_dir / "cookies.json").read_text() == "[]\n"
    wine.run("reg", "delete", RUN_KEY, "/v", "Another Program", "/f")

