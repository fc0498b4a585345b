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
#include <x86/pgtable.h>
#include <x86/fixmap.h>
#include <x86/tlbflush.h>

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

// Atomic-kmap slots held on this CPU.
// FIXME(scheduler issue): the slots belong to the task (kmap_idx and the
// kmap_pte record in task_struct), and the context switch takes the
// outgoing task's entries out of the slots and puts the incoming task's in.
// Nothing preempts yet, so the CPU's count is the running task's.
static DEFINE_PER_CPU(int, kmap_atomic_depth);

static int kmap_atomic_idx_push(void)
{
    int type = this_cpu_read(kmap_atomic_depth);
    BUG_ON(type >= KM_TYPE_NR);
    this_cpu_write(kmap_atomic_depth, type + 1);
    return type;
}

static int kmap_atomic_idx_top(void)
{
    int type = this_cpu_read(kmap_atomic_depth) - 1;
    BUG_ON(type < 0);
    return type;
}

static unsigned long kmap_slot_vaddr(int type)
{
    unsigned int idx = (unsigned int)type + KM_TYPE_NR * (unsigned int)smp_processor_id();
    return __fix_to_virt(FIX_KMAP_BEGIN + idx);
}

// The fixmap's page tables need not be adjacent in memory, so each slot's
// entry is found by a walk rather than by indexing from kmap_pte.
static pte_t *kmap_slot_pte(unsigned long vaddr)
{
    pgd_t *pgd = pgd_offset_k(vaddr);
    pmd_t *pmd = pmd_offset(pud_offset(pgd, vaddr), vaddr);
    return pte_offset_kernel(pmd, vaddr);
}

static bool in_kmap_atomic_window(unsigned long vaddr)
{
    return vaddr >= __fix_to_virt(FIX_KMAP_END) && vaddr <= __fix_to_virt(FIX_KMAP_BEGIN);
}

enum class busy_slot : u8 { fatal, overwrite };

static void *kmap_atomic_slot(unsigned long pfn, pgprot_t prot, busy_slot busy)
{
    int type = kmap_atomic_idx_push();
    unsigned long vaddr = kmap_slot_vaddr(type);
    pte_t *ptep = kmap_slot_pte(vaddr);
    // An empty slot was flushed when it was emptied; an overwritten one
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

// FIXME(fault issue): pagefault_disable here and pagefault_enable in
// __kunmap_atomic once the fault handler honours them.
extern "C" void *kmap_atomic_prot(struct page *page, pgprot_t prot)
{
    if (!PageHighMem(page))
        return page_address(page);
    return kmap_atomic_slot(page_to_pfn(page), prot, busy_slot::fatal);
}
EXPORT_SYMBOL(kmap_atomic_prot);

extern "C" void *kmap_atomic(struct page *page)
{
    return kmap_atomic_prot(page, kmap_prot);
}
EXPORT_SYMBOL(kmap_atomic);

extern "C" void *kmap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot)
{
    return kmap_atomic_slot(pfn, prot, busy_slot::overwrite);
}

extern "C" void *kmap_atomic_pfn(unsigned long pfn)
{
    return kmap_atomic_prot_pfn(pfn, kmap_prot);
}
EXPORT_SYMBOL_GPL(kmap_atomic_pfn);

extern "C" void __kunmap_atomic(void *kvaddr)
{
    unsigned long vaddr = (unsigned long)kvaddr & PAGE_MASK;
    // A direct-map address handed out for a low page holds no slot.
    if (!in_kmap_atomic_window(vaddr))
        return;
    int type = kmap_atomic_idx_top();
    // Slots are a stack: only the newest may go. Clearing another one would
    // leave the newest mapped and the next map of this slot fatal.
    BUG_ON(vaddr != kmap_slot_vaddr(type));
    pte_clear(nullptr, vaddr, kmap_slot_pte(vaddr));
    __flush_tlb_one(vaddr);
    this_cpu_write(kmap_atomic_depth, type);
}
EXPORT_SYMBOL(__kunmap_atomic);

extern "C" struct page *kmap_atomic_to_page(void *ptr)
{
    unsigned long vaddr = (unsigned long)ptr;
    if (vaddr < FIXADDR_START)
        return virt_to_page(ptr);
    BUG_ON(vaddr >= FIXADDR_TOP);
    return pfn_to_page(pte_pfn(*kmap_slot_pte(vaddr)));
}
EXPORT_SYMBOL(kmap_atomic_to_page);
