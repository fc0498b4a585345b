#pragma once
// The deadline class's queue, bandwidth records and arithmetic: reservations
// as fractions of one CPU with 20 fraction bits, the admission test of a
// root domain and the wake-up overflow test. The arithmetic is pure: the
// caller holds the locks that guard what it passes.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/rbtree.h>
#include <tovra/spinlock.h>

#define DL_BW_SHIFT 20

struct rq;
struct sched_dl_entity;

// The deadline queue of a CPU (member dl of struct rq), guarded by the run
// queue's lock.
struct dl_rq {
    struct rb_root rb_root;            // queued entities by deadline
    struct rb_node *rb_leftmost;
    unsigned long dl_nr_running;
    struct {
        u64 curr;      // earliest queued deadline, 0 when none
        u64 next;      // earliest deadline another CPU could pull, 0 when none
    } earliest_dl;
    unsigned long dl_nr_migratory;
    int overloaded;
    struct rb_root pushable_dl_tasks_root;
    struct rb_node *pushable_dl_tasks_leftmost;
};

// Admitted bandwidth of a root domain.
struct dl_bw {
    raw_spinlock_t lock;   // guards bw and total_bw; nests inside rq locks
    u64 bw;                // per CPU, 20 fraction bits; all ones unlimited
    u64 total_bw;          // sum of the admitted tasks' dl_bw
};

struct dl_bandwidth {
    raw_spinlock_t dl_runtime_lock;
    u64 dl_runtime;
    u64 dl_period;
};

extern "C" {
// runtime / period with 20 fraction bits, rounded down: 1 << 20 for an
// unlimited runtime (all ones), 0 for period 0, all ones when the ratio does
// not fit in 64 bits. Exact for every pair of 64-bit inputs.
u64 to_ratio(u64 period, u64 runtime);

extern struct dl_bandwidth def_dl_bandwidth;
void init_dl_rq(struct dl_rq *dl_rq, struct rq *rq);
void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime);
void init_dl_bw(struct dl_bw *dl_b);
void init_sched_dl_class(void);
void update_curr_dl(struct rq *rq);
// Sets up a task's replenishment timer, or cancels it while it is active.
void init_dl_task_timer(struct sched_dl_entity *dl_se);
}

namespace dl_admission {

// Whether a root domain of `cpus` CPUs with per-CPU bandwidth bw (all ones:
// unlimited) and admitted total total_bw (which includes old_bw) can take a
// task whose bandwidth changes from old_bw to new_bw. The boundary fits:
// exactly bw * cpus is admitted.
bool fits(u64 bw, unsigned int cpus, u64 total_bw, u64 old_bw, u64 new_bw);

// The total once a task's bandwidth leaves it, never below 0: a root domain
// built while deadline tasks ran starts at 0 without them, and their
// bandwidth leaves it when they end or change class. Wrapped, the total
// would refuse every admission and every CPU's removal until the next
// rebuild.
inline u64 released(u64 total_bw, u64 bw)
{
    return total_bw > bw ? total_bw - bw : 0;
}

} // namespace dl_admission

namespace dl_arith {

// Whether `runtime` ns left until `deadline` (both at `now` on the run queue
// clock) is a larger fraction than dl_runtime / dl_period, compared with
// every value in microseconds (shifted right by 10). The products of two
// microsecond values need up to 108 bits: they are compared exactly, in 128
// bits, instead of wrapping.
bool entity_overflow(u64 dl_runtime, u64 dl_period, s64 runtime, u64 deadline, u64 now);

} // namespace dl_arith
