// Non-linear file mappings: remap_file_pages rearranges which file pages
// appear where inside one shared file mapping. The region becomes
// non-linear (on the file's non-linear list instead of its interval tree)
// and each rearranged slot holds a file entry with the page offset until a
// fault reads that page in.
#include <tovra/mm.h>
#include <tovra/mmu_notifier.h>
#include <tovra/mman.h>
#include <tovra/fs.h>
#include <tovra/file.h>
#include <tovra/pagemap.h>
#include <tovra/backing-dev.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/writeback.h>
#include <tovra/highmem.h>
#include <tovra/sched.h>
#include <tovra/syscalls.h>
#include <tovra/export.h>
#include <tovra/errno.h>
#include <x86/pgtable.h>

namespace {

// Whatever the slot held goes: a page loses this mapping (its dirty bit
// moves to it), a swap slot its reference.
void zap_pte(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
    pte_t pte = *ptep;
    if (pte_present(pte)) {
        pte = ptep_clear_flush(vma, addr, ptep);
        struct page *page = vm_normal_page(vma, addr, pte);
        if (page) {
            if (pte_dirty(pte))
                set_page_dirty(page);
            update_hiwater_rss(mm);
            dec_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES);
            page_remove_rmap(page);
            page_cache_release(page);
        }
        return;
    }
    if (!pte_file(pte)) {
        update_hiwater_rss(mm);
        swp_entry_t entry = pte_to_swp_entry(pte);
        if (non_swap_entry(entry)) {
            if (is_migration_entry(entry)) {
                struct page *page = migration_entry_to_page(entry);
                dec_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES);
            }
        } else {
            free_swap_and_cache(entry);
            dec_mm_counter(mm, MM_SWAPENTS);
        }
    }
    pte_clear(mm, addr, ptep);
}

int install_file_pte(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
                     pgoff_t pgoff)
{
    spinlock_t *ptl;
    pte_t *pte = get_locked_pte(mm, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    if (!pte_none(*pte))
        zap_pte(mm, vma, addr, pte);
    set_pte_at(mm, addr, pte, pgoff_to_pte(pgoff));
    pte_unmap_unlock(pte, ptl);
    return 0;
}

} // namespace

extern "C" {

int generic_file_remap_pages(struct vm_area_struct *vma, unsigned long addr, unsigned long size,
                             pgoff_t pgoff)
{
    struct mm_struct *mm = vma->vm_mm;
    for (; size; size -= PAGE_SIZE, addr += PAGE_SIZE, pgoff++) {
        int err = install_file_pte(mm, vma, addr, pgoff);
        if (err)
            return err;
    }
    return 0;
}
EXPORT_SYMBOL(generic_file_remap_pages);

long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
                          unsigned long pgoff, unsigned long flags)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma;
    unsigned long vm_flags = 0;
    bool has_write_lock = false;
    long err = -EINVAL;

    if (prot)
        return err;
    start &= PAGE_MASK;
    size &= PAGE_MASK;
    if (start + size <= start)
        return err;
    if (pgoff + (size >> PAGE_SHIFT) < pgoff)
        return err;

    down_read(&mm->mmap_sem);
retry:
    vma = find_vma(mm, start);
    if (!vma || !(vma->vm_flags & VM_SHARED) || !vma->vm_ops || !vma->vm_ops->remap_pages ||
        start < vma->vm_start || start + size > vma->vm_end)
        goto out;

    if (!(vma->vm_flags & VM_NONLINEAR)) {
        // The reclaim cursor of non-linear regions lives there.
        if (vma->vm_private_data)
            goto out;
        if (pgoff == linear_page_index(vma, start)) {
            err = 0;
            goto out;
        }
        if (!has_write_lock)
            goto get_write_lock;
        struct address_space *mapping = vma->vm_file->f_mapping;
        if (mapping_cap_account_dirty(mapping)) {
            // Dirty tracking write-protects through the interval tree,
            // which a non-linear region leaves: emulate with a linear
            // region of its own.
            flags &= MAP_NONBLOCK;
            struct file *file = vma->vm_file;
            struct file *prfile = vma->vm_prfile;
            vm_flags = vma->vm_flags;
            get_file(file);
            if (prfile)
                get_file(prfile);
            unsigned long addr = mmap_region(file, start, size, vm_flags, pgoff);
            fput(file);
            if (IS_ERR_VALUE(addr)) {
                err = (long)addr;
            } else {
                err = 0;
                struct vm_area_struct *nvma = find_vma(mm, addr);
                if (prfile && nvma && !nvma->vm_prfile) {
                    // The new region keeps the stacked file, with the
                    // reference taken above.
                    nvma->vm_prfile = prfile;
                    prfile = nullptr;
                }
            }
            if (prfile)
                fput(prfile);
            goto out_freed;
        }
        mutex_lock(&mapping->i_mmap_mutex);
        vma->vm_flags |= VM_NONLINEAR;
        vma_interval_tree_remove(vma, &mapping->i_mmap);
        list_add_tail(&vma->shared.nonlinear, &mapping->i_mmap_nonlinear);
        mutex_unlock(&mapping->i_mmap_mutex);
    }

    if (vma->vm_flags & VM_LOCKED) {
        // The pages mapped there so far are no longer locked by it.
        unsigned long saved_flags = vma->vm_flags;
        if (!has_write_lock)
            goto get_write_lock;
        munlock_vma_pages_range(vma, start, start + size);
        vma->vm_flags = saved_flags;
    }

    mmu_notifier_invalidate_range_start(mm, start, start + size);
    err = vma->vm_ops->remap_pages(vma, start, size, pgoff);
    mmu_notifier_invalidate_range_end(mm, start, start + size);

out:
    if (vma)
        vm_flags = vma->vm_flags;
out_freed:
    if (has_write_lock)
        up_write(&mm->mmap_sem);
    else
        up_read(&mm->mmap_sem);
    if (!err && ((vm_flags & VM_LOCKED) || !(flags & MAP_NONBLOCK)))
        (void)__mm_populate(start, size, 1);
    return err;

get_write_lock:
    up_read(&mm->mmap_sem);
    down_write(&mm->mmap_sem);
    has_write_lock = true;
    goto retry;
}

} // extern "C"
