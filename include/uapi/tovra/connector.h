#pragma once
// The kernel connector: messages between kernel services and user programs
// over the netlink protocol NETLINK_CONNECTOR, addressed by a two-part
// service identifier. Host byte order.
#include <tovra/types.h>

// Services.
#define CN_IDX_PROC 0x1
#define CN_VAL_PROC 0x1

#define CN_NETLINK_USERS 11     // multicast groups above the services' indexes

// Payloads from user space: a cn_msg and its data, at most this many bytes.
#define CONNECTOR_MAX_MSG_SIZE 16384

struct cb_id {
    __u32 idx;
    __u32 val;
};

struct cn_msg {
    struct cb_id id;
    __u32 seq;
    __u32 ack;
    __u16 len;                  // bytes of data
    __u16 flags;
    __u8 data[0];
};

static_assert(sizeof(struct cb_id) == 8);
static_assert(sizeof(struct cn_msg) == 20);
static_assert(__builtin_offsetof(struct cn_msg, seq) == 8);
static_assert(__builtin_offsetof(struct cn_msg, ack) == 12);
static_assert(__builtin_offsetof(struct cn_msg, len) == 16);
static_assert(__builtin_offsetof(struct cn_msg, flags) == 18);
static_assert(__builtin_offsetof(struct cn_msg, data) == 20);
