#pragma once
// Processor exception vectors, their entry stubs and their handlers.
#include <tovra/types.h>
#include <uapi/tovra/signal.h>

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
// The page-fault entry of the tracing interrupt table.
void trace_page_fault(void);
void spurious_interrupt_bug(void);
void coprocessor_error(void);
void alignment_check(void);
void machine_check(void);
void simd_coprocessor_error(void);
// The exception path of a faulting interrupt return.
void iret_exc(void);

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
void trace_do_page_fault(struct pt_regs *regs, unsigned long error_code);
void do_spurious_interrupt_bug(struct pt_regs *regs, long error_code);
void do_coprocessor_error(struct pt_regs *regs, long error_code);
void do_alignment_check(struct pt_regs *regs, long error_code);
void do_simd_coprocessor_error(struct pt_regs *regs, long error_code);
void do_iret_error(struct pt_regs *regs, long error_code);

void early_trap_init(void);
// The page-fault gate is in place from early_trap_init on this processor mode.
static inline void early_trap_pf_init(void) {}
void trap_init(void);
void math_state_restore(void);
void math_error(struct pt_regs *regs, int error_code, int trapnr);
// The breakpoint of a site being patched; nonzero when it was one.
int poke_int3_handler(struct pt_regs *regs);
// Entered by the task switch of vector 8 on its own stack.
__noreturn void doublefault_fn(void);

// The handler vector 18 calls; the machine-check code replaces it.
extern void (*machine_check_vector)(struct pt_regs *, long);
// Whether unhandled user-mode faults are logged before the signal (1).
extern int show_unhandled_signals;
}

// FPU exception flags, as in the x87 status word and MXCSR.
#define FPU_EXC_INVALID     0x001
#define FPU_EXC_DENORMAL    0x002
#define FPU_EXC_ZERODIV     0x004
#define FPU_EXC_OVERFLOW    0x008
#define FPU_EXC_UNDERFLOW   0x010
#define FPU_EXC_PRECISION   0x020

// The SIGFPE code of an x87 or SIMD exception: the flags of `status` that
// `control` leaves unmasked, the most severe first; 0 for a spurious trap.
// For SIMD, status is MXCSR and control MXCSR >> 7.
static constexpr int fpu_exception_code(unsigned status, unsigned control)
{
    unsigned err = status & ~control;
    if (err & FPU_EXC_INVALID)
        return FPE_FLTINV;
    if (err & FPU_EXC_ZERODIV)
        return FPE_FLTDIV;
    if (err & FPU_EXC_OVERFLOW)
        return FPE_FLTOVF;
    if (err & (FPU_EXC_UNDERFLOW | FPU_EXC_DENORMAL))
        return FPE_FLTUND;
    if (err & FPU_EXC_PRECISION)
        return FPE_FLTRES;
    return 0;
}
