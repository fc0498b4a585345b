// The nop tracer, every array's default, and the context-switch and
// wake-up probes that keep the command-name cache filled and, for tracers
// that ask, write switch and wake-up records.
#include <tovra/trace.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <trace/events/sched.h>

extern "C" {

// Feeds the command-name cache from the scheduler tracepoints, writes switch and wake-up records
// into a trace array's ring buffer, and supplies a tracer that does no tracing of its own. Users
// are counted twice: sched_ref decides whether the probes are attached, tracer_enabled whether
// they also write records into ctx_trace. Both counts change under sched_register_mutex, while the
// probes read them without a lock. A user that wants records needs ctx_trace set before it starts,
// and a start must be paired with its stop. The probes hand their tasks to ctx_record, which
// reserves, fills, filters and commits one entry.
struct trace_array *ctx_trace;
int sched_ref;                   // users of the probes

} // extern "C"

namespace {

int tracer_enabled;              // users that want records

} // namespace

extern "C" {

DEFINE_MUTEX(sched_register_mutex);

} // extern "C"

namespace {

enum { TRACE_NOP_OPT_ACCEPT = 0x1, TRACE_NOP_OPT_REFUSE = 0x2 };

} // namespace

extern "C" {

// The entry with the null name ends the list.
struct tracer_opt nop_opts[] = {
    { TRACER_OPT(test_nop_accept, TRACE_NOP_OPT_ACCEPT) },
    { TRACER_OPT(test_nop_refuse, TRACE_NOP_OPT_REFUSE) },
    { nullptr, 0 },
};

struct tracer_flags nop_flags = { .val = 0, .opts = nop_opts };

// Only remembers the array. No probe is attached here, so choosing this tracer does not by itself
// produce switch records.
static int nop_trace_init(struct trace_array *tr)
{
    ctx_trace = tr;
    return 0;
}

static void nop_trace_reset(struct trace_array *tr)
{
}

// Shows both answers to an option change: 0 accepts it and -EINVAL refuses it. A bit that is
// neither option is accepted without a message.
static int nop_set_flag(u32 old_flags, u32 bit, int set)
{
    if (bit == TRACE_NOP_OPT_ACCEPT) {
        printk(KERN_DEBUG "nop_test_accept flag set to %d: we accept."
                          " Now cat trace_options to see the result\n",
               set);
        return 0;
    }
    if (bit == TRACE_NOP_OPT_REFUSE) {
        printk(KERN_DEBUG "nop_test_refuse flag set to %d: we refuse."
                          "Now cat trace_options to see the result\n",
               set);
        return -EINVAL;
    }
    return 0;
}

} // extern "C"

namespace {

// Clears bit 31 of the preempt count, so 0x80000002 is recorded as 2.
int writer_pc()
{
    return (int)((unsigned)preempt_count() & ~0x80000000u);
}

} // namespace

extern "C" {

static void probe_sched_switch(void *ignore, struct task_struct *prev, struct task_struct *next)
{
    // The last stop drops the count to zero before it detaches the probes, so a late call can
    // still arrive here and must do nothing.
    if (unlikely(!READ_ONCE(sched_ref)))
        return;
    // Names are cached before the tracer_enabled test, because users that want only the cache
    // never raise that count.
    tracing_record_cmdline(prev);
    tracing_record_cmdline(next);
    if (!READ_ONCE(tracer_enabled))
        return;
    struct trace_array *tr = READ_ONCE(ctx_trace);
    if (!tr)
        return;
    int pc = writer_pc();
    unsigned long flags;
    // With interrupts off the task cannot move to another CPU between the disabled test and the
    // write. flags keeps the interrupt state from before this call, which is what the record
    // should show.
    local_irq_save(flags);
    if (!atomic_read(&per_cpu_ptr(tr->trace_buffer.data, raw_smp_processor_id())->disabled))
        tracing_sched_switch_trace(tr, prev, next, flags, pc);
    local_irq_restore(flags);
}

static void probe_sched_wakeup(void *ignore, struct task_struct *wakee, int success)
{
    if (unlikely(!READ_ONCE(sched_ref)))
        return;
    // Only the waker's name is cached here. The woken task's name is picked up by
    // probe_sched_switch once it is switched in.
    tracing_record_cmdline(current);
    if (!READ_ONCE(tracer_enabled))
        return;
    struct trace_array *tr = READ_ONCE(ctx_trace);
    if (!tr)
        return;
    int pc = writer_pc();
    unsigned long flags;
    local_irq_save(flags);
    if (!atomic_read(&per_cpu_ptr(tr->trace_buffer.data, raw_smp_processor_id())->disabled))
        tracing_sched_wakeup_trace(tr, wakee, current, flags, pc);
    local_irq_restore(flags);
}

} // extern "C"

namespace {

// Attaches all the probes or none. The labels fall through in reverse order: if the switch probe
// fails, both wake-up probes are removed; if the new-task probe fails, only the first one is.
int tracing_sched_register()
{
    int ret = register_trace_sched_wakeup(probe_sched_wakeup, nullptr);
    if (ret) {
        pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup\n");
        return ret;
    }
    ret = register_trace_sched_wakeup_new(probe_sched_wakeup, nullptr);
    if (ret) {
        pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup_new\n");
        goto fail_deprobe;
    }
    ret = register_trace_sched_switch(probe_sched_switch, nullptr);
    if (ret) {
        pr_info("sched trace: Couldn't activate tracepoint probe to kernel_sched_switch\n");
        goto fail_deprobe_wake_new;
    }
    return ret;
fail_deprobe_wake_new:
    unregister_trace_sched_wakeup_new(probe_sched_wakeup, nullptr);
fail_deprobe:
    unregister_trace_sched_wakeup(probe_sched_wakeup, nullptr);
    return ret;
}

void tracing_sched_unregister()
{
    unregister_trace_sched_switch(probe_sched_switch, nullptr);
    unregister_trace_sched_wakeup_new(probe_sched_wakeup, nullptr);
    unregister_trace_sched_wakeup(probe_sched_wakeup, nullptr);
}

} // namespace

extern "C" {

static void tracing_start_sched_switch()
{
    mutex_guard g(&sched_register_mutex);
    // The count is already 1 when the first user attaches the probes, so one that fires at once
    // passes its sched_ref test.
    if (!(sched_ref++))
        tracing_sched_register();
}

static void tracing_stop_sched_switch()
{
    mutex_guard g(&sched_register_mutex);
    if (!(--sched_ref))
        tracing_sched_unregister();
}

} // extern "C"

extern "C" {

struct tracer nop_trace = {
    .name = "nop",
    .init = nop_trace_init,
    .reset = nop_trace_reset,
    .wait_pipe = poll_wait_pipe,
    .set_flag = nop_set_flag,
    .flags = &nop_flags,
};

} // extern "C"

namespace {

// One switch or wake-up record: "prev" leaves (or wakes), "next" enters
// (or is woken).
void ctx_record(struct trace_array *tr, int type, struct task_struct *prev,
                struct task_struct *next, unsigned long flags, int pc)
{
    struct ring_buffer *buffer = tr->trace_buffer.buffer;
    struct ring_buffer_event *event =
        trace_buffer_lock_reserve(buffer, type, sizeof(struct ctx_switch_entry), flags, pc);
    // Without a reservation there is nothing to fill or commit, so the record is dropped.
    if (!event)
        return;
    auto *entry = static_cast<struct ctx_switch_entry *>(ring_buffer_event_data(event));
    // Priorities and states are stored in one byte, so only their low eight bits survive.
    entry->prev_pid = (unsigned)prev->pid;
    entry->prev_prio = (unsigned char)prev->prio;
    entry->prev_state = (unsigned char)prev->state;
    entry->next_pid = (unsigned)next->pid;
    entry->next_prio = (unsigned char)next->prio;
    entry->next_state = (unsigned char)next->state;
    entry->next_cpu = (unsigned)task_cpu(next);
    // Both record types share this layout, but each has its own event call and so its own filter.
    struct ftrace_event_call *call = type == TRACE_CTX ? &event_context_switch : &event_wakeup;
    // A true result means the filter has already discarded the reservation, so it must not be
    // committed as well.
    if (!call_filter_check_discard(call, entry, buffer, event))
        trace_buffer_unlock_commit(buffer, event, flags, pc);
}

} // namespace

extern "C" {

void tracing_sched_switch_trace(struct trace_array *tr, struct task_struct *prev,
                                struct task_struct *next, unsigned long flags, int pc)
{
    ctx_record(tr, TRACE_CTX, prev, next, flags, pc);
}

void tracing_sched_wakeup_trace(struct trace_array *tr, struct task_struct *wakee,
                                struct task_struct *curr, unsigned long flags, int pc)
{
    // The waker takes the "prev" place and the woken task the "next" place, the reverse of this
    // function's parameter order.
    ctx_record(tr, TRACE_WAKE, curr, wakee, flags, pc);
}

void tracing_start_cmdline_record(void)
{
    tracing_start_sched_switch();
}

void tracing_stop_cmdline_record(void)
{
    tracing_stop_sched_switch();
}

void tracing_sched_switch_assign_trace(struct trace_array *tr)
{
    ctx_trace = tr;
}

void tracing_start_sched_switch_record(void)
{
    if (unlikely(!ctx_trace)) {
        WARN_ON(1);
        return;
    }
    // This call takes sched_register_mutex itself, so the guard below may only be taken after it
    // returns.
    tracing_start_sched_switch();
    mutex_guard g(&sched_register_mutex);
    tracer_enabled++;
}

void tracing_stop_sched_switch_record(void)
{
    {
        // The inner block releases the mutex before tracing_stop_sched_switch takes it again.
        // Records are switched off first, then the probe reference is dropped.
        mutex_guard g(&sched_register_mutex);
        tracer_enabled--;
        WARN_ON(tracer_enabled < 0);
    }
    tracing_stop_sched_switch();
}

} // extern "C"
