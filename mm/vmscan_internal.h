#pragma once
// Reclaim's request and its scanning steps, for mm/vmscan.cpp and its tests.
#include <tovra/mmzone.h>
#include <tovra/gfp.h>
#include <tovra/list.h>

struct mem_cgroup;

// One reclaim request, on the caller's stack.
struct scan_control {
    unsigned long nr_scanned;
    unsigned long nr_reclaimed;
    unsigned long nr_to_reclaim;
    unsigned long hibernation_mode;     // no congestion waits
    gfp_t gfp_mask;
    int may_writepage;
    int may_unmap;
    int may_swap;
    int order;
    int priority;                       // lists are scanned by size >> priority
    struct mem_cgroup *target_mem_cgroup;   // NULL: global reclaim
    nodemask_t *nodemask;
};

#define DEF_PRIORITY 12

enum scan_balance {
    SCAN_EQUAL,
    SCAN_FRACT,
    SCAN_ANON,
    SCAN_FILE,
};

enum page_references {
    PAGEREF_RECLAIM,
    PAGEREF_RECLAIM_CLEAN,
    PAGEREF_KEEP,
    PAGEREF_ACTIVATE,
};

typedef enum {
    PAGE_KEEP,
    PAGE_ACTIVATE,
    PAGE_SUCCESS,       // I/O started
    PAGE_CLEAN,
} pageout_t;

enum ttu_flags;

extern "C" {
unsigned long isolate_lru_pages(unsigned long nr_to_scan, struct lruvec *lruvec,
                                struct list_head *dst, unsigned long *nr_scanned,
                                struct scan_control *sc, unsigned int mode, enum lru_list lru);
void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct scan_control *sc,
                        enum lru_list lru);
unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec,
                                   struct scan_control *sc, enum lru_list lru);
unsigned long shrink_page_list(struct list_head *page_list, struct zone *zone,
                               struct scan_control *sc, enum ttu_flags ttu_flags,
                               unsigned long *ret_nr_dirty, unsigned long *ret_nr_unqueued_dirty,
                               unsigned long *ret_nr_congested, unsigned long *ret_nr_writeback,
                               unsigned long *ret_nr_immediate, bool force_reclaim);
void shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc);
void shrink_zone(struct zone *zone, struct scan_control *sc);
void get_scan_count(struct lruvec *lruvec, struct scan_control *sc, unsigned long *nr);
bool inactive_anon_is_low(struct lruvec *lruvec);
bool inactive_file_is_low(struct lruvec *lruvec);
unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct scan_control *sc,
                                   struct shrink_control *shrink);
bool pfmemalloc_watermark_ok(pg_data_t *pgdat);
bool zone_balanced(struct zone *zone, int order, unsigned long balance_gap, int classzone_idx);
bool pgdat_balanced(pg_data_t *pgdat, int order, int classzone_idx);
int balance_pgdat(pg_data_t *pgdat, int order, int *classzone_idx);
int kswapd_run(int nid);
void kswapd_stop(int nid);
}
