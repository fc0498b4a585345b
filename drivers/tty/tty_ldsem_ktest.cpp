// The line-discipline semaphore: the count after every kind of attempt,
// time-outs that leave no trace, writers woken before readers, and
// exclusion under contention on several CPUs.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/tty_ldisc.h>
#include <tovra/completion.h>
#include <tovra/kernel.h>

using namespace locking_ktest;

// Drives one semaphore on its own, first from a single thread and then from several. The
// single-threaded tests compare count with exact values after grants, refusals and time-outs, so
// they depend on the bias constants. The ordering test holds the lock while two threads queue,
// then reads from a shared log who got in first. The crowd test has threads count the holders
// inside the lock and report any overlap. Worker threads park in wait_for_stop until the test
// stops them, because their arguments live on the test's stack.
KTEST(tty_ldsem, fast_paths_and_trylocks)
{
    struct ld_semaphore sem;
    init_ldsem(&sem);
    KEXPECT_EQ(sem.count, 0);

    KEXPECT_EQ(ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
    KEXPECT_EQ(ldsem_down_read_trylock(&sem), 1, "readers share");
    KEXPECT_EQ(sem.count, 2);
    KEXPECT_EQ(ldsem_down_write_trylock(&sem), 0, "readers are active");
    // With a zero timeout the writer still goes through the slow path: count goes from 2 to 2 -
    // 0xFFFF, then to 2 - 0x10000 as a queued waiter, and back to 2 when it gives up without
    // sleeping.
    KEXPECT_EQ(ldsem_down_write(&sem, 0), 0, "no time to wait");
    KEXPECT_EQ(sem.count, 2, "the failed writer left no trace");
    ldsem_up_read(&sem);
    ldsem_up_read(&sem);
    KEXPECT_EQ(sem.count, 0);

    KEXPECT_EQ(ldsem_down_write_trylock(&sem), 1);
    // A lone writer is one active holder (1) plus one wait share (-0x10000). The negative sum
    // turns readers away, and the active part of 1 turns writers away.
    KEXPECT_EQ(sem.count, -0xFFFF);
    KEXPECT_EQ(ldsem_down_read_trylock(&sem), 0);
    KEXPECT_EQ(ldsem_down_write_trylock(&sem), 0);
    ldsem_up_write(&sem);
    KEXPECT_EQ(sem.count, 0);

    KEXPECT_EQ(ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
    ldsem_up_write(&sem);
    KEXPECT_EQ(sem.count, 0);
    KEXPECT(list_empty(&sem.read_wait) && list_empty(&sem.write_wait));
}

KTEST(tty_ldsem, timed_out_attempts_leave_count_as_before)
{
    struct ld_semaphore sem;
    init_ldsem(&sem);

    KASSERT(ldsem_down_write_trylock(&sem));
    // Both time-outs below must bring count back to this value; a leftover wait share would keep
    // it negative after the last unlock.
    long held = sem.count;
    unsigned long t0 = jiffies;
    KEXPECT_EQ(ldsem_down_read(&sem, 3), 0, "a writer holds it");
    KEXPECT(time_after_eq(jiffies, t0 + 3), "the reader waited its time");
    KEXPECT_EQ(sem.count, held);
    KEXPECT_EQ(sem.wait_readers, 0u);
    KEXPECT(list_empty(&sem.read_wait));
    KEXPECT_EQ(ldsem_down_write(&sem, 3), 0);
    KEXPECT_EQ(sem.count, held);
    KEXPECT(list_empty(&sem.write_wait));
    ldsem_up_write(&sem);
    KEXPECT_EQ(sem.count, 0);

    // The same check with a positive count: while the writer waits, its share makes count negative
    // although a reader is active, and giving up must restore 1.
    KASSERT(ldsem_down_read_trylock(&sem));
    KEXPECT_EQ(ldsem_down_write(&sem, 3), 0, "a reader holds it");
    KEXPECT_EQ(sem.count, 1);
    KEXPECT(list_empty(&sem.write_wait));
    ldsem_up_read(&sem);
    KEXPECT_EQ(sem.count, 0);
}

namespace {

struct ldsem_order {
    struct ld_semaphore sem;
    char log[8];
    atomic_t n;
    atomic_t done;
};
struct ldsem_order_arg {
    struct ldsem_order *o;
    char id;
    bool writer;
};

int ldsem_order_fn(void *data)
{
    auto *a = (struct ldsem_order_arg *)data;
    struct ldsem_order *o = a->o;
    int got = a->writer ? ldsem_down_write(&o->sem, MAX_SCHEDULE_TIMEOUT)
                        : ldsem_down_read(&o->sem, MAX_SCHEDULE_TIMEOUT);
    // Runs with the lock held, so slots are handed out in the order of the grants; the first
    // thread gets 1 - 1 = slot 0.
    o->log[atomic_inc_return(&o->n) - 1] = got ? a->id : '!';
    yield_some();
    if (a->writer)
        ldsem_up_write(&o->sem);
    else
        ldsem_up_read(&o->sem);
    // Counted only after the unlock, so once done reaches 2 the test can expect count to be 0.
    atomic_inc(&o->done);
    return wait_for_stop();
}

} // namespace

KTEST(tty_ldsem, queued_writer_goes_before_queued_readers)
{
    static struct ldsem_order o;
    o = {};
    init_ldsem(&o.sem);
    KASSERT(ldsem_down_read(&o.sem, MAX_SCHEDULE_TIMEOUT));

    // A writer queues behind us, then a reader behind the writer.
    struct ldsem_order_arg args[2] = { { &o, 'W', true }, { &o, 'b', false } };
    struct task_struct *t[2];
    for (int i = 0; i < 2; i++) {
        t[i] = ktest_kthread_run_here(ldsem_order_fn, &args[i], "ldsem%c", args[i].id);
        KASSERT(!IS_ERR(t[i]));
        // Each thread must be asleep in its queue before the next one starts, or the arrival order
        // would be left to chance.
        wait_until_asleep(t[i]);
    }
    KEXPECT_EQ(atomic_read(&o.n), 0, "the writer waits for us, the reader behind it");
    KEXPECT_EQ(o.sem.wait_readers, 1u);
    // Count goes from 1 - 0x20000 to -0x20000. The active part is now 0, so the writer is woken;
    // its unlock leaves -0x10000, which wakes the reader.
    ldsem_up_read(&o.sem);
    KEXPECT(yield_until(&o.done, 2));
    KEXPECT_EQ(o.log[0], 'W');
    KEXPECT_EQ(o.log[1], 'b');
    KEXPECT_EQ(o.sem.count, 0);
    for (int i = 0; i < 2; i++)
        kthread_stop(t[i]);
}

namespace {

constexpr int CROWD = 8;
constexpr int ROUNDS = 400;

struct ldsem_crowd {
    struct ld_semaphore sem;
    atomic_t readers, writers;
    atomic_t violations, timeouts, rounds;
    atomic_t finished;
    struct completion start;
};
struct ldsem_crowd_arg {
    struct ldsem_crowd *c;
    int id;
};

int ldsem_crowd_fn(void *data)
{
    auto *a = (struct ldsem_crowd_arg *)data;
    struct ldsem_crowd *c = a->c;
    wait_for_completion(&c->start);
    for (int i = 0; i < ROUNDS; i++) {
        // Every fifth round writes; some attempts give up early.
        bool write = (i + a->id) % 5 == 0;
        long timeout = (i % 7 == 0) ? 1 : MAX_SCHEDULE_TIMEOUT;
        bool trylock = (i % 11 == 3);
        int got;
        if (write)
            got = trylock ? ldsem_down_write_trylock(&c->sem) : ldsem_down_write(&c->sem, timeout);
        else
            got = trylock ? ldsem_down_read_trylock(&c->sem) : ldsem_down_read(&c->sem, timeout);
        if (!got) {
            atomic_inc(&c->timeouts);
            continue;
        }
        if (write) {
            // The counter includes this writer, so any value but 1 means a second writer is
            // inside.
            if (atomic_inc_return(&c->writers) != 1 || atomic_read(&c->readers))
                atomic_inc(&c->violations);
            if (i % 3 == 0)
                yield();
            // Must come before the unlock, or the next holder could still see this writer and
            // report a false violation.
            atomic_dec(&c->writers);
            ldsem_up_write(&c->sem);
        } else {
            atomic_inc(&c->readers);
            if (atomic_read(&c->writers))
                atomic_inc(&c->violations);
            if (i % 3 == 0)
                yield();
            atomic_dec(&c->readers);
            ldsem_up_read(&c->sem);
        }
        atomic_inc(&c->rounds);
    }
    atomic_inc(&c->finished);
    return wait_for_stop();
}

} // namespace

KTEST(tty_ldsem, readers_and_writers_exclude_each_other)
{
    static struct ldsem_crowd c;
    c = {};
    init_ldsem(&c.sem);
    init_completion(&c.start);
    struct ldsem_crowd_arg args[CROWD];
    struct task_struct *t[CROWD];
    for (int i = 0; i < CROWD; i++) {
        args[i] = { &c, i };
        t[i] = kthread_run(ldsem_crowd_fn, &args[i], "ldsemc%d", i);
        KASSERT(!IS_ERR(t[i]));
    }
    complete_all(&c.start);
    // The number of tries is bounded, so a lost wake-up shows as a failed check and not as an
    // endless loop.
    for (int s = 0; s < 60 && atomic_read(&c.finished) < CROWD; s++)
        yield_until(&c.finished, CROWD);
    KEXPECT_EQ(atomic_read(&c.finished), CROWD, "a thread is stuck: a waiter was never woken");
    KEXPECT_EQ(atomic_read(&c.violations), 0);
    KEXPECT(atomic_read(&c.rounds) > CROWD * ROUNDS / 2, "rounds=%d timeouts=%d",
            atomic_read(&c.rounds), atomic_read(&c.timeouts));
    KEXPECT_EQ(c.sem.count, 0);
    KEXPECT(list_empty(&c.sem.read_wait) && list_empty(&c.sem.write_wait));
    KEXPECT_EQ(c.sem.wait_readers, 0u);
    for (int i = 0; i < CROWD; i++)
        kthread_stop(t[i]);
}
