#pragma once
// Control calls every block-device file answers, and their records.
#include <tovra/types.h>

#define BLKROSET        0x0000125D      // int in: read-only flag
#define BLKROGET        0x0000125E      // int out
#define BLKRRPART       0x0000125F      // re-read the partition table
#define BLKGETSIZE      0x00001260      // u32 out: 512-byte sectors
#define BLKFLSBUF       0x00001261      // sync and drop the buffers
#define BLKRASET        0x00001262      // value: read-ahead in sectors
#define BLKRAGET        0x00001263      // u32 out
#define BLKFRASET       0x00001264
#define BLKFRAGET       0x00001265
#define BLKSECTGET      0x00001267      // u16 out: max sectors per request
#define BLKSSZGET       0x00001268      // int out: logical block size
#define BLKPG           0x00001269      // struct blkpg_ioctl_arg in
#define BLKTRACESETUP   0xC0401273
#define BLKTRACESTART   0x00001274
#define BLKTRACESTOP    0x00001275
#define BLKTRACETEARDOWN 0x00001276
#define BLKDISCARD      0x00001277      // u64 start, u64 length in (bytes)
#define BLKIOMIN        0x00001278      // u32 out
#define BLKIOOPT        0x00001279      // u32 out
#define BLKALIGNOFF     0x0000127A      // int out
#define BLKPBSZGET      0x0000127B      // u32 out
#define BLKDISCARDZEROES 0x0000127C     // u32 out
#define BLKSECDISCARD   0x0000127D      // u64 start, u64 length in
#define BLKROTATIONAL   0x0000127E      // u16 out
#define BLKZEROOUT      0x0000127F      // u64 start, u64 length in
#define BLKBSZGET       0x80041270      // int out: soft block size
#define BLKBSZSET       0x40041271      // int in
#define BLKGETSIZE64    0x80041272      // u64 out: bytes
#define HDIO_GETGEO     0x00000301      // struct hd_geometry out

#define BLKPG_ADD_PARTITION     1
#define BLKPG_DEL_PARTITION     2
#define BLKPG_RESIZE_PARTITION  3

#define BLKPG_DEVNAMELTH    64
#define BLKPG_VOLNAMELTH    64

struct blkpg_ioctl_arg {
    int op;
    int flags;
    int datalen;
    u32 data;           // user address of a struct blkpg_partition
};

struct blkpg_partition {
    s64 start;          // bytes
    s64 length;         // bytes
    int pno;
    char devname[BLKPG_DEVNAMELTH];
    char volname[BLKPG_VOLNAMELTH];
} __attribute__((packed, aligned(4)));

struct hd_geometry {
    u8 heads;
    u8 sectors;
    u16 cylinders;
    u32 start;
};

static_assert(sizeof(struct blkpg_ioctl_arg) == 16);
static_assert(sizeof(struct blkpg_partition) == 148);
static_assert(sizeof(struct hd_geometry) == 8);
