#pragma once
// Counters of traffic-control objects and the statistics attributes that
// carry them (nested in TCA_STATS2; host byte order).
#include <tovra/types.h>

enum {
    TCA_STATS_UNSPEC,
    TCA_STATS_BASIC,
    TCA_STATS_RATE_EST,
    TCA_STATS_QUEUE,
    TCA_STATS_APP,
    TCA_STATS_RATE_EST64,
    __TCA_STATS_MAX,
};
#define TCA_STATS_MAX (__TCA_STATS_MAX - 1)

// Bytes and packets sent (the TCA_STATS_BASIC payload).
struct gnet_stats_basic {
    __u64 bytes;
    __u32 packets;
} __attribute__((packed));
static_assert(sizeof(struct gnet_stats_basic) == 12);

// The in-memory form: the same twelve bytes without padding.
struct gnet_stats_basic_packed {
    __u64 bytes;
    __u32 packets;
} __attribute__((packed));
static_assert(sizeof(struct gnet_stats_basic_packed) == 12);

struct gnet_stats_rate_est {
    __u32 bps;
    __u32 pps;
};
static_assert(sizeof(struct gnet_stats_rate_est) == 8);

struct gnet_stats_rate_est64 {
    __u64 bps;
    __u64 pps;
};
static_assert(sizeof(struct gnet_stats_rate_est64) == 16);

struct gnet_stats_queue {
    __u32 qlen;
    __u32 backlog;
    __u32 drops;
    __u32 requeues;
    __u32 overlimits;
};
static_assert(sizeof(struct gnet_stats_queue) == 20);

// A rate estimator request (TCA_RATE): interval -2..3, smoothing shift.
struct gnet_estimator {
    signed char interval;
    unsigned char ewma_log;
};
static_assert(sizeof(struct gnet_estimator) == 2);
