// Events, notifications and hot-plug on the booted machine's namespace
// with a fixture table loaded at run time: its GPE methods matched and
// enabled, Notify reaching the device's and the root's handlers, the scan's
// hot-plug handling of a scan handler's object (device check, eject request,
// bus check, the "eject" file and the profile's "enabled" switch), and the
// deletion of device objects whose namespace objects go away.
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <acpi/acpi_bus.h>
#include <acpi/achware.h>
#include <acpi/acpiosxf.h>
#include <tovra/ktest_fs.h>
#include <tovra/platform_device.h>
#include <tovra/workqueue.h>
#include "acpica/aml.h"
#include "ktest_aml.h"
#include "ktest_acpi.h"


namespace {

// The fixture's GPE methods: numbers no QEMU machine raises.
constexpr u32 LEVEL_GPE = 0x0C, EDGE_GPE = 0x0D;

// Scope(\_SB) {
//   Device(HTP0) { Name(_HID, "TWQT0001") Name(PRES, 0x0F) Name(EJC, 0)
//     Name(LCK, 2) Method(_STA) { Return(PRES) }
//     Method(_EJ0, 1) { Increment(EJC) Store(0, PRES) }
//     Method(_LCK, 1) { Store(Arg0, LCK) } Method(SETP, 1) { Store(Arg0, PRES) }
//     Device(CHLD) { Name(_ADR, 0) } }
//   Device(HTP1) { Name(_HID, "TWQT0002") }
//   Device(HTP2) { Name(_HID, "TWQT0003") Device(CHLD) { Name(_ADR, 1) } }
//   Method(NTF0, 1) { Notify(HTP0, Arg0) } Method(NTF1, 1) { Notify(HTP1, Arg0) } }
// Scope(\_GPE) { Method(_L0C) {} Method(_E0D) {} }
u8 fixture_table[1024];

// Opcodes the fixture uses.
enum : u8 { ZERO = 0x00, STORE = 0x70, INCREMENT = 0x75, NOTIFY = 0x86, RETURN = 0xA4, ARG0 = 0x68 };

u32 build_fixture()
{
    ktest_aml_writer w = ktest_aml_begin(fixture_table, sizeof(fixture_table));
    u32 sb = w.scope("\\_SB");
    u32 dev = w.device("HTP0");
    w.name_str("_HID", "TWQT0001");
    w.name_int("PRES", 0x0F);
    w.name_int("EJC", 0);
    w.name_int("LCK", 2);
    u32 m = w.method("_STA", 0);
    w.put(RETURN);
    w.name("PRES");
    w.close(m);
    m = w.method("_EJ0", 1);
    w.put(INCREMENT);
    w.name("EJC");
    w.bytes(STORE, ZERO);
    w.name("PRES");
    w.close(m);
    m = w.method("_LCK", 1);
    w.bytes(STORE, ARG0);
    w.name("LCK");
    w.close(m);
    m = w.method("SETP", 1);
    w.bytes(STORE, ARG0);
    w.name("PRES");
    w.close(m);
    u32 child = w.device("CHLD");
    w.name_int("_ADR", 0);
    w.close(child);
    w.close(dev);
    dev = w.device("HTP1");
    w.name_str("_HID", "TWQT0002");
    w.close(dev);
    dev = w.device("HTP2");
    w.name_str("_HID", "TWQT0003");
    child = w.device("CHLD");
    w.name_int("_ADR", 1);
    w.close(child);
    w.close(dev);
    static const char *const targets[] = {"HTP0", "HTP1"};
    for (const char *target : targets) {
        char name[5] = "NTF0";
        name[3] = target[3];
        m = w.method(name, 1);
        w.put(NOTIFY);
        w.name(target);
        w.put(ARG0);
        w.close(m);
    }
    w.close(sb);
    u32 gpe = w.scope("\\_GPE");
    m = w.method("_L0C", 0);
    w.close(m);
    m = w.method("_E0D", 0);
    w.close(m);
    w.close(gpe);
    if (!w.fits())
        return 0;
    ktest_aml_finish(w, "HOTPLUG");
    return w.n;
}

// The device objects of a fixture object and everything below it.
struct acpi_device *scan(const char *path)
{
    acpi_handle h = handle_of(path);
    struct acpi_device *adev = nullptr;
    acpi_scan_lock_acquire();
    if (h && !acpi_bus_scan(h))
        acpi_bus_get_device(h, &adev);
    acpi_scan_lock_release();
    return adev;
}

bool register_hotplug_handler();

// The fixture is loaded once per boot, by the first case that needs it,
// and its devices get their objects as a firmware's bus check would give
// them (other suites compare every namespace device with its object).
bool fixture_loaded()
{
    static int state;  // 0 not tried, 1 loaded, -1 failed
    if (!state) {
        // Its hot-plug object needs the handler before it is scanned.
        u32 len = register_hotplug_handler() ? build_fixture() : 0;
        state = len && acpi_load_table((struct acpi_table_header *)fixture_table) == AE_OK ? 1 : -1;
        static const char *const devices[] = {"\\_SB.HTP0", "\\_SB.HTP1", "\\_SB.HTP2"};
        for (const char *d : devices)
            if (state > 0 && !scan(d))
                state = -1;
    }
    return state > 0;
}

const acpi_event_status ON = ACPI_EVENT_FLAG_ENABLED | ACPI_EVENT_FLAG_HAS_HANDLER;

// The notify and general work queued so far has run: on the ACPI queues,
// or on the system queue that takes their work before bus start-up made
// them.
void wait_acpi_work()
{
    acpi_os_wait_events_complete();
    if (!kacpi_notify_wq)
        flush_workqueue(system_wq);
}

}  // namespace

// A table loaded at run time brings its _Lxx/_Exx methods to their GPEs,
// enabled at once since start-up already enabled the others.
KTEST(acpi_hotplug, gpe_methods_of_a_loaded_table)
{
    if (acpi_disabled)
        return;
    KASSERT(fixture_loaded(), "the fixture table loads and its devices get objects");
    KASSERT(acpi_current_gpe_count > EDGE_GPE);
    static const u32 gpes[] = {LEVEL_GPE, EDGE_GPE};
    for (u32 gpe : gpes) {
        acpi_event_status st = 0;
        KEXPECT_EQ(acpi_get_gpe_status(nullptr, gpe, &st), AE_OK);
        KEXPECT_EQ(st & ON, ON, "GPE %02X", gpe);
        // Off again: nothing raises these on QEMU's machines.
        KEXPECT_EQ(acpi_disable_gpe(nullptr, gpe), AE_OK);
        KEXPECT_EQ(acpi_get_gpe_status(nullptr, gpe, &st), AE_OK);
        KEXPECT_EQ(st & ON, ACPI_EVENT_FLAG_HAS_HANDLER, "GPE %02X", gpe);
    }
    // The machine's own PCI hot-plug method (both machines have _E01).
    acpi_event_status st = 0;
    KEXPECT_EQ(acpi_get_gpe_status(nullptr, 1, &st), AE_OK);
    KEXPECT_EQ(st & ON, ON);
}

namespace {

struct notify_record {
    u32 values[8];
    int count;
};
notify_record driver_seen;

int probe_add(struct acpi_device *) { return 0; }
int probe_remove(struct acpi_device *) { return 0; }

void driver_notify(struct acpi_device *, u32 event)
{
    if (driver_seen.count < 8)
        driver_seen.values[driver_seen.count] = event;
    driver_seen.count++;
}

const struct acpi_device_id notify_ids[] = {{"TWQT0002", 0}, {"", 0}};

struct acpi_driver notify_driver = {
    .name = "ktest_notify",
    .class_name = "ktest",
    .ids = notify_ids,
    .flags = ACPI_DRIVER_ALL_NOTIFY_EVENTS,
    .ops = {.add = probe_add, .remove = probe_remove, .notify = driver_notify},
    .drv = {},
    .owner = nullptr,
};

}  // namespace

// Notify from AML: device notifications (0x80 and up) reach the bound
// driver through its device handler; system ones (below 0x80) through the
// root's handler, only for a driver that asked for all of them.
KTEST(acpi_hotplug, notify_reaches_driver_through_device_and_root_handlers)
{
    if (acpi_disabled)
        return;
    KASSERT(fixture_loaded(), "the fixture table loads and its devices get objects");
    KASSERT(acpi_bus_register_driver(&notify_driver) == 0);
    struct acpi_device *adev = scan("\\_SB.HTP1");
    KASSERT(adev);
    KEXPECT(adev->driver == &notify_driver);
    struct {
        unsigned int flags;
        u32 value;
        bool delivered;
    } cases[] = {
        {ACPI_DRIVER_ALL_NOTIFY_EVENTS, 0x80, true},
        {ACPI_DRIVER_ALL_NOTIFY_EVENTS, ACPI_NOTIFY_DEVICE_CHECK, true},
        {ACPI_DRIVER_ALL_NOTIFY_EVENTS, ACPI_NOTIFY_EJECT_REQUEST, true},
        {0, 0x81, true},
        {0, ACPI_NOTIFY_DEVICE_CHECK, false},
    };
    for (auto &c : cases) {
        notify_driver.flags = c.flags;
        driver_seen = {};
        KEXPECT_EQ(acpi_execute_simple_method(nullptr, "\\_SB.NTF1", c.value), AE_OK);
        // The handlers run on the notify queue.
        wait_acpi_work();
        KEXPECT_EQ(driver_seen.count, (c.delivered ? 1 : 0), "value %#x flags %u", c.value, c.flags);
        if (c.delivered)
            KEXPECT_EQ(driver_seen.values[0], c.value);
    }
    notify_driver.flags = ACPI_DRIVER_ALL_NOTIFY_EVENTS;
    acpi_bus_unregister_driver(&notify_driver);
    KEXPECT(!adev->driver);
}

namespace {

// The scan handler of the fixture's "TWQT0001" with a hot-plug profile.
struct handler_record {
    int attached, detached;
} hp_seen;

int hp_attach(struct acpi_device *, const struct acpi_device_id *)
{
    hp_seen.attached++;
    return 1;
}

void hp_detach(struct acpi_device *)
{
    hp_seen.detached++;
}

const struct acpi_device_id hp_ids[] = {{"TWQT0001", 0}, {"", 0}};

struct acpi_scan_handler hp_handler = {
    .ids = hp_ids,
    .list_node = {},
    .attach = hp_attach,
    .detach = hp_detach,
    .hotplug = {},
};

bool register_hotplug_handler()
{
    return !acpi_scan_add_handler_with_hotplug(&hp_handler, "ktest_hotplug");
}

u64 fixture_int(const char *path)
{
    unsigned long long v = ~0ull;
    acpi_evaluate_integer(nullptr, path, nullptr, &v);
    return v;
}

// A notification as the firmware sends it, and the work it queued done.
void notify_and_wait(u32 value)
{
    acpi_execute_simple_method(nullptr, "\\_SB.NTF0", value);
    acpi_os_wait_events_complete();
    flush_workqueue(kacpi_hotplug_wq);
}

constexpr const char *MNT = "/ktacpihp";

ssize_t sysfs_write(const char *file, const char *text)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", MNT, file);
    return ktest_fs::path_io(path, O_WRONLY, const_cast<char *>(text), strlen(text));
}

ssize_t sysfs_read(const char *file, char *buf, size_t size)
{
    char path[128];
    snprintf(path, sizeof(path), "%s/%s", MNT, file);
    ssize_t r = ktest_fs::path_io(path, O_RDONLY, buf, size - 1);
    buf[r > 0 ? r : 0] = 0;
    return r;
}

}  // namespace

// The scan's hot-plug handling of an object a scan handler claims: a
// device check of an attached object changes nothing, an eject request
// is refused while the profile is disabled and otherwise trims the object,
// unlocks and ejects it; a device check brings it back, a bus check of a
// device gone trims it. The same through the "eject" file and the
// profile's "enabled" switch.
KTEST(acpi_hotplug, scan_handler_objects_follow_the_firmware)
{
    if (!fixture_loaded())
        return;
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    struct acpi_device *adev = scan("\\_SB.HTP0");
    KASSERT(adev);
    KEXPECT(adev->handler == &hp_handler);
    KEXPECT_EQ(hp_seen.attached, 1);
    KEXPECT(adev->flags.ejectable && adev->flags.visited);
    struct acpi_device *child = list_first_entry_or_null(&adev->children, struct acpi_device, node);
    KASSERT(child);
    KEXPECT(child->flags.visited);

    // Already enumerated: nothing changes.
    notify_and_wait(ACPI_NOTIFY_DEVICE_CHECK);
    KEXPECT_EQ(hp_seen.attached, 1);
    KEXPECT(adev->handler == &hp_handler);

    // The profile starts disabled: an eject request does nothing, the
    // "eject" file refuses.
    char buf[16];
    KEXPECT_EQ(sysfs_read("firmware/acpi/hotplug/ktest_hotplug/enabled", buf, sizeof(buf)), 2);
    KEXPECT_EQ(strcmp(buf, "0\n"), 0);
    notify_and_wait(ACPI_NOTIFY_EJECT_REQUEST);
    KEXPECT_EQ(fixture_int("\\_SB.HTP0.EJC"), 0u);
    KEXPECT_EQ(hp_seen.detached, 0);
    KEXPECT_EQ(sysfs_write("bus/acpi/devices/TWQT0001:00/eject", "1"), -ENODEV);
    KEXPECT_EQ(sysfs_write("bus/acpi/devices/TWQT0001:00/eject", "0"), -EINVAL);
    KEXPECT_EQ(sysfs_write("firmware/acpi/hotplug/ktest_hotplug/enabled", "2"), -EINVAL);
    KEXPECT_EQ(sysfs_write("firmware/acpi/hotplug/ktest_hotplug/enabled", "1\n"), 2);
    KEXPECT(hp_handler.hotplug.enabled);

    // Eject request: trimmed (children first), unlocked, ejected.
    notify_and_wait(ACPI_NOTIFY_EJECT_REQUEST);
    KEXPECT_EQ(hp_seen.detached, 1);
    KEXPECT(!adev->handler);
    KEXPECT(!adev->flags.visited && !child->flags.visited);
    KEXPECT_EQ(fixture_int("\\_SB.HTP0.LCK"), 0u);
    KEXPECT_EQ(fixture_int("\\_SB.HTP0.EJC"), 1u);

    // Back in the slot: a device check attaches it again.
    KEXPECT_EQ(acpi_execute_simple_method(nullptr, "\\_SB.HTP0.SETP", 0x0F), AE_OK);
    notify_and_wait(ACPI_NOTIFY_DEVICE_CHECK);
    KEXPECT_EQ(hp_seen.attached, 2);
    KEXPECT(adev->handler == &hp_handler && child->flags.visited);

    // The "eject" file, now that the profile allows it.
    KEXPECT_EQ(sysfs_write("bus/acpi/devices/TWQT0001:00/eject", "1\n"), 2);
    flush_workqueue(kacpi_hotplug_wq);
    KEXPECT_EQ(fixture_int("\\_SB.HTP0.EJC"), 2u);
    KEXPECT_EQ(hp_seen.detached, 2);

    // Gone from the slot while attached: a bus check trims it.
    KEXPECT_EQ(acpi_execute_simple_method(nullptr, "\\_SB.HTP0.SETP", 0x0F), AE_OK);
    notify_and_wait(ACPI_NOTIFY_DEVICE_CHECK);
    KEXPECT_EQ(hp_seen.attached, 3);
    KEXPECT_EQ(acpi_execute_simple_method(nullptr, "\\_SB.HTP0.SETP", 0), AE_OK);
    notify_and_wait(ACPI_NOTIFY_BUS_CHECK);
    KEXPECT_EQ(hp_seen.detached, 3);
    KEXPECT(!adev->handler && !adev->flags.visited);

    acpi_scan_hotplug_enabled(&hp_handler.hotplug, false);
}

namespace {

int removed_order[4];
int removed;

// The child's own release, called through a wrapper that notes whether
// the object's physical-node lock was still held (an object freed under
// its own lock is kept, so that the case can go on).
void (*child_release)(struct device *);
int child_released_unlocked, child_released_locked;

void note_child_release(struct device *dev)
{
    if (mutex_is_locked(&to_acpi_device(dev)->physical_node_lock)) {
        child_released_locked++;
        return;
    }
    child_released_unlocked++;
    child_release(dev);
}

void record_remove(struct acpi_device *adev)
{
    if (removed < 4)
        removed_order[removed] = (int)adev->pnp.bus_address;
    removed++;
}

}  // namespace

// A profile whose directory cannot be made (its name is taken) keeps
// nothing: its object is released, with the name it was given.
KTEST(acpi_hotplug, a_profile_that_cannot_be_added_keeps_nothing)
{
    ktest_fs::mounted_fs mnt{MNT, "sysfs"};
    char buf[16];
    KASSERT(sysfs_read("firmware/acpi/hotplug/force_remove", buf, sizeof(buf)) == 2,
            "no hotplug directory");
    // The duplicate name is reported by the directory and by the object.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    static struct acpi_hotplug_profile taken;
    acpi_sysfs_add_hotplug_profile(&taken, "force_remove");
    KEXPECT(!taken.kobj.state_in_sysfs);
    KEXPECT_EQ(kref_read(&taken.kobj.kref), 0u, "the object is released");
}

// A namespace object that goes away (as a table unload would take it)
// takes its device object and those below it: off the parent's list and
// out of sysfs, the objects' own remove calls run (the child's first),
// and hot-plug work still queued for them does nothing. A physical device
// bound to the child holds it until the device itself goes, and the last
// reference is let go outside the child's lock.
KTEST(acpi_hotplug, deleted_namespace_objects_take_their_device_objects)
{
    if (!fixture_loaded())
        return;
    struct acpi_device *adev = scan("\\_SB.HTP2");
    KASSERT(adev);
    struct acpi_device *child = list_first_entry_or_null(&adev->children, struct acpi_device, node);
    KASSERT(child);
    struct platform_device *phys = platform_device_register_simple("ktacpiphys", -1, nullptr, 0);
    KASSERT(!IS_ERR(phys));
    KEXPECT_EQ(acpi_bind_one(&phys->dev, child), 0);
    child_release = child->dev.release;
    child->dev.release = note_child_release;
    child_released_unlocked = child_released_locked = 0;
    struct acpi_device *parent = adev->parent;
    KASSERT(parent);
    adev->pnp.bus_address = 0x100;
    adev->remove = record_remove;
    child->remove = record_remove;
    removed = 0;
    get_device(&adev->dev);
    get_device(&child->dev);
    // Queued before the deletion, run after it.
    get_device(&adev->dev);
    KEXPECT_EQ(acpi_hotplug_execute(acpi_device_hotplug, adev, ACPI_NOTIFY_EJECT_REQUEST), AE_OK);

    aml::interp_lock();
    aml::ns_delete(aml::ns_from_handle(adev->handle));
    aml::interp_unlock();
    flush_workqueue(kacpi_hotplug_wq);

    KEXPECT_EQ(removed, 2);
    KEXPECT_EQ(removed_order[0], 1);
    KEXPECT_EQ(removed_order[1], 0x100);
    KEXPECT(!adev->dev.kobj.state_in_sysfs);
    KEXPECT(!child->dev.kobj.state_in_sysfs);
    struct acpi_device *c;
    bool listed = false;
    list_for_each_entry(c, &parent->children, node)
        listed = listed || c == adev;
    KEXPECT(!listed);
    KEXPECT_EQ(acpi_get_handle(nullptr, "\\_SB.HTP2", (acpi_handle *)&c), AE_NOT_FOUND);
    put_device(&child->dev);
    put_device(&adev->dev);
    KEXPECT(ACPI_COMPANION(&phys->dev) == child);
    KEXPECT_EQ(child_released_unlocked + child_released_locked, 0);
    platform_device_unregister(phys);
    KEXPECT_EQ(child_released_locked, 0);
    KEXPECT_EQ(child_released_unlocked, 1);
}
