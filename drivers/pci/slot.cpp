// Physical slots: the set /sys/bus/pci/slots, slots created, found and
// named uniquely, their address and bus-speed files, and the devices that
// sit in them.
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kobject.h>
#include <tovra/moduleparam.h>
#include <tovra/pci.h>
#include <tovra/pci_hotplug.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

extern "C" {

struct kset *pci_slots_kset;
EXPORT_SYMBOL_GPL(pci_slots_kset);

static ssize_t pci_slot_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    struct pci_slot_attribute *attribute = to_pci_slot_attr(attr);
    return attribute->show ? attribute->show(to_pci_slot(kobj), buf) : -EIO;
}

static ssize_t pci_slot_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
                                   size_t len)
{
    struct pci_slot_attribute *attribute = to_pci_slot_attr(attr);
    return attribute->store ? attribute->store(to_pci_slot(kobj), buf, len) : -EIO;
}

static const struct sysfs_ops pci_slot_sysfs_ops = {
    .show = pci_slot_attr_show,
    .store = pci_slot_attr_store,
};

static ssize_t address_read_file(struct pci_slot *slot, char *buf)
{
    if (slot->number == 0xff)
        return sprintf(buf, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
    return sprintf(buf, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number,
                   slot->number);
}

// Codes 5 to 8 have no text.
extern const char *const pci_bus_speed_strings[] = {
    "33 MHz PCI", "66 MHz PCI", "66 MHz PCI-X", "100 MHz PCI-X", "133 MHz PCI-X",
    nullptr, nullptr, nullptr, nullptr,
    "66 MHz PCI-X 266", "100 MHz PCI-X 266", "133 MHz PCI-X 266",
    "Unknown AGP", "1x AGP", "2x AGP", "4x AGP", "8x AGP",
    "66 MHz PCI-X 533", "100 MHz PCI-X 533", "133 MHz PCI-X 533",
    "2.5 GT/s PCIe", "5.0 GT/s PCIe", "8.0 GT/s PCIe",
};

static ssize_t bus_speed_read(unsigned char speed, char *buf)
{
    const char *speed_string = "Unknown";
    if (speed < ARRAY_SIZE(pci_bus_speed_strings) && pci_bus_speed_strings[speed])
        speed_string = pci_bus_speed_strings[speed];
    return sprintf(buf, "%s\n", speed_string);
}

static ssize_t max_speed_read_file(struct pci_slot *slot, char *buf)
{
    return bus_speed_read(slot->bus->max_bus_speed, buf);
}

static ssize_t cur_speed_read_file(struct pci_slot *slot, char *buf)
{
    return bus_speed_read(slot->bus->cur_bus_speed, buf);
}

static struct pci_slot_attribute pci_slot_attr_address = {{"address", 0444}, address_read_file, nullptr};
static struct pci_slot_attribute pci_slot_attr_max_speed = {{"max_bus_speed", 0444},
                                                            max_speed_read_file, nullptr};
static struct pci_slot_attribute pci_slot_attr_cur_speed = {{"cur_bus_speed", 0444},
                                                            cur_speed_read_file, nullptr};

static struct attribute *pci_slot_default_attrs[] = {
    &pci_slot_attr_address.attr,
    &pci_slot_attr_max_speed.attr,
    &pci_slot_attr_cur_speed.attr,
    nullptr,
};

// Runs with pci_bus_sem held for writing (the last reference is dropped
// only under it).
static void pci_slot_release(struct kobject *kobj)
{
    struct pci_slot *slot = to_pci_slot(kobj);
    dev_dbg(&slot->bus->dev, "dev %02x, released physical slot %s\n", slot->number,
            pci_slot_name(slot));
    struct pci_dev *dev;
    list_for_each_entry(dev, &slot->bus->devices, bus_list)
        if (PCI_SLOT(dev->devfn) == slot->number)
            dev->slot = nullptr;
    list_del(&slot->list);
    kfree(slot);
}

struct kobj_type pci_slot_ktype = {
    .release = pci_slot_release,
    .sysfs_ops = &pci_slot_sysfs_ops,
    .default_attrs = pci_slot_default_attrs,
};

// `name`, or the first of "name-1", "name-2", ... that the set does not
// hold yet; kmalloc'd, or nothing when memory runs out.
static char *make_slot_name(const char *name)
{
    size_t len = strlen(name) + 2;
    int dup = 1;
    char *new_name = (char *)kmalloc(len, GFP_KERNEL);
    if (!new_name)
        return nullptr;
    strcpy(new_name, name);
    int max = 1;
    for (;;) {
        struct kobject *dup_slot = kset_find_obj(pci_slots_kset, new_name);
        if (!dup_slot)
            break;
        kobject_put(dup_slot);
        if (dup == max) {
            len++;
            max *= 10;
            kfree(new_name);
            new_name = (char *)kmalloc(len, GFP_KERNEL);
            if (!new_name)
                return nullptr;
        }
        sprintf(new_name, "%s-%d", name, dup++);
    }
    return new_name;
}

static int rename_slot(struct pci_slot *slot, const char *name)
{
    if (!strcmp(pci_slot_name(slot), name))
        return 0;
    char *slot_name = make_slot_name(name);
    if (!slot_name)
        return -ENOMEM;
    int result = kobject_rename(&slot->kobj, slot_name);
    kfree(slot_name);
    return result;
}

static struct pci_slot *get_slot(struct pci_bus *parent, int slot_nr)
{
    struct pci_slot *slot;
    list_for_each_entry(slot, &parent->slots, list)
        if (slot->number == slot_nr) {
            kobject_get(&slot->kobj);
            return slot;
        }
    return nullptr;
}

struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name,
                                 struct hotplug_slot *hotplug)
{
    struct pci_dev *dev;
    struct pci_slot *slot;
    int err = 0;
    char *slot_name = nullptr;

    down_write(&pci_bus_sem);
    if (slot_nr == -1)
        goto placeholder;
    // A slot the platform named already: a hot-plug driver takes it over
    // under its own name; anyone else shares it.
    slot = get_slot(parent, slot_nr);
    if (slot) {
        if (hotplug) {
            if (slot->hotplug) {
                err = -EBUSY;
            } else if ((err = rename_slot(slot, name)) == 0) {
                slot->hotplug = hotplug;
            }
            if (err) {
                kobject_put(&slot->kobj);
                slot = (struct pci_slot *)ERR_PTR(err);
            }
        }
        goto out;
    }

placeholder:
    slot = (struct pci_slot *)kzalloc(sizeof(*slot), GFP_KERNEL);
    if (!slot) {
        slot = (struct pci_slot *)ERR_PTR(-ENOMEM);
        goto out;
    }
    slot->bus = parent;
    slot->number = (unsigned char)slot_nr;
    slot->hotplug = hotplug;
    slot->kobj.kset = pci_slots_kset;
    slot_name = make_slot_name(name);
    if (!slot_name) {
        kfree(slot);
        slot = (struct pci_slot *)ERR_PTR(-ENOMEM);
        goto out;
    }
    err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
    if (err) {
        // The kobject's release frees the slot; it is on no list yet.
        INIT_LIST_HEAD(&slot->list);
        kobject_put(&slot->kobj);
        slot = (struct pci_slot *)ERR_PTR(err);
        goto out;
    }
    INIT_LIST_HEAD(&slot->list);
    list_add(&slot->list, &parent->slots);
    list_for_each_entry(dev, &parent->devices, bus_list)
        if ((int)PCI_SLOT(dev->devfn) == slot_nr)
            dev->slot = slot;
    dev_dbg(&parent->dev, "dev %02x, created physical slot %s\n", slot_nr, pci_slot_name(slot));
out:
    kfree(slot_name);
    up_write(&pci_bus_sem);
    return slot;
}
EXPORT_SYMBOL_GPL(pci_create_slot);

void pci_destroy_slot(struct pci_slot *slot)
{
    dev_dbg(&slot->bus->dev, "dev %02x, dec refcount to %d\n", slot->number,
            (int)kref_read(&slot->kobj.kref) - 1);
    down_write(&pci_bus_sem);
    kobject_put(&slot->kobj);
    up_write(&pci_bus_sem);
}
EXPORT_SYMBOL_GPL(pci_destroy_slot);

void pci_hp_create_module_link(struct pci_slot *pci_slot)
{
    struct hotplug_slot *slot = pci_slot->hotplug;
    // Slots of built-in drivers found while the ACPI namespace is scanned
    // come before /sys/module: they get no link.
    if (!slot || !slot->ops || !slot->ops->mod_name || !module_kset)
        return;
    struct kobject *kobj = kset_find_obj(module_kset, slot->ops->mod_name);
    if (!kobj)
        return;
    int ret = sysfs_create_link(&pci_slot->kobj, kobj, "module");
    if (ret)
        dev_err(&pci_slot->bus->dev, "Error creating sysfs link (%d)\n", ret);
    kobject_put(kobj);
}
EXPORT_SYMBOL_GPL(pci_hp_create_module_link);

void pci_hp_remove_module_link(struct pci_slot *pci_slot)
{
    sysfs_remove_link(&pci_slot->kobj, "module");
}
EXPORT_SYMBOL_GPL(pci_hp_remove_module_link);

static int __init pci_slot_init(void)
{
    struct kset *pci_bus_kset = bus_get_kset(&pci_bus_type);
    pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_kset->kobj);
    if (!pci_slots_kset) {
        printk(KERN_ERR "PCI: Slot initialization failure\n");
        return -ENOMEM;
    }
    return 0;
}
subsys_initcall(pci_slot_init);

}  // extern "C"
