// The tracing ring buffer's writer: lock-free reservation and commit on the
// current CPU's ring from any context, the head-page protocol shared with
// readers, and the switches that stop recording.
#include "ring_buffer_internal.h"
#include <tovra/trace_seq.h>
#include <tovra/sched_clock.h>
#include <tovra/preempt.h>
#include <tovra/percpu.h>
#include <tovra/smp.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/export.h>
#include <tovra/mm.h>

using namespace rb;

extern "C" {

unsigned long ring_buffer_flags = RB_BUFFERS_ON;

// The contexts inside a reservation on this CPU: bit 0 NMI, 1 hard
// interrupt, 2 softirq, 3 task.
DEFINE_PER_CPU(unsigned int, current_context);

void rb_disable(struct ring_buffer *buffer, const char *file, int line)
{
    atomic_inc(&buffer->record_disabled);
    warn_slowpath_null(file, line);
}

void tracing_off_permanent(void)
{
    __atomic_fetch_or(&ring_buffer_flags, (unsigned long)RB_BUFFERS_DISABLED, __ATOMIC_SEQ_CST);
}

void rb_inc_page(struct buffer_page **bpage)
{
    *bpage = next_page(*bpage);
}

// The reader page is the one whose predecessor does not point to it.
int rb_is_reader_page(struct buffer_page *page)
{
    return list_of(page->list.prev->next) != &page->list;
}

} // extern "C"

extern "C++" {
namespace rb_detail {
void (*commit_recheck_hook)(struct ring_buffer_per_cpu *cpu_buffer);
}
}

namespace {

unsigned long *next_word(struct list_head *list) { return (unsigned long *)&list->next; }

// How the pointer `list` (the predecessor's link) leads to page.
unsigned long head_flag_of(struct buffer_page *page, struct list_head *list)
{
    unsigned long val = READ_ONCE(*next_word(list));
    if ((val & ~RB_FLAG_MASK) != (unsigned long)&page->list)
        return RB_PAGE_MOVED;
    return val & RB_FLAG_MASK;
}

// Compare-and-swap prev's link to head from old_flag to new_flag; the flag
// found, or moved when the link no longer leads to head.
unsigned long head_page_set(struct buffer_page *head, struct buffer_page *prev,
                            unsigned long old_flag, unsigned long new_flag)
{
    unsigned long *ptr = next_word(&prev->list);
    unsigned long val = (unsigned long)&head->list;
    unsigned long ret = cmpxchg(ptr, val | old_flag, val | new_flag);
    if ((ret & ~RB_FLAG_MASK) != val)
        return RB_PAGE_MOVED;
    return ret & RB_FLAG_MASK;
}

bool test_time_stamp(u64 delta) { return (delta & TS_DELTA_TEST) != 0; }

unsigned event_index(struct ring_buffer_event *event)
{
    return (unsigned)(((unsigned long)event & (PAGE_SIZE - 1)) - BUF_PAGE_HDR_SIZE);
}

struct buffer_data_page *data_page_of(struct ring_buffer_event *event)
{
    return (struct buffer_data_page *)((unsigned long)event & PAGE_MASK);
}

// The record that lies exactly at the commit point: only its writer may
// move the time base.
bool event_is_commit(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
    return cpu_buffer->commit_page->page == data_page_of(event) &&
           page_commit(cpu_buffer->commit_page) == event_index(event);
}

int trace_recursive_lock(void)
{
    unsigned int val = this_cpu_read(current_context);
    int bit;
    if (in_nmi())
        bit = 0;
    else if (in_irq())
        bit = 1;
    else if (in_softirq())
        bit = 2;
    else
        bit = 3;
    if (val & (1U << bit))
        return 1;
    this_cpu_write(current_context, val | (1U << bit));
    return 0;
}

// The innermost context holds the lowest set bit.
void trace_recursive_unlock(void)
{
    unsigned int val = this_cpu_read(current_context);
    this_cpu_write(current_context, val & (val - 1));
}

u64 rb_time_stamp(struct ring_buffer *buffer) { return buffer->clock(); }

} // namespace

extern "C" {

static void rb_reset_tail(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page,
                          unsigned long tail, unsigned long length)
{
    if (tail >= BUF_PAGE_SIZE) {
        // The page was filled exactly, or another writer closed it.
        if (tail == BUF_PAGE_SIZE)
            tail_page->real_end = 0;
        local_sub((long)length, &tail_page->write);
        return;
    }
    auto *event = (struct ring_buffer_event *)(tail_page->page->data + tail);
    local_add((long)(BUF_PAGE_SIZE - tail), &cpu_buffer->entries_bytes);
    tail_page->real_end = tail;
    rb_format::set_padding(event, (unsigned)tail);
    if (tail > BUF_PAGE_SIZE - RB_EVNT_MIN_SIZE) {
        local_sub((long)length, &tail_page->write);
        return;
    }
    // Leaves write at the page end plus what nested writers added.
    local_sub((long)(tail + length - BUF_PAGE_SIZE), &tail_page->write);
}

} // extern "C"

namespace {

// 1: the tail is ours to move (another tail move may have beaten us).
int rb_tail_page_update(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page,
                        struct buffer_page *next)
{
    long old_entries = local_add_return(RB_WRITE_INTCNT, &next->entries);
    long old_write = local_add_return(RB_WRITE_INTCNT, &next->write);
    barrier();
    if (tail_page != READ_ONCE(cpu_buffer->tail_page))
        return 0;
    // A failed compare means a nested writer already reset the page.
    (void)local_cmpxchg(&next->write, old_write, old_write & ~(long)RB_WRITE_MASK);
    (void)local_cmpxchg(&next->entries, old_entries, old_entries & ~(long)RB_WRITE_MASK);
    local_set(&next->page->commit, 0);
    return cmpxchg(&cpu_buffer->tail_page, tail_page, next) == tail_page;
}

// Overwrite mode: push the head page past next (the current head).
// 0 go on, 1 retry, -1 inconsistency.
int rb_handle_head_page(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page,
                        struct buffer_page *next)
{
    long entries = page_entries(next);
    unsigned long type = head_page_set(next, tail_page, RB_PAGE_HEAD, RB_PAGE_UPDATE);
    switch (type) {
    case RB_PAGE_HEAD:
        local_add(entries, &cpu_buffer->overrun);
        local_sub(BUF_PAGE_SIZE, &cpu_buffer->entries_bytes);
        break;
    case RB_PAGE_UPDATE:        // an interrupted writer owns the push
        break;
    case RB_PAGE_NORMAL:        // a nested writer finished the push
    case RB_PAGE_MOVED:         // a reader swapped the page out
        return 1;
    default:
        RB_WARN_ON(cpu_buffer, 1);
        return -1;
    }
    struct buffer_page *new_head = next_page(next);
    unsigned long ret = head_page_set(new_head, next, RB_PAGE_NORMAL, RB_PAGE_HEAD);
    if (RB_WARN_ON(cpu_buffer, ret != RB_PAGE_HEAD && ret != RB_PAGE_NORMAL))
        return -1;
    if (ret == RB_PAGE_NORMAL) {
        // Nested writers went past the new head: it is not ours to mark.
        struct buffer_page *now = READ_ONCE(cpu_buffer->tail_page);
        if (now != tail_page && now != next)
            head_page_set(new_head, next, RB_PAGE_HEAD, RB_PAGE_NORMAL);
    }
    if (type == RB_PAGE_HEAD) {
        ret = head_page_set(next, tail_page, RB_PAGE_UPDATE, RB_PAGE_NORMAL);
        if (RB_WARN_ON(cpu_buffer, ret != RB_PAGE_UPDATE))
            return -1;
    }
    return 0;
}

// rb_move_tail's answer when the attempt is to be made again.
struct ring_buffer_event *rb_retry() { return (struct ring_buffer_event *)ERR_PTR(-EAGAIN); }

struct ring_buffer_event *rb_move_tail(struct ring_buffer_per_cpu *cpu_buffer, unsigned long length,
                                       unsigned long tail, struct buffer_page *tail_page)
{
    struct ring_buffer *buffer = cpu_buffer->buffer;
    struct buffer_page *commit_page = cpu_buffer->commit_page;
    struct buffer_page *next = next_page(tail_page);

    // Once around the whole ring inside one outer record.
    if (next == commit_page) {
        local_inc(&cpu_buffer->commit_overrun);
        goto out_reset;
    }
    if (head_flag_of(next, &tail_page->list) != RB_PAGE_NORMAL) {
        if (!rb_is_reader_page(cpu_buffer->commit_page)) {
            if (!(buffer->flags & RB_FL_OVERWRITE)) {
                local_inc(&cpu_buffer->dropped_events);
                goto out_reset;
            }
            int ret = rb_handle_head_page(cpu_buffer, tail_page, next);
            if (ret < 0)
                goto out_reset;
            if (ret > 0)
                goto out_again;
        } else if (cpu_buffer->commit_page != cpu_buffer->tail_page) {
            // The writer is outside the ring on the reader page with a
            // commit behind it: going on would overwrite that commit.
            local_inc(&cpu_buffer->commit_overrun);
            goto out_reset;
        }
    }
    if (rb_tail_page_update(cpu_buffer, tail_page, next))
        next->page->time_stamp = rb_time_stamp(buffer);
out_again:
    rb_reset_tail(cpu_buffer, tail_page, tail, length);
    return rb_retry();
out_reset:
    rb_reset_tail(cpu_buffer, tail_page, tail, length);
    return nullptr;
}

void rb_update_event(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event,
                     unsigned length, bool add_timestamp, u64 delta)
{
    // A nested writer's record gets no delta: it is not at the commit point.
    if (!event_is_commit(cpu_buffer, event))
        delta = 0;
    if (add_timestamp) {
        rb_format::set_time_extend(event, event_index(event) ? delta : 0);
        event = (struct ring_buffer_event *)((char *)event + RB_LEN_TIME_EXTEND);
        length -= RB_LEN_TIME_EXTEND;
        delta = 0;
    }
    rb_format::set_data(event, length, (u32)delta);
}

struct ring_buffer_event *__rb_reserve_next(struct ring_buffer_per_cpu *cpu_buffer, unsigned length,
                                            u64 ts, u64 delta, bool add_timestamp)
{
    struct buffer_page *tail_page = READ_ONCE(cpu_buffer->tail_page);
    long full_write = local_add_return(length, &tail_page->write);
    unsigned long write = (unsigned long)full_write & RB_WRITE_MASK;
    unsigned long tail = write - length;
    if (!tail) {
        delta = 0;
        // First on its page, the record has the page's time: a time extend
        // would carry nothing, and with it the largest record would never
        // fit. Given back unless a nested writer reserved behind us.
        if (add_timestamp &&
            local_cmpxchg(&tail_page->write, full_write, full_write - RB_LEN_TIME_EXTEND) == full_write) {
            length -= RB_LEN_TIME_EXTEND;
            write -= RB_LEN_TIME_EXTEND;
            add_timestamp = false;
        }
    }
    if (write > BUF_PAGE_SIZE)
        return rb_move_tail(cpu_buffer, length, tail, tail_page);
    auto *event = (struct ring_buffer_event *)(tail_page->page->data + tail);
    rb_update_event(cpu_buffer, event, length, add_timestamp, delta);
    local_inc(&tail_page->entries);
    if (!tail)
        tail_page->page->time_stamp = ts;
    local_add(length, &cpu_buffer->entries_bytes);
    return event;
}

void rb_start_commit(struct ring_buffer_per_cpu *cpu_buffer)
{
    local_inc(&cpu_buffer->committing);
    local_inc(&cpu_buffer->commits);
}

// Only the outermost writer gets here; nested records are published with it.
void rb_set_commit_to_write(struct ring_buffer_per_cpu *cpu_buffer)
{
again:
    // Each round has its budget: interrupting writers may keep the tail
    // moving for longer than one round's worth of pages.
    unsigned long max_count = (unsigned long)cpu_buffer->nr_pages * 100;
    while (cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)) {
        if (RB_WARN_ON(cpu_buffer, !(--max_count)))
            return;
        if (RB_WARN_ON(cpu_buffer, rb_is_reader_page(cpu_buffer->tail_page)))
            return;
        local_set(&cpu_buffer->commit_page->page->commit, page_write(cpu_buffer->commit_page));
        // The page's final size is visible before the commit point leaves it.
        __atomic_thread_fence(__ATOMIC_RELEASE);
        rb_inc_page(&cpu_buffer->commit_page);
        cpu_buffer->write_stamp = cpu_buffer->commit_page->page->time_stamp;
        barrier();
    }
    while (page_commit(cpu_buffer->commit_page) != page_write(cpu_buffer->commit_page)) {
        local_set(&cpu_buffer->commit_page->page->commit, page_write(cpu_buffer->commit_page));
        RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->commit_page->page->commit) & ~(long)RB_WRITE_MASK);
        barrier();
    }
    barrier();
    if (auto hook = READ_ONCE(rb_detail::commit_recheck_hook); unlikely(hook))
        hook(cpu_buffer);
    if (unlikely(cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)))
        goto again;
}

} // namespace

extern "C" {

static void rb_end_commit(struct ring_buffer_per_cpu *cpu_buffer)
{
    if (RB_WARN_ON(cpu_buffer, !local_read(&cpu_buffer->committing)))
        return;
again:
    long commits = local_read(&cpu_buffer->commits);
    barrier();
    if (local_read(&cpu_buffer->committing) == 1)
        rb_set_commit_to_write(cpu_buffer);
    local_dec(&cpu_buffer->committing);
    barrier();
    // An interrupting writer reserved after our look: publish its record too.
    if (unlikely(local_read(&cpu_buffer->commits) != commits) &&
        !local_read(&cpu_buffer->committing)) {
        local_inc(&cpu_buffer->committing);
        goto again;
    }
}

static struct ring_buffer_event *rb_reserve_next_event(struct ring_buffer *buffer,
                                                       struct ring_buffer_per_cpu *cpu_buffer,
                                                       unsigned long payload)
{
    rb_start_commit(cpu_buffer);
    unsigned length = rb_format::calculate_event_length(payload);
    // Each retry means an interrupting writer moved the tail: a thousand in
    // a row is a storm or a broken ring, and the buffer stops itself.
    for (int nr_loops = 0;; nr_loops++) {
        if (RB_WARN_ON(cpu_buffer, nr_loops == 1000))
            break;
        bool add_timestamp = false;
        u64 delta = 0;
        u64 ts = rb_time_stamp(buffer);
        u64 write_stamp = cpu_buffer->write_stamp;
        barrier();
        if (ts >= write_stamp) {
            delta = ts - write_stamp;
            if (test_time_stamp(delta)) {
                WARN_ONCE(delta > (1ULL << 59),
                          "Delta way too big! %llu ts=%llu write stamp = %llu\n%s", delta, ts,
                          write_stamp,
                          sched_clock_stable() ? ""
                                               : "If you just came from a suspend/resume,\n"
                                                 "please switch to the trace global clock:\n"
                                                 "  echo global > /sys/kernel/debug/tracing/trace_clock\n");
                add_timestamp = true;
            }
        }
        struct ring_buffer_event *event =
            __rb_reserve_next(cpu_buffer, length + (add_timestamp ? RB_LEN_TIME_EXTEND : 0), ts,
                              delta, add_timestamp);
        if (event == rb_retry())
            continue;
        if (!event)
            break;
        return event;
    }
    rb_end_commit(cpu_buffer);
    return nullptr;
}

static void rb_update_write_stamp(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
    if (!event_is_commit(cpu_buffer, event))
        return;
    if (!event_index(event))
        cpu_buffer->write_stamp = cpu_buffer->commit_page->page->time_stamp;
    else    // as readers count it: a discarded record (padding) moves no time
        cpu_buffer->write_stamp += rb_format::time_advance(event);
}

} // extern "C"

namespace {

void rb_commit(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
    local_inc(&cpu_buffer->entries);
    rb_update_write_stamp(cpu_buffer, event);
    rb_end_commit(cpu_buffer);
}

// Waking happens in the interrupt work, never in the writer's context.
void rb_wakeups(struct ring_buffer *buffer, struct ring_buffer_per_cpu *cpu_buffer)
{
    // Pairs with the barrier of a reader that announces itself, then looks
    // for data: one of the two sees the other's store.
    smp_mb();
    if (READ_ONCE(buffer->irq_work.waiters_pending)) {
        WRITE_ONCE(buffer->irq_work.waiters_pending, false);
        irq_work_queue(&buffer->irq_work.work);
    }
    if (READ_ONCE(cpu_buffer->irq_work.waiters_pending)) {
        WRITE_ONCE(cpu_buffer->irq_work.waiters_pending, false);
        irq_work_queue(&cpu_buffer->irq_work.work);
    }
}

void rb_decrement_entry(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
    struct buffer_data_page *dpage = data_page_of(event);
    struct buffer_page *bpage = cpu_buffer->commit_page;
    struct buffer_page *start = bpage;
    if (bpage->page == dpage) {
        local_dec(&bpage->entries);
        return;
    }
    rb_inc_page(&bpage);
    do {
        if (bpage->page == dpage) {
            local_dec(&bpage->entries);
            return;
        }
        rb_inc_page(&bpage);
    } while (bpage != start);
    RB_WARN_ON(cpu_buffer, 1);
}

// Gives the space back when the record is the last one on the tail page.
bool rb_try_to_discard(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
    unsigned long new_index = event_index(event);
    unsigned long given = rb_format::event_ts_length(event);
    unsigned long old_index = new_index + given;
    struct buffer_page *bpage = READ_ONCE(cpu_buffer->tail_page);
    if (bpage->page != data_page_of(event) || page_write(bpage) != old_index)
        return false;
    long write_mask = local_read(&bpage->write) & ~(long)RB_WRITE_MASK;
    long found = local_cmpxchg(&bpage->write, (long)old_index + write_mask, (long)new_index + write_mask);
    if (found != (long)old_index + write_mask)
        return false;
    local_sub((long)given, &cpu_buffer->entries_bytes);
    return true;
}

struct ring_buffer_per_cpu *writable_cpu_buffer(struct ring_buffer *buffer, unsigned long length)
{
    struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, raw_smp_processor_id());
    if (!cpu_buffer || atomic_read(&cpu_buffer->record_disabled) || length > BUF_MAX_DATA_SIZE)
        return nullptr;
    return cpu_buffer;
}

} // namespace

extern "C" {

struct ring_buffer_event *ring_buffer_lock_reserve(struct ring_buffer *buffer, unsigned long length)
{
    if (READ_ONCE(ring_buffer_flags) != RB_BUFFERS_ON)
        return nullptr;
    preempt_disable_notrace();
    if (atomic_read(&buffer->record_disabled) || trace_recursive_lock()) {
        preempt_enable_notrace();
        return nullptr;
    }
    if (struct ring_buffer_per_cpu *cpu_buffer = writable_cpu_buffer(buffer, length)) {
        if (struct ring_buffer_event *event = rb_reserve_next_event(buffer, cpu_buffer, length))
            return event;
    }
    trace_recursive_unlock();
    preempt_enable_notrace();
    return nullptr;
}
EXPORT_SYMBOL_GPL(ring_buffer_lock_reserve);

int ring_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
    struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[raw_smp_processor_id()];
    rb_commit(cpu_buffer, event);
    rb_wakeups(buffer, cpu_buffer);
    trace_recursive_unlock();
    preempt_enable_notrace();
    return 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_unlock_commit);

void ring_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
    rb_format::discard(event);
    struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[raw_smp_processor_id()];
    RB_WARN_ON(cpu_buffer, !local_read(&cpu_buffer->committing));
    rb_decrement_entry(cpu_buffer, event);
    if (!rb_try_to_discard(cpu_buffer, event))
        rb_update_write_stamp(cpu_buffer, event);
    rb_end_commit(cpu_buffer);
    trace_recursive_unlock();
    preempt_enable_notrace();
}
EXPORT_SYMBOL_GPL(ring_buffer_discard_commit);

int ring_buffer_write(struct ring_buffer *buffer, unsigned long length, void *data)
{
    if (READ_ONCE(ring_buffer_flags) != RB_BUFFERS_ON)
        return -EBUSY;
    int ret = -EBUSY;
    preempt_disable_notrace();
    if (!atomic_read(&buffer->record_disabled)) {
        if (struct ring_buffer_per_cpu *cpu_buffer = writable_cpu_buffer(buffer, length)) {
            if (struct ring_buffer_event *event = rb_reserve_next_event(buffer, cpu_buffer, length)) {
                memcpy(ring_buffer_event_data(event), data, length);
                rb_commit(cpu_buffer, event);
                rb_wakeups(buffer, cpu_buffer);
                ret = 0;
            }
        }
    }
    preempt_enable_notrace();
    return ret;
}
EXPORT_SYMBOL_GPL(ring_buffer_write);

void ring_buffer_record_disable(struct ring_buffer *buffer) { atomic_inc(&buffer->record_disabled); }
EXPORT_SYMBOL_GPL(ring_buffer_record_disable);
void ring_buffer_record_enable(struct ring_buffer *buffer) { atomic_dec(&buffer->record_disabled); }
EXPORT_SYMBOL_GPL(ring_buffer_record_enable);

// The switch leaves the nested count alone.
void ring_buffer_record_off(struct ring_buffer *buffer)
{
    int rd;
    do
        rd = atomic_read(&buffer->record_disabled);
    while (atomic_cmpxchg(&buffer->record_disabled, rd, rd | RB_BUFFER_OFF) != rd);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_off);

void ring_buffer_record_on(struct ring_buffer *buffer)
{
    int rd;
    do
        rd = atomic_read(&buffer->record_disabled);
    while (atomic_cmpxchg(&buffer->record_disabled, rd, rd & ~RB_BUFFER_OFF) != rd);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_on);

int ring_buffer_record_is_on(struct ring_buffer *buffer) { return !atomic_read(&buffer->record_disabled); }

void ring_buffer_record_disable_cpu(struct ring_buffer *buffer, int cpu)
{
    if (struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu))
        atomic_inc(&cpu_buffer->record_disabled);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_disable_cpu);

void ring_buffer_record_enable_cpu(struct ring_buffer *buffer, int cpu)
{
    if (struct ring_buffer_per_cpu *cpu_buffer = cpu_buffer_of(buffer, cpu))
        atomic_dec(&cpu_buffer->record_disabled);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_enable_cpu);

void ring_buffer_change_overwrite(struct ring_buffer *buffer, int val)
{
    mutex_lock(&buffer->mutex);
    if (val)
        buffer->flags |= RB_FL_OVERWRITE;
    else
        buffer->flags &= ~RB_FL_OVERWRITE;
    mutex_unlock(&buffer->mutex);
}
EXPORT_SYMBOL_GPL(ring_buffer_change_overwrite);

void ring_buffer_set_clock(struct ring_buffer *buffer, u64 (*clock)(void))
{
    buffer->clock = clock;
}

u64 ring_buffer_time_stamp(struct ring_buffer *buffer, int cpu)
{
    (void)cpu;
    preempt_disable_notrace();
    u64 time = rb_time_stamp(buffer);
    preempt_enable_notrace();
    return time;
}
EXPORT_SYMBOL_GPL(ring_buffer_time_stamp);

void ring_buffer_normalize_time_stamp(struct ring_buffer *buffer, int cpu, u64 *ts)
{
    (void)buffer, (void)cpu, (void)ts;
}
EXPORT_SYMBOL_GPL(ring_buffer_normalize_time_stamp);

int ring_buffer_print_page_header(struct trace_seq *s)
{
    trace_seq_printf(s, "\tfield: u64 timestamp;\toffset:0;\tsize:%u;\tsigned:%u;\n",
                     (unsigned)sizeof(u64), 0U);
    trace_seq_printf(s, "\tfield: local_t commit;\toffset:%u;\tsize:%u;\tsigned:%u;\n",
                     (unsigned)offsetof(struct buffer_data_page, commit), (unsigned)sizeof(local_t), 1U);
    trace_seq_printf(s, "\tfield: int overwrite;\toffset:%u;\tsize:%u;\tsigned:%u;\n",
                     (unsigned)offsetof(struct buffer_data_page, commit), 1U, 1U);
    return trace_seq_printf(s, "\tfield: char data;\toffset:%u;\tsize:%u;\tsigned:%u;\n",
                            (unsigned)offsetof(struct buffer_data_page, data), BUF_PAGE_SIZE, 1U);
}

int ring_buffer_print_entry_header(struct trace_seq *s)
{
    trace_seq_puts(s, "# compressed entry header\n");
    trace_seq_puts(s, "\ttype_len    :    5 bits\n");
    trace_seq_puts(s, "\ttime_delta  :   27 bits\n");
    trace_seq_puts(s, "\tarray       :   32 bits\n");
    trace_seq_putc(s, '\n');
    trace_seq_printf(s, "\tpadding     : type == %d\n", (int)RINGBUF_TYPE_PADDING);
    trace_seq_printf(s, "\ttime_extend : type == %d\n", (int)RINGBUF_TYPE_TIME_EXTEND);
    return trace_seq_printf(s, "\tdata max type_len  == %d\n", (int)RINGBUF_TYPE_DATA_TYPE_LEN_MAX);
}

// The head flag sits on the link that leads to the head page.
void rb_head_page_activate(struct ring_buffer_per_cpu *cpu_buffer)
{
    struct buffer_page *head = cpu_buffer->head_page;
    if (!head)
        return;
    unsigned long *ptr = next_word(head->list.prev);
    *ptr = (*ptr & ~RB_FLAG_MASK) | RB_PAGE_HEAD;
}

void rb_head_page_deactivate(struct ring_buffer_per_cpu *cpu_buffer)
{
    struct list_head *anchor = cpu_buffer->pages;
    *next_word(anchor) &= ~RB_FLAG_MASK;
    for (struct list_head *hd = anchor->next; hd != anchor; hd = hd->next)
        *next_word(hd) &= ~RB_FLAG_MASK;
}

struct buffer_page *rb_set_head_page(struct ring_buffer_per_cpu *cpu_buffer)
{
    if (RB_WARN_ON(cpu_buffer, !cpu_buffer->head_page))
        return nullptr;
    struct list_head *anchor = cpu_buffer->pages;
    if (RB_WARN_ON(cpu_buffer, list_of(anchor->prev->next) != anchor))
        return nullptr;
    struct buffer_page *head = cpu_buffer->head_page;
    struct buffer_page *page = head;
    // A writer may push the head on meanwhile: three circles are enough.
    for (int i = 0; i < 3; i++) {
        do {
            if (head_flag_of(page, page->list.prev) != RB_PAGE_NORMAL) {
                cpu_buffer->head_page = page;
                return page;
            }
            rb_inc_page(&page);
        } while (page != head);
    }
    RB_WARN_ON(cpu_buffer, 1);
    return nullptr;
}

} // extern "C"
