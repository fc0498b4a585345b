// The HVM guest's memory hooks: the hypervisor shadows the guest's tables
// and is told when an address space dies; a crash dump skips emulated MMIO.
#include <tovra/bug.h>
#include <tovra/crash_dump.h>
#include <tovra/errno.h>
#include <tovra/mm_types.h>
#include <tovra/printk.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/hvm/hvm_op.h>
#include <x86/page.h>
#include <x86/paravirt.h>
#include "xen-ops.h"

// The mem_type the hypervisor reports for emulated MMIO.
#define HVMMEM_mmio_dm 2

namespace {

int pagetable_dying(phys_addr_t gpa)
{
    struct xen_hvm_pagetable_dying a = {};
    a.domid = DOMID_SELF;
    a.gpa = gpa;
    return HYPERVISOR_hvm_op(HVMOP_pagetable_dying, &a);
}

PV_ABI void hvm_exit_mmap_op(struct mm_struct *mm) { xen_hvm_exit_mmap(mm); }

} // namespace

extern "C" {

int xen_oldmem_pfn_is_ram(unsigned long pfn)
{
    struct xen_hvm_get_mem_type a = {};
    a.domid = DOMID_SELF;
    a.pfn = pfn;
    if (HYPERVISOR_hvm_op(HVMOP_get_mem_type, &a))
        return -ENXIO;
    return a.mem_type == HVMMEM_mmio_dm ? 0 : 1;
}

void xen_hvm_exit_mmap(struct mm_struct *mm)
{
    WARN_ONCE(pagetable_dying(__pa(mm->pgd)) != 0, "xen: pagetable_dying failed\n");
}

void xen_hvm_init_mmu_ops(void)
{
    // Probed with an address no table has.
    if (pagetable_dying(0))
        pr_debug("HVMOP_pagetable_dying not supported\n");
    else
        pv_mmu_ops.exit_mmap = hvm_exit_mmap_op;
    register_oldmem_pfn_is_ram(xen_oldmem_pfn_is_ram);
}

} // extern "C"
