#pragma once
// The kernel stack walker behind oops reports, stack dumps and saved traces.
#include <tovra/types.h>
#include <tovra/extable.h>
#include <x86/ptrace.h>
#include <x86/thread_info.h>

struct task_struct;

// A saved frame-pointer frame: the caller's frame and the return address.
struct stack_frame {
    struct stack_frame *next_frame;
    unsigned long return_address;
};

// A user frame-pointer frame, read with fault-tolerant copies.
struct stack_frame_user {
    unsigned long next_fp;      // user address of the caller's frame
    unsigned long ret_addr;
};

struct stacktrace_ops {
    // Called for each kernel-text address found; a negative result stops
    // the saving callbacks.
    int (*address)(void *data, unsigned long addr, int reliable);
    // Called when the walk moves to another stack; negative stops the walk.
    int (*stack)(void *data, const char *name);
    // Walks one stack and returns the last frame pointer.
    unsigned long (*walk_stack)(struct thread_info *tinfo, unsigned long *stack,
                                unsigned long bp, const struct stacktrace_ops *ops, void *data,
                                unsigned long *end, int *graph);
};

extern "C" {
extern int kstack_depth_to_print;
extern unsigned int code_bytes;

void dump_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
                unsigned long bp, const struct stacktrace_ops *ops, void *data);
unsigned long print_context_stack(struct thread_info *tinfo, unsigned long *stack,
                                  unsigned long bp, const struct stacktrace_ops *ops,
                                  void *data, unsigned long *end, int *graph);
unsigned long print_context_stack_bp(struct thread_info *tinfo, unsigned long *stack,
                                     unsigned long bp, const struct stacktrace_ops *ops,
                                     void *data, unsigned long *end, int *graph);
void show_trace(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
                unsigned long bp);
void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
                        unsigned long bp, const char *log_lvl);
void show_stack_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *sp,
                        unsigned long bp, const char *log_lvl);
void __show_regs(struct pt_regs *regs, int all);
void printk_address(unsigned long address);
}

// The stack pointer at the time of a kernel-mode trap: the processor pushed
// no sp, so the frame ends where the interrupted stack went on. The last
// frame of an interrupt stack goes on on the interrupted stack; when that
// is not known, the frame itself, never the address past the stack.
static inline unsigned long kernel_stack_pointer(struct pt_regs *regs)
{
    unsigned long context = (unsigned long)regs & ~(unsigned long)(THREAD_SIZE - 1);
    unsigned long sp = (unsigned long)&regs->sp;
    if (context == (sp & ~(unsigned long)(THREAD_SIZE - 1)))
        return sp;
    unsigned long prev = ((struct thread_info *)context)->previous_esp;
    return prev ? prev : (unsigned long)regs;
}

// The caller's frame pointer.
static __always_inline unsigned long stack_frame_pointer(void)
{
    unsigned long bp;
    asm("movl %%ebp, %0" : "=r"(bp));
    return bp;
}
