#pragma once
// ICMPv6: the error sender every IPv6 component reports through, the
// receive handler of next header 58, the hand-over of received errors to
// the protocol of the quoted packet, and the helpers other ICMPv6 senders
// (neighbour discovery, raw sockets) build their messages with.
#include <tovra/types.h>
#include <tovra/skbuff.h>
#include <uapi/tovra/icmpv6.h>
#include <uapi/tovra/in6.h>

struct net;
struct sock;
struct flowi6;
struct ctl_table;
struct inet6_skb_parm;
struct inet6_dev;

// What the copy callback of ip6_append_data reads: bytes of skb from
// offset on, for a message of type.
struct icmpv6_msg {
    struct sk_buff *skb;
    int offset;
    u8 type;
};

// The longest quote of an error: 1280 bytes in all.
#define ICMPV6_MAX_QUOTE (1280 - 40 - 8)

typedef void ip6_icmp_send_t(struct sk_buff *skb, u8 type, u8 code, __u32 info);

extern "C" {
// Reports an error about the received skb (network header at its IPv6
// header) to its sender; info in host order. The caller keeps skb; never
// fails visibly. Process or softirq context.
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info);
// 0, or -EBUSY when a sender is installed.
int inet6_register_icmp_sender(ip6_icmp_send_t *fn);
// 0, or -EINVAL when the hook held another; waits for a grace period.
int inet6_unregister_icmp_sender(ip6_icmp_send_t *fn);
void icmp6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info);
// Parameter Problem about the byte at pos; frees skb.
void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos);

// Receive and error handlers of next header 58; icmpv6_rcv consumes skb.
int icmpv6_rcv(struct sk_buff *skb);
void icmpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
                __be32 info);
// skb->data at the quoted IPv6 header; info is the data word, network order.
void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info);
// The socket error of a received error in *err; 1 when it is fatal.
int icmpv6_err_convert(u8 type, u8 code, int *err);

int icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr,
                               int len);
int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
void icmpv6_flow_init(struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
                      const struct in6_addr *daddr, int oif);

// A copy of ipv6_icmp_table_template for net, or NULL; may sleep.
struct ctl_table *ipv6_icmp_sysctl_init(struct net *net);
extern struct ctl_table ipv6_icmp_table_template[];

int icmpv6_init(void);
void icmpv6_cleanup(void);

// The checks of the quoted packet, portable. is_ineligible: the
// packet at its network header is an ICMPv6 error (or too short to tell)
// and must not be answered with one. icmpv6_quote_upper: the offset from
// skb->data of the quoted packet's upper-layer header with 8 bytes of it
// in linear data, its protocol in *nexthdr; -1 when the quote is too
// short or its header chain is broken.
bool is_ineligible(struct sk_buff *skb);
int icmpv6_quote_upper(struct sk_buff *skb, u8 *nexthdr);
}

static inline struct icmp6hdr *icmp6_hdr(const struct sk_buff *skb)
{
    return (struct icmp6hdr *)skb_transport_header(skb);
}

// Counting (interface, when it has IPv6 state, and namespace); any context
// but hard interrupts.
extern "C" {
void icmp6_stats_inc(struct net *net, struct inet6_dev *idev, int field);
void icmp6_msg_in_inc(struct net *net, struct inet6_dev *idev, u8 type);
}
#define ICMP6_INC_STATS(net, idev, field) icmp6_stats_inc((net), (idev), (field))
#define ICMP6_INC_STATS_BH(net, idev, field) icmp6_stats_inc((net), (idev), (field))
#define ICMP6MSGIN_INC_STATS_BH(net, idev, type) icmp6_msg_in_inc((net), (idev), (type))
