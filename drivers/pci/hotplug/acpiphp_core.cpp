// ACPI-based PCI hot-plug: the slots as the hot-plug core sees them, an
// outside attention-indicator driver, and the start-up message.
#define MODULE_PARAM_PREFIX "acpiphp."
#define pr_fmt(fmt) "acpiphp: " fmt
#include "acpiphp.h"
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/pci_acpi.h>
#include <tovra/printk.h>
#include <tovra/slab.h>

extern "C" {

bool acpiphp_disabled;
module_param_named(disable, acpiphp_disabled, bool, 0444);

// At most one outside driver of the attention indicators; guarded by
// attention_lock.
struct acpiphp_attention_info *attention_info;
static DEFINE_MUTEX(attention_lock);

int acpiphp_register_attention(struct acpiphp_attention_info *info)
{
    if (!info || !info->owner || !info->set_attn || !info->get_attn)
        return -EINVAL;
    mutex_guard g(&attention_lock);
    if (attention_info)
        return -EINVAL;
    attention_info = info;
    return 0;
}
EXPORT_SYMBOL_GPL(acpiphp_register_attention);

int acpiphp_unregister_attention(struct acpiphp_attention_info *info)
{
    mutex_guard g(&attention_lock);
    if (!info || info != attention_info)
        return -EINVAL;
    attention_info = nullptr;
    return 0;
}
EXPORT_SYMBOL_GPL(acpiphp_unregister_attention);

static struct slot *to_slot(struct hotplug_slot *hotplug_slot)
{
    return (struct slot *)hotplug_slot->private_;
}

static int enable_slot(struct hotplug_slot *hotplug_slot)
{
    struct slot *slot = to_slot(hotplug_slot);
    pr_debug("%s - physical_slot = %s\n", __func__, slot_name(slot));
    return acpiphp_enable_slot(slot->acpi_slot);
}

static int disable_slot(struct hotplug_slot *hotplug_slot)
{
    struct slot *slot = to_slot(hotplug_slot);
    pr_debug("%s - physical_slot = %s\n", __func__, slot_name(slot));
    return acpiphp_disable_slot(slot->acpi_slot);
}

// The attention driver, pinned; a driver whose module is going away is
// forgotten (not one registered after it).
static struct acpiphp_attention_info *hold_attention(void)
{
    mutex_guard g(&attention_lock);
    struct acpiphp_attention_info *info = attention_info;
    if (info && try_module_get(info->owner))
        return info;
    attention_info = nullptr;
    return nullptr;
}

static int set_attention_status(struct hotplug_slot *hotplug_slot, u8 status)
{
    pr_debug("%s - physical_slot = %s\n", __func__, slot_name(to_slot(hotplug_slot)));
    struct acpiphp_attention_info *info = hold_attention();
    if (!info)
        return -ENODEV;
    int retval = info->set_attn(hotplug_slot, status);
    module_put(info->owner);
    return retval;
}

static int get_attention_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
    pr_debug("%s - physical_slot = %s\n", __func__, slot_name(to_slot(hotplug_slot)));
    struct acpiphp_attention_info *info = hold_attention();
    if (!info)
        return -EINVAL;
    int retval = info->get_attn(hotplug_slot, value);
    module_put(info->owner);
    return retval;
}

static int get_power_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
    struct slot *slot = to_slot(hotplug_slot);
    pr_debug("%s - physical_slot = %s\n", __func__, slot_name(slot));
    *value = acpiphp_get_power_status(slot->acpi_slot);
    return 0;
}

static int get_latch_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
    struct slot *slot = to_slot(hotplug_slot);
    pr_debug("%s - physical_slot = %s\n", __func__, slot_name(slot));
    *value = acpiphp_get_latch_status(slot->acpi_slot);
    return 0;
}

static int get_adapter_status(struct hotplug_slot *hotplug_slot, u8 *value)
{
    struct slot *slot = to_slot(hotplug_slot);
    pr_debug("%s - physical_slot = %s\n", __func__, slot_name(slot));
    *value = acpiphp_get_adapter_status(slot->acpi_slot);
    return 0;
}

struct hotplug_slot_ops acpi_hotplug_slot_ops = {
    .owner = nullptr,
    .mod_name = nullptr,
    .enable_slot = enable_slot,
    .disable_slot = disable_slot,
    .set_attention_status = set_attention_status,
    .hardware_test = nullptr,
    .get_power_status = get_power_status,
    .get_attention_status = get_attention_status,
    .get_latch_status = get_latch_status,
    .get_adapter_status = get_adapter_status,
    .reset_slot = nullptr,
};

static void release_slot(struct hotplug_slot *hotplug_slot)
{
    struct slot *slot = to_slot(hotplug_slot);
    kfree(slot->hotplug_slot);
    kfree(slot);
}

#define SLOT_NAME_SIZE 21  // 20 characters

int acpiphp_register_hotplug_slot(struct acpiphp_slot *acpiphp_slot, unsigned int sun)
{
    auto *slot = (struct slot *)kzalloc(sizeof(struct slot), GFP_KERNEL);
    if (!slot)
        return -ENOMEM;
    slot->hotplug_slot = (struct hotplug_slot *)kzalloc(sizeof(struct hotplug_slot), GFP_KERNEL);
    if (!slot->hotplug_slot) {
        kfree(slot);
        return -ENOMEM;
    }
    slot->hotplug_slot->info = &slot->info;
    slot->hotplug_slot->private_ = slot;
    slot->hotplug_slot->release = release_slot;
    slot->hotplug_slot->ops = &acpi_hotplug_slot_ops;
    slot->acpi_slot = acpiphp_slot;
    slot->info.power_status = acpiphp_get_power_status(acpiphp_slot);
    slot->info.attention_status = 0;
    slot->info.latch_status = acpiphp_get_latch_status(acpiphp_slot);
    slot->info.adapter_status = acpiphp_get_adapter_status(acpiphp_slot);
    acpiphp_slot->slot = slot;
    slot->sun = sun;
    char name[SLOT_NAME_SIZE];
    snprintf(name, sizeof(name), "%u", sun);
    int retval = __pci_hp_register(slot->hotplug_slot, acpiphp_slot->bus, acpiphp_slot->device, name,
                                   THIS_MODULE, "acpiphp");
    if (retval) {
        if (retval != -EBUSY)
            pr_err("pci_hp_register failed with error %d\n", retval);
        kfree(slot->hotplug_slot);
        kfree(slot);
        return retval;
    }
    pr_info("Slot [%s] registered\n", slot_name(slot));
    return 0;
}

void acpiphp_unregister_hotplug_slot(struct acpiphp_slot *acpiphp_slot)
{
    struct slot *slot = acpiphp_slot->slot;
    pr_info("Slot [%s] unregistered\n", slot_name(slot));
    int retval = pci_hp_deregister(slot->hotplug_slot);
    if (retval)
        pr_err("pci_hp_deregister failed with error %d\n", retval);
    acpiphp_slot->slot = nullptr;
}

void acpiphp_init(void)
{
    pr_info("ACPI Hot Plug PCI Controller Driver version: 0.5%s\n",
            acpiphp_disabled ? ", disabled by user; please report a bug" : "");
}

}  // extern "C"
