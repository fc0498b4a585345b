// Raw spinlocks, sleeping spinlocks, rwlocks and mutexes: held state,
// recursion rules, the saved task state of a spinlock waiter.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/completion.h>
#include <tovra/rwsem.h>
#include <tovra/sched.h>
#include <tovra/kthread.h>
#include <tovra/errno.h>
#include <tovra/ktest_threads.h>
#include <tovra/irq_work.h>
#include <tovra/cpumask.h>
#include <x86/irqflags.h>
#include <x86/irq_vectors.h>
#include "rtmutex_common.h"

using namespace locking_ktest;

static DEFINE_RAW_SPINLOCK(ktest_raw_lock);
static DEFINE_SPINLOCK(ktest_lock);
static DEFINE_RWLOCK(ktest_rwlock);
static DEFINE_MUTEX(ktest_mutex);

KTEST(locking, held_state_follows_each_lock_and_unlock)
{
    unsigned long flags;
    KEXPECT(!lock_is_held(&ktest_raw_lock) && !lock_is_held(&ktest_lock) &&
            !lock_is_held(&ktest_rwlock) && !lock_is_held(&ktest_mutex));

    raw_spin_lock(&ktest_raw_lock);
    KEXPECT(lock_is_held(&ktest_raw_lock));
    KEXPECT(!raw_spin_trylock(&ktest_raw_lock), "a held lock cannot be taken again");
    raw_spin_unlock(&ktest_raw_lock);
    raw_spin_lock_irqsave(&ktest_raw_lock, flags);
    KEXPECT(lock_is_held(&ktest_raw_lock));
    raw_spin_unlock_irqrestore(&ktest_raw_lock, flags);
    KEXPECT(!lock_is_held(&ktest_raw_lock));

    spin_lock(&ktest_lock);
    KEXPECT(lock_is_held(&ktest_lock));
    KEXPECT(!spin_trylock(&ktest_lock));
    spin_unlock(&ktest_lock);
    KEXPECT(!lock_is_held(&ktest_lock));
    spin_lock_irqsave(&ktest_lock, flags);
    KEXPECT(lock_is_held(&ktest_lock));
    spin_unlock_irqrestore(&ktest_lock, flags);
    {
        spin_guard g(&ktest_lock);
        KEXPECT(lock_is_held(&ktest_lock));
    }
    KEXPECT(!lock_is_held(&ktest_lock));

    read_lock(&ktest_rwlock);
    KEXPECT(lock_is_held(&ktest_rwlock));
    read_unlock(&ktest_rwlock);
    write_lock(&ktest_rwlock);
    KEXPECT(lock_is_held(&ktest_rwlock));
    write_unlock(&ktest_rwlock);
    KEXPECT(!lock_is_held(&ktest_rwlock));

    mutex_lock(&ktest_mutex);
    KEXPECT(lock_is_held(&ktest_mutex));
    KEXPECT(!mutex_trylock(&ktest_mutex));
    mutex_unlock(&ktest_mutex);
    KEXPECT(!lock_is_held(&ktest_mutex));
}

static void needs_ktest_lock(void)
{
    lockdep_assert_held(&ktest_lock);
}

KTEST(locking, assert_held_warns_only_without_the_lock)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    spin_lock(&ktest_lock);
    needs_ktest_lock();
    spin_unlock(&ktest_lock);
    needs_ktest_lock();
}

// ---- sleeping spinlocks with tasks ----

namespace {

struct saved_state_test {
    spinlock_t lock;
    long state_after;
};

int saved_state_fn(void *data)
{
    auto *s = (struct saved_state_test *)data;
    set_current_state(TASK_INTERRUPTIBLE);
    spin_lock(&s->lock);
    s->state_after = current->state;
    spin_unlock(&s->lock);
    __set_current_state(TASK_RUNNING);
    return wait_for_stop();
}

} // namespace

KTEST(locking, spinlock_waiter_keeps_its_state_and_a_wake_up_meant_for_it)
{
    static struct saved_state_test s;
    for (int woken = 1; woken >= 0; woken--) {
        s = {};
        spin_lock_init(&s.lock);
        struct task_struct *t = kthread_create(saved_state_fn, &s, "saved_state");
        KASSERT(!IS_ERR(t));
        // On this CPU it takes the lock the moment it is released, before
        // kthread_stop's wake-up could reach it still waiting.
        kthread_bind(t, raw_smp_processor_id());
        KEXPECT_EQ(make_fifo(t, 50), 0);

        spin_lock(&s.lock);
        wake_up_process(t);
        wait_until_blocked(t);
        KEXPECT_EQ(t->state, TASK_UNINTERRUPTIBLE, "woken=%d", woken);
        KEXPECT_EQ(t->saved_state, TASK_INTERRUPTIBLE, "woken=%d", woken);
        if (woken) {
            // Lets it retry the lock; the wake-up is kept for later.
            KEXPECT_EQ(wake_up_process(t), 1);
            wait_until_blocked(t);
            KEXPECT_EQ(t->saved_state, TASK_RUNNING);
        }
        spin_unlock(&s.lock);
        KEXPECT_EQ(kthread_stop(t), 0);
        KEXPECT_EQ(s.state_after, woken ? TASK_RUNNING : TASK_INTERRUPTIBLE, "woken=%d", woken);
    }
}

KTEST(locking, rwlock_is_recursive_for_its_readers_only)
{
    DEFINE_RWLOCK(rw);
    int md = current->migrate_disable;

    write_lock(&rw);
    KEXPECT(!read_trylock(&rw), "the writer may not try it for reading");
    read_lock(&rw);
    KEXPECT_EQ(rw.read_depth, 1, "the writer's read lock only counts");
    read_unlock(&rw);
    KEXPECT(!lock_is_held(&rw));

    for (int i = 0; i < 3; i++)
        read_lock(&rw);
    KEXPECT(read_trylock(&rw));
    KEXPECT_EQ(rw.read_depth, 4);
    for (int i = 0; i < 3; i++) {
        read_unlock(&rw);
        KEXPECT(lock_is_held(&rw), "after %d unlocks", i + 1);
    }
    read_unlock(&rw);
    KEXPECT(!lock_is_held(&rw));
    KEXPECT_EQ(current->migrate_disable, md);
}

KTEST(locking, dec_and_lock_locks_only_for_the_last_reference)
{
    const struct {
        int count;
        int ret;
        int left;
    } cases[] = { { 5, 0, 4 }, { 2, 0, 1 }, { 1, 1, 0 } };
    for (const auto &c : cases) {
        DEFINE_SPINLOCK(l);
        DEFINE_MUTEX(m);
        atomic_t a = ATOMIC_INIT(c.count);
        KEXPECT_EQ(atomic_dec_and_lock(&a, &l), c.ret, "count=%d", c.count);
        KEXPECT_EQ(atomic_read(&a), c.left, "count=%d", c.count);
        KEXPECT_EQ(lock_is_held(&l), c.ret == 1, "count=%d", c.count);
        if (c.ret)
            spin_unlock(&l);

        atomic_set(&a, c.count);
        KEXPECT_EQ(atomic_dec_and_mutex_lock(&a, &m), c.ret, "count=%d", c.count);
        KEXPECT_EQ(atomic_read(&a), c.left, "count=%d", c.count);
        KEXPECT_EQ(mutex_is_locked(&m), c.ret == 1, "count=%d", c.count);
        if (c.ret)
            mutex_unlock(&m);
    }
}

KTEST(locking, trylock_irqsave_returns_empty_flags_and_leaves_interrupts_on)
{
    DEFINE_SPINLOCK(l);
    unsigned long flags = 0xdead;
    KASSERT(!irqs_disabled());
    KEXPECT_EQ(spin_trylock_irqsave(&l, flags), 1);
    KEXPECT_EQ(flags, 0ul);
    KEXPECT(!irqs_disabled());
    flags = 0xdead;
    KEXPECT_EQ(spin_trylock_irqsave(&l, flags), 0, "held by the caller");
    KEXPECT_EQ(flags, 0ul);
    spin_unlock_irqrestore(&l, flags);
    KEXPECT(!lock_is_held(&l));
}

// ---- trying a lock from a hard interrupt ----

namespace {

// B of the hard-interrupt cases: a thread bound to another CPU than the
// caller's, which has migration disabled; not yet woken.
struct task_struct *partner_on_another_cpu(int (*fn)(void *), const char *name)
{
    struct task_struct *t = kthread_create(fn, nullptr, "%s", name);
    if (!IS_ERR(t))
        kthread_bind(t, cpumask_any_but(cpu_online_mask, raw_smp_processor_id()));
    return t;
}

// Runs work as hard-interrupt code on this CPU with interrupts off until
// the interrupt itself, so that it finds this task running, not one that
// preempted it; then, still with interrupts off, runs after().
template <typename F> void hard_irq_work_here(struct irq_work *work, F after)
{
    unsigned long flags;
    local_irq_save(flags);
    irq_work_queue(work);
    asm volatile("int %0" : : "i"(IRQ_WORK_VECTOR) : "memory");
    after();
    local_irq_restore(flags);
}

// B (another CPU) holds l and then takes m. A, possibly queued as a waiter
// on l and not yet asleep (the slow paths' window with interrupts on), is
// interrupted by hard-interrupt code that tries m, which makes the
// interrupted task the owner until the interrupt lets go.
struct hirq_trylock_test {
    spinlock_t l, m;
    struct irq_work work;
    struct rt_mutex_waiter a_waiter;
    bool a_queued;
    struct task_struct *irq_current;
    struct rt_mutex_waiter *irq_blocked_on;
    atomic_t l_held, irq_took, b_done, a_left;
    int b_ret;
};
struct hirq_trylock_test hirq;

void hirq_trylock_fn(struct irq_work *)
{
    hirq.irq_current = current;
    hirq.irq_blocked_on = READ_ONCE(current->pi_blocked_on);
    if (!rt_spin_trylock(&hirq.m)) {
        atomic_set(&hirq.irq_took, 0);
        return;
    }
    atomic_set(&hirq.irq_took, 1);
    // Held until B's lock call came back, or (A not queued) until B waits
    // for it.
    while (!atomic_read(&hirq.b_done) && (hirq.a_queued || !rt_mutex_has_waiters(&hirq.m.lock)))
        cpu_relax();
    rt_spin_unlock_after_trylock_in_irq(&hirq.m);
}

int hirq_trylock_b(void *)
{
    spin_lock(&hirq.l);
    atomic_set(&hirq.l_held, 1);
    while (atomic_read(&hirq.irq_took) < 0)
        cpu_relax();
    if (hirq.a_queued) {
        // With detection the walk's verdict comes back as a result; the
        // spinlock path stops the kernel on the same verdict.
        hirq.b_ret = rt_mutex_lock_interruptible(&hirq.m.lock, 1);
        if (!hirq.b_ret)
            rt_mutex_unlock(&hirq.m.lock);
    } else {
        spin_lock(&hirq.m);
        spin_unlock(&hirq.m);
    }
    atomic_set(&hirq.b_done, 1);
    while (!atomic_read(&hirq.a_left))
        cpu_relax();
    spin_unlock(&hirq.l);
    return wait_for_stop();
}

} // namespace

// A task queued on l, which B owns, must not become m's owner through an
// interrupt's trylock: B blocking on m would then find a cycle (m's owner
// waits for l, which B holds) that is none, since the interrupt lets go of
// m at once. A task that waits for nothing lends itself as before, and the
// interrupt hands m to B when it lets go.
KTEST(locking, hard_interrupt_trylock_does_not_lend_a_queued_waiter)
{
    if (num_online_cpus() < 2)
        return;
    const bool rows[] = { true, false };
    for (bool queued : rows) {
        hirq = {};
        spin_lock_init(&hirq.l);
        spin_lock_init(&hirq.m);
        init_irq_work(&hirq.work, hirq_trylock_fn);
        hirq.work.flags = IRQ_WORK_HARD_IRQ;
        rt_mutex_init_waiter(&hirq.a_waiter, true);
        hirq.a_queued = queued;
        atomic_set(&hirq.irq_took, -1);

        migrate_disable();
        struct task_struct *b = partner_on_another_cpu(hirq_trylock_b, "hirq_trylock_b");
        KASSERT(!IS_ERR(b));
        KEXPECT_EQ(make_fifo(b, 40), 0);
        wake_up_process(b);
        while (!atomic_read(&hirq.l_held))
            cpu_relax();

        if (queued) {
            raw_spin_lock_irq(&hirq.l.lock.wait_lock);
            KEXPECT_EQ(task_blocks_on_rt_mutex(&hirq.l.lock, &hirq.a_waiter, current, 0), 0);
            raw_spin_unlock_irq(&hirq.l.lock.wait_lock);
        }
        hard_irq_work_here(&hirq.work, [] {});

        while (!atomic_read(&hirq.b_done))
            cpu_relax();
        if (queued) {
            raw_spin_lock_irq(&hirq.l.lock.wait_lock);
            remove_waiter(&hirq.l.lock, &hirq.a_waiter);
            fixup_rt_mutex_waiters(&hirq.l.lock);
            raw_spin_unlock_irq(&hirq.l.lock.wait_lock);
        }
        atomic_set(&hirq.a_left, 1);
        KEXPECT_EQ(kthread_stop(b), 0);
        migrate_enable();

        KEXPECT(hirq.irq_current == current, "queued=%d", queued);
        KEXPECT(hirq.irq_blocked_on == (queued ? &hirq.a_waiter : nullptr), "queued=%d", queued);
        KEXPECT_EQ(atomic_read(&hirq.irq_took), queued ? 0 : 1, "queued=%d", queued);
        KEXPECT_EQ(hirq.b_ret, 0, "queued=%d: no deadlock", queued);
        KEXPECT(!rt_mutex_is_locked(&hirq.l.lock) && !rt_mutex_is_locked(&hirq.m.lock),
                "queued=%d", queued);
        KEXPECT(current->pi_blocked_on == nullptr);
        KEXPECT_EQ(current->prio, current->normal_prio, "queued=%d", queued);
    }
}

// ---- a sleeping lock taken by hard-interrupt code ----

namespace {

// B (another CPU) holds l until the interrupt has come to wait for it: by
// the report, or (should the wait queue the interrupted task) by the waiter.
struct hirq_lock_test {
    spinlock_t l;
    struct irq_work work;
    unsigned int reports_before;
    atomic_t l_held, irq_in, irq_done;
    struct task_struct *irq_current;
    int state_in, state_out;
    bool irqs_off_out;
};
struct hirq_lock_test hlock;

void hirq_lock_fn(struct irq_work *)
{
    hlock.irq_current = current;
    hlock.state_in = (int)current->state;
    atomic_set(&hlock.irq_in, 1);
    spin_lock(&hlock.l);
    spin_unlock(&hlock.l);
    hlock.state_out = (int)current->state;
    hlock.irqs_off_out = irqs_disabled();
    atomic_set(&hlock.irq_done, 1);
}

int hirq_lock_b(void *)
{
    spin_lock(&hlock.l);
    atomic_set(&hlock.l_held, 1);
    while (!atomic_read(&hlock.irq_in))
        cpu_relax();
    while (ktest_reports_seen(KTEST_WARNING) == hlock.reports_before &&
           !rt_mutex_has_waiters(&hlock.l.lock))
        cpu_relax();
    spin_unlock(&hlock.l);
    return wait_for_stop();
}

} // namespace

// The misuse is reported, and the wait neither sleeps for the interrupted
// task nor lets interrupts in under the handler: that task comes back as it
// was, holding nothing and queued on nothing.
KTEST(locking, hard_interrupt_lock_is_reported_and_leaves_the_interrupted_task_alone)
{
    if (num_online_cpus() < 2)
        return;
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    hlock = {};
    spin_lock_init(&hlock.l);
    init_irq_work(&hlock.work, hirq_lock_fn);
    hlock.work.flags = IRQ_WORK_HARD_IRQ;
    hlock.reports_before = ktest_reports_seen(KTEST_WARNING);

    migrate_disable();
    struct task_struct *b = partner_on_another_cpu(hirq_lock_b, "hirq_lock_b");
    KASSERT(!IS_ERR(b));
    wake_up_process(b);
    while (!atomic_read(&hlock.l_held))
        cpu_relax();
    const int migrate_before = current->migrate_disable;
    bool done_in_irq = false;
    int migrate_after = 0;
    hard_irq_work_here(&hlock.work, [&] {
        done_in_irq = atomic_read(&hlock.irq_done);
        migrate_after = current->migrate_disable;
    });
    KEXPECT_EQ(kthread_stop(b), 0);
    migrate_enable();
    KEXPECT_EQ(migrate_after, migrate_before);

    KEXPECT(done_in_irq, "the interrupt ran to its end before returning");
    KEXPECT(hlock.irq_current == current);
    KEXPECT_EQ(hlock.state_out, hlock.state_in);
    KEXPECT(hlock.irqs_off_out, "interrupts stayed off in the handler");
    KEXPECT(current->pi_blocked_on == nullptr);
    KEXPECT_EQ(current->prio, current->normal_prio);
    KEXPECT(!rt_mutex_is_locked(&hlock.l.lock) && !rt_mutex_has_waiters(&hlock.l.lock));
}

extern "C" char __lock_text_end[];

KTEST(locking, lock_functions_are_told_apart_by_address)
{
    KEXPECT(in_lock_functions((unsigned long)_raw_spin_unlock_bh));
    KEXPECT(in_lock_functions((unsigned long)rt_spin_lock));
    KEXPECT(in_lock_functions((unsigned long)_mutex_lock));
    KEXPECT(!in_lock_functions((unsigned long)__lock_text_end));
    KEXPECT(!in_lock_functions((unsigned long)rt_spin_lock_slowlock));
    KEXPECT(!in_lock_functions((unsigned long)rt_down_read));
}

namespace {

struct other_owner {
    struct mutex m;
    struct completion locked, release;
};

int other_owner_fn(void *data)
{
    auto *o = (struct other_owner *)data;
    mutex_lock(&o->m);
    complete(&o->locked);
    wait_for_completion(&o->release);
    mutex_unlock(&o->m);
    return wait_for_stop();
}

void needs_other_owner_mutex(struct mutex *m)
{
    lockdep_assert_held(m);
}

} // namespace

KTEST(locking, assert_held_wants_the_caller_to_be_the_owner)
{
    static struct other_owner o;
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    o = {};
    mutex_init(&o.m);
    init_completion(&o.locked);
    init_completion(&o.release);
    struct task_struct *t = kthread_run(other_owner_fn, &o, "other_owner");
    KASSERT(!IS_ERR(t));
    wait_for_completion(&o.locked);
    KEXPECT(mutex_is_locked(&o.m));
    needs_other_owner_mutex(&o.m);
    complete(&o.release);
    KEXPECT_EQ(kthread_stop(t), 0);
}
