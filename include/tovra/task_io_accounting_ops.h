#pragma once
// Storage I/O charged to the current task. Reads are charged when their bio
// is submitted; writes when a page-cache page first becomes dirty (the
// flusher that writes it back later is not the one that caused it) or when
// a direct write is built. Only the task itself updates its counters.
#include <tovra/sched.h>

static inline void task_io_account_read(size_t bytes)
{
    current->ioac.read_bytes += bytes;
}

static inline void task_io_account_write(size_t bytes)
{
    current->ioac.write_bytes += bytes;
}

static inline void task_io_account_cancelled_write(size_t bytes)
{
    current->ioac.cancelled_write_bytes += bytes;
}

// The counters as 512-byte blocks, as resource usage reports them.
static inline unsigned long task_io_get_inblock(const struct task_struct *p)
{
    return (unsigned long)(p->ioac.read_bytes >> 9);
}

static inline unsigned long task_io_get_oublock(const struct task_struct *p)
{
    return (unsigned long)(p->ioac.write_bytes >> 9);
}

// The counters of a task added to a group's (dead threads).
static inline void task_io_accounting_add(struct task_io_accounting *dst,
                                          const struct task_io_accounting *src)
{
    dst->rchar += src->rchar;
    dst->wchar += src->wchar;
    dst->syscr += src->syscr;
    dst->syscw += src->syscw;
    dst->read_bytes += src->read_bytes;
    dst->write_bytes += src->write_bytes;
    dst->cancelled_write_bytes += src->cancelled_write_bytes;
}
