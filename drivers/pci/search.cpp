// Finding functions and buses: by IDs or class over the whole bus type, by
// bus and device number, and buses by domain and number. Functions come
// back with a reference (pci_dev_put); the iterators drop the reference of
// the function they continue from.
#include <tovra/pci.h>
#include <tovra/export.h>
#include <tovra/hardirq.h>
#include <tovra/kernel.h>
#include "pci.h"

extern "C" {

struct pci_bus *pci_do_find_bus(struct pci_bus *bus, unsigned char busnr)
{
    if (bus->number == busnr)
        return bus;
    struct pci_bus *child;
    list_for_each_entry(child, &bus->children, node) {
        if (struct pci_bus *tmp = pci_do_find_bus(child, busnr))
            return tmp;
    }
    return nullptr;
}

struct pci_bus *pci_find_bus_locked(int domain, int busnr)
{
    struct pci_bus *bus;
    list_for_each_entry(bus, &pci_root_buses, node) {
        if (pci_domain_nr(bus) != domain)
            continue;
        if (struct pci_bus *tmp = pci_do_find_bus(bus, (unsigned char)busnr))
            return tmp;
    }
    return nullptr;
}

// The whole walk under pci_bus_sem: a removal unlinks buses from the lists
// it follows under that lock.
struct pci_bus *pci_find_bus(int domain, int busnr)
{
    WARN_ON(in_interrupt());
    down_read(&pci_bus_sem);
    struct pci_bus *bus = pci_find_bus_locked(domain, busnr);
    up_read(&pci_bus_sem);
    return bus;
}
EXPORT_SYMBOL(pci_find_bus);

struct pci_bus *pci_find_next_bus(const struct pci_bus *from)
{
    WARN_ON(in_interrupt());
    struct pci_bus *b = nullptr;
    down_read(&pci_bus_sem);
    struct list_head *n = from ? from->node.next : pci_root_buses.next;
    if (n != &pci_root_buses)
        b = list_entry(n, struct pci_bus, node);
    up_read(&pci_bus_sem);
    return b;
}
EXPORT_SYMBOL(pci_find_next_bus);

struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
    WARN_ON(in_interrupt());
    struct pci_dev *dev = nullptr, *tmp;
    down_read(&pci_bus_sem);
    list_for_each_entry(tmp, &bus->devices, bus_list) {
        if (tmp->devfn == devfn) {
            dev = pci_dev_get(tmp);
            break;
        }
    }
    up_read(&pci_bus_sem);
    return dev;
}
EXPORT_SYMBOL(pci_get_slot);

struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn)
            return dev;
    }
    return nullptr;
}
EXPORT_SYMBOL(pci_get_domain_bus_and_slot);

static int match_pci_dev_by_id(struct device *dev, void *data)
{
    return pci_match_one_device((const struct pci_device_id *)data, to_pci_dev(dev)) != nullptr;
}

struct pci_dev *pci_get_dev_by_id(const struct pci_device_id *id, struct pci_dev *from)
{
    WARN_ON(in_interrupt());
    struct device *dev_start = from ? &from->dev : nullptr;
    struct device *dev = bus_find_device(&pci_bus_type, dev_start, (void *)id,
                                         match_pci_dev_by_id);
    pci_dev_put(from);
    // bus_find_device's reference is the one handed out.
    return dev ? to_pci_dev(dev) : nullptr;
}

struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
                               unsigned int ss_device, struct pci_dev *from)
{
    struct pci_device_id id = {
        .vendor = vendor,
        .device = device,
        .subvendor = ss_vendor,
        .subdevice = ss_device,
    };
    return pci_get_dev_by_id(&id, from);
}
EXPORT_SYMBOL(pci_get_subsys);

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
    return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}
EXPORT_SYMBOL(pci_get_device);

struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from)
{
    struct pci_device_id id = {
        .vendor = PCI_ANY_ID,
        .device = PCI_ANY_ID,
        .subvendor = PCI_ANY_ID,
        .subdevice = PCI_ANY_ID,
        .class_ = class_,
        .class_mask = PCI_ANY_ID,
    };
    return pci_get_dev_by_id(&id, from);
}
EXPORT_SYMBOL(pci_get_class);

int pci_dev_present(const struct pci_device_id *ids)
{
    WARN_ON(in_interrupt());
    for (; !pci_id_table_end(ids); ids++) {
        struct pci_dev *found = pci_get_dev_by_id(ids, nullptr);
        if (found) {
            pci_dev_put(found);
            return 1;
        }
    }
    return 0;
}
EXPORT_SYMBOL(pci_dev_present);

struct pci_dev *pci_find_upstream_pcie_bridge(struct pci_dev *pdev)
{
    if (pci_is_pcie(pdev))
        return nullptr;
    struct pci_dev *tmp = nullptr;
    for (;;) {
        if (pci_is_root_bus(pdev->bus))
            break;
        pdev = pdev->bus->self;
        if (!pci_is_pcie(pdev)) {
            tmp = pdev;
            continue;
        }
        if (pci_pcie_type(pdev) == PCI_EXP_TYPE_PCI_BRIDGE)
            return pdev;
        WARN_ONCE(1, "PCI Express bridge %s of type %d above a conventional function\n",
                  pci_name(pdev), pci_pcie_type(pdev));
        return nullptr;
    }
    return tmp;
}

} // extern "C"
