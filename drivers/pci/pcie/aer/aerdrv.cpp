// The AER root-port service "aer": takes the root port's error interrupt,
// queues the sources it names for the work item, switches reporting on
// below the port, resets the port's link for recovery, and answers for
// errors reported against the port itself.
#define MODULE_PARAM_PREFIX "aerdriver."
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/msi.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include "../portdrv.h"
#include "aerdrv.h"

extern "C" {

// Registers a port service driver for root ports, unless AER is switched off, MSI is unavailable
// or firmware owns error handling. Probe allocates one aer_rpc per port, requests the shared
// interrupt and only then switches error messages on; remove stops the interrupt first, lets the
// ring drain and then frees the structure. In between, aer_irq fills the ring in aer_rpc and the
// work item aer_isr empties it, both under e_lock. Recovery enters through the aerdriver table,
// which leads to aer_root_reset and the error handlers.
bool forceload;
module_param(forceload, bool, 0);

int pcie_aer_disable;

void pci_no_aer(void)
{
    pcie_aer_disable = 1;
}

bool pci_aer_available(void)
{
    return !pcie_aer_disable && pci_msi_enabled();
}

// Has the form pci_walk_bus expects of a callback, and its zero return keeps the walk going. Only
// root, upstream and downstream ports are switched, so an endpoint met on the walk keeps its
// setting.
static int set_device_error_reporting(struct pci_dev *dev, void *data)
{
    const bool enable = *(bool *)data;
    const int type = pci_pcie_type(dev);
    if (pci_is_pcie(dev) && (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM ||
                             type == PCI_EXP_TYPE_DOWNSTREAM)) {
        if (enable)
            pci_enable_pcie_error_reporting(dev);
        else
            pci_disable_pcie_error_reporting(dev);
    }
    return 0;
}

// The port needs its own call because pci_walk_bus starts with the devices on the subordinate bus
// and does not visit the bridge above them.
static void set_downstream_devices_error_reporting(struct pci_dev *dev, bool enable)
{
    set_device_error_reporting(dev, &enable);
    if (dev->subordinate)
        pci_walk_bus(dev->subordinate, set_device_error_reporting, &enable);
}

void aer_enable_rootport(struct aer_rpc *rpc)
{
    struct pci_dev *pdev = rpc->rpd->port;
    u16 reg16 = 0;
    // These status bits are cleared by writing ones, so writing back the value just read clears
    // exactly the bits that were set.
    pcie_capability_read_word(pdev, PCI_EXP_DEVSTA, &reg16);
    pcie_capability_write_word(pdev, PCI_EXP_DEVSTA, reg16);
    // Errors raise the port's interrupt, not a system error.
    pcie_capability_clear_and_set_word(pdev, PCI_EXP_RTCTL, SYSTEM_ERROR_INTR_ON_MESG_MASK, 0);

    const int aer_pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ERR);
    if (!aer_pos)
        return;
    u32 reg32 = 0;
    // Errors logged before this point are cleared the same way while the root interrupt enables
    // are still to be set, so they are not taken for new ones.
    pci_read_config_dword(pdev, aer_pos + PCI_ERR_ROOT_STATUS, &reg32);
    pci_write_config_dword(pdev, aer_pos + PCI_ERR_ROOT_STATUS, reg32);
    pci_read_config_dword(pdev, aer_pos + PCI_ERR_COR_STATUS, &reg32);
    pci_write_config_dword(pdev, aer_pos + PCI_ERR_COR_STATUS, reg32);
    pci_read_config_dword(pdev, aer_pos + PCI_ERR_UNCOR_STATUS, &reg32);
    pci_write_config_dword(pdev, aer_pos + PCI_ERR_UNCOR_STATUS, reg32);

    set_downstream_devices_error_reporting(pdev, true);

    // The root port's enables come last, once old status is gone and the ports below can report.
    // Read-modify-write keeps the register's other bits.
    pci_read_config_dword(pdev, aer_pos + PCI_ERR_ROOT_COMMAND, &reg32);
    reg32 |= ROOT_PORT_INTR_ON_MESG_MASK;
    pci_write_config_dword(pdev, aer_pos + PCI_ERR_ROOT_COMMAND, reg32);
}

void aer_disable_rootport(struct aer_rpc *rpc)
{
    struct pci_dev *pdev = rpc->rpd->port;
    set_downstream_devices_error_reporting(pdev, false);
    const int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ERR);
    if (!pos)
        return;
    u32 reg32 = 0;
    pci_read_config_dword(pdev, pos + PCI_ERR_ROOT_COMMAND, &reg32);
    reg32 &= ~ROOT_PORT_INTR_ON_MESG_MASK;
    pci_write_config_dword(pdev, pos + PCI_ERR_ROOT_COMMAND, reg32);
    pci_read_config_dword(pdev, pos + PCI_ERR_ROOT_STATUS, &reg32);
    pci_write_config_dword(pdev, pos + PCI_ERR_ROOT_STATUS, reg32);
}

// Threaded like every handler; the ring is the only thing it touches
// besides the port's registers.
irqreturn_t aer_irq(int irq, void *context)
{
    auto *pdev = (struct pcie_device *)context;
    auto *rpc = (struct aer_rpc *)get_service_data(pdev);
    const int pos = pci_find_ext_capability(pdev->port, PCI_EXT_CAP_ID_ERR);
    if (!rpc || !pos)
        return IRQ_NONE;
    {
        spin_guard g(&rpc->e_lock);
        u32 status = 0, id = 0;
        pci_read_config_dword(pdev->port, pos + PCI_ERR_ROOT_STATUS, &status);
        // All ones: the port is gone, not reporting.
        if (status == ~0u || !(status & (PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_COR_RCV)))
            return IRQ_NONE;
        // The source ID is read before the status is cleared: once the received bits are gone, the
        // next message may overwrite the ID.
        pci_read_config_dword(pdev->port, pos + PCI_ERR_ROOT_ERR_SRC, &id);
        pci_write_config_dword(pdev->port, pos + PCI_ERR_ROOT_STATUS, status);
        // The index wraps at the ring size: from 99 the next is 100, which becomes 0. If cons_idx
        // is 0 at that moment the ring counts as full, so at most 99 sources wait.
        unsigned short next_prod_idx = (unsigned short)(rpc->prod_idx + 1);
        if (next_prod_idx == AER_ERROR_SOURCES_MAX)
            next_prod_idx = 0;
        // An error storm: the ring is full and this source is dropped.
        if (next_prod_idx == rpc->cons_idx)
            return IRQ_HANDLED;
        rpc->e_sources[rpc->prod_idx].status = status;
        rpc->e_sources[rpc->prod_idx].id = id;
        rpc->prod_idx = next_prod_idx;
    }
    // Reached only when a source was stored, and after the guard's scope has released e_lock,
    // which the work item takes for each source it fetches.
    schedule_work(&rpc->dpc_handler);
    return IRQ_HANDLED;
}
EXPORT_SYMBOL_GPL(aer_irq);

// Returns null with nothing attached if the allocation fails. The zeroed memory matters: equal
// ring indexes mean empty, and isr at 0 tells aer_remove that there is no interrupt to free. The
// structure is attached to the service device only after its lock and work item are ready.
static struct aer_rpc *aer_alloc_rpc(struct pcie_device *dev)
{
    auto *rpc = (struct aer_rpc *)kzalloc(sizeof(struct aer_rpc), GFP_KERNEL);
    if (!rpc)
        return nullptr;
    spin_lock_init(&rpc->e_lock);
    rpc->rpd = dev;
    INIT_WORK(&rpc->dpc_handler, aer_isr);
    mutex_init(&rpc->rpc_mutex);
    init_waitqueue_head(&rpc->wait_release);
    set_service_data(dev, rpc);
    return rpc;
}

// The work item may still be processing the last source when the ring
// reads empty: it is waited for before the structure goes.
static void aer_remove(struct pcie_device *dev)
{
    auto *rpc = (struct aer_rpc *)get_service_data(dev);
    if (!rpc)
        return;
    if (rpc->isr)
        free_irq((unsigned int)dev->irq, dev);
    // With the interrupt freed nothing adds to the ring, so the indexes can only converge. A ring
    // that was never used passes at once.
    wait_event(rpc->wait_release, rpc->prod_idx == rpc->cons_idx);
    flush_work(&rpc->dpc_handler);
    aer_disable_rootport(rpc);
    kfree(rpc);
    set_service_data(dev, nullptr);
}

// With forceload the port is marked as already looked up and not firmware-first, so
// pcie_aer_get_firmware_first answers 0 for it without parsing the table. The mark covers this
// port only, and must be set before aer_enable_rootport asks.
int aer_init(struct pcie_device *dev)
{
    if (forceload) {
        dev_printk(KERN_DEBUG, &dev->device, "aerdrv forceload requested.\n");
        dev->port->__aer_firmware_first_valid = 1;
        dev->port->__aer_firmware_first = 0;
    }
    return 0;
}

static int aer_probe(struct pcie_device *dev)
{
    struct device *device = &dev->device;
    aer_init(dev);
    struct aer_rpc *rpc = aer_alloc_rpc(dev);
    if (!rpc) {
        dev_printk(KERN_DEBUG, device, "alloc rpc failed\n");
        aer_remove(dev);
        return -ENOMEM;
    }
    // A negative irq is refused before the cast to unsigned could turn it into a huge number. The
    // dev pointer is the shared interrupt's cookie, and aer_remove must pass the same one to
    // free_irq.
    int status = dev->irq < 0 ? -EINVAL
                              : request_irq((unsigned int)dev->irq, aer_irq, IRQ_REQ_SHARED,
                                            "aerdrv", dev);
    if (status) {
        dev_printk(KERN_DEBUG, device, "request IRQ failed\n");
        // Serves as cleanup here too: isr is still 0, so it skips free_irq and releases the rest.
        aer_remove(dev);
        return status;
    }
    rpc->isr = 1;
    aer_enable_rootport(rpc);
    return 0;
}

static pci_ers_result_t default_root_reset(struct pci_dev *dev)
{
    pci_reset_bridge_secondary_bus(dev);
    dev_printk(KERN_DEBUG, &dev->dev, "Root Port link has been reset\n");
    return PCI_ERS_RESULT_RECOVERED;
}

// Called through reset_link in the driver table. Without the AER capability there are no root
// registers to quiet, and only the link reset is done.
pci_ers_result_t aer_root_reset(struct pci_dev *dev)
{
    const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    if (!pos)
        return default_root_reset(dev);
    u32 reg32 = 0;
    // No interrupts for the errors the reset itself raises.
    pci_read_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, &reg32);
    reg32 &= ~ROOT_PORT_INTR_ON_MESG_MASK;
    pci_write_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, reg32);

    default_root_reset(dev);

    // Status left by the reset is cleared before the enables return, so those errors raise no
    // interrupt afterwards.
    pci_read_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, &reg32);
    pci_write_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, reg32);
    pci_read_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, &reg32);
    reg32 |= ROOT_PORT_INTR_ON_MESG_MASK;
    pci_write_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, reg32);
    return PCI_ERS_RESULT_RECOVERED;
}

static pci_ers_result_t aer_error_detected(struct pci_dev *dev, pci_channel_state_t error)
{
    return PCI_ERS_RESULT_CAN_RECOVER;
}

// Clears the uncorrectable bits of the class that occurred.
static void aer_error_resume(struct pci_dev *dev)
{
    u16 reg16 = 0;
    pcie_capability_read_word(dev, PCI_EXP_DEVSTA, &reg16);
    pcie_capability_write_word(dev, PCI_EXP_DEVSTA, reg16);
    const int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    if (!pos)
        return;
    u32 status = 0, mask = 0;
    pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
    pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_SEVER, &mask);
    // The severity register has a one for each fatal error. With status 0x5000 and severity
    // 0x4000, the normal state writes 0x1000 and clears the non-fatal bit; any other state writes
    // 0x4000 and clears the fatal one.
    if (dev->error_state == pci_channel_io_normal)
        status &= ~mask;
    else
        status &= mask;
    pci_write_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, status);
}

const struct pci_error_handlers aer_error_handlers = {
    .error_detected = aer_error_detected,
    .resume = aer_error_resume,
};

struct pcie_port_service_driver aerdriver = {
    .name = "aer",
    .probe = aer_probe,
    .remove = aer_remove,
    .err_handler = &aer_error_handlers,
    .reset_link = aer_root_reset,
    .port_type = PCI_EXP_TYPE_ROOT_PORT,
    .service = PCIE_PORT_SERVICE_AER,
};

// Returning -ENXIO leaves the driver unregistered, so no port is probed.
static int __init aer_service_init(void)
{
    if (!pci_aer_available() || aer_acpi_firmware_first())
        return -ENXIO;
    return pcie_port_service_register(&aerdriver);
}

static void aer_service_exit(void)
{
    pcie_port_service_unregister(&aerdriver);
}

module_init(aer_service_init);
module_exit(aer_service_exit);

}  // extern "C"
