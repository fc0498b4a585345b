#pragma once
// Saved stack traces: arrays of return addresses collected by the
// architecture's stack walker, for debugging and tracing code.
#include <tovra/types.h>

struct task_struct;
struct pt_regs;

struct stack_trace {
    unsigned int nr_entries;    // entries stored
    unsigned int max_entries;   // capacity of entries
    unsigned long *entries;
    int skip;                   // leading addresses to drop while saving
};

// Ends a saved trace when room is left.
#define STACK_TRACE_END 0xffffffffUL

extern "C" {
void save_stack_trace(struct stack_trace *trace);
void save_stack_trace_regs(struct pt_regs *regs, struct stack_trace *trace);
// Another task's stack, walked while it may run; scheduler frames are left out.
void save_stack_trace_tsk(struct task_struct *tsk, struct stack_trace *trace);
void save_stack_trace_user(struct stack_trace *trace);
// Each entry on its own line, indented by spaces + 1 blanks.
void print_stack_trace(struct stack_trace *trace, int spaces);
}
