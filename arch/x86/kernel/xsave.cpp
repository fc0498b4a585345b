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
#include <x86/fpu-internal.h>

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
    // What the debugger's XSAVE regset reports: words, then the mask.
    xstate_fx_sw_bytes[0] = pcntxt_mask;
    prepare_fx_sw_frame();
    setup_init_fpu_buf();
    pr_info("enabled xstate_bv 0x%llx, cntxt size 0x%x\n", pcntxt_mask, xstate_size);
}

// FIXME(#15): the signal frame's FPU area: save_xstate_sig,
// __restore_xstate_sig and check_for_xstate, with fx_sw_reserved as the
// descriptor they write and check.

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
