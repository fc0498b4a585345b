// Routing-netlink side of IPv6 address configuration: address messages
// (new, delete, get, dumps, notifications), the IPv6 link attributes and
// link messages, prefix messages, and netconf messages of the settings.
#include <tovra/addrconf.h>
#include <tovra/if_inet6.h>
#include <tovra/ipv6.h>
#include <tovra/netdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/netlink.h>
#include <tovra/neighbour.h>
#include <tovra/ndisc.h>
#include <tovra/addrconf_dad.h>
#include <tovra/mcast6.h>
#include <tovra/anycast6.h>
#include <tovra/slab.h>
#include <tovra/rcupdate.h>
#include <tovra/jiffies.h>
#include <tovra/export.h>
#include <tovra/bug.h>
#include <tovra/sock.h>
#include <tovra/snmp.h>
#include <tovra/string.h>
#include <tovra/net_namespace.h>
#include <uapi/tovra/if_addr.h>
#include <uapi/tovra/if_link.h>
#include <uapi/tovra/netconf.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/in6.h>
#include "addrconf_internal.h"

using namespace addrconf;

namespace addrconf {

// Converts a tick stamp to hundredths of a second counted from INITIAL_JIFFIES, the value the tick
// counter starts at. With HZ at 250, a stamp 500 ticks after the start gives 500 * 100 / 250 =
// 200, that is two seconds. The address stamps and the link's cache information both go through
// here, so they share one time base.
u32 cstamp_delta(unsigned long stamp)
{
    return (u32)(stamp - INITIAL_JIFFIES) * 100 / HZ;
}

} // namespace addrconf

namespace {

// Builds one message with fill into a buffer of size and sends it to group;
// a failure is recorded on the group. Any context: no sleeping allocation.
template <typename F> void notify_group(struct net *net, size_t size, u32 group, F fill)
{
    // Preset for the case where the allocation fails and fill never runs: the group then gets
    // -ENOBUFS, which tells listeners that they missed a message.
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(size, GFP_ATOMIC);
    if (skb) {
        err = fill(skb);
        if (err < 0) {
            // The size estimate is wrong.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            // rtnl_notify takes over the buffer, so there is nothing to free after it, and the
            // return keeps the success path away from the error report below.
            rtnl_notify(skb, net, 0, group, nullptr, GFP_ATOMIC);
            return;
        }
    }
    rtnl_set_sk_err(net, group, err);
}

} // namespace

// ---- Address messages -------------------------------------------------------------------

extern "C" {

// For NLA_UNSPEC entries len is the least payload accepted. That is what lets extract_addr hand
// out 16-byte addresses and inet6_rtm_newaddr read a whole ifa_cacheinfo without checking lengths
// again. A new attribute that a handler reads needs its length here too.
extern const struct nla_policy ifa_ipv6_policy[IFA_MAX + 1] = {
    [IFA_UNSPEC] = {},
    [IFA_ADDRESS] = { .type = NLA_UNSPEC, .len = sizeof(struct in6_addr) },
    [IFA_LOCAL] = { .type = NLA_UNSPEC, .len = sizeof(struct in6_addr) },
    [IFA_LABEL] = {},
    [IFA_BROADCAST] = {},
    [IFA_ANYCAST] = {},
    [IFA_CACHEINFO] = { .type = NLA_UNSPEC, .len = sizeof(struct ifa_cacheinfo) },
    [IFA_MULTICAST] = {},
    [IFA_FLAGS] = { .type = NLA_U32, .len = 0 },
};

} // extern "C"

namespace {

// Payload size for the largest unicast message, the one with a peer, where both IFA_LOCAL and
// IFA_ADDRESS are present. inet6_fill_ifaddr has to stay within it: an attribute added there must
// be added here, or the fill fails with -EMSGSIZE and sets off the warnings in notify_group and
// inet6_rtm_getaddr.
size_t inet6_ifaddr_msgsize(void)
{
    return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(16) /* IFA_LOCAL */
           + nla_total_size(16)                                         /* IFA_ADDRESS */
           + nla_total_size(sizeof(struct ifa_cacheinfo)) + nla_total_size(4); /* IFA_FLAGS */
}
// Header 8, two addresses of 4 + 16 each, cache information 4 + 16, flags 4 + 4, and the 16-byte
// netlink header: 8 + 20 + 20 + 20 + 8 + 16 = 92.
static_assert(NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + 20 + 20 + 20 + 8 + NLMSG_HDRLEN == 92);

// Maps the scope bits of an address to a routing scope. The tests run from the narrowest scope
// outwards and the first match wins; a value with none of the three bits is reported as universe.
u8 rt_scope(int ifa_scope)
{
    if (ifa_scope & ADDR6_LOOPBACK)
        return RT_SCOPE_HOST;
    if (ifa_scope & ADDR6_LINKLOCAL)
        return RT_SCOPE_LINK;
    if (ifa_scope & ADDR6_SITELOCAL)
        return RT_SCOPE_SITE;
    return RT_SCOPE_UNIVERSE;
}

// Shared by the unicast, multicast and anycast messages. The stamps are given in ticks and
// converted here, while the lifetimes are written as the caller passes them. Returns nonzero when
// the attribute does not fit, so it can be chained with nla_put calls.
int put_cacheinfo(struct sk_buff *skb, unsigned long cstamp, unsigned long tstamp, u32 preferred,
                  u32 valid)
{
    struct ifa_cacheinfo ci;
    ci.cstamp = cstamp_delta(cstamp);
    ci.tstamp = cstamp_delta(tstamp);
    ci.ifa_prefered = preferred;
    ci.ifa_valid = valid;
    return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

// Fills each field of the fixed header, since the reserved space may hold old buffer contents. The
// flags field is only eight bits wide, so higher flag bits are lost here; unicast messages carry
// the full 32-bit value in IFA_FLAGS as well.
void put_ifaddrmsg(struct nlmsghdr *nlh, u8 prefixlen, u8 flags, u8 scope, int ifindex)
{
    auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
    ifm->ifa_family = AF_INET6;
    ifm->ifa_prefixlen = prefixlen;
    ifm->ifa_flags = flags;
    ifm->ifa_scope = scope;
    ifm->ifa_index = (u32)ifindex;
}

} // namespace

// Appends one address message to skb. Returns a negative value if it does not fit, with skb cut
// back to its former length, and otherwise the result of nlmsg_end. The callers test only for a
// negative result. The notification, the single reply and the dump all use it, differing in
// portid, seq, event and flags.
extern "C" int inet6_fill_ifaddr(struct sk_buff *skb, struct inet6_ifaddr *ifa, u32 portid,
                                 u32 seq, int event, unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifaddrmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    put_ifaddrmsg(nlh, (u8)ifa->prefix_len, (u8)ifa->flags, rt_scope(ifa->scope),
                  ifa->idev->dev->ifindex);

    // Lifetimes are stored as they were at tstamp, so the time passed since then is taken off for
    // the reader. With preferred 100, valid 200 and a stamp 30 seconds old, 70 and 170 are
    // reported; at 150 seconds it is 0 and 50. The stored values themselves are not changed.
    u32 preferred, valid;
    if (!((ifa->flags & IFA6F_PERMANENT) && ifa->prefered_lft == LIFETIME6_INFINITE)) {
        preferred = ifa->prefered_lft;
        valid = ifa->valid_lft;
        if (preferred != LIFETIME6_INFINITE) {
            unsigned long tval = (jiffies - ifa->tstamp) / HZ;
            // The comparison comes before the subtraction because both are unsigned: 10 - 30 would
            // wrap to a huge lifetime instead of stopping at 0. The same holds for valid below.
            preferred = preferred > tval ? preferred - (u32)tval : 0;
            if (valid != LIFETIME6_INFINITE)
                valid = valid > tval ? valid - (u32)tval : 0;
        }
    } else {
        // A permanent address with an infinite preferred lifetime does not age, so both lifetimes
        // go out as infinite whatever the stamp says.
        preferred = LIFETIME6_INFINITE;
        valid = LIFETIME6_INFINITE;
    }
    // With a peer, IFA_LOCAL is the interface's own address and IFA_ADDRESS the far end; without
    // one, IFA_ADDRESS is the own address and IFA_LOCAL is left out. extract_addr reads requests
    // by the same convention.
    bool peer = !ipv6_addr_any(&ifa->peer_addr);
    if ((peer && (nla_put(skb, IFA_LOCAL, 16, &ifa->addr) ||
                  nla_put(skb, IFA_ADDRESS, 16, &ifa->peer_addr))) ||
        (!peer && nla_put(skb, IFA_ADDRESS, 16, &ifa->addr)) ||
        put_cacheinfo(skb, ifa->cstamp, ifa->tstamp, preferred, valid) ||
        nla_put_u32(skb, IFA_FLAGS, ifa->flags)) {
        // Removes the half-written message. In a dump the buffer may already hold complete
        // messages, which must still go out intact.
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}
EXPORT_SYMBOL(inet6_fill_ifaddr);

namespace addrconf {

// Port and sequence number are 0 because the message answers no request; event becomes the message
// type. The lambda may capture by reference since notify_group runs it before returning. The
// caller must keep ifa alive for the length of the call.
void inet6_ifa_notify(int event, struct inet6_ifaddr *ifa)
{
    notify_group(dev_net(ifa->idev->dev), inet6_ifaddr_msgsize(), RTNLGRP_IPV6_IFADDR,
                 [&](struct sk_buff *skb) { return inet6_fill_ifaddr(skb, ifa, 0, 0, event, 0); });
}

} // namespace addrconf

namespace {

extern "C" {
// The address of a request and its peer (null when none or the same).
static const struct in6_addr *extract_addr(struct nlattr *addr, struct nlattr *local,
                                           const struct in6_addr **peer)
{
    // IFA_LOCAL wins whenever it is present. ADDRESS=A alone gives A without a peer; LOCAL=L alone
    // gives L; both with A equal to L gives L without a peer; both and different gives L with peer
    // A. With neither, the result is null and the callers answer -EINVAL. The pointers lead into
    // the request itself, so they last only as long as it does.
    const struct in6_addr *pfx = nullptr;
    *peer = nullptr;
    if (addr)
        pfx = (const struct in6_addr *)nla_data(addr);
    if (local) {
        if (pfx && !ipv6_addr_equal(pfx, (const struct in6_addr *)nla_data(local)))
            *peer = pfx;
        pfx = (const struct in6_addr *)nla_data(local);
    }
    return pfx;
}
}

// Header and attributes of an address request; tb filled.
int parse_ifaddr(struct nlmsghdr *nlh, struct nlattr **tb)
{
    // The callers read the ifaddrmsg right after this returns, so a message too short to hold one
    // has to be refused here.
    if (nlmsg_len(nlh) < (int)sizeof(struct ifaddrmsg))
        return -EINVAL;
    return nlmsg_parse(nlh, sizeof(struct ifaddrmsg), tb, IFA_MAX, ifa_ipv6_policy);
}

} // namespace

// Adds an address, or changes one that the device already has. Whether it exists is decided by a
// lookup on the named device; the request flags matter only when it does. The peer and the prefix
// length are used only for a new address.
extern "C" int inet6_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[IFA_MAX + 1];
    int err = parse_ifaddr(nlh, tb);
    if (err < 0)
        return err;
    auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
    const struct in6_addr *peer;
    const struct in6_addr *pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
    if (!pfx)
        return -EINVAL;
    // Checked before the address is looked up, so that the modify path
    // never meets a length the record cannot hold.
    if (ifm->ifa_prefixlen > 128)
        return -EINVAL;

    // Without IFA_CACHEINFO the address never expires. An infinite value is a legal lifetime in
    // the attribute too, so the two cases look alike from here on.
    u32 preferred_lft = LIFETIME6_INFINITE, valid_lft = LIFETIME6_INFINITE;
    if (tb[IFA_CACHEINFO]) {
        auto *ci = (const struct ifa_cacheinfo *)nla_data(tb[IFA_CACHEINFO]);
        valid_lft = ci->ifa_valid;
        preferred_lft = ci->ifa_prefered;
    }
    // __dev_get_by_index takes no reference, so there is none to drop on the returns below.
    struct net_device *dev = __dev_get_by_index(net, (int)ifm->ifa_index);
    if (!dev)
        return -ENODEV;
    // The attribute takes the place of the header's flags and is not merged with them, because the
    // header can hold only the low eight bits.
    u32 ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
    // Limits a request to the four flags a user may choose. State bits such as IFA6F_PERMANENT or
    // IFA6F_TENTATIVE are dropped without an error, so a sender cannot set them by this route.
    ifa_flags &= IFA6F_NODAD | IFA6F_HOMEADDRESS | IFA6F_MANAGETEMPADDR | IFA6F_NOPREFIXROUTE;

    // A hit comes with a reference that must be given back below. A miss returns null and holds
    // nothing, so the add path can return directly.
    struct inet6_ifaddr *ifa = ipv6_get_ifaddr(net, pfx, dev, 1);
    if (!ifa)
        return inet6_addr_add(net, (int)ifm->ifa_index, pfx, peer, ifm->ifa_prefixlen, ifa_flags,
                              preferred_lft, valid_lft);
    // An existing address is changed only with NLM_F_REPLACE set and NLM_F_EXCL clear. REPLACE
    // together with EXCL, or neither of them, gives -EEXIST.
    if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
        err = -EEXIST;
    else
        err = inet6_addr_modify(ifa, ifa_flags, preferred_lft, valid_lft);
    // Reached for both the refusal and the modification, so the reference from the lookup is
    // dropped exactly once.
    in6_ifa_put(ifa);
    return err;
}

// Works out which address is meant and leaves the rest to inet6_addr_del, including the search for
// the device and the address. The prefix length goes along as part of what identifies the address.
extern "C" int inet6_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[IFA_MAX + 1];
    int err = parse_ifaddr(nlh, tb);
    if (err < 0)
        return err;
    auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
    const struct in6_addr *peer;
    const struct in6_addr *pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
    if (!pfx)
        return -EINVAL;
    return inet6_addr_del(net, (int)ifm->ifa_index, pfx, ifm->ifa_prefixlen);
}

// Answers a request for one address with a single RTM_NEWADDR message to the sender. The reply
// repeats the request's sequence number and port, by which the sender matches it to the question.
extern "C" int inet6_rtm_getaddr(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(in_skb->sk);
    struct nlattr *tb[IFA_MAX + 1];
    int err = parse_ifaddr(nlh, tb);
    if (err < 0)
        return err;
    auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
    const struct in6_addr *peer;
    const struct in6_addr *addr = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
    if (!addr)
        return -EINVAL;
    // Index 0 means that the request names no device; the lookup then gets a null device.
    struct net_device *dev = ifm->ifa_index ? __dev_get_by_index(net, (int)ifm->ifa_index) : nullptr;
    struct inet6_ifaddr *ifa = ipv6_get_ifaddr(net, addr, dev, 1);
    if (!ifa)
        return -EADDRNOTAVAIL;
    // May sleep, unlike the allocation in notify_group, as this runs for a user's request. The
    // reference to ifa keeps the address alive meanwhile, so it must be dropped on the failure
    // path too.
    struct sk_buff *skb = nlmsg_new(inet6_ifaddr_msgsize(), GFP_KERNEL);
    if (!skb) {
        in6_ifa_put(ifa);
        return -ENOBUFS;
    }
    err = inet6_fill_ifaddr(skb, ifa, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWADDR, 0);
    // The message now holds copies of the values, so the address can be released before the result
    // is looked at; one put serves success and failure.
    in6_ifa_put(ifa);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    // rtnl_unicast takes over the buffer whatever it returns, so it must not be freed here.
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// ---- Dumps ----------------------------------------------------------------------------------

namespace {

// Selects which of an interface's three lists a dump walks; the resume logic in inet6_dump_addr is
// the same for all of them.
enum class addr_kind { unicast, multicast, anycast };

// One group of an interface in a multicast dump.
int inet6_fill_ifmcaddr(struct sk_buff *skb, int ifindex, const struct ifmcaddr6 *mc, u32 portid,
                        u32 seq)
{
    struct nlmsghdr *nlh =
        nlmsg_put(skb, portid, seq, RTM_GETMULTICAST, sizeof(struct ifaddrmsg), NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    // Only site scope is told apart here; other scopes go out as universe, unlike the four-way
    // mapping of rt_scope for unicast addresses.
    u8 scope = (ipv6_addr_scope(&mc->mca_addr) & ADDR6_SITELOCAL) ? RT_SCOPE_SITE
                                                                    : RT_SCOPE_UNIVERSE;
    // A group has no prefix length, flags or lifetimes of its own, so it is described as a
    // permanent 128-bit entry with infinite lifetimes.
    put_ifaddrmsg(nlh, 128, IFA6F_PERMANENT, scope, ifindex);
    if (nla_put(skb, IFA_MULTICAST, 16, &mc->mca_addr) ||
        put_cacheinfo(skb, mc->mca_cstamp, mc->mca_tstamp, LIFETIME6_INFINITE,
                      LIFETIME6_INFINITE)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

// Anycast counterpart of inet6_fill_ifmcaddr, with the same fixed prefix length, flags and
// lifetimes and the same undoing of a message that does not fit.
int inet6_fill_ifacaddr(struct sk_buff *skb, int ifindex, const struct ifacaddr6 *ac, u32 portid,
                        u32 seq)
{
    struct nlmsghdr *nlh =
        nlmsg_put(skb, portid, seq, RTM_GETANYCAST, sizeof(struct ifaddrmsg), NLM_F_MULTI);
    if (!nlh)
        return -EMSGSIZE;
    u8 scope = (ipv6_addr_scope(&ac->aca_addr) & ADDR6_SITELOCAL) ? RT_SCOPE_SITE
                                                                    : RT_SCOPE_UNIVERSE;
    put_ifaddrmsg(nlh, 128, IFA6F_PERMANENT, scope, ifindex);
    if (nla_put(skb, IFA_ANYCAST, 16, &ac->aca_addr) ||
        put_cacheinfo(skb, ac->aca_cstamp, ac->aca_tstamp, LIFETIME6_INFINITE,
                      LIFETIME6_INFINITE)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

// Combines the counter of IPv6 address changes with that of device changes, so a step in either
// one alone gives a new value: 5 ^ 3 is 6, and after an address change 6 ^ 3 is 5.
// nl_dump_check_consistent compares the values of successive calls and marks the messages of a
// dump during which something changed.
unsigned int dump_seq(struct net *net)
{
    return (unsigned int)atomic_read(&net->ipv6.dev_addr_genid) ^ net->dev_base_seq;
}

// One device's entries from position s_ip_idx; interface read lock held.
// -1 when the buffer filled (*ip_idx is where to go on).
int dump_dev_addrs(struct sk_buff *skb, struct netlink_callback *cb, struct inet6_dev *idev,
                   addr_kind kind, int s_ip_idx, int *ip_idx)
{
    // Counts skipped entries as well as written ones, so it is a position in the list. When an
    // entry does not fit, the loop is left before the increment and idx names that entry, which is
    // then the first one tried in the next call.
    int idx = 0;
    int err = 0;
    if (kind == addr_kind::unicast) {
        struct inet6_ifaddr *ifa;
        list_for_each_entry(ifa, &idev->addr_list, if_list) {
            if (idx < s_ip_idx) {
                idx++;
                continue;
            }
            // The next message header will start at the current tail, so its address is noted
            // before the fill. It is used only after a successful fill, since a failed one removes
            // the message again.
            auto *nlh = (struct nlmsghdr *)skb_tail_pointer(skb);
            err = inet6_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                    RTM_NEWADDR, NLM_F_MULTI);
            if (err < 0)
                break;
            nl_dump_check_consistent(cb, nlh);
            idx++;
        }
    }
    if (kind == addr_kind::multicast) {
        // A continue still runs the idx++ in the loop header, and a break does not. Skipped groups
        // are therefore counted, while the group that did not fit is not.
        for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next, idx++) {
            if (idx < s_ip_idx)
                continue;
            err = inet6_fill_ifmcaddr(skb, idev->dev->ifindex, mc, NETLINK_CB(cb->skb).portid,
                                      cb->nlh->nlmsg_seq);
            if (err < 0)
                break;
        }
    }
    if (kind == addr_kind::anycast) {
        for (struct ifacaddr6 *ac = idev->ac_list; ac; ac = ac->aca_next, idx++) {
            if (idx < s_ip_idx)
                continue;
            err = inet6_fill_ifacaddr(skb, idev->dev->ifindex, ac, NETLINK_CB(cb->skb).portid,
                                      cb->nlh->nlmsg_seq);
            if (err < 0)
                break;
        }
    }
    *ip_idx = idx;
    return err < 0 ? -1 : 0;
}

extern "C" {
// Resume point: cb->args[0] bucket, [1] device position, [2] entry position.
static int inet6_dump_addr(struct sk_buff *skb, struct netlink_callback *cb, addr_kind kind)
{
    struct net *net = sock_net(skb->sk);
    // For example, args 3, 2, 5 resume in bucket 3: devices 0 and 1 are passed over, device 2
    // starts at its entry 5, and device 3 and all later ones start at entry 0.
    int s_h = (int)cb->args[0];
    int s_idx = (int)cb->args[1];
    int s_ip_idx = (int)cb->args[2];
    int h, idx = 0, ip_idx = 0;

    rcu_read_lock();
    // Must be set before the first message is written, because nl_dump_check_consistent reads it
    // for each unicast entry.
    cb->seq = dump_seq(net);
    // The device position belongs to the first bucket only; without the reset in the loop header,
    // later buckets would lose their first devices.
    for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        struct net_device *dev;
        hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
            if (idx < s_idx)
                goto cont;
            // The saved entry position belongs to the one device where the last call stopped. Past
            // it, in the same bucket or a later one, the lists start from the beginning.
            if (h > s_h || idx > s_idx)
                s_ip_idx = 0;
            ip_idx = 0;
            {
                // The inner block ends the scope of idev before the cont label, as C++ allows no
                // goto past an initialization into its scope.
                struct inet6_dev *idev = __in6_dev_get(dev);
                if (!idev)
                    goto cont;
                // Keeps the lists from changing while they are walked. The lock is released before
                // the result is looked at, so the jump to done leaves nothing locked.
                read_lock_bh(&idev->lock);
                int full = dump_dev_addrs(skb, cb, idev, kind, s_ip_idx, &ip_idx);
                read_unlock_bh(&idev->lock);
                if (full)
                    goto done;
            }
        cont:
            idx++;
        }
    }
done:
    rcu_read_unlock();
    // After an early stop h and idx name the device that was not finished, because the goto skips
    // both increments. After a full walk h is NETDEV_HASHENTRIES; the next call then writes
    // nothing, and its length of 0 ends the dump.
    cb->args[0] = h;
    cb->args[1] = idx;
    cb->args[2] = ip_idx;
    return (int)skb->len;
}
}

} // namespace

extern "C" int inet6_dump_ifaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
    return inet6_dump_addr(skb, cb, addr_kind::unicast);
}

extern "C" int inet6_dump_ifmcaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
    return inet6_dump_addr(skb, cb, addr_kind::multicast);
}

extern "C" int inet6_dump_ifacaddr(struct sk_buff *skb, struct netlink_callback *cb)
{
    return inet6_dump_addr(skb, cb, addr_kind::anycast);
}

// ---- Link attributes and link messages ----------------------------------------------------

namespace {

// Whole milliseconds per tick, for example 4 with HZ at 250.
constexpr int TICKS_TO_MS = 1000 / HZ;

// A tick count written through a seconds file may be up to INT_MAX ticks;
// in milliseconds it no longer fits and is reported at the limit.
__s32 ticks_to_ms(int ticks)
{
    // Multiplied in 64 bits so that the product can be compared with the limits. With 4 ms per
    // tick, 1500 ticks become 6000, while INT_MAX ticks would be 8589934588 and are reported as
    // INT_MAX.
    long long ms = (long long)ticks * TICKS_TO_MS;
    if (ms > INT_MAX)
        return INT_MAX;
    if (ms < INT_MIN)
        return INT_MIN;
    return (__s32)ms;
}

// Lays the settings out as an array in which the DEVCONF_ constant is the index, so a reader finds
// a value by position. Intervals kept in ticks go through ticks_to_ms; the other values are copied
// as they are. A new setting needs its line here, or it is reported as 0.
void ipv6_store_devconf(const struct ipv6_devconf *cnf, __s32 *array, int bytes)
{
    // The assignments below write at fixed indexes up to DEVCONF_MAX, so a smaller buffer would be
    // overrun.
    BUG_ON(bytes < (int)(DEVCONF_MAX * 4));
    // The space comes from nla_reserve, which does not clear the payload. Without this, an index
    // that gets no value below would send old kernel memory to the user.
    memset(array, 0, (size_t)bytes);
    array[DEVCONF_FORWARDING] = cnf->forwarding;
    array[DEVCONF_HOPLIMIT] = cnf->hop_limit;
    array[DEVCONF_MTU6] = cnf->mtu6;
    array[DEVCONF_ACCEPT_RA] = cnf->accept_ra;
    array[DEVCONF_ACCEPT_REDIRECTS] = cnf->accept_redirects;
    array[DEVCONF_AUTOCONF] = cnf->autoconf;
    array[DEVCONF_DAD_TRANSMITS] = cnf->dad_transmits;
    array[DEVCONF_RTR_SOLICITS] = cnf->rtr_solicits;
    array[DEVCONF_RTR_SOLICIT_INTERVAL] = ticks_to_ms(cnf->rtr_solicit_interval);
    array[DEVCONF_RTR_SOLICIT_DELAY] = ticks_to_ms(cnf->rtr_solicit_delay);
    array[DEVCONF_FORCE_MLD_VERSION] = cnf->force_mld_version;
    array[DEVCONF_MLDV1_UNSOLICITED_REPORT_INTERVAL] =
        ticks_to_ms(cnf->mldv1_unsolicited_report_interval);
    array[DEVCONF_MLDV2_UNSOLICITED_REPORT_INTERVAL] =
        ticks_to_ms(cnf->mldv2_unsolicited_report_interval);
    array[DEVCONF_USE_TEMPADDR] = cnf->use_tempaddr;
    array[DEVCONF_TEMP_VALID_LFT] = cnf->temp_valid_lft;
    array[DEVCONF_TEMP_PREFERED_LFT] = cnf->temp_prefered_lft;
    array[DEVCONF_REGEN_MAX_RETRY] = cnf->regen_max_retry;
    array[DEVCONF_MAX_DESYNC_FACTOR] = cnf->max_desync_factor;
    array[DEVCONF_MAX_ADDRESSES] = cnf->max_addresses;
    array[DEVCONF_ACCEPT_RA_DEFRTR] = cnf->accept_ra_defrtr;
    array[DEVCONF_ACCEPT_RA_PINFO] = cnf->accept_ra_pinfo;
    array[DEVCONF_ACCEPT_RA_RTR_PREF] = cnf->accept_ra_rtr_pref;
    array[DEVCONF_RTR_PROBE_INTERVAL] = ticks_to_ms(cnf->rtr_probe_interval);
    array[DEVCONF_ACCEPT_RA_RT_INFO_MAX_PLEN] = cnf->accept_ra_rt_info_max_plen;
    array[DEVCONF_PROXY_NDP] = cnf->proxy_ndp;
    array[DEVCONF_ACCEPT_SOURCE_ROUTE] = cnf->accept_source_route;
    array[DEVCONF_OPTIMISTIC_DAD] = cnf->optimistic_dad;
    array[DEVCONF_MC_FORWARDING] = cnf->mc_forwarding;
    array[DEVCONF_DISABLE_IPV6] = cnf->disable_ipv6;
    array[DEVCONF_ACCEPT_DAD] = cnf->accept_dad;
    array[DEVCONF_FORCE_TLLAO] = cnf->force_tllao;
    array[DEVCONF_NDISC_NOTIFY] = cnf->ndisc_notify;
    array[DEVCONF_SUPPRESS_FRAG_NDISC] = cnf->suppress_frag_ndisc;
}

// Attribute sizes the compiler can check.
constexpr size_t attr_size(size_t payload)
{
    // Header plus payload, rounded up to a multiple of 4: a payload of 16 takes 4 + 16 = 20 bytes,
    // and one of 6 takes 4 + 6 = 10, padded to 12.
    return NLA_ALIGN(NLA_HDRLEN + payload);
}

// Must list the same attributes as inet6_fill_ifla6_attrs. It also serves as the size hint for
// general link messages, through inet6_get_link_af_size.
constexpr size_t inet6_ifla6_size()
{
    return attr_size(4)                                /* IFLA_INET6_FLAGS */
           + attr_size(sizeof(struct ifla_cacheinfo)) + attr_size(DEVCONF_MAX * 4) +
           attr_size(__IPSTATS_MIB_MAX * 8) + attr_size(__ICMP6_MIB_MAX * 8) +
           attr_size(sizeof(struct in6_addr));
}
// Flags 8, cache information 20 and token 20 make 48; the remaining 480 are the settings array and
// the two counter tables with their headers. Adding a setting or a counter changes the sum and
// stops the build here until the figure is revised.
static_assert(inet6_ifla6_size() == 528);

// The last term wraps the whole set of IPv6 attributes in one more header, that of the
// IFLA_PROTINFO nest. The address is counted at MAX_ADDR_LEN, so the figure is an upper bound for
// devices with shorter addresses.
constexpr size_t inet6_if_nlmsg_size()
{
    return NLMSG_ALIGN(sizeof(struct ifinfomsg)) + attr_size(IFNAMSIZ) +
           attr_size(MAX_ADDR_LEN) + attr_size(4) /* IFLA_MTU */
           + attr_size(4)                               /* IFLA_LINK */
           + attr_size(inet6_ifla6_size());
}
// 16 for ifinfomsg, 20 for the name, 36 for the address, 8 each for MTU and link, 4 + 528 for the
// nest, and 16 for the netlink header: 636.
static_assert(inet6_if_nlmsg_size() + NLMSG_HDRLEN == 636);

// Writes both counter tables straight into space already reserved in the message. Slot 0 of each
// holds the number of slots, so the counters start at 1. Both tables are cleared first, so an
// interface without counters sends zeros and not old buffer contents.
void fill_stats(struct inet6_dev *idev, struct nlattr *ipv6, struct nlattr *icmp6)
{
    auto *stats = (u64 *)nla_data(ipv6);
    memset(stats, 0, __IPSTATS_MIB_MAX * 8);
    stats[0] = __IPSTATS_MIB_MAX;
    // The test for null sits in the loop condition: without a table the loop body never runs and
    // the zeros stay.
    for (int i = 1; i < __IPSTATS_MIB_MAX && idev->stats.ipv6; i++)
        stats[i] = snmp_fold_field64(idev->stats.ipv6, i * (int)sizeof(u64),
                                     offsetof(struct ipstats_mib, syncp));
    auto *icmp = (u64 *)nla_data(icmp6);
    memset(icmp, 0, __ICMP6_MIB_MAX * 8);
    icmp[0] = __ICMP6_MIB_MAX;
    for (int i = 1; i < __ICMP6_MIB_MAX && idev->stats.icmpv6dev; i++)
        icmp[i] = (u64)atomic_long_read(&idev->stats.icmpv6dev->mibs[i]);
}

extern "C" {
// Writes the attributes common to the link messages of this family and the IPv6 part of general
// ones. On failure it leaves what it has already written in the buffer, so the caller has to
// cancel the enclosing message or nest. It takes idev->lock for reading and must not be called
// with that lock held for writing.
static int inet6_fill_ifla6_attrs(struct sk_buff *skb, struct inet6_dev *idev)
{
    if (nla_put_u32(skb, IFLA_INET6_FLAGS, idev->if_flags))
        return -EMSGSIZE;
    // Zeroed so that the two neighbour times go out as 0 when the interface has no nd_parms.
    struct ifla_cacheinfo ci = {};
    ci.max_reasm_len = 0xFFFF;
    ci.tstamp = cstamp_delta(idev->tstamp);
    if (idev->nd_parms) {
        ci.reachable_time = jiffies_to_msecs((unsigned long)idev->nd_parms->reachable_time);
        ci.retrans_time = jiffies_to_msecs((unsigned long)NEIGH_VAR(idev->nd_parms, RETRANS_TIME));
    }
    if (nla_put(skb, IFLA_INET6_CACHEINFO, sizeof(ci), &ci))
        return -EMSGSIZE;
    // Reserved first and filled in place, which avoids building the array on the stack and copying
    // it.
    struct nlattr *nla = nla_reserve(skb, IFLA_INET6_CONF, DEVCONF_MAX * 4);
    if (!nla)
        return -EMSGSIZE;
    ipv6_store_devconf(&idev->cnf, (__s32 *)nla_data(nla), nla_len(nla));
    struct nlattr *st = nla_reserve(skb, IFLA_INET6_STATS, __IPSTATS_MIB_MAX * 8);
    // The second table is reserved only if the first one fitted, so a single test of ic covers
    // both.
    struct nlattr *ic = st ? nla_reserve(skb, IFLA_INET6_ICMP6STATS, __ICMP6_MIB_MAX * 8) : nullptr;
    if (!ic)
        return -EMSGSIZE;
    fill_stats(idev, st, ic);
    struct nlattr *tok = nla_reserve(skb, IFLA_INET6_TOKEN, sizeof(struct in6_addr));
    if (!tok)
        return -EMSGSIZE;
    // inet6_set_iftoken replaces eight bytes of the token under the write lock; the read lock
    // keeps a half-changed token out of the message.
    read_lock_bh(&idev->lock);
    memcpy(nla_data(tok), &idev->token, sizeof(struct in6_addr));
    read_unlock_bh(&idev->lock);
    return 0;
}

// Size 0 for a device without IPv6 matches inet6_fill_link_af, which adds nothing for such a
// device.
static size_t inet6_get_link_af_size(const struct net_device *dev)
{
    if (!__in6_dev_get(dev))
        return 0;
    return inet6_ifla6_size();
}

static int inet6_fill_link_af(struct sk_buff *skb, const struct net_device *dev)
{
    struct inet6_dev *idev = __in6_dev_get(dev);
    // -ENODATA tells the rtnetlink core that this family has nothing to say about the device, so
    // it drops the empty attribute and goes on. -EMSGSIZE, in contrast, means that the buffer is
    // full.
    if (!idev)
        return -ENODATA;
    return inet6_fill_ifla6_attrs(skb, idev) < 0 ? -EMSGSIZE : 0;
}
}

// Sets the interface identifier used for addresses made from advertisements. It stores the token,
// solicits routers again, expires the addresses made from the old token, and then announces the
// change. The refusals come first, so a rejected request changes nothing.
int inet6_set_iftoken(struct inet6_dev *idev, const struct in6_addr *token)
{
    ASSERT_RTNL();
    struct net_device *dev = idev->dev;
    if (ipv6_addr_any(token))
        return -EINVAL;
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
        return -EINVAL;
    // A device that takes no advertisements has no use for an identifier:
    // the same test as the one that takes them.
    if (!ipv6_accept_ra(idev))
        return -EINVAL;
    // The new token takes effect through an advertisement asked for below, so an interface set to
    // send no solicitations is refused.
    if (idev->cnf.rtr_solicits <= 0)
        return -EINVAL;
    write_lock_bh(&idev->lock);
    // Only the lower 64 bits are the identifier. A token of 2001:db8::5 therefore stores just ::5,
    // and the upper half of the request is ignored.
    memcpy(idev->token.s6_addr + 8, token->s6_addr + 8, 8);
    write_unlock_bh(&idev->lock);
    // Solicit again, so that the next advertisement makes the addresses
    // with the new identifier.
    struct in6_addr ll;
    // A solicitation needs a live, ready interface and a link-local source address that is neither
    // tentative nor optimistic. ipv6_get_lladdr returns 0 when it finds one. If any of this is
    // missing, the token is still stored and only the solicitation is left out.
    if (!idev->dead && (idev->if_flags & IF6_READY) &&
        !ipv6_get_lladdr(dev, &ll, IFA6F_TENTATIVE | IFA6F_OPTIMISTIC)) {
        // Sent with idev->lock released; the lock is taken again only for the bookkeeping that
        // follows.
        ndisc_send_rs(dev, &ll, &in6addr_linklocal_allrouters);
        write_lock_bh(&idev->lock);
        // Puts the interface back into the state of waiting for a router. rs_probes is 1 because
        // the solicitation just sent counts as the first, and the timer looks after the next one.
        idev->if_flags &= ~IF6_RA_RCVD;
        idev->if_flags |= IF6_RS_SENT;
        idev->rs_probes = 1;
        addrconf_mod_rs_timer(idev, (unsigned long)idev->cnf.rtr_solicit_interval);
        write_unlock_bh(&idev->lock);
    }
    write_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifp;
    // Addresses made from the earlier token get zero lifetimes, which marks them as expired; the
    // others are left alone. The lock order is idev->lock first, then the lock of the address.
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
        spin_lock(&ifp->lock);
        if (ifp->tokenized) {
            ifp->valid_lft = 0;
            ifp->prefered_lft = 0;
        }
        spin_unlock(&ifp->lock);
    }
    write_unlock_bh(&idev->lock);
    // Called after idev->lock is released and with the rtnl lock asserted at the top still held,
    // so that the expired addresses are dealt with now and not at a later timer run.
    addrconf_verify_rtnl();
    inet6_ifinfo_notify(RTM_NEWLINK, idev);
    return 0;
}

extern "C" {
// The token is the one attribute that can be set this way, so a request without it is an error.
// idev is looked up before parsing, and a device without IPv6 gives -EAFNOSUPPORT.
static int inet6_set_link_af(struct net_device *dev, const struct nlattr *nla)
{
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return -EAFNOSUPPORT;
    struct nlattr *tb[IFLA_INET6_MAX + 1];
    if (int err = nla_parse_nested(tb, IFLA_INET6_MAX, nla, nullptr); err < 0)
        return err;
    if (!tb[IFLA_INET6_TOKEN])
        return -EINVAL;
    // Parsed without a policy: a short token is refused here.
    if (nla_len(tb[IFLA_INET6_TOKEN]) < (int)sizeof(struct in6_addr))
        return -EINVAL;
    return inet6_set_iftoken(idev, (const struct in6_addr *)nla_data(tb[IFLA_INET6_TOKEN]));
}
}

// Checks a request before anything is changed. dev may be null, in which case only the attributes
// are parsed. The presence and length of the token are left to inet6_set_link_af, so passing here
// does not mean that the set will succeed.
int inet6_validate_link_af(const struct net_device *dev, const struct nlattr *nla)
{
    if (dev && !__in6_dev_get(dev))
        return -EAFNOSUPPORT;
    struct nlattr *tb[IFLA_INET6_MAX + 1];
    return nla_parse_nested(tb, IFLA_INET6_MAX, nla, nullptr);
}

// Builds one link message with the IPv6 attributes nested in IFLA_PROTINFO. It serves the dump and
// inet6_ifinfo_notify, and follows the return convention of inet6_fill_ifaddr.
int inet6_fill_ifinfo(struct sk_buff *skb, struct inet6_dev *idev, u32 portid, u32 seq, int event,
                      unsigned int flags)
{
    struct net_device *dev = idev->dev;
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct ifinfomsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *hdr = (struct ifinfomsg *)nlmsg_data(nlh);
    hdr->ifi_family = AF_INET6;
    hdr->__ifi_pad = 0;
    hdr->ifi_type = dev->type;
    hdr->ifi_index = dev->ifindex;
    hdr->ifi_flags = dev_get_flags(dev);
    hdr->ifi_change = 0;
    // Declared without an initializer ahead of the first goto, since C++ forbids a jump past an
    // initialized variable.
    struct nlattr *protoinfo;
    // The hardware address is left out when its length is 0, and IFLA_LINK when the device is its
    // own lower device, so a reader must take both as optional.
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        (dev->ifindex != dev->iflink && nla_put_u32(skb, IFLA_LINK, (u32)dev->iflink)))
        goto nla_put_failure;
    protoinfo = nla_nest_start(skb, IFLA_PROTINFO);
    if (!protoinfo || inet6_fill_ifla6_attrs(skb, idev) < 0)
        goto nla_put_failure;
    // Closing the nest writes its final length, so it has to come after the last inner attribute.
    nla_nest_end(skb, protoinfo);
    return nlmsg_end(skb, nlh);

nla_put_failure:
    // Cuts the buffer back to the start of the message, which also removes a nest that is still
    // open.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

} // namespace

extern "C" {

// Hooks by which general link messages carry an IPv6 part. The size and fill hooks serve messages
// being built and must agree with each other; the validate and set hooks serve requests received.
struct rtnl_af_ops inet6_ops = {
    .list = LIST_HEAD_INIT(inet6_ops.list),
    .family = AF_INET6,
    .fill_link_af = inet6_fill_link_af,
    .get_link_af_size = inet6_get_link_af_size,
    .validate_link_af = inet6_validate_link_af,
    .set_link_af = inet6_set_link_af,
};

} // extern "C"

// Walks the device table like inet6_dump_addr, but each device gives a single message, so bucket
// and device position suffice to resume. With args 3 and 4, the first four devices of bucket 3 are
// passed over. Devices without IPv6 are counted in the position but produce no message.
extern "C" int inet6_dump_ifinfo(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int s_h = (int)cb->args[0];
    int s_idx = (int)cb->args[1];
    int h, idx = 0;
    rcu_read_lock();
    for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        struct net_device *dev;
        hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
            if (idx < s_idx)
                goto cont;
            {
                struct inet6_dev *idev = __in6_dev_get(dev);
                if (!idev)
                    goto cont;
                // The jump skips idx++, so the device that did not fit is the first one tried in
                // the next call.
                if (inet6_fill_ifinfo(skb, idev, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                      RTM_NEWLINK, NLM_F_MULTI) < 0)
                    goto out;
            }
        cont:
            idx++;
        }
    }
out:
    rcu_read_unlock();
    cb->args[1] = idx;
    cb->args[0] = h;
    return (int)skb->len;
}

// Must be called without holding idev->lock, since the fill takes it to read the token. The
// message shows the state at the time of the call, so a change has to be made before it.
extern "C" void inet6_ifinfo_notify(int event, struct inet6_dev *idev)
{
    notify_group(dev_net(idev->dev), inet6_if_nlmsg_size(), RTNLGRP_IPV6_IFINFO,
                 [&](struct sk_buff *skb) { return inet6_fill_ifinfo(skb, idev, 0, 0, event, 0); });
}

// ---- Prefix messages ------------------------------------------------------------------------------

namespace {

constexpr size_t inet6_prefix_nlmsg_size()
{
    return NLMSG_ALIGN(sizeof(struct prefixmsg)) + attr_size(sizeof(struct in6_addr)) +
           attr_size(sizeof(struct prefix_cacheinfo));
}
// 12 for prefixmsg, 4 + 16 for the prefix, 4 + 8 for the two lifetimes and 16 for the netlink
// header: 60.
static_assert(inet6_prefix_nlmsg_size() + NLMSG_HDRLEN == 60);

int inet6_fill_prefix(struct sk_buff *skb, struct inet6_dev *idev, struct prefix_info *pinfo,
                      u32 portid, u32 seq, int event, unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct prefixmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *pmsg = (struct prefixmsg *)nlmsg_data(nlh);
    pmsg->prefix_family = AF_INET6;
    // The padding fields are written explicitly so that no old buffer contents reach the
    // listeners.
    pmsg->prefix_pad1 = 0;
    pmsg->prefix_pad2 = 0;
    pmsg->prefix_ifindex = idev->dev->ifindex;
    pmsg->prefix_len = pinfo->prefix_len;
    pmsg->prefix_type = pinfo->type;
    pmsg->prefix_pad3 = 0;
    // Moves the two top bits of the option's flag byte to the two lowest: 0xC0 becomes 0x03, 0x80
    // becomes 0x01 and 0x40 becomes 0x02. The other bits are dropped.
    pmsg->prefix_flags = (u8)(((pinfo->flags & 0x80) ? 0x01 : 0) | ((pinfo->flags & 0x40) ? 0x02 : 0));
    struct prefix_cacheinfo ci;
    // The lifetimes are in network byte order in the received option and in host order in the
    // message. The prefix stays as it is, being a plain string of bytes.
    ci.preferred_time = ntohl(pinfo->prefered);
    ci.valid_time = ntohl(pinfo->valid);
    if (nla_put(skb, PREFIX_ADDRESS, sizeof(pinfo->prefix), &pinfo->prefix) ||
        nla_put(skb, PREFIX_CACHEINFO, sizeof(ci), &ci)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}

} // namespace

// pinfo is read only while this call runs, because the message is filled before notify_group
// returns. It may therefore point into a packet that the caller frees afterwards.
extern "C" void inet6_prefix_notify(int event, struct inet6_dev *idev, struct prefix_info *pinfo)
{
    notify_group(dev_net(idev->dev), inet6_prefix_nlmsg_size(), RTNLGRP_IPV6_PREFIX,
                 [&](struct sk_buff *skb) {
                     return inet6_fill_prefix(skb, idev, pinfo, 0, 0, event, 0);
                 });
}

// ---- Netconf ----------------------------------------------------------------------------------------

namespace {

// Type -1 asks for all settings, any other value for a single one. With NETCONFA_FORWARDING the
// result is 4 + 8 + 8 = 20, with -1 it is 4 + 4 * 8 = 36. The conditions must match those in
// inet6_netconf_fill_devconf, or the buffer turns out too small.
int inet6_netconf_msgsize_devconf(int type)
{
    int size = NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4); // NETCONFA_IFINDEX
    bool all = type == -1;
    if (all || type == NETCONFA_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_MC_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_PROXY_NEIGH)
        size += nla_total_size(4);
    return size;
}

extern "C" {
// The index is always written, and the settings as type selects. A type that is none of the three
// known ones gives a message with the index alone. The proxy_ndp setting goes out under the name
// NETCONFA_PROXY_NEIGH.
static int inet6_netconf_fill_devconf(struct sk_buff *skb, int ifindex,
                                      const struct ipv6_devconf *devconf, u32 portid, u32 seq,
                                      int event, unsigned int flags, int type)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ncm = (struct netconfmsg *)nlmsg_data(nlh);
    ncm->ncm_family = AF_INET6;
    bool all = type == -1;
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) ||
        ((all || type == NETCONFA_FORWARDING) &&
         nla_put_s32(skb, NETCONFA_FORWARDING, devconf->forwarding)) ||
        ((all || type == NETCONFA_MC_FORWARDING) &&
         nla_put_s32(skb, NETCONFA_MC_FORWARDING, devconf->mc_forwarding)) ||
        ((all || type == NETCONFA_PROXY_NEIGH) &&
         nla_put_s32(skb, NETCONFA_PROXY_NEIGH, devconf->proxy_ndp))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    return nlmsg_end(skb, nlh);
}
}
// The full message: 4 for the aligned netconfmsg, four attributes of 8 and the 16-byte netlink
// header, 4 + 32 + 16 = 52.
static_assert(NLMSG_ALIGN(sizeof(struct netconfmsg)) + 4 * 8 + NLMSG_HDRLEN == 52);

} // namespace

extern "C" {

// The request handler reads only NETCONFA_IFINDEX, and its length here ensures that nla_get_s32
// finds a whole int.
extern const struct nla_policy devconf_ipv6_policy[NETCONFA_MAX + 1] = {
    [NETCONFA_UNSPEC] = {},
    [NETCONFA_IFINDEX] = { .type = NLA_UNSPEC, .len = sizeof(int) },
    [NETCONFA_FORWARDING] = { .type = NLA_UNSPEC, .len = sizeof(int) },
    [NETCONFA_RP_FILTER] = {},
    [NETCONFA_MC_FORWARDING] = {},
    [NETCONFA_PROXY_NEIGH] = { .type = NLA_UNSPEC, .len = sizeof(int) },
};

} // extern "C"

// ifindex may also be NETCONFA_IFINDEX_ALL or NETCONFA_IFINDEX_DEFAULT when the settings belong to
// no single device. It is only copied into the message, so the caller must pass the devconf that
// goes with it.
extern "C" void inet6_netconf_notify_devconf(struct net *net, int type, int ifindex,
                                             struct ipv6_devconf *devconf)
{
    notify_group(net, (size_t)inet6_netconf_msgsize_devconf(type), RTNLGRP_IPV6_NETCONF,
                 [&](struct sk_buff *skb) {
                     return inet6_netconf_fill_devconf(skb, ifindex, devconf, 0, 0,
                                                       RTM_NEWNETCONF, 0, type);
                 });
}
EXPORT_SYMBOL(inet6_netconf_notify_devconf);

// Replies to the sender with all settings of one device, or of one of the two shared sets. What is
// asked for depends on the index alone; other attributes in the request have no effect.
extern "C" int inet6_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(in_skb->sk);
    struct nlattr *tb[NETCONFA_MAX + 1];
    if (nlmsg_len(nlh) < (int)sizeof(struct netconfmsg))
        return -EINVAL;
    int err = nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv6_policy);
    if (err < 0)
        return err;
    if (!tb[NETCONFA_IFINDEX])
        return -EINVAL;
    int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
    struct ipv6_devconf *devconf;
    // The two special indexes select the shared sets of the namespace and need no device. For an
    // ordinary index, an unknown device and a device without IPv6 give the same -EINVAL.
    switch (ifindex) {
    case NETCONFA_IFINDEX_ALL:
        devconf = net->ipv6.devconf_all;
        break;
    case NETCONFA_IFINDEX_DEFAULT:
        devconf = net->ipv6.devconf_dflt;
        break;
    default: {
        struct net_device *dev = __dev_get_by_index(net, ifindex);
        struct inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
        if (!idev)
            return -EINVAL;
        devconf = &idev->cnf;
        break;
    }
    }
    // Sized with -1 to match the -1 given to the fill below. The allocation does not sleep, and
    // devconf may point into an idev on which no reference is held.
    struct sk_buff *skb = nlmsg_new((size_t)inet6_netconf_msgsize_devconf(-1), GFP_ATOMIC);
    if (!skb)
        return -ENOBUFS;
    err = inet6_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid,
                                     nlh->nlmsg_seq, RTM_NEWNETCONF, 0, -1);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// Resume point: cb->args[0] bucket (256: "all" next, 257: "default" next,
// 258: done), cb->args[1] position in the bucket.
extern "C" int inet6_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int s_h = (int)cb->args[0];
    int s_idx = (int)cb->args[1];
    int h, idx = 0;
    u32 portid = NETLINK_CB(cb->skb).portid;
    u32 seq = cb->nlh->nlmsg_seq;

    // When resuming at 256 or later the loop does not run at all, and the tests after it pick the
    // step to go on with.
    for (h = s_h; h < NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        // Taken and released for each bucket, so no device or idev pointer may be carried from one
        // bucket to the next.
        rcu_read_lock();
        cb->seq = dump_seq(net);
        struct net_device *dev;
        hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
            if (idx < s_idx)
                goto cont;
            {
                struct inet6_dev *idev = __in6_dev_get(dev);
                if (!idev)
                    goto cont;
                auto *nlh = (struct nlmsghdr *)skb_tail_pointer(skb);
                if (inet6_netconf_fill_devconf(skb, dev->ifindex, &idev->cnf, portid, seq,
                                               RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0) {
                    // The done label lies outside the read section, so the lock has to be released
                    // before the jump.
                    rcu_read_unlock();
                    goto done;
                }
                nl_dump_check_consistent(cb, nlh);
            }
        cont:
            idx++;
        }
        rcu_read_unlock();
    }
    // Reached when the buckets are finished, in this call or an earlier one. If the message does
    // not fit, h stays at 256 and the next call tries it again; otherwise h becomes 257 and the
    // default set follows at once if there is room.
    if (h == NETDEV_HASHENTRIES) {
        if (inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all, portid,
                                       seq, RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
            goto done;
        h++;
    }
    if (h == NETDEV_HASHENTRIES + 1) {
        if (inet6_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv6.devconf_dflt,
                                       portid, seq, RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
            goto done;
        h++;
    }
done:
    // After the last message h is 258, so the next call matches none of the steps, adds nothing
    // and returns 0, which ends the dump. The saved idx has a meaning only while h is below 256.
    cb->args[0] = h;
    cb->args[1] = idx;
    return (int)skb->len;
}

// ---- Registration ---------------------------------------------------------------------------------

namespace addrconf {

// Registers the link hooks first and then the message handlers. If the first handler cannot be
// registered, the hooks are taken back, so a failure leaves nothing behind.
int addrconf_netlink_init(void)
{
    rtnl_af_register(&inet6_ops);
    int err = __rtnl_register(PF_INET6, RTM_GETLINK, nullptr, inet6_dump_ifinfo, nullptr);
    if (err < 0) {
        rtnl_af_unregister(&inet6_ops);
        return err;
    }
    // The third argument handles a single request and the fourth a dump; null means that the form
    // is not offered. RTM_GETADDR has both, while the multicast and anycast lists can only be
    // dumped.
    rtnl_register(PF_INET6, RTM_NEWADDR, inet6_rtm_newaddr, nullptr, nullptr);
    rtnl_register(PF_INET6, RTM_DELADDR, inet6_rtm_deladdr, nullptr, nullptr);
    rtnl_register(PF_INET6, RTM_GETADDR, inet6_rtm_getaddr, inet6_dump_ifaddr, nullptr);
    rtnl_register(PF_INET6, RTM_GETMULTICAST, nullptr, inet6_dump_ifmcaddr, nullptr);
    rtnl_register(PF_INET6, RTM_GETANYCAST, nullptr, inet6_dump_ifacaddr, nullptr);
    rtnl_register(PF_INET6, RTM_GETNETCONF, inet6_netconf_get_devconf, inet6_netconf_dump_devconf,
                  nullptr);
    // The address-label messages come with the label table, which starts
    // after IPv6 (ip6addrlbl_start).
    return 0;
}

// rtnl held: the clean-up removes IPv6 from the devices in the same hold.
void addrconf_netlink_exit(void)
{
    // The variant with underscores expects the rtnl lock to be held; rtnl_af_unregister, used on
    // the failure path of the init, takes the lock itself and would deadlock here.
    __rtnl_af_unregister(&inet6_ops);
    rtnl_unregister(PF_INET6, RTM_GETLINK);
    rtnl_unregister(PF_INET6, RTM_NEWADDR);
    rtnl_unregister(PF_INET6, RTM_DELADDR);
    rtnl_unregister(PF_INET6, RTM_GETADDR);
    rtnl_unregister(PF_INET6, RTM_GETMULTICAST);
    rtnl_unregister(PF_INET6, RTM_GETANYCAST);
    rtnl_unregister(PF_INET6, RTM_GETNETCONF);
}

} // namespace addrconf
