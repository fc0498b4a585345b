// One route lookup in a table of 1,000 prefixes (/16, /24 and /32 routes of
// 10/8, all local routes through "lo" sharing one route information): the
// trie walk, the leaf's check and the result, without a reference.
#include <tovra/kbench.h>
#include <tovra/ip_fib.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/rtnetlink.h>
#include <tovra/byteorder.h>
#include <tovra/flow.h>

namespace {

constexpr u32 bench_table = 250;
constexpr int nr_routes = 1000;

// The i-th prefix: 200 /16s, 700 /24s, 100 /32s spread over 10/8.
u32 bench_prefix(int i, u8 *len)
{
    if (i < 200) {
        *len = 16;
        return 0x0a000000 | (u32)i << 16;
    }
    if (i < 900) {
        *len = 24;
        return 0x0a000000 | (u32)((i * 7919) & 0xffff) << 8;
    }
    *len = 32;
    return 0x0a000000 | (u32)((i * 104729) & 0xffffff);
}

struct fib_table *bench_fill()
{
    static struct fib_table *tb;
    if (tb)
        return tb;
    rtnl_lock();
    tb = fib_new_table(&init_net, bench_table);
    for (int i = 0; tb && i < nr_routes; i++) {
        struct fib_config cfg = {};
        u8 len;
        cfg.fc_dst = htonl(bench_prefix(i, &len));
        cfg.fc_dst_len = len;
        cfg.fc_type = RTN_LOCAL;
        cfg.fc_scope = RT_SCOPE_HOST;
        cfg.fc_table = bench_table;
        cfg.fc_oif = init_net.loopback_dev->ifindex;
        cfg.fc_nlflags = NLM_F_CREATE;
        cfg.fc_nlinfo.nl_net = &init_net;
        (void)fib_table_insert(tb, &cfg);    // a repeated prefix is refused, harmlessly
    }
    rtnl_unlock();
    return tb;
}

} // namespace

KBENCH(fib_lookup_1000_routes)
{
    struct fib_table *tb = bench_fill();
    if (!tb)
        return;
    struct flowi4 fl4 = {};
    struct fib_result res;
    rcu_read_lock();
    for (unsigned long i = 0; i < n; i++) {
        u8 len;
        // An address inside the i-th prefix, its low bits varied.
        fl4.daddr = htonl(bench_prefix((int)(i % nr_routes), &len) | (u32)(i & 0x3f));
        (void)fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF);
    }
    rcu_read_unlock();
}
