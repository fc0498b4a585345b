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

// Settings the firmware gives a hot-added device (_HPX records, or _HPP
// as a type-0 record).
struct hpp_type0 {
    u32 revision;
    u8 cache_line_size;         // in 32-bit words, as the register takes it
    u8 latency_timer;
    u8 enable_serr;
    u8 enable_perr;
};

// PCI-X settings.
struct hpp_type1 {
    u32 revision;
    u8 max_mem_read;
    u8 avg_max_split;
    u16 tot_max_split;
};

// PCI Express settings: each register becomes (value & and) | or.
struct hpp_type2 {
    u32 revision;
    u32 unc_err_mask_and;
    u32 unc_err_mask_or;
    u32 unc_err_sever_and;
    u32 unc_err_sever_or;
    u32 cor_err_mask_and;
    u32 cor_err_mask_or;
    u32 adv_err_cap_and;
    u32 adv_err_cap_or;
    u16 pci_exp_devctl_and;
    u16 pci_exp_devctl_or;
    u16 pci_exp_lnkctl_and;
    u16 pci_exp_lnkctl_or;
    u32 sec_unc_err_sever_and;
    u32 sec_unc_err_sever_or;
    u32 sec_unc_err_mask_and;
    u32 sec_unc_err_mask_or;
};

struct hotplug_params {
    struct hpp_type0 *t0;       // the records found, or none; they point
    struct hpp_type1 *t1;       // into the storage below
    struct hpp_type2 *t2;
    struct hpp_type0 type0_data;
    struct hpp_type1 type1_data;
    struct hpp_type2 type2_data;
};

union acpi_object;
// Decoding of the firmware's packages (portable): 0 with `params` filled,
// -EINVAL for a package _HPX or _HPP may not hold.
int acpi_decode_hpx(const union acpi_object *package, struct hotplug_params *params);
int acpi_decode_hpp(const union acpi_object *package, struct hotplug_params *params);

// The firmware's settings for a device: from the first objects with _HPX
// or _HPP on the way up from its bus. 0 or -ENODEV. May sleep.
int pci_get_hp_params(struct pci_dev *dev, struct hotplug_params *params);
// Programs a hot-added device and everything below it from the firmware's
// settings. Called with the rescan-and-remove lock held; may sleep.
void pci_configure_slot(struct pci_dev *dev);

typedef void *acpi_handle;
int pcihp_is_ejectable(acpi_handle handle);
int acpi_pci_check_ejectable(struct pci_bus *pbus, acpi_handle handle);
int acpi_pci_detect_ejectable(acpi_handle handle);
int acpi_get_hp_hw_control_from_firmware(struct pci_dev *pdev, u32 flags);

// How native hot-plug finds the ports that have slots.
int pciehp_acpi_slot_detection_init(void);
int pciehp_acpi_slot_detection_check(struct pci_dev *dev);

}  // extern "C"

#define pci_hp_register(slot, pbus, devnr, name) \
    __pci_hp_register(slot, pbus, devnr, name, THIS_MODULE, KBUILD_MODNAME)

