#pragma once
// Memory and load figures returned to user space: 64 bytes on i386.
#include <tovra/types.h>

struct sysinfo {
    long uptime;                // seconds since boot
    unsigned long loads[3];     // 1, 5 and 15 minute load averages
    unsigned long totalram;     // in units of mem_unit bytes
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalswap;
    unsigned long freeswap;
    u16 procs;
    u16 pad;
    unsigned long totalhigh;
    unsigned long freehigh;
    u32 mem_unit;
    char _f[8];
};
static_assert(sizeof(struct sysinfo) == 64);
static_assert(__builtin_offsetof(struct sysinfo, loads) == 4);
static_assert(__builtin_offsetof(struct sysinfo, totalram) == 16);
static_assert(__builtin_offsetof(struct sysinfo, freeswap) == 36);
static_assert(__builtin_offsetof(struct sysinfo, procs) == 40);
static_assert(__builtin_offsetof(struct sysinfo, pad) == 42);
static_assert(__builtin_offsetof(struct sysinfo, totalhigh) == 44);
static_assert(__builtin_offsetof(struct sysinfo, mem_unit) == 52);
static_assert(__builtin_offsetof(struct sysinfo, _f) == 56);
