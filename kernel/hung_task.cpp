// The hung-task detector: "khungtaskd" wakes once per period and reports
// the tasks that slept uninterruptibly through a whole period without
// being switched in once: a lost wake-up or a dead device.
#include <tovra/hung_task.h>
#include <tovra/watchdog.h>
#include <tovra/atomic.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/freezer.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/kthread.h>
#include <tovra/notifier.h>
#include <tovra/panic.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/sysctl.h>
#include <tovra/utsname.h>
#include <x86/apic.h>
#include <trace/events/sched.h>

// The walk leaves its RCU section this often, so that a long task list
// never holds off grace periods.
#define HUNG_TASK_BATCHING 1024

extern "C" {

unsigned int sysctl_hung_task_panic;
int sysctl_hung_task_check_count = 32768;
unsigned long sysctl_hung_task_timeout_secs = 120;
int sysctl_hung_task_warnings = 10;

int did_panic;
atomic_t reset_hung_task = ATOMIC_INIT(0);
struct task_struct *watchdog_task;

static int hung_task_panic(struct notifier_block *, unsigned long, void *)
{
    did_panic = 1;
    return NOTIFY_DONE;
}

struct notifier_block panic_block = {
    .notifier_call = hung_task_panic,
    .next = nullptr,
    .priority = 0,
};

} // extern "C"

namespace {

void check_hung_task(struct task_struct *t, unsigned long timeout)
{
    unsigned long switch_count = t->nvcsw + t->nivcsw;
    // Frozen on purpose, or told to be skipped by the freezer.
    if (unlikely(t->flags & (PF_FROZEN | PF_FREEZER_SKIP)))
        return;
    // Never switched out: it has not run yet, so it cannot have hung.
    if (unlikely(!switch_count))
        return;
    if (switch_count != t->last_switch_count) {
        t->last_switch_count = switch_count;
        return;
    }
    trace_sched_process_hang(t);
    if (!sysctl_hung_task_warnings)
        return;
    if (sysctl_hung_task_warnings > 0)
        sysctl_hung_task_warnings--;

    const char *version = init_utsname()->version;
    printk(KERN_ERR "INFO: task %s:%d blocked for more than %ld seconds.\n", t->comm, t->pid,
           (long)timeout);
    printk(KERN_ERR "      %s %s %.*s\n", print_tainted(), init_utsname()->release,
           (int)strcspn(version, " "), version);
    printk(KERN_ERR "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\""
                    " disables this message.\n");
    sched_show_task(t);
    // The report is long: it is no lockup.
    touch_nmi_watchdog();
    if (sysctl_hung_task_panic) {
        arch_trigger_all_cpu_backtrace();
        panic("hung_task: blocked tasks");
    }
}

// Leaves the RCU section for a moment with g and t held; false when either
// died meanwhile (the walk cannot go on from it).
bool rcu_lock_break(struct task_struct *g, struct task_struct *t)
{
    get_task_struct(g);
    get_task_struct(t);
    rcu_read_unlock();
    cond_resched();
    rcu_read_lock();
    bool can_cont = pid_alive(g) && pid_alive(t);
    put_task_struct(t);
    put_task_struct(g);
    return can_cont;
}

void check_hung_uninterruptible_tasks(unsigned long timeout)
{
    int max_count = sysctl_hung_task_check_count;
    int batch_count = HUNG_TASK_BATCHING;
    // An oops or a panic leaves tasks blocked for ever: nothing to learn.
    if (test_taint(TAINT_DIE) || did_panic)
        return;
    struct task_struct *g, *t;
    rcu_read_lock();
    do_each_thread(g, t) {
        if (!max_count--)
            goto unlock;
        if (!--batch_count) {
            batch_count = HUNG_TASK_BATCHING;
            if (!rcu_lock_break(g, t))
                goto unlock;
        }
        // Exactly uninterruptible: killable sleepers are not checked.
        if (READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE)
            check_hung_task(t, timeout);
    } while_each_thread(g, t);
unlock:
    rcu_read_unlock();
}

long timeout_jiffies(unsigned long timeout)
{
    // 0 sleeps without limit: the checks are off.
    return timeout ? (long)(timeout * HZ) : MAX_SCHEDULE_TIMEOUT;
}

int watchdog(void *)
{
    set_user_nice(current, 0);
    for (;;) {
        unsigned long timeout = READ_ONCE(sysctl_hung_task_timeout_secs);
        // Woken early by a new setting: a whole new period.
        while (schedule_timeout_interruptible(timeout_jiffies(timeout)))
            timeout = READ_ONCE(sysctl_hung_task_timeout_secs);
        if (atomic_xchg(&reset_hung_task, 0))
            continue;
        check_hung_uninterruptible_tasks(timeout);
    }
    return 0;
}

} // namespace

extern "C" {

void reset_hung_task_detector(void)
{
    atomic_set(&reset_hung_task, 1);
}
EXPORT_SYMBOL_GPL(reset_hung_task_detector);

int proc_dohung_task_timeout_secs(struct ctl_table *table, int write, user_ptr<void> buffer,
                                  size_t *lenp, loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    struct task_struct *task = READ_ONCE(watchdog_task);
    if (!IS_ERR_OR_NULL(task))
        wake_up_process(task);
    return ret;
}

} // extern "C"

static int __init hung_task_panic_setup(char *str)
{
    unsigned long value;
    if (!kstrtoul(str, 0, &value))
        sysctl_hung_task_panic = (unsigned int)value;
    return 1;
}
__setup("hung_task_panic=", hung_task_panic_setup);

extern "C" {

static int __init hung_task_init(void)
{
    atomic_notifier_chain_register(&panic_notifier_list, &panic_block);
    WRITE_ONCE(watchdog_task, kthread_run(watchdog, nullptr, "khungtaskd"));
    return 0;
}
module_init(hung_task_init);

} // extern "C"
