#pragma once
// Memory compaction: in-use movable pages from the low end of a zone move
// to free pages at its high end, so that free blocks merge
// (mm/compaction.cpp). The deferral counters of a zone limit repeated
// synchronous failures.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/mmzone.h>
#include <tovra/user_ptr.h>

// Results of a run.
#define COMPACT_SKIPPED     0   // not possible or not worthwhile
#define COMPACT_CONTINUE    1   // in progress
#define COMPACT_PARTIAL     2   // stopped early: a suitable page is free, or it had to stop
#define COMPACT_COMPLETE    3   // the scanners met

// A zone's failures defer compaction for up to 2^6 attempts.
#define COMPACT_MAX_DEFER_SHIFT 6

// One run, on the caller's stack.
struct compact_control {
    struct list_head freepages;         // isolated free order-0 pages, through lru
    struct list_head migratepages;      // isolated pages to migrate
    unsigned long nr_freepages;
    unsigned long nr_migratepages;
    unsigned long free_pfn;             // the free scanner goes on below this
    unsigned long migrate_pfn;          // the migration scanner goes on from here
    bool sync;                          // may wait on locks (MIGRATE_SYNC_LIGHT)
    bool ignore_skip_hint;
    bool finished_update_free;          // the free scanner isolated something
    bool finished_update_migrate;       // the migration scanner isolated something
    int order;                          // -1: the whole zone
    int migratetype;                    // of the allocation served
    struct zone *zone;
    bool contended;                     // an asynchronous run gave up for a reschedule
};

struct ctl_table;

extern "C" {
extern int sysctl_compact_memory;
extern int sysctl_extfrag_threshold;
int sysctl_compaction_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                              size_t *length, loff_t *ppos);
int sysctl_extfrag_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                           size_t *length, loff_t *ppos);

int compaction_suitable(struct zone *zone, int order);
int compact_zone(struct zone *zone, struct compact_control *cc);
// Direct compaction for an allocation: the best result over the zones.
// May sleep.
unsigned long try_to_compact_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
                                   nodemask_t *nodemask, bool sync, bool *contended);
void compact_pgdat(pg_data_t *pgdat, int order);
void reset_isolation_suitable(pg_data_t *pgdat);
void __reset_isolation_suitable(struct zone *zone);
// The end frame, or 0 when some page of the range was not free (then
// nothing stays isolated).
unsigned long isolate_freepages_range(struct compact_control *cc, unsigned long start_pfn,
                                      unsigned long end_pfn);
// The frame where it stopped, or 0 when it gave up.
unsigned long isolate_migratepages_range(struct zone *zone, struct compact_control *cc,
                                         unsigned long low_pfn, unsigned long end_pfn,
                                         bool unevictable);
}

// Deferral, on the zone the allocation prefers. True when this attempt
// is skipped; counts it.
static inline bool compaction_deferred(struct zone *zone, int order)
{
    unsigned long defer_limit = 1UL << zone->compact_defer_shift;
    if (order < zone->compact_order_failed)
        return false;
    if (++zone->compact_considered > defer_limit)
        zone->compact_considered = defer_limit;
    return zone->compact_considered < defer_limit;
}

// A synchronous failure of this order.
static inline void defer_compaction(struct zone *zone, int order)
{
    zone->compact_considered = 0;
    zone->compact_defer_shift++;
    if (order < zone->compact_order_failed)
        zone->compact_order_failed = order;
    if (zone->compact_defer_shift > COMPACT_MAX_DEFER_SHIFT)
        zone->compact_defer_shift = COMPACT_MAX_DEFER_SHIFT;
}

// Compaction served this order (alloc_success: an allocation got its page).
static inline void compaction_defer_reset(struct zone *zone, int order, bool alloc_success)
{
    if (alloc_success) {
        zone->compact_considered = 0;
        zone->compact_defer_shift = 0;
    }
    if (order >= zone->compact_order_failed)
        zone->compact_order_failed = order + 1;
}

// The run after the longest deferral starts over from clean skip bits.
static inline bool compaction_restarting(struct zone *zone, int order)
{
    if (order < zone->compact_order_failed)
        return false;
    return zone->compact_defer_shift == COMPACT_MAX_DEFER_SHIFT &&
           zone->compact_considered >= 1UL << zone->compact_defer_shift;
}
