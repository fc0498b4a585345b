// Classification: chains in priority order, protocol filtering, the bounded
// reclassify loop, and the extensions of a filter element. The test kinds
// "ktest_cq" (classful qdisc) and "ktest_cls" (classifier), registered at
// start-up of the test image, are also what usr/tests/tcnl.cpp configures.
#include <tovra/ktest.h>
#include <tovra/pkt_cls.h>
#include <tovra/act_api.h>
#include <tovra/pkt_sched.h>
#include <tovra/sch_generic.h>
#include <tovra/netdevice.h>
#include <tovra/netlink.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/net_utils.h>
#include <uapi/tovra/rtnetlink_tc.h>
#include <tovra/security.h>
#include <tovra/kmod.h>
#include <tovra/sched.h>
#include "tc_ktest.h"
#include "act_api_ktest.h"
#include "../core/rxdev_fixture.h"
#include "../core/net_ktest.h"

namespace {

// The network's shared message budget starts a new window, so that a
// message the case provokes is printed whatever earlier suites spent.
void fresh_net_ratelimit()
{
    unsigned long flags;
    raw_spin_lock_irqsave(&net_ratelimit_state.lock, flags);
    net_ratelimit_state.begin = 0;
    net_ratelimit_state.printed = 0;
    raw_spin_unlock_irqrestore(&net_ratelimit_state.lock, flags);
}

// ---- "ktest_cq" ----

struct cq_class {
    u32 classid;                 // 0: slot free
    int refcnt;
    struct Qdisc *leaf;
    struct tcf_proto *filter_list;
};

struct cq_sched {
    struct tcf_proto *filter_list;
    struct cq_class classes[KTEST_CQ_CLASSES];
};

cq_sched *cq_of(struct Qdisc *sch) { return (cq_sched *)qdisc_priv(sch); }
cq_class *cq_class_of(struct Qdisc *sch, unsigned long cl) { return &cq_of(sch)->classes[cl - 1]; }

// Classifies through the qdisc's own chain (its actions run), then drops.
int cq_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    struct tcf_result res;
    tc_classify(skb, cq_of(sch)->filter_list, &res);
    return qdisc_drop(skb, sch);
}

int cq_init(struct Qdisc *sch, struct nlattr *) { return 0; }

// The last "ktest_cq" destroyed, and the class puts it still received:
// a request may not hold a class across anything that lets another
// request delete the qdisc.
struct Qdisc *cq_gone;
int cq_puts_after_destroy;

void cq_destroy(struct Qdisc *sch)
{
    cq_gone = sch;
    cq_sched *q = cq_of(sch);
    tcf_destroy_chain(&q->filter_list);
    for (auto &c : q->classes) {
        if (!c.classid)
            continue;
        tcf_destroy_chain(&c.filter_list);
        qdisc_destroy(c.leaf);
    }
}

unsigned long cq_find(struct Qdisc *sch, u32 classid)
{
    cq_sched *q = cq_of(sch);
    for (int i = 0; i < KTEST_CQ_CLASSES; i++)
        if (q->classes[i].classid && q->classes[i].classid == classid)
            return (unsigned long)i + 1;
    return 0;
}

unsigned long cq_get(struct Qdisc *sch, u32 classid)
{
    unsigned long cl = cq_find(sch, classid);
    if (cl)
        cq_class_of(sch, cl)->refcnt++;
    return cl;
}

void cq_put(struct Qdisc *sch, unsigned long cl)
{
    if (sch == cq_gone) {
        cq_puts_after_destroy++;
        return;
    }
    cq_class_of(sch, cl)->refcnt--;
}

int cq_change(struct Qdisc *sch, u32 classid, u32, struct nlattr **, unsigned long *arg)
{
    if (*arg)
        return 0;
    if (TC_H_MAJ(classid) != sch->handle || !TC_H_MIN(classid))
        return -EINVAL;
    cq_sched *q = cq_of(sch);
    for (int i = 0; i < KTEST_CQ_CLASSES; i++) {
        cq_class &c = q->classes[i];
        if (c.classid)
            continue;
        c.leaf = qdisc_create_dflt(sch->dev_queue, &pfifo_qdisc_ops, classid);
        if (!c.leaf)
            c.leaf = &noop_qdisc;
        c.classid = classid;
        c.refcnt = 1;
        *arg = (unsigned long)i + 1;
        return 0;
    }
    return -ENOBUFS;
}

int cq_delete(struct Qdisc *sch, unsigned long cl)
{
    cq_class *c = cq_class_of(sch, cl);
    if (c->filter_list)
        return -EBUSY;
    spin_lock_bh(qdisc_root_sleeping_lock(sch));
    struct Qdisc *leaf = c->leaf;
    c->leaf = &noop_qdisc;
    spin_unlock_bh(qdisc_root_sleeping_lock(sch));
    qdisc_destroy(leaf);
    // The slot is reused once the caller's reference is gone.
    c->classid = 0;
    return 0;
}

int cq_graft(struct Qdisc *sch, unsigned long cl, struct Qdisc *new_, struct Qdisc **old)
{
    cq_class *c = cq_class_of(sch, cl);
    spin_lock_bh(qdisc_root_sleeping_lock(sch));
    *old = c->leaf;
    c->leaf = new_ ? new_ : &noop_qdisc;
    spin_unlock_bh(qdisc_root_sleeping_lock(sch));
    return 0;
}

struct Qdisc *cq_leaf(struct Qdisc *sch, unsigned long cl) { return cq_class_of(sch, cl)->leaf; }

void cq_walk(struct Qdisc *sch, struct qdisc_walker *w)
{
    cq_sched *q = cq_of(sch);
    for (int i = 0; i < KTEST_CQ_CLASSES && !w->stop; i++) {
        if (!q->classes[i].classid)
            continue;
        if (w->count < w->skip) {
            w->count++;
            continue;
        }
        if (w->fn(sch, (unsigned long)i + 1, w) < 0) {
            w->stop = 1;
            break;
        }
        w->count++;
    }
}

struct tcf_proto **cq_tcf_chain(struct Qdisc *sch, unsigned long cl)
{
    return cl ? &cq_class_of(sch, cl)->filter_list : &cq_of(sch)->filter_list;
}

unsigned long cq_bind(struct Qdisc *sch, unsigned long, u32 classid) { return cq_get(sch, classid); }
void cq_unbind(struct Qdisc *sch, unsigned long cl) { cq_put(sch, cl); }

int cq_dump_class(struct Qdisc *sch, unsigned long cl, struct sk_buff *, struct tcmsg *tcm)
{
    cq_class *c = cq_class_of(sch, cl);
    tcm->tcm_parent = TC_HANDLE_ROOT;
    tcm->tcm_handle = c->classid;
    tcm->tcm_info = c->leaf->handle;
    return 0;
}

int cq_dump_class_stats(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d)
{
    struct Qdisc *leaf = cq_class_of(sch, cl)->leaf;
    leaf->qstats.qlen = leaf->q.qlen;
    if (gnet_stats_copy_basic(d, &leaf->bstats) < 0 || gnet_stats_copy_queue(d, &leaf->qstats) < 0)
        return -1;
    return 0;
}

const struct Qdisc_class_ops cq_class_ops = {
    .select_queue = nullptr,
    .graft = cq_graft,
    .leaf = cq_leaf,
    .qlen_notify = nullptr,
    .get = cq_get,
    .put = cq_put,
    .change = cq_change,
    .delete_ = cq_delete,
    .walk = cq_walk,
    .tcf_chain = cq_tcf_chain,
    .bind_tcf = cq_bind,
    .unbind_tcf = cq_unbind,
    .dump = cq_dump_class,
    .dump_stats = cq_dump_class_stats,
};

struct Qdisc_ops cq_ops = {
    .next = nullptr,
    .cl_ops = &cq_class_ops,
    .id = "ktest_cq",
    .priv_size = sizeof(cq_sched),
    .enqueue = cq_enqueue,
    .dequeue = nullptr,
    .peek = nullptr,
    .drop = nullptr,
    .init = cq_init,
    .reset = nullptr,
    .destroy = cq_destroy,
    .change = nullptr,
    .attach = nullptr,
    .dump = nullptr,
    .dump_stats = nullptr,
    .owner = nullptr,
};

// ---- "ktest_cls" ----

struct kc_elem {
    struct kc_elem *next;
    u32 handle;
    u32 mark;
    struct tcf_result res;
    struct tcf_exts exts;
};

kc_elem *kc_head(const struct tcf_proto *tp) { return (kc_elem *)tp->root; }

int kc_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res)
{
    for (kc_elem *e = kc_head(tp); e; e = e->next) {
        if (e->mark && e->mark != skb->mark)
            continue;
        *res = e->res;
        if (tcf_exts_is_predicative(&e->exts)) {
            int r = tcf_action_exec(skb, &e->exts.actions, res);
            if (r < 0)
                continue;
            return r;
        }
        return TC_VERDICT_OK;
    }
    return TC_VERDICT_UNSPEC;
}

int kc_init(struct tcf_proto *tp)
{
    tp->root = nullptr;
    return 0;
}

void kc_free(struct tcf_proto *tp, kc_elem *e)
{
    tcf_exts_destroy(tp, &e->exts);
    if (e->res.class_ && tp->q->ops->cl_ops)
        tp->q->ops->cl_ops->unbind_tcf(tp->q, e->res.class_);
    kfree(e);
}

void kc_destroy(struct tcf_proto *tp)
{
    while (kc_elem *e = kc_head(tp)) {
        tp->root = e->next;
        kc_free(tp, e);
    }
}

unsigned long kc_get(struct tcf_proto *tp, u32 handle)
{
    for (kc_elem *e = kc_head(tp); e; e = e->next)
        if (e->handle == handle)
            return (unsigned long)e;
    return 0;
}

void kc_put(struct tcf_proto *, unsigned long) {}

int kc_change(struct net *net, struct sk_buff *, struct tcf_proto *tp, unsigned long base, u32 handle,
              struct nlattr **tca, unsigned long *arg)
{
    struct nlattr *tb[KC_MAX + 1] = {};
    if (tca[TCA_OPTIONS]) {
        if (int err = nla_parse_nested(tb, KC_MAX, tca[TCA_OPTIONS], nullptr); err < 0)
            return err;
    }
    for (int i = KC_CLASSID; i <= KC_MARK; i++)
        if (tb[i] && nla_len(tb[i]) < (int)sizeof(u32))
            return -EINVAL;
    auto *e = (kc_elem *)*arg;
    bool created = false;
    if (!e) {
        if (!handle)
            return -EINVAL;
        e = (kc_elem *)kzalloc(sizeof(kc_elem), GFP_KERNEL);
        if (!e)
            return -ENOBUFS;
        tcf_exts_init(&e->exts, KC_ACT, 0);
        e->handle = handle;
        created = true;
    }
    struct tcf_exts exts;
    tcf_exts_init(&exts, KC_ACT, 0);
    if (int err = tcf_exts_validate(net, tp, tb, tca[TCA_RATE], &exts); err < 0) {
        if (created)
            kfree(e);
        return err;
    }
    tcf_exts_change(tp, &e->exts, &exts);
    if (tb[KC_MARK])
        e->mark = nla_get_u32(tb[KC_MARK]);
    if (tb[KC_CLASSID]) {
        const struct Qdisc_class_ops *cops = tp->q->ops->cl_ops;
        unsigned long old = e->res.class_;
        e->res.classid = nla_get_u32(tb[KC_CLASSID]);
        e->res.class_ = cops->bind_tcf(tp->q, base, e->res.classid);
        if (old)
            cops->unbind_tcf(tp->q, old);
    }
    if (created) {
        spin_lock_bh(qdisc_root_sleeping_lock(tp->q));
        e->next = kc_head(tp);
        tp->root = e;
        spin_unlock_bh(qdisc_root_sleeping_lock(tp->q));
    }
    *arg = (unsigned long)e;
    return 0;
}

int kc_delete(struct tcf_proto *tp, unsigned long fh)
{
    for (kc_elem **p = (kc_elem **)&tp->root; *p; p = &(*p)->next) {
        if (*p == (kc_elem *)fh) {
            kc_elem *e = *p;
            spin_lock_bh(qdisc_root_sleeping_lock(tp->q));
            *p = e->next;
            spin_unlock_bh(qdisc_root_sleeping_lock(tp->q));
            kc_free(tp, e);
            return 0;
        }
    }
    return -ENOENT;
}

void kc_walk(struct tcf_proto *tp, struct tcf_walker *w)
{
    for (kc_elem *e = kc_head(tp); e && !w->stop; e = e->next) {
        if (w->count < w->skip) {
            w->count++;
            continue;
        }
        if (w->fn(tp, (unsigned long)e, w) < 0) {
            w->stop = 1;
            break;
        }
        w->count++;
    }
}

int kc_dump(struct net *, struct tcf_proto *, unsigned long fh, struct sk_buff *skb, struct tcmsg *t)
{
    auto *e = (kc_elem *)fh;
    if (!e)
        return (int)skb->len;
    t->tcm_handle = e->handle;
    struct nlattr *nest = nla_nest_start(skb, TCA_OPTIONS);
    if (!nest)
        return -1;
    if (nla_put_u32(skb, KC_CLASSID, e->res.classid) < 0 || nla_put_u32(skb, KC_MARK, e->mark) < 0 ||
        tcf_exts_dump(skb, &e->exts) < 0) {
        nla_nest_cancel(skb, nest);
        return -1;
    }
    nla_nest_end(skb, nest);
    if (tcf_exts_dump_stats(skb, &e->exts) < 0)
        return -1;
    return (int)skb->len;
}

struct tcf_proto_ops kc_ops = {
    .head = {},
    .kind = "ktest_cls",
    .classify = kc_classify,
    .init = kc_init,
    .destroy = kc_destroy,
    .get = kc_get,
    .put = kc_put,
    .change = kc_change,
    .delete_ = kc_delete,
    .walk = kc_walk,
    .dump = kc_dump,
    .owner = nullptr,
};

int __init tc_ktest_kinds(void)
{
    register_qdisc(&cq_ops);
    register_tcf_proto_ops(&kc_ops);
    return 0;
}
late_initcall(tc_ktest_kinds);

// ---- In-kernel cases: chains built by hand ----

// A classifier that answers the verdict in its data, counting calls.
struct fixed_filter {
    struct tcf_proto tp = {};
    int verdict;
    int calls = 0;
};

int fixed_classify(struct sk_buff *, const struct tcf_proto *tp, struct tcf_result *res)
{
    auto *f = container_of(const_cast<struct tcf_proto *>(tp), fixed_filter, tp);
    f->calls++;
    if (f->verdict >= 0)
        res->classid = tp->prio;
    return f->verdict;
}

// The qdisc a chain hangs off: only its kind's name is read (the notice).
struct named_qdisc {
    struct Qdisc_ops ops = {};
    struct Qdisc q = {};
    named_qdisc()
    {
        strlcpy(ops.id, "ktest_chain", sizeof(ops.id));
        q.ops = &ops;
    }
};

void chain_of(fixed_filter *f, int n, named_qdisc &nq)
{
    for (int i = 0; i < n; i++) {
        f[i].tp.classify = fixed_classify;
        f[i].tp.q = &nq.q;
        f[i].tp.next = i + 1 < n ? &f[i + 1].tp : nullptr;
    }
}

} // namespace

KTEST(tc_classify, chain_order_and_protocols)
{
    const __be16 ip = cpu_to_be16(0x0800), ipv6 = cpu_to_be16(0x86dd), all = cpu_to_be16(0x0003);
    struct {
        const char *what;
        __be16 protos[3];
        int verdicts[3];
        __be16 packet;
        int want;
        u32 want_classid;
        int calls[3];
    } cases[] = {
        { "first match wins", { ip, ip, ip }, { 0, 0, 0 }, ip, TC_VERDICT_OK, 0x10000, { 1, 0, 0 } },
        { "no match goes on", { ip, ip, ip }, { -1, 2, 0 }, ip, TC_VERDICT_SHOT, 0x20000, { 1, 1, 0 } },
        { "other protocols are passed over", { ipv6, ip, ip }, { 0, -1, 0 }, ip, TC_VERDICT_OK, 0x30000, { 0, 1, 1 } },
        { "all protocols match everything", { ipv6, all, ip }, { 0, 0, 0 }, ip, TC_VERDICT_OK, 0x20000, { 0, 1, 0 } },
        { "nothing matches", { ip, ip, ipv6 }, { -1, -1, 0 }, ip, TC_VERDICT_UNSPEC, 0, { 1, 1, 0 } },
    };
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    for (auto &k : cases) {
        fixed_filter f[3];
        named_qdisc nq;
        chain_of(f, 3, nq);
        for (int i = 0; i < 3; i++) {
            f[i].tp.protocol = k.protos[i];
            f[i].tp.prio = (u32)(i + 1) << 16;
            f[i].verdict = k.verdicts[i];
        }
        skb->protocol = k.packet;
        skb->tc_verd = 0;
        struct tcf_result res = {};
        KEXPECT_EQ(tc_classify(skb, &f[0].tp, &res), k.want, "%s", k.what);
        KEXPECT_EQ(res.classid, k.want_classid, "%s", k.what);
        for (int i = 0; i < 3; i++)
            KEXPECT_EQ(f[i].calls, k.calls[i], "%s: filter %d", k.what, i);
    }
    kfree_skb(skb);
}

// Always reclassify: the chain runs five times, then the packet is shot
// with a notice; a final verdict clears the counter.
KTEST(tc_classify, reclassify_loop_is_bounded)
{
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb);
    fixed_filter f[1];
    named_qdisc nq;
    chain_of(f, 1, nq);
    f[0].tp.protocol = cpu_to_be16(0x0003);
    f[0].tp.prio = 7u << 16;
    f[0].verdict = TC_VERDICT_RECLASSIFY;
    skb->tc_verd = 0;
    struct tcf_result res = {};
    fresh_net_ratelimit();
    ktest_console_capture cap;
    KEXPECT_EQ(tc_classify(skb, &f[0].tp, &res), TC_VERDICT_SHOT);
    KEXPECT_EQ(f[0].calls, 5);
    KEXPECT(cap.contains("ktest_chain: packet reclassify loop rule prio 7 protocol 03"), "%s", cap.finish());

    f[0].verdict = TC_VERDICT_OK;
    skb->tc_verd = (u16)SET_TC_RTTL(TC_OK2MUNGE, 3);
    KEXPECT_EQ(tc_classify_compat(skb, &f[0].tp, &res), TC_VERDICT_OK);
    KEXPECT_EQ(G_TC_RTTL(skb->tc_verd), 0u);
    KEXPECT_EQ(skb->tc_verd, TC_OK2MUNGE);
    kfree_skb(skb);
}

// ---- The ingress discipline's step of receive dispatch ----

namespace {

// "ktest_ing": answers the verdict it is told, counting what it sees and
// the redirect count each packet arrives with.
struct ing_state {
    int verdict;
    int seen;
    unsigned int last_redir;
    unsigned int last_at;
};

ing_state *ing_of(struct Qdisc *sch) { return (ing_state *)qdisc_priv(sch); }

int ing_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    ing_state *s = ing_of(sch);
    s->seen++;
    s->last_redir = G_TC_REDIR(skb->tc_verd);
    s->last_at = (skb->tc_verd >> 12) & 3;
    qdisc_bstats_update(sch, skb);
    return s->verdict;
}

struct Qdisc_ops ing_ops = {
    .next = nullptr,
    .cl_ops = nullptr,
    .id = "ktest_ing",
    .priv_size = sizeof(ing_state),
    .enqueue = ing_enqueue,
    .dequeue = nullptr,
    .peek = nullptr,
    .drop = nullptr,
    .init = nullptr,
    .reset = nullptr,
    .destroy = nullptr,
    .change = nullptr,
    .attach = nullptr,
    .dump = nullptr,
    .dump_stats = nullptr,
    .owner = nullptr,
};

int __init ing_register(void) { return register_qdisc(&ing_ops); }
late_initcall(ing_register);

// The attributes of a request naming a kind, in an skb of their own.
struct kind_attrs {
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
    struct nlattr *tca[TCA_MAX + 1] = {};
    struct nlmsghdr n = {};
    explicit kind_attrs(const char *kind)
    {
        if (skb && nla_put_string(skb, TCA_KIND, kind) == 0)
            tca[TCA_KIND] = (struct nlattr *)skb->data;
    }
    ~kind_attrs() { kfree_skb(skb); }
};

} // namespace

// A qdisc on the ingress queue sees what the device receives before the
// protocol handlers: its verdict lets the packet on or ends it; the
// redirect count is bounded; the do-not-classify mark passes it by.
KTEST(tc_classify, ingress_discipline_in_receive_dispatch)
{
    struct net_device *dev = rxtest::create("tcing%d");
    KASSERT(dev);
    struct rxtest::record *rec = rxtest::new_record();
    KASSERT(rec);
    struct rxtest::recorder r;
    rxtest::listen(&r, rec, rxtest::P_TEST, dev);

    kind_attrs req("ktest_ing");
    KASSERT(req.tca[TCA_KIND]);
    int err = 0;
    rtnl_lock();
    KASSERT(dev_ingress_queue_create(dev));
    struct Qdisc *q = qdisc_create(dev, dev_ingress_queue(dev), nullptr, TC_HANDLE_INGRESS,
                                   TC_HANDLE_INGRESS, req.tca, &err);
    if (q)
        err = qdisc_graft(dev, nullptr, nullptr, &req.n, TC_HANDLE_INGRESS, q, nullptr);
    rtnl_unlock();
    KASSERT(q && err == 0, "%d", err);
    KEXPECT_EQ(q->handle, 0xFFFF0000u);
    KEXPECT(q->flags & QDISC_F_INGRESS);
    rtnl_lock();
    KEXPECT(qdisc_lookup(dev, 0xFFFF0000u) == q, "found by its handle");
    rtnl_unlock();

    struct {
        const char *what;
        int verdict;
        u16 tc_verd;
        bool delivered;
        int seen;
        unsigned int redir_seen;
    } cases[] = {
        { "ok: on to the handlers", TC_VERDICT_OK, 0, true, 1, 1 },
        { "shot: dropped", TC_VERDICT_SHOT, 0, false, 1, 1 },
        { "stolen: gone", TC_VERDICT_STOLEN, 0, false, 1, 1 },
        { "fifth redirect still passes", TC_VERDICT_OK, (u16)SET_TC_REDIR(0, 4), true, 1, 5 },
        { "sixth pass: redirect loop", TC_VERDICT_OK, (u16)SET_TC_REDIR(0, 5), false, 0, 0 },
        { "do not classify: passed by", TC_VERDICT_SHOT, (u16)TC_NCLS, true, 0, 0 },
    };
    u32 word = rxtest::be_word(0x1c0ffee);
    for (auto &k : cases) {
        ing_state *s = ing_of(q);
        s->verdict = k.verdict;
        s->seen = 0;
        s->last_redir = 0;
        unsigned int before = READ_ONCE(rec->n);
        struct sk_buff *skb = rxtest::frame(dev, rxtest::P_TEST, &word, sizeof(word));
        KASSERT(skb);
        skb->tc_verd = k.tc_verd;
        fresh_net_ratelimit();
        ktest_console_capture cap;
        rxtest::receive(skb);
        KEXPECT_EQ(READ_ONCE(rec->n) - before, k.delivered ? 1u : 0u, "%s", k.what);
        KEXPECT_EQ(s->seen, k.seen, "%s", k.what);
        if (k.seen) {
            KEXPECT_EQ(s->last_redir, k.redir_seen, "%s", k.what);
            KEXPECT_EQ(s->last_at, (unsigned int)TC_AT_INGRESS, "%s", k.what);
        }
        bool loop = k.tc_verd == SET_TC_REDIR(0, 5);
        KEXPECT(cap.contains("Redir loop detected Dropping packet") == loop, "%s: %s", k.what,
                cap.finish());
    }

    // Deleting it puts the no-op discipline back: packets pass untouched.
    rtnl_lock();
    err = qdisc_graft(dev, nullptr, nullptr, &req.n, TC_HANDLE_INGRESS, nullptr, q);
    rtnl_unlock();
    KEXPECT_EQ(err, 0);
    KEXPECT(dev_ingress_queue(dev)->qdisc_sleeping == &noop_qdisc);
    unsigned int before = READ_ONCE(rec->n);
    struct sk_buff *skb = rxtest::frame(dev, rxtest::P_TEST, &word, sizeof(word));
    KASSERT(skb);
    rxtest::receive(skb);
    KEXPECT_EQ(READ_ONCE(rec->n) - before, 1u, "after the ingress qdisc's deletion");

    dev_remove_pack(&r.pt);
    rxtest::destroy(dev);
    kfree(rec);
}

namespace {

// Module requests of the case's task: counted, the name kept, and what the
// case lets another request do meanwhile. Nothing is loaded for it.
struct {
    struct task_struct *task;           // the case's: other tasks load as usual
    int (*saved)(char *);
    int requests;
    char name[MODULE_NAME_LEN];
    bool rtnl_free;
    net_ktest::client *other;
    const net_ktest::message *during;   // a request of type during_type, or none
    int during_type, during_flags, during_result;
} modreq;

int refuse_module_request(char *name)
{
    if (current != modreq.task)
        return modreq.saved(name);
    modreq.requests++;
    strlcpy(modreq.name, name, sizeof(modreq.name));
    modreq.rtnl_free = rtnl_trylock();
    if (modreq.rtnl_free)
        rtnl_unlock();
    if (modreq.during)
        modreq.during_result = modreq.other->request(modreq.during_type, modreq.during_flags,
                                                     modreq.during->data(), modreq.during->len());
    return -ENOENT;
}

// Module requests go to refuse_module_request for the guard's life.
struct module_request_guard {
    module_request_guard()
    {
        memset(&modreq, 0, sizeof(modreq));
        modreq.task = current;
        modreq.saved = security_ops->kernel_module_request;
        security_ops->kernel_module_request = refuse_module_request;
    }
    ~module_request_guard() { security_ops->kernel_module_request = modreq.saved; }
};

struct tcmsg tc_header(int ifindex, u32 handle, u32 parent, u32 info = 0)
{
    struct tcmsg t = {};
    t.tcm_ifindex = ifindex;
    t.tcm_handle = handle;
    t.tcm_parent = parent;
    t.tcm_info = info;
    return t;
}

} // namespace

// A kind missing in a filter's action list, or in an action list of its
// own, is loaded by the request's handler with nothing of the request held:
// meanwhile another request may delete the qdisc (its classes and filters
// with it) or flush the actions, and the request replays afterwards
// without touching what it had found.
KTEST(tc_classify, module_loads_hold_nothing_of_the_request)
{
    net_ktest::test_netdev d("tcmod%d");
    KASSERT(d.dev);
    net_ktest::client c, other;
    KASSERT(c.ok() && other.ok());
    const int ifindex = d.dev->ifindex;
    const u32 all = (u32)htons(ETH_P_ALL);

    struct tcmsg root = tc_header(ifindex, 0x50000, TC_HANDLE_ROOT);
    net_ktest::message new_root(&root, sizeof(root));
    new_root.put_str(TCA_KIND, "ktest_cq");
    net_ktest::message del_root(&root, sizeof(root));
    struct tcmsg klass = tc_header(ifindex, 0x50001, TC_HANDLE_ROOT);
    net_ktest::message new_class(&klass, sizeof(klass));
    // Element 1 of a filter on class 5:1 ...
    struct tcmsg filt = tc_header(ifindex, 1, 0x50001, (1u << 16) | all);
    net_ktest::message new_filter(&filt, sizeof(filt));
    new_filter.put_str(TCA_KIND, "ktest_cls").begin_nest(TCA_OPTIONS).put_u32(KC_MARK, 0).end_nest();
    // ... then changed to run an action of a kind no module has.
    net_ktest::message change_filter(&filt, sizeof(filt));
    change_filter.put_str(TCA_KIND, "ktest_cls").begin_nest(TCA_OPTIONS).begin_nest(KC_ACT)
        .begin_nest(1).put_str(TCA_ACT_KIND, "ktest_nokind").end_nest().end_nest().end_nest();
    // Stand-alone: an instance made first, then the missing kind.
    struct tcamsg am = {};
    net_ktest::message new_actions(&am, sizeof(am));
    new_actions.begin_nest(TCA_ACT_TAB).begin_nest(1).put_str(TCA_ACT_KIND, "ktest_act")
        .begin_nest(TCA_ACT_OPTIONS).put_u32(KA_INDEX, 7701).end_nest().end_nest()
        .begin_nest(2).put_str(TCA_ACT_KIND, "ktest_nokind").end_nest().end_nest();
    net_ktest::message flush(&am, sizeof(am));
    flush.begin_nest(TCA_ACT_TAB).begin_nest(1).put_str(TCA_ACT_KIND, "ktest_act").end_nest()
        .end_nest();

    struct {
        const char *what;
        bool filter;                      // else the stand-alone actions
        const net_ktest::message *during; // run while the module would load
        int during_type, during_flags;
        int result;
    } const cases[] = {
        {"filter, nothing meanwhile", true, nullptr, 0, 0, -ENOENT},
        {"filter, the qdisc deleted meanwhile", true, &del_root, RTM_DELQDISC, 0, -EINVAL},
        {"actions, nothing meanwhile", false, nullptr, 0, 0, -ENOENT},
        {"actions, flushed meanwhile", false, &flush, RTM_DELACTION, NLM_F_ROOT, -ENOENT},
    };
    for (const auto &k : cases) {
        if (k.filter) {
            KASSERT(c.request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, new_root.data(),
                              new_root.len()) == 0, "%s", k.what);
            KASSERT(c.request(RTM_NEWTCLASS, NLM_F_CREATE, new_class.data(), new_class.len()) == 0,
                    "%s", k.what);
            KASSERT(c.request(RTM_NEWTFILTER, NLM_F_CREATE, new_filter.data(), new_filter.len()) == 0,
                    "%s", k.what);
        }
        cq_gone = nullptr;
        cq_puts_after_destroy = 0;
        int r;
        {
            module_request_guard g;
            modreq.other = &other;
            modreq.during = k.during;
            modreq.during_type = k.during_type;
            modreq.during_flags = k.during_flags;
            if (k.filter)
                r = c.request(RTM_NEWTFILTER, 0, change_filter.data(), change_filter.len());
            else
                r = c.request(RTM_NEWACTION, 0, new_actions.data(), new_actions.len());
            KEXPECT_EQ(modreq.requests, 1, "%s", k.what);
            KEXPECT(!strcmp(modreq.name, "act_ktest_nokind"), "%s: %s", k.what, modreq.name);
            KEXPECT(modreq.rtnl_free, "%s", k.what);
            if (k.during)
                KEXPECT_EQ(modreq.during_result, 0, "%s", k.what);
        }
        KEXPECT_EQ(r, k.result, "%s", k.what);
        KEXPECT_EQ(cq_puts_after_destroy, 0, "%s", k.what);
        cq_gone = nullptr;
        // The instance the refused list made is gone with it.
        struct tcamsg gm = {};
        net_ktest::message get(&gm, sizeof(gm));
        get.begin_nest(TCA_ACT_TAB).begin_nest(1).put_str(TCA_ACT_KIND, "ktest_act")
            .put_u32(TCA_ACT_INDEX, 7701).end_nest().end_nest();
        KEXPECT_EQ(c.request(RTM_GETACTION, 0, get.data(), get.len()), -ENOENT, "%s", k.what);
        if (k.filter && !k.during)
            KEXPECT_EQ(c.request(RTM_DELQDISC, 0, del_root.data(), del_root.len()), 0, "%s",
                       k.what);
    }
}

// An existing qdisc grafted at the root by its handle: the root it replaces
// goes, and the lookup list that hung off that root hangs off the new one
// (the new root lists no freed qdisc, and dumps show it as the root). The
// ingress side takes no qdisc of the transmit side.
KTEST(tc_classify, existing_qdisc_grafted_at_the_root_takes_the_list_along)
{
    net_ktest::test_netdev d("tcgraft%d");
    KASSERT(d.dev);
    struct net_device *dev = d.dev;
    net_ktest::client c;
    KASSERT(c.ok());
    auto qdisc = [&](u32 handle, u32 parent, const char *kind) {
        struct tcmsg t = tc_header(dev->ifindex, handle, parent);
        net_ktest::message m(&t, sizeof(t));
        if (kind)
            m.put_str(TCA_KIND, kind);
        return m;
    };
    struct tcmsg klass = tc_header(dev->ifindex, 0x50001, TC_HANDLE_ROOT);
    net_ktest::message new_class(&klass, sizeof(klass));
    net_ktest::message root5 = qdisc(0x50000, TC_HANDLE_ROOT, "ktest_cq");
    net_ktest::message leaf7 = qdisc(0x70000, 0x50001, "bfifo");
    auto build = [&] {
        return c.request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, root5.data(), root5.len()) == 0 &&
               c.request(RTM_NEWTCLASS, NLM_F_CREATE, new_class.data(), new_class.len()) == 0 &&
               c.request(RTM_NEWQDISC, NLM_F_CREATE, leaf7.data(), leaf7.len()) == 0;
    };

    // 7: onto the ingress side: refused, nothing changes.
    KASSERT(build());
    net_ktest::message to_ingress = qdisc(0x70000, TC_HANDLE_INGRESS, nullptr);
    KEXPECT_EQ(c.request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, to_ingress.data(),
                         to_ingress.len()), -EINVAL);
    rtnl_lock();
    KEXPECT_EQ(dev->qdisc->handle, 0x50000u, "the root stays");
    KEXPECT(dev_ingress_queue(dev) && dev_ingress_queue(dev)->qdisc_sleeping == &noop_qdisc);
    rtnl_unlock();

    // 7: at the root.
    net_ktest::message to_root = qdisc(0x70000, TC_HANDLE_ROOT, nullptr);
    KEXPECT_EQ(c.request(RTM_NEWQDISC, NLM_F_REPLACE, to_root.data(), to_root.len()), 0);
    rtnl_lock();
    struct Qdisc *root = dev->qdisc;
    KEXPECT_EQ(root->handle, 0x70000u);
    KEXPECT_EQ(root->parent, TC_HANDLE_ROOT);
    KEXPECT(list_empty(&root->list), "no qdisc listed beside the new root");
    KEXPECT(!qdisc_lookup(dev, 0x50000), "the old root is gone");
    KEXPECT(qdisc_lookup(dev, 0x70000) == root);
    rtnl_unlock();
    struct tcmsg all = tc_header(dev->ifindex, 0, 0);
    int roots = 0, others = 0;
    KEXPECT(c.dump(RTM_GETQDISC, &all, sizeof(all), [&](struct nlmsghdr *h) {
        auto *t = (struct tcmsg *)nlmsg_data(h);
        if (t->tcm_ifindex != dev->ifindex)
            return;
        if (t->tcm_handle == 0x70000 && t->tcm_parent == TC_HANDLE_ROOT)
            roots++;
        else
            others++;
    }) >= 1);
    KEXPECT_EQ(roots, 1);
    KEXPECT_EQ(others, 0);

    // A qdisc made beside it now is listed under it, and goes with it.
    net_ktest::message again5 = qdisc(0x50000, TC_HANDLE_ROOT, "ktest_cq");
    KEXPECT_EQ(c.request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, again5.data(), again5.len()), 0);
    KEXPECT_EQ(c.request(RTM_NEWTCLASS, NLM_F_CREATE, new_class.data(), new_class.len()), 0);
    KEXPECT_EQ(c.request(RTM_NEWQDISC, NLM_F_CREATE, leaf7.data(), leaf7.len()), 0);
    net_ktest::message del_root = qdisc(0, TC_HANDLE_ROOT, nullptr);
    KEXPECT_EQ(c.request(RTM_DELQDISC, 0, del_root.data(), del_root.len()), 0);
    rtnl_lock();
    KEXPECT(!qdisc_lookup(dev, 0x50000) && !qdisc_lookup(dev, 0x70000));
    rtnl_unlock();
}

// A get with the echo flag: the answer comes back to the requester, and the
// request is acknowledged as a success (not with the echoed length).
KTEST(tc_classify, echoed_gets_are_acknowledged_as_success)
{
    net_ktest::test_netdev d("tcecho%d");
    KASSERT(d.dev);
    net_ktest::client c;
    KASSERT(c.ok());
    const int ifindex = d.dev->ifindex;
    const u32 all = (u32)htons(ETH_P_ALL);
    struct tcmsg root = tc_header(ifindex, 0x60000, TC_HANDLE_ROOT);
    net_ktest::message new_root(&root, sizeof(root));
    new_root.put_str(TCA_KIND, "ktest_cq");
    struct tcmsg klass = tc_header(ifindex, 0x60001, TC_HANDLE_ROOT);
    net_ktest::message the_class(&klass, sizeof(klass));
    struct tcmsg filt = tc_header(ifindex, 1, 0x60000, (3u << 16) | all);
    net_ktest::message new_filter(&filt, sizeof(filt));
    new_filter.put_str(TCA_KIND, "ktest_cls").begin_nest(TCA_OPTIONS).put_u32(KC_MARK, 0).end_nest();
    net_ktest::message get_filter(&filt, sizeof(filt));
    net_ktest::message get_root(&root, sizeof(root));
    KASSERT(c.request(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, new_root.data(), new_root.len()) == 0);
    KASSERT(c.request(RTM_NEWTCLASS, NLM_F_CREATE, the_class.data(), the_class.len()) == 0);
    KASSERT(c.request(RTM_NEWTFILTER, NLM_F_CREATE, new_filter.data(), new_filter.len()) == 0);

    struct {
        const char *what;
        int type, answer_type;
        const net_ktest::message *m;
    } const cases[] = {
        {"qdisc", RTM_GETQDISC, RTM_NEWQDISC, &get_root},
        {"class", RTM_GETTCLASS, RTM_NEWTCLASS, &the_class},
        {"filter", RTM_GETTFILTER, RTM_NEWTFILTER, &get_filter},
    };
    for (const auto &k : cases) {
        int answers = 0;
        int r = c.request(k.type, NLM_F_ECHO, k.m->data(), k.m->len(), [&](struct nlmsghdr *h) {
            if (h->nlmsg_type == k.answer_type)
                answers++;
        });
        KEXPECT_EQ(r, 0, "%s", k.what);
        KEXPECT_EQ(answers, 1, "%s", k.what);
    }
    KEXPECT_EQ(c.request(RTM_DELQDISC, 0, get_root.data(), get_root.len()), 0);
}
