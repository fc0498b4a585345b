#pragma once
// Zones and the memory node: free lists per order and migrate type, per-CPU
// page lists, watermarks, zonelists. There is one node, contig_page_data.
#include <tovra/user_ptr.h>
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/spinlock.h>
#include <tovra/page-flags.h>
#include <tovra/pageblock-flags.h>
#include <tovra/wait.h>
#include <tovra/nodemask.h>

#define MAX_ORDER           11
#define MAX_ORDER_NR_PAGES  (1UL << (MAX_ORDER - 1))
// Above this order the allocator stops retrying and killing for a request.
#define PAGE_ALLOC_COSTLY_ORDER 3
#define MAX_NR_ZONES        4
#define MAX_ZONELISTS       1

enum {
    MIGRATE_UNMOVABLE,
    MIGRATE_RECLAIMABLE,
    MIGRATE_MOVABLE,
    MIGRATE_PCPTYPES,               // the types with per-CPU lists
    MIGRATE_RESERVE = MIGRATE_PCPTYPES,
    MIGRATE_ISOLATE,                // never allocated from
    MIGRATE_TYPES,
};

enum zone_type {
    ZONE_DMA,
    ZONE_NORMAL,
    ZONE_HIGHMEM,
    ZONE_MOVABLE,
    __MAX_NR_ZONES,
};
static_assert(__MAX_NR_ZONES == MAX_NR_ZONES);

// Zone counters; the per-CPU deltas live in struct per_cpu_pageset.
enum zone_stat_item {
    NR_FREE_PAGES,
    NR_ALLOC_BATCH,
    NR_LRU_BASE,
    NR_INACTIVE_ANON = NR_LRU_BASE,
    NR_ACTIVE_ANON,
    NR_INACTIVE_FILE,
    NR_ACTIVE_FILE,
    NR_UNEVICTABLE,
    NR_MLOCK,
    NR_ANON_PAGES,
    NR_FILE_MAPPED,
    NR_FILE_PAGES,
    NR_FILE_DIRTY,
    NR_WRITEBACK,
    NR_SLAB_RECLAIMABLE,
    NR_SLAB_UNRECLAIMABLE,
    NR_PAGETABLE,
    NR_KERNEL_STACK,
    NR_UNSTABLE_NFS,
    NR_BOUNCE,
    NR_VMSCAN_WRITE,
    NR_VMSCAN_IMMEDIATE,
    NR_WRITEBACK_TEMP,
    NR_ISOLATED_ANON,
    NR_ISOLATED_FILE,
    NR_SHMEM,
    NR_DIRTIED,
    NR_WRITTEN,
    NR_ANON_TRANSPARENT_HUGEPAGES,
    NR_FREE_CMA_PAGES,
    NR_VM_ZONE_STAT_ITEMS,
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 29);

enum lru_list {
    LRU_INACTIVE_ANON,
    LRU_ACTIVE_ANON,
    LRU_INACTIVE_FILE,
    LRU_ACTIVE_FILE,
    LRU_UNEVICTABLE,
    NR_LRU_LISTS,
};

struct zone_reclaim_stat {
    unsigned long recent_rotated[2];    // 0 anon, 1 file
    unsigned long recent_scanned[2];
};

// Guarded by the zone's lru_lock.
struct lruvec {
    struct list_head lists[NR_LRU_LISTS];
    struct zone_reclaim_stat reclaim_stat;
    struct zone *zone;
};

enum zone_watermarks {
    WMARK_MIN,
    WMARK_LOW,
    WMARK_HIGH,
    NR_WMARK,
};

struct free_area {
    struct list_head free_list[MIGRATE_TYPES];
    unsigned long nr_free;          // blocks of this order, all types
};

// One per zone per CPU, guarded by that CPU's pa_lock. The head of a list is
// its hot end.
struct per_cpu_pages {
    int count;
    int high;                       // return batch pages once count reaches it
    int batch;
    struct list_head lists[MIGRATE_PCPTYPES];
};

struct per_cpu_pageset {
    struct per_cpu_pages pcp;
    s8 stat_threshold;
    s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct pglist_data;
struct __wait_queue_head;

struct zone {
    unsigned long watermark[NR_WMARK];
    unsigned long percpu_drift_mark;
    // Pages kept back from allocations whose highest zone is the index.
    unsigned long lowmem_reserve[MAX_NR_ZONES];
    unsigned long dirty_balance_reserve;
    struct per_cpu_pageset *pageset;        // per-CPU pointer
    // Guards free_area, nr_migrate_reserve_block and migrate-type changes.
    spinlock_t lock;
    bool compact_blockskip_flush;
    unsigned long compact_cached_free_pfn;
    unsigned long compact_cached_migrate_pfn;
    struct free_area free_area[MAX_ORDER];
    unsigned long *pageblock_flags;
    unsigned int compact_considered;
    unsigned int compact_defer_shift;
    int compact_order_failed;
    spinlock_t lru_lock;                    // guards lruvec
    struct lruvec lruvec;
    unsigned long pages_scanned;
    unsigned long flags;
    atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
    unsigned int inactive_ratio;
    struct __wait_queue_head *wait_table;   // bit-wait heads, hashed
    unsigned long wait_table_hash_nr_entries;
    unsigned long wait_table_bits;
    struct pglist_data *zone_pgdat;
    unsigned long zone_start_pfn;
    unsigned long spanned_pages;            // holes included
    unsigned long present_pages;
    unsigned long managed_pages;            // handed to the buddy allocator
    int nr_migrate_reserve_block;
    const char *name;
};

// Bits of zone->flags, set by reclaim.
typedef enum {
    ZONE_RECLAIM_LOCKED = 0,
    ZONE_OOM_LOCKED = 1,
    ZONE_CONGESTED = 2,         // the dirty pages reclaim met were on congested devices
    ZONE_TAIL_LRU_DIRTY = 3,
    ZONE_WRITEBACK = 4,
} zone_flags_t;

static inline void zone_set_flag(struct zone *zone, zone_flags_t flag)
{
    __atomic_fetch_or(&zone->flags, 1UL << flag, __ATOMIC_SEQ_CST);
}

static inline void zone_clear_flag(struct zone *zone, zone_flags_t flag)
{
    __atomic_fetch_and(&zone->flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
}

static inline bool zone_is_oom_locked(const struct zone *zone)
{
    return (__atomic_load_n(&zone->flags, __ATOMIC_RELAXED) >> ZONE_OOM_LOCKED) & 1;
}

static inline bool zone_is_reclaim_congested(const struct zone *zone)
{
    return (__atomic_load_n(&zone->flags, __ATOMIC_RELAXED) >> ZONE_CONGESTED) & 1;
}


struct zoneref {
    struct zone *zone;
    int zone_idx;
};

struct zonelist_cache;
struct zonelist {
    struct zonelist_cache *zlcache_ptr;     // always NULL
    struct zoneref _zonerefs[MAX_NR_ZONES + 1];
    // Per zone index: the first entry at or below it (the end marker when
    // there is none), set with the list; NULL before it is built.
    struct zoneref *_first_allowed[MAX_NR_ZONES];
};

struct page_cgroup;
struct task_struct;

typedef struct pglist_data {
    struct zone node_zones[MAX_NR_ZONES];
    struct zonelist node_zonelists[MAX_ZONELISTS];
    int nr_zones;
    struct page *node_mem_map;
    struct page_cgroup *node_page_cgroup;
    unsigned long node_start_pfn;
    unsigned long node_present_pages;
    unsigned long node_spanned_pages;
    int node_id;
    nodemask_t reclaim_nodes;
    wait_queue_head_t kswapd_wait;          // kswapd sleeps here
    wait_queue_head_t pfmemalloc_wait;      // throttled direct reclaimers
    struct task_struct *kswapd;
    int kswapd_max_order;
    enum zone_type classzone_idx;
} pg_data_t;

enum memmap_context {
    MEMMAP_EARLY,
    MEMMAP_HOTPLUG,
};

struct ctl_table;

extern "C" {
extern struct pglist_data contig_page_data;
extern int movable_zone;
extern int page_group_by_mobility_disabled;
extern const char *const zone_names[MAX_NR_ZONES];
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;
extern int mminit_loglevel;
// Folded global zone counters.
extern atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];

struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx,
                                    nodemask_t *nodes, struct zone **zone);
void lruvec_init(struct lruvec *lruvec);

void build_all_zonelists(pg_data_t *pgdat, struct zone *zone);
void mminit_verify_zonelist(void);

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
                       int classzone_idx, int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
                            int classzone_idx, int alloc_flags);
int init_per_zone_wmark_min(void);
void setup_per_zone_wmarks(void);
// vm/min_free_kbytes and vm/lowmem_reserve_ratio: the watermarks and
// reserves follow the written values.
int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                                   size_t *lenp, loff_t *ppos);
int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write,
                                        user_ptr<void> buffer, size_t *lenp, loff_t *ppos);
// vm/percpu_pagelist_fraction: 0 or at least 8; a change re-sizes every
// per-CPU page list.
int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write,
                                            user_ptr<void> buffer, size_t *lenp, loff_t *ppos);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
// Serialises the recomputation of watermarks, reserves and their totals.
extern struct mutex zonelists_mutex;

void free_area_init_nodes(unsigned long *max_zone_pfn);
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                         unsigned long *zholes_size);
int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
                              unsigned long size, enum memmap_context context);
void memmap_init_zone(unsigned long size, int nid, unsigned long zone,
                      unsigned long start_pfn, enum memmap_context context);
void set_dma_reserve(unsigned long new_dma_reserve);
void page_alloc_init(void);
void setup_per_cpu_pageset(void);
int zone_batchsize(struct zone *zone);
void pageset_init(struct per_cpu_pageset *p);
void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *pcp);
void drain_zone_pages(struct zone *zone, struct per_cpu_pages *pcp);
void zone_pcp_reset(struct zone *zone);
// Per-CPU: every zone's set until the zone has its own (high 0, batch 1,
// threshold 0: each freed page and each counter change goes through at once).
extern struct per_cpu_pageset boot_pageset;
}

#define NODE_DATA(nid)      (&contig_page_data)
#define first_online_node   0
#define numa_node_id()      0

static inline int zone_idx(const struct zone *zone)
{
    return (int)(zone - zone->zone_pgdat->node_zones);
}
static inline bool populated_zone(const struct zone *zone)
{
    return zone->present_pages != 0;
}
static inline unsigned long zone_end_pfn(const struct zone *zone)
{
    return zone->zone_start_pfn + zone->spanned_pages;
}
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
    return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}
static inline bool is_highmem_idx(enum zone_type idx)
{
    return idx == ZONE_HIGHMEM || (idx == ZONE_MOVABLE && movable_zone == ZONE_HIGHMEM);
}
static inline bool is_highmem(const struct zone *zone)
{
    return is_highmem_idx((enum zone_type)zone_idx(zone));
}
static inline bool is_normal_idx(enum zone_type idx) { return idx == ZONE_NORMAL; }
static inline bool is_dma(const struct zone *zone) { return zone_idx(zone) == ZONE_DMA; }

#define min_wmark_pages(z)  ((z)->watermark[WMARK_MIN])
#define low_wmark_pages(z)  ((z)->watermark[WMARK_LOW])
#define high_wmark_pages(z) ((z)->watermark[WMARK_HIGH])

static inline struct zone *zonelist_zone(struct zoneref *z) { return z->zone; }
static inline int zonelist_zone_idx(struct zoneref *z) { return z->zone_idx; }
// The first entry from z on at or below highest_zoneidx (the end entry, with
// a NULL zone, if none). One node: a node mask never excludes anything.
static inline struct zoneref *zonelist_next_allowed(struct zoneref *z,
                                                    enum zone_type highest_zoneidx,
                                                    struct zone **zone)
{
    while (z->zone && z->zone_idx > (int)highest_zoneidx)
        z++;
    *zone = z->zone;
    return z;
}
static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist,
                                                   enum zone_type highest_zoneidx,
                                                   nodemask_t *nodes, struct zone **zone)
{
    struct zoneref *z = zonelist->_first_allowed[highest_zoneidx];
    if (likely(z)) {
        *zone = z->zone;
        return z;
    }
    return zonelist_next_allowed(zonelist->_zonerefs, highest_zoneidx, zone);
}

#define for_each_online_pgdat(pgdat) \
    for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone) \
    for (zone = (first_online_pgdat())->node_zones; zone; zone = next_zone(zone))
#define for_each_populated_zone(zone) \
    for_each_zone(zone) if (!populated_zone(zone)) ; else
#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask) \
    for (z = first_zones_zonelist(zlist, highidx, nodemask, &zone); zone; \
         z = zonelist_next_allowed(++z, highidx, &zone))
#define for_each_zone_zonelist(zone, z, zlist, highidx) \
    for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nullptr)

// The zone of a page, from the top bits of its flags.
static inline enum zone_type page_zonenum(const struct page *page)
{
    return (enum zone_type)((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}
static inline struct zone *page_zone(const struct page *page)
{
    return &contig_page_data.node_zones[page_zonenum(page)];
}
static inline void set_page_zone(struct page *page, enum zone_type zone)
{
    page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
    page->flags |= (unsigned long)zone << ZONES_PGSHIFT;
}
static inline int page_to_nid(const struct page *) { return 0; }
static inline bool PageHighMem(const struct page *page)
{
    return is_highmem_idx(page_zonenum(page));
}
extern "C" struct page *mem_map;

// Where a pageblock's flag field lies: 4 bits per pageblock, numbered from
// the most significant end of each word of the zone's bitmap.
struct pageblock_pos {
    unsigned long *word;
    unsigned int shift;
};
static inline pageblock_pos pageblock_field_in(const struct zone *zone, unsigned long pfn,
                                              unsigned long end_bitidx)
{
    unsigned long base = zone->zone_start_pfn & ~(pageblock_nr_pages - 1);
    unsigned long bitidx = ((pfn - base) >> pageblock_order) * NR_PAGEBLOCK_BITS;
    return { zone->pageblock_flags + bitidx / BITS_PER_LONG,
             (unsigned int)(BITS_PER_LONG - 1 - end_bitidx - bitidx % BITS_PER_LONG) };
}
static inline pageblock_pos pageblock_field(const struct page *page, unsigned long end_bitidx)
{
    return pageblock_field_in(page_zone(page), (unsigned long)(page - mem_map), end_bitidx);
}
// The migrate type of a page's pageblock, its zone known: the field of
// pageblock_field_in, on every free's path.
static __always_inline int zone_pageblock_migratetype(const struct zone *zone,
                                                      const struct page *page)
{
    static_assert(sizeof(struct page) == 32 && PB_migrate == 0 && MIGRATETYPE_MASK == 7);
    // The zone's first pageblock starts at a multiple of 512 frames, so
    // pageblock numbers subtract; the byte distance in mem_map is pfn x 32.
    unsigned long nr = (((unsigned long)page - (unsigned long)mem_map) >> (5 + pageblock_order)) -
                       (zone->zone_start_pfn >> pageblock_order);
    unsigned long bitidx = nr * NR_PAGEBLOCK_BITS;
    unsigned long word = READ_ONCE(zone->pageblock_flags[bitidx / BITS_PER_LONG]);
    // The field starts at the word's most significant end.
    return (int)((word << (bitidx % BITS_PER_LONG)) >> (BITS_PER_LONG - 3));
}
static inline int get_pageblock_migratetype(struct page *page)
{
#ifdef TOVRA_HOST
    return (int)get_pageblock_flags_mask(page, PB_migrate_end, MIGRATETYPE_MASK);
#else
    return zone_pageblock_migratetype(page_zone(page), page);
#endif
}
static inline int get_freepage_migratetype(const struct page *page) { return (int)page->index; }
static inline void set_freepage_migratetype(struct page *page, int mt) { page->index = (unsigned long)mt; }
static inline bool is_migrate_isolate_page(struct page *page)
{
    return get_pageblock_migratetype(page) == MIGRATE_ISOLATE;
}
static inline bool is_migrate_isolate(int mt) { return mt == MIGRATE_ISOLATE; }

// The counters above the zones.
#include <tovra/vmstat.h>
