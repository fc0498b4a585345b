#pragma once
// IPv6 source address selection and the address-label policy table that
// one of its rules reads.
#include <tovra/types.h>
#include <uapi/tovra/in6.h>

struct net;
struct net_device;
struct sk_buff;
struct nlmsghdr;
struct netlink_callback;

// Source preferences of a socket or a route lookup (the low three bits).
#ifndef IPV6_PREFER_SRC_TMP
#define IPV6_PREFER_SRC_TMP    0x0001
#define IPV6_PREFER_SRC_PUBLIC 0x0002
#define IPV6_PREFER_SRC_COA    0x0004
#endif

// The label of an address that no row covers.
#define IPV6_ADDR_LABEL_DEFAULT 0xffffffffU

extern "C" {

// The best source for daddr among the namespace's addresses (only those of
// dst_dev for a multicast or link-scoped destination when dst_dev is
// given): 0 with *saddr set, or -EADDRNOTAVAIL. Any context that may route
// a packet.
int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev,
                       const struct in6_addr *daddr, unsigned int prefs, struct in6_addr *saddr);

// The label of addr, of type (its address type; only the mapped, compatible
// and loopback bits count) on interface ifindex. Any context.
u32 ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex);
// 0, -EINVAL, -ENOMEM or -EEXIST (without replace).
int ip6addrlbl_add(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex,
                   u32 label, int replace);
// 0, -EINVAL or -ESRCH.
int ip6addrlbl_del(struct net *net, const struct in6_addr *prefix, int prefixlen, int ifindex);
// The generation of the table: every successful addition counts.
u32 ip6addrlbl_seq(void);

// Routing-netlink handlers of RTM_NEWADDRLABEL, RTM_DELADDRLABEL and RTM_GETADDRLABEL.
int ip6addrlbl_newdel(struct sk_buff *skb, struct nlmsghdr *nlh);
int ip6addrlbl_get(struct sk_buff *skb, struct nlmsghdr *nlh);
int ip6addrlbl_dump(struct sk_buff *skb, struct netlink_callback *cb);

// The default rows in every namespace, and the message handlers.
int ipv6_addr_label_init(void);
void ipv6_addr_label_cleanup(void);
void ipv6_addr_label_rtnl_register(void);

}
