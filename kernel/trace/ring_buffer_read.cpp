// The tracing ring buffer's readers: the consuming reader, the
// non-consuming iterator and the page reader, all through the reader page
// they swap with the ring's oldest page; emptiness, waiting and polling.
#include "ring_buffer_internal.h"
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/sched.h>
#include <tovra/spinlock.h>
#include <tovra/rcupdate.h>
#include <tovra/poll.h>
#include <tovra/preempt.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <x86/irqflags.h>

using namespace rb;

namespace {

// Gives the record at the read offset of the reader page. The pointer goes straight into the page,
// so it holds only until a later read swaps that page back into the ring. Callers first need a
// page with unread data from rb_get_reader_page.
struct ring_buffer_event *reader_event(struct ring_buffer_per_cpu *cpu_buffer)
{
    struct buffer_page *reader = cpu_buffer->reader_page;
    return (struct ring_buffer_event *)(reader->page->data + reader->read);
}

struct ring_buffer_event *iter_head_event(struct ring_buffer_iter *iter)
{
    return (struct ring_buffer_event *)(iter->head_page->page->data + iter->head);
}

// Records written but neither overwritten nor consumed. With 100 entries, an overrun of 20 and 80
// read, the result is 0 and there is nothing to swap in.
unsigned long entries_waiting(struct ring_buffer_per_cpu *cpu_buffer)
{
    return (unsigned long)local_read(&cpu_buffer->entries) -
           ((unsigned long)local_read(&cpu_buffer->overrun) + cpu_buffer->read);
}

// An NMI may have interrupted a holder of the lock: read without it, and
// never record again, since the unlocked read may race another reader.
bool rb_ok_to_lock(void)
{
    if (likely(!in_nmi()))
        return true;
    tracing_off_permanent();
    return false;
}

} // namespace

extern "C" {

// Interrupts off and the per-CPU lock held inside: the swap.
static struct buffer_page *rb_get_reader_page(struct ring_buffer_per_cpu *cpu_buffer)
{
    struct buffer_page *reader = nullptr;
    unsigned long flags;
    // arch_spin_lock does not disable interrupts by itself. A handler on this CPU that wanted the
    // same lock would spin forever against the code it interrupted.
    local_irq_save(flags);
    arch_spin_lock(&cpu_buffer->lock);
    for (int nr_loops = 1;; nr_loops++) {
        // A normal call needs one pass to find the page exhausted and swap, and a second to return
        // the new page. The bound turns a corrupted ring into a warning instead of an endless loop
        // with interrupts off.
        if (RB_WARN_ON(cpu_buffer, nr_loops > 3)) {
            reader = nullptr;
            break;
        }
        reader = cpu_buffer->reader_page;
        // The commit page before the page's size: a writer that leaves the
        // reader page sets its final size first, so a page fully read while
        // the commit point was elsewhere holds nothing more. Read the other
        // way round, the writer could add records and leave between the
        // two reads, and the reset below would drop them.
        struct buffer_page *commit_page = READ_ONCE(cpu_buffer->commit_page);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (reader->read < page_commit(reader))
            break;
        if (RB_WARN_ON(cpu_buffer, reader->read > page_commit(reader)))
            break;
        // From here the old reader page is used up, so each plain break below reports an empty
        // buffer by returning null.
        reader = nullptr;
        // The writer is still on the reader page.
        if (commit_page == cpu_buffer->reader_page)
            break;
        // Without this test the swap could bring in a page that holds no record.
        if (entries_waiting(cpu_buffer) == 0)
            break;
        struct buffer_page *old = cpu_buffer->reader_page;
        // The outgoing page must look empty before the cmpxchg below makes it reachable from the
        // ring, as a writer may arrive on it right after.
        local_set(&old->write, 0);
        local_set(&old->entries, 0);
        local_set(&old->page->commit, 0);
        old->real_end = 0;
        struct buffer_page *head;
        unsigned long overwrite;
        for (;;) {
            // The head is looked up anew on each try, since a failed cmpxchg means that the link
            // changed after the last lookup.
            head = rb_set_head_page(cpu_buffer);
            if (!head)
                break;
            old->list.next = list_of(head->list.next);
            old->list.prev = head->list.prev;
            // The ring's entry pointer is moved to the previous page, because the head page is
            // about to leave the ring and must not be what list walks start from.
            cpu_buffer->pages = head->list.prev;
            // The spliced page carries the head flag to the page after.
            unsigned long *ptr = (unsigned long *)&old->list.next;
            *ptr = (*ptr & ~RB_FLAG_MASK) | RB_PAGE_HEAD;
            // Pairs with the writer's bus-locked push of the head: the
            // overrun read belongs to the pages before this one.
            smp_mb();
            // Sampled inside the retry loop, so the value kept belongs to the try that succeeded
            // and not to a head that was pushed on meanwhile.
            overwrite = (unsigned long)local_read(&cpu_buffer->overrun);
            unsigned long *prev_next = (unsigned long *)&head->list.prev->next;
            unsigned long expect = (unsigned long)&head->list | RB_PAGE_HEAD;
            // This is the moment of the swap. The previous page's next pointer must still name the
            // head with its flag set. If a writer has moved the head, the value differs, nothing
            // is stored and the loop retries. On success the new link carries no flag, since the
            // head is now the page after the spliced one.
            if (cmpxchg(prev_next, expect, (unsigned long)&old->list) == expect)
                break;
        }
        if (!head)
            break;
        // The back link is repaired only once the forward link is won. The detached page keeps its
        // own next and prev, which still lead into the ring.
        list_of(head->list.next)->prev = &old->list;
        // The detached page was the head, so one step along its retained next pointer reaches the
        // page that was flagged above.
        rb_inc_page(&cpu_buffer->head_page);
        cpu_buffer->reader_page = head;
        head->read = 0;
        // Record times are deltas, so the running stamp restarts from the base time of the new
        // page.
        cpu_buffer->read_stamp = head->page->time_stamp;
        // Only the growth since the last swap counts as loss. If the overrun was 100 at the last
        // one and is 120 now, lost_events becomes 20. It stays set until a consumer or the page
        // reader reports and clears it.
        if (overwrite != cpu_buffer->last_overrun) {
            cpu_buffer->lost_events = overwrite - cpu_buffer->last_overrun;
            cpu_buffer->last_overrun = overwrite;
        }
    }
    arch_spin_unlock(&cpu_buffer->lock);
    local_irq_restore(flags);
    return reader;
}

// Steps over the record at the read offset, with the reader lock normally held by the caller. It
// never moves to another page when unread data remains: it may leave read equal to the commit, and
// the next rb_get_reader_page call does the swap.
static void rb_advance_reader(struct ring_buffer_per_cpu *cpu_buffer)
{
    struct buffer_page *reader = rb_get_reader_page(cpu_buffer);
    if (RB_WARN_ON(cpu_buffer, !reader))
        return;
    struct ring_buffer_event *event = reader_event(cpu_buffer);
    // Only data records count as read. Counting padding or time extends would make entries_waiting
    // come out too low and hide records still in the ring.
    if (rb_format::is_data(event))
        cpu_buffer->read++;
    cpu_buffer->read_stamp += rb_format::time_advance(event);
    unsigned length = rb_format::event_length(event);
    // The filler has no length: the rest of the page holds nothing.
    if (!length)
        length = page_commit(reader) - reader->read;
    reader->read += length;
}

// Finds the next record without consuming it. Time extends are the exception: they are stepped
// over here, so their time is already in read_stamp when the record behind them is reached. Null
// means empty or a failed sanity check.
static struct ring_buffer_event *rb_buffer_peek(struct ring_buffer_per_cpu *cpu_buffer, u64 *ts,
                                                unsigned long *lost_events)
{
    for (int nr_loops = 1;; nr_loops++) {
        // A time extend and its record come together: two passes suffice.
        if (RB_WARN_ON(cpu_buffer, nr_loops > 2))
            return nullptr;
        if (!rb_get_reader_page(cpu_buffer))
            return nullptr;
        struct ring_buffer_event *event = reader_event(cpu_buffer);
        switch (event->type_len) {
        // A discarded record is returned without being stepped over and without setting the time.
        // The callers recognise it with is_padding, advance past it and try again.
        case RINGBUF_TYPE_PADDING:
            RB_WARN_ON(cpu_buffer, rb_format::is_filler(event));
            return event;
        case RINGBUF_TYPE_TIME_EXTEND:
        case RINGBUF_TYPE_TIME_STAMP:
            rb_advance_reader(cpu_buffer);
            continue;
        default:
            // The stamp covers everything before this record, so its own delta is added here and
            // not stored. With read_stamp 1000 and a delta of 5 the caller gets 1005, and peeking
            // again gives 1005 again.
            if (ts)
                *ts = cpu_buffer->read_stamp + event->time_delta;
            if (lost_events)
                *lost_events = cpu_buffer->lost_events;
            return event;
        }
    }
}

// Places the iterator at the oldest unread record and notes the reader page and read count it saw.
// rb_iter_peek compares these later to find out whether a consumer has moved the buffer under it.
static void rb_iter_reset(struct ring_buffer_iter *iter)
{
    struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    struct buffer_page *reader = cpu_buffer->reader_page;
    if (list_empty(&reader->list)) {
        // No swap since the last reset: start at the head page.
        iter->head_page = rb_set_head_page(cpu_buffer);
        if (!iter->head_page)
            return;
        iter->head = iter->head_page->read;
    } else {
        iter->head_page = reader;
        iter->head = reader->read;
    }
    // At offset 0 the page's own time is the base. Further in, the deltas of the records already
    // passed are needed too, and the consuming reader's running stamp contains them.
    iter->read_stamp = iter->head ? cpu_buffer->read_stamp : iter->head_page->page->time_stamp;
    iter->cache_reader_page = cpu_buffer->reader_page;
    iter->cache_read = cpu_buffer->read;
}

// Moves to the start of the next page. The reader page is outside the ring, so its successor is
// the head page and not the one its own link names.
static void rb_inc_iter(struct ring_buffer_iter *iter)
{
    struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    if (iter->head_page == cpu_buffer->reader_page) {
        struct buffer_page *head = rb_set_head_page(cpu_buffer);
        if (!head)
            return;
        iter->head_page = head;
    } else {
        rb_inc_page(&iter->head_page);
    }
    iter->read_stamp = iter->head_page->page->time_stamp;
    iter->head = 0;
}

// Steps over one record in the iterator's private position, leaving the buffer's read state alone.
// It goes on to the next page at once when the current one is used up, except on the commit page,
// which has no committed page after it.
static void rb_advance_iter(struct ring_buffer_iter *iter)
{
    struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    if (iter->head >= page_commit(iter->head_page)) {
        if (iter->head_page != cpu_buffer->commit_page)
            rb_inc_iter(iter);
        return;
    }
    struct ring_buffer_event *event = iter_head_event(iter);
    unsigned length = rb_format::event_length(event);
    // On the commit page a record reaching past the committed bytes means a bad length or
    // position. The iterator stays where it is instead of walking into uncommitted data.
    if (RB_WARN_ON(cpu_buffer, iter->head_page == cpu_buffer->commit_page &&
                                   iter->head + length > page_commit(cpu_buffer->commit_page)))
        return;
    iter->read_stamp += rb_format::time_advance(event);
    iter->head += length;
    if (iter->head >= page_commit(iter->head_page) && iter->head_page != cpu_buffer->commit_page)
        rb_inc_iter(iter);
}

// The iterator's counterpart of rb_buffer_peek, with one difference that matters to callers: a
// discarded record has already been stepped over when it is returned, so they only need to call
// again.
static struct ring_buffer_event *rb_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
    struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    // A consuming read or a shrink happened meanwhile.
    if (iter->cache_read != cpu_buffer->read || iter->cache_reader_page != cpu_buffer->reader_page)
        rb_iter_reset(iter);
    for (int nr_loops = 1;; nr_loops++) {
        if (ring_buffer_iter_empty(iter))
            return nullptr;
        // Page end, time extend, record: three passes at most.
        if (RB_WARN_ON(cpu_buffer, nr_loops > 3))
            return nullptr;
        if (rb_per_cpu_empty(cpu_buffer))
            return nullptr;
        if (iter->head >= page_commit(iter->head_page)) {
            rb_inc_iter(iter);
            continue;
        }
        struct ring_buffer_event *event = iter_head_event(iter);
        switch (event->type_len) {
        case RINGBUF_TYPE_PADDING:
            // A filler marks the rest of the page as unused, so the iterator leaves the page.
            // Other padding is a discarded record with a length, and more records may follow it.
            if (rb_format::is_filler(event)) {
                rb_inc_iter(iter);
                continue;
            }
            rb_advance_iter(iter);
            return event;
        case RINGBUF_TYPE_TIME_EXTEND:
        case RINGBUF_TYPE_TIME_STAMP:
            rb_advance_iter(iter);
            continue;
        default:
            if (ts)
                *ts = iter->read_stamp + event->time_delta;
            return event;
        }
    }
}

} // extern "C"

namespace {

bool is_padding(const struct ring_buffer_event *event)
{
    return event && event->type_len == RINGBUF_TYPE_PADDING;
}

// The answer is only a snapshot, since a writer may add a record as soon as it is taken. In NMI
// context even this query goes through rb_ok_to_lock and so turns tracing off.
int rb_empty_cpu_locked(struct ring_buffer_per_cpu *cpu_buffer)
{
    bool dolock = rb_ok_to_lock();
    unsigned long flags;
    local_irq_save(flags);
    if (dolock)
        raw_spin_lock(&cpu_buffer->reader_lock);
    int ret = rb_per_cpu_empty(cpu_buffer);
    if (dolock)
        raw_spin_unlock(&cpu_buffer->reader_lock);
    local_irq_restore(flags);
    return ret;
}

// A cpu of -1 selects the queue for the buffer as a whole. Null means there is no such per-CPU
// buffer, which the callers turn into an error code.
struct rb_irq_work *waiters_of(struct ring_buffer *buffer, int cpu)
{
    if (cpu == -1)
        return &buffer->irq_work;
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    return cpu_buffer ? &cpu_buffer->irq_work : nullptr;
}

bool nothing_to_read(struct ring_buffer *buffer, int cpu)
{
    return cpu == -1 ? ring_buffer_empty(buffer) : ring_buffer_empty_cpu(buffer, cpu);
}

} // namespace

extern "C" {

int rb_per_cpu_empty(struct ring_buffer_per_cpu *cpu_buffer)
{
    struct buffer_page *reader = cpu_buffer->reader_page;
    struct buffer_page *head = rb_set_head_page(cpu_buffer);
    struct buffer_page *commit = cpu_buffer->commit_page;
    if (unlikely(!head))
        return 1;
    // Empty needs a finished reader page and no committed data beyond it. The commit point is then
    // either on the reader page or on a head page with nothing unread. With the reader at 200 of
    // 200 and the commit page as head, read 0 and commit 0 is empty, while commit 48 is not.
    return reader->read == page_commit(reader) &&
           (commit == reader || (commit == head && head->read == page_commit(commit)));
}

void rb_wake_up_waiters(struct irq_work *work)
{
    struct rb_irq_work *rbwork = container_of(work, struct rb_irq_work, work);
    wake_up_all(&rbwork->waiters);
}

// Shows the next data record and leaves it in place, so repeated calls return the same one. Lost
// events are reported but not cleared. Discarded records are consumed on the way, with the lock
// dropped between tries.
struct ring_buffer_event *ring_buffer_peek(struct ring_buffer *buffer, int cpu, u64 *ts,
                                           unsigned long *lost_events)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    if (!cpu_buffer)
        return nullptr;
    bool dolock = rb_ok_to_lock();
    struct ring_buffer_event *event;
    do {
        unsigned long flags;
        local_irq_save(flags);
        if (dolock)
            raw_spin_lock(&cpu_buffer->reader_lock);
        event = rb_buffer_peek(cpu_buffer, ts, lost_events);
        if (is_padding(event))
            rb_advance_reader(cpu_buffer);
        if (dolock)
            raw_spin_unlock(&cpu_buffer->reader_lock);
        local_irq_restore(flags);
    } while (is_padding(event));
    return event;
}
EXPORT_SYMBOL_GPL(ring_buffer_peek);

// Returns the next data record and steps over it under the same hold of the lock, so two locked
// consumers do not get the same record. The result still points into the reader page, so it must
// be used before further reads recycle that page.
struct ring_buffer_event *ring_buffer_consume(struct ring_buffer *buffer, int cpu, u64 *ts,
                                              unsigned long *lost_events)
{
    bool dolock = rb_ok_to_lock();
    struct ring_buffer_event *event;
    do {
        event = nullptr;
        preempt_disable();
        if (struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu)) {
            unsigned long flags;
            local_irq_save(flags);
            if (dolock)
                raw_spin_lock(&cpu_buffer->reader_lock);
            event = rb_buffer_peek(cpu_buffer, ts, lost_events);
            if (event) {
                // The count goes out with the first data record after the
                // loss, not with a discarded record nobody sees.
                if (!is_padding(event))
                    cpu_buffer->lost_events = 0;
                rb_advance_reader(cpu_buffer);
            }
            if (dolock)
                raw_spin_unlock(&cpu_buffer->reader_lock);
            local_irq_restore(flags);
        }
        preempt_enable();
    } while (is_padding(event));
    return event;
}
EXPORT_SYMBOL_GPL(ring_buffer_consume);

// First step of a non-consuming read: prepare, then ring_buffer_read_prepare_sync, then
// ring_buffer_read_start, and ring_buffer_read_finish at the end. Resizing and recording on this
// CPU stay disabled until finish. Null, for an unknown CPU or no memory, leaves both counters
// untouched.
struct ring_buffer_iter *ring_buffer_read_prepare(struct ring_buffer *buffer, int cpu)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    if (!cpu_buffer)
        return nullptr;
    auto *iter = (struct ring_buffer_iter *)kzalloc(sizeof(struct ring_buffer_iter), GFP_KERNEL);
    if (!iter)
        return nullptr;
    iter->cpu_buffer = cpu_buffer;
    // Under the mutex, so that a resize that passed its check has finished.
    mutex_lock(&buffer->mutex);
    atomic_inc(&buffer->resize_disabled);
    mutex_unlock(&buffer->mutex);
    atomic_inc(&cpu_buffer->record_disabled);
    return iter;
}
EXPORT_SYMBOL_GPL(ring_buffer_read_prepare);

void ring_buffer_read_prepare_sync(void)
{
    // Waits until code that was running with preemption disabled is done. Writers that passed the
    // record_disabled check before it was raised have then left. One call can serve several
    // prepared iterators.
    synchronize_sched();
}
EXPORT_SYMBOL_GPL(ring_buffer_read_prepare_sync);

void ring_buffer_read_start(struct ring_buffer_iter *iter)
{
    if (!iter)
        return;
    struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    arch_spin_lock(&cpu_buffer->lock);
    rb_iter_reset(iter);
    arch_spin_unlock(&cpu_buffer->lock);
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
}
EXPORT_SYMBOL_GPL(ring_buffer_read_start);

// Undoes both counters raised by ring_buffer_read_prepare and frees the iterator, which must not
// be used afterwards. The page list is checked first, while recording and resizing are still held
// off by this iterator.
void ring_buffer_read_finish(struct ring_buffer_iter *iter)
{
    struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    rb_check_pages(cpu_buffer);
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    atomic_dec(&cpu_buffer->record_disabled);
    atomic_dec(&cpu_buffer->buffer->resize_disabled);
    kfree(iter);
}
EXPORT_SYMBOL_GPL(ring_buffer_read_finish);

void ring_buffer_iter_reset(struct ring_buffer_iter *iter)
{
    if (!iter)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&iter->cpu_buffer->reader_lock, flags);
    rb_iter_reset(iter);
    raw_spin_unlock_irqrestore(&iter->cpu_buffer->reader_lock, flags);
}
EXPORT_SYMBOL_GPL(ring_buffer_iter_reset);

// True when the iterator stands at the end of the committed data. That says nothing about the
// consuming reader, whose position is separate.
int ring_buffer_iter_empty(struct ring_buffer_iter *iter)
{
    struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    return iter->head_page == cpu_buffer->commit_page &&
           iter->head == page_commit(cpu_buffer->commit_page);
}
EXPORT_SYMBOL_GPL(ring_buffer_iter_empty);

struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
    struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    struct ring_buffer_event *event;
    do {
        unsigned long flags;
        raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
        event = rb_iter_peek(iter, ts);
        raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    } while (is_padding(event));
    return event;
}
EXPORT_SYMBOL_GPL(ring_buffer_iter_peek);

// Returns the next data record and moves the iterator past it. The lock is held across both steps,
// so the advance applies to the very record that was peeked. The buffer's contents are not
// consumed.
struct ring_buffer_event *ring_buffer_read(struct ring_buffer_iter *iter, u64 *ts)
{
    struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    struct ring_buffer_event *event;
    do
        event = rb_iter_peek(iter, ts);
    while (is_padding(event));
    if (event)
        rb_advance_iter(iter);
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    return event;
}
EXPORT_SYMBOL_GPL(ring_buffer_read);

void *ring_buffer_alloc_read_page(struct ring_buffer *buffer, int cpu)
{
    (void)buffer, (void)cpu;
    // The flags let the allocation fail quietly instead of retrying hard, so callers must be ready
    // for null.
    unsigned long addr = __get_free_page(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
    if (!addr)
        return nullptr;
    auto *bpage = (struct buffer_data_page *)addr;
    bpage->time_stamp = 0;
    local_set(&bpage->commit, 0);
    return bpage;
}
EXPORT_SYMBOL_GPL(ring_buffer_alloc_read_page);

void ring_buffer_free_read_page(struct ring_buffer *buffer, void *data)
{
    (void)buffer;
    free_page((unsigned long)data);
}
EXPORT_SYMBOL_GPL(ring_buffer_free_read_page);

// Fills or replaces the caller's page with unread data and returns 0, or -1 if nothing was
// delivered. On a whole-page handover *data_page changes: the caller then owns the former reader
// page, and the buffer keeps the one passed in. A nonzero full refuses a partial copy.
int ring_buffer_read_page(struct ring_buffer *buffer, void **data_page, size_t len, int cpu, int full)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    if (!cpu_buffer || len <= BUF_PAGE_HDR_SIZE || !data_page || !*data_page)
        return -1;
    len -= BUF_PAGE_HDR_SIZE;
    auto *bpage = (struct buffer_data_page *)*data_page;
    int ret = -1;
    unsigned long flags;
    raw_spin_lock_irqsave(&cpu_buffer->reader_lock, flags);
    struct buffer_page *reader = rb_get_reader_page(cpu_buffer);
    if (!reader)
        goto out_unlock;
    {
        struct ring_buffer_event *event = reader_event(cpu_buffer);
        unsigned read = reader->read;
        unsigned commit = page_commit(reader);
        // Saved now because lost_events is cleared below, before the count is written into the
        // page.
        unsigned long missed = cpu_buffer->lost_events;
        // A page a writer is on (its tail, ahead of the commit point while
        // nested records are open) is never handed out whole.
        if (read || len < commit - read || cpu_buffer->reader_page == cpu_buffer->commit_page ||
            cpu_buffer->reader_page == READ_ONCE(cpu_buffer->tail_page)) {
            // Copy what fits, record by record.
            if (full)
                goto out_unlock;
            // Limits the copy to what was committed at the snapshot. With read 40, commit 100 and
            // room for 50, len stays 50, and 24-byte records give two copies, 48 bytes in all.
            if (len > commit - read)
                len = commit - read;
            unsigned size = rb_format::event_ts_length(event);
            if (len < size || !size)
                goto out_unlock;
            // The copied page needs the time base in force before its first record, and
            // rb_advance_reader moves read_stamp on with each record.
            u64 save_timestamp = cpu_buffer->read_stamp;
            struct buffer_data_page *rpage = reader->page;
            unsigned rpos = read, pos = 0;
            do {
                // One record at a time: the reader steps over one.
                size = rb_format::event_length(event);
                if (!size)
                    break;
                memcpy(bpage->data + pos, rpage->data + rpos, size);
                len -= size;
                rb_advance_reader(cpu_buffer);
                rpos = reader->read;
                pos += size;
                // Must stop here before another advance: with the page exhausted,
                // rb_get_reader_page could swap it out while rpage still points at its data.
                if (rpos >= commit)
                    break;
                event = reader_event(cpu_buffer);
                size = rb_format::event_ts_length(event);
            } while (len >= size && size);
            local_set(&bpage->commit, pos);
            bpage->time_stamp = save_timestamp;
        } else {
            // Hand the whole page out and keep the caller's.
            cpu_buffer->read += page_entries(reader);
            cpu_buffer->read_bytes += BUF_PAGE_SIZE;
            local_set(&bpage->commit, 0);
            bpage->time_stamp = 0;
            struct buffer_data_page *out = reader->page;
            // The caller's page, already marked empty, takes the place of the data page. With
            // write, entries and read also at zero, the next read sees a finished reader page and
            // swaps in the head.
            reader->page = bpage;
            local_set(&reader->write, 0);
            local_set(&reader->entries, 0);
            reader->read = 0;
            *data_page = out;
            bpage = out;
            // The padding at the end is not data.
            if (reader->real_end)
                local_set(&bpage->commit, (long)reader->real_end);
        }
        ret = 0;
        cpu_buffer->lost_events = 0;
        // The data length is taken before the flags are added to the same commit word. Read
        // afterwards, it would no longer be a usable offset.
        unsigned long used = (unsigned long)local_read(&bpage->commit);
        if (missed) {
            // The count goes right behind the data if it fits, and RB_MISSED_STORED says so.
            // Otherwise only RB_MISSED_EVENTS is set, which tells of a loss without its size.
            if (BUF_PAGE_SIZE - used >= sizeof(missed)) {
                memcpy(&bpage->data[used], &missed, sizeof(missed));
                local_add((long)RB_MISSED_STORED, &bpage->commit);
                used += sizeof(missed);
            }
            local_add((long)RB_MISSED_EVENTS, &bpage->commit);
        }
        if (used < BUF_PAGE_SIZE)
            memset(&bpage->data[used], 0, BUF_PAGE_SIZE - used);
    }
out_unlock:
    raw_spin_unlock_irqrestore(&cpu_buffer->reader_lock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(ring_buffer_read_page);

// Checks the CPUs one after another, each under its own lock, and stops at the first with data.
// The result is therefore no single snapshot of all of them.
int ring_buffer_empty(struct ring_buffer *buffer)
{
    int cpu;
    for_each_cpu(cpu, buffer->cpumask)
        if (!rb_empty_cpu_locked(buffer->buffers[cpu]))
            return 0;
    return 1;
}
EXPORT_SYMBOL_GPL(ring_buffer_empty);

int ring_buffer_empty_cpu(struct ring_buffer *buffer, int cpu)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu);
    return cpu_buffer ? rb_empty_cpu_locked(cpu_buffer) : 1;
}
EXPORT_SYMBOL_GPL(ring_buffer_empty_cpu);

// Sleeps at most once and returns 0 whether data came, a signal arrived or there was something to
// read already. Callers must check the buffer again themselves.
int ring_buffer_wait(struct ring_buffer *buffer, int cpu)
{
    struct rb_irq_work *work = waiters_of(buffer, cpu);
    if (!work)
        return -ENODEV;
    DEFINE_WAIT(wait);
    // Queueing comes before the emptiness test. A wake-up between the test and schedule then makes
    // the task runnable again, and schedule does not sleep through it.
    prepare_to_wait(&work->waiters, &wait, TASK_INTERRUPTIBLE);
    WRITE_ONCE(work->waiters_pending, true);
    // Pairs with the writer's barrier before it looks at the flag.
    smp_mb();
    if (nothing_to_read(buffer, cpu))
        schedule();
    finish_wait(&work->waiters, &wait);
    return 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_wait);

int ring_buffer_poll_wait(struct ring_buffer *buffer, int cpu, struct file *filp,
                          struct poll_table_struct *poll_table)
{
    struct rb_irq_work *work = waiters_of(buffer, cpu);
    if (!work)
        return -EINVAL;
    // Registers on the queue and raises the flag before looking at the buffer, in the same order
    // as ring_buffer_wait, so a record arriving in between is either seen here or leads to a
    // wake-up.
    poll_wait(filp, &work->waiters, poll_table);
    WRITE_ONCE(work->waiters_pending, true);
    smp_mb();
    return nothing_to_read(buffer, cpu) ? 0 : POLLIN | POLLRDNORM;
}
EXPORT_SYMBOL_GPL(ring_buffer_poll_wait);

} // extern "C"
