// The flow cache: per-CPU hash tables of resolved policy objects per flow,
// invalidated in bulk by the generation number and lazily removed on
// lookup, shrinking, flushes and reseeding.
#include <tovra/flow.h>
#include <tovra/list.h>
#include <tovra/jhash.h>
#include <tovra/string.h>
#include <tovra/random.h>
#include <tovra/slab.h>
#include <tovra/percpu.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/interrupt.h>
#include <tovra/bottom_half.h>
#include <tovra/completion.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>
#include <tovra/timer.h>
#include <tovra/notifier.h>
#include <tovra/printk.h>
#include <tovra/panic.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <uapi/tovra/socket.h>
#include "flow_internal.h"

// Maps a flow key to a resolved object through one hash table per CPU, so that flow_cache_lookup
// calls the resolver only when the table has no current answer. Incrementing flow_cache_genid
// makes the stored entries stale without freeing them; a later lookup refills a stale entry, and a
// shrink or a flush unlinks it. Unlinked entries go through one global list to a work item, which
// destroys them outside the table's lock. Tables are changed under flow_cache_cpu_lock. The init
// path allocates them, starts the reseed timer and hooks CPU hotplug.
static_assert(sizeof(struct flow_cache_entry) == 84);

extern "C" {
atomic_t flow_cache_genid = ATOMIC_INIT(0);
EXPORT_SYMBOL(flow_cache_genid);
struct flow_cache flow_cache_global;
}

static struct kmem_cache *flow_cachep;
DEFINE_LOCAL_IRQ_LOCK(flow_cache_cpu_lock);
extern "C" {
LIST_HEAD(flow_cache_gc_list);
// Shrinks and flushes on different CPUs add to the same list, some of them from a tasklet, so the
// lock is global and is taken with bottom halves off.
DEFINE_SPINLOCK(flow_cache_gc_lock);
}

// Only raises a flag for each possible CPU and rearms the timer. The seed itself is drawn by that
// CPU's next lookup, because changing it means emptying the table under that CPU's lock.
static void flow_cache_new_hashrnd(unsigned long arg)
{
    auto *fc = (struct flow_cache *)arg;
    int i;
    for_each_possible_cpu(i)
        per_cpu_ptr(fc->percpu, i)->hash_rnd_recalc = 1;
    mod_timer(&fc->rnd_timer, jiffies + FLOW_CACHE_RESEED_INTERVAL);
}

static bool flow_entry_valid(const struct flow_cache_entry *fle)
{
    if (atomic_read(&flow_cache_genid) != (int)fle->genid)
        return false;
    // A null object is a cached answer too, so such an entry is judged by its generation alone.
    if (fle->object && !fle->object->ops->check(fle->object))
        return false;
    return true;
}

static void flow_entry_kill(struct flow_cache_entry *fle)
{
    if (fle->object)
        fle->object->ops->delete_(fle->object);
    kmem_cache_free(flow_cachep, fle);
}

static void flow_cache_gc_task(struct work_struct *)
{
    LIST_HEAD(gc_list);
    spin_lock_bh(&flow_cache_gc_lock);
    // Moving the whole list to a local head keeps the lock short and lets the object callbacks run
    // without it. Entries queued meanwhile land on the emptied global list and schedule the work
    // again.
    list_splice_tail_init(&flow_cache_gc_list, &gc_list);
    spin_unlock_bh(&flow_cache_gc_lock);

    struct flow_cache_entry *fce, *n;
    list_for_each_entry_safe(fce, n, &gc_list, u.gc_list)
        flow_entry_kill(fce);
}
extern "C" {
DECLARE_WORK(flow_cache_gc_work, flow_cache_gc_task);
}

// Lowers hash_count for the whole batch, so callers must not adjust it themselves. With deleted at
// 0 the list is empty, and neither the lock nor the work is touched.
static void flow_cache_queue_garbage(struct flow_cache_percpu *fcp, int deleted,
                                     struct list_head *gc_list)
{
    if (deleted) {
        fcp->hash_count -= deleted;
        spin_lock_bh(&flow_cache_gc_lock);
        list_splice_tail(gc_list, &flow_cache_gc_list);
        spin_unlock_bh(&flow_cache_gc_lock);
        schedule_work(&flow_cache_gc_work);
    }
}

// Keeps the first shrink_to valid entries of each bucket. The caller holds
// the table's CPU lock.
static void __flow_cache_shrink(struct flow_cache *fc, struct flow_cache_percpu *fcp,
                                int shrink_to)
{
    LIST_HEAD(gc_list);
    int deleted = 0;
    for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++) {
        int saved = 0;
        struct hlist_node *tmp;
        struct flow_cache_entry *fle;
        hlist_for_each_entry_safe(fle, tmp, &fcp->hash_table[i], u.hlist) {
            // Lookups insert at the head of a bucket, so the entries kept are the most recently
            // added ones. With shrink_to 0 the first test fails at once and the bucket is emptied
            // without calling any object's check.
            if (saved < shrink_to && flow_entry_valid(fle)) {
                saved++;
            } else {
                deleted++;
                // Both list nodes live in the union u, so the entry must leave the hash chain
                // before gc_list overwrites its links. The iterator has already saved the next
                // entry in tmp.
                hlist_del(&fle->u.hlist);
                list_add_tail(&fle->u.gc_list, &gc_list);
            }
        }
    }
    flow_cache_queue_garbage(fcp, deleted, &gc_list);
}

static void flow_cache_shrink(struct flow_cache *fc, struct flow_cache_percpu *fcp)
{
    // low_watermark is twice the number of buckets, so this gives 2 per bucket, however unevenly
    // the entries are spread.
    int shrink_to = fc->low_watermark / (int)flow_cache_hash_size(fc);
    __flow_cache_shrink(fc, fcp, shrink_to);
}

// An entry's bucket depends on the seed. After a change the old entries would sit in buckets where
// no lookup searches for them, so the table is emptied in the same step.
static void flow_new_hash_rnd(struct flow_cache *fc, struct flow_cache_percpu *fcp)
{
    get_random_bytes(&fcp->hash_rnd, sizeof(u32));
    fcp->hash_rnd_recalc = 0;
    __flow_cache_shrink(fc, fcp, 0);
}

static u32 flow_hash_code(struct flow_cache *fc, struct flow_cache_percpu *fcp,
                          const struct flowi *key, size_t keysize)
{
    const u32 *k = (const u32 *)key;
    const u32 length = (u32)(keysize * sizeof(u32) / sizeof(u32));
    // The mask picks a valid bucket evenly only while the table size is a power of two.
    return jhash2(k, length, fcp->hash_rnd) & (flow_cache_hash_size(fc) - 1);
}

// keysize counts 32-bit words, not bytes. Padding inside those words takes part here and in the
// hash, so equal flows must have it filled alike.
static bool flow_key_equal(const struct flowi *key1, const struct flowi *key2, size_t keysize)
{
    const u32 *k1 = (const u32 *)key1, *k2 = (const u32 *)key2;
    for (size_t i = 0; i < keysize; i++)
        if (k1[i] != k2[i])
            return false;
    return true;
}

// Words of struct flowi that form the key of a family; 0: not cached.
static size_t flow_key_size(u16 family)
{
    switch (family) {
    case AF_INET:
        return sizeof(struct flowi4) / sizeof(u32);
    case AF_INET6:
        return sizeof(struct flowi6) / sizeof(u32);
    case 12:    // DECnet
        return sizeof(struct flowidn) / sizeof(u32);
    default:
        return 0;
    }
}

extern "C" struct flow_cache_object *flow_cache_lookup(struct net *net, const struct flowi *key,
                                                       u16 family, u8 dir,
                                                       flow_resolve_t resolver, void *ctx)
{
    struct flow_cache *fc = &flow_cache_global;
    struct flow_cache_entry *fle = nullptr, *tfle;
    struct flow_cache_object *flo;
    size_t keysize;
    unsigned int hash;

    local_bh_disable();
    // Held across the resolver, which may sleep: another task of this CPU
    // would otherwise find the entry half made, or free it meanwhile.
    local_lock(flow_cache_cpu_lock);
    struct flow_cache_percpu *fcp = this_cpu_ptr(fc->percpu);
    flo = nullptr;

    keysize = flow_key_size(family);
    if (!keysize || !fcp->hash_table)
        goto nocache;

    // Acts on the timer's flag before the hash is taken, so that the bucket searched and filled
    // below belongs to the new seed.
    if (fcp->hash_rnd_recalc)
        flow_new_hash_rnd(fc, fcp);

    hash = flow_hash_code(fc, fcp, key, keysize);
    hlist_for_each_entry(tfle, &fcp->hash_table[hash], u.hlist) {
        // The family is tested before the key: a stored key has only its first keysize words
        // filled in, and keysize depends on the family.
        if (tfle->net == net && tfle->family == family && tfle->dir == dir &&
            flow_key_equal(key, &tfle->key, keysize)) {
            fle = tfle;
            break;
        }
    }

    if (!fle) {
        // The limit is four times the number of buckets: with 1024 buckets, a miss that finds 4097
        // entries shrinks the table. This happens before the new entry is linked, so it cannot be
        // removed itself.
        if (fcp->hash_count > fc->high_watermark)
            flow_cache_shrink(fc, fcp);
        // A failed allocation is not an error: fle stays null and the resolver's answer is
        // returned without being cached.
        fle = (struct flow_cache_entry *)kmem_cache_alloc(flow_cachep, GFP_ATOMIC);
        if (fle) {
            fle->net = net;
            fle->family = family;
            fle->dir = dir;
            memcpy(&fle->key, key, keysize * sizeof(u32));
            fle->object = nullptr;
            hlist_add_head(&fle->u.hlist, &fcp->hash_table[hash]);
            fcp->hash_count++;
        }
    } else if ((int)fle->genid == atomic_read(&flow_cache_genid)) {
        flo = fle->object;
        // A current entry without an object is a remembered null, returned without asking the
        // resolver.
        if (!flo)
            goto ret_object;
        // If get returns null, the object stays in the entry and is handed to the resolver below
        // as the old object.
        flo = flo->ops->get(flo);
        if (flo)
            goto ret_object;
    } else if (fle->object) {
        // An object from another generation is released here instead, so the resolver starts from
        // null.
        flo = fle->object;
        flo->ops->delete_(flo);
        fle->object = nullptr;
    }

nocache:
    flo = nullptr;
    if (fle) {
        // The old object passes to the resolver, and the entry forgets it first so that it is not
        // released a second time from here.
        flo = fle->object;
        fle->object = nullptr;
    }
    flo = resolver(net, key, family, dir, flo, ctx);
    if (fle) {
        // Null answers are stamped too, which makes them cacheable. An error leaves the object
        // null and the stamp one behind: 7 becomes 6, and 0 wraps to 0xffffffff, which still
        // differs from the current generation.
        fle->genid = (u32)atomic_read(&flow_cache_genid);
        if (!IS_ERR(flo))
            fle->object = flo;
        else
            fle->genid--;       // resolve again next time
    } else {
        // Nothing keeps it: drop the cache's reference the resolver gave.
        if (!IS_ERR_OR_NULL(flo))
            flo->ops->delete_(flo);
    }
ret_object:
    local_unlock(flow_cache_cpu_lock);
    local_bh_enable();
    return flo;
}
EXPORT_SYMBOL(flow_cache_lookup);

// Cleans the table of the CPU it runs on, as a tasklet or called directly by flow_cache_flush.
// Valid entries stay, so a flush after a generation change is what clears the old ones.
static void flow_cache_flush_tasklet(unsigned long data)
{
    auto *info = (struct flow_flush_info *)data;
    struct flow_cache *fc = info->cache;
    LIST_HEAD(gc_list);
    int deleted = 0;

    local_lock(flow_cache_cpu_lock);
    struct flow_cache_percpu *fcp = this_cpu_ptr(fc->percpu);

    for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++) {
        struct hlist_node *tmp;
        struct flow_cache_entry *fle;
        hlist_for_each_entry_safe(fle, tmp, &fcp->hash_table[i], u.hlist) {
            if (flow_entry_valid(fle))
                continue;
            deleted++;
            hlist_del(&fle->u.hlist);
            list_add_tail(&fle->u.gc_list, &gc_list);
        }
    }
    flow_cache_queue_garbage(fcp, deleted, &gc_list);
    local_unlock(flow_cache_cpu_lock);
    // Must come last: info lives on the stack of flow_cache_flush, which may return once the count
    // reaches zero.
    if (atomic_dec_and_test(&info->cpuleft))
        complete(&info->completion);
}

// Whether this CPU's table holds anything.
static bool flow_cache_percpu_empty(struct flow_cache *fc, int cpu)
{
    struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, cpu);
    if (!fcp->hash_table)
        return true;
    for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++)
        if (!hlist_empty(&fcp->hash_table[i]))
            return false;
    return true;
}

// Runs on each CPU in the mask and only queues the tasklet, so the table is walked later, in
// bottom-half context on the same CPU.
static void flow_cache_flush_per_cpu(void *data)
{
    auto *info = (struct flow_flush_info *)data;
    struct tasklet_struct *tasklet = &this_cpu_ptr(info->cache->percpu)->flush_tasklet;
    tasklet->data = (unsigned long)info;
    tasklet_schedule(tasklet);
}

// Admits one flush at a time, because each CPU has a single flush_tasklet whose data points at the
// current flush's info.
static DEFINE_MUTEX(flow_flush_sem);

extern "C" void flow_cache_flush(void)
{
    struct flow_flush_info info;
    cpumask_var_t mask;
    int i, self;

    if (!zalloc_cpumask_var(&mask, GFP_KERNEL))
        return;
    // Keeps CPUs from going offline with their tasklet still to run, which would leave the wait
    // below unfinished.
    get_online_cpus();
    mutex_lock(&flow_flush_sem);
    info.cache = &flow_cache_global;
    for_each_online_cpu(i)
        if (!flow_cache_percpu_empty(info.cache, i))
            cpumask_set_cpu(i, mask);
    if (cpumask_empty(mask))
        goto done;

    // The count includes this CPU and must be set before the first callback can lower it.
    atomic_set(&info.cpuleft, (int)cpumask_weight(mask));
    init_completion(&info.completion);

    // With bottom halves off the task stays on this CPU, so the one taken out of the mask is the
    // one cleaned directly below.
    local_bh_disable();
    self = cpumask_test_and_clear_cpu(smp_processor_id(), mask);
    on_each_cpu_mask(mask, flow_cache_flush_per_cpu, &info, false);
    if (self)
        flow_cache_flush_tasklet((unsigned long)&info);
    local_bh_enable();

    wait_for_completion(&info.completion);
done:
    mutex_unlock(&flow_flush_sem);
    put_online_cpus();
    free_cpumask_var(mask);
}
EXPORT_SYMBOL(flow_cache_flush);

static void flow_cache_flush_task(struct work_struct *)
{
    flow_cache_flush();
}
extern "C" {
DECLARE_WORK(flow_cache_flush_work, flow_cache_flush_task);
}

// For callers that may not sleep, as flow_cache_flush blocks on a mutex and a completion. Requests
// made while the work is pending merge into one run.
extern "C" void flow_cache_flush_deferred(void)
{
    schedule_work(&flow_cache_flush_work);
}
EXPORT_SYMBOL(flow_cache_flush_deferred);

static int flow_cache_cpu_prepare(struct flow_cache *fc, int cpu)
{
    struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, cpu);
    size_t sz = sizeof(struct hlist_head) * flow_cache_hash_size(fc);
    // A table outlives its CPU going down, when it is only emptied, so a returning CPU reuses it.
    // A new one has its flag set, and the first lookup draws the seed.
    if (!fcp->hash_table) {
        fcp->hash_table = (struct hlist_head *)kzalloc_node(sz, GFP_KERNEL, cpu_to_node(cpu));
        if (!fcp->hash_table) {
            pr_err("NET: failed to allocate flow cache sz %zu\n", sz);
            return -ENOMEM;
        }
        fcp->hash_rnd_recalc = 1;
        fcp->hash_count = 0;
        tasklet_init(&fcp->flush_tasklet, flow_cache_flush_tasklet, 0);
    }
    return 0;
}

extern "C" int flow_cache_cpu(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    struct flow_cache *fc = container_of(nfb, struct flow_cache, hotcpu_notifier);
    int cpu = (int)(unsigned long)hcpu;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE_FROZEN: {
        int res = flow_cache_cpu_prepare(fc, cpu);
        if (res)
            return notifier_from_errno(res);
        break;
    }
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        // Nobody runs on it: its table can be emptied from here.
        local_lock_on(flow_cache_cpu_lock, cpu);
        __flow_cache_shrink(fc, per_cpu_ptr(fc->percpu, cpu), 0);
        local_unlock_on(flow_cache_cpu_lock, cpu);
        break;
    }
    return NOTIFY_OK;
}

static int flow_cache_init(struct flow_cache *fc)
{
    int i;
    fc->hash_shift = 10;
    fc->low_watermark = 2 * flow_cache_hash_size(fc);
    fc->high_watermark = 4 * flow_cache_hash_size(fc);

    fc->percpu = alloc_percpu(struct flow_cache_percpu);
    if (!fc->percpu)
        return -ENOMEM;

    get_online_cpus();
    for_each_online_cpu(i) {
        if (flow_cache_cpu_prepare(fc, i))
            goto err;
    }
    fc->hotcpu_notifier = (struct notifier_block){ .notifier_call = flow_cache_cpu };
    __register_cpu_notifier(&fc->hotcpu_notifier);
    put_online_cpus();

    setup_timer(&fc->rnd_timer, flow_cache_new_hashrnd, (unsigned long)fc);
    fc->rnd_timer.expires = jiffies + FLOW_CACHE_RESEED_INTERVAL;
    add_timer(&fc->rnd_timer);
    return 0;

err:
    // The loop above may have stopped at any CPU, so all possible ones are visited and those
    // without a table pass null to kfree.
    for_each_possible_cpu(i) {
        struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, i);
        kfree(fcp->hash_table);
        fcp->hash_table = nullptr;
    }
    put_online_cpus();
    free_percpu(fc->percpu);
    fc->percpu = nullptr;
    return -ENOMEM;
}

extern "C" int __init flow_cache_init_global(void)
{
    // SLAB_PANIC stops the boot on failure, so the result is not tested.
    flow_cachep = kmem_cache_create("flow_cache", sizeof(struct flow_cache_entry), 0,
                                    SLAB_PANIC, nullptr);
    return flow_cache_init(&flow_cache_global);
}
device_initcall(flow_cache_init_global);
