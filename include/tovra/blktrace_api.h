#pragma once
// Block I/O tracing in the kernel: the trace of one request queue, the
// ioctl and queue hooks of the block layer, and the formatting helpers the
// block trace events share with the "blk" tracer.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/compiler.h>
#include <tovra/user_ptr.h>
#include <tovra/kref.h>
#include <uapi/tovra/blktrace_api.h>

struct request;
struct request_queue;
struct block_device;
struct rchan;
struct dentry;
struct device;
struct blkcg_gq;

enum blktrace_state {
    Blktrace_setup = 1,
    Blktrace_running,
    Blktrace_stopped,
};

#define BLK_TN_MAX_MSG 128

struct blk_trace {
    int trace_state;
    struct rchan *rchan;
    unsigned long *sequence;    // per CPU
    char *msg_data;             // per CPU, BLK_TN_MAX_MSG bytes
    u16 act_mask;
    u64 start_lba;
    u64 end_lba;
    u32 pid;
    u32 dev;
    struct dentry *dir;
    struct dentry *dropped_file;
    struct dentry *msg_file;
    struct list_head running_list;
    atomic_t dropped;
    // The queue's reference and one per open "dropped" or "msg" file, so a
    // file held open across teardown never reaches freed memory.
    struct kref ref;
    // Set at teardown, before the grace period that frees the channel.
    bool gone;
};

// Sub-buffer sizes a setup may ask for: room for the largest record, and
// no more than a bounded share of memory.
#define BLK_TRACE_MIN_SUBBUF (sizeof(struct blk_io_trace) + BLK_TN_MAX_MSG)
#define BLK_TRACE_MAX_SUBBUF (16u << 20)

// Room of blk_fill_rwbs's text, its NUL included.
#define RWBS_LEN 8

extern "C" {
int blk_trace_ioctl(struct block_device *bdev, unsigned cmd, user_ptr<void> arg);
void blk_trace_shutdown(struct request_queue *q);
// The "trace" attribute group of a disk's device.
int blk_trace_init_sysfs(struct device *dev);
void blk_trace_remove_sysfs(struct device *dev);
// Detaches and frees the queue's trace (a running one is stopped first).
int blk_trace_remove(struct request_queue *q);
// A message note for I/O schedulers; only while running with BLK_TC_NOTIFY.
__printf(2, 3) void __trace_note_message(struct blk_trace *bt, const char *fmt, ...);
// A message note on the queue's trace, if it has one; callable from any
// context that may read the queue.
__printf(2, 3) void blk_trace_msg(struct request_queue *q, const char *fmt, ...);
// A group's cgroup path, for the schedulers' notes ("/" for the root).
void blk_trace_cgroup_path(struct blkcg_gq *blkg, char *buf, int len);
// A driver's bytes as the payload of a BLK_TA_DRV_DATA record.
void blk_add_driver_data(struct request_queue *q, struct request *rq, void *data, size_t len);
// "F" flush, then W/D/R/N by direction, then F A S M E for FUA, read-ahead,
// sync, meta and secure.
void blk_fill_rwbs(char *rwbs, u64 rw, int bytes);
// A packet command's bytes in hex; empty for a file-system request. The
// buffer holds 3 * cmd_len bytes.
void blk_dump_cmd(char *buf, struct request *rq);
}

// The check is outside so an untraced queue formats nothing.
#define blk_add_trace_msg(q, fmt, ...)                          \
    do {                                                        \
        if (unlikely(READ_ONCE((q)->blk_trace)))                \
            blk_trace_msg((q), fmt, ##__VA_ARGS__);             \
    } while (0)
