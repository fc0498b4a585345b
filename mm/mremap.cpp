// Growing, shrinking and moving a region. A move carries the page-table
// entries to the new place instead of copying pages, so the pages keep
// their identity (and their reverse-mapping links).
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/mmu_notifier.h>
#include <tovra/mman.h>
#include <tovra/sched.h>
#include <tovra/security.h>
#include <tovra/capability.h>
#include <tovra/sched/signal.h>
#include <tovra/errno.h>
#include <tovra/rmap.h>
#include <tovra/ksm.h>
#include <x86/pgtable.h>
#include <x86/pgalloc.h>
#include <x86/tlbflush.h>
#include <tovra/highmem.h>
#include <tovra/uaccess.h>
#include "mops_internal.h"

// Entries moved under one pair of page-table locks.
#define LATENCY_LIMIT (64 * PAGE_SIZE)

extern "C" {

// Remaps a range of the caller's address space under mmap_sem held for writing. sys_mremap checks
// the request, then unmaps a tail, extends the region in place, or hands over to move_vma; a fixed
// destination goes through mremap_to first. move_vma creates the new region, has move_page_tables
// carry the entries over in chunks through move_ptes, and unmaps the old range. Growth is charged
// in vma_to_resize, and whoever called it returns that charge on failure. Results are either a
// page-aligned address or a negative error, told apart by the bits below the page size.
static pmd_t *get_old_pmd(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (pgd_none_or_clear_bad(pgd))
        return nullptr;
    pud_t *pud = pud_offset(pgd, addr);
    if (pud_none_or_clear_bad(pud))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud, addr);
    if (pmd_none_or_clear_bad(pmd))
        return nullptr;
    return pmd;
}

// The entry returned may still have no page table under it; move_page_tables tests for that and
// allocates one.
static pmd_t *alloc_new_pmd(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    // The top level is allocated with the directory.
    return pmd_alloc(mm, pud_offset(pgd, addr), addr);
}

// Moves one chunk that lies under a single page table on each side, which is why one lock per side
// is enough. The rmap locks can sleep, so they are taken before the page-table spinlocks.
static void move_ptes(struct vm_area_struct *vma, pmd_t *old_pmd, unsigned long old_addr,
                      unsigned long old_end, struct vm_area_struct *new_vma, pmd_t *new_pmd,
                      unsigned long new_addr, bool need_rmap_locks)
{
    struct mm_struct *mm = vma->vm_mm;
    struct anon_vma *anon_vma = nullptr;
    spinlock_t *old_ptl, *new_ptl;

    // With the rmap locks held, a reverse-mapping walk sees the entry either
    // at its old place or at its new one, never in neither.
    struct address_space *mapping = nullptr;
    if (need_rmap_locks && vma->vm_file) {
        mapping = vma->vm_file->f_mapping;
        mutex_lock(&mapping->i_mmap_mutex);
    }
    if (need_rmap_locks && vma->anon_vma) {
        anon_vma = vma->anon_vma;
        anon_vma_lock_write(anon_vma);
    }

    pte_t *old_pte = pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
    pte_t *new_pte = pte_offset_map(new_pmd, new_addr);
    new_ptl = pte_lockptr(mm, new_pmd);
    // Both ranges can lie under the same page-table lock, which must then be taken only once.
    // sys_mremap's hold on mmap_sem keeps two moves in one address space from taking a pair of
    // locks in opposite orders.
    if (new_ptl != old_ptl)
        spin_lock_nested(new_ptl, SINGLE_DEPTH_NESTING);
    arch_enter_lazy_mmu_mode();

    for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
        // A page never touched has nothing to carry; its new place stays empty as well.
        if (pte_none(*old_pte))
            continue;
        // Fetching and clearing in one step keeps accessed and dirty bits that another CPU may set
        // until the entry is gone.
        pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
        set_pte_at(mm, new_addr, new_pte, mops::move_soft_dirty_pte(pte));
    }
    arch_leave_lazy_mmu_mode();

    if (new_ptl != old_ptl)
        spin_unlock(new_ptl);
    // The loop leaves both pointers one past the last entry, possibly on the next page, so they
    // are stepped back before unmapping. This relies on the chunk holding at least one page.
    pte_unmap(new_pte - 1);
    pte_unmap_unlock(old_pte - 1, old_ptl);
    if (anon_vma)
        anon_vma_unlock_write(anon_vma);
    if (mapping)
        mutex_unlock(&mapping->i_mmap_mutex);
}

// Returns how many bytes from the start were dealt with. Less than len means that a page table
// could not be allocated, and the caller must undo the part that moved.
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
                               struct vm_area_struct *new_vma, unsigned long new_addr,
                               unsigned long len, bool need_rmap_locks)
{
    unsigned long old_end = old_addr + len;
    unsigned long extent;
    // old_addr advances in the loop, so the start is kept for the closing notifier call, which
    // must name the same range as the opening one.
    unsigned long mmun_start = old_addr;

    mmu_notifier_invalidate_range_start(vma->vm_mm, mmun_start, old_end);
    for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
        cond_resched();
        unsigned long next = (old_addr + PMD_SIZE) & PMD_MASK;
        // A boundary that wraps past the top still bounds by the range end.
        extent = next - old_addr;
        if (extent > old_end - old_addr)
            extent = old_end - old_addr;
        pmd_t *old_pmd = get_old_pmd(vma->vm_mm, old_addr);
        // No table here means nothing to move: the stretch counts as done, and no destination
        // table is allocated for it.
        if (!old_pmd)
            continue;
        pmd_t *new_pmd = alloc_new_pmd(vma->vm_mm, new_addr);
        if (!new_pmd)
            break;
        if (pmd_none(*new_pmd) && __pte_alloc(new_vma->vm_mm, new_vma, new_pmd, new_addr))
            break;
        // The two addresses may sit at different offsets within their tables, so the chunk is also
        // cut at the destination's boundary. Otherwise new_pte would run off the end of its table.
        next = (new_addr + PMD_SIZE) & PMD_MASK;
        if (extent > next - new_addr)
            extent = next - new_addr;
        // Short chunks bound the time the spinlocks are held and let cond_resched run between
        // them.
        if (extent > LATENCY_LIMIT)
            extent = LATENCY_LIMIT;
        move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr,
                  need_rmap_locks);
    }
    // A break skips the loop's increment, so old_addr marks where work stopped. With len 0x10000
    // and a stop 0x4000 bytes in, this gives 0x10000 + 0x4000 - 0x10000 = 0x4000.
    unsigned long moved = len + old_addr - old_end;
    if (moved)
        flush_tlb_range(vma, old_end - len, old_addr);
    mmu_notifier_invalidate_range_end(vma->vm_mm, mmun_start, old_end);
    return moved;
}

static long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
                     unsigned long new_len, unsigned long new_addr, bool *locked)
{
    struct mm_struct *mm = vma->vm_mm;
    // A copy is needed because VM_ACCOUNT may be cleared in the region below, and the unmap may
    // free the region itself.
    unsigned long vm_flags = vma->vm_flags;
    unsigned long excess = 0;
    bool split = false;
    bool need_rmap_locks;
    long err = 0;

    // The unmap of the old range below may split up to three pieces.
    if (mm->map_count >= sysctl_max_map_count - 3)
        return -ENOMEM;

    // Merged pages are broken first: the stable tree knows them by their
    // old address.
    err = ksm_madvise(vma, old_addr, old_addr + old_len, MADV_UNMERGEABLE, &vm_flags);
    if (err)
        return err;
    // The new region must show the same offsets: with vm_pgoff 5 and old_addr three pages into the
    // region, it starts at offset 8.
    unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
    // copy_vma takes vma by address and can change it, so the code below must use the pointer as
    // it comes back.
    struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff,
                                              &need_rmap_locks);
    if (!new_vma)
        return -ENOMEM;

    unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len,
                                               need_rmap_locks);
    // After the rollback the variables name the new region, so the unmap and accounting below
    // serve both outcomes. The way back needs no new page tables, as the old ones are still in
    // place.
    if (moved_len < old_len) {
        // Put back what moved and drop the new region instead of the old.
        move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
        vma = new_vma;
        old_len = new_len;
        old_addr = new_addr;
        err = -ENOMEM;
    }

    // The unmap below must not give back a charge the new region keeps.
    if (vm_flags & VM_ACCOUNT) {
        vma->vm_flags &= ~VM_ACCOUNT;
        // Bytes of the region that stay mapped after the unmap. Moving pages 3 to 6 out of a
        // region of pages 0 to 9 leaves 6 pages in excess, in two pieces, so split is set.
        excess = vma->vm_end - vma->vm_start - old_len;
        if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
            split = true;
    }

    // Old and new range are both counted for a moment; restoring the saved peak keeps that overlap
    // from being recorded as real use.
    unsigned long hiwater_vm = mm->hiwater_vm;
    vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)(new_len >> PAGE_SHIFT));

    // If the unmap fails, the region stays without VM_ACCOUNT and no later unmap would return the
    // charge for the excess, so it is returned here.
    if (do_munmap(mm, old_addr, old_len) < 0) {
        vm_unacct_memory((long)(excess >> PAGE_SHIFT));
        excess = 0;
    }
    mm->hiwater_vm = hiwater_vm;

    // With no excess the region is gone and must not be touched. Otherwise the flag goes back on
    // what remains, which after a split includes the piece that follows.
    if (excess) {
        vma->vm_flags |= VM_ACCOUNT;
        if (split)
            vma->vm_next->vm_flags |= VM_ACCOUNT;
    }

    if (vm_flags & VM_LOCKED) {
        mm->locked_vm += new_len >> PAGE_SHIFT;
        *locked = true;
    }
    return err ? err : (long)new_addr;
}

// Unmaps the tail [addr + new_len, addr + old_len) a shrink leaves. A tail
// whose start wraps past the top lies above user space, as do_munmap
// refuses it; in 32 bits it would read as low addresses the caller never
// named.
static int unmap_tail(struct mm_struct *mm, unsigned long addr, unsigned long old_len,
                      unsigned long new_len)
{
    // For example, addr 0xfffff000 plus new_len 0x2000 wraps to 0x1000 in 32 bits.
    if (addr + new_len < addr)
        return -EINVAL;
    return do_munmap(mm, addr + new_len, old_len - new_len);
}

// Finds the region that holds the whole old range and checks that it may reach new_len. The charge
// comes last, so no earlier refusal has anything to undo. *p is written only for accounted
// regions, so callers must start it at 0.
static struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len,
                                            unsigned long new_len, unsigned long *p)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = find_vma(mm, addr);

    // find_vma gives the first region that ends above addr, which may begin after it; addr then
    // lies in a hole.
    if (!vma || vma->vm_start > addr)
        return (struct vm_area_struct *)ERR_PTR(-EFAULT);
    if (vma->vm_flags & VM_HUGETLB)
        return (struct vm_area_struct *)ERR_PTR(-EINVAL);
    // Compared as a distance, because addr + old_len could wrap. A range that spans two regions is
    // refused here too.
    if (old_len > vma->vm_end - addr)
        return (struct vm_area_struct *)ERR_PTR(-EFAULT);

    unsigned long grow = new_len > old_len ? new_len - old_len : 0;
    if (grow) {
        if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
            return (struct vm_area_struct *)ERR_PTR(-EFAULT);
        unsigned long pgoff = vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT);
        // The last page offset must still fit in an unsigned long, or the grown end would map
        // offsets from the start again.
        if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
            return (struct vm_area_struct *)ERR_PTR(-EINVAL);
    }

    if (vma->vm_flags & VM_LOCKED) {
        // In 64 bits: the locked bytes plus the growth may pass 4 GiB.
        u64 locked = ((u64)mm->locked_vm << PAGE_SHIFT) + grow;
        if (locked > (u64)rlimit(RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
            return (struct vm_area_struct *)ERR_PTR(-EAGAIN);
    }

    if (!may_expand_vm(mm, grow >> PAGE_SHIFT))
        return (struct vm_area_struct *)ERR_PTR(-ENOMEM);

    if (vma->vm_flags & VM_ACCOUNT) {
        unsigned long charged = grow >> PAGE_SHIFT;
        if (security_vm_enough_memory_mm(mm, (long)charged))
            return (struct vm_area_struct *)ERR_PTR(-EFAULT);
        *p = charged;
    }
    return vma;
}

// Clears the destination, trims the source, and only then looks up the region, since both unmaps
// can change the region list. A failure after the first unmap leaves the destination unmapped.
static long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
                      unsigned long new_len, bool *locked)
{
    struct mm_struct *mm = current->mm;
    unsigned long charged = 0;
    long ret;

    if (new_addr & ~PAGE_MASK)
        return -EINVAL;
    // The first test keeps TASK_SIZE - new_len from going below zero in the second.
    if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
        return -EINVAL;
    // Overlapping source and destination; distances, since a huge old_len
    // would wrap addr + old_len.
    if (new_addr <= addr && addr - new_addr < new_len)
        return -EINVAL;
    if (addr <= new_addr && new_addr - addr < old_len)
        return -EINVAL;

    ret = do_munmap(mm, new_addr, new_len);
    if (ret)
        return ret;

    if (old_len >= new_len) {
        ret = unmap_tail(mm, addr, old_len, new_len);
        // With equal lengths there is no tail, so an error from the empty unmap is ignored.
        if (ret && old_len != new_len)
            return ret;
        // From here the move is of equal size, and vma_to_resize sees no growth to charge.
        old_len = new_len;
    }

    struct vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged);
    if (IS_ERR(vma))
        return PTR_ERR(vma);

    unsigned long map_flags = MAP_FIXED;
    if (vma->vm_flags & VM_MAYSHARE)
        map_flags |= MAP_SHARED;
    unsigned long got = get_unmapped_area(vma->vm_file, new_addr, new_len,
                                          vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT),
                                          map_flags);
    if (got & ~PAGE_MASK) {
        ret = (long)got;
    } else {
        ret = move_vma(vma, addr, old_len, new_len, new_addr, locked);
        if (!((unsigned long)ret & ~PAGE_MASK))
            return ret;
    }
    vm_unacct_memory((long)charged);
    return ret;
}

// Growing in place needs an end that does not wrap, no following region before that end, and a
// range that get_unmapped_area accepts at a fixed address.
static bool vma_expandable(struct vm_area_struct *vma, unsigned long delta)
{
    unsigned long end = vma->vm_end + delta;
    if (end < vma->vm_end)
        return false;
    if (vma->vm_next && vma->vm_next->vm_start < end)
        return false;
    if (get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED) & ~PAGE_MASK)
        return false;
    return true;
}

long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
                unsigned long flags, unsigned long new_addr)
{
    struct mm_struct *mm = current->mm;
    unsigned long charged = 0;
    bool locked = false;
    long ret = -EINVAL;

    if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE))
        return ret;
    if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
        return ret;
    if (addr & ~PAGE_MASK)
        return ret;
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    // Catches a length of 0 as well as one that wrapped to 0 when rounded up.
    if (!new_len)
        return ret;

    down_write(&mm->mmap_sem);

    if (flags & MREMAP_FIXED) {
        // mremap_to returns its own charge on failure. The local charged stays 0 on this path, so
        // the code at out does not return it twice.
        ret = mremap_to(addr, old_len, new_addr, new_len, &locked);
        goto out;
    }

    // Shrinking, or the same size: the tail goes.
    if (old_len >= new_len) {
        ret = unmap_tail(mm, addr, old_len, new_len);
        if (ret && old_len != new_len)
            goto out;
        ret = (long)addr;
        goto out;
    }

    {
        struct vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged);
        if (IS_ERR(vma)) {
            ret = PTR_ERR(vma);
            goto out;
        }

        // In place, when the old range ends the region and room follows it.
        if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
            long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
            if (vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr)) {
                ret = -ENOMEM;
                goto out;
            }
            vm_stat_account(mm, vma->vm_flags, vma->vm_file, pages);
            if (vma->vm_flags & VM_LOCKED) {
                mm->locked_vm += (unsigned long)pages;
                locked = true;
                // The populate step at the end works from new_addr, which in this case is the
                // unchanged address.
                new_addr = addr;
            }
            ret = (long)addr;
            goto out;
        }

        // The answer when the region cannot grow in place and the caller did not allow a move.
        ret = -ENOMEM;
        if (flags & MREMAP_MAYMOVE) {
            unsigned long map_flags = 0;
            if (vma->vm_flags & VM_MAYSHARE)
                map_flags |= MAP_SHARED;
            new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
                                         vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT),
                                         map_flags);
            if (new_addr & ~PAGE_MASK) {
                ret = (long)new_addr;
                goto out;
            }
            ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked);
        }
    }
out:
    // An aligned address has no low bits set, while -ENOMEM (-12) has 0xff4 there with 4 KiB
    // pages, so this picks out errors.
    if ((unsigned long)ret & ~PAGE_MASK)
        vm_unacct_memory((long)charged);
    up_write(&mm->mmap_sem);
    // Populating can fault pages in and sleep for long, so it waits until mmap_sem is released. It
    // covers only the added part, as the old pages came along with their entries.
    if (locked && new_len > old_len)
        mm_populate(new_addr + old_len, new_len - old_len);
    return ret;
}

} // extern "C"
