// The hot-plug core: the registry of hot-plug drivers' slots, and the
// control and status files it adds to each slot's directory, which turn
// reads and writes into calls of the driver's operations.
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kobject.h>
#include <tovra/kstrtox.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/pci.h>
#include <tovra/pci_hotplug.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

#include "cpci_hotplug.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pci_hotplug."

#define MY_NAME "pci_hotplug"

#define dbg(fmt, ...)                                                                  \
    do {                                                                               \
        if (debug)                                                                     \
            printk(KERN_DEBUG "%s: %s: " fmt, MY_NAME, __func__, ##__VA_ARGS__);      \
    } while (0)
#define err(fmt, ...) printk(KERN_ERR "%s: " fmt, MY_NAME, ##__VA_ARGS__)
#define info(fmt, ...) printk(KERN_INFO "%s: " fmt, MY_NAME, ##__VA_ARGS__)

extern "C" {

static bool debug;
module_param(debug, bool, 0644);
MODULE_PARM_DESC(debug, "Debugging mode enabled or not");

// Registered slots, newest first; guarded by pci_hp_mutex, which also
// serialises registration and deregistration as a whole.
LIST_HEAD(pci_hotplug_slot_list);
DEFINE_MUTEX(pci_hp_mutex);

const char *hotplug_slot_name(const struct hotplug_slot *slot)
{
    return slot && slot->pci_slot ? pci_slot_name(slot->pci_slot) : "";
}
EXPORT_SYMBOL_GPL(hotplug_slot_name);

}  // extern "C"

namespace {

// A driver operation called with its module pinned: -ENODEV when the
// module is going away. The file handlers rely on this and on the slot
// staying registered while its files exist.
struct module_pin {
    struct module *owner;
    bool held;
    explicit module_pin(const struct hotplug_slot *slot)
        : owner(slot->ops->owner), held(try_module_get(owner))
    {
    }
    ~module_pin()
    {
        if (held)
            module_put(owner);
    }
    module_pin(const module_pin &) = delete;
    module_pin &operator=(const module_pin &) = delete;
};

// A status read: the driver's getter, else the cached byte.
template <int (*hotplug_slot_ops::*getter)(struct hotplug_slot *, u8 *),
          u8 hotplug_slot_info::*cached>
ssize_t status_read_file(struct pci_slot *pci_slot, char *buf)
{
    struct hotplug_slot *slot = pci_slot->hotplug;
    u8 value;
    {
        module_pin pin(slot);
        if (!pin.held)
            return -ENODEV;
        if (auto get = slot->ops->*getter) {
            if (int retval = get(slot, &value); retval)
                return retval;
        } else {
            value = slot->info->*cached;
        }
    }
    return sprintf(buf, "%d\n", value);
}

// Writes take an unsigned decimal number up to the first non-digit; junk
// reads as 0.
unsigned long written_number(const char *buf)
{
    return simple_strtoul(buf, nullptr, 10);
}

ssize_t power_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
    struct hotplug_slot *slot = pci_slot->hotplug;
    u8 power = (u8)(written_number(buf) & 0xff);
    dbg("power = %d\n", power);
    int retval = 0;
    {
        module_pin pin(slot);
        if (!pin.held)
            return -ENODEV;
        switch (power) {
        case 0:
            if (slot->ops->disable_slot)
                retval = slot->ops->disable_slot(slot);
            break;
        case 1:
            if (slot->ops->enable_slot)
                retval = slot->ops->enable_slot(slot);
            break;
        default:
            err("Illegal value specified for power\n");
            retval = -EINVAL;
        }
    }
    return retval ? retval : (ssize_t)count;
}

// A write handed to one operation with the number cut to its width; an
// empty operation takes anything.
template <typename T>
ssize_t value_write(struct pci_slot *pci_slot, size_t count, int (*hotplug_slot_ops::*op)(struct hotplug_slot *, T),
                    T value)
{
    struct hotplug_slot *slot = pci_slot->hotplug;
    int retval = 0;
    {
        module_pin pin(slot);
        if (!pin.held)
            return -ENODEV;
        if (auto call = slot->ops->*op)
            retval = call(slot, value);
    }
    return retval ? retval : (ssize_t)count;
}

ssize_t attention_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
    u8 attention = (u8)(written_number(buf) & 0xff);
    dbg(" - attention = %d\n", attention);
    return value_write(pci_slot, count, &hotplug_slot_ops::set_attention_status, attention);
}

ssize_t test_write_file(struct pci_slot *pci_slot, const char *buf, size_t count)
{
    u32 test = (u32)(written_number(buf) & 0xffffffff);
    dbg("test = %d\n", test);
    return value_write(pci_slot, count, &hotplug_slot_ops::hardware_test, test);
}

struct pci_slot_attribute hotplug_slot_attr_power = {
    {"power", 0644},
    status_read_file<&hotplug_slot_ops::get_power_status, &hotplug_slot_info::power_status>,
    power_write_file};
struct pci_slot_attribute hotplug_slot_attr_attention = {
    {"attention", 0644},
    status_read_file<&hotplug_slot_ops::get_attention_status, &hotplug_slot_info::attention_status>,
    attention_write_file};
struct pci_slot_attribute hotplug_slot_attr_latch = {
    {"latch", 0444},
    status_read_file<&hotplug_slot_ops::get_latch_status, &hotplug_slot_info::latch_status>,
    nullptr};
struct pci_slot_attribute hotplug_slot_attr_presence = {
    {"adapter", 0444},
    status_read_file<&hotplug_slot_ops::get_adapter_status, &hotplug_slot_info::adapter_status>,
    nullptr};
struct pci_slot_attribute hotplug_slot_attr_test = {{"test", 0644}, nullptr, test_write_file};

// The files in the order they are made, each with the operations that
// make it worth having.
struct slot_file {
    struct pci_slot_attribute *attr;
    bool (*wanted)(const struct hotplug_slot_ops *ops);
};

const slot_file slot_files[] = {
    {&hotplug_slot_attr_power,
     [](const hotplug_slot_ops *o) {
         return o->enable_slot || o->disable_slot || o->get_power_status;
     }},
    {&hotplug_slot_attr_attention,
     [](const hotplug_slot_ops *o) { return o->set_attention_status || o->get_attention_status; }},
    {&hotplug_slot_attr_latch, [](const hotplug_slot_ops *o) { return o->get_latch_status != nullptr; }},
    {&hotplug_slot_attr_presence,
     [](const hotplug_slot_ops *o) { return o->get_adapter_status != nullptr; }},
    {&hotplug_slot_attr_test, [](const hotplug_slot_ops *o) { return o->hardware_test != nullptr; }},
};

// Removes the first `made` files that the slot's operations called for,
// then the module link.
void fs_remove_slot(struct hotplug_slot *slot, size_t made = ARRAY_SIZE(slot_files))
{
    struct pci_slot *pci_slot = slot->pci_slot;
    for (size_t i = 0; i < made; i++)
        if (slot_files[i].wanted(slot->ops))
            sysfs_remove_file(&pci_slot->kobj, &slot_files[i].attr->attr);
    pci_hp_remove_module_link(pci_slot);
}

[[nodiscard]] int fs_add_slot(struct hotplug_slot *slot)
{
    struct pci_slot *pci_slot = slot->pci_slot;
    pci_hp_create_module_link(pci_slot);
    for (size_t i = 0; i < ARRAY_SIZE(slot_files); i++) {
        if (!slot_files[i].wanted(slot->ops))
            continue;
        if (int retval = sysfs_create_file(&pci_slot->kobj, &slot_files[i].attr->attr); retval) {
            fs_remove_slot(slot, i);
            return retval;
        }
    }
    return 0;
}

// Under pci_hp_mutex.
struct hotplug_slot *get_slot_from_name(const char *name)
{
    struct hotplug_slot *slot;
    list_for_each_entry(slot, &pci_hotplug_slot_list, slot_list)
        if (!strcmp(hotplug_slot_name(slot), name))
            return slot;
    return nullptr;
}

}  // namespace

extern "C" {

int __pci_hp_register(struct hotplug_slot *slot, struct pci_bus *bus, int devnr, const char *name,
                      struct module *owner, const char *mod_name)
{
    if (!slot)
        return -ENODEV;
    if (!slot->info || !slot->ops)
        return -EINVAL;
    if (!slot->release) {
        dbg("Why are you trying to register a hotplug slot without a proper release function?\n");
        return -EINVAL;
    }
    slot->ops->owner = owner;
    slot->ops->mod_name = mod_name;

    mutex_lock(&pci_hp_mutex);
    // Takes the slot the platform may have named already, or makes it.
    struct pci_slot *pci_slot = pci_create_slot(bus, devnr, name, slot);
    int result = 0;
    if (IS_ERR(pci_slot)) {
        result = PTR_ERR(pci_slot);
        goto out;
    }
    slot->pci_slot = pci_slot;
    pci_slot->hotplug = slot;
    list_add(&slot->slot_list, &pci_hotplug_slot_list);

    result = fs_add_slot(slot);
    if (result) {
        // The caller frees the slot on an error: nothing may keep it.
        list_del(&slot->slot_list);
        pci_slot->hotplug = nullptr;
        slot->pci_slot = nullptr;
        pci_destroy_slot(pci_slot);
        goto out;
    }
    kobject_uevent(&pci_slot->kobj, KOBJ_ADD);
    dbg("Added slot %s to the list\n", name);
out:
    mutex_unlock(&pci_hp_mutex);
    return result;
}
EXPORT_SYMBOL_GPL(__pci_hp_register);

int pci_hp_deregister(struct hotplug_slot *slot)
{
    if (!slot || !slot->pci_slot)
        return -ENODEV;
    mutex_lock(&pci_hp_mutex);
    if (get_slot_from_name(hotplug_slot_name(slot)) != slot) {
        mutex_unlock(&pci_hp_mutex);
        return -ENODEV;
    }
    list_del(&slot->slot_list);
    fs_remove_slot(slot);
    dbg("Removed slot %s from the list\n", hotplug_slot_name(slot));

    // The slot is the driver's from here on, and release may free it; a
    // second deregistration then finds it unregistered.
    struct pci_slot *pci_slot = slot->pci_slot;
    slot->pci_slot = nullptr;
    slot->release(slot);
    pci_slot->hotplug = nullptr;
    pci_destroy_slot(pci_slot);
    mutex_unlock(&pci_hp_mutex);
    return 0;
}
EXPORT_SYMBOL_GPL(pci_hp_deregister);

int pci_hp_change_slot_info(struct hotplug_slot *slot, struct hotplug_slot_info *info)
{
    if (!slot || !info)
        return -ENODEV;
    memcpy(slot->info, info, sizeof(struct hotplug_slot_info));
    return 0;
}
EXPORT_SYMBOL_GPL(pci_hp_change_slot_info);

static int __init pci_hotplug_init(void)
{
    int result = cpci_hotplug_init(debug);
    if (result) {
        err("cpci_hotplug_init with error %d\n", result);
        return result;
    }
    info("PCI Hot Plug PCI Core version: 0.5\n");
    return 0;
}
module_init(pci_hotplug_init);

static void __exit pci_hotplug_exit(void)
{
    cpci_hotplug_exit();
}
module_exit(pci_hotplug_exit);

}  // extern "C"
