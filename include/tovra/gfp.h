#pragma once
#include <tovra/types.h>

// Allocation-flag bits. The printed names carry no underscores; code may use
// either spelling.
#define __GFP_DMA            0x1u
#define __GFP_HIGHMEM        0x2u
#define __GFP_DMA32          0x4u
#define __GFP_MOVABLE        0x8u
#define __GFP_WAIT           0x10u
#define __GFP_HIGH           0x20u
#define __GFP_IO             0x40u
#define __GFP_FS             0x80u
#define __GFP_COLD           0x100u
#define __GFP_NOWARN         0x200u
#define __GFP_REPEAT         0x400u
#define __GFP_NOFAIL         0x800u
#define __GFP_NORETRY        0x1000u
#define __GFP_MEMALLOC       0x2000u
#define __GFP_COMP           0x4000u
#define __GFP_ZERO           0x8000u
#define __GFP_NOMEMALLOC     0x10000u
#define __GFP_HARDWALL       0x20000u
#define __GFP_THISNODE       0x40000u
#define __GFP_RECLAIMABLE    0x80000u
#define __GFP_KMEMCG         0x100000u
#define __GFP_NOTRACK        0x200000u
#define __GFP_NO_KSWAPD      0x400000u
#define __GFP_OTHER_NODE     0x800000u
#define __GFP_WRITE          0x1000000u
#define __GFP_BITS_SHIFT     25
#define __GFP_BITS_MASK      ((gfp_t)((1u << __GFP_BITS_SHIFT) - 1))

#define GFP_DMA             __GFP_DMA
#define GFP_HIGHMEM         __GFP_HIGHMEM
#define GFP_DMA32           __GFP_DMA32
#define GFP_MOVABLE         __GFP_MOVABLE
#define GFP_WAIT            __GFP_WAIT
#define GFP_HIGH            __GFP_HIGH
#define GFP_IO              __GFP_IO
#define GFP_FS              __GFP_FS
#define GFP_COLD            __GFP_COLD
#define GFP_NOWARN          __GFP_NOWARN
#define GFP_REPEAT          __GFP_REPEAT
#define GFP_NOFAIL          __GFP_NOFAIL
#define GFP_NORETRY         __GFP_NORETRY
#define GFP_MEMALLOC        __GFP_MEMALLOC
#define GFP_COMP            __GFP_COMP
#define GFP_ZERO            __GFP_ZERO
#define GFP_NOMEMALLOC      __GFP_NOMEMALLOC
#define GFP_HARDWALL        __GFP_HARDWALL
#define GFP_THISNODE        __GFP_THISNODE
#define GFP_RECLAIMABLE     __GFP_RECLAIMABLE
#define GFP_KMEMCG          __GFP_KMEMCG
#define GFP_NOTRACK         __GFP_NOTRACK
#define GFP_NO_KSWAPD       __GFP_NO_KSWAPD
#define GFP_OTHER_NODE      __GFP_OTHER_NODE
#define GFP_WRITE           __GFP_WRITE

#define GFP_NOWAIT          0u
#define GFP_ATOMIC          (__GFP_HIGH)
#define GFP_NOIO            (__GFP_WAIT)
#define GFP_NOFS            (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL          (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_TEMPORARY       (GFP_KERNEL | __GFP_RECLAIMABLE)
#define GFP_USER            (GFP_KERNEL | __GFP_HARDWALL)
#define GFP_HIGHUSER        (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
#define GFP_TRANSHUGE       (GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | \
                             __GFP_NORETRY | __GFP_NOWARN | __GFP_NO_KSWAPD)

// Page allocation. The zone and migrate type of a request follow from its
// low bits; every request is first narrowed by gfp_allowed_mask.
#include <tovra/mmzone.h>
#include <tovra/bug.h>

#define GFP_ZONEMASK        (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
#define GFP_MOVABLE_MASK    (__GFP_RECLAIMABLE | __GFP_MOVABLE)
#define GFP_BOOT_MASK       (__GFP_BITS_MASK & ~(__GFP_WAIT | __GFP_IO | __GFP_FS))
// 2-bit highest zone per combination of the four zone modifiers; invalid
// combinations read as DMA.
#define GFP_ZONE_TABLE      0x1310121u

struct page;

extern "C" {
extern gfp_t gfp_allowed_mask;

struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order,
                                    struct zonelist *zonelist, nodemask_t *nodemask);
void __free_pages(struct page *page, unsigned int order);
void __free_pages_ok(struct page *page, unsigned int order);
void free_hot_cold_page(struct page *page, int cold);
void free_hot_cold_page_list(struct list_head *list, int cold);
void __free_memcg_kmem_pages(struct page *page, unsigned int order);
void free_memcg_kmem_pages(unsigned long addr, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);
void split_page(struct page *page, unsigned int order);
int split_free_page(struct page *page);
void drain_pages(unsigned int cpu);
void drain_local_pages(void *arg);
void drain_all_pages(void);
void mark_free_pages(struct zone *zone);
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
__printf(3, 4) void warn_alloc_failed(gfp_t gfp_mask, int order, const char *fmt, ...);
void pm_restrict_gfp_mask(void);
void pm_restore_gfp_mask(void);
bool pm_suspended_storage(void);
}

// GFP_ZONE_TABLE one word per combination: one load instead of a shift by
// twice the combination and a mask on every allocation (words: a byte
// would be widened again).
namespace gfp_detail {
struct zone_words {
    enum zone_type zone[GFP_ZONEMASK + 1];
};
constexpr zone_words make_zone_words()
{
    zone_words t{};
    for (unsigned int bit = 0; bit <= GFP_ZONEMASK; bit++)
        t.zone[bit] = (enum zone_type)((GFP_ZONE_TABLE >> (2 * bit)) & 3);
    return t;
}
inline constexpr zone_words zone_table = make_zone_words();
static_assert(GFP_ZONEMASK == 0xf);
} // namespace gfp_detail

static inline enum zone_type gfp_zone(gfp_t flags)
{
    return gfp_detail::zone_table.zone[flags & GFP_ZONEMASK];
}

// Migrate type of a request while mobility grouping is on.
static inline int gfpflags_to_migratetype_raw(gfp_t gfp_flags)
{
    return ((gfp_flags & __GFP_MOVABLE) != 0) << 1 | ((gfp_flags & __GFP_RECLAIMABLE) != 0);
}

// 0 while mobility grouping is off; both mobility bits set is a caller bug
// (warned) and reads as the reserve type.
static inline int allocflags_to_migratetype(gfp_t gfp_flags)
{
    if (unlikely(page_group_by_mobility_disabled))
        return MIGRATE_UNMOVABLE;
    int mt = gfpflags_to_migratetype_raw(gfp_flags);
    WARN_ON(mt == MIGRATE_RESERVE);     // both mobility bits
    return mt;
}

static inline struct zonelist *node_zonelist(int nid, gfp_t flags)
{
    return NODE_DATA(nid)->node_zonelists;
}

static inline struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
    return __alloc_pages_nodemask(gfp_mask, order, node_zonelist(0, gfp_mask), nullptr);
}
static inline struct page *alloc_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
    return alloc_pages(gfp_mask, order);
}
#define alloc_page(gfp_mask)        alloc_pages(gfp_mask, 0)
#define __free_page(page)           __free_pages((page), 0)
#define free_hot_page(page)         free_hot_cold_page((page), 0)
#define free_cold_page(page)        free_hot_cold_page((page), 1)

// What slab and vmalloc pass on to the page allocator from a caller's flags.
#define GFP_RECLAIM_MASK    (__GFP_WAIT | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | \
                             __GFP_REPEAT | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | \
                             __GFP_NOMEMALLOC)
#define GFP_CONSTRAINT_MASK (__GFP_HARDWALL | __GFP_THISNODE)
// Slab pages never come from these zones.
#define GFP_SLAB_BUG_MASK   (__GFP_DMA32 | __GFP_HIGHMEM | ~__GFP_BITS_MASK)
