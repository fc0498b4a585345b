#pragma once
// ACPI-based PCI hot-plug: the slots found in the namespace below PCI
// bridges (acpiphp_glue.cpp) and their face towards the hot-plug core
// (acpiphp_core.cpp).
#include <acpi/acpi_bus.h>
#include <tovra/kref.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/pci.h>
#include <tovra/pci_hotplug.h>

extern "C" {

struct acpiphp_slot;

// The core-facing slot.
struct slot {
    struct hotplug_slot *hotplug_slot;
    struct acpiphp_slot *acpi_slot;
    struct hotplug_slot_info info;
    unsigned int sun;  // _SUN, or the bridge's slot count
};

static inline const char *slot_name(struct slot *slot)
{
    return hotplug_slot_name(slot->hotplug_slot);
}

// One per PCI bus with an ACPI companion. Freed with its last reference:
// the initial one (dropped at bus removal), one per queued event, one per
// child bridge and one per dock registration.
struct acpiphp_bridge {
    struct list_head list;          // in bridge_list
    struct list_head slots;
    struct kref ref;
    struct acpiphp_context *context;  // none for a host bridge
    int nr_slots;
    struct pci_bus *pci_bus;
    struct pci_dev *pci_dev;        // none for a host bridge
    bool is_going_away;
};

// One per device number below a bridge that has ACPI objects.
struct acpiphp_slot {
    struct list_head node;          // in the bridge's slots
    struct pci_bus *bus;
    struct list_head funcs;
    struct slot *slot;              // registered with the core, or none
    struct mutex crit_sect;         // enable, disable and eject
    u8 device;
    u32 flags;
};

struct acpiphp_func {
    struct acpiphp_bridge *parent;
    struct acpiphp_slot *slot;
    struct list_head sibling;       // in the slot's funcs
    u8 function;
    u32 flags;
};

// Attached to a function's ACPI object; refcount under acpiphp_context_lock.
struct acpiphp_context {
    acpi_handle handle;
    struct acpiphp_func func;
    struct acpiphp_bridge *bridge;  // when the function is a bridge with a record
    unsigned int refcount;
};

static inline struct acpiphp_context *func_to_context(struct acpiphp_func *func)
{
    return container_of(func, struct acpiphp_context, func);
}

static inline acpi_handle func_to_handle(struct acpiphp_func *func)
{
    return func_to_context(func)->handle;
}

// An outside driver of the attention indicators.
struct acpiphp_attention_info {
    int (*set_attn)(struct hotplug_slot *slot, u8 status);
    int (*get_attn)(struct hotplug_slot *slot, u8 *status);
    struct module *owner;
};

#define SLOT_ENABLED        0x00000001
#define SLOT_IS_GOING_AWAY  0x00000002

#define FUNC_HAS_STA        0x00000001
#define FUNC_HAS_EJ0        0x00000002
#define FUNC_HAS_DCK        0x00000004

// _STA bits: enabled, shown in the user interface, functioning.
#define ACPI_STA_ENABLED_FUNCTIONING (ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_FUNCTIONING)

extern bool acpiphp_disabled;

// acpiphp_core.cpp
int acpiphp_register_attention(struct acpiphp_attention_info *info);
int acpiphp_unregister_attention(struct acpiphp_attention_info *info);
int acpiphp_register_hotplug_slot(struct acpiphp_slot *slot, unsigned int sun);
void acpiphp_unregister_hotplug_slot(struct acpiphp_slot *slot);

// acpiphp_glue.cpp
int acpiphp_enable_slot(struct acpiphp_slot *slot);
int acpiphp_disable_slot(struct acpiphp_slot *slot);
int acpiphp_disable_and_eject_slot(struct acpiphp_slot *slot);
u8 acpiphp_get_power_status(struct acpiphp_slot *slot);
u8 acpiphp_get_latch_status(struct acpiphp_slot *slot);
u8 acpiphp_get_adapter_status(struct acpiphp_slot *slot);

}  // extern "C"
