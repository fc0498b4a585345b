// Actions: the registry of kinds, the per-kind instance tables, running an
// action list, building lists from attributes, their dump formats, and the
// stand-alone action messages.
#include <tovra/act_api.h>
#include <tovra/netlink.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/sock.h>
#include <tovra/slab.h>
#include <tovra/module.h>
#include <tovra/kmod.h>
#include <tovra/jiffies.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/export.h>

namespace {

extern "C" { LIST_HEAD(act_base); }
extern "C" { DEFINE_RWLOCK(act_mod_lock); }

// The tc attribute numbers a one-action dump and the flush message use.
constexpr int ATTR_KIND = 1, ATTR_STATS = 3, ATTR_XSTATS = 4, ATTR_FCNT = 6;

const struct tc_action_ops *tc_lookup_action_n(const char *kind)
{
    const struct tc_action_ops *found = nullptr;
    read_lock(&act_mod_lock);
    struct tc_action_ops *a;
    list_for_each_entry(a, &act_base, head) {
        if (strcmp(kind, a->kind) == 0) {
            if (try_module_get(a->owner))
                found = a;
            break;
        }
    }
    read_unlock(&act_mod_lock);
    return found;
}

const struct tc_action_ops *tc_lookup_action(const struct nlattr *kind)
{
    if (!kind)
        return nullptr;
    const struct tc_action_ops *found = nullptr;
    read_lock(&act_mod_lock);
    struct tc_action_ops *a;
    list_for_each_entry(a, &act_base, head) {
        if (nla_strcmp(kind, a->kind) == 0) {
            if (try_module_get(a->owner))
                found = a;
            break;
        }
    }
    read_unlock(&act_mod_lock);
    return found;
}

int tcf_dump_walker(struct sk_buff *skb, struct netlink_callback *cb, struct tc_action *a)
{
    struct tcf_hashinfo *hinfo = a->ops->hinfo;
    int index = -1, n_i = 0;
    long s_i = cb->args[0];
    spin_lock_bh(&hinfo->lock);
    for (unsigned int i = 0; i <= hinfo->hmask; i++) {
        struct tcf_common *p;
        hlist_for_each_entry(p, &hinfo->htab[i], tcfc_head) {
            index++;
            if (index < s_i)
                continue;
            a->priv = p;
            a->order = (u32)n_i;
            struct nlattr *nest = nla_nest_start(skb, a->order);
            if (!nest)
                goto done;
            if (tcf_action_dump_1(skb, a, 0, 0) < 0) {
                nla_nest_cancel(skb, nest);
                goto done;
            }
            nla_nest_end(skb, nest);
            if (++n_i >= TCA_ACT_MAX_PRIO)
                goto done;
        }
    }
done:
    spin_unlock_bh(&hinfo->lock);
    cb->args[0] += n_i;
    return n_i;
}

int tcf_del_walker(struct sk_buff *skb, struct tc_action *a)
{
    struct tcf_hashinfo *hinfo = a->ops->hinfo;
    int n_i = 0;
    struct nlattr *nest = nla_nest_start(skb, a->order);
    if (!nest)
        return -EINVAL;
    if (nla_put_string(skb, ATTR_KIND, a->ops->kind) < 0)
        goto fail;
    for (unsigned int i = 0; i <= hinfo->hmask; i++) {
        struct tcf_common *p;
        struct hlist_node *n;
        hlist_for_each_entry_safe(p, n, &hinfo->htab[i], tcfc_head) {
            a->priv = p;
            if (tcf_hash_release(p, 0, hinfo)) {
                module_put(a->ops->owner);
                n_i++;
            }
        }
    }
    if (nla_put_u32(skb, ATTR_FCNT, (u32)n_i) < 0)
        goto fail;
    nla_nest_end(skb, nest);
    return n_i;
fail:
    nla_nest_cancel(skb, nest);
    return -EINVAL;
}

void tcamsg_put(struct nlmsghdr *nlh)
{
    auto *t = (struct tcamsg *)nlmsg_data(nlh);
    t->tca_family = 0;
    t->tca__pad1 = 0;
    t->tca__pad2 = 0;
}

// Frees the wrappers of a list; the instances stay in their tables.
void cleanup_a(struct list_head *actions)
{
    struct tc_action *a, *tmp;
    list_for_each_entry_safe(a, tmp, actions, list) {
        list_del(&a->list);
        kfree(a);
    }
}

int tca_get_fill(struct sk_buff *skb, struct list_head *actions, u32 portid, u32 seq,
                 u16 flags, int event, int bind, int ref)
{
    unsigned char *b = skb_tail_pointer(skb);
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct tcamsg), flags);
    if (!nlh)
        return -1;
    tcamsg_put(nlh);
    struct nlattr *nest = nla_nest_start(skb, TCA_ACT_TAB);
    if (!nest || tcf_action_dump(skb, actions, bind, ref) < 0) {
        nlmsg_trim(skb, b);
        return -1;
    }
    nla_nest_end(skb, nest);
    nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
    return (int)skb->len;
}

int act_get_notify(struct net *net, u32 portid, struct nlmsghdr *n, struct list_head *actions)
{
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, RTM_GETACTION, 0, 0) <= 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return rtnl_unicast(skb, net, portid);
}

struct tc_action *tcf_action_get_1(struct nlattr *nla)
{
    struct nlattr *tb[TCA_ACT_MAX + 1];
    if (int err = nla_parse_nested(tb, TCA_ACT_MAX, nla, nullptr); err < 0)
        return (struct tc_action *)ERR_PTR(err);
    if (!tb[TCA_ACT_INDEX] || nla_len(tb[TCA_ACT_INDEX]) < (int)sizeof(u32))
        return (struct tc_action *)ERR_PTR(-EINVAL);
    u32 index = nla_get_u32(tb[TCA_ACT_INDEX]);
    auto *a = (struct tc_action *)kzalloc(sizeof(struct tc_action), GFP_KERNEL);
    if (!a) {
        pr_debug("create_a: failed to alloc!\n");
        return (struct tc_action *)ERR_PTR(-ENOMEM);
    }
    INIT_LIST_HEAD(&a->list);
    a->ops = tc_lookup_action(tb[TCA_ACT_KIND]);
    if (!a->ops) {
        kfree(a);
        return (struct tc_action *)ERR_PTR(-EINVAL);
    }
    int found = a->ops->lookup(a, index);
    module_put(a->ops->owner);
    if (!found) {
        kfree(a);
        return (struct tc_action *)ERR_PTR(-ENOENT);
    }
    return a;
}

int tca_action_flush(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid)
{
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb) {
        pr_debug("tca_action_flush: failed skb alloc\n");
        return -ENOBUFS;
    }
    struct nlattr *tb[TCA_ACT_MAX + 1];
    int err = nla_parse_nested(tb, TCA_ACT_MAX, nla, nullptr);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    auto *a = (struct tc_action *)kzalloc(sizeof(struct tc_action), GFP_KERNEL);
    if (!a) {
        pr_debug("tca_action_flush: couldnt create tc_action\n");
        kfree_skb(skb);
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&a->list);
    a->ops = tc_lookup_action(tb[TCA_ACT_KIND]);
    if (!a->ops) {
        kfree(a);
        kfree_skb(skb);
        return -EINVAL;
    }
    unsigned char *b = skb_tail_pointer(skb);
    struct netlink_callback dcb = {};
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, n->nlmsg_seq, RTM_DELACTION,
                                     sizeof(struct tcamsg), 0);
    struct nlattr *nest = nullptr;
    err = -EINVAL;
    if (nlh) {
        tcamsg_put(nlh);
        nest = nla_nest_start(skb, TCA_ACT_TAB);
    }
    if (nest)
        err = a->ops->walk(skb, &dcb, RTM_DELACTION, a);
    module_put(a->ops->owner);
    kfree(a);
    if (err <= 0) {
        kfree_skb(skb);
        return err;
    }
    nla_nest_end(skb, nest);
    nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
    nlh->nlmsg_flags |= NLM_F_ROOT;
    err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    return err > 0 ? 0 : err;
}

int tcf_del_notify(struct net *net, struct nlmsghdr *n, struct list_head *actions, u32 portid)
{
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, 0, RTM_DELACTION, 0, 1) <= 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    tcf_action_destroy(actions, 0);
    int ret = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    return ret > 0 ? 0 : ret;
}

int tca_action_gd(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid, int event)
{
    struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
    if (int ret = nla_parse_nested(tb, TCA_ACT_MAX_PRIO, nla, nullptr); ret < 0)
        return ret;
    if (event == RTM_DELACTION && (n->nlmsg_flags & NLM_F_ROOT)) {
        if (!tb[1])
            return -EINVAL;
        return tca_action_flush(net, tb[1], n, portid);
    }
    LIST_HEAD(actions);
    int ret = 0;
    for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
        struct tc_action *act = tcf_action_get_1(tb[i]);
        if (IS_ERR(act)) {
            ret = (int)PTR_ERR(act);
            goto out;
        }
        act->order = (u32)i;
        list_add_tail(&act->list, &actions);
        // Deleting releases each listed instance once: one listed twice
        // would be released again after it was freed.
        if (event == RTM_DELACTION) {
            const struct tc_action *prev;
            list_for_each_entry(prev, &actions, list) {
                if (prev != act && prev->ops == act->ops && prev->priv == act->priv) {
                    ret = -EINVAL;
                    goto out;
                }
            }
        }
    }
    if (event == RTM_GETACTION)
        ret = act_get_notify(net, portid, n, &actions);
    else
        ret = tcf_del_notify(net, n, &actions, portid);
out:
    cleanup_a(&actions);
    return ret;
}

int tcf_add_notify(struct net *net, struct nlmsghdr *n, struct list_head *actions, u32 portid)
{
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    if (tca_get_fill(skb, actions, portid, n->nlmsg_seq, n->nlmsg_flags, RTM_NEWACTION, 0, 0) <= 0) {
        kfree_skb(skb);
        return -EINVAL;
    }
    int err = rtnetlink_send(skb, net, portid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
    return err > 0 ? 0 : err;
}

int tcf_action_add(struct net *net, struct nlattr *nla, struct nlmsghdr *n, u32 portid, int ovr)
{
    LIST_HEAD(actions);
    int ret = tcf_action_init(net, nla, nullptr, nullptr, ovr, 0, &actions);
    if (ret)
        return ret;
    ret = tcf_add_notify(net, n, &actions, portid);
    cleanup_a(&actions);
    return ret;
}

// Slot 1's kind of a dump request's action table, or null.
struct nlattr *find_dump_kind(const struct nlmsghdr *n)
{
    struct nlattr *tb[TCA_ACT_MAX + 1], *tb1, *tb2[TCA_ACT_MAX + 1];
    if (nlmsg_parse(n, sizeof(struct tcamsg), tb, TCAA_MAX, nullptr) < 0)
        return nullptr;
    tb1 = tb[TCA_ACT_TAB];
    if (!tb1)
        return nullptr;
    // The table's own length, not rounded up: never past the message.
    if (nla_parse(tb2, TCA_ACT_MAX, (struct nlattr *)nla_data(tb1), nla_len(tb1), nullptr) < 0 ||
        !tb2[1])
        return nullptr;
    if (nla_parse(tb, TCA_ACT_MAX, (struct nlattr *)nla_data(tb2[1]), nla_len(tb2[1]), nullptr) < 0)
        return nullptr;
    return tb[TCA_ACT_KIND];
}

} // namespace

int tcf_hashinfo_init(struct tcf_hashinfo *hf, unsigned int mask)
{
    hf->index = 0;
    hf->hmask = mask;
    spin_lock_init(&hf->lock);
    hf->htab = (struct hlist_head *)kcalloc(mask + 1, sizeof(struct hlist_head), GFP_KERNEL);
    return hf->htab ? 0 : -ENOMEM;
}

void tcf_hashinfo_destroy(struct tcf_hashinfo *hf)
{
    kfree(hf->htab);
    hf->htab = nullptr;
}

extern "C" {

int tcf_register_action(struct tc_action_ops *act)
{
    if (!act->act || !act->dump || !act->cleanup || !act->init)
        return -EINVAL;
    if (!act->lookup)
        act->lookup = tcf_hash_search;
    if (!act->walk)
        act->walk = tcf_generic_walker;
    write_lock(&act_mod_lock);
    struct tc_action_ops *a;
    list_for_each_entry(a, &act_base, head) {
        if (act->type == a->type || strcmp(act->kind, a->kind) == 0) {
            write_unlock(&act_mod_lock);
            return -EEXIST;
        }
    }
    list_add_tail(&act->head, &act_base);
    write_unlock(&act_mod_lock);
    return 0;
}
EXPORT_SYMBOL(tcf_register_action);

int tcf_unregister_action(struct tc_action_ops *act)
{
    int err = -ENOENT;
    write_lock(&act_mod_lock);
    struct tc_action_ops *a;
    list_for_each_entry(a, &act_base, head) {
        if (a == act) {
            list_del(&act->head);
            err = 0;
            break;
        }
    }
    write_unlock(&act_mod_lock);
    return err;
}
EXPORT_SYMBOL(tcf_unregister_action);

struct tcf_common *tcf_hash_lookup(u32 index, struct tcf_hashinfo *hinfo)
{
    struct tcf_common *p = nullptr, *it;
    spin_lock_bh(&hinfo->lock);
    hlist_for_each_entry(it, &hinfo->htab[index & hinfo->hmask], tcfc_head) {
        if (it->tcfc_index == index) {
            p = it;
            break;
        }
    }
    spin_unlock_bh(&hinfo->lock);
    return p;
}
EXPORT_SYMBOL(tcf_hash_lookup);

u32 tcf_hash_new_index(struct tcf_hashinfo *hinfo)
{
    u32 val = hinfo->index;
    do {
        if (++val == 0)
            val = 1;
    } while (tcf_hash_lookup(val, hinfo));
    hinfo->index = val;
    return val;
}
EXPORT_SYMBOL(tcf_hash_new_index);

int tcf_hash_search(struct tc_action *a, u32 index)
{
    struct tcf_common *p = tcf_hash_lookup(index, a->ops->hinfo);
    if (!p)
        return 0;
    a->priv = p;
    return 1;
}
EXPORT_SYMBOL(tcf_hash_search);

struct tcf_common *tcf_hash_check(u32 index, struct tc_action *a, int bind)
{
    if (!index)
        return nullptr;
    struct tcf_common *p = tcf_hash_lookup(index, a->ops->hinfo);
    if (!p)
        return nullptr;
    if (bind)
        p->tcfc_bindcnt++;
    p->tcfc_refcnt++;
    a->priv = p;
    return p;
}
EXPORT_SYMBOL(tcf_hash_check);

struct tcf_common *tcf_hash_create(u32 index, struct nlattr *est, struct tc_action *a,
                                   int size, int bind)
{
    if (size < (int)sizeof(struct tcf_common))
        return (struct tcf_common *)ERR_PTR(-EINVAL);
    auto *p = (struct tcf_common *)kzalloc(size, GFP_KERNEL);
    if (!p)
        return (struct tcf_common *)ERR_PTR(-ENOMEM);
    p->tcfc_refcnt = 1;
    if (bind)
        p->tcfc_bindcnt = 1;
    spin_lock_init(&p->tcfc_lock);
    INIT_HLIST_NODE(&p->tcfc_head);
    p->tcfc_index = index ? index : tcf_hash_new_index(a->ops->hinfo);
    p->tcfc_tm.install = jiffies;
    p->tcfc_tm.lastuse = jiffies;
    if (est) {
        int err = gen_new_estimator(&p->tcfc_bstats, &p->tcfc_rate_est, &p->tcfc_lock, est);
        if (err) {
            kfree(p);
            return (struct tcf_common *)ERR_PTR(err);
        }
    }
    a->priv = p;
    return p;
}
EXPORT_SYMBOL(tcf_hash_create);

void tcf_hash_insert(struct tcf_common *p, struct tc_action *a)
{
    struct tcf_hashinfo *hinfo = a->ops->hinfo;
    spin_lock_bh(&hinfo->lock);
    hlist_add_head(&p->tcfc_head, &hinfo->htab[p->tcfc_index & hinfo->hmask]);
    spin_unlock_bh(&hinfo->lock);
}
EXPORT_SYMBOL(tcf_hash_insert);

void tcf_hash_destroy(struct tcf_common *p, struct tcf_hashinfo *hinfo)
{
    spin_lock_bh(&hinfo->lock);
    hlist_del(&p->tcfc_head);
    spin_unlock_bh(&hinfo->lock);
    gen_kill_estimator(&p->tcfc_bstats, &p->tcfc_rate_est);
    // The estimator's timer may still be reading the counters.
    kfree_rcu(p, tcfc_rcu);
}
EXPORT_SYMBOL(tcf_hash_destroy);

int tcf_hash_release(struct tcf_common *p, int bind, struct tcf_hashinfo *hinfo)
{
    if (!p)
        return 0;
    if (bind)
        p->tcfc_bindcnt--;
    p->tcfc_refcnt--;
    if (p->tcfc_bindcnt <= 0 && p->tcfc_refcnt <= 0) {
        tcf_hash_destroy(p, hinfo);
        return 1;
    }
    return 0;
}
EXPORT_SYMBOL(tcf_hash_release);

int tcf_generic_walker(struct sk_buff *skb, struct netlink_callback *cb, int type,
                       struct tc_action *a)
{
    if (type == RTM_DELACTION)
        return tcf_del_walker(skb, a);
    if (type == RTM_GETACTION)
        return tcf_dump_walker(skb, cb, a);
    WARN_ONCE(1, "tcf_generic_walker: unknown action %d\n", type);
    return -EINVAL;
}
EXPORT_SYMBOL(tcf_generic_walker);

int tcf_action_exec(struct sk_buff *skb, const struct list_head *actions, struct tcf_result *res)
{
    if (skb->tc_verd & TC_NCLS) {
        skb->tc_verd &= (u16)~TC_NCLS;
        return TC_VERDICT_OK;
    }
    int ret = TC_VERDICT_UNSPEC;
    const struct tc_action *a;
    list_for_each_entry(a, actions, list) {
        do {
            ret = a->ops->act(skb, a, res);
            if (skb->tc_verd & TC_MUNGED)
                skb->tc_verd = (u16)((skb->tc_verd | TC_OK2MUNGE) & ~TC_MUNGED);
        } while (ret == TC_VERDICT_REPEAT);
        if (ret != TC_VERDICT_PIPE)
            break;
    }
    return ret;
}
EXPORT_SYMBOL(tcf_action_exec);

void tcf_action_destroy(struct list_head *actions, int bind)
{
    struct tc_action *a, *tmp;
    list_for_each_entry_safe(a, tmp, actions, list) {
        if (a->ops->cleanup(a, bind) == 1)
            module_put(a->ops->owner);
        list_del(&a->list);
        kfree(a);
    }
}

int tcf_action_dump_old(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
    return a->ops->dump(skb, a, bind, ref);
}

int tcf_action_dump_1(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
    unsigned char *b = skb_tail_pointer(skb);
    if (nla_put_string(skb, ATTR_KIND, a->ops->kind) == 0 && tcf_action_copy_stats(skb, a, 0) == 0) {
        if (struct nlattr *nest = nla_nest_start(skb, TCA_ACT_OPTIONS)) {
            int err = tcf_action_dump_old(skb, a, bind, ref);
            if (err > 0) {
                nla_nest_end(skb, nest);
                return err;
            }
        }
    }
    nlmsg_trim(skb, b);
    return -1;
}

int tcf_action_dump(struct sk_buff *skb, struct list_head *actions, int bind, int ref)
{
    struct tc_action *a;
    list_for_each_entry(a, actions, list) {
        struct nlattr *nest = nla_nest_start(skb, a->order);
        if (!nest)
            return -EINVAL;
        if (int err = tcf_action_dump_1(skb, a, bind, ref); err < 0) {
            nla_nest_cancel(skb, nest);
            return err;
        }
        nla_nest_end(skb, nest);
    }
    return 0;
}

int tcf_action_copy_stats(struct sk_buff *skb, struct tc_action *a, int compat_mode)
{
    auto *p = (struct tcf_common *)a->priv;
    if (!p)
        return -1;
    struct gnet_dump d;
    int err;
    if (compat_mode) {
        if (a->type != TCA_OLD_COMPAT)
            return 0;
        err = gnet_stats_start_copy_compat(skb, 0, ATTR_STATS, ATTR_XSTATS, &p->tcfc_lock, &d);
    } else {
        err = gnet_stats_start_copy(skb, TCA_ACT_STATS, &p->tcfc_lock, &d);
    }
    if (err < 0 || gnet_stats_copy_basic(&d, &p->tcfc_bstats) < 0 ||
        gnet_stats_copy_rate_est(&d, &p->tcfc_bstats, &p->tcfc_rate_est) < 0 ||
        gnet_stats_copy_queue(&d, &p->tcfc_qstats) < 0 || gnet_stats_finish_copy(&d) < 0)
        return -1;
    return 0;
}
EXPORT_SYMBOL(tcf_action_copy_stats);

struct tc_action *tcf_action_init_1(struct net *net, struct nlattr *nla, struct nlattr *est,
                                    const char *name, int ovr, int bind)
{
    char act_name[16];
    struct nlattr *tb[TCA_ACT_MAX + 1];
    if (!name) {
        if (int err = nla_parse_nested(tb, TCA_ACT_MAX, nla, nullptr); err < 0)
            return (struct tc_action *)ERR_PTR(err);
        if (!tb[TCA_ACT_KIND] || nla_strlcpy(act_name, tb[TCA_ACT_KIND], sizeof(act_name)) >= sizeof(act_name))
            return (struct tc_action *)ERR_PTR(-EINVAL);
    } else if (strlcpy(act_name, name, sizeof(act_name)) >= sizeof(act_name)) {
        return (struct tc_action *)ERR_PTR(-EINVAL);
    }

    const struct tc_action_ops *a_o = tc_lookup_action_n(act_name);
    if (!a_o) {
        int err = tc_module_missing("act_%s", act_name);
        if (err < 0)
            return (struct tc_action *)ERR_PTR(err);
        a_o = tc_lookup_action_n(act_name);
        if (a_o) {
            // The lock was dropped: the caller replays the whole request.
            module_put(a_o->owner);
            return (struct tc_action *)ERR_PTR(-EAGAIN);
        }
        return (struct tc_action *)ERR_PTR(-ENOENT);
    }

    auto *a = (struct tc_action *)kzalloc(sizeof(struct tc_action), GFP_KERNEL);
    if (!a) {
        module_put(a_o->owner);
        return (struct tc_action *)ERR_PTR(-ENOMEM);
    }
    INIT_LIST_HEAD(&a->list);
    a->ops = a_o;
    int err = name ? a_o->init(net, nla, est, a, ovr, bind)
                   : a_o->init(net, tb[TCA_ACT_OPTIONS], est, a, ovr, bind);
    if (err < 0) {
        kfree(a);
        module_put(a_o->owner);
        return (struct tc_action *)ERR_PTR(err);
    }
    // Only a new instance keeps the kind's module.
    if (err != 1)
        module_put(a_o->owner);
    return a;
}

int tcf_action_init(struct net *net, struct nlattr *nla, struct nlattr *est, const char *name,
                    int ovr, int bind, struct list_head *actions)
{
    struct nlattr *tb[TCA_ACT_MAX_PRIO + 1];
    if (int err = nla_parse_nested(tb, TCA_ACT_MAX_PRIO, nla, nullptr); err < 0)
        return err;
    for (int i = 1; i <= TCA_ACT_MAX_PRIO && tb[i]; i++) {
        struct tc_action *act = tcf_action_init_1(net, tb[i], est, name, ovr, bind);
        if (IS_ERR(act)) {
            tcf_action_destroy(actions, bind);
            return (int)PTR_ERR(act);
        }
        act->order = (u32)i;
        list_add_tail(&act->list, actions);
    }
    return 0;
}

int tc_ctl_action(struct sk_buff *skb, struct nlmsghdr *n)
{
    struct net *net = sock_net(skb->sk);
    u32 portid = skb->sk ? NETLINK_CB(skb).portid : 0;
    if (n->nlmsg_type != RTM_GETACTION && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    struct nlattr *tca[TCA_ACT_MAX + 1];
    if (int ret = nlmsg_parse(n, sizeof(struct tcamsg), tca, TCA_ACT_MAX, nullptr); ret < 0)
        return ret;
    if (!tca[TCA_ACT_TAB]) {
        pr_notice("tc_ctl_action: received NO action attribs\n");
        return -EINVAL;
    }
    switch (n->nlmsg_type) {
    case RTM_NEWACTION: {
        int ovr = (n->nlmsg_flags & NLM_F_REPLACE) ? 1 : 0;
        struct tc_module_request mr = {};
        for (;;) {
            tc_module_request_start(&mr);
            int ret = tcf_action_add(net, tca[TCA_ACT_TAB], n, portid, ovr);
            tc_module_request_end();
            if (ret != -EAGAIN)
                return ret;
            // The actions made so far are gone again: none can be
            // destroyed under this request while a module loads.
            tc_module_load(&mr);
        }
    }
    case RTM_DELACTION:
    case RTM_GETACTION:
        return tca_action_gd(net, tca[TCA_ACT_TAB], n, portid, n->nlmsg_type);
    default:
        return -EINVAL;
    }
}

int tc_dump_action(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct nlattr *kind = find_dump_kind(cb->nlh);
    if (!kind) {
        pr_info("tc_dump_action: action bad kind\n");
        return 0;
    }
    const struct tc_action_ops *a_o = tc_lookup_action(kind);
    if (!a_o)
        return 0;
    struct tc_action a = {};
    INIT_LIST_HEAD(&a.list);
    a.ops = a_o;
    unsigned char *b = skb_tail_pointer(skb);
    struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                     cb->nlh->nlmsg_type, sizeof(struct tcamsg), 0);
    struct nlattr *nest = nullptr;
    int ret = -1;
    if (nlh) {
        tcamsg_put(nlh);
        nest = nla_nest_start(skb, TCA_ACT_TAB);
    }
    if (nest)
        ret = a_o->walk(skb, cb, RTM_GETACTION, &a);
    module_put(a_o->owner);
    // A message without entries would be sent again and again: the dump
    // ends instead.
    if (ret <= 0) {
        nlmsg_trim(skb, b);
        return (int)skb->len;
    }
    nla_nest_end(skb, nest);
    nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - b);
    if (NETLINK_CB(cb->skb).portid)
        nlh->nlmsg_flags |= NLM_F_MULTI;
    return (int)skb->len;
}

} // extern "C"

static int __init tc_action_init(void)
{
    rtnl_register(0, RTM_NEWACTION, tc_ctl_action, nullptr, nullptr);
    rtnl_register(0, RTM_DELACTION, tc_ctl_action, nullptr, nullptr);
    rtnl_register(0, RTM_GETACTION, tc_ctl_action, tc_dump_action, nullptr);
    return 0;
}
subsys_initcall(tc_action_init);
