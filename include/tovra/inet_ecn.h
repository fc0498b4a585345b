#pragma once
// The two explicit-congestion bits of the IPv4 type-of-service byte.
#include <tovra/types.h>

enum {
    INET_ECN_NOT_ECT = 0,
    INET_ECN_ECT_1 = 1,
    INET_ECN_ECT_0 = 2,
    INET_ECN_CE = 3,
    INET_ECN_MASK = 3,
};
