#pragma once
#include <tovra/types.h>

extern "C" {
// Entry i is i with its eight bits in reverse order.
extern const u8 byte_rev_table[256];
u16 bitrev16(u16 in);
u32 bitrev32(u32 in);
}

static inline u8 bitrev8(u8 byte) { return byte_rev_table[byte]; }
