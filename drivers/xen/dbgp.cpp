// Debug-port controller resets, reported to the hypervisor.
#include <tovra/device.h>
#include <tovra/export.h>
#include <tovra/pci.h>
#include <tovra/xen/dbgp.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/interface/physdev.h>
#include <tovra/xen/xen.h>

namespace {

// Outside the initial domain this returns 0 without a hypercall, so callers see success there;
// otherwise the hypercall's result is handed back unchanged.
int xen_dbgp_op(struct device *dev, u8 op)
{
    if (!xen_initial_domain())
        return 0;
    struct physdev_dbgp_op dbgp = {};
    dbgp.op = op;
    // A null device, or one that is not on PCI, is still reported: its bus is marked unknown and
    // the address fields stay zero from the initialiser.
    if (dev && dev_is_pci(dev)) {
        const struct pci_dev *pdev = to_pci_dev(dev);
        dbgp.bus = PHYSDEVOP_DBGP_BUS_PCI;
        dbgp.u.pci.seg = (u16)pci_domain_nr(pdev->bus);
        dbgp.u.pci.bus = pdev->bus->number;
        dbgp.u.pci.devfn = (u8)pdev->devfn;
    } else {
        dbgp.bus = PHYSDEVOP_DBGP_BUS_UNKNOWN;
    }
    return HYPERVISOR_physdev_op(PHYSDEVOP_dbgp_op, &dbgp);
}

} // namespace

extern "C" {

int xen_dbgp_reset_prep(struct device *dev)
{
    return xen_dbgp_op(dev, PHYSDEVOP_DBGP_RESET_PREPARE);
}
EXPORT_SYMBOL_GPL(xen_dbgp_reset_prep);

int xen_dbgp_external_startup(struct device *dev)
{
    return xen_dbgp_op(dev, PHYSDEVOP_DBGP_RESET_DONE);
}
EXPORT_SYMBOL_GPL(xen_dbgp_external_startup);

} // extern "C"
