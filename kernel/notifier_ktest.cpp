// Blocking notifier chains between threads: a registration waits for a
// walk whose callback sleeps, and lands in priority order afterwards.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/notifier.h>
#include <tovra/completion.h>
#include <tovra/rtmutex.h>

namespace {

BLOCKING_NOTIFIER_HEAD(chain);
struct completion inside, go;
atomic_t slow_calls, late_calls, walks_done, late_registered;
int walk_result;

int slow_cb(struct notifier_block *, unsigned long, void *)
{
    atomic_inc(&slow_calls);
    complete(&inside);
    wait_for_completion(&go);       // sleeps with the chain held for reading
    return NOTIFY_OK;
}

int late_cb(struct notifier_block *, unsigned long, void *)
{
    atomic_inc(&late_calls);
    return NOTIFY_OK;
}

struct notifier_block slow_nb = { slow_cb, nullptr, 10 };
struct notifier_block late_nb = { late_cb, nullptr, 0 };

int walker(void *)
{
    walk_result = blocking_notifier_call_chain(&chain, 1, nullptr);
    atomic_inc(&walks_done);
    return wait_for_stop();
}

int registrar(void *)
{
    blocking_notifier_chain_register(&chain, &late_nb);
    atomic_inc(&late_registered);
    return wait_for_stop();
}

// Lets t run until it waits on a lock; false if it never does.
bool blocked_soon(struct task_struct *t)
{
    for (int i = 0; i < 1000; i++) {
        if (rt_mutex_real_waiter(READ_ONCE(t->pi_blocked_on)))
            return true;
        yield();
    }
    return false;
}

} // namespace

KTEST(notifier, registration_waits_for_a_sleeping_walk)
{
    init_completion(&inside);
    init_completion(&go);
    atomic_set(&slow_calls, 0);
    atomic_set(&late_calls, 0);
    atomic_set(&walks_done, 0);
    atomic_set(&late_registered, 0);
    KASSERT(blocking_notifier_chain_register(&chain, &slow_nb) == 0);

    struct task_struct *w = locking_ktest::run_fifo(walker, nullptr, 10, "nb-walker");
    KASSERT(!IS_ERR(w));
    wait_for_completion(&inside);
    struct task_struct *r = locking_ktest::run_fifo(registrar, nullptr, 10, "nb-register");
    KASSERT(!IS_ERR(r));

    // The registrar must stay out while the walk sleeps inside its callback.
    KEXPECT(blocked_soon(r));
    KEXPECT_EQ(atomic_read(&late_registered), 0);
    KEXPECT_EQ(chain.head, &slow_nb);

    complete(&go);
    KEXPECT(yield_until(&walks_done, 1));
    KEXPECT(yield_until(&late_registered, 1));
    KEXPECT_EQ(walk_result, NOTIFY_OK);
    KEXPECT_EQ(atomic_read(&late_calls), 0, "a block late_registered during the walk was called by it");

    // The next walk sees both, the higher priority first.
    complete(&go);
    int nr = 0;
    KEXPECT_EQ(__blocking_notifier_call_chain(&chain, 2, nullptr, -1, &nr), NOTIFY_OK);
    KEXPECT_EQ(nr, 2);
    KEXPECT_EQ(atomic_read(&slow_calls), 2);
    KEXPECT_EQ(atomic_read(&late_calls), 1);
    KEXPECT_EQ(chain.head, &slow_nb);
    KEXPECT_EQ(slow_nb.next, &late_nb);

    KEXPECT_EQ(kthread_stop(w), 0);
    KEXPECT_EQ(kthread_stop(r), 0);
    KEXPECT_EQ(blocking_notifier_chain_unregister(&chain, &late_nb), 0);
    KEXPECT_EQ(blocking_notifier_chain_unregister(&chain, &slow_nb), 0);
    KEXPECT_EQ(blocking_notifier_chain_unregister(&chain, &slow_nb), -ENOENT);
    KEXPECT(!rwsem_is_locked(&chain.rwsem));
}
