// Delay accounting: the time a task waits for synchronous block I/O, for
// swap-in and for direct memory reclaim, measured by the task itself.
#include <tovra/delayacct.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/timekeeping.h>
#include <tovra/time.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <uapi/tovra/taskstats.h>

extern "C" {

int delayacct_on = 1;
EXPORT_SYMBOL_GPL(delayacct_on);
struct kmem_cache *delayacct_cache;

static int __init delayacct_setup_disable(char *str)
{
    (void)str;
    delayacct_on = 0;
    return 1;
}
__setup("nodelayacct", delayacct_setup_disable);

void __init delayacct_init(void)
{
    delayacct_cache = kmem_cache_create("task_delay_info", sizeof(struct task_delay_info), 0,
                                        SLAB_PANIC, nullptr);
    delayacct_tsk_init(&init_task);
}

void __delayacct_tsk_init(struct task_struct *tsk)
{
    auto *d = (struct task_delay_info *)kmem_cache_zalloc(delayacct_cache, GFP_KERNEL);
    if (d)
        spin_lock_init(&d->lock);
    tsk->delays = d;
}

} // extern "C"

namespace {

s64 ts_ns(const struct timespec &ts)
{
    return (s64)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

// Adds to a total that saturates to 0 on overflow: a zero total with a
// non-zero count tells that the total overflowed.
void add_saturating(u64 *total, u64 add)
{
    u64 sum = *total + add;
    *total = (s64)sum < (s64)*total ? 0 : sum;
}

} // namespace

extern "C" {

// Ends a wait begun at *start: a negative span is not recorded.
static void delayacct_end(struct timespec *start, struct timespec *end, u64 *total, u32 *count)
{
    ktime_get_ts(end);
    s64 ns = ts_ns(*end) - ts_ns(*start);
    if (ns < 0)
        return;
    spin_guard g(&current->delays->lock);
    *total += (u64)ns;
    (*count)++;
}

void __delayacct_blkio_start(void)
{
    ktime_get_ts(&current->delays->blkio_start);
}

void __delayacct_blkio_end(void)
{
    struct task_delay_info *d = current->delays;
    if (d->flags & DELAYACCT_PF_SWAPIN)
        delayacct_end(&d->blkio_start, &d->blkio_end, &d->swapin_delay, &d->swapin_count);
    else
        delayacct_end(&d->blkio_start, &d->blkio_end, &d->blkio_delay, &d->blkio_count);
}

void __delayacct_freepages_start(void)
{
    ktime_get_ts(&current->delays->freepages_start);
}

void __delayacct_freepages_end(void)
{
    struct task_delay_info *d = current->delays;
    delayacct_end(&d->freepages_start, &d->freepages_end, &d->freepages_delay,
                  &d->freepages_count);
}

int __delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk)
{
    // CPU times are in ticks; their sum is taken in 64 bits.
    add_saturating(&d->cpu_run_real_total, ((u64)tsk->utime + tsk->stime) * TICK_NSEC);
    add_saturating(&d->cpu_scaled_run_real_total,
                   ((u64)tsk->utimescaled + tsk->stimescaled) * TICK_NSEC);

    // The scheduler's figures: a snapshot without a lock.
    d->cpu_count += READ_ONCE(tsk->sched_info.pcount);
    add_saturating(&d->cpu_delay_total, READ_ONCE(tsk->sched_info.run_delay));
    add_saturating(&d->cpu_run_virtual_total, READ_ONCE(tsk->se.sum_exec_runtime));

    struct task_delay_info *dl = tsk->delays;
    spin_guard g(&dl->lock);
    add_saturating(&d->blkio_delay_total, dl->blkio_delay);
    add_saturating(&d->swapin_delay_total, dl->swapin_delay);
    add_saturating(&d->freepages_delay_total, dl->freepages_delay);
    d->blkio_count += dl->blkio_count;
    d->swapin_count += dl->swapin_count;
    d->freepages_count += dl->freepages_count;
    return 0;
}

u64 __delayacct_blkio_ticks(struct task_struct *tsk)
{
    u64 ns;
    {
        spin_guard g(&tsk->delays->lock);
        ns = tsk->delays->blkio_delay + tsk->delays->swapin_delay;
    }
    return nsec_to_clock_t(ns);
}

} // extern "C"
