// The windows of a root bus when no firmware description is used.
#include <x86/pci_x86.h>
#include <tovra/printk.h>

extern "C" {

void x86_pci_root_bus_resources(int bus, struct list_head *resources)
{
    // FIXME(#39): the windows the northbridge registers report.
    printk(KERN_DEBUG "PCI: root bus %02x: using default resources\n", bus);
    pci_add_resource(resources, &ioport_resource);
    pci_add_resource(resources, &iomem_resource);
}

} // extern "C"
