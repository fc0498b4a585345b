#pragma once
// Shared by the link-message files of routing netlink.
#include <tovra/rtnl_link.h>

struct device;
struct net;
struct net_device;
struct ifinfomsg;

extern "C" {
// The registered extension of a family, or null. rtnl_mutex held.
const struct rtnl_af_ops *rtnl_af_lookup(int family);
// Virtual functions of a device's PCI parent; 0 for other parents.
int dev_num_vf(struct device *parent);
}

namespace rtnl_detail {
// Parses a link request against ifla_policy and copies its name into the
// IFNAMSIZ bytes of ifname (empty when absent): 0 or the parser's error.
int parse_link_request(const struct nlmsghdr *nlh, struct nlattr **tb, char *ifname);
// The device a request names: by a positive index, else by name. Null with
// *err -EINVAL when it names none, -ENODEV when there is no such device.
struct net_device *request_dev(struct net *net, const struct ifinfomsg *ifm,
                               struct nlattr **tb, const char *ifname, int *err);
// Both of the above for a request in skb's namespace.
struct net_device *parse_and_find(const struct sk_buff *skb, const struct nlmsghdr *nlh,
                                  struct nlattr **tb, char *ifname, int *err);
}
