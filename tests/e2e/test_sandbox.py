"""The web engine's content processes run in its sandbox: a mount namespace of their own in which
the user's files, the application's session and settings among them, are not there at all."""
import os

import e2e_support as e2e


def namespace(pid, kind):
    return os.readlink(f"/proc/{pid}/ns/{kind}")


def test_web_content_runs_in_a_sandbox_without_the_users_files(start_app, provider):
    app = start_app(files={"cookies.json": e2e.cookie_file_text(e2e.signed_in_cookies("bob"))})
    app.wait_window()
    provider.wait_report("/calendar", app.started, user="bob")
    web = e2e.wait_for(app.web_processes, 10, "a web process")
    for pid in web:
        assert namespace(pid, "mnt") != namespace(app.process.pid, "mnt"), pid
        # Seen from inside the web process, the home folder and the session file do not exist.
        inside = f"/proc/{pid}/root"
        assert not os.path.exists(inside + os.path.join(app.app_dir, "cookies.json")), pid
        assert not os.path.exists(inside + os.path.join(app.app_dir, "settings.json")), pid
        # Of the home folder, it sees only what the engine shares on purpose: the graphics shader
        # cache, its own media-keys storage and the socket of its filtered bus.
        shared = (os.path.join(app.home, ".cache") + "/", os.path.join(app.app_dir, "webview") + "/",
                  os.path.join(app.runtime, "webkitgtk") + "/")
        visible = [os.path.join(d, f)[len(inside):] for d, _, files in os.walk(inside + app.home) for f in files]
        assert all(path.startswith(shared) for path in visible), [p for p in visible if not p.startswith(shared)]
    # The network process, which keeps the cookies, is not sandboxed this way.
    assert namespace(app.network_process(), "mnt") == namespace(app.process.pid, "mnt")
    assert app.terminate() == 0
