"""How the page is drawn on a machine whose GPU nodes are listed but cannot draw: a container may
list a render node it may not open, and a node may be no GPU at all. The program runs with a /dev of
its own (tests/e2e/fake_dri.sh, in a mount namespace of its own) whose /dev/dri holds such nodes;
the rest of the machine is as for every other test."""
import os
import shlex

import pytest

import e2e_support as e2e

FAKE_DRI = os.path.join(e2e.HERE, "fake_dri.sh")
# A render node's numbers with no device behind them on a machine without a GPU (opening it fails
# with ENXIO), and /dev/null's numbers, which open but are no DRM device.
ABSENT_NODE = "226:191"
NOT_DRM = "1:3"


def program_with_render_nodes(workdir, nodes):
    """A program file that starts the application with these /dev/dri nodes ("renderD128=226:191")."""
    path = os.path.join(workdir, "with-render-nodes.sh")
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\nexec unshare --mount --propagation private "
                f"{shlex.quote(FAKE_DRI)} {' '.join(nodes)} -- {shlex.quote(e2e.app_binary())} \"$@\"\n")
    os.chmod(path, 0o755)
    return path


# Two nodes that cannot draw, and one that is no render node and so is never opened or named.
NODES = [f"renderD128={ABSENT_NODE}", f"renderD129={NOT_DRM}", f"card0={NOT_DRM}"]
PASSED_OVER = ("[lumaro] drawing on the CPU: /dev/dri/renderD128: open: No such device or address; "
               "/dev/dri/renderD129: not a DRM device: Inappropriate ioctl for device")
absent_node_needed = pytest.mark.skipif(os.path.exists(f"/sys/dev/char/{ABSENT_NODE}"),
                                        reason=f"this machine has a device {ABSENT_NODE}, which the test needs absent")


def said_once(app):
    return [line for line in app.stderr_lines() if line.startswith("[lumaro] drawing on the CPU")] == [PASSED_OVER]


@absent_node_needed
def test_render_nodes_that_cannot_draw_are_passed_over_and_the_page_is_painted(start_app, provider, workdir):
    app = start_app(binary=program_with_render_nodes(workdir, NODES))
    window = app.wait_window()
    provider.wait_report("/calendar", app.started, timeout=30)
    app.wait_stderr(PASSED_OVER)
    e2e.wait_for(lambda: e2e.calendar_drawn(app.pixels(window)), 10, "the calendar to be drawn")
    assert app.terminate() == 0
    assert said_once(app)


@absent_node_needed
def test_on_wayland_too_the_page_is_painted_past_render_nodes_that_cannot_draw(wayland, provider, workdir):
    # Where blank windows are seen most: a Wayland session whose GPU path does not work.
    open(provider.gate, "w").close()
    app = e2e.App(program_with_render_nodes(workdir, NODES), wayland, provider, workdir, gdk_backend="wayland")
    try:
        view = wayland.wait_view(app.identifier, what="the main window")
        provider.wait_report("/calendar", app.started, timeout=30)
        app.wait_stderr(PASSED_OVER)
        e2e.wait_for(lambda: e2e.calendar_drawn(wayland.pixels(*wayland.rect(wayland.view(app.identifier)))), 20,
                     "the calendar to be drawn")
        assert view["shell"] == "xdg_shell"
        assert app.terminate() == 0
        assert said_once(app)
    finally:
        app.dispose()


def test_without_any_render_node_nothing_is_said(start_app, provider, workdir):
    # The usual machine without a GPU: painted on the CPU as well, and nothing to report.
    app = start_app(binary=program_with_render_nodes(workdir, []))
    window = app.wait_window()
    provider.wait_report("/calendar", app.started, timeout=30)
    e2e.wait_for(lambda: e2e.calendar_drawn(app.pixels(window)), 10, "the calendar to be drawn")
    assert app.terminate() == 0
    assert not any(line.startswith("[lumaro] drawing on the CPU") for line in app.stderr_lines())
