// The LRU lists of each zone: adding pages through per-CPU page vectors,
// promotion, demotion, rotation, the unevictable list, isolation and
// putback, and the last steps of dropping a page reference.
//
// A page with PG_lru clear is owned by whoever cleared it: PG_lru changes
// only under the zone's lru_lock. The lists hold no page references; a page
// waiting in a vector holds one that the vector owns.
#include <tovra/hugetlb.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/swap.h>
#include <tovra/pagevec.h>
#include <tovra/mm_inline.h>
#include <tovra/rmap.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/highmem.h>
#include <tovra/uio.h>
#include <tovra/vmstat.h>
#include <tovra/locallock.h>
#include <tovra/percpu.h>
#include <tovra/workqueue.h>
#include <tovra/mutex.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/sysctl.h>
#include <tovra/sched.h>
#include <tovra/printk.h>
#include <trace/events/pagemap.h>
#include "swap_internal.h"

extern "C" {
DEFINE_PER_CPU(struct pagevec, lru_add_pvec);
DEFINE_PER_CPU(struct pagevec, lru_rotate_pvecs);
DEFINE_PER_CPU(struct pagevec, lru_deactivate_pvecs);
DEFINE_PER_CPU(struct pagevec, activate_page_pvecs);
DEFINE_PER_CPU(struct work_struct, lru_add_drain_work);
// The add, activate and deactivate vectors of a CPU.
DEFINE_LOCAL_IRQ_LOCK(swapvec_lock);
// The rotate vector: rotation is asked for from I/O completion.
DEFINE_LOCAL_IRQ_LOCK(rotate_lock);
}

using move_fn_t = void (*)(struct page *page, struct lruvec *lruvec, void *arg);

extern "C" {

// A page added to a list counts as scanned; one added or moved to an
// active list also as rotated. lru_lock held.
static void update_page_reclaim_stat(struct lruvec *lruvec, int file, int rotated)
{
    struct zone_reclaim_stat *stat = &lruvec->reclaim_stat;
    stat->recent_scanned[file]++;
    if (rotated)
        stat->recent_rotated[file]++;
}

// Holds the lru_lock of page's zone on return, switching from the zone
// whose lock is held (NULL: none), so that a run of pages of one zone takes
// it once.
static struct zone *relock_page_zone(struct zone *locked, struct page *page)
{
    struct zone *zone = page_zone(page);
    if (zone != locked) {
        if (locked)
            spin_unlock(&locked->lru_lock);
        spin_lock(&zone->lru_lock);
    }
    return zone;
}

// Hands the vector's pages to move_fn under their zones' lru_lock, taken
// once per run of pages of one zone, then drops the vector's references.
static void pagevec_lru_move_fn(struct pagevec *pvec, move_fn_t move_fn, void *arg)
{
    struct zone *zone = nullptr;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        struct page *page = pvec->pages[i];
        zone = relock_page_zone(zone, page);
        move_fn(page, mem_cgroup_page_lruvec(page, zone), arg);
    }
    if (zone)
        spin_unlock(&zone->lru_lock);
    release_pages(pvec->pages, (int)pvec->nr, (int)pvec->cold);
    pagevec_reinit(pvec);
}

static bool pagevec_has_work(int cpu)
{
    return pagevec_count(&per_cpu(lru_add_pvec, cpu)) ||
           pagevec_count(&per_cpu(lru_rotate_pvecs, cpu)) ||
           pagevec_count(&per_cpu(lru_deactivate_pvecs, cpu)) ||
           pagevec_count(&per_cpu(activate_page_pvecs, cpu));
}

} // extern "C"

// ---------------------------------------------------------------------------
// Releasing references

extern "C" {

// A page whose last reference went leaves its LRU list before it is freed.
static void __page_cache_release(struct page *page)
{
    if (!PageLRU(page))
        return;
    struct zone *zone = page_zone(page);
    spin_guard g(&zone->lru_lock);
    struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
    ClearPageLRU(page);
    del_page_from_lru_list(page, lruvec, page_off_lru(page));
}

static void __put_single_page(struct page *page)
{
    __page_cache_release(page);
    free_hot_cold_page(page, 0);
}

static void __put_compound_page(struct page *page)
{
    __page_cache_release(page);
    compound_page_dtor *dtor = get_compound_page_dtor(page);
    (*dtor)(page);
}

bool __compound_tail_refcounted(struct page *head)
{
    return !PageSlab(head) && !PageHeadHuge(head);
}

static void put_head_at_zero(struct page *head)
{
    if (!put_page_testzero(head))
        return;
    if (PageHead(head))
        __put_compound_page(head);
    else
        __put_single_page(head);
}

static void put_compound_page(struct page *page)
{
    if (likely(!PageTail(page))) {
        put_head_at_zero(page);
        return;
    }

    struct page *head = page->first_page;
    if (!__compound_tail_refcounted(head)) {
        smp_rmb();
        if (likely(PageTail(page))) {
            if (put_page_testzero(head))
                __put_compound_page(head);
        } else if (put_page_testzero(page)) {
            __put_single_page(page);
        }
        return;
    }

    if (likely(head != page && get_page_unless_zero(head))) {
        smp_rmb();
        if (unlikely(!PageTail(page))) {
            // Split meanwhile: the reference was the page's own.
            put_head_at_zero(head);
            if (put_page_testzero(page))
                __put_single_page(page);
            return;
        }
        // The extra head reference cannot be the last: the caller holds one.
        atomic_dec(&head->_count);
        atomic_dec(&page->_mapcount);
        if (put_page_testzero(head))
            __put_compound_page(head);
        return;
    }
    if (put_page_testzero(page))
        __put_single_page(page);
}

bool __get_page_tail(struct page *page)
{
    struct page *head = page->first_page;
    if (!__compound_tail_refcounted(head)) {
        smp_rmb();
        if (likely(PageTail(page))) {
            atomic_inc(&head->_count);
            return true;
        }
        return false;
    }
    if (likely(page != head && get_page_unless_zero(head))) {
        smp_rmb();
        if (likely(PageTail(page))) {
            atomic_inc(&page->_mapcount);
            return true;
        }
        put_page(head);
    }
    return false;
}
EXPORT_SYMBOL(__get_page_tail);

void put_page(struct page *page)
{
    if (unlikely(PageCompound(page)))
        put_compound_page(page);
    else if (put_page_testzero(page))
        __put_single_page(page);
}
EXPORT_SYMBOL(put_page);

void put_pages_list(struct list_head *pages)
{
    while (!list_empty(pages)) {
        struct page *victim = list_entry(pages->prev, struct page, lru);
        list_del(&victim->lru);
        put_page(victim);
    }
}
EXPORT_SYMBOL(put_pages_list);

void release_pages(struct page **pages, int nr, int cold)
{
    LIST_HEAD(pages_to_free);
    struct zone *zone = nullptr;
    for (int i = 0; i < nr; i++) {
        struct page *page = pages[i];
        if (unlikely(PageCompound(page))) {
            if (zone) {
                spin_unlock(&zone->lru_lock);
                zone = nullptr;
            }
            put_compound_page(page);
            continue;
        }
        if (!put_page_testzero(page))
            continue;
        if (PageLRU(page)) {
            zone = relock_page_zone(zone, page);
            // The list first: an uncharged page off the LRU counts as the
            // root group's, and its group's count would never come down.
            struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
            ClearPageLRU(page);
            del_page_from_lru_list(page, lruvec, page_off_lru(page));
        }
        __ClearPageActive(page);
        list_add(&page->lru, &pages_to_free);
    }
    if (zone)
        spin_unlock(&zone->lru_lock);
    free_hot_cold_page_list(&pages_to_free, cold);
}
EXPORT_SYMBOL(release_pages);

void __pagevec_release(struct pagevec *pvec)
{
    lru_add_drain();
    release_pages(pvec->pages, (int)pagevec_count(pvec), (int)pvec->cold);
    pagevec_reinit(pvec);
}
EXPORT_SYMBOL(__pagevec_release);

// ---------------------------------------------------------------------------
// Adding pages

static void __pagevec_lru_add_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
    int file = page_is_file_cache(page);
    int active = PageActive(page);
    enum lru_list lru = page_lru(page);
    SetPageLRU(page);
    add_page_to_lru_list(page, lruvec, lru);
    update_page_reclaim_stat(lruvec, file, active);
    trace_mm_lru_insertion(page, page_to_pfn(page), lru, trace_pagemap_flags(page));
}

void __pagevec_lru_add(struct pagevec *pvec)
{
    pagevec_lru_move_fn(pvec, __pagevec_lru_add_fn, nullptr);
}
EXPORT_SYMBOL(__pagevec_lru_add);

void __lru_cache_add(struct page *page)
{
    get_page(page);
    // This CPU's lock through the per-CPU segment, current read once.
    struct task_struct *self = current;
    spin_lock_migrate_disable_task(self);
    __local_lock_this_cpu(swapvec_lock, self);
    struct pagevec *pvec = this_cpu_ptr(&lru_add_pvec);
    if (!pagevec_space(pvec))
        __pagevec_lru_add(pvec);
    pagevec_add(pvec, page);
    __local_unlock_this_cpu(swapvec_lock, self);
    spin_lock_migrate_enable_task(self);
}
EXPORT_SYMBOL(__lru_cache_add);

void lru_cache_add(struct page *page)
{
    __lru_cache_add(page);
}

void add_page_to_unevictable_list(struct page *page)
{
    struct zone *zone = page_zone(page);
    spin_guard g(&zone->lru_lock);
    struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
    ClearPageActive(page);
    SetPageUnevictable(page);
    SetPageLRU(page);
    add_page_to_lru_list(page, lruvec, LRU_UNEVICTABLE);
}

// ---------------------------------------------------------------------------
// Promotion, demotion and rotation

static void __activate_page(struct page *page, struct lruvec *lruvec, void *arg)
{
    if (!PageLRU(page) || PageActive(page) || PageUnevictable(page))
        return;
    int file = page_is_file_cache(page);
    enum lru_list lru = page_lru_base_type(page);
    del_page_from_lru_list(page, lruvec, lru);
    SetPageActive(page);
    add_page_to_lru_list(page, lruvec, (enum lru_list)(lru + LRU_ACTIVE));
    __count_vm_event(PGACTIVATE);
    update_page_reclaim_stat(lruvec, file, 1);
    trace_mm_lru_activate(page, page_to_pfn(page));
}

void activate_page(struct page *page)
{
    if (!PageLRU(page) || PageActive(page) || PageUnevictable(page))
        return;
    get_page(page);
    local_lock(swapvec_lock);
    struct pagevec *pvec = this_cpu_ptr(&activate_page_pvecs);
    if (!pagevec_add(pvec, page))
        pagevec_lru_move_fn(pvec, __activate_page, nullptr);
    local_unlock(swapvec_lock);
}

// The page still waits in this CPU's add vector: it will go straight to the
// active list. Searched newest first, where a just-added page is.
static void __lru_cache_activate_page(struct page *page)
{
    local_lock(swapvec_lock);
    struct pagevec *pvec = this_cpu_ptr(&lru_add_pvec);
    for (int i = (int)pagevec_count(pvec) - 1; i >= 0; i--) {
        if (pvec->pages[i] == page) {
            SetPageActive(page);
            break;
        }
    }
    local_unlock(swapvec_lock);
}

// A first access marks the page referenced, a second one activates it.
void mark_page_accessed(struct page *page)
{
    if (!PageActive(page) && !PageUnevictable(page) && PageReferenced(page)) {
        if (PageLRU(page))
            activate_page(page);
        else
            __lru_cache_activate_page(page);
        ClearPageReferenced(page);
    } else if (!PageReferenced(page)) {
        SetPageReferenced(page);
    }
}
EXPORT_SYMBOL(mark_page_accessed);

// Only unmapped pages are demoted. A dirty page or one under writeback waits
// at the head with PG_reclaim, for the end of its writeback to rotate it.
static void lru_deactivate_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
    if (!PageLRU(page) || PageUnevictable(page) || page_mapped(page))
        return;
    int active = PageActive(page);
    int file = page_is_file_cache(page);
    enum lru_list lru = page_lru_base_type(page);
    del_page_from_lru_list(page, lruvec, (enum lru_list)(lru + active));
    ClearPageActive(page);
    ClearPageReferenced(page);
    add_page_to_lru_list(page, lruvec, lru);
    if (PageWriteback(page) || PageDirty(page)) {
        SetPageReclaim(page);
    } else {
        list_move_tail(&page->lru, &lruvec->lists[lru]);
        __count_vm_event(PGROTATED);
    }
    if (active)
        __count_vm_event(PGDEACTIVATE);
    update_page_reclaim_stat(lruvec, file, 0);
}

void deactivate_page(struct page *page)
{
    if (PageUnevictable(page))
        return;
    // A count already at zero: the page is being freed and stays so.
    if (!get_page_unless_zero(page))
        return;
    local_lock(swapvec_lock);
    struct pagevec *pvec = this_cpu_ptr(&lru_deactivate_pvecs);
    if (!pagevec_add(pvec, page))
        pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);
    local_unlock(swapvec_lock);
}

static void pagevec_move_tail_fn(struct page *page, struct lruvec *lruvec, void *arg)
{
    if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
        list_move_tail(&page->lru, &lruvec->lists[page_lru_base_type(page)]);
        (*(int *)arg)++;
    }
}

static void pagevec_move_tail(struct pagevec *pvec)
{
    int pgmoved = 0;
    pagevec_lru_move_fn(pvec, pagevec_move_tail_fn, &pgmoved);
    count_vm_events(PGROTATED, pgmoved);
}

void rotate_reclaimable_page(struct page *page)
{
    if (PageLocked(page) || PageDirty(page) || PageActive(page) || PageUnevictable(page) ||
        !PageLRU(page))
        return;
    get_page(page);
    unsigned long flags;
    local_lock_irqsave(rotate_lock, flags);
    struct pagevec *pvec = this_cpu_ptr(&lru_rotate_pvecs);
    if (!pagevec_add(pvec, page))
        pagevec_move_tail(pvec);
    local_unlock_irqrestore(rotate_lock, flags);
}

// ---------------------------------------------------------------------------
// Draining

// The caller holds cpu's swapvec_lock, or cpu is dead.
void lru_add_drain_cpu(int cpu)
{
    struct pagevec *pvec = &per_cpu(lru_add_pvec, cpu);
    if (pagevec_count(pvec))
        __pagevec_lru_add(pvec);

    pvec = &per_cpu(lru_rotate_pvecs, cpu);
    if (pagevec_count(pvec)) {
        unsigned long flags;
        local_lock_irqsave_on(rotate_lock, flags, cpu);
        pagevec_move_tail(pvec);
        local_unlock_irqrestore_on(rotate_lock, flags, cpu);
    }

    pvec = &per_cpu(lru_deactivate_pvecs, cpu);
    if (pagevec_count(pvec))
        pagevec_lru_move_fn(pvec, lru_deactivate_fn, nullptr);

    pvec = &per_cpu(activate_page_pvecs, cpu);
    if (pagevec_count(pvec))
        pagevec_lru_move_fn(pvec, __activate_page, nullptr);
}

void lru_add_drain(void)
{
    local_lock(swapvec_lock);
    lru_add_drain_cpu((int)smp_processor_id());
    local_unlock(swapvec_lock);
}

static void lru_add_drain_per_cpu(struct work_struct *dummy)
{
    lru_add_drain();
}

void lru_add_drain_all(void)
{
    // Serialises the callers; guards has_work and the per-CPU work items.
    static DEFINE_MUTEX(lock);
    static struct cpumask has_work;
    mutex_guard g(&lock);
    get_online_cpus();
    cpumask_clear(&has_work);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (!pagevec_has_work((int)cpu))
            continue;
        struct work_struct *work = &per_cpu(lru_add_drain_work, cpu);
        INIT_WORK(work, lru_add_drain_per_cpu);
        queue_work_on((int)cpu, system_wq, work);
        cpumask_set_cpu(cpu, &has_work);
    }
    for_each_cpu(cpu, &has_work)
        flush_work(&per_cpu(lru_add_drain_work, cpu));
    put_online_cpus();
}

// ---------------------------------------------------------------------------
// Isolation and putback

int page_evictable(struct page *page)
{
    return !mapping_unevictable(page_mapping(page)) && !PageMlocked(page);
}

// lru_lock held.
int __isolate_lru_page(struct page *page, isolate_mode_t mode)
{
    if (!PageLRU(page))
        return -EINVAL;
    if (PageUnevictable(page) && !(mode & ISOLATE_MODE_UNEVICTABLE))
        return -EINVAL;

    if (mode & (ISOLATE_MODE_CLEAN | ISOLATE_MODE_ASYNC_MIGRATE)) {
        if (PageWriteback(page))
            return -EBUSY;
        if (PageDirty(page)) {
            if (mode & ISOLATE_MODE_CLEAN)
                return -EBUSY;
            // A dirty file page moves only when its file system can
            // migrate it without writing it back.
            struct address_space *mapping = page_mapping(page);
            if (mapping && (!mapping->a_ops || !mapping->a_ops->migratepage))
                return -EBUSY;
        }
    }
    if ((mode & ISOLATE_MODE_UNMAPPED) && page_mapped(page))
        return -EBUSY;
    // A page being freed is never revived.
    if (!get_page_unless_zero(page))
        return -EBUSY;
    ClearPageLRU(page);
    return 0;
}

int isolate_lru_page(struct page *page)
{
    if (!PageLRU(page))
        return -EBUSY;
    struct zone *zone = page_zone(page);
    spin_guard g(&zone->lru_lock);
    if (!PageLRU(page))
        return -EBUSY;
    struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
    enum lru_list lru = page_lru(page);
    get_page(page);
    ClearPageLRU(page);
    del_page_from_lru_list(page, lruvec, lru);
    return 0;
}

void putback_lru_page(struct page *page)
{
    bool was_unevictable = PageUnevictable(page);
    bool is_unevictable;
    for (;;) {
        ClearPageUnevictable(page);
        if (page_evictable(page)) {
            is_unevictable = false;
            lru_cache_add(page);
        } else {
            is_unevictable = true;
            add_page_to_unevictable_list(page);
            // Pairs with the barrier of munlock: either it sees PG_lru, or
            // this sees PG_mlocked clear.
            smp_mb();
        }
        // An munlock raced with the move: take it back and try again.
        if (is_unevictable && page_evictable(page) && isolate_lru_page(page) == 0) {
            put_page(page);
            continue;
        }
        break;
    }
    if (was_unevictable && !is_unevictable)
        count_vm_event(UNEVICTABLE_PGRESCUED);
    else if (!was_unevictable && is_unevictable)
        count_vm_event(UNEVICTABLE_PGCULLED);
    put_page(page);
}

void check_move_unevictable_pages(struct page **pages, int nr_pages)
{
    struct zone *zone = nullptr;
    int pgscanned = 0;
    int pgrescued = 0;
    for (int i = 0; i < nr_pages; i++) {
        struct page *page = pages[i];
        pgscanned++;
        zone = relock_page_zone(zone, page);
        if (!PageLRU(page) || !PageUnevictable(page))
            continue;
        if (page_evictable(page)) {
            struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
            enum lru_list lru = page_lru_base_type(page);
            ClearPageUnevictable(page);
            del_page_from_lru_list(page, lruvec, LRU_UNEVICTABLE);
            add_page_to_lru_list(page, lruvec, lru);
            pgrescued++;
        }
    }
    if (zone) {
        __count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
        __count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
        spin_unlock(&zone->lru_lock);
    }
}

// pagevec_lookup and pagevec_lookup_tag live with the page cache's gang
// lookups (mm/filemap.cpp).

// vm.scan_unevictable_pages: kept for old tools; the scan does nothing.
unsigned long scan_unevictable_pages;

} // extern "C"

namespace lru_detail {
pause_point_of<> scan_unevictable_handled;
}

extern "C" {

int scan_unevictable_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                             size_t *lenp, loff_t *ppos)
{
    static bool warned;
    if (!__atomic_exchange_n(&warned, true, __ATOMIC_SEQ_CST))
        pr_warn("%s: the scan_unevictable_pages sysctl has been disabled\n", current->comm);
    // A write lands in a copy that is dropped: the stored value stays 0, so
    // a reader racing a writer of the same program never sees it change.
    unsigned long value = 0;
    struct ctl_table copy = *table;
    copy.data = &value;
    int ret = proc_doulongvec_minmax(&copy, write, buffer, lenp, ppos);
    lru_detail::scan_unevictable_handled.reached();
    return ret < 0 ? ret : 0;
}

// ---------------------------------------------------------------------------
// Kernel pages as pinned pages

int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages)
{
    int seg;
    for (seg = 0; seg < nr_segs; seg++) {
        if (WARN_ON(kiov[seg].iov_len != PAGE_SIZE))
            return seg;
        pages[seg] = kmap_to_page(kiov[seg].iov_base);
        get_page(pages[seg]);
    }
    return seg;
}
EXPORT_SYMBOL_GPL(get_kernel_pages);

int get_kernel_page(unsigned long start, int write, struct page **pages)
{
    const struct kvec kiov = { (void *)start, PAGE_SIZE };
    return get_kernel_pages(&kiov, 1, write, pages);
}
EXPORT_SYMBOL_GPL(get_kernel_page);

} // extern "C"
