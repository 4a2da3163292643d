#!/usr/bin/env python3
"""Soak test of the linking pass: links a tree with many duplicate files and checks every name.

Builds a tree of GROUPS distinct contents with COPIES copies each (by default 2,500 x 5, so
10,000 later copies to be replaced), takes a SHA-256 digest of every file, runs

    ostrabel /r /l <tree>

and then checks every name: present, content unchanged, the copies of one content sharing one
inode, no "_backup" name left, nothing on standard error, exit code 0. Prints the figures.

Usage: bench/soak_link.py [--program build/release/ostrabel] [--base /tmp] [--groups 2500]
                          [--copies 5] [--keep]
Without --program the release build is made first (cmake --workflow --preset release).
"""

import argparse
import hashlib
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_release():
    subprocess.run(["cmake", "--workflow", "--preset", "release"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(ROOT, "build", "release", "ostrabel")


def make_tree(tree, groups, copies):
    """Writes the copies into folders copy0..copyN-1, each with its own subfolders, and returns
    {path: digest} and the list of paths of each content group."""
    rng = random.Random(20260301)
    digests = {}
    members = []
    for group in range(groups):
        # A size of its own per group keeps the search to one comparison per file, so the run
        # measures the linking rather than comparisons of unequal files.
        size = 1024 + group * 7
        content = rng.randbytes(size)
        digest = hashlib.sha256(content).hexdigest()
        paths = []
        for copy in range(copies):
            folder = os.path.join(tree, "copy%d" % copy, "part%02d" % (group % 50))
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, "file%05d.bin" % group)
            with open(path, "wb") as out:
                out.write(content)
            digests[path] = digest
            paths.append(path)
        members.append(paths)
    return digests, members


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program")
    parser.add_argument("--base", default="/tmp")
    parser.add_argument("--groups", type=int, default=2500)
    parser.add_argument("--copies", type=int, default=5)
    parser.add_argument("--keep", action="store_true", help="leave the tree in place")
    args = parser.parse_args()

    program = args.program or build_release()
    tree = tempfile.mkdtemp(prefix="ostrabel-soak-", dir=args.base)
    try:
        digests, members = make_tree(tree, args.groups, args.copies)
        expected_links = args.groups * (args.copies - 1)
        expected_bytes = sum(1024 + group * 7 for group in range(args.groups)) * (args.copies - 1)

        # The same analysis without /l first, so that the linking's share of the run shows.
        start = time.monotonic()
        subprocess.run([program, "/q", "/r", tree], check=True)
        analysis_seconds = time.monotonic() - start
        start = time.monotonic()
        run = subprocess.run([program, "/r", "/l", tree], capture_output=True)
        seconds = time.monotonic() - start
        out = run.stdout.decode("utf-8", "replace")

        problems = []
        if run.returncode != 0:
            problems.append("exit code %d" % run.returncode)
        if run.stderr:
            problems.append("standard error: %r" % run.stderr[:500])
        linked = out.count("\nLinking ")
        if linked != expected_links:
            problems.append("%d Linking lines, expected %d" % (linked, expected_links))
        closing = "Hard linking done, %d bytes saved." % expected_bytes
        if not out.endswith(closing + "\n"):
            problems.append("closing line is not %r" % closing)
        missing = changed = 0
        for path, digest in digests.items():
            if not os.path.lexists(path):
                missing += 1
            elif digest_of(path) != digest:
                changed += 1
        split = 0
        for paths in members:
            inodes = {os.lstat(p).st_ino for p in paths if os.path.lexists(p)}
            if len(inodes) != 1:
                split += 1
        backups = [os.path.join(folder, name) for folder, _, names in os.walk(tree)
                   for name in names if name.endswith("_backup")]
        if missing:
            problems.append("%d names missing" % missing)
        if changed:
            problems.append("%d files changed content" % changed)
        if split:
            problems.append("%d content groups not on one inode" % split)
        if backups:
            problems.append("%d backups left, e.g. %s" % (len(backups), backups[0]))

        print("files:          %d (%d contents x %d copies) under %s" %
              (len(digests), args.groups, args.copies, args.base))
        print("files linked:   %d" % linked)
        print("closing line:   %s" % (out.strip().splitlines()[-1] if out.strip() else ""))
        print("seconds:        %.2f with /l (scan, search and linking); %.2f without /l" %
              (seconds, analysis_seconds))
        print("names checked:  %d; missing %d, changed %d, groups split %d, backups left %d" %
              (len(digests), missing, changed, split, len(backups)))
        if problems:
            print("FAILED: " + "; ".join(problems))
            return 1
        print("nothing lost")
        return 0
    finally:
        if args.keep:
            print("tree kept in " + tree)
        else:
            shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
