// Generic receive offload: packets of one flow received in one NAPI poll are
// merged into one large packet by their protocol's handler before they go
// up. A context holds at most MAX_GRO_SKBS packets, newest first; only its
// poll function and the softirq of its CPU touch them, so no lock.
#include <tovra/netdevice.h>
#include <tovra/gro.h>
#include <tovra/etherdevice.h>
#include <tovra/if_vlan.h>
#include <tovra/highmem.h>
#include <tovra/jiffies.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include "dev_rx_internal.h"
#include "skb_internal.h"
#include <trace/events/net.h>

extern "C" {
int netpoll_rx_on(struct sk_buff *skb) __attribute__((weak));
}

extern "C" {

LIST_HEAD(offload_base);
DEFINE_SPINLOCK(offload_lock);

void dev_add_offload(struct packet_offload *po)
{
    spin_guard g(&offload_lock);
    list_add_rcu(&po->list, &offload_base);
}
EXPORT_SYMBOL(dev_add_offload);

static void __dev_remove_offload(struct packet_offload *po)
{
    struct packet_offload *po1;
    spin_guard g(&offload_lock);
    list_for_each_entry(po1, &offload_base, list) {
        if (po == po1) {
            list_del_rcu(&po->list);
            return;
        }
    }
    pr_warn("dev_remove_offload: %p not found\n", po);
}

void dev_remove_offload(struct packet_offload *po)
{
    __dev_remove_offload(po);
    synchronize_net();
}
EXPORT_SYMBOL(dev_remove_offload);

struct packet_offload *gro_find_receive_by_type(__be16 type)
{
    struct packet_offload *ptype;
    list_for_each_entry_rcu(ptype, &offload_base, list)
        if (ptype->type == type && ptype->callbacks.gro_receive)
            return ptype;
    return nullptr;
}
EXPORT_SYMBOL(gro_find_receive_by_type);

struct packet_offload *gro_find_complete_by_type(__be16 type)
{
    struct packet_offload *ptype;
    list_for_each_entry_rcu(ptype, &offload_base, list)
        if (ptype->type == type && ptype->callbacks.gro_complete)
            return ptype;
    return nullptr;
}
EXPORT_SYMBOL(gro_find_complete_by_type);

static int napi_gro_complete(struct sk_buff *skb)
{
    if (NAPI_GRO_CB(skb)->count == 1) {
        skb_shinfo(skb)->gso_size = 0;
        return netif_receive_skb_internal(skb);
    }

    int err = -ENOENT;
    rcu_read_lock();
    struct packet_offload *ptype = gro_find_complete_by_type(skb->protocol);
    if (ptype)
        err = ptype->callbacks.gro_complete(skb, 0);
    rcu_read_unlock();
    if (err) {
        WARN_ON(!ptype);
        kfree_skb(skb);
        return NET_RX_SUCCESS;
    }
    return netif_receive_skb_internal(skb);
}

void napi_gro_flush(struct napi_struct *napi, bool flush_old)
{
    // Oldest first: the list runs newest to oldest, so build the way back.
    struct sk_buff *skb, *prev = nullptr;
    for (skb = napi->gro_list; skb; skb = skb->next) {
        skb->prev = prev;
        prev = skb;
    }
    for (skb = prev; skb; skb = prev) {
        skb->next = nullptr;
        if (flush_old && NAPI_GRO_CB(skb)->age == jiffies)
            return;
        prev = skb->prev;
        napi_gro_complete(skb);
        napi->gro_count--;
    }
    napi->gro_list = nullptr;
}
EXPORT_SYMBOL(napi_gro_flush);

} // extern "C"

namespace {

// The incoming packet's link-layer header.
const void *skb_gro_mac_header(struct sk_buff *skb)
{
    return NAPI_GRO_CB(skb)->frag0 ? NAPI_GRO_CB(skb)->frag0 : skb_mac_header(skb);
}

void gro_list_prepare(struct napi_struct *napi, struct sk_buff *skb)
{
    unsigned int maclen = skb->dev->hard_header_len;
    u32 hash = skb->rxhash;

    for (struct sk_buff *p = napi->gro_list; p; p = p->next) {
        NAPI_GRO_CB(p)->flush = 0;
        if (hash != p->rxhash) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        // The same VLAN id under another tag type is another VLAN device.
        bool diffs = p->dev != skb->dev || p->vlan_tci != skb->vlan_tci ||
                     (vlan_tx_tag_present(p) && p->vlan_proto != skb->vlan_proto);
        if (maclen == ETH_HLEN || !diffs)
            diffs |= memcmp(skb_mac_header(p), skb_gro_mac_header(skb), maclen) != 0;
        NAPI_GRO_CB(p)->same_flow = !diffs;
    }
}

void skb_gro_reset_offset(struct sk_buff *skb)
{
    const struct skb_shared_info *pinfo = skb_shinfo(skb);
    const skb_frag_t *frag0 = &pinfo->frags[0];

    NAPI_GRO_CB(skb)->data_offset = 0;
    NAPI_GRO_CB(skb)->frag0 = nullptr;
    NAPI_GRO_CB(skb)->frag0_len = 0;
    // Headers read in place inside the first fragment, when it is mapped.
    if (skb_mac_header(skb) == skb_tail_pointer(skb) && pinfo->nr_frags &&
        !PageHighMem(skb_frag_page(frag0))) {
        NAPI_GRO_CB(skb)->frag0 = skb_frag_address(frag0);
        NAPI_GRO_CB(skb)->frag0_len = skb_frag_size(frag0);
    }
}

// Headers parsed inside the first fragment move into the linear part.
void gro_pull_from_frag0(struct sk_buff *skb)
{
    if (skb_headlen(skb) >= (unsigned int)skb_gro_offset(skb))
        return;
    unsigned int grow = skb_gro_offset(skb) - skb_headlen(skb);
    BUG_ON(skb->end - skb->tail < (long)grow);
    memcpy(skb_tail_pointer(skb), NAPI_GRO_CB(skb)->frag0, grow);
    skb->tail += grow;
    skb->data_len -= grow;
    struct skb_shared_info *pinfo = skb_shinfo(skb);
    pinfo->frags[0].page_offset = (u16)(pinfo->frags[0].page_offset + grow);
    skb_frag_size_sub(&pinfo->frags[0], (int)grow);
    if (unlikely(!skb_frag_size(&pinfo->frags[0]))) {
        skb_frag_unref(skb, 0);
        --pinfo->nr_frags;
        memmove(pinfo->frags, pinfo->frags + 1, pinfo->nr_frags * sizeof(skb_frag_t));
    }
}

}  // namespace

extern "C" {

static gro_result_t dev_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    gro_result_t ret;

    // First: the pull below reads the offset on every path.
    skb_gro_reset_offset(skb);
    if (!(skb->dev->features & NETIF_F_GRO) || (netpoll_rx_on && netpoll_rx_on(skb)) ||
        skb_is_gso(skb) || skb_has_frag_list(skb)) {
        ret = GRO_NORMAL;
        goto pull;
    }

    gro_list_prepare(napi, skb);
    NAPI_GRO_CB(skb)->csum = skb->csum;

    {
        rcu_read_lock();
        struct packet_offload *ptype = gro_find_receive_by_type(skb->protocol);
        if (!ptype) {
            rcu_read_unlock();
            ret = GRO_NORMAL;
            goto pull;
        }
        skb_set_network_header(skb, skb_gro_offset(skb));
        skb_reset_mac_len(skb);
        NAPI_GRO_CB(skb)->same_flow = 0;
        NAPI_GRO_CB(skb)->flush = 0;
        NAPI_GRO_CB(skb)->free = 0;
        NAPI_GRO_CB(skb)->udp_mark = 0;
        pp = ptype->callbacks.gro_receive(&napi->gro_list, skb);
        rcu_read_unlock();
    }

    ret = NAPI_GRO_CB(skb)->free ? GRO_MERGED_FREE : GRO_MERGED;
    if (pp) {
        struct sk_buff *nskb = *pp;
        *pp = nskb->next;
        nskb->next = nullptr;
        napi_gro_complete(nskb);
        napi->gro_count--;
    }
    if (NAPI_GRO_CB(skb)->same_flow)
        return ret;
    if (NAPI_GRO_CB(skb)->flush) {
        ret = GRO_NORMAL;
        goto pull;
    }

    if (unlikely(napi->gro_count >= MAX_GRO_SKBS)) {
        // The oldest flow, last on the list, makes room.
        struct sk_buff **link = &napi->gro_list;
        while ((*link)->next)
            link = &(*link)->next;
        struct sk_buff *oldest = *link;
        *link = nullptr;
        napi_gro_complete(oldest);
    } else {
        napi->gro_count++;
    }
    NAPI_GRO_CB(skb)->count = 1;
    NAPI_GRO_CB(skb)->age = jiffies;
    NAPI_GRO_CB(skb)->last = skb;
    skb_shinfo(skb)->gso_size = (unsigned short)skb_gro_len(skb);
    skb->next = napi->gro_list;
    napi->gro_list = skb;
    ret = GRO_HELD;

pull:
    gro_pull_from_frag0(skb);
    return ret;
}

static gro_result_t napi_skb_finish(gro_result_t ret, struct sk_buff *skb)
{
    switch (ret) {
    case GRO_NORMAL:
        if (netif_receive_skb_internal(skb))
            ret = GRO_DROP;
        break;
    case GRO_DROP:
        kfree_skb(skb);
        break;
    case GRO_MERGED_FREE:
        if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
            kmem_cache_free(skbuff_head_cache, skb);
        else
            __kfree_skb(skb);
        break;
    case GRO_HELD:
    case GRO_MERGED:
        break;
    }
    return ret;
}

gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
    trace_napi_gro_receive_entry(skb);
    return napi_skb_finish(dev_gro_receive(napi, skb), skb);
}
EXPORT_SYMBOL(napi_gro_receive);

static void napi_reuse_skb(struct napi_struct *napi, struct sk_buff *skb)
{
    // Empty again: fragments released, a 64-byte headroom, no linear data.
    struct skb_shared_info *pinfo = skb_shinfo(skb);
    for (int i = 0; i < pinfo->nr_frags; i++)
        skb_frag_unref(skb, i);
    pinfo->nr_frags = 0;
    skb->len = skb->data_len = 0;
    skb->data = skb->head + NET_SKB_PAD;
    skb_reset_tail_pointer(skb);
    skb->vlan_tci = 0;
    skb->dev = napi->dev;
    skb->skb_iif = 0;
    skb->encapsulation = 0;
    pinfo->gso_type = 0;
    skb->truesize = SKB_TRUESIZE(skb_end_offset(skb));
    napi->skb = skb;
}

struct sk_buff *napi_get_frags(struct napi_struct *napi)
{
    if (!napi->skb)
        napi->skb = __netdev_alloc_skb(napi->dev, GRO_MAX_HEAD, GFP_ATOMIC);
    return napi->skb;
}
EXPORT_SYMBOL(napi_get_frags);

void napi_free_frags(struct napi_struct *napi)
{
    kfree_skb(napi->skb);
    napi->skb = nullptr;
}
EXPORT_SYMBOL(napi_free_frags);

gro_result_t napi_gro_frags(struct napi_struct *napi)
{
    struct sk_buff *skb = napi->skb;
    if (unlikely(!skb))
        return GRO_DROP;
    napi->skb = nullptr;

    if (unlikely(!pskb_may_pull(skb, ETH_HLEN))) {
        napi_reuse_skb(napi, skb);
        return GRO_DROP;
    }
    skb->protocol = eth_type_trans(skb, skb->dev);
    trace_napi_gro_frags_entry(skb);

    gro_result_t ret = dev_gro_receive(napi, skb);
    switch (ret) {
    case GRO_NORMAL:
        if (netif_receive_skb_internal(skb))
            ret = GRO_DROP;
        break;
    case GRO_MERGED_FREE:
        // A head taken over by the held packet is that packet's data now:
        // only the header object goes, and the next call allocates anew.
        if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD) {
            kmem_cache_free(skbuff_head_cache, skb);
            break;
        }
        napi_reuse_skb(napi, skb);
        break;
    case GRO_DROP:
        napi_reuse_skb(napi, skb);
        break;
    case GRO_HELD:
    case GRO_MERGED:
        break;
    }
    return ret;
}
EXPORT_SYMBOL(napi_gro_frags);

} // extern "C"
