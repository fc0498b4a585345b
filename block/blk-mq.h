#pragma once
// Block-internal pieces of the multi-queue path shared by its files and tests.
#include <tovra/blk-mq.h>
#include <tovra/cpumask.h>

namespace blk_mq {

// Fills map[cpu] for every possible CPU from the given online CPUs and
// first-sibling function (the running machine's, or a test's).
void build_queue_map(unsigned int *map, unsigned int nr_queues, const struct cpumask *online,
                     unsigned int (*sibling)(unsigned int cpu));

} // namespace blk_mq
