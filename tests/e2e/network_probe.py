#!/usr/bin/python3
"""Watches GLib's network monitor from inside the test namespace, as the application's own copy
does, and appends what it reports (at start and at every change) to a log as JSON lines, so that
the tests can wait until the monitor has seen the network go or come back."""
import json
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def main():
    log_path = sys.argv[1]

    def record(available):
        with open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"time": time.time(), "available": bool(available)}) + "\n")

    monitor = Gio.NetworkMonitor.get_default()
    monitor.connect("network-changed", lambda _, available: record(available))
    record(monitor.get_network_available())
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
