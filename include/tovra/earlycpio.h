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
// top bit that cannot reach the next byte. *bad gets bit 7 of a byte set
// for each byte that is no digit.
static __always_inline u32 cpio_hex4(u32 w, u32 *bad)
{
    u32 digit = (w + 0x50505050u) & ~(w + 0x46464646u);         // '0'..'9'
    u32 l = w | 0x20202020u;                                    // letters in lower case
    u32 letter = (l + 0x1f1f1f1fu) & ~(l + 0x19191919u) & 0x80808080u;  // 'a'..'f'
    *bad |= w | ~(digit | letter);
    // A digit's value is its low four bits, a letter's those plus 9.
    u32 nib = (w & 0x0f0f0f0fu) + (letter >> 7) * 9;
    u32 pairs = (nib << 4 | nib >> 8) & 0x00ff00ffu;
    return (pairs & 0xff) << 8 | pairs >> 16;
}

// The field of 8 digits at s; a wrong digit leaves (*bad & 0x80808080) set.
static __always_inline u32 cpio_hex8(const char *s, u32 *bad)
{
    u32 w[2];
    __builtin_memcpy(w, s, sizeof(w));
    return cpio_hex4(w[0], bad) << 16 | cpio_hex4(w[1], bad);
}

extern "C" {
// Finds the first regular file whose name starts with path in the newc
// archive of len bytes at data. Sets *nextoff to the offset of the entry
// after it. Without a match (or on a malformed archive) data is NULL, size
// 0 and name empty. Never reads outside [data, data + len). Usable before
// any allocator or file system exists.
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
}
