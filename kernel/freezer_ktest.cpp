// The task freezer: a busy mix of user processes and kernel threads frozen
// in two stages and thawed, a thread that never reaches a freeze point
// failing the freeze after the time limit, and the per-thread rules
// (skippable sleeps, stopping while frozen, the state kept across), a
// thread that waits at its exit for a core dump, a futex waiter and a
// nanosleeper.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/freezer.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/atomic.h>
#include <tovra/delay.h>
#include <tovra/rcupdate.h>
#include <tovra/pid.h>
#include <tovra/coredump.h>
#include <tovra/completion.h>
#include <tovra/mm.h>
#include <tovra/futex.h>
#include <tovra/hrtimer.h>
#include <tovra/mman.h>
#include "ktest/uprog.h"
#include "../mm/borrowed_space_ktest.h"

namespace {

constexpr unsigned WAIT_S = 60;     // guards against a hang only

struct kthr {
    struct task_struct *task;
    atomic_t laps;
    bool freezable, sleeps, never_freezes;
};

// Counts laps; a freezable one freezes at its freeze points, a sleeping
// one naps interruptibly between laps.
int kthr_fn(void *arg)
{
    auto *k = (struct kthr *)arg;
    if (k->freezable)
        set_freezable();
    while (!kthread_should_stop()) {
        atomic_inc(&k->laps);
        if (k->sleeps)
            schedule_timeout_interruptible(1);
        else
            cond_resched();
        if (!k->never_freezes)
            try_to_freeze();
    }
    return 0;
}

bool advances(struct kthr *k)
{
    int start = atomic_read(&k->laps);
    return sleep_until([&] { return atomic_read(&k->laps) > start + 2; }, WAIT_S);
}

bool is_frozen(struct task_struct *t)
{
    return sleep_until([&] { return frozen(t) && READ_ONCE(t->state) == TASK_UNINTERRUPTIBLE; },
                       WAIT_S);
}

struct user_procs {
    pid_t pid[8];
    struct task_struct *task[8];
    int n;

    bool start(const char *mode, int count)
    {
        const char *const argv[] = { "freezer_helper", mode, nullptr };
        for (int i = 0; i < count; i++) {
            pid_t p = uprog_start("freezer_helper", argv);
            if (p < 0)
                return false;
            pid[n] = p;
            task[n] = find_get_task_by_vpid(p);
            if (!task[n])
                return false;
            n++;
        }
        return true;
    }
    // Killed and reaped: only a thawed process dies of SIGKILL.
    int kill_all()
    {
        int reaped = 0;
        for (int i = 0; i < n; i++) {
            rcu_read_lock();
            kill_pid(find_vpid(pid[i]), SIGKILL, 1);
            rcu_read_unlock();
            int status = 0;
            mm_segment_t fs = get_fs();
            set_fs(KERNEL_DS);
            long r = sys_wait4(pid[i], as_user_ptr(&status), 0, nullptr);
            set_fs(fs);
            reaped += r == pid[i] && status == SIGKILL;
            put_task_struct(task[i]);
        }
        n = 0;
        return reaped;
    }
};

} // namespace

KTEST(freezer, a_busy_mix_freezes_in_two_stages_and_thaws)
{
    static struct kthr k[5];
    // Two busy and two sleeping freezable threads, one busy thread that
    // never became freezable.
    for (int i = 0; i < 5; i++) {
        k[i] = {};
        k[i].freezable = i < 4;
        k[i].sleeps = i == 1 || i == 3;
        k[i].task = kthread_run(kthr_fn, &k[i], "ktest-frz%d", i);
        KASSERT(!IS_ERR(k[i].task));
        get_task_struct(k[i].task);
    }
    static struct user_procs u;
    u = {};
    KEXPECT(u.start("spin", 4) && u.start("sleep", 2) && u.start("pause", 2), "start failed");
    for (auto &kk : k)
        KEXPECT(advances(&kk));

    ktest_console_capture cap;
    int err = freeze_processes();
    KEXPECT_EQ(err, 0);
    if (err) {
        // Already thawed by the failed freeze.
        u.kill_all();
        for (auto &kk : k) {
            kthread_stop(kk.task);
            put_task_struct(kk.task);
        }
        return;
    }
    for (int i = 0; i < u.n; i++)
        KEXPECT(is_frozen(u.task[i]), "process %d not frozen", u.pid[i]);
    // User tasks only: kernel threads keep running.
    for (auto &kk : k) {
        KEXPECT(!frozen(kk.task));
        KEXPECT(advances(&kk));
    }
    KEXPECT(freezing(u.task[0]));
    KEXPECT(!freezing(k[0].task));

    KEXPECT_EQ(freeze_kernel_threads(), 0);
    for (int i = 0; i < 4; i++)
        KEXPECT(is_frozen(k[i].task), "thread %d not frozen", i);
    KEXPECT(!frozen(k[4].task));
    KEXPECT(advances(&k[4]), "a thread that never became freezable stopped");
    KEXPECT(!frozen(current));

    thaw_processes();
    const char *log = cap.finish();
    KEXPECT(strstr(log, "Freezing user space processes ... (elapsed "), "%s", log);
    KEXPECT(strstr(log, "Freezing remaining freezable tasks ... (elapsed "), "%s", log);
    KEXPECT(strstr(log, "seconds) done.\n"), "%s", log);
    KEXPECT(strstr(log, "Restarting tasks ... "), "%s", log);
    KEXPECT(!(current->flags & PF_SUSPEND_TASK));
    for (auto &kk : k) {
        KEXPECT(advances(&kk), "a thread stayed frozen");
        KEXPECT(!frozen(kk.task));
    }
    KEXPECT_EQ(u.kill_all(), 8);
    for (auto &kk : k) {
        kthread_stop(kk.task);
        put_task_struct(kk.task);
    }
}

KTEST(freezer, a_thread_that_never_freezes_fails_the_freeze)
{
    static struct kthr k[2];
    k[0] = {};
    k[0].freezable = true;
    k[0].never_freezes = true;
    k[1] = {};
    k[1].freezable = true;
    k[1].sleeps = true;
    for (int i = 0; i < 2; i++) {
        k[i].task = kthread_run(kthr_fn, &k[i], i ? "ktest-frz-ok" : "ktest-frz-never");
        KASSERT(!IS_ERR(k[i].task));
        get_task_struct(k[i].task);
        KEXPECT(advances(&k[i]));
    }
    unsigned int saved = freeze_timeout_msecs;
    freeze_timeout_msecs = 300;
    ktest_console_capture cap;
    KEXPECT_EQ(freeze_processes(), 0);
    KEXPECT_EQ(freeze_kernel_threads(), -EBUSY);
    // The failed stage thawed the kernel threads again.
    KEXPECT(!pm_nosig_freezing);
    KEXPECT(advances(&k[1]), "the well-behaved thread stayed frozen");
    KEXPECT(!frozen(k[1].task));
    thaw_processes();
    freeze_timeout_msecs = saved;
    const char *log = cap.finish();
    KEXPECT(strstr(log, "Freezing of tasks failed after 0."), "%s", log);
    KEXPECT(strstr(log, " seconds (1 tasks refusing to freeze, wq_busy=0):\n"), "%s", log);
    // The dump names the refusing thread, and only it.
    KEXPECT(strstr(log, "ktest-frz-never"), "%s", log);
    KEXPECT(!strstr(log, "ktest-frz-ok"), "%s", log);
    KEXPECT(strstr(log, "Restarting kernel threads ... done.\n"), "%s", log);
    for (auto &kk : k) {
        kthread_stop(kk.task);
        put_task_struct(kk.task);
    }
}

namespace {

struct rule_thread {
    struct task_struct *task;
    atomic_t wakes;
    long state_after;        // the state try_to_freeze returned in
    bool was_frozen;
    int phase;
};

// Sleeps marked as skippable: the freezer need not wait for it.
int skipping_sleeper(void *arg)
{
    auto *r = (struct rule_thread *)arg;
    set_freezable();
    while (!kthread_should_stop()) {
        freezer_do_not_count();
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
        current->flags &= ~PF_FREEZER_SKIP;
        atomic_inc(&r->wakes);
    }
    return 0;
}

// Enters the freezer while preparing to sleep, then polls the stop with
// the freezer-aware test.
int stoppable(void *arg)
{
    auto *r = (struct rule_thread *)arg;
    set_freezable();
    WRITE_ONCE(r->phase, 1);
    for (;;) {
        // Killable while it looks: the freezer wakes interruptible sleepers
        // until they freeze, and one such wake-up landing here would change
        // the state the refrigerator saves.
        set_current_state(TASK_KILLABLE);
        if (freezing(current)) {
            r->was_frozen = try_to_freeze();
            r->state_after = current->state;
            __set_current_state(TASK_RUNNING);
            break;
        }
        set_current_state(TASK_INTERRUPTIBLE);
        if (!freezing(current))
            schedule();
    }
    WRITE_ONCE(r->phase, 2);
    while (!kthread_freezable_should_stop(nullptr))
        schedule_timeout_interruptible(1);
    return 7;
}

} // namespace

KTEST(freezer, per_thread_rules)
{
    // Without a freezing condition nothing freezes.
    KEXPECT(!try_to_freeze());
    KEXPECT(!freezing(current));

    static struct rule_thread skip, stop;
    skip = {};
    stop = {};
    skip.task = kthread_run(skipping_sleeper, &skip, "ktest-frz-skip");
    stop.task = kthread_run(stoppable, &stop, "ktest-frz-stop");
    KASSERT(!IS_ERR(skip.task) && !IS_ERR(stop.task));
    get_task_struct(skip.task);
    wait_until_asleep(skip.task);
    // In its loop, not still on its way there.
    KASSERT(sleep_until([&] { return READ_ONCE(stop.phase) == 1; }, WAIT_S));
    wait_until_asleep(stop.task);
    KASSERT(skip.task->flags & PF_FREEZER_SKIP);
    int wakes = atomic_read(&skip.wakes);

    KEXPECT_EQ(freeze_processes(), 0);
    KEXPECT_EQ(freeze_kernel_threads(), 0);
    // The skippable sleeper neither blocked the freeze nor was woken by it.
    KEXPECT(!freeze_task(skip.task));
    KEXPECT_EQ(atomic_read(&skip.wakes), wakes);
    KEXPECT(!frozen(skip.task));
    // Frozen while preparing to sleep, it comes back in that state.
    KEXPECT(is_frozen(stop.task));
    thaw_processes();
    KEXPECT(sleep_until([&] { return READ_ONCE(stop.phase) == 2; }, WAIT_S));
    KEXPECT(stop.was_frozen);
    KEXPECT_EQ(stop.state_after, TASK_KILLABLE);

    // Stopping reaches a thread frozen through the stop test while the
    // freeze is still in effect.
    KEXPECT_EQ(freeze_processes(), 0);
    KEXPECT_EQ(freeze_kernel_threads(), 0);
    KEXPECT(is_frozen(stop.task));
    KEXPECT_EQ(kthread_stop(stop.task), 7);
    KEXPECT(pm_nosig_freezing);
    thaw_processes();
    kthread_stop(skip.task);
    put_task_struct(skip.task);
}

namespace {

// A thread of an address space being dumped: it reaches its exit while the
// dump is prepared and waits there for the dump's end.
struct dump_thread {
    struct mm_struct *mm;
    struct core_state cs;
};

int exits_during_a_dump(void *arg)
{
    auto *d = (struct dump_thread *)arg;
    set_freezable();
    use_mm(d->mm);      // the space's reference goes with the exit
    return 0;
}

} // namespace

// A freeze while a thread waits at its exit for a core dump (which may take
// long: a pipe to a helper) does not wait for that thread; the thread
// freezes once the dump lets it go, and exits after the thaw.
KTEST(freezer, a_thread_waiting_for_a_core_dump_does_not_hold_a_freeze)
{
    static struct dump_thread d;
    d = {};
    d.mm = mm_alloc();
    KASSERT(d.mm);
    atomic_set(&d.cs.nr_threads, 1);
    d.cs.dumper.task = current;
    init_completion(&d.cs.startup);
    d.mm->core_state = &d.cs;
    struct task_struct *t = kthread_run(exits_during_a_dump, &d, "ktest-frz-dump");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    KASSERT(wait_for_completion_timeout(&d.cs.startup, WAIT_S * HZ), "never reached its exit");
    wait_until_asleep(t);

    KEXPECT_EQ(freeze_processes(), 0);
    int err = freeze_kernel_threads();
    KEXPECT_EQ(err, 0, "the waiting thread held the freeze");
    // The dump's end, as the dumper gives it: the space forgets the dump
    // first here, since the thread's exit may free the space at once.
    d.mm->core_state = nullptr;
    struct core_thread *ct = d.cs.dumper.next;
    KEXPECT(ct && !ct->next, "one thread waits");
    while (ct) {
        struct core_thread *next = ct->next;
        struct task_struct *task = ct->task;
        smp_mb();
        WRITE_ONCE(ct->task, nullptr);
        wake_up_process(task);
        ct = next;
    }
    if (!err)
        KEXPECT(is_frozen(t), "released during the freeze, it did not freeze");
    thaw_processes();
    KEXPECT(sleep_until([&] { return READ_ONCE(t->exit_state) != 0; }, WAIT_S),
            "the thread did not exit");
    put_task_struct(t);
}

namespace {

struct futex_sleeper {
    struct mm_struct *mm;
    unsigned long word;
    long ret;
    bool returned;
};

// A freezable thread waiting on a private futex word that holds 0.
int futex_sleeper_fn(void *arg)
{
    auto *f = (struct futex_sleeper *)arg;
    set_freezable();
    use_mm(f->mm);
    f->ret = do_futex(user_ptr<u32>(f->word), FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, nullptr,
                      user_ptr<u32>(0UL), 0, 0);
    unuse_mm(f->mm);
    WRITE_ONCE(f->returned, true);
    return wait_for_stop();
}

} // namespace

// A futex wait is a sleep the freezer need not wait for: the freeze
// neither waits for the sleeper nor wakes it, and a wake-up during the
// freeze makes the waiter freeze before it returns.
KTEST(freezer, a_futex_waiter_sleeps_through_a_freeze)
{
    mm_ktest::borrowed_space space;
    KASSERT(space.mm);
    unsigned long word = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KASSERT(!IS_ERR_VALUE(word));
    KASSERT(put_user(0u, user_ptr<u32>(word)) == 0);
    static struct futex_sleeper f;
    f = { space.mm, word, 1, false };
    struct task_struct *t = kthread_run(futex_sleeper_fn, &f, "ktest-frz-futex");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    wait_until_asleep(t);

    int err = freeze_processes();
    KEXPECT_EQ(err, 0);
    if (!err) {
        int kerr = freeze_kernel_threads();
        KEXPECT_EQ(kerr, 0);
        if (!kerr) {
            KEXPECT(!READ_ONCE(f.returned));
            KEXPECT_EQ(do_futex(user_ptr<u32>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr,
                                user_ptr<u32>(0UL), 0, 0), 1);
            KEXPECT(is_frozen(t));
            KEXPECT(!READ_ONCE(f.returned));
        }
        thaw_processes();
    }
    // The one wake-up is the waiter's only return.
    do_futex(user_ptr<u32>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, user_ptr<u32>(0UL), 0, 0);
    KEXPECT(sleep_until([&] { return READ_ONCE(f.returned); }, WAIT_S));
    KEXPECT_EQ(f.ret, 0);
    kthread_stop(t);
    put_task_struct(t);
}

namespace {

struct nanosleeper {
    long ret;
    bool asleep;
    bool returned;
};

// A freezable thread sleeping far longer than the case runs; a signal ends
// the sleep.
int nanosleeper_fn(void *arg)
{
    auto *n = (struct nanosleeper *)arg;
    set_freezable();
    allow_signal(SIGUSR1);
    struct timespec ts = { WAIT_S, 0 };
    WRITE_ONCE(n->asleep, true);
    n->ret = hrtimer_nanosleep(&ts, user_ptr<struct timespec>(nullptr), HRTIMER_MODE_REL,
                               CLOCK_MONOTONIC);
    flush_signals(current);
    WRITE_ONCE(n->returned, true);
    return wait_for_stop();
}

} // namespace

// A nanosleep is a sleep the freezer need not wait for either: the freeze
// neither waits for the sleeper nor wakes it, and a wake-up during the
// freeze makes the sleeper freeze before it returns.
KTEST(freezer, a_nanosleeper_sleeps_through_a_freeze)
{
    static struct nanosleeper n;
    n = {};
    struct task_struct *t = kthread_run(nanosleeper_fn, &n, "ktest-frz-nsleep");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    KASSERT(sleep_until([&] { return READ_ONCE(n.asleep); }, WAIT_S));
    wait_until_asleep(t);

    bool signalled = false;
    int err = freeze_processes();
    KEXPECT_EQ(err, 0);
    if (!err) {
        int kerr = freeze_kernel_threads();
        KEXPECT_EQ(kerr, 0, "the freeze waited for the sleeper");
        if (!kerr) {
            KEXPECT(!freeze_task(t), "the freeze would wake the sleeper");
            KEXPECT(!READ_ONCE(n.returned));
            send_sig(SIGUSR1, t, 1);
            signalled = true;
            KEXPECT(is_frozen(t), "woken during the freeze, it did not freeze");
            KEXPECT(!READ_ONCE(n.returned));
        }
        thaw_processes();
    }
    if (!signalled)
        send_sig(SIGUSR1, t, 1);
    KEXPECT(sleep_until([&] { return READ_ONCE(n.returned); }, WAIT_S));
    KEXPECT_EQ(n.ret, -ERESTART_RESTARTBLOCK, "interrupted, not expired");
    kthread_stop(t);
    put_task_struct(t);
}
