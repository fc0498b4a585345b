// Fair load balancing on four CPUs: single passes between two CPUs of a
// partition of their own (so that nothing else balances them meanwhile),
// pinned tasks, a CPU going idle pulling work, and CPU-bound threads
// started on one CPU spreading over all four. With fewer CPUs the cases
// have nothing to check and say so.
#include "sched.h"
#include "classes.h"
#include <tovra/cpu.h>
#include <tovra/ktest.h>
#include <tovra/watchdog.h>
#include "../ktest/kernel_sysctl.h"
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/jiffies.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/stop_machine.h>
#include <tovra/timer.h>

namespace {

using locking_ktest::make_fifo;

bool four_cpus()
{
    if (num_online_cpus() >= 4 && cpumask_empty(cpu_isolated_map))
        return true;
    printk(KERN_INFO "sched_balance: %u CPUs online, the case needs 4\n", num_online_cpus());
    return false;
}

struct cpumask mask_of_range(int first, int last)
{
    struct cpumask m;
    cpumask_clear(&m);
    for (int c = first; c <= last; c++)
        cpumask_set_cpu(c, &m);
    return m;
}

// A fair thread that spins until told to stop.
struct spinner {
    struct task_struct *task;
    volatile int ran;
    volatile int stop;
};

int spin_fn(void *data)
{
    auto *s = static_cast<spinner *>(data);
    while (!READ_ONCE(s->stop)) {
        s->ran = 1;
        cpu_relax();
    }
    return locking_ktest::wait_for_stop();
}

// Every load index of `cpu` within an eighth of its present load.
bool load_settled(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long now = READ_ONCE(rq->cfs.runnable_load_avg);
    for (int i = 0; i < CPU_LOAD_NR_IDX; i++) {
        unsigned long l = READ_ONCE(rq->cpu_load[i]);
        unsigned long d = l > now ? l - now : now - l;
        if (d > now / 8 + 64)
            return false;
    }
    return true;
}

// n spinners started on `start` only; they run before this returns.
class spinners {
public:
    // settle: wait until the CPUs' load indices have caught up with the
    // new load, for cases that read them.
    spinners(int n, int start, bool settle = true) : n_(n)
    {
        for (int i = 0; i < n_; i++) {
            s_[i].task = kthread_create(spin_fn, &s_[i], "lbspin/%d", i);
            if (IS_ERR(s_[i].task)) {
                s_[i].task = nullptr;
                continue;
            }
            get_task_struct(s_[i].task);
            set_cpus_allowed_ptr(s_[i].task, cpumask_of(start));
            wake_up_process(s_[i].task);
        }
        ok_ = sleep_until([&] {
            for (int i = 0; i < n_; i++)
                if (!s_[i].task || !READ_ONCE(s_[i].ran))
                    return false;
            return true;
        }, 5, 4);
        if (settle) {
            msleep(100);
            // A loaded host runs fewer ticks than the wall clock shows: the
            // bound only guards a hang, and a case does not go on unsettled
            // (a pass then moved one task of two).
            ok_ = ok_ && sleep_until([] { return load_settled(0) && load_settled(1); }, 60, 4);
        }
    }
    ~spinners()
    {
        for (int i = 0; i < n_; i++) {
            if (!s_[i].task)
                continue;
            s_[i].stop = 1;
            kthread_stop(s_[i].task);
            put_task_struct(s_[i].task);
        }
    }
    spinners(const spinners &) = delete;
    spinners &operator=(const spinners &) = delete;
    bool ok() const { return ok_; }
    void allow(const struct cpumask *m)
    {
        for (int i = 0; i < n_; i++)
            set_cpus_allowed_ptr(s_[i].task, m);
    }
    int on(int cpu) const
    {
        int k = 0;
        for (int i = 0; i < n_; i++)
            k += task_cpu(s_[i].task) == (unsigned int)cpu;
        return k;
    }

private:
    int n_;
    bool ok_;
    spinner s_[8] = {};
};

// For one scope: every task is cache-cold, and CPUs 0-1 and 2-3 form two
// partitions whose domains only this test balances. The lockup detector's
// real-time threads, which wake on every CPU, are stopped: one that sleeps
// again on a balancing CPU pulls real-time work and would take the run
// queue locks these cases hold on purpose.
class two_cpu_partition {
public:
    two_cpu_partition() : cost_(sysctl_sched_migration_cost), watchdog_(watchdog_user_enabled)
    {
        if (watchdog_)
            ktest_sysctl::write("watchdog", "0");
        sysctl_sched_migration_cost = 0;
        cpumask_var_t *doms = alloc_sched_domains(2);
        if (!doms)
            return;
        cpumask_copy(doms[0], &halves_[0]);
        cpumask_copy(doms[1], &halves_[1]);
        get_online_cpus();
        partition_sched_domains(2, doms, nullptr);
        put_online_cpus();
        ok_ = true;
    }
    ~two_cpu_partition()
    {
        hold_balancing(false);
        get_online_cpus();
        partition_sched_domains(1, nullptr, nullptr);
        put_online_cpus();
        sysctl_sched_migration_cost = cost_;
        if (watchdog_)
            ktest_sysctl::write("watchdog", "1");
    }
    two_cpu_partition(const two_cpu_partition &) = delete;
    two_cpu_partition &operator=(const two_cpu_partition &) = delete;
    bool ok() const { return ok_; }
    // The periodic and idle passes skip domains without SD_LOAD_BALANCE; a
    // direct load_balance call does not look at it. A pass that read the
    // flag before it was cleared runs on under the RCU read lock, and one
    // whose CPU a loaded host stalled moved the case's tasks after they
    // were allowed on both CPUs: holding waits for such passes to end.
    void hold_balancing(bool hold)
    {
        for (int cpu = 0; cpu < 2; cpu++) {
            struct sched_domain *sd = cpu_rq(cpu)->sd;
            if (!sd)
                continue;
            if (hold)
                sd->flags &= ~SD_LOAD_BALANCE;
            else
                sd->flags |= SD_LOAD_BALANCE;
        }
        if (hold)
            synchronize_rcu();
    }

private:
    unsigned int cost_;
    int watchdog_;
    bool ok_ = false;
    const struct cpumask halves_[2] = { mask_of_range(0, 1), mask_of_range(2, 3) };
};

// For one scope the calling task runs on `cpu` above every fair task.
class fifo_on {
public:
    explicit fifo_on(int cpu) : saved_(current->cpus_allowed)
    {
        set_cpus_allowed_ptr(current, cpumask_of(cpu));
        make_fifo(current, 0);
    }
    ~fifo_on()
    {
        struct sched_param sp = {};
        sched_setscheduler_nocheck(current, SCHED_NORMAL, &sp);
        set_cpus_allowed_ptr(current, &saved_);
    }
    fifo_on(const fifo_on &) = delete;
    fifo_on &operator=(const fifo_on &) = delete;

private:
    struct cpumask saved_;
};

} // namespace

namespace {

// What a pass weighed, for the report of one that moved an unexpected
// number of tasks.
struct pass_inputs {
    unsigned long load[2], nr_fair[2], group_power[2];
    u64 rt_avg[2];
};

// One pass of CPU 1 over its lowest domain, which holds CPU 0.
struct pass_of_cpu1 {
    enum cpu_idle_type idle;
    int cont;
    int moved;
    unsigned long tasks; // the case's, on CPU 0
    pass_inputs in;
};

// The pass did not run: the two CPUs were not yet as the case needs them.
constexpr int pass_not_ready = -2;

// Real-time tasks' time on a CPU leaves fair tasks less power, and the
// imbalance follows the powers: with 61 % left on CPU 1 against 93 % on
// CPU 0 the pass moved one task. A real-time task whose processor a loaded
// host stalls is charged the whole stall, so the pass waits until such
// time has aged out: the powers within an eighth of each other and most of
// a CPU each (RCU's real-time callback threads take a share of both).
bool powers_alike(const pass_inputs &in)
{
    unsigned long lo = min(in.group_power[0], in.group_power[1]);
    unsigned long hi = max(in.group_power[0], in.group_power[1]);
    return lo >= SCHED_POWER_SCALE * 3 / 4 && lo * 8 >= hi * 7;
}

// Only the case's tasks queued on CPU 0 and no fair task on CPU 1: a
// worker woken there a moment earlier, which a loaded host had not run
// yet, took a share of the imbalance (the pass moved one task), and one
// queued on CPU 0 could be the task moved.
bool queues_as_set_up(const pass_inputs &in, unsigned long tasks)
{
    return in.nr_fair[0] == tasks && in.nr_fair[1] == 0;
}

void note_powers(struct sched_domain *sd, pass_inputs *in)
{
    struct sched_group *sg = sd->groups;
    do {
        int cpu = (int)cpumask_first(sched_group_cpus(sg));
        if (cpu < 2)
            in->group_power[cpu] = sg->sgp->power;
        sg = sg->next;
    } while (sg != sd->groups);
    for (int cpu = 0; cpu < 2; cpu++)
        in->rt_avg[cpu] = cpu_rq(cpu)->rt_avg;
}

void note_loads(pass_inputs *in)
{
    for (int cpu = 0; cpu < 2; cpu++) {
        in->load[cpu] = cpu_rq(cpu)->cfs.runnable_load_avg;
        in->nr_fair[cpu] = cpu_rq(cpu)->cfs.h_nr_running;
    }
}

// Run on CPU 1 while every other CPU waits in its stopper with interrupts
// off, so that no CPU holds CPU 0's queue lock: a new-idle pass gives up on
// a held lock, and a loaded host stops CPU 0 in its tick with it held. The
// powers are judged here, as the pass finds them: CPU 0's own passes, which
// would refresh its power, are held.
int pass_of_cpu1_fn(void *data)
{
    auto *p = static_cast<pass_of_cpu1 *>(data);
    rcu_read_lock();
    struct sched_domain *sd = READ_ONCE(cpu_rq(1)->sd), *sd0 = READ_ONCE(cpu_rq(0)->sd);
    if (sd && sd0 && cpumask_test_cpu(0, sched_domain_span(sd))) {
        update_group_power(sd0, 0);
        update_group_power(sd, 1);
        note_powers(sd, &p->in);
        note_loads(&p->in);
        if (powers_alike(p->in) && queues_as_set_up(p->in, p->tasks))
            p->moved = load_balance(1, cpu_rq(1), sd, p->idle, &p->cont);
        else
            p->moved = pass_not_ready;
    }
    rcu_read_unlock();
    return 0;
}

} // namespace

// Four nice-0 tasks on CPU 0, none on CPU 1: a pass from CPU 1 takes about
// two tasks' load, one task when the CPU is about to go idle.
KTEST(sched_balance, one_pass_moves_half_the_load)
{
    if (!four_cpus())
        return;
    const struct { enum cpu_idle_type idle; int moved; } cases[] = {
        { CPU_IDLE, 2 },
        { CPU_NOT_IDLE, 2 },
        { CPU_NEWLY_IDLE, 1 },
    };
    const int n = 4;
    for (auto &c : cases) {
        two_cpu_partition part;
        KASSERT(part.ok());
        // The pass runs on CPU 1 through its stopper: this task stays off
        // CPUs 0 and 1, whose powers it would lower.
        fifo_on here(2);
        spinners s(n, 0);
        KASSERT(s.ok());
        part.hold_balancing(true);
        const struct cpumask both = mask_of_range(0, 1);
        s.allow(&both);
        pass_of_cpu1 pass;
        int rc = 0;
        bool ran = sleep_until([&] {
            pass = { c.idle, 1, -1, n, {} };
            rc = stop_machine(pass_of_cpu1_fn, &pass, cpumask_of(1));
            return rc != 0 || pass.moved != pass_not_ready;
        }, 60, 4);
        const pass_inputs &in = pass.in;
        KASSERT(rc == 0, "idle %d: stop_machine %d", c.idle, rc);
        KASSERT(ran, "idle %d: CPU 0, 1: %lu, %lu fair tasks, power %lu, %lu (real-time %llu, %llu us)",
                c.idle, in.nr_fair[0], in.nr_fair[1], in.group_power[0], in.group_power[1],
                in.rt_avg[0] / 1000, in.rt_avg[1] / 1000);
        KASSERT(pass.moved >= 0, "idle %d: CPU 1 has no domain with CPU 0", c.idle);
        int cont = pass.cont, moved = pass.moved;
        KEXPECT_EQ(moved, c.moved, "idle type %d; CPU 0, 1: load %lu, %lu of %lu, %lu tasks, power %lu, %lu",
                   c.idle, in.load[0], in.load[1], in.nr_fair[0], in.nr_fair[1], in.group_power[0],
                   in.group_power[1]);
        KEXPECT_EQ(s.on(1), c.moved, "idle type %d", c.idle);
        KEXPECT_EQ(s.on(0), n - c.moved, "idle type %d", c.idle);
        KEXPECT_EQ(cont, 1);
    }
}

// Tasks that may not run on the balancing CPU stay, and the failed pass
// backs the domain's interval off.
KTEST(sched_balance, pinned_tasks_stay)
{
    if (!four_cpus())
        return;
    two_cpu_partition part;
    KASSERT(part.ok());
    fifo_on here(1);
    spinners s(4, 0);
    KASSERT(s.ok());
    part.hold_balancing(true);
    rcu_read_lock();
    struct sched_domain *sd = READ_ONCE(cpu_rq(1)->sd);
    KASSERT(sd != nullptr);
    sd->balance_interval = 1;
    int cont = 1;
    migrate_disable();
    int moved = load_balance(1, cpu_rq(1), sd, CPU_IDLE, &cont);
    migrate_enable();
    KEXPECT_EQ(moved, 0);
    KEXPECT_EQ(sd->balance_interval, 2u);
    rcu_read_unlock();
    KEXPECT_EQ(s.on(0), 4);
}

namespace {

// Holds a run queue's lock from another CPU until told to let go; the
// bound only ends a hang (the clock runs with that CPU's interrupts off).
struct rq_lock_holder {
    struct rq *rq;
    volatile int held;
    volatile int release;
    volatile int gave_up;
};

int hold_rq_lock_fn(void *data)
{
    auto *h = static_cast<rq_lock_holder *>(data);
    unsigned long flags;
    raw_spin_lock_irqsave(&h->rq->lock, flags);
    WRITE_ONCE(h->held, 1);
    const u64 end = sched_clock() + 20ULL * NSEC_PER_SEC;
    while (!READ_ONCE(h->release)) {
        if (sched_clock() > end) {
            h->gave_up = 1;
            break;
        }
        cpu_relax();
    }
    WRITE_ONCE(h->held, 0);
    raw_spin_unlock_irqrestore(&h->rq->lock, flags);
    return locking_ktest::wait_for_stop();
}

// A new-idle pass of CPU 1 over its lowest domain, from a task on CPU 1:
// what it moved, or -1 without a domain.
int newly_idle_pass_on_cpu1()
{
    rcu_read_lock();
    struct sched_domain *sd = READ_ONCE(cpu_rq(1)->sd);
    int cont = 1, moved = -1;
    if (sd) {
        migrate_disable();
        moved = load_balance(1, cpu_rq(1), sd, CPU_NEWLY_IDLE, &cont);
        migrate_enable();
    }
    rcu_read_unlock();
    return moved;
}

} // namespace

// A CPU going idle skips a busy queue whose lock another CPU holds instead
// of waiting in line for it; once the lock is free the same pass pulls.
KTEST(sched_balance, newly_idle_pass_skips_a_held_queue)
{
    if (!four_cpus())
        return;
    two_cpu_partition part;
    KASSERT(part.ok());
    spinners s(3, 0);
    KASSERT(s.ok());
    const struct cpumask both = mask_of_range(0, 1);
    part.hold_balancing(true);
    s.allow(&both);
    fifo_on here(1);
    rq_lock_holder h = { cpu_rq(0), 0, 0, 0 };
    struct task_struct *t = kthread_create(hold_rq_lock_fn, &h, "rqhold");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    kthread_bind(t, 2);
    make_fifo(t, 1);
    wake_up_process(t);
    // Interrupts off, as on a CPU going idle: an interrupt here that wants
    // CPU 0's queue (a real-time push on a wake-up) would wait out the
    // holder's whole stall and miss the time it holds the lock.
    local_irq_disable();
    while (!READ_ONCE(h.held))
        cpu_relax();
    int moved = newly_idle_pass_on_cpu1();
    bool skipped = READ_ONCE(h.held) && !READ_ONCE(h.gave_up);
    WRITE_ONCE(h.release, 1);
    local_irq_enable();
    kthread_stop(t);
    put_task_struct(t);
    KASSERT(moved >= 0, "CPU 1 has no domain");
    KEXPECT(skipped, "the pass waited for the held lock");
    KEXPECT_EQ(moved, 0);
    // The loads the pass weighs lag the holder's stall by a few ticks.
    bool pulled = sleep_until([] { return newly_idle_pass_on_cpu1() >= 1; }, 5, 4);
    KEXPECT(pulled, "nothing pulled once the lock was free");
}

// A CPU whose last task sleeps pulls a task from a busy CPU before it idles.
KTEST(sched_balance, cpu_going_idle_pulls_work)
{
    if (!four_cpus())
        return;
    two_cpu_partition part;
    KASSERT(part.ok());
    spinners s(3, 0);
    KASSERT(s.ok());
    rcu_read_lock();
    struct sched_domain *sd = READ_ONCE(cpu_rq(1)->sd);
    KASSERT(sd != nullptr);
    // No cost left from earlier passes to make this one not pay.
    sd->max_newidle_lb_cost = 0;
    rcu_read_unlock();
    {
        fifo_on here(1);
        const struct cpumask both = mask_of_range(0, 1);
        // Until this task leaves, a periodic pass could pull a spinner to
        // CPU 1, which then never goes idle: none is due for a second.
        part.hold_balancing(true);
        s.allow(&both);
        WRITE_ONCE(cpu_rq(1)->next_balance, jiffies + HZ);
        // Short idle spells on a loaded host would make the pass not pay.
        WRITE_ONCE(cpu_rq(1)->avg_idle, 2 * sysctl_sched_migration_cost);
        part.hold_balancing(false);
        // Leaving CPU 1 now (outside the partition): it has nothing else
        // to run.
        set_cpus_allowed_ptr(current, cpumask_of(2));
    }
    // The pass's measured cost is no proof that it ran: a tick late by more
    // than a tick clamps both clock reads to the same value.
    KEXPECT(sleep_until([&] { return s.on(1) >= 1; }, 5, 4), "nothing pulled to CPU 1");
}

// Eight CPU-bound threads started on CPU 0 end two per CPU. A suite of its
// own, run under icount: the bound is in ticks.
KTEST(sched_spread, eight_threads_spread_over_four_cpus)
{
    if (!four_cpus())
        return;
    spinners s(8, 0, false);
    KASSERT(s.ok());
    KEXPECT_EQ(s.on(0), 8);
    s.allow(cpu_active_mask);
    // Generous without icount on a loaded host; a few hundred ticks with it.
    bool spread = sleep_until([&] {
        for (int cpu = 0; cpu < 4; cpu++)
            if (s.on(cpu) != 2)
                return false;
        return true;
    }, 10, 4);
    KEXPECT(spread, "per CPU: %d %d %d %d", s.on(0), s.on(1), s.on(2), s.on(3));
}

// A fair task queued on a CPU behind real-time spinners pinned there is
// pulled by one of the idle CPUs. Its load per task must not be diluted by
// the real-time tasks counted beside it, or the imbalance (a third of its
// load with three idle CPUs) never reaches half of it.
KTEST(sched_balance, fair_task_behind_real_time_spinners_is_pulled)
{
    if (!four_cpus())
        return;
    const int busy = 3;
    spinners fair(1, busy);
    KASSERT(fair.ok());
    spinner rt[2] = {};
    struct task_struct *rt_task[2] = {};
    for (int i = 0; i < 2; i++) {
        rt_task[i] = kthread_create(spin_fn, &rt[i], "lbrt/%d", i);
        KASSERT(!IS_ERR(rt_task[i]));
        get_task_struct(rt_task[i]);
        kthread_bind(rt_task[i], busy);
        make_fifo(rt_task[i], 10 + i);
        wake_up_process(rt_task[i]);
    }
    KASSERT(sleep_until([&] { return READ_ONCE(rt[0].ran) != 0; }, 5, 4));
    fair.allow(cpu_active_mask);
    bool pulled = sleep_until([&] { return fair.on(busy) == 0; }, 20, 4);
    for (int i = 0; i < 2; i++) {
        rt[i].stop = 1;
        kthread_stop(rt_task[i]);
        put_task_struct(rt_task[i]);
    }
    KEXPECT(pulled, "the fair task stayed queued behind the spinners on CPU %d", busy);
}

// A busy CPU's interval is a domain's balance_interval times its
// busy_factor, both tunable: a product past 32 bits is the longest interval
// there is, not a wrapped one that balances every tick.
KTEST(sched_balance, a_huge_busy_factor_gives_the_longest_interval)
{
    constexpr int most = 8;
    struct saved { unsigned int factor, interval; unsigned long last; } was[most];
    migrate_disable();
    const int cpu = smp_processor_id();
    struct rq *rq = cpu_rq(cpu);
    struct sched_domain *sd;
    int n = 0;
    const unsigned long j0 = jiffies;
    rcu_read_lock();
    for_each_domain(cpu, sd) {
        if (n == most)
            break;
        was[n++] = { sd->busy_factor, sd->balance_interval, sd->last_balance };
        // 8 ms x 2^29 is 2^32 ms.
        sd->balance_interval = 8;
        sd->busy_factor = 1U << 29;
        sd->last_balance = j0;
    }
    rcu_read_unlock();
    if (n) {
        rebalance_domains(rq, CPU_NOT_IDLE);
        const unsigned long next = READ_ONCE(rq->next_balance);
        int i = 0;
        rcu_read_lock();
        for_each_domain(cpu, sd) {
            if (i == n)
                break;
            sd->busy_factor = was[i].factor;
            sd->balance_interval = was[i].interval;
            sd->last_balance = was[i].last;
            i++;
        }
        rcu_read_unlock();
        WRITE_ONCE(rq->next_balance, jiffies);
        KEXPECT(next - j0 >= READ_ONCE(max_load_balance_interval),
                "next balancing %lu jiffies on, the longest interval is %lu", next - j0,
                READ_ONCE(max_load_balance_interval));
    } else {
        printk(KERN_INFO "sched_balance: CPU %d has no domain, the case needs 2 CPUs\n", cpu);
    }
    migrate_enable();
}
