// Multicast routing over routing netlink: the route message of a
// forwarding entry, its announcements, the dump of every table, and the
// multicast part of a route query's reply.
#include "ipmr_internal.h"
#include <tovra/ip.h>
#include <tovra/netdevice.h>
#include <tovra/netlink.h>
#include <tovra/rtnetlink.h>
#include <tovra/net_namespace.h>
#include <tovra/skbuff.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/netlink.h>

namespace {

size_t mroute_msgsize(bool unresolved, int maxvif)
{
    size_t len = NLMSG_ALIGN(sizeof(struct rtmsg)) + nla_total_size(4) /* RTA_TABLE */ +
                 nla_total_size(4) /* RTA_SRC */ + nla_total_size(4) /* RTA_DST */;
    if (!unresolved)
        len += nla_total_size(4) /* RTA_IIF */ + nla_total_size(0) /* RTA_MULTIPATH */ +
               (size_t)maxvif * NLA_ALIGN(sizeof(struct rtnexthop)) +
               nla_total_size(sizeof(struct rta_mfc_stats));
    return len;
}

} // namespace

extern "C" {

int __ipmr_fill_mroute(struct mr_table *mrt, struct sk_buff *skb, struct mfc_cache *c,
                       struct rtmsg *rtm)
{
    // Unresolved entries have no input VIF yet.
    if (c->mfc_parent >= MAXVIFS)
        return -ENOENT;
    if (VIF_EXISTS(mrt, c->mfc_parent) &&
        nla_put_u32(skb, RTA_IIF, (u32)mrt->vif_table[c->mfc_parent].dev->ifindex) < 0)
        return -EMSGSIZE;

    struct nlattr *mp_attr = nla_nest_start(skb, RTA_MULTIPATH);
    if (!mp_attr)
        return -EMSGSIZE;
    for (int ct = c->mfc_un.res.minvif; ct < c->mfc_un.res.maxvif; ct++) {
        if (!VIF_EXISTS(mrt, ct) || c->mfc_un.res.ttls[ct] >= 255)
            continue;
        auto *nhp = (struct rtnexthop *)nla_reserve_nohdr(skb, sizeof(struct rtnexthop));
        if (!nhp) {
            nlmsg_trim(skb, mp_attr);
            return -EMSGSIZE;
        }
        nhp->rtnh_len = sizeof(*nhp);
        nhp->rtnh_flags = 0;
        nhp->rtnh_hops = c->mfc_un.res.ttls[ct];
        nhp->rtnh_ifindex = mrt->vif_table[ct].dev->ifindex;
    }
    nla_nest_end(skb, mp_attr);

    struct rta_mfc_stats mfcs = {};
    mfcs.mfcs_packets = c->mfc_un.res.pkt;
    mfcs.mfcs_bytes = c->mfc_un.res.bytes;
    mfcs.mfcs_wrong_if = c->mfc_un.res.wrong_if;
    if (nla_put(skb, RTA_MFC_STATS, sizeof(mfcs), &mfcs) < 0)
        return -EMSGSIZE;
    rtm->rtm_type = RTN_MULTICAST;
    return 1;
}

int ipmr_fill_mroute(struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq,
                     struct mfc_cache *c, int cmd, int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(struct rtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
    rtm->rtm_family = RTNL_FAMILY_IPMR;
    rtm->rtm_dst_len = 32;
    rtm->rtm_src_len = 32;
    rtm->rtm_tos = 0;
    rtm->rtm_table = (unsigned char)mrt->id;
    rtm->rtm_type = RTN_MULTICAST;
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
    rtm->rtm_protocol = (c->mfc_flags & MFC_STATIC) ? RTPROT_STATIC : RTPROT_MROUTED;
    rtm->rtm_flags = 0;
    if (nla_put_u32(skb, RTA_TABLE, mrt->id) || nla_put_be32(skb, RTA_SRC, c->mfc_origin) ||
        nla_put_be32(skb, RTA_DST, c->mfc_mcastgrp))
        goto nla_put_failure;
    {
        int err = __ipmr_fill_mroute(mrt, skb, c, rtm);
        // An unresolved entry ends after the group.
        if (err < 0 && err != -ENOENT)
            goto nla_put_failure;
    }
    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void mroute_netlink_event(struct mr_table *mrt, struct mfc_cache *mfc, int cmd)
{
    struct net *net = mrt->net;
    int err = -ENOBUFS;
    struct sk_buff *skb =
        nlmsg_new(mroute_msgsize(mfc->mfc_parent >= MAXVIFS, mrt->maxvif), GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = ipmr_fill_mroute(mrt, skb, 0, 0, mfc, cmd, 0);
    if (err < 0)
        goto errout;
    rtnl_notify(skb, net, 0, RTNLGRP_IPV4_MROUTE, nullptr, GFP_ATOMIC);
    return;

errout:
    kfree_skb(skb);
    rtnl_set_sk_err(net, RTNLGRP_IPV4_MROUTE, err);
}

// Resumes at table args[0], line args[1] (MFC_LINES: the unresolved
// queue), entry args[2].
int ipmr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    unsigned int s_t = (unsigned int)cb->args[0];
    unsigned int s_h = (unsigned int)cb->args[1];
    unsigned int s_e = (unsigned int)cb->args[2];
    unsigned int t = 0, h = 0, e = 0;
    u32 portid = NETLINK_CB(cb->skb).portid;
    u32 seq = cb->nlh->nlmsg_seq;

    rcu_read_lock();
    struct mr_table *mrt;
    list_for_each_entry_rcu(mrt, &net->ipv4.mr_tables, list) {
        if (t < s_t)
            goto next_table;
        for (h = (t == s_t) ? s_h : 0; h < MFC_LINES; h++) {
            e = 0;
            struct mfc_cache *mfc;
            list_for_each_entry_rcu(mfc, &mrt->mfc_cache_array[h], list) {
                if (t == s_t && h == s_h && e < s_e) {
                    e++;
                    continue;
                }
                if (ipmr_fill_mroute(mrt, skb, portid, seq, mfc, RTM_NEWROUTE, NLM_F_MULTI) < 0)
                    goto done;
                e++;
            }
        }
        {
            e = 0;
            spin_lock_bh(&mfc_unres_lock);
            struct mfc_cache *mfc;
            list_for_each_entry(mfc, &mrt->mfc_unres_queue, list) {
                if (t == s_t && s_h == MFC_LINES && e < s_e) {
                    e++;
                    continue;
                }
                if (ipmr_fill_mroute(mrt, skb, portid, seq, mfc, RTM_NEWROUTE, NLM_F_MULTI) < 0) {
                    spin_unlock_bh(&mfc_unres_lock);
                    goto done;
                }
                e++;
            }
            spin_unlock_bh(&mfc_unres_lock);
        }
        h = 0;
        e = 0;
    next_table:
        t++;
    }
done:
    rcu_read_unlock();
    cb->args[0] = t;
    cb->args[1] = h;
    cb->args[2] = e;
    return (int)skb->len;
}

int ipmr_get_route(struct net *net, struct sk_buff *skb, __be32 saddr, __be32 daddr,
                   struct rtmsg *rtm, int nowait)
{
    struct mr_table *mrt = ipmr_get_table(net, RT_TABLE_DEFAULT);
    if (!mrt)
        return -ENOENT;

    rcu_read_lock();
    struct mfc_cache *cache = ipmr_cache_find(mrt, saddr, daddr);
    if (!cache && skb->dev) {
        int vif = ipmr_find_vif(mrt, skb->dev);
        if (vif >= 0)
            cache = ipmr_cache_find_any(mrt, daddr, vif);
    }
    if (!cache) {
        if (nowait) {
            rcu_read_unlock();
            return -EAGAIN;
        }
        read_lock(&mrt_lock);
        int vif = skb->dev ? ipmr_find_vif(mrt, skb->dev) : -1;
        if (vif < 0) {
            read_unlock(&mrt_lock);
            rcu_read_unlock();
            return -ENODEV;
        }
        // A private copy waits: the caller frees its own buffer, and the
        // answer is written into this one later.
        struct sk_buff *skb2 = skb_copy_expand(skb, sizeof(struct iphdr), skb_tailroom(skb),
                                               GFP_ATOMIC);
        if (!skb2) {
            read_unlock(&mrt_lock);
            rcu_read_unlock();
            return -ENOMEM;
        }
        skb_push(skb2, sizeof(struct iphdr));
        skb_reset_network_header(skb2);
        struct iphdr *iph = ip_hdr(skb2);
        memset(iph, 0, sizeof(*iph));
        iph->ihl = sizeof(struct iphdr) >> 2;
        iph->saddr = saddr;
        iph->daddr = daddr;
        iph->version = 0;
        int err = ipmr_cache_unresolved(mrt, (vifi_t)vif, skb2);
        read_unlock(&mrt_lock);
        rcu_read_unlock();
        return err;
    }

    read_lock(&mrt_lock);
    if (!nowait && (rtm->rtm_flags & RTM_F_NOTIFY))
        cache->mfc_flags |= MFC_NOTIFY;
    int err = __ipmr_fill_mroute(mrt, skb, cache, rtm);
    read_unlock(&mrt_lock);
    rcu_read_unlock();
    return err;
}
EXPORT_SYMBOL(ipmr_get_route);

} // extern "C"
