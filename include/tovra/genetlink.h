#pragma once
// Generic netlink: the family registry, command dispatch and message helpers
// over NETLINK_GENERIC.
#include <tovra/netlink.h>
#include <tovra/list.h>
#include <uapi/tovra/genetlink.h>

struct sk_buff;
struct net;
struct sock;
struct module;
struct genl_info;
struct genl_ops;

// A family's group i has the netlink group number mcgrp_offset + i.
struct genl_multicast_group {
    char name[GENL_NAMSIZ];
};

struct genl_family {
    unsigned int id;                // 0 at registration: allocate one
    unsigned int hdrsize;           // the family's own header
    char name[GENL_NAMSIZ];
    unsigned int version;
    unsigned int maxattr;
    bool netnsok;                   // usable in every network namespace
    bool parallel_ops;              // handlers run without genl_mutex
    int (*pre_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
    void (*post_doit)(const struct genl_ops *ops, struct sk_buff *skb, struct genl_info *info);
    struct nlattr **attrbuf;        // shared by the requests of a non-parallel family
    const struct genl_ops *ops;
    const struct genl_multicast_group *mcgrps;
    unsigned int n_ops;
    unsigned int n_mcgrps;
    unsigned int mcgrp_offset;
    struct list_head family_list;   // hash chain, under genl_mutex and cb_lock
    struct module *module;
};

struct genl_ops {
    const struct nla_policy *policy;
    int (*doit)(struct sk_buff *skb, struct genl_info *info);
    int (*dumpit)(struct sk_buff *skb, struct netlink_callback *cb);
    int (*done)(struct netlink_callback *cb);
    u8 cmd;
    u8 internal_flags;
    u8 flags;                       // GENL_ADMIN_PERM
};

struct genl_info {
    u32 snd_seq;
    u32 snd_portid;
    struct nlmsghdr *nlhdr;
    struct genlmsghdr *genlhdr;
    void *userhdr;
    struct nlattr **attrs;
    struct net *_net;
    void *user_ptr[2];
    struct sock *dst_sk;
};

static inline struct net *genl_info_net(struct genl_info *info) { return info->_net; }

extern "C" {
int __genl_register_family(struct genl_family *family);
int genl_unregister_family(struct genl_family *family);
void genl_lock(void);
void genl_unlock(void);

void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, struct genl_family *family,
                  int flags, u8 cmd);
struct sk_buff *genlmsg_new_unicast(size_t payload, struct genl_info *info, gfp_t flags);
void genl_notify(struct genl_family *family, struct sk_buff *skb, struct net *net, u32 portid,
                 u32 group, struct nlmsghdr *nlh, gfp_t flags);
int genlmsg_multicast_allns(struct genl_family *family, struct sk_buff *skb, u32 portid,
                            unsigned int group, gfp_t flags);
// The generic socket of a namespace (net->genl_sock).
struct sock *genl_sock_of(struct net *net);
}

static inline int genl_register_family(struct genl_family *family)
{
    return __genl_register_family(family);
}

// Operations and groups set before registration.
static inline int genl_register_family_with_ops_groups(struct genl_family *family,
                                                       const struct genl_ops *ops, size_t n_ops,
                                                       const struct genl_multicast_group *mcgrps,
                                                       size_t n_mcgrps)
{
    family->ops = ops;
    family->n_ops = (unsigned int)n_ops;
    family->mcgrps = mcgrps;
    family->n_mcgrps = (unsigned int)n_mcgrps;
    return __genl_register_family(family);
}

static inline int genl_register_family_with_ops(struct genl_family *family,
                                                const struct genl_ops *ops, size_t n_ops)
{
    return genl_register_family_with_ops_groups(family, ops, n_ops, nullptr, 0);
}

static inline void *genlmsg_put_reply(struct sk_buff *skb, struct genl_info *info,
                                      struct genl_family *family, int flags, u8 cmd)
{
    return genlmsg_put(skb, info->snd_portid, info->snd_seq, family, flags, cmd);
}

// Ends a message begun with genlmsg_put; hdr is what that call returned.
static inline int genlmsg_end(struct sk_buff *skb, void *hdr)
{
    return nlmsg_end(skb, (struct nlmsghdr *)((unsigned char *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
static inline void genlmsg_cancel(struct sk_buff *skb, void *hdr)
{
    if (hdr)
        nlmsg_cancel(skb, (struct nlmsghdr *)((unsigned char *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}

static inline void *genlmsg_data(const struct genlmsghdr *gnlh)
{
    return (unsigned char *)gnlh + GENL_HDRLEN;
}
static inline int genlmsg_len(const struct genlmsghdr *gnlh)
{
    const struct nlmsghdr *nlh =
        (const struct nlmsghdr *)((const unsigned char *)gnlh - NLMSG_HDRLEN);
    return (int)(nlh->nlmsg_len - GENL_HDRLEN - NLMSG_HDRLEN);
}
static inline int genlmsg_msg_size(int payload) { return (int)GENL_HDRLEN + payload; }
static inline int genlmsg_total_size(int payload) { return (int)NLMSG_ALIGN(genlmsg_msg_size(payload)); }

static inline struct sk_buff *genlmsg_new(size_t payload, gfp_t flags)
{
    return nlmsg_new((size_t)genlmsg_total_size((int)payload), flags);
}

static inline int genlmsg_unicast(struct net *net, struct sk_buff *skb, u32 portid)
{
    return nlmsg_unicast(genl_sock_of(net), skb, portid);
}
static inline int genlmsg_reply(struct sk_buff *skb, struct genl_info *info)
{
    return genlmsg_unicast(genl_info_net(info), skb, info->snd_portid);
}

// group is the index of the group within the family.
static inline int genlmsg_multicast_netns(struct genl_family *family, struct net *net,
                                          struct sk_buff *skb, u32 portid, unsigned int group,
                                          gfp_t flags)
{
    if (group >= family->n_mcgrps) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return nlmsg_multicast(genl_sock_of(net), skb, portid, family->mcgrp_offset + group, flags);
}

extern "C" struct net init_net;

static inline int genlmsg_multicast(struct genl_family *family, struct sk_buff *skb, u32 portid,
                                    unsigned int group, gfp_t flags)
{
    return genlmsg_multicast_netns(family, &init_net, skb, portid, group, flags);
}
