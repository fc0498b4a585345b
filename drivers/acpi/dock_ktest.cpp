// Docking stations against a table of our own: QEMU has none. The table
// holds a dock (whose _DCK, _LCK and _EJ0 record the order they ran in and
// whose _STA follows them), a device that ejects with it (_EJD), an ATA
// bay and a battery bay. Notifications go through AML's Notify and the
// hot-plug queue as the firmware's would; the change events are read from
// the uevent netlink socket and the files through a sysfs mount.
#include <acpi/acpi_bus.h>
#include <acpi/acpiosxf.h>
#include <tovra/acpi_dock.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/net.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/socket.h>
#include <tovra/string.h>
#include <tovra/uio.h>
#include <tovra/workqueue.h>
#include <uapi/tovra/netlink.h>
#include "ktest_aml.h"
#include "ktest_acpi.h"

namespace {

u8 ssdt[1024];
bool fixture_loaded;
acpi_handle dck0, dep0, bay0, bat0;
struct dock_station *dock, *bay, *battery;

// Store(Or(ShiftLeft(log, 4), code), log): code is a byte, or Subtract(k,
// Arg0) when k is given.
void log_call(ktest_aml_writer &w, const char *log, u8 code, u8 minus_arg_from)
{
    w.bytes(0x70, 0x7D, 0x79);
    w.seg(log);
    w.bytes(0x0A, 0x04, 0x00);
    if (minus_arg_from)
        w.bytes(0x74, 0x0A, minus_arg_from, 0x68, 0x00);
    else
        w.bytes(0x0A, code);
    w.put(0x00);
    w.seg(log);
}

void notify_method(ktest_aml_writer &w, const char *dev)
{
    u32 m = w.method("NTFY", 1);
    w.put(0x86);
    w.root_path("_SB_", dev);
    w.put(0x68);
    w.close(m);
}

// Codes in LOG_: _DCK(1) 1, _DCK(0) 2, _LCK(1) 3, _LCK(0) 4, _EJ0 5, one
// hex digit per call, the latest lowest.
bool build_ssdt()
{
    ktest_aml_writer w = ktest_aml_begin(ssdt, sizeof(ssdt));
    w.put(0x10);
    u32 scope = w.open();
    w.bytes('\\');
    w.seg("_SB_");

    u32 d = w.device("DCK0");
    w.name_str("_HID", "PNP0C15");
    w.name_int("_UID", 0x1234);
    w.name_int("PRES", 1);
    w.name_int("LOG_", 0);
    u32 m = w.method("_STA", 0);
    w.put(0xA4);
    w.seg("PRES");
    w.close(m);
    // _DCK(Arg0): logs, and the station is there as Arg0 says.
    m = w.method("_DCK", 1);
    log_call(w, "LOG_", 0, 2);
    w.put(0x70);
    w.put(0x68);
    w.seg("PRES");
    w.bytes(0xA4, 0x01);
    w.close(m);
    m = w.method("_LCK", 1);
    log_call(w, "LOG_", 0, 4);
    w.close(m);
    m = w.method("_EJ0", 1);
    log_call(w, "LOG_", 5, 0);
    w.bytes(0x70, 0x00);
    w.seg("PRES");
    w.close(m);
    // The laptop pulled off without asking.
    m = w.method("PULL", 0);
    w.bytes(0x70, 0x00);
    w.seg("PRES");
    w.close(m);
    notify_method(w, "DCK0");
    w.close(d);

    d = w.device("DEP0");
    w.name_str("_HID", "TVRA001");
    w.name_str("_EJD", "\\_SB.DCK0");
    m = w.method("_STA", 0);
    w.bytes(0xA4, '\\', 0x2F, 3);
    w.seg("_SB_");
    w.seg("DCK0");
    w.seg("PRES");
    w.close(m);
    w.close(d);

    d = w.device("BAY0");
    w.name_str("_HID", "TVRA002");
    w.name_int("BPRS", 1);
    w.name_int("BLOG", 0);
    m = w.method("_STA", 0);
    w.put(0xA4);
    w.seg("BPRS");
    w.close(m);
    m = w.method("_GTF", 0);
    w.bytes(0xA4, 0x00);
    w.close(m);
    m = w.method("_EJ0", 1);
    log_call(w, "BLOG", 5, 0);
    w.bytes(0x70, 0x00);
    w.seg("BPRS");
    w.close(m);
    notify_method(w, "BAY0");
    w.close(d);

    d = w.device("BAT0");
    w.name_str("_HID", "PNP0C0A");
    m = w.method("_EJ0", 1);
    w.close(m);
    w.close(d);

    w.close(scope);
    ktest_aml_finish(w, "DOCKTEST");
    return w.fits();
}

bool fixture(struct ktest *__kt)
{
    if (acpi_disabled)
        return false;
    if (!fixture_loaded) {
        fixture_loaded = true;
        KEXPECT(build_ssdt());
        KEXPECT_EQ(acpi_load_table((struct acpi_table_header *)ssdt), (acpi_status)AE_OK);
        dck0 = handle_of("\\_SB.DCK0");
        dep0 = handle_of("\\_SB.DEP0");
        bay0 = handle_of("\\_SB.BAY0");
        bat0 = handle_of("\\_SB.BAT0");
        KEXPECT(dck0 && dep0 && bay0 && bat0, "the table's objects");
        if (!dck0 || !dep0 || !bay0 || !bat0)
            return false;
        acpi_scan_lock_acquire();
        const acpi_handle all[] = {dck0, dep0, bay0, bat0};
        for (acpi_handle h : all)
            KEXPECT_EQ(acpi_bus_scan(h), 0);
        acpi_scan_lock_release();
        // As the start-up search makes them.
        const acpi_handle stations[] = {dck0, bay0, bat0};
        for (acpi_handle h : stations)
            KEXPECT_EQ(dock_add(h), 0);
        dock = acpi_find_dock_station(dck0);
        bay = acpi_find_dock_station(bay0);
        battery = acpi_find_dock_station(bat0);
    }
    return dock && bay && battery;
}

u64 read_log(acpi_handle h, const char *name)
{
    unsigned long long v = ~0ull;
    acpi_evaluate_integer(h, name, nullptr, &v);
    return v;
}

// Notify(station, event) from AML, then everything it queued done.
void notify(acpi_handle station, u32 event)
{
    union acpi_object arg;
    arg.integer.type = ACPI_TYPE_INTEGER;
    arg.integer.value = event;
    struct acpi_object_list args = {1, &arg};
    acpi_evaluate_object(station, "NTFY", &args, nullptr);
    // The notify work queues the station's work on the hot-plug queue.
    acpi_os_wait_events_complete();
    flush_workqueue(kacpi_hotplug_wq);
}

bool enumerated(acpi_handle h)
{
    struct acpi_device *adev = nullptr;
    return !acpi_bus_get_device(h, &adev) && adev->flags.initialized && adev->flags.visited;
}

// The uevent netlink group, read without waiting.
class uevent_listener {
public:
    uevent_listener()
    {
        if (sock_create_kern(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, &sock_))
            sock_ = nullptr;
        struct sockaddr_nl addr = {AF_NETLINK, 0, 0, 1};
        if (sock_ && kernel_bind(sock_, (struct sockaddr *)&addr, sizeof(addr))) {
            sock_release(sock_);
            sock_ = nullptr;
        }
    }
    ~uevent_listener()
    {
        if (sock_)
            sock_release(sock_);
    }
    bool ok() const { return sock_ != nullptr; }
    // The "EVENT=" values of the change events of `devpath` received so
    // far, in order, as "dock undock ...".
    const char *events(const char *devpath)
    {
        for (;;) {
            struct kvec vec = {buf_, sizeof(buf_) - 1};
            struct msghdr msg = {};
            int n = kernel_recvmsg(sock_, &msg, &vec, 1, sizeof(buf_) - 1, MSG_DONTWAIT);
            if (n <= 0)
                break;
            buf_[n] = 0;
            bool change = false, mine = false;
            const char *event = nullptr;
            for (int i = 0; i < n; i += (int)strlen(buf_ + i) + 1) {
                const char *v = buf_ + i;
                if (!strcmp(v, "ACTION=change"))
                    change = true;
                else if (!strncmp(v, "DEVPATH=", 8) && !strcmp(v + 8, devpath))
                    mine = true;
                else if (!strncmp(v, "EVENT=", 6))
                    event = v + 6;
            }
            if (change && mine && event) {
                size_t len = strlen(seen_);
                snprintf(seen_ + len, sizeof(seen_) - len, "%s%s", len ? " " : "", event);
            }
        }
        return seen_;
    }
    // Forgets what came so far, read or not.
    void clear()
    {
        events("");
        seen_[0] = 0;
    }

private:
    struct socket *sock_ = nullptr;
    static char buf_[1024];     // scratch of one call, off the stack
    char seen_[256] = {};
};
char uevent_listener::buf_[1024];

// What the registrant of the dependent device saw, in order.
char trace[256];
int releases;
bool unregister_in_handler;

void trace_add(const char *what, u32 event)
{
    size_t len = strlen(trace);
    snprintf(trace + len, sizeof(trace) - len, "%s%s%u", len ? " " : "", what, event);
}

void dep_fixup(acpi_handle h, u32 event, void *)
{
    trace_add(h == dep0 ? "F" : "f?", event);
}

void dep_handler(acpi_handle h, u32 event, void *)
{
    trace_add(h == dep0 ? "H" : "h?", event);
    // Gone while in flight: released only when the callback is done.
    if (unregister_in_handler) {
        unregister_in_handler = false;
        unregister_hotplug_dock_device(dep0);
        trace_add(releases ? "released-early" : "kept", 0);
    }
}

void dep_uevent(acpi_handle h, u32 event, void *)
{
    trace_add(h == dep0 ? "U" : "u?", event);
}

void dep_init(void *)
{
    trace_add("init", 0);
}

void dep_release(void *)
{
    releases++;
}

const struct acpi_dock_ops dep_ops = {.fixup = dep_fixup, .handler = dep_handler, .uevent = dep_uevent};
int dep_context;

struct sysfs_view {
    ktest_fs::mounted_fs sys{"/ktdock", "sysfs"};
    char buf[64];
    const char *read(struct dock_station *ds, const char *file)
    {
        char path[96];
        snprintf(path, sizeof(path), "/ktdock/devices/platform/%s/%s",
                 dev_name(&ds->dock_device->dev), file);
        memset(buf, 0, sizeof(buf));
        if (ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1) < 0)
            strcpy(buf, "<error>");
        return buf;
    }
    ssize_t write(struct dock_station *ds, const char *file, const char *text)
    {
        char path[96];
        snprintf(path, sizeof(path), "/ktdock/devices/platform/%s/%s",
                 dev_name(&ds->dock_device->dev), file);
        return ktest_fs::path_io(path, O_WRONLY, const_cast<char *>(text), strlen(text));
    }
};

// A station whose last dock is long past.
void not_recent(struct dock_station *ds)
{
    ds->last_dock_time = jiffies - HZ;
}

}  // namespace

// The three kinds of station, their files, and who depends on whom.
KTEST(acpi_dock, stations_and_their_files)
{
    if (!fixture(__kt))
        return;
    KEXPECT_EQ(dock->flags, (u32)DOCK_IS_DOCK);
    KEXPECT_EQ(bay->flags, (u32)DOCK_IS_ATA);
    KEXPECT_EQ(battery->flags, (u32)DOCK_IS_BAT);
    sysfs_view v;
    KASSERT(!v.sys.err, "sysfs mount: %d", v.sys.err);
    const struct {
        struct dock_station *ds;
        const char *file;
        const char *want;
    } files[] = {
        {dock, "type", "dock_station\n"}, {bay, "type", "ata_bay\n"},
        {battery, "type", "battery_bay\n"}, {dock, "uid", "1234\n"},
        {bay, "uid", ""},                   {dock, "flags", "16\n"},
        {bay, "flags", "32\n"},             {dock, "docked", "1\n"},
    };
    for (const auto &f : files)
        KEXPECT(!strcmp(v.read(f.ds, f.file), f.want), "%s/%s: %s", dev_name(&f.ds->dock_device->dev),
                f.file, v.buf);
    // The dependent device first, then the station itself.
    const acpi_handle want[] = {dep0, dck0};
    int i = 0;
    struct dock_dependent_device *dd;
    list_for_each_entry(dd, &dock->dependent_devices, list) {
        KEXPECT(i < 2 && dd->handle == want[i], "entry %d", i);
        i++;
    }
    KEXPECT_EQ(i, 2);
    KEXPECT_EQ(is_dock_device(dck0), 1);
    KEXPECT_EQ(is_dock_device(dep0), 1);
    KEXPECT_EQ(is_dock_device(bay0), 1);
    KEXPECT_EQ(is_dock_device(handle_of("\\_SB")), 0);
}

// Registration: one per dependent device and station; a NULL context or
// a second registration is refused with a warning; the release runs when
// the last reference goes.
KTEST(acpi_dock, registrations)
{
    if (!fixture(__kt))
        return;
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    KEXPECT_EQ(register_hotplug_dock_device(dep0, &dep_ops, nullptr, nullptr, nullptr), -EINVAL);
    trace[0] = 0;
    releases = 0;
    KEXPECT_EQ(register_hotplug_dock_device(dep0, &dep_ops, &dep_context, dep_init, dep_release), 0);
    KEXPECT_EQ(register_hotplug_dock_device(dep0, &dep_ops, &dep_context, dep_init, dep_release), -EINVAL);
    KEXPECT(!strcmp(trace, "init0"), "%s", trace);
    // Not a dependent device of any station.
    KEXPECT_EQ(register_hotplug_dock_device(handle_of("\\_SB"), &dep_ops, &dep_context, nullptr,
                                            nullptr),
               -EINVAL);
    unregister_hotplug_dock_device(dep0);
    KEXPECT_EQ(releases, 1);
    struct dock_dependent_device *dd;
    list_for_each_entry(dd, &dock->dependent_devices, list)
        KEXPECT(!dd->hp_context && !dd->hp_ops && !dd->hp_refcount, "a registration is left");
}

// Undock on the firmware's request and dock again: the firmware's methods
// in their order, the callbacks around them, the change events, and the
// device objects trimmed and scanned back.
KTEST(acpi_dock, undock_and_dock)
{
    if (!fixture(__kt))
        return;
    uevent_listener ue;
    KASSERT(ue.ok());
    char path[48];
    snprintf(path, sizeof(path), "/devices/platform/%s", dev_name(&dock->dock_device->dev));
    trace[0] = 0;
    releases = 0;
    KASSERT(register_hotplug_dock_device(dep0, &dep_ops, &dep_context, dep_init, dep_release) == 0);
    not_recent(dock);
    immediate_undock = true;
    const u64 log0 = read_log(dck0, "LOG_");

    // Ejected at once: the callbacks hear it first, the objects go, then
    // _DCK(0), _LCK(0), _EJ0.
    unregister_in_handler = true;
    notify(dck0, ACPI_NOTIFY_EJECT_REQUEST);
    KEXPECT_EQ(read_log(dck0, "LOG_"), (log0 << 12) | 0x245);
    KEXPECT(!strcmp(trace, "init0 U3 H3 kept0"), "%s", trace);
    KEXPECT_EQ(releases, 1, "released when the handler returned");
    KEXPECT(!strcmp(ue.events(path), "undock"), "%s", ue.events(path));
    KEXPECT(!enumerated(dck0) && !enumerated(dep0));
    KEXPECT_EQ(dock->flags, (u32)DOCK_IS_DOCK);

    // A bus check docks: _DCK(1), the devices scanned, the event, _LCK(1).
    trace[0] = 0;
    KASSERT(register_hotplug_dock_device(dep0, &dep_ops, &dep_context, nullptr, dep_release) == 0);
    ue.clear();
    notify(dck0, ACPI_NOTIFY_BUS_CHECK);
    KEXPECT_EQ(read_log(dck0, "LOG_"), (log0 << 20) | 0x24513);
    KEXPECT(!strcmp(trace, "F0 H0 U0"), "%s", trace);
    KEXPECT(!strcmp(ue.events(path), "dock"), "%s", ue.events(path));
    KEXPECT(enumerated(dck0) && enumerated(dep0));

    // Within a second of the dock: a second dock is ignored, an eject
    // refused (and the undock stays asked for).
    dock->last_dock_time = jiffies;
    notify(dck0, ACPI_NOTIFY_BUS_CHECK);
    KEXPECT_EQ(read_log(dck0, "LOG_"), (log0 << 20) | 0x24513);
    {
        sysfs_view v;
        KEXPECT_EQ(v.write(dock, "undock", "1"), (ssize_t)-EBUSY);
        KEXPECT(!strcmp(v.read(dock, "flags"), "18\n"), "%s", v.buf);
        KEXPECT(!strcmp(v.read(dock, "docked"), "1\n"), "%s", v.buf);
    }
    KEXPECT(!strcmp(trace, "F0 H0 U0"), "%s", trace);
    unregister_hotplug_dock_device(dep0);
    dock->flags &= ~DOCK_UNDOCKING;
    not_recent(dock);
}

// Without immediate undock the request only tells user space, whose write
// to "undock" ejects; a device check on a dock is such a request. A
// station that vanished (bus check, _STA 0) is ejected at once all the
// same.
KTEST(acpi_dock, user_space_undock_and_surprise_removal)
{
    if (!fixture(__kt))
        return;
    uevent_listener ue;
    KASSERT(ue.ok());
    char path[48];
    snprintf(path, sizeof(path), "/devices/platform/%s", dev_name(&dock->dock_device->dev));
    sysfs_view v;
    KASSERT(!v.sys.err);
    not_recent(dock);
    immediate_undock = false;
    const u64 log0 = read_log(dck0, "LOG_");
    notify(dck0, ACPI_NOTIFY_DEVICE_CHECK);
    KEXPECT_EQ(read_log(dck0, "LOG_"), log0, "nothing ejected yet");
    KEXPECT(!strcmp(ue.events(path), "undock"), "%s", ue.events(path));
    KEXPECT_EQ(dock->flags, (u32)(DOCK_IS_DOCK | DOCK_UNDOCKING));
    KEXPECT_EQ(v.write(dock, "undock", "1"), 1);
    KEXPECT_EQ(read_log(dck0, "LOG_"), (log0 << 12) | 0x245);
    KEXPECT_EQ(dock->flags, (u32)DOCK_IS_DOCK);
    KEXPECT(!strcmp(v.read(dock, "docked"), "0\n"), "%s", v.buf);

    notify(dck0, ACPI_NOTIFY_BUS_CHECK);
    KEXPECT(enumerated(dck0) && enumerated(dep0));
    not_recent(dock);
    ue.clear();
    KEXPECT_EQ(acpi_evaluate_object(dck0, "PULL", nullptr, nullptr), (acpi_status)AE_OK);
    const u64 log1 = read_log(dck0, "LOG_");
    notify(dck0, ACPI_NOTIFY_BUS_CHECK);
    KEXPECT_EQ(read_log(dck0, "LOG_"), (log1 << 12) | 0x245, "ejected at once");
    KEXPECT(!strcmp(ue.events(path), "undock"), "%s", ue.events(path));
    KEXPECT(!enumerated(dck0) && !enumerated(dep0));
    immediate_undock = true;
    // Dock again for the cases after this one.
    notify(dck0, ACPI_NOTIFY_BUS_CHECK);
    not_recent(dock);
}

// An ATA bay waits for user space even with immediate undock.
KTEST(acpi_dock, ata_bay_ejects_on_the_users_word)
{
    if (!fixture(__kt))
        return;
    uevent_listener ue;
    KASSERT(ue.ok());
    char path[48];
    snprintf(path, sizeof(path), "/devices/platform/%s", dev_name(&bay->dock_device->dev));
    sysfs_view v;
    KASSERT(!v.sys.err);
    immediate_undock = true;
    not_recent(bay);
    const u64 log0 = read_log(bay0, "BLOG");
    notify(bay0, ACPI_NOTIFY_EJECT_REQUEST);
    KEXPECT_EQ(read_log(bay0, "BLOG"), log0);
    KEXPECT(!strcmp(ue.events(path), "undock"), "%s", ue.events(path));
    KEXPECT_EQ(v.write(bay, "undock", "1"), 1);
    KEXPECT_EQ(read_log(bay0, "BLOG"), (log0 << 4) | 5);
    KEXPECT(!enumerated(bay0));
    KEXPECT_EQ(bay->flags, (u32)DOCK_IS_ATA);
}
