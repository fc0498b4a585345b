#pragma once
// Block I/O tracing in the kernel: the trace of one request queue, the
// ioctl and queue hooks of the block layer, and the formatting helpers the
// block trace events share with the "blk" tracer.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/compiler.h>
#include <tovra/user_ptr.h>
#include <uapi/tovra/blktrace_api.h>

struct request;
struct request_queue;
struct block_device;
struct rchan;
struct dentry;
struct device;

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
};

// Room of blk_fill_rwbs's text, its NUL included.
#define RWBS_LEN 8

extern "C" {
int blk_trace_ioctl(struct block_device *bdev, unsigned cmd, user_ptr<void> arg);
void blk_trace_shutdown(struct request_queue *q);
// Detaches and frees the queue's trace (a running one is stopped first).
int blk_trace_remove(struct request_queue *q);
// A message note for I/O schedulers; only while running with BLK_TC_NOTIFY.
__printf(2, 3) void __trace_note_message(struct blk_trace *bt, const char *fmt, ...);
// A driver's bytes as the payload of a BLK_TA_DRV_DATA record.
void blk_add_driver_data(struct request_queue *q, struct request *rq, void *data, size_t len);
// "F" flush, then W/D/R/N by direction, then F A S M E for FUA, read-ahead,
// sync, meta and secure.
void blk_fill_rwbs(char *rwbs, u64 rw, int bytes);
// A packet command's bytes in hex; empty for a file-system request. The
// buffer holds 3 * cmd_len bytes.
void blk_dump_cmd(char *buf, struct request *rq);
}
