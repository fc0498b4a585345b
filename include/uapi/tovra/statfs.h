#pragma once
// File-system statistics records of the i386 interface (statfs, statfs64,
// ustat) and the f_flags bits.
#include <tovra/types.h>

typedef struct {
    int val[2];
} __kernel_fsid_t;

// f_flags of statfs.
#define ST_RDONLY       0x0001
#define ST_NOSUID       0x0002
#define ST_NODEV        0x0004
#define ST_NOEXEC       0x0008
#define ST_SYNCHRONOUS  0x0010
#define ST_VALID        0x0020  // f_flags is filled
#define ST_MANDLOCK     0x0040
#define ST_NOATIME      0x0400
#define ST_NODIRATIME   0x0800
#define ST_RELATIME     0x1000

// The 64-byte record (statfs, fstatfs).
struct statfs {
    u32 f_type;
    u32 f_bsize;
    u32 f_blocks;
    u32 f_bfree;
    u32 f_bavail;
    u32 f_files;
    u32 f_ffree;
    __kernel_fsid_t f_fsid;
    u32 f_namelen;
    u32 f_frsize;
    u32 f_flags;
    u32 f_spare[4];
};

// The 84-byte record (statfs64, fstatfs64); 64-bit fields are 4-byte aligned on i386.
struct statfs64 {
    u32 f_type;
    u32 f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;
    u64 f_ffree;
    __kernel_fsid_t f_fsid;
    u32 f_namelen;
    u32 f_frsize;
    u32 f_flags;
    u32 f_spare[4];
};

// The 20-byte record of ustat.
struct ustat {
    u32 f_tfree;        // free blocks
    u32 f_tinode;       // free inodes
    char f_fname[6];
    char f_fpack[6];
};

static_assert(sizeof(struct statfs) == 64);
static_assert(__builtin_offsetof(struct statfs, f_fsid) == 28);
static_assert(__builtin_offsetof(struct statfs, f_namelen) == 36);
static_assert(__builtin_offsetof(struct statfs, f_spare) == 48);
static_assert(sizeof(struct statfs64) == 84);
static_assert(__builtin_offsetof(struct statfs64, f_blocks) == 8);
static_assert(__builtin_offsetof(struct statfs64, f_ffree) == 40);
static_assert(__builtin_offsetof(struct statfs64, f_fsid) == 48);
static_assert(__builtin_offsetof(struct statfs64, f_namelen) == 56);
static_assert(__builtin_offsetof(struct statfs64, f_spare) == 68);
static_assert(sizeof(struct ustat) == 20);
static_assert(__builtin_offsetof(struct ustat, f_fpack) == 14);
