// Sleepable RCU: readers that sleep hold up their own domain only, a reader
// may leave on another CPU than it entered on, callbacks run in order after
// a grace period, an idle domain's grace period needs no sleep, a domain
// with a reader inside is not freed, and SRCU notifier chains wait for
// their walkers.
//
// Order, not time, is checked: a reader takes a ticket just before its
// unlock and an updater one just after its wait returns.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/srcu.h>
#include <tovra/notifier.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/timer.h>
#include <tovra/cpumask.h>

namespace {

atomic_t ticket;

DEFINE_STATIC_SRCU(static_domain);

struct reader {
    struct srcu_struct *sp;
    int enter_cpu, leave_cpu;       // -1: wherever it runs
    atomic_t stage;                 // 1: inside, 2: left
    int release;
    int entered_on, left_on;
    int left;                       // ticket taken just before the unlock
};

int reader_fn(void *p)
{
    auto *r = (reader *)p;
    int idx = srcu_read_lock(r->sp);
    r->entered_on = raw_smp_processor_id();
    atomic_set(&r->stage, 1);
    while (!READ_ONCE(r->release))
        msleep(5);                  // sleeping is what this flavour allows
    if (r->leave_cpu >= 0)
        set_cpus_allowed_ptr(current, cpumask_of(r->leave_cpu));
    r->left_on = raw_smp_processor_id();
    r->left = atomic_inc_return(&ticket);
    srcu_read_unlock(r->sp, idx);
    atomic_set(&r->stage, 2);
    return wait_for_stop();
}

struct updater {
    struct srcu_struct *sp;
    void (*sync)(struct srcu_struct *sp);
    int done;
};

int updater_fn(void *p)
{
    auto *u = (updater *)p;
    u->sync(u->sp);
    WRITE_ONCE(u->done, atomic_inc_return(&ticket));
    return wait_for_stop();
}

struct task_struct *start(int (*fn)(void *), void *arg, const char *name, int cpu = -1)
{
    struct task_struct *t = kthread_create(fn, arg, "%s", name);
    if (!IS_ERR(t)) {
        get_task_struct(t);
        if (cpu >= 0)
            kthread_bind(t, cpu);
        wake_up_process(t);
    }
    return t;
}

void finish(struct task_struct *t)
{
    kthread_stop(t);
    put_task_struct(t);
}

template <typename F> bool wait_for(F cond)
{
    return sleep_until(cond, 20, 10);
}

int other_cpu(int cpu)
{
    int o = cpumask_next(cpu, cpu_online_mask);
    return o < (int)nr_cpu_ids ? o : (int)cpumask_first(cpu_online_mask);
}

} // namespace

// A reader that sleeps inside its section holds up synchronize_srcu of its
// domain (normal or expedited) and of no other; the other domain's grace
// period ends meanwhile. With two CPUs the reader enters on one and leaves
// on the other.
KTEST(srcu, sleeping_reader_holds_its_own_domain_only)
{
    struct srcu_struct a, b;
    KASSERT(init_srcu_struct(&a) == 0);
    KASSERT(init_srcu_struct(&b) == 0);
    const struct {
        struct srcu_struct *sp;
        void (*sync)(struct srcu_struct *sp);
        bool migrate;
        const char *name;
    } cases[] = {
        { &a, synchronize_srcu, false, "dynamic/normal" },
        { &a, synchronize_srcu_expedited, true, "dynamic/expedited/migrating" },
        { &static_domain, synchronize_srcu, true, "static/normal/migrating" },
    };
    for (auto &c : cases) {
        int here = raw_smp_processor_id();
        bool migrate = c.migrate && num_online_cpus() > 1;
        reader r = { c.sp, migrate ? here : -1, migrate ? other_cpu(here) : -1,
                     ATOMIC_INIT(0), 0, -1, -1, 0 };
        updater u = { c.sp, c.sync, 0 };
        struct task_struct *rt = start(reader_fn, &r, "srcu_reader", r.enter_cpu);
        KASSERT(!IS_ERR(rt));
        KEXPECT(wait_for([&] { return atomic_read(&r.stage) == 1; }), "%s", c.name);
        struct task_struct *ut = start(updater_fn, &u, "srcu_updater");
        KASSERT(!IS_ERR(ut));

        // The other domain is not held up by this reader.
        struct srcu_struct *other = c.sp == &b ? &a : &b;
        synchronize_srcu(other);
        msleep(50);
        KEXPECT(READ_ONCE(u.done) == 0, "%s: grace period ended under a reader", c.name);
        KEXPECT_EQ(atomic_read(&r.stage), 1, "%s", c.name);

        WRITE_ONCE(r.release, 1);
        KEXPECT(wait_for([&] { return READ_ONCE(u.done) != 0; }), "%s", c.name);
        KEXPECT(u.done > r.left, "%s: done %d, reader left %d", c.name, u.done, r.left);
        if (migrate)
            KEXPECT(r.entered_on != r.left_on, "%s: %d -> %d", c.name, r.entered_on, r.left_on);
        finish(rt);
        finish(ut);
    }
    srcu_barrier(&a);
    srcu_barrier(&b);
    cleanup_srcu_struct(&a);
    cleanup_srcu_struct(&b);
    KEXPECT(a.per_cpu_ref == nullptr);
}

// With nobody processing the domain and no reader, the caller finds both
// indexes drained itself and never sleeps.
KTEST(srcu, idle_domain_grace_period_does_not_sleep)
{
    struct srcu_struct sp;
    KASSERT(init_srcu_struct(&sp) == 0);
    for (int i = 0; i < 3; i++) {
        unsigned long switches = READ_ONCE(current->nvcsw);
        unsigned long flips = srcu_batches_completed(&sp);
        synchronize_srcu(&sp);
        KEXPECT_EQ(READ_ONCE(current->nvcsw), switches, "round %d", i);
        KEXPECT(srcu_batches_completed(&sp) != flips, "round %d", i);
        KEXPECT(!READ_ONCE(sp.running), "round %d", i);
    }
    cleanup_srcu_struct(&sp);
}

namespace {
struct cb_rec {
    struct callback_head head;
    int nr;
};

struct cb_log {
    int seen[16];
    int n;
    int reader_left;                // ticket of the reader that was inside
    int first_ticket;               // ticket taken by the first callback
};
cb_log cblog;

void record_cb(struct callback_head *head)
{
    auto *r = container_of(head, struct cb_rec, head);
    if (cblog.n == 0)
        cblog.first_ticket = atomic_inc_return(&ticket);
    if (cblog.n < 16)
        cblog.seen[cblog.n] = r->nr;
    cblog.n++;
}
} // namespace

// Eleven callbacks queued while a reader is inside: none runs before the
// reader leaves, all run in queue order, and srcu_barrier returns only
// after the last.
KTEST(srcu, callbacks_run_in_order_after_the_readers)
{
    struct srcu_struct sp;
    KASSERT(init_srcu_struct(&sp) == 0);
    static cb_rec recs[11];
    cblog = {};
    reader r = { &sp, -1, -1, ATOMIC_INIT(0), 0, -1, -1, 0 };
    struct task_struct *rt = start(reader_fn, &r, "srcu_reader");
    KASSERT(!IS_ERR(rt));
    KEXPECT(wait_for([&] { return atomic_read(&r.stage) == 1; }));
    for (int i = 0; i < 11; i++) {
        recs[i].nr = i;
        call_srcu(&sp, &recs[i].head, record_cb);
    }
    msleep(50);
    KEXPECT_EQ(READ_ONCE(cblog.n), 0);
    WRITE_ONCE(r.release, 1);
    srcu_barrier(&sp);
    KEXPECT_EQ(cblog.n, 11);
    for (int i = 0; i < 11; i++)
        KEXPECT_EQ(cblog.seen[i], i, "position %d", i);
    KEXPECT(cblog.first_ticket > r.left, "first callback %d, reader left %d",
            cblog.first_ticket, r.left);
    finish(rt);
    srcu_barrier(&sp);
    cleanup_srcu_struct(&sp);
}

// A domain with a reader inside is not freed: a warning, and the counters
// stay until the reader has left.
KTEST(srcu, cleanup_with_a_reader_inside_keeps_the_counters)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    struct srcu_struct sp;
    KASSERT(init_srcu_struct(&sp) == 0);
    int idx = srcu_read_lock(&sp);
    cleanup_srcu_struct(&sp);
    KEXPECT(sp.per_cpu_ref != nullptr);
    srcu_read_unlock(&sp, idx);
    cleanup_srcu_struct(&sp);
    KEXPECT(sp.per_cpu_ref == nullptr);
}

namespace {
struct srcu_notifier_head chain;
struct completion inside, go;
int walk_done, unregister_done;

int sleepy_cb(struct notifier_block *, unsigned long, void *)
{
    complete(&inside);
    wait_for_completion(&go);
    // Still inside the walk: the removal may only end after this.
    WRITE_ONCE(walk_done, atomic_inc_return(&ticket));
    return NOTIFY_OK;
}
int quick_cb(struct notifier_block *, unsigned long ev, void *data)
{
    *(unsigned long *)data += ev;
    return NOTIFY_OK;
}
struct notifier_block sleepy_nb = { sleepy_cb, nullptr, 10 };
struct notifier_block quick_nb = { quick_cb, nullptr, 0 };

int walker_fn(void *)
{
    unsigned long sum = 0;
    srcu_notifier_call_chain(&chain, 3, &sum);
    return wait_for_stop();
}

int unregister_fn(void *)
{
    srcu_notifier_chain_unregister(&chain, &sleepy_nb);
    WRITE_ONCE(unregister_done, atomic_inc_return(&ticket));
    return wait_for_stop();
}
} // namespace

// A walker may sleep in a callback; removing that callback waits for the
// walk to end, and the walk still reaches the later blocks.
KTEST(srcu, notifier_removal_waits_for_a_sleeping_walker)
{
    srcu_init_notifier_head(&chain);
    init_completion(&inside);
    init_completion(&go);
    walk_done = unregister_done = 0;
    KEXPECT_EQ(srcu_notifier_chain_register(&chain, &quick_nb), 0);
    KEXPECT_EQ(srcu_notifier_chain_register(&chain, &sleepy_nb), 0);

    struct task_struct *w = start(walker_fn, nullptr, "srcu_walker");
    KASSERT(!IS_ERR(w));
    wait_for_completion(&inside);
    struct task_struct *u = start(unregister_fn, nullptr, "srcu_unreg");
    KASSERT(!IS_ERR(u));
    // The removal has taken the block off and waits for the walk.
    bool waiting = wait_for([&] {
        for (struct notifier_block *nb = READ_ONCE(chain.head); nb; nb = READ_ONCE(nb->next))
            if (nb == &sleepy_nb)
                return false;
        return READ_ONCE(u->state) != TASK_RUNNING && !READ_ONCE(u->on_rq);
    });
    KEXPECT(waiting, "the removal did not take the block off and wait");
    KEXPECT_EQ(READ_ONCE(unregister_done), 0);
    // The block is already off the chain for new walkers.
    unsigned long sum = 0;
    if (waiting) {
        KEXPECT_EQ(srcu_notifier_call_chain(&chain, 5, &sum), NOTIFY_OK);
        KEXPECT_EQ(sum, 5ul);
    }
    complete(&go);
    KEXPECT(wait_for([&] { return READ_ONCE(unregister_done) != 0; }));
    KEXPECT(unregister_done > walk_done, "unregister %d, walk %d", unregister_done, walk_done);
    KEXPECT_EQ(srcu_notifier_chain_unregister(&chain, &sleepy_nb), -ENOENT);
    KEXPECT_EQ(srcu_notifier_chain_unregister(&chain, &quick_nb), 0);
    finish(w);
    finish(u);
    srcu_cleanup_notifier_head(&chain);
}
