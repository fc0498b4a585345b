// The console dump of the trace, for oopses, panics and the operator:
// one caller at a time, with every CPU's recording held off meanwhile.
#include <tovra/trace.h>
#include <tovra/atomic.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/watchdog.h>

namespace {

// Static: the dump may run where nothing can be allocated.
struct trace_iterator dump_iter;
atomic_t dump_running;

// At most 1000 characters of the line, at emergency level.
void trace_printk_seq(struct trace_seq *s)
{
    // Leaves room for the terminator: a length of 1200 is cut to 999, and the zero goes to index
    // 999.
    unsigned len = s->len >= 1000 ? 999 : s->len;
    s->buffer[len] = 0;
    printk(KERN_EMERG "%s", reinterpret_cast<const char *>(s->buffer));
    // Empties the sequence so that the next line doesn't start with this one's text.
    trace_seq_init(s);
}

} // namespace

extern "C" {

// Points the iterator at the global trace, covering all CPUs. The flags are only ORed in, so the
// caller must pass a zeroed iterator.
void trace_init_global_iter(struct trace_iterator *iter)
{
    iter->tr = &global_trace;
    iter->trace = global_trace.current_trace;
    iter->cpu_file = TRACE_PIPE_ALL_CPU;
    iter->trace_buffer = &global_trace.trace_buffer;
    if (iter->trace && iter->trace->open)
        iter->trace->open(iter);
    if (iter->trace_buffer->buffer && ring_buffer_overruns(iter->trace_buffer->buffer))
        iter->iter_flags |= TRACE_FILE_ANNOTATE;
    if (trace_clocks[global_trace.clock_id].in_ns)
        iter->iter_flags |= TRACE_FILE_TIME_IN_NS;
}

void ftrace_dump(enum ftrace_dump_mode oops_dump_mode)
{
    // A second caller sees 2, takes its count back and returns without waiting, so an oops raised
    // inside the dump can't block on it or overwrite dump_iter.
    if (atomic_inc_return(&dump_running) != 1) {
        atomic_dec(&dump_running);
        return;
    }
    // Recording is not switched on again at the end of this function; only the per-CPU disabled
    // counts are undone.
    tracing_off();
    unsigned long flags;
    local_irq_save(flags);
    struct trace_iterator *iter = &dump_iter;
    memset(iter, 0, sizeof(*iter));
    trace_init_global_iter(iter);
    int cpu;
    if (global_trace.trace_buffer.data) {
        // disabled is a count, not a flag, so this adds to whatever other holders have set. The
        // loop at out_enable takes it off again under the same condition and mask.
        for_each_cpu (cpu, &tracing_buffer_mask)
            atomic_inc(&per_cpu_ptr(iter->trace_buffer->data, cpu)->disabled);
    }
    // User memory is not to be touched from here.
    unsigned long old_userobj = trace_flags & TRACE_ITER_SYM_USEROBJ;
    trace_flags &= ~TRACE_ITER_SYM_USEROBJ;

    switch (oops_dump_mode) {
    case DUMP_ALL:
        iter->cpu_file = TRACE_PIPE_ALL_CPU;
        break;
    case DUMP_ORIG:
        // Interrupts are off, so the task can't move and this stays the CPU that called for the
        // dump.
        iter->cpu_file = raw_smp_processor_id();
        break;
    case DUMP_NONE:
        // Nothing is printed, but the flag, the counts and dump_running still have to be put back.
        goto out_enable;
    default:
        printk(KERN_EMERG "Bad dumping mode, switching to all CPUs dump\n");
        iter->cpu_file = TRACE_PIPE_ALL_CPU;
    }
    if (!global_trace.trace_buffer.buffer)
        goto out_enable;
    printk(KERN_EMERG "Dumping ftrace buffer:\n");
    {
        int cnt = 0;
        while (!trace_empty(iter)) {
            // The opening rule waits for the first entry, so an empty buffer gets only the message
            // after the loop.
            if (!cnt)
                printk(KERN_EMERG "---------------------------------\n");
            cnt++;
            trace_seq_init(&iter->seq);
            iter->ent = nullptr;
            iter->lost_events = 0;
            iter->leftover = 0;
            iter->iter_flags |= TRACE_FILE_LAT_FMT;
            iter->pos = -1;
            if (trace_find_next_entry_inc(iter) != nullptr) {
                enum print_line_t ret = print_trace_line(iter);
                // Consuming the entry moves the loop towards an empty trace, and a later dump
                // won't print it again.
                if (ret != TRACE_TYPE_NO_CONSUME)
                    trace_consume(iter);
            }
            // Console output with interrupts off can take long enough for the watchdog to report a
            // lockup, so it is reset for each entry.
            touch_nmi_watchdog();
            trace_printk_seq(&iter->seq);
        }
        if (!cnt)
            printk(KERN_EMERG "   (ftrace buffer empty)\n");
        else
            printk(KERN_EMERG "---------------------------------\n");
    }
out_enable:
    // Restores just the saved bit: if it was clear before, this ORs in zero and changes nothing.
    trace_flags |= old_userobj;
    if (global_trace.trace_buffer.data) {
        for_each_cpu (cpu, &tracing_buffer_mask)
            atomic_dec(&per_cpu_ptr(iter->trace_buffer->data, cpu)->disabled);
    }
    // Released only after the last use of dump_iter, since the next caller zeroes it at once.
    atomic_dec(&dump_running);
    local_irq_restore(flags);
}
EXPORT_SYMBOL_GPL(ftrace_dump);

} // extern "C"
