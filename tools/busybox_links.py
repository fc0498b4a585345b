#!/usr/bin/env python3
"""Writes the initramfs specs (tools/mkinitramfs.py) of busybox's applet
links: one symbolic link to /bin/busybox for every applet the binary holds,
in the directory it names (bin, sbin, usr/bin, usr/sbin), with those
directories.

  busybox_links.py EMULATOR BUSYBOX OUT [SKIP...]
EMULATOR runs the i386 binary on the build machine (qemu-i386); SKIP names
paths that the archive gets otherwise.
"""
import subprocess
import sys


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    emulator, busybox, out = sys.argv[1:4]
    skip = set(p.strip("/") for p in sys.argv[4:])
    listed = subprocess.run([emulator, busybox, "--list-full"], capture_output=True, text=True,
                            check=True).stdout.split()
    dirs, links = set(), []
    for path in sorted(set(listed)):
        path = path.strip("/")
        if not path or "/" not in path or path in skip or path == "bin/busybox":
            continue
        parts = path.split("/")[:-1]
        for i in range(len(parts)):
            dirs.add("/".join(parts[:i + 1]))
        links.append(path)
    with open(out, "w") as f:
        for d in sorted(dirs, key=lambda d: (d.count("/"), d)):
            f.write(f"dir:/{d}\n")
        for l in links:
            f.write(f"symlink:/{l}=/bin/busybox\n")


if __name__ == "__main__":
    main()
