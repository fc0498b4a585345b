// The console lock in thread context: one holder at a time, waiters sleep
// until it is released, and suspended consoles hold their records back;
// lines printed where the lock cannot be taken still reach the consoles.
#include <tovra/ktest.h>
#include <tovra/console.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/string.h>
#include <tovra/ktest_threads.h>
#include <tovra/smp.h>
#include <tovra/kernel.h>
#include <tovra/irq_work.h>
#include <tovra/percpu.h>
#include <tovra/pause_point.h>
#include "internal.h"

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

namespace {

struct irq_line {
    char text[48];
    bool queued;        // the CPU's deferred work was queued by the printk
};

// Hard-interrupt context, where the deferred work cannot run meanwhile.
void print_from_irq(void *info)
{
    auto *l = (struct irq_line *)info;
    printk(KERN_ERR "%s\n", l->text);
    l->queued = READ_ONCE(this_cpu_ptr(&wake_up_klogd_work)->flags) & IRQ_WORK_PENDING;
}

enum class console_state : u8 { idle, owned };

// Whether text printed on cpu's interrupt reaches the console with nobody
// printing after it: lost once the CPU's deferred work has run and nobody
// holds the console for printing, for ten polls in a row (a
// holder that just let go looks again at once). Other tasks' printk would
// carry it out too: the wait is kept short so that it rarely hides a loss.
bool reaches_unaided(const ktest_console_capture &cap, int cpu, const char *text)
{
    const struct irq_work *work = per_cpu_ptr(&wake_up_klogd_work, (unsigned int)cpu);
    unsigned int idle_polls = 0;
    return sleep_until([&] {
        if (cap.reached(text))
            return true;
        bool left = !(READ_ONCE(work->flags) & IRQ_WORK_FLAGS) && !is_console_locked();
        idle_polls = left ? idle_polls + 1 : 0;
        return idle_polls > 10;
    }, 60) && cap.reached(text);
}

} // namespace

// A line printed in hard-interrupt context, where the consoles cannot be
// taken, must reach them by itself: on a quiet machine no later printk may
// come to carry it out. With the console idle the CPU's deferred work
// prints it; with the console held elsewhere the holder does, and the
// deferred work that found it held loses nothing.
KTEST(console, lines_from_hard_interrupts_reach_the_console_unaided)
{
    static struct irq_line lines[NR_CPUS];
    static unsigned int round;
    static locking_ktest::console_holder o;
    const console_state states[] = { console_state::idle, console_state::owned };

    for (console_state st : states) {
        const char *what = st == console_state::idle ? "idle" : "owned";
        ktest_console_capture cap;
        struct task_struct *owner = nullptr;
        if (st == console_state::owned) {
            owner = locking_ktest::start_console_holder(&o, "conowner");
            KASSERT(!IS_ERR(owner));
        }
        round++;
        int cpu;
        for_each_online_cpu(cpu) {
            snprintf(lines[cpu].text, sizeof(lines[cpu].text), "irq line %u cpu %d %s", round,
                     cpu, what);
            KEXPECT_EQ(smp_call_function_single(cpu, print_from_irq, &lines[cpu], 1), 0);
            KEXPECT(lines[cpu].queued, "no deferred work for: %s", lines[cpu].text);
        }
        if (owner) {
            for_each_online_cpu(cpu)
                KEXPECT(!cap.reached(lines[cpu].text), "printed under the owner: %s",
                        lines[cpu].text);
            complete(&o.release);
        }
        for_each_online_cpu(cpu)
            KEXPECT(reaches_unaided(cap, cpu, lines[cpu].text), "never reached: %s",
                    lines[cpu].text);
        if (owner)
            kthread_stop(owner);
    }
}

extern pause_point_of<struct console *> console_register_checked_pause;

namespace {

void quiet_write(struct console *, const char *, unsigned) {}

struct second_registration {
    struct task_struct *task;
    struct completion started;
    atomic_t done;
    bool finished_inside;       // while the first one was still at work
};
second_registration second;

int register_second(void *data)
{
    auto *con = (struct console *)data;
    complete(&second.started);
    register_console(con);
    atomic_set(&second.done, 1);
    return wait_for_stop();
}

// The first registration has looked at the list: the second one goes now.
void start_second_registration(struct console *con)
{
    second.task = ktest_kthread_run_here(register_second, con, "conreg2");
    if (IS_ERR(second.task)) {
        second.task = nullptr;
        return;
    }
    wait_for_completion(&second.started);
    locking_ktest::wait_until_blocked_or_done(second.task, &second.done);
    second.finished_inside = atomic_read(&second.done);
    // Linked by the second already: take it out again, or the first would
    // link it a second time and every walk of the list would loop.
    if (second.finished_inside)
        unregister_console(con);
}

unsigned int times_listed(const struct console *con)
{
    unsigned int n = 0, seen = 0;
    console_lock();
    for (struct console *c = console_drivers; c && seen < 64; c = c->next, seen++)
        n += c == con;
    console_unlock();
    return n;
}

} // namespace

// Two tasks register one console at once: it is linked once, and the one
// that comes second is told that it is registered already.
KTEST(console, one_console_registered_twice_at_once_is_linked_once)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    static struct console con;
    con = {};
    strcpy(con.name, "twice");
    con.write = quiet_write;
    con.flags = CON_ENABLED;
    second = {};
    init_completion(&second.started);
    atomic_set(&second.done, 0);
    console_register_checked_pause.fn = start_second_registration;
    WRITE_ONCE(console_register_checked_pause.task, current);
    register_console(&con);
    KEXPECT(!READ_ONCE(console_register_checked_pause.task), "never paused");
    WRITE_ONCE(console_register_checked_pause.task, nullptr);
    KASSERT(second.task);
    KEXPECT(!second.finished_inside, "the second registration went through the first");
    KEXPECT(sleep_until([] { return atomic_read(&second.done) != 0; }, 60));
    KEXPECT_EQ(times_listed(&con), 1u);
    kthread_stop(second.task);
    KEXPECT_EQ(unregister_console(&con), 0);
    KEXPECT_EQ(times_listed(&con), 0u);
}
