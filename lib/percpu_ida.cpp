// Per-CPU tag allocator. Everything runs under this CPU's local lock
// irq_off_lock, which pins the caller to its CPU; a cache's own lock keeps
// stealing CPUs out, and the pool lock covers the global stack and stealing.
#include <tovra/percpu_ida.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/percpu.h>
#include <tovra/sched.h>
#include <tovra/locallock.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/bug.h>

extern "C" {

DEFINE_LOCAL_IRQ_LOCK(irq_off_lock);

// Moves nr tags from the top of src to the top of dst.
static inline void move_tags(unsigned int *dst, unsigned int *dst_nr, unsigned int *src,
                             unsigned int *src_nr, unsigned int nr)
{
    *src_nr -= nr;
    memcpy(dst + *dst_nr, src + *src_nr, sizeof(unsigned int) * nr);
    *dst_nr += nr;
}

// Takes a whole cache of another CPU, going round from the last one stolen
// from, while enough caches may hold tags for that to pay: with few, the
// tags would only bounce between CPUs. Pool lock held.
static void steal_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
    unsigned int cpu = pool->cpu_last_stolen;

    for (unsigned int cpus_have_tags = cpumask_weight(&pool->cpus_have_tags);
         cpus_have_tags * pool->percpu_max_size > pool->nr_tags / 2; cpus_have_tags--) {
        cpu = cpumask_next((int)cpu, &pool->cpus_have_tags);
        if (cpu >= (unsigned int)nr_cpu_ids) {
            cpu = cpumask_first(&pool->cpus_have_tags);
            BUG_ON(cpu >= (unsigned int)nr_cpu_ids);
        }
        pool->cpu_last_stolen = cpu;
        struct percpu_ida_cpu *remote = per_cpu_ptr(pool->tag_cpu, cpu);
        cpumask_clear_cpu((int)cpu, &pool->cpus_have_tags);
        if (remote == tags)
            continue;

        spin_lock(&remote->lock);
        if (remote->nr_free) {
            memcpy(tags->freelist, remote->freelist, sizeof(unsigned int) * remote->nr_free);
            tags->nr_free = remote->nr_free;
            remote->nr_free = 0;
        }
        spin_unlock(&remote->lock);
        if (tags->nr_free)
            break;
    }
}

// Pool lock held.
static inline void alloc_global_tags(struct percpu_ida *pool, struct percpu_ida_cpu *tags)
{
    move_tags(tags->freelist, &tags->nr_free, pool->freelist, &pool->nr_free,
              min(pool->nr_free, pool->percpu_batch_size));
}

static inline int alloc_local_tag(struct percpu_ida_cpu *tags)
{
    int tag = -ENOSPC;

    spin_lock(&tags->lock);
    if (tags->nr_free)
        tag = (int)tags->freelist[--tags->nr_free];
    spin_unlock(&tags->lock);
    return tag;
}

int percpu_ida_alloc(struct percpu_ida *pool, int state)
{
    unsigned long flags;
    DEFINE_WAIT(wait);
    int tag;

    local_lock_irqsave(irq_off_lock, flags);
    struct percpu_ida_cpu *tags = this_cpu_ptr(pool->tag_cpu);
    tag = alloc_local_tag(tags);
    if (likely(tag >= 0)) {
        local_unlock_irqrestore(irq_off_lock, flags);
        return tag;
    }

    for (;;) {
        spin_lock(&pool->lock);
        // Queued before looking: a free that sets a mask bit after the
        // look wakes us.
        if (state != TASK_RUNNING)
            prepare_to_wait(&pool->wait, &wait, state);
        if (!tags->nr_free)
            alloc_global_tags(pool, tags);
        if (!tags->nr_free)
            steal_tags(pool, tags);
        if (tags->nr_free) {
            tag = (int)tags->freelist[--tags->nr_free];
            if (tags->nr_free)
                cpumask_set_cpu(smp_processor_id(), &pool->cpus_have_tags);
        }
        spin_unlock(&pool->lock);
        local_unlock_irqrestore(irq_off_lock, flags);

        if (tag >= 0 || state == TASK_RUNNING)
            break;
        if (signal_pending_state(state, current)) {
            tag = -ERESTARTSYS;
            break;
        }
        schedule();

        // The task may wake on another CPU.
        local_lock_irqsave(irq_off_lock, flags);
        tags = this_cpu_ptr(pool->tag_cpu);
    }
    if (state != TASK_RUNNING)
        finish_wait(&pool->wait, &wait);
    return tag;
}
EXPORT_SYMBOL_GPL(percpu_ida_alloc);

void percpu_ida_free(struct percpu_ida *pool, unsigned int tag)
{
    unsigned long flags;
    unsigned int nr_free;

    BUG_ON(tag >= pool->nr_tags);

    local_lock_irqsave(irq_off_lock, flags);
    struct percpu_ida_cpu *tags = this_cpu_ptr(pool->tag_cpu);

    spin_lock(&tags->lock);
    tags->freelist[tags->nr_free++] = tag;
    nr_free = tags->nr_free;
    spin_unlock(&tags->lock);

    if (nr_free == 1) {
        cpumask_set_cpu(smp_processor_id(), &pool->cpus_have_tags);
        wake_up(&pool->wait);
    }
    if (nr_free == pool->percpu_max_size) {
        spin_lock(&pool->lock);
        // Somebody may have stolen the cache meanwhile.
        if (tags->nr_free == pool->percpu_max_size) {
            move_tags(pool->freelist, &pool->nr_free, tags->freelist, &tags->nr_free,
                      pool->percpu_batch_size);
            wake_up(&pool->wait);
        }
        spin_unlock(&pool->lock);
    }
    local_unlock_irqrestore(irq_off_lock, flags);
}
EXPORT_SYMBOL_GPL(percpu_ida_free);

static unsigned int freelist_order(unsigned int nr_tags)
{
    return get_order((unsigned long)nr_tags * sizeof(unsigned int));
}

void percpu_ida_destroy(struct percpu_ida *pool)
{
    free_percpu(pool->tag_cpu);
    pool->tag_cpu = nullptr;
    if (pool->freelist)
        free_pages((unsigned long)pool->freelist, freelist_order(pool->nr_tags));
    pool->freelist = nullptr;
}
EXPORT_SYMBOL_GPL(percpu_ida_destroy);

// The stack and every cache must be addressable in 32 bits: larger counts
// are refused rather than wrapped.
int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
                      unsigned long batch_size)
{
    const unsigned long max_entries = ULONG_MAX / sizeof(unsigned int) / 2;

    memset(pool, 0, sizeof(*pool));
    init_waitqueue_head(&pool->wait);
    spin_lock_init(&pool->lock);
    pool->nr_tags = (unsigned int)nr_tags;
    pool->percpu_max_size = (unsigned int)max_size;
    pool->percpu_batch_size = (unsigned int)batch_size;

    if (nr_tags > (1UL << 31)) {
        pr_err("percpu_ida_init(): nr_tags too large\n");
        return -EINVAL;
    }
    // A batch larger than a cache would move tags the cache does not hold;
    // an empty batch would never refill a cache nor empty a full one, which
    // the next free would overrun (as the first overruns a cache of none).
    if (!batch_size || batch_size > max_size || nr_tags > max_entries || max_size > max_entries)
        return -EINVAL;

    pool->freelist = (unsigned int *)__get_free_pages(GFP_KERNEL, freelist_order(pool->nr_tags));
    if (!pool->freelist)
        return -ENOMEM;
    for (unsigned int i = 0; i < pool->nr_tags; i++)
        pool->freelist[i] = i;
    pool->nr_free = pool->nr_tags;

    pool->tag_cpu = (struct percpu_ida_cpu *)__alloc_percpu(
        sizeof(struct percpu_ida_cpu) + max_size * sizeof(unsigned int), sizeof(unsigned int));
    if (!pool->tag_cpu) {
        percpu_ida_destroy(pool);
        return -ENOMEM;
    }
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        spin_lock_init(&per_cpu_ptr(pool->tag_cpu, cpu)->lock);
    pool->cpu_last_stolen = 0;
    return 0;
}
EXPORT_SYMBOL_GPL(__percpu_ida_init);

int percpu_ida_for_each_free(struct percpu_ida *pool, percpu_ida_cb fn, void *data)
{
    unsigned long flags;
    unsigned int cpu;
    int err = 0;

    local_lock_irqsave(irq_off_lock, flags);
    for_each_possible_cpu(cpu) {
        struct percpu_ida_cpu *remote = per_cpu_ptr(pool->tag_cpu, cpu);
        spin_lock(&remote->lock);
        for (unsigned int i = 0; i < remote->nr_free && !err; i++)
            err = fn(remote->freelist[i], data);
        spin_unlock(&remote->lock);
        if (err)
            break;
    }
    if (!err) {
        spin_lock(&pool->lock);
        for (unsigned int i = 0; i < pool->nr_free && !err; i++)
            err = fn(pool->freelist[i], data);
        spin_unlock(&pool->lock);
    }
    local_unlock_irqrestore(irq_off_lock, flags);
    return err;
}
EXPORT_SYMBOL_GPL(percpu_ida_for_each_free);

unsigned int percpu_ida_free_tags(struct percpu_ida *pool, int cpu)
{
    if (cpu == nr_cpu_ids)
        return pool->nr_free;
    if (cpu < 0 || cpu > nr_cpu_ids)
        return 0;
    return per_cpu_ptr(pool->tag_cpu, cpu)->nr_free;
}
EXPORT_SYMBOL_GPL(percpu_ida_free_tags);

} // extern "C"
