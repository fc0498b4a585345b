#pragma once
// A hot-plug driver's slot and its operations, as the hot-plug core and
// the physical slot it sits on see them.
#include <tovra/list.h>
#include <tovra/types.h>

extern "C" {

struct module;
struct pci_bus;
struct pci_dev;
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

// The hot-plug core. Registration makes (or takes over) the PCI slot of
// (bus, devnr) under `name` and adds the files the operations allow; `info`,
// `ops` and `release` are required. The core calls `release` when the slot
// is deregistered; after a failed registration the caller still owns and
// frees the slot. All may sleep.
int __pci_hp_register(struct hotplug_slot *slot, struct pci_bus *bus, int devnr,
                      const char *name, struct module *owner, const char *mod_name);
int pci_hp_deregister(struct hotplug_slot *slot);
int pci_hp_change_slot_info(struct hotplug_slot *slot, struct hotplug_slot_info *info);

// The name of a registered slot ("" when it is not registered).
const char *hotplug_slot_name(const struct hotplug_slot *slot);

}  // extern "C"

#define pci_hp_register(slot, pbus, devnr, name) \
    __pci_hp_register(slot, pbus, devnr, name, THIS_MODULE, KBUILD_MODNAME)

