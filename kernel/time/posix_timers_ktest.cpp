// In-kernel tests of the POSIX timers, the CPU-time clocks and timers and
// the interval timers: the clock dispatch, the id and sigevent rules, the
// fire/re-arm/overrun bookkeeping and CPU-time expiry through the tick.
#include <tovra/kernel_stat.h>
#include <tovra/math64.h>
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/posix-timers.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/timekeeping.h>
#include <tovra/timer.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/errno.h>
#include "../../mm/borrowed_space_ktest.h"

namespace {

constexpr unsigned long UADDR = 0x20000000UL;
constexpr s64 SEC = NSEC_PER_SEC, MSEC = NSEC_PER_MSEC;

// A page of user memory for the system calls' arguments.
struct user_page {
    borrowed_space space;
    bool ok = false;
    user_page()
    {
        ok = space.mm && vm_mmap(nullptr, UADDR, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == UADDR;
    }
    template <typename T> user_ptr<T> at(unsigned long off) { return user_ptr<T>(UADDR + off); }
};

// Offsets in the page.
constexpr unsigned long EV = 0, ID = 128, SPEC = 256, OLD = 512;

long create(user_page &u, clockid_t clock, const sigevent_t *ev, int *id)
{
    if (ev && copy_to_user(u.at<void>(EV), ev, sizeof(*ev)))
        return -EFAULT;
    long ret = sys_timer_create(clock, ev ? u.at<struct sigevent>(EV) : user_ptr<struct sigevent>(),
                                u.at<int>(ID));
    if (!ret && copy_from_user(id, u.at<const int>(ID), sizeof(*id)))
        return -EFAULT;
    return ret;
}

sigevent_t make_sigevent(int notify, int signo)
{
    sigevent_t ev = {};
    ev.sigev_notify = notify;
    ev.sigev_signo = signo;
    return ev;
}

struct itimerspec spec_ns(s64 value, s64 interval)
{
    return { ns_to_timespec(interval), ns_to_timespec(value) };
}

long settime(user_page &u, int id, int flags, struct itimerspec spec, struct itimerspec *old = nullptr)
{
    if (copy_to_user(u.at<void>(SPEC), &spec, sizeof(spec)))
        return -EFAULT;
    long ret = sys_timer_settime(id, flags, u.at<const struct itimerspec>(SPEC),
                                 old ? u.at<struct itimerspec>(OLD) : user_ptr<struct itimerspec>());
    if (!ret && old && copy_from_user(old, u.at<const void>(OLD), sizeof(*old)))
        return -EFAULT;
    return ret;
}

long gettime(user_page &u, int id, struct itimerspec *cur)
{
    long ret = sys_timer_gettime(id, u.at<struct itimerspec>(SPEC));
    if (!ret && copy_from_user(cur, u.at<const void>(SPEC), sizeof(*cur)))
        return -EFAULT;
    return ret;
}

s64 ts_ns(const struct timespec &ts)
{
    return (s64)ts.tv_sec * SEC + ts.tv_nsec;
}

// Sleeps until the monotonic clock has moved on by ns. A sleep of jiffies
// can end early by that clock: an emulator that delivers missed periodic
// ticks in a burst moves jiffies ahead of it.
void sleep_clock(s64 ns)
{
    s64 end = ktime_get().tv64 + ns;
    sleep_until([&] { return ktime_get().tv64 >= end; }, 60);
}

// The caller's timer record, found through its process's list.
struct k_itimer *find_timer(int id)
{
    struct k_itimer *t;
    list_for_each_entry(t, &current->signal->posix_timers, list) {
        if (t->it_id == id)
            return t;
    }
    return nullptr;
}

bool group_pending(int sig)
{
    spin_guard g(&current->sighand->siglock);
    return sigismember(&current->signal->shared_pending.signal, sig);
}

// Takes sig off the caller's queues as delivery would (a timer's signal
// re-arms its timer on the way); signo 0 when none was queued.
siginfo_t take_signal(int sig)
{
    siginfo_t info = {};
    sigset_t mask;
    siginitsetinv(&mask, 0);
    sigdelset(&mask, sig);
    spin_guard g(&current->sighand->siglock);
    if (!dequeue_signal(current, &mask, &info))
        info.si_signo = 0;
    return info;
}

void clear_pending(int sig)
{
    while (take_signal(sig).si_signo)
        ;
}

user_ptr<void> set_handler(int sig, user_ptr<void> handler)
{
    spin_guard g(&current->sighand->siglock);
    user_ptr<void> old = current->sighand->action[sig - 1].sa.sa_handler;
    current->sighand->action[sig - 1].sa.sa_handler = handler;
    return old;
}

// Burns CPU time of this thread for ms of wall time.
void busy_ms(unsigned int ms)
{
    u64 end = ktime_get().tv64 + (u64)ms * MSEC;
    while ((u64)ktime_get().tv64 < end)
        cpu_relax();
}

// Waits for cond; the limit only guards against a hang.
template <typename F>
bool wait_for(F cond)
{
    s64 end = ktime_get().tv64 + 30 * SEC;
    while (!cond()) {
        if (ktime_get().tv64 > end)
            return false;
        msleep(1);
    }
    return true;
}

// A timer's expiry runs on the CPU that holds it, which a loaded host may
// run late.
bool wait_pending(int sig)
{
    return wait_for([sig] { return group_pending(sig); });
}

// Sleeps until the absolute monotonic time t.
void sleep_until(s64 t)
{
    while (ktime_get().tv64 < t)
        msleep(1);
}

} // namespace

KTEST(posix_timers, clock_ids_dispatch_to_their_clocks)
{
    static const struct {
        clockid_t id;
        long getres;
    } cases[] = {
        { CLOCK_REALTIME, 0 }, { CLOCK_MONOTONIC, 0 }, { CLOCK_PROCESS_CPUTIME_ID, 0 },
        { CLOCK_THREAD_CPUTIME_ID, 0 }, { CLOCK_MONOTONIC_RAW, 0 }, { CLOCK_REALTIME_COARSE, 0 },
        { CLOCK_MONOTONIC_COARSE, 0 }, { CLOCK_BOOTTIME, 0 }, { 10, -EINVAL }, { CLOCK_TAI, 0 },
        { 12, -EINVAL }, { 15, -EINVAL }, { 16, -EINVAL }, { 0x7fffffff, -EINVAL },
        { MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), 0 }, { MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), 0 },
        { MAKE_PROCESS_CPUCLOCK(0, 3), -EINVAL },           // kind 3
        { MAKE_PROCESS_CPUCLOCK(0x3fffff, CPUCLOCK_SCHED), -EINVAL },    // no such task
        { (~0 << 3) + 3, -EINVAL },                         // a clock device, none built
    };
    for (const auto &c : cases)
        KEXPECT_EQ(sys_clock_getres(c.id, user_ptr<struct timespec>()), c.getres, "clock %d", c.id);

    struct timespec ts;
    KEXPECT_EQ(clockid_to_kclock(CLOCK_PROCESS_CPUTIME_ID)->clock_getres(CLOCK_PROCESS_CPUTIME_ID, &ts), 0);
    KEXPECT(ts.tv_sec == 0 && ts.tv_nsec == 1, "the scheduler clock counts nanoseconds");
    KEXPECT_EQ(clock_posix_cpu.clock_getres(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), &ts), 0);
    KEXPECT(ts.tv_sec == 0 && ts.tv_nsec == TICK_NSEC, "the profiling clock counts ticks");
    KEXPECT_EQ(clockid_to_kclock(CLOCK_REALTIME_COARSE)->clock_getres(CLOCK_REALTIME_COARSE, &ts), 0);
    KEXPECT_EQ(ts.tv_nsec, TICK_NSEC);

    KEXPECT_EQ(sys_clock_nanosleep(CLOCK_MONOTONIC_RAW, 0, user_ptr<const struct timespec>(),
                                   user_ptr<struct timespec>()), -EOPNOTSUPP);
    KEXPECT_EQ(sys_clock_nanosleep(10, 0, user_ptr<const struct timespec>(), user_ptr<struct timespec>()),
               -EINVAL);
    KEXPECT_EQ(sys_clock_settime(CLOCK_MONOTONIC, user_ptr<const struct timespec>()), -EINVAL);
    KEXPECT_EQ(sys_clock_adjtime(CLOCK_MONOTONIC, user_ptr<struct timex>()), -EOPNOTSUPP);
    KEXPECT_EQ(clock_posix_cpu.clock_set(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), &ts), -EPERM);
    KEXPECT_EQ(clock_posix_cpu.clock_set(MAKE_PROCESS_CPUCLOCK(0, 3), &ts), -EINVAL);
    KEXPECT_EQ(sys_timer_create(CLOCK_MONOTONIC_RAW, user_ptr<struct sigevent>(), user_ptr<int>()),
               -EOPNOTSUPP);

    // The caller's own thread clock cannot run while it sleeps.
    struct timespec t = { 0, 1000000 };
    KEXPECT_EQ(clock_posix_cpu.nsleep(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), 0, &t,
                                      user_ptr<struct timespec>()), -EINVAL);
    KEXPECT_EQ(clock_posix_cpu.nsleep(MAKE_THREAD_CPUCLOCK(task_pid_vnr(current), CPUCLOCK_SCHED), 0, &t,
                                      user_ptr<struct timespec>()), -EINVAL);
}

KTEST(posix_timers, ids_sigevents_and_deleted_timers)
{
    user_page u;
    KASSERT(u.ok);
    static const struct {
        int notify, signo;
        long ret;
    } cases[] = {
        { SIGEV_SIGNAL, SIGKILL, -EINVAL }, { SIGEV_SIGNAL, SIGSTOP, -EINVAL },
        { SIGEV_SIGNAL, SIGSEGV, -EINVAL }, { SIGEV_SIGNAL, SIGXCPU, -EINVAL },
        { SIGEV_SIGNAL, 0, -EINVAL }, { SIGEV_SIGNAL, 65, -EINVAL }, { SIGEV_SIGNAL, -1, -EINVAL },
        { 3, SIGALRM, -EINVAL }, { 100, SIGALRM, -EINVAL }, { SIGEV_THREAD_ID | SIGEV_NONE, SIGALRM, -EINVAL },
        { SIGEV_SIGNAL, 64, 0 }, { SIGEV_SIGNAL, SIGUSR1, 0 }, { SIGEV_NONE, 0, 0 },
        { SIGEV_NONE, 9, 0 },
    };
    int ids[16], n = 0;
    for (const auto &c : cases) {
        sigevent_t ev = make_sigevent(c.notify, c.signo);
        int id = -1;
        long ret = create(u, CLOCK_MONOTONIC, &ev, &id);
        KEXPECT_EQ(ret, c.ret, "notify %d signal %d", c.notify, c.signo);
        if (!ret)
            ids[n++] = id;
    }
    // A thread id must name a thread of the caller's group.
    sigevent_t ev = make_sigevent(SIGEV_THREAD_ID | SIGEV_SIGNAL, SIGUSR1);
    ev.sigev_notify_thread_id = 0x3fffff;
    int id;
    KEXPECT_EQ(create(u, CLOCK_MONOTONIC, &ev, &id), -EINVAL);
    ev.sigev_notify_thread_id = task_pid_vnr(current);
    KEXPECT_EQ(create(u, CLOCK_MONOTONIC, &ev, &id), 0);
    ids[n++] = id;
    KEXPECT_EQ(create(u, CLOCK_MONOTONIC, nullptr, &id), 0, "no sigevent: SIGALRM to the process");
    ids[n++] = id;
    KEXPECT_EQ(find_timer(id)->sigq->info.si_signo, SIGALRM);
    KEXPECT_EQ(find_timer(id)->sigq->info.si_int, id, "the value is the id");
    KEXPECT_EQ(find_timer(id)->sigq->info.si_code, SI_TIMER);
    KEXPECT_EQ(sys_timer_create(CLOCK_MONOTONIC, u.at<struct sigevent>(EV), user_ptr<int>(0xc0000000UL)),
               -EFAULT);
    KEXPECT_EQ(sys_timer_create(CLOCK_MONOTONIC, user_ptr<struct sigevent>(0xc0000000UL), u.at<int>(ID)),
               -EFAULT);

    for (int i = 0; i < n; i++) {
        KEXPECT(ids[i] >= 0);
        for (int j = 0; j < i; j++)
            KEXPECT_NE(ids[i], ids[j], "ids are unique in a process");
    }
    struct itimerspec cur;
    for (int i = 0; i < n; i++) {
        KEXPECT_EQ(gettime(u, ids[i], &cur), 0);
        KEXPECT_EQ(sys_timer_delete(ids[i]), 0);
        KEXPECT_EQ(gettime(u, ids[i], &cur), -EINVAL, "deleted");
        KEXPECT_EQ(sys_timer_getoverrun(ids[i]), -EINVAL);
        KEXPECT_EQ(settime(u, ids[i], 0, spec_ns(1000000, 0)), -EINVAL);
        KEXPECT_EQ(sys_timer_delete(ids[i]), -EINVAL);
    }
    KEXPECT_EQ(sys_timer_delete(-1), -EINVAL);
    KEXPECT(list_empty(&current->signal->posix_timers));
}

KTEST(posix_timers, settime_gettime_and_bad_values)
{
    user_page u;
    KASSERT(u.ok);
    sigevent_t ev = make_sigevent(SIGEV_SIGNAL, SIGUSR2);   // ignored by a kernel thread
    int id;
    KASSERT(create(u, CLOCK_MONOTONIC, &ev, &id) == 0);

    static const struct {
        time_t vs;
        long vns;
        time_t is;
        long ins;
    } bad[] = { { -1, 0, 0, 0 }, { 0, NSEC_PER_SEC, 0, 0 }, { 0, -1, 0, 0 }, { 0, 0, 0, NSEC_PER_SEC },
                { 0, 0, -1, 0 } };
    for (const auto &b : bad) {
        struct itimerspec s = { { b.is, b.ins }, { b.vs, b.vns } };
        KEXPECT_EQ(settime(u, id, 0, s), -EINVAL);
    }
    KEXPECT_EQ(sys_timer_settime(id, 0, user_ptr<const struct itimerspec>(), user_ptr<struct itimerspec>()),
               -EINVAL);

    // Expiries far off: a host that stalls the guest for seconds must not
    // let the timer run out between the readings.
    struct itimerspec cur, old;
    KEXPECT_EQ(settime(u, id, 0, spec_ns(500 * SEC, 2 * SEC)), 0);
    KEXPECT_EQ(gettime(u, id, &cur), 0);
    KEXPECT_EQ(ts_ns(cur.it_interval), 2 * SEC);
    s64 first = ts_ns(cur.it_value);
    KEXPECT(first > 400 * SEC && first <= 500 * SEC);
    sleep_clock(20 * MSEC);
    KEXPECT_EQ(gettime(u, id, &cur), 0);
    KEXPECT(ts_ns(cur.it_value) < first - 10 * MSEC, "the remaining time goes down");

    // Absolute: the expiry is a time of the clock.
    s64 abs = ktime_get().tv64 + 300 * SEC;
    KEXPECT_EQ(settime(u, id, TIMER_ABSTIME, spec_ns(abs, 0), &old), 0);
    KEXPECT_EQ(ts_ns(old.it_interval), 2 * SEC, "the old setting comes back");
    KEXPECT(ts_ns(old.it_value) > 400 * SEC);
    KEXPECT_EQ(gettime(u, id, &cur), 0);
    KEXPECT(ts_ns(cur.it_value) > 200 * SEC && ts_ns(cur.it_value) <= 300 * SEC);

    // Disarm.
    KEXPECT_EQ(settime(u, id, 0, spec_ns(0, SEC)), 0);
    KEXPECT_EQ(gettime(u, id, &cur), 0);
    KEXPECT(ts_ns(cur.it_value) == 0 && ts_ns(cur.it_interval) == 0, "a zero value disarms");
    KEXPECT_EQ(sys_timer_delete(id), 0);
}

KTEST(posix_timers, ignored_fast_timer_fires_once_a_jiffy_and_counts_overruns)
{
    user_page u;
    KASSERT(u.ok);
    sigevent_t ev = make_sigevent(SIGEV_SIGNAL, SIGUSR2);
    int id;
    KASSERT(create(u, CLOCK_MONOTONIC, &ev, &id) == 0);
    user_ptr<void> saved = set_handler(SIGUSR2, user_ptr<void>(SIG_IGN));
    struct k_itimer *t = find_timer(id);

    KEXPECT_EQ(settime(u, id, 0, spec_ns(MSEC, MSEC)), 0);
    int gen = t->it_requeue_pending;
    s64 start = ktime_get().tv64;
    // At least 100 ms and five firings: a stalled host runs fewer ticks
    // than the clock shows, each firing waits for one. The bound only ends
    // a hang.
    msleep(100);
    for (int i = 0; i < 2000 && (READ_ONCE(t->it_requeue_pending) - gen) / 2 < 5; i++)
        msleep(10);
    s64 elapsed = ktime_get().tv64 - start;
    KEXPECT_EQ(settime(u, id, 0, spec_ns(0, 0)), 0);
    // Each firing bumps the generation twice (send and re-arm).
    int fires = (t->it_requeue_pending - gen) / 2;
    int overrun = t->it_overrun;
    KEXPECT(fires >= 5, "fired %d times", fires);
    KEXPECT(fires <= elapsed / TICK_NSEC + 3, "fired %d times in %lld ns", fires, elapsed);
    KEXPECT(overrun + fires >= elapsed / MSEC - 8,
            "every missed period counted: %d + %d in %lld ns", overrun, fires, elapsed);
    KEXPECT_EQ(sys_timer_delete(id), 0);
    set_handler(SIGUSR2, saved);
}

// Settings and deletes that meet the callback running on another CPU take
// the retry path; each call still succeeds exactly once.
KTEST(posix_timers, settime_and_delete_race_with_the_callback)
{
    user_page u;
    KASSERT(u.ok);
    user_ptr<void> saved = set_handler(SIGUSR2, user_ptr<void>(SIG_IGN));
    sigevent_t ev = make_sigevent(SIGEV_SIGNAL, SIGUSR2);
    for (int round = 0; round < 20; round++) {
        int id;
        KASSERT(create(u, CLOCK_MONOTONIC, &ev, &id) == 0);
        struct k_itimer *t = find_timer(id);
        KEXPECT_EQ(settime(u, id, 0, spec_ns(10000, 10000)), 0);
        int gen = t->it_requeue_pending;
        u64 end = ktime_get().tv64 + 20 * MSEC;
        int calls = 0;
        while ((u64)ktime_get().tv64 < end) {
            struct itimerspec old;
            KEXPECT_EQ(settime(u, id, 0, spec_ns(10000 + (calls % 7) * 1000, 10000), &old), 0);
            KEXPECT_EQ(ts_ns(old.it_interval), 10000);
            calls++;
        }
        KEXPECT(t->it_requeue_pending != gen, "the callback ran meanwhile");
        KEXPECT_EQ(sys_timer_delete(id), 0);
        KEXPECT_EQ(sys_timer_delete(id), -EINVAL);
    }
    set_handler(SIGUSR2, saved);
}

KTEST(posix_timers, dequeue_rearms_and_reports_missed_periods)
{
    user_page u;
    KASSERT(u.ok);
    constexpr int SIG = SIGRTMIN + 3;
    KASSERT(allow_signal(SIG) == 0);
    sigevent_t ev = make_sigevent(SIGEV_SIGNAL, SIG);
    int id;
    KASSERT(create(u, CLOCK_MONOTONIC, &ev, &id) == 0);
    struct k_itimer *t = find_timer(id);
    constexpr s64 P = 40 * MSEC;

    KEXPECT_EQ(settime(u, id, 0, spec_ns(P, P)), 0);
    s64 first = t->it.real.timer.node.expires.tv64;
    sleep_until(first + P / 4);
    KEXPECT(wait_pending(SIG), "the first expiry queued the signal");
    KEXPECT(t->it_requeue_pending & REQUEUE_PENDING);
    // Until the signal is taken the timer stays stopped.
    sleep_until(first + 19 * P / 2);
    KEXPECT(!hrtimer_active(&t->it.real.timer), "stopped while the signal is queued");
    KEXPECT_EQ(sys_timer_getoverrun(id), 0);

    // The dequeue moves the timer to the first boundary past its own reading
    // of the clock and reports the periods skipped on the way: nine at
    // least, more when a loaded host made the dequeue late.
    s64 before = ktime_get().tv64;
    siginfo_t info = take_signal(SIG);
    s64 after = ktime_get().tv64;
    s64 next = t->it.real.timer.node.expires.tv64;
    KEXPECT_EQ(info.si_signo, SIG);
    int missed = info.si_overrun;
    KEXPECT(missed >= 9, "nine periods went by unseen, saw %d", missed);
    KEXPECT_EQ(next, first + (missed + 1) * P, "at a period boundary");
    KEXPECT(next > before && next - P <= after, "the first boundary after the dequeue: %lld in [%lld, %lld]",
            next, before, after);
    KEXPECT_EQ(sys_timer_getoverrun(id), missed);
    // Re-armed: queued still, or already fired and stopped again.
    KEXPECT(hrtimer_active(&t->it.real.timer) || group_pending(SIG), "re-armed");

    // A signal of an older generation does not re-arm.
    sleep_until(next + P / 4);
    KEXPECT(wait_pending(SIG));
    KEXPECT_EQ(settime(u, id, 0, spec_ns(10 * SEC, P)), 0);
    siginfo_t stale = take_signal(SIG);
    KEXPECT_EQ(stale.si_signo, SIG);
    KEXPECT_EQ(stale.si_overrun, 0);
    KEXPECT_EQ(t->it.real.timer.node.expires.tv64 > next + 100 * P, true, "the new setting stands");

    // A periodic timer whose signal was not taken reads as the re-arm
    // would leave it; an expired one-shot, and one that sends nothing, 0.
    struct itimerspec cur;
    KEXPECT_EQ(settime(u, id, 0, spec_ns(MSEC, 30 * MSEC)), 0);
    msleep(50);
    KEXPECT(wait_pending(SIG));
    KEXPECT_EQ(gettime(u, id, &cur), 0);
    KEXPECT(ts_ns(cur.it_value) > 0 && ts_ns(cur.it_value) <= 30 * MSEC, "%lld", ts_ns(cur.it_value));
    KEXPECT(t->it_overrun >= 0, "the skipped period is counted");
    clear_pending(SIG);
    KEXPECT_EQ(settime(u, id, 0, spec_ns(MSEC, 0)), 0);
    msleep(20);
    KEXPECT(wait_pending(SIG));
    KEXPECT(wait_for([&] { return !hrtimer_active(&t->it.real.timer); }));
    KEXPECT_EQ(gettime(u, id, &cur), 0);
    KEXPECT(ts_ns(cur.it_value) == 0);
    clear_pending(SIG);
    KEXPECT_EQ(sys_timer_delete(id), 0);

    ev = make_sigevent(SIGEV_NONE, 0);
    KASSERT(create(u, CLOCK_MONOTONIC, &ev, &id) == 0);
    KEXPECT_EQ(settime(u, id, 0, spec_ns(MSEC, 0)), 0);
    sleep_clock(10 * MSEC);
    KEXPECT_EQ(gettime(u, id, &cur), 0);
    KEXPECT(ts_ns(cur.it_value) == 0);
    KEXPECT_EQ(sys_timer_delete(id), 0);
    disallow_signal(SIG);
}

KTEST(posix_timers, exit_releases_every_timer)
{
    user_page u;
    KASSERT(u.ok);
    int id;
    for (int i = 0; i < 5; i++)
        KASSERT(create(u, i & 1 ? CLOCK_PROCESS_CPUTIME_ID : CLOCK_MONOTONIC, nullptr, &id) == 0);
    KEXPECT_EQ(settime(u, id, 0, spec_ns(SEC, SEC)), 0);
    exit_itimers(current->signal);
    KEXPECT(list_empty(&current->signal->posix_timers));
    KEXPECT_EQ(sys_timer_getoverrun(id), -EINVAL);
}

namespace {

// A thread that makes timers, waits for the case's word, deletes them all
// as its exit would, and waits to be stopped.
struct exiting_timers {
    struct completion made, go;
    int count;
    atomic_t done;
};

int make_then_exit_timers(void *data)
{
    auto *x = static_cast<exiting_timers *>(data);
    {
        user_page u;
        int id;
        while (u.ok && x->count < 3 && create(u, CLOCK_MONOTONIC, nullptr, &id) == 0)
            x->count++;
    }
    complete(&x->made);
    wait_for_completion(&x->go);
    exit_itimers(current->signal);
    atomic_set(&x->done, 1);
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

int count_timers(struct signal_struct *sig)
{
    int n = 0;
    struct k_itimer *t;
    list_for_each_entry(t, &sig->posix_timers, list)
        n++;
    return n;
}

} // namespace

// The proc file of a process's timers walks its list under the signal lock;
// the exit (and exec) that deletes them must unlink none while a reader
// holds that lock, or the reader follows an unlinked, freed record.
KTEST(posix_timers, exit_unlinks_timers_under_the_signal_lock)
{
    exiting_timers x = {};
    init_completion(&x.made);
    init_completion(&x.go);
    struct task_struct *t = kthread_run(make_then_exit_timers, &x, "ktest_ptimer_exit");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    wait_for_completion(&x.made);
    KEXPECT_EQ(x.count, 3);

    // As the proc reader does between its start and its stop.
    spinlock_t *lock = &t->sighand->siglock;
    spin_lock(lock);
    complete(&x.go);
    locking_ktest::wait_until_blocked_on_or_done(t, &lock->lock, &x.done);
    int listed = count_timers(t->signal);
    spin_unlock(lock);
    KEXPECT_EQ(listed, x.count, "timers unlinked while the list's lock was held");

    KEXPECT(::sleep_until([&] { return atomic_read(&x.done) != 0; }, 60));
    KEXPECT_EQ(count_timers(t->signal), 0);
    kthread_stop(t);
    put_task_struct(t);
}

KTEST(posix_cpu_timers, clocks_advance_only_while_running)
{
    struct timespec a, b;
    KASSERT(clock_posix_cpu.clock_get(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), &a) == 0);
    for (int i = 0; i < 300; i++) {
        busy_ms(10);
        KASSERT(clock_posix_cpu.clock_get(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), &b) == 0);
        if (ts_ns(b) - ts_ns(a) >= 20 * MSEC)
            break;
    }
    KEXPECT(ts_ns(b) - ts_ns(a) >= 20 * MSEC, "ran %lld ns", ts_ns(b) - ts_ns(a));
    // The thread sleeps at least 50 ms of the time that goes by; a host
    // stall while it runs is run time, so only the rest bounds the clock.
    // A jiffies sleep can end early by the clock when ticks lagged behind
    // a host stall and then caught up: sleep until the clock agrees.
    s64 before = ktime_get().tv64;
    KASSERT(clock_posix_cpu.clock_get(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), &b) == 0);
    do
        msleep(50);
    while (ktime_get().tv64 - before < 50 * MSEC);
    KASSERT(clock_posix_cpu.clock_get(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), &a) == 0);
    s64 went_by = ktime_get().tv64 - before;
    KEXPECT(ts_ns(a) - ts_ns(b) <= went_by - 50 * MSEC + MSEC, "slept, yet %lld ns of %lld",
            ts_ns(a) - ts_ns(b), went_by);

    // The profiling clock counts ticks of this thread's process.
    KASSERT(clock_posix_cpu.clock_get(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), &a) == 0);
    // Ticks are what a loaded host drops: burn until enough landed.
    for (int i = 0; i < 300; i++) {
        busy_ms(10);
        KASSERT(clock_posix_cpu.clock_get(MAKE_PROCESS_CPUCLOCK(task_pid_vnr(current), CPUCLOCK_PROF), &b) == 0);
        if (ts_ns(b) - ts_ns(a) >= 20 * MSEC)
            break;
    }
    KEXPECT(ts_ns(b) - ts_ns(a) >= 20 * MSEC, "ticks: %lld ns", ts_ns(b) - ts_ns(a));
    KEXPECT_EQ(ts_ns(b) % TICK_NSEC, 0);
}

KTEST(posix_cpu_timers, timers_expire_through_the_tick)
{
    user_page u;
    KASSERT(u.ok);
    static const clockid_t clocks[] = { CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID,
                                        MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF),
                                        MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF) };
    sigevent_t ev = make_sigevent(SIGEV_NONE, 0);
    for (clockid_t c : clocks) {
        int id;
        KASSERT(create(u, c, &ev, &id) == 0);
        struct itimerspec cur;
        // What the timer consumed is bounded by the time that passed less
        // the 200 ms the thread surely slept, and two ticks of the
        // profiling clock's whole-tick charges: a host that stalls this CPU
        // while the thread runs (it charges the stall as run time, on the
        // way into the sleep and out of it too), and a slow clock under
        // which the calls themselves take long, lengthen both sides alike.
        // A jiffies sleep can end early by the clock (ticks that lagged
        // behind a host stall, then caught up): sleep until the clock agrees.
        s64 before = ktime_get().tv64;
        KEXPECT_EQ(settime(u, id, 0, spec_ns(SEC, 0)), 0);
        KEXPECT_EQ(gettime(u, id, &cur), 0);
        KEXPECT(ts_ns(cur.it_value) > 0 && ts_ns(cur.it_value) <= SEC);
        s64 sleep_start = ktime_get().tv64;
        do
            msleep(200);
        while (ktime_get().tv64 - sleep_start < 200 * MSEC);
        KEXPECT_EQ(gettime(u, id, &cur), 0);
        s64 went_by = ktime_get().tv64 - before;
        KEXPECT(SEC - ts_ns(cur.it_value) <= went_by - 200 * MSEC + 2 * (s64)TICK_NSEC,
                "clock %d: sleeping uses no CPU time (%lld ns left after %lld ns)", c,
                ts_ns(cur.it_value), went_by);
        KEXPECT_EQ(settime(u, id, 0, spec_ns(20 * MSEC, 0)), 0);
        // Only a guard against a hang.
        u64 end = ktime_get().tv64 + 60 * SEC;
        do {
            busy_ms(4);
            KEXPECT_EQ(gettime(u, id, &cur), 0);
        } while (ts_ns(cur.it_value) != 0 && (u64)ktime_get().tv64 < end);
        KEXPECT_EQ(ts_ns(cur.it_value), 0, "clock %d: the expiry thread fired it", c);
        KEXPECT_EQ(sys_timer_delete(id), 0);
    }
    // A millisecond rounds up to a tick on the profiling clock only.
    int id;
    struct itimerspec cur;
    KASSERT(create(u, MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), &ev, &id) == 0);
    KEXPECT_EQ(settime(u, id, 0, spec_ns(SEC, MSEC)), 0);
    KEXPECT_EQ(gettime(u, id, &cur), 0);
    KEXPECT_EQ(ts_ns(cur.it_interval), TICK_NSEC);
    KEXPECT_EQ(sys_timer_delete(id), 0);
    KASSERT(create(u, CLOCK_THREAD_CPUTIME_ID, &ev, &id) == 0);
    KEXPECT_EQ(settime(u, id, 0, spec_ns(SEC, MSEC)), 0);
    KEXPECT_EQ(gettime(u, id, &cur), 0);
    KEXPECT_EQ(ts_ns(cur.it_interval), MSEC);
    KEXPECT_EQ(sys_timer_delete(id), 0);
}

KTEST(posix_cpu_timers, past_expiry_fires_at_once_and_rearm_counts_skipped_periods)
{
    user_page u;
    KASSERT(u.ok);
    constexpr int SIG = SIGRTMIN + 4;
    KASSERT(allow_signal(SIG) == 0);
    sigevent_t ev = make_sigevent(SIGEV_SIGNAL, SIG);
    int id;
    KASSERT(create(u, CLOCK_PROCESS_CPUTIME_ID, &ev, &id) == 0);
    busy_ms(20);
    // The lower bound comes from charged run time only: the re-arm samples
    // the group's timer, which lacks the running thread's uncharged time
    // (a host stall makes that several periods) that the precise clock has.
    struct task_cputime charged;
    thread_group_cputime_charged(current, &charged);

    // Absolute 1 ms, long gone: sent from timer_settime itself.
    KEXPECT_EQ(settime(u, id, TIMER_ABSTIME, spec_ns(MSEC, MSEC)), 0);
    KEXPECT(group_pending(SIG), "sent at once");
    siginfo_t info = take_signal(SIG);
    struct timespec later;
    KASSERT(clock_posix_cpu.clock_get(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), &later) == 0);
    KEXPECT_EQ(info.si_signo, SIG);
    // Every whole period between 1 ms and the delivery, which re-arms the
    // timer, was skipped: it fell between the two readings (a host stall
    // in between is charged as run time).
    s64 lo = (s64)div_u64(charged.sum_exec_runtime, MSEC) - 2, hi = ts_ns(later) / MSEC - 1;
    KEXPECT(info.si_overrun >= lo && info.si_overrun <= hi, "overrun %d, not within %lld..%lld",
            info.si_overrun, lo, hi);
    KEXPECT_EQ(sys_timer_getoverrun(id), info.si_overrun);
    KEXPECT_EQ(find_timer(id)->it.cpu.expires, (u64)(info.si_overrun + 2) * MSEC,
               "moved by exactly the periods counted, plus the one delivered");
    struct itimerspec cur;
    KEXPECT_EQ(gettime(u, id, &cur), 0);
    KEXPECT(ts_ns(cur.it_value) > 0 && ts_ns(cur.it_value) <= MSEC, "next period: %lld",
            ts_ns(cur.it_value));
    KEXPECT_EQ(sys_timer_delete(id), 0);
    clear_pending(SIG);
    disallow_signal(SIG);
}

// The timers' clock of a process never goes back as timer_gettime reads it.
// A charge of the running thread moves its pending runtime into the group
// timer; a sample that read the group timer before such a charge and the
// pending part after it would lose that part (most of a tick when the
// thread ran through it). Each tick of the loop is a chance for that.
KTEST(posix_cpu_timers, the_timers_clock_never_goes_back)
{
    user_page u;
    KASSERT(u.ok);
    sigevent_t ev = make_sigevent(SIGEV_NONE, 0);
    int id;
    KASSERT(create(u, CLOCK_PROCESS_CPUTIME_ID, &ev, &id) == 0);
    KASSERT(settime(u, id, 0, spec_ns(1000 * SEC, 0)) == 0);
    s64 expires = (s64)find_timer(id)->it.cpu.expires;
    s64 prev = 0, worst = 0;
    int backs = 0;
    unsigned long start = jiffies;
    while (jiffies - start < 200) {
        struct itimerspec cur;
        KASSERT(gettime(u, id, &cur) == 0);
        s64 now = expires - ts_ns(cur.it_value);
        if (now < prev) {
            backs++;
            worst = max(worst, prev - now);
        }
        prev = now;
    }
    KEXPECT_EQ(backs, 0, "went back %d times, by up to %lld ns", backs, worst);
    KEXPECT_EQ(sys_timer_delete(id), 0);
}

// The process's running timer starts when a process timer is armed, at the
// group's total, and stops once an expiry pass finds nothing armed; started
// again, it takes up what ran meanwhile.
KTEST(posix_cpu_timers, the_group_timer_runs_only_while_something_is_armed)
{
    user_page u;
    KASSERT(u.ok);
    struct itimerval zero = {};
    KASSERT(do_setitimer(ITIMER_PROF, &zero, nullptr) == 0);
    KASSERT(do_setitimer(ITIMER_VIRTUAL, &zero, nullptr) == 0);
    struct thread_group_cputimer *cputimer = &current->signal->cputimer;
    sigevent_t ev = make_sigevent(SIGEV_NONE, 0);
    int id;
    KASSERT(create(u, CLOCK_PROCESS_CPUTIME_ID, &ev, &id) == 0);
    for (int round = 0; round < 2; round++) {
        busy_ms(20);
        struct task_cputime before, totals;
        thread_group_cputime(current, &before);
        KEXPECT_EQ(settime(u, id, 0, spec_ns(100 * MSEC, 0)), 0);
        // Unless a host stall already ran the whole setting out and the
        // expiry pass stopped it again.
        bool running = READ_ONCE(cputimer->running);
        struct itimerspec cur;
        KEXPECT_EQ(gettime(u, id, &cur), 0);
        KEXPECT(running || ts_ns(cur.it_value) == 0, "round %d: started by the setting", round);
        // Timers sample the totals plus what this thread has not been
        // charged yet (read first: a charge in between only adds).
        u64 pending = task_delta_exec(current);
        {
            raw_spin_guard_irqsave g(&cputimer->lock);
            totals = cputimer->cputime;
        }
        KEXPECT(totals.sum_exec_runtime + pending >= before.sum_exec_runtime && totals.stime >= before.stime,
                "round %d: from the group's totals", round);
        u64 end = ktime_get().tv64 + 30 * SEC;
        do {
            busy_ms(4);
            KEXPECT_EQ(gettime(u, id, &cur), 0);
        } while (ts_ns(cur.it_value) != 0 && (u64)ktime_get().tv64 < end);
        KEXPECT_EQ(ts_ns(cur.it_value), 0, "round %d: fired", round);
        // A reading can see the expiry before the tick's expiry pass has run;
        // that pass, late on a loaded host, is what stops the group's timer.
        end = ktime_get().tv64 + 30 * SEC;
        while (READ_ONCE(cputimer->running) && (u64)ktime_get().tv64 < end)
            busy_ms(4);
        KEXPECT_EQ(READ_ONCE(cputimer->running), 0, "round %d: stopped with nothing armed", round);
    }
    // A setting that arms nothing does not start it: no pass would stop it.
    struct itimerspec old;
    KEXPECT_EQ(settime(u, id, 0, spec_ns(0, 0), &old), 0);
    KEXPECT_EQ(ts_ns(old.it_value), 0);
    KEXPECT_EQ(READ_ONCE(cputimer->running), 0, "started by a disarming setting");
    KEXPECT_EQ(sys_timer_delete(id), 0);
}

// Starting the group timer does not count the running thread's uncharged
// runtime twice (once in the start's sum, once more when it is charged or
// sampled): the timers' clock never runs ahead of the process's clock.
KTEST(posix_cpu_timers, the_group_timer_starts_level_with_the_process_clock)
{
    struct thread_group_cputimer *cputimer = &current->signal->cputimer;
    u64 end = ktime_get().tv64 + 30 * SEC;
    while (READ_ONCE(cputimer->running) && (u64)ktime_get().tv64 < end)
        busy_ms(4);
    KASSERT(!READ_ONCE(cputimer->running), "nothing armed, yet the group timer runs");
    struct task_cputime started, exact;
    u64 pending;
    {
        // No tick charges the runtime meanwhile: 3 ms stay pending.
        unsigned long flags;
        local_irq_save(flags);
        busy_ms(3);
        thread_group_cputimer(current, &started);
        pending = task_delta_exec(current);
        thread_group_cputime(current, &exact);
        raw_spin_lock(&cputimer->lock);
        cputimer->running = 0;
        raw_spin_unlock(&cputimer->lock);
        local_irq_restore(flags);
    }
    u64 sample = started.sum_exec_runtime + pending;
    KEXPECT(sample <= exact.sum_exec_runtime, "timers' clock %llu ns ahead of the process's",
            sample - exact.sum_exec_runtime);
}

// A setting that meets the expiry thread firing the timer is told to
// retry. That thread's pass has taken the timer off the list and, with
// nothing else armed, stopped the group timer; the setting must not start
// it again, since its retry may arm nothing (an absolute time that has
// passed meanwhile fires at once) and then no pass would ever stop it.
KTEST(posix_cpu_timers, a_setting_told_to_retry_leaves_the_group_timer_stopped)
{
    user_page u;
    KASSERT(u.ok);
    struct itimerval zero = {};
    KASSERT(do_setitimer(ITIMER_PROF, &zero, nullptr) == 0);
    KASSERT(do_setitimer(ITIMER_VIRTUAL, &zero, nullptr) == 0);
    struct signal_struct *sig = current->signal;
    struct thread_group_cputimer *cputimer = &sig->cputimer;
    sigevent_t ev = make_sigevent(SIGEV_NONE, 0);
    int id;
    KASSERT(create(u, CLOCK_PROCESS_CPUTIME_ID, &ev, &id) == 0);
    struct k_itimer *t = find_timer(id);
    KASSERT(t);
    KEXPECT_EQ(settime(u, id, 0, spec_ns(100 * SEC, 0)), 0);
    KEXPECT_EQ(READ_ONCE(cputimer->running), 1, "started by arming");

    // The pass as far as its firing: the timer on its own list, the expiry
    // times of an empty group, the group timer stopped.
    {
        spin_guard g(&current->sighand->siglock);
        list_del_init(&t->it.cpu.entry);
        t->it.cpu.firing = 1;
        memset(&sig->cputime_expires, 0, sizeof(sig->cputime_expires));
        raw_spin_guard_irqsave g2(&cputimer->lock);
        cputimer->running = 0;
    }
    // An absolute time still ahead, as timer_settime would pass it.
    struct timespec now;
    KASSERT(clock_posix_cpu.clock_get(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), &now) == 0);
    s64 at = ts_ns(now) + 2 * MSEC;
    struct itimerspec spec = spec_ns(at, 0);
    {
        spin_guard g(&t->it_lock);
        KEXPECT_EQ(clock_posix_cpu.timer_set(t, TIMER_ABSTIME, &spec, nullptr), TIMER_RETRY);
    }
    KEXPECT_EQ(READ_ONCE(cputimer->running), 0, "started by a setting told to retry");
    // The pass ends: told of the setting, it unlinks the timer unfired.
    {
        spin_guard g(&t->it_lock);
        KEXPECT_EQ(t->it.cpu.firing, -1);
        t->it.cpu.firing = 0;
    }
    // The time passes before the retry, which fires at once and arms nothing.
    for (int i = 0; i < 1000 && ts_ns(now) <= at; i++) {
        busy_ms(1);
        KASSERT(clock_posix_cpu.clock_get(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), &now) == 0);
    }
    KASSERT(ts_ns(now) > at, "the process ran past the time");
    KEXPECT_EQ(settime(u, id, TIMER_ABSTIME, spec), 0);
    struct itimerspec cur;
    KEXPECT_EQ(gettime(u, id, &cur), 0);
    KEXPECT_EQ(ts_ns(cur.it_value), 0, "fired at once");
    KEXPECT_EQ(READ_ONCE(cputimer->running), 0, "running with nothing armed");
    KEXPECT_EQ(sys_timer_delete(id), 0);
}

namespace {

int idle_until_stopped(void *)
{
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

// A thread asleep on a CPU clock until it is interrupted.
struct cpu_clock_sleeper {
    clockid_t clock;
    struct timespec req;
    int ret;
    atomic_t done;
};

int sleep_on_cpu_clock(void *data)
{
    auto *s = static_cast<cpu_clock_sleeper *>(data);
    s->ret = clock_posix_cpu.nsleep(s->clock, 0, &s->req, user_ptr<struct timespec>());
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    atomic_set(&s->done, 1);
    return idle_until_stopped(nullptr);
}

} // namespace

// Timers on the CPU clock of a process that was reaped: each gives back its
// reference to the target exactly once, and none while an expiry pass that
// took it before the reap still holds it on its firing list.
KTEST(posix_cpu_timers, a_reaped_targets_timers_give_back_its_reference_once)
{
    struct task_struct *target = kthread_run(idle_until_stopped, nullptr, "ktest_cputmr_tgt");
    KASSERT(!IS_ERR(target));
    get_task_struct(target);
    const clockid_t clock = MAKE_PROCESS_CPUCLOCK(task_pid_vnr(target), CPUCLOCK_SCHED);

    struct k_itimer timer;
    memset(&timer, 0, sizeof(timer));
    spin_lock_init(&timer.it_lock);
    timer.it_clock = clock;
    KASSERT(clock_posix_cpu.timer_create(&timer) == 0);

    // Nothing is armed yet, so no expiry thread holds the target either.
    int before_sleep = atomic_read(&target->usage);
    cpu_clock_sleeper s = { clock, { 1000, 0 }, 0, ATOMIC_INIT(0) };
    struct task_struct *sleeper = kthread_run(sleep_on_cpu_clock, &s, "ktest_cputmr_slp");
    KASSERT(!IS_ERR(sleeper));
    // Its timer made, and asleep on it.
    KEXPECT(::sleep_until([&] { return atomic_read(&target->usage) > before_sleep &&
                                       READ_ONCE(sleeper->state) == TASK_INTERRUPTIBLE; }, 60),
            "the sleep started");

    kthread_stop(target);
    KEXPECT(::sleep_until([&] { return READ_ONCE(target->sighand) == nullptr; }, 60), "reaped");
    rcu_barrier();
    // An expiry thread may still hold the target queued from its last tick.
    KEXPECT(::sleep_until([&] { return atomic_read(&target->usage) == 3; }, 60),
            "ours and the two timers' (%d)", atomic_read(&target->usage));

    // The pass took the timer to fire before the reap and has not reached
    // it yet: the delete must wait for it.
    LIST_HEAD(firing);
    {
        spin_guard g(&timer.it_lock);
        list_add(&timer.it.cpu.entry, &firing);
        timer.it.cpu.firing = 1;
        // Stops here on failure: the references would be dropped twice.
        KASSERT(clock_posix_cpu.timer_del(&timer) == TIMER_RETRY, "deleted while firing");
    }
    KEXPECT_EQ(atomic_read(&target->usage), 3, "the reference went with the timer still held");
    {
        spin_guard g(&timer.it_lock);
        list_del_init(&timer.it.cpu.entry);
        timer.it.cpu.firing = 0;
        KEXPECT_EQ(clock_posix_cpu.timer_del(&timer), 0);
    }
    KEXPECT_EQ(atomic_read(&target->usage), 2);

    // The interrupted sleep deletes its timer too, and asks to be restarted
    // (the restart then finds the clock gone).
    set_tsk_thread_flag(sleeper, TIF_SIGPENDING);
    wake_up_process(sleeper);
    KEXPECT(::sleep_until([&] { return atomic_read(&s.done) != 0; }, 60));
    KEXPECT_EQ(s.ret, -ERESTART_RESTARTBLOCK);
    KEXPECT_EQ(atomic_read(&target->usage), 1, "the sleep kept its reference");
    kthread_stop(sleeper);
    put_task_struct(target);
}

extern "C" {
DECLARE_PER_CPU(struct task_struct *, posix_timer_task);
}

namespace {

struct parked_expiry_case {
    int set;
    bool queued_while_parked;
    atomic_t done;
};

// With a thread timer armed, parks its CPU's expiry thread (as a CPU going
// down does while tasks still run on it) and runs on through some ticks.
int run_with_the_expiry_thread_parked(void *data)
{
    auto *c = static_cast<parked_expiry_case *>(data);
    struct k_itimer timer;
    memset(&timer, 0, sizeof(timer));
    spin_lock_init(&timer.it_lock);
    timer.it_clock = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);
    timer.it_sigev_notify = SIGEV_NONE;
    c->set = clock_posix_cpu.timer_create(&timer);
    if (!c->set) {
        struct itimerspec spec = spec_ns(100 * SEC, 0);
        spin_guard g(&timer.it_lock);
        c->set = clock_posix_cpu.timer_set(&timer, 0, &spec, nullptr);
    }
    if (!c->set) {
        struct task_struct *expiry = per_cpu(posix_timer_task, raw_smp_processor_id());
        kthread_park(expiry);
        unsigned long end = jiffies + 5;
        while (time_before(jiffies, end) && !READ_ONCE(current->posix_timer_list))
            cpu_relax();
        c->queued_while_parked = READ_ONCE(current->posix_timer_list) != nullptr;
        kthread_unpark(expiry);
        spin_guard g(&timer.it_lock);
        c->set = clock_posix_cpu.timer_del(&timer);
    }
    atomic_set(&c->done, 1);
    return idle_until_stopped(nullptr);
}

} // namespace

// A task the tick queued for a parked expiry thread would stay queued, and
// as a queued task is never queued again, its CPU timers would be checked
// nowhere until that CPU came back: the tick queues nothing while parked.
KTEST(posix_cpu_timers, nothing_is_queued_for_a_parked_expiry_thread)
{
    parked_expiry_case c = { -1, false, ATOMIC_INIT(0) };
    struct task_struct *t = kthread_create(run_with_the_expiry_thread_parked, &c, "ktest_cputmr_park");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, raw_smp_processor_id());
    wake_up_process(t);
    KEXPECT(::sleep_until([&] { return atomic_read(&c.done) != 0; }, 60));
    KEXPECT_EQ(c.set, 0);
    KEXPECT(!c.queued_while_parked);
    kthread_stop(t);
}

namespace {

// One raise of a reached real-time limit by the expiry pass, and what a
// setrlimit of another thread stores while the pass is between reading
// the limit and raising it (nothing when both are 0).
struct limit_raise {
    struct task_struct *victim;
    struct rlimit meanwhile;
    bool raised;
};
limit_raise *the_limit_raise;

void set_limit_meanwhile(struct task_struct *tsk)
{
    limit_raise *r = READ_ONCE(the_limit_raise);
    if (!r || tsk != r->victim)
        return;
    if (r->meanwhile.rlim_max)
        tsk->signal->rlim[RLIMIT_RTTIME] = r->meanwhile;
    WRITE_ONCE(r->raised, true);
}

} // namespace

// A thread past its soft real-time limit gets it raised by a second, never
// past the hard limit (nor wrapped near the top of the range), and a limit
// set while the pass raises it stays as set.
KTEST(posix_cpu_timers, a_reached_soft_limit_rises_to_at_most_the_hard_one)
{
    static const struct {
        unsigned long soft, hard, timeout;   // timeout: ticks run without a sleep
        struct rlimit meanwhile, expect;
    } cases[] = {
        { 4000, 10000000, 100, { 0, 0 }, { 1004000, 10000000 } },
        { 4000, 5000, 2, { 0, 0 }, { 5000, 5000 } },
        { RLIM_INFINITY - 1000, RLIM_INFINITY, RLIM_INFINITY / 4000 + 2, { 0, 0 },
          { RLIM_INFINITY, RLIM_INFINITY } },
        { 4000, 10000000, 100, { 500, 600 }, { 500, 600 } },
    };
    struct task_struct *victim = kthread_run(idle_until_stopped, nullptr, "ktest_rtlimit");
    KASSERT(!IS_ERR(victim));
    KEXPECT(::sleep_until([&] { return task_sched_runtime(victim) > 0; }, 60), "never ran");
    const struct rlimit saved = victim->signal->rlim[RLIMIT_RTTIME];
    static limit_raise r;
    WRITE_ONCE(posix_cpu_detail::raise_limit_pause, set_limit_meanwhile);
    for (const auto &c : cases) {
        WRITE_ONCE(the_limit_raise, nullptr);
        r = { victim, c.meanwhile, false };
        WRITE_ONCE(the_limit_raise, &r);
        unsigned long flags;
        if (!lock_task_sighand(victim, &flags)) {
            KEXPECT(false, "the thread went away");
            break;
        }
        victim->signal->rlim[RLIMIT_RTTIME] = { c.soft, c.hard };
        victim->rt.timeout = c.timeout;
        // Due at once: the pass checks the thread.
        victim->cputime_expires.sum_exec_runtime = 1;
        unlock_task_sighand(victim, &flags);
        local_irq_disable();
        run_posix_cpu_timers(victim);
        local_irq_enable();
        KEXPECT(::sleep_until([&] { return READ_ONCE(r.raised) && !READ_ONCE(victim->posix_timer_list); },
                              60), "no pass raised %lu", c.soft);
        struct rlimit got = victim->signal->rlim[RLIMIT_RTTIME];
        KEXPECT_EQ(got.rlim_cur, c.expect.rlim_cur, "soft %lu hard %lu", c.soft, c.hard);
        KEXPECT_EQ(got.rlim_max, c.expect.rlim_max, "soft %lu hard %lu", c.soft, c.hard);
    }
    WRITE_ONCE(posix_cpu_detail::raise_limit_pause, nullptr);
    WRITE_ONCE(the_limit_raise, nullptr);
    unsigned long flags;
    if (lock_task_sighand(victim, &flags)) {
        victim->signal->rlim[RLIMIT_RTTIME] = saved;
        victim->rt.timeout = 0;
        unlock_task_sighand(victim, &flags);
    }
    kthread_stop(victim);
}

namespace {

// What alarm() returns for a setting of us microseconds after elapsed of
// them passed: whole seconds, half a second and more rounded up, and never
// 0 for a timer still armed. A range, as the host may stall between the
// setting and the reading: the case checks within it.
struct alarm_range {
    unsigned int lo, hi;
};
unsigned int alarm_seconds(s64 us)
{
    if (us <= 0)
        return 0;
    unsigned int s = (unsigned int)(us / 1000000) + (us % 1000000 >= 500000 ? 1 : 0);
    return s ? s : 1;
}
alarm_range alarm_after(s64 us, s64 elapsed_us)
{
    return { alarm_seconds(us - elapsed_us), alarm_seconds(us) };
}

} // namespace

KTEST(itimer, real_timer_round_trip_and_alarm_rounding)
{
    struct itimerval set = { { 2, 250000 }, { 1, 700000 } }, get, old;
    s64 t0 = ktime_to_us(ktime_get());
    KEXPECT_EQ(do_setitimer(ITIMER_REAL, &set, nullptr), 0);
    KEXPECT_EQ(do_getitimer(ITIMER_REAL, &get), 0);
    s64 left = get.it_value.tv_sec * 1000000LL + get.it_value.tv_usec;
    KEXPECT(get.it_interval.tv_sec == 2 && get.it_interval.tv_usec == 250000);
    KEXPECT(left <= 1700000 && left >= 1700000 - (ktime_to_us(ktime_get()) - t0), "%lld us left",
            left);
    // One setting, then alarm(0) reads and disarms it.
    static const struct {
        long sec, usec;
        unsigned int next;    // alarm()'s new setting
        const char *what;
    } alarms[] = {
        { 1, 700000, 0, "1.7 s left rounds up" },
        { 0, 600000, 0, "0.6 s left" },
        { 1, 400000, 0, "1.4 s left rounds down" },
        { 0, 100000, 5, "only microseconds left" },
    };
    s64 next_from = 0;
    for (const auto &a : alarms) {
        struct itimerval v = { { 0, 0 }, { a.sec, a.usec } };
        s64 from = ktime_to_us(ktime_get());
        KEXPECT_EQ(do_setitimer(ITIMER_REAL, &v, nullptr), 0);
        next_from = ktime_to_us(ktime_get());
        unsigned int got = alarm_setitimer(a.next);
        alarm_range want = alarm_after(a.sec * 1000000LL + a.usec, ktime_to_us(ktime_get()) - from);
        KEXPECT(got >= want.lo && got <= want.hi, "%s: %u, not %u..%u", a.what, got, want.lo, want.hi);
    }
    unsigned int got = alarm_setitimer(0);
    alarm_range want = alarm_after(5000000, ktime_to_us(ktime_get()) - next_from);
    KEXPECT(got >= want.lo && got <= want.hi, "alarm(5) read back as %u", got);
    KEXPECT_EQ(alarm_setitimer(0), 0u);
    KEXPECT_EQ(do_getitimer(ITIMER_REAL, &get), 0);
    KEXPECT(get.it_value.tv_sec == 0 && get.it_value.tv_usec == 0, "alarm(0) disarms");
    KEXPECT(get.it_interval.tv_sec == 0 && get.it_interval.tv_usec == 0);
    clear_pending(SIGALRM);

    struct itimerval zero = {};
    KEXPECT_EQ(do_setitimer(ITIMER_REAL, &set, nullptr), 0);
    KEXPECT_EQ(do_setitimer(ITIMER_REAL, &zero, &old), 0);
    KEXPECT(old.it_value.tv_sec <= 1 && old.it_interval.tv_usec == 250000 &&
                old.it_interval.tv_sec == 2, "the old value comes back");

    static const struct itimerval bad[] = { { { 0, 0 }, { 0, 1000000 } }, { { 0, 0 }, { -1, 0 } },
                                            { { 0, -1 }, { 1, 0 } }, { { 0, 1000000 }, { 1, 0 } } };
    for (const auto &b : bad) {
        struct itimerval v = b;
        KEXPECT_EQ(do_setitimer(ITIMER_REAL, &v, nullptr), -EINVAL);
        KEXPECT_EQ(do_setitimer(ITIMER_PROF, &v, nullptr), -EINVAL);
    }
    KEXPECT_EQ(do_setitimer(3, &set, nullptr), -EINVAL);
    KEXPECT_EQ(do_getitimer(3, &get), -EINVAL);
    KEXPECT_EQ(do_getitimer(-1, &get), -EINVAL);
    KEXPECT_EQ(sys_getitimer(ITIMER_REAL, user_ptr<struct itimerval>()), -EFAULT);
}

KTEST(itimer, real_timer_expiry_signals_the_process)
{
    KASSERT(allow_signal(SIGALRM) == 0);
    clear_pending(SIGALRM);
    struct itimerval set = { { 0, 0 }, { 0, 10000 } }, get;
    KEXPECT_EQ(do_setitimer(ITIMER_REAL, &set, nullptr), 0);
    KEXPECT(wait_pending(SIGALRM));
    KEXPECT_EQ(do_getitimer(ITIMER_REAL, &get), 0);
    KEXPECT(get.it_value.tv_sec == 0 && get.it_value.tv_usec == 0, "expired: inactive");
    clear_pending(SIGALRM);
    disallow_signal(SIGALRM);
}

KTEST(itimer, cpu_timers_count_process_time)
{
    struct itimerval zero = {}, get, old;
    // A kernel thread has no user time: the virtual timer only shows its
    // setting, rounded up to ticks plus the one added.
    struct itimerval v = { { 0, 0 }, { 0, 100000 } };
    KEXPECT_EQ(do_setitimer(ITIMER_VIRTUAL, &v, nullptr), 0);
    busy_ms(20);
    KEXPECT_EQ(do_getitimer(ITIMER_VIRTUAL, &get), 0);
    KEXPECT(get.it_value.tv_sec == 0 && get.it_value.tv_usec == 104000, "%ld", get.it_value.tv_usec);
    KEXPECT_EQ(do_setitimer(ITIMER_VIRTUAL, &zero, &old), 0);
    KEXPECT_EQ(old.it_value.tv_usec, 104000);

    // The profiling one runs with system time; the expiry thread reloads it.
    struct itimerval p = { { 0, 8000 }, { 0, 8000 } };
    KEXPECT_EQ(do_setitimer(ITIMER_PROF, &p, nullptr), 0);
    KEXPECT_EQ(do_getitimer(ITIMER_PROF, &get), 0);
    s64 before = current->signal->it[CPUCLOCK_PROF].expires;
    for (int i = 0; i < 150 && (s64)current->signal->it[CPUCLOCK_PROF].expires < before + 15; i++)
        busy_ms(20);
    KEXPECT_EQ(do_getitimer(ITIMER_PROF, &get), 0);
    KEXPECT(get.it_interval.tv_usec == 8000);
    KEXPECT(get.it_value.tv_usec > 0 && get.it_value.tv_usec <= 8000, "%ld", get.it_value.tv_usec);
    KEXPECT((s64)current->signal->it[CPUCLOCK_PROF].expires >= before + 15, "reloaded as it ran");

    // One-shot: fires once and disarms.
    struct itimerval once = { { 0, 0 }, { 0, 8000 } };
    KEXPECT_EQ(do_setitimer(ITIMER_PROF, &once, nullptr), 0);
    // Until it fires: a loaded host may give this thread little of the time.
    for (int i = 0; i < 100; i++) {
        busy_ms(30);
        KEXPECT_EQ(do_getitimer(ITIMER_PROF, &get), 0);
        if (!get.it_value.tv_sec && !get.it_value.tv_usec)
            break;
    }
    KEXPECT(get.it_value.tv_sec == 0 && get.it_value.tv_usec == 0, "%ld", get.it_value.tv_usec);
    KEXPECT_EQ(do_setitimer(ITIMER_PROF, &zero, nullptr), 0);
}
