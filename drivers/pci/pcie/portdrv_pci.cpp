// The port driver "pcieport": binds to every PCI Express root, upstream
// and downstream port, creates the port's service devices, and passes the
// port's error-recovery and power-management callbacks on to the service
// drivers; the "pcie_ports=" and "pcie_hp=" options.
#include <tovra/pm_runtime.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include "portdrv.h"

extern "C" {

bool pcie_ports_disabled;
bool pcie_ports_auto = true;
bool pciehp_msi_disabled;
bool pcie_pme_msi_disabled;

static int __init pcie_port_setup(char *str)
{
    if (!strncmp(str, "compat", 6)) {
        pcie_ports_disabled = true;
    } else if (!strncmp(str, "native", 6)) {
        pcie_ports_disabled = false;
        pcie_ports_auto = false;
    } else if (!strncmp(str, "auto", 4)) {
        pcie_ports_disabled = false;
        pcie_ports_auto = true;
    }
    return 1;
}
__setup("pcie_ports=", pcie_port_setup);

static int __init pcie_port_pciehp_setup(char *str)
{
    if (!strncmp(str, "nomsi", 5))
        pciehp_msi_disabled = true;
    return 1;
}
__setup("pcie_hp=", pcie_port_pciehp_setup);

static int pcie_port_resume_noirq(struct device *dev)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    if (pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT)
        pcie_clear_root_pme_status(pdev);
    return 0;
}

struct d3cold_info {
    bool no_d3cold;
    unsigned int d3cold_delay;
};

static int pci_dev_d3cold_info(struct pci_dev *pdev, void *data)
{
    auto *info = (struct d3cold_info *)data;
    if (pdev->d3cold_delay > info->d3cold_delay)
        info->d3cold_delay = pdev->d3cold_delay;
    if (pdev->no_d3cold)
        info->no_d3cold = true;
    return 0;
}

// The port may go to D3cold only when everything below it may, and waits
// as long as the slowest of them.
static int pcie_port_runtime_suspend(struct device *dev)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    struct d3cold_info info = {false, 10};
    if (pdev->subordinate)
        pci_walk_bus(pdev->subordinate, pci_dev_d3cold_info, &info);
    pdev->no_d3cold = info.no_d3cold;
    pdev->d3cold_delay = info.d3cold_delay;
    return 0;
}

static int pcie_port_runtime_resume(struct device *dev)
{
    return 0;
}

static int pci_dev_pme_poll(struct pci_dev *pdev, void *data)
{
    if (pdev->pme_poll)
        *(bool *)data = true;
    return 0;
}

// A device below that needs its PME polled keeps the port awake; the port
// never suspends straight from idle.
static int pcie_port_runtime_idle(struct device *dev)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    bool pme_poll = false;
    if (pdev->subordinate)
        pci_walk_bus(pdev->subordinate, pci_dev_pme_poll, &pme_poll);
    if (!pme_poll)
        pm_schedule_suspend(dev, 10);
    return -EBUSY;
}

extern const struct dev_pm_ops pcie_portdrv_pm_ops = {
    .suspend = pcie_port_device_suspend,
    .resume = pcie_port_device_resume,
    .freeze = pcie_port_device_suspend,
    .thaw = pcie_port_device_resume,
    .poweroff = pcie_port_device_suspend,
    .restore = pcie_port_device_resume,
    .resume_noirq = pcie_port_resume_noirq,
    .runtime_suspend = pcie_port_runtime_suspend,
    .runtime_resume = pcie_port_runtime_resume,
    .runtime_idle = pcie_port_runtime_idle,
};

static int pcie_portdrv_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
    if (!pci_is_pcie(dev) || (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT &&
                              pci_pcie_type(dev) != PCI_EXP_TYPE_UPSTREAM &&
                              pci_pcie_type(dev) != PCI_EXP_TYPE_DOWNSTREAM))
        return -ENODEV;
    if (!dev->irq && dev->pin)
        dev_warn(&dev->dev, "device [%04x:%04x] has invalid IRQ; check vendor BIOS\n",
                 dev->vendor, dev->device);
    int status = pcie_port_device_register(dev);
    if (status)
        return status;
    pci_save_state(dev);
    dev->d3cold_allowed = 0;
    // The port suspends at run time once user space allows it: the bus
    // holds it up only while probing.
    pm_runtime_put_noidle(&dev->dev);
    return 0;
}

static void pcie_portdrv_remove(struct pci_dev *dev)
{
    pm_runtime_get_noresume(&dev->dev);
    pcie_port_device_remove(dev);
}

// The port's answer from its services': a missing AER driver overrides
// everything, no answer changes nothing, and a reset asked for beats a
// disconnect.
pci_ers_result_t merge_result(pci_ers_result_t orig, pci_ers_result_t next)
{
    if (next == PCI_ERS_RESULT_NO_AER_DRIVER)
        return PCI_ERS_RESULT_NO_AER_DRIVER;
    if (next == PCI_ERS_RESULT_NONE)
        return orig;
    switch (orig) {
    case PCI_ERS_RESULT_CAN_RECOVER:
    case PCI_ERS_RESULT_RECOVERED:
        orig = next;
        break;
    case PCI_ERS_RESULT_DISCONNECT:
        if (next == PCI_ERS_RESULT_NEED_RESET)
            orig = PCI_ERS_RESULT_NEED_RESET;
        break;
    default:
        break;
    }
    return orig;
}

// The service driver's error handlers of a child on the port-services bus.
static const struct pci_error_handlers *service_err_handler(struct device *dev)
{
    struct pcie_port_service_driver *driver = bound_service_driver(dev);
    return driver ? driver->err_handler : nullptr;
}

struct error_broadcast {
    pci_channel_state_t state;
    pci_ers_result_t result;
};

// Each service is asked under its device lock, like the functions below the
// port: its driver cannot be unbound between the look-up and the call.
static int error_detected_iter(struct device *dev, void *data)
{
    device_lock(dev);
    const struct pci_error_handlers *eh = service_err_handler(dev);
    if (eh && eh->error_detected) {
        auto *b = (struct error_broadcast *)data;
        b->result = merge_result(b->result, eh->error_detected(to_pcie_device(dev)->port, b->state));
    }
    device_unlock(dev);
    return 0;
}

static pci_ers_result_t pcie_portdrv_error_detected(struct pci_dev *dev, pci_channel_state_t error)
{
    struct error_broadcast b = {error, PCI_ERS_RESULT_CAN_RECOVER};
    device_for_each_child(&dev->dev, &b, error_detected_iter);
    return b.result;
}

static int mmio_enabled_iter(struct device *dev, void *data)
{
    device_lock(dev);
    const struct pci_error_handlers *eh = service_err_handler(dev);
    if (eh && eh->mmio_enabled) {
        auto *result = (pci_ers_result_t *)data;
        *result = merge_result(*result, eh->mmio_enabled(to_pcie_device(dev)->port));
    }
    device_unlock(dev);
    return 0;
}

static pci_ers_result_t pcie_portdrv_mmio_enabled(struct pci_dev *dev)
{
    pci_ers_result_t status = PCI_ERS_RESULT_RECOVERED;
    device_for_each_child(&dev->dev, &status, mmio_enabled_iter);
    return status;
}

static int slot_reset_iter(struct device *dev, void *data)
{
    device_lock(dev);
    const struct pci_error_handlers *eh = service_err_handler(dev);
    if (eh && eh->slot_reset) {
        auto *result = (pci_ers_result_t *)data;
        *result = merge_result(*result, eh->slot_reset(to_pcie_device(dev)->port));
    }
    device_unlock(dev);
    return 0;
}

static pci_ers_result_t pcie_portdrv_slot_reset(struct pci_dev *dev)
{
    // After a fatal error the link below may be reset: the port's own
    // configuration comes back first.
    if (dev->error_state == pci_channel_io_frozen) {
        dev->state_saved = 1;
        pci_restore_state(dev);
        if (!pci_enable_device(dev))
            pci_set_master(dev);
        pci_enable_pcie_error_reporting(dev);
    }
    pci_ers_result_t status = PCI_ERS_RESULT_RECOVERED;
    device_for_each_child(&dev->dev, &status, slot_reset_iter);
    return status;
}

static int resume_iter(struct device *dev, void *data)
{
    device_lock(dev);
    const struct pci_error_handlers *eh = service_err_handler(dev);
    if (eh && eh->resume)
        eh->resume(to_pcie_device(dev)->port);
    device_unlock(dev);
    return 0;
}

static void pcie_portdrv_err_resume(struct pci_dev *dev)
{
    device_for_each_child(&dev->dev, nullptr, resume_iter);
}

extern const struct pci_error_handlers pcie_portdrv_err_handler = {
    .error_detected = pcie_portdrv_error_detected,
    .mmio_enabled = pcie_portdrv_mmio_enabled,
    .slot_reset = pcie_portdrv_slot_reset,
    .resume = pcie_portdrv_err_resume,
};

// Every PCI-to-PCI bridge with programming interface 0; the probe keeps
// the PCI Express ports.
static const struct pci_device_id port_pci_ids[] = {
    {PCI_DEVICE_CLASS((PCI_CLASS_BRIDGE_PCI << 8) | 0x00, ~0u)},
    {},
};

struct pci_driver pcie_portdriver = {
    .name = "pcieport",
    .id_table = port_pci_ids,
    .probe = pcie_portdrv_probe,
    .remove = pcie_portdrv_remove,
    .err_handler = &pcie_portdrv_err_handler,
    .driver = {.pm = &pcie_portdrv_pm_ops},
};

static int __init dmi_pcie_pme_disable_msi(const struct dmi_system_id *d)
{
    pr_notice("%s detected: will not use MSI for PCIe PME signaling\n", d->ident);
    pcie_pme_msi_disabled = true;
    return 0;
}

extern const struct dmi_system_id pcie_portdrv_dmi_table[] __initconst = {
    {
        .callback = dmi_pcie_pme_disable_msi,
        .ident = "MSI Wind U-100",
        .matches = {DMI_MATCH(DMI_SYS_VENDOR, "MICRO-STAR INTERNATIONAL CO., LTD"),
                    DMI_MATCH(DMI_PRODUCT_NAME, "U-100")},
    },
    {},
};

static int __init pcie_portdrv_init(void)
{
    if (pcie_ports_disabled)
        return __pci_register_driver(&pcie_portdriver, THIS_MODULE, "pcieportdrv");

    dmi_check_system(pcie_portdrv_dmi_table);
    int retval = pcie_port_bus_register();
    if (retval) {
        printk(KERN_WARNING "PCIE: bus_register error: %d\n", retval);
        return retval;
    }
    retval = __pci_register_driver(&pcie_portdriver, THIS_MODULE, "pcieportdrv");
    if (retval)
        pcie_port_bus_unregister();
    return retval;
}
device_initcall(pcie_portdrv_init);

}  // extern "C"
