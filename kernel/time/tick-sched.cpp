// The scheduling-tick timer and tickless idle.
//
// Once a CPU's tick device runs one-shot, its tick comes from here: from the
// per-CPU sched_timer hrtimer in high-resolution mode, or from the device
// programmed directly (tick_nohz_handler) in low-resolution mode. An idle
// CPU with nothing pending stops that tick and, when it wakes, brings
// jiffies up to date and starts it again.
//
// Everything but the two statistics readers and tick_clock_notify runs on
// the record's own CPU with interrupts off.
#include <tovra/watchdog.h>
#include "tick-sched.h"
#include <tovra/profile.h>
#include "tick-internal.h"
#include <tovra/rcupdate.h>
#include <tovra/tick.h>
#include <tovra/clockchips.h>
#include <tovra/hrtimer.h>
#include <tovra/ktime.h>
#include <tovra/timekeeping.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/irq_work.h>
#include <tovra/interrupt.h>
#include <tovra/sched.h>
#include <tovra/kernel_stat.h>
#include <tovra/sched_clock.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/bitops.h>
#include <tovra/math64.h>
#include <tovra/string.h>
#include <tovra/kstrtox.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <x86/irq_regs.h>
#include <x86/ptrace.h>
#include <x86/irqflags.h>
#include <x86/hardirq.h>
#include <trace/events/timer.h>

extern "C" {

DEFINE_PER_CPU(struct tick_sched, tick_cpu_sched);

int tick_nohz_enabled = 1;
int tick_nohz_active;
int sched_skew_tick;
ktime_t last_jiffies_update;

struct tick_sched *tick_get_tick_sched(int cpu)
{
    return &per_cpu(tick_cpu_sched, cpu);
}

// ---- Jiffies ----

// Brings jiffies and the timekeeper up to now: one call may account many
// missed ticks. Interrupts off.
static void tick_do_update_jiffies64(ktime_t now)
{
    // The usual case, a call before the next period, needs no lock. The
    // 64-bit stamp is read under the sequence count: a torn read could skip
    // a due update.
    unsigned int seq;
    ktime_t last;
    do {
        seq = read_seqcount_begin(&jiffies_seq);
        last = last_jiffies_update;
    } while (read_seqcount_retry(&jiffies_seq, seq));
    if (ktime_sub(now, last).tv64 < tick_period.tv64)
        return;

    raw_spin_lock(&jiffies_lock);
    write_seqcount_begin(&jiffies_seq);
    ktime_t delta = ktime_sub(now, last_jiffies_update);
    if (delta.tv64 < tick_period.tv64) {
        // Another CPU got here first.
        write_seqcount_end(&jiffies_seq);
        raw_spin_unlock(&jiffies_lock);
        return;
    }
    delta = ktime_sub(delta, tick_period);
    last_jiffies_update = ktime_add(last_jiffies_update, tick_period);
    unsigned long ticks = 1;
    if (delta.tv64 >= tick_period.tv64) {
        s64 incr = ktime_to_ns(tick_period);
        u64 n = div64_u64((u64)delta.tv64, (u64)incr);
        last_jiffies_update = ktime_add_ns(last_jiffies_update, (u64)incr * n);
        ticks += (unsigned long)n;
    }
    do_timer(ticks);
    tick_next_period = ktime_add(last_jiffies_update, tick_period);
    write_seqcount_end(&jiffies_seq);
    raw_spin_unlock(&jiffies_lock);
    update_wall_time();
}

// The first tickless or high-resolution CPU starts the stamp at the next
// periodic tick; returns the stamp.
static ktime_t tick_init_jiffy_update(void)
{
    raw_spin_lock(&jiffies_lock);
    write_seqcount_begin(&jiffies_seq);
    if (last_jiffies_update.tv64 == 0)
        last_jiffies_update = tick_next_period;
    ktime_t period = last_jiffies_update;
    write_seqcount_end(&jiffies_seq);
    raw_spin_unlock(&jiffies_lock);
    return period;
}

// ---- The tick itself ----

// Takes the timekeeping duty when nobody holds it; the holder advances
// jiffies.
static void tick_sched_do_timer(ktime_t now)
{
    int cpu = smp_processor_id();
    // Two CPUs taking it at once are serialised by jiffies_lock.
    if (unlikely(tick_do_timer_cpu == TICK_DO_TIMER_NONE))
        tick_do_timer_cpu = cpu;
    if (tick_do_timer_cpu == cpu)
        tick_do_update_jiffies64(now);
}

static void tick_sched_handle(struct tick_sched *ts, struct pt_regs *regs)
{
    if (ts->tick_stopped) {
        touch_softlockup_watchdog();
        // The exit from idle accounts the stopped period; this tick is
        // accounted here.
        if (is_idle_task(current))
            ts->idle_jiffies++;
    }
    update_process_times(user_mode(regs));
    profile_tick(CPU_PROFILING);
}

// Forwards the tick by whole periods past now and programs the device;
// non-zero when that expiry already passed.
static int tick_nohz_reprogram(struct tick_sched *ts, ktime_t now)
{
    hrtimer_forward(&ts->sched_timer, now, tick_period);
    return tick_program_event(hrtimer_get_expires(&ts->sched_timer), 0);
}

// The tick device's handler in low-resolution tickless mode.
static void tick_nohz_handler(struct clock_event_device *dev)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    struct pt_regs *regs = get_irq_regs();
    ktime_t now = ktime_get();

    dev->next_event.tv64 = KTIME_MAX;
    tick_sched_do_timer(now);
    tick_sched_handle(ts, regs);
    while (tick_nohz_reprogram(ts, now)) {
        now = ktime_get();
        tick_do_update_jiffies64(now);
    }
}

// sched_timer's callback in high-resolution mode; hard-interrupt context.
static enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
    struct tick_sched *ts = container_of(timer, struct tick_sched, sched_timer);
    struct pt_regs *regs = get_irq_regs();
    ktime_t now = ktime_get();

    tick_sched_do_timer(now);
    // Without interrupt registers it was run from outside an interrupt
    // (the hrtimer peek-ahead): jiffies only.
    if (regs)
        tick_sched_handle(ts, regs);
    hrtimer_forward(timer, now, tick_period);
    return HRTIMER_RESTART;
}

// ---- Idle time statistics ----

} // extern "C"

namespace tick_sched_detail {
pause_point_of<int> sleep_time_read_pause;
}

extern "C" {

// Only the record's own CPU writes it, with interrupts off: a reader on
// another CPU that wrote back what it read would add an idle period the
// owner adds too, or move idle_entrytime back past a newer idle entry.
static void update_ts_time_stats(int cpu, struct tick_sched *ts, ktime_t now)
{
    if (ts->idle_active) {
        ktime_t delta = ktime_sub(now, ts->idle_entrytime);
        if (nr_iowait_cpu(cpu) > 0)
            ts->iowait_sleeptime = ktime_add(ts->iowait_sleeptime, delta);
        else
            ts->idle_sleeptime = ktime_add(ts->idle_sleeptime, delta);
        ts->idle_entrytime = now;
    }
}

static void tick_nohz_stop_idle(struct tick_sched *ts, ktime_t now)
{
    write_seqcount_begin(&ts->idle_sleeptime_seq);
    update_ts_time_stats(smp_processor_id(), ts, now);
    ts->idle_active = 0;
    write_seqcount_end(&ts->idle_sleeptime_seq);
    sched_clock_idle_wakeup_event(0);
}

static ktime_t tick_nohz_start_idle(struct tick_sched *ts)
{
    ktime_t now = ktime_get();
    write_seqcount_begin(&ts->idle_sleeptime_seq);
    ts->idle_entrytime = now;
    ts->idle_active = 1;
    write_seqcount_end(&ts->idle_sleeptime_seq);
    sched_clock_idle_sleep_event();
    return now;
}

// Any CPU's record, read consistently and left as it is: the total so far
// and, while the CPU idles in the state asked for, the running period.
// With last_update_time, the time of the reading goes there.
static u64 get_cpu_sleep_time_us(int cpu, u64 *last_update_time, bool iowait)
{
    if (!tick_nohz_active)
        return (u64)-1;
    struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
    ktime_t now, total;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&ts->idle_sleeptime_seq);
        total = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
        now = ktime_get();
        if (ts->idle_active && (nr_iowait_cpu(cpu) > 0) == iowait) {
            tick_sched_detail::sleep_time_read_pause.reached(cpu);
            // The idle entry may be stamped after this reader's clock read
            // on another CPU: a period not yet begun adds nothing.
            ktime_t delta = ktime_sub(now, ts->idle_entrytime);
            if (delta.tv64 > 0)
                total = ktime_add(total, delta);
        }
    } while (read_seqcount_retry(&ts->idle_sleeptime_seq, seq));
    if (last_update_time)
        *last_update_time = ktime_to_us(now);
    return ktime_to_us(total);
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
    return get_cpu_sleep_time_us(cpu, last_update_time, false);
}
EXPORT_SYMBOL_GPL(get_cpu_idle_time_us);

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
    return get_cpu_sleep_time_us(cpu, last_update_time, true);
}
EXPORT_SYMBOL_GPL(get_cpu_iowait_time_us);

// ---- Stopping and restarting the tick ----

// Returns the expiry programmed for the stopped tick, KTIME_MAX for none,
// or 0 when the tick keeps running.
static ktime_t tick_nohz_stop_sched_tick(struct tick_sched *ts, ktime_t now, int cpu)
{
    struct clock_event_device *dev = __this_cpu_read(tick_cpu_device.evtdev);
    u64 time_delta = timekeeping_max_deferment();
    ktime_t ret = { .tv64 = 0 };
    ktime_t last_update;
    unsigned long last_jiffies, next_jiffies, delta_jiffies;
    unsigned int seq;

    do {
        seq = read_seqcount_begin(&jiffies_seq);
        last_update = last_jiffies_update;
        last_jiffies = jiffies;
    } while (read_seqcount_retry(&jiffies_seq, seq));

    unsigned long rcu_delta_jiffies;
    // Hard-interrupt work runs only from the tick: it keeps the tick as
    // the normal list does, or a CPU that idles with it queued never runs
    // it (and the one work a subsystem shares stays claimed for good).
    if (rcu_needs_cpu(cpu, &rcu_delta_jiffies) || irq_work_needs_cpu() ||
        !llist_empty(this_cpu_ptr(&hirq_work_list))) {
        next_jiffies = last_jiffies + 1;
        delta_jiffies = 1;
    } else {
        next_jiffies = get_next_timer_interrupt(last_jiffies);
        delta_jiffies = next_jiffies - last_jiffies;
        if (rcu_delta_jiffies < delta_jiffies) {
            next_jiffies = last_jiffies + rcu_delta_jiffies;
            delta_jiffies = rcu_delta_jiffies;
        }
    }

    // A tick due in the next jiffy is not worth stopping for.
    if (!ts->tick_stopped && delta_jiffies <= 1)
        goto out;

    if ((long)delta_jiffies >= 1) {
        // Only the CPU that did the timekeeping last bounds its sleep by
        // what the clock source can span; the others sleep as long as
        // their timers allow.
        if (cpu == tick_do_timer_cpu) {
            tick_do_timer_cpu = TICK_DO_TIMER_NONE;
            ts->do_timer_last = 1;
        } else if (tick_do_timer_cpu != TICK_DO_TIMER_NONE) {
            time_delta = KTIME_MAX;
            ts->do_timer_last = 0;
        } else if (!ts->do_timer_last) {
            time_delta = KTIME_MAX;
        }

        if (delta_jiffies < NEXT_TIMER_MAX_DELTA) {
            u64 timer_delta = (u64)tick_period.tv64 * delta_jiffies;
            if (timer_delta < time_delta)
                time_delta = timer_delta;
        }
        ktime_t expires;
        if (time_delta < (u64)KTIME_MAX)
            expires = ktime_add_ns(last_update, time_delta);
        else
            expires.tv64 = KTIME_MAX;

        if (ts->tick_stopped && expires.tv64 == dev->next_event.tv64)
            goto out;

        ret = expires;
        if (!ts->tick_stopped) {
            nohz_balance_enter_idle(cpu);
            calc_load_enter_idle();
            ts->last_tick = hrtimer_get_expires(&ts->sched_timer);
            ts->tick_stopped = 1;
            trace_tick_stop(1, " ");
        }

        if (unlikely(expires.tv64 == KTIME_MAX)) {
            if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
                hrtimer_cancel(&ts->sched_timer);
            goto out;
        }
        if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
            hrtimer_start(&ts->sched_timer, expires, HRTIMER_MODE_ABS_PINNED);
            if (hrtimer_active(&ts->sched_timer))
                goto out;
        } else if (!tick_program_event(expires, 0)) {
            goto out;
        }
        // The expiry already passed: catch up and let the timer softirq
        // run what is due.
        tick_do_update_jiffies64(ktime_get());
    }
    raise_softirq_irqoff(TIMER_SOFTIRQ);
out:
    ts->next_jiffies = next_jiffies;
    ts->last_jiffies = last_jiffies;
    ts->sleep_length = ktime_sub(dev->next_event, now);
    return ret;
}

static bool can_stop_idle_tick(int cpu, struct tick_sched *ts)
{
    if (unlikely(!cpu_online(cpu))) {
        // A CPU on its way out must not keep the duty.
        if (cpu == tick_do_timer_cpu)
            tick_do_timer_cpu = TICK_DO_TIMER_NONE;
        return false;
    }
    if (unlikely(ts->nohz_mode == NOHZ_MODE_INACTIVE)) {
        ts->sleep_length.tv64 = NSEC_PER_SEC / HZ;
        return false;
    }
    if (need_resched())
        return false;
    if (unlikely(local_softirq_pending())) {
        softirq_check_pending_idle();
        return false;
    }
    return true;
}

// The stop attempt; interrupts off.
static void __tick_nohz_idle_enter(struct tick_sched *ts)
{
    int cpu = smp_processor_id();
    ktime_t now = tick_nohz_start_idle(ts);
    if (!can_stop_idle_tick(cpu, ts))
        return;
    int was_stopped = ts->tick_stopped;
    ts->idle_calls++;
    ktime_t expires = tick_nohz_stop_sched_tick(ts, now, cpu);
    if (expires.tv64 > 0) {
        ts->idle_sleeps++;
        ts->idle_expires = expires;
    }
    if (!was_stopped && ts->tick_stopped)
        ts->idle_jiffies = ts->last_jiffies;
}

void tick_nohz_idle_enter(void)
{
    WARN_ON_ONCE(irqs_disabled());
    set_cpu_sd_state_idle();
    local_irq_disable();
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    ts->inidle = 1;
    __tick_nohz_idle_enter(ts);
    local_irq_enable();
}

void tick_nohz_irq_exit(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    // The interrupt may have queued timers: look again.
    if (ts->inidle)
        __tick_nohz_idle_enter(ts);
}

ktime_t tick_nohz_get_sleep_length(void)
{
    return this_cpu_ptr(&tick_cpu_sched)->sleep_length;
}

// Starts the tick again at the first period boundary after now, counted
// from the tick that was pending when it stopped.
static void tick_nohz_restart(struct tick_sched *ts, ktime_t now)
{
    hrtimer_cancel(&ts->sched_timer);
    hrtimer_set_expires(&ts->sched_timer, ts->last_tick);
    for (;;) {
        hrtimer_forward(&ts->sched_timer, now, tick_period);
        if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
            hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
            if (hrtimer_active(&ts->sched_timer))
                break;
        } else if (!tick_program_event(hrtimer_get_expires(&ts->sched_timer), 0)) {
            break;
        }
        now = ktime_get();
        tick_do_update_jiffies64(now);
    }
}

static void tick_nohz_restart_sched_tick(struct tick_sched *ts, ktime_t now)
{
    tick_do_update_jiffies64(now);
    update_cpu_load_nohz();
    calc_load_exit_idle();
    touch_softlockup_watchdog();
    ts->tick_stopped = 0;
    ts->idle_exittime = now;
    tick_nohz_restart(ts, now);
}

void tick_nohz_account_idle_ticks(struct tick_sched *ts)
{
    // idle_jiffies also moves with the ticks taken while stopped: should it
    // ever pass jiffies, the difference would read as billions of ticks.
    unsigned long ticks = jiffies - ts->idle_jiffies;
    if (ticks && ticks < LONG_MAX)
        account_idle_ticks(ticks);
}

void tick_nohz_idle_exit(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    local_irq_disable();
    WARN_ON_ONCE(!ts->inidle);
    ts->inidle = 0;
    ktime_t now = { .tv64 = 0 };
    if (ts->idle_active || ts->tick_stopped)
        now = ktime_get();
    if (ts->idle_active)
        tick_nohz_stop_idle(ts, now);
    if (ts->tick_stopped) {
        tick_nohz_restart_sched_tick(ts, now);
        tick_nohz_account_idle_ticks(ts);
    }
    local_irq_enable();
}

// An interrupt woke the idle CPU: jiffies may be far behind.
static void tick_nohz_update_jiffies(struct tick_sched *ts, ktime_t now)
{
    ts->idle_waketime = now;
    unsigned long flags;
    local_irq_save(flags);
    tick_do_update_jiffies64(now);
    local_irq_restore(flags);
    touch_softlockup_watchdog();
}

void tick_irq_enter(void)
{
    tick_check_oneshot_broadcast_this_cpu();
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    if (!ts->idle_active && !ts->tick_stopped)
        return;
    ktime_t now = ktime_get();
    if (ts->idle_active)
        tick_nohz_stop_idle(ts, now);
    if (ts->tick_stopped)
        tick_nohz_update_jiffies(ts, now);
}

// ---- Mode switches ----

void tick_setup_sched_timer(void)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    ktime_t now = ktime_get();

    hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    ts->sched_timer.irqsafe = 1;
    ts->sched_timer.function = tick_sched_timer;
    hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());

    // Spread the CPUs' ticks over half a period, so that they do not all
    // contend for jiffies_lock at once.
    if (sched_skew_tick) {
        u64 offset = (u64)ktime_to_ns(tick_period) >> 1;
        offset = div64_u64(offset, num_possible_cpus()) * (u64)smp_processor_id();
        hrtimer_add_expires_ns(&ts->sched_timer, offset);
    }

    for (;;) {
        hrtimer_forward(&ts->sched_timer, now, tick_period);
        hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED);
        if (hrtimer_active(&ts->sched_timer))
            break;
        now = ktime_get();
    }

    if (tick_nohz_enabled) {
        ts->nohz_mode = NOHZ_MODE_HIGHRES;
        tick_nohz_active = 1;
    }
}

void tick_cancel_sched_timer(int cpu)
{
    struct tick_sched *ts = &per_cpu(tick_cpu_sched, cpu);
    if (ts->sched_timer.base)
        hrtimer_cancel(&ts->sched_timer);
    memset(ts, 0, sizeof(*ts));
}

void tick_clock_notify(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        set_bit(0, &per_cpu(tick_cpu_sched, cpu).check_clocks);
}

void tick_oneshot_notify(void)
{
    set_bit(0, &this_cpu_ptr(&tick_cpu_sched)->check_clocks);
}

// Low-resolution tickless mode: the tick device runs one-shot and
// tick_nohz_handler programs each tick. Called from the tick itself, so the
// interrupt state is kept, not enabled.
static void tick_nohz_switch_to_nohz(void)
{
    if (!tick_nohz_enabled)
        return;
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    unsigned long flags;
    local_irq_save(flags);
    if (tick_switch_to_oneshot(tick_nohz_handler)) {
        local_irq_restore(flags);
        return;
    }
    tick_nohz_active = 1;
    ts->nohz_mode = NOHZ_MODE_LOWRES;
    hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    ktime_t next = tick_init_jiffy_update();
    for (;;) {
        hrtimer_set_expires(&ts->sched_timer, next);
        if (!tick_program_event(next, 0))
            break;
        next = ktime_add(next, tick_period);
    }
    local_irq_restore(flags);
}

int tick_check_oneshot_change(int allow_nohz)
{
    struct tick_sched *ts = this_cpu_ptr(&tick_cpu_sched);
    if (!test_and_clear_bit(0, &ts->check_clocks))
        return 0;
    if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
        return 0;
    if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
        return 0;
    if (!allow_nohz)
        return 1;
    tick_nohz_switch_to_nohz();
    return 0;
}

// ---- Boot options ----

// "nohz=on" or "nohz=off"; anything else is not ours.
static int __init setup_tick_nohz(char *str)
{
    if (!strcmp(str, "off"))
        tick_nohz_enabled = 0;
    else if (!strcmp(str, "on"))
        tick_nohz_enabled = 1;
    else
        return 0;
    return 1;
}
__setup("nohz=", setup_tick_nohz);

static int __init skew_tick(char *str)
{
    if (str)
        get_option(&str, &sched_skew_tick);
    return 0;
}
early_param("skew_tick", skew_tick);

} // extern "C"
