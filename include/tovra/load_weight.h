#pragma once
// The load weight of a fair scheduling entity or the summed weight of a
// queue, with the cached inverse that lets the fair class divide by the
// weight with a multiplication.
#include <tovra/types.h>

struct load_weight {
    u32 weight;        // a task of nice 0 weighs 1024
    u32 inv_weight;    // 0xffffffff / weight, 0 until computed; cleared on every weight change
};
static_assert(sizeof(struct load_weight) == 8);
static_assert(offsetof(struct load_weight, inv_weight) == 4);

namespace load_weights {

inline constexpr int NICE_LEVELS = 40;     // nice -20 .. 19 at index nice + 20
inline constexpr u32 NICE_0_WEIGHT = 1024;
inline constexpr u32 IDLE_POLICY_WEIGHT = 3;
inline constexpr u32 IDLE_POLICY_INV_WEIGHT = 0x55555555;

// One nice level apart, two CPU-bound tasks split the CPU about 55:45:
// each level weighs about 1.25 times the next.
inline constexpr u32 of_nice[NICE_LEVELS] = {
    88761, 71755, 56483, 46273, 36291,
    29154, 23254, 18705, 14949, 11916,
     9548,  7620,  6100,  4904,  3906,
     3121,  2501,  1991,  1586,  1277,
     1024,   820,   655,   526,   423,
      335,   272,   215,   172,   137,
      110,    87,    70,    56,    45,
       36,    29,    23,    18,    15,
};

// About 2^32 / of_nice[i].
inline constexpr u32 inv_of_nice[NICE_LEVELS] = {
        48388,     59856,     76040,     92818,    118348,
       147320,    184698,    229616,    287308,    360437,
       449829,    563644,    704093,    875809,   1099582,
      1376151,   1717300,   2157191,   2708050,   3363326,
      4194304,   5237765,   6557202,   8165337,  10153587,
     12820798,  15790321,  19976592,  24970740,  31350126,
     39045157,  49367440,  61356676,  76695844,  95443717,
    119304647, 148102320, 186737708, 238609294, 286331153,
};
static_assert(of_nice[20] == NICE_0_WEIGHT);

} // namespace load_weights
