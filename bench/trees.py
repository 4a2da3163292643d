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

and, only when asked for (--ten-million), never by default:

    ten-million 10,000,000 files of 12-60 bytes in 10,000 folders of 1,000 (100 groups of 100),
                a tenth of them copies of other files (so 1,000,000 files a tool would
                replace), on a loop-mounted ext4 image with inline data (mkfs.ext4 -O
                inline_data -N 11000000: about 3 GB written in a sparse image of 47 GB,
                since mke2fs wants a block for every inode) in a temporary folder; made by
                parallel writers in a few minutes, used and then always unmounted, detached
                and deleted, also on an error, Ctrl-C or SIGTERM. Needs root. Its files keep
                the time they were written: the tools run on it compare no times.

Every file of the other trees gets one fixed modification time, so that tools which compare times by default see
the copies as equal. A tree is made once and reused while its stamp file says it is complete.

Usage: bench/trees.py [--base /tmp/ostrabel-bench] NAME...
       bench/trees.py --ten-million [FILES] [--writers 8]   (makes it, times it, removes it)
"""

import argparse
import contextlib
import multiprocessing
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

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


TEN_MILLION = "ten-million"
TEN_MILLION_FILES = 10_000_000
TINY_PER_FOLDER = 1000
TINY_COPY_EVERY = 10  # every tenth file is a copy of another
INODE_BYTES = 256


def tiny_content(n):
    """The content of file n of the tiny tree: 12 to 60 bytes that begin with n itself, so that
    every original is unique, or, for every tenth file, the content of an earlier original
    chosen far away."""
    if n % TINY_COPY_EVERY == TINY_COPY_EVERY - 1:
        block = n // TINY_COPY_EVERY
        # A block before this one picked by a mix of its number, so that the copies spread over
        # the whole tree (any multiple of `block` taken modulo `block` is 0).
        mixed_block = (block * 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
        earlier = (mixed_block >> 32) % block if block else 0
        n = earlier * TINY_COPY_EVERY + (n * 31) % (TINY_COPY_EVERY - 1)
    mixed = (n * 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF
    size = 12 + mixed % 49
    return (n.to_bytes(8, "little") + mixed.to_bytes(8, "little") * 8)[:size]


def tiny_folder(root, d):
    return os.path.join(root, f"g{d // 100:03d}", f"d{d:05d}")


def write_tiny_folders(job):
    """Writes the folders first..last-1 of the tiny tree (one writer process)."""
    root, first, last, files = job
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the parent cleans up
    # The pool ends its writers with SIGTERM, which the parent's handler, inherited, would turn
    # into a traceback from each.
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, signal.SIG_DFL)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC
    for d in range(first, last):
        folder = tiny_folder(root, d)
        os.makedirs(folder, exist_ok=True)
        fd_dir = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for n in range(d * TINY_PER_FOLDER, min(files, (d + 1) * TINY_PER_FOLDER)):
                fd = os.open(f"t{n:08d}", flags, 0o644, dir_fd=fd_dir)
                os.write(fd, tiny_content(n))
                os.close(fd)
        finally:
            os.close(fd_dir)
    return last - first


def make_tiny(root, files, writers):
    folders = -(-files // TINY_PER_FOLDER)
    step = 20  # folders a writer takes at a time
    jobs = [(root, d, min(folders, d + step), files) for d in range(0, folders, step)]
    with multiprocessing.Pool(writers) as pool:
        for _ in pool.imap_unordered(write_tiny_folders, jobs):
            pass


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


@contextlib.contextmanager
def ten_million(base=None, files=TEN_MILLION_FILES, writers=None):
    """Makes the tree of `files` tiny files on a fresh loop-mounted ext4 image in a temporary
    folder below `base` and yields its root; unmounts, detaches and deletes it all afterwards,
    whatever happened (SIGTERM and SIGHUP end the run as Ctrl-C does)."""
    if os.geteuid() != 0:
        sys.exit("the tree of tiny files needs root: it mounts an ext4 image")
    writers = writers or max(1, min(8, (os.cpu_count() or 2) // 2))
    inodes = files + files // 10 + 10_000
    # mke2fs gives a group no more inodes than blocks, so the file system has a block for every
    # inode and more (about 47 GB for 11,010,000 inodes); the image is sparse, and only what is
    # written takes room: the inode tables as they fill (256 bytes a file), the folders (about
    # 20 bytes an entry) and the journal, about 3 GB in all.
    image_bytes = (inodes + inodes // 16 + 65_536) * 4096
    needed = inodes * INODE_BYTES + files * 24 + (512 << 20)
    free = shutil.disk_usage(base or tempfile.gettempdir()).free
    if free < needed:
        sys.exit(f"the tree of tiny files needs about {needed / 1e9:.1f} GB free, "
                 f"{free / 1e9:.1f} GB are")
    work = tempfile.mkdtemp(prefix="ostrabel-tiny-", dir=base)
    image, mount_point = os.path.join(work, "tiny.ext4"), os.path.join(work, "mnt")
    device = None
    mounted = False
    previous = {s: signal.signal(s, _interrupt) for s in (signal.SIGTERM, signal.SIGHUP)}
    try:
        os.mkdir(mount_point)
        with open(image, "wb") as f:
            f.truncate(image_bytes)  # sparse: only what is written takes room
        run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "inline_data", "-N", str(inodes),
             "-I", str(INODE_BYTES), "-m", "0", "-E", "lazy_itable_init=1,lazy_journal_init=1",
             image])
        device = subprocess.run(["losetup", "--find", "--show", "--direct-io=on", image],
                                check=True, capture_output=True, text=True).stdout.strip()
        # noinit_itable: no thread zeroing the inode tables behind the runs (the image is new
        # and sparse, so they read as zeros anyway).
        run(["mount", "-t", "ext4", "-o", "noatime,noinit_itable", device, mount_point])
        mounted = True
        root = os.path.join(mount_point, TEN_MILLION)
        os.mkdir(root)
        start = time.monotonic()
        print(f"{TEN_MILLION}: writing {files} files with {writers} writers on {device}",
              file=sys.stderr, flush=True)
        make_tiny(root, files, writers)
        os.sync()
        print(f"{TEN_MILLION}: {files} files in {time.monotonic() - start:.0f} s",
              file=sys.stderr, flush=True)
        yield root
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
        if mounted:
            if subprocess.run(["umount", mount_point]).returncode != 0:
                time.sleep(1)
                if subprocess.run(["umount", mount_point]).returncode != 0:
                    subprocess.run(["umount", "-l", mount_point])
        if device:
            subprocess.run(["losetup", "-d", device])
        shutil.rmtree(work, ignore_errors=True)


def _interrupt(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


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
    parser.add_argument("--ten-million", nargs="?", type=int, const=TEN_MILLION_FILES,
                        default=0, metavar="FILES",
                        help="make the tree of tiny files, time it and remove it")
    parser.add_argument("--writers", type=int)
    args = parser.parse_args()
    if args.ten_million:
        start = time.monotonic()
        with ten_million(None, args.ten_million, args.writers) as root:
            made = time.monotonic() - start
            st = os.statvfs(root)
            print(f"{root}: {st.f_files - st.f_ffree} inodes used, "
                  f"{(st.f_blocks - st.f_bfree) * st.f_frsize / 1e9:.2f} GB of "
                  f"{st.f_blocks * st.f_frsize / 1e9:.2f} GB; made in {made:.1f} s")
        print(f"removed after {time.monotonic() - start:.1f} s in all")
        return
    for name in args.names:
        if name not in MAKERS:
            sys.exit(f"unknown tree {name}; known: {', '.join(TREES)}")
        print(ensure(args.base, name))


if __name__ == "__main__":
    main()
