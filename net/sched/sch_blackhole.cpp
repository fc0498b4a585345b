// "blackhole": accepts every packet and discards it; the sender sees success.
#include <tovra/sch_generic.h>
#include <tovra/export.h>

namespace {

int blackhole_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    qdisc_drop(skb, sch);
    return NET_XMIT_SUCCESS;
}

} // namespace

extern "C" {
struct Qdisc_ops blackhole_qdisc_ops = {
    .next = nullptr,
    .cl_ops = nullptr,
    .id = "blackhole",
    .priv_size = 0,
    .enqueue = blackhole_enqueue,
    .dequeue = nullptr,    // the kind registry fills in the noop ones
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
}
