// The port-services bus "pci_express": a service driver binds to the
// service devices of its service on the port types it names.
#include <tovra/device.h>
#include <tovra/export.h>
#include "portdrv.h"

extern "C" {

static int pcie_port_bus_match(struct device *dev, struct device_driver *drv)
{
    if (drv->bus != &pcie_port_bus_type || dev->bus != &pcie_port_bus_type)
        return 0;
    struct pcie_device *pciedev = to_pcie_device(dev);
    struct pcie_port_service_driver *driver = to_service_driver(drv);
    if (driver->service != pciedev->service)
        return 0;
    if (driver->port_type != PCIE_ANY_PORT && driver->port_type != pci_pcie_type(pciedev->port))
        return 0;
    return 1;
}

struct bus_type pcie_port_bus_type = {
    .name = "pci_express",
    .match = pcie_port_bus_match,
};
EXPORT_SYMBOL_GPL(pcie_port_bus_type);

int pcie_port_bus_register(void)
{
    return bus_register(&pcie_port_bus_type);
}

void pcie_port_bus_unregister(void)
{
    bus_unregister(&pcie_port_bus_type);
}

}  // extern "C"
