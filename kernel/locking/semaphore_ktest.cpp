// Semaphores, rw-semaphores, per-CPU rw-semaphores, local and local/global
// locks with several threads.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/semaphore.h>
#include <tovra/rwsem.h>
#include <tovra/percpu-rwsem.h>
#include <tovra/locallock.h>
#include <tovra/lglock.h>
#include <tovra/completion.h>
#include <tovra/smp.h>
#include <tovra/ktest_threads.h>
#include "../rcu/tree.h"

using namespace locking_ktest;

// Runs on one thread: the calls that find no unit give up before they reach the scheduler.
KTEST(semaphore, count_trylock_timeout_and_signal)
{
    struct semaphore s;
    sema_init(&s, 0);
    KEXPECT_EQ(down_trylock(&s), 1, "nothing to take");
    KEXPECT_EQ(s.count, 0u);
    // The waiter is queued and unlinked again at the first timeout check, without sleeping.
    KEXPECT_EQ(down_timeout(&s, 0), -ETIME);
    up(&s);
    KEXPECT_EQ(s.count, 1u, "no waiter: the unit is counted");

    // A pending signal as the wait sees it: the thread flag.
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    // The count is looked at before any signal, so the pending one goes unnoticed here.
    KEXPECT_EQ(down_interruptible(&s), 0, "a free unit is taken despite the signal");
    KEXPECT_EQ(s.count, 0u);
    // With the count at 0 the wait loop is entered, and its first check sees the flag.
    KEXPECT_EQ(down_interruptible(&s), -EINTR);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    // Both failed waits must have unlinked their waiters. One left behind would take the next
    // unit, and the trylock below would find nothing.
    KEXPECT(list_empty(&s.wait_list));
    up(&s);
    KEXPECT_EQ(down_trylock(&s), 0);
}

namespace {

struct sem_order {
    struct semaphore sem;
    // seq[k] is the id of the thread that got the unit in place k; n is the next free place.
    int seq[4];
    int n;
};
struct sem_order_arg {
    struct sem_order *o;
    int id;
};

int sem_order_fn(void *data)
{
    auto *a = (struct sem_order_arg *)data;
    down(&a->o->sem);
    // No lock guards n. The test hands out one unit and waits for n to move before the next, so
    // one thread at a time writes here.
    a->o->seq[a->o->n++] = a->id;
    return wait_for_stop();
}

} // namespace

KTEST(semaphore, units_go_to_waiters_in_arrival_order)
{
    static struct sem_order o;
    // The object is static, so a repeated run must clear what the last one left.
    o = {};
    sema_init(&o.sem, 0);
    struct sem_order_arg args[4];
    struct task_struct *t[4];
    for (int i = 0; i < 4; i++) {
        args[i] = { &o, i };
        t[i] = ktest_kthread_run_here(sem_order_fn, &args[i], "sem%d", i);
        KASSERT(!IS_ERR(t[i]));
        // Thread i must be queued before thread i + 1 starts; this makes the arrival order equal
        // to the index.
        wait_until_asleep(t[i]);
    }
    for (int i = 0; i < 4; i++) {
        up(&o.sem);
        KEXPECT_EQ(o.sem.count, 0u, "the unit went to a waiter");
        // Waits for the woken thread to record itself, which moves n from i to i + 1. Releasing
        // the next unit earlier would let two threads race for a place in seq.
        while (READ_ONCE(o.n) == i)
            yield();
    }
    for (int i = 0; i < 4; i++) {
        KEXPECT_EQ(o.seq[i], i, "place %d", i);
        KEXPECT_EQ(kthread_stop(t[i]), 0);
    }
}

namespace {

constexpr int THREADS = 8;
constexpr int ROUNDS = 100;

struct crowd {
    struct semaphore sem;
    struct rw_semaphore rwsem;
    // Holders at this moment, counted by the threads themselves as a check independent of the
    // lock's own state.
    atomic_t inside, readers, writers;
    int most_inside;
    int violations;
    atomic_t finished;
    struct completion start;        // all threads exist: go
    struct completion gate;         // the first holders may leave
};

// First each thread takes a unit and holds it until the test opens the
// gate, so that the count is seen full with the rest asleep; then rounds
// in any order.
int sem_crowd_fn(void *data)
{
    auto *c = (struct crowd *)data;
    wait_for_completion(&c->start);
    down(&c->sem);
    atomic_inc(&c->inside);
    wait_for_completion(&c->gate);
    // Counted out before the unit is released. The other way round, the next holder could count
    // itself in first and make 4 inside with 3 units.
    atomic_dec(&c->inside);
    up(&c->sem);
    for (int i = 0; i < ROUNDS; i++) {
        down(&c->sem);
        int n = atomic_inc_return(&c->inside);
        if (n > c->most_inside)
            c->most_inside = n;
        // Lets other threads run while the unit is held, so that one admitted beyond the count
        // would show up in inside.
        yield();
        atomic_dec(&c->inside);
        up(&c->sem);
    }
    atomic_inc(&c->finished);
    return wait_for_stop();
}

// Waiters queued on the semaphore.
int sem_waiters(struct semaphore *sem)
{
    unsigned long flags;
    int n = 0;
    struct list_head *pos;
    // up and waiters that give up change the list under this lock, so the walk needs it too.
    raw_spin_lock_irqsave(&sem->lock, flags);
    list_for_each(pos, &sem->wait_list)
        n++;
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return n;
}

int rwsem_crowd_fn(void *data)
{
    auto *c = (struct crowd *)data;
    wait_for_completion(&c->start);
    for (int i = 0; i < ROUNDS; i++) {
        // Odd rounds write and even ones read, 50 of each per thread.
        if (i & 1) {
            down_write(&c->rwsem);
            // A writer must find itself the sole writer with no reader inside. The violation count
            // is changed while the lock is held, so it needs no atomic of its own.
            if (atomic_inc_return(&c->writers) != 1 || atomic_read(&c->readers))
                c->violations++;
            yield();
            atomic_dec(&c->writers);
            up_write(&c->rwsem);
        } else {
            down_read(&c->rwsem);
            // Readers exclude each other too in this build.
            if (atomic_inc_return(&c->readers) != 1 || atomic_read(&c->writers))
                c->violations++;
            yield();
            atomic_dec(&c->readers);
            up_read(&c->rwsem);
        }
    }
    atomic_inc(&c->finished);
    return wait_for_stop();
}

void start_crowd(struct crowd *c, int (*fn)(void *), struct task_struct **t)
{
    // Both completions must be ready before the first thread exists, as it waits on start at once.
    init_completion(&c->start);
    init_completion(&c->gate);
    for (int i = 0; i < THREADS; i++)
        t[i] = ktest_kthread_run_here(fn, c, "crowd%d", i);
    for (int i = 0; i < THREADS; i++)
        if (IS_ERR(t[i]))
            atomic_inc(&c->finished);
    // complete_all leaves the completion open, so a thread that gets to its wait later passes
    // straight through.
    complete_all(&c->start);
}

void finish_crowd(struct crowd *c, struct task_struct **t)
{
    // Lets the semaphore's first holders go; the rwsem threads never wait on the gate.
    complete_all(&c->gate);
    while (atomic_read(&c->finished) < THREADS)
        yield();
    for (int i = 0; i < THREADS; i++)
        if (!IS_ERR(t[i]))
            kthread_stop(t[i]);
}

} // namespace

KTEST(semaphore, many_threads_never_exceed_the_count)
{
    static struct crowd c;
    c = {};
    struct task_struct *t[THREADS];
    sema_init(&c.sem, 3);
    start_crowd(&c, sem_crowd_fn, t);
    // Waits for the full picture: 3 threads holding units at the gate and the other 8 - 3 = 5
    // queued. Nothing can change after that until finish_crowd opens the gate.
    while (atomic_read(&c.inside) < 3 || sem_waiters(&c.sem) < THREADS - 3)
        yield();
    KEXPECT_EQ(atomic_read(&c.inside), 3);
    KEXPECT_EQ(c.sem.count, 0u);
    finish_crowd(&c, t);
    KEXPECT_EQ(atomic_read(&c.finished), THREADS);
    KEXPECT(c.most_inside <= 3, "most inside %d", c.most_inside);
    // All 3 units are back, so no handover lost or doubled one.
    KEXPECT_EQ(c.sem.count, 3u);
    KEXPECT(list_empty(&c.sem.wait_list));
}

KTEST(rwsem, many_threads_hold_it_one_at_a_time)
{
    static struct crowd c;
    c = {};
    struct task_struct *t[THREADS];
    init_rwsem(&c.rwsem);
    start_crowd(&c, rwsem_crowd_fn, t);
    finish_crowd(&c, t);
    KEXPECT_EQ(atomic_read(&c.finished), THREADS);
    KEXPECT_EQ(c.violations, 0);
    KEXPECT(!rwsem_is_locked(&c.rwsem));
}

namespace {

struct pcpu_test {
    struct percpu_rw_semaphore sem;
    // The readers signal entered and wait on release; complete lets one waiter through per call,
    // so the test can let the readers out one by one.
    struct completion entered, release, written;
    int writer_done;
};

int pcpu_reader(void *data)
{
    auto *p = (struct pcpu_test *)data;
    percpu_down_read(&p->sem);
    complete(&p->entered);
    wait_for_completion(&p->release);
    percpu_up_read(&p->sem);
    return wait_for_stop();
}

int pcpu_writer(void *data)
{
    auto *p = (struct pcpu_test *)data;
    percpu_down_write(&p->sem);
    // Set inside the write section, so it stays 0 for as long as a reader keeps the writer out.
    p->writer_done = 1;
    percpu_up_write(&p->sem);
    complete(&p->written);
    return wait_for_stop();
}

} // namespace

KTEST(rwsem, percpu_writer_waits_for_fast_path_readers)
{
    static struct pcpu_test p;
    p = {};
    KASSERT(percpu_init_rwsem(&p.sem) == 0);
    init_completion(&p.entered);
    init_completion(&p.release);
    init_completion(&p.written);

    struct task_struct *r[2], *w;
    for (int i = 0; i < 2; i++) {
        r[i] = ktest_kthread_run_here(pcpu_reader, &p, "pcpu_r%d", i);
        KASSERT(!IS_ERR(r[i]));
        // The reader is known to be inside before the next thread starts, and both are in before
        // the writer exists.
        wait_for_completion(&p.entered);
    }
    KEXPECT_EQ(atomic_read(&p.sem.slow_read_ctr), 0, "both entered on the fast path");
    w = ktest_kthread_run_here(pcpu_writer, &p, "pcpu_w");
    KASSERT(!IS_ERR(w));
    // The writer may first sleep for the other CPUs to pass a grace period;
    // it counts the readers after that.
    yield_until([&] { return atomic_read(&p.sem.slow_read_ctr) == 2; }, 30);
    wait_until_asleep(w);
    KEXPECT(!p.writer_done);
    KEXPECT_EQ(atomic_read(&p.sem.slow_read_ctr), 2, "the writer counts the readers");

    // Frees one of the two readers, whichever it is; the writer must stay asleep for the other.
    complete(&p.release);
    wait_until_asleep(w);
    KEXPECT(!p.writer_done, "one reader is still inside");
    complete(&p.release);
    wait_for_completion(&p.written);
    KEXPECT(p.writer_done);
    KEXPECT_EQ(atomic_read(&p.sem.write_ctr), 0);

    // Readers take the fast path again.
    percpu_down_read(&p.sem);
    percpu_up_read(&p.sem);
    KEXPECT_EQ(atomic_read(&p.sem.slow_read_ctr), 0);

    KEXPECT_EQ(kthread_stop(w), 0);
    for (int i = 0; i < 2; i++)
        KEXPECT_EQ(kthread_stop(r[i]), 0);

    // Both of a writer's grace periods are the expedited ones: a normal one
    // on the way out would hold every writer up for a full grace period.
    percpu_down_write(&p.sem);
    // Read after the write lock is taken, so that the grace period of percpu_down_write is already
    // counted and does not pass for the one on the way out.
    const long entered = atomic_long_read(&rcu_sched_state.expedited_start);
    percpu_up_write(&p.sem);
    KEXPECT(atomic_long_read(&rcu_sched_state.expedited_start) != entered,
            "the writer leaves through an expedited grace period");
    percpu_free_rwsem(&p.sem);
}

// ---- local and local/global locks ----

static DEFINE_LOCAL_IRQ_LOCK(ktest_local_lock);
DEFINE_STATIC_LGLOCK(ktest_lglock);

namespace {

struct local_test {
    int cpu;
    // Set while the lock is held, so it tells whether the thread has got through.
    int got;
};

int local_other_fn(void *data)
{
    auto *l = (struct local_test *)data;
    // Names the CPU of the test's lock, so the thread contends for that instance wherever it runs.
    local_lock_on(ktest_local_lock, l->cpu);
    l->got = 1;
    local_unlock_on(ktest_local_lock, l->cpu);
    return wait_for_stop();
}

int lg_global_fn(void *data)
{
    auto *l = (struct local_test *)data;
    lg_global_lock(&ktest_lglock);
    l->got = 1;
    lg_global_unlock(&ktest_lglock);
    return wait_for_stop();
}

} // namespace

KTEST(locallock, owner_nests_and_others_wait_for_the_outermost_unlock)
{
    static struct local_test l;
    l = {};
    int md = current->migrate_disable;

    local_lock(ktest_local_lock);
    // Read after the lock is taken: the task cannot migrate now, so the number stays right until
    // the last unlock.
    l.cpu = smp_processor_id();
    local_lock(ktest_local_lock);
    struct local_irq_lock *lv = &per_cpu(ktest_local_lock, l.cpu);
    KEXPECT_EQ(lv->nested, 1, "one take beyond the first");
    KEXPECT(local_lock_owner(lv) == current);
    KEXPECT(current->migrate_disable > md, "the task stays on its CPU");

    struct task_struct *t = run_fifo(local_other_fn, &l, 50, "local_other");
    KASSERT(!IS_ERR(t));
    wait_until_blocked(t);
    // Takes nested from 1 to 0 and leaves the owner in place, so the other thread must go on
    // waiting.
    local_unlock(ktest_local_lock);
    KEXPECT(!l.got, "the inner unlock keeps it");
    KEXPECT(rt_mutex_real_waiter(t->pi_blocked_on));
    local_unlock(ktest_local_lock);
    // Returns once the thread has exited, so it has taken and released the lock by then and the
    // checks below race with nothing.
    KEXPECT_EQ(kthread_stop(t), 0);
    KEXPECT(l.got);
    KEXPECT(local_lock_owner(lv) == nullptr && lv->nested == 0);
    KEXPECT_EQ(current->migrate_disable, md);
}

// The forms that reach this CPU's instance through the per-CPU segment (the
// page lists' lock): nesting, and the release to a waiter on another task.
KTEST(locallock, this_cpu_forms_nest_and_hand_over_at_the_outermost_unlock)
{
    static struct local_test l;
    l = {};
    // The CPU must be fixed before its number and its lock's address are read, and stay so until
    // the outermost unlock, or these forms could reach another CPU's instance.
    migrate_disable();
    l.cpu = smp_processor_id();
    struct local_irq_lock *lv = this_cpu_ptr(&ktest_local_lock);
    __local_lock_this_cpu(ktest_local_lock, current);
    __local_lock_this_cpu(ktest_local_lock, current);
    KEXPECT_EQ(lv->nested, 1, "one take beyond the first");
    KEXPECT(local_lock_owner(lv) == current);

    struct task_struct *t = run_fifo(local_other_fn, &l, 50, "local_other");
    KASSERT(!IS_ERR(t));
    wait_until_blocked(t);
    __local_unlock_this_cpu(ktest_local_lock, current);
    // A nested count of 0 does not mean free: it counts the takes beyond the first, and the owner
    // still holds the lock.
    KEXPECT(!l.got && lv->nested == 0, "the inner unlock keeps it");
    __local_unlock_this_cpu(ktest_local_lock, current);
    migrate_enable();
    KEXPECT_EQ(kthread_stop(t), 0);
    KEXPECT(l.got);
    KEXPECT(local_lock_owner(lv) == nullptr && lv->nested == 0);
}

KTEST(locallock, global_locker_waits_for_a_local_section)
{
    static struct local_test l;
    l = {};
    // Holds one CPU's lock, which is enough to stop the global locker, as that needs the locks of
    // all CPUs.
    lg_local_lock(&ktest_lglock);
    struct task_struct *t = run_fifo(lg_global_fn, &l, 50, "lg_global");
    KASSERT(!IS_ERR(t));
    wait_until_blocked(t);
    KEXPECT(!l.got);
    lg_local_unlock(&ktest_lglock);
    KEXPECT_EQ(kthread_stop(t), 0);
    KEXPECT(l.got);

    // Without contention the global lock takes every CPU's lock in turn.
    lg_global_trylock_relax(&ktest_lglock);
    int cpu;
    for_each_possible_cpu(cpu)
        KEXPECT(rt_mutex_is_locked(per_cpu_ptr(ktest_lglock.lock, cpu)), "cpu %d", cpu);
    // Must give back the lock of every possible CPU, which the loop below checks one by one.
    lg_global_unlock(&ktest_lglock);
    for_each_possible_cpu(cpu)
        KEXPECT(!rt_mutex_is_locked(per_cpu_ptr(ktest_lglock.lock, cpu)), "cpu %d", cpu);
}
