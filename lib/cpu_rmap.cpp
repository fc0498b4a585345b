// CPU reverse maps and their binding to interrupt affinity.
#include <tovra/cpu_rmap.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/interrupt.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <x86/topology.h>

extern "C" struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
    // Size 0 would leave no object for a CPU to start on (and divide by 0).
    if (size == 0 || size > 0xffff)
        return nullptr;

    size_t obj_offset = ALIGN(sizeof(struct cpu_rmap) + nr_cpu_ids * sizeof(cpu_rmap::near[0]),
                              sizeof(void *));
    auto *rmap = (struct cpu_rmap *)kzalloc(obj_offset + size * sizeof(void *), flags);
    if (!rmap)
        return nullptr;

    kref_init(&rmap->refcount);
    rmap->obj = (void **)((char *)rmap + obj_offset);
    rmap->size = (u16)size;
    // Until objects report their affinity, spread the CPUs over the slots.
    int cpu;
    for_each_possible_cpu(cpu) {
        rmap->near[cpu].index = (u16)(cpu % size);
        rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
    }
    return rmap;
}
EXPORT_SYMBOL(alloc_cpu_rmap);

static void cpu_rmap_release(struct kref *ref)
{
    kfree(container_of(ref, struct cpu_rmap, refcount));
}

extern "C" int cpu_rmap_put(struct cpu_rmap *rmap)
{
    return kref_put(&rmap->refcount, cpu_rmap_release);
}
EXPORT_SYMBOL(cpu_rmap_put);

extern "C" int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
    BUG_ON(rmap->used >= rmap->size);
    u16 index = rmap->used++;
    rmap->obj[index] = obj;
    return index;
}
EXPORT_SYMBOL(cpu_rmap_add);

// Gives cpu the object of the first neighbour in mask that is at most prox
// away from one, if that is nearer than what cpu has.
static bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, unsigned int cpu,
                                const struct cpumask *mask, u16 prox)
{
    int neigh;
    for_each_cpu(neigh, mask) {
        if (rmap->near[cpu].dist > prox && rmap->near[neigh].dist <= prox) {
            rmap->near[cpu].index = rmap->near[neigh].index;
            rmap->near[cpu].dist = prox;
            return true;
        }
    }
    return false;
}

extern "C" int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
    cpumask_var_t update_mask;
    int cpu;

    cpumask_clear(update_mask);
    // Forget what the object's old affinity gave.
    for_each_online_cpu(cpu) {
        if (rmap->near[cpu].index == index) {
            rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
            cpumask_set_cpu(cpu, update_mask);
        }
    }
    // One memory node: every online CPU may now be nearer to this object.
    for_each_cpu(cpu, affinity) {
        rmap->near[cpu].index = index;
        rmap->near[cpu].dist = 0;
        cpumask_or(update_mask, update_mask, cpu_online_mask);
    }
    for_each_cpu(cpu, update_mask) {
        if (cpu_rmap_copy_neigh(rmap, cpu, topology_thread_cpumask(cpu), 1))
            continue;
        if (cpu_rmap_copy_neigh(rmap, cpu, topology_core_cpumask(cpu), 2))
            continue;
        cpu_rmap_copy_neigh(rmap, cpu, cpu_online_mask, 3);
    }
    return 0;
}
EXPORT_SYMBOL(cpu_rmap_update);

// One object of a map bound to an interrupt line. The line's notifier holds
// the glue; the glue holds a map reference.
struct irq_glue {
    struct irq_affinity_notify notify;
    struct cpu_rmap *rmap;
    u16 index;
};

static void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const cpumask_t *mask)
{
    auto *glue = container_of(notify, struct irq_glue, notify);
    int rc = cpu_rmap_update(glue->rmap, glue->index, mask);
    if (rc)
        pr_warning("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

static void irq_cpu_rmap_release(struct kref *ref)
{
    auto *glue = container_of(ref, struct irq_glue, notify.kref);
    cpu_rmap_put(glue->rmap);
    kfree(glue);
}

extern "C" int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
    auto *glue = (struct irq_glue *)kzalloc(sizeof(struct irq_glue), GFP_KERNEL);
    if (!glue)
        return -ENOMEM;
    glue->notify.notify = irq_cpu_rmap_notify;
    glue->notify.release = irq_cpu_rmap_release;
    glue->rmap = rmap;
    cpu_rmap_get(rmap);
    glue->index = (u16)cpu_rmap_add(rmap, glue);

    int rc = irq_set_affinity_notifier((unsigned int)irq, &glue->notify);
    if (rc) {
        // Take the glue back out of the table before it is freed, so that
        // neither lookups nor free_irq_cpu_rmap meet it again.
        rmap->obj[glue->index] = nullptr;
        if (glue->index == rmap->used - 1)
            rmap->used--;
        cpu_rmap_put(rmap);
        kfree(glue);
    }
    return rc;
}
EXPORT_SYMBOL(irq_cpu_rmap_add);

extern "C" void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
    if (!rmap)
        return;
    for (u16 index = 0; index < rmap->used; index++) {
        auto *glue = (struct irq_glue *)rmap->obj[index];
        if (!glue)
            continue;
        rmap->obj[index] = nullptr;
        // Dropping the notifier releases the glue and its map reference.
        irq_set_affinity_notifier(glue->notify.irq, nullptr);
    }
    cpu_rmap_put(rmap);
}
EXPORT_SYMBOL(free_irq_cpu_rmap);
