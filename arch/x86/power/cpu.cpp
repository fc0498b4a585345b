// The boot CPU's control state across a suspend or a hibernation: saved
// before the machine sleeps, restored on the way back by the wake-up or
// image-restore path before anything else runs. A suspend or hibernation
// is refused while CPU0 is offline.
#include <x86/perf_event.h>
#include <x86/hw_breakpoint.h>
#include <x86/suspend.h>
#include <x86/processor.h>
#include <x86/processor-flags.h>
#include <x86/desc.h>
#include <x86/ldt.h>
#include <x86/msr.h>
#include <x86/mtrr.h>
#include <x86/i387.h>
#include <x86/xsave.h>
#include <x86/vdso.h>
#include <x86/x86_init.h>
#include <x86/cpufeature.h>
#include <tovra/suspend.h>
#include <tovra/percpu.h>
#include <tovra/cpumask.h>
#include <tovra/notifier.h>
#include <tovra/preempt.h>
#include <tovra/sched.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/init.h>
#include <tovra/errno.h>

extern "C" {

struct saved_context saved_context;

} // extern "C"

namespace {

template <int Seg>
u16 save_segment()
{
    u16 v;
    if constexpr (Seg == 0)
        asm volatile("movw %%es, %0" : "=r"(v));
    else if constexpr (Seg == 1)
        asm volatile("movw %%fs, %0" : "=r"(v));
    else if constexpr (Seg == 2)
        asm volatile("movw %%gs, %0" : "=r"(v));
    else
        asm volatile("movw %%ss, %0" : "=r"(v));
    return v;
}

void fix_processor_context(void)
{
    int cpu = smp_processor_id();
    // The TSS descriptor is still marked busy from before the sleep: ltr
    // would fault on it.
    set_tss_desc_in(per_cpu(gdt_page, cpu).gdt, GDT_ENTRY_TSS, &per_cpu(init_tss, cpu),
                    TSS_LIMIT + 1);
    load_TR_desc();
    load_LDT(&current->active_mm->context);
}

} // namespace

extern "C" {

void save_processor_state(void)
{
    struct saved_context *ctxt = &saved_context;
    mtrr_save_fixed_ranges(nullptr);
    preempt_disable();
    WARN_ON_ONCE(!irq_fpu_usable());
    __kernel_fpu_begin();

    struct desc_ptr idt;
    store_idt(&idt);
    ctxt->idt = idt;
    ctxt->gdt_desc.size = GDT_SIZE - 1;
    ctxt->gdt_desc.address = (unsigned long)per_cpu(gdt_page, smp_processor_id()).gdt;
    ctxt->tr = native_store_tr();
    ctxt->es = save_segment<0>();
    ctxt->fs = save_segment<1>();
    ctxt->gs = save_segment<2>();
    ctxt->ss = save_segment<3>();
    ctxt->cr0 = read_cr0();
    ctxt->cr2 = read_cr2();
    ctxt->cr3 = read_cr3();
    ctxt->cr4 = read_cr4_safe();
    u64 misc_enable = 0;
    ctxt->misc_enable_saved = !rdmsrl_safe(MSR_IA32_MISC_ENABLE, &misc_enable);
    ctxt->misc_enable = misc_enable;
    x86_platform.save_sched_clock_state();
}

void restore_processor_state(void)
{
    struct saved_context *ctxt = &saved_context;
    if (ctxt->misc_enable_saved)
        wrmsrl(MSR_IA32_MISC_ENABLE, ctxt->misc_enable);
    if (ctxt->cr4)
        write_cr4(ctxt->cr4);
    write_cr3(ctxt->cr3);
    write_cr2(ctxt->cr2);
    write_cr0(ctxt->cr0);
    struct desc_ptr idt = ctxt->idt;
    load_idt(&idt);
    asm volatile("movw %0, %%es" : : "r"(ctxt->es));
    asm volatile("movw %0, %%fs" : : "r"(ctxt->fs) : "memory");
    asm volatile("movw %0, %%gs" : : "r"(ctxt->gs));
    asm volatile("movw %0, %%ss" : : "r"(ctxt->ss));
    if (cpu_has(&boot_cpu_data, X86_FEATURE_SEP))
        enable_sep_cpu();
    if (cpu_has(&boot_cpu_data, X86_FEATURE_XSAVE))
        xsetbv(XCR_XFEATURE_ENABLED_MASK, pcntxt_mask);
    fix_processor_context();
    // The sleep reset the debug registers; the breakpoints of this CPU
    // still count as installed, and a CPU-bound one is never installed again.
    hw_breakpoint_restore();
    __kernel_fpu_end();
    preempt_enable();
    x86_platform.restore_sched_clock_state();
    mtrr_bp_restore();
    perf_restore_debug_store();
}

int bsp_pm_callback(struct notifier_block *, unsigned long action, void *)
{
    switch (action) {
    case PM_SUSPEND_PREPARE:
    case PM_HIBERNATION_PREPARE:
        if (cpumask_first(cpu_online_mask) != 0) {
            pr_warn("CPU0 is offline.\n");
            return notifier_from_errno(-ENODEV);
        }
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block bsp_pm_callback_nb = {
    .notifier_call = bsp_pm_callback,
    .next = nullptr,
    .priority = 0,
};

static int __init bsp_pm_check_init(void)
{
    register_pm_notifier(&bsp_pm_callback_nb);
    return 0;
}
core_initcall(bsp_pm_check_init);

} // extern "C"
