// The 32-bit half of a thread: its first stack frame and the context switch.
//
// The switch moves the stack pointer, the TLS descriptors, the preemption
// count and the task's atomic-kmap slots: a task holding an atomic kmap may
// be preempted here, so its entries leave and re-enter this CPU's slots
// with it, and every slot it counts is flushed as it leaves, since it may be
// between an unmap's clear and its flush.
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/percpu.h>
#include <x86/paravirt.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/processor-flags.h>
#include <x86/irqflags.h>
#include <x86/segment.h>
#include <x86/switch_to.h>
#include <x86/process.h>
#include <x86/fpu-internal.h>
#include <x86/ldt.h>
#include <x86/syscall.h>
#include <tovra/slab.h>

extern "C" {
void ret_from_kernel_thread(void);
}

#define CLONE_SETTLS_FLAG 0x00080000

// No I/O bitmap: every port is refused to user mode, and the long after the
// bitmap must read as ones. cpu_init loads sp0.
static constexpr struct tss_struct init_tss_image()
{
    struct tss_struct t{};
    t.x86_tss.ss0 = __KERNEL_DS;
    t.x86_tss.ss1 = __KERNEL_CS;
    t.x86_tss.io_bitmap_base = INVALID_IO_BITMAP_OFFSET;
    for (unsigned long &w : t.io_bitmap)
        w = ~0UL;
    return t;
}

extern "C" {
DEFINE_PER_CPU_SHARED_ALIGNED(struct tss_struct, init_tss) = init_tss_image();

// A user thread starts in ret_from_fork with a copy of its parent's user
// frame: it returns from the same call with 0, on its own stack if sp is
// given. p is a copy of the parent: its bitmap pointer is the parent's.
static int copy_user_thread(unsigned long clone_flags, unsigned long sp, struct task_struct *p)
{
    struct task_struct *me = current;
    struct pt_regs *childregs = task_pt_regs(p);

    *childregs = *task_pt_regs(me);
    childregs->ax = 0;
    if (sp)
        childregs->sp = sp;
    p->thread.ip = (unsigned long)ret_from_fork;
    unsigned long gs;
    asm volatile("movl %%gs, %0" : "=r"(gs));
    p->thread.gs = gs;
    p->thread.fpu_counter = 0;
    memset(p->thread.ptrace_bps, 0, sizeof(p->thread.ptrace_bps));

    p->thread.io_bitmap_ptr = nullptr;
    if (unlikely(test_tsk_thread_flag(me, TIF_IO_BITMAP))) {
        p->thread.io_bitmap_ptr =
            (unsigned long *)kmemdup(me->thread.io_bitmap_ptr, IO_BITMAP_BYTES, GFP_KERNEL);
        if (!p->thread.io_bitmap_ptr) {
            p->thread.io_bitmap_max = 0;
            clear_ti_thread_flag(task_thread_info(p), TIF_IO_BITMAP);
            return -ENOMEM;
        }
        set_ti_thread_flag(task_thread_info(p), TIF_IO_BITMAP);
    }

    int err = 0;
    // The TLS record's address is the fourth argument (si) of clone.
    if (clone_flags & CLONE_SETTLS_FLAG)
        err = do_set_thread_area(p, -1, user_ptr<struct user_desc>(childregs->si), 0);
    if (err && p->thread.io_bitmap_ptr) {
        kfree(p->thread.io_bitmap_ptr);
        p->thread.io_bitmap_ptr = nullptr;
        p->thread.io_bitmap_max = 0;
        clear_ti_thread_flag(task_thread_info(p), TIF_IO_BITMAP);
    }
    return err;
}

// A kernel thread (PF_KTHREAD, inherited from its creator) starts in
// ret_from_kernel_thread, which calls fn = sp with arg.
int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long arg,
                struct task_struct *p)
{
    struct pt_regs *childregs = task_pt_regs(p);
    p->thread.sp = (unsigned long)childregs;
    p->thread.sp0 = (unsigned long)(childregs + 1);

    if (unlikely(!(p->flags & PF_KTHREAD)))
        return copy_user_thread(clone_flags, sp, p);
    memset(childregs, 0, sizeof(*childregs));
    p->thread.ip = (unsigned long)ret_from_kernel_thread;
    p->thread.gs = 0;
    childregs->ds = __USER_DS;
    childregs->es = __USER_DS;
    childregs->fs = __KERNEL_PERCPU;
    childregs->bx = sp;         // the function
    childregs->bp = arg;
    childregs->orig_ax = -1UL;
    // The kernel's own privilege level: ring 1 under a paravirtual host.
    childregs->cs = __KERNEL_CS | pv_info.kernel_rpl;
    childregs->flags = X86_EFLAGS_IF | X86_EFLAGS_FIXED;
    p->thread.fpu_counter = 0;
    p->thread.io_bitmap_ptr = nullptr;
    p->thread.io_bitmap_max = 0;
    clear_ti_thread_flag(task_thread_info(p), TIF_IO_BITMAP);
    memset(p->thread.ptrace_bps, 0, sizeof(p->thread.ptrace_bps));
    return 0;
}

// A freshly loaded program: its segments, entry and stack. The return goes
// through the full interrupt return, which loads all of them.
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp)
{
    asm volatile("movl %0, %%gs" : : "r"(0));
    current->thread.gs = 0;
    regs->fs = 0;
    regs->ds = __USER_DS;
    regs->es = __USER_DS;
    regs->ss = __USER_DS;
    regs->cs = __USER_CS;
    regs->ip = new_ip;
    regs->sp = new_sp;
    regs->flags = X86_EFLAGS_IF;
    set_thread_flag(TIF_NOTIFY_RESUME);
}

// Interrupts are off and the run-queue lock is held: nothing here may print
// or sleep.
__attribute__((regparm(3))) struct task_struct *__switch_to(struct task_struct *prev_p,
                                                             struct task_struct *next_p)
{
    struct thread_struct *prev = &prev_p->thread, *next = &next_p->thread;
    // Held in registers: the per-CPU accesses below clobber memory.
    struct thread_info *prev_ti = task_thread_info(prev_p), *next_ti = task_thread_info(next_p);
    fpu_switch_t fpu = switch_fpu_prepare(prev_p, next_p);

    // An entry from user mode lands on the next thread's stack.
    load_sp0(this_cpu_ptr(&init_tss), next);

    // The kernel never loads gs: the user's value is still live.
    unsigned long prev_gs;
    asm volatile("movl %%gs, %0" : "=r"(prev_gs));
    prev->gs = prev_gs;
    load_TLS(next);
    // A kernel outside ring 0 keeps no I/O privilege in the flags the switch
    // restores: its host holds it for the CPU, so hand it over here. Rare,
    // so through the table rather than a site patched at start-up.
    if (unlikely(pv_info.kernel_rpl) && prev->iopl != next->iopl)
        pv_cpu_ops.set_iopl_mask((unsigned)next->iopl);
    arch_end_context_switch(next_p);

    // The preemption count belongs to the thread.
    prev_ti->saved_preempt_count = this_cpu_read(__preempt_count);
    this_cpu_write(__preempt_count, next_ti->saved_preempt_count);

    if (unlikely((prev_ti->flags & _TIF_WORK_CTXSW_PREV) || (next_ti->flags & _TIF_WORK_CTXSW_NEXT)))
        __switch_to_xtra(prev_p, next_p);

    if (unlikely(this_cpu_read(kmap_atomic_depth) | next_p->kmap_idx))
        switch_kmaps(prev_p, next_p);

    if (prev_gs | next->gs)
        asm volatile("movl %0, %%gs" : : "r"(next->gs));

    switch_fpu_finish(next_p, fpu);

    this_cpu_write(current_task, next_p);
    return prev_p;
}

} // extern "C"
