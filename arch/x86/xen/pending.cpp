// Entry points of the paravirtual start that other Xen files do not have
// yet. Each goes when its real definition lands.
#include <tovra/errno.h>
#include <tovra/mm_types.h>
#include <tovra/types.h>
#include "xen-ops.h"

extern "C" {
// FIXME(#83): the Xen MMU operation table.
void xen_init_mmu_ops(void) {}
// FIXME(#83): the boot page-table switch.
void xen_setup_kernel_pagetable(pgd_t *, unsigned long) {}
// FIXME(#83): the fast system-call entries of a paravirtual CPU.
void xen_enable_sysenter(void) {}
void xen_enable_syscall(void) {}
}
