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

Beside the tables it saves the raw results as JSON (--save-results) and draws from them an SVG
bar chart (--chart): one group of bars for each tree, one bar for each cache and set of cores,
each as high as the fastest other tool's wall time over Ostrabel's. --chart-only RESULTS.json
draws the chart again from saved results and runs nothing else. The chart needs matplotlib
(Debian's python3-matplotlib); when this Python does not have it but /usr/bin/python3 does, that
one draws it.

Usage: bench/peers.py [--program build/release/ostrabel] [--base /tmp/ostrabel-bench]
                      [--trees one-size,many-small,real,large] [--warm 3] [--cold 2]
                      [--cpus all,0-1] [--timeout 60] [--out docs/benchmarks.md]
                      [--chart docs/benchmarks-ratios.svg]
                      [--save-results docs/benchmarks-results.json]
       bench/peers.py --chart-only docs/benchmarks-results.json [--chart FILE.svg]
Without --program the release build is made first. Cold runs drop the page cache before each
run (echo 3 > /proc/sys/vm/drop_caches) and need root.
"""

import argparse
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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trees  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADING = "## Read-only runs beside other duplicate finders"
PACKAGES = {"jdupes": "jdupes", "fdupes": "fdupes", "rdfind": "rdfind", "rmlint": "rmlint",
            "hardlink": "util-linux", "hyperfine": "hyperfine", "taskset": "util-linux",
            "/usr/bin/time": "time"}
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


def install_missing(tools=True, chart=True):
    """Installs with apt what the run needs and lacks: the programs it runs (when `tools`) and
    the plotting library (when `chart`)."""
    missing = set()
    if tools:
        missing |= {pkg for tool, pkg in PACKAGES.items() if shutil.which(tool) is None}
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


def shown_command(command):
    return " ".join(os.path.basename(c) if i == 0 else c for i, c in enumerate(command))


def render(results, timeout, args, date):
    lines = [HEADING, "",
             "Made by `bench/peers.py` in one run "
             f"(`{' '.join(['bench/peers.py'] + args)}`), {date}, on "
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
            shown = shown_command(command)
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


SAMPLE_FIELDS = ["wall_s", "user_s", "sys_s", "peak_rss_bytes", "read_bytes"]


def results_document(results, timeout, args, date):
    """The results of measure() as plain data for JSON: each tool's samples on each tree, cache
    and set of cores, with the duplicates it found counted and compared with Ostrabel's."""
    ours = {r[:3]: r[6] for r in results if r[3] == "ostrabel"}
    runs = []
    for tree, cache, cpus, tool, command, samples, found, timed_out in results:
        runs.append({"tree": tree, "cache": cache, "cpus": cpus, "tool": tool,
                     "command": shown_command(command), "samples": [list(s) for s in samples],
                     "timed_out": timed_out,
                     "dups": sum(len(s) - 1 for s in found) if found is not None else None,
                     "agree": found is not None and found == ours.get((tree, cache, cpus))})
    return {"made": date, "cores": os.cpu_count(), "linux": platform.release(),
            "command": " ".join(["bench/peers.py"] + args), "timeout_s": timeout,
            "sample_fields": SAMPLE_FIELDS, "runs": runs}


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
    median wall time over Ostrabel's. When every other tool ran past the time limit the ratio
    takes the limit for their time and `bound` is True: the true ratio is higher. A tree, cache
    and set of cores on which Ostrabel ran past the limit has no ratio."""
    groups = {}
    for run in document["runs"]:
        groups.setdefault((run["tree"], run["cache"], run["cpus"]), []).append(run)
    out = []
    for key, runs in groups.items():
        ours = [r for r in runs if r["tool"] == "ostrabel" and r["samples"]]
        others = [r for r in runs if r["tool"] != "ostrabel"]
        if not ours or not others:
            continue
        our_wall = statistics.median(s[0] for s in ours[0]["samples"])
        walls = [statistics.median(s[0] for s in r["samples"]) for r in others if r["samples"]]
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
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "benchmarks.md"))
    parser.add_argument("--chart", default=os.path.join(ROOT, "docs", "benchmarks-ratios.svg"))
    parser.add_argument("--save-results",
                        default=os.path.join(ROOT, "docs", "benchmarks-results.json"))
    parser.add_argument("--chart-only", metavar="RESULTS.json",
                        help="draw the chart from saved results and run nothing else")
    args = parser.parse_args()
    if args.chart_only:
        install_missing(tools=False)
        write_chart(args.chart_only, args.chart)
        print(args.chart)
        return
    install_missing()
    program = args.program
    if program is None:
        subprocess.run(["cmake", "--workflow", "--preset", "release"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        program = os.path.join(ROOT, "build", "release", "ostrabel")
    program = os.path.abspath(program)
    results = measure(program, args.trees.split(","), args.warm, args.cold,
                      args.cpus.split(","), args.timeout, args.base)
    date = time.strftime("%Y-%m-%d")
    section = render(results, args.timeout, sys.argv[1:], date)
    write_section(args.out, section)
    with open(args.save_results, "w") as f:
        json.dump(results_document(results, args.timeout, sys.argv[1:], date), f, indent=1)
        f.write("\n")
    write_chart(args.save_results, args.chart)
    print(section)


if __name__ == "__main__":
    main()
