#!/usr/bin/env python3
"""Times a read-only Ostrabel run beside five other duplicate finders on the trees of
bench/trees.py, warm and cold page cache, on all cores and on two, and writes the tables to
docs/benchmarks.md under its own heading (other sections of that file are kept).

Each tool runs as a black box with the switches that make it report duplicates without changing
anything, hidden and small files included, empty files and links left out. The tools take turns
on each tree, run after run. For every run the table takes the wall time, the user and system
CPU time, the peak resident memory and the bytes read from the disk (from the child's rusage,
through GNU time, whose small process keeps this script's memory out of the peak; the bytes read
count the 512-byte blocks of ru_inblock); a table cell is the median of the runs. The duplicate
sets each tool reports are checked against Ostrabel's.

Usage: bench/peers.py [--program build/release/ostrabel] [--base /tmp/ostrabel-bench]
                      [--trees one-size,many-small,real,large] [--warm 3] [--cold 2]
                      [--cpus all,0-1] [--timeout 60] [--out docs/benchmarks.md]
Without --program the release build is made first. Cold runs drop the page cache before each
run (echo 3 > /proc/sys/vm/drop_caches) and need root.
"""

import argparse
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trees  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADING = "## Read-only runs beside other duplicate finders"
PACKAGES = {"jdupes": "jdupes", "fdupes": "fdupes", "rdfind": "rdfind", "rmlint": "rmlint",
            "hardlink": "util-linux", "hyperfine": "hyperfine", "taskset": "util-linux",
            "/usr/bin/time": "time"}


def install_missing():
    missing = sorted({pkg for tool, pkg in PACKAGES.items() if shutil.which(tool) is None})
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit(f"missing: {' '.join(missing)}; install them as root")
    subprocess.run(["apt-get", "update", "-qq"], check=True)
    subprocess.run(["apt-get", "install", "-y", "-qq"] + missing, check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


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


def tools(program, scratch):
    """(name, command for a tree, parser of (stdout, results file), results file)."""
    rd = os.path.join(scratch, "rdfind.txt")
    rm = os.path.join(scratch, "rmlint.txt")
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


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def run_once(command, cpus, timeout, scratch):
    """Runs `command`; returns (stdout, wall, user, sys, peak RSS bytes, bytes read) or None
    when it did not end within `timeout` seconds."""
    if cpus != "all":
        command = ["taskset", "-c", cpus] + command
    usage_path = os.path.join(scratch, "usage")
    command = ["/usr/bin/time", "-f", "%U %S %M %I", "-o", usage_path] + command
    out_path = os.path.join(scratch, "stdout")
    with open(out_path, "wb") as out:
        start = time.monotonic()
        # In a group of its own, so that a run past its time ends with everything it started.
        child = subprocess.Popen(command, stdout=out, stderr=subprocess.DEVNULL, cwd=scratch,
                                 start_new_session=True)
        try:
            child.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            return None
        wall = time.monotonic() - start
    with open(usage_path) as f:
        user, sys_, rss_kb, blocks = f.read().split()[-4:]
    with open(out_path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    return (text, wall, float(user), float(sys_), int(rss_kb) * 1024, int(blocks) * 512)


def human_bytes(n):
    for unit, size in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= size:
            return f"{n / size:.4g} {unit}"
    return f"{n} B"


def measure(program, tree_names, warm_runs, cold_runs, cpu_sets, timeout, base):
    scratch = tempfile.mkdtemp(prefix="ostrabel-peers-")
    results = []  # (tree, cache, cpus, tool, command, cells)
    try:
        for name in tree_names:
            root = trees.ensure(base, name)
            for cache, runs in (("warm", warm_runs), ("cold", cold_runs)):
                if runs == 0:
                    continue
                for cpus in cpu_sets:
                    print(f"{name}, {cache} cache, cpus {cpus}", file=sys.stderr, flush=True)
                    table = tools(program, scratch)
                    samples = {t[0]: [] for t in table}
                    found = {}
                    timed_out = set()
                    if cache == "warm":
                        for tool in table:  # one untimed run brings the tree into the cache
                            if run_once(tool[1](root), cpus, timeout, scratch) is None:
                                timed_out.add(tool[0])
                    for _ in range(runs):
                        for tool, command, parse, results_file in table:
                            if tool in timed_out:
                                continue
                            if cache == "cold":
                                drop_caches()
                            got = run_once(command(root), cpus, timeout, scratch)
                            if got is None:
                                timed_out.add(tool)
                                continue
                            samples[tool].append(got[1:])
                            if tool not in found:
                                found[tool] = parse(got[0], results_file)
                    for tool, command, _, _ in table:
                        results.append((name, cache, cpus, tool, command(root), samples[tool],
                                        found.get(tool), tool in timed_out))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return results


def render(results, timeout, args):
    lines = [HEADING, "",
             "Made by `bench/peers.py` in one run "
             f"(`{' '.join(['bench/peers.py'] + args)}`), {time.strftime('%Y-%m-%d')}, on "
             f"{os.cpu_count()} cores, Linux {platform.release()}. Trees from `bench/trees.py`. "
             "Each cell is the median of the runs; *ratio* is the tool's wall time over "
             "Ostrabel's; *dups* counts the files a tool would replace (a set of k equal files "
             "counts k - 1); *agree* says whether its duplicate sets are Ostrabel's.", ""]
    keys = []
    for r in results:
        if r[:3] not in keys:
            keys.append(r[:3])
    for key in keys:
        tree, cache, cpus = key
        rows = [r for r in results if r[:3] == key]
        ours = next(r for r in rows if r[3] == "ostrabel")
        our_wall = statistics.median(s[0] for s in ours[5]) if ours[5] else None
        lines += [f"### {tree}, {cache} page cache, "
                  f"{'all cores' if cpus == 'all' else 'cores ' + cpus}", "",
                  "| tool | command | wall | user | sys | peak RSS | read | dups | agree "
                  "| ratio |", "|---|---|---|---|---|---|---|---|---|---|"]
        for _, _, _, tool, command, samples, found, timed_out in rows:
            shown = " ".join(os.path.basename(c) if i == 0 else c for i, c in enumerate(command))
            if not samples:
                lines.append(f"| {tool} | `{shown}` | > {timeout} s | | | | | | | |")
                continue
            wall, user, sys_, rss, read = (statistics.median(s[i] for s in samples)
                                           for i in range(5))
            dups = sum(len(s) - 1 for s in found) if found is not None else 0
            agree = "yes" if found == ours[6] else "no"
            ratio = f"{wall / our_wall:.2f}" if our_wall else ""
            note = f" ({len(samples)} runs, then > {timeout} s)" if timed_out else ""
            lines.append(f"| {tool} | `{shown}` | {wall:.3f} s{note} | {user:.3f} s | "
                         f"{sys_:.3f} s | {rss / 1e6:.1f} MB | {human_bytes(read)} | {dups} | "
                         f"{agree} | {ratio} |")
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program")
    parser.add_argument("--base", default="/tmp/ostrabel-bench")
    parser.add_argument("--trees", default=",".join(trees.TREES))
    parser.add_argument("--warm", type=int, default=3)
    parser.add_argument("--cold", type=int, default=2)
    parser.add_argument("--cpus", default="all,0-1")
    parser.add_argument("--timeout", type=int, default=60)
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    args = parser.parse_args()
    install_missing()
    program = args.program
    if program is None:
        subprocess.run(["cmake", "--workflow", "--preset", "release"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        program = os.path.join(ROOT, "build", "release", "ostrabel")
    program = os.path.abspath(program)
    results = measure(program, args.trees.split(","), args.warm, args.cold,
                      args.cpus.split(","), args.timeout, args.base)
    section = render(results, args.timeout, sys.argv[1:])
    write_section(args.out, section)
    print(section)


if __name__ == "__main__":
    main()
