// In-kernel tests of process tracing with a real user process: a tracer
// seizing a process on its way into a group stop.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/ptrace.h>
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
    KEXPECT(sleep_until([&] { return READ_ONCE(t->state) == TASK_INTERRUPTIBLE && !READ_ONCE(t->on_rq); },
                        WAIT_S));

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
