// One frame through the loopback device at the device layer: a clone of a
// prepared frame handed to dev_queue_xmit on "lo", through the transmit
// core and the loopback driver into the receive backlog, whose softirq
// (run as the sender's bottom-half section ends) frees it, no protocol
// claiming the frame's type.
#include <tovra/kbench.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>

namespace {

void loopback_frames(unsigned long n, unsigned int len)
{
    // Up from the warm-up run on (the image only benchmarks).
    struct net_device *dev = init_net.loopback_dev;
    rtnl_lock();
    if (!(dev->flags & IFF_UP))
        dev_open(dev);
    rtnl_unlock();

    struct sk_buff *frame = alloc_skb(len + NET_SKB_PAD, GFP_KERNEL);
    skb_reserve(frame, NET_SKB_PAD);
    u8 *p = skb_put(frame, len);
    memset(p, 0x5a, len);
    memset(p, 0, 2 * ETH_ALEN);
    p[12] = 0x88;   // a local experimental type
    p[13] = 0xB5;
    frame->dev = dev;
    frame->protocol = htons(0x88B5);

    for (unsigned long i = 0; i < n; i++)
        dev_queue_xmit(skb_clone(frame, GFP_KERNEL));
    kfree_skb(frame);
}

} // namespace

KBENCH(loopback_xmit_64)
{
    loopback_frames(n, 64);
}

KBENCH(loopback_xmit_1500)
{
    loopback_frames(n, 1500);
}
