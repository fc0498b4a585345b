#pragma once
// The module's netlink notices (protocol NETLINK_SETOVRA, group STVNLGRP_AVC).
#include <tovra/types.h>

struct sock;

extern "C" {
extern struct sock *stvnl;   // null when its creation failed
void stvnl_notify_setenforce(int val);
void stvnl_notify_policyload(u32 seqno);
}

// A kernel socket of the notices' kind on another protocol unit, or null.
struct sock *stvnl_create(int unit);
