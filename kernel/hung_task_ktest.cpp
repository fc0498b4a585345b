// The hung-task detector with a one-second period: a task asleep
// uninterruptibly for two checks is reported with the detector's lines, a
// killable sleeper beside it never is.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/hung_task.h>
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/bitops.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include "ktest/kernel_sysctl.h"

namespace {

struct sleeper {
    long state;
    bool release;
};

// Sleeps in `state` until released.
int sleeper_fn(void *arg)
{
    auto *s = (sleeper *)arg;
    for (;;) {
        set_current_state(s->state);
        if (READ_ONCE(s->release))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return wait_for_stop();
}

// For a case's lifetime: the detector reports every hung task (other
// tests' sleepers may be reported first) and looks even after an earlier
// case's deliberate oops, which otherwise turns the checks off.
struct detector_on {
    int warnings = sysctl_hung_task_warnings;
    bool died = test_taint(TAINT_DIE);
    detector_on()
    {
        sysctl_hung_task_warnings = -1;
        clear_bit(TAINT_DIE, &tainted_mask);
    }
    ~detector_on()
    {
        sysctl_hung_task_warnings = warnings;
        if (died)
            set_bit(TAINT_DIE, &tainted_mask);
    }
};

void release(struct task_struct *t, sleeper *s)
{
    WRITE_ONCE(s->release, true);
    wake_up_process(t);
    kthread_stop(t);
}

} // namespace

KTEST(hung_task, reports_uninterruptible_sleeper_not_killable_one)
{
    detector_on on;
    char old_timeout[24];
    snprintf(old_timeout, sizeof old_timeout, "%lu", sysctl_hung_task_timeout_secs);

    ktest_console_capture cap;
    // The killable one first: every check walks it before the other, so
    // when the other is reported it has been looked at just as often.
    sleeper killable = { TASK_KILLABLE, false }, hung = { TASK_UNINTERRUPTIBLE, false };
    struct task_struct *k = kthread_run(sleeper_fn, &killable, "kt_killable");
    struct task_struct *h = kthread_run(sleeper_fn, &hung, "kt_hung");
    KASSERT(!IS_ERR(k) && !IS_ERR(h));
    wait_until_asleep(k);
    wait_until_asleep(h);

    // The detector sleeps for 120 seconds: the write must wake it.
    KEXPECT_EQ(ktest_sysctl::write("hung_task_timeout_secs", "1"), 0);
    char want[80];
    snprintf(want, sizeof want, "INFO: task kt_hung:%d blocked for more than 1 seconds.", h->pid);
    // The report's lines come one after the other from the detector's
    // thread: wait for its last one too before the capture ends.
    static const char disables[] =
        "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.";
    KEXPECT(sleep_until([&] { return cap.contains(want) && cap.contains(disables); }, 60),
            "no whole report of %s", want);
    KEXPECT_EQ(ktest_sysctl::write("hung_task_timeout_secs", old_timeout), 0);

    release(k, &killable);
    release(h, &hung);
    const char *text = cap.finish();
    KEXPECT(!strstr(text, "INFO: task kt_killable:"), "a killable sleeper was reported");
    KEXPECT(strstr(text, disables) != nullptr);
}

KTEST(hung_task, timeout_bounds)
{
    const unsigned long saved = sysctl_hung_task_timeout_secs;
    const struct {
        const char *text;
        int err;
        unsigned long value;
    } rows[] = {
        { "8589934", 0, 8589934 },      // the most seconds whose jiffies fit a long
        { "8589935", 0, 8589934 },      // out of range: skipped, kept
        { "0", 0, 0 },
        { "-1", 0, 0 },
        { "300", 0, 300 },
    };
    for (const auto &r : rows) {
        KEXPECT_EQ(ktest_sysctl::write("hung_task_timeout_secs", r.text), r.err, "%s", r.text);
        KEXPECT_EQ(sysctl_hung_task_timeout_secs, r.value, "%s", r.text);
    }
    char text[24];
    snprintf(text, sizeof text, "%lu", saved);
    KEXPECT_EQ(ktest_sysctl::write("hung_task_timeout_secs", text), 0);
}
