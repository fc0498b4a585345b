// Task work: callbacks run once, in the order they were added, in the
// target's own context at exit (work queued meanwhile included) and on a
// user task's way back to user space; cancelling unlinks one entry; a task
// past its exit-time run refuses more.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/task_work.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/rcupdate.h>
#include <tovra/pid.h>
#include "ktest/uprog.h"

namespace {

struct log_state {
    int order[8];
    struct task_struct *ran_in[8];
    atomic_t n;
};

struct twork {
    struct callback_head head;
    int id;
    struct log_state *log;
    struct twork *requeue;     // queued on the running task by this one
};

void record(struct callback_head *h)
{
    auto *w = container_of(h, struct twork, head);
    int i = atomic_inc_return(&w->log->n) - 1;
    if (i < 8) {
        w->log->order[i] = w->id;
        w->log->ran_in[i] = current;
    }
    if (w->requeue)
        task_work_add(current, &w->requeue->head, false);
}

// Same record, another function, for the cancel case.
void record_other(struct callback_head *h)
{
    record(h);
}

} // namespace

KTEST(task_work, runs_in_order_at_exit_and_then_refuses)
{
    static struct log_state log;
    static struct twork w[5];
    log = {};
    for (int i = 0; i < 5; i++) {
        w[i] = {};
        w[i].id = i;
        w[i].log = &log;
        init_task_work(&w[i].head, record);
    }
    // Work 1 queues work 3 while the exit-time run goes on.
    w[1].requeue = &w[3];
    struct task_struct *t = kthread_run([](void *) { return wait_for_stop(); }, nullptr,
                                        "ktest-twork");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    for (int i = 0; i < 3; i++)
        KEXPECT_EQ(task_work_add(t, &w[i].head, false), 0);
    KEXPECT_EQ(atomic_read(&log.n), 0);
    kthread_stop(t);
    // The exit-time run comes after the stop's wake-up: wait for the end.
    KEXPECT(sleep_until([&] { return READ_ONCE(t->exit_state) != 0; }, 60));
    KASSERT(atomic_read(&log.n) == 4, "ran %d", atomic_read(&log.n));
    for (int i = 0; i < 4; i++) {
        KEXPECT_EQ(log.order[i], i, "position %d", i);
        KEXPECT_EQ(log.ran_in[i], t);
    }
    KEXPECT_EQ(task_work_add(t, &w[4].head, true), -ESRCH);
    KEXPECT_EQ(atomic_read(&log.n), 4);
    put_task_struct(t);
}

KTEST(task_work, cancel_unlinks_the_newest_match)
{
    static struct log_state log;
    static struct twork w[4];
    log = {};
    for (int i = 0; i < 4; i++) {
        w[i] = {};
        w[i].id = i;
        w[i].log = &log;
        init_task_work(&w[i].head, i == 1 || i == 2 ? record_other : record);
    }
    struct task_struct *t = kthread_run([](void *) { return wait_for_stop(); }, nullptr,
                                        "ktest-twork");
    KASSERT(!IS_ERR(t));
    for (auto &wk : w)
        KEXPECT_EQ(task_work_add(t, &wk.head, false), 0);
    KEXPECT_EQ(task_work_cancel(t, record_other), &w[2].head);
    KEXPECT_EQ(task_work_cancel(t, record_other), &w[1].head);
    KEXPECT_EQ(task_work_cancel(t, record_other), nullptr);
    get_task_struct(t);
    kthread_stop(t);
    KEXPECT(sleep_until([&] { return READ_ONCE(t->exit_state) != 0; }, 60));
    put_task_struct(t);
    KEXPECT_EQ(atomic_read(&log.n), 2);
    KEXPECT_EQ(log.order[0], 0);
    KEXPECT_EQ(log.order[1], 3);
}

KTEST(task_work, reaches_a_user_task_on_its_way_back)
{
    static struct log_state log;
    static struct twork w[2];
    log = {};
    for (int i = 0; i < 2; i++) {
        w[i] = {};
        w[i].id = i;
        w[i].log = &log;
        init_task_work(&w[i].head, record);
    }
    // One process computes in user mode, one takes short naps: both run
    // the work the next time they leave the kernel.
    static const char *const modes[] = { "spin", "sleep" };
    for (const char *mode : modes) {
        atomic_set(&log.n, 0);
        const char *const argv[] = { "freezer_helper", mode, nullptr };
        pid_t pid = uprog_start("freezer_helper", argv);
        KASSERT(pid > 0);
        struct task_struct *t = find_get_task_by_vpid(pid);
        KASSERT(t);
        KEXPECT_EQ(task_work_add(t, &w[0].head, true), 0);
        KEXPECT_EQ(task_work_add(t, &w[1].head, true), 0);
        KEXPECT(sleep_until([&] { return atomic_read(&log.n) == 2; }, 60), "%s: never ran", mode);
        KEXPECT_EQ(log.order[0], 0);
        KEXPECT_EQ(log.order[1], 1);
        KEXPECT_EQ(log.ran_in[0], t);
        KEXPECT_EQ(log.ran_in[1], t);
        rcu_read_lock();
        kill_pid(find_vpid(pid), SIGKILL, 1);
        rcu_read_unlock();
        int status = 0;
        mm_segment_t fs = get_fs();
        set_fs(KERNEL_DS);
        KEXPECT_EQ(sys_wait4(pid, as_user_ptr(&status), 0, nullptr), pid);
        set_fs(fs);
        put_task_struct(t);
    }
}
