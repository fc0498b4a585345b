#pragma once
// RCU interface: read-side sections, pointer publication, callbacks and the
// blocking waits of the three flavours (preemptible, sched, bh). The tree
// implementation's own entry points are in <tovra/rcutree.h>.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/completion.h>
#ifndef TOVRA_HOST
#include <tovra/preempt.h>
#include <tovra/bottom_half.h>
#endif

#define rcu_dereference(p)            READ_ONCE(p)
#define rcu_dereference_raw(p)        READ_ONCE(p)
#define rcu_dereference_check(p, c)   READ_ONCE(p)
#define rcu_dereference_sched(p)      READ_ONCE(p)
#define rcu_dereference_bh(p)         READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p)         READ_ONCE(p)
#define rcu_assign_pointer(p, v)      __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v)        do { (p) = (v); } while (0)

// A callback's func below this value is the offset of its callback_head in
// an object that is only to be freed.
#define RCU_KFREE_OFFSET_LIMIT 4096
#define __is_kfree_rcu_offset(offset) ((offset) < RCU_KFREE_OFFSET_LIMIT)

// A blocking wait for one grace period: a callback that completes.
struct rcu_synchronize {
    struct callback_head head;
    struct completion completion;
};

extern "C" {
// Queue a callback for after a grace period of the flavour. Never sleep;
// callable from any context, hard interrupts included.
void call_rcu(struct callback_head *head, void (*func)(struct callback_head *head));
void call_rcu_sched(struct callback_head *head, void (*func)(struct callback_head *head));
// func is the offset of head in an object to kfree after a grace period.
void kfree_call_rcu(struct callback_head *head, void (*func)(struct callback_head *head));

// Block until a full grace period of the flavour has elapsed. May sleep.
void synchronize_rcu(void);
void synchronize_sched(void);
void synchronize_rcu_bh(void);
void synchronize_rcu_expedited(void);
void synchronize_sched_expedited(void);
// Block until every callback of the flavour queued before the call ran.
void rcu_barrier(void);
void rcu_barrier_sched(void);
void rcu_barrier_bh(void);

// Queue a stack rcu_synchronize with crf and wait for it. May sleep.
typedef void call_rcu_func_t(struct callback_head *head, void (*func)(struct callback_head *head));
void wait_rcu_gp(call_rcu_func_t crf);
void wakeme_after_rcu(struct callback_head *head);

// Non-zero: the blocking waits use expedited grace periods.
extern int rcu_expedited;
// 0 until the first task is about to be scheduled.
extern int rcu_scheduler_active;

// Quiescent-state and idle notes from the scheduler, the tick, the idle
// loop and interrupt entry.
void rcu_note_context_switch(int cpu);
void rcu_sched_qs(int cpu);
void rcu_bh_qs(int cpu);
void rcu_check_callbacks(int cpu, int user);
void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
bool __rcu_is_watching(void);
bool rcu_is_watching(void);

// Start-up: rcu_init before interrupts are on, rcu_scheduler_starting
// just before the first task is scheduled.
void rcu_init(void);
void rcu_scheduler_starting(void);

// Preemptible read side (task nesting, blocked lists, exit).
void __rcu_read_lock(void);
void __rcu_read_unlock(void);
void exit_rcu(void);

// The stall warnings: postpone them all (the clock was stopped).
void rcu_cpu_stall_reset(void);
}

#include <tovra/rcutree.h>

// Sched flavour: a section with preemption disabled (interrupts off or a
// raw spinlock count too).
#ifdef TOVRA_HOST
static inline void rcu_read_lock_sched(void) { barrier(); }
static inline void rcu_read_unlock_sched(void) { barrier(); }
#else
static inline void rcu_read_lock_sched(void) { preempt_disable(); }
static inline void rcu_read_unlock_sched(void) { preempt_enable(); }
#endif
static inline void rcu_read_lock_sched_notrace(void) { rcu_read_lock_sched(); }
static inline void rcu_read_unlock_sched_notrace(void) { rcu_read_unlock_sched(); }

// ---- Preemptible read side ----
// A section may be preempted and may block on sleeping locks; a reader
// switched out inside one holds up the grace period until its outermost
// unlock. Sections nest; they never disable preemption.
struct task_struct;
extern "C" {
// The outermost unlock's slow path: t was switched out in its section or
// owes a quiescent state (task_struct.rcu_read_unlock_special).
void rcu_read_unlock_special(struct task_struct *t);
}
#ifdef TOVRA_HOST
static inline void rcu_read_lock(void) { barrier(); }
static inline void rcu_read_unlock(void) { barrier(); }
#else
#include <tovra/sched.h>
// The nesting lives in the task, so a section costs two memory operations;
// __rcu_read_lock/__rcu_read_unlock are the same steps out of line.
static __always_inline void rcu_read_lock(void)
{
    current->rcu_read_lock_nesting++;
    barrier();
}

// A context switch that lands between the special work and the final store
// sees the negative nesting and finishes the work itself.
static __always_inline void rcu_read_unlock(void)
{
    struct task_struct *t = current;
    if (t->rcu_read_lock_nesting != 1) {
        barrier();
        --t->rcu_read_lock_nesting;
        return;
    }
    t->rcu_read_lock_nesting = -__INT_MAX__ - 1;   // INT_MIN
    barrier();
    if (unlikely(READ_ONCE(t->rcu_read_unlock_special)))
        rcu_read_unlock_special(t);
    barrier();
    t->rcu_read_lock_nesting = 0;
}
#endif
// ---- end of the preemptible read side ----

// Bh flavour: in this build a bottom-half-disabled preemptible section; its
// callbacks and grace periods are the preemptible flavour's.
#ifdef TOVRA_HOST
static inline void rcu_read_lock_bh(void) { rcu_read_lock(); }
static inline void rcu_read_unlock_bh(void) { rcu_read_unlock(); }
#else
static inline void rcu_read_lock_bh(void) { local_bh_disable(); rcu_read_lock(); }
static inline void rcu_read_unlock_bh(void) { rcu_read_unlock(); local_bh_enable(); }
#endif

static inline void call_rcu_bh(struct callback_head *head, void (*func)(struct callback_head *head))
{
    call_rcu(head, func);
}

// Free the object that holds field (a callback_head) after a grace period.
#define kfree_rcu(ptr, field)                                                         \
    do {                                                                              \
        static_assert(__builtin_offsetof(__typeof__(*(ptr)), field) < RCU_KFREE_OFFSET_LIMIT, \
                      "kfree_rcu: head too far into the object");                     \
        kfree_call_rcu(&(ptr)->field,                                                 \
                       (void (*)(struct callback_head *))(unsigned long)             \
                           __builtin_offsetof(__typeof__(*(ptr)), field));            \
    } while (0)
