// Processor exceptions: the trap table and the handlers of every vector but
// the page fault (mm/fault.cpp), NMI and double fault. Every gate is an
// interrupt gate, so a handler starts with interrupts off and turns them on
// only if the interrupted code had them on. A fault in user mode becomes a
// signal; one in the kernel continues at its exception-table fix-up or dies.
#include <x86/syscall.h>
#include <tovra/mm.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/sched.h>
#include <tovra/bug.h>
#include <tovra/signal.h>
#include <tovra/notifier.h>
#include <tovra/export.h>
#include <tovra/smp.h>
#include <x86/traps.h>
#include <x86/kdebug.h>
#include <x86/desc.h>
#include <x86/hw_irq.h>
#include <x86/ptrace.h>
#include <x86/extable.h>
#include <x86/debugreg.h>
#include <x86/user_regs.h>
#include <x86/fixmap.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/cpufeature.h>
#include <x86/irqflags.h>
#include <x86/page.h>
#include <x86/fpu-internal.h>
#include <x86/x86_init.h>
#include <tovra/vm86.h>

extern "C" {
static void unexpected_machine_check(struct pt_regs *regs, long error_code)
{
    printk(KERN_ERR "mce: CPU#%d: Unexpected int18 (Machine Check)\n", smp_processor_id());
}

// Replaced by the machine-check code once it has set up the banks.
void (*machine_check_vector)(struct pt_regs *, long) = unexpected_machine_check;
}

namespace {

inline void conditional_sti(const struct pt_regs *regs)
{
    if (regs->flags & X86_EFLAGS_IF)
        local_irq_enable();
}

inline void conditional_cli(const struct pt_regs *regs)
{
    if (regs->flags & X86_EFLAGS_IF)
        local_irq_disable();
}

inline void record_fault(struct task_struct *tsk, int trapnr, long error_code)
{
    tsk->thread.error_code = error_code;
    tsk->thread.trap_nr = trapnr;
}

siginfo_t fault_info(int signr, int code, unsigned long addr)
{
    siginfo_t info = {};
    info.si_signo = signr;
    info.si_code = code;
    info.si_addr = user_ptr<void>(addr);
    return info;
}

} // namespace

extern "C" {

// The common end of the simple traps: a signal for user mode, a fix-up or
// an oops for the kernel. info may be null (a signal without details).
static void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs,
                    long error_code, siginfo_t *info)
{
    struct task_struct *tsk = current;

    if (regs->flags & X86_EFLAGS_VM) {
        // 16-bit code takes the low traps through its own vector table.
        if (trapnr < X86_TRAP_UD &&
            !handle_vm86_trap((struct kernel_vm86_regs *)regs, error_code, trapnr))
            return;
    } else if (!user_mode(regs)) {
        if (!fixup_exception(regs)) {
            record_fault(tsk, trapnr, error_code);
            die(str, regs, error_code);
        }
        return;
    }

    record_fault(tsk, trapnr, error_code);
    if (info)
        force_sig_info(signr, info, tsk);
    else
        force_sig(signr, tsk);
}

} // extern "C"

namespace {

// The body of the simple handlers: the die chain may take the trap first.
void do_error_trap(struct pt_regs *regs, long error_code, const char *str, int trapnr,
                   int signr, siginfo_t *info)
{
    if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP)
        return;
    conditional_sti(regs);
    do_trap(trapnr, signr, str, regs, error_code, info);
}

} // namespace

extern "C" {

void do_divide_error(struct pt_regs *regs, long error_code)
{
    siginfo_t info = fault_info(SIGFPE, FPE_INTDIV, regs->ip);
    do_error_trap(regs, error_code, "divide error", X86_TRAP_DE, SIGFPE, &info);
}

void do_overflow(struct pt_regs *regs, long error_code)
{
    do_error_trap(regs, error_code, "overflow", X86_TRAP_OF, SIGSEGV, nullptr);
}

void do_bounds(struct pt_regs *regs, long error_code)
{
    do_error_trap(regs, error_code, "bounds", X86_TRAP_BR, SIGSEGV, nullptr);
}

void do_invalid_op(struct pt_regs *regs, long error_code)
{
    siginfo_t info = fault_info(SIGILL, ILL_ILLOPN, regs->ip);
    do_error_trap(regs, error_code, "invalid opcode", X86_TRAP_UD, SIGILL, &info);
}

void do_coprocessor_segment_overrun(struct pt_regs *regs, long error_code)
{
    do_error_trap(regs, error_code, "coprocessor segment overrun", X86_TRAP_OLD_MF, SIGFPE,
                  nullptr);
}

void do_invalid_TSS(struct pt_regs *regs, long error_code)
{
    do_error_trap(regs, error_code, "invalid TSS", X86_TRAP_TS, SIGSEGV, nullptr);
}

void do_segment_not_present(struct pt_regs *regs, long error_code)
{
    do_error_trap(regs, error_code, "segment not present", X86_TRAP_NP, SIGBUS, nullptr);
}

void do_stack_segment(struct pt_regs *regs, long error_code)
{
    do_error_trap(regs, error_code, "stack segment", X86_TRAP_SS, SIGBUS, nullptr);
}

void do_alignment_check(struct pt_regs *regs, long error_code)
{
    siginfo_t info = fault_info(SIGBUS, BUS_ADRALN, 0);
    do_error_trap(regs, error_code, "alignment check", X86_TRAP_AC, SIGBUS, &info);
}

// A faulting interrupt return, entered through its exception-table entry.
void do_iret_error(struct pt_regs *regs, long error_code)
{
    local_irq_enable();
    siginfo_t info = fault_info(SIGILL, ILL_BADSTK, regs->ip);
    if (notify_die(DIE_TRAP, "iret exception", regs, error_code, X86_TRAP_IRET, SIGILL) ==
        NOTIFY_STOP)
        return;
    do_trap(X86_TRAP_IRET, SIGILL, "iret exception", regs, error_code, &info);
}

void do_general_protection(struct pt_regs *regs, long error_code)
{
    struct task_struct *tsk = current;

    conditional_sti(regs);
    if (regs->flags & X86_EFLAGS_VM) {
        local_irq_enable();
        handle_vm86_fault((struct kernel_vm86_regs *)regs, error_code);
        return;
    } else if (!user_mode(regs)) {
        if (fixup_exception(regs))
            return;
        record_fault(tsk, X86_TRAP_GP, error_code);
        if (notify_die(DIE_GPF, "general protection fault", regs, error_code, X86_TRAP_GP,
                       SIGSEGV) != NOTIFY_STOP)
            die("general protection fault", regs, error_code);
        return;
    }

    record_fault(tsk, X86_TRAP_GP, error_code);
    if (show_unhandled_signals && unhandled_signal(tsk, SIGSEGV) && printk_ratelimit()) {
        printk(KERN_INFO "traps: %s[%d] general protection ip:%lx sp:%lx error:%lx", tsk->comm,
               tsk->pid, regs->ip, regs->sp, error_code);
        print_vma_addr(" in ", regs->ip);
        pr_cont("\n");
    }
    force_sig(SIGSEGV, tsk);
}

void do_int3(struct pt_regs *regs, long error_code)
{
    // A temporary breakpoint of code being patched.
    if (poke_int3_handler(regs))
        return;
    if (notify_die(DIE_INT3, "int3", regs, error_code, X86_TRAP_BP, SIGTRAP) == NOTIFY_STOP)
        return;
    conditional_sti(regs);
    do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, error_code, nullptr);
    conditional_cli(regs);
}

} // extern "C"

namespace {

int debug_si_code(unsigned long dr6)
{
    if (dr6 & DR_STEP)
        return TRAP_TRACE;
    if (dr6 & DR_TRAP_BITS)
        return TRAP_HWBKPT;
    return TRAP_BRKPT;
}

// The inputs of the signal code from the task's saved FPU state: x87
// control and status words (16-bit fields of the FXSAVE image, 32-bit ones
// of the legacy image), or MXCSR for a SIMD trap. False for a SIMD trap on
// a processor without SSE: no signal then.
bool saved_fpu_exception_words(struct task_struct *task, int trapnr, unsigned *status,
                               unsigned *control)
{
    const u8 *st = (const u8 *)task->thread.fpu.state;
    bool fxsr = cpu_has(&boot_cpu_data, X86_FEATURE_FXSR);
    if (trapnr == X86_TRAP_XF) {
        if (!cpu_has(&boot_cpu_data, X86_FEATURE_XMM))
            return false;
        u32 mxcsr = *(const u32 *)(st + 24);
        *status = mxcsr;
        // The mask bits lie 7 above the flags they mask.
        *control = mxcsr >> 7;
        return true;
    }
    if (fxsr) {
        *control = *(const u16 *)st;
        *status = *(const u16 *)(st + 2);
    } else {
        *control = *(const u32 *)st & 0xffff;
        *status = *(const u32 *)(st + 4) & 0xffff;
    }
    return true;
}

} // namespace

extern "C" {

// Single steps, hardware breakpoints and the one-byte int1 (icebp).
void do_debug(struct pt_regs *regs, long error_code)
{
    struct task_struct *tsk = current;
    bool user_icebp = false;
    unsigned long dr6;

    // Bits that do not name a cause read as 1: drop them.
    get_debugreg(dr6, 6);
    dr6 &= ~(unsigned long)DR6_RESERVED;
    if (!dr6 && user_mode(regs))
        user_icebp = true;
    // The processor never clears the status itself.
    set_debugreg(0, 6);
    // It cleared its branch-step flag on the trap.
    clear_tsk_thread_flag(tsk, TIF_BLOCKSTEP);
    tsk->thread.debugreg6 = dr6;

    // Notifiers clear the bits they consumed through the pointer.
    if (notify_die(DIE_DEBUG, "debug", regs, (long)&dr6, X86_TRAP_DB, SIGTRAP) == NOTIFY_STOP)
        return;

    conditional_sti(regs);
    if (regs->flags & X86_EFLAGS_VM) {
        handle_vm86_trap((struct kernel_vm86_regs *)regs, error_code, X86_TRAP_DB);
        conditional_cli(regs);
        return;
    }

    // Stepping into a system call: step again on the way back to user
    // mode, not through the kernel.
    if ((dr6 & DR_STEP) && !user_mode(regs)) {
        tsk->thread.debugreg6 &= ~DR_STEP;
        set_tsk_thread_flag(tsk, TIF_SINGLESTEP);
        regs->flags &= ~X86_EFLAGS_TF;
    }
    if ((tsk->thread.debugreg6 & (DR_STEP | DR_TRAP_BITS)) || user_icebp)
        send_sigtrap(tsk, regs, (int)error_code, debug_si_code(tsk->thread.debugreg6));
    conditional_cli(regs);
}

// The lazy FPU restore: the task's first FPU instruction since it last lost
// the FPU.
void do_device_not_available(struct pt_regs *regs, long error_code)
{
    // Eager switching never sets TS: this trap would be a lost state.
    BUG_ON(use_eager_fpu());
    math_state_restore();
    conditional_sti(regs);
}

void math_error(struct pt_regs *regs, int error_code, int trapnr)
{
    struct task_struct *task = current;
    const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";

    if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, SIGFPE) == NOTIFY_STOP)
        return;
    conditional_sti(regs);

    if (!user_mode_vm(regs)) {
        if (!fixup_exception(regs)) {
            record_fault(task, trapnr, error_code);
            die(str, regs, error_code);
        }
        return;
    }

    // The exception words are read from the saved state.
    unlazy_fpu(task);
    record_fault(task, trapnr, error_code);
    unsigned status, control;
    if (!saved_fpu_exception_words(task, trapnr, &status, &control))
        return;
    int code = fpu_exception_code(status, control);
    if (!code)
        return;     // spurious
    siginfo_t info = fault_info(SIGFPE, code, regs->ip);
    force_sig_info(SIGFPE, &info, task);
}

void do_coprocessor_error(struct pt_regs *regs, long error_code)
{
    math_error(regs, (int)error_code, X86_TRAP_MF);
}

void do_simd_coprocessor_error(struct pt_regs *regs, long error_code)
{
    math_error(regs, (int)error_code, X86_TRAP_XF);
}

void do_spurious_interrupt_bug(struct pt_regs *regs, long error_code)
{
    conditional_sti(regs);
}

// Vectors 1, 3 and 14 early, so that a breakpoint or a page fault during
// start-up reaches its real handler.
void __init early_trap_init(void)
{
    set_intr_gate(X86_TRAP_DB, (const void *)debug);
    // int3 may come from user mode.
    set_system_intr_gate(X86_TRAP_BP, (const void *)int3);
    set_intr_gate(X86_TRAP_PF, (const void *)page_fault);
    _trace_set_gate(X86_TRAP_PF, GATE_INTERRUPT, (const void *)trace_page_fault, 0, __KERNEL_CS);
    load_idt(&idt_descr);
}

void __init trap_init(void)
{
    set_intr_gate(X86_TRAP_DE, (const void *)divide_error);
    set_intr_gate(X86_TRAP_NMI, (const void *)nmi);
    // into may come from user mode.
    set_system_intr_gate(X86_TRAP_OF, (const void *)overflow);
    set_intr_gate(X86_TRAP_BR, (const void *)bounds);
    set_intr_gate(X86_TRAP_UD, (const void *)invalid_op);
    set_intr_gate(X86_TRAP_NM, (const void *)device_not_available);
    set_task_gate(X86_TRAP_DF, GDT_ENTRY_DOUBLEFAULT_TSS);
    set_intr_gate(X86_TRAP_OLD_MF, (const void *)coprocessor_segment_overrun);
    set_intr_gate(X86_TRAP_TS, (const void *)invalid_TSS);
    set_intr_gate(X86_TRAP_NP, (const void *)segment_not_present);
    set_intr_gate(X86_TRAP_SS, (const void *)stack_segment);
    set_intr_gate(X86_TRAP_GP, (const void *)general_protection);
    set_intr_gate(X86_TRAP_SPURIOUS, (const void *)spurious_interrupt_bug);
    set_intr_gate(X86_TRAP_MF, (const void *)coprocessor_error);
    set_intr_gate(X86_TRAP_AC, (const void *)alignment_check);
    set_intr_gate(X86_TRAP_MC, (const void *)machine_check);
    set_intr_gate(X86_TRAP_XF, (const void *)simd_coprocessor_error);
    // The reserved vectors leave the start-up handlers, whose text is freed
    // with the rest of the start-up memory.
    for (int i = X86_TRAP_XF + 1; i < FIRST_EXTERNAL_VECTOR; i++)
        set_intr_gate(i, (const void *)spurious_interrupt_bug);
    set_system_trap_gate(IA32_SYSCALL_VECTOR, (const void *)system_call);

    // The vector allocator never hands these out.
    for (int i = 0; i < FIRST_EXTERNAL_VECTOR; i++)
        set_bit(i, used_vectors);
    set_bit(IA32_SYSCALL_VECTOR, used_vectors);

    // The processor reads the table through a read-only alias, so that a
    // stray write cannot redirect a vector.
    __set_fixmap(FIX_RO_IDT, __pa_symbol(idt_table), PAGE_KERNEL_RO);
    idt_descr.address = fix_to_virt(FIX_RO_IDT);

    cpu_init();
    x86_init.irqs.trap_init();
}

} // extern "C"
