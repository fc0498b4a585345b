// PCI interrupt link devices ("PNP0C0F") as ACPI device objects: found by
// the namespace scan, switched off until a PCI function needs them, then
// set to the IRQ of lowest penalty and handed to the routing code.
#include <acpi/acpi_bus.h>
#include <tovra/acpi_pci_link.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/syscore_ops.h>
#include <x86/acpi.h>

#define ACPI_PCI_LINK_CLASS "pci_irq_routing"
#define ACPI_PCI_LINK_DEVICE_NAME "PCI Interrupt Link"

extern "C" {

// Serialises link discovery, IRQ choice, _SRS and _DIS, and the penalties
// they change.
DEFINE_MUTEX(acpi_link_lock);

int acpi_pci_link_get_current(struct acpi_pci_link *link)
{
    struct acpi_device *device = link->device;
    int irq = 0;
    link->irq.active = 0;
    if (acpi_strict) {
        const int result = acpi_bus_get_status(device);
        if (result) {
            pr_err("ACPI: Unable to read status\n");
            return result;
        }
        if (!device->status.enabled)
            return 0;
    }
    const acpi_status status =
        acpi_walk_resources(device->handle, "_CRS", acpi_pci_link_check_current, &irq);
    if (ACPI_FAILURE(status)) {
        acpi_pci_link_exception(status, "Evaluating _CRS");
        return -ENODEV;
    }
    // The record keeps IRQs as bytes: a GSI past them is no IRQ a link can have.
    if ((unsigned int)irq >= ACPI_MAX_IRQS) {
        pr_err("ACPI: _CRS IRQ %d out of range\n", irq);
        irq = 0;
    }
    if (acpi_strict && !irq) {
        pr_err("ACPI: _CRS returned 0\n");
        return -ENODEV;
    }
    link->irq.active = (u8)irq;
    return 0;
}

// Called with acpi_link_lock held.
int acpi_pci_link_set(struct acpi_pci_link *link, int irq)
{
    struct acpi_device *device = link->device;
    int result = acpi_pci_link_set_irq(device->handle, &link->irq, irq);
    if (result)
        return result;
    if (acpi_bus_get_status(device))
        pr_err("ACPI: Unable to read status\n");
    else if (!device->status.enabled)
        pr_warn("ACPI: %s [%s] disabled and referenced, BIOS bug\n", device->pnp.device_name,
                device->pnp.bus_id);
    result = acpi_pci_link_get_current(link);
    if (result)
        return result;
    if (link->irq.active != irq) {
        pr_warn("ACPI: %s [%s] BIOS reported IRQ %d, using IRQ %d\n", device->pnp.device_name,
                device->pnp.bus_id, link->irq.active, irq);
        link->irq.active = (u8)irq;
    }
    return 0;
}

}  // extern "C"

namespace {

// Called with acpi_link_lock held.
int acpi_pci_link_allocate(struct acpi_pci_link *link)
{
    if (link->irq.initialized) {
        if (link->refcnt == 0)
            acpi_pci_link_set(link, link->irq.active);
        return 0;
    }
    const int irq = acpi_pci_link_pick_irq(&link->irq);
    if (acpi_pci_link_set(link, irq)) {
        pr_err("ACPI: Unable to set IRQ for %s [%s]. Try pci=noacpi or acpi=off\n",
               link->device->pnp.device_name, link->device->pnp.bus_id);
        return -ENODEV;
    }
    acpi_irq_penalty[link->irq.active] += PIRQ_PENALTY_PCI_USING;
    pr_warn("ACPI: %s [%s] enabled at IRQ %d\n", link->device->pnp.device_name,
            link->device->pnp.bus_id, link->irq.active);
    link->irq.initialized = 1;
    return 0;
}

struct acpi_pci_link *link_of(acpi_handle handle)
{
    struct acpi_device *device;
    if (acpi_bus_get_device(handle, &device) || !device) {
        pr_err("ACPI: Invalid link device\n");
        return nullptr;
    }
    auto *link = (struct acpi_pci_link *)device->driver_data;
    if (!link)
        pr_err("ACPI: Invalid link context\n");
    return link;
}

// The scan line: possible IRQs with the current one starred.
void print_link(const struct acpi_pci_link *link)
{
    char line[160];
    int n = 0;
    bool found = false;
    for (int i = 0; i < link->irq.possible_count; i++) {
        const bool cur = link->irq.active == link->irq.possible[i];
        found |= cur;
        n += scnprintf(line + n, sizeof(line) - n, cur ? " *%d" : " %d", link->irq.possible[i]);
    }
    n += scnprintf(line + n, sizeof(line) - n, ")");
    if (!found)
        n += scnprintf(line + n, sizeof(line) - n, " *%d", link->irq.active);
    if (!link->device->status.enabled)
        scnprintf(line + n, sizeof(line) - n, ", disabled.");
    pr_info("ACPI: %s [%s] (IRQs%s\n", link->device->pnp.device_name, link->device->pnp.bus_id,
            line);
}

}  // namespace

extern "C" {

int acpi_pci_link_allocate_irq(acpi_handle handle, int index, int *triggering, int *polarity,
                               char **name)
{
    struct acpi_pci_link *link = link_of(handle);
    if (!link)
        return -1;
    if (index) {
        pr_err("ACPI: Invalid index %d\n", index);
        return -1;
    }
    mutex_lock(&acpi_link_lock);
    if (acpi_pci_link_allocate(link)) {
        mutex_unlock(&acpi_link_lock);
        return -1;
    }
    if (!link->irq.active) {
        mutex_unlock(&acpi_link_lock);
        pr_err("ACPI: Link active IRQ is 0!\n");
        return -1;
    }
    link->refcnt++;
    mutex_unlock(&acpi_link_lock);
    if (triggering)
        *triggering = link->irq.triggering;
    if (polarity)
        *polarity = link->irq.polarity;
    if (name)
        *name = link->device->pnp.bus_id;
    return link->irq.active;
}

// The reference count stays: a link once handed out is never switched off.
int acpi_pci_link_free_irq(acpi_handle handle)
{
    struct acpi_pci_link *link = link_of(handle);
    if (!link)
        return -1;
    mutex_lock(&acpi_link_lock);
    if (!link->irq.initialized) {
        mutex_unlock(&acpi_link_lock);
        pr_err("ACPI: Link isn't initialized\n");
        return -1;
    }
    if (link->refcnt == 0)
        acpi_evaluate_object(link->device->handle, "_DIS", nullptr, nullptr);
    mutex_unlock(&acpi_link_lock);
    return link->irq.active;
}

int acpi_pci_link_add(struct acpi_device *device, const struct acpi_device_id *)
{
    auto *link = (struct acpi_pci_link *)kzalloc(sizeof(struct acpi_pci_link), GFP_KERNEL);
    if (!link)
        return -ENOMEM;
    link->device = device;
    strlcpy(device->pnp.device_name, ACPI_PCI_LINK_DEVICE_NAME, sizeof(device->pnp.device_name));
    strlcpy(device->pnp.device_class, ACPI_PCI_LINK_CLASS, sizeof(device->pnp.device_class));
    device->driver_data = link;

    mutex_lock(&acpi_link_lock);
    int result = 0;
    const acpi_status status = acpi_walk_resources(device->handle, "_PRS",
                                                   acpi_pci_link_check_possible, &link->irq);
    if (ACPI_FAILURE(status)) {
        acpi_pci_link_exception(status, "Evaluating _PRS");
        result = -ENODEV;
    }
    if (!result)
        result = acpi_pci_link_get_current(link);
    if (!result) {
        print_link(link);
        list_add_tail(&link->list, &acpi_link_list);
    }
    // Links stay off until a PCI function asks for one.
    acpi_evaluate_object(device->handle, "_DIS", nullptr, nullptr);
    mutex_unlock(&acpi_link_lock);

    if (result) {
        device->driver_data = nullptr;
        kfree(link);
        return result;
    }
    return 1;
}

void acpi_pci_link_remove(struct acpi_device *device)
{
    auto *link = (struct acpi_pci_link *)device->driver_data;
    mutex_lock(&acpi_link_lock);
    list_del(&link->list);
    mutex_unlock(&acpi_link_lock);
    device->driver_data = nullptr;
    kfree(link);
}

void irqrouter_resume(void)
{
    struct acpi_pci_link *link;
    list_for_each_entry(link, &acpi_link_list, list)
        if (link->refcnt && link->irq.active && link->irq.initialized)
            acpi_pci_link_set(link, link->irq.active);
}

struct syscore_ops irqrouter_syscore_ops = {
    .resume = irqrouter_resume,
};

static const struct acpi_device_id link_device_ids[] = {
    {"PNP0C0F", 0},
    {"", 0},
};

struct acpi_scan_handler pci_link_handler = {
    .ids = link_device_ids,
    .attach = acpi_pci_link_add,
    .detach = acpi_pci_link_remove,
};

void acpi_pci_link_init(void)
{
    if (acpi_noirq)
        return;
    if (acpi_irq_balance == -1)
        acpi_irq_balance = acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC ? 1 : 0;
    register_syscore_ops(&irqrouter_syscore_ops);
    acpi_scan_add_handler(&pci_link_handler);
}

}  // extern "C"
