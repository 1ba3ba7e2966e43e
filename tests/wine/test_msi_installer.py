"""The MSI through wine's msiexec: install and uninstall, the start after installing that an update
asks for with AUTOLAUNCHAPP and LAUNCHAPPARGS, and a newer release replacing the installed one
(launch at login stays through an update and goes with a removal).
The installed program is the stand-in (stand_in.c), which logs how it was started."""

import subprocess
from pathlib import Path

import pytest

from conftest import EXE, PRODUCT, InstallLayout, StandInLog, wait_for, windows_argv

ROOT = Path(__file__).resolve().parents[2]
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


UNINSTALL_KEYS = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def installed_products(wine):
    """The product's entries in the list of installed programs, as their ProductVersions."""
    result = wine.run("reg", "query", UNINSTALL_KEYS, "/s", check=False)
    versions, name = [], None
    for line in result.stdout.splitlines():
        if line.startswith("HKEY_"):
            name = None
        parts = line.strip().split("    ")
        if parts[0] == "DisplayName":
            name = parts[-1]
        if parts[0] == "DisplayVersion" and name == PRODUCT:
            versions.append(parts[-1])
    return sorted(versions)


def remove_every_copy(wine):
    """Removes every installed product of ours, whichever package installed it."""
    for code in {line.rsplit("\\", 1)[-1] for line in wine.run("reg", "query", UNINSTALL_KEYS, check=False)
                 .stdout.splitlines() if line.startswith("HKEY_") and line.endswith("}")}:
        if wine.reg_query(rf"{UNINSTALL_KEYS}\{code}", "DisplayName") == {"DisplayName": ("REG_SZ", PRODUCT)}:
            wine.run("msiexec", "/x", code, "/qn")


def install_only(wine, packages, version):
    """Installs `version` as a first install."""
    remove_every_copy(wine)
    wine.run("msiexec", "/i", msi(wine, packages, version), "/qn")


@pytest.fixture
def fresh(wine, packages, layout):
    """Nothing installed, no log, and a stand-in that stays running until the test ends (so the
    process list shows whether it was started)."""
    remove_every_copy(wine)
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


# ProductVersion is major.minor.build only: a pre-release sorts between the release before it and
# its own release (patch * 100 + rank, the release at rank 99), so each step of the way up replaces
# the copy before it instead of landing beside it. Each step starts from a first install: wine 8.0
# drops the upgrade code's registration of the product that an upgrade installed (Windows keeps it),
# so after one upgrade wine finds nothing for the next one to replace.
@pytest.mark.parametrize("installed, newer, product_version", [
    ("2.0.7", "2.0.8-beta.1", "2.0.834"),
    ("2.0.8-beta.1", "2.0.8-beta.2", "2.0.835"),
    ("2.0.8-beta.2", "2.0.8", "2.0.899"),
])
def test_a_pre_release_replaces_the_release_before_it_and_is_replaced_by_the_next(
        wine, packages, fresh, installed, newer, product_version):
    install_only(wine, packages, installed)
    assert fresh.program.read_bytes() == (packages / f"stand-in-{installed}.exe").read_bytes()

    wine.run("msiexec", "/i", msi(wine, packages, newer), "/qn")

    assert installed_products(wine) == [product_version]
    assert fresh.program.read_bytes() == (packages / f"stand-in-{newer}.exe").read_bytes()


@pytest.mark.xfail(strict=True, reason="wine 8.0 drops the upgrade code's registration of a product an upgrade "
                   "installed, so the third package finds nothing to replace; Windows keeps it")
def test_the_way_up_through_the_betas_leaves_one_product(wine, packages, fresh):
    install_only(wine, packages, "2.0.7")
    for version in ("2.0.8-beta.1", "2.0.8-beta.2", "2.0.8"):
        wine.run("msiexec", "/i", msi(wine, packages, version), "/qn")
    assert installed_products(wine) == ["2.0.899"]


def test_the_same_version_reinstalls_and_an_older_one_is_refused(wine, packages, fresh):
    install_only(wine, packages, "2.0.8-beta.2")
    # The same package again: nothing changes, nothing is added.
    wine.run("msiexec", "/i", msi(wine, packages, "2.0.8-beta.2"), "/qn")
    assert installed_products(wine) == ["2.0.835"]

    # A package of the installed version built again (another product code) replaces it.
    rebuilt = fresh.log.path.parent / "rebuilt"
    rebuilt.mkdir(exist_ok=True)
    (rebuilt / EXE).write_bytes((packages / "stand-in-2.0.8.exe").read_bytes())
    (rebuilt / "WebView2Loader.dll").write_bytes(b"MZ not loaded by the stand-in")
    subprocess.run(["bash", str(ROOT / "scripts" / "package-windows.sh"), "--files", str(rebuilt), "--kind", "msi",
                    "--version", "2.0.8-beta.2", "--out", str(rebuilt)], check=True, stdout=subprocess.DEVNULL)
    wine.run("msiexec", "/i", wine.windows_path(rebuilt / "lumaro-calendar_2.0.8-beta.2_x64_en-US.msi"), "/qn")
    assert installed_products(wine) == ["2.0.835"]
    assert fresh.program.read_bytes() == (packages / "stand-in-2.0.8.exe").read_bytes()

    # A release refuses its own pre-release.
    install_only(wine, packages, "2.0.8")
    assert wine.run("msiexec", "/i", msi(wine, packages, "2.0.8-beta.1"), "/qn", check=False).returncode != 0
    assert installed_products(wine) == ["2.0.899"]
    assert fresh.program.read_bytes() == (packages / "stand-in-2.0.8.exe").read_bytes()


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
