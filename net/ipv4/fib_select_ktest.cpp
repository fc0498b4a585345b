// Choices the FIB makes for a route once it matched: among several default
// gateways the one whose neighbour looks alive (else the remembered last
// resort), and the local address a reply to a received packet comes from.
#include <tovra/ktest.h>
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/neighbour.h>
#include <tovra/arp.h>
#include <tovra/inetdevice.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/sockios.h>
#include "route_ktest.h"
#include "ipv4_ktest.h"

using namespace route_ktest;

namespace {

// The neighbour entry of addr on dev put in state (created when missing).
int set_neighbour(struct net_device *dev, __be32 addr, u8 state)
{
    struct neighbour *n = neigh_create(&arp_tbl, &addr, dev);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    // A link address goes along only with states that imply one; NUD_FAILED passes null. The two
    // flags let the update replace whatever the entry held before.
    int err = neigh_update(n, state & NUD_VALID ? ipv4_ktest::peer_mac : nullptr, state,
                           NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    return err;
}

} // namespace

// Drives fib_select_default with two default routes of equal priority, a at index 0 and b at index
// 1, and checks both the gateway and the index left in tb_default.
KTEST(ipv4_fib, default_gateway_choice_follows_the_neighbours)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    struct fib_table *main_tb = fib_get_table(&init_net, RT_TABLE_MAIN);
    KASSERT(main_tb);
    // The expected indexes count from the first default route, so one that was there before would
    // shift them.
    KASSERT(main_tb->tb_num_default == 0, "a default route is there already");
    const __be32 a = ip4(10, 61, 0, 240), b = ip4(10, 61, 0, 241);
    // NLM_F_APPEND keeps both routes and puts b behind a, which fixes their indexes.
    KASSERT(f.add_route(0, 0, a, 0, NLM_F_CREATE | NLM_F_APPEND) == 0);
    KASSERT(f.add_route(0, 0, b, 0, NLM_F_CREATE | NLM_F_APPEND) == 0);
    KASSERT(main_tb->tb_num_default == 2, "%d", main_tb->tb_num_default);
    // With no choice remembered, index 0 lies past the default and a can become the last resort in
    // the first step.
    main_tb->tb_default = -1;

    // Each step starts from the choice the one before left behind.
    struct {
        const char *what;
        u8 state_a, state_b;
        __be32 chosen;
        int remembered;         // tb_default afterwards
    } steps[] = {
        { "neither known: the first, as last resort", NUD_NONE, NUD_NONE, a, 0 },
        { "neither known again: the next in turn", NUD_NONE, NUD_NONE, b, 1 },
        { "the second one resolved", NUD_FAILED, NUD_PERMANENT, b, 1 },
        { "the first one resolved, the second gone", NUD_PERMANENT, NUD_FAILED, a, 0 },
        { "the first one reachable", NUD_REACHABLE, NUD_PERMANENT, a, 0 },
    };
    // In the second step tb_default is 0: a is not past it, b is, so b becomes the last resort. In
    // the third, b is valid but already the default, so it is taken only after the whole list was
    // tried. In the fourth, a is valid and not the default, so it wins at once.
    for (auto &s : steps) {
        // NUD_NONE here means that the entry is left alone, not that it is put in that state.
        if (s.state_a != NUD_NONE)
            KASSERT(set_neighbour(f.d.dev, a, s.state_a) == 0, "%s", s.what);
        if (s.state_b != NUD_NONE)
            KASSERT(set_neighbour(f.d.dev, b, s.state_b) == 0, "%s", s.what);
        __be32 gw = output_to(ip4(198, 18, 7, 7)).gateway;
        KEXPECT(gw == s.chosen, "%s: %pI4", s.what, &gw);
        KEXPECT_EQ(main_tb->tb_default, s.remembered, "%s", s.what);
    }
    // A lookup through a given device makes no choice.
    struct flowi4 fl4 = {};
    fl4.daddr = ip4(198, 18, 7, 7);
    fl4.flowi4_oif = f.ifindex();
    // A choice would overwrite this 1; it has to survive, and the route has to use the first
    // gateway.
    main_tb->tb_default = 1;
    struct rtable *rt = __ip_route_output_key(&init_net, &fl4);
    KASSERT(!IS_ERR(rt));
    KEXPECT(rt->rt_gateway == a);
    KEXPECT_EQ(main_tb->tb_default, 1);
    ip_rt_put(rt);
    // Forget the choice, so that later lookups do not start from it.
    main_tb->tb_default = -1;
}

namespace {

int alias_addr(struct net_device *dev, __be32 addr)
{
    struct ifreq ifr = {};
    // The label with ":1" makes this a second address; the plain device name would address the
    // first one.
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s:1", dev->name);
    auto *sin = (struct sockaddr_in *)&ifr.ifr_addr;
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
    // devinet_ioctl copies from a user pointer while ifr lives on the kernel stack, so the guard
    // has to cover the call.
    kernel_ds_guard ds;
    return devinet_ioctl(&init_net, SIOCSIFADDR, as_user_ptr((void *)&ifr));
}

} // namespace

// Runs each packet through ip_route_input first, because fib_compute_spec_dst works from the route
// attached to the skb. The cases differ in whether the destination can serve as the reply's
// source: a broadcast address cannot, so the route back to the sender decides, or else the
// device's own address.
KTEST(ipv4_fib, reply_source_of_received_packets)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    KASSERT(alias_addr(f.d.dev, ip4(10, 61, 0, 2)) == 0);
    // Replies to 10.65.0.0/16 leave from the second address.
    KASSERT(f.add_route(ip4(10, 65, 0, 0), 16, ip4(10, 61, 0, 254), ip4(10, 61, 0, 2)) == 0);
    struct {
        const char *what;
        __be32 saddr, daddr;
        __be32 reply;
    } cases[] = {
        { "delivered here: its destination", ip4(10, 61, 0, 5), ip4(10, 61, 0, 2),
          ip4(10, 61, 0, 2) },
        { "broadcast from the link", ip4(10, 61, 0, 5), ip4(10, 61, 0, 255), ip4(10, 61, 0, 1) },
        { "broadcast from behind a gateway: the route's preferred source", ip4(10, 65, 1, 1),
          ip4(10, 61, 0, 255), ip4(10, 61, 0, 2) },
        { "broadcast from nowhere", 0, ip4(255, 255, 255, 255), ip4(10, 61, 0, 1) },
        { "broadcast from an unroutable source", ip4(198, 18, 0, 9), ip4(10, 61, 0, 255),
          ip4(10, 61, 0, 1) },
    };
    for (auto &k : cases) {
        ipv4_ktest::hdr h;
        h.saddr = k.saddr;
        h.daddr = k.daddr;
        struct sk_buff *skb = ipv4_ktest::build(f.d.dev, h, nullptr, 0);
        KASSERT(skb);
        // Success is expected even for the unroutable sender, since its packet is a broadcast.
        int err = ip_route_input(skb, k.daddr, k.saddr, 0, f.d.dev);
        KEXPECT_EQ(err, 0, "%s", k.what);
        if (!err) {
            rcu_read_lock();
            __be32 got = fib_compute_spec_dst(skb);
            rcu_read_unlock();
            KEXPECT(got == k.reply, "%s: %pI4", k.what, &got);
        }
        kfree_skb(skb);
    }
}
