// Page-table entries of the paravirtual guest hold machine frames: entries
// are converted on the way in and out, and writes to tables the hypervisor
// validated go through mmu_update, batched in lazy-MMU mode.
#include <x86/xen/pv.h>
#include <x86/xen/page.h>
#include <x86/xen/hypercall_hook.h>
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/smp.h>
#include <tovra/uaccess.h>
#include <x86/mpspec.h>
#include <x86/page.h>
#include <x86/paravirt.h>
#include <x86/pgtable.h>
#include <x86/fixmap.h>
#include <x86/cacheflush.h>
#include <tovra/highmem.h>
#include <tovra/mm.h>
#include <tovra/mm_types.h>
#include <tovra/mmzone.h>
#include <tovra/page-flags.h>
#include <tovra/spinlock.h>
#include <tovra/errno.h>
#include <tovra/xen/interface/memory.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hypercall.h>
#include "cpu_ops_pv.h"
#include "multicalls.h"

extern "C" {
// The CR3 value this kernel last wrote, and the one the hypervisor is known
// to have loaded (set once the batch that changed it went out).
DEFINE_PER_CPU(unsigned long, xen_cr3);
// Set by set_current_cr3 after a batch went out, so it lags xen_cr3 while a switch is still
// queued. Tearing down an address space compares against this value, because a table stays in use
// until the hypervisor has left it.
DEFINE_PER_CPU(unsigned long, xen_current_cr3);
}

namespace {

bool auto_translated() { return xen_feature(XENFEAT_auto_translated_physmap); }

// Works on PFN-form entries as well as machine ones. The mask drops the flag bits first: with 4 KB
// pages, entry 0x12345067 gives 0x12345.
constexpr unsigned long mfn_of(pteval_t val) { return (unsigned long)((val & PTE_PFN_MASK) >> PAGE_SHIFT); }

} // namespace

extern "C" {
// Appends one request to the last mmu_update entry of the batch, or opens
// an entry for it. Inside a batch section.
static void xen_extend_mmu_update(const struct mmu_update *update)
{
    // Grows the argument block of the batch's last entry when that is an mmu_update with room
    // left; otherwise mcs.mc is null. args[1] is the request count, so three writes in a row can
    // share one entry with count 3.
    struct multicall_space mcs = xen_mc_extend_args(__HYPERVISOR_mmu_update, sizeof(*update));
    if (mcs.mc) {
        mcs.mc->args[1]++;
    } else {
        mcs = __xen_mc_entry(sizeof(*update));
        MULTI_mmu_update(mcs.mc, (struct mmu_update *)mcs.args, 1, nullptr, DOMID_SELF);
    }
    *(struct mmu_update *)mcs.args = *update;
}
} // extern "C"

namespace {

void set_current_cr3(void *v) { this_cpu_write(xen_current_cr3, (unsigned long)v); }

// One mmuext_op command in an entry of its own, issued in lazy-MMU context.
void queue_mmuext(unsigned cmd, unsigned long arg1)
{
    // Preemption stays off from reserving the entry to issuing it, so the task cannot move to
    // another CPU and leave a half-filled entry in this one's batch.
    preempt_disable();
    struct multicall_space mcs = xen_mc_entry(sizeof(struct mmuext_op));
    // The command sits in the batch's own argument area, not on the stack, because the hypervisor
    // may read it only after this function has returned.
    auto *op = (struct mmuext_op *)mcs.args;
    op->cmd = cmd;
    op->arg1.linear_addr = arg1;
    op->arg2.nr_ents = 0;
    MULTI_mmuext_op(mcs.mc, op, 1, nullptr, DOMID_SELF);
    xen_mc_issue(PARAVIRT_LAZY_MMU);
    preempt_enable();
}

} // namespace

extern "C" {

unsigned long mfn_to_pfn(unsigned long mfn)
{
    // The hypervisor translates for such a guest: its frames are its own.
    if (auto_translated())
        return mfn;
    // The machine-to-physical value is only a candidate. It counts once the PFN's own mapping
    // leads back to mfn; otherwise the override table is asked. ~0UL means that no local page is
    // known for the frame.
    unsigned long pfn = ~0UL;
    // Entries past RAM's end may be unmapped: a fault reads as "no PFN".
    if (mfn < machine_to_phys_nr &&
        probe_kernel_read(&pfn, &machine_to_phys_mapping[mfn], sizeof(pfn)) != 0)
        pfn = ~0UL;
    // A foreign or granted frame: the local page that shows it, if any.
    if (get_phys_to_machine(pfn) != mfn)
        pfn = m2p_find_override_pfn(mfn, ~0UL);
    // Identity frames, where PFN and MFN are equal by definition, need not appear in the
    // hypervisor's table, so the PFN side is checked as the last resort.
    if (pfn == ~0UL && get_phys_to_machine(mfn) == IDENTITY_FRAME(mfn))
        pfn = mfn;
    return pfn;
}

// Non-present entries pass through unchanged, as their bits need not name a frame. Example: PFN
// 0x100 backed by machine frame 0x8a2 turns 0x100063 into 0x8a2063. A present entry whose PFN has
// no frame becomes 0, flags included.
pteval_t pte_pfn_to_mfn(pteval_t val)
{
    if (!(val & _PAGE_PRESENT))
        return val;
    pteval_t flags = val & PTE_FLAGS_MASK;
    if (auto_translated())
        return val;
    unsigned long mfn = get_phys_to_machine(mfn_of(val));
    // All-ones has the identity bit too: test it first.
    if (mfn == INVALID_P2M_ENTRY)
        return 0;
    // The marker bits are not part of the frame number; left in, they would be shifted into the
    // entry's address bits.
    mfn &= ~FOREIGN_FRAME_BIT;
    if (mfn & IDENTITY_FRAME_BIT) {
        mfn &= ~IDENTITY_FRAME_BIT;
        // Records that the address is already a machine address, so that xen_pte_val in the
        // initial domain returns the entry without a reverse lookup.
        flags |= _PAGE_IOMAP;
    }
    return ((pteval_t)mfn << PAGE_SHIFT) | flags;
}

// Reverse of pte_pfn_to_mfn. If a present entry's frame has no local PFN, the result keeps the
// other flags but loses the present bit and the frame, so a reader does not take it for a mapping
// of local page 0.
pteval_t pte_mfn_to_pfn(pteval_t val)
{
    if (!(val & _PAGE_PRESENT))
        return val;
    pteval_t flags = val & PTE_FLAGS_MASK;
    unsigned long pfn = mfn_to_pfn(mfn_of(val));
    if (pfn == ~0UL)
        return flags & ~(pteval_t)_PAGE_PRESENT;
    return ((pteval_t)pfn << PAGE_SHIFT) | flags;
}

pte_t xen_make_pte(pteval_t val)
{
    // An ordinary domain's ISA-range I/O mappings are plain local pages.
    if ((val & _PAGE_IOMAP) && (xen_initial_domain() || (val & PTE_PFN_MASK) >= 0x100000))
        return (pte_t){ val };
    // _PAGE_IOMAP is dropped before the conversion, which sets it again if the PFN is an identity
    // frame. In an ordinary domain 0xb8000 takes this path, while 0xfee00000 with _PAGE_IOMAP was
    // kept as a machine address above.
    return (pte_t){ pte_pfn_to_mfn(val & ~_PAGE_IOMAP) };
}

pteval_t xen_pte_val(pte_t pte)
{
    if (xen_initial_domain() && (pte.pte & _PAGE_IOMAP))
        return pte.pte;
    return pte_mfn_to_pfn(pte.pte);
}

// The upper levels have no _PAGE_IOMAP case: their entries point at table pages, which are the
// guest's own frames.
pmd_t xen_make_pmd(pmdval_t val) { return (pmd_t){ pte_pfn_to_mfn(val) }; }
pmdval_t xen_pmd_val(pmd_t pmd) { return pte_mfn_to_pfn(pmd.pmd); }
pgd_t xen_make_pgd(pgdval_t val) { return (pgd_t){ pte_pfn_to_mfn(val) }; }
pgdval_t xen_pgd_val(pgd_t pgd) { return pte_mfn_to_pfn(pgd.pgd); }

// Valid for direct-map addresses, because it goes through __pa. Example: physical address 0x5123
// is PFN 5, offset 0x123; if PFN 5 is backed by frame 0x9a, the result is 0x9a123.
u64 virt_to_machine(const void *vaddr)
{
    unsigned long pfn = (unsigned long)(__pa(vaddr) >> PAGE_SHIFT);
    unsigned long mfn = pfn_to_mfn(pfn);
    return ((u64)mfn << PAGE_SHIFT) | ((unsigned long)vaddr & ~PAGE_MASK);
}

// Returns false with nothing written outside lazy-MMU mode, leaving the store to the caller. After
// true the write may still be queued, so reading *ptep can give the old value until the batch is
// flushed.
bool xen_batched_set_pte(pte_t *ptep, pte_t pteval)
{
    if (paravirt_get_lazy_mode() != PARAVIRT_LAZY_MMU)
        return false;
    xen_mc_batch();
    // Entries are 8 bytes wide and aligned, so the low bits of the machine address are free to
    // carry the update command.
    struct mmu_update u = { virt_to_machine(ptep) | MMU_NORMAL_PT_UPDATE, pteval.pte };
    xen_extend_mmu_update(&u);
    xen_mc_issue(PARAVIRT_LAZY_MMU);
    return true;
}

void xen_set_pte(pte_t *ptep, pte_t pteval)
{
    trace_xen_mmu_set_pte(ptep, pteval);
    if (xen_batched_set_pte(ptep, pteval))
        return;
    // One trap instead of two word writes.
    struct mmu_update u = { virt_to_machine(ptep) | MMU_NORMAL_PT_UPDATE, pteval.pte };
    xen_hypercall_raw(__HYPERVISOR_mmu_update, (unsigned long)&u, 1, 0, DOMID_SELF, 0);
}

void xen_set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval)
{
    trace_xen_mmu_set_pte_at(mm, addr, ptep, pteval);
    xen_set_pte(ptep, pteval);
}

void xen_pte_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    trace_xen_mmu_pte_clear(mm, addr, ptep);
    if (xen_batched_set_pte(ptep, (pte_t){ 0 }))
        return;
    native_pte_clear(ptep);
}

// Reads the entry without clearing it. The processor may go on setting accessed and dirty bits
// until the commit, whose update type preserves them; the two functions therefore have to be
// installed as a pair, as xen_init_mmu_ops does.
pte_t xen_ptep_modify_prot_start(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    trace_xen_mmu_ptep_modify_prot_start(mm, addr, ptep, *ptep);
    return *ptep;
}

void xen_ptep_modify_prot_commit(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
    trace_xen_mmu_ptep_modify_prot_commit(mm, addr, ptep, pte);
    xen_mc_batch();
    // The hypervisor keeps the accessed and dirty bits set meanwhile.
    struct mmu_update u = { virt_to_machine(ptep) | MMU_PT_UPDATE_PRESERVE_AD, pte.pte };
    xen_extend_mmu_update(&u);
    xen_mc_issue(PARAVIRT_LAZY_MMU);
}

void xen_set_pte_init(pte_t *ptep, pte_t pte)
{
    // A frame field of all ones names no memory, so the entry is stored as empty.
    if (mfn_of(pte.pte) == mfn_of(PTE_PFN_MASK)) {
        pte.pte = 0;
    } else if (ptep->pte & _PAGE_PRESENT) {
        // Start-up never makes a read-only page table writable again.
        pte.pte &= ptep->pte | ~(pteval_t)_PAGE_RW;
    }
    volatile u32 *w = (volatile u32 *)ptep;
    // The low word holds the present bit, so it goes last: an empty entry becomes present only
    // once the high frame bits are in place. The fence keeps the compiler from swapping the
    // stores, and x86 does not reorder them.
    w[1] = (u32)(pte.pte >> 32);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    w[0] = (u32)pte.pte;
}

void xen_set_pte_atomic(pte_t *ptep, pte_t pte)
{
    trace_xen_mmu_set_pte_atomic(ptep, pte);
    native_set_pte_atomic(ptep, pte);
}

// Gives the value last written, which the hypervisor may not have loaded yet if the switch is
// still batched.
unsigned long xen_read_cr3(void) { return this_cpu_read(xen_cr3); }

void xen_write_cr3(unsigned long cr3)
{
    // xen_cr3 and the batch belong to one CPU. A move in the middle would record the new table on
    // one CPU and load it on another.
    BUG_ON(preemptible());
    xen_mc_batch();
    this_cpu_write(xen_cr3, cr3);
    // cr3 carries a guest physical address, while the hypervisor takes the machine frame, hence
    // the conversion.
    unsigned long mfn = cr3 ? pfn_to_mfn((unsigned long)(cr3 >> PAGE_SHIFT)) : 0;
    WARN_ON(mfn == 0);
    trace_xen_mmu_write_cr3(true, cr3);
    struct multicall_space mcs = __xen_mc_entry(sizeof(struct mmuext_op));
    auto *op = (struct mmuext_op *)mcs.args;
    op->cmd = MMUEXT_NEW_BASEPTR;
    op->arg1.mfn = mfn;
    op->arg2.nr_ents = 0;
    MULTI_mmuext_op(mcs.mc, op, 1, nullptr, DOMID_SELF);
    // Done by callback because the batch may be held back until lazy CPU mode ends. Setting
    // xen_current_cr3 here at once would make xen_exit_mmap overlook a CPU that still runs on the
    // old table.
    xen_mc_callback(set_current_cr3, (void *)cr3);
    xen_mc_issue(PARAVIRT_LAZY_CPU);
}

void xen_leave_lazy_mmu(void)
{
    // Flushes while lazy mode is still in force, with preemption off so that the flush and the
    // mode change concern the same CPU.
    preempt_disable();
    xen_mc_flush();
    paravirt_leave_lazy_mmu();
    preempt_enable();
}

void xen_flush_tlb(void)
{
    trace_xen_mmu_flush_tlb(0);
    queue_mmuext(MMUEXT_TLB_FLUSH_LOCAL, 0);
}

void xen_flush_tlb_single(unsigned long addr)
{
    trace_xen_mmu_flush_tlb_single(addr);
    queue_mmuext(MMUEXT_INVLPG_LOCAL, addr & PAGE_MASK);
}

void xen_flush_tlb_all(void)
{
    trace_xen_mmu_flush_tlb_all(0);
    queue_mmuext(MMUEXT_TLB_FLUSH_ALL, 0);
}

void xen_flush_tlb_others(const struct cpumask *cpus, struct mm_struct *mm, unsigned long start,
                          unsigned long end)
{
    trace_xen_mmu_flush_tlb_others(cpus, mm, start, end);
    if (cpumask_empty(cpus))
        return;
    // The hypervisor reads one bit per vCPU: bound the words to our mask.
    unsigned words = (num_processors + 31) / 32;
    // Four processors need one word, 33 need two. A count of zero, or one beyond the compiled-in
    // mask, falls back to the size for NR_CPUS.
    if (words == 0 || words > (NR_CPUS + 31) / 32)
        words = (NR_CPUS + 31) / 32;
    struct multicall_space mcs = xen_mc_entry(sizeof(struct mmuext_op) + 4 * words);
    auto *op = (struct mmuext_op *)mcs.args;
    // The mask lies right behind the command in the same argument block, so it lives until the
    // hypervisor reads it.
    auto *mask = (u32 *)(op + 1);
    for (unsigned i = 0; i < words; i++)
        mask[i] = 0;
    int self = smp_processor_id();
    int cpu;
    // Leaves out this CPU and offline ones, which need no remote flush. CPU 35 sets bit 3 of word
    // 1.
    for_each_cpu(cpu, cpus)
        if (cpu_online(cpu) && cpu != self && (unsigned)cpu < 32 * words)
            mask[cpu / 32] |= 1U << (cpu % 32);
    op->cmd = MMUEXT_TLB_FLUSH_MULTI;
    // A span of at most one page invalidates just the address start. Anything longer, or an end of
    // ~0UL, flushes the whole TLB of the named vCPUs.
    if (end != ~0UL && end - start <= PAGE_SIZE) {
        op->cmd = MMUEXT_INVLPG_MULTI;
        op->arg1.linear_addr = start;
    }
    op->arg2.vcpumask = mask;
    MULTI_mmuext_op(mcs.mc, op, 1, nullptr, DOMID_SELF);
    xen_mc_issue(PARAVIRT_LAZY_MMU);
}

} // extern "C"

// ---- Pinning ------------------------------------------------------------------
// A page serves as a page table only once the hypervisor validated it: all
// its pages read-only in the guest, then pinned by level.

namespace {

// Remaps the direct-map address of a table page with prot, flags 0 or
// UVMF_TLB_FLUSH; one entry of the open batch.
void queue_remap(struct page *page, pteval_t prot, unsigned long flags)
{
    // Changes the direct-map alias alone. Other writable aliases, such as kmaps, must be gone
    // before a pin, since the hypervisor does not validate a table that is writable somewhere.
    unsigned long pfn = page_to_pfn(page);
    struct multicall_space mcs = __xen_mc_entry(0);
    pte_t pte = xen_make_pte(PFN_PHYS(pfn) | prot);
    MULTI_update_va_mapping(mcs.mc, (unsigned long)__va(PFN_PHYS(pfn)), pte.pte, flags);
}

// Runs as a batch callback, so the lock is dropped only after the queued remaps and pins went out.
void unlock_ptl(void *v) { spin_unlock((spinlock_t *)v); }

constexpr pteval_t PROT_RO = __PAGE_KERNEL_RO;
constexpr pteval_t PROT_RW = __PAGE_KERNEL;

} // namespace

extern "C" {

// One pin or unpin command on a page's frame, an entry of the open batch.
void xen_do_pin(unsigned command, unsigned long pfn)
{
    // Queues the command without seeing its outcome; pin_pagetable_pfn is the immediate form that
    // checks the result. Pinning needs the page to be read-only by then, so its remap must come
    // earlier in the batch.
    struct multicall_space mcs = __xen_mc_entry(sizeof(struct mmuext_op));
    auto *op = (struct mmuext_op *)mcs.args;
    op->cmd = command;
    op->arg1.mfn = pfn_to_mfn(pfn);
    op->arg2.nr_ents = 0;
    MULTI_mmuext_op(mcs.mc, op, 1, nullptr, DOMID_SELF);
}

// Calls func on each table page that maps addresses below limit and returns the OR of the results.
// A PMD page comes before the PTE pages under it. Present middle entries are taken as pointers to
// PTE pages, so the range may not contain large pages.
int __xen_pgd_walk(struct mm_struct *mm, pgd_t *pgd,
                   int (*func)(struct mm_struct *mm, struct page *, enum pt_level),
                   unsigned long limit)
{
    // A limit equal to FIXADDR_TOP is still accepted. A limit of 0 wraps around and stops here.
    BUG_ON(limit - 1 >= FIXADDR_TOP);
    // The hypervisor keeps a translated guest's tables itself.
    if (xen_feature(XENFEAT_auto_translated_physmap))
        return 0;
    // Both bounds are inclusive, hence limit - 1. With 1 GB top entries and 2 MB middle ones, a
    // limit of 0xC0000000 gives last = 2 and last_pmd = 511, that is three full PMD pages.
    unsigned last = (unsigned)((limit - 1) >> PGDIR_SHIFT);
    unsigned last_pmd = (unsigned)(((limit - 1) >> PMD_SHIFT) & (PTRS_PER_PMD - 1));
    int flush = 0;
    for (unsigned i = 0; i <= last && i < PTRS_PER_PGD; i++) {
        pgdval_t g = xen_pgd_val(pgd[i]);
        if (!(g & _PAGE_PRESENT))
            continue;
        struct page *pmd_page = pfn_to_page((unsigned long)((g & PTE_PFN_MASK) >> PAGE_SHIFT));
        flush |= func(mm, pmd_page, PT_PMD);
        auto *pmd = (pmd_t *)page_address(pmd_page);
        // Only the last top-level entry is cut short; the ones before it are walked in full.
        unsigned nr = i == last ? last_pmd + 1 : PTRS_PER_PMD;
        for (unsigned j = 0; j < nr; j++) {
            pmdval_t m = xen_pmd_val(pmd[j]);
            if (!(m & _PAGE_PRESENT))
                continue;
            flush |= func(mm, pfn_to_page((unsigned long)((m & PTE_PFN_MASK) >> PAGE_SHIFT)),
                          PT_PTE);
        }
    }
    // The top level last: its callback may be the final step.
    flush |= func(mm, virt_to_page(pgd), PT_PGD);
    return flush;
}

int xen_pin_page(struct mm_struct *mm, struct page *page, enum pt_level level)
{
    // The flag makes pinning repeatable: a page that is already marked is neither remapped nor
    // pinned a second time.
    if (TestSetPagePinned(page))
        return 0;
    // High memory has no direct-map alias to make read-only. The 1 tells __xen_pgd_pin that stale
    // kmaps of such pages have to be flushed.
    if (PageHighMem(page))
        return 1;
    // The page-table lock stays held from the moment the page turns
    // read-only until the pin reached the hypervisor.
    spinlock_t *ptl = nullptr;
    if (level == PT_PTE) {
        ptl = page->ptl;
        if (ptl)
            spin_lock(ptl);
    }
    // Only the top-level page asks for a TLB flush. As the walk visits it last, one flush covers
    // the stale writable translations of the pages queued before it.
    queue_remap(page, PROT_RO, level == PT_PGD ? UVMF_TLB_FLUSH : 0);
    if (level == PT_PTE) {
        // PTE pages are pinned one by one. PMD pages only turn read-only here, and are validated
        // when the top level above them is pinned.
        xen_do_pin(MMUEXT_PIN_L1_TABLE, page_to_pfn(page));
        if (ptl)
            xen_mc_callback(unlock_ptl, ptl);
    }
    return 0;
}

int xen_unpin_page(struct mm_struct *mm, struct page *page, enum pt_level level)
{
    // The mark is cleared even for a high-memory page, which then needs no remap because none was
    // made when pinning.
    if (!TestClearPagePinned(page) || PageHighMem(page))
        return 0;
    spinlock_t *ptl = nullptr;
    if (level == PT_PTE) {
        ptl = page->ptl;
        if (ptl)
            spin_lock(ptl);
        // The unpin is queued ahead of the remap: while the frame still counts as a page table,
        // the hypervisor refuses a writable mapping of it. The lock is held until both went out.
        xen_do_pin(MMUEXT_UNPIN_TABLE, page_to_pfn(page));
    }
    queue_remap(page, PROT_RW, level == PT_PGD ? UVMF_TLB_FLUSH : 0);
    if (ptl)
        xen_mc_callback(unlock_ptl, ptl);
    return 0;
}

static struct page *kernel_pmd_page(pgd_t *pgd)
{
    // Returns null if the kernel's top-level slot is empty, and the callers then skip that step.
    pgdval_t g = xen_pgd_val(pgd[KERNEL_PGD_BOUNDARY]);
    if (!(g & _PAGE_PRESENT))
        return nullptr;
    return pfn_to_page((unsigned long)((g & PTE_PFN_MASK) >> PAGE_SHIFT));
}

void __xen_pgd_pin(struct mm_struct *mm, pgd_t *pgd)
{
    trace_xen_mmu_pgd_pin(mm, pgd);
    xen_mc_batch();
    // The kernel's middle table is treated separately below, because this walk ends at USER_LIMIT.
    // PTE pages under the kernel's table are not visited here.
    if (__xen_pgd_walk(mm, pgd, xen_pin_page, USER_LIMIT)) {
        // High-memory table pages: their stale kmaps must go first.
        xen_mc_issue(PARAVIRT_LAZY_NONE);
        // The first batch is closed and sent before the kmap flush, and a new one is opened for
        // the steps that remain.
        kmap_flush_unused();
        xen_mc_batch();
    }
    if (struct page *kpmd = kernel_pmd_page(pgd))
        xen_pin_page(mm, kpmd, PT_PMD);
    // The top-level pin goes last: it makes the hypervisor validate the tables below, which must
    // be read-only by then.
    xen_do_pin(MMUEXT_PIN_L3_TABLE, page_to_pfn(virt_to_page(pgd)));
    xen_mc_issue(PARAVIRT_LAZY_NONE);
}

void __xen_pgd_unpin(struct mm_struct *mm, pgd_t *pgd)
{
    trace_xen_mmu_pgd_unpin(mm, pgd);
    xen_mc_batch();
    // The reverse of pinning: the top level is released first, so that the tables below it are no
    // longer held as page tables when they turn writable.
    xen_do_pin(MMUEXT_UNPIN_TABLE, page_to_pfn(virt_to_page(pgd)));
    if (struct page *kpmd = kernel_pmd_page(pgd))
        xen_unpin_page(mm, kpmd, PT_PMD);
    __xen_pgd_walk(mm, pgd, xen_unpin_page, USER_LIMIT);
    xen_mc_issue(PARAVIRT_LAZY_NONE);
}

static void xen_alloc_ptpage(struct mm_struct *mm, unsigned long pfn, enum pt_level level)
{
    struct page *page = pfn_to_page(pfn);
    // The state of the address space decides. Under an unpinned top level a new table page stays
    // ordinary memory, and __xen_pgd_pin picks it up later in its walk.
    bool pinned = PagePinned(virt_to_page(mm->pgd));
    trace_xen_mmu_alloc_ptpage(mm, pfn, level, pinned);
    if (!pinned)
        return;
    SetPagePinned(page);
    if (PageHighMem(page)) {
        kmap_flush_unused();
        return;
    }
    xen_mc_batch();
    queue_remap(page, PROT_RO, 0);
    if (level == PT_PTE)
        xen_do_pin(MMUEXT_PIN_L1_TABLE, pfn);
    xen_mc_issue(PARAVIRT_LAZY_MMU);
}

static void xen_release_ptpage(unsigned long pfn, enum pt_level level)
{
    struct page *page = pfn_to_page(pfn);
    // Release goes by the page's own mark, since there is no mm here to ask.
    bool pinned = PagePinned(page);
    trace_xen_mmu_release_ptpage(pfn, level, pinned);
    if (!pinned)
        return;
    if (!PageHighMem(page)) {
        xen_mc_batch();
        // Unpin first, then make writable; the other order would ask for a writable mapping of a
        // live page table.
        if (level == PT_PTE)
            xen_do_pin(MMUEXT_UNPIN_TABLE, pfn);
        queue_remap(page, PROT_RW, 0);
        xen_mc_issue(PARAVIRT_LAZY_MMU);
    }
    ClearPagePinned(page);
}

void xen_alloc_pte(struct mm_struct *mm, unsigned long pfn) { xen_alloc_ptpage(mm, pfn, PT_PTE); }
void xen_alloc_pmd(struct mm_struct *mm, unsigned long pfn) { xen_alloc_ptpage(mm, pfn, PT_PMD); }
void xen_release_pte(unsigned long pfn) { xen_release_ptpage(pfn, PT_PTE); }
void xen_release_pmd(unsigned long pfn) { xen_release_ptpage(pfn, PT_PMD); }

} // extern "C"

// ---- Machine-contiguous regions -------------------------------------------------
// Bounce buffers for DMA need memory whose machine frames are contiguous
// (and below an address limit): the region's frames are exchanged for one
// extent of the hypervisor's choosing.

#define MAX_CONTIG_ORDER 9

extern "C" {
// The frames of the region being exchanged, under xen_reservation_lock.
unsigned long discontig_frames[1 << MAX_CONTIG_ORDER];
// Guards discontig_frames, a single buffer shared by all exchanges. It is held from the zap to the
// remap, as the list is needed again to undo or finish the exchange.
DEFINE_RAW_SPINLOCK(xen_reservation_lock);
}

namespace {

unsigned long virt_to_pfn(unsigned long v) { return (unsigned long)(__pa(v) >> PAGE_SHIFT); }

long memory_op(unsigned cmd, void *arg)
{
    return xen_hypercall_raw(__HYPERVISOR_memory_op, cmd, (unsigned long)arg, 0, 0, 0);
}

// Unmaps the region's pages and forgets their frames, recording the frames
// (in_frames) or the PFNs (out_frames) first.
void xen_zap_pfn_range(unsigned long vaddr, unsigned order, unsigned long *in_frames,
                       unsigned long *out_frames)
{
    // The mappings go away without a TLB flush, which is left to xen_remap_exchanged_ptes. The
    // region may not be touched between the two calls.
    xen_mc_batch();
    for (unsigned long i = 0; i < (1UL << order); i++, vaddr += PAGE_SIZE) {
        struct multicall_space mcs = __xen_mc_entry(0);
        if (in_frames)
            in_frames[i] = pfn_to_mfn(virt_to_pfn(vaddr));
        MULTI_update_va_mapping(mcs.mc, vaddr, 0, 0);
        // The frame number has to be saved before this line, as the lookup gives no frame
        // afterwards.
        __set_phys_to_machine(virt_to_pfn(vaddr), INVALID_P2M_ENTRY);
        if (out_frames)
            out_frames[i] = virt_to_pfn(vaddr);
    }
    xen_mc_issue(PARAVIRT_LAZY_NONE);
}

// Maps the region again on frames mfns[i], or first_mfn + i without a list.
void xen_remap_exchanged_ptes(unsigned long vaddr, unsigned order, const unsigned long *mfns,
                              unsigned long first_mfn)
{
    unsigned long limit = 1UL << order;
    xen_mc_batch();
    for (unsigned long i = 0; i < limit; i++, vaddr += PAGE_SIZE) {
        struct multicall_space mcs = __xen_mc_entry(0);
        unsigned long mfn = mfns ? mfns[i] : first_mfn + i;
        // Only the last entry carries a flush, which then covers the whole region on all vCPUs.
        // For order 2, entries 0 to 2 have no flags and entry 3 flushes the TLB; a single page
        // needs just its own address invalidated.
        unsigned long flags = 0;
        if (i == limit - 1)
            flags = order == 0 ? (UVMF_INVLPG | UVMF_ALL) : (UVMF_TLB_FLUSH | UVMF_ALL);
        MULTI_update_va_mapping(mcs.mc, vaddr, PFN_PHYS(mfn) | __PAGE_KERNEL, flags);
        set_phys_to_machine(virt_to_pfn(vaddr), mfn);
    }
    xen_mc_issue(PARAVIRT_LAZY_NONE);
}

} // namespace

extern "C" {
// True when every input extent was exchanged. Half-done exchanges leave no
// consistent state.
static bool xen_exchange_memory(unsigned long extents_in, unsigned order_in, unsigned long *pfns_in,
                                unsigned long extents_out, unsigned order_out, unsigned long *mfns_out,
                                unsigned address_bits)
{
    // Both sides must cover the same number of pages, for example 8 extents of order 0 against one
    // of order 3.
    BUG_ON((extents_in << order_in) != (extents_out << order_out));
    struct xen_memory_exchange exchange = {};
    exchange.in.extent_start = pfns_in;
    exchange.in.nr_extents = extents_in;
    exchange.in.extent_order = order_in;
    exchange.in.domid = DOMID_SELF;
    exchange.out.extent_start = mfns_out;
    exchange.out.nr_extents = extents_out;
    exchange.out.extent_order = order_out;
    exchange.out.address_bits = address_bits;
    exchange.out.domid = DOMID_SELF;
    long rc = memory_op(XENMEM_exchange, &exchange);
    bool success = exchange.nr_exchanged == extents_in;
    // A failure is tolerated only if nothing was exchanged and an error was returned, because the
    // caller then maps the old frames again.
    BUG_ON(!success && (exchange.nr_exchanged || rc == 0));
    BUG_ON(success && rc);
    return success;
}
} // extern "C"

extern "C" {

// On success the region sits on one machine extent that fits address_bits. On failure it is mapped
// on its old frames, and the handle then holds the first page's machine address, so the return
// value must be checked. The contents are lost in both of those cases.
int xen_create_contiguous_region(phys_addr_t pstart, unsigned int order,
                                 unsigned int address_bits, dma_addr_t *dma_handle)
{
    // The hypervisor keeps a translated guest's frames itself: there is
    // nothing to exchange, and the region's address is the one devices use.
    if (xen_feature(XENFEAT_auto_translated_physmap)) {
        *dma_handle = (dma_addr_t)pstart;
        return 0;
    }
    // Order 9 is 512 pages, exactly the size of discontig_frames.
    if (order > MAX_CONTIG_ORDER)
        return -ENOMEM;
    unsigned long vstart = (unsigned long)__va(pstart);
    __builtin_memset((void *)vstart, 0, PAGE_SIZE << order);

    unsigned long flags;
    raw_spin_lock_irqsave(&xen_reservation_lock, flags);
    xen_zap_pfn_range(vstart, order, discontig_frames, nullptr);
    // Serves both ways: it goes in as the region's first PFN and comes back as the first machine
    // frame of the new extent.
    unsigned long out_frame = virt_to_pfn(vstart);
    bool success = xen_exchange_memory(1UL << order, 0, discontig_frames, 1, order, &out_frame,
                                       address_bits);
    if (success)
        xen_remap_exchanged_ptes(vstart, order, nullptr, out_frame);
    else
        xen_remap_exchanged_ptes(vstart, order, discontig_frames, 0);
    raw_spin_unlock_irqrestore(&xen_reservation_lock, flags);

    *dma_handle = (dma_addr_t)virt_to_machine((void *)vstart);
    return success ? 0 : -ENOMEM;
}

void xen_destroy_contiguous_region(phys_addr_t pstart, unsigned int order)
{
    if (xen_feature(XENFEAT_auto_translated_physmap) || order > MAX_CONTIG_ORDER)
        return;
    unsigned long vstart = (unsigned long)__va(pstart);
    // Clears the region while it is still mapped, so the frames that go back to the hypervisor
    // hold zeros.
    __builtin_memset((void *)vstart, 0, PAGE_SIZE << order);

    unsigned long flags;
    raw_spin_lock_irqsave(&xen_reservation_lock, flags);
    // Taken before the zap forgets it. If the exchange fails, in_frame + i gives back the old
    // mapping of page i.
    unsigned long in_frame = pfn_to_mfn(virt_to_pfn(vstart));
    // Here the list starts out with PFNs, and a successful exchange replaces them with the new
    // machine frames.
    xen_zap_pfn_range(vstart, order, nullptr, discontig_frames);
    bool success = xen_exchange_memory(1, order, &in_frame, 1UL << order, 0, discontig_frames, 0);
    if (success)
        xen_remap_exchanged_ptes(vstart, order, discontig_frames, 0);
    else
        xen_remap_exchanged_ptes(vstart, order, nullptr, in_frame);
    raw_spin_unlock_irqrestore(&xen_reservation_lock, flags);
}

} // extern "C"

// ---- Upper levels and single kernel pages -----------------------------------------

extern "C" {

void xen_set_pmd_hyper(pmd_t *ptr, pmd_t val)
{
    // Keeps the task on one CPU from opening the batch to issuing it. The write goes through the
    // hypervisor whether or not the table page is marked pinned, which suits start-up, when there
    // are no marks yet.
    preempt_disable();
    xen_mc_batch();
    struct mmu_update u = { virt_to_machine(ptr) | MMU_NORMAL_PT_UPDATE, val.pmd };
    xen_extend_mmu_update(&u);
    xen_mc_issue(PARAVIRT_LAZY_MMU);
    preempt_enable();
}

void xen_set_pmd(pmd_t *ptr, pmd_t val)
{
    trace_xen_mmu_set_pmd(ptr, val);
    // A table the hypervisor has not validated is ordinary memory.
    if (!PagePinned(virt_to_page(ptr))) {
        // A direct store works here because the page is still writable in the direct map.
        native_set_pmd(ptr, val);
        return;
    }
    xen_set_pmd_hyper(ptr, val);
}

void xen_pmd_clear(pmd_t *pmdp)
{
    trace_xen_mmu_pmd_clear(pmdp);
    xen_set_pmd(pmdp, (pmd_t){ 0 });
}

void xen_set_pud_hyper(pud_t *ptr, pud_t val)
{
    preempt_disable();
    xen_mc_batch();
    struct mmu_update u = { virt_to_machine(ptr) | MMU_NORMAL_PT_UPDATE, pud_val(val) };
    xen_extend_mmu_update(&u);
    xen_mc_issue(PARAVIRT_LAZY_MMU);
    preempt_enable();
}

void xen_set_pud(pud_t *ptr, pud_t val)
{
    trace_xen_mmu_set_pud(ptr, val);
    if (!PagePinned(virt_to_page(ptr))) {
        native_set_pud(ptr, val);
        return;
    }
    xen_set_pud_hyper(ptr, val);
}

static void set_lowmem_page_rw(void *vaddr, bool writable)
{
    unsigned int level;
    // An address without a page-table entry is skipped silently, whereas a refused update stops
    // the kernel.
    pte_t *ptep = lookup_address((unsigned long)vaddr, &level);
    if (!ptep)
        return;
    pteval_t v = writable ? (ptep->pte | _PAGE_RW) : (ptep->pte & ~(pteval_t)_PAGE_RW);
    long rc = xen_hypercall_raw(__HYPERVISOR_update_va_mapping, (unsigned long)vaddr,
                                (unsigned long)v, (unsigned long)(v >> 32), 0, 0);
    BUG_ON(rc != 0);
}

void make_lowmem_page_readonly(void *vaddr) { set_lowmem_page_rw(vaddr, false); }
void make_lowmem_page_readwrite(void *vaddr) { set_lowmem_page_rw(vaddr, true); }

} // extern "C"

// Address-space lifecycle: a new program's and a fork's tables are pinned
// before they are first loaded.
#include <x86/pgalloc.h>
#include <tovra/list.h>

extern "C" {

void xen_activate_mm(struct mm_struct *prev, struct mm_struct *next)
{
    // The lock keeps the tables from changing while the walk marks and pins them.
    spin_lock(&next->page_table_lock);
    __xen_pgd_pin(next, next->pgd);
    spin_unlock(&next->page_table_lock);
}

void xen_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm)
{
    spin_lock(&mm->page_table_lock);
    __xen_pgd_pin(mm, mm->pgd);
    spin_unlock(&mm->page_table_lock);
}

int xen_pgd_alloc(struct mm_struct *mm)
{
    // A fresh top level that is already pinned would be written to
    // directly while the hypervisor holds it read-only.
    BUG_ON(PagePinned(virt_to_page(mm->pgd)));
    return 0;
}

void xen_pgd_free(struct mm_struct *, pgd_t *) {}

// Around a save: every top level the kernel knows is pinned, and exactly
// those pinned here are unpinned after.
void xen_mm_pin_all(void)
{
    struct page *page;
    spin_lock(&pgd_lock);
    list_for_each_entry(page, &pgd_list, lru) {
        if (!PagePinned(page)) {
            __xen_pgd_pin(&init_mm, (pgd_t *)page_address(page));
            // Marks the tables pinned by this call, so that xen_mm_unpin_all leaves alone those
            // that were pinned before the save.
            SetPageSavePinned(page);
        }
    }
    spin_unlock(&pgd_lock);
}

void xen_mm_unpin_all(void)
{
    struct page *page;
    spin_lock(&pgd_lock);
    list_for_each_entry(page, &pgd_list, lru) {
        if (PageSavePinned(page)) {
            BUG_ON(!PagePinned(page));
            __xen_pgd_unpin(&init_mm, (pgd_t *)page_address(page));
            ClearPageSavePinned(page);
        }
    }
    spin_unlock(&pgd_lock);
}

} // extern "C"

// The faulting address: the hypervisor stores it in the vCPU's record
// before it delivers the page fault.
DECLARE_PER_CPU(struct vcpu_info, xen_vcpu_info);

extern "C" {

PV_ABI unsigned long xen_read_cr2(void) { return this_cpu_read(xen_vcpu)->arch.cr2; }

PV_ABI void xen_write_cr2(unsigned long cr2) { this_cpu_read(xen_vcpu)->arch.cr2 = cr2; }

// Reads this CPU's record directly instead of through the xen_vcpu pointer, so it is right only
// where xen_vcpu_info is the record the hypervisor uses for this vCPU.
PV_ABI unsigned long xen_read_cr2_direct(void) { return this_cpu_read(xen_vcpu_info.arch.cr2); }

} // extern "C"

// ---- Boot page tables ------------------------------------------------------------
// The hypervisor starts the kernel on tables it built and pinned; the kernel
// moves to its own (initial_page_table, then swapper_pg_dir), each pinned
// before it is loaded, and gives the previous one back.
#include <tovra/string.h>
#include <tovra/memblock.h>
#include <tovra/sched.h>
#include <x86/setup_boot.h>
#include <x86/tlbflush.h>
#include <x86/x86_init.h>
#include <x86/xen/suspend.h>
#include <tovra/xen/features.h>

extern "C" {
extern char empty_zero_page[];
pmd_t *initial_kernel_pmd;
pmd_t *swapper_kernel_pmd;
// Four PTE pages for the identity range the hypervisor did not map.
pte_t *level1_ident_pgt;
}

namespace {

// With 512 entries per page this is 2048 entries, enough for 8 MB of missing identity mapping.
constexpr unsigned LEVEL1_IDENT_ENTRIES = 4 * PTRS_PER_PTE;


void *boot_page(size_t size)
{
    void *p = extend_brk_nopanic(size, PAGE_SIZE);
    BUG_ON(!p);
    return p;
}

// The page a present machine entry points at, in the direct map.
void *table_of(u64 entry)
{
    return __va(PFN_PHYS(mfn_to_pfn(mfn_of(entry))));
}

// Fills the empty part of the identity range below max_pfn; PTE pages the
// hypervisor's table lacks come from level1_ident_pgt.
void xen_map_identity_early(pmd_t *pmd, unsigned long max_pfn)
{
    unsigned long pfn = 0;
    unsigned ident = 0;
    // max_pfn is tested once per middle entry, not per page: a max_pfn of 600 still walks two
    // whole PTE pages, PFNs 0 to 1023.
    for (unsigned i = 0; i < PTRS_PER_PMD && pfn < max_pfn; i++) {
        pte_t *ptes;
        if (pmd[i].pmd & _PAGE_PRESENT) {
            ptes = (pte_t *)table_of(pmd[i].pmd);
        } else {
            // With the spare pages used up the loop stops, and the identity map simply ends there.
            if (ident == LEVEL1_IDENT_ENTRIES)
                break;
            ptes = &level1_ident_pgt[ident];
            ident += PTRS_PER_PTE;
            pmd[i] = xen_make_pmd(__pa(ptes) | _PAGE_TABLE);
        }
        for (unsigned j = 0; j < PTRS_PER_PTE; j++, pfn++) {
            if (pfn > max_pfn_mapped)
                max_pfn_mapped = pfn;
            // Entries the hypervisor set up are kept, but the PFN still advances past them.
            if (ptes[j].pte)
                continue;
            ptes[j] = xen_make_pte(PFN_PHYS(pfn) | __PAGE_KERNEL_EXEC);
        }
    }
    // Protected only after filling, since plain stores to these pages fault once they are
    // read-only. The pages must be read-only before a pinned table may refer to them.
    for (unsigned i = 0; i < ident; i += PTRS_PER_PTE)
        set_page_prot(&level1_ident_pgt[i], PROT_RO);
    set_page_prot(pmd, PROT_RO);
}

pgd_t kernel_pmd_entry(pmd_t *pmd) { return xen_make_pgd(__pa(pmd) | _PAGE_PRESENT); }

int xen_mark_pinned(struct mm_struct *, struct page *page, enum pt_level)
{
    SetPagePinned(page);
    return 0;
}

// The operation table's calling convention for the entry operations.
PV_ABI void op_set_pte(u64 *p, u64 v) { xen_set_pte((pte_t *)p, (pte_t){ v }); }
PV_ABI void op_set_pte_init(u64 *p, u64 v) { xen_set_pte_init((pte_t *)p, (pte_t){ v }); }
PV_ABI void op_set_pte_at(struct mm_struct *mm, unsigned long a, u64 *p, u64 v)
{
    xen_set_pte_at(mm, a, (pte_t *)p, (pte_t){ v });
}
PV_ABI void op_set_pmd(u64 *p, u64 v) { xen_set_pmd((pmd_t *)p, (pmd_t){ v }); }
PV_ABI void op_set_pmd_hyper(u64 *p, u64 v) { xen_set_pmd_hyper((pmd_t *)p, (pmd_t){ v }); }
PV_ABI void op_set_pud(u64 *p, u64 v)
{
    // The PUD level is folded into the top level, so the raw value goes into the nested pgd.
    pud_t pud;
    pud.pgd.pgd = v;
    xen_set_pud((pud_t *)p, pud);
}
PV_ABI void op_set_pud_hyper(u64 *p, u64 v)
{
    pud_t pud;
    pud.pgd.pgd = v;
    xen_set_pud_hyper((pud_t *)p, pud);
}
PV_ABI void op_set_pte_atomic(u64 *p, u64 v) { xen_set_pte_atomic((pte_t *)p, (pte_t){ v }); }
PV_ABI void op_pte_clear(struct mm_struct *mm, unsigned long a, u64 *p)
{
    xen_pte_clear(mm, a, (pte_t *)p);
}
PV_ABI void op_pmd_clear(u64 *p) { xen_pmd_clear((pmd_t *)p); }
PV_ABI u64 op_prot_start(struct mm_struct *mm, unsigned long a, u64 *p)
{
    return xen_ptep_modify_prot_start(mm, a, (pte_t *)p).pte;
}
PV_ABI void op_prot_commit(struct mm_struct *mm, unsigned long a, u64 *p, u64 v)
{
    xen_ptep_modify_prot_commit(mm, a, (pte_t *)p, (pte_t){ v });
}
PV_ABI unsigned long op_read_cr3(void) { return xen_read_cr3(); }
PV_ABI void op_write_cr3(unsigned long v) { xen_write_cr3(v); }
PV_ABI void op_write_cr3_init(unsigned long v) { xen_write_cr3_init(v); }
PV_ABI void op_activate_mm(struct mm_struct *p, struct mm_struct *n) { xen_activate_mm(p, n); }
PV_ABI void op_dup_mmap(struct mm_struct *o, struct mm_struct *m) { xen_dup_mmap(o, m); }
PV_ABI void op_exit_mmap(struct mm_struct *mm) { xen_exit_mmap(mm); }
PV_ABI void op_flush_tlb(void) { xen_flush_tlb(); }
PV_ABI void op_flush_tlb_single(unsigned long a) { xen_flush_tlb_single(a); }
PV_ABI void op_flush_tlb_others(const struct cpumask *c, struct mm_struct *mm, unsigned long s,
                                unsigned long e)
{
    xen_flush_tlb_others(c, mm, s, e);
}
PV_ABI int op_pgd_alloc(struct mm_struct *mm) { return xen_pgd_alloc(mm); }
PV_ABI void op_pgd_free(struct mm_struct *mm, u64 *pgd) { xen_pgd_free(mm, (pgd_t *)pgd); }
PV_ABI void op_alloc_pte(struct mm_struct *mm, unsigned long pfn) { xen_alloc_pte(mm, pfn); }
PV_ABI void op_alloc_pmd(struct mm_struct *mm, unsigned long pfn) { xen_alloc_pmd(mm, pfn); }
PV_ABI void op_release_pte(unsigned long pfn) { xen_release_pte(pfn); }
PV_ABI void op_release_pmd(unsigned long pfn) { xen_release_pmd(pfn); }
PV_ABI void op_alloc_pte_init(struct mm_struct *mm, unsigned long pfn) { xen_alloc_pte_init(mm, pfn); }
PV_ABI void op_alloc_pmd_init(struct mm_struct *mm, unsigned long pfn) { xen_alloc_pmd_init(mm, pfn); }
PV_ABI void op_release_pte_init(unsigned long pfn) { xen_release_pte_init(pfn); }
PV_ABI void op_release_pmd_init(unsigned long pfn) { xen_release_pmd_init(pfn); }
PV_ABI void op_leave_lazy_mmu(void) { xen_leave_lazy_mmu(); }
PV_ABI void op_set_fixmap(unsigned idx, u64 phys, u64 prot)
{
    xen_set_fixmap(idx, (phys_addr_t)phys, (pgprot_t){ prot });
}
// Entering and flushing use the generic code as it is; only leaving needs an extra step, in
// xen_leave_lazy_mmu.
PV_ABI void op_enter_lazy_mmu(void) { paravirt_enter_lazy_mmu(); }
PV_ABI void op_flush_lazy_mmu(void) { paravirt_flush_lazy_mmu(); }

} // namespace

// Callee-save forms of the entry conversions: the 64-bit value comes and
// goes in edx:eax, ecx survives.
extern "C" {
PV_ABI u64 xen_mmu_op_pte_val(u64 v) { return xen_pte_val((pte_t){ v }); }
PV_ABI u64 xen_mmu_op_make_pte(u64 v) { return xen_make_pte(v).pte; }
PV_ABI u64 xen_mmu_op_pmd_val(u64 v) { return xen_pmd_val((pmd_t){ v }); }
PV_ABI u64 xen_mmu_op_make_pmd(u64 v) { return xen_make_pmd(v).pmd; }
PV_ABI u64 xen_mmu_op_pgd_val(u64 v) { return xen_pgd_val((pgd_t){ v }); }
PV_ABI u64 xen_mmu_op_make_pgd(u64 v) { return xen_make_pgd(v).pgd; }

}
// A C function may overwrite ecx, so the stub saves it around the call. eax and edx are left alone
// because they carry the value in and the result out.
#define XEN_MMU_CALLEE_SAVE(name)                                               \
    asm(".pushsection .text\n"                                                 \
        ".globl __xen_" #name "\n.type __xen_" #name ",@function\n"             \
        "__xen_" #name ":\n\tpushl %ecx\n\tcall xen_mmu_op_" #name "\n"        \
        "\tpopl %ecx\n\tret\n.size __xen_" #name ",.-__xen_" #name "\n.popsection\n");

extern "C" {

// Immediate counterpart of queue_remap, usable outside a batch. The 64-bit entry is passed as two
// 32-bit arguments, and a refusal stops the kernel.
void set_page_prot(void *addr, pteval_t prot)
{
    pte_t pte = xen_make_pte(__pa(addr) | prot);
    long rc = xen_hypercall_raw(__HYPERVISOR_update_va_mapping, (unsigned long)addr,
                                (unsigned long)pte.pte, (unsigned long)(pte.pte >> 32), 0, 0);
    BUG_ON(rc != 0);
}

void pin_pagetable_pfn(unsigned cmd, unsigned long pfn)
{
    struct mmuext_op op = {};
    op.cmd = cmd;
    op.arg1.mfn = pfn_to_mfn(pfn);
    long rc = xen_hypercall_raw(__HYPERVISOR_mmuext_op, (unsigned long)&op, 1, 0, DOMID_SELF, 0);
    BUG_ON(rc != 0);
}

int xen_pgd_walk(struct mm_struct *mm,
                 int (*func)(struct mm_struct *mm, struct page *, enum pt_level),
                 unsigned long limit)
{
    return __xen_pgd_walk(mm, mm->pgd, func, limit);
}

void xen_setup_kernel_pagetable(pgd_t *pgd, unsigned long max_pfn)
{
    initial_kernel_pmd = (pmd_t *)boot_page(PAGE_SIZE);
    level1_ident_pgt = (pte_t *)boot_page(LEVEL1_IDENT_ENTRIES * sizeof(pte_t));
    // The first estimate is the end of the boot tables plus 512 KB; xen_map_identity_early raises
    // it as it goes. Tables at 0x1000000 with 8 frames of 4 KB give 0x1088000, that is PFN 0x1088.
    max_pfn_mapped = PFN_DOWN(__pa(xen_start_info->pt_base) +
                              xen_start_info->nr_pt_frames * PAGE_SIZE + 512 * 1024);

    // The raw entry holds a machine address, so table_of translates it first. Copying just the
    // middle table keeps the hypervisor's PTE pages in use below it.
    memcpy(initial_kernel_pmd, table_of(pgd[KERNEL_PGD_BOUNDARY].pgd), PAGE_SIZE);
    xen_map_identity_early(initial_kernel_pmd, max_pfn);

    // All stores to the new tables come before they are made read-only, and that comes before the
    // pin.
    memcpy(initial_page_table, pgd, PAGE_SIZE);
    initial_page_table[KERNEL_PGD_BOUNDARY] = kernel_pmd_entry(initial_kernel_pmd);
    set_page_prot(initial_kernel_pmd, PROT_RO);
    set_page_prot(initial_page_table, PROT_RO);
    set_page_prot(empty_zero_page, PROT_RO);

    pin_pagetable_pfn(MMUEXT_UNPIN_TABLE, PFN_DOWN(__pa(pgd)));
    pin_pagetable_pfn(MMUEXT_PIN_L3_TABLE, PFN_DOWN(__pa(initial_page_table)));
    preempt_disable();
    xen_write_cr3(__pa(initial_page_table));
    preempt_enable();
    // The copied middle table still points at PTE pages in this range, so the allocator may not
    // hand it out.
    memblock_reserve(__pa(xen_start_info->pt_base), xen_start_info->nr_pt_frames * PAGE_SIZE);
}

void xen_write_cr3_init(unsigned long cr3)
{
    // Accepts a single transition, from initial_page_table to swapper_pg_dir. The last line
    // replaces the hook, so later loads go straight to xen_write_cr3.
    BUG_ON(this_cpu_read(xen_cr3) != __pa(initial_page_table));
    BUG_ON(cr3 != __pa(swapper_pg_dir));

    swapper_kernel_pmd = (pmd_t *)boot_page(PAGE_SIZE);
    memcpy(swapper_kernel_pmd, initial_kernel_pmd, PAGE_SIZE);
    swapper_pg_dir[KERNEL_PGD_BOUNDARY] = kernel_pmd_entry(swapper_kernel_pmd);
    set_page_prot(swapper_kernel_pmd, PROT_RO);
    set_page_prot(swapper_pg_dir, PROT_RO);

    preempt_disable();
    xen_write_cr3(cr3);
    preempt_enable();
    pin_pagetable_pfn(MMUEXT_PIN_L3_TABLE, PFN_DOWN(__pa(swapper_pg_dir)));
    // The old tables are unpinned once the CPU has left them, and only then made writable.
    pin_pagetable_pfn(MMUEXT_UNPIN_TABLE, PFN_DOWN(__pa(initial_page_table)));
    set_page_prot(initial_page_table, PROT_RW);
    set_page_prot(initial_kernel_pmd, PROT_RW);
    pv_mmu_ops.write_cr3 = op_write_cr3;
}

// Boot forms of the table-page hooks: nothing is tracked per page yet, the
// page is handed to the hypervisor at once.
void xen_alloc_pte_init(struct mm_struct *, unsigned long pfn)
{
    // These forms apply only before the page array exists; from then on the per-page marks are
    // required.
    BUG_ON(mem_map);
    make_lowmem_page_readonly(__va(PFN_PHYS(pfn)));
    // Read-only first, then the pin; xen_release_pte_init undoes the two steps in the opposite
    // order.
    pin_pagetable_pfn(MMUEXT_PIN_L1_TABLE, pfn);
}

void xen_alloc_pmd_init(struct mm_struct *, unsigned long pfn)
{
    BUG_ON(mem_map);
    make_lowmem_page_readonly(__va(PFN_PHYS(pfn)));
}

void xen_release_pte_init(unsigned long pfn)
{
    BUG_ON(mem_map);
    pin_pagetable_pfn(MMUEXT_UNPIN_TABLE, pfn);
    make_lowmem_page_readwrite(__va(PFN_PHYS(pfn)));
}

void xen_release_pmd_init(unsigned long pfn)
{
    BUG_ON(mem_map);
    make_lowmem_page_readwrite(__va(PFN_PHYS(pfn)));
}

// Once the page allocator is up: the run-time entry writes and table-page
// hooks, and every page of the kernel's tables known as pinned.
void xen_post_allocator_init(void)
{
    pv_mmu_ops.set_pte = op_set_pte;
    // From here on xen_set_pmd goes by the pinned mark. The walk below must set the marks before
    // the next update of a kernel table, or the store would go directly to a read-only page.
    pv_mmu_ops.set_pmd = op_set_pmd;
    pv_mmu_ops.set_pud = op_set_pud;
    pv_mmu_ops.alloc_pte = op_alloc_pte;
    pv_mmu_ops.alloc_pmd = op_alloc_pmd;
    pv_mmu_ops.release_pte = op_release_pte;
    pv_mmu_ops.release_pmd = op_release_pmd;
    // The kernel's tables were pinned by the moves above.
    xen_pgd_walk(&init_mm, xen_mark_pinned, FIXADDR_TOP);
}

void xen_pagetable_init(void)
{
    // The later steps depend on the page array that paging_init sets up, as xen_mark_pinned sets
    // flags in it.
    paging_init();
    xen_setup_shared_info();
    if (!auto_translated())
        xen_post_allocator_init();
}

// ---- Address spaces going away -------------------------------------------------

void drop_other_mm_ref(void *info)
{
    auto *mm = (struct mm_struct *)info;
    // Here this CPU merely borrows the address space for a kernel thread, so the lazy reference
    // can be dropped.
    if (this_cpu_read(cpu_tlbstate.active_mm) == mm &&
        this_cpu_read(cpu_tlbstate.state) != TLBSTATE_OK)
        leave_mm(smp_processor_id());
    // Still loaded in the hypervisor's view: move to the kernel's table.
    if (this_cpu_read(xen_current_cr3) == __pa(mm->pgd))
        xen_write_cr3(__pa(swapper_pg_dir));
}

void xen_exit_mmap(struct mm_struct *mm)
{
    preempt_disable();
    // If the task owns the address space it moves to the kernel's table; if it just borrows it,
    // leave_mm drops the reference.
    if (current->active_mm == mm) {
        if (current->mm == mm)
            xen_write_cr3(__pa(swapper_pg_dir));
        else
            leave_mm(smp_processor_id());
    }
    // A CPU may run another task yet still have mm's table loaded.
    struct cpumask others;
    // The mask of the mm can miss a CPU whose switch away is still queued, so CPUs are added by
    // what the hypervisor has loaded.
    cpumask_copy(&others, mm_cpumask(mm));
    int cpu;
    for_each_online_cpu(cpu)
        if (per_cpu(xen_current_cr3, cpu) == __pa(mm->pgd))
            cpumask_set_cpu(cpu, &others);
    // This CPU was dealt with above. The call then waits for the others, so that none of them
    // still uses the table when it is unpinned.
    cpumask_clear_cpu(smp_processor_id(), &others);
    if (!cpumask_empty(&others))
        smp_call_function_many(&others, drop_other_mm_ref, mm, true);
    preempt_enable();

    spin_lock(&mm->page_table_lock);
    // A failed program start may leave it unpinned.
    if (PagePinned(virt_to_page(mm->pgd)))
        __xen_pgd_unpin(mm, mm->pgd);
    spin_unlock(&mm->page_table_lock);
}

// ---- Fixmap --------------------------------------------------------------------

// Where the kernel expects an APIC page: the APICs are reached through
// hypercalls, reads here see all-ones.
alignas(PAGE_SIZE) char dummy_mapping[PAGE_SIZE];

void xen_set_fixmap(unsigned idx, phys_addr_t phys, pgprot_t prot)
{
    pte_t pte;
    if (idx == FIX_VDSO || idx == FIX_RO_IDT || (idx >= FIX_KMAP_BEGIN && idx <= FIX_KMAP_END) ||
        idx == FIX_TEXT_POKE0 || idx == FIX_TEXT_POKE1 ||
        (idx >= FIX_BTMAP_END && idx <= FIX_BTMAP_BEGIN) || idx == FIX_WP_TEST) {
        // These slots map ordinary memory, so the address is a PFN address and is converted.
        pte = xen_make_pte((phys & PTE_PFN_MASK) | pgprot_val(prot));
    } else if (idx == FIX_APIC_BASE ||
               (idx >= FIX_IO_APIC_BASE_0 && idx <= FIX_IO_APIC_BASE_END)) {
        // The requested address is ignored, and the slot shows the page that xen_init_mmu_ops
        // fills with 0xff.
        pte = xen_make_pte(__pa(dummy_mapping) | __PAGE_KERNEL);
    } else if (idx == FIX_PARAVIRT_BOOTMAP) {
        // Already a machine address.
        pte = (pte_t){ (phys & PTE_PFN_MASK) | pgprot_val(prot) };
    } else {
        // Other slots are taken as device mappings: the address is used as a machine address, and
        // the flag stops a later conversion in the initial domain.
        pte = (pte_t){ (phys & PTE_PFN_MASK) | pgprot_val(prot) | _PAGE_IOMAP };
    }
    __native_set_fixmap((enum fixed_addresses)idx, pte);
}

// ---- The operation table ----------------------------------------------------------

void __xen_pte_val(void);
void __xen_make_pte(void);
void __xen_pmd_val(void);
void __xen_make_pmd(void);
void __xen_pgd_val(void);
void __xen_make_pgd(void);

} // extern "C"

XEN_MMU_CALLEE_SAVE(pte_val)
XEN_MMU_CALLEE_SAVE(make_pte)
XEN_MMU_CALLEE_SAVE(pmd_val)
XEN_MMU_CALLEE_SAVE(make_pmd)
XEN_MMU_CALLEE_SAVE(pgd_val)
XEN_MMU_CALLEE_SAVE(make_pgd)

namespace {

// Slots not named stay empty. Start-up forms where they differ; the
// page-table hook switches them once the page allocator is up.
const struct pv_mmu_ops xen_mmu_ops = {
    .read_cr2 = xen_read_cr2,
    .write_cr2 = xen_write_cr2,
    .read_cr3 = op_read_cr3,
    .write_cr3 = op_write_cr3_init,
    .activate_mm = op_activate_mm,
    .dup_mmap = op_dup_mmap,
    .exit_mmap = op_exit_mmap,
    .flush_tlb_user = op_flush_tlb,
    .flush_tlb_kernel = op_flush_tlb,
    .flush_tlb_single = op_flush_tlb_single,
    .flush_tlb_others = op_flush_tlb_others,
    .pgd_alloc = op_pgd_alloc,
    .pgd_free = op_pgd_free,
    .alloc_pte = op_alloc_pte_init,
    .alloc_pmd = op_alloc_pmd_init,
    .alloc_pud = nullptr,
    .release_pte = op_release_pte_init,
    .release_pmd = op_release_pmd_init,
    .release_pud = nullptr,
    .set_pte = op_set_pte_init,
    .set_pte_at = op_set_pte_at,
    .set_pmd = op_set_pmd_hyper,
    .set_pmd_at = nullptr,
    .pte_update = (void (PV_ABI *)(struct mm_struct *, unsigned long, u64 *))(void *)_paravirt_nop,
    .pte_update_defer =
        (void (PV_ABI *)(struct mm_struct *, unsigned long, u64 *))(void *)_paravirt_nop,
    .pmd_update = nullptr,
    .pmd_update_defer = nullptr,
    .ptep_modify_prot_start = __ptep_modify_prot_start,
    .ptep_modify_prot_commit = __ptep_modify_prot_commit,
    .pte_val = { (void *)__xen_pte_val },
    .make_pte = { (void *)__xen_make_pte },
    .pgd_val = { (void *)__xen_pgd_val },
    .make_pgd = { (void *)__xen_make_pgd },
    .set_pte_atomic = op_set_pte_atomic,
    .pte_clear = op_pte_clear,
    .pmd_clear = op_pmd_clear,
    .set_pud = op_set_pud_hyper,
    .pmd_val = { (void *)__xen_pmd_val },
    .make_pmd = { (void *)__xen_make_pmd },
    .lazy_mode = {
        .enter = op_enter_lazy_mmu,
        .leave = op_leave_lazy_mmu,
        .flush = op_flush_lazy_mmu,
    },
    .set_fixmap = op_set_fixmap,
};

} // namespace

extern "C" void xen_init_mmu_ops(void)
{
    x86_init.paging.pagetable_init = xen_pagetable_init;
    memset(dummy_mapping, 0xff, PAGE_SIZE);
    // A translated guest keeps the operations already in the table, except that remote flushes go
    // through the hypervisor.
    if (auto_translated()) {
        pv_mmu_ops.flush_tlb_others = op_flush_tlb_others;
        return;
    }
    // Overwrites the whole table, so the feature-dependent hooks have to be set after it.
    pv_mmu_ops = xen_mmu_ops;
    if (xen_feature(XENFEAT_mmu_pt_update_preserve_ad)) {
        pv_mmu_ops.ptep_modify_prot_start = op_prot_start;
        pv_mmu_ops.ptep_modify_prot_commit = op_prot_commit;
    }
}

// ---- Foreign frames ---------------------------------------------------------------
// For a loadable privileged-control driver: other domains' frames mapped
// into user areas, written on that domain's behalf.
#include <tovra/mm.h>

namespace {

constexpr int REMAP_BATCH_SIZE = 16;

// State carried across the callbacks: mfn runs on through the whole range, while mmu_update is the
// next free request and is reset for each batch.
struct remap_data {
    unsigned long mfn;
    pgprot_t prot;
    struct mmu_update *mmu_update;
};

int remap_area_mfn_pte_fn(pte_t *ptep, struct page *, unsigned long, void *data)
{
    auto *rmd = (struct remap_data *)data;
    // The frame is already a machine frame of another domain, so the entry is built directly,
    // without a PFN conversion.
    pteval_t pte = ((pteval_t)rmd->mfn++ << PAGE_SHIFT) | pgprot_val(rmd->prot) | _PAGE_SPECIAL;
    rmd->mmu_update->ptr = virt_to_machine(ptep);
    rmd->mmu_update->val = pte;
    rmd->mmu_update++;
    return 0;
}

} // namespace

extern "C" {

// Maps nr consecutive frames of domid from addr on. With nr = 40 the rounds are 16, 16 and 8
// pages, and the second starts at mfn + 16. If a round fails, the earlier ones stay mapped and the
// error is returned.
int xen_remap_domain_mfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long mfn,
                               int nr, pgprot_t prot, unsigned domid, struct page **)
{
    if (auto_translated())
        return -EINVAL;
    BUG_ON((vma->vm_flags & (VM_IO | VM_PFNMAP)) != (VM_IO | VM_PFNMAP));
    struct remap_data rmd = { mfn, (pgprot_t){ pgprot_val(prot) | _PAGE_IOMAP }, nullptr };
    struct mmu_update mmu_update[REMAP_BATCH_SIZE];
    int err = 0;
    while (nr > 0) {
        int batch = nr < REMAP_BATCH_SIZE ? nr : REMAP_BATCH_SIZE;
        unsigned long range = (unsigned long)batch << PAGE_SHIFT;
        rmd.mmu_update = mmu_update;
        // This pass only collects the requests; the entries change in the hypercall below, which
        // names the owning domain.
        err = apply_to_page_range(vma->vm_mm, addr, range, remap_area_mfn_pte_fn, &rmd);
        if (err)
            break;
        err = HYPERVISOR_mmu_update(mmu_update, batch, nullptr, domid);
        if (err < 0)
            break;
        err = 0;
        nr -= batch;
        addr += range;
    }
    // Also after a failed round: some entries may have changed.
    xen_flush_tlb_all();
    return err;
}

int xen_unmap_domain_mfn_range(struct vm_area_struct *, int, struct page **pages)
{
    if (!pages || !auto_translated())
        return 0;
    return -EINVAL;
}

void xen_set_domain_pte(pte_t *ptep, pte_t pteval, unsigned domid)
{
    trace_xen_mmu_set_domain_pte(ptep, pteval, domid);
    // Takes an entry of its own instead of extending the last one, because xen_extend_mmu_update
    // builds its requests for DOMID_SELF.
    struct multicall_space mcs = xen_mc_entry(sizeof(struct mmu_update));
    auto *u = (struct mmu_update *)mcs.args;
    u->ptr = virt_to_machine(ptep);
    u->val = pteval.pte;
    MULTI_mmu_update(mcs.mc, u, 1, nullptr, domid);
    xen_mc_issue(PARAVIRT_LAZY_MMU);
}

// mfn is used as it is; the PFN conversion of xen_make_pte is bypassed.
void set_pte_mfn(unsigned long vaddr, unsigned long mfn, pgprot_t prot)
{
    set_pte_vaddr(vaddr, (pte_t){ ((pteval_t)mfn << PAGE_SHIFT) | pgprot_val(prot) });
}

unsigned long arbitrary_virt_to_mfn(const void *vaddr)
{
    return (unsigned long)(arbitrary_virt_to_machine(vaddr) >> PAGE_SHIFT);
}

} // extern "C"

// ---- Ballooned pages ----------------------------------------------------------------

extern "C" {

unsigned long xen_balloon_page_out(struct page *page, struct page *scratch)
{
    unsigned long pfn = page_to_pfn(page);
    // Read before the mapping is invalidated below; the caller gets the frame that the page gave
    // up.
    unsigned long mfn = pfn_to_mfn(pfn);
    // The direct map may not keep pointing at a frame the domain gives away.
    if (!PageHighMem(page)) {
        // Reads of the page's address then see the scratch page, which must have a frame of its
        // own.
        pteval_t pte = ((pteval_t)pfn_to_mfn(page_to_pfn(scratch)) << PAGE_SHIFT) |
                       __PAGE_KERNEL_RO;
        BUG_ON(HYPERVISOR_update_va_mapping((unsigned long)__va(PFN_PHYS(pfn)), pte, 0));
    }
    __set_phys_to_machine(pfn, INVALID_P2M_ENTRY);
    return mfn;
}

void xen_balloon_page_in(struct page *page, unsigned long mfn)
{
    unsigned long pfn = page_to_pfn(page);
    // The frame is recorded before the page is mapped again, and a failure to record it stops the
    // kernel. High-memory pages have no direct mapping to restore.
    BUG_ON(!set_phys_to_machine(pfn, mfn));
    if (!PageHighMem(page)) {
        pteval_t pte = ((pteval_t)mfn << PAGE_SHIFT) | __PAGE_KERNEL;
        BUG_ON(HYPERVISOR_update_va_mapping((unsigned long)__va(PFN_PHYS(pfn)), pte, 0));
    }
}

} // extern "C"
