// Task exit: teardown, reparenting of the children, the parent's
// notification and the final release of a dead task; waiting for children.
//
// A waiter takes a zombie by an exchange of its exit state, so exactly one
// waiter reaps it, and touches user memory only after dropping
// tasklist_lock. Task records go with their last reference, after an RCU
// grace period, because lookups walk the task lists under RCU.
#include <tovra/cgroup.h>
#include <tovra/perf_event.h>
#include <tovra/cn_proc.h>
#include <tovra/profile.h>
#include <tovra/acct.h>
#include <tovra/task_work.h>
#include <tovra/module.h>
#include <tovra/personality.h>
#include <tovra/writeback.h>
#include <tovra/posix-timers.h>
#include <tovra/sched.h>
#include <tovra/ptrace.h>
#include <tovra/pipe_fs_i.h>
#include <tovra/proc_pid.h>
#include <tovra/sched/signal.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/fdtable.h>
#include <tovra/kernel.h>
#include <tovra/completion.h>
#include <tovra/spinlock.h>
#include <tovra/preempt.h>
#include <tovra/fs_struct.h>
#include <tovra/hardirq.h>
#include <tovra/hrtimer.h>
#include <tovra/wait.h>
#include <tovra/pid.h>
#include <tovra/pid_namespace.h>
#include <tovra/nsproxy.h>
#include <tovra/sem.h>
#include <tovra/shm.h>
#include <tovra/cred.h>
#include <tovra/security.h>
#include <tovra/signal.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>
#include <tovra/printk.h>
#include <uapi/tovra/wait.h>
#include <tovra/resource.h>
#include <tovra/kernel_stat.h>
#include <x86/process.h>
#include "fork_internal.h"
#include <tovra/tty.h>
#include <tovra/iocontext.h>
#include <tovra/task_io_accounting_ops.h>
#include <tovra/tsacct_kern.h>
#include <tovra/taskstats_kern.h>
#include <trace/events/sched.h>
#include <tovra/auditsc.h>
#include <tovra/blkdev.h>

extern "C" {
void __noreturn panic(const char *fmt, ...);
}

extern "C" {

// tasklist_lock held for writing.
static void __unhash_process(struct task_struct *p, bool group_dead)
{
    nr_threads--;
    detach_pid(p, PIDTYPE_PID);
    if (group_dead) {
        detach_pid(p, PIDTYPE_PGID);
        detach_pid(p, PIDTYPE_SID);
        list_del_rcu(&p->tasks);
        list_del_init(&p->sibling);
        __this_cpu_dec(process_counts);
    }
    list_del_rcu(&p->thread_group);
    list_del_rcu(&p->thread_node);
}

// Detaches tsk from its group; tasklist_lock held for writing.
static void __exit_signal(struct task_struct *tsk)
{
    struct signal_struct *sig = tsk->signal;
    struct tty_struct *tty = nullptr;
    bool group_dead = thread_group_leader(tsk);
    struct sighand_struct *sighand = tsk->sighand;

    spin_lock(&sighand->siglock);
    posix_cpu_timers_exit(tsk);
    if (group_dead) {
        posix_cpu_timers_exit_group(tsk);
        // Its reference is dropped below, outside the lock.
        tty = sig->tty;
        sig->tty = nullptr;
    } else {
        // The old leader an exec replaced: the group's CPU timers name it,
        // and once it is unhashed nothing could unlink them any more.
        if (unlikely(has_group_leader_pid(tsk)))
            posix_cpu_timers_exit_group(tsk);
        // An exec waits until the other threads are gone.
        if (sig->notify_count > 0 && !--sig->notify_count)
            wake_up_process(sig->group_exit_task);
        if (tsk == sig->curr_target)
            sig->curr_target = next_thread(tsk);
        // The group keeps what its dead threads used.
        sig->utime += tsk->utime;
        sig->stime += tsk->stime;
        sig->gtime += tsk->gtime;
        sig->min_flt += tsk->min_flt;
        sig->maj_flt += tsk->maj_flt;
        sig->nvcsw += tsk->nvcsw;
        sig->nivcsw += tsk->nivcsw;
        sig->inblock += task_io_get_inblock(tsk);
        sig->oublock += task_io_get_oublock(tsk);
        sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
        task_io_accounting_add(&sig->ioac, &tsk->ioac);
    }
    sig->nr_threads--;
    __unhash_process(tsk, group_dead);

    flush_task_sigqueue(tsk);
    tsk->sighand = nullptr;
    spin_unlock(&sighand->siglock);

    __cleanup_sighand(sighand);
    clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
    if (tty)
        tty_kref_put(tty);
    // Entries still queued for the group give back their users' charges.
    if (group_dead)
        flush_sigqueue(&sig->shared_pending);
}

static void delayed_put_task_struct(struct callback_head *rhp)
{
    struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);
    perf_event_delayed_put(tsk);
    trace_sched_process_free(tsk);
    put_task_struct(tsk);
}

// Under tasklist_lock or RCU.
static bool will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored_task)
{
    struct task_struct *p;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        if (p == ignored_task || (p->exit_state && thread_group_empty(p)) ||
            is_global_init(p->real_parent))
            continue;
        if (task_pgrp(p->real_parent) != pgrp &&
            task_session(p->real_parent) == task_session(p))
            return false;
    } while_each_pid_task(pgrp, PIDTYPE_PGID, p);
    return true;
}

static bool has_stopped_jobs(struct pid *pgrp)
{
    struct task_struct *p;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        if (p->signal->flags & SIGNAL_STOP_STOPPED)
            return true;
    } while_each_pid_task(pgrp, PIDTYPE_PGID, p);
    return false;
}

// A group orphaned by this event with a stopped member is told to hang up
// and continue. parent null: tsk itself exits; else tsk loses parent.
// tasklist_lock held.
static void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
    struct pid *pgrp = task_pgrp(tsk);
    struct task_struct *ignored_task = tsk;
    if (!parent)
        parent = tsk->real_parent;
    else
        ignored_task = nullptr;
    if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
        will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
        __kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
        __kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
    }
}

// tasklist_lock held for writing; dropped and retaken when the namespace's
// init dies.
static struct task_struct *find_new_reaper(struct task_struct *father)
{
    struct pid_namespace *pid_ns = task_active_pid_ns(father);
    struct task_struct *thread = father;

    while_each_thread(father, thread) {
        if (thread->flags & PF_EXITING)
            continue;
        if (unlikely(pid_ns->child_reaper == father))
            pid_ns->child_reaper = thread;
        return thread;
    }

    if (unlikely(pid_ns->child_reaper == father)) {
        write_unlock(&tasklist_lock);
        if (unlikely(pid_ns == &init_pid_ns)) {
            int code = father->signal->group_exit_code;
            panic("Attempted to kill init! exitcode=0x%08x\n", code ? code : father->exit_code);
        }
        zap_pid_ns_processes(pid_ns);
        write_lock(&tasklist_lock);
    } else if (father->signal->has_child_subreaper) {
        for (struct task_struct *reaper = father->real_parent; reaper != &init_task;
             reaper = reaper->real_parent) {
            if (same_thread_group(reaper, pid_ns->child_reaper))
                break;
            if (!reaper->signal->is_child_subreaper)
                continue;
            thread = reaper;
            do {
                if (!(thread->flags & PF_EXITING))
                    return reaper;
            } while_each_thread(reaper, thread);
        }
    }
    return pid_ns->child_reaper;
}

// p is now the reaper's child; zombies the reaper does not want go to dead.
static void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
{
    list_move_tail(&p->sibling, &p->real_parent->children);
    if (same_thread_group(p->real_parent, father))
        return;
    // The new parent never asked for another exit signal.
    p->exit_signal = SIGCHLD;
    if (p->exit_state == EXIT_DEAD)
        return;
    if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
        if (do_notify_parent(p, p->exit_signal)) {
            p->exit_state = EXIT_DEAD;
            list_move_tail(&p->sibling, dead);
        }
    }
    kill_orphaned_pgrp(p, father);
}

static void forget_original_parent(struct task_struct *father)
{
    struct task_struct *p, *n;
    LIST_HEAD(dead_children);

    write_lock(&tasklist_lock);
    if (unlikely(!list_empty(&father->ptraced)))
        exit_ptrace(father);
    struct task_struct *reaper = find_new_reaper(father);
    list_for_each_entry_safe(p, n, &father->children, sibling) {
        struct task_struct *t = p;
        do {
            t->real_parent = reaper;
            if (t->parent == father) {
                BUG_ON(t->ptrace);
                t->parent = t->real_parent;
            }
            if (t->pdeath_signal)
                group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t);
        } while_each_thread(p, t);
        reparent_leader(father, p, &dead_children);
    }
    write_unlock(&tasklist_lock);

    BUG_ON(!list_empty(&father->children));
    list_for_each_entry_safe(p, n, &dead_children, sibling) {
        list_del_init(&p->sibling);
        release_task(p);
    }
}

// Tells the parent and decides whether the task reaps itself.
static void exit_notify(struct task_struct *tsk, bool group_dead)
{
    forget_original_parent(tsk);

    write_lock(&tasklist_lock);
    if (group_dead)
        kill_orphaned_pgrp(tsk->group_leader, nullptr);

    bool autoreap;
    if (unlikely(tsk->ptrace)) {
        int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
                          same_thread_group(tsk->parent, tsk->real_parent)
                      ? tsk->exit_signal
                      : SIGCHLD;
        autoreap = do_notify_parent(tsk, sig);
    } else if (thread_group_leader(tsk)) {
        // A leader with live threads stays a zombie; the last thread's
        // release notifies for it.
        autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
    } else {
        autoreap = true;
    }
    tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
    // A multi-threaded exec waits for the leader.
    if (unlikely(tsk->signal->notify_count < 0))
        wake_up_process(tsk->signal->group_exit_task);
    write_unlock(&tasklist_lock);

    if (autoreap)
        release_task(tsk);
}

bool (*exit_recursion_release_hook)(struct task_struct *tsk);

// Nobody holds pi_lock afterwards: a wake-up that held it is done.
static void wait_for_pi_lock(struct task_struct *tsk)
{
    smp_mb();
    raw_spin_lock_irq(&tsk->pi_lock);
    raw_spin_unlock_irq(&tsk->pi_lock);
}

} // extern "C"

extern "C" {

void release_task(struct task_struct *p)
{
    struct task_struct *leader;
    bool zap_leader;
repeat:
    rcu_read_lock();
    atomic_dec(&__task_cred(p)->user->processes);
    rcu_read_unlock();
    proc_flush_task(p);

    write_lock(&tasklist_lock);
    if (unlikely(p->ptrace))
        __ptrace_unlink(p);
    __exit_signal(p);

    // The last thread of a zombie leader's group releases the leader too,
    // if its parent does not want to wait for it.
    zap_leader = false;
    leader = p->group_leader;
    if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
        zap_leader = do_notify_parent(leader, leader->exit_signal);
        if (zap_leader)
            leader->exit_state = EXIT_DEAD;
    }
    write_unlock(&tasklist_lock);

    release_thread(p);
    call_rcu(&p->rcu, delayed_put_task_struct);

    p = leader;
    if (unlikely(zap_leader))
        goto repeat;
}

// Wakes whoever waits for this task to release its memory: a vfork parent,
// or kthread_stop through the kthread's `exited`.
void complete_vfork_done(struct task_struct *tsk)
{
    task_lock(tsk);
    struct completion *vfork = tsk->vfork_done;
    if (likely(vfork)) {
        tsk->vfork_done = nullptr;
        complete(vfork);
    }
    task_unlock(tsk);
}

__noreturn void do_exit(long code)
{
    struct task_struct *tsk = current;

    profile_task_exit(tsk);
    // I/O still held in a plug on the dying stack: whoever started it
    // forgot to finish it.
    WARN_ON(blk_needs_flush_plug(tsk));
    if (unlikely(in_interrupt()))
        panic("Aiee, killing interrupt handler!");
    if (unlikely(!tsk->pid))
        panic("Attempted to kill the idle task!");
    // A task that dies inside a kernel-address section (an oops there) must
    // not write its robust futexes or child-TID word through that limit.
    set_fs(USER_DS);
    ptrace_event(PTRACE_EVENT_EXIT, (unsigned long)code);

    // The task faulted inside its own exit: never loop.
    if (unlikely(tsk->flags & PF_EXITING)) {
        printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
        tsk->flags |= PF_EXITPIDONE;
        // For good: a stray wake-up must not send the half torn-down task
        // through its exit a second time.
        for (;;) {
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule();
            bool (*release)(struct task_struct *) = READ_ONCE(exit_recursion_release_hook);
            if (unlikely(release) && release(tsk))
                break;
        }
        __set_current_state(TASK_RUNNING);
    }

    exit_signals(tsk);
    wait_for_pi_lock(tsk);

    if (unlikely(in_atomic()))
        printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid,
               preempt_count());

    acct_update_integrals(tsk);
    bool group_dead = atomic_dec_and_test(&tsk->signal->live);
    if (group_dead) {
        hrtimer_cancel(&tsk->signal->real_timer);
        exit_itimers(tsk->signal);
        exit_mm_group_maxrss(tsk);
    }
    acct_collect(code, group_dead);
    if (group_dead)
        tty_audit_exit();
    audit_free(tsk);
    tsk->exit_code = (int)code;
    taskstats_exit(tsk, group_dead);

    exit_mm(tsk);
    if (group_dead)
        acct_process();

    exit_sem(tsk);
    exit_shm(tsk);
    trace_sched_process_exit(tsk);
    exit_files(tsk);
    exit_fs(tsk);
    if (group_dead)
        disassociate_ctty(1);
    // Deferred file releases run while the namespaces are still attached;
    // later puts fall back to their delayed paths.
    exit_task_work(tsk);
    exit_task_namespaces(tsk);
    exit_thread();
    perf_event_exit_task(tsk);
    cgroup_exit(tsk, 1);
    module_put(task_thread_info(tsk)->exec_domain->module);
    proc_exit_connector(tsk);

    exit_notify(tsk, group_dead);

    tsk->flags |= PF_EXITPIDONE;
    if (tsk->io_context)
        exit_io_context(tsk);
    if (tsk->splice_pipe)
        free_pipe_info(tsk->splice_pipe);
    // Dirtied pages not yet charged go to the next dirtier on this CPU.
    if (tsk->nr_dirtied)
        this_cpu_add(dirty_throttle_leaks, tsk->nr_dirtied);

    preempt_disable();
    // A task switched out in a read-side section it never left.
    exit_rcu();
    wait_for_pi_lock(tsk);

    tsk->flags |= PF_NOFREEZE;
    // Under pi_lock: a wake-up that saw the task still sleeping in its last
    // wait must not turn the dead task back into a running one.
    raw_spin_lock_irq(&tsk->pi_lock);
    tsk->state = TASK_DEAD;
    raw_spin_unlock_irq(&tsk->pi_lock);
    // The scheduler drops the task's own reference after the switch away.
    schedule();
    BUG();
    for (;;)
        cpu_relax();
}
EXPORT_SYMBOL_GPL(do_exit);

__noreturn void complete_and_exit(struct completion *comp, long code)
{
    if (comp)
        complete(comp);
    do_exit(code);
}
EXPORT_SYMBOL(complete_and_exit);

__noreturn void do_group_exit(int exit_code)
{
    struct signal_struct *sig = current->signal;
    BUG_ON(exit_code & 0x80);
    if (sig->flags & SIGNAL_GROUP_EXIT) {
        exit_code = sig->group_exit_code;
    } else if (!thread_group_empty(current)) {
        struct sighand_struct *const sighand = current->sighand;
        spin_lock(&sighand->siglock);
        if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task) {
            exit_code = sig->group_exit_code;
        } else {
            sig->group_exit_code = exit_code;
            sig->flags = SIGNAL_GROUP_EXIT;
            zap_other_threads(current);
        }
        spin_unlock(&sighand->siglock);
    }
    do_exit(exit_code);
}

long sys_exit(int error_code)
{
    do_exit((error_code & 0xff) << 8);
}

long sys_exit_group(int error_code)
{
    do_group_exit((error_code & 0xff) << 8);
}

struct pid *session_of_pgrp(struct pid *pgrp)
{
    struct pid *sid = nullptr;
    struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID);
    if (!p)
        p = pid_task(pgrp, PIDTYPE_PID);
    if (p)
        sid = task_session(p);
    return sid;
}

int is_current_pgrp_orphaned(void)
{
    read_lock(&tasklist_lock);
    int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
    read_unlock(&tasklist_lock);
    return retval;
}

int disallow_signal(int sig)
{
    if (sig < 1 || !valid_signal((unsigned long)sig))
        return -EINVAL;
    spin_guard g(&current->sighand->siglock);
    current->sighand->action[sig - 1].sa.sa_handler = user_ptr<void>(SIG_IGN);
    recalc_sigpending();
    return 0;
}
EXPORT_SYMBOL(disallow_signal);

// Handler value 2: the kernel thread takes the signal itself.
int allow_signal(int sig)
{
    if (sig < 1 || !valid_signal((unsigned long)sig))
        return -EINVAL;
    spin_guard g(&current->sighand->siglock);
    sigdelset(&current->blocked, sig);
    current->sighand->action[sig - 1].sa.sa_handler = user_ptr<void>(2UL);
    recalc_sigpending();
    return 0;
}
EXPORT_SYMBOL(allow_signal);

} // extern "C"

// ---- Waiting for children ----------------------------------------------------

extern "C" {

struct wait_opts {
    enum pid_type wo_type;
    int wo_flags;
    struct pid *wo_pid;                     // referenced; null for any child
    user_ptr<struct siginfo> wo_info;
    user_ptr<int> wo_stat;
    user_ptr<struct rusage> wo_rusage;
    wait_queue_t child_wait;
    int notask_error;
};

static inline user_ptr<int> si_field(user_ptr<struct siginfo> info, size_t off)
{
    return user_ptr<int>(info.addr() + off);
}

// The child's real user as the caller's namespace sees it.
static uid_t child_uid(struct task_struct *p)
{
    uid_t uid = from_kuid(current_user_ns(), task_uid(p));
    return uid == (uid_t)-1 ? 65534 : uid;
}

// The status word's signal part decoded into a SIGCHLD code.
static int decode_status(int *status)
{
    if ((*status & 0x7f) == 0) {
        *status >>= 8;
        return CLD_EXITED;
    }
    int why = (*status & 0x80) ? CLD_DUMPED : CLD_KILLED;
    *status &= 0x7f;
    return why;
}

static int wait_rusage(struct task_struct *p, user_ptr<struct rusage> ru)
{
    return getrusage(p, RUSAGE_BOTH, ru);
}

// Stores the siginfo fields in order; the first failure ends it.
static int put_siginfo(user_ptr<struct siginfo> infop, int why, pid_t pid, uid_t uid, int status)
{
    int retval = put_user(SIGCHLD, si_field(infop, offsetof(siginfo_t, si_signo)));
    if (!retval)
        retval = put_user(0, si_field(infop, offsetof(siginfo_t, si_errno)));
    if (!retval)
        retval = put_user((int)(short)why, si_field(infop, offsetof(siginfo_t, si_code)));
    if (!retval)
        retval = put_user(pid, si_field(infop, offsetof(siginfo_t, si_pid)));
    if (!retval)
        retval = put_user(uid, si_field(infop, offsetof(siginfo_t, si_uid)));
    if (!retval)
        retval = put_user(status, si_field(infop, offsetof(siginfo_t, si_status)));
    return retval;
}

static struct pid *task_pid_type(struct task_struct *task, enum pid_type type)
{
    if (type != PIDTYPE_PID)
        task = task->group_leader;
    return task->pids[type].pid;
}

static bool eligible_pid(struct wait_opts *wo, struct task_struct *p)
{
    return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

static bool eligible_child(struct wait_opts *wo, struct task_struct *p)
{
    if (!eligible_pid(wo, p))
        return false;
    // __WCLONE waits for the children with another exit signal, __WALL for all.
    if (((p->exit_signal != SIGCHLD) ^ !!(wo->wo_flags & __WCLONE)) &&
        !(wo->wo_flags & __WALL))
        return false;
    return true;
}

// Traced by someone outside the real parent's group.
static bool ptrace_reparented(struct task_struct *p)
{
    return !same_thread_group(p->real_parent, p->parent);
}

// Takes over a task reference; tasklist_lock already released.
static int wait_noreap_copyout(struct wait_opts *wo, struct task_struct *p, pid_t pid, uid_t uid,
                        int why, int status)
{
    int retval = wo->wo_rusage.addr() ? wait_rusage(p, wo->wo_rusage) : 0;
    put_task_struct(p);
    if (!retval && wo->wo_info.addr())
        retval = put_siginfo(wo->wo_info, why, pid, uid, status);
    if (!retval)
        retval = pid;
    return retval;
}

void (*wait_reap_traced_hook)(struct task_struct *p);

// tasklist_lock held for reading; released when a result is returned.
static int wait_task_zombie(struct wait_opts *wo, struct task_struct *p)
{
    pid_t pid = task_pid_vnr(p);
    uid_t uid = child_uid(p);

    if (!(wo->wo_flags & WEXITED))
        return 0;

    if (unlikely(wo->wo_flags & WNOWAIT)) {
        int status = p->exit_code;
        get_task_struct(p);
        read_unlock(&tasklist_lock);
        __set_current_state(TASK_RUNNING);
        int why = decode_status(&status);
        return wait_noreap_copyout(wo, p, pid, uid, why, status);
    }

    // Exactly one waiter wins the zombie.
    int state = __atomic_exchange_n(&p->exit_state, EXIT_DEAD, __ATOMIC_SEQ_CST);
    if (state != EXIT_ZOMBIE) {
        BUG_ON(state != EXIT_DEAD);
        return 0;
    }

    bool traced = ptrace_reparented(p);
    if (likely(!traced) && thread_group_leader(p)) {
        // The child group's counters change only under tasklist_lock held for
        // writing; the parent's may change under several reaping threads.
        struct signal_struct *psig = current->signal;
        struct signal_struct *sig = p->signal;
        unsigned long tgutime, tgstime;
        thread_group_cputime_adjusted(p, &tgutime, &tgstime);
        spin_guard g(&current->sighand->siglock);
        psig->cutime += tgutime + sig->cutime;
        psig->cstime += tgstime + sig->cstime;
        psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
        psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
        psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
        psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
        psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
        psig->cinblock += task_io_get_inblock(p) + sig->inblock + sig->cinblock;
        psig->coublock += task_io_get_oublock(p) + sig->oublock + sig->coublock;
        unsigned long maxrss = max(sig->maxrss, sig->cmaxrss);
        if (psig->cmaxrss < maxrss)
            psig->cmaxrss = maxrss;
        // The parent's io file counts what its reaped children did.
        task_io_accounting_add(&psig->ioac, &p->ioac);
        task_io_accounting_add(&psig->ioac, &sig->ioac);
    }

    read_unlock(&tasklist_lock);
    __set_current_state(TASK_RUNNING);

    int retval = wo->wo_rusage.addr() ? wait_rusage(p, wo->wo_rusage) : 0;
    int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code
                                                         : p->exit_code;
    if (!retval && wo->wo_stat.addr())
        retval = put_user(status, wo->wo_stat);
    if (!retval && wo->wo_info.addr()) {
        int why = decode_status(&status);
        retval = put_siginfo(wo->wo_info, why, pid, uid, status);
    }
    if (!retval)
        retval = pid;

    if (traced) {
        if (auto hook = READ_ONCE(wait_reap_traced_hook))
            hook(p);
        write_lock(&tasklist_lock);
        // Another thread of our group, its tracer, may have left meanwhile:
        // its exit unlinked the tracee already.
        if (p->ptrace)
            __ptrace_unlink(p);
        // The real parent still wants to hear of its leader.
        if (thread_group_leader(p) && !do_notify_parent(p, p->exit_signal)) {
            p->exit_state = EXIT_ZOMBIE;
            p = nullptr;
        }
        write_unlock(&tasklist_lock);
    }
    if (p)
        release_task(p);
    return retval;
}

// The stop code a waiter may consume: the task's own for a tracer, the
// group's for the real parent.
static int *task_stopped_code(struct task_struct *p, bool ptrace)
{
    if (ptrace) {
        if (task_in_stop(p, __TASK_STOPPED | __TASK_TRACED) && !(p->jobctl & JOBCTL_LISTENING))
            return &p->exit_code;
    } else if (p->signal->flags & SIGNAL_STOP_STOPPED) {
        return &p->signal->group_exit_code;
    }
    return nullptr;
}

static int wait_task_stopped(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
    if (!ptrace && !(wo->wo_flags & WUNTRACED))
        return 0;
    if (!task_stopped_code(p, ptrace))
        return 0;

    int exit_code = 0;
    uid_t uid = 0;
    {
        spin_guard g(&p->sighand->siglock);
        int *p_code = task_stopped_code(p, ptrace);
        if (p_code && *p_code) {
            exit_code = *p_code;
            if (!(wo->wo_flags & WNOWAIT))
                *p_code = 0;
            uid = child_uid(p);
        }
    }
    if (!exit_code)
        return 0;

    get_task_struct(p);
    pid_t pid = task_pid_vnr(p);
    int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
    read_unlock(&tasklist_lock);
    __set_current_state(TASK_RUNNING);

    if (unlikely(wo->wo_flags & WNOWAIT))
        return wait_noreap_copyout(wo, p, pid, uid, why, exit_code);

    int retval = wo->wo_rusage.addr() ? wait_rusage(p, wo->wo_rusage) : 0;
    if (!retval && wo->wo_stat.addr())
        retval = put_user((exit_code << 8) | 0x7f, wo->wo_stat);
    if (!retval && wo->wo_info.addr())
        retval = put_siginfo(wo->wo_info, why, pid, uid, exit_code);
    if (!retval)
        retval = pid;
    put_task_struct(p);
    return retval;
}

static int wait_task_continued(struct wait_opts *wo, struct task_struct *p)
{
    if (!(wo->wo_flags & WCONTINUED))
        return 0;
    if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
        return 0;

    uid_t uid;
    {
        spin_guard g(&p->sighand->siglock);
        if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
            return 0;
        if (!(wo->wo_flags & WNOWAIT))
            p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
        uid = child_uid(p);
    }

    pid_t pid = task_pid_vnr(p);
    get_task_struct(p);
    read_unlock(&tasklist_lock);
    __set_current_state(TASK_RUNNING);

    if (!wo->wo_info.addr()) {
        int retval = wo->wo_rusage.addr() ? wait_rusage(p, wo->wo_rusage) : 0;
        put_task_struct(p);
        if (!retval && wo->wo_stat.addr())
            retval = put_user(0xffff, wo->wo_stat);
        if (!retval)
            retval = pid;
        return retval;
    }
    return wait_noreap_copyout(wo, p, pid, uid, CLD_CONTINUED, SIGCONT);
}

// 0 to go on, else the final result with tasklist_lock released.
static int wait_consider_task(struct wait_opts *wo, bool ptrace, struct task_struct *p)
{
    if (!eligible_child(wo, p))
        return 0;

    int ret = security_task_wait(p);
    if (unlikely(ret < 0)) {
        // Only if nothing else was eligible does the refusal reach the caller.
        if (wo->notask_error)
            wo->notask_error = ret;
        return 0;
    }

    if (unlikely(p->exit_state == EXIT_DEAD)) {
        // It comes back to the real parent when its tracer is done.
        if (!ptrace && unlikely(ptrace_reparented(p)))
            wo->notask_error = 0;
        return 0;
    }

    if (p->exit_state == EXIT_ZOMBIE) {
        if (!ptrace && unlikely(p->ptrace)) {
            wo->notask_error = 0;
            return 0;
        }
        if (!delay_group_leader(p))
            return wait_task_zombie(wo, p);
        if (!ptrace || (wo->wo_flags & (WCONTINUED | WEXITED)))
            wo->notask_error = 0;
    } else {
        // Stops of a task traced from the parent's own group are trace stops.
        if (!ptrace && unlikely(p->ptrace) && !ptrace_reparented(p))
            return 0;
        wo->notask_error = 0;
    }

    ret = wait_task_stopped(wo, ptrace, p);
    if (ret)
        return ret;
    return wait_task_continued(wo, p);
}

static int do_wait_thread(struct wait_opts *wo, struct task_struct *tsk)
{
    struct task_struct *p;
    list_for_each_entry(p, &tsk->children, sibling) {
        int ret = wait_consider_task(wo, false, p);
        if (ret)
            return ret;
    }
    return 0;
}

static int ptrace_do_wait(struct wait_opts *wo, struct task_struct *tsk)
{
    struct task_struct *p;
    list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
        int ret = wait_consider_task(wo, true, p);
        if (ret)
            return ret;
    }
    return 0;
}

static int child_wait_callback(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    struct wait_opts *wo = container_of(wait, struct wait_opts, child_wait);
    auto *p = (struct task_struct *)key;
    if (!eligible_pid(wo, p))
        return 0;
    if ((wo->wo_flags & __WNOTHREAD) && wait->private_ != p->parent)
        return 0;
    return default_wake_function(wait, mode, sync, key);
}

static long do_wait(struct wait_opts *wo)
{
    long retval;
    trace_sched_process_wait(wo->wo_pid);
    init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
    wo->child_wait.private_ = current;
    add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);

repeat:
    wo->notask_error = -ECHILD;
    if (wo->wo_type < PIDTYPE_MAX &&
        (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type])))
        goto notask;

    set_current_state(TASK_INTERRUPTIBLE);
    read_lock(&tasklist_lock);
    {
        struct task_struct *tsk = current;
        do {
            retval = do_wait_thread(wo, tsk);
            if (retval)
                goto end;
            retval = ptrace_do_wait(wo, tsk);
            if (retval)
                goto end;
            if (wo->wo_flags & __WNOTHREAD)
                break;
        } while_each_thread(current, tsk);
    }
    read_unlock(&tasklist_lock);

notask:
    retval = wo->notask_error;
    if (!retval && !(wo->wo_flags & WNOHANG)) {
        retval = -ERESTARTSYS;
        if (!signal_pending_flag(current)) {
            schedule();
            goto repeat;
        }
    }
end:
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
    return retval;
}

} // extern "C"

extern "C" {

// Wakes the waiters of the parent's group that are interested in p.
void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

long sys_waitid(int which, pid_t upid, user_ptr<struct siginfo> infop, int options,
                user_ptr<struct rusage> ru)
{
    if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED))
        return -EINVAL;
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
        return -EINVAL;

    enum pid_type type;
    switch (which) {
    case P_ALL:
        type = PIDTYPE_MAX;
        break;
    case P_PID:
        type = PIDTYPE_PID;
        if (upid <= 0)
            return -EINVAL;
        break;
    case P_PGID:
        type = PIDTYPE_PGID;
        if (upid <= 0)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    struct pid *pid = type < PIDTYPE_MAX ? find_get_pid(upid) : nullptr;
    struct wait_opts wo = {};
    wo.wo_type = type;
    wo.wo_pid = pid;
    wo.wo_flags = options;
    wo.wo_info = infop;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);

    if (ret > 0) {
        ret = 0;
    } else if (ret == 0 && infop.addr()) {
        // Nothing was ready: the record says so.
        ret = put_user(0, si_field(infop, offsetof(siginfo_t, si_signo)));
        if (!ret)
            ret = put_user(0, si_field(infop, offsetof(siginfo_t, si_errno)));
        if (!ret)
            ret = put_user(0, si_field(infop, offsetof(siginfo_t, si_code)));
        if (!ret)
            ret = put_user(0, si_field(infop, offsetof(siginfo_t, si_pid)));
        if (!ret)
            ret = put_user(0, si_field(infop, offsetof(siginfo_t, si_uid)));
        if (!ret)
            ret = put_user(0, si_field(infop, offsetof(siginfo_t, si_status)));
    }
    put_pid(pid);
    return ret;
}

long sys_wait4(pid_t upid, user_ptr<int> stat_addr, int options, user_ptr<struct rusage> ru)
{
    if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;

    struct pid *pid = nullptr;
    enum pid_type type;
    if (upid == -1) {
        type = PIDTYPE_MAX;
    } else if (upid < 0) {
        type = PIDTYPE_PGID;
        // Negated without overflow: the lowest value names no group.
        pid = find_get_pid((pid_t)(0U - (unsigned int)upid));
    } else if (upid == 0) {
        type = PIDTYPE_PGID;
        pid = get_task_pid(current, PIDTYPE_PGID);
    } else {
        type = PIDTYPE_PID;
        pid = find_get_pid(upid);
    }

    struct wait_opts wo = {};
    wo.wo_type = type;
    wo.wo_pid = pid;
    wo.wo_flags = options | WEXITED;
    wo.wo_stat = stat_addr;
    wo.wo_rusage = ru;
    long ret = do_wait(&wo);
    put_pid(pid);
    return ret;
}

long sys_waitpid(pid_t pid, user_ptr<int> stat_addr, int options)
{
    return sys_wait4(pid, stat_addr, options, user_ptr<struct rusage>());
}

} // extern "C"
