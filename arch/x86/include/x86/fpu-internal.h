#pragma once
// Who owns the FPU registers, and the save and restore forms of this
// processor. Ownership changes only with preemption disabled on the owning
// CPU: a task owns them (has_fpu) while its state is live in the registers,
// and fpu_owner_task names the last owner whose registers are still intact
// (lazy mode then skips the reload when that task comes back).
#include <tovra/sched.h>
#include <tovra/percpu.h>
#include <tovra/string.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/cpufeature.h>
#include <x86/extable.h>
#include <x86/xsave.h>
#include <x86/i387.h>

#ifndef X86_FEATURE_FXSAVE_LEAK
#define X86_FEATURE_FXSAVE_LEAK (3 * 32 + 10)
#endif
#ifndef X86_FEATURE_EAGER_FPU
#define X86_FEATURE_EAGER_FPU   (3 * 32 + 29)
#endif

#define X87_FSW_ES      (1 << 7)        // exception summary
#define MXCSR_DEFAULT   0x1f80

// "eagerfpu=": auto lets the XSAVE set-up choose.
enum class eagerfpu_mode : int { AUTO = 0, ENABLE = 1, DISABLE = 2 };

struct kmem_cache;

extern "C" {
// Bytes of a state area: 112 (FNSAVE), 512 (FXSAVE) or the XSAVE size.
extern unsigned int xstate_size;
extern unsigned int mxcsr_feature_mask;
extern enum eagerfpu_mode eagerfpu;
// The "task_xstate" cache (process.cpp).
extern struct kmem_cache *task_xstate_cachep;
}
DECLARE_PER_CPU(struct task_struct *, fpu_owner_task);

extern "C" {

static inline bool use_eager_fpu(void) { return cpu_has(&boot_cpu_data, X86_FEATURE_EAGER_FPU); }
static inline bool use_xsave(void) { return cpu_has(&boot_cpu_data, X86_FEATURE_XSAVE); }
static inline bool use_fxsr(void) { return cpu_has(&boot_cpu_data, X86_FEATURE_FXSR); }

static inline bool tsk_used_math(const struct task_struct *p) { return p->flags & PF_USED_MATH; }
static inline void set_stopped_child_used_math(struct task_struct *p) { p->flags |= PF_USED_MATH; }

#ifdef TOVRA_PARAVIRT
static inline void clts(void) { PVOP_VCALL0(pv_cpu_ops.clts); }
#else
static inline void clts(void) { asm volatile("clts" ::: "memory"); }
#endif
static inline void stts(void) { write_cr0(read_cr0() | X86_CR0_TS); }

static inline bool __thread_has_fpu(const struct task_struct *tsk) { return tsk->thread.fpu.has_fpu; }

static inline void __thread_clear_has_fpu(struct task_struct *tsk)
{
    tsk->thread.fpu.has_fpu = 0;
    this_cpu_write(fpu_owner_task, nullptr);
}

static inline void __thread_set_has_fpu(struct task_struct *tsk)
{
    tsk->thread.fpu.has_fpu = 1;
    this_cpu_write(fpu_owner_task, tsk);
}

// Lazy mode arms the trap so that the next use faults the state back in.
static inline void __thread_fpu_end(struct task_struct *tsk)
{
    __thread_clear_has_fpu(tsk);
    if (!use_eager_fpu())
        stts();
}

static inline void __thread_fpu_begin(struct task_struct *tsk)
{
    if (!use_eager_fpu())
        clts();
    __thread_set_has_fpu(tsk);
}

static inline int fxrstor_checking(struct i387_fxsave_struct *fx)
{
    return check_insn("fxrstor %[fx]", [fx] "m"(*fx));
}

static inline int frstor_checking(struct i387_fsave_struct *fx)
{
    return check_insn("frstor %[fx]", [fx] "m"(*fx));
}

// Saves the registers into fpu's area. 1 when the registers still hold
// that state afterwards, 0 when the save disturbed them (FNSAVE
// reinitialises, FNCLEX drops pending exceptions).
static inline int fpu_save_init(struct fpu *fpu)
{
    union thread_xstate *st = fpu->state;
    if (use_xsave()) {
        xsave_state(&st->xsave, ~0ULL);
        // x87 in its initial state: the image's x87 words are stale.
        if (!(st->xsave.xsave_hdr.xstate_bv & XSTATE_FP))
            return 1;
    } else if (use_fxsr()) {
        asm volatile("fxsave %0" : "=m"(st->fxsave) : : "memory");
    } else {
        asm volatile("fnsave %0; fwait" : "=m"(st->fsave) : : "memory");
        return 0;
    }
    // A pending exception would fire in the next owner's first instruction.
    if (unlikely(st->fxsave.swd & X87_FSW_ES)) {
        asm volatile("fnclex");
        return 0;
    }
    return 1;
}

static inline int fpu_restore_checking(struct fpu *fpu)
{
    if (use_xsave())
        return xrstor_checking(&fpu->state->xsave, ~0ULL);
    if (use_fxsr())
        return fxrstor_checking(&fpu->state->fxsave);
    return frstor_checking(&fpu->state->fsave);
}

static inline int restore_fpu_checking(struct task_struct *tsk)
{
    // Some processors restore the last instruction and operand pointers
    // only when an exception is pending: load known values first so that
    // another task's pointers do not leak.
    if (unlikely(cpu_has(&boot_cpu_data, X86_FEATURE_FXSAVE_LEAK)))
        asm volatile("fnclex\n\t"
                     "emms\n\t"
                     "fildl %[addr]" : : [addr] "m"(tsk->thread.fpu.has_fpu));
    return fpu_restore_checking(&tsk->thread.fpu);
}

// The registers take the initial state of every component.
static inline void restore_init_xstate(void)
{
    if (use_xsave())
        xrstor_state(init_xstate_buf, ~0ULL);
    else if (use_fxsr())
        fxrstor_checking(&init_xstate_buf->i387);
    else
        asm volatile("fninit");
}

// Forgets tsk's state (its next use starts afresh). tsk is current or
// being switched in; preemption disabled.
static inline void __drop_fpu(struct task_struct *tsk)
{
    tsk->thread.fpu_counter = 0;
    if (__thread_has_fpu(tsk)) {
        // Pending exceptions die here rather than in the next owner.
        asm volatile("1: fwait\n"
                     "2:\n"
                     _ASM_EXTABLE(1b, 2b));
        __thread_fpu_end(tsk);
    }
    tsk->flags &= ~PF_USED_MATH;
}

// Lazy mode drops the state; eager mode keeps ownership with the initial
// registers. Preemption disabled.
static inline void drop_init_fpu(struct task_struct *tsk)
{
    if (!use_eager_fpu())
        __drop_fpu(tsk);
    else
        restore_init_xstate();
}

static inline bool fpu_allocated(const struct fpu *fpu) { return fpu->state != nullptr; }
// May sleep. 0 or -ENOMEM.
int fpu_alloc(struct fpu *fpu);
void fpu_free(struct fpu *fpu);

struct user_i387_struct;
// Between the FXSAVE image of tsk's state and the legacy environment.
void convert_from_fxsr(struct user_i387_struct *env, struct task_struct *tsk);
void convert_to_fxsr(struct task_struct *tsk, const struct user_i387_struct *env);
struct pt_regs;
struct user_regset;
// The register sets of the FPU state (legacy environment, FXSAVE and XSAVE
// images), for debuggers and core dumps.
int fpregs_active(struct task_struct *target, const struct user_regset *regset);
int xfpregs_active(struct task_struct *target, const struct user_regset *regset);
int fpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
               unsigned int count, void *kbuf, user_ptr<void> ubuf);
int fpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
               unsigned int count, const void *kbuf, user_ptr<const void> ubuf);
int xfpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                unsigned int count, void *kbuf, user_ptr<void> ubuf);
int xfpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                unsigned int count, const void *kbuf, user_ptr<const void> ubuf);
int xstateregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                   unsigned int count, void *kbuf, user_ptr<void> ubuf);
int xstateregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                   unsigned int count, const void *kbuf, user_ptr<const void> ubuf);
int dump_fpu(struct pt_regs *regs, struct user_i387_struct *ufpu);
// Fills the components XSAVEOPT skipped (init state) with their init values.
void sanitize_i387_state(struct task_struct *tsk);

// What the switch decided for the incoming task.
typedef struct { int preload; } fpu_switch_t;

// The incoming task's registers are still live on this CPU.
static inline bool fpu_lazy_restore(struct task_struct *next, unsigned int cpu)
{
    return next == this_cpu_read(fpu_owner_task) && cpu == next->thread.fpu.last_cpu;
}

// First half of the FPU switch (interrupts off): saves prev's registers if
// it owns them and decides whether next gets its state loaded now.
static inline fpu_switch_t switch_fpu_prepare(struct task_struct *prev, struct task_struct *next)
{
    fpu_switch_t fpu;
    fpu.preload = tsk_used_math(next) && (use_eager_fpu() || next->thread.fpu_counter > 5);
    if (__thread_has_fpu(prev)) {
        // The CPU number is read only here: the common switch between
        // threads without FPU state stays short.
        prev->thread.fpu.last_cpu = fpu_save_init(&prev->thread.fpu) ? smp_processor_id() : ~0u;
        // fpu_owner_task stays: prev's registers may be reused as they are.
        prev->thread.fpu.has_fpu = 0;
        if (fpu.preload) {
            next->thread.fpu_counter++;
            __thread_set_has_fpu(next);
        } else if (!use_eager_fpu()) {
            stts();
        }
    } else {
        prev->thread.fpu_counter = 0;
        prev->thread.fpu.last_cpu = ~0u;
        if (fpu.preload) {
            next->thread.fpu_counter++;
            if (!use_eager_fpu() && fpu_lazy_restore(next, smp_processor_id()))
                fpu.preload = 0;
            __thread_fpu_begin(next);
        }
    }
    return fpu;
}

// Second half: loads next's state if the first half decided so. A state
// the processor refuses is replaced by the initial one (eager) or dropped.
static inline void switch_fpu_finish(struct task_struct *next, fpu_switch_t fpu)
{
    if (fpu.preload && unlikely(restore_fpu_checking(next)))
        drop_init_fpu(next);
}

} // extern "C"
