// The consuming readers: trace_pipe hands out formatted lines and removes
// them, trace_pipe_raw and snapshot_raw whole ring-buffer pages, by read or
// spliced into a pipe.
#include <tovra/trace.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <uapi/tovra/fcntl.h>
#include <tovra/fs.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/poll.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/splice.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

namespace {

// The text left in iter->seq past readpos, as much as fits; -EBUSY when
// nothing is left.
ssize_t copy_seq_to_user(struct trace_seq *s, user_ptr<char> ubuf, size_t cnt)
{
    // readpos ends at or before len, so an equal pair means the text was handed out in full. The
    // read path takes -EBUSY as "format more lines" and does not pass it to the user.
    if (s->len <= s->readpos)
        return -EBUSY;
    size_t len = s->len - s->readpos;
    if (cnt > len)
        cnt = len;
    // readpos moves only after the whole piece was copied, so text that hit -EFAULT is still there
    // for the next read.
    if (copy_to_user(ubuf, s->buffer + s->readpos, cnt))
        return -EFAULT;
    // A 30-byte line read with cnt 10 leaves readpos at 10. The next read with cnt 100 gets the
    // other 20 bytes from here, without going to the ring buffer.
    s->readpos += (unsigned)cnt;
    return (ssize_t)cnt;
}

// Waits while the reader's buffer is empty. 1 with data (or at the end of
// recording after data was returned), or an error.
int tracing_wait_pipe(struct file *filp)
{
    auto *iter = static_cast<struct trace_iterator *>(filp->private_data);
    while (trace_empty(iter)) {
        if (filp->f_flags & O_NONBLOCK)
            return -EAGAIN;
        // The caller holds iter->mutex and gets it back held on every return. It is dropped only
        // for the sleep, so that another user of this open file is not shut out while no data
        // comes.
        mutex_unlock(&iter->mutex);
        iter->trace->wait_pipe(iter);
        mutex_lock(&iter->mutex);
        // wait_pipe reports nothing back, so an interrupted sleep is noticed here. Without this
        // test a signal would only lead to another round of the loop.
        if (signal_pending_flag(current))
            return -EINTR;
        // A reader started before tracing keeps waiting for the first data.
        if (!tracer_tracing_is_on(iter->tr) && iter->pos)
            break;
    }
    // Data and end of recording both give 1, so the read path calls trace_empty again to tell them
    // apart.
    return 1;
}

// Builds the iterator that every other trace_pipe method finds in private_data. The reference on
// the trace array and the two allocations last until tracing_release_pipe; each failure after the
// reference is taken drops it again.
int tracing_open_pipe(struct inode *inode, struct file *filp)
{
    auto *tr = static_cast<struct trace_array *>(inode->i_private);
    if (tracing_disabled)
        return -ENODEV;
    if (trace_array_get(tr) < 0)
        return -ENODEV;
    auto *iter = static_cast<struct trace_iterator *>(
        kzalloc(sizeof(struct trace_iterator), GFP_KERNEL));
    // The reader keeps its own copy of the tracer, so its callbacks stay the same when the current
    // tracer is switched. Read and splice bring the copy up to date at their start.
    struct tracer *copy = static_cast<struct tracer *>(kzalloc(sizeof(struct tracer), GFP_KERNEL));
    // Either allocation may have failed alone, so both are given back before the reference is
    // dropped.
    if (!iter || !copy) {
        kfree(iter);
        kfree(copy);
        trace_array_put(tr);
        return -ENOMEM;
    }
    // Held from the copy to pipe_open, so that the tracer which is copied is still the current one
    // when its callback runs.
    mutex_lock(&trace_types_lock);
    *copy = *tr->current_trace;
    iter->trace = copy;
    // No "buffer started" lines in a pipe.
    cpumask_setall(&iter->started);
    if (trace_flags & TRACE_ITER_LATENCY_FMT)
        iter->iter_flags |= TRACE_FILE_LAT_FMT;
    if (trace_clocks[tr->clock_id].in_ns)
        iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
    iter->tr = tr;
    iter->trace_buffer = &tr->trace_buffer;
    iter->cpu_file = tracing_get_cpu(inode);
    mutex_init(&iter->mutex);
    // Set before pipe_open, which gets an iterator that is already filled in.
    filp->private_data = iter;
    if (iter->trace->pipe_open)
        iter->trace->pipe_open(iter);
    mutex_unlock(&trace_types_lock);
    return 0;
}

// Undoes tracing_open_pipe. pipe_close runs first, while the iterator and its tracer copy still
// exist, and under the same lock as pipe_open.
int tracing_release_pipe(struct inode *inode, struct file *file)
{
    auto *iter = static_cast<struct trace_iterator *>(file->private_data);
    // Kept aside because the reference is dropped after iter is freed. The put comes last since
    // iter->trace_buffer points into the trace array.
    struct trace_array *tr = iter->tr;
    mutex_lock(&trace_types_lock);
    if (iter->trace->pipe_close)
        iter->trace->pipe_close(iter);
    mutex_unlock(&trace_types_lock);
    mutex_destroy(&iter->mutex);
    kfree(iter->trace);
    kfree(iter);
    trace_array_put(tr);
    return 0;
}

unsigned int trace_poll(struct trace_iterator *iter, struct file *filp,
                        struct poll_table_struct *poll_table)
{
    // With this flag set, poll reports data at once and does not look at the buffer; a read that
    // follows may still have to wait.
    if (trace_flags & TRACE_ITER_BLOCK)
        return POLLIN | POLLRDNORM;
    if (!iter->trace_buffer->buffer)
        return 0;
    int ret = ring_buffer_poll_wait(iter->trace_buffer->buffer, iter->cpu_file, filp, poll_table);
    // A negative error cast to unsigned would look like a set of poll bits, so it is turned into
    // POLLERR.
    return ret < 0 ? POLLERR : (unsigned)ret;
}

unsigned int tracing_poll_pipe(struct file *filp, struct poll_table_struct *poll_table)
{
    return trace_poll(static_cast<struct trace_iterator *>(filp->private_data), filp, poll_table);
}

// Serves text left by an earlier read first. Otherwise it refreshes the tracer copy, lets the
// tracer's own read answer if it returns nonzero, and then waits, formats records into iter->seq
// and copies out what fits. Whatever does not fit stays in iter->seq for the next call.
ssize_t tracing_read_pipe(struct file *filp, user_ptr<char> ubuf, size_t cnt, loff_t *ppos)
{
    auto *iter = static_cast<struct trace_iterator *>(filp->private_data);
    struct trace_array *tr = iter->tr;
    // Only one reader of this open file at a time: the text is shared.
    mutex_lock(&iter->mutex);
    ssize_t sret = copy_seq_to_user(&iter->seq, ubuf, cnt);
    // Both copied bytes and -EFAULT end the read here; only an empty text buffer goes on to the
    // ring buffer.
    if (sret != -EBUSY)
        goto out;
    trace_seq_init(&iter->seq);
    mutex_lock(&trace_types_lock);
    // The names are compared because iter->trace is a private copy, whose address differs from
    // that of the current tracer. The copy is overwritten in place, so the pointer that release
    // frees stays the same.
    if (tr->current_trace && strcmp(iter->trace->name, tr->current_trace->name))
        *iter->trace = *tr->current_trace;
    mutex_unlock(&trace_types_lock);
    if (iter->trace->read) {
        sret = iter->trace->read(iter, filp, ubuf, cnt, ppos);
        if (sret)
            goto out;
    }
waitagain:
    sret = tracing_wait_pipe(filp);
    if (sret <= 0)
        goto out;
    // The wait ended with 1 but there is still no record: recording is off and this file has been
    // read before. The 0 tells the user end of file.
    if (trace_empty(iter)) {
        sret = 0;
        goto out;
    }
    if (cnt >= PAGE_SIZE)
        cnt = PAGE_SIZE - 1;
    iter->ent = nullptr;
    iter->lost_events = 0;
    iter->leftover = 0;
    iter->cpu = 0;
    iter->ts = 0;
    // Any nonzero value will do for tracing_wait_pipe, which tests pos to learn whether this file
    // has got past its first wait. The zeroed iterator from open starts at 0 and so keeps waiting.
    iter->pos = -1;
    cpumask_clear(&iter->started);

    // The event lock is taken before the access lock and released after it; the splice path keeps
    // the same order.
    trace_event_read_lock();
    trace_access_lock(iter->cpu_file);
    while (trace_find_next_entry_inc(iter) != nullptr) {
        // The pointer is loaded once, so the value that was tested is the value that is called
        // even if the hook is cleared in between.
        if (auto hook = READ_ONCE(trace_detail::pipe_found_hook))
            hook(iter->tr);
        // Remembers where this line starts, so that a line cut short by a full buffer can be taken
        // back whole.
        unsigned len = iter->seq.len;
        enum print_line_t ret = print_trace_line(iter);
        if (ret == TRACE_TYPE_PARTIAL_LINE) {
            iter->seq.len = len;
            // Earlier lines are in the buffer, so they go out first. The record that did not fit
            // is not consumed, and a later read can print it in full.
            if (len)
                break;
            // A line that fits no empty buffer would block the pipe for good.
            iter->seq.full = 0;
            trace_consume(iter);
            continue;
        }
        if (ret != TRACE_TYPE_NO_CONSUME)
            trace_consume(iter);
        // Stops after the line that reaches cnt, not before it: with cnt 100 and 40-byte lines,
        // three are formatted and consumed, 100 bytes are copied and 20 wait in iter->seq.
        if (iter->seq.len >= cnt)
            break;
    }
    trace_access_unlock(iter->cpu_file);
    trace_event_read_unlock();

    sret = copy_seq_to_user(&iter->seq, ubuf, cnt);
    // Resets the buffer only once it is drained. After a short copy or -EFAULT, readpos is still
    // below len and the text stays.
    if (iter->seq.readpos >= iter->seq.len)
        trace_seq_init(&iter->seq);
    // The records may have printed as nothing. Returning 0 would look like end of file, so the
    // read waits for more; iter->mutex is still held at this jump.
    if (sret == -EBUSY)
        goto waitagain;
out:
    mutex_unlock(&iter->mutex);
    return sret;
}

// Formats records into the text buffer while they fit `rem` bytes and a
// page: what is left of rem, 0 once no record is left.
size_t tracing_fill_pipe_page(size_t rem, struct trace_iterator *iter)
{
    // Starts with the record in iter->ent, so the caller must have found one first and must hold
    // the access lock. A nonzero result means the page filled up and the caller should go on with
    // another.
    for (;;) {
        unsigned before = iter->seq.len;
        enum print_line_t ret = print_trace_line(iter);
        size_t count = iter->seq.len - before;
        if (ret == TRACE_TYPE_PARTIAL_LINE) {
            iter->seq.len = before;
            if (before)
                break;
            // A line no empty page holds is dropped, or it would stop the pipe.
            iter->seq.full = 0;
            trace_consume(iter);
        } else {
            // With rem 100 and 40-byte lines, two lines bring rem to 20. The third is taken back,
            // seq.len returns to 80, and 0 ends the caller's loop. That third record is not
            // consumed.
            if (rem < count) {
                iter->seq.len = before;
                return 0;
            }
            if (ret != TRACE_TYPE_NO_CONSUME)
                trace_consume(iter);
            rem -= count;
        }
        // Looks ahead only after the current record is dealt with, so the next page starts with a
        // record already found.
        if (!trace_find_next_entry_inc(iter)) {
            iter->ent = nullptr;
            return 0;
        }
    }
    return rem;
}

// Formats text as the read does, but into fresh pages that are handed to the pipe. iter->seq
// serves as scratch space for one page at a time, and the pipe is filled only after the locks are
// dropped.
ssize_t tracing_splice_read_pipe(struct file *filp, loff_t *ppos, struct pipe_inode_info *pipe,
                                 size_t len, unsigned int flags)
{
    auto *iter = static_cast<struct trace_iterator *>(filp->private_data);
    struct trace_array *tr = iter->tr;
    struct partial_page partial_def[PIPE_DEF_BUFFERS];
    struct page *pages_def[PIPE_DEF_BUFFERS];
    struct splice_pipe_desc spd = {
        .pages = pages_def,
        .partial = partial_def,
        .nr_pages = 0,
        .nr_pages_max = PIPE_DEF_BUFFERS,
        .flags = flags,
        .ops = &default_pipe_buf_ops,
        .spd_release = spd_release_page,
    };
    // Done before any lock is taken. Each later return must call splice_shrink_spd.
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;
    // As a read does: a read of this file holding it uses the copy.
    mutex_lock(&iter->mutex);
    mutex_lock(&trace_types_lock);
    if (tr->current_trace && strcmp(iter->trace->name, tr->current_trace->name))
        *iter->trace = *tr->current_trace;
    mutex_unlock(&trace_types_lock);
    ssize_t ret = 0;
    // A tracer's own splice that did anything is the answer, bytes or error.
    if (iter->trace->splice_read)
        ret = iter->trace->splice_read(iter, filp, ppos, pipe, len, flags);
    // ret is about to be reused for the wait, so this remembers that the result came from the
    // tracer and has to be returned as it is.
    bool hooked = ret != 0;
    if (!hooked)
        ret = tracing_wait_pipe(filp);
    if (hooked || ret <= 0) {
        mutex_unlock(&iter->mutex);
        splice_shrink_spd(&spd);
        return ret;
    }
    if (!iter->ent && !trace_find_next_entry_inc(iter)) {
        mutex_unlock(&iter->mutex);
        splice_shrink_spd(&spd);
        return -EFAULT;
    }
    trace_event_read_lock();
    trace_access_lock(iter->cpu_file);
    unsigned i;
    size_t rem = len;
    for (i = 0; i < spd.nr_pages_max && rem; i++) {
        spd.pages[i] = alloc_page(GFP_KERNEL);
        if (!spd.pages[i])
            break;
        trace_seq_init(&iter->seq);
        rem = tracing_fill_pipe_page(rem, iter);
        memcpy(page_address(spd.pages[i]), iter->seq.buffer, iter->seq.len);
        spd.partial[i].offset = 0;
        spd.partial[i].len = iter->seq.len;
        spd.partial[i].private_ = 0;
        // No line fitted, so the page is freed and i is not advanced; nr_pages then counts only
        // pages that hold text.
        if (!iter->seq.len) {
            __free_page(spd.pages[i]);
            break;
        }
    }
    // The text now lives in the pages. Left in iter->seq, it would be handed out a second time by
    // the next read.
    trace_seq_init(&iter->seq);
    // Data went out: the end of recording now ends the waits.
    iter->pos = -1;
    trace_access_unlock(iter->cpu_file);
    trace_event_read_unlock();
    mutex_unlock(&iter->mutex);
    spd.nr_pages = (int)i;
    ret = spd.nr_pages ? splice_to_pipe(pipe, &spd) : 0;
    splice_shrink_spd(&spd);
    return ret;
}

// --- Raw pages -----------------------------------------------------------------------------

struct ftrace_buffer_info {
    struct trace_array *tr;
    struct trace_buffer *trace_buffer;
    // The CPU, or the selection of CPUs, that tracing_get_cpu took from the opened inode.
    int cpu;
    bool snapshot;
    // Set by read and splice once data has gone out. It lets raw_wait_end report the end of
    // recording, while a file that has returned nothing yet keeps waiting.
    bool returned_data;
    // Allocated by the first read, kept from one read to the next, and freed on release. The
    // splice path does not use it.
    void *spare;
    unsigned int read;       // first unread byte of spare; all ones: no page held
};

// Called with trace_types_lock held, which keeps current_trace in place. A tracer that uses the
// max buffer itself shuts snapshot readers out.
bool raw_snapshot_busy(struct ftrace_buffer_info *info)
{
    return info->snapshot && info->tr->current_trace->use_max_tr;
}

int tracing_buffers_open_common(struct inode *inode, struct file *filp, bool snapshot)
{
    auto *tr = static_cast<struct trace_array *>(inode->i_private);
    if (tracing_disabled)
        return -ENODEV;
    if (trace_array_get(tr) < 0)
        return -ENODEV;
    auto *info = static_cast<struct ftrace_buffer_info *>(
        kzalloc(sizeof(struct ftrace_buffer_info), GFP_KERNEL));
    if (!info) {
        trace_array_put(tr);
        return -ENOMEM;
    }
    mutex_lock(&trace_types_lock);
    int ret = 0;
    // Tests the tracer directly because raw_snapshot_busy needs a filled info. The lock covers
    // both the test and the setup.
    if (snapshot && tr->current_trace->use_max_tr) {
        ret = -EBUSY;
    } else {
        info->tr = tr;
        info->cpu = tracing_get_cpu(inode);
        info->snapshot = snapshot;
        info->trace_buffer = snapshot ? &tr->max_buffer : &tr->trace_buffer;
        // Any value of PAGE_SIZE or more means "fetch a page", so the first read goes to the ring
        // buffer and not to an empty spare.
        info->read = ~0u;
        filp->private_data = info;
    }
    mutex_unlock(&trace_types_lock);
    if (ret) {
        kfree(info);
        trace_array_put(tr);
    }
    return ret;
}

int tracing_buffers_open(struct inode *inode, struct file *filp)
{
    return tracing_buffers_open_common(inode, filp, false);
}

int snapshot_raw_open(struct inode *inode, struct file *filp)
{
    return tracing_buffers_open_common(inode, filp, true);
}

unsigned int tracing_buffers_poll(struct file *filp, struct poll_table_struct *poll_table)
{
    auto *info = static_cast<struct ftrace_buffer_info *>(filp->private_data);
    if (trace_flags & TRACE_ITER_BLOCK)
        return POLLIN | POLLRDNORM;
    struct ring_buffer *buffer = info->trace_buffer->buffer;
    if (!buffer)
        return 0;
    int ret = ring_buffer_poll_wait(buffer, info->cpu, filp, poll_table);
    return ret < 0 ? POLLERR : (unsigned)ret;
}

// The end of a wait: -EINTR for a signal, 0 once recording is off after
// this file returned data, else 1 (look again).
int raw_wait_end(struct ftrace_buffer_info *info)
{
    if (signal_pending_flag(current))
        return -EINTR;
    if (!tracer_tracing_is_on(info->tr) && info->returned_data)
        return 0;
    return 1;
}

// Waits for data on the reader's CPU as trace_pipe does.
int raw_wait(struct file *filp, struct ftrace_buffer_info *info)
{
    struct ring_buffer *buffer = info->trace_buffer->buffer;
    while (ring_buffer_empty_cpu(buffer, info->cpu)) {
        if (filp->f_flags & O_NONBLOCK)
            return -EAGAIN;
        // Both callers release trace_types_lock before they come here, since this may sleep for as
        // long as no record arrives.
        int ret = ring_buffer_wait(buffer, info->cpu);
        if (ret < 0)
            return ret;
        if (int end = raw_wait_end(info); end <= 0)
            return end;
    }
    return 1;
}

// A splice found records but no whole page: the ring buffer's wait returns
// at once while the CPU holds records, so the page is looked at again every
// poll period (looking at once would spin, deaf to signals, until the
// writer moves on, for ever once recording is off).
int raw_wait_whole_page(struct ftrace_buffer_info *info)
{
    // The sleep is interruptible, so a signal ends it early and raw_wait_end turns it into -EINTR.
    // If recording is off and data was returned, a page that stays partly filled ends the splice
    // with 0.
    schedule_timeout_interruptible(25);
    return raw_wait_end(info);
}

// Copies from the spare page and fetches a new one only when that is used up. With 4096-byte pages
// and count 3000, the first read returns 3000 bytes, the second the remaining 1096, and the third
// fetches the next page.
ssize_t tracing_buffers_read(struct file *filp, user_ptr<char> ubuf, size_t count, loff_t *ppos)
{
    auto *info = static_cast<struct ftrace_buffer_info *>(filp->private_data);
    if (!count)
        return 0;
    mutex_lock(&trace_types_lock);
    ssize_t ret;
    struct ring_buffer *buffer = info->trace_buffer->buffer;
    if (raw_snapshot_busy(info)) {
        ret = -EBUSY;
        goto out;
    }
    if (!info->spare)
        info->spare = ring_buffer_alloc_read_page(buffer, info->cpu);
    if (!info->spare) {
        ret = -ENOMEM;
        goto out;
    }
    if (info->read >= PAGE_SIZE) {
        for (;;) {
            trace_access_lock(info->cpu);
            // The spare goes in by address, so the ring buffer can swap it for another page;
            // info->spare must be used afresh afterwards.
            int r = ring_buffer_read_page(buffer, &info->spare, PAGE_SIZE, info->cpu, 0);
            trace_access_unlock(info->cpu);
            if (r >= 0)
                break;
            if (!ring_buffer_empty_cpu(buffer, info->cpu)) {
                ret = 0;
                goto out;
            }
            // Other users of trace_types_lock, such as a tracer switch, must be able to go on
            // while this reader sleeps.
            mutex_unlock(&trace_types_lock);
            int w = raw_wait(filp, info);
            mutex_lock(&trace_types_lock);
            if (w <= 0) {
                ret = w;
                goto out;
            }
            // The lock was released during the wait, so the buffer pointer is loaded again.
            buffer = info->trace_buffer->buffer;
        }
        info->read = 0;
    }
    {
        size_t size = PAGE_SIZE - info->read;
        if (size > count)
            size = count;
        unsigned long left =
            copy_to_user(ubuf, static_cast<char *>(info->spare) + info->read, size);
        // copy_to_user returns the number of bytes not copied. If 1000 of 3000 are left, the read
        // returns 2000 and read moves by 2000; only a copy that moved nothing is an error.
        if (left == size) {
            ret = -EFAULT;
            goto out;
        }
        size -= left;
        *ppos += (loff_t)size;
        info->read += (unsigned)size;
        info->returned_data = true;
        ret = (ssize_t)size;
    }
out:
    mutex_unlock(&trace_types_lock);
    return ret;
}

int tracing_buffers_release(struct inode *inode, struct file *file)
{
    auto *info = static_cast<struct ftrace_buffer_info *>(file->private_data);
    struct trace_array *tr = info->tr;
    mutex_lock(&trace_types_lock);
    // The spare goes back to the ring buffer it came from, so this must happen before info is
    // freed and before the reference on the trace array is dropped.
    if (info->spare)
        ring_buffer_free_read_page(info->trace_buffer->buffer, info->spare);
    mutex_unlock(&trace_types_lock);
    kfree(info);
    trace_array_put(tr);
    return 0;
}

// A page handed to a pipe: returned to the ring buffer by its last user.
struct buffer_ref {
    struct ring_buffer *buffer;
    void *page;
    // Pipes that tee a page hold it under their own locks: no common one.
    atomic_t ref;
};

// Drops one user. atomic_dec_and_test is true for exactly one caller, the last, and that one frees
// both the page and the counter.
void buffer_ref_put(struct buffer_ref *ref)
{
    if (!atomic_dec_and_test(&ref->ref))
        return;
    ring_buffer_free_read_page(ref->buffer, ref->page);
    kfree(ref);
}

void buffer_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    buffer_ref_put(reinterpret_cast<struct buffer_ref *>(buf->private_));
    buf->private_ = 0;
}

void buffer_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
    // A second pipe buffer now points at the same page, so it needs its own count; each holder's
    // release takes one away.
    atomic_inc(&reinterpret_cast<struct buffer_ref *>(buf->private_)->ref);
}

// These operations tie a pipe buffer's life to its buffer_ref, which travels in private_.
// can_merge is 0 so that later writes to the pipe are not appended to a ring-buffer page.
const struct pipe_buf_operations buffer_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = buffer_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = buffer_pipe_buf_get,
};

// Pages the pipe did not take.
void buffer_spd_release(struct splice_pipe_desc *spd, unsigned int i)
{
    buffer_ref_put(reinterpret_cast<struct buffer_ref *>(spd->partial[i].private_));
    spd->partial[i].private_ = 0;
}

// Moves whole pages from the ring buffer into the pipe without copying them. Each round collects
// as many as it can under the lock, and either hands them over and returns, or waits and tries
// again.
ssize_t tracing_buffers_splice_read(struct file *file, loff_t *ppos,
                                    struct pipe_inode_info *pipe, size_t len, unsigned int flags)
{
    auto *info = static_cast<struct ftrace_buffer_info *>(file->private_data);
    struct partial_page partial_def[PIPE_DEF_BUFFERS];
    struct page *pages_def[PIPE_DEF_BUFFERS];
    struct splice_pipe_desc spd = {
        .pages = pages_def,
        .partial = partial_def,
        .nr_pages = 0,
        .nr_pages_max = PIPE_DEF_BUFFERS,
        .flags = flags,
        .ops = &buffer_pipe_buf_ops,
        .spd_release = buffer_spd_release,
    };
    // Splice works in whole pages, while a read moves *ppos by bytes. A read that stopped inside a
    // page therefore makes a splice at that position fail.
    if (*ppos & (PAGE_SIZE - 1))
        return -EINVAL;
    if (len & (PAGE_SIZE - 1)) {
        if (len < PAGE_SIZE)
            return -EINVAL;
        // With 4096-byte pages a len of 10000 becomes 8192, and 100 is refused above. The page
        // loop relies on this: it subtracts PAGE_SIZE until len is exactly 0.
        len &= PAGE_MASK;
    }
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;
    ssize_t ret;
    mutex_lock(&trace_types_lock);
    for (;;) {
        // Tested in every round, because the lock is released while waiting and the tracer may
        // have been switched meanwhile.
        if (raw_snapshot_busy(info)) {
            ret = -EBUSY;
            break;
        }
        struct ring_buffer *buffer = info->trace_buffer->buffer;
        int cpu = info->cpu;
        trace_access_lock(cpu);
        unsigned long entries = ring_buffer_entries_cpu(buffer, cpu);
        unsigned i;
        for (i = 0; i < spd.nr_pages_max && len && entries; i++, len -= PAGE_SIZE) {
            auto *ref = static_cast<struct buffer_ref *>(kzalloc(sizeof(struct buffer_ref),
                                                                 GFP_KERNEL));
            if (!ref)
                break;
            // This first count belongs to the splice descriptor and passes to the pipe with the
            // page. If the pipe does not take the page, buffer_spd_release drops it.
            atomic_set(&ref->ref, 1);
            ref->buffer = buffer;
            ref->page = ring_buffer_alloc_read_page(buffer, cpu);
            if (!ref->page) {
                kfree(ref);
                break;
            }
            // Whole pages only: a page still being written stays.
            if (ring_buffer_read_page(buffer, &ref->page, PAGE_SIZE, cpu, 1) < 0) {
                ring_buffer_free_read_page(buffer, ref->page);
                kfree(ref);
                break;
            }
            // The pipe gets PAGE_SIZE bytes whatever the page holds, so the part after the data is
            // zeroed to keep stale memory from going out.
            size_t size = ring_buffer_page_len(ref->page);
            if (size < PAGE_SIZE)
                memset(static_cast<char *>(ref->page) + size, 0, PAGE_SIZE - size);
            spd.pages[i] = virt_to_page(ref->page);
            spd.partial[i].offset = 0;
            spd.partial[i].len = PAGE_SIZE;
            spd.partial[i].private_ = reinterpret_cast<unsigned long>(ref);
            *ppos += PAGE_SIZE;
            // Counted again after each page, so the loop ends when the CPU has no records left.
            // The last value also picks the kind of wait below.
            entries = ring_buffer_entries_cpu(buffer, cpu);
        }
        trace_access_unlock(cpu);
        spd.nr_pages = (int)i;
        if (spd.nr_pages) {
            info->returned_data = true;
            mutex_unlock(&trace_types_lock);
            // The pipe may block for its reader: not under the lock.
            ret = splice_to_pipe(pipe, &spd);
            splice_shrink_spd(&spd);
            return ret;
        }
        if ((file->f_flags & O_NONBLOCK) || (flags & SPLICE_F_NONBLOCK)) {
            ret = -EAGAIN;
            break;
        }
        mutex_unlock(&trace_types_lock);
        // entries is nonzero when records exist but no page could be taken, which includes a
        // failed allocation. That case sleeps one period and retries; an empty CPU waits for new
        // records.
        int w = entries ? raw_wait_whole_page(info) : raw_wait(file, info);
        // Taken again before w is looked at, since every break from the loop reaches the unlock
        // below.
        mutex_lock(&trace_types_lock);
        if (w <= 0) {
            ret = w;
            break;
        }
    }
    mutex_unlock(&trace_types_lock);
    splice_shrink_spd(&spd);
    return ret;
}

} // namespace

extern "C" {

void default_wait_pipe(struct trace_iterator *iter)
{
    // A return does not promise data. The result of the wait is dropped, and tracing_wait_pipe
    // checks for records and signals itself after each call.
    if (trace_empty(iter) && iter->trace_buffer->buffer)
        ring_buffer_wait(iter->trace_buffer->buffer, iter->cpu_file);
}

// For tracers whose records arrive without a reader wake-up.
void poll_wait_pipe(struct trace_iterator *iter)
{
    // Sleeps for at most 25 jiffies, less if a signal arrives; the loop in tracing_wait_pipe then
    // looks at the buffer again.
    schedule_timeout_interruptible(25);
}

// Reading removes records, so there is no earlier position to seek back to.
const struct file_operations tracing_pipe_fops = {
    .llseek = no_llseek,
    .read = tracing_read_pipe,
    .poll = tracing_poll_pipe,
    .open = tracing_open_pipe,
    .release = tracing_release_pipe,
    .splice_read = tracing_splice_read_pipe,
};

const struct file_operations tracing_buffers_fops = {
    .llseek = no_llseek,
    .read = tracing_buffers_read,
    .poll = tracing_buffers_poll,
    .open = tracing_buffers_open,
    .release = tracing_buffers_release,
    .splice_read = tracing_buffers_splice_read,
};

// Shares read, splice and release with the live raw file, because open has already pointed
// info->trace_buffer at the max buffer. Unlike that table, it sets no poll method.
const struct file_operations snapshot_raw_fops = {
    .llseek = no_llseek,
    .read = tracing_buffers_read,
    .open = snapshot_raw_open,
    .release = tracing_buffers_release,
    .splice_read = tracing_buffers_splice_read,
};

} // extern "C"
