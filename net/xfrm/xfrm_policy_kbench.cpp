// One output policy lookup in a database of 1,000 policies: 800 exact
// host-to-host ones (hashed) and 200 inexact /24 ones of lower priority,
// flows cycling through the exact ones (so both the chain and the inexact
// list are searched), with the reference taken and dropped.
#include <tovra/kbench.h>
#include <tovra/net/xfrm.h>
#include <tovra/string.h>
#include <tovra/byteorder.h>

namespace {

constexpr int nr_exact = 800;
constexpr int nr_inexact = 200;

__be32 exact_daddr(int i)
{
    return htonl(0x0a000000 | (u32)((i * 7919) & 0xffffff));
}

bool bench_fill()
{
    static int filled;      // 1 done, -1 failed
    if (filled)
        return filled > 0;
    filled = -1;
    struct net *net = &init_net;
    for (int i = 0; i < nr_exact + nr_inexact; i++) {
        struct xfrm_policy *xp = xfrm_policy_alloc(net, GFP_KERNEL);
        if (!xp)
            return false;
        xp->family = xp->selector.family = AF_INET;
        xp->selector.saddr.a4 = htonl(0xc6336401);          // 198.51.100.1
        if (i < nr_exact) {
            xp->selector.daddr.a4 = exact_daddr(i);
            xp->selector.prefixlen_d = 32;
            xp->selector.prefixlen_s = 32;
            xp->priority = 100;
        } else {
            xp->selector.daddr.a4 = htonl(0xac100000 | (u32)(i - nr_exact) << 8);
            xp->selector.prefixlen_d = 24;
            xp->priority = 200;
        }
        int err = xfrm_policy_insert(XFRM_POLICY_OUT, xp, 0);
        if (err)
            xp->walk.dead = 1;
        xfrm_pol_put(xp);
        if (err)
            return false;
    }
    flush_work(&net->xfrm.policy_hash_work);
    filled = 1;
    return true;
}

} // namespace

KBENCH(xfrm_policy_lookup_1000_policies)
{
    if (!bench_fill())
        return;
    struct flowi fl;
    memset(&fl, 0, sizeof(fl));
    fl.u.ip4.saddr = htonl(0xc6336401);
    fl.flowi_proto = IPPROTO_UDP;
    for (unsigned long i = 0; i < n; i++) {
        fl.u.ip4.daddr = exact_daddr((int)(i % nr_exact));
        struct xfrm_policy *xp = __xfrm_policy_lookup(&init_net, &fl, AF_INET, XFRM_POLICY_OUT);
        if (!IS_ERR_OR_NULL(xp))
            xfrm_pol_put(xp);
    }
}
