#pragma once
// Memory-mapping numbers of the user interface.

#define PROT_NONE       0x0
#define PROT_READ       0x1
#define PROT_WRITE      0x2
#define PROT_EXEC       0x4
#define PROT_SEM        0x8         // accepted, no effect
#define PROT_GROWSDOWN  0x01000000  // mprotect: extend down to the stack's start
#define PROT_GROWSUP    0x02000000

#define MAP_SHARED      0x01
#define MAP_PRIVATE     0x02
#define MAP_TYPE        0x0f
#define MAP_FIXED       0x10
#define MAP_ANONYMOUS   0x20
#define MAP_ANON        MAP_ANONYMOUS
#define MAP_GROWSDOWN   0x0100
#define MAP_DENYWRITE   0x0800
#define MAP_EXECUTABLE  0x1000
#define MAP_LOCKED      0x2000
#define MAP_NORESERVE   0x4000
#define MAP_POPULATE    0x8000
#define MAP_NONBLOCK    0x10000
#define MAP_HUGETLB     0x40000
// log2 of the huge-page size in bits 26..31; 0 = the default size
#define MAP_HUGE_SHIFT  26
#define MAP_HUGE_MASK   0x3f

#define MAP_FAILED      ((void *)-1)

#define MREMAP_MAYMOVE  0x1
#define MREMAP_FIXED    0x2

#define MS_ASYNC        0x1
#define MS_INVALIDATE   0x2
#define MS_SYNC         0x4

#define MCL_CURRENT     0x1
#define MCL_FUTURE      0x2

#define MADV_NORMAL         0
#define MADV_RANDOM         1
#define MADV_SEQUENTIAL     2
#define MADV_WILLNEED       3
#define MADV_DONTNEED       4
#define MADV_REMOVE         9
#define MADV_DONTFORK       10
#define MADV_DOFORK         11
#define MADV_MERGEABLE      12
#define MADV_UNMERGEABLE    13
#define MADV_DONTDUMP       16
#define MADV_DODUMP         17
#define MADV_HWPOISON       100
#define MADV_SOFT_OFFLINE   101

#ifndef __ASSEMBLER__
// The argument block of the old mmap call: six 32-bit words.
struct mmap_arg_struct {
    unsigned long addr;
    unsigned long len;
    unsigned long prot;
    unsigned long flags;
    unsigned long fd;
    unsigned long offset;   // bytes
};
#ifdef __cplusplus
static_assert(sizeof(struct mmap_arg_struct) == 24);
#endif
#endif
