#!/usr/bin/env python3
"""Deterministic trees for the read-only benchmark (bench/peers.py).

    one-size    20,000 files of 4,096 bytes in 20 folders, 200 duplicate pairs; the others share
                one base and differ from each other at the start, the middle or the end
    many-small  100,000 files of 1-64 KiB in 2,000 folders, a fifth of them copies
    real        two copies of /usr/include and /usr/share/doc, the second edited here and there
    large       120 files of 20-53 MiB: 50 with a copy, 10 equal-size pairs differing only in
                their last byte
    middle      2,000 files of 256 KiB that share their first and last 64 KiB and differ only
                in the middle: 5 contents of 100 copies each, 1,500 files alone
    records     5,000 files of 32 KiB in 50 contents, fixed-size records behind a common header
                and before a common trailer
    million     1,000,000 files of 1-4 KiB in 10,000 folders, a fifth of them copies

Every file gets one fixed modification time, so that tools which compare times by default see
the copies as equal. A tree is made once and reused while its stamp file says it is complete.

Usage: bench/trees.py [--base /tmp/ostrabel-bench] NAME...
"""

import argparse
import os
import random
import shutil
import sys

FIXED_TIME = 1_600_000_000
TREES = ("one-size", "many-small", "real", "large", "middle", "records", "million")


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_one_size(root):
    rng = random.Random(1)
    base = bytearray(rng.randbytes(4096))
    count, pairs = 20000, 200
    originals = count - pairs
    copied = set(rng.sample(range(originals), pairs))
    index = 0
    for i in range(originals):
        data = bytearray(base)
        # A distinct four-byte mark at the start, the middle or the end.
        at = (0, 2046, 4092)[i % 3]
        data[at:at + 4] = i.to_bytes(4, "little")
        names = [index]
        if i in copied:
            names.append(index + 1)
        for n in names:
            write(os.path.join(root, f"d{n % 20:02d}", f"f{n:05d}.bin"), bytes(data))
        index += len(names)


def make_many_small(root):
    rng = random.Random(2)
    count, folders = 100000, 2000
    contents = []
    for n in range(count):
        path = os.path.join(root, f"g{n % 40:02d}", f"d{n % folders:04d}", f"f{n:06d}.dat")
        if n % 5 == 4:
            data = contents[rng.randrange(len(contents))]
        else:
            # Sizes spread evenly over their logarithm, as in real trees: many more small files.
            data = rng.randbytes(int(1024 * 64 ** rng.random()))
            contents.append(data)
        write(path, data)


def make_real(root):
    sources = ["/usr/include", "/usr/share/doc"]
    for copy in ("a", "b"):
        for source in sources:
            target = os.path.join(root, copy, source.strip("/").replace("/", "_"))
            shutil.copytree(source, target, symlinks=True, ignore_dangling_symlinks=True)
    # Edit the second copy: every 40th file gets one byte changed in its middle (same size),
    # every 55th gets a line appended.
    files = []
    for folder, _, names in os.walk(os.path.join(root, "b")):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files.append(path)
    files.sort()
    for i, path in enumerate(files):
        if i % 40 == 0 and os.path.getsize(path) > 0:
            with open(path, "r+b") as f:
                middle = os.path.getsize(path) // 2
                f.seek(middle)
                byte = f.read(1)
                f.seek(middle)
                f.write(bytes([byte[0] ^ 0x20]))
        elif i % 55 == 0:
            with open(path, "ab") as f:
                f.write(b"\n# edited\n")


def make_large(root):
    rng = random.Random(4)
    mib = 1 << 20
    index = 0
    for i in range(60):
        size = rng.randint(20 * mib, 53 * mib)
        data = rng.randbytes(size)
        if i < 50:
            variants = [data, data]
        else:
            variants = [data, data[:-1] + bytes([data[-1] ^ 0xFF])]
        for v in variants:
            write(os.path.join(root, f"d{index % 6}", f"big{index:03d}.bin"), v)
            index += 1


def write_fast(path, data):
    """As write, for trees of very many files: no file object per file."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, data)
    finally:
        os.close(fd)


def make_middle(root):
    rng = random.Random(5)
    size, block = 256 * 1024, 64 * 1024
    base = bytearray(rng.randbytes(size))
    contents = []
    for i in range(2000):
        # Five contents are copied a hundred times; every other file has a mark of its own.
        variant = i % 5 if i < 500 else 5 + i
        data = bytearray(base)
        at = block + (variant * 97) % (size - 2 * block - 4)
        data[at:at + 4] = variant.to_bytes(4, "little")
        contents.append(bytes(data))
    order = list(range(2000))
    rng.shuffle(order)
    for n, i in enumerate(order):
        write(os.path.join(root, f"d{n % 20:02d}", f"m{n:05d}.img"), contents[i])


def make_records(root):
    rng = random.Random(6)
    size, header, trailer = 32 * 1024, 4096, 4096
    head, tail = rng.randbytes(header), rng.randbytes(trailer)
    bodies = [rng.randbytes(size - header - trailer) for _ in range(50)]
    for n in range(5000):
        write(os.path.join(root, f"d{n % 50:02d}", f"r{n:05d}.rec"),
              head + bodies[rng.randrange(50)] + tail)


def make_million(root):
    rng = random.Random(7)
    count, folders = 1_000_000, 10_000
    for d in range(folders):
        os.makedirs(os.path.join(root, f"g{d % 100:02d}", f"d{d:05d}"), exist_ok=True)
    contents = []
    for n in range(count):
        d = n % folders
        path = os.path.join(root, f"g{d % 100:02d}", f"d{d:05d}", f"f{n:07d}")
        if n % 5 == 4:
            data = contents[rng.randrange(len(contents))]
        else:
            data = rng.randbytes(rng.randint(1024, 4096))
            contents.append(data)
        write_fast(path, data)


MAKERS = {"one-size": make_one_size, "many-small": make_many_small, "real": make_real,
          "large": make_large, "middle": make_middle, "records": make_records,
          "million": make_million}


def fix_times(root):
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                os.utime(path, (FIXED_TIME, FIXED_TIME))


def ensure(base, name):
    """Makes the tree `name` below `base` unless it is there complete; returns its path."""
    root = os.path.join(base, name)
    stamp = os.path.join(base, name + ".done")
    if os.path.exists(stamp):
        return root
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    MAKERS[name](root)
    fix_times(root)
    open(stamp, "w").close()
    return root


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--base", default="/tmp/ostrabel-bench")
    parser.add_argument("names", nargs="*", default=list(TREES))
    args = parser.parse_args()
    for name in args.names:
        if name not in MAKERS:
            sys.exit(f"unknown tree {name}; known: {', '.join(TREES)}")
        print(ensure(args.base, name))


if __name__ == "__main__":
    main()
