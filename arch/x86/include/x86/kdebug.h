#pragma once
// Die events offered to the die chain, and the oops report.
#include <tovra/notifier.h>

struct pt_regs;
struct task_struct;

enum die_val {
    DIE_OOPS = 1,
    DIE_INT3,
    DIE_DEBUG,
    DIE_PANIC,
    DIE_NMI,
    DIE_DIE,
    DIE_KERNELDEBUG,
    DIE_TRAP,
    DIE_GPF,
    DIE_CALL,
    DIE_PAGE_FAULT,
    DIE_NMIUNKNOWN,
};
static_assert(DIE_NMIUNKNOWN == 12);

extern "C" {
void die(const char *str, struct pt_regs *regs, long err);
int __die(const char *str, struct pt_regs *regs, long err);
unsigned long oops_begin(void);
void oops_end(unsigned long flags, struct pt_regs *regs, int signr);
void show_regs(struct pt_regs *regs);
void show_stack(struct task_struct *task, unsigned long *sp);
}
