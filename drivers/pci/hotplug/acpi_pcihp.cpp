// Hot-plug help from the firmware's namespace: the settings of _HPX and
// _HPP above a device, whether objects are ejectable slots, and the
// request for hot-plug control (_OSC, else OSHP).
#include <acpi/acpi_bus.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/moduleparam.h>
#include <tovra/pci.h>
#include <tovra/pci_acpi.h>
#include <tovra/pci_hotplug.h>
#include <tovra/printk.h>
#include <tovra/string.h>

#undef MODULE_PARAM_PREFIX
// This must follow the moduleparam header and precede module_param below, so that the parameter
// appears as pci_hotplug.debug_acpi whatever object it is built into.
#define MODULE_PARAM_PREFIX "pci_hotplug."

#define MY_NAME "acpi_pcihp"

// The do/while makes a call one statement, which acpi_run_oshp needs for its unbraced if/else
// chain. The flag is tested on each call, so a change to the writable parameter takes effect at
// once.
#define dbg(fmt, ...)                                                                  \
    do {                                                                               \
        if (debug_acpi)                                                                \
            printk(KERN_DEBUG "%s: %s: " fmt, MY_NAME, __func__, ##__VA_ARGS__);      \
    } while (0)

extern "C" {

static bool debug_acpi;
module_param(debug_acpi, bool, 0644);
MODULE_PARM_DESC(debug_acpi, "Debugging mode for ACPI enabled or not");

}  // extern "C"

namespace {

// The companion of a bus's bridge: the bridge function's, or for a root
// bus the host bridge's.
acpi_handle bus_bridge_handle(struct pci_bus *bus)
{
    return bus->bridge ? ACPI_HANDLE(bus->bridge) : nullptr;
}

// An object's full path, kept for the messages it names.
struct acpi_path {
    // ACPI_ALLOCATE_BUFFER has acpi_get_name allocate the string, which this object then owns
    // until its destructor runs. What str() returns must not outlive the object.
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    explicit acpi_path(acpi_handle handle) { acpi_get_name(handle, ACPI_FULL_PATHNAME, &buf); }
    ~acpi_path() { ACPI_FREE(buf.pointer); }
    const char *str() const { return buf.pointer ? (const char *)buf.pointer : "?"; }
    // A copy would free the same buffer twice.
    acpi_path(const acpi_path &) = delete;
    acpi_path &operator=(const acpi_path &) = delete;
};

// Evaluates one of the settings objects and decodes its package.
int run_settings(acpi_handle handle, const char *method,
                 int (*decode)(const union acpi_object *, struct hotplug_params *),
                 struct hotplug_params *params)
{
    // Cleared up front so that fields decode does not set read as zero, and cleared again if
    // decode fails so that a half-decoded package never reaches the caller.
    memset(params, 0, sizeof(*params));
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    if (ACPI_FAILURE(acpi_evaluate_object(handle, method, nullptr, &buffer)))
        return -ENODEV;
    int ret = decode((const union acpi_object *)buffer.pointer, params);
    ACPI_FREE(buffer.pointer);
    if (ret)
        memset(params, 0, sizeof(*params));
    return ret;
}

}  // namespace

extern "C" {

static int acpi_run_hpx(acpi_handle handle, struct hotplug_params *hpx)
{
    return run_settings(handle, "_HPX", acpi_decode_hpx, hpx);
}

static int acpi_run_hpp(acpi_handle handle, struct hotplug_params *hpp)
{
    return run_settings(handle, "_HPP", acpi_decode_hpp, hpp);
}

// Returns the settings nearest the device: each handle is tried for _HPX, then _HPP, before the
// walk moves to its namespace parent. When no bridge above the device has a handle, params is not
// written at all.
int pci_get_hp_params(struct pci_dev *dev, struct hotplug_params *params)
{
    acpi_handle handle = nullptr;
    // Bridges without a companion are skipped by climbing the PCI tree; from the first handle
    // found, the second loop climbs the ACPI namespace instead.
    for (struct pci_bus *pbus = dev->bus; pbus && !handle; pbus = pbus->parent)
        handle = bus_bridge_handle(pbus);
    while (handle) {
        if (!acpi_run_hpx(handle, params) || !acpi_run_hpp(handle, params))
            return 0;
        acpi_handle parent;
        // Tested after the evaluation, so the root bridge's own objects are still tried before the
        // walk ends.
        if (acpi_is_root_bridge(handle) || ACPI_FAILURE(acpi_get_parent(handle, &parent)))
            break;
        handle = parent;
    }
    return -ENODEV;
}
EXPORT_SYMBOL_GPL(pci_get_hp_params);

// An object needs _ADR, plus either _EJ0, whose presence is enough, or an _RMV that evaluates to
// nonzero. An _RMV of 0 or one that fails gives 0.
int pcihp_is_ejectable(acpi_handle handle)
{
    if (!acpi_has_method(handle, "_ADR"))
        return 0;
    if (acpi_has_method(handle, "_EJ0"))
        return 1;
    unsigned long long removable;
    acpi_status status = acpi_evaluate_integer(handle, "_RMV", nullptr, &removable);
    return ACPI_SUCCESS(status) && removable ? 1 : 0;
}

int acpi_pci_check_ejectable(struct pci_bus *pbus, acpi_handle handle)
{
    acpi_handle bridge_handle = bus_bridge_handle(pbus);
    acpi_handle parent_handle;
    // Only a direct namespace child of the bus's bridge counts; a deeper descendant gives 0. The
    // order matters, as parent_handle is set only once acpi_get_parent succeeds.
    if (!bridge_handle || ACPI_FAILURE(acpi_get_parent(handle, &parent_handle)) ||
        bridge_handle != parent_handle)
        return 0;
    return pcihp_is_ejectable(handle);
}
EXPORT_SYMBOL_GPL(acpi_pci_check_ejectable);

// Ends the walk at the first ejectable object, since the caller only needs to know whether one
// exists.
static acpi_status check_hotplug(acpi_handle handle, u32 lvl, void *context, void **rv)
{
    if (!pcihp_is_ejectable(handle))
        return AE_OK;
    *(int *)context = 1;
    return AE_CTRL_TERMINATE;
}

int acpi_pci_detect_ejectable(acpi_handle handle)
{
    int found = 0;
    if (!handle)
        return found;
    // Depth 1 limits the walk to the immediate children of handle.
    acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, 1, check_hotplug, nullptr, &found, nullptr);
    return found;
}
EXPORT_SYMBOL_GPL(acpi_pci_detect_ejectable);

static acpi_status acpi_run_oshp(acpi_handle handle)
{
    acpi_path path(handle);
    acpi_status status = acpi_evaluate_object(handle, "OSHP", nullptr, nullptr);
    if (status == AE_NOT_FOUND)
        dbg("%s:%s OSHP not found\n", __func__, path.str());
    else if (ACPI_FAILURE(status))
        printk(KERN_ERR "%s:%s OSHP fails=0x%x\n", __func__, path.str(), status);
    else
        pr_debug("%s:%s OSHP passes\n", __func__, path.str());
    return status;
}

// Asks through _OSC at the host bridge first, then tries OSHP from the device upwards. Returns 0
// once either grants control.
int acpi_get_hp_hw_control_from_firmware(struct pci_dev *pdev, u32 flags)
{
    // Other bits are dropped, so a request made up only of them ends in -EINVAL.
    flags &= OSC_PCI_SHPC_NATIVE_HP_CONTROL;
    if (!flags) {
        printk(KERN_ERR "%s: Invalid flags %u specified!\n", MY_NAME, flags);
        return -EINVAL;
    }

    acpi_handle handle = nullptr;
    struct pci_host_bridge *host = pci_find_host_bridge(pdev->bus);
    if (acpi_handle root = host ? ACPI_HANDLE(&host->dev) : nullptr) {
        acpi_path path(root);
        dbg("Trying to get hotplug control for %s\n", path.str());
        // The call takes a pointer to the mask, so it gets a copy and flags stays the required
        // set.
        u32 ctrl = flags;
        acpi_status status = acpi_pci_osc_control_set(root, &ctrl, flags);
        if (ACPI_SUCCESS(status)) {
            handle = root;
            goto got_one;
        }
        // AE_SUPPORT is final and skips OSHP; any other _OSC failure falls through to it.
        if (status == AE_SUPPORT)
            goto no_control;
    }

    // Unlike pci_get_hp_params, this starts at the device's own companion and climbs the buses
    // only if it has none.
    handle = ACPI_HANDLE(&pdev->dev);
    for (struct pci_bus *pbus = pdev->bus; !handle && pbus; pbus = pbus->parent)
        handle = bus_bridge_handle(pbus);
    while (handle) {
        {
            acpi_path path(handle);
            dbg("Trying to get hotplug control for %s \n", path.str());
        }
        if (ACPI_SUCCESS(acpi_run_oshp(handle)))
            goto got_one;
        acpi_handle parent;
        if (acpi_is_root_bridge(handle) || ACPI_FAILURE(acpi_get_parent(handle, &parent)))
            break;
        handle = parent;
    }

no_control:
    dbg("Cannot get control of hotplug hardware for pci %s\n", pci_name(pdev));
    return -ENODEV;
got_one: {
    acpi_path path(handle);
    dbg("Gained control for hotplug HW for pci %s (%s)\n", pci_name(pdev), path.str());
    return 0;
}
}
EXPORT_SYMBOL(acpi_get_hp_hw_control_from_firmware);

}  // extern "C"
