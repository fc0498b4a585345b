// The power states D0-D3cold of ACPI device objects: read through _PSC and
// the power resources of each state, changed through _PSx and the
// resources; and the states and wake-up arming of the physical devices
// that have a companion.
#include <acpi/achware.h>
#include <tovra/pm_runtime.h>
#include <tovra/pm_qos.h>
#include "internal.h"
#include <acpi/acpi_system.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/pm_wakeup.h>
#include <tovra/printk.h>

extern "C" {

const char *acpi_power_state_string(int state)
{
    switch (state) {
    case ACPI_STATE_D0:
        return "D0";
    case ACPI_STATE_D1:
        return "D1";
    case ACPI_STATE_D2:
        return "D2";
    case ACPI_STATE_D3_HOT:
        return "D3hot";
    case ACPI_STATE_D3_COLD:
        return "D3cold";
    default:
        return "(unknown)";
    }
}

int acpi_device_get_power(struct acpi_device *device, int *state)
{
    if (!device || !state)
        return -EINVAL;
    if (!device->flags.power_manageable) {
        *state = device->parent ? device->parent->power.state : ACPI_STATE_D0;
        return 0;
    }
    int result = ACPI_STATE_UNKNOWN;
    if (device->power.flags.power_resources) {
        int error = acpi_power_get_inferred_state(device, &result);
        if (error)
            return error;
    }
    if (device->power.flags.explicit_get) {
        unsigned long long psc;
        if (ACPI_FAILURE(acpi_evaluate_integer(device->handle, "_PSC", nullptr, &psc)))
            return -ENODEV;
        // The resources may be on for a deeper state than _PSC says.
        if (psc > (unsigned long long)result && psc < ACPI_STATE_D3_COLD)
            result = (int)psc;
        else if (result == ACPI_STATE_UNKNOWN)
            result = psc > ACPI_STATE_D2 ? ACPI_STATE_D3_COLD : (int)psc;
    }
    // A device in D0 has its parent on.
    if (!device->power.flags.ignore_parent && device->parent &&
        device->parent->power.state == ACPI_STATE_UNKNOWN && result == ACPI_STATE_D0)
        device->parent->power.state = ACPI_STATE_D0;
    *state = result;
    return 0;
}
EXPORT_SYMBOL(acpi_device_get_power);

static int acpi_dev_pm_explicit_set(struct acpi_device *adev, int state)
{
    if (adev->power.states[state].flags.explicit_set) {
        char method[5] = {'_', 'P', 'S', (char)('0' + state), '\0'};
        if (ACPI_FAILURE(acpi_evaluate_object(adev->handle, method, nullptr, nullptr)))
            return -ENODEV;
    }
    return 0;
}

int acpi_device_set_power(struct acpi_device *device, int state)
{
    if (!device || !device->flags.power_manageable || state < ACPI_STATE_D0 ||
        state > ACPI_STATE_D3_COLD)
        return -EINVAL;
    if (state == device->power.state)
        return 0;
    if (!device->power.states[state].flags.valid) {
        dev_warn(&device->dev, "Power state %s not supported\n", acpi_power_state_string(state));
        return -ENODEV;
    }
    if (!device->power.flags.ignore_parent && device->parent && state < device->parent->power.state) {
        dev_warn(&device->dev, "Cannot transition to power state %s for parent in %s\n",
                 acpi_power_state_string(state), acpi_power_state_string(device->parent->power.state));
        return -ENODEV;
    }
    // D3cold is reached through D3hot, and the power is cut afterwards.
    bool cut_power = false;
    if (state == ACPI_STATE_D3_COLD && device->power.states[ACPI_STATE_D3_COLD].flags.os_accessible) {
        state = ACPI_STATE_D3_HOT;
        cut_power = true;
    }
    if (state < device->power.state && state != ACPI_STATE_D0 && device->power.state >= ACPI_STATE_D3_HOT) {
        dev_warn(&device->dev, "Cannot transition to non-D0 state from D3\n");
        return -ENODEV;
    }
    int result = 0;
    if (device->power.flags.power_resources)
        result = acpi_power_transition(device, state);
    if (!result)
        result = acpi_dev_pm_explicit_set(device, state);
    if (!result && cut_power) {
        device->power.state = state;
        state = ACPI_STATE_D3_COLD;
        result = acpi_power_transition(device, state);
    }
    if (result)
        dev_warn(&device->dev, "Failed to change power state to %s\n", acpi_power_state_string(state));
    else
        device->power.state = state;
    return result;
}
EXPORT_SYMBOL(acpi_device_set_power);

int acpi_bus_set_power(acpi_handle handle, int state)
{
    struct acpi_device *device;
    int result = acpi_bus_get_device(handle, &device);
    if (result)
        return result;
    return acpi_device_set_power(device, state);
}
EXPORT_SYMBOL(acpi_bus_set_power);

int acpi_bus_init_power(struct acpi_device *device)
{
    if (!device)
        return -EINVAL;
    device->power.state = ACPI_STATE_UNKNOWN;
    if (!device->status.present && !device->status.functional)
        return 0;
    int state;
    int result = acpi_device_get_power(device, &state);
    if (result)
        return result;
    if (state < ACPI_STATE_D3_COLD && device->power.flags.power_resources) {
        // The resources of the state the device is in get their users.
        result = acpi_power_on_resources(device, state);
        if (result)
            return result;
        result = acpi_dev_pm_explicit_set(device, state);
        if (result) {
            // The caller frees the lists of a device that cannot be set
            // up: references left on their resources would never go.
            acpi_power_off_resources(device, state);
            return result;
        }
    } else if (state == ACPI_STATE_UNKNOWN) {
        // Nothing says: the device is taken to be on, without _PS0.
        state = ACPI_STATE_D0;
    }
    device->power.state = state;
    return 0;
}

int acpi_device_fix_up_power(struct acpi_device *device)
{
    if (!device->power.flags.power_resources && !device->power.flags.explicit_get &&
        device->power.state == ACPI_STATE_D0)
        return acpi_dev_pm_explicit_set(device, ACPI_STATE_D0);
    return 0;
}
EXPORT_SYMBOL_GPL(acpi_device_fix_up_power);

int acpi_device_update_power(struct acpi_device *device, int *state_p)
{
    if (device->power.state == ACPI_STATE_UNKNOWN) {
        int result = acpi_bus_init_power(device);
        if (!result && state_p)
            *state_p = device->power.state;
        return result;
    }
    int state;
    int result = acpi_device_get_power(device, &state);
    if (result)
        return result;
    if (state == ACPI_STATE_UNKNOWN) {
        state = ACPI_STATE_D0;
        result = acpi_device_set_power(device, state);
        if (result)
            return result;
    } else {
        if (device->power.flags.power_resources) {
            // Only the references move: the hardware is there already.
            result = acpi_power_transition(device, state);
            if (result)
                return result;
        }
        device->power.state = state;
    }
    if (state_p)
        *state_p = state;
    return 0;
}
EXPORT_SYMBOL_GPL(acpi_device_update_power);

int acpi_bus_update_power(acpi_handle handle, int *state_p)
{
    struct acpi_device *device;
    int result = acpi_bus_get_device(handle, &device);
    return result ? result : acpi_device_update_power(device, state_p);
}
EXPORT_SYMBOL_GPL(acpi_bus_update_power);

bool acpi_bus_power_manageable(acpi_handle handle)
{
    struct acpi_device *device;
    return !acpi_bus_get_device(handle, &device) && device->flags.power_manageable;
}
EXPORT_SYMBOL(acpi_bus_power_manageable);

bool acpi_bus_can_wakeup(acpi_handle handle)
{
    struct acpi_device *device;
    return !acpi_bus_get_device(handle, &device) && device->wakeup.flags.valid;
}
EXPORT_SYMBOL(acpi_bus_can_wakeup);

void acpi_free_power_resources_lists(struct acpi_device *device)
{
    if (device->wakeup.flags.valid)
        acpi_power_resources_list_free(&device->wakeup.resources);
    if (!device->power.flags.power_resources)
        return;
    for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_HOT; i++)
        acpi_power_resources_list_free(&device->power.states[i].resources);
}

// _PRx names the resources of a state; _PSx is its method.
static void acpi_bus_init_power_state(struct acpi_device *device, int state)
{
    struct acpi_device_power_state *ps = &device->power.states[state];
    char pathname[5] = {'_', 'P', 'R', (char)('0' + state), '\0'};
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    if (ACPI_SUCCESS(acpi_evaluate_object(device->handle, pathname, nullptr, &buffer))) {
        auto *package = (union acpi_object *)buffer.pointer;
        if (buffer.length && package && package->type == ACPI_TYPE_PACKAGE && package->package.count &&
            !acpi_extract_power_resources(package, 0, &ps->resources))
            device->power.flags.power_resources = 1;
        ACPI_FREE(buffer.pointer);
    }
    pathname[2] = 'S';
    if (acpi_has_method(device->handle, pathname))
        ps->flags.explicit_set = 1;
    // D3hot counts only with its own resources.
    if (!list_empty(&ps->resources) || (ps->flags.explicit_set && state < ACPI_STATE_D3_HOT)) {
        ps->flags.valid = 1;
        ps->flags.os_accessible = 1;
    }
    ps->power = -1;
    ps->latency = -1;
}

void acpi_bus_get_power_flags(struct acpi_device *device)
{
    if (!acpi_has_method(device->handle, "_PS0") && !acpi_has_method(device->handle, "_PR0"))
        return;
    device->flags.power_manageable = 1;
    if (acpi_has_method(device->handle, "_PSC"))
        device->power.flags.explicit_get = 1;
    if (acpi_has_method(device->handle, "_IRC"))
        device->power.flags.inrush_current = 1;
    for (int i = ACPI_STATE_D0; i <= ACPI_STATE_D3_HOT; i++)
        acpi_bus_init_power_state(device, i);
    struct acpi_device_power_state *states = device->power.states;
    states[ACPI_STATE_D0].flags.valid = 1;
    states[ACPI_STATE_D0].power = 100;
    states[ACPI_STATE_D3_COLD].flags.valid = 1;
    states[ACPI_STATE_D3_COLD].power = 0;
    if (states[ACPI_STATE_D3_HOT].flags.explicit_set)
        states[ACPI_STATE_D3_COLD].flags.explicit_set = 1;
    if (states[ACPI_STATE_D3_HOT].flags.explicit_set || device->power.flags.power_resources)
        states[ACPI_STATE_D3_COLD].flags.os_accessible = 1;
    if (acpi_bus_init_power(device)) {
        acpi_free_power_resources_lists(device);
        device->power.flags.power_resources = 0;
        device->flags.power_manageable = 0;
    }
}

// The shallowest (d_min) and deepest (d_max) states the device may be put
// in for the target system state, from _SxD and, when it is to wake the
// system, _SxW.
static int acpi_dev_pm_get_state(struct device *dev, struct acpi_device *adev, u32 target_state,
                                 int *d_min_p, int *d_max_p)
{
    char method[5] = {'_', 'S', (char)('0' + target_state), 'D', '\0'};
    acpi_handle handle = adev->handle;
    int d_min = ACPI_STATE_D0, d_max = ACPI_STATE_D3_COLD;
    bool wakeup = false;
    if (target_state > ACPI_STATE_S0) {
        unsigned long long ret = ACPI_STATE_D0;
        acpi_status status = acpi_evaluate_integer(handle, method, nullptr, &ret);
        if ((ACPI_FAILURE(status) && status != AE_NOT_FOUND) || ret > ACPI_STATE_D3_COLD)
            return -ENODATA;
        // Old firmware says 3 for both D3 states.
        if (ACPI_SUCCESS(status) && !adev->power.states[ret].flags.valid) {
            if (ret != ACPI_STATE_D3_HOT)
                return -ENODATA;
            ret = ACPI_STATE_D3_COLD;
        }
        d_min = (int)ret;
        wakeup = device_may_wakeup(dev) && adev->wakeup.flags.valid &&
                 adev->wakeup.sleep_state >= target_state;
    }
    if (target_state == ACPI_STATE_S0)
        wakeup = dev_pm_qos_flags(dev, PM_QOS_FLAG_REMOTE_WAKEUP) > PM_QOS_FLAGS_NONE &&
                 adev->wakeup.flags.valid;
    if (wakeup) {
        method[3] = 'W';
        unsigned long long ret = 0;
        acpi_status status = acpi_evaluate_integer(handle, method, nullptr, &ret);
        if (status == AE_NOT_FOUND) {
            if (target_state > ACPI_STATE_S0)
                d_max = d_min;
        } else if (ACPI_SUCCESS(status) && ret <= ACPI_STATE_D3_COLD) {
            if (!adev->power.states[ret].flags.valid)
                ret = ACPI_STATE_D3_COLD;
            d_max = (int)ret > d_min ? (int)ret : d_min;
        } else {
            return -ENODATA;
        }
    }
    if (d_min_p)
        *d_min_p = d_min;
    if (d_max_p)
        *d_max_p = d_max;
    return 0;
}

int acpi_pm_device_sleep_state(struct device *dev, int *d_min_p, int d_max_in)
{
    if (d_max_in < ACPI_STATE_D0 || d_max_in > ACPI_STATE_D3_COLD)
        return -EINVAL;
    if (d_max_in == ACPI_STATE_D3_COLD &&
        dev_pm_qos_flags(dev, PM_QOS_FLAG_NO_POWER_OFF) == PM_QOS_FLAGS_ALL)
        d_max_in = ACPI_STATE_D3_HOT;
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev) {
        dev_dbg(dev, "ACPI companion missing in %s!\n", __func__);
        return -ENODEV;
    }
    int d_min, d_max;
    int ret = acpi_dev_pm_get_state(dev, adev, acpi_target_system_state(), &d_min, &d_max);
    if (ret)
        return ret;
    if (d_max_in < d_min)
        return -EINVAL;
    if (d_max > d_max_in) {
        for (d_max = d_max_in; d_max > d_min; d_max--)
            if (adev->power.states[d_max].flags.valid)
                break;
    }
    if (d_min_p)
        *d_min_p = d_min;
    return d_max;
}
EXPORT_SYMBOL(acpi_pm_device_sleep_state);

int acpi_pm_device_sleep_wake(struct device *dev, bool enable)
{
    if (!device_can_wakeup(dev))
        return -EINVAL;
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev) {
        dev_dbg(dev, "ACPI companion missing in %s!\n", __func__);
        return -ENODEV;
    }
    int error = enable ? acpi_enable_wakeup_device_power(adev, (int)acpi_target_system_state())
                       : acpi_disable_wakeup_device_power(adev);
    if (!error)
        dev_info(dev, "System wakeup %s by ACPI\n", enable ? "enabled" : "disabled");
    return error;
}
EXPORT_SYMBOL(acpi_pm_device_sleep_wake);

static int __acpi_device_run_wake(struct acpi_device *adev, bool enable)
{
    if (!adev->wakeup.flags.run_wake)
        return -EINVAL;
    if (!enable) {
        acpi_disable_gpe(adev->wakeup.gpe_device, (u32)adev->wakeup.gpe_number);
        acpi_disable_wakeup_device_power(adev);
        return 0;
    }
    if (int error = acpi_enable_wakeup_device_power(adev, ACPI_STATE_S0); error)
        return error;
    if (ACPI_FAILURE(acpi_enable_gpe(adev->wakeup.gpe_device, (u32)adev->wakeup.gpe_number))) {
        acpi_disable_wakeup_device_power(adev);
        return -EIO;
    }
    return 0;
}

int acpi_pm_device_run_wake(struct device *phys_dev, bool enable)
{
    if (!phys_dev->power.run_wake)
        return -EINVAL;
    struct acpi_device *adev = ACPI_COMPANION(phys_dev);
    if (!adev) {
        dev_dbg(phys_dev, "ACPI companion missing in %s!\n", __func__);
        return -ENODEV;
    }
    return __acpi_device_run_wake(adev, enable);
}
EXPORT_SYMBOL(acpi_pm_device_run_wake);

// The deepest state the device may take for the system state.
static int acpi_dev_pm_low_power(struct device *dev, struct acpi_device *adev, u32 system_state)
{
    if (!adev->flags.power_manageable)
        return 0;
    int d_max;
    int ret = acpi_dev_pm_get_state(dev, adev, system_state, nullptr, &d_max);
    return ret ? ret : acpi_device_set_power(adev, d_max);
}

static int acpi_dev_pm_full_power(struct acpi_device *adev)
{
    return adev->flags.power_manageable ? acpi_device_set_power(adev, ACPI_STATE_D0) : 0;
}

int acpi_dev_runtime_suspend(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return 0;
    bool remote_wakeup = dev_pm_qos_flags(dev, PM_QOS_FLAG_REMOTE_WAKEUP) > PM_QOS_FLAGS_NONE;
    int error = __acpi_device_run_wake(adev, remote_wakeup);
    if (remote_wakeup && error)
        return -EAGAIN;
    error = acpi_dev_pm_low_power(dev, adev, ACPI_STATE_S0);
    if (error)
        __acpi_device_run_wake(adev, false);
    return error;
}
EXPORT_SYMBOL_GPL(acpi_dev_runtime_suspend);

int acpi_dev_runtime_resume(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return 0;
    int error = acpi_dev_pm_full_power(adev);
    __acpi_device_run_wake(adev, false);
    return error;
}
EXPORT_SYMBOL_GPL(acpi_dev_runtime_resume);

int acpi_dev_suspend_late(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return 0;
    u32 target = acpi_target_system_state();
    bool wakeup = device_may_wakeup(dev);
    // Armed as a request of the object's (its wake-up resources on, its
    // count up, so the sleep arms its GPE), which early resume gives back.
    int error = wakeup ? acpi_enable_wakeup_device_power(adev, (int)target)
                       : acpi_disable_wakeup_device_power(adev);
    if (wakeup && error)
        return error;
    error = acpi_dev_pm_low_power(dev, adev, target);
    if (error)
        acpi_disable_wakeup_device_power(adev);
    return error;
}
EXPORT_SYMBOL_GPL(acpi_dev_suspend_late);

int acpi_dev_resume_early(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return 0;
    int error = acpi_dev_pm_full_power(adev);
    acpi_disable_wakeup_device_power(adev);
    return error;
}
EXPORT_SYMBOL_GPL(acpi_dev_resume_early);

static int acpi_subsys_runtime_suspend(struct device *dev)
{
    int ret = pm_generic_runtime_suspend(dev);
    return ret ? ret : acpi_dev_runtime_suspend(dev);
}

static int acpi_subsys_runtime_resume(struct device *dev)
{
    int ret = acpi_dev_runtime_resume(dev);
    return ret ? ret : pm_generic_runtime_resume(dev);
}

static int acpi_subsys_prepare(struct device *dev)
{
    pm_runtime_resume(dev);
    return pm_generic_prepare(dev);
}

static int acpi_subsys_suspend_late(struct device *dev)
{
    int ret = pm_generic_suspend_late(dev);
    return ret ? ret : acpi_dev_suspend_late(dev);
}

static int acpi_subsys_resume_early(struct device *dev)
{
    int ret = acpi_dev_resume_early(dev);
    return ret ? ret : pm_generic_resume_early(dev);
}

struct dev_pm_domain acpi_general_pm_domain = {
    .ops = {
        .prepare = acpi_subsys_prepare,
        .suspend_late = acpi_subsys_suspend_late,
        .resume_early = acpi_subsys_resume_early,
        .poweroff_late = acpi_subsys_suspend_late,
        .restore_early = acpi_subsys_resume_early,
        .runtime_suspend = acpi_subsys_runtime_suspend,
        .runtime_resume = acpi_subsys_runtime_resume,
    },
};

// A device wake notification: a wake-up event, and the device resumes.
static void acpi_wakeup_device(acpi_handle, u32 event, void *context)
{
    auto *dev = (struct device *)context;
    if (event == ACPI_NOTIFY_DEVICE_WAKE && dev) {
        pm_wakeup_event(dev, 0);
        pm_runtime_resume(dev);
    }
}

int acpi_dev_pm_attach(struct device *dev, bool power_on)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return -ENODEV;
    if (dev->pm_domain)
        return -EEXIST;
    acpi_add_pm_notifier(adev, acpi_wakeup_device, dev);
    dev->pm_domain = &acpi_general_pm_domain;
    if (power_on) {
        acpi_dev_pm_full_power(adev);
        __acpi_device_run_wake(adev, false);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(acpi_dev_pm_attach);

void acpi_dev_pm_detach(struct device *dev, bool power_off)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev || dev->pm_domain != &acpi_general_pm_domain)
        return;
    dev->pm_domain = nullptr;
    acpi_remove_pm_notifier(adev, acpi_wakeup_device);
    if (power_off) {
        dev_pm_qos_hide_latency_limit(dev);
        dev_pm_qos_hide_flags(dev);
        __acpi_device_run_wake(adev, false);
        acpi_dev_pm_low_power(dev, adev, ACPI_STATE_S0);
    }
}
EXPORT_SYMBOL_GPL(acpi_dev_pm_detach);

// Serialises the installation of wake notify handlers.
DEFINE_MUTEX(acpi_pm_notifier_lock);

acpi_status acpi_add_pm_notifier(struct acpi_device *adev, acpi_notify_handler handler, void *context)
{
    mutex_guard g(&acpi_pm_notifier_lock);
    if (adev->wakeup.flags.notifier_present)
        return AE_ALREADY_EXISTS;
    acpi_status status = acpi_install_notify_handler(adev->handle, ACPI_SYSTEM_NOTIFY, handler, context);
    if (ACPI_SUCCESS(status))
        adev->wakeup.flags.notifier_present = true;
    return status;
}

acpi_status acpi_remove_pm_notifier(struct acpi_device *adev, acpi_notify_handler handler)
{
    mutex_guard g(&acpi_pm_notifier_lock);
    if (!adev->wakeup.flags.notifier_present)
        return AE_BAD_PARAMETER;
    acpi_status status = acpi_remove_notify_handler(adev->handle, ACPI_SYSTEM_NOTIFY, handler);
    if (ACPI_SUCCESS(status))
        adev->wakeup.flags.notifier_present = false;
    return status;
}

}  // extern "C"
