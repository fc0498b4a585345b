// In-kernel tests of ARP: frames handed to arp_rcv as the device layer
// would, on an Ethernet test device with address 192.0.2.1/24 whose
// transmissions are kept for the case to read.
#include <tovra/ktest.h>
#include <tovra/arp.h>
#include <tovra/inetdevice.h>
#include <tovra/ip.h>
#include <tovra/ip_fib.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/bottom_half.h>
#include <tovra/uaccess.h>
#include <tovra/user_ptr.h>
#include <tovra/ktest_fs.h>
#include <tovra/ktest_threads.h>
#include <tovra/pid_namespace.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/sockios.h>
#include <uapi/tovra/if_ether.h>
#include "ipv4_link_ktest.h"
#include "../core/net_ktest.h"

namespace {

constexpr u8 LOCAL_IP[4] = { 192, 0, 2, 1 };
constexpr u8 PEER_IP[4] = { 192, 0, 2, 2 };
constexpr u8 OTHER_IP[4] = { 192, 0, 2, 3 };
using ipv4_ktest::own_mac;
using ipv4_ktest::peer_mac;
using ipv4_ktest::ip4;
const u8 peer_mac2[6] = { 0x02, 0x00, 0x5e, 0x10, 0x00, 0x22 };
const u8 *const bcast = ipv4_ktest::bcast_mac;

__be32 ip(const u8 *a)
{
    __be32 v;
    memcpy(&v, a, 4);
    return v;
}

// An ARP packet as it goes on the wire after the Ethernet header.
struct arp_frame {
    struct arphdr h;
    u8 sha[6];
    u8 sip[4];
    u8 tha[6];
    u8 tip[4];
} __attribute__((packed));
static_assert(sizeof(arp_frame) == 28);

struct fixture {
    ipv4_ktest::test_dev d{ ip(LOCAL_IP), 24 };
    struct net_device *dev = d.dev;
    struct packet_type pt = {};

    bool ok() const { return d.ok(); }
    void set_conf(int index, int val) { d.set_conf(index, val); }
    struct in_device *in_dev() { return d.in_dev(); }

    // An ARP frame as received: Ethernet header to dst_mac, then len bytes
    // of the packet (the whole 28 by default).
    struct sk_buff *frame(const arp_frame &a, const u8 *dst_mac, unsigned int len = 28)
    {
        return d.frame(dst_mac, a.sha, ETH_P_ARP, &a, len);
    }

    // The receive handler with bottom halves off, as the device layer runs it.
    void feed(struct sk_buff *skb)
    {
        local_bh_disable();
        rcu_read_lock();
        arp_rcv(skb, dev, &pt, dev);
        rcu_read_unlock();
        local_bh_enable();
    }

    struct neighbour *lookup(__be32 addr) { return neigh_lookup(&arp_tbl, &addr, dev); }
    bool has_entry(__be32 addr)
    {
        struct neighbour *n = lookup(addr);
        if (n)
            neigh_release(n);
        return n != nullptr;
    }

    // The next ARP packet the device sent, with its Ethernet destination.
    bool next_sent(arp_frame *out, u8 *dst_mac)
    {
        struct sk_buff *skb = d.next_sent();
        // The device's own IPv6 traffic (address detection as it comes up)
        // is not the test's.
        while (skb && skb->len >= ETH_HLEN &&
               ((struct ethhdr *)skb->data)->h_proto == htons(ETH_P_IPV6)) {
            kfree_skb(skb);
            skb = d.next_sent();
        }
        if (!skb)
            return false;
        bool ok = skb->len >= ETH_HLEN + sizeof(*out) &&
                  ((struct ethhdr *)skb->data)->h_proto == htons(ETH_P_ARP);
        if (ok) {
            memcpy(dst_mac, ((struct ethhdr *)skb->data)->h_dest, ETH_ALEN);
            memcpy(out, skb->data + ETH_HLEN, sizeof(*out));
        }
        kfree_skb(skb);
        return ok;
    }
    // Frames sent and not yet taken, the device's own IPv6 traffic (address
    // detection as it comes up) not counted.
    unsigned int sent_count()
    {
        unsigned int n = 0;
        struct sk_buff_head *q = d.sent();
        unsigned long flags;
        spin_lock_irqsave(&q->lock, flags);
        struct sk_buff *skb;
        skb_queue_walk(q, skb)
            n += !(skb->len >= ETH_HLEN && ((struct ethhdr *)skb->data)->h_proto == htons(ETH_P_IPV6));
        spin_unlock_irqrestore(&q->lock, flags);
        return n;
    }
};

arp_frame packet(u16 op, const u8 *sha, __be32 sip, const u8 *tha, __be32 tip)
{
    arp_frame a = {};
    a.h.ar_hrd = htons(ARPHRD_ETHER);
    a.h.ar_pro = htons(ETH_P_IP);
    a.h.ar_hln = 6;
    a.h.ar_pln = 4;
    a.h.ar_op = htons(op);
    memcpy(a.sha, sha, 6);
    memcpy(a.sip, &sip, 4);
    memcpy(a.tha, tha, 6);
    memcpy(a.tip, &tip, 4);
    return a;
}

} // namespace

// Malformed and foreign packets are dropped without a trace: no entry, no
// answer. The well-formed control packet of the same shape does teach the
// table, so each drop is the check's doing.
KTEST(arp, hostile_packets_teach_and_answer_nothing)
{
    fixture f;
    KASSERT(f.ok());
    f.set_conf(IPV4_DEVCONF_ARP_ACCEPT, 1);

    struct hostile {
        const char *what;
        void (*mangle)(arp_frame &a);
        unsigned int len;
        u8 pkt_type;            // 0xff: as the Ethernet header says
    };
    const hostile cases[] = {
        { "truncated by one byte", [](arp_frame &) {}, 27, 0xff },
        { "header only", [](arp_frame &) {}, 8, 0xff },
        { "hardware length 16", [](arp_frame &a) { a.h.ar_hln = 16; }, 28, 0xff },
        { "hardware length 0", [](arp_frame &a) { a.h.ar_hln = 0; }, 28, 0xff },
        { "protocol length 16", [](arp_frame &a) { a.h.ar_pln = 16; }, 28, 0xff },
        { "hardware type 0x9999", [](arp_frame &a) { a.h.ar_hrd = htons(0x9999); }, 28, 0xff },
        { "protocol ipv6", [](arp_frame &a) { a.h.ar_pro = htons(ETH_P_IPV6); }, 28, 0xff },
        { "operation 3", [](arp_frame &a) { a.h.ar_op = htons(3); }, 28, 0xff },
        { "multicast target", [](arp_frame &a) { a.tip[0] = 224; }, 28, 0xff },
        { "loopback target", [](arp_frame &a) { a.tip[0] = 127; }, 28, 0xff },
        { "for another host", [](arp_frame &) {}, 28, PACKET_OTHERHOST },
        { "looped back", [](arp_frame &) {}, 28, PACKET_LOOPBACK },
    };
    for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
        const hostile &c = cases[i];
        // A different sender each time: an entry can only come from this case.
        __be32 sip = ip4(192, 0, 2, (u8)(100 + i));
        arp_frame a = packet(ARPOP_REPLY, peer_mac, sip, own_mac, ip(LOCAL_IP));
        c.mangle(a);
        struct sk_buff *skb = f.frame(a, own_mac, c.len);
        KASSERT(skb);
        if (c.pkt_type != 0xff)
            skb->pkt_type = c.pkt_type;
        f.feed(skb);
        KEXPECT(!f.has_entry(sip), "%s: no entry", c.what);
        KEXPECT_EQ(f.sent_count(), 0u, "%s: nothing sent", c.what);
    }
    // The control: the same packet unmangled is learnt.
    __be32 sip = ip4(192, 0, 2, 99);
    f.feed(f.frame(packet(ARPOP_REPLY, peer_mac, sip, own_mac, ip(LOCAL_IP)), own_mac));
    KEXPECT(f.has_entry(sip), "a well-formed reply is learnt");
}

// Replies nobody asked for create entries only with arp_accept; a reply
// to this host marks the entry reachable, a broadcast one only stale.
KTEST(arp, unsolicited_replies_need_arp_accept)
{
    fixture f;
    KASSERT(f.ok());
    __be32 peer = ip(PEER_IP), other = ip(OTHER_IP);
    f.feed(f.frame(packet(ARPOP_REPLY, peer_mac, peer, own_mac, ip(LOCAL_IP)), own_mac));
    KEXPECT(!f.has_entry(peer), "arp_accept off: no entry");

    f.set_conf(IPV4_DEVCONF_ARP_ACCEPT, 1);
    f.feed(f.frame(packet(ARPOP_REPLY, peer_mac, peer, own_mac, ip(LOCAL_IP)), own_mac));
    struct neighbour *n = f.lookup(peer);
    KASSERT(n, "arp_accept on: an entry");
    KEXPECT_EQ(n->nud_state, NUD_REACHABLE);
    KEXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0);
    neigh_release(n);

    f.feed(f.frame(packet(ARPOP_REPLY, peer_mac2, other, bcast, ip(LOCAL_IP)), bcast));
    n = f.lookup(other);
    KASSERT(n, "a broadcast reply is learnt too");
    KEXPECT_EQ(n->nud_state, NUD_STALE);
    neigh_release(n);
    KEXPECT_EQ(f.sent_count(), 0u, "replies are never answered");
}

// Within the lock time a second, different answer does not replace the
// first; after it, it does; a gratuitous packet always does.
KTEST(arp, lock_time_keeps_the_first_answer)
{
    fixture f;
    KASSERT(f.ok());
    __be32 peer = ip(PEER_IP);
    struct neighbour *n = neigh_create(&arp_tbl, &peer, f.dev);
    KASSERT(!IS_ERR(n));
    KEXPECT_EQ(neigh_update(n, peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);

    f.feed(f.frame(packet(ARPOP_REPLY, peer_mac2, peer, own_mac, ip(LOCAL_IP)), own_mac));
    KEXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0, "the second reply within a second is ignored");

    n->updated = jiffies - NEIGH_VAR(n->parms, LOCKTIME) - 1;
    f.feed(f.frame(packet(ARPOP_REPLY, peer_mac2, peer, own_mac, ip(LOCAL_IP)), own_mac));
    KEXPECT_EQ(memcmp(n->ha, peer_mac2, 6), 0, "after the lock time it overrides");

    // Gratuitous: a request for the sender's own address.
    f.set_conf(IPV4_DEVCONF_ARP_ACCEPT, 1);
    f.feed(f.frame(packet(ARPOP_REQUEST, peer_mac, peer, bcast, peer), bcast));
    KEXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0, "a gratuitous request overrides at once");
    neigh_release(n);
}

// A flood of gratuitous packets from ever new senders: nothing with
// arp_accept off; with it on, the table stays within its hard limit.
KTEST(arp, gratuitous_flood_is_bounded)
{
    fixture f;
    KASSERT(f.ok());
    int before = atomic_read(&arp_tbl.entries);
    auto flood = [&](int count) {
        for (int i = 0; i < count; i++) {
            __be32 sip = ip4(10, (u8)(i >> 16), (u8)(i >> 8), (u8)i);
            u8 mac[6] = { 0x02, 0x99, 0, (u8)(i >> 16), (u8)(i >> 8), (u8)i };
            struct sk_buff *skb = f.frame(packet(ARPOP_REQUEST, mac, sip, bcast, sip), bcast);
            if (skb)
                f.feed(skb);
        }
    };
    flood(2000);
    KEXPECT_EQ(atomic_read(&arp_tbl.entries), before, "arp_accept off: no entry at all");
    f.set_conf(IPV4_DEVCONF_ARP_ACCEPT, 1);
    flood(3 * arp_tbl.gc_thresh3);
    KEXPECT(atomic_read(&arp_tbl.entries) <= arp_tbl.gc_thresh3, "%d entries",
            atomic_read(&arp_tbl.entries));
    KEXPECT(atomic_read(&arp_tbl.entries) > before, "the flood was learnt at all");
    KEXPECT_EQ(f.sent_count(), 0u);
}

namespace {

struct arpreq make_req(__be32 addr, const char *devname, int flags, const u8 *mac)
{
    struct arpreq r = {};
    auto *pa = (struct sockaddr_in *)&r.arp_pa;
    pa->sin_family = AF_INET;
    pa->sin_addr.s_addr = addr;
    r.arp_ha.sa_family = ARPHRD_ETHER;
    if (mac)
        memcpy(r.arp_ha.sa_data, mac, 6);
    r.arp_flags = flags;
    if (devname)
        strlcpy(r.arp_dev, devname, sizeof(r.arp_dev));
    return r;
}

int arp_req(unsigned int cmd, struct arpreq *r)
{
    kernel_ds_guard ds;
    return arp_ioctl(&init_net, cmd, as_user_ptr((void *)r));
}

// Whether /proc/net/arp has a line holding all of the words.
bool proc_has(const char *a, const char *b, const char *c)
{
    char *buf = (char *)kzalloc(8192, GFP_KERNEL);
    if (!buf)
        return false;
    int n = ktest_fs::read_under(init_pid_ns.proc_mnt, "net/arp", buf, 8192);
    bool found = false;
    for (char *line = buf; n > 0 && line && *line && !found;) {
        char *end = strchr(line, '\n');
        if (end)
            *end = '\0';
        found = strstr(line, a) && strstr(line, b) && strstr(line, c);
        line = end ? end + 1 : nullptr;
    }
    kfree(buf);
    return found;
}

} // namespace

namespace {
constexpr __be32 ADDR = ip4(192, 0, 2, 50), PROXIED = ip4(198, 51, 100, 7);
} // namespace

// The old entry requests: set, get, delete of a permanent entry and of a
// proxy entry, shown in /proc/net/arp, and the requests refused.
KTEST(arp, ioctls_set_get_and_delete_entries)
{
    fixture f;
    KASSERT(f.ok());
    struct arpreq r = make_req(ADDR, f.dev->name, ATF_PERM, peer_mac);
    KEXPECT_EQ(arp_req(SIOCSARP, &r), 0);

    struct arpreq g = make_req(ADDR, f.dev->name, 0, nullptr);
    KEXPECT_EQ(arp_req(SIOCGARP, &g), 0);
    KEXPECT_EQ(g.arp_flags, ATF_PERM | ATF_COM);
    KEXPECT_EQ(g.arp_ha.sa_family, ARPHRD_ETHER);
    KEXPECT_EQ(memcmp(g.arp_ha.sa_data, peer_mac, 6), 0);
    KEXPECT_EQ(strcmp(g.arp_dev, f.dev->name), 0);
    KEXPECT(proc_has("192.0.2.50 ", "0x6", "02:00:5e:10:00:02"), "listed as permanent");

    // A permanent entry ignores what the wire says.
    f.set_conf(IPV4_DEVCONF_ARP_ACCEPT, 1);
    f.feed(f.frame(packet(ARPOP_REQUEST, peer_mac2, ADDR, bcast, ADDR), bcast));
    g = make_req(ADDR, f.dev->name, 0, nullptr);
    KEXPECT_EQ(arp_req(SIOCGARP, &g), 0);
    KEXPECT_EQ(memcmp(g.arp_ha.sa_data, peer_mac, 6), 0);

    struct arpreq d = make_req(ADDR, f.dev->name, 0, nullptr);
    KEXPECT_EQ(arp_req(SIOCDARP, &d), 0);
    g = make_req(ADDR, f.dev->name, 0, nullptr);
    KEXPECT_EQ(arp_req(SIOCGARP, &g), 0);
    KEXPECT_EQ(g.arp_flags, 0, "deleted: failed, no longer complete");
    KEXPECT(!proc_has("192.0.2.50 ", "0x6", f.dev->name));

    // Proxy entries: published with a full mask.
    __be32 proxied = PROXIED;
    struct arpreq p = make_req(PROXIED, f.dev->name, ATF_PUBL, nullptr);
    KEXPECT_EQ(arp_req(SIOCSARP, &p), 0);
    KEXPECT(pneigh_lookup(&arp_tbl, &init_net, &proxied, f.dev, 0) != nullptr);
    KEXPECT(proc_has("198.51.100.7 ", "0xc", "00:00:00:00:00:00"));
    p = make_req(PROXIED, f.dev->name, ATF_PUBL, nullptr);
    KEXPECT_EQ(arp_req(SIOCDARP, &p), 0);
    KEXPECT(pneigh_lookup(&arp_tbl, &init_net, &proxied, f.dev, 0) == nullptr);

    // Published with mask 0: proxy_arp of the device.
    p = make_req(PROXIED, f.dev->name, ATF_PUBL | ATF_NETMASK, nullptr);
    KEXPECT_EQ(arp_req(SIOCSARP, &p), 0);
    KEXPECT_EQ(IN_DEV_CONF_GET(f.in_dev(), PROXY_ARP), 1);
    p = make_req(PROXIED, f.dev->name, ATF_PUBL | ATF_NETMASK, nullptr);
    KEXPECT_EQ(arp_req(SIOCDARP, &p), 0);
    KEXPECT_EQ(IN_DEV_CONF_GET(f.in_dev(), PROXY_ARP), 0);

    // Each refused request as made for the device.
    struct refused {
        const char *what;
        unsigned int cmd;
        struct arpreq (*req)(const char *dev);
        int err;
    };
    static const refused cases[] = {
        { "net mask without publishing", SIOCSARP,
          [](const char *dev) { return make_req(ADDR, dev, ATF_NETMASK, peer_mac); }, -EINVAL },
        { "don't-publish without publishing", SIOCSARP,
          [](const char *dev) { return make_req(ADDR, dev, ATF_DONTPUB, peer_mac); }, -EINVAL },
        { "not an IPv4 address", SIOCGARP,
          [](const char *dev) {
              struct arpreq r = make_req(ADDR, dev, 0, nullptr);
              r.arp_pa.sa_family = AF_INET6;
              return r;
          }, -EPFNOSUPPORT },
        { "get without a device", SIOCGARP,
          [](const char *) { return make_req(ADDR, nullptr, 0, nullptr); }, -ENODEV },
        { "unknown device", SIOCSARP,
          [](const char *) { return make_req(ADDR, "nosuchdev9", ATF_PERM, peer_mac); },
          -ENODEV },
        { "unterminated device name", SIOCGARP,
          [](const char *) {
              struct arpreq r = make_req(ADDR, nullptr, 0, nullptr);
              memset(r.arp_dev, 'x', sizeof(r.arp_dev));
              return r;
          }, -ENODEV },
        { "hardware type of another medium", SIOCSARP,
          [](const char *dev) {
              struct arpreq r = make_req(ADDR, dev, ATF_COM, peer_mac);
              r.arp_ha.sa_family = ARPHRD_IEEE802;
              return r;
          }, -EINVAL },
        { "proxy mask neither 0 nor all ones", SIOCSARP,
          [](const char *dev) {
              struct arpreq r = make_req(PROXIED, dev, ATF_PUBL | ATF_NETMASK, nullptr);
              ((struct sockaddr_in *)&r.arp_netmask)->sin_addr.s_addr = ip4(255, 255, 0, 0);
              return r;
          }, -EINVAL },
        { "missing entry", SIOCGARP,
          [](const char *dev) { return make_req(ip4(192, 0, 2, 51), dev, 0, nullptr); },
          -ENXIO },
        { "another request", SIOCGARP + 0x10,
          [](const char *dev) { return make_req(ADDR, dev, 0, nullptr); }, -EINVAL },
    };
    for (const auto &c : cases) {
        struct arpreq req = c.req(f.dev->name);
        KEXPECT_EQ(arp_req(c.cmd, &req), c.err, "%s", c.what);
    }
}

// Resolution sends a broadcast request from the device's address; once the
// entry has an address, probes go to it directly.
KTEST(arp, solicitation_broadcasts_then_probes_the_known_address)
{
    fixture f;
    KASSERT(f.ok());
    __be32 peer = ip(PEER_IP);
    struct neighbour *n = neigh_create(&arp_tbl, &peer, f.dev);
    KASSERT(!IS_ERR(n));
    KASSERT(n->ops && n->ops->solicit, "an Ethernet entry resolves");
    // Resolution starts with the unicast budget spent: nothing to aim at.
    atomic_set(&n->probes, NEIGH_VAR(n->parms, UCAST_PROBES));
    n->ops->solicit(n, nullptr);

    arp_frame a;
    u8 dst[6];
    KASSERT(f.next_sent(&a, dst), "a request went out");
    KEXPECT_EQ(memcmp(dst, bcast, 6), 0, "broadcast");
    KEXPECT_EQ(ntohs(a.h.ar_op), ARPOP_REQUEST);
    KEXPECT_EQ(ntohs(a.h.ar_hrd), ARPHRD_ETHER);
    KEXPECT_EQ(memcmp(a.sha, own_mac, 6), 0);
    KEXPECT_EQ(memcmp(a.sip, LOCAL_IP, 4), 0, "from the device's address");
    KEXPECT_EQ(memcmp(a.tip, PEER_IP, 4), 0);
    u8 zero[6] = {};
    KEXPECT_EQ(memcmp(a.tha, zero, 6), 0);

    // Probes below the unicast count go to the address the entry holds.
    write_lock_bh(&n->lock);
    memcpy(n->ha, peer_mac, 6);
    n->nud_state = NUD_PROBE;
    write_unlock_bh(&n->lock);
    atomic_set(&n->probes, 0);
    n->ops->solicit(n, nullptr);
    KASSERT(f.next_sent(&a, dst));
    KEXPECT_EQ(memcmp(dst, peer_mac, 6), 0, "unicast probe");
    KEXPECT_EQ(memcmp(a.tip, PEER_IP, 4), 0);
    neigh_release(n);
}

// The neighbour entries of a device without a header builder or with the
// no-ARP flag need no resolution.
KTEST(arp, constructor_picks_operations_by_device)
{
    fixture f;
    KASSERT(f.ok());
    __be32 peer = ip(PEER_IP);
    __be32 group = ip4(239, 1, 2, 3);
    struct neighbour *n = neigh_create(&arp_tbl, &peer, f.dev);
    KASSERT(!IS_ERR(n));
    KEXPECT(n->nud_state == NUD_NONE && n->output == neigh_resolve_output);
    KEXPECT(n->parms == f.in_dev()->arp_parms, "the device's parameters");
    neigh_release(n);

    n = neigh_create(&arp_tbl, &group, f.dev);
    KASSERT(!IS_ERR(n));
    const u8 group_mac[6] = { 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 };
    KEXPECT_EQ(n->nud_state, NUD_NOARP);
    KEXPECT_EQ(memcmp(n->ha, group_mac, 6), 0);
    KEXPECT(n->output == n->ops->connected_output);
    neigh_release(n);
}

// The output path's lookup without a reference hands out an entry only in
// a connected state, for its own key and device, counted as a lookup and a
// hit; for any other it answers nothing, so that the output resolves it.
KTEST(arp, output_lookup_takes_connected_entries_only)
{
    fixture f;
    KASSERT(f.ok());
    __be32 peer = ip(PEER_IP);
    struct neighbour *n = neigh_create(&arp_tbl, &peer, f.dev);
    KASSERT(!IS_ERR(n));
    auto stat = [](unsigned long neigh_statistics::*field) {
        return net_ktest::neigh_stat_sum(&arp_tbl, field);
    };
    const struct {
        u8 state;
        bool found;
    } rows[] = {
        { NUD_NONE, false }, { NUD_REACHABLE, true }, { NUD_STALE, false },
        { NUD_PERMANENT, true }, { NUD_FAILED, false }, { NUD_NOARP, true },
    };
    KEXPECT_EQ(neigh_update(n, peer_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
    for (const auto &r : rows) {
        write_lock_bh(&n->lock);
        n->nud_state = r.state;
        write_unlock_bh(&n->lock);
        rcu_read_lock_bh();
        const unsigned long lookups = stat(&neigh_statistics::lookups);
        const unsigned long hits = stat(&neigh_statistics::hits);
        struct neighbour *got = __ipv4_neigh_lookup_noref(f.dev, peer);
        KEXPECT(got == (r.found ? n : nullptr), "state %#x: %p for %p", r.state, got, n);
        KEXPECT_EQ(stat(&neigh_statistics::lookups) - lookups, r.found ? 1UL : 0UL, "state %#x", r.state);
        KEXPECT_EQ(stat(&neigh_statistics::hits) - hits, r.found ? 1UL : 0UL, "state %#x", r.state);
        if (r.found) {
            KEXPECT(!__ipv4_neigh_lookup_noref(f.dev, ip4(192, 0, 2, 3)), "another key");
            KEXPECT(!__ipv4_neigh_lookup_noref(init_net.loopback_dev, peer), "another device");
        }
        rcu_read_unlock_bh();
    }
    // Back to the state its pending timer was armed in: the device's flush
    // then stops the timer and its device reference, instead of the
    // unregistration waiting for the timer to fire half a minute later.
    write_lock_bh(&n->lock);
    n->nud_state = NUD_REACHABLE;
    write_unlock_bh(&n->lock);
    neigh_release(n);
}

// A request for our address is answered from it and teaches the sender; a
// duplicate-address probe is answered to 0.0.0.0; arp_ignore 8 silences both.
KTEST(arp, requests_for_local_addresses_are_answered)
{
    fixture f;
    KASSERT(f.ok());
    __be32 peer = ip(PEER_IP), local = ip(LOCAL_IP);
    f.feed(f.frame(packet(ARPOP_REQUEST, peer_mac, peer, bcast, local), bcast));
    arp_frame a;
    u8 dst[6];
    KASSERT(f.next_sent(&a, dst), "a reply");
    KEXPECT_EQ(ntohs(a.h.ar_op), ARPOP_REPLY);
    KEXPECT_EQ(memcmp(dst, peer_mac, 6), 0, "to the asker");
    KEXPECT_EQ(memcmp(a.sha, own_mac, 6), 0);
    KEXPECT_EQ(memcmp(a.sip, LOCAL_IP, 4), 0);
    KEXPECT_EQ(memcmp(a.tha, peer_mac, 6), 0);
    KEXPECT_EQ(memcmp(a.tip, PEER_IP, 4), 0);
    struct neighbour *n = f.lookup(peer);
    KEXPECT(n && n->nud_state == NUD_STALE && !memcmp(n->ha, peer_mac, 6), "the asker learnt");
    if (n)
        neigh_release(n);

    f.feed(f.frame(packet(ARPOP_REQUEST, peer_mac, peer, bcast, ip(OTHER_IP)), bcast));
    KEXPECT_EQ(f.sent_count(), 0u, "not our address");

    f.feed(f.frame(packet(ARPOP_REQUEST, peer_mac2, 0, bcast, local), bcast));
    KASSERT(f.next_sent(&a, dst), "a probe is answered");
    u8 zero[4] = {};
    KEXPECT_EQ(memcmp(a.tip, zero, 4), 0, "to 0.0.0.0");
    KEXPECT_EQ(memcmp(dst, peer_mac2, 6), 0);

    f.set_conf(IPV4_DEVCONF_ARP_IGNORE, 8);
    f.feed(f.frame(packet(ARPOP_REQUEST, peer_mac, peer, bcast, local), bcast));
    f.feed(f.frame(packet(ARPOP_REQUEST, peer_mac2, 0, bcast, local), bcast));
    KEXPECT_EQ(f.sent_count(), 0u, "arp_ignore 8 answers nothing");
}

// arp_ignore 1: only addresses of the receiving device are answered.
KTEST(arp, arp_ignore_one_answers_for_this_device_only)
{
    fixture f;
    KASSERT(f.ok());
    ipv4_ktest::test_dev other(ip4(198, 51, 100, 1), 24, peer_mac2);
    KASSERT(other.ok());
    __be32 peer = ip(PEER_IP), theirs = ip4(198, 51, 100, 1);
    f.feed(f.frame(packet(ARPOP_REQUEST, peer_mac, peer, bcast, theirs), bcast));
    KEXPECT_EQ(f.sent_count(), 1u, "level 0: any local address");
    f.d.drop_sent();
    f.set_conf(IPV4_DEVCONF_ARP_IGNORE, 1);
    f.feed(f.frame(packet(ARPOP_REQUEST, peer_mac, peer, bcast, theirs), bcast));
    KEXPECT_EQ(f.sent_count(), 0u, "level 1: not this device's");
    f.feed(f.frame(packet(ARPOP_REQUEST, peer_mac, peer, bcast, ip(LOCAL_IP)), bcast));
    KEXPECT_EQ(f.sent_count(), 1u, "level 1: this device's");
}

// A proxy entry makes the host answer for an address behind another
// device: at once when the request was addressed to it, after the proxy
// queue's random delay when broadcast.
KTEST(arp, proxy_entries_answer_for_others)
{
    fixture f;
    KASSERT(f.ok());
    ipv4_ktest::test_dev other(ip4(198, 51, 100, 1), 24, peer_mac2);
    KASSERT(other.ok());
    f.set_conf(IPV4_DEVCONF_FORWARDING, 1);
    __be32 peer = ip(PEER_IP), behind = ip4(198, 51, 100, 7);
    struct arpreq p = make_req(behind, f.dev->name, ATF_PUBL, nullptr);
    KASSERT(arp_req(SIOCSARP, &p) == 0);

    f.feed(f.frame(packet(ARPOP_REQUEST, peer_mac, peer, own_mac, behind), own_mac));
    arp_frame a;
    u8 dst[6];
    KASSERT(f.next_sent(&a, dst), "answered at once");
    KEXPECT_EQ(memcmp(a.sha, own_mac, 6), 0, "with our own address");
    KEXPECT_EQ(memcmp(a.sip, &behind, 4), 0);

    // The broadcast is fed by a FIFO thread above this CPU's ksoftirqd,
    // where the proxy timer is armed: its count right after the feed is the
    // answers sent at once, whatever the random delay and the host's pace.
    struct bcast_feed {
        fixture *f;
        struct sk_buff *skb;
        unsigned int at_once;
        struct completion done;
    } b = { &f, f.frame(packet(ARPOP_REQUEST, peer_mac, peer, bcast, behind), bcast), 0, {} };
    KASSERT(b.skb);
    init_completion(&b.done);
    unsigned long start = jiffies;
    struct task_struct *feeder = locking_ktest::run_fifo(
        [](void *p) {
            auto *bf = (bcast_feed *)p;
            bf->f->feed(bf->skb);
            bf->at_once = bf->f->sent_count();
            complete(&bf->done);
            return locking_ktest::wait_for_stop();
        },
        &b, 10, "arp_bcast_feed");
    KASSERT(!IS_ERR(feeder));
    wait_for_completion(&b.done);
    kthread_stop(feeder);
    KEXPECT_EQ(b.at_once, 0u, "a broadcast one waits");
    bool answered = sleep_until([&] { return f.sent_count() > 0; }, 10);
    KEXPECT(answered, "answered from the proxy queue");
    KEXPECT(jiffies - start <= 10 * HZ);
    KASSERT(f.next_sent(&a, dst));
    KEXPECT_EQ(memcmp(a.sip, &behind, 4), 0);

    f.feed(f.frame(packet(ARPOP_REQUEST, peer_mac, peer, own_mac, ip4(198, 51, 100, 8)), own_mac));
    KEXPECT_EQ(f.sent_count(), 0u, "no entry, no proxy_arp: not answered");
    p = make_req(behind, f.dev->name, ATF_PUBL, nullptr);
    KEXPECT_EQ(arp_req(SIOCDARP, &p), 0);
}

// Every CPU at once: replies and gratuitous requests for shared and own
// senders, entries set and deleted by ioctl, the listing read. Nothing is
// lost or doubled: each shared sender ends with one entry.
KTEST(arp, receive_and_ioctls_from_every_cpu)
{
    fixture f;
    KASSERT(f.ok());
    f.set_conf(IPV4_DEVCONF_ARP_ACCEPT, 1);
    atomic_t failures = ATOMIC_INIT(0);
    // The first refused request, so that a failure explains itself.
    struct refusal {
        int cpu, i, err, state_after;
        const char *op;
    } first = {};
    auto refused = [&](int cpu, int i, const char *op, int err, __be32 addr) {
        if (atomic_inc_return(&failures) != 1)
            return;
        struct neighbour *n = f.lookup(addr);
        first = { cpu, i, err, n ? n->nud_state : -1, op };
        if (n)
            neigh_release(n);
    };
    bool ran = net_ktest::on_every_cpu([&](int cpu) {
        for (int i = 0; i < 300; i++) {
            // Senders 10.1.0.0-15 are shared by all CPUs, 10.2.cpu.* are this CPU's.
            __be32 shared = ip4(10, 1, 0, (u8)(i & 15));
            __be32 own = ip4(10, 2, (u8)cpu, (u8)(i & 63));
            u8 mac[6] = { 0x02, 0x77, (u8)cpu, 0, 0, (u8)i };
            struct sk_buff *skb = f.frame(packet(ARPOP_REPLY, mac, shared, own_mac,
                                                 ip(LOCAL_IP)), own_mac);
            if (skb)
                f.feed(skb);
            skb = f.frame(packet(ARPOP_REQUEST, mac, own, bcast, own), bcast);
            if (skb)
                f.feed(skb);
            __be32 set = ip4(10, 3, (u8)cpu, (u8)(i & 7));
            struct arpreq r = make_req(set, f.dev->name, ATF_PERM, mac);
            if (int err = arp_req(SIOCSARP, &r); err)
                refused(cpu, i, "set", err, set);
            if (i & 1) {
                if (int err = arp_req(SIOCDARP, &r); err)
                    refused(cpu, i, "delete", err, set);
            }
            if ((i & 63) == 0)
                proc_has("10.", "0x", f.dev->name);
        }
    });
    KEXPECT(ran);
    KEXPECT_EQ(atomic_read(&failures), 0,
               "first: %s of 10.3.%d.%d on cpu %d, round %d: %d, then state %#x",
               first.op, first.cpu, first.i & 7, first.cpu, first.i, first.err,
               first.state_after);
    for (int k = 0; k < 16; k++) {
        __be32 shared = ip4(10, 1, 0, (u8)k);
        int found = 0;
        struct cb_arg {
            __be32 key;
            struct net_device *dev;
            int *found;
        } arg = { shared, f.dev, &found };
        neigh_for_each(&arp_tbl, [](struct neighbour *n, void *p) {
            auto *a = (cb_arg *)p;
            if (n->dev == a->dev && !memcmp(n->primary_key, &a->key, 4))
                (*a->found)++;
        }, &arg);
        KEXPECT_EQ(found, 1, "sender 10.1.0.%d", k);
    }
    KEXPECT_EQ(f.sent_count(), 0u);
}
