// Tickless idle on the running CPU: the tick stops while the CPU idles with
// nothing due, starts again when it wakes, and the idle and I/O-wait times
// add up. The cases read tick_nohz_enabled, so that the same suite checks
// a boot with "nohz=off", where the tick never stops.
#include "tick-sched.h"
#include "tick-internal.h"
#include <tovra/ktest.h>
#include <tovra/sched.h>
#include <tovra/timer.h>
#include <tovra/hrtimer.h>
#include <tovra/jiffies.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <tovra/smp.h>
#include <tovra/irq_work.h>
#include <tovra/kernel_stat.h>
#include <tovra/kernel.h>
#include <x86/irqflags.h>
#include <x86/processor.h>

namespace {

constexpr s64 MS = 1000000;

struct tick_sched *this_ts()
{
    return tick_get_tick_sched(smp_processor_id());
}

} // namespace

KTEST(tick_sched, idle_cpu_stops_its_tick_and_restarts_it_on_wake_up)
{
    struct tick_sched *ts = this_ts();
    unsigned long calls = ts->idle_calls, sleeps = ts->idle_sleeps, j = jiffies;

    // 50 ticks of sleep with nothing else to do: a running tick would wake
    // the idle loop (and retry the stop) on each of them. The wake-up is an
    // hrtimer's, not the tick's: the tick must be started again by the exit
    // from idle, not by an expiry of its own.
    ktime_t sleep = ktime_set(0, 200 * MS);
    bool had_duty = READ_ONCE(tick_do_timer_cpu) == smp_processor_id();
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_hrtimeout(&sleep, HRTIMER_MODE_REL);
    calls = ts->idle_calls - calls;
    sleeps = ts->idle_sleeps - sleeps;
    KEXPECT(jiffies - j >= HZ / 5, "jiffies moved by %lu", jiffies - j);
    if (!tick_nohz_enabled) {
        KEXPECT_EQ(ts->nohz_mode, NOHZ_MODE_INACTIVE);
        KEXPECT_EQ(tick_nohz_active, 0);
        KEXPECT_EQ(calls, 0ul);
        KEXPECT_EQ(sleeps, 0ul);
        return;
    }
    KASSERT(ts->nohz_mode != NOHZ_MODE_INACTIVE, "mode %d", ts->nohz_mode);
    KEXPECT(sleeps >= 1, "stops: %lu", sleeps);
    KEXPECT(calls < HZ / 10, "stop attempts during 50 ticks of sleep: %lu", calls);
    // This CPU held the timekeeping duty: it gave it up for the sleep. A
    // loaded host may wake the idle loop in between, and another CPU may
    // take the duty meanwhile: only a single stop tells.
    if (had_duty && sleeps == 1)
        KEXPECT_EQ(ts->do_timer_last, 1);

    // Running again: the tick is back, takes the duty again and moves
    // jiffies while this task spins.
    KEXPECT_EQ(ts->tick_stopped, 0);
    // A stopped tick never moves jiffies: spin until ten ticks came (a
    // host that stalls this CPU delays them, however long), then bound
    // them by the time that really passed, which a tick too fast exceeds.
    // The count starts at an update of jiffies after the clock was read:
    // a late update catches up ticks older than the reading, which the
    // bound must not count.
    ktime_t t0 = ktime_get();
    j = jiffies;
    while (jiffies == j && ktime_sub(ktime_get(), t0).tv64 < 10LL * NSEC_PER_SEC)
        cpu_relax();
    j = jiffies;
    while (jiffies - j < 10 && ktime_sub(ktime_get(), t0).tv64 < 10LL * NSEC_PER_SEC)
        cpu_relax();
    unsigned long ticks = jiffies - j;
    unsigned long passed = (unsigned long)(ktime_sub(ktime_get(), t0).tv64 / TICK_NSEC);
    KEXPECT(ticks >= 10, "the tick stayed stopped: %lu ticks in %lu ticks' time", ticks, passed);
    KEXPECT(ticks <= passed + 2, "%lu ticks in %lu ticks' time", ticks, passed);
    KEXPECT_EQ(tick_do_timer_cpu, smp_processor_id());
}

namespace {

struct next_jiffy_wait {
    struct task_struct *task;
    volatile int fired;
};

void next_jiffy_fn(unsigned long data)
{
    auto *w = reinterpret_cast<next_jiffy_wait *>(data);
    w->fired = 1;
    wake_up_process(w->task);
}

} // namespace

KTEST(tick_sched, timer_due_in_the_next_jiffy_keeps_the_tick)
{
    struct tick_sched *ts = this_ts();
    if (ts->nohz_mode == NOHZ_MODE_INACTIVE)
        return;
    static next_jiffy_wait w;
    w = { current, 0 };
    struct timer_list timer;
    setup_timer(&timer, next_jiffy_fn, (unsigned long)&w);

    // In real time the timer may fire before this task got to sleep (no
    // idle period at all): then the wait is tried again.
    unsigned long calls = ts->idle_calls, sleeps = ts->idle_sleeps;
    for (int tries = 0; tries < 5 && ts->idle_calls == calls; tries++) {
        w.fired = 0;
        mod_timer(&timer, jiffies + 1);
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            if (READ_ONCE(w.fired))
                break;
            schedule();
        }
        __set_current_state(TASK_RUNNING);
    }
    del_timer_sync(&timer);
    KEXPECT(ts->idle_calls > calls, "no stop attempt");
    KEXPECT_EQ(ts->idle_sleeps, sleeps);
}

KTEST(tick_sched, idle_and_iowait_times_add_up)
{
    int cpu = smp_processor_id();
    if (!tick_nohz_active) {
        u64 last = 0;
        KEXPECT_EQ(get_cpu_idle_time_us(cpu, nullptr), (u64)-1);
        KEXPECT_EQ(get_cpu_iowait_time_us(cpu, &last), (u64)-1);
        return;
    }
    // A plain sleep is idle time; a sleep waiting for I/O is I/O-wait
    // time; neither counts as the other.
    struct {
        bool io;
    } const cases[] = { { false }, { true } };
    // The ticks that found this CPU busy: when other work took the window,
    // the failure says so.
    auto busy_ticks = [cpu] {
        const u64 *st = per_cpu(kernel_cpustat, cpu).cpustat;
        return st[CPUTIME_USER] + st[CPUTIME_NICE] + st[CPUTIME_SYSTEM] + st[CPUTIME_SOFTIRQ] +
               st[CPUTIME_IRQ];
    };
    for (const auto &c : cases) {
        u64 t0, t1;
        u64 busy0 = busy_ticks();
        u64 idle0 = get_cpu_idle_time_us(cpu, &t0);
        u64 io0 = get_cpu_iowait_time_us(cpu, nullptr);
        if (c.io) {
            __set_current_state(TASK_UNINTERRUPTIBLE);
            io_schedule_timeout(HZ / 10);
        } else {
            schedule_timeout_uninterruptible(HZ / 10);
        }
        u64 idle1 = get_cpu_idle_time_us(cpu, &t1);
        u64 io1 = get_cpu_iowait_time_us(cpu, nullptr);
        u64 slept = t1 - t0, idle = idle1 - idle0, io = io1 - io0;
        u64 counted = c.io ? io : idle, other = c.io ? idle : io;
        // Of about 100 ms, the wake-up paths and other tasks of this CPU
        // (more of them with more CPUs, and slower on a loaded host) take
        // some.
        KEXPECT(counted >= slept / 2 && counted <= slept, "io=%d: %llu us of %llu us (%llu busy ticks)",
                c.io, (unsigned long long)counted, (unsigned long long)slept,
                (unsigned long long)(busy_ticks() - busy0));
        KEXPECT(other < 5000, "io=%d: %llu us on the other count", c.io,
                (unsigned long long)other);
    }
}

namespace {

void lazy_work_fn(struct irq_work *) {}

} // namespace

// A lazy work normally waits for the next tick; with the tick stopped there
// is no next tick, so it asks for a raise like any other work.
KTEST(tick_sched, lazy_irq_work_asks_for_a_raise_only_while_the_tick_is_stopped)
{
    struct tick_sched *ts = this_ts();
    static struct irq_work work;
    const struct {
        int stopped, raised;
    } cases[] = { { 0, 0 }, { 1, 1 } };
    for (const auto &c : cases) {
        init_irq_work(&work, lazy_work_fn);
        work.flags = IRQ_WORK_LAZY;
        local_irq_disable();
        int saved = ts->tick_stopped;
        this_cpu_write(irq_work_raised, 0);
        ts->tick_stopped = c.stopped;
        irq_work_queue(&work);
        int raised = this_cpu_read(irq_work_raised);
        ts->tick_stopped = saved;
        local_irq_enable();
        KEXPECT_EQ(raised, c.raised, "tick stopped %d", c.stopped);
        irq_work_sync(&work);
    }
}

// The exit from idle charges the ticks between the stop and now that the
// stopped tick did not count. A stop record ahead of jiffies, or one a
// whole signed range behind, is no count of ticks and charges nothing.
KTEST(tick_sched, exit_from_idle_charges_only_a_sane_tick_count)
{
    struct tick_sched *ts = this_ts();
    int cpu = smp_processor_id();
    const struct {
        const char *what;
        long behind;        // idle_jiffies = jiffies - behind
        bool charged;
    } cases[] = {
        { "five ticks of idle", 5, true },
        { "a stop record ahead of jiffies", -(1L << 30), false },
        { "a whole signed range behind", LONG_MAX, false },
    };
    for (const auto &c : cases) {
        local_irq_disable();
        const u64 *st = per_cpu(kernel_cpustat, cpu).cpustat;
        u64 idle0 = st[CPUTIME_IDLE] + st[CPUTIME_IOWAIT];
        unsigned long saved = ts->idle_jiffies;
        // Another CPU may move jiffies meanwhile: a charge lies between
        // the gap set here and that gap plus the ticks that came.
        unsigned long j0 = jiffies;
        ts->idle_jiffies = j0 - (unsigned long)c.behind;
        tick_nohz_account_idle_ticks(ts);
        unsigned long came = jiffies - j0;
        ts->idle_jiffies = saved;
        u64 charged = st[CPUTIME_IDLE] + st[CPUTIME_IOWAIT] - idle0;
        local_irq_enable();
        if (c.charged)
            KEXPECT(charged >= (u64)c.behind && charged <= (u64)c.behind + came,
                    "%s: %llu ticks charged, %lu came", c.what, (unsigned long long)charged, came);
        else
            KEXPECT_EQ(charged, 0ull, "%s", c.what);
    }
}
