// The services of a PCI Express port: which ones the port has and the
// system may own, the interrupt vectors they share, one device per service
// on the port-services bus, and the service drivers' registration.
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/msi.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include "portdrv.h"

extern "C" {

void pcie_clear_root_pme_status(struct pci_dev *dev)
{
    // The status bit is write-one-to-clear, so setting it in the written value is what clears it.
    pcie_capability_clear_and_set_dword(dev, PCI_EXP_RTSTA, 0, PCI_EXP_RTSTA_PME);
}

// Runs when the last reference to a service device is dropped. It frees the whole pcie_device
// around the embedded device, so nobody may touch either after their final put_device.
static void release_pcie_device(struct device *dev)
{
    kfree(to_pcie_device(dev));
}

// MSI-X with one entry per distinct message number the services signal on.
static int pcie_port_enable_msix(struct pci_dev *dev, int *vectors, int mask)
{
    int nr_entries = pci_msix_vec_count(dev);
    if (nr_entries < 0)
        return nr_entries;
    if (nr_entries > PCIE_PORT_MAX_MSIX_ENTRIES)
        nr_entries = PCIE_PORT_MAX_MSIX_ENTRIES;

    auto *msix_entries =
        (struct msix_entry *)kmalloc(sizeof(struct msix_entry) * nr_entries, GFP_KERNEL);
    if (!msix_entries)
        return -ENOMEM;
    // All entries first: the message numbers the port reports are valid
    // only with the whole table enabled.
    for (int i = 0; i < nr_entries; i++)
        msix_entries[i].entry = (u16)i;
    int status = pci_enable_msix(dev, msix_entries, nr_entries);
    // Any nonzero status counts as failure, positive ones too; the caller then falls back to MSI.
    if (status)
        goto exit;

    {
        // The enclosing braces end the scope of these initialised variables before the exit label,
        // since C++ forbids a goto that jumps past an initialisation into its scope.
        unsigned int pme_hp_entry = 0, aer_entry = 0;
        if (mask & (PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP)) {
            u16 reg16 = 0;
            pcie_capability_read_word(dev, PCI_EXP_FLAGS, &reg16);
            // PME and hot-plug share one message number, held from bit 9 up: a field of 5 reads as
            // 0xa00 and shifts down to 5.
            pme_hp_entry = (reg16 & PCI_EXP_FLAGS_IRQ) >> 9;
        }
        if (mask & PCIE_PORT_SERVICE_AER) {
            u32 reg32 = 0;
            int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
            // Without the capability reg32 stays 0, and AER is planned on entry 0.
            if (pos)
                pci_read_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, &reg32);
            aer_entry = (reg32 & PCI_ERR_ROOT_AER_IRQ) >> 27;
        }
        struct pcie_port_msix_plan plan;
        // The plan lists the distinct entries in needed and gives each service an index into that
        // list in slot, negative for no vector. A message number past the table makes it fail, as
        // with AER on 6 in a table of 4.
        status = pcie_port_plan_msix(nr_entries, mask, pme_hp_entry, aer_entry, &plan);
        if (status) {
            pci_disable_msix(dev);
            goto exit;
        }
        // Every enabled entry is used, so the table stays as it is. The array still covers the
        // full table, with entry i at index i, hence the double lookup through needed.
        if (plan.nr_needed == nr_entries) {
            for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
                vectors[i] = plan.slot[i] < 0 ? -1
                                              : (int)msix_entries[plan.needed[plan.slot[i]]].vector;
            goto exit;
        }
        // Give back the unused vectors by enabling again with the needed entries only. With 8
        // entries, PME and hot-plug on 5 and AER on 2, two vectors remain. The array is now packed
        // in plan order, so slot indexes it directly below.
        pci_disable_msix(dev);
        for (int i = 0; i < plan.nr_needed; i++)
            msix_entries[i].entry = plan.needed[i];
        status = pci_enable_msix(dev, msix_entries, plan.nr_needed);
        if (status)
            goto exit;
        for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
            vectors[i] = plan.slot[i] < 0 ? -1 : (int)msix_entries[plan.slot[i]].vector;
    }
exit:
    // The array is needed only during setup; the vector numbers have been copied out, so success
    // and failure both free it.
    kfree(msix_entries);
    return status;
}

// One vector per service: MSI-X, else one MSI, else the legacy interrupt.
// VC never gets one.
static int init_service_irqs(struct pci_dev *dev, int *irqs, int mask)
{
    int irq = -1;
    for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
        irqs[i] = -1;

    // PME and hot-plug signal on the same message, so if either must avoid MSI, the whole port
    // stays on its legacy interrupt.
    if (((mask & PCIE_PORT_SERVICE_PME) && pcie_pme_msi_disabled) ||
        ((mask & PCIE_PORT_SERVICE_HP) && pciehp_msi_disabled)) {
        if (dev->irq)
            irq = (int)dev->irq;
    } else {
        if (!pcie_port_enable_msix(dev, irqs, mask))
            return 0;
        // Enabling MSI puts its vector in dev->irq; if that fails, dev->irq still holds the legacy
        // interrupt, with 0 meaning none.
        if (!pci_enable_msi(dev) || dev->irq)
            irq = (int)dev->irq;
    }
    for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
        irqs[i] = irq;
    irqs[PCIE_PORT_SERVICE_VC_SHIFT] = -1;
    // On failure every element of irqs is -1, which lets the caller still register VC with the
    // array.
    return irq < 0 ? -ENODEV : 0;
}

static void cleanup_service_irqs(struct pci_dev *dev)
{
    if (dev->msix_enabled)
        pci_disable_msix(dev);
    else if (dev->msi_enabled)
        pci_disable_msi(dev);
}

// The services the port has and the system may own; their interrupts are
// switched off until their drivers take them over.
static int get_port_device_capability(struct pci_dev *dev)
{
    if (pcie_ports_disabled)
        return 0;
    int cap_mask = PCIE_PORT_SERVICE_PME | PCIE_PORT_SERVICE_HP | PCIE_PORT_SERVICE_VC;
    if (pci_aer_available())
        cap_mask |= PCIE_PORT_SERVICE_AER;
    // In auto mode the firmware's grant replaces the mask built above instead of narrowing it.
    // With ACPI off for PCI the call succeeds and leaves the mask alone; an error leaves the port
    // without services.
    if (pcie_ports_auto && pcie_port_acpi_setup(dev, &cap_mask))
        return 0;

    int services = 0;
    if ((cap_mask & PCIE_PORT_SERVICE_HP) && (pcie_caps_reg(dev) & PCI_EXP_FLAGS_SLOT)) {
        u32 reg32 = 0;
        pcie_capability_read_dword(dev, PCI_EXP_SLTCAP, &reg32);
        if (reg32 & PCI_EXP_SLTCAP_HPC) {
            services |= PCIE_PORT_SERVICE_HP;
            pcie_capability_clear_and_set_word(dev, PCI_EXP_SLTCTL,
                                               PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_HPIE, 0);
        }
    }
    if ((cap_mask & PCIE_PORT_SERVICE_AER) && pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR)) {
        services |= PCIE_PORT_SERVICE_AER;
        pci_disable_pcie_error_reporting(dev);
    }
    // No mask test here, because both ways of building cap_mask include VC.
    if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_VC))
        services |= PCIE_PORT_SERVICE_VC;
    if ((cap_mask & PCIE_PORT_SERVICE_PME) && pci_pcie_type(dev) == PCI_EXP_TYPE_ROOT_PORT) {
        services |= PCIE_PORT_SERVICE_PME;
        pcie_pme_interrupt_enable(dev, false);
    }
    return services;
}

static int pcie_device_init(struct pci_dev *pdev, int service, int irq)
{
    auto *pcie = (struct pcie_device *)kzalloc(sizeof(struct pcie_device), GFP_KERNEL);
    if (!pcie)
        return -ENOMEM;
    pcie->port = pdev;
    pcie->irq = irq;
    pcie->service = (u32)service;

    struct device *device = &pcie->device;
    device->bus = &pcie_port_bus_type;
    device->release = release_pcie_device;
    // The id: the port type relative to a root port, then the service.
    const int id = ((pci_pcie_type(pdev) - PCI_EXP_TYPE_ROOT_PORT) << 4) | service;
    // For VC, service bit 8, a root port gives "pcie08" and an upstream port, one type higher,
    // "pcie18".
    int retval = dev_set_name(device, "%s:pcie%02x", pci_name(pdev), id);
    device->parent = &pdev->dev;
    device->power.async_suspend = 1;
    if (!retval)
        retval = device_register(device);
    else
        device_initialize(device);
    if (retval) {
        // Dropping the reference frees pcie through release_pcie_device; a kfree here would free
        // it twice.
        put_device(device);
        return retval;
    }
    return 0;
}

// Returns 0 with the port left enabled if it has no services to offer, and -ENODEV with the port
// disabled if it has some but none could be registered.
int pcie_port_device_register(struct pci_dev *dev)
{
    int status = pci_enable_device(dev);
    if (status)
        return status;

    const int capabilities = get_port_device_capability(dev);
    if (!capabilities)
        return 0;
    // MSI and MSI-X messages are memory writes by the port, so it must be bus master before
    // vectors are set up.
    pci_set_master(dev);

    int irqs[PCIE_PORT_DEVICE_MAXSERVICES];
    int services = capabilities;
    if (init_service_irqs(dev, irqs, services)) {
        // Without an interrupt only VC, which needs none, is left.
        services &= PCIE_PORT_SERVICE_VC;
        // Skips the vector cleanup, as a failed interrupt setup leaves neither MSI nor MSI-X
        // enabled.
        if (!services)
            goto error_disable;
    }

    {
        int nr_service = 0;
        for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
            const int service = 1 << i;
            if (!(services & service))
                continue;
            // One service failing does not stop the others; a single registered device is enough
            // to keep the port.
            if (!pcie_device_init(dev, service, irqs[i]))
                nr_service++;
        }
        if (nr_service)
            return 0;
    }
    cleanup_service_irqs(dev);
error_disable:
    pci_disable_device(dev);
    return -ENODEV;
}

static int suspend_iter(struct device *dev, void *data)
{
    struct pcie_port_service_driver *service_driver = bound_service_driver(dev);
    if (service_driver && service_driver->suspend)
        service_driver->suspend(to_pcie_device(dev));
    // A nonzero return would end the walk over the children, leaving later services without their
    // callback.
    return 0;
}

int pcie_port_device_suspend(struct device *dev)
{
    return device_for_each_child(dev, nullptr, suspend_iter);
}

static int resume_iter(struct device *dev, void *data)
{
    struct pcie_port_service_driver *service_driver = bound_service_driver(dev);
    if (service_driver && service_driver->resume)
        service_driver->resume(to_pcie_device(dev));
    return 0;
}

int pcie_port_device_resume(struct device *dev)
{
    return device_for_each_child(dev, nullptr, resume_iter);
}

static int remove_iter(struct device *dev, void *data)
{
    // The port can have children that are not service devices; those are left to their owners.
    if (dev->bus == &pcie_port_bus_type)
        device_unregister(dev);
    return 0;
}

// Services go first, so that their drivers are unbound while the vectors and the enabled port
// still exist.
void pcie_port_device_remove(struct pci_dev *dev)
{
    device_for_each_child(&dev->dev, nullptr, remove_iter);
    cleanup_service_irqs(dev);
    pci_disable_device(dev);
}

static int pcie_port_probe_service(struct device *dev)
{
    if (!dev || !dev->driver)
        return -ENODEV;
    struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
    if (!driver->probe)
        return -ENODEV;
    int status = driver->probe(to_pcie_device(dev));
    if (status)
        return status;
    dev_printk(KERN_DEBUG, dev, "service driver %s loaded\n", driver->name);
    // Held for as long as the driver is bound, and taken only after a successful probe;
    // pcie_port_remove_service drops it.
    get_device(dev);
    return 0;
}

// The reference taken at probe goes with the binding, whether or not the
// driver has a remove function.
static int pcie_port_remove_service(struct device *dev)
{
    if (!dev || !dev->driver)
        return 0;
    struct pcie_port_service_driver *driver = to_service_driver(dev->driver);
    if (driver->remove) {
        dev_printk(KERN_DEBUG, dev, "unloading service driver %s\n", driver->name);
        driver->remove(to_pcie_device(dev));
    }
    put_device(dev);
    return 0;
}

static void pcie_port_shutdown_service(struct device *dev)
{
}

// Routes the driver core's callbacks through the wrappers above, which recover the service driver
// from the embedded device_driver. Matching service devices that already exist are probed during
// the call. The structure must outlive the registration.
int pcie_port_service_register(struct pcie_port_service_driver *new_drv)
{
    // Returns before the embedded driver is filled in, so a refused driver's bus pointer stays as
    // it was; the tests read that pointer to tell whether the hot-plug driver is registered.
    if (pcie_ports_disabled)
        return -ENODEV;
    new_drv->driver.name = new_drv->name;
    new_drv->driver.bus = &pcie_port_bus_type;
    new_drv->driver.probe = pcie_port_probe_service;
    new_drv->driver.remove = pcie_port_remove_service;
    new_drv->driver.shutdown = pcie_port_shutdown_service;
    return driver_register(&new_drv->driver);
}
EXPORT_SYMBOL(pcie_port_service_register);

void pcie_port_service_unregister(struct pcie_port_service_driver *drv)
{
    // Unbinds the driver from each service device it holds, which runs pcie_port_remove_service
    // for each.
    driver_unregister(&drv->driver);
}
EXPORT_SYMBOL(pcie_port_service_unregister);

}  // extern "C"
