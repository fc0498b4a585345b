#pragma once
// The generic-netlink family "tcp_metrics": what TCP remembers per peer.
#include <tovra/types.h>

#define TCP_METRICS_GENL_NAME    "tcp_metrics"
#define TCP_METRICS_GENL_VERSION 0x1

// Indices of a record's values; attribute i + 1 of the TCP_METRICS_ATTR_VALS
// nest carries value i.
enum tcp_metric_index {
    TCP_METRIC_RTT,             // 8 x RTT, milliseconds
    TCP_METRIC_RTTVAR,          // 4 x deviation, milliseconds
    TCP_METRIC_SSTHRESH,
    TCP_METRIC_CWND,
    TCP_METRIC_REORDERING,
    __TCP_METRIC_MAX,
};
#define TCP_METRIC_MAX (__TCP_METRIC_MAX - 1)

enum {
    TCP_METRICS_ATTR_UNSPEC,
    TCP_METRICS_ATTR_ADDR_IPV4,         // u32, network order
    TCP_METRICS_ATTR_ADDR_IPV6,         // 16 bytes
    TCP_METRICS_ATTR_AGE,               // u64, ms since the record's stamp
    TCP_METRICS_ATTR_TW_TSVAL,          // u32, the peer's last timestamp value
    TCP_METRICS_ATTR_TW_TS_STAMP,       // s32, seconds since it was stored
    TCP_METRICS_ATTR_VALS,              // nested
    TCP_METRICS_ATTR_FOPEN_MSS,         // u16
    TCP_METRICS_ATTR_FOPEN_SYN_DROPS,   // u16, Fast Open SYNs lost in a row
    TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS, // u64, ms since the last loss
    TCP_METRICS_ATTR_FOPEN_COOKIE,      // the cookie's bytes
    TCP_METRICS_ATTR_SADDR_IPV4,        // u32, the local address
    TCP_METRICS_ATTR_SADDR_IPV6,        // 16 bytes
    __TCP_METRICS_ATTR_MAX,
};
#define TCP_METRICS_ATTR_MAX (__TCP_METRICS_ATTR_MAX - 1)
static_assert(TCP_METRICS_ATTR_MAX == 12);

enum {
    TCP_METRICS_CMD_UNSPEC,
    TCP_METRICS_CMD_GET,
    TCP_METRICS_CMD_DEL,
    __TCP_METRICS_CMD_MAX,
};
#define TCP_METRICS_CMD_MAX (__TCP_METRICS_CMD_MAX - 1)
