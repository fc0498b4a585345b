#!/usr/bin/env python3
"""Checks the core files that usr/tests/coredump.cpp printed on the console
with the host's own tools.

The program prints each core between a line ending in ": DATA BEGIN"
("core LABEL eip=N esp=N marker=N: DATA BEGIN", decimal values it loaded
into the crashing child) and "core: DATA END"; in between base64 lines of
up to 48 bytes, and "z<n>" for n chunks of 48 zero bytes. This script
takes them out of a run's saved log (ktest_runner.py --save-log), writes
the files, and checks them:
- our own reading of the ELF header and the notes: one NT_PRSTATUS per
  thread, the dumper's registers as the child loaded them;
- `readelf -n` (binutils) lists the process notes and the NT_FILE mapping
  of /bin/coredump;
- `gdb` (when installed) reads the registers from the core alone, and the
  threads.
Core "segv" is a one-thread SIGSEGV, "threads" a three-thread process.

Usage: check_core_dumps.py LOG [--keep DIR]"""
import argparse
import base64
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

BEGIN = re.compile(r"core (\w+) eip=(\d+) esp=(\d+) marker=(\d+): DATA BEGIN$")
END = re.compile(r": DATA END$")
B64 = re.compile(r"^[A-Za-z0-9+/]+={0,2}$")
ZEROS = re.compile(r"^z(\d+)$")
CHUNK = 48

NT_PRSTATUS, NT_PRPSINFO, NT_AUXV, NT_SIGINFO, NT_FILE = 1, 3, 6, 0x53494749, 0x46494C45
# pr_reg slots, from offset 72 of the 144-byte status.
REGS = ["ebx", "ecx", "edx", "esi", "edi", "ebp", "eax", "ds", "es", "fs", "gs", "orig_eax",
        "eip", "cs", "eflags", "esp", "ss"]
LOADED = {"eax": 0x11111111, "ebx": 0x22222222, "ecx": 0x33333333, "edx": 0x44444444,
          "esi": 0x55555555, "edi": 0x66666666, "ebp": 0x77777777}


class Failure(Exception):
    pass


def extract(lines):
    """{label: (bytes, {eip, esp, marker})} of every block in the log."""
    cores = {}
    block = None
    for raw in lines:
        line = raw.rstrip("\r\n")
        if block is None:
            m = BEGIN.search(line)
            if m:
                block = (m.group(1), {"eip": int(m.group(2)), "esp": int(m.group(3)),
                                      "marker": int(m.group(4))}, bytearray())
            continue
        if END.search(line):
            cores[block[0]] = (bytes(block[2]), block[1])
            block = None
        elif ZEROS.match(line):
            block[2].extend(bytes(CHUNK * int(ZEROS.match(line).group(1))))
        elif B64.match(line):
            block[2].extend(base64.b64decode(line))
        else:
            raise Failure(f"core {block[0]}: a line that is no data: {line[:80]!r}")
    if block is not None:
        raise Failure(f"core {block[0]}: no end of data")
    return cores


def notes(core):
    """[(name, type, desc)] of the PT_NOTE segment."""
    if core[:4] != b"\x7fELF" or core[4] != 1 or core[5] != 1:
        raise Failure("not a 32-bit little-endian ELF file")
    e_type, e_machine = struct.unpack_from("<HH", core, 16)
    e_phoff, = struct.unpack_from("<I", core, 28)
    e_phnum, = struct.unpack_from("<H", core, 44)
    if e_type != 4 or e_machine != 3:
        raise Failure(f"e_type {e_type}, e_machine {e_machine}: not an i386 core")
    p_type, p_offset, _, _, p_filesz = struct.unpack_from("<IIIII", core, e_phoff)
    if p_type != 4:
        raise Failure("the first program header is not PT_NOTE")
    out = []
    off, end = p_offset, p_offset + p_filesz
    while off < end:
        namesz, descsz, ntype = struct.unpack_from("<III", core, off)
        name = core[off + 12:off + 12 + namesz].rstrip(b"\0").decode()
        doff = off + 12 + (namesz + 3) // 4 * 4
        out.append((name, ntype, core[doff:doff + descsz]))
        off = doff + (descsz + 3) // 4 * 4
    return out


def registers(desc):
    return dict(zip(REGS, struct.unpack_from("<17I", desc, 72)))


def check_own_reading(label, core, want, threads):
    ns = notes(core)
    status = [d for n, t, d in ns if t == NT_PRSTATUS and n == "CORE"]
    if len(status) != threads:
        raise Failure(f"core {label}: {len(status)} NT_PRSTATUS notes, {threads} threads")
    regs = registers(status[0])
    for r, v in list(LOADED.items()) + [("eip", want["eip"]), ("esp", want["esp"])]:
        if regs[r] != v:
            raise Failure(f"core {label}: {r} {regs[r]:#x} in NT_PRSTATUS, {v:#x} loaded")
    # The other threads wait in a system call elsewhere: their own registers.
    for other in status[1:]:
        if registers(other)["eip"] == want["eip"] or registers(other)["ebx"] == LOADED["ebx"]:
            raise Failure(f"core {label}: another thread's NT_PRSTATUS has the dumper's registers")
    for t in (NT_PRPSINFO, NT_SIGINFO, NT_AUXV, NT_FILE):
        if not any(nt == t for _, nt, _ in ns):
            raise Failure(f"core {label}: note type {t:#x} missing")


def check_readelf(label, path, threads):
    readelf = shutil.which("readelf")
    if not readelf:
        raise Failure("no readelf on the host")
    out = subprocess.run([readelf, "-n", "-W", path], capture_output=True, text=True)
    if out.returncode:
        raise Failure(f"readelf -n {label}: {out.stderr.strip()}")
    text = out.stdout
    if text.count("NT_PRSTATUS") != threads:
        raise Failure(f"readelf -n {label}: {text.count('NT_PRSTATUS')} NT_PRSTATUS, not {threads}")
    for what in ("NT_PRPSINFO", "NT_SIGINFO", "NT_AUXV", "NT_FILE"):
        if what not in text:
            raise Failure(f"readelf -n {label}: no {what}")
    # The mapped files: a start-end-offset row followed by the path.
    if not re.search(r"0x[0-9a-f]+\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s*\n\s+/bin/coredump", text):
        raise Failure(f"readelf -n {label}: NT_FILE lists no mapping of /bin/coredump:\n{text}")
    return text


def check_gdb(label, path, want, threads):
    gdb = shutil.which("gdb")
    if not gdb:
        print(f"core {label}: no gdb on the host, registers checked without it")
        return
    out = subprocess.run([gdb, "-batch", "-nx", "-ex", "info registers", "-ex", "info threads",
                          "-c", path], capture_output=True, text=True, timeout=120)
    text = out.stdout
    got = {m.group(1): int(m.group(2), 16)
           for m in re.finditer(r"^(\w+)\s+0x([0-9a-f]+)", text, re.M)}
    for r, v in list(LOADED.items()) + [("eip", want["eip"]), ("esp", want["esp"])]:
        if got.get(r) != v:
            raise Failure(f"gdb {label}: {r} is {got.get(r)!r}, {v:#x} loaded\n{text}\n{out.stderr}")
    found = len(re.findall(r"^\*?\s+\d+\s+(?:Thread|LWP|process)", text, re.M))
    if found != threads:
        raise Failure(f"gdb {label}: {found} threads listed, {threads} expected\n{text}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("log")
    ap.add_argument("--keep", help="keep the core files in this directory")
    a = ap.parse_args()
    with open(a.log, errors="replace") as f:
        cores = extract(f)
    expected = {"segv": 1, "threads": 3}
    missing = sorted(set(expected) - set(cores))
    if missing:
        raise Failure(f"no core {', '.join(missing)} in {a.log}")
    with tempfile.TemporaryDirectory() as tmp:
        out = a.keep or tmp
        os.makedirs(out, exist_ok=True)
        for label, threads in expected.items():
            core, want = cores[label]
            path = os.path.join(out, f"core.{label}")
            with open(path, "wb") as f:
                f.write(core)
            check_own_reading(label, core, want, threads)
            check_readelf(label, path, threads)
            check_gdb(label, path, want, threads)
            print(f"core {label}: {len(core)} bytes, {threads} thread(s): notes, registers and "
                  f"mappings check out")


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print(f"check_core_dumps: FAIL: {e}")
        sys.exit(1)
