#pragma once
// CPU reverse maps: for each CPU, the nearest of a set of objects (say the
// receive queues of a device, each bound to an interrupt), kept current as
// the objects' affinities change. Lookups take no lock; updates come from one
// path at a time (affinity notifications or the owner's set-up).
#include <tovra/types.h>
#include <tovra/kref.h>
#include <tovra/cpumask.h>
#include <tovra/gfp.h>

// Distance of a CPU from its nearest object: 0 in the object's affinity,
// 1 hyper-thread sibling, 2 same package, 3 same node.
#define CPU_RMAP_DIST_INF 0xffff

struct cpu_rmap {
    struct kref refcount;
    u16 size;                   // capacity of obj
    u16 used;                   // entries of obj in use
    void **obj;                 // in the same allocation, after near
    struct {
        u16 index;
        u16 dist;
    } near[];                   // nr_cpu_ids entries
};

extern "C" {
// May sleep with a sleeping flags. NULL for size 0 or above 65535, or on
// allocation failure. The caller holds the one reference.
struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
// 1 when that was the last reference and the map is freed.
int cpu_rmap_put(struct cpu_rmap *rmap);
// The index of the new object; adding beyond the size is a fatal error.
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
// Object index now has this affinity; recomputes every CPU's nearest.
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);

// May sleep. Binds the next object to the interrupt: each affinity change of
// irq updates the map. 0, -ENOMEM, or the notifier installer's error (the map
// is then as before the call).
int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
// May sleep. Unbinds every interrupt and drops the caller's reference; NULL
// is ignored.
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
}

static inline void cpu_rmap_get(struct cpu_rmap *rmap)
{
    kref_get(&rmap->refcount);
}
static inline u16 cpu_rmap_lookup_index(struct cpu_rmap *rmap, unsigned int cpu)
{
    return rmap->near[cpu].index;
}
// NULL while the nearest slot has no object yet.
static inline void *cpu_rmap_lookup_obj(struct cpu_rmap *rmap, unsigned int cpu)
{
    return rmap->obj[rmap->near[cpu].index];
}
