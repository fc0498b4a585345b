#pragma once
// A hot-plug driver's slot and its operations, as the hot-plug core and
// the physical slot it sits on see them.
#include <tovra/list.h>
#include <tovra/types.h>

extern "C" {

struct module;
struct pci_slot;
struct hotplug_slot;

struct hotplug_slot_ops {
    struct module *owner;       // both set by the core at registration
    const char *mod_name;
    int (*enable_slot)(struct hotplug_slot *slot);
    int (*disable_slot)(struct hotplug_slot *slot);
    int (*set_attention_status)(struct hotplug_slot *slot, u8 value);
    int (*hardware_test)(struct hotplug_slot *slot, u32 value);
    int (*get_power_status)(struct hotplug_slot *slot, u8 *value);
    int (*get_attention_status)(struct hotplug_slot *slot, u8 *value);
    int (*get_latch_status)(struct hotplug_slot *slot, u8 *value);
    int (*get_adapter_status)(struct hotplug_slot *slot, u8 *value);
    int (*reset_slot)(struct hotplug_slot *slot, int probe);
};

// The cached status.
struct hotplug_slot_info {
    u8 power_status;
    u8 attention_status;
    u8 latch_status;
    u8 adapter_status;
};

// Owned and freed by the registering driver.
struct hotplug_slot {
    struct hotplug_slot_ops *ops;
    struct hotplug_slot_info *info;
    void (*release)(struct hotplug_slot *slot);
    void *private_;             // the driver's own slot (`private`)
    struct list_head slot_list;
    struct pci_slot *pci_slot;  // set by the core
};

// The slot's "module" link to its driver's /sys/module entry.
void pci_hp_create_module_link(struct pci_slot *pci_slot);
void pci_hp_remove_module_link(struct pci_slot *pci_slot);

}  // extern "C"
