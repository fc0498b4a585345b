#pragma once
// Helpers of the in-kernel receive-offload suites: a list of held packets
// offered new ones as the coalescing core does.
#include <tovra/gro.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>

extern "C" struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb);

namespace gro_ktest {

// Offers skb to the held list as the coalescing core does (every held
// packet starts as a flow candidate) and holds it when it stays alone.
struct gro_list {
    struct sk_buff *head = nullptr;
    // The network layer's receive callback the packets go through.
    struct sk_buff **(*receive)(struct sk_buff **, struct sk_buff *) = inet_gro_receive;
    struct sk_buff **offer(struct sk_buff *skb)
    {
        for (struct sk_buff *p = head; p; p = p->next)
            NAPI_GRO_CB(p)->same_flow = 1;
        struct sk_buff **pp = receive(&head, skb);
        if (!NAPI_GRO_CB(skb)->same_flow && !NAPI_GRO_CB(skb)->flush && !pp) {
            NAPI_GRO_CB(skb)->count = 1;
            NAPI_GRO_CB(skb)->last = skb;
            skb_shinfo(skb)->gso_size = (unsigned short)skb_gro_len(skb);
            skb->next = head;
            head = skb;
        }
        return pp;
    }
    ~gro_list()
    {
        kfree_skb_list(head);
    }
};

// What the coalescing core does with a merged buffer: its head may have
// moved to the held one, or the whole buffer.
inline void free_merged(struct sk_buff *skb)
{
    if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
        kmem_cache_free(skbuff_head_cache, skb);
    else if (NAPI_GRO_CB(skb)->free)
        __kfree_skb(skb);
}


} // namespace gro_ktest
