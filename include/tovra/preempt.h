#pragma once
// Preemption control. The counter word is per CPU (<x86/preempt.h>):
//   bits 0-7    preemption-disable depth       PREEMPT_MASK
//   bits 8-15   soft-interrupt nesting          SOFTIRQ_MASK
//   bits 16-19  hard-interrupt nesting          HARDIRQ_MASK
//   bit  20     NMI                             NMI_MASK
//   bit  21     inside __schedule by preemption PREEMPT_ACTIVE
//   bit  31     need-resched, inverted
// The lazy request (TIF_NEED_RESCHED_LAZY) is honoured only while the
// task's preempt_lazy_count is 0.
#include <tovra/compiler.h>
#include <x86/preempt.h>
#include <x86/thread_info.h>

#define PREEMPT_BITS    8
#define SOFTIRQ_BITS    8
#define HARDIRQ_BITS    4
#define NMI_BITS        1
#define PREEMPT_SHIFT   0
#define SOFTIRQ_SHIFT   (PREEMPT_SHIFT + PREEMPT_BITS)
#define HARDIRQ_SHIFT   (SOFTIRQ_SHIFT + SOFTIRQ_BITS)
#define NMI_SHIFT       (HARDIRQ_SHIFT + HARDIRQ_BITS)
#define __IRQ_MASK(x)   ((1u << (x)) - 1)
#define PREEMPT_MASK    (__IRQ_MASK(PREEMPT_BITS) << PREEMPT_SHIFT)
#define SOFTIRQ_MASK    (__IRQ_MASK(SOFTIRQ_BITS) << SOFTIRQ_SHIFT)
#define HARDIRQ_MASK    (__IRQ_MASK(HARDIRQ_BITS) << HARDIRQ_SHIFT)
#define NMI_MASK        (__IRQ_MASK(NMI_BITS) << NMI_SHIFT)
#define PREEMPT_OFFSET  (1u << PREEMPT_SHIFT)
#define SOFTIRQ_OFFSET  (1u << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET  (1u << HARDIRQ_SHIFT)
#define NMI_OFFSET      (1u << NMI_SHIFT)
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)
#define PREEMPT_ACTIVE  0x200000u
static_assert(PREEMPT_MASK == 0xff && NMI_MASK == 0x100000, "counter layout");

#define hardirq_count() ((unsigned)preempt_count() & HARDIRQ_MASK)
#define softirq_count() ((unsigned)preempt_count() & SOFTIRQ_MASK)
#define irq_count()     ((unsigned)preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))
#define in_irq()        (hardirq_count() != 0)
#define in_softirq()    (softirq_count() != 0)
#define in_interrupt()  (irq_count() != 0)
// Softirqs run in tasks: the task's flag says it serves one.
#ifdef TOVRA_HOST
#define in_serving_softirq() false
#else
#define in_serving_softirq() ((current->flags & PF_IN_SOFTIRQ) != 0)
#endif
#define in_nmi()        (((unsigned)preempt_count() & NMI_MASK) != 0)
// Sleeping is not allowed: any depth or nesting.
#define in_atomic()     (((unsigned)preempt_count() & ~PREEMPT_ACTIVE) != 0)
#define preemptible()   (preempt_count() == 0 && !irqs_disabled())

extern "C" {
// The counter with its checks: an add that reaches depth 245 warns; a sub
// below depth 0 (or below what it would take) warns and is not performed.
// Warnings go through the lock-debugging switch: only the first failure of
// any lock check prints. No check runs during an oops.
void preempt_count_add(int val);
void preempt_count_sub(int val);
// The inline paths' reports: the overflow warning; whether a subtraction of
// val is refused.
void preempt_count_overflow(void);
bool preempt_count_underflows(int val);
void preempt_schedule(void);
// Saves the call-clobbered registers around preempt_schedule, so that the
// inline enable path needs no register spills.
void ___preempt_schedule(void);

// Keeps the task on this CPU while it stays preemptible and may sleep; lazy
// preemption is held off for the section. Nests.
void migrate_disable(void);
void migrate_enable(void);
}

// The current thread's lazy request in one instruction (a relaxed read).
static __always_inline bool __tif_need_resched_lazy(void)
{
#ifdef TOVRA_HOST
    return tif_need_resched_lazy();
#else
    const struct thread_info *ti = current_thread_info();
    bool lazy;
    asm volatile("testl %2, %1" : "=@ccnz"(lazy) : "m"(ti->flags), "i"(_TIF_NEED_RESCHED_LAZY));
    return lazy;
#endif
}

// Whether the enable path must call the scheduler: a hard request with the
// depth 0 (the whole word 0), or a lazy request the task does not hold off.
static __always_inline bool should_resched(void)
{
    return should_resched_word(0) ||
           (__tif_need_resched_lazy() && current_thread_info()->preempt_lazy_count == 0);
}
// Only the hard request.
static __always_inline bool should_resched_hard(void) { return should_resched_word(0); }

#ifdef TOVRA_HOST
static inline void preempt_check_resched_call(void) {}
#else
static __always_inline void preempt_check_resched_call(void) { asm volatile("call ___preempt_schedule" ::: "memory"); }
#endif

// The checked forms of one level, inline: the depth field alone decides.
static __always_inline void preempt_count_inc(void)
{
    __preempt_count_add(1);
    static_assert(PREEMPT_MASK == 0xff, "the depth is the counter's low byte");
    if (unlikely(__pc_depth_above(PREEMPT_MASK - 11)))
        preempt_count_overflow();
}
// false when the decrement was refused.
static __always_inline bool preempt_count_dec_checked(void)
{
    return likely(__pc_depth_nonzero()) || !preempt_count_underflows(1);
}

#define preempt_disable()            do { preempt_count_inc(); barrier(); } while (0)
#define preempt_enable_no_resched()                                        \
    do {                                                                   \
        barrier();                                                         \
        if (preempt_count_dec_checked())                                   \
            __preempt_count_sub(1);                                        \
    } while (0)
#define sched_preempt_enable_no_resched() preempt_enable_no_resched()
#define preempt_enable()                                                   \
    do {                                                                   \
        barrier();                                                         \
        if (preempt_count_dec_checked() &&                                 \
            unlikely(__preempt_count_dec_and_test() ||                     \
                     (__tif_need_resched_lazy() &&                         \
                      current_thread_info()->preempt_lazy_count == 0 &&    \
                      preempt_count() == 0)))                              \
            preempt_check_resched_call();                                  \
    } while (0)
#define preempt_check_resched()                                            \
    do {                                                                   \
        if (should_resched())                                              \
            preempt_check_resched_call();                                  \
    } while (0)

#define preempt_disable_notrace()           preempt_disable()
#define preempt_enable_notrace()            preempt_enable()

// The lazy count: sections in which the fair class's lazy request waits.
#define preempt_lazy_disable()                                             \
    do { current_thread_info()->preempt_lazy_count++; barrier(); } while (0)
#define preempt_lazy_enable()                                              \
    do {                                                                   \
        barrier();                                                         \
        current_thread_info()->preempt_lazy_count--;                       \
        preempt_check_resched();                                           \
    } while (0)

