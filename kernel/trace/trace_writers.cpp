// The tracing core's own records: formatted and binary messages, puts,
// marker text from user space, kernel and user stacks, function entries,
// and the cache that maps recorded pids back to command names.
#include <tovra/trace.h>
#include <tovra/trace_events.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fs.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/stacktrace.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>

#define SAVED_CMDLINES 128
#define PID_MAX_DEFAULT_TRACE 0x8000
#define NO_CMDLINE_MAP UINT_MAX

namespace {

struct trace_buffer_struct {
    char buffer[TRACE_BUF_SIZE];
};

// Task, softirq (shares task), hard interrupt and NMI scratch buffers.
struct trace_buffer_struct *trace_percpu_buffer;
struct trace_buffer_struct *trace_percpu_sirq_buffer;
struct trace_buffer_struct *trace_percpu_irq_buffer;
struct trace_buffer_struct *trace_percpu_nmi_buffer;
bool buffers_allocated;

struct ftrace_stack {
    unsigned long calls[FTRACE_STACK_MAX_ENTRIES];
};

DEFINE_PER_CPU(struct ftrace_stack, ftrace_stack);
DEFINE_PER_CPU(int, ftrace_stack_reserve);
DEFINE_PER_CPU(int, user_stack_count);

} // namespace

extern "C" {

DEFINE_PER_CPU(bool, trace_cmdline_save);

// Saved command names; written only under a successful try-lock.
unsigned map_pid_to_cmdline[PID_MAX_DEFAULT_TRACE + 1];
unsigned map_cmdline_to_pid[SAVED_CMDLINES];
char saved_cmdlines[SAVED_CMDLINES][TASK_COMM_LEN];
int cmdline_idx;
arch_spinlock_t trace_cmdline_lock = __ARCH_SPIN_LOCK_UNLOCKED;

} // extern "C"

namespace {

char *get_trace_buf()
{
    struct trace_buffer_struct *percpu_buffer;
    unsigned pc = (unsigned)preempt_count();
    if (pc & NMI_MASK)
        percpu_buffer = trace_percpu_nmi_buffer;
    else if (pc & HARDIRQ_MASK)
        percpu_buffer = trace_percpu_irq_buffer;
    else
        percpu_buffer = trace_percpu_buffer;
    if (!percpu_buffer)
        return nullptr;
    return this_cpu_ptr(&percpu_buffer->buffer[0]);
}

int writer_pc()
{
    return (int)((unsigned)preempt_count() & ~0x80000000u);
}

} // namespace

extern "C" {

atomic_t trace_record_cmdline_disabled;

void trace_cmdline_save_mark(void)
{
    __this_cpu_write(trace_cmdline_save, true);
}

// --- Stacks ------------------------------------------------------------------------------

static void __ftrace_trace_stack(struct ring_buffer *buffer, unsigned long flags, int skip,
                                 int pc, struct pt_regs *regs)
{
    if (!buffer)
        return;
    struct stack_trace trace = {};
    int use_stack;
    int size = FTRACE_STACK_ENTRIES;
    trace.skip = skip;

    preempt_disable_notrace();
    use_stack = __this_cpu_inc_return(ftrace_stack_reserve);
    // Interrupts set the counter too: only the outermost uses the scratch.
    barrier();
    if (use_stack == 1) {
        trace.entries = this_cpu_ptr(&ftrace_stack)->calls;
        trace.max_entries = FTRACE_STACK_MAX_ENTRIES;
        if (regs)
            save_stack_trace_regs(regs, &trace);
        else
            save_stack_trace(&trace);
        if ((int)trace.nr_entries > size)
            size = (int)trace.nr_entries;
    } else {
        use_stack = 0;
    }
    unsigned long len = sizeof(struct stack_entry) - sizeof(unsigned long) * FTRACE_STACK_ENTRIES +
                        sizeof(unsigned long) * (unsigned)size;
    struct ring_buffer_event *event =
        trace_buffer_lock_reserve(buffer, TRACE_STACK, len, flags, pc);
    if (event) {
        auto *entry = static_cast<struct stack_entry *>(ring_buffer_event_data(event));
        memset(&entry->caller, 0, sizeof(unsigned long) * (unsigned)size);
        if (use_stack) {
            memcpy(&entry->caller, trace.entries, sizeof(unsigned long) * trace.nr_entries);
        } else {
            trace.max_entries = FTRACE_STACK_ENTRIES;
            trace.entries = entry->caller;
            if (regs)
                save_stack_trace_regs(regs, &trace);
            else
                save_stack_trace(&trace);
        }
        entry->size = (int)trace.nr_entries;
        if (!call_filter_check_discard(&event_kernel_stack, entry, buffer, event))
            __buffer_unlock_commit(buffer, event);
    }
    barrier();
    __this_cpu_dec(ftrace_stack_reserve);
    preempt_enable_notrace();
}

void ftrace_trace_stack(struct ring_buffer *buffer, unsigned long flags, int skip, int pc)
{
    if (!(trace_flags & TRACE_ITER_STACKTRACE))
        return;
    __ftrace_trace_stack(buffer, flags, skip, pc, nullptr);
}

void ftrace_trace_stack_regs(struct ring_buffer *buffer, unsigned long flags, int skip, int pc,
                             struct pt_regs *regs)
{
    if (!(trace_flags & TRACE_ITER_STACKTRACE))
        return;
    __ftrace_trace_stack(buffer, flags, skip, pc, regs);
}

void __trace_stack(struct trace_array *tr, unsigned long flags, int skip, int pc)
{
    __ftrace_trace_stack(tr->trace_buffer.buffer, flags, skip, pc, nullptr);
}

void trace_dump_stack(int skip)
{
    if (tracing_disabled || tracing_selftest_running)
        return;
    unsigned long flags;
    local_save_flags(flags);
    __ftrace_trace_stack(global_trace.trace_buffer.buffer, flags, skip + 3, writer_pc(),
                         nullptr);
}
EXPORT_SYMBOL_GPL(trace_dump_stack);

void ftrace_trace_userstack(struct ring_buffer *buffer, unsigned long flags, int pc)
{
    if (!(trace_flags & TRACE_ITER_USERSTACKTRACE) || !buffer)
        return;
    // Walking user frames from NMI context is never safe.
    if (unlikely(in_nmi()))
        return;
    preempt_disable();
    if (__this_cpu_read(user_stack_count))
        goto out;
    __this_cpu_inc(user_stack_count);
    {
        struct ring_buffer_event *event = trace_buffer_lock_reserve(
            buffer, TRACE_USER_STACK, sizeof(struct userstack_entry), flags, pc);
        if (!event)
            goto out_drop_count;
        auto *entry = static_cast<struct userstack_entry *>(ring_buffer_event_data(event));
        entry->tgid = current->tgid;
        memset(&entry->caller, 0, sizeof(entry->caller));
        struct stack_trace trace = {};
        trace.max_entries = FTRACE_STACK_ENTRIES;
        trace.entries = entry->caller;
        save_stack_trace_user(&trace);
        if (!call_filter_check_discard(&event_user_stack, entry, buffer, event))
            __buffer_unlock_commit(buffer, event);
    }
out_drop_count:
    __this_cpu_dec(user_stack_count);
out:
    preempt_enable();
}

// --- Function records ----------------------------------------------------------------------

void trace_function(struct trace_array *tr, unsigned long ip, unsigned long parent_ip,
                    unsigned long flags, int pc)
{
    struct ring_buffer *buffer = tr->trace_buffer.buffer;
    struct ring_buffer_event *event =
        trace_buffer_lock_reserve(buffer, TRACE_FN, sizeof(struct ftrace_entry), flags, pc);
    if (!event)
        return;
    auto *entry = static_cast<struct ftrace_entry *>(ring_buffer_event_data(event));
    entry->ip = ip;
    entry->parent_ip = parent_ip;
    if (!call_filter_check_discard(&event_function, entry, buffer, event))
        __buffer_unlock_commit(buffer, event);
}

// --- Messages ---------------------------------------------------------------------------------

void trace_printk_init_buffers(void)
{
    if (buffers_allocated)
        return;
    auto *b = alloc_percpu(struct trace_buffer_struct);
    auto *sb = alloc_percpu(struct trace_buffer_struct);
    auto *ib = alloc_percpu(struct trace_buffer_struct);
    auto *nb = alloc_percpu(struct trace_buffer_struct);
    if (!b || !sb || !ib || !nb) {
        free_percpu(b);
        free_percpu(sb);
        free_percpu(ib);
        free_percpu(nb);
        WARN(1, "Could not allocate percpu trace_printk buffer");
        return;
    }
    trace_percpu_sirq_buffer = sb;
    trace_percpu_irq_buffer = ib;
    trace_percpu_nmi_buffer = nb;
    smp_wmb();
    trace_percpu_buffer = b;
    pr_info("ftrace: Allocated trace_printk buffers\n");
    tracing_update_buffers();
    buffers_allocated = true;
    if (global_trace.trace_buffer.buffer)
        tracing_start_cmdline_record();
}

void trace_printk_start_comm(void)
{
    if (!buffers_allocated)
        return;
    tracing_start_cmdline_record();
}

// The trace_printk option follows command recording while buffers exist.
void trace_printk_control(bool enabled)
{
    if (!buffers_allocated)
        return;
    if (enabled)
        tracing_start_cmdline_record();
    else
        tracing_stop_cmdline_record();
}

int trace_vbprintk(unsigned long ip, const char *fmt, va_list args)
{
    if (unlikely(tracing_selftest_running || tracing_disabled))
        return 0;
    int pc = writer_pc();
    preempt_disable_notrace();
    int len = 0;
    char *tbuffer = get_trace_buf();
    if (tbuffer) {
        len = vbin_printf(reinterpret_cast<u32 *>(tbuffer), TRACE_BUF_SIZE / sizeof(int), fmt,
                          args);
        if (len <= (int)(TRACE_BUF_SIZE / sizeof(int)) && len >= 0) {
            unsigned long flags;
            local_save_flags(flags);
            unsigned size = sizeof(struct bprint_entry) + sizeof(u32) * (unsigned)len;
            struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
            struct ring_buffer_event *event =
                trace_buffer_lock_reserve(buffer, TRACE_BPRINT, size, flags, pc);
            if (event) {
                auto *entry = static_cast<struct bprint_entry *>(ring_buffer_event_data(event));
                entry->ip = ip;
                entry->fmt = fmt;
                memcpy(entry->buf, tbuffer, sizeof(u32) * (unsigned)len);
                if (!call_filter_check_discard(&event_bprint, entry, buffer, event)) {
                    __buffer_unlock_commit(buffer, event);
                    ftrace_trace_stack(buffer, flags, 6, pc);
                }
            }
        }
    }
    preempt_enable_notrace();
    return len;
}
EXPORT_SYMBOL_GPL(trace_vbprintk);

static int __trace_array_vprintk(struct ring_buffer *buffer, unsigned long ip, const char *fmt,
                                 va_list args)
{
    if (tracing_disabled || tracing_selftest_running)
        return 0;
    int pc = writer_pc();
    preempt_disable_notrace();
    int len = 0;
    char *tbuffer = get_trace_buf();
    if (tbuffer) {
        len = vsnprintf(tbuffer, TRACE_BUF_SIZE, fmt, args);
        if (len <= TRACE_BUF_SIZE) {
            // A text of exactly the buffer size lost its last byte to the NUL.
            unsigned n = len == TRACE_BUF_SIZE ? TRACE_BUF_SIZE - 1 : (unsigned)len;
            unsigned long flags;
            local_save_flags(flags);
            unsigned size = sizeof(struct print_entry) + n + 1;
            struct ring_buffer_event *event =
                trace_buffer_lock_reserve(buffer, TRACE_PRINT, size, flags, pc);
            if (event) {
                auto *entry = static_cast<struct print_entry *>(ring_buffer_event_data(event));
                entry->ip = ip;
                memcpy(&entry->buf, tbuffer, n);
                entry->buf[n] = '\0';
                if (!call_filter_check_discard(&event_print, entry, buffer, event)) {
                    __buffer_unlock_commit(buffer, event);
                    ftrace_trace_stack(buffer, flags, 6, pc);
                }
            }
        }
    }
    preempt_enable_notrace();
    return len;
}

int trace_array_vprintk(struct trace_array *tr, unsigned long ip, const char *fmt, va_list args)
{
    return __trace_array_vprintk(tr->trace_buffer.buffer, ip, fmt, args);
}

int trace_array_printk(struct trace_array *tr, unsigned long ip, const char *fmt, ...)
{
    if (!(trace_flags & TRACE_ITER_PRINTK))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int ret = trace_array_vprintk(tr, ip, fmt, ap);
    va_end(ap);
    return ret;
}

int trace_array_printk_buf(struct ring_buffer *buffer, unsigned long ip, const char *fmt, ...)
{
    if (!(trace_flags & TRACE_ITER_PRINTK))
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int ret = __trace_array_vprintk(buffer, ip, fmt, ap);
    va_end(ap);
    return ret;
}

int trace_vprintk(unsigned long ip, const char *fmt, va_list args)
{
    return trace_array_vprintk(&global_trace, ip, fmt, args);
}
EXPORT_SYMBOL_GPL(trace_vprintk);

int __trace_puts(unsigned long ip, const char *str, int size)
{
    if (!(trace_flags & TRACE_ITER_PRINTK) || tracing_selftest_running || tracing_disabled ||
        size < 0)
        return 0;
    int pc = writer_pc();
    unsigned long irq_flags;
    local_save_flags(irq_flags);
    struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
    unsigned alloc = sizeof(struct print_entry) + (unsigned)size + 2;
    struct ring_buffer_event *event =
        trace_buffer_lock_reserve(buffer, TRACE_PRINT, alloc, irq_flags, pc);
    if (!event)
        return 0;
    auto *entry = static_cast<struct print_entry *>(ring_buffer_event_data(event));
    entry->ip = ip;
    memcpy(&entry->buf, str, (size_t)size);
    if (size == 0 || entry->buf[size - 1] != '\n') {
        entry->buf[size] = '\n';
        entry->buf[size + 1] = '\0';
    } else {
        entry->buf[size] = '\0';
    }
    __buffer_unlock_commit(buffer, event);
    ftrace_trace_stack(buffer, irq_flags, 4, pc);
    return size;
}
EXPORT_SYMBOL_GPL(__trace_puts);

int __trace_bputs(unsigned long ip, const char *str)
{
    if (!(trace_flags & TRACE_ITER_PRINTK) || tracing_selftest_running || tracing_disabled)
        return 0;
    int pc = writer_pc();
    unsigned long irq_flags;
    local_save_flags(irq_flags);
    struct ring_buffer *buffer = global_trace.trace_buffer.buffer;
    struct ring_buffer_event *event = trace_buffer_lock_reserve(
        buffer, TRACE_BPUTS, sizeof(struct bputs_entry), irq_flags, pc);
    if (!event)
        return 0;
    auto *entry = static_cast<struct bputs_entry *>(ring_buffer_event_data(event));
    entry->ip = ip;
    entry->str = str;
    __buffer_unlock_commit(buffer, event);
    ftrace_trace_stack(buffer, irq_flags, 4, pc);
    return 1;
}
EXPORT_SYMBOL_GPL(__trace_bputs);

// --- The marker file's write -----------------------------------------------------------------

ssize_t tracing_mark_write(struct file *filp, user_ptr<const char> ubuf, size_t cnt,
                           loff_t *fpos)
{
    auto *tr = static_cast<struct trace_array *>(filp->private_data);
    if (tracing_disabled)
        return -EINVAL;
    if (!(trace_flags & TRACE_ITER_MARKERS))
        return -EINVAL;
    if (cnt > TRACE_BUF_SIZE)
        cnt = TRACE_BUF_SIZE;
    // Copied before reserving: a reservation may not fault on user pages.
    char *text = static_cast<char *>(kmalloc(cnt + 1, GFP_KERNEL));
    if (!text)
        return -ENOMEM;
    if (copy_from_user(text, ubuf, cnt)) {
        kfree(text);
        return -EFAULT;
    }
    unsigned long irq_flags;
    local_save_flags(irq_flags);
    unsigned size = sizeof(struct print_entry) + (unsigned)cnt + 2;
    struct ring_buffer *buffer = tr->trace_buffer.buffer;
    struct ring_buffer_event *event =
        trace_buffer_lock_reserve(buffer, TRACE_PRINT, size, irq_flags, writer_pc());
    if (!event) {
        kfree(text);
        return -EBADF;
    }
    auto *entry = static_cast<struct print_entry *>(ring_buffer_event_data(event));
    entry->ip = (unsigned long)&tracing_mark_write;
    memcpy(&entry->buf, text, cnt);
    if (cnt == 0 || entry->buf[cnt - 1] != '\n') {
        entry->buf[cnt] = '\n';
        entry->buf[cnt + 1] = '\0';
    } else {
        entry->buf[cnt] = '\0';
    }
    __buffer_unlock_commit(buffer, event);
    kfree(text);
    *fpos += (loff_t)cnt;
    return (ssize_t)cnt;
}

// --- Saved command names -----------------------------------------------------------------------

void trace_init_cmdlines(void)
{
    memset(map_pid_to_cmdline, 0xff, sizeof(map_pid_to_cmdline));
    memset(map_cmdline_to_pid, 0xff, sizeof(map_cmdline_to_pid));
    cmdline_idx = 0;
}

static int trace_save_cmdline(struct task_struct *tsk)
{
    if (!tsk->pid || unlikely(tsk->pid > PID_MAX_DEFAULT_TRACE))
        return 0;
    // Any context may record: never wait for the lock.
    if (!arch_spin_trylock(&trace_cmdline_lock))
        return 0;
    unsigned idx = map_pid_to_cmdline[tsk->pid];
    if (idx == NO_CMDLINE_MAP) {
        idx = (unsigned)(cmdline_idx + 1) % SAVED_CMDLINES;
        unsigned pid = map_cmdline_to_pid[idx];
        if (pid != NO_CMDLINE_MAP)
            map_pid_to_cmdline[pid] = NO_CMDLINE_MAP;
        map_cmdline_to_pid[idx] = (unsigned)tsk->pid;
        map_pid_to_cmdline[tsk->pid] = idx;
        cmdline_idx = (int)idx;
    }
    memcpy(&saved_cmdlines[idx], tsk->comm, TASK_COMM_LEN);
    arch_spin_unlock(&trace_cmdline_lock);
    return 1;
}

void tracing_record_cmdline(struct task_struct *tsk)
{
    if (atomic_read(&trace_record_cmdline_disabled) || !tracing_is_on())
        return;
    // Some callers run preemptible: the flag is this CPU's, and a holder of
    // the busy-wait lock preempted by a reader of the same CPU that spins
    // for it with preemption off would never run again.
    preempt_disable_notrace();
    if (__this_cpu_read(trace_cmdline_save) && trace_save_cmdline(tsk))
        __this_cpu_write(trace_cmdline_save, false);
    preempt_enable_notrace();
}

void trace_find_cmdline(int pid, char comm[])
{
    if (!pid) {
        strcpy(comm, "<idle>");
        return;
    }
    if (WARN_ON_ONCE(pid < 0)) {
        strcpy(comm, "<XXX>");
        return;
    }
    if (pid > PID_MAX_DEFAULT_TRACE) {
        strcpy(comm, "<...>");
        return;
    }
    preempt_disable();
    arch_spin_lock(&trace_cmdline_lock);
    unsigned map = map_pid_to_cmdline[pid];
    if (map != NO_CMDLINE_MAP)
        strlcpy(comm, saved_cmdlines[map], TASK_COMM_LEN);
    else
        strcpy(comm, "<...>");
    arch_spin_unlock(&trace_cmdline_lock);
    preempt_enable();
}

// For saved_cmdlines: slot i's pid, or -1, with its name.
int trace_saved_cmdline_at(int i, char comm[])
{
    if (i < 0 || i >= SAVED_CMDLINES)
        return -1;
    preempt_disable();
    arch_spin_lock(&trace_cmdline_lock);
    int pid = map_cmdline_to_pid[i] == NO_CMDLINE_MAP ? -1 : (int)map_cmdline_to_pid[i];
    arch_spin_unlock(&trace_cmdline_lock);
    preempt_enable();
    if (pid >= 0)
        trace_find_cmdline(pid, comm);
    return pid;
}

} // extern "C"
