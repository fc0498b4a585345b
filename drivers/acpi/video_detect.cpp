// Display adapters in the namespace and the choice of the backlight
// driver: the boot option beats the machine quirks, which beat what the
// firmware's methods offer.
#include <acpi/video.h>
#include <tovra/dmi.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/pci.h>
#include <tovra/pci_acpi.h>
#include <tovra/printk.h>
#include <tovra/string.h>

extern "C" {

// Collects what the display adapters offer into one word of flags and answers from it whether the
// ACPI backlight is to be used. The boot option sets its bits in acpi_video_support, and the first
// query adds what a namespace walk and the DMI table find. acpi_video_caps_checked keeps that scan
// from running again. The promote and demote calls change the DMI vendor bit afterwards, and
// acpi_video_backlight_support tests the bits in order of precedence.
long acpi_video_support;
bool acpi_video_caps_checked;

// Walk callback that needs both _BCM, to set a level, and _BCL, to list the levels. The first
// object with both ends the walk, as one is enough to set the flag. A missing _BQC brings only a
// warning.
static acpi_status acpi_backlight_cap_match(acpi_handle handle, u32 level, void *context, void **rv)
{
    auto *cap = (long *)context;
    if (!acpi_has_method(handle, "_BCM") || !acpi_has_method(handle, "_BCL"))
        return AE_OK;
    acpi_handle_printk(KERN_DEBUG, handle, "Found generic backlight support\n");
    *cap |= ACPI_VIDEO_BACKLIGHT;
    if (!acpi_has_method(handle, "_BQC"))
        pr_warn("[Firmware Bug]: ACPI: No _BQC method, cannot determine initial brightness\n");
    return AE_CTRL_TERMINATE;
}

long acpi_is_video_device(acpi_handle handle)
{
    long video_caps = 0;
    if (acpi_has_method(handle, "_DOD") || acpi_has_method(handle, "_DOS"))
        video_caps |= ACPI_VIDEO_OUTPUT_SWITCHING;
    if (acpi_has_method(handle, "_ROM"))
        video_caps |= ACPI_VIDEO_ROM_AVAILABLE;
    // Posting control counts only with all three methods present, whereas either _DOD or _DOS is
    // enough for output switching.
    if (acpi_has_method(handle, "_VPO") && acpi_has_method(handle, "_GPD") &&
        acpi_has_method(handle, "_SPD"))
        video_caps |= ACPI_VIDEO_DEVICE_POSTING;
    // Backlight methods count only below an adapter.
    if (video_caps)
        acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, ACPI_UINT32_MAX, acpi_backlight_cap_match,
                            nullptr, &video_caps, nullptr);
    return video_caps;
}
EXPORT_SYMBOL(acpi_is_video_device);

// Counts an adapter only if its ACPI object matches the video ID and has a PCI device behind it.
// It returns AE_OK in each case so that the walk goes on, and the flags of several adapters are
// merged.
static acpi_status find_video(acpi_handle handle, u32 lvl, void *context, void **rv)
{
    static const struct acpi_device_id video_ids[] = {
        {ACPI_VIDEO_HID, 0},
        {"", 0},
    };
    auto *cap = (long *)context;
    struct acpi_device *acpi_dev;
    if (acpi_bus_get_device(handle, &acpi_dev) || acpi_match_device_ids(acpi_dev, video_ids))
        return AE_OK;
    struct pci_dev *dev = acpi_get_pci_dev(handle);
    if (!dev)
        return AE_OK;
    // The PCI device was looked up only to see that it exists, so its reference is dropped at
    // once.
    pci_dev_put(dev);
    *cap |= acpi_is_video_device(handle);
    return AE_OK;
}

static int video_detect_force_vendor(const struct dmi_system_id *d)
{
    acpi_video_support |= ACPI_VIDEO_BACKLIGHT_DMI_VENDOR;
    return 0;
}

extern const struct dmi_system_id video_detect_dmi_table[] = {
    {video_detect_force_vendor, "X360",
     {DMI_MATCH(DMI_SYS_VENDOR, "SAMSUNG ELECTRONICS CO., LTD."),
      DMI_MATCH(DMI_PRODUCT_NAME, "X360"), DMI_MATCH(DMI_BOARD_NAME, "X360")}},
    {video_detect_force_vendor, "Asus UL30VT",
     {DMI_MATCH(DMI_SYS_VENDOR, "ASUSTeK Computer Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "UL30VT")}},
    {video_detect_force_vendor, "Asus UL30A",
     {DMI_MATCH(DMI_SYS_VENDOR, "ASUSTeK Computer Inc."), DMI_MATCH(DMI_PRODUCT_NAME, "UL30A")}},
    {},
};

long acpi_video_get_capabilities(acpi_handle graphics_handle)
{
    long caps = 0;
    if (!graphics_handle) {
        // Later namespace changes are not seen: the scan runs once.
        if (acpi_video_caps_checked)
            return acpi_video_support;
        acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, find_video, nullptr,
                            &caps, nullptr);
        // The flags are merged in, not assigned, because the boot option may already have set its
        // bits.
        acpi_video_support |= caps;
        acpi_video_caps_checked = true;
        dmi_check_system(video_detect_dmi_table);
    } else {
        struct acpi_device *tmp_dev;
        if (acpi_bus_get_device(graphics_handle, &tmp_dev)) {
            pr_err("ACPI Exception: %s, Invalid device\n", acpi_format_exception(AE_NOT_FOUND));
            return 0;
        }
        acpi_walk_namespace(ACPI_TYPE_DEVICE, graphics_handle, ACPI_UINT32_MAX, find_video,
                            nullptr, &caps, nullptr);
    }
    return caps;
}
EXPORT_SYMBOL(acpi_video_get_capabilities);

static void acpi_video_caps_check(void)
{
    if (!acpi_video_caps_checked)
        acpi_video_get_capabilities(nullptr);
}

void acpi_video_dmi_promote_vendor(void)
{
    acpi_video_caps_check();
    acpi_video_support |= ACPI_VIDEO_BACKLIGHT_DMI_VENDOR;
}
EXPORT_SYMBOL(acpi_video_dmi_promote_vendor);

// The scan has to come before the clearing: a first scan run later would apply the DMI table and
// could set the bit again.
void acpi_video_dmi_demote_vendor(void)
{
    acpi_video_caps_check();
    acpi_video_support &= ~ACPI_VIDEO_BACKLIGHT_DMI_VENDOR;
}
EXPORT_SYMBOL(acpi_video_dmi_demote_vendor);

// Returns 1 if the ACPI backlight is to be used and 0 if it is left to a vendor driver. The first
// matching test decides: on a machine in the DMI table, "acpi_backlight=video" gives 1, since the
// forced bits are tested before the DMI ones.
int acpi_video_backlight_support(void)
{
    acpi_video_caps_check();
    if (acpi_video_support & ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR)
        return 0;
    if (acpi_video_support & ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO)
        return 1;
    if (acpi_video_support & ACPI_VIDEO_BACKLIGHT_DMI_VENDOR)
        return 0;
    if (acpi_video_support & ACPI_VIDEO_BACKLIGHT_DMI_VIDEO)
        return 1;
    return (acpi_video_support & ACPI_VIDEO_BACKLIGHT) != 0;
}
EXPORT_SYMBOL(acpi_video_backlight_support);

// "acpi_backlight=vendor" or "=video"; any other value changes nothing.
static int __init acpi_backlight(char *str)
{
    if (!str)
        return 1;
    if (!strcmp("vendor", str))
        acpi_video_support |= ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR;
    if (!strcmp("video", str))
        acpi_video_support |= ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO;
    // Returning 1 tells the boot code that the option was handled. The bits add up, so if both
    // values are given, vendor wins by the order of the tests above.
    return 1;
}
__setup("acpi_backlight=", acpi_backlight);

}  // extern "C"
