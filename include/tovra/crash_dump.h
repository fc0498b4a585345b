#pragma once
// The capture kernel's view of a crashed kernel: where the old kernel's ELF
// core header lies ("elfcorehdr="), reading the old memory, and the
// /proc/vmcore file built from them.
#include <tovra/types.h>
#include <x86/pgtable_types.h>

struct vm_area_struct;

// No header given; a header already parsed (or refused for good).
#define ELFCORE_ADDR_MAX    (~0ULL)
#define ELFCORE_ADDR_ERR    (~1ULL)

extern "C" {
extern unsigned long long elfcorehdr_addr;
int setup_elfcorehdr(char *arg);

static inline bool is_kdump_kernel(void)
{
    return elfcorehdr_addr != ELFCORE_ADDR_MAX;
}

// csize bytes at offset of old page frame pfn into buf, a kernel buffer or
// (userbuf) a user address: the bytes copied or -EFAULT.
ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset,
                         int userbuf);

// Old memory from the physical position *ppos, advancing it: the bytes
// read or an error. Frames the RAM test rejects read as zeros.
ssize_t read_from_oldmem(char *buf, size_t count, u64 *ppos, int userbuf);

// The architecture's access to the header and the old memory.
int elfcorehdr_alloc(unsigned long long *addr, unsigned long long *size);
void elfcorehdr_free(unsigned long long addr);
ssize_t elfcorehdr_read(char *buf, size_t count, u64 *ppos);
ssize_t elfcorehdr_read_notes(char *buf, size_t count, u64 *ppos);
// Whether the page frames pfn .. pfn + pages - 1 from pfn on can be mapped at all.
bool oldmem_range_mappable(unsigned long pfn, unsigned long pages);
int remap_oldmem_pfn_range(struct vm_area_struct *vma, unsigned long from, unsigned long pfn,
                           unsigned long size, pgprot_t prot);

// Which old frames hold RAM (a hypervisor's guest code knows): one test at
// a time, -EBUSY for a second.
int register_oldmem_pfn_is_ram(int (*fn)(unsigned long pfn));
void unregister_oldmem_pfn_is_ram(void);

int vmcore_init(void);
void vmcore_cleanup(void);
}
