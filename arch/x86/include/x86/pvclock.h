#pragma once
// The hypervisor's per-CPU time records and the reader that turns them into
// nanoseconds (shared by the guest clocks of the hypervisors that publish
// time this way).
#include <tovra/types.h>

struct timespec;

#define PVCLOCK_TSC_STABLE_BIT  (1 << 0)
#define PVCLOCK_GUEST_STOPPED   (1 << 1)

#ifndef __ASSEMBLER__
extern "C" {

// Written by the hypervisor; version is odd while it rewrites the record.
struct pvclock_vcpu_time_info {
    u32 version;
    u32 pad0;
    u64 tsc_timestamp;
    u64 system_time;
    u32 tsc_to_system_mul;
    s8 tsc_shift;
    u8 flags;
    u8 pad[2];
} __attribute__((packed));
static_assert(sizeof(struct pvclock_vcpu_time_info) == 32);
static_assert(__builtin_offsetof(struct pvclock_vcpu_time_info, tsc_timestamp) == 8);
static_assert(__builtin_offsetof(struct pvclock_vcpu_time_info, system_time) == 16);
static_assert(__builtin_offsetof(struct pvclock_vcpu_time_info, tsc_to_system_mul) == 24);
static_assert(__builtin_offsetof(struct pvclock_vcpu_time_info, tsc_shift) == 28);
static_assert(__builtin_offsetof(struct pvclock_vcpu_time_info, flags) == 29);

// One record per cache line, so that CPUs never share a line.
struct pvclock_vsyscall_time_info {
    struct pvclock_vcpu_time_info pvti;
    u8 pad[32];
} __attribute__((aligned(64)));
static_assert(sizeof(struct pvclock_vsyscall_time_info) == 64);

// The wall-clock time at system time 0.
struct pvclock_wall_clock {
    u32 version;
    u32 sec;
    u32 nsec;
} __attribute__((packed));
static_assert(sizeof(struct pvclock_wall_clock) == 12);

// All readers are lock-free and callable from any context; the caller keeps
// preemption off so that the record and the TSC are of one CPU.
void pvclock_set_flags(u8 flags);
u64 pvclock_clocksource_read(struct pvclock_vcpu_time_info *src);
u8 pvclock_read_flags(struct pvclock_vcpu_time_info *src);
unsigned long pvclock_tsc_khz(struct pvclock_vcpu_time_info *src);
void pvclock_read_wallclock(struct pvclock_wall_clock *wall, struct pvclock_vcpu_time_info *vcpu,
                            struct timespec *ts);
void pvclock_resume(void);
void pvclock_touch_watchdogs(void);

// How many reads gave up on a record whose version never settled (each
// then returned the last value handed out).
extern unsigned long pvclock_stuck_reads;
}
#endif
