// In-kernel tests of the signal queues and job-control bookkeeping: what a
// sending leaves in the queues and records, the per-user limit, the order
// of taking, the stop and continue side effects, the group-stop count, the
// permission to send, and senders on several CPUs.
#include <tovra/kernel.h>
#include <tovra/ktest.h>
#include <tovra/signal.h>
#include <tovra/timer.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/kthread.h>
#include <tovra/slab.h>
#include <tovra/cred.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/ktest_threads.h>
#include "../security/cred_sandbox_ktest.h"
#include "signal_internal.h"

namespace {

// A user of these tests alone, so that its pending count moves only here.
struct user_struct test_user = { .__count = { 1 } };

// The current task, with every signal blocked and a handler value for the
// signals it gets (so none is dropped as ignored), charged to test_user;
// everything comes back at the end.
class signal_fixture {
public:
    // The initialiser of creds_ has already switched the task to test_user when this body runs, so
    // whatever the test queues is charged there. The rest is saved and replaced under one hold of
    // siglock, so no sender sees the new handlers with the old blocked set.
    signal_fixture()
        : creds_([](struct cred *c) {
              free_uid(c->user);
              c->user = get_uid(&test_user);
          })
    {
        // The saved actions live in one static array. A second fixture would store the test
        // handlers over the real ones, and the task could never get those back.
        if (taken_)
            panic("ktest: signal fixtures nested");
        taken_ = true;
        struct task_struct *t = current;
        spin_guard g(&t->sighand->siglock);
        memcpy(saved_actions_, t->sighand->action, sizeof(saved_actions_));
        saved_blocked_ = t->blocked;
        saved_rlim_ = t->signal->rlim[RLIMIT_SIGPENDING];
        // 0x1000 is neither SIG_DFL nor SIG_IGN, which is all that matters here. The tests pull
        // signals out with take(), so the address only has to compare as a handler.
        for (struct k_sigaction &ka : t->sighand->action)
            ka.sa.sa_handler = user_ptr<void>(0x1000UL);
        // With everything blocked, signals stay in the queues until take() asks for them.
        sigfillset_all(&t->blocked);
        // Starting from empty queues lets the tests state exact entry counts.
        __flush_signals(t);
    }
    // The flush comes before the old state returns, so no test signal is left to meet the real
    // handlers. recalc_sigpending() has to follow the restored blocked set, because the flag
    // depends on which pending signals are unblocked. creds_ is destroyed after this body, so
    // test_user stays in place until the queues are empty.
    ~signal_fixture()
    {
        struct task_struct *t = current;
        spin_guard g(&t->sighand->siglock);
        __flush_signals(t);
        memcpy(t->sighand->action, saved_actions_, sizeof(saved_actions_));
        t->blocked = saved_blocked_;
        t->signal->rlim[RLIMIT_SIGPENDING] = saved_rlim_;
        recalc_sigpending();
        taken_ = false;
    }
    // Tests check this first: without the switched credentials, the counts read from test_user
    // would say nothing about their signals.
    bool ok() const { return creds_.ok(); }

    // Sets both words, and so SIGKILL and SIGSTOP as well, which sys_rt_sigprocmask would strip
    // from a mask.
    static void sigfillset_all(sigset_t *s)
    {
        s->sig[0] = ~0UL;
        s->sig[1] = ~0UL;
    }

private:
    // Declared before the saved state, so it is set up first and torn down last.
    cred_sandbox creds_;
    // Off the stack: one fixture at a time.
    static struct k_sigaction saved_actions_[_NSIG];
    // Set and cleared by the constructor and destructor, and read only to catch nesting.
    static bool taken_;
    sigset_t saved_blocked_;
    struct rlimit saved_rlim_;
};
struct k_sigaction signal_fixture::saved_actions_[_NSIG];
bool signal_fixture::taken_;

siginfo_t queued_info(int sig, int code, int value)
{
    // Fields not named here stay zero, including si_pid, so a test that wants a recognisable
    // sender sets it afterwards.
    siginfo_t info = {};
    info.si_signo = sig;
    info.si_code = code;
    info.si_int = value;
    return info;
}

// Takes the next signal of the current task (nothing is masked).
int take(siginfo_t *info)
{
    // The set passed to dequeue_signal() names the signals to leave alone. An empty one reaches
    // the signals that the fixture has blocked too; a result of 0 means nothing is left.
    sigset_t none;
    sigemptyset(&none);
    spin_guard g(&current->sighand->siglock);
    return dequeue_signal(current, &none, info);
}

// Counts queue records, not pending signals: a signal whose record was lost under the limit is
// still marked in the set but adds nothing here.
int queued_entries(struct sigpending *p)
{
    int n = 0;
    struct sigqueue *q;
    list_for_each_entry(q, &p->list, list)
        n++;
    return n;
}

} // namespace

// Follows both kinds of signal from sending to taking, and checks that the charge on the user
// rises and falls with the queue entries.
KTEST(signal, classic_collapses_and_realtime_queues_in_order)
{
    signal_fixture fx;
    KASSERT(fx.ok());
    // Later counts are compared with this starting value, so the test does not depend on it being
    // zero.
    int base = atomic_read(&test_user.sigpending);

    KEXPECT_EQ(send_sig(SIGUSR1, current, 0), 0);
    KEXPECT_EQ(send_sig(SIGUSR1, current, 0), 0);
    KEXPECT_EQ(queued_entries(&current->pending), 1, "a classic signal is queued once");
    for (int v = 1; v <= 3; v++) {
        siginfo_t info = queued_info(SIGRTMIN + 2, SI_QUEUE, v);
        KEXPECT_EQ(send_sig_info(SIGRTMIN + 2, &info, current), 0);
    }
    // One entry for the two SIGUSR1 sendings plus three for the real-time ones makes 4.
    KEXPECT_EQ(queued_entries(&current->pending), 4);
    KEXPECT_EQ(atomic_read(&test_user.sigpending), base + 4, "each entry is charged");
    KEXPECT(signal_pending_flag(current) == false, "all blocked: no pending flag");

    siginfo_t info;
    // SIGUSR1 has the lower number, so it comes out ahead of the real-time signals.
    KEXPECT_EQ(take(&info), SIGUSR1);
    KEXPECT_EQ(info.si_code, SI_USER);
    KEXPECT_EQ(info.si_pid, (pid_t)task_tgid_vnr(current), "the sender's process");
    for (int v = 1; v <= 3; v++) {
        KEXPECT_EQ(take(&info), SIGRTMIN + 2);
        KEXPECT_EQ(info.si_int, v, "in order of arrival");
    }
    KEXPECT_EQ(take(&info), 0);
    KEXPECT_EQ(atomic_read(&test_user.sigpending), base, "every charge given back");
}

KTEST(signal, synchronous_signals_are_taken_first)
{
    signal_fixture fx;
    KASSERT(fx.ok());
    // Sent in mixed order, so that neither arrival order nor plain number order could give the
    // expected result: SIGILL (4) and SIGSEGV (11) must overtake SIGHUP (1) and SIGINT (2).
    const int sent[] = { SIGINT, SIGRTMIN, SIGSEGV, SIGHUP, SIGILL };
    for (int sig : sent)
        KEXPECT_EQ(send_sig(sig, current, 1), 0);
    const int want[] = { SIGILL, SIGSEGV, SIGHUP, SIGINT, SIGRTMIN };
    siginfo_t info;
    for (int sig : want) {
        KEXPECT_EQ(take(&info), sig);
        KEXPECT_EQ(info.si_code, SI_KERNEL, "the private marker");
    }
}

KTEST(signal, the_pending_limit_fails_queued_realtime_and_keeps_kill)
{
    signal_fixture fx;
    KASSERT(fx.ok());
    {
        // A limit of 0 puts every new charge over it, so each case below shows what happens when
        // no record may be allocated normally. The fixture restores the old limit.
        spin_guard g(&current->sighand->siglock);
        current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
    }
    struct {
        const char *name;
        int sig, code;
        int ret;
        int code_seen;
    } cases[] = {
        { "queued real-time signal fails", SIGRTMIN + 1, SI_QUEUE, -EAGAIN, 0 },
        { "real-time kill is still pending", SIGRTMIN + 3, SI_USER, 0, SI_USER },
        { "classic with a negative code keeps the signal", SIGUSR2, SI_TKILL, 0, SI_USER },
        { "classic kernel code overrides the limit", SIGUSR1, SI_KERNEL, 0, SI_KERNEL },
    };
    for (auto &c : cases) {
        siginfo_t info = queued_info(c.sig, c.code, 77);
        // 4242 marks the record: a later take() that reads it back proves the record was kept,
        // while 0 shows that only the pending bit survived.
        info.si_pid = 4242;
        KEXPECT_EQ(send_sig_info(c.sig, &info, current), c.ret, "%s", c.name);
    }
    siginfo_t got;
    // Taken by signal number, not in the order of the table: SIGUSR1, SIGUSR2, then SIGRTMIN + 3.
    // SIGRTMIN + 1 must never appear, since its sender was told -EAGAIN.
    KEXPECT_EQ(take(&got), SIGUSR1);
    KEXPECT_EQ(got.si_code, SI_KERNEL);
    KEXPECT_EQ(got.si_pid, 4242, "the record was kept");
    KEXPECT_EQ(take(&got), SIGUSR2);
    KEXPECT_EQ(got.si_code, SI_USER, "lost record reads as a kill");
    KEXPECT_EQ(got.si_pid, 0);
    KEXPECT_EQ(take(&got), SIGRTMIN + 3);
    KEXPECT_EQ(got.si_pid, 0);
    KEXPECT_EQ(take(&got), 0, "the failed one was not marked");
}

namespace {

// The task whose charge the hook reacts to; charges made by any other task pass through untouched.
struct task_struct *charging_task;
int second_sender_result;

// A second sender's charge to the same user lands while the first one's
// waits to be judged: a classic signal from the kernel, which the limit
// does not hold back, so that its charge stays.
void another_sender_charges(struct task_struct *receiver)
{
    if (current != READ_ONCE(charging_task))
        return;
    // Cleared before sending, because the send below makes a charge of its own and would otherwise
    // enter this hook again.
    WRITE_ONCE(sigcore::sigqueue_charged_hook, nullptr);
    second_sender_result = send_sig(SIGUSR1, receiver, 1);
}

} // namespace

// Forces the interleaving of two senders on one CPU by running the second inside the first one's
// hook. The first must be judged by the count its own charge produced, not by a count read again
// later.
KTEST(signal, each_sender_judges_its_own_charge_against_the_limit)
{
    signal_fixture fx;
    KASSERT(fx.ok());
    int base = atomic_read(&test_user.sigpending);
    {
        spin_guard g(&current->sighand->siglock);
        // Room for exactly one entry above the current count. The first charge reaches base + 1
        // and fits; the nested one reaches base + 2 and stays only because the limit does not bind
        // it.
        current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = (unsigned long)base + 1;
    }
    // A timer's entry is charged without siglock; the limit has room for
    // one more: the first charge takes it, whatever comes after.
    second_sender_result = 1;
    WRITE_ONCE(charging_task, current);
    WRITE_ONCE(sigcore::sigqueue_charged_hook, another_sender_charges);
    // The hook runs inside this call, so second_sender_result is settled by the time it returns.
    struct sigqueue *q = sigqueue_alloc();
    WRITE_ONCE(sigcore::sigqueue_charged_hook, nullptr);
    WRITE_ONCE(charging_task, nullptr);
    KEXPECT(q, "the first charge was within the limit");
    KEXPECT_EQ(second_sender_result, 0);
    // Two charges if the allocation succeeded. Had it failed, its charge must have been given
    // back, leaving only the nested sender's.
    KEXPECT_EQ(atomic_read(&test_user.sigpending), base + (q ? 2 : 1));
    siginfo_t got;
    KEXPECT_EQ(take(&got), SIGUSR1);
    KEXPECT_EQ(got.si_code, SI_KERNEL, "the kernel's signal kept its record");
    // This entry was never sent, so take() cannot return its charge; it has to be freed by hand
    // before the final count.
    if (q)
        sigqueue_free(q);
    KEXPECT_EQ(atomic_read(&test_user.sigpending), base);
}

// Builds up stop state in the private queue, the shared queue and jobctl, then expects a single
// SIGCONT to clear all three.
KTEST(signal, stop_and_continue_remove_each_other)
{
    signal_fixture fx;
    KASSERT(fx.ok());
    struct task_struct *t = current;
    send_sig(SIGCONT, t, 1);
    KEXPECT(sigismember(&t->pending.signal, SIGCONT));
    send_sig(SIGTSTP, t, 1);
    KEXPECT(!sigismember(&t->pending.signal, SIGCONT), "a stop signal drops SIGCONT");
    {
        spin_guard g(&t->sighand->siglock);
        __group_send_sig_info(SIGTTIN, SEND_SIG_PRIV, t);
        // Set by hand to look like a group stop that has begun with one thread still to stop,
        // without really stopping the test.
        t->jobctl |= JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED | SIGTSTP;
        t->signal->group_stop_count = 1;
    }
    send_sig(SIGCONT, t, 1);
    KEXPECT(!sigismember(&t->pending.signal, SIGTSTP), "SIGCONT drops private stops");
    KEXPECT(!sigismember(&t->signal->shared_pending.signal, SIGTTIN), "and shared ones");
    KEXPECT_EQ(t->jobctl & (JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED), 0u);
    // The count was 1 when SIGCONT came, so the stop was unfinished; the parent is still to be
    // told of a stop, along with the continue.
    KEXPECT_EQ(t->signal->flags & (SIGNAL_CLD_STOPPED | SIGNAL_STOP_CONTINUED),
               (unsigned)(SIGNAL_CLD_STOPPED | SIGNAL_STOP_CONTINUED),
               "a stop in progress reports CLD_STOPPED");
    KEXPECT_EQ(t->signal->group_stop_count, 0);
    // The fixture does not save these flags, so the test clears them itself. The guard is
    // destroyed before fx, whose destructor takes siglock again.
    spin_guard g(&t->sighand->siglock);
    t->signal->flags &= ~(SIGNAL_CLD_MASK | SIGNAL_STOP_CONTINUED);
    t->jobctl &= ~JOBCTL_STOP_SIGMASK;
}

KTEST(signal, ignored_signals_are_dropped_unless_blocked)
{
    signal_fixture fx;
    KASSERT(fx.ok());
    struct task_struct *t = current;
    {
        spin_guard g(&t->sighand->siglock);
        // Actions are indexed from zero, so signal n has slot n - 1.
        t->sighand->action[SIGUSR1 - 1].sa.sa_handler = user_ptr<void>(SIG_IGN);
        t->sighand->action[SIGWINCH - 1].sa.sa_handler = user_ptr<void>(SIG_DFL);
        // Only SIGWINCH stays blocked: the two signals then differ in blocking as well as in the
        // way they come to be ignored.
        sigemptyset(&t->blocked);
        sigaddset(&t->blocked, SIGWINCH);
    }
    send_sig(SIGUSR1, t, 1);
    send_sig(SIGWINCH, t, 1);
    KEXPECT(!sigismember(&t->pending.signal, SIGUSR1), "SIG_IGN, unblocked: dropped");
    KEXPECT(sigismember(&t->pending.signal, SIGWINCH), "ignored by default but blocked: kept");
    struct k_sigaction ign = {};
    ign.sa.sa_handler = user_ptr<void>(SIG_IGN);
    // SIGWINCH is still blocked here, so this also shows that do_sigaction() discards blocked
    // signals.
    KEXPECT_EQ(do_sigaction(SIGWINCH, &ign, nullptr), 0);
    KEXPECT(!sigismember(&t->pending.signal, SIGWINCH), "setting SIG_IGN discards it");
}

// Works on zeroed structures that never run, so the counting can be checked step by step without
// stopping a real thread.
KTEST(signal, group_stop_counts_every_thread_once)
{
    // Two threads of a group, as the bookkeeping sees them.
    struct signal_struct *sig = (struct signal_struct *)kzalloc(sizeof(*sig), GFP_KERNEL);
    auto *a = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
    auto *b = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
    KASSERT(sig && a && b);
    a->signal = b->signal = sig;
    a->stack = b->stack = current->stack;   // thread flags read as the caller's: no SIGKILL
    const unsigned int gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
    KEXPECT(task_set_jobctl_pending(a, SIGTSTP | gstop));
    KEXPECT(task_set_jobctl_pending(b, SIGTSTP | gstop));
    KEXPECT(task_set_jobctl_pending(a, SIGSTOP | gstop), "the newer signal replaces the older");
    KEXPECT_EQ(a->jobctl & JOBCTL_STOP_SIGMASK, (unsigned)SIGSTOP);
    // Setting the jobctl bits does not count the threads; the count is supplied by hand, one for
    // each of a and b.
    sig->group_stop_count = 2;

    KEXPECT(!task_participate_group_stop(a), "the first of two does not complete it");
    KEXPECT_EQ(sig->group_stop_count, 1);
    // Taking part clears the pending bits, so the same thread cannot lower the count twice.
    KEXPECT_EQ(a->jobctl & JOBCTL_PENDING_MASK, 0u);
    KEXPECT(task_participate_group_stop(b), "the last one completes it");
    KEXPECT_EQ(sig->flags, (unsigned)SIGNAL_STOP_STOPPED);
    KEXPECT_EQ(sig->group_stop_count, 0);

    // An exiting thread takes no part.
    b->flags |= PF_EXITING;
    // b has already left the previous stop, so its jobctl holds no pending bits, and one found
    // afterwards could only come from this refused call.
    KEXPECT(!task_set_jobctl_pending(b, SIGSTOP | gstop));
    KEXPECT_EQ(b->jobctl & JOBCTL_STOP_PENDING, 0u);

    // Without CONSUME nothing is counted.
    a->jobctl = JOBCTL_STOP_PENDING | JOBCTL_STOP_DEQUEUED;
    // A count of 1 would drop to 0 and complete the stop if this thread were wrongly counted.
    sig->group_stop_count = 1;
    KEXPECT(!task_participate_group_stop(a));
    KEXPECT_EQ(sig->group_stop_count, 1);
    KEXPECT_EQ(a->jobctl, 0u, "clearing the stop clears DEQUEUED too");
    kfree(a);
    kfree(b);
    kfree(sig);
}

// Calls the check as user 1000 without capabilities, then with only the real user set to root,
// against a target owned by root.
KTEST(signal, permission_follows_the_users)
{
    // kthreadd: root, in our session, another group.
    struct task_struct *target = current->real_parent;
    KASSERT(target);
    // The reference keeps the target valid across both credential blocks and is dropped at the
    // end.
    get_task_struct(target);
    {
        cred_sandbox creds([](struct cred *c) {
            c->uid = c->suid = c->euid = KUIDT_INIT(1000);
            // Without this the capability to signal anyone would hide the comparison of user IDs.
            c->cap_effective = CAP_EMPTY_SET;
        });
        KASSERT(creds.ok());
        struct {
            const char *name;
            int sig;
            struct siginfo *info;
            int want;
        } cases[] = {
            { "another user's process", SIGUSR1, SEND_SIG_NOINFO, -EPERM },
            { "signal 0 checks too", 0, SEND_SIG_NOINFO, -EPERM },
            { "SIGCONT in the same session", SIGCONT, SEND_SIG_NOINFO, 0 },
            { "kernel-sent passes", SIGUSR1, SEND_SIG_PRIV, 0 },
            { "signal 65", 65, SEND_SIG_NOINFO, -EINVAL },
            { "negative signal", -1, SEND_SIG_NOINFO, -EINVAL },
        };
        for (auto &c : cases) {
            rcu_read_lock();
            int ret = check_kill_permission(c.sig, c.info, target);
            rcu_read_unlock();
            KEXPECT_EQ(ret, c.want, "%s", c.name);
        }
        // The same refusal must come out of the sending path, not only out of the bare check.
        KEXPECT_EQ(group_send_sig_info(SIGUSR1, SEND_SIG_NOINFO, target), -EPERM);
        KEXPECT_EQ(check_kill_permission(SIGUSR1, SEND_SIG_NOINFO, current), 0, "own group");
    }
    {
        // The effective user still differs from the target's, so only the real user can make this
        // succeed.
        cred_sandbox creds([](struct cred *c) {
            c->euid = KUIDT_INIT(1000);
            c->uid = KUIDT_INIT(0);
            c->cap_effective = CAP_EMPTY_SET;
        });
        KEXPECT_EQ(check_kill_permission(0, SEND_SIG_NOINFO, target), 0,
                   "the real user matches");
    }
    put_task_struct(target);
}

namespace {

// PER_SENDER must stay below 1000, because the value sent is id * 1000 + i and is split apart
// again on receipt.
constexpr int SENDERS = 4, PER_SENDER = 40;

// One per thread, on the stack of the test; go and done are shared by all the senders.
struct sender_arg {
    struct task_struct *target;
    int id;
    atomic_t *go;
    int errors;
    atomic_t *done;
};

int sender(void *data)
{
    auto *arg = (sender_arg *)data;
    // Everyone spins here until the test has created all threads, so that their sendings overlap.
    while (!atomic_read(arg->go))
        cpu_relax();
    for (int i = 0; i < PER_SENDER; i++) {
        // Sender 3's last signal carries 3 * 1000 + 39 = 3039.
        siginfo_t info = queued_info(SIGRTMIN + 4, SI_QUEUE, arg->id * 1000 + i);
        if (send_sig_info(SIGRTMIN + 4, &info, arg->target))
            arg->errors++;
        // Classic signals from everyone at once collapse to one.
        send_sig(SIGUSR2, arg->target, 1);
    }
    // Raised only after the last sending, so a full count means that all signals are queued.
    atomic_inc(arg->done);
    return locking_ktest::wait_for_stop();
}

} // namespace

// Nothing is taken until all the senders are done. That makes the expected totals exact: 4 * 40 =
// 160 real-time signals and a single SIGUSR2.
KTEST(signal, senders_on_every_cpu_lose_nothing)
{
    signal_fixture fx;
    KASSERT(fx.ok());
    int base = atomic_read(&test_user.sigpending);
    atomic_t go = ATOMIC_INIT(0), done = ATOMIC_INIT(0);
    sender_arg args[SENDERS];
    struct task_struct *threads[SENDERS];
    for (int i = 0; i < SENDERS; i++) {
        args[i] = { current, i, &go, 0, &done };
        threads[i] = kthread_create(sender, &args[i], "sigsend/%d", i);
        KASSERT(!IS_ERR(threads[i]));
        // Binding has to come before the first wake-up. With two CPUs online, senders 0 and 2
        // share CPU 0, and 1 and 3 share CPU 1.
        kthread_bind(threads[i], (unsigned)i % num_online_cpus());
        wake_up_process(threads[i]);
    }
    atomic_set(&go, 1);
    // A thread stopped before it first ran never runs its function: wait
    // for every sender to finish on a loaded host.
    while (atomic_read(&done) < SENDERS)
        msleep(1);
    // After this no thread uses args, go or done, which live on this stack, and the error counts
    // can be read.
    for (int i = 0; i < SENDERS; i++)
        kthread_stop(threads[i]);

    int next[SENDERS] = {};
    int total = 0, usr2 = 0;
    siginfo_t info;
    while (int sig = take(&info)) {
        if (sig == SIGUSR2) {
            usr2++;
            continue;
        }
        KEXPECT_EQ(sig, SIGRTMIN + 4);
        // 3039 gives id 3 and n 39; the range check protects the index into next[].
        int id = info.si_int / 1000, n = info.si_int % 1000;
        KASSERT(id >= 0 && id < SENDERS);
        // Signals of different senders may be mixed, but within one sender n must run 0, 1, 2 and
        // so on; a lost or doubled signal breaks the run.
        KEXPECT_EQ(n, next[id], "each sender's signals in its order");
        next[id] = n + 1;
        total++;
    }
    for (auto &a : args)
        KEXPECT_EQ(a.errors, 0);
    KEXPECT_EQ(total, SENDERS * PER_SENDER, "every queued signal arrived once");
    KEXPECT_EQ(usr2, 1);
    KEXPECT_EQ(atomic_read(&test_user.sigpending), base);
}
