#pragma once
// Bytes written as a string of hex digit pairs ("4701f80c..."), the form in
// which tests quote firmware buffers.
#include <vector>
#include <tovra/types.h>

inline std::vector<u8> hex_bytes(const char *s)
{
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::vector<u8> v;
    for (; s[0] && s[1]; s += 2)
        v.push_back((u8)(nib(s[0]) << 4 | nib(s[1])));
    return v;
}
