#!/usr/bin/env python3
"""Whole-process benchmark: the application against the bare web engine and, where installed, GNOME
Web's application mode and Chromium's app mode, on the end-to-end test desktop (Xvfb, openbox, a
private session bus with a tray host) with the fake provider in its network namespace. Needs root,
as the end-to-end tests do; scripts/measure.sh builds what it runs.

Every contender starts --runs times on each page (a small one, and a heavy calendar-like one), each
time in the profile its first, uncounted start made, as on every day but the first; the
application's profile holds a stored session. Printed are medians, and ratios
to the bare engine measured in the same run:
  start-up  exec until the calendar page's load event, by the page's own clock;
  memory    summed proportional set size (PSS) of the whole process tree once the page settled;
and, for the application on the heavy page, after --tray-seconds hidden in the tray: PSS, CPU time
used (as a share of one core), wake-ups (context switches of all its threads) and writes to
cookies.json."""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import e2e_support as e2e  # noqa: E402
import pages  # noqa: E402

SETTLE_SECONDS = 5


# --- what a process tree uses, from /proc --------------------------------------------------------

def tree(pid):
    return [pid] + [child for child, _ in e2e.descendants(pid)]


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def running(pid):
    stat = read(f"/proc/{pid}/stat")
    return bool(stat) and stat.rsplit(")", 1)[1].split()[0] != "Z"


def pss_kib(pid):
    total = 0
    for p in tree(pid):
        for line in read(f"/proc/{p}/smaps_rollup").splitlines():
            if line.startswith("Pss:"):
                total += int(line.split()[1])
    return total


def threads(pid):
    for p in tree(pid):
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            yield p, t


def thread_counters(pid):
    """Per thread of the tree: nanoseconds on a CPU (from the scheduler) and context switches. Each
    switch is the thread going to sleep or being woken, so their growth over a quiet minute counts
    how often the tree wakes."""
    counters = {}
    for p, t in threads(pid):
        run = read(f"/proc/{p}/task/{t}/schedstat").split()
        switches = sum(int(line.split()[1]) for line in read(f"/proc/{p}/task/{t}/status").splitlines()
                       if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")))
        if run:
            counters[(p, t)] = (int(run[0]), switches)
    return counters


def growth(before, after):
    """CPU seconds and context switches since `before`, and the CPU seconds of each program of the
    tree; a thread started since counts from zero, one that ended since is left out."""
    cpu, switches, by_program = 0.0, 0, {}
    for key, now in after.items():
        was = before.get(key, (0, 0))
        cpu += (now[0] - was[0]) / 1e9
        switches += now[1] - was[1]
        program = read(f"/proc/{key[0]}/comm").strip()
        by_program[program] = by_program.get(program, 0.0) + (now[0] - was[0]) / 1e9
    return cpu, switches, by_program


# --- the contenders ------------------------------------------------------------------------------

class Contender:
    name = ""
    baseline = False

    def available(self):
        return True

    def start(self, desktop, provider, workdir, url, home=None):
        """Starts the contender on `url`, in the profile of an earlier start when `home` is given."""
        raise NotImplementedError


class Application(Contender):
    name = "Lumaro Calendar"

    def __init__(self, binary):
        self.binary = binary

    def start(self, desktop, provider, workdir, url, home=None):
        # A stored session, as a user has it on every start but the first.
        cookies = None if home else {"cookies.json": e2e.cookie_file_text(e2e.signed_in_cookies("bob"))}
        return e2e.App(self.binary, desktop, provider, workdir, files=cookies, home=home)


class BareEngine(Contender):
    name = "bare WebKitGTK"
    baseline = True

    def __init__(self, binary):
        self.binary = binary

    def start(self, desktop, provider, workdir, url, home=None):
        return e2e.App(self.binary, desktop, provider, workdir, args=[url], home=home)


class GnomeWeb(Contender):
    name = "GNOME Web app mode"

    def available(self):
        return shutil.which("epiphany") is not None

    def start(self, desktop, provider, workdir, url, home=None):
        home = home or tempfile.mkdtemp(prefix="home-", dir=workdir)
        # A web application as GNOME Web installs one: a profile folder with its marker file and
        # its desktop entry.
        app_id = "org.gnome.Epiphany.WebApp_bench"
        profile = os.path.join(home, ".local", "share", app_id)
        os.makedirs(profile, exist_ok=True)
        open(os.path.join(profile, ".app"), "w").close()
        with open(os.path.join(profile, app_id + ".desktop"), "w", encoding="utf-8") as f:
            f.write(f"[Desktop Entry]\nName=Calendar\nExec=epiphany --application-mode \"--profile={profile}\" {url}\n"
                    f"Type=Application\nTerminal=false\nStartupNotify=true\nStartupWMClass={app_id}\n")
        return e2e.App(shutil.which("epiphany"), desktop, provider, workdir, home=home,
                       args=["--application-mode", f"--profile={profile}", url])


class Chromium(Contender):
    name = "Chromium --app"

    def available(self):
        return shutil.which("chromium") is not None

    def start(self, desktop, provider, workdir, url, home=None):
        home = home or tempfile.mkdtemp(prefix="home-", dir=workdir)
        # Chromium keeps its own trust store rather than the system's, which holds the test CA inside
        # the namespace; and as root it runs only without its sandbox.
        return e2e.App(shutil.which("chromium"), desktop, provider, workdir, home=home,
                       args=[f"--app={url}", f"--user-data-dir={home}/chromium", "--no-first-run",
                             "--no-default-browser-check", "--password-store=basic", "--ignore-certificate-errors",
                             "--no-sandbox", "--window-size=1280,800"])


# --- one start -----------------------------------------------------------------------------------

def load_report(provider, page, since, timeout=60):
    def found():
        for e in provider.reports(since):
            if e.get("bench") == page:
                return e
        return None
    return e2e.wait_for(found, timeout, f"the {page} page's load event")


def one_start(contender, page, desktop, provider, workdir, url, tray_seconds, home=None):
    app = contender.start(desktop, provider, workdir, url, home)
    processes = []
    try:
        report = load_report(provider, page, app.started)
        figures = {"startup": report["loaded_at"] - app.started, "home": app.home}
        if isinstance(contender, Application) and report.get("user") != "bob":
            raise RuntimeError(f"the application did not restore its stored session: {report}")
        time.sleep(SETTLE_SECONDS)
        processes = tree(app.process.pid)
        figures["pss"] = pss_kib(app.process.pid)
        if tray_seconds and isinstance(contender, Application):
            figures.update(hidden_in_tray(app, tray_seconds))
        return figures
    finally:
        app.terminate(timeout=30)
        app.dispose()
        # Pages a process shares with another count half for each: the next contender starts only
        # once every process of this one has gone.
        e2e.wait_for(lambda: not any(running(p) for p in processes), 30,
                     f"the processes of {contender.name} to end")


def hidden_in_tray(app, seconds):
    window = app.wait_window()
    app.click_chrome(window, "close")
    e2e.wait_for(lambda: app.visible_windows() == [], 10, "the window to be hidden")
    pid = app.process.pid
    since = time.time()
    before = thread_counters(pid)
    time.sleep(seconds)
    cpu, switches, by_program = growth(before, thread_counters(pid))
    figures = {"tray_cpu": cpu / seconds, "tray_wakeups": switches / seconds,
               "tray_pss": pss_kib(pid), "tray_writes": len(app.files.of("cookies.json", since))}
    figures.update({f"tray_cpu {program}": used / seconds for program, used in by_program.items()})
    return figures


# --- the report ----------------------------------------------------------------------------------

def median(results, key):
    values = [r[key] for r in results if key in r]
    return statistics.median(values) if values else None


def print_table(results, contenders, page_names, runs):
    baseline = next(c for c in contenders if c.baseline)
    print(f"\nmedians of {runs} starts; ratio = contender / {baseline.name} in this run")
    print(f"{'page':<7} {'contender':<20} {'start-up':>10} {'ratio':>7} {'delta':>9} {'PSS':>10} {'ratio':>7}")
    for page in page_names:
        base = results[(baseline.name, page)]
        base_start, base_pss = median(base, "startup"), median(base, "pss")
        for c in contenders:
            r = results.get((c.name, page))
            if not r:
                continue
            start, pss = median(r, "startup"), median(r, "pss")
            print(f"{page:<7} {c.name:<20} {start:9.2f}s {start / base_start:6.2f}x {start - base_start:+8.2f}s "
                  f"{pss / 1024:7.0f}MiB {pss / base_pss:6.2f}x")
    for c in contenders:
        r = results.get((c.name, "heavy"), [])
        if median(r, "tray_cpu") is None:
            continue
        shown, hidden = median(r, "pss"), median(r, "tray_pss")
        print(f"\n{c.name}, heavy page, hidden in the tray (median of {len([x for x in r if 'tray_cpu' in x])}):")
        print(f"  CPU                {median(r, 'tray_cpu') * 100:8.3f} % of one core")
        for key in sorted({k for x in r for k in x if k.startswith("tray_cpu ")}):
            print(f"    {key[len('tray_cpu '):]:<17}{median(r, key) * 100:8.3f} %")
        print(f"  wake-ups           {median(r, 'tray_wakeups'):8.1f} per second")
        print(f"  cookies.json writes{median(r, 'tray_writes'):8.0f}")
        change = (hidden / shown - 1) * 100
        print(f"  PSS                {hidden / 1024:8.0f} MiB, {abs(change):.0f} % {'more' if change > 0 else 'less'} "
              "than shown")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True, help="the application's binary")
    parser.add_argument("--bare", required=True, help="the bare engine's binary (bench/bare_engine.c)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--tray-seconds", type=int, default=60)
    parser.add_argument("--tray-runs", type=int, default=3, help="how many of the runs also sit in the tray")
    parser.add_argument("--pages", default="small,heavy")
    parser.add_argument("--only", default="", help="comma-separated contender names to run (default: all)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("whole_process: run as root (the fake provider lives in a network namespace)")

    contenders = [c for c in (Application(args.app), BareEngine(args.bare), GnomeWeb(), Chromium()) if c.available()]
    if args.only:
        wanted = set(args.only.split(","))
        contenders = [c for c in contenders if c.name in wanted or c.baseline]
    page_names = args.pages.split(",")
    workdir = tempfile.mkdtemp(prefix="lumaro-bench-")
    config = e2e.load_config()
    url = f"https://{config['provider']['globalWebHost']}/calendar"
    desktop = e2e.Desktop(workdir)
    provider = e2e.Provider(workdir, config)
    results = {}
    try:
        desktop.start()
        provider.start()
        files = pages.write(os.path.join(workdir, "pages"))
        open(provider.gate, "w").close()
        for page in page_names:
            provider.serve_calendar(files[page])
            # The first start of each contender makes its profile and fills its caches, as the first
            # start after installing does; it is not counted. The measured starts are every later one.
            homes = {c.name: one_start(c, page, desktop, provider, workdir, url, 0)["home"] for c in contenders}
            # Contenders take turns, so that a slow phase of the machine is shared among them.
            for run in range(args.runs):
                for c in contenders:
                    tray = args.tray_seconds if page == "heavy" and run < args.tray_runs else 0
                    figures = one_start(c, page, desktop, provider, workdir, url, tray, homes[c.name])
                    results.setdefault((c.name, page), []).append(figures)
                    print(f"{page} {run + 1}/{args.runs} {c.name}: " +
                          ", ".join(f"{k} {v:.3f}" for k, v in figures.items() if k != "home"),
                          file=sys.stderr, flush=True)
    finally:
        provider.stop()
        desktop.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"machine: {os.cpu_count()} cores, {os.uname().release}")
    print_table(results, contenders, page_names, args.runs)


if __name__ == "__main__":
    main()
