// Dynamic queue limits: how many bytes a transmit queue may hold, grown when
// the device starved and shrunk when bytes sat unsent for the hold time, so a
// queue keeps the device busy with as little latency as it can.
#include <tovra/dynamic_queue_limits.h>
#include <tovra/jiffies.h>
#include <tovra/export.h>

namespace {

// a - b when a is after b in wrapping order, else 0.
constexpr unsigned int posdiff(unsigned int a, unsigned int b)
{
    return (int)(a - b) > 0 ? a - b : 0;
}

constexpr bool after_eq(unsigned int a, unsigned int b) { return (int)(a - b) >= 0; }

} // namespace

extern "C" {

// Runs in the completion path only; see the header.
void dql_completed(struct dql *dql, unsigned int count)
{
    unsigned int num_queued = READ_ONCE(dql->num_queued);

    BUG_ON(count > num_queued - dql->num_completed);

    unsigned int completed = dql->num_completed + count;
    unsigned int limit = dql->limit;
    unsigned int ovlimit = posdiff(num_queued - dql->num_completed, limit);
    unsigned int inprogress = num_queued - completed;
    unsigned int prev_inprogress = dql->prev_num_queued - dql->num_completed;
    bool all_prev_completed = after_eq(completed, dql->prev_num_queued);

    // Widened so that a large step cannot wrap past the clamp below.
    u64 new_limit = limit;
    if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
        // Starved: the device ran dry while we held data back.
        new_limit += (u64)posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
        dql->slack_start_time = jiffies;
        dql->lowest_slack = UINT_MAX;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        // Busy the whole interval: the smallest excess seen over the hold
        // time is what the limit can shed.
        unsigned int slack = posdiff(limit + dql->prev_ovlimit, 2 * count);
        if (dql->prev_ovlimit) {
            unsigned int slack_last_objs = posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit);
            if (slack_last_objs > slack)
                slack = slack_last_objs;
        }
        if (slack < dql->lowest_slack)
            dql->lowest_slack = slack;
        if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
            new_limit = limit > dql->lowest_slack ? limit - dql->lowest_slack : 0;
            dql->slack_start_time = jiffies;
            dql->lowest_slack = UINT_MAX;
        }
    }

    if (new_limit > dql->max_limit)
        new_limit = dql->max_limit;
    if (new_limit < dql->min_limit)
        new_limit = dql->min_limit;
    limit = (unsigned int)new_limit;
    if (limit != dql->limit) {
        dql->limit = limit;
        ovlimit = 0;
    }

    dql->adj_limit = limit + completed;
    dql->prev_ovlimit = ovlimit;
    dql->prev_last_obj_cnt = dql->last_obj_cnt;
    dql->num_completed = completed;
    dql->prev_num_queued = num_queued;
}
EXPORT_SYMBOL(dql_completed);

void dql_reset(struct dql *dql)
{
    dql->limit = dql->min_limit;
    dql->num_queued = 0;
    dql->adj_limit = 0;
    dql->last_obj_cnt = 0;
    dql->num_completed = 0;
    dql->prev_ovlimit = 0;
    dql->prev_num_queued = 0;
    dql->prev_last_obj_cnt = 0;
    dql->lowest_slack = UINT_MAX;
    dql->slack_start_time = jiffies;
}
EXPORT_SYMBOL(dql_reset);

int dql_init(struct dql *dql, unsigned int hold_time)
{
    dql->max_limit = DQL_MAX_LIMIT;
    dql->min_limit = 0;
    dql->slack_hold_time = hold_time;
    dql_reset(dql);
    return 0;
}
EXPORT_SYMBOL(dql_init);

} // extern "C"
