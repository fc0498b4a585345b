// Physical slots the firmware names: each device object right below a PCI
// bus's companion that has _ADR and _SUN makes a slot of that bus, named by
// its _SUN (once per slot, whatever number of functions it holds).
#include <tovra/pci_acpi.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/mutex.h>
#include <tovra/pci.h>
#include <tovra/printk.h>
#include <tovra/slab.h>

extern "C" {

struct acpi_pci_slot {
    struct pci_slot *pci_slot;
    struct list_head list;          // in slot_list
};

static struct list_head slot_list __local_c_name(slot_list) = LIST_HEAD_INIT(slot_list);
DEFINE_MUTEX(slot_list_lock);
bool check_sta_before_sun;

// A 64-bit number in decimal and its end.
#define SLOT_NAME_SIZE 21

// The device number of a slot object (its _SUN in `sun`), or -1.
static int check_slot(acpi_handle handle, unsigned long long *sun)
{
    unsigned long long adr, sta;
    if (check_sta_before_sun) {
        acpi_status status = acpi_evaluate_integer(handle, "_STA", nullptr, &sta);
        if (ACPI_SUCCESS(status) && !(sta & ACPI_STA_DEVICE_PRESENT))
            return -1;
    }
    if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_ADR", nullptr, &adr)) ||
        ACPI_FAILURE(acpi_evaluate_integer(handle, "_SUN", nullptr, sun)))
        return -1;
    // A device number beyond the bus's 32 is no slot of it.
    const unsigned int device = (unsigned int)(adr >> 16) & 0xffff;
    return device < 32 ? (int)device : -1;
}

static acpi_status register_slot(acpi_handle handle, u32 lvl, void *context, void **rv)
{
    auto *pci_bus = (struct pci_bus *)context;
    unsigned long long sun;
    const int device = check_slot(handle, &sun);
    if (device < 0)
        return AE_OK;
    struct acpi_pci_slot *slot;
    list_for_each_entry(slot, &slot_list, list)
        if (slot->pci_slot->bus == pci_bus && slot->pci_slot->number == device)
            return AE_OK;
    slot = (struct acpi_pci_slot *)kmalloc(sizeof(*slot), GFP_KERNEL);
    if (!slot) {
        pr_err("%s: %s: cannot allocate memory\n", "pci_slot", __func__);
        return AE_OK;
    }
    char name[SLOT_NAME_SIZE];
    snprintf(name, sizeof(name), "%llu", sun);
    struct pci_slot *pci_slot = pci_create_slot(pci_bus, device, name, nullptr);
    if (IS_ERR(pci_slot)) {
        pr_err("%s: pci_create_slot returned %ld\n", "pci_slot", PTR_ERR(pci_slot));
        kfree(slot);
        return AE_OK;
    }
    slot->pci_slot = pci_slot;
    list_add(&slot->list, &slot_list);
    get_device(&pci_bus->dev);
    pr_debug("pci_slot: %p, pci_bus: %x, device: %d, name: %s\n", pci_slot, pci_bus->number,
             device, name);
    return AE_OK;
}

void acpi_pci_slot_enumerate(struct pci_bus *bus)
{
    struct acpi_device *companion = bus->bridge ? ACPI_COMPANION(bus->bridge) : nullptr;
    if (!companion)
        return;
    mutex_lock(&slot_list_lock);
    acpi_walk_namespace(ACPI_TYPE_DEVICE, companion->handle, 1, register_slot, nullptr, bus,
                        nullptr);
    mutex_unlock(&slot_list_lock);
}

void acpi_pci_slot_remove(struct pci_bus *bus)
{
    struct acpi_pci_slot *slot, *tmp;
    mutex_lock(&slot_list_lock);
    list_for_each_entry_safe(slot, tmp, &slot_list, list) {
        if (slot->pci_slot->bus == bus) {
            list_del(&slot->list);
            pci_destroy_slot(slot->pci_slot);
            put_device(&bus->dev);
            kfree(slot);
        }
    }
    mutex_unlock(&slot_list_lock);
}

static int do_sta_before_sun(const struct dmi_system_id *d)
{
    pr_info("%s: %s detected: will evaluate _STA before calling _SUN\n", "pci_slot", d->ident);
    check_sta_before_sun = true;
    return 0;
}

extern const struct dmi_system_id acpi_pci_slot_dmi_table[] = {
    // Firmware that gives absent slots a _SUN that fails.
    {do_sta_before_sun, "Fujitsu PRIMEQUEST",
     {DMI_MATCH(DMI_BIOS_VENDOR, "FUJITSU LIMITED"), DMI_MATCH(DMI_BIOS_VERSION, "PRIMEQUEST")}},
    {},
};

int __init acpi_pci_slot_init(void)
{
    dmi_check_system(acpi_pci_slot_dmi_table);
    return 0;
}

}  // extern "C"
