#pragma once
// PCI host bridges in the firmware's namespace: the root record of each
// bridge, the PCI Express control negotiated through the bridge's _OSC,
// the look-up from a namespace object to its PCI function, and the
// physical slots named by _SUN.
#include <acpi/acpi_bus.h>
#include <tovra/ioport.h>
#include <tovra/list.h>
#include <tovra/types.h>

extern "C" {

struct pci_bus;
struct pci_dev;
struct pci_slot;

// _OSC of a PCI host bridge.
#define PCI_OSC_UUID "33DB4D5B-1FF7-401C-9657-7441C03DD766"

// Support bits: what the system can do.
#define OSC_PCI_EXT_CONFIG_SUPPORT 0x01
#define OSC_PCI_ASPM_SUPPORT 0x02
#define OSC_PCI_CLOCK_PM_SUPPORT 0x04
#define OSC_PCI_SEGMENT_GROUPS_SUPPORT 0x08
#define OSC_PCI_MSI_SUPPORT 0x10
#define OSC_PCI_SUPPORT_MASKS 0x1f

// Control bits: what the system asks to own.
#define OSC_PCI_EXPRESS_NATIVE_HP_CONTROL 0x01
#define OSC_PCI_SHPC_NATIVE_HP_CONTROL 0x02
#define OSC_PCI_EXPRESS_PME_CONTROL 0x04
#define OSC_PCI_EXPRESS_AER_CONTROL 0x08
#define OSC_PCI_EXPRESS_CAPABILITY_CONTROL 0x10
#define OSC_PCI_CONTROL_MASKS 0x1f

// What the system must support before it asks for any control.
#define ACPI_PCIE_REQ_SUPPORT                                                 \
    (OSC_PCI_EXT_CONFIG_SUPPORT | OSC_PCI_ASPM_SUPPORT | OSC_PCI_CLOCK_PM_SUPPORT | \
     OSC_PCI_MSI_SUPPORT)

struct acpi_pci_root {
    struct acpi_device *device;
    struct pci_bus *bus;
    u16 segment;
    struct resource secondary;      // bus numbers
    u32 osc_support_set;            // declared to the firmware
    u32 osc_control_set;            // granted by the firmware
    phys_addr_t mcfg_addr;          // from _CBA, 0 for none
};

// Start-up from the namespace scan: the hardware-error table, then the
// host-bridge scan handler.
void acpi_pci_root_init(void);
struct acpi_pci_root *acpi_pci_find_root(acpi_handle handle);
bool acpi_is_root_bridge(acpi_handle handle);
acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 *mask, u32 req);
// The function (with a reference) that a namespace object describes.
struct pci_dev *acpi_get_pci_dev(acpi_handle handle);

// The portable steps of a bridge's start-up. The _OSC calls expect the
// caller to serialise them (the root code's lock).
acpi_status acpi_pci_query_osc(struct acpi_pci_root *root, u32 support, u32 *control);
acpi_status acpi_pci_osc_negotiate(struct acpi_pci_root *root, u32 *mask, u32 req);
// Prints "_OSC: msg [names]" on the bridge's device object for the bits
// of `word` (support bits, or control bits when `control`).
void acpi_pci_osc_report(struct acpi_pci_root *root, const char *msg, u32 word, bool control);
// The bus range from the bus-number descriptors of _CRS (the last one with
// a length wins): AE_OK with `res` filled, else AE_NOT_FOUND or the walk's
// failure.
acpi_status acpi_pci_root_crs_bus_range(acpi_handle handle, struct resource *res);
phys_addr_t acpi_pci_root_get_mcfg_addr(acpi_handle handle);

// The platform's side: the root bus of a bridge, created and scanned.
struct pci_bus *pci_acpi_scan_root(struct acpi_pci_root *root);
void pci_acpi_crs_quirks(void);

// Slots named by _SUN below a bus's companion.
int acpi_pci_slot_init(void);
void acpi_pci_slot_enumerate(struct pci_bus *bus);
void acpi_pci_slot_remove(struct pci_bus *bus);

// ACPI-based hot-plug: the hot-pluggable slots below a bus's companion
// and their notifications; a host bridge's slots checked again after a
// bus check.
void acpiphp_init(void);
void acpiphp_enumerate_slots(struct pci_bus *bus);
void acpiphp_remove_slots(struct pci_bus *bus);
void acpiphp_check_host_bridge(acpi_handle handle);

// Power management of PCI functions through their companions: the
// platform table, the per-function set-up and the wake notifiers.
extern const struct pci_platform_pm_ops acpi_pci_platform_pm;
bool acpi_pci_power_manageable(struct pci_dev *dev);
int acpi_pci_set_power_state(struct pci_dev *dev, int state);
int acpi_pci_choose_state(struct pci_dev *dev);
int acpi_pci_sleep_wake(struct pci_dev *dev, bool enable);
int acpi_pci_run_wake(struct pci_dev *dev, bool enable);
void pci_acpi_setup(struct device *dev);
void pci_acpi_cleanup(struct device *dev);
acpi_status pci_acpi_add_bus_pm_notifier(struct acpi_device *adev, struct pci_bus *bus);
acpi_status pci_acpi_remove_bus_pm_notifier(struct acpi_device *adev);
acpi_status pci_acpi_add_pm_notifier(struct acpi_device *adev, struct pci_dev *pci_dev);
acpi_status pci_acpi_remove_pm_notifier(struct acpi_device *adev);
// The notify handlers (context: the root bus, the function).
void pci_acpi_wake_bus(acpi_handle handle, u32 event, void *context);
void pci_acpi_wake_dev(acpi_handle handle, u32 event, void *context);

// Every bus added or removed (the platform's bus hooks).
void acpi_pci_add_bus(struct pci_bus *bus);
void acpi_pci_remove_bus(struct pci_bus *bus);

}  // extern "C"
