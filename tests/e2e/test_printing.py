"""Printing: Ctrl+P opens the desktop's print dialog, as the page's own print() does, and the page
prints to a PDF file through it."""
import os
import subprocess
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
    # The one printer there is, printing to a file, whose name GTK proposes: output.pdf in the
    # program's working folder (its home, as for a start from the desktop).
    app.desktop.x("xdotool", "key", "--clearmodifiers", "Down", "Return")
    e2e.wait_for(lambda: not visible(app, "^Print$"), 20, "the print dialog to close")
    pdf = os.path.join(app.home, "output.pdf")
    # GTK writes the file as the pages come: the test waits for the whole page's text.
    def printed():
        if not os.path.exists(pdf):
            return None
        text = subprocess.run(["pdftotext", pdf, "-"], capture_output=True, text=True).stdout
        return "Download report" in text and "Hostile frames" in text

    e2e.wait_for(printed, 30, "the page's text in the printed PDF")
    assert app.alive()
    assert app.terminate() == 0
