#!/usr/bin/env python3
"""Writes the partition-table test images with the partitioning tools of the
setup step (sfdisk, sgdisk, parted) and, beside each image NAME.img, what
the tool itself reports about it in NAME.expect, one partition a line:

    p NUMBER START SIZE [key=value...]

in 512-byte sectors (keys: type, uuid, name, disksig). The host tests read a
disk from each image and compare what the readers find with these lines.
Usage: mkpartimg.py OUTDIR"""
import json
import os
import re
import subprocess
import sys

SECTORS = 16384          # 8 MiB images, sparse on the host


def run(*args, data=None):
    r = subprocess.run(args, input=data, capture_output=True, text=True)
    if r.returncode:
        sys.exit(f"mkpartimg: {' '.join(args)} failed:\n{r.stdout}{r.stderr}")
    return r.stdout


def blank(path, sectors=SECTORS):
    with open(path, "wb") as f:
        f.truncate(sectors * 512)


def write_expect(path, lines):
    with open(path, "w") as f:
        f.write("".join(line + "\n" for line in lines))


def sfdisk_image(out, name, script):
    img = os.path.join(out, name + ".img")
    blank(img, 2 * SECTORS)     # room for the 1 MiB alignment of each logical partition
    run("sfdisk", "-q", "--no-reread", "--no-tell-kernel", img, data=script)
    table = json.loads(run("sfdisk", "-J", img))["partitiontable"]
    sig = table["id"]
    lines = []
    for p in table["partitions"]:
        n = int(re.search(r"(\d+)$", p["node"]).group(1))
        lines.append(f"p {n} {p['start']} {p['size']} type={p['type']} disksig={sig}")
    write_expect(os.path.join(out, name + ".expect"), lines)


def sgdisk_image(out, name, args, damage_primary=False):
    img = os.path.join(out, name + ".img")
    blank(img)
    run("sgdisk", *args, img)
    lines = []
    for row in run("sgdisk", "-p", img).splitlines():
        m = re.match(r"\s+(\d+)\s+(\d+)\s+(\d+)\s", row)
        if not m:
            continue
        n, first, last = map(int, m.groups())
        info = run("sgdisk", "-i", str(n), img)
        uuid = re.search(r"Partition unique GUID: (\S+)", info).group(1).lower()
        type_guid = re.search(r"Partition GUID code: (\S+)", info).group(1).lower()
        pname = re.search(r"Partition name: '(.*)'", info).group(1)
        # The name as the reader keeps it: 7-bit printable characters, the
        # rest one '!' each (the tool reports UTF-8; each character was one
        # UTF-16 unit on disk).
        kept = "".join(c if 0x20 <= ord(c) < 0x7f else "!" for c in pname)
        lines.append(f"p {n} {first} {last - first + 1} type={type_guid} uuid={uuid} name={kept}")
    if damage_primary:
        with open(img, "r+b") as f:
            f.seek(512 + 24)            # my_lba of the primary header: its CRC no longer matches
            f.write(b"\x07")
    write_expect(os.path.join(out, name + ".expect"), lines)


def parted_image(out, name, label, parts):
    img = os.path.join(out, name + ".img")
    blank(img)
    run("parted", "-s", img, "mklabel", label)
    for p in parts:
        run("parted", "-s", img, "mkpart", *p)
    lines = []
    for row in run("parted", "-s", "-m", img, "unit", "s", "print").splitlines()[2:]:
        f = row.rstrip(";").split(":")
        n, start, size = int(f[0]), int(f[1].rstrip("s")), int(f[3].rstrip("s"))
        lines.append(f"p {n} {start} {size}")
    write_expect(os.path.join(out, name + ".expect"), lines)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    # Three primaries and an extended partition (CHS type 0x05) last, with
    # logical ones of several types, RAID among them.
    sfdisk_image(out, "sfdisk-ext", "label: dos\nlabel-id: 0x1234abcd\n"
                 "2048,2048,83,*\n,1024,83\n,1024,fd\n,,5\n,1024,83\n,2048,82\n,1024,fd\n,,83\n")
    # The LBA extended type 0x0f, all logical partitions after one primary.
    sfdisk_image(out, "sfdisk-lba", "label: dos\nlabel-id: 0x0badf00d\n"
                 "2048,4096,7\n,,f\n,2048,83\n,2048,83\n,2048,83\n,,83\n")
    gpt = ["-U", "5f0e3a2c-1d4b-4c6e-9a8f-0b1c2d3e4f50",
           "-n", "1:2048:+1M", "-t", "1:8300", "-c", "1:root",
           "-u", "1:6767639b-a1a2-434b-a01c-bccd5ed4de6e",
           "-n", "2:0:+2M", "-t", "2:fd00", "-c", "2:r\u00e9seau",
           "-u", "2:0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9",
           "-n", "4:0:+1M", "-t", "4:0700", "-c", "4:data",
           "-u", "4:11223344-5566-4788-99aa-bbccddeeff00"]
    sgdisk_image(out, "sgdisk-gpt", gpt)
    sgdisk_image(out, "sgdisk-damaged", gpt, damage_primary=True)
    sgdisk_image(out, "sgdisk-hybrid", gpt + ["-h", "1"])
    parted_image(out, "parted-bsd", "bsd", [["ext2", "3MiB", "5MiB"], ["ext2", "5MiB", "7MiB"]])
    parted_image(out, "parted-sun", "sun", [["ext2", "3MiB", "5MiB"], ["ext2", "5MiB", "7MiB"]])
    parted_image(out, "parted-dvh", "dvh", [["primary", "3MiB", "5MiB"], ["primary", "5MiB", "7MiB"]])
    for label in ("mac", "amiga", "pc98", "atari"):
        parted_image(out, f"parted-{label}", label,
                     [["primary", "1MiB", "3MiB"], ["primary", "3MiB", "6MiB"]])
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
