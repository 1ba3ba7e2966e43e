#!/usr/bin/env python3
"""Whole-process figures: start-up time and memory of the real application on the test desktop
(Xvfb, openbox, a private session bus, the fake provider in a network namespace). Needs root, as
the end-to-end tests do. Prints one line per figure, median of --runs starts."""
import argparse
import shutil
import tempfile
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import e2e_support as e2e  # noqa: E402


def descendants(pid):
    """The process and every process below it (the web engine runs in child processes)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def memory_kib(pid, field):
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup", encoding="utf-8") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_start(desktop, provider, workdir):
    app = e2e.App(e2e.app_binary(), desktop, provider, workdir)
    try:
        began = app.started
        app.wait_window(timeout=30)
        shown = time.time() - began
        provider.wait_request("/calendar", since=began, timeout=30)
        calendar = time.time() - began
        time.sleep(3)  # let the page settle before reading memory
        pss = memory_kib(app.process.pid, "Pss")
        rss_main = memory_kib_single(app.process.pid)
        return shown, calendar, pss, rss_main
    finally:
        app.terminate()


def memory_kib_single(pid):
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("measure: run as root (the fake provider lives in a network namespace)")
    workdir = tempfile.mkdtemp(prefix="lumaro-measure-")
    desktop = e2e.Desktop(workdir)
    provider = e2e.Provider(workdir, e2e.load_config())
    try:
        desktop.start()
        provider.start()
        results = [one_start(desktop, provider, workdir) for _ in range(args.runs)]
    finally:
        provider.stop()
        desktop.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    shown, calendar, pss, rss = zip(*results)
    print(f"window shown after start:        {statistics.median(shown) * 1000:8.0f} ms (median of {args.runs})")
    print(f"calendar requested after start:  {statistics.median(calendar) * 1000:8.0f} ms")
    print(f"memory, application process RSS: {statistics.median(rss) / 1024:8.1f} MiB")
    print(f"memory, with web engine (PSS):   {statistics.median(pss) / 1024:8.1f} MiB")


if __name__ == "__main__":
    main()
