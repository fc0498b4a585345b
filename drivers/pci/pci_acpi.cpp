// PCI functions powered and woken through their ACPI companions: the
// platform's power-management table for the PCI core, the set-up of each
// function as it gains its companion, and the wake notifications of
// functions and root buses.
#include <tovra/pm_qos.h>
#include <tovra/pm_runtime.h>
#include <acpi/acpi_bus.h>
#include <tovra/errno.h>
#include <tovra/pci.h>
#include <tovra/pci_acpi.h>
#include <tovra/pm_wakeup.h>
#include <tovra/printk.h>

extern "C" {

// PCI state to ACPI state: the ACPI hierarchy has no way to keep a
// function's power on in D3, so D3hot asks for D3cold.
extern constexpr u8 state_conv[] = {
    [PCI_D0] = ACPI_STATE_D0,
    [PCI_D1] = ACPI_STATE_D1,
    [PCI_D2] = ACPI_STATE_D2,
    [PCI_D3hot] = ACPI_STATE_D3_COLD,
    [PCI_D3cold] = ACPI_STATE_D3_COLD,
};
static_assert(ARRAY_SIZE(state_conv) == PCI_D3cold + 1);

bool acpi_pci_power_manageable(struct pci_dev *dev)
{
    acpi_handle handle = ACPI_HANDLE(&dev->dev);
    return handle && acpi_bus_power_manageable(handle);
}

int acpi_pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
    struct acpi_device *adev = ACPI_COMPANION(&dev->dev);
    // Ejectable functions are the hot-plug code's.
    if (!adev || acpi_has_method(adev->handle, "_EJ0"))
        return -ENODEV;
    if (state < PCI_D0 || state > PCI_D3cold)
        return -EINVAL;
    if (state == PCI_D3cold &&
        dev_pm_qos_flags(&dev->dev, PM_QOS_FLAG_NO_POWER_OFF) == PM_QOS_FLAGS_ALL)
        return -EBUSY;
    int error = acpi_bus_set_power(adev->handle, state_conv[state]);
    if (!error)
        dev_dbg(&dev->dev, "power state changed by ACPI to %s\n",
                acpi_power_state_string(state_conv[state]));
    return error;
}

pci_power_t acpi_pci_choose_state(struct pci_dev *pdev)
{
    int d_max = pdev->no_d3cold ? ACPI_STATE_D3_HOT : ACPI_STATE_D3_COLD;
    int acpi_state = acpi_pm_device_sleep_state(&pdev->dev, nullptr, d_max);
    if (acpi_state < ACPI_STATE_D0 || acpi_state > ACPI_STATE_D3_COLD)
        return PCI_POWER_ERROR;
    // ACPI D0-D3cold are PCI D0-D3cold one to one.
    return (pci_power_t)acpi_state;
}

static bool acpi_pci_can_wakeup(struct pci_dev *dev)
{
    acpi_handle handle = ACPI_HANDLE(&dev->dev);
    return handle && acpi_bus_can_wakeup(handle);
}

int acpi_pci_sleep_wake(struct pci_dev *dev, bool enable)
{
    if (acpi_pci_can_wakeup(dev))
        return acpi_pm_device_sleep_wake(&dev->dev, enable);
    // The first bridge on the way up that can wake the system does it.
    struct pci_bus *bus = dev->bus;
    while (bus->parent) {
        if (!acpi_pm_device_sleep_wake(&bus->self->dev, enable))
            return 0;
        bus = bus->parent;
    }
    if (bus->bridge)
        acpi_pm_device_sleep_wake(bus->bridge, enable);
    return 0;
}

static int acpi_pci_run_wake_one(struct device *dev, bool enable)
{
    return acpi_pm_device_run_wake(dev, enable);
}

int acpi_pci_run_wake(struct pci_dev *dev, bool enable)
{
    // Native PME does it, unless the power is going away.
    if (dev->pme_interrupt && !dev->runtime_d3cold)
        return 0;
    if (!acpi_pci_run_wake_one(&dev->dev, enable))
        return 0;
    struct pci_bus *bus = dev->bus;
    while (bus->parent) {
        struct pci_dev *bridge = bus->self;
        if (bridge->pme_interrupt)
            return 0;
        if (!acpi_pci_run_wake_one(&bridge->dev, enable))
            return 0;
        bus = bus->parent;
    }
    if (bus->bridge)
        acpi_pci_run_wake_one(bus->bridge, enable);
    return 0;
}

const struct pci_platform_pm_ops acpi_pci_platform_pm = {
    .is_manageable = acpi_pci_power_manageable,
    .set_state = acpi_pci_set_power_state,
    .choose_state = acpi_pci_choose_state,
    .sleep_wake = acpi_pci_sleep_wake,
    .run_wake = acpi_pci_run_wake,
};

void pci_acpi_wake_bus(acpi_handle, u32 event, void *context)
{
    if (event != ACPI_NOTIFY_DEVICE_WAKE || !context)
        return;
    pci_pme_wakeup_bus(static_cast<struct pci_bus *>(context));
}

void pci_acpi_wake_dev(acpi_handle, u32 event, void *context)
{
    if (event != ACPI_NOTIFY_DEVICE_WAKE || !context)
        return;
    auto *pci_dev = static_cast<struct pci_dev *>(context);
    // Its wake path works: no more polling.
    pci_dev->pme_poll = 0;
    if (pci_dev->current_state == PCI_D3cold) {
        pm_wakeup_event(&pci_dev->dev, 100);
        pm_runtime_resume(&pci_dev->dev);
        return;
    }
    if (pci_dev->pme_support)
        pci_check_pme_status(pci_dev);
    pm_wakeup_event(&pci_dev->dev, 100);
    pm_runtime_resume(&pci_dev->dev);
    if (pci_dev->subordinate)
        pci_pme_wakeup_bus(pci_dev->subordinate);
}

acpi_status pci_acpi_add_bus_pm_notifier(struct acpi_device *adev, struct pci_bus *bus)
{
    return acpi_add_pm_notifier(adev, pci_acpi_wake_bus, bus);
}

acpi_status pci_acpi_remove_bus_pm_notifier(struct acpi_device *adev)
{
    return acpi_remove_pm_notifier(adev, pci_acpi_wake_bus);
}

acpi_status pci_acpi_add_pm_notifier(struct acpi_device *adev, struct pci_dev *pci_dev)
{
    return acpi_add_pm_notifier(adev, pci_acpi_wake_dev, pci_dev);
}

acpi_status pci_acpi_remove_pm_notifier(struct acpi_device *adev)
{
    return acpi_remove_pm_notifier(adev, pci_acpi_wake_dev);
}

void pci_acpi_setup(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return;
    pci_acpi_add_pm_notifier(adev, pci_dev);
    if (!adev->wakeup.flags.valid)
        return;
    device_set_wakeup_capable(dev, true);
    acpi_pci_sleep_wake(pci_dev, false);
    if (adev->wakeup.flags.run_wake)
        dev->power.run_wake = true;
}

void pci_acpi_cleanup(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return;
    pci_acpi_remove_pm_notifier(adev);
    if (adev->wakeup.flags.valid) {
        device_set_wakeup_capable(dev, false);
        dev->power.run_wake = false;
    }
}

}  // extern "C"
