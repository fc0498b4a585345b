#pragma once
#include <tovra/types.h>

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78). Same conventions as
// crc32_le: no initial or final inversion.
extern "C" {
u32 __crc32c_le(u32 crc, unsigned char const *p, size_t len);
u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2);
}
