// The dummy device module, built into the test image: the device made at
// start-up, its random local address, counting transmits on every CPU
// through the per-CPU sequence counts while readers add them up, the
// carrier switch, the link kind's address checks, and a device of the
// kind made and removed.
#include <tovra/ktest.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/skbuff.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/delay.h>

namespace {

// The lookup takes no reference, so one is taken before the lock is dropped; the caller must give
// it back with dev_put. Returns null when no device has the name.
struct net_device *find_dummy(const char *name)
{
    rtnl_lock();
    struct net_device *dev = __dev_get_by_name(&init_net, name);
    if (dev)
        dev_hold(dev);
    rtnl_unlock();
    return dev;
}

KTEST(dummy, start_up_made_dummy0_with_a_random_local_address)
{
    struct net_device *dev = find_dummy("dummy0");
    KASSERT(dev);
    KEXPECT(dev->rtnl_link_ops && !strcmp(dev->rtnl_link_ops->kind, "dummy"));
    // Bit 0 of the first byte marks a group address and bit 1 a locally administered one, so 0x02
    // or 0x5a passes and 0x01 does not.
    KEXPECT_EQ(dev->dev_addr[0] & 1, 0);
    KEXPECT_EQ(dev->dev_addr[0] & 2, 2);
    KEXPECT_EQ(dev->addr_assign_type, NET_ADDR_RANDOM);
    KEXPECT(dev->flags & IFF_NOARP);
    KEXPECT(!(dev->flags & IFF_MULTICAST));
    KEXPECT_EQ(dev->tx_queue_len, 0ul);
    KEXPECT(dev->features & NETIF_F_LLTX);
    KEXPECT(dev->priv_flags & IFF_LIVE_ADDR_CHANGE);
    dev_put(dev);
}

constexpr int FRAMES = 2000;
constexpr int LEN = 1500;

struct sender {
    struct net_device *dev;
    struct completion done;
    int ret;
};

// Runs as a kernel thread and calls the driver's transmit operation directly, without the core's
// queue or lock. The driver takes each packet, so nothing is freed here. A failed allocation ends
// the loop but still reaches complete(), so the waiting test cannot hang on it.
int send_frames(void *arg)
{
    sender *s = (sender *)arg;
    s->ret = 0;
    for (int i = 0; i < FRAMES && !s->ret; i++) {
        struct sk_buff *skb = alloc_skb(LEN, GFP_KERNEL);
        if (!skb) {
            s->ret = -ENOMEM;
            break;
        }
        memset(skb_put(skb, LEN), 0, LEN);
        s->dev->netdev_ops->ndo_start_xmit(skb, s->dev);
    }
    complete(&s->done);
    return 0;
}

KTEST(dummy, transmits_count_on_every_cpu_and_add_up)
{
    struct net_device *dev = find_dummy("dummy0");
    KASSERT(dev);
    struct rtnl_link_stats64 before = {}, after = {};
    // The device may have carried traffic earlier, so the checks compare differences from this
    // snapshot.
    dev_get_stats(dev, &before);
    // One sender per online CPU, while this thread keeps reading: every
    // read sees whole 64-bit pairs (packets and bytes move together).
    static sender senders[NR_CPUS];
    int cpu, started = 0;
    for_each_online_cpu(cpu) {
        sender *s = &senders[cpu];
        s->dev = dev;
        init_completion(&s->done);
        struct task_struct *t = kthread_create(send_frames, s, "dummyk/%d", cpu);
        KASSERT(!IS_ERR(t));
        // The thread has not run yet, and it must be bound before its first wake-up so that its
        // frames are counted on the intended CPU.
        kthread_bind(t, (unsigned int)cpu);
        wake_up_process(t);
        started++;
    }
    int reads = 0;
    for (bool all = false; !all; reads++) {
        struct rtnl_link_stats64 now = {};
        dev_get_stats(dev, &now);
        // Each frame is LEN bytes, so after 3 frames the differences must be 3 and 4500; a pair
        // read in mid-update would break the ratio.
        KEXPECT_EQ(now.tx_bytes - before.tx_bytes, (now.tx_packets - before.tx_packets) * LEN,
                   "read %d", reads);
        // The sender on this CPU must get its turn.
        msleep(1);
        // completion_done() only looks and consumes nothing, so the waits after the loop still
        // find their completions.
        all = true;
        for_each_online_cpu(cpu)
            all = all && completion_done(&senders[cpu].done);
    }
    for_each_online_cpu(cpu) {
        wait_for_completion(&senders[cpu].done);
        KEXPECT_EQ(senders[cpu].ret, 0);
    }
    dev_get_stats(dev, &after);
    // With 4 CPUs online this is 8000 packets, and 12000000 bytes below.
    u64 n = (u64)FRAMES * (u64)started;
    KEXPECT_EQ(after.tx_packets - before.tx_packets, n);
    KEXPECT_EQ(after.tx_bytes - before.tx_bytes, n * LEN);
    KEXPECT_EQ(after.rx_packets, before.rx_packets);
    KEXPECT_EQ(after.tx_errors + after.tx_dropped, before.tx_errors + before.tx_dropped);
    dev_put(dev);
}

KTEST(dummy, carrier_follows_the_switch)
{
    struct net_device *dev = find_dummy("dummy0");
    KASSERT(dev);
    // The operation is called directly, and the case ends with the carrier on for the cases that
    // share dummy0.
    KEXPECT_EQ(dev->netdev_ops->ndo_change_carrier(dev, false), 0);
    KEXPECT(!netif_carrier_ok(dev));
    KEXPECT_EQ(dev->netdev_ops->ndo_change_carrier(dev, true), 0);
    KEXPECT(netif_carrier_ok(dev));
    dev_put(dev);
}

KTEST(dummy, link_kind_checks_the_address)
{
    const struct rtnl_link_ops *ops = rtnl_link_ops_get("dummy");
    KASSERT(ops && ops->validate);
    // The payload directly follows the 4-byte attribute header, where nla_data() looks for it.
    struct {
        struct nlattr nla;
        u8 addr[8];
    } attr;
    // The entries of length 5 and 7 carry otherwise acceptable addresses, so only the length check
    // can refuse them. The last two have the right length but hold a group address and the
    // all-zero address.
    const struct {
        int len;
        u8 addr[6];
        int err;
    } cases[] = {
        {6, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0},
        {5, {0x02, 0x11, 0x22, 0x33, 0x44}, -EINVAL},
        {7, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, -EINVAL},
        {6, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -EADDRNOTAVAIL},
        {6, {0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
    };
    struct nlattr *tb[IFLA_MAX + 1] = {};
    // The address is optional: an empty table is accepted.
    KEXPECT_EQ(ops->validate(tb, nullptr), 0);
    for (const auto &c : cases) {
        memset(&attr, 0, sizeof(attr));
        attr.nla.nla_type = IFLA_ADDRESS;
        // The stored length includes the header: 5 address bytes give 9, from which nla_len()
        // returns 5.
        attr.nla.nla_len = (u16)(NLA_HDRLEN + c.len);
        memcpy(attr.addr, c.addr, 6);
        tb[IFLA_ADDRESS] = &attr.nla;
        KEXPECT_EQ(ops->validate(tb, nullptr), c.err, "len %d %6ph", c.len, c.addr);
    }
}

KTEST(dummy, a_device_of_the_kind_comes_and_goes)
{
    const struct rtnl_link_ops *ops = rtnl_link_ops_get("dummy");
    KASSERT(ops);
    struct nlattr *tb[IFLA_MAX + 1] = {};
    rtnl_lock();
    struct net_device *dev = rtnl_create_link(&init_net, "dkt%d", ops, tb);
    // Creating the link only allocates and sets up the device; registering it runs dummy_dev_init
    // and turns "dkt%d" into a real name.
    int err = IS_ERR(dev) ? (int)PTR_ERR(dev) : register_netdevice(dev);
    KEXPECT_EQ(err, 0);
    char name[IFNAMSIZ] = "";
    if (!err) {
        // Copied while the device still exists, since the lookup after its removal needs the name.
        strlcpy(name, dev->name, sizeof(name));
        KEXPECT(dev->dstats != nullptr);
        KEXPECT(__dev_get_by_name(&init_net, name) == dev);
        unregister_netdevice(dev);
    }
    // Dropping the lock completes the unregistration and runs the destructor, so dev must not be
    // used from here on; the lock is taken again just for the lookup.
    rtnl_unlock();
    rtnl_lock();
    KEXPECT(!__dev_get_by_name(&init_net, name));
    rtnl_unlock();
}

} // namespace
