#pragma once
// Pipes and FIFOs: a ring of page buffers between writers and readers.
#include <tovra/types.h>
#include <tovra/mutex.h>
#include <tovra/wait.h>
#include <tovra/user_ptr.h>

struct page;
struct file;
struct inode;
struct fasync_struct;
struct pipe_inode_info;
struct pipe_buf_operations;
struct ctl_table;
struct file_operations;

#define PIPE_DEF_BUFFERS 16     // ring slots of a new pipe

#define PIPE_BUF_FLAG_LRU    0x01   // page came from the LRU and was stolen
#define PIPE_BUF_FLAG_ATOMIC 0x02   // mapped atomically
#define PIPE_BUF_FLAG_GIFT   0x04
#define PIPE_BUF_FLAG_PACKET 0x08   // a read consumes the whole buffer

// The largest write that is never split.
#define PIPE_BUF 4096

// The set-pipe-size and get-pipe-size fcntl commands.
#ifndef F_SETPIPE_SZ
#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032
#endif

struct pipe_buffer {
    struct page *page;
    unsigned int offset;
    unsigned int len;
    const struct pipe_buf_operations *ops;  // null for a free slot
    unsigned int flags;
    unsigned long private_;     // the design's `private`, for the buffer's owner
};

struct pipe_inode_info {
    struct mutex mutex;         // guards every field below but files
    wait_queue_head_t wait;     // readers and writers both sleep here
    unsigned int nrbufs, curbuf, buffers;
    unsigned int readers;
    unsigned int writers;
    unsigned int files;         // struct files on this pipe, under the inode's i_lock
    unsigned int waiting_writers;
    unsigned int r_counter;     // reader opens ever made; only grows
    unsigned int w_counter;     // writer opens ever made; only grows
    struct page *tmp_page;      // a spare page for the next write
    struct fasync_struct *fasync_readers;
    struct fasync_struct *fasync_writers;
    struct pipe_buffer *bufs;   // `buffers` slots
    // Readers of read(2) woken for data that have not yet taken the mutex
    // again: the data is theirs before any reader that did not sleep.
    atomic_t woken_readers;
};

struct pipe_buf_operations {
    int can_merge;
    void *(*map)(struct pipe_inode_info *, struct pipe_buffer *, int atomic);
    void (*unmap)(struct pipe_inode_info *, struct pipe_buffer *, void *addr);
    int (*confirm)(struct pipe_inode_info *, struct pipe_buffer *);
    void (*release)(struct pipe_inode_info *, struct pipe_buffer *);
    int (*steal)(struct pipe_inode_info *, struct pipe_buffer *);
    void (*get)(struct pipe_inode_info *, struct pipe_buffer *);
};

extern "C" {
extern const struct file_operations pipefifo_fops;
// Largest ring size in bytes an unprivileged caller may ask for.
extern unsigned int pipe_max_size;
// The smallest pipe-max-size value accepted.
extern unsigned int pipe_min_size;

int create_pipe_files(struct file **res, int flags);
int do_pipe_flags(int *fd, int flags);
struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2);
// Sleeps once, interruptibly, with the pipe's mutex released.
void pipe_wait(struct pipe_inode_info *pipe);
// A writer that found the ring full: -EAGAIN (non-blocking) or
// -ERESTARTSYS (a signal) to stop, else 0 after one sleep counted in
// waiting_writers; the readers are woken first if *do_wakeup.
int pipe_wait_room(struct pipe_inode_info *pipe, bool nonblock, bool *do_wakeup);
// Wake the pipe's sleepers and signal its asynchronous readers (writers).
void wakeup_pipe_readers(struct pipe_inode_info *pipe);
void wakeup_pipe_writers(struct pipe_inode_info *pipe);
struct pipe_inode_info *get_pipe_info(struct file *file);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
// The pipe-max-size handler: rejects values below pipe_min_size and rounds
// the others up like a pipe size (/proc/sys/fs/pipe-max-size).
int pipe_proc_fn(struct ctl_table *table, int write, user_ptr<void> buf, size_t *lenp,
                 loff_t *ppos);
int fifo_open(struct inode *inode, struct file *filp);

void *generic_pipe_buf_map(struct pipe_inode_info *pipe, struct pipe_buffer *buf, int atomic);
void generic_pipe_buf_unmap(struct pipe_inode_info *pipe, struct pipe_buffer *buf, void *addr);
int generic_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
}
