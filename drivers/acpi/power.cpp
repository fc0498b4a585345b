// Power resources: switches (_ON, _OFF, _STA) that several device objects
// may need on in some of their power states or for waking. Each counts its
// users and is on while it has any.
#include "internal.h"
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

#define ACPI_POWER_RESOURCE_STATE_OFF 0
#define ACPI_POWER_RESOURCE_STATE_ON 1

extern "C" {

LIST_HEAD(acpi_power_resource_list);
// Guards acpi_power_resource_list.
DEFINE_MUTEX(power_resource_list_lock);

static struct acpi_power_resource *to_power_resource(struct acpi_device *device)
{
    return container_of(device, struct acpi_power_resource, device);
}

// Only an object made as a power resource: a list may name anything.
static struct acpi_power_resource *acpi_power_get_context(acpi_handle handle)
{
    struct acpi_device *device;
    if (acpi_bus_get_device(handle, &device) || device->device_type != ACPI_BUS_TYPE_POWER)
        return nullptr;
    return to_power_resource(device);
}

// Inserted before the first entry of a greater order: equal orders keep
// their insertion order.
static int acpi_power_resources_list_add(acpi_handle handle, struct list_head *list)
{
    struct acpi_power_resource *resource = acpi_power_get_context(handle);
    if (!resource || !list)
        return -EINVAL;
    auto *entry = (struct acpi_power_resource_entry *)kzalloc(sizeof(struct acpi_power_resource_entry), GFP_KERNEL);
    if (!entry)
        return -ENOMEM;
    entry->resource = resource;
    struct acpi_power_resource_entry *e;
    list_for_each_entry(e, list, node) {
        if (e->resource->order > resource->order) {
            list_add_tail(&entry->node, &e->node);
            return 0;
        }
    }
    list_add_tail(&entry->node, list);
    return 0;
}

void acpi_power_resources_list_free(struct list_head *list)
{
    struct acpi_power_resource_entry *entry, *e;
    list_for_each_entry_safe(entry, e, list, node) {
        list_del(&entry->node);
        kfree(entry);
    }
}

int acpi_extract_power_resources(union acpi_object *package, unsigned int start, struct list_head *list)
{
    int err = 0;
    for (unsigned int i = start; i < package->package.count; i++) {
        union acpi_object *element = &package->package.elements[i];
        if (element->type != ACPI_TYPE_LOCAL_REFERENCE) {
            err = -ENODATA;
            break;
        }
        acpi_handle rhandle = element->reference.handle;
        if (!rhandle) {
            err = -ENODEV;
            break;
        }
        acpi_add_power_resource(rhandle);
        err = acpi_power_resources_list_add(rhandle, list);
        if (err)
            break;
    }
    if (err)
        acpi_power_resources_list_free(list);
    return err;
}

static int acpi_power_get_state(acpi_handle handle, int *state)
{
    unsigned long long sta;
    if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_STA", nullptr, &sta)))
        return -ENODEV;
    *state = (sta & 1) ? ACPI_POWER_RESOURCE_STATE_ON : ACPI_POWER_RESOURCE_STATE_OFF;
    return 0;
}

// On when every resource of the list is on.
static int acpi_power_get_list_state(struct list_head *list, int *state)
{
    int cur_state = ACPI_POWER_RESOURCE_STATE_ON;
    struct acpi_power_resource_entry *entry;
    list_for_each_entry(entry, list, node) {
        struct acpi_power_resource *resource = entry->resource;
        int result;
        {
            mutex_guard g(&resource->resource_lock);
            result = acpi_power_get_state(resource->device.handle, &cur_state);
        }
        if (result)
            return result;
        if (cur_state != ACPI_POWER_RESOURCE_STATE_ON)
            break;
    }
    *state = cur_state;
    return 0;
}

static int __acpi_power_on(struct acpi_power_resource *resource)
{
    if (ACPI_FAILURE(acpi_evaluate_object(resource->device.handle, "_ON", nullptr, nullptr)))
        return -ENODEV;
    return 0;
}

static int __acpi_power_off(struct acpi_power_resource *resource)
{
    if (ACPI_FAILURE(acpi_evaluate_object(resource->device.handle, "_OFF", nullptr, nullptr)))
        return -ENODEV;
    return 0;
}

// Called with the resource's lock held.
static int acpi_power_on_unlocked(struct acpi_power_resource *resource)
{
    if (resource->ref_count++)
        return 0;
    int result = __acpi_power_on(resource);
    if (result)
        resource->ref_count--;
    return result;
}

// Called with the resource's lock held.
static int acpi_power_off_unlocked(struct acpi_power_resource *resource)
{
    if (!resource->ref_count)
        return 0;
    if (--resource->ref_count)
        return 0;
    int result = __acpi_power_off(resource);
    if (result)
        resource->ref_count++;
    return result;
}

static int acpi_power_on(struct acpi_power_resource *resource)
{
    mutex_guard g(&resource->resource_lock);
    return acpi_power_on_unlocked(resource);
}

static int acpi_power_off(struct acpi_power_resource *resource)
{
    mutex_guard g(&resource->resource_lock);
    return acpi_power_off_unlocked(resource);
}

// In reverse order; what this call turned off is turned on again if one fails.
static int acpi_power_off_list(struct list_head *list)
{
    struct acpi_power_resource_entry *entry;
    int result = 0;
    list_for_each_entry_reverse(entry, list, node) {
        result = acpi_power_off(entry->resource);
        if (result)
            goto err;
    }
    return 0;
err:
    list_for_each_entry_continue(entry, list, node)
        acpi_power_on(entry->resource);
    return result;
}

// In order; what this call turned on is turned off again if one fails.
static int acpi_power_on_list(struct list_head *list)
{
    struct acpi_power_resource_entry *entry;
    int result = 0;
    list_for_each_entry(entry, list, node) {
        result = acpi_power_on(entry->resource);
        if (result)
            goto err;
    }
    return 0;
err:
    list_for_each_entry_continue_reverse(entry, list, node)
        acpi_power_off(entry->resource);
    return result;
}

// The groups of links to the resources each state (and waking) needs.
static struct attribute *power_group_attrs[] = {nullptr};

// Indexed by the state, D0 to D3hot.
static const struct attribute_group attr_groups[] = {
    {.name = "power_resources_D0", .is_visible = nullptr, .attrs = power_group_attrs, .bin_attrs = nullptr},
    {.name = "power_resources_D1", .is_visible = nullptr, .attrs = power_group_attrs, .bin_attrs = nullptr},
    {.name = "power_resources_D2", .is_visible = nullptr, .attrs = power_group_attrs, .bin_attrs = nullptr},
    {.name = "power_resources_D3hot", .is_visible = nullptr, .attrs = power_group_attrs, .bin_attrs = nullptr},
};

static const struct attribute_group wakeup_attr_group = {
    .name = "power_resources_wakeup", .is_visible = nullptr, .attrs = power_group_attrs, .bin_attrs = nullptr};

static void acpi_power_hide_list(struct acpi_device *adev, struct list_head *resources,
                                 const struct attribute_group *attr_group)
{
    if (list_empty(resources))
        return;
    struct acpi_power_resource_entry *entry;
    list_for_each_entry_reverse(entry, resources, node)
        sysfs_remove_link_from_group(&adev->dev.kobj, attr_group->name, dev_name(&entry->resource->device.dev));
    sysfs_remove_group(&adev->dev.kobj, attr_group);
}

static void acpi_power_expose_list(struct acpi_device *adev, struct list_head *resources,
                                   const struct attribute_group *attr_group)
{
    if (list_empty(resources))
        return;
    if (sysfs_create_group(&adev->dev.kobj, attr_group))
        return;
    struct acpi_power_resource_entry *entry;
    list_for_each_entry(entry, resources, node) {
        struct acpi_device *res_dev = &entry->resource->device;
        if (sysfs_add_link_to_group(&adev->dev.kobj, attr_group->name, &res_dev->dev.kobj,
                                    dev_name(&res_dev->dev))) {
            acpi_power_hide_list(adev, resources, attr_group);
            break;
        }
    }
}

static void acpi_power_expose_hide(struct acpi_device *adev, struct list_head *resources,
                                   const struct attribute_group *attr_group, bool expose)
{
    if (expose)
        acpi_power_expose_list(adev, resources, attr_group);
    else
        acpi_power_hide_list(adev, resources, attr_group);
}

void acpi_power_add_remove_device(struct acpi_device *adev, bool add)
{
    if (adev->wakeup.flags.valid)
        acpi_power_expose_hide(adev, &adev->wakeup.resources, &wakeup_attr_group, add);
    if (!adev->power.flags.power_resources)
        return;
    for (int state = ACPI_STATE_D0; state <= ACPI_STATE_D3_HOT; state++)
        acpi_power_expose_hide(adev, &adev->power.states[state].resources, &attr_groups[state], add);
}

// Every state is read before any reference is taken: a list that fails
// is freed by the caller, and references taken for it would keep their
// resources on for good.
int acpi_power_wakeup_list_init(struct list_head *list, int *system_level_p)
{
    int system_level = ACPI_STATE_S5;
    struct acpi_power_resource_entry *entry;
    list_for_each_entry(entry, list, node) {
        struct acpi_power_resource *resource = entry->resource;
        mutex_guard g(&resource->resource_lock);
        int state;
        int result = acpi_power_get_state(resource->device.handle, &state);
        if (result)
            return result;
        if (system_level > (int)resource->system_level)
            system_level = (int)resource->system_level;
    }
    list_for_each_entry(entry, list, node) {
        struct acpi_power_resource *resource = entry->resource;
        mutex_guard g(&resource->resource_lock);
        int state;
        // One reference stands for waking however many devices list it; a
        // state that cannot be read now counts as off.
        if (!acpi_power_get_state(resource->device.handle, &state) &&
            state == ACPI_POWER_RESOURCE_STATE_ON && !resource->wakeup_enabled) {
            resource->ref_count++;
            resource->wakeup_enabled = true;
        }
    }
    *system_level_p = system_level;
    return 0;
}

int acpi_device_sleep_wake(struct acpi_device *dev, int enable, int sleep_state, int dev_state)
{
    union acpi_object in_arg[3];
    const int values[3] = {enable, sleep_state, dev_state};
    for (int i = 0; i < 3; i++) {
        in_arg[i].integer.type = ACPI_TYPE_INTEGER;
        in_arg[i].integer.value = (u64)values[i];
    }
    struct acpi_object_list arg_list = {3, in_arg};
    acpi_status status = acpi_evaluate_object(dev->handle, "_DSW", &arg_list, nullptr);
    if (ACPI_SUCCESS(status))
        return 0;
    if (status != AE_NOT_FOUND) {
        pr_err("ACPI: _DSW execution failed\n");
        dev->wakeup.flags.valid = 0;
        return -ENODEV;
    }
    status = acpi_execute_simple_method(dev->handle, "_PSW", (u64)enable);
    if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
        pr_err("ACPI: _PSW execution failed\n");
        dev->wakeup.flags.valid = 0;
        return -ENODEV;
    }
    return 0;
}

// Under acpi_device_lock: the wake-up reference of each of the device's
// wake-up resources is dropped; stops at the first failure and returns it.
static int acpi_wakeup_power_off_locked(struct acpi_device *dev)
{
    struct acpi_power_resource_entry *entry;
    list_for_each_entry(entry, &dev->wakeup.resources, node) {
        struct acpi_power_resource *resource = entry->resource;
        mutex_guard r(&resource->resource_lock);
        if (resource->wakeup_enabled) {
            int err = acpi_power_off_unlocked(resource);
            if (err)
                return err;
            resource->wakeup_enabled = false;
        }
    }
    return 0;
}

// valid is read under the lock that a failed arm or disarm clears it
// under: a device found invalid meanwhile takes no reference that no
// disarm would give back.
int acpi_enable_wakeup_device_power_locked(struct acpi_device *dev, int sleep_state)
{
    if (!dev->wakeup.flags.valid)
        return -EINVAL;
    if (dev->wakeup.prepare_count++)
        return 0;
    int err = 0;
    struct acpi_power_resource_entry *entry;
    list_for_each_entry(entry, &dev->wakeup.resources, node) {
        struct acpi_power_resource *resource = entry->resource;
        {
            mutex_guard r(&resource->resource_lock);
            if (!resource->wakeup_enabled) {
                err = acpi_power_on_unlocked(resource);
                if (!err)
                    resource->wakeup_enabled = true;
            }
        }
        if (err) {
            dev_err(&dev->dev, "Cannot turn wakeup power resources on\n");
            dev->wakeup.flags.valid = 0;
            break;
        }
    }
    if (!err)
        err = acpi_device_sleep_wake(dev, 1, sleep_state, ACPI_STATE_D3_HOT);
    if (err) {
        // Either failure leaves the wake-up data invalid, so no disarm
        // would come to give back the references taken on the way.
        dev->wakeup.prepare_count = 0;
        acpi_wakeup_power_off_locked(dev);
    }
    return err;
}

int acpi_disable_wakeup_device_power_locked(struct acpi_device *dev)
{
    if (!dev->wakeup.flags.valid)
        return -EINVAL;
    if (--dev->wakeup.prepare_count > 0)
        return 0;
    // A disarm without an arm still runs, so that start-up can disarm.
    if (dev->wakeup.prepare_count < 0)
        dev->wakeup.prepare_count = 0;
    int err = acpi_device_sleep_wake(dev, 0, 0, 0);
    if (err)
        return err;
    err = acpi_wakeup_power_off_locked(dev);
    if (err) {
        dev_err(&dev->dev, "Cannot turn wakeup power resources off\n");
        dev->wakeup.flags.valid = 0;
    }
    return err;
}

int acpi_enable_wakeup_device_power(struct acpi_device *dev, int sleep_state)
{
    if (!dev)
        return -EINVAL;
    mutex_guard g(&acpi_device_lock);
    return acpi_enable_wakeup_device_power_locked(dev, sleep_state);
}

int acpi_disable_wakeup_device_power(struct acpi_device *dev)
{
    if (!dev)
        return -EINVAL;
    mutex_guard g(&acpi_device_lock);
    return acpi_disable_wakeup_device_power_locked(dev);
}

int acpi_power_get_inferred_state(struct acpi_device *device, int *state)
{
    for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_HOT; i++) {
        struct list_head *list = &device->power.states[i].resources;
        if (list_empty(list))
            continue;
        int list_state;
        int result = acpi_power_get_list_state(list, &list_state);
        if (result)
            return result;
        if (list_state == ACPI_POWER_RESOURCE_STATE_ON) {
            *state = i;
            return 0;
        }
    }
    *state = ACPI_STATE_D3_COLD;
    return 0;
}

int acpi_power_on_resources(struct acpi_device *device, int state)
{
    if (!device || state < ACPI_STATE_D0 || state > ACPI_STATE_D3_HOT)
        return -EINVAL;
    return acpi_power_on_list(&device->power.states[state].resources);
}

int acpi_power_off_resources(struct acpi_device *device, int state)
{
    if (!device || state < ACPI_STATE_D0 || state > ACPI_STATE_D3_HOT)
        return -EINVAL;
    return acpi_power_off_list(&device->power.states[state].resources);
}

int acpi_power_transition(struct acpi_device *device, int state)
{
    if (!device || state < ACPI_STATE_D0 || state > ACPI_STATE_D3_COLD)
        return -EINVAL;
    if (device->power.state == state || !device->flags.power_manageable)
        return 0;
    if (device->power.state < ACPI_STATE_D0 || device->power.state > ACPI_STATE_D3_COLD)
        return -ENODEV;
    int result = 0;
    // The new state's resources go on before the old state's go off.
    if (state < ACPI_STATE_D3_COLD)
        result = acpi_power_on_list(&device->power.states[state].resources);
    if (!result && device->power.state < ACPI_STATE_D3_COLD)
        acpi_power_off_list(&device->power.states[device->power.state].resources);
    device->power.state = result ? ACPI_STATE_UNKNOWN : state;
    return result;
}

static ssize_t resource_in_use_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct acpi_power_resource *resource = to_power_resource(to_acpi_device(dev));
    return sprintf(buf, "%u\n", !!resource->ref_count);
}
static DEVICE_ATTR(resource_in_use, 0444, resource_in_use_show, nullptr);

static void acpi_power_sysfs_remove(struct acpi_device *device)
{
    device_remove_file(&device->dev, &dev_attr_resource_in_use);
}

static void acpi_release_power_resource(struct device *dev)
{
    struct acpi_device *device = to_acpi_device(dev);
    struct acpi_power_resource *resource = to_power_resource(device);
    {
        mutex_guard g(&power_resource_list_lock);
        list_del(&resource->list_node);
    }
    acpi_free_pnp_ids(&device->pnp);
    ACPI_FREE(device->pnp.str_obj);
    kfree(resource);
}

int acpi_add_power_resource(acpi_handle handle)
{
    struct acpi_device *device = nullptr;
    acpi_bus_get_device(handle, &device);
    if (device)
        return 0;
    auto *resource = (struct acpi_power_resource *)kzalloc(sizeof(struct acpi_power_resource), GFP_KERNEL);
    if (!resource)
        return -ENOMEM;
    device = &resource->device;
    acpi_init_device_object(device, handle, ACPI_BUS_TYPE_POWER, ACPI_STA_DEFAULT);
    mutex_init(&resource->resource_lock);
    INIT_LIST_HEAD(&resource->list_node);
    resource->name = device->pnp.bus_id;
    strcpy(device->pnp.device_name, "Power Resource");
    strcpy(device->pnp.device_class, "power_resource");
    device->power.state = ACPI_STATE_UNKNOWN;

    // The declaration: system level and resource order.
    union acpi_object acpi_object;
    struct acpi_buffer buffer = {sizeof(acpi_object), &acpi_object};
    int state;
    int result = -ENODEV;
    if (ACPI_FAILURE(acpi_evaluate_object(handle, nullptr, nullptr, &buffer)) ||
        acpi_object.type != ACPI_TYPE_POWER)
        goto err;
    resource->system_level = acpi_object.power_resource.system_level;
    resource->order = acpi_object.power_resource.resource_order;
    result = acpi_power_get_state(handle, &state);
    if (result)
        goto err;
    pr_info("ACPI: %s [%s] (%s)\n", device->pnp.device_name, device->pnp.bus_id,
            state ? "on" : "off");
    device->flags.match_driver = true;
    result = acpi_device_add(device, acpi_release_power_resource);
    if (result)
        goto err;
    if (!device_create_file(&device->dev, &dev_attr_resource_in_use))
        device->remove = acpi_power_sysfs_remove;
    {
        mutex_guard g(&power_resource_list_lock);
        list_add_tail(&resource->list_node, &acpi_power_resource_list);
    }
    acpi_device_add_finalize(device);
    return 0;
err:
    acpi_release_power_resource(&device->dev);
    return result;
}

void acpi_resume_power_resources(void)
{
    mutex_guard g(&power_resource_list_lock);
    struct acpi_power_resource *resource;
    list_for_each_entry(resource, &acpi_power_resource_list, list_node) {
        mutex_guard r(&resource->resource_lock);
        int state;
        if (acpi_power_get_state(resource->device.handle, &state))
            continue;
        if (state == ACPI_POWER_RESOURCE_STATE_OFF && resource->ref_count) {
            dev_info(&resource->device.dev, "Turning ON\n");
            __acpi_power_on(resource);
        } else if (state == ACPI_POWER_RESOURCE_STATE_ON && !resource->ref_count) {
            dev_info(&resource->device.dev, "Turning OFF\n");
            __acpi_power_off(resource);
        }
    }
}

}  // extern "C"
