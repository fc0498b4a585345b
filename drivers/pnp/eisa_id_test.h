#pragma once
// The compressed EISA form of a 7-character ID ("TVR0a01") as firmware
// and cards store it, for the tests that build their data.
#include <tovra/types.h>

inline void pnp_test_eisa_id(u8 *p, const char *id)
{
    auto hex = [](char c) { return (u32)(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
    u32 v = (u32)(id[0] - '@') << 26 | (u32)(id[1] - '@') << 21 | (u32)(id[2] - '@') << 16 |
            hex(id[3]) << 12 | hex(id[4]) << 8 | hex(id[5]) << 4 | hex(id[6]);
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}
