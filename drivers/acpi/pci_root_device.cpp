// PCI host bridges found by the namespace scan: the scan handler that reads
// a bridge's segment and bus range, declares the system's PCI Express
// support through the bridge's _OSC and asks for control, has the platform
// create and scan the root bus, and takes the bus away again; the look-up
// of the PCI function a namespace object describes.
#include <tovra/pci_acpi.h>
#include <acpi/achware.h>
#include <acpi/apei.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/msi.h>
#include <tovra/mutex.h>
#include <tovra/pci.h>
#include <tovra/aer.h>
#include <tovra/pci_aspm.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/pci_x86.h>

extern "C" {

// Every bridge's _OSC calls, and the support and control sets of the roots.
DEFINE_MUTEX(osc_lock);

static const struct acpi_device_id root_device_ids[] = {{"PNP0A03", 0}, {"", 0}};

bool acpi_is_root_bridge(acpi_handle handle)
{
    struct acpi_device *device;
    if (acpi_bus_get_device(handle, &device))
        return false;
    return !acpi_match_device_ids(device, root_device_ids);
}
EXPORT_SYMBOL_GPL(acpi_is_root_bridge);

struct acpi_pci_root *acpi_pci_find_root(acpi_handle handle)
{
    struct acpi_device *device;
    if (acpi_bus_get_device(handle, &device) || acpi_match_device_ids(device, root_device_ids))
        return nullptr;
    return (struct acpi_pci_root *)device->driver_data;
}
EXPORT_SYMBOL_GPL(acpi_pci_find_root);

acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 *mask, u32 req)
{
    if (!mask)
        return AE_BAD_PARAMETER;
    const u32 ctrl = *mask & OSC_PCI_CONTROL_MASKS;
    if ((ctrl & req) != req)
        return AE_TYPE;
    struct acpi_pci_root *root = acpi_pci_find_root(handle);
    if (!root)
        return AE_NOT_EXIST;
    mutex_lock(&osc_lock);
    acpi_status status = acpi_pci_osc_negotiate(root, mask, req);
    mutex_unlock(&osc_lock);
    return status;
}
EXPORT_SYMBOL(acpi_pci_osc_control_set);

struct handle_node {
    struct list_head node;
    acpi_handle handle;
};

struct pci_dev *acpi_get_pci_dev(acpi_handle handle)
{
    LIST_HEAD(device_list);
    struct pci_dev *pdev = nullptr;
    struct handle_node *node, *tmp;
    acpi_handle phandle = handle;
    // The objects from the handle up to (not including) its host bridge,
    // the topmost first.
    while (!acpi_is_root_bridge(phandle)) {
        node = (struct handle_node *)kzalloc(sizeof(*node), GFP_KERNEL);
        if (!node)
            goto out;
        node->handle = phandle;
        list_add(&node->node, &device_list);
        if (ACPI_FAILURE(acpi_get_parent(phandle, &phandle)))
            goto out;
    }
    {
        struct acpi_pci_root *root = acpi_pci_find_root(phandle);
        if (!root)
            goto out;
        struct pci_bus *pbus = root->bus;
        list_for_each_entry(node, &device_list, node) {
            unsigned long long adr;
            if (!pbus ||
                ACPI_FAILURE(acpi_evaluate_integer(node->handle, "_ADR", nullptr, &adr))) {
                pdev = nullptr;
                break;
            }
            // A slot or function number out of range names no function
            // (cut to eight bits it would name another one).
            const unsigned int slot = (unsigned int)(adr >> 16) & 0xffff;
            const unsigned int fn = (unsigned int)adr & 0xffff;
            if (slot > 31 || fn > 7) {
                pdev = nullptr;
                break;
            }
            pdev = pci_get_slot(pbus, PCI_DEVFN(slot, fn));
            if (!pdev || node->handle == handle)
                break;
            pbus = pdev->subordinate;
            pci_dev_put(pdev);
            pdev = nullptr;
        }
    }
out:
    list_for_each_entry_safe(node, tmp, &device_list, node)
        kfree(node);
    return pdev;
}
EXPORT_SYMBOL_GPL(acpi_get_pci_dev);

static int acpi_pci_root_add(struct acpi_device *device, const struct acpi_device_id *not_used)
{
    acpi_handle handle = device->handle;
    bool no_aspm = false, clear_aspm = false;
    int result;
    u32 flags;
    unsigned long long segment = 0, bus = 0;

    auto *root = (struct acpi_pci_root *)kzalloc(sizeof(struct acpi_pci_root), GFP_KERNEL);
    if (!root)
        return -ENOMEM;

    acpi_status status = acpi_evaluate_integer(handle, "_SEG", nullptr, &segment);
    if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
        dev_err(&device->dev, "can't evaluate _SEG\n");
        result = -ENODEV;
        goto end;
    }

    root->secondary.flags = IORESOURCE_BUS;
    if (ACPI_FAILURE(acpi_pci_root_crs_bus_range(handle, &root->secondary))) {
        dev_warn(&device->dev, "[Firmware Bug]: no secondary bus range in _CRS\n");
        root->secondary.end = 0xff;
        status = acpi_evaluate_integer(handle, "_BBN", nullptr, &bus);
        // A first bus beyond eight bits is no bus.
        if ((ACPI_FAILURE(status) && status != AE_NOT_FOUND) || bus > 0xff) {
            dev_err(&device->dev, "can't evaluate _BBN\n");
            result = -ENODEV;
            goto end;
        }
        root->secondary.start = ACPI_SUCCESS(status) ? bus : 0;
    }

    root->device = device;
    root->segment = (u16)(segment & 0xffff);
    strcpy(device->pnp.device_name, "PCI Root Bridge");
    strcpy(device->pnp.device_class, "pci_bridge");
    device->driver_data = root;
    pr_info("ACPI: %s [%s] (domain %04x %pR)\n", device->pnp.device_name, device->pnp.bus_id,
            root->segment, &root->secondary);
    root->mcfg_addr = acpi_pci_root_get_mcfg_addr(handle);

    flags = OSC_PCI_SEGMENT_GROUPS_SUPPORT;
    if (pci_ext_cfg_avail())
        flags |= OSC_PCI_EXT_CONFIG_SUPPORT;
    if (pcie_aspm_support_enabled())
        flags |= OSC_PCI_ASPM_SUPPORT | OSC_PCI_CLOCK_PM_SUPPORT;
    if (pci_msi_enabled())
        flags |= OSC_PCI_MSI_SUPPORT;
    acpi_pci_osc_report(root, "OS supports", flags, false);

    mutex_lock(&osc_lock);
    status = acpi_pci_query_osc(root, flags, nullptr);
    mutex_unlock(&osc_lock);
    if (ACPI_FAILURE(status)) {
        dev_info(&device->dev, "_OSC failed (%s); disabling ASPM\n",
                 acpi_format_exception(status));
        no_aspm = true;
    } else if (pcie_ports_disabled) {
        dev_info(&device->dev, "PCIe port services disabled; not requesting _OSC control\n");
    } else if ((flags & ACPI_PCIE_REQ_SUPPORT) == ACPI_PCIE_REQ_SUPPORT) {
        u32 control = OSC_PCI_EXPRESS_NATIVE_HP_CONTROL | OSC_PCI_EXPRESS_CAPABILITY_CONTROL |
                      OSC_PCI_EXPRESS_PME_CONTROL;
        if (pci_aer_available()) {
            if (aer_acpi_firmware_first())
                dev_info(&device->dev, "PCIe AER handled by firmware\n");
            else
                control |= OSC_PCI_EXPRESS_AER_CONTROL;
        }
        const u32 requested = control;
        status = acpi_pci_osc_control_set(handle, &control, OSC_PCI_EXPRESS_CAPABILITY_CONTROL);
        if (ACPI_SUCCESS(status)) {
            acpi_pci_osc_report(root, "OS now controls", control, true);
            if (acpi_gbl_FADT.boot_flags & ACPI_FADT_NO_ASPM)
                clear_aspm = true;
        } else {
            acpi_pci_osc_report(root, "OS requested", requested, true);
            acpi_pci_osc_report(root, "platform willing to grant", control, true);
            dev_info(&device->dev, "_OSC failed (%s); disabling ASPM\n",
                     acpi_format_exception(status));
            no_aspm = true;
        }
    } else {
        acpi_pci_osc_report(root, "not requesting OS control; OS requires", ACPI_PCIE_REQ_SUPPORT,
                            false);
    }

    root->bus = pci_acpi_scan_root(root);
    if (!root->bus) {
        dev_err(&device->dev, "Bus %04x:%02x not present in PCI namespace\n", root->segment,
                (unsigned int)root->secondary.start);
        device->driver_data = nullptr;
        result = -ENODEV;
        goto end;
    }

    if (clear_aspm) {
        dev_info(&device->dev, "Disabling ASPM (FADT indicates it is unsupported)\n");
        pcie_clear_aspm(root->bus);
    }
    if (no_aspm)
        pcie_no_aspm();
    pci_acpi_add_bus_pm_notifier(device, root->bus);
    if (device->wakeup.flags.run_wake)
        root->bus->bridge->power.run_wake = true;

    // A bridge added after start-up gets its resources now; at start-up
    // the platform's survey and assignment handle every bus together.
    if (system_state != SYSTEM_BOOTING) {
        pcibios_resource_survey_bus(root->bus);
        pci_assign_unassigned_root_bus_resources(root->bus);
    }
    pci_lock_rescan_remove();
    pci_bus_add_devices(root->bus);
    pci_unlock_rescan_remove();
    return 1;

end:
    kfree(root);
    return result;
}

static void acpi_pci_root_remove(struct acpi_device *device)
{
    auto *root = (struct acpi_pci_root *)device->driver_data;
    pci_lock_rescan_remove();
    pci_stop_root_bus(root->bus);
    root->bus->bridge->power.run_wake = false;
    pci_acpi_remove_bus_pm_notifier(device);
    pci_remove_root_bus(root->bus);
    pci_unlock_rescan_remove();
    device->driver_data = nullptr;
    kfree(root);
}

// A bus check re-checks the bridge's hot-plug slots.
static int acpi_pci_root_scan_dependent(struct acpi_device *adev)
{
    acpiphp_check_host_bridge(adev->handle);
    return 0;
}

struct acpi_scan_handler pci_root_handler = {
    .ids = root_device_ids,
    .attach = acpi_pci_root_add,
    .detach = acpi_pci_root_remove,
    .hotplug = {.scan_dependent = acpi_pci_root_scan_dependent, .enabled = true},
};

void __init acpi_pci_root_init(void)
{
    acpi_hest_init();
    if (acpi_pci_disabled)
        return;
    pci_acpi_crs_quirks();
    acpi_scan_add_handler_with_hotplug(&pci_root_handler, "pci_root");
}

}  // extern "C"
