// The wake-up latency tracers "wakeup", "wakeup_rt" and "wakeup_dl": each
// follows the highest-priority task woken, from its wake-up to its switch
// in, and keeps the trace of the worst delay as the maximum-latency buffer.
#include <tovra/trace.h>
#include <tovra/ftrace.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/spinlock.h>
#include <trace/events/sched.h>

extern "C" {

struct trace_array *wakeup_trace;
int tracer_enabled;
int wakeup_rt;
int wakeup_dl;
struct task_struct *wakeup_task;
int wakeup_cpu = -1;
int wakeup_current_cpu;
unsigned int wakeup_prio = (unsigned int)-1;
int tracing_dl;
arch_spinlock_t wakeup_lock = __ARCH_SPIN_LOCK_UNLOCKED;
unsigned int save_flags;
bool function_enabled;

struct tracer_opt trace_opts[] = {
    { nullptr, 0 },
};

struct tracer_flags tracer_flags = { .val = 0, .opts = trace_opts };

constexpr u32 TRACE_DISPLAY_GRAPH = 1;

static int pc_now()
{
    return (int)(preempt_count() & ~PREEMPT_NEED_RESCHED);
}

static struct trace_array_cpu *cpu_data(struct trace_array *tr, int cpu)
{
    return per_cpu_ptr(tr->trace_buffer.data, cpu);
}

// No function tracer exists: only the flag is kept, and a graph request
// cannot be served.
static int register_wakeup_function(int graph, int force)
{
    if (function_enabled || (!force && !(trace_flags & TRACE_ITER_FUNCTION)))
        return 0;
    if (graph)
        return -1;
    function_enabled = true;
    return 0;
}

static void unregister_wakeup_function()
{
    function_enabled = false;
}

static int start_func_tracer(struct trace_array *tr, int graph)
{
    int ret = register_wakeup_function(graph, 0);
    if (!ret && tracing_is_enabled())
        tracer_enabled = 1;
    else
        tracer_enabled = 0;
    return ret;
}

// Under wakeup_lock.
static void __wakeup_reset(struct trace_array *tr)
{
    wakeup_cpu = -1;
    wakeup_prio = (unsigned int)-1;
    tracing_dl = 0;
    if (wakeup_task)
        put_task_struct(wakeup_task);
    wakeup_task = nullptr;
}

static void wakeup_reset(struct trace_array *tr)
{
    tracing_reset_online_cpus(&tr->trace_buffer);
    unsigned long flags;
    local_irq_save(flags);
    arch_spin_lock(&wakeup_lock);
    __wakeup_reset(tr);
    arch_spin_unlock(&wakeup_lock);
    local_irq_restore(flags);
}

static bool report_latency(u64 delta)
{
    if (tracing_thresh)
        return delta >= tracing_thresh;
    return delta > tracing_max_latency;
}

// Whether p would be followed instead of the task followed now.
static bool takes_over(struct task_struct *p)
{
    return dl_task(p) || (unsigned int)p->prio < wakeup_prio;
}

static void probe_wakeup_migrate_task(void *ignore, struct task_struct *task, int cpu)
{
    if (task != READ_ONCE(wakeup_task))
        return;
    WRITE_ONCE(wakeup_current_cpu, cpu);
}

static void probe_wakeup_sched_switch(void *ignore, struct task_struct *prev,
                                      struct task_struct *next)
{
    tracing_record_cmdline(prev);
    if (unlikely(!READ_ONCE(tracer_enabled)))
        return;
    // The unlocked look: most switches are not of the followed task.
    if (next != READ_ONCE(wakeup_task))
        return;
    int pc = pc_now();
    int cpu = raw_smp_processor_id();
    struct trace_array *tr = wakeup_trace;
    long disabled = atomic_inc_return(&cpu_data(tr, cpu)->disabled);
    if (likely(disabled == 1)) {
        unsigned long flags;
        local_irq_save(flags);
        arch_spin_lock(&wakeup_lock);
        if (tracer_enabled && next == wakeup_task) {
            trace_function(tr, (unsigned long)__builtin_return_address(0), 0, flags, pc);
            tracing_sched_switch_trace(tr, prev, next, flags, pc);
            u64 t0 = cpu_data(tr, wakeup_cpu)->preempt_timestamp;
            u64 t1 = ftrace_now(cpu);
            // The stamp may come from another CPU's clock, a little ahead
            // of this one: no latency, rather than one of 2^64 - n.
            u64 delta = t1 > t0 ? t1 - t0 : 0;
            if (delta > ULONG_MAX)
                delta = ULONG_MAX;
            if (report_latency(delta) && likely(!is_tracing_stopped())) {
                tracing_max_latency = (unsigned long)delta;
                update_max_tr(tr, wakeup_task, wakeup_cpu);
            }
        }
        __wakeup_reset(tr);
        arch_spin_unlock(&wakeup_lock);
        local_irq_restore(flags);
    }
    atomic_dec(&cpu_data(tr, cpu)->disabled);
}

static void probe_wakeup(void *ignore, struct task_struct *p, int success)
{
    if (likely(!READ_ONCE(tracer_enabled)))
        return;
    tracing_record_cmdline(p);
    tracing_record_cmdline(current);
    // A deadline task is followed until it runs; the modes take their kind
    // of task only; otherwise a task higher than the followed one and than
    // the waker.
    if (READ_ONCE(tracing_dl) || (wakeup_dl && !dl_task(p)) ||
        (wakeup_rt && !dl_task(p) && !rt_task(p)) ||
        (!dl_task(p) && ((unsigned int)p->prio >= READ_ONCE(wakeup_prio) ||
                         p->prio >= current->prio)))
        return;
    int pc = pc_now();
    int cpu = raw_smp_processor_id();
    struct trace_array *tr = wakeup_trace;
    long disabled = atomic_inc_return(&cpu_data(tr, cpu)->disabled);
    if (likely(disabled == 1)) {
        // The wake-up path may have interrupts on; the lock never may.
        unsigned long irqs;
        local_irq_save(irqs);
        arch_spin_lock(&wakeup_lock);
        if (tracer_enabled && !tracing_dl && takes_over(p)) {
            __wakeup_reset(tr);
            wakeup_cpu = task_cpu(p);
            wakeup_current_cpu = wakeup_cpu;
            wakeup_prio = (unsigned int)p->prio;
            tracing_dl = dl_task(p) ? 1 : 0;
            get_task_struct(p);
            wakeup_task = p;
            unsigned long flags;
            local_save_flags(flags);
            cpu_data(tr, wakeup_cpu)->preempt_timestamp = ftrace_now(cpu);
            tracing_sched_wakeup_trace(tr, p, current, flags, pc);
            trace_function(tr, 0, 0, flags, pc);
        }
        arch_spin_unlock(&wakeup_lock);
        local_irq_restore(irqs);
    }
    atomic_dec(&cpu_data(tr, cpu)->disabled);
}

static void start_wakeup_tracer(struct trace_array *tr)
{
    int ret = register_trace_sched_wakeup(probe_wakeup, nullptr);
    if (ret) {
        pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup\n");
        return;
    }
    ret = register_trace_sched_wakeup_new(probe_wakeup, nullptr);
    if (ret) {
        pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_wakeup_new\n");
        goto fail_deprobe;
    }
    ret = register_trace_sched_switch(probe_wakeup_sched_switch, nullptr);
    if (ret) {
        pr_info("sched trace: Couldn't activate tracepoint probe to kernel_sched_switch\n");
        goto fail_deprobe_wake_new;
    }
    ret = register_trace_sched_migrate_task(probe_wakeup_migrate_task, nullptr);
    if (ret) {
        pr_info("wakeup trace: Couldn't activate tracepoint probe to kernel_sched_migrate_task\n");
        return;
    }
    wakeup_reset(tr);
    if (start_func_tracer(tr, tracer_flags.val & TRACE_DISPLAY_GRAPH))
        printk(KERN_ERR "failed to start wakeup tracer\n");
    return;
fail_deprobe_wake_new:
    unregister_trace_sched_wakeup_new(probe_wakeup, nullptr);
fail_deprobe:
    unregister_trace_sched_wakeup(probe_wakeup, nullptr);
}

static void stop_wakeup_tracer(struct trace_array *tr)
{
    tracer_enabled = 0;
    unregister_wakeup_function();
    unregister_trace_sched_switch(probe_wakeup_sched_switch, nullptr);
    unregister_trace_sched_wakeup_new(probe_wakeup, nullptr);
    unregister_trace_sched_wakeup(probe_wakeup, nullptr);
    unregister_trace_sched_migrate_task(probe_wakeup_migrate_task, nullptr);
}

static int __wakeup_tracer_init(struct trace_array *tr)
{
    save_flags = (unsigned int)trace_flags;
    set_tracer_flag(tr, TRACE_ITER_OVERWRITE, 1);
    set_tracer_flag(tr, TRACE_ITER_LATENCY_FMT, 1);
    tracing_max_latency = 0;
    wakeup_trace = tr;
    start_wakeup_tracer(tr);
    return 0;
}

static int wakeup_tracer_init(struct trace_array *tr)
{
    wakeup_dl = 0;
    wakeup_rt = 0;
    return __wakeup_tracer_init(tr);
}

static int wakeup_rt_tracer_init(struct trace_array *tr)
{
    wakeup_dl = 0;
    wakeup_rt = 1;
    return __wakeup_tracer_init(tr);
}

static int wakeup_dl_tracer_init(struct trace_array *tr)
{
    wakeup_dl = 1;
    wakeup_rt = 0;
    return __wakeup_tracer_init(tr);
}

static void wakeup_tracer_reset(struct trace_array *tr)
{
    stop_wakeup_tracer(tr);
    // The probes may still run on other CPUs: the lock orders the reset.
    wakeup_reset(tr);
    set_tracer_flag(tr, TRACE_ITER_LATENCY_FMT, (save_flags & TRACE_ITER_LATENCY_FMT) != 0);
    set_tracer_flag(tr, TRACE_ITER_OVERWRITE, (save_flags & TRACE_ITER_OVERWRITE) != 0);
}

static void wakeup_tracer_start(struct trace_array *tr)
{
    wakeup_reset(tr);
    tracer_enabled = 1;
}

static void wakeup_tracer_stop(struct trace_array *tr)
{
    WRITE_ONCE(tracer_enabled, 0);
    // A switch that saw the tracer on may still be storing a new maximum:
    // once this returns, the maximum and its trace stay as they are.
    unsigned long flags;
    local_irq_save(flags);
    arch_spin_lock(&wakeup_lock);
    arch_spin_unlock(&wakeup_lock);
    local_irq_restore(flags);
}

static void wakeup_trace_open(struct trace_iterator *iter)
{
}

static void wakeup_trace_close(struct trace_iterator *iter)
{
}

static void wakeup_print_header(struct seq_file *s)
{
    trace_latency_header(s);
}

static enum print_line_t wakeup_print_line(struct trace_iterator *iter)
{
    return TRACE_TYPE_UNHANDLED;
}

static int wakeup_set_flag(u32 old_flags, u32 bit, int set)
{
    return -EINVAL;
}

static int wakeup_flag_changed(struct tracer *tracer, u32 mask, int set)
{
    if (mask & TRACE_ITER_FUNCTION) {
        if (set)
            register_wakeup_function(tracer_flags.val & TRACE_DISPLAY_GRAPH, 1);
        else
            unregister_wakeup_function();
    }
    return trace_keep_overwrite(tracer, mask, set);
}

#define WAKEUP_TRACER(var, tname, init_fn, wait)                                          \
    struct tracer var = {                                                                 \
        .name = tname,                                                                    \
        .init = init_fn,                                                                  \
        .reset = wakeup_tracer_reset,                                                     \
        .start = wakeup_tracer_start,                                                     \
        .stop = wakeup_tracer_stop,                                                       \
        .open = wakeup_trace_open,                                                        \
        .wait_pipe = wait,                                                                \
        .close = wakeup_trace_close,                                                      \
        .print_header = wakeup_print_header,                                              \
        .print_line = wakeup_print_line,                                                  \
        .set_flag = wakeup_set_flag,                                                      \
        .flag_changed = wakeup_flag_changed,                                              \
        .flags = &tracer_flags,                                                           \
        .print_max = true,                                                                \
        .use_max_tr = true,                                                               \
    };

WAKEUP_TRACER(wakeup_tracer, "wakeup", wakeup_tracer_init, nullptr)
WAKEUP_TRACER(wakeup_rt_tracer, "wakeup_rt", wakeup_rt_tracer_init, poll_wait_pipe)
WAKEUP_TRACER(wakeup_dl_tracer, "wakeup_dl", wakeup_dl_tracer_init, poll_wait_pipe)

static int __init init_wakeup_tracer()
{
    if (register_tracer(&wakeup_tracer))
        return 0;
    if (register_tracer(&wakeup_rt_tracer))
        return 0;
    register_tracer(&wakeup_dl_tracer);
    return 0;
}
core_initcall(init_wakeup_tracer);

} // extern "C"
