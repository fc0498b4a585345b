// Clock sources: the list ordered by rating, the selection handed to the
// timekeeper, and the watchdog that compares sources needing verification
// against a trusted one and demotes those that drift.
#include <tovra/clocksource.h>
#include <tovra/workqueue.h>
#include <tovra/timekeeping.h>
#include <tovra/timer.h>
#include <tovra/tick.h>
#include <tovra/jiffies.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/atomic.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <x86/irqflags.h>
#include "clocksource_calc.h"
#include "clocksource_internal.h"
#include "tick-sched.h"

// A drift beyond this between a source and the watchdog, over one interval,
// makes the source unstable.
#define WATCHDOG_INTERVAL (HZ >> 1)
#define WATCHDOG_THRESHOLD (NSEC_PER_SEC >> 4)
// The two counters are read close together unless the machine stalls
// between the reads; a quarter of the threshold leaves room for slow ones.
#define WATCHDOG_MAX_SKEW (WATCHDOG_THRESHOLD >> 2)
#define WATCHDOG_MAX_READS 3

extern "C" {

// Sorted by descending rating. Guarded, with the selection and the
// override, by clocksource_mutex.
LIST_HEAD(clocksource_list);
struct clocksource *curr_clocksource;
char override_name[CS_NAME_LEN];
int finished_booting;
DEFINE_MUTEX(clocksource_mutex);

// The watchdog's state, guarded by watchdog_lock; the counters are read
// with interrupts off so that both reads are close together.
struct clocksource *watchdog;
LIST_HEAD(watchdog_list);
struct timer_list watchdog_timer;
int watchdog_running;
// Raised outside the lock (resume, long stops): the next full pass only
// re-reads the counters.
atomic_t watchdog_reset_pending;
DEFINE_SPINLOCK(watchdog_lock);

static void clocksource_select(void);
static void __clocksource_change_rating(struct clocksource *cs, int rating);

} // extern "C"

namespace clocksource_core {

// Sources on a list have a linked node; a static source never registered
// has a zeroed one.
bool listed(const struct list_head *node)
{
    return node->next && !list_empty(node);
}

} // namespace clocksource_core

using namespace clocksource_core;

extern "C" {

static void clocksource_watchdog_work(struct work_struct *work);
DECLARE_WORK(watchdog_work, clocksource_watchdog_work);

// Under watchdog_lock. Only once booting has finished: until then the
// start-up call's own pass takes the unstable sources out.
static void clocksource_queue_watchdog_work(void)
{
    if (finished_booting)
        schedule_work(&watchdog_work);
}

// Under watchdog_lock.
static void __clocksource_unstable(struct clocksource *cs)
{
    cs->flags &= ~(CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_WATCHDOG);
    cs->flags |= CLOCK_SOURCE_UNSTABLE;
    clocksource_queue_watchdog_work();
}

void clocksource_mark_unstable(struct clocksource *cs)
{
    spin_guard g(&watchdog_lock);
    if (cs->flags & CLOCK_SOURCE_UNSTABLE)
        return;
    if (!listed(&cs->wd_list))
        list_add(&cs->wd_list, &watchdog_list);
    __clocksource_unstable(cs);
}
EXPORT_SYMBOL_GPL(clocksource_mark_unstable);

// Reads the source between two reads of the watchdog. A virtual CPU the
// host stops between them (interrupts off do not prevent that) would show
// the stop as drift and demote a sound source, so a pair read further
// apart than WATCHDOG_MAX_SKEW is read again; false when every try was
// stretched, and the pass then leaves this source's reference as it was.
static bool watchdog_read_pair(struct clocksource *cs, cycle_t *csnow, cycle_t *wdnow)
{
    for (int attempt = 0; attempt < WATCHDOG_MAX_READS; attempt++) {
        cycle_t wd_before;
        {
            irq_guard irqs;
            wd_before = watchdog->read(watchdog);
            *csnow = cs->read(cs);
            *wdnow = watchdog->read(watchdog);
        }
        if (clocksource_core::delta_ns(watchdog, *wdnow, wd_before) <= WATCHDOG_MAX_SKEW)
            return true;
    }
    return false;
}

static void clocksource_watchdog(unsigned long data)
{
    (void)data;
    spin_guard g(&watchdog_lock);
    // A pass that waited here for the lock while the watchdog was stopped
    // and started again finds the timer armed by that start: the new run
    // owns it, and re-arming a pending timer would corrupt the wheel.
    if (!watchdog_running || timer_pending(&watchdog_timer))
        return;
    int reset_pending = atomic_read(&watchdog_reset_pending);

    struct clocksource *cs;
    list_for_each_entry(cs, &watchdog_list, wd_list) {
        if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
            clocksource_queue_watchdog_work();
            continue;
        }
        cycle_t csnow, wdnow;
        if (!watchdog_read_pair(cs, &csnow, &wdnow))
            continue;
        if (!(cs->flags & CLOCK_SOURCE_WATCHDOG) || atomic_read(&watchdog_reset_pending)) {
            cs->flags |= CLOCK_SOURCE_WATCHDOG;
            cs->wd_last = wdnow;
            cs->cs_last = csnow;
            continue;
        }
        s64 wd_nsec = clocksource_core::delta_ns(watchdog, wdnow, cs->wd_last);
        s64 cs_nsec = clocksource_core::delta_ns(cs, csnow, cs->cs_last);
        cs->cs_last = csnow;
        cs->wd_last = wdnow;
        if (atomic_read(&watchdog_reset_pending))
            continue;

        s64 skew = cs_nsec - wd_nsec;
        if ((skew < 0 ? -skew : skew) > WATCHDOG_THRESHOLD) {
            pr_warn("Clocksource %s unstable (delta = %Ld ns)\n", cs->name, skew);
            __clocksource_unstable(cs);
            continue;
        }
        if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) &&
            (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) &&
            (watchdog->flags & CLOCK_SOURCE_IS_CONTINUOUS)) {
            cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
            if (!finished_booting)
                continue;
            // A current source may now carry one-shot ticks; another one may
            // now beat the current one.
            if (cs != curr_clocksource) {
                cs->flags |= CLOCK_SOURCE_RESELECT;
                clocksource_queue_watchdog_work();
            } else {
                tick_clock_notify();
            }
        }
    }
    if (reset_pending)
        atomic_dec(&watchdog_reset_pending);

    // Walk across the online CPUs, one check each.
    unsigned int next_cpu = cpumask_next(raw_smp_processor_id(), cpu_online_mask);
    if (next_cpu >= (unsigned int)nr_cpu_ids)
        next_cpu = cpumask_first(cpu_online_mask);
    watchdog_timer.expires += WATCHDOG_INTERVAL;
    add_timer_on(&watchdog_timer, (int)next_cpu);
}

// Under watchdog_lock.
static void clocksource_start_watchdog(void)
{
    if (watchdog_running || !watchdog || list_empty(&watchdog_list))
        return;
    // Resumes while it stood still asked for resets its first pass makes
    // anyway: left counted, they would skip the checks of as many passes.
    atomic_set(&watchdog_reset_pending, 0);
    setup_timer(&watchdog_timer, clocksource_watchdog, 0);
    watchdog_timer.expires = jiffies + WATCHDOG_INTERVAL;
    add_timer_on(&watchdog_timer, (int)cpumask_first(cpu_online_mask));
    watchdog_running = 1;
}

// Under watchdog_lock.
static void clocksource_stop_watchdog(void)
{
    if (!watchdog_running || (watchdog && !list_empty(&watchdog_list)))
        return;
    del_timer(&watchdog_timer);
    watchdog_running = 0;
}

// Under watchdog_lock.
static void clocksource_reset_watchdog(void)
{
    struct clocksource *cs;
    list_for_each_entry(cs, &watchdog_list, wd_list)
        cs->flags &= ~CLOCK_SOURCE_WATCHDOG;
}

static void clocksource_resume_watchdog(void)
{
    atomic_inc(&watchdog_reset_pending);
}

static void clocksource_enqueue_watchdog(struct clocksource *cs)
{
    spin_guard g(&watchdog_lock);
    if (cs->flags & CLOCK_SOURCE_MUST_VERIFY) {
        // Its driver may have marked it unstable before registering it.
        if (!listed(&cs->wd_list))
            list_add_tail(&cs->wd_list, &watchdog_list);
        cs->flags &= ~CLOCK_SOURCE_WATCHDOG;
    } else {
        // A trusted source: continuous ones may carry one-shot ticks at once.
        if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS)
            cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
        if (!watchdog || cs->rating > watchdog->rating) {
            watchdog = cs;
            clocksource_reset_watchdog();
        }
    }
    clocksource_start_watchdog();
}

static void clocksource_dequeue_watchdog(struct clocksource *cs)
{
    spin_guard g(&watchdog_lock);
    if (listed(&cs->wd_list)) {
        list_del_init(&cs->wd_list);
        clocksource_stop_watchdog();
    }
}

// Under clocksource_mutex. Takes the unstable sources off the watchdog's
// list and drops their rating to 0; true when a new selection is due.
static int __clocksource_watchdog_kthread(void)
{
    LIST_HEAD(unstable);
    int select = 0;
    {
        spin_guard g(&watchdog_lock);
        struct clocksource *cs, *tmp;
        list_for_each_entry_safe(cs, tmp, &watchdog_list, wd_list) {
            if (cs->flags & CLOCK_SOURCE_UNSTABLE) {
                list_move(&cs->wd_list, &unstable);
                select = 1;
            }
            if (cs->flags & CLOCK_SOURCE_RESELECT) {
                cs->flags &= ~CLOCK_SOURCE_RESELECT;
                select = 1;
            }
        }
        clocksource_stop_watchdog();
    }
    struct clocksource *cs, *tmp;
    list_for_each_entry_safe(cs, tmp, &unstable, wd_list) {
        list_del_init(&cs->wd_list);
        __clocksource_change_rating(cs, 0);
    }
    return select;
}

static int clocksource_watchdog_kthread(void *data)
{
    (void)data;
    mutex_guard g(&clocksource_mutex);
    if (__clocksource_watchdog_kthread())
        clocksource_select();
    return 0;
}

// The selection may sleep long (clock changes): a one-shot thread does it.
// Should the thread not start, the next watchdog pass finds the unstable
// source again.
static void clocksource_watchdog_work(struct work_struct *)
{
    kthread_run(clocksource_watchdog_kthread, nullptr, "kwatchdog");
}

// Enqueued after every source of the same or a higher rating, so that of
// two equal sources the earlier registered stays first.
static void clocksource_enqueue(struct clocksource *cs)
{
    struct list_head *entry = &clocksource_list;
    struct clocksource *tmp;
    list_for_each_entry(tmp, &clocksource_list, list)
        if (tmp->rating >= cs->rating)
            entry = &tmp->list;
    list_add(&cs->list, entry);
}

// Under clocksource_mutex.
static void __clocksource_select(bool skipcur)
{
    if (!finished_booting || list_empty(&clocksource_list))
        return;
    bool oneshot = tick_oneshot_mode_active();
    struct clocksource *best = nullptr, *cs;
    list_for_each_entry(cs, &clocksource_list, list) {
        if (skipcur && cs == curr_clocksource)
            continue;
        if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
            continue;
        best = cs;
        break;
    }
    if (override_name[0]) {
        list_for_each_entry(cs, &clocksource_list, list) {
            if (skipcur && cs == curr_clocksource)
                continue;
            if (strcmp(cs->name, override_name) != 0)
                continue;
            if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && oneshot) {
                pr_warn("Override clocksource %s is not HRT compatible. "
                        "Cannot switch while in HRT/NOHZ mode\n", cs->name);
                override_name[0] = 0;
            } else {
                best = cs;
            }
            break;
        }
    }
    if (best && curr_clocksource != best && !timekeeping_notify(best)) {
        pr_info("Switched to clocksource %s\n", best->name);
        curr_clocksource = best;
    }
}

static void clocksource_select(void)
{
    __clocksource_select(false);
}

static void clocksource_select_fallback(void)
{
    __clocksource_select(true);
}

// Under clocksource_mutex. The watchdog and a current source that nothing
// can replace stay.
static int clocksource_unbind(struct clocksource *cs)
{
    if (cs == watchdog)
        return -EBUSY;
    if (cs == curr_clocksource) {
        clocksource_select_fallback();
        if (cs == curr_clocksource)
            return -EBUSY;
    }
    clocksource_dequeue_watchdog(cs);
    list_del_init(&cs->list);
    return 0;
}

// Under clocksource_mutex. Only a listed source is re-enqueued.
static void __clocksource_change_rating(struct clocksource *cs, int rating)
{
    bool was_listed = listed(&cs->list);
    if (was_listed)
        list_del(&cs->list);
    cs->rating = rating;
    if (was_listed)
        clocksource_enqueue(cs);
}

// Enqueues, watches and selects; -EBUSY for a source already registered.
static int clocksource_add(struct clocksource *cs)
{
    mutex_guard g(&clocksource_mutex);
    if (listed(&cs->list))
        return -EBUSY;
    {
        spin_guard w(&watchdog_lock);
        if (!listed(&cs->wd_list))
            INIT_LIST_HEAD(&cs->wd_list);
    }
    clocksource_enqueue(cs);
    clocksource_enqueue_watchdog(cs);
    clocksource_select();
    return 0;
}

int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq)
{
    // A source without a frequency has no conversion: refused.
    if (!scale || !freq)
        return -EINVAL;
    __clocksource_updatefreq_scale(cs, scale, freq);
    return clocksource_add(cs);
}
EXPORT_SYMBOL_GPL(__clocksource_register_scale);

int clocksource_register(struct clocksource *cs)
{
    cs->maxadj = clocksource_calc::max_adjustment(cs->mult);
    if (cs->mult + cs->maxadj < cs->mult) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("Clocksource %s might overflow on 11%% adjustment\n", cs->name);
        }
    }
    cs->max_idle_ns = clocksource_calc::max_deferment(cs);
    return clocksource_add(cs);
}
EXPORT_SYMBOL(clocksource_register);

int clocksource_unregister(struct clocksource *cs)
{
    mutex_guard g(&clocksource_mutex);
    if (listed(&cs->list))
        return clocksource_unbind(cs);
    return 0;
}
EXPORT_SYMBOL(clocksource_unregister);

void clocksource_change_rating(struct clocksource *cs, int rating)
{
    mutex_guard g(&clocksource_mutex);
    __clocksource_change_rating(cs, rating);
    clocksource_select();
}
EXPORT_SYMBOL(clocksource_change_rating);

void clocksource_touch_watchdog(void)
{
    clocksource_resume_watchdog();
}

// Interrupts off, other CPUs stopped: no lock.
void clocksource_suspend(void)
{
    struct clocksource *cs;
    list_for_each_entry_reverse(cs, &clocksource_list, list)
        if (cs->suspend)
            cs->suspend(cs);
}

void clocksource_resume(void)
{
    struct clocksource *cs;
    list_for_each_entry(cs, &clocksource_list, list)
        if (cs->resume)
            cs->resume(cs);
    clocksource_resume_watchdog();
}

} // extern "C"

namespace clocksource_core {

s64 delta_ns(const struct clocksource *cs, cycle_t now, cycle_t last)
{
    return clocksource_cyc2ns((now - last) & cs->mask, cs->mult, cs->shift);
}

void run_watchdog_work(void)
{
    clocksource_watchdog_kthread(nullptr);
}

int select_by_name(const char *name)
{
    mutex_guard g(&clocksource_mutex);
    strlcpy(override_name, name, sizeof(override_name));
    clocksource_select();
    return 0;
}

int unbind_by_name(const char *name)
{
    mutex_guard g(&clocksource_mutex);
    struct clocksource *cs;
    list_for_each_entry(cs, &clocksource_list, list)
        if (!strcmp(cs->name, name))
            return clocksource_unbind(cs);
    return -ENODEV;
}

bool is_watchdog(const struct clocksource *cs)
{
    spin_guard g(&watchdog_lock);
    return cs == watchdog;
}

// The files of clocksource0 (clocksource_sysfs.cpp) show and store through
// these.

ssize_t show_current(char *buf)
{
    mutex_guard g(&clocksource_mutex);
    return scnprintf(buf, SYSFS_BUF_SIZE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

ssize_t show_available(char *buf)
{
    mutex_guard g(&clocksource_mutex);
    bool oneshot = tick_oneshot_mode_active();
    ssize_t count = 0;
    struct clocksource *cs;
    list_for_each_entry(cs, &clocksource_list, list) {
        // In one-shot mode only the sources that can carry it are offered.
        if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES))
            continue;
        count += scnprintf(buf + count, SYSFS_BUF_SIZE - count - 2, "%s ", cs->name);
    }
    count += scnprintf(buf + count, SYSFS_BUF_SIZE - count, "\n");
    return count;
}

ssize_t store_current(const char *buf, size_t count)
{
    char name[CS_NAME_LEN];
    ssize_t ret = clocksource_calc::sysfs_get_uname(buf, name, count);
    if (ret < 0)
        return ret;
    select_by_name(name);
    return (ssize_t)count;
}

ssize_t store_unbind(const char *buf, size_t count)
{
    char name[CS_NAME_LEN];
    ssize_t ret = clocksource_calc::sysfs_get_uname(buf, name, count);
    if (ret < 0)
        return ret;
    int err = unbind_by_name(name);
    return err ? err : (ssize_t)count;
}

} // namespace clocksource_core

extern "C" {

// The file-system-level start-up call: from here on registrations select.
static int __init clocksource_done_booting(void)
{
    {
        mutex_guard g(&clocksource_mutex);
        curr_clocksource = clocksource_default_clock();
        finished_booting = 1;
        // Sources found unstable while booting leave before the first choice.
        __clocksource_watchdog_kthread();
        clocksource_select();
    }
    return 0;
}
fs_initcall(clocksource_done_booting);

// Boot options are parsed before any other thread runs: no lock needed.
static int __init boot_override_clocksource(char *str)
{
    if (str)
        strlcpy(override_name, str, sizeof(override_name));
    return 1;
}
__setup("clocksource=", boot_override_clocksource);

// The deprecated form of "clocksource=".
static int __init boot_override_clock(char *str)
{
    if (str && !strcmp(str, "pmtmr")) {
        pr_warn("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n");
        return boot_override_clocksource((char *)"acpi_pm");
    }
    pr_warn("Warning! clock= boot option is deprecated. Use clocksource=xyz\n");
    return boot_override_clocksource(str);
}
__setup("clock=", boot_override_clock);

} // extern "C"
