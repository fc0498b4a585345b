#pragma once
// Block-internal pieces of the multi-queue path shared by its files and tests.
#include <tovra/blk-mq.h>
#include <tovra/cpumask.h>

namespace blk_mq {

// Fills map[cpu] for every possible CPU from the given online CPUs and
// first-sibling function (the running machine's, or a test's).
void build_queue_map(unsigned int *map, unsigned int nr_queues, const struct cpumask *online,
                     unsigned int (*sibling)(unsigned int cpu));

// blk_mq_insert_request without the hand-off of REQ_FLUSH/REQ_FUA requests
// to the flush machinery (which uses it for requests that need no flush).
void insert_plain(struct request *rq, bool at_head, bool run_queue, bool async);

} // namespace blk_mq
