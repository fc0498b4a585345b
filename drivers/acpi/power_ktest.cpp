// Device power states, power resources and wake-up over a table of our own
// loaded into the machine's namespace (QEMU's firmware has no power
// resources and no _PRW): each resource's methods keep its state in a
// name and append a code to a log, so the order of _ON, _OFF and _PSx
// calls can be read back.
#include "internal.h"
#include "ktest_aml.h"
#include <acpi/achware.h>
#include <acpi/acpi_system.h>
#include <tovra/platform_device.h>
#include <tovra/errno.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/pm_wakeup.h>
#include <tovra/printk.h>
#include <tovra/string.h>

namespace {

// Codes the methods log, one hex digit each, the latest lowest.
enum : u8 {
    A_ON = 1, A_OFF = 2, B_ON = 3, B_OFF = 4, W_ON = 5, W_OFF = 6, PS0 = 7, PS3 = 8,
    C_ON = 9, C_OFF = 0xA, D_ON = 0xB, D_OFF = 0xC,
};

// The shared writer with the terms of this table.
struct aml_writer : ktest_aml_writer {
    void name(const char *s) { seg(s); }
    void integer(u64 v)
    {
        if (v <= 1)
            put((u8)v);
        else if (v <= 0xFF)
            bytes(0x0A, v);
        else
            dword((u32)v);
    }
    // Name(nm, Package() { names... })
    template <typename... T>
    void name_refs(const char *nm, T... refs)
    {
        put(0x08);
        name(nm);
        put(0x12);
        u32 at = open();
        put((u8)sizeof...(refs));
        (name(refs), ...);
        close(at);
    }
    // Method(nm) { Return(var) }
    void getter(const char *nm, const char *var)
    {
        u32 m = method(nm, 0);
        put(0xA4);
        name(var);
        close(m);
    }
    // Method(nm, 1) { Store(Arg0, var) }
    void setter(const char *nm, const char *var)
    {
        u32 m = method(nm, 1);
        bytes(0x70, 0x68);
        name(var);
        close(m);
    }
    void log(u8 code)
    {
        name("LG__");
        integer(code);
    }
    // If (And(FAIL, bit)) { Divide(One, Zero) }: the method fails.
    void fail_if(u8 bit)
    {
        put(0xA0);
        u32 at = open();
        put(0x7B);
        name("FAIL");
        integer(bit);
        put(0);
        bytes(0x78, 0x01, 0x00, 0x00, 0x00);
        close(at);
    }
    // Method(nm) { [fail_if(bit)] Store(value, var) LG__(code) }
    void switch_method(const char *nm, const char *var, u8 value, u8 code, u8 fail_bit)
    {
        u32 m = method(nm, 0);
        if (fail_bit)
            fail_if(fail_bit);
        put(0x70);
        integer(value);
        name(var);
        log(code);
        close(m);
    }
    void power_resource(const char *nm, u8 level, u16 order, const char *var, u8 on, u8 off,
                        u8 fail_on, u8 fail_off)
    {
        bytes(0x5B, 0x84);
        u32 at = open();
        name(nm);
        bytes(level, order, order >> 8);
        getter("_STA", var);
        switch_method("_ON_", var, 1, on, fail_on);
        switch_method("_OFF", var, 0, off, fail_off);
        close(at);
    }
    // Name(_PRW, Package() { gpe, state, refs... })
    template <typename... T>
    void prw(u8 gpe, u8 state, T... refs)
    {
        put(0x08);
        name("_PRW");
        put(0x12);
        u32 at = open();
        bytes((u8)(2 + sizeof...(refs)), 0x0A, gpe, 0x0A, state);
        (name(refs), ...);
        close(at);
    }
    // Device(nm) { Name(_HID, hid) ...
    u32 device_hid(const char *nm, const char *hid)
    {
        u32 at = device(nm);
        name_str("_HID", hid);
        return at;
    }
    void ps_methods()
    {
        u32 m = method("_PS0", 0);
        log(PS0);
        close(m);
        m = method("_PS3", 0);
        log(PS3);
        close(m);
    }
};

u8 ssdt[3072];
aml_writer table;

void build_table()
{
    aml_writer &w = table;
    static_cast<ktest_aml_writer &>(w) = ktest_aml_begin(ssdt, sizeof(ssdt));
    w.put(0x10);  // Scope(\_SB) { Device(PMTS) { ... } }
    u32 scope = w.open();
    w.bytes(0x5C, '_', 'S', 'B', '_');
    w.bytes(0x5B, 0x82);
    u32 pmts = w.open();
    w.name("PMTS");
    const char *vars[] = {"LOG_", "SA__", "SB__", "SC__", "SD__", "FAIL", "PSC1", "DSWA"};
    for (const char *v : vars)
        w.name_int(v, 0);
    w.name_int("PSC3", 3);
    w.name_int("SW__", 1);  // the wake-up resource starts on
    // Method(LG__, 1) { Store(Or(ShiftLeft(LOG_, 4), Arg0), LOG_) }
    u32 m = w.method("LG__", 1);
    w.bytes(0x70, 0x7D, 0x79);
    w.name("LOG_");
    w.bytes(0x0A, 0x04, 0x00, 0x68, 0x00);
    w.name("LOG_");
    w.close(m);
    w.getter("GLOG", "LOG_");
    w.setter("SLOG", "LOG_");
    w.setter("SFAL", "FAIL");
    w.setter("SPS1", "PSC1");
    w.setter("SPS3", "PSC3");
    w.setter("SSTA", "SA__");
    w.setter("SSTB", "SB__");
    w.getter("GDSW", "DSWA");
    // Resource orders: B before A; C before D whatever the lists say.
    w.power_resource("PRA_", 3, 2, "SA__", A_ON, A_OFF, 1, 0);
    w.power_resource("PRB_", 4, 1, "SB__", B_ON, B_OFF, 0, 0);
    w.power_resource("PRC_", 4, 5, "SC__", C_ON, C_OFF, 0, 2);
    w.power_resource("PRD_", 4, 6, "SD__", D_ON, D_OFF, 0, 0);
    w.power_resource("PRW_", 3, 0, "SW__", W_ON, W_OFF, 0, 0);
    // DEV1: _PR0 {A, B}, _PS0, _PS3, _PSC, _STR "Pw", _SUN 7.
    u32 d = w.device_hid("DEV1", "TST0001");
    w.name_refs("_PR0", "PRA_", "PRB_");
    w.ps_methods();
    w.getter("_PSC", "PSC1");
    w.put(0x08);
    w.name("_STR");
    w.put(0x11);
    u32 buf = w.open();
    w.bytes(0x0A, 6, 'P', 0, 'w', 0, 0, 0);
    w.close(buf);
    w.name_int("_SUN", 7);
    w.close(d);
    // DEV2: _PR0 {A} only: no D3hot; D3cold drops the D0 resources.
    d = w.device_hid("DEV2", "TST0002");
    w.name_refs("_PR0", "PRA_");
    w.close(d);
    // DEV3: methods and _PSC only, _S3D 3.
    d = w.device_hid("DEV3", "TST0003");
    w.ps_methods();
    w.getter("_PSC", "PSC3");
    w.name_int("_S3D", 3);
    w.close(d);
    // DEV4: _PR0 {D, C}: kept as C, D; C's _OFF fails on request.
    d = w.device_hid("DEV4", "TST0004");
    w.name_refs("_PR0", "PRD_", "PRC_");
    w.close(d);
    // DEV5: woken through GPE 0x0B from S5, with PRW_ (S3 at most).
    d = w.device_hid("DEV5", "TST0005");
    w.prw(0x0B, 5, "PRW_");
    // Method(_DSW, 3) { Store(Or(ShiftLeft(Arg0, 8), Or(ShiftLeft(Arg1, 4), Arg2)), DSWA) }
    m = w.method("_DSW", 3);
    w.bytes(0x70, 0x7D, 0x79, 0x68, 0x0A, 0x08, 0x00, 0x7D, 0x79, 0x69, 0x0A, 0x04, 0x00, 0x6A, 0x00, 0x00);
    w.name("DSWA");
    w.close(m);
    w.close(d);
    // DEV6: lists naming a name and a device, and a _PRW without a GPE.
    d = w.device_hid("DEV6", "TST0006");
    w.name_refs("_PR0", "LOG_");
    w.name_refs("_PR1", "DEV1");
    w.put(0x08);
    w.name("_PRW");
    w.put(0x12);
    u32 prw = w.open();
    w.bytes(2, 0x0D, 'x', 0, 0x0A, 0x03);
    w.close(prw);
    w.close(d);
    // A lid woken through GPE 0x0A from S5.
    d = w.device_hid("LID_", "PNP0C0D");
    w.prw(0x0A, 5);
    w.close(d);
    w.close(pmts);
    w.close(scope);
    ktest_aml_finish(w, "PMTEST");
}

acpi_handle pmts;
struct acpi_device *dev(const char *name);
struct acpi_power_resource *res(const char *name);
u64 get(const char *method);

// What the objects were when the scan had made them: the cases may run
// in any order.
struct {
    int state[4];  // DEV1-DEV4
    unsigned int w_ref;
    bool w_enabled;
    u64 dswa;
} made;

// Loaded and scanned once; the objects stay for the rest of the boot.
bool fixture()
{
    static int loaded;
    if (loaded)
        return loaded > 0;
    loaded = -1;
    if (acpi_disabled || !acpi_root)
        return false;
    build_table();
    if (!table.fits() || acpi_load_table((struct acpi_table_header *)ssdt) != AE_OK ||
        acpi_get_handle(nullptr, "\\_SB.PMTS", &pmts) != AE_OK)
        return false;
    acpi_scan_lock_acquire();
    int r = acpi_bus_scan(pmts);
    acpi_scan_lock_release();
    if (r)
        return false;
    const char *names[] = {"DEV1", "DEV2", "DEV3", "DEV4"};
    for (int i = 0; i < 4; i++) {
        struct acpi_device *adev = dev(names[i]);
        if (!adev)
            return false;
        made.state[i] = adev->power.state;
    }
    struct acpi_power_resource *w = res("PRW_");
    if (!w)
        return false;
    made.w_ref = w->ref_count;
    made.w_enabled = w->wakeup_enabled;
    made.dswa = get("GDSW");
    loaded = 1;
    return true;
}

struct acpi_device *dev(const char *name)
{
    acpi_handle h;
    struct acpi_device *adev = nullptr;
    if (acpi_get_handle(pmts, name, &h) != AE_OK || acpi_bus_get_device(h, &adev))
        return nullptr;
    return adev;
}

struct acpi_power_resource *res(const char *name)
{
    struct acpi_device *adev = dev(name);
    if (!adev || adev->device_type != ACPI_BUS_TYPE_POWER)
        return nullptr;
    return container_of(adev, struct acpi_power_resource, device);
}

u64 get(const char *method)
{
    unsigned long long v = ~0ull;
    acpi_evaluate_integer(pmts, method, nullptr, &v);
    return v;
}

void set(const char *method, u64 v)
{
    acpi_execute_simple_method(pmts, method, v);
}

// The log since the last call.
u64 take_log()
{
    u64 v = get("GLOG");
    set("SLOG", 0);
    return v;
}

// Armed once and disarmed: the wake-up resource is off and unreferenced.
void wake_off(struct acpi_device *adev)
{
    acpi_enable_wakeup_device_power(adev, ACPI_STATE_S3);
    acpi_disable_wakeup_device_power(adev);
    take_log();
}

}  // namespace

// The objects the scan made from the table: flags and states as the
// methods and lists say, lists in resource order.
KTEST(acpi_power, objects_carry_their_power_data)
{
    KASSERT(fixture(), "table not loaded");
    struct acpi_device *d1 = dev("DEV1"), *d2 = dev("DEV2"), *d3 = dev("DEV3"), *d4 = dev("DEV4");
    struct acpi_power_resource *a = res("PRA_"), *b = res("PRB_"), *c = res("PRC_"), *d = res("PRD_");
    KASSERT(d1 && d2 && d3 && d4 && a && b && c && d);
    KEXPECT(!strncmp(dev_name(&a->device.dev), "TWQPOWER:", 9), "%s", dev_name(&a->device.dev));
    KEXPECT(!strcmp(a->device.pnp.device_class, "power_resource"));
    KEXPECT(!strcmp(a->name, "PRA"));
    KEXPECT_EQ(a->system_level, 3u);
    KEXPECT_EQ(a->order, 2u);
    // All resources start off: the devices read as D3cold.
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(made.state[i], ACPI_STATE_D3_COLD, "DEV%d", i + 1);
    // The wake-up resource was on: one reference stands for waking; the
    // device was disarmed.
    KEXPECT_EQ(made.w_ref, 1u);
    KEXPECT(made.w_enabled);
    KEXPECT_EQ(made.dswa, 0u);
    struct {
        struct acpi_device *adev;
        bool resources, explicit_get;
        u8 valid, os_accessible, explicit_set;  // bits D0..D3cold
    } cases[] = {
        {d1, true, true, 0x11, 0x11, 0x19},
        {d2, true, false, 0x11, 0x11, 0x00},
        {d3, false, true, 0x11, 0x11, 0x19},
        {d4, true, false, 0x11, 0x11, 0x00},
    };
    for (const auto &k : cases) {
        const char *n = dev_name(&k.adev->dev);
        KEXPECT(k.adev->flags.power_manageable, "%s", n);
        KEXPECT_EQ(k.adev->power.flags.power_resources, k.resources, "%s", n);
        KEXPECT_EQ(k.adev->power.flags.explicit_get, k.explicit_get, "%s", n);
        for (int s = 0; s < ACPI_D_STATE_COUNT; s++) {
            const auto &f = k.adev->power.states[s].flags;
            KEXPECT_EQ(f.valid, (k.valid >> s) & 1, "%s D%d", n, s);
            KEXPECT_EQ(f.os_accessible, (k.os_accessible >> s) & 1, "%s D%d", n, s);
            KEXPECT_EQ(f.explicit_set, (k.explicit_set >> s) & 1, "%s D%d", n, s);
        }
    }
    // D1's list is {B, A} and D4's {C, D}: by order, not by the package.
    struct acpi_power_resource_entry *e;
    struct acpi_power_resource *want1[] = {b, a}, *want4[] = {c, d};
    int i = 0;
    list_for_each_entry(e, &d1->power.states[0].resources, node) {
        KEXPECT(i < 2 && e->resource == want1[i], "entry %d", i);
        i++;
    }
    KEXPECT_EQ(i, 2);
    i = 0;
    list_for_each_entry(e, &d4->power.states[0].resources, node) {
        KEXPECT(i < 2 && e->resource == want4[i], "entry %d", i);
        i++;
    }
    KEXPECT_EQ(i, 2);
    // What names no power resource leaves the lists empty and the objects
    // as they were.
    struct acpi_device *d6 = dev("DEV6");
    KASSERT(d6);
    KEXPECT(d6->flags.power_manageable);
    KEXPECT(!d6->power.flags.power_resources);
    KEXPECT(list_empty(&d6->power.states[0].resources) && list_empty(&d6->power.states[1].resources));
    KEXPECT(!d6->wakeup.flags.valid);
    KEXPECT_EQ(d6->power.state, ACPI_STATE_D0);
    KEXPECT(!dev("LOG_"));
    KEXPECT_EQ(d1->device_type, ACPI_BUS_TYPE_DEVICE);
    KEXPECT(acpi_bus_power_manageable(d1->handle));
    KEXPECT(!acpi_bus_power_manageable(pmts));
    KEXPECT_EQ(d1->pnp.sun, 7ul);
}

// Two devices share A: it goes on with the first and off with the last;
// the list goes on in order and off in reverse, _PSx after the resources.
KTEST(acpi_power, shared_resource_follows_its_last_user)
{
    KASSERT(fixture(), "table not loaded");
    struct acpi_device *d1 = dev("DEV1"), *d2 = dev("DEV2");
    struct acpi_power_resource *a = res("PRA_"), *b = res("PRB_");
    KASSERT(d1 && d2 && a && b);
    take_log();
    KEXPECT_EQ(acpi_device_set_power(d1, ACPI_STATE_D0), 0);
    KEXPECT_EQ(take_log(), (u64)(B_ON << 8 | A_ON << 4 | PS0));
    KEXPECT_EQ(d1->power.state, ACPI_STATE_D0);
    KEXPECT_EQ(a->ref_count, 1u);
    KEXPECT_EQ(b->ref_count, 1u);
    KEXPECT_EQ(acpi_device_set_power(d2, ACPI_STATE_D0), 0);
    KEXPECT_EQ(take_log(), 0u);
    KEXPECT_EQ(a->ref_count, 2u);
    int state = -1;
    KEXPECT_EQ(acpi_device_get_power(d2, &state), 0);
    KEXPECT_EQ(state, ACPI_STATE_D0);
    // _PSC may say a deeper state than the resources.
    set("SPS1", 2);
    KEXPECT_EQ(acpi_device_get_power(d1, &state), 0);
    KEXPECT_EQ(state, ACPI_STATE_D2);
    set("SPS1", 0);
    // D1 to D3cold: through D3hot (_PS3), B off, A kept for D2.
    KEXPECT_EQ(acpi_device_set_power(d1, ACPI_STATE_D3_COLD), 0);
    KEXPECT_EQ(take_log(), (u64)(B_OFF << 4 | PS3));
    KEXPECT_EQ(d1->power.state, ACPI_STATE_D3_COLD);
    KEXPECT_EQ(a->ref_count, 1u);
    KEXPECT_EQ(b->ref_count, 0u);
    // D2 has no D3hot; D3cold drops its D0 resources.
    KEXPECT_EQ(acpi_device_set_power(d2, ACPI_STATE_D3_HOT), -ENODEV);
    KEXPECT_EQ(d2->power.state, ACPI_STATE_D0);
    KEXPECT_EQ(acpi_device_set_power(d2, ACPI_STATE_D3_COLD), 0);
    KEXPECT_EQ(take_log(), (u64)A_OFF);
    KEXPECT_EQ(a->ref_count, 0u);
    KEXPECT_EQ(acpi_device_get_power(d2, &state), 0);
    KEXPECT_EQ(state, ACPI_STATE_D3_COLD);
    // Equal states and bad ones.
    KEXPECT_EQ(acpi_device_set_power(d2, ACPI_STATE_D3_COLD), 0);
    KEXPECT_EQ(acpi_device_set_power(d2, 5), -EINVAL);
    KEXPECT_EQ(acpi_device_set_power(nullptr, ACPI_STATE_D0), -EINVAL);
    KEXPECT_EQ(acpi_device_get_power(d2, nullptr), -EINVAL);
    KEXPECT_EQ(take_log(), 0u);
}

// A failing _ON rolls back what the list turned on and leaves the state
// unknown until it is read again; a failing _OFF turns the rest on again.
KTEST(acpi_power, failing_switch_rolls_the_list_back)
{
    KASSERT(fixture(), "table not loaded");
    struct acpi_device *d1 = dev("DEV1"), *d4 = dev("DEV4");
    struct acpi_power_resource *a = res("PRA_"), *b = res("PRB_"), *c = res("PRC_"), *d = res("PRD_");
    KASSERT(d1 && d4 && a && b && c && d);
    KASSERT(d1->power.state == ACPI_STATE_D3_COLD && !a->ref_count && !b->ref_count);
    take_log();
    set("SFAL", 1);  // A's _ON fails
    KEXPECT_EQ(acpi_device_set_power(d1, ACPI_STATE_D0), -ENODEV);
    KEXPECT_EQ(take_log(), (u64)(B_ON << 4 | B_OFF));
    KEXPECT_EQ(a->ref_count, 0u);
    KEXPECT_EQ(b->ref_count, 0u);
    KEXPECT_EQ(d1->power.state, ACPI_STATE_UNKNOWN);
    set("SFAL", 0);
    int state = -1;
    KEXPECT_EQ(acpi_device_update_power(d1, &state), 0);
    KEXPECT_EQ(state, ACPI_STATE_D3_COLD);
    KEXPECT_EQ(d1->power.state, ACPI_STATE_D3_COLD);
    KEXPECT_EQ(take_log(), 0u);

    KEXPECT_EQ(acpi_device_set_power(d4, ACPI_STATE_D0), 0);
    KEXPECT_EQ(take_log(), (u64)(C_ON << 4 | D_ON));
    set("SFAL", 2);  // C's _OFF fails
    // Off in reverse: D off, C fails, D on again; the state still moves.
    KEXPECT_EQ(acpi_device_set_power(d4, ACPI_STATE_D3_COLD), 0);
    KEXPECT_EQ(take_log(), (u64)(D_OFF << 4 | D_ON));
    KEXPECT_EQ(c->ref_count, 1u);
    KEXPECT_EQ(d->ref_count, 1u);
    KEXPECT_EQ(d4->power.state, ACPI_STATE_D3_COLD);
    set("SFAL", 0);
}

// The device and resource files, and the links to the resources each
// state needs.
KTEST(acpi_power, sysfs_files_show_states_and_resources)
{
    KASSERT(fixture(), "table not loaded");
    struct acpi_device *d1 = dev("DEV1"), *d3 = dev("DEV3");
    struct acpi_power_resource *a = res("PRA_"), *b = res("PRB_");
    KASSERT(d1 && d3 && a && b);
    ktest_fs::mounted_fs sys("/ktacpi_pm_sys", "sysfs");
    KASSERT(sys.ok());
    KASSERT(acpi_device_set_power(d1, ACPI_STATE_D0) == 0);
    char path[160], buf[64];
    auto show = [&](const char *fmt, const char *a1, const char *a2 = "") -> const char * {
        snprintf(path, sizeof(path), fmt, a1, a2);
        ssize_t n = ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1);
        if (n < 0)
            snprintf(buf, sizeof(buf), "error %d", (int)n);
        else
            buf[n] = '\0';
        return buf;
    };
    const char *n1 = dev_name(&d1->dev);
    struct {
        const char *fmt, *a1, *a2, *want;
    } files[] = {
        {"/ktacpi_pm_sys/bus/acpi/devices/%s/power_state", n1, "", "D0\n"},
        {"/ktacpi_pm_sys/bus/acpi/devices/%s/real_power_state", n1, "", "D0\n"},
        {"/ktacpi_pm_sys/bus/acpi/devices/%s/description", n1, "", "Pw\n"},
        {"/ktacpi_pm_sys/bus/acpi/devices/%s/sun", n1, "", "7\n"},
        {"/ktacpi_pm_sys/bus/acpi/devices/%s/resource_in_use", dev_name(&a->device.dev), "", "1\n"},
        {"/ktacpi_pm_sys/bus/acpi/devices/%s/power_resources_D0/%s/resource_in_use", n1,
         dev_name(&b->device.dev), "1\n"},
        {"/ktacpi_pm_sys/bus/acpi/devices/%s/power_state", dev_name(&d3->dev), "", "D3cold\n"},
        {"/ktacpi_pm_sys/bus/acpi/devices/%s/real_power_state", dev_name(&d3->dev), "", "error -2"},
    };
    for (const auto &f : files)
        KEXPECT(!strcmp(show(f.fmt, f.a1, f.a2), f.want), "%s: \"%s\"", path, buf);
    KASSERT(acpi_device_set_power(d1, ACPI_STATE_D3_COLD) == 0);
    KEXPECT(!strcmp(show(files[4].fmt, files[4].a1), "0\n"), "%s: \"%s\"", path, buf);
    KEXPECT(!strcmp(show(files[0].fmt, n1), "D3cold\n"), "%s: \"%s\"", path, buf);
    take_log();
}

// _PSC alone decides: 3 and above read as D3cold; _S3D's D3hot without a
// valid D3hot is D3cold.
KTEST(acpi_power, explicit_get_and_methods)
{
    KASSERT(fixture(), "table not loaded");
    struct acpi_device *d3 = dev("DEV3");
    KASSERT(d3);
    int state = -1;
    struct {
        u64 psc;
        int want;
    } cases[] = {{3, ACPI_STATE_D3_COLD}, {2, ACPI_STATE_D2}, {0, ACPI_STATE_D0}, {7, ACPI_STATE_D3_COLD}};
    for (const auto &k : cases) {
        set("SPS3", k.psc);
        KEXPECT_EQ(acpi_device_get_power(d3, &state), 0, "_PSC %llu", k.psc);
        KEXPECT_EQ(state, k.want, "_PSC %llu", k.psc);
    }
    take_log();
    KEXPECT_EQ(acpi_device_set_power(d3, ACPI_STATE_D0), 0);
    KEXPECT_EQ(take_log(), (u64)PS0);
    // Without a _PS1 D1 is no state of this device.
    KEXPECT_EQ(acpi_device_set_power(d3, ACPI_STATE_D1), -ENODEV);
    KEXPECT_EQ(acpi_device_set_power(d3, ACPI_STATE_D3_COLD), 0);
    KEXPECT_EQ(take_log(), (u64)PS3);
    KEXPECT_EQ(d3->power.state, ACPI_STATE_D3_COLD);
}

// _PRW: the GPE and sleep state, bounded by the wake-up resource's level;
// a lid from S5 wakes from S4 only. Arming counts requests: the resource
// goes off with the last disarm.
KTEST(acpi_power, wakeup_arming_counts_requests)
{
    KASSERT(fixture(), "table not loaded");
    struct acpi_device *d5 = dev("DEV5"), *lid = dev("LID_");
    struct acpi_power_resource *w = res("PRW_");
    KASSERT(d5 && lid && w);
    KEXPECT(d5->wakeup.flags.valid);
    KEXPECT_EQ(d5->wakeup.gpe_device, (acpi_handle) nullptr);
    KEXPECT_EQ(d5->wakeup.gpe_number, 0x0Bull);
    KEXPECT_EQ(d5->wakeup.sleep_state, 3ull);
    KEXPECT(!d5->wakeup.flags.run_wake);
    KEXPECT(!device_can_wakeup(&d5->dev));
    KEXPECT(lid->wakeup.flags.valid && lid->wakeup.flags.run_wake);
    KEXPECT_EQ(lid->wakeup.sleep_state, 4ull);
    KEXPECT(device_can_wakeup(&lid->dev));
    KEXPECT(acpi_bus_can_wakeup(d5->handle));
    wake_off(d5);
    KEXPECT_EQ(acpi_enable_wakeup_device_power(d5, ACPI_STATE_S3), 0);
    KEXPECT_EQ(take_log(), (u64)W_ON);
    KEXPECT_EQ(get("GDSW"), 0x133u);
    KEXPECT_EQ(w->ref_count, 1u);
    KEXPECT(w->wakeup_enabled);
    KEXPECT_EQ(acpi_enable_wakeup_device_power(d5, ACPI_STATE_S3), 0);
    KEXPECT_EQ(d5->wakeup.prepare_count, 2);
    KEXPECT_EQ(acpi_disable_wakeup_device_power(d5), 0);
    KEXPECT_EQ(get("GDSW"), 0x133u);
    KEXPECT_EQ(w->ref_count, 1u);
    KEXPECT_EQ(take_log(), 0u);
    KEXPECT_EQ(acpi_disable_wakeup_device_power(d5), 0);
    KEXPECT_EQ(get("GDSW"), 0u);
    KEXPECT_EQ(take_log(), (u64)W_OFF);
    KEXPECT_EQ(w->ref_count, 0u);
    KEXPECT(!w->wakeup_enabled);
    KEXPECT_EQ(acpi_enable_wakeup_device_power(d5, ACPI_STATE_S1), 0);
    KEXPECT_EQ(take_log(), (u64)W_ON);
    KEXPECT_EQ(get("GDSW"), 0x113u);
    KEXPECT_EQ(acpi_disable_wakeup_device_power(d5), 0);
    KEXPECT_EQ(take_log(), (u64)W_OFF);
    KEXPECT_EQ(d5->wakeup.prepare_count, 0);
    KEXPECT_EQ(acpi_enable_wakeup_device_power(dev("DEV1"), ACPI_STATE_S3), -EINVAL);
}

namespace {

struct arm_call {
    struct acpi_device *adev;
    int result;
    atomic_t done;
};

int arm_thread(void *data)
{
    auto *c = (struct arm_call *)data;
    c->result = acpi_enable_wakeup_device_power(c->adev, ACPI_STATE_S3);
    atomic_set(&c->done, 1);
    return locking_ktest::wait_for_stop();
}

}  // namespace

// A device whose wake-up data went bad (a failed _DSW or _PSW clears it
// under the device lock) while an arm request waited for that lock is
// refused: an arm that went ahead would hold the wake-up resource on with
// no disarm ever giving it back.
KTEST(acpi_power, arm_waiting_for_the_lock_sees_wakeup_data_gone_bad)
{
    KASSERT(fixture(), "table not loaded");
    struct acpi_device *d5 = dev("DEV5");
    struct acpi_power_resource *w = res("PRW_");
    KASSERT(d5 && w && d5->wakeup.flags.valid);
    wake_off(d5);
    KASSERT(w->ref_count == 0u);
    static struct arm_call c;
    c.adev = d5;
    c.result = 1;
    atomic_set(&c.done, 0);
    mutex_lock(&acpi_device_lock);
    struct task_struct *t = ktest_kthread_run_here(arm_thread, &c, "ktarmwake");
    if (IS_ERR(t)) {
        mutex_unlock(&acpi_device_lock);
        KASSERT(false, "thread: %ld", PTR_ERR(t));
    }
    locking_ktest::wait_until_blocked_on_or_done(t, &acpi_device_lock.lock, &c.done);
    d5->wakeup.flags.valid = 0;
    mutex_unlock(&acpi_device_lock);
    kthread_stop(t);
    KEXPECT_EQ(c.result, -EINVAL);
    KEXPECT_EQ(d5->wakeup.prepare_count, 0);
    KEXPECT_EQ(w->ref_count, 0u);
    KEXPECT(!w->wakeup_enabled);
    KEXPECT_EQ(take_log(), 0u);
    // The fixture's device as it was, unarmed.
    d5->wakeup.flags.valid = 1;
    if (d5->wakeup.prepare_count)
        acpi_disable_wakeup_device_power(d5);
    take_log();
}

namespace {

// Scope(\_SB.PMTS) { Device(PMTW) { Name(_HID, "TST0007")
//   Name(SF__, 1) Name(SG__, 1) Name(SGC_, 0)
//   PowerResource(PRF_, 3, 7) { _STA: Return(SF__) ... }
//   PowerResource(PRG_, 3, 8) { _STA: Increment(SGC_)
//     If (LEqual(SGC_, 2)) { Divide(One, Zero) } Return(SG__) ... }
//   Name(_PRW, Package() { 0x0B, 3, PRF_, PRG_ }) } }
// PRG_'s state reads once when the resource is made and fails the second
// time, when the wake-up list is read.
// Makes the device objects of a loaded object of PMTS and below it; -ENOENT
// without the object.
int scan_object(const char *name)
{
    acpi_handle h;
    if (acpi_get_handle(pmts, name, &h) != AE_OK)
        return -ENOENT;
    acpi_scan_lock_acquire();
    int r = acpi_bus_scan(h);
    acpi_scan_lock_release();
    return r;
}

// Starts a table of a case's own in buf: its objects go in
// Scope(\_SB.PMTS), whose start this returns for load_table to close.
template <size_t N>
u32 begin_table(aml_writer &w, u8 (&buf)[N])
{
    static_cast<ktest_aml_writer &>(w) = ktest_aml_begin(buf, N);
    return w.scope("\\_SB.PMTS");
}

// Finishes a case's table and loads it into the namespace.
bool load_table(aml_writer &w, u32 scope, const char *table_id)
{
    w.close(scope);
    ktest_aml_finish(w, table_id);
    return w.fits() && acpi_load_table((struct acpi_table_header *)w.b) == AE_OK;
}

u8 prw_ssdt[512];

bool load_failing_prw_table()
{
    aml_writer w;
    u32 scope = begin_table(w, prw_ssdt);
    u32 d = w.device_hid("PMTW", "TST0007");
    w.name_int("SF__", 1);
    w.name_int("SG__", 1);
    w.name_int("SGC_", 0);
    w.power_resource("PRF_", 3, 7, "SF__", 0, 0, 0, 0);
    w.bytes(0x5B, 0x84);
    u32 res = w.open();
    w.name("PRG_");
    w.bytes(3, 8, 0);
    u32 m = w.method("_STA", 0);
    w.put(0x75);  // Increment
    w.name("SGC_");
    w.put(0xA0);  // If (LEqual(SGC_, 2)) { Divide(One, Zero) }
    u32 cond = w.open();
    w.put(0x93);
    w.name("SGC_");
    w.integer(2);
    w.bytes(0x78, 0x01, 0x00, 0x00, 0x00);
    w.close(cond);
    w.put(0xA4);
    w.name("SG__");
    w.close(m);
    w.switch_method("_ON_", "SG__", 1, 0, 0);
    w.switch_method("_OFF", "SG__", 0, 0, 0);
    w.close(res);
    w.prw(0x0B, 3, "PRF_", "PRG_");
    w.close(d);
    return load_table(w, scope, "PMPRW");
}

}  // namespace

// A _PRW whose wake-up resources cannot all be read leaves the device
// without wake-up, and the resources it read as on without the
// reference the failed list would have held.
KTEST(acpi_power, unreadable_wakeup_resource_takes_no_references)
{
    KASSERT(fixture(), "table not loaded");
    KASSERT(load_failing_prw_table(), "second table not loaded");
    ktest_console_capture cap;
    KEXPECT_EQ(scan_object("PMTW"), 0);
    struct acpi_device *adev = dev("PMTW");
    struct acpi_power_resource *f = res("PMTW.PRF_");
    KASSERT(adev && f);
    KEXPECT(cap.contains("Retrieving current states of wakeup power resources failed"));
    KEXPECT(!adev->wakeup.flags.valid);
    KEXPECT(list_empty(&adev->wakeup.resources));
    KEXPECT_EQ(f->ref_count, 0u);
    KEXPECT(!f->wakeup_enabled);
}

namespace {

// Scope(\_SB.PMTS) {
//   PowerResource(PRH_, 3, 9) { ... }  (starts off)
//   PowerResource(PRI_, 3, 10) { ... } (_ON fails while FAIL has bit 2)
//   Device(PMTX) { Name(_HID, "TST0008") Name(_PRW, Package() { 0x0B, 3, PRH_, PRI_ }) }
//   Device(PMTY) { Name(_HID, "TST0009") Name(_PRW, Package() { 0x0B, 3, PRH_ })
//     Method(_DSW, 3) { If (Arg0) { Divide(One, Zero) } } } }
u8 arm_ssdt[512];

bool load_failing_arm_table()
{
    aml_writer w;
    u32 scope = begin_table(w, arm_ssdt);
    w.name_int("SH__", 0);
    w.name_int("SI__", 0);
    w.power_resource("PRH_", 3, 9, "SH__", 0, 0, 0, 0);
    w.power_resource("PRI_", 3, 10, "SI__", 0, 0, 4, 0);
    u32 d = w.device_hid("PMTX", "TST0008");
    w.prw(0x0B, 3, "PRH_", "PRI_");
    w.close(d);
    d = w.device_hid("PMTY", "TST0009");
    w.prw(0x0B, 3, "PRH_");
    u32 m = w.method("_DSW", 3);
    w.put(0xA0);
    u32 cond = w.open();
    w.put(0x68);
    w.bytes(0x78, 0x01, 0x00, 0x00, 0x00);
    w.close(cond);
    w.close(m);
    w.close(d);
    return load_table(w, scope, "PMARM");
}

}  // namespace

// An arm that fails part-way (a wake-up resource that does not come on, or
// _DSW) leaves the device without wake-up, and so with no disarm to come:
// the references it took on the way are given back at once.
KTEST(acpi_power, failed_arm_gives_back_its_references)
{
    KASSERT(fixture(), "table not loaded");
    KASSERT(load_failing_arm_table(), "arm table not loaded");
    KEXPECT_EQ(scan_object("PMTX"), 0);
    KEXPECT_EQ(scan_object("PMTY"), 0);
    struct acpi_device *x = dev("PMTX"), *y = dev("PMTY");
    struct acpi_power_resource *h = res("PRH_"), *i = res("PRI_");
    KASSERT(x && y && h && i);
    KASSERT(x->wakeup.flags.valid && y->wakeup.flags.valid);
    KASSERT(!h->ref_count && !i->ref_count);
    struct {
        struct acpi_device *adev;
        u64 fail;
        const char *message;
    } cases[] = {
        {y, 0, "_DSW execution failed"},
        {x, 4, "Cannot turn wakeup power resources on"},
    };
    for (const auto &c : cases) {
        set("SFAL", c.fail);
        ktest_console_capture cap;
        KEXPECT_EQ(acpi_enable_wakeup_device_power(c.adev, ACPI_STATE_S3), -ENODEV, "%s", c.message);
        set("SFAL", 0);
        KEXPECT(cap.contains(c.message), "%s", c.message);
        KEXPECT(!c.adev->wakeup.flags.valid, "%s", c.message);
        KEXPECT_EQ(c.adev->wakeup.prepare_count, 0, "%s", c.message);
        KEXPECT_EQ(h->ref_count, 0u, "%s", c.message);
        KEXPECT(!h->wakeup_enabled, "%s", c.message);
        KEXPECT_EQ(get("PRH_._STA"), 0u, "%s", c.message);
        KEXPECT_EQ(i->ref_count, 0u, "%s", c.message);
    }
    take_log();
}

// System sleep arms the GPEs of the devices that may wake from the state.
KTEST(acpi_power, sleep_arms_wakeup_gpes)
{
    KASSERT(fixture(), "table not loaded");
    struct acpi_device *d5 = dev("DEV5");
    struct acpi_power_resource *w = res("PRW_");
    KASSERT(d5 && w);
    device_set_wakeup_capable(&d5->dev, true);
    KASSERT(device_set_wakeup_enable(&d5->dev, true) == 0);
    acpi_event_status st = 0;
    wake_off(d5);
    struct {
        u8 state;
        bool armed;
    } cases[] = {{ACPI_STATE_S3, true}, {ACPI_STATE_S4, false}, {ACPI_STATE_S1, true}};
    for (const auto &k : cases) {
        acpi_enable_wakeup_devices(k.state);
        KEXPECT_EQ(acpi_get_gpe_status(nullptr, 0x0B, &st), AE_OK);
        KEXPECT_EQ(!!(st & ACPI_EVENT_FLAG_WAKE_ENABLED), k.armed, "S%d", k.state);
        KEXPECT_EQ(d5->wakeup.prepare_count, k.armed ? 1 : 0, "S%d", k.state);
        KEXPECT_EQ(w->ref_count, k.armed ? 1u : 0u, "S%d", k.state);
        acpi_disable_wakeup_devices(k.state);
        KEXPECT_EQ(acpi_get_gpe_status(nullptr, 0x0B, &st), AE_OK);
        KEXPECT(!(st & ACPI_EVENT_FLAG_WAKE_ENABLED), "S%d", k.state);
        KEXPECT_EQ(d5->wakeup.prepare_count, 0, "S%d", k.state);
        KEXPECT_EQ(w->ref_count, 0u, "S%d", k.state);
    }
    KEXPECT_EQ(take_log(), (u64)(W_ON << 12 | W_OFF << 8 | W_ON << 4 | W_OFF));
    // A GPE not set up for waking is refused.
    KEXPECT_EQ(acpi_set_gpe_wake_mask(nullptr, 0x09, ACPI_GPE_ENABLE), AE_TYPE);
    device_set_wakeup_enable(&d5->dev, false);
    device_set_wakeup_capable(&d5->dev, false);
}

namespace {

// Scope(\_SB.PMTS) { PowerResource(PRV_, 3, 12) { ... } (starts on)
//   Device(PMTV) { Name(_HID, "TST000B") Name(_PR0, Package() { PRV_ })
//     Method(_PS0) { If (And(FAIL, 8)) { Divide(One, Zero) } } } }
u8 ps0_ssdt[256];

bool load_failing_ps0_table()
{
    aml_writer w;
    u32 scope = begin_table(w, ps0_ssdt);
    w.name_int("SV__", 1);
    w.power_resource("PRV_", 3, 12, "SV__", 0, 0, 0, 0);
    u32 d = w.device_hid("PMTV", "TST000B");
    w.name_refs("_PR0", "PRV_");
    u32 m = w.method("_PS0", 0);
    w.fail_if(8);
    w.close(m);
    w.close(d);
    return load_table(w, scope, "PMPS0");
}

}  // namespace

// A device whose state cannot be settled when it is made (its _PS0 fails
// after the resources of D0 were turned on for it) is not power manageable
// and its lists are freed: the references taken for it are given back.
KTEST(acpi_power, unsettled_device_gives_back_its_references)
{
    KASSERT(fixture(), "table not loaded");
    KASSERT(load_failing_ps0_table(), "table not loaded");
    set("SFAL", 8);
    int r = scan_object("PMTV");
    set("SFAL", 0);
    KEXPECT_EQ(r, 0);
    struct acpi_device *v = dev("PMTV");
    struct acpi_power_resource *p = res("PRV_");
    KASSERT(v && p);
    KEXPECT(!v->flags.power_manageable);
    KEXPECT(list_empty(&v->power.states[ACPI_STATE_D0].resources));
    KEXPECT_EQ(p->ref_count, 0u);
    KEXPECT_EQ(get("PRV_._STA"), 0u);
    take_log();
}

namespace {

// A scan appending an object to the wake-up list, as acpi_device_add does.
struct list_adder {
    struct acpi_device *object;
    atomic_t done;
    struct task_struct *task;
    bool blocked;
} adder;

int add_to_wakeup_list(void *)
{
    mutex_lock(&acpi_device_lock);
    list_add_tail(&adder.object->wakeup_list, &acpi_wakeup_device_list);
    mutex_unlock(&acpi_device_lock);
    atomic_set(&adder.done, 1);
    return locking_ktest::wait_for_stop();
}

// In the walk: the append goes ahead unless the walk holds the list's lock.
void at_wakeup_walk(struct acpi_device *)
{
    struct task_struct *t = ktest_kthread_run_here(add_to_wakeup_list, nullptr, "ktwakewalk");
    if (IS_ERR(t))
        return;
    adder.task = t;
    locking_ktest::wait_until_blocked_on_or_done(t, &acpi_device_lock.lock, &adder.done);
    adder.blocked = !atomic_read(&adder.done);
}

}  // namespace

// The system-sleep walks over the wake-up list hold the lock a scan adds
// objects to it under: an append in the middle of a walk waits for its end.
KTEST(acpi_power, sleep_walks_hold_the_wakeup_list_lock)
{
    KASSERT(fixture(), "table not loaded");
    KASSERT(!list_empty(&acpi_wakeup_device_list));
    // Without valid wake-up data: no walk selects it.
    static struct acpi_device object;
    void (*const walks[])(u8) = {acpi_enable_wakeup_devices, acpi_disable_wakeup_devices};
    for (auto walk : walks) {
        adder = {&object, ATOMIC_INIT(0), nullptr, false};
        {
            pause_point_arm arm(acpi_detail::wakeup_walk_pause, at_wakeup_walk, current);
            walk(ACPI_STATE_S3);
            KEXPECT(arm.reached());
        }
        KASSERT(adder.task, "thread not started");
        kthread_stop(adder.task);
        KEXPECT(adder.blocked, "%s", walk == acpi_enable_wakeup_devices ? "enable" : "disable");
        KEXPECT(atomic_read(&adder.done));
        mutex_lock(&acpi_device_lock);
        list_del(&object.wakeup_list);
        mutex_unlock(&acpi_device_lock);
    }
}

// /proc/acpi/wakeup lists the wake-up devices; writing a bus identity
// toggles the first that matches in its first four characters.
KTEST(acpi_power, proc_wakeup_lists_and_toggles)
{
    KASSERT(fixture(), "table not loaded");
    struct acpi_device *d5 = dev("DEV5"), *lid = dev("LID_");
    KASSERT(d5 && lid);
    ktest_fs::mounted_fs proc("/ktacpi_pm_proc", "proc");
    KASSERT(proc.ok());
    const char *file = "/ktacpi_pm_proc/acpi/wakeup";
    char buf[512];
    auto show = [&]() -> const char * {
        ssize_t n = ktest_fs::path_io(file, O_RDONLY, buf, sizeof(buf) - 1);
        buf[n < 0 ? 0 : n] = '\0';
        return buf;
    };
    device_set_wakeup_capable(&d5->dev, true);
    bool lid_was = device_may_wakeup(&lid->dev);
    device_set_wakeup_enable(&lid->dev, false);
    show();
    KEXPECT(!strncmp(buf, "Device\tS-state\t  Status   Sysfs node\n", 37), "%s", buf);
    KEXPECT(strstr(buf, "\nDEV5\t  S3\t disabled\n"), "%s", buf);
    KEXPECT(strstr(buf, "\nLID\t  S4\t*disabled\n"), "%s", buf);
    char w1[] = "LID";
    KEXPECT_EQ(ktest_fs::path_io(file, O_WRONLY, w1, 3), 3);
    KEXPECT(device_may_wakeup(&lid->dev));
    show();
    KEXPECT(strstr(buf, "\nLID\t  S4\t*enabled \n"), "%s", buf);
    // Only the first four characters are taken.
    char w2[] = "DEV5XYZ";
    KEXPECT_EQ(ktest_fs::path_io(file, O_WRONLY, w2, 7), 4);
    KEXPECT(device_may_wakeup(&d5->dev));
    KEXPECT(device_may_wakeup(&lid->dev));
    char w3[] = "NONE";
    KEXPECT_EQ(ktest_fs::path_io(file, O_WRONLY, w3, 4), 4);
    KEXPECT(device_may_wakeup(&d5->dev));
    device_set_wakeup_enable(&d5->dev, false);
    device_set_wakeup_capable(&d5->dev, false);
    device_set_wakeup_enable(&lid->dev, lid_was);
}

// After a system resume the resources are brought in line with their
// counts.
KTEST(acpi_power, resume_brings_resources_in_line)
{
    KASSERT(fixture(), "table not loaded");
    struct acpi_device *d2 = dev("DEV2");
    struct acpi_power_resource *a = res("PRA_"), *b = res("PRB_");
    KASSERT(d2 && a && b);
    KASSERT(!a->ref_count && !b->ref_count);
    KASSERT(acpi_device_set_power(d2, ACPI_STATE_D0) == 0);
    set("SSTA", 0);  // A lost power while in use
    set("SSTB", 1);  // B came on with no user
    take_log();
    {
        ktest_console_capture cap;
        acpi_resume_power_resources();
        KEXPECT(cap.contains("Turning ON"));
        KEXPECT(cap.contains("Turning OFF"));
    }
    u64 log = take_log();
    KEXPECT(log == (u64)(A_ON << 4 | B_OFF) || log == (u64)(B_OFF << 4 | A_ON), "log %llx", log);
    KEXPECT_EQ(get("SA__"), 1u);
    KEXPECT_EQ(get("SB__"), 0u);
    KEXPECT_EQ(acpi_device_set_power(d2, ACPI_STATE_D3_COLD), 0);
    KEXPECT_EQ(take_log(), (u64)A_OFF);
}

// A physical device bound to a wake-up object becomes wake-up capable and
// shows in /proc/acpi/wakeup, which then toggles the physical device; its
// deepest state for S3 comes from _S3D.
KTEST(acpi_power, physical_devices_through_their_companions)
{
    KASSERT(fixture(), "table not loaded");
    struct acpi_device *d3 = dev("DEV3"), *d5 = dev("DEV5");
    KASSERT(d3 && d5);
    struct platform_device *p5 = platform_device_register_simple("ktacpi_pm", 5, nullptr, 0);
    struct platform_device *p3 = platform_device_register_simple("ktacpi_pm", 3, nullptr, 0);
    KASSERT(!IS_ERR(p5) && !IS_ERR(p3));
    KEXPECT_EQ(acpi_pm_device_sleep_state(&p3->dev, nullptr, ACPI_STATE_D3_COLD), -ENODEV);
    KEXPECT_EQ(acpi_pm_device_sleep_wake(&p5->dev, true), -EINVAL);
    KEXPECT_EQ(acpi_bind_one(&p5->dev, d5), 0);
    KEXPECT_EQ(acpi_bind_one(&p3->dev, d3), 0);
    KEXPECT(device_can_wakeup(&p5->dev));
    KEXPECT(!device_can_wakeup(&p3->dev));
    {
        ktest_fs::mounted_fs proc("/ktacpi_pm_proc", "proc");
        KEXPECT(proc.ok());
        const char *file = "/ktacpi_pm_proc/acpi/wakeup";
        char buf[512];
        auto show = [&]() {
            ssize_t n = ktest_fs::path_io(file, O_RDONLY, buf, sizeof(buf) - 1);
            buf[n < 0 ? 0 : n] = '\0';
        };
        show();
        KEXPECT(strstr(buf, "\nDEV5\t  S3\t disabled  platform:ktacpi_pm.5\n"), "%s", buf);
        char w[] = "DEV5";
        KEXPECT_EQ(ktest_fs::path_io(file, O_WRONLY, w, 4), 4);
        KEXPECT(device_may_wakeup(&p5->dev));
        KEXPECT(!device_may_wakeup(&d5->dev));
        show();
        KEXPECT(strstr(buf, "\nDEV5\t  S3\t enabled   platform:ktacpi_pm.5\n"), "%s", buf);
    }
    // System wake-up of the physical device arms its object.
    acpi_target_sleep_state = ACPI_STATE_S3;
    KEXPECT_EQ(acpi_pm_device_sleep_wake(&p5->dev, true), 0);
    KEXPECT_EQ(d5->wakeup.prepare_count, 1);
    KEXPECT_EQ(acpi_pm_device_sleep_wake(&p5->dev, false), 0);
    KEXPECT_EQ(d5->wakeup.prepare_count, 0);
    // So does its late suspend when it may wake: the count that selects
    // the object's GPE for the sleep, the wake-up resource on, and the
    // early resume gives both back.
    struct acpi_power_resource *w = res("PRW_");
    KASSERT(w);
    wake_off(d5);
    KEXPECT_EQ(acpi_dev_suspend_late(&p5->dev), 0);
    KEXPECT_EQ(d5->wakeup.prepare_count, 1);
    KEXPECT_EQ(w->ref_count, 1u);
    KEXPECT_EQ(take_log(), (u64)W_ON);
    KEXPECT_EQ(get("GDSW"), 0x133u);
    KEXPECT_EQ(acpi_dev_resume_early(&p5->dev), 0);
    KEXPECT_EQ(d5->wakeup.prepare_count, 0);
    KEXPECT_EQ(w->ref_count, 0u);
    KEXPECT_EQ(take_log(), (u64)W_OFF);
    KEXPECT_EQ(get("GDSW"), 0u);
    // _S3D says D3hot, which the device lacks: D3cold is the shallowest.
    int d_min = -1;
    KEXPECT_EQ(acpi_pm_device_sleep_state(&p3->dev, &d_min, ACPI_STATE_D3_COLD), ACPI_STATE_D3_COLD);
    KEXPECT_EQ(d_min, ACPI_STATE_D3_COLD);
    KEXPECT_EQ(acpi_pm_device_sleep_state(&p3->dev, &d_min, ACPI_STATE_D3_HOT), -EINVAL);
    KEXPECT_EQ(acpi_pm_device_sleep_state(&p3->dev, &d_min, 5), -EINVAL);
    // At S0 nothing bounds it.
    acpi_target_sleep_state = ACPI_STATE_S0;
    KEXPECT_EQ(acpi_pm_device_sleep_state(&p3->dev, &d_min, ACPI_STATE_D3_COLD), ACPI_STATE_D3_COLD);
    KEXPECT_EQ(d_min, ACPI_STATE_D0);
    KEXPECT_EQ(acpi_pm_device_sleep_state(&p3->dev, &d_min, ACPI_STATE_D2), ACPI_STATE_D0);
    take_log();
    acpi_unbind_one(&p5->dev);
    acpi_unbind_one(&p3->dev);
    platform_device_unregister(p5);
    platform_device_unregister(p3);
}

namespace {

struct machine_walk {
    int slots, wrong;
};

acpi_status check_machine_object(acpi_handle h, u32, void *ctx, void **)
{
    auto *w = (struct machine_walk *)ctx;
    struct acpi_device *adev;
    if (h == pmts)
        return AE_CTRL_DEPTH;
    if (acpi_bus_get_device(h, &adev))
        return AE_OK;
    unsigned long long sun = ~0ull;
    bool has_sun = acpi_evaluate_integer(h, "_SUN", nullptr, &sun) == AE_OK;
    w->slots += has_sun;
    // QEMU's firmware declares no power states and no wake-up: every
    // object is in D0 with its parents.
    bool ok = adev->pnp.sun == (has_sun ? (unsigned long)sun : ~0ul) && !adev->flags.power_manageable &&
              !adev->wakeup.flags.valid && adev->power.state == ACPI_STATE_D0;
    if (!ok) {
        w->wrong++;
        pr_info("acpi_power: %s: sun %lu, manageable %d, wake-up %d, state %d\n", dev_name(&adev->dev),
                adev->pnp.sun, adev->flags.power_manageable, adev->wakeup.flags.valid, adev->power.state);
    }
    return AE_OK;
}

}  // namespace

// The machine's own objects: the slot numbers of pc's hot-plug slots, and
// the power state every object without power methods reads.
KTEST(acpi_power, machine_objects_as_the_namespace_says)
{
    if (acpi_disabled || !acpi_root)
        return;
    fixture();
    struct machine_walk w = {};
    acpi_handle sb;
    KASSERT(acpi_get_handle(nullptr, "\\_SB", &sb) == AE_OK);
    // The table's own objects sit below \_SB.PMTS: the walk skips that subtree.
    KASSERT(acpi_walk_namespace(ACPI_TYPE_DEVICE, sb, ACPI_UINT32_MAX, check_machine_object, nullptr, &w,
                                nullptr) == AE_OK);
    KEXPECT_EQ(w.wrong, 0);
    acpi_handle slot;
    if (acpi_get_handle(nullptr, "\\_SB.PCI0.S08", &slot) == AE_OK && acpi_has_method(slot, "_SUN"))
        KEXPECT(w.slots > 0);
}
