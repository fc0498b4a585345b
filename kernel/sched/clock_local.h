#pragma once
// The scheduler clock's local fast path, inline for the run queues' clock
// (kernel/sched/core.cpp) as well as the clock itself (clock.cpp).
#include "clock.h"
#include <tovra/sched_clock.h>
#include <tovra/percpu.h>
#include <tovra/smp.h>
#include <tovra/compiler.h>
#include <x86/tsc.h>

extern "C" {
DECLARE_PER_CPU_SHARED_ALIGNED(struct sched_clock_data, sched_clock_data);
// 0 until sched_clock_init: every query returns 0 meanwhile.
extern int sched_clock_running;
// sched_clock_local past its usual first pass. Preemption off.
u64 sched_clock_local_loop(struct sched_clock_data *scd);
}

// sched_clock_local_loop's usual first pass, inline and in registers: less
// than a tick since the tick, past the old value, no update in between.
// Anything else takes the loop.
static __always_inline u64 sched_clock_local(struct sched_clock_data *scd)
{
    // The counter first, so that the old value need not outlive its
    // conversion. The old value before the tick's stamps: a tick in an
    // interrupt from there on changes it, so the exchange fails rather than
    // store a value made of the stamps of two ticks. An update between the
    // counter and the old value leaves a clock that is no later than the old
    // value, or a counter behind the tick's stamp: the loop takes over.
    u64 now = __sched_clock_inline();
    u32 lo = (u32)now, hi = (u32)(now >> 32), old_lo, old_hi, scratch;
    bool done;
    // fwd = now - tick_raw must be below a tick (high word 0); clock =
    // tick_gtod + fwd must be past old ((s64)(old - clock) < 0); then the
    // exchange, which leaves ZF set only when it stored clock.
    static_assert(__builtin_offsetof(struct sched_clock_data, tick_raw) == 0 &&
                  __builtin_offsetof(struct sched_clock_data, tick_gtod) == 8 &&
                  __builtin_offsetof(struct sched_clock_data, clock) == 16);
    asm volatile("movl 16(%[scd]), %%eax\n\t"
                 "movl 20(%[scd]), %%edx\n\t"
                 "subl (%[scd]), %%ebx\n\t"
                 "sbbl 4(%[scd]), %%ecx\n\t"
                 "jnz 1f\n\t"
                 "cmpl %[tick], %%ebx\n\t"
                 "jae 1f\n\t"
                 "addl 8(%[scd]), %%ebx\n\t"
                 "adcl 12(%[scd]), %%ecx\n\t"
                 "cmpl %%ebx, %%eax\n\t"
                 "movl %%edx, %[scr]\n\t"
                 "sbbl %%ecx, %[scr]\n\t"
                 "jns 1f\n\t"
                 "lock cmpxchg8b 16(%[scd])\n\t"
                 "jmp 2f\n"
                 "1:\ttestl %%esp, %%esp\n"
                 "2:"
                 : "+b"(lo), "+c"(hi), "=&a"(old_lo), "=&d"(old_hi), [scr] "=&r"(scratch),
                   "=@ccz"(done)
                 : [scd] "r"(scd), [tick] "i"((u32)SCHED_CLOCK_TICK_NSEC)
                 : "memory");
    if (likely(done))
        return (u64)hi << 32 | lo;
    return sched_clock_local_loop(scd);
}

// sched_clock_cpu for the run queues' clock, whose lock holder has
// interrupts off: the stable counter, or this CPU's filter inline.
static __always_inline u64 sched_clock_cpu_fast(int cpu)
{
    if (static_key_false(&__sched_clock_stable))
        return __sched_clock();
    if (likely(cpu == raw_smp_processor_id()) && likely(READ_ONCE(sched_clock_running)))
        return sched_clock_local(this_cpu_ptr(&sched_clock_data));
    return __sched_clock_cpu(cpu);
}
