// The native hot-plug service driver "pciehp": its parameters, the slot it
// registers with the hot-plug core for each port, and the port service's
// probe, removal and power callbacks.
#define MODULE_PARAM_PREFIX "pciehp."
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/moduleparam.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "pciehp.h"

extern "C" {

bool pciehp_debug;
bool pciehp_poll_mode;
int pciehp_poll_time;
bool pciehp_force;

module_param(pciehp_debug, bool, 0644);
module_param(pciehp_poll_mode, bool, 0644);
module_param(pciehp_poll_time, int, 0644);
module_param(pciehp_force, bool, 0644);

namespace {

#define SLOT_NAME_SIZE 10

struct slot *to_slot(struct hotplug_slot *hotplug_slot)
{
    return (struct slot *)hotplug_slot->private_;
}

#define trace_op(slot) \
    ctrl_dbg((slot)->ctrl, "%s: physical_slot = %s\n", __func__, slot_name(slot))

int set_attention_status(struct hotplug_slot *hotplug_slot, u8 status)
{
    struct slot *slot = to_slot(hotplug_slot);
    trace_op(slot);
    pciehp_set_attention_status(slot, status);
    return 0;
}

int enable_slot(struct hotplug_slot *hotplug_slot)
{
    struct slot *slot = to_slot(hotplug_slot);
    trace_op(slot);
    return pciehp_sysfs_enable_slot(slot);
}

int disable_slot(struct hotplug_slot *hotplug_slot)
{
    struct slot *slot = to_slot(hotplug_slot);
    trace_op(slot);
    return pciehp_sysfs_disable_slot(slot);
}

// The status reads: each logs its own name and always succeeds.
#define DEFINE_GET_OP(op, reader)                                       \
    int op(struct hotplug_slot *hotplug_slot, u8 *value)                \
    {                                                                   \
        struct slot *slot = to_slot(hotplug_slot);                      \
        trace_op(slot);                                                 \
        reader(slot, value);                                            \
        return 0;                                                       \
    }

DEFINE_GET_OP(get_power_status, pciehp_get_power_status)
DEFINE_GET_OP(get_attention_status, pciehp_get_attention_status)
DEFINE_GET_OP(get_latch_status, pciehp_get_latch_status)
DEFINE_GET_OP(get_adapter_status, pciehp_get_adapter_status)

int reset_slot(struct hotplug_slot *hotplug_slot, int probe)
{
    struct slot *slot = to_slot(hotplug_slot);
    trace_op(slot);
    return pciehp_reset_slot(slot, probe);
}

void release_slot(struct hotplug_slot *hotplug_slot)
{
    struct slot *slot = to_slot(hotplug_slot);
    slot->hotplug_slot = nullptr;
    kfree(hotplug_slot->ops);
    kfree(hotplug_slot->info);
    kfree(hotplug_slot);
}

int init_slot(struct controller *ctrl)
{
    struct slot *slot = ctrl->slot;
    struct pci_bus *bus = ctrl_dev(ctrl)->subordinate;
    char name[SLOT_NAME_SIZE];
    int retval = -ENOMEM;

    auto *hotplug = (struct hotplug_slot *)kzalloc(sizeof(struct hotplug_slot), GFP_KERNEL);
    auto *info = (struct hotplug_slot_info *)kzalloc(sizeof(struct hotplug_slot_info), GFP_KERNEL);
    auto *ops = (struct hotplug_slot_ops *)kzalloc(sizeof(struct hotplug_slot_ops), GFP_KERNEL);
    if (!hotplug || !info || !ops)
        goto out;

    ops->enable_slot = enable_slot;
    ops->disable_slot = disable_slot;
    ops->get_power_status = get_power_status;
    ops->get_adapter_status = get_adapter_status;
    ops->reset_slot = reset_slot;
    if (MRL_SENS(ctrl))
        ops->get_latch_status = get_latch_status;
    if (ATTN_LED(ctrl)) {
        ops->get_attention_status = get_attention_status;
        ops->set_attention_status = set_attention_status;
    }

    hotplug->info = info;
    hotplug->private_ = slot;
    hotplug->release = release_slot;
    hotplug->ops = ops;
    slot->hotplug_slot = hotplug;
    snprintf(name, SLOT_NAME_SIZE, "%u", PSN(ctrl));

    ctrl_dbg(ctrl, "Registering domain:bus:dev=%04x:%02x:00 sun=%x\n", pci_domain_nr(bus),
             bus->number, PSN(ctrl));
    retval = pci_hp_register(hotplug, bus, 0, name);
    if (retval)
        ctrl_err(ctrl, "pci_hp_register failed with error %d\n", retval);
out:
    if (retval) {
        slot->hotplug_slot = nullptr;
        kfree(ops);
        kfree(info);
        kfree(hotplug);
    }
    return retval;
}

void cleanup_slot(struct controller *ctrl)
{
    pci_hp_deregister(ctrl->slot->hotplug_slot);
}

}  // namespace

int pciehp_probe(struct pcie_device *dev)
{
    struct controller *ctrl;
    struct slot *slot;
    u8 occupied = 0, poweron = 0;
    int rc;

    // A port without its secondary bus has nothing to hot-plug into.
    if (!dev->port->subordinate)
        return -ENODEV;
    if (pciehp_force)
        dev_info(&dev->device, "Bypassing BIOS check for pciehp use on %s\n", pci_name(dev->port));
    else if (pciehp_acpi_slot_detection_check(dev->port))
        return -ENODEV;

    ctrl = pcie_init(dev);
    if (!ctrl) {
        dev_err(&dev->device, "Controller initialization failed\n");
        return -ENODEV;
    }
    set_service_data(dev, ctrl);

    rc = init_slot(ctrl);
    if (rc) {
        if (rc == -EBUSY)
            ctrl_warn(ctrl, "Slot already registered by another hotplug driver\n");
        else
            ctrl_err(ctrl, "Slot initialization failed\n");
        goto err_out_release_ctlr;
    }

    rc = pcie_init_notification(ctrl);
    if (rc) {
        ctrl_err(ctrl, "Notification initialization failed\n");
        goto err_out_free_ctrl_slot;
    }

    slot = ctrl->slot;
    pciehp_get_adapter_status(slot, &occupied);
    pciehp_get_power_status(slot, &poweron);
    if (occupied && pciehp_force)
        pciehp_enable_slot(slot);
    if (!occupied && poweron && POWER_CTRL(ctrl))
        pciehp_power_off_slot(slot);
    return 0;

err_out_free_ctrl_slot:
    cleanup_slot(ctrl);
err_out_release_ctlr:
    set_service_data(dev, nullptr);
    pciehp_release_ctrl(ctrl);
    return -ENODEV;
}

void pciehp_remove(struct pcie_device *dev)
{
    struct controller *ctrl = (struct controller *)get_service_data(dev);
    // Nothing may still run that uses the slot once the core released it.
    pciehp_quiesce(ctrl);
    cleanup_slot(ctrl);
    set_service_data(dev, nullptr);
    pciehp_release_ctrl(ctrl);
}

namespace {

int pciehp_suspend(struct pcie_device *)
{
    return 0;
}

int pciehp_resume(struct pcie_device *dev)
{
    struct controller *ctrl = (struct controller *)get_service_data(dev);
    struct slot *slot = ctrl->slot;
    u8 status = 0;

    pcie_enable_notification(ctrl);
    pciehp_get_adapter_status(slot, &status);
    if (status)
        pciehp_enable_slot(slot);
    else
        pciehp_disable_slot(slot);
    return 0;
}

}  // namespace

struct pcie_port_service_driver hpdriver_portdrv = {
    .name = PCIEHP_NAME,
    .probe = pciehp_probe,
    .remove = pciehp_remove,
    .suspend = pciehp_suspend,
    .resume = pciehp_resume,
    .port_type = PCIE_ANY_PORT,
    .service = PCIE_PORT_SERVICE_HP,
};

namespace {

int __init pcied_init(void)
{
    pciehp_acpi_slot_detection_init();
    const int retval = pcie_port_service_register(&hpdriver_portdrv);
    dbg(PCIEHP_NAME ": pcie_port_service_register = %d\n", retval);
    printk(KERN_INFO "%s: PCI Express Hot Plug Controller Driver version: 0.4\n", PCIEHP_NAME);
    if (retval)
        dbg(PCIEHP_NAME ": Failure to register service\n");
    return retval;
}

void pcied_cleanup(void)
{
    pcie_port_service_unregister(&hpdriver_portdrv);
    printk(KERN_INFO "%s: PCI Express Hot Plug Controller Driver version: 0.4 unloaded\n",
           PCIEHP_NAME);
}

}  // namespace

module_init(pcied_init);
module_exit(pcied_cleanup);

}  // extern "C"
