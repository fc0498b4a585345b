// IPv6 source address selection: every usable address of the namespace is
// a candidate, and candidates are compared rule by rule (the default
// address selection rules) until one rule tells them apart.
#include <tovra/addrconf_saddr.h>
#include <tovra/addrconf.h>
#include <tovra/if_inet6.h>
#include <tovra/ipv6.h>
#include <tovra/netdevice.h>
#include <tovra/net_namespace.h>
#include <tovra/net_utils.h>
#include <tovra/rcupdate.h>
#include <tovra/printk.h>
#include <tovra/errno.h>

extern "C" {

// Picks a source address by walking the devices of a namespace and the addresses on each, keeping
// the best candidate seen so far. ipv6_dev_get_saddr scores each new candidate against that best
// in the order of these enum values, so their order is the priority and the first rule with
// unequal scores decides. ipv6_get_saddr_eval works a rule out once per address and stores the
// result, so the best is not evaluated afresh for each rival. It must be called with rising rule
// numbers, as a rule at or below the last one evaluated is answered from the stored results.
enum {
    IPV6_SADDR_RULE_INIT = 0,
    IPV6_SADDR_RULE_LOCAL,
    IPV6_SADDR_RULE_SCOPE,
    IPV6_SADDR_RULE_PREFERRED,
    IPV6_SADDR_RULE_HOA,
    IPV6_SADDR_RULE_OIF,
    IPV6_SADDR_RULE_LABEL,
    IPV6_SADDR_RULE_PRIVACY,
    IPV6_SADDR_RULE_ORCHID,
    IPV6_SADDR_RULE_PREFIX,
    IPV6_SADDR_RULE_MAX
};

} // extern "C"

// One slot of the comparison. Scope and prefix results are magnitudes, so they get their own
// fields; a single bit is enough for the other rules.
struct ipv6_saddr_score {
    int rule;                   // the last rule evaluated
    int addr_type;
    struct inet6_ifaddr *ifa;
    u32 scorebits;              // a bit per rule that gave a true result
    int scopedist;
    int matchlen;
};

struct ipv6_saddr_dst {
    const struct in6_addr *addr;
    int ifindex;
    int scope;
    int label;
    unsigned int prefs;
};

extern "C" {

// The number of leading bits a and b share.
static int ipv6_addr_diff(const struct in6_addr *a, const struct in6_addr *b)
{
    // Converting to host order puts the first address byte in the top bits, so the leading zeros
    // of the XOR are the shared bits. If word 0 matches and word 1 differs by 0x00010000, the
    // result is 32 + 15 = 47.
    for (int i = 0; i < 4; i++) {
        u32 x = ntohl(a->s6_addr32[i] ^ b->s6_addr32[i]);
        // Also keeps zero away from __builtin_clz, whose result is undefined for it.
        if (x)
            return i * 32 + __builtin_clz(x);
    }
    return 128;
}

// 2001:10::/28.
static bool ipv6_addr_orchid(const struct in6_addr *a)
{
    // The mask drops the low 4 bits of the first word: 2001:1f:: matches, 2001:20:: does not.
    return (a->s6_addr32[0] & htonl(0xfffffff0)) == htonl(0x20010010);
}

static int ipv6_get_saddr_eval(struct net *net, struct ipv6_saddr_score *score,
                        const struct ipv6_saddr_dst *dst, int i)
{
    // Already evaluated for this address, so the stored result is returned.
    if (i <= score->rule) {
        switch (i) {
        case IPV6_SADDR_RULE_SCOPE:
            return score->scopedist;
        case IPV6_SADDR_RULE_PREFIX:
            return score->matchlen;
        default:
            return !!(score->scorebits & (1u << i));
        }
    }
    struct inet6_ifaddr *ifa = score->ifa;
    int ret;
    switch (i) {
    case IPV6_SADDR_RULE_INIT:
        // An empty best scores 0 and loses to a real candidate here, so the later rules never
        // dereference a null ifa.
        ret = !!ifa;
        break;
    case IPV6_SADDR_RULE_LOCAL:
        ret = ipv6_addr_equal(&ifa->addr, dst->addr);
        break;
    case IPV6_SADDR_RULE_SCOPE: {
        // A scope too small for the destination ranks below every large enough one.
        int s = ipv6_addr_src_scope(score->addr_type);
        // For destination scope 14, a scope 14 address gets -14 and a scope 2 address 2 - 128 =
        // -126. For destination scope 2 they get -14 and -2, so the smallest sufficient scope
        // wins.
        ret = s >= dst->scope ? -s : s - 128;
        score->scopedist = ret;
        break;
    }
    case IPV6_SADDR_RULE_PREFERRED:
        // Mapped, v4-compatible and loopback addresses pass whatever their flags.
        ret = (score->addr_type & (ADDR6_MAPPED | ADDR6_COMPATV4 | ADDR6_LOOPBACK)) ||
              !(ifa->flags & (IFA6F_DEPRECATED | IFA6F_OPTIMISTIC));
        break;
    case IPV6_SADDR_RULE_HOA: {
        bool home = ifa->flags & IFA6F_HOMEADDRESS;
        bool coa = dst->prefs & IPV6_PREFER_SRC_COA;
        // Without the COA preference a home address scores 1; with it, the others do.
        ret = home != coa;
        break;
    }
    case IPV6_SADDR_RULE_OIF:
        ret = !dst->ifindex || dst->ifindex == ifa->idev->dev->ifindex;
        break;
    case IPV6_SADDR_RULE_LABEL:
        ret = ipv6_addr_label(net, &ifa->addr, score->addr_type, ifa->idev->dev->ifindex) ==
              (u32)dst->label;
        break;
    case IPV6_SADDR_RULE_PRIVACY: {
        // An explicit preference overrides the device setting, and TMP wins if both bits are set.
        bool preftmp = (dst->prefs & (IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_TMP))
                           ? (dst->prefs & IPV6_PREFER_SRC_TMP) != 0
                           : ifa->idev->cnf.use_tempaddr >= 2;
        ret = ((ifa->flags & IFA6F_TEMPORARY) != 0) == preftmp;
        break;
    }
    case IPV6_SADDR_RULE_ORCHID:
        ret = ipv6_addr_orchid(&ifa->addr) == ipv6_addr_orchid(dst->addr);
        break;
    case IPV6_SADDR_RULE_PREFIX:
        ret = ipv6_addr_diff(&ifa->addr, dst->addr);
        // Bits beyond the prefix don't count: 70 shared bits on a /64 score 64.
        if (ret > (int)ifa->prefix_len)
            ret = (int)ifa->prefix_len;
        score->matchlen = ret;
        break;
    default:
        ret = 0;
    }
    if (ret)
        score->scorebits |= 1u << i;
    score->rule = i;
    return ret;
}

} // extern "C"

// Returns 0 with the choice in *saddr, or -EADDRNOTAVAIL with *saddr untouched. dst_dev may be
// null; then no device is filtered out and the OIF rule is a tie.
extern "C" int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev,
                                  const struct in6_addr *daddr, unsigned int prefs,
                                  struct in6_addr *saddr)
{
    struct ipv6_saddr_score scores[2] = {};
    struct ipv6_saddr_score *score = &scores[0], *hiscore = &scores[1];
    int dst_type = __ipv6_addr_type(daddr);
    struct ipv6_saddr_dst dst;
    dst.addr = daddr;
    dst.ifindex = dst_dev ? dst_dev->ifindex : 0;
    dst.scope = ipv6_addr_src_scope(dst_type);
    dst.label = (int)ipv6_addr_label(net, daddr, dst_type, dst.ifindex);
    dst.prefs = prefs;
    // -1 means no rule evaluated yet, since 0 is already a rule.
    hiscore->rule = -1;
    hiscore->ifa = nullptr;
    // Multicast and link-local or narrower destinations accept only addresses of the given device,
    // if there is one.
    bool dev_only = ((dst_type & ADDR6_MULTICAST) || dst.scope <= IPV6_ADDR_SCOPE_LINKLOCAL) &&
                    dst.ifindex;

    rcu_read_lock();
    struct net_device *dev;
    for_each_netdev_rcu(net, dev) {
        if (dev_only && dev->ifindex != dst.ifindex)
            continue;
        struct inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        read_lock_bh(&idev->lock);
        list_for_each_entry(score->ifa, &idev->addr_list, if_list) {
            struct inet6_ifaddr *ifa = score->ifa;
            // Tentative addresses are skipped unless also optimistic; those compete but lose the
            // PREFERRED rule to an otherwise equal address.
            if ((ifa->flags & IFA6F_TENTATIVE) && !(ifa->flags & IFA6F_OPTIMISTIC))
                continue;
            score->addr_type = __ipv6_addr_type(&ifa->addr);
            if (unlikely(score->addr_type == (int)ADDR6_ANY ||
                         (score->addr_type & ADDR6_MULTICAST))) {
                if (net_msg_warn)
                    net_dbg_ratelimited("ADDRCONF: unspecified / multicast address "
                                        "assigned as unicast address on %s\n",
                                        dev->name);
                continue;
            }
            // The slot may still hold results of an earlier candidate or a displaced best, which
            // would be taken as this address's own.
            score->rule = -1;
            score->scorebits = 0;
            for (int i = 0; i < IPV6_SADDR_RULE_MAX; i++) {
                int minihiscore = ipv6_get_saddr_eval(net, hiscore, &dst, i);
                int miniscore = ipv6_get_saddr_eval(net, score, &dst, i);
                // The best stays. It also stays when all rules tie, so the first address found
                // wins.
                if (minihiscore > miniscore)
                    break;
                if (minihiscore < miniscore) {
                    if (hiscore->ifa)
                        in6_ifa_put(hiscore->ifa);
                    // The winner is used after the locks are dropped, so it needs its own
                    // reference; the displaced one gives its reference back.
                    in6_ifa_hold(score->ifa);
                    // Swapping the slots keeps the winner's stored results. The list walk steps
                    // through score->ifa, so the slot taken over must be pointed back at the
                    // current entry, or the walk would follow the old best.
                    struct ipv6_saddr_score *t = hiscore;
                    hiscore = score;
                    score = t;
                    // The walk goes on from the new best.
                    score->ifa = hiscore->ifa;
                    break;
                }
            }
        }
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();

    if (!hiscore->ifa)
        return -EADDRNOTAVAIL;
    *saddr = hiscore->ifa->addr;
    // Released only after the address has been copied out.
    in6_ifa_put(hiscore->ifa);
    return 0;
}
