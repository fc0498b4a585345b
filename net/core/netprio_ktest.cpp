// In-kernel tests of the network-priority pieces that work without the
// controller (its slot empty): a sock's index is 0, and a packet of
// priority 0 takes the priority its device's map gives the sock's index.
#include <tovra/ktest.h>
#include <tovra/netprio_cgroup.h>
#include <tovra/netdevice.h>
#include <tovra/cgroup.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/skbuff.h>
#include <tovra/slab.h>
#include <uapi/tovra/socket.h>

namespace {
void no_setup(struct net_device *) {}
}

KTEST(net_prio, a_packet_of_priority_0_takes_the_map_s_priority)
{
    KEXPECT(!cgroup_subsys[net_prio_subsys_id], "no controller in the slot");
    KEXPECT_EQ(task_netprioidx(current), 0u);
    struct socket *sock;
    KASSERT(sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &sock) == 0);
    struct sock *sk = sock->sk;
    KEXPECT_EQ(sk->sk_cgrp_prioidx, 0u, "a new sock's index");

    struct net_device *dev = alloc_netdev(0, "prio%d", no_setup);
    KASSERT(dev);
    auto *map = (struct netprio_map *)kzalloc(sizeof(struct netprio_map) + 4 * sizeof(u32), GFP_KERNEL);
    KASSERT(map);
    map->priomap_len = 4;
    const u32 prios[] = { 1, 5, 6, 7 };
    for (int i = 0; i < 4; i++)
        map->priomap[i] = prios[i];
    struct {
        const char *what;
        bool with_map, with_sk;
        u32 idx, prio, want;
    } cases[] = {
        { "index 2 of the map", true, true, 2, 0, 6 },
        { "index 0 of the map", true, true, 0, 0, 1 },
        { "a priority already set stays", true, true, 2, 3, 3 },
        { "an index past the map", true, true, 4, 0, 0 },
        { "no sock", true, false, 2, 0, 0 },
        { "no map", false, true, 2, 0, 0 },
    };
    for (auto &c : cases) {
        struct sk_buff *skb = alloc_skb(32, GFP_KERNEL);
        KASSERT(skb);
        skb->dev = dev;
        skb->priority = c.prio;
        skb->sk = c.with_sk ? sk : nullptr;
        sk->sk_cgrp_prioidx = c.idx;
        RCU_INIT_POINTER(dev->priomap, c.with_map ? map : nullptr);
        rcu_read_lock();
        skb_update_prio(skb);
        rcu_read_unlock();
        KEXPECT_EQ(skb->priority, c.want, "%s", c.what);
        skb->sk = nullptr;
        kfree_skb(skb);
    }
    RCU_INIT_POINTER(dev->priomap, nullptr);
    kfree(map);
    free_netdev(dev);
    sock_release(sock);
}
