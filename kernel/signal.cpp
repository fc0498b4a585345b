// Signal generation and queues: the pending sets of a thread and its group,
// queue entries with their records, the permission to send, the choice of
// the thread that is woken, and taking signals off the queues again.
//
// All signal state of a group is under its sighand's siglock, a sleeping
// lock; __lock_task_sighand finds it under RCU and checks again after
// locking, since exec may replace the sighand. Parent notifications take
// tasklist_lock with siglock released. A timer's preallocated entry is
// queued once; an expiry while it waits counts an overrun instead.
#include <tovra/freezer.h>
#include <tovra/signal.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/security.h>
#include <tovra/pid.h>
#include <tovra/pid_namespace.h>
#include <tovra/rcupdate.h>
#include <tovra/rculist.h>
#include <tovra/string.h>
#include <tovra/hrtimer.h>
#include <tovra/wait.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ratelimit.h>
#include <tovra/export.h>
#include "signal_internal.h"
#include <trace/events/signal.h>
#include <tovra/auditsc.h>

extern "C" {
// Slab cache that signal queue entries come from. signals_init must create it before a signal can
// be queued with a record.
struct kmem_cache *sigqueue_cachep;
// Nonzero also makes __sigqueue_do_alloc log, rate limited, when the pending limit drops a record.
int print_fatal_signals;
}

// Returning 1 tells the boot parser that the option was consumed. If no number can be parsed,
// print_fatal_signals keeps its value.
static int __init setup_print_fatal_signals(char *str)
{
    int v;
    if (get_option(&str, &v))
        print_fatal_signals = v;
    return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

namespace sigcore {

// Optional callback, run with the receiving task after its user's count was raised and before the
// limit is compared. Null means no call.
void (*sigqueue_charged_hook)(struct task_struct *receiver);

// Takes the handler as a plain address, so SIG_IGN and SIG_DFL compare as numbers. With SIG_DFL
// the answer depends on the signal: the default action of some is to do nothing.
bool sig_handler_ignored(unsigned long handler, int sig)
{
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

bool sig_fatal(struct task_struct *t, int sig)
{
    // The action table starts at signal 1, so signal 9 is found in action[8]. A sig of 0 would
    // index before the table.
    unsigned long handler = t->sighand->action[sig - 1].sa.sa_handler.addr();
    if (handler != SIG_DFL)
        return false;
    // Real-time signals have no ignoring or stopping default, so under SIG_DFL they kill. This
    // test also keeps the two mask checks below to the classic signals.
    if (sig >= SIGRTMIN)
        return true;
    return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig);
}

namespace {

bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
    unsigned long handler = t->sighand->action[sig - 1].sa.sa_handler.addr();
    // An unkillable group drops signals it has no handler for. force overrides that for
    // SEND_SIG_FORCED and for senders in an ancestor pid namespace.
    if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !force)
        return true;
    return sig_handler_ignored(handler, sig);
}

bool sig_ignored(struct task_struct *t, int sig, bool force)
{
    // A blocked signal stays queued: it may be unblocked with a handler.
    if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
        return false;
    if (!sig_task_ignored(t, sig, force))
        return false;
    // A traced thread gets even an ignored signal queued, since its tracer is to see it first.
    return !t->ptrace;
}

bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
    return ((signal->sig[0] & ~blocked->sig[0]) | (signal->sig[1] & ~blocked->sig[1])) != 0;
}

} // namespace

bool is_si_special(const struct siginfo *info)
{
    // The SEND_SIG_ constants are small values posing as pointers. This test must come before a
    // dereference of info, as si_fromuser does it.
    return info <= SEND_SIG_FORCED;
}

bool si_fromuser(const struct siginfo *info)
{
    // SEND_SIG_PRIV and SEND_SIG_FORCED count as kernel senders. A real record counts as user sent
    // when si_code is zero (SI_USER, from kill) or negative (queued by a program).
    return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

uid_t uid_seen_by(struct user_namespace *ns, kuid_t uid)
{
    uid_t v = from_kuid(ns, uid);
    // from_kuid gives -1 for a user with no mapping in ns; the receiver then sees OVERFLOW_UID
    // instead of an ID that means "no user".
    return v == (uid_t)-1 ? OVERFLOW_UID : v;
}

} // namespace sigcore

using namespace sigcore;

extern "C" {

void __init signals_init(void)
{
    // SLAB_PANIC stops the boot if the cache cannot be made, which is why the result is not
    // tested.
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 4, SLAB_PANIC,
                                        nullptr);
}

// ---- Pending flag and wake-up ------------------------------------------------

int recalc_sigpending_tsk(struct task_struct *t)
{
    // Three sources can need attention: job control work, the thread's own set and the group's
    // shared set. The flag is only ever set here; on a zero result it keeps its old value, and
    // recalc_sigpending does the clearing for the current thread.
    if ((t->jobctl & JOBCTL_PENDING_MASK) ||
        has_pending_signals(&t->pending.signal, &t->blocked) ||
        has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
        set_tsk_thread_flag(t, TIF_SIGPENDING);
        return 1;
    }
    return 0;
}

void recalc_sigpending_and_wake(struct task_struct *t)
{
    if (recalc_sigpending_tsk(t))
        signal_wake_up_state(t, 0);
}

void recalc_sigpending(void)
{
    // A task asked to freeze keeps the flag until it reaches the freezer.
    if (!recalc_sigpending_tsk(current) && !freezing(current))
        clear_thread_flag(TIF_SIGPENDING);
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
    // The flag goes up before the wake-up, so a thread that wakes at once already finds it. If
    // nothing was woken, the thread may be running in user mode on another CPU, and the kick makes
    // it enter the kernel and notice.
    set_tsk_thread_flag(t, TIF_SIGPENDING);
    if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
        kick_process(t);
}

void signal_wake_up(struct task_struct *t, bool resume)
{
    // TASK_WAKEKILL reaches threads that an ordinary signal must leave alone: those in killable
    // sleep, stopped or traced.
    signal_wake_up_state(t, resume ? TASK_WAKEKILL : 0);
}

// ---- Queue entries ---------------------------------------------------------

static struct sigqueue *__sigqueue_do_alloc(int sig, struct task_struct *t, gfp_t flags,
                                            bool override_rlimit, bool fromslab)
{
    struct user_struct *user;
    rcu_read_lock();
    // RCU keeps the credentials in place just long enough to take a reference on the user. That
    // reference lives in q->user and is dropped when the entry is freed.
    user = get_uid(__task_cred(t)->user);
    // Our own count, not one read again later: other senders charge the
    // same user meanwhile, and each of them judges its own.
    int charged = atomic_inc_return(&user->sigpending);
    rcu_read_unlock();
    if (auto hook = READ_ONCE(sigcore::sigqueue_charged_hook))
        hook(t);

    struct sigqueue *q = nullptr;
    // Example: with a limit of 10 and a count of 9, two racing senders get 10 and 11 from the
    // increment; the first passes and the second is refused.
    if (override_rlimit || (unsigned long)charged <= task_rlimit(t, RLIMIT_SIGPENDING)) {
        // The exchange empties the spare slot in one step, so two senders cannot get the same
        // entry. Timer entries pass fromslab and leave the spare for ordinary signals.
        if (!fromslab)
            q = __atomic_exchange_n(&t->sigqueue_cache, nullptr, __ATOMIC_SEQ_CST);
        if (!q)
            q = (struct sigqueue *)kmem_cache_alloc(sigqueue_cachep, flags);
    } else if (print_fatal_signals) {
        static DEFINE_RATELIMIT_STATE(rs, 1250, 10);
        if (__ratelimit(&rs))
            printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n",
                   current->comm, current->pid, sig);
    }
    // Reached over the limit and on failed allocation alike. The charge and the user reference
    // were taken up front, so both are undone here.
    if (!q) {
        atomic_dec(&user->sigpending);
        free_uid(user);
        return nullptr;
    }
    INIT_LIST_HEAD(&q->list);
    q->flags = 0;
    q->user = user;
    return q;
}

static struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t flags,
                                         bool override_rlimit)
{
    return __sigqueue_do_alloc(sig, t, flags, override_rlimit, false);
}

static void __sigqueue_free(struct sigqueue *q)
{
    // A preallocated entry belongs to its timer and is queued again at later expiries. Freeing it
    // takes sigqueue_free, which clears the flag first.
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    atomic_dec(&q->user->sigpending);
    free_uid(q->user);
    kmem_cache_free(sigqueue_cachep, q);
}

// A real-time thread keeps the entry it took off as its spare.
static void sigqueue_free_current(struct sigqueue *q)
{
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    if (current->normal_prio < MAX_RT_PRIO) {
        // The user is read before the entry is published: once it sits in the slot, a sender may
        // take it and overwrite q->user.
        struct user_struct *up = q->user;
        struct sigqueue *expected = nullptr;
        // Succeeds only when the slot is empty, so a thread holds one spare at most; otherwise the
        // entry goes back to the slab. A spare carries no charge and no user reference, and
        // __sigqueue_do_alloc takes both anew on reuse.
        if (__atomic_compare_exchange_n(&current->sigqueue_cache, &expected, q, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            atomic_dec(&up->sigpending);
            free_uid(up);
            return;
        }
    }
    __sigqueue_free(q);
}

void flush_sigqueue(struct sigpending *queue)
{
    sigemptyset(&queue->signal);
    while (!list_empty(&queue->list)) {
        auto *q = list_first_entry(&queue->list, struct sigqueue, list);
        // The entry must be left as an empty list head, not just unlinked: for a preallocated one,
        // sigqueue_free and send_sigqueue read list_empty as "not queued".
        list_del_init(&q->list);
        __sigqueue_free(q);
    }
}

// Drops the group's shared signals too, not only those of t. The caller holds siglock, as
// flush_signals does.
void __flush_signals(struct task_struct *t)
{
    clear_tsk_thread_flag(t, TIF_SIGPENDING);
    flush_sigqueue(&t->pending);
    flush_sigqueue(&t->signal->shared_pending);
}

void flush_signals(struct task_struct *t)
{
    spin_guard g(&t->sighand->siglock);
    __flush_signals(t);
}

// Frees the thread's private queue and its spare; shared signals stay for the rest of the group.
void flush_task_sigqueue(struct task_struct *tsk)
{
    flush_sigqueue(&tsk->pending);
    struct sigqueue *q = __atomic_exchange_n(&tsk->sigqueue_cache, nullptr, __ATOMIC_SEQ_CST);
    // The spare goes straight to the slab: its charge was already dropped when it was parked, and
    // __sigqueue_free would drop it a second time.
    if (q)
        kmem_cache_free(sigqueue_cachep, q);
}

// Removes interval and POSIX timer records and rebuilds the bits. Example: SIGALRM has just a
// timer entry and SIGUSR1 is pending without one. had_entry is {SIGALRM}, no_entry is {SIGUSR1}
// and retain is empty, so SIGUSR1 alone stays pending.
static void __flush_itimer_signals(struct sigpending *pending)
{
    sigset_t retain;
    sigemptyset(&retain);
    sigset_t had_entry;
    sigemptyset(&had_entry);
    struct sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &pending->list, list) {
        int sig = q->info.si_signo;
        sigaddset(&had_entry, sig);
        if (q->info.si_code == SI_TIMER) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        } else {
            sigaddset(&retain, sig);
        }
    }
    // A signal stays if it had no entry at all or keeps one of another code.
    sigset_t no_entry;
    sigandnsets(&no_entry, &pending->signal, &had_entry);
    sigorsets(&pending->signal, &no_entry, &retain);
}

void flush_itimer_signals(void)
{
    struct task_struct *tsk = current;
    spin_guard g(&tsk->sighand->siglock);
    __flush_itimer_signals(&tsk->pending);
    __flush_itimer_signals(&tsk->signal->shared_pending);
}

// Drops the signals of mask, bits and entries together. Returns 1 if at least one was pending, 0
// if nothing changed.
int rm_from_queue_full(sigset_t *mask, struct sigpending *s)
{
    sigset_t m;
    sigandsets(&m, mask, &s->signal);
    if (sigisemptyset(&m))
        return 0;
    sigandnsets(&s->signal, &s->signal, mask);
    struct sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &s->list, list) {
        if (sigismember(mask, q->info.si_signo)) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
    return 1;
}

// Like rm_from_queue_full, but mask is a single word and so covers the first word of the set.
int rm_from_queue(unsigned long mask, struct sigpending *s)
{
    if (!(s->signal.sig[0] & mask))
        return 0;
    s->signal.sig[0] &= ~mask;
    struct sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &s->list, list) {
        int sig = q->info.si_signo;
        // The range test comes first because sigmask shifts by the signal number, which for
        // real-time signals could exceed the word.
        if (sig < SIGRTMIN && (mask & sigmask(sig))) {
            list_del_init(&q->list);
            __sigqueue_free(q);
        }
    }
    return 1;
}

void ignore_signals(struct task_struct *t)
{
    for (struct k_sigaction &ka : t->sighand->action)
        ka.sa.sa_handler = user_ptr<void>(SIG_IGN);
    // The actions change before the flush, so a signal sent afterwards is refused by sig_ignored
    // rather than queued, unless it is blocked or the thread is traced.
    flush_signals(t);
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
    for (struct k_sigaction &ka : t->sighand->action) {
        // With force_default zero an ignored signal stays ignored and just caught ones fall back
        // to the default. Flags, restorer and mask are reset in both cases.
        if (force_default || ka.sa.sa_handler.addr() != SIG_IGN)
            ka.sa.sa_handler = user_ptr<void>(SIG_DFL);
        ka.sa.sa_flags = 0;
        ka.sa.sa_restorer = nullptr;
        sigemptyset(&ka.sa.sa_mask);
    }
}

// Tells whether sig would meet no handler. The global init counts as unhandled whatever its
// actions are, and a traced task does not, since its tracer may deal with the signal.
int unhandled_signal(struct task_struct *tsk, int sig)
{
    unsigned long handler = tsk->sighand->action[sig - 1].sa.sa_handler.addr();
    if (is_global_init(tsk))
        return 1;
    if (handler != SIG_IGN && handler != SIG_DFL)
        return 0;
    return !tsk->ptrace;
}

// While a notifier is set, __dequeue_signal asks it before taking a signal in mask. The pointer is
// stored, not the set, so mask and priv must stay valid until unblock_all_signals.
void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask)
{
    spin_guard g(&current->sighand->siglock);
    current->notifier_mask = mask;
    current->notifier_data = priv;
    current->notifier = notifier;
}
EXPORT_SYMBOL(block_all_signals);

void unblock_all_signals(void)
{
    spin_guard g(&current->sighand->siglock);
    current->notifier = nullptr;
    current->notifier_data = nullptr;
    // Signals held back by the notifier are still queued, so the flag has to be worked out again.
    recalc_sigpending();
}
EXPORT_SYMBOL(unblock_all_signals);

// Returns with siglock held, or null with nothing held when the task has no sighand any more.
// Callers turn null into -ESRCH or skip their work.
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
    (void)flags;
    for (;;) {
        rcu_read_lock();
        struct sighand_struct *sighand = rcu_dereference(tsk->sighand);
        if (!sighand) {
            rcu_read_unlock();
            return nullptr;
        }
        spin_lock(&sighand->siglock);
        // A mismatch means the lock just taken belongs to a table that tsk no longer uses, so it
        // is dropped and the search starts over. RCU keeps the old table readable until this
        // check; after a match the held lock takes over.
        if (likely(sighand == tsk->sighand)) {
            rcu_read_unlock();
            return sighand;
        }
        spin_unlock(&sighand->siglock);
        rcu_read_unlock();
    }
}

void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
    (void)flags;
    spin_unlock(&tsk->sighand->siglock);
}

// ---- Dequeueing ---------------------------------------------------------------

int next_signal(struct sigpending *pending, sigset_t *mask)
{
    unsigned long w = pending->signal.sig[0] & ~mask->sig[0];
    if (w) {
        // Signals raised by the thread's own faults go first, before a lower numbered one outside
        // the mask, so that their handler sees the state of the fault.
        if (w & SIG_SYNCHRONOUS_MASK)
            w &= SIG_SYNCHRONOUS_MASK;
        // Bit 0 stands for signal 1. With signals 2 and 10 pending, w is 0x202, its lowest set bit
        // is 1 and the result is 2. Bit 2 of the second word would give 3 + _NSIG_BPW.
        return __builtin_ctzl(w) + 1;
    }
    w = pending->signal.sig[1] & ~mask->sig[1];
    return w ? __builtin_ctzl(w) + 1 + _NSIG_BPW : 0;
}

static void collect_signal(int sig, struct sigpending *list, siginfo_t *info)
{
    struct sigqueue *first = nullptr, *q;
    bool more = false;
    list_for_each_entry(q, &list->list, list) {
        if (q->info.si_signo == sig) {
            if (first) {
                more = true;
                break;
            }
            first = q;
        }
    }
    // The bit goes only with the last entry. With two entries of one real-time signal queued, the
    // first call takes the older and leaves the bit; the second clears it.
    if (!more)
        sigdelset(&list->signal, sig);
    if (first) {
        list_del_init(&first->list);
        *info = {};
        // A negative si_code comes with a sender's full record, so all of it is copied. Otherwise
        // the fixed part is enough, and the rest of info stays zero from the assignment above.
        memcpy(info, &first->info, first->info.si_code < 0 ? sizeof(*info) : SIGINFO_FIXED_SIZE);
        sigqueue_free_current(first);
    } else {
        // Pending without an entry: the record was lost or never kept.
        *info = {};
        info->si_signo = sig;
        info->si_code = SI_USER;
    }
}

static int __dequeue_signal(struct sigpending *pending, sigset_t *mask, siginfo_t *info)
{
    int sig = next_signal(pending, mask);
    if (!sig)
        return 0;
    // A notifier that returns zero holds the signal back: it stays queued and the caller is told
    // there is none.
    if (current->notifier && sigismember(current->notifier_mask, sig) &&
        !current->notifier(current->notifier_data)) {
        clear_thread_flag(TIF_SIGPENDING);
        return 0;
    }
    collect_signal(sig, pending, info);
    return sig;
}

// Looks at the thread's own set first, then at the shared one. The caller holds siglock, which may
// be released and retaken before the return, so state read earlier must be read again.
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info)
{
    WARN_ON_ONCE(tsk != current);
    int signr = __dequeue_signal(&tsk->pending, mask, info);
    if (!signr) {
        signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
        // Periodic interval timers are rearmed on delivery.
        if (signr == SIGALRM) {
            struct hrtimer *tmr = &tsk->signal->real_timer;
            // Nothing to do for a one-shot timer, whose increment is zero, or one that is already
            // queued.
            if (!hrtimer_is_queued(tmr) && ktime_to_ns(tsk->signal->it_real_incr) != 0) {
                // Moves the expiry past the present in whole periods: expired at 100 with a period
                // of 10, and collected at 125, it next fires at 130. A slow receiver thus gets one
                // signal, not a burst.
                hrtimer_forward(tmr, hrtimer_cb_get_time(tmr), tsk->signal->it_real_incr);
                hrtimer_restart(tmr);
            }
        }
    }
    recalc_sigpending();
    if (!signr)
        return 0;
    // Once off the queue, a stop signal can no longer be cancelled by prepare_signal when SIGCONT
    // arrives; this mark records that a stop is still to be acted on.
    if (sig_kernel_stop(signr))
        current->jobctl |= JOBCTL_STOP_DEQUEUED;
    if ((info->si_code & __SI_MASK) == __SI_TIMER && info->si_sys_private) {
        // The timer code is called without siglock. The signal is already off the queue and its
        // record is in info, so other senders may change the queues meanwhile.
        spin_unlock(&tsk->sighand->siglock);
        do_schedule_next_timer(info);
        spin_lock(&tsk->sighand->siglock);
    }
    return signr;
}

// ---- Sending -------------------------------------------------------------------

// Whether the current task's user may signal t: one of its user IDs is t's
// real or saved one, or it may kill in t's user namespace.
static bool kill_ok_by_cred(struct task_struct *t)
{
    const struct cred *cred = current_cred();
    rcu_read_lock();
    const struct cred *tcred = __task_cred(t);
    bool ok = uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) ||
              uid_eq(cred->uid, tcred->suid) || uid_eq(cred->uid, tcred->uid) ||
              ns_capable(tcred->user_ns, CAP_KILL);
    rcu_read_unlock();
    return ok;
}

// May sig be sent by the current task to t with this record?
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t)
{
    // Signal 0 passes: it asks whether sending would be allowed, and nothing is queued for it.
    if (!valid_signal((unsigned long)sig) || sig < 0)
        return -EINVAL;
    // Signals from the kernel skip the audit, credential and security checks below.
    if (!si_fromuser(info))
        return 0;
    if (int err = audit_signal_info(sig, t); err)
        return err;
    if (!same_thread_group(current, t)) {
        if (!kill_ok_by_cred(t)) {
            if (sig != SIGCONT)
                return -EPERM;
            // SIGCONT may go to another user's process of the same session, so that a shell can
            // continue its jobs after they changed identity. A target without a session is let
            // through as well.
            struct pid *sid = task_session(t);
            if (sid && sid != task_session(current))
                return -EPERM;
        }
    }
    return security_task_kill(t, info, sig, 0);
}

// Whether to queue sig for p; handles the stop and continue side effects.
static bool prepare_signal(int sig, struct task_struct *p, bool force)
{
    struct signal_struct *signal = p->signal;
    // A group that is dumping core accepts nothing but SIGKILL. One that is merely exiting falls
    // through to the ordinary test for ignored signals, without stop or continue effects.
    if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
        if (signal->flags & SIGNAL_GROUP_COREDUMP)
            return sig == SIGKILL;
    } else if (sig_kernel_stop(sig)) {
        // Stop signals and SIGCONT cancel each other in the shared set and in each thread's own,
        // so whichever was sent last wins.
        rm_from_queue(sigmask(SIGCONT), &signal->shared_pending);
        struct task_struct *t = p;
        do {
            rm_from_queue(sigmask(SIGCONT), &t->pending);
        } while_each_thread(p, t);
    } else if (sig == SIGCONT) {
        rm_from_queue(SIG_KERNEL_STOP_MASK, &signal->shared_pending);
        struct task_struct *t = p;
        do {
            // Continuing happens here, at sending time, and so works even when SIGCONT is blocked
            // or ignored; just the handler call depends on the return value below.
            task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
            rm_from_queue(SIG_KERNEL_STOP_MASK, &t->pending);
            // A seized tracee is not simply restarted: it is told through a trap, so that its
            // tracer learns of the change.
            if (likely(!(t->ptrace & PT_SEIZED)))
                wake_up_state(t, __TASK_STOPPED);
            else
                ptrace_trap_notify(t);
        } while_each_thread(p, t);

        // Chooses what the parent hears: a completed stop is reported as continued, a stop still
        // under way as stopped. If neither applied, why stays 0 and the flags are untouched.
        unsigned int why = 0;
        if (signal->flags & SIGNAL_STOP_STOPPED)
            why |= SIGNAL_CLD_CONTINUED;
        else if (signal->group_stop_count)
            why |= SIGNAL_CLD_STOPPED;
        if (why) {
            // The woken threads tell the parent.
            signal->flags = why | SIGNAL_STOP_CONTINUED;
            signal->group_stop_count = 0;
            signal->group_exit_code = 0;
        }
    }
    return !sig_ignored(p, sig, force);
}

// Does p want sig now?
static bool wants_signal(int sig, struct task_struct *p)
{
    if (sigismember(&p->blocked, sig))
        return false;
    // An exiting thread will not get around to handling signals; another one of the group should
    // be picked.
    if (p->flags & PF_EXITING)
        return false;
    // SIGKILL passes before the stop test, since it must also reach stopped and traced threads.
    if (sig == SIGKILL)
        return true;
    if (task_in_stop(p, __TASK_STOPPED | __TASK_TRACED))
        return false;
    // A thread on a CPU can react at once. A sleeping one is chosen only if it has no signal work
    // waiting, as otherwise it was woken before.
    return task_curr(p) || !signal_pending_flag(p);
}

static void complete_signal(int sig, struct task_struct *p, int group)
{
    struct signal_struct *signal = p->signal;
    struct task_struct *t;

    // The thread the signal was sent to is preferred. For a private signal no other thread can
    // take it, so if it does not want it, the signal just stays pending.
    if (wants_signal(sig, p)) {
        t = p;
    } else if (!group || thread_group_empty(p)) {
        return;
    } else {
        // The search starts where the last one ended, which spreads shared signals over the
        // threads. After a full circle nobody is woken; the signal waits in the shared set until a
        // thread looks again, for instance after unblocking it.
        t = signal->curr_target;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == signal->curr_target)
                return;
        }
        signal->curr_target = t;
    }

    // Short cut for a signal that is certain to kill. Signals that dump core are excluded and wake
    // one thread, which handles them on the normal path, as do signals a tracer or a real_blocked
    // waiter must see first.
    if (sig_fatal(p, sig) && !(signal->flags & (SIGNAL_UNKILLABLE | SIGNAL_GROUP_EXIT)) &&
        !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !t->ptrace) &&
        !sig_kernel_coredump(sig)) {
        // The whole group dies now.
        signal->flags = SIGNAL_GROUP_EXIT;
        signal->group_exit_code = sig;
        signal->group_stop_count = 0;
        t = p;
        do {
            task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
            // The bit alone is enough: next_signal reads the sets, and collect_signal makes up a
            // record when there is no entry.
            sigaddset(&t->pending.signal, SIGKILL);
            signal_wake_up(t, true);
        } while_each_thread(p, t);
        return;
    }
    signal_wake_up(t, sig == SIGKILL);
}

static bool legacy_queue(struct sigpending *signals, int sig)
{
    // Two SIGUSR1 sent before the first is taken count as one. Real-time signals get an entry for
    // each sending, so they never stop here.
    return sig < SIGRTMIN && sigismember(&signals->signal, sig);
}

int __send_signal(int sig, struct siginfo *info, struct task_struct *t, int group,
                  int from_ancestor_ns)
{
    // The caller holds siglock, because the sets, the queues and the group flags all change below.
    assert_spin_locked(&t->sighand->siglock);
    if (!prepare_signal(sig, t, from_ancestor_ns || info == SEND_SIG_FORCED)) {
        trace_signal_generate(sig, info, t, group, TRACE_SIGNAL_IGNORED);
        // An ignored or already pending signal is success for the sender, so 0 is returned and not
        // an error.
        return 0;
    }
    struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
    if (legacy_queue(pending, sig)) {
        trace_signal_generate(sig, info, t, group, TRACE_SIGNAL_ALREADY_PENDING);
        return 0;
    }
    int result = TRACE_SIGNAL_DELIVERED;

    // A forced signal takes no entry and so cannot fail for lack of memory or at the limit; the
    // receiver gets the made-up record of collect_signal.
    if (info != SEND_SIG_FORCED) {
        // Classic signals from the kernel or from kill may exceed the limit, since they queue at
        // most once per set. Real-time signals and records with a negative si_code are held to it.
        bool override_rlimit =
            sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
        // Called with siglock held, hence the GFP_ATOMIC allocation, which may fail; the branches
        // below deal with that.
        struct sigqueue *q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override_rlimit);
        if (q) {
            list_add_tail(&q->list, &pending->list);
            q->info = {};
            if (info == SEND_SIG_NOINFO) {
                q->info.si_signo = sig;
                q->info.si_code = SI_USER;
                rcu_read_lock();
                // The number is the one the receiver's pid namespace knows; it is 0 when the
                // sender is not visible there.
                q->info.si_pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
                // Stored in the sender's own namespace first, because the translation further down
                // starts from there.
                q->info.si_uid = uid_seen_by(current_user_ns(), current_uid());
                rcu_read_unlock();
            } else if (info == SEND_SIG_PRIV) {
                q->info.si_signo = sig;
                q->info.si_code = SI_KERNEL;
            } else {
                memcpy(&q->info, info, info->si_code < 0 ? sizeof(*info) : SIGINFO_FIXED_SIZE);
                if (from_ancestor_ns)
                    q->info.si_pid = 0;
            }
            // The sender's user ID as the receiver's namespace sees it; a
            // record without information names the sender too.
            if (si_fromuser(info)) {
                rcu_read_lock();
                struct user_namespace *tns = __task_cred(t)->user_ns;
                // Equal namespaces need no translation. Otherwise the ID goes through the global
                // form and back: an ID of 0 in the sender's namespace may be 1000 in the
                // receiver's, or OVERFLOW_UID if it has no mapping.
                if (tns != current_user_ns())
                    q->info.si_uid =
                        uid_seen_by(tns, make_kuid(current_user_ns(), q->info.si_uid));
                rcu_read_unlock();
            }
        } else if (!is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
            // A queued real-time signal must not lose its record.
            trace_signal_generate(sig, info, t, group, TRACE_SIGNAL_OVERFLOW_FAIL);
            return -EAGAIN;
        } else {
            // The signal is still delivered through its bit, but its record is gone. Failing here
            // would lose a classic signal such as SIGTERM altogether.
            result = TRACE_SIGNAL_LOSE_INFO;
        }
    }

    // The wake-up comes before the bit is set. siglock is held across both, so a reader that has
    // to take it finds the bit in place.
    if (waitqueue_active(&t->sighand->signalfd_wqh))
        wake_up(&t->sighand->signalfd_wqh);
    sigaddset(&pending->signal, sig);
    complete_signal(sig, t, group);
    trace_signal_generate(sig, info, t, group, result);
    return 0;
}

int send_signal(int sig, struct siginfo *info, struct task_struct *t, int group)
{
    int from_ancestor_ns = 0;
    if (si_fromuser(info)) {
        rcu_read_lock();
        // The current task has no number in the pid namespace of t when it sits in an ancestor of
        // it. That forces the signal past SIGNAL_UNKILLABLE and clears si_pid in a copied record.
        from_ancestor_ns = !task_pid_nr_ns(current, task_active_pid_ns(t));
        rcu_read_unlock();
    }
    return __send_signal(sig, info, t, group, from_ancestor_ns);
}

int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group)
{
    unsigned long flags;
    int ret = -ESRCH;
    if (lock_task_sighand(p, &flags)) {
        ret = send_signal(sig, info, p, group);
        unlock_task_sighand(p, &flags);
    }
    return ret;
}

int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    // Signal 0 is refused here, unlike in check_kill_permission, because sending goes on to index
    // the action table with sig - 1.
    if (!valid_signal((unsigned long)sig) || sig < 1)
        return -EINVAL;
    return do_send_sig_info(sig, info, p, false);
}
EXPORT_SYMBOL(send_sig_info);

int send_sig(int sig, struct task_struct *p, int priv)
{
    return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}
EXPORT_SYMBOL(send_sig);

// For callers that already hold siglock; do_send_sig_info is the variant that takes it.
int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    return send_signal(sig, info, p, 1);
}

int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    rcu_read_lock();
    int ret = check_kill_permission(sig, info, p);
    rcu_read_unlock();
    // With signal 0 the result of the permission check is the whole answer.
    if (!ret && sig)
        ret = do_send_sig_info(sig, info, p, true);
    return ret;
}

// For signals that a thread must not escape, such as those for its own faults. Returns -ESRCH if
// the thread has no sighand any more.
int force_sig_info(int sig, siginfo_t *info, struct task_struct *t)
{
    unsigned long flags;
    if (!lock_task_sighand(t, &flags))
        return -ESRCH;
    struct k_sigaction *action = &t->sighand->action[sig - 1];
    bool ignored = action->sa.sa_handler.addr() == SIG_IGN;
    bool blocked = sigismember(&t->blocked, sig);
    // A blocked or ignored signal would stay pending or vanish while its cause remains. Resetting
    // the action to the default and unblocking it makes it take effect.
    if (blocked || ignored) {
        action->sa.sa_handler = user_ptr<void>(SIG_DFL);
        if (blocked) {
            sigdelset(&t->blocked, sig);
            recalc_sigpending_and_wake(t);
        }
    }
    // Without this, sig_task_ignored would drop the signal for an unkillable group that has no
    // handler. Both changes happen under the same siglock as the send.
    if (action->sa.sa_handler.addr() == SIG_DFL)
        t->signal->flags &= ~SIGNAL_UNKILLABLE;
    int ret = send_signal(sig, info, t, 0);
    unlock_task_sighand(t, &flags);
    return ret;
}

int do_force_sig_info(int sig, siginfo_t *info, struct task_struct *t)
{
    return force_sig_info(sig, info, t);
}

void force_sig(int sig, struct task_struct *t)
{
    force_sig_info(sig, SEND_SIG_PRIV, t);
}
EXPORT_SYMBOL(force_sig);

int force_sigsegv(int sig, struct task_struct *p)
{
    // If SIGSEGV itself could not be delivered, running its handler again would fail the same way.
    // The default action ends the process instead.
    if (sig == SIGSEGV) {
        unsigned long flags;
        if (lock_task_sighand(p, &flags)) {
            p->sighand->action[sig - 1].sa.sa_handler = user_ptr<void>(SIG_DFL);
            unlock_task_sighand(p, &flags);
        }
    }
    force_sig(SIGSEGV, p);
    return 0;
}

int zap_other_threads(struct task_struct *p)
{
    struct task_struct *t = p;
    int count = 0;
    p->signal->group_stop_count = 0;
    // The loop starts at the thread after p and ends on reaching it, so p itself gets no SIGKILL.
    // The caller holds siglock, since the sets and job control flags of the others change.
    while_each_thread(p, t) {
        task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
        // Threads that have already exited are counted but not signalled; the result is the number
        // of other threads in the group.
        count++;
        if (t->exit_state)
            continue;
        sigaddset(&t->pending.signal, SIGKILL);
        signal_wake_up(t, true);
    }
    return count;
}

int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
    int error = -ESRCH;
    rcu_read_lock();
    for (;;) {
        struct task_struct *p = pid_task(pid, PIDTYPE_PID);
        if (!p)
            break;
        // RCU is held around the lookup and the send, so p cannot be freed between them.
        error = group_send_sig_info(sig, info, p);
        // Unhashed in between: the pid may name a new leader after an exec.
        if (error != -ESRCH)
            break;
    }
    rcu_read_unlock();
    return error;
}

// Nonzero priv marks the signal as coming from the kernel, which skips the permission checks; zero
// sends it as the current user.
int kill_pid(struct pid *pid, int sig, int priv)
{
    return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}
EXPORT_SYMBOL(kill_pid);

int kill_proc_info(int sig, struct siginfo *info, pid_t pid)
{
    rcu_read_lock();
    int error = kill_pid_info(sig, info, find_vpid(pid));
    rcu_read_unlock();
    return error;
}

// Signals each member in turn; the caller holds tasklist_lock so that the group cannot change.
// Results of -EPERM, 0 and -EPERM give 0, as one success is enough. With no success the last error
// is returned, and an empty group gives -ESRCH.
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
    if (!pgrp)
        return -ESRCH;
    struct task_struct *p;
    bool success = false;
    int retval = -ESRCH;
    do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        int err = group_send_sig_info(sig, info, p);
        success |= !err;
        retval = err;
    } while_each_pid_task(pgrp, PIDTYPE_PGID, p);
    return success ? 0 : retval;
}

int kill_pgrp(struct pid *pgrp, int sig, int priv)
{
    read_lock(&tasklist_lock);
    int ret = __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pgrp);
    read_unlock(&tasklist_lock);
    return ret;
}
EXPORT_SYMBOL(kill_pgrp);

// Sends on behalf of saved credentials instead of the current task's, for events that fire after
// the requester has moved on. Here neither CAP_KILL nor a shared session makes up for a user ID
// that does not match.
int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid,
                          const struct cred *cred, u32 secid)
{
    if (!valid_signal((unsigned long)sig) || sig < 0)
        return -EINVAL;
    rcu_read_lock();
    int ret;
    struct task_struct *p = pid_task(pid, PIDTYPE_PID);
    if (!p) {
        ret = -ESRCH;
        goto out;
    }
    if (si_fromuser(info)) {
        const struct cred *pcred = __task_cred(p);
        if (!uid_eq(cred->euid, pcred->suid) && !uid_eq(cred->euid, pcred->uid) &&
            !uid_eq(cred->uid, pcred->suid) && !uid_eq(cred->uid, pcred->uid)) {
            ret = -EPERM;
            goto out;
        }
    }
    ret = security_task_kill(p, info, sig, secid);
    if (ret || !sig)
        goto out;
    {
        unsigned long flags;
        if (lock_task_sighand(p, &flags)) {
            // The sender is not the current task, so the namespace test of send_signal would look
            // at the wrong one; 0 is passed instead.
            ret = __send_signal(sig, info, p, 1, 0);
            unlock_task_sighand(p, &flags);
        } else {
            ret = -ESRCH;
        }
    }
out:
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL_GPL(kill_pid_info_as_cred);

int do_send_specific(pid_t tgid, pid_t pid, int sig, struct siginfo *info)
{
    int error = -ESRCH;
    rcu_read_lock();
    struct task_struct *p = find_task_by_vpid(pid);
    // A tgid of zero or less accepts the thread in whatever group it is. Otherwise the thread must
    // still belong to tgid, which catches a pid reused by another process.
    if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
        error = check_kill_permission(sig, info, p);
        // The thread just lost its handler record: it is dying anyway.
        if (!error && sig) {
            error = do_send_sig_info(sig, info, p, false);
            if (error == -ESRCH)
                error = 0;
        }
    }
    rcu_read_unlock();
    return error;
}

// ---- POSIX-timer entries -----------------------------------------------------

struct sigqueue *sigqueue_alloc(void)
{
    // The -1 serves only the log message, as the signal is not known yet. The charge counts
    // against RLIMIT_SIGPENDING for as long as the timer exists, and null means that limit or
    // memory ran out.
    struct sigqueue *q = __sigqueue_do_alloc(-1, current, GFP_KERNEL, false, true);
    if (q)
        q->flags |= SIGQUEUE_PREALLOC;
    return q;
}

void sigqueue_free(struct sigqueue *q)
{
    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    spinlock_t *lock = &current->sighand->siglock;
    // Clearing the flag and testing the list must be one step against a collector. Otherwise both
    // sides could free the entry, or neither.
    spin_lock(lock);
    q->flags &= ~SIGQUEUE_PREALLOC;
    // Still queued: whoever takes it off frees it.
    bool queued = !list_empty(&q->list);
    spin_unlock(lock);
    if (!queued)
        __sigqueue_free(q);
}

// Returns 0 when the expiry was queued or counted as an overrun, 1 when the signal is ignored, and
// -1 when the task has no sighand any more.
int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group)
{
    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    int sig = q->info.si_signo;
    unsigned long flags;
    int ret = -1;
    int result = TRACE_SIGNAL_IGNORED;
    rcu_read_lock();
    if (!lock_task_sighand(t, &flags))
        goto out_rcu;
    ret = 1;
    if (!prepare_signal(sig, t, false))
        goto out;
    ret = 0;
    if (unlikely(!list_empty(&q->list))) {
        // The last expiry was not collected yet.
        BUG_ON(q->info.si_code != SI_TIMER);
        // The same entry cannot be on the list twice. If a timer fires three times before its
        // signal is taken, the record reports si_overrun as 2.
        q->info.si_overrun++;
        result = TRACE_SIGNAL_ALREADY_PENDING;
        goto out;
    }
    q->info.si_overrun = 0;
    if (waitqueue_active(&t->sighand->signalfd_wqh))
        wake_up(&t->sighand->signalfd_wqh);
    {
        // The block ends the scope of pending before the label: C++ does not let a goto jump past
        // an initialised variable into its scope.
        struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
        list_add_tail(&q->list, &pending->list);
        sigaddset(&pending->signal, sig);
    }
    complete_signal(sig, t, group);
    result = TRACE_SIGNAL_DELIVERED;
out:
    // Traced before the unlock, because afterwards the entry can be collected and changed by
    // others.
    trace_signal_generate(sig, &q->info, t, group, result);
    unlock_task_sighand(t, &flags);
out_rcu:
    rcu_read_unlock();
    return ret;
}

} // extern "C"
