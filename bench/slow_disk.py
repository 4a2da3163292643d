#!/usr/bin/env python3
"""Runs Ostrabel, jdupes, rdfind and a bare `find` on a slow disk: an ext4 image on a loop device
whose reads a cgroup limits to --iops requests a second and --mbps MB/s, the file system mounted
again and the page cache dropped before each run, and counts the read requests each run sent to
the device.

The tree is two copies of --sources (by default /usr/include and /usr/share/doc), as a backup, an
archive or a NAS holds the same files twice. Each tool gets a fresh image with the tree copied in
and runs, each from a cold cache:
  1. first, read-only (Ostrabel `/r /m`, `jdupes -r`, `rdfind -dryrun true`, `find`, and the
     floor: `find` with a `cat` of each file, what reading every file once costs);
  2. linking (Ostrabel `/r /m /l`, `jdupes -r -L`, `rdfind -makehardlinks true`);
  3. second, read-only, over the tree the tool linked: what a nightly run costs;
  4. read-only again after --changed (1 %) of the files were rewritten with other bytes of the
     same size.
Ostrabel keeps its cache of digests in a folder of its own outside the image (so its reads of
the cache are not counted: they are a few large requests on the disk of the user's home).

The throttle: cgroup v2's io.max where the io controller is there, else cgroup v1's
blkio.throttle.read_iops_device and read_bps_device. Reads are the "reads completed" field of
/sys/block/loopN/stat; wall time is os.wait4's. The loop device does direct I/O to its image, so
that every read of a file is a request of the device, as on a disk.

Needs root, e2fsprogs, jdupes and rdfind (installed from Debian when missing).
Writes a markdown table to stdout and to --out.

Usage: bench/slow_disk.py [--program build/release/ostrabel] [--iops 500] [--mbps 100]
                          [--sources /usr/include,/usr/share/doc] [--changed 0.01]
                          [--tools ostrabel,jdupes,rdfind,find,floor] [--base /tmp]
                          [--out bench/results-slow-disk.md]
Without --program the release build is made first.
"""

import argparse
import datetime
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
from loop_image import LoopImage, drop_caches, run  # noqa: E402
PACKAGES = {"jdupes": "jdupes", "rdfind": "rdfind", "mkfs.ext4": "e2fsprogs",
            "losetup": "mount"}
GROUP = "ostrabel-slow-disk"


def install_missing():
    need = sorted({package for tool, package in PACKAGES.items()
                   if shutil.which(tool) is None and not os.path.exists("/usr/sbin/" + tool)})
    if need:
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        subprocess.run(["apt-get", "install", "-y", "-qq", *need], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def commands(program, cache):
    """For each tool: (name, first read-only run, linking run, read-only run after), each a
    command before the tree's path; None where the tool has no such run."""
    ostrabel = [program, "--cache-dir", cache, "/r", "/m", "/q"]
    return {
        "ostrabel": ("Ostrabel", ostrabel, ostrabel + ["/l"], ostrabel),
        "jdupes": ("jdupes", ["jdupes", "-q", "-r"], ["jdupes", "-q", "-r", "-L"],
                   ["jdupes", "-q", "-r"]),
        "rdfind": ("rdfind", ["rdfind", "-dryrun", "true", "-outputname", "/dev/null"],
                   ["rdfind", "-makehardlinks", "true", "-outputname", "/dev/null"],
                   ["rdfind", "-dryrun", "true", "-outputname", "/dev/null"]),
        "find": ("bare `find`", ["find"], None, None),
        # The yardstick of a first run: the listing of `find`, then each file read once, whole,
        # in the listing's order. Every file of this tree shares its size with its copy, so a
        # tool must read each at least once; and the throttle charges each request it is sent,
        # before the block layer merges any, so that no tool reads two files in one request.
        "floor": ("`find` + `cat` of each file",
                  ["sh", "-c", 'find "$1" -type f -printf "%s\\n" -exec cat {} + >/dev/null',
                   "floor"], None, None),
    }


class Throttle:
    """A cgroup whose processes' reads of one device are limited."""

    def __init__(self, device, iops, bps):
        number = os.stat(device).st_rdev
        key = f"{os.major(number)}:{os.minor(number)}"
        self.v2 = None
        for root in ("/sys/fs/cgroup", "/sys/fs/cgroup/unified"):
            controllers = os.path.join(root, "cgroup.controllers")
            if os.path.exists(controllers) and "io" in open(controllers).read().split():
                self.v2 = root
                break
        if self.v2:
            with open(os.path.join(self.v2, "cgroup.subtree_control"), "w") as control:
                control.write("+io")
            self.path = os.path.join(self.v2, GROUP)
            os.makedirs(self.path, exist_ok=True)
            with open(os.path.join(self.path, "io.max"), "w") as limit:
                limit.write(f"{key} riops={iops} rbps={bps}\n")
            self.kind = "cgroup v2 io.max"
        else:
            self.path = os.path.join("/sys/fs/cgroup/blkio", GROUP)
            os.makedirs(self.path, exist_ok=True)
            with open(os.path.join(self.path, "blkio.throttle.read_iops_device"), "w") as limit:
                limit.write(f"{key} {iops}\n")
            with open(os.path.join(self.path, "blkio.throttle.read_bps_device"), "w") as limit:
                limit.write(f"{key} {bps}\n")
            self.kind = "cgroup v1 blkio.throttle"

    def enter(self):
        """For preexec_fn: moves the starting process into the group."""
        with open(os.path.join(self.path, "cgroup.procs"), "w") as procs:
            procs.write(str(os.getpid()))

    def close(self):
        try:
            os.rmdir(self.path)
        except OSError:
            pass


def timed(command, log, throttle):
    """Runs `command` in the throttled group with its output to `log`; (wall seconds, exit)."""
    with open(log, "ab") as out:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                   preexec_fn=throttle.enter)
        _, status, _ = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
    return wall, os.waitstatus_to_exitcode(status)


def tree_files(tree):
    files = []
    for folder, _, names in os.walk(tree):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files.append(path)
    files.sort()
    return files


def change_some(tree, fraction, salt=37):
    """Rewrites `fraction` of the tree's non-empty files with other bytes of the same size, each
    as a new file renamed over the old name (as an editor or a sync tool writes), so that a file
    linked to others leaves them as they were. Returns how many it changed."""
    rng = random.Random(salt)
    files = [path for path in tree_files(tree) if os.path.getsize(path) > 0]
    chosen = rng.sample(files, max(1, int(len(files) * fraction)))
    for path in chosen:
        with open(path, "rb") as source:
            data = bytearray(source.read())
        data[rng.randrange(len(data))] ^= 0xFF
        temporary = path + ".changing"
        with open(temporary, "wb") as target:
            target.write(data)
        os.rename(temporary, path)
    return len(chosen)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", help="the Ostrabel program (default: build the release)")
    parser.add_argument("--iops", type=int, default=500)
    parser.add_argument("--mbps", type=int, default=100, help="read limit, in MB (10^6) a second")
    parser.add_argument("--sources", default="/usr/include,/usr/share/doc")
    parser.add_argument("--changed", type=float, default=0.01)
    parser.add_argument("--tools", default="ostrabel,jdupes,rdfind,find,floor")
    parser.add_argument("--base", default="/tmp")
    parser.add_argument("--out", default=os.path.join(ROOT, "bench", "results-slow-disk.md"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("slow_disk.py mounts loop devices, sets a cgroup throttle and drops the page "
                 "cache: run it as root")
    install_missing()
    program = args.program
    if program is None:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True)
        subprocess.run(["cmake", "--build", "--preset", "release"], cwd=ROOT, check=True)
        program = os.path.join(ROOT, "build", "release", "ostrabel")
    program = os.path.abspath(program)
    sources = [source for source in args.sources.split(",") if os.path.isdir(source)]

    work = tempfile.mkdtemp(prefix="ostrabel-slow-tree-", dir=args.base)
    rows = []
    files = tree_bytes = 0
    throttle_kind = ""
    load = os.getloadavg()
    try:
        master = os.path.join(work, "tree")
        for copy in ("copy-1", "copy-2"):
            os.makedirs(os.path.join(master, copy))
            for source in sources:
                run(["cp", "-a", source,
                     os.path.join(master, copy, source.strip("/").replace("/", "-"))])
        every = tree_files(master)
        files = len(every)
        tree_bytes = sum(os.path.getsize(path) for path in every)
        image_bytes = max(1 << 30, tree_bytes * 3)
        log = os.path.join(work, "tools.log")
        for tool in args.tools.split(","):
            cache = os.path.join(work, "cache-" + tool)
            name, first, link, again = commands(program, cache)[tool]
            image = LoopImage("ext4", ["mkfs.ext4", "-q", "-F"], image_bytes, args.base,
                              "ostrabel-slow-")
            throttle = Throttle(image.device, args.iops, args.mbps * 1000000)
            throttle_kind = throttle.kind
            try:
                tree = os.path.join(image.mnt, "tree")
                run(["cp", "-a", master, tree])
                runs = [("first, read-only", first)]
                if link:
                    runs += [("linking", link), ("second, after linking", again),
                             (f"after {args.changed:.0%} of the files changed", again)]
                for label, command in runs:
                    if label.startswith("after"):
                        change_some(tree, args.changed)
                    image.remount()
                    drop_caches()
                    before = image.reads()
                    with open(log, "a") as out:
                        out.write(f"\n== {name} {label}\n")
                    arguments = command + [tree] + (
                        ["-type", "f", "-printf", "%s\\n"] if tool == "find" else [])
                    wall, code = timed(arguments, log, throttle)
                    reads = image.reads() - before
                    rows.append((label, name, wall, reads, code))
                    print(f"{name:12} {label:32} {wall:8.2f} s {reads:8} reads, exit {code}",
                          flush=True)
            finally:
                image.close()
                throttle.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    order = []
    for label, *_ in rows:
        if label not in order:
            order.append(label)
    names = []
    for _, name, *_ in rows:
        if name not in names:
            names.append(name)
    lines = [
        "## A slow disk: read requests and time",
        "",
        f"{datetime.date.today().isoformat()}, {platform.node() or 'this machine'}: "
        f"{os.cpu_count()} cores, Linux {platform.release()}, load average "
        f"{load[0]:.1f} at the start; `bench/slow_disk.py --iops {args.iops} --mbps "
        f"{args.mbps}`.",
        f"Two copies of {', '.join(sources)}: {files:,} files, {tree_bytes / 1e6:,.0f} MB, on "
        f"ext4 on a loop device doing direct I/O, reads limited to {args.iops} requests and "
        f"{args.mbps} MB a second ({throttle_kind}), the file system mounted again and the page "
        f"cache dropped before each run. "
        f"Each cell: wall time, and read requests the device completed.",
        "",
        "| run | " + " | ".join(names) + " |",
        "| --- |" + " ---: |" * len(names),
    ]
    for label in order:
        cells = []
        for name in names:
            found = [row for row in rows if row[0] == label and row[1] == name]
            if found:
                _, _, wall, reads, code = found[0]
                cells.append(f"{wall:.1f} s, {reads:,} reads" + ("" if code in (0, 1) else
                                                                 f" (exit {code})"))
            else:
                cells.append("")
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    text = "\n".join(lines) + "\n"
    print()
    print(text)
    with open(args.out, "w") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
