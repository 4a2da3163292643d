#!/usr/bin/env python3
"""Times a read-only Ostrabel run beside five other duplicate finders on the trees of
bench/trees.py, warm and cold page cache, on all cores and on two, and writes the tables to
docs/benchmarks.md under its own heading (other sections of that file are kept).

Each tool runs as a black box with the switches that make it report duplicates without changing
anything, hidden and small files included, empty files and links left out. The tools take turns
on each tree, run after run. For every run the table takes the wall time, the user and system
CPU time and their sum, the peak resident memory and the bytes read from the disk. All of them
come from one blocking wait4 on the tool itself: its wall time is not rounded to a polling step,
its rusage is its own (and its reaped children's; the bytes read count the 512-byte blocks of
ru_inblock), and a timer kills it past --timeout. The tool is forked by a small shell, so that
its peak memory does not start from this script's. A table cell is the median of the runs (the
least value with --stat min). The duplicate sets each tool reports are checked against
Ostrabel's.

--floor runs bench/floor.cpp beside the tools, on as many threads as the run has cores (-j N):
the least work a read-only search must do (list every folder, fstatat every entry, open, read
whole and close every file whose size another file shares, through io_uring where the kernel
gives it). Each row then gives its wall time over the floor's (column "× floor"). Without a
program named it is built first with

    g++ -std=c++17 -O2 -pthread -o build/floor bench/floor.cpp -l:liburing.a

--floor-cores TREES (with --floor) times Ostrabel and the floor, both with io_uring and on plain
threads (-m threads), warm, on 1, 2, 4 and 8 cores and on all of them (--floor-core-counts;
taskset on the first N), taking turns, --warm runs each, and adds a table of Ostrabel's wall time
over the floor's at each count.

--syscalls TREES counts each tool's system calls per file with `strace -f -c` in one pass of its
own after the timed runs, warm, so that tracing never slows a timed run. --ten-million also runs
Ostrabel and jdupes (--ten-million-tools) once on a tree of 10,000,000 tiny files that
bench/trees.py makes on a loop-mounted ext4 image and removes afterwards (root only; see there).

Beside the tables it saves the raw results as JSON (--save-results) and draws from them an SVG
bar chart (--chart): one group of bars for each tree, one bar for each cache and set of cores,
each as high as the fastest other tool's wall time over Ostrabel's. --chart-only RESULTS.json
draws the chart again from saved results and runs nothing else. The chart needs matplotlib
(Debian's python3-matplotlib); when this Python does not have it but /usr/bin/python3 does, that
one draws it.

Usage: bench/peers.py [--program build/release/ostrabel] [--base /tmp/ostrabel-bench]
                      [--trees one-size,many-small,real,large] [--warm 3] [--cold 2]
                      [--cpus all,0-1] [--timeout 60] [--stat median|min]
                      [--tools jdupes,fdupes,...] [--floor [build/floor]]
                      [--floor-cores [many-small,...]] [--floor-core-counts 1,2,4,8,all]
                      [--syscalls [many-small,...]] [--ten-million [FILES]]
                      [--out docs/benchmarks.md] [--chart docs/benchmarks-ratios.svg]
                      [--save-results docs/benchmarks-results.json]
       bench/peers.py --chart-only docs/benchmarks-results.json [--chart FILE.svg]
Without --program the release build is made first. Cold runs drop the page cache before each
run (echo 3 > /proc/sys/vm/drop_caches) and need root. An empty --save-results or --chart
writes no results file or chart.
"""

import argparse
import ctypes
import importlib.util
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trees  # noqa: E402
from loop_image import drop_caches  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADING = "## Read-only runs beside other duplicate finders"
PACKAGES = {"jdupes": "jdupes", "fdupes": "fdupes", "rdfind": "rdfind", "rmlint": "rmlint",
            "hardlink": "util-linux", "taskset": "util-linux", "g++": "g++"}
# Files the run needs that no program stands for: the floor links liburing statically.
HEADER_PACKAGES = {"/usr/include/liburing.h": "liburing-dev"}
CHART_PACKAGE = "python3-matplotlib"
DEBIAN_PYTHON = "/usr/bin/python3"  # the Python that Debian's python3-matplotlib installs for


def chart_python():
    """The Python that can draw the chart: this one when it finds matplotlib, else Debian's when
    that one does, else None."""
    importlib.invalidate_caches()
    if importlib.util.find_spec("matplotlib") is not None:
        return sys.executable
    if (os.path.exists(DEBIAN_PYTHON) and not os.path.samefile(DEBIAN_PYTHON, sys.executable)
            and subprocess.run([DEBIAN_PYTHON, "-c", "import matplotlib"],
                               capture_output=True).returncode == 0):
        return DEBIAN_PYTHON
    return None


def install_missing(tools=True, chart=True, strace=False):
    """Installs with apt what the run needs and lacks: the programs it runs (when `tools`),
    strace (when `strace`) and the plotting library (when `chart`)."""
    missing = set()
    if tools:
        missing |= {pkg for tool, pkg in PACKAGES.items() if shutil.which(tool) is None}
        missing |= {pkg for path, pkg in HEADER_PACKAGES.items() if not os.path.exists(path)}
    if strace and shutil.which("strace") is None:
        missing.add("strace")
    if chart and chart_python() is None:
        missing.add(CHART_PACKAGE)
    if not missing:
        return
    missing = sorted(missing)
    if os.geteuid() != 0:
        sys.exit(f"missing: {' '.join(missing)}; install them as root")
    subprocess.run(["apt-get", "update", "-qq"], check=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if CHART_PACKAGE in missing:  # its recommends bring a GUI toolkit the chart does not use
        missing.remove(CHART_PACKAGE)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                        CHART_PACKAGE], check=True, env=env)
    if missing:
        subprocess.run(["apt-get", "install", "-y", "-qq"] + missing, check=True, env=env)
    if chart and chart_python() is None:
        sys.exit(f"{CHART_PACKAGE} is installed, but neither {sys.executable} nor "
                 f"{DEBIAN_PYTHON} imports matplotlib")


class Groups:
    """Union of the pairs a tool reports: the sets of names that hold one content."""

    def __init__(self):
        self.parent = {}

    def find(self, x):
        self.parent.setdefault(x, x)
        while self.parent[x] != x:
            self.parent[x] = self.parent[self.parent[x]]
            x = self.parent[x]
        return x

    def join(self, a, b):
        self.parent[self.find(a)] = self.find(b)

    def sets(self):
        by_root = {}
        for x in self.parent:
            by_root.setdefault(self.find(x), set()).add(x)
        return frozenset(frozenset(s) for s in by_root.values() if len(s) > 1)


def blank_line_groups(text):
    groups = Groups()
    for block in re.split(r"\n\s*\n", text):
        names = [line for line in block.splitlines() if line.strip()]
        for name in names[1:]:
            groups.join(names[0], name)
    return groups.sets()


def parse_ostrabel(out, _):
    groups = Groups()
    for line in out.splitlines():
        m = re.match(r"^\d+ bytes: (.*) = (.*)$", line)
        if m:
            groups.join(m.group(1), m.group(2))
    return groups.sets()


def parse_rdfind(_, results):
    by_id = {}
    with open(results, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            if line.startswith("#"):
                continue
            fields = line.rstrip("\n").split(" ", 7)
            if len(fields) == 8:
                by_id.setdefault(abs(int(fields[1])), set()).add(fields[7])
    return frozenset(frozenset(s) for s in by_id.values() if len(s) > 1)


def parse_fdupes_file(_, results):
    with open(results, encoding="utf-8", errors="surrogateescape") as f:
        return blank_line_groups(f.read())


def parse_hardlink(out, _):
    groups = Groups()
    for line in out.splitlines():
        m = re.match(r"^\[DryRun\] Linking (.*) to (.*) \([^()]*\)$", line)
        if m:
            groups.join(m.group(1), m.group(2))
    return groups.sets()


def core_count(cpus):
    """The cores of a --cpus entry: "all" is the cores this process may run on."""
    if cpus == "all":
        return len(os.sched_getaffinity(0))
    count = 0
    for span in cpus.split(","):
        first, _, last = span.partition("-")
        count += int(last or first) - int(first) + 1
    return count


FLOOR = "floor"
FLOOR_SOURCE = os.path.join(ROOT, "bench", "floor.cpp")
FLOOR_BUILD = ["g++", "-std=c++17", "-O2", "-pthread", "-o", os.path.join(ROOT, "build", "floor"),
               FLOOR_SOURCE, "-l:liburing.a"]
FLOOR_CORE_COUNTS = "1,2,4,8,all"


def build_floor():
    """Builds bench/floor.cpp into build/floor with the one g++ command of FLOOR_BUILD."""
    os.makedirs(os.path.join(ROOT, "build"), exist_ok=True)
    subprocess.run(FLOOR_BUILD, check=True)
    return FLOOR_BUILD[FLOOR_BUILD.index("-o") + 1]


def tools(program, scratch, floor=None, cpus="all", only=None):
    """(name, command for a tree, parser of (stdout, results file), results file): Ostrabel, the
    other tools (those named in `only` when it is given) and, when `floor` is a program, the
    floor on as many threads as `cpus` has cores. The floor reports no duplicates."""
    rd = os.path.join(scratch, "rdfind.txt")
    rm = os.path.join(scratch, "rmlint.txt")
    table = [t for t in all_tools(program, rd, rm) if only is None or t[0] in only]
    if floor:
        jobs = str(core_count(cpus))
        table.append((FLOOR, lambda t: [floor, "-j", jobs, t], lambda o, _: None, None))
    return table


def all_tools(program, rd, rm):
    return [
        ("ostrabel", lambda t: [program, "/r", "/m", "/h", "/o", t], parse_ostrabel, None),
        ("jdupes", lambda t: ["jdupes", "-r", "-q", t], lambda o, _: blank_line_groups(o), None),
        ("fdupes", lambda t: ["fdupes", "-r", "-q", "-n", t],
         lambda o, _: blank_line_groups(o), None),
        ("rdfind", lambda t: ["rdfind", "-dryrun", "true", "-outputname", rd, t], parse_rdfind,
         rd),
        ("rmlint", lambda t: ["rmlint", "-T", "df", "--hidden", "-o", "fdupes:" + rm, t],
         parse_fdupes_file, rm),
        ("hardlink", lambda t: ["hardlink", "-n", "-c", "-v", t], parse_hardlink, None),
    ]


PR_SET_CHILD_SUBREAPER = 36
_subreaper = False


def become_subreaper():
    """Makes this process the reaper of its orphaned descendants, so that it can wait for a tool
    whose parent, a small shell, has already exited (see run_once)."""
    global _subreaper
    if not _subreaper:
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
        _subreaper = True


# The tool is started by a small shell that forks it, reports its process id and exits. The
# tool's peak memory then starts from the shell's few hundred kilobytes: a process forked from
# this script, or exec'd in one, would count this script's own memory in its ru_maxrss.
STARTER = ["/bin/sh", "-c", '"$@" </dev/null 2>/dev/null & echo $! >&2', "sh"]


def run_once(command, cpus, timeout, scratch):
    """Runs `command`; returns (stdout, wall, user, sys, peak RSS bytes, bytes read) or None
    when it did not end within `timeout` seconds.

    The wait blocks in wait4 on the tool itself, which gives the wall time to the microsecond and
    the tool's own rusage (its CPU time, peak memory and blocks read, its reaped children's
    included); a timer kills the tool's process group once the limit has passed."""
    become_subreaper()
    if cpus != "all":
        command = ["taskset", "-c", cpus] + command
    out_path = os.path.join(scratch, "stdout")
    killed = threading.Event()
    with open(out_path, "wb") as out:
        # In a session of its own, so that a run past its time ends with everything it started.
        starter = subprocess.Popen(STARTER + command, stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.PIPE, cwd=scratch, start_new_session=True)
        group = starter.pid

        def kill():
            killed.set()
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass

        timer = threading.Timer(timeout, kill)
        timer.start()
        try:
            # The clock starts when the shell has forked the tool (tens of microseconds after
            # the fork), not with the shell's own start, which takes about 1.5 ms.
            reported = starter.stderr.readline()
            start = time.monotonic()
            starter.stderr.read()  # until the shell has exited
            starter.stderr.close()
            starter.wait()
            pid = int(reported)
            _, _, usage = os.wait4(pid, 0)  # the tool is this process's child now
            wall = time.monotonic() - start
        finally:
            timer.cancel()
    if killed.is_set():
        return None
    with open(out_path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    return (text, wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss * 1024,
            usage.ru_inblock * 512)


# System calls, as strace names them, counted together in the table of calls per file.
SYSCALL_KINDS = [
    ("stat", {"newfstatat", "fstatat64", "fstat", "lstat", "stat", "statx"}),
    ("open", {"open", "openat", "openat2"}),
    ("close", {"close"}),
    ("read", {"read", "pread64", "readv", "preadv", "preadv2"}),
    ("getdents", {"getdents64", "getdents"}),
    ("fadvise", {"fadvise64"}),
    ("lseek", {"lseek"}),
]


def count_syscalls(command, cpus, timeout, scratch):
    """Runs `command` once under `strace -f -c` and returns {system call: calls}, or None when
    it did not end within `timeout` seconds. A pass of its own: the timed runs are never
    traced."""
    trace = os.path.join(scratch, "strace.txt")
    if run_once(["strace", "-f", "-c", "-o", trace] + command, cpus, timeout, scratch) is None:
        return None
    calls = {}
    with open(trace) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors,] syscall; the total line included
            if len(fields) >= 5 and fields[3].isdigit() and re.match(r"^[\d.]+$", fields[0]):
                calls[fields[-1]] = int(fields[3])
    return calls


def count_files(root):
    """The regular files below `root`, the divisor of the calls per file."""
    count = 0
    for folder, _, names in os.walk(root):
        for name in names:
            if os.path.isfile(os.path.join(folder, name)) and not os.path.islink(
                    os.path.join(folder, name)):
                count += 1
    return count


def human_bytes(n):
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= size:
            return f"{n / size:.4g} {unit}"
    return f"{n} B"


def measure_tree(name, root, settings, scratch, warm_up=True):
    """The runs on one tree: [(tree, cache, cpus, tool, command, samples, found, timed out)] and
    [(tree, tool, files, {system call: calls})] when settings.syscalls names the tree."""
    results, traced = [], []
    for cache, runs in (("warm", settings.warm), ("cold", settings.cold)):
        if runs == 0:
            continue
        for cpus in settings.cpus:
            print(f"{name}, {cache} cache, cpus {cpus}", file=sys.stderr, flush=True)
            table = tools(settings.program, scratch, settings.floor, cpus, settings.only)
            samples = {t[0]: [] for t in table}
            found = {}
            timed_out = set()
            if cache == "warm" and warm_up:
                for tool in table:  # one untimed run brings the tree into the cache
                    if run_once(tool[1](root), cpus, settings.timeout, scratch) is None:
                        timed_out.add(tool[0])
            for _ in range(runs):
                for tool, command, parse, results_file in table:
                    if tool in timed_out:
                        continue
                    if cache == "cold":
                        drop_caches()
                    got = run_once(command(root), cpus, settings.timeout, scratch)
                    if got is None:
                        timed_out.add(tool)
                        continue
                    samples[tool].append(got[1:])
                    if tool not in found:
                        found[tool] = parse(got[0], results_file)
            for tool, command, _, _ in table:
                results.append((name, cache, cpus, tool, command(root), samples[tool],
                                found.get(tool), tool in timed_out))
    if name in settings.syscalls or "all" in settings.syscalls:
        # A pass of its own, warm, on the first set of cores, after the timed runs.
        cpus = settings.cpus[0]
        files = count_files(root)
        print(f"{name}, system calls, cpus {cpus}", file=sys.stderr, flush=True)
        for tool, command, _, _ in tools(settings.program, scratch, settings.floor, cpus,
                                         settings.only):
            calls = count_syscalls(command(root), cpus, settings.timeout * 20, scratch)
            traced.append((name, tool, files, calls))
    return results, traced


def first_cores(count):
    """The taskset list of the first `count` cores this process may run on, or "all"."""
    if count == "all":
        return "all"
    allowed = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in allowed[:int(count)])


def measure_floor_cores(name, root, settings, scratch):
    """[(tree, cores, {tool: [wall]})]: Ostrabel and the floor in its two modes, warm, at each of
    settings.floor_core_counts, taking turns run after run."""
    rows = []
    for count in settings.floor_core_counts:
        cpus = first_cores(count)
        jobs = str(core_count(cpus))
        commands = {"ostrabel": [settings.program, "/r", "/m", "/h", "/o", root],
                    "floor, io_uring": [settings.floor, "-j", jobs, "-m", "uring", root],
                    "floor, threads": [settings.floor, "-j", jobs, "-m", "threads", root]}
        print(f"{name}, floor, {count} cores", file=sys.stderr, flush=True)
        walls = {tool: [] for tool in commands}
        for command in commands.values():  # one untimed run brings the tree into the cache
            run_once(command, cpus, settings.timeout, scratch)
        for _ in range(settings.warm):
            for tool, command in commands.items():
                got = run_once(command, cpus, settings.timeout, scratch)
                if got is not None:
                    walls[tool].append(got[1])
        rows.append((name, count, walls))
    return rows


def render_floor_cores(rows, statistic="median"):
    """The table of measure_floor_cores' rows, one per tree."""
    pick = STATISTICS[statistic]
    lines = []
    for tree in dict.fromkeys(r[0] for r in rows):
        lines += [f"### {tree}, warm page cache: Ostrabel beside the floor", "",
                  "The floor (`bench/floor.cpp`) on as many threads as cores, through io_uring "
                  "and on plain threads; *× floor* is Ostrabel's wall time over the floor's "
                  "through io_uring.", "",
                  "| cores | Ostrabel | floor, threads | floor, io_uring | × floor |",
                  "|---|---|---|---|---|"]
        for _, count, walls in (r for r in rows if r[0] == tree):
            cell = {t: pick(w) if w else None for t, w in walls.items()}
            shown = {t: f"{v:.3f} s" if v is not None else "" for t, v in cell.items()}
            ratio = (f"{cell['ostrabel'] / cell['floor, io_uring']:.2f}"
                     if cell["ostrabel"] and cell["floor, io_uring"] else "")
            lines.append(f"| {count} | {shown['ostrabel']} | {shown['floor, threads']} | "
                         f"{shown['floor, io_uring']} | {ratio} |")
        lines.append("")
    return "\n".join(lines)


def measure(settings, tree_names, base):
    scratch = tempfile.mkdtemp(prefix="ostrabel-peers-")
    results, traced = [], []
    try:
        for name in tree_names:
            root = trees.ensure(base, name)
            got = measure_tree(name, root, settings, scratch)
            results += got[0]
            traced += got[1]
            if settings.floor and name in settings.floor_cores:
                settings.floor_rows += measure_floor_cores(name, root, settings, scratch)
        if settings.ten_million:
            try:
                got = measure_ten_million(settings, scratch)
                results += got[0]
                traced += got[1]
            except (Exception, SystemExit) as e:  # the other trees' results are kept
                print(f"{trees.TEN_MILLION}: not measured: {e}", file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return results, traced


def measure_ten_million(settings, scratch):
    """The runs on the tree of tiny files, made for them and removed afterwards: once each, warm
    (the tree was just written), on the first set of cores, with the tools it names."""
    with trees.ten_million(settings.ten_million_base, settings.ten_million) as root:
        huge = argparse.Namespace(**vars(settings))
        huge.warm, huge.cold = settings.ten_million_runs, 0
        huge.cpus = settings.cpus[:1]
        huge.timeout = settings.ten_million_timeout
        huge.only = settings.ten_million_tools
        # The tree was written just now: its folders and inodes are in memory, and an
        # untimed run first would cost minutes.
        return measure_tree(trees.TEN_MILLION, root, huge, scratch, warm_up=False)


def shown_command(command):
    return " ".join(os.path.basename(c) if i == 0 else c for i, c in enumerate(command))


STATISTICS = {"median": statistics.median, "min": min}


def render(results, traced, timeout, args, date, statistic="median"):
    pick = STATISTICS[statistic]
    told = {"median": "the median", "min": "the least value"}[statistic]
    lines = [HEADING, "",
             "Made by `bench/peers.py` in one run "
             f"(`{' '.join(['bench/peers.py'] + args)}`), {date}, on "
             f"{os.cpu_count()} cores, Linux {platform.release()}. Trees from `bench/trees.py`. "
             f"Each cell is {told} of the runs; *CPU* is user plus system time; *ratio* is the "
             "tool's wall time over Ostrabel's; *× floor* is its wall time over that of "
             "`bench/floor.cpp` on as many threads as the run has cores; *dups* counts the files "
             "a tool would replace (a set of k equal files counts k - 1); *agree* says whether "
             "its duplicate sets are Ostrabel's.", ""]
    keys = []
    for r in results:
        if r[:3] not in keys:
            keys.append(r[:3])
    for key in keys:
        tree, cache, cpus = key
        rows = [r for r in results if r[:3] == key]
        ours = next((r for r in rows if r[3] == "ostrabel"), None)
        our_wall = pick([s[0] for s in ours[5]]) if ours and ours[5] else None
        floor = next((r for r in rows if r[3] == FLOOR), None)
        floor_wall = pick([s[0] for s in floor[5]]) if floor and floor[5] else None
        lines += [f"### {tree}, {cache} page cache, "
                  f"{'all cores' if cpus == 'all' else 'cores ' + cpus}", "",
                  "| tool | command | wall | user | sys | CPU | peak RSS | read | dups | agree "
                  "| ratio | × floor |", "|---|---|---|---|---|---|---|---|---|---|---|---|"]
        for _, _, _, tool, command, samples, found, timed_out in rows:
            shown = shown_command(command)
            if not samples:
                lines.append(f"| {tool} | `{shown}` | > {timeout} s | | | | | | | | | |")
                continue
            wall, user, sys_, rss, read = (pick([s[i] for s in samples]) for i in range(5))
            cpu = pick([s[1] + s[2] for s in samples])
            if tool == FLOOR or found is None:
                dups = agree = ""
            else:
                dups = sum(len(s) - 1 for s in found)
                agree = "yes" if ours and found == ours[6] else "no"
            ratio = f"{wall / our_wall:.2f}" if our_wall else ""
            to_floor = f"{wall / floor_wall:.2f}" if floor_wall else ""
            note = f" ({len(samples)} runs, then > {timeout} s)" if timed_out else ""
            lines.append(f"| {tool} | `{shown}` | {wall:.3f} s{note} | {user:.3f} s | "
                         f"{sys_:.3f} s | {cpu:.3f} s | {rss / 1e6:.1f} MB | {human_bytes(read)} "
                         f"| {dups} | {agree} | {ratio} | {to_floor} |")
        lines.append("")
    for tree in dict.fromkeys(t[0] for t in traced):
        rows = [t for t in traced if t[0] == tree]
        files = rows[0][2]
        kinds = [k for k, _ in SYSCALL_KINDS]
        lines += [f"### System calls per file, {tree} ({files} files, warm)", "",
                  "Counted by `strace -f -c -o FILE` in a pass of its own after the timed runs, "
                  "on the first set of cores; *other* is every other call.", "",
                  "| tool | " + " | ".join(kinds) + " | other | all |",
                  "|---|" + "---|" * (len(kinds) + 2)]
        for _, tool, _, calls in rows:
            if calls is None:
                lines.append(f"| {tool} | past the time limit |" + " |" * (len(kinds) + 1))
                continue
            total = calls.get("total", sum(calls.values()))
            counted = [sum(n for c, n in calls.items() if c in names)
                       for _, names in SYSCALL_KINDS]
            cells = counted + [total - sum(counted), total]
            lines.append(f"| {tool} | " + " | ".join(f"{n / files:.2f}" for n in cells) + " |")
        lines.append("")
    return "\n".join(lines)


def write_section(path, section, notes_marker="<!-- notes -->"):
    """Replaces the section under HEADING in `path`, keeping everything else and any notes
    written below `notes_marker` inside the section."""
    text = open(path).read() if os.path.exists(path) else "# Benchmarks\n"
    start = text.find(HEADING)
    notes = ""
    if start < 0:
        before, after = text.rstrip("\n") + "\n\n", ""
    else:
        end = text.find("\n## ", start + len(HEADING))
        end = len(text) if end < 0 else end + 1
        old = text[start:end]
        if notes_marker in old:
            notes = old[old.index(notes_marker):].rstrip("\n") + "\n"
        before, after = text[:start], text[end:]
    body = section.rstrip("\n") + "\n\n" + (notes or notes_marker + "\n")
    with open(path, "w") as f:
        f.write(before + body + ("\n" + after if after else ""))


SAMPLE_FIELDS = ["wall_s", "user_s", "sys_s", "peak_rss_bytes", "read_bytes"]


def results_document(results, traced, timeout, args, date, statistic="median"):
    """The results of measure() as plain data for JSON: each tool's samples on each tree, cache
    and set of cores, with the duplicates it found counted and compared with Ostrabel's (the
    floor reports none: its "dups" and "agree" are null), and the system calls counted."""
    ours = {r[:3]: r[6] for r in results if r[3] == "ostrabel"}
    runs = []
    for tree, cache, cpus, tool, command, samples, found, timed_out in results:
        runs.append({"tree": tree, "cache": cache, "cpus": cpus, "tool": tool,
                     "command": shown_command(command), "samples": [list(s) for s in samples],
                     "timed_out": timed_out,
                     "dups": sum(len(s) - 1 for s in found) if found is not None else None,
                     "agree": (None if tool == FLOOR else
                               found is not None and found == ours.get((tree, cache, cpus)))})
    return {"made": date, "cores": os.cpu_count(), "linux": platform.release(),
            "command": " ".join(["bench/peers.py"] + args), "timeout_s": timeout,
            "statistic": statistic, "sample_fields": SAMPLE_FIELDS, "runs": runs,
            "syscalls": [{"tree": t, "tool": tool, "files": files, "calls": calls}
                         for t, tool, files, calls in traced]}


def cores_label(cpus):
    if cpus == "all":
        return "all cores"
    count = 0
    for span in cpus.split(","):
        first, _, last = span.partition("-")
        count += int(last or first) - int(first) + 1
    return "1 core" if count == 1 else f"{count} cores"


def ratios(document):
    """[(tree, cache, cpus, ratio, bound)] in the order of the runs: the fastest other tool's
    median (or the document's statistic of) wall time over Ostrabel's; the floor is no other
    tool. When every other tool ran past the time limit the ratio takes the limit for their time
    and `bound` is True: the true ratio is higher. A tree, cache and set of cores on which
    Ostrabel ran past the limit has no ratio."""
    pick = STATISTICS[document.get("statistic", "median")]
    groups = {}
    for run in document["runs"]:
        groups.setdefault((run["tree"], run["cache"], run["cpus"]), []).append(run)
    out = []
    for key, runs in groups.items():
        ours = [r for r in runs if r["tool"] == "ostrabel" and r["samples"]]
        others = [r for r in runs if r["tool"] not in ("ostrabel", FLOOR)]
        if not ours or not others:
            continue
        our_wall = pick([s[0] for s in ours[0]["samples"]])
        walls = [pick([s[0] for s in r["samples"]]) for r in others if r["samples"]]
        if walls:
            out.append(key + (min(walls) / our_wall, False))
        else:
            out.append(key + (document["timeout_s"] / our_wall, True))
    return out


def draw_chart(document, path):
    """Draws ratios(document) as an SVG bar chart in `path`. The same document gives the same
    bytes: ids come from a fixed salt, text stays text, and the date is the results' own."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot

    bars = ratios(document)
    tree_names = list(dict.fromkeys(b[0] for b in bars))
    settings = list(dict.fromkeys(b[1:3] for b in bars))
    colors = ["#1f5fa8", "#7fb2e5", "#b5451b", "#f0a57d"]
    # The measured ratios set the scale; a lower bound past it is cut at the top, its label
    # keeps the number.
    top = max([b[3] for b in bars if not b[4]] + [2.0]) * 1.2
    style = {"svg.hashsalt": "ostrabel-peers", "svg.fonttype": "none",
             "font.family": "DejaVu Sans", "font.size": 9}
    with matplotlib.rc_context(style):
        figure, axes = pyplot.subplots(figsize=(max(7.0, 1.8 * len(tree_names) + 2.0), 4.5))
        width = 0.8 / max(len(settings), 1)
        for i, (cache, cpus) in enumerate(settings):
            mine = [b for b in bars if b[1:3] == (cache, cpus)]
            xs = [tree_names.index(b[0]) - 0.4 + width * (i + 0.5) for b in mine]
            drawn = axes.bar(xs, [min(b[3], top / 1.08) for b in mine], width,
                             color=colors[i % len(colors)], edgecolor="black", linewidth=0.5,
                             label=f"{cache} cache, {cores_label(cpus)}")
            for patch, b in zip(drawn.patches, mine):
                patch.set_gid(re.sub(r"[^A-Za-z0-9_.-]", "_", f"bar-{b[0]}-{cache}-{cpus}"))
                if b[4]:
                    patch.set_hatch("//")
            axes.bar_label(drawn, labels=[(">" if b[4] else "") + f"{b[3]:.1f}×" for b in mine],
                           padding=2, fontsize=7)
        axes.set_ylim(0, top)
        axes.set_xlim(-0.5, len(tree_names) - 0.5)
        for y, text, color, style in ((1, "as fast", "black", "-"),
                                      (2, "goal: 2× faster", "#2a8a2a", "--")):
            axes.axhline(y, color=color, linewidth=1, linestyle=style)
            axes.annotate(text, (1.01, y), xycoords=("axes fraction", "data"), color=color,
                          va="center", fontsize=8)
        axes.set_xticks(range(len(tree_names)), tree_names)
        axes.set_xlabel("tree (bench/trees.py)")
        axes.set_ylabel("fastest other tool's wall time / Ostrabel's")
        axes.set_title("How many times faster Ostrabel is than the fastest other tool\n"
                       f"read-only runs, {document['made']}, {document['cores']} cores, "
                       f"Linux {document['linux']}; median wall times", fontsize=10)
        axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), fontsize=8, frameon=False,
                    ncol=min(len(settings), 4))
        axes.spines[["top", "right"]].set_visible(False)
        figure.savefig(path, format="svg", bbox_inches="tight",
                       metadata={"Date": document["made"], "Creator": "bench/peers.py"})
        pyplot.close(figure)


def write_chart(results_path, chart_path):
    """Draws the chart of the results saved in `results_path`, in the Python that has
    matplotlib."""
    python = chart_python()
    if python is None:
        sys.exit(f"matplotlib missing: install {CHART_PACKAGE}")
    if python == sys.executable:
        with open(results_path) as f:
            draw_chart(json.load(f), chart_path)
    else:
        subprocess.run([python, os.path.abspath(__file__), "--chart-only", results_path,
                        "--chart", chart_path], check=True, stdout=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program")
    parser.add_argument("--base", default="/tmp/ostrabel-bench")
    parser.add_argument("--trees", default=",".join(trees.TREES))
    parser.add_argument("--warm", type=int, default=3)
    parser.add_argument("--cold", type=int, default=2)
    parser.add_argument("--cpus", default="all,0-1")
    parser.add_argument("--timeout", type=int, default=60)
    parser.add_argument("--stat", choices=sorted(STATISTICS), default="median",
                        help="what a cell shows of the runs (default: median)")
    parser.add_argument("--tools", help="the other tools to run, comma-separated (default: all)")
    parser.add_argument("--floor", nargs="?", const="", metavar="PROGRAM",
                        help="run the floor beside the tools; without PROGRAM it is built from "
                        "bench/floor.cpp into build/floor")
    parser.add_argument("--floor-cores", nargs="?", const="many-small", default="",
                        metavar="TREES", help="with --floor, time Ostrabel and the floor at "
                        "each of --floor-core-counts on these trees")
    parser.add_argument("--floor-core-counts", default=FLOOR_CORE_COUNTS)
    parser.add_argument("--syscalls", nargs="?", const="all", default="", metavar="TREES",
                        help="count system calls per file with strace in a pass of its own, on "
                        "the trees named (default: every tree)")
    parser.add_argument("--ten-million", nargs="?", type=int, const=trees.TEN_MILLION_FILES,
                        default=0, metavar="FILES",
                        help="also run on the tree of 10,000,000 tiny files (or FILES), made on "
                        "a loop-mounted ext4 image and removed afterwards; needs root")
    parser.add_argument("--ten-million-base", default=tempfile.gettempdir(),
                        help="where the image's temporary folder is made")
    parser.add_argument("--ten-million-tools", default="ostrabel,jdupes")
    parser.add_argument("--ten-million-runs", type=int, default=1)
    parser.add_argument("--ten-million-timeout", type=int, default=1800)
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    parser.add_argument("--chart", default=os.path.join(ROOT, "docs", "benchmarks-ratios.svg"),
                        help="the SVG chart to draw; empty: none")
    parser.add_argument("--save-results",
                        default=os.path.join(ROOT, "docs", "benchmarks-results.json"),
                        help="the JSON results to write; empty: none (and no chart)")
    parser.add_argument("--chart-only", metavar="RESULTS.json",
                        help="draw the chart from saved results and run nothing else")
    args = parser.parse_args()
    if args.chart_only:
        install_missing(tools=False)
        write_chart(args.chart_only, args.chart)
        print(args.chart)
        return
    install_missing(chart=bool(args.chart and args.save_results), strace=bool(args.syscalls))
    program = args.program
    if program is None:
        subprocess.run(["cmake", "--workflow", "--preset", "release"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        program = os.path.join(ROOT, "build", "release", "ostrabel")
    settings = argparse.Namespace(
        program=os.path.abspath(program), warm=args.warm, cold=args.cold,
        cpus=args.cpus.split(","), timeout=args.timeout,
        floor=None if args.floor is None else os.path.abspath(args.floor or build_floor()),
        only=set(args.tools.split(",")) | {"ostrabel"} if args.tools else None,
        syscalls=set(filter(None, args.syscalls.split(","))),
        floor_cores=set(filter(None, args.floor_cores.split(","))),
        floor_core_counts=args.floor_core_counts.split(","), floor_rows=[],
        ten_million=args.ten_million, ten_million_base=args.ten_million_base,
        ten_million_runs=args.ten_million_runs, ten_million_timeout=args.ten_million_timeout,
        ten_million_tools=set(args.ten_million_tools.split(",")))
    tree_names = [t for t in args.trees.split(",") if t]
    results, traced = measure(settings, tree_names, args.base)
    date = time.strftime("%Y-%m-%d")
    section = render(results, traced, args.timeout, sys.argv[1:], date, args.stat)
    if settings.floor_rows:
        section = section.rstrip("\n") + "\n\n" + render_floor_cores(settings.floor_rows,
                                                                     args.stat)
    write_section(args.out, section)
    if args.save_results:
        with open(args.save_results, "w") as f:
            json.dump(results_document(results, traced, args.timeout, sys.argv[1:], date,
                                       args.stat), f, indent=1)
            f.write("\n")
        if args.chart:
            write_chart(args.save_results, args.chart)
    print(section)


if __name__ == "__main__":
    main()
