// The small scan handlers on objects of a table of the cases' own loaded
// into the live namespace: containers on the container bus and their
// offline rule, platform devices from listed IDs, the CMOS address space
// through the clock's CMOS, and display-adapter detection with the
// backlight choice.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <acpi/acpi_bus.h>
#include <acpi/video.h>
#include <tovra/console.h>
#include <tovra/container.h>
#include <tovra/dmi.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/platform_device.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <x86/rtc.h>
#include "ktest_aml.h"
#include "ktest_acpi.h"

namespace {

bool namespace_there()
{
    acpi_handle h;
    return !acpi_disabled && acpi_get_handle(nullptr, "\\_SB.PCI0", &h) == AE_OK;
}

// The first display adapter on bus 0 as an _ADR value, or -1.
long vga_adr()
{
    struct pci_dev *dev = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, nullptr);
    long adr = -1;
    if (dev && !dev->bus->number)
        adr = (long)PCI_SLOT(dev->devfn) << 16 | PCI_FUNC(dev->devfn);
    pci_dev_put(dev);
    return adr;
}

u8 handler_table[2048];   // the namespace runs the table's bytes for good

void empty_method(ktest_aml_writer &w, const char *name, u8 args)
{
    w.close(w.method(name, args));
}

// Method(name) { Return(v) }
void method_returning(ktest_aml_writer &w, const char *name, u32 v)
{
    u32 at = w.method(name, 0);
    w.put(0xA4);
    w.integer(v);
    w.close(at);
}

// A display adapter with its panel (no _BQC).
void adapter(ktest_aml_writer &w, const char *name, long adr)
{
    u32 at = w.device(name);
    if (adr >= 0)
        w.name_int("_ADR", (u32)adr);
    method_returning(w, "_DOD", 0);
    method_returning(w, "_ROM", 0);
    u32 panel = w.device("TQL0");
    w.name_int("_ADR", 0x110);
    empty_method(w, "_BCM", 1);
    method_returning(w, "_BCL", 0);
    w.close(panel);
    w.close(at);
}

struct acpi_table_header *handler_fixture(long adr)
{
    ktest_aml_writer w = ktest_aml_begin(handler_table, sizeof(handler_table));
    // Containers, one inside the other.
    u32 outer = w.device("TQC0");
    w.name_str("_HID", "ACPI0004");
    u32 inner = w.device("TQC1");
    w.name_str("_HID", "PNP0A06");
    w.close(inner);
    w.close(outer);
    // Platform devices: one with a 4 KiB register window, one without _CRS.
    const u8 crs[] = {0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xD5, 0xFE, 0x00, 0x10, 0x00, 0x00, 0x79, 0x00};
    u32 at = w.device("TQD0");
    w.name_str("_HID", "PNP0D40");
    w.name_buf("_CRS", crs, sizeof(crs));
    w.close(at);
    at = w.device("TQD1");
    w.name_str("_HID", "VPC2004");
    w.close(at);
    // CMOS bytes 0x70-0x73 as fields: two bytes and a word.
    w.bytes(0x5B, 0x80);   // OperationRegion(TQCM, CMOS, 0x70, 4)
    w.name("TQCM");
    w.put(ACPI_ADR_SPACE_CMOS);
    w.integer(0x70);
    w.integer(4);
    w.bytes(0x5B, 0x81);   // Field(TQCM, ByteAcc, NoLock, Preserve) { TQB0,8, TQB1,8, TQW0,16 }
    at = w.open();
    w.name("TQCM");
    w.put(0x01);
    w.seg("TQB0");
    w.put(8);
    w.seg("TQB1");
    w.put(8);
    w.seg("TQW0");
    w.put(16);
    w.close(at);
    at = w.method("CRD0", 0);   // Return(TQB0)
    w.put(0xA4);
    w.name("TQB0");
    w.close(at);
    at = w.method("CWR0", 1);   // Store(Arg0, TQB0)
    w.bytes(0x70, 0x68);
    w.name("TQB0");
    w.close(at);
    at = w.method("CRW0", 0);   // Return(TQW0)
    w.put(0xA4);
    w.name("TQW0");
    w.close(at);
    // Backlight methods without any adapter method; posting methods alone.
    at = w.device("TQV1");
    empty_method(w, "_BCM", 1);
    method_returning(w, "_BCL", 0);
    w.close(at);
    at = w.device("TQV2");
    empty_method(w, "_VPO", 0);
    empty_method(w, "_GPD", 0);
    empty_method(w, "_SPD", 1);
    w.close(at);
    // An adapter outside the PCI tree; and, in the boot for it, the same
    // below the host bridge at the display function's address (a second
    // object there would disturb the companion cases of the other suites).
    adapter(w, "TQV3", -1);
    if (adr >= 0) {
        at = w.scope("\\_SB.PCI0");
        adapter(w, "TQV0", adr);
        w.close(at);
    }
    if (!w.fits())
        return nullptr;
    ktest_aml_finish(w, "TQHANDLR");
    return (struct acpi_table_header *)handler_table;
}

const char *const scanned[] = {"\\TQC0", "\\TQD0", "\\TQD1", "\\TQV1", "\\TQV2", "\\TQV3",
                               "\\_SB.PCI0.TQV0"};

// The boot with an adapter object below the host bridge.
bool video_boot()
{
    return strstr(boot_command_line, "acpi_video_ktest");
}

// Loads and scans the fixture once per boot: 0, or what failed.
const char *fixture_console;
int fixture()
{
    static int state = 1;   // 1: not loaded yet
    if (state != 1)
        return state;
    struct acpi_table_header *table = handler_fixture(video_boot() ? vga_adr() : -1);
    if (!table || acpi_load_table(table) != AE_OK)
        return state = -EINVAL;
    ktest_console_capture cap;
    for (const char *p : scanned) {
        acpi_handle h = handle_of(p);
        if (!h)
            continue;
        acpi_scan_lock_acquire();
        int err = acpi_bus_scan(h);
        acpi_scan_lock_release();
        if (err)
            return state = err;
    }
    fixture_console = cap.finish();
    return state = 0;
}

}  // namespace

KTEST(acpi_handlers, containers_go_offline_only_when_their_children_are)
{
    if (!namespace_there())
        return;
    KASSERT(fixture() == 0);
    struct acpi_device *outer = adev_of("\\TQC0"), *inner = adev_of("\\TQC0.TQC1");
    KASSERT(outer && inner);
    struct acpi_device *objs[] = {outer, inner};
    for (struct acpi_device *adev : objs) {
        auto *dev = (struct device *)adev->driver_data;
        KASSERT(adev->handler && dev, "%s", dev_name(&adev->dev));
        KEXPECT(dev->bus == &container_subsys && ACPI_COMPANION(dev) == adev &&
                !strcmp(dev_name(dev), dev_name(&adev->dev)), "%s", dev_name(&adev->dev));
        KEXPECT(adev->physical_node_count == 1, "%s", dev_name(&adev->dev));
    }
    KEXPECT(outer->handler->hotplug.enabled && outer->handler->hotplug.demand_offline);
    auto *outer_dev = (struct device *)outer->driver_data;
    auto *inner_dev = (struct device *)inner->driver_data;
    lock_device_hotplug();
    // The inner container is online: the outer one must stay.
    KEXPECT_EQ(device_offline(outer_dev), -EBUSY);
    KEXPECT(!outer_dev->offline);
    KEXPECT(!acpi_scan_is_offline(inner, false));
    KEXPECT_EQ(device_offline(inner_dev), 0);
    KEXPECT(acpi_scan_is_offline(inner, false));
    KEXPECT_EQ(device_offline(outer_dev), 0);
    KEXPECT(outer_dev->offline && inner_dev->offline);
    KEXPECT_EQ(device_online(outer_dev), 0);
    KEXPECT_EQ(device_online(inner_dev), 0);
    unlock_device_hotplug();
}

KTEST(acpi_handlers, listed_ids_become_platform_devices)
{
    if (!namespace_there())
        return;
    KASSERT(fixture() == 0);
    struct {
        const char *path;
        u32 resources;
    } cases[] = {{"\\TQD0", 1}, {"\\TQD1", 0}};
    for (const auto &c : cases) {
        struct acpi_device *adev = adev_of(c.path);
        KASSERT(adev, "%s", c.path);
        KEXPECT(adev->handler && adev->physical_node_count == 1, "%s", c.path);
        struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, dev_name(&adev->dev));
        KEXPECT(dev, "%s: no platform device %s", c.path, dev_name(&adev->dev));
        if (!dev)
            continue;
        struct platform_device *pdev = to_platform_device(dev);
        KEXPECT(ACPI_COMPANION(dev) == adev && pdev->id == -1, "%s", c.path);
        KEXPECT_EQ(pdev->num_resources, c.resources, "%s", c.path);
        if (c.resources)
            KEXPECT(pdev->resource[0].start == 0xFED50000 && pdev->resource[0].end == 0xFED50FFF &&
                    (pdev->resource[0].flags & IORESOURCE_MEM), "%s", c.path);
        // An object that has its physical device is left alone.
        KEXPECT_EQ(acpi_create_platform_device(adev, nullptr), 0, "%s", c.path);
        put_device(dev);
    }
}

namespace {
int acpi_matched_probes;
int acpi_matched_probe(struct platform_device *) { acpi_matched_probes++; return 0; }
int acpi_matched_remove(struct platform_device *) { return 0; }
}  // namespace

// A platform device with a companion goes by the companion's IDs: its
// modalias and uevent, and a driver that lists one of them in its ACPI
// table (under another name) binds it.
KTEST(acpi_handlers, companions_name_and_match_platform_devices)
{
    if (!namespace_there())
        return;
    KASSERT(fixture() == 0);
    struct acpi_device *adev = adev_of("\\TQD1");
    KASSERT(adev);
    struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, dev_name(&adev->dev));
    KASSERT(dev);
    ktest_fs::mounted_fs mnt{"/kthandlerssys", "sysfs"};
    char path[96], buf[32];
    snprintf(path, sizeof(path), "/kthandlerssys/bus/platform/devices/%s/modalias", dev_name(dev));
    KEXPECT_EQ(ktest_fs::read_text(path, buf, sizeof(buf)), 14);
    KEXPECT(!strcmp(buf, "acpi:VPC2004:\n"), "%s", buf);
    static struct kobj_uevent_env env;
    env = {};
    KEXPECT_EQ(dev->bus->uevent(dev, &env), 0);
    KEXPECT(env.envp_idx == 1 && !strcmp(env.envp[0], "MODALIAS=acpi:VPC2004:"), "%s",
            env.envp_idx ? env.envp[0] : "");
    // The object itself has no companion.
    KEXPECT_EQ(acpi_device_modalias(&adev->dev, buf, sizeof(buf)), -ENODEV);

    static const struct acpi_device_id ids[] = {{"VPC2004", 0}, {"", 0}};
    static struct platform_driver drv = {};
    drv.probe = acpi_matched_probe;
    drv.remove = acpi_matched_remove;
    drv.driver.name = "ktest-acpi-matched";
    drv.driver.acpi_match_table = ids;
    acpi_matched_probes = 0;
    KASSERT(platform_driver_register(&drv) == 0);
    KEXPECT_EQ(acpi_matched_probes, 1);
    KEXPECT(dev->driver == &drv.driver, "bound to %s", dev->driver ? dev->driver->name : "nothing");
    platform_driver_unregister(&drv);
    put_device(dev);
}

KTEST(acpi_handlers, cmos_space_reaches_the_clock_cmos)
{
    if (!namespace_there())
        return;
    KASSERT(fixture() == 0);
    u64 v = 0;
    // Refused: past the CMOS, no value, other functions, wider than the value.
    KEXPECT_EQ(acpi_cmos_rtc_space_handler(ACPI_READ, 0x100, 8, &v, nullptr, nullptr), AE_BAD_PARAMETER);
    KEXPECT_EQ(acpi_cmos_rtc_space_handler(ACPI_READ, 0x10, 8, nullptr, nullptr, nullptr), AE_BAD_PARAMETER);
    KEXPECT_EQ(acpi_cmos_rtc_space_handler(2, 0x10, 8, &v, nullptr, nullptr), AE_BAD_PARAMETER);
    KEXPECT_EQ(acpi_cmos_rtc_space_handler(ACPI_READ, 0x10, 72, &v, nullptr, nullptr), AE_BAD_PARAMETER);

    // The handler is installed for the namespace by the clock's object.
    KEXPECT_EQ(acpi_install_address_space_handler(ACPI_ROOT_OBJECT, ACPI_ADR_SPACE_CMOS,
                                                  acpi_cmos_rtc_space_handler, nullptr, nullptr),
               AE_SAME_HANDLER);

    u8 saved[4];
    for (int i = 0; i < 4; i++)
        saved[i] = rtc_cmos_read((unsigned char)(0x70 + i));
    // AML writes and reads the bytes; the clock's CMOS sees the same.
    unsigned long long got = 0;
    union acpi_object arg;
    arg.type = ACPI_TYPE_INTEGER;
    arg.integer.value = 0x5A;
    struct acpi_object_list args = {1, &arg};
    KEXPECT_EQ(acpi_evaluate_object(nullptr, "\\CWR0", &args, nullptr), AE_OK);
    KEXPECT_EQ(rtc_cmos_read(0x70), 0x5A);
    rtc_cmos_write(0xA5, 0x70);
    KEXPECT_EQ(acpi_evaluate_integer(nullptr, "\\CRD0", nullptr, &got), AE_OK);
    KEXPECT_EQ(got, 0xA5);
    rtc_cmos_write(0x12, 0x72);
    rtc_cmos_write(0x34, 0x73);
    KEXPECT_EQ(acpi_evaluate_integer(nullptr, "\\CRW0", nullptr, &got), AE_OK);
    KEXPECT_EQ(got, 0x3412);
    // A 32-bit access fills the value from its low byte up.
    v = ~0ull;
    KEXPECT_EQ(acpi_cmos_rtc_space_handler(ACPI_READ, 0x70, 32, &v, nullptr, nullptr), AE_OK);
    KEXPECT_EQ(v, 0xFFFFFFFF341200A5ull | (u64)saved[1] << 8);
    v = 0x0000000077665544ull;
    KEXPECT_EQ(acpi_cmos_rtc_space_handler(ACPI_WRITE, 0x71, 24, &v, nullptr, nullptr), AE_OK);
    KEXPECT(rtc_cmos_read(0x71) == 0x44 && rtc_cmos_read(0x72) == 0x55 && rtc_cmos_read(0x73) == 0x66 &&
            rtc_cmos_read(0x70) == 0xA5);
    for (int i = 0; i < 4; i++)
        rtc_cmos_write(saved[i], (unsigned char)(0x70 + i));

    // The index wraps: 16 bits at 0xFF are index 0xFF, then index 0 (the
    // seconds, held still while the clock's updates are stopped).
    unsigned char b = rtc_cmos_read(RTC_REG_B);
    rtc_cmos_write(b | RTC_SET, RTC_REG_B);
    v = 0;
    KEXPECT_EQ(acpi_cmos_rtc_space_handler(ACPI_READ, 0xFF, 16, &v, nullptr, nullptr), AE_OK);
    KEXPECT_EQ(v, (u64)rtc_cmos_read(0xFF) | (u64)rtc_cmos_read(0x00) << 8);
    rtc_cmos_write(b, RTC_REG_B);
}

KTEST(acpi_handlers, video_capabilities_and_backlight_choice)
{
    if (!namespace_there())
        return;
    KASSERT(fixture() == 0);
    static const struct acpi_device_id video_ids[] = {{ACPI_VIDEO_HID, 0}, {"", 0}};
    // Backlight methods alone make no adapter; posting needs all three methods.
    KEXPECT_EQ(acpi_is_video_device(handle_of("\\TQV1")), 0);
    KEXPECT_EQ(acpi_is_video_device(handle_of("\\TQV2")), ACPI_VIDEO_DEVICE_POSTING);
    KEXPECT(adev_of("\\TQV1") && acpi_match_device_ids(adev_of("\\TQV1"), video_ids));
    KEXPECT(adev_of("\\TQV2") && !acpi_match_device_ids(adev_of("\\TQV2"), video_ids));
    const long adapter_caps = ACPI_VIDEO_OUTPUT_SWITCHING | ACPI_VIDEO_ROM_AVAILABLE | ACPI_VIDEO_BACKLIGHT;
    acpi_handle v3 = handle_of("\\TQV3");
    KASSERT(v3 && adev_of("\\TQV3"));
    KEXPECT(!acpi_match_device_ids(adev_of("\\TQV3"), video_ids));
    {
        ktest_console_capture cap;
        KEXPECT_EQ(acpi_is_video_device(v3), adapter_caps);
        KEXPECT(cap.contains("[Firmware Bug]: ACPI: No _BQC method, cannot determine initial brightness"));
    }
    // Adapters that are no PCI device count for nothing: from the root only
    // the one at the display function's address does.
    long expect = 0;
    if (video_boot() && vga_adr() >= 0) {
        KASSERT(adev_of("\\_SB.PCI0.TQV0"));
        expect = adapter_caps;
        KEXPECT_EQ(acpi_video_get_capabilities(handle_of("\\_SB.PCI0")), expect);
    }
    KASSERT(acpi_root);
    KEXPECT_EQ(acpi_video_get_capabilities(acpi_root->handle), expect);

    // The namespace-wide scan runs once and keeps its result.
    bool checked = acpi_video_caps_checked;
    long global = acpi_video_get_capabilities(nullptr);
    if (!checked)
        KEXPECT_EQ(global & 0xF, expect);
    KEXPECT(acpi_video_caps_checked);
    KEXPECT_EQ(acpi_video_support & expect, expect);
    // A machine of the quirk table hands the backlight to its vendor.
    if (dmi_match(DMI_SYS_VENDOR, "ASUSTeK Computer Inc.") && dmi_match(DMI_PRODUCT_NAME, "UL30A"))
        KEXPECT(acpi_video_support & ACPI_VIDEO_BACKLIGHT_DMI_VENDOR);

    // The option beats the machine quirks, which beat the methods.
    long saved = acpi_video_support;
    struct {
        long bits;
        int backlight;
    } cases[] = {
        {0, 0},
        {ACPI_VIDEO_BACKLIGHT, 1},
        {ACPI_VIDEO_BACKLIGHT | ACPI_VIDEO_BACKLIGHT_DMI_VENDOR, 0},
        {ACPI_VIDEO_BACKLIGHT_DMI_VIDEO, 1},
        {ACPI_VIDEO_BACKLIGHT_DMI_VENDOR | ACPI_VIDEO_BACKLIGHT_DMI_VIDEO, 0},
        {ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO | ACPI_VIDEO_BACKLIGHT_DMI_VENDOR, 1},
        {ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR | ACPI_VIDEO_BACKLIGHT, 0},
        {ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR | ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO, 0},
    };
    for (const auto &c : cases) {
        acpi_video_support = c.bits;
        KEXPECT_EQ(acpi_video_backlight_support(), c.backlight, "bits %#lx", c.bits);
    }
    acpi_video_support = ACPI_VIDEO_BACKLIGHT;
    acpi_video_dmi_promote_vendor();
    KEXPECT_EQ(acpi_video_support, ACPI_VIDEO_BACKLIGHT | ACPI_VIDEO_BACKLIGHT_DMI_VENDOR);
    KEXPECT_EQ(acpi_video_backlight_support(), 0);
    acpi_video_dmi_demote_vendor();
    KEXPECT_EQ(acpi_video_support, ACPI_VIDEO_BACKLIGHT);
    acpi_video_support = saved;
    // With "acpi_backlight=video" the option wins over any quirk.
    if (strstr(boot_command_line, "acpi_backlight=video"))
        KEXPECT_EQ(acpi_video_backlight_support(), 1);
}
