// The console lock in thread context: one holder at a time, waiters sleep
// until it is released, and suspended consoles hold their records back.
#include <tovra/ktest.h>
#include <tovra/console.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/string.h>
#include <tovra/ktest_threads.h>

namespace {

struct locker_ctx {
    struct completion started;
    atomic_t locked;
};

int locker_fn(void *data)
{
    auto *c = (struct locker_ctx *)data;
    complete(&c->started);
    console_lock();
    atomic_inc(&c->locked);
    console_unlock();
    return wait_for_stop();
}

} // namespace

KTEST(console, lock_waiters_sleep_until_the_holder_unlocks)
{
    static struct locker_ctx c;
    struct task_struct *t[3];

    init_completion(&c.started);
    atomic_set(&c.locked, 0);
    console_lock();
    KEXPECT(is_console_locked());
    KEXPECT_EQ(console_trylock(), 0);
    for (int i = 0; i < 3; i++) {
        t[i] = kthread_run(locker_fn, &c, "conlock/%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    // Each started, then went to sleep: the only sleep left is the lock's.
    for (int i = 0; i < 3; i++)
        wait_for_completion(&c.started);
    for (int i = 0; i < 3; i++)
        wait_until_asleep(t[i]);
    KEXPECT_EQ(atomic_read(&c.locked), 0);
    console_unlock();
    for (int i = 0; i < 3; i++)
        kthread_stop(t[i]);
    KEXPECT_EQ(atomic_read(&c.locked), 3);
    KEXPECT(!is_console_locked());
    KEXPECT_EQ(console_trylock(), 1);
    console_unlock();
}

KTEST(console, suspended_consoles_print_the_backlog_on_resume)
{
    if (!console_suspend_enabled)
        return;
    ktest_console_capture cap;
    suspend_console();
    KEXPECT_EQ(console_trylock(), 0);
    size_t before = cap.captured_bytes();
    printk(KERN_ERR "held back while suspended\n");
    console_lock();             // returns without the right to print
    KEXPECT(!is_console_locked());
    console_unlock();
    KEXPECT_EQ(cap.captured_bytes(), before);
    resume_console();
    const char *out = cap.finish();
    const char *sus = strstr(out, "Suspending console(s)");
    const char *held = strstr(out, "held back while suspended");
    KEXPECT(sus && held && sus < held, "captured: %s", out);
}
