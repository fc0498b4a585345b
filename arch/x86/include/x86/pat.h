#pragma once
// Memory types of physical ranges: the page-attribute table, the record of
// which type each non-default mapping was given, and the checks that keep
// two mappings of one range from disagreeing.
#include <tovra/types.h>
#include <x86/pgtable_types.h>
#include <x86/e820.h>
#include <x86/mtrr.h>

// Type values are the PWT/PCD bits of an entry.
#define _PAGE_CACHE_MASK    (_PAGE_PCD | _PAGE_PWT)
#define _PAGE_CACHE_WB      0x00
// Software bit of device mappings (kernel entries only).
#define _PAGE_IOMAP         0x400

#define MSR_IA32_CR_PAT     0x277
// WB, WC, UC-, UC and again: PWT/PCD alone select the type, PAT repeats it.
#define PAT_VALUE_DEFAULT   0x0007010600070106ULL

// A user region whose whole range holds a reservation here.
#define VM_PAT              0x01000000UL


#ifndef __ASSEMBLER__
#include <tovra/rbtree.h>

struct file;
struct vm_area_struct;
struct seq_file;

// One reserved non-RAM range [start, end); under memtype_lock.
struct memtype {
    u64 start;
    u64 end;
    u64 subtree_max_end;        // largest end in this node's subtree
    unsigned long type;
    struct rb_node rb;
};

extern "C" {
extern int pat_enabled;
extern int pat_debug_enable;
extern u64 boot_pat_state;

void pat_init(void);
// 0, -EINVAL, -ENOMEM or -EBUSY; *new_type (may be NULL) is the type to use.
int reserve_memtype(u64 start, u64 end, unsigned long req_type, unsigned long *new_type);
int free_memtype(u64 start, u64 end);
int io_reserve_memtype(resource_size_t start, resource_size_t end, unsigned long *type);
void io_free_memtype(resource_size_t start, resource_size_t end);
int kernel_map_sync_memtype(u64 base, unsigned long size, unsigned long flags);
unsigned long lookup_memtype(u64 paddr);
// 1 RAM only, 0 none, -1 both.
int pat_pagerange_is_ram(resource_size_t start, resource_size_t end);
const char *cattr_name(unsigned long flags);

int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn,
                    unsigned long addr, unsigned long size);
int track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn);
int track_pfn_copy(struct vm_area_struct *vma);
void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size);

pgprot_t pgprot_writecombine(pgprot_t prot);

int devmem_is_allowed(unsigned long pagenr);
int phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
                                 pgprot_t *vma_prot);
pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
                              pgprot_t vma_prot);

// The tree of reserved ranges; memtype_lock held.
int rbt_memtype_check_insert(struct memtype *new_, unsigned long *ret_type);
struct memtype *rbt_memtype_erase(u64 start, u64 end);
struct memtype *rbt_memtype_lookup(u64 addr);
int rbt_memtype_copy_nth_element(struct memtype *out, loff_t pos);
}
#endif
