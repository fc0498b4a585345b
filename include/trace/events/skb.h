#pragma once
// The packet buffers' events: a buffer dropped or consumed when its last
// reference goes, and a datagram copied to the user.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM skb
#include <tovra/trace_events.h>
#include <tovra/skbuff.h>
#include <tovra/byteorder.h>

TRACE_EVENT(kfree_skb,
    TP_PROTO(struct sk_buff *skb, void *location),
    TP_ARGS(skb, location),
    TP_FIELDS(__field(void *, skbaddr) __field(void *, location)
              __field(unsigned short, protocol)),
    TP_ASSIGN(REC->skbaddr = skb; REC->location = location;
              REC->protocol = ntohs(skb->protocol);),
    "skbaddr=%p protocol=%u location=%p", REC->skbaddr, REC->protocol, REC->location)

TRACE_EVENT(consume_skb,
    TP_PROTO(struct sk_buff *skb),
    TP_ARGS(skb),
    TP_FIELDS(__field(void *, skbaddr)),
    TP_ASSIGN(REC->skbaddr = skb;),
    "skbaddr=%p", REC->skbaddr)

TRACE_EVENT(skb_copy_datagram_iovec,
    TP_PROTO(const struct sk_buff *skb, int len),
    TP_ARGS(skb, len),
    TP_FIELDS(__field(const void *, skbaddr) __field(int, len)),
    TP_ASSIGN(REC->skbaddr = skb; REC->len = len;),
    "skbaddr=%p len=%d", REC->skbaddr, REC->len)
