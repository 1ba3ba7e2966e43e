#!/usr/bin/env python3
"""Whole-process benchmark: the application against the bare web engine and, where installed, GNOME
Web's application mode and Chromium's app mode, on the end-to-end test desktop (Xvfb, openbox, a
private session bus with a tray host) with the fake provider in its network namespace. Needs root,
as the end-to-end tests do; scripts/measure.sh builds what it runs.

By default the provider is a real network's round trip away (bench/delayed_network.py: 40 ms with
2 ms of jitter each way, --rtt-ms and --jitter-ms for others), so that the calendar's DNS look-up,
TCP and TLS handshakes cost what they cost a user; --network loopback puts it on the programs' own
loopback, where a connection costs nothing. Every contender runs over the same path in one run.

Each run starts every contender on each page (a small one, and a heavy calendar-like one) twice: a
first start in a fresh profile, as after installing, and a warm start in the profile that first
start made, as on every later day. The application's profile holds a stored session. Contenders
take turns, so that a slow phase of the machine is shared among them. Printed are medians over the
runs, and ratios to the bare engine measured in the same run:
  request  exec until the provider received the request for the calendar page;
  paint    exec until the page's first frame with content, by the page's own clock;
  load     exec until the page's load event, by the page's own clock;
  PSS      summed proportional set size of the whole process tree once the page settled (warm),
           and per program of the tree with the pages it wrote itself (private dirty);
and, for the application on the heavy page, after --tray-seconds hidden in the tray: PSS, CPU time
used (as a share of one core) and wake-ups (context switches) per program of the tree (with
--per-thread, per thread name too), and writes to cookies.json."""
import argparse
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import e2e_support as e2e  # noqa: E402
import delayed_network  # noqa: E402
import pages  # noqa: E402

SETTLE_SECONDS = 5
# A first start runs this long after the load before it ends, so that the engine has written what
# the next start finds in its caches.
FIRST_START_SECONDS = 2
START_KINDS = ("first", "warm")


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


def pss_by_program(pid):
    """Per program of the tree: how many processes run it, their summed PSS and their private
    dirty memory in KiB. PSS shares a library's pages among every process that maps them, those of
    other programs on the machine too, and a library's page only this process maps counts as its
    private clean page: both move with what else runs. The pages the process wrote itself (its
    heap, stacks, the engine's caches) are its own whatever else runs."""
    programs = {}
    for p in tree(pid):
        rollup = [line.split() for line in read(f"/proc/{p}/smaps_rollup").splitlines()]
        pss = sum(int(f[1]) for f in rollup if f and f[0] == "Pss:")
        private = sum(int(f[1]) for f in rollup if f and f[0] == "Private_Dirty:")
        program = read(f"/proc/{p}/comm").strip()
        count, total, own = programs.get(program, (0, 0, 0))
        programs[program] = (count + 1, total + pss, own + private)
    return programs


def memory_figures(pid, prefix=""):
    """The tree's PSS and private dirty memory in KiB, in all and per program, with each program's
    number of processes, as figures named "{prefix}pss", "{prefix}pss PROGRAM" and so on."""
    by_program = pss_by_program(pid)
    figures = {f"{prefix}pss": sum(kib for _, kib, _ in by_program.values()),
               f"{prefix}private": sum(own for _, _, own in by_program.values())}
    for program, (count, kib, own) in by_program.items():
        figures[f"{prefix}pss {program}"], figures[f"{prefix}private {program}"] = kib, own
        figures[f"{prefix}processes {program}"] = count
    return figures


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
    """CPU seconds and context switches since `before`, those of each program of the tree and those
    of each thread name within a program ("program/thread", threads of one name summed); a thread
    started since counts from zero, one that ended since is left out."""
    cpu, switches, by_program, by_thread = 0.0, 0, {}, {}
    for key, now in after.items():
        was = before.get(key, (0, 0))
        used, woken = (now[0] - was[0]) / 1e9, now[1] - was[1]
        cpu += used
        switches += woken
        program = read(f"/proc/{key[0]}/comm").strip()
        thread = f"{program}/{read(f'/proc/{key[0]}/task/{key[1]}/comm').strip()}"
        for table, name in ((by_program, program), (by_thread, thread)):
            was_used, was_woken = table.get(name, (0.0, 0))
            table[name] = (was_used + used, was_woken + woken)
    return cpu, switches, by_program, by_thread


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


def calendar_request(provider, host, since):
    return next(e for e in provider.requests(since)
                if e["method"] == "GET" and e["host"] == host and e["path"].split("?")[0] == "/calendar")


def one_start(contender, page, kind, desktop, provider, workdir, url, tray_seconds, home=None):
    app = contender.start(desktop, provider, workdir, url, home)
    try:
        report = load_report(provider, page, app.started)
        if isinstance(contender, Application) and report.get("user") != "bob":
            raise RuntimeError(f"the application did not restore its stored session: {report}")
        request = calendar_request(provider, provider.config["provider"]["globalWebHost"], app.started)
        figures = {"request": request["time"] - app.started, "paint": report["painted_at"] - app.started,
                   "load": report["loaded_at"] - app.started, "home": app.home}
        if kind == "first":
            time.sleep(FIRST_START_SECONDS)
            return figures
        time.sleep(SETTLE_SECONDS)
        figures.update(memory_figures(app.process.pid))
        if tray_seconds and isinstance(contender, Application):
            figures.update(hidden_in_tray(app, tray_seconds))
        return figures
    finally:
        processes = tree(app.process.pid)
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
    cpu, switches, by_program, by_thread = growth(before, thread_counters(pid))
    figures = {"tray_cpu": cpu / seconds, "tray_wakeups": switches / seconds,
               "tray_writes": len(app.files.of("cookies.json", since))}
    figures.update(memory_figures(pid, "tray_"))
    for program, (used, woken) in by_program.items():
        figures[f"tray_cpu {program}"] = used / seconds
        figures[f"tray_wakeups {program}"] = woken / seconds
    for thread, (used, woken) in by_thread.items():
        figures[f"tray_thread_cpu {thread}"] = used / seconds
        figures[f"tray_thread_wakeups {thread}"] = woken / seconds
    # The application's own processes, its UI and its network process, apart from the page's.
    ui = read(f"/proc/{pid}/comm").strip()
    own = [p for p in by_program if p == ui or p.startswith("WebKitNetwork")]
    figures["tray_cpu own"] = sum(by_program[p][0] for p in own) / seconds
    figures["tray_wakeups own"] = sum(by_program[p][1] for p in own) / seconds
    return figures


# --- the report ----------------------------------------------------------------------------------

def median(results, key):
    values = [r[key] for r in results if key in r]
    return statistics.median(values) if values else None


def mib(results, key):
    return f"{median(results, key) / 1024:.0f}"


# The per-program memory and per-thread figures, left out of the progress lines for their number.
QUIET_FIGURES = ("pss ", "processes ", "private ", "tray_pss ", "tray_private ", "tray_processes ",
                 "tray_thread_")


def print_table(results, contenders, page_names, runs, per_thread=False):
    baseline = next(c for c in contenders if c.baseline)
    print(f"\nmedians of {runs} runs; x = contender / {baseline.name} of the same page and start, in this run;\n"
          "request, first paint and load event in seconds from exec; PSS of the whole tree after a warm start's load")
    print(f"{'page':<6} {'start':<6} {'contender':<20} {'request':>8} {'x':>5} {'paint':>8} {'x':>5} {'-bare':>7} "
          f"{'load':>8} {'x':>5} {'-bare':>7} {'PSS':>8} {'x':>5}")
    for page in page_names:
        for kind in START_KINDS:
            base = results.get((baseline.name, page, kind), [])
            for c in contenders:
                r = results.get((c.name, page, kind))
                if not r:
                    continue
                row = f"{page:<6} {kind:<6} {c.name:<20}"
                for key, delta in (("request", False), ("paint", True), ("load", True)):
                    value, against = median(r, key), median(base, key)
                    row += f" {value:7.3f}s {value / against:5.2f}"
                    if delta:
                        row += f" {value - against:+6.3f}s"
                pss, base_pss = median(r, "pss"), median(base, "pss")
                row += f" {pss / 1024:5.0f}MiB {pss / base_pss:5.2f}" if pss and base_pss else f" {'-':>8} {'-':>5}"
                print(row)
    print("\nPSS / private dirty memory per program of the tree after a warm start's load, in MiB (medians; "
          "processes in brackets)")
    for page in page_names:
        for c in contenders:
            r = results.get((c.name, page, "warm"), [])
            programs = sorted({k[len("pss "):] for x in r for k in x if k.startswith("pss ")})
            if programs:
                print(f"  {page:<6} {c.name:<20} all {mib(r, 'pss')}/{mib(r, 'private')}, " +
                      ", ".join(f"{p} {mib(r, 'pss ' + p)}/{mib(r, 'private ' + p)} ({median(r, 'processes ' + p):g})"
                                for p in programs))
    for c in contenders:
        r = [x for x in results.get((c.name, "heavy", "warm"), []) if "tray_cpu" in x]
        if not r:
            continue
        shown, hidden = median(r, "pss"), median(r, "tray_pss")
        print(f"\n{c.name}, heavy page, {len(r)} times hidden in the tray (medians):")
        print(f"  {'':<22}{'CPU, % of a core':>17} {'wake-ups/s':>11}")
        print(f"  {'whole tree':<22}{median(r, 'tray_cpu') * 100:17.3f} {median(r, 'tray_wakeups'):11.1f}")
        print(f"  {'own (UI and network)':<22}{median(r, 'tray_cpu own') * 100:17.3f} "
              f"{median(r, 'tray_wakeups own'):11.1f}")
        for program in sorted({k[len("tray_cpu "):] for x in r for k in x if k.startswith("tray_cpu ")} - {"own"}):
            print(f"    {program:<20}{median(r, 'tray_cpu ' + program) * 100:17.3f} "
                  f"{median(r, 'tray_wakeups ' + program):11.1f}")
        if per_thread:
            print("  threads that woke at least once in ten seconds, by program/thread name:")
            names = {k[len("tray_thread_wakeups "):] for x in r for k in x if k.startswith("tray_thread_wakeups ")}
            for thread in sorted(names):
                woken = median(r, f"tray_thread_wakeups {thread}")
                if woken >= 0.1:
                    used = median(r, f"tray_thread_cpu {thread}")
                    print(f"    {thread:<40}{used * 100:9.3f} {woken:11.2f}")
        print(f"  cookies.json writes {median(r, 'tray_writes'):.0f}")
        change = (hidden / shown - 1) * 100
        print(f"  PSS {hidden / 1024:.0f} MiB, {abs(change):.0f} % {'more' if change > 0 else 'less'} than shown; "
              f"PSS / private dirty in MiB: all {mib(r, 'tray_pss')}/{mib(r, 'tray_private')}, " +
              ", ".join(f"{p} {mib(r, 'tray_pss ' + p)}/{mib(r, 'tray_private ' + p)}"
                        for p in sorted({k[len("tray_pss "):] for x in r for k in x if k.startswith("tray_pss ")})))


def stop_on_sigterm(signum, frame):
    # As Ctrl+C does: the namespaces and the wire's processes are taken down on the way out.
    raise SystemExit(f"whole_process: ended by signal {signum}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--app", required=True, help="the application's binary")
    parser.add_argument("--bare", required=True, help="the bare engine's binary (bench/bare_engine.c)")
    parser.add_argument("--runs", type=int, default=5, help="starts of each kind per contender and page")
    parser.add_argument("--tray-seconds", type=int, default=60)
    parser.add_argument("--tray-runs", type=int, default=5, help="how many of the runs also sit in the tray")
    parser.add_argument("--per-thread", action="store_true",
                        help="also print the hidden period's CPU and wake-ups of each thread (by name)")
    parser.add_argument("--pages", default="small,heavy")
    parser.add_argument("--only", default="", help="comma-separated contender names to run (default: all)")
    parser.add_argument("--network", choices=("delayed", "loopback"), default="delayed",
                        help="the provider a round trip away (default), or on the programs' loopback")
    parser.add_argument("--rtt-ms", type=float, default=40, help="the delayed network's round trip")
    parser.add_argument("--jitter-ms", type=float, default=2,
                        help="how much each way's delay varies, uniformly, either side of half the round trip")
    args = parser.parse_args()
    # The programs start in their home folders.
    args.app, args.bare = os.path.abspath(args.app), os.path.abspath(args.bare)
    if os.geteuid() != 0:
        sys.exit("whole_process: run as root (the fake provider lives in a network namespace)")
    if args.network == "delayed" and not all(shutil.which(p) for p in ("vde_switch", "wirefilter")):
        sys.exit("whole_process: the delayed network needs vde_switch and wirefilter (Debian's vde2)")
    signal.signal(signal.SIGTERM, stop_on_sigterm)

    contenders = [c for c in (Application(args.app), BareEngine(args.bare), GnomeWeb(), Chromium()) if c.available()]
    if args.only:
        wanted = set(args.only.split(","))
        contenders = [c for c in contenders if c.name in wanted or c.baseline]
    page_names = args.pages.split(",")
    workdir = tempfile.mkdtemp(prefix="lumaro-bench-")
    config = e2e.load_config()
    url = f"https://{config['provider']['globalWebHost']}/calendar"
    desktop = e2e.Desktop(workdir)
    if args.network == "delayed":
        provider = delayed_network.DelayedProvider(workdir, config, args.rtt_ms, args.jitter_ms)
    else:
        provider = e2e.Provider(workdir, config)
    results = {}
    began = time.monotonic()
    try:
        desktop.start()
        provider.start()
        if args.network == "delayed":
            network = (f"network: {args.rtt_ms:g} ms round trip, each way +-{args.jitter_ms:g} ms "
                       f"(a TCP handshake took {provider.round_trip() * 1000:.1f} ms)")
        else:
            network = "network: loopback"
        print(network, file=sys.stderr, flush=True)
        files = pages.write(os.path.join(workdir, "pages"))
        open(provider.gate, "w").close()
        for page in page_names:
            provider.serve_calendar(files[page])
            for run in range(args.runs):
                # Contenders take turns, so that a slow phase of the machine is shared among them.
                for kind in START_KINDS:
                    for c in contenders:
                        home = None if kind == "first" else results[(c.name, page, "first")][-1]["home"]
                        tray = args.tray_seconds if kind == "warm" and page == "heavy" and run < args.tray_runs else 0
                        figures = one_start(c, page, kind, desktop, provider, workdir, url, tray, home)
                        results.setdefault((c.name, page, kind), []).append(figures)
                        print(f"{page} {kind} {run + 1}/{args.runs} {c.name}: " +
                              ", ".join(f"{k} {v:.3f}" for k, v in figures.items()
                                        if k != "home" and not k.startswith(QUIET_FIGURES)),
                              file=sys.stderr, flush=True)
                        if kind == "warm":
                            shutil.rmtree(home, ignore_errors=True)
    finally:
        provider.stop()
        desktop.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"machine: {os.cpu_count()} cores, {os.uname().release}; took {(time.monotonic() - began) / 60:.1f} min")
    print(network)
    print_table(results, contenders, page_names, args.runs, args.per_thread)


if __name__ == "__main__":
    main()
