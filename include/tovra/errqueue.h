#pragma once
// An error-queue entry: the record sits at the start of the queued buffer's
// control block.
#include <tovra/types.h>
#include <tovra/skbuff.h>
#include <uapi/tovra/errqueue.h>

struct sock_exterr_skb {
    // FIXME(#44): the IPv4 and IPv6 control blocks of the protocols that
    // queue errors; until they exist this reserves their room.
    union {
        char h[24];
    } header;
    struct sock_extended_err ee;
    u16 addr_offset;
    __be16 port;
};
static_assert(sizeof(struct sock_exterr_skb) <= sizeof(((struct sk_buff *)0)->cb));

#define SKB_EXT_ERR(skb) ((struct sock_exterr_skb *)((skb)->cb))
