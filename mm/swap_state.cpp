// The swap cache: one address space per swap area, keyed by the whole swap
// entry, holding the pages on their way to or from a slot so that every
// user of a slot shares one page; and the adaptive readahead of swap-in.
//
// A page joins the cache only after its slot's cache bit was taken
// (swapcache_prepare), so exactly one task adds it and the others find it.
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/mm.h>
#include <tovra/mm_inline.h>
#include <tovra/pagemap.h>
#include <tovra/pagevec.h>
#include <tovra/migrate.h>
#include <tovra/rmap.h>
#include <tovra/backing-dev.h>
#include <tovra/writeback.h>
#include <tovra/radix-tree.h>
#include <tovra/blkdev.h>
#include <tovra/vmstat.h>
#include <tovra/fs_inode.h>
#include <tovra/fs_mapping.h>
#include <tovra/sched.h>
#include <tovra/printk.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/panic.h>

extern "C" {

extern const struct address_space_operations swap_aops = {
    .writepage = swap_writepage,
    .set_page_dirty = swap_set_page_dirty,
    .migratepage = migrate_page,
};

struct backing_dev_info swap_backing_dev_info;
struct address_space swapper_spaces[MAX_SWAPFILES];
struct swap_cache_info_t swap_cache_info;
atomic_t swapin_readahead_hits = ATOMIC_INIT(4);

unsigned long total_swapcache_pages(void)
{
    unsigned long ret = 0;
    for (int i = 0; i < MAX_SWAPFILES; i++)
        ret += READ_ONCE(swapper_spaces[i].nrpages);
    return ret;
}

void show_swap_cache_info(void)
{
    printk("%lu pages in swap cache\n", total_swapcache_pages());
    printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_info.add_total,
           swap_cache_info.del_total, swap_cache_info.find_success, swap_cache_info.find_total);
    printk("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
    printk("Total swap = %lukB\n", (unsigned long)total_swap_pages << (PAGE_SHIFT - 10));
}

int __add_to_swap_cache(struct page *page, swp_entry_t entry)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(PageSwapCache(page));
    BUG_ON(!PageSwapBacked(page));

    get_page(page);
    SetPageSwapCache(page);
    set_page_private(page, entry.val);

    struct address_space *address_space = swap_address_space(entry);
    int error;
    {
        spin_guard g(&address_space->tree_lock);
        error = radix_tree_insert(&address_space->page_tree, entry.val, page);
        if (likely(!error)) {
            address_space->nrpages++;
            __inc_zone_page_state(page, NR_FILE_PAGES);
            swap_cache_info.add_total++;
        }
    }
    if (unlikely(error)) {
        // Only the radix tree's node allocation can fail: the slot's cache
        // bit keeps the entry out of the tree otherwise.
        BUG_ON(error == -EEXIST);
        set_page_private(page, 0UL);
        ClearPageSwapCache(page);
        put_page(page);
    }
    return error;
}

int add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask)
{
    (void)gfp_mask;     // the trees allocate with their own mask
    return __add_to_swap_cache(page, entry);
}

void __delete_from_swap_cache(struct page *page)
{
    swp_entry_t entry;
    entry.val = page_private(page);
    struct address_space *address_space = swap_address_space(entry);
    lockdep_assert_held(&address_space->tree_lock);
    BUG_ON(!PageLocked(page));
    BUG_ON(!PageSwapCache(page));
    BUG_ON(PageWriteback(page));

    radix_tree_delete(&address_space->page_tree, entry.val);
    set_page_private(page, 0);
    ClearPageSwapCache(page);
    address_space->nrpages--;
    __dec_zone_page_state(page, NR_FILE_PAGES);
    swap_cache_info.del_total++;
}

void delete_from_swap_cache(struct page *page)
{
    swp_entry_t entry;
    entry.val = page_private(page);
    struct address_space *address_space = swap_address_space(entry);
    {
        spin_guard g(&address_space->tree_lock);
        __delete_from_swap_cache(page);
    }
    swapcache_free(entry, page);
    put_page(page);
}

int add_to_swap(struct page *page, struct list_head *list)
{
    (void)list;
    BUG_ON(!PageLocked(page));
    BUG_ON(!PageUptodate(page));

    swp_entry_t entry = get_swap_page();
    if (!entry.val)
        return 0;
    int err = __add_to_swap_cache(page, entry);
    if (!err) {
        // It must reach its new slot before it can be dropped.
        SetPageDirty(page);
        return 1;
    }
    swapcache_free(entry, nullptr);
    return 0;
}
EXPORT_SYMBOL(add_to_swap);

static inline void free_swap_cache(struct page *page)
{
    if (PageSwapCache(page) && !page_mapped(page) && trylock_page(page)) {
        try_to_free_swap(page);
        unlock_page(page);
    }
}

void free_page_and_swap_cache(struct page *page)
{
    free_swap_cache(page);
    put_page(page);
}

void free_pages_and_swap_cache(struct page **pages, int nr)
{
    lru_add_drain();
    while (nr) {
        int todo = nr < PAGEVEC_SIZE ? nr : PAGEVEC_SIZE;
        for (int i = 0; i < todo; i++)
            free_swap_cache(pages[i]);
        release_pages(pages, todo, 0);
        pages += todo;
        nr -= todo;
    }
}

struct page *lookup_swap_cache(swp_entry_t entry)
{
    struct page *page = find_get_page(swap_address_space(entry), entry.val);
    if (page) {
        swap_cache_info.find_success++;
        if (TestClearPageReadahead(page))
            atomic_inc(&swapin_readahead_hits);
    }
    swap_cache_info.find_total++;
    return page;
}

struct page *read_swap_cache_async(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
                                   unsigned long addr)
{
    (void)vma;
    (void)addr;
    struct page *found_page, *new_page = nullptr;
    int err;

    do {
        found_page = find_get_page(swap_address_space(entry), entry.val);
        if (found_page)
            break;
        if (!new_page) {
            new_page = alloc_pages(gfp_mask, 0);
            if (!new_page)
                break;
        }
        // Exactly one task adds the page of a slot.
        err = swapcache_prepare(entry);
        if (err == -EEXIST) {
            // The adder may be a task of lower priority preempted on this
            // CPU between marking the slot and adding its page, or waiting
            // for a discard: a yield would never let it run. Sleep a tick.
            schedule_timeout_uninterruptible(1);
            continue;
        }
        if (err)
            break;      // the slot was freed meanwhile

        // Invisible to others yet: a plain lock bit.
        __SetPageLocked(new_page);
        SetPageSwapBacked(new_page);
        err = __add_to_swap_cache(new_page, entry);
        if (likely(!err)) {
            ClearPageActive(new_page);
            __lru_cache_add(new_page);
            swap_readpage(new_page);
            return new_page;
        }
        ClearPageSwapBacked(new_page);
        __ClearPageLocked(new_page);
        swapcache_free(entry, nullptr);
    } while (err != -ENOMEM);

    if (new_page)
        put_page(new_page);
    return found_page;
}

} // extern "C"

namespace {

// The readahead window for a fault at offset: widened by readahead pages
// that faults used, shrunk at most by half per fault.
unsigned long swapin_nr_pages(unsigned long offset)
{
    static unsigned long prev_offset;
    static atomic_t last_readahead_pages;
    unsigned int pages, max_pages, last_ra;

    max_pages = 1U << READ_ONCE(page_cluster);
    if (max_pages <= 1)
        return 1;
    unsigned int hits = (unsigned int)atomic_xchg(&swapin_readahead_hits, 0);
    pages = hits + 2;
    if (pages == 2) {
        // Without hits only a sequential fault earns a neighbour.
        if (offset != prev_offset + 1 && offset != prev_offset - 1)
            pages = 1;
        prev_offset = offset;
    } else {
        unsigned int roundup = 4;
        while (roundup < pages)
            roundup <<= 1;
        pages = roundup;
    }
    if (pages > max_pages)
        pages = max_pages;
    last_ra = (unsigned int)atomic_read(&last_readahead_pages) / 2;
    if (pages < last_ra)
        pages = last_ra;
    atomic_set(&last_readahead_pages, (int)pages);
    return pages;
}

} // namespace

extern "C" {

struct page *swapin_readahead(swp_entry_t entry, gfp_t gfp_mask, struct vm_area_struct *vma,
                              unsigned long addr)
{
    unsigned long entry_offset = swp_offset(entry);
    unsigned long mask = swapin_nr_pages(entry_offset) - 1;
    if (mask) {
        unsigned long start_offset = entry_offset & ~mask;
        unsigned long end_offset = entry_offset | mask;
        if (!start_offset)
            start_offset++;     // slot 0 is the header
        struct blk_plug plug;
        blk_start_plug(&plug);
        for (unsigned long offset = start_offset; offset <= end_offset; offset++) {
            struct page *page = read_swap_cache_async(swp_entry(swp_type(entry), offset),
                                                      gfp_mask, vma, addr);
            if (!page)
                continue;
            if (offset != entry_offset)
                SetPageReadahead(page);
            put_page(page);
        }
        blk_finish_plug(&plug);
        lru_add_drain();
    }
    return read_swap_cache_async(entry, gfp_mask, vma, addr);
}

void swap_setup(void)
{
    swap_backing_dev_info.name = (char *)"swap";
    swap_backing_dev_info.ra_pages = 0;
    swap_backing_dev_info.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK |
                                         BDI_CAP_NO_ACCT_WB | BDI_CAP_SWAP_BACKED;
    if (bdi_init(&swap_backing_dev_info))
        panic("Failed to init swap bdi");
    for (int i = 0; i < MAX_SWAPFILES; i++) {
        struct address_space *space = &swapper_spaces[i];
        address_space_init_once(space);
        INIT_RADIX_TREE(&space->page_tree, GFP_ATOMIC | __GFP_NOWARN);
        space->a_ops = &swap_aops;
        space->backing_dev_info = &swap_backing_dev_info;
    }
    // Two pages of readahead on machines below 16 MiB.
    page_cluster = (totalram_pages >> 8) < 16 ? 2 : 3;
}

} // extern "C"
