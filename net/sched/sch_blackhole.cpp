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
// Without dequeue and peek: the kind registry fills in the noop ones.
struct Qdisc_ops blackhole_qdisc_ops = {
    .id = "blackhole",
    .enqueue = blackhole_enqueue,
    .owner = THIS_MODULE,
};
}
