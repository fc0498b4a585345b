#pragma once
// The per-packet state of generic receive offload, kept in the control
// block of the packets the GRO core holds and of the one it offers them.
#include <tovra/skbuff.h>
#include <tovra/checksum.h>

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

// Headers at offset of the GRO data: read in the first fragment when it
// holds hlen bytes (fast), else made linear (slow; null when too short).
static inline void *skb_gro_header_fast(struct sk_buff *skb, unsigned int offset)
{
    return (u8 *)NAPI_GRO_CB(skb)->frag0 + offset;
}
static inline bool skb_gro_header_hard(struct sk_buff *skb, unsigned int hlen)
{
    return NAPI_GRO_CB(skb)->frag0_len < hlen;
}
static inline void *skb_gro_header_slow(struct sk_buff *skb, unsigned int hlen,
                                        unsigned int offset)
{
    if (!pskb_may_pull(skb, hlen))
        return nullptr;
    NAPI_GRO_CB(skb)->frag0 = nullptr;
    NAPI_GRO_CB(skb)->frag0_len = 0;
    return skb->data + offset;
}
static inline void skb_gro_pull(struct sk_buff *skb, unsigned int len)
{
    NAPI_GRO_CB(skb)->data_offset += len;
}
// Takes the pulled bytes out of a full-packet running sum.
static inline void skb_gro_postpull_rcsum(struct sk_buff *skb, const void *start,
                                          unsigned int len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        NAPI_GRO_CB(skb)->csum = csum_sub(NAPI_GRO_CB(skb)->csum,
                                          csum_partial(start, (int)len, 0));
}

// ---- protocol offload handlers ---------------------------------------------------------

struct napi_struct;

struct offload_callbacks {
    struct sk_buff *(*gso_segment)(struct sk_buff *skb, netdev_features_t features);
    int (*gso_send_check)(struct sk_buff *skb);
    // The held list and the new packet; the link of a held packet to
    // complete now, or null.
    struct sk_buff **(*gro_receive)(struct sk_buff **head, struct sk_buff *skb);
    int (*gro_complete)(struct sk_buff *skb, int nhoff);
};

struct packet_offload {
    __be16 type;                // link-layer protocol, network order
    struct offload_callbacks callbacks;
    struct list_head list;      // in offload_base: changed under offload_lock, read under RCU
};

enum gro_result {
    GRO_MERGED,
    GRO_MERGED_FREE,
    GRO_HELD,
    GRO_NORMAL,
    GRO_DROP,
};
typedef enum gro_result gro_result_t;

// Packets held per NAPI context.
#define MAX_GRO_SKBS 8
// The linear area of the packet napi_get_frags keeps.
#define GRO_MAX_HEAD 304

extern "C" {
extern struct list_head offload_base;

void dev_add_offload(struct packet_offload *po);
void dev_remove_offload(struct packet_offload *po);
struct packet_offload *gro_find_receive_by_type(__be16 type);
struct packet_offload *gro_find_complete_by_type(__be16 type);

// In a NAPI poll function, instead of netif_receive_skb.
gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb);
struct sk_buff *napi_get_frags(struct napi_struct *napi);
gro_result_t napi_gro_frags(struct napi_struct *napi);
// Completes the held packets; with flush_old, only those started before
// this jiffy.
void napi_gro_flush(struct napi_struct *napi, bool flush_old);
// Frees the context's reusable packet.
void napi_free_frags(struct napi_struct *napi);
}
