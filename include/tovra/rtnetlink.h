#pragma once
// Routing netlink: the lock that serialises every configuration change of
// the network (namespace list, devices, addresses, routes, rules; taken
// inside net_mutex, outside every device lock), the registry of message
// handlers per family and type, the send helpers and the link-type and
// address-family extension tables of link messages.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/gfp.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/if_link.h>

struct mutex;
struct sk_buff;
struct nlmsghdr;
struct nlattr;
struct nla_policy;
struct netlink_callback;
struct net;
struct net_device;
struct dst_entry;

typedef int (*rtnl_doit_func)(struct sk_buff *skb, struct nlmsghdr *nlh);
typedef int (*rtnl_dumpit_func)(struct sk_buff *skb, struct netlink_callback *cb);
typedef u16 (*rtnl_calcit_func)(struct sk_buff *skb, struct nlmsghdr *nlh);

// One handler slot of a family's table.
struct rtnl_link {
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    rtnl_calcit_func calcit;
};

// Families 0..129 (0: the defaults); each table has a slot per type 16..87.
#define RTNL_FAMILY_MAX 129

// A kind of virtual device created over netlink.
struct rtnl_link_ops {
    struct list_head list;
    const char *kind;
    size_t priv_size;
    void (*setup)(struct net_device *dev);
    int maxtype;
    const struct nla_policy *policy;
    int (*validate)(struct nlattr *tb[], struct nlattr *data[]);
    int (*newlink)(struct net *src_net, struct net_device *dev, struct nlattr *tb[],
                   struct nlattr *data[]);
    int (*changelink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[]);
    void (*dellink)(struct net_device *dev, struct list_head *head);
    size_t (*get_size)(const struct net_device *dev);
    int (*fill_info)(struct sk_buff *skb, const struct net_device *dev);
    size_t (*get_xstats_size)(const struct net_device *dev);
    int (*fill_xstats)(struct sk_buff *skb, const struct net_device *dev);
    unsigned int (*get_num_tx_queues)(void);
    unsigned int (*get_num_rx_queues)(void);
    int slave_maxtype;
    const struct nla_policy *slave_policy;
    int (*slave_validate)(struct nlattr *tb[], struct nlattr *data[]);
    int (*slave_changelink)(struct net_device *dev, struct net_device *slave_dev,
                            struct nlattr *tb[], struct nlattr *data[]);
    size_t (*get_slave_size)(const struct net_device *dev, const struct net_device *slave_dev);
    int (*fill_slave_info)(struct sk_buff *skb, const struct net_device *dev,
                           const struct net_device *slave_dev);
};

// An address family's nest inside IFLA_AF_SPEC.
struct rtnl_af_ops {
    struct list_head list;
    int family;
    int (*fill_link_af)(struct sk_buff *skb, const struct net_device *dev);
    size_t (*get_link_af_size)(const struct net_device *dev);
    int (*validate_link_af)(const struct net_device *dev, const struct nlattr *attr);
    int (*set_link_af)(struct net_device *dev, const struct nlattr *attr);
};

extern "C" {
// Also the callback mutex of every namespace's routing socket.
extern struct mutex rtnl_mutex;
void rtnl_lock(void);
// Finishes pending unregistrations (netdev_run_todo), which drops the lock.
void rtnl_unlock(void);
// Drops the lock only.
void __rtnl_unlock(void);
// 1 when taken, 0 when another task holds it.
int rtnl_trylock(void);
int rtnl_is_locked(void);

int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                    rtnl_calcit_func calcit);
// The same; a failure panics (start-up callers).
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                   rtnl_calcit_func calcit);
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);

int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo);
int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid);
void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group,
                 struct nlmsghdr *nlh, gfp_t flags);
void rtnl_set_sk_err(struct net *net, u32 group, int error);
int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics);
struct dst_entry;
int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error);

int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh);
int rtnl_dump_all(struct sk_buff *skb, struct netlink_callback *cb);
void rtnetlink_init(void);

// Link messages and their registries.
int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq,
                     u32 change, unsigned int flags, u32 ext_filter_mask);
size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask);
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags);
int __rtnl_link_register(struct rtnl_link_ops *ops);
int rtnl_link_register(struct rtnl_link_ops *ops);
void __rtnl_link_unregister(struct rtnl_link_ops *ops);
void rtnl_link_unregister(struct rtnl_link_ops *ops);
const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind);
void rtnl_af_register(struct rtnl_af_ops *ops);
void rtnl_af_unregister(struct rtnl_af_ops *ops);
void __rtnl_af_unregister(struct rtnl_af_ops *ops);
struct net_device *rtnl_create_link(struct net *net, const char *ifname,
                                    const struct rtnl_link_ops *ops, struct nlattr *tb[]);
int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm);
struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[]);
}
