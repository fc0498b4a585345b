#pragma once
// Block I/O tracing as user space sees it: the setup record of the trace
// ioctls, the binary record streamed through the relay files, its action
// and category codes and the remap payload.
#include <tovra/types.h>
#include <uapi/tovra/blkdev_ioctl.h>

// Categories; an action carries them shifted into its upper half.
enum blktrace_cat {
    BLK_TC_READ = 1 << 0,
    BLK_TC_WRITE = 1 << 1,
    BLK_TC_FLUSH = 1 << 2,
    BLK_TC_SYNC = 1 << 3,
    BLK_TC_SYNCIO = BLK_TC_SYNC,
    BLK_TC_QUEUE = 1 << 4,
    BLK_TC_REQUEUE = 1 << 5,
    BLK_TC_ISSUE = 1 << 6,
    BLK_TC_COMPLETE = 1 << 7,
    BLK_TC_FS = 1 << 8,
    BLK_TC_PC = 1 << 9,
    BLK_TC_NOTIFY = 1 << 10,
    BLK_TC_AHEAD = 1 << 11,
    BLK_TC_META = 1 << 12,
    BLK_TC_DISCARD = 1 << 13,
    BLK_TC_DRV_DATA = 1 << 14,
    BLK_TC_FUA = 1 << 15,
    BLK_TC_END = 1 << 15,
};

#define BLK_TC_SHIFT 16
#define BLK_TC_ACT(act) ((act) << BLK_TC_SHIFT)

enum blktrace_act {
    __BLK_TA_QUEUE = 1,
    __BLK_TA_BACKMERGE,
    __BLK_TA_FRONTMERGE,
    __BLK_TA_GETRQ,
    __BLK_TA_SLEEPRQ,
    __BLK_TA_REQUEUE,
    __BLK_TA_ISSUE,
    __BLK_TA_COMPLETE,
    __BLK_TA_PLUG,
    __BLK_TA_UNPLUG_IO,
    __BLK_TA_UNPLUG_TIMER,
    __BLK_TA_INSERT,
    __BLK_TA_SPLIT,
    __BLK_TA_BOUNCE,
    __BLK_TA_REMAP,
    __BLK_TA_ABORT,
    __BLK_TA_DRV_DATA,
};

enum blktrace_notify {
    __BLK_TN_PROCESS = 0,
    __BLK_TN_TIMESTAMP,
    __BLK_TN_MESSAGE,
};

#define BLK_TA_QUEUE (__BLK_TA_QUEUE | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_BACKMERGE (__BLK_TA_BACKMERGE | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_FRONTMERGE (__BLK_TA_FRONTMERGE | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_GETRQ (__BLK_TA_GETRQ | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_SLEEPRQ (__BLK_TA_SLEEPRQ | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_REQUEUE (__BLK_TA_REQUEUE | BLK_TC_ACT(BLK_TC_REQUEUE))
#define BLK_TA_ISSUE (__BLK_TA_ISSUE | BLK_TC_ACT(BLK_TC_ISSUE))
#define BLK_TA_COMPLETE (__BLK_TA_COMPLETE | BLK_TC_ACT(BLK_TC_COMPLETE))
#define BLK_TA_PLUG (__BLK_TA_PLUG | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_UNPLUG_IO (__BLK_TA_UNPLUG_IO | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_UNPLUG_TIMER (__BLK_TA_UNPLUG_TIMER | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_INSERT (__BLK_TA_INSERT | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_SPLIT (__BLK_TA_SPLIT)
#define BLK_TA_BOUNCE (__BLK_TA_BOUNCE)
#define BLK_TA_REMAP (__BLK_TA_REMAP | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_ABORT (__BLK_TA_ABORT | BLK_TC_ACT(BLK_TC_QUEUE))
#define BLK_TA_DRV_DATA (__BLK_TA_DRV_DATA | BLK_TC_ACT(BLK_TC_DRV_DATA))

#define BLK_TN_PROCESS (__BLK_TN_PROCESS | BLK_TC_ACT(BLK_TC_NOTIFY))
#define BLK_TN_TIMESTAMP (__BLK_TN_TIMESTAMP | BLK_TC_ACT(BLK_TC_NOTIFY))
#define BLK_TN_MESSAGE (__BLK_TN_MESSAGE | BLK_TC_ACT(BLK_TC_NOTIFY))

#define BLK_IO_TRACE_MAGIC 0x65617400
#define BLK_IO_TRACE_VERSION 0x07

// One record, in the processor's byte order; pdu_len payload bytes follow.
struct blk_io_trace {
    __u32 magic;                // BLK_IO_TRACE_MAGIC | BLK_IO_TRACE_VERSION
    __u32 sequence;             // per CPU
    __u64 time;                 // nanoseconds
    __u64 sector;
    __u32 bytes;
    __u32 action;               // code | categories << 16
    __u32 pid;
    __u32 device;               // major << 20 | minor
    __u32 cpu;
    __u16 error;
    __u16 pdu_len;
};
static_assert(sizeof(struct blk_io_trace) == 48);
static_assert(__builtin_offsetof(struct blk_io_trace, sector) == 16);
static_assert(__builtin_offsetof(struct blk_io_trace, action) == 28);
static_assert(__builtin_offsetof(struct blk_io_trace, cpu) == 40);
static_assert(__builtin_offsetof(struct blk_io_trace, pdu_len) == 46);

// Payload of a remap, big-endian.
struct blk_io_trace_remap {
    __be32 device_from;
    __be32 device_to;
    __be64 sector_from;
};
static_assert(sizeof(struct blk_io_trace_remap) == 16);

#define BLKTRACE_BDEV_SIZE 32

// The argument of BLKTRACESETUP, read and written back (name).
struct blk_user_trace_setup {
    char name[BLKTRACE_BDEV_SIZE];
    __u16 act_mask;             // 0: every category
    __u16 __pad;
    __u32 buf_size;
    __u32 buf_nr;
    __u64 start_lba;
    __u64 end_lba;
    __u32 pid;
};
static_assert(sizeof(struct blk_user_trace_setup) == 64);
static_assert(__builtin_offsetof(struct blk_user_trace_setup, buf_size) == 36);
static_assert(__builtin_offsetof(struct blk_user_trace_setup, start_lba) == 44);
static_assert(__builtin_offsetof(struct blk_user_trace_setup, pid) == 60);
