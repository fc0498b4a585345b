// Trace arrays: their buffers, the reserve/commit path every writer uses,
// the recording switches, the tracer registry and selection, the core
// options, the snapshot exchange, and the tracing core's start-up.
#include <tovra/trace.h>
#include <tovra/trace_clock.h>
#include <tovra/trace_events.h>
#include <tovra/trace_events_filter.h>
#include <tovra/bug.h>
#include <tovra/cpumask.h>
#include <tovra/cred.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <x86/kdebug.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/notifier.h>
#include <tovra/panic.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>

namespace trace_detail {
// Called, when set, after the first ring buffer of an array has been handled and before the
// second, in the resize, reset-all and overwrite paths. Each path must stay correct if the two
// buffers are exchanged at that moment, which is what a hook installed here can bring about.
void (*between_buffers_hook)(struct trace_array *tr);
// Called, when set, from update_max_tr after its first test of stop_count and before
// ftrace_max_lock is taken, so a stop can be made to land exactly in that gap.
void (*before_exchange_hook)(struct trace_array *tr);
void (*pipe_found_hook)(struct trace_array *tr);
} // namespace trace_detail

extern "C" {

unsigned long trace_flags = TRACE_FLAGS_DEFAULT;
struct trace_array global_trace;
LIST_HEAD(ftrace_trace_arrays);
DEFINE_MUTEX(trace_types_lock);
// Starts at 1 and is cleared by tracer_alloc_buffers once the buffers exist. It goes back to 1 if
// a failed resize leaves the main and max buffers with different sizes. While it is set,
// tracing_start and tracing_start_tr return without touching stop_count or the buffers.
int tracing_disabled = 1;
// The size given to ring_buffer_resize the first time tracing is really used. Until then the
// buffers hold the smallest size the ring buffer allows, unless a boot parameter set
// ring_buffer_expanded.
unsigned long trace_buf_size = 1441792UL;
// True once a size has been chosen, by a boot parameter or by a resize. tracing_update_buffers and
// tracing_set_tracer_locked grow the buffers to trace_buf_size just while this is false, so a size
// picked by the user is not overwritten later.
bool ring_buffer_expanded;
bool tracing_selftest_running;
bool tracing_selftest_disabled;
cpumask_t tracing_buffer_mask;
unsigned long tracing_max_latency;
unsigned long tracing_thresh;
int ftrace_dump_on_oops;
int __disable_trace_on_warning;

// Indexed by the clock_id of a trace array: allocate_trace_buffer takes the function at that
// position for a new ring buffer. Reordering the rows changes which clock an existing id selects.
const struct trace_clock_entry trace_clocks[TRACE_NR_CLOCKS] = {
    { trace_clock_local, "local", 1 },
    { trace_clock_global, "global", 1 },
    { trace_clock_counter, "counter", 0 },
    { trace_clock_jiffies, "uptime", 0 },
    { trace_clock, "perf", 1 },
    { trace_clock_x86_tsc, "x86-tsc", 0 },
};

} // extern "C"

extern "C" {

// Hands a record to triggers while recording is off; nobody reads it.
struct ring_buffer *temp_buffer;
struct tracer *trace_types;
// Keeps the main and max buffers from being exchanged while paused, and
// guards allocated_snapshot against an exchange.
DEFINE_RAW_SPINLOCK(ftrace_max_lock);

} // extern "C"

namespace {

// Both ring buffers of tr as one pair: an exchange may run at any time
// outside trace_types_lock, and two plain reads could see one buffer twice.
void trace_array_ring_buffers(struct trace_array *tr, struct ring_buffer *rb[2])
{
    raw_spin_guard_irqsave g(&ftrace_max_lock);
    rb[0] = tr->trace_buffer.buffer;
    rb[1] = tr->max_buffer.buffer;
}

// Under trace_types_lock; the flag only changes while no exchange runs.
void set_snapshot_allocated(struct trace_array *tr, bool allocated)
{
    // The lock that covers an exchange also covers the flag, so code that tests the flag and swaps
    // under ftrace_max_lock cannot have the spare buffer taken away between the two steps.
    raw_spin_guard_irqsave g(&ftrace_max_lock);
    tr->allocated_snapshot = allocated;
    // Counts changes, not requests: tracing_alloc_snapshot_instance adds one of its own before the
    // allocation gets here. A first request therefore raises it by 2, and a repeated one, which
    // finds the buffer present, by 1.
    tr->snapshot_changes++;
}
struct tracer_flags dummy_tracer_flags = { .val = 0, .opts = nullptr };
struct tracer_opt dummy_tracer_opt[] = { { nullptr, 0 } };

char bootup_tracer_buf[MAX_TRACER_SIZE];
char *default_bootup_tracer;
bool allocate_snapshot;
char trace_boot_options_buf[MAX_TRACER_SIZE];
char *trace_boot_options;

int dummy_set_flag(u32 old_flags, u32 bit, int set)
{
    return 0;
}

// Applies to buffers being created. Buffers that already exist follow the option through
// ring_buffer_change_overwrite in set_tracer_flag, so both places must agree on what
// TRACE_ITER_OVERWRITE means.
unsigned long rb_flags_of_options()
{
    return (trace_flags & TRACE_ITER_OVERWRITE) ? RB_FL_OVERWRITE : 0;
}

int allocate_trace_buffer(struct trace_array *tr, struct trace_buffer *buf, unsigned long size)
{
    buf->tr = tr;
    buf->buffer = ring_buffer_alloc(size, rb_flags_of_options());
    if (!buf->buffer)
        return -ENOMEM;
    buf->data = alloc_percpu(struct trace_array_cpu);
    if (!buf->data) {
        // The ring buffer is released and its pointer cleared, so a failed call leaves neither
        // half behind and a later free_trace_buffer on the same structure finds nothing to free
        // twice.
        ring_buffer_free(buf->buffer);
        buf->buffer = nullptr;
        return -ENOMEM;
    }
    ring_buffer_set_clock(buf->buffer, trace_clocks[tr->clock_id].func);
    // The ring buffer may round the requested size, so the size it reports is what gets recorded.
    // CPU 0 stands for all of them, since a new buffer is made with one size throughout.
    // tracing_buffer_mask has to be filled in before this runs.
    unsigned long entries = ring_buffer_size(buf->buffer, 0);
    int cpu;
    for_each_cpu (cpu, &tracing_buffer_mask)
        per_cpu_ptr(buf->data, cpu)->entries = entries;
    return 0;
}

void free_trace_buffer(struct trace_buffer *buf)
{
    if (buf->buffer) {
        ring_buffer_free(buf->buffer);
        buf->buffer = nullptr;
    }
    if (buf->data) {
        free_percpu(buf->data);
        buf->data = nullptr;
    }
}

void set_buffer_entries(struct trace_buffer *buf, unsigned long val)
{
    int cpu;
    for_each_cpu (cpu, &tracing_buffer_mask)
        per_cpu_ptr(buf->data, cpu)->entries = val;
}

bool tracer_uses_max(struct trace_array *tr)
{
    // Other arrays fail the first test, so their current_trace is not looked at here. For the
    // global array current_trace must already point at a tracer, which start-up ensures by
    // installing nop_trace before anything else.
    return (tr->flags & TRACE_ARRAY_FL_GLOBAL) && tr->current_trace->use_max_tr;
}

// Resizes rb to the sizes recorded in size_buf, recording each CPU that
// succeeds in trace_buf (rb's own buffer, or the main one put back after a
// failed resize).
int resize_buffer_duplicate_size(struct ring_buffer *rb, struct trace_buffer *trace_buf,
                                 struct trace_buffer *size_buf, int cpu_id)
{
    // ring_buffer_resize returns the new size on success, so the result is reduced to 0 or a
    // negative error at the end. The loop stops at the first CPU that fails; CPUs before it keep
    // their new size, and their entries field already says so, which keeps the records true after
    // a partial failure.
    int ret = 0;
    if (cpu_id == TRACE_PIPE_ALL_CPU) {
        int cpu;
        for_each_cpu (cpu, &tracing_buffer_mask) {
            ret = ring_buffer_resize(rb, per_cpu_ptr(size_buf->data, cpu)->entries, cpu);
            if (ret < 0)
                break;
            per_cpu_ptr(trace_buf->data, cpu)->entries = per_cpu_ptr(size_buf->data, cpu)->entries;
        }
    } else {
        ret = ring_buffer_resize(rb, per_cpu_ptr(size_buf->data, cpu_id)->entries, cpu_id);
        if (ret >= 0)
            per_cpu_ptr(trace_buf->data, cpu_id)->entries =
                per_cpu_ptr(size_buf->data, cpu_id)->entries;
    }
    return ret < 0 ? ret : 0;
}

void set_entries_after_resize(struct trace_buffer *buf, unsigned long size, int cpu)
{
    if (cpu == TRACE_PIPE_ALL_CPU)
        set_buffer_entries(buf, size);
    else
        per_cpu_ptr(buf->data, cpu)->entries = size;
}

// Under trace_types_lock.
int __tracing_resize_ring_buffer(struct trace_array *tr, unsigned long size, int cpu)
{
    // Set before the test for a missing buffer, so that a size asked for early still counts as
    // chosen and the first-use growth to trace_buf_size does not follow it.
    ring_buffer_expanded = true;
    if (!tr->trace_buffer.buffer)
        return 0;
    // A latency tracer exchanges the two at any time: read as one pair, an
    // exchange between the resizes cannot resize one of them twice.
    struct ring_buffer *rb[2];
    trace_array_ring_buffers(tr, rb);
    int ret = ring_buffer_resize(rb[0], size, cpu);
    if (ret < 0)
        return ret;
    if (auto hook = READ_ONCE(trace_detail::between_buffers_hook))
        hook(tr);
    if (tracer_uses_max(tr) && rb[1]) {
        ret = ring_buffer_resize(rb[1], size, cpu);
        if (ret < 0) {
            // The entries fields are written after both resizes succeed, so they still hold the
            // old sizes here and serve as the way back. For example, with 4096 recorded and 8192
            // asked for, rb[0] is already at 8192 when rb[1] fails, and this call returns rb[0] to
            // 4096. Passing the same trace_buffer as source and destination simply rewrites the
            // value it had.
            int r = resize_buffer_duplicate_size(rb[0], &tr->trace_buffer, &tr->trace_buffer, cpu);
            if (r < 0) {
                // Main and max now differ: nothing may be exchanged any more.
                WARN_ON(1);
                tracing_disabled = 1;
            }
            return ret;
        }
        set_entries_after_resize(&tr->max_buffer, size, cpu);
    }
    set_entries_after_resize(&tr->trace_buffer, size, cpu);
    return 0;
}

// Under trace_types_lock. An exchange tests the flag under ftrace_max_lock,
// so none starts once it is clear, and the grace period lets a writer that
// fetched the old pointer before the last one finish its record.
void free_snapshot(struct trace_array *tr)
{
    set_snapshot_allocated(tr, false);
    synchronize_sched();
    // The max buffer keeps the ring buffer's minimum; nothing is freed.
    ring_buffer_resize(tr->max_buffer.buffer, 1, TRACE_PIPE_ALL_CPU);
    // Records the requested size of 1, not the larger minimum the ring buffer keeps. The next
    // allocation copies the sizes of the main buffer over these, so they do not feed back into a
    // later resize.
    set_buffer_entries(&tr->max_buffer, 1);
    tracing_reset_online_cpus(&tr->max_buffer);
}

void tracing_stop_tr(struct trace_array *tr)
{
    // The global array has its own pair of functions because its max buffer must be stopped as
    // well, under ftrace_max_lock. The path below handles just the main buffer.
    if (tr->flags & TRACE_ARRAY_FL_GLOBAL) {
        tracing_stop();
        return;
    }
    raw_spin_guard_irqsave g(&tr->start_lock);
    // Stops nest: the first one disables recording and the later ones merely count. After two
    // stops and one start the count is 1 and recording is still off, so independent users can stop
    // the same array without knowing of each other.
    if (tr->stop_count++)
        return;
    if (tr->trace_buffer.buffer)
        ring_buffer_record_disable(tr->trace_buffer.buffer);
}

void tracing_start_tr(struct trace_array *tr)
{
    if (tracing_disabled)
        return;
    if (tr->flags & TRACE_ARRAY_FL_GLOBAL) {
        tracing_start();
        return;
    }
    raw_spin_guard_irqsave g(&tr->start_lock);
    if (--tr->stop_count) {
        // A start without a matching stop would leave the count at -1, and the next stop would
        // then bring it to 0 without disabling anything. Putting it back to 0 keeps later pairs
        // working, and the buffer is not enabled a second time.
        if (tr->stop_count < 0) {
            WARN_ON_ONCE(1);
            tr->stop_count = 0;
        }
        return;
    }
    if (tr->trace_buffer.buffer)
        ring_buffer_record_enable(tr->trace_buffer.buffer);
}

} // namespace

extern "C" {

int tracing_alloc_snapshot_instance(struct trace_array *tr);

void tracing_stop_array(struct trace_array *tr)
{
    tracing_stop_tr(tr);
}

void tracing_start_array(struct trace_array *tr)
{
    tracing_start_tr(tr);
}

// --- Header fill, reserve and commit -------------------------------------------------

void tracing_generic_entry_update(struct trace_entry *entry, unsigned long flags, int pc)
{
    struct task_struct *tsk = current;
    // The low byte of pc is stored as it is, so a pc of 0x102 records 2. The hard and soft
    // interrupt parts do not fit in that byte and survive just as the flag bits set below.
    entry->preempt_count = (unsigned char)(pc & 0xff);
    entry->pid = tsk ? tsk->pid : 0;
    entry->migrate_disable = tsk ? (unsigned short)(tsk->migrate_disable & 0xff) : 0;
    entry->padding = 0;
    entry->preempt_lazy_count = (unsigned char)current_thread_info()->preempt_lazy_count;
    unsigned f = 0;
    // flags is the processor flags word the caller saved, not the state now. A caller that saved
    // it before disabling interrupts thus records whether they were on at the traced point.
    if (!(flags & X86_EFLAGS_IF))
        f |= TRACE_FLAG_IRQS_OFF;
    if (tif_need_resched())
        f |= TRACE_FLAG_NEED_RESCHED;
    if (pc & HARDIRQ_MASK)
        f |= TRACE_FLAG_HARDIRQ;
    if (pc & SOFTIRQ_MASK)
        f |= TRACE_FLAG_SOFTIRQ;
    if (test_preempt_need_resched())
        f |= TRACE_FLAG_PREEMPT_RESCHED;
    if (tif_need_resched_lazy())
        f |= TRACE_FLAG_NEED_RESCHED_LAZY;
    entry->flags = (unsigned char)f;
}
EXPORT_SYMBOL_GPL(tracing_generic_entry_update);

// Returns null when the ring buffer refuses the record, for instance while recording is off, so
// callers must test it. len has to cover the trace_entry header, which is written at the start of
// the data. A reserved event must be ended by exactly one commit or discard on the same buffer.
struct ring_buffer_event *trace_buffer_lock_reserve(struct ring_buffer *buffer, int type,
                                                    unsigned long len, unsigned long flags,
                                                    int pc)
{
    if (!buffer)
        return nullptr;
    struct ring_buffer_event *event = ring_buffer_lock_reserve(buffer, len);
    if (event) {
        auto *ent = static_cast<struct trace_entry *>(ring_buffer_event_data(event));
        tracing_generic_entry_update(ent, flags, pc);
        ent->type = (unsigned short)type;
    }
    return event;
}
EXPORT_SYMBOL_GPL(trace_buffer_lock_reserve);

// Hands back the buffer it reserved in through current_rb. The caller must commit to that pointer
// and not read global_trace again, because an exchange may have made another buffer the main one
// since.
struct ring_buffer_event *trace_current_buffer_lock_reserve(struct ring_buffer **current_rb,
                                                            int type, unsigned long len,
                                                            unsigned long flags, int pc)
{
    *current_rb = READ_ONCE(global_trace.trace_buffer.buffer);
    return trace_buffer_lock_reserve(*current_rb, type, len, flags, pc);
}
EXPORT_SYMBOL_GPL(trace_current_buffer_lock_reserve);

struct ring_buffer_event *trace_event_buffer_lock_reserve(struct ring_buffer **current_rb,
                                                          struct ftrace_event_file *ftrace_file,
                                                          int type, unsigned long len,
                                                          unsigned long flags, int pc)
{
    *current_rb = READ_ONCE(ftrace_file->tr->trace_buffer.buffer);
    struct ring_buffer_event *entry =
        trace_buffer_lock_reserve(*current_rb, type, len, flags, pc);
    // Triggers still see the record while recording is off.
    if (!entry && (ftrace_file->flags & FTRACE_EVENT_FL_TRIGGER_COND)) {
        *current_rb = temp_buffer;
        // The record goes to temp_buffer and current_rb says so, which lets the caller fill,
        // filter and commit it by the normal path. If this reserve fails too, the caller gets null
        // and the triggers see nothing.
        entry = trace_buffer_lock_reserve(*current_rb, type, len, flags, pc);
    }
    return entry;
}
EXPORT_SYMBOL_GPL(trace_event_buffer_lock_reserve);

void __buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
    trace_cmdline_save_mark();
    ring_buffer_unlock_commit(buffer, event);
}

// The event is committed first and the kernel and user stacks follow as records of their own in
// the same buffer. Once the commit is done the event memory belongs to the ring buffer and may no
// longer be written by the caller.
void trace_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event,
                                unsigned long flags, int pc)
{
    __buffer_unlock_commit(buffer, event);
    ftrace_trace_stack(buffer, flags, 6, pc);
    ftrace_trace_userstack(buffer, flags, pc);
}
EXPORT_SYMBOL_GPL(trace_buffer_unlock_commit);

void trace_current_buffer_unlock_commit(struct ring_buffer *buffer,
                                        struct ring_buffer_event *event, unsigned long flags,
                                        int pc)
{
    trace_buffer_unlock_commit(buffer, event, flags, pc);
}
EXPORT_SYMBOL_GPL(trace_current_buffer_unlock_commit);

void trace_buffer_unlock_commit_regs(struct ring_buffer *buffer, struct ring_buffer_event *event,
                                     unsigned long flags, int pc, struct pt_regs *regs)
{
    __buffer_unlock_commit(buffer, event);
    ftrace_trace_stack_regs(buffer, flags, 0, pc, regs);
    ftrace_trace_userstack(buffer, flags, pc);
}
EXPORT_SYMBOL_GPL(trace_buffer_unlock_commit_regs);

void trace_current_buffer_discard_commit(struct ring_buffer *buffer,
                                         struct ring_buffer_event *event)
{
    ring_buffer_discard_commit(buffer, event);
}
EXPORT_SYMBOL_GPL(trace_current_buffer_discard_commit);

// Returns 1 when the record failed the filter and has been discarded; the event is then finished
// and must not be committed. On 0 the caller still owns it and has to commit. The filter pointer
// is fetched with rcu_dereference_sched, so this must run with preemption off, as it is between
// reserve and commit.
int filter_check_discard(struct ftrace_event_file *file, void *rec, struct ring_buffer *buffer,
                         struct ring_buffer_event *event)
{
    if (unlikely(READ_ONCE(file->flags) & FTRACE_EVENT_FL_FILTERED) &&
        !filter_match_preds(rcu_dereference_sched(file->filter), rec)) {
        ring_buffer_discard_commit(buffer, event);
        return 1;
    }
    return 0;
}
EXPORT_SYMBOL(filter_check_discard);

// The same contract as filter_check_discard, for events whose filter hangs on the call itself and
// not on a file of one trace array.
int call_filter_check_discard(struct ftrace_event_call *call, void *rec,
                              struct ring_buffer *buffer, struct ring_buffer_event *event)
{
    if (unlikely(READ_ONCE(call->flags) & TRACE_EVENT_FL_FILTERED) &&
        !filter_match_preds(rcu_dereference_sched(call->filter), rec)) {
        ring_buffer_discard_commit(buffer, event);
        return 1;
    }
    return 0;
}
EXPORT_SYMBOL(call_filter_check_discard);

// --- Recording switches ------------------------------------------------------------------

void tracer_tracing_on(struct trace_array *tr)
{
    // Works before the buffers exist: the flag alone is kept then, and tracer_alloc_buffers
    // carries an earlier switch-off over to the new buffer. This switch is separate from
    // stop_count, so turning it on does not undo a tracing_stop.
    if (tr->trace_buffer.buffer)
        ring_buffer_record_on(tr->trace_buffer.buffer);
    tr->buffer_disabled = 0;
    smp_wmb();
}

void tracer_tracing_off(struct trace_array *tr)
{
    if (tr->trace_buffer.buffer)
        ring_buffer_record_off(tr->trace_buffer.buffer);
    tr->buffer_disabled = 1;
    smp_wmb();
}

int tracer_tracing_is_on(struct trace_array *tr)
{
    if (tr->trace_buffer.buffer)
        return ring_buffer_record_is_on(tr->trace_buffer.buffer);
    return !tr->buffer_disabled;
}

void tracing_on(void)
{
    tracer_tracing_on(&global_trace);
}
EXPORT_SYMBOL_GPL(tracing_on);

void tracing_off(void)
{
    tracer_tracing_off(&global_trace);
}
EXPORT_SYMBOL_GPL(tracing_off);

int tracing_is_on(void)
{
    return tracer_tracing_is_on(&global_trace);
}
EXPORT_SYMBOL_GPL(tracing_is_on);

void disable_trace_on_warning(void)
{
    if (__disable_trace_on_warning)
        tracing_off();
}

int tracing_is_enabled(void)
{
    // Pairs with the write barriers in tracer_tracing_on and tracer_tracing_off. It reads the
    // mirrored flag and leaves the ring buffer alone, so it is cheap, while tracing_is_on asks the
    // buffer itself.
    smp_rmb();
    return !global_trace.buffer_disabled;
}

int tracing_is_disabled(void)
{
    return tracing_disabled ? 1 : 0;
}

void tracing_stop(void)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&global_trace.start_lock, flags);
    if (global_trace.stop_count++ == 0) {
        // Lock order is start_lock, then ftrace_max_lock. The count is raised before the inner
        // lock is taken, which update_max_tr relies on: it tests the count again under that lock
        // and so cannot exchange buffers that have just been stopped. Holding it also ensures that
        // two different buffers are disabled, not one twice.
        raw_spin_lock(&ftrace_max_lock);
        if (global_trace.trace_buffer.buffer)
            ring_buffer_record_disable(global_trace.trace_buffer.buffer);
        if (global_trace.max_buffer.buffer)
            ring_buffer_record_disable(global_trace.max_buffer.buffer);
        raw_spin_unlock(&ftrace_max_lock);
    }
    raw_spin_unlock_irqrestore(&global_trace.start_lock, flags);
}

void tracing_start(void)
{
    if (tracing_disabled)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&global_trace.start_lock, flags);
    // Both buffers are enabled together when the last stop is undone. As they were disabled
    // together and no exchange runs while the count is above zero, each gets back exactly the one
    // disable it was given.
    if (--global_trace.stop_count == 0) {
        raw_spin_lock(&ftrace_max_lock);
        if (global_trace.trace_buffer.buffer)
            ring_buffer_record_enable(global_trace.trace_buffer.buffer);
        if (global_trace.max_buffer.buffer)
            ring_buffer_record_enable(global_trace.max_buffer.buffer);
        raw_spin_unlock(&ftrace_max_lock);
    } else if (global_trace.stop_count < 0) {
        WARN_ON_ONCE(1);
        global_trace.stop_count = 0;
    }
    raw_spin_unlock_irqrestore(&global_trace.start_lock, flags);
}

int is_tracing_stopped(void)
{
    return global_trace.stop_count;
}

// Under interrupts off and the mask mutex.
void tracing_cpumask_apply(struct trace_array *tr, const struct cpumask *mask)
{
    raw_spin_lock(&ftrace_max_lock);
    int cpu;
    // Acts just on CPUs whose bit changes, since the disable counts nest and a repeated increment
    // would need a second decrement. With an old mask of CPUs 0 and 1 and a new one of 1 and 2,
    // CPU 0 is disabled, CPU 2 enabled and CPU 1 left alone. The old mask is read from tr, so the
    // caller must store the new one after this call.
    for_each_cpu (cpu, &tracing_buffer_mask) {
        bool was = cpumask_test_cpu(cpu, &tr->tracing_cpumask);
        bool now = cpumask_test_cpu(cpu, mask);
        if (was && !now) {
            atomic_inc(&per_cpu_ptr(tr->trace_buffer.data, cpu)->disabled);
            ring_buffer_record_disable_cpu(tr->trace_buffer.buffer, cpu);
        } else if (!was && now) {
            atomic_dec(&per_cpu_ptr(tr->trace_buffer.data, cpu)->disabled);
            ring_buffer_record_enable_cpu(tr->trace_buffer.buffer, cpu);
        }
    }
    raw_spin_unlock(&ftrace_max_lock);
}

// --- References, resets, sizes ---------------------------------------------------------------

int trace_array_get(struct trace_array *tr)
{
    mutex_guard g(&trace_types_lock);
    struct trace_array *t;
    // The pointer is compared with the list entries and not followed until it matches, so a caller
    // may pass one whose array has been removed and gets -ENODEV. The lock keeps the array listed
    // until its reference is counted.
    list_for_each_entry (t, &ftrace_trace_arrays, list) {
        if (t == tr) {
            tr->ref++;
            return 0;
        }
    }
    return -ENODEV;
}

void trace_array_put(struct trace_array *tr)
{
    mutex_guard g(&trace_types_lock);
    WARN_ON(!tr->ref);
    tr->ref--;
}

void tracing_reset(struct trace_buffer *buf, int cpu)
{
    // Read once into a local, so that the buffer disabled here is the one reset and enabled below
    // even if tr's buffers are exchanged in between. Reading buf->buffer again could leave one
    // buffer disabled for good.
    struct ring_buffer *buffer = buf->buffer;
    if (!buffer)
        return;
    ring_buffer_record_disable(buffer);
    // Disabling stops new records, and the grace period waits for writers already inside a reserve
    // with preemption off. Resetting without it could clear pages under a record that is still
    // being written. It sleeps, so this cannot be called from atomic context.
    synchronize_sched();
    ring_buffer_reset_cpu(buffer, cpu);
    ring_buffer_record_enable(buffer);
}

void tracing_reset_online_cpus(struct trace_buffer *buf)
{
    struct ring_buffer *buffer = buf->buffer;
    if (!buffer)
        return;
    ring_buffer_record_disable(buffer);
    synchronize_sched();
    // Taken after the grace period and before the reset, with the buffer's own clock, so that
    // start time and later records are on the same scale.
    buf->time_start = ftrace_now_buffer(buf);
    int cpu;
    for_each_online_cpu (cpu)
        ring_buffer_reset_cpu(buffer, cpu);
    ring_buffer_record_enable(buffer);
}

void tracing_reset_all_online_cpus(void)
{
    mutex_guard g(&trace_types_lock);
    struct trace_array *tr;
    list_for_each_entry (tr, &ftrace_trace_arrays, list) {
        // Stopped, a snapshot cannot move a buffer between the two resets
        // and leave it with what was to be cleared.
        tracing_stop_tr(tr);
        tracing_reset_online_cpus(&tr->trace_buffer);
        if (auto hook = READ_ONCE(trace_detail::between_buffers_hook))
            hook(tr);
        tracing_reset_online_cpus(&tr->max_buffer);
        tracing_start_tr(tr);
    }
}

u64 ftrace_now_buffer(struct trace_buffer *buf)
{
    int cpu = raw_smp_processor_id();
    // Before the buffer exists its clock cannot be asked, so the local trace clock stands in.
    if (!buf->buffer)
        return trace_clock_local();
    u64 ts = ring_buffer_time_stamp(buf->buffer, cpu);
    ring_buffer_normalize_time_stamp(buf->buffer, cpu, &ts);
    return ts;
}

u64 ftrace_now(int cpu)
{
    if (!global_trace.trace_buffer.buffer)
        return trace_clock_local();
    u64 ts = ring_buffer_time_stamp(global_trace.trace_buffer.buffer, cpu);
    ring_buffer_normalize_time_stamp(global_trace.trace_buffer.buffer, cpu, &ts);
    return ts;
}

int tracing_resize_ring_buffer(struct trace_array *tr, unsigned long size, int cpu_id)
{
    mutex_guard g(&trace_types_lock);
    // The range is tested before the mask, since cpumask_test_cpu must not be given a number
    // outside the mask. TRACE_PIPE_ALL_CPU is let through first because it is no real CPU number.
    if (cpu_id != TRACE_PIPE_ALL_CPU &&
        (cpu_id < 0 || cpu_id >= nr_cpu_ids || !cpumask_test_cpu(cpu_id, &tracing_buffer_mask)))
        return -EINVAL;
    int ret = __tracing_resize_ring_buffer(tr, size, cpu_id);
    // Whatever the ring buffer reported, the caller sees -ENOMEM; success becomes 0 because the
    // resize result may be a positive size.
    return ret < 0 ? -ENOMEM : 0;
}

int tracing_update_buffers(void)
{
    mutex_guard g(&trace_types_lock);
    // Tested under the lock, so of two first users one grows the buffers and the other finds the
    // work done.
    if (ring_buffer_expanded)
        return 0;
    return __tracing_resize_ring_buffer(&global_trace, trace_buf_size, TRACE_PIPE_ALL_CPU);
}

int trace_array_alloc_buffers(struct trace_array *tr, unsigned long size)
{
    int ret = allocate_trace_buffer(tr, &tr->trace_buffer, size);
    if (ret)
        return ret;
    // The max buffer is created even when no snapshot was asked for, at the ring buffer's minimum.
    // Later code can then grow it by a resize and need not handle a missing buffer.
    ret = allocate_trace_buffer(tr, &tr->max_buffer, allocate_snapshot ? size : 1);
    if (WARN_ON(ret)) {
        free_trace_buffer(&tr->trace_buffer);
        return -ENOMEM;
    }
    tr->allocated_snapshot = allocate_snapshot;
    // Only the boot request is honoured, and only for the first array.
    allocate_snapshot = false;
    return 0;
}

void trace_array_free_buffers(struct trace_array *tr)
{
    free_trace_buffer(&tr->trace_buffer);
    free_trace_buffer(&tr->max_buffer);
}

// --- Tracer registry and selection ------------------------------------------------------------

static int tracing_set_tracer_locked(const char *buf);

int register_tracer(struct tracer *type)
{
    if (!type->name) {
        pr_info("Tracer must have a name\n");
        return -1;
    }
    if (strlen(type->name) >= MAX_TRACER_SIZE) {
        pr_info("Tracer has a name longer than %d\n", MAX_TRACER_SIZE);
        return -1;
    }
    // Held to the end, through the start of a boot tracer. That is why the locked variant of the
    // selection is called below; tracing_set_tracer would take the same mutex again and hang.
    mutex_guard g(&trace_types_lock);
    tracing_selftest_running = true;
    for (struct tracer *t = trace_types; t; t = t->next) {
        if (strcmp(type->name, t->name) == 0) {
            pr_info("Tracer %s already registered\n", type->name);
            tracing_selftest_running = false;
            return -1;
        }
    }
    // Missing callbacks and option tables are filled with defaults, so the option code can call
    // set_flag and follow flags without testing them. Tracers without flags share
    // dummy_tracer_flags, whose opts stays null; the loop in trace_set_options tests for that.
    if (!type->set_flag)
        type->set_flag = dummy_set_flag;
    if (!type->flags)
        type->flags = &dummy_tracer_flags;
    else if (!type->flags->opts)
        type->flags->opts = dummy_tracer_opt;
    if (!type->wait_pipe)
        type->wait_pipe = default_wait_pipe;
    type->next = trace_types;
    trace_types = type;
    tracing_selftest_running = false;

    // A tracer named by ftrace= can be started no earlier than its registration. Clearing the name
    // keeps clear_boot_tracer from reporting it as missing, and the selftests are turned off
    // because they would disturb the trace now being recorded.
    if (default_bootup_tracer &&
        strncmp(default_bootup_tracer, type->name, MAX_TRACER_SIZE) == 0) {
        pr_info("Starting tracer '%s'\n", type->name);
        tracing_set_tracer_locked(type->name);
        default_bootup_tracer = nullptr;
        tracing_selftest_disabled = true;
    }
    return 0;
}

struct tracer *trace_types_first(void)
{
    return trace_types;
}

static int tracing_set_tracer_locked(const char *buf)
{
    struct trace_array *tr = &global_trace;
    // First real use of tracing: the buffers grow from the minimum before a tracer starts. If that
    // fails, the current tracer has not been touched yet and stays as it was.
    if (!ring_buffer_expanded) {
        int ret = __tracing_resize_ring_buffer(tr, trace_buf_size, TRACE_PIPE_ALL_CPU);
        if (ret < 0)
            return ret;
    }
    struct tracer *t;
    for (t = trace_types; t; t = t->next)
        if (strcmp(t->name, buf) == 0)
            break;
    if (!t)
        return -EINVAL;
    if (t == tr->current_trace)
        return 0;

    // The old tracer is marked off and reset before anything is taken from it. use_max_tr is saved
    // next because current_trace is about to be replaced.
    tr->current_trace->enabled = false;
    if (tr->current_trace->reset)
        tr->current_trace->reset(tr);
    bool had_max_tr = tr->current_trace->use_max_tr;
    // nop_trace stands in while neither tracer is ready. A late update_max_tr that finds the spare
    // buffer gone during this time accepts it without a warning, as its check exempts nop_trace.
    tr->current_trace = &nop_trace;

    // Only a spare buffer the old tracer owned goes: one that user space
    // or a snapshot trigger asked for stays across tracers that do not
    // use it (a trigger's snapshot would else turn tracing off).
    if (had_max_tr && !t->use_max_tr && tr->allocated_snapshot)
        free_snapshot(tr);
    trace_destroy_tracer_options();
    trace_create_tracer_options(t);

    int ret = 0;
    // The spare buffer has to match the main one CPU by CPU before it may be exchanged with it, so
    // it is resized to the recorded sizes first and flagged as allocated after. init, which may
    // start exchanges, runs later still.
    if (t->use_max_tr && !tr->allocated_snapshot) {
        ret = resize_buffer_duplicate_size(tr->max_buffer.buffer, &tr->max_buffer,
                                           &tr->trace_buffer, TRACE_PIPE_ALL_CPU);
        if (ret >= 0)
            set_snapshot_allocated(tr, true);
    }
    if (ret >= 0 && t->init) {
        tracing_reset_online_cpus(&tr->trace_buffer);
        ret = t->init(tr);
    }
    if (ret) {
        // nop stays current: its option files come back.
        trace_destroy_tracer_options();
        trace_create_tracer_options(&nop_trace);
        return ret;
    }
    tr->current_trace = t;
    tr->current_trace->enabled = true;
    return 0;
}

int tracing_set_tracer(const char *buf)
{
    mutex_guard g(&trace_types_lock);
    return tracing_set_tracer_locked(buf);
}

// --- Options -----------------------------------------------------------------------------------

const char *const trace_options[] = {
    "print-parent", "sym-offset",     "sym-addr",       "verbose",
    "raw",          "hex",            "bin",            "block",
    "stacktrace",   "trace_printk",   "ftrace_preempt", "branch",
    "annotate",     "userstacktrace", "sym-userobj",    "printk-msg-only",
    "context-info", "latency-format", "sleep-time",     "graph-time",
    "record-cmd",   "overwrite",      "disable_on_free", "irq-info",
    "markers",      "function-trace", nullptr,
};

int trace_keep_overwrite(struct tracer *tracer, u32 mask, int set)
{
    // A tracer's flag_changed callback can use this to refuse clearing overwrite while it is
    // enabled. Setting the option, or changing another one, is allowed.
    if (tracer->enabled && (mask & TRACE_ITER_OVERWRITE) && !set)
        return -1;
    return 0;
}

int set_tracer_flag(struct trace_array *tr, unsigned int mask, int enabled)
{
    // mask is expected to hold a single bit. An unchanged option returns here, so the side effects
    // below run on real transitions and are not repeated.
    if (!!(trace_flags & mask) == !!enabled)
        return 0;
    // The tracer is asked before trace_flags changes, so a refusal leaves nothing to undo.
    if (tr->current_trace->flag_changed &&
        tr->current_trace->flag_changed(tr->current_trace, mask, !!enabled))
        return -EINVAL;
    if (enabled)
        trace_flags |= mask;
    else
        trace_flags &= ~mask;
    if (mask == TRACE_ITER_RECORD_CMD)
        trace_event_enable_cmd_record(enabled);
    if (mask == TRACE_ITER_OVERWRITE) {
        struct ring_buffer *rb[2];
        // Both pointers are taken as one pair, so each buffer is changed once even if they trade
        // places before the second call. Reading them one by one could switch the same buffer
        // twice and leave the other in the old mode.
        trace_array_ring_buffers(tr, rb);
        if (rb[0])
            ring_buffer_change_overwrite(rb[0], enabled);
        if (auto hook = READ_ONCE(trace_detail::between_buffers_hook))
            hook(tr);
        if (rb[1])
            ring_buffer_change_overwrite(rb[1], enabled);
    }
    if (mask == TRACE_ITER_PRINTK)
        trace_printk_control(enabled);
    return 0;
}

int trace_set_options(struct trace_array *tr, char *option)
{
    char *cmp = strim(option);
    int neg = 0;
    // The prefix turns an option off: "nooverwrite" becomes neg = 1 with "overwrite" left to look
    // up. That name is entry 21, so set_tracer_flag gets the mask 1 << 21 with enabled = 0.
    if (strncmp(cmp, "no", 2) == 0) {
        neg = 1;
        cmp += 2;
    }
    mutex_guard g(&trace_types_lock);
    // The position in trace_options is the bit number in trace_flags, so the table must keep the
    // order of the TRACE_ITER bits. Core options are searched first, and a tracer option of the
    // same name would not be reached.
    for (int i = 0; trace_options[i]; i++) {
        if (strcmp(cmp, trace_options[i]) == 0)
            return set_tracer_flag(tr, 1u << i, !neg);
    }
    struct tracer *trace = tr->current_trace;
    struct tracer_flags *tflags = trace->flags;
    for (struct tracer_opt *opts = tflags->opts; opts && opts->name; opts++) {
        if (strcmp(cmp, opts->name) == 0)
            return __set_tracer_option(trace, tflags, opts, neg);
    }
    return -EINVAL;
}

int __set_tracer_option(struct tracer *trace, struct tracer_flags *tflags,
                        struct tracer_opt *opts, int neg)
{
    // set_flag sees the old value and may refuse with a non-zero result; val is updated after it
    // agrees, so the stored bits match what the tracer accepted.
    int ret = trace->set_flag(tflags->val, opts->bit, !neg);
    if (ret)
        return ret;
    if (neg)
        tflags->val &= ~opts->bit;
    else
        tflags->val |= opts->bit;
    return 0;
}

// --- Snapshot --------------------------------------------------------------------------------

} // extern "C"

namespace {

// Under ftrace_max_lock with interrupts off, the spare buffer allocated.
void swap_max_tr_locked(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
    // Just the ring buffer pointers trade places. The per-CPU data stays with its side, which is
    // why the details of the latency are copied from the main side to the max side below.
    struct ring_buffer *buf = tr->trace_buffer.buffer;
    tr->trace_buffer.buffer = tr->max_buffer.buffer;
    tr->max_buffer.buffer = buf;

    struct trace_array_cpu *data = per_cpu_ptr(tr->trace_buffer.data, cpu);
    struct trace_array_cpu *max_data = per_cpu_ptr(tr->max_buffer.data, cpu);
    tr->max_buffer.cpu = cpu;
    tr->max_buffer.time_start = data->preempt_timestamp;
    max_data->saved_latency = tracing_max_latency;
    max_data->critical_start = data->critical_start;
    max_data->critical_end = data->critical_end;
    memcpy(max_data->comm, tsk->comm, sizeof(max_data->comm));
    max_data->pid = tsk->pid;
    max_data->uid = tsk == current ? current_uid() : task_uid(tsk);
    // Turns the static priority back into a nice value. If MAX_RT_PRIO is 100, a static_prio of
    // 120 gives 0 and 130 gives 10; a negative nice value wraps in the unsigned field and must be
    // read back as signed.
    max_data->nice = (unsigned long)(tsk->static_prio - 20 - MAX_RT_PRIO);
    max_data->policy = tsk->policy;
    max_data->rt_priority = tsk->rt_priority;
}

} // namespace

extern "C" {

void update_max_tr(struct trace_array *tr, struct task_struct *tsk, int cpu)
{
    if (tr->stop_count)
        return;
    // The lock below is taken without disabling interrupts, so the caller must have done it. An
    // interrupt handler on this CPU that wanted ftrace_max_lock would otherwise spin on its own
    // holder.
    WARN_ON_ONCE(!irqs_disabled());
    if (auto hook = READ_ONCE(trace_detail::before_exchange_hook))
        hook(tr);
    raw_spin_lock(&ftrace_max_lock);
    // Again under the lock: a stop counts before it takes the lock, so a
    // stop that began meanwhile (a reader's) is seen and its buffers stay.
    if (tr->stop_count) {
        raw_spin_unlock(&ftrace_max_lock);
        return;
    }
    if (!tr->allocated_snapshot) {
        raw_spin_unlock(&ftrace_max_lock);
        WARN_ON_ONCE(tr->current_trace != &nop_trace);
        return;
    }
    swap_max_tr_locked(tr, tsk, cpu);
    raw_spin_unlock(&ftrace_max_lock);
    // Done after the unlock, which keeps the section under the raw lock short. It saves the task's
    // name so that its pid can be shown with a name when the snapshot is read.
    tracing_record_cmdline(tsk);
}

// Under trace_types_lock. Not a request that keeps the buffer: for a
// command that may still be refused, so that two refused ones at once do
// not keep it for each other.
int tracing_alloc_snapshot_tentative(struct trace_array *tr)
{
    if (tr->allocated_snapshot)
        return 0;
    // Sizes are copied from the main buffer first and the flag is set last. On failure the flag
    // stays clear, so no exchange can pick up a buffer that was resized for some CPUs and not for
    // others.
    int ret = resize_buffer_duplicate_size(tr->max_buffer.buffer, &tr->max_buffer,
                                           &tr->trace_buffer, TRACE_PIPE_ALL_CPU);
    if (ret < 0)
        return ret;
    set_snapshot_allocated(tr, true);
    return 0;
}

// Under trace_types_lock. Every call counts as a request for the buffer,
// also when it is there already.
int tracing_alloc_snapshot_instance(struct trace_array *tr)
{
    tr->snapshot_changes++;
    return tracing_alloc_snapshot_tentative(tr);
}

void tracing_free_snapshot_instance(struct trace_array *tr)
{
    if (tr->allocated_snapshot)
        free_snapshot(tr);
}

void tracing_snapshot(void)
{
    struct trace_array *tr = &global_trace;
    // An NMI can interrupt the holder of ftrace_max_lock on the same CPU, and waiting for the lock
    // here would then never end.
    if (in_nmi()) {
        trace_puts("*** SNAPSHOT CALLED FROM NMI CONTEXT ***\n");
        trace_puts("*** snapshot is being ignored        ***\n");
        return;
    }
    // The test and the exchange are one step against a free on another CPU.
    bool allocated, latency = false, swapped = false;
    {
        raw_spin_guard_irqsave g(&ftrace_max_lock);
        allocated = tr->allocated_snapshot;
        if (allocated)
            latency = tr->current_trace->use_max_tr;
        // A snapshot while tracing is stopped is skipped without a message, because a reader may
        // be relying on the buffers staying in place. A latency tracer owns the spare buffer for
        // its maximum, so it is left alone as well.
        swapped = allocated && !latency && !tr->stop_count;
        if (swapped)
            swap_max_tr_locked(tr, current, smp_processor_id());
    }
    // The outcome is acted on outside the guarded block, so messages are written with the lock
    // released. When no buffer was allocated, recording is turned off so that the main buffer
    // keeps what the snapshot was meant to save.
    if (!allocated) {
        trace_puts("*** SNAPSHOT NOT ALLOCATED ***\n");
        trace_puts("*** stopping trace here!   ***\n");
        tracing_off();
        return;
    }
    if (latency) {
        trace_puts("*** LATENCY TRACER ACTIVE ***\n");
        trace_puts("*** Can not use snapshot (sorry) ***\n");
        return;
    }
    if (swapped)
        tracing_record_cmdline(current);
}
EXPORT_SYMBOL_GPL(tracing_snapshot);

int tracing_alloc_snapshot(void)
{
    mutex_guard g(&trace_types_lock);
    int ret = tracing_alloc_snapshot_instance(&global_trace);
    WARN_ON(ret < 0);
    return ret;
}
EXPORT_SYMBOL_GPL(tracing_alloc_snapshot);

// Takes trace_types_lock and may resize buffers, so it must be called where sleeping is allowed.
// tracing_snapshot alone suits atomic context once the buffer has been allocated.
void tracing_snapshot_alloc(void)
{
    if (tracing_alloc_snapshot() < 0)
        return;
    tracing_snapshot();
}
EXPORT_SYMBOL_GPL(tracing_snapshot_alloc);

} // extern "C"

// --- Start-up and boot options ----------------------------------------------------------------

extern "C" {

static int trace_die_handler(struct notifier_block *self, unsigned long val, void *data)
{
    // The setting doubles as the dump mode, with 0 meaning no dump. Other die events pass by, and
    // NOTIFY_OK lets the remaining handlers run.
    if (val == DIE_OOPS && ftrace_dump_on_oops)
        ftrace_dump(static_cast<enum ftrace_dump_mode>(ftrace_dump_on_oops));
    return NOTIFY_OK;
}

static int trace_panic_handler(struct notifier_block *self, unsigned long ev, void *unused)
{
    if (ftrace_dump_on_oops)
        ftrace_dump(static_cast<enum ftrace_dump_mode>(ftrace_dump_on_oops));
    return NOTIFY_OK;
}

} // extern "C"

namespace {

struct notifier_block trace_die_notifier = {
    .notifier_call = trace_die_handler,
    .next = nullptr,
    .priority = 200,
};

struct notifier_block trace_panic_notifier = {
    .notifier_call = trace_panic_handler,
    .next = nullptr,
    .priority = 150,
};

} // namespace

extern "C" {

static int __init set_cmdline_ftrace(char *str)
{
    strlcpy(bootup_tracer_buf, str, MAX_TRACER_SIZE);
    default_bootup_tracer = bootup_tracer_buf;
    // With a tracer wanted from boot, tracer_alloc_buffers creates the buffers at full size at
    // once and no later growth is needed.
    ring_buffer_expanded = true;
    return 1;
}
__setup("ftrace=", set_cmdline_ftrace);

// Bare, "=" with nothing after it, or "=orig_cpu"; other values leave it off.
static int __init set_ftrace_dump_on_oops(char *str)
{
    // The increment steps over the "=", so the second test looks at the first character of the
    // value. For a bare parameter the first test is already true and the byte after the terminator
    // is not read.
    if (*str++ != '=' || !*str) {
        ftrace_dump_on_oops = DUMP_ALL;
        return 1;
    }
    if (!strcmp("orig_cpu", str)) {
        ftrace_dump_on_oops = DUMP_ORIG;
        return 1;
    }
    return 0;
}
__setup("ftrace_dump_on_oops", set_ftrace_dump_on_oops);

static int __init stop_trace_on_warning(char *str)
{
    __disable_trace_on_warning = 1;
    return 1;
}
__setup("traceoff_on_warning=", stop_trace_on_warning);

static int __init boot_alloc_snapshot(char *str)
{
    // Makes the max buffer as large as the main one from the start. Expanding is requested too,
    // since the full size applies at allocation just when ring_buffer_expanded is set.
    allocate_snapshot = true;
    ring_buffer_expanded = true;
    return 1;
}
__setup("alloc_snapshot", boot_alloc_snapshot);

static int __init set_tracing_thresh(char *str)
{
    unsigned long threshold;
    if (!str || kstrtoul(str, 0, &threshold) < 0)
        return 0;
    // Stored in nanoseconds: a threshold that does not fit is refused, as
    // the tracing_thresh file refuses it, not wrapped to a shorter one.
    if (threshold > ULONG_MAX / 1000)
        return 0;
    // The parameter is in microseconds: tracing_thresh=100 is stored as 100000.
    tracing_thresh = threshold * 1000;
    return 1;
}
__setup("tracing_thresh=", set_tracing_thresh);

static int __init set_buf_size(char *str)
{
    if (!str)
        return 0;
    // memparse accepts size suffixes, so trace_buf_size=4M gives 4194304. This does not mark the
    // buffer as expanded; the size takes effect on first use, or at allocation if another boot
    // parameter asked for that.
    unsigned long long buf_size = memparse(str, &str);
    // A size past a long would be cut to its low bits, not refused.
    if (buf_size == 0 || buf_size > ULONG_MAX)
        return 0;
    trace_buf_size = (unsigned long)buf_size;
    return 1;
}
__setup("trace_buf_size=", set_buf_size);

static int __init set_trace_boot_options(char *str)
{
    strlcpy(trace_boot_options_buf, str, MAX_TRACER_SIZE);
    trace_boot_options = trace_boot_options_buf;
    return 0;
}
__setup("trace_options=", set_trace_boot_options);

static int __init tracer_alloc_buffers(void)
{
    if (trace_printk_has_builtin_formats())
        trace_printk_init_buffers();
    // Filled before any trace array is allocated, because allocate_trace_buffer and the resize
    // helpers walk this mask. It holds the possible CPUs, so one that comes online later already
    // has its entries field.
    cpumask_copy(&tracing_buffer_mask, cpu_possible_mask);
    cpumask_copy(&global_trace.tracing_cpumask, cpu_all_mask);
    raw_spin_lock_init(&global_trace.start_lock);
    global_trace.current_trace = &nop_trace;
    INIT_LIST_HEAD(&global_trace.systems);
    INIT_LIST_HEAD(&global_trace.events);

    unsigned long ring_buf_size = ring_buffer_expanded ? trace_buf_size : 1;
    temp_buffer = ring_buffer_alloc(PAGE_SIZE, RB_FL_OVERWRITE);
    if (!temp_buffer || trace_array_alloc_buffers(&global_trace, ring_buf_size) < 0) {
        if (temp_buffer)
            ring_buffer_free(temp_buffer);
        temp_buffer = nullptr;
        printk(KERN_ERR "tracer: failed to allocate ring buffer!\n");
        WARN_ON(1);
        return -ENOMEM;
    }
    // Recording was switched off before there was a buffer to tell. The flag remembered it, and
    // calling tracing_off again now applies it to the ring buffer.
    if (global_trace.buffer_disabled)
        tracing_off();
    trace_init_cmdlines();
    // nop_trace comes first in the registry, so selection by name can return to it. The call takes
    // trace_types_lock itself, as trace_set_options does below, so this function must not hold it.
    register_tracer(&nop_trace);
    tracing_disabled = 0;
    atomic_notifier_chain_register(&panic_notifier_list, &trace_panic_notifier);
    register_die_notifier(&trace_die_notifier);
    global_trace.flags = TRACE_ARRAY_FL_GLOBAL;
    list_add(&global_trace.list, &ftrace_trace_arrays);

    // strsep cuts the string at each comma and sets the pointer to null after the last piece,
    // which ends the loop. "nooverwrite,stacktrace" takes two passes. This waits until the buffers
    // and the current tracer are in place, since setting an option may act on both.
    while (trace_boot_options) {
        char *option = strsep(&trace_boot_options, ",");
        trace_set_options(&global_trace, option);
    }
    return 0;
}
early_initcall(tracer_alloc_buffers);

static int __init clear_boot_tracer(void)
{
    // Still set means no tracer of that name registered during the initcalls. Clearing it here
    // also keeps a tracer registered later from starting on its own.
    if (!default_bootup_tracer)
        return 0;
    pr_info("ftrace bootup tracer '%s' not registered.\n", default_bootup_tracer);
    default_bootup_tracer = nullptr;
    return 0;
}
late_initcall(clear_boot_tracer);

} // extern "C"
