// In-kernel tests of neighbour discovery and duplicate-address detection:
// solicitations, advertisements and redirects received through the whole
// receive path of an Ethernet test device, what it sends back, the
// neighbour entries they leave, and addresses probed, failed and
// completed with the router solicitations that follow.
#include "ndisc_ktest.h"
#include "ipv6_internal.h"
#include "addrconf_internal.h"
#include <tovra/addrconf_dad.h>
#include <tovra/timer.h>
#include <tovra/net_utils.h>
#include <tovra/netevent.h>
#include <tovra/notifier.h>

namespace {
// The duplicate-address message is rate limited with the network's other
// messages: the cases that read it lift the limit for their time, since
// earlier suites of the same boot may have used it up.
struct net_ratelimit_lifted {
    // The initialiser reads the interval before the constructor body sets it to 0, and the
    // destructor writes that value back at scope end. A nested object would save 0 and restore 0,
    // leaving the outer one to bring back the real limit.
    int saved = net_ratelimit_state.interval;
    net_ratelimit_lifted() { WRITE_ONCE(net_ratelimit_state.interval, 0); }
    ~net_ratelimit_lifted() { WRITE_ONCE(net_ratelimit_state.interval, saved); }
};
}

namespace {

using namespace nd_ktest;

// Builds the option part of a message by chained calls. Only the first n bytes of b count; the
// rest may be uninitialised. Neither method checks the room, so a chain must stay within 32 bytes;
// the longest here use 16.
struct opt_bytes {
    u8 b[32];
    unsigned int n = 0;
    // Appends raw bytes from left to right and corrects nothing, which lets a case write a length
    // byte that disagrees with the data, such as 0 or one reaching past the end.
    template <typename... B> opt_bytes &add(B... v)
    {
        ((b[n++] = (u8)v), ...);
        return *this;
    }
    // Appends a link-layer address option whose length is counted in units of 8 bytes. With units
    // 1 it is type, length and the 6 address bytes; with units 2 the same is followed by 8 zero
    // bytes, 16 in all. units must be at least 1, or the memset length 8 * units - 2 wraps round.
    opt_bytes &lladdr(u8 type, const u8 *mac, u8 units = 1)
    {
        b[n] = type;
        b[n + 1] = units;
        memset(b + n + 2, 0, 8u * units - 2);
        memcpy(b + n + 2, mac, 6);
        n += 8u * units;
        return *this;
    }
};

// A solicitation or advertisement body: the target, then the options.
unsigned int nd_body(u8 *buf, const struct in6_addr &target, const opt_bytes &o)
{
    // The 8 bytes of ICMPv6 header are not part of this buffer: they come from the arguments of
    // icmp6_frame, so the target written at offset 0 here is found at msg + 8 in a sent message.
    // The buffer must hold 16 + o.n bytes, 24 with one plain address option.
    memcpy(buf, &target, 16);
    memcpy(buf + 16, o.b, o.n);
    return 16 + o.n;
}

// Gives the Ethernet address for an IPv6 multicast group: 33:33 followed by the last four bytes of
// the group, so ff02::1 becomes 33:33:00:00:00:01. The result is the caller's buffer, which must
// outlive its use.
const u8 *mac_of_mcast(const struct in6_addr &a, u8 *buf)
{
    buf[0] = buf[1] = 0x33;
    memcpy(buf + 2, a.s6_addr + 12, 4);
    return buf;
}

// Sends one solicitation per table row and checks the answer, the error counter and the neighbour
// entry of the sender. The rows with a real source each use a different one, 0x11 to 0x19, so an
// entry learned by one row cannot satisfy or spoil another.
KTEST(ndisc, solicitations)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    link6 l;
    KASSERT(l.ok());
    KASSERT(l.add_addr(HOST) == 0);
    // Built once, off the small stack.
    static const struct {
        const char *what;
        struct in6_addr src, dst, target;
        u8 hops;
        opt_bytes opts;
        bool answered;              // an advertisement goes back
        struct in6_addr na_dst;
        // A solicitation sent to our unicast address is answered without the override flag, one
        // sent to the solicited-node group with it. The answer to a probe from :: goes to all
        // nodes and is not marked solicited, since there is no single asker to confirm.
        u8 na_flags;
        // This is the rise expected from this one message. Malformed messages count 1, while a
        // well-formed question for an address that is not ours is dropped with 0 and teaches no
        // entry either.
        int errors;                 // Icmp6InErrors
        int entry;                  // the source's entry afterwards (-1: none); a
                                    // learned one is STALE, DELAY once the answer used it
    } cases[] = {
        { "unicast probe with source address", a6(0x2001, 0xdb8, 0, 0x11), HOST, HOST, 255,
          opt_bytes().lladdr(1, peer_mac), true, a6(0x2001, 0xdb8, 0, 0x11),
          ND_NA_FLAG_SOLICITED, 0, NUD_STALE },
        { "multicast probe with source address", a6(0x2001, 0xdb8, 0, 0x12), solicited(HOST), HOST,
          255, opt_bytes().lladdr(1, peer_mac), true, a6(0x2001, 0xdb8, 0, 0x12),
          ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE, 0, NUD_STALE },
        { "hop limit 254", a6(0x2001, 0xdb8, 0, 0x13), HOST, HOST, 254,
          opt_bytes().lladdr(1, peer_mac), false, {}, 0, 1, -1 },
        { "source option of length 2", a6(0x2001, 0xdb8, 0, 0x14), HOST, HOST, 255,
          opt_bytes().lladdr(1, peer_mac, 2), false, {}, 0, 1, -1 },
        { "option of length 0", a6(0x2001, 0xdb8, 0, 0x15), HOST, HOST, 255,
          opt_bytes().add(1, 0, 1, 2, 3, 4, 5, 6), false, {}, 0, 1, -1 },
        { "option past the end", a6(0x2001, 0xdb8, 0, 0x16), HOST, HOST, 255,
          opt_bytes().add(1, 2, 1, 2, 3, 4, 5, 6), false, {}, 0, 1, -1 },
        { "unknown option skipped", a6(0x2001, 0xdb8, 0, 0x17), HOST, HOST, 255,
          opt_bytes().add(9, 1, 0, 0, 0, 0, 0, 0).lladdr(1, peer_mac), true,
          a6(0x2001, 0xdb8, 0, 0x17), ND_NA_FLAG_SOLICITED, 0, NUD_STALE },
        { "probe from :: to all nodes", {}, ALL_NODES, HOST, 255, opt_bytes(), false, {}, 0, 1, -1 },
        { "probe from :: with a source option", {}, solicited(HOST), HOST, 255,
          opt_bytes().lladdr(1, peer_mac), false, {}, 0, 1, -1 },
        { "probe from :: for a usable address", {}, solicited(HOST), HOST, 255, opt_bytes(), true,
          ALL_NODES, ND_NA_FLAG_OVERRIDE, 0, -1 },
        { "multicast target", a6(0x2001, 0xdb8, 0, 0x18), HOST, ALL_NODES, 255,
          opt_bytes().lladdr(1, peer_mac), false, {}, 0, 1, -1 },
        { "target not ours", a6(0x2001, 0xdb8, 0, 0x19), HOST, a6(0x2001, 0xdb8, 0, 0x99), 255,
          opt_bytes().lladdr(1, peer_mac), false, {}, 0, 0, -1 },
    };
    for (auto &c : cases) {
        // Leftovers from the previous row go first, otherwise an earlier advertisement could be
        // taken for the answer to this one.
        l.drop_sent();
        // The counter is shared with whatever ran before, so a starting value is taken and only
        // the difference is compared.
        unsigned long errors = icmp6_count(ICMP6_MIB_INERRORS);
        u8 body[64], mm[6];
        unsigned int n = nd_body(body, c.target, c.opts);
        // The Ethernet destination has to agree with the IPv6 one: the group's mapped address for
        // multicast, the card's own for unicast.
        const u8 *to = ipv6_addr_is_multicast(&c.dst) ? mac_of_mcast(c.dst, mm) : own_mac;
        l.receive(l.icmp6_frame(peer_mac, to, c.src, c.dst, c.hops, 135, 0, 0, body, n));
        // The assignment keeps the message for the checks below; a null result means that no
        // advertisement went out.
        bool na = (s = l.next_of_type(136));
        KEXPECT_EQ(na, c.answered, "%s", c.what);
        if (na && c.answered) {
            KEXPECT(ipv6_addr_equal(&s->ip6.daddr, &c.na_dst), "%s: to %pI6c", c.what, &s->ip6.daddr);
            KEXPECT(ipv6_addr_equal(&s->ip6.saddr, &HOST), "%s: from %pI6c", c.what, &s->ip6.saddr);
            KEXPECT_EQ(s->ip6.hop_limit, 255, "%s", c.what);
            KEXPECT(s->csum_ok, "%s", c.what);
            // Type, code and checksum fill the first four bytes, so msg[4] is the flags byte and
            // the target address starts at msg + 8.
            KEXPECT_EQ(s->msg[4], c.na_flags, "%s", c.what);
            KEXPECT(!memcmp(s->msg + 8, &HOST, 16), "%s", c.what);
        }
        KEXPECT_EQ(icmp6_count(ICMP6_MIB_INERRORS) - errors, (unsigned long)c.errors, "%s", c.what);
        // The unspecified address is no neighbour, so there is no entry to look up for a probe
        // from ::.
        if (!ipv6_addr_any(&c.src)) {
            u8 mac[6] = {};
            int st = l.neigh_state(c.src, mac);
            // DELAY is folded into STALE only for a row that expects an answer. In a row without
            // one nothing should have used the entry, and DELAY would fail the comparison.
            if (st == NUD_DELAY && c.answered)
                st = NUD_STALE;
            KEXPECT_EQ(st, c.entry, "%s", c.what);
            if (c.entry > 0)
                KEXPECT(!memcmp(mac, peer_mac, 6), "%s", c.what);
        }
    }
}

// Feeds advertisements to entries that are waiting for an answer, or to no entry at all. An
// accepted answer makes the entry REACHABLE if it carries the solicited flag and STALE if not; a
// rejected one must leave it INCOMPLETE, and one nobody asked for must not create an entry.
KTEST(ndisc, advertisements)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    link6 l;
    KASSERT(l.ok());
    KASSERT(l.add_addr(HOST) == 0);
    static const struct {
        const char *what;
        struct in6_addr target, dst;
        // The flags byte as sent: 0x40 is solicited and 0x20 override, so 0x60 is both. The
        // solicited flag is invalid on a message to a multicast destination, which is why 0x60 to
        // all nodes counts as an error while 0x20 does not.
        u8 flags;
        opt_bytes opts;
        bool pending;               // we asked first: an incomplete entry exists
        int errors;
        int entry;                  // the target's entry afterwards
        bool learned;               // with peer_mac
    } cases[] = {
        { "solicited answer", a6(0x2001, 0xdb8, 0, 0x21), HOST, 0x60, opt_bytes().lladdr(2, peer_mac),
          true, 0, NUD_REACHABLE, true },
        { "unsolicited answer", a6(0x2001, 0xdb8, 0, 0x22), ALL_NODES, 0x20,
          opt_bytes().lladdr(2, peer_mac), true, 0, NUD_STALE, true },
        { "never solicited", a6(0x2001, 0xdb8, 0, 0x23), ALL_NODES, 0x20,
          opt_bytes().lladdr(2, peer_mac), false, 0, -1, false },
        { "solicited flag to all nodes", a6(0x2001, 0xdb8, 0, 0x24), ALL_NODES, 0x60,
          opt_bytes().lladdr(2, peer_mac), true, 1, NUD_INCOMPLETE, false },
        { "target option of length 2", a6(0x2001, 0xdb8, 0, 0x25), HOST, 0x60,
          opt_bytes().lladdr(2, peer_mac, 2), true, 1, NUD_INCOMPLETE, false },
        { "option of length 0", a6(0x2001, 0xdb8, 0, 0x26), HOST, 0x60,
          opt_bytes().add(2, 0, 0, 0, 0, 0, 0, 0), true, 1, NUD_INCOMPLETE, false },
        { "multicast target", ALL_NODES, HOST, 0x60, opt_bytes().lladdr(2, peer_mac), false, 1, -1,
          false },
    };
    for (auto &c : cases) {
        if (c.pending) {
            // An advertisement does not create entries, so the row makes its own first. The
            // reference is dropped again after the resolution has started; the table keeps the
            // entry for the lookup at the end of the row.
            struct neighbour *n = neigh_create(&nd_tbl, &c.target, l.dev);
            KASSERT(!IS_ERR(n), "%s", c.what);
            // Resolution starts: the entry waits, a solicitation goes out.
            neigh_event_send(n, nullptr);
            neigh_release(n);
                KEXPECT((s = l.next_of_type(135)), "%s", c.what);
            // The smallest solicitation is 24 bytes, 8 of header and 16 of target, so the length
            // is tested before the target is compared.
            KEXPECT(s->len >= 24 && !memcmp(s->msg + 8, &c.target, 16), "%s", c.what);
            const struct in6_addr group = solicited(c.target);
            KEXPECT(ipv6_addr_equal(&s->ip6.daddr, &group), "%s: to %pI6c", c.what, &s->ip6.daddr);
        }
        // Takes away the solicitation just examined and anything sent with it, so that the next
        // row starts with an empty list.
        l.drop_sent();
        unsigned long errors = icmp6_count(ICMP6_MIB_INERRORS);
        u8 body[64], mm[6];
        unsigned int n = nd_body(body, c.target, c.opts);
        const u8 *to = ipv6_addr_is_multicast(&c.dst) ? mac_of_mcast(c.dst, mm) : own_mac;
        // The flags go into the top byte of the 32-bit word after the checksum: 0x60 is passed as
        // 0x60000000 and arrives as msg[4].
        l.receive(l.icmp6_frame(peer_mac, to, PEER, c.dst, 255, 136, 0, (u32)c.flags << 24, body, n));
        KEXPECT_EQ(icmp6_count(ICMP6_MIB_INERRORS) - errors, (unsigned long)c.errors, "%s", c.what);
        u8 mac[6] = {};
        // A result of -1 means that there is no entry. That is the expected end for the
        // unsolicited advertisement and for the multicast target.
        KEXPECT_EQ(l.neigh_state(c.target, mac), c.entry, "%s", c.what);
        if (c.learned)
            KEXPECT(!memcmp(mac, peer_mac, 6), "%s", c.what);
    }
}

// A router that stops advertising the router flag loses its default route.
KTEST(ndisc, router_flag_cleared_removes_default_route)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    link6 l;
    KASSERT(l.ok());
    KASSERT(l.add_addr(HOST) == 0);
    // The call returns a reference the test does not need. It is dropped at once, and the later
    // lookups find the route through the table.
    struct rt6_info *rt = rt6_add_dflt_router(&PEER_LL, l.dev, ICMPV6_ROUTER_PREF_MEDIUM);
    KASSERT(rt);
    dst_release(&rt->dst);
    u8 body[64];
    unsigned int n = nd_body(body, PEER_LL, opt_bytes().lladdr(2, peer_mac));
    // The entry must exist and be resolving before the first advertisement, or there would be
    // nothing for the router flag to be stored in.
    struct neighbour *ne = neigh_create(&nd_tbl, &PEER_LL, l.dev);
    KASSERT(!IS_ERR(ne));
    neigh_event_send(ne, nullptr);
    neigh_release(ne);
    // Router, solicited, override: the entry learns it routes.
    l.receive(l.icmp6_frame(peer_mac, own_mac, PEER_LL, HOST, 255, 136, 0, 0xe0u << 24, body, n));
    ne = neigh_lookup(&nd_tbl, &PEER_LL, l.dev);
    KASSERT(ne);
    // This is the precondition of the second half: the route is removed on the change from router
    // to plain host, so the entry has to be marked as a router first.
    KEXPECT(ne->flags & NTF_ROUTER);
    neigh_release(ne);
    // The route must survive the first advertisement; without this check its absence at the end
    // would not prove that the second one removed it. A route found carries a reference, which is
    // released in both places.
    rt = rt6_get_dflt_router(&PEER_LL, l.dev);
    KEXPECT(rt != nullptr);
    if (rt)
        dst_release(&rt->dst);
    // Same sender and address, but 0x20 leaves only the override flag where 0xe0 also had router
    // (0x80) and solicited (0x40).
    l.receive(l.icmp6_frame(peer_mac, own_mac, PEER_LL, HOST, 255, 136, 0, 0x20u << 24, body, n));
    rt = rt6_get_dflt_router(&PEER_LL, l.dev);
    KEXPECT(rt == nullptr);
    if (rt)
        dst_release(&rt->dst);
}

// What the network-event chain heard of redirects.
struct redirect_seen {
    atomic_t events;
    struct in6_addr daddr, target, gateway;
    // True when the new route is a cached one and not the same object as the old route, which
    // shows that the redirect made a copy instead of changing the configured route.
    bool new_is_a_clone;
} redirect_heard;

int redirect_event(struct notifier_block *, unsigned long event, void *data)
{
    // The chain carries other events too, and their data has another type, so the kind is checked
    // before the cast.
    if (event != NETEVENT_REDIRECT)
        return NOTIFY_DONE;
    auto *ev = (struct netevent_redirect *)data;
    // Addresses are copied by value, so the test can read them after the call without holding the
    // routes or the neighbour. The counter is raised last, once the record is filled.
    redirect_heard.daddr = *(const struct in6_addr *)ev->daddr;
    redirect_heard.target = *(const struct in6_addr *)ev->neigh->primary_key;
    auto *nrt = (struct rt6_info *)ev->new_dst;
    redirect_heard.gateway = nrt->rt6i_gateway;
    redirect_heard.new_is_a_clone = (nrt->rt6i_flags & RT6F_CACHE) && ev->old != ev->new_dst;
    atomic_inc(&redirect_heard.events);
    return NOTIFY_OK;
}

struct notifier_block redirect_nb = { .notifier_call = redirect_event };

// Receives the same redirect from three senders and checks the route to dest, the neighbour entry
// for the new gateway and the announced event. Only the router currently used for dest may
// redirect it.
KTEST(ndisc, redirects)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    link6 l;
    KASSERT(l.ok());
    KASSERT(l.add_addr(HOST) == 0);
    // 2001:db8:5::/64 through the router fe80::2.
    struct in6_addr net5 = a6(0x2001, 0xdb8, 0, 0), dest = a6(0x2001, 0xdb8, 0, 0x7);
    // Byte 5 is the low half of the third address group, which turns the two addresses into
    // 2001:db8:5:: and 2001:db8:5::7.
    net5.s6_addr[5] = 5;
    dest.s6_addr[5] = 5;
    struct fib6_config cfg = {};
    cfg.fc_ifindex = l.dev->ifindex;
    cfg.fc_dst = net5;
    cfg.fc_dst_len = 64;
    cfg.fc_gateway = PEER_LL;
    cfg.fc_flags = RT6F_UP | RT6F_GATEWAY;
    cfg.fc_nlinfo.nl_net = &init_net;
    KASSERT(ip6_route_add(&cfg) == 0);
    KASSERT(l.add_neighbour(PEER_LL, peer_mac) == 0);
    // The new gateway is a link-local address different from dest, so the redirect names a better
    // router and not a destination that is on the link.
    const struct in6_addr better = a6(0xfe80, 0, 0, 3);

    // The order matters, because route, neighbour entry and event count carry over from row to
    // row. The two refused senders come first and must find nothing changed; the accepted one is
    // last, so the count is 0, 0, then 1. A global source is invalid and counted as an error,
    // while a wrong link-local sender is only ignored.
    struct {
        const char *what;
        struct in6_addr src;
        bool with_option;
        bool applied;
        int errors;
    } cases[] = {
        { "from a global address", PEER, true, false, 1 },
        { "from a neighbour that is not the router", a6(0xfe80, 0, 0, 9), true, false, 0 },
        { "from the router", PEER_LL, true, true, 0 },
    };
    // Cleared before the callback is registered, so that the count covers just the events of this
    // loop.
    atomic_set(&redirect_heard.events, 0);
    KASSERT(register_netevent_notifier(&redirect_nb) == 0);
    for (auto &c : cases) {
        u8 body[80];
        // A redirect body is the new gateway, then the destination, then the options: 16 + 16 + 8
        // = 40 bytes after the header.
        memcpy(body, &better, 16);
        memcpy(body + 16, &dest, 16);
        opt_bytes o;
        // The option names other_mac while the frame comes from peer_mac. Finding other_mac in the
        // entry later proves that it was learned from the option and not from the sender.
        o.lladdr(2, other_mac);
        memcpy(body + 32, o.b, o.n);
        unsigned long errors = icmp6_count(ICMP6_MIB_INERRORS);
        l.receive(l.icmp6_frame(peer_mac, own_mac, c.src, HOST, 255, 137, 0, 0, body, 32 + o.n));
        KEXPECT_EQ(icmp6_count(ICMP6_MIB_INERRORS) - errors, (unsigned long)c.errors, "%s", c.what);
        // The lookup returns a reference, released below once the gateway has been compared.
        // Before the redirect is accepted it yields the configured route through PEER_LL.
        struct rt6_info *rt = rt6_lookup(&init_net, &dest, nullptr, l.dev->ifindex, 0);
        KEXPECT(rt, "%s", c.what);
        if (!rt)
            continue;
        bool via_better = ipv6_addr_equal(&rt->rt6i_gateway, &better);
        KEXPECT_EQ(via_better, c.applied, "%s: gateway %pI6c", c.what, &rt->rt6i_gateway);
        dst_release(&rt->dst);
        u8 mac[6] = {};
        int st = l.neigh_state(better, mac);
        // An accepted redirect supplies a link-layer address but no proof that the neighbour can
        // be reached, so the entry is STALE.
        KEXPECT_EQ(st, c.applied ? NUD_STALE : -1, "%s", c.what);
        if (c.applied)
            KEXPECT(!memcmp(mac, other_mac, 6), "%s", c.what);
        // Only the one applied is announced, with what it made.
        KEXPECT_EQ(atomic_read(&redirect_heard.events), c.applied ? 1 : 0, "%s", c.what);
    }
    unregister_netevent_notifier(&redirect_nb);
    // The record is written only by the callback, so these values describe the one accepted
    // redirect.
    KEXPECT(ipv6_addr_equal(&redirect_heard.daddr, &dest));
    KEXPECT(ipv6_addr_equal(&redirect_heard.target, &better));
    KEXPECT(ipv6_addr_equal(&redirect_heard.gateway, &better));
    KEXPECT(redirect_heard.new_is_a_clone);
}

// The proxy entry that answers a solicitation is deleted, and freed, by
// another thread right after the solicitation found it: the router flag
// it answers with was read while the entry still existed. The freed entry
// is taken back at once and overwritten, so a late read sees no flag.
struct proxy_race {
    struct net_device *dev;
    // Kept only to compare addresses. After the deletion it points to freed memory and must not be
    // followed.
    const void *entry;              // the entry's address while it lived
    // Blocks are held here until the test ends. Freeing one inside the loop could make the
    // allocator hand out that block again instead of the deleted entry's.
    void *reused[32];
    int n_reused;
    bool deleted, retaken;
} proxy_race_state;

// Runs from the hook in the middle of the receive path, after the proxy entry was found and before
// the answer is built. It plays the part of the other thread on the same thread, so the race
// happens in the same order on each run.
void delete_proxy_entry(const struct in6_addr *target)
{
    proxy_race &r = proxy_race_state;
    // The hook disarms itself first, so a second solicitation would not run it again with the
    // entry already gone.
    WRITE_ONCE(ndisc_proxy_found_hook, nullptr);
    r.deleted = pneigh_delete(&nd_tbl, &init_net, target, r.dev) == 0;
    // An entry is followed by its key, here an IPv6 address. Asking for the same size makes the
    // allocator likely to return the block just freed.
    size_t size = sizeof(struct pneigh_entry) + sizeof(struct in6_addr);
    while (r.n_reused < (int)ARRAY_SIZE(r.reused) && !r.retaken) {
        // The receive path may not sleep, hence the atomic allocation.
        void *p = kmalloc(size, GFP_ATOMIC);
        if (!p)
            break;
        // Clears the block, including the place where the flags were: an answer that read them now
        // would lack the router flag, which the test sees.
        memset(p, 0, size);
        r.reused[r.n_reused++] = p;
        r.retaken = p == r.entry;
    }
}

KTEST(ndisc, proxy_entry_deleted_while_answering)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    link6 l;
    KASSERT(l.ok());
    KASSERT(l.add_addr(HOST) == 0);
    // Answering for another host's address needs forwarding and the proxy setting on this
    // interface.
    l.idev->cnf.forwarding = 1;
    l.idev->cnf.proxy_ndp = 1;
    // Takes away the random delay before a proxy answer, so that it can be looked for straight
    // after the receive.
    NEIGH_VAR_SET(l.idev->nd_parms, PROXY_DELAY, 0);
    const struct in6_addr proxied = a6(0x2001, 0xdb8, 0, 0x51);
    rtnl_lock();
    struct pneigh_entry *pn = pneigh_lookup(&nd_tbl, &init_net, &proxied, l.dev, 1);
    rtnl_unlock();
    KASSERT(pn);
    // The flag must be set before the solicitation arrives; it is the value whose reading is under
    // test.
    pn->flags = NTF_ROUTER;
    proxy_race &r = proxy_race_state;
    // The state is global and may hold an earlier run's pointers, so it is cleared before the hook
    // is armed.
    r = {};
    r.dev = l.dev;
    r.entry = pn;
    WRITE_ONCE(ndisc_proxy_found_hook, delete_proxy_entry);
    u8 body[64], mm[6];
    const struct in6_addr group = solicited(proxied);
    unsigned int n = nd_body(body, proxied, opt_bytes().lladdr(1, peer_mac));
    l.receive(l.icmp6_frame(peer_mac, mac_of_mcast(group, mm), PEER, group, 255, 135, 0, 0, body, n));
    // Needed when no proxy entry was found and the hook did not disarm itself; it must not fire in
    // a later test.
    WRITE_ONCE(ndisc_proxy_found_hook, nullptr);
    KEXPECT(r.deleted);
    KEXPECT(r.retaken, "the freed entry was not taken back");
    KEXPECT((s = l.next_of_type(136)), "answered");
    if (s) {
        KEXPECT(ipv6_addr_equal(&s->ip6.daddr, &PEER), "to %pI6c", &s->ip6.daddr);
        KEXPECT(!memcmp(s->msg + 8, &proxied, 16));
        // The router flag shows that the value was read in time. Override is absent even though
        // the solicitation was multicast, unlike the answer for an address of our own.
        KEXPECT_EQ(s->msg[4], ND_NA_FLAG_ROUTER | ND_NA_FLAG_SOLICITED);
    }
    for (int i = 0; i < r.n_reused; i++)
        kfree(r.reused[i]);
    // If the hook did not remove the entry it would outlive the test, so it is deleted here under
    // the rtnl lock.
    if (!r.deleted) {
        rtnl_lock();
        pneigh_delete(&nd_tbl, &init_net, &proxied, l.dev);
        rtnl_unlock();
    }
}

// ---- Duplicate-address detection ----

struct dad_link : link6 {
    // Probing on, one solicitation, no random delay; wait as asked.
    explicit dad_link(int retrans_ticks, int transmits = 1)
    {
        // Without a working link there is no idev to configure. The constructor cannot report this
        // itself, so each test repeats ok() before going on.
        if (!ok())
            return;
        idev->cnf.accept_dad = 1;
        idev->cnf.dad_transmits = transmits;
        idev->cnf.rtr_solicit_delay = 0;
        // No router solicitations, which would otherwise mix with the probes; the test of
        // solicitations raises this itself.
        idev->cnf.rtr_solicits = 0;
        // The time between a probe and the verdict, in ticks. With 100 * HZ detection stays open
        // for 100 seconds, long enough to inject a duplicate; with 1 it ends almost at once.
        NEIGH_VAR_SET(idev->nd_parms, RETRANS_TIME, retrans_ticks);
    }
};

bool tentative(long f)
{
    // The sign test must come first: a missing address gives -1, which has every bit set and would
    // look tentative.
    return f >= 0 && (f & IFA6F_TENTATIVE);
}

// Recognises a detection probe by its source ::, which sets it apart from a solicitation used to
// resolve a neighbour.
bool probe_of(const sent6 *s, const struct in6_addr &a)
{
    return s->len >= 24 && s->type() == 135 && ipv6_addr_any(&s->ip6.saddr) &&
           !memcmp(s->msg + 8, &a, 16);
}

// The link's own link-local address is probed too, after a random delay
// of its coming up: the probe looked at is the one for a.
const sent6 *wait_probe(dad_link &l, const struct in6_addr &a)
{
    // Waits in steps of 5 ms, 4000 times, so at least 20 seconds before giving up with null.
    // Solicitations for other addresses are taken off the list and lost on the way.
    for (int i = 0; i < 4000; i++) {
        while (const sent6 *s = l.next_of_type(135))
            if (!memcmp(s->msg + 8, &a, 16))
                return s;
        msleep(5);
    }
    return nullptr;
}

KTEST(ndisc, dad_probe_then_usable)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    // A long wait after the probe, which the case ends itself: with a
    // short one a loaded host let it pass before the address was looked at.
    dad_link l(100 * HZ);
    KASSERT(l.ok());
    KASSERT(l.add_addr(HOST) == 0);
    KEXPECT(tentative(l.addr_flags(HOST)));
    KASSERT((s = wait_probe(l, HOST)));
    KEXPECT(ipv6_addr_any(&s->ip6.saddr));
    const struct in6_addr group = solicited(HOST);
    KEXPECT(ipv6_addr_equal(&s->ip6.daddr, &group), "to %pI6c", &s->ip6.daddr);
    // 8 bytes of header and 16 of target. An option here would make the probe invalid, as a source
    // of :: has no link-layer address to offer.
    KEXPECT_EQ(s->len, 24, "a probe carries no source option");
    KEXPECT(s->csum_ok);
    KEXPECT(!memcmp(s->msg + 8, &HOST, 16));
    KEXPECT(tentative(l.addr_flags(HOST)), "tentative until the wait ends");
    // Takes a reference to the address so that its work can be rescheduled, and gives it back
    // right after.
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &HOST, l.dev, 1);
    KASSERT(ifp);
    // Moves the detection work from the end of the 100-second wait to now. No duplicate has been
    // heard, so this run completes the address.
    addrconf_mod_dad_work(ifp, 0);
    in6_ifa_put(ifp);
    KEXPECT(l.wait_flags(HOST, [](long f) { return f >= 0 && !(f & IFA6F_TENTATIVE); }));
    KEXPECT(!(l.addr_flags(HOST) & IFA6F_DADFAILED));
}

KTEST(ndisc, dad_without_probes)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    struct {
        const char *what;
        int transmits;
        u32 flags;
    } cases[] = {
        { "dad_transmits 0", 0, 0 },
        { "IFA6F_NODAD", 1, IFA6F_NODAD },
    };
    for (auto &c : cases) {
        // A fresh link for each row, so that the address is added anew and the sent list starts
        // empty. The long wait also means that an address which becomes usable cannot have got
        // there by a probe running its course.
        dad_link l(100 * HZ, c.transmits);
        KASSERT(l.ok());
        KASSERT(l.add_addr(HOST, 64, c.flags) == 0, "%s", c.what);
        KEXPECT(l.wait_flags(HOST, [](long f) { return f >= 0 && !(f & IFA6F_TENTATIVE); }),
                "%s", c.what);
        bool probed = false;
        // Reads the whole list, because the link-local address may be probed on the same link;
        // only a probe for HOST counts against the row.
        while ((s = l.next_sent()))
            probed |= probe_of(s, HOST);
        KEXPECT(!probed, "%s", c.what);
    }
}

KTEST(ndisc, dad_duplicates)
{
    net_ratelimit_lifted unlimited;
    [[maybe_unused]] const sent6 *s = nullptr;
    struct {
        const char *what;
        u8 type;                    // the peer's answer
        bool from_any;              // a probe of its own (source ::)
        bool looped;                // our own message coming back
        bool fails;
    } cases[] = {
        { "advertisement", 136, false, false, true },
        { "probe of another host", 135, true, false, true },
        { "our advertisement looped back", 136, false, true, false },
    };
    for (auto &c : cases) {
        dad_link l(100 * HZ);
        KASSERT(l.ok());
        // The capture starts before the address is added, so that a message from the very
        // beginning of detection is not missed.
        ktest_console_capture cap;
        KASSERT(l.add_addr(HOST) == 0, "%s", c.what);
        // The probe itself, not the group report sent before it: a duplicate
        // seen before detection starts is passed over.
        KEXPECT(wait_probe(l, HOST), "%s", c.what);
        u8 body[32], mm[6];
        opt_bytes o;
        // Only the advertisement carries an address option. A probe from :: with an option would
        // be rejected as malformed and would report no duplicate.
        if (c.type == 136)
            o.lladdr(2, peer_mac);
        unsigned int n = nd_body(body, HOST, o);
        // Another host's probe comes from :: and goes to the solicited-node group; the
        // advertisement comes from a real address and goes to all nodes, so it carries override
        // but not solicited.
        const struct in6_addr src = c.from_any ? in6addr_any : PEER;
        const struct in6_addr dst = c.from_any ? solicited(HOST) : ALL_NODES;
        // Twice: a duplicate reported again fails nothing more.
        for (int i = 0; i < 2; i++) {
            struct sk_buff *skb = l.icmp6_frame(peer_mac, mac_of_mcast(dst, mm), src, dst, 255,
                                                c.type, 0, c.type == 136 ? 0x20u << 24 : 0, body, n);
            // Marks the frame as one of our own that came back. The contents equal the first
            // row's, so the packet type alone decides that detection goes on.
            if (skb && c.looped)
                skb->pkt_type = PACKET_LOOPBACK;
            l.receive(skb);
        }
        if (c.fails) {
            // The failure need not be recorded by the time receive returns, so the flag is waited
            // for.
            KEXPECT(l.wait_flags(HOST, [](long f) { return f >= 0 && (f & IFA6F_DADFAILED); }),
                    "%s", c.what);
            // A permanent address stays, unusable.
            KEXPECT(tentative(l.addr_flags(HOST)), "%s", c.what);
            // A tentative address must not count as one of ours when addresses are checked.
            KEXPECT(!ipv6_chk_addr(&init_net, &HOST, l.dev, 1), "%s", c.what);
        } else {
            KEXPECT(tentative(l.addr_flags(HOST)) && !(l.addr_flags(HOST) & IFA6F_DADFAILED),
                    "%s", c.what);
        }
        const char *text = cap.finish();
        char line[96];
        // The device name is part of the text, so that a message about another interface is not
        // counted.
        snprintf(line, sizeof(line), "IPv6: %s: IPv6 duplicate address 2001:db8::1 detected!",
                 l.dev->name);
        int seen = 0;
        // Moving on by one character from each match finds the next occurrence, so two messages
        // would give 2 and fail the row. Two frames were received, but one message is expected.
        for (const char *p = text; (p = strstr(p, line)) != nullptr; p++)
            seen++;
        KEXPECT_EQ(seen, c.fails ? 1 : 0, "%s", c.what);
    }
}

// A duplicate reported while the address is being removed (the report
// comes without the rtnl lock): the removal stays the only one, and no
// detection work is queued for the removed address.
KTEST(ndisc, dad_duplicate_during_removal)
{
    net_ratelimit_lifted unlimited;
    dad_link l(100 * HZ);
    KASSERT(l.ok());
    KASSERT(l.add_addr(HOST) == 0);
    KASSERT(wait_probe(l, HOST), "detection runs");
    // Two references are needed: this one is used up by addrconf_dad_failure, and the next keeps
    // the structure readable after the address has been removed.
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &HOST, l.dev, 1);
    KASSERT(ifp);
    in6_ifa_hold(ifp);                  // ours, to look at it afterwards
    // Runs at the pause point inside addrconf_dad_failure and removes the address completely
    // there. It takes the rtnl lock itself, so the test must not hold it when it makes the call.
    addrconf::dad_failure_pause.fn = [](struct inet6_ifaddr *a) {
        rtnl_lock();
        inet6_addr_del(&init_net, a->idev->dev->ifindex, &a->addr, 64);
        rtnl_unlock();
    };
    // Set after fn, since the task is what arms the pause, and set to this thread so that failures
    // handled by others pass by.
    WRITE_ONCE(addrconf::dad_failure_pause.task, current);
    addrconf_dad_failure(ifp);          // consumes the lookup's reference
    // The pause clears the task when it is taken. A null here therefore proves that the removal
    // ran at the intended point and not that the test missed it.
    bool reached = !READ_ONCE(addrconf::dad_failure_pause.task);
    WRITE_ONCE(addrconf::dad_failure_pause.task, nullptr);
    KEXPECT(reached);
    // DEAD is the final state: the failure report that goes on after the removal must not
    // overwrite it with a state of its own.
    KEXPECT_EQ(READ_ONCE(ifp->state), (int)INET6_IFADDR_STATE_DEAD);
    KEXPECT(!delayed_work_pending(&ifp->dad_work), "no detection work for a removed address");
    // Lets work already queued run to its end, then the state is read again, in case a late run
    // had brought the address back to life.
    flush_workqueue(addrconf_wq);
    KEXPECT_EQ(READ_ONCE(ifp->state), (int)INET6_IFADDR_STATE_DEAD);
    // The last use of ifp is above this line; our reference was what kept it valid.
    in6_ifa_put(ifp);
    KEXPECT_EQ(l.addr_flags(HOST), -1L);
}

// With accept_dad 2, a duplicate of the hardware-derived link-local
// address switches IPv6 off on the interface.
KTEST(ndisc, dad_duplicate_link_local_disables_ipv6)
{
    net_ratelimit_lifted unlimited;
    [[maybe_unused]] const sent6 *s = nullptr;
    dad_link l(100 * HZ);
    KASSERT(l.ok());
    // Replaces the 1 set by dad_link. It has to be in place before the address is added and its
    // detection starts.
    l.idev->cnf.accept_dad = 2;
    struct in6_addr ll;
    // Removes the automatic address and stores it in ll. Adding the same address again keeps it
    // the hardware-derived one and starts its detection under the settings and the capture made
    // here.
    KASSERT(l.drop_auto_lladdr(&ll) == 0);
    ktest_console_capture cap;
    KASSERT(l.add_addr(ll, 64) == 0);
    KEXPECT(wait_probe(l, ll));
    u8 body[32], mm[6];
    // Empty options, as the duplicate is reported by a probe from ::.
    unsigned int n = nd_body(body, ll, opt_bytes());
    l.receive(l.icmp6_frame(peer_mac, mac_of_mcast(solicited(ll), mm), in6addr_any, solicited(ll),
                            255, 135, 0, 0, body, n));
    KEXPECT(l.wait_flags(ll, [](long f) { return f >= 0 && (f & IFA6F_DADFAILED); }));
    KEXPECT_EQ(l.idev->cnf.disable_ipv6, 1);
    KEXPECT(cap.contains("IPv6 being disabled!"));
    // Only the prefix is compared, because the rest of the address depends on the hardware
    // address.
    KEXPECT(cap.contains("IPv6 duplicate address fe80::"));
}

// The first usable link-local address starts router solicitation when
// the interface takes advertisements; an advertisement ends it.
KTEST(ndisc, router_solicitation)
{
    [[maybe_unused]] const sent6 *s = nullptr;
    struct {
        const char *what;
        int accept_ra;
        bool solicits;
    } cases[] = {
        { "accept_ra 0", 0, false },
        { "accept_ra 1", 1, true },
    };
    for (auto &c : cases) {
        // One tick of waiting, as no duplicate is injected here and detection should simply
        // finish.
        dad_link l(1);
        KASSERT(l.ok());
        // Only the interface's first usable link-local address solicits.
        // The automatic one goes first: its work, held off by a loaded
        // host, would otherwise solicit under the settings below.
        struct in6_addr auto_ll;
        KASSERT(l.drop_auto_lladdr(&auto_ll) == 0, "%s", c.what);
        l.idev->cnf.accept_ra = c.accept_ra;
        l.idev->cnf.rtr_solicits = 3;
        // With 100 seconds between solicitations the second one cannot come by itself, and the
        // timer is still pending when it is looked at.
        l.idev->cnf.rtr_solicit_interval = 100 * HZ;
        struct in6_addr ll = a6(0xfe80, 0, 0, 0x1234);
        KASSERT(l.add_addr(ll, 64) == 0, "%s", c.what);
        // The solicitation, and its flag and timer, come after the flag clears.
        KEXPECT(l.wait_settled(ll), "%s", c.what);
        bool rs = (s = l.next_of_type(133));
        KEXPECT_EQ(rs, c.solicits, "%s", c.what);
        if (rs) {
            KEXPECT(ipv6_addr_equal(&s->ip6.daddr, &ALL_ROUTERS), "%s", c.what);
            KEXPECT(ipv6_addr_equal(&s->ip6.saddr, &ll), "%s", c.what);
            // The source option carries the card's address.
            KEXPECT(s->len == 16 && s->msg[8] == 1 && !memcmp(s->msg + 10, own_mac, 6), "%s", c.what);
            KEXPECT(l.idev->if_flags & IF6_RS_SENT, "%s", c.what);
        }
        // A pending timer means that further solicitations are planned. With accept_ra 0 it must
        // not have been started at all.
        KEXPECT_EQ(timer_pending(&l.idev->rs_timer) != 0, c.solicits, "%s", c.what);
        if (!rs)
            continue;
        // An advertisement answers: the timer's next run sends nothing.
        u8 ra[8] = {};
        l.receive(l.icmp6_frame(peer_mac, own_mac, PEER_LL, ALL_NODES, 255, 134, 0, 64u << 24,
                                ra, sizeof(ra)));
        KEXPECT(l.idev->if_flags & IF6_RA_RCVD, "%s", c.what);
        l.drop_sent();
        // The handler is called by hand instead of waiting 100 seconds, and only if the timer was
        // still pending. The extra hold keeps idev valid for the whole call, whatever reference
        // the handler drops.
        if (del_timer_sync(&l.idev->rs_timer)) {
            in6_dev_hold(l.idev);
            addrconf_rs_timer((unsigned long)l.idev);
            in6_dev_put(l.idev);
        }
        KEXPECT(!(s = l.next_of_type(133)), "%s", c.what);
        // Having seen the advertisement, the handler must not have set the timer again either.
        KEXPECT(!timer_pending(&l.idev->rs_timer), "%s", c.what);
    }
}

// An optimistic source toward a neighbour not yet resolved takes the default
// router's route; a resolved neighbour, no entry at all or an ordinary
// source keep the direct one.
KTEST(ndisc, optimistic_source_goes_through_the_router)
{
    struct net *net = &init_net;
    link6 l;
    KASSERT(l.ok());
    struct net_device *dev = l.dev;

    const struct in6_addr opt = a6(0x2001, 0xdb8, 0x6f, 0x10);
    const struct in6_addr plain = a6(0x2001, 0xdb8, 0x6f, 0x11);
    const struct in6_addr pending = a6(0x2001, 0xdb8, 0x6f, 0x20);
    const struct in6_addr unknown = a6(0x2001, 0xdb8, 0x6f, 0x21);
    struct in6_addr gw = {};
    gw.s6_addr[0] = 0xfe;
    gw.s6_addr[1] = 0x80;
    gw.s6_addr[15] = 1;

    struct fib6_config cfg = {};
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_nlinfo.nl_net = net;
    // The same cfg serves for two routes. The first is the direct /64 covering the four addresses,
    // which differ only in their last part; the second, with length 0, is the default route
    // through fe80::1.
    cfg.fc_metric = 1;
    cfg.fc_dst = opt;
    cfg.fc_dst_len = 64;
    cfg.fc_flags = RT6F_UP;
    rtnl_lock();
    KEXPECT_EQ(ip6_route_add(&cfg), 0);
    cfg.fc_dst = {};
    cfg.fc_dst_len = 0;
    cfg.fc_gateway = gw;
    cfg.fc_flags = RT6F_UP | RT6F_GATEWAY;
    KEXPECT_EQ(ip6_route_add(&cfg), 0);
    // Created directly with the wanted flags, so the optimistic state is there from the start and
    // does not depend on the progress of detection.
    struct inet6_ifaddr *ifa_opt = ipv6_add_addr(l.idev, &opt, nullptr, 64, 0, IFA6F_OPTIMISTIC,
                                                 LIFETIME6_INFINITE, LIFETIME6_INFINITE);
    struct inet6_ifaddr *ifa_plain = ipv6_add_addr(l.idev, &plain, nullptr, 64, 0, 0,
                                                   LIFETIME6_INFINITE, LIFETIME6_INFINITE);
    rtnl_unlock();
    KASSERT(!IS_ERR(ifa_opt) && !IS_ERR(ifa_plain));
    // Created but not asked to resolve, so the entry exists without being valid. The existence
    // matters: for an unknown neighbour the direct route is kept.
    struct neighbour *n = neigh_create(&nd_tbl, &pending, dev);
    KASSERT(!IS_ERR(n));
    KEXPECT(!(n->nud_state & NUD_VALID));

    // The neighbour stays valid once it has been resolved, so the row that resolves it must be
    // last; the first two rows need it unresolved.
    struct lookup_case {
        const char *what;
        const struct in6_addr *saddr, *daddr;
        bool resolve;           // the neighbour is made valid first
        bool via_router;
    } cases[] = {
        { "optimistic, entry not valid", &opt, &pending, false, true },
        { "ordinary source", &plain, &pending, false, false },
        { "no neighbour entry", &opt, &unknown, false, false },
        { "neighbour valid", &opt, &pending, true, false },
    };
    for (const lookup_case &c : cases) {
        if (c.resolve) {
            static const u8 lladdr[6] = { 2, 0, 0, 0, 0, 1 };
            KEXPECT_EQ(neigh_update(n, lladdr, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN), 0, "%s",
                       c.what);
        }
        // A fresh flow for each row, since the lookup works on it through a pointer and could
        // carry a result into the next one.
        struct flowi6 fl6 = {};
        fl6.flowi6_oif = dev->ifindex;
        fl6.saddr = *c.saddr;
        fl6.daddr = *c.daddr;
        struct dst_entry *dst = nullptr;
        KEXPECT_EQ(ip6_dst_lookup(nullptr, &dst, &fl6), 0, "%s", c.what);
        if (!dst)
            continue;
        struct rt6_info *rt = dst_rt6_info(dst);
        // The direct route has no gateway flag, so the flag tells which of the two routes was
        // chosen; the address is then compared to make sure that it is the router configured
        // above.
        KEXPECT_EQ(!!(rt->rt6i_flags & RT6F_GATEWAY), c.via_router, "%s", c.what);
        if (c.via_router)
            KEXPECT(ipv6_addr_equal(&rt->rt6i_gateway, &gw), "%s", c.what);
        // Choosing the router changes only the next hop. The packet must still be addressed to the
        // neighbour.
        KEXPECT(ipv6_addr_equal(&fl6.daddr, c.daddr), "%s: the flow keeps its destination",
                c.what);
        dst_release(dst);
    }
    // The reference from neigh_create is held across the loop because the last row updates the
    // entry through n.
    neigh_release(n);
    rtnl_lock();
    ipv6_del_addr(ifa_opt);
    ipv6_del_addr(ifa_plain);
    rtnl_unlock();
}

} // namespace
