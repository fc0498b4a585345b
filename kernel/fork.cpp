// Task creation: the task cache, kernel stacks, task references, the
// signal and handler records, copy_process and the fork system calls.
//
// A signal pending in the parent once the child is linked fails the call with
// -ERESTARTNOINTR, so that the child cannot miss a signal the parent was
// sent meanwhile; CLONE_VFORK waits, killable, for the child's mm_release.
#include <tovra/tracepoint.h>
#include <tovra/uprobes.h>
#include <tovra/cgroup.h>
#include <tovra/perf_event.h>
#include <tovra/cn_proc.h>
#include <tovra/profile.h>
#include <tovra/delayacct.h>
#include <tovra/module.h>
#include <tovra/personality.h>
#include <tovra/tsacct_kern.h>
#include <tovra/taskstats_kern.h>
#include <tovra/sched.h>
#include <tovra/ptrace.h>
#include <x86/user_regs.h>
#include <tovra/sched/signal.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/slab.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/vmstat.h>
#include <tovra/percpu.h>
#include <tovra/bitops.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>
#include <tovra/completion.h>
#include <tovra/hrtimer.h>
#include <tovra/timekeeping.h>
#include <tovra/pid.h>
#include <tovra/pid_namespace.h>
#include <tovra/nsproxy.h>
#include <tovra/sem.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <tovra/syscalls.h>
#include <tovra/fdtable.h>
#include <tovra/posix-timers.h>
#include <x86/process.h>
#include <tovra/freezer.h>
#include <tovra/fs_struct.h>
#include "fork_internal.h"
#include <tovra/tty.h>
#include <tovra/iocontext.h>
#include <tovra/signalfd.h>
#include <tovra/sched/autogroup.h>
#include <trace/events/task.h>
#include <trace/events/sched.h>
#include <tovra/auditsc.h>

extern "C" {

int max_threads;
int nr_threads;             // under tasklist_lock held for writing
unsigned long total_forks;  // under tasklist_lock held for writing
DEFINE_PER_CPU(unsigned long, process_counts);
// Guards the task lists, parent and child links and the PID attachments.
DEFINE_RWLOCK(tasklist_lock);
// Whether a caller without CAP_SYS_ADMIN may ask for a new user namespace.
int unprivileged_userns_clone;

struct kmem_cache *task_struct_cachep;
struct kmem_cache *sighand_cachep;
struct kmem_cache *signal_cachep;
struct kmem_cache *files_cachep;
struct kmem_cache *fs_cachep;

} // extern "C"

// Stacks come from low memory: thread_info is reached through the stack
// pointer.
#define THREADINFO_GFP (GFP_KERNEL | __GFP_NOTRACK)

namespace {

struct thread_info *alloc_thread_info_node(struct task_struct *tsk, int node)
{
    struct page *page = alloc_pages_node(node, THREADINFO_GFP, THREAD_SIZE_ORDER);
    return page ? (struct thread_info *)page_address(page) : nullptr;
}

void free_thread_info(struct thread_info *ti)
{
    free_pages((unsigned long)ti, THREAD_SIZE_ORDER);
}

void rt_mutex_init_task(struct task_struct *p)
{
    raw_spin_lock_init(&p->pi_lock);
    p->pi_waiters = RB_ROOT;
    p->pi_waiters_leftmost = nullptr;
    p->pi_top_task = nullptr;
    p->pi_blocked_on = nullptr;
    p->robust_list = user_ptr<struct robust_list_head>();
    INIT_LIST_HEAD(&p->pi_state_list);
    p->pi_state_cache = nullptr;
}

inline struct sighand_struct *alloc_sighand()
{
    return (struct sighand_struct *)kmem_cache_alloc(sighand_cachep, GFP_KERNEL);
}

} // namespace

extern "C" {

void account_kernel_stack(struct thread_info *ti, int account)
{
    mod_zone_page_state(page_zone(virt_to_page(ti)), NR_KERNEL_STACK, account);
}

void free_task(struct task_struct *tsk)
{
    account_kernel_stack(task_thread_info(tsk), -1);
    kfree(tsk->pi_state_cache);
    free_thread_info(task_thread_info(tsk));
    put_seccomp_filter(tsk);
    arch_release_task_struct(tsk);
    kmem_cache_free(task_struct_cachep, tsk);
}
EXPORT_SYMBOL(free_task);

static inline void free_signal_struct(struct signal_struct *sig)
{
    taskstats_tgid_free(sig);
    sched_autogroup_exit(sig);
    kmem_cache_free(signal_cachep, sig);
}

static inline void put_signal_struct(struct signal_struct *sig)
{
    if (atomic_dec_and_test(&sig->sigcnt))
        free_signal_struct(sig);
}

// The last reference is gone and a grace period has passed: nobody can
// still read the record.
static void __put_task_struct_cb(struct callback_head *rhp)
{
    struct task_struct *tsk = container_of(rhp, struct task_struct, put_rcu);
    WARN_ON(!tsk->exit_state);
    WARN_ON(atomic_read(&tsk->usage));
    WARN_ON(tsk == current);
    security_task_free(tsk);
    exit_creds(tsk);
    delayacct_tsk_free(tsk);
    put_signal_struct(tsk->signal);
    if (!profile_handoff_task(tsk))
        free_task(tsk);
}

void put_task_struct(struct task_struct *t)
{
    if (atomic_dec_and_test(&t->usage))
        call_rcu(&t->put_rcu, __put_task_struct_cb);
}
EXPORT_SYMBOL_GPL(put_task_struct);

void set_tsk_thread_flag(struct task_struct *tsk, int flag)
{
    set_ti_thread_flag(task_thread_info(tsk), flag);
}
EXPORT_SYMBOL(set_tsk_thread_flag);

void clear_tsk_thread_flag(struct task_struct *tsk, int flag)
{
    clear_ti_thread_flag(task_thread_info(tsk), flag);
}
EXPORT_SYMBOL(clear_tsk_thread_flag);

void set_task_stack_end_magic(struct task_struct *tsk)
{
    *end_of_stack(tsk) = STACK_END_MAGIC;
}

void __init fork_init(unsigned long mempages)
{
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct),
                                           ARCH_MIN_TASKALIGN, SLAB_PANIC, nullptr);
    arch_task_cache_init();
    // Thread stacks may take at most an eighth of memory.
    max_threads = (int)(mempages / (8 * THREAD_SIZE / PAGE_SIZE));
    if (max_threads < 20)
        max_threads = 20;
    init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = (unsigned long)max_threads / 2;
    init_task.signal->rlim[RLIMIT_NPROC].rlim_max = (unsigned long)max_threads / 2;
    init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
    set_task_stack_end_magic(&init_task);
}

int tsk_fork_get_node(struct task_struct *tsk)
{
    return 0;
}

static struct task_struct *dup_task_struct(struct task_struct *orig)
{
    int node = tsk_fork_get_node(orig);
    struct task_struct *tsk = (struct task_struct *)kmem_cache_alloc_node(task_struct_cachep,
                                                                         GFP_KERNEL, node);
    if (!tsk)
        return nullptr;
    struct thread_info *ti = alloc_thread_info_node(tsk, node);
    if (!ti)
        goto free_tsk;
    if (arch_dup_task_struct(tsk, orig))
        goto free_ti;
    // The copy shares the creator's filter chain; free_task drops it.
    get_seccomp_filter(tsk);

    tsk->stack = ti;
    *ti = *task_thread_info(orig);
    ti->task = tsk;
    clear_tsk_thread_flag(tsk, TIF_USER_RETURN_NOTIFY);
    clear_tsk_need_resched(tsk);
    set_task_stack_end_magic(tsk);
    // One reference for the task itself, one for whoever reaps it.
    atomic_set(&tsk->usage, 2);
    // The creator's atomic kmaps stay its own.
    tsk->kmap_idx = 0;
    // A running block trace names each task once: the child is not named yet.
    tsk->btrace_seq = 0;
    account_kernel_stack(ti, 1);
    return tsk;

free_ti:
    free_thread_info(ti);
free_tsk:
    kmem_cache_free(task_struct_cachep, tsk);
    return nullptr;
}

static void sighand_ctor(void *data)
{
    auto *sighand = (struct sighand_struct *)data;
    spin_lock_init(&sighand->siglock);
    init_waitqueue_head(&sighand->signalfd_wqh);
}

void __cleanup_sighand(struct sighand_struct *sighand)
{
    if (atomic_dec_and_test(&sighand->count)) {
        signalfd_cleanup(sighand);
        kmem_cache_free(sighand_cachep, sighand);
    }
}

static int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_SIGHAND) {
        atomic_inc(&current->sighand->count);
        return 0;
    }
    struct sighand_struct *sig = alloc_sighand();
    rcu_assign_pointer(tsk->sighand, sig);
    if (!sig)
        return -ENOMEM;
    atomic_set(&sig->count, 1);
    memcpy(sig->action, current->sighand->action, sizeof(sig->action));
    return 0;
}

static int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_THREAD)
        return 0;
    auto *sig = (struct signal_struct *)kmem_cache_zalloc(signal_cachep, GFP_KERNEL);
    tsk->signal = sig;
    if (!sig)
        return -ENOMEM;

    sig->nr_threads = 1;
    atomic_set(&sig->live, 1);
    atomic_set(&sig->sigcnt, 1);
    // list_add_tail_rcu is not needed: nobody can see the new group yet.
    sig->thread_head = LIST_HEAD_INIT(tsk->thread_node);
    tsk->thread_node = LIST_HEAD_INIT(sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->curr_target = tsk;
    init_sigpending(&sig->shared_pending);
    INIT_LIST_HEAD(&sig->posix_timers);
    hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    sig->real_timer.function = it_real_fn;

    task_lock(current->group_leader);
    memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
    task_unlock(current->group_leader);

    // A CPU-time limit starts the group's profiling timer.
    unsigned long cpu_limit = sig->rlim[RLIMIT_CPU].rlim_cur;
    if (cpu_limit != RLIM_INFINITY) {
        sig->cputime_expires.stime = rlimit_cpu_expires(cpu_limit);
        sig->cputimer.running = 1;
    }
    raw_spin_lock_init(&sig->cputimer.lock);
    for (struct list_head &l : sig->cpu_timers)
        INIT_LIST_HEAD(&l);

    sched_autogroup_fork(sig);
    tty_audit_fork(sig);
    init_rwsem(&sig->group_rwsem);
    sig->oom_score_adj = current->signal->oom_score_adj;
    sig->oom_score_adj_min = current->signal->oom_score_adj_min;
    sig->has_child_subreaper =
        current->signal->has_child_subreaper || current->signal->is_child_subreaper;
    mutex_init(&sig->cred_guard_mutex);
    return 0;
}

// The root, working directory and umask: shared with CLONE_FS (refused while
// a sharer executes a new program), else copied.
static int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
    struct fs_struct *fs = current->fs;
    if (clone_flags & CLONE_FS) {
        spin_lock(&fs->lock);
        if (fs->in_exec) {
            spin_unlock(&fs->lock);
            return -EAGAIN;
        }
        fs->users++;
        spin_unlock(&fs->lock);
        tsk->fs = fs;
        return 0;
    }
    tsk->fs = copy_fs_struct(fs);
    if (!tsk->fs)
        return -ENOMEM;
    return 0;
}

void (*fork_sched_forked_hook)(struct task_struct *child);
void (*fork_nproc_checked_hook)(struct task_struct *child);

// Returns the new task or an error pointer. `pid` is null for a fresh
// number, &init_struct_pid for an idle task (no number, linked nowhere).
// `trace` is the tracing event to report, or 0.
static struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
                                        unsigned long stack_size, user_ptr<int> child_tidptr,
                                        struct pid *pid, int trace)
{
    int retval;
    struct task_struct *p;

    if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
        return (struct task_struct *)ERR_PTR(-EINVAL);
    if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
        return (struct task_struct *)ERR_PTR(-EINVAL);
    if ((clone_flags & CLONE_NEWUSER) && !unprivileged_userns_clone && !capable(CAP_SYS_ADMIN))
        return (struct task_struct *)ERR_PTR(-EPERM);
    // Threads share handlers, and shared handlers need a shared space.
    if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
        return (struct task_struct *)ERR_PTR(-EINVAL);
    if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
        return (struct task_struct *)ERR_PTR(-EINVAL);
    // The init of a namespace would leave its children parentless.
    if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE))
        return (struct task_struct *)ERR_PTR(-EINVAL);
    // A thread must live in its group's PID namespace.
    if (clone_flags & CLONE_SIGHAND) {
        if ((clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)) ||
            task_active_pid_ns(current) != current->nsproxy->pid_ns_for_children)
            return (struct task_struct *)ERR_PTR(-EINVAL);
    }

    retval = security_task_create(clone_flags);
    if (retval)
        return (struct task_struct *)ERR_PTR(retval);

    p = dup_task_struct(current);
    if (!p)
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    // The copy holds the creator's context pointer: never the child's.
    p->audit_context = nullptr;
    rt_mutex_init_task(p);

    retval = -EAGAIN;
    if ((unsigned long)atomic_read(&p->real_cred->user->processes) >=
        task_rlimit(p, RLIMIT_NPROC)) {
        if (p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) &&
            !capable(CAP_SYS_ADMIN))
            goto bad_fork_free;
    }
    current->flags &= ~PF_NPROC_EXCEEDED;
    if (auto hook = READ_ONCE(fork_nproc_checked_hook))
        hook(p);

    retval = copy_creds(p, clone_flags);
    if (retval < 0)
        goto bad_fork_free;

    retval = -EAGAIN;
    if (nr_threads >= max_threads)
        goto bad_fork_cleanup_count;
    // The child runs under its creator's domain: its owner stays loaded
    // until the child leaves it (exit or a personality change).
    if (!try_module_get(task_thread_info(p)->exec_domain->module))
        goto bad_fork_cleanup_count;

    delayacct_tsk_init(p);
    p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER);
    p->flags |= PF_FORKNOEXEC;
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    rcu_copy_process(p);
    posix_cpu_timers_init(p);
    p->vfork_done = nullptr;
    p->task_works = nullptr;
    spin_lock_init(&p->alloc_lock);
    init_sigpending(&p->pending);
    p->sigqueue_cache = nullptr;
    p->utime = p->stime = p->gtime = 0;
    p->utimescaled = p->stimescaled = 0;
    p->prev_cputime = {};
    // The creator's last late timer is not the child's.
    p->timer_offset = 0;
    // The creator's unsynced resident counts belong to its own space.
    memset(&p->rss_stat, 0, sizeof(p->rss_stat));
    p->default_timer_slack_ns = current->timer_slack_ns;
    acct_clear_integrals(p);
    ktime_get_ts(&p->start_time);
    p->real_start_time = p->start_time;
    monotonic_to_bootbased(&p->real_start_time);
    // The creator's sections (held sleeping locks, soft interrupts,
    // disabled faults) stay its own.
    p->pagefault_disabled = 0;
    p->cpuset_mem_spread_rotor = -1;
    p->cpuset_slab_spread_rotor = -1;
    seqcount_init(&p->mems_allowed_seq);
    p->migrate_disable = 0;
    p->migrate_disable_atomic = 0;
    p->softirq_nestcnt = 0;
    p->softirqs_raised = 0;
    p->xmit_recursion = 0;

    if (clone_flags & CLONE_THREAD)
        down_read(&current->signal->group_rwsem);
    cgroup_fork(p);

    // Before anything can fail towards "policy": its unwinding frees the
    // child's events, so the pointers copied from the parent must be gone.
    retval = perf_event_init_task(p);
    if (retval)
        goto bad_fork_cleanup_policy;
    retval = sched_fork(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_policy;
    if (auto hook = READ_ONCE(fork_sched_forked_hook))
        hook(p);

    retval = audit_alloc(p);
    if (retval)
        goto bad_fork_cleanup_policy;
    retval = copy_semundo(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_audit;
    retval = copy_files(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_semundo;
    retval = copy_fs(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_files;
    retval = copy_sighand(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_fs;
    retval = copy_signal(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_sighand;

    p->min_flt = p->maj_flt = 0;
    p->ioac = {};
    p->nr_dirtied = 0;
    p->nr_dirtied_pause = 128 >> (PAGE_SHIFT - 10);
    p->dirty_paused_when = 0;
    p->nvcsw = p->nivcsw = 0;
    p->last_switch_count = 0;
    p->mm = nullptr;
    p->active_mm = nullptr;
    retval = copy_mm(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_signal;
    retval = copy_namespaces(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_mm;
    retval = copy_io(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_namespaces;
    retval = copy_thread(clone_flags, stack_start, stack_size, p);
    if (retval)
        goto bad_fork_cleanup_io;

    if (pid != &init_struct_pid) {
        retval = -ENOMEM;
        pid = alloc_pid(p->nsproxy->pid_ns_for_children);
        if (!pid)
            goto bad_fork_cleanup_io;
    }

    p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : user_ptr<int>();
    p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : user_ptr<int>();
    p->plug = nullptr;
    // Uncharge batches and a recorded group limit are the parent's own.
    p->memcg_batch = {};
    p->memcg_oom = {};
    p->splice_pipe = nullptr;
    // A thread on the creator's stack must not take its signal stack too.
    if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
        p->sas_ss_sp = 0;
        p->sas_ss_size = 0;
    }
    user_disable_single_step(p);
    clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);
    clear_tsk_thread_flag(p, TIF_SYSCALL_EMU);

    p->pid = pid_nr(pid);
    if (clone_flags & CLONE_THREAD) {
        p->exit_signal = -1;
        p->group_leader = current->group_leader;
        p->tgid = current->tgid;
    } else {
        if (clone_flags & CLONE_PARENT)
            p->exit_signal = current->group_leader->exit_signal;
        else
            p->exit_signal = (int)(clone_flags & CSIGNAL);
        p->group_leader = p;
        p->tgid = p->pid;
    }
    p->pdeath_signal = 0;
    INIT_LIST_HEAD(&p->thread_group);

    write_lock(&tasklist_lock);
    // The early look at the thread count was unlocked: another fork may
    // have taken the last place since.
    if (likely(p->pid) && unlikely(nr_threads >= max_threads)) {
        write_unlock(&tasklist_lock);
        retval = -EAGAIN;
        goto bad_fork_free_pid;
    }
    if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
        p->real_parent = current->real_parent;
        p->parent_exec_id = current->parent_exec_id;
    } else {
        p->real_parent = current;
        p->parent_exec_id = current->self_exec_id;
    }

    spin_lock(&current->sighand->siglock);
    // A signal that reached the caller before it is linked would miss the
    // child: let the caller take it and restart the call.
    recalc_sigpending();
    if (signal_pending_flag(current)) {
        spin_unlock(&current->sighand->siglock);
        write_unlock(&tasklist_lock);
        retval = -ERESTARTNOINTR;
        goto bad_fork_free_pid;
    }

    sched_fork_settle_group(p);
    if (likely(p->pid)) {
        ptrace_init_task(p, (clone_flags & CLONE_PTRACE) || trace);

        p->pids[PIDTYPE_PID].pid = pid;
        if (thread_group_leader(p)) {
            p->pids[PIDTYPE_PGID].pid = task_pgrp(current);
            p->pids[PIDTYPE_SID].pid = task_session(current);
            if (pid_nr_ns(pid, ns_of_pid(pid)) == 1) {
                ns_of_pid(pid)->child_reaper = p;
                p->signal->flags |= SIGNAL_UNKILLABLE;
            }
            p->signal->leader_pid = pid;
            p->signal->tty = tty_kref_get(current->signal->tty);
            list_add_tail(&p->sibling, &p->real_parent->children);
            list_add_tail_rcu(&p->tasks, &init_task.tasks);
            attach_pid(p, PIDTYPE_PGID);
            attach_pid(p, PIDTYPE_SID);
            __this_cpu_inc(process_counts);
        } else {
            current->signal->nr_threads++;
            atomic_inc(&current->signal->live);
            atomic_inc(&current->signal->sigcnt);
            list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
            list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
        }
        attach_pid(p, PIDTYPE_PID);
        nr_threads++;
    }

    total_forks++;
    spin_unlock(&current->sighand->siglock);
    // From the count, read under the lock its changes hold, not from the
    // parent: a kernel thread has no flag to pass on, yet its child may
    // exec a program (/init, a helper) whose calls are traced.
    if (sys_tracepoint_refcount)
        set_tsk_thread_flag(p, TIF_SYSCALL_TRACEPOINT);
    else
        clear_tsk_thread_flag(p, TIF_SYSCALL_TRACEPOINT);
    write_unlock(&tasklist_lock);

    proc_fork_connector(p);
    cgroup_post_fork(p);
    if (clone_flags & CLONE_THREAD)
        up_read(&current->signal->group_rwsem);
    perf_event_fork(p);
    trace_task_newtask(p, clone_flags);
    uprobe_copy_process(p, clone_flags);
    return p;

bad_fork_free_pid:
    if (pid != &init_struct_pid)
        free_pid(pid);
bad_fork_cleanup_io:
    if (p->io_context)
        exit_io_context(p);
bad_fork_cleanup_namespaces:
    exit_task_namespaces(p);
bad_fork_cleanup_mm:
    if (p->mm)
        mmput(p->mm);
bad_fork_cleanup_signal:
    if (!(clone_flags & CLONE_THREAD))
        free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
    __cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
    exit_fs(p);
bad_fork_cleanup_files:
    exit_files(p);
bad_fork_cleanup_semundo:
    exit_sem(p);
bad_fork_cleanup_audit:
    audit_free(p);
bad_fork_cleanup_policy:
    perf_event_free_task(p);
    if (clone_flags & CLONE_THREAD)
        up_read(&current->signal->group_rwsem);
    cgroup_exit(p, 0);
    delayacct_tsk_free(p);
    module_put(task_thread_info(p)->exec_domain->module);
bad_fork_cleanup_count:
    atomic_dec(&p->cred->user->processes);
    exit_creds(p);
bad_fork_free:
    free_task(p);
    return (struct task_struct *)ERR_PTR(retval);
}

// Returns the child's ID in the caller's PID namespace or a negative error.
long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
             user_ptr<int> parent_tidptr, user_ptr<int> child_tidptr)
{
    // The event the caller's tracer asked to hear of, if any.
    int trace = 0;
    if (!(clone_flags & CLONE_UNTRACED)) {
        if (clone_flags & CLONE_VFORK)
            trace = PTRACE_EVENT_VFORK;
        else if ((clone_flags & CSIGNAL) != SIGCHLD)
            trace = PTRACE_EVENT_CLONE;
        else
            trace = PTRACE_EVENT_FORK;
        if (likely(!ptrace_event_enabled(current, trace)))
            trace = 0;
    }
    struct task_struct *p = copy_process(clone_flags, stack_start, stack_size, child_tidptr,
                                         nullptr, trace);
    if (IS_ERR(p))
        return PTR_ERR(p);

    trace_sched_process_fork(current, p);
    struct pid *pid = get_task_pid(p, PIDTYPE_PID);
    long nr = pid_vnr(pid);
    if (clone_flags & CLONE_PARENT_SETTID)
        (void)put_user((int)nr, parent_tidptr);

    struct completion vfork;
    if (clone_flags & CLONE_VFORK) {
        p->vfork_done = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }

    wake_up_new_task(p);
    if (unlikely(trace))
        ptrace_event_pid(trace, pid);

    if (clone_flags & CLONE_VFORK) {
        // The child releases its memory at exec or exit; a fatal signal ends
        // the wait early, and the child then completes nothing.
        current->flags |= PF_FREEZER_SKIP;
        int killed = wait_for_completion_killable(&vfork);
        freezer_count();
        if (killed) {
            task_lock(p);
            p->vfork_done = nullptr;
            task_unlock(p);
        }
        put_task_struct(p);
        if (!killed)
            ptrace_event_pid(PTRACE_EVENT_VFORK_DONE, pid);
    }
    put_pid(pid);
    return nr;
}

// Only kernel threads call this: the child inherits PF_KTHREAD and starts
// in fn(arg).
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    return (pid_t)do_fork(flags | CLONE_VM | CLONE_UNTRACED, (unsigned long)fn,
                          (unsigned long)arg, user_ptr<int>(), user_ptr<int>());
}

struct task_struct *fork_idle(int cpu)
{
    struct task_struct *task = copy_process(CLONE_VM, 0, 0, user_ptr<int>(), &init_struct_pid, 0);
    if (!IS_ERR(task)) {
        for (int type = 0; type < PIDTYPE_MAX; ++type) {
            INIT_HLIST_NODE(&task->pids[type].node);
            task->pids[type].pid = &init_struct_pid;
        }
        init_idle(task, cpu);
    }
    return task;
}

long sys_fork(void)
{
    return do_fork(SIGCHLD, 0, 0, user_ptr<int>(), user_ptr<int>());
}

long sys_vfork(void)
{
    return do_fork(CLONE_VFORK | CLONE_VM | SIGCHLD, 0, 0, user_ptr<int>(), user_ptr<int>());
}

// The TLS value is read back from the saved registers by copy_thread.
long sys_clone(unsigned long clone_flags, unsigned long newsp, user_ptr<int> parent_tidptr,
               unsigned long tls, user_ptr<int> child_tidptr)
{
    (void)tls;
    return do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr);
}

long sys_set_tid_address(user_ptr<int> tidptr)
{
    current->clear_child_tid = tidptr;
    return task_pid_vnr(current);
}

int nr_processes(void)
{
    long total = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        total += per_cpu(process_counts, cpu);
    return (int)total;
}

// A private copy of the caller's descriptor table when it is shared
// (exec, core dumps); *displaced gets the old one, or NULL when nothing
// was copied.
int unshare_fd(unsigned long unshare_flags, struct files_struct **new_fdp)
{
    struct files_struct *fd = current->files;
    int error = 0;
    if ((unshare_flags & CLONE_FILES) && fd && atomic_read(&fd->count) > 1) {
        *new_fdp = dup_fd(fd, &error);
        if (!*new_fdp)
            return error;
    }
    return 0;
}

int unshare_files(struct files_struct **displaced)
{
    struct task_struct *task = current;
    struct files_struct *copy = nullptr;
    int error = unshare_fd(CLONE_FILES, &copy);
    if (error || !copy) {
        *displaced = nullptr;
        return error;
    }
    *displaced = task->files;
    task_lock(task);
    task->files = copy;
    task_unlock(task);
    return 0;
}

void __init proc_caches_init(void)
{
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
                                       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU,
                                       sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
                                      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0,
                                     SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    fs_cachep = kmem_cache_create("fs_cache", sizeof(struct fs_struct), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    mm_caches_init();
    nsproxy_cache_init();
}

} // extern "C"
