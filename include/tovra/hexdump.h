#pragma once
#include <tovra/kernel.h>

// Hex digits and hex dumps (the digit table hex_asc is in kernel.h).

enum {
    DUMP_PREFIX_NONE,
    DUMP_PREFIX_ADDRESS,    // each line starts with the address of its first byte
    DUMP_PREFIX_OFFSET,     // each line starts with its offset into the buffer
};

extern "C" {
// 0-15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 for anything else.
int hex_to_bin(char ch);
// Converts 2 * count hex characters into count bytes. Returns -1 at the first
// invalid character (the bytes before it are stored), else 0.
[[nodiscard]] int hex2bin(u8 *dst, const char *src, size_t count);
// Formats one line (at most rowsize bytes) of a dump into linebuf, always
// NUL-terminated when linebuflen is not 0.
void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
                        char *linebuf, size_t linebuflen, bool ascii);
// Logs buf line by line at the given level ("" or a KERN_* string).
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type,
                    int rowsize, int groupsize, const void *buf, size_t len, bool ascii);
}
