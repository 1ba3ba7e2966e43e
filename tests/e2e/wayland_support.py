"""A Wayland desktop for the end-to-end tests: sway on its headless backend, run as an ordinary user
made for the purpose (sway refuses to run as root), with a virtual pointer and keyboard so that its
seat has both, and the same private session bus, notification server and tray watcher as the X11 desktop.

The program under test still runs as root in the provider's namespace (e2e_support.App with
gdk_backend="wayland"); it reaches sway's socket by its absolute path. The person at the desktop is
played through them (virtual_input.py), the window is read from sway's tree and its pixels are
taken with grim."""
import glob
import json
import os
import pwd
import select
import shutil
import subprocess
import tempfile

import e2e_support as e2e

USER = "lumaro-e2e-wayland"
OUTPUT_SIZE = (1600, 1000)
OTHER_APP_ID = "lumaro-e2e-other"
# A tiling layout would fit the window to the screen and turn a move into a swap of tiles; a
# floating window keeps its size and place as a person's on a stacking desktop does.
CONFIG = (f"output HEADLESS-1 resolution {OUTPUT_SIZE[0]}x{OUTPUT_SIZE[1]} position 0 0\n"
          "xwayland disable\n"
          'for_window [app_id=".*"] floating enable\n')


def missing_tools():
    """The programs this desktop needs that are not installed."""
    return [tool for tool in ("sway", "swaymsg", "grim", "setpriv") if shutil.which(tool) is None]


def ensure_user():
    try:
        pwd.getpwnam(USER)
    except KeyError:
        e2e.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", USER])
    return pwd.getpwnam(USER)


def walk(node):
    yield node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        yield from walk(child)


class WaylandDesktop(e2e.Desktop):
    """sway (headless), a virtual pointer and keyboard, and the session bus with its fake servers."""

    def __init__(self, workdir):
        super().__init__(workdir)
        self.folder = None
        self.wayland_display = None
        self.ipc = None
        self.sway_log = None
        self.input = None

    def start(self):
        user = ensure_user()
        # Outside the test's own folder, which only root may enter: sway reads its configuration
        # and keeps its sockets here.
        self.folder = tempfile.mkdtemp(prefix="lumaro-wayland-")
        os.chmod(self.folder, 0o755)
        runtime = os.path.join(self.folder, "runtime")
        os.mkdir(runtime, 0o700)
        os.chown(runtime, user.pw_uid, user.pw_gid)
        config = os.path.join(self.folder, "config")
        with open(config, "w", encoding="utf-8") as f:
            f.write(CONFIG)
        self.sway_log = os.path.join(self.workdir, "sway.log")
        sway = subprocess.Popen(
            ["setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid), "--init-groups",
             "env", "-i", "PATH=/usr/bin:/bin", f"HOME={self.folder}", f"XDG_RUNTIME_DIR={runtime}",
             "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
             "sway", "--config", config],
            stdout=subprocess.DEVNULL, stderr=open(self.sway_log, "w"))
        self.processes.append(sway)

        def sockets():
            if sway.poll() is not None:
                raise RuntimeError(f"sway ended with {sway.returncode}: {self._sway_log_tail()}")
            displays = [p for p in glob.glob(os.path.join(runtime, "wayland-*")) if not p.endswith(".lock")]
            ipc = glob.glob(os.path.join(runtime, "sway-ipc.*.sock"))
            return displays and ipc and (displays[0], ipc[0])

        self.wayland_display, self.ipc = e2e.wait_for(sockets, 10, "sway's sockets")
        e2e.wait_for(lambda: e2e.run(self._swaymsg("-t", "get_outputs"), check=False).returncode == 0, 10,
                     "sway to answer")

        ready = os.path.join(self.workdir, "input.ready")
        self.input = subprocess.Popen(
            [e2e.PYTHON, os.path.join(e2e.HERE, "virtual_input.py"), self.wayland_display, ready,
             str(OUTPUT_SIZE[0]), str(OUTPUT_SIZE[1])],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(os.path.join(self.workdir, "input.stderr"), "w"),
            text=True)
        self.processes.append(self.input)
        e2e.wait_for(lambda: self._seat_has_input(), 10, "the seat's virtual pointer and keyboard")

        bus, self.bus_address = e2e.start_session_bus(os.path.join(self.workdir, "wayland-bus"))
        self.processes.append(bus)
        ready = os.path.join(self.workdir, "wayland-notifications.ready")
        notifications = subprocess.Popen([e2e.PYTHON, os.path.join(e2e.HERE, "fake_notifications.py"),
                                          self.notifications_log, ready], env=self.env(),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(notifications)
        e2e.wait_for(lambda: os.path.exists(ready), 10, "the notification server")
        self.start_watcher()

    def _sway_log_tail(self):
        with open(self.sway_log, encoding="utf-8", errors="replace") as f:
            return f.read()[-2000:]

    def _seat_has_input(self):
        seats = json.loads(self.swaymsg("-t", "get_seats"))
        # wl_seat's capabilities: 1 a pointer, 2 a keyboard.
        return any(seat["capabilities"] & 3 == 3 for seat in seats)

    def env(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.update({"WAYLAND_DISPLAY": self.wayland_display, "SWAYSOCK": self.ipc,
                    "DBUS_SESSION_BUS_ADDRESS": self.bus_address})
        return env

    def stop(self):
        super().stop()
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)

    def _swaymsg(self, *args):
        return ["swaymsg", "--socket", self.ipc, *args]

    def swaymsg(self, *args):
        return e2e.run(self._swaymsg(*args)).stdout

    # What sway knows of the windows.
    def _nodes(self, wanted):
        return [node for node in walk(json.loads(self.swaymsg("-t", "get_tree"))) if wanted(node)]

    def views(self, app_id):
        """sway's tree nodes of the mapped windows with this app id (a hidden one is unmapped and
        leaves the tree)."""
        return self._nodes(lambda node: node.get("app_id") == app_id)

    def views_named(self, title):
        """sway's tree nodes of the mapped windows with this title, of any program."""
        return self._nodes(lambda node: node.get("name") == title and node.get("type") in ("con", "floating_con"))

    def view(self, app_id):
        views = self.views(app_id)
        assert len(views) <= 1, f"more than one window of {app_id}: {views}"
        return views[0] if views else None

    def wait_view(self, app_id, timeout=20, what=None):
        return e2e.wait_for(lambda: self.view(app_id), timeout, what or f"a window of {app_id}")

    def wait_no_view(self, app_id, timeout=10):
        e2e.wait_for(lambda: self.view(app_id) is None, timeout, f"the window of {app_id} to go")

    @staticmethod
    def rect(view):
        r = view["rect"]
        return r["x"], r["y"], r["width"], r["height"]

    # The person at the desktop, through the virtual devices: the pointer's motions reach the window
    # under a pressed button as a mouse's do, which sway's own cursor commands do not.
    def _input(self, command):
        self.input.stdin.write(command + "\n")
        self.input.stdin.flush()
        ready, _, _ = select.select([self.input.stdout], [], [], 10 * e2e.TIME_FACTOR)
        answer = self.input.stdout.readline().split() if ready else []
        if answer[:1] != ["ok"]:
            raise AssertionError(f"the virtual input did not take {command!r} (exit code {self.input.poll()})")
        return answer[1:]

    def pointer_to(self, x, y):
        self._input(f"move {x} {y}")

    def press(self):
        self._input("press")

    def release(self):
        self._input("release")

    def click(self, x, y):
        self.pointer_to(x, y)
        self.press()
        self.release()

    def drag(self, app_id, start, end, carried, what, steps=5, timeout=10):
        """Presses at `start`, nudges the pointer there until the window of `app_id` follows it (the
        program has handed the drag to sway), moves to `end` in `steps` and waits there until
        carried() holds, nudging it there as a hand does; then releases the button. Where sway took over
        and where the pointer ends are each known to a pixel."""
        before = self.rect(self.view(app_id))
        self.pointer_to(*start)
        self.press()
        try:
            nudge = 0

            def taken_over():
                nonlocal nudge
                if self.rect(self.view(app_id)) != before:
                    return True
                nudge ^= 1
                self.pointer_to(start[0] + nudge, start[1])
                return False

            e2e.wait_for(taken_over, timeout, lambda: f"sway to take over the drag ({what() if callable(what) else what})")
            for step in range(1, steps + 1):
                self.pointer_to(start[0] + (end[0] - start[0]) * step // steps,
                                start[1] + (end[1] - start[1]) * step // steps)

            def held_at_end():
                nonlocal nudge
                if carried():
                    return True
                # sway takes the size a slow client commits for one it asked for; a hand on the
                # mouse moves on and sway asks again.
                nudge ^= 1
                self.pointer_to(end[0] + nudge, end[1])
                return False

            e2e.wait_for(held_at_end, timeout, what)
        finally:
            # Released also when the wait failed: a button left down would spoil every later test.
            self.release()

    def key(self, keys):
        """Types a chord, as xdotool writes one ("ctrl+p"), to the window that has the focus."""
        self._input(f"key {keys}")

    def activation_token(self):
        """A fresh xdg-activation token of sway's, as a notification server on this desktop would
        ask for one before it tells a program that its notification was clicked."""
        (token,) = self._input("token")
        return token

    def other_window(self, title="Another program"):
        """Maps a plain GTK window of another program, which takes the focus as a new window does;
        ended with the desktop."""
        # libwayland wants a runtime folder even for a display given by its path.
        runtime = os.path.join(self.workdir, "other-runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        window = subprocess.Popen([e2e.PYTHON, os.path.join(e2e.HERE, "plain_window.py"), OTHER_APP_ID, title],
                                  env={**self.env(), "GDK_BACKEND": "wayland", "XDG_RUNTIME_DIR": runtime,
                                       "NO_AT_BRIDGE": "1"},
                                  stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(self.workdir, "other-window.stderr"), "w"))
        self.processes.append(window)
        return self.wait_view(OTHER_APP_ID, 20, "the other program's window")

    def focus(self, app_id):
        self.swaymsg(f'[app_id="^{app_id}$"] focus')
        e2e.wait_for(lambda: (self.view(app_id) or {}).get("focused"), 10, f"the window of {app_id} to have the focus")

    def pixels(self, x, y, width, height):
        """The screen's pixels in that box as (width, height, bytes of RGB triples)."""
        data = subprocess.run(["grim", "-t", "ppm", "-g", f"{x},{y} {width}x{height}", "-"], check=True,
                              capture_output=True, env=self.env()).stdout
        return e2e.parse_ppm(data)

    def screenshot(self, path):
        e2e.run(["grim", path], env=self.env(), check=False)
