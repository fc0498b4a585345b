// Contents checks of the well-known variables before they reach the
// firmware: a malformed boot entry or device path is never stored.
// Portable: the host tests feed it crafted variables.
#include <tovra/efi.h>
#include <tovra/hexdump.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/ucs2_string.h>

namespace {

using validate_fn = bool (*)(struct efi_variable *var, int match, u8 *data, unsigned long len);

} // namespace

extern "C" {

// Walks the chain of nodes, each giving its own length, and accepts only if an end node is reached
// inside len. Bytes behind that end node are ignored.
static bool validate_device_path(struct efi_variable *, int, u8 *buffer, unsigned long len)
{
    if (len < sizeof(struct efi_generic_dev_path))
        return false;
    unsigned long offset = 0;
    // offset never exceeds len, because each length is checked against the rest before it is
    // added, so the subtraction cannot wrap.
    while (len - offset >= sizeof(struct efi_generic_dev_path)) {
        struct efi_generic_dev_path node;
        // Copied out because a node may start at any byte offset.
        memcpy(&node, buffer + offset, sizeof(node));
        // The lower bound also guarantees progress: a length of 0 would leave offset where it is
        // and loop for ever.
        if (node.length < sizeof(node) || node.length > len - offset)
            return false;
        // Only sub-type 0xff ends the whole path. An end node of another sub-type is stepped over
        // like any other node.
        if ((node.type == 0x7f || node.type == 0xff) && node.sub_type == 0xff)
            return true;
        offset += node.length;
    }
    return false;
}

} // extern "C"

namespace {

bool validate_boot_order(struct efi_variable *, int, u8 *, unsigned long len)
{
    // The data is a list of 16-bit numbers, so only an odd size is refused; an empty list passes.
    return (len % 2) == 0;
}

// Bytes of the UCS-2 string at `p` within `max` bytes, its terminator
// counted; more than `max` when there is none.
unsigned long ucs2_size_in(const u8 *p, unsigned long max)
{
    unsigned long i = 0;
    // Reads whole pairs only: with max 5 it tests offsets 0 and 2 and leaves the odd last byte
    // alone.
    for (; i + 1 < max; i += 2)
        if (!p[i] && !p[i + 1])
            return i + 2;
    // One more than max makes the caller's sum at least len + 1, so a missing terminator fails its
    // length test.
    return max + 1;
}

} // namespace

extern "C" {

// Expects four bytes of attributes, a 16-bit path length, the description and then the path. match
// is the length of the prefix, 4 for "Boot" and 6 for "Driver".
static bool validate_load_option(struct efi_variable *var, int match, u8 *buffer, unsigned long len)
{
    unsigned long namelen = ucs2_strnlen(var->VariableName, ARRAY_SIZE(var->VariableName));
    // Only a prefix with four hexadecimal digits names a load option.
    for (int i = match; i < match + 4; i++) {
        // "BootCurrent" leaves here: C is a hexadecimal digit but u is not, so the name is no load
        // option and its data goes unchecked.
        if (var->VariableName[i] > 127 || hex_to_bin((char)var->VariableName[i]) < 0)
            return true;
    }
    if (namelen > (unsigned long)match + 4)
        return false;
    // Six fixed bytes plus the terminator of an empty description; the reads below rely on it.
    if (len < 8)
        return false;
    unsigned long filepathlength = buffer[4] | buffer[5] << 8;
    unsigned long desclength = ucs2_size_in(buffer + 6, len - 6);
    // A description of 12 bytes with a claimed path of 40 needs 58 bytes and fails in data of 22.
    // Bytes left over after the path are allowed.
    if (desclength + filepathlength + 6 > len)
        return false;
    if (filepathlength < sizeof(struct efi_generic_dev_path))
        return false;
    return validate_device_path(var, match, buffer + desclength + 6, filepathlength);
}

} // extern "C"

namespace {

bool validate_uint16(struct efi_variable *, int, u8 *, unsigned long len)
{
    return len == 2;
}

bool validate_ascii_string(struct efi_variable *, int, u8 *buffer, unsigned long len)
{
    // Text must reach a NUL within len, so empty data fails. What follows the NUL is not looked
    // at.
    for (unsigned long i = 0; i < len; i++) {
        if (buffer[i] > 127)
            return false;
        if (buffer[i] == 0)
            return true;
    }
    return false;
}

} // namespace

extern "C" {

struct variable_validate_entry {
    const char *name;
    validate_fn validate;
};

// The first matching row decides, so exact names must stand before the patterns. With "Boot*"
// first, "BootNext" would be passed as no load option and its size never checked.
extern constexpr variable_validate_entry variable_validate[] = {
    { "BootNext", validate_uint16 },
    { "BootOrder", validate_boot_order },
    { "DriverOrder", validate_boot_order },
    { "Boot*", validate_load_option },
    { "Driver*", validate_load_option },
    { "ConIn", validate_device_path },
    { "ConInDev", validate_device_path },
    { "ConOut", validate_device_path },
    { "ConOutDev", validate_device_path },
    { "ErrOut", validate_device_path },
    { "ErrOutDev", validate_device_path },
    { "Timeout", validate_uint16 },
    { "Lang", validate_ascii_string },
    { "PlatformLang", validate_ascii_string },
};

} // extern "C"

// Picks the first row that fits the name and returns its verdict; a name without a row is
// accepted.
extern "C" bool efivar_validate(struct efi_variable *var, u8 *data, unsigned long len)
{
    for (const auto &row : variable_validate) {
        for (int match = 0;; match++) {
            const char c = row.name[match];
            const u16 u = var->VariableName[match];
            // Special variables are plain ASCII.
            if (u > 127)
                return true;
            // Tested before the characters are compared, since the star stands for any rest, even
            // an empty one.
            if (c == '*')
                return row.validate(var, match, data, len);
            // "Con" leaves the "ConIn" row here, its terminator against I, so neither string is
            // read past its end.
            if (c != (char)u)
                break;
            if (!c)
                return row.validate(var, match, data, len);
        }
    }
    return true;
}
