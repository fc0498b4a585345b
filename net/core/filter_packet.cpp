// The filter interpreter's window on a packet buffer: its length, its bytes
// (linear or copied from the fragments), the bytes around its headers, and
// the properties the ancillary loads read.
#include <tovra/filter.h>
#include <tovra/byteorder.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/flow_keys.h>
#include <tovra/if_vlan.h>
#include <tovra/smp.h>


extern "C" void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size)
{
    u8 *ptr = nullptr;
    if (k >= SKF_NET_OFF)
        ptr = skb_network_header(skb) + k - SKF_NET_OFF;
    else if (k >= SKF_LL_OFF)
        ptr = skb_mac_header(skb) + k - SKF_LL_OFF;
    // Compared as addresses: an unset header offset lands far outside.
    unsigned long p = (unsigned long)ptr;
    if (ptr && p >= (unsigned long)skb->head && p + size >= p &&
        p + size <= (unsigned long)skb_tail_pointer(skb))
        return ptr;
    return nullptr;
}

namespace bpf_packet {

u32 packet_len(const struct sk_buff *skb)
{
    return skb->len;
}

const u8 *linear_data(const struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? nullptr : skb->data;
}

const void *load_pointer(const struct sk_buff *skb, int k, unsigned int size, void *buf)
{
    if (k >= 0) {
        if ((u32)k + size > skb->len)
            return nullptr;
        return skb_header_pointer(skb, k, (int)size, buf);
    }
    return bpf_internal_load_pointer_neg_helper(skb, k, size);
}

bool ancillary(const struct sk_buff *skb, u16 code, u32 *val)
{
    switch (code) {
    case BPF_S_ANC_PROTOCOL:
        *val = ntohs(skb->protocol);
        return true;
    case BPF_S_ANC_PKTTYPE:
        *val = skb->pkt_type;
        return true;
    case BPF_S_ANC_IFINDEX:
    case BPF_S_ANC_HATYPE:
        // A packet without a device ends the run.
        if (!skb->dev)
            return false;
        *val = code == BPF_S_ANC_IFINDEX ? (u32)skb->dev->ifindex : skb->dev->type;
        return true;
    case BPF_S_ANC_MARK:
        *val = skb->mark;
        return true;
    case BPF_S_ANC_QUEUE:
        *val = skb->queue_mapping;
        return true;
    case BPF_S_ANC_RXHASH:
        *val = skb->rxhash;
        return true;
    case BPF_S_ANC_CPU:
        *val = (u32)raw_smp_processor_id();
        return true;
    case BPF_S_ANC_VLAN_TAG:
        *val = vlan_tx_tag_get(skb);
        return true;
    case BPF_S_ANC_VLAN_TAG_PRESENT:
        *val = vlan_tx_tag_present(skb);
        return true;
    case BPF_S_ANC_PAY_OFFSET:
        *val = __skb_get_poff(skb);
        return true;
    }
    // The interpreter asks only for the codes above.
    WARN_ON_ONCE(1);
    return false;
}

} // namespace bpf_packet
