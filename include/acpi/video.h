#pragma once
// Display adapters in the namespace and who drives the backlight: the
// ACPI video interface or a vendor driver.
#include <acpi/acpi_bus.h>

#define ACPI_VIDEO_HID "TWQVIDEO"

// Bits of acpi_video_support and of the capability results.
#define ACPI_VIDEO_OUTPUT_SWITCHING 0x0001
#define ACPI_VIDEO_DEVICE_POSTING 0x0002
#define ACPI_VIDEO_ROM_AVAILABLE 0x0004
#define ACPI_VIDEO_BACKLIGHT 0x0008
#define ACPI_VIDEO_BACKLIGHT_FORCE_VENDOR 0x0010
#define ACPI_VIDEO_BACKLIGHT_FORCE_VIDEO 0x0020
#define ACPI_VIDEO_BACKLIGHT_DMI_VENDOR 0x0100
#define ACPI_VIDEO_BACKLIGHT_DMI_VIDEO 0x0200

extern "C" {
long acpi_is_video_device(acpi_handle handle);
// NULL: the whole namespace, scanned once and kept. Never fails: 0 for an
// object without a device object.
long acpi_video_get_capabilities(acpi_handle graphics_handle);
int acpi_video_backlight_support(void);
void acpi_video_dmi_promote_vendor(void);
void acpi_video_dmi_demote_vendor(void);
bool acpi_osi_is_win8(void);
extern long acpi_video_support;
extern bool acpi_video_caps_checked;
}
