// Interrupt descriptors: the number space, its allocation, the map from
// number to descriptor, the descriptor lock helpers and the per-CPU counts.
#include "internals.h"
#include <tovra/bitmap.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/io_apic.h>

// The map from number to descriptor: a fixed top level of chunk pointers,
// each chunk a small array of descriptor pointers. Chunks are created under
// sparse_irq_lock and never freed, so a lookup needs no lock: it reads two
// published pointers. The start-up descriptors are created before the
// general tree code is usable, which is why this is not a radix tree.
#define IRQ_MAP_CHUNK_BITS 6
#define IRQ_MAP_CHUNK      (1U << IRQ_MAP_CHUNK_BITS)
#define IRQ_MAP_CHUNKS     DIV_ROUND_UP(IRQ_BITMAP_BITS, IRQ_MAP_CHUNK)

extern "C" {

int nr_irqs = NR_IRQS;
EXPORT_SYMBOL_GPL(nr_irqs);

// Guards allocated_irqs, nr_irqs and irq_desc_tree's writers.
DEFINE_MUTEX(sparse_irq_lock);
DECLARE_BITMAP(allocated_irqs, IRQ_BITMAP_BITS);
struct irq_desc **irq_desc_tree[IRQ_MAP_CHUNKS];

struct cpumask irq_default_affinity;

}

namespace irq_detail {
unsigned int desc_alloc_fail_after;
}

namespace {

// Owner: sparse_irq_lock. 0, or -ENOMEM when the chunk cannot be made.
int irq_insert_desc(unsigned int irq, struct irq_desc *desc)
{
    struct irq_desc **chunk = irq_desc_tree[irq >> IRQ_MAP_CHUNK_BITS];
    if (!chunk) {
        chunk = (struct irq_desc **)kzalloc(IRQ_MAP_CHUNK * sizeof(*chunk), GFP_KERNEL);
        if (!chunk)
            return -ENOMEM;
        smp_store_release(&irq_desc_tree[irq >> IRQ_MAP_CHUNK_BITS], chunk);
    }
    smp_store_release(&chunk[irq & (IRQ_MAP_CHUNK - 1)], desc);
    return 0;
}

// Owner: sparse_irq_lock.
void irq_delete_desc(unsigned int irq)
{
    struct irq_desc **chunk = irq_desc_tree[irq >> IRQ_MAP_CHUNK_BITS];
    if (chunk)
        WRITE_ONCE(chunk[irq & (IRQ_MAP_CHUNK - 1)], nullptr);
}

} // namespace

extern "C" {

static void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node,
                              struct module *owner)
{
    desc->irq_data.irq = irq;
    desc->irq_data.chip = &no_irq_chip;
    desc->irq_data.chip_data = nullptr;
    desc->irq_data.handler_data = nullptr;
    desc->irq_data.msi_desc = nullptr;
    irq_settings_clr_and_set(desc, ~0U, 0);
    irqd_set(&desc->irq_data, IRQD_IRQ_DISABLED);
    desc->handle_irq = handle_bad_irq;
    desc->depth = 1;
    desc->irq_count = 0;
    desc->irqs_unhandled = 0;
    desc->name = nullptr;
    desc->owner = owner;
    int cpu;
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(desc->kstat_irqs, cpu) = 0;
    desc->irq_data.node = node;
    cpumask_copy(desc->irq_data.affinity, &irq_default_affinity);
    cpumask_clear(desc->pending_mask);
}

static struct irq_desc *alloc_desc(int irq, int node, struct module *owner)
{
    if (irq_detail::desc_alloc_fail_after && --irq_detail::desc_alloc_fail_after == 0)
        return nullptr;
    struct irq_desc *desc = (struct irq_desc *)kzalloc_node(sizeof(*desc), GFP_KERNEL, node);
    if (!desc)
        return nullptr;
    desc->kstat_irqs = alloc_percpu(unsigned int);
    if (!desc->kstat_irqs) {
        kfree(desc);
        return nullptr;
    }
    raw_spin_lock_init(&desc->lock);
    init_waitqueue_head(&desc->wait_for_threads);
    desc_set_defaults(irq, desc, node, owner);
    return desc;
}

static void free_desc(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    unregister_irq_proc(irq, desc);
    {
        mutex_guard g(&sparse_irq_lock);
        irq_delete_desc(irq);
    }
    // Lookups run without a lock: let readers that found it finish.
    synchronize_rcu();
    free_percpu(desc->kstat_irqs);
    kfree(desc->percpu_enabled);
    kfree(desc);
}

// Creates the descriptors of a run whose bits the caller set; on failure
// nothing of the run is left behind.
static int alloc_descs(unsigned int start, unsigned int cnt, int node, struct module *owner)
{
    for (unsigned int i = 0; i < cnt; i++) {
        struct irq_desc *desc = alloc_desc(start + i, node, owner);
        int err = -ENOMEM;
        if (desc) {
            mutex_guard g(&sparse_irq_lock);
            err = irq_insert_desc(start + i, desc);
        }
        if (err) {
            if (desc) {
                free_percpu(desc->kstat_irqs);
                kfree(desc);
            }
            while (i--)
                free_desc(start + i);
            mutex_guard g(&sparse_irq_lock);
            bitmap_clear(allocated_irqs, start, cnt);
            return -ENOMEM;
        }
    }
    return start;
}

struct irq_desc *irq_to_desc(unsigned int irq)
{
    if (irq >= IRQ_BITMAP_BITS)
        return nullptr;
    struct irq_desc **chunk = smp_load_acquire(&irq_desc_tree[irq >> IRQ_MAP_CHUNK_BITS]);
    if (!chunk)
        return nullptr;
    return smp_load_acquire(&chunk[irq & (IRQ_MAP_CHUNK - 1)]);
}
EXPORT_SYMBOL(irq_to_desc);

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner)
{
    if (!cnt)
        return -EINVAL;
    if (irq >= 0) {
        if (from > (unsigned int)irq)
            return -EINVAL;
        from = irq;
    }

    mutex_lock(&sparse_irq_lock);
    int ret = -ENOMEM;
    unsigned long start = bitmap_find_next_zero_area(allocated_irqs, IRQ_BITMAP_BITS, from, cnt, 0);
    if (irq >= 0 && (unsigned long)irq + cnt <= IRQ_BITMAP_BITS && start != (unsigned long)irq) {
        ret = -EEXIST;
        goto err;
    }
    // A run that does not fit comes back as its end, beyond the bitmap.
    if (start >= IRQ_BITMAP_BITS || start + cnt > IRQ_BITMAP_BITS)
        goto err;
    if (start + cnt > (unsigned long)nr_irqs)
        nr_irqs = start + cnt;
    bitmap_set(allocated_irqs, start, cnt);
    mutex_unlock(&sparse_irq_lock);
    return alloc_descs(start, cnt, node, owner);

err:
    mutex_unlock(&sparse_irq_lock);
    return ret;
}
EXPORT_SYMBOL_GPL(__irq_alloc_descs);

void irq_free_descs(unsigned int from, unsigned int cnt)
{
    if (from >= (unsigned int)nr_irqs || cnt > (unsigned int)nr_irqs - from)
        return;
    for (unsigned int i = 0; i < cnt; i++)
        free_desc(from + i);
    mutex_guard g(&sparse_irq_lock);
    bitmap_clear(allocated_irqs, from, cnt);
}
EXPORT_SYMBOL_GPL(irq_free_descs);

int irq_reserve_irqs(unsigned int from, unsigned int cnt)
{
    if (!cnt || from > (unsigned int)nr_irqs || cnt > (unsigned int)nr_irqs - from)
        return -EINVAL;
    mutex_guard g(&sparse_irq_lock);
    unsigned long start = bitmap_find_next_zero_area(allocated_irqs, nr_irqs, from, cnt, 0);
    if (start != from)
        return -EEXIST;
    bitmap_set(allocated_irqs, start, cnt);
    return 0;
}

unsigned int irq_get_next_irq(unsigned int offset)
{
    return find_next_bit(allocated_irqs, nr_irqs, offset);
}

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
                                     unsigned int check)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return nullptr;
    if (check & _IRQ_DESC_CHECK) {
        bool want_percpu = check & _IRQ_DESC_PERCPU;
        if (want_percpu != irq_settings_is_per_cpu_devid(desc))
            return nullptr;
    }
    if (bus)
        chip_bus_lock(desc);
    raw_spin_lock_irqsave(&desc->lock, *flags);
    return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    if (bus)
        chip_bus_sync_unlock(desc);
}

int irq_set_percpu_devid(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || desc->percpu_enabled)
        return -EINVAL;
    struct cpumask *enabled = (struct cpumask *)kzalloc(sizeof(*enabled), GFP_KERNEL);
    if (!enabled)
        return -ENOMEM;
    // Two callers racing on one line: the loser gives its mask back.
    if (cmpxchg(&desc->percpu_enabled, (struct cpumask *)nullptr, enabled) != nullptr) {
        kfree(enabled);
        return -EINVAL;
    }
    irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE |
                              IRQ_PER_CPU_DEVID);
    return 0;
}

void dynamic_irq_cleanup(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    raw_spin_guard_irqsave g(&desc->lock);
    desc_set_defaults(irq, desc, desc->irq_data.node, nullptr);
}
EXPORT_SYMBOL_GPL(dynamic_irq_cleanup);

// Both are read for every number by /proc, which owns none of them: the
// read section keeps a descriptor being freed meanwhile alive.
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
    if (cpu < 0 || cpu >= nr_cpu_ids || !cpumask_test_cpu(cpu, cpu_possible_mask))
        return 0;
    rcu_read_lock();
    struct irq_desc *desc = irq_to_desc(irq);
    unsigned int count = desc && desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, cpu) : 0;
    rcu_read_unlock();
    return count;
}

unsigned int kstat_irqs(unsigned int irq)
{
    unsigned int sum = 0;
    rcu_read_lock();
    struct irq_desc *desc = irq_to_desc(irq);
    if (desc && desc->kstat_irqs) {
        int cpu;
        for_each_possible_cpu(cpu)
            sum += *per_cpu_ptr(desc->kstat_irqs, cpu);
    }
    rcu_read_unlock();
    return sum;
}

int generic_handle_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    generic_handle_irq_desc(irq, desc);
    return 0;
}
EXPORT_SYMBOL_GPL(generic_handle_irq);

int __init early_irq_init(void)
{
    cpumask_setall(&irq_default_affinity);

    int initcnt = arch_probe_nr_irqs();
    printk(KERN_INFO "NR_IRQS:%d nr_irqs:%d %d\n", NR_IRQS, nr_irqs, initcnt);

    if (WARN_ON(nr_irqs > IRQ_BITMAP_BITS))
        nr_irqs = IRQ_BITMAP_BITS;
    if (WARN_ON(initcnt > IRQ_BITMAP_BITS))
        initcnt = IRQ_BITMAP_BITS;
    if (initcnt > nr_irqs)
        nr_irqs = initcnt;

    for (int i = 0; i < initcnt; i++) {
        struct irq_desc *desc = alloc_desc(i, 0, nullptr);
        mutex_guard g(&sparse_irq_lock);
        if (!desc || irq_insert_desc(i, desc)) {
            // Lines without a descriptor are reported as unexpected.
            pr_err("genirq: no memory for the descriptor of IRQ %d\n", i);
            if (desc) {
                free_percpu(desc->kstat_irqs);
                kfree(desc);
            }
            break;
        }
        set_bit(i, allocated_irqs);
    }
    return arch_early_irq_init();
}

}
