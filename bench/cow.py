#!/usr/bin/env python3
"""Times Ostrabel's sharing of duplicate data (/r /c) beside jdupes (-r -B) and duperemove
(-dr) on scratch XFS and btrfs file systems, and measures the space each frees.

One tree is made on the local disk: --files files of --smallest to --largest bytes (64 KiB to
64 MiB by default), their sizes spread over the octaves so that each octave holds about as many
bytes as the next (many small files, a few large ones), half of them byte copies of the other
half in other folders under other names. For every round, file system kind and tool, a fresh
image is made on a loop device, the tree is copied in with `cp --reflink=never` (so that no two
files share data yet), and the tool runs twice with a cold page cache: a first run on the fresh
copy, and a second one over the tree it deduplicated. Each run takes the wall time (os.wait4 on
the tool's process) and the bytes freed: the free space that statvfs reports after the file
system has written everything out (syncfs, then a freeze and thaw on XFS and `btrfs filesystem
sync` on btrfs, which give freed space back) before and after the run. After both runs every
file's content is checked against the tree. The tools take turns within a round, each round in
another order, and the tables give medians over --rounds rounds.

Yardsticks, each from a cold cache, on Ostrabel's image of each round (bench/floor.cpp, built
into build/floor): before its first run, a bare listing (`floor -w list`, and `find -printf %s`),
the listing with one extent query per file (`floor -w extents`, on one thread and on all) and the
cold read of every candidate's bytes once (`floor -w read`, io_uring on all cores); after its
second run, the listing and the extent queries again, over the shared tree. `floor -w share`
runs as a tool: every pair of a size handed to the kernel's compare-and-share, no byte read
before, what a tool costs that leaves every comparison to the kernel.

Needs root, xfsprogs, btrfs-progs, jdupes, duperemove (installed from Debian when missing) and
g++ with liburing-dev (for the floor). Writes markdown tables to stdout and to --out.

Usage: bench/cow.py [--program build/release/ostrabel] [--files 3000] [--base /tmp]
                    [--smallest 65536] [--largest 67108864] [--rounds 3]
                    [--kinds xfs,btrfs] [--tools ostrabel,jdupes,...] [--out bench/results-cow.md]
Without --program the release build is made first.
"""

import argparse
import datetime
import fcntl
import hashlib
import statistics
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import peers  # noqa: E402  (the floor's one build command)
from loop_image import LoopImage, drop_caches, run  # noqa: E402
PACKAGES = {"jdupes": "jdupes", "duperemove": "duperemove", "mkfs.xfs": "xfsprogs",
            "mkfs.btrfs": "btrfs-progs", "btrfs": "btrfs-progs", "losetup": "mount"}
SMALLEST = 64 << 10
LARGEST = 64 << 20
FIFREEZE = 0xC0045877  # _IOWR('X', 119, int)
FITHAW = 0xC0045878  # _IOWR('X', 120, int)


OSTRABEL = "ostrabel /r /c"


def tools(program, floor):
    """(name, command before the tree's path) of each tool, in the order of the first round."""
    return [
        (OSTRABEL, [program, "/r", "/c"]),
        ("jdupes -r -B", ["jdupes", "-q", "-r", "-B"]),
        ("duperemove -dr", ["duperemove", "-q", "-dr"]),
        ("duperemove -dr --dedupe-options=same", ["duperemove", "-q", "-dr",
                                                  "--dedupe-options=same"]),
        ("floor -w share", [floor, "-w", "share"]),
    ]


def yardsticks(floor, second):
    """(name, command) of the yardsticks before a first run or, with `second`, after a second
    one: the tree's path goes where the command holds None, or after it."""
    jobs = str(os.cpu_count())
    table = [
        ("bare listing (floor -w list)", [floor, "-w", "list"]),
        ("bare listing (find -printf %s)", ["find", None, "-printf", "%s\\n"]),
        ("listing + FIEMAP per file, 1 thread", [floor, "-j", "1", "-w", "extents"]),
        (f"listing + FIEMAP per file, {jobs} threads", [floor, "-j", jobs, "-w", "extents"]),
    ]
    if not second:
        table.append((f"cold read of every candidate once ({jobs} threads, io_uring)",
                      [floor, "-j", jobs, "-w", "read"]))
    return table


def install_missing():
    need = sorted({package for tool, package in PACKAGES.items()
                   if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool)})
    if need:
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        subprocess.run(["apt-get", "install", "-y", "-qq", *need], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def sizes(count, salt, smallest=SMALLEST, largest=LARGEST):
    """`count` sizes from `smallest` to `largest` whose density falls as 1/size^2: each octave
    holds about the bytes of the next. Multiples of 4 KiB less a few bytes now and then, so that
    tails are partial blocks too."""
    rng = random.Random(salt)
    out = []
    for _ in range(count):
        u = rng.random()
        size = int(1 / (1 / smallest - u * (1 / smallest - 1 / largest)))
        size -= rng.choice([0, 0, 0, 7, 1000])
        out.append(max(smallest - 1000, size))
    return out


def make_tree(root, files, smallest=SMALLEST, largest=LARGEST, salt=20260101):
    """Writes the tree below `root`; returns {relative path: sha256} and the bytes of the copies."""
    originals = files // 2
    rng = random.Random(salt)
    digests = {}
    copy_bytes = 0
    for index, size in enumerate(sizes(originals, salt, smallest, largest)):
        data = rng.randbytes(size)
        digest = hashlib.sha256(data).hexdigest()
        for relative in (f"a/{index % 40:02d}/file{index}.bin",
                         f"b/{(index * 7) % 40:02d}/copy of {index}.dat"):
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as out:
                out.write(data)
            digests[relative] = digest
        copy_bytes += size
    return digests, copy_bytes


class Image(LoopImage):
    """A fresh file system of `kind` on a sparse image of `size` bytes, mounted below `base`."""

    def __init__(self, kind, size, base):
        mkfs = {"xfs": ["mkfs.xfs", "-q", "-f", "-m", "reflink=1"],
                "btrfs": ["mkfs.btrfs", "-q", "-f"]}[kind]
        super().__init__(kind, mkfs, size, base, "ostrabel-cow-")

    def free_bytes(self):
        """Free space once everything is written out and freed space given back."""
        fd = os.open(self.mnt, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.sync()
            if self.kind == "xfs":
                fcntl.ioctl(fd, FIFREEZE, 0)
                fcntl.ioctl(fd, FITHAW, 0)
        finally:
            os.close(fd)
        if self.kind == "btrfs":
            run(["btrfs", "filesystem", "sync", self.mnt])
        facts = os.statvfs(self.mnt)
        return facts.f_bavail * facts.f_frsize


def timed(command, log):
    """Runs `command` with its output to `log`; (wall seconds, exit code)."""
    with open(log, "ab") as out:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        _, status, _ = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    return wall, process.returncode


def check_tree(tree, digests):
    """The relative paths below `tree` that lost their content."""
    bad = []
    for relative, digest in digests.items():
        hasher = hashlib.sha256()
        try:
            with open(os.path.join(tree, relative), "rb") as source:
                for chunk in iter(lambda: source.read(1 << 20), b""):
                    hasher.update(chunk)
        except OSError as error:
            bad.append(f"{relative}: {error}")
            continue
        if hasher.hexdigest() != digest:
            bad.append(relative)
    return bad


def mib(n):
    return f"{n / (1 << 20):,.1f}"


def median(values):
    return statistics.median(values) if values else float("nan")


def spread(values):
    """The median with the lowest and highest of `values`."""
    if len(values) < 2:
        return f"{median(values):.3f}"
    return f"{median(values):.3f} ({min(values):.3f}–{max(values):.3f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", help="the Ostrabel program (default: build the release)")
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--smallest", type=int, default=SMALLEST)
    parser.add_argument("--largest", type=int, default=LARGEST)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--base", default="/tmp")
    parser.add_argument("--kinds", default="xfs,btrfs")
    parser.add_argument("--tools", help="names' beginnings of the tools to run (default: all)")
    parser.add_argument("--out", default=os.path.join(ROOT, "bench", "results-cow.md"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("cow.py mounts loop devices and drops the page cache: run it as root")
    install_missing()
    program = args.program
    if program is None:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True)
        subprocess.run(["cmake", "--build", "--preset", "release"], cwd=ROOT, check=True)
        program = os.path.join(ROOT, "build", "release", "ostrabel")
    program = os.path.abspath(program)
    floor = os.path.abspath(peers.build_floor())
    table = tools(program, floor)
    if args.tools:
        wanted = args.tools.split(",")
        table = [t for t in table if t[0] == OSTRABEL or any(t[0].startswith(w) for w in wanted)]

    work = tempfile.mkdtemp(prefix="ostrabel-cow-tree-", dir=args.base)
    # (kind, tool, run) -> [(wall, exit, freed, lost)]; (kind, yardstick, second) -> [wall]
    runs = {}
    sticks = {}
    try:
        master = os.path.join(work, "tree")
        digests, copy_bytes = make_tree(master, args.files, args.smallest, args.largest)
        tree_bytes = sum(os.path.getsize(os.path.join(master, p)) for p in digests)
        # Room for the tree and the file systems' own metadata, never less than 1 GiB.
        image_bytes = max(1 << 30, int(tree_bytes * 1.6) + (512 << 20))
        need = image_bytes + tree_bytes
        free = shutil.disk_usage(args.base).free
        if need > free * 0.8:
            sys.exit(f"{args.base} has {mib(free)} MiB free; the run needs {mib(need)} MiB")
        log = os.path.join(work, "tools.log")

        def yard(kind, tree, second):
            for name, command in yardsticks(floor, second):
                drop_caches()
                line = ([tree if a is None else a for a in command] if None in command
                        else command + [tree])
                wall, code = timed(line, log)
                if code != 0:
                    sys.exit(f"{name} failed with exit {code}: see {log}")
                sticks.setdefault((kind, name, second), []).append(wall)
                print(f"{kind:6} {name:52} {'after' if second else 'before'}: {wall:8.3f} s",
                      flush=True)

        for round_number in range(args.rounds):
            # Each round in another order: the first tool of one is the last but one of the next.
            order = table[round_number % len(table):] + table[:round_number % len(table)]
            if round_number % 2 == 1:
                order.reverse()
            for kind in args.kinds.split(","):
                for name, command in order:
                    image = Image(kind, image_bytes, args.base)
                    try:
                        tree = os.path.join(image.mnt, "tree")
                        run(["cp", "-a", "--reflink=never", master, tree])
                        if name == OSTRABEL:
                            yard(kind, tree, False)
                        for number in (1, 2):
                            drop_caches()
                            before = image.free_bytes()
                            with open(log, "a") as out:
                                out.write(f"\n== {kind} {name} run {number}\n")
                            wall, code = timed(command + [tree], log)
                            freed = image.free_bytes() - before
                            lost = check_tree(tree, digests) if number == 2 else []
                            runs.setdefault((kind, name, number), []).append(
                                (wall, code, freed, lost))
                            print(f"{kind:6} {name:38} run {number}: {wall:8.3f} s, exit {code}, "
                                  f"{mib(freed)} MiB freed" +
                                  (f", {len(lost)} files lost" if lost else ""), flush=True)
                        if name == OSTRABEL:
                            yard(kind, tree, True)
                    finally:
                        image.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    lines = [
        "## Sharing the data of duplicates (copy-on-write) beside jdupes and duperemove",
        "",
        f"{datetime.date.today().isoformat()}, {platform.node() or 'this machine'}: "
        f"{os.cpu_count()} cores, Linux {platform.release()}; `bench/cow.py --files "
        f"{args.files} --smallest {args.smallest} --largest {args.largest} --rounds "
        f"{args.rounds}`.",
        f"A tree of {len(digests)} files, {mib(tree_bytes)} MiB, sizes from "
        f"{mib(args.smallest)} to {mib(args.largest)} MiB "
        f"(each octave about as many bytes as the next), half of them copies of the other half: "
        f"{mib(copy_bytes)} MiB could be freed. Each tool gets a fresh image with the tree "
        f"copied in by `cp --reflink=never`, on a loop device that reads its image with direct "
        f"I/O; run 1 is on that copy, run 2 over the tree it deduplicated, each with a cold page "
        f"cache. Wall time from os.wait4, median of {args.rounds} rounds (lowest–highest); freed "
        f"space from statvfs after syncfs (and an XFS freeze and thaw, a btrfs filesystem sync), "
        f"before and after the run. Every file's content was checked after both runs.",
        "",
        "| file system | tool | run 1 (s) | run 2 (s) | exit | freed (MiB) | of what copies take |"
        " files changed |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    for kind in args.kinds.split(","):
        for name, _ in table:
            first = runs.get((kind, name, 1), [])
            second = runs.get((kind, name, 2), [])
            if not first:
                continue
            codes = sorted({r[1] for r in first + second})
            freed = median([r[2] for r in first])
            share = f"{100 * freed / copy_bytes:.1f} %" if copy_bytes else "-"
            lost = max(len(r[3]) for r in second) if second else 0
            lines.append(f"| {kind} | `{name}` | {spread([r[0] for r in first])} | "
                         f"{spread([r[0] for r in second])} | {','.join(map(str, codes))} | "
                         f"{mib(freed)} | {share} | {lost} |")
    lines += ["", "Yardsticks, each from a cold cache on Ostrabel's image: before its first run "
              "(the fresh copy) and after its second (the shared tree).", "",
              "| file system | yardstick | fresh copy (s) | shared tree (s) |",
              "| --- | --- | ---: | ---: |"]
    for kind in args.kinds.split(","):
        for name, _ in yardsticks(floor, False):
            before = sticks.get((kind, name, False), [])
            after = sticks.get((kind, name, True), [])
            lines.append(f"| {kind} | {name} | {spread(before)} | "
                         f"{spread(after) if after else ''} |")
    text = "\n".join(lines) + "\n"
    print()
    print(text)
    with open(args.out, "w") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
