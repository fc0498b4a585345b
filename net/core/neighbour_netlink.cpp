// Neighbour entries, proxy entries and table parameters over routing
// netlink: the request and dump handlers, the message builders and the
// notifications to the neighbour group.
#include "neighbour_internal.h"
#include <tovra/netdevice.h>
#include <tovra/netlink.h>
#include <tovra/rtnetlink.h>
#include <tovra/sock.h>
#include <tovra/time.h>
#include <tovra/percpu.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/if_ether.h>
#include "skb_internal.h"

extern "C" int nla_put_msecs(struct sk_buff *skb, int attrtype, unsigned long njiffies)
{
    u64 tmp = jiffies_to_msecs(njiffies);
    return nla_put(skb, attrtype, sizeof(u64), &tmp);
}
EXPORT_SYMBOL(nla_put_msecs);

static unsigned long nla_get_msecs(const struct nlattr *nla)
{
    u64 msecs = nla_get_u64(nla);
    return msecs_to_jiffies(msecs > 0x7fffffffULL ? 0x7fffffffU : (unsigned int)msecs);
}

extern "C" int neigh_fill_info(struct sk_buff *skb, struct neighbour *neigh, u32 pid, u32 seq,
                           int type, unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
    ndm->ndm_family = (u8)(neigh->ops ? neigh->ops->family : neigh->tbl->family);
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = neigh->flags;
    ndm->ndm_type = neigh->type;
    ndm->ndm_ifindex = neigh->dev->ifindex;
    if (nla_put(skb, NDA_DST, neigh->tbl->key_len, neigh->primary_key))
        goto nla_put_failure;

    {
        struct nda_cacheinfo ci;
        unsigned long now = jiffies;
        read_lock_bh(&neigh->lock);
        ndm->ndm_state = neigh->nud_state;
        if (neigh->nud_state & NUD_VALID) {
            char haddr[MAX_ADDR_LEN];
            neigh_ha_snapshot(haddr, neigh, neigh->dev);
            if (nla_put(skb, NDA_LLADDR, neigh->dev->addr_len, haddr) < 0) {
                read_unlock_bh(&neigh->lock);
                goto nla_put_failure;
            }
        }
        ci.ndm_used = (u32)jiffies_to_clock_t(now - neigh->used);
        ci.ndm_confirmed = (u32)jiffies_to_clock_t(now - neigh->confirmed);
        ci.ndm_updated = (u32)jiffies_to_clock_t(now - neigh->updated);
        // Less the table's own; a collected entry has none left at all.
        int refs = atomic_read(&neigh->refcnt);
        ci.ndm_refcnt = refs > 1 ? (u32)refs - 1 : 0;
        read_unlock_bh(&neigh->lock);

        if (nla_put_u32(skb, NDA_PROBES, (u32)atomic_read(&neigh->probes)) ||
            nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
            goto nla_put_failure;
    }
    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

static int pneigh_fill_info(struct sk_buff *skb, struct pneigh_entry *pn, u32 pid, u32 seq,
                            int type, unsigned int flags, struct neigh_table *tbl)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
    ndm->ndm_family = (u8)tbl->family;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = pn->flags | NTF_PROXY;
    ndm->ndm_type = 1;      // unicast
    ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
    ndm->ndm_state = NUD_NONE;
    if (nla_put(skb, NDA_DST, tbl->key_len, pn->key)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

// A message with two addresses of the largest size, the cache information
// and the probe count.
static size_t neigh_nlmsg_size(void)
{
    return NLMSG_ALIGN(sizeof(struct ndmsg)) + nla_total_size(MAX_ADDR_LEN) +
           nla_total_size(MAX_ADDR_LEN) + nla_total_size(sizeof(struct nda_cacheinfo)) +
           nla_total_size(4);
}
static_assert(NLMSG_HDRLEN + 12 + 36 + 36 + 20 + 8 == 128);

extern "C" void __neigh_notify(struct neighbour *n, int type, int flags)
{
    struct net *net = dev_net(n->dev);
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC);
    if (skb) {
        err = neigh_fill_info(skb, n, 0, 0, type, (unsigned int)flags);
        if (err < 0) {
            // The size above is wrong if this happens.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
            return;
        }
    }
    rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// The table of a family, or null. The caller need not hold neigh_tbl_lock:
// tables are registered at start-up or by their module, which the request
// keeps loaded.
static struct neigh_table *neigh_find_table(int family)
{
    read_lock(&neigh_tbl_lock);
    struct neigh_table *tbl;
    for (tbl = neigh_tables; tbl; tbl = tbl->next)
        if (tbl->family == family)
            break;
    read_unlock(&neigh_tbl_lock);
    return tbl;
}

extern "C" int neigh_add(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[NDA_MAX + 1];
    struct net_device *dev = nullptr;

    ASSERT_RTNL();
    int err = nlmsg_parse(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nullptr);
    if (err < 0)
        return err;
    if (!tb[NDA_DST])
        return -EINVAL;
    auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev)
            return -ENODEV;
        if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len)
            return -EINVAL;
    }
    struct neigh_table *tbl = neigh_find_table(ndm->ndm_family);
    if (!tbl)
        return -EAFNOSUPPORT;
    if (nla_len(tb[NDA_DST]) < tbl->key_len)
        return -EINVAL;
    void *dst = nla_data(tb[NDA_DST]);
    const u8 *lladdr = tb[NDA_LLADDR] ? (const u8 *)nla_data(tb[NDA_LLADDR]) : nullptr;

    if (ndm->ndm_flags & NTF_PROXY) {
        struct pneigh_entry *pn = pneigh_lookup(tbl, net, dst, dev, 1);
        if (!pn)
            return -ENOBUFS;
        pn->flags = ndm->ndm_flags;
        return 0;
    }
    if (!dev)
        return -EINVAL;

    u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
    struct neighbour *neigh = neigh_lookup(tbl, dst, dev);
    if (!neigh) {
        if (!(nlh->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
        neigh = neigh_create(tbl, dst, dev);
        if (IS_ERR(neigh))
            return (int)PTR_ERR(neigh);
    } else {
        if (nlh->nlmsg_flags & NLM_F_EXCL) {
            neigh_release(neigh);
            return -EEXIST;
        }
        if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
            flags &= ~NEIGH_UPDATE_F_OVERRIDE;
    }

    if (ndm->ndm_flags & NTF_USE) {
        neigh_event_send(neigh, nullptr);
        err = 0;
    } else {
        err = neigh_update(neigh, lladdr, (u8)ndm->ndm_state, flags);
    }
    neigh_release(neigh);
    return err;
}

extern "C" int neigh_delete(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct net_device *dev = nullptr;

    ASSERT_RTNL();
    if (nlmsg_len(nlh) < (int)sizeof(struct ndmsg))
        return -EINVAL;
    struct nlattr *dst_attr = nlmsg_find_attr(nlh, sizeof(struct ndmsg), NDA_DST);
    if (!dst_attr)
        return -EINVAL;
    auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev)
            return -ENODEV;
    }
    struct neigh_table *tbl = neigh_find_table(ndm->ndm_family);
    if (!tbl)
        return -EAFNOSUPPORT;
    if (nla_len(dst_attr) < tbl->key_len)
        return -EINVAL;
    if (ndm->ndm_flags & NTF_PROXY)
        return pneigh_delete(tbl, net, nla_data(dst_attr), dev);
    if (!dev)
        return -EINVAL;
    struct neighbour *neigh = neigh_lookup(tbl, nla_data(dst_attr), dev);
    if (!neigh)
        return -ENOENT;
    int err = neigh_update(neigh, nullptr, NUD_FAILED,
                           NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(neigh);
    return err;
}

static int neigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb,
                            struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    long s_h = cb->args[1];
    long s_idx = cb->args[2];
    long h, idx = 0;
    int rc = 0;

    rcu_read_lock_bh();
    struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);
    for (h = s_h; h < (1L << nht->hash_shift); h++) {
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (struct neighbour *n = rcu_dereference_bh(nht->hash_buckets[h]); n;
             n = rcu_dereference_bh(n->next)) {
            if (!net_eq(dev_net(n->dev), net))
                continue;
            if (idx >= s_idx &&
                neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                RTM_NEWNEIGH, NLM_F_MULTI) < 0) {
                rc = -1;
                goto out;
            }
            idx++;
        }
    }
    rc = (int)skb->len;
out:
    rcu_read_unlock_bh();
    cb->args[1] = h;
    cb->args[2] = idx;
    return rc;
}

static int pneigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb,
                             struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    long s_h = cb->args[3];
    long s_idx = cb->args[4];
    long h, idx = 0;
    int rc = 0;

    read_lock_bh(&tbl->lock);
    for (h = s_h; h <= PNEIGH_HASHMASK; h++) {
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (struct pneigh_entry *n = tbl->phash_buckets[h]; n; n = n->next) {
            if (!net_eq(read_pnet(&n->net), net))
                continue;
            if (idx >= s_idx &&
                pneigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                 RTM_NEWNEIGH, NLM_F_MULTI, tbl) < 0) {
                rc = -1;
                goto out;
            }
            idx++;
        }
    }
    rc = (int)skb->len;
out:
    read_unlock_bh(&tbl->lock);
    cb->args[3] = h;
    cb->args[4] = idx;
    return rc;
}

// The family byte of a dump request, 0 when the request carries none.
static int neigh_dump_family(const struct nlmsghdr *nlh)
{
    return nlmsg_len(nlh) >= 1 ? ((const struct rtgenmsg *)nlmsg_data(nlh))->rtgen_family : 0;
}

extern "C" int neigh_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
    int family = neigh_dump_family(cb->nlh);
    bool proxy = nlmsg_len(cb->nlh) >= (int)sizeof(struct ndmsg) &&
                 ((const struct ndmsg *)nlmsg_data(cb->nlh))->ndm_flags == NTF_PROXY;
    long s_t = cb->args[0];
    long t = 0;

    read_lock(&neigh_tbl_lock);
    for (struct neigh_table *tbl = neigh_tables; tbl; tbl = tbl->next, t++) {
        if (t < s_t || (family && tbl->family != family))
            continue;
        if (t > s_t)
            memset(&cb->args[1], 0, 4 * sizeof(cb->args[0]));
        int err = proxy ? pneigh_dump_table(tbl, skb, cb) : neigh_dump_table(tbl, skb, cb);
        if (err < 0)
            break;
    }
    read_unlock(&neigh_tbl_lock);
    cb->args[0] = t;
    return (int)skb->len;
}

// ---- Table parameters ----------------------------------------------------------

extern "C" int neightbl_fill_parms(struct sk_buff *skb, struct neigh_parms *parms)
{
    struct nlattr *nest = nla_nest_start(skb, NDTA_PARMS);
    if (!nest)
        return -ENOBUFS;
    if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, (u32)parms->dev->ifindex)) ||
        nla_put_u32(skb, NDTPA_REFCNT, (u32)atomic_read(&parms->refcnt)) ||
        nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, (u32)NEIGH_VAR(parms, QUEUE_LEN_BYTES)) ||
        nla_put_u32(skb, NDTPA_QUEUE_LEN, (u32)NEIGH_VAR(parms, QUEUE_LEN_BYTES) / NEIGH_QLEN_UNIT) ||
        nla_put_u32(skb, NDTPA_PROXY_QLEN, (u32)NEIGH_VAR(parms, PROXY_QLEN)) ||
        nla_put_u32(skb, NDTPA_APP_PROBES, (u32)NEIGH_VAR(parms, APP_PROBES)) ||
        nla_put_u32(skb, NDTPA_UCAST_PROBES, (u32)NEIGH_VAR(parms, UCAST_PROBES)) ||
        nla_put_u32(skb, NDTPA_MCAST_PROBES, (u32)NEIGH_VAR(parms, MCAST_PROBES)) ||
        nla_put_msecs(skb, NDTPA_REACHABLE_TIME, (unsigned long)parms->reachable_time) ||
        nla_put_msecs(skb, NDTPA_BASE_REACHABLE_TIME, NEIGH_VAR(parms, BASE_REACHABLE_TIME)) ||
        nla_put_msecs(skb, NDTPA_GC_STALETIME, NEIGH_VAR(parms, GC_STALETIME)) ||
        nla_put_msecs(skb, NDTPA_DELAY_PROBE_TIME, NEIGH_VAR(parms, DELAY_PROBE_TIME)) ||
        nla_put_msecs(skb, NDTPA_RETRANS_TIME, NEIGH_VAR(parms, RETRANS_TIME)) ||
        nla_put_msecs(skb, NDTPA_ANYCAST_DELAY, NEIGH_VAR(parms, ANYCAST_DELAY)) ||
        nla_put_msecs(skb, NDTPA_PROXY_DELAY, NEIGH_VAR(parms, PROXY_DELAY)) ||
        nla_put_msecs(skb, NDTPA_LOCKTIME, NEIGH_VAR(parms, LOCKTIME))) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    return nla_nest_end(skb, nest);
}

extern "C" int neightbl_fill_info(struct sk_buff *skb, struct neigh_table *tbl, u32 pid, u32 seq,
                              int type, int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);

    read_lock_bh(&tbl->lock);
    ndtmsg->ndtm_family = (u8)tbl->family;
    ndtmsg->ndtm_pad1 = 0;
    ndtmsg->ndtm_pad2 = 0;
    if (nla_put_string(skb, NDTA_NAME, tbl->id) ||
        nla_put_msecs(skb, NDTA_GC_INTERVAL, (unsigned long)tbl->gc_interval) ||
        nla_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) ||
        nla_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) ||
        nla_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3))
        goto nla_put_failure;
    {
        unsigned long now = jiffies;
        struct ndt_config ndc = {};
        ndc.ndtc_key_len = (u16)tbl->key_len;
        ndc.ndtc_entry_size = (u16)tbl->entry_size;
        ndc.ndtc_entries = (u32)atomic_read(&tbl->entries);
        ndc.ndtc_last_flush = jiffies_to_msecs(now - tbl->last_flush);
        ndc.ndtc_last_rand = jiffies_to_msecs(now - tbl->last_rand);
        ndc.ndtc_proxy_qlen = tbl->proxy_queue.qlen;
        rcu_read_lock_bh();
        struct neigh_hash_table *nht = rcu_dereference_bh(tbl->nht);
        ndc.ndtc_hash_rnd = nht->hash_rnd[0];
        ndc.ndtc_hash_mask = (1U << nht->hash_shift) - 1;
        rcu_read_unlock_bh();
        if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
            goto nla_put_failure;
    }
    {
        struct ndt_stats ndst = {};
        int cpu;
        for_each_possible_cpu(cpu) {
            struct neigh_statistics *st = per_cpu_ptr(tbl->stats, cpu);
            ndst.ndts_allocs += st->allocs;
            ndst.ndts_destroys += st->destroys;
            ndst.ndts_hash_grows += st->hash_grows;
            ndst.ndts_res_failed += st->res_failed;
            ndst.ndts_lookups += st->lookups;
            ndst.ndts_hits += st->hits;
            ndst.ndts_rcv_probes_mcast += st->rcv_probes_mcast;
            ndst.ndts_rcv_probes_ucast += st->rcv_probes_ucast;
            ndst.ndts_periodic_gc_runs += st->periodic_gc_runs;
            ndst.ndts_forced_gc_runs += st->forced_gc_runs;
        }
        if (nla_put(skb, NDTA_STATS, sizeof(ndst), &ndst))
            goto nla_put_failure;
    }
    BUG_ON(tbl->parms.dev);
    if (neightbl_fill_parms(skb, &tbl->parms) < 0)
        goto nla_put_failure;
    read_unlock_bh(&tbl->lock);
    return nlmsg_end(skb, nlh);

nla_put_failure:
    read_unlock_bh(&tbl->lock);
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Table lock held.
static int neightbl_fill_param_info(struct sk_buff *skb, struct neigh_table *tbl,
                                    struct neigh_parms *parms, u32 pid, u32 seq, int type,
                                    int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);
    ndtmsg->ndtm_family = (u8)tbl->family;
    ndtmsg->ndtm_pad1 = 0;
    ndtmsg->ndtm_pad2 = 0;
    if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

// Resume positions: args[0] the table; args[1] 0 before its table message,
// else 1 + the device blocks already sent.
extern "C" int neightbl_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int family = neigh_dump_family(cb->nlh);
    long tbl_skip = cb->args[0];
    long resume = cb->args[1];
    long tidx = 0, pos = 0;

    read_lock(&neigh_tbl_lock);
    for (struct neigh_table *tbl = neigh_tables; tbl; tbl = tbl->next, tidx++) {
        if (tidx < tbl_skip || (family && tbl->family != family))
            continue;
        long done = tidx == tbl_skip ? resume : 0;
        if (done == 0) {
            if (neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                   RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) {
                pos = 0;
                goto out;
            }
            done = 1;
        }
        // The device blocks are walked under the table lock: a device going
        // away unlinks its block under it, and frees it a grace period later
        // while this walk holds no RCU section.
        long nidx = 0;
        bool full = false;
        read_lock_bh(&tbl->lock);
        for (struct neigh_parms *p = tbl->parms.next; p; p = p->next) {
            if (!net_eq(read_pnet(&p->net), net))
                continue;
            if (nidx >= done - 1 &&
                neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb).portid,
                                         cb->nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
                                         NLM_F_MULTI) < 0) {
                full = true;
                break;
            }
            nidx++;
        }
        read_unlock_bh(&tbl->lock);
        if (full) {
            pos = nidx + 1;
            goto out;
        }
        pos = 0;
    }
out:
    read_unlock(&neigh_tbl_lock);
    cb->args[0] = tidx;
    cb->args[1] = pos;
    return (int)skb->len;
}

static const struct nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
    [NDTA_UNSPEC] = {},
    [NDTA_NAME] = { .type = NLA_STRING },
    [NDTA_THRESH1] = { .type = NLA_U32 },
    [NDTA_THRESH2] = { .type = NLA_U32 },
    [NDTA_THRESH3] = { .type = NLA_U32 },
    [NDTA_CONFIG] = {},
    [NDTA_PARMS] = { .type = NLA_NESTED },
    [NDTA_STATS] = {},
    [NDTA_GC_INTERVAL] = { .type = NLA_U64 },
};

// The byte limit is checked as a u32 too: a shorter attribute must not be
// read past its end.
static const struct nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
    [NDTPA_UNSPEC] = {},
    [NDTPA_IFINDEX] = { .type = NLA_U32 },
    [NDTPA_REFCNT] = {},
    [NDTPA_REACHABLE_TIME] = {},
    [NDTPA_BASE_REACHABLE_TIME] = { .type = NLA_U64 },
    [NDTPA_RETRANS_TIME] = { .type = NLA_U64 },
    [NDTPA_GC_STALETIME] = { .type = NLA_U64 },
    [NDTPA_DELAY_PROBE_TIME] = { .type = NLA_U64 },
    [NDTPA_QUEUE_LEN] = { .type = NLA_U32 },
    [NDTPA_APP_PROBES] = { .type = NLA_U32 },
    [NDTPA_UCAST_PROBES] = { .type = NLA_U32 },
    [NDTPA_MCAST_PROBES] = { .type = NLA_U32 },
    [NDTPA_ANYCAST_DELAY] = { .type = NLA_U64 },
    [NDTPA_PROXY_DELAY] = { .type = NLA_U64 },
    [NDTPA_PROXY_QLEN] = { .type = NLA_U32 },
    [NDTPA_LOCKTIME] = { .type = NLA_U64 },
    [NDTPA_QUEUE_LENBYTES] = { .type = NLA_U32 },
};

// Table lock held. The table default only for the initial namespace.
static struct neigh_parms *lookup_neigh_parms(struct neigh_table *tbl, struct net *net,
                                              int ifindex)
{
    for (struct neigh_parms *p = &tbl->parms; p; p = p->next) {
        if ((p->dev && p->dev->ifindex == ifindex && net_eq(read_pnet(&p->net), net)) ||
            (!p->dev && !ifindex && net_eq(net, &init_net)))
            return p;
    }
    return nullptr;
}

static int neigh_u32_to_int(const struct nlattr *nla)
{
    u32 v = nla_get_u32(nla);
    return v > 0x7fffffffU ? 0x7fffffff : (int)v;
}

// How each writable parameter attribute maps onto a parameter.
enum class ntbl_unit : u8 { count, msecs, packets };
struct ntbl_parm {
    u8 attr;
    u8 var;
    ntbl_unit unit;
};
static const struct ntbl_parm ntbl_parms[] = {
    { NDTPA_QUEUE_LEN, NEIGH_VAR_QUEUE_LEN_BYTES, ntbl_unit::packets },
    { NDTPA_QUEUE_LENBYTES, NEIGH_VAR_QUEUE_LEN_BYTES, ntbl_unit::count },
    { NDTPA_PROXY_QLEN, NEIGH_VAR_PROXY_QLEN, ntbl_unit::count },
    { NDTPA_APP_PROBES, NEIGH_VAR_APP_PROBES, ntbl_unit::count },
    { NDTPA_UCAST_PROBES, NEIGH_VAR_UCAST_PROBES, ntbl_unit::count },
    { NDTPA_MCAST_PROBES, NEIGH_VAR_MCAST_PROBES, ntbl_unit::count },
    { NDTPA_BASE_REACHABLE_TIME, NEIGH_VAR_BASE_REACHABLE_TIME, ntbl_unit::msecs },
    { NDTPA_GC_STALETIME, NEIGH_VAR_GC_STALETIME, ntbl_unit::msecs },
    { NDTPA_DELAY_PROBE_TIME, NEIGH_VAR_DELAY_PROBE_TIME, ntbl_unit::msecs },
    { NDTPA_RETRANS_TIME, NEIGH_VAR_RETRANS_TIME, ntbl_unit::msecs },
    { NDTPA_ANYCAST_DELAY, NEIGH_VAR_ANYCAST_DELAY, ntbl_unit::msecs },
    { NDTPA_PROXY_DELAY, NEIGH_VAR_PROXY_DELAY, ntbl_unit::msecs },
    { NDTPA_LOCKTIME, NEIGH_VAR_LOCKTIME, ntbl_unit::msecs },
};

static void neightbl_set_parm(struct neigh_parms *p, const struct ntbl_parm &e,
                              const struct nlattr *nla)
{
    int val = 0;
    switch (e.unit) {
    case ntbl_unit::count:
        val = neigh_u32_to_int(nla);
        break;
    case ntbl_unit::msecs:
        val = (int)nla_get_msecs(nla);
        break;
    case ntbl_unit::packets: {
        u64 bytes = (u64)nla_get_u32(nla) * NEIGH_QLEN_UNIT;
        val = bytes > 0x7fffffffULL ? 0x7fffffff : (int)bytes;
        break;
    }
    }
    neigh_var_set(p, e.var, val);
}

extern "C" int neightbl_set(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[NDTA_MAX + 1];

    int err = nlmsg_parse(nlh, sizeof(struct ndtmsg), tb, NDTA_MAX, nl_neightbl_policy);
    if (err < 0)
        return err;
    if (!tb[NDTA_NAME])
        return -EINVAL;
    auto *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);

    read_lock(&neigh_tbl_lock);
    struct neigh_table *tbl;
    for (tbl = neigh_tables; tbl; tbl = tbl->next) {
        if (ndtmsg->ndtm_family && tbl->family != ndtmsg->ndtm_family)
            continue;
        if (nla_strcmp(tb[NDTA_NAME], tbl->id) == 0)
            break;
    }
    if (!tbl) {
        read_unlock(&neigh_tbl_lock);
        return -ENOENT;
    }

    write_lock_bh(&tbl->lock);
    if (tb[NDTA_PARMS]) {
        struct nlattr *tbp[NDTPA_MAX + 1];
        err = nla_parse_nested(tbp, NDTPA_MAX, tb[NDTA_PARMS], nl_ntbl_parm_policy);
        if (err < 0)
            goto out;
        int ifindex = tbp[NDTPA_IFINDEX] ? (int)nla_get_u32(tbp[NDTPA_IFINDEX]) : 0;
        struct neigh_parms *p = lookup_neigh_parms(tbl, net, ifindex);
        if (!p) {
            err = -ENOENT;
            goto out;
        }
        // In attribute order, as the request's fields are numbered.
        for (int i = 1; i <= NDTPA_MAX; i++)
            for (const auto &e : ntbl_parms)
                if (e.attr == i && tbp[i])
                    neightbl_set_parm(p, e, tbp[i]);
    }

    err = -ENOENT;
    if ((tb[NDTA_THRESH1] || tb[NDTA_THRESH2] || tb[NDTA_THRESH3] || tb[NDTA_GC_INTERVAL]) &&
        !net_eq(net, &init_net))
        goto out;
    if (tb[NDTA_THRESH1])
        tbl->gc_thresh1 = neigh_u32_to_int(tb[NDTA_THRESH1]);
    if (tb[NDTA_THRESH2])
        tbl->gc_thresh2 = neigh_u32_to_int(tb[NDTA_THRESH2]);
    if (tb[NDTA_THRESH3])
        tbl->gc_thresh3 = neigh_u32_to_int(tb[NDTA_THRESH3]);
    if (tb[NDTA_GC_INTERVAL])
        tbl->gc_interval = (int)nla_get_msecs(tb[NDTA_GC_INTERVAL]);
    err = 0;
out:
    write_unlock_bh(&tbl->lock);
    read_unlock(&neigh_tbl_lock);
    return err;
}

static int __init neigh_init(void)
{
    rtnl_register(PF_UNSPEC, RTM_NEWNEIGH, neigh_add, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELNEIGH, neigh_delete, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETNEIGH, nullptr, neigh_dump_info, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, nullptr);
    rtnl_register(PF_UNSPEC, RTM_SETNEIGHTBL, neightbl_set, nullptr, nullptr);
    return 0;
}
subsys_initcall(neigh_init);
