#pragma once
// Processor exception vectors, their entry stubs and their handlers.
#include <tovra/types.h>

struct pt_regs;

enum {
    X86_TRAP_DE = 0,
    X86_TRAP_DB,
    X86_TRAP_NMI,
    X86_TRAP_BP,
    X86_TRAP_OF,
    X86_TRAP_BR,
    X86_TRAP_UD,
    X86_TRAP_NM,
    X86_TRAP_DF,
    X86_TRAP_OLD_MF,
    X86_TRAP_TS,
    X86_TRAP_NP,
    X86_TRAP_SS,
    X86_TRAP_GP,
    X86_TRAP_PF,
    X86_TRAP_SPURIOUS,
    X86_TRAP_MF,
    X86_TRAP_AC,
    X86_TRAP_MC,
    X86_TRAP_XF,
    X86_TRAP_IRET = 32,
};

extern "C" {
// Entry stubs: not callable, only their addresses go into the table.
void divide_error(void);
void debug(void);
void nmi(void);
void int3(void);
void overflow(void);
void bounds(void);
void invalid_op(void);
void device_not_available(void);
void coprocessor_segment_overrun(void);
void invalid_TSS(void);
void segment_not_present(void);
void stack_segment(void);
void general_protection(void);
void page_fault(void);
void spurious_interrupt_bug(void);
void coprocessor_error(void);
void alignment_check(void);
void machine_check(void);
void simd_coprocessor_error(void);

void do_divide_error(struct pt_regs *regs, long error_code);
void do_debug(struct pt_regs *regs, long error_code);
void do_nmi(struct pt_regs *regs, long error_code);
void do_int3(struct pt_regs *regs, long error_code);
void do_overflow(struct pt_regs *regs, long error_code);
void do_bounds(struct pt_regs *regs, long error_code);
void do_invalid_op(struct pt_regs *regs, long error_code);
void do_device_not_available(struct pt_regs *regs, long error_code);
void do_coprocessor_segment_overrun(struct pt_regs *regs, long error_code);
void do_invalid_TSS(struct pt_regs *regs, long error_code);
void do_segment_not_present(struct pt_regs *regs, long error_code);
void do_stack_segment(struct pt_regs *regs, long error_code);
void do_general_protection(struct pt_regs *regs, long error_code);
void do_page_fault(struct pt_regs *regs, unsigned long error_code);
void do_spurious_interrupt_bug(struct pt_regs *regs, long error_code);
void do_coprocessor_error(struct pt_regs *regs, long error_code);
void do_alignment_check(struct pt_regs *regs, long error_code);
void do_simd_coprocessor_error(struct pt_regs *regs, long error_code);
void do_iret_error(struct pt_regs *regs, long error_code);

void early_trap_init(void);
void trap_init(void);
void math_state_restore(void);
void math_error(struct pt_regs *regs, int error_code, int trapnr);
// The breakpoint of a site being patched; nonzero when it was one.
int poke_int3_handler(struct pt_regs *regs);
// Entered by the task switch of vector 8 on its own stack.
__noreturn void doublefault_fn(void);
}
