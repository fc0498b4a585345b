// I/O APICs that are PCI functions: bound by their class and handed to the
// ACPI interrupt code with the first interrupt their _GSB names.
#include <acpi/acpi_bus.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <x86/acpi.h>

extern "C" {

struct ioapic {
    acpi_handle handle;
    u32 gsi_base;
};

constexpr unsigned int PCI_CLASS_SYSTEM_PIC_IOAPIC = 0x080010;
constexpr unsigned int PCI_CLASS_SYSTEM_PIC_IOXAPIC = 0x080020;

int ioapic_probe(struct pci_dev *dev, const struct pci_device_id *)
{
    acpi_handle handle = ACPI_HANDLE(&dev->dev);
    if (!handle)
        return -EINVAL;
    unsigned long long gsb;
    if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_GSB", nullptr, &gsb)))
        return -EINVAL;
    auto *ioapic = (struct ioapic *)kzalloc(sizeof(struct ioapic), GFP_KERNEL);
    if (!ioapic)
        return -ENOMEM;
    ioapic->handle = handle;
    ioapic->gsi_base = (u32)gsb;
    const char *type = dev->class_ == PCI_CLASS_SYSTEM_PIC_IOAPIC ? "IOAPIC" : "IOxAPIC";
    struct resource *res = &dev->resource[0];
    if (pci_enable_device(dev) < 0)
        goto exit_free;
    pci_set_master(dev);
    if (pci_request_region(dev, 0, type))
        goto exit_disable;
    if (acpi_register_ioapic(ioapic->handle, res->start, ioapic->gsi_base))
        goto exit_release;
    pci_set_drvdata(dev, ioapic);
    dev_info(&dev->dev, "%s at %pR, GSI %u\n", type, res, ioapic->gsi_base);
    return 0;

exit_release:
    pci_release_region(dev, 0);
exit_disable:
    pci_disable_device(dev);
exit_free:
    kfree(ioapic);
    return -ENODEV;
}

void ioapic_remove(struct pci_dev *dev)
{
    auto *ioapic = (struct ioapic *)pci_get_drvdata(dev);
    acpi_unregister_ioapic(ioapic->handle, ioapic->gsi_base);
    pci_release_region(dev, 0);
    pci_disable_device(dev);
    kfree(ioapic);
}

extern const struct pci_device_id ioapic_devices[] = {
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_SYSTEM_PIC_IOAPIC, 0xffffff, 0},
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_SYSTEM_PIC_IOXAPIC, 0xffffff, 0},
    {},
};

struct pci_driver ioapic_driver = {
    .name = "ioapic",
    .id_table = ioapic_devices,
    .probe = ioapic_probe,
    .remove = ioapic_remove,
};

static int __init ioapic_init(void)
{
    return pci_register_driver(&ioapic_driver);
}
device_initcall(ioapic_init);

}  // extern "C"
