// Per-CPU counters, floating proportions and CPU reverse maps on the real
// per-CPU areas, and the memory summary on the real zones.
#include <tovra/ktest.h>
#include <tovra/console.h>
#include <tovra/cpu_rmap.h>
#include <tovra/errno.h>
#include <tovra/flex_proportions.h>
#include <tovra/irqdesc.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/percpu_counter.h>
#include <tovra/string.h>
#include <x86/topology.h>

KTEST(leftovers, percpu_counter_on_the_running_cpu)
{
    struct percpu_counter c {};
    KASSERT(percpu_counter_init(&c, 5) == 0);
    int cpu = get_cpu();
    for (int i = 0; i < 31; i++)
        __percpu_counter_add(&c, 1, 32);
    KEXPECT_EQ(percpu_counter_read(&c), 5);
    KEXPECT_EQ(*per_cpu_ptr(c.counters, cpu), 31, "the fs-relative add reached this CPU's copy");
    __percpu_counter_add(&c, 1, 32);
    KEXPECT_EQ(percpu_counter_read(&c), 37);
    KEXPECT_EQ(*per_cpu_ptr(c.counters, cpu), 0);
    put_cpu();

    percpu_counter_add(&c, -40);
    KEXPECT_EQ(percpu_counter_sum(&c), -3);
    KEXPECT_EQ(percpu_counter_compare(&c, -3), 0);
    KEXPECT_EQ(percpu_counter_compare(&c, 1000), -1);
    percpu_counter_set(&c, 1LL << 33);
    KEXPECT_EQ(percpu_counter_sum(&c), 1LL << 33);
    KEXPECT(percpu_counter_batch >= 32 && percpu_counter_batch >= 2 * (int)num_online_cpus());
    percpu_counter_destroy(&c);
    KEXPECT(!percpu_counter_initialized(&c));
}

KTEST(leftovers, fprop_shares_and_aging)
{
    struct fprop_global p;
    struct fprop_local_percpu a;
    struct fprop_local_single b;
    KASSERT(fprop_global_init(&p) == 0);
    KASSERT(fprop_local_init_percpu(&a) == 0);
    fprop_local_init_single(&b);

    for (int i = 0; i < 3000; i++) {
        __fprop_inc_percpu(&p, &a);
        if (i % 3 == 0)
            __fprop_inc_single(&p, &b);
    }
    unsigned long num, den;
    fprop_fraction_single(&p, &b, &num, &den);
    KEXPECT_EQ(num, 1000u);
    KEXPECT(den > 3900 && den <= 4001, "den %lu", den);

    KEXPECT(fprop_new_period(&p, 1));
    KEXPECT_EQ(percpu_counter_sum(&p.events), 2000);
    fprop_fraction_percpu(&p, &a, &num, &den);
    // Aged from the folded total: off by at most the unfolded delta.
    s64 aged = percpu_counter_sum(&a.events);
    KEXPECT(aged >= 1500 - 48 && aged <= 1500 + 48, "aged %lld", aged);
    KEXPECT(num * 4 >= den * 2 && num * 4 <= den * 4, "a has %lu of %lu", num, den);

    fprop_local_destroy_single(&b);
    fprop_local_destroy_percpu(&a);
    fprop_global_destroy(&p);
}

// The maps cpu_rmap reads: each online CPU is in its own thread map, which
// lies inside its core map.
KTEST(leftovers, topology_and_cpu_rmap)
{
    int cpu;
    for_each_online_cpu(cpu) {
        KEXPECT(cpumask_test_cpu(cpu, topology_thread_cpumask(cpu)), "cpu %d", cpu);
        KEXPECT(cpumask_subset(topology_thread_cpumask(cpu), topology_core_cpumask(cpu)),
                "cpu %d", cpu);
    }

    KEXPECT_EQ(alloc_cpu_rmap(0, GFP_KERNEL), nullptr);
    KEXPECT_EQ(alloc_cpu_rmap(0x10000, GFP_KERNEL), nullptr);
    struct cpu_rmap *rmap = alloc_cpu_rmap(2, GFP_KERNEL);
    KASSERT(rmap != nullptr);
    int objs[2];
    KEXPECT_EQ(cpu_rmap_add(rmap, &objs[0]), 0);
    KEXPECT_EQ(cpu_rmap_add(rmap, &objs[1]), 1);
    int self = get_cpu();
    KEXPECT_EQ(cpu_rmap_update(rmap, 1, cpumask_of(self)), 0);
    for_each_online_cpu(cpu) {
        KEXPECT_EQ(cpu_rmap_lookup_obj(rmap, cpu), &objs[1], "cpu %d", cpu);
        // Itself, a thread sibling, a core in its package, or farther.
        int dist = cpu == self ? 0
                   : cpumask_test_cpu(cpu, topology_thread_cpumask(self)) ? 1
                   : cpumask_test_cpu(cpu, topology_core_cpumask(self))   ? 2
                                                                           : 3;
        KEXPECT_EQ(rmap->near[cpu].dist, dist, "cpu %d", cpu);
    }
    put_cpu();
    cpu_rmap_put(rmap);

    // A number without a line cannot take a notifier: the binding fails
    // cleanly. A legacy line takes it, and freeing the map unbinds it.
    rmap = alloc_cpu_rmap(2, GFP_KERNEL);
    KASSERT(rmap != nullptr);
    KEXPECT_EQ(irq_cpu_rmap_add(rmap, nr_irqs + 5), -EINVAL);
    KEXPECT_EQ(rmap->used, 0);
    KEXPECT_EQ(rmap->obj[0], nullptr);
    KEXPECT_EQ(kref_read(&rmap->refcount), 1u);
    KEXPECT_EQ(irq_cpu_rmap_add(rmap, 4), 0);
    KEXPECT_EQ(rmap->used, 1);
    KEXPECT_EQ(kref_read(&rmap->refcount), 2u);
    free_irq_cpu_rmap(rmap);
    KEXPECT(!irq_to_desc(4)->affinity_notify);
}

namespace {

// The number in front of what, on a line of its own after from; -1 if none.
long number_before(const char *from, const char *what)
{
    const char *p = strstr(from, what);
    if (!p)
        return -1;
    const char *d = p;
    while (d > from && d[-1] >= '0' && d[-1] <= '9')
        d--;
    if (d == p)
        return -1;
    long v = 0;
    for (; d < p; d++)
        v = v * 10 + (*d - '0');
    return v;
}

} // namespace

KTEST(leftovers, show_mem_prints_the_summary)
{
    ktest_console_capture cap;
    show_mem(0);
    const char *captured = cap.finish();

    const char *start = strstr(captured, "Mem-Info:\n");
    KASSERT(start != nullptr, "captured %zu bytes", cap.captured_bytes());
    long ram = number_before(start, " pages RAM\n");
    long high = number_before(start, " pages HighMem/MovableOnly\n");
    long reserved = number_before(start, " pages reserved\n");
    long poisoned = number_before(start, " pages hwpoisoned\n");
    KEXPECT_EQ(ram, (long)contig_page_data.node_present_pages);
    KEXPECT_EQ(high, (long)contig_page_data.node_zones[ZONE_HIGHMEM].present_pages);
    KEXPECT(reserved >= 0 && reserved < ram, "reserved %ld of %ld", reserved, ram);
    KEXPECT_EQ(poisoned, 0);
    // Both populated zones' reserved pages count.
    unsigned long managed = 0;
    for (const struct zone &z : contig_page_data.node_zones)
        managed += z.managed_pages;
    KEXPECT_EQ(reserved, ram - (long)managed);
}
