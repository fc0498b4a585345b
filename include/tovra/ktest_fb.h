#pragma once
// In-kernel tests of screens: the runner reads frame-buffer memory through
// QEMU's monitor, at physical addresses, and compares it with what the case
// expects (tools/ktest_runner.py, FB-CHECK and FB-DUMP).
#include <tovra/crc32.h>
#include <tovra/timer.h>
#include <tovra/printk.h>
#include <x86/io.h>

// zlib's CRC-32 of `rows` lines of `rowbytes` bytes, `stride` bytes apart.
inline u32 ktest_fb_crc(const u8 *p, u32 rowbytes, u32 stride, u32 rows)
{
    u32 crc = ~0u;
    for (u32 r = 0; r < rows; r++)
        crc = crc32_le(crc, p + (size_t)r * stride, rowbytes);
    return ~crc;
}

// Whether the device's memory at `paddr` holds those lines with CRC `crc`;
// the runner's verdict comes through the first serial port's scratch register.
inline bool ktest_fb_check(u32 paddr, u32 rowbytes, u32 stride, u32 rows, u32 crc)
{
    constexpr u16 verdict_port = 0x3ff;
    outb(0, verdict_port);
    printk(KERN_INFO "KTEST FB-CHECK %#x %#x %u %u %u %08x\n", verdict_port, paddr, rowbytes,
           stride, rows, crc);
    u8 verdict = 0;
    for (int waited = 0; waited < 60000 && !(verdict = inb(verdict_port)); waited += 10)
        msleep(10);
    return verdict == 0x5a;
}

// Keeps `bytes` of frame-buffer memory and a picture of the screen as
// artefacts named `name` (the runner's --screens folder); returns once they
// are taken (true) or the runner said it could not (false).
inline bool ktest_fb_dump(const char *name, u32 paddr, u32 bytes)
{
    constexpr u16 verdict_port = 0x3ff;
    outb(0, verdict_port);
    printk(KERN_INFO "KTEST FB-DUMP %#x %s %#x %u\n", verdict_port, name, paddr, bytes);
    u8 verdict = 0;
    for (int waited = 0; waited < 60000 && !(verdict = inb(verdict_port)); waited += 10)
        msleep(10);
    return verdict == 0x5a;
}
