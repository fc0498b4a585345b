// User page tables: their levels and split locks, resident counters, the
// fault paths that fill entries (zero-fill, the shared zero page,
// copy-on-write, file pages through a region's fault operation), copying
// entries at fork, unmapping through the MMU gather, and the direct
// insertion of pages and raw frames for drivers.
#include <tovra/uprobes.h>
#include <tovra/memcontrol.h>
#include <tovra/delayacct.h>
#include <tovra/hugetlb.h>
#include <tovra/mm.h>
#include <tovra/mmu_notifier.h>
#include <tovra/mm_types.h>
#include <tovra/mman.h>
#include <tovra/sched.h>
#include <tovra/highmem.h>
#include <tovra/slab.h>
#include <tovra/rmap.h>
#include <tovra/ksm.h>
#include <tovra/swap.h>
#include <tovra/vmstat.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/spinlock.h>
#include <tovra/rwsem.h>
#include <tovra/jiffies.h>
#include <tovra/uaccess.h>
#include <tovra/pagefault.h>
#include <tovra/vmalloc.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/writeback.h>
#include <x86/pgalloc.h>
#include <x86/tlbflush.h>
#include <x86/pgtable.h>
#include <x86/pat.h>
#include <tovra/swap.h>
#include <tovra/swapops.h>
#include <tovra/migrate.h>

// Fills, copies and tears down user page-table entries on x86 with 64-bit entries. A fault enters
// at handle_mm_fault, which builds missing tables, reads the entry without its lock and picks a
// handler by what it holds; the handler locks the entry again and goes on only if it has not
// changed. Fork walks the parent's and the child's tables in step. Unmapping clears entries under
// the same lock but hands the pages to a gather, which flushes the TLB before it frees them.
// Faults count resident pages in a per-task cache, which sync_mm_rss folds into the shared
// counters.
extern "C" char empty_zero_page[];

// ---- Globals -----------------------------------------------------------------------------

extern "C" {
// Frame number of empty_zero_page; it reads as 0 until init_zero_pfn has run among the core
// initcalls.
unsigned long zero_pfn;
int randomize_va_space = 2;
// Slab cache from which ptlock_alloc takes one spinlock per page-table page. ptlock_cache_init
// must run before the first user table page is constructed.
struct kmem_cache *page_ptl_cachep;

static int __init disable_randmaps(char *s)
{
    (void)s;
    randomize_va_space = 0;
    // A setup handler returns 1 to say that it consumed the option.
    return 1;
}
__setup("norandmaps", disable_randmaps);

static int __init init_zero_pfn(void)
{
    zero_pfn = page_to_pfn(virt_to_page(empty_zero_page));
    return 0;
}
core_initcall(init_zero_pfn);
}

namespace {

// The event count is compared before it is incremented. Starting from 0, the first 65 faults read
// 0 to 64 and leave the cache alone; the 66th reads 65 and folds it in.
constexpr int TASK_RSS_EVENTS_THRESH = 64;

// True for a private region that may become writable. VM_MAYWRITE is tested rather than VM_WRITE,
// because a region that is read-only now can gain write permission later through mprotect, and its
// pages must be copy-on-write by then.
bool is_cow(unsigned long flags)
{
    return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
}

// A written entry of a region that may be written gets the write bit.
pte_t maybe_mkwrite(pte_t pte, struct vm_area_struct *vma)
{
    // A write can be forced on a region without VM_WRITE, for example by ptrace. The copy is then
    // made, but the entry stays read-only, so the process itself still cannot write there.
    if (likely(vma->vm_flags & VM_WRITE))
        pte = pte_mkwrite(pte);
    return pte;
}

// Sets the dirty bit and the soft-dirty bit together. User space can clear and read back the
// second one to learn which pages were written since, so a path that set only the first would hide
// a write from it.
pte_t mkdirty_soft(pte_t pte)
{
    return pte_mksoft_dirty(pte_mkdirty(pte));
}

// File page behind an address when the region maps the file in order. With vm_start 0x10000,
// vm_pgoff 5 and address 0x12345, the distance 0x2345 shifts down to 2, which gives page 7.
unsigned long linear_index(struct vm_area_struct *vma, unsigned long address)
{
    return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

// An entry read without its lock: the two halves must belong together,
// though the value may be stale. Every decision made on it is checked
// again under the lock.
pte_t read_pte_once(pte_t *ptep)
{
    volatile u32 *p = (volatile u32 *)ptep;
    u32 lo, hi;
    // An entry is 64 bits wide but each load here is 32, so the words are read low, high and low
    // again. If the low word changed in between, the high word may belong to a different entry and
    // the loop starts over.
    do {
        lo = p[0];
        smp_rmb();
        hi = p[1];
        smp_rmb();
    } while (lo != p[0]);
    return __pte(((u64)hi << 32) | lo);
}

// read_pte_at's body, inline in the fault handler.
__always_inline pte_t read_pte_entry(pmd_t *pmd, unsigned long address)
{
    // A table page in high memory has no permanent kernel address and is mapped just for the read.
    // A low-memory table is read through its linear address, which saves the mapping.
    struct page *table = pmd_page(*pmd);
    if (!PageHighMem(table))
        return read_pte_once((pte_t *)lowmem_page_address(table) + pte_index(address));
    pte_t *base = (pte_t *)kmap_atomic_brief(table);
    pte_t entry = read_pte_once(base + pte_index(address));
    kunmap_atomic_brief(base);
    return entry;
}

} // namespace

// The caller must have found a table in pmd beforehand, because the table page is taken from it
// without a check. The value returned may be out of date by the time it is used.
extern "C" pte_t read_pte_at(pmd_t *pmd, unsigned long address)
{
    return read_pte_entry(pmd, address);
}

namespace {

void init_rss_vec(int *rss)
{
    memset(rss, 0, sizeof(int) * NR_MM_COUNTERS);
}

// Adds changes collected under a page-table lock straight to the shared counters. When mm is the
// current task's own, its cached changes are folded in first; zero slots skip the atomic add.
void add_mm_rss_vec(struct mm_struct *mm, int *rss)
{
    if (current->mm == mm)
        sync_mm_rss(mm);
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        if (rss[i])
            add_mm_counter(mm, i, rss[i]);
}

void inc_mm_counter_fast(struct mm_struct *mm, int member)
{
    add_mm_counter_fast(mm, member, 1);
}

void dec_mm_counter_fast(struct mm_struct *mm, int member)
{
    add_mm_counter_fast(mm, member, -1);
}

// Called on each fault to bound how far the shared counters can lag behind. Another task's cache
// is left alone, because its owner updates it without locks or atomics.
void check_sync_rss_stat(struct task_struct *task)
{
    if (unlikely(task != current))
        return;
    if (unlikely(task->rss_stat.events++ > TASK_RSS_EVENTS_THRESH))
        sync_mm_rss(task->mm);
}

// The page may lie in high memory, so callers reach its contents through kmap_atomic or
// copy_highpage. Ask for a zeroed page unless all of it will be overwritten, or old memory
// contents would show up in user space.
struct page *alloc_user_page(bool zeroed)
{
    return alloc_page(GFP_HIGHUSER_MOVABLE | (zeroed ? __GFP_ZERO : 0));
}

// The pages a gather freed; an unmapped page also leaves the swap cache.
void free_gathered_pages(struct page **pages, int nr)
{
    free_pages_and_swap_cache(pages, nr);
}

} // namespace

extern "C" {

// ---- Page-table locks and table pages -----------------------------------------------------

void ptlock_cache_init(void)
{
    // SLAB_PANIC stops the boot when the cache cannot be created, so no check for null follows.
    page_ptl_cachep = kmem_cache_create("page->ptl", sizeof(spinlock_t), 0, SLAB_PANIC, nullptr);
}

// The lock is an object of its own, and page->ptl only points at it. On failure the page
// descriptor is left as it was. The allocation may sleep, so no spinlock may be held here.
bool ptlock_alloc(struct page *page)
{
    spinlock_t *ptl = (spinlock_t *)kmem_cache_alloc(page_ptl_cachep, GFP_KERNEL);
    if (!ptl)
        return false;
    spin_lock_init(ptl);
    page->ptl = ptl;
    return true;
}

void ptlock_free(struct page *page)
{
    kmem_cache_free(page_ptl_cachep, page->ptl);
    page->ptl = nullptr;
}

// Pairs with pgtable_page_dtor, which keeps NR_PAGETABLE balanced. When this returns false,
// neither a lock nor a count exists, so the destructor must not be run for that page.
bool pgtable_page_ctor(struct page *page)
{
    if (!ptlock_alloc(page))
        return false;
    inc_zone_page_state(page, NR_PAGETABLE);
    return true;
}

void pgtable_page_dtor(struct page *page)
{
    ptlock_free(page);
    dec_zone_page_state(page, NR_PAGETABLE);
}

// Allocates first and locks second, because the allocation may sleep. Two threads that fault under
// the same middle entry may both allocate a table: the first to get the lock installs its own, the
// other finds the entry filled, frees its table and also returns 0.
int __pte_alloc(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd,
                unsigned long address)
{
    (void)vma;
    struct page *table = pte_alloc_one(mm, address);
    if (!table)
        return -ENOMEM;
    // The zeroed table and its lock are visible before the entry that
    // points at them: lock-free walkers follow the entry at once.
    smp_wmb();
    {
        spinlock_t *ptl = pmd_lockptr(mm, pmd);
        spin_lock(ptl);
        if (likely(pmd_none(*pmd))) {
            // Raised together with the populate and lowered in free_pte_range, so the count
            // follows the tables that are hooked in, not those allocated and thrown away.
            atomic_long_inc(&mm->nr_ptes);
            pmd_populate(mm, pmd, table);
            table = nullptr;
        }
        spin_unlock(ptl);
    }
    if (table)
        pte_free(mm, table);
    return 0;
}

// Follows the pattern of __pte_alloc one level up, under the mm-wide page_table_lock. Losing the
// race counts as success, since the other thread's table serves as well. The barrier orders the
// zeroing of the table before the store that exposes it.
int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address)
{
    pmd_t *table = pmd_alloc_one(mm, address);
    if (!table)
        return -ENOMEM;
    smp_wmb();
    spin_lock(&mm->page_table_lock);
    if (pud_present(*pud)) {
        spin_unlock(&mm->page_table_lock);
        pmd_free(mm, table);
        return 0;
    }
    pud_populate(mm, pud, table);
    spin_unlock(&mm->page_table_lock);
    return 0;
}

// ---- Bad entries ---------------------------------------------------------------------------

void pgd_clear_bad(pgd_t *pgd)
{
    printk(KERN_ERR "%s:%d: bad pgd %p(%016llx)\n", __FILE__, __LINE__, (void *)pgd,
           (unsigned long long)pgd_val(*pgd));
    // Clearing the entry makes later walks treat the range as empty instead of following a wild
    // pointer. Whatever it pointed at is not freed.
    pud_clear((pud_t *)pgd);
}

// The upper level is folded into the top level: the entry is the same.
void pud_clear_bad(pud_t *pud)
{
    pgd_clear_bad((pgd_t *)pud);
}

void pmd_clear_bad(pmd_t *pmd)
{
    printk(KERN_ERR "%s:%d: bad pmd %p(%016llx)\n", __FILE__, __LINE__, (void *)pmd,
           (unsigned long long)pmd_val(*pmd));
    pmd_clear(pmd);
}

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page)
{
    // At most 60 reports a minute; the dropped ones are counted. Two CPUs
    // may step past 60 at once: hence >=.
    static unsigned long resume;
    static unsigned long nr_shown;
    static unsigned long nr_unshown;

    // Once 60 reports are out, the clock decides. Before resume the call is only counted; after it
    // the number of dropped calls is printed and a new window opens. time_before keeps the
    // comparison right when jiffies wraps.
    if (nr_shown >= 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            return;
        }
        if (nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    // The first report of a window sets its end 60 seconds ahead, so a window begins with a report
    // and not at a fixed tick.
    if (nr_shown++ == 0)
        resume = jiffies + 60 * HZ;

    pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
    pmd_t *pmd = pmd_offset(pud_offset(pgd, addr), addr);
    printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
           (unsigned long long)pte_val(pte), (unsigned long long)pmd_val(*pmd));
    if (page)
        dump_page(page, "bad pte");
    struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
    printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", (void *)addr,
           vma->vm_flags, (void *)vma->anon_vma, (void *)mapping, linear_index(vma, addr));
    // The symbol names of the fault and mmap operations point to the driver or file system that
    // set up the region.
    if (vma->vm_ops)
        printk(KERN_ALERT "vma->vm_ops->fault: %pSR\n", (void *)vma->vm_ops->fault);
    if (vma->vm_file && vma->vm_file->f_op)
        printk(KERN_ALERT "vma->vm_file->f_op->mmap: %pSR\n", (void *)vma->vm_file->f_op->mmap);
    dump_stack();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// Decides whether the frame has a struct page whose reference and map counts the caller must keep.
// Null means there is nothing to count: the entry is special (a raw frame or the zero page), or it
// is corrupt and has been reported. The fork, unmap and write-fault paths then skip the page
// accounting.
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
    unsigned long pfn = pte_pfn(pte);
    if (unlikely(pte_special(pte))) {
        if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP))
            return nullptr;
        // In a region of neither raw-frame kind, the zero page is the one frame that
        // do_anonymous_page maps with the special bit. Another frame here means a damaged entry.
        if (!is_zero_pfn(pfn))
            print_bad_pte(vma, addr, pte, nullptr);
        return nullptr;
    }
    // Beyond the last frame that has a descriptor, pfn_to_page would return a pointer past the end
    // of the array.
    if (unlikely(pfn > highest_memmap_pfn)) {
        print_bad_pte(vma, addr, pte, nullptr);
        return nullptr;
    }
    return pfn_to_page(pfn);
}

// Clears first and flushes second. The other way round, a CPU could load the old entry again
// between the flush and the clear. The returned value carries the accessed and dirty bits up to
// the moment of clearing.
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
    struct mm_struct *mm = vma->vm_mm;
    pte_t pte = ptep_get_and_clear(mm, address, ptep);
    // A no-access entry is cached only while a protection change is
    // still flushing.
    if ((pte_val(pte) & _PAGE_PRESENT) ||
        ((pte_val(pte) & _PAGE_PROTNONE) && mm->tlb_flush_pending))
        flush_tlb_page(vma, address);
    return pte;
}

// Prints the file name with the region's start and length, not its end, as in
// libfoo.so[b7500000+1a000]. Nothing is printed for a kernel thread, for an anonymous region or
// when no page can be had for the path.
void print_vma_addr(const char *prefix, unsigned long ip)
{
    struct mm_struct *mm = current->mm;
    // Not with a lock held or in interrupt context: mmap_sem may sleep.
    if (in_atomic() || !mm)
        return;
    down_read(&mm->mmap_sem);
    // A jump outside every region names none: the next one up is not
    // where the code ran.
    struct vm_area_struct *vma = find_vma(mm, ip);
    if (vma && vma->vm_start <= ip && vma->vm_file) {
        char *buf = (char *)__get_free_page(GFP_KERNEL);
        if (buf) {
            // d_path builds the path from the end of the buffer, so p points somewhere inside buf.
            // It is buf that has to be freed.
            char *p = d_path(&vma->vm_file->f_path, buf, PAGE_SIZE);
            const char *name = "?";
            if (!IS_ERR(p)) {
                const char *slash = strrchr(p, '/');
                name = slash ? slash + 1 : p;
            }
            printk("%s%s[%lx+%lx]", prefix, name, vma->vm_start, vma->vm_end - vma->vm_start);
            free_page((unsigned long)buf);
        }
    }
    up_read(&mm->mmap_sem);
}

// ---- Resident counters -----------------------------------------------------------------------

unsigned long get_mm_counter(struct mm_struct *mm, int member)
{
    // The owners' caches may hold decrements not yet folded in.
    long val = atomic_long_read(&mm->rss_stat.count[member]);
    // With +5 still cached by one thread and -2 already folded in by another, the shared count
    // reads -2 although 3 pages are resident. Cast as it is, that would become a huge number, so 0
    // is reported.
    return val < 0 ? 0 : (unsigned long)val;
}

void add_mm_counter(struct mm_struct *mm, int member, long value)
{
    atomic_long_add(value, &mm->rss_stat.count[member]);
}

void inc_mm_counter(struct mm_struct *mm, int member)
{
    atomic_long_inc(&mm->rss_stat.count[member]);
}

void dec_mm_counter(struct mm_struct *mm, int member)
{
    atomic_long_dec(&mm->rss_stat.count[member]);
}

unsigned long get_mm_rss(struct mm_struct *mm)
{
    return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES);
}

// The fast path changes a plain field of the current task and spares an atomic operation on a
// counter that all threads of the process share. That works just for the task's own mm; for
// another one the shared counter is changed directly.
void add_mm_counter_fast(struct mm_struct *mm, int member, int value)
{
    struct task_struct *task = current;
    if (likely(task->mm == mm))
        task->rss_stat.count[member] += value;
    else
        add_mm_counter(mm, member, value);
}

// The cached counts carry no note of the mm they belong to. The caller must pass the current
// task's own mm, or they would be added to the wrong one.
void sync_mm_rss(struct mm_struct *mm)
{
    struct task_struct *task = current;
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        if (task->rss_stat.count[i]) {
            add_mm_counter(mm, i, task->rss_stat.count[i]);
            task->rss_stat.count[i] = 0;
        }
    }
    task->rss_stat.events = 0;
}

// The zap functions call this before they remove pages, because the peak cannot be found again
// once the counters have dropped.
void update_hiwater_rss(struct mm_struct *mm)
{
    unsigned long rss = get_mm_rss(mm);
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
}

// Until the matching pagefault_enable, a user access that faults is not served but fails through
// its exception fixup. Code that must not sleep, such as a holder of an atomic mapping, can
// therefore try to touch user memory.
void pagefault_disable(void)
{
    pagefault_disable_task(current);
}

void pagefault_enable(void)
{
    pagefault_enable_task(current);
}

// ---- Page faults ---------------------------------------------------------------------------

// A fault on the first page of a stack keeps a guard page below it by
// growing the stack one more page. A non-stack region ending exactly at
// the stack leaves no room: the fault is an error.
static int check_stack_guard_page(struct vm_area_struct *vma, unsigned long address)
{
    // Rounding lets an access anywhere in the lowest page count. With vm_start 0xbf000000, an
    // access at 0xbf000ffc matches, and the stack is asked to reach down to 0xbefff000.
    address &= PAGE_MASK;
    if ((vma->vm_flags & VM_GROWSDOWN) && address == vma->vm_start) {
        struct vm_area_struct *prev = vma->vm_prev;
        // A stack region that ends right here is taken as the lower part of the same stack, split
        // off by mprotect for instance, so it needs no gap.
        if (prev && prev->vm_end == address)
            return (prev->vm_flags & VM_GROWSDOWN) ? 0 : -ENOMEM;
        (void)expand_downwards(vma, address - PAGE_SIZE);
    }
    return 0;
}

// Empty entry of a region without a fault operation.
static int do_anonymous_page(struct mm_struct *mm, struct vm_area_struct *vma,
                             unsigned long address, pmd_t *pmd, unsigned int flags)
{
    spinlock_t *ptl;
    pte_t *page_table;
    pte_t entry;
    struct page *page = nullptr;

    if (check_stack_guard_page(vma, address) < 0)
        return VM_FAULT_SIGBUS;

    // A read maps the shared zero page, never writable. A shared region
    // gets a page of its own even for a read: its pages must be the same
    // in every space that maps it.
    if (!(flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED)) {
        // The special bit keeps page accounting away from the zero page. The missing write bit
        // sends the first store to do_wp_page, which replaces the mapping with a zeroed page of
        // the region's own.
        entry = pte_wrprotect(pte_mkspecial(pfn_pte(my_zero_pfn(address), vma->vm_page_prot)));
        // Another thread may have filled the entry since it was read. Its page then stays, and the
        // access finds it on the next try.
        page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
        if (pte_none(*page_table))
            set_pte_at(mm, address, page_table, entry);
        pte_unmap_unlock(page_table, ptl);
        return 0;
    }

    // Prepared once per region: the test saves the call on every fault.
    if (unlikely(!vma->anon_vma) && unlikely(anon_vma_prepare(vma)))
        return VM_FAULT_OOM;
    // Allocating and charging may sleep, so both come before the PTE lock. The price is a second
    // look at the entry once the lock is held.
    page = alloc_user_page(true);
    if (!page)
        return VM_FAULT_OOM;
    // The setter also carries a write barrier, which puts the zeroed contents ahead of the entry
    // that will expose them to other CPUs.
    __SetPageUptodate(page);
    if (mem_cgroup_newpage_charge(page, mm, GFP_KERNEL)) {
        put_page(page);
        return VM_FAULT_OOM;
    }

    // In a writable region the entry starts out writable and dirty, so the store that faulted
    // completes without a second fault.
    entry = mk_pte(page, vma->vm_page_prot);
    if (vma->vm_flags & VM_WRITE)
        entry = pte_mkwrite(mkdirty_soft(entry));

    page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
    // Another thread was faster. Its page stays, this page's charge and reference are given back,
    // and 0 lets the access run again.
    if (!pte_none(*page_table)) {
        pte_unmap_unlock(page_table, ptl);
        mem_cgroup_uncharge_page(page);
        put_page(page);
        return 0;
    }
    // The counter and the reverse map are settled before the entry is set, all under the PTE lock,
    // so whoever finds the entry under that lock also finds the page accounted for.
    inc_mm_counter_fast(mm, MM_ANONPAGES);
    page_add_new_anon_rmap(page, vma, address);
    set_pte_at(mm, address, page_table, entry);
    update_mmu_cache(vma, address, page_table);
    pte_unmap_unlock(page_table, ptl);
    return 0;
}

// A page through the region's fault operation (file or special mapping).
// Entered with the PTE unmapped.
static int __do_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                      pmd_t *pmd, unsigned long pgoff, unsigned int flags, pte_t orig_pte)
{
    spinlock_t *ptl;
    struct page *cow_page = nullptr;
    struct page *dirty_page = nullptr;
    bool anon = false;
    bool page_mkwrite = false;

    // A write to a private region ends in a copy. The anon_vma, the new page and its charge are
    // obtained before the fault operation runs, while a failure has no file page to release.
    if ((flags & FAULT_FLAG_WRITE) && !(vma->vm_flags & VM_SHARED)) {
        if (unlikely(anon_vma_prepare(vma)))
            return VM_FAULT_OOM;
        cow_page = alloc_user_page(false);
        if (!cow_page)
            return VM_FAULT_OOM;
        if (mem_cgroup_newpage_charge(cow_page, mm, GFP_KERNEL)) {
            put_page(cow_page);
            return VM_FAULT_OOM;
        }
    }

    struct vm_fault vmf;
    vmf.virtual_address = user_ptr<void>(address & PAGE_MASK);
    vmf.pgoff = pgoff;
    vmf.flags = flags;
    vmf.page = nullptr;

    int ret = vma->vm_ops->fault(vma, &vmf);
    // The operation left no page to install: it failed, it filled the entry itself (NOPAGE), or
    // mmap_sem may have been dropped (RETRY). Just the spare copy has to be given back.
    if (unlikely(ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))) {
        if (cow_page) {
            mem_cgroup_uncharge_page(cow_page);
            put_page(cow_page);
        }
        return ret;
    }
    struct page *page = vmf.page;
    // The page has suffered a hardware memory error. Copying it or mapping it would make the
    // machine read the bad memory again.
    if (unlikely(PageHWPoison(page))) {
        if (ret & VM_FAULT_LOCKED)
            unlock_page(page);
        put_page(page);
        if (cow_page) {
            mem_cgroup_uncharge_page(cow_page);
            put_page(cow_page);
        }
        return VM_FAULT_HWPOISON;
    }
    // Special mappings hand out pages unlocked; file pages come locked.
    if (unlikely(!(ret & VM_FAULT_LOCKED)))
        lock_page(page);

    if (flags & FAULT_FLAG_WRITE) {
        if (cow_page) {
            // The lock on the file page keeps truncation from taking it away during the copy. The
            // file page itself stays unchanged.
            copy_highpage(cow_page, page);
            __SetPageUptodate(cow_page);
            anon = true;
        } else if (vma->vm_ops->page_mkwrite) {
            // Let the file system prepare the page for writing.
            unlock_page(page);
            // page_mkwrite may sleep in file-system work and lock the page itself, so it is called
            // with the page unlocked. The reference from the fault operation keeps the page alive
            // meanwhile.
            vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
            int tmp = vma->vm_ops->page_mkwrite(vma, &vmf);
            if (unlikely(tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
                put_page(page);
                return tmp;
            }
            // The page must be locked while the entry is installed, so that truncation cannot
            // detach it halfway. A null mapping after locking shows that this has already
            // happened.
            if (unlikely(!(tmp & VM_FAULT_LOCKED))) {
                lock_page(page);
                if (!page->mapping) {
                    // Truncated meanwhile: the hardware repeats the fault.
                    unlock_page(page);
                    put_page(page);
                    return 0;
                }
            }
            page_mkwrite = true;
        }
    }

    pte_t *page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
    // Nothing held off other faults while the page was fetched. The entry must still be what this
    // fault was decided on, be it empty or a file offset; otherwise the pages are released and the
    // work is dropped.
    if (likely(pte_same(*page_table, orig_pte))) {
        struct page *mapped = anon ? cow_page : page;
        pte_t entry = mk_pte(mapped, vma->vm_page_prot);
        if (flags & FAULT_FLAG_WRITE)
            entry = maybe_mkwrite(mkdirty_soft(entry), vma);
        if (anon) {
            inc_mm_counter_fast(mm, MM_ANONPAGES);
            page_add_new_anon_rmap(cow_page, vma, address);
        } else {
            inc_mm_counter_fast(mm, MM_FILEPAGES);
            page_add_file_rmap(page);
            if (flags & FAULT_FLAG_WRITE) {
                // Dirtied after the PTE lock is dropped.
                dirty_page = page;
                // Once the PTE lock is gone, the entry can be unmapped and the mapping's reference
                // dropped. This extra one keeps the page alive until it has been marked dirty.
                get_page(dirty_page);
            }
        }
        set_pte_at(mm, address, page_table, entry);
        update_mmu_cache(vma, address, page_table);
    } else {
        if (cow_page) {
            mem_cgroup_uncharge_page(cow_page);
            put_page(cow_page);
        }
        pte_unmap_unlock(page_table, ptl);
        unlock_page(page);
        put_page(page);
        return ret & ~VM_FAULT_LOCKED;
    }
    pte_unmap_unlock(page_table, ptl);

    if (dirty_page) {
        bool dirtied = set_page_dirty(dirty_page);
        // Read while the page is still locked, because truncation may clear the field as soon as
        // it is unlocked.
        struct address_space *mapping = dirty_page->mapping;
        unlock_page(dirty_page);
        put_page(dirty_page);
        // Slows down a process that dirties pages faster than they can be written back. It may
        // sleep, so it runs after the page lock and the PTE lock are released.
        if ((dirtied || page_mkwrite) && mapping)
            balance_dirty_pages_ratelimited(mapping);
        if (!page_mkwrite)
            vma_do_file_update_time(vma);
    } else {
        unlock_page(page);
        // The installed file page keeps the reference fault took; with a
        // copy installed instead, the file page is released.
        if (anon)
            put_page(page);
    }
    // The page is unlocked by now: the caller is not told it is locked.
    return ret & ~VM_FAULT_LOCKED;
}

static int do_linear_fault(struct mm_struct *mm, struct vm_area_struct *vma,
                           unsigned long address, pmd_t *pmd, unsigned int flags,
                           pte_t orig_pte)
{
    return __do_fault(mm, vma, address, pmd, linear_index(vma, address & PAGE_MASK), flags,
                      orig_pte);
}

// The entry of a nonlinear region holds the file page number itself, so the offset comes from the
// entry and not from the address. It was read without the lock and is compared again under it
// before its bits are used. Such an entry in a linear region is reported and ends in SIGBUS.
static int do_nonlinear_fault(struct mm_struct *mm, struct vm_area_struct *vma,
                              unsigned long address, pmd_t *pmd, unsigned int flags,
                              pte_t orig_pte)
{
    spinlock_t *ptl;
    {
        pte_t *p = pte_offset_map_lock(mm, pmd, address, &ptl);
        bool same = pte_same(*p, orig_pte);
        pte_unmap_unlock(p, ptl);
        if (!same)
            return 0;
    }
    if (unlikely(!(vma->vm_flags & VM_NONLINEAR))) {
        print_bad_pte(vma, address, orig_pte, nullptr);
        return VM_FAULT_SIGBUS;
    }
    return __do_fault(mm, vma, address, pmd, pte_to_pgoff(orig_pte),
                      flags | FAULT_FLAG_NONLINEAR, orig_pte);
}

// Declared ahead because do_swap_page passes a write to a page it could not reuse straight on,
// with the PTE still mapped and locked.
static int do_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                      pte_t *page_table, pmd_t *pmd, spinlock_t *ptl, pte_t orig_pte);

// A swap, poison or migration entry: the page comes from the swap cache,
// read in with its neighbours when it is not there.
static int do_swap_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                        pmd_t *pmd, unsigned int flags, pte_t orig_pte)
{
    spinlock_t *ptl;
    pte_t *page_table;
    struct page *page, *swapcache;
    struct mem_cgroup *ptr = nullptr;
    int exclusive = 0;
    int ret = 0;
    {
        // The entry is confirmed before it is decoded and before any I/O is started for it. If it
        // changed, another thread served the fault and the access is repeated.
        pte_t *p = pte_offset_map_lock(mm, pmd, address, &ptl);
        bool same = pte_same(*p, orig_pte);
        pte_unmap_unlock(p, ptl);
        if (!same)
            return 0;
    }
    swp_entry_t entry = pte_to_swp_entry(orig_pte);
    if (unlikely(non_swap_entry(entry))) {
        // The fault is retried once the page has moved.
        if (is_migration_entry(entry)) {
            migration_entry_wait(mm, pmd, address);
            return 0;
        }
        if (is_hwpoison_entry(entry))
            return VM_FAULT_HWPOISON;
        print_bad_pte(vma, address, orig_pte, nullptr);
        return VM_FAULT_SIGBUS;
    }

    // The I/O waits until the page is locked count as swap-in delay.
    delayacct_set_flag(DELAYACCT_PF_SWAPIN);
    page = lookup_swap_cache(entry);
    if (!page) {
        page = swapin_readahead(entry, GFP_HIGHUSER_MOVABLE, vma, address);
        if (!page) {
            // Out of memory, unless another fault filled the entry meanwhile
            // or the slot went.
            page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
            if (likely(pte_same(*page_table, orig_pte)))
                ret = VM_FAULT_OOM;
            pte_unmap_unlock(page_table, ptl);
            delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
            return ret;
        }
        // The page was missing from the swap cache, so the fault counts as major. A cache hit
        // leaves ret at 0, a minor fault.
        ret = VM_FAULT_MAJOR;
        count_vm_event(PGMAJFAULT);
        mem_cgroup_count_vm_event(mm, PGMAJFAULT);
    } else if (PageHWPoison(page)) {
        put_page(page);
        delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
        return VM_FAULT_HWPOISON;
    }

    // Remembered because page may be replaced by a private copy below. The original's lock and
    // reference must then be released apart from the copy's.
    swapcache = page;
    // Waits for the read to finish. If the flags allow a retry, this may return 0 with mmap_sem
    // dropped. The region could then be gone, so vma must not be touched any more and
    // VM_FAULT_RETRY is returned at once.
    int locked = lock_page_or_retry(page, mm, flags);
    delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
    if (!locked) {
        put_page(page);
        return ret | VM_FAULT_RETRY;
    }
    // The slot may have been freed and the page reused while it was
    // unlocked.
    if (unlikely(!PageSwapCache(page) || page_private(page) != entry.val))
        goto out_page;
    // A KSM page that is being unmerged, or a page of another anon_vma
    // family, is mapped as a private copy.
    page = ksm_might_need_to_copy(page, vma, address);
    if (unlikely(!page)) {
        ret = VM_FAULT_OOM;
        page = swapcache;
        goto out_page;
    }
    // Reserves the memory charge while sleeping is still allowed. From here it ends either in the
    // commit after the mapping or in the cancel at out_nomap.
    if (mem_cgroup_try_charge_swapin(mm, page, GFP_KERNEL, &ptr)) {
        ret = VM_FAULT_OOM;
        goto out_page;
    }

    page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
    if (unlikely(!pte_same(*page_table, orig_pte)))
        goto out_nomap;
    // A page that is still not up to date after its read means that the swap device failed. The
    // process gets SIGBUS instead of wrong contents.
    if (unlikely(!PageUptodate(page))) {
        ret = VM_FAULT_SIGBUS;
        goto out_nomap;
    }

    // The entry stops counting as swapped out and starts counting as a resident anonymous page.
    inc_mm_counter_fast(mm, MM_ANONPAGES);
    dec_mm_counter_fast(mm, MM_SWAPENTS);
    {
        pte_t pte = mk_pte(page, vma->vm_page_prot);
        // The last user of the slot writes: the page becomes its own.
        if ((flags & FAULT_FLAG_WRITE) && reuse_swap_page(page)) {
            // The write is settled here, so the flag is cleared and do_wp_page is not called
            // below. Setting exclusive lets the reverse map tie the page to this region's own
            // anon_vma.
            pte = maybe_mkwrite(mkdirty_soft(pte), vma);
            flags &= ~FAULT_FLAG_WRITE;
            ret |= VM_FAULT_WRITE;
            exclusive = 1;
        }
        // The soft-dirty mark was kept in the swap entry while the page was out. Without this, a
        // page written before it was swapped out would look unwritten afterwards.
        if (pte_swp_soft_dirty(orig_pte))
            pte = pte_mksoft_dirty(pte);
        set_pte_at(mm, address, page_table, pte);
        if (page == swapcache)
            do_page_add_anon_rmap(page, vma, address, exclusive);
        else
            page_add_new_anon_rmap(page, vma, address);
        // After the mapping: the commit must not see the page unmapped.
        mem_cgroup_commit_charge_swapin(page, ptr);
        swap_free(entry);
        // A page that stays in the swap cache keeps its slot and, while unchanged, can be dropped
        // again without another write. When swap is filling up or the page is mlocked, the slot is
        // worth more and is given back if possible.
        if (vm_swap_full() || (vma->vm_flags & VM_LOCKED) || PageMlocked(page))
            try_to_free_swap(page);
        unlock_page(page);
        if (page != swapcache) {
            // The mapping holds the copy; the swap cache keeps the original.
            unlock_page(swapcache);
            put_page(swapcache);
        }

        if (flags & FAULT_FLAG_WRITE) {
            // The entry is already installed without the write bit, so this is now an ordinary
            // write fault. do_wp_page takes over the mapped and locked PTE and releases both. If
            // it fails, the error replaces the major-fault bit.
            ret |= do_wp_page(mm, vma, address, page_table, pmd, ptl, pte);
            if (ret & VM_FAULT_ERROR)
                ret &= VM_FAULT_ERROR;
            return ret;
        }
        update_mmu_cache(vma, address, page_table);
        pte_unmap_unlock(page_table, ptl);
    }
    return ret;

// The labels undo the steps from the latest backwards: the charge and the PTE lock, then the
// page's lock and reference, then those of the swap cache page when a copy had been made.
out_nomap:
    mem_cgroup_cancel_charge_swapin(ptr);
    pte_unmap_unlock(page_table, ptl);
out_page:
    unlock_page(page);
    put_page(page);
    if (page != swapcache) {
        unlock_page(swapcache);
        put_page(swapcache);
    }
    return ret;
}

// A write to a present entry without the write bit. Entered with the PTE
// mapped and locked; returns with both released.
static int do_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                      pte_t *page_table, pmd_t *pmd, spinlock_t *ptl, pte_t orig_pte)
{
    // There are three outcomes: the page is made writable in place (reuse), a copy replaces it
    // (gotten), or the fault is dropped because the entry changed. Both reuse and gotten are
    // entered with the PTE lock held. Steps that may sleep release it, and the entry is compared
    // with orig_pte after it is taken again.
    int ret = 0;
    struct page *old_page = vm_normal_page(vma, address, orig_pte);
    struct page *new_page = nullptr;
    struct page *dirty_page = nullptr;
    bool page_mkwrite = false;
    // The special bit alone would also match a driver's raw frame, so the frame number is tested
    // as well.
    bool zero = is_zero_pfn(pte_pfn(orig_pte)) && pte_special(orig_pte);
    unsigned long mmun_start;

    if (!old_page) {
        // A raw frame of a shared writable region becomes writable in
        // place; the zero page never does.
        if (!zero && (vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED))
            goto reuse;
        goto gotten;
    }

    if (PageAnon(old_page)) {
        // The decision is taken under the page lock, so that a concurrent
        // reverse-map walk or swap-out sees the page either before or
        // after it moved.
        if (!trylock_page(old_page)) {
            // Waiting for the page lock may sleep, which is not allowed under the PTE lock. So the
            // PTE lock is dropped and taken again after the page lock. The reference keeps the
            // page from being freed in between.
            get_page(old_page);
            pte_unmap_unlock(page_table, ptl);
            lock_page(old_page);
            page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
            if (!pte_same(*page_table, orig_pte)) {
                unlock_page(old_page);
                goto unlock;
            }
            put_page(old_page);
        }
        // Reused when this entry is its only user, counting the users of
        // its swap slot; a page that only the swap cache shares leaves it.
        if (reuse_swap_page(old_page)) {
            // The page now has this region as its only user, so its reverse map is narrowed to the
            // region's own anon_vma, and later walks need not visit related processes.
            page_move_anon_rmap(old_page, vma, address);
            unlock_page(old_page);
            goto reuse;
        }
        unlock_page(old_page);
    } else if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED)) {
        // A shared file page: the file system prepares it for writing.
        if (vma->vm_ops && vma->vm_ops->page_mkwrite) {
            struct vm_fault vmf;
            vmf.virtual_address = user_ptr<void>(address & PAGE_MASK);
            vmf.pgoff = old_page->index;
            vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
            vmf.page = old_page;
            get_page(old_page);
            pte_unmap_unlock(page_table, ptl);
            int tmp = vma->vm_ops->page_mkwrite(vma, &vmf);
            if (unlikely(tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
                put_page(old_page);
                return tmp;
            }
            if (unlikely(!(tmp & VM_FAULT_LOCKED))) {
                lock_page(old_page);
                if (!old_page->mapping) {
                    unlock_page(old_page);
                    put_page(old_page);
                    return 0;
                }
            }
            page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
            if (!pte_same(*page_table, orig_pte)) {
                unlock_page(old_page);
                pte_unmap_unlock(page_table, ptl);
                put_page(old_page);
                return 0;
            }
            page_mkwrite = true;
        } else {
            // Matches the put_page at the end of reuse. The page_mkwrite branch took its reference
            // before the call.
            get_page(old_page);
        }
        dirty_page = old_page;
        goto reuse;
    }
    goto gotten;

// The same frame stays and gains the accessed and dirty bits, plus the write bit where the region
// allows it. VM_FAULT_WRITE tells the caller that the write was dealt with, even when the entry
// stays read-only.
reuse: {
        pte_t entry = pte_mkyoung(orig_pte);
        entry = maybe_mkwrite(mkdirty_soft(entry), vma);
        if (ptep_set_access_flags(vma, address, page_table, entry, 1))
            update_mmu_cache(vma, address, page_table);
        pte_unmap_unlock(page_table, ptl);
        ret |= VM_FAULT_WRITE;
        if (!dirty_page)
            return ret;
        if (!page_mkwrite) {
            // Writeback that holds the page lock may have cleaned the entries just before this one
            // became dirty, and be about to clear the page's dirty bit. Waiting for it before
            // marking the page keeps the new write from being lost.
            wait_on_page_locked(dirty_page);
            set_page_dirty_balance(dirty_page, 0);
            vma_do_file_update_time(vma);
        } else {
            struct address_space *mapping = dirty_page->mapping;
            set_page_dirty(dirty_page);
            unlock_page(dirty_page);
            if (mapping)
                balance_dirty_pages_ratelimited(mapping);
        }
        put_page(dirty_page);
        return ret;
    }

unlock:
    pte_unmap_unlock(page_table, ptl);
    put_page(old_page);
    return 0;

gotten:
    // Without the PTE lock the old page could be unmapped and freed. This reference keeps it
    // readable for the copy.
    if (old_page)
        get_page(old_page);
    pte_unmap_unlock(page_table, ptl);

    if (unlikely(anon_vma_prepare(vma)))
        goto oom;
    if (zero) {
        new_page = alloc_user_page(true);
        if (!new_page)
            goto oom;
    } else {
        new_page = alloc_user_page(false);
        if (!new_page)
            goto oom;
        if (old_page) {
            copy_highpage(new_page, old_page);
        } else {
            // A raw frame: copy what the user sees there, without faulting.
            // With faults disabled the copy fails instead of faulting.
            void *kaddr = kmap_atomic(new_page);
            pagefault_disable();
            // A raw frame may have no struct page, so the data is read through the process's own
            // address. If that fails, the page is zeroed, so no uninitialised memory is mapped.
            if (copy_from_user(kaddr, user_ptr<const void>(address & PAGE_MASK), PAGE_SIZE))
                memset(kaddr, 0, PAGE_SIZE);
            pagefault_enable();
            kunmap_atomic(kaddr);
        }
    }
    __SetPageUptodate(new_page);
    if (mem_cgroup_newpage_charge(new_page, mm, GFP_KERNEL)) {
        put_page(new_page);
        goto oom;
    }

    // Secondary MMUs make no translation of the page while it changes.
    mmun_start = address & PAGE_MASK;
    // Placed after the last jump to oom, so no exit can skip the matching end call.
    mmu_notifier_invalidate_range_start(mm, mmun_start, mmun_start + PAGE_SIZE);
    page_table = pte_offset_map_lock(mm, pmd, address, &ptl);
    if (likely(pte_same(*page_table, orig_pte))) {
        // A copy that replaces a file page moves one count from file to anonymous, while anonymous
        // for anonymous changes nothing. The zero page and raw frames were not counted, so there
        // the copy is one page more.
        if (old_page) {
            if (!PageAnon(old_page)) {
                dec_mm_counter_fast(mm, MM_FILEPAGES);
                inc_mm_counter_fast(mm, MM_ANONPAGES);
            }
        } else {
            inc_mm_counter_fast(mm, MM_ANONPAGES);
        }
        pte_t entry = mk_pte(new_page, vma->vm_page_prot);
        entry = maybe_mkwrite(mkdirty_soft(entry), vma);
        // The old translation goes from every TLB before the new page is
        // reachable, so that no CPU writes the old page after the copy.
        ptep_clear_flush(vma, address, page_table);
        page_add_new_anon_rmap(new_page, vma, address);
        set_pte_at_notify(mm, address, page_table, entry);
        update_mmu_cache(vma, address, page_table);
        // Comes after the entry has been switched. If the map count fell earlier, another process
        // could take itself for the only user, reuse the page and write to it while this process
        // still had it mapped.
        if (old_page)
            page_remove_rmap(old_page);
        // The mapping's reference on the old page is dropped below.
        new_page = old_page;
        ret |= VM_FAULT_WRITE;
    } else {
        mem_cgroup_uncharge_page(new_page);
    }
    // Drops the reference of the page that lost its place: the old page's mapping reference after
    // the switch, or the unused copy when the entry had changed. It is null when the zero page or
    // a raw frame was replaced.
    if (new_page)
        put_page(new_page);
    pte_unmap_unlock(page_table, ptl);
    mmu_notifier_invalidate_range_end(mm, mmun_start, mmun_start + PAGE_SIZE);
    if (old_page) {
        // The copy has taken the old page's place in the locked region. Without this step the old
        // page could keep its mlock mark with no locked mapping left.
        if ((ret & VM_FAULT_WRITE) && (vma->vm_flags & VM_LOCKED)) {
            // A page's mlock state changes under its lock only: truncation
            // and reclaim clear or test it there.
            lock_page(old_page);
            munlock_vma_page(old_page);
            unlock_page(old_page);
        }
        put_page(old_page);
    }
    return ret;

oom:
    if (old_page)
        put_page(old_page);
    return VM_FAULT_OOM;
}

// entry: the PTE as read without the lock.
static int handle_pte_fault(struct mm_struct *mm, struct vm_area_struct *vma,
                            unsigned long address, pte_t entry, pmd_t *pmd, unsigned int flags)
{
    // The non-present forms are told apart in order: empty, file offset, then swap, migration or
    // poison. The file test must come before the swap decoding, since an offset would decode as a
    // meaningless swap entry.
    if (!pte_present(entry)) {
        if (pte_none(entry)) {
            if (vma->vm_ops && vma->vm_ops->fault)
                return do_linear_fault(mm, vma, address, pmd, flags, entry);
            return do_anonymous_page(mm, vma, address, pmd, flags);
        }
        if (pte_file(entry))
            return do_nonlinear_fault(mm, vma, address, pmd, flags, entry);
        return do_swap_page(mm, vma, address, pmd, flags, entry);
    }

    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(mm, pmd, address, &ptl);
    if (unlikely(!pte_same(*pte, entry))) {
        pte_unmap_unlock(pte, ptl);
        return 0;
    }
    // An entry that already has the write bit needs no copy; another thread may have made it
    // writable first. Refreshing the accessed and dirty bits is enough then.
    if (flags & FAULT_FLAG_WRITE) {
        if (!pte_write(entry))
            return do_wp_page(mm, vma, address, pte, pmd, ptl, entry);
        entry = mkdirty_soft(entry);
    }
    entry = pte_mkyoung(entry);
    if (ptep_set_access_flags(vma, address, pte, entry, flags & FAULT_FLAG_WRITE))
        update_mmu_cache(vma, address, pte);
    pte_unmap_unlock(pte, ptl);
    return 0;
}

static int __handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma,
                             unsigned long address, unsigned int flags)
{
    // These regions are mapped by larger entries and have a fault path of their own, so they leave
    // before any PTE table is built.
    if (unlikely(vma->vm_flags & VM_HUGETLB))
        return hugetlb_fault(mm, vma, address, flags);

    // The pud is the top-level entry itself here, so the middle table is the first one that may
    // have to be allocated.
    pgd_t *pgd = pgd_offset(mm, address);
    pud_t *pud = pud_offset(pgd, address);
    pmd_t *pmd = pmd_alloc(mm, pud, address);
    if (!pmd)
        return VM_FAULT_OOM;
    if (unlikely(pmd_none(*pmd)) && unlikely(__pte_alloc(mm, vma, pmd, address)))
        return VM_FAULT_OOM;
    // User space has no 2 MiB mappings; a large or corrupt middle entry
    // cannot be walked.
    if (unlikely(pmd_large(*pmd) || pmd_bad(*pmd)))
        return VM_FAULT_SIGBUS;
    // The caller must hold mmap_sem, which keeps the tables from being freed during this unlocked
    // read.
    return handle_pte_fault(mm, vma, address, read_pte_entry(pmd, address), pmd, flags);
}

int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                    unsigned int flags)
{
    // A task may fault after it has marked itself as about to sleep. Left in that state, it could
    // be scheduled away inside the fault with nobody to wake it.
    __set_current_state(TASK_RUNNING);
    count_vm_event(PGFAULT);
    mem_cgroup_count_vm_event(mm, PGFAULT);
    check_sync_rss_stat(current);
    // A user fault may hit its group's limit: the group's out-of-memory
    // handling runs when the fault has unwound, holding no locks. User
    // faults do not nest: finding the handling on here, or off at the end,
    // means some path lost track of it.
    if (flags & FAULT_FLAG_USER) {
        WARN_ON(current->memcg_oom.may_oom);
        mem_cgroup_oom_enable();
    }
    int ret = __handle_mm_fault(mm, vma, address, flags);
    if (flags & FAULT_FLAG_USER) {
        WARN_ON(!current->memcg_oom.may_oom);
        mem_cgroup_oom_disable();
        // Handled without running out: forget the condition quietly.
        if (task_in_memcg_oom(current) && !(ret & VM_FAULT_OOM))
            mem_cgroup_oom_synchronize(false);
    }
    return ret;
}

// ---- The MMU gather ----------------------------------------------------------------------

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start,
                    unsigned long end)
{
    tlb->mm = mm;
    // A whole address space is passed as start 0 and end ~0: end + 1 wraps to 0 and the OR gives
    // 0. With other ranges at least one bit stays set.
    tlb->fullmm = !(start | (end + 1));
    tlb->need_flush_all = 0;
    tlb->start = start;
    tlb->end = end;
    tlb->need_flush = 0;
    tlb->local.next = nullptr;
    tlb->local.nr = 0;
    // The first batch is part of the gather itself, so unmapping can go on even when no page is
    // free for further batches.
    tlb->local.max = MMU_GATHER_BUNDLE;
    tlb->active = &tlb->local;
    tlb->batch_count = 0;
}

// Batches kept from before a flush are used again first. After that one page is allocated per
// batch, up to a fixed number that bounds the work of a single flush. The allocation must not
// wait, because zap_pte_range holds a PTE lock. False is no error but a request to flush.
static bool tlb_next_batch(struct mmu_gather *tlb)
{
    struct mmu_gather_batch *batch = tlb->active;
    if (batch->next) {
        tlb->active = batch->next;
        return true;
    }
    if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
        return false;
    batch = (struct mmu_gather_batch *)__get_free_pages(GFP_NOWAIT | __GFP_NOWARN, 0);
    if (!batch)
        return false;
    tlb->batch_count++;
    batch->next = nullptr;
    batch->nr = 0;
    batch->max = MAX_GATHER_BATCH;
    tlb->active->next = batch;
    tlb->active = batch;
    return true;
}

// Returns the room left in the active batch. On 0 the page has still been queued, but the batch is
// full and no other could be had. The caller must flush before queuing another page, or the next
// store would run past the array.
int __tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
    struct mmu_gather_batch *batch = tlb->active;
    batch->pages[batch->nr++] = page;
    if (batch->nr == batch->max) {
        if (!tlb_next_batch(tlb))
            return 0;
        batch = tlb->active;
    }
    return (int)(batch->max - batch->nr);
}

// Flushes first and frees second. Until the flush a CPU may reach a page through an old
// translation, and a freed page could already have a new owner. Batches are emptied but kept for
// reuse. Without need_flush nothing is done.
void tlb_flush_mmu(struct mmu_gather *tlb)
{
    if (!tlb->need_flush)
        return;
    tlb->need_flush = 0;
    if (tlb->fullmm || tlb->need_flush_all) {
        flush_tlb_mm(tlb->mm);
        tlb->need_flush_all = 0;
    } else {
        flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end, 0UL);
    }
    for (struct mmu_gather_batch *batch = &tlb->local; batch; batch = batch->next) {
        free_gathered_pages(batch->pages, (int)batch->nr);
        batch->nr = 0;
    }
    tlb->active = &tlb->local;
}

// Must follow each tlb_gather_mmu, or the pages still queued and the batch pages would leak. The
// embedded batch is not in the freed list, which starts at local.next.
void tlb_finish_mmu(struct mmu_gather *tlb)
{
    tlb_flush_mmu(tlb);
    struct mmu_gather_batch *next;
    for (struct mmu_gather_batch *batch = tlb->local.next; batch; batch = next) {
        next = batch->next;
        free_pages((unsigned long)batch, 0);
    }
    tlb->local.next = nullptr;
}

// ---- Freeing page tables -------------------------------------------------------------------

static void free_pte_range(struct mmu_gather *tlb, pmd_t *pmd, unsigned long addr)
{
    struct page *token = pmd_page(*pmd);
    // The table is detached first and then queued in the gather. The hardware may still be walking
    // it, so it too must outlive the TLB flush.
    pmd_clear(pmd);
    pte_free_tlb(tlb, token, addr);
    atomic_long_dec(&tlb->mm->nr_ptes);
}

static void free_pmd_range(struct mmu_gather *tlb, pud_t *pud, unsigned long addr,
                           unsigned long end, unsigned long floor, unsigned long ceiling)
{
    unsigned long start = addr;
    pmd_t *pmd = pmd_offset(pud, addr);
    unsigned long next;
    do {
        next = pmd_addr_end(addr, end);
        if (pmd_none_or_clear_bad(pmd))
            continue;
        free_pte_range(tlb, pmd, addr);
    } while (pmd++, addr = next, addr != end);

    // The middle table goes only when nothing outside [floor, ceiling)
    // can still use it.
    start &= PGDIR_MASK;
    if (start < floor)
        return;
    if (ceiling) {
        ceiling &= PGDIR_MASK;
        if (!ceiling)
            return;
    }
    // A ceiling of 0 means no limit: ceiling - 1 wraps to the highest address and the test never
    // returns. Comparing end - 1 does the same for an end of 0 at the top of the address space.
    if (end - 1 > ceiling - 1)
        return;
    // The table is looked up before pud_clear, since it cannot be found through the entry
    // afterwards.
    pmd = pmd_offset(pud, start);
    pud_clear(pud);
    pmd_free_tlb(tlb, pmd, start);
}

void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end,
                    unsigned long floor, unsigned long ceiling)
{
    // Table pages shared with a neighbour outside [floor, ceiling) stay.
    addr &= PMD_MASK;
    // Rounding may have taken addr below floor, into a table that is shared with what lies
    // beneath. With addr 0x08300000 and floor 0x08250000 it becomes 0x08200000 and is moved up to
    // 0x08400000. A result of 0 means the step ran off the top, with nothing left to free.
    if (addr < floor) {
        addr += PMD_SIZE;
        if (!addr)
            return;
    }
    if (ceiling) {
        ceiling &= PMD_MASK;
        if (!ceiling)
            return;
    }
    // The last table reaches past the rounded ceiling and also serves what lies above, so it is
    // left out.
    if (end - 1 > ceiling - 1)
        end -= PMD_SIZE;
    if (addr > end - 1)
        return;

    pgd_t *pgd = pgd_offset(tlb->mm, addr);
    unsigned long next;
    do {
        next = pgd_addr_end(addr, end);
        if (pgd_none_or_clear_bad(pgd))
            continue;
        free_pmd_range(tlb, pud_offset(pgd, addr), addr, next, floor, ceiling);
    } while (pgd++, addr = next, addr != end);
}

void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
                   unsigned long ceiling)
{
    // Regions are taken in address order, after their pages have been unmapped. Each walk is
    // limited by the start of the region that follows, so a table shared with that one survives
    // for now. The later walk frees it, because floor stays the same throughout.
    while (vma) {
        struct vm_area_struct *next = vma->vm_next;
        unsigned long addr = vma->vm_start;

        // Hidden from reverse-mapping and file walkers before the tables go.
        unlink_anon_vmas(vma);
        unlink_file_vma(vma);

        // Neighbours within one middle entry share the walk.
        while (next && next->vm_start <= vma->vm_end + PMD_SIZE &&
               !(next->vm_flags & VM_HUGETLB) && !(vma->vm_flags & VM_HUGETLB)) {
            vma = next;
            next = vma->vm_next;
            unlink_anon_vmas(vma);
            unlink_file_vma(vma);
        }
        free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
        vma = next;
    }
}

// ---- Copying at fork -----------------------------------------------------------------------

// Copies one non-empty entry; 0, or the swap word of an entry whose count
// needs a continuation page first.
static unsigned long copy_one_pte(struct mm_struct *dst_mm, struct mm_struct *src_mm,
                                  pte_t *dst_pte, pte_t *src_pte, struct vm_area_struct *vma,
                                  unsigned long addr, int *rss)
{
    unsigned long vm_flags = vma->vm_flags;
    pte_t pte = *src_pte;

    if (unlikely(!pte_present(pte))) {
        if (!pte_file(pte)) {
            swp_entry_t entry = pte_to_swp_entry(pte);
            if (likely(!non_swap_entry(entry))) {
                // Leaves before the child's entry is set or counted, so the caller can drop its
                // locks, provide the page and come back to the same entry.
                if (swap_duplicate(entry) < 0)
                    return entry.val;
                // The child's entries are found by swapoff from now on.
                if (unlikely(list_empty(&dst_mm->mmlist))) {
                    // The test without the lock spares the global lock once the child is on the
                    // list. It is repeated under the lock because the first answer may be out of
                    // date.
                    spin_guard g(&mmlist_lock);
                    if (list_empty(&dst_mm->mmlist))
                        list_add(&dst_mm->mmlist, &src_mm->mmlist);
                }
                rss[MM_SWAPENTS]++;
            } else if (is_migration_entry(entry)) {
                // A page on the move is still resident and is counted by its kind, like a mapped
                // one.
                struct page *page = migration_entry_to_page(entry);
                rss[PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES]++;
                // Both sides copy on their next write.
                if (is_write_migration_entry(entry) && is_cow(vm_flags)) {
                    entry = make_migration_entry(page, 0);
                    pte_t spte = swp_entry_to_pte(entry);
                    if (pte_swp_soft_dirty(*src_pte))
                        spte = pte_swp_mksoft_dirty(spte);
                    set_pte_at(src_mm, addr, src_pte, spte);
                    pte = spte;
                }
            }
        }
        set_pte_at(dst_mm, addr, dst_pte, pte);
        return 0;
    }

    // Both sides of a private writable region lose the write bit: the
    // next write in either copies.
    if (is_cow(vm_flags)) {
        // This walk does not flush the TLB, so the parent's CPUs may still hold writable
        // translations. The caller must flush them before either side relies on the protection.
        ptep_set_wrprotect(src_mm, addr, src_pte);
        pte = pte_wrprotect(pte);
    }
    // A shared page's dirty state stays on record in the parent's entry, so the child's entry
    // starts clean. It also starts old, because the child has not touched the page yet.
    if (vm_flags & VM_SHARED)
        pte = pte_mkclean(pte);
    pte = pte_mkold(pte);

    struct page *page = vm_normal_page(vma, addr, pte);
    if (page) {
        get_page(page);
        page_dup_rmap(page);
        rss[PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES]++;
    }
    set_pte_at(dst_mm, addr, dst_pte, pte);
    return 0;
}

static int copy_pte_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, pmd_t *dst_pmd,
                          pmd_t *src_pmd, struct vm_area_struct *vma, unsigned long addr,
                          unsigned long end)
{
    int rss[NR_MM_COUNTERS];
    spinlock_t *src_ptl, *dst_ptl;
    unsigned long entry_val = 0;

again:
    // The counts start from zero on each pass, because the pass before has already added its own
    // to the child.
    init_rss_vec(rss);
    {
        int progress = 0;
        pte_t *dst_pte = pte_alloc_map_lock(dst_mm, dst_pmd, addr, &dst_ptl);
        if (!dst_pte)
            return -ENOMEM;
        pte_t *src_pte = pte_offset_map(src_pmd, addr);
        // Both PTE locks are of one class. The nested annotation tells lockdep that the child's
        // lock followed by the parent's is intended and not a lock taken twice.
        src_ptl = pte_lockptr(src_mm, src_pmd);
        spin_lock_nested(src_ptl, SINGLE_DEPTH_NESTING);
        // The loop moves both pointers, and after a full run they may lie past the table page.
        // Unmapping needs an address inside it.
        pte_t *orig_src_pte = src_pte;
        pte_t *orig_dst_pte = dst_pte;
        arch_enter_lazy_mmu_mode();

        do {
            // Yield now and then: a large region must not hold the locks long.
            if (progress >= 32) {
                progress = 0;
                if (need_resched())
                    break;
            }
            if (pte_none(*src_pte)) {
                progress++;
                continue;
            }
            entry_val = copy_one_pte(dst_mm, src_mm, dst_pte, src_pte, vma, addr, rss);
            if (entry_val)
                break;
            progress += 8;
        } while (dst_pte++, src_pte++, addr += PAGE_SIZE, addr != end);

        arch_leave_lazy_mmu_mode();
        spin_unlock(src_ptl);
        pte_unmap(orig_src_pte);
        add_mm_rss_vec(dst_mm, rss);
        pte_unmap_unlock(orig_dst_pte, dst_ptl);
    }
    cond_resched();
    if (entry_val) {
        // The slot's count needs another page; retry the entry after it.
        swp_entry_t entry;
        entry.val = entry_val;
        // This may sleep and therefore waits until both locks are dropped. The break left addr in
        // place, so the next pass resumes at the entry that could not be copied.
        if (add_swap_count_continuation(entry, GFP_KERNEL) < 0)
            return -ENOMEM;
        entry_val = 0;
        goto again;
    }
    if (addr != end)
        goto again;
    return 0;
}

static int copy_pgd_range(struct mm_struct *dst_mm, struct mm_struct *src_mm,
                          struct vm_area_struct *vma, unsigned long addr, unsigned long end);

int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm,
                    struct vm_area_struct *vma)
{
    unsigned long addr = vma->vm_start;
    unsigned long end = vma->vm_end;

    // Pages of a file mapping without private copies come back through
    // faults.
    if (!(vma->vm_flags & (VM_HUGETLB | VM_NONLINEAR | VM_PFNMAP | VM_MIXEDMAP)) &&
        !vma->anon_vma)
        return 0;
    if (vma->vm_flags & VM_HUGETLB)
        return copy_hugetlb_page_range(dst_mm, src_mm, vma);
    // The child's copy of a typed frame range holds a reservation of its own.
    if (unlikely(vma->vm_flags & VM_PFNMAP)) {
        if (int ret = track_pfn_copy(vma); ret)
            return ret;
    }

    // Copy-on-write write-protects the parent's entries.
    bool cow = is_cow(vma->vm_flags);
    if (cow)
        mmu_notifier_invalidate_range_start(src_mm, addr, end);
    // A failure leaves the entries copied so far in the child. They are complete and counted, so
    // the usual teardown of the child's mm releases them.
    int ret = copy_pgd_range(dst_mm, src_mm, vma, addr, end);
    if (cow)
        mmu_notifier_invalidate_range_end(src_mm, addr, end);
    return ret;
}

static int copy_pgd_range(struct mm_struct *dst_mm, struct mm_struct *src_mm,
                          struct vm_area_struct *vma, unsigned long addr, unsigned long end)
{
    pgd_t *dst_pgd = pgd_offset(dst_mm, addr);
    pgd_t *src_pgd = pgd_offset(src_mm, addr);
    unsigned long next;
    do {
        next = pgd_addr_end(addr, end);
        // A continue in these loops still evaluates the while clause, which advances the pointers
        // and the address. Skipping a hole therefore keeps the parent's and the child's tables in
        // step.
        if (pgd_none_or_clear_bad(src_pgd))
            continue;
        pud_t *src_pud = pud_offset(src_pgd, addr);
        pud_t *dst_pud = pud_offset(dst_pgd, addr);
        pmd_t *dst_pmd = pmd_alloc(dst_mm, dst_pud, addr);
        if (!dst_pmd)
            return -ENOMEM;
        pmd_t *src_pmd = pmd_offset(src_pud, addr);
        unsigned long pmd_next;
        unsigned long a = addr;
        do {
            pmd_next = pmd_addr_end(a, next);
            if (pmd_none_or_clear_bad(src_pmd))
                continue;
            if (copy_pte_range(dst_mm, src_mm, dst_pmd, src_pmd, vma, a, pmd_next))
                return -ENOMEM;
        } while (dst_pmd++, src_pmd++, a = pmd_next, a != next);
    } while (dst_pgd++, src_pgd++, addr = next, addr != end);
    return 0;
}

// ---- Unmapping -----------------------------------------------------------------------------

static unsigned long zap_pte_range(struct mmu_gather *tlb, struct vm_area_struct *vma,
                                   pmd_t *pmd, unsigned long addr, unsigned long end,
                                   struct zap_details *details)
{
    struct mm_struct *mm = tlb->mm;
    int rss[NR_MM_COUNTERS];
    spinlock_t *ptl;
    bool force_flush;

again:
    force_flush = false;
    init_rss_vec(rss);
    {
        pte_t *start_pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
        pte_t *pte = start_pte;
        arch_enter_lazy_mmu_mode();
        do {
            pte_t ptent = *pte;
            if (pte_none(ptent))
                continue;

            if (pte_present(ptent)) {
                struct page *page = vm_normal_page(vma, addr, ptent);
                if (unlikely(details) && page) {
                    // Only pages of the mapping being truncated; private
                    // copies stay.
                    if (details->check_mapping && details->check_mapping != page->mapping)
                        continue;
                    if (details->nonlinear_vma && (page->index < details->first_index ||
                                                   page->index > details->last_index))
                        continue;
                }
                // Reads and clears in one step, so that accessed and dirty bits set by the
                // hardware up to that moment are not lost. fullmm tells the helper that the whole
                // address space is going away.
                ptent = ptep_get_and_clear_full(mm, addr, pte, tlb->fullmm);
                // Set even when the entry has no struct page: a raw frame leaves a translation in
                // the TLB as well.
                tlb->need_flush = 1;
                if (unlikely(!page))
                    continue;
                // In a nonlinear region the address does not tell which file page belonged here.
                // Unless the page sat at its linear place, its index is left behind as a file
                // entry for the next fault to use.
                if (unlikely(details) && details->nonlinear_vma &&
                    linear_index(details->nonlinear_vma, addr) != page->index)
                    set_pte_at(mm, addr, pte, pgoff_to_pte(page->index));
                if (PageAnon(page)) {
                    rss[MM_ANONPAGES]--;
                } else {
                    // The dirty bit would vanish with the entry. Moving it to the page lets
                    // writeback see the change.
                    if (pte_dirty(ptent))
                        set_page_dirty(page);
                    if (pte_young(ptent) && likely(!(vma->vm_flags & VM_SEQ_READ)))
                        mark_page_accessed(page);
                    rss[MM_FILEPAGES]--;
                }
                page_remove_rmap(page);
                // A map count below zero means the page was unmapped more often than it was
                // mapped.
                if (unlikely(page_mapcount(page) < 0))
                    print_bad_pte(vma, addr, ptent, page);
                // The page has been queued, but the gather has no room for another. This entry is
                // finished, and break skips the loop's own step, so addr is advanced by hand.
                if (!__tlb_remove_page(tlb, page)) {
                    force_flush = true;
                    addr += PAGE_SIZE;
                    break;
                }
                continue;
            }
            // A restricted unmap leaves non-present entries alone.
            if (unlikely(details))
                continue;
            if (pte_file(ptent)) {
                if (unlikely(!(vma->vm_flags & VM_NONLINEAR)))
                    print_bad_pte(vma, addr, ptent, nullptr);
            } else {
                swp_entry_t entry = pte_to_swp_entry(ptent);
                if (!non_swap_entry(entry)) {
                    rss[MM_SWAPENTS]--;
                } else if (is_migration_entry(entry)) {
                    struct page *page = migration_entry_to_page(entry);
                    rss[PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES]--;
                }
                if (unlikely(!free_swap_and_cache(entry)))
                    print_bad_pte(vma, addr, ptent, nullptr);
            }
            pte_clear(mm, addr, pte);
        } while (pte++, addr += PAGE_SIZE, addr != end);
        arch_leave_lazy_mmu_mode();

        add_mm_rss_vec(mm, rss);
        pte_unmap_unlock(start_pte, ptl);
    }

    // The batch filled up: flush what was gathered so far and go on.
    if (force_flush) {
        // Flushes just the part walked so far. For a gather over 0x1000000 to 0x1400000 that fills
        // up at 0x1123000, the flush covers 0x1000000 to 0x1123000 and the gather then continues
        // from there to its old end.
        unsigned long old_end = tlb->end;
        tlb->end = addr;
        tlb_flush_mmu(tlb);
        tlb->start = addr;
        tlb->end = old_end;
        if (addr != end)
            goto again;
    }
    return addr;
}

static void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma,
                             unsigned long addr, unsigned long end, struct zap_details *details)
{
    // With even_cows set and a linear region, the details restrict nothing. Dropping them makes
    // the walk clear swap entries too, which it skips when details are given.
    if (details && !details->check_mapping && !details->nonlinear_vma)
        details = nullptr;

    // The walk's uncharges reach the memory controller's counters once,
    // summed, at its end.
    mem_cgroup_uncharge_start();
    pgd_t *pgd = pgd_offset(vma->vm_mm, addr);
    unsigned long next;
    do {
        next = pgd_addr_end(addr, end);
        if (pgd_none_or_clear_bad(pgd))
            continue;
        pmd_t *pmd = pmd_offset(pud_offset(pgd, addr), addr);
        unsigned long pmd_next;
        unsigned long a = addr;
        do {
            pmd_next = pmd_addr_end(a, next);
            if (pmd_none_or_clear_bad(pmd))
                continue;
            pmd_next = zap_pte_range(tlb, vma, pmd, a, pmd_next, details);
            cond_resched();
        } while (pmd++, a = pmd_next, a != next);
    } while (pgd++, addr = next, addr != end);
    mem_cgroup_uncharge_end();
}

static void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma,
                             unsigned long start_addr, unsigned long end_addr,
                             struct zap_details *details)
{
    // The request may span several regions or miss this one, so it is cut to the part inside. A
    // region at 0x8000 to 0xc000 and a request for 0x4000 to 0xa000 leave 0x8000 to 0xa000.
    unsigned long start = max(vma->vm_start, start_addr);
    if (start >= vma->vm_end)
        return;
    unsigned long end = min(vma->vm_end, end_addr);
    if (end <= vma->vm_start)
        return;
    if (start == end)
        return;
    if (vma->vm_file)
        uprobe_munmap(vma, start, end);
    // Frame 0 with size 0 asks for the memory-type reservation of the whole region to be released.
    if (unlikely(vma->vm_flags & VM_PFNMAP))
        untrack_pfn(vma, 0, 0);
    if (unlikely(vma->vm_flags & VM_HUGETLB)) {
        // Without a file the mapping never got its pages.
        if (vma->vm_file) {
            mutex_guard g(&vma->vm_file->f_mapping->i_mmap_mutex);
            __unmap_hugepage_range_final(tlb, vma, start, end, nullptr);
        }
        return;
    }
    unmap_page_range(tlb, vma, start, end, details);
}

// The gather belongs to the caller, so pages may still be unflushed and unfreed on return. The
// caller can remove the page tables with the same gather and pay for a single flush at
// tlb_finish_mmu.
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
                unsigned long end)
{
    struct mm_struct *mm = vma->vm_mm;
    mmu_notifier_invalidate_range_start(mm, start, end);
    for (; vma && vma->vm_start < end; vma = vma->vm_next)
        unmap_single_vma(tlb, vma, start, end, nullptr);
    mmu_notifier_invalidate_range_end(mm, start, end);
}

void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
                    struct zap_details *details)
{
    struct mm_struct *mm = vma->vm_mm;
    struct mmu_gather tlb;
    unsigned long end = start + size;

    // Pages waiting in this CPU's LRU batches carry an extra reference. Draining them first lets
    // the gather drop the last one and really free the page.
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, start, end);
    update_hiwater_rss(mm);
    mmu_notifier_invalidate_range_start(mm, start, end);
    for (; vma && vma->vm_start < end; vma = vma->vm_next)
        unmap_single_vma(&tlb, vma, start, end, details);
    mmu_notifier_invalidate_range_end(mm, start, end);
    tlb_finish_mmu(&tlb);
}

// Like zap_page_range, but stays within the one region given, even when the range runs past its
// end.
void zap_page_range_single(struct vm_area_struct *vma, unsigned long address,
                           unsigned long size, struct zap_details *details)
{
    struct mm_struct *mm = vma->vm_mm;
    struct mmu_gather tlb;
    unsigned long end = address + size;

    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, address, end);
    update_hiwater_rss(mm);
    mmu_notifier_invalidate_range_start(mm, address, end);
    unmap_single_vma(&tlb, vma, address, end, details);
    mmu_notifier_invalidate_range_end(mm, address, end);
    tlb_finish_mmu(&tlb);
}

// Lets a driver take back raw frames. The range must lie wholly inside a VM_PFNMAP region. The
// third comparison catches a sum that wraps, which could otherwise slip under the upper bound. A
// refusal returns -1 and changes nothing.
int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
    if (address < vma->vm_start || address + size > vma->vm_end || address + size < address ||
        !(vma->vm_flags & VM_PFNMAP))
        return -1;
    zap_page_range_single(vma, address, size, nullptr);
    return 0;
}

static void unmap_mapping_range_vma(struct vm_area_struct *vma, unsigned long start_addr,
                                    unsigned long end_addr, struct zap_details *details)
{
    zap_page_range_single(vma, start_addr, end_addr - start_addr, details);
}

static void unmap_mapping_range_tree(struct rb_root *root, struct zap_details *details)
{
    pgoff_t first = details->first_index, last = details->last_index;
    for (struct vm_area_struct *vma = vma_interval_tree_iter_first(root, first, last); vma;
         vma = vma_interval_tree_iter_next(vma, first, last)) {
        // Converts the overlap from file pages to addresses. For a region at 0x40000000 that maps
        // pages 10 to 19 and a request for pages 15 to 30, zba is 15 and zea is 19, so 0x40005000
        // up to 0x4000a000 is zapped.
        pgoff_t vba = vma->vm_pgoff;
        pgoff_t vea = vba + ((vma->vm_end - vma->vm_start) >> PAGE_SHIFT) - 1;
        pgoff_t zba = max(first, vba);
        pgoff_t zea = min(last, vea);
        unmap_mapping_range_vma(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start,
                                ((zea - vba + 1) << PAGE_SHIFT) + vma->vm_start, details);
    }
}

// Nonlinear regions are zapped whole: their entries carry the file
// offsets, which the zap checks page by page against the range.
static void unmap_mapping_range_list(struct list_head *head, struct zap_details *details)
{
    struct vm_area_struct *vma;
    list_for_each_entry(vma, head, shared.nonlinear) {
        // Set anew for each region, as zap_pte_range computes an address's linear page from it to
        // decide whether an offset must be left behind.
        details->nonlinear_vma = vma;
        unmap_mapping_range_vma(vma, vma->vm_start, vma->vm_end, details);
    }
    details->nonlinear_vma = nullptr;
}

// Unmaps the file pages of [holebegin, holebegin + holelen) (to the end for
// holelen 0) from every region that maps them; with even_cows also the
// private copies made on write.
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen,
                         int even_cows)
{
    struct zap_details details;
    pgoff_t hba = (pgoff_t)(holebegin >> PAGE_SHIFT);
    // The start rounds down and the length up: with 4096-byte pages, 5000 bytes from offset 0 make
    // 2 pages.
    pgoff_t hlen = (pgoff_t)((holelen + PAGE_SIZE - 1) >> PAGE_SHIFT);

    // A range beyond what a page index can hold runs to the end.
    if (sizeof(holelen) > sizeof(hlen)) {
        long long holeend = (holebegin + holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (holeend & ~(long long)ULONG_MAX)
            hlen = ULONG_MAX - hba + 1;
    }
    details.check_mapping = even_cows ? nullptr : mapping;
    details.nonlinear_vma = nullptr;
    details.first_index = hba;
    // For holelen 0 this is one below first_index, and the test that follows turns it into the end
    // of the file. When hba is 0 as well, the subtraction already wraps to ULONG_MAX.
    details.last_index = hba + hlen - 1;
    if (details.last_index < details.first_index)
        details.last_index = ULONG_MAX;

    // Held over both walks, so that no region can join or leave the tree or the list while it is
    // being visited.
    mutex_lock(&mapping->i_mmap_mutex);
    if (unlikely(!RB_EMPTY_ROOT(&mapping->i_mmap)))
        unmap_mapping_range_tree(&mapping->i_mmap, &details);
    if (unlikely(!list_empty(&mapping->i_mmap_nonlinear)))
        unmap_mapping_range_list(&mapping->i_mmap_nonlinear, &details);
    mutex_unlock(&mapping->i_mmap_mutex);
}

// ---- Inserting pages and frames ------------------------------------------------------------

pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
    // Builds missing tables and returns the entry mapped and locked; the caller releases both with
    // pte_unmap_unlock. On null nothing is held.
    pgd_t *pgd = pgd_offset(mm, addr);
    pud_t *pud = pud_offset(pgd, addr);
    pmd_t *pmd = pmd_alloc(mm, pud, addr);
    if (!pmd)
        return nullptr;
    return pte_alloc_map_lock(mm, pmd, addr, ptl);
}

static int insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page,
                       pgprot_t prot)
{
    struct mm_struct *mm = vma->vm_mm;
    spinlock_t *ptl;

    // An anonymous page has a reverse map of its own kind and cannot be entered as a file page,
    // which is how the code below counts it.
    if (PageAnon(page))
        return -EINVAL;
    pte_t *pte = get_locked_pte(mm, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    // An occupied entry is not overwritten; -EBUSY stands unless the slot turns out empty.
    int ret = -EBUSY;
    if (pte_none(*pte)) {
        // The mapping takes a reference of its own, which unmapping drops. The driver keeps its
        // reference and must release it itself.
        get_page(page);
        inc_mm_counter_fast(mm, MM_FILEPAGES);
        page_add_file_rmap(page);
        set_pte_at(mm, addr, pte, mk_pte(page, prot));
        ret = 0;
    }
    pte_unmap_unlock(pte, ptl);
    return ret;
}

// The caller holds mmap_sem for writing when the region is not yet
// mixed-map: the flag changes here.
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    if (!page_count(page))
        return -EINVAL;
    if (!(vma->vm_flags & VM_MIXEDMAP)) {
        if (WARN_ON_ONCE(vma->vm_flags & VM_PFNMAP))
            return -EINVAL;
        // The flag also makes copy_page_range copy this region at fork instead of leaving its
        // pages to later faults.
        vma->vm_flags |= VM_MIXEDMAP;
    }
    return insert_page(vma, addr, page, vma->vm_page_prot);
}

static int insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                      pgprot_t prot)
{
    struct mm_struct *mm = vma->vm_mm;
    spinlock_t *ptl;
    pte_t *pte = get_locked_pte(mm, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    int ret = -EBUSY;
    if (pte_none(*pte)) {
        // The special bit makes vm_normal_page return null, so unmapping and fork do not touch
        // reference or map counts, even when the frame has a struct page.
        set_pte_at(mm, addr, pte, pte_mkspecial(pfn_pte(pfn, prot)));
        update_mmu_cache(vma, addr, pte);
        ret = 0;
    }
    pte_unmap_unlock(pte, ptl);
    return ret;
}

// A driver's misuse of the region kind is refused rather than fatal.
int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    unsigned long kind = vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP);
    if (WARN_ON_ONCE(!kind || kind == (VM_PFNMAP | VM_MIXEDMAP)))
        return -EINVAL;
    if (WARN_ON_ONCE((kind & VM_PFNMAP) && is_cow(vma->vm_flags)))
        return -EINVAL;
    // A frame with a struct page should come in through vm_insert_page, which takes a reference on
    // it.
    if (WARN_ON_ONCE((kind & VM_MIXEDMAP) && pfn_valid(pfn)))
        return -EINVAL;
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    pgprot_t pgprot = vma->vm_page_prot;
    // May change the caching bits in the local copy of the protection, so that the new entry
    // agrees with the memory type recorded for the frame. The region's own vm_page_prot stays as
    // it is.
    if (track_pfn_insert(vma, &pgprot, pfn))
        return -EINVAL;
    return insert_pfn(vma, addr, pfn, pgprot);
}

// Unlike vm_insert_pfn, this accepts frames that have a struct page. The entry is special all the
// same and holds no reference, so the driver must keep the page alive until it is unmapped.
int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    if (WARN_ON_ONCE(!(vma->vm_flags & VM_MIXEDMAP)))
        return -EINVAL;
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    return insert_pfn(vma, addr, pfn, vma->vm_page_prot);
}

static int remap_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr,
                           unsigned long end, unsigned long pfn, pgprot_t prot)
{
    spinlock_t *ptl;
    pte_t *pte = pte_alloc_map_lock(mm, pmd, addr, &ptl);
    if (!pte)
        return -ENOMEM;
    pte_t *start = pte;
    int ret = 0;
    arch_enter_lazy_mmu_mode();
    do {
        // Callers map fresh regions; an occupied slot is left alone.
        if (WARN_ON_ONCE(!pte_none(*pte))) {
            ret = -EBUSY;
            break;
        }
        set_pte_at(mm, addr, pte, pte_mkspecial(pfn_pte(pfn, prot)));
        pfn++;
    } while (pte++, addr += PAGE_SIZE, addr != end);
    arch_leave_lazy_mmu_mode();
    pte_unmap_unlock(start, ptl);
    return ret;
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                    unsigned long size, pgprot_t prot)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long end = addr + PAGE_ALIGN(size);

    // The first comparison rejects a size of 0, which makes end equal to addr, and also a sum that
    // wraps past the top of the address space.
    if (addr >= end || addr < vma->vm_start || end > vma->vm_end)
        return -EINVAL;
    // A private writable mapping must be whole, with its first frame in
    // vm_pgoff, so that copies can be told from the frames.
    if (is_cow(vma->vm_flags)) {
        if (addr != vma->vm_start || end != vma->vm_end)
            return -EINVAL;
        vma->vm_pgoff = pfn;
    }
    // The frames keep one memory type for as long as the region maps them.
    if (track_pfn_remap(vma, &prot, pfn, addr, PAGE_ALIGN(size)))
        return -EINVAL;
    // VM_PFNMAP makes the other paths treat the entries as raw frames. VM_DONTEXPAND stops mremap
    // from growing the region past them, and VM_DONTDUMP keeps core dumps away, since reading
    // device memory can have side effects.
    vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;

    unsigned long first_pfn = pfn;
    // Biases pfn so that adding any address's page number gives its frame. With addr 0x40000000
    // and pfn 0x1000, 0x1000 - 0x40000 wraps, and adding 0x40001 for the second page gives 0x1001.
    // first_pfn keeps the true start for untrack_pfn.
    pfn -= addr >> PAGE_SHIFT;
    pgd_t *pgd = pgd_offset(mm, addr);
    unsigned long next;
    do {
        next = pgd_addr_end(addr, end);
        pud_t *pud = pud_offset(pgd, addr);
        pmd_t *pmd = pmd_alloc(mm, pud, addr);
        if (!pmd) {
            untrack_pfn(vma, first_pfn, PAGE_ALIGN(size));
            return -ENOMEM;
        }
        unsigned long pmd_next;
        unsigned long a = addr;
        do {
            pmd_next = pmd_addr_end(a, next);
            int err = remap_pte_range(mm, pmd, a, pmd_next, pfn + (a >> PAGE_SHIFT), prot);
            if (err) {
                untrack_pfn(vma, first_pfn, PAGE_ALIGN(size));
                return err;
            }
        } while (pmd++, a = pmd_next, a != next);
    } while (pgd++, addr = next, addr != end);
    return 0;
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
    if (start + len < start)
        return -EINVAL;
    // Whole pages around the range, counted from its first frame.
    unsigned long long pages64 =
        ((unsigned long long)len + (start & ~PAGE_MASK) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long long pfn64 = start >> PAGE_SHIFT;
    // A start of 0xfebf0800 with len 0x1000 touches two pages: 0x800 + 0x1000 + 0xfff is 0x27ff,
    // which shifts down to 2. The sums are made in 64 bits and must fit in 32 before they are
    // narrowed below.
    if (pfn64 + pages64 < pfn64 || pfn64 + pages64 > 0xffffffffULL || pages64 > 0xffffffffULL)
        return -EINVAL;
    unsigned long pages = (unsigned long)pages64;
    unsigned long pfn = (unsigned long)pfn64;
    // vm_pgoff is the page offset that the process chose in mmap. It moves the start and shortens
    // what is left: with 2 pages and offset 1, a region of one page fits and a larger one is
    // refused.
    if (vma->vm_pgoff > pages)
        return -EINVAL;
    pfn += vma->vm_pgoff;
    pages -= vma->vm_pgoff;
    unsigned long vm_len = vma->vm_end - vma->vm_start;
    if (vm_len >> PAGE_SHIFT > pages)
        return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

static int apply_to_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr,
                              unsigned long end, pte_fn_t fn, void *data)
{
    spinlock_t *ptl = nullptr;
    pte_t *pte;
    // For the kernel's own tables no PTE lock is taken, so the caller must keep others away from
    // the range.
    if (mm == &init_mm) {
        if (pmd_none(*pmd) && __pte_alloc_kernel(pmd, addr))
            return -ENOMEM;
        pte = pte_offset_kernel(pmd, addr);
    } else {
        pte = pte_alloc_map_lock(mm, pmd, addr, &ptl);
        if (!pte)
            return -ENOMEM;
    }
    struct page *token = pmd_page(*pmd);
    pte_t *start = pte;
    int err = 0;
    // The callback's entry updates may be batched.
    arch_enter_lazy_mmu_mode();
    do {
        // A non-zero result stops the walk and is passed up to the caller. For a user mm the
        // callback runs under the PTE lock and must not sleep.
        err = fn(pte++, token, addr, data);
        if (err)
            break;
    } while (addr += PAGE_SIZE, addr != end);
    arch_leave_lazy_mmu_mode();
    if (mm != &init_mm)
        pte_unmap_unlock(start, ptl);
    return err;
}

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size,
                        pte_fn_t fn, void *data)
{
    unsigned long end = addr + size;
    // Refuses a size of 0 and a range that wraps. Missing tables are created along the whole
    // range, even where fn leaves the entries empty.
    if (addr >= end)
        return -EINVAL;
    pgd_t *pgd = pgd_offset(mm, addr);
    unsigned long next;
    do {
        next = pgd_addr_end(addr, end);
        pud_t *pud = pud_offset(pgd, addr);
        pmd_t *pmd = pmd_alloc(mm, pud, addr);
        if (!pmd)
            return -ENOMEM;
        unsigned long pmd_next;
        unsigned long a = addr;
        do {
            pmd_next = pmd_addr_end(a, next);
            // A large entry maps memory directly and has no PTE table whose entries could be
            // handed to fn.
            if (pmd_large(*pmd))
                return -EINVAL;
            int err = apply_to_pte_range(mm, pmd, a, pmd_next, fn, data);
            if (err)
                return err;
        } while (pmd++, a = pmd_next, a != next);
    } while (pgd++, addr = next, addr != end);
    return 0;
}

// Sub-pages past the first 1024 are found through their frames: the
// descriptors of a larger page need not be contiguous.
static struct page *huge_subpage(struct page *base, unsigned int i)
{
    if (i < 1024)
        return base + i;
    unsigned long pfn = page_to_pfn(base) + i;
    // A frame at or past max_mapnr is taken to have no descriptor; null makes the callers stop
    // there.
    return pfn < max_mapnr ? pfn_to_page(pfn) : nullptr;
}

void clear_huge_page(struct page *page, unsigned long addr, unsigned int pages_per_huge_page)
{
    (void)addr;
    for (unsigned int i = 0; i < pages_per_huge_page; i++) {
        struct page *p = huge_subpage(page, i);
        if (!p)
            return;
        // A 2 MiB page takes 512 rounds, so others get a chance to run in between. The call stands
        // before kmap_atomic because sleeping is not allowed while that mapping is held.
        cond_resched();
        void *k = kmap_atomic(p);
        memset(k, 0, PAGE_SIZE);
        kunmap_atomic(k);
    }
}

void copy_user_huge_page(struct page *dst, struct page *src, unsigned long addr,
                         struct vm_area_struct *vma, unsigned int pages_per_huge_page)
{
    (void)addr;
    (void)vma;
    // The sub-pages of both sides are looked up one by one. The caller must hold references on
    // both huge pages, because cond_resched may let other tasks run during the copy.
    for (unsigned int i = 0; i < pages_per_huge_page; i++) {
        struct page *d = huge_subpage(dst, i);
        struct page *s = huge_subpage(src, i);
        if (!d || !s)
            return;
        cond_resched();
        copy_highpage(d, s);
    }
}

} // extern "C"
