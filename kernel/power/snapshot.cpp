// The hibernation image in memory: which frames are saved, the copies made
// with interrupts off, the image as a stream of pages (header, frame lists,
// data), and on the restore side the placement of each page into its own
// frame or into a safe frame listed for the final copy.
#include <tovra/hibernate.h>
#include "prealloc.h"
#include <tovra/mm.h>
#include <tovra/mmzone.h>
#include <tovra/gfp.h>
#include <tovra/highmem.h>
#include <tovra/memblock.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/list.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/utsname.h>
#include <tovra/crc32.h>
#include <tovra/timekeeping.h>
#include <tovra/ktime.h>
#include <tovra/init.h>

namespace {

// These are values for the safe_needed argument. PG_SAFE makes get_image_page pass over frames
// marked in free_pages_map, which on the restore side are the ones the image will overwrite.
constexpr int PG_ANY = 0, PG_SAFE = 1;
// These are values for the clear_nosave_free argument. KEEP leaves the mark in free_pages_map when
// a frame is given back, so a frame the image will overwrite is still recognised if it is
// allocated again.
constexpr int PG_UNSAFE_CLEAR = 1, PG_UNSAFE_KEEP = 0;
// One bitmap block is a single page of bits: with 4 KiB pages it covers 32768 frames, or 128 MiB.
constexpr unsigned long BM_BITS_PER_BLOCK = PAGE_SIZE * 8;
// This value ends a bitmap scan and also goes through a u32 into the frame lists, where it is
// compared again after loading. It therefore has to fit in 32 bits and be no real frame number.
constexpr unsigned long BM_END_OF_MAP = SWSUSP_END_PFN;
constexpr unsigned long PAGES_FOR_IO = HIB_PAGES_FOR_IO;
// Tasks are frozen: an allocation that waited for reclaim or an out-of-memory
// kill would wait forever.
constexpr gfp_t GFP_IMAGE = (GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY) & ~(__GFP_IO | __GFP_FS);

// The link sits inside the page itself, so lists of whole pages need no other memory. Whoever
// takes a page off such a list must read next before the page is filled or freed.
struct linked_page {
    struct linked_page *next;
    char data[PAGE_SIZE - sizeof(void *)];
};
static_assert(sizeof(struct linked_page) == PAGE_SIZE);
constexpr unsigned int PBES_PER_LINKED_PAGE = sizeof(linked_page::data) / sizeof(struct pbe);

// This allocator hands out small pieces from whole pages and has no way to free a single piece.
// The pages stay linked through chain, with the one in use at the head, and are released together.
struct chain_allocator {
    struct linked_page *chain;
    unsigned int used_space;
    gfp_t gfp_mask;
    int safe_needed;
};

// The struct lives in a chain_allocator page, while data points to a page of its own holding one
// bit per frame from start_pfn on.
struct bm_block {
    struct list_head hook;
    unsigned long start_pfn, end_pfn;   // end exclusive
    unsigned long *data;
};

// bit is the next one memory_bm_next_pfn will look at, not the last one it returned. block doubles
// as the lookup cache of memory_bm_find_bit.
struct bm_position {
    struct bm_block *block;
    unsigned long bit;
};

// The blocks are in ascending frame order and do not overlap, which lookups and scans rely on.
// p_list owns the pages in which the bm_block structs themselves are stored.
struct memory_bitmap {
    struct list_head blocks;
    struct linked_page *p_list;
    struct bm_position cur;
};

// The range is half open: end is the first frame after it.
struct mem_extent {
    struct list_head hook;
    unsigned long start, end;
};

struct highmem_pbe {
    struct page *copy_page;     // a safe high-memory frame or normal page holding the data
    struct page *orig_page;
    struct highmem_pbe *next;
};
// Both lists come from one reserve counted in pbes.
static_assert(sizeof(struct highmem_pbe) <= sizeof(struct pbe));

} // namespace

extern "C" {

// All of the following lives under pm_mutex with tasks frozen.
struct memory_bitmap *forbidden_pages_map;
// While saving, a bit here means a free frame; after mark_unsafe_pages it means a frame the image
// will overwrite. A frame marked both here and in forbidden_pages_map belongs to the hibernation
// code, and that pair is what swsusp_free looks for.
struct memory_bitmap *free_pages_map;
// While saving, this holds the frames to be saved. While restoring, prepare_image rebuilds the
// received frame list in it, using pages the image does not overwrite.
struct memory_bitmap orig_bm = { LIST_HEAD_INIT(orig_bm.blocks), nullptr, {} };
// While saving, this holds the frames that carry the copies. While restoring, it collects the
// received frame numbers until prepare_image moves them to orig_bm.
struct memory_bitmap copy_bm = { LIST_HEAD_INIT(copy_bm.blocks), nullptr, {} };
// These are allocated normal frames outside the image's own set, linked through their first word.
// get_buffer takes one for a page whose own frame is still in use.
struct linked_page *safe_pages_list;
static struct chain_allocator restore_ca;
static struct highmem_pbe *highmem_pblist;
// Restore side: safe high-memory frames for the image's high pages, and the
// high frame whose data waits in buffer until the next page arrives.
static struct memory_bitmap safe_highmem_bm = { LIST_HEAD_INIT(safe_highmem_bm.blocks), nullptr, {} };
unsigned int safe_highmem_pages;
static struct page *last_highmem_page;
// One page serves the header and the frame lists in both directions, and afterwards carries
// high-memory pages that cannot be handed out by address.
void *buffer;
unsigned long alloc_normal, alloc_highmem;   // preallocated copies
// Counts frames that get_image_page came across and kept because the image overwrites them. Each
// is an image page whose own frame is already held, so prepare_image needs no other place for it.
unsigned int allocated_unsafe_pages;
// Runs across all frame-list pages of one image and must equal nr_copy_pages after the last of
// them.
static unsigned int pfns_received;
static u32 build_crc;

// Returns a zeroed page marked in both maps, or null when memory runs out. With safe_needed the
// loop keeps allocating until it gets a frame that is not marked free.
static void *get_image_page(gfp_t gfp_mask, int safe_needed)
{
    void *res = (void *)get_zeroed_page(gfp_mask);
    if (safe_needed)
        while (res && swsusp_page_is_free(virt_to_page(res))) {
            // The image will overwrite this frame: keep it so it is not handed out again.
            swsusp_set_page_forbidden(virt_to_page(res));
            // Such a frame already has the free mark and has now got the forbidden one, so
            // get_buffer can later load its page straight into it and swsusp_free can release it.
            allocated_unsafe_pages++;
            res = (void *)get_zeroed_page(gfp_mask);
        }
    if (res) {
        // With both marks set, the frame is left out of the saveable pages and is found by
        // swsusp_free even if no pointer to it remains.
        swsusp_set_page_forbidden(virt_to_page(res));
        swsusp_set_page_free(virt_to_page(res));
    }
    return res;
}

} // extern "C"

namespace {

// addr must be a page from get_image_page. The forbidden mark goes in either case; the free mark
// goes only on request, because on the restore side it says something about the frame and not
// about its owner.
void free_image_page(void *addr, int clear_nosave_free)
{
    struct page *page = virt_to_page(addr);
    swsusp_unset_page_forbidden(page);
    if (clear_nosave_free)
        swsusp_unset_page_free(page);
    __free_page(page);
}

void free_list_of_pages(struct linked_page *list, int clear_page_nosave)
{
    while (list) {
        // The link is stored in the page being freed, so it has to be read first.
        struct linked_page *lp = list->next;
        free_image_page(list, clear_page_nosave);
        list = lp;
    }
}

void chain_init(struct chain_allocator *ca, gfp_t gfp_mask, int safe_needed)
{
    ca->chain = nullptr;
    // Starting out as if a page were full makes the first chain_alloc fetch one, so the null chain
    // is not dereferenced.
    ca->used_space = sizeof(linked_page::data);
    ca->gfp_mask = gfp_mask;
    ca->safe_needed = safe_needed;
}

// Returns null when no page can be had, leaving the allocator as it was. size must not exceed the
// data area of one linked_page.
void *chain_alloc(struct chain_allocator *ca, unsigned int size)
{
    // A piece does not cross pages: if the rest of the current page is too small, that rest is
    // given up and a new page becomes the head.
    if (sizeof(linked_page::data) - ca->used_space < size) {
        auto *lp = (struct linked_page *)get_image_page(ca->gfp_mask, ca->safe_needed);
        if (!lp)
            return nullptr;
        lp->next = ca->chain;
        ca->chain = lp;
        ca->used_space = 0;
    }
    void *ret = ca->chain->data + ca->used_space;
    ca->used_space += size;
    return ret;
}

// Has to run before a scan that should see the whole bitmap. An empty bitmap gets a null block,
// for which memory_bm_next_pfn reports the end at once.
void memory_bm_position_reset(struct memory_bitmap *bm)
{
    bm->cur.block = list_empty(&bm->blocks) ? nullptr
                                            : list_first_entry(&bm->blocks, struct bm_block, hook);
    bm->cur.bit = 0;
}

void free_mem_extents(struct list_head *list)
{
    struct mem_extent *ext, *aux;
    list_for_each_entry_safe(ext, aux, list, hook) {
        list_del(&ext->hook);
        kfree(ext);
    }
}

// The union of all populated zones' spans as sorted, merged extents.
int create_mem_extents(struct list_head *list, gfp_t gfp_mask)
{
    struct zone *zone;
    INIT_LIST_HEAD(list);
    for_each_populated_zone(zone) {
        unsigned long zone_start = zone->zone_start_pfn, zone_end = zone_end_pfn(zone);
        struct mem_extent *ext, *cur, *aux;
        // Finds the first extent that ends at or after the start of the zone. Using <= makes
        // ranges that merely touch merge as well.
        list_for_each_entry(ext, list, hook)
            if (zone_start <= ext->end)
                break;
        // If the search ran off the list, ext is not a real entry but the list head in disguise,
        // so that test has to come before ext->start is read. Adding before ext keeps the list
        // sorted and appends when ext is the head.
        if (&ext->hook == list || zone_end < ext->start) {
            auto *n = (struct mem_extent *)kzalloc(sizeof(struct mem_extent), gfp_mask);
            if (!n) {
                free_mem_extents(list);
                return -ENOMEM;
            }
            n->start = zone_start;
            n->end = zone_end;
            list_add_tail(&n->hook, &ext->hook);
            continue;
        }
        if (zone_start < ext->start)
            ext->start = zone_start;
        if (zone_end > ext->end)
            ext->end = zone_end;
        cur = ext;
        // The grown extent may now reach its successors, which are absorbed. With [0,100) and
        // [200,300) listed, a zone [100,200) first grows the former to [0,200); the latter then
        // touches it, so the end becomes 300 and the second entry is deleted.
        list_for_each_entry_safe_continue(cur, aux, list, hook) {
            if (zone_end < cur->start)
                break;
            if (zone_end < cur->end)
                ext->end = cur->end;
            list_del(&cur->hook);
            kfree(cur);
        }
    }
    return 0;
}

// The block structs are stored in the p_list pages, so the bit pages have to be freed while those
// are still there. cur is left alone, so the bitmap must be created again before it is searched.
void memory_bm_free(struct memory_bitmap *bm, int clear_nosave_free)
{
    struct bm_block *bb;
    list_for_each_entry(bb, &bm->blocks, hook)
        if (bb->data)
            free_image_page(bb->data, clear_nosave_free);
    free_list_of_pages(bm->p_list, clear_nosave_free);
    INIT_LIST_HEAD(&bm->blocks);
    bm->p_list = nullptr;
}

// Builds an all-clear bitmap over the populated zones. With PG_SAFE both the bit pages and the
// block structs land in frames the image does not overwrite. On failure nothing stays allocated
// and the bitmap is empty.
int memory_bm_create(struct memory_bitmap *bm, gfp_t gfp_mask, int safe_needed)
{
    struct chain_allocator ca;
    struct list_head mem_extents;
    chain_init(&ca, gfp_mask, safe_needed);
    INIT_LIST_HEAD(&bm->blocks);
    bm->p_list = nullptr;
    int error = create_mem_extents(&mem_extents, gfp_mask);
    if (error)
        return error;
    struct mem_extent *ext;
    list_for_each_entry(ext, &mem_extents, hook) {
        unsigned long pfn = ext->start, pages = ext->end - ext->start;
        while (pages) {
            auto *bb = (struct bm_block *)chain_alloc(&ca, sizeof(struct bm_block));
            if (!bb)
                goto fail;
            bb->data = (unsigned long *)get_image_page(gfp_mask, safe_needed);
            if (!bb->data)
                goto fail;
            // The block joins the list only once it has its bit page. One that failed halfway is
            // covered by the chain page it lies in.
            list_add_tail(&bb->hook, &bm->blocks);
            bb->start_pfn = pfn;
            // An extent of 70000 frames becomes blocks of 32768, 32768 and 4464 frames with 4 KiB
            // pages.
            unsigned long n = pages < BM_BITS_PER_BLOCK ? pages : BM_BITS_PER_BLOCK;
            pfn += n;
            bb->end_pfn = pfn;
            pages -= n;
        }
    }
    bm->p_list = ca.chain;
    memory_bm_position_reset(bm);
    free_mem_extents(&mem_extents);
    return 0;
fail:
    // The chain pages have to be handed over to the bitmap first, otherwise memory_bm_free would
    // not find the pages holding the block structs.
    bm->p_list = ca.chain;
    memory_bm_free(bm, PG_UNSAFE_CLEAR);
    free_mem_extents(&mem_extents);
    return -ENOMEM;
}

// The block and bit of pfn, using the scan position as a cache.
bool memory_bm_find_bit(struct memory_bitmap *bm, unsigned long pfn, unsigned long **addr,
                        unsigned long *bit)
{
    struct bm_block *bb = bm->cur.block;
    // The search runs forward only, so a frame before the cached block sends it back to the first
    // one. Ascending lookups therefore cost little.
    if (!bb || pfn < bb->start_pfn)
        bb = list_empty(&bm->blocks) ? nullptr
                                     : list_first_entry(&bm->blocks, struct bm_block, hook);
    if (!bb)
        return false;
    while (pfn >= bb->end_pfn) {
        if (list_is_last(&bb->hook, &bm->blocks))
            return false;
        bb = list_next_entry(bb, hook);
    }
    // The frame lies in a hole between two extents. With blocks ending at 1000 and starting at
    // 5000, frame 3000 skips the first and is below the second.
    if (pfn < bb->start_pfn)
        return false;
    // Moving the cache also moves the scan position. A lookup during a memory_bm_next_pfn walk of
    // the same bitmap keeps the walk intact only if it stays within the current block.
    if (bm->cur.block != bb) {
        bm->cur.block = bb;
        bm->cur.bit = 0;
    }
    *addr = bb->data;
    *bit = pfn - bb->start_pfn;
    return true;
}

// A frame outside the bitmap is a fatal error here, so callers with frame numbers of uncertain
// range check memory_bm_pfn_present first. The bit is set without atomicity.
void memory_bm_set_bit(struct memory_bitmap *bm, unsigned long pfn)
{
    unsigned long *addr, bit;
    bool ok = memory_bm_find_bit(bm, pfn, &addr, &bit);
    BUG_ON(!ok);
    __set_bit(bit, addr);
}

// Unlike setting, clearing a frame the bitmap does not cover is silently ignored.
void memory_bm_clear_bit(struct memory_bitmap *bm, unsigned long pfn)
{
    unsigned long *addr, bit;
    if (memory_bm_find_bit(bm, pfn, &addr, &bit))
        __clear_bit(bit, addr);
}

bool memory_bm_test_bit(struct memory_bitmap *bm, unsigned long pfn)
{
    unsigned long *addr, bit;
    return memory_bm_find_bit(bm, pfn, &addr, &bit) && test_bit(bit, addr);
}

// Tells whether the bitmap has a bit for the frame, whatever that bit's value is.
bool memory_bm_pfn_present(struct memory_bitmap *bm, unsigned long pfn)
{
    unsigned long *addr, bit;
    return memory_bm_find_bit(bm, pfn, &addr, &bit);
}

// Returns the set frames in ascending order, one per call, then BM_END_OF_MAP until the position
// is reset or moved by a lookup. That fixed order lets two bitmaps be walked in step, pairing the
// nth frame of one with the nth of the other.
unsigned long memory_bm_next_pfn(struct memory_bitmap *bm)
{
    struct bm_block *bb = bm->cur.block;
    unsigned long bit = bm->cur.bit;
    while (bb) {
        unsigned long bits = bb->end_pfn - bb->start_pfn;
        bit = find_next_bit(bb->data, bits, bit);
        if (bit < bits) {
            bm->cur.block = bb;
            // This may be one past the last bit of the block; the next search then finds nothing
            // there and moves on to the following block.
            bm->cur.bit = bit + 1;
            return bb->start_pfn + bit;
        }
        if (list_is_last(&bb->hook, &bm->blocks))
            break;
        bb = list_next_entry(bb, hook);
        bit = 0;
    }
    bm->cur.block = nullptr;
    bm->cur.bit = 0;
    return BM_END_OF_MAP;
}

// Adds the bits of src to dst without clearing dst, so dst should start out empty. dst has to
// cover the same frames, or memory_bm_set_bit stops the kernel.
void duplicate_memory_bitmap(struct memory_bitmap *dst, struct memory_bitmap *src)
{
    memory_bm_position_reset(src);
    for (unsigned long pfn = memory_bm_next_pfn(src); pfn != BM_END_OF_MAP;
         pfn = memory_bm_next_pfn(src))
        memory_bm_set_bit(dst, pfn);
}

// Nosave regions, registered at start-up.
struct nosave_region {
    struct list_head list;
    unsigned long start_pfn, end_pfn;
};
LIST_HEAD(nosave_regions);

// Frames here get the forbidden mark alone, without the free one. That keeps them out of the image
// and also keeps swsusp_free from freeing them. Regions may reach beyond the zones, hence the
// check for presence.
void mark_nosave_pages(struct memory_bitmap *bm)
{
    struct nosave_region *region;
    list_for_each_entry(region, &nosave_regions, list) {
        pr_debug("PM: Marking nosave pages: [mem %#010llx-%#010llx]\n",
                 (unsigned long long)region->start_pfn << PAGE_SHIFT,
                 ((unsigned long long)region->end_pfn << PAGE_SHIFT) - 1);
        for (unsigned long pfn = region->start_pfn; pfn < region->end_pfn; pfn++)
            if (pfn_valid(pfn) && memory_bm_pfn_present(bm, pfn))
                memory_bm_set_bit(bm, pfn);
    }
}

// Estimates the pages of one bitmap: the bit pages plus the pages for the block structs. With 4
// KiB pages and 64-bit pointers, 1000000 frames need 31 bit pages, and 31 structs of 40 bytes fit
// in one more, giving 32.
unsigned long count_bitmap_pages(unsigned long spanned)
{
    unsigned long blocks = DIV_ROUND_UP(spanned, BM_BITS_PER_BLOCK);
    return blocks + DIV_ROUND_UP(blocks * sizeof(struct bm_block), sizeof(linked_page::data));
}

// Saveable frames.
struct page *saveable_highmem_page(struct zone *zone, unsigned long pfn)
{
    if (!pfn_valid(pfn))
        return nullptr;
    struct page *page = pfn_to_page(pfn);
    // The frame range of a zone can contain frames of another zone; without this test they would
    // be counted twice.
    if (page_zone(page) != zone)
        return nullptr;
    if (swsusp_page_is_forbidden(page) || swsusp_page_is_free(page) || PageReserved(page))
        return nullptr;
    return page;
}

struct page *saveable_page(struct zone *zone, unsigned long pfn)
{
    if (!pfn_valid(pfn))
        return nullptr;
    struct page *page = pfn_to_page(pfn);
    if (page_zone(page) != zone)
        return nullptr;
    // This also leaves out the image's own copies and bitmaps, which carry both marks.
    if (swsusp_page_is_forbidden(page) || swsusp_page_is_free(page))
        return nullptr;
    // Reserved normal frames are saved unless they are nosave, while saveable_highmem_page leaves
    // out reserved frames altogether.
    if (PageReserved(page) && pfn_is_nosave(pfn))
        return nullptr;
    return page;
}

struct page *page_is_saveable(struct zone *zone, unsigned long pfn)
{
    return is_highmem(zone) ? saveable_highmem_page(zone, pfn) : saveable_page(zone, pfn);
}

unsigned int count_pages(bool high)
{
    struct zone *zone;
    unsigned int n = 0;
    for_each_populated_zone(zone) {
        if (is_highmem(zone) != high)
            continue;
        // page_is_saveable reads the free map, so the map has to be brought up to date before the
        // zone is walked.
        mark_free_pages(zone);
        unsigned long end = zone_end_pfn(zone);
        for (unsigned long pfn = zone->zone_start_pfn; pfn < end; pfn++)
            if (page_is_saveable(zone, pfn))
                n++;
    }
    return n;
}

unsigned int count_data_pages() { return count_pages(false); }
unsigned int count_highmem_pages() { return count_pages(true); }

unsigned long free_normal_pages()
{
    struct zone *zone;
    unsigned long n = 0;
    for_each_populated_zone(zone)
        if (!is_highmem(zone))
            n += zone_page_state(zone, NR_FREE_PAGES);
    return n;
}

// Either side may be high memory, because frames are paired by order and not by kind: the copy of
// a high page may lie in a normal frame and the other way round. The temporary mappings are undone
// in reverse order.
void copy_data_page(unsigned long dst_pfn, unsigned long src_pfn)
{
    struct page *s = pfn_to_page(src_pfn), *d = pfn_to_page(dst_pfn);
    void *src = PageHighMem(s) ? kmap_atomic(s) : page_address(s);
    void *dst = PageHighMem(d) ? kmap_atomic(d) : page_address(d);
    memcpy(dst, src, PAGE_SIZE);
    if (PageHighMem(d))
        kunmap_atomic(dst);
    if (PageHighMem(s))
        kunmap_atomic(src);
}

// The number of frames copied, or -ENOMEM when the copies ran out.
long copy_data_pages(struct memory_bitmap *copy, struct memory_bitmap *orig)
{
    struct zone *zone;
    for_each_populated_zone(zone) {
        mark_free_pages(zone);
        unsigned long end = zone_end_pfn(zone);
        for (unsigned long pfn = zone->zone_start_pfn; pfn < end; pfn++)
            if (page_is_saveable(zone, pfn))
                memory_bm_set_bit(orig, pfn);
    }
    // Setting the bits moved the position of orig, so both scans have to be put back to the start.
    memory_bm_position_reset(orig);
    memory_bm_position_reset(copy);
    long n = 0;
    for (;;) {
        unsigned long pfn = memory_bm_next_pfn(orig);
        if (pfn == BM_END_OF_MAP)
            return n;
        unsigned long dst = memory_bm_next_pfn(copy);
        if (dst == BM_END_OF_MAP)
            return -ENOMEM;
        copy_data_page(dst, pfn);
        n++;
    }
}

// A copy frame for the image, marked as the image's own. A high-memory
// request is met only by high memory: the allocator falls back to normal
// frames, which are counted apart.
bool take_copy_frame(gfp_t gfp)
{
    struct page *page = alloc_page(gfp);
    if (!page)
        return false;
    if ((gfp & __GFP_HIGHMEM) && !PageHighMem(page)) {
        __free_page(page);
        return false;
    }
    memory_bm_set_bit(&copy_bm, page_to_pfn(page));
    swsusp_set_page_forbidden(page);
    swsusp_set_page_free(page);
    return true;
}

// Stops at the first refusal, so the result may be smaller than nr.
unsigned long prealloc_frames(gfp_t gfp, unsigned long nr)
{
    unsigned long got = 0;
    while (got < nr && take_copy_frame(gfp))
        got++;
    return got;
}

unsigned long prealloc_normal(void *, unsigned long nr)
{
    return prealloc_frames(GFP_IMAGE, nr);
}

unsigned long prealloc_highmem(void *, unsigned long nr)
{
    // With no high frame free, the allocator could only fall back to normal memory, so the attempt
    // is skipped.
    return nr_free_highpages() ? prealloc_frames(GFP_IMAGE | __GFP_HIGHMEM, nr) : 0;
}

// What the memory manager could drop; the rest has to be in the image.
unsigned long minimum_image_size(void *, unsigned long saveable)
{
    unsigned long size = global_page_state(NR_SLAB_RECLAIMABLE) + global_page_state(NR_ACTIVE_ANON) +
                         global_page_state(NR_INACTIVE_ANON) + global_page_state(NR_ACTIVE_FILE) +
                         global_page_state(NR_INACTIVE_FILE);
    unsigned long mapped = global_page_state(NR_FILE_MAPPED);
    size = size > mapped ? size - mapped : 0;
    return saveable <= size ? 0 : saveable - size;
}

void prealloc_reclaim(void *, unsigned long nr)
{
    if (nr)
        shrink_all_memory(nr);
}

void prealloc_count(void *, unsigned long *normal, unsigned long *highmem)
{
    *normal = count_data_pages();
    *highmem = count_highmem_pages();
}

// The surplus copies, taken from the copy bitmap in order.
void prealloc_release(void *, unsigned long normal, unsigned long highmem)
{
    memory_bm_position_reset(&copy_bm);
    while (normal || highmem) {
        unsigned long pfn = memory_bm_next_pfn(&copy_bm);
        if (pfn == BM_END_OF_MAP)
            break;
        struct page *page = pfn_to_page(pfn);
        // Chooses the counter for the kind of this frame. A frame whose kind needs no more
        // releases is passed over and stays a copy.
        unsigned long &left = PageHighMem(page) ? highmem : normal;
        if (!left)
            continue;
        left--;
        // The frame was just returned by the scan, so this lookup stays in the current block and
        // does not disturb the scan position.
        memory_bm_clear_bit(&copy_bm, pfn);
        swsusp_unset_page_forbidden(page);
        swsusp_unset_page_free(page);
        __free_page(page);
    }
}

// Normal frames the copy needs for nr_pages normal and nr_highmem
// high-memory pages: high-memory pages beyond the high-memory copies and
// free frames take normal ones.
unsigned long normal_copies_needed(unsigned long nr_pages, unsigned long nr_highmem)
{
    unsigned long high = alloc_highmem + nr_free_highpages();
    return nr_pages + (nr_highmem > high ? nr_highmem - high : 0);
}

// Needs nr_copy_pages and nr_meta_pages as left by swsusp_save, since the page counts for the
// restore side are derived from them.
void init_header(struct swsusp_info *info)
{
    memset(info, 0, sizeof(*info));
    const struct new_utsname *u = init_utsname();
    memcpy(info->uts[0], u->sysname, 65);
    memcpy(info->uts[1], u->nodename, 65);
    memcpy(info->uts[2], u->release, 65);
    memcpy(info->uts[3], u->version, 65);
    memcpy(info->uts[4], u->machine, 65);
    memcpy(info->uts[5], u->domainname, 65);
    info->version_code = SWSUSP_VERSION_CODE;
    info->num_physpages = (u32)swsusp_num_physpages();
    info->cpus = 0;
    info->image_pages = nr_copy_pages;
    info->pages = (u32)snapshot_get_image_size();
    info->size = info->pages * PAGE_SIZE;
    info->build = swsusp_build_id();
}

int image_mismatch(const char *reason)
{
    pr_err("PM: Image mismatch: %s\n", reason);
    return -EPERM;
}

// Refuses an image that another kernel or memory size produced. The host and domain names in
// uts[1] and uts[5] are stored but not compared, so renaming the machine does not invalidate an
// image.
int check_header(const struct swsusp_info *info)
{
    const struct new_utsname *u = init_utsname();
    if (info->version_code != SWSUSP_VERSION_CODE)
        return image_mismatch("kernel version");
    if (strncmp(info->uts[0], u->sysname, 65))
        return image_mismatch("system type");
    if (strncmp(info->uts[2], u->release, 65))
        return image_mismatch("kernel release");
    if (strncmp(info->uts[3], u->version, 65))
        return image_mismatch("version");
    if (strncmp(info->uts[4], u->machine, 65))
        return image_mismatch("machine");
    if (info->num_physpages != swsusp_num_physpages())
        return image_mismatch("memory size");
    // The same version text does not make the same code.
    if (info->build != swsusp_build_id())
        return image_mismatch("kernel build");
    // The counts decide how many pages follow: they must agree.
    if (!info->image_pages || info->image_pages > info->num_physpages ||
        info->pages != 1 + DIV_ROUND_UP(info->image_pages * 4u, PAGE_SIZE) + info->image_pages ||
        info->size != info->pages * PAGE_SIZE)
        return image_mismatch("page count");
    return 0;
}

// Reads one page of frame numbers into bm. The end mark stops it early on a partly filled last
// page; when the entries fill a page exactly, there is no mark and the loop bound ends it.
int unpack_orig_pfns(const u32 *buf, struct memory_bitmap *bm)
{
    for (unsigned int j = 0; j < PAGE_SIZE / 4; j++) {
        unsigned long pfn = buf[j];
        if (pfn == BM_END_OF_MAP)
            break;
        // A frame the running kernel keeps for itself is never in a good image.
        if (!memory_bm_pfn_present(bm, pfn) || !pfn_valid(pfn) || pfn_is_nosave(pfn) ||
            memory_bm_test_bit(bm, pfn) || ++pfns_received > nr_copy_pages)
            return -EFAULT;
        // The checks above have to precede this: presence keeps memory_bm_set_bit from hitting its
        // BUG_ON, and the bit test refuses a frame listed twice. The counter rises only for
        // entries that passed those checks.
        memory_bm_set_bit(bm, pfn);
    }
    return 0;
}

// Changes the meaning of free_pages_map from free frames to frames the image overwrites. From here
// on a PG_SAFE allocation can tell them apart, so the count of unsafe frames starts again from
// zero.
void mark_unsafe_pages(struct memory_bitmap *bm)
{
    struct zone *zone;
    for_each_populated_zone(zone) {
        unsigned long end = zone_end_pfn(zone);
        for (unsigned long pfn = zone->zone_start_pfn; pfn < end; pfn++)
            if (pfn_valid(pfn))
                swsusp_unset_page_free(pfn_to_page(pfn));
    }
    memory_bm_position_reset(bm);
    for (unsigned long pfn = memory_bm_next_pfn(bm); pfn != BM_END_OF_MAP;
         pfn = memory_bm_next_pfn(bm))
        swsusp_set_page_free(pfn_to_page(pfn));
    allocated_unsafe_pages = 0;
}

unsigned int count_highmem_image_pages(struct memory_bitmap *bm)
{
    unsigned int n = 0;
    memory_bm_position_reset(bm);
    for (unsigned long pfn = memory_bm_next_pfn(bm); pfn != BM_END_OF_MAP;
         pfn = memory_bm_next_pfn(bm))
        if (PageHighMem(pfn_to_page(pfn)))
            n++;
    return n;
}

// Free high-memory frames for the image's high pages, at most one each: a
// frame the image overwrites takes its own page, the others are safe places.
// Returns the number of frames taken, or -ENOMEM.
int prepare_highmem_image(unsigned int nr_highmem)
{
    if (memory_bm_create(&safe_highmem_bm, GFP_ATOMIC, PG_SAFE))
        return -ENOMEM;
    // High pages pass through it to their frames: nothing may overwrite it.
    buffer = get_image_page(GFP_ATOMIC, PG_SAFE);
    if (!buffer)
        return -ENOMEM;
    // The allocator spreads requests over the zones, and normal frames
    // given back go out again without counting: those it hands out on the
    // way are held to the end, up to half the free normal memory.
    LIST_HEAD(held);
    // Without this limit, holding back normal frames could use up the memory that the rest of
    // prepare_image needs.
    unsigned long hold = free_normal_pages() / 2;
    unsigned int taken = 0;
    safe_highmem_pages = 0;
    while (taken < nr_highmem && nr_free_highpages()) {
        struct page *page = alloc_page(GFP_ATOMIC | __GFP_HIGHMEM | __GFP_NOWARN);
        if (!page)
            break;
        if (!PageHighMem(page)) {
            list_add(&page->lru, &held);
            if (!hold--)
                break;
            continue;
        }
        // The mark still means that the image overwrites this frame. It has to be tested before
        // both marks are set below, or no frame would count as a safe place.
        if (!swsusp_page_is_free(page)) {
            memory_bm_set_bit(&safe_highmem_bm, page_to_pfn(page));
            safe_highmem_pages++;
        }
        swsusp_set_page_forbidden(page);
        swsusp_set_page_free(page);
        taken++;
    }
    while (!list_empty(&held)) {
        struct page *page = list_first_entry(&held, struct page, lru);
        list_del(&page->lru);
        __free_page(page);
    }
    // Setting bits moved the scan position, and get_highmem_page_buffer later takes the frames one
    // by one with memory_bm_next_pfn.
    memory_bm_position_reset(&safe_highmem_bm);
    return (int)taken;
}

// Moves the frame list from bm to new_bm, then allocates until each image page has either its own
// frame or a substitute. On failure swsusp_free drops the whole image state.
int prepare_image(struct memory_bitmap *new_bm, struct memory_bitmap *bm)
{
    struct linked_page *sp_list = nullptr;
    // The high pages are counted here because bm is freed further down.
    unsigned int nr_highmem = count_highmem_image_pages(bm), high_taken = 0, high_own = 0;
    memory_bm_free(new_bm, PG_UNSAFE_CLEAR);
    mark_unsafe_pages(bm);
    int error = memory_bm_create(new_bm, GFP_ATOMIC, PG_SAFE);
    if (error)
        goto free;
    duplicate_memory_bitmap(new_bm, bm);
    // KEEP matters here: these bitmap pages came from arbitrary frames, and one that the image
    // overwrites must keep its mark so that later allocations recognise it.
    memory_bm_free(bm, PG_UNSAFE_KEEP);
    if (nr_highmem) {
        error = prepare_highmem_image(nr_highmem);
        if (error < 0)
            goto free;
        high_taken = (unsigned int)error;
        // The high frames taken that are not safe places are the image's own. Their pages go
        // straight home and need no list entry.
        high_own = high_taken - safe_highmem_pages;
        error = 0;
    }
    {
        // Every frame of the image needs a page: its own (allocated here)
        // or a safe one; the restore lists' pages come first. High pages
        // that found no high frame take normal ones.
        unsigned long nr_lp = DIV_ROUND_UP(nr_copy_pages - allocated_unsafe_pages - high_own,
                                           PBES_PER_LINKED_PAGE);
        // These pages are a reserve, held so that the large allocation below cannot use them up,
        // and freed again afterwards for the entries that restore_ca hands out while the data
        // arrives.
        while (nr_lp--) {
            auto *lp = (struct linked_page *)get_image_page(GFP_ATOMIC, PG_SAFE);
            if (!lp) {
                error = -ENOMEM;
                goto free;
            }
            lp->next = sp_list;
            sp_list = lp;
        }
        // This is computed after the reserve loop, because get_image_page may have raised
        // allocated_unsafe_pages there. With 100000 pages in the image, 4000 high frames taken and
        // 600 unsafe frames held, 95400 normal frames remain to be allocated.
        unsigned long nr_pages = nr_copy_pages - high_taken - allocated_unsafe_pages;
        while (nr_pages--) {
            auto *lp = (struct linked_page *)get_zeroed_page(GFP_ATOMIC);
            if (!lp) {
                error = -ENOMEM;
                goto free;
            }
            // This test has to come before the marks are set, since afterwards the frame would
            // look like one of the image's own. A frame that is in the image stays off the list:
            // get_buffer recognises it by its two marks.
            if (!swsusp_page_is_free(virt_to_page(lp))) {
                lp->next = safe_pages_list;
                safe_pages_list = lp;
            }
            swsusp_set_page_forbidden(virt_to_page(lp));
            swsusp_set_page_free(virt_to_page(lp));
        }
        free_list_of_pages(sp_list, PG_UNSAFE_CLEAR);
        sp_list = nullptr;
    }
    return 0;
free:
    // This clears the marks of the reserve pages, so swsusp_free does not free them a second time.
    free_list_of_pages(sp_list, PG_UNSAFE_CLEAR);
    swsusp_free();
    return error;
}

// A high page goes through buffer into its own frame when that is ours, or
// into a safe high frame; with none left, into a safe normal page.
void *get_highmem_page_buffer(struct page *page, struct chain_allocator *ca)
{
    // Both marks mean the page's own frame was allocated by prepare_highmem_image, so its old
    // contents are of no use to anyone and no list entry is needed.
    if (swsusp_page_is_forbidden(page) && swsusp_page_is_free(page)) {
        last_highmem_page = page;
        return buffer;
    }
    if (!safe_highmem_pages && !safe_pages_list)
        return ERR_PTR(-ENOMEM);
    auto *hpbe = (struct highmem_pbe *)chain_alloc(ca, sizeof(struct highmem_pbe));
    if (!hpbe)
        return ERR_PTR(-ENOMEM);
    void *kaddr = buffer;
    if (safe_highmem_pages) {
        unsigned long pfn = memory_bm_next_pfn(&safe_highmem_bm);
        if (pfn == BM_END_OF_MAP)
            return ERR_PTR(-ENOMEM);
        safe_highmem_pages--;
        last_highmem_page = pfn_to_page(pfn);
        hpbe->copy_page = last_highmem_page;
    } else {
        // A normal frame has a permanent address, so the data is read straight into it and
        // last_highmem_page stays null. The list link has to be read now, before the page contents
        // replace it.
        kaddr = safe_pages_list;
        safe_pages_list = safe_pages_list->next;
        hpbe->copy_page = virt_to_page(kaddr);
    }
    hpbe->orig_page = page;
    hpbe->next = highmem_pblist;
    highmem_pblist = hpbe;
    return kaddr;
}

// The high page waiting in buffer goes to its frame.
void copy_last_highmem_page()
{
    if (!last_highmem_page)
        return;
    void *dst = kmap_atomic(last_highmem_page);
    memcpy(dst, buffer, PAGE_SIZE);
    kunmap_atomic(dst);
    last_highmem_page = nullptr;
}

} // namespace

extern "C" {

// Finds the place for the next data page by advancing bm, so it must be called exactly once per
// page and in stream order. Returns an address or an error pointer.
static void *get_buffer(struct memory_bitmap *bm, struct chain_allocator *ca)
{
    unsigned long pfn = memory_bm_next_pfn(bm);
    if (pfn == BM_END_OF_MAP)
        return ERR_PTR(-EFAULT);
    struct page *page = pfn_to_page(pfn);
    if (PageHighMem(page))
        return get_highmem_page_buffer(page, ca);
    if (swsusp_page_is_forbidden(page) && swsusp_page_is_free(page))
        return page_address(page);      // its own frame is ours: straight in
    if (!safe_pages_list)
        return ERR_PTR(-ENOMEM);
    void *safe = safe_pages_list;
    auto *p = (struct pbe *)chain_alloc(ca, sizeof(struct pbe));
    if (!p)
        return ERR_PTR(-ENOMEM);
    // The frame leaves the list only after the entry was allocated. The link is read before the
    // caller fills the page, because the data overwrites it.
    safe_pages_list = safe_pages_list->next;
    p->orig_address = page_address(page);
    p->address = safe;
    p->next = restore_pblist;
    restore_pblist = p;
    return safe;
}

extern char __start_rodata[], __end_rodata[];
// Lists normal pages whose data waits in a safe frame: address holds the data and orig_address is
// where it belongs.
struct pbe *restore_pblist;
// The number of data pages and of frame-list pages, set by swsusp_save when saving and taken from
// the checked header when restoring.
unsigned int nr_copy_pages, nr_meta_pages;

// Does nothing while the map does not exist or when it does not cover the frame. This lets
// get_image_page work while the maps themselves are being built.
void swsusp_set_page_free(struct page *page)
{
    if (free_pages_map && memory_bm_pfn_present(free_pages_map, page_to_pfn(page)))
        memory_bm_set_bit(free_pages_map, page_to_pfn(page));
}

bool swsusp_page_is_free(struct page *page)
{
    return free_pages_map && memory_bm_test_bit(free_pages_map, page_to_pfn(page));
}

void swsusp_unset_page_free(struct page *page)
{
    if (free_pages_map)
        memory_bm_clear_bit(free_pages_map, page_to_pfn(page));
}

void swsusp_set_page_forbidden(struct page *page)
{
    if (forbidden_pages_map && memory_bm_pfn_present(forbidden_pages_map, page_to_pfn(page)))
        memory_bm_set_bit(forbidden_pages_map, page_to_pfn(page));
}

bool swsusp_page_is_forbidden(struct page *page)
{
    return forbidden_pages_map && memory_bm_test_bit(forbidden_pages_map, page_to_pfn(page));
}

void swsusp_unset_page_forbidden(struct page *page)
{
    if (forbidden_pages_map)
        memory_bm_clear_bit(forbidden_pages_map, page_to_pfn(page));
}

// An empty range is ignored. Only a range starting exactly where the last registered one ends is
// merged: [0x9f,0x100) followed by [0x100,0x200) becomes [0x9f,0x200). Before the slab allocator
// is up, use_kmalloc must be zero.
void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc)
{
    if (start_pfn >= end_pfn)
        return;
    if (!list_empty(&nosave_regions)) {
        auto *last = list_last_entry(&nosave_regions, struct nosave_region, list);
        if (last->end_pfn == start_pfn) {
            last->end_pfn = end_pfn;
            goto report;
        }
    }
    {
        struct nosave_region *region;
        if (use_kmalloc)
            region = (struct nosave_region *)kmalloc(sizeof(*region), GFP_KERNEL);
        else
            region = (struct nosave_region *)__alloc_bootmem_nopanic(sizeof(*region), 8, 0);
        if (!region)
            return;
        region->start_pfn = start_pfn;
        region->end_pfn = end_pfn;
        list_add_tail(&region->list, &nosave_regions);
    }
report:
    pr_info("PM: Registered nosave memory: [mem %#010llx-%#010llx]\n",
            (unsigned long long)start_pfn << PAGE_SHIFT,
            ((unsigned long long)end_pfn << PAGE_SHIFT) - 1);
}

// Calling it again while both maps exist is harmless; finding just one of them is a fatal error.
int create_basic_memory_bitmaps(void)
{
    if (forbidden_pages_map && free_pages_map)
        return 0;
    BUG_ON(forbidden_pages_map || free_pages_map);
    auto *bm1 = (struct memory_bitmap *)kzalloc(sizeof(struct memory_bitmap), GFP_KERNEL);
    if (!bm1)
        return -ENOMEM;
    if (memory_bm_create(bm1, GFP_KERNEL, PG_ANY)) {
        kfree(bm1);
        return -ENOMEM;
    }
    auto *bm2 = (struct memory_bitmap *)kzalloc(sizeof(struct memory_bitmap), GFP_KERNEL);
    if (!bm2 || memory_bm_create(bm2, GFP_KERNEL, PG_ANY)) {
        kfree(bm2);
        memory_bm_free(bm1, PG_UNSAFE_CLEAR);
        kfree(bm1);
        return -ENOMEM;
    }
    // The maps are published only when both are complete. Their own pages were thus allocated
    // without marks, and swsusp_free does not release them.
    forbidden_pages_map = bm1;
    free_pages_map = bm2;
    mark_nosave_pages(forbidden_pages_map);
    pr_debug("PM: Basic memory bitmaps created\n");
    return 0;
}

void free_basic_memory_bitmaps(void)
{
    if (WARN_ON(!forbidden_pages_map || !free_pages_map))
        return;
    struct memory_bitmap *bm1 = forbidden_pages_map, *bm2 = free_pages_map;
    // The pointers are cleared first, so that freeing the pages does not try to update marks in a
    // bitmap that is being taken apart.
    forbidden_pages_map = nullptr;
    free_pages_map = nullptr;
    memory_bm_free(bm1, PG_UNSAFE_CLEAR);
    kfree(bm1);
    memory_bm_free(bm2, PG_UNSAFE_CLEAR);
    kfree(bm2);
    pr_debug("PM: Basic memory bitmaps freed\n");
}

// Covers a pair of bitmaps over the span of the zone: 1000000 spanned frames give 2 * 32 = 64
// pages with 4 KiB pages.
unsigned long snapshot_additional_pages(struct zone *zone)
{
    return 2 * count_bitmap_pages(zone->spanned_pages);
}

unsigned long swsusp_num_physpages(void)
{
    struct zone *zone;
    unsigned long n = 0;
    for_each_populated_zone(zone)
        n += zone->present_pages;
    return n;
}

// Read-only data differs between builds even when the version text does not,
// and unlike the code nothing patches it at run time.
u32 swsusp_build_id(void)
{
    // The lowest bit is forced on, so the result cannot be zero and zero can stand for not yet
    // computed.
    if (!build_crc)
        build_crc = crc32_le(~0u, (const unsigned char *)__start_rodata,
                             (size_t)(__end_rodata - __start_rodata)) | 1;
    return build_crc;
}

// The basic bitmaps must exist, since the marks in them are what the clean-up by swsusp_free goes
// by. On success the copy frames are held in copy_bm until the image is written or dropped.
int hibernate_preallocate_memory(void)
{
    pr_info("PM: Preallocating image memory... ");
    s64 start = ktime_to_ns(ktime_get());
    alloc_normal = alloc_highmem = 0;
    // copy_bm has to be ready before hib_preallocate runs, because the callbacks record each frame
    // they take in it.
    if (memory_bm_create(&orig_bm, GFP_IMAGE, PG_ANY) || memory_bm_create(&copy_bm, GFP_IMAGE, PG_ANY))
        goto err_out;
    {
        struct hib_prealloc_counts c = {};
        c.saveable_highmem = count_highmem_pages();
        c.saveable_normal = count_data_pages();
        c.free_normal = free_normal_pages();
        c.free_highmem = nr_free_highpages();
        c.totalreserve = totalreserve_pages;
        struct zone *zone;
        for_each_populated_zone(zone)
            c.meta += snapshot_additional_pages(zone);
        c.image_size = image_size;
        c.reserved_size = reserved_size;
        static const struct hib_prealloc_ops ops = {
            nullptr, prealloc_normal, prealloc_highmem, minimum_image_size,
            prealloc_reclaim, prealloc_count, prealloc_release,
        };
        struct hib_prealloc_result r = hib_preallocate(&c, &ops);
        alloc_normal = r.alloc_normal;
        alloc_highmem = r.alloc_highmem;
        if (r.error)
            goto err_out;
        // The copy takes the rest from free memory; if that cannot be, say so
        // now, before the devices are frozen.
        if (alloc_normal + free_normal_pages() <=
            normal_copies_needed(count_data_pages(), count_highmem_pages()) + PAGES_FOR_IO)
            goto err_out;
        pr_cont("done (allocated %lu pages)\n", alloc_normal + alloc_highmem);
    }
    swsusp_show_speed(start, ktime_to_ns(ktime_get()), (unsigned int)(alloc_normal + alloc_highmem),
                      "Allocated");
    return 0;
err_out:
    pr_cont("\n");
    // Every way here is memory the image cannot have.
    pr_err("PM: Not enough free memory\n");
    swsusp_free();
    return -ENOMEM;
}

// Tops up the preallocated copies to what is needed now, copies the memory and sets the page
// counts. The counts are taken afresh because memory use may have changed since the preallocation.
int swsusp_save(void)
{
    pr_info("PM: Creating hibernation image:\n");
    // Frames cached for this processor go back to the free lists, so that they are seen as free
    // and not counted as pages to save.
    drain_local_pages(nullptr);
    unsigned int nr_pages = count_data_pages(), nr_highmem = count_highmem_pages();
    pr_info("PM: Need to copy %u pages\n", nr_pages + nr_highmem);
    unsigned long needed = normal_copies_needed(nr_pages, nr_highmem);
    unsigned long available = alloc_normal + free_normal_pages();
    pr_debug("PM: Normal pages needed: %lu + %lu, available pages: %lu\n", needed, PAGES_FOR_IO,
             available);
    if (available <= needed + PAGES_FOR_IO) {
        pr_err("PM: Not enough free memory\n");
        return -ENOMEM;
    }
    // High-memory pages not yet covered get free high-memory frames as far
    // as there are any, the rest normal ones.
    unsigned long normal_for_high = 0;
    // With 30000 high pages, 10000 copies held and 15000 more obtained, the loop stops at i =
    // 25000 and leaves 5000 pages for normal frames.
    for (unsigned long i = alloc_highmem; i < nr_highmem; i++) {
        if (!nr_free_highpages() || !take_copy_frame(GFP_ATOMIC | __GFP_HIGHMEM | __GFP_NOWARN)) {
            normal_for_high = nr_highmem - i;
            break;
        }
        alloc_highmem++;
    }
    for (unsigned long i = alloc_normal; i < nr_pages + normal_for_high; i++) {
        if (!take_copy_frame(GFP_ATOMIC | __GFP_NOWARN)) {
            swsusp_free();
            pr_err("PM: Memory allocation failed\n");
            return -ENOMEM;
        }
        alloc_normal++;
    }
    // The allocations above may have refilled the per-processor cache. Its frames would otherwise
    // be taken for saveable pages and need copies nobody counted.
    drain_local_pages(nullptr);
    long copied = copy_data_pages(&copy_bm, &orig_bm);
    if (copied < 0) {
        swsusp_free();
        pr_err("PM: Memory allocation failed\n");
        return -ENOMEM;
    }
    nr_copy_pages = (unsigned int)copied;
    // Each frame number takes four bytes. With 4 KiB pages, 300000 pages need 1200000 bytes, which
    // round up to 293 list pages.
    nr_meta_pages = DIV_ROUND_UP(nr_copy_pages * 4u, PAGE_SIZE);
    pr_info("PM: Hibernation image created (%d pages copied)\n", nr_copy_pages);
    return 0;
}

// Releases the frames that carry both marks, wherever they were allocated, and resets the state of
// both directions. Frames with only one mark are nosave, free or merely targets of the image, and
// are left alone. It must run while the basic bitmaps still exist.
void swsusp_free(void)
{
    struct zone *zone;
    for_each_populated_zone(zone) {
        unsigned long end = zone_end_pfn(zone);
        for (unsigned long pfn = zone->zone_start_pfn; pfn < end; pfn++)
            if (pfn_valid(pfn)) {
                struct page *page = pfn_to_page(pfn);
                if (swsusp_page_is_forbidden(page) && swsusp_page_is_free(page)) {
                    swsusp_unset_page_forbidden(page);
                    swsusp_unset_page_free(page);
                    __free_page(page);
                }
            }
    }
    // Their pages went with the loop above.
    INIT_LIST_HEAD(&orig_bm.blocks);
    orig_bm.p_list = nullptr;
    orig_bm.cur = {};
    INIT_LIST_HEAD(&copy_bm.blocks);
    copy_bm.p_list = nullptr;
    copy_bm.cur = {};
    nr_copy_pages = 0;
    nr_meta_pages = 0;
    INIT_LIST_HEAD(&safe_highmem_bm.blocks);
    safe_highmem_bm.p_list = nullptr;
    safe_highmem_bm.cur = {};
    safe_highmem_pages = 0;
    last_highmem_page = nullptr;
    restore_pblist = nullptr;
    highmem_pblist = nullptr;
    safe_pages_list = nullptr;
    // The frame behind it had both marks and went with the loop, so keeping the pointer would
    // leave it dangling.
    buffer = nullptr;
    alloc_normal = alloc_highmem = 0;
    pfns_received = 0;
}

unsigned long snapshot_get_image_size(void)
{
    return nr_copy_pages + nr_meta_pages + 1;
}

// Hands out the image one page per call: the header at cur 0, then the frame lists, then the data.
// With 293 list and 300000 data pages, cur 294 is the first data page and cur 300294 returns 0.
// The page in handle->buffer must be used before the next call, which may overwrite it.
int snapshot_read_next(struct snapshot_handle *handle)
{
    if (handle->cur > nr_meta_pages + nr_copy_pages)
        return 0;
    if (!buffer) {
        buffer = get_image_page(GFP_ATOMIC, PG_ANY);
        if (!buffer)
            return -ENOMEM;
    }
    if (!handle->cur) {
        init_header((struct swsusp_info *)buffer);
        // Both scans start at the beginning, so the order of the frame numbers sent matches the
        // order of the data pages.
        memory_bm_position_reset(&orig_bm);
        memory_bm_position_reset(&copy_bm);
        handle->buffer = buffer;
    } else if (handle->cur <= nr_meta_pages) {
        clear_page(buffer);
        auto *buf = (u32 *)buffer;
        for (unsigned int j = 0; j < PAGE_SIZE / 4; j++) {
            unsigned long pfn = memory_bm_next_pfn(&orig_bm);
            buf[j] = (u32)pfn;
            // The mark ends a partly filled list. A list page that is filled exactly carries none.
            if (pfn == BM_END_OF_MAP)
                break;
        }
        handle->buffer = buffer;
    } else {
        unsigned long pfn = memory_bm_next_pfn(&copy_bm);
        if (pfn == BM_END_OF_MAP)
            return -EFAULT;
        struct page *page = pfn_to_page(pfn);
        if (PageHighMem(page)) {
            // The mapping is temporary and cannot outlive this call, so the data goes through
            // buffer.
            void *kaddr = kmap_atomic(page);
            memcpy(buffer, kaddr, PAGE_SIZE);
            kunmap_atomic(kaddr);
            handle->buffer = buffer;
        } else {
            handle->buffer = page_address(page);
        }
    }
    handle->cur++;
    return PAGE_SIZE;
}

// Each call first handles the page the caller filled after the previous call, then offers room for
// the next one. The header is therefore checked at cur 1, and the last frame list is unpacked in
// the call that returns the first data buffer.
int snapshot_write_next(struct snapshot_handle *handle)
{
    // Before the header arrives the counts are unknown: one page at least.
    if (handle->cur > 1 && handle->cur > nr_meta_pages + nr_copy_pages)
        return 0;
    // The caller has to finish reading the page before the next call, because that call looks into
    // buffer. It is relaxed below for data pages that are read directly into their frame.
    handle->sync_read = 1;
    if (!handle->cur) {
        if (!buffer)
            buffer = get_image_page(GFP_ATOMIC, PG_ANY);
        if (!buffer)
            return -ENOMEM;
        handle->buffer = buffer;
    } else if (handle->cur == 1) {
        auto *info = (struct swsusp_info *)buffer;
        int error = check_header(info);
        if (error)
            return error;
        // The counts come into force only after check_header has accepted them; the end test at
        // the top uses them from the next call on.
        nr_copy_pages = info->image_pages;
        nr_meta_pages = info->pages - info->image_pages - 1;
        pfns_received = 0;
        error = memory_bm_create(&copy_bm, GFP_ATOMIC, PG_ANY);
        if (error)
            return error;
    } else if (handle->cur <= nr_meta_pages + 1) {
        int error = unpack_orig_pfns((const u32 *)buffer, &copy_bm);
        if (error)
            return error;
        // This was the last list. A total below nr_copy_pages means that frame numbers are
        // missing, and the data pages could not be matched to their frames.
        if (handle->cur == nr_meta_pages + 1) {
            if (pfns_received != nr_copy_pages)
                return -EFAULT;
            // The buffer frame may be in the image; it is not needed again.
            free_image_page(buffer, PG_UNSAFE_CLEAR);
            buffer = nullptr;
            error = prepare_image(&orig_bm, &copy_bm);
            if (error)
                return error;
            // restore_ca starts without a page and draws on the reserve that prepare_image has
            // just given back.
            chain_init(&restore_ca, GFP_ATOMIC, PG_SAFE);
            memory_bm_position_reset(&orig_bm);
            restore_pblist = nullptr;
            highmem_pblist = nullptr;
            handle->buffer = get_buffer(&orig_bm, &restore_ca);
            if (IS_ERR(handle->buffer))
                return (int)PTR_ERR(handle->buffer);
            handle->sync_read = handle->buffer == buffer;
        }
    } else {
        // This has to precede get_buffer, which may choose a new last_highmem_page and hand out
        // buffer again.
        copy_last_highmem_page();
        handle->buffer = get_buffer(&orig_bm, &restore_ca);
        if (IS_ERR(handle->buffer))
            return (int)PTR_ERR(handle->buffer);
        handle->sync_read = handle->buffer == buffer;
    }
    handle->cur++;
    return PAGE_SIZE;
}

// No further snapshot_write_next call stores the last high page, so that is done here. If the
// image is complete, the bitmaps and buffer are released too, while the restore lists and the
// frames they refer to stay for the final copy.
void snapshot_write_finalize(struct snapshot_handle *handle)
{
    copy_last_highmem_page();
    if (nr_copy_pages && handle->cur > 1 && handle->cur == nr_meta_pages + nr_copy_pages + 1) {
        memory_bm_free(&orig_bm, PG_UNSAFE_CLEAR);
        memory_bm_free(&safe_highmem_bm, PG_UNSAFE_CLEAR);
        if (buffer) {
            free_image_page(buffer, PG_UNSAFE_CLEAR);
            buffer = nullptr;
        }
    }
}

// A high page still waiting in buffer counts as not loaded, so an image ending in one needs
// snapshot_write_finalize first. After swsusp_free the answer is false, because nr_copy_pages is
// zero.
bool snapshot_image_loaded(struct snapshot_handle *handle)
{
    return nr_copy_pages && !last_highmem_page && handle->cur > 1 &&
           handle->cur > nr_meta_pages + nr_copy_pages;
}

// Exchanges each parked page with the contents of its frame instead of just copying it, so the old
// contents survive in copy_page and a second run would swap them back. The scratch page is
// obtained before anything is touched, so a failure leaves memory unchanged.
int restore_highmem(void)
{
    if (!highmem_pblist)
        return 0;
    void *scratch = (void *)get_safe_page(GFP_ATOMIC);
    if (!scratch)
        return -ENOMEM;
    for (struct highmem_pbe *p = highmem_pblist; p; p = p->next) {
        void *a = kmap_atomic(p->copy_page);
        void *b = kmap_atomic(p->orig_page);
        memcpy(scratch, b, PAGE_SIZE);
        memcpy(b, a, PAGE_SIZE);
        memcpy(a, scratch, PAGE_SIZE);
        kunmap_atomic(b);
        kunmap_atomic(a);
    }
    return 0;
}

// Returns zero when no frame can be had. The page carries both marks, so swsusp_free releases it
// if nobody else does.
unsigned long get_safe_page(gfp_t gfp_mask)
{
    return (unsigned long)get_image_page(gfp_mask, PG_SAFE);
}

} // extern "C"
