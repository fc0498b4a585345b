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
#include <uapi/tovra/sigcontext.h>
#include <tovra/regset.h>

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


// The full tag of physical register i from the abridged one: the FXSAVE
// image keeps only empty or not, the class comes from the register itself.
static u32 twd_fxsr_to_i387(const struct i387_fxsave_struct *fx)
{
    u32 ret = 0xffff0000u;
    unsigned int top = (fx->swd >> 11) & 7;
    for (unsigned int i = 0; i < 8; i++) {
        u32 tag = 3;    // empty
        if (fx->twd & (1u << i)) {
            const u16 *st = (const u16 *)&fx->st_space[((i - top) & 7) * 4];
            unsigned int exponent = st[4] & 0x7fff;
            if (exponent == 0x7fff)
                tag = 2;    // special
            else if (exponent == 0)
                tag = (st[0] | st[1] | st[2] | st[3]) ? 2 : 1;  // denormal or zero
            else
                tag = (st[3] & 0x8000) ? 0 : 2;    // valid, or unnormal
        }
        ret |= tag << (2 * i);
    }
    return ret;
}

static u16 twd_i387_to_fxsr(u32 twd)
{
    u16 ret = 0;
    for (unsigned int i = 0; i < 8; i++)
        if (((twd >> (2 * i)) & 3) != 3)
            ret |= (u16)(1u << i);
    return ret;
}

void convert_from_fxsr(struct user_i387_struct *env, struct task_struct *tsk)
{
    const struct i387_fxsave_struct *fx = &tsk->thread.fpu.state->fxsave;
    env->cwd = (long)(fx->cwd | 0xffff0000u);
    env->swd = (long)(fx->swd | 0xffff0000u);
    env->twd = (long)twd_fxsr_to_i387(fx);
    env->fip = (long)fx->fip;
    env->fcs = (long)((fx->fcs & 0xffff) | (u32)fx->fop << 16);
    env->foo = (long)fx->foo;
    env->fos = (long)fx->fos;
    u8 *to = (u8 *)env->st_space;
    const u8 *from = (const u8 *)fx->st_space;
    for (int i = 0; i < 8; i++)
        memcpy(to + 10 * i, from + 16 * i, 10);
}

void convert_to_fxsr(struct task_struct *tsk, const struct user_i387_struct *env)
{
    struct i387_fxsave_struct *fx = &tsk->thread.fpu.state->fxsave;
    fx->cwd = (u16)env->cwd;
    fx->swd = (u16)env->swd;
    fx->twd = twd_i387_to_fxsr((u32)env->twd);
    fx->fop = (u16)((u32)env->fcs >> 16);
    fx->fip = (u32)env->fip;
    fx->fcs = (u32)env->fcs & 0xffff;
    fx->foo = (u32)env->foo;
    fx->fos = (u32)env->fos;
    u8 *to = (u8 *)fx->st_space;
    const u8 *from = (const u8 *)env->st_space;
    for (int i = 0; i < 8; i++)
        memcpy(to + 16 * i, from + 10 * i, 10);
}

// ---- The FPU register sets of debuggers and core dumps ----------------------

int fpregs_active(struct task_struct *target, const struct user_regset *regset)
{
    return tsk_used_math(target) ? (int)regset->n : 0;
}

int xfpregs_active(struct task_struct *target, const struct user_regset *regset)
{
    return use_fxsr() && tsk_used_math(target) ? (int)regset->n : 0;
}

int xfpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
    (void)regset;
    if (!use_fxsr())
        return -ENODEV;
    if (int ret = init_fpu(target); ret)
        return ret;
    sanitize_i387_state(target);
    return user_regset_copyout(pos, count, kbuf, ubuf, &target->thread.fpu.state->fxsave,
                               sizeof(struct i387_fxsave_struct));
}

int xfpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                unsigned int count, const void *kbuf, user_ptr<const void> ubuf)
{
    (void)regset;
    if (!use_fxsr())
        return -ENODEV;
    if (int ret = init_fpu(target); ret)
        return ret;
    sanitize_i387_state(target);
    struct i387_fxsave_struct *fx = &target->thread.fpu.state->fxsave;
    int ret = user_regset_copyin(pos, count, kbuf, ubuf, fx, sizeof(*fx));
    // Reserved MXCSR bits would make the restore fault.
    fx->mxcsr &= mxcsr_feature_mask;
    if (use_xsave())
        target->thread.fpu.state->xsave.xsave_hdr.xstate_bv |= XSTATE_FPSSE;
    return ret;
}

int xstateregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                   unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
    (void)regset;
    if (!use_xsave())
        return -ENODEV;
    if (int ret = init_fpu(target); ret)
        return ret;
    struct xsave_struct *xs = &target->thread.fpu.state->xsave;
    // The debugger learns the enabled components from the software bytes.
    memcpy(xs->i387.sw_reserved, xstate_fx_sw_bytes, sizeof(xstate_fx_sw_bytes));
    return user_regset_copyout(pos, count, kbuf, ubuf, xs, xstate_size);
}

int xstateregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                   unsigned int count, const void *kbuf, user_ptr<const void> ubuf)
{
    (void)regset;
    if (!use_xsave())
        return -ENODEV;
    if (int ret = init_fpu(target); ret)
        return ret;
    struct xsave_struct *xs = &target->thread.fpu.state->xsave;
    int ret = user_regset_copyin(pos, count, kbuf, ubuf, xs, xstate_size);
    xs->i387.mxcsr &= mxcsr_feature_mask;
    xs->xsave_hdr.xstate_bv &= pcntxt_mask;
    // XRSTOR refuses any of these set.
    memset(xs->xsave_hdr.reserved1, 0, sizeof(xs->xsave_hdr.reserved1));
    memset(xs->xsave_hdr.reserved2, 0, sizeof(xs->xsave_hdr.reserved2));
    return ret;
}

int fpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
               unsigned int count, void *kbuf, user_ptr<void> ubuf)
{
    (void)regset;
    if (int ret = init_fpu(target); ret)
        return ret;
    if (!use_fxsr())
        return user_regset_copyout(pos, count, kbuf, ubuf, &target->thread.fpu.state->fsave,
                                   sizeof(struct user_i387_struct));
    sanitize_i387_state(target);
    if (kbuf && pos == 0 && count == sizeof(struct user_i387_struct)) {
        convert_from_fxsr((struct user_i387_struct *)kbuf, target);
        return 0;
    }
    struct user_i387_struct env;
    convert_from_fxsr(&env, target);
    return user_regset_copyout(pos, count, kbuf, ubuf, &env, sizeof(env));
}

int fpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
               unsigned int count, const void *kbuf, user_ptr<const void> ubuf)
{
    (void)regset;
    if (int ret = init_fpu(target); ret)
        return ret;
    sanitize_i387_state(target);
    if (!use_fxsr())
        return user_regset_copyin(pos, count, kbuf, ubuf, &target->thread.fpu.state->fsave,
                                  sizeof(struct user_i387_struct));
    struct user_i387_struct env;
    // A partial write keeps the rest of the environment.
    if (pos > 0 || count < sizeof(env))
        convert_from_fxsr(&env, target);
    int ret = user_regset_copyin(pos, count, kbuf, ubuf, &env, sizeof(env));
    if (!ret)
        convert_to_fxsr(target, &env);
    if (use_xsave())
        target->thread.fpu.state->xsave.xsave_hdr.xstate_bv |= XSTATE_FP;
    return ret;
}

// The core dump's FPU note of the current task: 1 when written, 0 when the
// task never used the FPU.
int dump_fpu(struct pt_regs *regs, struct user_i387_struct *ufpu)
{
    (void)regs;
    struct task_struct *tsk = current;
    if (!tsk_used_math(tsk))
        return 0;
    return fpregs_get(tsk, nullptr, 0, sizeof(*ufpu), ufpu, nullptr) == 0;
}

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
