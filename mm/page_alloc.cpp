// The buddy allocator: per-zone free lists of 2^order blocks by migrate type,
// per-CPU lists of single pages in front of them, and the allocation paths.
//
// Lock order: a CPU's pa_lock, then a zone's lock. The zone lock is held only
// while the buddy lists change.
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/swap.h>
#include <tovra/gfp.h>
#include <tovra/highmem.h>
#include <tovra/percpu.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/cpumask.h>
#include <tovra/preempt.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/locallock.h>
#include <tovra/cpu.h>
#include <tovra/vmstat.h>
#include <tovra/mutex.h>
#include <tovra/sysctl.h>
#include <tovra/oom.h>
#include <tovra/compaction.h>
#include <tovra/cpuset.h>
#include <tovra/hibernate.h>
#include "page_alloc_internal.h"
#include <trace/events/kmem.h>

extern "C" {
// Nothing may sleep, start I/O or enter file systems until start-up widens it.
gfp_t gfp_allowed_mask __read_mostly = GFP_BOOT_MASK;
atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
unsigned long totalram_pages;
unsigned long totalhigh_pages;
int percpu_pagelist_fraction;
// Every zone's per-CPU set until per-CPU sets are set up: high 0, batch 1.
DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);
// The one node is possible, online, has memory and CPUs.
nodemask_t node_states[NR_NODE_STATES] = {
    [N_POSSIBLE] = NODE_MASK_ALL,
    [N_ONLINE] = NODE_MASK_ALL,
    [N_NORMAL_MEMORY] = NODE_MASK_ALL,
    [N_HIGH_MEMORY] = NODE_MASK_ALL,
    [N_MEMORY] = NODE_MASK_ALL,
    [N_CPU] = NODE_MASK_ALL,
};
}

extern "C" {
// Guards changes of totalram_pages, totalhigh_pages and managed_pages after
// start-up.
DEFINE_SPINLOCK(managed_page_count_lock);

// The per-CPU lock of the page lists. Taking it pins the task to its CPU;
// the owner may take it again, and a task may take another CPU's lock to
// drain that CPU's lists.
DEFINE_LOCAL_IRQ_LOCK(pa_lock);
}

// Takes this CPU's pa_lock. Returns the CPU's per-CPU offset, which finds
// this CPU's lists.
static __always_inline unsigned long pa_lock_this_cpu(void)
{
    struct task_struct *self = current;
    spin_lock_migrate_disable_task(self);
    __local_lock_this_cpu(pa_lock, self);
    return __my_cpu_offset;
}

static __always_inline void pa_unlock_this_cpu(void)
{
    struct task_struct *self = current;
    __local_unlock_this_cpu(pa_lock, self);
    spin_lock_migrate_enable_task(self);
}

// pa_lock held for the few list operations of the common single-page cases
// with preemption off in place of the migrate-disable bracket, which keeps
// the task on its CPU as well and costs more than the section itself (as
// the timer wheel holds its base lock). Only when the lock is free: nested
// or busy, nothing is held and the caller goes the bracket's way. Nothing
// in the section sleeps or takes a sleeping lock: a case that needs the
// zone lock releases it and starts again in the bracket.
static __always_inline bool pa_trylock_short(void)
{
    __preempt_count_add(1);
    barrier();
    if (likely(__local_owner_cmpxchg_this_cpu(pa_lock, nullptr, current)))
        return true;
    spin_unlock_short_preempt_enable();
    return false;
}

static __always_inline void pa_unlock_short(void)
{
    // Never nested: the take found the lock free. A waiter that came
    // meanwhile is handed the lock with preemption still off: the hand-off
    // only takes raw locks.
    if (unlikely(!__local_owner_cmpxchg_this_cpu(pa_lock, current, nullptr)))
        rt_spin_lock_slowunlock(&this_cpu_ptr(&pa_lock)->lock.lock);
    spin_unlock_short_preempt_enable();
}

using namespace page_alloc_detail;

static struct per_cpu_pages *zone_pcp(struct zone *zone, int cpu)
{
    return &per_cpu_ptr(zone->pageset, cpu)->pcp;
}

// A zone's set of the CPU whose per-CPU offset is off.
static __always_inline struct per_cpu_pageset *zone_pageset_at(struct zone *zone,
                                                               unsigned long off)
{
    return SHIFT_PERCPU_PTR(zone->pageset, off);
}

// ---------------------------------------------------------------------------
// Freeing

// Reports the first way a page differs from a free, unused one.
static noinline void report_page_state(struct page *page, unsigned long bad_mask,
                                       const char *flags_reason)
{
    const char *reason = nullptr;
    unsigned long bad_flags = 0;
    if (unlikely(page->flags & bad_mask)) {
        reason = flags_reason;
        bad_flags = bad_mask;
    } else if (unlikely(atomic_read(&page->_count) != 0)) {
        reason = "nonzero _count";
    } else if (unlikely(page->mapping != nullptr)) {
        reason = "non-NULL mapping";
    } else if (unlikely(atomic_read(&page->_mapcount) != -1)) {
        reason = "nonzero mapcount";
    }
    if (reason)
        bad_page(page, reason, bad_flags);
}

// False, after a report, when the page differs from a free, unused one (flags
// in `bad_mask` set, a reference, a mapping, a map count). One test on the
// common path.
static __always_inline bool page_state_ok(struct page *page, unsigned long bad_mask,
                                          const char *flags_reason)
{
    unsigned long bad = (page->flags & bad_mask) | (unsigned long)page->mapping |
                        (unsigned long)atomic_read(&page->_count) |
                        (unsigned long)(atomic_read(&page->_mapcount) + 1);
    if (likely(!bad))
        return true;
    report_page_state(page, bad_mask, flags_reason);
    return false;
}

// Reports the first fault of a page about to be freed; false if there is one.
static __always_inline bool free_pages_check(struct page *page)
{
    if (!page_state_ok(page, PAGE_FLAGS_CHECK_AT_FREE, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"))
        return false;
    page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
    return true;
}

// False when any page of the block is bad: the block is then leaked.
extern "C" {
static __always_inline bool free_pages_prepare(struct page *page, unsigned int order)
{
    trace_mm_page_free(page, order);
    if (PageAnon(page))
        page->mapping = nullptr;
    // The flag check below clears PG_head and PG_tail, so a compound block's
    // structure is verified first or never (a head freed alone included:
    // its tails would stay marked as part of it while it is reused).
    if (unlikely(PageCompound(page)) && destroy_compound_page(page, order))
        return false;
    bool bad = false;
    for (unsigned long i = 0; i < (1UL << order); i++)
        bad |= !free_pages_check(page + i);
    return !bad;
}
}

// A free block of this order whose merge with page is allowed.
static bool page_is_buddy(struct page *page, struct page *buddy, unsigned int order)
{
    if (page_zonenum(buddy) != page_zonenum(page))
        return false;
    return PageBuddy(buddy) && page_order(buddy) == order;
}

// Merges the block with its free buddies and links the result. Zone lock held.
void page_alloc_detail::free_one_page_locked(struct zone *zone, struct page *page,
                                             unsigned int order, int mt)
{
    lockdep_assert_held(&zone->lock);
    if (unlikely(PageCompound(page)) && destroy_compound_page(page, order))
        return;

    unsigned long idx = page_to_pfn(page) & (MAX_ORDER_NR_PAGES - 1);
    unsigned long buddy_idx = 0;
    bool stopped_at_buddy = false;
    while (order < MAX_ORDER - 1) {
        buddy_idx = idx ^ (1UL << order);
        struct page *buddy = page + (buddy_idx - idx);
        if (!page_is_buddy(page, buddy, order)) {
            stopped_at_buddy = true;
            break;
        }
        // An isolated pageblock never merges with another one: its free
        // pages stay on its own lists and out of the free count.
        if (unlikely(order >= pageblock_order) &&
            (is_migrate_isolate(mt) || is_migrate_isolate_page(buddy)) &&
            get_pageblock_migratetype(buddy) != mt)
            break;
        list_del(&buddy->lru);
        zone->free_area[order].nr_free--;
        rmv_page_order(buddy);
        unsigned long combined = buddy_idx & idx;
        page = page + (combined - idx);
        idx = combined;
        order++;
    }
    set_page_order(page, order);

    // A block whose buddy one order up is free is likely to merge soon: keep
    // it at the tail so that it is taken last.
    if (stopped_at_buddy && order < MAX_ORDER - 2) {
        unsigned long combined = buddy_idx & idx;
        struct page *higher = page + (combined - idx);
        unsigned long hb_idx = combined ^ (1UL << (order + 1));
        struct page *higher_buddy = higher + (hb_idx - combined);
        if (page_is_buddy(higher, higher_buddy, order + 1)) {
            list_add_tail(&page->lru, &zone->free_area[order].free_list[mt]);
            zone->free_area[order].nr_free++;
            return;
        }
    }
    list_add(&page->lru, &zone->free_area[order].free_list[mt]);
    zone->free_area[order].nr_free++;
}

pause_point_of<struct page *> page_alloc_detail::free_one_page_unlocked_pause;

extern "C" void free_one_page(struct zone *zone, struct page *page, int order, int migratetype)
{
    page_alloc_detail::free_one_page_unlocked_pause.reached(page);
    spin_guard g(&zone->lock);
    // The type was read before the lock, and isolation changes it under the
    // lock: a block isolated or given back meanwhile decides by its type
    // now, or its free pages end up allocatable while isolated (or stranded
    // on the isolated lists after) and the free count drifts.
    if (unlikely(is_migrate_isolate(migratetype) || is_migrate_isolate_page(page))) {
        migratetype = get_pageblock_migratetype(page);
        set_freepage_migratetype(page, migratetype);
    }
    zone->pages_scanned = 0;
    free_one_page_locked(zone, page, order, migratetype);
    if (!is_migrate_isolate(migratetype))
        __mod_zone_page_state(zone, NR_FREE_PAGES, 1L << order);
}

// Moves count pages from the cold ends of the lists to the head of dst,
// starting with RECLAIMABLE; empty lists make the next list give more.
// pa_lock held; the caller adjusts pcp->count.
extern "C" {
static int isolate_pcp_pages(int count, struct per_cpu_pages *src, struct list_head *dst)
{
    int mt = 0, batch_free = 0, moved = 0;
    while (count) {
        struct list_head *list;
        int looked = 0;
        do {
            batch_free++;
            if (++mt == MIGRATE_PCPTYPES)
                mt = 0;
            list = &src->lists[mt];
        } while (list_empty(list) && ++looked < MIGRATE_PCPTYPES);
        // Fewer pages than asked for: the caller warns.
        if (list_empty(list))
            break;
        if (batch_free == MIGRATE_PCPTYPES)
            batch_free = count;
        do {
            struct page *page = list_last_entry(list, struct page, lru);
            list_move(&page->lru, dst);
            moved++;
        } while (--count && --batch_free && !list_empty(list));
    }
    return moved;
}
}

// Returns isolated per-CPU pages to the buddy lists, pa_lock not held.
extern "C" {
static void free_pcppages_bulk(struct zone *zone, int count, struct list_head *list)
{
    spin_guard g(&zone->lock);
    zone->pages_scanned = 0;
    while (!list_empty(list)) {
        struct page *page = list_first_entry(list, struct page, lru);
        list_del(&page->lru);
        int mt = get_freepage_migratetype(page);
        // Cached before its block was isolated: it joins the isolated
        // lists, uncounted, like every free page of the block.
        if (unlikely(is_migrate_isolate_page(page)))
            mt = MIGRATE_ISOLATE;
        trace_mm_page_pcpu_drain(page, 0, mt);
        free_one_page_locked(zone, page, 0, mt);
        if (!is_migrate_isolate(mt))
            mod_zone_state_safe(zone, NR_FREE_PAGES, 1, 0);
        count--;
    }
    WARN_ON(count != 0);
}
}

// A page of an isolated pageblock bypasses the lists. pa_lock held; released.
static noinline void free_isolated_page(struct zone *zone, struct page *page, unsigned long off)
{
    free_one_page(zone, page, 0, MIGRATE_ISOLATE);
    pa_unlock_this_cpu();
}

// The list reached its high mark after page was added: a batch goes back to
// the buddy lists. pa_lock held; released before the zone lock is taken.
static noinline void free_pcp_batch(struct zone *zone, struct per_cpu_pages *pcp,
                                    struct page *page, unsigned long off)
{
    int batch = READ_ONCE(pcp->batch);
    LIST_HEAD(dst);
    if (pcp->count == 1 && batch >= 1) {
        // The page is alone on the lists (high 0): it is the batch.
        list_move(&page->lru, &dst);
        pcp->count = 0;
    } else {
        pcp->count -= isolate_pcp_pages(batch, pcp, &dst);
    }
    pa_unlock_this_cpu();
    free_pcppages_bulk(zone, batch, &dst);
}

// A page onto this CPU's list in the bracket: the cases beyond the short
// section (a busy or nested pa_lock, a type without a list, a list at its
// high mark).
static noinline void free_hot_cold_page_bracket(struct zone *zone, struct page *page, int mt,
                                                int cold)
{
    unsigned long off = pa_lock_this_cpu();
    __count_vm_event(PGFREE);
    if (unlikely(mt >= MIGRATE_PCPTYPES)) {
        if (is_migrate_isolate(mt)) {
            free_isolated_page(zone, page, off);
            return;
        }
        mt = MIGRATE_MOVABLE;   // reserve pages wait on the movable list
    }
    struct per_cpu_pages *pcp = &zone_pageset_at(zone, off)->pcp;
    if (cold)
        list_add_tail(&page->lru, &pcp->lists[mt]);
    else
        list_add(&page->lru, &pcp->lists[mt]);
    if (unlikely(++pcp->count >= pcp->high)) {
        free_pcp_batch(zone, pcp, page, off);
        return;
    }
    pa_unlock_this_cpu();
}

// free_hot_cold_page's body, inline in __free_pages.
static __always_inline void free_one_hot_cold_page(struct page *page, int cold)
{
    if (!free_pages_prepare(page, 0))
        return;
    struct zone *zone = page_zone(page);
    int mt = zone_pageblock_migratetype(zone, page);
    set_freepage_migratetype(page, mt);

    if (likely(mt < MIGRATE_PCPTYPES) && likely(pa_trylock_short())) {
        struct per_cpu_pages *pcp = &zone_pageset_at(zone, __my_cpu_offset)->pcp;
        if (likely(pcp->count + 1 < pcp->high)) {
            __count_vm_event(PGFREE);
            if (cold)
                list_add_tail(&page->lru, &pcp->lists[mt]);
            else
                list_add(&page->lru, &pcp->lists[mt]);
            pcp->count++;
            pa_unlock_short();
            return;
        }
        pa_unlock_short();
    }
    free_hot_cold_page_bracket(zone, page, mt, cold);
}

extern "C" void free_hot_cold_page(struct page *page, int cold)
{
    free_one_hot_cold_page(page, cold);
}

extern "C" void free_hot_cold_page_list(struct list_head *list, int cold)
{
    struct page *page, *next;
    list_for_each_entry_safe(page, next, list, lru) {
        trace_mm_page_free_batched(page, cold);
        free_hot_cold_page(page, cold);
    }
}

extern "C" void __free_pages_ok(struct page *page, unsigned int order)
{
    if (!free_pages_prepare(page, order))
        return;
    pa_lock_this_cpu();
    __count_vm_events(PGFREE, 1L << order);
    int mt = get_pageblock_migratetype(page);
    set_freepage_migratetype(page, mt);
    free_one_page(page_zone(page), page, order, mt);
    pa_unlock_this_cpu();
}

// Freed twice: the page may sit on a free list, so it is only reported; its
// fields stay as the free lists need them.
static noinline void report_freed_twice(struct page *page)
{
    atomic_inc(&page->_count);
    bad_page_report(page, "page freed twice", 0);
}

extern "C" void __free_pages(struct page *page, unsigned int order)
{
    int count = atomic_dec_return(&page->_count);
    if (likely(count == 0)) {
        if (likely(order == 0))
            free_one_hot_cold_page(page, 0);
        else
            __free_pages_ok(page, order);
    } else if (unlikely(count < 0)) {
        report_freed_twice(page);
    }
}
EXPORT_SYMBOL(__free_pages);

extern "C" void free_pages(unsigned long addr, unsigned int order)
{
    if (addr != 0)
        __free_pages(virt_to_page((void *)addr), order);
}
EXPORT_SYMBOL(free_pages);

extern "C" void __free_memcg_kmem_pages(struct page *page, unsigned int order)
{
    __free_pages(page, order);
}

extern "C" void free_memcg_kmem_pages(unsigned long addr, unsigned int order)
{
    free_pages(addr, order);
}

extern "C" void free_compound_page(struct page *page)
{
    __free_pages_ok(page, compound_order(page));
}

extern "C" void free_pages_exact(void *virt, size_t size)
{
    unsigned long addr = (unsigned long)virt;
    unsigned long end = addr + PAGE_ALIGN(size);
    for (; addr < end; addr += PAGE_SIZE)
        free_page(addr);
}
EXPORT_SYMBOL(free_pages_exact);

// ---------------------------------------------------------------------------
// Draining per-CPU lists

extern "C" void drain_pages(unsigned int cpu)
{
    struct zone *zone;
    for_each_populated_zone(zone) {
        LIST_HEAD(dst);
        local_lock_on(pa_lock, cpu);
        struct per_cpu_pages *pcp = zone_pcp(zone, (int)cpu);
        int count = pcp->count;
        if (count > 0) {
            isolate_pcp_pages(count, pcp, &dst);
            pcp->count = 0;
        }
        local_unlock_on(pa_lock, cpu);
        if (count > 0)
            free_pcppages_bulk(zone, count, &dst);
    }
}

extern "C" void drain_local_pages(void *arg)
{
    migrate_disable();
    drain_pages(smp_processor_id());
    migrate_enable();
}

extern "C" void drain_all_pages(void)
{
    // Only picks CPUs; a stale bit costs an empty drain.
    static struct cpumask cpus_with_pcps;
    int cpu;
    for_each_online_cpu(cpu) {
        bool has_pcps = false;
        struct zone *zone;
        for_each_populated_zone(zone) {
            if (zone_pcp(zone, cpu)->count) {
                has_pcps = true;
                break;
            }
        }
        if (has_pcps)
            cpumask_set_cpu(cpu, &cpus_with_pcps);
        else
            cpumask_clear_cpu(cpu, &cpus_with_pcps);
    }
    for_each_cpu(cpu, &cpus_with_pcps)
        drain_pages(cpu);
}

// ---------------------------------------------------------------------------
// Taking blocks from the buddy lists (zone lock held)

// Splits a block of order high down to low; the upper halves become free
// blocks of type mt.
static void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high,
                   struct free_area *area, int mt)
{
    lockdep_assert_held(&zone->lock);
    unsigned long size = 1UL << high;
    while (high > low) {
        area--;
        high--;
        size >>= 1;
        list_add(&page[size].lru, &area->free_list[mt]);
        area->nr_free++;
        set_page_order(&page[size], high);
    }
}

static struct page *rmqueue_smallest(struct zone *zone, unsigned int order, int mt)
{
    for (unsigned int o = order; o < MAX_ORDER; o++) {
        struct free_area *area = &zone->free_area[o];
        if (list_empty(&area->free_list[mt]))
            continue;
        struct page *page = list_first_entry(&area->free_list[mt], struct page, lru);
        list_del(&page->lru);
        rmv_page_order(page);
        area->nr_free--;
        expand(zone, page, order, o, area, mt);
        return page;
    }
    return nullptr;
}

// The types a request falls back to, in order; the reserve ends each row.
extern "C" const int fallbacks[MIGRATE_TYPES][3] = {
    [MIGRATE_UNMOVABLE] = { MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE },
    [MIGRATE_RECLAIMABLE] = { MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE },
    [MIGRATE_MOVABLE] = { MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_RESERVE },
    [MIGRATE_RESERVE] = { MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE },
    [MIGRATE_ISOLATE] = { MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE },
};

extern "C" int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page,
                              int migratetype)
{
    int moved = 0;
    for (struct page *page = start_page; page <= end_page;) {
        if (!PageBuddy(page)) {
            page++;
            continue;
        }
        unsigned int order = page_order(page);
        list_move(&page->lru, &zone->free_area[order].free_list[migratetype]);
        set_freepage_migratetype(page, migratetype);
        page += 1UL << order;
        moved += 1 << order;
    }
    return moved;
}

extern "C" int move_freepages_block(struct zone *zone, struct page *page, int migratetype)
{
    unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
    unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
    struct page *start_page = pfn_to_page(start_pfn);
    if (!zone_spans_pfn(zone, start_pfn))
        start_page = page;
    if (!zone_spans_pfn(zone, end_pfn))
        return 0;
    return move_freepages(zone, start_page, pfn_to_page(end_pfn), migratetype);
}

// Takes the largest block of a fallback type and claims as much of its
// pageblock for the start type as is worth it.
static struct page *rmqueue_fallback(struct zone *zone, unsigned int order, int start_type)
{
    for (int o = MAX_ORDER - 1; o >= (int)order; o--) {
        struct free_area *area = &zone->free_area[o];
        for (int i = 0; fallbacks[start_type][i] != MIGRATE_RESERVE; i++) {
            int mt = fallbacks[start_type][i];
            if (list_empty(&area->free_list[mt]))
                continue;
            struct page *page = list_first_entry(&area->free_list[mt], struct page, lru);
            area->nr_free--;

            int new_type = mt;
            if (o >= (int)pageblock_order) {
                for (unsigned long b = 0; b < (1UL << (o - pageblock_order)); b++)
                    set_pageblock_migratetype(page + b * pageblock_nr_pages, start_type);
                new_type = start_type;
            } else if (o >= (int)pageblock_order / 2 || start_type == MIGRATE_RECLAIMABLE ||
                       page_group_by_mobility_disabled) {
                int moved = move_freepages_block(zone, page, start_type);
                if (moved >= (int)(pageblock_nr_pages / 2) || page_group_by_mobility_disabled) {
                    set_pageblock_migratetype(page, start_type);
                    new_type = start_type;
                }
            }
            list_del(&page->lru);
            rmv_page_order(page);
            expand(zone, page, order, (unsigned int)o, area, new_type);
            trace_mm_page_alloc_extfrag(page, (int)order, o, start_type, mt, new_type);
            return page;
        }
    }
    return nullptr;
}

extern "C" struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype)
{
    for (;;) {
        struct page *page = rmqueue_smallest(zone, order, migratetype);
        if (!page && migratetype != MIGRATE_RESERVE)
            page = rmqueue_fallback(zone, order, migratetype);
        if (page) {
            trace_mm_page_alloc_zone_locked(page, order, migratetype);
            return page;
        }
        if (migratetype == MIGRATE_RESERVE)
            return nullptr;
        // Last resort: the emergency pageblocks.
        migratetype = MIGRATE_RESERVE;
    }
}

// Refills a per-CPU list with up to count pages, in the order __rmqueue
// hands them out. Returns the number taken.
static int rmqueue_bulk(struct zone *zone, unsigned int order, int count, struct list_head *list,
                        int migratetype, bool cold)
{
    spin_guard g(&zone->lock);
    int i;
    for (i = 0; i < count; i++) {
        struct page *page = __rmqueue(zone, order, migratetype);
        if (!page)
            break;
        if (cold)
            list_add_tail(&page->lru, list);
        else
            list_add(&page->lru, list);
        list = &page->lru;
        set_freepage_migratetype(page, migratetype);
    }
    mod_zone_state_safe(zone, NR_FREE_PAGES, -((long)i << order), 0);
    return i;
}

// ---------------------------------------------------------------------------
// Allocation

// Refills this CPU's empty list of the type from the buddy lists. pa_lock
// held; false, with pa_lock released, when the zone had nothing.
static noinline bool pcp_refill(struct zone *zone, struct per_cpu_pages *pcp, int migratetype,
                                gfp_t gfp_flags, unsigned long off)
{
    struct list_head *list = &pcp->lists[migratetype];
    pcp->count += rmqueue_bulk(zone, 0, pcp->batch, list, migratetype,
                               (gfp_flags & __GFP_COLD) != 0);
    if (list_empty(list)) {
        pa_unlock_this_cpu();
        return false;
    }
    return true;
}

static __always_inline bool check_new_page(struct page *page)
{
    return page_state_ok(page, PAGE_FLAGS_CHECK_AT_PREP, "PAGE_FLAGS_CHECK_AT_PREP flag set");
}

// Zeroes low memory through the direct map, high memory through temporary
// mappings (a block lies in one zone).
static noinline void zero_new_pages(struct page *page, unsigned int order)
{
    if (likely(order == 0) && !PageHighMem(page)) {
        clear_page(lowmem_page_address(page));
        return;
    }
    if (!PageHighMem(page)) {
        char *addr = (char *)lowmem_page_address(page);
        for (unsigned long i = 0; i < (1UL << order); i++)
            clear_page(addr + i * PAGE_SIZE);
        return;
    }
    for (unsigned long i = 0; i < (1UL << order); i++) {
        void *addr = kmap_atomic(page + i);
        clear_page(addr);
        kunmap_atomic(addr);
    }
}

// False when a page of the block is bad: it was reported and the block is
// left out of circulation.
static __always_inline bool prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags)
{
    for (unsigned long i = 0; i < (1UL << order); i++)
        if (!check_new_page(page + i))
            return false;
    set_page_private(page, 0);
    atomic_set(&page->_count, 1);
    if (unlikely(gfp_flags & __GFP_ZERO))
        zero_new_pages(page, order);
    if (order && (gfp_flags & __GFP_COMP))
        prep_compound_page(page, order);
    return true;
}

// The batch and event counts of a block taken from the zone; pa_lock held.
// A single page is __dec_zone_state's step: one test of the byte, and the
// overstep makes the folds rarer.
static __always_inline void count_alloc(struct zone *zone, int zone_index, unsigned int order)
{
    if (order == 0)
        step_zone_state(zone, NR_ALLOC_BATCH, -1);
    else
        mod_zone_state_safe(zone, NR_ALLOC_BATCH, -(1L << order), 0);
    __count_vm_events((enum vm_event_item)(PGALLOC_DMA + zone_index), 1L << order);
}

// Takes a block from the zone and counts it; the block is not checked yet.
// Inline so that the allocator's order-0 copy drops everything order > 0
// needs.
static __always_inline struct page *rmqueue_take_bracket(struct zone *zone, int zone_index,
                                                         unsigned int order, gfp_t gfp_flags,
                                                         int migratetype)
{
    struct page *page;
    unsigned long off = pa_lock_this_cpu();
    struct per_cpu_pageset *pset = zone_pageset_at(zone, off);
    if (order == 0) {
        struct per_cpu_pages *pcp = &pset->pcp;
        struct list_head *list = &pcp->lists[migratetype];
        if (unlikely(list_empty(list)) && !pcp_refill(zone, pcp, migratetype, gfp_flags, off))
            return nullptr;
        count_alloc(zone, zone_index, 0);
        if (unlikely(gfp_flags & __GFP_COLD))
            page = list_last_entry(list, struct page, lru);
        else
            page = list_first_entry(list, struct page, lru);
        __list_del_entry(&page->lru);     // no poisoning on the fast path
        pcp->count--;
        if (!page)
            __builtin_unreachable();      // an entry of a non-empty list
    } else {
        WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && order > 1);
        {
            spin_guard g(&zone->lock);
            page = __rmqueue(zone, order, migratetype);
        }
        if (!page) {
            pa_unlock_this_cpu();
            return nullptr;
        }
        mod_zone_state_safe(zone, NR_FREE_PAGES, -(1L << order), 0);
        count_alloc(zone, zone_index, order);
    }
    pa_unlock_this_cpu();
    return page;
}

// A single page in the bracket: a busy or nested pa_lock, or a list to
// refill.
static noinline struct page *rmqueue_pcp_bracket(struct zone *zone, int zone_index,
                                                 gfp_t gfp_flags, int migratetype)
{
    return rmqueue_take_bracket(zone, zone_index, 0, gfp_flags, migratetype);
}

static __always_inline struct page *rmqueue_take(struct zone *zone, int zone_index,
                                                 unsigned int order, gfp_t gfp_flags,
                                                 int migratetype)
{
    if (order != 0)
        return rmqueue_take_bracket(zone, zone_index, order, gfp_flags, migratetype);
    if (likely(pa_trylock_short())) {
        struct per_cpu_pages *pcp = &zone_pageset_at(zone, __my_cpu_offset)->pcp;
        struct list_head *list = &pcp->lists[migratetype];
        // The end the request takes, read once: the list is empty when it
        // is the head itself.
        struct list_head *entry = unlikely(gfp_flags & __GFP_COLD) ? list->prev : list->next;
        if (likely(entry != list)) {
            struct page *page = list_entry(entry, struct page, lru);
            __list_del_entry(&page->lru);     // no poisoning on the fast path
            pcp->count--;
            // After the unlink: the counters' per-CPU writes would make the
            // compiler read the list again.
            count_alloc(zone, zone_index, 0);
            pa_unlock_short();
            if (!page)
                __builtin_unreachable();      // an entry of a non-empty list
            return page;
        }
        pa_unlock_short();
    }
    return rmqueue_pcp_bracket(zone, zone_index, gfp_flags, migratetype);
}

// After a bad block (reported and leaked): further blocks from the same zone
// until one is sound or the zone has none.
static noinline struct page *buffered_rmqueue_again(struct zone *zone, int zone_index,
                                                    unsigned int order, gfp_t gfp_flags,
                                                    int migratetype, bool pfmemalloc)
{
    for (;;) {
        struct page *page = rmqueue_take(zone, zone_index, order, gfp_flags, migratetype);
        if (!page)
            return nullptr;
        if (prep_new_page(page, order, gfp_flags)) {
            page->pfmemalloc = pfmemalloc;
            return page;
        }
    }
}

// A checked and prepared block from the zone, or NULL.
static __always_inline struct page *buffered_rmqueue(struct zone *zone, int zone_index,
                                                     unsigned int order, gfp_t gfp_flags,
                                                     int migratetype, bool pfmemalloc)
{
    struct page *page = rmqueue_take(zone, zone_index, order, gfp_flags, migratetype);
    if (unlikely(!page))
        return nullptr;
    if (unlikely(!prep_new_page(page, order, gfp_flags)))
        return buffered_rmqueue_again(zone, zone_index, order, gfp_flags, migratetype,
                                      pfmemalloc);
    page->pfmemalloc = pfmemalloc;
    return page;
}

static __always_inline bool watermark_ok_free(struct zone *z, unsigned int order,
                                              unsigned long mark, int classzone_idx,
                                              int alloc_flags, long free_pages)
{
    long min = (long)mark;
    free_pages -= (1L << order) - 1;
    if (alloc_flags & ALLOC_HIGH)
        min -= min / 2;
    if (alloc_flags & ALLOC_HARDER)
        min -= min / 4;
    if (free_pages <= min + (long)z->lowmem_reserve[classzone_idx])
        return false;
    for (unsigned int o = 0; o < order; o++) {
        // Blocks too small for the request do not count.
        free_pages -= (long)(z->free_area[o].nr_free << o);
        min >>= 1;
        if (free_pages <= min)
            return false;
    }
    return true;
}

extern "C" bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark,
                                  int classzone_idx, int alloc_flags)
{
    return watermark_ok_free(z, order, mark, classzone_idx, alloc_flags,
                             (long)zone_page_state(z, NR_FREE_PAGES));
}

extern "C" bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark,
                                       int classzone_idx, int alloc_flags)
{
    long free_pages = atomic_long_read(&z->vm_stat[NR_FREE_PAGES]);
    if (z->percpu_drift_mark && free_pages < (long)z->percpu_drift_mark) {
        int cpu;
        for_each_online_cpu(cpu)
            free_pages += per_cpu_ptr(z->pageset, cpu)->vm_stat_diff[NR_FREE_PAGES];
    }
    if (free_pages < 0)
        free_pages = 0;
    return watermark_ok_free(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

// One zone's turn in a pass over a zonelist: the fair-batch and watermark
// checks, then a block from the zone.
static __always_inline struct page *zone_try(struct zoneref *z, gfp_t gfp_mask,
                                             unsigned int order, int alloc_flags,
                                             int classzone_idx, int migratetype)
{
    struct zone *zone = z->zone;
    if ((alloc_flags & ALLOC_CPUSET) && !cpuset_zone_allowed_softwall(zone, gfp_mask))
        return nullptr;
    if (!(alloc_flags & ALLOC_NO_WATERMARKS)) {
        if ((alloc_flags & ALLOC_FAIR) &&
            atomic_long_read(&zone->vm_stat[NR_ALLOC_BATCH]) <= 0)
            return nullptr;
        // Pages about to be dirtied spread over the zones by their dirty
        // share, on the first (low-mark) pass only.
        if ((alloc_flags & ALLOC_WMARK_MASK) == ALLOC_WMARK_LOW && (gfp_mask & __GFP_WRITE) &&
            !zone_dirty_ok(zone))
            return nullptr;
        unsigned long mark = zone->watermark[alloc_flags & ALLOC_WMARK_MASK];
        // The free count unclamped: a negative one fails the test as its
        // clamped 0 would, the mark and reserve being at least 0.
        if (!watermark_ok_free(zone, order, mark, classzone_idx, alloc_flags,
                               atomic_long_read(&zone->vm_stat[NR_FREE_PAGES])))
            return nullptr;
    }
    return buffered_rmqueue(zone, z->zone_idx, order, gfp_mask, migratetype,
                            (alloc_flags & ALLOC_NO_WATERMARKS) != 0);
}

// A pass over a zonelist from z on, over the zones at or below high_zoneidx
// (one node: a node mask excludes nothing).
static __always_inline struct page *zonelist_pass(gfp_t gfp_mask, unsigned int order,
                                                  struct zoneref *z, int high_zoneidx,
                                                  int alloc_flags, int classzone_idx,
                                                  int migratetype)
{
    for (; z->zone; z++) {
        if (z->zone_idx > high_zoneidx)
            continue;
        struct page *page = zone_try(z, gfp_mask, order, alloc_flags, classzone_idx,
                                     migratetype);
        if (page)
            return page;
    }
    return nullptr;
}

extern "C" struct page *get_page_from_freelist(gfp_t gfp_mask, nodemask_t *nodemask,
                                               unsigned int order, struct zonelist *zonelist,
                                               int high_zoneidx, int alloc_flags,
                                               struct zone *preferred_zone, int migratetype)
{
    struct zone *first;
    struct zoneref *z = first_zones_zonelist(zonelist, (enum zone_type)high_zoneidx, nodemask,
                                             &first);
    return zonelist_pass(gfp_mask, order, z, high_zoneidx, alloc_flags, zone_idx(preferred_zone),
                         migratetype);
}

static void reset_alloc_batches(struct zonelist *zonelist, enum zone_type high_zoneidx)
{
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist(zone, z, zonelist, high_zoneidx) {
        long want = (long)(high_wmark_pages(zone) - low_wmark_pages(zone));
        __mod_zone_page_state(zone, NR_ALLOC_BATCH,
                              want - atomic_long_read(&zone->vm_stat[NR_ALLOC_BATCH]));
    }
}

int page_alloc_detail::gfp_to_alloc_flags(gfp_t gfp_mask)
{
    int alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
    static_assert(ALLOC_HIGH == __GFP_HIGH);
    alloc_flags |= (int)(gfp_mask & __GFP_HIGH);
    if (!(gfp_mask & __GFP_WAIT)) {
        if (!(gfp_mask & __GFP_NOMEMALLOC))
            alloc_flags |= ALLOC_HARDER;
        alloc_flags &= ~ALLOC_CPUSET;
    }
    else if (rt_task(current) && !in_interrupt())
        alloc_flags |= ALLOC_HARDER;
    if (!(gfp_mask & __GFP_NOMEMALLOC)) {
        if (gfp_mask & __GFP_MEMALLOC)
            alloc_flags |= ALLOC_NO_WATERMARKS;
        else if (in_serving_softirq() && (current->flags & PF_MEMALLOC))
            alloc_flags |= ALLOC_NO_WATERMARKS;
        else if (!in_interrupt() &&
                 ((current->flags & PF_MEMALLOC) || test_thread_flag(TIF_OOM_VICTIM)))
            alloc_flags |= ALLOC_NO_WATERMARKS;
    }
    return alloc_flags;
}

extern "C" bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
    return (gfp_to_alloc_flags(gfp_mask) & ALLOC_NO_WATERMARKS) != 0;
}

extern "C" {
DEFINE_RATELIMIT_STATE(nopage_rs, 1250, 10);
}

extern "C" void warn_alloc_failed(gfp_t gfp_mask, int order, const char *fmt, ...)
{
    if ((gfp_mask & __GFP_NOWARN) || !__ratelimit(&nopage_rs))
        return;
    if (fmt) {
        va_list args;
        va_start(args, fmt);
        struct va_format vaf = { .fmt = fmt, .va = &args };
        pr_warn("%pV", &vaf);
        va_end(args);
    }
    // The dump is narrowed to the task's nodes unless the task is entitled
    // to the reserves or cannot wait: then all memory matters.
    unsigned int filter = SHOW_MEM_FILTER_NODES;
    if (!(gfp_mask & __GFP_NOMEMALLOC) &&
        (test_thread_flag(TIF_OOM_VICTIM) || (current->flags & (PF_MEMALLOC | PF_EXITING))))
        filter &= ~SHOW_MEM_FILTER_NODES;
    if (in_interrupt() || !(gfp_mask & __GFP_WAIT))
        filter &= ~SHOW_MEM_FILTER_NODES;
    pr_warn("%s: page allocation failure: order:%d, mode:0x%x\n", current->comm, order,
            gfp_mask);
    dump_stack();
    show_mem(filter);
}

// The killer's turn, for one run per zonelist at a time. A page freed by
// a concurrent kill is caught at the high mark first.
extern "C" {
static struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order,
                                          struct zonelist *zonelist, enum zone_type high_zoneidx,
                                          nodemask_t *nodemask, struct zone *preferred_zone,
                                          int migratetype)
{
    if (!try_set_zonelist_oom(zonelist, gfp_mask)) {
        schedule_timeout_uninterruptible(1);
        return nullptr;
    }
    struct page *page = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, nodemask, order,
                                               zonelist, high_zoneidx,
                                               ALLOC_WMARK_HIGH | ALLOC_CPUSET, preferred_zone,
                                               migratetype);
    if (!page) {
        bool skip = !(gfp_mask & __GFP_NOFAIL) &&
                    (order > PAGE_ALLOC_COSTLY_ORDER || high_zoneidx < ZONE_NORMAL ||
                     (gfp_mask & __GFP_THISNODE));
        if (!skip)
            out_of_memory(zonelist, gfp_mask, (int)order, nodemask, false);
    }
    clear_zonelist_oom(zonelist, gfp_mask);
    return page;
}
}

static void wake_all_kswapd(unsigned int order, struct zonelist *zonelist,
                            enum zone_type high_zoneidx, enum zone_type classzone_idx)
{
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist(zone, z, zonelist, high_zoneidx)
        wakeup_kswapd(zone, (int)order, classzone_idx);
}

// Reclaim as the allocating task, then try at once for what it freed.
static struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order,
                                                 struct zonelist *zonelist,
                                                 enum zone_type high_zoneidx,
                                                 nodemask_t *nodemask, int alloc_flags,
                                                 struct zone *preferred_zone, int migratetype,
                                                 unsigned long *did_some_progress)
{
    cond_resched();
    cpuset_memory_pressure_bump();
    struct reclaim_state reclaim_state = {};
    // Allocations inside reclaim use the reserves and never reclaim again.
    current->flags |= PF_MEMALLOC;
    current->reclaim_state = &reclaim_state;
    *did_some_progress = try_to_free_pages(zonelist, (int)order, gfp_mask, nodemask);
    current->reclaim_state = nullptr;
    current->flags &= ~PF_MEMALLOC;
    cond_resched();
    if (unlikely(!*did_some_progress))
        return nullptr;
    struct page *page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
                                               alloc_flags & ~ALLOC_NO_WATERMARKS, preferred_zone,
                                               migratetype);
    // What was freed may sit in the CPUs' lists.
    if (!page) {
        drain_all_pages();
        page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
                                      alloc_flags & ~ALLOC_NO_WATERMARKS, preferred_zone,
                                      migratetype);
    }
    return page;
}

static bool should_alloc_retry(gfp_t gfp_mask, unsigned int order,
                               unsigned long did_some_progress, unsigned long pages_reclaimed)
{
    if (gfp_mask & __GFP_NORETRY)
        return false;
    if (gfp_mask & __GFP_NOFAIL)
        return true;
    // Suspended storage cannot take what reclaim would write.
    if (!did_some_progress && pm_suspended_storage())
        return false;
    if (order <= PAGE_ALLOC_COSTLY_ORDER)
        return true;
    return (gfp_mask & __GFP_REPEAT) && pages_reclaimed < (1UL << order);
}

extern "C" {
// Compaction's turn in the slow path: a page from compacted memory, or NULL.
// Deferral is judged on the preferred zone; *did_some_progress is the
// compaction result (COMPACT_SKIPPED when nothing ran).
static struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order,
                                                 struct zonelist *zonelist,
                                                 enum zone_type high_zoneidx, nodemask_t *nodemask,
                                                 int alloc_flags, struct zone *preferred_zone,
                                                 int migratetype, bool sync_migration,
                                                 bool *contended_compaction,
                                                 bool *deferred_compaction,
                                                 unsigned long *did_some_progress)
{
    if (!order)
        return nullptr;
    if (compaction_deferred(preferred_zone, (int)order)) {
        *deferred_compaction = true;
        return nullptr;
    }
    current->flags |= PF_MEMALLOC;
    *did_some_progress = try_to_compact_pages(zonelist, (int)order, gfp_mask, nodemask,
                                              sync_migration, contended_compaction);
    current->flags &= ~PF_MEMALLOC;
    if (*did_some_progress == COMPACT_SKIPPED)
        return nullptr;
    // Migration freed pages onto this CPU's lists; merged they may make
    // the block.
    drain_local_pages(nullptr);
    struct page *page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
                                               alloc_flags & ~ALLOC_NO_WATERMARKS, preferred_zone,
                                               migratetype);
    if (page) {
        preferred_zone->compact_blockskip_flush = false;
        compaction_defer_reset(preferred_zone, (int)order, true);
        count_vm_event(COMPACTSUCCESS);
        return page;
    }
    count_vm_event(COMPACTFAIL);
    if (sync_migration)
        defer_compaction(preferred_zone, (int)order);
    cond_resched();
    return nullptr;
}
}

static struct page *alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order,
                                         struct zonelist *zonelist, enum zone_type high_zoneidx,
                                         nodemask_t *nodemask, struct zone *preferred_zone,
                                         int migratetype)
{
    unsigned long pages_reclaimed = 0;
    enum zone_type classzone_idx = (enum zone_type)zone_idx(preferred_zone);
    if (!(gfp_mask & __GFP_NO_KSWAPD))
        wake_all_kswapd(order, zonelist, high_zoneidx, classzone_idx);
    int alloc_flags = gfp_to_alloc_flags(gfp_mask);
    // The first compaction is asynchronous, every later one synchronous.
    bool sync_migration = false;
    bool contended_compaction = false;
    bool deferred_compaction = false;
    unsigned long compact_result = COMPACT_SKIPPED;
    for (;;) {
        struct page *page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist,
                                                   high_zoneidx,
                                                   alloc_flags & ~ALLOC_NO_WATERMARKS,
                                                   preferred_zone, migratetype);
        if (page)
            return page;
        if (alloc_flags & ALLOC_NO_WATERMARKS) {
            // Only a request that may sleep waits here for the reserves to
            // refill: an atomic one spinning here could keep off this CPU
            // whoever would free a page. It fails below, with the warning.
            bool wait = (gfp_mask & __GFP_NOFAIL) && (gfp_mask & __GFP_WAIT);
            do {
                page = get_page_from_freelist(gfp_mask, nodemask, order, node_zonelist(0, gfp_mask),
                                              high_zoneidx, ALLOC_NO_WATERMARKS, preferred_zone,
                                              migratetype);
                if (!page && wait)
                    wait_iff_congested(preferred_zone, BLK_RW_ASYNC, HZ / 50);
            } while (!page && wait);
            if (page)
                return page;
        }
        if (!(gfp_mask & __GFP_WAIT)) {
            WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL);
            break;
        }
        // A task that is itself reclaiming, or an out-of-memory victim,
        // does not wait for memory.
        if (current->flags & PF_MEMALLOC)
            break;
        if (test_thread_flag(TIF_OOM_VICTIM) && !(gfp_mask & __GFP_NOFAIL))
            break;
        page = __alloc_pages_direct_compact(gfp_mask, order, zonelist, high_zoneidx, nodemask,
                                            alloc_flags, preferred_zone, migratetype,
                                            sync_migration, &contended_compaction,
                                            &deferred_compaction, &compact_result);
        if (page)
            return page;
        sync_migration = true;
        // Requests that would rather fail than wait (transparent huge
        // pages) give up when compaction would not run or gave up.
        if ((deferred_compaction || contended_compaction) && (gfp_mask & __GFP_NO_KSWAPD))
            break;
        unsigned long did_some_progress;
        page = __alloc_pages_direct_reclaim(gfp_mask, order, zonelist, high_zoneidx, nodemask,
                                            alloc_flags, preferred_zone, migratetype,
                                            &did_some_progress);
        if (page)
            return page;
        if (!did_some_progress && (gfp_mask & __GFP_FS) && !(gfp_mask & __GFP_NORETRY)) {
            if (oom_killer_disabled)
                break;
            // A core dump would only be cut short.
            if ((current->flags & PF_DUMPCORE) && !(gfp_mask & __GFP_NOFAIL))
                break;
            page = __alloc_pages_may_oom(gfp_mask, order, zonelist, high_zoneidx, nodemask,
                                         preferred_zone, migratetype);
            if (page)
                return page;
            if (!(gfp_mask & __GFP_NOFAIL)) {
                if (order > PAGE_ALLOC_COSTLY_ORDER)
                    break;
                if (high_zoneidx < ZONE_NORMAL)
                    break;
            }
            // Start over: a victim chosen now may use the reserves.
            if (!(gfp_mask & __GFP_NO_KSWAPD))
                wake_all_kswapd(order, zonelist, high_zoneidx, classzone_idx);
            alloc_flags = gfp_to_alloc_flags(gfp_mask);
            continue;
        }
        pages_reclaimed += did_some_progress;
        if (!should_alloc_retry(gfp_mask, order, did_some_progress, pages_reclaimed)) {
            // A last synchronous compaction before giving up.
            page = __alloc_pages_direct_compact(gfp_mask, order, zonelist, high_zoneidx, nodemask,
                                                alloc_flags, preferred_zone, migratetype, true,
                                                &contended_compaction, &deferred_compaction,
                                                &compact_result);
            if (page)
                return page;
            break;
        }
        wait_iff_congested(preferred_zone, BLK_RW_ASYNC, HZ / 50);
    }
    warn_alloc_failed(gfp_mask, (int)order, nullptr);
    return nullptr;
}

#define ALLOC_FAST_FLAGS (ALLOC_WMARK_LOW | ALLOC_CPUSET | ALLOC_FAIR)

// The request's zone and migrate type, and its preferred zone's entry in the
// zonelist (NULL when no zone is allowed, also for an empty zonelist).
struct alloc_target {
    enum zone_type high_zoneidx;
    int migratetype;
    struct zoneref *first;
};

static __always_inline alloc_target alloc_target_of(gfp_t gfp_mask, struct zonelist *zonelist,
                                                    nodemask_t *nodemask, bool warn)
{
    int migratetype = warn ? allocflags_to_migratetype(gfp_mask)
                           : page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE
                                                             : gfpflags_to_migratetype_raw(gfp_mask);
    // The zone last, for the zonelist walk that takes it at once.
    enum zone_type high_zoneidx = gfp_zone(gfp_mask);
    struct zone *preferred_zone;
    struct zoneref *first = first_zones_zonelist(zonelist, high_zoneidx, nodemask,
                                                 &preferred_zone);
    return { high_zoneidx, migratetype, preferred_zone ? first : nullptr };
}

// The fair pass after its first zone, for single pages: the zones a
// preferred zone's spent batch leaves to.
static noinline struct page *alloc_fair_rest(gfp_t gfp, struct zoneref *first, int high_zoneidx,
                                             int migratetype)
{
    return zonelist_pass(gfp, 0, first + 1, high_zoneidx, ALLOC_FAST_FLAGS, first->zone_idx,
                         migratetype);
}

static struct page *alloc_pages_passes(gfp_t gfp_mask, unsigned int order,
                                       struct zonelist *zonelist, nodemask_t *nodemask,
                                       const alloc_target &t);

// What follows the fair pass for single pages (__alloc_pages_nodemask made
// it inline), the whole allocation for larger blocks: the fair pass, the
// unfair pass after refilling the batches, the slow path.
// Same arguments as __alloc_pages_nodemask, so that it is a jump from there.
static noinline __attribute__((regparm(0))) struct page *alloc_pages_rest(gfp_t gfp_mask, unsigned int order,
                                              struct zonelist *zonelist, nodemask_t *nodemask)
{
    gfp_mask &= gfp_allowed_mask;
    // No block this large exists; shifts by the order stay defined.
    if (unlikely(order >= MAX_ORDER)) {
        WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN));
        return nullptr;
    }
    // Single pages had the flags checked (and warned about) already.
    alloc_target t = alloc_target_of(gfp_mask, zonelist, nodemask, order != 0);
    if (unlikely(!t.first))
        return nullptr;
    // A failure that raced with a change of the task's nodes is retried.
    for (;;) {
        unsigned int cookie = read_mems_allowed_begin();
        struct page *page = alloc_pages_passes(gfp_mask, order, zonelist, nodemask, t);
        if (likely(page) || !read_mems_allowed_retry(cookie)) {
            trace_mm_page_alloc(page, order, gfp_mask, t.migratetype);
            return page;
        }
    }
}

// The passes of one attempt: the fair pass for larger blocks, the unfair
// pass, the slow path.
static struct page *alloc_pages_passes(gfp_t gfp_mask, unsigned int order,
                                       struct zonelist *zonelist, nodemask_t *nodemask,
                                       const alloc_target &t)
{
    struct zone *preferred_zone = t.first->zone;
    if (order) {
        struct page *page = zonelist_pass(gfp_mask | __GFP_HARDWALL, order, t.first,
                                          t.high_zoneidx, ALLOC_FAST_FLAGS, t.first->zone_idx,
                                          t.migratetype);
        if (page)
            return page;
    }
    // Every zone spent its batch: refill them all and try unfairly.
    reset_alloc_batches(zonelist, t.high_zoneidx);
    struct page *page = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, nodemask, order, zonelist,
                                  t.high_zoneidx, ALLOC_WMARK_LOW | ALLOC_CPUSET, preferred_zone,
                                  t.migratetype);
    if (page)
        return page;
    if (unlikely(current->flags & PF_MEMALLOC_NOIO))
        gfp_mask &= ~__GFP_IO;
    return alloc_pages_slowpath(gfp_mask, order, zonelist, t.high_zoneidx, nodemask,
                                preferred_zone, t.migratetype);
}

extern "C" struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order,
                                               struct zonelist *zonelist, nodemask_t *nodemask)
{
    // Single pages try the fair pass's first zone inline, its other zones
    // without working the request out again.
    if (likely(order == 0)) {
        // The pass's flags; GFP_HARDWALL changes neither zone nor type.
        gfp_t gfp = (gfp_mask & gfp_allowed_mask) | __GFP_HARDWALL;
        alloc_target t = alloc_target_of(gfp, zonelist, nodemask, true);
        if (unlikely(!t.first))
            return nullptr;
        struct page *page = zone_try(t.first, gfp, 0, ALLOC_FAST_FLAGS, t.first->zone_idx,
                                     t.migratetype);
        if (likely(page)) {
            trace_mm_page_alloc(page, 0, gfp_mask, t.migratetype);
            return page;
        }
        page = alloc_fair_rest(gfp, t.first, t.high_zoneidx, t.migratetype);
        if (page) {
            trace_mm_page_alloc(page, 0, gfp_mask, t.migratetype);
            return page;
        }
    }
    // Keeps the arguments in their stack slots: otherwise the fast path
    // copies them for this call.
    asm("" : "+m"(gfp_mask), "+m"(order), "+m"(zonelist), "+m"(nodemask));
    return alloc_pages_rest(gfp_mask, order, zonelist, nodemask);
}
EXPORT_SYMBOL(__alloc_pages_nodemask);

// ---------------------------------------------------------------------------
// Address-returning wrappers and splitting

extern "C" unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    struct page *page = alloc_pages(gfp_mask, order);
    return page ? (unsigned long)page_address(page) : 0;
}
EXPORT_SYMBOL(__get_free_pages);

extern "C" unsigned long get_zeroed_page(gfp_t gfp_mask)
{
    return __get_free_pages(gfp_mask | __GFP_ZERO, 0);
}
EXPORT_SYMBOL(get_zeroed_page);

extern "C" void split_page(struct page *page, unsigned int order)
{
    for (unsigned long i = 1; i < (1UL << order); i++)
        atomic_set(&page[i]._count, 1);
}
EXPORT_SYMBOL(split_page);

extern "C" {
static void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
    if (!addr)
        return nullptr;
    unsigned long alloc_end = addr + (PAGE_SIZE << order);
    unsigned long used = addr + PAGE_ALIGN(size);
    split_page(virt_to_page((void *)addr), order);
    for (; used < alloc_end; used += PAGE_SIZE)
        free_page(used);
    return (void *)addr;
}
}

extern "C" void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
    unsigned int order = get_order(size);
    return make_alloc_exact(__get_free_pages(gfp_mask, order), order, size);
}
EXPORT_SYMBOL(alloc_pages_exact);

extern "C" void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask)
{
    unsigned int order = get_order(size);
    struct page *p = __alloc_pages_nodemask(gfp_mask, order, node_zonelist(nid, gfp_mask), nullptr);
    if (!p)
        return nullptr;
    return make_alloc_exact((unsigned long)page_address(p), order, size);
}

// Zone lock held by the caller.
extern "C" int split_free_page(struct page *page)
{
    BUG_ON(!PageBuddy(page));
    struct zone *zone = page_zone(page);
    lockdep_assert_held(&zone->lock);
    unsigned int order = page_order(page);
    int mt = get_pageblock_migratetype(page);
    if (!is_migrate_isolate(mt)) {
        unsigned long watermark = low_wmark_pages(zone) + (1UL << order);
        if (!zone_watermark_ok(zone, 0, watermark, 0, 0))
            return 0;
        __mod_zone_page_state(zone, NR_FREE_PAGES, -(1L << order));
    }
    list_del(&page->lru);
    zone->free_area[order].nr_free--;
    rmv_page_order(page);
    if (order >= pageblock_order - 1) {
        struct page *endpage = page + (1UL << order) - 1;
        for (; page < endpage; page += pageblock_nr_pages) {
            if (!is_migrate_isolate_page(page))
                set_pageblock_migratetype(page, MIGRATE_MOVABLE);
        }
        page = endpage - ((1UL << order) - 1);
    }
    atomic_set(&page->_count, 1);
    split_page(page, order);
    return 1 << order;
}

// Takes a free page out of the allocator for good (a poisoned frame): the
// free block holding it is split and the rest goes back. The page is left
// with one reference. False when the page is not free or the split is
// refused (the zone at its low watermark).
extern "C" bool take_page_off_buddy(struct page *page)
{
    struct zone *zone = page_zone(page);
    unsigned long pfn = page_to_pfn(page);
    struct page *head = nullptr;
    int n = 0;
    {
        spin_guard g(&zone->lock);
        for (unsigned int order = 0; order < MAX_ORDER; order++) {
            struct page *h = page - (pfn & ((1UL << order) - 1));
            if (PageBuddy(h) && page_order(h) >= order) {
                head = h;
                break;
            }
        }
        if (head)
            n = split_free_page(head);
    }
    for (int i = 0; i < n; i++)
        if (head + i != page)
            __free_page(head + i);
    return n != 0;
}

extern "C" bool is_free_buddy_page(struct page *page)
{
    struct zone *zone = page_zone(page);
    unsigned long pfn = page_to_pfn(page);
    spin_guard g(&zone->lock);
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        struct page *head = page - (pfn & ((1UL << order) - 1));
        if (PageBuddy(head) && page_order(head) >= order)
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Totals and hand-over of reserved pages

extern "C" unsigned long nr_free_zone_pages(int offset)
{
    unsigned long sum = 0;
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist(zone, z, node_zonelist(0, GFP_KERNEL), (enum zone_type)offset) {
        unsigned long size = zone->managed_pages;
        unsigned long high = high_wmark_pages(zone);
        if (size > high)
            sum += size - high;
    }
    return sum;
}

extern "C" unsigned long nr_free_buffer_pages(void)
{
    return nr_free_zone_pages(ZONE_NORMAL);
}
EXPORT_SYMBOL(nr_free_buffer_pages);

extern "C" unsigned long nr_free_pagecache_pages(void)
{
    return nr_free_zone_pages(ZONE_MOVABLE);
}

extern "C" void adjust_managed_page_count(struct page *page, long count)
{
    spin_guard g(&managed_page_count_lock);
    page_zone(page)->managed_pages += count;
    totalram_pages += count;
    if (PageHighMem(page))
        totalhigh_pages += count;
}
EXPORT_SYMBOL(adjust_managed_page_count);

extern "C" unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
    unsigned long first = PAGE_ALIGN((unsigned long)start);
    unsigned long last = (unsigned long)end & PAGE_MASK;
    unsigned long pages = 0;
    // The counts move once per run of pages of one zone, not per page.
    struct page *run = nullptr;
    long in_run = 0;
    for (unsigned long pos = first; pos < last;) {
        // The pages go back in the largest aligned blocks of one zone the
        // range holds: one free each, not one a page.
        struct page *page = virt_to_page((void *)pos);
        unsigned long left = (last - pos) >> PAGE_SHIFT, pfn = page_to_pfn(page);
        unsigned int order = pfn ? min((unsigned int)__ffs(pfn), (unsigned int)MAX_ORDER - 1)
                                 : MAX_ORDER - 1;
        while ((1UL << order) > left ||
               (order && page_zone(page) != page_zone(page + (1UL << order) - 1)))
            order--;
        unsigned long nr = 1UL << order;
        for (unsigned long i = 0; i < nr; i++) {
            if ((unsigned int)poison <= 0xff)
                memset((void *)(pos + i * PAGE_SIZE), poison, PAGE_SIZE);
            ClearPageReserved(page + i);
            set_page_count(page + i, 0);
        }
        init_page_count(page);
        __free_pages(page, order);
        if (run && page_zone(page) != page_zone(run)) {
            adjust_managed_page_count(run, in_run);
            in_run = 0;
        }
        if (!in_run)
            run = page;
        in_run += (long)nr;
        pos += nr * PAGE_SIZE;
        pages += nr;
    }
    if (in_run)
        adjust_managed_page_count(run, in_run);
    if (pages && s)
        pr_info("Freeing %s memory: %ldK (%p - %p)\n", s, (long)(pages << (PAGE_SHIFT - 10)),
                (void *)first, (void *)last);
    return pages;
}

// Also called after start-up (a crash kernel's memory given back): the
// totals move under their lock, as every other change of them does.
extern "C" void free_highmem_page(struct page *page)
{
    ClearPageReserved(page);
    init_page_count(page);
    __free_page(page);
    adjust_managed_page_count(page, 1);
}

// Also used after start-up, by the late frees of boot memory. The pages
// come from the memory map's start-up state; when no other flag shows up,
// the block goes to the free lists without an ordinary free's per-page
// checks (they would cost more than the hand-over itself).
extern "C" void __free_pages_bootmem(struct page *page, unsigned int order)
{
    unsigned long nr_pages = 1UL << order;
    unsigned long flags_seen = 0;
    // Eight frames a round: the loop's own steps are shared.
#pragma GCC unroll 8
    for (struct page *p = page, *end = page + nr_pages; p < end; p++) {
        unsigned long flags = p->flags & ~(1UL << PG_reserved);
        p->flags = flags;
        flags_seen |= flags;
        set_page_count(p, 0);
    }
    struct zone *zone = page_zone(page);
    zone->managed_pages += nr_pages;
    if (unlikely(flags_seen & PAGE_FLAGS_CHECK_AT_FREE)) {
        set_page_count(page, 1);
        __free_pages(page, order);
        return;
    }
    pa_lock_this_cpu();
    __count_vm_events(PGFREE, (long)nr_pages);
    int mt = get_pageblock_migratetype(page);
    set_freepage_migratetype(page, mt);
    free_one_page(zone, page, (int)order, mt);
    pa_unlock_this_cpu();
}

// ---------------------------------------------------------------------------
// Per-CPU sets

extern "C" int zone_batchsize(struct zone *zone)
{
    int batch = (int)(zone->managed_pages / 1024);
    if (batch * PAGE_SIZE > 512 * 1024)
        batch = (512 * 1024) / PAGE_SIZE;
    batch /= 4;
    if (batch < 1)
        batch = 1;
    // One less than a power of two and a half keeps batches from aliasing
    // the cache colouring of consecutive refills.
    return (1 << (fls(batch + batch / 2) - 1)) - 1;
}

extern "C" void pageset_init(struct per_cpu_pageset *p)
{
    memset(p, 0, sizeof(*p));
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
        INIT_LIST_HEAD(&p->pcp.lists[mt]);
}

// A concurrent free never sees a batch above either high mark.
static void pageset_update(struct per_cpu_pages *pcp, int high, int batch)
{
    WRITE_ONCE(pcp->batch, 1);
    smp_wmb();
    WRITE_ONCE(pcp->high, high);
    smp_wmb();
    WRITE_ONCE(pcp->batch, batch);
}

extern "C" void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *pcp)
{
    if (percpu_pagelist_fraction) {
        int high = (int)(zone->managed_pages / (unsigned long)percpu_pagelist_fraction);
        int batch = clamp(high / 4, 1, 96);
        pageset_update(&pcp->pcp, high, batch);
    } else {
        int batch = zone_batchsize(zone);
        pageset_update(&pcp->pcp, 6 * batch, max(batch, 1));
    }
}

// Serialises the rewrites of the per-CPU lists' high and batch marks.
DEFINE_MUTEX(pcp_batch_high_lock);

// Fractions below 8 would let the lists of all CPUs hold most of a zone.
extern "C" int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write,
                                                       user_ptr<void> buffer, size_t *lenp,
                                                       loff_t *ppos)
{
    mutex_lock(&pcp_batch_high_lock);
    int old = percpu_pagelist_fraction;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (!write || ret < 0)
        goto out;
    if (percpu_pagelist_fraction && percpu_pagelist_fraction < 8) {
        percpu_pagelist_fraction = old;
        ret = -EINVAL;
        goto out;
    }
    if (percpu_pagelist_fraction != old) {
        struct zone *zone;
        for_each_populated_zone(zone) {
            if (!zone->pageset)
                continue;
            int cpu;
            for_each_possible_cpu(cpu)
                pageset_set_high_and_batch(zone, per_cpu_ptr(zone->pageset, cpu));
        }
    }
out:
    mutex_unlock(&pcp_batch_high_lock);
    return ret;
}

extern "C" void __init setup_per_cpu_pageset(void)
{
    struct zone *zone;
    for_each_populated_zone(zone) {
        struct per_cpu_pageset *sets = alloc_percpu(struct per_cpu_pageset);
        if (!sets) {
            // The boot set still works, one page at a time.
            pr_warn("%s zone: no per-CPU page lists\n", zone->name);
            continue;
        }
        int cpu;
        for_each_possible_cpu(cpu) {
            struct per_cpu_pageset *p = per_cpu_ptr(sets, cpu);
            pageset_init(p);
            pageset_set_high_and_batch(zone, p);
        }
        zone->pageset = sets;
    }
    setup_zone_stat_thresholds();
}

// The zone's per-CPU lists must be empty (drained, or the zone unused).
extern "C" void zone_pcp_reset(struct zone *zone)
{
    pa_lock_this_cpu();
    struct per_cpu_pageset *sets = zone->pageset;
    if (sets != &boot_pageset) {
        int cpu;
        for_each_online_cpu(cpu)
            drain_zonestat(zone, per_cpu_ptr(sets, cpu));
        zone->pageset = &boot_pageset;
        free_percpu(sets);
    }
    pa_unlock_this_cpu();
}

// Clears every possible CPU's boot set: high 0, batch 1.
void page_alloc_detail::reset_boot_pagesets(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        struct per_cpu_pageset *p = &per_cpu(boot_pageset, cpu);
        pageset_init(p);
        pageset_update(&p->pcp, 0, 1);
    }
}

// A dead CPU's waiting LRU pages, cached pages and counter deltas go back
// to the zones.
extern "C" int page_alloc_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    unsigned int cpu = hcpu_to_cpu(hcpu);
    if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
        lru_add_drain_cpu((int)cpu);
        drain_pages(cpu);
        vm_events_fold_cpu((int)cpu);
        cpu_vm_stats_fold((int)cpu);
    }
    return NOTIFY_OK;
}

extern "C" void __init page_alloc_init(void)
{
    hotcpu_notifier(page_alloc_cpu_notify, 0);
    local_irq_lock_init(pa_lock);
}

// Marks every free frame of the zone in the hibernation free map, so that
// the image leaves them out. The per-CPU lists must have been drained.
extern "C" void mark_free_pages(struct zone *zone)
{
    if (!zone->spanned_pages)
        return;
    spin_guard g(&zone->lock);
    unsigned long end = zone_end_pfn(zone);
    for (unsigned long pfn = zone->zone_start_pfn; pfn < end; pfn++)
        if (pfn_valid(pfn)) {
            struct page *page = pfn_to_page(pfn);
            if (!swsusp_page_is_forbidden(page))
                swsusp_unset_page_free(page);
        }
    for (unsigned int order = MAX_ORDER - 1; order < MAX_ORDER; order--)
        for (int t = 0; t < MIGRATE_TYPES; t++) {
            struct page *page;
            list_for_each_entry(page, &zone->free_area[order].free_list[t], lru) {
                unsigned long pfn = page_to_pfn(page);
                for (unsigned long i = 0; i < (1UL << order); i++)
                    swsusp_set_page_free(pfn_to_page(pfn + i));
            }
        }
}
