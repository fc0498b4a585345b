#pragma once
// Basic integer and kernel types. Only the compiler's freestanding headers are
// used, so the same definitions serve the kernel and the host unit tests.

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <tovra/compiler.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef u8 __u8;
typedef u16 __u16;
typedef u32 __u32;
typedef u64 __u64;
typedef s8 __s8;
typedef s16 __s16;
typedef s32 __s32;
typedef s64 __s64;
typedef u16 __le16;
typedef u16 __be16;
typedef u32 __le32;
typedef u32 __be32;
typedef u64 __le64;
typedef u64 __be64;
typedef u16 __sum16;
typedef u32 __wsum;

typedef int ssize_t;            // as the i386 ABI has it
typedef long long loff_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned short umode_t;
typedef long time_t;
typedef long clock_t;
typedef long long ktime_t_raw;
// Signed nanoseconds; a union so that it is never mixed up with a plain count.
union ktime {
    s64 tv64;
};
typedef union ktime ktime_t;
typedef unsigned int gfp_t;
typedef unsigned int fmode_t;
typedef u32 dev_t;                // major in the top 12 bits, minor in the low 20
typedef u64 phys_addr_t;          // PAE: physical addresses are 36+ bits
typedef u64 resource_size_t;
typedef u64 dma_addr_t;          // 64-bit bus addresses with PAE
typedef u64 sector_t;
typedef unsigned long pgoff_t;
typedef unsigned long uintptr_kernel_t;

typedef struct { int counter; } atomic_t;
// 8-byte aligned: the compare-and-exchange on it must not straddle cache lines.
typedef struct { long long counter __attribute__((__aligned__(8))); } atomic64_t;
typedef atomic_t atomic_long_t;

struct list_head {
    struct list_head *next, *prev;
};
struct hlist_head {
    struct hlist_node *first;
};
struct hlist_node {
    struct hlist_node *next, **pprev;
};
struct callback_head {
    struct callback_head *next;
    void (*func)(struct callback_head *head);
};
#define rcu_head callback_head

static_assert(sizeof(long) == 4, "Tovra is a 32-bit kernel: build with -m32");
static_assert(sizeof(void *) == 4);
#endif
