#pragma once
// Control-call numbers that the file layer answers for every file.
#include <tovra/types.h>

#define FIBMAP          0x00000001      // regular files: logical to physical block
#define FIGETBSZ        0x00000002      // the super block's block size
#define FIONBIO         0x00005421
#define FIONREAD        0x0000541B      // bytes readable (also answered by pipes)
#define FIONCLEX        0x00005450
#define FIOCLEX         0x00005451
#define FIOASYNC        0x00005452
#define FIOQSIZE        0x00005460      // bytes allocated to the inode (64-bit)
#define FIFREEZE        0xc0045877
#define FITHAW          0xc0045878
#define FS_IOC_FIEMAP   0xc020660b
#define FS_IOC_RESVSP   0x402c5828
#define FS_IOC_RESVSP64 0x402c582a

// Extent map request, followed by fm_extent_count extents.
struct fiemap_extent {
    u64 fe_logical;
    u64 fe_physical;
    u64 fe_length;
    u64 fe_reserved64[2];
    u32 fe_flags;
    u32 fe_reserved[3];
};

struct fiemap {
    u64 fm_start;
    u64 fm_length;
    u32 fm_flags;
    u32 fm_mapped_extents;
    u32 fm_extent_count;
    u32 fm_reserved;
    struct fiemap_extent fm_extents[];
};

static_assert(sizeof(struct fiemap_extent) == 56);
static_assert(__builtin_offsetof(struct fiemap_extent, fe_flags) == 40);
static_assert(sizeof(struct fiemap) == 32);
static_assert(__builtin_offsetof(struct fiemap, fm_extent_count) == 24);

// The largest extent count whose array fits in 32 bits of bytes.
#define FIEMAP_MAX_EXTENTS      (0xffffffffu / sizeof(struct fiemap_extent))

#define FIEMAP_FLAG_SYNC        0x00000001
#define FIEMAP_FLAG_XATTR       0x00000002
#define FIEMAP_FLAGS_COMPAT     (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)

#define FIEMAP_EXTENT_LAST              0x00000001
#define FIEMAP_EXTENT_UNKNOWN           0x00000002
#define FIEMAP_EXTENT_DELALLOC          0x00000004
#define FIEMAP_EXTENT_ENCODED           0x00000008
#define FIEMAP_EXTENT_DATA_ENCRYPTED    0x00000080
#define FIEMAP_EXTENT_NOT_ALIGNED       0x00000100
#define FIEMAP_EXTENT_DATA_INLINE       0x00000200
#define FIEMAP_EXTENT_DATA_TAIL         0x00000400
#define FIEMAP_EXTENT_UNWRITTEN         0x00000800
#define FIEMAP_EXTENT_MERGED            0x00001000

// Space reservation request (FS_IOC_RESVSP*).
struct space_resv {
    s16 l_type;
    s16 l_whence;
    s64 l_start;
    s64 l_len;
    s32 l_sysid;
    u32 l_pid;
    s32 l_pad[4];
} __attribute__((packed, aligned(4)));

static_assert(sizeof(struct space_resv) == 44);
static_assert(__builtin_offsetof(struct space_resv, l_start) == 4);
static_assert(__builtin_offsetof(struct space_resv, l_len) == 12);
static_assert(__builtin_offsetof(struct space_resv, l_sysid) == 20);
static_assert(__builtin_offsetof(struct space_resv, l_pad) == 28);
