// The preemptible read side against the grace periods: readers switched out
// inside a section (blocked on a lock, or preempted while running) hold up
// normal and expedited grace periods until their outermost unlock, are
// boosted meanwhile, and leave the blocked lists clean, even when they exit
// inside the section.
//
// Order, not time, is checked: the reader takes a ticket just before its
// outermost unlock and the updater one just after its wait returns.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/mutex.h>
#include <tovra/timer.h>
#include <tovra/cpumask.h>
#include <tovra/preempt.h>
#include <tovra/kernel.h>
#include <tovra/slab.h>
#include <tovra/rtmutex.h>
#include <x86/irqflags.h>
#include "tree.h"

extern "C" unsigned long sync_rcu_preempt_exp_count;
extern "C" struct mutex sync_rcu_preempt_exp_mutex;

namespace {

atomic_t ticket;

enum class reader_kind : u8 {
    blocks,     // sleeps on a mutex inside the section
    spins,      // runs until told, preempted by whatever the CPU also runs
};

struct reader {
    reader_kind kind;
    bool exit_inside;           // return from the thread still inside
    struct mutex *lock;
    atomic_t stage;             // 1: inside, 2: left
    int left;                   // ticket taken just before the unlock
    int release;                // tells a spinning reader to leave
};

int reader_fn(void *p)
{
    auto *r = (reader *)p;
    rcu_read_lock();
    atomic_set(&r->stage, 1);
    if (r->kind == reader_kind::blocks) {
        mutex_lock(r->lock);
        mutex_unlock(r->lock);
    } else {
        // A boost makes this reader a real-time task: on one CPU it must
        // not starve the test that would release it.
        while (!READ_ONCE(r->release) && current->prio >= MAX_RT_PRIO)
            cpu_relax();
    }
    r->left = atomic_inc_return(&ticket);
    if (r->exit_inside)
        return 0;
    rcu_read_unlock();
    atomic_set(&r->stage, 2);
    return wait_for_stop();
}

struct updater {
    void (*sync)(void);
    int done;                   // ticket taken after the wait; 0 while waiting
};

int updater_fn(void *p)
{
    auto *u = (updater *)p;
    u->sync();
    WRITE_ONCE(u->done, atomic_inc_return(&ticket));
    return wait_for_stop();
}

struct task_struct *start(int (*fn)(void *), void *arg, const char *name)
{
    struct task_struct *t = kthread_create(fn, arg, "%s", name);
    if (!IS_ERR(t)) {
        get_task_struct(t);
        wake_up_process(t);
    }
    return t;
}

template <typename F> bool wait_for(F cond)
{
    return sleep_until(cond, 20, 10);
}

bool queued_on_a_node(struct task_struct *t)
{
    return (READ_ONCE(t->rcu_read_unlock_special) & RCU_READ_UNLOCK_BLOCKED) &&
           READ_ONCE(t->rcu_blocked_node) != nullptr;
}

bool boosted(struct task_struct *t)
{
    return READ_ONCE(t->prio) == MAX_RT_PRIO - 1 - 1;   // FIFO priority 1
}

} // namespace

// A reader switched out inside its section, by a lock or by preemption,
// holds up the grace period it predates, normal or expedited, and is
// boosted to the boost priority until its outermost unlock.
KTEST(rcu_preempt, switched_out_reader_holds_the_grace_period_and_is_boosted)
{
    struct {
        reader_kind kind;
        void (*sync)(void);
        bool boost;             // the case waits long enough to see it
        const char *name;
    } cases[] = {
        { reader_kind::blocks, synchronize_rcu, true, "blocked/normal" },
        { reader_kind::blocks, synchronize_rcu_expedited, true, "blocked/expedited" },
        { reader_kind::spins, synchronize_rcu, false, "preempted/normal" },
        { reader_kind::spins, synchronize_rcu_expedited, false, "preempted/expedited" },
    };
    for (auto &c : cases) {
        DEFINE_MUTEX(lock);
        reader r = { c.kind, false, &lock, ATOMIC_INIT(0), 0, 0 };
        updater u = { c.sync, 0 };
        mutex_lock(&lock);
        struct task_struct *rt = start(reader_fn, &r, "rcu_reader");
        KASSERT(!IS_ERR(rt));
        KEXPECT(wait_for([&] { return atomic_read(&r.stage) == 1; }), "%s", c.name);
        if (c.kind == reader_kind::blocks) {
            // It sleeps in its section: the switch queued it.
            KEXPECT(wait_for([&] { return queued_on_a_node(rt); }), "%s", c.name);
        }
        struct task_struct *ut = start(updater_fn, &u, "rcu_updater");
        KASSERT(!IS_ERR(ut));
        if (c.boost) {
            KEXPECT(wait_for([&] { return boosted(rt); }), "%s prio=%d", c.name, rt->prio);
        } else {
            msleep(50);
        }
        // A spinning reader may leave on its own once boosted; the order
        // check below covers it.
        if (c.kind == reader_kind::blocks)
            KEXPECT(READ_ONCE(u.done) == 0, "%s: grace period ended under a reader", c.name);
        WRITE_ONCE(r.release, 1);
        mutex_unlock(&lock);
        KEXPECT(wait_for([&] { return READ_ONCE(u.done) != 0; }), "%s", c.name);
        KEXPECT(u.done > r.left, "%s: done %d, reader left %d", c.name, u.done, r.left);
        KEXPECT(wait_for([&] { return atomic_read(&r.stage) == 2; }), "%s", c.name);
        // Out of the section: off the list, the lent priority given back.
        KEXPECT(list_empty(&rt->rcu_node_entry), "%s", c.name);
        KEXPECT_EQ(rt->rcu_read_unlock_special, 0, "%s", c.name);
        KEXPECT(rt->rcu_blocked_node == nullptr, "%s", c.name);
        KEXPECT_EQ(rt->prio, rt->normal_prio, "%s", c.name);
        kthread_stop(rt);
        kthread_stop(ut);
        put_task_struct(rt);
        put_task_struct(ut);
    }
}

// A task that exits inside a section, queued there (it slept) or not (it
// died in it, as an oopsing reader does), leaves the section and the
// blocked list at exit, and the grace period after it ends.
KTEST(rcu_preempt, exit_inside_a_section_leaves_it)
{
    const reader_kind kinds[] = { reader_kind::blocks, reader_kind::spins };
    for (reader_kind kind : kinds) {
        DEFINE_MUTEX(lock);
        reader r = { kind, true, &lock, ATOMIC_INIT(0), 0, 1 };
        updater u = { synchronize_rcu, 0 };
        mutex_lock(&lock);
        struct task_struct *rt = start(reader_fn, &r, "rcu_exiter");
        KASSERT(!IS_ERR(rt));
        if (kind == reader_kind::blocks)
            KEXPECT(wait_for([&] { return queued_on_a_node(rt); }));
        mutex_unlock(&lock);
        // Dead, not just past the exit's first steps: the section is left
        // after those.
        KEXPECT(wait_for([&] { return READ_ONCE(rt->state) == TASK_DEAD; }));
        KEXPECT(list_empty(&rt->rcu_node_entry), "kind %d", (int)kind);
        KEXPECT(rt->rcu_blocked_node == nullptr, "kind %d", (int)kind);
        KEXPECT_EQ(rt->rcu_read_lock_nesting, 0, "kind %d", (int)kind);
        struct task_struct *ut = start(updater_fn, &u, "rcu_updater");
        KASSERT(!IS_ERR(ut));
        bool ended = wait_for([&] { return READ_ONCE(u.done) != 0; });
        KEXPECT(ended, "kind %d", (int)kind);
        // A stuck updater is left behind rather than hang the suite.
        if (ended)
            kthread_stop(ut);
        put_task_struct(ut);
        put_task_struct(rt);
    }
}

namespace {
struct softirq_reader {
    struct mutex *lock;
    bool queued_inside, queued_after;
    int special_after;
    int left;
};

// Softirq handlers run in tasks here and may sleep on a lock inside a
// section like any reader.
int softirq_reader_fn(void *p)
{
    auto *s = (softirq_reader *)p;
    struct task_struct *t = current;
    t->flags |= PF_IN_SOFTIRQ;
    rcu_read_lock();
    mutex_lock(s->lock);
    mutex_unlock(s->lock);
    s->queued_inside = !list_empty(&t->rcu_node_entry);
    s->left = atomic_inc_return(&ticket);
    rcu_read_unlock();
    t->flags &= ~PF_IN_SOFTIRQ;
    s->queued_after = !list_empty(&t->rcu_node_entry);
    WRITE_ONCE(s->special_after, t->rcu_read_unlock_special);
    return wait_for_stop();
}
} // namespace

// A reader inside a softirq handler that slept in its section is taken off
// the blocked list at its unlock, so the grace period it held ends.
KTEST(rcu_preempt, reader_in_a_softirq_handler_is_unqueued_at_its_unlock)
{
    DEFINE_MUTEX(lock);
    softirq_reader s = { &lock, false, true, -1, 0 };
    updater u = { synchronize_rcu, 0 };
    mutex_lock(&lock);
    struct task_struct *rt = start(softirq_reader_fn, &s, "rcu_softirq");
    KASSERT(!IS_ERR(rt));
    KEXPECT(wait_for([&] { return queued_on_a_node(rt); }));
    struct task_struct *ut = start(updater_fn, &u, "rcu_updater");
    KASSERT(!IS_ERR(ut));
    mutex_unlock(&lock);
    KEXPECT(wait_for([&] { return READ_ONCE(s.special_after) != -1; }));
    KEXPECT(s.queued_inside);
    KEXPECT(!s.queued_after);
    KEXPECT_EQ(s.special_after, 0);
    KEXPECT(wait_for([&] { return READ_ONCE(u.done) != 0; }));
    KEXPECT(u.done > s.left, "done %d, reader left %d", u.done, s.left);
    kthread_stop(rt);
    kthread_stop(ut);
    put_task_struct(rt);
    put_task_struct(ut);
}

// A nested unlock never takes the slow path, even with work pending; the
// outermost one does it and clears the bit.
KTEST(rcu_preempt, only_the_outermost_unlock_does_the_special_work)
{
    struct task_struct *t = current;
    // No switch may queue the task meanwhile and add the blocked bit, and
    // no tick may note a quiescent state, which clears the bit by design.
    unsigned long flags;
    local_irq_save(flags);
    rcu_read_lock();
    rcu_read_lock();
    t->rcu_read_unlock_special |= RCU_READ_UNLOCK_NEED_QS;
    rcu_read_unlock();
    int inner_nesting = t->rcu_read_lock_nesting, inner_special = t->rcu_read_unlock_special;
    rcu_read_unlock();
    int nesting = t->rcu_read_lock_nesting, special = t->rcu_read_unlock_special;
    local_irq_restore(flags);
    KEXPECT_EQ(inner_nesting, 1);
    KEXPECT_EQ(inner_special, RCU_READ_UNLOCK_NEED_QS);
    KEXPECT_EQ(nesting, 0);
    KEXPECT_EQ(special, 0);
}

namespace {
struct interrupted {
    struct mutex *lock;
    bool queued_before, queued_after;
    int special_after;
};

// Queued by sleeping in the section, then caught by a context switch in
// the middle of its outermost unlock (nesting at its minimum).
int interrupted_unlock_fn(void *p)
{
    auto *s = (interrupted *)p;
    struct task_struct *t = current;
    rcu_read_lock();
    mutex_lock(s->lock);
    mutex_unlock(s->lock);
    s->queued_before = !list_empty(&t->rcu_node_entry);
    t->rcu_read_lock_nesting = INT_MIN;
    barrier();
    schedule_timeout_uninterruptible(1);
    s->queued_after = !list_empty(&t->rcu_node_entry);
    s->special_after = t->rcu_read_unlock_special;
    barrier();
    t->rcu_read_lock_nesting = 0;
    return 0;
}
} // namespace

KTEST(rcu_preempt, switch_during_the_outermost_unlock_finishes_its_work)
{
    DEFINE_MUTEX(lock);
    interrupted s = { &lock, false, true, -1 };
    mutex_lock(&lock);
    struct task_struct *t = start([](void *p) -> int {
        // Runs the case, then waits to be stopped.
        interrupted_unlock_fn(p);
        return wait_for_stop();
    }, &s, "rcu_interrupted");
    KASSERT(!IS_ERR(t));
    wait_for([&] { return rt_mutex_real_waiter(READ_ONCE(t->pi_blocked_on)); });
    mutex_unlock(&lock);
    KEXPECT(wait_for([&] { return READ_ONCE(s.special_after) != -1; }));
    KEXPECT(s.queued_before);
    KEXPECT(!s.queued_after);
    KEXPECT_EQ(s.special_after, 0);
    kthread_stop(t);
    put_task_struct(t);
}

// The expedited grace period with its mutex taken by another caller for
// good: after its tries it falls back to a normal grace period, which
// still waits for a blocked reader.
KTEST(rcu_preempt, contended_expedited_falls_back_to_a_normal_grace_period)
{
    DEFINE_MUTEX(lock);
    reader r = { reader_kind::blocks, false, &lock, ATOMIC_INIT(0), 0, 0 };
    updater u = { synchronize_rcu_expedited, 0 };
    mutex_lock(&sync_rcu_preempt_exp_mutex);
    unsigned long count = READ_ONCE(sync_rcu_preempt_exp_count);
    mutex_lock(&lock);
    struct task_struct *rt = start(reader_fn, &r, "rcu_reader");
    KASSERT(!IS_ERR(rt));
    KEXPECT(wait_for([&] { return queued_on_a_node(rt); }));
    struct task_struct *ut = start(updater_fn, &u, "rcu_updater");
    KASSERT(!IS_ERR(ut));
    msleep(50);
    KEXPECT(READ_ONCE(u.done) == 0);
    mutex_unlock(&lock);
    KEXPECT(wait_for([&] { return READ_ONCE(u.done) != 0; }));
    KEXPECT(u.done > r.left, "done %d, reader left %d", u.done, r.left);
    KEXPECT_EQ(READ_ONCE(sync_rcu_preempt_exp_count), count);
    mutex_unlock(&sync_rcu_preempt_exp_mutex);

    // Uncontended, each call runs one expedited grace period of its own.
    synchronize_rcu_expedited();
    synchronize_rcu_expedited();
    KEXPECT_EQ(READ_ONCE(sync_rcu_preempt_exp_count), count + 2);
    kthread_stop(rt);
    kthread_stop(ut);
    put_task_struct(rt);
    put_task_struct(ut);
}

namespace {

// A leaf and its parent of their own, outside the flavour's tree: the
// parent's expmask holds the leaf's bit while its expedited readers run.
struct exp_nodes {
    struct rcu_node top, leaf;
    struct rt_mutex boost;          // owned by the first reader, as a boost would
    struct task_struct *second;     // a reader queued after the first
    unsigned long top_after_second; // the parent's expmask once the second left
    atomic_t done;
};

// Woken by the first reader's release of the boost mutex, inside its
// unlock: the second reader leaves (the node's expedited wait ends), and
// the next expedited grace period begins at the parent before the leaf's
// own start runs.
int second_reader_fn(void *p)
{
    auto *s = (exp_nodes *)p;
    rt_mutex_lock(&s->boost);
    rcu_read_unlock_special(s->second);
    unsigned long flags;
    raw_spin_lock_irqsave(&s->top.lock, flags);
    s->top_after_second = s->top.expmask;
    s->top.expmask = s->leaf.grpmask;
    raw_spin_unlock_irqrestore(&s->top.lock, flags);
    rt_mutex_unlock(&s->boost);
    atomic_set(&s->done, 1);
    return wait_for_stop();
}

} // namespace

// Two readers block an expedited grace period on one node. The first to
// leave moves exp_tasks to the second and must not report the node: the
// second, leaving meanwhile, reported it, and a report from the first
// would clear the node's bit of the next expedited grace period.
KTEST(rcu_preempt, only_the_unlock_that_empties_the_expedited_list_reports_it)
{
    exp_nodes s = {};
    raw_spin_lock_init(&s.top.lock);
    raw_spin_lock_init(&s.leaf.lock);
    INIT_LIST_HEAD(&s.top.blkd_tasks);
    INIT_LIST_HEAD(&s.leaf.blkd_tasks);
    s.leaf.parent = &s.top;
    s.leaf.grpmask = 1;
    s.top.expmask = 1;
    rt_mutex_init(&s.boost);
    s.second = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
    KASSERT(s.second);
    INIT_LIST_HEAD(&s.second->rcu_node_entry);

    rt_mutex_lock(&s.boost);
    struct task_struct *t = locking_ktest::run_fifo(second_reader_fn, &s, 1, "rcu_exp_second");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    locking_ktest::wait_until_blocked_on_or_done(t, &s.boost, &s.done);

    struct task_struct *me = current;
    unsigned long flags;
    local_irq_save(flags);
    list_add_tail(&me->rcu_node_entry, &s.leaf.blkd_tasks);
    list_add_tail(&s.second->rcu_node_entry, &s.leaf.blkd_tasks);
    s.leaf.exp_tasks = &me->rcu_node_entry;
    me->rcu_blocked_node = &s.leaf;
    s.second->rcu_blocked_node = &s.leaf;
    s.second->rcu_read_unlock_special = RCU_READ_UNLOCK_BLOCKED;
    me->rcu_boost_mutex = &s.boost;
    me->rcu_read_unlock_special = RCU_READ_UNLOCK_BLOCKED;
    local_irq_restore(flags);
    // As the outermost unlock runs it.
    me->rcu_read_lock_nesting = INT_MIN;
    barrier();
    rcu_read_unlock_special(me);
    barrier();
    me->rcu_read_lock_nesting = 0;

    KEXPECT_EQ(atomic_read(&s.done), 1);        // the second left inside our unlock
    KEXPECT_EQ(s.top_after_second, 0UL);        // its unlock reported the node
    KEXPECT_EQ(s.top.expmask, 1UL);             // ours did not
    KEXPECT(list_empty(&me->rcu_node_entry));
    KEXPECT(s.leaf.exp_tasks == nullptr);
    KEXPECT(list_empty(&s.leaf.blkd_tasks));
    kthread_stop(t);
    put_task_struct(t);
    kfree(s.second);
}

// Too many sched tickets outstanding: a normal grace period instead.
KTEST(rcu_preempt, sched_expedited_with_too_many_tickets_out_waits_normally)
{
    struct rcu_state *rsp = &rcu_sched_state;
    long done = atomic_long_read(&rsp->expedited_done);
    long start0 = atomic_long_read(&rsp->expedited_start);

    const struct { unsigned long ahead; bool falls_back; } cases[] = {
        { ULONG_MAX / 8 - 1, false },
        { ULONG_MAX / 8, true },
        { ULONG_MAX / 8 + 5, true },
    };
    for (auto &c : cases) {
        atomic_long_set(&rsp->expedited_start, (unsigned long)done + c.ahead);
        long w = atomic_long_read(&rsp->expedited_wrap);
        long s = atomic_long_read(&rsp->expedited_stoppedcpus);
        synchronize_sched_expedited();
        KEXPECT_EQ(atomic_long_read(&rsp->expedited_wrap) - w, c.falls_back ? 1 : 0,
                   "ahead %#lx", c.ahead);
        KEXPECT_EQ(atomic_long_read(&rsp->expedited_stoppedcpus) - s, c.falls_back ? 0 : 1,
                   "ahead %#lx", c.ahead);
        atomic_long_set(&rsp->expedited_done, done);
    }
    atomic_long_set(&rsp->expedited_start, start0);
    atomic_long_set(&rsp->expedited_done, done);
}

namespace {
struct nonpreempt {
    int cpu;
    atomic_t inside;
    int release;
    int left;
};

int nonpreempt_fn(void *p)
{
    auto *n = (nonpreempt *)p;
    preempt_disable();
    n->cpu = smp_processor_id();
    atomic_set(&n->inside, 1);
    while (!READ_ONCE(n->release))
        cpu_relax();
    n->left = atomic_inc_return(&ticket);
    preempt_enable();
    return wait_for_stop();
}
} // namespace

// A CPU held with preemption disabled holds up the sched flavour's
// expedited grace period until it lets go (needs a second CPU).
KTEST(rcu_preempt, sched_expedited_waits_for_a_non_preemptible_section)
{
    if (num_online_cpus() < 2)
        return;
    nonpreempt n = { -1, ATOMIC_INIT(0), 0, 0 };
    updater u = { synchronize_sched_expedited, 0 };
    int other = cpumask_next(smp_processor_id(), cpu_online_mask);
    if (other >= (int)nr_cpu_ids)
        other = cpumask_first(cpu_online_mask);
    struct task_struct *nt = kthread_create(nonpreempt_fn, &n, "rcu_nonpreempt");
    KASSERT(!IS_ERR(nt));
    get_task_struct(nt);
    kthread_bind(nt, other);
    wake_up_process(nt);
    KEXPECT(wait_for([&] { return atomic_read(&n.inside) == 1; }));
    struct task_struct *ut = start(updater_fn, &u, "rcu_updater");
    KASSERT(!IS_ERR(ut));
    msleep(50);
    KEXPECT(READ_ONCE(u.done) == 0);
    WRITE_ONCE(n.release, 1);
    KEXPECT(wait_for([&] { return READ_ONCE(u.done) != 0; }));
    KEXPECT(u.done > n.left, "done %d, section left %d", u.done, n.left);
    kthread_stop(nt);
    kthread_stop(ut);
    put_task_struct(nt);
    put_task_struct(ut);
}
