#pragma once
#include <tovra/types.h>
#include <tovra/compiler.h>

#define MAX_CPIO_FILE_NAME 18

// A file found in an in-memory cpio archive: data points into the archive.
struct cpio_data {
    void *data;
    size_t size;
    char name[MAX_CPIO_FILE_NAME];  // the name after the searched path, cut to 17
};

// A newc header's numbers are 8 hexadecimal digits each, the first the most
// significant. Four digits held in a little-endian word are checked and
// converted together: below 0x80 each range test is a carry into the byte's
// top bit that cannot reach the next byte (a byte from 0x80 up is refused
// by its own top bit).

// Bit 7 of each byte that is '0'..'9'.
static __always_inline u32 cpio_hex4_digits(u32 w)
{
    return (w + 0x50505050u) & (0xb9b9b9b9u - w) & 0x80808080u;
}

// Bit 7 of each byte that is 'a'..'f' or 'A'..'F'.
static __always_inline u32 cpio_hex4_letters(u32 w)
{
    u32 l = w | 0x20202020u;
    return (l + 0x1f1f1f1fu) & (0xe6e6e6e6u - l) & 0x80808080u;
}

// The value of four digits. A digit's value is its low four bits, a
// letter's those plus 9; pairs of digits become bytes 0 and 2, and one
// multiplication puts byte 0 above byte 2.
static __always_inline u32 cpio_hex4_value(u32 w, u32 letters)
{
    u32 nib = (w & 0x0f0f0f0fu) + (letters >> 7) * 9;
    u32 pairs = (nib << 4 | nib >> 8) & 0x00ff00ffu;
    return (pairs * 0x01000001u) >> 16;
}

// The field of 8 digits at s; a wrong digit leaves (*bad & 0x80808080) set.
static __always_inline u32 cpio_hex8(const char *s, u32 *bad)
{
    u32 w[2];
    __builtin_memcpy(w, s, sizeof(w));
    u32 l0 = cpio_hex4_letters(w[0]), l1 = cpio_hex4_letters(w[1]);
    *bad |= w[0] | w[1] | ~(cpio_hex4_digits(w[0]) | l0) | ~(cpio_hex4_digits(w[1]) | l1);
    return cpio_hex4_value(w[0], l0) << 16 | cpio_hex4_value(w[1], l1);
}

// The value of a field of 8 digits already checked.
static __always_inline u32 cpio_hex8_value(const char *s)
{
    u32 w[2];
    __builtin_memcpy(w, s, sizeof(w));
    return cpio_hex4_value(w[0], cpio_hex4_letters(w[0])) << 16 |
           cpio_hex4_value(w[1], cpio_hex4_letters(w[1]));
}

extern "C" {
// Finds the first regular file whose name starts with path in the newc
// archive of len bytes at data. Sets *nextoff to the offset of the entry
// after it. Without a match (or on a malformed archive) data is NULL, size
// 0 and name empty. Never reads outside [data, data + len). Usable before
// any allocator or file system exists.
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
}
