// The FPU of each thread: detection, per-CPU set-up, first use and
// restore, and lending the FPU to kernel code.
#define pr_fmt(fmt) "fpu: " fmt
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/preempt.h>
#include <tovra/signal.h>
#include <x86/irqflags.h>
#include <x86/fpu-internal.h>
#include <x86/traps.h>
#include <x86/irq_regs.h>
#include <x86/ptrace.h>

extern "C" {

unsigned int xstate_size;
EXPORT_SYMBOL_GPL(xstate_size);
unsigned int mxcsr_feature_mask = 0xffffffffu;
enum eagerfpu_mode eagerfpu = eagerfpu_mode::AUTO;
struct kmem_cache *task_xstate_cachep;
}
DEFINE_PER_CPU(struct task_struct *, fpu_owner_task);

extern "C" {

int fpu_alloc(struct fpu *fpu)
{
    if (fpu_allocated(fpu))
        return 0;
    fpu->state = (union thread_xstate *)kmem_cache_alloc(task_xstate_cachep, GFP_KERNEL);
    if (!fpu->state)
        return -ENOMEM;
    // FXSAVE needs 16 bytes, XSAVE 64: the cache promises 64.
    WARN_ON((unsigned long)fpu->state & 15);
    return 0;
}

void fpu_free(struct fpu *fpu)
{
    if (fpu->state) {
        kmem_cache_free(task_xstate_cachep, fpu->state);
        fpu->state = nullptr;
    }
}

void fpu_detect(struct cpuinfo_x86 *c)
{
    u16 fsw = 0xffff, fcw = 0xffff;
    write_cr0(read_cr0() & ~(X86_CR0_TS | X86_CR0_EM));
    asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(fsw), "+m"(fcw));
    if (fsw == 0 && (fcw & 0x103f) == 0x003f)
        set_cpu_cap(c, X86_FEATURE_FPU);
    else
        clear_cpu_cap(c, X86_FEATURE_FPU);
}

static void __init init_thread_xstate(void)
{
    xstate_size = use_fxsr() ? sizeof(struct i387_fxsave_struct) : sizeof(struct i387_fsave_struct);
}

static void mxcsr_feature_mask_init(void)
{
    static struct i387_fxsave_struct fx_scratch;
    if (!use_fxsr())
        return;
    memset(&fx_scratch, 0, sizeof(fx_scratch));
    asm volatile("fxsave %0" : "+m"(fx_scratch));
    unsigned int mask = fx_scratch.mxcsr_mask;
    // Processors that report no mask support all but the DAZ bit.
    if (mask == 0)
        mask = 0x0000ffbf;
    mxcsr_feature_mask &= mask;
}

// Each CPU, from cpu_init, before it runs any task but its first.
void fpu_init(void)
{
    unsigned long cr4_mask = 0;
    if (use_fxsr())
        cr4_mask |= X86_CR4_OSFXSR;
    if (cpu_has(&boot_cpu_data, X86_FEATURE_XMM))
        cr4_mask |= X86_CR4_OSXMMEXCPT;
    if (cr4_mask)
        set_in_cr4(cr4_mask);
    write_cr0(read_cr0() & ~(X86_CR0_TS | X86_CR0_EM));
    // Once: a CPU that starts later must not change the size of areas
    // that exist.
    if (xstate_size == 0) {
        init_thread_xstate();
        mxcsr_feature_mask_init();
    }
    xsave_init();
    eager_fpu_init();
}

void fpu_finit(struct fpu *fpu)
{
    if (use_fxsr()) {
        struct i387_fxsave_struct *fx = &fpu->state->fxsave;
        memset(fx, 0, xstate_size);
        fx->cwd = 0x37f;
        fx->mxcsr = MXCSR_DEFAULT;
    } else {
        struct i387_fsave_struct *fp = &fpu->state->fsave;
        memset(fp, 0, xstate_size);
        fp->cwd = 0xffff037fu;
        fp->swd = 0xffff0000u;
        fp->twd = 0xffffffffu;
        fp->fos = 0xffff0000u;
    }
}
EXPORT_SYMBOL_GPL(fpu_finit);

int init_fpu(struct task_struct *tsk)
{
    if (tsk_used_math(tsk)) {
        if (tsk == current)
            unlazy_fpu(tsk);
        tsk->thread.fpu.last_cpu = ~0u;
        return 0;
    }
    if (int ret = fpu_alloc(&tsk->thread.fpu); ret)
        return ret;
    fpu_finit(&tsk->thread.fpu);
    set_stopped_child_used_math(tsk);
    return 0;
}
EXPORT_SYMBOL_GPL(init_fpu);

// In eager mode the task keeps its registers after the save: nothing would
// ever fault them back in (a FNSAVE or FNCLEX that disturbed them is
// undone from the saved copy).
void unlazy_fpu(struct task_struct *tsk)
{
    preempt_disable();
    if (__thread_has_fpu(tsk)) {
        int live = fpu_save_init(&tsk->thread.fpu);
        if (!use_eager_fpu())
            __thread_fpu_end(tsk);
        else if (!live)
            fpu_restore_checking(&tsk->thread.fpu);
    } else {
        tsk->thread.fpu_counter = 0;
    }
    preempt_enable();
}
EXPORT_SYMBOL(unlazy_fpu);

// From the device-not-available trap with interrupts off, and in eager
// mode with preemption disabled.
void math_state_restore(void)
{
    struct task_struct *tsk = current;
    if (!tsk_used_math(tsk)) {
        local_irq_enable();
        if (init_fpu(tsk)) {
            // No memory for the state: the whole group dies.
            force_sig(SIGKILL, tsk);
            local_irq_disable();
            return;
        }
        local_irq_disable();
    }
    __thread_fpu_begin(tsk);
    if (unlikely(restore_fpu_checking(tsk))) {
        // A state from a signal frame or the debugger that the processor
        // refused.
        drop_init_fpu(tsk);
        force_sig(SIGSEGV, tsk);
        return;
    }
    tsk->thread.fpu_counter++;
}
EXPORT_SYMBOL_GPL(math_state_restore);

// Interrupted kernel code was not using the FPU: its registers are the
// current task's in eager mode, nobody's with TS set in lazy mode.
static bool interrupted_kernel_fpu_idle(void)
{
    if (use_eager_fpu())
        return __thread_has_fpu(current);
    return !__thread_has_fpu(current) && (read_cr0() & X86_CR0_TS);
}

// Interrupted user code keeps its registers in the task's state once the
// section saves them.
static bool interrupted_user_mode(void)
{
    struct pt_regs *regs = get_irq_regs();
    return regs && user_mode_vm(regs);
}

bool irq_fpu_usable(void)
{
    return !in_interrupt() || interrupted_user_mode() || interrupted_kernel_fpu_idle();
}
EXPORT_SYMBOL(irq_fpu_usable);

void __kernel_fpu_begin(void)
{
    struct task_struct *me = current;
    if (__thread_has_fpu(me)) {
        fpu_save_init(&me->thread.fpu);
        // TS stays clear until __kernel_fpu_end.
        __thread_clear_has_fpu(me);
    } else if (!use_eager_fpu()) {
        this_cpu_write(fpu_owner_task, nullptr);
        clts();
    }
}
EXPORT_SYMBOL(__kernel_fpu_begin);

// A task without a state (one that is exiting) gets nothing back: a
// state area cannot be allocated here.
void __kernel_fpu_end(void)
{
    if (!use_eager_fpu()) {
        stts();
        return;
    }
    if (tsk_used_math(current)) {
        irq_guard g;
        math_state_restore();
    }
}
EXPORT_SYMBOL(__kernel_fpu_end);

// FIXME(#15): the debugger's register sets (fpregs_active/get/set,
// xfpregs_*, xstateregs_*), dump_fpu for core dumps, the conversions
// between the FXSAVE image and the legacy environment (convert_from_fxsr,
// convert_to_fxsr) and the sanitising of images XSAVEOPT left partial.

static int __init eager_fpu_setup(char *s)
{
    if (!strcmp(s, "on"))
        eagerfpu = eagerfpu_mode::ENABLE;
    else if (!strcmp(s, "off"))
        eagerfpu = eagerfpu_mode::DISABLE;
    else if (!strcmp(s, "auto"))
        eagerfpu = eagerfpu_mode::AUTO;
    else
        pr_err("eagerfpu=%s: expected on, off or auto\n", s);
    return 1;
}
__setup("eagerfpu=", eager_fpu_setup);

// There is no emulator: the FPU stays in use.
static int __init no_387(char *s)
{
    if (*s)
        return 0;
    pr_err("no387: no FPU emulation in this kernel, the FPU stays in use\n");
    return 1;
}
__setup("no387", no_387);

} // extern "C"
