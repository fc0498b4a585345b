#pragma once
// Notices the type-enforcement module multicasts on its netlink protocol
// when the enforcement mode changes or a new policy (or boolean set)
// takes effect. Host byte order, after a 16-byte netlink header.
#include <tovra/types.h>

#define STVNL_MSG_BASE       0x10
#define STVNL_MSG_SETENFORCE 0x10
#define STVNL_MSG_POLICYLOAD 0x11

#define STVNLGRP_NONE 0
#define STVNLGRP_AVC  1

struct stvnl_msg_setenforce {
    __s32 val;
};
static_assert(sizeof(struct stvnl_msg_setenforce) == 4);

struct stvnl_msg_policyload {
    __u32 seqno;
};
static_assert(sizeof(struct stvnl_msg_policyload) == 4);
