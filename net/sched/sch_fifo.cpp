// First-in first-out disciplines: "pfifo" and "pfifo_head_drop" limited in
// packets, "bfifo" in bytes; also the default children of classful
// disciplines.
#include <tovra/sch_generic.h>
#include <tovra/netlink.h>
#include <tovra/slab.h>
#include <tovra/export.h>
#include <tovra/errno.h>

namespace {

int bfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    // A size table's lengths reach the largest limit: the sum must not wrap.
    if (likely((u64)sch->qstats.backlog + qdisc_pkt_len(skb) <= sch->limit))
        return qdisc_enqueue_tail(skb, sch);
    return qdisc_reshape_fail(skb, sch);
}

int pfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    if (likely(skb_queue_len(&sch->q) < sch->limit))
        return qdisc_enqueue_tail(skb, sch);
    return qdisc_reshape_fail(skb, sch);
}

// A full queue keeps the newest packets.
int pfifo_tail_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    if (likely(skb_queue_len(&sch->q) < sch->limit))
        return qdisc_enqueue_tail(skb, sch);
    qdisc_queue_drop_head(sch);
    qdisc_qstats_drop(sch);
    qdisc_enqueue_tail(skb, sch);
    return NET_XMIT_CN;
}

bool is_bfifo(const struct Qdisc *sch) { return sch->ops == &bfifo_qdisc_ops; }

int fifo_init(struct Qdisc *sch, struct nlattr *opt)
{
    struct net_device *dev = qdisc_dev(sch);
    u32 frame = dev->mtu + dev->hard_header_len;
    if (!opt) {
        u64 limit = dev->tx_queue_len ? dev->tx_queue_len : 1;
        // A long queue of large frames holds more bytes than the limit can
        // count: it gets the largest limit, not the product modulo 2^32.
        if (is_bfifo(sch))
            limit = min_t(u64, limit * frame, U32_MAX);
        sch->limit = (u32)limit;
    } else {
        if (nla_len(opt) < (int)sizeof(struct tc_fifo_qopt))
            return -EINVAL;
        struct tc_fifo_qopt ctl;
        memcpy(&ctl, nla_data(opt), sizeof(ctl));
        sch->limit = ctl.limit;
    }
    bool bypass = is_bfifo(sch) ? sch->limit >= frame : sch->limit >= 1;
    if (bypass)
        sch->flags |= QDISC_F_CAN_BYPASS;
    else
        sch->flags &= ~QDISC_F_CAN_BYPASS;
    return 0;
}

int fifo_dump(struct Qdisc *sch, struct sk_buff *skb)
{
    struct tc_fifo_qopt opt = { .limit = sch->limit };
    if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
        return -1;
    return (int)skb->len;
}

// The fifos differ in their name, how they take a packet and which they drop.
template <size_t N>
constexpr struct Qdisc_ops fifo_ops(const char (&id)[N],
                                    int (*enqueue)(struct sk_buff *, struct Qdisc *),
                                    unsigned int (*drop)(struct Qdisc *))
{
    static_assert(N <= sizeof(Qdisc_ops::id));
    struct Qdisc_ops ops = {
        .enqueue = enqueue,
        .dequeue = qdisc_dequeue_head,
        .peek = qdisc_peek_head,
        .drop = drop,
        .init = fifo_init,
        .reset = qdisc_reset_queue,
        .change = fifo_init,
        .dump = fifo_dump,
        .owner = THIS_MODULE,
    };
    for (size_t i = 0; i < N; i++)
        ops.id[i] = id[i];
    return ops;
}

} // namespace

extern "C" {

constinit struct Qdisc_ops pfifo_qdisc_ops = fifo_ops("pfifo", pfifo_enqueue, qdisc_queue_drop);
EXPORT_SYMBOL(pfifo_qdisc_ops);

constinit struct Qdisc_ops bfifo_qdisc_ops = fifo_ops("bfifo", bfifo_enqueue, qdisc_queue_drop);
EXPORT_SYMBOL(bfifo_qdisc_ops);

constinit struct Qdisc_ops pfifo_head_drop_qdisc_ops =
    fifo_ops("pfifo_head_drop", pfifo_tail_enqueue, qdisc_queue_drop_head);

int fifo_set_limit(struct Qdisc *q, unsigned int limit)
{
    // "pfifo", "bfifo" and "pfifo_head_drop" only: "pfifo_fast" shares the
    // prefix but has nothing to change.
    if (strncmp(q->ops->id + 1, "fifo", 4) != 0 || !q->ops->change)
        return 0;
    struct nlattr *nla = (struct nlattr *)kmalloc(nla_attr_size(sizeof(struct tc_fifo_qopt)),
                                                  GFP_KERNEL);
    if (!nla)
        return -ENOMEM;
    nla->nla_type = TCA_OPTIONS;
    nla->nla_len = (u16)nla_attr_size(sizeof(struct tc_fifo_qopt));
    ((struct tc_fifo_qopt *)nla_data(nla))->limit = limit;
    int ret = q->ops->change(q, nla);
    kfree(nla);
    return ret;
}
EXPORT_SYMBOL(fifo_set_limit);

struct Qdisc *fifo_create_dflt(struct Qdisc *sch, struct Qdisc_ops *ops, unsigned int limit)
{
    struct Qdisc *q = qdisc_create_dflt(sch->dev_queue, ops, TC_H_MAKE(sch->handle, 1));
    if (!q)
        return (struct Qdisc *)ERR_PTR(-ENOMEM);
    int err = fifo_set_limit(q, limit);
    if (err < 0) {
        qdisc_destroy(q);
        return (struct Qdisc *)ERR_PTR(err);
    }
    return q;
}
EXPORT_SYMBOL(fifo_create_dflt);

} // extern "C"
