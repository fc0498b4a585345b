#pragma once
// One mutation round of a policy image for the loader's fuzzers (host and
// in-kernel): one to three edits, each a flipped bit, a word replaced by
// an interesting value, a byte replaced, or the image cut short.
#include <tovra/types.h>
#include <tovra/string.h>

inline u32 policy_mutate_next(u32 &s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// Mutates buf[0..*len) in place; *len may shrink (to 0 at worst).
inline void policy_mutate(char *buf, size_t *len, u32 &seed)
{
    constexpr u32 interesting[] = { 0, 1, 2, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffe, 14, 33, 0x10000 };
    int edits = 1 + (int)(policy_mutate_next(seed) % 3);
    for (int e = 0; e < edits && *len; e++) {
        u32 r = policy_mutate_next(seed);
        size_t off = policy_mutate_next(seed) % *len;
        switch (r % 4) {
        case 0:
            buf[off] = (char)(buf[off] ^ (1 << (r >> 8) % 8));
            break;
        case 1:
            off &= ~(size_t)3;
            if (off + 4 <= *len) {
                u32 v = interesting[(r >> 8) % 10];
                memcpy(&buf[off], &v, 4);
            }
            break;
        case 2:
            buf[off] = (char)(r >> 8);
            break;
        default:
            *len = off;
            break;
        }
    }
}
