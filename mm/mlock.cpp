// Keeping pages resident. A locked region's pages are faulted in and marked
// mlocked, which sends them to the unevictable list; munlock takes the mark
// off again unless another locked region still maps the page. Also the
// population routine behind mlock, locked and populating mmap, brk and
// mremap.
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/writeback.h>
#include <tovra/mman.h>
#include <tovra/sched.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/rmap.h>
#include <tovra/swap.h>
#include <tovra/pagevec.h>
#include <tovra/mm_inline.h>
#include <tovra/vmstat.h>
#include <tovra/cred.h>
#include <tovra/uaccess.h>
#include <tovra/sched/signal.h>
#include <x86/vdso.h>
#include "mops_internal.h"

extern "C" {

bool can_do_mlock(void)
{
    if (capable(CAP_IPC_LOCK))
        return true;
    return rlimit(RLIMIT_MEMLOCK) != 0;
}
EXPORT_SYMBOL(can_do_mlock);

// Caller holds the page lock.
void mlock_vma_page(struct page *page)
{
    if (!TestSetPageMlocked(page)) {
        mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
        count_vm_event(UNEVICTABLE_PGMLOCKED);
        if (!isolate_lru_page(page))
            putback_lru_page(page);
    }
}

// A page leaving its mapping (freed or truncated) loses the mark.
void clear_page_mlock(struct page *page)
{
    if (!TestClearPageMlocked(page))
        return;
    mod_zone_page_state(page_zone(page), NR_MLOCK, -1);
    count_vm_event(UNEVICTABLE_PGCLEARED);
    if (!isolate_lru_page(page))
        putback_lru_page(page);
    else if (PageUnevictable(page))
        count_vm_event(UNEVICTABLE_PGSTRANDED);
}

// Caller holds the zone's lru_lock; takes a reference when it isolates.
static bool __munlock_isolate_lru_page(struct page *page)
{
    if (!PageLRU(page))
        return false;
    struct lruvec *lruvec = mem_cgroup_page_lruvec(page, page_zone(page));
    get_page(page);
    ClearPageLRU(page);
    del_page_from_lru_list(page, lruvec, page_lru(page));
    return true;
}

// The page is isolated and locked: another locked region mapping it keeps
// it mlocked; either way it goes back to the list its state now chooses.
static void __munlock_isolated_page(struct page *page)
{
    int ret = UNMAP_AGAIN;
    if (page_mapcount(page) > 1)
        ret = try_to_munlock(page);
    if (ret != UNMAP_MLOCK)
        count_vm_event(UNEVICTABLE_PGMUNLOCKED);
    putback_lru_page(page);
}

static void __munlock_isolation_failed(struct page *page)
{
    if (PageUnevictable(page))
        count_vm_event(UNEVICTABLE_PGSTRANDED);
    else
        count_vm_event(UNEVICTABLE_PGMUNLOCKED);
}

// Caller holds the page lock. Returns the number of extra sub-pages handled.
unsigned int munlock_vma_page(struct page *page)
{
    WARN_ON_ONCE(!PageLocked(page));
    struct zone *zone = page_zone(page);
    spin_lock(&zone->lru_lock);
    if (TestClearPageMlocked(page)) {
        __mod_zone_page_state(zone, NR_MLOCK, -1);
        if (__munlock_isolate_lru_page(page)) {
            spin_unlock(&zone->lru_lock);
            __munlock_isolated_page(page);
            return 0;
        }
        __munlock_isolation_failed(page);
    }
    spin_unlock(&zone->lru_lock);
    return 0;
}

// Munlocks a batch of pages of one zone, each holding its lookup's
// reference (dropped here): the zone's LRU lock once for the batch, and no
// reverse-map walk for pages mapped once.
static void __munlock_pagevec(struct pagevec *pvec, struct zone *zone)
{
    unsigned nr = pagevec_count(pvec);
    int delta_munlocked = 0;
    int pgrescued = 0;
    struct pagevec pvec_putback;
    pagevec_init(&pvec_putback, 0);

    spin_lock(&zone->lru_lock);
    for (unsigned i = 0; i < nr; i++) {
        struct page *page = pvec->pages[i];
        if (TestClearPageMlocked(page)) {
            delta_munlocked--;
            // Isolated without a reference of its own: the lookup's serves.
            if (PageLRU(page)) {
                struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
                ClearPageLRU(page);
                del_page_from_lru_list(page, lruvec, page_lru(page));
                continue;
            }
            __munlock_isolation_failed(page);
        }
        pagevec_add(&pvec_putback, page);
        pvec->pages[i] = nullptr;
    }
    __mod_zone_page_state(zone, NR_MLOCK, delta_munlocked);
    spin_unlock(&zone->lru_lock);
    pagevec_release(&pvec_putback);

    for (unsigned i = 0; i < nr; i++) {
        struct page *page = pvec->pages[i];
        if (!page)
            continue;
        lock_page(page);
        if (page_mapcount(page) <= 1 && page_evictable(page)) {
            pagevec_add(&pvec_putback, page);
            if (TestClearPageUnevictable(page))
                pgrescued++;
            unlock_page(page);
            continue;
        }
        // The lookup reference stays until the page is unlocked; the
        // put-back consumes one of its own.
        get_page(page);
        __munlock_isolated_page(page);
        unlock_page(page);
        put_page(page);
    }

    if (pagevec_count(&pvec_putback)) {
        count_vm_events(UNEVICTABLE_PGMUNLOCKED, pagevec_count(&pvec_putback));
        __pagevec_lru_add(&pvec_putback);
        count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
    }
}

// Adds to pvec the pages mapped after start, up to the end of start's
// middle entry or end, while they are present, normal and of zone; each
// gets a reference. Returns the address after the last page taken.
static unsigned long __munlock_pagevec_fill(struct pagevec *pvec, struct vm_area_struct *vma,
                                            struct zone *zone, unsigned long start,
                                            unsigned long end)
{
    unsigned long next = (start + PMD_SIZE) & PMD_MASK;
    if (next - 1 < end - 1)
        end = next;
    spinlock_t *ptl;
    // The page at start was just found through this table: it exists.
    pte_t *pte = get_locked_pte(vma->vm_mm, start, &ptl);
    start += PAGE_SIZE;
    if (!pte)
        return start;

    for (pte_t *ptep = pte + 1; start < end; ptep++) {
        pte_t entry = *ptep;
        struct page *page = pte_present(entry) ? vm_normal_page(vma, start, entry) : nullptr;
        if (!page || page_zone(page) != zone)
            break;
        get_page(page);
        start += PAGE_SIZE;
        if (!pagevec_add(pvec, page))
            break;
    }
    pte_unmap_unlock(pte, ptl);
    return start;
}

// Clears VM_LOCKED and munlocks every page the region maps in [start, end),
// in batches of pages of one zone under one page table. Caller holds
// mmap_sem for writing.
void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    vma->vm_flags &= ~VM_LOCKED;
    while (start < end) {
        unsigned int page_mask;
        // get | dump: holes and the zero page come back empty.
        struct page *page = follow_page_mask(vma, start, FOLL_GET | FOLL_DUMP, &page_mask);
        if (page && !IS_ERR(page)) {
            struct pagevec pvec;
            pagevec_init(&pvec, 0);
            pagevec_add(&pvec, page);
            struct zone *zone = page_zone(page);
            start = __munlock_pagevec_fill(&pvec, vma, zone, start, end);
            __munlock_pagevec(&pvec, zone);
        } else {
            start += PAGE_SIZE;
        }
        cond_resched();
    }
}

// Faults in [start, end) of a region. Returns the pages done or an error;
// with nonblocking, a fault may drop mmap_sem (then *nonblocking is 0).
long __mlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                             int *nonblocking)
{
    unsigned long nr_pages = (end - start) >> PAGE_SHIFT;

    // An inaccessible region stays locked without being populated: nothing
    // could read its pages, and pinning them would be refused.
    if (!(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)))
        return (long)nr_pages;

    unsigned int gup_flags = FOLL_TOUCH | FOLL_MLOCK | FOLL_FORCE;
    // Break copy-on-write now, so that the later write needs no fault.
    if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
        gup_flags |= FOLL_WRITE;
    return __get_user_pages(current, vma->vm_mm, start, nr_pages, gup_flags, nullptr, nullptr,
                            nonblocking);
}

static int __mlock_posix_error_return(long retval)
{
    if (retval == -EFAULT)
        return -ENOMEM;
    if (retval == -ENOMEM)
        return -EAGAIN;
    return (int)retval;
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
    struct mm_struct *mm = current->mm;
    struct vm_area_struct *vma = nullptr;
    unsigned long end = start + len;
    unsigned long nend;
    int locked = 0;
    long ret = 0;

    for (unsigned long nstart = start; nstart < end; nstart = nend) {
        // A fault that dropped mmap_sem ends the region's walk: look again.
        if (!locked) {
            locked = 1;
            down_read(&mm->mmap_sem);
            vma = find_vma(mm, nstart);
        } else if (nstart >= vma->vm_end) {
            vma = vma->vm_next;
        }
        if (!vma || vma->vm_start >= end)
            break;
        nend = end < vma->vm_end ? end : vma->vm_end;
        if (vma->vm_flags & (VM_IO | VM_PFNMAP))
            continue;
        if (nstart < vma->vm_start)
            nstart = vma->vm_start;
        ret = __mlock_vma_pages_range(vma, nstart, nend, &locked);
        if (ret < 0) {
            if (ignore_errors) {
                ret = 0;
                continue;
            }
            ret = __mlock_posix_error_return(ret);
            break;
        }
        nend = nstart + (unsigned long)ret * PAGE_SIZE;
        ret = 0;
    }
    if (locked)
        up_read(&mm->mmap_sem);
    return (int)ret;
}

static int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev,
                       unsigned long start, unsigned long end, unsigned long newflags)
{
    struct mm_struct *mm = vma->vm_mm;
    int ret = 0;

    if (newflags == vma->vm_flags || (vma->vm_flags & VM_SPECIAL) || (vma->vm_flags & VM_HUGETLB) ||
        vma == get_gate_vma(current->mm))
        goto out;

    ret = mops::merge_or_split(mm, &vma, prev, start, end, newflags);
    if (ret)
        goto out;

    {
        unsigned long nr_pages = (end - start) >> PAGE_SHIFT;
        bool lock = newflags & VM_LOCKED;
        if (lock) {
            mm->locked_vm += nr_pages;
            // Pages are faulted in later, by __mm_populate.
            vma->vm_flags = newflags;
        } else {
            mm->locked_vm -= nr_pages;
            munlock_vma_pages_range(vma, start, end);
        }
    }
out:
    *prev = vma;
    return ret;
}

static int do_mlock(unsigned long start, size_t len, int on)
{
    unsigned long end = start + len;
    int error = 0;

    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    struct vm_area_struct *vma = find_vma(current->mm, start);
    if (!vma || vma->vm_start > start)
        return -ENOMEM;

    struct vm_area_struct *prev = vma->vm_prev;
    if (start > vma->vm_start)
        prev = vma;

    for (unsigned long nstart = start;;) {
        unsigned long newflags = vma->vm_flags & ~VM_LOCKED;
        if (on)
            newflags |= VM_LOCKED;
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            break;
        nstart = tmp;
        if (nstart < prev->vm_end)
            nstart = prev->vm_end;
        if (nstart >= end)
            break;
        vma = prev->vm_next;
        if (!vma || vma->vm_start != nstart) {
            error = -ENOMEM;
            break;
        }
    }
    return error;
}

// Rounds [start, start + len) out to whole pages. A length that wraps on
// the way reaches past the top of the address space: false, as an end
// that wraps is.
static bool round_to_pages(unsigned long *start, size_t *len)
{
    size_t sum = *len + (*start & ~PAGE_MASK);
    size_t rounded = PAGE_ALIGN(sum);
    if (sum < *len || rounded < sum)
        return false;
    *len = rounded;
    *start &= PAGE_MASK;
    return true;
}

long sys_mlock(unsigned long start, size_t len)
{
    struct mm_struct *mm = current->mm;
    int error;

    if (!can_do_mlock())
        return -EPERM;
    lru_add_drain_all();

    if (!round_to_pages(&start, &len))
        return -EINVAL;
    unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;

    down_write(&mm->mmap_sem);
    unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
    if (locked <= lock_limit || capable(CAP_IPC_LOCK))
        error = do_mlock(start, len, 1);
    else
        error = -ENOMEM;
    up_write(&mm->mmap_sem);
    if (!error)
        error = __mm_populate(start, len, 0);
    return error;
}

long sys_munlock(unsigned long start, size_t len)
{
    struct mm_struct *mm = current->mm;

    if (!round_to_pages(&start, &len))
        return -EINVAL;
    down_write(&mm->mmap_sem);
    int ret = do_mlock(start, len, 0);
    up_write(&mm->mmap_sem);
    return ret;
}

static int do_mlockall(int flags)
{
    struct mm_struct *mm = current->mm;

    if (flags & MCL_FUTURE)
        mm->def_flags |= VM_LOCKED;
    else
        mm->def_flags &= ~VM_LOCKED;
    if (flags == MCL_FUTURE)
        return 0;

    struct vm_area_struct *prev = nullptr;
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = prev->vm_next) {
        unsigned long newflags = vma->vm_flags & ~VM_LOCKED;
        if (flags & MCL_CURRENT)
            newflags |= VM_LOCKED;
        // Errors are ignored: every region is tried.
        (void)mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
        cond_resched();
    }
    return 0;
}

long sys_mlockall(int flags)
{
    struct mm_struct *mm = current->mm;
    int ret;

    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE)))
        return -EINVAL;
    if (!can_do_mlock())
        return -EPERM;
    if (flags & MCL_CURRENT)
        lru_add_drain_all();

    unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
    down_write(&mm->mmap_sem);
    ret = -ENOMEM;
    if (!(flags & MCL_CURRENT) || mm->total_vm <= lock_limit || capable(CAP_IPC_LOCK))
        ret = do_mlockall(flags);
    up_write(&mm->mmap_sem);
    if (!ret && (flags & MCL_CURRENT))
        mm_populate(0, TASK_SIZE);
    return ret;
}

long sys_munlockall(void)
{
    struct mm_struct *mm = current->mm;
    down_write(&mm->mmap_sem);
    int ret = do_mlockall(0);
    up_write(&mm->mmap_sem);
    return ret;
}

} // extern "C"

// Per-user accounting of locked shared-memory segments.
extern "C" {

DEFINE_SPINLOCK(shmlock_user_lock);

// Pages of size bytes, rounded up without wrapping.
static unsigned long shm_pages(size_t size)
{
    return (size >> PAGE_SHIFT) + ((size & ~PAGE_MASK) != 0);
}

// 1 when size more bytes may be locked for user (a reference on user is
// then held), else 0.
int user_shm_lock(size_t size, struct user_struct *user)
{
    unsigned long locked = shm_pages(size);
    unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK);
    int allowed = 0;

    if (lock_limit == RLIM_INFINITY)
        allowed = 1;
    lock_limit >>= PAGE_SHIFT;
    spin_guard g(&shmlock_user_lock);
    if (!allowed && locked + user->locked_shm > lock_limit && !capable(CAP_IPC_LOCK))
        return 0;
    get_uid(user);
    user->locked_shm += locked;
    return 1;
}

void user_shm_unlock(size_t size, struct user_struct *user)
{
    {
        spin_guard g(&shmlock_user_lock);
        user->locked_shm -= shm_pages(size);
    }
    free_uid(user);
}

} // extern "C"
