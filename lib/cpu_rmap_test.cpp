#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <tovra/cpu_rmap.h>
#include <tovra/errno.h>
#include <tovra/interrupt.h>
#include <x86/topology.h>
#include "host_doubles.h"
#include "host_cpus.h"

namespace {

// Sibling and package groups for a test; each CPU alone again afterwards.
class host_topology {
public:
    host_topology(const std::vector<struct cpumask> &threads, const std::vector<struct cpumask> &cores)
    {
        for (const auto &g : threads)
            for (int cpu = 0; cpu < NR_CPUS; cpu++)
                if (cpumask_test_cpu(cpu, &g))
                    host_cpu_sibling_map[cpu] = g;
        for (const auto &g : cores)
            for (int cpu = 0; cpu < NR_CPUS; cpu++)
                if (cpumask_test_cpu(cpu, &g))
                    host_cpu_core_map[cpu] = g;
    }
    ~host_topology()
    {
        for (int cpu = 0; cpu < NR_CPUS; cpu++)
            host_cpu_sibling_map[cpu] = host_cpu_core_map[cpu] = *cpumask_of(cpu);
    }
};

TEST(cpu_rmap, alloc_refuses_sizes_without_room_and_spreads_cpus)
{
    host_cpus cpus(6);
    EXPECT_EQ(alloc_cpu_rmap(0, GFP_KERNEL), nullptr);
    EXPECT_EQ(alloc_cpu_rmap(0x10000, GFP_KERNEL), nullptr);
    host_alloc_fail_countdown = 0;
    EXPECT_EQ(alloc_cpu_rmap(4, GFP_KERNEL), nullptr);
    host_alloc_fail_countdown = -1;

    for (unsigned int size : { 1u, 4u, 0xffffu }) {
        struct cpu_rmap *rmap = alloc_cpu_rmap(size, GFP_KERNEL);
        ASSERT_NE(rmap, nullptr) << size;
        EXPECT_EQ(rmap->size, size);
        EXPECT_EQ(rmap->used, 0);
        EXPECT_EQ((uintptr_t)rmap->obj % sizeof(void *), 0u);
        EXPECT_GE((char *)rmap->obj, (char *)&rmap->near[nr_cpu_ids]);
        for (int cpu = 0; cpu < 6; cpu++) {
            EXPECT_EQ(cpu_rmap_lookup_index(rmap, cpu), cpu % size);
            EXPECT_EQ(rmap->near[cpu].dist, CPU_RMAP_DIST_INF);
            EXPECT_EQ(cpu_rmap_lookup_obj(rmap, cpu), nullptr);
        }
        rmap->obj[size - 1] = rmap;     // the whole table is inside the allocation
        EXPECT_EQ(cpu_rmap_put(rmap), 1);
    }
}

struct near_entry {
    u16 index;
    u16 dist;
};
constexpr u16 INF = CPU_RMAP_DIST_INF;

struct topology_case {
    const char *name;
    int ncpus;
    struct cpumask online;
    std::vector<struct cpumask> threads, cores;
    std::vector<std::pair<u16, struct cpumask>> updates;   // (object, affinity) in order
    std::vector<near_entry> want;                          // per CPU
};

TEST(cpu_rmap, nearest_object_on_each_topology)
{
    const topology_case cases[] = {
        { "two objects, no siblings", 4, mask_of({ 0, 1, 2, 3 }), {}, {},
          { { 0, mask_of({ 0 }) }, { 1, mask_of({ 2 }) } },
          { { 0, 0 }, { 0, 3 }, { 1, 0 }, { 0, 3 } } },
        { "hyper-thread pairs in one package", 4, mask_of({ 0, 1, 2, 3 }),
          { mask_of({ 0, 1 }), mask_of({ 2, 3 }) }, { mask_of({ 0, 1, 2, 3 }) },
          { { 0, mask_of({ 0 }) }, { 1, mask_of({ 2 }) } },
          { { 0, 0 }, { 0, 1 }, { 1, 0 }, { 1, 1 } } },
        { "two packages of pairs", 8, mask_of({ 0, 1, 2, 3, 4, 5, 6, 7 }),
          { mask_of({ 0, 1 }), mask_of({ 2, 3 }), mask_of({ 4, 5 }), mask_of({ 6, 7 }) },
          { mask_of({ 0, 1, 2, 3 }), mask_of({ 4, 5, 6, 7 }) },
          { { 0, mask_of({ 1 }) }, { 1, mask_of({ 6 }) } },
          { { 0, 1 }, { 0, 0 }, { 0, 2 }, { 0, 2 }, { 1, 2 }, { 1, 2 }, { 1, 0 }, { 1, 1 } } },
        { "an object moves: the CPUs it served find the other one", 4, mask_of({ 0, 1, 2, 3 }), {}, {},
          { { 0, mask_of({ 0 }) }, { 1, mask_of({ 2 }) }, { 0, mask_of({ 3 }) } },
          { { 1, 3 }, { 1, 3 }, { 1, 0 }, { 0, 0 } } },
        { "an affinity of two CPUs", 4, mask_of({ 0, 1, 2, 3 }), {}, {},
          { { 0, mask_of({ 1, 3 }) } },
          { { 0, 3 }, { 0, 0 }, { 0, 3 }, { 0, 0 } } },
        { "an offline CPU serves its own slot but no neighbour", 4, mask_of({ 0, 1, 3 }), {}, {},
          { { 0, mask_of({ 2 }) } },
          { { 0, INF }, { 0, INF }, { 0, 0 }, { 0, INF } } },
    };

    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        host_cpus cpus(tc.ncpus);
        cpu_online_bits = tc.online;
        host_topology topo(tc.threads, tc.cores);

        u16 nobj = 0;
        for (const auto &u : tc.updates)
            nobj = std::max<u16>(nobj, u.first + 1);
        struct cpu_rmap *rmap = alloc_cpu_rmap(nobj, GFP_KERNEL);
        ASSERT_NE(rmap, nullptr);
        std::vector<int> objs(nobj);
        for (u16 i = 0; i < nobj; i++)
            EXPECT_EQ(cpu_rmap_add(rmap, &objs[i]), i);
        for (const auto &u : tc.updates)
            EXPECT_EQ(cpu_rmap_update(rmap, u.first, &u.second), 0);

        for (int cpu = 0; cpu < tc.ncpus; cpu++) {
            EXPECT_EQ(rmap->near[cpu].index, tc.want[cpu].index) << "cpu " << cpu;
            EXPECT_EQ(rmap->near[cpu].dist, tc.want[cpu].dist) << "cpu " << cpu;
            EXPECT_EQ(cpu_rmap_lookup_obj(rmap, cpu), &objs[tc.want[cpu].index]) << "cpu " << cpu;
        }
        EXPECT_EQ(cpu_rmap_put(rmap), 1);
    }
}

struct irq_fixture {
    host_cpus cpus{ 4 };
    struct cpu_rmap *rmap = alloc_cpu_rmap(3, GFP_KERNEL);
};

TEST(cpu_rmap, interrupts_drive_the_map_until_freed)
{
    irq_fixture f;
    ASSERT_NE(f.rmap, nullptr);
    ASSERT_EQ(irq_cpu_rmap_add(f.rmap, 5), 0);
    ASSERT_EQ(irq_cpu_rmap_add(f.rmap, 9), 0);
    EXPECT_EQ(f.rmap->used, 2);
    EXPECT_EQ(kref_read(&f.rmap->refcount), 3u);
    struct irq_affinity_notify *n5 = host_irq_affinity_notifier[5];
    struct irq_affinity_notify *n9 = host_irq_affinity_notifier[9];
    ASSERT_NE(n5, nullptr);
    ASSERT_NE(n9, nullptr);
    EXPECT_EQ(n5->irq, 5u);

    // The lines move: line 9 to CPU 1, line 5 to CPUs 2 and 3.
    struct cpumask m1 = mask_of({ 1 }), m23 = mask_of({ 2, 3 });
    n9->notify(n9, &m1);
    n5->notify(n5, &m23);
    const u16 want[] = { 1, 1, 0, 0 };
    for (int cpu = 0; cpu < 4; cpu++)
        EXPECT_EQ(cpu_rmap_lookup_index(f.rmap, cpu), want[cpu]) << "cpu " << cpu;

    // Freeing unbinds both lines; the caller's extra reference is the last.
    cpu_rmap_get(f.rmap);
    free_irq_cpu_rmap(f.rmap);
    EXPECT_EQ(host_irq_affinity_notifier[5], nullptr);
    EXPECT_EQ(host_irq_affinity_notifier[9], nullptr);
    EXPECT_EQ(kref_read(&f.rmap->refcount), 1u);
    EXPECT_EQ(cpu_rmap_put(f.rmap), 1);
    free_irq_cpu_rmap(nullptr);
}

// A binding that fails must leave no freed glue in the object table, where
// lookups and free_irq_cpu_rmap would meet it.
TEST(cpu_rmap, failed_binding_leaves_the_map_as_it_was)
{
    irq_fixture f;
    ASSERT_NE(f.rmap, nullptr);
    ASSERT_EQ(irq_cpu_rmap_add(f.rmap, 2), 0);

    EXPECT_EQ(irq_cpu_rmap_add(f.rmap, HOST_NR_IRQS), -EINVAL);
    EXPECT_EQ(f.rmap->used, 1);
    EXPECT_EQ(f.rmap->obj[1], nullptr);
    EXPECT_EQ(kref_read(&f.rmap->refcount), 2u);

    host_alloc_fail_countdown = 0;
    EXPECT_EQ(irq_cpu_rmap_add(f.rmap, 3), -ENOMEM);
    host_alloc_fail_countdown = -1;
    EXPECT_EQ(f.rmap->used, 1);
    EXPECT_EQ(host_irq_affinity_notifier[3], nullptr);

    // The slot is reused by the next binding, and freeing visits only live glue.
    ASSERT_EQ(irq_cpu_rmap_add(f.rmap, 3), 0);
    EXPECT_EQ(f.rmap->used, 2);
    struct irq_affinity_notify *n3 = host_irq_affinity_notifier[3];
    struct cpumask m0 = mask_of({ 0 });
    n3->notify(n3, &m0);
    EXPECT_EQ(cpu_rmap_lookup_index(f.rmap, 0), 1);
    EXPECT_EQ(cpu_rmap_lookup_obj(f.rmap, 0), (void *)n3);

    free_irq_cpu_rmap(f.rmap);
    EXPECT_EQ(host_irq_affinity_notifier[2], nullptr);
    EXPECT_EQ(host_irq_affinity_notifier[3], nullptr);
}

} // namespace
