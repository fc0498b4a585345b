#pragma once
// Address text of the internet protocols.
#include <tovra/types.h>

extern "C" {
// Parse an address of at most srclen characters (the string's length when
// negative) into dst (4 or 16 bytes). The address ends at delim, at NUL, at
// the end of srclen, and, with delim -1, at any character that is not a
// hexadecimal digit, ':' or '.'. 1 on success, 0 with dst untouched on
// failure; *end (when end is not NULL) is where scanning stopped.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
// Dotted-quad text to an address in network order, unchecked: a missing
// field counts 0, fields are not range-checked.
__be32 in_aton(const char *str);
}
