// The firmware-facing part of the PCI host-bridge driver: the bridge's
// _OSC (the query, the negotiation of PCI Express control, the reported
// bit names), the bus range of its _CRS and its _CBA. The scan handler
// itself is in pci_root_device.cpp.
#include <tovra/pci_acpi.h>
#include <acpi/acrestyp.h>
#include <tovra/device.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>

extern "C" {

static const char *const pci_osc_support_bit[] = {"ExtendedConfig", "ASPM", "ClockPM", "Segments",
                                                  "MSI"};
static const char *const pci_osc_control_bit[] = {"PCIeHotplug", "SHPCHotplug", "PME", "AER",
                                                  "PCIeCapability"};

void acpi_pci_osc_report(struct acpi_pci_root *root, const char *msg, u32 word, bool control)
{
    const char *const *names = control ? pci_osc_control_bit : pci_osc_support_bit;
    char buf[80];
    size_t len = 0;
    buf[0] = 0;
    for (unsigned int i = 0; i < ARRAY_SIZE(pci_osc_support_bit); i++)
        if (word & (1u << i))
            len += (size_t)scnprintf(buf + len, sizeof(buf) - len, "%s%s", len ? " " : "", names[i]);
    dev_info(&root->device->dev, "_OSC: %s [%s]\n", msg, buf);
}

static char pci_osc_uuid_str[] = PCI_OSC_UUID;

// The control word of the answer.
static acpi_status acpi_pci_run_osc(acpi_handle handle, u32 *capbuf, u32 *retval)
{
    struct acpi_osc_context context = {};
    context.uuid_str = pci_osc_uuid_str;
    context.rev = 1;
    context.cap.length = 3 * sizeof(u32);
    context.cap.pointer = capbuf;
    acpi_status status = acpi_run_osc(handle, &context);
    if (ACPI_SUCCESS(status)) {
        *retval = ((u32 *)context.ret.pointer)[OSC_CONTROL_DWORD];
        kfree(context.ret.pointer);
    }
    return status;
}

acpi_status acpi_pci_query_osc(struct acpi_pci_root *root, u32 support, u32 *control)
{
    u32 capbuf[3];
    support &= OSC_PCI_SUPPORT_MASKS;
    support |= root->osc_support_set;
    capbuf[OSC_QUERY_DWORD] = OSC_QUERY_ENABLE;
    capbuf[OSC_SUPPORT_DWORD] = support;
    if (control) {
        *control &= OSC_PCI_CONTROL_MASKS;
        capbuf[OSC_CONTROL_DWORD] = *control | root->osc_control_set;
    } else {
        capbuf[OSC_CONTROL_DWORD] = root->osc_control_set;
    }
    u32 result;
    acpi_status status = acpi_pci_run_osc(root->device->handle, capbuf, &result);
    if (ACPI_SUCCESS(status)) {
        root->osc_support_set = support;
        if (control)
            *control = result;
    }
    return status;
}

acpi_status acpi_pci_osc_negotiate(struct acpi_pci_root *root, u32 *mask, u32 req)
{
    u32 ctrl = *mask & OSC_PCI_CONTROL_MASKS;
    *mask = ctrl | root->osc_control_set;
    if ((root->osc_control_set & ctrl) == ctrl)
        return AE_OK;
    // Each answer is cut to what was asked, so the set only shrinks: a
    // firmware that keeps offering other bits cannot keep this going.
    while (*mask) {
        const u32 asked = *mask;
        acpi_status status = acpi_pci_query_osc(root, root->osc_support_set, mask);
        if (ACPI_FAILURE(status))
            return status;
        *mask &= asked;
        if (ctrl == *mask)
            break;
        acpi_pci_osc_report(root, "platform does not support", ctrl & ~*mask, true);
        ctrl = *mask;
    }
    if ((ctrl & req) != req) {
        acpi_pci_osc_report(root, "not requesting control; platform does not support",
                            req & ~ctrl, true);
        return AE_SUPPORT;
    }
    u32 capbuf[3] = {0, root->osc_support_set, ctrl};
    acpi_status status = acpi_pci_run_osc(root->device->handle, capbuf, mask);
    if (ACPI_SUCCESS(status)) {
        *mask &= ctrl;
        root->osc_control_set = *mask;
    }
    return status;
}

// Bus numbers are eight bits: a descriptor starting above them is passed
// over and one reaching past them is cut.
static acpi_status bus_range_of(struct acpi_resource *resource, void *data)
{
    auto *res = (struct resource *)data;
    struct acpi_resource_address64 address;
    switch (resource->type) {
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
        break;
    default:
        return AE_OK;
    }
    if (ACPI_FAILURE(acpi_resource_to_address64(resource, &address)) ||
        address.resource_type != ACPI_BUS_NUMBER_RANGE || !address.address_length ||
        address.minimum > 0xff)
        return AE_OK;
    res->start = address.minimum;
    res->end = address.address_length > 0x100 - address.minimum
                   ? 0xff
                   : address.minimum + address.address_length - 1;
    return AE_OK;
}

acpi_status acpi_pci_root_crs_bus_range(acpi_handle handle, struct resource *res)
{
    res->start = (resource_size_t)-1;
    res->end = (resource_size_t)-1;
    acpi_status status = acpi_walk_resources(handle, "_CRS", bus_range_of, res);
    if (ACPI_FAILURE(status))
        return status;
    return res->start == (resource_size_t)-1 ? AE_NOT_FOUND : AE_OK;
}

phys_addr_t acpi_pci_root_get_mcfg_addr(acpi_handle handle)
{
    unsigned long long mcfg_addr;
    if (!handle || ACPI_FAILURE(acpi_evaluate_integer(handle, "_CBA", nullptr, &mcfg_addr)))
        return 0;
    return (phys_addr_t)mcfg_addr;
}

}  // extern "C"
