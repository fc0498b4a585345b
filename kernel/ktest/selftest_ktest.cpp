// The runner's own checks: suites that must NOT pass. "ktest=all" skips
// suites named ktest_selftest_*; the host-side runner tests select them by
// name and expect the runner to report each as a failure.
#include <tovra/kernel.h>
#include <tovra/compiler.h>
#include <tovra/bug.h>
#include <tovra/gfp.h>
#include <tovra/init.h>
#include <tovra/mm.h>
#include <tovra/ktest.h>
#include <tovra/console.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/cpumask.h>
#include <tovra/sched.h>
#include <x86/irqflags.h>
#include <tovra/timer.h>
#include <tovra/reboot.h>

KTEST(ktest_selftest_pass, passes)
{
    KEXPECT_EQ(1 + 1, 2);
}

namespace {

DECLARE_COMPLETION(console_taken);

int hold_console_a_while(void *)
{
    console_lock();
    complete(&console_taken);
    msleep(300);
    console_unlock();
    return 0;
}

} // namespace

// The verdict lines are logged while another task holds the console lock:
// they must still reach the console before the machine ends.
KTEST(ktest_selftest_pass, verdict_waits_for_a_console_lock_holder)
{
    KASSERT(!IS_ERR(kthread_run(hold_console_a_while, nullptr, "console_holder")));
    wait_for_completion(&console_taken);
}

KTEST(ktest_selftest_fail, fails_on_purpose)
{
    KEXPECT_EQ(1 + 1, 3, "a deliberate failure");
}

KTEST(ktest_selftest_panic, panics_on_purpose)
{
    panic("ktest self-test: deliberate panic");
}

namespace {

// Halts with interrupts off: stuck for good without keeping a host
// processor busy until the runner's time-out (an NMI returns to the loop).
noinline void spin_for_ever()
{
    asm volatile("cli");
    for (;;)
        native_halt();
}

} // namespace

KTEST(ktest_selftest_hang, hangs_on_purpose)
{
    spin_for_ever();
}

// Reports the framework must hold against a case: an undeclared warning,
// bad page or taint, and a declared warning that never comes. Only
// "declared_warning_comes" passes.
KTEST(ktest_selftest_reports, declared_warning_comes)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    WARN(1, "ktest self-test: a declared warning\n");
}

KTEST(ktest_selftest_reports, undeclared_warning)
{
    WARN_ON(1);
}

namespace {
DECLARE_COMPLETION(warned_once);

int warn_once_here(void *)
{
    WARN_ONCE(1, "ktest self-test: a warning once, from another CPU\n");
    complete(&warned_once);
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}
} // namespace

// A warning of the _ONCE kind from another thread on the last CPU counts
// for the case during which it came.
KTEST(ktest_selftest_reports, undeclared_warning_once_on_another_cpu)
{
    struct task_struct *t = kthread_create(warn_once_here, nullptr, "warn_once");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, (unsigned int)cpumask_last(cpu_online_mask));
    wake_up_process(t);
    wait_for_completion(&warned_once);
    kthread_stop(t);
}

KTEST(ktest_selftest_reports, undeclared_bad_page)
{
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    __free_page(page);
    __free_page(page);
}

KTEST(ktest_selftest_reports, undeclared_taint)
{
    add_taint(TAINT_FLAGS_COUNT - 1, LOCKDEP_STILL_OK);
}

KTEST(ktest_selftest_reports, declared_warning_missing)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
}

// A warning during start-up, before any case runs, when the command line
// asks for it: the run must fail although every case passes.
static int __init selftest_warn_at_boot(char *s)
{
    (void)s;
    WARN(1, "ktest self-test: a warning during start-up\n");
    return 1;
}
__setup("ktest_selftest_warn_at_boot", selftest_warn_at_boot);

// Powers the machine off (run by name only) while another task holds the
// console lock: "reboot: Power down" must still reach the console.
KTEST(fatal_power_off_console_locked, the_last_line_waits_for_the_holder)
{
    KASSERT(!IS_ERR(kthread_run(hold_console_a_while, nullptr, "console_holder")));
    wait_for_completion(&console_taken);
    kernel_power_off();
}
