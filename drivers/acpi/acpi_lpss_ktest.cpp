// The low-power subsystem's scan handler over objects of the cases' own
// table with the chips' IDs (QEMU has no such hardware): a device without
// descriptor becomes a plain platform device, one that needs a clock gets
// it below the "clk-lpt" root clock or is skipped when its descriptor
// gives it none, and the SD host keeps
// its private block mapped past its 4 KiB window (the LTR registers lie
// beyond it) and shows those registers, read here from the firmware's
// image just below 4 GiB.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <acpi/acpi_bus.h>
#include <tovra/device.h>
#include <tovra/platform_device.h>
#include <tovra/clk-provider.h>
#include <tovra/clkdev.h>
#include <tovra/string.h>
#include <x86/io.h>
#include "ktest_aml.h"
#include "ktest_acpi.h"

namespace {

constexpr u32 WINDOW = 0xfffe0000;  // in the BIOS image at 4 GiB - 256 KiB: readable, stable

u8 lpss_table[1024];

// Device(name) { Name(_HID, hid) [Name(_CID, cid)] [Name(_CRS, <4 KiB at WINDOW>)] }
void lpss_object(ktest_aml_writer &w, const char *name, const char *hid, const char *cid, bool window)
{
    u32 at = w.device(name);
    w.name_str("_HID", hid);
    if (cid)
        w.name_str("_CID", cid);
    if (window) {
        const u8 crs[] = {0x86, 0x09, 0x00, 0x01, (u8)WINDOW, (u8)(WINDOW >> 8), (u8)(WINDOW >> 16),
                          (u8)(WINDOW >> 24), 0x00, 0x10, 0x00, 0x00, 0x79, 0x00};
        w.name_buf("_CRS", crs, sizeof(crs));
    }
    w.close(at);
}

struct lpss_case {
    const char *path;
    const char *hid;
    const char *cid;
    bool window;
    bool platform_device;  // made by the handler
    bool private_data;     // the object keeps the mapped block
    bool ltr_files;
};

const lpss_case cases[] = {
    {"\\TQL0", "INT33C7", nullptr, true, true, false, false},    // no descriptor
    {"\\TQL1", "80860F14", nullptr, true, false, false, false},  // needs a clock
    {"\\TQL2", "INT33C6", nullptr, true, true, true, true},      // SD host, LTR
    // No window: the PnP protocol would claim a PnP-style ID with resources.
    {"\\TQL3", "INT33C4", nullptr, false, false, false, false},  // serial port: clock
    {"\\TQL4", "INT3436", nullptr, false, true, true, false},    // SD host without a window
    {"\\TQL5", "TQX0001", "INT3437", false, true, false, false}, // by its compatible ID
    {"\\TQL6", "INT33C8", nullptr, false, true, false, false},   // the generic handler's ID
    {"\\TQL7", "80860F0A", nullptr, true, true, true, false},    // serial port: shared clock, gate
};

int fixture()
{
    static int state = 1;
    if (state != 1)
        return state;
    ktest_aml_writer w = ktest_aml_begin(lpss_table, sizeof(lpss_table));
    for (const auto &c : cases)
        lpss_object(w, c.path + 1, c.hid, c.cid, c.window);
    if (!w.fits())
        return state = -ENOSPC;
    ktest_aml_finish(w, "TQLPSS");
    const char *const paths[] = {"\\TQL0", "\\TQL1", "\\TQL2", "\\TQL3", "\\TQL4", "\\TQL5", "\\TQL6",
                                 "\\TQL7"};
    return state = ktest_acpi_load_and_scan((struct acpi_table_header *)lpss_table, paths);
}

// The first three words of the private block's LTR registers, read by the
// case itself.
struct ltr_regs {
    u32 general, sw, autom;
};

ltr_regs read_window(unsigned int prv_offset)
{
    ltr_regs r = {};
    void __iomem *m = ioremap_nocache(WINDOW, 0x2000);
    if (m) {
        const u8 __iomem *prv = (const u8 __iomem *)m + prv_offset;
        r = {readl(prv + 0x08), readl(prv + 0x10), readl(prv + 0x14)};
        iounmap(m);
    }
    return r;
}

}  // namespace

KTEST(acpi_lpss, crafted_ids_get_what_their_descriptor_says)
{
    if (acpi_disabled)
        return;
    KASSERT(fixture() == 0);
    ktest_fs::mounted_fs mnt{"/ktlpsssys", "sysfs"};
    const ltr_regs want = read_window(0x1000);
    for (const auto &c : cases) {
        struct acpi_device *adev = adev_of(c.path);
        KASSERT(adev, "%s", c.path);
        struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, dev_name(&adev->dev));
        KEXPECT_EQ(dev != nullptr, c.platform_device, "%s (%s)", c.path, c.hid);
        KEXPECT_EQ(adev->driver_data != nullptr, c.private_data, "%s (%s)", c.path, c.hid);
        static char path[112], buf[64];
        snprintf(path, sizeof(path), "/ktlpsssys/bus/platform/devices/%s/lpss_ltr/sw_ltr",
                 dev_name(&adev->dev));
        ssize_t n = ktest_fs::read_text(path, buf, sizeof(buf));
        KEXPECT_EQ(n > 0, c.ltr_files, "%s (%s): %zd", c.path, c.hid, n);
        if (dev) {
            KEXPECT(ACPI_COMPANION(dev) == adev, "%s", c.path);
            put_device(dev);
        }
        if (!c.ltr_files || n <= 0)
            continue;
        char expect[16];
        snprintf(expect, sizeof(expect), "%08x\n", want.sw);
        KEXPECT(!strcmp(buf, expect), "%s: sw_ltr %s, want %s", c.path, buf, expect);
        snprintf(path, sizeof(path), "/ktlpsssys/bus/platform/devices/%s/lpss_ltr/auto_ltr",
                 dev_name(&adev->dev));
        KEXPECT_EQ(ktest_fs::read_text(path, buf, sizeof(buf)), 9);
        snprintf(expect, sizeof(expect), "%08x\n", want.autom);
        KEXPECT(!strcmp(buf, expect), "%s: auto_ltr %s, want %s", c.path, buf, expect);
        snprintf(path, sizeof(path), "/ktlpsssys/bus/platform/devices/%s/lpss_ltr/ltr_mode",
                 dev_name(&adev->dev));
        n = ktest_fs::read_text(path, buf, sizeof(buf));
        KEXPECT(n == 3 || n == 5, "%zd", n);
        KEXPECT(!strcmp(buf, want.general & (1u << 2) ? "sw\n" : "auto\n"), "%s: ltr_mode %s", c.path, buf);
    }
    // A clock-needing device made the root clock's device, whose driver
    // gave it the root clock; the serial port's gate hangs below the shared
    // clock and is found by the device's name.
    struct device *root = bus_find_device_by_name(&platform_bus_type, nullptr, "clk-lpt");
    KASSERT(root && dev_get_drvdata(root), "clk-lpt %p", root);
    put_device(root);
    struct acpi_device *uart = adev_of("\\TQL7");
    KASSERT(uart);
    struct clk *gate = clk_get_sys(dev_name(&uart->dev), nullptr);
    KASSERT(!IS_ERR(gate));
    KEXPECT(!strcmp(__clk_get_name(gate), dev_name(&uart->dev)));
    KEXPECT(!strcmp(__clk_get_name(__clk_get_parent(gate)), "uart_clk"));
    KEXPECT_EQ(__clk_get_parent(__clk_get_parent(gate)), __clk_lookup("lpss_clk"));
    KEXPECT_EQ(clk_get_rate(gate), 44236800u);
}
