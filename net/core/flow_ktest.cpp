// In-kernel tests of the flow cache with objects of the test's own: hits,
// generation invalidation, resolver errors, families without a key, the
// shrink at the high watermark and flushes on every CPU.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/flow.h>
#include <tovra/net_namespace.h>
#include <tovra/slab.h>
#include <tovra/kthread.h>
#include <tovra/cpumask.h>
#include <uapi/tovra/socket.h>
#include "flow_internal.h"
#include "net_ktest.h"

namespace {

struct ft_object {
    struct flow_cache_object flo;
    atomic_t refs;          // the cache's and the callers'
    bool valid;
    u32 id;
};

struct ft_state {
    atomic_t resolves;
    atomic_t deletes;
    atomic_t live;
    struct flow_cache_object *last_old;     // what the resolver got
    int fail;                               // the resolver's error, or 0
} ft;

struct flow_cache_object *ft_get(struct flow_cache_object *flo)
{
    auto *o = container_of(flo, struct ft_object, flo);
    if (!o->valid)
        return nullptr;
    atomic_inc(&o->refs);
    return flo;
}

int ft_check(struct flow_cache_object *flo)
{
    return container_of(flo, struct ft_object, flo)->valid;
}

void ft_put(struct flow_cache_object *flo)
{
    auto *o = container_of(flo, struct ft_object, flo);
    if (atomic_dec_and_test(&o->refs)) {
        atomic_dec(&ft.live);
        kfree(o);
    }
}

void ft_delete(struct flow_cache_object *flo)
{
    atomic_inc(&ft.deletes);
    ft_put(flo);
}

const struct flow_cache_ops ft_ops = {
    .get = ft_get,
    .check = ft_check,
    .delete_ = ft_delete,
};

// Returns a new object with two references: the cache's and the caller's.
struct flow_cache_object *ft_resolve(struct net *, const struct flowi *key, u16, u8,
                                     struct flow_cache_object *old, void *)
{
    atomic_inc(&ft.resolves);
    ft.last_old = old;
    if (old)
        ft_delete(old);
    if (ft.fail)
        return (struct flow_cache_object *)ERR_PTR(ft.fail);
    auto *o = (struct ft_object *)kzalloc(sizeof(struct ft_object), GFP_ATOMIC);
    if (!o)
        return (struct flow_cache_object *)ERR_PTR(-ENOMEM);
    o->flo.ops = &ft_ops;
    atomic_set(&o->refs, 2);
    o->valid = true;
    o->id = key->u.ip4.daddr;
    atomic_inc(&ft.live);
    return &o->flo;
}

struct flowi key4(u32 daddr)
{
    struct flowi fl = {};
    fl.u.ip4.daddr = daddr;
    fl.u.ip4.saddr = 0x0a000001;
    return fl;
}

struct flow_cache_object *lookup(u32 daddr, u16 family = AF_INET)
{
    struct flowi fl = key4(daddr);
    return flow_cache_lookup(&init_net, &fl, family, FLOW_DIR_OUT, ft_resolve, nullptr);
}

void put(struct flow_cache_object *flo)
{
    if (!IS_ERR_OR_NULL(flo))
        ft_put(flo);
}

// Every cached entry invalid, flushed, and its object deleted.
void flush_all()
{
    atomic_inc(&flow_cache_genid);
    flow_cache_flush();
    sleep_until([] { return atomic_read(&ft.live) == 0; }, 30);
}

struct fixture {
    fixture()
    {
        flush_all();
        memset(&ft, 0, sizeof(ft));
        migrate_disable();      // one CPU's table
    }
    ~fixture()
    {
        migrate_enable();
        flush_all();
    }
};

} // namespace

KTEST(flow_cache, hit_invalidation_and_errors)
{
    fixture f;
    struct flow_cache_object *a = lookup(1);
    KASSERT(!IS_ERR_OR_NULL(a));
    KEXPECT_EQ(atomic_read(&ft.resolves), 1);
    struct flow_cache_object *b = lookup(1);
    KEXPECT(b == a, "a hit returns the cached object");
    KEXPECT_EQ(atomic_read(&ft.resolves), 1);
    put(b);

    // A new generation: the old object is deleted, the resolver sees none.
    atomic_inc(&flow_cache_genid);
    int deletes = atomic_read(&ft.deletes);
    struct flow_cache_object *c = lookup(1);
    KEXPECT(c != a);
    KEXPECT_EQ(atomic_read(&ft.resolves), 2);
    KEXPECT(ft.last_old == nullptr);
    KEXPECT_EQ(atomic_read(&ft.deletes), deletes + 1);
    put(a);

    // An object whose get refuses is resolved again, the old one handed over.
    container_of(c, struct ft_object, flo)->valid = false;
    struct flow_cache_object *d = lookup(1);
    KEXPECT_EQ(atomic_read(&ft.resolves), 3);
    KEXPECT(ft.last_old == c);
    put(c);
    put(d);

    // A resolver error is returned and the next lookup resolves again.
    ft.fail = -EHOSTUNREACH;
    KEXPECT_EQ(PTR_ERR(lookup(2)), -EHOSTUNREACH);
    ft.fail = 0;
    struct flow_cache_object *e = lookup(2);
    KEXPECT(!IS_ERR_OR_NULL(e));
    KEXPECT_EQ(atomic_read(&ft.resolves), 5);
    put(e);
}

KTEST(flow_cache, families_without_a_key_are_not_cached)
{
    fixture f;
    for (int i = 0; i < 2; i++) {
        int deletes = atomic_read(&ft.deletes);
        struct flow_cache_object *o = lookup(3, AF_UNIX);
        KASSERT(!IS_ERR_OR_NULL(o));
        KEXPECT_EQ(atomic_read(&ft.deletes), deletes + 1, "the cache's reference dropped");
        KEXPECT_EQ(atomic_read(&container_of(o, struct ft_object, flo)->refs), 1);
        put(o);
    }
    KEXPECT_EQ(atomic_read(&ft.resolves), 2);
    KEXPECT_EQ(atomic_read(&ft.live), 0);
}

KTEST(flow_cache, shrinks_at_the_high_watermark)
{
    fixture f;
    struct flow_cache *fc = &flow_cache_global;
    struct flow_cache_percpu *fcp = this_cpu_ptr(fc->percpu);
    // One lookup draws the seed and empties the table first.
    put(lookup(0));
    for (u32 i = 1; fcp->hash_count <= fc->high_watermark; i++)
        put(lookup(i));
    KEXPECT_EQ(fcp->hash_count, fc->high_watermark + 1);
    put(lookup(0x7fffffff));
    int most = 0;
    for (unsigned int b = 0; b < flow_cache_hash_size(fc); b++) {
        int n = 0;
        struct flow_cache_entry *fle;
        hlist_for_each_entry(fle, &fcp->hash_table[b], u.hlist)
            n++;
        most = n > most ? n : most;
    }
    KEXPECT(most <= 3, "a bucket kept %d entries", most);
    KEXPECT(fcp->hash_count <= fc->low_watermark + 1, "%d", fcp->hash_count);
}

KTEST(flow_cache, flush_empties_every_cpu)
{
    flush_all();
    memset(&ft, 0, sizeof(ft));
    KASSERT(net_ktest::on_every_cpu([](int cpu) {
        for (u32 i = 0; i < 50; i++)
            put(lookup((u32)cpu * 1000 + 1 + i));
    }));
    int started = num_online_cpus();
    KEXPECT_EQ(atomic_read(&ft.live), 50 * started);

    // Still valid: a flush keeps them.
    flow_cache_flush();
    KEXPECT_EQ(atomic_read(&ft.live), 50 * started);
    atomic_inc(&flow_cache_genid);
    flow_cache_flush();
    int cpu;
    for_each_online_cpu(cpu)
        KEXPECT_EQ(per_cpu_ptr(flow_cache_global.percpu, cpu)->hash_count, 0, "cpu %d", cpu);
    KEXPECT(sleep_until([] { return atomic_read(&ft.live) == 0; }, 30));
    KEXPECT_EQ(atomic_read(&ft.deletes), 50 * started);
}

namespace {

// A resolver that tells it has begun and waits to be let go.
struct held_resolve {
    struct completion entered;
    struct completion release;
};

struct flow_cache_object *ft_resolve_held(struct net *net, const struct flowi *key, u16 family,
                                          u8 dir, struct flow_cache_object *old, void *ctx)
{
    auto *h = (held_resolve *)ctx;
    complete(&h->entered);
    wait_for_completion(&h->release);
    return ft_resolve(net, key, family, dir, old, ctx);
}

struct one_cpu_lookup {
    held_resolve *held;             // null: the plain resolver
    struct flow_cache_object *result;
    atomic_t done;
};

int one_cpu_lookup_fn(void *arg)
{
    auto *l = (one_cpu_lookup *)arg;
    struct flowi fl = key4(77);
    l->result = flow_cache_lookup(&init_net, &fl, AF_INET, FLOW_DIR_OUT,
                                  l->held ? ft_resolve_held : ft_resolve, l->held);
    atomic_set(&l->done, 1);
    return locking_ktest::wait_for_stop();
}

} // namespace

// A lookup that sleeps in its resolver holds its CPU's table: a second
// task of that CPU looking up the same flow waits, then finds the first
// one's object, where it used to resolve the half-made entry itself and
// have its object overwritten (and leaked) when the first one came back.
KTEST(flow_cache, a_second_lookup_on_the_cpu_waits_for_a_sleeping_resolver)
{
    flush_all();
    memset(&ft, 0, sizeof(ft));
    int cpu = (int)cpumask_first(cpu_online_mask);
    held_resolve held;
    init_completion(&held.entered);
    init_completion(&held.release);
    one_cpu_lookup a = { .held = &held, .result = nullptr, .done = ATOMIC_INIT(0) };
    one_cpu_lookup b = { .held = nullptr, .result = nullptr, .done = ATOMIC_INIT(0) };
    struct task_struct *ta = kthread_create(one_cpu_lookup_fn, &a, "flow_a");
    struct task_struct *tb = kthread_create(one_cpu_lookup_fn, &b, "flow_b");
    KASSERT(!IS_ERR(ta) && !IS_ERR(tb));
    get_task_struct(ta);
    get_task_struct(tb);
    kthread_bind(ta, (unsigned int)cpu);
    kthread_bind(tb, (unsigned int)cpu);
    wake_up_process(ta);
    wait_for_completion(&held.entered);
    wake_up_process(tb);
    locking_ktest::wait_until_blocked_on_or_done(
        tb, &per_cpu(flow_cache_cpu_lock, cpu).lock.lock, &b.done);
    bool b_went_past = atomic_read(&b.done);
    complete(&held.release);
    KEXPECT(sleep_until([&] { return atomic_read(&a.done) && atomic_read(&b.done); }, 60));
    kthread_stop(ta);
    kthread_stop(tb);
    put_task_struct(ta);
    put_task_struct(tb);

    KEXPECT(!b_went_past, "the second lookup ran while the first slept in its resolver");
    KEXPECT(!IS_ERR_OR_NULL(a.result));
    KEXPECT(b.result == a.result, "the second lookup got %p, not the cached %p", b.result,
            a.result);
    KEXPECT_EQ(atomic_read(&ft.resolves), 1);
    put(a.result);
    put(b.result);
    flush_all();
    KEXPECT_EQ(atomic_read(&ft.live), 0, "an object the cache lost was never deleted");
}
