// Classifiers: the registry of kinds, classification through a chain with
// the bounded reclassify loop, the filter messages, and the extensions
// (actions) that filter elements carry.
#include <tovra/pkt_cls.h>
#include <tovra/act_api.h>
#include <tovra/pkt_sched.h>
#include <tovra/sch_generic.h>
#include <tovra/netdevice.h>
#include <tovra/netlink.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/module.h>
#include <tovra/kmod.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/net_utils.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>

namespace {

extern "C" { LIST_HEAD(tcf_proto_base); }
extern "C" { DEFINE_RWLOCK(cls_mod_lock); }

// The protocol number that matches every packet (network order on the wire).
constexpr u16 ALL_PROTOCOLS = 0x0003;

const struct tcf_proto_ops *tcf_proto_lookup_ops(const struct nlattr *kind)
{
    if (!kind)
        return nullptr;
    const struct tcf_proto_ops *found = nullptr;
    read_lock(&cls_mod_lock);
    struct tcf_proto_ops *t;
    list_for_each_entry(t, &tcf_proto_base, head) {
        if (nla_strcmp(kind, t->kind) == 0) {
            if (try_module_get(t->owner))
                found = t;
            break;
        }
    }
    read_unlock(&cls_mod_lock);
    return found;
}

spinlock_t *tcf_tree_lock(const struct tcf_proto *tp) { return qdisc_root_sleeping_lock(tp->q); }

// The priority a filter without one gets: just before the one it is
// inserted in front of, or 0xC0000000 at the end of the chain.
u32 tcf_auto_prio(const struct tcf_proto *tp)
{
    u32 first = TC_H_MAKE(0xC0000000U, 0U);
    if (tp)
        first = tp->prio - 1;
    return first;
}

} // namespace

namespace {

extern "C" int tcf_fill_node(struct net *net, struct sk_buff *skb, struct tcf_proto *tp, unsigned long fh,
                  u32 portid, u32 seq, u16 flags, int event)
{
    unsigned char *b = skb_tail_pointer(skb);
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcmsg), flags);
    if (!nlh)
        return -1;
    auto *tcm = (struct tcmsg *)nlmsg_data(nlh);
    tcm->tcm_family = 0;
    tcm->tcm__pad1 = 0;
    tcm->tcm__pad2 = 0;
    tcm->tcm_ifindex = qdisc_dev(tp->q)->ifindex;
    tcm->tcm_parent = tp->classid;
    tcm->tcm_info = TC_H_MAKE(tp->prio, tp->protocol);
    tcm->tcm_handle = (u32)fh;
    if (nla_put_string(skb, TCA_KIND, tp->ops->kind) < 0)
        goto fail;
    if (event != RTM_DELTFILTER) {
        tcm->tcm_handle = 0;
        if (tp->ops->dump && tp->ops->dump(net, tp, fh, skb, tcm) < 0)
            goto fail;
    }
    nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
    return (int)skb->len;
fail:
    nlmsg_trim(skb, b);
    return -1;
}

int tfilter_notify(struct net *net, struct sk_buff *oskb, struct nlmsghdr *n,
                   struct tcf_proto *tp, unsigned long fh, int event)
{
    u32 portid = oskb ? NETLINK_CB(oskb).portid : 0;
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    if (tcf_fill_node(net, skb, tp, fh, portid, n->nlmsg_seq, 0, event) <= 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    // The echo's length is no result of the request.
    int err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    return err > 0 ? 0 : err;
}

struct tcf_dump_args {
    struct tcf_walker w;
    struct sk_buff *skb;
    struct netlink_callback *cb;
};

int tcf_node_dump(struct tcf_proto *tp, unsigned long n, struct tcf_walker *arg)
{
    auto *a = container_of(arg, struct tcf_dump_args, w);
    return tcf_fill_node(sock_net(a->skb->sk), a->skb, tp, n, NETLINK_CB(a->cb->skb).portid,
                         a->cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWTFILTER);
}


// Steps after the parent is found: the chain position, creation of a
// filter, and the element operation. -EAGAIN asks for a replay.
int tfilter_request(struct net *net, struct sk_buff *skb, struct nlmsghdr *n, struct nlattr **tca,
                    struct tcmsg *t, struct Qdisc *q, const struct Qdisc_class_ops *cops,
                    unsigned long cl, __be16 protocol, u32 prio, u32 nprio, u32 parentid)
{
    struct tcf_proto **chain = cops->tcf_chain(q, cl);
    if (!chain)
        return -EINVAL;
    struct tcf_proto **back, *tp;
    for (back = chain; (tp = *back) != nullptr; back = &tp->next) {
        if (tp->prio >= prio) {
            if (tp->prio == prio) {
                if (!nprio || (tp->protocol != protocol && protocol))
                    return -EINVAL;
            } else {
                tp = nullptr;
            }
            break;
        }
    }
    spinlock_t *root_lock = qdisc_root_sleeping_lock(q);
    bool tp_created = false;
    if (!tp) {
        if (!tca[TCA_KIND] || !protocol)
            return -EINVAL;
        if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
        tp = (struct tcf_proto *)kzalloc(sizeof(struct tcf_proto), GFP_KERNEL);
        if (!tp)
            return -ENOBUFS;
        const struct tcf_proto_ops *tp_ops = tcf_proto_lookup_ops(tca[TCA_KIND]);
        if (!tp_ops) {
            int err = -ENOENT;
            char name[16];
            if (nla_strlcpy(name, tca[TCA_KIND], sizeof(name)) < sizeof(name)) {
                err = tc_module_missing("cls_%s", name);
                if (err > 0) {
                    tp_ops = tcf_proto_lookup_ops(tca[TCA_KIND]);
                    err = -ENOENT;
                    if (tp_ops) {
                        module_put(tp_ops->owner);
                        err = -EAGAIN;
                    }
                }
            }
            kfree(tp);
            return err;
        }
        tp->ops = tp_ops;
        tp->protocol = protocol;
        tp->prio = nprio ? nprio : TC_H_MAJ(tcf_auto_prio(*back));
        tp->q = q;
        tp->classify = tp_ops->classify;
        tp->classid = parentid;
        if (int err = tp_ops->init(tp); err) {
            module_put(tp_ops->owner);
            kfree(tp);
            return err;
        }
        tp_created = true;
    } else if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
        return -EINVAL;
    }

    unsigned long fh = tp->ops->get(tp, t->tcm_handle);
    if (fh == 0) {
        if (n->nlmsg_type == RTM_DELTFILTER && t->tcm_handle == 0) {
            spin_lock_bh(root_lock);
            *back = tp->next;
            spin_unlock_bh(root_lock);
            tfilter_notify(net, skb, n, tp, fh, RTM_DELTFILTER);
            tcf_destroy(tp);
            return 0;
        }
        if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
    } else {
        switch (n->nlmsg_type) {
        case RTM_NEWTFILTER:
            if (n->nlmsg_flags & NLM_F_EXCL) {
                if (tp_created)
                    tcf_destroy(tp);
                return -EEXIST;
            }
            break;
        case RTM_DELTFILTER: {
            int err = tp->ops->delete_(tp, fh);
            if (err == 0)
                tfilter_notify(net, skb, n, tp, fh, RTM_DELTFILTER);
            return err;
        }
        case RTM_GETTFILTER:
            return tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
        default:
            return -EINVAL;
        }
    }
    int err = tp->ops->change(net, skb, tp, cl, t->tcm_handle, tca, &fh);
    if (err == 0) {
        if (tp_created) {
            spin_lock_bh(root_lock);
            tp->next = *back;
            *back = tp;
            spin_unlock_bh(root_lock);
        }
        tfilter_notify(net, skb, n, tp, fh, RTM_NEWTFILTER);
    } else if (tp_created) {
        tcf_destroy(tp);
    }
    return err;
}

} // namespace

extern "C" {

int register_tcf_proto_ops(struct tcf_proto_ops *ops)
{
    int rc = 0;
    write_lock(&cls_mod_lock);
    struct tcf_proto_ops *t;
    list_for_each_entry(t, &tcf_proto_base, head) {
        if (strcmp(ops->kind, t->kind) == 0) {
            rc = -EEXIST;
            break;
        }
    }
    if (!rc)
        list_add_tail(&ops->head, &tcf_proto_base);
    write_unlock(&cls_mod_lock);
    return rc;
}
EXPORT_SYMBOL(register_tcf_proto_ops);

int unregister_tcf_proto_ops(struct tcf_proto_ops *ops)
{
    int rc = -ENOENT;
    write_lock(&cls_mod_lock);
    struct tcf_proto_ops *t;
    list_for_each_entry(t, &tcf_proto_base, head) {
        if (t == ops) {
            list_del(&t->head);
            rc = 0;
            break;
        }
    }
    write_unlock(&cls_mod_lock);
    return rc;
}
EXPORT_SYMBOL(unregister_tcf_proto_ops);

int tc_classify_compat(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
    __be16 protocol = skb->protocol;
    for (; tp; tp = tp->next) {
        if (tp->protocol != protocol && be16_to_cpu(tp->protocol) != ALL_PROTOCOLS)
            continue;
        int err = tp->classify(skb, tp, res);
        if (err >= 0) {
            if (err != TC_VERDICT_RECLASSIFY && skb->tc_verd)
                skb->tc_verd = (u16)SET_TC_RTTL(skb->tc_verd, 0);
            return err;
        }
    }
    return TC_VERDICT_UNSPEC;
}
EXPORT_SYMBOL(tc_classify_compat);

int tc_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
    const struct tcf_proto *otp = tp;
    for (;;) {
        int err = tc_classify_compat(skb, tp, res);
        if (err != TC_VERDICT_RECLASSIFY)
            return err;
        u32 verd = G_TC_RTTL(skb->tc_verd);
        tp = otp;
        if (verd >= MAX_REC_LOOP) {
            if (net_ratelimit())
                pr_notice("%s: packet reclassify loop rule prio %u protocol %02x\n",
                          tp->q->ops->id, tp->prio >> 16, be16_to_cpu(tp->protocol));
            return TC_VERDICT_SHOT;
        }
        skb->tc_verd = (u16)SET_TC_RTTL(skb->tc_verd, verd + 1);
    }
}
EXPORT_SYMBOL(tc_classify);

void tcf_destroy(struct tcf_proto *tp)
{
    tp->ops->destroy(tp);
    module_put(tp->ops->owner);
    kfree(tp);
}

void tcf_destroy_chain(struct tcf_proto **fl)
{
    struct tcf_proto *tp;
    while ((tp = *fl) != nullptr) {
        *fl = tp->next;
        tcf_destroy(tp);
    }
}
EXPORT_SYMBOL(tcf_destroy_chain);

int tcf_exts_validate(struct net *net, struct tcf_proto *tp, struct nlattr **tb,
                      struct nlattr *rate_tlv, struct tcf_exts *exts)
{
    INIT_LIST_HEAD(&exts->actions);
    if (exts->police && tb[exts->police]) {
        struct tc_action *act = tcf_action_init_1(net, tb[exts->police], rate_tlv, "police", 0, 1);
        if (IS_ERR(act))
            return (int)PTR_ERR(act);
        act->type = exts->type = TCA_OLD_COMPAT;
        list_add(&act->list, &exts->actions);
    } else if (exts->action && tb[exts->action]) {
        if (int err = tcf_action_init(net, tb[exts->action], rate_tlv, nullptr, 0, 1, &exts->actions); err)
            return err;
    }
    return 0;
}
EXPORT_SYMBOL(tcf_exts_validate);

void tcf_exts_change(struct tcf_proto *tp, struct tcf_exts *dst, struct tcf_exts *src)
{
    if (list_empty(&src->actions))
        return;
    LIST_HEAD(old);
    spin_lock_bh(tcf_tree_lock(tp));
    list_splice_init(&dst->actions, &old);
    list_splice_init(&src->actions, &dst->actions);
    dst->type = src->type;
    spin_unlock_bh(tcf_tree_lock(tp));
    tcf_action_destroy(&old, 1);
}
EXPORT_SYMBOL(tcf_exts_change);

void tcf_exts_destroy(struct tcf_proto *tp, struct tcf_exts *exts)
{
    tcf_action_destroy(&exts->actions, 1);
    INIT_LIST_HEAD(&exts->actions);
}
EXPORT_SYMBOL(tcf_exts_destroy);

int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts)
{
    if (!exts->action || list_empty(&exts->actions))
        return 0;
    struct nlattr *nest;
    if (exts->type != TCA_OLD_COMPAT) {
        nest = nla_nest_start(skb, exts->action);
        if (!nest)
            return -1;
        if (tcf_action_dump(skb, &exts->actions, 0, 0) < 0)
            goto fail;
        nla_nest_end(skb, nest);
    } else if (exts->police) {
        nest = nla_nest_start(skb, exts->police);
        if (!nest)
            return -1;
        struct tc_action *act = list_first_entry(&exts->actions, struct tc_action, list);
        if (tcf_action_dump_old(skb, act, 0, 0) < 0)
            goto fail;
        nla_nest_end(skb, nest);
    }
    return 0;
fail:
    nla_nest_cancel(skb, nest);
    return -1;
}
EXPORT_SYMBOL(tcf_exts_dump);

int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts)
{
    if (list_empty(&exts->actions))
        return 0;
    struct tc_action *act = list_first_entry(&exts->actions, struct tc_action, list);
    return tcf_action_copy_stats(skb, act, 1) < 0 ? -1 : 0;
}
EXPORT_SYMBOL(tcf_exts_dump_stats);

int tc_ctl_tfilter(struct sk_buff *skb, struct nlmsghdr *n)
{
    struct net *net = sock_net(skb->sk);
    if (n->nlmsg_type != RTM_GETTFILTER && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    struct tc_module_request mr = {};
    for (;;) {
        struct nlattr *tca[TCA_MAX + 1];
        if (int err = nlmsg_parse(n, sizeof(struct tcmsg), tca, TCA_MAX, nullptr); err < 0)
            return err;
        auto *t = (struct tcmsg *)nlmsg_data(n);
        __be16 protocol = (__be16)TC_H_MIN(t->tcm_info);
        u32 prio = TC_H_MAJ(t->tcm_info), nprio = prio, parentid = t->tcm_parent;
        if (prio == 0) {
            if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
                return -ENOENT;
            prio = TC_H_MAKE(0x80000000U, 0U);
        }
        struct net_device *dev = __dev_get_by_index(net, t->tcm_ifindex);
        if (!dev)
            return -ENODEV;
        struct Qdisc *q;
        if (!parentid) {
            q = dev->qdisc;
            parentid = q->handle;
        } else {
            q = qdisc_lookup(dev, TC_H_MAJ(t->tcm_parent));
            if (!q)
                return -EINVAL;
        }
        const struct Qdisc_class_ops *cops = q->ops->cl_ops;
        if (!cops)
            return -EINVAL;
        if (!cops->tcf_chain)
            return -EOPNOTSUPP;
        unsigned long cl = 0;
        if (TC_H_MIN(parentid)) {
            cl = cops->get(q, parentid);
            if (cl == 0)
                return -ENOENT;
        }
        tc_module_request_start(&mr);
        int err = tfilter_request(net, skb, n, tca, t, q, cops, cl, protocol, prio, nprio, parentid);
        tc_module_request_end();
        if (cl)
            cops->put(q, cl);
        if (err != -EAGAIN)
            return err;
        // Nothing of this pass is held any more: the qdisc, its class and
        // the filter may go while a module loads.
        tc_module_load(&mr);
    }
}

int tc_dump_tfilter(struct sk_buff *skb, struct netlink_callback *cb)
{
    if (nlmsg_len(cb->nlh) < (int)sizeof(struct tcmsg))
        return (int)skb->len;
    struct net *net = sock_net(skb->sk);
    auto *tcm = (struct tcmsg *)nlmsg_data(cb->nlh);
    struct net_device *dev = __dev_get_by_index(net, tcm->tcm_ifindex);
    if (!dev)
        return (int)skb->len;
    struct Qdisc *q = tcm->tcm_parent ? qdisc_lookup(dev, TC_H_MAJ(tcm->tcm_parent)) : dev->qdisc;
    if (!q)
        return (int)skb->len;
    const struct Qdisc_class_ops *cops = q->ops->cl_ops;
    if (!cops || !cops->tcf_chain)
        return (int)skb->len;
    unsigned long cl = 0;
    if (TC_H_MIN(tcm->tcm_parent)) {
        cl = cops->get(q, tcm->tcm_parent);
        if (cl == 0)
            return (int)skb->len;
    }
    struct tcf_proto **chain = cops->tcf_chain(q, cl);
    if (chain) {
        long s_t = cb->args[0], t = 0;
        for (struct tcf_proto *tp = *chain; tp; tp = tp->next, t++) {
            if (t < s_t)
                continue;
            if (TC_H_MAJ(tcm->tcm_info) && TC_H_MAJ(tcm->tcm_info) != tp->prio)
                continue;
            if (TC_H_MIN(tcm->tcm_info) && TC_H_MIN(tcm->tcm_info) != tp->protocol)
                continue;
            if (t > s_t)
                memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
            if (cb->args[1] == 0) {
                if (tcf_fill_node(net, skb, tp, 0, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                  NLM_F_MULTI, RTM_NEWTFILTER) <= 0)
                    break;
                cb->args[1] = 1;
            }
            if (!tp->ops->walk)
                continue;
            struct tcf_dump_args arg = {};
            arg.w.fn = tcf_node_dump;
            arg.skb = skb;
            arg.cb = cb;
            arg.w.skip = (int)cb->args[1] - 1;
            tp->ops->walk(tp, &arg.w);
            cb->args[1] = arg.w.count + 1;
            if (arg.w.stop)
                break;
        }
        cb->args[0] = t;
    }
    if (cl)
        cops->put(q, cl);
    return (int)skb->len;
}

} // extern "C"

static int __init tc_filter_init(void)
{
    rtnl_register(0, RTM_NEWTFILTER, tc_ctl_tfilter, nullptr, nullptr);
    rtnl_register(0, RTM_DELTFILTER, tc_ctl_tfilter, nullptr, nullptr);
    rtnl_register(0, RTM_GETTFILTER, tc_ctl_tfilter, tc_dump_tfilter, nullptr);
    return 0;
}
subsys_initcall(tc_filter_init);
