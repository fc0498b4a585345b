// Tree RCU: grace periods wait for every reader that began before them,
// callbacks run in order after one, barriers wait for them, idle CPUs are
// quiescent without being woken, and a held CPU or a preempted reader is
// reported as a stall.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/cpumask.h>
#include <tovra/cpu.h>
#include <tovra/smp.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/timer.h>
#include <tovra/timekeeping.h>
#include <tovra/jiffies.h>
#include <x86/irqflags.h>
#include "tree.h"
#include "../time/tick-internal.h"

using locking_ktest::make_fifo;

namespace {

// ---- Readers on every other CPU hold a grace period ----

struct flavour {
    const char *name;
    void (*lock)(void);
    void (*unlock)(void);
    void (*sync)(void);
    void (*call)(struct callback_head *, void (*)(struct callback_head *));
    void (*drain)(void);
    struct rcu_state *rsp;
};

const flavour flavours[] = {
    { "preempt", rcu_read_lock, rcu_read_unlock, synchronize_rcu, call_rcu, rcu_barrier,
      &rcu_preempt_state },
    { "sched", rcu_read_lock_sched, rcu_read_unlock_sched, synchronize_sched, call_rcu_sched,
      rcu_barrier_sched, &rcu_sched_state },
};

struct reader_ctl {
    const flavour *f;
    atomic_t inside;        // readers in their section
    atomic_t out;           // readers that left it
    int release;            // set: readers leave
};

int reader_fn(void *arg)
{
    auto *c = (reader_ctl *)arg;
    c->f->lock();
    atomic_inc(&c->inside);
    // Bounded: a grace period that never ends must not hang the machine.
    unsigned long end = jiffies + 10 * HZ;
    while (!READ_ONCE(c->release) && time_before(jiffies, end))
        cpu_relax();
    atomic_inc(&c->out);
    c->f->unlock();
    return wait_for_stop();
}

struct sync_ctl {
    const flavour *f;
    reader_ctl *readers;
    int nreaders;
    int returned;
    int out_at_return;      // readers that had left when the wait returned
};

int sync_fn(void *arg)
{
    auto *s = (sync_ctl *)arg;
    s->f->sync();
    s->out_at_return = atomic_read(&s->readers->out);
    smp_mb();
    WRITE_ONCE(s->returned, 1);
    return wait_for_stop();
}

} // namespace

// A CPU whose try-lock notice of a new grace period keeps losing to other
// CPUs still learns it once it holds the leaf lock to report: else, with
// many CPUs reporting at once, the grace period may never end.
KTEST(rcu, report_under_the_leaf_lock_learns_the_grace_period)
{
    struct rcu_state *rsp = &rcu_sched_state;
    preempt_disable();
    struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
    // As if this CPU had missed the latest grace period's start.
    unsigned long flags;
    local_irq_save(flags);
    rdp->gpnum = READ_ONCE(rdp->mynode->gpnum) - 1;
    rdp->passed_quiesce = true;
    rdp->qs_pending = true;
    rcu_report_qs_rdp(rsp, rdp);
    unsigned long seen = rdp->gpnum, leaf = READ_ONCE(rdp->mynode->gpnum);
    bool passed = rdp->passed_quiesce;
    local_irq_restore(flags);
    preempt_enable();
    KEXPECT_EQ(seen, leaf);
    KEXPECT(!passed, "a quiescent state from before it knew the grace period");
}

KTEST(rcu, grace_period_waits_for_readers_on_every_cpu)
{
    int self = raw_smp_processor_id();
    if (num_online_cpus() < 2)
        return;     // one CPU: no reader can run beside the updater
    for (const flavour &f : flavours) {
        reader_ctl rc = {};
        rc.f = &f;
        struct task_struct *readers[NR_CPUS] = {};
        int n = 0;
        int cpu;
        for_each_online_cpu(cpu) {
            if (cpu == self)
                continue;
            struct task_struct *t = kthread_create(reader_fn, &rc, "rcu_reader/%d", cpu);
            KASSERT(!IS_ERR(t));
            kthread_bind(t, cpu);
            wake_up_process(t);
            readers[n++] = t;
        }
        KEXPECT(yield_until(&rc.inside, n), "%s: readers did not start", f.name);

        sync_ctl sc = { &f, &rc, n, 0, -1 };
        struct task_struct *st = kthread_run(sync_fn, &sc, "rcu_sync");
        KASSERT(!IS_ERR(st));
        // Long enough for many forcing passes: the wait must still block.
        msleep(100);
        KEXPECT(!READ_ONCE(sc.returned), "%s: returned while %d readers were inside", f.name, n);
        WRITE_ONCE(rc.release, 1);
        for (int i = 0; i < 1000 && !READ_ONCE(sc.returned); i++)
            msleep(10);
        KEXPECT(READ_ONCE(sc.returned), "%s: never returned", f.name);
        KEXPECT_EQ(sc.out_at_return, n, "%s", f.name);
        kthread_stop(st);
        for (int i = 0; i < n; i++)
            kthread_stop(readers[i]);
    }
}

// ---- Callbacks ----

namespace {

constexpr int ncbs = 24;

struct cb_ctl {
    struct rcu_state *rsp;
    atomic_t nrun;
    int order[ncbs];
    unsigned long completed_at[ncbs];
};

struct cb_item {
    struct callback_head head;
    int idx;
    cb_ctl *ctl;
};

void record_cb(struct callback_head *h)
{
    auto *it = container_of(h, cb_item, head);
    int slot = atomic_inc_return(&it->ctl->nrun) - 1;
    if (slot < ncbs) {
        it->ctl->order[slot] = it->idx;
        // The root's count: the end of a grace period moves the nodes first,
        // root first, and the flavour's own count last, so a callback may
        // run before the flavour's count has moved.
        it->ctl->completed_at[it->idx] = READ_ONCE(rcu_get_root(it->ctl->rsp)->completed);
    }
}

struct freed_at_zero {
    struct callback_head head;  // at offset 0: func is 0, below any function
    char payload[40];
};

} // namespace

namespace {

// Queues ncbs callbacks on this CPU and checks that they ran in order, and
// only once a grace period that began after the queueing had ended.
void queue_and_check(struct ktest *__kt, const flavour &f, const char *when)
{
    cb_ctl ctl = {};
    ctl.rsp = f.rsp;
    cb_item items[ncbs];
    unsigned long flags;
    // One CPU's list keeps arrival order.
    local_irq_save(flags);
    unsigned long g = READ_ONCE(f.rsp->gpnum);
    for (int i = 0; i < ncbs; i++) {
        items[i].idx = i;
        items[i].ctl = &ctl;
        f.call(&items[i].head, record_cb);
    }
    local_irq_restore(flags);
    f.drain();
    KASSERT(atomic_read(&ctl.nrun) == ncbs, "%s %s: ran %d", f.name, when, atomic_read(&ctl.nrun));
    for (int i = 0; i < ncbs; i++) {
        KEXPECT_EQ(ctl.order[i], i, "%s %s", f.name, when);
        KEXPECT(rcu_ulong_ge(ctl.completed_at[i], g + 1),
                "%s %s: cb %d ran at completed %lu, gpnum was %lu", f.name, when, i,
                ctl.completed_at[i], g);
    }
}

} // namespace

KTEST(rcu, callbacks_run_in_order_after_a_grace_period)
{
    for (const flavour &f : flavours)
        queue_and_check(__kt, f, "idle");

    // Queued while a grace period runs, they must wait for the next one:
    // a reader on another CPU holds the running one until they are queued.
    int self = raw_smp_processor_id(), cpu, other = -1;
    for_each_online_cpu(cpu)
        if (cpu != self)
            other = cpu;
    for (const flavour &f : flavours) {
        if (other < 0)
            break;
        reader_ctl rc = {};
        rc.f = &f;
        struct task_struct *t = kthread_create(reader_fn, &rc, "rcu_reader");
        KASSERT(!IS_ERR(t));
        kthread_bind(t, other);
        wake_up_process(t);
        KASSERT(yield_until(&rc.inside, 1));
        static struct callback_head starter[2];
        f.call(&starter[&f - flavours], [](struct callback_head *) {});
        for (int i = 0; i < 500 && !rcu_gp_in_progress(f.rsp); i++)
            msleep(2);
        KEXPECT(rcu_gp_in_progress(f.rsp), "%s: no grace period started", f.name);
        // Released from another thread once the queueing is done.
        struct releaser {
            static int fn(void *arg)
            {
                msleep(20);
                WRITE_ONCE(((reader_ctl *)arg)->release, 1);
                return wait_for_stop();
            }
        };
        struct task_struct *r = kthread_run(releaser::fn, &rc, "rcu_release");
        KASSERT(!IS_ERR(r));
        queue_and_check(__kt, f, "during a grace period");
        kthread_stop(r);
        kthread_stop(t);
    }

    // A callback_head at offset 0 frees its object and is never called.
    auto *obj = (freed_at_zero *)kzalloc(sizeof(freed_at_zero), GFP_KERNEL);
    KASSERT(obj);
    kfree_rcu(obj, head);
    rcu_barrier();
}

KTEST(rcu, unaligned_head_still_runs)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    static cb_ctl ctl;
    ctl = {};
    ctl.rsp = &rcu_sched_state;
    alignas(4) static char buf[sizeof(cb_item) + 4];
    auto *it = (cb_item *)(buf + 2);
    it->idx = 0;
    it->ctl = &ctl;
    call_rcu_sched(&it->head, record_cb);
    rcu_barrier_sched();
    KEXPECT_EQ(atomic_read(&ctl.nrun), 1);
}

KTEST(rcu, callback_on_a_cpu_that_accepts_none_is_dropped)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    cb_ctl ctl = {};
    ctl.rsp = &rcu_sched_state;
    cb_item it = { {}, 0, &ctl };
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_data *rdp = this_cpu_ptr(&rcu_sched_data);
    long qlen = rdp->qlen;
    struct callback_head **saved = rdp->nxttail[RCU_NEXT_TAIL];
    rdp->nxttail[RCU_NEXT_TAIL] = nullptr;
    call_rcu_sched(&it.head, record_cb);
    rdp->nxttail[RCU_NEXT_TAIL] = saved;
    long qlen_after = rdp->qlen;
    local_irq_restore(flags);
    KEXPECT_EQ(qlen_after, qlen);
    rcu_barrier_sched();
    KEXPECT_EQ(atomic_read(&ctl.nrun), 0);
}

// ---- Barriers ----

namespace {

constexpr int per_cpu_cbs = 50;

struct barrier_ctl {
    const flavour *f;
    atomic_t queued;
    atomic_t run;
};

struct barrier_item {
    struct callback_head head;
    barrier_ctl *ctl;
};

void count_cb(struct callback_head *h)
{
    auto *it = container_of(h, barrier_item, head);
    atomic_inc(&it->ctl->run);
}

struct queuer_arg {
    barrier_ctl *ctl;
    barrier_item *items;
};

int queuer_fn(void *arg)
{
    auto *q = (queuer_arg *)arg;
    for (int i = 0; i < per_cpu_cbs; i++) {
        q->items[i].ctl = q->ctl;
        q->ctl->f->call(&q->items[i].head, count_cb);
    }
    atomic_add(per_cpu_cbs, &q->ctl->queued);
    return wait_for_stop();
}

} // namespace

KTEST(rcu, barrier_waits_for_callbacks_of_every_cpu)
{
    for (const flavour &f : flavours) {
        barrier_ctl ctl = {};
        ctl.f = &f;
        int ncpus = num_online_cpus();
        auto *items = (barrier_item *)kcalloc(NR_CPUS * per_cpu_cbs, sizeof(barrier_item), GFP_KERNEL);
        KASSERT(items);
        queuer_arg args[NR_CPUS];
        struct task_struct *ts[NR_CPUS] = {};
        int n = 0, cpu;
        for_each_online_cpu(cpu) {
            args[n] = { &ctl, items + n * per_cpu_cbs };
            ts[n] = kthread_create(queuer_fn, &args[n], "rcu_queuer/%d", cpu);
            KASSERT(!IS_ERR(ts[n]));
            kthread_bind(ts[n], cpu);
            wake_up_process(ts[n]);
            n++;
        }
        KEXPECT(yield_until(&ctl.queued, ncpus * per_cpu_cbs), "%s", f.name);
        f.drain();
        KEXPECT_EQ(atomic_read(&ctl.run), ncpus * per_cpu_cbs, "%s", f.name);
        for (int i = 0; i < n; i++)
            kthread_stop(ts[i]);
        kfree(items);
    }
}

// ---- Idle CPUs ----

KTEST(rcu, idle_cpu_does_not_hold_a_grace_period)
{
    int self = raw_smp_processor_id();
    if (num_online_cpus() < 2)
        return;
    // A CPU whose counter is even and unchanged across the grace period
    // slept through it: only the forcing passes can have counted it.
    bool slept_through = false;
    // The grace-period thread runs where a CPU is idle, and a loaded host
    // has it wake several times per grace period: kept here, it leaves the
    // other CPUs idle.
    struct task_struct *gp = rcu_sched_state.gp_kthread;
    KASSERT(gp);
    struct cpumask gp_cpus = gp->cpus_allowed;
    KASSERT(!set_cpus_allowed_ptr(gp, cpumask_of(self)));
    // A loaded host wakes idle CPUs often: many tries, each short.
    for (int round = 0; round < 300 && !slept_through; round++) {
        int before[NR_CPUS];
        int cpu;
        for_each_online_cpu(cpu)
            before[cpu] = atomic_read(&per_cpu(rcu_dynticks, cpu).dynticks);
        synchronize_sched();
        for_each_online_cpu(cpu) {
            int after = atomic_read(&per_cpu(rcu_dynticks, cpu).dynticks);
            if (cpu != self && after == before[cpu] && !(after & 1))
                slept_through = true;
        }
    }
    set_cpus_allowed_ptr(gp, &gp_cpus);
    KEXPECT(slept_through, "no CPU stayed idle through a grace period");
}

namespace {

struct dynticks_case {
    int snap;               // counter at the snapshot pass
    int curr;               // counter now
    int gp_age;             // jiffies since the grace period began
    bool online;
    int quiescent;          // expected verdict
};

} // namespace

KTEST(rcu, forcing_counts_idle_and_offline_cpus_quiescent)
{
    const dynticks_case cases[] = {
        { 5, 6, 0, true, 1 },       // idle now
        { 5, 5, 10, true, 0 },      // busy all along
        { 5, 7, 0, true, 1 },       // went through idle in between
        { 5, 9, 0, true, 1 },
        { -1, 1, 0, true, 1 },      // across the wrap
        { 5, 5, 10, false, 1 },     // offline, grace period old enough
        { 5, 5, 1, false, 0 },      // offline, but too young to tell
    };
    static struct rcu_state fake_rsp;
    for (const dynticks_case &c : cases) {
        struct rcu_dynticks d = {};
        struct rcu_data rdp = {};
        rdp.dynticks = &d;
        rdp.rsp = &fake_rsp;
        rdp.cpu = NR_CPUS - 1;
        if (c.online)
            rdp.cpu = raw_smp_processor_id();
        else if (cpu_online(rdp.cpu))
            continue;       // every CPU is up: no offline one to name
        rdp.preemptible = false;
        fake_rsp.gp_start = jiffies - c.gp_age;
        fake_rsp.jiffies_resched = jiffies + 1000;
        atomic_set(&d.dynticks, c.snap);
        dyntick_save_progress_counter(&rdp);
        atomic_set(&d.dynticks, c.curr);
        KEXPECT_EQ(rcu_implicit_dynticks_qs(&rdp), c.quiescent, "snap=%d curr=%d age=%d online=%d",
                   c.snap, c.curr, c.gp_age, c.online);
    }
    // The snapshot pass alone decides from parity.
    struct rcu_dynticks d = {};
    struct rcu_data rdp = {};
    rdp.dynticks = &d;
    atomic_set(&d.dynticks, 4);
    KEXPECT_EQ(dyntick_save_progress_counter(&rdp), 1);
    atomic_set(&d.dynticks, 5);
    KEXPECT_EQ(dyntick_save_progress_counter(&rdp), 0);
}

// ---- Tunables and the tree's shape ----

KTEST(rcu, stall_timeout_is_cut_into_range)
{
    const struct { int set, jiffies, reads_back; } cases[] = {
        { 1, 3 * HZ, 3 }, { 3, 3 * HZ, 3 }, { 21, 21 * HZ, 21 },
        { 300, 300 * HZ, 300 }, { 1000, 300 * HZ, 300 }, { -5, 3 * HZ, 3 },
    };
    int saved = rcu_cpu_stall_timeout;
    for (auto &c : cases) {
        rcu_cpu_stall_timeout = c.set;
        KEXPECT_EQ(rcu_jiffies_till_stall_check(), c.jiffies, "set %d", c.set);
        KEXPECT_EQ(rcu_cpu_stall_timeout, c.reads_back, "set %d", c.set);
    }
    rcu_cpu_stall_timeout = saved;
}

KTEST(rcu, geometry_follows_leaf_fanout_and_cpu_count)
{
    const struct {
        int leaf, ncpus;
        bool ok;
        int lvls, nodes, counts[MAX_RCU_LVLS + 1];
    } cases[] = {
        { 16, 32, true, 2, 3, { 1, 2, 32, 0, 0 } },
        { 16, 4, true, 1, 1, { 1, 4, 0, 0, 0 } },
        { 16, 16, true, 1, 1, { 1, 16, 0, 0, 0 } },
        { 16, 17, true, 2, 3, { 1, 2, 17, 0, 0 } },
        { 32, 32, true, 1, 1, { 1, 32, 0, 0, 0 } },
        { 8, 32, false, 0, 0, {} },
        { 33, 32, false, 0, 0, {} },
    };
    for (auto &c : cases) {
        int lvls = -1, nodes = -1, counts[MAX_RCU_LVLS + 1] = { -1, -1, -1, -1, -1 };
        bool ok = rcu_geometry::compute(c.leaf, c.ncpus, &lvls, &nodes, counts);
        KEXPECT_EQ(ok, c.ok, "leaf=%d ncpus=%d", c.leaf, c.ncpus);
        if (!ok || !c.ok)
            continue;
        KEXPECT_EQ(lvls, c.lvls, "leaf=%d ncpus=%d", c.leaf, c.ncpus);
        KEXPECT_EQ(nodes, c.nodes, "leaf=%d ncpus=%d", c.leaf, c.ncpus);
        for (int j = 0; j <= MAX_RCU_LVLS; j++)
            KEXPECT_EQ(counts[j], c.counts[j], "leaf=%d ncpus=%d level %d", c.leaf, c.ncpus, j);
    }
}

// Every CPU hangs under a leaf that covers it, and each online CPU's bit
// is set all the way up to the root.
KTEST(rcu, tree_covers_every_cpu_and_online_masks_reach_the_root)
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        int cpu;
        for_each_possible_cpu(cpu) {
            struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
            struct rcu_node *rnp = rdp->mynode;
            KASSERT(rnp);
            KEXPECT(rnp->grplo <= cpu && cpu <= rnp->grphi, "%s cpu %d in %d..%d", rsp->name, cpu,
                    rnp->grplo, rnp->grphi);
            KEXPECT_EQ(rdp->grpmask, 1UL << (cpu - rnp->grplo), "%s cpu %d", rsp->name, cpu);
            KEXPECT(rdp->rsp == rsp && rdp->cpu == cpu);
            if (!cpu_online(cpu))
                continue;
            unsigned long mask = rdp->grpmask;
            for (; rnp; mask = rnp->grpmask, rnp = rnp->parent)
                KEXPECT(READ_ONCE(rnp->qsmaskinit) & mask, "%s cpu %d level %d", rsp->name, cpu,
                        rnp->level);
        }
    }
}

// ---- Stall warnings ----

namespace {

struct holder_ctl {
    int held;
    int release;
};

// Keeps its CPU in a sched read-side section. Interrupts stay on: the CPU
// may have become the time keeper, whose tick moves jiffies.
int holder_fn(void *arg)
{
    auto *h = (holder_ctl *)arg;
    rcu_read_lock_sched();
    WRITE_ONCE(h->held, 1);
    u64 end = (u64)ktime_get().tv64 + 90ULL * NSEC_PER_SEC;
    while (!READ_ONCE(h->release) && (u64)ktime_get().tv64 < end)
        cpu_relax();
    rcu_read_unlock_sched();
    return wait_for_stop();
}

// A stop-machine run (a clock-source switch) during a stall case would spin
// every other CPU in its stopper, starving the grace-period thread: no
// grace period, no stall. It waits for the hotplug lock.
struct hotplug_held {
    hotplug_held() { cpu_maps_update_begin(); cpu_hotplug_begin(); }
    ~hotplug_held() { release(); }
    void release()
    {
        if (held) {
            cpu_hotplug_done();
            cpu_maps_update_done();
            held = false;
        }
    }
    bool held = true;
};

// The flavour's grace-period thread, kept on the case's CPU until
// restore(): queued behind a CPU's hog it would never force the idle
// CPUs' quiescent states, and the report would name them instead.
struct gp_thread_here {
    struct task_struct *gp;
    struct cpumask cpus;
    explicit gp_thread_here(struct rcu_state *rsp) : gp(rsp->gp_kthread)
    {
        if (!gp)
            return;
        cpus = gp->cpus_allowed;
        int self = raw_smp_processor_id();
        set_cpus_allowed_ptr(gp, cpumask_of(self));
        // A thread in a migrate-disabled section stays where it runs, and
        // the timeout of its next sleep would sit on that CPU: on a hogged
        // CPU it would never fire. Woken onto this CPU, it sleeps again
        // with it here.
        do {
            wake_up_process(gp);
            yield();
        } while (task_cpu(gp) != (unsigned int)self);
    }
    ~gp_thread_here() { restore(); }
    void restore()
    {
        if (gp)
            set_cpus_allowed_ptr(gp, &cpus);
        gp = nullptr;
    }
};

// An online CPU other than the caller's and the time keeper's (a held time
// keeper would stop jiffies, and the stall clock with them), or -1.
int stall_victim_cpu()
{
    int self = raw_smp_processor_id(), victim = -1, cpu;
    for_each_online_cpu(cpu)
        if (cpu != self && cpu != READ_ONCE(tick_do_timer_cpu))
            victim = cpu;
    return victim;
}

} // namespace

KTEST(rcu, held_cpu_is_reported_as_a_stall)
{
    if (num_online_cpus() < 3)
        return;     // the held CPU, the reporter and the time keeper must differ
    int victim = stall_victim_cpu();
    KASSERT(victim >= 0);
    int saved = rcu_cpu_stall_timeout;
    rcu_cpu_stall_timeout = 3;      // the shortest the option allows
    // A grace period already under way keeps the stall time it started with.
    synchronize_sched();

    holder_ctl h = {};
    ktest_console_capture cap;
    hotplug_held hotplug;
    gp_thread_here gp(&rcu_sched_state);
    KASSERT(gp.gp);
    struct task_struct *t = kthread_create(holder_fn, &h, "rcu_holder");
    KASSERT(!IS_ERR(t));
    kthread_bind(t, victim);
    wake_up_process(t);
    while (!READ_ONCE(h.held))
        yield();
    // A grace period that starts now needs the held CPU: the report is due
    // three seconds after its start.
    static struct callback_head head;
    call_rcu_sched(&head, [](struct callback_head *) {});
    // A grace period that began before the short timeout was set (other
    // callbacks start them at any time) keeps its long stall time: give
    // the one under way the short one.
    WRITE_ONCE(rcu_sched_state.jiffies_stall, jiffies + rcu_cpu_stall_timeout * HZ);
    // Busy, not asleep: the stall check runs from the ticks of CPUs that
    // are not idle, and every other CPU may be idle without a tick.
    // The held CPU's own tick may see it first.
    const char *titles[] = { "INFO: rcu_sched detected stalls on CPUs/tasks:",
                             "INFO: rcu_sched self-detected stall on CPU" };
    // Other flavours report the same CPU at the same time, and their
    // fragments then split the list into records of their own ("] 3" on a
    // line).
    char want[48], fragment[48];
    snprintf(want, sizeof(want), " %d} ", victim);
    snprintf(fragment, sizeof(fragment), "]  %d\n", victim);
    // A first report may name only idle CPUs whose quiescent states the
    // grace-period thread could not force in time; the report's forcing ends
    // that grace period, and the next one's report names the held CPU.
    // Only a guard against a hang: a loaded host may delay the report.
    unsigned long end = jiffies + msecs_to_jiffies(60000);
    while (time_before(jiffies, end) && !cap.contains(want) && !cap.contains(fragment))
        cond_resched();
    // The report's remaining lines.
    end = jiffies + msecs_to_jiffies(300);
    while (time_before(jiffies, end))
        cond_resched();
    WRITE_ONCE(h.release, 1);
    kthread_stop(t);
    gp.restore();
    hotplug.release();
    const char *text = cap.finish();
    // Either report may come first (the held CPU's own tick may see the
    // stall): one that names the held CPU is enough.
    bool reported = false, named = false;
    for (const char *title : titles) {
        for (const char *line = strstr(text, title); line; line = strstr(line + 1, title)) {
            reported = true;
            named |= strstr(line, want) || strstr(line, fragment);
        }
    }
    KEXPECT(reported, "no stall report");
    if (reported)
        KEXPECT(named, "no report names CPU %d", victim);
    rcu_barrier_sched();
    rcu_cpu_stall_timeout = saved;
}

namespace {

struct preempted_ctl {
    int inside;             // the reader is in its section
    int spinning;           // the spinner has its CPU
    int release_spinner;
    int release_reader;
};

// Bounded spins: a case that fails must not hang the machine.
void spin_until_set(const int *flag)
{
    u64 end = (u64)ktime_get().tv64 + 90ULL * NSEC_PER_SEC;
    while (!READ_ONCE(*flag) && (u64)ktime_get().tv64 < end)
        cpu_relax();
}

int preempted_reader_fn(void *arg)
{
    auto *c = (preempted_ctl *)arg;
    rcu_read_lock();
    WRITE_ONCE(c->inside, 1);
    spin_until_set(&c->release_reader);
    rcu_read_unlock();
    return wait_for_stop();
}

int reader_preempter_fn(void *arg)
{
    auto *c = (preempted_ctl *)arg;
    WRITE_ONCE(c->spinning, 1);
    spin_until_set(&c->release_spinner);
    return wait_for_stop();
}

} // namespace

// A task preempted inside a preemptible read-side section holds the grace
// period: the stall report names it ("P" and its pid) and shows it, its
// state line (running: preempted, not asleep) and its stack. The reader
// has the lowest FIFO priority, its CPU taken by a higher one, so that
// neither the real-time throttle's window nor a priority boost lets it
// run out of its section.
KTEST(rcu, task_preempted_in_a_reader_is_shown_in_the_stall_report)
{
    int victim = stall_victim_cpu();
    if (victim < 0)
        return;     // the reader's CPU must be neither this one nor the time keeper
    int saved = rcu_cpu_stall_timeout;
    rcu_cpu_stall_timeout = 3;
    synchronize_rcu();

    preempted_ctl c = {};
    ktest_console_capture cap;
    hotplug_held hotplug;
    gp_thread_here gp(&rcu_preempt_state);
    KASSERT(gp.gp);
    // The CPU's own quiescent states are reported by its rcuc thread, which
    // must run above the spinner: else the CPU, not the reader, holds the
    // grace period.
    struct task_struct *rcuc = per_cpu(rcu_cpu_kthread_task, victim);
    KASSERT(rcuc);
    struct rcuc_raised {
        struct task_struct *t;
        struct sched_param was;
        explicit rcuc_raised(struct task_struct *t_) : t(t_), was{ (int)t_->rt_priority }
        {
            make_fifo(t, MAX_RT_PRIO - 21);
        }
        ~rcuc_raised() { sched_setscheduler_nocheck(t, SCHED_FIFO, &was); }
    } raised(rcuc);
    struct task_struct *reader = kthread_create(preempted_reader_fn, &c, "rcu_preempted");
    KASSERT(!IS_ERR(reader));
    kthread_bind(reader, victim);
    KASSERT(!make_fifo(reader, MAX_RT_PRIO - 2));       // the lowest FIFO priority
    struct task_struct *spinner = kthread_create(reader_preempter_fn, &c, "rcu_preempter");
    KASSERT(!IS_ERR(spinner));
    kthread_bind(spinner, victim);
    KASSERT(!make_fifo(spinner, MAX_RT_PRIO - 11));
    wake_up_process(reader);
    while (!READ_ONCE(c.inside))
        yield();
    wake_up_process(spinner);
    while (!READ_ONCE(c.spinning))
        yield();
    KEXPECT(!task_curr(reader), "the reader still runs");
    // The reader was switched out inside its section before this grace
    // period began: it blocks it.
    static struct callback_head head;
    call_rcu(&head, [](struct callback_head *) {});
    WRITE_ONCE(rcu_preempt_state.jiffies_stall, jiffies + rcu_cpu_stall_timeout * HZ);

    char named[24], state[64];
    snprintf(named, sizeof(named), " P%d", reader->pid);
    // The line sched_show_task prints for a runnable task.
    snprintf(state, sizeof(state), "%-15.15s R running  %5lu %5d ", reader->comm, 0UL,
             reader->pid);
    // Only a guard against a hang: a loaded host may delay the report.
    unsigned long end = jiffies + msecs_to_jiffies(60000);
    while (time_before(jiffies, end) && !cap.contains(state))
        cond_resched();
    // The stack follows its state line; only the reader's own stack names
    // its function (the spinner has the reader's CPU).
    end = jiffies + msecs_to_jiffies(60000);
    while (time_before(jiffies, end) && cap.contains(state) && !cap.contains("preempted_reader_fn"))
        cond_resched();
    end = jiffies + msecs_to_jiffies(300);
    while (time_before(jiffies, end))
        cond_resched();
    bool preempted = !task_curr(reader) && READ_ONCE(reader->state) == TASK_RUNNING;
    WRITE_ONCE(c.release_spinner, 1);
    kthread_stop(spinner);
    WRITE_ONCE(c.release_reader, 1);
    kthread_stop(reader);
    gp.restore();
    hotplug.release();
    const char *text = cap.finish();
    KEXPECT(preempted, "the reader was not kept preempted");
    const char *title = "INFO: rcu_preempt detected stalls on CPUs/tasks:";
    const char *report = strstr(text, title);
    KEXPECT(report, "no report of the preemptible flavour");
    // Other CPUs' lines may split the report's record (its task list then
    // ends where another record begins): the mark is " P<pid>" and no
    // further digit, after the title.
    bool named_it = false;
    for (const char *p = report ? strstr(report, named) : nullptr; p && !named_it;
         p = strstr(p + 1, named)) {
        char next = p[strlen(named)];
        named_it = next < '0' || next > '9';
    }
    KEXPECT(named_it, "no report names P%d", reader->pid);
    const char *shown = report ? strstr(report, state) : nullptr;
    KEXPECT(shown, "the report does not show the reader's state line");
    // Its stack, down to the reader's own function.
    const char *trace = shown ? strstr(shown, "Call Trace:") : nullptr;
    KEXPECT(!shown || trace, "no stack after the reader's state line");
    if (trace)
        KEXPECT(strstr(trace, "preempted_reader_fn"), "the stack lacks the reader's function");
    rcu_barrier();
    rcu_cpu_stall_timeout = saved;
}

// ---- CPU hotplug ----

namespace {

constexpr int hp_cbs = 200;

struct hp_item {
    struct callback_head head;
    atomic_t runs;
};

void hp_cb(struct callback_head *h)
{
    atomic_inc(&container_of(h, hp_item, head)->runs);
}

struct hp_queuer {
    hp_item *items;
    atomic_t queued;
};

int hp_queue_fn(void *arg)
{
    auto *q = (hp_queuer *)arg;
    for (int i = 0; i < hp_cbs; i++)
        call_rcu_sched(&q->items[i].head, hp_cb);
    atomic_set(&q->queued, 1);
    return wait_for_stop();
}

} // namespace

// Callbacks queued on a CPU that then goes down run once each (before it
// dies or, adopted, on a live CPU); the CPU accepts none while down and is
// part of the tree again once it is back.
KTEST(rcu, offline_cpu_hands_its_callbacks_on)
{
    int self = raw_smp_processor_id(), cpu, victim = -1;
    for_each_online_cpu(cpu)
        if (cpu != self && cpu != 0)
            victim = cpu;
    if (victim < 0)
        return;     // no CPU that may go down
    auto *items = (hp_item *)kcalloc(hp_cbs, sizeof(hp_item), GFP_KERNEL);
    KASSERT(items);
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < hp_cbs; i++)
            atomic_set(&items[i].runs, 0);
        hp_queuer q = { items, ATOMIC_INIT(0) };
        struct task_struct *t = kthread_create(hp_queue_fn, &q, "rcu_hp_queuer");
        KASSERT(!IS_ERR(t));
        kthread_bind(t, victim);
        wake_up_process(t);
        KASSERT(yield_until(&q.queued, 1));
        kthread_stop(t);
        struct rcu_data *rdp = &per_cpu(rcu_sched_data, victim);
        KASSERT(cpu_down(victim) == 0, "round %d", round);

        KEXPECT(rdp->nxttail[RCU_NEXT_TAIL] == nullptr, "round %d: a dead CPU accepts callbacks", round);
        KEXPECT_EQ(rdp->qlen, 0, "round %d", round);
        KEXPECT(!(READ_ONCE(rdp->mynode->qsmaskinit) & rdp->grpmask), "round %d", round);
        rcu_barrier_sched();
        for (int i = 0; i < hp_cbs; i++)
            KEXPECT_EQ(atomic_read(&items[i].runs), 1, "round %d callback %d", round, i);

        KASSERT(cpu_up(victim) == 0, "round %d", round);
        KEXPECT(rdp->nxttail[RCU_NEXT_TAIL] != nullptr, "round %d", round);
        KEXPECT(READ_ONCE(rdp->mynode->qsmaskinit) & rdp->grpmask, "round %d", round);
    }
    kfree(items);
    // Grace periods still end with the CPU back.
    synchronize_sched();
}
