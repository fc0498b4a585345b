// XSAVE set-up: the enabled components, the size of a state area, the
// initial image, and the choice between eager and lazy switching.
#define pr_fmt(fmt) "xsave: " fmt
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/slab.h>
#include <tovra/memblock.h>
#include <tovra/string.h>
#include <tovra/sched.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <tovra/preempt.h>
#include <x86/irqflags.h>
#include <x86/fpu-internal.h>
#include <uapi/tovra/sigcontext.h>
#include <x86/user_regs.h>

extern "C" {

u64 pcntxt_mask;
struct xsave_struct *init_xstate_buf;
unsigned int xstate_features;
unsigned int xstate_offsets[XSTATE_FEATURES_MAX];
unsigned int xstate_sizes[XSTATE_FEATURES_MAX];
struct _fpx_sw_bytes fx_sw_reserved;
u64 xstate_fx_sw_bytes[6];

static void cpuid_count_xstate(u32 sub, u32 *a, u32 *b, u32 *c, u32 *d)
{
    *a = XSTATE_CPUID;
    *c = sub;
    native_cpuid(a, b, c, d);
}

// Boot-time memory, 64-byte aligned and zeroed, before or after the slab
// allocator took over.
static void *__init xstate_boot_alloc(unsigned long size)
{
    if (slab_is_available())
        return kzalloc(ALIGN(size, 64), GFP_KERNEL);
    return __alloc_bootmem(size, 64, 0);
}

static void xstate_enable(void)
{
    set_in_cr4(X86_CR4_OSXSAVE);
    xsetbv(XCR_XFEATURE_ENABLED_MASK, pcntxt_mask);
}

static void __init prepare_fx_sw_frame(void)
{
    fx_sw_reserved.magic1 = FP_XSTATE_MAGIC1;
    fx_sw_reserved.extended_size = xstate_size + FP_XSTATE_MAGIC2_SIZE +
                                   (unsigned int)sizeof(struct i387_fsave_struct);
    fx_sw_reserved.xstate_bv = pcntxt_mask;
    fx_sw_reserved.xstate_size = xstate_size;
}

// Where each enabled component lies in the image (sub-leaves 2 upward).
static void __init setup_xstate_features(void)
{
    xstate_features = 64 - __builtin_clzll(pcntxt_mask);
    for (unsigned int leaf = 2; leaf < xstate_features; leaf++) {
        u32 eax, ebx, ecx, edx;
        cpuid_count_xstate(leaf, &eax, &ebx, &ecx, &edx);
        if (eax == 0)
            break;
        xstate_offsets[leaf] = ebx;
        xstate_sizes[leaf] = eax;
    }
}

// The initial registers: control word 0x37f, MXCSR 0x1f80, and with XSAVE
// what the processor writes for components in their initial state.
void __init setup_init_fpu_buf(void)
{
    init_xstate_buf = (struct xsave_struct *)xstate_boot_alloc(xstate_size);
    if (!init_xstate_buf)
        panic("xsave: no memory for the initial FPU image");
    init_xstate_buf->i387.cwd = 0x37f;
    init_xstate_buf->i387.mxcsr = MXCSR_DEFAULT;
    if (!use_xsave())
        return;
    setup_xstate_features();
    // A zero header restores every component to its initial state.
    xrstor_state(init_xstate_buf, ~0ULL);
    xsave_state(init_xstate_buf, ~0ULL);
}

// The mask is settled before XCR0 is loaded, so that XCR0 and the image
// size never include components this kernel then removes.
void __init xstate_enable_boot_cpu(void)
{
    u32 eax, ebx, ecx, edx;
    if (boot_cpu_data.cpuid_level < XSTATE_CPUID) {
        WARN(1, KERN_ERR "XSTATE_CPUID missing\n");
        // Nothing enabled XSAVE: the save paths must not use it.
        setup_clear_cpu_cap(X86_FEATURE_XSAVE);
        setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
        return;
    }
    cpuid_count_xstate(0, &eax, &ebx, &ecx, &edx);
    pcntxt_mask = eax | (u64)edx << 32;
    if ((pcntxt_mask & XSTATE_FPSSE) != XSTATE_FPSSE) {
        pr_err("FP/SSE not shown under xsave features 0x%llx\n", pcntxt_mask);
        BUG();
    }
    pcntxt_mask &= XCNTXT_MASK;

    if (cpu_has(&boot_cpu_data, X86_FEATURE_XSAVEOPT) && eagerfpu != eagerfpu_mode::DISABLE)
        eagerfpu = eagerfpu_mode::ENABLE;
    if (pcntxt_mask & XSTATE_EAGER) {
        if (eagerfpu == eagerfpu_mode::DISABLE) {
            pr_err("eagerfpu not present, disabling some xstate features: 0x%llx\n",
                   pcntxt_mask & XSTATE_EAGER);
            pcntxt_mask &= ~(u64)XSTATE_EAGER;
        } else {
            eagerfpu = eagerfpu_mode::ENABLE;
        }
    }

    xstate_enable();
    // The size for the enabled components only.
    cpuid_count_xstate(0, &eax, &ebx, &ecx, &edx);
    xstate_size = ebx;
    update_regset_xstate_info(xstate_size, pcntxt_mask);
    prepare_fx_sw_frame();
    setup_init_fpu_buf();
    pr_info("enabled xstate_bv 0x%llx, cntxt size 0x%x\n", pcntxt_mask, xstate_size);
}

// XSAVEOPT leaves components in their init state unwritten: give the image
// their init values so that it can be shown or copied whole.
void sanitize_i387_state(struct task_struct *tsk)
{
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_XSAVEOPT))
        return;
    struct xsave_struct *xsave = &tsk->thread.fpu.state->xsave;
    struct i387_fxsave_struct *fx = &xsave->i387;
    u64 missing = pcntxt_mask & ~xsave->xsave_hdr.xstate_bv;
    if (!missing)
        return;
    if (missing & XSTATE_FP) {
        fx->cwd = 0x37f;
        fx->swd = 0;
        fx->twd = 0;
        fx->fop = 0;
        fx->fip = fx->fcs = fx->foo = fx->fos = 0;
        memset(fx->st_space, 0, sizeof(fx->st_space));
    }
    if (missing & XSTATE_SSE)
        memset(fx->xmm_space, 0, sizeof(fx->xmm_space));
    for (unsigned int i = 2; i < xstate_features; i++) {
        if (!(missing & (1ULL << i)) || !xstate_sizes[i])
            continue;
        memcpy((u8 *)xsave + xstate_offsets[i], (const u8 *)init_xstate_buf + xstate_offsets[i],
               xstate_sizes[i]);
    }
}

namespace {

// Preemption disabled around the drop.
void drop_fpu_now(struct task_struct *tsk)
{
    preempt_disable();
    drop_init_fpu(tsk);
    preempt_enable();
}

int save_fsave_header(struct task_struct *tsk, user_ptr<void> buf)
{
    if (use_fxsr()) {
        struct _fpstate hdr;
        convert_from_fxsr(&hdr.env, tsk);
        hdr.status = tsk->thread.fpu.state->fxsave.swd;
        hdr.magic = X86_FXSR_MAGIC;
        return copy_to_user(buf, &hdr, sizeof(hdr)) ? -1 : 0;
    }
    u16 swd = (u16)tsk->thread.fpu.state->fsave.swd;
    return put_user(swd, user_ptr<u16>(buf.addr() + __builtin_offsetof(struct _fpstate, status))) ? -1 : 0;
}

// The descriptor a handler may have edited: 0 when it describes an XSAVE
// image this kernel can take, with *fx_sw filled.
int check_for_xstate(user_ptr<void> buf_fx, struct _fpx_sw_bytes *fx_sw)
{
    if (copy_from_user(fx_sw, buf_fx + (long)__builtin_offsetof(struct i387_fxsave_struct, sw_reserved),
                       sizeof(*fx_sw)))
        return -1;
    if (fx_sw->magic1 != FP_XSTATE_MAGIC1 || fx_sw->xstate_size < FXSAVE_SIZE + XSAVE_HDR_SIZE ||
        fx_sw->xstate_size > xstate_size || fx_sw->xstate_size > fx_sw->extended_size)
        return -1;
    u32 magic2;
    if (get_user(magic2, user_ptr<u32>(buf_fx.addr() + fx_sw->xstate_size)) ||
        magic2 != FP_XSTATE_MAGIC2)
        return -1;
    return 0;
}

// The image came from user memory: only enabled components, no reserved
// header words, supported MXCSR bits, and the legacy header over the x87 part.
void sanitize_restored_xstate(struct task_struct *tsk, const struct user_i387_struct *env,
                              u64 xstate_bv, bool fx_only)
{
    struct xsave_struct *xsave = &tsk->thread.fpu.state->xsave;
    if (use_xsave()) {
        struct xsave_hdr_struct *hdr = &xsave->xsave_hdr;
        // XRSTOR refuses an image with any of these set.
        memset(hdr->reserved1, 0, sizeof(hdr->reserved1));
        memset(hdr->reserved2, 0, sizeof(hdr->reserved2));
        if (fx_only)
            hdr->xstate_bv = XSTATE_FPSSE;
        else
            hdr->xstate_bv &= pcntxt_mask & xstate_bv;
    }
    if (use_fxsr()) {
        xsave->i387.mxcsr &= mxcsr_feature_mask;
        if (env)
            convert_to_fxsr(tsk, env);
    }
}

} // namespace

int save_xstate_sig(user_ptr<void> buf, user_ptr<void> buf_fx, int size)
{
    struct task_struct *tsk = current;
    bool ia32_fxstate = buf != buf_fx;
    if (size < 0 || !access_ok(VERIFY_WRITE, buf, (unsigned long)size))
        return -EACCES;
    if (!tsk_used_math(tsk) && init_fpu(tsk))
        return -1;
    // The live registers go through the task's own area: that is what the
    // header is built from, and the area may only be written whole.
    unlazy_fpu(tsk);
    sanitize_i387_state(tsk);
    if (copy_to_user(buf_fx, tsk->thread.fpu.state, xstate_size))
        return -1;
    if ((ia32_fxstate || !use_fxsr()) && save_fsave_header(tsk, buf))
        return -1;
    if (use_fxsr()) {
        user_ptr<void> sw = buf_fx + (long)__builtin_offsetof(struct i387_fxsave_struct, sw_reserved);
        if (copy_to_user(sw, &fx_sw_reserved, sizeof(fx_sw_reserved)))
            return -1;
    }
    if (use_xsave()) {
        // A handler that edits only the legacy part still gets it restored.
        user_ptr<u32> bv(buf_fx.addr() + XSAVE_HDR_OFFSET);
        u32 low;
        if (put_user(FP_XSTATE_MAGIC2, user_ptr<u32>(buf_fx.addr() + xstate_size)) ||
            get_user(low, bv) || put_user(low | XSTATE_FPSSE, bv))
            return -1;
    }
    drop_fpu_now(tsk);
    return 0;
}

int __restore_xstate_sig(user_ptr<void> buf, user_ptr<void> buf_fx, int size)
{
    struct task_struct *tsk = current;
    bool ia32_fxstate = buf != buf_fx;
    if (!buf) {
        drop_fpu_now(tsk);
        return 0;
    }
    if (size < 0 || !access_ok(VERIFY_READ, buf, (unsigned long)size))
        return -EACCES;
    if (!tsk_used_math(tsk) && init_fpu(tsk))
        return -1;

    unsigned int state_size = xstate_size;
    u64 xstate_bv = pcntxt_mask;
    bool fx_only = false;
    if (use_xsave()) {
        struct _fpx_sw_bytes fx_sw;
        if (check_for_xstate(buf_fx, &fx_sw)) {
            fx_only = true;
            state_size = FXSAVE_SIZE;
        } else {
            state_size = fx_sw.xstate_size;
            xstate_bv = fx_sw.xstate_bv;
        }
    }

    // Drop first: a switch during the copy must neither save live registers
    // over the new image nor load the half-copied one.
    preempt_disable();
    __drop_fpu(tsk);
    preempt_enable();
    struct user_i387_struct env;
    int err = 0;
    if (copy_from_user(tsk->thread.fpu.state, buf_fx, state_size) ||
        (ia32_fxstate && copy_from_user(&env, buf, sizeof(env)))) {
        fpu_finit(&tsk->thread.fpu);
        err = -1;
    } else {
        sanitize_restored_xstate(tsk, ia32_fxstate ? &env : nullptr, xstate_bv, fx_only);
    }
    set_stopped_child_used_math(tsk);
    if (use_eager_fpu()) {
        irq_guard g;
        math_state_restore();
    }
    return err;
}

// Each CPU: the boot CPU settles the components, the others enable them.
void xsave_init(void)
{
    static bool boot_done;
    if (!use_xsave())
        return;
    if (boot_done) {
        xstate_enable();
        return;
    }
    boot_done = true;
    xstate_enable_boot_cpu();
}

static void __init eager_fpu_init_bp(void)
{
    current->thread.fpu.state = (union thread_xstate *)xstate_boot_alloc(xstate_size);
    if (!current->thread.fpu.state)
        panic("xsave: no memory for the boot task's FPU state");
    if (!init_xstate_buf)
        setup_init_fpu_buf();
}

// Each CPU, in its first task: lazy mode arms the trap; eager mode gives
// that task a state and loads the initial registers.
void eager_fpu_init(void)
{
    static bool boot_done;
    current->flags &= ~PF_USED_MATH;
    current_thread_info()->status &= ~TS_USEDFPU;
    if (eagerfpu == eagerfpu_mode::ENABLE)
        setup_force_cpu_cap(X86_FEATURE_EAGER_FPU);
    if (!use_eager_fpu()) {
        stts();
        return;
    }
    if (!boot_done) {
        boot_done = true;
        eager_fpu_init_bp();
    }
    init_fpu(current);
    __thread_fpu_begin(current);
    restore_init_xstate();
}

} // extern "C"
