// Physical slots on the machine's root bus, made by hand at numbers the
// firmware left free: unique names, a placeholder's address, a hot-plug
// driver taking over a slot (and a second one refused), the names of the
// bus speeds, a hot-plug slot's "module" link, and the files under
// /sys/bus/pci/slots going with the last reference. On q35 the firmware
// numbers every root port's slot 0: the names must still differ.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/moduleparam.h>
#include <tovra/namei.h>
#include <tovra/path.h>
#include <tovra/pci.h>
#include <tovra/pci_hotplug.h>
#include <tovra/string.h>

#include "fake_domain_ktest.h"
#include "pci.h"
#include "pci_ktest.h"

namespace {

constexpr const char *MNT = "/ktslotsys";

ssize_t read_slot(const char *slot, const char *file, char *buf, size_t len)
{
    char path[96];
    snprintf(path, sizeof(path), "%s/bus/pci/slots/%s/%s", MNT, slot, file);
    return ktest_fs::read_text(path, buf, len);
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
    const int nr = pci_ktest_free_slot_number(bus);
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
    KEXPECT_EQ(pci_ktest_free_slot_number(bus), nr);
    list_for_each_entry(dev, &bus->devices, bus_list)
        if ((int)PCI_SLOT(dev->devfn) == nr)
            KEXPECT_EQ(dev->slot, nullptr, "%s", pci_name(dev));
}

KTEST(pci_slot, bus_speeds_have_their_names)
{
    struct pci_bus *bus = pci_find_bus(0, 0);
    KASSERT(bus);
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    struct pci_slot *slot = pci_create_slot(bus, -1, "ktspeed", nullptr);
    KASSERT(!IS_ERR(slot));
    static const struct {
        unsigned char code;
        const char *text;
    } cases[] = {
        {0, "33 MHz PCI\n"},        {1, "66 MHz PCI\n"},          {2, "66 MHz PCI-X\n"},
        {4, "133 MHz PCI-X\n"},     {5, "Unknown\n"},             {8, "Unknown\n"},
        {9, "66 MHz PCI-X 266\n"},  {11, "133 MHz PCI-X 266\n"},  {12, "Unknown AGP\n"},
        {16, "8x AGP\n"},           {17, "66 MHz PCI-X 533\n"},   {19, "133 MHz PCI-X 533\n"},
        {20, "2.5 GT/s PCIe\n"},    {21, "5.0 GT/s PCIe\n"},      {22, "8.0 GT/s PCIe\n"},
        {23, "Unknown\n"},          {0xff, "Unknown\n"},
    };
    const unsigned char max = bus->max_bus_speed, cur = bus->cur_bus_speed;
    char buf[32];
    for (const auto &c : cases) {
        bus->max_bus_speed = c.code;
        bus->cur_bus_speed = (unsigned char)(22 - c.code % 23);
        KEXPECT(read_slot("ktspeed", "max_bus_speed", buf, sizeof(buf)) > 0 && !strcmp(buf, c.text),
                "%u: %s", c.code, buf);
        bus->max_bus_speed = (unsigned char)(22 - c.code % 23);
        bus->cur_bus_speed = c.code;
        KEXPECT(read_slot("ktspeed", "cur_bus_speed", buf, sizeof(buf)) > 0 && !strcmp(buf, c.text),
                "%u: %s", c.code, buf);
    }
    bus->max_bus_speed = max;
    bus->cur_bus_speed = cur;
    // Read-only: a write is refused.
    struct file *f = filp_open("/ktslotsys/bus/pci/slots/ktspeed/address", O_WRONLY, 0);
    KEXPECT(IS_ERR(f));
    if (!IS_ERR(f))
        filp_close(f, nullptr);
    pci_destroy_slot(slot);
}

// Does path lead, through links, where target does?
bool same_place(const char *path, const char *target)
{
    struct path a, b;
    if (kern_path(path, LOOKUP_FOLLOW, &a))
        return false;
    bool same = false;
    if (!kern_path(target, LOOKUP_FOLLOW, &b)) {
        same = a.dentry == b.dentry;
        path_put(&b);
    }
    path_put(&a);
    return same;
}

KTEST(pci_slot, hotplug_slot_links_its_module)
{
    struct pci_bus *bus = pci_find_bus(0, 0);
    KASSERT(bus);
    const int nr = pci_ktest_free_slot_number(bus);
    if (nr < 0)
        return;
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    // Any module the set holds stands for the driver's.
    KASSERT(!list_empty(&module_kset->list));
    struct kobject *mod = list_first_entry(&module_kset->list, struct kobject, entry);
    struct hotplug_slot_ops ops = {};
    struct hotplug_slot hp = {};
    hp.ops = &ops;
    ops.mod_name = kobject_name(mod);
    struct pci_slot *slot = pci_create_slot(bus, nr, "kthpmod", &hp);
    KASSERT(!IS_ERR(slot));
    char link[96], target[96], buf[8];
    snprintf(link, sizeof(link), "%s/bus/pci/slots/kthpmod/module", MNT);
    snprintf(target, sizeof(target), "%s/module/%s", MNT, ops.mod_name);
    pci_hp_create_module_link(slot);
    KEXPECT(same_place(link, target), "%s", ops.mod_name);
    pci_hp_remove_module_link(slot);
    KEXPECT(!same_place(link, target));
    // A module that is not there: no link, no complaint.
    ops.mod_name = "kt_no_such_module";
    pci_hp_create_module_link(slot);
    KEXPECT_EQ(read_slot("kthpmod", "module", buf, sizeof(buf)), (ssize_t)-ENOENT);
    pci_destroy_slot(slot);
}

// q35's firmware gives the slot of each root port's bus the number 0: one
// slot per bus, "0", "0-1", "0-2", each holding its bus's function 0.
KTEST(pci_slot, duplicate_firmware_numbers_get_unique_names)
{
    if (!ktest_booted_with("pci_slot_ktest_sun0"))
        return;
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    const char *const names[] = {"0", "0-1", "0-2"};
    bool seen[3] = {};
    for (unsigned int port = 0x10; port <= 0x12; port++) {
        struct pci_dev *rp = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(port, 0));
        KASSERT(rp && rp->subordinate, "00:%02x", port);
        struct pci_bus *bus = rp->subordinate;
        struct pci_slot *slot, *only = nullptr;
        int n = 0;
        list_for_each_entry(slot, &bus->slots, list) {
            only = slot;
            n++;
        }
        KEXPECT_EQ(n, 1, "bus %02x", bus->number);
        if (only) {
            KEXPECT_EQ(only->number, 0);
            for (int i = 0; i < 3; i++)
                if (!strcmp(pci_slot_name(only), names[i])) {
                    KEXPECT(!seen[i], "%s twice", names[i]);
                    seen[i] = true;
                }
            char buf[32], want[32];
            snprintf(want, sizeof(want), "0000:%02x:00\n", bus->number);
            KEXPECT(read_slot(pci_slot_name(only), "address", buf, sizeof(buf)) > 0 &&
                        !strcmp(buf, want), "%s", buf);
            struct pci_dev *dev;
            list_for_each_entry(dev, &bus->devices, bus_list)
                KEXPECT_EQ(dev->slot, only, "%s", pci_name(dev));
        }
        pci_dev_put(rp);
    }
    for (int i = 0; i < 3; i++)
        KEXPECT(seen[i], "no slot %s", names[i]);
}

}  // namespace

namespace {

// The last reference to a slot, dropped on another CPU while a function
// joining the slot's bus stands on it.
struct slot_dropper {
    struct pci_slot *slot;
    struct task_struct *t;
    atomic_t done;
    int done_in_window;
};
slot_dropper drop;

// This suite's fake domain: a bare "fd" is ambiguous outside this namespace.
void free_fake_domain() { vfree(fd); }

int drop_slot(void *)
{
    pci_destroy_slot(drop.slot);
    atomic_set(&drop.done, 1);
    return locking_ktest::wait_for_stop();
}

void drop_in_window(struct pci_slot *at)
{
    if (at != drop.slot)
        return;
    struct task_struct *t = locking_ktest::run_on_another_cpu(drop_slot, nullptr, "kt-slotdrop");
    if (IS_ERR(t))
        return;
    drop.t = t;
    locking_ktest::wait_until_blocked_on_or_done(t, &pci_bus_sem.lock, &drop.done);
    drop.done_in_window = atomic_read(&drop.done);
}

} // namespace

// A function found by a rescan looks for its slot while the slot's last
// reference goes: the slot is neither freed under the walk nor left in the
// function's pointer once it is gone.
KTEST(pci_slot, slot_released_while_a_function_joins_its_bus)
{
    if (num_online_cpus() < 2)
        return;
    KASSERT(new_domain());
    struct fake_fn *late = add_fn(0, 4, 0, 0x1111, 0xe4, 0x020000, 0);
    late->present = false;
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    drop = {};
    drop.done_in_window = -1;
    drop.slot = pci_create_slot(b, 4, "ktslot-join", nullptr);
    KASSERT(!IS_ERR(drop.slot), "%ld", PTR_ERR(drop.slot));
    late->present = true;
    {
        pause_point_arm arm(pci_detail::slot_walk_pause, drop_in_window, current);
        pci_lock_rescan_remove();
        pci_rescan_bus(b);
        pci_unlock_rescan_remove();
        KEXPECT(arm.reached());
    }
    if (!drop.t) {
        pci_destroy_slot(drop.slot);
        KASSERT(false, "the drop did not start");
    }
    KEXPECT_EQ(drop.done_in_window, 0, "the slot went while the walk stood on it");
    KEXPECT(yield_until(&drop.done, 1), "the drop never ended");
    kthread_stop(drop.t);
    struct pci_dev *dev = fake_dev(0, 4, 0);
    KEXPECT(dev != nullptr);
    if (dev)
        KEXPECT(dev->slot == nullptr, "a freed slot is still the function's");
    pci_dev_put(dev);
    remove_fake_domain(b);
    free_fake_domain();
}
