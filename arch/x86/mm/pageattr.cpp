// Attribute changes of kernel mappings: one engine sets and clears entry
// bits page by page, keeps 2 MiB pages whole where the change allows and
// splits them where it does not, repeats a change on the direct-map alias
// of the frame, and flushes TLBs and caches on every CPU.
#include <x86/cacheflush.h>
#include <x86/cpufeature.h>
#include <x86/e820.h>
#include <x86/paravirt.h>
#include <x86/pat.h>
#include <x86/pci_x86.h>
#include <x86/page.h>
#include <x86/pgalloc.h>
#include <x86/pgtable.h>
#include <x86/processor.h>
#include <x86/tlbflush.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/gfp.h>
#include <tovra/highmem.h>
#include <tovra/kernel.h>
#include <x86/irqflags.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/seq_file.h>
#include <tovra/smp.h>
#include <tovra/spinlock.h>
#include <tovra/vmalloc.h>

// Changes protection and cache type of mapped kernel pages, and fills separate page tables with
// chosen frames. Setters that make memory uncached or write-combining first reserve the type, then
// reach change_page_attr_set_clr, which describes the request in a cpa_data, has it walked in
// steps and flushes afterwards if an entry changed. A step runs under cpa_lock and reports back
// through numpages how many pages it covered and through pfn which frame it met; the alias step
// relies on both. Interrupts must be enabled, because the flushes wait for other CPUs.
extern char _text[], _etext[], __start_rodata[], __end_rodata[];

extern "C" {

// One request and the state of its walk. vaddr points at a single address that the walk advances,
// or at an array indexed by curpage; pages replaces it for page arrays. A null pgd means the
// kernel's own tables. numpages goes into a step as the number wanted and comes out as the number
// handled.
struct cpa_data {
    unsigned long *vaddr;
    pgd_t *pgd;
    pgprot_t mask_set;
    pgprot_t mask_clr;
    int numpages;
    int flags;
    unsigned long pfn;
    unsigned force_split : 1;
    int curpage;
    struct page **pages;
};

// Serialises attribute changes; pgd_lock nests inside.
DEFINE_SPINLOCK(cpa_lock);

unsigned long direct_pages_count[PG_LEVEL_NUM];

// Takes pgd_lock itself, so it must not be called with that lock held.
void update_page_count(int level, unsigned long pages)
{
    spin_guard g(&pgd_lock);
    direct_pages_count[level] += pages;
}

// Relies on the caller's pgd_lock. One 2 MiB page less means 512 pages more at the level below.
static void split_page_count(int level)
{
    direct_pages_count[level]--;
    direct_pages_count[level - 1] += PTRS_PER_PTE;
}

void arch_report_meminfo(struct seq_file *m)
{
    // The shifts turn page counts into kB: a small page is 4 kB, a large one 2048 kB, so three
    // large pages print as 6144.
    seq_printf(m, "DirectMap4k:    %8lu kB\n", direct_pages_count[PG_LEVEL_4K] << 2);
    seq_printf(m, "DirectMap2M:    %8lu kB\n", direct_pages_count[PG_LEVEL_2M] << 11);
}

static bool within(unsigned long addr, unsigned long start, unsigned long end)
{
    return addr >= start && addr < end;
}

void clflush_cache_range(void *vaddr, unsigned int size)
{
    if (!size)
        return;
    // Falls back to a 64-byte step when the CPU reported no line size; a step of 0 would never end
    // the loop.
    unsigned int step = boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 64;
    char *vend = (char *)vaddr + size - 1;
    asm volatile("mfence" ::: "memory");
    for (char *p = (char *)vaddr; p < vend; p += step)
        asm volatile("clflush %0" : "+m"(*(volatile char *)p));
    // The last byte gets its own flush because the start need not be line-aligned. With 64-byte
    // lines, 10 bytes from offset 60 end at 69: the loop flushes the line at 0 and stops at 124,
    // and this flush reaches the line at 64.
    asm volatile("clflush %0" : "+m"(*(volatile char *)vend));
    asm volatile("mfence" ::: "memory");
}
EXPORT_SYMBOL_GPL(clflush_cache_range);

static bool has_clflush(void)
{
    return cpu_has(&boot_cpu_data, X86_FEATURE_CLFLUSH);
}

static void __cpa_flush_all(void *arg)
{
    unsigned long cache = (unsigned long)arg;
    __flush_tlb_all();
    // The wbinvd instruction does not exist on family 3 processors.
    if (cache && boot_cpu_data.x86 > 3)
        asm volatile("wbinvd" ::: "memory");
}

static void cpa_flush_all(unsigned long cache)
{
    // Waiting for other CPUs with interrupts off can deadlock, when one of them waits for this CPU
    // in the same way.
    BUG_ON(irqs_disabled());
    on_each_cpu(__cpa_flush_all, (void *)cache, 1);
}

static void __cpa_flush_range(void *)
{
    __flush_tlb_all();
}

static void cpa_flush_range(unsigned long start, int numpages, int cache)
{
    BUG_ON(irqs_disabled());
    WARN_ON(start & ~PAGE_MASK);
    // Translations go first, so that no CPU can refill a cache line through the old type once the
    // lines are flushed. The clflush loop then runs on this CPU alone, since the instruction acts
    // on the whole coherence domain.
    on_each_cpu(__cpa_flush_range, nullptr, 1);
    if (!cache)
        return;
    // Only pages still mapped can hold cache lines to write back.
    for (unsigned long addr = start; addr < start + PAGE_SIZE * (unsigned long)numpages;
         addr += PAGE_SIZE) {
        unsigned int level;
        pte_t *pte = lookup_address(addr, &level);
        if (pte && (pte_val(*pte) & _PAGE_PRESENT))
            clflush_cache_range((void *)addr, PAGE_SIZE);
    }
}

static void cpa_flush_array(unsigned long *start, int numpages, int cache, int in_flags,
                            struct page **pages)
{
    BUG_ON(irqs_disabled());
    // From 1024 pages, which is 4 MiB, writing back the whole cache on each CPU replaces flushing
    // line by line, and the loop below is skipped.
    on_each_cpu(__cpa_flush_all, (void *)(unsigned long)(cache && numpages >= 1024), 1);
    if (!cache || numpages >= 1024)
        return;
    for (int i = 0; i < numpages; i++) {
        unsigned long addr;
        if (in_flags & CPA_PAGES_ARRAY) {
            // A high-memory page has no permanent kernel address to flush through.
            if (PageHighMem(pages[i]))
                continue;
            addr = (unsigned long)page_address(pages[i]);
        } else {
            addr = start[i];
        }
        unsigned int level;
        pte_t *pte = lookup_address(addr, &level);
        if (pte && (pte_val(*pte) & _PAGE_PRESENT))
            clflush_cache_range((void *)addr, PAGE_SIZE);
    }
}

// Protections no request may take away or add.
static pgprot_t static_protections(pgprot_t prot, unsigned long address, unsigned long pfn)
{
    pgprotval_t forbidden = 0;
    // The PCI BIOS is called where it lies.
    if (pcibios_enabled &&
        within(pfn, ISA_START_ADDRESS >> PAGE_SHIFT, ISA_END_ADDRESS >> PAGE_SHIFT))
        forbidden |= _PAGE_NX;
    // Kernel text is matched by address, so only its own mapping must stay executable. Read-only
    // data is matched by frame below, so the write bit is also refused on the direct-map alias.
    if (within(address, (unsigned long)_text, (unsigned long)_etext))
        forbidden |= _PAGE_NX;
    if (within(pfn, __pa_symbol(__start_rodata) >> PAGE_SHIFT,
               __pa_symbol(__end_rodata) >> PAGE_SHIFT))
        forbidden |= _PAGE_RW;
    return __pgprot(pgprot_val(prot) & ~forbidden);
}

// Returns the entry that decides the translation, with its level. For a 2 MiB page that is the
// middle entry, cast to pte_t, so callers must look at level before they take a frame or a size
// from it. Null means no entry exists at the level reached.
static pte_t *__lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level)
{
    *level = PG_LEVEL_NONE;
    if (pgd_none(*pgd))
        return nullptr;
    pud_t *pud = pud_offset(pgd, address);
    if (!pgd_present(*pgd))
        return nullptr;
    *level = PG_LEVEL_2M;
    pmd_t *pmd = pmd_offset(pud, address);
    if (pmd_none(*pmd))
        return nullptr;
    // A middle entry that is filled but not present is returned as well, so a large page whose
    // present bit was cleared can still be found and changed.
    if (pmd_large(*pmd) || !pmd_present(*pmd))
        return (pte_t *)pmd;
    *level = PG_LEVEL_4K;
    return pte_offset_kernel(pmd, address);
}

pte_t *lookup_address(unsigned long address, unsigned int *level)
{
    return __lookup_address_in_pgd(pgd_offset_k(address), address, level);
}
EXPORT_SYMBOL_GPL(lookup_address);

static pte_t *_lookup_address_cpa(struct cpa_data *cpa, unsigned long address,
                                  unsigned int *level)
{
    if (cpa->pgd)
        return __lookup_address_in_pgd(cpa->pgd + pgd_index(address), address, level);
    return lookup_address(address, level);
}

// Walks the tables, so it also works outside the direct map. With 0xc0345678 in a 2 MiB page at
// frame address 0x200000, the offset is 0x145678 and the result 0x345678. An address without an
// entry is a fatal error.
phys_addr_t slow_virt_to_phys(void *__virt_addr)
{
    unsigned long virt_addr = (unsigned long)__virt_addr;
    unsigned int level;
    pte_t *pte = lookup_address(virt_addr, &level);
    BUG_ON(!pte);
    unsigned long psize = level == PG_LEVEL_2M ? PMD_SIZE : PAGE_SIZE;
    u64 frame = pte_val(*pte) & (level == PG_LEVEL_2M ? PMD_PFN_MASK : PTE_PFN_MASK);
    return (phys_addr_t)(frame | (virt_addr & (psize - 1)));
}
EXPORT_SYMBOL_GPL(slow_virt_to_phys);

// pgd_lock held. Directories with a kernel middle table of their own (on
// pgd_list, none when the tables are shared) get the same entry.
static void __set_pmd_pte(pte_t *kpte, unsigned long address, pte_t pte)
{
    // The kernel's reference table changes first. Entries for user addresses are not copied
    // between directories, so for those the work ends here.
    set_pte_atomic(kpte, pte);
    if (pgd_index(address) < KERNEL_PGD_BOUNDARY)
        return;
    struct page *page;
    list_for_each_entry(page, &pgd_list, lru) {
        pgd_t *pgd = (pgd_t *)page_address(page) + pgd_index(address);
        pmd_t *pmd = pmd_offset(pud_offset(pgd, address), address);
        set_pte_atomic((pte_t *)pmd, pte);
    }
}

// The kernel address of the item the walk stands on, in each of the three request forms; 0 stands
// for a high-memory page, which has none.
static unsigned long cpa_address(struct cpa_data *cpa)
{
    if (cpa->flags & CPA_PAGES_ARRAY) {
        struct page *page = cpa->pages[cpa->curpage];
        return PageHighMem(page) ? 0 : (unsigned long)page_address(page);
    }
    if (cpa->flags & CPA_ARRAY)
        return cpa->vaddr[cpa->curpage];
    return *cpa->vaddr;
}

// 0 done, 1 split needed, negative error. pgd_lock taken here.
static int try_preserve_large_page(pte_t *kpte, unsigned long address, struct cpa_data *cpa)
{
    if (cpa->force_split)
        return 1;
    spin_guard g(&pgd_lock);
    unsigned int level;
    // The entry was looked up without pgd_lock, so another CPU may have split the page since.
    // Answering 1 is harmless then: the split path notices the same change and the caller looks up
    // again.
    pte_t *tmp = _lookup_address_cpa(cpa, address, &level);
    if (tmp != kpte)
        return 1;
    if (level != PG_LEVEL_2M)
        return -EINVAL;

    unsigned long psize = PMD_SIZE, pmask = PMD_MASK;
    unsigned long nextpage_addr = (address + psize) & pmask;
    // A step must not run past the large page. From 0xc0345000 the next boundary is 0xc0400000,
    // which leaves at most 187 pages for this step.
    unsigned long numpages = (nextpage_addr - address) >> PAGE_SHIFT;
    if (numpages < (unsigned long)cpa->numpages)
        cpa->numpages = (int)numpages;

    pgprot_t old_prot = __pgprot(pte_val(*kpte) & ~PMD_PFN_MASK);
    pgprotval_t req = (pgprot_val(old_prot) & ~pgprot_val(cpa->mask_clr)) |
                      pgprot_val(cpa->mask_set);
    // The page-size bit is what makes a present middle entry a page instead of a table. An entry
    // that is not present carries neither of the two bits.
    if (req & _PAGE_PRESENT)
        req |= _PAGE_PSE | _PAGE_GLOBAL;
    else
        req &= ~(pgprotval_t)(_PAGE_PSE | _PAGE_GLOBAL);
    req &= __supported_pte_mask;
    pgprot_t req_prot = __pgprot(req);

    unsigned long pfn = (unsigned long)((pte_val(*kpte) & PMD_PFN_MASK) >> PAGE_SHIFT) +
                        ((address & (psize - 1)) >> PAGE_SHIFT);
    // Stored for cpa_process_alias, which needs the frame of the address itself and not that of
    // the large page's start.
    cpa->pfn = pfn;
    pgprot_t new_prot = static_protections(req_prot, address, pfn);

    // Every small page of the large one must end with the same protection.
    unsigned long addr = address & pmask;
    // The check starts at the beginning of the large page even if the request begins later,
    // because one entry can hold only one protection for all 512 pages.
    pfn = (unsigned long)((pte_val(*kpte) & PMD_PFN_MASK) >> PAGE_SHIFT);
    for (unsigned long i = 0; i < (psize >> PAGE_SHIFT); i++, addr += PAGE_SIZE, pfn++) {
        pgprot_t chk_prot = static_protections(req_prot, addr, pfn);
        if (pgprot_val(chk_prot) != pgprot_val(new_prot))
            return 1;
    }

    // The large page already has the requested protection, so the step's pages count as done
    // without a split or a flush.
    if (pgprot_val(new_prot) == pgprot_val(old_prot))
        return 0;
    // Rewriting the entry affects the full 2 MiB, so the request must start on its boundary and
    // cover all 512 pages. Otherwise the page has to be split.
    if (address == (address & pmask) && cpa->numpages == (int)(psize >> PAGE_SHIFT)) {
        pte_t new_pte = __pte((pte_val(*kpte) & PMD_PFN_MASK) | pgprot_val(new_prot));
        __set_pmd_pte(kpte, address, new_pte);
        cpa->flags |= CPA_FLUSHTLB;
        return 0;
    }
    return 1;
}

// pgd_lock held; 1 when another CPU split the page meanwhile.
static int __split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address,
                              struct page *base)
{
    unsigned int level;
    // The lock was released for the allocation, so the entry is checked again before the new table
    // replaces it.
    pte_t *tmp = _lookup_address_cpa(cpa, address, &level);
    if (tmp != kpte)
        return 1;
    // The hypervisor layer hears of the table before it is filled and entered.
    pv_mmu_ops.alloc_pte(&init_mm, page_to_pfn(base));
    auto *pbase = (pte_t *)page_address(base);
    // The small entries inherit the large page's protection unchanged; the split by itself alters
    // no access right. The page-size bit goes, since it has no such meaning in a page table.
    pgprotval_t ref = pte_val(*kpte) & ~PMD_PFN_MASK & ~(pgprotval_t)_PAGE_PSE;
    // The large-page PAT bit moves to its small-page place.
    if (ref & _PAGE_PAT_LARGE)
        ref = (ref & ~(pgprotval_t)_PAGE_PAT_LARGE) | _PAGE_PAT;
    if (ref & _PAGE_PRESENT)
        ref |= _PAGE_GLOBAL;
    else
        ref &= ~(pgprotval_t)_PAGE_GLOBAL;
    unsigned long pfn = (unsigned long)((pte_val(*kpte) & PMD_PFN_MASK) >> PAGE_SHIFT);
    for (unsigned int i = 0; i < PTRS_PER_PTE; i++, pfn++)
        set_pte(&pbase[i], pfn_pte(pfn, __pgprot(ref)));

    // The counters describe the direct map only, so a split elsewhere or in a separate table is
    // not counted.
    if (!cpa->pgd && within(address, PAGE_OFFSET, (unsigned long)high_memory))
        split_page_count(PG_LEVEL_2M);

    // The table is entered only after all 512 entries are filled, so a concurrent access finds
    // either the old page or a complete table. The table entry itself is permissive; the
    // restrictions sit in the small entries.
    __set_pmd_pte(kpte, address, __pte((u64)page_to_phys(base) | _KERNPG_TABLE));
    // Some processors misbehave when a large entry changes to a table while
    // another translation of it is cached: drop this CPU's at once.
    __flush_tlb_all();
    return 0;
}

// cpa_lock held on entry and exit; dropped around the allocation.
static int split_large_page(struct cpa_data *cpa, pte_t *kpte, unsigned long address)
{
    // The allocation may sleep, which is forbidden while holding a spinlock. Other changes can
    // slip in meanwhile, which is why __split_large_page checks for a race.
    spin_unlock(&cpa_lock);
    struct page *base = alloc_pages(GFP_KERNEL, 0);
    spin_lock(&cpa_lock);
    if (!base)
        return -ENOMEM;
    int raced;
    {
        spin_guard g(&pgd_lock);
        raced = __split_large_page(cpa, kpte, address, base);
    }
    // A lost race returns the unused page and still counts as success: __change_page_attr loops,
    // looks the address up again and finds what the other CPU installed.
    if (raced)
        __free_page(base);
    else
        flush_tlb_all();
    return 0;
}

// ---- Separate tables (kernel_map_pages_in_pgd) ----
// cpa->pfn is the next frame to map and advances with each entry made. The
// top-level entries of such a table take only the present bit; its middle
// and page tables come from low memory and are freed when they empty.

// Frees the page table of pmd when all its entries are empty.
static void try_to_free_pte_page(pmd_t *pmd)
{
    auto *pte = (pte_t *)pmd_page_vaddr(*pmd);
    for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
        if (!pte_none(pte[i]))
            return;
    // The entry is emptied before the page is freed, so that the table tree never points at a free
    // page.
    pmd_clear(pmd);
    free_page((unsigned long)pte);
}

// Frees the middle table of pgd when all its entries are empty.
static void try_to_free_pmd_page(pgd_t *pgd)
{
    auto *pmd = (pmd_t *)pud_page_vaddr(*pud_offset(pgd, 0));
    for (unsigned int i = 0; i < PTRS_PER_PMD; i++)
        if (!pmd_none(pmd[i]))
            return;
    pud_clear(pud_offset(pgd, 0));
    free_page((unsigned long)pmd);
}

// The next multiple of size after start, or end when that comes first; end
// 0 is the top of the address space.
static unsigned long next_boundary(unsigned long start, unsigned long end, unsigned long size)
{
    // Distances are compared, not addresses, because end may be 0. For start 0xfffff000, end 0 and
    // size 2 MiB, next wraps to 0 and both distances are 0x1000, so the result is 0, whereas a
    // plain comparison of next with end would fail for other starts.
    unsigned long next = (start + size) & ~(size - 1);
    return next - start > end - start ? end : next;
}

static void unmap_pte_range(pmd_t *pmd, unsigned long start, unsigned long end)
{
    pte_t *pte = pte_offset_kernel(pmd, start);
    for (; start != end; start += PAGE_SIZE, pte++)
        pte_clear(nullptr, start, pte);
    // Entries outside the range keep the table alive; it goes only with its last one.
    try_to_free_pte_page(pmd);
}

// [start, end) lies in the 1 GiB of one top-level entry.
static void unmap_pmd_range(pgd_t *pgd, unsigned long start, unsigned long end)
{
    pmd_t *pmd = pmd_offset(pud_offset(pgd, start), start);
    while (start != end) {
        unsigned long next = next_boundary(start, end, PMD_SIZE);
        if (pmd_large(*pmd))
            pmd_clear(pmd);
        else if (!pmd_none(*pmd))
            unmap_pte_range(pmd, start, next);
        start = next;
        pmd++;
    }
    try_to_free_pmd_page(pgd);
}

// Everything of [start, end) in the separate table root; the top-level
// page is the caller's and stays.
static void unmap_pgd_range(pgd_t *root, unsigned long start, unsigned long end)
{
    // Tested for inequality because end is 0 when the range reaches the top of the address space.
    // An empty range does nothing.
    while (start != end) {
        unsigned long next = next_boundary(start, end, PGDIR_SIZE);
        pgd_t *pgd = root + pgd_index(start);
        if (pgd_present(*pgd))
            unmap_pmd_range(pgd, start, next);
        start = next;
    }
}

static int alloc_pte_page(pmd_t *pmd)
{
    // The page must be zeroed: entries not filled later have to read as empty, both for lookups
    // and for the test in try_to_free_pte_page.
    auto *pte = (pte_t *)get_zeroed_page(GFP_KERNEL | __GFP_NOTRACK);
    if (!pte)
        return -1;
    set_pmd(pmd, __pmd((u64)__pa(pte) | _KERNPG_TABLE));
    return 0;
}

static int alloc_pmd_page(pgd_t *pgd)
{
    auto *pmd = (pmd_t *)get_zeroed_page(GFP_KERNEL | __GFP_NOTRACK);
    if (!pmd)
        return -1;
    set_pud(pud_offset(pgd, 0), __pud((u64)__pa(pmd) | _PAGE_PRESENT));
    return 0;
}

// 4 KiB entries for [start, end), inside one middle entry's 2 MiB.
static int populate_pte(struct cpa_data *cpa, pmd_t *pmd, unsigned long start,
                        unsigned long end, pgprot_t prot)
{
    // An existing table is reused, so its entries outside the range survive and those inside are
    // overwritten.
    if (pmd_none(*pmd) && alloc_pte_page(pmd))
        return -1;
    pte_t *pte = pte_offset_kernel(pmd, start);
    for (; start != end; start += PAGE_SIZE, pte++, cpa->pfn++)
        set_pte(pte, pfn_pte(cpa->pfn, prot));
    return 0;
}

// [start, end) inside the 1 GiB of one top-level entry: 2 MiB entries where
// a whole aligned 2 MiB of addresses meets a 2 MiB-aligned frame, 4 KiB
// entries elsewhere. The pages mapped, or -1 when a table is missing.
static long populate_pmd(struct cpa_data *cpa, pgd_t *pgd, unsigned long start,
                         unsigned long end, pgprot_t prot)
{
    if (!pgd_present(*pgd) && alloc_pmd_page(pgd))
        return -1;
    long pages = 0;
    pmd_t *pmd = pmd_offset(pud_offset(pgd, start), start);
    while (start != end) {
        unsigned long next = next_boundary(start, end, PMD_SIZE);
        // An existing page table also rules out a large entry, since overwriting the pointer would
        // lose the table's page. For 0x200000 to 0x601000 from frame 0x400, two large entries take
        // frames 0x400 and 0x600, then one small entry takes 0x800: 1025 pages in all.
        bool large = !(start & ~PMD_MASK) && next - start == PMD_SIZE &&
                     !(cpa->pfn & (PTRS_PER_PTE - 1)) && (pmd_none(*pmd) || pmd_large(*pmd));
        if (large) {
            set_pmd(pmd, __pmd(((u64)cpa->pfn << PAGE_SHIFT) | _PAGE_PSE | massage_pgprot(prot)));
            cpa->pfn += PTRS_PER_PTE;
        } else if (pmd_large(*pmd) || populate_pte(cpa, pmd, start, next, prot)) {
            // A large entry where part of it is asked for is not ours to split.
            return -1;
        }
        pages += (long)((next - start) >> PAGE_SHIFT);
        start = next;
        pmd++;
    }
    return pages;
}

// The rest of the request from addr in a separate table, in the top-level
// entries it spans; an entry there already is replaced. On failure nothing
// of the range stays mapped.
static int populate_pgd(struct cpa_data *cpa, unsigned long addr)
{
    // Starts from the flags of a kernel table entry, not from those of an older mapping. Bits are
    // cleared before others are set, so a bit present in both masks ends up set.
    pgprot_t prot = __pgprot((_KERNPG_TABLE & ~pgprot_val(cpa->mask_clr)) |
                             pgprot_val(cpa->mask_set));
    unsigned long end = addr + ((unsigned long)cpa->numpages << PAGE_SHIFT);
    long pages = 0;
    for (unsigned long start = addr; start != end;) {
        unsigned long next = next_boundary(start, end, PGDIR_SIZE);
        long done = populate_pmd(cpa, cpa->pgd + pgd_index(start), start, next, prot);
        if (done < 0) {
            unmap_pgd_range(cpa->pgd, addr, end);
            return -1;
        }
        pages += done;
        start = next;
    }
    // Tells the walk that the whole request is complete, so it ends after this one step.
    cpa->numpages = (int)pages;
    return 0;
}

static int __cpa_process_fault(struct cpa_data *cpa, unsigned long vaddr, int primary)
{
    if (!primary)
        return 0;
    // The direct map has holes where there is no RAM.
    if (within(vaddr, PAGE_OFFSET, PAGE_OFFSET + (max_pfn_mapped << PAGE_SHIFT))) {
        // Steps over a single page of the hole and still supplies its frame, so the walk goes on
        // with the next page instead of failing.
        cpa->numpages = 1;
        cpa->pfn = __pa(vaddr) >> PAGE_SHIFT;
        return 0;
    }
    // Elsewhere a missing entry means that the caller named an address nobody mapped, which is an
    // error.
    WARN(1, "CPA: called for zero pte. vaddr = %lx cpa->vaddr = %lx\n", vaddr, *cpa->vaddr);
    return -EFAULT;
}

// Performs one step of the walk at the current address. It ends with a small entry rewritten, a
// large one kept, a separate table filled or an error; numpages then holds how far the walk may
// advance. cpa_lock is held, though a split releases it for a while.
static int __change_page_attr(struct cpa_data *cpa, int primary)
{
    unsigned long address;
    if (cpa->flags & CPA_PAGES_ARRAY) {
        struct page *page = cpa->pages[cpa->curpage];
        if (PageHighMem(page))
            return 0;
        address = (unsigned long)page_address(page);
    } else if (cpa->flags & CPA_ARRAY) {
        address = cpa->vaddr[cpa->curpage];
    } else {
        address = *cpa->vaddr;
    }
    // A separate table maps the frames asked for, also where it had an
    // entry: the lookup's path would keep the old frame.
    if (cpa->pgd)
        return populate_pgd(cpa, address);
    // A second round happens only after a split. The lookup must be repeated, since kpte pointed
    // at the middle entry that is now a table.
    for (;;) {
        unsigned int level;
        pte_t *kpte = _lookup_address_cpa(cpa, address, &level);
        if (!kpte || !pte_val(*kpte))
            return __cpa_process_fault(cpa, address, primary);

        if (level == PG_LEVEL_4K) {
            pte_t old_pte = *kpte;
            unsigned long pfn = pte_pfn(old_pte);
            pgprotval_t prot = (pte_flags(old_pte) & ~pgprot_val(cpa->mask_clr)) |
                               pgprot_val(cpa->mask_set);
            prot = pgprot_val(static_protections(__pgprot(prot), address, pfn));
            // A small entry follows the same rule as a large one: the global bit goes together
            // with the present bit.
            if (prot & _PAGE_PRESENT)
                prot |= _PAGE_GLOBAL;
            else
                prot &= ~(pgprotval_t)_PAGE_GLOBAL;
            pte_t new_pte = __pte(((u64)pfn << PAGE_SHIFT) | (prot & __supported_pte_mask));
            // An unchanged entry is not written and requests no flush, so repeating a setting
            // costs no interruption of other CPUs.
            if (pte_val(old_pte) != pte_val(new_pte)) {
                set_pte_atomic(kpte, new_pte);
                cpa->flags |= CPA_FLUSHTLB;
            }
            // The frame is recorded even without a change, because the direct-map alias may still
            // differ.
            cpa->pfn = pfn;
            cpa->numpages = 1;
            return 0;
        }

        int do_split = try_preserve_large_page(kpte, address, cpa);
        if (do_split <= 0)
            return do_split;
        int err = split_large_page(cpa, kpte, address);
        if (err)
            return err;
    }
}

// Declared ahead because it and cpa_process_alias call each other.
static int __change_page_attr_set_clr(struct cpa_data *cpa, int checkalias);

// Repeats the step just made on the direct-map address of the same frame, so that both mappings
// agree. There is nothing to do when the frame is not in the direct map or the address already
// belongs to it.
static int cpa_process_alias(struct cpa_data *cpa)
{
    if (!pfn_range_is_mapped(cpa->pfn, cpa->pfn + 1))
        return 0;
    unsigned long vaddr = cpa_address(cpa);
    if ((cpa->flags & CPA_PAGES_ARRAY) && !vaddr)
        return 0;
    if (within(vaddr, PAGE_OFFSET, PAGE_OFFSET + (max_pfn_mapped << PAGE_SHIFT)))
        return 0;
    unsigned long laddr = (unsigned long)__va(cpa->pfn << PAGE_SHIFT);
    // The copy keeps the masks and the number of pages just handled, but gets its own address: the
    // inner walk advances laddr and leaves the caller's position alone. The array flags go because
    // this is now a plain range.
    struct cpa_data alias_cpa = *cpa;
    alias_cpa.vaddr = &laddr;
    alias_cpa.flags &= ~(CPA_PAGES_ARRAY | CPA_ARRAY);
    // Passing 0 for checkalias keeps the inner walk from looking for an alias of the alias.
    int ret = __change_page_attr_set_clr(&alias_cpa, 0);
    // The alias may change where the first mapping did not; without this the final flush would be
    // skipped.
    cpa->flags |= alias_cpa.flags & CPA_FLUSHTLB;
    return ret;
}

// Walks the request until no page is left or a step fails; pages done before a failure stay
// changed. For 600 pages from a 2 MiB boundary, the first step can rewrite one large entry for 512
// pages, the second splits the next large page, and the remaining 88 go one by one.
static int __change_page_attr_set_clr(struct cpa_data *cpa, int checkalias)
{
    int numpages = cpa->numpages;
    while (numpages) {
        // Neighbours in an array need not be neighbours in memory, so each item is a step of its
        // own.
        cpa->numpages = (cpa->flags & (CPA_ARRAY | CPA_PAGES_ARRAY)) ? 1 : numpages;
        int ret;
        {
            // The lock covers one step only and is free again before the alias step, whose own
            // walk takes it; a spinlock cannot be taken twice by one CPU.
            spin_guard g(&cpa_lock);
            ret = __change_page_attr(cpa, checkalias);
        }
        if (ret)
            return ret;
        if (checkalias) {
            ret = cpa_process_alias(cpa);
            if (ret)
                return ret;
        }
        // A step that claimed more than was left would turn the remainder negative, and the loop
        // would not stop at zero.
        BUG_ON(cpa->numpages > numpages);
        numpages -= cpa->numpages;
        if (cpa->flags & (CPA_PAGES_ARRAY | CPA_ARRAY))
            cpa->curpage++;
        else
            *cpa->vaddr += (unsigned long)cpa->numpages * PAGE_SIZE;
    }
    return 0;
}

// Tells whether a mask selects something other than write-back. A return to write-back sets no
// such bit and so needs no cache flush.
static int cache_attr(pgprot_t attr)
{
    return !!(pgprot_val(attr) & (_PAGE_PAT | _PAGE_PAT_LARGE | _PAGE_PWT | _PAGE_PCD));
}

// The common entry for ranges, address arrays and page arrays; in_flag tells which. Alignment
// corrections are written back into the caller's data, and a range's *addr is left at the point
// the walk reached, so it cannot serve for a second call.
int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set,
                             pgprot_t mask_clr, int force_split, int in_flag,
                             struct page **pages)
{
    // Bits the processor does not support are dropped, so a request made up of them alone counts
    // as empty and ends early.
    if (pgprot_val(mask_set) & _PAGE_PRESENT)
        mask_set = __pgprot(pgprot_val(mask_set) & __supported_pte_mask);
    if (pgprot_val(mask_clr) & _PAGE_PRESENT)
        mask_clr = __pgprot(pgprot_val(mask_clr) & __supported_pte_mask);
    if (!pgprot_val(mask_set) && !pgprot_val(mask_clr) && !force_split)
        return 0;

    // The start of a range request, for the cache flush: the walk moves *addr.
    unsigned long baddr = 0;
    if (in_flag & CPA_ARRAY) {
        for (int i = 0; i < numpages; i++) {
            if (addr[i] & ~PAGE_MASK) {
                addr[i] &= PAGE_MASK;
                WARN_ON_ONCE(1);
            }
        }
    } else if (!(in_flag & CPA_PAGES_ARRAY)) {
        if (*addr & ~PAGE_MASK) {
            *addr &= PAGE_MASK;
            WARN_ON_ONCE(1);
        }
        baddr = *addr;
    }

    // Kernel mappings kept for reuse after their release could still reach the frames with the old
    // attributes, so they are dropped before the change.
    kmap_flush_unused();
    vm_unmap_aliases();

    struct cpa_data cpa = {};
    cpa.vaddr = addr;
    cpa.pages = pages;
    cpa.numpages = numpages;
    cpa.mask_set = mask_set;
    cpa.mask_clr = mask_clr;
    cpa.force_split = force_split ? 1 : 0;
    if (in_flag & (CPA_ARRAY | CPA_PAGES_ARRAY))
        cpa.flags |= in_flag;

    // A change of the no-execute bit alone stays with the mapping it was asked for; the direct-map
    // alias is left as it is.
    int checkalias = (pgprot_val(mask_set) | pgprot_val(mask_clr)) != _PAGE_NX;
    int ret = __change_page_attr_set_clr(&cpa, checkalias);

    if (!(cpa.flags & CPA_FLUSHTLB))
        return ret;
    int cache = cache_attr(mask_set);
    // After an error it is unknown how much was changed, so everything is flushed, as it is on
    // processors without clflush.
    if (!ret && has_clflush()) {
        if (cpa.flags & (CPA_PAGES_ARRAY | CPA_ARRAY))
            cpa_flush_array(addr, numpages, cache, cpa.flags, pages);
        else
            cpa_flush_range(baddr, numpages, cache);
    } else {
        cpa_flush_all(cache);
    }
    return ret;
}

// Maps numpages frames from pfn on at address in a table of the caller's, through the same walk
// but without an alias step. The last check stops a range that wraps: at 0xfffff000 the shifted
// complement is 0, so one page is accepted and two are not.
int kernel_map_pages_in_pgd(pgd_t *pgd, u64 pfn, unsigned long address, unsigned numpages,
                            pteval_t page_flags)
{
    if (!(__supported_pte_mask & _PAGE_NX))
        return -EINVAL;
    // Whole pages, inside the address space.
    if ((address & ~PAGE_MASK) || numpages > (unsigned)INT_MAX ||
        (numpages && numpages - 1 > (~address >> PAGE_SHIFT)))
        return -EINVAL;
    struct cpa_data cpa = {};
    cpa.vaddr = &address;
    cpa.pfn = (unsigned long)pfn;
    cpa.pgd = pgd;
    cpa.numpages = (int)numpages;
    cpa.mask_set = __pgprot(_PAGE_PRESENT | page_flags);
    // Lifts the no-execute bit of the default flags. It still ends up set if page_flags contains
    // it, since setting comes after clearing.
    cpa.mask_clr = __pgprot(_PAGE_NX);
    int ret = __change_page_attr_set_clr(&cpa, 0);
    __flush_tlb_all();
    return ret;
}

// Clears the entries and frees emptied tables below the top level, but performs no TLB flush
// itself.
void kernel_unmap_pages_in_pgd(pgd_t *root, unsigned long address, unsigned numpages)
{
    unmap_pgd_range(root, address, address + ((unsigned long)numpages << PAGE_SHIFT));
}

// The array argument selects how addr is read: 0 for one start address followed by numpages pages,
// otherwise numpages separate addresses.
static int change_page_attr_set(unsigned long *addr, int numpages, pgprot_t mask, int array)
{
    return change_page_attr_set_clr(addr, numpages, mask, __pgprot(0), 0,
                                    array ? CPA_ARRAY : 0, nullptr);
}

static int change_page_attr_clear(unsigned long *addr, int numpages, pgprot_t mask, int array)
{
    return change_page_attr_set_clr(addr, numpages, __pgprot(0), mask, 0,
                                    array ? CPA_ARRAY : 0, nullptr);
}

// No addresses are passed; the walk derives them from the pages and skips those in high memory.
static int cpa_set_pages_array(struct page **pages, int numpages, pgprot_t mask)
{
    return change_page_attr_set_clr(nullptr, numpages, mask, __pgprot(0), 0, CPA_PAGES_ARRAY,
                                    pages);
}

static int cpa_clear_pages_array(struct page **pages, int numpages, pgprot_t mask)
{
    return change_page_attr_set_clr(nullptr, numpages, __pgprot(0), mask, 0, CPA_PAGES_ARRAY,
                                    pages);
}

// ---- The set_memory_ family ----

int _set_memory_uc(unsigned long addr, int numpages)
{
    // Variants with a leading underscore change the entries only. Whoever calls them, such as
    // ioremap_change_attr, must take care of the reservation.
    return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_CACHE_UC_MINUS), 0);
}

// Reserves first, so a conflicting user of the range is detected before an entry changes, and
// gives the reservation back if the change fails. The address must be in the direct map, as __pa
// is applied to it.
int set_memory_uc(unsigned long addr, int numpages)
{
    int ret = reserve_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE,
                              _PAGE_CACHE_UC_MINUS, nullptr);
    if (ret)
        return ret;
    ret = _set_memory_uc(addr, numpages);
    if (ret)
        free_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE);
    return ret;
}
EXPORT_SYMBOL(set_memory_uc);

int _set_memory_wc(unsigned long addr, int numpages)
{
    // The first call advances addr past the range, so the second needs its own copy of the start.
    unsigned long addr_copy = addr;
    int ret = change_page_attr_set(&addr, numpages, __pgprot(_PAGE_CACHE_UC_MINUS), 0);
    // The pages pass through uncached-minus on the way to write-combining. The second call clears
    // the whole cache field as well, since setting bits alone would leave those of the first type
    // behind.
    if (!ret)
        ret = change_page_attr_set_clr(&addr_copy, numpages, __pgprot(_PAGE_CACHE_WC),
                                       __pgprot(_PAGE_CACHE_MASK), 0, 0, nullptr);
    return ret;
}

int set_memory_wc(unsigned long addr, int numpages)
{
    if (!pat_enabled)
        return set_memory_uc(addr, numpages);
    int ret = reserve_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE,
                              _PAGE_CACHE_WC, nullptr);
    if (ret)
        return ret;
    ret = _set_memory_wc(addr, numpages);
    if (ret)
        free_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE);
    return ret;
}
EXPORT_SYMBOL(set_memory_wc);

// Write-back is the type with no cache bit set, so clearing the field is enough.
int _set_memory_wb(unsigned long addr, int numpages)
{
    return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_CACHE_MASK), 0);
}

int set_memory_wb(unsigned long addr, int numpages)
{
    // The reservation ends only once the entries are write-back again; if the change fails it is
    // kept, because pages may still have the other type.
    int ret = _set_memory_wb(addr, numpages);
    if (ret)
        return ret;
    free_memtype(__pa(addr), __pa(addr) + (u64)numpages * PAGE_SIZE);
    return 0;
}
EXPORT_SYMBOL(set_memory_wb);

int set_memory_x(unsigned long addr, int numpages)
{
    if (!(__supported_pte_mask & _PAGE_NX))
        return 0;
    return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_NX), 0);
}
EXPORT_SYMBOL(set_memory_x);

// Succeeds without effect where the processor lacks the bit. Kernel text also stays executable
// although 0 is returned, because static_protections takes the bit out again.
int set_memory_nx(unsigned long addr, int numpages)
{
    if (!(__supported_pte_mask & _PAGE_NX))
        return 0;
    return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_NX), 0);
}
EXPORT_SYMBOL(set_memory_nx);

int set_memory_ro(unsigned long addr, int numpages)
{
    return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_RW), 0);
}
EXPORT_SYMBOL_GPL(set_memory_ro);

// Frames of read-only data stay read-only here, and the call still returns 0: static_protections
// removes the write bit before the entry is compared.
int set_memory_rw(unsigned long addr, int numpages)
{
    return change_page_attr_set(&addr, numpages, __pgprot(_PAGE_RW), 0);
}
EXPORT_SYMBOL_GPL(set_memory_rw);

int set_memory_np(unsigned long addr, int numpages)
{
    return change_page_attr_clear(&addr, numpages, __pgprot(_PAGE_PRESENT), 0);
}

// With both masks empty, only force_split gets the request past the early exit. Each large page
// met is split with its protection unchanged, and split_large_page does the flushing for that.
int set_memory_4k(unsigned long addr, int numpages)
{
    return change_page_attr_set_clr(&addr, numpages, __pgprot(0), __pgprot(0), 1, 0, nullptr);
}

// Without PAT the write-combining bit would select write-through: such
// requests are served uncached-minus, as set_memory_wc does.
static unsigned long array_type(unsigned long new_type)
{
    return !pat_enabled && new_type == _PAGE_CACHE_WC ? _PAGE_CACHE_UC_MINUS : new_type;
}

static int _set_memory_array(unsigned long *addr, int addrinarray, unsigned long new_type)
{
    int i, j, ret;
    new_type = array_type(new_type);
    // After the loop, i is the number of reservations held, which the cleanup uses. If the third
    // address fails, i is 2 and entries 0 and 1 are released; if the later change fails, all are.
    for (i = 0; i < addrinarray; i++) {
        ret = reserve_memtype(__pa(addr[i]), __pa(addr[i]) + PAGE_SIZE, new_type, nullptr);
        if (ret)
            goto out_free;
    }
    ret = change_page_attr_set(addr, addrinarray, __pgprot(_PAGE_CACHE_UC_MINUS), 1);
    // The array can be passed again as it is: for arrays the walk counts in curpage and does not
    // move the addresses.
    if (!ret && new_type == _PAGE_CACHE_WC)
        ret = change_page_attr_set_clr(addr, addrinarray, __pgprot(_PAGE_CACHE_WC),
                                       __pgprot(_PAGE_CACHE_MASK), 0, CPA_ARRAY, nullptr);
    if (ret)
        goto out_free;
    return 0;
out_free:
    for (j = 0; j < i; j++)
        free_memtype(__pa(addr[j]), __pa(addr[j]) + PAGE_SIZE);
    return ret;
}

int set_memory_array_uc(unsigned long *addr, int addrinarray)
{
    return _set_memory_array(addr, addrinarray, _PAGE_CACHE_UC_MINUS);
}
EXPORT_SYMBOL(set_memory_array_uc);

int set_memory_array_wc(unsigned long *addr, int addrinarray)
{
    return _set_memory_array(addr, addrinarray, _PAGE_CACHE_WC);
}
EXPORT_SYMBOL(set_memory_array_wc);

int set_memory_array_wb(unsigned long *addr, int addrinarray)
{
    // All pages become write-back before the first reservation is released, so none is free while
    // its page still has another type.
    int ret = change_page_attr_clear(addr, addrinarray, __pgprot(_PAGE_CACHE_MASK), 1);
    if (ret)
        return ret;
    for (int i = 0; i < addrinarray; i++)
        free_memtype(__pa(addr[i]), __pa(addr[i]) + PAGE_SIZE);
    return 0;
}
EXPORT_SYMBOL(set_memory_array_wb);

static u64 page_start(struct page *page)
{
    // Widened before the shift: frame 0x100000 starts at 4 GiB, which does not fit in a 32-bit
    // unsigned long.
    return (u64)page_to_pfn(page) << PAGE_SHIFT;
}

// The page-array form of _set_memory_array. High-memory pages are passed over in the reservation,
// in the change and in the cleanup alike, so the three stay matched. Whatever the cause of a
// failure, the caller receives -EINVAL.
static int _set_pages_array(struct page **pages, int addrinarray, unsigned long new_type)
{
    int i, free_idx, ret;
    new_type = array_type(new_type);
    for (i = 0; i < addrinarray; i++) {
        if (PageHighMem(pages[i]))
            continue;
        if (reserve_memtype(page_start(pages[i]), page_start(pages[i]) + PAGE_SIZE, new_type,
                            nullptr))
            goto err_out;
    }
    ret = cpa_set_pages_array(pages, addrinarray, __pgprot(_PAGE_CACHE_UC_MINUS));
    if (!ret && new_type == _PAGE_CACHE_WC)
        ret = change_page_attr_set_clr(nullptr, addrinarray, __pgprot(_PAGE_CACHE_WC),
                                       __pgprot(_PAGE_CACHE_MASK), 0, CPA_PAGES_ARRAY, pages);
    if (ret)
        goto err_out;
    return 0;
err_out:
    // Holds the index where reserving stopped, or the full count if the change itself failed; only
    // pages before it own a reservation.
    free_idx = i;
    for (i = 0; i < free_idx; i++) {
        if (PageHighMem(pages[i]))
            continue;
        free_memtype(page_start(pages[i]), page_start(pages[i]) + PAGE_SIZE);
    }
    return -EINVAL;
}

int set_pages_array_uc(struct page **pages, int addrinarray)
{
    return _set_pages_array(pages, addrinarray, _PAGE_CACHE_UC_MINUS);
}
EXPORT_SYMBOL(set_pages_array_uc);

int set_pages_array_wc(struct page **pages, int addrinarray)
{
    return _set_pages_array(pages, addrinarray, _PAGE_CACHE_WC);
}
EXPORT_SYMBOL(set_pages_array_wc);

int set_pages_array_wb(struct page **pages, int addrinarray)
{
    int retval = cpa_clear_pages_array(pages, addrinarray, __pgprot(_PAGE_CACHE_MASK));
    if (retval)
        return retval;
    for (int i = 0; i < addrinarray; i++) {
        // Such a page was never reserved by _set_pages_array, so there is nothing to release.
        if (PageHighMem(pages[i]))
            continue;
        free_memtype(page_start(pages[i]), page_start(pages[i]) + PAGE_SIZE);
    }
    return 0;
}
EXPORT_SYMBOL(set_pages_array_wb);

// Treats numpages as a run of consecutive frames beginning at page. The page must have a
// direct-map address, so high memory is not accepted here, unlike in the array forms.
int set_pages_uc(struct page *page, int numpages)
{
    return set_memory_uc((unsigned long)page_address(page), numpages);
}
EXPORT_SYMBOL(set_pages_uc);

int set_pages_wb(struct page *page, int numpages)
{
    return set_memory_wb((unsigned long)page_address(page), numpages);
}
EXPORT_SYMBOL(set_pages_wb);

int set_pages_x(struct page *page, int numpages)
{
    return set_memory_x((unsigned long)page_address(page), numpages);
}
EXPORT_SYMBOL(set_pages_x);

int set_pages_nx(struct page *page, int numpages)
{
    return set_memory_nx((unsigned long)page_address(page), numpages);
}
EXPORT_SYMBOL(set_pages_nx);

int set_pages_ro(struct page *page, int numpages)
{
    return set_memory_ro((unsigned long)page_address(page), numpages);
}

// Restores writing after set_pages_ro, with the exception of read-only data described at
// set_memory_rw.
int set_pages_rw(struct page *page, int numpages)
{
    return set_memory_rw((unsigned long)page_address(page), numpages);
}

} // extern "C"
