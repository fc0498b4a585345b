// Reading the trace: the per-CPU buffers merged in time order, each record
// formatted through its output event, the headers in front, and the
// "trace" and "snapshot" files built on that iterator.
#include <tovra/trace.h>
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/rwsem.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/user_namespace.h>
#include <tovra/utsname.h>

extern "C" {

// Taken for writing by a reader of all CPUs and for reading by a reader of one CPU, so the former
// shuts out everyone while single-CPU readers exclude only those on the same CPU, through the
// mutex below.
DECLARE_RWSEM(all_cpu_access_lock);
DEFINE_PER_CPU(struct mutex, cpu_access_lock);

} // extern "C"

namespace {

// Looks at the next record of one CPU without stepping past it. With an iterator the ring is left
// untouched and lost_events is not written, so the caller must set it beforehand; without one the
// live ring is peeked and may report losses. The size of the record goes into iter->ent_size, or 0
// if there is none.
struct ring_buffer_event *peek_next_entry(struct trace_iterator *iter, struct ring_buffer *buffer,
                                          int cpu, u64 *ts, unsigned long *lost_events)
{
    struct ring_buffer_iter *buf_iter = iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;
    struct ring_buffer_event *event;
    if (buf_iter)
        event = ring_buffer_iter_peek(buf_iter, ts);
    else
        event = ring_buffer_peek(buffer, cpu, ts, lost_events);
    if (event) {
        iter->ent_size = (int)ring_buffer_event_length(event);
        return event;
    }
    iter->ent_size = 0;
    return nullptr;
}

} // namespace

extern "C" {

// The buffer is read once: a snapshot may exchange the main and max buffers
// at any time, and every CPU's record must come from the same one.
static struct trace_entry *__find_next_entry(struct trace_iterator *iter, int *ent_cpu,
                                             unsigned long *missing_events, u64 *ent_ts,
                                             struct ring_buffer **found_in = nullptr)
{
    struct ring_buffer *buffer = READ_ONCE(iter->trace_buffer->buffer);
    // Set before the null and empty tests, so the caller learns which buffer was searched even
    // when no record turns up.
    if (found_in)
        *found_in = buffer;
    int cpu_file = iter->cpu_file;
    unsigned long lost_events = 0;
    u64 ts;
    if (!buffer)
        return nullptr;
    // One CPU only: no merge is needed, and peek_next_entry has already left the right ent_size.
    // An empty ring returns before ent_cpu and ent_ts are touched.
    if (cpu_file > TRACE_PIPE_ALL_CPU) {
        if (ring_buffer_empty_cpu(buffer, cpu_file))
            return nullptr;
        struct ring_buffer_event *event = peek_next_entry(iter, buffer, cpu_file, ent_ts, missing_events);
        if (ent_cpu)
            *ent_cpu = cpu_file;
        return event ? static_cast<struct trace_entry *>(ring_buffer_event_data(event)) : nullptr;
    }
    struct trace_entry *next = nullptr;
    int next_cpu = -1, next_size = 0;
    u64 next_ts = 0;
    int cpu;
    // Picks the oldest of the first records of the CPUs. With stamps 100, 90 and 90 on CPUs 0, 1
    // and 2, CPU 1 replaces CPU 0 as 90 < 100, and CPU 2 fails 90 < 90, so CPU 1 is returned.
    for_each_cpu (cpu, &tracing_buffer_mask) {
        if (ring_buffer_empty_cpu(buffer, cpu))
            continue;
        // Fresh for each CPU, as the iterator path leaves it alone; a count from the previous CPU
        // would otherwise be charged to this one.
        unsigned long lost = 0;
        struct ring_buffer_event *event = peek_next_entry(iter, buffer, cpu, &ts, &lost);
        // Equal stamps: the lower CPU, visited first, wins.
        if (event && (!next || ts < next_ts)) {
            next = static_cast<struct trace_entry *>(ring_buffer_event_data(event));
            next_cpu = cpu;
            next_ts = ts;
            lost_events = lost;
            next_size = iter->ent_size;
        }
    }
    // Each peek overwrote ent_size, so the last CPU looked at would have left its own size there;
    // put back the winner's.
    iter->ent_size = next_size;
    // With nothing found the caller gets CPU -1 and stamp 0, so the CPU number may index an array
    // only after the returned entry was checked.
    if (ent_cpu)
        *ent_cpu = next_cpu;
    if (ent_ts)
        *ent_ts = next_ts;
    if (missing_events)
        *missing_events = next ? lost_events : 0;
    return next;
}

} // extern "C"

namespace {

// Steps past the record just found on iter->cpu, which must be a real CPU here. Without an
// iterator only idx moves; the record stays in the ring until trace_consume takes it out.
void trace_iterator_increment(struct trace_iterator *iter)
{
    struct ring_buffer_iter *buf_iter = iter->buffer_iter ? iter->buffer_iter[iter->cpu] : nullptr;
    iter->idx++;
    if (buf_iter)
        ring_buffer_read(buf_iter, nullptr);
}

// Position 0 is the header and position n shows the record with idx n - 1. From *pos 0 and idx -1,
// one record is fetched, idx becomes 0 and *pos becomes 1. The token returned is the iterator
// itself, with the record in iter->ent; null means the end of the trace.
void *s_next(struct seq_file *m, void *v, loff_t *pos)
{
    auto *iter = static_cast<struct trace_iterator *>(m->private_);
    int i = (int)*pos;
    (*pos)++;
    // Moving on from a line not yet copied out would lose it.
    WARN_ON_ONCE(iter->leftover);
    // A line left over was to be shown again before moving on.
    if (iter->idx > i)
        return nullptr;
    void *ent = iter;
    if (iter->idx < 0)
        ent = trace_find_next_entry_inc(iter);
    // Catches up when idx is behind the wanted position, and stops early if the records run out,
    // since idx does not move on a failed search.
    while (ent && iter->idx < i)
        ent = trace_find_next_entry_inc(iter);
    // Remembered so that s_start can tell a reader that carries on from one that has jumped
    // elsewhere.
    iter->pos = *pos;
    return ent;
}

// Begins one read call. A position other than the remembered one rewinds every iterator and walks
// forward from the header; the same position resumes with the record in hand. The locks taken here
// are held through s_show and s_next until s_stop.
void *s_start(struct seq_file *m, loff_t *pos)
{
    auto *iter = static_cast<struct trace_iterator *>(m->private_);
    struct trace_array *tr = iter->tr;
    {
        // iter->trace is a private copy, so it is compared by name rather than by pointer and
        // refreshed if the current tracer was switched between two reads. The lock keeps the
        // tracer from changing during the copy.
        mutex_guard g(&trace_types_lock);
        if (iter->trace && tr->current_trace && strcmp(iter->trace->name, tr->current_trace->name))
            *iter->trace = *tr->current_trace;
    }
    // A tracer that uses the max buffer itself cannot share it with the snapshot file. This
    // returns before anything is counted or locked, and s_stop makes the same test to match.
    if (iter->snapshot && iter->trace->use_max_tr)
        return ERR_PTR(-EBUSY);
    if (!iter->snapshot)
        atomic_inc(&trace_record_cmdline_disabled);

    void *p = nullptr;
    loff_t l = 0;
    // True on the first read as well, because the open sets pos to -1 while reading starts at 0.
    if (*pos != iter->pos) {
        // A null ent makes s_show print the header, and idx -1 says that no record has been read
        // yet.
        iter->ent = nullptr;
        iter->cpu = 0;
        iter->idx = -1;
        if (iter->cpu_file == TRACE_PIPE_ALL_CPU) {
            int cpu;
            for_each_cpu (cpu, &tracing_buffer_mask)
                tracing_iter_reset(iter, cpu);
        } else {
            tracing_iter_reset(iter, iter->cpu_file);
        }
        iter->leftover = 0;
        // Replays from the header. For *pos 3 it calls s_next three times, leaving idx at 2, the
        // third record; for *pos 0 it makes no call and the header is shown.
        for (p = iter; p && l < *pos; p = s_next(m, p, &l))
            ;
    } else {
        if (!iter->leftover) {
            // Going back one position makes s_next return the record already fetched. If *pos is 2
            // and idx is 1, then i is 1: neither the early return nor the loop applies, and
            // nothing is skipped.
            l = *pos - 1;
            p = s_next(m, p, &l);
        } else {
            // The formatted line is still in iter->seq, so no search is made and s_show copies it
            // out again.
            p = iter;
        }
    }
    // Taken even when p is null, because s_stop releases both locks without looking at p.
    trace_event_read_lock();
    trace_access_lock(iter->cpu_file);
    return p;
}

void s_stop(struct seq_file *m, void *p)
{
    auto *iter = static_cast<struct trace_iterator *>(m->private_);
    // The same test with which s_start refused; going on would drop locks and a count that were
    // not taken.
    if (iter->snapshot && iter->trace->use_max_tr)
        return;
    if (!iter->snapshot)
        atomic_dec(&trace_record_cmdline_disabled);
    trace_access_unlock(iter->cpu_file);
    trace_event_read_unlock();
}

// Tells the reader of a gap ahead of the record that follows it, for example "CPU:2 [LOST 17
// EVENTS]".
enum print_line_t print_lost_line(struct trace_iterator *iter)
{
    if (!trace_seq_printf(&iter->seq, "CPU:%d [LOST %lu EVENTS]\n", iter->cpu,
                          iter->lost_events))
        return TRACE_TYPE_PARTIAL_LINE;
    return TRACE_TYPE_HANDLED;
}

// The default readable form: context columns first, then the text from the event's own trace
// callback. A type with no registered event still gets a line with its number, so the record does
// not vanish from the output.
enum print_line_t print_trace_fmt(struct trace_iterator *iter)
{
    struct trace_seq *s = &iter->seq;
    struct trace_entry *entry = iter->ent;
    unsigned long sym_flags = trace_flags & TRACE_ITER_SYM_MASK;
    if (trace_flags & TRACE_ITER_CONTEXT_INFO) {
        if (iter->iter_flags & TRACE_FILE_LAT_FMT) {
            if (!trace_print_lat_context(iter))
                return TRACE_TYPE_PARTIAL_LINE;
        } else if (!trace_print_context(iter)) {
            return TRACE_TYPE_PARTIAL_LINE;
        }
    }
    struct trace_event *event = ftrace_find_event(entry->type);
    if (event)
        return event->funcs->trace(iter, (int)sym_flags, event);
    if (!trace_seq_printf(s, "Unknown type %d\n", entry->type))
        return TRACE_TYPE_PARTIAL_LINE;
    return TRACE_TYPE_HANDLED;
}

// Plain numbers for scripts: pid, CPU and raw stamp, such as "1234 2 98765 ", followed by what the
// event's raw callback writes. An unregistered type prints its number and a question mark.
enum print_line_t print_raw_fmt(struct trace_iterator *iter)
{
    struct trace_entry *entry = iter->ent;
    if ((trace_flags & TRACE_ITER_CONTEXT_INFO) &&
        !trace_seq_printf(&iter->seq, "%d %d %llu ", entry->pid, iter->cpu, iter->ts))
        return TRACE_TYPE_PARTIAL_LINE;
    struct trace_event *event = ftrace_find_event(entry->type);
    if (event)
        return event->funcs->raw(iter, 0, event);
    if (!trace_seq_printf(&iter->seq, "%d ?\n", entry->type))
        return TRACE_TYPE_PARTIAL_LINE;
    return TRACE_TYPE_HANDLED;
}

enum print_line_t print_hex_fmt(struct trace_iterator *iter)
{
    struct trace_seq *s = &iter->seq;
    struct trace_entry *entry = iter->ent;
    if (trace_flags & TRACE_ITER_CONTEXT_INFO) {
        if (!trace_seq_putmem_hex(s, &entry->pid, sizeof(entry->pid)) ||
            !trace_seq_putmem_hex(s, &iter->cpu, sizeof(iter->cpu)) ||
            !trace_seq_putmem_hex(s, &iter->ts, sizeof(iter->ts)))
            return TRACE_TYPE_PARTIAL_LINE;
    }
    struct trace_event *event = ftrace_find_event(entry->type);
    if (event) {
        // The newline below ends the line for every event, so it is added only if the callback
        // handled the record; any other result goes straight back to the caller.
        enum print_line_t ret = event->funcs->hex(iter, 0, event);
        if (ret != TRACE_TYPE_HANDLED)
            return ret;
    }
    if (!trace_seq_putc(s, '\n'))
        return TRACE_TYPE_PARTIAL_LINE;
    return TRACE_TYPE_HANDLED;
}

// Writes the fields as they lie in memory, with no separator or newline, so a consumer must know
// their sizes and byte order. An unregistered type adds nothing after the context and still counts
// as handled.
enum print_line_t print_bin_fmt(struct trace_iterator *iter)
{
    struct trace_seq *s = &iter->seq;
    struct trace_entry *entry = iter->ent;
    if (trace_flags & TRACE_ITER_CONTEXT_INFO) {
        if (!trace_seq_putmem(s, &entry->pid, sizeof(entry->pid)) ||
            !trace_seq_putmem(s, &iter->cpu, sizeof(iter->cpu)) ||
            !trace_seq_putmem(s, &iter->ts, sizeof(iter->ts)))
            return TRACE_TYPE_PARTIAL_LINE;
    }
    struct trace_event *event = ftrace_find_event(entry->type);
    return event ? event->funcs->binary(iter, 0, event) : TRACE_TYPE_HANDLED;
}

void print_lat_help_header(struct seq_file *m)
{
    seq_puts(m, "#                   _--------=> CPU#              \n"
                "#                  / _-------=> irqs-off          \n"
                "#                 | / _------=> need-resched      \n"
                "#                 || / _-----=> need-resched_lazy \n"
                "#                 ||| / _----=> hardirq/softirq   \n"
                "#                 |||| / _---=> preempt-depth     \n"
                "#                 ||||| / _--=> preempt-lazy-depth\n"
                "#                 |||||| / _-=> migrate-disable   \n"
                "#                 ||||||| /     delay             \n"
                "#  cmd     pid    |||||||| time  |   caller       \n"
                "#     \\   /      ||||||||  \\   |   /            \n");
}

// Shows how much of the trace survived: with 100 records held and 40 overwritten on 4 online CPUs
// the line reads 100/140 and #P:4.
void print_event_info(struct trace_iterator *iter, struct seq_file *m)
{
    unsigned long entries, total;
    trace_iter_buffer_entries(iter, &entries, &total);
    seq_printf(m, "# entries-in-buffer/entries-written: %lu/%lu   #P:%d\n", entries, total,
               num_online_cpus());
    seq_puts(m, "#\n");
}

void print_func_help_header(struct trace_iterator *iter, struct seq_file *m)
{
    print_event_info(iter, m);
    seq_puts(m, "#           TASK-PID   CPU#      TIMESTAMP  FUNCTION\n");
    seq_puts(m, "#              | |       |          |         |\n");
}

void print_func_help_header_irq(struct trace_iterator *iter, struct seq_file *m)
{
    print_event_info(iter, m);
    seq_puts(m, "#                              _-------=> irqs-off          \n"
                "#                             / _------=> need-resched      \n"
                "#                            | / _-----=> need-resched_lazy \n"
                "#                            || / _----=> hardirq/softirq   \n"
                "#                            ||| / _---=> preempt-depth     \n"
                "#                            |||| / _--=> preempt-lazy-depth\n"
                "#                            ||||| / _-=> migrate-disable   \n"
                "#                            |||||| /     delay\n"
                "#           TASK-PID   CPU#  ||||||  TIMESTAMP  FUNCTION\n"
                "#              | |       |   ||||||     |         |\n");
}

// Shown instead of a column header while the snapshot holds no records. The per-CPU files get a
// different text, as they can clear their own part but not allocate or free the buffer.
void print_snapshot_help(struct seq_file *m, struct trace_iterator *iter)
{
    if (iter->tr->allocated_snapshot)
        seq_puts(m, "#\n# * Snapshot is allocated *\n#\n");
    else
        seq_puts(m, "#\n# * Snapshot is freed *\n#\n");
    seq_puts(m, "# Snapshot commands:\n");
    if (iter->cpu_file == TRACE_PIPE_ALL_CPU) {
        seq_puts(m, "# echo 0 > snapshot : Clears and frees snapshot buffer\n");
        seq_puts(m, "# echo 1 > snapshot : Allocates snapshot buffer, if not already allocated.\n");
        seq_puts(m, "#                      Takes a snapshot of the main buffer.\n");
        seq_puts(m, "# echo 2 > snapshot : Clears snapshot buffer (but does not allocate or free)\n");
    } else {
        seq_puts(m, "# echo 0 > snapshot : Invalid for per_cpu snapshot file.\n");
        seq_puts(m, "# echo 1 > snapshot : Not supported with this kernel.\n");
        seq_puts(m, "#                     Must use main snapshot file to allocate.\n");
        seq_puts(m, "# echo 2 > snapshot : Clears this cpu's snapshot buffer (but does not allocate)\n");
    }
    seq_puts(m, "#                      (Doesn't have to be '2' works with any number that\n");
    seq_puts(m, "#                       is not a '0' or '1')\n");
}

// Marks where a CPU's records begin when older ones were overwritten, since its silence before
// that point does not mean it was idle. It needs both the global option and the file flag, which
// the open sets only if the buffer had overruns.
void test_cpu_buff_start(struct trace_iterator *iter)
{
    struct trace_seq *s = &iter->seq;
    if (!(trace_flags & TRACE_ITER_ANNOTATE) || !(iter->iter_flags & TRACE_FILE_ANNOTATE))
        return;
    if (cpumask_test_cpu(iter->cpu, &iter->started))
        return;
    // Records from before the trace start were passed over here, so the ring reaches back past the
    // start and nothing is missing at the front.
    if (per_cpu_ptr(iter->trace_buffer->data, iter->cpu)->skipped_entries)
        return;
    // Marked before the idx test, so a CPU that is not announced now is not announced at a later
    // record either.
    cpumask_set_cpu(iter->cpu, &iter->started);
    // The first record read needs no announcement.
    if (iter->idx > 1)
        trace_seq_printf(s, "##### CPU %u buffer started ####\n", iter->cpu);
}

// Prints one position: the header while no record has been fetched, a held-over line, or a newly
// formatted record. An overflow is remembered in leftover, which makes s_start keep the position.
int s_show(struct seq_file *m, void *v)
{
    auto *iter = static_cast<struct trace_iterator *>(v);
    if (iter->ent == nullptr) {
        if (iter->tr)
            seq_printf(m, "# tracer: %s\n#\n", iter->trace->name);
        // A snapshot buffer that was never allocated also counts as empty, so its file gives the
        // help text.
        if (iter->snapshot && trace_empty(iter))
            print_snapshot_help(m, iter);
        else if (iter->trace && iter->trace->print_header)
            iter->trace->print_header(m);
        else
            trace_default_header(m);
    } else if (iter->leftover) {
        // The line did not fit the reader's page: copy it out again.
        int ret = trace_print_seq(m, &iter->seq);
        iter->leftover = ret;
    } else {
        print_trace_line(iter);
        int ret = trace_print_seq(m, &iter->seq);
        iter->leftover = ret;
    }
    return 0;
}

} // namespace

extern "C" {

// The iterator is both the file's private data and the token passed to show. A read runs start,
// then show and next in turn, then stop.
const struct seq_operations tracer_seq_ops = {
    .start = s_start,
    .stop = s_stop,
    .next = s_next,
    .show = s_show,
};

// Has to run before the first single-CPU trace_access_lock. It covers possible CPUs, not just
// online ones, so a CPU brought up later already has a usable mutex.
void trace_access_lock_init(void)
{
    int cpu;
    for_each_possible_cpu (cpu)
        mutex_init(&per_cpu(cpu_access_lock, cpu));
}

// Keeps readers from taking records from under each other. Readers of CPU 0 and CPU 1 run side by
// side, two readers of CPU 0 take turns, and a reader of all CPUs waits for them all.
// trace_access_unlock must get the same cpu value.
void trace_access_lock(int cpu)
{
    if (cpu == TRACE_PIPE_ALL_CPU) {
        down_write(&all_cpu_access_lock);
    } else {
        down_read(&all_cpu_access_lock);
        mutex_lock(&per_cpu(cpu_access_lock, cpu));
    }
}

void trace_access_unlock(int cpu)
{
    if (cpu == TRACE_PIPE_ALL_CPU) {
        up_write(&all_cpu_access_lock);
    } else {
        // Released in the reverse order of taking: the mutex is held only inside the read lock.
        mutex_unlock(&per_cpu(cpu_access_lock, cpu));
        up_read(&all_cpu_access_lock);
    }
}

// Looks ahead without advancing. The iterator's current entry, CPU and stamp stay as they are, but
// ent_size is overwritten with that of the record found.
struct trace_entry *trace_find_next_entry(struct trace_iterator *iter, int *ent_cpu, u64 *ent_ts)
{
    return __find_next_entry(iter, ent_cpu, nullptr, ent_ts);
}

// Makes the next record the current one, filling in its CPU, stamp, loss count and source buffer,
// and then steps past it. Returns null at the end, where iter->cpu may be -1, so the step is made
// only for a record that was found.
void *trace_find_next_entry_inc(struct trace_iterator *iter)
{
    iter->ent = __find_next_entry(iter, &iter->cpu, &iter->lost_events, &iter->ts,
                                  &iter->ent_buffer);
    if (iter->ent)
        trace_iterator_increment(iter);
    return iter->ent ? iter : nullptr;
}

// From the buffer the record was found in: an exchange since then moved it
// to the other one, and the main buffer's head is a record nobody printed.
void trace_consume(struct trace_iterator *iter)
{
    struct ring_buffer *buffer = iter->ent_buffer ? iter->ent_buffer : iter->trace_buffer->buffer;
    ring_buffer_consume(buffer, iter->cpu, &iter->ts, &iter->lost_events);
}

// Asks the iterator where there is one, as it can be at its end while the ring still holds
// records. Otherwise the ring itself decides. A missing buffer is empty.
int trace_empty(struct trace_iterator *iter)
{
    struct ring_buffer *buffer = iter->trace_buffer->buffer;
    if (!buffer)
        return 1;
    if (iter->cpu_file != TRACE_PIPE_ALL_CPU) {
        int cpu = iter->cpu_file;
        struct ring_buffer_iter *buf_iter = iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;
        if (buf_iter)
            return ring_buffer_iter_empty(buf_iter);
        return ring_buffer_empty_cpu(buffer, cpu);
    }
    int cpu;
    for_each_cpu (cpu, &tracing_buffer_mask) {
        struct ring_buffer_iter *buf_iter = iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;
        if (buf_iter) {
            if (!ring_buffer_iter_empty(buf_iter))
                return 0;
        } else if (!ring_buffer_empty_cpu(buffer, cpu)) {
            return 0;
        }
    }
    return 1;
}

// Rewinds one CPU and passes over records older than the buffer's time_start. With time_start 500
// and stamps 480, 495 and 510, skipped_entries becomes 2 and the iterator rests on 510. Without an
// iterator nothing is skipped and the count stays 0.
void tracing_iter_reset(struct trace_iterator *iter, int cpu)
{
    struct trace_array_cpu *data = per_cpu_ptr(iter->trace_buffer->data, cpu);
    data->skipped_entries = 0;
    struct ring_buffer_iter *buf_iter = iter->buffer_iter ? iter->buffer_iter[cpu] : nullptr;
    if (!buf_iter)
        return;
    ring_buffer_iter_reset(buf_iter);
    unsigned long entries = 0;
    u64 ts;
    while (ring_buffer_iter_peek(buf_iter, &ts)) {
        // The peek does not advance, so stopping here leaves the first wanted record to be read
        // next.
        if (ts >= iter->trace_buffer->time_start)
            break;
        entries++;
        ring_buffer_read(buf_iter, nullptr);
    }
    data->skipped_entries = entries;
}

// Formats the current record into iter->seq. The first match decides: the tracer's own print_line
// unless it declines with UNHANDLED, then message-only printk records, then binary, hex, raw and
// the default text. With both the binary and the hex option set, binary wins.
enum print_line_t print_trace_line(struct trace_iterator *iter)
{
    // The loss notice goes ahead of the record; if it does not fit, the record is not attempted.
    if (iter->lost_events && print_lost_line(iter) == TRACE_TYPE_PARTIAL_LINE)
        return TRACE_TYPE_PARTIAL_LINE;
    if (iter->trace && iter->trace->print_line) {
        enum print_line_t ret = iter->trace->print_line(iter);
        if (ret != TRACE_TYPE_UNHANDLED)
            return ret;
    }
    if ((trace_flags & TRACE_ITER_PRINTK) && (trace_flags & TRACE_ITER_PRINTK_MSGONLY)) {
        switch (iter->ent->type) {
        case TRACE_BPUTS:
            return trace_print_bputs_msg_only(iter);
        case TRACE_BPRINT:
            return trace_print_bprintk_msg_only(iter);
        case TRACE_PRINT:
            return trace_print_printk_msg_only(iter);
        default:
            break;
        }
    }
    if (trace_flags & TRACE_ITER_BIN)
        return print_bin_fmt(iter);
    if (trace_flags & TRACE_ITER_HEX)
        return print_hex_fmt(iter);
    if (trace_flags & TRACE_ITER_RAW)
        return print_raw_fmt(iter);
    test_cpu_buff_start(iter);
    return print_trace_fmt(iter);
}

// Sums the CPUs this file covers into records still held and records written. With 100 held and 40
// overwritten a CPU adds 100 and 140. If 10 of the 100 were skipped it adds 90 to both, as the
// overwritten ones were older still and so also before the start.
void trace_iter_buffer_entries(struct trace_iterator *iter, unsigned long *entries,
                               unsigned long *total)
{
    struct trace_buffer *buf = iter->trace_buffer;
    *entries = 0;
    *total = 0;
    if (!buf->buffer)
        return;
    int cpu;
    for_each_cpu (cpu, &tracing_buffer_mask) {
        if (iter->cpu_file != TRACE_PIPE_ALL_CPU && cpu != iter->cpu_file)
            continue;
        unsigned long count = ring_buffer_entries_cpu(buf->buffer, cpu);
        unsigned long skipped = per_cpu_ptr(buf->data, cpu)->skipped_entries;
        // Skipped records were before the start; they count as neither.
        if (skipped) {
            count -= skipped;
            *total += count;
        } else {
            *total += count + ring_buffer_overrun_cpu(buf->buffer, cpu);
        }
        *entries += count;
    }
}

// Prints the block above a latency trace. Its task details come from the CPU stored in the buffer,
// not from the CPU of the record being read.
void print_trace_header(struct seq_file *m, struct trace_iterator *iter)
{
    struct trace_buffer *buf = iter->trace_buffer;
    struct trace_array_cpu *data = per_cpu_ptr(buf->data, buf->cpu);
    struct tracer *type = iter->trace;
    unsigned long entries, total;
    trace_iter_buffer_entries(iter, &entries, &total);
    seq_printf(m, "# %s latency trace v1.1.5 on %s\n", type->name, init_utsname()->release);
    seq_puts(m, "# --------------------------------------------------------------------\n");
    // The latency is kept in nanoseconds and cut down to whole microseconds: 25300 prints as 25.
    seq_printf(m, "# latency: %lu us, #%lu/%lu, CPU#%d | (M:%s VP:%d, KP:%d, SP:%d HP:%d",
               data->saved_latency / 1000, entries, total, buf->cpu, "preempt", 0, 0, 0, 0);
    seq_printf(m, " #P:%d)\n", num_online_cpus());
    seq_puts(m, "#    -----------------\n");
    // The name is capped at 16 characters, and the uid is translated into the user namespace of
    // the reading task.
    seq_printf(m, "#    | task: %.16s-%d (uid:%d nice:%ld policy:%ld rt_prio:%ld)\n", data->comm,
               data->pid, (int)from_kuid_munged(current_user_ns(), data->uid), (long)data->nice,
               (long)data->policy, (long)data->rt_priority);
    seq_puts(m, "#    -----------------\n");
    if (data->critical_start) {
        seq_puts(m, "#  => started at: ");
        // iter->seq serves as scratch space, which is possible because headers are printed before
        // any record is formatted. Each address is copied out before the next is added.
        struct trace_seq *s = &iter->seq;
        seq_print_ip_sym(s, data->critical_start, trace_flags & TRACE_ITER_SYM_MASK);
        trace_print_seq(m, s);
        seq_puts(m, "\n#  => ended at:   ");
        seq_print_ip_sym(s, data->critical_end, trace_flags & TRACE_ITER_SYM_MASK);
        trace_print_seq(m, s);
        seq_puts(m, "\n#\n");
    }
    seq_puts(m, "#\n");
}

// For tracers that show latency columns whatever the file's format flag says; the flag decides
// only on the summary block. An empty trace gets no header.
void trace_latency_header(struct seq_file *m)
{
    auto *iter = static_cast<struct trace_iterator *>(m->private_);
    if (trace_empty(iter))
        return;
    if (iter->iter_flags & TRACE_FILE_LAT_FMT)
        print_trace_header(m, iter);
    if (!(trace_flags & TRACE_ITER_VERBOSE))
        print_lat_help_header(m);
}

// Used when the tracer has no print_header of its own. The column titles describe the context
// fields, so without those fields there is nothing to print.
void trace_default_header(struct seq_file *m)
{
    auto *iter = static_cast<struct trace_iterator *>(m->private_);
    if (!(trace_flags & TRACE_ITER_CONTEXT_INFO))
        return;
    if (iter->iter_flags & TRACE_FILE_LAT_FMT) {
        if (trace_empty(iter))
            return;
        print_trace_header(m, iter);
        if (!(trace_flags & TRACE_ITER_VERBOSE))
            print_lat_help_header(m);
    } else if (!(trace_flags & TRACE_ITER_VERBOSE)) {
        if (trace_flags & TRACE_ITER_IRQ_INFO)
            print_func_help_header_irq(iter, m);
        else
            print_func_help_header(iter, m);
    }
}

// --- Open and release ------------------------------------------------------------------------

} // extern "C"

namespace {

// Everything an open did, undone; under trace_types_lock. Also the end of
// an open that failed half-way (the iterators made so far are finished).
void trace_iter_undo_open(struct trace_iterator *iter)
{
    // Relies on the zeroed array: slots of CPUs that were not prepared are null and are passed
    // over.
    for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        if (iter->buffer_iter[cpu])
            ring_buffer_read_finish(iter->buffer_iter[cpu]);
    }
    // The tracer's close still gets a whole iterator, so it must run before the frees below.
    if (iter->trace && iter->trace->close)
        iter->trace->close(iter);
    // Pairs with tracing_stop_array in the open; a snapshot reader did not stop the tracing and
    // must not start it.
    if (!iter->snapshot)
        tracing_start_array(iter->tr);
    mutex_destroy(&iter->mutex);
    kfree(iter->trace);
    kfree(iter->buffer_iter);
    kfree(iter);
}

} // namespace

extern "C" {

// Builds the iterator behind a "trace" or "snapshot" file. Returns an ERR_PTR on failure, not
// null, so callers must test with IS_ERR. A good result is given back through trace_iter_close,
// which also restarts the tracing stopped here.
struct trace_iterator *trace_iter_open(struct trace_array *tr, int cpu_file, bool snapshot)
{
    auto *iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(struct trace_iterator), GFP_KERNEL));
    if (!iter)
        return static_cast<struct trace_iterator *>(ERR_PTR(-ENOMEM));
    iter->buffer_iter = static_cast<struct ring_buffer_iter **>(
        kzalloc(sizeof(*iter->buffer_iter) * (size_t)nr_cpu_ids, GFP_KERNEL));
    iter->trace = static_cast<struct tracer *>(kzalloc(sizeof(*iter->trace), GFP_KERNEL));
    // Nothing is locked or stopped yet, and kfree accepts null, so one path serves whichever
    // allocation failed.
    if (!iter->buffer_iter || !iter->trace) {
        kfree(iter->buffer_iter);
        kfree(iter->trace);
        kfree(iter);
        return static_cast<struct trace_iterator *>(ERR_PTR(-ENOMEM));
    }
    mutex_lock(&trace_types_lock);
    *iter->trace = *tr->current_trace;
    iter->tr = tr;
    iter->snapshot = snapshot;
    // Chosen from the private copy of the tracer: one that keeps its maximum is read from the max
    // buffer even through the ordinary file.
    iter->trace_buffer = (iter->trace->print_max || snapshot) ? &tr->max_buffer : &tr->trace_buffer;
    iter->pos = -1;
    iter->cpu_file = cpu_file;
    mutex_init(&iter->mutex);
    if (iter->trace->open)
        iter->trace->open(iter);
    if (iter->trace_buffer->buffer && ring_buffer_overruns(iter->trace_buffer->buffer))
        iter->iter_flags |= TRACE_FILE_ANNOTATE;
    if (trace_clocks[tr->clock_id].in_ns)
        iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
    if (trace_flags & TRACE_ITER_LATENCY_FMT)
        iter->iter_flags |= TRACE_FILE_LAT_FMT;
    // Comes before the iterators are made, so the failure path below can use the common undo,
    // which starts the tracing again.
    if (!snapshot)
        tracing_stop_array(tr);
    struct ring_buffer *buffer = iter->trace_buffer->buffer;
    if (buffer) {
        int cpu;
        for_each_cpu (cpu, &tracing_buffer_mask) {
            if (cpu_file != TRACE_PIPE_ALL_CPU && cpu != cpu_file)
                continue;
            iter->buffer_iter[cpu] = ring_buffer_read_prepare(buffer, cpu);
            // A CPU with a ring but no iterator would be peeked without
            // ever stepping: its first record shown again and again.
            if (!iter->buffer_iter[cpu] && ring_buffer_size(buffer, cpu)) {
                trace_iter_undo_open(iter);
                mutex_unlock(&trace_types_lock);
                return static_cast<struct trace_iterator *>(ERR_PTR(-ENOMEM));
            }
        }
        // One wait covers all the iterators prepared above; it must come between prepare and
        // start, which is why there are two loops.
        ring_buffer_read_prepare_sync();
        for_each_cpu (cpu, &tracing_buffer_mask) {
            if (!iter->buffer_iter[cpu])
                continue;
            ring_buffer_read_start(iter->buffer_iter[cpu]);
            // Needs a started iterator, because it reads forward to the first record at or after
            // time_start.
            tracing_iter_reset(iter, cpu);
        }
    }
    mutex_unlock(&trace_types_lock);
    return iter;
}

// The undo calls into the tracer and restarts the array, so it needs the same lock as the open.
// The iterator is gone afterwards.
void trace_iter_close(struct trace_iterator *iter)
{
    mutex_lock(&trace_types_lock);
    trace_iter_undo_open(iter);
    mutex_unlock(&trace_types_lock);
}

} // extern "C"
