// Rate estimators on the real timer wheel: the shortest interval's timer
// folds the counters in at its expiry, and an estimator killed while its
// interval's timer is armed is skipped and freed after a grace period.
#include <tovra/ktest.h>
#include <tovra/gen_stats.h>
#include <tovra/netlink.h>
#include <tovra/rtnetlink.h>
#include <tovra/rcupdate.h>
#include <tovra/jiffies.h>
#include <tovra/sched.h>
#include <tovra/ktest_threads.h>

namespace {

struct rate_attr {
    struct nlattr hdr;
    struct gnet_estimator est;
    rate_attr(int interval, int ewma_log)
    {
        hdr.nla_len = NLA_HDRLEN + sizeof(est);
        hdr.nla_type = 5;
        est.interval = (signed char)interval;
        est.ewma_log = (unsigned char)ewma_log;
    }
};

// Sleeps a jiffy at a time until cond holds or limit jiffies passed (a
// guard against a hang only: the interval is 62 jiffies).
template <class F> bool wait_for(F cond, unsigned long limit)
{
    unsigned long end = jiffies + limit;
    while (!cond() && time_before(jiffies, end))
        schedule_timeout_uninterruptible(1);
    return cond();
}

} // namespace

KTEST(gen_estimator, shortest_interval_on_the_timer_wheel)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    struct gnet_stats_basic_packed b = {};
    struct gnet_stats_rate_est64 r = {};
    rate_attr a(-2, 0);
    KASSERT(gen_new_estimator(&b, &r, &lock, &a.hdr) == 0);
    spin_lock_bh(&lock);
    b.bytes += 2500;
    b.packets += 25;
    spin_unlock_bh(&lock);
    // One expiry sees the whole difference: a quarter second's worth,
    // four times that per second.
    KEXPECT(wait_for([&] { return r.bps != 0; }, 10 * HZ), "no update in 10 s");
    KEXPECT_EQ(r.bps, 10000u);
    KEXPECT_EQ(r.pps, 100u);
    rtnl_lock();
    KEXPECT(gen_estimator_active(&b, &r));
    gen_kill_estimator(&b, &r);
    KEXPECT(!gen_estimator_active(&b, &r));
    rtnl_unlock();
    // Killed: the counters move, the estimate does not.
    spin_lock_bh(&lock);
    b.bytes += 100000;
    spin_unlock_bh(&lock);
    schedule_timeout_uninterruptible(2 * 62);
    KEXPECT_EQ(r.bps, 10000u);
    rcu_barrier();
}

// Many estimators started and killed while their timer runs: none is
// touched after its grace period (the slab poisons freed objects), and the
// survivors keep being updated.
KTEST(gen_estimator, kill_under_a_running_timer)
{
    constexpr int N = 16;
    spinlock_t lock;
    spin_lock_init(&lock);
    static struct gnet_stats_basic_packed b[N];
    static struct gnet_stats_rate_est64 r[N];
    rate_attr a(-2, 1);
    for (int i = 0; i < N; i++) {
        b[i] = {};
        r[i] = {};
        KASSERT(gen_new_estimator(&b[i], &r[i], &lock, &a.hdr) == 0);
    }
    unsigned long end = jiffies + 3 * 62;
    for (int round = 0; time_before(jiffies, end); round++) {
        int i = round % (N - 1);
        gen_kill_estimator(&b[i], &r[i]);
        KEXPECT_EQ(gen_new_estimator(&b[i], &r[i], &lock, &a.hdr), 0);
        spin_lock_bh(&lock);
        b[N - 1].bytes += 10;
        spin_unlock_bh(&lock);
        schedule_timeout_uninterruptible(1);
    }
    KEXPECT(wait_for([&] { return r[N - 1].bps != 0; }, 10 * HZ), "the survivor was never updated");
    for (int i = 0; i < N; i++)
        gen_kill_estimator(&b[i], &r[i]);
    rcu_barrier();
}

// An estimator started on a live object while a writer is inside its
// counters' lock: the seed waits for the writer, so that the first estimate
// is the traffic since the start and not a half-written count. The start
// runs in a FIFO thread on the case's CPU, which goes as far as the lock.
namespace {
struct seed_race {
    spinlock_t lock;
    struct gnet_stats_basic_packed b;
    struct gnet_stats_rate_est64 r;
    atomic_t done;
    int rc;
} sr;

int start_estimator(void *)
{
    rate_attr a(-2, 0);
    sr.rc = gen_new_estimator(&sr.b, &sr.r, &sr.lock, &a.hdr);
    atomic_set(&sr.done, 1);
    return 0;
}
} // namespace

KTEST(gen_estimator, start_seeds_from_counters_under_their_lock)
{
    spin_lock_init(&sr.lock);
    sr.b = {};
    sr.r = {};
    sr.rc = -1;
    atomic_set(&sr.done, 0);
    struct task_struct *t =
        locking_ktest::make_fifo_thread(start_estimator, nullptr, 1, "ktest_est_seed");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);     // read while it may have ended
    spin_lock_bh(&sr.lock);
    sr.b.bytes = 1ull << 32;        // a carry half done
    wake_up_process(t);
    locking_ktest::wait_until_blocked_on_or_done(t, &sr.lock.lock, &sr.done);
    KEXPECT(!atomic_read(&sr.done), "seeded while the counters' writer held their lock");
    sr.b.bytes = 100000;
    sr.b.packets = 1000;
    spin_unlock_bh(&sr.lock);
    KASSERT(yield_until([] { return atomic_read(&sr.done) != 0; }, 60), "the start never ended");
    put_task_struct(t);
    KASSERT(sr.rc == 0);
    spin_lock_bh(&sr.lock);
    sr.b.bytes += 2500;
    sr.b.packets += 25;
    spin_unlock_bh(&sr.lock);
    // One expiry sees the whole difference, four times that per second.
    KEXPECT(wait_for([&] { return sr.r.bps != 0; }, 10 * HZ), "no update in 10 s");
    KEXPECT_EQ(sr.r.bps, 10000u);
    KEXPECT_EQ(sr.r.pps, 100u);
    gen_kill_estimator(&sr.b, &sr.r);
    rcu_barrier();
}
