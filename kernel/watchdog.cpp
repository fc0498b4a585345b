// The lockup detector. On every CPU a high-resolution timer fires once per
// sample period and wakes that CPU's real-time thread "watchdog/N", which
// stamps the time. A stamp older than the soft threshold when the timer
// fires means nothing else was scheduled there: a soft lockup. A cycle
// counter's NMI once per hard threshold that finds the timer's count
// unchanged since the last one means interrupts are off there: a hard one.
#include <x86/qeb_para.h>
#include <tovra/watchdog.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/export.h>
#include <tovra/hardirq.h>
#include <tovra/hrtimer.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/mutex.h>
#include <tovra/panic.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/sched_clock.h>
#include <tovra/smp.h>
#include <tovra/smpboot.h>
#include <tovra/sysctl.h>
#include <tovra/bug.h>
#include <tovra/string.h>
#include <tovra/perf_event.h>
#include <tovra/spinlock.h>
#include <x86/apic.h>
#include <x86/irq_regs.h>
#include <x86/kdebug.h>

extern "C" {

int watchdog_user_enabled = 1;
int watchdog_thresh = 10;
unsigned int softlockup_panic;
int hardlockup_panic;

// Nanoseconds between two timer interrupts.
u64 sample_period;

} // extern "C"

DEFINE_PER_CPU(unsigned long, watchdog_touch_ts);
// Read by the detector's tests too.
DEFINE_PER_CPU(struct task_struct *, softlockup_watchdog);
DEFINE_PER_CPU(struct hrtimer, watchdog_hrtimer);
DEFINE_PER_CPU(bool, softlockup_touch_sync);
DEFINE_PER_CPU(bool, soft_watchdog_warn);
DEFINE_PER_CPU(unsigned long, hrtimer_interrupts);
DEFINE_PER_CPU(unsigned long, soft_lockup_hrtimer_cnt);
DEFINE_PER_CPU(bool, watchdog_nmi_touch);
DEFINE_PER_CPU(bool, hard_watchdog_warn);
DEFINE_PER_CPU(unsigned long, hrtimer_interrupts_saved);
DEFINE_PER_CPU(struct perf_event *, watchdog_ev);

namespace {

DEFINE_MUTEX(watchdog_proc_mutex);
// The threads are registered. (The clock-source watchdog has a variable of
// this name with C linkage: this one stays internal.)
int watchdog_running;

// The soft threshold: twice the hard one.
int get_softlockup_thresh()
{
    return watchdog_thresh * 2;
}

// This CPU's clock in units of about a second (2^30 ns).
unsigned long get_timestamp()
{
    return (unsigned long)(local_clock() >> 30);
}

void set_sample_period()
{
    // Five samples per soft threshold: the thread has four chances to run
    // before a report.
    sample_period = (u64)get_softlockup_thresh() * ((u64)NSEC_PER_SEC / 5);
}

void __touch_watchdog()
{
    __this_cpu_write(watchdog_touch_ts, get_timestamp());
}

// The seconds since the stamp when it is past the soft threshold, else 0.
unsigned long is_softlockup(unsigned long touch_ts)
{
    unsigned long now = get_timestamp();
    if (time_after(now, touch_ts + (unsigned long)get_softlockup_thresh()))
        return now - touch_ts;
    return 0;
}

} // namespace

extern "C" {

static enum hrtimer_restart watchdog_timer_fn(struct hrtimer *hrtimer)
{
    unsigned long touch_ts = __this_cpu_read(watchdog_touch_ts);
    __this_cpu_inc(hrtimer_interrupts);
    wake_up_process(__this_cpu_read(softlockup_watchdog));
    hrtimer_forward_now(hrtimer, ns_to_ktime((s64)sample_period));

    if (touch_ts == 0) {
        if (unlikely(__this_cpu_read(softlockup_touch_sync))) {
            __this_cpu_write(softlockup_touch_sync, false);
            sched_clock_tick();
        }
        // A pause the host reported is over with this reset.
        qeb_check_and_clear_guest_paused();
        __touch_watchdog();
        return HRTIMER_RESTART;
    }

    unsigned long duration = is_softlockup(touch_ts);
    if (unlikely(duration)) {
        // The host paused the guest: the silence was not this CPU's.
        if (qeb_check_and_clear_guest_paused())
            return HRTIMER_RESTART;
        // Reported once until the CPU schedules again.
        if (__this_cpu_read(soft_watchdog_warn))
            return HRTIMER_RESTART;
        printk(KERN_EMERG "BUG: soft lockup - CPU#%d stuck for %us! [%s:%d]\n",
               smp_processor_id(), (unsigned int)duration, current->comm, current->pid);
        print_modules();
        if (struct pt_regs *regs = get_irq_regs())
            show_regs(regs);
        else
            dump_stack();
        if (softlockup_panic)
            panic("softlockup: hung tasks");
        // The dump above touches the detector, as every long dump does: the
        // CPU is still held, so the stamp it was judged by stays, and the
        // report is not repeated after each threshold.
        __this_cpu_write(watchdog_touch_ts, touch_ts);
        __this_cpu_write(soft_watchdog_warn, true);
    } else {
        __this_cpu_write(soft_watchdog_warn, false);
    }
    return HRTIMER_RESTART;
}

} // extern "C"

namespace {

void watchdog_set_prio(unsigned int policy, unsigned int prio)
{
    struct sched_param param = { .sched_priority = (int)prio };
    sched_setscheduler(current, (int)policy, &param);
}

// ---- The hard-lockup half -------------------------------------------------------

} // namespace

extern "C" {

// The error creating CPU 0's event: the others fail alike, quietly.
long cpu0_err;
DEFINE_RAW_SPINLOCK(watchdog_output_lock);

struct perf_event_attr wd_hw_attr = [] {
    struct perf_event_attr a = {};
    a.type = PERF_TYPE_HARDWARE;
    a.config = PERF_COUNT_HW_CPU_CYCLES;
    a.size = sizeof(struct perf_event_attr);
    a.pinned = 1;
    a.disabled = 1;
    return a;
}();

} // extern "C"

namespace {

bool is_hardlockup()
{
    unsigned long hrint = __this_cpu_read(hrtimer_interrupts);
    if (__this_cpu_read(hrtimer_interrupts_saved) == hrint)
        return true;
    __this_cpu_write(hrtimer_interrupts_saved, hrint);
    return false;
}

} // namespace

extern "C" {

static void watchdog_overflow_callback(struct perf_event *event, struct perf_sample_data *,
                                       struct pt_regs *regs)
{
    // Never throttled: this interrupt is the check itself.
    event->hw.interrupts = 0;
    if (__this_cpu_read(watchdog_nmi_touch)) {
        __this_cpu_write(watchdog_nmi_touch, false);
        return;
    }
    if (is_hardlockup()) {
        int this_cpu = smp_processor_id();
        if (__this_cpu_read(hard_watchdog_warn))
            return;
        if (hardlockup_panic)
            panic("Watchdog detected hard LOCKUP on cpu %d", this_cpu);
        raw_spin_lock(&watchdog_output_lock);
        WARN(1, "Watchdog detected hard LOCKUP on cpu %d", this_cpu);
        raw_spin_unlock(&watchdog_output_lock);
        __this_cpu_write(hard_watchdog_warn, true);
        return;
    }
    __this_cpu_write(hard_watchdog_warn, false);
}

static int watchdog_nmi_enable(unsigned int cpu)
{
    struct perf_event *event = per_cpu(watchdog_ev, cpu);
    if (event && event->state > PERF_EVENT_STATE_OFF)
        return 0;
    if (event) {
        perf_event_enable(event);
        return 0;
    }
    struct perf_event_attr attr = wd_hw_attr;
    attr.sample_period = hw_nmi_get_sample_period(watchdog_thresh);
    event = perf_event_create_kernel_counter(&attr, (int)cpu, nullptr, watchdog_overflow_callback,
                                             nullptr);
    if (!IS_ERR(event)) {
        if (cpu == 0 || cpu0_err)
            pr_info("NMI watchdog: enabled on all CPUs, permanently consumes one hw-PMU counter.\n");
        per_cpu(watchdog_ev, cpu) = event;
        perf_event_enable(event);
        return 0;
    }
    long err = PTR_ERR(event);
    if (cpu == 0)
        cpu0_err = err;
    else if (err == cpu0_err)
        return (int)err;
    if (err == -EOPNOTSUPP)
        pr_info("NMI watchdog: disabled (cpu%i): not supported (no LAPIC?)\n", cpu);
    else if (err == -ENOENT)
        pr_warn("NMI watchdog: disabled (cpu%i): hardware events not enabled\n", cpu);
    else
        pr_err("NMI watchdog: disabled (cpu%i): unable to create perf event: %ld\n", cpu, err);
    return (int)err;
}

} // extern "C"

namespace {

void watchdog_nmi_disable(unsigned int cpu)
{
    struct perf_event *event = per_cpu(watchdog_ev, cpu);
    if (!event)
        return;
    perf_event_disable(event);
    per_cpu(watchdog_ev, cpu) = nullptr;
    perf_event_release_kernel(event);
}

} // namespace

extern "C" {

static void watchdog_enable(unsigned int cpu)
{
    struct hrtimer *hrtimer = raw_cpu_ptr(&watchdog_hrtimer);
    hrtimer_init(hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    hrtimer->function = watchdog_timer_fn;
    hrtimer->irqsafe = 1;
    watchdog_nmi_enable(cpu);
    hrtimer_start_pinned_rel(hrtimer, ns_to_ktime((s64)sample_period));
    watchdog_set_prio(SCHED_FIFO, MAX_RT_PRIO - 1);
    __touch_watchdog();
}

static void watchdog_disable(unsigned int cpu)
{
    struct hrtimer *hrtimer = raw_cpu_ptr(&watchdog_hrtimer);
    watchdog_set_prio(SCHED_NORMAL, 0);
    hrtimer_cancel(hrtimer);
    watchdog_nmi_disable(cpu);
}

static void watchdog_cleanup(unsigned int cpu, bool online)
{
    watchdog_disable(cpu);
}

static int watchdog_should_run(unsigned int cpu)
{
    return __this_cpu_read(hrtimer_interrupts) != __this_cpu_read(soft_lockup_hrtimer_cnt);
}

} // extern "C"

namespace {

void watchdog(unsigned int cpu)
{
    __this_cpu_write(soft_lockup_hrtimer_cnt, __this_cpu_read(hrtimer_interrupts));
    __touch_watchdog();
}

} // namespace

extern "C" {

struct smp_hotplug_thread watchdog_threads = {
    .store = &softlockup_watchdog,
    .list = {},
    .thread_should_run = watchdog_should_run,
    .thread_fn = watchdog,
    .create = nullptr,
    .setup = watchdog_enable,
    .cleanup = watchdog_cleanup,
    .park = watchdog_disable,
    .unpark = watchdog_enable,
    .pre_unpark = nullptr,
    .selfparking = false,
    .thread_comm = "watchdog/%u",
};

static void restart_watchdog_hrtimer(void *)
{
    struct hrtimer *hrtimer = raw_cpu_ptr(&watchdog_hrtimer);
    // Cancelled here means it was armed: arm it with the new period.
    if (hrtimer_try_to_cancel(hrtimer) == 1)
        hrtimer_start_pinned_rel(hrtimer, ns_to_ktime((s64)sample_period));
}

} // extern "C"

namespace {

void update_timers_all_cpus()
{
    get_online_cpus();
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        watchdog_nmi_disable(cpu);
        smp_call_function_single((int)cpu, restart_watchdog_hrtimer, nullptr, 1);
        watchdog_nmi_enable(cpu);
    }
    put_online_cpus();
}

} // namespace

extern "C" {

static int watchdog_enable_all_cpus(bool sample_period_changed)
{
    int err = 0;
    if (!watchdog_running) {
        err = smpboot_register_percpu_thread(&watchdog_threads);
        if (err)
            pr_err("NMI watchdog: Failed to create watchdog threads, disabled\n");
        else
            watchdog_running = 1;
    } else if (sample_period_changed) {
        update_timers_all_cpus();
    }
    return err;
}

} // extern "C"

namespace {

void watchdog_disable_all_cpus()
{
    if (watchdog_running) {
        watchdog_running = 0;
        smpboot_unregister_percpu_thread(&watchdog_threads);
    }
}

} // namespace

extern "C" {

void touch_softlockup_watchdog(void)
{
    raw_cpu_write(watchdog_touch_ts, 0);
}
EXPORT_SYMBOL(touch_softlockup_watchdog);

void touch_softlockup_watchdog_sync(void)
{
    raw_cpu_write(softlockup_touch_sync, true);
    raw_cpu_write(watchdog_touch_ts, 0);
}

void touch_all_softlockup_watchdogs(void)
{
    unsigned int cpu;
    for_each_online_cpu(cpu)
        per_cpu(watchdog_touch_ts, cpu) = 0;
}

void touch_nmi_watchdog(void)
{
    if (watchdog_user_enabled) {
        unsigned int cpu;
        // Written only where not set yet: no cache line bounces for nothing.
        for_each_present_cpu(cpu) {
            if (!per_cpu(watchdog_nmi_touch, cpu))
                per_cpu(watchdog_nmi_touch, cpu) = true;
        }
    }
    touch_softlockup_watchdog();
}
EXPORT_SYMBOL(touch_nmi_watchdog);

int proc_dowatchdog(struct ctl_table *table, int write, user_ptr<void> buffer, size_t *lenp,
                    loff_t *ppos)
{
    mutex_guard g(&watchdog_proc_mutex);
    int old_thresh = READ_ONCE(watchdog_thresh);
    int old_enabled = READ_ONCE(watchdog_user_enabled);
    // Parsed into a copy: the running timers read the live settings, which
    // change only once the timers are ready for them.
    int *live = static_cast<int *>(table->data);
    int value = READ_ONCE(*live);
    struct ctl_table t = *table;
    t.data = &value;
    int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (err || !write)
        return err;
    int new_thresh = live == &watchdog_thresh ? value : old_thresh;
    int new_enabled = live == &watchdog_thresh ? old_enabled : value;
    if (!new_enabled || !new_thresh) {
        // Stopped first: no timer may judge a stamp by a threshold of 0.
        watchdog_disable_all_cpus();
        WRITE_ONCE(*live, value);
        set_sample_period();
        return 0;
    }
    if (watchdog_running && new_thresh != old_thresh) {
        // A stamp of the old period may be older than a shorter threshold
        // allows, with nothing stuck: every CPU starts afresh, and no timer
        // still holds a stamp it read before.
        touch_all_softlockup_watchdogs();
        synchronize_sched();
    }
    WRITE_ONCE(*live, value);
    set_sample_period();
    err = watchdog_enable_all_cpus(old_thresh != new_thresh);
    if (err) {
        WRITE_ONCE(watchdog_thresh, old_thresh);
        WRITE_ONCE(watchdog_user_enabled, old_enabled);
        set_sample_period();
    }
    return err;
}

void __init lockup_detector_init(void)
{
    set_sample_period();
    if (watchdog_user_enabled)
        watchdog_enable_all_cpus(false);
}

} // extern "C"

static int __init hardlockup_panic_setup(char *str)
{
    if (!strncmp(str, "panic", 5))
        hardlockup_panic = 1;
    else if (!strncmp(str, "nopanic", 7))
        hardlockup_panic = 0;
    else if (!strncmp(str, "0", 1))
        watchdog_user_enabled = 0;
    return 1;
}
__setup("nmi_watchdog=", hardlockup_panic_setup);

static int __init softlockup_panic_setup(char *str)
{
    unsigned long value;
    if (!kstrtoul(str, 0, &value))
        softlockup_panic = (unsigned int)value;
    return 1;
}
__setup("softlockup_panic=", softlockup_panic_setup);

static int __init nowatchdog_setup(char *str)
{
    watchdog_user_enabled = 0;
    return 1;
}
__setup("nowatchdog", nowatchdog_setup);

static int __init nosoftlockup_setup(char *str)
{
    watchdog_user_enabled = 0;
    return 1;
}
__setup("nosoftlockup", nosoftlockup_setup);
