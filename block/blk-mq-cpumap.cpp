// Which hardware queue serves each CPU: CPUs are spread evenly over the
// queues in CPU order; when there are fewer queues than online CPUs and the
// CPUs have hyper-thread siblings, whole cores are spread instead so that
// the threads of one core share a queue.
#include <tovra/blk-mq.h>
#include <tovra/cpumask.h>
#include <tovra/slab.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <x86/topology.h>
#include "blk-mq.h"

namespace {

unsigned int cpu_to_queue_index(unsigned int nr_cpus, unsigned int nr_queues, unsigned int cpu)
{
    return cpu / ((nr_cpus + nr_queues - 1) / nr_queues);
}

unsigned int first_sibling(unsigned int cpu)
{
    unsigned int ret = cpumask_first(topology_thread_cpumask(cpu));
    return ret < (unsigned int)nr_cpu_ids ? ret : cpu;
}

} // namespace

namespace blk_mq {

void build_queue_map(unsigned int *map, unsigned int nr_queues, const struct cpumask *online,
                     unsigned int (*sibling)(unsigned int cpu))
{
    unsigned int nr_cpus = 0, nr_uniq_cpus = 0, i;
    cpumask_t counted;
    cpumask_clear(&counted);

    for_each_cpu(i, online) {
        nr_cpus++;
        unsigned int first = sibling(i);
        if (!cpumask_test_cpu(first, &counted))
            nr_uniq_cpus++;
        cpumask_set_cpu(first, &counted);
    }
    if (!nr_cpus)
        nr_cpus = nr_uniq_cpus = 1;

    unsigned int queue = 0;
    for_each_possible_cpu(i) {
        if (!cpumask_test_cpu(i, online)) {
            map[i] = 0;
            continue;
        }
        // Without siblings, or with a queue for every CPU, spread CPUs;
        // otherwise spread cores and let threads follow their first sibling.
        if (nr_queues >= nr_cpus || nr_cpus == nr_uniq_cpus) {
            map[i] = cpu_to_queue_index(nr_cpus, nr_queues, queue);
            queue++;
            continue;
        }
        unsigned int first = sibling(i);
        if (first == i) {
            map[i] = cpu_to_queue_index(nr_uniq_cpus, nr_queues, queue);
            queue++;
        } else {
            map[i] = map[first];
        }
    }
}

} // namespace blk_mq

extern "C" {

int blk_mq_update_queue_map(unsigned int *map, unsigned int nr_queues)
{
    blk_mq::build_queue_map(map, nr_queues, cpu_online_mask, first_sibling);

    pr_info("blk-mq: CPU -> queue map\n");
    int cpu;
    for_each_online_cpu(cpu)
        pr_info("  CPU%2u -> Queue %u\n", (unsigned int)cpu, map[cpu]);
    return 0;
}

unsigned int *blk_mq_make_queue_map(struct blk_mq_reg *reg)
{
    auto *map = static_cast<unsigned int *>(
        kzalloc_node(sizeof(unsigned int) * nr_cpu_ids, GFP_KERNEL, reg->numa_node));
    if (!map)
        return nullptr;
    if (!blk_mq_update_queue_map(map, reg->nr_hw_queues))
        return map;
    kfree(map);
    return nullptr;
}

} // extern "C"
