#pragma once
// Page descriptors, the memory map and whole-page allocation.
#include <tovra/types.h>
#include <tovra/atomic.h>
#include <tovra/gfp.h>
#include <tovra/mm_types.h>
#include <tovra/page-flags.h>
#include <tovra/mmzone.h>
#include <x86/page.h>

#define offset_in_page(p) ((unsigned long)(p) & ~PAGE_MASK)
#define PAGE_ALIGN(addr) ALIGN((unsigned long)(addr), PAGE_SIZE)

struct kobject;
extern "C" {
// Indexed by page frame number.
extern struct page *mem_map;
// One past the last frame mem_map describes.
extern unsigned long max_mapnr;
// The /sys/kernel/mm directory.
extern struct kobject *mm_kobj;
extern unsigned long highest_memmap_pfn;
extern unsigned long totalram_pages;
extern unsigned long totalhigh_pages;
extern unsigned long totalreserve_pages;
extern unsigned long dirty_balance_reserve;
extern unsigned long vm_total_pages;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;

#ifdef TOVRA_HOST
// Host tests: the doubles give every host address a descriptor.
unsigned long page_to_pfn(const struct page *page);
struct page *pfn_to_page(unsigned long pfn);
struct page *virt_to_page(const void *addr);
#endif
// Direct-map address of a low-memory page; NULL for an unmapped high page.
void *page_address(const struct page *page);
// Kernel address of 2^order contiguous low-memory pages, or 0.
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
// 0 is ignored.
void free_pages(unsigned long addr, unsigned int order);

void free_compound_page(struct page *page);
void prep_compound_page(struct page *page, unsigned long order);
// Number of inconsistencies found (each reported as a bad page).
int destroy_compound_page(struct page *page, unsigned long order);
void dump_page(struct page *page, const char *reason);
void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags);
void dump_page_flags(unsigned long flags);
// Rate-limited report; the page then no longer looks like a free block.
void bad_page(struct page *page, const char *reason, unsigned long bad_flags);
bool is_free_buddy_page(struct page *page);
bool take_page_off_buddy(struct page *page);

unsigned long nr_free_zone_pages(int offset);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
// Guards the RAM, high-memory and zones' managed totals after start-up.
extern spinlock_t managed_page_count_lock;
void adjust_managed_page_count(struct page *page, long count);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
void free_highmem_page(struct page *page);
void __free_pages_bootmem(struct page *page, unsigned int order);
void mem_init_print_info(const char *str);
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
                              unsigned long numentries, int scale, int flags,
                              unsigned int *_hash_shift, unsigned int *_hash_mask,
                              unsigned long low_limit, unsigned long high_limit);

// Page frames taken out of use by memory-failure handling
// (mm/memory-failure.cpp).
extern atomic_long_t num_poisoned_pages;
// Flags of a memory-failure report.
#define MF_COUNT_INCREASED  1   // the caller holds a reference, which goes over
#define MF_ACTION_REQUIRED  2   // the current task consumed the data
#define MF_MUST_KILL        4   // signal the mappers even of a clean page
#define MF_SOFT_OFFLINE     8   // a queued soft-offline request
// An error in a page frame: 0 (handled, or nothing to do), -ENXIO (outside
// the memory map) or -EBUSY (not contained). May sleep.
int memory_failure(unsigned long pfn, int trapno, int flags);
// From any context; handled by a work item on this CPU.
void memory_failure_queue(unsigned long pfn, int trapno, int flags);
// Takes a still-good page out of use after moving its contents. May sleep.
int soft_offline_page(struct page *page, int flags);
int unpoison_memory(unsigned long pfn);
void shake_page(struct page *p, int access);
int hwpoison_filter(struct page *p);
// The filter's settings (all off by default): a page that does not match
// is left alone by the injector.
extern u32 hwpoison_filter_enable;
extern u64 hwpoison_filter_memcg;
// The page allocator's free-memory dump, and the memory summary around it.
// filter: SHOW_MEM_FILTER_* bits.
void show_free_areas(unsigned int filter);
void show_mem(unsigned int filter);
}

// ---- Page faults, user page tables and resident counters ----
#include <x86/pgtable_types.h>
#include <tovra/user_ptr.h>

struct mm_struct;
struct vm_area_struct;
struct task_struct;
struct address_space;

// A fault request handed to a region's fault and page_mkwrite operations;
// lives on the faulting thread's stack.
struct vm_fault {
    unsigned int flags;             // FAULT_FLAG_*
    unsigned long pgoff;            // page offset in the backing object
    user_ptr<void> virtual_address; // faulting address rounded down to its page
    // Set by fault: the page it supplies, referenced (and locked with
    // VM_FAULT_LOCKED).
    struct page *page;
};

// Fault flags: handle_mm_fault's flags and vm_fault.flags.
#define FAULT_FLAG_WRITE        0x01    // the access is a write
#define FAULT_FLAG_NONLINEAR    0x02    // through a nonlinear file entry
#define FAULT_FLAG_MKWRITE      0x04    // page_mkwrite on an existing page
#define FAULT_FLAG_ALLOW_RETRY  0x08    // may drop mmap_sem and return VM_FAULT_RETRY
#define FAULT_FLAG_RETRY_NOWAIT 0x10    // with ALLOW_RETRY: start I/O, do not wait
#define FAULT_FLAG_KILLABLE     0x20    // waits end on a fatal signal
#define FAULT_FLAG_TRIED        0x40    // second attempt after a retry
#define FAULT_FLAG_USER         0x80    // the fault comes from user mode

// Fault results: handle_mm_fault, fault and page_mkwrite.
#define VM_FAULT_OOM            0x0001
#define VM_FAULT_SIGBUS         0x0002
#define VM_FAULT_MAJOR          0x0004  // I/O was needed
#define VM_FAULT_WRITE          0x0008  // copy-on-write broken or page reused
#define VM_FAULT_HWPOISON       0x0010
#define VM_FAULT_HWPOISON_LARGE 0x0020
#define VM_FAULT_NOPAGE         0x0100  // the entry was installed; no page returned
#define VM_FAULT_LOCKED         0x0200  // the returned page is locked
#define VM_FAULT_RETRY          0x0400  // mmap_sem was released: retry
#define VM_FAULT_FALLBACK       0x0800  // huge-page fault failed: small pages
#define VM_FAULT_HWPOISON_LARGE_MASK 0xf000     // index into hstates
#define VM_FAULT_ERROR  (VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | \
                         VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK)
#define VM_FAULT_SET_HINDEX(x)  ((x) << 12)
#define VM_FAULT_GET_HINDEX(x)  (((x) >> 12) & 0xf)

// One batch of pages an unmap frees after its TLB flush.
struct mmu_gather_batch {
    struct mmu_gather_batch *next;
    unsigned int nr;                // pages held
    unsigned int max;               // capacity
    struct page *pages[0];          // max entries follow
};
#define MAX_GATHER_BATCH ((PAGE_SIZE - sizeof(struct mmu_gather_batch)) / sizeof(void *))
#define MAX_GATHER_BATCH_COUNT (10000UL / MAX_GATHER_BATCH)
#define MMU_GATHER_BUNDLE 8

// Gathers the pages and page tables an unmap releases, so that the TLB is
// flushed once before they go back to the allocator. On the caller's stack.
struct mmu_gather {
    struct mm_struct *mm;
    unsigned long start, end;       // range to flush
    unsigned int need_flush : 1;    // entries cleared since the last flush
    unsigned int fullmm : 1;        // the whole space is torn down
    unsigned int need_flush_all : 1;    // a middle table went: flush everything
    struct mmu_gather_batch *active;
    struct mmu_gather_batch local;
    struct page *__pages[MMU_GATHER_BUNDLE];    // local's storage
    unsigned int batch_count;       // extra batches allocated
};

// Restricts an unmap to pages of one mapping or one nonlinear region.
struct zap_details {
    struct vm_area_struct *nonlinear_vma;
    struct address_space *check_mapping;
    unsigned long first_index;      // page-offset range to unmap
    unsigned long last_index;
};

// apply_to_page_range's callback: token is the page of the PTE table.
typedef int (*pte_fn_t)(pte_t *pte, struct page *token, unsigned long addr, void *data);

extern "C" {
// mmap_sem held for reading; with VM_FAULT_RETRY it has been released.
int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                    unsigned int flags);

// Page-table levels. 0 or -ENOMEM; a slot filled meanwhile is kept.
int __pte_alloc(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd,
                unsigned long address);
int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address);
// Split page-table locks of table pages.
bool ptlock_alloc(struct page *page);
void ptlock_free(struct page *page);
void ptlock_cache_init(void);
// A page becomes a page table (split lock, NR_PAGETABLE) and stops being one.
bool pgtable_page_ctor(struct page *page);
void pgtable_page_dtor(struct page *page);
extern struct kmem_cache *page_ptl_cachep;

// Frees the page tables of a chain of regions being removed, within
// [floor, ceiling) (ceiling 0: the top of the space).
void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
                   unsigned long ceiling);
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end,
                    unsigned long floor, unsigned long ceiling);

// The descriptor behind a present entry; NULL for raw frames and the zero page.
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
// Rate-limited report of a corrupt entry; taints the kernel.
void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page);
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pud_t *pud);
void pmd_clear_bad(pmd_t *pmd);
// Appends "[file+start+len]" of the region holding ip to a report line.
void print_vma_addr(const char *prefix, unsigned long ip);

// Resident counters (MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS). The _fast
// form caches deltas in the current task when mm is its own.
unsigned long get_mm_counter(struct mm_struct *mm, int member);
void add_mm_counter(struct mm_struct *mm, int member, long value);
void inc_mm_counter(struct mm_struct *mm, int member);
void dec_mm_counter(struct mm_struct *mm, int member);
unsigned long get_mm_rss(struct mm_struct *mm);
void add_mm_counter_fast(struct mm_struct *mm, int member, int value);
// Folds the current task's cached deltas into mm.
void sync_mm_rss(struct mm_struct *mm);
// hiwater_rss catches up with the current resident size.
void update_hiwater_rss(struct mm_struct *mm);

// Between the two, user-memory faults are not served: the fault handler
// takes the exception fix-up. Nests; keeps the task on its CPU.
void pagefault_disable(void);
void pagefault_enable(void);

// The shared zero page's frame.
extern unsigned long zero_pfn;
// Address-space randomisation: 0 off, 2 full ("norandmaps" sets 0).
extern int randomize_va_space;

// The MMU gather.
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start,
                    unsigned long end);
// Free slots left in the active batch; 0: the caller must flush now.
int __tlb_remove_page(struct mmu_gather *tlb, struct page *page);
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_finish_mmu(struct mmu_gather *tlb);

// Fork: copies vma's entries from src_mm into dst_mm; 0 or -ENOMEM.
int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm,
                    struct vm_area_struct *vma);
// Removes the entries of [start, end) in the chain of regions from vma.
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
                unsigned long end);
void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
                    struct zap_details *details);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long address,
                           unsigned long size, struct zap_details *details);
int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);
// File references of a region (vm_file and a stacked file system's
// vm_prfile) and the time update of its first write.
void vma_do_get_file(struct vm_area_struct *vma);
void vma_do_fput(struct vm_area_struct *vma);
void vma_do_file_update_time(struct vm_area_struct *vma);
// The file a mapping shows (the stacked file system's when there is one).
struct file *vma_do_pr_or_file(struct vm_area_struct *vma);
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen,
                         int even_cows);

// Filling page tables directly (drivers, special mappings).
pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
                    unsigned long size, pgprot_t prot);
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size,
                        pte_fn_t fn, void *data);
void clear_huge_page(struct page *page, unsigned long addr, unsigned int pages_per_huge_page);
void copy_user_huge_page(struct page *dst, struct page *src, unsigned long addr,
                         struct vm_area_struct *vma, unsigned int pages_per_huge_page);
}

// Queues a page on the gather, flushing first when it is full.
static inline void tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
    if (!__tlb_remove_page(tlb, page))
        tlb_flush_mmu(tlb);
}
static inline pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
    return __get_locked_pte(mm, addr, ptl);
}
static inline bool is_zero_pfn(unsigned long pfn) { return pfn == zero_pfn; }
static inline unsigned long my_zero_pfn(unsigned long addr) { return zero_pfn; }

// Levels below the top, allocated when missing. Macros: the users include
// <x86/pgtable.h> and <tovra/highmem.h>; this header stays light.
#define pmd_alloc(mm, pud, address) \
    ((unlikely(pud_none(*(pud))) && __pmd_alloc(mm, pud, address)) ? nullptr : \
     pmd_offset(pud, address))
#define pte_alloc_map(mm, vma, pmd, address) \
    ((unlikely(pmd_none(*(pmd))) && __pte_alloc(mm, vma, pmd, address)) ? nullptr : \
     pte_offset_map(pmd, address))
// The split lock of a PTE page and of a middle-level page.
#define pte_lockptr(mm, pmd)    (pmd_page(*(pmd))->ptl)
#define pmd_lockptr(mm, pmd)    (virt_to_page(pmd)->ptl)
// Takes the lock of the PTE page of address into *ptlp and maps the PTE:
// the lock keeps the task on its CPU for the mapping. Only pte_unmap_unlock
// undoes the pair.
#define pte_offset_map_lock(mm, pmd, address, ptlp) ({ \
    spinlock_t *__ptl = pte_lockptr(mm, pmd);          \
    *(ptlp) = __ptl;                                   \
    spin_lock(__ptl);                                  \
    pte_offset_map_locked(pmd, address);               \
})
#define pte_unmap_unlock(pte, ptl) do { \
    pte_unmap_locked(pte);              \
    spin_unlock(ptl);                   \
} while (0)
#define pte_alloc_map_lock(mm, pmd, address, ptlp) \
    ((unlikely(pmd_none(*(pmd))) && __pte_alloc(mm, nullptr, pmd, address)) ? nullptr : \
     pte_offset_map_lock(mm, pmd, address, ptlp))

#define SHOW_MEM_FILTER_NODES   0x0001u     // hide nodes the task may not use

#define HASH_EARLY  0x00000001
#define HASH_SMALL  0x00000002

#ifndef TOVRA_HOST
static inline unsigned long page_to_pfn(const struct page *page)
{
    return (unsigned long)(page - mem_map);
}
static inline struct page *pfn_to_page(unsigned long pfn)
{
    return mem_map + pfn;
}
static inline struct page *virt_to_page(const void *addr)
{
    return pfn_to_page((unsigned long)__pa(addr) >> PAGE_SHIFT);
}
#endif

static inline bool pfn_valid(unsigned long pfn)
{
    return pfn < max_mapnr;
}
#define virt_addr_valid(kaddr)  pfn_valid(__pa(kaddr) >> PAGE_SHIFT)
#define pfn_to_kaddr(pfn)       __va((phys_addr_t)(pfn) << PAGE_SHIFT)

static inline void *lowmem_page_address(const struct page *page)
{
    return __va(PFN_PHYS(page_to_pfn(page)));
}

#define __get_free_page(gfp) __get_free_pages((gfp), 0)
#define free_page(addr) free_pages((addr), 0)
#define __free_memcg_kmem_page(page) __free_memcg_kmem_pages((page), 0)
#define nth_page(page, n) pfn_to_page(page_to_pfn(page) + (n))

static inline phys_addr_t page_to_phys(const struct page *page)
{
    return (phys_addr_t)page_to_pfn(page) << PAGE_SHIFT;
}

// References. A tail page holds none: its head counts for the whole block.
static inline int page_count(struct page *page)
{
    return atomic_read(&compound_head(page)->_count);
}
static inline void set_page_count(struct page *page, int v)
{
    atomic_set(&page->_count, v);
}
static inline void init_page_count(struct page *page)
{
    set_page_count(page, 1);
}
extern "C" {
// A tail page's reference: the head's count plus a pin in the tail's map
// count, unless the head is a slab page. False when the page stopped being
// a tail meanwhile.
bool __get_page_tail(struct page *page);
// Whether the tails of this compound head carry a pin of their own beside
// the head's count: not those of slab pages and huge pages.
bool __compound_tail_refcounted(struct page *head);
// Drops a reference; the last one takes the page off its LRU list and frees
// it. May sleep (the zone's lru_lock).
void put_page(struct page *page);
}
extern "C" {
static inline void get_page(struct page *page)
{
    if (unlikely(PageTail(page)) && likely(__get_page_tail(page)))
        return;
    atomic_inc(&page->_count);
}
}
static inline bool get_page_unless_zero(struct page *page)
{
    return atomic_inc_not_zero(&page->_count);
}
static inline bool put_page_testzero(struct page *page)
{
    return atomic_dec_and_test(&page->_count);
}
static inline int page_mapcount(struct page *page)
{
    return atomic_read(&page->_mapcount) + 1;
}
static inline void reset_page_mapcount(struct page *page)
{
    atomic_set(&page->_mapcount, -1);
}
static inline unsigned int page_order(struct page *page)
{
    return (unsigned int)page_private(page);
}
static inline void set_page_order(struct page *page, unsigned int order)
{
    set_page_private(page, order);
    __SetPageBuddy(page);
}
static inline void rmv_page_order(struct page *page)
{
    __ClearPageBuddy(page);
    set_page_private(page, 0);
}
static inline unsigned int get_order(unsigned long size)
{
    unsigned int order = 0;
    size = (size - 1) >> PAGE_SHIFT;
    while (size) {
        order++;
        size >>= 1;
    }
    return order;
}

// ---- Mapped regions: flags, operations, mapping interface ----
#include <tovra/rbtree.h>

struct file;
struct vm_fault;
struct anon_vma_chain;
struct rb_root;
struct task_struct;
struct address_space;

// Region flags (vm_area_struct.vm_flags). The low four bits index
// protection_map.
#define VM_NONE         0x00000000UL
#define VM_READ         0x00000001UL
#define VM_WRITE        0x00000002UL
#define VM_EXEC         0x00000004UL
#define VM_SHARED       0x00000008UL
#define VM_MAYREAD      0x00000010UL    // the matching flag may be set later
#define VM_MAYWRITE     0x00000020UL
#define VM_MAYEXEC      0x00000040UL
#define VM_MAYSHARE     0x00000080UL    // requested shared
#define VM_GROWSDOWN    0x00000100UL
#define VM_PFNMAP       0x00000400UL    // raw frames without page descriptors
#define VM_DENYWRITE    0x00000800UL
#define VM_LOCKED       0x00002000UL
#define VM_IO           0x00004000UL    // device memory: never dumped, copied or pinned
#define VM_SEQ_READ     0x00008000UL
#define VM_RAND_READ    0x00010000UL
#define VM_DONTCOPY     0x00020000UL    // left out of a fork's child
#define VM_DONTEXPAND   0x00040000UL
#define VM_ACCOUNT      0x00100000UL    // charged to the commit counter
#define VM_NORESERVE    0x00200000UL
#define VM_HUGETLB      0x00400000UL
#define VM_NONLINEAR    0x00800000UL
#define VM_DONTDUMP     0x04000000UL
#define VM_SOFTDIRTY    0x08000000UL
#define VM_MIXEDMAP     0x10000000UL
#define VM_MERGEABLE    0x80000000UL

// Never merged, split by madvise or mlocked.
#define VM_SPECIAL      (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_READHINTMASK (VM_SEQ_READ | VM_RAND_READ)
// A new stack region.
#define VM_STACK_FLAGS  (VM_GROWSDOWN | VM_ACCOUNT | VM_READ | VM_WRITE | \
                         VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)
// Flags that may differ between regions reusing one anon_vma.
#define VM_REUSABLE_IGNORE  (VM_READ | VM_WRITE | VM_EXEC | VM_SOFTDIRTY)

// Base of the legacy bottom-up mapping area: a third of user space.
#define TASK_UNMAPPED_BASE  0x40000000UL

struct vm_operations_struct {
    void (*open)(struct vm_area_struct *vma);       // copied or split off
    void (*close)(struct vm_area_struct *vma);      // removed
    int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
    int (*page_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
    int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf,
                  int len, int write);
    int (*remap_pages)(struct vm_area_struct *vma, unsigned long addr,
                       unsigned long size, unsigned long pgoff);
};

// A page-table walk. Each callback returns 0 to go on; anything else
// stops the walk and is its result.
struct mm_walk {
    int (*pgd_entry)(pgd_t *pgd, unsigned long addr, unsigned long next,
                     struct mm_walk *walk);
    int (*pud_entry)(pud_t *pud, unsigned long addr, unsigned long next,
                     struct mm_walk *walk);
    int (*pmd_entry)(pmd_t *pmd, unsigned long addr, unsigned long next,
                     struct mm_walk *walk);
    int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next,
                     struct mm_walk *walk);
    int (*pte_hole)(unsigned long addr, unsigned long next, struct mm_walk *walk);
    int (*hugetlb_entry)(pte_t *pte, unsigned long hmask, unsigned long addr,
                         unsigned long next, struct mm_walk *walk);
    struct mm_struct *mm;
    void *private_;     // the caller's; `private` is a C++ keyword
};

// A free-range request.
#define VM_UNMAPPED_AREA_TOPDOWN 1
struct vm_unmapped_area_info {
    unsigned long flags;
    unsigned long length;
    unsigned long low_limit;    // the range lies in [low_limit, high_limit)
    unsigned long high_limit;
    unsigned long align_mask;   // (start - align_offset) & align_mask == 0
    unsigned long align_offset;
};

extern "C" {
extern pgprot_t protection_map[16];
extern int sysctl_max_map_count;
extern int sysctl_legacy_va_layout;
extern struct kmem_cache *vm_area_cachep;
extern const struct vm_operations_struct special_mapping_vmops;
// The kernel's own address space.
extern struct mm_struct init_mm;

pgprot_t vm_get_page_prot(unsigned long vm_flags);

// Lookup.
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
                                     struct vm_area_struct **pprev);
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
pid_t vm_is_stack(struct task_struct *task, struct vm_area_struct *vma, int in_group);

// Linking and unlinking.
void vma_link(struct mm_struct *mm, struct vm_area_struct *vma,
              struct vm_area_struct *prev, struct rb_node **rb_link,
              struct rb_node *rb_parent);
void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma,
                     struct vm_area_struct *prev, struct rb_node *rb_parent);
void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma,
                   struct rb_node **rb_link, struct rb_node *rb_parent);
void unlink_file_vma(struct vm_area_struct *vma);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);

// Reshaping.
int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end,
               unsigned long pgoff, struct vm_area_struct *insert);
int split_vma(struct mm_struct *mm, struct vm_area_struct *vma,
              unsigned long addr, int new_below);
int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma,
                unsigned long addr, int new_below);
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev,
                                 unsigned long addr, unsigned long end,
                                 unsigned long vm_flags, struct anon_vma *anon_vma,
                                 struct file *file, unsigned long pgoff);
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr,
                                unsigned long len, unsigned long pgoff,
                                bool *need_rmap_locks);

// Removal.
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len);
int vm_munmap(unsigned long start, size_t len);
void exit_mmap(struct mm_struct *mm);

// Stack growth; the caller holds mmap_sem for reading.
int expand_stack(struct vm_area_struct *vma, unsigned long address);
int expand_downwards(struct vm_area_struct *vma, unsigned long address);
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);

// Special (page-array) mappings.
int install_special_mapping(struct mm_struct *mm, unsigned long addr,
                            unsigned long len, unsigned long vm_flags,
                            struct page **pages);

int mm_take_all_locks(struct mm_struct *mm);
void mm_drop_all_locks(struct mm_struct *mm);

void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file,
                     long pages);
int may_expand_vm(struct mm_struct *mm, unsigned long npages);
int vma_wants_writenotify(struct vm_area_struct *vma);

// Creating mappings.
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len,
                      unsigned long prot, unsigned long flag, unsigned long offset);
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
                            unsigned long prot, unsigned long flag, unsigned long pgoff);
// Caller holds mmap_sem for writing.
unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
                            unsigned long prot, unsigned long flags, unsigned long pgoff,
                            unsigned long *populate);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
                          unsigned long vm_flags, unsigned long pgoff);
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr,
                                     unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr,
                                             unsigned long len, unsigned long pgoff,
                                             unsigned long flags);
unsigned long unmapped_area(struct vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info);
unsigned long vm_brk(unsigned long addr, unsigned long len);
// Caller holds mmap_sem for writing.
unsigned long do_brk(unsigned long addr, unsigned long len);
// 0 when the pages may be committed, else -ENOMEM.
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
void mmap_init(void);

// Layout of a new address space.
void arch_pick_mmap_layout(struct mm_struct *mm);
unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr,
                                        unsigned long len, unsigned long pgoff,
                                        unsigned long flags);
int pmd_huge(pmd_t pmd);
int pud_huge(pud_t pud);
struct page *follow_huge_addr(struct mm_struct *mm, unsigned long address, int write);

// Page-table walking; the caller holds mmap_sem.
int walk_page_range(unsigned long addr, unsigned long end, struct mm_walk *walk);

// Interval trees of the regions mapping a file, and of the chain entries
// covering anonymous page indices.
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node,
                                    struct vm_area_struct *prev, struct rb_root *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root,
                                                    unsigned long first,
                                                    unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node,
                                                   unsigned long first,
                                                   unsigned long last);
void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root,
                                                         unsigned long first,
                                                         unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node,
                                                        unsigned long first,
                                                        unsigned long last);

// A kernel thread borrowing a user address space.
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);

// The address space a page belongs to; NULL for anonymous and slab pages.
struct address_space *page_mapping(struct page *page);
}

static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
    return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

// The first region overlapping [start, end), or NULL.
static inline struct vm_area_struct *find_vma_intersection(struct mm_struct *mm,
                                                           unsigned long start,
                                                           unsigned long end)
{
    struct vm_area_struct *vma = find_vma(mm, start);
    if (vma && end <= vma->vm_start)
        vma = nullptr;
    return vma;
}

static inline unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info)
{
    if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
        return unmapped_area_topdown(info);
    return unmapped_area(info);
}

// ---- Protection changes, remapping, locking pages, pinning user pages ----
struct user_struct;
struct task_struct;

// Pinning flags: __get_user_pages' gup_flags and follow_page_mask's flags.
#define FOLL_WRITE      0x01    // the page must be writable (copy-on-write broken first)
#define FOLL_TOUCH      0x02    // mark the page accessed (and dirty for writes)
#define FOLL_GET        0x04    // take a reference on the returned page
#define FOLL_DUMP       0x08    // core dump: no allocation for holes, no zero page
#define FOLL_FORCE      0x10    // only the may-read / may-write right is needed
#define FOLL_NOWAIT     0x20    // start I/O but do not wait
#define FOLL_MLOCK      0x40    // mlock pages of locked regions; skip the stack guard page
#define FOLL_HWPOISON   0x100   // -EHWPOISON instead of -EFAULT for poisoned pages
#define FOLL_NUMA       0x200   // set internally when FOLL_FORCE is absent
#define FOLL_MIGRATION  0x400   // wait for a page under migration

extern "C" {
// Caller holds mmap_sem for writing. 0 or a negative error.
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev,
                   unsigned long start, unsigned long end, unsigned long newflags);
// The number of entries changed.
unsigned long change_protection(struct vm_area_struct *vma, unsigned long start,
                                unsigned long end, pgprot_t newprot, int dirty_accountable,
                                int prot_numa);
// The length moved, less than len when a page table could not be allocated.
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
                               struct vm_area_struct *new_vma, unsigned long new_addr,
                               unsigned long len, bool need_rmap_locks);

bool can_do_mlock(void);
// Faults in [start, start + len) of the current space; takes mmap_sem for
// reading. 0, -ENOMEM (no mapping) or -EAGAIN (no memory).
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
// Caller holds mmap_sem for reading. The pages done or a negative error.
long __mlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start,
                             unsigned long end, int *nonblocking);
// Caller holds mmap_sem for writing: clears VM_LOCKED, munlocks the pages.
void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start,
                             unsigned long end);
// Page locked by the caller.
void mlock_vma_page(struct page *page);
unsigned int munlock_vma_page(struct page *page);
// For a page leaving its mapping.
void clear_page_mlock(struct page *page);
// Locked shared memory per user: 1 when allowed (a reference on user held).
int user_shm_lock(size_t size, struct user_struct *user);
void user_shm_unlock(size_t size, struct user_struct *user);
extern spinlock_t shmlock_user_lock;

// The page at address, NULL (fault it in) or an error pointer. Caller holds
// mmap_sem.
struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address,
                              unsigned int foll_flags, unsigned int *page_mask);
// Caller holds mmap_sem for reading (with nonblocking, a fault may drop it
// and set *nonblocking to 0). The number pinned, or an error when none was.
long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                      struct vm_area_struct **vmas, int *nonblocking);
long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                    unsigned long nr_pages, int write, int force, struct page **pages,
                    struct vm_area_struct **vmas);
// The current task's pages; mmap_sem only for what the lockless walk misses.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
// Never sleeps; the number pinned before the first page it could not take.
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
// One page of the current space for a core dump, or NULL for a hole.
struct page *get_dump_page(unsigned long addr);
// Caller holds mmap_sem for reading. 0, -EFAULT, -ENOMEM or -EHWPOISON.
int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
                     unsigned int fault_flags);
// Bytes moved between buf and another space (takes its mmap_sem).
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len,
                      int write);
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, int write);
// Raw-frame regions (io or pfn-map) only; -EINVAL otherwise.
int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);
int follow_phys(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                unsigned long *prot, resource_size_t *phys);
int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len,
                        int write);
}

// Populating mmap, brk and mremap ignore population errors.
static inline void mm_populate(unsigned long addr, unsigned long len)
{
    (void)__mm_populate(addr, len, 1);
}
