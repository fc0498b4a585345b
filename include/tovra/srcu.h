#pragma once
// Sleepable RCU: read-side sections that may sleep, in independent domains.
// A grace period of one domain waits only for that domain's readers. Readers
// count themselves per CPU under one of two indexes; the updater flips the
// index and polls until the old index has drained.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/spinlock.h>
#include <tovra/percpu-defs.h>
#include <tovra/workqueue.h>
#include <tovra/rcupdate.h>

// A callback stage: head, and tail pointing at the last next link (or at
// head when empty).
struct rcu_batch {
    struct callback_head *head;
    struct callback_head **tail;
};
#define RCU_BATCH_INIT(name) { nullptr, &(name).head }

// Per-CPU reader counts by index: c = inside now, seq = ever entered.
struct srcu_struct_array {
    unsigned long c[2];
    unsigned long seq[2];
};

struct srcu_struct {
    unsigned int completed;                         // index flips; low bit = readers' index
    struct srcu_struct_array *per_cpu_ref;          // per-CPU pointer
    spinlock_t queue_lock;                          // guards batch_queue and running
    bool running;                                   // a processor of the batches exists
    struct rcu_batch batch_queue;                   // new callbacks
    // Touched only by the processor that running designates.
    struct rcu_batch batch_check0;                  // wait for the unused index, then flip
    struct rcu_batch batch_check1;                  // wait for the other index
    struct rcu_batch batch_done;                    // ready to invoke
    struct delayed_work work;                       // runs process_srcu
};

extern "C" {
void process_srcu(struct work_struct *work);

// Initialises a domain at run time; 0 or -ENOMEM. May sleep.
int init_srcu_struct(struct srcu_struct *sp);
// Frees the counters, unless a reader is still inside (warns and leaks).
void cleanup_srcu_struct(struct srcu_struct *sp);

// Enter a section; pass the result to the unlock, which may run on another
// CPU. Never sleep, never take a lock.
int __srcu_read_lock(struct srcu_struct *sp);
void __srcu_read_unlock(struct srcu_struct *sp, int idx);

// Runs func(head) in the system work queue after a grace period of sp, in
// queue order, with bottom halves disabled. Process context (sleeping lock).
void call_srcu(struct srcu_struct *sp, struct callback_head *head,
               void (*func)(struct callback_head *head));
// Wait for a grace period of sp; may sleep. Never from inside a section of sp.
void synchronize_srcu(struct srcu_struct *sp);
void synchronize_srcu_expedited(struct srcu_struct *sp);
// Waits for every callback queued on sp before the call.
void srcu_barrier(struct srcu_struct *sp);
unsigned long srcu_batches_completed(struct srcu_struct *sp);
}

static inline int srcu_read_lock(struct srcu_struct *sp)
{
    return __srcu_read_lock(sp);
}
static inline void srcu_read_unlock(struct srcu_struct *sp, int idx)
{
    __srcu_read_unlock(sp, idx);
}
#define srcu_dereference(p, sp)             READ_ONCE(p)
#define srcu_dereference_check(p, sp, c)    READ_ONCE(p)

// A domain defined at build time, with a static per-CPU counter array.
#define __SRCU_STRUCT_INIT(name, pcpu)                                          \
    {                                                                           \
        .completed = 0,                                                         \
        .per_cpu_ref = &(pcpu),                                                 \
        .queue_lock = __SPIN_LOCK_UNLOCKED(name.queue_lock),                    \
        .running = false,                                                       \
        .batch_queue = RCU_BATCH_INIT(name.batch_queue),                        \
        .batch_check0 = RCU_BATCH_INIT(name.batch_check0),                      \
        .batch_check1 = RCU_BATCH_INIT(name.batch_check1),                      \
        .batch_done = RCU_BATCH_INIT(name.batch_done),                          \
        .work = __DELAYED_WORK_INITIALIZER(name.work, process_srcu, 0),         \
    }
#define DEFINE_SRCU(name)                                                       \
    static DEFINE_PER_CPU(struct srcu_struct_array, name##_srcu_array);         \
    struct srcu_struct name = __SRCU_STRUCT_INIT(name, name##_srcu_array)
#define DEFINE_STATIC_SRCU(name)                                                \
    static DEFINE_PER_CPU(struct srcu_struct_array, name##_srcu_array);         \
    static struct srcu_struct name = __SRCU_STRUCT_INIT(name, name##_srcu_array)
