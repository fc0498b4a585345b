#pragma once
#include <tovra/types.h>
#include <tovra/bug.h>
#include <tovra/kernel.h>

// Dynamic queue limits: how many bytes a transmit queue may hold, adapted
// on every completion so that the queue neither starves nor holds far more
// than it needs. All counts wrap modulo 2^32 and are compared by signed
// difference.
//
// Queuing (dql_queued, dql_avail) runs in the transmit path; dql_completed
// runs in one completion path at a time. The two sides keep their fields on
// separate cache lines.
struct dql {
    // Written by the queuing side.
    unsigned int num_queued;        // total bytes ever queued
    unsigned int adj_limit;         // limit + num_completed
    unsigned int last_obj_cnt;      // bytes of the last queuing

    // Written by the completion side only.
    unsigned int limit __aligned(64);
    unsigned int num_completed;
    unsigned int prev_ovlimit;
    unsigned int prev_num_queued;
    unsigned int prev_last_obj_cnt;
    unsigned int lowest_slack;
    unsigned long slack_start_time;

    unsigned int max_limit;
    unsigned int min_limit;
    unsigned int slack_hold_time;   // jiffies
};

#define DQL_MAX_OBJECT  (UINT_MAX / 16)
#define DQL_MAX_LIMIT   ((UINT_MAX / 2) - DQL_MAX_OBJECT)

// Records count bytes handed to the device.
static inline void dql_queued(struct dql *dql, unsigned int count)
{
    BUG_ON(count > DQL_MAX_OBJECT);
    dql->last_obj_cnt = count;
    // The completion side reads last_obj_cnt no earlier than num_queued.
    barrier();
    dql->num_queued += count;
}

// Bytes that may still be queued; negative once over the limit.
static inline int dql_avail(const struct dql *dql)
{
    return (int)(READ_ONCE(dql->adj_limit) - READ_ONCE(dql->num_queued));
}

extern "C" {
int dql_init(struct dql *dql, unsigned int hold_time);
void dql_reset(struct dql *dql);
// count bytes completed; more than are in flight is a fatal bug.
void dql_completed(struct dql *dql, unsigned int count);
}
