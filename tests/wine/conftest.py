"""Windows programs under wine: one X server (Xvfb) for the whole run and a fresh wine prefix for
each test module, in a temporary folder, ended with `wineserver -k`.

A test asks for `wine` (the module's prefix) and runs Windows programs through it; paths inside
the prefix are Windows paths (C:\\...) at the program and Linux paths for the test's own reads,
converted by `WinePrefix.host_path`. Waits are for something observable (a file, a registry key,
a process), never a bare sleep.

tests/wine/run.sh builds what the tests install and names it in LUMARO_WINE_PACKAGES.
"""

import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path, PureWindowsPath

import pytest

with open(Path(__file__).resolve().parents[2] / "app" / "config.json", encoding="utf-8") as _f:
    _config = json.load(_f)
PRODUCT = _config["productName"]
IDENTIFIER = _config["identifier"]
EXE = "lumaro-calendar.exe"

# UTF-8 for the command lines and paths wine converts between Linux and Windows.
WINE_ENV = {"WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEDEBUG": "-all", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def find_wine_tool(name):
    """wine64 and wineserver live outside PATH in Debian's packages."""
    found = shutil.which(name)
    if found:
        return found
    for candidate in (f"/usr/lib/wine/{name}", f"/usr/lib/x86_64-linux-gnu/wine/{name}"):
        if os.access(candidate, os.X_OK):
            return candidate
    pytest.fail(f"{name} not found: install Debian's wine64")


def wait_for(predicate, timeout, what):
    """Polls predicate until it returns a true value, which is returned; fails after timeout
    seconds, saying what was awaited (what may be a function that says it at that moment)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            pytest.fail(f"timed out after {timeout} s waiting for {what() if callable(what) else what}")
        time.sleep(0.1)


def windows_argv(command_line):
    """Splits a command line the way the C runtime's argv does: spaces and tabs separate, double
    quotes group, 2n backslashes before a quote are n backslashes and the quote groups, 2n+1 are n
    and a literal quote, other backslashes are literal."""
    args, current, quoted, started, i = [], "", False, False, 0
    while i < len(command_line):
        c = command_line[i]
        if c == "\\":
            run = len(command_line[i:]) - len(command_line[i:].lstrip("\\"))
            if i + run < len(command_line) and command_line[i + run] == '"':
                current += "\\" * (run // 2)
                if run % 2:
                    current += '"'
                    i += 1
                i += run
            else:
                current += "\\" * run
                i += run
            started = True
            continue
        if c == '"':
            quoted = not quoted
            started = True
        elif c in " \t" and not quoted:
            if started:
                args.append(current)
            current, started = "", False
        else:
            current += c
            started = True
        i += 1
    if started:
        args.append(current)
    return args


class StandInLog:
    """The log of the stand-in program (stand_in.c) in the prefix's temporary folder: one record
    per start. Pass `env` to the programs that start it."""

    def __init__(self, wine, name):
        self.path = wine.host_path(wine.folder("TEMP")) / f"{name}.log"
        self.env = {"LUMARO_STAND_IN_LOG": wine.windows_path(self.path)}

    def records(self):
        """The starts so far: (version, program path, command line)."""
        if not self.path.exists():
            return []
        return [tuple(line.split("\t", 2)) for line in self.path.read_text("utf-8").splitlines()]

    def clear(self):
        self.path.unlink(missing_ok=True)


class InstallLayout:
    """Where an install lands in a prefix, as Windows and Linux paths."""

    def __init__(self, wine):
        self.install_dir = rf"{wine.folder('LOCALAPPDATA')}\Programs\{PRODUCT}"
        self.host_dir = wine.host_path(self.install_dir)
        self.program = self.host_dir / EXE
        self.shortcut = wine.host_path(rf"{wine.folder('APPDATA')}\Microsoft\Windows\Start Menu\Programs\{PRODUCT}.lnk")
        self.data_dir = wine.host_path(rf"{wine.folder('APPDATA')}\{IDENTIFIER}")


class WinePrefix:
    """One wine prefix. Its Windows programs run through `command_prefix` (for example
    `ip netns exec NAME`, to run them in a network namespace), with the prefix's environment."""

    def __init__(self, path, env, command_prefix=()):
        self.path = Path(path)
        self.env = env
        self.command_prefix = list(command_prefix)
        self.wine64 = find_wine_tool("wine64")
        self.wineserver = find_wine_tool("wineserver")
        self._folders = {}

    def run(self, *args, check=True, timeout=180, env=None):
        """Runs a Windows program (args[0]: a Linux path or a program name wine knows, such as
        msiexec or reg) to its end; returns the CompletedProcess."""
        # Output goes to files, not pipes: a program it starts inherits them, and a pipe would
        # keep the read open until that program ends too.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            result = subprocess.run([*self.command_prefix, self.wine64, *map(str, args)], env={**self.env, **(env or {})},
                                    stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            result.stdout = out.read().decode("utf-8", "replace")
            result.stderr = err.read().decode("utf-8", "replace")
        if check and result.returncode != 0:
            raise AssertionError(f"{args} exited with {result.returncode}:\n{result.stdout}{result.stderr}")
        return result

    def start(self, *args, env=None, stderr=subprocess.DEVNULL):
        """Starts a Windows program without waiting for it; its standard error goes to `stderr`
        (an open file, or nowhere)."""
        return subprocess.Popen([*self.command_prefix, self.wine64, *map(str, args)],
                                env={**self.env, **(env or {})}, stdout=subprocess.DEVNULL, stderr=stderr)

    def run_command_line(self, line, timeout=180, env=None):
        """Runs one exact Windows command line, as a batch file that cmd.exe runs, so that its
        quoting reaches the program as written (wine would quote each argument of run())."""
        batch = self.host_path(self.folder("TEMP")) / f"command-{time.monotonic_ns()}.cmd"
        batch.write_bytes(b"@" + line.encode("utf-8") + b"\r\n")
        return self.run("cmd", "/c", self.windows_path(batch), timeout=timeout, env=env)

    def folder(self, variable):
        """A Windows folder the prefix's environment names, such as APPDATA or LOCALAPPDATA."""
        if variable not in self._folders:
            out = self.run("cmd", "/c", f"echo %{variable}%").stdout.strip()
            assert out and "%" not in out, f"{variable} is not set in the prefix: {out!r}"
            self._folders[variable] = out
        return self._folders[variable]

    def host_path(self, windows_path):
        """The Linux path of a C:\\ path in the prefix (or of a Z:\\ path, the Linux root)."""
        p = PureWindowsPath(windows_path)
        drive = p.drive.upper()
        if drive == "Z:":
            return Path("/", *p.parts[1:])
        assert drive == "C:", f"no Linux path for {windows_path}"
        return self.path / "drive_c" / Path(*p.parts[1:])

    def windows_path(self, host_path):
        """A Linux path as wine's Z: drive shows it."""
        return "Z:" + str(Path(host_path).resolve()).replace("/", "\\")

    def reg_query(self, key, value=None):
        """The values of a registry key as {name: (type, data)}, or None when the key (or the one
        value asked for) does not exist."""
        args = ["reg", "query", key] + (["/v", value] if value is not None else [])
        result = self.run(*args, check=False)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.splitlines():
            if not line.startswith("    "):
                continue
            # Four spaces separate name, type and data; a name may hold single spaces.
            parts = line.strip().split("    ", 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = (parts[1], parts[2] if len(parts) == 3 else "")
        return values

    def processes(self):
        """The file names of the Windows programs running in this prefix (wine's tasklist lists
        nothing, so they are read from /proc: a wine process's first argument is its Windows
        path)."""
        return [PureWindowsPath(command[0]).name.lower() for _, command in self.process_table()]

    def process_table(self):
        """The Windows programs running in this prefix: (process id, command line as a list, the
        program's Windows path first)."""
        table = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                environ = (entry / "environ").read_bytes().split(b"\0")
                argv = (entry / "cmdline").read_bytes().decode("utf-8", "replace").split("\0")
            except OSError:
                continue
            # wine rewrites the arguments in place and pads the rest of the old ones with zeros.
            while argv and argv[-1] == "":
                argv.pop()
            if f"WINEPREFIX={self.path}".encode() in environ and argv:
                table.append((int(entry.name), argv))
        return table

    def kill(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, check=False, timeout=60)
        subprocess.run([self.wineserver, "-w"], env=self.env, check=False, timeout=60)


@pytest.fixture(scope="session")
def display():
    """An X server of our own for every window wine opens; stopped at the end of the run."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
                               "1280x1024x24"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        pytest.fail("Xvfb did not start")
    yield f":{number}"
    server.terminate()
    server.wait(timeout=30)


@contextlib.contextmanager
def fresh_prefix(display, command_prefix=()):
    """A fresh wine prefix in a temporary folder, its programs run through `command_prefix`;
    removed, with every program still running in it, at the end."""
    folder = tempfile.mkdtemp(prefix="lumaro-wine-")
    env = {**os.environ, **WINE_ENV, "WINEPREFIX": os.path.join(folder, "prefix"), "DISPLAY": display}
    env.pop("WAYLAND_DISPLAY", None)
    prefix = WinePrefix(env["WINEPREFIX"], env, command_prefix)
    try:
        prefix.run("wineboot", "-i", timeout=600)
        # wineboot returns while the prefix's services may still be settling; wait until the
        # server has nothing left to do.
        subprocess.run([prefix.wineserver, "-w"], env=env, check=False, timeout=600)
        yield prefix
    finally:
        prefix.kill()
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="module")
def wine(display):
    """A fresh wine prefix for the test module."""
    with fresh_prefix(display) as prefix:
        yield prefix


def run_sh_path(variable):
    """A path tests/wine/run.sh names in the environment variable `variable`."""
    path = os.environ.get(variable)
    if not path:
        pytest.fail(f"{variable} is not set: run the tests through tests/wine/run.sh")
    return Path(path)


@pytest.fixture(scope="session")
def packages():
    """The folder tests/wine/run.sh filled with the installers and stand-in programs."""
    return run_sh_path("LUMARO_WINE_PACKAGES")


@pytest.fixture(scope="session")
def programs():
    """The folder tests/wine/run.sh filled with the real program's installers and builds."""
    return run_sh_path("LUMARO_WINE_PROGRAMS")
