// Entry points of the paravirtual start that other Xen files do not have
// yet. Each goes when its real definition lands.
#include <tovra/errno.h>
#include <tovra/mm_types.h>
#include <tovra/types.h>
#include "xen-ops.h"

extern "C" {
// FIXME(#83): the PCI front-end glue of an ordinary domain.
int pci_xen_init(void) { return -ENODEV; }
// FIXME(#83): the sleep hand-over of the initial domain.
int xen_acpi_notify_hypervisor_sleep(u8, u32, u32) { return -1; }
int xen_acpi_notify_hypervisor_extended_sleep(u8, u32, u32) { return -1; }
}
