// The windows of a root bus: those the northbridge's routing registers
// gave it, else the whole I/O and memory space.
#include <x86/pci_x86.h>
#include <tovra/printk.h>
#include "root_info.h"

extern "C" {

void x86_pci_root_bus_resources(int bus, struct list_head *resources)
{
    struct pci_root_info *info;
    struct pci_root_res *root_res;
    struct pci_host_bridge_window *window;
    bool found = false;

    list_for_each_entry(info, &pci_root_infos, list)
        if (info->busn.start == (resource_size_t)bus) {
            found = true;
            break;
        }

    if (!found) {
        printk(KERN_DEBUG "PCI: root bus %02x: using default resources\n", bus);
        pci_add_resource(resources, &ioport_resource);
        pci_add_resource(resources, &iomem_resource);
        return;
    }

    printk(KERN_DEBUG "PCI: root bus %02x: hardware-probed resources\n", bus);
    // An earlier caller may have added the bus range already.
    found = false;
    list_for_each_entry(window, resources, list)
        if (window->res->flags & IORESOURCE_BUS) {
            found = true;
            break;
        }
    if (!found)
        pci_add_resource(resources, &info->busn);

    list_for_each_entry(root_res, &info->resources, list) {
        struct resource *res = &root_res->res;
        struct resource *root;
        pci_add_resource(resources, res);
        if (res->flags & IORESOURCE_IO)
            root = &ioport_resource;
        else
            root = &iomem_resource;
        insert_resource(root, res);
    }
}

} // extern "C"
