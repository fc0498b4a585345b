// ACPI-based PCI hot-plug: QEMU's "pc" slots driven through the monitor
// (a device added appears after the firmware's device check and binds;
// device_del ejects it through _EJ0; the power file does the same), and a
// crafted namespace over a fake domain whose slot objects fail or return
// the wrong types.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <acpi/acpi.h>
#include <acpi/achware.h>
#include <acpi/acpiosxf.h>
#include <tovra/completion.h>
#include <tovra/console.h>
#include <tovra/jiffies.h>
#include <tovra/kernfs.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/workqueue.h>
#include <x86/pci_x86.h>
#include "acpiphp.h"
#include "../../acpi/ktest_acpi.h"
#include "../../acpi/ktest_aml.h"
#include "../fake_domain_ktest.h"

namespace {

void ask_monitor(const char *command)
{
    printk(KERN_ERR "KTEST MONITOR %s\n", command);
    console_flush_pending();
}

// Notifications handled: the notify queue, then the hot-plug work.
void settle()
{
    acpi_os_wait_events_complete();
    flush_workqueue(kacpi_hotplug_wq);
}

struct pci_slot *find_slot(struct pci_bus *bus, int nr)
{
    struct pci_slot *slot;
    list_for_each_entry(slot, &bus->slots, list) {
        if (slot->number == nr)
            return slot;
    }
    return nullptr;
}

// The value a hot-plug slot's get operation reports; -1 when it fails.
int slot_status(struct pci_slot *slot, int (*get)(struct hotplug_slot *, u8 *))
{
    u8 v = 0xff;
    return get(slot->hotplug, &v) ? -1 : v;
}

// QEMU's slot 0x1b on "pc" and the test device put into it.
constexpr int QEMU_SLOT = 0x1b;

struct {
    struct completion probed, removed;
} qemu_dev;

int testdev_probe(struct pci_dev *dev, const struct pci_device_id *)
{
    // Other suites of the boot add the same device elsewhere.
    if (pci_domain_nr(dev->bus) || dev->bus->number || PCI_SLOT(dev->devfn) != QEMU_SLOT)
        return -ENODEV;
    complete(&qemu_dev.probed);
    return 0;
}

void testdev_remove(struct pci_dev *)
{
    complete(&qemu_dev.removed);
}

const struct pci_device_id testdev_ids[] = {
    {PCI_DEVICE(0x1b36, 0x0005)},  // pci-testdev
    {},
};

struct pci_driver testdev_driver = {
    .name = "acpiphp_ktest",
    .id_table = testdev_ids,
    .probe = testdev_probe,
    .remove = testdev_remove,
};

u32 qemu_vendor()
{
    u32 v = 0;
    raw_pci_read(0, 0, PCI_DEVFN(QEMU_SLOT, 0), PCI_VENDOR_ID, 2, &v);
    return v;
}

bool file_is(const char *path, const char *text)
{
    char buf[16] = {};
    ssize_t r = ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1);
    return r > 0 && !strcmp(buf, text);
}

}  // namespace

// The firmware's slot 27 (_SUN) at device 0x1b: registered with the core.
// A device added through the monitor raises the hot-plug GPE, whose method
// sends a device check; the driver scans the slot, and the device binds.
// device_del sends an eject request: the device is removed and _EJ0 lets
// QEMU take it. Writing 0 to the slot's power file does the same without
// the monitor; 2 is refused.
KTEST(acpiphp, hot_add_and_remove_through_the_monitor)
{
    if (!handle_of("\\_SB.PCI0.SD8"))
        return;  // not "pc"
    struct pci_bus *bus = pci_find_bus(0, 0);
    KASSERT(bus);
    struct pci_slot *slot = find_slot(bus, QEMU_SLOT);
    if (acpiphp_disabled) {
        KEXPECT(!slot || !slot->hotplug, "no hot-plug slot with acpiphp.disable");
        return;
    }
    KASSERT(slot && slot->hotplug);
    KEXPECT(!strcmp(pci_slot_name(slot), "27"));
    ktest_fs::mounted_fs mnt{"/ktacpiphpsys", "sysfs"};
    const char *power = "/ktacpiphpsys/bus/pci/slots/27/power";
    const char *adapter = "/ktacpiphpsys/bus/pci/slots/27/adapter";
    KEXPECT(file_is(power, "0\n"));
    KEXPECT(file_is(adapter, "0\n"));
    init_completion(&qemu_dev.probed);
    init_completion(&qemu_dev.removed);
    KASSERT(pci_register_driver(&testdev_driver) == 0);

    for (int round = 0; round < 2; round++) {
        ask_monitor("device_add pci-testdev,id=ktacpiphp1,addr=0x1b");
        KEXPECT(wait_for_completion_timeout(&qemu_dev.probed, 60 * HZ) != 0, "not bound within a minute");
        settle();
        KEXPECT(file_is(power, "1\n"));
        KEXPECT(file_is(adapter, "1\n"));
        KEXPECT(file_is("/ktacpiphpsys/bus/pci/slots/27/latch", "0\n"), "shown in the user interface");
        struct pci_dev *dev = pci_get_slot(bus, PCI_DEVFN(QEMU_SLOT, 0));
        KEXPECT(dev && dev->is_added);
        pci_dev_put(dev);
        if (round == 0) {
            ask_monitor("device_del ktacpiphp1");
            KEXPECT(wait_for_completion_timeout(&qemu_dev.removed, 60 * HZ) != 0, "not removed within a minute");
            settle();
        } else {
            KEXPECT_EQ(ktest_fs::write_text(power, "2"), -EINVAL);
            KEXPECT(file_is(power, "1\n"));
            KEXPECT_EQ(ktest_fs::write_text(power, "0"), 1);
            KEXPECT(try_wait_for_completion(&qemu_dev.removed), "removed by the write");
        }
        dev = pci_get_slot(bus, PCI_DEVFN(QEMU_SLOT, 0));
        KEXPECT(!dev, "round %d", round);
        pci_dev_put(dev);
        KEXPECT_EQ(qemu_vendor(), 0xffffu, "ejected (round %d)", round);
        KEXPECT(file_is(power, "0\n"));
    }
    pci_unregister_driver(&testdev_driver);
}

namespace {

int set_attn(struct hotplug_slot *, u8) { return 0; }
int get_attn(struct hotplug_slot *, u8 *) { return 0; }

}  // namespace

// The attention indicators belong to one outside driver at a time. Without
// one the slot's operations fail, and so they do with one whose module is
// going away, which is then forgotten. (A live module cannot be made up
// here: its reference counts are the loader's.)
KTEST(acpiphp, attention_through_an_outside_driver)
{
    if (!handle_of("\\_SB.PCI0.SD8") || acpiphp_disabled)
        return;
    struct pci_slot *slot = find_slot(pci_find_bus(0, 0), QEMU_SLOT);
    KASSERT(slot && slot->hotplug);
    const struct hotplug_slot_ops *ops = slot->hotplug->ops;
    static struct module owner;
    owner.state = MODULE_STATE_GOING;
    struct acpiphp_attention_info info = {set_attn, get_attn, &owner};
    struct acpiphp_attention_info no_get = {set_attn, nullptr, &owner};
    struct acpiphp_attention_info no_owner = {set_attn, get_attn, nullptr};
    u8 v;
    KEXPECT_EQ(ops->set_attention_status(slot->hotplug, 1), -ENODEV, "no driver");
    KEXPECT_EQ(ops->get_attention_status(slot->hotplug, &v), -EINVAL, "no driver");
    KEXPECT_EQ(acpiphp_register_attention(nullptr), -EINVAL);
    KEXPECT_EQ(acpiphp_register_attention(&no_get), -EINVAL);
    KEXPECT_EQ(acpiphp_register_attention(&no_owner), -EINVAL);
    KEXPECT_EQ(acpiphp_unregister_attention(&info), -EINVAL, "not registered");
    KEXPECT_EQ(acpiphp_register_attention(&info), 0);
    struct acpiphp_attention_info other = info;
    KEXPECT_EQ(acpiphp_register_attention(&other), -EINVAL, "one at a time");
    KEXPECT_EQ(acpiphp_unregister_attention(&other), -EINVAL);
    KEXPECT_EQ(acpiphp_unregister_attention(&info), 0);

    KEXPECT_EQ(acpiphp_register_attention(&info), 0);
    ktest_fs::mounted_fs mnt{"/ktacpiphpsys", "sysfs"};
    KEXPECT_EQ(ktest_fs::write_text("/ktacpiphpsys/bus/pci/slots/27/attention", "1"), -ENODEV);
    KEXPECT_EQ(acpiphp_unregister_attention(&info), -EINVAL, "forgotten");
    KEXPECT_EQ(acpiphp_register_attention(&info), 0);
    KEXPECT_EQ(ops->get_attention_status(slot->hotplug, &v), -EINVAL);
    KEXPECT_EQ(acpiphp_unregister_attention(&info), -EINVAL, "forgotten");
}

namespace {

struct notify_seen {
    struct completion done;
    u32 value;
};

void record_notify(acpi_handle, u32 value, void *context)
{
    auto *r = (struct notify_seen *)context;
    r->value = value;
    complete(&r->done);
}

}  // namespace

// A bridge added into slot 0x1c: the driver's work (waited for through a
// second handler on the slot object) scans behind it and marks it a
// hot-plug bridge; its bus gets a bridge record of its own below the root
// bus's. device_del takes the bridge and its bus. Twice: the second add
// finds the slot's object without the first bridge's record.
KTEST(acpiphp, bridge_in_a_slot_comes_and_goes)
{
    acpi_handle se0 = handle_of("\\_SB.PCI0.SE0");
    if (!se0 || acpiphp_disabled)
        return;
    struct pci_bus *bus = pci_find_bus(0, 0);
    KASSERT(bus);
    struct notify_seen r;
    init_completion(&r.done);
    KASSERT(acpi_install_notify_handler(se0, ACPI_SYSTEM_NOTIFY, record_notify, &r) == AE_OK);
    for (int round = 0; round < 2; round++) {
        ask_monitor("device_add pci-bridge,id=ktacpiphpbr,chassis_nr=7,addr=0x1c");
        KEXPECT(wait_for_completion_timeout(&r.done, 60 * HZ) != 0, "no device check within a minute");
        settle();
        struct pci_dev *br = pci_get_slot(bus, PCI_DEVFN(0x1c, 0));
        KASSERT(br, "the bridge was not added (round %d)", round);
        KEXPECT(br->is_added && br->is_hotplug_bridge);
        KASSERT(br->subordinate);
        int child_nr = br->subordinate->number;
        KEXPECT(child_nr > 0 && pci_find_bus(0, child_nr) == br->subordinate);
        pci_dev_put(br);

        ask_monitor("device_del ktacpiphpbr");
        KEXPECT(wait_for_completion_timeout(&r.done, 60 * HZ) != 0, "no eject request within a minute");
        KEXPECT_EQ(r.value, (u32)ACPI_NOTIFY_EJECT_REQUEST);
        settle();
        br = pci_get_slot(bus, PCI_DEVFN(0x1c, 0));
        KEXPECT(!br, "round %d", round);
        pci_dev_put(br);
        KEXPECT(!pci_find_bus(0, child_nr));
        u32 v = 0;
        raw_pci_read(0, 0, PCI_DEVFN(0x1c, 0), PCI_VENDOR_ID, 2, &v);
        KEXPECT_EQ(v, 0xffffu);
    }
    KEXPECT_EQ(acpi_remove_notify_handler(se0, ACPI_SYSTEM_NOTIFY, record_notify), AE_OK);
}

namespace {

// \AHB0, the fake root bus's companion, and its slot objects:
//   S08 device 1: _SUN 200, _STA from \ASTA, _EJ0 counts in \AEJ1;
//   S10: an _ADR that is a string;
//   S18 device 3: _SUN a string, _STA a package while \ABAD is set (the
//   scan must see a good one to make its device object), an _EJ0 that
//   fails;
//   S20, S21, S22: functions 0-2 of device 4; _EJ0 on S21 (\AEJ4) and on
//   S22 (\AEJ5), none on S20;
//   S28: ejectable, with device number 36 (past the bus's 32; cut to a
//   devfn it is device 4).
// ANFY(path index, value) notifies S08 (0), S20 (1) or S21 (2); ABCK
// sends the host bridge \_SB.PCI0 a bus check.
alignas(4) u8 fixture_table[1024];

void counting_ej0(ktest_aml_writer &w, const char *counter)
{
    u32 m = w.method("_EJ0", 1);
    w.put(0x75);  // Increment(counter)
    w.name(counter);
    w.close(m);
}

struct acpi_table_header *build_fixture()
{
    ktest_aml_writer w = ktest_aml_begin(fixture_table, sizeof(fixture_table));
    w.name_int("ASTA", 0x0f);
    w.name_int("AEJ1", 0);
    w.name_int("AEJ4", 0);
    w.name_int("AEJ5", 0);
    w.name_int("ABAD", 0);
    u32 hb = w.device("AHB0");

    u32 at = w.device("S08");
    w.name_int("_ADR", 0x00010000);
    w.name_int("_SUN", 200);
    u32 m = w.method("_STA", 0);
    w.put(0xA4);  // Return(\ASTA)
    w.name("\\ASTA");
    w.close(m);
    counting_ej0(w, "\\AEJ1");
    w.close(at);

    at = w.device("S10");
    w.name_str("_ADR", "bad");
    counting_ej0(w, "\\AEJ1");
    w.close(at);

    at = w.device("S18");
    w.name_int("_ADR", 0x00030000);
    w.name_str("_SUN", "x");
    m = w.method("_STA", 0);
    w.put(0xA0);  // If(\ABAD) { Return(Package(1) {0x0f}) } Return(0x0f)
    u32 iff = w.open();
    w.name("\\ABAD");
    w.put(0xA4);
    w.put(0x12);
    u32 pkg = w.open();
    w.bytes(1, 0x0A, 0x0F);
    w.close(pkg);
    w.close(iff);
    w.bytes(0xA4, 0x0A, 0x0F);
    w.close(m);
    m = w.method("_EJ0", 1);
    w.bytes(0xA4, 0x83, 0x88);  // Return(DerefOf(Index(Package(1) {0}, 4)))
    w.put(0x12);
    pkg = w.open();
    w.bytes(1, 0x00);
    w.close(pkg);
    w.bytes(0x0A, 0x04, 0x00);
    w.close(m);
    w.close(at);

    at = w.device("S20");
    w.name_int("_ADR", 0x00040000);
    w.close(at);
    at = w.device("S21");
    w.name_int("_ADR", 0x00040001);
    counting_ej0(w, "\\AEJ4");
    w.close(at);
    at = w.device("S22");
    w.name_int("_ADR", 0x00040002);
    counting_ej0(w, "\\AEJ5");
    w.close(at);
    at = w.device("S28");
    w.name_int("_ADR", 0x00240000);
    counting_ej0(w, "\\AEJ1");
    w.close(at);
    w.close(hb);

    m = w.method("ASET", 2);
    w.put(0x70);  // Store(Arg0, \ASTA) Store(Arg1, \ABAD)
    w.put(0x68);
    w.name("\\ASTA");
    w.put(0x70);
    w.put(0x69);
    w.name("\\ABAD");
    w.close(m);
    m = w.method("ANFY", 2);
    const char *targets[] = {"\\AHB0.S08", "\\AHB0.S20", "\\AHB0.S21"};
    for (u32 i = 0; i < 3; i++) {
        w.put(0xA0);  // If(LEqual(Arg0, i)) { Notify(target, Arg1) }
        u32 iff = w.open();
        w.bytes(0x93, 0x68);
        w.integer(i);
        w.put(0x86);
        w.name(targets[i]);
        w.put(0x69);
        w.close(iff);
    }
    w.close(m);
    m = w.method("ABCK", 0);
    w.put(0x86);  // Notify(\_SB.PCI0, 0)
    w.name("\\_SB.PCI0");
    w.put(0x00);
    w.close(m);
    if (!w.fits())
        return nullptr;
    ktest_aml_finish(w, "ACPIPHP");
    return (struct acpi_table_header *)fixture_table;
}

// Loads and scans the table once per boot: 0 or what failed.
int fixture()
{
    static int state = 1;
    static const char *const scanned[] = {"\\AHB0"};
    if (state == 1)
        state = ktest_acpi_load_and_scan(build_fixture(), scanned);
    return state;
}

u64 aml_int(const char *path)
{
    unsigned long long v = ~0ull;
    acpi_evaluate_integer(nullptr, path, nullptr, &v);
    return v;
}

void call(const char *method, u32 argc, u32 a, u32 b = 0)
{
    union acpi_object args[2];
    args[0].type = ACPI_TYPE_INTEGER;
    args[0].integer.value = a;
    args[1].type = ACPI_TYPE_INTEGER;
    args[1].integer.value = b;
    struct acpi_object_list list = {argc, args};
    acpi_evaluate_object(nullptr, method, &list, nullptr);
}

// S08's _STA, and whether S18's returns a package.
void set_sta(u32 v, bool bad = false) { call("\\ASET", 2, v, bad); }

void notify(u32 target, u32 value)
{
    call("\\ANFY", 2, target, value);
    settle();
}

// The fake domain (its name `fd` is also the file-descriptor type's).
struct fake_domain *domain() { return fd; }

void free_domain()
{
    vfree(fd);
    fd = nullptr;
}

bool present(int slot, int fn)
{
    struct pci_dev *dev = fake_dev(0, slot, fn);
    bool added = dev && dev->is_added;
    pci_dev_put(dev);
    return added;
}

}  // namespace

// The slots below a fake root bus whose companion is \AHB0: registered
// from good objects, and the bad ones refused without harm; the core's
// operations, notifications (device check with and without new functions,
// eject request) and the removal of the bus, twice over (the second
// round finds the objects free again).
KTEST(acpiphp, slots_from_a_crafted_namespace)
{
    if (acpiphp_disabled)
        return;
    KASSERT(fixture() == 0);
    struct acpi_device *hb = adev_of("\\AHB0");
    KASSERT(hb);
    for (int round = 0; round < 2; round++) {
        KASSERT(new_domain());
        add_fn(0, 1, 0, 0x1111, 0x7a01, 0xff0000, 0);
        add_fn(0, 2, 0, 0x1111, 0x7a02, 0xff0000, 0);
        add_fn(0, 3, 0, 0x1111, 0x7a03, 0xff0000, 0);
        add_fn(0, 4, 0, 0x1111, 0x7a04, 0xff0000, 0x80);
        add_fn(0, 4, 1, 0x1111, 0x7a05, 0xff0000, 0);
        domain()->sysdata.companion = hb;
        set_sta(0x0f);
        struct pci_bus *bus = scan_fake_domain();
        KASSERT(bus, "round %d", round);
        u64 ej1 = aml_int("\\AEJ1"), ej4 = aml_int("\\AEJ4"), ej5 = aml_int("\\AEJ5");

        // Ejectable objects with a good _ADR get a core slot: S08 named by
        // _SUN, S18 (whose _SUN is a string) by the count. Device 4's first
        // object has no _EJ0: no core slot, but notifications.
        struct pci_slot *s1 = find_slot(bus, 1), *s3 = find_slot(bus, 3);
        KASSERT(s1 && s1->hotplug && s3 && s3->hotplug, "round %d", round);
        KEXPECT(!strcmp(pci_slot_name(s1), "200"));
        KEXPECT(!find_slot(bus, 2) || !find_slot(bus, 2)->hotplug, "an _ADR that is a string");
        KEXPECT(!find_slot(bus, 4) || !find_slot(bus, 4)->hotplug);
        KEXPECT(!find_slot(bus, 36), "a device number past the bus's 32");
        const struct hotplug_slot_ops *ops = s1->hotplug->ops;
        KEXPECT_EQ(slot_status(s1, ops->get_power_status), 1);
        KEXPECT_EQ(slot_status(s1, ops->get_adapter_status), 1);
        KEXPECT_EQ(slot_status(s1, ops->get_latch_status), 0);
        set_sta(0x0b);  // not shown in the user interface
        KEXPECT_EQ(slot_status(s1, ops->get_latch_status), 1);
        set_sta(0x0f);
        // A _STA that returns a package reads as no status.
        set_sta(0x0f, true);
        KEXPECT_EQ(slot_status(s3, ops->get_adapter_status), 0);
        KEXPECT_EQ(slot_status(s3, ops->get_latch_status), 1);
        set_sta(0x0f);
        KEXPECT_EQ(slot_status(s3, ops->get_adapter_status), 1);
        // No attention driver.
        KEXPECT_EQ(ops->set_attention_status(s1->hotplug, 1), -ENODEV);

        // Disabling: the function goes and _EJ0 runs; enabling brings the
        // function back without another eject. A failing _EJ0 is logged.
        KEXPECT_EQ(ops->disable_slot(s1->hotplug), 0);
        KEXPECT(!present(1, 0));
        KEXPECT_EQ(aml_int("\\AEJ1"), ej1 + 1);
        KEXPECT_EQ(slot_status(s1, ops->get_power_status), 0);
        KEXPECT_EQ(ops->enable_slot(s1->hotplug), 0);
        KEXPECT(present(1, 0));
        KEXPECT_EQ(slot_status(s1, ops->get_power_status), 1);
        KEXPECT_EQ(aml_int("\\AEJ1"), ej1 + 1);
        KEXPECT_EQ(ops->disable_slot(s3->hotplug), 0);
        KEXPECT(!present(3, 0));

        // S08 now says its device is gone (and S18 answers a package). A
        // device check on device 4 that finds nothing new leaves the rest
        // of the bridge alone.
        set_sta(0, true);
        notify(1, ACPI_NOTIFY_DEVICE_CHECK);
        KEXPECT(present(1, 0), "no re-check of the bridge");
        KEXPECT(present(4, 0) && present(4, 1));
        // An eject request on the second function: both functions go,
        // through the first _EJ0 of the slot only.
        notify(2, ACPI_NOTIFY_EJECT_REQUEST);
        KEXPECT(!present(4, 0) && !present(4, 1));
        KEXPECT_EQ(aml_int("\\AEJ4"), ej4 + 1);
        KEXPECT_EQ(aml_int("\\AEJ5"), ej5);
        // A device check that finds functions checks the whole bridge:
        // device 4 comes back and S08's device, gone by its _STA, leaves
        // without an eject; S18's slot stays off.
        notify(1, ACPI_NOTIFY_DEVICE_CHECK);
        KEXPECT(present(4, 0) && present(4, 1));
        KEXPECT(!present(1, 0));
        KEXPECT(!present(3, 0));
        KEXPECT_EQ(aml_int("\\AEJ1"), ej1 + 1);
        // Wake and unknown notifications change nothing.
        set_sta(0x0f);
        notify(0, ACPI_NOTIFY_DEVICE_WAKE);
        notify(0, 0x70);
        KEXPECT(!present(1, 0));

        domain()->sysdata.companion = nullptr;
        remove_fake_domain(bus);
        free_domain();
        // The handlers went with the bus: nothing is queued.
        notify(0, ACPI_NOTIFY_EJECT_REQUEST);
        KEXPECT_EQ(aml_int("\\AEJ1"), ej1 + 1);
    }
}

namespace {

struct power_write {
    const char *path;
    ssize_t result;
    bool done;
};

int power_write_fn(void *data)
{
    auto *w = (struct power_write *)data;
    w->result = ktest_fs::write_text(w->path, "0");
    WRITE_ONCE(w->done, true);
    return wait_for_stop();
}

// Whether some writer is inside the slot's power file.
bool power_file_in_use(struct pci_slot *slot)
{
    struct kernfs_node *kn = kernfs_find_and_get(slot->kobj.sd, "power");
    bool in_use = kn && atomic_read(&kn->active) > 0;
    kernfs_put(kn);
    return in_use;
}

}  // namespace

// The bus of a slot goes while a write to the slot's power file waits for
// the locks its removal holds: the work ejecting a bridge holds the ACPI
// scan lock and the rescan lock, a removal through a device's file the
// rescan lock only. Deregistering the slot waits for the writer to leave
// its file, so the writer must give up instead of waiting for them.
KTEST(acpiphp, power_write_while_the_bus_goes)
{
    if (acpiphp_disabled)
        return;
    KASSERT(fixture() == 0);
    struct acpi_device *hb = adev_of("\\AHB0");
    KASSERT(hb);
    ktest_fs::mounted_fs mnt{"/ktacpiphpsys", "sysfs"};
    for (int round = 0; round < 2; round++) {
        const bool scan_lock = round == 0;
        KASSERT(new_domain());
        add_fn(0, 1, 0, 0x1111, 0x7a01, 0xff0000, 0);
        domain()->sysdata.companion = hb;
        set_sta(0x0f);
        struct pci_bus *bus = scan_fake_domain();
        KASSERT(bus);
        struct pci_slot *slot = find_slot(bus, 1);
        KASSERT(slot && slot->hotplug && !strcmp(pci_slot_name(slot), "200"));
        u64 ej1 = aml_int("\\AEJ1");

        if (scan_lock)
            acpi_scan_lock_acquire();
        pci_lock_rescan_remove();
        struct power_write w = {"/ktacpiphpsys/bus/pci/slots/200/power", 0, false};
        struct task_struct *t = kthread_run(power_write_fn, &w, "kt_acpiphp_pw");
        KASSERT(!IS_ERR(t));
        KEXPECT(sleep_until([slot] { return power_file_in_use(slot); }, 60), "the write never began");
        pci_stop_root_bus(bus);
        pci_remove_root_bus(bus);
        pci_unlock_rescan_remove();
        if (scan_lock)
            acpi_scan_lock_release();
        KEXPECT(sleep_until([&w] { return READ_ONCE(w.done); }, 60), "scan lock %d", scan_lock);
        KEXPECT_EQ(w.result, (ssize_t)-ENODEV, "scan lock %d", scan_lock);
        KEXPECT_EQ(aml_int("\\AEJ1"), ej1, "no eject");
        kthread_stop(t);
        domain()->sysdata.companion = nullptr;
        free_domain();
    }
}

namespace {

struct gpe_seen_record {
    struct completion done;
};

u32 swallow_gpe(acpi_handle, u32, void *context)
{
    complete(&((struct gpe_seen_record *)context)->done);
    return ACPI_INTERRUPT_HANDLED | ACPI_REENABLE_GPE;
}

}  // namespace

// A device added while the hot-plug GPE goes to a handler of the case's
// (so no slot is notified) is found by a bus check on the host bridge:
// the scan's hot-plug work hands it to this driver, which checks the root
// bus's slots. The device then leaves through device_del's eject request.
KTEST(acpiphp, host_bridge_bus_check_finds_a_new_device)
{
    acpi_handle sd0 = handle_of("\\_SB.PCI0.SD0");
    if (!sd0 || acpiphp_disabled)
        return;
    KASSERT(fixture() == 0);
    struct pci_bus *bus = pci_find_bus(0, 0);
    KASSERT(bus);
    const unsigned int devfn = PCI_DEVFN(0x1a, 0);
    struct gpe_seen_record g;
    init_completion(&g.done);
    KASSERT(acpi_install_gpe_handler(nullptr, 1, ACPI_GPE_EDGE_TRIGGERED, swallow_gpe, &g) == AE_OK);
    KEXPECT_EQ(acpi_enable_gpe(nullptr, 1), AE_OK);
    ask_monitor("device_add pci-testdev,id=ktacpiphpbc,addr=0x1a");
    KEXPECT(wait_for_completion_timeout(&g.done, 60 * HZ) != 0, "no GPE within a minute");
    settle();
    struct pci_dev *dev = pci_get_slot(bus, devfn);
    KEXPECT(!dev, "added without a notification");
    pci_dev_put(dev);
    KEXPECT_EQ(acpi_disable_gpe(nullptr, 1), AE_OK);
    KEXPECT_EQ(acpi_remove_gpe_handler(nullptr, 1, swallow_gpe), AE_OK);

    call("\\ABCK", 0, 0);
    settle();
    dev = pci_get_slot(bus, devfn);
    KEXPECT(dev && dev->is_added, "not found by the bus check");
    pci_dev_put(dev);

    struct notify_seen r;
    init_completion(&r.done);
    r.value = ~0u;
    KASSERT(acpi_install_notify_handler(sd0, ACPI_SYSTEM_NOTIFY, record_notify, &r) == AE_OK);
    ask_monitor("device_del ktacpiphpbc");
    // The firmware may first repeat the device check the case's handler
    // kept from it.
    while (r.value != ACPI_NOTIFY_EJECT_REQUEST && wait_for_completion_timeout(&r.done, 60 * HZ))
        ;
    KEXPECT_EQ(r.value, (u32)ACPI_NOTIFY_EJECT_REQUEST);
    settle();
    dev = pci_get_slot(bus, devfn);
    KEXPECT(!dev);
    pci_dev_put(dev);
    u32 v = 0;
    raw_pci_read(0, 0, devfn, PCI_VENDOR_ID, 2, &v);
    KEXPECT_EQ(v, 0xffffu);
    KEXPECT_EQ(acpi_remove_notify_handler(sd0, ACPI_SYSTEM_NOTIFY, record_notify), AE_OK);
}
