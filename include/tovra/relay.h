#pragma once
// Relay channels: bulk data from the kernel to user space. Each CPU writes
// into its own ring of equal sub-buffers; a reader takes them through a file
// whose operations are relay_file_operations (read, poll, mmap, splice).
// Writers never block: when the reader lags, the owner's subbuf_start
// callback either refuses the next sub-buffer (writes are dropped) or lets
// it be overwritten.
#include <tovra/types.h>
#include <tovra/compiler.h>
#include <tovra/list.h>
#include <tovra/kref.h>
#include <tovra/wait.h>
#include <tovra/timer.h>
#include <tovra/string.h>
#include <x86/irqflags.h>
#include <tovra/smp.h>
#include <tovra/threads.h>

struct dentry;
struct file;
struct page;
struct rchan;

// Sub-buffers of one CPU.
struct rchan_buf {
    void *start;                // alloc_size bytes, mapped contiguously
    void *data;                 // the current sub-buffer
    size_t offset;              // bytes used in it; subbuf_size + 1: full, dropping
    size_t subbufs_produced;    // counters that only grow
    size_t subbufs_consumed;
    struct rchan *chan;
    wait_queue_head_t read_wait;
    struct timer_list timer;    // wakes readers every jiffy
    struct dentry *dentry;
    struct kref kref;
    struct page **page_array;
    unsigned int page_count;
    unsigned int finalized;
    size_t *padding;            // unused bytes at the end of each sub-buffer
    size_t prev_padding;
    size_t bytes_consumed;      // of the sub-buffer being read
    size_t early_bytes;         // produced before the file existed
    unsigned int cpu;
};

struct rchan_callbacks {
    // Whether the new sub-buffer may be used; it may reserve a header by
    // advancing buf->offset.
    int (*subbuf_start)(struct rchan_buf *buf, void *subbuf, void *prev_subbuf,
                        size_t prev_padding);
    void (*buf_mapped)(struct rchan_buf *buf, struct file *filp);
    void (*buf_unmapped)(struct rchan_buf *buf, struct file *filp);
    struct dentry *(*create_buf_file)(const char *filename, struct dentry *parent, umode_t mode,
                                      struct rchan_buf *buf, int *is_global);
    int (*remove_buf_file)(struct dentry *dentry);
};

#define RELAYFS_CHANNEL_VERSION 7
#define RELAY_NAME_MAX 255

struct rchan {
    u32 version;
    size_t subbuf_size;
    size_t n_subbufs;
    size_t alloc_size;
    struct rchan_callbacks *cb;
    struct kref kref;
    void *private_data;
    size_t last_toobig;
    struct rchan_buf *buf[NR_CPUS];
    int is_global;
    struct list_head list;
    struct dentry *parent;
    int has_base_filename;
    char base_filename[RELAY_NAME_MAX];
};

extern "C" {
struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size,
                         size_t n_subbufs, struct rchan_callbacks *cb, void *private_data);
int relay_late_setup_files(struct rchan *chan, const char *base_filename, struct dentry *parent);
void relay_close(struct rchan *chan);
void relay_flush(struct rchan *chan);
void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t consumed);
void relay_reset(struct rchan *chan);
int relay_buf_full(struct rchan_buf *buf);
size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length);
extern const struct file_operations relay_file_operations;
}

// Writes length bytes into this CPU's buffer with interrupts off (any
// context). A shared buffer needs the owner's own serialisation.
static inline void relay_write(struct rchan *chan, const void *data, size_t length)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rchan_buf *buf = chan->buf[chan->is_global ? 0 : smp_processor_id()];
    if (unlikely(buf->offset + length > chan->subbuf_size))
        length = relay_switch_subbuf(buf, length);
    memcpy((char *)buf->data + buf->offset, data, length);
    buf->offset += length;
    local_irq_restore(flags);
}

// The same, for callers that already keep preemption and their interrupt
// handlers away from this buffer.
static inline void __relay_write(struct rchan *chan, const void *data, size_t length)
{
    struct rchan_buf *buf = chan->buf[chan->is_global ? 0 : smp_processor_id()];
    if (unlikely(buf->offset + length > chan->subbuf_size))
        length = relay_switch_subbuf(buf, length);
    memcpy((char *)buf->data + buf->offset, data, length);
    buf->offset += length;
}
