// tmpfs pages: a tmpfs file's page cache is its storage. Pages are found or
// allocated here (with the mount's block limit and the memory commitment),
// read, written, faulted, preallocated and punched out; the unlinked files
// on the internal mount back shared anonymous memory.
//
// Pages stay dirty from their first write, so clean-cache drops never lose
// data. The inode's counts (alloced, swapped, nrpages) are reconciled lazily
// under info->lock, so reclaim drops pages without calling tmpfs; swapped is
// raised before a page leaves the tree, so that a concurrent reconciliation
// never frees its block. Lock order: i_mutex, mmap_sem, page lock,
// shmem_swaplist_mutex, info->lock or tree_lock.
#include <tovra/memcontrol.h>
#include <tovra/migrate.h>
#include <tovra/shmem_fs.h>
#include <tovra/splice.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/pagevec.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/rmap.h>
#include <tovra/mman.h>
#include <tovra/mm.h>
#include <tovra/vmstat.h>
#include <tovra/highmem.h>
#include <tovra/writeback.h>
#include <tovra/security.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/mount.h>
#include <tovra/dcache.h>
#include <tovra/file.h>
#include <tovra/namei.h>
#include <tovra/timekeeping.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <uapi/tovra/fcntl.h>
#include "shmem_internal.h"

namespace {

constexpr blkcnt_t blocks_per_page = PAGE_CACHE_SIZE / 512;

unsigned long size_pages(loff_t size)
{
    return (unsigned long)((size + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
}

bool kernel_limit(void)
{
    return segment_eq(get_fs(), KERNEL_DS);
}

} // namespace

extern "C" {

struct vfsmount *shm_mnt;
// Inodes that may hold swap entries; the mutex also keeps them alive while
// swapoff walks them.
LIST_HEAD(shmem_swaplist);
DEFINE_MUTEX(shmem_swaplist_mutex);

// ---------------------------------------------------------------------------
// Memory commitment and blocks

int shmem_acct_size(unsigned long flags, loff_t size)
{
    if (flags & VM_NORESERVE)
        return 0;
    return security_vm_enough_memory_mm(current->mm, (long)size_pages(size));
}

void shmem_unacct_size(unsigned long flags, loff_t size)
{
    if (!(flags & VM_NORESERVE))
        vm_unacct_memory((long)size_pages(size));
}

// A no-reserve file commits memory page by page as it grows.
static int shmem_acct_block(unsigned long flags)
{
    if (!(flags & VM_NORESERVE))
        return 0;
    return security_vm_enough_memory_mm(current->mm, 1);
}

static void shmem_unacct_blocks(unsigned long flags, long pages)
{
    if (flags & VM_NORESERVE)
        vm_unacct_memory(pages);
}

// Gives back the blocks of pages reclaim dropped behind tmpfs's back (clean
// pages, holes read as zeros). info->lock held.
static void shmem_recalc_inode_locked(struct inode *inode)
{
    struct shmem_inode_info *info = SHMEM_I(inode);
    long freed = (long)(info->alloced - info->swapped - inode->i_mapping->nrpages);
    if (freed <= 0)
        return;
    struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    if (sbinfo->max_blocks)
        percpu_counter_add(&sbinfo->used_blocks, -freed);
    info->alloced -= (unsigned long)freed;
    inode->i_blocks -= freed * blocks_per_page;
    shmem_unacct_blocks(info->flags, freed);
}

void shmem_recalc_inode(struct inode *inode)
{
    struct shmem_inode_info *info = SHMEM_I(inode);
    spin_guard g(&info->lock);
    shmem_recalc_inode_locked(inode);
}

// ---------------------------------------------------------------------------
// The page tree

// tree_lock held. Replaces expected by replacement (NULL: deletes it).
static int shmem_radix_tree_replace(struct address_space *mapping, pgoff_t index, void *expected,
                                    void *replacement)
{
    void **pslot = radix_tree_lookup_slot(&mapping->page_tree, index);
    if (!pslot)
        return -ENOENT;
    void *item = radix_tree_deref_slot_protected(pslot);
    if (item != expected)
        return -ENOENT;
    if (replacement)
        radix_tree_replace_slot(pslot, replacement);
    else
        radix_tree_delete(&mapping->page_tree, index);
    return 0;
}

static int shmem_add_to_page_cache(struct page *page, struct address_space *mapping,
                                   pgoff_t index, gfp_t gfp, void *expected)
{
    (void)gfp;
    page_cache_get(page);
    page->mapping = mapping;
    page->index = index;
    int error;
    {
        spin_guard g(&mapping->tree_lock);
        if (!expected)
            error = radix_tree_insert(&mapping->page_tree, index, page);
        else
            error = shmem_radix_tree_replace(mapping, index, expected, page);
        if (!error) {
            mapping->nrpages++;
            __inc_zone_page_state(page, NR_FILE_PAGES);
            __inc_zone_page_state(page, NR_SHMEM);
        }
    }
    if (error) {
        page->mapping = nullptr;
        page_cache_release(page);
    }
    return error;
}

// Gathers up to nr entries from start: pages (referenced) and swap entries,
// with their indices. Returns how many.
static unsigned shmem_find_get_pages_and_swap(struct address_space *mapping, pgoff_t start,
                                              unsigned nr, struct page **pages,
                                              pgoff_t *indices)
{
    unsigned ret = 0;
    if (!nr)
        return 0;
    rcu_read_lock();
restart:
    {
        struct radix_tree_iter iter;
        void **slot;
        radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, start) {
            void *entry;
        repeat:
            entry = radix_tree_deref_slot(slot);
            if (!entry)
                continue;
            if (radix_tree_exception(entry)) {
                if (radix_tree_deref_retry(entry)) {
                    while (ret)
                        put_page(pages[--ret]);
                    goto restart;
                }
                // A swap entry: handed out as it is.
            } else {
                struct page *page = (struct page *)entry;
                if (!get_page_unless_zero(page))
                    goto repeat;
                if (unlikely(entry != *slot)) {
                    put_page(page);
                    goto repeat;
                }
            }
            indices[ret] = iter.index;
            pages[ret] = (struct page *)entry;
            if (++ret == nr)
                break;
        }
    }
    rcu_read_unlock();
    return ret;
}

// Drops the swap entries of a batch, keeping its pages in order.
static void shmem_deswap_pagevec(struct pagevec *pvec)
{
    unsigned j = 0;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        struct page *page = pvec->pages[i];
        if (!radix_tree_exceptional_entry(page))
            pvec->pages[j++] = page;
    }
    pvec->nr = (unsigned char)j;
}

// Removes a swap entry from the tree and frees its slot; -ENOENT if the
// page came back.
static int shmem_free_swap(struct address_space *mapping, pgoff_t index, void *radswap)
{
    int error;
    {
        spin_guard g(&mapping->tree_lock);
        error = shmem_radix_tree_replace(mapping, index, radswap, nullptr);
    }
    if (!error)
        free_swap_and_cache(radix_to_swp_entry(radswap));
    return error;
}

// Replaces a page (locked, leaving for swap) by its swap entry.
static void shmem_delete_from_page_cache(struct page *page, void *radswap)
{
    struct address_space *mapping = page->mapping;
    int error;
    {
        spin_guard g(&mapping->tree_lock);
        error = shmem_radix_tree_replace(mapping, page->index, page, radswap);
        page->mapping = nullptr;
        mapping->nrpages--;
        __dec_zone_page_state(page, NR_FILE_PAGES);
        __dec_zone_page_state(page, NR_SHMEM);
    }
    page_cache_release(page);
    BUG_ON(error);
}

// Whether the tree still holds the swap entry at index: truncation frees
// entries with only a try-lock of the page, so swap-in checks again under
// the page lock.
static bool shmem_confirm_swap(struct address_space *mapping, pgoff_t index, swp_entry_t swap)
{
    rcu_read_lock();
    void *item = radix_tree_lookup(&mapping->page_tree, index);
    rcu_read_unlock();
    return item == swp_to_radix_entry(swap);
}

bool shmem_mapping(struct address_space *mapping)
{
    return mapping->backing_dev_info == &shmem_backing_dev_info;
}

// ---------------------------------------------------------------------------
// Pages of a file

static struct page *shmem_alloc_page(gfp_t gfp, struct shmem_inode_info *info, pgoff_t index)
{
    // A single node: the policy has nothing to choose.
    (void)info;
    (void)index;
    return alloc_pages(gfp, 0);
}

// Swap readahead may have brought the page into a zone the mapping does not
// allow (a driver's page store wants low memory).
static bool shmem_should_replace_page(struct page *page, gfp_t gfp)
{
    return page_zonenum(page) > gfp_zone(gfp);
}

// Moves the data of a locked swap-cache page into a new page of an allowed
// zone, which takes its place in the swap cache.
static int shmem_replace_page(struct page **pagep, gfp_t gfp, struct shmem_inode_info *info,
                              pgoff_t index)
{
    struct page *oldpage = *pagep;
    swp_entry_t swap;
    swap.val = page_private(oldpage);
    struct address_space *swap_mapping = swap_address_space(swap);

    struct page *newpage = shmem_alloc_page(gfp & ~GFP_CONSTRAINT_MASK, info, index);
    if (!newpage)
        return -ENOMEM;
    page_cache_get(newpage);
    copy_highpage(newpage, oldpage);
    __SetPageLocked(newpage);
    SetPageUptodate(newpage);
    SetPageSwapBacked(newpage);
    set_page_private(newpage, swap.val);
    SetPageSwapCache(newpage);

    int error;
    {
        spin_guard g(&swap_mapping->tree_lock);
        error = shmem_radix_tree_replace(swap_mapping, swap.val, oldpage, newpage);
        if (!error) {
            __inc_zone_page_state(newpage, NR_FILE_PAGES);
            __dec_zone_page_state(oldpage, NR_FILE_PAGES);
        }
    }
    if (unlikely(error)) {
        // The old page left the swap cache meanwhile: the new one goes.
        oldpage = newpage;
    } else {
        mem_cgroup_replace_page_cache(oldpage, newpage);
        __lru_cache_add(newpage);
        *pagep = newpage;
    }
    ClearPageSwapCache(oldpage);
    set_page_private(oldpage, 0);
    unlock_page(oldpage);
    page_cache_release(oldpage);
    page_cache_release(oldpage);
    return error;
}

void (*shmem_block_taken_hook)(struct inode *inode, pgoff_t index);

int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep,
                      enum sgp_type sgp, gfp_t gfp, int *fault_type)
{
    struct address_space *mapping = inode->i_mapping;
    struct shmem_inode_info *info = SHMEM_I(inode);
    struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    struct page *page;
    swp_entry_t swap;
    int error;
    bool once = false;
    bool alloced;

    if (index > SHMEM_MAX_INDEX)
        return -EFBIG;
repeat:
    alloced = false;
    swap.val = 0;
    page = find_lock_page(mapping, index);
    if (radix_tree_exceptional_entry(page)) {
        swap = radix_to_swp_entry(page);
        page = nullptr;
    }
    if (sgp != SGP_WRITE && sgp != SGP_FALLOC &&
        ((loff_t)index << PAGE_CACHE_SHIFT) >= i_size_read(inode)) {
        error = -EINVAL;
        goto failed;
    }
    // A preallocated page nobody wrote reads as a hole.
    if (page && sgp == SGP_WRITE)
        mark_page_accessed(page);
    if (page && !PageUptodate(page)) {
        if (sgp != SGP_READ)
            goto clear;
        unlock_page(page);
        page_cache_release(page);
        page = nullptr;
    }
    if (page || (sgp == SGP_READ && !swap.val)) {
        *pagep = page;
        return 0;
    }

    if (swap.val) {
        // Out on swap: back through the swap cache.
        page = lookup_swap_cache(swap);
        if (!page) {
            if (fault_type)
                *fault_type |= VM_FAULT_MAJOR;
            page = swapin_readahead(swap, gfp, nullptr, 0);
            if (!page) {
                error = -ENOMEM;
                goto failed;
            }
        }
        lock_page(page);
        if (!PageSwapCache(page) || page_private(page) != swap.val ||
            !shmem_confirm_swap(mapping, index, swap)) {
            error = -EEXIST;
            goto failed;
        }
        if (!PageUptodate(page)) {
            error = -EIO;
            goto failed;
        }
        wait_on_page_writeback(page);
        if (shmem_should_replace_page(page, gfp)) {
            error = shmem_replace_page(&page, gfp, info, index);
            if (error)
                goto failed;
        }
        error = mem_cgroup_cache_charge(page, current->mm, gfp & GFP_RECLAIM_MASK);
        if (!error)
            error = shmem_add_to_page_cache(page, mapping, index, gfp, swp_to_radix_entry(swap));
        if (error) {
            delete_from_swap_cache(page);
            goto failed;
        }
        {
            spin_guard g(&info->lock);
            info->swapped--;
            shmem_recalc_inode_locked(inode);
        }
        delete_from_swap_cache(page);
        set_page_dirty(page);
        swap_free(swap);
        goto check;
    }

    // A hole: a new page.
    if (shmem_acct_block(info->flags)) {
        error = -ENOSPC;
        goto failed;
    }
    if (sbinfo->max_blocks) {
        // Tested and taken in one step, as remount tests the limit: two
        // allocations that both saw the last block free would both take it.
        bool full;
        {
            spin_guard g(&sbinfo->stat_lock);
            full = percpu_counter_compare(&sbinfo->used_blocks, (s64)sbinfo->max_blocks) >= 0;
            if (!full)
                percpu_counter_inc(&sbinfo->used_blocks);
        }
        if (full) {
            error = -ENOSPC;
            goto unacct;
        }
    }
    if (auto hook = READ_ONCE(shmem_block_taken_hook))
        hook(inode, index);
    page = shmem_alloc_page(gfp, info, index);
    if (!page) {
        error = -ENOMEM;
        goto decused;
    }
    __SetPageSwapBacked(page);
    __SetPageLocked(page);
    error = mem_cgroup_cache_charge(page, current->mm, gfp & GFP_RECLAIM_MASK);
    if (!error) {
        error = shmem_add_to_page_cache(page, mapping, index, gfp & GFP_RECLAIM_MASK, nullptr);
        if (error)
            mem_cgroup_uncharge_cache_page(page);
    }
    if (error) {
        __ClearPageLocked(page);
        page_cache_release(page);
        page = nullptr;
        goto decused;
    }
    // New pages are inactive anonymous ones: swap, not a file, backs them.
    __lru_cache_add(page);
    {
        spin_guard g(&info->lock);
        info->alloced++;
        inode->i_blocks += blocks_per_page;
        shmem_recalc_inode_locked(inode);
    }
    alloced = true;
    if (sgp == SGP_FALLOC)
        sgp = SGP_WRITE;
clear:
    // Preallocated pages stay not up to date: a failed fallocate removes
    // exactly those, and reads see them as holes.
    if (sgp != SGP_WRITE) {
        clear_highpage(page);
        SetPageUptodate(page);
        if (sgp == SGP_DIRTY)
            set_page_dirty(page);
    }
check:
    // Not beyond the size, unless a writer or fallocate extends it.
    if (sgp != SGP_WRITE && sgp != SGP_FALLOC &&
        ((loff_t)index << PAGE_CACHE_SHIFT) >= i_size_read(inode)) {
        error = -EINVAL;
        if (alloced)
            goto trunc;
        goto failed;
    }
    *pagep = page;
    return 0;

trunc:
    ClearPageDirty(page);
    delete_from_page_cache(page);
    {
        spin_guard g(&info->lock);
        info->alloced--;
        inode->i_blocks -= blocks_per_page;
    }
decused:
    if (sbinfo->max_blocks)
        percpu_counter_add(&sbinfo->used_blocks, -1);
unacct:
    shmem_unacct_blocks(info->flags, 1);
failed:
    // An entry truncated away meanwhile: look again (a hole then).
    if (swap.val && error != -EINVAL && !shmem_confirm_swap(mapping, index, swap))
        error = -EEXIST;
    if (page) {
        unlock_page(page);
        page_cache_release(page);
        page = nullptr;
    }
    if (error == -ENOSPC && !once) {
        // Pages reclaim freed may make room.
        shmem_recalc_inode(inode);
        once = true;
        goto repeat;
    }
    if (error == -EEXIST)
        goto repeat;
    return error;
}
EXPORT_SYMBOL_GPL(shmem_getpage_gfp);

int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp,
                  int *fault_type)
{
    return shmem_getpage_gfp(inode, index, pagep, sgp, mapping_gfp_mask(inode->i_mapping),
                             fault_type);
}

struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index,
                                         gfp_t gfp)
{
    BUG_ON(mapping->a_ops != &shmem_aops);
    struct page *page;
    int error = shmem_getpage_gfp(mapping->host, index, &page, SGP_CACHE, gfp, nullptr);
    if (error)
        return (struct page *)ERR_PTR(error);
    unlock_page(page);
    return page;
}
EXPORT_SYMBOL_GPL(shmem_read_mapping_page_gfp);

// ---------------------------------------------------------------------------
// Address-space operations

// Called only by reclaim, the page locked and mapped nowhere: the page
// leaves the file for a swap slot, its entry taking its place in the tree.
static int shmem_writepage(struct page *page, struct writeback_control *wbc)
{
    BUG_ON(!PageLocked(page));
    struct address_space *mapping = page->mapping;
    struct inode *inode = mapping->host;
    struct shmem_inode_info *info = SHMEM_I(inode);
    pgoff_t index = page->index;
    swp_entry_t swap;
    bool added;
    if (!wbc->for_reclaim) {
        // Only reclaim writes tmpfs pages: they have no other home.
        WARN_ON_ONCE(1);
        goto redirty;
    }
    if ((info->flags & VM_LOCKED) || !total_swap_pages)
        goto redirty;
    if (!PageUptodate(page)) {
        // Preallocated and never written. One that a running fallocate
        // added stays: the fallocate notices and gives up rather than
        // fill swap with empty pages.
        if (inode->i_private) {
            bool falloc_page = false;
            spin_lock(&inode->i_lock);
            struct shmem_falloc *falloc = (struct shmem_falloc *)inode->i_private;
            if (falloc && !falloc->waitq && index >= falloc->start && index < falloc->next) {
                falloc->nr_unswapped++;
                falloc_page = true;
            }
            spin_unlock(&inode->i_lock);
            if (falloc_page)
                goto redirty;
        }
        clear_highpage(page);
        SetPageUptodate(page);
    }
    swap = get_swap_page();
    if (!swap.val)
        goto redirty;

    {
        // The inode joins the list before its first entry exists, so that
        // swapoff finds every entry.
        mutex_guard g(&shmem_swaplist_mutex);
        if (list_empty(&info->swaplist))
            list_add_tail(&info->swaplist, &shmem_swaplist);
        added = add_to_swap_cache(page, swap, GFP_ATOMIC) == 0;
        if (added) {
            swap_shmem_alloc(swap);
            // Counted out on swap before it leaves the tree: the
            // accounting never sees a page freed behind tmpfs's back.
            {
                spin_guard gi(&info->lock);
                info->swapped++;
            }
            shmem_delete_from_page_cache(page, swp_to_radix_entry(swap));
            shmem_recalc_inode(inode);
        }
    }
    if (added) {
        BUG_ON(page_mapped(page));
        swap_writepage(page, wbc);
        return 0;
    }
    swapcache_free(swap, nullptr);
redirty:
    set_page_dirty(page);
    if (wbc->for_reclaim)
        return AOP_WRITEPAGE_ACTIVATE;
    unlock_page(page);
    return 0;
}

static int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
                             unsigned len, unsigned flags, struct page **pagep, void **fsdata)
{
    (void)file;
    (void)len;
    (void)flags;
    (void)fsdata;
    struct inode *inode = mapping->host;
    return shmem_getpage(inode, (pgoff_t)(pos >> PAGE_CACHE_SHIFT), pagep, SGP_WRITE, nullptr);
}

static int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos,
                           unsigned len, unsigned copied, struct page *page, void *fsdata)
{
    (void)file;
    (void)len;
    (void)fsdata;
    struct inode *inode = mapping->host;
    if (pos + copied > inode->i_size)
        i_size_write(inode, pos + copied);
    if (!PageUptodate(page)) {
        if (copied < PAGE_CACHE_SIZE) {
            unsigned from = (unsigned)(pos & (PAGE_CACHE_SIZE - 1));
            zero_user_segments(page, 0, from, from + copied, PAGE_CACHE_SIZE);
        }
        SetPageUptodate(page);
    }
    set_page_dirty(page);
    unlock_page(page);
    page_cache_release(page);
    return (int)copied;
}

const struct address_space_operations shmem_aops = {
    .writepage = shmem_writepage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .migratepage = migrate_page,
    .error_remove_page = generic_error_remove_page,
};

// ---------------------------------------------------------------------------
// Read

static void do_shmem_file_read(struct file *filp, loff_t *ppos, read_descriptor_t *desc,
                               read_actor_t actor)
{
    struct inode *inode = file_inode(filp);
    // A stacked file system reading through tmpfs fills holes.
    enum sgp_type sgp = kernel_limit() ? SGP_DIRTY : SGP_READ;
    pgoff_t index = (pgoff_t)(*ppos >> PAGE_CACHE_SHIFT);
    unsigned long offset = (unsigned long)(*ppos & ~PAGE_CACHE_MASK);

    // Nothing lies beyond the largest size, and the page index of such a
    // position wraps in 32 bits: a read there would see the file's start.
    bool past_max = *ppos >= SHMEM_MAX_BYTES;
    while (!past_max) {
        loff_t isize = i_size_read(inode);
        pgoff_t end_index = (pgoff_t)(isize >> PAGE_CACHE_SHIFT);
        if (index > end_index)
            break;
        if (index == end_index && (unsigned long)(isize & ~PAGE_CACHE_MASK) <= offset)
            break;

        struct page *page = nullptr;
        desc->error = shmem_getpage(inode, index, &page, sgp, nullptr);
        if (desc->error) {
            if (desc->error == -EINVAL)
                desc->error = 0;
            break;
        }
        if (page)
            unlock_page(page);

        // The read holds no lock: the size may have shrunk meanwhile.
        unsigned long nr = PAGE_CACHE_SIZE;
        isize = i_size_read(inode);
        end_index = (pgoff_t)(isize >> PAGE_CACHE_SHIFT);
        if (index == end_index) {
            nr = (unsigned long)(isize & ~PAGE_CACHE_MASK);
            if (nr <= offset) {
                if (page)
                    page_cache_release(page);
                break;
            }
        } else if (index > end_index) {
            if (page)
                page_cache_release(page);
            break;
        }
        nr -= offset;

        if (page) {
            if (!offset)
                mark_page_accessed(page);
        } else {
            // A hole reads from the zero page: nothing is allocated.
            page = pfn_to_page(zero_pfn);
            page_cache_get(page);
        }
        unsigned long ret = (unsigned long)actor(desc, page, offset, nr);
        offset += ret;
        index += offset >> PAGE_CACHE_SHIFT;
        offset &= ~PAGE_CACHE_MASK;
        page_cache_release(page);
        if (ret != nr || !desc->count)
            break;
        cond_resched();
    }
    if (!past_max)
        *ppos = ((loff_t)index << PAGE_CACHE_SHIFT) + (loff_t)offset;
    if (!(filp->f_flags & O_NOATIME))
        touch_atime(&filp->f_path);
}

static ssize_t shmem_file_aio_read(struct kiocb *iocb, const struct iovec *iov,
                                   unsigned long nr_segs, loff_t pos)
{
    (void)pos;
    struct file *filp = iocb->ki_filp;
    loff_t *ppos = &iocb->ki_pos;
    size_t count;
    ssize_t retval = generic_segment_checks(iov, &nr_segs, &count, VERIFY_WRITE);
    if (retval)
        return retval;
    return file_read_segments(filp, ppos, iov, nr_segs, 0, do_shmem_file_read);
}

// ---------------------------------------------------------------------------
// Seek of data and holes

// First index in [index, end) that is data (or a hole): a page not up to
// date is a hole, a swap entry is data.
static pgoff_t shmem_seek_hole_data(struct address_space *mapping, pgoff_t index, pgoff_t end,
                                    int whence)
{
    struct page *pages[PAGEVEC_SIZE];
    pgoff_t indices[PAGEVEC_SIZE];
    bool done = false;
    unsigned want = 1;
    while (!done) {
        unsigned nr = shmem_find_get_pages_and_swap(mapping, index, want, pages, indices);
        want = PAGEVEC_SIZE;
        if (!nr) {
            if (whence == SEEK_DATA)
                index = end;
            break;
        }
        for (unsigned i = 0; i < nr; i++, index++) {
            if (index < indices[i]) {
                if (whence == SEEK_HOLE) {
                    done = true;
                    break;
                }
                index = indices[i];
            }
            struct page *page = pages[i];
            if (page && !radix_tree_exceptional_entry(page) && !PageUptodate(page))
                page = nullptr;
            if (index >= end || (page && whence == SEEK_DATA) || (!page && whence == SEEK_HOLE)) {
                done = true;
                break;
            }
        }
        for (unsigned i = 0; i < nr; i++)
            if (!radix_tree_exceptional_entry(pages[i]))
                page_cache_release(pages[i]);
        cond_resched();
    }
    return index;
}

static loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->host;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(file, offset, whence, SHMEM_MAX_BYTES,
                                        i_size_read(inode));
    mutex_guard g(&inode->i_mutex);
    loff_t size = i_size_read(inode);
    if (offset < 0)
        return -EINVAL;
    if (offset >= size)
        return -ENXIO;
    pgoff_t start = (pgoff_t)(offset >> PAGE_CACHE_SHIFT);
    pgoff_t end = (pgoff_t)((size + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
    pgoff_t found = shmem_seek_hole_data(mapping, start, end, whence);
    loff_t new_offset = (loff_t)found << PAGE_CACHE_SHIFT;
    if (new_offset > offset) {
        if (new_offset < size)
            offset = new_offset;
        else if (whence == SEEK_DATA)
            return -ENXIO;
        else
            offset = size;
    }
    return vfs_setpos(file, offset, SHMEM_MAX_BYTES);
}

// ---------------------------------------------------------------------------
// Truncation and hole punch

// One pass over [start, end): swap entries are freed (counted in *freed),
// pages truncated (with unfalloc only those not up to date). Without wait
// it takes only what goes without sleeping; with wait it sleeps for page
// locks, retries what came back meanwhile and, truncating to the end,
// leaves nothing behind.
static void shmem_undo_pass(struct address_space *mapping, pgoff_t start, pgoff_t end,
                            bool unfalloc, bool wait, long *freed)
{
    struct pagevec pvec;
    pgoff_t indices[PAGEVEC_SIZE];
    pagevec_init(&pvec, 0);
    pgoff_t index = start;
    while (index < end) {
        if (wait)
            cond_resched();
        pvec.nr = (unsigned char)shmem_find_get_pages_and_swap(
            mapping, index, (unsigned)min_t(pgoff_t, end - index, PAGEVEC_SIZE), pvec.pages,
            indices);
        if (!pvec.nr) {
            // A punch or a rollback is done after one pass: a rollback
            // passes over the pages with data, which a second pass would
            // find again for ever.
            if (!wait || index == start || end != ~0UL || unfalloc)
                break;
            index = start;
            continue;
        }
        // A killed puncher stops waiting for pages that come back; a
        // truncation leaves nothing behind the size, and a rollback (one
        // pass) takes what it added, whatever happens.
        if (wait && end != ~0UL && !unfalloc && fatal_signal_pending(current))
            break;
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index >= end)
                break;
            if (radix_tree_exceptional_entry(page)) {
                if (unfalloc)
                    continue;
                if (!shmem_free_swap(mapping, index, page)) {
                    (*freed)++;
                } else if (wait) {
                    // The page came back meanwhile: look again.
                    index--;
                    break;
                }
                continue;
            }
            if (!wait) {
                if (!trylock_page(page))
                    continue;
            } else {
                lock_page(page);
            }
            if (!unfalloc || !PageUptodate(page)) {
                if (page->mapping == mapping) {
                    (void)truncate_inode_page(mapping, page);
                } else if (wait) {
                    // Swapped out meanwhile: its entry is taken next time.
                    unlock_page(page);
                    index--;
                    break;
                }
            }
            unlock_page(page);
        }
        shmem_deswap_pagevec(&pvec);
        pagevec_release(&pvec);
        if (!wait)
            cond_resched();
        index++;
    }
}

void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
    struct address_space *mapping = inode->i_mapping;
    struct shmem_inode_info *info = SHMEM_I(inode);
    pgoff_t start = (pgoff_t)((lstart + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
    pgoff_t end = lend == -1 ? ~0UL : (pgoff_t)((lend + 1) >> PAGE_CACHE_SHIFT);
    unsigned partial_start = (unsigned)(lstart & (PAGE_CACHE_SIZE - 1));
    unsigned partial_end = (unsigned)((lend + 1) & (PAGE_CACHE_SIZE - 1));
    long nr_swaps_freed = 0;

    shmem_undo_pass(mapping, start, end, unfalloc, false, &nr_swaps_freed);

    if (partial_start) {
        struct page *page = nullptr;
        (void)shmem_getpage(inode, start - 1, &page, SGP_READ, nullptr);
        if (page) {
            unsigned top = PAGE_CACHE_SIZE;
            if (start > end) {
                top = partial_end;
                partial_end = 0;
            }
            zero_user_segments(page, partial_start, top, 0, 0);
            set_page_dirty(page);
            unlock_page(page);
            page_cache_release(page);
        }
    }
    if (partial_end) {
        struct page *page = nullptr;
        (void)shmem_getpage(inode, end, &page, SGP_READ, nullptr);
        if (page) {
            zero_user_segments(page, 0, partial_end, 0, 0);
            set_page_dirty(page);
            unlock_page(page);
            page_cache_release(page);
        }
    }
    if (start >= end)
        return;

    shmem_undo_pass(mapping, start, end, unfalloc, true, &nr_swaps_freed);

    spin_guard g(&info->lock);
    info->swapped -= (unsigned long)nr_swaps_freed;
    shmem_recalc_inode_locked(inode);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
    shmem_undo_range(inode, lstart, lend, false);
    inode->i_ctime = inode->i_mtime = current_kernel_time();
}
EXPORT_SYMBOL_GPL(shmem_truncate_range);

// ---------------------------------------------------------------------------
// Faults and mappings

static int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct inode *inode = file_inode(vma->vm_file);
    int ret = VM_FAULT_LOCKED;

    // A fault into a range being punched waits for the punch instead of
    // filling the hole again.
    if (unlikely(inode->i_private)) {
        struct shmem_falloc *falloc;
        spin_lock(&inode->i_lock);
        falloc = (struct shmem_falloc *)inode->i_private;
        if (falloc && falloc->waitq && vmf->pgoff >= falloc->start &&
            vmf->pgoff < falloc->next) {
            wait_queue_head_t *waitq = falloc->waitq;
            DEFINE_WAIT(wait);
            ret = VM_FAULT_NOPAGE;
            if ((vmf->flags & FAULT_FLAG_ALLOW_RETRY) &&
                !(vmf->flags & FAULT_FLAG_RETRY_NOWAIT)) {
                up_read(&vma->vm_mm->mmap_sem);
                ret = VM_FAULT_RETRY;
            }
            prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
            spin_unlock(&inode->i_lock);
            schedule();
            // The queue lives on the puncher's stack: leave it under i_lock.
            spin_lock(&inode->i_lock);
            finish_wait(waitq, &wait);
            spin_unlock(&inode->i_lock);
            return ret;
        }
        spin_unlock(&inode->i_lock);
    }

    int error = shmem_getpage(inode, vmf->pgoff, &vmf->page, SGP_CACHE, &ret);
    if (error)
        return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
    if (ret & VM_FAULT_MAJOR) {
        count_vm_event(PGMAJFAULT);
        mem_cgroup_count_vm_event(vma->vm_mm, PGMAJFAULT);
    }
    return ret;
}

const struct vm_operations_struct shmem_vm_ops = {
    .fault = shmem_fault,
    .remap_pages = generic_file_remap_pages,
};

static int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
    if (!(file->f_flags & O_NOATIME))
        touch_atime(&file->f_path);
    vma->vm_ops = &shmem_vm_ops;
    return 0;
}

// ---------------------------------------------------------------------------
// Preallocation and hole punch

static long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct inode *inode = file_inode(file);
    struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    struct shmem_falloc shmem_falloc;
    long error;

    mutex_guard g(&inode->i_mutex);

    if (mode & FALLOC_FL_PUNCH_HOLE) {
        struct address_space *mapping = file->f_mapping;
        // Rounded in the offset's own width: the page mask is a 32-bit
        // word and would drop the bits above 4 GiB.
        loff_t unmap_start = round_up(offset, (loff_t)PAGE_CACHE_SIZE);
        loff_t unmap_end = round_down(offset + len, (loff_t)PAGE_CACHE_SIZE) - 1;
        DECLARE_WAIT_QUEUE_HEAD(waitq);
        shmem_falloc.waitq = &waitq;
        shmem_falloc.start = (pgoff_t)(unmap_start >> PAGE_CACHE_SHIFT);
        shmem_falloc.next = (pgoff_t)((unmap_end + 1) >> PAGE_CACHE_SHIFT);
        spin_lock(&inode->i_lock);
        inode->i_private = &shmem_falloc;
        spin_unlock(&inode->i_lock);
        if (unmap_end > unmap_start)
            unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
        shmem_truncate_range(inode, offset, offset + len - 1);
        spin_lock(&inode->i_lock);
        inode->i_private = nullptr;
        wake_up_all(&waitq);
        spin_unlock(&inode->i_lock);
        return 0;
    }

    error = inode_newsize_ok(inode, offset + len);
    if (error)
        return error;
    pgoff_t start = (pgoff_t)(offset >> PAGE_CACHE_SHIFT);
    pgoff_t end = (pgoff_t)((offset + len + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
    if (sbinfo->max_blocks && end - start > sbinfo->max_blocks)
        return -ENOSPC;

    shmem_falloc.waitq = nullptr;
    shmem_falloc.start = start;
    shmem_falloc.next = start;
    shmem_falloc.nr_falloced = 0;
    shmem_falloc.nr_unswapped = 0;
    spin_lock(&inode->i_lock);
    inode->i_private = &shmem_falloc;
    spin_unlock(&inode->i_lock);

    for (pgoff_t index = start; index < end; index++) {
        struct page *page;
        if (signal_pending_flag(current))
            error = -EINTR;
        else if (shmem_falloc.nr_unswapped > shmem_falloc.nr_falloced)
            error = -ENOMEM;
        else
            error = shmem_getpage(inode, index, &page, SGP_FALLOC, nullptr);
        if (error) {
            // Only the pages this call added (not up to date) go. Before
            // the first there is nothing to undo, and the range's end, one
            // byte below its start, would read as the end of the file.
            if (index > start)
                shmem_undo_range(inode, (loff_t)start << PAGE_CACHE_SHIFT,
                                 ((loff_t)index << PAGE_CACHE_SHIFT) - 1, true);
            goto undone;
        }
        shmem_falloc.next++;
        if (!PageUptodate(page))
            shmem_falloc.nr_falloced++;
        // Dirty, so that reclaim swaps it rather than dropping it.
        set_page_dirty(page);
        unlock_page(page);
        page_cache_release(page);
        cond_resched();
    }
    if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
        i_size_write(inode, offset + len);
    inode->i_ctime = current_kernel_time();
undone:
    spin_lock(&inode->i_lock);
    inode->i_private = nullptr;
    spin_unlock(&inode->i_lock);
    return error;
}

// Pages of the file go to the pipe by reference; holes get real pages first.
static ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
                                      size_t len, unsigned int flags)
{
    struct address_space *mapping = in->f_mapping;
    struct inode *inode = mapping->host;
    struct page *pages[PIPE_DEF_SPD_PAGES];
    struct partial_page partial[PIPE_DEF_SPD_PAGES];
    struct splice_pipe_desc spd = { pages, partial, 0, PIPE_DEF_SPD_PAGES, flags,
                                    &page_cache_pipe_buf_ops, spd_release_page };

    loff_t isize = i_size_read(inode);
    if (unlikely(*ppos >= isize))
        return 0;
    if ((loff_t)len > isize - *ppos)
        len = (size_t)(isize - *ppos);
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;

    pgoff_t index = (pgoff_t)(*ppos >> PAGE_CACHE_SHIFT);
    unsigned int loff = (unsigned int)(*ppos & (PAGE_CACHE_SIZE - 1));
    unsigned int req_pages = (unsigned int)((len + loff + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
    unsigned int nr_pages = min(req_pages, spd.nr_pages_max);
    int error = 0;

    spd.nr_pages = (int)find_get_pages_contig(mapping, index, nr_pages, spd.pages);
    index += (pgoff_t)spd.nr_pages;
    while ((unsigned int)spd.nr_pages < nr_pages) {
        struct page *page;
        error = shmem_getpage(inode, index, &page, SGP_CACHE, nullptr);
        if (error)
            break;
        unlock_page(page);
        spd.pages[spd.nr_pages++] = page;
        index++;
    }

    index = (pgoff_t)(*ppos >> PAGE_CACHE_SHIFT);
    unsigned int page_nr = 0;
    while (len && page_nr < (unsigned int)spd.nr_pages) {
        unsigned int this_len = (unsigned int)min(len, (size_t)(PAGE_CACHE_SIZE - loff));
        struct page *page = spd.pages[page_nr];
        if (!PageUptodate(page) || page->mapping != mapping) {
            error = shmem_getpage(inode, index, &page, SGP_CACHE, nullptr);
            if (error)
                break;
            unlock_page(page);
            put_page(spd.pages[page_nr]);
            spd.pages[page_nr] = page;
        }
        this_len = splice_page_bytes(inode, index, loff, this_len, &len);
        if (!this_len)
            break;
        spd.partial[page_nr].offset = loff;
        spd.partial[page_nr].len = this_len;
        spd.partial[page_nr].private_ = 0;
        len -= this_len;
        loff = 0;
        page_nr++;
        index++;
    }

    for (unsigned int i = page_nr; i < (unsigned int)spd.nr_pages; i++)
        put_page(spd.pages[i]);
    spd.nr_pages = (int)page_nr;
    ssize_t ret = error;
    if (page_nr)
        ret = splice_to_pipe(pipe, &spd);
    splice_shrink_spd(&spd);
    if (ret > 0) {
        *ppos += ret;
        if (!(in->f_flags & O_NOATIME))
            touch_atime(&in->f_path);
    }
    return ret;
}

const struct file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read = do_sync_read,
    .write = do_sync_write,
    .aio_read = shmem_file_aio_read,
    .aio_write = generic_file_aio_write,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .splice_write = generic_file_splice_write,
    .splice_read = shmem_file_splice_read,
    .fallocate = shmem_fallocate,
};

// ---------------------------------------------------------------------------
// Locked segments

int shmem_lock(struct file *file, int lock, struct user_struct *user)
{
    struct inode *inode = file_inode(file);
    struct shmem_inode_info *info = SHMEM_I(inode);
    spin_guard g(&info->lock);
    if (lock && !(info->flags & VM_LOCKED)) {
        if (!user_shm_lock((size_t)inode->i_size, user))
            return -ENOMEM;
        info->flags |= VM_LOCKED;
        mapping_set_unevictable(file->f_mapping);
    }
    if (!lock && (info->flags & VM_LOCKED) && user) {
        user_shm_unlock((size_t)inode->i_size, user);
        info->flags &= ~VM_LOCKED;
        mapping_clear_unevictable(file->f_mapping);
    }
    return 0;
}

void shmem_unlock_mapping(struct address_space *mapping)
{
    struct pagevec pvec;
    pgoff_t indices[PAGEVEC_SIZE];
    pgoff_t index = 0;
    pagevec_init(&pvec, 0);
    // Locked again meanwhile: the pages stay where they are.
    while (!mapping_unevictable(mapping)) {
        pvec.nr = (unsigned char)shmem_find_get_pages_and_swap(mapping, index, PAGEVEC_SIZE,
                                                               pvec.pages, indices);
        if (!pvec.nr)
            break;
        index = indices[pvec.nr - 1] + 1;
        shmem_deswap_pagevec(&pvec);
        check_move_unevictable_pages(pvec.pages, pvec.nr);
        pagevec_release(&pvec);
        cond_resched();
    }
}

// ---------------------------------------------------------------------------
// Swapoff

// Puts the page back into the inode that holds swap in the tree: 1 when
// the entry was found there, 0 when not, or a negative error.
static int shmem_unuse_inode(struct shmem_inode_info *info, swp_entry_t swap,
                             struct page **pagep)
{
    struct address_space *mapping = info->vfs_inode.i_mapping;
    void *radswap = swp_to_radix_entry(swap);
    unsigned long found = radix_tree_locate_item(&mapping->page_tree, radswap);
    if (found == ~0UL)
        return 0;
    pgoff_t index = (pgoff_t)found;
    // The next search starts here: an inode's entries tend to follow
    // each other in the area.
    if (shmem_swaplist.next != &info->swaplist)
        list_move_tail(&shmem_swaplist, &info->swaplist);

    gfp_t gfp = mapping_gfp_mask(mapping);
    int error = 0;
    if (shmem_should_replace_page(*pagep, gfp)) {
        mutex_unlock(&shmem_swaplist_mutex);
        error = shmem_replace_page(pagep, gfp, info, index);
        mutex_lock(&shmem_swaplist_mutex);
        // The inode may have gone while the mutex was dropped; then the
        // slot went with it.
        if (!page_swapcount(*pagep))
            error = -ENOENT;
    }
    if (!error)
        error = shmem_add_to_page_cache(*pagep, mapping, index, GFP_NOWAIT, radswap);
    if (error == -ENOMEM)
        return error;
    delete_from_swap_cache(*pagep);
    set_page_dirty(*pagep);
    if (!error) {
        {
            spin_guard g(&info->lock);
            info->swapped--;
        }
        swap_free(swap);
    }
    return 1;
}

int shmem_unuse(swp_entry_t swap, struct page *page)
{
    int found = 0;
    // Taken by someone else meanwhile: the caller comes back to the slot.
    if (PageSwapCache(page) && page_private(page) == swap.val &&
        !(found = mem_cgroup_cache_charge(page, current->mm, GFP_KERNEL))) {
        mutex_guard g(&shmem_swaplist_mutex);
        struct list_head *pos, *next;
        list_for_each_safe(pos, next, &shmem_swaplist) {
            struct shmem_inode_info *info = list_entry(pos, struct shmem_inode_info, swaplist);
            if (info->swapped)
                found = shmem_unuse_inode(info, swap, &page);
            else
                list_del_init(&info->swaplist);
            cond_resched();
            if (found)
                break;
        }
    }
    unlock_page(page);
    page_cache_release(page);
    return found < 0 ? found : 0;
}

// ---------------------------------------------------------------------------
// Unlinked files on the internal mount

static const struct dentry_operations anon_ops = {
    .d_dname = simple_dname,
};

static struct file *__shmem_file_setup(const char *name, loff_t size, unsigned long flags,
                                       unsigned int i_flags)
{
    if (IS_ERR(shm_mnt))
        return (struct file *)ERR_CAST(shm_mnt);
    if (!shm_mnt)
        return (struct file *)ERR_PTR(-ENODEV);
    if (size < 0 || size > SHMEM_MAX_BYTES)
        return (struct file *)ERR_PTR(-EINVAL);
    if (shmem_acct_size(flags, size))
        return (struct file *)ERR_PTR(-ENOMEM);

    struct file *res = (struct file *)ERR_PTR(-ENOMEM);
    struct qstr this_name;
    this_name.name = (const unsigned char *)name;
    this_name.len = (u32)strlen(name);
    this_name.hash = 0;
    struct super_block *sb = shm_mnt->mnt_sb;
    struct path path;
    struct inode *inode;
    path.dentry = d_alloc_pseudo(sb, &this_name);
    if (!path.dentry)
        goto put_memory;
    d_set_d_op(path.dentry, &anon_ops);
    path.mnt = mntget(shm_mnt);

    res = (struct file *)ERR_PTR(-ENOSPC);
    inode = shmem_get_inode(sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
    if (!inode) {
        path_put(&path);
        goto put_memory;
    }
    inode->i_flags |= i_flags;
    d_instantiate(path.dentry, inode);
    inode->i_size = size;
    // Unlinked from the start: the last close frees it.
    clear_nlink(inode);
    res = alloc_file(&path, FMODE_WRITE | FMODE_READ, &shmem_file_operations);
    if (IS_ERR(res))
        goto put_path;
    return res;

put_path:
    path_put(&path);
    // The inode went with the dentry; its eviction returned the commitment.
    return res;
put_memory:
    shmem_unacct_size(flags, size);
    return res;
}

struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(name, size, flags, S_PRIVATE);
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(name, size, flags, 0);
}
EXPORT_SYMBOL_GPL(shmem_file_setup);

int shmem_zero_setup(struct vm_area_struct *vma)
{
    loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
    struct file *file = shmem_file_setup("dev/zero", size, vma->vm_flags);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    if (vma->vm_file)
        fput(vma->vm_file);
    vma->vm_file = file;
    vma->vm_ops = &shmem_vm_ops;
    return 0;
}

} // extern "C"
