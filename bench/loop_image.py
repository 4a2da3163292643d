"""Scratch file systems on loop devices, and the page cache dropped, for the benchmarks that
need a disk of their own (bench/slow_disk.py, bench/cow.py) or a cold cache (bench/peers.py).
Needs root."""

import os
import shutil
import subprocess
import tempfile


def run(command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kwargs)


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


class LoopImage:
    """A fresh file system of `kind`, made by `mkfs` (its command without the image), on a sparse
    image of `size` bytes in a new folder below `base` named from `prefix`, on a loop device
    doing direct I/O, and mounted there. close() takes it all away again."""

    def __init__(self, kind, mkfs, size, base, prefix):
        self.kind = kind
        self.folder = tempfile.mkdtemp(prefix=prefix, dir=base)
        self.image = os.path.join(self.folder, "image")
        self.mnt = os.path.join(self.folder, "mnt")
        self.device = None
        self.mounted = False
        try:
            with open(self.image, "wb") as image:
                image.truncate(size)
            run(mkfs + [self.image])
            # Direct I/O to the image, as a disk would take the reads: a loop device that goes
            # through the page cache reads ahead on the image for every small read of a file,
            # and holds the file system's blocks twice.
            self.device = run(["losetup", "--find", "--show", "--direct-io=on", self.image]
                              ).stdout.strip()
            os.mkdir(self.mnt)
            self.mount()
        except BaseException:
            self.close()
            raise

    def mount(self):
        run(["mount", "-t", self.kind, self.device, self.mnt])
        self.mounted = True

    def remount(self):
        """Unmounts and mounts again: a drop of the page cache leaves the metadata that the
        journal still holds in memory, and a run after it would read none of it."""
        run(["umount", self.mnt])
        self.mounted = False
        self.mount()

    def reads(self):
        """Read requests the loop device has completed since it was made."""
        with open(f"/sys/block/{os.path.basename(self.device)}/stat") as stat:
            return int(stat.read().split()[0])

    def close(self):
        if self.mounted:
            subprocess.run(["umount", self.mnt], check=False)
            self.mounted = False
        if self.device:
            subprocess.run(["losetup", "--detach", self.device], check=False)
            self.device = None
        shutil.rmtree(self.folder, ignore_errors=True)
