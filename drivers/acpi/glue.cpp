// Physical devices and their ACPI companions: per-bus finders, the binding
// in both directions with its sysfs links, the child look-up by _ADR, and
// the device model's hooks that bind each device as it is added; PCI's
// finder, its start-up and its bus hooks (the slots a bus's object names).
#include <acpi/achware.h>
#include <acpi/acpi_bus.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/msi.h>
#include <tovra/pci.h>
#include <tovra/pm_wakeup.h>
#include <tovra/pci_acpi.h>
#include <tovra/pci_aspm.h>
#include <tovra/printk.h>
#include <tovra/rwsem.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

extern "C" {

LIST_HEAD(bus_type_list);
DECLARE_RWSEM(bus_type_sem);

int register_acpi_bus_type(struct acpi_bus_type *type)
{
    if (acpi_disabled)
        return -ENODEV;
    if (type && type->match && type->find_companion) {
        down_write(&bus_type_sem);
        list_add_tail(&type->list, &bus_type_list);
        up_write(&bus_type_sem);
        pr_info("ACPI: bus type %s registered\n", type->name);
        return 0;
    }
    return -ENODEV;
}
EXPORT_SYMBOL_GPL(register_acpi_bus_type);

int unregister_acpi_bus_type(struct acpi_bus_type *type)
{
    if (acpi_disabled)
        return 0;
    if (type) {
        down_write(&bus_type_sem);
        list_del_init(&type->list);
        up_write(&bus_type_sem);
        pr_info("ACPI: bus type %s unregistered\n", type->name);
        return 0;
    }
    return -ENODEV;
}
EXPORT_SYMBOL_GPL(unregister_acpi_bus_type);

static struct acpi_bus_type *acpi_get_bus_type(struct device *dev)
{
    struct acpi_bus_type *tmp, *ret = nullptr;
    down_read(&bus_type_sem);
    list_for_each_entry(tmp, &bus_type_list, list) {
        if (tmp->match(dev)) {
            ret = tmp;
            break;
        }
    }
    up_read(&bus_type_sem);
    return ret;
}

// -ENODEV when _STA fails for another reason than absence or says not
// enabled, or when children are asked for and there are none; 2 with a
// _STA, 1 without.
static int find_child_checks(struct acpi_device *adev, bool check_children)
{
    unsigned long long sta;
    acpi_status status = acpi_evaluate_integer(adev->handle, "_STA", nullptr, &sta);
    if (status == AE_NOT_FOUND)
        return check_children && list_empty(&adev->children) ? -ENODEV : 1;
    if (ACPI_FAILURE(status) || !(sta & ACPI_STA_DEVICE_ENABLED))
        return -ENODEV;
    if (check_children && list_empty(&adev->children))
        return -ENODEV;
    return 2;
}

struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address, bool check_children)
{
    struct acpi_device *adev, *ret = nullptr;
    int ret_score = 0;
    if (!parent)
        return nullptr;
    list_for_each_entry(adev, &parent->children, node) {
        unsigned long long addr;
        if (ACPI_FAILURE(acpi_evaluate_integer(adev->handle, "_ADR", nullptr, &addr)) || addr != address)
            continue;
        if (!ret) {
            ret = adev;
            continue;
        }
        // A second candidate: each is scored once, a _STA wins.
        if (!ret_score) {
            ret_score = find_child_checks(ret, check_children);
            if (ret_score == 2)
                break;
        }
        int score = find_child_checks(adev, check_children);
        if (score == 2) {
            ret = adev;
            break;
        }
        if (score > ret_score) {
            ret = adev;
            ret_score = score;
        }
    }
    return ret;
}
EXPORT_SYMBOL_GPL(acpi_find_child_device);

static void acpi_physnode_link_name(char *buf, unsigned int node_id)
{
    if (node_id > 0)
        snprintf(buf, 24, "physical_node%u", node_id);
    else
        strcpy(buf, "physical_node");
}

int acpi_bind_one(struct device *dev, struct acpi_device *acpi_dev)
{
    struct acpi_device *companion = dev->acpi_node.companion;
    if (companion) {
        if (acpi_dev) {
            dev_warn(dev, "ACPI companion already set\n");
            return -EINVAL;
        }
        acpi_dev = companion;
    }
    if (!acpi_dev)
        return -EINVAL;
    get_device(&acpi_dev->dev);
    get_device(dev);
    auto *physical_node = (struct acpi_device_physical_node *)kzalloc(sizeof(struct acpi_device_physical_node), GFP_KERNEL);
    if (!physical_node) {
        put_device(dev);
        put_device(&acpi_dev->dev);
        if (!companion)
            dev->acpi_node.companion = nullptr;
        return -ENOMEM;
    }
    mutex_lock(&acpi_dev->physical_node_lock);
    // The smallest free number, the list kept sorted by it.
    struct list_head *physnode_list = &acpi_dev->physical_node_list;
    unsigned int node_id = 0;
    struct acpi_device_physical_node *pn;
    list_for_each_entry(pn, &acpi_dev->physical_node_list, node) {
        if (pn->dev == dev) {
            mutex_unlock(&acpi_dev->physical_node_lock);
            dev_warn(dev, "Already associated with ACPI node\n");
            kfree(physical_node);
            int ret = 0;
            if (dev->acpi_node.companion != acpi_dev) {
                dev->acpi_node.companion = nullptr;
                ret = -EINVAL;
            }
            put_device(dev);
            put_device(&acpi_dev->dev);
            return ret;
        }
        if (pn->node_id == node_id) {
            physnode_list = &pn->node;
            node_id++;
        }
    }
    physical_node->node_id = node_id;
    physical_node->dev = dev;
    list_add(&physical_node->node, physnode_list);
    acpi_dev->physical_node_count++;
    if (!dev->acpi_node.companion)
        dev->acpi_node.companion = acpi_dev;

    char physical_node_name[24];
    acpi_physnode_link_name(physical_node_name, node_id);
    int retval = sysfs_create_link(&acpi_dev->dev.kobj, &dev->kobj, physical_node_name);
    if (retval)
        dev_err(&acpi_dev->dev, "Failed to create link %s (%d)\n", physical_node_name, retval);
    retval = sysfs_create_link(&dev->kobj, &acpi_dev->dev.kobj, "firmware_node");
    if (retval)
        dev_err(dev, "Failed to create link firmware_node (%d)\n", retval);
    mutex_unlock(&acpi_dev->physical_node_lock);
    if (acpi_dev->wakeup.flags.valid)
        device_set_wakeup_capable(dev, true);
    return 0;
}
EXPORT_SYMBOL_GPL(acpi_bind_one);

int acpi_unbind_one(struct device *dev)
{
    struct acpi_device *acpi_dev = dev->acpi_node.companion;
    if (!acpi_dev)
        return 0;
    struct acpi_device_physical_node *found = nullptr;
    mutex_lock(&acpi_dev->physical_node_lock);
    struct acpi_device_physical_node *entry;
    list_for_each_entry(entry, &acpi_dev->physical_node_list, node) {
        if (entry->dev == dev) {
            char physnode_name[24];
            list_del(&entry->node);
            acpi_dev->physical_node_count--;
            acpi_physnode_link_name(physnode_name, entry->node_id);
            // An object whose namespace object went away has left sysfs,
            // its links with it.
            if (acpi_dev->dev.kobj.sd)
                sysfs_remove_link(&acpi_dev->dev.kobj, physnode_name);
            if (dev->kobj.sd)
                sysfs_remove_link(&dev->kobj, "firmware_node");
            dev->acpi_node.companion = nullptr;
            found = entry;
            break;
        }
    }
    mutex_unlock(&acpi_dev->physical_node_lock);
    if (found) {
        kfree(found);
        // The references taken by acpi_bind_one, after the lock: the
        // binding's may be the last one of an object whose namespace object
        // is gone, and the lock lives in that object.
        put_device(dev);
        put_device(&acpi_dev->dev);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(acpi_unbind_one);

static int acpi_platform_notify(struct device *dev)
{
    struct acpi_bus_type *type = acpi_get_bus_type(dev);
    int ret = acpi_bind_one(dev, nullptr);
    if (!type)
        return ret;
    if (ret) {
        struct acpi_device *adev = type->find_companion(dev);
        if (!adev)
            return -ENODEV;
        ret = acpi_bind_one(dev, adev);
        if (ret)
            return ret;
    }
    if (type->setup)
        type->setup(dev);
    return 0;
}

static int acpi_platform_notify_remove(struct device *dev)
{
    struct acpi_bus_type *type = acpi_get_bus_type(dev);
    if (type && type->cleanup)
        type->cleanup(dev);
    acpi_unbind_one(dev);
    return 0;
}

int __init init_acpi_device_notify(void)
{
    if (platform_notify || platform_notify_remove) {
        pr_err("ACPI: Can't use platform_notify\n");
        return 0;
    }
    platform_notify = acpi_platform_notify;
    platform_notify_remove = acpi_platform_notify_remove;
    return 0;
}

// PCI functions: the companion is the child of the parent device's
// companion (the bridge's, or the host bridge's for a root bus) whose _ADR
// is device << 16 | function.
static bool pci_acpi_bus_match(struct device *dev)
{
    return dev_is_pci(dev);
}

static struct acpi_device *acpi_pci_find_companion(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    if (!dev->parent)
        return nullptr;
    bool check_children = pci_dev->hdr_type == PCI_HEADER_TYPE_BRIDGE ||
                          pci_dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
    u64 addr = (u64)(PCI_SLOT(pci_dev->devfn) << 16 | PCI_FUNC(pci_dev->devfn));
    return acpi_find_child_device(ACPI_COMPANION(dev->parent), addr, check_children);
}

struct acpi_bus_type acpi_pci_bus = {
    .name = "PCI",
    .match = pci_acpi_bus_match,
    .find_companion = acpi_pci_find_companion,
    .setup = pci_acpi_setup,
    .cleanup = pci_acpi_cleanup,
};

void acpi_pci_add_bus(struct pci_bus *bus)
{
    if (acpi_pci_disabled || !bus->bridge)
        return;
    acpi_pci_slot_enumerate(bus);
    acpiphp_enumerate_slots(bus);
}

void acpi_pci_remove_bus(struct pci_bus *bus)
{
    if (acpi_pci_disabled || !bus->bridge)
        return;
    acpiphp_remove_slots(bus);
    acpi_pci_slot_remove(bus);
}

static int __init acpi_pci_init(void)
{
    if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_MSI) {
        pr_info("ACPI FADT declares the system doesn't support MSI, so disable it\n");
        pci_no_msi();
    }
    if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_ASPM) {
        pr_info("ACPI FADT declares the system doesn't support PCIe ASPM, so disable it\n");
        pcie_no_aspm();
    }
    if (register_acpi_bus_type(&acpi_pci_bus))
        return 0;
    pci_set_platform_pm(&acpi_pci_platform_pm);
    acpi_pci_slot_init();
    acpiphp_init();
    return 0;
}
arch_initcall(acpi_pci_init);

}  // extern "C"
