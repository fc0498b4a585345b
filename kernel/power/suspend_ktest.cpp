// The suspend sequence over a recording platform and a test device (the
// machine's own devices are moved off the list for each case): the nesting
// of the platform's steps around the device phases and the undoing after a
// failure at each step, the test levels, suspend to idle ended by a wake-up
// event or an alarm timer, the refusals, a freeze aborted by a wake-up
// event, the console switch's bookkeeping, the sleep time rtc0 measures,
// the S3 entry's option words and header check, and the sleep hook of a
// layer below the kernel.
#include "../../drivers/base/power/pm_ktest.h"
#include <tovra/suspend.h>
#include <tovra/freezer.h>
#include <tovra/syscore_ops.h>
#include <tovra/alarmtimer.h>
#include <tovra/kthread.h>
#include <tovra/cpumask.h>
#include <tovra/console_struct.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/rtc.h>
#include <tovra/timekeeping.h>
#include <x86/irqflags.h>
#include <x86/suspend.h>
#include <x86/realmode.h>
#include <x86/page.h>
#include <acpi/acpi.h>
#include <acpi/acpi_system.h>
#include <acpi/achware.h>
#include <acpi/acpixf.h>

using namespace pm_ktest;

namespace {

// What the recording platform's steps answer, by step.
enum step { S_BEGIN, S_PREPARE, S_PREPARE_LATE, S_ENTER, S_COUNT };
int step_ret[S_COUNT];
bool enter_irqs_off, enter_one_cpu;

bool rec_valid(suspend_state_t state) { return state == PM_SUSPEND_MEM; }
int rec_begin(suspend_state_t) { log.add("begin"); return step_ret[S_BEGIN]; }
int rec_prepare() { log.add("prepare"); return step_ret[S_PREPARE]; }
int rec_prepare_late() { log.add("prepare_late"); return step_ret[S_PREPARE_LATE]; }
int rec_enter(suspend_state_t)
{
    log.add("enter");
    enter_irqs_off = irqs_disabled();
    enter_one_cpu = num_online_cpus() == 1;
    return step_ret[S_ENTER];
}
void rec_wake() { log.add("wake"); }
void rec_finish() { log.add("finish"); }
void rec_end() { log.add("end"); }
void rec_recover() { log.add("recover"); }

const struct platform_suspend_ops rec_ops = {
    .valid = rec_valid,
    .begin = rec_begin,
    .prepare = rec_prepare,
    .prepare_late = rec_prepare_late,
    .enter = rec_enter,
    .wake = rec_wake,
    .finish = rec_finish,
    .suspend_again = nullptr,
    .end = rec_end,
    .recover = rec_recover,
};

bool syscore_irqs_off = true;
int rec_syscore_suspend()
{
    log.add("syscore");
    syscore_irqs_off &= irqs_disabled();
    return 0;
}
void rec_syscore_resume()
{
    log.add("syscore_resume");
    syscore_irqs_off &= irqs_disabled();
}
struct syscore_ops rec_syscore = {
    .node = LIST_HEAD_INIT(rec_syscore.node),
    .suspend = rec_syscore_suspend,
    .resume = rec_syscore_resume,
    .shutdown = nullptr,
};

// The recording platform and one test device, the machine's devices aside.
struct suspend_case {
    const struct platform_suspend_ops *saved_ops;
    unsigned int cpus;
    struct pm_dev *d;

    bool setup()
    {
        if (!bus_setup())
            return false;
        isolate_dpm_list();
        d = new_dev("sus-d", nullptr);
        if (!d)
            return false;
        pm_runtime_forbid(&d->dev);
        memset(step_ret, 0, sizeof(step_ret));
        memset(&suspend_stats, 0, sizeof(suspend_stats));
        saved_ops = suspend_ops;
        suspend_set_ops(&rec_ops);
        register_syscore_ops(&rec_syscore);
        cpus = num_online_cpus();
        pm_test_level = TEST_NONE;
        log.reset();
        return true;
    }

    void teardown()
    {
        pm_test_level = TEST_NONE;
        unregister_syscore_ops(&rec_syscore);
        suspend_set_ops(saved_ops);
        del_dev(d);
        restore_dpm_list();
        bus_teardown();
    }
};

const char *const DOWN = "begin prepare:sus-d suspend:sus-d prepare late:sus-d noirq:sus-d prepare_late";
const char *const UP = "rnoirq:sus-d early:sus-d finish resume:sus-d complete:sus-d end";

} // namespace

// Each platform step and device phase that fails undoes exactly what went
// before it, and the statistics record the failure.
KTEST(pm_suspend, the_sequence_nests_and_unwinds_from_every_step)
{
    struct row {
        const char *what;
        int step, dev_phase;          // the failing one (-1: none)
        const char *log;
        int failed_suspend, failed_suspend_late;
    } rows[] = {
        { "none", -1, -1,
          "begin prepare:sus-d suspend:sus-d prepare late:sus-d noirq:sus-d prepare_late syscore enter "
          "syscore_resume wake rnoirq:sus-d early:sus-d finish resume:sus-d complete:sus-d end", 0, 0 },
        { "begin", S_BEGIN, -1, "begin end", 0, 0 },
        { "device suspend", -1, 1,
          "begin prepare:sus-d suspend:sus-d recover complete:sus-d end", 1, 0 },
        { "prepare", S_PREPARE, -1,
          "begin prepare:sus-d suspend:sus-d prepare finish resume:sus-d complete:sus-d end", 0, 0 },
        { "device late", -1, 2,
          "begin prepare:sus-d suspend:sus-d prepare late:sus-d finish resume:sus-d complete:sus-d end",
          0, 1 },
        { "prepare_late", S_PREPARE_LATE, -1,
          "begin prepare:sus-d suspend:sus-d prepare late:sus-d noirq:sus-d prepare_late wake "
          "rnoirq:sus-d early:sus-d finish resume:sus-d complete:sus-d end", 0, 0 },
        { "enter", S_ENTER, -1,
          "begin prepare:sus-d suspend:sus-d prepare late:sus-d noirq:sus-d prepare_late syscore enter "
          "syscore_resume wake rnoirq:sus-d early:sus-d finish resume:sus-d complete:sus-d end", 0, 0 },
    };
    for (const row &r : rows) {
        suspend_case c;
        KASSERT(c.setup(), "%s", r.what);
        if (r.step >= 0)
            step_ret[r.step] = -EIO;
        if (r.dev_phase >= 0)
            c.d->sleep_ret[r.dev_phase] = -EIO;
        enter_irqs_off = enter_one_cpu = false;
        syscore_irqs_off = true;
        int expect = (r.step >= 0 || r.dev_phase >= 0) ? -EIO : 0;
        KEXPECT_EQ(pm_suspend(PM_SUSPEND_MEM), expect, "%s", r.what);
        KEXPECT_EQ(strcmp(log.text, r.log), 0, "%s: %s", r.what, log.text);
        if (strstr(r.log, "enter")) {
            KEXPECT(enter_irqs_off && syscore_irqs_off, "%s: interrupts on in the core", r.what);
            KEXPECT(enter_one_cpu, "%s: other CPUs online at enter", r.what);
        }
        KEXPECT_EQ(num_online_cpus(), c.cpus, "%s: CPUs back", r.what);
        KEXPECT(!irqs_disabled());
        KEXPECT_EQ(suspend_stats.success, expect ? 0 : 1, "%s", r.what);
        KEXPECT_EQ(suspend_stats.fail, expect ? 1 : 0, "%s", r.what);
        KEXPECT_EQ(suspend_stats.errno_[0], expect, "%s", r.what);
        KEXPECT_EQ(suspend_stats.failed_suspend, r.failed_suspend, "%s", r.what);
        KEXPECT_EQ(suspend_stats.failed_suspend_late, r.failed_suspend_late, "%s", r.what);
        if (r.dev_phase >= 0)
            KEXPECT_EQ(strcmp(suspend_stats.failed_devs[0], "sus-d"), 0, "%s", r.what);
        c.teardown();
    }
}

// Each test level stops the sequence at its stage, waits and unwinds with
// success: the freezer touches no device, the devices level calls the
// platform's recover, the processors level takes the other CPUs down and
// back without the system-core step.
KTEST(pm_test_levels, each_test_level_stops_at_its_stage)
{
    struct row {
        int level;
        const char *log;
    } rows[] = {
        { TEST_FREEZER, "" },
        { TEST_DEVICES, "begin prepare:sus-d suspend:sus-d recover resume:sus-d complete:sus-d end" },
        { TEST_PLATFORM,
          "begin prepare:sus-d suspend:sus-d prepare late:sus-d noirq:sus-d prepare_late wake "
          "rnoirq:sus-d early:sus-d finish resume:sus-d complete:sus-d end" },
        { TEST_CPUS,
          "begin prepare:sus-d suspend:sus-d prepare late:sus-d noirq:sus-d prepare_late wake "
          "rnoirq:sus-d early:sus-d finish resume:sus-d complete:sus-d end" },
        { TEST_CORE,
          "begin prepare:sus-d suspend:sus-d prepare late:sus-d noirq:sus-d prepare_late syscore "
          "syscore_resume wake rnoirq:sus-d early:sus-d finish resume:sus-d complete:sus-d end" },
    };
    for (const row &r : rows) {
        suspend_case c;
        KASSERT(c.setup(), "%s", pm_tests[r.level]);
        pm_test_level = r.level;
        ktest_console_capture cap;
        KEXPECT_EQ(pm_suspend(PM_SUSPEND_MEM), 0, "%s", pm_tests[r.level]);
        const char *text = cap.finish();
        KEXPECT(strstr(text, "suspend debug: Waiting for 5 seconds.") != nullptr, "%s", pm_tests[r.level]);
        KEXPECT_EQ(strcmp(log.text, r.log), 0, "%s: %s", pm_tests[r.level], log.text);
        if (r.level == TEST_CPUS)
            KEXPECT(strstr(text, "Disabling non-boot CPUs") != nullptr || c.cpus == 1);
        KEXPECT_EQ(num_online_cpus(), c.cpus, "%s: CPUs back", pm_tests[r.level]);
        KEXPECT_EQ(suspend_stats.success, 1, "%s", pm_tests[r.level]);
        c.teardown();
    }
}

namespace {

struct woken {
    struct alarm alarm;
    bool fired;
};

enum alarmtimer_restart note_alarm(struct alarm *a, ktime_t)
{
    WRITE_ONCE(container_of(a, struct woken, alarm)->fired, true);
    return ALARMTIMER_NORESTART;
}

} // namespace

// Suspend to idle returns only after a wake-up event: an alarm timer that
// expires while the machine idles, or a device's event during its own
// suspend, which ends the wait before it starts.
KTEST(pm_suspend, suspend_to_idle_ends_at_a_wakeup_event)
{
    suspend_case c;
    KASSERT(c.setup());
    static struct woken w;
    w.fired = false;
    alarm_init(&w.alarm, ALARM_BOOTTIME, note_alarm);
    alarm_start_relative(&w.alarm, ktime_set(0, 300 * NSEC_PER_MSEC));
    KEXPECT_EQ(pm_suspend(PM_SUSPEND_FREEZE), 0);
    KEXPECT(READ_ONCE(w.fired), "returned before the alarm");
    KEXPECT_EQ(strcmp(log.text, "prepare:sus-d suspend:sus-d late:sus-d noirq:sus-d "
                                "rnoirq:sus-d early:sus-d resume:sus-d complete:sus-d"),
               0, "%s", log.text);
    alarm_cancel(&w.alarm);

    log.reset();
    device_init_wakeup(&c.d->dev, true);
    c.d->wake_in_late = true;
    KEXPECT_EQ(pm_suspend(PM_SUSPEND_FREEZE), 0);
    KEXPECT(strstr(log.text, "late:sus-d noirq:sus-d rnoirq:sus-d") != nullptr, "%s", log.text);
    c.d->wake_in_late = false;
    device_init_wakeup(&c.d->dev, false);
    c.teardown();
}

namespace {

int veto_ret;
int seen_events[8], n_seen;
int veto(struct notifier_block *, unsigned long event, void *)
{
    if (n_seen < 8)
        seen_events[n_seen++] = (int)event;
    return event == PM_SUSPEND_PREPARE ? notifier_from_errno(veto_ret) : NOTIFY_OK;
}
struct notifier_block veto_nb = { veto, nullptr, 0 };

} // namespace

// What is refused before anything is touched, with the error and the
// statistics of a failure.
KTEST(pm_suspend, refusals)
{
    suspend_case c;
    KASSERT(c.setup());
    // The test level leaves no room for the processors in suspend to idle.
    pm_test_level = TEST_CORE;
    KEXPECT_EQ(pm_suspend(PM_SUSPEND_FREEZE), -ENODEV);
    pm_test_level = TEST_NONE;
    KEXPECT_EQ(pm_suspend(PM_SUSPEND_ON), -EINVAL);
    KEXPECT_EQ(pm_suspend(PM_SUSPEND_MAX), -EINVAL);
    KEXPECT_EQ(pm_suspend(PM_SUSPEND_STANDBY), -ENODEV);
    suspend_set_ops(nullptr);
    KEXPECT_EQ(pm_suspend(PM_SUSPEND_MEM), -ENODEV);
    suspend_set_ops(&rec_ops);
    KEXPECT_EQ(strcmp(log.text, ""), 0, "%s", log.text);

    // A platform without an entry: refused before anything is prepared, so
    // the chain hears no end (and the console is not switched back).
    static struct platform_suspend_ops no_enter_ops;
    no_enter_ops = rec_ops;
    no_enter_ops.enter = nullptr;
    suspend_set_ops(&no_enter_ops);
    n_seen = 0;
    veto_ret = 0;
    register_pm_notifier(&veto_nb);
    KEXPECT_EQ(pm_suspend(PM_SUSPEND_MEM), -EPERM);
    unregister_pm_notifier(&veto_nb);
    KEXPECT_EQ(n_seen, 0, "the chain heard %d events", n_seen);
    suspend_set_ops(&rec_ops);

    // Another transition holds the lock.
    mutex_lock(&pm_mutex);
    KEXPECT_EQ(pm_suspend(PM_SUSPEND_MEM), -EBUSY);
    mutex_unlock(&pm_mutex);

    // A notifier's veto: no task is frozen, the chain still hears the end.
    veto_ret = -EACCES;
    n_seen = 0;
    register_pm_notifier(&veto_nb);
    KEXPECT_EQ(pm_suspend(PM_SUSPEND_MEM), -EACCES);
    unregister_pm_notifier(&veto_nb);
    KEXPECT_EQ(n_seen, 2);
    KEXPECT_EQ(seen_events[0], PM_SUSPEND_PREPARE);
    KEXPECT_EQ(seen_events[1], PM_POST_SUSPEND);
    KEXPECT_EQ(strcmp(log.text, ""), 0, "%s", log.text);
    KEXPECT(!pm_freezing);
    // The errno ring: the newest is the slot before the next.
    // Out-of-range states are refused before the statistics.
    KEXPECT_EQ(suspend_stats.fail, 6);
    KEXPECT_EQ(suspend_stats.errno_[(suspend_stats.last_failed_errno + 1) % REC_FAILED_NUM], -EACCES);
    KEXPECT_EQ(suspend_stats.errno_[suspend_stats.last_failed_errno], -EBUSY);
    c.teardown();
}

namespace {

int refuser_fn(void *)
{
    set_freezable();
    while (!kthread_should_stop())
        schedule_timeout_uninterruptible(1);
    return 0;
}

} // namespace

// A wake-up event while tasks freeze aborts the freeze at once, without
// the dump of the tasks that did not freeze.
KTEST(freezer_pm, a_wakeup_event_aborts_freezing)
{
    struct wakeup_source *ws = wakeup_source_register("freeze-abort");
    KASSERT(ws);
    struct task_struct *t = kthread_run(refuser_fn, nullptr, "pm-refuser");
    KASSERT(!IS_ERR(t));
    unsigned int cnt;
    KASSERT(pm_get_wakeup_count(&cnt, false));
    KASSERT(pm_save_wakeup_count(cnt));
    // Asking pm_wakeup_pending here would use the event up.
    __pm_wakeup_event(ws, 0);
    ktest_console_capture cap;
    KEXPECT_EQ(freeze_processes(), 0);
    KEXPECT_EQ(freeze_kernel_threads(), -EBUSY);
    thaw_processes();
    const char *text = cap.finish();
    KEXPECT(strstr(text, "Freezing of tasks aborted after") != nullptr, "%s", text);
    KEXPECT(strstr(text, "pm-refuser") == nullptr, "a task dump: %s", text);
    events_check_enabled = false;
    kthread_stop(t);
    wakeup_source_unregister(ws);
}

// The console moves to the last virtual console for sleep unless every
// driver that registered says its device needs no switch.
KTEST(pm_suspend, console_switch_bookkeeping)
{
    static struct device a, b;
    pm_vt_switch_required(&a, false);
    pm_vt_switch_required(&b, false);
    int fg = fg_console;
    KEXPECT_EQ(pm_prepare_console(), 0);
    KEXPECT_EQ(fg_console, fg, "switched though nobody needs it");
    pm_restore_console();
    // An update of a registered device, not a second entry.
    pm_vt_switch_required(&b, true);
    KEXPECT_EQ(pm_prepare_console(), 0);
    KEXPECT_EQ(fg_console, MAX_NR_CONSOLES - 1);
    pm_restore_console();
    KEXPECT_EQ(fg_console, fg);
    pm_vt_switch_unregister(&b);
    KEXPECT_EQ(pm_prepare_console(), 0);
    KEXPECT_EQ(fg_console, fg);
    pm_restore_console();
    pm_vt_switch_unregister(&a);
}

// Without a persistent clock of the time keeping's own, rtc0 measures the
// sleep: a clock moved 10 s on while "asleep" puts about 10 s into boot
// time and the wall clock, none into monotonic time.
KTEST(pm_suspend, rtc0_measures_the_sleep_without_a_persistent_clock)
{
    struct rtc_device *rtc = rtc_class_open("rtc0");
    KASSERT(rtc, "no rtc0");
    const struct dev_pm_ops *ops = rtc->dev.class_->pm;
    KASSERT(ops && ops->suspend && ops->resume);
    bool had = persistent_clock_exist;
    persistent_clock_exist = false;
    s64 off0 = ktime_to_ns(ktime_get_boottime()) - ktime_to_ns(ktime_get());
    s64 t0 = ktime_to_ns(ktime_get());
    KEXPECT_EQ(ops->suspend(&rtc->dev), 0);
    struct rtc_time tm;
    unsigned long secs = 0;
    KASSERT(rtc_read_time(rtc, &tm) == 0);
    rtc_tm_to_time(&tm, &secs);
    rtc_time_to_tm(secs + 10, &tm);
    KASSERT(rtc_set_time(rtc, &tm) == 0);
    KEXPECT_EQ(ops->resume(&rtc->dev), 0);
    s64 slept = ktime_to_ns(ktime_get_boottime()) - ktime_to_ns(ktime_get()) - off0;
    // rtc0 also counted the time the case took between the two calls,
    // which a loaded host stretches.
    s64 between = ktime_to_ns(ktime_get()) - t0;
    // rtc0 counts whole seconds (10 s, 11 if its second turned meanwhile),
    // and the measure gives up the system clock's lead over rtc0 (its
    // change since the last sleep, the drift kept) when under 2 s either
    // way: the system clock, set from rtc0's whole seconds at start-up and
    // after each sleep, may well lag behind it.
    KEXPECT(slept >= 7 * (s64)NSEC_PER_SEC && slept <= 13 * (s64)NSEC_PER_SEC + between,
            "%lld ns, %lld ns between the calls", (long long)slept, (long long)between);
    KEXPECT_EQ(rtc_hctosys_ret, 0);
    persistent_clock_exist = had;
    // Both clocks back where they were.
    KASSERT(rtc_read_time(rtc, &tm) == 0);
    rtc_tm_to_time(&tm, &secs);
    rtc_time_to_tm(secs - 10, &tm);
    rtc_set_time(rtc, &tm);
    struct timespec now;
    getnstimeofday(&now);
    now.tv_sec -= 10;
    do_settimeofday(&now);
    rtc_class_close(rtc);
}

namespace {
const struct rtc_class_ops *rtc0_ops;
long rtc0_shift;

// rtc0's driver failing a read after filling in a valid time rtc0_shift
// seconds off the clock's.
int rtc0_failing_read(struct device *dev, struct rtc_time *tm)
{
    if (int err = rtc0_ops->read_time(dev, tm); err)
        return err;
    unsigned long secs = 0;
    rtc_tm_to_time(tm, &secs);
    rtc_time_to_tm(secs + rtc0_shift, tm);
    return -EIO;
}

void rtc_set_ops(struct rtc_device *rtc, const struct rtc_class_ops *ops)
{
    mutex_lock(&rtc->ops_lock);
    rtc->ops = ops;
    mutex_unlock(&rtc->ops_lock);
}
} // namespace

// A suspend that cannot read rtc0 has nothing to measure the sleep
// against, and a resume that cannot read it has no end to measure it to:
// whatever time the failing driver left, no sleep goes into boot time and
// the system clock does not count as set from rtc0. The next good pair
// measures again.
KTEST(pm_suspend, rtc0_read_errors_measure_no_sleep)
{
    struct rtc_device *rtc = rtc_class_open("rtc0");
    KASSERT(rtc, "no rtc0");
    const struct dev_pm_ops *ops = rtc->dev.class_->pm;
    KASSERT(ops && ops->suspend && ops->resume);
    bool had = persistent_clock_exist;
    persistent_clock_exist = false;
    static struct rtc_class_ops failing;
    mutex_lock(&rtc->ops_lock);
    rtc0_ops = rtc->ops;
    failing = *rtc0_ops;
    failing.read_time = rtc0_failing_read;
    mutex_unlock(&rtc->ops_lock);
    static const struct {
        bool suspend_fails, resume_fails;
        long shift;
    } cases[] = {
        { true, false, -1000 },     // a snapshot 1000 s back
        { false, true, 1000 },      // a wake-up 1000 s on
        { true, true, 0 },
    };
    for (const auto &c : cases) {
        ktime_t real, boot0, boot1, tai;
        ktime_get_update_offsets(&real, &boot0, &tai);
        rtc0_shift = c.shift;
        rtc_set_ops(rtc, c.suspend_fails ? &failing : rtc0_ops);
        KEXPECT_EQ(ops->suspend(&rtc->dev), 0);
        rtc_set_ops(rtc, c.resume_fails ? &failing : rtc0_ops);
        KEXPECT_EQ(ops->resume(&rtc->dev), 0);
        rtc_set_ops(rtc, rtc0_ops);
        ktime_get_update_offsets(&real, &boot1, &tai);
        KEXPECT_EQ(boot1.tv64, boot0.tv64, "suspend %s, resume %s: %lld ns slept",
                   c.suspend_fails ? "fails" : "reads", c.resume_fails ? "fails" : "reads",
                   (long long)(boot1.tv64 - boot0.tv64));
        KEXPECT_EQ(rtc_hctosys_ret, -ENODEV);
    }
    KEXPECT_EQ(ops->suspend(&rtc->dev), 0);
    KEXPECT_EQ(ops->resume(&rtc->dev), 0);
    KEXPECT_EQ(rtc_hctosys_ret, 0);
    persistent_clock_exist = had;
    rtc_class_close(rtc);
}

// The boot's "acpi_sleep=s3_beep,nonvs_s3": whole words, so suspend saves
// no NVS memory and hibernation still does. A wake-up header that is not
// ours refuses S3 before anything is saved or written.
KTEST(pm_suspend, acpi_sleep_words_and_the_wakeup_header)
{
    // The words only in the boot that gives them (ktest-pm-q35-smp4).
    if (strstr(boot_command_line, "acpi_sleep=s3_beep,nonvs_s3")) {
        KEXPECT_EQ(acpi_realmode_flags, 4ul);
        KEXPECT(nvs_nosave_s3);
        KEXPECT(!nvs_nosave, "nonvs_s3 taken for nonvs");
        KEXPECT(!old_suspend_ordering && !nosigcheck);
    }
    KASSERT(real_mode_header);
    auto *header = (struct wakeup_header *)__va(real_mode_header->wakeup_header);
    KEXPECT_EQ(header->signature, (u32)WAKEUP_HEADER_SIGNATURE);
    header->signature ^= 1;
    ktest_console_capture cap;
    KEXPECT_EQ(x86_acpi_suspend_lowlevel(), -EINVAL);
    KEXPECT(strstr(cap.finish(), "wakeup header does not match") != nullptr);
    header->signature ^= 1;
    KEXPECT_EQ(saved_magic, 0ul);
}

namespace {

int hook_ret, hook_calls;
u8 hook_state;
u32 hook_a;
int record_sleep(u8 state, u32 pm1a, u32)
{
    hook_calls++;
    hook_state = state;
    hook_a = pm1a;
    return hook_ret;
}

} // namespace

// A layer below the kernel gets the sleep register values just before
// they are written: its positive answer means it slept the machine (the
// kit writes nothing), a negative one fails the entry.
KTEST(pm_suspend, a_lower_layer_takes_over_the_sleep_register_write)
{
    u8 a, b;
    if (ACPI_FAILURE(acpi_get_sleep_type_data(ACPI_STATE_S3, &a, &b)))
        return;     // no S3 on this machine
    acpi_os_set_prepare_sleep(record_sleep);
    struct row { int ret; acpi_status want; } rows[] = { { 1, AE_OK }, { -1, AE_ERROR } };
    for (const row &r : rows) {
        hook_ret = r.ret;
        hook_calls = 0;
        KEXPECT_EQ(acpi_enter_sleep_state_prep(ACPI_STATE_S3), AE_OK);
        KEXPECT_EQ(acpi_enter_sleep_state(ACPI_STATE_S3), r.want, "hook %d", r.ret);
        acpi_leave_sleep_state_prep(ACPI_STATE_S3);
        acpi_leave_sleep_state(ACPI_STATE_S3);
        KEXPECT_EQ(hook_calls, 1);
        KEXPECT_EQ(hook_state, ACPI_STATE_S3);
        KEXPECT(hook_a & ACPI_BITMASK_SLEEP_ENABLE);
        KEXPECT_EQ((hook_a & ACPI_BITMASK_SLEEP_TYPE) >> ACPI_BITPOSITION_SLEEP_TYPE, (u32)a);
    }
    acpi_os_set_prepare_sleep(nullptr);
}
