// Kernel mappings of high pages on the 32-bit kernel: kmap through the
// kmap window, and atomic kmaps in KM_TYPE_NR fixmap slots per CPU used as
// a stack.
#include <tovra/highmem.h>
#include <tovra/kernel.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/smp.h>
#include <tovra/sched.h>
#include <x86/process.h>
#include <x86/pgtable.h>
#include <x86/fixmap.h>
#include <x86/tlbflush.h>
#include <tovra/uaccess.h>
#include <tovra/pagefault.h>

extern "C" void *kmap(struct page *page)
{
    if (!PageHighMem(page))
        return page_address(page);
    return kmap_high(page);
}
EXPORT_SYMBOL(kmap);

extern "C" void kunmap(struct page *page)
{
    BUG_ON(in_interrupt());
    if (!PageHighMem(page))
        return;
    kunmap_high(page);
}
EXPORT_SYMBOL(kunmap);

// Atomic-kmap slots held on this CPU by the running task. A task holding
// atomic kmaps may be preempted (not moved): the context switch keeps its
// count and entries in its kmap_idx and kmap_pte while it is switched out
// and puts them back when it runs again (switch_kmaps), so the fast paths
// only count per CPU.
DEFINE_PER_CPU(int, kmap_atomic_depth);

// Where this CPU's slots are: each slot's address (slot type is one page
// below slot type - 1) and page-table entry. The fixmap's page tables need
// not be adjacent in memory, so the entries are found once by a walk and
// kept, and the fast paths read them through the per-CPU segment. The entry
// one past the last slot stays empty: the map's one test of the entry
// finds both slots not yet set up and a depth past the last slot.
// kmap_slot_vaddr[type + 1] is slot type's address; [0] is odd, never a
// page's address: the unmap's one comparison with the newest slot's address
// also refuses a depth of 0.
static DEFINE_PER_CPU(unsigned long, kmap_slot_vaddr[KM_TYPE_NR + 1]) = { 1 };
static DEFINE_PER_CPU(pte_t *, kmap_slot_ptes[KM_TYPE_NR + 1]);
// The entry bits of kmap_prot as the processor takes them, fixed with the
// first CPU's slots (kmap_prot and the supported bits never change later).
static pteval_t kmap_atomic_bits;

// The fixmap's page tables, built at start-up, never change.
static pte_t *kmap_slot_pte(unsigned long vaddr)
{
    pgd_t *pgd = pgd_offset_k(vaddr);
    pmd_t *pmd = pmd_offset(pud_offset(pgd, vaddr), vaddr);
    return pte_offset_kernel(pmd, vaddr);
}

// Fills this CPU's slot addresses on its first atomic kmap; returns the
// entry of slot type. A depth past the last slot is fatal.
static noinline pte_t *kmap_atomic_slots_init(int type)
{
    BUG_ON(type >= KM_TYPE_NR);
    unsigned int first = FIX_KMAP_BEGIN + KM_TYPE_NR * (unsigned int)smp_processor_id();
    for (int t = 0; t < KM_TYPE_NR; t++) {
        this_cpu_write(kmap_slot_vaddr[t + 1], __fix_to_virt(first + t));
        this_cpu_write(kmap_slot_ptes[t], kmap_slot_pte(__fix_to_virt(first + t)));
    }
    kmap_atomic_bits = pte_val(pfn_pte(0, kmap_prot));
    return this_cpu_read(kmap_slot_ptes[type]);
}

static inline bool in_kmap_atomic_window(unsigned long vaddr)
{
    return vaddr >= __fix_to_virt(FIX_KMAP_END) && vaddr <= __fix_to_virt(FIX_KMAP_BEGIN);
}

enum class busy_slot : u8 { fatal, overwrite };

// Takes this CPU's next slot: its entry, and its address in *vaddr.
static __always_inline pte_t *kmap_atomic_idx_push(unsigned long *vaddr)
{
    int type = this_cpu_read(kmap_atomic_depth);
    // The slots exist before the depth counts this one: the task may be
    // switched out right here, and the switch saves every counted slot.
    pte_t *ptep = this_cpu_read(kmap_slot_ptes[type]);
    if (unlikely(!ptep)) {
        ptep = kmap_atomic_slots_init(type);
        // Read again rather than kept across the call in a saved register.
        type = this_cpu_read(kmap_atomic_depth);
    }
    *vaddr = this_cpu_read(kmap_slot_vaddr[type + 1]);
    this_cpu_inc(kmap_atomic_depth);
    return ptep;
}

static __always_inline void *kmap_atomic_slot(unsigned long pfn, pgprot_t prot, busy_slot busy)
{
    unsigned long vaddr;
    pte_t *ptep = kmap_atomic_idx_push(&vaddr);
    // An empty slot was flushed when it was emptied (or when its holder
    // was switched out before the unmap's flush); an overwritten one
    // may still be cached.
    bool flush = false;
    switch (busy) {
    case busy_slot::fatal:
        BUG_ON(!pte_none(*ptep));
        break;
    case busy_slot::overwrite:
        flush = WARN_ON(!pte_none(*ptep));
        break;
    }
    set_pte(ptep, pfn_pte(pfn, prot));
    if (flush)
        __flush_tlb_one(vaddr);
    return (void *)vaddr;
}

// Every atomic map disables page faults (and keeps the task on its CPU)
// until the matching __kunmap_atomic, also for a page of the direct map.
extern "C" void *kmap_atomic_prot(struct page *page, pgprot_t prot)
{
    pagefault_disable_task(current);
    if (!PageHighMem(page))
        return lowmem_page_address(page);
    return kmap_atomic_slot(page_to_pfn(page), prot, busy_slot::fatal);
}
EXPORT_SYMBOL(kmap_atomic_prot);

// A high page in this CPU's next slot with kmap_prot, whose entry bits are
// known already.
static __always_inline void *kmap_high_page_slot(struct page *page)
{
    unsigned long vaddr;
    pte_t *ptep = kmap_atomic_idx_push(&vaddr);
    BUG_ON(!pte_none(*ptep));
    // The entry in halves: frames above 4 GiB reach into the high word.
    // The page's byte offset in mem_map is its frame times the record
    // size, a power of two: the halves come from it with one shift each.
    static_assert(sizeof(struct page) == 32, "a page record is 2^5 bytes");
    u32 off = (u32)((unsigned long)page - (unsigned long)mem_map);
    u32 lo = off << (PAGE_SHIFT - 5) | (u32)kmap_atomic_bits;
    u32 hi = off >> (32 - PAGE_SHIFT + 5) | (u32)(kmap_atomic_bits >> 32);
    set_pte(ptep, __pte((pteval_t)hi << 32 | lo));
    return (void *)vaddr;
}

// kmap_atomic_prot with kmap_prot.
extern "C" void *kmap_atomic(struct page *page)
{
    pagefault_disable_task(current);
    // Read again from its argument slot: kept in a register across the
    // bracket's out-of-line calls it would cost a saved register.
    asm("" : "+m"(page));
    if (!PageHighMem(page))
        return lowmem_page_address(page);
    return kmap_high_page_slot(page);
}
EXPORT_SYMBOL(kmap_atomic);

extern "C" void *kmap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot)
{
    pagefault_disable_task(current);
    return kmap_atomic_slot(pfn, prot, busy_slot::overwrite);
}

extern "C" void *kmap_atomic_pfn(unsigned long pfn)
{
    return kmap_atomic_prot_pfn(pfn, kmap_prot);
}
EXPORT_SYMBOL_GPL(kmap_atomic_pfn);

// Undoes this CPU's newest slot if kvaddr is its address.
static __always_inline void kunmap_slot(void *kvaddr)
{
    unsigned long vaddr = (unsigned long)kvaddr & PAGE_MASK;
    int depth = this_cpu_read(kmap_atomic_depth);
    if (unlikely(vaddr != this_cpu_read(kmap_slot_vaddr[depth]))) {
        // A direct-map address handed out for a low page holds no slot.
        // Any other address in the window breaks the stack order of the
        // slots: clearing another slot would leave the newest mapped and
        // the next map of this slot fatal.
        BUG_ON(in_kmap_atomic_window(vaddr));
        return;
    }
    pte_clear(nullptr, vaddr, this_cpu_read(kmap_slot_ptes[depth - 1]));
    __flush_tlb_one(vaddr);
    this_cpu_dec(kmap_atomic_depth);
}

extern "C" void __kunmap_atomic(void *kvaddr)
{
    kunmap_slot(kvaddr);
    pagefault_enable_task(current);
}
EXPORT_SYMBOL(__kunmap_atomic);

// Page tables under their lock: the lock keeps the task on its CPU, and
// nothing in the section may fault.
extern "C" void *kmap_atomic_locked(struct page *page)
{
    if (!PageHighMem(page))
        return lowmem_page_address(page);
    return kmap_high_page_slot(page);
}

extern "C" void kunmap_atomic_locked(void *kvaddr)
{
    kunmap_slot(kvaddr);
}

// A look into a high page that neither faults nor sleeps before
// kunmap_atomic_brief: preemption stays off, cheaper than the task's
// migrate-disable section, and no fault needs to be refused.
extern "C" void *kmap_atomic_brief(struct page *page)
{
    preempt_disable();
    return kmap_high_page_slot(page);
}

extern "C" void kunmap_atomic_brief(void *kvaddr)
{
    kunmap_slot(kvaddr);
    preempt_enable();
}

extern "C" struct page *kmap_atomic_to_page(void *ptr)
{
    unsigned long vaddr = (unsigned long)ptr;
    if (vaddr < FIXADDR_START)
        return virt_to_page(ptr);
    BUG_ON(vaddr >= FIXADDR_TOP);
    return pfn_to_page(pte_pfn(*kmap_slot_pte(vaddr)));
}
EXPORT_SYMBOL(kmap_atomic_to_page);

// Interrupts off, run-queue lock held. prev's entries leave this CPU's
// slots into its record; next's come back where its record holds one. A
// running task's own kmap_idx is 0: the count is this CPU's.
extern "C" void switch_kmaps(struct task_struct *prev, struct task_struct *next)
{
    int depth = this_cpu_read(kmap_atomic_depth);
    prev->kmap_idx = depth;
    for (int type = 0; type < depth; type++) {
        pte_t *ptep = this_cpu_read(kmap_slot_ptes[type]);
        prev->kmap_pte[type] = pte_val(*ptep);
        if (!pte_none(*ptep))
            pte_clear(nullptr, 0, ptep);
        // Flushed even when empty: prev may be between the unmap's clear
        // and its flush, and the next task to map the slot must not reach
        // prev's page through the translation still cached.
        __flush_tlb_one(this_cpu_read(kmap_slot_vaddr[type + 1]));
    }
    depth = next->kmap_idx;
    for (int type = 0; type < depth; type++) {
        // An empty slot was flushed when it was emptied, or at the latest
        // when its holder was switched out.
        if (next->kmap_pte[type])
            set_pte(this_cpu_read(kmap_slot_ptes[type]), __pte(next->kmap_pte[type]));
    }
    next->kmap_idx = 0;
    this_cpu_write(kmap_atomic_depth, depth);
}
