#pragma once
// Control-group statistics over the "TASKSTATS" family: the tasks of a
// group by state (40 bytes).
#include <uapi/tovra/taskstats.h>

struct cgroupstats {
    __u64 nr_sleeping;
    __u64 nr_running;
    __u64 nr_stopped;
    __u64 nr_uninterruptible;
    __u64 nr_io_wait;
};
static_assert(sizeof(struct cgroupstats) == 40);

// Commands continue after the task-statistics ones.
enum {
    CGROUPSTATS_CMD_UNSPEC = __TASKSTATS_CMD_MAX,
    CGROUPSTATS_CMD_GET,
    CGROUPSTATS_CMD_NEW,
    __CGROUPSTATS_CMD_MAX,
};
#define CGROUPSTATS_CMD_MAX (__CGROUPSTATS_CMD_MAX - 1)

enum {
    CGROUPSTATS_TYPE_UNSPEC = 0,
    CGROUPSTATS_TYPE_CGROUP_STATS,
    __CGROUPSTATS_TYPE_MAX,
};
#define CGROUPSTATS_TYPE_MAX (__CGROUPSTATS_TYPE_MAX - 1)

enum {
    CGROUPSTATS_CMD_ATTR_UNSPEC = 0,
    CGROUPSTATS_CMD_ATTR_FD,
    __CGROUPSTATS_CMD_ATTR_MAX,
};
#define CGROUPSTATS_CMD_ATTR_MAX (__CGROUPSTATS_CMD_ATTR_MAX - 1)

static_assert(CGROUPSTATS_CMD_GET == 4 && CGROUPSTATS_CMD_NEW == 5);
