"""Printing: Ctrl+P opens the desktop's print dialog, as the page's own print() does, and the page
prints to a PDF file through it."""
import time

import e2e_support as e2e


def visible(app, name):
    """The mapped windows whose title matches `name` (a regular expression)."""
    out = app.desktop.x("xdotool", "search", "--onlyvisible", "--name", name, check=False)
    return [int(w) for w in out.split()]


def test_ctrl_p_prints_the_page_to_a_pdf_file(start_app, provider):
    since = time.time()
    app = start_app()
    window = app.wait_window()
    provider.wait_report("/calendar", since, timeout=30)

    app.key(window, "ctrl+p")
    dialog = e2e.wait_for(lambda: (visible(app, "^Print$") or [None])[0], 20, "the print dialog")
    app.activate(dialog)
    # The one printer there is, printing to a file under the name GTK proposes.
    app.desktop.x("xdotool", "key", "--clearmodifiers", "Down", "Return")
    e2e.wait_for(lambda: not visible(app, "^Print$"), 20, "the print dialog to close")
    e2e.wait_printed_page(app)
    assert app.alive()
    assert app.terminate() == 0
