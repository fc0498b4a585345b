#pragma once
// The boot frame buffer's platform device, made from a screen record.
struct screen_info;
struct resource;
struct platform_device;
struct simplefb_format;
struct simplefb_platform_data;

// The simple frame-buffer format that has the record's depth and colour
// fields exactly, or none.
const struct simplefb_format *sysfb_simple_format(const struct screen_info *si);
// The simple driver's mode and memory for a linear frame buffer: 0, or
// -EINVAL when the record describes no usable one (its lines would not hold
// their pixels, or the screen not fit the memory it names).
int sysfb_simple_mode(const struct screen_info *si, struct simplefb_platform_data *mode,
                      struct resource *res);
// Registers "simple-framebuffer" when the format is one the simple driver
// knows, else "vesa-framebuffer" or "efi-framebuffer" with a copy of the
// record as platform data; none for a text screen.
struct platform_device *sysfb_create(const struct screen_info *si);
