// In-kernel tests of process tracing with a real user process: a tracer
// seizing a process on its way into a group stop; and the access check
// against a target that changes its user namespace meanwhile.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/ptrace.h>
#include <tovra/rcupdate.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/wait.h>
#include "ktest/uprog.h"

namespace {

constexpr unsigned WAIT_S = 60;     // guards against a hang only

// t waits for tasklist_lock with the state it goes back to kept aside.
bool waits_for_tasklist_in(struct task_struct *t, long state)
{
    raw_spin_guard_irqsave g(&t->pi_lock);
    struct rt_mutex_waiter *w = t->pi_blocked_on;
    return rt_mutex_real_waiter(w) && w->lock == &tasklist_lock.lock && t->saved_state == state;
}

// Asleep in a stop, not waiting for a lock on the way.
bool asleep_in_a_stop(struct task_struct *t)
{
    raw_spin_guard_irqsave g(&t->pi_lock);
    return (t->state & (__TASK_STOPPED | __TASK_TRACED)) && !t->on_rq;
}

// Asleep where the helper program pauses.
bool paused(struct task_struct *t)
{
    return READ_ONCE(t->state) == TASK_INTERRUPTIBLE && !READ_ONCE(t->on_rq);
}

long wait_kernel(pid_t pid, int *status, int options)
{
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    long r = sys_wait4(pid, as_user_ptr(status), options, nullptr);
    set_fs(fs);
    return r;
}

} // namespace

// A process entering a group stop reports it under tasklist_lock, which
// the case holds. Once it waits there, the case, raised above it, seizes it
// and so takes the lock ahead of it: as a tracer that waited for the stop
// does when the stopping CPU stalls. All on the case's CPU.
KTEST(ptrace, a_seize_while_the_stop_is_reported_turns_it_into_a_tracer_stop)
{
    const char *const argv[] = { "freezer_helper", "pause", nullptr };
    pid_t pid = uprog_start("freezer_helper", argv);
    KASSERT(pid > 0);
    struct task_struct *t = find_get_task_by_vpid(pid);
    KASSERT(t);
    KEXPECT(sleep_until([&] { return paused(t); }, WAIT_S));

    write_lock(&tasklist_lock);
    send_sig(SIGSTOP, t, 1);
    KEXPECT(yield_until([&] { return waits_for_tasklist_in(t, TASK_STOPPED); }, WAIT_S),
            "the stopping process waits for tasklist_lock");
    KEXPECT(t->signal->flags & SIGNAL_STOP_STOPPED);
    locking_ktest::make_fifo(current, 10);
    write_unlock(&tasklist_lock);
    long r = sys_ptrace(PTRACE_SEIZE, pid, 0, 0);
    struct sched_param normal = { 0 };
    sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);
    KEXPECT_EQ(r, 0L);

    KEXPECT(sleep_until([&] { return asleep_in_a_stop(t); }, WAIT_S));
    KEXPECT_EQ(READ_ONCE(t->state), (long)TASK_TRACED, "a tracer stop, not the group stop");
    int status = 0;
    KEXPECT_EQ(wait_kernel(pid, &status, __WALL | WNOHANG), (long)pid, "the tracer is told of it");
    KEXPECT_EQ(status, ((SIGSTOP | PTRACE_EVENT_STOP << 8) << 8) | 0x7f);

    send_sig(SIGKILL, t, 1);
    KEXPECT_EQ(wait_kernel(pid, &status, __WALL), (long)pid);
    KEXPECT_EQ(status, SIGKILL);
    put_task_struct(t);
}

// A thread completing a group stop reports it under tasklist_lock. While it
// waits there, a traced thread of its group, let on with SIGSTOP by its
// tracer (the case), starts another group stop: the waiting thread is
// stopped already and takes no part in it. All on the case's CPU: the
// traced thread runs above the case, the case above the waiting thread,
// which so stays in the lock's queue until the case sleeps.
KTEST(ptrace, a_stop_begun_while_another_is_reported_leaves_the_reporting_thread_out)
{
    const char *const argv[] = { "freezer_helper", "threads", nullptr };
    pid_t pid = uprog_start("freezer_helper", argv);
    KASSERT(pid > 0);
    struct task_struct *a = find_get_task_by_vpid(pid);
    KASSERT(a);
    struct task_struct *c = nullptr;
    KEXPECT(sleep_until([&] {
        rcu_read_lock();
        struct task_struct *n = next_thread(a);
        if (n != a && !c) {
            get_task_struct(n);
            c = n;
        }
        rcu_read_unlock();
        return c && paused(a) && paused(c);
    }, WAIT_S));
    KASSERT(c);
    pid_t tid = task_pid_vnr(c);
    KEXPECT_EQ(sys_ptrace(PTRACE_SEIZE, tid, 0, 0), 0L);
    locking_ktest::make_fifo(current, 5);
    int status = 0;

    // The traced thread takes SIGSTOP to its tracer; let on with it, it
    // starts the first stop, which the other thread completes and waits to
    // report.
    send_sig(SIGSTOP, c, 1);
    KEXPECT(sleep_until([&] { return asleep_in_a_stop(c); }, WAIT_S));
    KEXPECT_EQ(wait_kernel(tid, &status, __WALL | WNOHANG), (long)tid);
    KEXPECT_EQ(status, (SIGSTOP << 8) | 0x7f);
    KEXPECT_EQ(sys_ptrace(PTRACE_CONT, tid, 0, SIGSTOP), 0L);
    write_lock(&tasklist_lock);
    locking_ktest::make_fifo(c, 3);
    KEXPECT(sleep_until([&] { return waits_for_tasklist_in(a, TASK_STOPPED); }, WAIT_S),
            "the completing thread waits for tasklist_lock");
    KEXPECT(a->signal->flags & SIGNAL_STOP_STOPPED);
    send_sig(SIGSTOP, c, 1);
    // The traced thread, first in the lock's queue, reports its stop trap.
    write_unlock(&tasklist_lock);
    KEXPECT(spin_until([&] { return asleep_in_a_stop(c); }, WAIT_S));
    // Let on, it takes the second SIGSTOP to its tracer; let on with it, it
    // starts the second stop.
    KEXPECT_EQ(sys_ptrace(PTRACE_CONT, tid, 0, 0), 0L);
    KEXPECT(spin_until([&] { return asleep_in_a_stop(c); }, WAIT_S));
    KEXPECT_EQ(sys_ptrace(PTRACE_CONT, tid, 0, SIGSTOP), 0L);
    KEXPECT(spin_until([&] { return asleep_in_a_stop(c); }, WAIT_S));
    KEXPECT(waits_for_tasklist_in(a, TASK_STOPPED), "the other thread still waits to report");
    {
        spin_guard g(&a->sighand->siglock);
        KEXPECT(!(a->jobctl & JOBCTL_STOP_PENDING), "jobctl %#x", a->jobctl);
        KEXPECT_EQ(a->signal->group_stop_count, 0);
    }
    struct sched_param normal = { 0 };
    sched_setscheduler_nocheck(current, SCHED_NORMAL, &normal);

    // The first stop reaches the parent once.
    KEXPECT(sleep_until([&] { return asleep_in_a_stop(a); }, WAIT_S));
    KEXPECT_EQ(wait_kernel(pid, &status, WUNTRACED | WNOHANG), (long)pid);
    KEXPECT_EQ(status, (SIGSTOP << 8) | 0x7f);
    KEXPECT_EQ(wait_kernel(pid, &status, WUNTRACED | WNOHANG), 0L);

    // A third stop, begun once it sleeps, passes it by; seized, it finds
    // no part of a stop left to take (a count taken twice would warn).
    send_sig(SIGSTOP, c, 1);
    KEXPECT_EQ(sys_ptrace(PTRACE_CONT, tid, 0, 0), 0L);
    KEXPECT(sleep_until([&] { return asleep_in_a_stop(c); }, WAIT_S));
    KEXPECT_EQ(sys_ptrace(PTRACE_CONT, tid, 0, SIGSTOP), 0L);
    KEXPECT(sleep_until([&] { return asleep_in_a_stop(c); }, WAIT_S));
    KEXPECT_EQ(sys_ptrace(PTRACE_SEIZE, pid, 0, 0), 0L);
    KEXPECT(sleep_until([&] { return asleep_in_a_stop(a); }, WAIT_S));
    KEXPECT_EQ(READ_ONCE(a->state), (long)TASK_TRACED);

    send_sig(SIGKILL, a, 1);
    KEXPECT(sleep_until([&] { return READ_ONCE(c->exit_state) != 0; }, WAIT_S));
    KEXPECT_EQ(wait_kernel(tid, &status, __WALL), (long)tid);
    KEXPECT_EQ(wait_kernel(pid, &status, __WALL), (long)pid);
    KEXPECT_EQ(status, SIGKILL);
    put_task_struct(c);
    put_task_struct(a);
}

namespace {

// A thread that takes credentials of a nested user namespace and, when told,
// goes back to the initial one and waits until its old credentials are gone.
struct namespace_leaver {
    struct cred *inside;
    struct user_namespace *outer;       // the nested namespace's parent
    struct task_struct *target;
    struct task_struct *checker;
    struct completion entered;
    struct completion leave;
    atomic_t left;
    int outer_refs;
};

struct namespace_leaver *namespace_leaver_case;

int namespace_leaver_fn(void *arg)
{
    auto *c = (struct namespace_leaver *)arg;
    commit_creds(c->inside);
    complete(&c->entered);
    wait_for_completion(&c->leave);
    struct cred *back = prepare_creds();
    if (back) {
        put_user_ns(back->user_ns);
        back->user_ns = get_user_ns(&init_user_ns);
        commit_creds(back);
    }
    synchronize_rcu();
    rcu_barrier();
    atomic_set(&c->left, 1);
    return wait_for_stop();
}

// The checker has read the target's credentials: the target leaves.
void target_leaves_during_check(struct task_struct *task)
{
    struct namespace_leaver *c = namespace_leaver_case;
    if (task != c->target || current != c->checker)
        return;
    WRITE_ONCE(ptrace_access_creds_read_hook, nullptr);
    complete(&c->leave);
    spin_until([&] { return atomic_read(&c->left) != 0; }, WAIT_S);
    // The nested namespace holds one of these while it lives.
    c->outer_refs = atomic_read(&c->outer->count);
}

} // namespace

// The access check judges in the target's user namespace. Once it has read
// the target's credentials, the target moves to another namespace and its
// old credentials, the last holder of the one judged in, are freed: the
// check must still hold that namespace.
KTEST(ptrace, the_access_check_holds_the_namespace_it_judges_in)
{
    struct namespace_leaver c = {};
    init_completion(&c.entered);
    init_completion(&c.leave);
    // A namespace whose IDs are the initial ones, and one inside it.
    struct cred *outer = prepare_creds();
    KASSERT(outer && create_user_ns(outer) == 0);
    c.outer = outer->user_ns;
    c.outer->uid_map.nr_extents = c.outer->gid_map.nr_extents = 1;
    c.outer->uid_map.extent[0] = { 0, 0, 65536 };
    c.outer->gid_map.extent[0] = { 0, 0, 65536 };
    c.inside = prepare_creds();
    KASSERT(c.inside);
    put_user_ns(c.inside->user_ns);
    c.inside->user_ns = get_user_ns(c.outer);
    KASSERT(create_user_ns(c.inside) == 0);
    KEXPECT_EQ(atomic_read(&c.outer->count), 2, "ours and the nested one's");

    struct task_struct *t = kthread_run(namespace_leaver_fn, &c, "ptrace-nsleave");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&c.entered);
    c.target = t;
    c.checker = current;
    namespace_leaver_case = &c;
    WRITE_ONCE(ptrace_access_creds_read_hook, target_leaves_during_check);
    ptrace_may_access(t, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT);
    WRITE_ONCE(ptrace_access_creds_read_hook, nullptr);
    KEXPECT(atomic_read(&c.left), "the target left its namespace");
    KEXPECT_EQ(c.outer_refs, 2, "the namespace judged in was still there");
    kthread_stop(t);
    put_cred(outer);
}
