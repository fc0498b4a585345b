// Interface addresses: primaries and secondaries with promotion, the scope
// order, refused requests, lifetimes, the address ioctls, device events,
// the configuration files with netconf, changes from every CPU, and the
// interface list ioctl.
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/inetdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/notifier.h>
#include <tovra/ip.h>
#include <tovra/route.h>
#include <uapi/tovra/if_addr.h>
#include <uapi/tovra/netconf.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/in.h>
#include "../core/net_ktest.h"
#include "ipv4_ktest.h"
#include "devinet_internal.h"

namespace {

using ipv4_ktest::ip4;

using net_ktest::client;
using net_ktest::group_listener;
using net_ktest::message;
using net_ktest::test_netdev;

// The cases that read and write configuration files mount proc here.
constexpr const char *proc_dir = "/ktin_proc";


// The prefix length goes in unchecked, so that a case can ask for 33 and watch the handler refuse
// it. Scope 0 is RT_SCOPE_UNIVERSE, and the header's flags stay zero.
struct ifaddrmsg ifm_for(const struct net_device *dev, u8 prefixlen, u8 scope = 0)
{
    struct ifaddrmsg ifm = {};
    ifm.ifa_family = AF_INET;
    ifm.ifa_prefixlen = prefixlen;
    ifm.ifa_scope = scope;
    ifm.ifa_index = (u32)dev->ifindex;
    return ifm;
}

// RTM_NEWADDR of local/prefixlen with scope on dev: the answer.
int add_addr(client &c, const struct net_device *dev, __be32 local, u8 prefixlen, u8 scope = 0,
             int flags = NLM_F_CREATE | NLM_F_EXCL)
{
    // The message carries nothing but IFA_LOCAL: no label, no lifetimes, no broadcast. With the
    // default flags a repeated address is answered with -EEXIST, and the kernel's answer (0 or a
    // negative errno) is the return value.
    struct ifaddrmsg ifm = ifm_for(dev, prefixlen, scope);
    message m(&ifm, sizeof(ifm));
    // The address is already in network byte order. The cast only drops the type annotation, so
    // the bytes go out as they are.
    m.put_u32(IFA_LOCAL, (__force u32)local);
    return c.request(RTM_NEWADDR, flags, m.data(), m.len());
}

// The address is named by its local address together with the prefix length in the header, so a
// caller must pass the length it was added with.
int del_addr(client &c, const struct net_device *dev, __be32 local, u8 prefixlen)
{
    struct ifaddrmsg ifm = ifm_for(dev, prefixlen);
    message m(&ifm, sizeof(ifm));
    m.put_u32(IFA_LOCAL, (__force u32)local);
    return c.request(RTM_DELADDR, 0, m.data(), m.len());
}

// The device's addresses in list order, with their flags.
struct snapshot {
    // The arrays hold eight entries and the walk stops there, so n == 8 can also mean a longer
    // list. Cases that compare whole lists keep to fewer addresses.
    int n = 0;
    __be32 local[8] = {};
    u32 flags[8] = {};
    char label[8][IFNAMSIZ] = {};
};

// Copies the list under rtnl, so the result can be compared after the lock is dropped and the
// addresses themselves are gone. It takes rtnl itself and must not be called with it held. A
// device without IPv4 state gives n == 0.
snapshot addrs_of(struct net_device *dev)
{
    snapshot s;
    rtnl_lock();
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    for (struct in_ifaddr *ifa = in_dev ? in_dev->ifa_list : nullptr; ifa && s.n < 8;
         ifa = ifa->ifa_next, s.n++) {
        s.local[s.n] = ifa->ifa_local;
        s.flags[s.n] = ifa->ifa_flags;
        memcpy(s.label[s.n], ifa->ifa_label, IFNAMSIZ);
    }
    rtnl_unlock();
    return s;
}

// Order counts: the same addresses in another order are not the same. Labels, masks and broadcast
// addresses are not compared, so a case that cares about those has to read them separately.
bool same(const snapshot &a, const snapshot &b)
{
    if (a.n != b.n)
        return false;
    for (int i = 0; i < a.n; i++)
        if (a.local[i] != b.local[i] || a.flags[i] != b.flags[i])
            return false;
    return true;
}

// Every inetaddr_chain event, in order.
struct chain_recorder {
    // The notifier chain holds a pointer to this member while the recorder lives, so a recorder
    // must stay where it was constructed and must not be copied.
    struct notifier_block nb = {};
    int n = 0;
    unsigned long event[16] = {};
    __be32 local[16] = {};

    chain_recorder()
    {
        // The lambda captures nothing, because it has to convert to a plain function pointer. The
        // recorder is found again from the address of the block embedded in it.
        nb.notifier_call = [](struct notifier_block *b, unsigned long ev, void *p) -> int {
            auto *r = container_of(b, chain_recorder, nb);
            // Events past the sixteenth are dropped and n stays at 16, so an exact check of n is
            // meaningful only below that.
            if (r->n < 16) {
                r->event[r->n] = ev;
                r->local[r->n] = ((struct in_ifaddr *)p)->ifa_local;
                r->n++;
            }
            // NOTIFY_DONE lets the chain go on to its other subscribers, so recording does not
            // alter what the address change does.
            return NOTIFY_DONE;
        };
        register_inetaddr_notifier(&nb);
    }
    // Takes the block off the chain before its storage, usually the stack of a test case, goes
    // away.
    ~chain_recorder() { unregister_inetaddr_notifier(&nb); }
};

// The address messages a listener got: type and local address, in order.
struct addr_msgs {
    int n = 0;
    int type[16] = {};
    __be32 local[16] = {};
    u32 flags[16] = {};
};

// Empties the listener's queue and keeps the address messages in arrival order. Cases also call it
// just to throw away what earlier steps sent, so that the next drain holds the messages of one
// step alone.
addr_msgs drain_addr_msgs(group_listener &l)
{
    addr_msgs m;
    l.drain([&](struct nlmsghdr *nlh) {
        // The callback's result says whether the message counts for drain. Other types are still
        // consumed, but neither counted nor stored.
        if (nlh->nlmsg_type != RTM_NEWADDR && nlh->nlmsg_type != RTM_DELADDR)
            return false;
        struct nlattr *a = nlmsg_find_attr(nlh, sizeof(struct ifaddrmsg), IFA_LOCAL);
        struct nlattr *f = nlmsg_find_attr(nlh, sizeof(struct ifaddrmsg), IFA_FLAGS);
        if (m.n < 16) {
            m.type[m.n] = nlh->nlmsg_type;
            // A missing attribute is recorded as 0, which matches none of the addresses the cases
            // expect.
            m.local[m.n] = a ? nla_get_be32(a) : 0;
            m.flags[m.n] = f ? nla_get_u32(f) : 0;
            m.n++;
        }
        return true;
    });
    return m;
}

// The devices of the initial namespace with IPv4 state.
int ipv4_devices()
{
    // Counts the devices whose ip_ptr is set. The lock is dropped before returning, so the number
    // holds only as long as no device comes or goes before the caller compares it.
    int n = 0;
    rtnl_lock();
    struct net_device *d;
    for_each_netdev(&init_net, d)
        n += d->ip_ptr ? 1 : 0;
    rtnl_unlock();
    return n;
}

} // namespace

// Runs the same deletion with promotion off and then on, each pass with a fresh device, socket and
// listener. Off, the secondary is deleted and announced first and its primary after it. On, only
// the primary goes, and the secondary is announced again as a primary.
KTEST(devinet, secondaries_go_or_are_promoted_with_their_primary)
{
    for (int promote = 0; promote <= 1; promote++) {
        test_netdev t("ktin%d");
        KASSERT(t.dev);
        client c;
        group_listener l(RTNLGRP_IPV4_IFADDR);
        KASSERT(c.ok() && l.ok());
        KEXPECT_EQ(add_addr(c, t.dev, ip4(10, 0, 0, 1), 24), 0);
        KEXPECT_EQ(add_addr(c, t.dev, ip4(10, 0, 0, 2), 24), 0);
        // Another prefix stays out of it.
        KEXPECT_EQ(add_addr(c, t.dev, ip4(10, 9, 0, 1), 24), 0);
        snapshot s = addrs_of(t.dev);
        // Stops here on a wrong count, since the checks below index three entries.
        KASSERT(s.n == 3, "promote=%d n=%d", promote, s.n);
        KEXPECT(s.local[0] == ip4(10, 0, 0, 1) && !(s.flags[0] & IFA_F_SECONDARY));
        KEXPECT(s.local[1] == ip4(10, 9, 0, 1) && !(s.flags[1] & IFA_F_SECONDARY));
        KEXPECT(s.local[2] == ip4(10, 0, 0, 2) && (s.flags[2] & IFA_F_SECONDARY));
        // Discards the messages of the three additions, so that the counts below cover the
        // deletion alone.
        drain_addr_msgs(l);

        rtnl_lock();
        // Sets the entry on this device directly, under rtnl, so the case needs no mounted proc
        // and leaves the settings of other devices alone.
        ipv4_devconf_set(__in_dev_get_rtnl(t.dev), IPV4_DEVCONF_PROMOTE_SECONDARIES, promote);
        rtnl_unlock();
        // Registered only after the additions, so r.n counts the events of the deletion. It leaves
        // the chain at the end of each pass.
        chain_recorder r;
        KEXPECT_EQ(del_addr(c, t.dev, ip4(10, 0, 0, 1), 24), 0);
        s = addrs_of(t.dev);
        addr_msgs m = drain_addr_msgs(l);
        if (!promote) {
            KEXPECT(s.n == 1 && s.local[0] == ip4(10, 9, 0, 1), "n=%d", s.n);
            KEXPECT(m.n == 2 && m.type[0] == RTM_DELADDR && m.local[0] == ip4(10, 0, 0, 2) &&
                        m.type[1] == RTM_DELADDR && m.local[1] == ip4(10, 0, 0, 1),
                    "messages %d", m.n);
            KEXPECT(r.n == 2 && r.event[0] == NETDEV_DOWN_ADDR && r.local[0] == ip4(10, 0, 0, 2) &&
                        r.event[1] == NETDEV_DOWN_ADDR && r.local[1] == ip4(10, 0, 0, 1),
                    "events %d", r.n);
        } else {
            // The promoted address joins the primaries behind the last one of
            // its scope.
            KEXPECT(s.n == 2 && s.local[0] == ip4(10, 9, 0, 1) && s.local[1] == ip4(10, 0, 0, 2) &&
                        !(s.flags[1] & IFA_F_SECONDARY),
                    "n=%d", s.n);
            // Promotion sends no RTM_DELADDR for 10.0.0.2. Listeners see the old primary go and
            // then a new message for the same address with IFA_F_SECONDARY cleared.
            KEXPECT(m.n == 2 && m.type[0] == RTM_DELADDR && m.local[0] == ip4(10, 0, 0, 1) &&
                        m.type[1] == RTM_NEWADDR && m.local[1] == ip4(10, 0, 0, 2) &&
                        !(m.flags[1] & IFA_F_SECONDARY),
                    "messages %d", m.n);
            KEXPECT(r.n == 2 && r.event[0] == NETDEV_DOWN_ADDR && r.local[0] == ip4(10, 0, 0, 1) &&
                        r.event[1] == NETDEV_UP_ADDR && r.local[1] == ip4(10, 0, 0, 2),
                    "events %d", r.n);
        }
    }
}

// Adds four /16 primaries out of scope order, checks where each one lands, and then uses that
// known list to check the lookup helpers. The lookup results depend on the list order proved
// first.
KTEST(devinet, primaries_stand_in_scope_order_and_conflicts_are_refused)
{
    test_netdev t("ktin%d");
    KASSERT(t.dev);
    client c;
    KASSERT(c.ok());
    KEXPECT_EQ(add_addr(c, t.dev, ip4(10, 1, 0, 1), 16, RT_SCOPE_UNIVERSE), 0);
    KEXPECT_EQ(add_addr(c, t.dev, ip4(10, 2, 0, 1), 16, RT_SCOPE_HOST), 0);
    KEXPECT_EQ(add_addr(c, t.dev, ip4(10, 3, 0, 1), 16, RT_SCOPE_LINK), 0);
    KEXPECT_EQ(add_addr(c, t.dev, ip4(10, 4, 0, 1), 16, RT_SCOPE_UNIVERSE), 0);
    snapshot s = addrs_of(t.dev);
    const __be32 order[] = { ip4(10, 2, 0, 1), ip4(10, 3, 0, 1), ip4(10, 1, 0, 1), ip4(10, 4, 0, 1) };
    KASSERT(s.n == 4, "n=%d", s.n);
    for (int i = 0; i < 4; i++)
        KEXPECT(s.local[i] == order[i], "position %d: %pI4", i, &s.local[i]);

    // The same address and prefix again; the prefix with another scope.
    KEXPECT_EQ(add_addr(c, t.dev, ip4(10, 1, 0, 1), 16), -EEXIST);
    KEXPECT_EQ(add_addr(c, t.dev, ip4(10, 1, 0, 9), 16, RT_SCOPE_LINK), -EINVAL);
    KEXPECT(same(s, addrs_of(t.dev)));

    // Source choice and the owner of an address.
    KEXPECT(inet_select_addr(t.dev, ip4(10, 4, 7, 7), RT_SCOPE_UNIVERSE) == ip4(10, 4, 0, 1));
    KEXPECT(inet_select_addr(t.dev, 0, RT_SCOPE_LINK) == ip4(10, 3, 0, 1));
    KEXPECT(inet_select_addr(t.dev, ip4(10, 9, 9, 9), RT_SCOPE_UNIVERSE) == ip4(10, 1, 0, 1));
    // The false asks for a lookup without a device reference, so there is nothing to put
    // afterwards. The device stays because the test holds it.
    KEXPECT(__ip_dev_find(&init_net, ip4(10, 4, 0, 1), false) == t.dev);
    KEXPECT(!__ip_dev_find(&init_net, ip4(10, 4, 0, 2), false));
    rtnl_lock();
    struct in_device *in_dev = __in_dev_get_rtnl(t.dev);
    KEXPECT(inet_addr_onlink(in_dev, ip4(10, 4, 3, 3), ip4(10, 4, 9, 9)));
    KEXPECT(!inet_addr_onlink(in_dev, ip4(10, 4, 3, 3), ip4(10, 5, 9, 9)));
    // A local address of 0 is a wildcard, so the helper returns whichever address of the device
    // covers 10.4.8.8.
    KEXPECT(inet_confirm_addr(&init_net, in_dev, ip4(10, 4, 8, 8), 0, RT_SCOPE_UNIVERSE) ==
            ip4(10, 4, 0, 1));
    KEXPECT(inet_ifa_byprefix(in_dev, ip4(10, 3, 0, 0), inet_make_mask(16)) != nullptr);
    KEXPECT(!inet_ifa_byprefix(in_dev, ip4(10, 3, 0, 0), inet_make_mask(24)));
    rtnl_unlock();
}

// Sends one malformed or impossible request after another against a device with a single address.
// Each must give its own error and leave the list equal to the snapshot taken at the start, so the
// cases do not depend on each other.
KTEST(devinet, bad_address_requests_change_nothing)
{
    test_netdev t("ktin%d");
    KASSERT(t.dev);
    client c;
    KASSERT(c.ok());
    KEXPECT_EQ(add_addr(c, t.dev, ip4(10, 0, 0, 1), 24), 0);
    snapshot before = addrs_of(t.dev);

    // The table and what it points at live off the stack.
    static const struct ifa_cacheinfo zero_valid = { 0, 0, 0, 0 };
    // The fields are preferred first, then valid: an address preferred for 20 s but valid for only
    // 10 s contradicts itself.
    static const struct ifa_cacheinfo pref_above_valid = { 20, 10, 0, 0 };
    // With its terminator this takes 17 bytes, while a label has room for 15 characters and the
    // terminator in IFNAMSIZ (16).
    static const char long_label[] = "ktin-sixteen-chr";      // 16 characters
    // Filled in at run time because the device's index is known only then. The table below stores
    // pointers to them, so these assignments also take effect if the case is run again.
    static struct ifaddrmsg good, wide, nodev;
    good = ifm_for(t.dev, 24);
    wide = ifm_for(t.dev, 33);
    nodev = ifm_for(t.dev, 24);
    // An index that no device is expected to have.
    nodev.ifa_index = 0x7fff0000;
    static const __be32 other = ip4(10, 0, 0, 7);
    static const __be32 present = ip4(10, 0, 0, 1);
    struct attr {
        int type;
        const void *data;
        int len;
    };
    // Messages are built one at a time: a table of them would not fit the
    // stack.
    static const struct {
        const char *what;
        int type;
        const struct ifaddrmsg *hdr;
        // Up to two attributes, put into the message in this order. Type 0, which an empty
        // initializer gives, means there is none.
        attr a, b;
        // A length of 4 ends the message in the middle of the eight-byte ifaddrmsg, so the handler
        // must check the size before reading the header.
        int len;     // -1: the message's own
        int err;
    } cases[] = {
        { "header cut short", RTM_NEWADDR, &good, {}, {}, 4, -EINVAL },
        { "prefix 33", RTM_NEWADDR, &wide, { IFA_LOCAL, &other, 4 }, {}, -1, -EINVAL },
        { "no local", RTM_NEWADDR, &good, { IFA_ADDRESS, &other, 4 }, {}, -1, -EINVAL },
        { "local of two bytes", RTM_NEWADDR, &good, { IFA_LOCAL, &other, 2 }, {}, -1, -ERANGE },
        { "label of 16", RTM_NEWADDR, &good, { IFA_LOCAL, &other, 4 },
          { IFA_LABEL, long_label, (int)sizeof(long_label) }, -1, -ERANGE },
        { "cache info of 8 bytes", RTM_NEWADDR, &good, { IFA_LOCAL, &other, 4 },
          { IFA_CACHEINFO, &zero_valid, 8 }, -1, -ERANGE },
        { "valid lifetime 0", RTM_NEWADDR, &good, { IFA_LOCAL, &other, 4 },
          { IFA_CACHEINFO, &zero_valid, (int)sizeof(zero_valid) }, -1, -EINVAL },
        { "preferred above valid", RTM_NEWADDR, &good, { IFA_LOCAL, &other, 4 },
          { IFA_CACHEINFO, &pref_above_valid, (int)sizeof(pref_above_valid) }, -1, -EINVAL },
        { "unknown device", RTM_NEWADDR, &nodev, { IFA_LOCAL, &other, 4 }, {}, -1, -ENODEV },
        { "present, no replace", RTM_NEWADDR, &good, { IFA_LOCAL, &present, 4 }, {}, -1, -EEXIST },
        { "delete, header cut short", RTM_DELADDR, &good, {}, {}, 4, -EINVAL },
        { "delete, unknown device", RTM_DELADDR, &nodev, { IFA_LOCAL, &present, 4 }, {}, -1,
          -ENODEV },
        { "delete, no such address", RTM_DELADDR, &good, { IFA_LOCAL, &other, 4 }, {}, -1,
          -EADDRNOTAVAIL },
        { "delete, prefix differs", RTM_DELADDR, &wide, { IFA_ADDRESS, &present, 4 }, {}, -1,
          -EADDRNOTAVAIL },
    };
    for (const auto &k : cases) {
        message m(k.hdr, sizeof(*k.hdr));
        if (k.a.type)
            m.put(k.a.type, k.a.data, k.a.len);
        if (k.b.type)
            m.put(k.b.type, k.b.data, k.b.len);
        int len = k.len < 0 ? m.len() : k.len;
        // Additions ask for creation with neither NLM_F_EXCL nor NLM_F_REPLACE. The row for an
        // address already present shows that this too gives -EEXIST and does not silently update
        // it.
        int flags = k.type == RTM_NEWADDR ? NLM_F_CREATE : 0;
        KEXPECT_EQ(c.request(k.type, flags, m.data(), len), k.err, "%s", k.what);
        // Checked after every request, so that a partial change is blamed on the request that made
        // it and not on a later one.
        KEXPECT(same(before, addrs_of(t.dev)), "%s changed the addresses", k.what);
    }
}

// Walks one address through its life: fresh, deprecated, renewed, expired. Time is simulated by
// moving the address's timestamp back and running the lifetime work at once, so the case need not
// sleep.
KTEST(devinet, lifetimes_deprecate_and_expire_addresses)
{
    test_netdev t("ktin%d");
    KASSERT(t.dev);
    client c;
    group_listener l(RTNLGRP_IPV4_IFADDR);
    KASSERT(c.ok() && l.ok());

    auto add_with = [&](__be32 local, u32 preferred, u32 valid, int flags) {
        struct ifaddrmsg ifm = ifm_for(t.dev, 24);
        // The first two fields are the preferred and valid lifetimes in seconds. The two
        // timestamps are left 0 in a request.
        struct ifa_cacheinfo ci = { preferred, valid, 0, 0 };
        message m(&ifm, sizeof(ifm));
        m.put_u32(IFA_LOCAL, (__force u32)local).put(IFA_CACHEINFO, &ci, sizeof(ci));
        return c.request(RTM_NEWADDR, flags, m.data(), m.len());
    };
    // The caller must hold rtnl and may use the returned pointer only until it lets go, because
    // the lifetime work can free the address afterwards. That is why the case looks addresses up
    // again after each unlock. The device must have its IPv4 state.
    auto find = [&](__be32 local) -> struct in_ifaddr * {
        struct in_device *in_dev = __in_dev_get_rtnl(t.dev);
        for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
            if (ifa->ifa_local == local)
                return ifa;
        return nullptr;
    };
    // Backdates an address's last update by seconds, then runs the
    // lifetime work once and waits for it.
    auto age_by = [&](__be32 local, unsigned long seconds) {
        rtnl_lock();
        // The timestamp is in jiffies, hence the factor HZ. An address that is not found is
        // skipped, and the work runs all the same.
        if (struct in_ifaddr *ifa = find(local))
            ifa->ifa_tstamp -= seconds * HZ;
        // Must come before the flush: the work changes and deletes addresses and needs rtnl for
        // that, so waiting for it with the lock held would never end.
        rtnl_unlock();
        // Delay 0 pulls an already pending run forward to now. Without this the work would wait
        // for its own timer, which knows nothing of the changed timestamp.
        mod_delayed_work(system_power_efficient_wq, &devinet::check_lifetime_work, 0);
        flush_delayed_work(&devinet::check_lifetime_work);
    };

    // Preferred 0: deprecated at once.
    KEXPECT_EQ(add_with(ip4(10, 0, 0, 1), 0, 100, NLM_F_CREATE), 0);
    // Lifetimes past what jiffies can count are cut to 8589934 s.
    KEXPECT_EQ(add_with(ip4(10, 0, 1, 1), 0xFFFFFFF0u, 0xFFFFFFFEu, NLM_F_CREATE), 0);
    // This is the address that is aged below: it passes its preferred lifetime after 10 s and its
    // valid one after 20 s.
    KEXPECT_EQ(add_with(ip4(10, 0, 2, 1), 10, 20, NLM_F_CREATE), 0);
    rtnl_lock();
    struct in_ifaddr *a = find(ip4(10, 0, 0, 1));
    struct in_ifaddr *b = find(ip4(10, 0, 1, 1));
    struct in_ifaddr *d = find(ip4(10, 0, 2, 1));
    // A finite valid lifetime keeps an address from being permanent, and a preferred lifetime of 0
    // deprecates it in the request itself, without waiting for the work.
    KEXPECT(a && (a->ifa_flags & IFA_F_DEPRECATED) && !(a->ifa_flags & IFA_F_PERMANENT));
    // 0xFFFFFFFE is one below the infinite value, so it counts as a finite lifetime and is cut
    // like the preferred one.
    KEXPECT(b && b->ifa_valid_lft == 8589934 && b->ifa_preferred_lft == 8589934);
    KEXPECT(d && !(d->ifa_flags & (IFA_F_DEPRECATED | IFA_F_PERMANENT)));
    rtnl_unlock();
    drain_addr_msgs(l);

    // Past the preferred lifetime: deprecated, announced once.
    age_by(ip4(10, 0, 2, 1), 11);
    rtnl_lock();
    // Looked up again, since the pointer from the earlier lock section may no longer be good. At
    // 11 s the address is past 10 but short of 20, so it is deprecated and still there.
    d = find(ip4(10, 0, 2, 1));
    KEXPECT(d && (d->ifa_flags & IFA_F_DEPRECATED));
    rtnl_unlock();
    addr_msgs m = drain_addr_msgs(l);
    // Deprecation is announced as RTM_NEWADDR with the flag set, not as a deletion. Exactly one
    // message also shows that the other two addresses were not announced again.
    KEXPECT(m.n == 1 && m.type[0] == RTM_NEWADDR && (m.flags[0] & IFA_F_DEPRECATED), "n=%d", m.n);

    // Replacing the lifetimes needs the replace flag, and renews them.
    KEXPECT_EQ(add_with(ip4(10, 0, 2, 1), 30, 40, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
    KEXPECT_EQ(add_with(ip4(10, 0, 2, 1), 30, 40, NLM_F_CREATE | NLM_F_REPLACE), 0);
    rtnl_lock();
    d = find(ip4(10, 0, 2, 1));
    // The renewal clears the deprecation and restarts the clock. Had the old timestamp stayed, the
    // 11 s taken off before would still count against the new 40 s.
    KEXPECT(d && !(d->ifa_flags & IFA_F_DEPRECATED) && d->ifa_valid_lft == 40);
    rtnl_unlock();

    // Past the valid lifetime: gone.
    age_by(ip4(10, 0, 2, 1), 41);
    rtnl_lock();
    KEXPECT(!find(ip4(10, 0, 2, 1)));
    // The same run of the work leaves the long-lived address alone, so expiry is decided for each
    // address by itself.
    KEXPECT(find(ip4(10, 0, 1, 1)));
    rtnl_unlock();
    m = drain_addr_msgs(l);
    // Only the last message is checked, because the queue was not drained after the renewal and
    // may hold its announcement as well.
    KEXPECT(m.n >= 1 && m.type[m.n - 1] == RTM_DELADDR && m.local[m.n - 1] == ip4(10, 0, 2, 1),
            "n=%d", m.n);
}

namespace {

// One address ioctl on a request for name with address addr (family fam).
int ifreq_ioctl(unsigned int cmd, const char *name, __be32 addr, struct ifreq *out = nullptr,
                sa_family_t fam = AF_INET)
{
    struct ifreq ifr = {};
    strlcpy(ifr.ifr_name, name, IFNAMSIZ);
    // The address in an ifreq is a generic sockaddr, and the handlers read it as a sockaddr_in
    // laid over the same bytes.
    auto *sin = (struct sockaddr_in *)&ifr.ifr_addr;
    sin->sin_family = fam;
    sin->sin_addr.s_addr = addr;
    int r;
    {
        // Lets a kernel address pass as a user pointer. The extra braces end this as soon as the
        // call returns, before anything else runs.
        ktest_fs::kernel_ds ds;
        r = devinet_ioctl(&init_net, cmd, as_user_ptr((void *)&ifr));
    }
    // Copied on failure too, in which case the address may simply be the one that was sent.
    // Callers check the result first.
    if (out)
        *out = ifr;
    return r;
}

// Address, netmask and broadcast share one union in the ifreq, so this reads the answer to each of
// those requests.
__be32 ifreq_addr(const struct ifreq &ifr)
{
    return ((const struct sockaddr_in *)&ifr.ifr_addr)->sin_addr.s_addr;
}

} // namespace

// Goes through the older ioctl interface, where the label in the request picks the address: the
// device name means its own address, and the name with a suffix means an alias. Later steps build
// on the address left by earlier ones.
KTEST(devinet, address_ioctls)
{
    test_netdev t("ktin%d");
    KASSERT(t.dev);
    // Set by hand so that a new address is given a broadcast address, which the checks below read
    // back.
    t.dev->flags |= IFF_BROADCAST;
    const char *name = t.dev->name;
    char alias[IFNAMSIZ];
    snprintf(alias, sizeof(alias), "%s:1", name);
    struct ifreq r;

    // A classful address: prefix 8 and its broadcast.
    KEXPECT_EQ(ifreq_ioctl(SIOCSIFADDR, name, ip4(10, 1, 2, 3)), 0);
    KEXPECT_EQ(ifreq_ioctl(SIOCGIFNETMASK, name, 0, &r), 0);
    KEXPECT(ifreq_addr(r) == ip4(255, 0, 0, 0));
    KEXPECT(r.ifr_addr.sa_family == AF_INET);
    KEXPECT_EQ(ifreq_ioctl(SIOCGIFBRDADDR, name, 0, &r), 0);
    KEXPECT(ifreq_addr(r) == ip4(10, 255, 255, 255));
    // A new mask moves a broadcast that followed the old one.
    KEXPECT_EQ(ifreq_ioctl(SIOCSIFNETMASK, name, ip4(255, 255, 0, 0)), 0);
    KEXPECT_EQ(ifreq_ioctl(SIOCGIFBRDADDR, name, 0, &r), 0);
    KEXPECT(ifreq_addr(r) == ip4(10, 1, 255, 255));
    KEXPECT_EQ(ifreq_ioctl(SIOCGIFADDR, name, 0, &r), 0);
    KEXPECT(ifreq_addr(r) == ip4(10, 1, 2, 3));

    // An alias gets its own label; set-flags without up deletes it.
    KEXPECT_EQ(ifreq_ioctl(SIOCGIFADDR, alias, 0), -EADDRNOTAVAIL);
    KEXPECT_EQ(ifreq_ioctl(SIOCSIFADDR, alias, ip4(192, 168, 5, 1)), 0);
    snapshot s = addrs_of(t.dev);
    KEXPECT(s.n == 2 && !strcmp(s.label[1], alias), "n=%d", s.n);
    // Built here and not by ifreq_ioctl, because the flags share their storage with the address
    // that helper fills in.
    struct ifreq flags = {};
    strlcpy(flags.ifr_name, alias, IFNAMSIZ);
    flags.ifr_flags = 0;
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFFLAGS, as_user_ptr((void *)&flags)), 0);
    }
    s = addrs_of(t.dev);
    // Deleting the alias takes away only the address with that label. This list is also the
    // baseline for the refusals below.
    KEXPECT(s.n == 1 && s.local[0] == ip4(10, 1, 2, 3), "n=%d", s.n);

    // Refusals change nothing.
    struct {
        const char *what;
        unsigned int cmd;
        const char *name;
        __be32 addr;
        sa_family_t fam;
        int err;
    } bad[] = {
        { "class D address", SIOCSIFADDR, name, ip4(224, 0, 0, 1), AF_INET, -EINVAL },
        { "class E address", SIOCSIFADDR, name, ip4(240, 0, 0, 1), AF_INET, -EINVAL },
        { "holes in the mask", SIOCSIFNETMASK, name, ip4(255, 0, 255, 0), AF_INET, -EINVAL },
        { "other family", SIOCSIFADDR, name, ip4(10, 7, 7, 7), AF_UNIX, -EINVAL },
        { "unknown device", SIOCGIFADDR, "ktnone0", 0, AF_INET, -ENODEV },
        { "private flags", SIOCSIFPFLAGS, name, 0, AF_INET, -EINVAL },
        { "other request", SIOCGIFMTU, name, 0, AF_INET, -EINVAL },
        { "destination class D", SIOCSIFDSTADDR, name, ip4(230, 0, 0, 1), AF_INET, -EINVAL },
    };
    for (auto &k : bad) {
        KEXPECT_EQ(ifreq_ioctl(k.cmd, k.name, k.addr, nullptr, k.fam), k.err, "%s", k.what);
        KEXPECT(same(s, addrs_of(t.dev)), "%s changed the addresses", k.what);
    }
    // The snapshot comparison does not cover masks or broadcasts. Reading the broadcast again
    // shows that the refused mask with holes did not get as far as changing it.
    KEXPECT_EQ(ifreq_ioctl(SIOCGIFBRDADDR, name, 0, &r), 0);
    KEXPECT(ifreq_addr(r) == ip4(10, 1, 255, 255));
}

// Follows the IPv4 state of a device through a rename and through an MTU too small for IPv4, and
// checks after each step that the addresses and the files under conf agree with the device.
KTEST(devinet, device_events_make_and_drop_the_ipv4_state)
{
    ktest_fs::mounted_fs proc(proc_dir, "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    test_netdev t("ktin%d");
    KASSERT(t.dev);
    client c;
    KASSERT(c.ok());
    char path[64];
    char buf[64];
    KEXPECT_EQ(add_addr(c, t.dev, ip4(10, 0, 0, 1), 24), 0);
    KEXPECT_EQ(add_addr(c, t.dev, ip4(10, 0, 0, 2), 24), 0);

    // A 15-character name: the directory and the labels follow.
    rtnl_lock();
    // Relies on both additions above having worked: the second address is then the secondary right
    // behind the first.
    struct in_ifaddr *second = __in_dev_get_rtnl(t.dev)->ifa_list->ifa_next;
    // The label is written directly to get one with a suffix, which a netlink addition without a
    // label would not give.
    strcpy(second->ifa_label, t.dev->name);
    strcat(second->ifa_label, ":x");
    // Fifteen characters and the terminator fill IFNAMSIZ exactly, so a suffix no longer fits
    // behind the name. The label then keeps its suffix and loses the end of the name: 13
    // characters of it plus ":x" make 15.
    KEXPECT_EQ(dev_change_name(t.dev, "ktin-fifteen-ch"), 0);
    rtnl_unlock();
    snapshot s = addrs_of(t.dev);
    KEXPECT(s.n == 2 && !strcmp(s.label[0], "ktin-fifteen-ch") &&
                !strcmp(s.label[1], "ktin-fifteen-:x"),
            "labels %s %s", s.label[0], s.label[1]);
    // The read gives a byte count above 0 or a negative error, so opening the file under the new
    // name is proof enough and the text is not looked at.
    KEXPECT(ktest_fs::path_io("/ktin_proc/sys/net/ipv4/conf/ktin-fifteen-ch/forwarding", O_RDONLY,
                              buf, sizeof(buf) - 1) > 0);

    // Below 68 bytes IPv4 goes, with its files; back above, it comes again.
    rtnl_lock();
    KEXPECT_EQ(dev_set_mtu(t.dev, 60), 0);
    // Noted under rtnl and checked after the unlock, so that the pointer is read while nothing can
    // change it.
    bool gone = !t.dev->ip_ptr;
    rtnl_unlock();
    KEXPECT(gone);
    // The address has to leave the lookup by address as well as the device's own list.
    KEXPECT(!__ip_dev_find(&init_net, ip4(10, 0, 0, 1), false));
    // Built only now, since it needs the name the device got above.
    snprintf(path, sizeof(path), "/ktin_proc/sys/net/ipv4/conf/%s/forwarding", t.dev->name);
    KEXPECT(ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1) < 0);
    rtnl_lock();
    KEXPECT_EQ(dev_set_mtu(t.dev, 1500), 0);
    // The state that comes back is a new one with an empty list: the addresses lost at the small
    // MTU are not restored.
    bool back = t.dev->ip_ptr && !t.dev->ip_ptr->ifa_list;
    rtnl_unlock();
    KEXPECT(back);
    KEXPECT(ktest_fs::path_io(path, O_RDONLY, buf, sizeof(buf) - 1) > 0);
}

namespace {

// A netconf answer's index and settings.
struct netconf_answer {
    // -1 marks a setting that was missing from the message, which the callers tell apart from a
    // setting of 0. An index left at 0 matches neither a device nor the special values for "all"
    // and "default".
    int ifindex = 0, forwarding = -1, rp_filter = -1, proxy = -1, mc = -1;
};

netconf_answer parse_netconf(struct nlmsghdr *nlh)
{
    netconf_answer a;
    // Writes only when the attribute is there, so the defaults of netconf_answer survive for the
    // rest.
    auto get = [&](int type, int *v) {
        if (struct nlattr *n = nlmsg_find_attr(nlh, sizeof(struct netconfmsg), type))
            *v = nla_get_s32(n);
    };
    get(NETCONFA_IFINDEX, &a.ifindex);
    get(NETCONFA_FORWARDING, &a.forwarding);
    get(NETCONFA_RP_FILTER, &a.rp_filter);
    get(NETCONFA_MC_FORWARDING, &a.mc);
    get(NETCONFA_PROXY_NEIGH, &a.proxy);
    return a;
}

// Counts netconf notifications of type for index.
int count_netconf(group_listener &l, int attr, int ifindex)
{
    // Consumes the whole queue, including messages it does not count. Two counts in a row
    // therefore speak of different spans of time, and a second attribute cannot be counted from
    // the same messages.
    return l.drain([&](struct nlmsghdr *nlh) {
        if (nlh->nlmsg_type != RTM_NEWNETCONF)
            return false;
        netconf_answer a = parse_netconf(nlh);
        // Anything other than NETCONFA_FORWARDING is taken as a request for rp_filter, so a
        // further attribute needs a branch here.
        int v = attr == NETCONFA_FORWARDING ? a.forwarding : a.rp_filter;
        return a.ifindex == ifindex && v >= 0;
    });
}

// Needs proc mounted at proc_dir by the calling case. It gives back no result: cases check the
// value, the mark or the notifications instead, which is how a refused write is noticed too.
void set_conf(const char *dir, const char *entry, const char *value)
{
    char path[96];
    snprintf(path, sizeof(path), "/ktin_proc/sys/net/ipv4/conf/%s/%s", dir, entry);
    ktest_fs::write_text(path, value);
}

} // namespace

// Asks for single entries first and then for the dump. The expected values are read from the live
// settings when the table is built, so the case works whatever they are at that moment.
KTEST(devinet, netconf_requests)
{
    test_netdev t("ktin%d");
    KASSERT(t.dev);
    client c;
    KASSERT(c.ok());
    struct netconfmsg ncm = { AF_INET };
    struct {
        int ifindex;
        int err;
        int forwarding;
    } cases[] = {
        { NETCONFA_IFINDEX_DEFAULT, 0, IPV4_DEVCONF_DFLT(&init_net, FORWARDING) },
        { NETCONFA_IFINDEX_ALL, 0, IPV4_DEVCONF_ALL(&init_net, FORWARDING) },
        { t.dev->ifindex, 0, IN_DEV_CONF_GET(t.dev->ip_ptr, FORWARDING) },
        { 0x7fff0000, -EINVAL, 0 },
    };
    for (auto &k : cases) {
        message m(&ncm, sizeof(ncm));
        // The indexes for "all" and "default" are negative and travel as the same 32 bits.
        // parse_netconf reads them back as signed.
        m.put_u32(NETCONFA_IFINDEX, (u32)k.ifindex);
        netconf_answer got;
        int answers = 0;
        KEXPECT_EQ(c.request(RTM_GETNETCONF, 0, m.data(), m.len(),
                             [&](struct nlmsghdr *nlh) {
                                 got = parse_netconf(nlh);
                                 answers++;
                             }),
                   k.err, "index %d", k.ifindex);
        if (!k.err)
            KEXPECT(answers == 1 && got.ifindex == k.ifindex && got.forwarding == k.forwarding &&
                        got.rp_filter >= 0 && got.mc >= 0 && got.proxy >= 0,
                    "index %d: %d answers", k.ifindex, answers);
    }
    // A request has to say which entry it wants: without an index it is refused and does not mean
    // "all". An index attribute of two bytes is refused by its length, with another error.
    message none(&ncm, sizeof(ncm));
    KEXPECT_EQ(c.request(RTM_GETNETCONF, 0, none.data(), none.len()), -EINVAL);
    message shortidx(&ncm, sizeof(ncm));
    shortidx.put(NETCONFA_IFINDEX, "\x01\x00", 2);
    KEXPECT_EQ(c.request(RTM_GETNETCONF, 0, shortidx.data(), shortidx.len()), -ERANGE);

    // The dump: every device with IPv4 state, then "all", then "default".
    int devices = ipv4_devices();
    // A sliding window over the dump: each answer pushes the previous index down, so at the end it
    // holds the last two in order.
    int last[2] = {};
    bool saw_dev = false;
    int n = c.dump(RTM_GETNETCONF, &ncm, sizeof(ncm), [&](struct nlmsghdr *nlh) {
        netconf_answer a = parse_netconf(nlh);
        saw_dev |= a.ifindex == t.dev->ifindex;
        last[0] = last[1];
        last[1] = a.ifindex;
    });
    // One answer for each device with IPv4 state, plus "all" and "default".
    KEXPECT_EQ(n, devices + 2);
    KEXPECT(saw_dev && last[0] == NETCONFA_IFINDEX_ALL && last[1] == NETCONFA_IFINDEX_DEFAULT);
}

// Compares two devices: one that still follows "default" and one detached from it by its address.
// A mark in cnf.state records for each entry that the device has a value of its own, and a write
// to "default" passes marked entries by.
KTEST(devinet, default_settings_reach_devices_that_never_set_them)
{
    ktest_fs::mounted_fs proc(proc_dir, "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    test_netdev untouched("ktin%d");
    test_netdev addressed("ktin%d");
    KASSERT(untouched.dev && addressed.dev);
    client c;
    group_listener l(RTNLGRP_IPV4_NETCONF);
    KASSERT(c.ok() && l.ok());
    // An address given by hand fixes every entry of its device.
    KEXPECT_EQ(add_addr(c, addressed.dev, ip4(10, 0, 0, 1), 24), 0);
    struct in_device *u = untouched.dev->ip_ptr;
    struct in_device *a = addressed.dev->ip_ptr;
    KASSERT(u && a);
    l.drain([](struct nlmsghdr *) { return true; });

    set_conf("default", "rp_filter", "1");
    KEXPECT_EQ(IN_DEV_CONF_GET(u, RP_FILTER), 1);
    KEXPECT_EQ(IN_DEV_CONF_GET(a, RP_FILTER), 0);
    // The count also empties the queue, so the 0 expected after the next write speaks of that
    // write alone.
    KEXPECT_EQ(count_netconf(l, NETCONFA_RP_FILTER, NETCONFA_IFINDEX_DEFAULT), 1);
    // The same value again: no notification.
    set_conf("default", "rp_filter", "1");
    KEXPECT_EQ(count_netconf(l, NETCONFA_RP_FILTER, NETCONFA_IFINDEX_DEFAULT), 0);
    // Garbage is refused and marks nothing.
    set_conf(untouched.dev->name, "rp_filter", "x");
    // Entry numbers begin at 1 and mark bits at 0, hence the minus one. A mark left behind by
    // refused text would cut the device off from "default" without having set anything.
    KEXPECT(!test_bit(IPV4_DEVCONF_RP_FILTER - 1, u->cnf.state));
    set_conf("default", "rp_filter", "0");
    // Shows that the device still follows after the refused write, and puts "default" back to 0.
    KEXPECT_EQ(IN_DEV_CONF_GET(u, RP_FILTER), 0);

    // A device's own write detaches it from "default".
    set_conf(untouched.dev->name, "accept_local", "1");
    set_conf("default", "accept_local", "0");
    KEXPECT_EQ(IN_DEV_CONF_GET(u, ACCEPT_LOCAL), 1);

    // The flushing entries neither mark nor propagate.
    set_conf(untouched.dev->name, "disable_policy", "1");
    KEXPECT(!test_bit(IPV4_DEVCONF_NOPOLICY - 1, u->cnf.state));
    // Read before the write, so that a changed value proves that this write made the cached routes
    // stale.
    int genid = rt_genid_ipv4(&init_net);
    set_conf("default", "promote_secondaries", "1");
    KEXPECT_EQ(IN_DEV_CONF_GET(u, PROMOTE_SECONDARIES), 0);
    KEXPECT(rt_genid_ipv4(&init_net) != genid);
    set_conf("default", "promote_secondaries", "0");
}

namespace {

// A device's own write of an entry, run by a thread of its own.
struct own_write {
    // Shared between the test and the writer thread, and it lives on the test's stack: the test
    // may not return before done is set.
    const char *dev_name;
    const char *entry;
    const char *value;
    struct task_struct *writer;
    atomic_t done;
};

int own_write_fn(void *arg)
{
    auto *w = (own_write *)arg;
    set_conf(w->dev_name, w->entry, w->value);
    // Comes last: once done is set the test may return and the structure may be gone, so nothing
    // after this may touch it.
    atomic_set(&w->done, 1);
    return 0;
}

// Called in a copy of "default" that found the device unmarked: the
// device's own write runs now and must wait for the copy to end.
void own_write_meanwhile(void *arg)
{
    auto *w = (own_write *)arg;
    wake_up_process(w->writer);
    // The copying task holds conf_lock here, so it must not wait for the write to finish, as the
    // writer needs that same lock. Seeing it blocked is enough, and done covers a writer that got
    // through without waiting.
    locking_ktest::wait_until_blocked_on_or_done(w->writer, &devinet::conf_lock.lock, &w->done);
}

} // namespace

// A write to "default" copies to a device that had not marked the entry
// when it looked; a write of the device's own file meanwhile is the later
// one and stays. The entry is one no other case writes: "default" keeps
// its mark, which new devices copy.
KTEST(devinet, own_write_during_a_default_copy_is_kept)
{
    ktest_fs::mounted_fs proc(proc_dir, "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    test_netdev t("ktin%d");
    KASSERT(t.dev && t.dev->ip_ptr);
    struct in_device *in_dev = t.dev->ip_ptr;
    // The copy passes by a marked entry, so with the mark already set the pause point would never
    // be reached.
    KASSERT(!test_bit(IPV4_DEVCONF_MEDIUM_ID - 1, in_dev->cnf.state));
    own_write w = { t.dev->name, "medium_id", "2", nullptr, ATOMIC_INIT(0) };
    // The thread is created here but runs only once it is woken, which normally happens inside the
    // pause.
    w.writer = locking_ktest::make_fifo_thread(own_write_fn, &w, 1, "ktest_devconf");
    KASSERT(!IS_ERR(w.writer));
    get_task_struct(w.writer);          // read while it may have ended
    devinet::dflt_copy_pause.in_dev = in_dev;
    devinet::dflt_copy_pause.fn = own_write_meanwhile;
    devinet::dflt_copy_pause.data = &w;
    // Written last, since naming the task is what arms the point: the device, function and data
    // must be in place before it can be hit.
    WRITE_ONCE(devinet::dflt_copy_pause.task, current);
    set_conf("default", "medium_id", "1");
    // The point clears itself when it is hit. A task still set means that the copy never came by
    // here and the order of the two writes was not tested.
    KEXPECT(!READ_ONCE(devinet::dflt_copy_pause.task), "no pause");
    // Disarmed in any case, so that no later write can call into this stack frame.
    WRITE_ONCE(devinet::dflt_copy_pause.task, nullptr);
    if (!atomic_read(&w.done))
        wake_up_process(w.writer);      // not woken by the pause
    KASSERT(yield_until([&] { return atomic_read(&w.done) != 0; }, 60), "the write never ended");
    put_task_struct(w.writer);
    // The copy stores 1 and the device's own write follows with 2. A result of 1 would mean that
    // the copy landed on top of the later write.
    KEXPECT_EQ(IN_DEV_CONF_GET(in_dev, MEDIUM_ID), 2);
    KEXPECT(test_bit(IPV4_DEVCONF_MEDIUM_ID - 1, in_dev->cnf.state));
    set_conf("default", "medium_id", "0");
}

// Writing ip_forward sets forwarding in "all", in "default" and on each device, and turns
// ACCEPT_REDIRECTS in "all" the opposite way. A write to "default" alone is checked as the
// contrast.
KTEST(devinet, ip_forward_reaches_every_device)
{
    ktest_fs::mounted_fs proc(proc_dir, "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    test_netdev t("ktin%d");
    KASSERT(t.dev);
    group_listener l(RTNLGRP_IPV4_NETCONF);
    KASSERT(l.ok());
    char buf[64];
    KASSERT(ktest_fs::path_io("/ktin_proc/sys/net/ipv4/ip_forward", O_RDONLY, buf, sizeof(buf) - 1) >
            0);
    // Forwarding must be off to begin with, because writing a value that is already set sends no
    // notifications and the count below would come out wrong.
    KASSERT(buf[0] == '0');

    int devices = ipv4_devices();

    ktest_fs::write_text("/ktin_proc/sys/net/ipv4/ip_forward", "1");
    KEXPECT_EQ(IPV4_DEVCONF_ALL(&init_net, FORWARDING), 1);
    KEXPECT_EQ(IPV4_DEVCONF_DFLT(&init_net, FORWARDING), 1);
    KEXPECT_EQ(IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS), 0);
    KEXPECT_EQ(IN_DEV_CONF_GET(t.dev->ip_ptr, FORWARDING), 1);
    int n = l.drain([&](struct nlmsghdr *nlh) {
        return nlh->nlmsg_type == RTM_NEWNETCONF && parse_netconf(nlh).forwarding == 1;
    });
    // One message for each device with IPv4 state, one for "all" and one for "default".
    KEXPECT_EQ(n, devices + 2);
    ktest_fs::write_text("/ktin_proc/sys/net/ipv4/ip_forward", "1");
    KEXPECT_EQ(count_netconf(l, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL), 0);

    // "default" alone changes no device.
    ktest_fs::write_text("/ktin_proc/sys/net/ipv4/ip_forward", "0");
    // Unlike the entries in the case for "default", forwarding is not copied to devices that never
    // set it.
    set_conf("default", "forwarding", "1");
    KEXPECT_EQ(IN_DEV_CONF_GET(t.dev->ip_ptr, FORWARDING), 0);
    set_conf("default", "forwarding", "0");
    KEXPECT_EQ(IPV4_DEVCONF_ALL(&init_net, ACCEPT_REDIRECTS), 1);
}

// An address change marks its entry while a sysctl write marks another
// of the same word on another CPU, without a common lock: the
// writer must find its mark every time. Rounds go on until enough of them
// had the other CPU mark during them (its count moved): a host that runs
// the two CPUs one at a time makes that take longer, not the case pass,
// so a mark that is not atomic loses on every run. One round in 64 is a
// whole sysctl write, the others its atomic mark alone. The guard fails
// only once no round overlapped for a minute.
KTEST(devinet, marks_set_on_two_cpus_at_once_are_all_kept)
{
    if (num_online_cpus() < 2)
        return;
    ktest_fs::mounted_fs proc(proc_dir, "proc");
    KASSERT(proc.ok(), "mount: %d", proc.err);
    test_netdev t("ktin%d");
    KASSERT(t.dev && t.dev->ip_ptr);
    struct in_device *in_dev = t.dev->ip_ptr;
    // Both marks used below are bits of this array. A plain read, change and write back on one CPU
    // could undo what the other has just set.
    unsigned long *state = in_dev->cnf.state;
    constexpr int want_overlapped = 5000;
    atomic_t overlapped = ATOMIC_INIT(0), lost = ATOMIC_INIT(0), written = ATOMIC_INIT(0);
    atomic_t marks = ATOMIC_INIT(0);
    // A plain int is enough: CPU 1 alone changes it, and it is read only after the threads have
    // ended.
    int rounds = 0;
    KASSERT(net_ktest::on_every_cpu([&](int cpu) {
        if (cpu == 0) {
            for (unsigned int i = 0; !atomic_read(&written); i++) {
                // This call sets the mark, and the next line clears it again so that each turn
                // changes the word. CPUs other than 0 and 1 have nothing to do.
                ipv4_devconf_set(in_dev, IPV4_DEVCONF_PROMOTE_SECONDARIES, 0);
                clear_bit(IPV4_DEVCONF_PROMOTE_SECONDARIES - 1, state);
                atomic_inc(&marks);
                if (!(i % 256))
                    cond_resched();
            }
        } else if (cpu == 1) {
            for (; atomic_read(&overlapped) < want_overlapped; rounds++) {
                int before = atomic_read(&marks);
                // Cleared first, so that finding the mark at the end of the round proves it was
                // set in this round and not in an earlier one.
                clear_bit(IPV4_DEVCONF_LOG_MARTIANS - 1, state);
                if (!(rounds % 64))
                    set_conf(t.dev->name, "log_martians", "0");
                else
                    set_bit(IPV4_DEVCONF_LOG_MARTIANS - 1, state);
                if (!test_bit(IPV4_DEVCONF_LOG_MARTIANS - 1, state))
                    atomic_inc(&lost);
                // The count rises after each mark on CPU 0, so a change since the start of the
                // round means the two CPUs worked on the word at the same time. Rounds without one
                // do not count towards the wanted number.
                if (atomic_read(&marks) != before)
                    atomic_inc(&overlapped);
                if (!(rounds % 256))
                    cond_resched();
            }
            // Ends the loop on CPU 0, which has no limit of its own.
            atomic_set(&written, 1);
        }
    }, &overlapped));
    KEXPECT_EQ(atomic_read(&lost), 0, "of %d rounds, %d overlapped", rounds,
               atomic_read(&overlapped));
}

// Sets device entries through RTM_SETLINK, where the attribute type is the entry's number. Numbers
// outside 1 to IPV4_DEVCONF_MAX and values that are not four bytes long must be refused before
// they are used as an index or read.
KTEST(devinet, link_attributes_are_checked_before_use)
{
    test_netdev t("ktin%d");
    KASSERT(t.dev);
    client c;
    KASSERT(c.ok());
    struct ifinfomsg ifi = {};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = t.dev->ifindex;
    auto setlink = [&](int type, int len, u32 value) {
        message m(&ifi, sizeof(ifi));
        // Three levels: the part for address families, the one for IPv4, and its list of settings.
        // The nests are closed again in reverse order before sending.
        m.begin_nest(IFLA_AF_SPEC).begin_nest(AF_INET).begin_nest(IFLA_INET_CONF);
        m.put(type, &value, len);
        m.end_nest().end_nest().end_nest();
        return c.request(RTM_SETLINK, 0, m.data(), m.len());
    };
    struct in_device *in_dev = t.dev->ip_ptr;
    KASSERT(in_dev);
    KEXPECT_EQ(setlink(IPV4_DEVCONF_MAX + 1, 4, 1), -EINVAL);
    KEXPECT_EQ(setlink(0, 4, 1), -EINVAL);
    KEXPECT_EQ(setlink(IPV4_DEVCONF_LOG_MARTIANS, 2, 1), -EINVAL);
    // None of the refused requests may have stored its 1.
    KEXPECT_EQ(IN_DEV_CONF_GET(in_dev, LOG_MARTIANS), 0);
    KEXPECT_EQ(setlink(IPV4_DEVCONF_LOG_MARTIANS, 4, 1), 0);
    KEXPECT_EQ(IN_DEV_CONF_GET(in_dev, LOG_MARTIANS), 1);
    // Setting an entry this way marks it just as a write of its file does, so a later write to
    // "default" leaves it alone.
    KEXPECT(test_bit(IPV4_DEVCONF_LOG_MARTIANS - 1, in_dev->cnf.state));
}

KTEST(devinet, addresses_change_from_every_cpu)
{
    test_netdev t("ktin%d");
    KASSERT(t.dev);
    atomic_t failures = ATOMIC_INIT(0);
    // Each CPU adds and deletes addresses of its own prefix while looking up
    // the others'; the list and the hash stay consistent.
    KASSERT(net_ktest::on_every_cpu([&](int cpu) {
        // Each CPU has a netlink socket of its own, so that it reads only the answers to its own
        // requests.
        client c;
        if (!c.ok()) {
            atomic_inc(&failures);
            return;
        }
        for (int i = 1; i <= 40; i++) {
            __be32 a = ip4(10, (u8)(cpu + 1), 0, (u8)i);
            if (add_addr(c, t.dev, a, 24))
                atomic_inc(&failures);
            if (__ip_dev_find(&init_net, a, false) != t.dev)
                atomic_inc(&failures);
            // The result is ignored. The call is there to walk the list for a neighbour's prefix
            // while that CPU is changing it.
            inet_select_addr(t.dev, ip4(10, (u8)(cpu + 2), 0, 1), RT_SCOPE_UNIVERSE);
            // Deletes the even addresses, which are all secondaries, and leaves 20 of 40. The
            // primary has an odd number and stays, so no deletion takes others along or promotes
            // one.
            if (i % 2 == 0 && del_addr(c, t.dev, a, 24))
                atomic_inc(&failures);
        }
    }));
    KEXPECT_EQ(atomic_read(&failures), 0);
    int cpus = num_online_cpus();
    rtnl_lock();
    int n = 0, primaries = 0;
    bool ordered = true;
    for (struct in_ifaddr *ifa = t.dev->ip_ptr->ifa_list; ifa; ifa = ifa->ifa_next, n++) {
        bool sec = ifa->ifa_flags & IFA_F_SECONDARY;
        // While only primaries have been seen, their count equals the position. In a list of
        // primary, secondary, primary, the last stands at position 2 with one primary counted
        // before it, which shows it out of place.
        if (!sec && primaries != n)
            ordered = false;
        primaries += !sec;
        // Every address in the list must also be found by the lookup, so the two structures agree
        // after the concurrent changes.
        if (__ip_dev_find(&init_net, ifa->ifa_local, false) != t.dev)
            ordered = false;
    }
    rtnl_unlock();
    KEXPECT_EQ(n, cpus * 20);
    KEXPECT_EQ(primaries, cpus);
    KEXPECT(ordered);
}

namespace {

// SIOCGIFCONF with a buffer of len bytes (none when buf is null): the
// error, and the length the answer gives.
int list_ifconf(char *buf, int len, int *out_len)
{
    struct ifconf ifc = {};
    ifc.ifc_len = len;
    ifc.ifc_buf = buf;
    int r;
    {
        ktest_fs::kernel_ds ds;
        r = dev_ioctl(&init_net, SIOCGIFCONF, as_user_ptr((void *)&ifc));
    }
    *out_len = ifc.ifc_len;
    return r;
}

} // namespace

// The interface list: every address one record (label, family, local
// address) in list order; a null buffer only counts; a short buffer gets
// the whole records that fit and nothing past them.
KTEST(devinet, interface_list_fits_its_buffer)
{
    test_netdev t("ktin%d");
    KASSERT(t.dev);
    const char *name = t.dev->name;
    char alias[IFNAMSIZ];
    snprintf(alias, sizeof(alias), "%s:1", name);
    KASSERT(ifreq_ioctl(SIOCSIFADDR, name, ip4(10, 71, 0, 1)) == 0);
    KASSERT(ifreq_ioctl(SIOCSIFADDR, alias, ip4(10, 72, 0, 1)) == 0);

    const int rec = (int)sizeof(struct ifreq);
    // The checks divide the answer into records of this size, which callers of the ioctl rely on
    // too.
    static_assert(sizeof(struct ifreq) == 32);
    int total = -1;
    KEXPECT_EQ(list_ifconf(nullptr, 0, &total), 0);
    // Other devices may add records of their own, so the total has a lower bound and not a fixed
    // value.
    KASSERT(total >= 2 * rec && total % rec == 0, "%d", total);

    // Two records more than needed, so that writing too much hits filled bytes inside the
    // allocation and can be seen.
    const int cap = total + 2 * rec;
    auto *buf = (char *)kmalloc(cap, GFP_KERNEL);
    KASSERT(buf);
    int got = -1;
    memset(buf, 0xee, cap);
    KEXPECT_EQ(list_ifconf(buf, cap, &got), 0);
    KEXPECT_EQ(got, total);
    int mine = -1;
    // Looks for the device's own record, since those of other devices may come first. The whole
    // label is compared, so the alias does not match the plain name.
    for (int i = 0; i + rec <= got; i += rec) {
        auto *r = (struct ifreq *)(buf + i);
        if (!strcmp(r->ifr_name, name)) {
            KEXPECT(ifreq_addr(*r) == ip4(10, 71, 0, 1) && r->ifr_addr.sa_family == AF_INET);
            mine = i;
        }
    }
    // Makes sure that the record after the one found lies within the answer before it is read.
    KASSERT(mine >= 0 && mine + 2 * rec <= got, "%d", mine);
    auto *next = (struct ifreq *)(buf + mine + rec);
    KEXPECT(!strcmp(next->ifr_name, alias) && ifreq_addr(*next) == ip4(10, 72, 0, 1),
            "%s", next->ifr_name);
    KEXPECT_EQ((u8)buf[got], 0xeeu, "past the records");

    // Chosen around the record boundaries: nothing, one byte short of a record, exactly one, one
    // and a part, one byte short of all, and all but the last.
    const int lens[] = { 0, rec - 1, rec, rec + 7, total - 1, total - rec };
    for (int len : lens) {
        memset(buf, 0xee, cap);
        KEXPECT_EQ(list_ifconf(buf, len, &got), 0, "%d", len);
        // Integer division drops the partial record: 31 bytes give 0, 39 give 32, and total - 1
        // gives one record less than the total.
        KEXPECT_EQ(got, len / rec * rec, "buffer of %d", len);
        // Checks from the end of the whole records and not from len, so that a partly written
        // record inside the given buffer is caught as well.
        bool untouched = true;
        for (int i = got; i < cap; i++)
            untouched &= (u8)buf[i] == 0xee;
        KEXPECT(untouched, "buffer of %d: written past %d", len, got);
    }
    kfree(buf);
}
