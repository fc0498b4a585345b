#pragma once
// What the files of the PCI core share and nobody else sees.
#include <tovra/pci.h>

extern "C" {

void pci_release_dev(struct device *dev);
struct pci_bus *pci_alloc_bus(void);
void pci_stop_bus_device(struct pci_dev *dev);
void pci_remove_bus_device(struct pci_dev *dev);
void pci_bus_match_flags(void);
const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev);
struct pci_dev *pci_get_dev_by_id(const struct pci_device_id *id, struct pci_dev *from);
struct pci_bus *pci_do_find_bus(struct pci_bus *bus, unsigned char busnr);

// sysfs and /proc entries of a function; empty until those files exist.
int pci_create_sysfs_dev_files(struct pci_dev *pdev);
void pci_remove_sysfs_dev_files(struct pci_dev *pdev);
int pci_proc_attach_device(struct pci_dev *dev);
int pci_proc_detach_device(struct pci_dev *dev);
int pci_proc_detach_bus(struct pci_bus *bus);

} // extern "C"

// Does one ID match the function? Vendor, device and subsystem IDs match
// when equal or PCI_ANY_ID; the class compares under the mask.
static inline const struct pci_device_id *pci_match_one_device(const struct pci_device_id *id,
                                                               const struct pci_dev *dev)
{
    if ((id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
        (id->device == PCI_ANY_ID || id->device == dev->device) &&
        (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
        (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
        !((id->class_ ^ dev->class_) & id->class_mask))
        return id;
    return nullptr;
}

// The end of a static ID table.
static inline bool pci_id_table_end(const struct pci_device_id *id)
{
    return !id->vendor && !id->subvendor && !id->class_mask;
}
