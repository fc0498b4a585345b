#pragma once
// Shrinkers: callbacks of caches outside the LRU lists (dentries, inodes,
// file-system caches) that reclaim calls to release objects in proportion
// to the pressure on the page lists.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/gfp.h>
#include <tovra/mmzone.h>

// What a reclaimer asks of a shrinker.
struct shrink_control {
    gfp_t gfp_mask;
    unsigned long nr_to_scan;       // set before each scan_objects call
    nodemask_t nodes_to_scan;       // nodes under pressure
    int nid;                        // node of the current call
};

// scan_objects' result when it cannot make progress now.
#define SHRINK_STOP (~0UL)

struct shrinker {
    // Freeable objects; 0: nothing to do.
    unsigned long (*count_objects)(struct shrinker *, struct shrink_control *sc);
    // Frees up to nr_to_scan objects: how many were freed, or SHRINK_STOP.
    unsigned long (*scan_objects)(struct shrinker *, struct shrink_control *sc);
    int seeks;                      // cost of recreating an object
    long batch;                     // objects per scan_objects call; 0: 128
    unsigned long flags;
    struct list_head list;
    atomic_long_t *nr_deferred;     // per node: work carried over
};
#define DEFAULT_SEEKS 2
#define SHRINKER_NUMA_AWARE (1UL << 0)

extern "C" {
// 0, or -ENOMEM with nothing registered. May sleep.
int register_shrinker(struct shrinker *shrinker);
void unregister_shrinker(struct shrinker *shrinker);
// Objects freed; 1 (without calling anyone) when registration is under way.
unsigned long shrink_slab(struct shrink_control *shrinkctl, unsigned long nr_pages_scanned,
                          unsigned long lru_pages);
}
