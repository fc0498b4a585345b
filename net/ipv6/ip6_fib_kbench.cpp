// One IPv6 route lookup in a table of 1,000 prefixes (/48, /64 and /128
// routes of 2001:db8::/32, local routes through "lo"): the table-level
// plain lookup, which takes the table lock, walks the prefix tree, picks
// the route by device and takes a reference, and the reference's release.
#include <tovra/kbench.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/rtnetlink.h>
#include <tovra/byteorder.h>

namespace {

constexpr u32 bench_table = 250;
constexpr int nr_routes = 1000;

// The i-th prefix: 200 /48s, 700 /64s, 100 /128s spread over 2001:db8::/32.
struct in6_addr bench_prefix(int i, int *len)
{
    struct in6_addr a = {};
    a.s6_addr32[0] = htonl(0x20010db8);
    if (i < 200) {
        *len = 48;
        a.s6_addr32[1] = htonl((u32)i << 16);
    } else if (i < 900) {
        *len = 64;
        a.s6_addr32[1] = htonl((u32)(i * 7919) & 0xffffff);
    } else {
        *len = 128;
        a.s6_addr32[1] = htonl((u32)(i * 104729) & 0xffffff);
        a.s6_addr32[3] = htonl((u32)i);
    }
    return a;
}

struct fib6_table *bench_fill()
{
    static struct fib6_table *tb;
    if (tb)
        return tb;
    rtnl_lock();
    tb = fib6_new_table(&init_net, bench_table);
    for (int i = 0; tb && i < nr_routes; i++) {
        struct fib6_config cfg = {};
        cfg.fc_dst = bench_prefix(i, &cfg.fc_dst_len);
        cfg.fc_table = bench_table;
        cfg.fc_ifindex = init_net.loopback_dev->ifindex;
        cfg.fc_flags = RT6F_UP | RT6F_LOCAL;
        cfg.fc_nlinfo.nl_net = &init_net;
        (void)ip6_route_add(&cfg);      // a repeated prefix is refused, harmlessly
    }
    rtnl_unlock();
    return tb;
}

} // namespace

KBENCH(fib6_lookup_1000_routes)
{
    struct fib6_table *tb = bench_fill();
    if (!tb)
        return;
    struct flowi6 fl6 = {};
    for (unsigned long i = 0; i < n; i++) {
        int len;
        // An address inside the i-th prefix, its low bits varied.
        fl6.daddr = bench_prefix((int)(i % nr_routes), &len);
        if (len < 128)
            fl6.daddr.s6_addr32[3] = htonl((u32)(i & 0x3f));
        struct rt6_info *rt = ip6_pol_route_lookup(&init_net, tb, &fl6, 0);
        dst_release(&rt->dst);
    }
}
