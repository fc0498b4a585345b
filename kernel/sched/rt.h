#pragma once
// The real-time class's queue and its bandwidth record.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/plist.h>
#include <tovra/spinlock.h>
#include <tovra/user_ptr.h>

struct ctl_table;
#include <tovra/sched.h>

#define RR_TIMESLICE     25      // jiffies: 100 ms at HZ 250
#define RUNTIME_INF      ((u64)~0ULL)

struct rq;

// Bit p is set exactly when queue[p] is not empty; bit MAX_RT_PRIO is always
// set, the stop mark of the first-set-bit search.
struct rt_prio_array {
    unsigned long bitmap[4];
    struct list_head queue[MAX_RT_PRIO];
};

// The real-time queue of a CPU (member rt of struct rq), guarded by the run
// queue's lock; rt_time, rt_runtime and rt_throttled also by rt_runtime_lock.
struct rt_rq {
    struct rt_prio_array active;
    unsigned int rt_nr_running;
    struct {
        int curr;      // most urgent queued priority, MAX_RT_PRIO when empty
        int next;      // most urgent pushable priority, MAX_RT_PRIO when none
    } highest_prio;
    unsigned long rt_nr_migratory;
    unsigned long rt_nr_total;
    int overloaded;
    struct plist_head pushable_tasks;
    int rt_throttled;
    u64 rt_time;               // ns charged in the current period
    u64 rt_runtime;            // ns allowed per period; RUNTIME_INF unlimited
    raw_spinlock_t rt_runtime_lock;
};

// The one system-wide real-time bandwidth record (def_rt_bandwidth).
struct rt_bandwidth {
    raw_spinlock_t rt_runtime_lock;   // guards the members below; nests inside rq locks
    u64 rt_period;                    // ns
    u64 rt_runtime;                   // ns; RUNTIME_INF unlimited
    struct hrtimer rt_period_timer;   // pays run time back; hard-interrupt context
};

extern "C" {
extern int sysctl_sched_rt_period;        // us
extern int sysctl_sched_rt_runtime;       // us; -1 disables the limit
extern int sched_rr_timeslice;            // jiffies
extern struct rt_bandwidth def_rt_bandwidth;
// /proc/sys/kernel/sched_rt_{period,runtime}_us: a write that the bandwidth
// already admitted to deadline tasks cannot take is refused and undone.
int sched_rt_handler(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                     loff_t *ppos);
// /proc/sys/kernel/sched_rr_timeslice_ms: the slice in milliseconds.
int sched_rr_handler(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                     loff_t *ppos);

void init_rt_rq(struct rt_rq *rt_rq, struct rq *rq);
void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime);
void init_sched_rt_class(void);
bool sched_rt_bandwidth_account(struct rt_rq *rt_rq);
// What a run of delta_exec ns adds to a queue's rt_time: at most a CPU's share.
u64 rt_bandwidth_charge(u64 delta_exec);
void update_curr_rt(struct rq *rq);
}

// The global period and run time in ns. The tunables are in microseconds and
// a period of more than 4.29 s overflows 32 bits once multiplied by 1000:
// the product is taken in 64 bits.
static inline u64 global_rt_period(void)
{
    return (u64)(u32)sysctl_sched_rt_period * 1000ULL;
}
static inline u64 global_rt_runtime(void)
{
    if (sysctl_sched_rt_runtime < 0)
        return RUNTIME_INF;
    return (u64)sysctl_sched_rt_runtime * 1000ULL;
}
static inline bool rt_bandwidth_enabled(void)
{
    return sysctl_sched_rt_runtime >= 0;
}
