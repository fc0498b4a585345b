// Saving stack traces: the kernel stack walker with callbacks that store
// addresses instead of printing them; user stacks by their frame pointers.
#include <tovra/stacktrace.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/export.h>
#include <x86/stacktrace.h>
#include <x86/process.h>

extern "C" {

static int save_stack_stack(void *data, const char *name)
{
    (void)data;
    (void)name;
    return 0;
}

// Unreliable addresses are kept too: without them a trace through a
// function without a frame would lose its callers.
static int __save_stack_address(void *data, unsigned long addr, bool nosched)
{
    struct stack_trace *trace = (struct stack_trace *)data;
    if (nosched && in_sched_functions(addr))
        return 0;
    if (trace->skip > 0) {
        trace->skip--;
        return 0;
    }
    if (trace->nr_entries >= trace->max_entries)
        return -1;
    trace->entries[trace->nr_entries++] = addr;
    return 0;
}

static int save_stack_address(void *data, unsigned long addr, int reliable)
{
    (void)reliable;
    return __save_stack_address(data, addr, false);
}

static int save_stack_address_nosched(void *data, unsigned long addr, int reliable)
{
    (void)reliable;
    return __save_stack_address(data, addr, true);
}

extern const struct stacktrace_ops save_stack_ops = {
    .address = save_stack_address,
    .stack = save_stack_stack,
    .walk_stack = print_context_stack,
};

extern const struct stacktrace_ops save_stack_ops_nosched = {
    .address = save_stack_address_nosched,
    .stack = save_stack_stack,
    .walk_stack = print_context_stack,
};

static void stack_trace_terminate(struct stack_trace *trace)
{
    if (trace->nr_entries < trace->max_entries)
        trace->entries[trace->nr_entries++] = STACK_TRACE_END;
}

void save_stack_trace(struct stack_trace *trace)
{
    dump_trace(current, nullptr, nullptr, 0, &save_stack_ops, trace);
    stack_trace_terminate(trace);
}
EXPORT_SYMBOL_GPL(save_stack_trace);

void save_stack_trace_regs(struct pt_regs *regs, struct stack_trace *trace)
{
    dump_trace(current, regs, nullptr, 0, &save_stack_ops, trace);
    stack_trace_terminate(trace);
}

void save_stack_trace_tsk(struct task_struct *tsk, struct stack_trace *trace)
{
    dump_trace(tsk, nullptr, nullptr, 0, &save_stack_ops_nosched, trace);
    stack_trace_terminate(trace);
}
EXPORT_SYMBOL_GPL(save_stack_trace_tsk);

// Page faults are not served here: the walk may run in atomic context.
static bool copy_stack_frame(unsigned long fp, struct stack_frame_user *frame)
{
    user_ptr<const void> p(fp);
    if (!access_ok(VERIFY_READ, p, sizeof(*frame)))
        return false;
    pagefault_disable();
    bool ok = __copy_from_user_inatomic(frame, p, sizeof(*frame)) == 0;
    pagefault_enable();
    return ok;
}

static void __save_stack_trace_user(struct stack_trace *trace)
{
    const struct pt_regs *regs = task_pt_regs(current);
    unsigned long fp = regs->bp;

    if (trace->nr_entries < trace->max_entries)
        trace->entries[trace->nr_entries++] = regs->ip;

    // A frame with a return address of 0 stores nothing: the frames read
    // count too, or a chain of such frames (two pointing at each other, set
    // up by the program) would be walked for ever.
    for (unsigned int read = 0; trace->nr_entries < trace->max_entries && read < trace->max_entries;
         read++) {
        struct stack_frame_user frame = { 0, 0 };
        if (!copy_stack_frame(fp, &frame))
            break;
        if (fp < regs->sp)
            break;
        if (frame.ret_addr)
            trace->entries[trace->nr_entries++] = frame.ret_addr;
        if (fp == frame.next_fp)
            break;
        fp = frame.next_fp;
    }
}

void save_stack_trace_user(struct stack_trace *trace)
{
    // Kernel threads have no user stack.
    if (current->mm)
        __save_stack_trace_user(trace);
    stack_trace_terminate(trace);
}

} // extern "C"
