#pragma once
// The tracing ring buffer's own objects, shared by its writer
// (ring_buffer.cpp), readers (ring_buffer_read.cpp) and lifecycle
// (ring_buffer_alloc.cpp). Nothing outside kernel/trace/ring_buffer*.cpp
// looks inside them.
#include <tovra/ring_buffer.h>
#include <tovra/list.h>
#include <tovra/atomic.h>
#include <tovra/spinlock_types.h>
#include <tovra/mutex.h>
#include <tovra/workqueue.h>
#include <tovra/completion.h>
#include <tovra/wait.h>
#include <tovra/irq_work.h>
#include <tovra/notifier.h>
#include <tovra/cpumask.h>
#include <tovra/pause_point.h>

// Head-page flags in the low bits of a descriptor's list.next.
#define RB_PAGE_NORMAL  0UL
#define RB_PAGE_HEAD    1UL
#define RB_PAGE_UPDATE  2UL
#define RB_FLAG_MASK    3UL
#define RB_PAGE_MOVED   4UL     // only as a lookup result

// One page of a ring; the descriptor lives apart from its data page.
struct buffer_page {
    struct list_head list;          // in the ring; flags in list.next's low bits
    local_t write;                  // bits 0-19 next free index, 20-31 tail moves
    unsigned read;                  // the reader's index into data
    local_t entries;                // bits 0-19 records reserved, 20-31 as write
    unsigned long real_end;         // where data ends on a page closed by padding
    struct buffer_data_page *page;
};

struct rb_irq_work {
    struct irq_work work;           // rb_wake_up_waiters
    wait_queue_head_t waiters;
    bool waiters_pending;           // set by sleepers, cleared by the first committing writer
};

struct ring_buffer_per_cpu {
    int cpu;
    atomic_t record_disabled;
    struct ring_buffer *buffer;
    raw_spinlock_t reader_lock;     // readers, resize and reset of this CPU; irqs off
    arch_spinlock_t lock;           // inside reader_lock: the reader-page swap, the reset
    unsigned nr_pages;              // in the ring, the reader page not counted
    struct list_head *pages;        // anchor for walks
    struct buffer_page *head_page;  // oldest
    struct buffer_page *tail_page;  // being written
    struct buffer_page *commit_page;
    struct buffer_page *reader_page;
    unsigned long lost_events;
    unsigned long last_overrun;
    local_t entries_bytes;
    local_t entries;
    local_t overrun;
    local_t commit_overrun;
    local_t dropped_events;
    local_t committing;
    local_t commits;
    unsigned long read;
    unsigned long read_bytes;
    u64 write_stamp;
    u64 read_stamp;
    int nr_pages_to_update;         // pending resize: + pages to add, - to remove
    struct list_head new_pages;     // pages for a pending grow
    struct work_struct update_pages_work;
    struct completion update_done;
    struct rb_irq_work irq_work;
};

struct ring_buffer {
    unsigned flags;                 // RB_FL_OVERWRITE
    int cpus;
    atomic_t record_disabled;       // bit 20 the switch, below it nested disables
    atomic_t resize_disabled;
    cpumask_var_t cpumask;          // CPUs with a per-CPU buffer
    struct lock_class_key *reader_lock_key;     // stored only
    struct mutex mutex;             // resizes and the overwrite flag
    struct ring_buffer_per_cpu **buffers;
    struct notifier_block cpu_notify;
    u64 (*clock)(void);
    struct rb_irq_work irq_work;
};

struct ring_buffer_iter {
    struct ring_buffer_per_cpu *cpu_buffer;
    unsigned long head;             // index of the next record in head_page's data
    struct buffer_page *head_page;
    struct buffer_page *cache_reader_page;
    unsigned long cache_read;
    u64 read_stamp;
};

extern "C" {
// Steps shared between the files of the ring buffer.
struct buffer_page *rb_set_head_page(struct ring_buffer_per_cpu *cpu_buffer);
int rb_check_pages(struct ring_buffer_per_cpu *cpu_buffer);
void rb_head_page_activate(struct ring_buffer_per_cpu *cpu_buffer);
void rb_head_page_deactivate(struct ring_buffer_per_cpu *cpu_buffer);
void rb_wake_up_waiters(struct irq_work *work);
int rb_per_cpu_empty(struct ring_buffer_per_cpu *cpu_buffer);
// Disables the buffer and raises a warning with the caller's place.
void rb_disable(struct ring_buffer *buffer, const char *file, int line);
// The pages of one ring's walk step.
void rb_inc_page(struct buffer_page **bpage);
int rb_is_reader_page(struct buffer_page *page);
void rb_free_page_list(struct list_head *pages);
void free_buffer_page(struct buffer_page *bpage);
}

// An internal inconsistency: the buffer stops recording until somebody who
// knows re-enables it.
#define RB_WARN_ON_BUFFER(buffer, cond)                                         \
    ({                                                                          \
        bool _c = !!(cond);                                                     \
        if (unlikely(_c))                                                       \
            rb_disable((buffer), __FILE__, __LINE__);                           \
        _c;                                                                     \
    })
#define RB_WARN_ON(cpu_buffer, cond) RB_WARN_ON_BUFFER((cpu_buffer)->buffer, cond)

namespace rb_detail {
// Tests only: the next resize this task makes calls fn once, with the
// buffer mutex held and the new pages allocated, before any ring changes;
// then the point clears itself.
extern pause_point_of<struct ring_buffer *> resize_allocated_pause;
// Tests only: called by the outermost committer just before it looks
// whether the tail moved on meanwhile, where an interrupting writer may
// have moved it.
extern void (*commit_recheck_hook)(struct ring_buffer_per_cpu *cpu_buffer);
}

// Helpers on descriptors and flags, in every file of the ring buffer.
namespace rb {
inline struct list_head *list_of(struct list_head *p)
{
    return (struct list_head *)((unsigned long)p & ~RB_FLAG_MASK);
}
inline struct buffer_page *page_of(struct list_head *l)
{
    return (struct buffer_page *)((char *)list_of(l) - __builtin_offsetof(struct buffer_page, list));
}
inline struct buffer_page *next_page(struct buffer_page *bpage) { return page_of(bpage->list.next); }
inline unsigned page_write(struct buffer_page *bpage) { return (unsigned)local_read(&bpage->write) & RB_WRITE_MASK; }
inline unsigned page_entries(struct buffer_page *bpage) { return (unsigned)local_read(&bpage->entries) & RB_WRITE_MASK; }
inline unsigned page_commit(struct buffer_page *bpage) { return (unsigned)local_read(&bpage->page->commit); }
// The per-CPU buffer of cpu, or null for a CPU the buffer has none for.
inline struct ring_buffer_per_cpu *cpu_buffer_of(struct ring_buffer *buffer, int cpu)
{
    if (cpu < 0 || cpu >= nr_cpu_ids || !cpumask_test_cpu(cpu, buffer->cpumask))
        return nullptr;
    return buffer->buffers[cpu];
}
}
