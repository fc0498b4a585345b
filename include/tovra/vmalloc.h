#pragma once
// Virtually contiguous kernel memory: ranges of the vmalloc area, pages
// mapped into them, and the descriptors of those ranges.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/rbtree.h>
#include <tovra/gfp.h>
#include <x86/pgtable.h>

// vm_struct.flags
#define VM_IOREMAP          0x00000001  // ioremap and friends
#define VM_ALLOC            0x00000002  // vmalloc
#define VM_MAP              0x00000004  // vmap of caller's pages
#define VM_USERMAP          0x00000008  // may be mapped into user space
#define VM_VPAGES           0x00000010  // the page array is itself vmalloc'ed
#define VM_UNINITIALIZED    0x00000020  // vmalloc is still filling the area

// Alignment cap of ioremap areas: 1 << IOREMAP_MAX_ORDER bytes.
#define IOREMAP_MAX_ORDER   19

struct page;

// One per get_vm_area user; size includes the trailing guard page until
// remove_vm_area takes the area out of the range.
struct vm_struct {
    struct vm_struct *next;     // early list only, before vmalloc_init
    void *addr;
    unsigned long size;
    unsigned long flags;
    struct page **pages;
    unsigned int nr_pages;
    phys_addr_t phys_addr;
    const void *caller;
};

// vmap_area.flags
#define VM_LAZY_FREE    0x01    // freed, waiting for the next purge
#define VM_LAZY_FREEING 0x02    // being purged
#define VM_VM_AREA      0x04    // vm points to a vm_struct

// One per used range of the vmalloc area. Fields other than rb_node and
// list are guarded by vmap_area_lock; list is also read under RCU.
struct vmap_area {
    unsigned long va_start;
    unsigned long va_end;
    unsigned long flags;
    struct rb_node rb_node;         // in vmap_area_root, by address
    struct list_head list;          // in vmap_area_list, by address
    struct list_head purge_list;    // in a purge batch
    struct vm_struct *vm;
    struct callback_head rcu_head;
};

struct vmalloc_info {
    unsigned long used;             // bytes of live areas, guard pages included
    unsigned long largest_chunk;    // largest free gap
};

extern "C" {
// Early list of areas registered before vmalloc_init.
extern struct vm_struct *vmlist;
extern struct list_head vmap_area_list;

void vmalloc_init(void);
// Before vmalloc_init only: vm (addr, size set) joins the early list.
void vm_area_add_early(struct vm_struct *vm);
// Before vmalloc_init only: places vm (size set) at the next free address
// of the range aligned to align, and adds it.
void vm_area_register_early(struct vm_struct *vm, size_t align);

// All of these may sleep; NULL on failure.
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_user(unsigned long size);
struct vm_area_struct;
// Map size bytes of a vmalloc_user area at kaddr into vma at uaddr, or the
// area from page pgoff over the whole of vma; -EINVAL for anything else.
int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
                                unsigned long size);
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_exec(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, gfp_t gfp_mask, pgprot_t prot, int node,
                           const void *caller);
// NULL is ignored. From interrupt context the freeing is deferred.
void vfree(const void *addr);

// Maps count caller's pages into one range; the pages stay the caller's.
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
// May sleep; not from interrupt context. NULL is ignored.
void vunmap(const void *addr);

// Small mappings (up to VMAP_MAX_ALLOC pages) come from per-CPU blocks.
void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot);
void vm_unmap_ram(const void *mem, unsigned int count);
// Purges every lazily freed range and every stale block mapping now.
void vm_unmap_aliases(void);
void set_iounmap_nonlazy(void);

int map_kernel_range_noflush(unsigned long start, unsigned long size, pgprot_t prot,
                             struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
// Maps the area but its guard page; *pages advances by the pages mapped.
int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page ***pages);

// May sleep; not from interrupt context.
struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align,
                                     unsigned long flags, unsigned long start,
                                     unsigned long end, int node, gfp_t gfp_mask,
                                     const void *caller);
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
                                unsigned long end);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
                                       unsigned long start, unsigned long end,
                                       const void *caller);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags,
                                     const void *caller);
struct vm_struct *find_vm_area(const void *addr);
// The range containing addr, live or lazily freed; NULL when none.
struct vmap_area *find_vmap_area(unsigned long addr);
// Unmaps the area and frees its range lazily; the caller frees the
// returned vm_struct. NULL when addr starts no area.
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
// Kernel space of size bytes with its entries allocated (ptes[i]: the
// entry of page i) and nothing mapped; NULL when out of space.
struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes);

// The page mapped at a vmalloc (or module) address; NULL when none.
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);

// Copy between buf and vmalloc memory; holes and ioremap areas read as
// zeros and are skipped by writes. Bytes handled, or 0 when no area was hit.
long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
                                     int nr_vms, size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);

void get_vmalloc_info(struct vmalloc_info *vmi);
// Kernel page tables are shared by every address space here.
void vmalloc_sync_all(void);

// Installs a page table behind the empty middle entry of a kernel
// address, under init_mm's page_table_lock; 0 or -ENOMEM. An entry filled
// meanwhile is kept.
int __pte_alloc_kernel(pmd_t *pmd, unsigned long address);

static inline bool is_vmalloc_addr(const void *x)
{
    unsigned long addr = (unsigned long)x;
    return addr >= VMALLOC_START && addr < VMALLOC_END;
}
static inline bool is_vmalloc_or_module_addr(const void *x)
{
    return is_vmalloc_addr(x);
}

// The page table of a kernel address, allocated when missing; NULL on
// allocation failure.
static inline pte_t *pte_alloc_kernel(pmd_t *pmd, unsigned long address)
{
    if (pmd_none(*pmd) && __pte_alloc_kernel(pmd, address))
        return nullptr;
    return pte_offset_kernel(pmd, address);
}
}
