#pragma once
// TIME-WAIT sockets: the death row's tunables.
#include <tovra/types.h>

struct inet_timewait_death_row {
    int sysctl_tw_recycle;
    int sysctl_max_tw_buckets;
};
