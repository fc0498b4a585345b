// Advice about a range: access-pattern hints kept as region flags, fork and
// dump control, prefetching, dropping anonymous contents, hole punching in
// shared files, and (for tests of memory-failure handling) poisoning pages.
#include <tovra/blkdev.h>
#include <tovra/fs.h>
#include <tovra/file.h>
#include <tovra/pagemap.h>
#include <tovra/fs_readahead.h>
#include <tovra/backing-dev.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/highmem.h>
#include <tovra/mman.h>
#include <tovra/sched.h>
#include <tovra/capability.h>
#include <tovra/syscalls.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/swap.h>
#include <tovra/rmap.h>
#include <tovra/ksm.h>
#include <tovra/mutex.h>
#include "mops_internal.h"

extern "C" {

// Flag advice: an -ENOMEM of the merge or split reads as -EAGAIN.
static long madvise_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev,
                             unsigned long start, unsigned long end, int behavior)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long new_flags = vma->vm_flags;
    int error = 0;

    // The two read-pattern flags exclude each other, so SEQUENTIAL and RANDOM clear the opposite
    // flag before setting their own, and NORMAL clears both. Advice without a case here leaves the
    // flags alone and ends as a successful no-op.
    switch (behavior) {
    case MADV_NORMAL:
        new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
        break;
    case MADV_SEQUENTIAL:
        new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
        break;
    case MADV_RANDOM:
        new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
        break;
    case MADV_DONTFORK:
        new_flags |= VM_DONTCOPY;
        break;
    case MADV_DOFORK:
        // A VM_IO region keeps its VM_DONTCOPY: its pages stand for device memory, so user space
        // may not ask for them to be copied into a child.
        if (vma->vm_flags & VM_IO) {
            error = -EINVAL;
            goto out;
        }
        new_flags &= ~VM_DONTCOPY;
        break;
    case MADV_DONTDUMP:
        new_flags |= VM_DONTDUMP;
        break;
    case MADV_DODUMP:
        if (new_flags & VM_SPECIAL) {
            error = -EINVAL;
            goto out;
        }
        new_flags &= ~VM_DONTDUMP;
        break;
    case MADV_MERGEABLE:
    case MADV_UNMERGEABLE:
        // KSM gets a pointer to new_flags and edits that copy, so its flag change goes through the
        // same merge or split below instead of being written to the region directly.
        error = ksm_madvise(vma, start, end, behavior, &new_flags);
        if (error)
            goto out;
        break;
    default:
        break;
    }

    // Nothing to change means no split. prev must still name this region, because sys_madvise
    // continues from prev->vm_next.
    if (new_flags == vma->vm_flags) {
        *prev = vma;
        goto out;
    }

    // vma is passed by address because the merge or split may leave a different region covering
    // [start, end). The flags are therefore written through vma only after this call has
    // succeeded; writing them earlier would mark the whole unsplit region.
    error = mops::merge_or_split(mm, &vma, prev, start, end, new_flags);
    if (error)
        goto out;
    vma->vm_flags = new_flags;
out:
    // The caller of the system call reads -ENOMEM as "part of the range is unmapped", so a
    // shortage of memory, from KSM as well, is reported by a different code.
    if (error == -ENOMEM)
        error = -EAGAIN;
    return error;
}

// Starts reading every swapped-out page of the range into the swap cache.
static int swapin_walk_pmd_entry(pmd_t *pmd, unsigned long start, unsigned long end,
                                 struct mm_walk *walk)
{
    struct vm_area_struct *vma = (struct vm_area_struct *)walk->private_;
    if (pmd_none_or_clear_bad(pmd))
        return 0;
    // The test is != and not <, so it relies on start and end both being page aligned, which
    // sys_madvise ensures by checking start and rounding the length.
    for (unsigned long index = start; index != end; index += PAGE_SIZE) {
        // Read without the lock: a stale entry only costs a useless read.
        pte_t *orig_pte = pte_offset_map(pmd, index);
        pte_t pte = *orig_pte;
        // The entry is copied and its mapping dropped before the swap read starts, since that read
        // may allocate and sleep.
        pte_unmap(orig_pte);
        if (pte_present(pte) || pte_none(pte) || pte_file(pte))
            continue;
        swp_entry_t entry = pte_to_swp_entry(pte);
        // Migration and poison markers share the swap entry format but name no swap slot, so there
        // is nothing to read for them.
        if (unlikely(non_swap_entry(entry)))
            continue;
        // The reference returned is dropped at once: the swap cache holds the page, and a later
        // fault finds it there.
        struct page *page = read_swap_cache_async(entry, GFP_HIGHUSER_MOVABLE, vma, index);
        if (page)
            put_page(page);
    }
    return 0;
}

static void force_swapin_readahead(struct vm_area_struct *vma, unsigned long start,
                                   unsigned long end)
{
    struct mm_walk walk = {};
    walk.mm = vma->vm_mm;
    walk.pmd_entry = swapin_walk_pmd_entry;
    walk.private_ = vma;
    walk_page_range(start, end, &walk);
    // Newly read pages wait in a per-CPU batch; draining it puts them on the LRU lists now.
    lru_add_drain();
}

// tmpfs pages of the range that are out on swap (swap entries in the
// file's tree) start coming back into the swap cache.
static void force_shm_swapin_readahead(struct vm_area_struct *vma, unsigned long start,
                                       unsigned long end, struct address_space *mapping)
{
    for (; start < end; start += PAGE_SIZE) {
        // Offset in the file, in pages: with vm_pgoff 16 and start two pages into the region, the
        // index is 18.
        pgoff_t index = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
        struct page *page = find_get_page(mapping, index);
        // The lookup gives a page with a reference, null, or a swap entry disguised as a pointer.
        // Only the first needs put_page; the last must not be dereferenced as a page.
        if (!radix_tree_exceptional_entry(page)) {
            if (page)
                put_page(page);
            continue;
        }
        swp_entry_t swap = radix_to_swp_entry(page);
        page = read_swap_cache_async(swap, GFP_HIGHUSER_MOVABLE, nullptr, 0);
        if (page)
            put_page(page);
    }
    lru_add_drain();
}

// Three sources are told apart: no file means anonymous memory on swap, a swap-backed mapping
// means tmpfs, and anything else is read into the page cache. Reads are only started, and since
// this is a hint a failed readahead is not reported.
static long madvise_willneed(struct vm_area_struct *vma, struct vm_area_struct **prev,
                             unsigned long start, unsigned long end)
{
    *prev = vma;
    struct file *file = vma->vm_file;
    if (!file) {
        force_swapin_readahead(vma, start, end);
        return 0;
    }
    struct address_space *mapping = file->f_mapping;
    if (mapping->backing_dev_info->capabilities & BDI_CAP_SWAP_BACKED) {
        force_shm_swapin_readahead(vma, start, end, mapping);
        return 0;
    }
    // Execute-in-place files are mapped straight from their storage, so there is no page cache to
    // fill.
    if (mapping->a_ops && mapping->a_ops->get_xip_mem)
        return 0;
    pgoff_t first = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    if (end > vma->vm_end)
        end = vma->vm_end;
    // last is exclusive. With vm_pgoff 10 and a range covering pages 2 to 4 of the region, first
    // is 12, last is 15 and three pages are requested.
    pgoff_t last = ((end - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    (void)force_page_cache_readahead(mapping, file, first, last - first);
    return 0;
}

// Only page table entries are dropped; the region and its flags stay, which is why holding
// mmap_sem for reading is enough. The next touch of a private anonymous page finds zeroes.
static long madvise_dontneed(struct vm_area_struct *vma, struct vm_area_struct **prev,
                             unsigned long start, unsigned long end)
{
    *prev = vma;
    // Locked pages must stay resident, and huge page and raw frame mappings are not handled by
    // this kind of zap.
    if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
        return -EINVAL;
    if (unlikely(vma->vm_flags & VM_NONLINEAR)) {
        // The entries keep their file offsets.
        struct zap_details details = {};
        details.nonlinear_vma = vma;
        details.last_index = ULONG_MAX;
        zap_page_range(vma, start, end - start, &details);
    } else {
        zap_page_range(vma, start, end - start, nullptr);
    }
    return 0;
}

static long madvise_remove(struct vm_area_struct *vma, struct vm_area_struct **prev,
                           unsigned long start, unsigned long end)
{
    // The hole punch drops mmap_sem: the caller looks the region up afresh.
    *prev = nullptr;
    if (vma->vm_flags & (VM_LOCKED | VM_NONLINEAR | VM_HUGETLB))
        return -EINVAL;
    struct file *file = vma->vm_file;
    if (!file || !file->f_mapping || !file->f_mapping->host)
        return -EINVAL;
    // Both bits are required: a hole changes the file for everyone, so a private mapping or a
    // read-only shared one gets -EACCES.
    if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
        return -EACCES;
    // The page offset is widened before the shift. With 4 KB pages, vm_pgoff 3 and start 0x2000
    // into the region give 0x2000 + 0x3000 = 0x5000.
    loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
    // The region may go while mmap_sem is released; its files stay.
    vma_do_get_file(vma);
    // The copy is taken while mmap_sem still protects the region, after its files got their extra
    // references. vma_do_fput works on this copy because vma may already be freed by then.
    struct vm_area_struct saved = *vma;
    struct mm_struct *mm = vma->vm_mm;
    up_read(&mm->mmap_sem);
    int error = do_fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset,
                             (loff_t)(end - start));
    vma_do_fput(&saved);
    // Retaken on failure too, because sys_madvise releases the lock on every path out of its loop.
    down_read(&mm->mmap_sem);
    return error;
}

static long madvise_vma(struct vm_area_struct *vma, struct vm_area_struct **prev,
                        unsigned long start, unsigned long end, int behavior)
{
    switch (behavior) {
    case MADV_REMOVE:
        return madvise_remove(vma, prev, start, end);
    case MADV_WILLNEED:
        return madvise_willneed(vma, prev, start, end);
    case MADV_DONTNEED:
        return madvise_dontneed(vma, prev, start, end);
    default:
        return madvise_behavior(vma, prev, start, end, behavior);
    }
}

static bool madvise_behavior_valid(int behavior)
{
    switch (behavior) {
    case MADV_NORMAL:
    case MADV_RANDOM:
    case MADV_SEQUENTIAL:
    case MADV_WILLNEED:
    case MADV_DONTNEED:
    case MADV_REMOVE:
    case MADV_DONTFORK:
    case MADV_DOFORK:
    case MADV_MERGEABLE:
    case MADV_UNMERGEABLE:
    case MADV_DONTDUMP:
    case MADV_DODUMP:
        return true;
    default:
        return false;
    }
}

// The three listed kinds leave the region structures alone and share the lock; flag advice may
// split or merge regions and needs it exclusively. MADV_REMOVE has to stay in the shared group,
// since madvise_remove releases and retakes the lock as a reader.
static bool madvise_need_mmap_write(int behavior)
{
    switch (behavior) {
    case MADV_REMOVE:
    case MADV_WILLNEED:
    case MADV_DONTNEED:
        return false;
    default:
        return true;
    }
}

static long madvise_hwpoison(int behavior, unsigned long start, unsigned long end)
{
    // One page at a time machine-wide: two callers poisoning one page would
    // each hold a reference while the other's handler counts the users, and
    // both would fail it as still in use (and kill the mappers).
    static DEFINE_MUTEX(inject_mutex);
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    while (start < end) {
        // The guard lives for one turn of the loop, so another caller can get in between two
        // pages.
        mutex_guard g(&inject_mutex);
        struct page *p;
        int ret = get_user_pages_fast(start, 1, 0, &p);
        if (ret != 1)
            return ret;
        // The size is read while our reference still pins the page, before a handler takes that
        // reference over. A huge page counts as one step: order 9 with 4 KB pages is 2 MB.
        unsigned long step = PAGE_SIZE << compound_order(compound_head(p));
        if (PageHWPoison(p)) {
            put_page(p);
        } else if (behavior == MADV_SOFT_OFFLINE) {
            pr_info("Soft offlining page %#lx at %#lx\n", page_to_pfn(p), start);
            // The reference goes over to soft offlining.
            if (int err = soft_offline_page(p, MF_COUNT_INCREASED))
                return err;
        } else {
            pr_info("Injecting memory failure for page %#lx at %#lx\n", page_to_pfn(p), start);
            // The reference goes over to memory-failure handling, which
            // keeps it for a poisoned page.
            memory_failure(page_to_pfn(p), 0, MF_COUNT_INCREASED);
        }
        start += step;
    }
    return 0;
}

long sys_madvise(unsigned long start, size_t len_in, int behavior)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma, *prev;
    int unmapped_error = 0;
    long error = -EINVAL;

    // Poisoning is handled before mmap_sem is taken, because looking up the user page may take
    // that lock itself.
    if (behavior == MADV_HWPOISON || behavior == MADV_SOFT_OFFLINE)
        return madvise_hwpoison(behavior, start, start + len_in);
    if (!madvise_behavior_valid(behavior))
        return error;
    if (start & ~PAGE_MASK)
        return error;
    // Rounds up to whole pages: with 4 KB pages, 5000 + 4095 = 9095, which masks down to 8192.
    size_t len = (len_in + ~PAGE_MASK) & PAGE_MASK;
    // A length that rounds to 0 wrapped.
    if (len_in && !len)
        return error;
    unsigned long end = start + len;
    if (end < start)
        return error;
    error = 0;
    if (end == start)
        return error;

    bool write = madvise_need_mmap_write(behavior);
    if (write)
        down_write(&mm->mmap_sem);
    else
        down_read(&mm->mmap_sem);

    // One plug batches the readahead of every region.
    struct blk_plug plug;
    blk_start_plug(&plug);
    vma = find_vma_prev(mm, start, &prev);
    // When start lies inside vma, a split there leaves the head of vma as the predecessor of the
    // advised part, so prev has to be vma itself.
    if (vma && start > vma->vm_start)
        prev = vma;

    for (;;) {
        error = -ENOMEM;
        if (!vma)
            break;
        // A hole: the advice still applies to what is mapped, then -ENOMEM.
        if (start < vma->vm_start) {
            unmapped_error = -ENOMEM;
            start = vma->vm_start;
            if (start >= end)
                break;
        }
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        error = madvise_vma(vma, &prev, start, tmp, behavior);
        if (error)
            break;
        start = tmp;
        // A merge can make prev reach past tmp. Its end is then the next address to handle, so the
        // loop does not go over the merged part again.
        if (prev && start < prev->vm_end)
            start = prev->vm_end;
        error = unmapped_error;
        if (start >= end)
            break;
        // A null prev comes from madvise_remove, which let go of the lock: old region pointers may
        // be stale, so the next one is found by address.
        vma = prev ? prev->vm_next : find_vma(mm, start);
    }
    blk_finish_plug(&plug);

    if (write)
        up_write(&mm->mmap_sem);
    else
        up_read(&mm->mmap_sem);
    return error;
}

} // extern "C"
