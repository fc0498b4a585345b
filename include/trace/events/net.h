/*
 * Captures the state of network buffers at several points of their way through the stack. Three
 * layouts serve the simple cases: a full transmit record, a short one with the driver's return
 * code, and a class of address, length and device name shared by queueing and receiving. A fourth,
 * larger class serves the receive entry points and adds hash, memory size and fragment count.
 * Header positions are turned into offsets from skb->data at capture, since the buffer may be gone
 * when the record is printed; the stored skbaddr is then only an identifier for matching records.
 */
#pragma once
// The devices' receive and transmit path: buffers handed to a queue or a
// driver, the driver's result, received buffers entering the stack, and the
// receive entry points with the buffer's whole state.
#undef TRACE_SYSTEM
// The events below read fields of the buffer while they fire, so they must come before the buffer
// is handed on. net_dev_xmit is the exception: it stores the skb pointer without following it and
// takes the length as an argument, which lets it fire after the driver has run.
#define TRACE_SYSTEM net
#include <tovra/trace_events.h>
#include <tovra/skbuff.h>
#include <tovra/netdevice.h>
#include <tovra/byteorder.h>

// Bit 12 of skb->vlan_tci tells that a tag is present and is not part of the tag as logged. Both
// the transmit record and the verbose receive record split it off: a vlan_tci of 0x6064 with this
// bit set is stored as 0x7064, and gives vlan_tagged=1 and vlan_tci=0x6064. A value of 0 in the
// log with vlan_tagged=1 is therefore a real tag of zero, while vlan_tagged=0 means that there was
// none.
#define TRACE_VLAN_TAG_PRESENT 0x1000

// Header fields count from skb->head, while the logged offsets count from skb->data. With data at
// head + 64 and network_header 78, network_offset is 14; a header that lies before data gives a
// negative offset. A transport_header of 0xffff means unset: the subtraction is still done, giving
// 65535 - 64 = 65471 here, so transport_offset has a meaning only when transport_offset_valid is
// 1. The verbose receive class treats mac_header the same way. Protocol numbers are converted from
// network order, so IPv4 reads 0x0800 on any machine.
TRACE_EVENT(net_dev_start_xmit,
    TP_PROTO(const struct sk_buff *skb, const struct net_device *dev),
    TP_ARGS(skb, dev),
    TP_FIELDS(__string(name, dev ? dev->name : nullptr) __field(u16, queue_mapping)
              __field(const void *, skbaddr) __field(bool, vlan_tagged) __field(u16, vlan_proto)
              __field(u16, vlan_tci) __field(u16, protocol) __field(u8, ip_summed)
              __field(unsigned int, len) __field(unsigned int, data_len)
              __field(int, network_offset) __field(bool, transport_offset_valid)
              __field(int, transport_offset) __field(u8, tx_flags) __field(u16, gso_size)
              __field(u16, gso_segs) __field(u16, gso_type)),
    TP_ASSIGN(REC->queue_mapping = skb->queue_mapping; REC->skbaddr = skb;
              REC->vlan_tagged = (skb->vlan_tci & TRACE_VLAN_TAG_PRESENT) != 0;
              REC->vlan_proto = ntohs(skb->vlan_proto);
              REC->vlan_tci = skb->vlan_tci & ~TRACE_VLAN_TAG_PRESENT;
              REC->protocol = ntohs(skb->protocol); REC->ip_summed = skb->ip_summed;
              REC->len = skb->len; REC->data_len = skb->data_len;
              REC->network_offset = (int)(skb->head + skb->network_header - skb->data);
              REC->transport_offset_valid = skb->transport_header != 0xffff;
              REC->transport_offset = (int)(skb->head + skb->transport_header - skb->data);
              REC->tx_flags = skb_shinfo(skb)->tx_flags;
              REC->gso_size = skb_shinfo(skb)->gso_size;
              REC->gso_segs = skb_shinfo(skb)->gso_segs;
              REC->gso_type = skb_shinfo(skb)->gso_type;),
    "dev=%s queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x vlan_tci=0x%04x protocol=0x%04x ip_summed=%d len=%u data_len=%u network_offset=%d transport_offset_valid=%d transport_offset=%d tx_flags=%d gso_size=%d gso_segs=%d gso_type=%#x",
    __get_str(name), REC->queue_mapping, REC->skbaddr, REC->vlan_tagged, REC->vlan_proto,
    REC->vlan_tci, REC->protocol, REC->ip_summed, REC->len, REC->data_len, REC->network_offset,
    REC->transport_offset_valid, REC->transport_offset, REC->tx_flags, REC->gso_size,
    REC->gso_segs, REC->gso_type)

// len is the caller's: the driver may have freed or changed the buffer.
TRACE_EVENT(net_dev_xmit,
    TP_PROTO(struct sk_buff *skb, int rc, struct net_device *dev, unsigned int skb_len),
    TP_ARGS(skb, rc, dev, skb_len),
    TP_FIELDS(__field(void *, skbaddr) __field(unsigned int, len) __field(int, rc)
              __string(name, dev ? dev->name : nullptr)),
    TP_ASSIGN(REC->skbaddr = skb; REC->len = skb_len; REC->rc = rc;),
    "dev=%s skbaddr=%p len=%u rc=%d", __get_str(name), REC->skbaddr, REC->len, REC->rc)

DECLARE_EVENT_CLASS(net_dev_template,
    TP_PROTO(struct sk_buff *skb),
    TP_ARGS(skb),
    TP_FIELDS(__field(void *, skbaddr) __field(unsigned int, len)
              __string(name, skb->dev ? skb->dev->name : nullptr)),
    TP_ASSIGN(REC->skbaddr = skb; REC->len = skb->len;),
    "dev=%s skbaddr=%p len=%u", __get_str(name), REC->skbaddr, REC->len)
DEFINE_EVENT(net_dev_template, net_dev_queue, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb))
DEFINE_EVENT(net_dev_template, netif_receive_skb, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb))
DEFINE_EVENT(net_dev_template, netif_rx, TP_PROTO(struct sk_buff *skb), TP_ARGS(skb))

// The name string follows the last fixed field (offset 78), inside the
// record's padded fixed part.
DECLARE_EVENT_CLASS(net_dev_rx_verbose_template,
    TP_PROTO(const struct sk_buff *skb),
    TP_ARGS(skb),
    TP_FIELDS(__string(name, skb->dev ? skb->dev->name : nullptr) __field(unsigned int, napi_id)
              __field(u16, queue_mapping) __field(const void *, skbaddr)
              __field(bool, vlan_tagged) __field(u16, vlan_proto) __field(u16, vlan_tci)
              __field(u16, protocol) __field(u8, ip_summed) __field(u32, rxhash)
              __field(bool, l4_rxhash) __field(unsigned int, len) __field(unsigned int, data_len)
              __field(unsigned int, truesize) __field(bool, mac_header_valid)
              __field(int, mac_header) __field(unsigned char, nr_frags) __field(u16, gso_size)
              __field(u16, gso_type)),
    TP_ASSIGN(REC->napi_id = skb->napi_id; REC->queue_mapping = skb->queue_mapping;
              REC->skbaddr = skb;
              REC->vlan_tagged = (skb->vlan_tci & TRACE_VLAN_TAG_PRESENT) != 0;
              REC->vlan_proto = ntohs(skb->vlan_proto);
              REC->vlan_tci = skb->vlan_tci & ~TRACE_VLAN_TAG_PRESENT;
              REC->protocol = ntohs(skb->protocol); REC->ip_summed = skb->ip_summed;
              REC->rxhash = skb->rxhash; REC->l4_rxhash = skb->l4_rxhash; REC->len = skb->len;
              REC->data_len = skb->data_len; REC->truesize = skb->truesize;
              REC->mac_header_valid = skb->mac_header != 0xffff;
              REC->mac_header = (int)(skb->head + skb->mac_header - skb->data);
              REC->nr_frags = skb_shinfo(skb)->nr_frags;
              REC->gso_size = skb_shinfo(skb)->gso_size;
              REC->gso_type = skb_shinfo(skb)->gso_type;),
    "dev=%s napi_id=%#x queue_mapping=%u skbaddr=%p vlan_tagged=%d vlan_proto=0x%04x vlan_tci=0x%04x protocol=0x%04x ip_summed=%d rxhash=0x%08x l4_rxhash=%d len=%u data_len=%u truesize=%u mac_header_valid=%d mac_header=%d nr_frags=%d gso_size=%d gso_type=%#x",
    __get_str(name), REC->napi_id, REC->queue_mapping, REC->skbaddr, REC->vlan_tagged,
    REC->vlan_proto, REC->vlan_tci, REC->protocol, REC->ip_summed, REC->rxhash, REC->l4_rxhash,
    REC->len, REC->data_len, REC->truesize, REC->mac_header_valid, REC->mac_header,
    REC->nr_frags, REC->gso_size, REC->gso_type)
DEFINE_EVENT(net_dev_rx_verbose_template, napi_gro_frags_entry,
    TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb))
DEFINE_EVENT(net_dev_rx_verbose_template, napi_gro_receive_entry,
    TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb))
DEFINE_EVENT(net_dev_rx_verbose_template, netif_receive_skb_entry,
    TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb))
DEFINE_EVENT(net_dev_rx_verbose_template, netif_rx_entry,
    TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb))
DEFINE_EVENT(net_dev_rx_verbose_template, netif_rx_ni_entry,
    TP_PROTO(const struct sk_buff *skb), TP_ARGS(skb))
