#pragma once
#include <tovra/types.h>

// Text helpers: human-readable sizes, backslash unescaping, MAC addresses.

enum string_size_units {
    STRING_UNITS_10,    // divisor 1000: "kB", "MB", ...
    STRING_UNITS_2,     // divisor 1024: "KiB", "MiB", ...
};

// string_unescape flags: which kinds of escape are replaced.
#define UNESCAPE_SPACE      0x01    // \n \r \t \v \f
#define UNESCAPE_OCTAL      0x02    // \NNN
#define UNESCAPE_HEX        0x04    // \xHH
#define UNESCAPE_SPECIAL    0x08    // \" \\ \a \e
#define UNESCAPE_ANY        (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)

extern "C" {
// Writes e.g. "1.23 MB" (three significant digits) into buf; always returns 0.
int string_get_size(u64 size, enum string_size_units units, char *buf, int len);
// Copies src into dst (at most size - 1 characters and a NUL; nothing at all
// when size is 0), replacing the escapes that flags select. Returns the
// number of characters written, without the NUL.
int string_unescape(const char *src, char *dst, size_t size, unsigned int flags);
}

extern "C" {
// Parses "xx:xx:xx:xx:xx:xx" (hex digits; text after the 17th character is
// ignored) into mac. 1 on success; 0 with mac untouched otherwise.
int mac_pton(const char *s, u8 *mac);
}
