// Taints and the lock-debugging switch.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/debug_locks.h>
#include <tovra/panic.h>
#include <tovra/reboot.h>
#include <tovra/string.h>
#include <tovra/notifier.h>
#include <tovra/console.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/cpumask.h>

// A taint that makes lock debugging unreliable switches it off; one that
// keeps it reliable leaves it on. Both set their bit.
KTEST(taint, unreliable_taint_turns_lock_debugging_off)
{
    KTEST_EXPECT_REPORTS(KTEST_TAINT, 2);
    KASSERT(debug_locks == 1);
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
    KEXPECT_EQ(debug_locks, 1);
    KEXPECT(tainted_mask & (1UL << TAINT_WARN));
    add_taint(TAINT_WARN, LOCKDEP_NOW_UNRELIABLE);
    KEXPECT_EQ(debug_locks, 0);
}

// One character per flag of the table, in table order; bit 0 has none.
KTEST(taint, print_tainted_shows_one_letter_per_flag)
{
    const struct {
        unsigned long mask;
        const char *text;
    } cases[] = {
        { 0, "Not tainted" },
        { 1UL << TAINT_WARN, "Tainted:         W   " },
        { 1UL << TAINT_DIE | 1UL << TAINT_FORCED_MODULE, "Tainted: F     D     " },
        { 1UL << TAINT_PROPRIETARY_MODULE, "Tainted:             " },
        { (1UL << TAINT_FLAGS_COUNT) - 1, "Tainted: FSRMBUDAWCIO" },
    };
    unsigned long saved = tainted_mask;
    for (const auto &c : cases) {
        tainted_mask = c.mask;
        const char *text = print_tainted();
        KEXPECT(!strcmp(text, c.text), "mask %#lx: '%s' vs '%s'", c.mask, text, c.text);
        KEXPECT_EQ(get_taint(), c.mask);
    }
    tainted_mask = saved;
}

static noinline int warn_once_site(void)
{
    return WARN_ON_ONCE(true);
}

// The report comes once, names its caller, taints with W; the condition is
// returned every time.
KTEST(taint, warn_on_once_reports_once_and_taints)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    unsigned long saved = tainted_mask;
    tainted_mask = 0;
    ktest_console_capture cap;
    int fired = 0;
    for (int i = 0; i < 3; i++)
        fired += warn_once_site();
    const char *out = cap.finish();
    unsigned long mask = tainted_mask;
    const char *taint_text = print_tainted();
    tainted_mask = saved;

    KEXPECT_EQ(fired, 3);
    KEXPECT_EQ(mask, 1UL << TAINT_WARN);
    KEXPECT(!strcmp(taint_text, "Tainted:         W   "), "%s", taint_text);
    const char *w = strstr(out, "WARNING: CPU: 0 PID: ");
    KASSERT(w, "no report");
    KEXPECT(!strstr(w + 1, "WARNING: CPU:"), "reported twice");
    KEXPECT(strstr(w, "panic_ktest.cpp:"), "no file");
    KEXPECT(strstr(out, "------------[ cut here ]------------"));
    KEXPECT(strstr(out, "Call Trace:"));
    KEXPECT(strstr(out, "---[ end trace "));
}

KTEST(taint, end_marker_counts_reports)
{
    u64 before = oops_id;
    char want[48];
    snprintf(want, sizeof(want), "---[ end trace %016llx ]---", (unsigned long long)before + 1);
    ktest_console_capture cap;
    print_oops_end_marker();
    KEXPECT(strstr(cap.finish(), want), "%s", want);
    KEXPECT_EQ(oops_id, before + 1);
    // The late init call counted once before the first report.
    KEXPECT(before >= 1);
}

// Ends the machine: run by name only (cmake/tests.cmake checks the output).
static int panic_ktest_notifier(struct notifier_block *, unsigned long event, void *text)
{
    printk(KERN_EMERG "ktest: panic notifier saw event %lu '%s'\n", event, (const char *)text);
    return NOTIFY_DONE;
}

static struct notifier_block panic_ktest_nb = { panic_ktest_notifier, nullptr, 0 };

KTEST(fatal_panic, panic_runs_the_notifier_chain)
{
    atomic_notifier_chain_register(&panic_notifier_list, &panic_ktest_nb);
    panic("ktest: deliberate panic %d", 42);
}

// From preemptible code the CPU number is reported once per call; bound to
// the CPU (a migrate-disabled section) or non-preemptible, nothing is said.
KTEST(taint, smp_processor_id_check_reports_only_preemptible_use)
{
    // The test thread may run on more than one CPU: its number is unstable.
    // The second one is offline, so that it does not move between readings.
    int off = ktest_offline_cpu();
    KASSERT(off > 0);
    struct cpumask two = {};
    cpumask_set_cpu(0, &two);
    cpumask_set_cpu(off, &two);
    KASSERT(set_cpus_allowed_ptr(current, &two) == 0);
    KASSERT(!cpumask_equal(tsk_cpus_allowed(current), cpumask_of(raw_smp_processor_id())));
    int cpu;
    {
        ktest_console_capture cap;
        preempt_disable();
        cpu = debug_smp_processor_id();
        preempt_enable();
        migrate_disable();
        cpu |= debug_smp_processor_id();
        migrate_enable();
        KEXPECT(!strstr(cap.finish(), "BUG: using smp_processor_id()"));
    }
    KEXPECT_EQ(cpu, raw_smp_processor_id());
    ktest_console_capture cap;
    KEXPECT_EQ(debug_smp_processor_id(), raw_smp_processor_id());
    const char *out = cap.finish();
    char want[96];
    snprintf(want, sizeof(want), "BUG: using smp_processor_id() in preemptible [00000000 00000000] code: %s/%d",
             current->comm, current->pid);
    KEXPECT(strstr(out, want), "%s", want);
    KEXPECT(strstr(out, "caller is "));
}

// With pause_on_oops one CPU alone counts the pause down at the end of its
// report; meanwhile oops_may_print says no.
KTEST(taint, pause_on_oops_holds_reports_back_then_releases)
{
    int saved = pause_on_oops;
    pause_on_oops = 1;
    oops_enter();
    KEXPECT(!oops_may_print());
    ktest_console_capture cap;
    oops_exit();
    KEXPECT(oops_may_print());
    KEXPECT(strstr(cap.finish(), "---[ end trace "));
    pause_on_oops = saved;
}

// No pause, or a pause the parameter's writer made negative, holds nothing
// back and never counts: each report passes at once.
KTEST(taint, pause_on_oops_of_zero_or_less_holds_nothing_back)
{
    int saved = pause_on_oops;
    const int pauses[] = { 0, -1, -1000 };
    for (int pause : pauses) {
        pause_on_oops = pause;
        oops_enter();
        KEXPECT(oops_may_print(), "pause %d", pause);
        ktest_console_capture cap;
        oops_exit();
        KEXPECT(oops_may_print(), "pause %d", pause);
        KEXPECT(strstr(cap.finish(), "---[ end trace "), "pause %d", pause);
    }
    pause_on_oops = saved;
}

// A time-out of some weeks still waits, blinking, before the restart: the
// first blink restarts the machine at once.
static long panic_ktest_blink_restarts(int state)
{
    printk(KERN_EMERG "ktest: panic blink %d during the wait\n", state);
    console_flush_pending();
    emergency_restart();
    return 0;
}

KTEST(fatal_panic_long_wait, panic_waits_for_a_time_out_of_weeks)
{
    panic_blink = panic_ktest_blink_restarts;
    panic("ktest: panic with a long time-out");
}

// A panic while the console lock is held (by the code it interrupted, say)
// still reaches the consoles.
KTEST(fatal_panic_console_locked, panic_prints_past_a_held_console_lock)
{
    console_lock();
    panic("ktest: panic with the console locked");
}
