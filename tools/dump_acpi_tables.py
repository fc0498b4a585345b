#!/usr/bin/env python3
"""Capture the ACPI tables QEMU's PC firmware hands a guest, as host fixtures.

Each machine shape boots the firmware with no boot device; once the root
pointer is in low memory the guest's RAM is saved through the monitor and the
DSDT and every SSDT are cut out of it by walking RSDP -> RSDT -> FADT.
Usage: dump_acpi_tables.py OUTDIR
"""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

MEM_MIB = 128
SHAPES = {
    "pc": ["-machine", "pc"],
    "pc-smp4": ["-machine", "pc", "-smp", "4"],
    "pc-bridge": ["-machine", "pc", "-device", "pci-bridge,id=br1,chassis_nr=1"],
    "q35": ["-machine", "q35"],
    "q35-smp4": ["-machine", "q35", "-smp", "4"],
    "q35-ports": ["-machine", "q35", "-device", "pcie-root-port,id=rp1,chassis=1,slot=1",
                  "-device", "pcie-root-port,id=rp2,chassis=2,slot=2"],
}


def monitor(sock_path, cmd):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    for _ in range(200):
        try:
            s.connect(sock_path)
            break
        except OSError:
            time.sleep(0.05)
    s.settimeout(10)
    buf = b""
    while not buf.endswith(b"(qemu) "):
        buf += s.recv(4096)
    s.sendall(cmd.encode() + b"\n")
    buf = b""
    while not buf.endswith(b"(qemu) "):
        part = s.recv(4096)
        if not part:
            break
        buf += part
    s.close()


def find_rsdp(mem):
    for off in range(0xE0000, 0x100000, 16):
        if mem[off:off + 8] == b"RSD PTR " and sum(mem[off:off + 20]) & 0xFF == 0:
            return off
    return None


def table(mem, addr):
    length = struct.unpack_from("<I", mem, addr + 4)[0]
    t = mem[addr:addr + length]
    assert sum(t) & 0xFF == 0, "bad checksum at %#x" % addr
    return t


def capture(name, args, outdir):
    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "mon")
        dump = os.path.join(tmp, "mem")
        q = subprocess.Popen(["qemu-system-i386", "-display", "none", "-nodefaults", "-m",
                              str(MEM_MIB), "-monitor", "unix:%s,server,nowait" % sock] + args,
                             stdin=subprocess.DEVNULL)
        try:
            mem = None
            for _ in range(100):
                monitor(sock, 'pmemsave 0 %d "%s"' % (MEM_MIB << 20, dump))
                with open(dump, "rb") as f:
                    mem = f.read()
                rsdp = find_rsdp(mem)
                if rsdp is not None:
                    break
                time.sleep(0.1)
            else:
                raise SystemExit("%s: no root pointer" % name)
            monitor(sock, "quit")
        finally:
            try:
                q.wait(timeout=30)
            except subprocess.TimeoutExpired:
                q.kill()
                q.wait()
    rsdt = table(mem, struct.unpack_from("<I", mem, rsdp + 16)[0])
    ssdt = 0
    for i in range(36, len(rsdt), 4):
        t = table(mem, struct.unpack_from("<I", rsdt, i)[0])
        sig = t[:4].decode()
        if sig == "FACP":
            dsdt = table(mem, struct.unpack_from("<I", t, 40)[0])
            open(os.path.join(outdir, "%s-dsdt.aml" % name), "wb").write(dsdt)
        elif sig == "SSDT":
            open(os.path.join(outdir, "%s-ssdt%d.aml" % (name, ssdt)), "wb").write(t)
            ssdt += 1


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for name, args in SHAPES.items():
        capture(name, args, outdir)


if __name__ == "__main__":
    main()
