// The kit's decoder of a physical-location buffer (_PLD): little-endian
// 32-bit words whose bit fields the firmware standard fixes.
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/string.h>

namespace {

u32 pld_word(const u8 *buf, unsigned int index)
{
    u32 w;
    memcpy(&w, buf + index * 4, sizeof(w));
    return w;
}

// `width` bits of w from bit `pos` up.
constexpr u32 bits(u32 w, unsigned int pos, unsigned int width)
{
    return (w >> pos) & ((1u << width) - 1);
}

}  // namespace

extern "C" {

acpi_status acpi_decode_pld_buffer(u8 *in_buffer, acpi_size length, struct acpi_pld_info **return_buffer)
{
    if (!in_buffer || !return_buffer || length < ACPI_PLD_REV1_BUFFER_SIZE)
        return AE_BAD_PARAMETER;
    auto *pld = (struct acpi_pld_info *)acpi_os_allocate_zeroed(sizeof(struct acpi_pld_info));
    if (!pld)
        return AE_NO_MEMORY;
    u32 w = pld_word(in_buffer, 0);
    pld->revision = (u8)bits(w, 0, 7);
    pld->ignore_color = (u8)bits(w, 7, 1);
    pld->red = (u8)bits(w, 8, 8);
    pld->green = (u8)bits(w, 16, 8);
    pld->blue = (u8)bits(w, 24, 8);
    w = pld_word(in_buffer, 1);
    pld->width = (u16)bits(w, 0, 16);
    pld->height = (u16)bits(w, 16, 16);
    w = pld_word(in_buffer, 2);
    pld->user_visible = (u8)bits(w, 0, 1);
    pld->dock = (u8)bits(w, 1, 1);
    pld->lid = (u8)bits(w, 2, 1);
    pld->panel = (u8)bits(w, 3, 3);
    pld->vertical_position = (u8)bits(w, 6, 2);
    pld->horizontal_position = (u8)bits(w, 8, 2);
    pld->shape = (u8)bits(w, 10, 4);
    pld->group_orientation = (u8)bits(w, 14, 1);
    pld->group_token = (u8)bits(w, 15, 8);
    pld->group_position = (u8)bits(w, 23, 8);
    pld->bay = (u8)bits(w, 31, 1);
    w = pld_word(in_buffer, 3);
    pld->ejectable = (u8)bits(w, 0, 1);
    pld->ospm_eject_required = (u8)bits(w, 1, 1);
    pld->cabinet_number = (u8)bits(w, 2, 8);
    pld->card_cage_number = (u8)bits(w, 10, 8);
    pld->reference = (u8)bits(w, 18, 1);
    pld->rotation = (u8)bits(w, 19, 4);
    pld->order = (u8)bits(w, 23, 5);
    pld->reserved = (u8)bits(w, 28, 4);
    // The offsets exist only in a buffer long enough for them, whatever
    // revision it claims.
    if (length >= ACPI_PLD_REV2_BUFFER_SIZE) {
        w = pld_word(in_buffer, 4);
        pld->vertical_offset = (u16)bits(w, 0, 16);
        pld->horizontal_offset = (u16)bits(w, 16, 16);
    }
    *return_buffer = pld;
    return AE_OK;
}

}  // extern "C"
