// The save hooks of a paravirtual domain around the suspend hypercall.
// Its page tables are pinned and its grant frames unmapped for the save;
// the architecture turns its frames into pseudo-physical numbers. The grant
// frames come back after the suspend step (do_suspend), not in it.
#include "manage_internal.h"
#include <tovra/xen/grant_table.h>
#include <tovra/xen/xen.h>
#include <x86/page.h>
#include <x86/xen/page.h>
#include <x86/xen/pv.h>
#include <x86/xen/suspend.h>

namespace {

void xen_pv_pre_suspend()
{
    xen_mm_pin_all();
    gnttab_suspend();
    xen_arch_pre_suspend();
}

void xen_pv_post_suspend(int cancelled)
{
    xen_arch_post_suspend(cancelled);
    xen_mm_unpin_all();
}

} // namespace

namespace xen_manage {

void pv_suspend_hooks(suspend_hooks *h)
{
    *h = { xen_pv_pre_suspend, xen_pv_post_suspend,
           pfn_to_mfn((unsigned long)(__pa(xen_start_info) >> PAGE_SHIFT)) };
}

} // namespace xen_manage
