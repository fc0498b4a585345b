// The initial domain's boot screen from the hypervisor's console
// description; fields are read only when the description is long enough
// to hold them.
#include "xen-ops.h"
#include <tovra/screen_info.h>
#include <tovra/xen/interface/xen.h>
#include <x86/setup_boot.h>
#include <x86/bootparam.h>


namespace {

constexpr size_t end_of(size_t off, size_t len) { return off + len; }

// Smallest description size that holds field f whole: a 2-byte field at offset 8 ends at 10, so a
// size of 10 passes and 9 does not. The null pointer is never dereferenced, since sizeof does not
// evaluate its operand.
#define FIELD_END(f) end_of(__builtin_offsetof(struct dom0_vga_console_info, f), \
                            sizeof(((struct dom0_vga_console_info *)nullptr)->f))

} // namespace

// Writes the text defaults into boot_params first, then overrides them from info. A null, empty or
// too short description, or an unknown video_type, therefore leaves the defaults in place.
extern "C" void xen_init_vga(const struct dom0_vga_console_info *info, size_t size)
{
    struct screen_info *screen_info = &boot_params.screen_info;
    // Without a usable description: text mode 3, 80x25.
    screen_info->orig_video_mode = 3;
    screen_info->orig_video_isVGA = 1;
    screen_info->orig_video_lines = 25;
    screen_info->orig_video_cols = 80;
    screen_info->orig_video_ega_bx = 3;
    screen_info->orig_video_points = 16;
    // Puts the cursor on the last row, 25 - 1 = 24; orig_x keeps whatever boot_params already
    // held.
    screen_info->orig_y = screen_info->orig_video_lines - 1;
    if (!info || size < 1)
        return;
    switch (info->video_type) {
    case XEN_VGATYPE_TEXT_MODE_3:
        // One test guards all five reads below, which relies on columns lying last among them in
        // the structure.
        if (size < FIELD_END(u.text_mode_3.columns))
            break;
        screen_info->orig_video_lines = (u8)info->u.text_mode_3.rows;
        screen_info->orig_video_cols = (u8)info->u.text_mode_3.columns;
        screen_info->orig_x = (u8)info->u.text_mode_3.cursor_x;
        screen_info->orig_y = (u8)info->u.text_mode_3.cursor_y;
        screen_info->orig_video_points = info->u.text_mode_3.font_height;
        break;
    case XEN_VGATYPE_EFI_LFB:
    case XEN_VGATYPE_VESA_LFB:
        // Both framebuffer types share this layout up to rsvd_size; if it is cut short, nothing is
        // copied and text mode stays.
        if (size < FIELD_END(u.vesa_lfb.rsvd_size))
            break;
        screen_info->orig_video_isVGA = VIDEO_TYPE_VLFB;
        screen_info->lfb_width = info->u.vesa_lfb.width;
        screen_info->lfb_height = info->u.vesa_lfb.height;
        screen_info->lfb_depth = info->u.vesa_lfb.bits_per_pixel;
        screen_info->lfb_base = info->u.vesa_lfb.lfb_base;
        screen_info->lfb_size = info->u.vesa_lfb.lfb_size;
        screen_info->lfb_linelength = info->u.vesa_lfb.bytes_per_line;
        screen_info->red_size = info->u.vesa_lfb.red_size;
        screen_info->red_pos = info->u.vesa_lfb.red_pos;
        screen_info->green_size = info->u.vesa_lfb.green_size;
        screen_info->green_pos = info->u.vesa_lfb.green_pos;
        screen_info->blue_size = info->u.vesa_lfb.blue_size;
        screen_info->blue_pos = info->u.vesa_lfb.blue_pos;
        screen_info->rsvd_size = info->u.vesa_lfb.rsvd_size;
        screen_info->rsvd_pos = info->u.vesa_lfb.rsvd_pos;
        // EFI replaces the type set above and leaves before the VESA-only fields.
        if (info->video_type == XEN_VGATYPE_EFI_LFB) {
            screen_info->orig_video_isVGA = VIDEO_TYPE_EFI;
            break;
        }
        // Each trailing field has its own test, so a description ending after gbl_caps still
        // supplies the capabilities.
        if (size >= FIELD_END(u.vesa_lfb.gbl_caps))
            screen_info->capabilities = info->u.vesa_lfb.gbl_caps;
        if (size >= FIELD_END(u.vesa_lfb.mode_attrs))
            screen_info->vesa_attributes = info->u.vesa_lfb.mode_attrs;
        break;
    }
}
