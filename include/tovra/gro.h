#pragma once
// The per-packet state of generic receive offload, kept in the control
// block of the packets the GRO core holds and of the one it offers them.
#include <tovra/skbuff.h>

struct napi_gro_cb {
    void *frag0;                // the headers inside the first fragment, or null
    unsigned int frag0_len;
    int data_offset;            // bytes of headers parsed from data
    u16 flush;                  // must not be merged
    u16 flush_id;
    u16 count;                  // segments merged into a held packet
    u8 same_flow;
    u8 free;                    // NAPI_GRO_FREE or NAPI_GRO_FREE_STOLEN_HEAD
    unsigned long age;          // jiffies when the held packet started
    u16 proto;
    u16 udp_mark;
    __wsum csum;
    struct sk_buff *last;       // the last buffer chained to a held packet
};
static_assert(sizeof(struct napi_gro_cb) <= sizeof(((struct sk_buff *)0)->cb));

#define NAPI_GRO_FREE 1
#define NAPI_GRO_FREE_STOLEN_HEAD 2

#define NAPI_GRO_CB(skb) ((struct napi_gro_cb *)(skb)->cb)

static inline unsigned int skb_gro_offset(const struct sk_buff *skb)
{
    return NAPI_GRO_CB(skb)->data_offset;
}
static inline unsigned int skb_gro_len(const struct sk_buff *skb)
{
    return skb->len - NAPI_GRO_CB(skb)->data_offset;
}
