// Actions: the verdict rules of an action list, the registry's refusals,
// automatic indexes, lists built from attribute tables, and the generic
// dump walk in pieces of 32. The kind "ktest_act" registered here is also
// what the user program usr/tests/tcnl.cpp configures over routing netlink.
#include <tovra/ktest.h>
#include <tovra/act_api.h>
#include <tovra/netlink.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/net_namespace.h>
#include "act_api_ktest.h"
#include "../core/net_ktest.h"

namespace {

struct ka_instance {
    struct tcf_common common;
    int verdict;
    int repeats;                 // REPEAT answers before the verdict
    bool munge;                  // marks the packet munged
    int calls;
};

struct tcf_hashinfo ka_hinfo;

ka_instance *ka_of(const struct tc_action *a) { return (ka_instance *)a->priv; }

int ka_act(struct sk_buff *skb, const struct tc_action *a, struct tcf_result *)
{
    ka_instance *p = ka_of(a);
    spin_lock(&p->common.tcfc_lock);
    p->common.tcfc_bstats.bytes += skb->len;
    p->common.tcfc_bstats.packets++;
    p->common.tcfc_tm.lastuse = jiffies;
    p->calls++;
    int v = p->verdict;
    if (p->repeats > 0) {
        p->repeats--;
        v = TC_VERDICT_REPEAT;
    }
    spin_unlock(&p->common.tcfc_lock);
    if (p->munge)
        skb->tc_verd |= TC_MUNGED;
    return v;
}

int ka_dump(struct sk_buff *skb, struct tc_action *a, int bind, int ref)
{
    ka_instance *p = ka_of(a);
    if (nla_put_u32(skb, KA_VERDICT, (u32)p->verdict) < 0 ||
        nla_put_u32(skb, KA_INDEX, p->common.tcfc_index) < 0 ||
        nla_put_u32(skb, KA_REFCNT, (u32)(p->common.tcfc_refcnt - ref)) < 0 ||
        nla_put_u32(skb, KA_BINDCNT, (u32)(p->common.tcfc_bindcnt - bind)) < 0)
        return -1;
    return (int)skb->len;
}

int ka_cleanup(struct tc_action *a, int bind)
{
    return tcf_hash_release((struct tcf_common *)a->priv, bind, &ka_hinfo);
}

int ka_init(struct net *, struct nlattr *nla, struct nlattr *est, struct tc_action *a, int ovr,
            int bind)
{
    if (!nla)
        return -EINVAL;
    struct nlattr *tb[KA_MAX + 1];
    if (int err = nla_parse_nested(tb, KA_MAX, nla, nullptr); err < 0)
        return err;
    for (int i = 1; i <= KA_MAX; i++)
        if (tb[i] && nla_len(tb[i]) < (int)sizeof(u32))
            return -EINVAL;
    u32 index = tb[KA_INDEX] ? nla_get_u32(tb[KA_INDEX]) : 0;
    int ret = 1;
    if (tcf_hash_check(index, a, bind)) {
        if (bind)
            return 0;
        if (!ovr) {
            tcf_hash_release((struct tcf_common *)a->priv, bind, &ka_hinfo);
            return -EEXIST;
        }
        ret = 0;
    } else {
        struct tcf_common *c = tcf_hash_create(index, est, a, sizeof(ka_instance), bind);
        if (IS_ERR(c))
            return (int)PTR_ERR(c);
    }
    ka_instance *p = ka_of(a);
    p->verdict = tb[KA_VERDICT] ? (int)nla_get_u32(tb[KA_VERDICT]) : TC_VERDICT_OK;
    if (ret == 1)
        tcf_hash_insert(&p->common, a);
    return ret;
}

struct tc_action_ops ka_ops = {
    .head = {},
    .hinfo = &ka_hinfo,
    .kind = "ktest_act",
    .type = 0x7e57,
    .owner = nullptr,
    .act = ka_act,
    .dump = ka_dump,
    .cleanup = ka_cleanup,
    .lookup = nullptr,
    .init = ka_init,
    .walk = nullptr,
};

int __init ka_register(void)
{
    if (tcf_hashinfo_init(&ka_hinfo, 15) == 0)
        tcf_register_action(&ka_ops);
    return 0;
}
late_initcall(ka_register);

// A stand-alone instance and its wrapper, outside any netlink request.
struct test_action {
    struct tc_action a = {};
    test_action(int verdict, int repeats = 0, bool munge = false)
    {
        INIT_LIST_HEAD(&a.list);
        a.ops = &ka_ops;
        if (!IS_ERR(tcf_hash_create(0, nullptr, &a, sizeof(ka_instance), 0))) {
            ka_of(&a)->verdict = verdict;
            ka_of(&a)->repeats = repeats;
            ka_of(&a)->munge = munge;
            tcf_hash_insert((struct tcf_common *)a.priv, &a);
        }
    }
    ~test_action()
    {
        if (a.priv)
            tcf_hash_release((struct tcf_common *)a.priv, 0, &ka_hinfo);
    }
    int calls() const { return ka_of(&a)->calls; }
};

} // namespace

KTEST(tc_action, list_verdict_rules)
{
    struct {
        const char *what;
        int v1, v2, repeats1;
        u16 tc_verd;
        int want, calls1, calls2;
        u16 want_verd;
    } cases[] = {
        { "pipe then shot", TC_VERDICT_PIPE, TC_VERDICT_SHOT, 0, 0, TC_VERDICT_SHOT, 1, 1, 0 },
        { "ok hides the second", TC_VERDICT_OK, TC_VERDICT_SHOT, 0, 0, TC_VERDICT_OK, 1, 0, 0 },
        { "pipe at the end", TC_VERDICT_PIPE, TC_VERDICT_PIPE, 0, 0, TC_VERDICT_PIPE, 1, 1, 0 },
        { "repeat runs the same action again", TC_VERDICT_PIPE, TC_VERDICT_OK, 3, 0, TC_VERDICT_OK, 4, 1, 0 },
        { "do-not-classify passes untouched", TC_VERDICT_SHOT, TC_VERDICT_SHOT, 0, TC_NCLS, TC_VERDICT_OK, 0, 0, 0 },
    };
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    skb_put(skb, 20);
    for (auto &k : cases) {
        test_action a1(k.v1, k.repeats1), a2(k.v2);
        KASSERT(a1.a.priv && a2.a.priv);
        LIST_HEAD(list);
        list_add_tail(&a1.a.list, &list);
        list_add_tail(&a2.a.list, &list);
        skb->tc_verd = k.tc_verd;
        struct tcf_result res = {};
        KEXPECT_EQ(tcf_action_exec(skb, &list, &res), k.want, "%s", k.what);
        KEXPECT_EQ(a1.calls(), k.calls1, "%s", k.what);
        KEXPECT_EQ(a2.calls(), k.calls2, "%s", k.what);
        KEXPECT_EQ(skb->tc_verd, k.want_verd, "%s", k.what);
        KEXPECT_EQ(ka_of(&a1.a)->common.tcfc_bstats.packets, (u32)k.calls1, "%s", k.what);
    }
    LIST_HEAD(empty);
    struct tcf_result res = {};
    KEXPECT_EQ(tcf_action_exec(skb, &empty, &res), TC_VERDICT_UNSPEC);

    // A munged packet becomes ok-to-munge for the next action.
    test_action m(TC_VERDICT_PIPE, 0, true), n(TC_VERDICT_OK);
    LIST_HEAD(list);
    list_add_tail(&m.a.list, &list);
    list_add_tail(&n.a.list, &list);
    skb->tc_verd = 0;
    KEXPECT_EQ(tcf_action_exec(skb, &list, &res), TC_VERDICT_OK);
    KEXPECT_EQ(skb->tc_verd, TC_OK2MUNGE);
    kfree_skb(skb);
}

KTEST(tc_action, registry_refusals)
{
    struct tc_action_ops dup = ka_ops, other_name = ka_ops, incomplete = ka_ops;
    dup.head = {};
    KEXPECT_EQ(tcf_register_action(&dup), -EEXIST);
    strlcpy(other_name.kind, "ktest_other", sizeof(other_name.kind));
    other_name.head = {};
    KEXPECT_EQ(tcf_register_action(&other_name), -EEXIST, "same type number");
    strlcpy(incomplete.kind, "ktest_inc", sizeof(incomplete.kind));
    incomplete.type = 0x7e58;
    incomplete.cleanup = nullptr;
    KEXPECT_EQ(tcf_register_action(&incomplete), -EINVAL);
    KEXPECT_EQ(tcf_unregister_action(&incomplete), -ENOENT);
    KEXPECT(ka_ops.lookup == tcf_hash_search && ka_ops.walk == tcf_generic_walker,
            "defaults filled in");
}

KTEST(tc_action, automatic_indexes)
{
    struct tcf_hashinfo h;
    KASSERT(tcf_hashinfo_init(&h, 15) == 0);
    struct tc_action_ops ops = ka_ops;
    ops.hinfo = &h;
    struct tc_action a = {};
    a.ops = &ops;
    KEXPECT_EQ(tcf_hash_new_index(&h), 1u);
    KEXPECT_EQ(tcf_hash_new_index(&h), 2u);
    // Index 3 in use: skipped.
    struct tcf_common *c = tcf_hash_create(3, nullptr, &a, sizeof(ka_instance), 0);
    KASSERT(!IS_ERR(c));
    tcf_hash_insert(c, &a);
    KEXPECT_EQ(tcf_hash_new_index(&h), 4u);
    // Past 0xFFFFFFFF the indexes start again at 1 (0 is never one).
    h.index = 0xFFFFFFFEu;
    KEXPECT_EQ(tcf_hash_new_index(&h), 0xFFFFFFFFu);
    KEXPECT_EQ(tcf_hash_new_index(&h), 1u);
    KEXPECT_EQ(tcf_hash_release(c, 0, &h), 1);
    KEXPECT(tcf_hash_lookup(3, &h) == nullptr);
    rcu_barrier();
    tcf_hashinfo_destroy(&h);
}

// Slots 1, 2 and 4: the gap ends the list.
KTEST(tc_action, list_from_a_table_stops_at_a_gap)
{
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    KASSERT(skb);
    struct nlattr *tab = nla_nest_start(skb, TCA_ACT_TAB);
    static const int slots[] = { 1, 2, 4 };
    for (int slot : slots) {
        struct nlattr *s = nla_nest_start(skb, slot);
        nla_put_string(skb, TCA_ACT_KIND, "ktest_act");
        struct nlattr *o = nla_nest_start(skb, TCA_ACT_OPTIONS);
        nla_put_u32(skb, KA_VERDICT, TC_VERDICT_PIPE);
        nla_nest_end(skb, o);
        nla_nest_end(skb, s);
    }
    nla_nest_end(skb, tab);
    LIST_HEAD(actions);
    rtnl_lock();
    int err = tcf_action_init(&init_net, tab, nullptr, nullptr, 0, 1, &actions);
    rtnl_unlock();
    KASSERT(err == 0, "%d", err);
    int n = 0;
    struct tc_action *a;
    list_for_each_entry(a, &actions, list) {
        n++;
        KEXPECT_EQ(a->order, (u32)n);
        KEXPECT_EQ(((struct tcf_common *)a->priv)->tcfc_bindcnt, 1, "bound");
    }
    KEXPECT_EQ(n, 2);
    tcf_action_destroy(&actions, 1);
    KEXPECT(list_empty(&actions));
    kfree_skb(skb);
}

// 40 instances: the get walk writes 32, then the remaining 8, then none.
KTEST(tc_action, dump_walk_in_pieces_of_32)
{
    struct tcf_hashinfo h;
    KASSERT(tcf_hashinfo_init(&h, 15) == 0);
    struct tc_action_ops ops = ka_ops;
    ops.hinfo = &h;
    ops.walk = tcf_generic_walker;
    struct tc_action a = {};
    a.ops = &ops;
    for (int i = 0; i < 40; i++) {
        struct tcf_common *c = tcf_hash_create(0, nullptr, &a, sizeof(ka_instance), 0);
        KASSERT(!IS_ERR(c));
        tcf_hash_insert(c, &a);
    }
    struct netlink_callback cb = {};
    int want[] = { 32, 8, 0 };
    rtnl_lock();
    for (int got_want : want) {
        struct sk_buff *skb = alloc_skb(16384, GFP_KERNEL);
        KASSERT(skb);
        int n = tcf_generic_walker(skb, &cb, RTM_GETACTION, &a);
        KEXPECT_EQ(n, got_want);
        int entries = 0;
        struct nlattr *e;
        int rem;
        nla_for_each_attr(e, (struct nlattr *)skb->data, (int)skb->len, rem) {
            KEXPECT_EQ(nla_type(e), entries, "entries numbered from 0 in each message");
            entries++;
        }
        KEXPECT_EQ(entries, got_want);
        kfree_skb(skb);
    }
    // Delete mode frees all 40 and reports the count.
    struct sk_buff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
    KASSERT(skb);
    KEXPECT_EQ(tcf_generic_walker(skb, &cb, RTM_DELACTION, &a), 40);
    rtnl_unlock();
    kfree_skb(skb);
    for (unsigned int i = 0; i <= h.hmask; i++)
        KEXPECT(hlist_empty(&h.htab[i]));
    rcu_barrier();
    tcf_hashinfo_destroy(&h);
}

// A delete names each instance once: a request listing one instance twice
// is refused and deletes nothing; listed once it goes.
KTEST(tc_action, delete_of_an_instance_listed_twice_is_refused)
{
    net_ktest::client c;
    KASSERT(c.ok());
    struct tcamsg am = {};
    auto table = [&](u32 first, u32 second) {
        net_ktest::message m(&am, sizeof(am));
        m.begin_nest(TCA_ACT_TAB);
        const u32 idx[] = { first, second };
        for (int i = 0; i < 2 && idx[i]; i++)
            m.begin_nest(i + 1).put_str(TCA_ACT_KIND, "ktest_act").put_u32(TCA_ACT_INDEX, idx[i])
                .end_nest();
        m.end_nest();
        return m;
    };
    net_ktest::message create(&am, sizeof(am));
    create.begin_nest(TCA_ACT_TAB).begin_nest(1).put_str(TCA_ACT_KIND, "ktest_act")
        .begin_nest(TCA_ACT_OPTIONS).put_u32(KA_INDEX, 7801).end_nest().end_nest().end_nest();
    KASSERT(c.request(RTM_NEWACTION, 0, create.data(), create.len()) == 0);

    struct {
        const char *what;
        int type;
        u32 first, second;
        int result;
        bool present_after;
    } const cases[] = {
        {"get, twice", RTM_GETACTION, 7801, 7801, 0, true},
        {"delete, twice", RTM_DELACTION, 7801, 7801, -EINVAL, true},
        {"delete, once", RTM_DELACTION, 7801, 0, 0, false},
    };
    for (const auto &k : cases) {
        net_ktest::message m = table(k.first, k.second);
        KEXPECT_EQ(c.request(k.type, 0, m.data(), m.len()), k.result, "%s", k.what);
        net_ktest::message get = table(7801, 0);
        KEXPECT_EQ(c.request(RTM_GETACTION, 0, get.data(), get.len()), k.present_after ? 0 : -ENOENT,
                   "%s", k.what);
    }
}
