// A queueing-discipline kind that exists only as a module: "ktestmod"
// (drops what it is given). A request naming it makes the kernel load
// this module as "sch_ktestmod" and replay the request.
#include <tovra/module.h>
#include <tovra/sch_generic.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("traffic-control test: a qdisc kind loaded on demand");

namespace {

int ktestmod_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    qdisc_qstats_drop(sch);
    kfree_skb(skb);
    return NET_XMIT_DROP;
}

struct Qdisc_ops ktestmod_ops = {
    .next = nullptr,
    .cl_ops = nullptr,
    .id = "ktestmod",
    .priv_size = 0,
    .enqueue = ktestmod_enqueue,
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
    .owner = THIS_MODULE,
};

} // namespace

static int __init sch_ktestmod_init(void) { return register_qdisc(&ktestmod_ops); }

static void __exit sch_ktestmod_exit(void) { unregister_qdisc(&ktestmod_ops); }

module_init(sch_ktestmod_init);
module_exit(sch_ktestmod_exit);
