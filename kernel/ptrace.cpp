// Process tracing: attaching, seizing and detaching, the links between a
// tracer and its tracees, the requests that need no knowledge of the
// processor, the access rule for inspecting another task, and the event
// and system-call reports a tracee makes.
#include <tovra/ptrace.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/kernel.h>
#include <tovra/cred.h>
#include <tovra/user_namespace.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/pid.h>
#include <tovra/pid_namespace.h>
#include <tovra/rcupdate.h>
#include <tovra/mm.h>
#include <tovra/mutex.h>
#include <tovra/wait.h>
#include <tovra/regset.h>
#include <tovra/uaccess.h>
#include <tovra/syscalls.h>
#include <tovra/cn_proc.h>
#include <tovra/errno.h>
#include <uapi/tovra/uio.h>
#include <x86/thread_info.h>
#include <x86/user_regs.h>
#include <tovra/auditsc.h>

extern "C" {

// ---- The access rule ----------------------------------------------------------

void (*ptrace_access_creds_read_hook)(struct task_struct *task);

// Returns 0 or a negative errno. Both callers here hold task_lock, which keeps task->mm in place
// while its dumpable setting is read.
int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    // Threads of one group share their memory, so inspecting a sibling needs no further check.
    // ptrace_attach refuses siblings before it gets here.
    if (same_thread_group(task, current))
        return 0;
    const struct cred *cred = current_cred();
    rcu_read_lock();
    const struct cred *tcred = __task_cred(task);
    // The caller's real IDs must match the effective, saved and real IDs of the task. One
    // differing ID, as in a task running set-user-ID, makes ids false and leaves the capability as
    // the way in.
    bool ids = uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) &&
               uid_eq(cred->uid, tcred->uid) && gid_eq(cred->gid, tcred->egid) &&
               gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid);
    // Held: the task may change to credentials of another namespace
    // meanwhile, and the last reference to this one went with the old ones.
    struct user_namespace *tns = get_user_ns(tcred->user_ns);
    rcu_read_unlock();
    if (auto hook = READ_ONCE(ptrace_access_creds_read_hook))
        hook(task);
    // The capability is asked for in the task's own user namespace, so it must be held there or in
    // an ancestor. With PTRACE_MODE_NOAUDIT the question leaves no audit record.
    auto may_trace = [&]() {
        return (mode & PTRACE_MODE_NOAUDIT) ? has_ns_capability_noaudit(current, tns, CAP_SYS_PTRACE)
                                            : has_ns_capability(current, tns, CAP_SYS_PTRACE);
    };
    int err = 0;
    if (!ids && !may_trace())
        err = -EPERM;
    // A set-ID program's memory is not the caller's to see.
    else if ((!task->mm || get_dumpable(task->mm) != SUID_DUMP_USER) && !may_trace())
        err = -EPERM;
    put_user_ns(tns);
    // The security module is asked last, and just when the checks above passed: it can refuse
    // access they granted but cannot grant what they refused.
    return err ? err : security_ptrace_access_check(task, mode);
}

// Takes task_lock itself, so the caller must not hold it. Turns the errno convention round: true
// means access is allowed.
bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}

// ---- Links ----------------------------------------------------------------------

void __ptrace_link(struct task_struct *child, struct task_struct *new_parent)
{
    // A child has one tracer at most. The entry must be empty here, since adding a linked one
    // again would corrupt the other tracer's list.
    BUG_ON(!list_empty(&child->ptrace_entry));
    list_add(&child->ptrace_entry, &new_parent->ptraced);
    child->parent = new_parent;
}

// Undoes __ptrace_link and lets the child go on as an untraced task. ptrace is non-zero exactly
// while the child is linked, which the check below relies on. Takes siglock itself, so the caller
// must not hold it.
void __ptrace_unlink(struct task_struct *child)
{
    BUG_ON(!child->ptrace);
    child->ptrace = 0;
    child->parent = child->real_parent;
    list_del_init(&child->ptrace_entry);

    spin_guard g(&child->sighand->siglock);
    // Traps meant for the tracer have no one to report to now. Clearing the trapping state also
    // releases an attacher waiting on that bit in ptrace_attach.
    task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
    task_clear_jobctl_trapping(child);
    // A group stop the tracer kept it out of: it joins it now.
    if (!(child->flags & PF_EXITING) &&
        ((child->signal->flags & SIGNAL_STOP_STOPPED) || child->signal->group_stop_count)) {
        child->jobctl |= JOBCTL_STOP_PENDING;
        // The stop needs a signal number to report. One recorded by an earlier stop is kept;
        // SIGSTOP fills in when there is none.
        if (!(child->jobctl & JOBCTL_STOP_SIGMASK))
            child->jobctl |= SIGSTOP;
    }
    // A child sitting in a tracer stop has to be woken even when no group stop is due, as no
    // tracer is left to resume it. With a stop pending, the wake makes it move over to the group
    // stop.
    if ((child->jobctl & JOBCTL_STOP_PENDING) || task_in_stop(child, __TASK_TRACED))
        signal_wake_up_state(child, __TASK_TRACED);
}

// Whether tracer's group lets its dead children reap themselves.
static bool ignoring_children(struct sighand_struct *sigh)
{
    spin_guard g(&sigh->siglock);
    struct k_sigaction *ka = &sigh->action[SIGCHLD - 1];
    // Either setting on SIGCHLD, the ignore handler or SA_NOCLDWAIT, means that no zombies are
    // kept for the parent to wait for.
    return ka->sa.sa_handler.addr() == SIG_IGN || (ka->sa.sa_flags & SA_NOCLDWAIT);
}

// tasklist_lock held for writing. True when p is dead and the caller
// must release it.
static bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p)
{
    __ptrace_unlink(p);
    // A live task, or one already being released, needs nothing more than the unlinking. What
    // follows settles who reaps a zombie that its tracer was holding.
    if (p->exit_state != EXIT_ZOMBIE)
        return false;
    // A thread other than the leader is not waited for by the real parent, so it can be released
    // at once. A leader whose other threads remain stays a zombie for now.
    bool dead = !thread_group_leader(p);
    if (!dead && thread_group_empty(p)) {
        // The real parent is outside the tracer's group and is told of the death now. The result
        // of do_notify_parent says whether the child reaps itself or waits for that parent.
        if (!same_thread_group(p->real_parent, tracer)) {
            dead = do_notify_parent(p, p->exit_signal);
        } else if (ignoring_children(tracer->sighand)) {
            // Tracer and parent are the same process and it ignores its children. Its waiters are
            // woken so that they look again and notice that this child is gone.
            __wake_up_parent(p, tracer);
            dead = true;
        }
    }
    // Marked under tasklist_lock, so that no one else also claims the release. The caller calls
    // release_task after dropping the lock.
    if (dead)
        p->exit_state = EXIT_DEAD;
    return dead;
}

// Detaches everything an exiting tracer still traces. Entered and left with tasklist_lock held for
// writing, but the lock is dropped in between when there were tracees, so the caller must recheck
// what it learned under it before.
void exit_ptrace(struct task_struct *tracer)
{
    if (list_empty(&tracer->ptraced))
        return;
    LIST_HEAD(ptrace_dead);
    struct task_struct *p, *n;
    // The safe walk is needed because __ptrace_detach takes p off this list. That leaves
    // ptrace_entry free to link the dead ones on the local list until the lock is dropped.
    list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
        if (unlikely(p->ptrace & PT_EXITKILL))
            send_sig_info(SIGKILL, SEND_SIG_FORCED, p);
        if (__ptrace_detach(tracer, p))
            list_add(&p->ptrace_entry, &ptrace_dead);
    }
    write_unlock(&tasklist_lock);
    BUG_ON(!list_empty(&tracer->ptraced));
    list_for_each_entry_safe(p, n, &ptrace_dead, ptrace_entry) {
        list_del_init(&p->ptrace_entry);
        release_task(p);
    }
    write_lock(&tasklist_lock);
}

// ---- Attaching -------------------------------------------------------------------

int ptrace_trapping_sleep_fn(void *flags)
{
    (void)flags;
    schedule();
    // Zero tells wait_on_bit to test the bit again and sleep on if it is still set; a non-zero
    // value would end the wait early.
    return 0;
}

// Serves both PTRACE_ATTACH, which forces a SIGSTOP on the task, and PTRACE_SEIZE, which does not
// stop it and takes options in flags. The caller holds a reference to the task throughout.
static int ptrace_attach(struct task_struct *task, long request, unsigned long addr,
                         unsigned long flags)
{
    bool seize = request == PTRACE_SEIZE;
    unsigned int word = PT_PTRACED;
    if (seize) {
        if (addr != 0 || (flags & ~(unsigned long)PTRACE_O_MASK))
            return -EIO;
        // The options share the ptrace word with the state bits, shifted up by PT_OPT_FLAG_SHIFT.
        // Storing them together with the link means that no event is missed between seizing and a
        // later PTRACE_SETOPTIONS.
        word = PT_PTRACED | PT_SEIZED | (unsigned int)(flags << PT_OPT_FLAG_SHIFT);
    }
    audit_ptrace(task);
    // The group test cannot be left to __ptrace_may_access, which grants access within a group: a
    // thread would end up waiting on its own process.
    if (unlikely(task->flags & PF_KTHREAD) || same_thread_group(task, current))
        return -EPERM;

    // An exec cannot change the credentials between the check and the link.
    if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
        return -ERESTARTNOINTR;
    task_lock(task);
    int retval = __ptrace_may_access(task, PTRACE_MODE_ATTACH);
    task_unlock(task);
    if (!retval) {
        write_lock(&tasklist_lock);
        // Tested under the write lock that also covers the link, so of two tracers attaching
        // together one sees the other's ptrace word and gets -EPERM. A task that has begun to die
        // is refused too.
        if (task->exit_state || task->ptrace) {
            retval = -EPERM;
        } else {
            rcu_read_lock();
            // The tracer's privilege over the task's namespace is sampled once, here, and kept as
            // a bit in the word. RCU guards the credentials, which the task can replace.
            if (ns_capable(__task_cred(task)->user_ns, CAP_SYS_PTRACE))
                word |= PT_PTRACE_CAP;
            rcu_read_unlock();
            task->ptrace = word;
            __ptrace_link(task, current);
            if (!seize)
                send_sig_info(SIGSTOP, SEND_SIG_FORCED, task);
            // Already stopped: it re-enters the stop as a tracer stop, with
            // no running phase the tracer could see. One still reporting its
            // stop may wait for a lock (this one, taken ahead of it) with its
            // stopped state kept aside: missed, it would sleep on in the
            // group stop, which no tracer request ends.
            spin_guard g(&task->sighand->siglock);
            // TRAP_STOP asks the task for a tracer stop, and TRAPPING marks the move between the
            // two stops as under way until the task gets there.
            if (task_in_stop(task, __TASK_STOPPED) &&
                task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
                signal_wake_up_state(task, __TASK_STOPPED);
        }
        write_unlock(&tasklist_lock);
    }
    mutex_unlock(&task->signal->cred_guard_mutex);
    if (!retval) {
        // Sleeps until the move from group stop to tracer stop is over, so that a wait by the
        // tracer right after attaching finds the task stopped. Returns at once if the bit was not
        // set. Both locks are released first, as the task may need them to get there.
        wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, ptrace_trapping_sleep_fn,
                    TASK_UNINTERRUPTIBLE);
        proc_ptrace_connector(task, PTRACE_ATTACH);
    }
    return retval;
}

// The caller volunteers to be traced by its real parent. It fails with -EPERM when already traced;
// when the parent is exiting it returns 0 without making a link.
static int ptrace_traceme(void)
{
    int ret = -EPERM;
    write_lock(&tasklist_lock);
    if (!current->ptrace) {
        ret = security_ptrace_traceme(current->parent);
        // A parent on its way out would never detach.
        if (!ret && !(current->real_parent->flags & PF_EXITING)) {
            current->ptrace = PT_PTRACED;
            __ptrace_link(current, current->real_parent);
        }
    }
    write_unlock(&tasklist_lock);
    return ret;
}

// ---- Holding a stopped tracee ----------------------------------------------------

// Parks the tracee in the bare traced state, which not even SIGKILL leaves,
// while the tracer works on it.
static bool ptrace_freeze_traced(struct task_struct *task)
{
    // A listening tracee counts as running for the tracer: it has to react to group stop changes,
    // so it must not be frozen. ptrace_check_attach then reports -ESRCH.
    if (task->jobctl & JOBCTL_LISTENING)
        return false;
    bool ret = false;
    spin_guard g(&task->sighand->siglock);
    if (!__fatal_signal_pending(task)) {
        raw_spin_guard_irqsave p(&task->pi_lock);
        if (task->state & __TASK_TRACED) {
            // Dropping the wake-on-kill part of TASK_TRACED is what shuts SIGKILL out.
            // ptrace_unfreeze_traced puts it back.
            task->state = __TASK_TRACED;
            ret = true;
        } else if (task->saved_state & __TASK_TRACED) {
            // A tracee blocked on a sleeping lock has its traced state in saved_state, and takes
            // it back on getting the lock. pi_lock keeps the two fields from being swapped between
            // the tests.
            task->saved_state = __TASK_TRACED;
            ret = true;
        }
    }
    return ret;
}

static void ptrace_unfreeze_traced(struct task_struct *task)
{
    // Nothing to undo when the request resumed the tracee, or when PTRACE_KILL or PTRACE_INTERRUPT
    // went ahead without freezing it.
    if (task->state != __TASK_TRACED && task->saved_state != __TASK_TRACED)
        return;
    WARN_ON(!task->ptrace || task->parent != current);
    spin_guard g(&task->sighand->siglock);
    // A SIGKILL that came during the freeze could not wake the tracee. It is woken here instead,
    // or it would stay in the stop with the kill pending.
    if (__fatal_signal_pending(task)) {
        wake_up_state(task, __TASK_TRACED);
        return;
    }
    raw_spin_guard_irqsave p(&task->pi_lock);
    if (task->state == __TASK_TRACED)
        task->state = TASK_TRACED;
    else if (task->saved_state == __TASK_TRACED)
        task->saved_state = TASK_TRACED;
}

// Returns 0 if the current thread is the child's tracer and, unless ignore_state is set, the child
// is now frozen and off its CPU. The caller must then unfreeze it, except after a successful
// detach.
static int ptrace_check_attach(struct task_struct *child, bool ignore_state)
{
    int ret = -ESRCH;
    read_lock(&tasklist_lock);
    // The comparison is with the thread, not its group: another thread of the tracer's process
    // gets -ESRCH.
    if (child->ptrace && child->parent == current) {
        WARN_ON(child->state == __TASK_TRACED);
        if (ignore_state || ptrace_freeze_traced(child))
            ret = 0;
    }
    read_unlock(&tasklist_lock);
    // Being in the traced state is not enough, as the child may still be switching out. Its saved
    // registers can be read once it has left the CPU.
    if (!ret && !ignore_state && !wait_task_inactive(child, __TASK_TRACED)) {
        // It left the stop meanwhile: it cannot have been frozen.
        WARN_ON(child->state == __TASK_TRACED);
        ret = -ESRCH;
    }
    return ret;
}

// ---- Memory ------------------------------------------------------------------------

static constexpr int chunk_bytes = 128;

// Copies through a small stack buffer and returns the bytes moved, which can be fewer than len:
// 300 bytes go as 128, 128 and 44. An unreadable first byte gives -EIO; a later gap gives the
// count so far. A bad dst gives -EFAULT even after earlier chunks were copied.
int ptrace_readdata(struct task_struct *tsk, unsigned long src, user_ptr<char> dst, int len)
{
    int copied = 0;
    while (len > 0) {
        char buf[chunk_bytes];
        int this_len = min(len, chunk_bytes);
        int got = access_process_vm(tsk, src, buf, this_len, 0);
        if (!got)
            return copied ? copied : -EIO;
        if (copy_to_user(dst, buf, (unsigned long)got))
            return -EFAULT;
        copied += got;
        if (got < this_len)
            break;
        src += (unsigned long)got;
        dst += got;
        len -= got;
    }
    return copied;
}

int ptrace_writedata(struct task_struct *tsk, user_ptr<const char> src, unsigned long dst, int len)
{
    int copied = 0;
    while (len > 0) {
        char buf[chunk_bytes];
        int this_len = min(len, chunk_bytes);
        if (copy_from_user(buf, src, (unsigned long)this_len))
            return -EFAULT;
        int put = access_process_vm(tsk, dst, buf, this_len, 1);
        if (!put)
            return copied ? copied : -EIO;
        copied += put;
        // A short transfer means that the tracee's memory ended inside this chunk, so the loop
        // stops and reports what was written.
        if (put < this_len)
            break;
        src += put;
        dst += (unsigned long)put;
        len -= put;
    }
    return copied;
}

int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
    unsigned long word;
    // A word that can be read just in part counts as a failure. The word goes out through the
    // pointer in data, leaving the return value for errors alone.
    if (access_process_vm(tsk, addr, &word, sizeof(word), 0) != sizeof(word))
        return -EIO;
    return put_user(word, user_ptr<unsigned long>(data));
}

int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
    // Here data is the word itself, not a pointer to it. A partly written word is reported as
    // -EIO, though its first bytes may have changed.
    return access_process_vm(tsk, addr, &data, sizeof(data), 1) == sizeof(data) ? 0 : -EIO;
}

// ---- Generic requests --------------------------------------------------------------

static int ptrace_setoptions(struct task_struct *child, unsigned long data)
{
    if (data & ~(unsigned long)PTRACE_O_MASK)
        return -EINVAL;
    // The new options replace the whole old set, so passing 0 turns them all off. The bits outside
    // the option field, such as PT_SEIZED, are kept.
    unsigned int flags = child->ptrace & ~(PTRACE_O_MASK << PT_OPT_FLAG_SHIFT);
    child->ptrace = flags | (unsigned int)(data << PT_OPT_FLAG_SHIFT);
    return 0;
}

// The record of the tracee's stop, read into info or, with set, written from it.
static int ptrace_siginfo(struct task_struct *child, siginfo_t *info, bool set)
{
    unsigned long flags;
    // Fails once the child has given up its signal handlers on being reaped, hence -ESRCH.
    if (!lock_task_sighand(child, &flags))
        return -ESRCH;
    int error = -EINVAL;
    // The record exists while the child is in a stop that has one. Otherwise there is nothing to
    // read or replace, and the result is -EINVAL.
    if (likely(child->last_siginfo)) {
        if (set)
            *child->last_siginfo = *info;
        else
            *info = *child->last_siginfo;
        error = 0;
    }
    unlock_task_sighand(child, &flags);
    return error;
}

// Copies up to arg.nr queued signals to data without taking them off the queue, and returns how
// many were copied. Running out of signals is not an error: the count is then short, or 0.
static int ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data)
{
    struct ptrace_peeksiginfo_args arg;
    if (copy_from_user(&arg, user_ptr<const struct ptrace_peeksiginfo_args>(addr), sizeof(arg)))
        return -EFAULT;
    if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED)
        return -EINVAL;
    if (arg.nr < 0)
        return -EINVAL;
    struct sigpending *pending = (arg.flags & PTRACE_PEEKSIGINFO_SHARED)
                                     ? &child->signal->shared_pending
                                     : &child->pending;
    int i;
    for (i = 0; i < arg.nr;) {
        siginfo_t info;
        s32 off = (s32)(arg.off + (u64)i);
        bool found = false;
        {
            // siglock is held just to copy one entry into info, because the copy to user space
            // below may sleep. Each round therefore searches the list again from its head.
            spin_guard g(&child->sighand->siglock);
            struct sigqueue *q;
            list_for_each_entry(q, &pending->list, list) {
                if (off < 0)
                    break;
                if (!off--) {
                    info = q->info;
                    found = true;
                    break;
                }
            }
        }
        // Without the flag, info would go out to the user unset when the queue is shorter than the
        // offset.
        if (!found)
            break;
        user_ptr<siginfo_t> to((unsigned long)(data + (unsigned long)i * sizeof(siginfo_t)));
        // si_code is stored a second time, straight from the queued record, so the tracer gets
        // that value whatever copy_siginfo_to_user put there.
        if (copy_siginfo_to_user(to, &info) ||
            put_user(info.si_code, user_ptr<int>(to.addr() + __builtin_offsetof(siginfo_t, si_code)))) {
            // A fault on the first record is an error; after that, the records already copied are
            // reported instead.
            if (!i)
                return -EFAULT;
            break;
        }
        i++;
        if (signal_pending_flag(current))
            break;
        cond_resched();
    }
    return i;
}

static const struct user_regset *find_regset(const struct user_regset_view *view, unsigned int type)
{
    for (unsigned int i = 0; i < view->n; i++)
        if (view->regsets[i].core_note_type == type)
            return &view->regsets[i];
    return nullptr;
}

static int ptrace_regset(struct task_struct *task, long req, unsigned int type, struct iovec *kiov)
{
    const struct user_regset *regset = find_regset(task_user_regset_view(task), type);
    // An unknown type, or a length that is not a whole number of registers, is refused. With
    // 8-byte registers, 100 bytes fail since 4 are left over.
    if (!regset || kiov->iov_len % regset->size)
        return -EINVAL;
    // A larger buffer is cut down to the set: with 27 registers of 8 bytes, a length of 1024
    // becomes 216. ptrace_request hands this length back to the user.
    kiov->iov_len = min(kiov->iov_len, (size_t)regset->n * regset->size);
    if (req == PTRACE_GETREGSET)
        return copy_regset_to_user(task, regset, 0, (unsigned int)kiov->iov_len, kiov->iov_base);
    return copy_regset_from_user(task, regset, 0, (unsigned int)kiov->iov_len, kiov->iov_base);
}

static int ptrace_detach(struct task_struct *child, unsigned long data)
{
    if (!valid_signal(data))
        return -EIO;
    // Stepping and system-call tracing are turned off while the child is still stopped, so that it
    // does not trap for a tracer it no longer has.
    ptrace_disable(child);
    clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
    bool dead = false;
    write_lock(&tasklist_lock);
    // The tracee may have been reaped or detached by our exit meanwhile.
    if (child->ptrace) {
        // The signal the child acts on when it leaves its stop; 0 means none. It has to be in
        // place before __ptrace_detach, which wakes the child.
        child->exit_code = (int)data;
        dead = __ptrace_detach(current, child);
    }
    write_unlock(&tasklist_lock);
    proc_ptrace_connector(child, PTRACE_DETACH);
    if (unlikely(dead))
        release_task(child);
    return 0;
}

static int ptrace_resume(struct task_struct *child, long request, unsigned long data)
{
    if (!valid_signal(data))
        return -EIO;
    // Each resume sets the trace, emulation and step modes afresh, so none carries over from the
    // request before. This is done ahead of the wake-up, as the child may run at once.
    if (request == PTRACE_SYSCALL)
        set_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
    else
        clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
    if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
        set_tsk_thread_flag(child, TIF_SYSCALL_EMU);
    else
        clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);
    if (request == PTRACE_SINGLEBLOCK)
        user_enable_block_step(child);
    else if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
        user_enable_single_step(child);
    else
        user_disable_single_step(child);
    child->exit_code = (int)data;
    // This mask matches a frozen tracee as well as one in the ordinary traced state.
    wake_up_state(child, __TASK_TRACED);
    return 0;
}

int ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
    bool seized = child->ptrace & PT_SEIZED;
    unsigned long flags;
    int ret = -EIO;
    siginfo_t siginfo;

    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
        return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        return generic_ptrace_pokedata(child, addr, data);
    case PTRACE_OLDSETOPTIONS:
    case PTRACE_SETOPTIONS:
        return ptrace_setoptions(child, data);
    case PTRACE_GETEVENTMSG:
        return put_user(child->ptrace_message, user_ptr<unsigned long>(data));
    case PTRACE_PEEKSIGINFO:
        return ptrace_peek_siginfo(child, addr, data);
    case PTRACE_GETSIGINFO:
        ret = ptrace_siginfo(child, &siginfo, false);
        if (!ret)
            ret = copy_siginfo_to_user(user_ptr<siginfo_t>(data), &siginfo);
        return ret;
    case PTRACE_SETSIGINFO:
        if (copy_from_user(&siginfo, user_ptr<const siginfo_t>(data), sizeof(siginfo)))
            return -EFAULT;
        return ptrace_siginfo(child, &siginfo, true);
    case PTRACE_GETSIGMASK:
        // The tracer passes the size of its signal set in addr, and a size other than the kernel's
        // is refused rather than copied in part.
        if (addr != sizeof(sigset_t))
            return -EINVAL;
        return copy_to_user(user_ptr<sigset_t>(data), &child->blocked, sizeof(sigset_t)) ? -EFAULT : 0;
    case PTRACE_SETSIGMASK: {
        if (addr != sizeof(sigset_t))
            return -EINVAL;
        sigset_t new_set;
        if (copy_from_user(&new_set, user_ptr<const sigset_t>(data), sizeof(sigset_t)))
            return -EFAULT;
        // These two signals cannot be blocked, so they are dropped from the tracer's mask without
        // an error.
        sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
        // The tracee recalculates its pending flag when it resumes.
        spin_guard g(&child->sighand->siglock);
        child->blocked = new_set;
        return 0;
    }
    case PTRACE_INTERRUPT:
        // Needs a seized tracee. If siglock was taken, flags holds the interrupt state for the
        // unlock below.
        if (unlikely(!seized || !lock_task_sighand(child, &flags)))
            return -EIO;
        // A trap under way is left alone; another follows once it is resumed.
        if (likely(task_set_jobctl_pending(child, JOBCTL_TRAP_STOP)))
            signal_wake_up_state(child, (child->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
        unlock_task_sighand(child, &flags);
        return 0;
    case PTRACE_LISTEN:
        if (unlikely(!seized || !lock_task_sighand(child, &flags)))
            return -EIO;
        // The event number sits above the low 8 bits of si_code. Listening makes sense just in a
        // PTRACE_EVENT_STOP; in another stop ret keeps its initial -EIO.
        if (likely(child->last_siginfo && (child->last_siginfo->si_code >> 8) == PTRACE_EVENT_STOP)) {
            child->jobctl |= JOBCTL_LISTENING;
            // A notification came before the listen: trap again at once.
            if (child->jobctl & JOBCTL_TRAP_NOTIFY)
                signal_wake_up_state(child, __TASK_TRACED);
            ret = 0;
        }
        unlock_task_sighand(child, &flags);
        return ret;
    case PTRACE_DETACH:
        return ptrace_detach(child, data);
    case PTRACE_SINGLESTEP:
    case PTRACE_SINGLEBLOCK:
    case PTRACE_SYSEMU:
    case PTRACE_SYSEMU_SINGLESTEP:
    case PTRACE_SYSCALL:
    case PTRACE_CONT:
        return ptrace_resume(child, request, data);
    case PTRACE_KILL:
        if (child->exit_state)
            return 0;
        // Covers a tracee in a stop: SIGKILL becomes its exit code and it is woken. No state was
        // checked before, since sys_ptrace lets PTRACE_KILL through for a running tracee.
        ptrace_resume(child, request, SIGKILL);
        // A tracee that is not in a stop would never read its exit code.
        send_sig_info(SIGKILL, SEND_SIG_FORCED, child);
        return 0;
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET: {
        user_ptr<struct iovec> uiov(data);
        struct iovec kiov;
        if (!access_ok(VERIFY_WRITE, uiov, sizeof(kiov)) ||
            copy_from_user(&kiov, uiov, sizeof(kiov)))
            return -EFAULT;
        ret = ptrace_regset(child, request, (unsigned int)addr, &kiov);
        // Tells the tracer how many bytes the transfer covered, which may be fewer than it asked
        // for. iov_base is left as it was.
        if (!ret)
            ret = put_user(kiov.iov_len, user_ptr<size_t>(data + __builtin_offsetof(struct iovec, iov_len)));
        return ret;
    }
    default:
        return -EIO;
    }
}

long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
    if (request == PTRACE_TRACEME)
        return ptrace_traceme();

    rcu_read_lock();
    // The number is looked up in the caller's pid namespace. The reference is taken before RCU is
    // left, or the task could be freed under the rest of the call.
    struct task_struct *child = find_task_by_vpid((pid_t)pid);
    if (child)
        get_task_struct(child);
    rcu_read_unlock();
    if (!child)
        return -ESRCH;

    long ret;
    if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
        ret = ptrace_attach(child, request, addr, data);
    } else {
        // These two requests must work on a running tracee, so they check the link without
        // freezing.
        ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
        if (!ret) {
            ret = arch_ptrace(child, request, addr, data);
            // After a successful detach the child belongs to someone else and has been woken, so
            // it is not touched. A failed detach still has to undo the freeze.
            if (ret || request != PTRACE_DETACH)
                ptrace_unfreeze_traced(child);
        }
    }
    put_task_struct(child);
    return ret;
}

// ---- The tracee's reports -----------------------------------------------------------

bool ptrace_event_enabled(struct task_struct *task, int event)
{
    return task->ptrace & PT_EVENT_FLAG(event);
}

void ptrace_event(int event, unsigned long message)
{
    if (unlikely(ptrace_event_enabled(current, event))) {
        current->ptrace_message = message;
        // The event goes above the signal number, so event 4 with SIGTRAP (5) is reported as
        // 0x405. The message is stored first because the tracer can ask for it as soon as the stop
        // is seen.
        ptrace_notify((event << 8) | SIGTRAP);
    } else if (event == PTRACE_EVENT_EXEC) {
        // A tracer of the old kind learns of the exec by a plain SIGTRAP.
        if ((current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED)
            send_sig(SIGTRAP, current, 0);
    }
}

void ptrace_event_pid(int event, struct pid *pid)
{
    unsigned long message = 0;
    rcu_read_lock();
    // The tracer may live in another pid namespace than the tracee, so the number is worked out as
    // the tracer would see it. It stays 0 if the parent no longer has a namespace.
    struct pid_namespace *ns = task_active_pid_ns(rcu_dereference(current->parent));
    if (ns)
        message = (unsigned long)pid_nr_ns(pid, ns);
    rcu_read_unlock();
    ptrace_event(event, message);
}

// Starts a new child untraced. With ptrace set and the creator itself traced, the child gets the
// same tracer and the same flags and options.
void ptrace_init_task(struct task_struct *child, bool ptrace)
{
    INIT_LIST_HEAD(&child->ptrace_entry);
    INIT_LIST_HEAD(&child->ptraced);
    child->jobctl = 0;
    child->ptrace = 0;
    child->parent = child->real_parent;
    if (unlikely(ptrace) && current->ptrace) {
        child->ptrace = current->ptrace;
        __ptrace_link(child, current->parent);
        // The child is to stop before it runs user code. A seized one takes a trap stop, the other
        // kind a SIGSTOP put straight into its pending set.
        if (child->ptrace & PT_SEIZED)
            task_set_jobctl_pending(child, JOBCTL_TRAP_STOP);
        else
            sigaddset(&child->pending.signal, SIGSTOP);
        // The stop was queued by hand, without the usual signal sending, so the flag is needed to
        // make the child look for it on its way to user space.
        set_tsk_thread_flag(child, TIF_SIGPENDING);
    }
}

void ptrace_report_syscall(void)
{
    struct task_struct *me = current;
    if (!(me->ptrace & PT_PTRACED))
        return;
    // With PT_TRACESYSGOOD the report is 0x85 instead of 5, which lets the tracer tell a
    // system-call stop from a real SIGTRAP.
    ptrace_notify(SIGTRAP | ((me->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
    // The tracer may have left a signal to deliver.
    if (me->exit_code) {
        send_sig(me->exit_code, me, 1);
        // Cleared once sent, so that the same signal is not taken for the tracer's answer to a
        // later stop.
        me->exit_code = 0;
    }
}

bool tracehook_report_syscall_entry(struct pt_regs *regs)
{
    (void)regs;
    ptrace_report_syscall();
    // True when the task was killed during the report, which tells the entry code that the system
    // call should not be run.
    return fatal_signal_pending(current);
}

} // extern "C"
