#pragma once
// FIXME(#36): the least packet buffer that the netlink attribute
// builders need; the network subsystem replaces it with the full one.
#include <tovra/types.h>
#include <tovra/bug.h>

typedef unsigned char *sk_buff_data_t;

// The linear data is [data, tail); room for appending is [tail, end).
// data_len counts bytes held in pages outside the linear part.
struct sk_buff {
    unsigned int len;
    unsigned int data_len;
    sk_buff_data_t tail;
    sk_buff_data_t end;
    unsigned char *head;
    unsigned char *data;
};

static inline bool skb_is_nonlinear(const struct sk_buff *skb)
{
    return skb->data_len != 0;
}

static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb)
{
    return skb->tail;
}

// Zero for a buffer with paged data: only the linear part may grow.
static inline int skb_tailroom(const struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}

// Appends len bytes to the linear data and returns their start; running past
// the end is a fatal error, so callers check the tailroom first.
static inline unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
    unsigned char *tmp = skb_tail_pointer(skb);
    BUG_ON(skb_is_nonlinear(skb) || len > (unsigned int)(skb->end - skb->tail));
    skb->tail += len;
    skb->len += len;
    return tmp;
}

static inline void __skb_trim(struct sk_buff *skb, unsigned int len)
{
    skb->len = len;
    skb->tail = skb->data + len;
}

static inline void skb_trim(struct sk_buff *skb, unsigned int len)
{
    if (skb->len > len)
        __skb_trim(skb, len);
}
