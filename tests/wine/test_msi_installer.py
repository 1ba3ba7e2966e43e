"""The MSI through wine's msiexec: install and uninstall, the start after installing that an update
asks for with AUTOLAUNCHAPP and LAUNCHAPPARGS, and a newer release replacing the installed one
(launch at login stays through an update and goes with a removal).
The installed program is the stand-in (stand_in.c), which logs how it was started."""

import pytest

from conftest import EXE, PRODUCT, InstallLayout, StandInLog, wait_for, windows_argv

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


class Layout(InstallLayout):
    def __init__(self, wine):
        super().__init__(wine)
        self.log = StandInLog(wine, "stand-in-msi")
        self.hold = self.log.path.with_name("stand-in-msi.release")

    def records(self):
        return self.log.records()


@pytest.fixture(scope="module")
def layout(wine):
    return Layout(wine)


def msi(wine, packages, version):
    return wine.windows_path(packages / f"lumaro-calendar_{version}_x64_en-US.msi")


@pytest.fixture
def fresh(wine, packages, layout):
    """Nothing installed, no log, and a stand-in that stays running until the test ends (so the
    process list shows whether it was started)."""
    if layout.program.exists():
        wine.run("msiexec", "/x", msi(wine, packages, "2.0.8"), "/qn", check=False)
        wine.run("msiexec", "/x", msi(wine, packages, "2.0.7"), "/qn", check=False)
    assert not layout.program.exists()
    layout.log.clear()
    layout.hold.unlink(missing_ok=True)
    wine.env.update(layout.log.env)
    wine.env["LUMARO_STAND_IN_HOLD"] = wine.windows_path(layout.hold)
    yield layout
    layout.hold.write_text("done")
    wait_for(lambda: EXE not in wine.processes(), 60, "the stand-in to end")
    del wine.env["LUMARO_STAND_IN_LOG"], wine.env["LUMARO_STAND_IN_HOLD"]


def test_install_and_uninstall(wine, packages, fresh):
    wine.run("msiexec", "/i", msi(wine, packages, "2.0.7"), "/qn")

    assert fresh.program.read_bytes() == (packages / "stand-in-2.0.7.exe").read_bytes()
    assert (fresh.host_dir / "WebView2Loader.dll").is_file()
    assert fresh.shortcut.is_file()
    # msiexec has returned, so a start it would have made has been made.
    assert EXE not in wine.processes() and fresh.records() == [], "started without AUTOLAUNCHAPP"

    fresh.data_dir.mkdir(parents=True, exist_ok=True)
    (fresh.data_dir / "settings.json").write_text("{}\n")
    wine.run("msiexec", "/x", msi(wine, packages, "2.0.7"), "/qn")

    assert not fresh.host_dir.exists()
    assert not fresh.shortcut.exists()
    assert (fresh.data_dir / "settings.json").read_text() == "{}\n"


def test_newer_release_replaces_the_installed_one(wine, packages, fresh):
    wine.run("msiexec", "/i", msi(wine, packages, "2.0.7"), "/qn")
    wine.run("msiexec", "/i", msi(wine, packages, "2.0.8"), "/qn")

    assert fresh.program.read_bytes() == (packages / "stand-in-2.0.8.exe").read_bytes()
    # 2.0.7 is gone as a product: removing 2.0.8 leaves nothing behind.
    wine.run("msiexec", "/x", msi(wine, packages, "2.0.8"), "/qn")
    assert not fresh.host_dir.exists()
    assert not fresh.shortcut.exists()


def add_run_values(wine, fresh):
    wine.run("reg", "add", RUN_KEY, "/v", PRODUCT, "/t", "REG_SZ", "/d", rf'"{fresh.install_dir}\{EXE}"', "/f")
    wine.run("reg", "add", RUN_KEY, "/v", "Another Program", "/t", "REG_SZ", "/d", "other.exe", "/f")


def test_removal_ends_launch_at_login(wine, packages, fresh):
    wine.run("msiexec", "/i", msi(wine, packages, "2.0.7"), "/qn")
    add_run_values(wine, fresh)

    wine.run("msiexec", "/x", msi(wine, packages, "2.0.7"), "/qn")

    assert wine.reg_query(RUN_KEY, PRODUCT) is None
    assert wine.reg_query(RUN_KEY, "Another Program") is not None
    wine.run("reg", "delete", RUN_KEY, "/v", "Another Program", "/f")


@pytest.mark.xfail(strict=True, reason="wine 8.0's msi removes the older product with 'msiexec /qn /i {code} "
                   "REMOVE=ALL', without UPGRADINGPRODUCTCODE, so the older package takes its removal for an "
                   "uninstall; Windows sets it")
def test_an_upgrade_keeps_launch_at_login(wine, packages, fresh):
    wine.run("msiexec", "/i", msi(wine, packages, "2.0.7"), "/qn")
    add_run_values(wine, fresh)
    try:
        wine.run("msiexec", "/i", msi(wine, packages, "2.0.8"), "/qn")
        assert wine.reg_query(RUN_KEY, PRODUCT) is not None
    finally:
        wine.run("reg", "delete", RUN_KEY, "/v", "Another Program", "/f")


# The property value as the updater writes it: the arguments, each escaped for msiexec, in double
# quotation marks.
@pytest.mark.parametrize("launch_args, expected", [
    pytest.param('LAUNCHAPPARGS=""', [], id="no arguments"),
    pytest.param('LAUNCHAPPARGS="--hidden --profile=work"', ["--hidden", "--profile=work"], id="plain"),
    pytest.param('LAUNCHAPPARGS="a ""b c"" --x=""y z"""', ["a", "b c", "--x=y z"], id="quoted",
                 marks=pytest.mark.xfail(strict=True, reason="wine 8.0's msiexec drops the doubled "
                                         "quotation marks inside a property value; Windows keeps one")),
])
def test_autolaunchapp_starts_the_program_with_launchappargs(wine, packages, fresh, launch_args, expected):
    wine.run_command_line(f'msiexec /i "{msi(wine, packages, "2.0.8")}" /qn /promptrestart AUTOLAUNCHAPP=True '
                          f"{launch_args}")

    records = wait_for(fresh.records, 60, "the installed program to start")
    assert len(records) == 1, records
    version, path, command_line = records[0]
    assert (version, path) == ("2.0.8", rf"{fresh.install_dir}\{EXE}")
    assert windows_argv(command_line)[1:] == expected
