// Huge pages: the pool of each size class with its free, reserved and
// surplus counts, per-mount subpools, the reservations that make a mapping
// safe from running dry at fault time, and the huge-page side of faults,
// fork, unmapping, protection changes and page pinning.
//
// With PAE paging the only class is 2 MiB, mapped by a middle-level entry
// with the page-size bit; one memory node.
//
// A page inserted into a file's cache drops its reservation flag, since the
// file's region list accounts for it (otherwise truncation restores the
// reservation twice). When the owner's copy-on-write finds the pool empty,
// only the children's private mappings of the page are unmapped, and those
// children get a bus error at their next touch.
#include <tovra/hugetlb.h>
#include <tovra/mm.h>
#include <tovra/mman.h>
#include <tovra/gfp.h>
#include <tovra/pagemap.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/migrate.h>
#include <tovra/mmu_notifier.h>
#include <tovra/writeback.h>
#include <tovra/highmem.h>
#include <tovra/vmstat.h>
#include <tovra/mmzone.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/sysctl.h>
#include <tovra/kobject.h>
#include <tovra/sysfs.h>
#include <tovra/kstrtox.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_mapping.h>
#include <x86/tlbflush.h>
#include <x86/pgalloc.h>

extern "C" {

// One entry for each page-size class; the first hugetlb_max_hstate are in use. Once start-up has
// filled an entry, its page counts and lists change only under hugetlb_lock. The reports and sysfs
// readers load the counts without the lock, so one printed set may mix two moments.
struct hstate hstates[HUGE_MAX_HSTATE];
// Only hugetlb_add_hstate raises this, during start-up, so later loops over the classes need no
// lock. Zero means no class exists, and the sysctl handlers then answer -EOPNOTSUPP.
unsigned int hugetlb_max_hstate;
unsigned int default_hstate_idx;
// A spinlock, so it is dropped around page allocations that can sleep. free_huge_page takes it
// too: the last reference to a huge page must not be put while holding it, or the CPU deadlocks on
// itself.
DEFINE_SPINLOCK(hugetlb_lock);

// Boot options: the default size and the page count asked for.
static unsigned long default_hstate_size;
// Holds the hugepages= count while no class exists yet; hugetlb_init moves it into the default
// class.
static unsigned long default_hstate_max_huge_pages;
static struct hstate *parsed_hstate;
// Set by the first hugepages= option. A later one is then ignored, so the first count wins.
static unsigned long hugepages_option_seen;

// Serialises faults that find an empty or read-only entry, so that two
// faults cannot both allocate a page for one file index. A file's region
// list changes under it too: faults of any address space change it, as do
// mapping and truncating the file.
DEFINE_MUTEX(hugetlb_instantiation_mutex);

} // extern "C"

extern "C" {

// Index into the per-node arrays. dequeue_huge_page_node and free_pool_huge_page use it whatever
// node the caller names, so the per-node counts move together with the totals.
constexpr int NODE = 0;

// The mode is read at each allocation, so a change affects later pages and leaves those already in
// the pool where they are.
static gfp_t htlb_alloc_mask()
{
    return hugepages_treat_as_movable ? (GFP_HIGHUSER | __GFP_MOVABLE) : GFP_HIGHUSER;
}

// ---- Subpools ----

static hugepage_subpool *subpool_inode(struct inode *inode)
{
    return HUGETLBFS_SB(inode->i_sb)->spool;
}

// The result may be NULL. hugepage_subpool_get_pages and hugepage_subpool_put_pages take NULL as
// "no limit", so callers pass it on untested.
static hugepage_subpool *subpool_vma(struct vm_area_struct *vma)
{
    return subpool_inode(file_inode(vma->vm_file));
}

// Frees the subpool once the mount dropped it and no page is charged. Its
// lock is held on entry and released here.
static void unlock_or_release_subpool(struct hugepage_subpool *spool)
{
    // Decided under the lock but acted on after the unlock, because the lock lives inside the
    // memory being freed. Both conditions matter: pages in use can outlive the mount, and the last
    // of them then frees the subpool.
    bool free = !spool->count && !spool->used_hpages;
    spin_unlock(&spool->lock);
    if (free)
        kfree(spool);
}

// ---- Region maps: sorted, non-overlapping [from, to) of huge-page indexes ----

static file_region *first_region_from(struct list_head *head, long f)
{
    struct file_region *rg;
    // Finds the first region that ends at or after f. The <= also matches a region that merely
    // touches f, so neighbours get merged, and it matches the empty placeholder [f, f) left by
    // region_chg.
    list_for_each_entry(rg, head, link)
        if (f <= rg->to)
            return rg;
    return nullptr;
}

// Merges [f, t) into the list and keeps it sorted and non-overlapping. With [2,4) and [6,8),
// adding [3,7) widens f to 2, absorbs [6,8) so that t becomes 8, and leaves the single region
// [2,8). It allocates nothing, so it cannot fail after a successful region_chg.
static long region_add(struct list_head *head, long f, long t)
{
    struct file_region *rg = first_region_from(head, f);
    // region_chg of the same range left a region here.
    BUG_ON(!rg);
    if (f > rg->from)
        f = rg->from;
    // nrg is the region that survives and takes the final bounds; the loop starts at its
    // successor.
    struct file_region *nrg = rg;
    struct file_region *trg;
    rg = list_entry(rg->link.next, struct file_region, link);
    // Absorb every following region that t reaches.
    while (&rg->link != head && rg->from <= t) {
        // The successor is fetched before rg is freed, as the link is gone afterwards.
        trg = list_entry(rg->link.next, struct file_region, link);
        if (rg->to > t)
            t = rg->to;
        list_del(&rg->link);
        kfree(rg);
        rg = trg;
    }
    // The surviving region may itself reach beyond t, as when adding [3,4) to [2,8): its end must
    // not shrink.
    if (nrg->to > t)
        t = nrg->to;
    nrg->from = f;
    nrg->to = t;
    return 0;
}

// Tells how many indexes of [f, t) are not in the list yet, without marking them; region_add does
// that later. It may sleep in kmalloc, so no spinlock may be held, and the caller must keep other
// users off the list until the matching region_add.
static long region_chg(struct list_head *head, long f, long t)
{
    struct file_region *rg = first_region_from(head, f);
    // No region overlaps or touches the range. When t equals rg->from the regions touch, and
    // region_add can extend the existing one without a new node.
    if (!rg || t < rg->from) {
        // Room for the later region_add, which then cannot fail.
        auto *nrg = (struct file_region *)kmalloc(sizeof(struct file_region), GFP_KERNEL);
        if (!nrg)
            return -ENOMEM;
        // An empty region counts for nothing in later sums. If the caller gives up before
        // region_add, it can stay: a second region_chg finds it and still reports the full length.
        nrg->from = f;
        nrg->to = f;
        INIT_LIST_HEAD(&nrg->link);
        // Inserted just before the first later region, or at the end of the list, which keeps the
        // order by index.
        list_add_tail(&nrg->link, rg ? &rg->link : head);
        return t - f;
    }
    if (f > rg->from)
        f = rg->from;
    // Starts from the whole widened range and subtracts what is present. For [3,7) over [2,4) and
    // [6,8): f becomes 2 and chg 5; minus 2 is 3; t grows to 8 and chg to 4; minus 2 leaves 2, for
    // the indexes 4 and 5.
    long chg = t - f;
    for (; &rg->link != head && rg->from <= t;
         rg = list_entry(rg->link.next, struct file_region, link)) {
        // The range grows to the region's end first, so that subtracting the full region below
        // does not take away indexes that were never counted.
        if (rg->to > t) {
            chg += rg->to - t;
            t = rg->to;
        }
        chg -= rg->to - rg->from;
    }
    return chg;
}

// Drops everything from index end onwards and returns how many indexes went. With [2,4) and [6,8),
// an end of 3 cuts the first to [2,3) and frees the second: 1 + 2 = 3. An end of 0 empties the
// list.
static long region_truncate(struct list_head *head, long end)
{
    struct file_region *rg = first_region_from(head, end);
    if (!rg)
        return 0;
    long chg = 0;
    // The region that contains end is shortened rather than freed. If end equals its upper bound,
    // this step removes 0 indexes.
    if (end > rg->from) {
        chg = rg->to - end;
        rg->to = end;
        rg = list_entry(rg->link.next, struct file_region, link);
    }
    struct file_region *trg;
    list_for_each_entry_safe_from(rg, trg, head, link) {
        chg += rg->to - rg->from;
        list_del(&rg->link);
        kfree(rg);
    }
    return chg;
}

// Counts the indexes of [f, t) that the list covers and changes nothing. For [3,7) over [2,4) and
// [6,8) it adds 1 for index 3 and 1 for index 6.
static long region_count(struct list_head *head, long f, long t)
{
    long chg = 0;
    struct file_region *rg;
    list_for_each_entry(rg, head, link) {
        if (rg->to <= f)
            continue;
        // The list is sorted, so no later region can overlap either.
        if (rg->from >= t)
            break;
        long seg_from = rg->from > f ? rg->from : f;
        long seg_to = rg->to < t ? rg->to : t;
        chg += seg_to - seg_from;
    }
    return chg;
}

// ---- The private-data word of private mappings ----

static pgoff_t vma_hugecache_offset(struct hstate *h, struct vm_area_struct *vma, unsigned long address)
{
    // Index in the file in units of huge pages. With 2 MiB pages, an address 4 MiB into a mapping
    // whose vm_pgoff is 1024 base pages gives 2 + 2 = 4. Region lists and the page cache are both
    // keyed by this index.
    return ((address - vma->vm_start) >> huge_page_shift(h)) +
           (vma->vm_pgoff >> huge_page_order(h));
}

// For a private mapping this word packs a resv_map pointer with flag bits below it. The
// allocation's alignment leaves those low bits of the pointer zero.
static unsigned long get_vma_private_data(struct vm_area_struct *vma)
{
    return (unsigned long)vma->vm_private_data;
}

static void set_vma_private_data(struct vm_area_struct *vma, unsigned long value)
{
    vma->vm_private_data = (void *)value;
}

// NULL for shared mappings, whose reservations live in the inode's list, and for private mappings
// that have no map.
static struct resv_map *vma_resv_map(struct vm_area_struct *vma)
{
    if (vma->vm_flags & VM_MAYSHARE)
        return nullptr;
    return (struct resv_map *)(get_vma_private_data(vma) & ~HPAGE_RESV_MASK);
}

// Replaces the pointer part and keeps the flags. The map must be aligned so that its address does
// not spill into the flag bits.
static void set_vma_resv_map(struct vm_area_struct *vma, struct resv_map *map)
{
    set_vma_private_data(vma, (get_vma_private_data(vma) & HPAGE_RESV_MASK) | (unsigned long)map);
}

// Flags are only added here; they disappear when the whole word is cleared, as in
// reset_vma_resv_huge_pages.
static void set_vma_resv_flags(struct vm_area_struct *vma, unsigned long flags)
{
    set_vma_private_data(vma, get_vma_private_data(vma) | flags);
}

static bool is_vma_resv_set(struct vm_area_struct *vma, unsigned long flag)
{
    if (vma->vm_flags & VM_MAYSHARE)
        return false;
    return (get_vma_private_data(vma) & flag) != 0;
}

// Returns a map with one reference, which belongs to the mapping it is stored in, or NULL when
// memory is short.
static struct resv_map *resv_map_alloc()
{
    auto *map = (struct resv_map *)kmalloc(sizeof(struct resv_map), GFP_KERNEL);
    if (!map)
        return nullptr;
    kref_init(&map->refs);
    INIT_LIST_HEAD(&map->regions);
    return map;
}

// Runs when the last reference goes. Truncating from 0 frees every region before the map that
// heads the list.
static void resv_map_release(struct kref *ref)
{
    struct resv_map *map = container_of(ref, struct resv_map, refs);
    region_truncate(&map->regions, 0);
    kfree(map);
}

// ---- Pool lists ----

static void enqueue_huge_page(struct hstate *h, struct page *page)
{
    // A move rather than an add: the page comes from the active list, from a private list of new
    // pages, or is linked to itself, and list_move serves all three. The caller holds
    // hugetlb_lock.
    list_move(&page->lru, &h->hugepage_freelists[NODE]);
    h->free_huge_pages++;
    h->free_huge_pages_node[NODE]++;
}

// Turns a fresh compound page into a pool page. The destructor, the private word and the list link
// must be set before the final put_page, since that runs free_huge_page, which uses all three.
// hugetlb_lock must not be held.
static void prep_new_huge_page(struct hstate *h, struct page *page)
{
    set_compound_page_dtor(page, free_huge_page);
    set_page_private(page, 0);
    INIT_LIST_HEAD(&page->lru);
    {
        spin_guard g(&hugetlb_lock);
        // Counted before the page is released, so the number of free pages never exceeds the
        // total.
        h->nr_huge_pages++;
        h->nr_huge_pages_node[NODE]++;
    }
    // The destructor puts it on the free list.
    put_page(page);
}

// The bits a page of the pool may carry when it goes back to the buddy
// allocator.
constexpr unsigned long HUGE_FREE_CLEAR =
    1UL << PG_locked | 1UL << PG_error | 1UL << PG_referenced | 1UL << PG_dirty |
    1UL << PG_active | 1UL << PG_reserved | 1UL << PG_private | 1UL << PG_writeback;

// Adds one persistent page to the pool. Returns 1 on success and 0 on failure, so callers stop at
// the first 0. It may sleep, hence the caller drops hugetlb_lock.
static int alloc_fresh_huge_page(struct hstate *h)
{
    if (huge_page_order(h) >= HUGETLB_BUDDY_ORDER_LIMIT)
        return 0;
    struct page *page = alloc_pages_node(NODE, htlb_alloc_mask() | __GFP_COMP | __GFP_THISNODE |
                                                   __GFP_REPEAT | __GFP_NOWARN,
                                         huge_page_order(h));
    h->next_nid_to_alloc = NODE;
    if (!page) {
        count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
        return 0;
    }
    prep_new_huge_page(h, page);
    count_vm_event(HTLB_BUDDY_PGALLOC);
    return 1;
}

// Persistent pages: all pages of the class minus the surplus ones.
static unsigned long persistent_huge_pages(struct hstate *h)
{
    return h->nr_huge_pages - h->surplus_huge_pages;
}

// Moves one page between the persistent and the surplus counts; lock held.
static int adjust_pool_surplus(struct hstate *h, int delta)
{
    // Returns 0 when the move is impossible: no surplus page is left to turn persistent, or every
    // page is surplus already. Callers loop until the target is met or 0 comes back.
    if (delta < 0) {
        if (!h->surplus_huge_pages_node[NODE])
            return 0;
    } else if (h->surplus_huge_pages_node[NODE] >= h->nr_huge_pages_node[NODE]) {
        return 0;
    }
    h->surplus_huge_pages += delta;
    h->surplus_huge_pages_node[NODE] += delta;
    return 1;
}

// Gives back n reserved pages and as many free surplus pages; lock held.
static void return_unused_surplus_pages(struct hstate *h, unsigned long unused_resv_pages)
{
    // The whole reservation is given up first, even if fewer pages can be freed. With 5 unused and
    // 2 surplus pages, the count of reserved pages falls by 5 and at most 2 pages leave the pool.
    h->resv_huge_pages -= unused_resv_pages;
    if (huge_page_order(h) >= HUGETLB_BUDDY_ORDER_LIMIT)
        return;
    unsigned long nr = unused_resv_pages < h->surplus_huge_pages ? unused_resv_pages
                                                                 : h->surplus_huge_pages;
    while (nr--) {
        if (!free_pool_huge_page(h, nullptr, true))
            break;
        // May drop and retake the lock, so the counts can change between rounds;
        // free_pool_huge_page checks them afresh each time.
        cond_resched_lock(&hugetlb_lock);
    }
}

// Makes the pool hold delta more reservable pages, with surplus pages
// where free ones are missing; lock held, dropped around allocations.
static int gather_surplus_pages(struct hstate *h, long delta)
{
    // The shortfall once delta more pages are promised. With 3 reserved, 4 free and a delta of 5
    // it is 3 + 5 - 4 = 4. Zero or less means the free pages suffice and only the promise is
    // recorded.
    long needed = (long)h->resv_huge_pages + delta - (long)h->free_huge_pages;
    if (needed <= 0) {
        h->resv_huge_pages += delta;
        return 0;
    }
    // New pages wait here, out of reach of other allocators, until it is clear that the whole
    // request can be met.
    LIST_HEAD(surplus_list);
    long allocated = 0;
    bool alloc_ok = true;
    int ret = -ENOMEM;
    struct page *page, *tmp;
    for (;;) {
        spin_unlock(&hugetlb_lock);
        long i;
        for (i = 0; i < needed; i++) {
            // Takes hugetlb_lock itself and counts the page as surplus, so it also fails once the
            // overcommit limit is reached.
            page = alloc_buddy_huge_page(h, -1);
            if (!page) {
                alloc_ok = false;
                break;
            }
            list_add(&page->lru, &surplus_list);
        }
        allocated += i;
        spin_lock(&hugetlb_lock);
        // Others may have taken or freed pages meanwhile.
        needed = (long)h->resv_huge_pages + delta - ((long)h->free_huge_pages + allocated);
        // Another round runs only if pages are still missing and no allocation failed, so a
        // failure ends the loop instead of repeating it.
        if (needed <= 0 || !alloc_ok)
            break;
    }
    if (needed <= 0) {
        h->resv_huge_pages += delta;
        ret = 0;
        // Turns the remainder into the number of pages to keep. If 4 were allocated and another
        // task freed 1 meanwhile, needed is -1 and becomes 3: three pages join the free list and
        // the fourth is returned below.
        needed += allocated;
        list_for_each_entry_safe(page, tmp, &surplus_list, lru) {
            if (--needed < 0)
                break;
            // Only the allocator's reference: it must drop to 0 here.
            BUG_ON(!put_page_testzero(page));
            enqueue_huge_page(h, page);
        }
    }
    // The pages not needed go back to the page allocator.
    spin_unlock(&hugetlb_lock);
    // Each put runs free_huge_page, which takes hugetlb_lock and, with the surplus count still
    // raised, hands the page back to the page allocator. After a failure this covers all pages
    // gathered.
    list_for_each_entry_safe(page, tmp, &surplus_list, lru)
        put_page(page);
    // The caller entered with the lock and expects it held on success and failure alike.
    spin_lock(&hugetlb_lock);
    return ret;
}

} // extern "C"

extern "C" {

// ---------------------------------------------------------------------------
// Subpools

struct hugepage_subpool *hugepage_new_subpool(long nr_blocks)
{
    auto *spool = (struct hugepage_subpool *)kmalloc(sizeof(struct hugepage_subpool), GFP_KERNEL);
    if (!spool)
        return nullptr;
    spin_lock_init(&spool->lock);
    // This first count stands for the mount, and hugepage_put_subpool drops it.
    spool->count = 1;
    spool->max_hpages = nr_blocks;
    spool->used_hpages = 0;
    return spool;
}

// Drops the mount's hold. If pages are still charged, the structure survives until
// hugepage_subpool_put_pages returns the last one.
void hugepage_put_subpool(struct hugepage_subpool *spool)
{
    spin_lock(&spool->lock);
    BUG_ON(!spool->count);
    spool->count--;
    unlock_or_release_subpool(spool);
}

// Charges delta pages or none. With a limit of 10 and 8 used, a request for 3 fails and leaves 8;
// a request for 2 succeeds and leaves 10.
int hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta)
{
    if (!spool)
        return 0;
    int ret = 0;
    spin_guard g(&spool->lock);
    if (spool->used_hpages + delta <= spool->max_hpages)
        spool->used_hpages += delta;
    else
        ret = -ENOMEM;
    return ret;
}

void hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta)
{
    if (!spool)
        return;
    // The subpool may be freed by this call, so the caller must not touch spool afterwards unless
    // it knows the mount still holds it.
    spin_lock(&spool->lock);
    spool->used_hpages -= delta;
    unlock_or_release_subpool(spool);
}

// ---------------------------------------------------------------------------
// Classes and page tests

struct hstate *size_to_hstate(unsigned long size)
{
    // Compares exact byte sizes; NULL means no class of that size is registered, which start-up
    // uses to decide whether to create one.
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
        if (huge_page_size(&hstates[i]) == size)
            return &hstates[i];
    return nullptr;
}

// Accepts a head or a tail page. The destructor tells huge pages of this pool from other compound
// pages, which is why update_and_free_page clears it before giving the memory back.
int PageHuge(struct page *page)
{
    if (!PageCompound(page))
        return 0;
    page = compound_head(page);
    return get_compound_page_dtor(page) == free_huge_page;
}
EXPORT_SYMBOL_GPL(PageHuge);

int PageHeadHuge(struct page *page_head)
{
    if (!PageHead(page_head))
        return 0;
    return get_compound_page_dtor(page_head) == free_huge_page;
}

// File index in base pages. The head's index counts huge pages, so for head index 3, order 9 and
// the fifth page after the head the result is 3 * 512 + 5 = 1541.
pgoff_t __basepage_index(struct page *page)
{
    struct page *page_head = compound_head(page);
    if (!PageHuge(page_head))
        return page->index;
    unsigned long compound_idx = PageTail(page) ? page_to_pfn(page) - page_to_pfn(page_head) : 0;
    return (page_head->index << compound_order(page_head)) + compound_idx;
}

unsigned long vma_kernel_pagesize(struct vm_area_struct *vma)
{
    if (!is_vm_hugetlb_page(vma))
        return PAGE_SIZE;
    return huge_page_size(hstate_vma(vma));
}

unsigned long vma_mmu_pagesize(struct vm_area_struct *vma)
{
    return vma_kernel_pagesize(vma);
}

pgoff_t linear_hugepage_index(struct vm_area_struct *vma, unsigned long address)
{
    return vma_hugecache_offset(hstate_vma(vma), vma, address);
}

// Sum over the classes in base pages: ten 2 MiB pages count as 5120. The pool sizes are read
// without the lock.
unsigned long hugetlb_total_pages(void)
{
    unsigned long nr_total_pages = 0;
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
        nr_total_pages += hstates[i].nr_huge_pages * pages_per_huge_page(&hstates[i]);
    return nr_total_pages;
}

// ---------------------------------------------------------------------------
// The pool

struct page *dequeue_huge_page_node(struct hstate *h, int nid)
{
    (void)nid;
    struct page *page;
    // The caller holds hugetlb_lock and has checked the reservations; this function ignores them.
    // NULL comes back when the list is empty or when each free page is in an isolated block.
    list_for_each_entry(page, &h->hugepage_freelists[NODE], lru) {
        // Memory in an isolated block is being emptied, and handing out a page from it would work
        // against that.
        if (get_pageblock_migratetype(page) == MIGRATE_ISOLATE)
            continue;
        list_move(&page->lru, &h->hugepage_activelist);
        // Free pages have a count of 0; the new user gets the one reference, whose drop leads back
        // to free_huge_page.
        set_page_count(page, 1);
        h->free_huge_pages--;
        h->free_huge_pages_node[NODE]--;
        return page;
    }
    return nullptr;
}

// Takes a page out of the class for good. The caller holds hugetlb_lock, has unlinked the page and
// settles the free and surplus counts itself, since they depend on where the page came from.
void update_and_free_page(struct hstate *h, struct page *page)
{
    BUG_ON(huge_page_order(h) >= HUGETLB_BUDDY_ORDER_LIMIT);
    h->nr_huge_pages--;
    h->nr_huge_pages_node[NODE]--;
    for (unsigned int i = 0; i < pages_per_huge_page(h); i++)
        page[i].flags &= ~HUGE_FREE_CLEAR;
    // Without this, freeing the compound page would run free_huge_page again and put it back into
    // the pool.
    set_compound_page_dtor(page, nullptr);
    set_page_count(page, 1);
    __free_pages(page, huge_page_order(h));
}

// Runs when the last reference is dropped. It settles three accounts: the reservation, if the page
// still carries one, then the pool, and last the subpool.
void free_huge_page(struct page *page)
{
    struct hstate *h = page_hstate(page);
    // Read before the word is cleared; alloc_huge_page stored the subpool here so that the charge
    // finds its way back. It is NULL for pages that never had one.
    auto *spool = (struct hugepage_subpool *)page_private(page);
    set_page_private(page, 0);
    page->mapping = nullptr;
    BUG_ON(page_count(page));
    BUG_ON(page_mapcount(page));
    // The flag means that the page took a reservation which nobody has accounted for yet, as after
    // a failed fault. The promise is then restored.
    bool restore_reserve = PagePrivate(page);
    ClearPagePrivate(page);

    spin_lock(&hugetlb_lock);
    if (restore_reserve)
        h->resv_huge_pages++;
    // While the pool has surplus pages, any freed page goes back to the page allocator, whichever
    // page was allocated as surplus. This is how a shrunk pool reaches its target.
    if (h->surplus_huge_pages_node[NODE] && huge_page_order(h) < HUGETLB_BUDDY_ORDER_LIMIT) {
        list_del(&page->lru);
        update_and_free_page(h, page);
        h->surplus_huge_pages--;
        h->surplus_huge_pages_node[NODE]--;
    } else {
        enqueue_huge_page(h, page);
    }
    spin_unlock(&hugetlb_lock);
    // Done after the unlock, so the subpool's lock is not nested inside hugetlb_lock.
    hugepage_subpool_put_pages(spool, 1);
}

// Allocates one surplus page outside the free list. It comes back with one reference and linked
// only to itself; the caller puts it on a list. NULL means the limit is reached, the class is too
// large or no memory was found.
struct page *alloc_buddy_huge_page(struct hstate *h, int nid)
{
    if (huge_page_order(h) >= HUGETLB_BUDDY_ORDER_LIMIT)
        return nullptr;
    {
        spin_guard g(&hugetlb_lock);
        if (h->surplus_huge_pages >= h->nr_overcommit_huge_pages)
            return nullptr;
        // Counted in advance: racing callers cannot pass the limit.
        h->nr_huge_pages++;
        h->surplus_huge_pages++;
    }
    gfp_t gfp = htlb_alloc_mask() | __GFP_COMP | __GFP_REPEAT | __GFP_NOWARN;
    // A negative nid means that any node will do.
    if (nid >= 0)
        gfp |= __GFP_THISNODE;
    struct page *page = alloc_pages(gfp, huge_page_order(h));

    spin_guard g(&hugetlb_lock);
    if (page) {
        INIT_LIST_HEAD(&page->lru);
        set_page_private(page, 0);
        set_compound_page_dtor(page, free_huge_page);
        // The totals were raised before the allocation; the per-node counts follow only now, when
        // the page exists. In the failure branch only the totals need undoing.
        h->nr_huge_pages_node[NODE]++;
        h->surplus_huge_pages_node[NODE]++;
        __count_vm_event(HTLB_BUDDY_PGALLOC);
    } else {
        h->nr_huge_pages--;
        h->surplus_huge_pages--;
        __count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
    }
    return page;
}

// Releases the first free page and returns 1, or returns 0 if there is none. The caller holds
// hugetlb_lock. With acct_surplus set, the page is also taken off the surplus count, so at least
// one surplus page must exist.
int free_pool_huge_page(struct hstate *h, nodemask_t *nodes, bool acct_surplus)
{
    (void)nodes;
    h->next_nid_to_free = NODE;
    if ((acct_surplus && !h->surplus_huge_pages_node[NODE]) ||
        list_empty(&h->hugepage_freelists[NODE]))
        return 0;
    struct page *page = list_entry(h->hugepage_freelists[NODE].next, struct page, lru);
    list_del(&page->lru);
    h->free_huge_pages--;
    h->free_huge_pages_node[NODE]--;
    if (acct_surplus) {
        h->surplus_huge_pages--;
        h->surplus_huge_pages_node[NODE]--;
    }
    update_and_free_page(h, page);
    return 1;
}

// Moves the persistent pool towards count and returns the size it has then. Growth first relabels
// surplus pages, then allocates; shrinking first frees what is idle, then declares the rest
// surplus. The result can miss the request, so callers store the returned value.
unsigned long set_max_huge_pages(struct hstate *h, unsigned long count)
{
    if (huge_page_order(h) >= HUGETLB_BUDDY_ORDER_LIMIT)
        return h->max_huge_pages;

    spin_lock(&hugetlb_lock);
    // Relabelling surplus pages costs no memory. It also has to come before allocating: a fresh
    // page passes through free_huge_page, which would give it away again while surplus pages
    // exist.
    while (h->surplus_huge_pages && count > persistent_huge_pages(h)) {
        if (!adjust_pool_surplus(h, -1))
            break;
    }
    while (count > persistent_huge_pages(h)) {
        spin_unlock(&hugetlb_lock);
        int ret = alloc_fresh_huge_page(h);
        spin_lock(&hugetlb_lock);
        // Pages allocated so far stay in the pool; a signal lets the user interrupt a long
        // request.
        if (!ret || signal_pending_flag(current))
            goto out;
    }

    {
        // Pages in use or promised stay.
        unsigned long min_count = h->resv_huge_pages + h->nr_huge_pages - h->free_huge_pages;
        // With 10 pages, 4 free, 1 reserved and a count of 2, the floor is 1 + 10 - 4 = 7. Three
        // pages are freed now, and the remaining gap of 5 is booked as surplus below.
        if (min_count < count)
            min_count = count;
        // Low-memory pages go first: they are the scarce ones.
        struct page *page, *next;
        list_for_each_entry_safe(page, next, &h->hugepage_freelists[NODE], lru) {
            // Tested before each page, since every release lowers nr_huge_pages.
            if (h->nr_huge_pages <= min_count)
                break;
            if (PageHighMem(page))
                continue;
            list_del(&page->lru);
            update_and_free_page(h, page);
            h->free_huge_pages--;
            h->free_huge_pages_node[NODE]--;
        }
        // Now high-memory pages go as well, until the floor is reached.
        while (min_count < persistent_huge_pages(h)) {
            if (!free_pool_huge_page(h, nullptr, false))
                break;
            cond_resched_lock(&hugetlb_lock);
        }
    }
    // Pages in use leave the pool when they are freed.
    while (count < persistent_huge_pages(h)) {
        if (!adjust_pool_surplus(h, 1))
            break;
    }
    // A page freed while the lock was dropped may now be counted as
    // surplus although it is free: nothing else would ever give it back.
    while (h->surplus_huge_pages && h->free_huge_pages > h->resv_huge_pages) {
        if (!free_pool_huge_page(h, nullptr, true))
            break;
    }
out:
    // Read before the unlock, so the value matches the state this call leaves behind.
    unsigned long ret = persistent_huge_pages(h);
    spin_unlock(&hugetlb_lock);
    return ret;
}

// ---------------------------------------------------------------------------
// Migration and poison services

struct page *alloc_huge_page_node(struct hstate *h, int nid)
{
    struct page *page = nullptr;
    {
        spin_guard g(&hugetlb_lock);
        // This caller has no reservation, so a free page may be taken only if more are free than
        // promised. Otherwise a surplus page is tried, after the lock is dropped, because that
        // path takes it again.
        if (h->free_huge_pages > h->resv_huge_pages)
            page = dequeue_huge_page_node(h, nid);
    }
    if (!page)
        page = alloc_buddy_huge_page(h, nid);
    return page;
}

// Takes a reference and moves the page to the caller's list. A count of 0 means that the page is
// free or being freed, and then it is left alone. putback_active_hugepage undoes both steps.
bool isolate_huge_page(struct page *page, struct list_head *list)
{
    if (!get_page_unless_zero(page))
        return false;
    spin_guard g(&hugetlb_lock);
    list_move_tail(&page->lru, list);
    return true;
}

void putback_active_hugepage(struct page *page)
{
    {
        spin_guard g(&hugetlb_lock);
        // The page is back on the active list before its reference goes: if that was the last one,
        // free_huge_page moves it on from there.
        list_move_tail(&page->lru, &page_hstate(page)->hugepage_activelist);
    }
    put_page(page);
}

bool is_hugepage_active(struct page *page)
{
    // Tail pages hold no state of their own here, and a poisoned page must not be picked up for
    // further use.
    if (PageTail(page) || PageHWPoison(page))
        return false;
    return page_count(page) > 0;
}

// Takes a poisoned page off the free list so that it is never handed out. It returns 0 on success
// and -EBUSY if the page is not free. The page still counts in nr_huge_pages, so free plus used
// pages no longer add up to the total.
int dequeue_hwpoisoned_huge_page(struct page *hpage)
{
    struct hstate *h = page_hstate(hpage);
    spin_guard g(&hugetlb_lock);
    // A free page has a reference count of 0 and sits on a free list.
    struct page *p;
    list_for_each_entry(p, &h->hugepage_freelists[NODE], lru) {
        if (p != hpage)
            continue;
        // Linked to itself afterwards, so a later list_del or list_move on it still works. The
        // reference set next keeps it from looking free.
        list_del_init(&hpage->lru);
        set_page_count(hpage, 1);
        h->free_huge_pages--;
        h->free_huge_pages_node[NODE]--;
        return 0;
    }
    return -EBUSY;
}

void dissolve_free_huge_pages(unsigned long start_pfn, unsigned long end_pfn)
{
    if (!hugetlb_max_hstate)
        return;
    unsigned int order = ~0U;
    // The smallest class gives the step, so that no huge page in the range is stepped over.
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
        if (hstates[i].order < order)
            order = hstates[i].order;
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += 1UL << order) {
        struct page *page = pfn_to_page(pfn);
        // A cheap look without the lock. The page can be taken or dissolved before the lock is
        // held, so the same test is repeated under it.
        if (!PageHuge(page) || page_count(page))
            continue;
        struct hstate *h = page_hstate(page);
        spin_guard g(&hugetlb_lock);
        if (PageHuge(page) && !page_count(page)) {
            list_del(&page->lru);
            h->free_huge_pages--;
            h->free_huge_pages_node[NODE]--;
            update_and_free_page(h, page);
        }
    }
}

// ---------------------------------------------------------------------------
// Reports

void hugetlb_report_meminfo(struct seq_file *m)
{
    if (!hugetlb_max_hstate)
        return;
    struct hstate *h = &default_hstate;
    seq_printf(m,
               "HugePages_Total:   %5lu\nHugePages_Free:    %5lu\nHugePages_Rsvd:    %5lu\n"
               "HugePages_Surp:    %5lu\nHugepagesize:   %8lu kB\n",
               h->nr_huge_pages, h->free_huge_pages, h->resv_huge_pages, h->surplus_huge_pages,
               1UL << (huge_page_order(h) + PAGE_SHIFT - 10));
}

int hugetlb_report_node_meminfo(int nid, char *buf)
{
    if (!hugetlb_max_hstate)
        return 0;
    // Describes the default class only; hugetlb_show_meminfo walks all classes.
    struct hstate *h = &default_hstate;
    return sprintf(buf,
                   "Node %d HugePages_Total: %5u\nNode %d HugePages_Free:  %5u\n"
                   "Node %d HugePages_Surp:  %5u\n",
                   nid, h->nr_huge_pages_node[nid], nid, h->free_huge_pages_node[nid], nid,
                   h->surplus_huge_pages_node[nid]);
}

void hugetlb_show_meminfo(void)
{
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
        struct hstate *h = &hstates[i];
        pr_info("Node %d hugepages_total=%u hugepages_free=%u hugepages_surp=%u "
                "hugepages_size=%lukB\n",
                NODE, h->nr_huge_pages_node[NODE], h->free_huge_pages_node[NODE],
                h->surplus_huge_pages_node[NODE], 1UL << (huge_page_order(h) + PAGE_SHIFT - 10));
    }
}

// ---------------------------------------------------------------------------
// Sysctls

// Reads or writes *value through a temporary copy, so that a refused
// write leaves it alone.
static int hugetlb_ulong_sysctl(struct ctl_table *table, int write, user_ptr<void> buffer,
                                size_t *length, loff_t *ppos, unsigned long *value)
{
    // The table entry is shared, so its data pointer is redirected in a copy on the stack.
    struct ctl_table t = *table;
    t.data = value;
    t.maxlen = sizeof(unsigned long);
    return proc_doulongvec_minmax(&t, write, buffer, length, ppos);
}

int hugetlb_sysctl_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                           size_t *length, loff_t *ppos)
{
    if (!hugetlb_max_hstate)
        return -EOPNOTSUPP;
    struct hstate *h = &default_hstate;
    if (write && huge_page_order(h) >= HUGETLB_BUDDY_ORDER_LIMIT)
        return -EINVAL;
    // A read reports the stored target. A write parses into tmp first, and only a successful one
    // resizes the pool; what is stored is the size reached, not the size asked for.
    unsigned long tmp = h->max_huge_pages;
    int ret = hugetlb_ulong_sysctl(table, write, buffer, length, ppos, &tmp);
    if (!ret && write)
        h->max_huge_pages = set_max_huge_pages(h, tmp);
    return ret;
}

int hugetlb_overcommit_handler(struct ctl_table *table, int write, user_ptr<void> buffer,
                               size_t *length, loff_t *ppos)
{
    if (!hugetlb_max_hstate)
        return -EOPNOTSUPP;
    struct hstate *h = &default_hstate;
    // Lowering the limit frees nothing: it is compared with the surplus count at the next
    // alloc_buddy_huge_page.
    unsigned long tmp = h->nr_overcommit_huge_pages;
    int ret = hugetlb_ulong_sysctl(table, write, buffer, length, ppos, &tmp);
    if (!ret && write) {
        spin_guard g(&hugetlb_lock);
        h->nr_overcommit_huge_pages = tmp;
    }
    return ret;
}

} // extern "C"

// ---------------------------------------------------------------------------
// /sys/kernel/mm/hugepages

extern "C" {

struct kobject *hugepages_kobj;
struct kobject *hstate_kobjs[HUGE_MAX_HSTATE];

// Maps a sysfs directory back to its class by position, so hstate_kobjs[i] must always belong to
// hstates[i]. An unknown object is a kernel bug.
static struct hstate *kobj_to_hstate(struct kobject *kobj)
{
    for (unsigned int i = 0; i < HUGE_MAX_HSTATE; i++)
        if (hstate_kobjs[i] == kobj)
            return &hstates[i];
    BUG();
    return nullptr;
}

static ssize_t nr_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->nr_huge_pages);
}

// Returns the full length on success, even if fewer pages were obtained than asked for; reading
// the file back shows the real size.
static ssize_t nr_hugepages_store(struct kobject *kobj, struct kobj_attribute *, const char *buf,
                           size_t len)
{
    unsigned long count;
    int err = kstrtoul(buf, 10, &count);
    if (err)
        return err;
    struct hstate *h = kobj_to_hstate(kobj);
    if (huge_page_order(h) >= HUGETLB_BUDDY_ORDER_LIMIT)
        return -EINVAL;
    h->max_huge_pages = set_max_huge_pages(h, count);
    return (ssize_t)len;
}

static ssize_t nr_overcommit_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->nr_overcommit_huge_pages);
}

static ssize_t nr_overcommit_hugepages_store(struct kobject *kobj, struct kobj_attribute *,
                                      const char *buf, size_t count)
{
    unsigned long input;
    struct hstate *h = kobj_to_hstate(kobj);
    if (huge_page_order(h) >= HUGETLB_BUDDY_ORDER_LIMIT)
        return -EINVAL;
    int err = kstrtoul(buf, 10, &input);
    if (err)
        return err;
    spin_guard g(&hugetlb_lock);
    h->nr_overcommit_huge_pages = input;
    return (ssize_t)count;
}

static ssize_t free_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->free_huge_pages);
}

static ssize_t resv_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->resv_huge_pages);
}

static ssize_t surplus_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->surplus_huge_pages);
}

// The macro derives the file name and the _show and _store functions from its argument, so those
// function names must keep their form.
static struct kobj_attribute nr_hugepages_attr = __ATTR_RW(nr_hugepages);
static struct kobj_attribute nr_overcommit_hugepages_attr = __ATTR_RW(nr_overcommit_hugepages);
static struct kobj_attribute free_hugepages_attr = __ATTR_RO(free_hugepages);
static struct kobj_attribute resv_hugepages_attr = __ATTR_RO(resv_hugepages);
static struct kobj_attribute surplus_hugepages_attr = __ATTR_RO(surplus_hugepages);

// The list must end with nullptr, which is where sysfs stops.
struct attribute *hstate_attrs[] = {
    &nr_hugepages_attr.attr,
    &nr_overcommit_hugepages_attr.attr,
    &free_hugepages_attr.attr,
    &resv_hugepages_attr.attr,
    &surplus_hugepages_attr.attr,
    nullptr,
};

static const struct attribute_group hstate_attr_group = {
    .attrs = hstate_attrs,
};

// Failures are not fatal: a class without a directory still works, and the remaining classes are
// tried.
static void hugetlb_sysfs_init()
{
    hugepages_kobj = kobject_create_and_add("hugepages", mm_kobj);
    if (!hugepages_kobj)
        return;
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
        struct hstate *h = &hstates[i];
        hstate_kobjs[i] = kobject_create_and_add(h->name, hugepages_kobj);
        int err = hstate_kobjs[i] ? sysfs_create_group(hstate_kobjs[i], &hstate_attr_group)
                                  : -ENOMEM;
        if (err) {
            if (hstate_kobjs[i])
                kobject_put(hstate_kobjs[i]);
            // Cleared so that kobj_to_hstate cannot match an object that was already released.
            hstate_kobjs[i] = nullptr;
            pr_err("Hugetlb: Unable to add hstate %s", h->name);
        }
    }
}

// ---- Boot options and start-up ----

static void hugetlb_add_hstate(unsigned int order)
{
    // Two classes of one size would make size_to_hstate return the first and leave the second
    // unreachable.
    if (size_to_hstate(PAGE_SIZE << order)) {
        pr_warn("hugepagesz= specified twice, ignoring\n");
        return;
    }
    BUG_ON(hugetlb_max_hstate >= HUGE_MAX_HSTATE);
    BUG_ON(order == 0);
    struct hstate *h = &hstates[hugetlb_max_hstate++];
    h->order = order;
    // The mask keeps the huge-page base of an address. For order 9 with 4 KiB pages, it clears the
    // low 21 bits.
    h->mask = ~((1UL << (order + PAGE_SHIFT)) - 1);
    h->nr_huge_pages = 0;
    h->free_huge_pages = 0;
    // The free lists must be ready before the first page is allocated, since freeing a fresh page
    // links it here.
    for (unsigned int i = 0; i < MAX_NUMNODES_HUGE; i++)
        INIT_LIST_HEAD(&h->hugepage_freelists[i]);
    INIT_LIST_HEAD(&h->hugepage_activelist);
    h->next_nid_to_alloc = NODE;
    h->next_nid_to_free = NODE;
    // This also becomes the sysfs directory name, for example hugepages-2048kB for 2 MiB pages.
    snprintf(h->name, HSTATE_NAME_LEN, "hugepages-%lukB", huge_page_size(h) / 1024);
    parsed_hstate = h;
}

static int hugetlb_nrpages_setup(char *s)
{
    // No class exists before start-up: the count is the default class's.
    unsigned long *mhp = parsed_hstate ? &parsed_hstate->max_huge_pages
                                       : &default_hstate_max_huge_pages;
    if (hugepages_option_seen) {
        pr_warn("hugepages= specified twice without interleaving hugepagesz=, ignoring\n");
        return 1;
    }
    hugepages_option_seen = 1;
    // simple_strtoul leaves end at the start when there are no digits, and the count is then 0.
    // Returning 1 marks the option as handled.
    char *end;
    unsigned long v = simple_strtoul(s, &end, 10);
    *mhp = (end == s) ? 0 : v;
    return 1;
}

static int hugetlb_default_setup(char *s)
{
    default_hstate_size = (unsigned long)memparse(s, &s);
    return 1;
}

// Picks the largest unit that fits and drops the fraction: 2097152 bytes print as 2 MB. The
// caller's buffer must hold the number and its unit.
static const char *memfmt(char *buf, unsigned long n)
{
    if (n >= (1UL << 30))
        sprintf(buf, "%lu GB", n >> 30);
    else if (n >= (1UL << 20))
        sprintf(buf, "%lu MB", n >> 20);
    else
        sprintf(buf, "%lu KB", n >> 10);
    return buf;
}

} // extern "C"

__setup("hugepages=", hugetlb_nrpages_setup);
__setup("default_hugepagesz=", hugetlb_default_setup);

extern "C" {

// Before hugetlbfs, which mounts one instance per class: the file systems
// start at the same level and come first in the link order.
static int __init hugetlb_init(void)
{
    // An unset or unknown default size falls back to what one middle-level entry maps, and the
    // class is added if it is missing. The lookup after this block therefore always finds one.
    if (!size_to_hstate(default_hstate_size)) {
        default_hstate_size = PMD_SIZE;
        if (!size_to_hstate(default_hstate_size))
            hugetlb_add_hstate(PMD_SHIFT - PAGE_SHIFT);
    }
    default_hstate_idx = hstate_index(size_to_hstate(default_hstate_size));
    if (default_hstate_max_huge_pages)
        default_hstate.max_huge_pages = default_hstate_max_huge_pages;

    for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
        struct hstate *h = &hstates[i];
        unsigned long got = 0;
        for (; got < h->max_huge_pages; got++)
            if (!alloc_fresh_huge_page(h))
                break;
        // Stores the number obtained, so later reports and writes start from the pool's true size.
        h->max_huge_pages = got;
    }
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
        char buf[32];
        struct hstate *h = &hstates[i];
        pr_info("HugeTLB registered %s page size, pre-allocated %ld pages\n",
                memfmt(buf, huge_page_size(h)), (long)h->free_huge_pages);
    }
    // Comes after the classes are registered, because it creates one directory for each.
    hugetlb_sysfs_init();
    return 0;
}
subsys_initcall(hugetlb_init);

// ---------------------------------------------------------------------------
// Reservations

long vma_needs_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
    // Returns 0 if the index needs no new charge, 1 if it does, or a negative error. It also
    // leaves room in the region list, so it must succeed before vma_commit_reservation for the
    // same address.
    struct address_space *mapping = vma->vm_file->f_mapping;
    struct inode *inode = mapping->host;
    if (vma->vm_flags & VM_MAYSHARE) {
        pgoff_t idx = vma_hugecache_offset(h, vma, addr);
        // In the file's list a present region means "reserved or already allocated", so the answer
        // is 0 for a covered index and 1 for a missing one.
        return region_chg(&inode->i_mapping->private_list, (long)idx, (long)idx + 1);
    }
    if (!is_vma_resv_set(vma, HPAGE_RESV_OWNER))
        return 1;
    pgoff_t idx = vma_hugecache_offset(h, vma, addr);
    struct resv_map *resv = vma_resv_map(vma);
    // An owner reserved its whole range at mmap time, so a count of 1 still means no new charge.
    // The call is made for the placeholder it leaves and for its error.
    long err = region_chg(&resv->regions, (long)idx, (long)idx + 1);
    return err < 0 ? err : 0;
}

// Records that the index of addr consumed its reservation.
static void vma_commit_reservation(struct hstate *h, struct vm_area_struct *vma,
                                   unsigned long addr)
{
    struct inode *inode = vma->vm_file->f_mapping->host;
    pgoff_t idx = vma_hugecache_offset(h, vma, addr);
    if (vma->vm_flags & VM_MAYSHARE)
        region_add(&inode->i_mapping->private_list, (long)idx, (long)idx + 1);
    else if (is_vma_resv_set(vma, HPAGE_RESV_OWNER))
        region_add(&vma_resv_map(vma)->regions, (long)idx, (long)idx + 1);
}

// Tells whether a page for this mapping may come out of the reserved ones. chg is the result of
// vma_needs_reservation and matters only for shared mappings made without a reservation.
int vma_has_reserves(struct vm_area_struct *vma, long chg)
{
    if (vma->vm_flags & VM_NORESERVE) {
        // Only an index another mapping of the file reserved.
        return (vma->vm_flags & VM_MAYSHARE) && chg == 0;
    }
    if (vma->vm_flags & VM_MAYSHARE)
        return 1;
    return is_vma_resv_set(vma, HPAGE_RESV_OWNER) ? 1 : 0;
}

void reset_vma_resv_huge_pages(struct vm_area_struct *vma)
{
    // Only clears the word; it does not drop a reference, so the caller must not own one through
    // this pointer. Shared mappings keep theirs.
    if (!(vma->vm_flags & VM_MAYSHARE))
        vma->vm_private_data = nullptr;
}

// Positive delta promises that many pages and fails as a whole with -ENOMEM; negative delta gives
// promises back and returns 0. It takes hugetlb_lock, which gather_surplus_pages may drop for a
// while.
int hugetlb_acct_memory(struct hstate *h, long delta)
{
    int ret = -ENOMEM;
    spin_guard g(&hugetlb_lock);
    if (delta > 0) {
        if (gather_surplus_pages(h, delta) < 0)
            return ret;
        // Only the nodes this task may use count.
        if ((unsigned long)delta > h->free_huge_pages_node[NODE]) {
            return_unused_surplus_pages(h, (unsigned long)delta);
            return ret;
        }
    }
    ret = 0;
    if (delta < 0)
        return_unused_surplus_pages(h, (unsigned long)-delta);
    return ret;
}

// Runs under hugetlb_lock. If 3 pages are free and 3 reserved, only a mapping with a reservation
// gets one; avoid_reserve makes even the owner behave as if it had none.
static struct page *dequeue_huge_page_vma(struct hstate *h, struct vm_area_struct *vma,
                                          int avoid_reserve, long chg)
{
    // Reserved pages are not stolen by mappings without a reservation.
    // Compared, not subtracted: a poisoned free page can leave fewer free
    // pages than reserved ones, and the difference would wrap.
    bool none_spare = h->free_huge_pages <= h->resv_huge_pages;
    if (!vma_has_reserves(vma, chg) && none_spare)
        return nullptr;
    if (avoid_reserve && none_spare)
        return nullptr;
    struct page *page = dequeue_huge_page_node(h, NODE);
    if (page && !avoid_reserve && vma_has_reserves(vma, chg)) {
        // Marks the page as paid for by a reservation, so free_huge_page can restore the promise
        // if the page is dropped before it is mapped.
        SetPagePrivate(page);
        h->resv_huge_pages--;
    }
    return page;
}

struct page *alloc_huge_page(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve)
{
    // Order matters here: room in the region list, the subpool charge, the page, and the commit
    // last. The steps before the page can be undone or left harmlessly, while the commit cannot
    // fail.
    struct hugepage_subpool *spool = subpool_vma(vma);
    struct hstate *h = hstate_vma(vma);
    long chg = vma_needs_reservation(h, vma, addr);
    if (chg < 0)
        return (struct page *)ERR_PTR(-ENOMEM);
    // With chg 0 the subpool was charged when the reservation was made. A copy that avoids the
    // reserve needs a page on top of that, so it is charged as well.
    if (chg || avoid_reserve)
        if (hugepage_subpool_get_pages(spool, 1))
            return (struct page *)ERR_PTR(-ENOSPC);

    struct page *page;
    {
        spin_guard g(&hugetlb_lock);
        page = dequeue_huge_page_vma(h, vma, avoid_reserve, chg);
    }
    if (!page) {
        // Even a caller with a reservation can get here, since free pages in isolated blocks are
        // skipped.
        page = alloc_buddy_huge_page(h, -1);
        if (!page) {
            if (chg || avoid_reserve)
                hugepage_subpool_put_pages(spool, 1);
            return (struct page *)ERR_PTR(-ENOSPC);
        }
        spin_guard g(&hugetlb_lock);
        // Pages from the free list were moved by the dequeue; a new surplus page joins the active
        // list here.
        list_move(&page->lru, &h->hugepage_activelist);
    }
    // Lets free_huge_page return the charge to the right subpool, even after the mapping is gone.
    set_page_private(page, (unsigned long)spool);
    vma_commit_reservation(h, vma, addr);
    return page;
}

struct page *alloc_huge_page_noerr(struct vm_area_struct *vma, unsigned long addr,
                                   int avoid_reserve)
{
    struct page *page = alloc_huge_page(vma, addr, avoid_reserve);
    return IS_ERR(page) ? nullptr : page;
}

static int __hugetlb_reserve_pages(struct inode *inode, long from, long to,
                                   struct vm_area_struct *vma)
{
    struct hstate *h = hstate_inode(inode);
    struct hugepage_subpool *spool = subpool_inode(inode);

    long chg;
    int ret;
    // The two lists mean different things. The file's list records what is reserved, so the range
    // is added below. A private map starts empty and records what was consumed, so the charge is
    // the whole range: 10 indexes cost 10 pages.
    if (!vma || (vma->vm_flags & VM_MAYSHARE)) {
        chg = region_chg(&inode->i_mapping->private_list, from, to);
    } else {
        struct resv_map *resv_map = resv_map_alloc();
        if (!resv_map)
            return -ENOMEM;
        chg = to - from;
        set_vma_resv_map(vma, resv_map);
        // Marks this mapping as the owner. A child's copy without the mark gets no reserved pages.
        set_vma_resv_flags(vma, HPAGE_RESV_OWNER);
    }
    if (chg < 0) {
        ret = (int)chg;
        goto out_err;
    }
    // The mount's limit is tested before the pool, which may have to allocate pages. If the pool
    // then refuses, the subpool charge is taken back.
    if (hugepage_subpool_get_pages(spool, chg)) {
        ret = -ENOSPC;
        goto out_err;
    }
    ret = hugetlb_acct_memory(h, chg);
    if (ret < 0) {
        hugepage_subpool_put_pages(spool, chg);
        goto out_err;
    }
    if (!vma || (vma->vm_flags & VM_MAYSHARE))
        region_add(&inode->i_mapping->private_list, from, to);
    return 0;
out_err:
    if (vma && !(vma->vm_flags & VM_MAYSHARE)) {
        // The mapping's close must not see the map.
        kref_put(&vma_resv_map(vma)->refs, resv_map_release);
        vma->vm_private_data = nullptr;
    }
    return ret;
}

int hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
                          unsigned long vm_flags)
{
    if (vm_flags & VM_NORESERVE)
        return 0;
    // A private map belongs to this address space, whose map semaphore
    // is held. The file's list is shared with faults elsewhere: one in
    // between the count and the add would consume an index counted as
    // still to reserve, or lose the placeholder region it relies on.
    if (vma && !(vma->vm_flags & VM_MAYSHARE))
        return __hugetlb_reserve_pages(inode, from, to, vma);
    mutex_guard g(&hugetlb_instantiation_mutex);
    return __hugetlb_reserve_pages(inode, from, to, vma);
}

void hugetlb_unreserve_pages(struct inode *inode, long offset, long freed)
{
    struct hstate *h = hstate_inode(inode);
    // Faults are kept out by the caller: truncation holds the fault
    // mutex throughout, and an evicted file has no mappings left.
    long chg = region_truncate(&inode->i_mapping->private_list, offset);
    struct hugepage_subpool *spool = subpool_inode(inode);
    {
        spin_guard g(&inode->i_lock);
        // freed counts the pages removed from the file; the block count is kept in smaller units,
        // hence the factor.
        inode->i_blocks -= (blkcnt_t)(blocks_per_huge_page(h) * freed);
    }
    // Pages that were freed returned their own charge in free_huge_page. If 5 indexes leave the
    // list and 3 pages were freed, 2 reservations were never used, and those are returned here.
    hugepage_subpool_put_pages(spool, chg - freed);
    hugetlb_acct_memory(h, -(chg - freed));
}

// ---------------------------------------------------------------------------
// Mapping operations

static void hugetlb_vm_op_open(struct vm_area_struct *vma)
{
    // Every mapping that carries the map pointer needs its own reference, because each one drops
    // it in hugetlb_vm_op_close.
    struct resv_map *resv = vma_resv_map(vma);
    if (resv) {
        WARN_ON_ONCE(!kref_read(&resv->refs));
        kref_get(&resv->refs);
    }
}

static void hugetlb_vm_op_close(struct vm_area_struct *vma)
{
    struct resv_map *resv = vma_resv_map(vma);
    if (!resv)
        return;
    struct hstate *h = hstate_vma(vma);
    struct hugepage_subpool *spool = subpool_vma(vma);
    long start = (long)vma_hugecache_offset(h, vma, vma->vm_start);
    long end = (long)vma_hugecache_offset(h, vma, vma->vm_end);
    // Reservations never consumed: a range of 10 indexes of which 4 are in the map gives back 6.
    // It is computed before kref_put, which may free the map.
    long reserve = (end - start) - region_count(&resv->regions, start, end);
    kref_put(&resv->refs, resv_map_release);
    if (reserve > 0) {
        hugetlb_acct_memory(h, -reserve);
        hugepage_subpool_put_pages(spool, reserve);
    }
}

// Faults on huge-page mappings never come here: handle_mm_fault sends
// them to hugetlb_fault.
static int hugetlb_vm_op_fault(struct vm_area_struct *, struct vm_fault *)
{
    BUG();
    return 0;
}

const struct vm_operations_struct hugetlb_vm_ops = {
    .open = hugetlb_vm_op_open,
    .close = hugetlb_vm_op_close,
    .fault = hugetlb_vm_op_fault,
};

} // extern "C"

// ---------------------------------------------------------------------------
// Entries

extern "C" {

// A writable entry is made dirty at once, so the first write needs no further update. The
// page-size bit marks the entry as mapping a huge page instead of pointing to a table.
static pte_t make_huge_pte(struct vm_area_struct *vma, struct page *page, int writable)
{
    pte_t entry = mk_pte(page, vma->vm_page_prot);
    if (writable)
        entry = pte_set_flags(entry, _PAGE_DIRTY | _PAGE_SOFT_DIRTY | _PAGE_RW);
    else
        entry = pte_wrprotect(entry);
    return pte_set_flags(entry, _PAGE_ACCESSED | _PAGE_PSE);
}

static struct page *huge_pte_page(pte_t pte)
{
    return pfn_to_page(pte_pfn(pte));
}

static void huge_ptep_clear_flush(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
    // Cleared first and flushed second: in the other order a CPU could reload the old translation
    // between the two steps.
    huge_ptep_get_and_clear(vma->vm_mm, addr, ptep);
    flush_tlb_range(vma, addr, addr + huge_page_size(hstate_vma(vma)));
}

static void set_huge_ptep_writable(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
    pte_t entry = pte_mkwrite(pte_mkdirty(huge_ptep_get(ptep)));
    set_huge_pte_at(vma->vm_mm, address, ptep, pte_mkyoung(entry));
    flush_tlb_range(vma, address, address + huge_page_size(hstate_vma(vma)));
}

// Returns whether the entry differs from pte. It is stored and flushed only for a write fault;
// after a read fault a difference is reported but not written.
static int huge_ptep_set_access_flags(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep,
                               pte_t pte, int dirty)
{
    bool changed = !pte_same(huge_ptep_get(ptep), pte);
    if (changed && dirty) {
        set_huge_pte_at(vma->vm_mm, addr, ptep, pte);
        flush_tlb_range(vma, addr, addr + huge_page_size(hstate_vma(vma)));
    }
    return changed;
}

static bool huge_entry_of_swap_type(pte_t pte, bool (*test)(swp_entry_t))
{
    // Empty and present entries do not hold a swap-format value, so they must be ruled out before
    // decoding.
    if (huge_pte_none(pte) || pte_present(pte))
        return false;
    swp_entry_t swp = pte_to_swp_entry(pte);
    return non_swap_entry(swp) && test(swp);
}

// The page at the file index of addr, locked, or NULL.
static struct page *hugetlbfs_pagecache_page(struct hstate *h, struct vm_area_struct *vma,
                                      unsigned long address)
{
    struct address_space *mapping = vma->vm_file->f_mapping;
    return find_lock_page(mapping, vma_hugecache_offset(h, vma, address));
}

static bool hugetlbfs_pagecache_present(struct hstate *h, struct vm_area_struct *vma,
                                 unsigned long address)
{
    struct address_space *mapping = vma->vm_file->f_mapping;
    // Only answers whether a page is there. The reference is dropped again, so the answer may be
    // out of date by the time it is used.
    struct page *page = find_get_page(mapping, vma_hugecache_offset(h, vma, address));
    if (page)
        put_page(page);
    return page != nullptr;
}

} // extern "C"

extern "C" {

bool is_hugetlb_entry_migration(pte_t pte)
{
    return huge_entry_of_swap_type(pte, is_migration_entry);
}

bool is_hugetlb_entry_hwpoisoned(pte_t pte)
{
    return huge_entry_of_swap_type(pte, is_hwpoison_entry);
}

// ---------------------------------------------------------------------------
// Fork, unmapping, protection

int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src,
                            struct vm_area_struct *vma)
{
    struct hstate *h = hstate_vma(vma);
    unsigned long sz = huge_page_size(h);
    // True for a private mapping that may be written, even if it is read-only now. Only then must
    // parent and child stop sharing at the first write.
    bool cow = (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
    int ret = 0;
    // The parent's entries lose their write bit: a secondary MMU must too.
    if (cow)
        mmu_notifier_invalidate_range_start(src, vma->vm_start, vma->vm_end);
    for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += sz) {
        pte_t *src_pte = huge_pte_offset(src, addr);
        // The parent has no table here, so the child needs none either; its own faults will build
        // one.
        if (!src_pte)
            continue;
        pte_t *dst_pte = huge_pte_alloc(dst, addr, sz);
        if (!dst_pte) {
            ret = -ENOMEM;
            break;
        }
        // A shared middle table maps the page already.
        if (dst_pte == src_pte)
            continue;
        spinlock_t *dst_ptl = huge_pte_lock(h, dst, dst_pte);
        spinlock_t *src_ptl = huge_pte_lockptr(h, src, src_pte);
        // Both locks can belong to one lock class, and the nesting level tells lockdep that
        // holding two is intended.
        spin_lock_nested(src_ptl, 1);
        pte_t entry = huge_ptep_get(src_pte);
        if (huge_pte_none(entry)) {
            // Nothing mapped here.
        } else if (is_hugetlb_entry_migration(entry) || is_hugetlb_entry_hwpoisoned(entry)) {
            swp_entry_t swp = pte_to_swp_entry(entry);
            // For a read-only migration entry, or a mapping without copy-on-write, the entry is
            // copied unchanged.
            if (cow && is_write_migration_entry(swp)) {
                // Both sides must fault for write after the migration.
                swp = make_migration_entry(migration_entry_to_page(swp), 0);
                entry = swp_entry_to_pte(swp);
                set_huge_pte_at(src, addr, src_pte, entry);
            }
            set_huge_pte_at(dst, addr, dst_pte, entry);
        } else {
            // The parent's entry is protected before it is read again, so the child's copy lacks
            // the write bit too.
            if (cow)
                ptep_set_wrprotect(src, addr, src_pte);
            entry = huge_ptep_get(src_pte);
            struct page *ptepage = huge_pte_page(entry);
            // The child's entry holds its own reference and map count. A map count above 1 is what
            // makes hugetlb_cow copy instead of reusing the page.
            get_page(ptepage);
            page_dup_rmap(ptepage);
            set_huge_pte_at(dst, addr, dst_pte, entry);
        }
        spin_unlock(src_ptl);
        spin_unlock(dst_ptl);
    }
    if (cow)
        mmu_notifier_invalidate_range_end(src, vma->vm_start, vma->vm_end);
    return ret;
}

void __unmap_hugepage_range(struct mmu_gather *tlb, struct vm_area_struct *vma,
                            unsigned long start, unsigned long end, struct page *ref_page)
{
    struct mm_struct *mm = vma->vm_mm;
    struct hstate *h = hstate_vma(vma);
    unsigned long sz = huge_page_size(h);
    WARN_ON(!is_vm_hugetlb_page(vma));
    // start and end must lie on huge-page boundaries, as the loop clears whole entries.
    BUG_ON(start & ~huge_page_mask(h));
    BUG_ON(end & ~huge_page_mask(h));

    unsigned long address;
    mmu_notifier_invalidate_range_start(mm, start, end);
again:
    bool force_flush = false;
    for (address = start; address < end; address += sz) {
        pte_t *ptep = huge_pte_offset(mm, address);
        if (!ptep)
            continue;
        spinlock_t *ptl = huge_pte_lock(h, mm, ptep);
        // A shared middle table is detached as a whole, so its entries are not cleared one by one.
        // The address is passed by pointer, so the call may change where the loop goes on.
        if (huge_pmd_unshare(mm, &address, ptep)) {
            spin_unlock(ptl);
            continue;
        }
        pte_t pte = huge_ptep_get(ptep);
        if (huge_pte_none(pte)) {
            spin_unlock(ptl);
            continue;
        }
        if (!pte_present(pte)) {
            // A poisoned or migrating page is not this mapping's to free.
            huge_ptep_get_and_clear(mm, address, ptep);
            spin_unlock(ptl);
            continue;
        }
        struct page *page = huge_pte_page(pte);
        if (ref_page) {
            // With ref_page set, only the entry that maps this very page is removed; a mapping
            // that already has another page keeps it.
            if (page != ref_page) {
                spin_unlock(ptl);
                continue;
            }
            // The owner took the page: this mapping may not get a fresh one.
            set_vma_resv_flags(vma, HPAGE_RESV_UNMAPPED);
        }
        pte = huge_ptep_get_and_clear(mm, address, ptep);
        tlb->need_flush = 1;
        // Taken from the value the clearing returned, so a dirty bit set by another CPU up to that
        // moment is not lost.
        if (pte_dirty(pte))
            set_page_dirty(page);
        page_remove_rmap(page);
        // The gather keeps the page until the TLB is flushed. A false return means its batch is
        // full, so the loop must stop and flush before taking more.
        force_flush = !__tlb_remove_page(tlb, page);
        spin_unlock(ptl);
        if (force_flush || ref_page)
            break;
    }
    if (force_flush) {
        tlb_flush_mmu(tlb);
        // The scan restarts at start, which is harmless: entries cleared earlier are empty now and
        // are skipped. With ref_page the one page is done, so no second pass is needed.
        if (address < end && !ref_page)
            goto again;
    }
    mmu_notifier_invalidate_range_end(mm, start, end);
}

void __unmap_hugepage_range_final(struct mmu_gather *tlb, struct vm_area_struct *vma,
                                  unsigned long start, unsigned long end,
                                  struct page *ref_page)
{
    __unmap_hugepage_range(tlb, vma, start, end, ref_page);
    // No other process may take this mapping's tables for sharing now.
    vma->vm_flags &= ~VM_MAYSHARE;
}

void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                          struct page *ref_page)
{
    // Wraps the range call in its own gather, for callers that are not already tearing down a
    // larger range.
    struct mmu_gather tlb;
    tlb_gather_mmu(&tlb, vma->vm_mm, start, end);
    __unmap_hugepage_range(&tlb, vma, start, end, ref_page);
    tlb_finish_mmu(&tlb);
}

// Rewrites the protection of each mapped huge page and returns the number of base pages touched: 3
// huge pages of order 9 give 1536.
unsigned long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address,
                                        unsigned long end, pgprot_t newprot)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long start = address;
    struct hstate *h = hstate_vma(vma);
    unsigned long pages = 0;
    BUG_ON(address >= end);
    struct address_space *mapping = vma->vm_file->f_mapping;
    // Held over the whole walk and the flush, because huge_pmd_unshare may detach a table that
    // other mappings use.
    mutex_lock(&mapping->i_mmap_mutex);
    for (; address < end; address += huge_page_size(h)) {
        pte_t *ptep = huge_pte_offset(mm, address);
        if (!ptep)
            continue;
        spinlock_t *ptl = huge_pte_lock(h, mm, ptep);
        if (huge_pmd_unshare(mm, &address, ptep)) {
            pages++;
            spin_unlock(ptl);
            continue;
        }
        pte_t pte = huge_ptep_get(ptep);
        // Poison and migration entries keep their swap format.
        if (pte_present(pte)) {
            // Cleared before it is changed, so the CPU cannot set an accessed or dirty bit in the
            // old value after it was read.
            pte = huge_ptep_get_and_clear(mm, address, ptep);
            // pte_modify builds the entry with the new protection; the page-size bit is set again
            // so that it still maps a huge page.
            pte = pte_set_flags(pte_modify(pte, newprot), _PAGE_PSE);
            set_huge_pte_at(mm, address, ptep, pte);
            pages++;
        }
        spin_unlock(ptl);
    }
    // An unshared table may be reused as soon as the mutex is free.
    flush_tlb_range(vma, start, end);
    mutex_unlock(&mapping->i_mmap_mutex);
    return pages << h->order;
}

} // extern "C"

// ---------------------------------------------------------------------------
// Faults

extern "C" {

// The owner's copy-on-write found no page: the children that share the
// page lose it instead of the owner losing its reserved one.
static void unmap_ref_private(struct mm_struct *mm, struct vm_area_struct *vma, struct page *page,
                       unsigned long address)
{
    struct hstate *h = hstate_vma(vma);
    address &= huge_page_mask(h);
    // In base pages, the unit of the interval tree, unlike the huge-page index used for the page
    // cache. An address 2 MiB into a mapping with vm_pgoff 512 gives 1024.
    pgoff_t pgoff = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    struct address_space *mapping = file_inode(vma->vm_file)->i_mapping;
    mutex_lock(&mapping->i_mmap_mutex);
    for (struct vm_area_struct *iter = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff);
         iter; iter = vma_interval_tree_iter_next(iter, pgoff, pgoff)) {
        // The owner itself keeps the page, and shared mappings are no part of the private
        // copy-on-write.
        if (iter == vma || (iter->vm_flags & VM_MAYSHARE))
            continue;
        if (address < iter->vm_start || address >= iter->vm_end)
            continue;
        // A mapping that owns a reservation is left alone. For the others, passing the page limits
        // the unmap to this page and sets the flag that makes a later fault fail in
        // hugetlb_no_page.
        if (!is_vma_resv_set(iter, HPAGE_RESV_OWNER))
            unmap_hugepage_range(iter, address, address + huge_page_size(h), page);
    }
    mutex_unlock(&mapping->i_mmap_mutex);
    (void)mm;
}

// Entry lock held on entry and on return.
static int hugetlb_cow(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                pte_t *ptep, pte_t pte, struct page *pagecache_page, spinlock_t *ptl)
{
    // Gives the mapping a writable page: the old one if nobody else uses it, otherwise a copy. The
    // entry lock is dropped while allocating and copying, so the entry is compared with pte before
    // it is replaced. A return of 0 can also mean that the entry changed and the access will fault
    // again.
    struct hstate *h = hstate_vma(vma);
    struct page *old_page = huge_pte_page(pte);
    int outside_reserve = 0;
retry_avoidcopy:
    // One mapping and an anonymous page: no one else can see a write, so no copy is needed. A page
    // of the file never qualifies, even if mapped once, as the write would change the file.
    if (page_mapcount(old_page) == 1 && PageAnon(old_page)) {
        page_move_anon_rmap(old_page, vma, address);
        set_huge_ptep_writable(vma, address, ptep);
        return 0;
    }
    // The owner's reservation for this index went to the page it shares
    // with a child.
    if (is_vma_resv_set(vma, HPAGE_RESV_OWNER) && old_page != pagecache_page)
        outside_reserve = 1;

    // Keeps the old page alive while the lock is down, since another CPU could unmap it.
    get_page(old_page);
    spin_unlock(ptl);
    struct page *new_page = alloc_huge_page(vma, address, outside_reserve);
    if (IS_ERR(new_page)) {
        long err = PTR_ERR(new_page);
        put_page(old_page);
        // Once the children have lost the page, its map count can fall to 1, and the retry then
        // reuses it without any allocation. Other callers have no such way out and get an error.
        if (outside_reserve) {
            unmap_ref_private(mm, vma, old_page, address);
            spin_lock(ptl);
            // Looked up again, because the table may have changed while the lock was not held.
            ptep = huge_pte_offset(mm, address & huge_page_mask(h));
            if (ptep && pte_same(huge_ptep_get(ptep), pte))
                goto retry_avoidcopy;
            return 0;
        }
        spin_lock(ptl);
        return err == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
    }
    // The new page will be anonymous and needs the mapping's anon_vma for its reverse map. On
    // failure both references go before the lock is retaken.
    if (unlikely(anon_vma_prepare(vma))) {
        put_page(new_page);
        put_page(old_page);
        spin_lock(ptl);
        return VM_FAULT_OOM;
    }
    // Done without the lock, as copying a huge page takes long. The page is marked up to date only
    // after its contents are in place.
    copy_user_huge_page(new_page, old_page, address, vma, pages_per_huge_page(h));
    __SetPageUptodate(new_page);

    // A secondary MMU must drop the old page before the entry changes.
    unsigned long mmun_start = address & huge_page_mask(h);
    unsigned long mmun_end = mmun_start + huge_page_size(h);
    mmu_notifier_invalidate_range_start(mm, mmun_start, mmun_end);
    spin_lock(ptl);
    ptep = huge_pte_offset(mm, address & huge_page_mask(h));
    if (likely(ptep && pte_same(huge_ptep_get(ptep), pte))) {
        // The page is about to be mapped, so freeing it later must not restore the reservation it
        // used.
        ClearPagePrivate(new_page);
        // The old translation must be gone from every CPU before the new entry appears; otherwise
        // one thread could still read the old page while another writes to the new one.
        huge_ptep_clear_flush(vma, address, ptep);
        set_huge_pte_at(mm, address, ptep, make_huge_pte(vma, new_page, 1));
        page_remove_rmap(old_page);
        hugepage_add_new_anon_rmap(new_page, vma, address);
        // The mapping keeps new_page's reference; old's goes instead.
        new_page = old_page;
    }
    spin_unlock(ptl);
    mmu_notifier_invalidate_range_end(mm, mmun_start, mmun_end);
    // After a successful swap both puts hit the old page: one for the removed mapping, one for the
    // reference taken above. If the entry had changed, the first frees the unused copy.
    put_page(new_page);
    put_page(old_page);
    spin_lock(ptl);
    return 0;
}

// Fills an empty entry, from the page cache or with a new cleared page. hugetlb_fault calls it
// with the instantiation mutex held. The page stays locked from lookup or creation until the entry
// is set, and each failure path after that unlocks it and drops its reference.
static int hugetlb_no_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                    pte_t *ptep, unsigned int flags)
{
    struct hstate *h = hstate_vma(vma);
    int ret = VM_FAULT_SIGBUS;
    bool anon_rmap = false;
    // The owner's copy-on-write took this mapping's page away. A fresh zeroed page would silently
    // replace its data, so the fault fails instead.
    if (is_vma_resv_set(vma, HPAGE_RESV_UNMAPPED)) {
        pr_warn("PID %d killed due to inadequate hugepage pool\n", current->pid);
        return ret;
    }
    struct address_space *mapping = vma->vm_file->f_mapping;
    struct inode *inode = mapping->host;
    pgoff_t idx = vma_hugecache_offset(h, vma, address);
    struct page *page;
    spinlock_t *ptl;
retry:
    page = find_lock_page(mapping, idx);
    if (!page) {
        // Beyond the end of the file: with 2 MiB pages, a file of 6 MiB has the indexes 0 to 2, so
        // index 3 gives a bus error.
        if (idx >= (pgoff_t)(i_size_read(inode) >> huge_page_shift(h)))
            return ret;
        page = alloc_huge_page(vma, address, 0);
        if (IS_ERR(page))
            return PTR_ERR(page) == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
        // Cleared before anyone can see it, so no old memory contents reach user space.
        clear_huge_page(page, address, pages_per_huge_page(h));
        __SetPageUptodate(page);
        if (vma->vm_flags & VM_MAYSHARE) {
            // The page is still unknown to others, so the lock bit can be set without an atomic
            // operation.
            __SetPageLocked(page);
            int err = add_to_page_cache_locked(page, mapping, idx, GFP_KERNEL);
            if (err) {
                __ClearPageLocked(page);
                put_page(page);
                // Someone else inserted a page at this index first. The new one was dropped above,
                // and the retry finds theirs.
                if (err == -EEXIST)
                    goto retry;
                return ret;
            }
            // The file's region map accounts for the consumed reservation
            // now: freeing the page must not restore it a second time.
            ClearPagePrivate(page);
            spin_guard g(&inode->i_lock);
            inode->i_blocks += blocks_per_huge_page(h);
        } else {
            // Private pages stay out of the file's cache. The lock is taken all the same, so that
            // the common exit can unlock in both cases.
            lock_page(page);
            if (unlikely(anon_vma_prepare(vma))) {
                ret = VM_FAULT_OOM;
                goto backout_unlocked;
            }
            anon_rmap = true;
        }
    } else if (unlikely(PageHWPoison(page))) {
        ret = VM_FAULT_HWPOISON_LARGE | VM_FAULT_SET_HINDEX(hstate_index(h));
        goto backout_unlocked;
    }

    // Reserve for the copy a private write makes below.
    if ((flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED)) {
        // The call may allocate a list node and sleep, so it runs before the entry lock is taken.
        if (vma_needs_reservation(h, vma, address) < 0) {
            ret = VM_FAULT_OOM;
            goto backout_unlocked;
        }
    }

    ptl = huge_pte_lock(h, mm, ptep);
    // Checked again under the lock: the file may have been truncated since the first test. ret is
    // still VM_FAULT_SIGBUS at this point.
    if (idx >= (pgoff_t)(i_size_read(inode) >> huge_page_shift(h)))
        goto backout;
    ret = 0;
    // Another thread filled the entry, so this page is not needed. ret is 0, and the access is
    // simply repeated.
    if (!huge_pte_none(huge_ptep_get(ptep)))
        goto backout;
    if (anon_rmap) {
        // As in hugetlb_cow, the reservation is spent once the page gets mapped. On the backout
        // paths the flag is still set, so dropping the page restores it.
        ClearPagePrivate(page);
        hugepage_add_new_anon_rmap(page, vma, address);
    } else {
        page_dup_rmap(page);
    }
    {
        // Writable only for shared mappings. A private mapping starts read-only, so its first
        // write goes through hugetlb_cow and file pages stay unchanged.
        pte_t new_pte = make_huge_pte(vma, page,
                                      (vma->vm_flags & VM_WRITE) && (vma->vm_flags & VM_SHARED));
        set_huge_pte_at(mm, address, ptep, new_pte);
        // Saves the second fault a private write would take.
        if ((flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED))
            ret = hugetlb_cow(mm, vma, address, ptep, new_pte, page, ptl);
    }
    spin_unlock(ptl);
    unlock_page(page);
    return ret;

backout:
    spin_unlock(ptl);
backout_unlocked:
    // For a new private page this drops the only reference and returns it to the pool; a page in
    // the cache stays there through the cache's own reference.
    unlock_page(page);
    put_page(page);
    return ret;
}

} // extern "C"

extern "C" {

// Entry point for faults on huge pages. Migration and poison entries are dealt with first, without
// the mutex; then an empty entry goes to hugetlb_no_page, a write to a read-only one to
// hugetlb_cow, and anything else only gets its flags updated.
int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                  unsigned int flags)
{
    struct hstate *h = hstate_vma(vma);
    address &= huge_page_mask(h);

    // Only a first look, without a lock. The entry is read again under the mutex, and compared
    // once more under the entry lock.
    pte_t *ptep = huge_pte_offset(mm, address);
    if (ptep) {
        pte_t entry = huge_ptep_get(ptep);
        if (unlikely(is_hugetlb_entry_migration(entry))) {
            // The fault is retried once the page is unlocked.
            migration_entry_wait_huge(vma, mm, ptep);
            return 0;
        }
        if (unlikely(is_hugetlb_entry_hwpoisoned(entry)))
            return VM_FAULT_HWPOISON_LARGE | VM_FAULT_SET_HINDEX(hstate_index(h));
    }
    ptep = huge_pte_alloc(mm, address, huge_page_size(h));
    if (!ptep)
        return VM_FAULT_OOM;

    // Taken after the table exists and held until return, as the region list changes in the calls
    // below rely on it.
    mutex_guard mg(&hugetlb_instantiation_mutex);
    pte_t entry = huge_ptep_get(ptep);
    if (huge_pte_none(entry))
        return hugetlb_no_page(mm, vma, address, ptep, flags);
    // Turned into a migration or poison entry meanwhile: fault again.
    if (!pte_present(entry))
        return 0;

    int ret = 0;
    struct page *pagecache_page = nullptr;
    // Whatever can sleep for the copy is done here: room in the region list and the lookup that
    // locks the cache page. The entry lock comes later.
    if ((flags & FAULT_FLAG_WRITE) && !pte_write(entry)) {
        if (vma_needs_reservation(h, vma, address) < 0)
            return VM_FAULT_OOM;
        // Tells the copy whether this index's reservation was consumed.
        if (!(vma->vm_flags & VM_MAYSHARE))
            pagecache_page = hugetlbfs_pagecache_page(h, vma, address);
    }
    struct page *page = huge_pte_page(entry);
    get_page(page);
    // The cache lookup returned its page locked. If it is the same page, locking it again would
    // wait for ourselves.
    if (page != pagecache_page)
        lock_page(page);

    spinlock_t *ptl = huge_pte_lock(h, mm, ptep);
    // If the entry changed since it was read, nothing is done and ret stays 0, so the access
    // faults again on the new state.
    if (likely(pte_same(entry, huge_ptep_get(ptep)))) {
        if ((flags & FAULT_FLAG_WRITE) && !pte_write(entry)) {
            ret = hugetlb_cow(mm, vma, address, ptep, entry, pagecache_page, ptl);
        } else {
            // The entry already allows writing; the fault only has to record the write and the
            // access.
            if (flags & FAULT_FLAG_WRITE)
                entry = pte_set_flags(entry, _PAGE_DIRTY | _PAGE_SOFT_DIRTY);
            entry = pte_mkyoung(entry);
            huge_ptep_set_access_flags(vma, address, ptep, entry, flags & FAULT_FLAG_WRITE);
        }
    }
    spin_unlock(ptl);
    // The lookup took a lock and a reference, and both go here. When both pointers name one page,
    // this is its only unlock, and the put below drops the second reference.
    if (pagecache_page) {
        unlock_page(pagecache_page);
        put_page(pagecache_page);
    }
    if (page != pagecache_page)
        unlock_page(page);
    put_page(page);
    return ret;
}

// Collects the base pages behind a user range, faulting in what is missing. i is the number of
// slots already filled by the caller; the arrays are filled from there. The position and the
// remaining count are written back, so the caller can go on with the next mapping.
long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
                         struct vm_area_struct **vmas, unsigned long *position,
                         unsigned long *nr_pages, long i, unsigned int flags)
{
    unsigned long vaddr = *position;
    unsigned long remainder = *nr_pages;
    struct hstate *h = hstate_vma(vma);

    while (vaddr < vma->vm_end && remainder) {
        // Reset on each round; it is set and held only if a table entry exists, which is why the
        // unlocks below test pte.
        spinlock_t *ptl = nullptr;
        pte_t *pte = huge_pte_offset(mm, vaddr & huge_page_mask(h));
        if (pte)
            ptl = huge_pte_lock(h, mm, pte);
        bool absent = !pte || huge_pte_none(huge_ptep_get(pte));

        // A core dump writes a hole rather than allocate a page.
        if (absent && (flags & FOLL_DUMP) && !hugetlbfs_pagecache_present(h, vma, vaddr)) {
            if (pte)
                spin_unlock(ptl);
            remainder = 0;
            break;
        }
        // Three reasons to fault: nothing mapped, a migration or poison entry, or a write to a
        // read-only entry. The lock goes first, because hugetlb_fault takes it itself and may
        // sleep.
        if (absent || !pte_present(huge_ptep_get(pte)) ||
            ((flags & FOLL_WRITE) && !pte_write(huge_ptep_get(pte)))) {
            if (pte)
                spin_unlock(ptl);
            int ret = hugetlb_fault(mm, vma, vaddr, (flags & FOLL_WRITE) ? FAULT_FLAG_WRITE : 0);
            // No error: the same address is looked up again, since the fault may have returned
            // without setting the entry.
            if (!(ret & VM_FAULT_ERROR))
                continue;
            // Setting the remainder to 0 tells the caller to stop, even though part of the range
            // was not served.
            remainder = 0;
            break;
        }

        // Base page inside the huge page: for address 0x403000 and 2 MiB pages the offset is
        // 0x3000, so 3.
        unsigned long pfn_offset = (vaddr & ~huge_page_mask(h)) >> PAGE_SHIFT;
        struct page *page = huge_pte_page(huge_ptep_get(pte));
        // Serves all wanted base pages of one huge page under a single lock hold, and stops at its
        // end, at the end of the mapping or when enough are collected.
        do {
            if (pages) {
                // Descriptors beyond 1024 need not be contiguous.
                pages[i] = pfn_offset < 1024 ? page + pfn_offset
                                             : pfn_to_page(page_to_pfn(page) + pfn_offset);
                // Taken while the entry lock is held, so the page cannot be unmapped and freed
                // before the reference exists. The caller has to drop it.
                get_page(pages[i]);
            }
            if (vmas)
                vmas[i] = vma;
            vaddr += PAGE_SIZE;
            ++pfn_offset;
            --remainder;
            ++i;
        } while (vaddr < vma->vm_end && remainder && pfn_offset < pages_per_huge_page(h));
        spin_unlock(ptl);
    }
    *nr_pages = remainder;
    *position = vaddr;
    // Pages collected before a failure are still reported; -EFAULT is returned only if there is
    // not a single one.
    return i ? i : -EFAULT;
}

} // extern "C"
