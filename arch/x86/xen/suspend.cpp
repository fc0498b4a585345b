// Around a save of a paravirtual domain: the frames the saved image names
// are turned into pseudo-physical numbers first, so that a restore on other
// machine frames can turn them back.
#include <tovra/bug.h>
#include <tovra/clockchips.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/xen/events.h>
#include <tovra/xen/features.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xen.h>
#include <x86/fixmap.h>
#include <x86/irqflags.h>
#include <x86/pgtable_types.h>
#include <x86/xen/page.h>
#include <x86/xen/suspend.h>
#include "xen-ops.h"

extern "C" {

namespace {
// The ordinary domain's console ring; the initial domain has none.
bool has_console_frame() { return !(xen_start_info->flags & SIF_INITDOMAIN); }
} // namespace

// The shared-info page lives in its fixmap slot, at the machine address the
// start-info page gives.
void xen_setup_shared_info(void)
{
    unsigned long va = fix_to_virt(FIX_PARAVIRT_BOOTMAP);
    u64 pte = (u64)(xen_start_info->shared_info & PAGE_MASK) | __PAGE_KERNEL;
    BUG_ON(HYPERVISOR_update_va_mapping(va, pte, UVMF_INVLPG));
    HYPERVISOR_shared_info = (struct shared_info *)va;
    xen_setup_mfn_list_list();
}

void xen_arch_pre_suspend(void)
{
    xen_start_info->store_mfn = mfn_to_pfn(xen_start_info->store_mfn);
    if (has_console_frame())
        xen_start_info->console.domU.mfn = mfn_to_pfn(xen_start_info->console.domU.mfn);
    BUG_ON(!irqs_disabled());
    HYPERVISOR_shared_info = &xen_dummy_shared_info;
    BUG_ON(HYPERVISOR_update_va_mapping(fix_to_virt(FIX_PARAVIRT_BOOTMAP), 0, UVMF_NONE));
}

void xen_arch_post_suspend(int cancelled)
{
    xen_build_mfn_list_list();
    xen_setup_shared_info();
    if (cancelled) {
        xen_start_info->store_mfn = pfn_to_mfn(xen_start_info->store_mfn);
        if (has_console_frame())
            xen_start_info->console.domU.mfn = pfn_to_mfn(xen_start_info->console.domU.mfn);
        return;
    }
    // A new domain starts every other vCPU uninitialised: those online get
    // their context again from the restore, the others at their next
    // bring-up.
    cpumask_copy(&xen_cpu_initialized_map, cpu_online_mask);
    xen_vcpu_restore();
}

#ifndef TOVRA_HOST
namespace {
// The boot CPU's clock event device is resumed by the time-keeping core.
void xen_resume_clock_event(void *)
{
    if (smp_processor_id() != 0)
        clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
}
} // namespace

void xen_arch_resume(void)
{
    on_each_cpu(xen_resume_clock_event, nullptr, 1);
}
#endif

#ifndef TOVRA_HOST
// An HVM domain resumed as a new one has lost its shared-info page, its
// callback and the unplug of the emulated devices; the same page and
// vector are given again.
void xen_arch_hvm_post_suspend(int)
{
    xen_hvm_init_shared_info();
    xen_callback_vector();
    xen_unplug_emulated_devices();
    if (xen_feature(XENFEAT_hvm_safe_pvclock)) {
        int cpu;
        for_each_online_cpu(cpu)
            xen_setup_runstate_info(cpu);
    }
}
#endif
}
