// A waiting mempool allocation: with the allocator failing and the reserve
// taken, it sleeps until an element comes back and then gets that one.
#include <tovra/ktest.h>
#include <tovra/mempool.h>
#include <tovra/ktest_threads.h>

namespace {

void *failing_alloc(gfp_t gfp, void *data)
{
    // Only the reserve's first fill succeeds.
    auto *budget = (int *)data;
    static long storage[4];
    return (*budget)-- > 0 ? &storage[*budget] : nullptr;
}

void noop_free(void *element, void *data) {}

struct pool_waiter {
    mempool_t *pool;
    atomic_t started;
    void *got;
};

int pool_waiter_fn(void *data)
{
    auto *w = (struct pool_waiter *)data;
    atomic_inc(&w->started);
    w->got = mempool_alloc(w->pool, GFP_KERNEL);
    return wait_for_stop();
}

} // namespace

KTEST(mempool, waiting_allocation_gets_the_returned_element)
{
    static int budget = 1;
    static struct pool_waiter w;
    mempool_t *pool = mempool_create(1, failing_alloc, noop_free, &budget);
    KASSERT(pool);
    void *first = mempool_alloc(pool, GFP_KERNEL);
    KEXPECT(first != nullptr);
    KEXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);

    w.pool = pool;
    w.got = nullptr;
    atomic_set(&w.started, 0);
    struct task_struct *t = kthread_run(pool_waiter_fn, &w, "mempool-waiter");
    KASSERT(!IS_ERR(t));
    KEXPECT(yield_until(&w.started, 1));
    yield_some();
    KEXPECT_EQ(w.got, nullptr);

    mempool_free(first, pool);
    kthread_stop(t);
    KEXPECT_EQ(w.got, first);
    mempool_free(w.got, pool);
    mempool_destroy(pool);
}
