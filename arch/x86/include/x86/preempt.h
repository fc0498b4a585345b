#pragma once
// The per-CPU preemption counter. Bit 31 is the local need-resched bit,
// stored inverted, so that "depth 0 and a reschedule due" is the whole word
// being 0: the enable path tests one word.
#include <x86/percpu.h>

#define PREEMPT_NEED_RESCHED 0x80000000u
#define PREEMPT_ENABLED      PREEMPT_NEED_RESCHED
// A new task starts at depth 1; its first switch-tail drops it to 0.
#define INIT_PREEMPT_COUNT   (PREEMPT_ENABLED + 1u)

extern "C" {
DECLARE_PER_CPU(int, __preempt_count);
}

#ifdef TOVRA_HOST
extern "C" int host_preempt_count;
#define __pc_read()        host_preempt_count
#define __pc_write(v)      (host_preempt_count = (int)(v))
#define __pc_add(v)        (host_preempt_count += (int)(v))
#define __pc_and(v)        (host_preempt_count &= (int)(v))
#define __pc_or(v)         (host_preempt_count |= (int)(v))
#else
#define __pc_read()        raw_cpu_read_4(__preempt_count)
#define __pc_write(v)      raw_cpu_write_4(__preempt_count, (int)(v))
#define __pc_add(v)        raw_cpu_add_4(__preempt_count, (int)(v))
#define __pc_and(v)        raw_cpu_and_4(__preempt_count, (int)(v))
#define __pc_or(v)         raw_cpu_or_4(__preempt_count, (int)(v))
#define raw_cpu_read_4(var)     percpu_detail::fs_read(var)
#define raw_cpu_write_4(var, v) percpu_detail::fs_write((var), (v))
#define raw_cpu_add_4(var, v)   percpu_detail::fs_add((var), (v))
#define raw_cpu_and_4(var, v)   percpu_detail::fs_and((var), (v))
#define raw_cpu_or_4(var, v)    percpu_detail::fs_or((var), (v))
#endif

// The depth and nesting bits, without the inverted need-resched bit.
static __always_inline int preempt_count(void) { return (int)((unsigned)__pc_read() & ~PREEMPT_NEED_RESCHED); }
static __always_inline void preempt_count_set(int pc) { __pc_write(pc); }

static __always_inline void set_preempt_need_resched(void) { __pc_and(~PREEMPT_NEED_RESCHED); }
static __always_inline void clear_preempt_need_resched(void) { __pc_or(PREEMPT_NEED_RESCHED); }
static __always_inline bool test_preempt_need_resched(void)
{
    return !((unsigned)__pc_read() & PREEMPT_NEED_RESCHED);
}

static __always_inline void __preempt_count_add(int val) { __pc_add(val); }
static __always_inline void __preempt_count_sub(int val) { __pc_add(-val); }

// After a decrement: the word is 0 when the depth reached 0 with a
// reschedule due. A single add-and-test through fs.
static __always_inline bool __preempt_count_dec_and_test(void)
{
#ifdef TOVRA_HOST
    return --host_preempt_count == 0;
#else
    bool zero;
    asm volatile("decl %%fs:%0" : "+m"(__preempt_count), "=@ccz"(zero) : : "memory");
    return zero;
#endif
}

// The depth field (the counter's low byte) tested in one instruction: above
// a bound, and not 0. Only the inline checks of preempt_disable and
// preempt_enable use them.
static __always_inline bool __pc_depth_above(unsigned char bound)
{
#ifdef TOVRA_HOST
    return (unsigned char)host_preempt_count > bound;
#else
    bool above;
    asm volatile("cmpb %2, %%fs:%1" : "=@cca"(above) : "m"(__preempt_count), "i"(bound));
    return above;
#endif
}
static __always_inline bool __pc_depth_nonzero(void)
{
#ifdef TOVRA_HOST
    return (unsigned char)host_preempt_count != 0;
#else
    bool nonzero;
    asm volatile("cmpb $0, %%fs:%1" : "=@ccnz"(nonzero) : "m"(__preempt_count));
    return nonzero;
#endif
}

// Whole word equals the given depth with a reschedule due.
static __always_inline bool should_resched_word(int offset) { return __pc_read() == offset; }
