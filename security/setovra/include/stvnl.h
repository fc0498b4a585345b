#pragma once
// The module's netlink notices (protocol NETLINK_SETOVRA, group STVNLGRP_AVC).
#include <tovra/types.h>

struct sock;

extern "C" {
extern struct sock *stvnl;   // null when its creation failed
void stvnl_notify_setenforce(int val);
void stvnl_notify_policyload(u32 seqno);
}

// Makes the notices' socket on the protocol unit: 0, or -ENOMEM (with the
// error printed) leaving the socket as it was.
int stvnl_setup(int unit);
