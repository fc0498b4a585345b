#pragma once
// An error-queue entry: the record sits at the start of the queued buffer's
// control block.
#include <tovra/types.h>
#include <tovra/skbuff.h>
#include <tovra/ip.h>
#include <uapi/tovra/errqueue.h>

struct sock_exterr_skb {
    // The control block of the protocol that queued the error; h keeps the
    // room of the larger IPv6 block.
    union {
        struct inet_skb_parm h4;
        char h[24];
    } header;
    struct sock_extended_err ee;
    u16 addr_offset;
    __be16 port;
};
static_assert(sizeof(struct sock_exterr_skb) <= sizeof(((struct sk_buff *)0)->cb));

#define SKB_EXT_ERR(skb) ((struct sock_exterr_skb *)((skb)->cb))
