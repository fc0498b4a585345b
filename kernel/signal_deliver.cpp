// Signal delivery: what a thread does with its pending signals on the way
// back to user mode, the group stop and its reports to the parent, tracer
// stops, changes of the blocked set, and the signal side of thread exit.
#include <tovra/uprobes.h>
#include <tovra/cn_proc.h>
#include <tovra/task_work.h>
#include <tovra/freezer.h>
#include <tovra/signal.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/kernel.h>
#include <tovra/cred.h>
#include <tovra/pid.h>
#include <tovra/pid_namespace.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/string.h>
#include <tovra/wait.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/preempt.h>
#include <x86/ptrace.h>
#include <x86/process.h>
#include <x86/thread_info.h>
#include "signal_internal.h"
#include <tovra/coredump.h>
#include <trace/events/signal.h>

using namespace sigcore;

// Takes pending signals off a thread on its way to user mode and turns each into a handler call, a
// stop, a report to the tracer, nothing, or the end of the process. get_signal_to_deliver drives
// this in a loop, first serving the stop and trap requests that other threads leave in jobctl.
// Group stops count threads in group_stop_count, and the last to arrive reports to the parent. The
// sighand's siglock guards the shared state; it is dropped before tasklist_lock is taken for a
// report, so state is checked again after each such gap.
extern "C" void show_regs(struct pt_regs *regs);

extern "C" {

// ---- Job-control bits --------------------------------------------------------

bool task_in_stop(struct task_struct *task, long mask)
{
    // Both fields are read under pi_lock because a thread that blocks on a sleeping lock has its
    // real state parked in saved_state. A stopped thread waiting for tasklist_lock is thus still
    // seen as stopped.
    raw_spin_guard_irqsave g(&task->pi_lock);
    return (task->state | task->saved_state) & mask;
}

// Lets go of a tracer that waits for this thread to reach its trap. Does nothing if the bit is
// clear, so callers need not test it.
void task_clear_jobctl_trapping(struct task_struct *task)
{
    if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
        task->jobctl &= ~JOBCTL_TRAPPING;
        // The cleared bit must be visible before wake_up_bit looks for waiters, or a waiter could
        // go to sleep on the old value and miss the wakeup.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        wake_up_bit(&task->jobctl, JOBCTL_TRAPPING_BIT);
    }
}

// Adds stop or trap requests to a thread, with siglock held. False means the thread is dying and
// was not charged, so a caller that counts threads must count only on true.
bool task_set_jobctl_pending(struct task_struct *task, unsigned int mask)
{
    BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK |
                    JOBCTL_TRAPPING));
    // TRAPPING is only cleared once a pending stop or trap is dealt with, so setting it alone
    // would leave its waiter without a wakeup.
    BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
    if (unlikely(__fatal_signal_pending(task) && signal_pending_flag(task)))
        return false;
    if (unlikely(task->flags & PF_EXITING))
        return false;
    // The signal number is a field, not a set of flags, so the old one is removed first. Or-ing
    // SIGTSTP (20) onto SIGSTOP (19) would give 23.
    if (mask & JOBCTL_STOP_SIGMASK)
        task->jobctl &= ~JOBCTL_STOP_SIGMASK;
    task->jobctl |= mask;
    return true;
}

// Withdraws requests, with siglock held. Once no stop or trap is left pending, a waiting tracer is
// released too, since there is no trap left to wait for.
void task_clear_jobctl_pending(struct task_struct *task, unsigned int mask)
{
    BUG_ON(mask & ~JOBCTL_PENDING_MASK);
    // CONSUME and DEQUEUED have a meaning only as part of a pending stop and go with it, so that a
    // later stop does not start with stale bits.
    if (mask & JOBCTL_STOP_PENDING)
        mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
    task->jobctl &= ~mask;
    if (!(task->jobctl & JOBCTL_PENDING_MASK))
        task_clear_jobctl_trapping(task);
}

// Settles this thread's share of a group stop and returns true for the thread whose share was the
// last, which then owes the parent a report. With three threads charged the count goes 3, 2, 1, 0
// and only the third caller gets true. siglock must be held.
bool task_participate_group_stop(struct task_struct *task)
{
    struct signal_struct *sig = task->signal;
    // Read before the clear below, which also wipes the CONSUME bit.
    bool consume = task->jobctl & JOBCTL_STOP_CONSUME;
    WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
    task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
    if (!consume)
        return false;
    if (!WARN_ON_ONCE(sig->group_stop_count == 0))
        sig->group_stop_count--;
    // The last one in tells the parent.
    if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
        sig->flags = SIGNAL_STOP_STOPPED;
        return true;
    }
    return false;
}

// ---- Reports to the parent ---------------------------------------------------

void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
    struct task_struct *parent;
    // A tracer is told about the very thread that stopped. The real parent is told about the
    // process, so the leader stands in for whichever thread got here. Callers hold tasklist_lock,
    // which keeps the parent links steady.
    if (for_ptracer) {
        parent = tsk->parent;
    } else {
        tsk = tsk->group_leader;
        parent = tsk->real_parent;
    }
    siginfo_t info = {};
    info.si_signo = SIGCHLD;
    rcu_read_lock();
    // Pid and uid are translated into the parent's namespaces, as the parent is the one who reads
    // them.
    info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
    info.si_uid = uid_seen_by(__task_cred(parent)->user_ns, task_uid(tsk));
    rcu_read_unlock();
    info.si_utime = jiffies_to_clock_t(tsk->utime);
    info.si_stime = jiffies_to_clock_t(tsk->stime);
    info.si_code = why;
    switch (why) {
    case CLD_CONTINUED:
        info.si_status = SIGCONT;
        break;
    case CLD_STOPPED:
        info.si_status = tsk->signal->group_exit_code & 0x7f;
        break;
    case CLD_TRAPPED:
        info.si_status = tsk->exit_code & 0x7f;
        break;
    default:
        BUG();
    }
    struct sighand_struct *sighand = parent->sighand;
    spin_guard g(&sighand->siglock);
    struct k_sigaction *ka = &sighand->action[SIGCHLD - 1];
    if (ka->sa.sa_handler.addr() != SIG_IGN && !(ka->sa.sa_flags & SA_NOCLDSTOP))
        __group_send_sig_info(SIGCHLD, &info, parent);
    // The wakeup happens even when SIGCHLD is ignored or SA_NOCLDSTOP is set: a parent blocked in
    // a wait call must still notice the change.
    __wake_up_parent(tsk, parent);
}

// Reports an exit, or a traced thread's exit, to the parent. A true result tells the caller that
// nobody will collect the child, so it must be reaped at once. A sig of 0 that survives the exec
// check sends nothing but still wakes the parent.
bool do_notify_parent(struct task_struct *tsk, int sig)
{
    BUG_ON(sig == -1);
    BUG_ON(task_in_stop(tsk, __TASK_STOPPED | __TASK_TRACED));
    BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

    // A parent that ran another program does not know our exit signal.
    if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id)
        sig = SIGCHLD;

    siginfo_t info = {};
    info.si_signo = sig;
    rcu_read_lock();
    info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(tsk->parent));
    info.si_uid = uid_seen_by(__task_cred(tsk->parent)->user_ns, task_uid(tsk));
    rcu_read_unlock();
    info.si_utime = jiffies_to_clock_t(tsk->utime + tsk->signal->utime);
    info.si_stime = jiffies_to_clock_t(tsk->stime + tsk->signal->stime);
    // The low 7 bits hold the fatal signal, bit 7 the core dump mark and the bits above an exit
    // status. 0x8b gives CLD_DUMPED with status 11, 0x09 gives CLD_KILLED with 9, and 0x300 gives
    // CLD_EXITED with 3.
    info.si_status = tsk->exit_code & 0x7f;
    if (tsk->exit_code & 0x80)
        info.si_code = CLD_DUMPED;
    else if (tsk->exit_code & 0x7f)
        info.si_code = CLD_KILLED;
    else {
        info.si_code = CLD_EXITED;
        info.si_status = tsk->exit_code >> 8;
    }

    bool autoreap = false;
    struct sighand_struct *psig = tsk->parent->sighand;
    spin_guard g(&psig->siglock);
    // A traced child is left out because its tracer still has to collect it. SA_NOCLDWAIT alone
    // reaps the child but still sends the signal; SIG_IGN also suppresses the signal.
    if (!tsk->ptrace && sig == SIGCHLD) {
        struct k_sigaction *ka = &psig->action[SIGCHLD - 1];
        // Nobody will wait for it: the child reaps itself.
        if (ka->sa.sa_handler.addr() == SIG_IGN || (ka->sa.sa_flags & SA_NOCLDWAIT)) {
            autoreap = true;
            if (ka->sa.sa_handler.addr() == SIG_IGN)
                sig = 0;
        }
    }
    if (sig > 0 && valid_signal((unsigned long)sig))
        __group_send_sig_info(sig, &info, tsk->parent);
    __wake_up_parent(tsk, tsk->parent);
    return autoreap;
}

// ---- Tracer stops ---------------------------------------------------------------

static bool may_ptrace_stop(void)
{
    // The caller checks this under tasklist_lock, since the tracer may have detached after siglock
    // was dropped.
    if (!current->ptrace)
        return false;
    // A tracer that shares the memory being dumped is stopped by the dump:
    // it would never come for us.
    struct mm_struct *mm = current->mm;
    if (unlikely(mm && mm->core_state) && unlikely(mm == current->parent->mm))
        return false;
    return true;
}

// Parks the thread for its tracer. It is entered and left with siglock held but drops it in
// between, so callers must not rely on anything they read under the lock before. The tracer's
// answer comes back in current->exit_code.
void ptrace_stop(int exit_code, int why, int clear_code, siginfo_t *info)
{
    bool gstop_done = false;
    set_thread_flag(TIF_NOTIFY_RESUME);
    // The traced state is set before TRAPPING is cleared below, so a tracer woken by that bit
    // already finds the thread in its trap.
    set_current_state(TASK_TRACED);
    current->last_siginfo = info;
    current->exit_code = exit_code;

    // A trap for a group stop also counts as this thread's share of it, so the other threads are
    // not left short of one.
    if (why == CLD_STOPPED && (current->jobctl & JOBCTL_STOP_PENDING))
        gstop_done = task_participate_group_stop(current);
    task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
    if (info && info->si_code >> 8 == PTRACE_EVENT_STOP)
        task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
    task_clear_jobctl_trapping(current);

    spin_unlock(&current->sighand->siglock);
    read_lock(&tasklist_lock);
    if (may_ptrace_stop()) {
        // The tracer we wake must not run before we are off the CPU: its
        // next request waits for that, a tick if we were preempted here.
        preempt_lazy_disable();
        do_notify_parent_cldstop(current, true, why);
        // The real parent gets its own report only if it is in another thread group than the
        // tracer. Otherwise the same process would hear of one stop twice.
        if (gstop_done && !same_thread_group(current->parent, current->real_parent))
            do_notify_parent_cldstop(current, false, why);
        read_unlock(&tasklist_lock);
        // Tells the freezer not to wait for this thread while it sleeps. freezer_count takes the
        // mark back and freezes here if a freeze is under way.
        current->flags |= PF_FREEZER_SKIP;
        // The count is lowered directly, without a check for a pending reschedule, because
        // schedule follows at once.
        current_thread_info()->preempt_lazy_count--;
        schedule();
        freezer_count();
    } else {
        if (gstop_done)
            do_notify_parent_cldstop(current, false, why);
        __set_current_state(TASK_RUNNING);
        // With no tracer to answer, clear_code decides what the caller finds. ptrace_signal passes
        // 0, so its signal number stays in exit_code and the signal is delivered as if untraced.
        if (clear_code)
            current->exit_code = 0;
        read_unlock(&tasklist_lock);
    }

    spin_lock(&current->sighand->siglock);
    current->last_siginfo = nullptr;
    current->jobctl &= ~JOBCTL_LISTENING;
    // Signals may have arrived, or the tracer may have changed things, while siglock was free, so
    // the pending flag is worked out afresh.
    recalc_sigpending_tsk(current);
}

void ptrace_do_notify(int signr, int exit_code, int why)
{
    siginfo_t info = {};
    info.si_signo = signr;
    info.si_code = exit_code;
    info.si_pid = task_pid_vnr(current);
    info.si_uid = uid_seen_by(current_user_ns(), current_uid());
    ptrace_stop(exit_code, why, 1, &info);
}

void ptrace_notify(int exit_code)
{
    // The low 7 bits must be SIGTRAP and nothing may lie above bit 15. Bits 7 to 15 are free for
    // event data, so 0x405 passes: 0x05 is SIGTRAP and 4 the event.
    BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
    // Work queued by the call (a file's last close) is done before the
    // tracer sees the stop, not after it resumes us.
    if (unlikely(current->task_works))
        task_work_run();
    spin_guard g(&current->sighand->siglock);
    ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
}

void ptrace_trap_notify(struct task_struct *t)
{
    WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
    task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
    // A listening thread sleeps in the traced state, which an ordinary signal wakeup does not end,
    // so that state is named explicitly. Otherwise 0 is passed and a thread in a trap stays there.
    signal_wake_up_state(t, (t->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
}

// ---- Group stop ------------------------------------------------------------------

// siglock held; released when the thread stopped (true).
bool do_signal_stop(int signr)
{
    struct signal_struct *sig = current->signal;

    // No stop is pending yet, so this thread starts one and charges the whole group. With a stop
    // already pending, as when called with signr 0, it only joins.
    if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
        unsigned int gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
        WARN_ON_ONCE(signr & ~JOBCTL_STOP_SIGMASK);
        // siglock may have been free since the signal was dequeued, as during the orphan check. If
        // the DEQUEUED mark is gone by now the stop was called off, and a group that is exiting
        // must not stop.
        if (!(current->jobctl & JOBCTL_STOP_DEQUEUED) ||
            unlikely((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task))
            return false;
        // A group that is already stopped keeps the signal that first stopped it as the one to
        // report.
        if (!(sig->flags & SIGNAL_STOP_STOPPED))
            sig->group_exit_code = signr;
        // Counting starts afresh. If three threads can all be charged the count reaches 3, while a
        // dying thread is refused and left out, so nobody waits for it.
        sig->group_stop_count = 0;
        if (task_set_jobctl_pending(current, (unsigned int)signr | gstop))
            sig->group_stop_count++;
        // One that completed an earlier stop may still wait for a lock to
        // report it: charged again, it would hold a count it never takes.
        struct task_struct *t = current;
        while_each_thread(current, t) {
            if (!task_in_stop(t, __TASK_STOPPED) &&
                task_set_jobctl_pending(t, (unsigned int)signr | gstop)) {
                sig->group_stop_count++;
                if (likely(!(t->ptrace & PT_SEIZED)))
                    signal_wake_up(t, false);
                else
                    ptrace_trap_notify(t);
            }
        }
    }

    if (likely(!current->ptrace)) {
        int notify = 0;
        if (task_participate_group_stop(current))
            notify = CLD_STOPPED;
        // The state is set while siglock is still held, so whoever continues the group under that
        // lock finds a stopped thread to wake.
        __set_current_state(TASK_STOPPED);
        spin_unlock(&current->sighand->siglock);
        if (notify) {
            read_lock(&tasklist_lock);
            do_notify_parent_cldstop(current, false, notify);
            read_unlock(&tasklist_lock);
        }
        current->flags |= PF_FREEZER_SKIP;
        schedule();
        freezer_count();
        return true;
    }
    // The tracer stops it through the trap.
    task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
    // siglock is still held here. The loop in get_signal_to_deliver then finds the trap bit and
    // calls do_jobctl_trap, where ptrace_stop settles the group stop share.
    return false;
}

static void do_jobctl_trap(void)
{
    struct signal_struct *signal = current->signal;
    int signr = current->jobctl & JOBCTL_STOP_SIGMASK;
    if (current->ptrace & PT_SEIZED) {
        // A seized thread can trap with no group stop in force, for instance after a notify
        // request. SIGTRAP marks that case, while a real stop shows its own signal.
        if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
            signr = SIGTRAP;
        WARN_ON_ONCE(!signr);
        ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED);
    } else {
        WARN_ON_ONCE(!signr);
        ptrace_stop(signr, CLD_STOPPED, 0, nullptr);
        // A tracer's answer has no meaning after this kind of stop, so it is thrown away before it
        // can be taken for a signal.
        current->exit_code = 0;
    }
}

static int ptrace_signal(int signr, siginfo_t *info)
{
    // Set for any signal because the tracer may swap in a stop signal, and do_signal_stop refuses
    // to start a stop without this mark.
    current->jobctl |= JOBCTL_STOP_DEQUEUED;
    ptrace_stop(signr, CLD_TRAPPED, 0, info);
    signr = current->exit_code;
    if (signr == 0)
        return signr;
    current->exit_code = 0;
    // The tracer chose another signal: it comes from the tracer.
    if (signr != info->si_signo) {
        *info = {};
        info->si_signo = signr;
        info->si_code = SI_USER;
        rcu_read_lock();
        info->si_pid = task_pid_vnr(current->parent);
        info->si_uid = uid_seen_by(current_user_ns(), task_uid(current->parent));
        rcu_read_unlock();
    }
    // The blocked set may cover the tracer's choice. Such a signal is queued again for later, and
    // 0 sends the caller on to the next one.
    if (sigismember(&current->blocked, signr)) {
        send_signal(signr, info, current, 0);
        signr = 0;
    }
    return signr;
}

static void print_fatal_signal(struct pt_regs *regs, int signr)
{
    printk(KERN_INFO "potentially unexpected fatal signal %d.\n", signr);
    printk(KERN_INFO "code at %08lx: ", regs->ip);
    for (int i = 0; i < 16; i++) {
        unsigned char insn;
        // The instruction pointer may itself be the bad address, so the dump ends at the first
        // byte that can't be read.
        if (get_user(insn, user_ptr<const unsigned char>(regs->ip + i)))
            break;
        printk(KERN_CONT "%02x ", insn);
    }
    printk(KERN_CONT "\n");
    // Keeps the thread on one CPU while its registers are printed.
    preempt_disable();
    show_regs(regs);
    preempt_enable();
}

// Returns a signal that has a handler, with its action in return_ka, or 0 when nothing is left to
// deliver. Signals with a default action are carried out here and not returned. It may sleep, so
// it must be entered without siglock.
int get_signal_to_deliver(siginfo_t *info, struct k_sigaction *return_ka,
                          struct pt_regs *regs, void *cookie)
{
    (void)cookie;
    struct sighand_struct *sighand = current->sighand;
    struct signal_struct *signal = current->signal;
    int signr;
    if (unlikely(current->task_works))
        task_work_run();
    // A probed instruction being stepped out of line finishes first.
    if (unlikely(uprobe_deny_signal()))
        return 0;
    // Freezing sleeps, so it comes before siglock is taken.
    try_to_freeze();

relock:
    spin_lock(&sighand->siglock);
    if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
        int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
        // The flags are cleared before the lock is dropped, so only one thread of the group makes
        // this report. The jump back then looks at everything again, as anything may have changed
        // meanwhile.
        signal->flags &= ~SIGNAL_CLD_MASK;
        spin_unlock(&sighand->siglock);
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(current, false, why);
        struct task_struct *leader = current->group_leader;
        if (leader->ptrace && !same_thread_group(leader->parent, leader->real_parent))
            do_notify_parent_cldstop(leader, true, why);
        read_unlock(&tasklist_lock);
        goto relock;
    }

    for (;;) {
        if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0))
            goto relock;
        if (unlikely(current->jobctl & JOBCTL_TRAP_MASK)) {
            do_jobctl_trap();
            spin_unlock(&sighand->siglock);
            goto relock;
        }
        signr = dequeue_signal(current, &current->blocked, info);
        if (!signr)
            break;
        // SIGKILL bypasses the tracer, which could otherwise cancel or replace it.
        if (unlikely(current->ptrace) && signr != SIGKILL) {
            signr = ptrace_signal(signr, info);
            if (!signr)
                continue;
        }
        struct k_sigaction *ka = &sighand->action[signr - 1];
        trace_signal_deliver(signr, info, ka);
        unsigned long handler = ka->sa.sa_handler.addr();
        if (handler == SIG_IGN)
            continue;
        if (handler != SIG_DFL) {
            *return_ka = *ka;
            // The caller's copy is taken before this reset, so the handler still runs this once
            // and the next signal meets the default.
            if (ka->sa.sa_flags & SA_RESETHAND)
                ka->sa.sa_handler = user_ptr<void>(SIG_DFL);
            break;
        }
        if (sig_kernel_ignore(signr))
            continue;
        // The init of a namespace takes only the kernel's own signals.
        if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
            continue;
        if (sig_kernel_stop(signr)) {
            if (signr != SIGSTOP) {
                spin_unlock(&sighand->siglock);
                // An orphaned group has nobody to continue it.
                if (is_current_pgrp_orphaned())
                    goto relock;
                spin_lock(&sighand->siglock);
            }
            // True means the thread has stopped and been resumed with siglock released, hence
            // relock. False leaves the lock held, so the loop may simply go on.
            if (likely(do_signal_stop(info->si_signo)))
                goto relock;
            continue;
        }

        // The signal is fatal. The lock goes first because dumping and exiting sleep, and
        // do_group_exit does not come back.
        spin_unlock(&sighand->siglock);
        current->flags |= PF_SIGNALED;
        if (sig_kernel_coredump(signr)) {
            if (print_fatal_signals && regs)
                print_fatal_signal(regs, info->si_signo);
            proc_coredump_connector(current);
            do_coredump(info);
        }
        do_group_exit(info->si_signo);
    }
    // Both ways out of the loop, an empty queue and a handler found, arrive here with siglock
    // held.
    spin_unlock(&sighand->siglock);
    return signr;
}

// ---- The blocked set ---------------------------------------------------------------

// Shared signals in which that tsk now blocks go to threads that take them.
static void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
    sigset_t retarget;
    sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
    if (sigisemptyset(&retarget))
        return;
    struct task_struct *t = tsk;
    while_each_thread(tsk, t) {
        if (t->flags & PF_EXITING)
            continue;
        sigset_t takes;
        sigandnsets(&takes, &retarget, &t->blocked);
        if (sigisemptyset(&takes))
            continue;
        // Signals this thread accepts leave the set, so the next threads are only asked about the
        // rest. A thread whose pending flag is already set needs no wakeup, as it will look at the
        // shared queue anyway.
        sigandnsets(&retarget, &retarget, &takes);
        if (!signal_pending_flag(t))
            signal_wake_up(t, false);
        if (sigisemptyset(&retarget))
            break;
    }
}

void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
    // Without a pending flag there is nothing to hand over, and a lone thread has nobody to hand
    // it to. siglock must be held, and tsk must be the current thread, whose blocked set and flag
    // are used below.
    if (signal_pending_flag(tsk) && !thread_group_empty(tsk)) {
        sigset_t newblocked;
        // Only signals that become blocked now matter. Going from {10} to {10, 12} yields {12}.
        // This has to run before the old set is overwritten.
        sigandnsets(&newblocked, newset, &current->blocked);
        retarget_shared_pending(tsk, &newblocked);
    }
    tsk->blocked = *newset;
    recalc_sigpending();
}

void __set_current_blocked(const sigset_t *newset)
{
    struct task_struct *tsk = current;
    spin_guard g(&tsk->sighand->siglock);
    __set_task_blocked(tsk, newset);
}

void set_current_blocked(sigset_t *newset)
{
    // Changes the caller's set too, so SIGKILL and SIGSTOP are gone from it afterwards.
    sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
    __set_current_blocked(newset);
}

// Does not strip SIGKILL and SIGSTOP as set_current_blocked does, so the caller must keep them out
// of set. An unknown how returns -EINVAL with the mask unchanged, though oldset has been filled in
// by then.
int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
    struct task_struct *tsk = current;
    if (oldset)
        *oldset = tsk->blocked;
    sigset_t newset;
    switch (how) {
    case SIG_BLOCK:
        sigorsets(&newset, &tsk->blocked, set);
        break;
    case SIG_UNBLOCK:
        sigandnsets(&newset, &tsk->blocked, set);
        break;
    case SIG_SETMASK:
        newset = *set;
        break;
    default:
        return -EINVAL;
    }
    __set_current_blocked(&newset);
    return 0;
}
EXPORT_SYMBOL(sigprocmask);

void signal_delivered(int sig, siginfo_t *info, struct k_sigaction *ka, struct pt_regs *regs,
                      int stepping)
{
    (void)info;
    (void)regs;
    current_thread_info()->status &= ~TS_RESTORE_SIGMASK;
    sigset_t blocked;
    sigorsets(&blocked, &current->blocked, &ka->sa.sa_mask);
    if (!(ka->sa.sa_flags & SA_NODEFER))
        sigaddset(&blocked, sig);
    set_current_blocked(&blocked);
    // Lets a tracer that single-steps see a stop at the handler's entry. ptrace_notify takes
    // siglock itself, so it has to come after the mask change has released it.
    if (stepping)
        ptrace_notify(SIGTRAP);
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
    if (failed)
        force_sigsegv(ksig->sig, current);
    else
        signal_delivered(ksig->sig, &ksig->info, &ksig->ka, task_pt_regs(current), stepping);
}

// ---- Thread exit ------------------------------------------------------------------

void exit_signals(struct task_struct *tsk)
{
    // PF_EXITING is set on both paths while group_rwsem is held for reading, so a writer of it
    // sees the group either before or after this thread starts to leave.
    down_read(&tsk->signal->group_rwsem);
    // Nobody is left to take over the signals, or the whole group is dying, so the handover is
    // skipped.
    if (thread_group_empty(tsk) || (tsk->signal->flags & SIGNAL_GROUP_EXIT) ||
        tsk->signal->group_exit_task) {
        tsk->flags |= PF_EXITING;
        up_read(&tsk->signal->group_rwsem);
        return;
    }
    int group_stop = 0;
    spin_lock(&tsk->sighand->siglock);
    // Set under siglock, so task_set_jobctl_pending, which runs under the same lock, can no longer
    // charge this thread with a stop.
    tsk->flags |= PF_EXITING;
    up_read(&tsk->signal->group_rwsem);
    if (signal_pending_flag(tsk)) {
        sigset_t unblocked;
        // Shared signals this thread could have taken may have been counted on to reach it, so
        // other threads are woken for them. Those it blocks were never its to deliver.
        sigandnsets(&unblocked, &tsk->signal->shared_pending.signal, &tsk->blocked);
        retarget_shared_pending(tsk, &unblocked);
        // A thread already charged for a group stop settles its share before leaving, or the count
        // would never reach zero.
        if (unlikely(tsk->jobctl & JOBCTL_STOP_PENDING) && task_participate_group_stop(tsk))
            group_stop = CLD_STOPPED;
    }
    spin_unlock(&tsk->sighand->siglock);
    // Our leaving completed the group stop.
    if (unlikely(group_stop)) {
        read_lock(&tasklist_lock);
        do_notify_parent_cldstop(tsk, false, group_stop);
        read_unlock(&tasklist_lock);
    }
}

} // extern "C"
