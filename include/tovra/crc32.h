#pragma once
#include <tovra/types.h>
#include <tovra/crc32c.h>
#include <tovra/bitrev.h>

// CRC-32 over byte buffers, continued from a previous register value. No
// initial or final inversion is applied: for the usual check value start with
// 0xFFFFFFFF and invert the result.
extern "C" {
// Reflected IEEE 802.3 CRC-32 (polynomial 0xEDB88320).
u32 crc32_le(u32 crc, unsigned char const *p, size_t len);
// The same polynomial processed most significant bit first.
u32 crc32_be(u32 crc, unsigned char const *p, size_t len);
// crc1 is the register after a first buffer, crc2 the register after a second
// buffer of len2 bytes started from 0; returns the register after both.
u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2);
}
