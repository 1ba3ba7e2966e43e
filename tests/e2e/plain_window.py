"""A plain window of another program, for the tests that need the focus elsewhere.

Usage: plain_window.py APP_ID TITLE (GTK names the window's Wayland app id after the program)"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    app_id, title = sys.argv[1], sys.argv[2]
    GLib.set_prgname(app_id)
    window = Gtk.Window(title=title)
    window.set_default_size(300, 200)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
