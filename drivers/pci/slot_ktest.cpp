// Physical slots on the machine's root bus, made by hand at numbers the
// firmware left free: unique names, a placeholder's address, a hot-plug
// driver taking over a slot (and a second one refused), and the files
// under /sys/bus/pci/slots going with the last reference.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/pci.h>
#include <tovra/string.h>

namespace {

constexpr const char *MNT = "/ktslotsys";

ssize_t read_slot(const char *slot, const char *file, char *buf, size_t len)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/bus/pci/slots/%s/%s", MNT, slot, file);
    return ktest_fs::read_text(path, buf, len);
}

// A device number of the bus with no slot yet, or -1.
int free_number(struct pci_bus *bus)
{
    for (int nr = 31; nr >= 0; nr--) {
        bool used = false;
        struct pci_slot *slot;
        list_for_each_entry(slot, &bus->slots, list)
            used |= slot->number == nr;
        if (!used)
            return nr;
    }
    return -1;
}

KTEST(pci_slot, placeholders_get_unique_names)
{
    struct pci_bus *bus = pci_find_bus(0, 0);
    KASSERT(bus);
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    // Eleven placeholders of one name: the suffix grows a digit at ten.
    struct pci_slot *slots[11];
    const char *const want[11] = {"ktslot", "ktslot-1", "ktslot-2", "ktslot-3", "ktslot-4", "ktslot-5",
                                  "ktslot-6", "ktslot-7", "ktslot-8", "ktslot-9", "ktslot-10"};
    for (int i = 0; i < 11; i++) {
        slots[i] = pci_create_slot(bus, -1, "ktslot", nullptr);
        KASSERT(!IS_ERR(slots[i]), "%d: %ld", i, PTR_ERR(slots[i]));
        KEXPECT(!strcmp(pci_slot_name(slots[i]), want[i]), "%d: %s", i, pci_slot_name(slots[i]));
        KEXPECT_EQ(slots[i]->number, 0xff);
    }
    char buf[32];
    KEXPECT(read_slot("ktslot-10", "address", buf, sizeof(buf)) > 0 && !strcmp(buf, "0000:00\n"),
            "%s", buf);
    for (int i = 0; i < 11; i++)
        pci_destroy_slot(slots[i]);
    KEXPECT_EQ(read_slot("ktslot", "address", buf, sizeof(buf)), (ssize_t)-ENOENT);
}

KTEST(pci_slot, hotplug_driver_takes_a_slot_over_once)
{
    struct pci_bus *bus = pci_find_bus(0, 0);
    KASSERT(bus);
    const int nr = free_number(bus);
    if (nr < 0)
        return;
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    // Two hot-plug drivers' slots: only their addresses matter here.
    static char driver_a, driver_b;
    auto *hp1 = (struct hotplug_slot *)&driver_a;
    auto *hp2 = (struct hotplug_slot *)&driver_b;
    struct pci_slot *named = pci_create_slot(bus, nr, "ktnamed", nullptr);
    KASSERT(!IS_ERR(named));
    // Someone else naming the same number shares the slot, name and all.
    struct pci_slot *shared = pci_create_slot(bus, nr, "ktother", nullptr);
    KEXPECT_EQ(shared, named);
    struct pci_slot *taken = pci_create_slot(bus, nr, "kthp", hp1);
    KEXPECT_EQ(taken, named);
    KEXPECT(!strcmp(pci_slot_name(named), "kthp"), "%s", pci_slot_name(named));
    KEXPECT_EQ(named->hotplug, hp1);
    KEXPECT_EQ(pci_create_slot(bus, nr, "kthp2", hp2), (struct pci_slot *)ERR_PTR(-EBUSY));
    char buf[32], want[32];
    snprintf(want, sizeof(want), "0000:00:%02x\n", nr);
    KEXPECT(read_slot("kthp", "address", buf, sizeof(buf)) > 0 && !strcmp(buf, want), "%s", buf);
    KEXPECT(read_slot("kthp", "cur_bus_speed", buf, sizeof(buf)) > 0);
    KEXPECT_EQ(read_slot("ktnamed", "address", buf, sizeof(buf)), (ssize_t)-ENOENT);
    // The devices of that number point at it while it lives.
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
        if ((int)PCI_SLOT(dev->devfn) == nr)
            KEXPECT_EQ(dev->slot, named, "%s", pci_name(dev));
    pci_destroy_slot(taken);
    pci_destroy_slot(shared);
    pci_destroy_slot(named);
    KEXPECT_EQ(free_number(bus), nr);
    list_for_each_entry(dev, &bus->devices, bus_list)
        if ((int)PCI_SLOT(dev->devfn) == nr)
            KEXPECT_EQ(dev->slot, nullptr, "%s", pci_name(dev));
}

}  // namespace
