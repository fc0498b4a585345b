#pragma once
// Link messages of routing netlink: the validation policies of link
// requests, the request handlers of family 0 and of the bridge family, and
// the default forwarding-database operations of devices without one of
// their own. The link-type and family-extension registries are in
// <tovra/rtnetlink.h>.
#include <tovra/types.h>
#include <tovra/netlink.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/if_link.h>

struct net_device;
struct sk_buff;
struct netlink_callback;
struct ndmsg;

// A driver's answer about one virtual function (ndo_get_vf_config).
struct ifla_vf_info {
    u32 vf;
    u8 mac[32];
    u32 vlan;
    u32 qos;
    u32 tx_rate;
    u32 spoofchk;
    u32 linkstate;
};

extern "C" {
extern const struct nla_policy ifla_policy[IFLA_MAX + 1];
extern const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1];
extern const struct nla_policy ifla_port_policy[IFLA_PORT_MAX + 1];
extern const struct nla_policy ifla_vf_policy[IFLA_VF_MAX + 1];

#ifndef TOVRA_HOST
// Request handlers, registered by the routing-netlink core; rtnl_mutex held.
int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb);
u16 rtnl_calcit(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_fdb_add(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_fdb_del(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb);
int rtnl_bridge_getlink(struct sk_buff *skb, struct netlink_callback *cb);
int rtnl_bridge_setlink(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_bridge_dellink(struct sk_buff *skb, struct nlmsghdr *nlh);

// An operational state asked for by user space: up only from dormant or
// unknown (and not while the device is marked dormant), dormant only from
// up or unknown; a real change is announced. rtnl_mutex held.
void set_operstate(struct net_device *dev, unsigned char transition);

// Announces a bridge port's settings on RTNLGRP_LINK; may run atomically.
int rtnl_bridge_notify(struct net_device *dev, u16 flags);

// Static forwarding entries kept in a device's address lists.
int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
                     const unsigned char *addr, u16 flags);
int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev,
                     const unsigned char *addr);
int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
                      int idx);
int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev,
                            u16 mode);
#endif
}
