// Neighbour discovery: the IPv6 instance of the neighbour tables (nd_tbl
// with its constructor, hash and solicitation), the building and sending
// of solicitations, advertisements and redirects, and the receive side
// of all five messages. Every message that fails a check is dropped and
// counted as an ICMPv6 input error; nothing is ever answered with an
// ICMPv6 error. Messages leave through one control socket per namespace.
#include <tovra/net/xfrm_glue.h>
#include <tovra/ndisc.h>
#include <tovra/icmpv6.h>
#include <tovra/addrconf.h>
#include <tovra/addrconf_dad.h>
#include <tovra/addrconf_saddr.h>
#include <tovra/mcast6.h>
#include <tovra/anycast6.h>
#include <tovra/ipv6.h>
#include <tovra/ip6_route.h>
#include <tovra/ip6_fib.h>
#include <tovra/inetpeer.h>
#include <tovra/inet_sock.h>
#include <tovra/sock.h>
#include <tovra/net_namespace.h>
#include <tovra/netns_ipv6.h>
#include <tovra/ferrowan.h>
#include <tovra/rtnetlink.h>
#include <tovra/sysctl.h>
#include <tovra/notifier.h>
#include <tovra/net_utils.h>
#include <tovra/checksum.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/math64.h>
#include <tovra/printk.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/if_ether.h>
#include <x86/checksum.h>
#include "ipv6_internal.h"

namespace {

extern "C" {
// Passes the table's hash callback on to ndisc_hashfn, so a change to how keys are hashed belongs
// there. A key hashed one way on insert and another way on lookup would not be found again.
static u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
    return ndisc_hashfn(pkey, dev, hash_rnd);
}

static int ndisc_constructor(struct neighbour *neigh);
static int pndisc_constructor(struct pneigh_entry *n);
static void pndisc_destructor(struct pneigh_entry *n);
static void pndisc_redo(struct sk_buff *skb);
}

} // namespace

// Optional callback, read once per use and skipped while NULL. ndisc_recv_ns calls it when a
// solicitation's target matches a proxy entry, before the proxy delay is considered, so a request
// that is queued and replayed by pndisc_redo reaches the hook a second time.
void (*ndisc_proxy_found_hook)(const struct in6_addr *target);

extern "C" {

// The callbacks tie the generic table to this protocol: the constructor classifies a new entry,
// the proxy pair joins and leaves a multicast group, and proxy_redo replays a delayed
// solicitation. The data array is positional, so inserting or swapping a value gives its number to
// a different setting. These parms are defaults; ndisc_constructor moves a new entry over to its
// interface's own set.
struct neigh_table nd_tbl = {
    .family = AF_INET6,
    .key_len = sizeof(struct in6_addr),
    .hash = ndisc_hash,
    .constructor = ndisc_constructor,
    .pconstructor = pndisc_constructor,
    .pdestructor = pndisc_destructor,
    .proxy_redo = pndisc_redo,
    .id = "ndisc_cache",
    .parms = {
        .reachable_time = ND_REACHABLE_TIME,
        // In the order of the NEIGH_VAR_ indices.
        .data = {
            3,                  // multicast probes
            3,                  // unicast probes
            0,                  // application probes
            ND_RETRANS_TIMER,   // retransmit time
            ND_REACHABLE_TIME,  // base reachable time
            5 * HZ,             // delay-probe time
            60 * HZ,            // garbage-collection stale time
            64 * 1024,          // queue length in bytes
            64,                 // proxy queue length
            1 * HZ,             // anycast delay
            (8 * HZ) / 10,      // proxy delay
            0,                  // lock time
        },
    },
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};
EXPORT_SYMBOL_GPL(nd_tbl);

} // extern "C"

namespace {

extern "C" {
static void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb);
static void ndisc_error_report(struct neighbour *neigh, struct sk_buff *skb);
}

} // namespace

extern "C" {

// For devices whose header_ops have no cache routine: an entry whose address is known is sent
// through neigh_connected_output, while the others go through neigh_resolve_output.
extern const struct neigh_ops ndisc_generic_ops = {
    .family = AF_INET6,
    .solicit = ndisc_solicit,
    .error_report = ndisc_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

// For devices whose header_ops can cache a header. Both output slots hold neigh_resolve_output, so
// an entry keeps the same output function whether or not its address is known.
extern const struct neigh_ops ndisc_hh_ops = {
    .family = AF_INET6,
    .solicit = ndisc_solicit,
    .error_report = ndisc_error_report,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};

// For devices without link-layer headers. There is no address to resolve, so solicit and
// error_report stay NULL; the constructor pairs these ops with NUD_NOARP, a state that needs no
// probing.
extern const struct neigh_ops ndisc_direct_ops = {
    .family = AF_INET6,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

} // extern "C"

namespace {

// Prints only while net_msg_warn is set and the rate limit allows it, so packets from the wire
// cannot flood the log. The arguments are not evaluated otherwise and must have no side effects.
#define nd_dbg(...)                                     \
    do {                                                \
        if (net_msg_warn && net_ratelimit())            \
            pr_debug(__VA_ARGS__);                      \
    } while (0)

// The cast holds because nd_tbl sets key_len to the size of an IPv6 address. The result points
// into the entry and is good only as long as the caller keeps the entry alive.
const struct in6_addr *neigh_key6(const struct neighbour *n)
{
    return (const struct in6_addr *)n->primary_key;
}

// The entry for key, created when create says so; NULL when there is
// none or it could not be made.
struct neighbour *lookup_or_create(const struct in6_addr *key, struct net_device *dev, bool create)
{
    // An entry that is returned carries a reference which the caller must drop with neigh_release.
    // With create false a miss is simply NULL, which lets a receiver update what it already knows
    // without adding an entry for an unknown sender.
    struct neighbour *n = neigh_lookup(&nd_tbl, key, dev);
    if (n || !create)
        return n;
    n = neigh_create(&nd_tbl, key, dev);
    // Turns the error pointer of a failed creation into NULL, so callers have a single failure
    // value to test and must not use IS_ERR on the result.
    return IS_ERR(n) ? nullptr : n;
}

extern "C" {
// Runs for a new nd_tbl entry. It first swaps the entry's parameters for those of the interface,
// then decides from the device and the key whether the link-layer address can be filled in at
// once, and finally picks the output function that fits the resulting state. Entries left without
// NUD_NOARP are the ones that ndisc_solicit resolves.
static int ndisc_constructor(struct neighbour *neigh)
{
    const struct in6_addr *addr = neigh_key6(neigh);
    struct net_device *dev = neigh->dev;
    bool is_multicast = ipv6_addr_is_multicast(addr);

    rcu_read_lock();
    struct inet6_dev *in6_dev = __in6_dev_get(dev);
    if (!in6_dev || !in6_dev->nd_parms) {
        // An interface without IPv6 state or parameters refuses the entry. This happens before
        // neigh->parms is touched, so the reference counts are still balanced on the error path.
        rcu_read_unlock();
        return -EINVAL;
    }
    // The entry follows the interface's parameters from now on.
    struct neigh_parms *old = neigh->parms;
    // The new parameters are counted before the pointer changes, and the old ones are released
    // only after it. All of this stays inside the RCU section that keeps in6_dev valid.
    atomic_inc(&in6_dev->nd_parms->refcnt);
    neigh->parms = in6_dev->nd_parms;
    atomic_dec(&old->refcnt);
    rcu_read_unlock();

    neigh->type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
    // Must be tested first: the choice of ops further down reads dev->header_ops->cache and would
    // dereference NULL on such a device.
    if (!dev->header_ops) {
        neigh->nud_state = NUD_NOARP;
        neigh->ops = &ndisc_direct_ops;
        neigh->output = neigh_direct_output;
        return 0;
    }
    // A multicast address maps to its link-layer address by rule, so nobody has to be asked. The
    // result of the mapping is not checked; the entry counts as NUD_NOARP either way.
    if (is_multicast) {
        neigh->nud_state = NUD_NOARP;
        ndisc_mc_map(addr, (char *)neigh->ha, dev, 1);
    } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
        // With no resolution on the link the device's own address is used as the destination.
        // Loopback also turns the type from RTN_UNICAST into RTN_LOCAL.
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
        if (dev->flags & IFF_LOOPBACK)
            neigh->type = RTN_LOCAL;
    } else if (dev->flags & IFF_POINTOPOINT) {
        // A point-to-point link has one other end, so the address in dev->broadcast serves for
        // whatever key is asked for.
        neigh->nud_state = NUD_NOARP;
        memcpy(neigh->ha, dev->broadcast, dev->addr_len);
    }
    // The state has to be final by now, because the next statement derives the output function
    // from it. An entry marked NUD_NOARP above starts with connected_output; an ordinary unicast
    // entry starts with output, which has to resolve the address first.
    neigh->ops = dev->header_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
    neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output
                                                   : neigh->ops->output;
    return 0;
}

// Joins the solicited-node group of a proxied address, since solicitations for it are sent to that
// group and the interface would otherwise not listen there. For target 2001:db8::12:3456 the group
// is ff02::1:ff12:3456. Each join is paired with the leave in pndisc_destructor.
static int pndisc_constructor(struct pneigh_entry *n)
{
    auto *addr = (const struct in6_addr *)&n->key;
    struct net_device *dev = n->dev;
    if (!dev || !__in6_dev_get(dev))
        return -EINVAL;
    struct in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    ipv6_dev_mc_inc(dev, &maddr);
    return 0;
}

// Recomputes the group from the key, so the key must not have changed since pndisc_constructor
// joined it. If the interface has already lost its IPv6 state, there is no membership list left to
// update and the leave is skipped.
static void pndisc_destructor(struct pneigh_entry *n)
{
    auto *addr = (const struct in6_addr *)&n->key;
    struct net_device *dev = n->dev;
    if (!dev || !__in6_dev_get(dev))
        return;
    struct in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    ipv6_dev_mc_dec(dev, &maddr);
}

// Called for a packet whose neighbour could not be resolved. The route's link_failure callback
// gets the packet first, because the packet is freed here and must not be touched afterwards.
static void ndisc_error_report(struct neighbour *, struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (dst && dst->ops->link_failure)
        dst->ops->link_failure(skb);
    kfree_skb(skb);
}

// Picks the kind of probe from the number already sent. With 3 unicast and 0 application probes,
// counts 0 to 2 go directly to the cached address and count 3 onwards go to the solicited-node
// group. With 2 application probes, counts 3 and 4 would be handed to user space and multicast
// would start at 5.
static void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
    struct net_device *dev = neigh->dev;
    const struct in6_addr *target = neigh_key6(neigh);
    const struct in6_addr *saddr = nullptr;
    // The waiting packet's source is reused when it is an address of this interface, so that the
    // target learns the address it is about to answer. Otherwise saddr stays NULL and
    // ndisc_send_ns falls back to the link-local address.
    if (skb && ipv6_chk_addr(dev_net(dev), &ipv6_hdr(skb)->saddr, dev, 1))
        saddr = &ipv6_hdr(skb)->saddr;

    // From here on the count is relative: negative means unicast probes are left, and below
    // APP_PROBES means application probes are left.
    int probes = atomic_read(&neigh->probes) - NEIGH_VAR(neigh->parms, UCAST_PROBES);
    if (probes < 0) {
        if (!(neigh->nud_state & NUD_VALID))
            nd_dbg("ICMPv6: %s: trying to ucast probe in NUD_INVALID: %pI6\n", "ndisc_solicit",
                   target);
        // The target is also the destination, so this probe relies on the link-layer address the
        // entry already holds.
        ndisc_send_ns(dev, neigh, target, target, saddr);
    } else if (probes - NEIGH_VAR(neigh->parms, APP_PROBES) < 0) {
        neigh_app_ns(neigh);
    } else {
        // Sent to the group derived from the target's last 24 bits, which reaches the owner even
        // when its link-layer address is unknown or has changed.
        struct in6_addr mcaddr;
        addrconf_addr_solict_mult(target, &mcaddr);
        ndisc_send_ns(dev, nullptr, target, &mcaddr, saddr);
    }
}
}

// Whether the proxy entry for addr on dev says it is a router (1 or 0);
// -1 without one. Read under the table's lock: an entry deleted meanwhile
// is freed at once.
int pndisc_is_router(const void *addr, struct net_device *dev)
{
    // The entry is looked up and its flag copied in one locked section; the pointer must not be
    // used after the unlock. The double negation reduces the flag to 0 or 1, which keeps it
    // distinct from the -1 for no entry.
    read_lock_bh(&nd_tbl.lock);
    struct pneigh_entry *n = __pneigh_lookup(&nd_tbl, dev_net(dev), addr, dev);
    int ret = n ? !!(n->flags & NTF_ROUTER) : -1;
    read_unlock_bh(&nd_tbl.lock);
    return ret;
}

// A malformed or unacceptable message: counted, never answered.
void nd_drop(struct sk_buff *skb)
{
    // Counts only: the packet is not freed here and still belongs to whoever called the receive
    // function.
    ICMP6_INC_STATS_BH(dev_net(skb->dev), __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
}

// Puts the IPv6 header in front of a finished ICMPv6 message, in the headroom that ndisc_alloc_skb
// reserved. len is the ICMPv6 length alone, so the caller must take skb->len before the push;
// inside ndisc_send_skb it is evaluated as the argument, ahead of this call.
void ip6_nd_hdr(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
                int hop_limit, int len)
{
    skb_push(skb, sizeof(struct ipv6hdr));
    skb_reset_network_header(skb);
    struct ipv6hdr *hdr = ipv6_hdr(skb);
    ip6_flow_hdr(hdr, 0, 0);
    hdr->payload_len = htons((u16)len);
    hdr->nexthdr = IPPROTO_ICMPV6;
    hdr->hop_limit = (u8)hop_limit;
    hdr->saddr = *saddr;
    hdr->daddr = *daddr;
}

// Appends the fixed part shared by solicitations and advertisements. Zeroing it matters beyond the
// reserved fields: the checksum in ndisc_send_skb is summed over the message and needs its own
// field to be 0. Options must be appended after this call.
struct nd_msg *put_nd_msg(struct sk_buff *skb, u8 type, const struct in6_addr *target)
{
    auto *msg = (struct nd_msg *)skb_put(skb, sizeof(struct nd_msg));
    memset(msg, 0, sizeof(*msg));
    msg->icmph.icmp6_type = type;
    msg->target = *target;
    return msg;
}

} // namespace

extern "C" {

// Writes the link-layer form of a multicast address into buf, which must have room for the
// device's address length. Returns 0 on success and -EINVAL when the type has no mapping. dir
// matters only for types not listed: nonzero allows the device's broadcast address as a
// substitute, zero makes them fail.
int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir)
{
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI:
        // Ethernet style: 33:33 followed by the last four bytes of the group, so ff02::1:ff12:3456
        // becomes 33:33:ff:12:34:56. Groups that share those 32 bits share the link-layer address,
        // and the receiver has to tell them apart by the IPv6 address.
        buf[0] = 0x33;
        buf[1] = 0x33;
        memcpy(buf + 2, &addr->s6_addr32[3], sizeof(__u32));
        return 0;
    case ARPHRD_ARCNET:
        buf[0] = 0x00;
        return 0;
    case ARPHRD_INFINIBAND: {
        // Builds 20 bytes: a fixed start, the scope nibble and bytes 8 and 9 taken from the
        // device's broadcast address, and the last 10 bytes of the group. Groups on different
        // partitions differ through those broadcast bytes.
        static const u8 base[] = { 0x00, 0xff, 0xff, 0xff, 0xff };
        memcpy(buf, base, sizeof(base));
        buf[5] = (char)(0x10 | (dev->broadcast[5] & 0xF));
        buf[6] = 0x60;
        buf[7] = 0x1b;
        buf[8] = (char)dev->broadcast[8];
        buf[9] = (char)dev->broadcast[9];
        memcpy(buf + 10, addr->s6_addr + 6, 10);
        return 0;
    }
    case ARPHRD_IPGRE: {
        __be32 b;
        memcpy(&b, dev->broadcast, 4);
        if (b) {
            memcpy(buf, &b, 4);
            return 0;
        }
        if (ipv6_addr_v4mapped(addr)) {
            memcpy(buf, &addr->s6_addr32[3], 4);
            return 0;
        }
        return -EINVAL;
    }
    default:
        if (dir) {
            memcpy(buf, dev->broadcast, dev->addr_len);
            return 0;
        }
    }
    return -EINVAL;
}
EXPORT_SYMBOL(ndisc_mc_map);

// Allocates room for a message of len bytes and leaves skb->data where the ICMPv6 header will
// start. The transport header is set there too, and ndisc_send_skb depends on it. GFP_ATOMIC is
// used because callers may hold locks or run in the receive path; NULL means that nothing is sent.
struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len)
{
    int hlen = LL_RESERVED_SPACE(dev);
    int tlen = dev->needed_tailroom;
    struct sock *sk = dev_net(dev)->ipv6.ndisc_sk;
    struct sk_buff *skb = alloc_skb(hlen + (int)sizeof(struct ipv6hdr) + len + tlen, GFP_ATOMIC);
    if (!skb) {
        net_ratelimited_function(pr_err, "ICMPv6: ndisc: %s failed to allocate an skb\n", "ndisc_alloc_skb");
        return nullptr;
    }
    skb->protocol = htons(ETH_P_IPV6);
    skb->dev = dev;
    // Reserves the link-layer and IPv6 headers ahead of the data. Without the IPv6 part, the push
    // in ip6_nd_hdr would run into the link-layer headroom.
    skb_reserve(skb, hlen + (int)sizeof(struct ipv6hdr));
    skb_reset_transport_header(skb);
    // Charged to the control socket, never held back by its send buffer.
    if (sk)
        skb_set_owner_w(skb, sk);
    return skb;
}
EXPORT_SYMBOL(ndisc_alloc_skb);

// Appends a link-layer address option. data must provide dev->addr_len bytes, and the caller must
// have counted ndisc_opt_addr_space(dev) when it allocated the buffer.
void ndisc_fill_addr_option(struct sk_buff *skb, int type, const void *data)
{
    struct net_device *dev = skb->dev;
    int pad = ndisc_addr_option_pad(dev->type);
    int data_len = dev->addr_len;
    int space = ndisc_opt_addr_space(dev);
    u8 *opt = (u8 *)skb_put(skb, (unsigned int)space);
    // The option is cleared first, so that padding before and after the address goes out as zeros
    // instead of leftover memory.
    memset(opt, 0, (size_t)space);
    opt[0] = (u8)type;
    // The length field counts units of 8 bytes and includes the type and length bytes: a space of
    // 8 gives 1, a space of 24 gives 3.
    opt[1] = (u8)(space >> 3);
    memcpy(opt + 2 + pad, data, (size_t)data_len);
}
EXPORT_SYMBOL(ndisc_fill_addr_option);

// Common exit of the messages built here, and it takes over skb in every case. It expects
// skb->data at the ICMPv6 header with all options in place, finds a route unless one is attached,
// computes the checksum, adds the IPv6 header and passes the packet through the LOCAL_OUT hook to
// dst_output.
void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
    struct net *net = dev_net(skb->dev);
    struct sock *sk = net->ipv6.ndisc_sk;
    struct dst_entry *dst = skb_dst(skb);
    struct icmp6hdr *icmp6h = icmp6_hdr(skb);
    // Kept in a local because the statistics below need it after the hook, when the packet may
    // already have been freed.
    u8 type = icmp6h->icmp6_type;

    // A caller such as ndisc_send_redirect may have attached a route already. Otherwise one is
    // allocated for this single message, and skb carries its reference from skb_dst_set on.
    if (!dst) {
        struct flowi6 fl6;
        icmpv6_flow_init(sk, &fl6, type, saddr, daddr, skb->dev->ifindex);
        dst = icmp6_dst_alloc(skb->dev, &fl6);
        if (IS_ERR(dst)) {
            kfree_skb(skb);
            return;
        }
        skb_dst_set(skb, dst);
    }

    // Has to come before the IPv6 header is pushed, while skb->len is still the ICMPv6 length and
    // the data starts at icmp6h. The addresses enter through the pseudo-header, so they must be
    // the same ones that ip6_nd_hdr writes.
    icmp6h->icmp6_cksum = csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_ICMPV6,
                                          csum_partial(icmp6h, (int)skb->len, 0));
    ip6_nd_hdr(skb, saddr, daddr, sk ? inet6_sk(sk)->hop_limit : 255, (int)skb->len);

    rcu_read_lock();
    // idev is looked up before the packet goes out and is used again afterwards. The RCU section
    // must therefore cover the hook call as well, as no reference is taken.
    struct inet6_dev *idev = __in6_dev_get(dst->dev);
    IP6_UPD_PO_STATS(net, idev, IPSTATS_MIB_OUT, skb->len);
    // The hook may drop the packet or hand it on; either way skb is gone afterwards. Only a result
    // of 0 counts as a message sent by type, while the IP output counter has already been raised.
    int err = HX_HOOK(HXPROTO_IPV6, HX_INET_LOCAL_OUT, skb, nullptr, dst->dev, dst_output);
    if (!err)
        icmp6_out_stats(net, idev, type);
    rcu_read_unlock();
}
EXPORT_SYMBOL(ndisc_send_skb);

// Sends one neighbour solicitation. A NULL saddr means that a link-local address is chosen here,
// whereas a pointer to the unspecified address is kept as it is and marks a duplicate address
// probe. The neighbour argument is not used.
void ndisc_send_ns(struct net_device *dev, struct neighbour *, const struct in6_addr *solicit,
                   const struct in6_addr *daddr, const struct in6_addr *saddr)
{
    struct in6_addr addr_buf;
    if (!saddr) {
        // A tentative or optimistic address is not accepted as a source, since its uniqueness is
        // not settled yet. With no other link-local address the solicitation is silently not sent.
        if (ipv6_get_lladdr(dev, &addr_buf, IFA6F_TENTATIVE | IFA6F_OPTIMISTIC))
            return;
        saddr = &addr_buf;
    }
    // A probe from the unspecified address must not carry a source link-layer option;
    // ndisc_recv_ns drops such a message.
    bool inc_opt = dev->addr_len && !ipv6_addr_any(saddr);
    int optlen = inc_opt ? ndisc_opt_addr_space(dev) : 0;
    struct sk_buff *skb = ndisc_alloc_skb(dev, (int)sizeof(struct nd_msg) + optlen);
    if (!skb)
        return;
    put_nd_msg(skb, NDISC_NEIGHBOUR_SOLICITATION, solicit);
    if (inc_opt)
        ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr);
    ndisc_send_skb(skb, daddr, saddr);
}
EXPORT_SYMBOL(ndisc_send_ns);

// Sends a neighbour advertisement for solicited_addr. If the interface owns that address it is
// also the source; for an anycast or proxied target a source is selected by destination. The
// caller's override and inc_opt are only requests, which address flags and device settings can
// change below.
void ndisc_send_na(struct net_device *dev, struct neighbour *, const struct in6_addr *daddr,
                   const struct in6_addr *solicited_addr, bool router, bool solicited,
                   bool override, bool inc_opt)
{
    struct net *net = dev_net(dev);
    struct in6_addr tmpaddr;
    const struct in6_addr *src_addr;
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, solicited_addr, dev, 1);
    if (ifp) {
        src_addr = solicited_addr;
        // While an address is optimistic its uniqueness is unproven, so the advertisement must not
        // replace an address that neighbours have already cached.
        if (ifp->flags & IFA6F_OPTIMISTIC)
            override = false;
        // With force_tllao set, even an answer that asked for no option carries the link-layer
        // address.
        inc_opt |= ifp->idev->cnf.force_tllao != 0;
        // Can be released this early because src_addr points to the caller's address and not into
        // ifp.
        in6_ifa_put(ifp);
    } else {
        // Anycast or proxied: a source chosen for the receiver.
        struct sock *sk = net->ipv6.ndisc_sk;
        // Without a control socket or a usable source address no advertisement is sent, and the
        // caller is not told.
        if (!sk || ipv6_dev_get_saddr(net, dev, daddr, inet6_sk(sk)->srcprefs, &tmpaddr))
            return;
        src_addr = &tmpaddr;
    }
    if (!dev->addr_len)
        inc_opt = false;
    int optlen = inc_opt ? ndisc_opt_addr_space(dev) : 0;
    struct sk_buff *skb = ndisc_alloc_skb(dev, (int)sizeof(struct nd_msg) + optlen);
    if (!skb)
        return;
    struct nd_msg *msg = put_nd_msg(skb, NDISC_NEIGHBOUR_ADVERTISEMENT, solicited_addr);
    msg->icmph.icmp6_ndflags = (u8)((router ? ND_NA_FLAG_ROUTER : 0) |
                                    (solicited ? ND_NA_FLAG_SOLICITED : 0) |
                                    (override ? ND_NA_FLAG_OVERRIDE : 0));
    if (inc_opt)
        ndisc_fill_addr_option(skb, ND_OPT_TARGET_LL_ADDR, dev->dev_addr);
    ndisc_send_skb(skb, daddr, src_addr);
}
EXPORT_SYMBOL(ndisc_send_na);

// Announces the interface's addresses to all nodes, for example after its link-layer address
// changed. The solicited flag is off because nobody asked; override and the address option are on,
// so that neighbours replace what they have cached.
void ndisc_send_unsol_na(struct net_device *dev)
{
    struct inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return;
    // Keeps the address list stable during the walk. ndisc_send_na runs with this lock held, so
    // nothing on that path may take it for writing or sleep.
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifa;
    list_for_each_entry(ifa, &idev->addr_list, if_list) {
        ndisc_send_na(dev, nullptr, &in6addr_linklocal_allnodes, &ifa->addr,
                      idev->cnf.forwarding != 0, false, true, true);
    }
    read_unlock_bh(&idev->lock);
    in6_dev_put(idev);
}

// Sends a router solicitation from saddr to daddr. The source link-layer option is included only
// if saddr is found on the interface and is not optimistic; the unspecified address is not found
// there and so goes out without the option.
void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr,
                   const struct in6_addr *daddr)
{
    bool send_sllao = dev->addr_len != 0;
    if (send_sllao) {
        // An optimistic address must not overwrite the routers' entries.
        struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), saddr, dev, 1);
        send_sllao = ifp && !(ifp->flags & IFA6F_OPTIMISTIC);
        if (ifp)
            in6_ifa_put(ifp);
    }
    int optlen = send_sllao ? ndisc_opt_addr_space(dev) : 0;
    struct sk_buff *skb = ndisc_alloc_skb(dev, (int)sizeof(struct rs_msg) + optlen);
    if (!skb)
        return;
    auto *msg = (struct rs_msg *)skb_put(skb, sizeof(struct rs_msg));
    memset(msg, 0, sizeof(*msg));
    msg->icmph.icmp6_type = NDISC_ROUTER_SOLICITATION;
    if (send_sllao)
        ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr);
    ndisc_send_skb(skb, daddr, saddr);
}
EXPORT_SYMBOL(ndisc_send_rs);

// Tells the sender of skb that target is a better next hop for the packet's destination. skb stays
// the caller's and is only read. The checks run from cheap to costly, and the neighbour lookup and
// the allocation happen only after the rate limit has agreed.
void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target)
{
    struct net_device *dev = skb->dev;
    struct net *net = dev_net(dev);
    struct sock *sk = net->ipv6.ndisc_sk;
    struct in6_addr saddr_buf;
    if (!sk)
        return;
    // A redirect must come from a link-local address, since receivers ignore others, as
    // ndisc_redirect_rcv does. Without one that is no longer tentative there is nothing valid to
    // send.
    if (ipv6_get_lladdr(dev, &saddr_buf, IFA6F_TENTATIVE)) {
        nd_dbg("ICMPv6: Redirect: no link-local address on %s\n", dev->name);
        return;
    }
    // The target is either the destination itself, which is then on the link, or a router named by
    // its link-local unicast address. Other targets are refused.
    if (!ipv6_addr_equal(&ipv6_hdr(skb)->daddr, target) &&
        ipv6_addr_type(target) != (int)(ADDR6_UNICAST | ADDR6_LINKLOCAL))
        return;

    struct flowi6 fl6;
    icmpv6_flow_init(sk, &fl6, NDISC_REDIRECT, &saddr_buf, &ipv6_hdr(skb)->saddr, dev->ifindex);
    // The route leads back to the packet's sender. A route object is returned even on failure,
    // with the reason in dst->error, so it has to be released on that path too.
    struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
    if (dst->error) {
        dst_release(dst);
        return;
    }
    // Takes over the route reference: on an error there is nothing left to release, and on success
    // the returned route replaces the old one.
    dst = xfrm_lookup(net, dst, reinterpret_cast<struct flowi *>(&fl6), nullptr, 0);
    if (IS_ERR(dst))
        return;
    auto *rt = (struct rt6_info *)dst;
    // If the sender itself is reached through a gateway it is not on this link and could not use
    // the redirect.
    if (rt->rt6i_flags & RT6F_GATEWAY) {
        nd_dbg("ICMPv6: Redirect: destination is not a neighbour\n");
        dst_release(dst);
        return;
    }

    // One a second per receiver, six seconds' worth saved up.
    bool allow = false;
    if (net->ipv6.peers) {
        // The limit is kept per destination of the route to the sender. Without the peer base
        // allow stays false, so no redirect is sent rather than an unlimited number.
        struct inet_peer *peer = inet_getpeer_v6(net->ipv6.peers, &rt->rt6i_dst.addr, 1);
        allow = inet_peer_xrlim_allow(peer, 1 * HZ);
        if (peer)
            inet_putpeer(peer);
    }
    if (!allow) {
        dst_release(dst);
        return;
    }

    u8 ha_buf[MAX_ADDR_LEN];
    const u8 *ha = nullptr;
    int optlen = 0;
    if (dev->addr_len) {
        // The entry the packet's route resolves the target through, made
        // now if need be: the forwarded packet that would make it leaves
        // only after this, and the first packet to a destination still
        // earns its redirect (without the address, which is not known yet).
        struct neighbour *neigh = lookup_or_create(target, dev, true);
        if (!neigh) {
            nd_dbg("ICMPv6: Redirect: no neigh for target address\n");
            dst_release(dst);
            return;
        }
        // State and address are copied together under the entry's lock, so a concurrent update
        // cannot leave a half-written address in the message. ha stays NULL for an unresolved
        // entry, and the option is then omitted.
        read_lock_bh(&neigh->lock);
        if (neigh->nud_state & NUD_VALID) {
            memcpy(ha_buf, neigh->ha, dev->addr_len);
            ha = ha_buf;
            optlen += ndisc_opt_addr_space(dev);
        }
        read_unlock_bh(&neigh->lock);
        neigh_release(neigh);
    }

    // The redirect stays within 1280 bytes.
    int pkt_len = (int)skb->len - skb_network_offset(skb);
    // What is left for the redirected-header option. With an 8-byte address option that is 1280 -
    // 40 - 40 - 8 = 1192 bytes, so a 1500-byte packet is quoted with its first 1184 bytes and the
    // message is exactly 1280 long.
    int rd_len = (int)(IPV6_MIN_MTU - sizeof(struct ipv6hdr) - sizeof(struct rd_msg)) - optlen;
    if (rd_len > pkt_len + 8)
        rd_len = pkt_len + 8;
    // Option lengths count in units of 8, so the size is rounded down. A 100-byte packet gives
    // 108, then 104: 8 bytes of option header and 96 bytes of the packet. Rounding up would read
    // past its end.
    rd_len &= ~0x7;
    optlen += rd_len;

    struct sk_buff *buff = ndisc_alloc_skb(dev, (int)sizeof(struct rd_msg) + optlen);
    if (!buff) {
        dst_release(dst);
        return;
    }
    auto *msg = (struct rd_msg *)skb_put(buff, sizeof(struct rd_msg));
    memset(msg, 0, sizeof(*msg));
    msg->icmph.icmp6_type = NDISC_REDIRECT;
    msg->target = *target;
    msg->dest = ipv6_hdr(skb)->daddr;
    if (ha)
        ndisc_fill_addr_option(buff, ND_OPT_TARGET_LL_ADDR, ha);
    if (rd_len) {
        u8 *opt = (u8 *)skb_put(buff, (unsigned int)rd_len);
        memset(opt, 0, 8);
        opt[0] = ND_OPT_REDIRECT_HDR;
        opt[1] = (u8)(rd_len >> 3);
        // Copies from the IPv6 header on, even if the packet's data is spread over fragments. On
        // failure buff does not own the route yet, so both have to be released separately.
        if (skb_copy_bits(skb, skb_network_offset(skb), opt + 8, rd_len - 8) < 0) {
            kfree_skb(buff);
            dst_release(dst);
            return;
        }
    }
    // The route reference moves to buff here, which also makes ndisc_send_skb skip its own route
    // allocation.
    skb_dst_set(buff, dst);
    ndisc_send_skb(buff, &ipv6_hdr(skb)->saddr, &saddr_buf);
}
EXPORT_SYMBOL(ndisc_send_redirect);

// Answers a neighbour solicitation for an address that is ours, anycast here or proxied. An
// unspecified source marks a duplicate address probe, which is answered to all nodes; any other
// source is first recorded as a neighbour and then answered directly. The packet is not freed
// here. pndisc_redo calls this a second time for proxy requests that were delayed.
void ndisc_recv_ns(struct sk_buff *skb)
{
    auto *msg = (struct nd_msg *)skb_transport_header(skb);
    const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
    struct net_device *dev = skb->dev;
    bool dad = ipv6_addr_any(saddr);
    bool inc = ipv6_addr_is_multicast(daddr);
    int ndoptlen = (int)skb->len - (int)sizeof(struct nd_msg);
    u8 *lladdr = nullptr;
    struct ndisc_options ndopts;

    if (ndoptlen < 0 || ipv6_addr_is_multicast(&msg->target) ||
        (dad && !ipv6_addr_is_solict_mult(daddr)) ||
        !ndisc_parse_options(msg->opt, ndoptlen, &ndopts)) {
        nd_drop(skb);
        return;
    }
    if (ndopts.nd_opts_src_lladdr) {
        lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, dev);
        // The unspecified source never carries a link-layer address.
        if (!lladdr || dad) {
            nd_drop(skb);
            return;
        }
    }

    struct inet6_dev *idev;
    int is_router = -1;
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), &msg->target, dev, 1);
    if (ifp) {
        if (ifp->flags & (IFA6F_TENTATIVE | IFA6F_OPTIMISTIC)) {
            if (dad) {
                // Someone else probes for our tentative address.
                addrconf_dad_failure(ifp);
                return;
            }
            // A tentative address answers nothing; an optimistic one may.
            if (!(ifp->flags & IFA6F_OPTIMISTIC)) {
                in6_ifa_put(ifp);
                return;
            }
        }
        // Borrowed through ifp, so ending the function drops ifp alone. In the other branch idev
        // has its own reference; the last lines choose between the two by testing ifp again.
        idev = ifp->idev;
    } else {
        struct net *net = dev_net(dev);
        idev = in6_dev_get(dev);
        if (!idev)
            return;
        bool anycast = ipv6_chk_acast_addr(net, dev, &msg->target);
        // Proxying needs forwarding as well as proxy_ndp, set either for all interfaces or for
        // this one. is_router stays -1 unless an entry is found, and that value then also means
        // not proxied.
        if (!anycast && idev->cnf.forwarding &&
            (net->ipv6.devconf_all->proxy_ndp || idev->cnf.proxy_ndp)) {
            is_router = pndisc_is_router(&msg->target, dev);
            if (is_router >= 0)
                if (auto hook = READ_ONCE(ndisc_proxy_found_hook))
                    hook(&msg->target);
        }
        if (!anycast && is_router < 0) {
            in6_dev_put(idev);
            return;
        }
        // Delays only a multicast request that has not been through the queue. LOCALLY_ENQUEUED
        // marks the replayed copy; without that test it would be queued again instead of being
        // answered.
        if (!(NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) && skb->pkt_type != PACKET_HOST && inc &&
            NEIGH_VAR(idev->nd_parms, PROXY_DELAY) != 0) {
            // Answered after a random delay; the queue owns the copy.
            struct sk_buff *n = skb_clone(skb, GFP_ATOMIC);
            // If the clone failed the request is dropped without an answer, and the sender's next
            // probe gets another chance.
            if (n)
                pneigh_enqueue(&nd_tbl, idev->nd_parms, n);
            in6_dev_put(idev);
            return;
        }
    }

    // Still -1 means that no proxy entry supplied the flag, so the interface's forwarding setting
    // decides. A proxied target keeps the flag of its own entry.
    if (is_router < 0)
        is_router = idev->cnf.forwarding ? 1 : 0;

    // The prober has no address to reply to, so all nodes are told and the solicited flag stays
    // off. Override is set only for an address of our own, not for anycast or proxied ones.
    if (dad) {
        ndisc_send_na(dev, nullptr, &in6addr_linklocal_allnodes, &msg->target, is_router != 0,
                      false, ifp != nullptr, true);
    } else {
        if (inc)
            NEIGH_CACHE_STAT_INC(&nd_tbl, rcv_probes_mcast);
        else
            NEIGH_CACHE_STAT_INC(&nd_tbl, rcv_probes_ucast);
        // A multicast probe without a source option teaches nothing.
        struct neighbour *neigh =
            lookup_or_create(saddr, dev, !inc || lladdr || !dev->addr_len);
        // The sender goes to NUD_STALE: it is known to exist, but nothing proves yet that our
        // packets reach it. lladdr may be NULL, in which case no new address is passed on.
        if (neigh)
            neigh_update(neigh, lladdr, NUD_STALE,
                         NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE);
        // On a device with link-layer headers an answer needs the neighbour entry, so without one
        // nothing is sent. A multicast request gets the address option, and override as well for
        // an address of our own; a unicast one already used our address and gets neither by
        // default.
        if (neigh || !dev->header_ops)
            ndisc_send_na(dev, neigh, saddr, &msg->target, is_router != 0, true,
                          ifp != nullptr && inc, inc);
        if (neigh)
            neigh_release(neigh);
    }
    if (ifp)
        in6_ifa_put(ifp);
    else
        in6_dev_put(idev);
}

// Updates the cache from an advertisement. Only an existing entry for the target is changed, so
// unrequested advertisements cannot fill the table. It also notices two conflicts: another node
// claiming one of our addresses, and a router that has stopped being one.
void ndisc_recv_na(struct sk_buff *skb)
{
    auto *msg = (struct nd_msg *)skb_transport_header(skb);
    const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    const struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;
    struct net_device *dev = skb->dev;
    struct net *net = dev_net(dev);
    int ndoptlen = (int)skb->len - (int)sizeof(struct nd_msg);
    u8 *lladdr = nullptr;
    struct ndisc_options ndopts;
    u8 flags = msg->icmph.icmp6_ndflags;

    // An advertisement sent to a group cannot be the answer to one solicitation, so a multicast
    // destination together with the solicited flag is rejected.
    if (ndoptlen < 0 || ipv6_addr_is_multicast(&msg->target) ||
        (ipv6_addr_is_multicast(daddr) && (flags & ND_NA_FLAG_SOLICITED)) ||
        !ndisc_parse_options(msg->opt, ndoptlen, &ndopts)) {
        nd_drop(skb);
        return;
    }
    if (ndopts.nd_opts_tgt_lladdr) {
        lladdr = ndisc_opt_addr_data(ndopts.nd_opts_tgt_lladdr, dev);
        if (!lladdr) {
            nd_drop(skb);
            return;
        }
    }

    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &msg->target, dev, 1);
    if (ifp) {
        // Another node already holds the address we are still testing. As in ndisc_recv_ns,
        // addrconf_dad_failure takes over the reference.
        if (skb->pkt_type != PACKET_LOOPBACK && (ifp->flags & IFA6F_TENTATIVE)) {
            addrconf_dad_failure(ifp);
            return;
        }
        // Our own advertisement looped back says nothing.
        if (skb->pkt_type != PACKET_LOOPBACK)
            net_warn_ratelimited("ICMPv6: NA: someone advertises our address %pI6 on %s!\n",
                                 &ifp->addr, ifp->idev->dev->name);
        in6_ifa_put(ifp);
        return;
    }

    // Only an entry we made (a solicitation of ours) learns from it.
    struct neighbour *neigh = neigh_lookup(&nd_tbl, &msg->target, dev);
    if (!neigh)
        return;
    // A failed entry has been given up and is not revived by a late advertisement; a new lookup
    // has to start over.
    if (neigh->nud_state & NUD_FAILED)
        goto out;
    // Our own proxy answer coming back is not news.
    if (lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len) &&
        net->ipv6.devconf_all->forwarding && net->ipv6.devconf_all->proxy_ndp &&
        pneigh_lookup(&nd_tbl, net, &msg->target, dev, 0))
        goto out;
    {
        // Read before neigh_update, which may clear the flag because ISROUTER is passed only when
        // the message has its router bit set. The comparison afterwards needs the old value.
        bool was_router = neigh->flags & NTF_ROUTER;
        // Only a solicited advertisement proves that the path works in both directions and gives
        // NUD_REACHABLE. An unsolicited one may bring a new address but leaves the entry
        // NUD_STALE, to be confirmed on use.
        neigh_update(neigh, lladdr, (flags & ND_NA_FLAG_SOLICITED) ? NUD_REACHABLE : NUD_STALE,
                     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
                         ((flags & ND_NA_FLAG_OVERRIDE) ? NEIGH_UPDATE_F_OVERRIDE : 0) |
                         ((flags & ND_NA_FLAG_ROUTER) ? NEIGH_UPDATE_F_ISROUTER : 0));
        if (was_router && !(neigh->flags & NTF_ROUTER)) {
            // It stopped routing: its default route goes.
            struct rt6_info *rt = rt6_get_dflt_router(saddr, dev);
            // ip6_del_rt takes over the reference that rt6_get_dflt_router returned, so there is
            // no release here.
            if (rt)
                ip6_del_rt(rt);
        }
    }
out:
    neigh_release(neigh);
}

// Lets a forwarding interface learn the address of a host that is looking for routers; this
// function sends no advertisement itself. The options are parsed only once the message is known to
// matter, so a host does not count bad options in solicitations as errors.
void ndisc_recv_rs(struct sk_buff *skb)
{
    auto *rs = (struct rs_msg *)skb_transport_header(skb);
    const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    int ndoptlen = (int)skb->len - (int)sizeof(struct rs_msg);
    struct ndisc_options ndopts;
    u8 *lladdr = nullptr;

    if (ndoptlen < 0) {
        nd_drop(skb);
        return;
    }
    struct inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev) {
        net_ratelimited_function(pr_err, "ICMPv6: RS: can't find in6 device\n");
        return;
    }
    // Only a router learns from solicitations.
    if (!idev->cnf.forwarding || ipv6_addr_any(saddr))
        return;
    if (!ndisc_parse_options(rs->opt, ndoptlen, &ndopts)) {
        nd_drop(skb);
        return;
    }
    if (ndopts.nd_opts_src_lladdr) {
        lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, skb->dev);
        if (!lladdr) {
            nd_drop(skb);
            return;
        }
    }
    struct neighbour *neigh = lookup_or_create(saddr, skb->dev, true);
    if (neigh) {
        // A node that solicits routers is not acting as one. OVERRIDE_ISROUTER without ISROUTER
        // therefore removes a router flag left from earlier.
        neigh_update(neigh, lladdr, NUD_STALE,
                     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
                         NEIGH_UPDATE_F_OVERRIDE_ISROUTER);
        neigh_release(neigh);
    }
}

} // extern "C"

namespace {

// An option of an advertisement that user space handles, to RTNLGRP_ND_USEROPT.
void ndisc_ra_useropt(struct sk_buff *ra, struct nd_opt_hdr *opt)
{
    struct net *net = dev_net(ra->dev);
    auto *icmp6h = (struct icmp6hdr *)skb_transport_header(ra);
    // Options count in units of 8 bytes, so nd_opt_len 3 means 24 bytes copied behind the fixed
    // message. The same expression sizes the buffer and the copy and has to stay identical in
    // both.
    int base_size = NLMSG_ALIGN(sizeof(struct nduseroptmsg) + (opt->nd_opt_len << 3));
    size_t msg_size = NLMSG_ALIGN(sizeof(struct nlmsghdr)) + base_size + nla_total_size(16);
    struct sk_buff *skb = nlmsg_new(msg_size, GFP_ATOMIC);
    int err = -ENOBUFS;
    if (!skb)
        goto errout;
    {
        struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWNDUSEROPT, base_size, 0);
        if (!nlh)
            goto nla_put_failure;
        auto *ndmsg = (struct nduseroptmsg *)nlmsg_data(nlh);
        memset(ndmsg, 0, sizeof(*ndmsg));
        ndmsg->nduseropt_family = AF_INET6;
        ndmsg->nduseropt_ifindex = ra->dev->ifindex;
        ndmsg->nduseropt_icmp_type = icmp6h->icmp6_type;
        ndmsg->nduseropt_icmp_code = icmp6h->icmp6_code;
        ndmsg->nduseropt_opts_len = (unsigned short)(opt->nd_opt_len << 3);
        memcpy(ndmsg + 1, opt, opt->nd_opt_len << 3);
        if (nla_put(skb, NDUSEROPT_SRCADDR, sizeof(struct in6_addr), &ipv6_hdr(ra)->saddr))
            goto nla_put_failure;
        nlmsg_end(skb, nlh);
        rtnl_notify(skb, net, 0, RTNLGRP_ND_USEROPT, nullptr, GFP_ATOMIC);
        return;
    }
nla_put_failure:
    nlmsg_free(skb);
    err = -EMSGSIZE;
errout:
    // Listeners get an error on their socket instead of the message, so they can tell that an
    // option was lost: -ENOBUFS without a buffer, -EMSGSIZE when the message did not fit.
    rtnl_set_sk_err(net, RTNLGRP_ND_USEROPT, err);
}

void ra_no_neighbour()
{
    net_ratelimited_function(pr_err, "ICMPv6: RA: %s got default router without neighbour\n",
                             "ndisc_router_discovery");
}

// A metric of the default route through the router. Such a route shares the
// read-only defaults until its first write, which gives it its own array.
void dflt_route_metric_set(struct rt6_info *rt, int metric, u32 val)
{
    // The pointer's low bits hold flags, one of which marks the shared read-only array. The flags
    // must be masked off before the pointer is used. If the private copy cannot be made p is NULL
    // and the metric stays as it was.
    unsigned long old = READ_ONCE(rt->dst._metrics);
    u32 *p = (old & DST_METRICS_READ_ONLY) ? dst_cow_metrics_generic(&rt->dst, old)
                                           : (u32 *)(old & ~DST_METRICS_FLAGS);
    // Metrics are numbered from 1 while the array starts at 0.
    if (p)
        WRITE_ONCE(p[metric - 1], val);
}

} // namespace

extern "C" {

// Applies a router advertisement in stages: default route, link timers, the router's own neighbour
// entry, then the route, prefix, MTU and user-space options. accept, interior and from_self each
// switch off some of the stages, while the neighbour entry is updated even when accept is false.
// rt and neigh hold references that are dropped at the end.
void ndisc_router_discovery(struct sk_buff *skb)
{
    auto *ra_msg = (struct ra_msg *)skb_transport_header(skb);
    const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
    struct net_device *dev = skb->dev;
    int optlen = (int)skb->len - (int)sizeof(struct ra_msg);
    struct ndisc_options ndopts;

    if (!(ipv6_addr_type(saddr) & ADDR6_LINKLOCAL) || optlen < 0) {
        nd_drop(skb);
        return;
    }
    if (skb->ndisc_nodetype == NDISC_NODETYPE_HOST)
        return;
    struct inet6_dev *in6_dev = __in6_dev_get(dev);
    if (!in6_dev) {
        net_ratelimited_function(pr_err, "ICMPv6: RA: can't find inet6 device for %s\n", dev->name);
        return;
    }
    if (!ndisc_parse_options((u8 *)(ra_msg + 1), optlen, &ndopts)) {
        nd_drop(skb);
        return;
    }
    struct net *net = dev_net(dev);
    bool accept = ipv6_accept_ra(in6_dev);
    bool interior = skb->ndisc_nodetype == NDISC_NODETYPE_NODEFAULT;
    // Our own advertisement (or one forged with our address) sets no routes.
    bool from_self = ipv6_chk_addr(net, saddr, nullptr, 0);
    struct rt6_info *rt = nullptr;
    struct neighbour *neigh = nullptr;

    if (accept && !interior) {
        // Solicitation stops once a router answered.
        if (in6_dev->if_flags & IF6_RS_SENT)
            in6_dev->if_flags |= IF6_RA_RCVD;
        u8 raflags = ra_msg->icmph.icmp6_raflags;
        // Both bits are cleared before being set again, so a flag that the router no longer sends
        // disappears.
        in6_dev->if_flags = (in6_dev->if_flags & ~(IF6_RA_MANAGED | IF6_RA_OTHERCONF)) |
                            ((raflags & ND_RA_FLAG_MANAGED) ? IF6_RA_MANAGED : 0) |
                            ((raflags & ND_RA_FLAG_OTHER) ? IF6_RA_OTHERCONF : 0);

        if (in6_dev->cnf.accept_ra_defrtr && !from_self) {
            unsigned long lifetime = ntohs(ra_msg->icmph.icmp6_rt_lifetime);
            // Two bits of the flags byte: 0x08 gives 1 and 0x18 gives 3. The reserved value counts
            // as medium, and so does any value while accept_ra_rtr_pref is off.
            unsigned int pref = (raflags >> 3) & 0x3;
            if (pref == ICMPV6_ROUTER_PREF_INVALID || !in6_dev->cnf.accept_ra_rtr_pref)
                pref = ICMPV6_ROUTER_PREF_MEDIUM;
            rt = rt6_get_dflt_router(saddr, dev);
            if (rt) {
                neigh = lookup_or_create(saddr, dev, true);
                if (!neigh) {
                    ra_no_neighbour();
                    dst_release(&rt->dst);
                    return;
                }
            }
            if (rt && lifetime == 0) {
                // Lifetime 0 means the router no longer offers itself as a default. The call uses
                // up the reference, so rt must be cleared or it would be released again at the
                // end.
                ip6_del_rt(rt);
                rt = nullptr;
            }
            if (!rt && lifetime) {
                rt = rt6_add_dflt_router(saddr, dev, pref);
                if (!rt) {
                    pr_err("ICMPv6: RA: %s failed to add default route\n",
                           "ndisc_router_discovery");
                    // neigh can be set here only if an earlier route existed and was looked up
                    // above, so the release is conditional.
                    if (neigh)
                        neigh_release(neigh);
                    return;
                }
                if (!neigh)
                    neigh = lookup_or_create(saddr, dev, true);
                if (!neigh) {
                    ra_no_neighbour();
                    dst_release(&rt->dst);
                    return;
                }
                neigh->flags |= NTF_ROUTER;
            } else if (rt) {
                // A known router only has its preference replaced; the other route flags are kept.
                rt->rt6i_flags = (rt->rt6i_flags & ~RT6F_PREF_MASK) | RT6F_PREF(pref);
            }
            if (rt)
                rt6_set_expires(rt, jiffies + HZ * lifetime);
            if (ra_msg->icmph.icmp6_hop_limit) {
                in6_dev->cnf.hop_limit = ra_msg->icmph.icmp6_hop_limit;
                if (rt)
                    dflt_route_metric_set(rt, RTAX_HOPLIMIT, ra_msg->icmph.icmp6_hop_limit);
            }
        }

        if (in6_dev->nd_parms) {
            unsigned long rtime = ntohl(ra_msg->retrans_timer);
            // In 64 bits: a long interval from the wire must not wrap
            // into a short one.
            if (rtime && rtime / 1000 < MAX_SCHEDULE_TIMEOUT / HZ) {
                rtime = (unsigned long)div_u64((u64)rtime * HZ, 1000);
                // HZ / 10 is a floor of 100 ms: a router announcing 20 ms would otherwise make
                // this host repeat its solicitations much too quickly.
                if (rtime < HZ / 10)
                    rtime = HZ / 10;
                NEIGH_VAR_SET(in6_dev->nd_parms, RETRANS_TIME, (int)rtime);
                in6_dev->tstamp = jiffies;
                inet6_ifinfo_notify(RTM_NEWLINK, in6_dev);
            }
            rtime = ntohl(ra_msg->reachable_time);
            if (rtime && rtime / 1000 < MAX_SCHEDULE_TIMEOUT / (3 * HZ)) {
                rtime = (unsigned long)div_u64((u64)rtime * HZ, 1000);
                if (rtime < HZ / 10)
                    rtime = HZ / 10;
                // Written only when the value changed, because advertisements repeat and each
                // write also draws a new random reachable time and notifies user space.
                if ((int)rtime != NEIGH_VAR(in6_dev->nd_parms, BASE_REACHABLE_TIME)) {
                    NEIGH_VAR_SET(in6_dev->nd_parms, BASE_REACHABLE_TIME, (int)rtime);
                    NEIGH_VAR_SET(in6_dev->nd_parms, GC_STALETIME, 3 * (int)rtime);
                    in6_dev->nd_parms->reachable_time = (int)neigh_rand_reach_time(rtime);
                    in6_dev->tstamp = jiffies;
                    inet6_ifinfo_notify(RTM_NEWLINK, in6_dev);
                }
            }
        }
    }

    // The router's entry learns its address whatever else is accepted.
    if (!neigh)
        neigh = lookup_or_create(saddr, dev, true);
    if (neigh) {
        u8 *lladdr = nullptr;
        if (ndopts.nd_opts_src_lladdr) {
            lladdr = ndisc_opt_addr_data(ndopts.nd_opts_src_lladdr, dev);
            if (!lladdr) {
                nd_drop(skb);
                goto out;
            }
        }
        neigh_update(neigh, lladdr, NUD_STALE,
                     NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
                         NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER);
    }

    if (!accept)
        goto out;

    if (!from_self && in6_dev->cnf.accept_ra_rtr_pref) {
        for (struct nd_opt_hdr *p = ndopts.nd_opts_ri; p;
             p = ndisc_next_option(p, ndopts.nd_opts_ri_end)) {
            auto *ri = (const u8 *)p;
            int plen = ri[2];
            // A zero-length prefix is another way to announce a default route, so it obeys the
            // same settings as the header's lifetime field.
            if (plen == 0 && (interior || !in6_dev->cnf.accept_ra_defrtr))
                continue;
            if (plen > in6_dev->cnf.accept_ra_rt_info_max_plen)
                continue;
            rt6_route_rcv(dev, (u8 *)p, (p->nd_opt_len) << 3, saddr);
        }
    }

    // Prefix, MTU and user-space options are not taken from such a sender; only its more specific
    // routes were considered above.
    if (interior)
        goto out;

    if (in6_dev->cnf.accept_ra_pinfo) {
        for (struct nd_opt_hdr *p = ndopts.nd_opts_pi; p;
             p = ndisc_next_option(p, ndopts.nd_opts_pi_end))
            addrconf_prefix_rcv(dev, (u8 *)p, (p->nd_opt_len) << 3,
                                ndopts.nd_opts_src_lladdr != nullptr);
    }

    if (ndopts.nd_opts_mtu) {
        __be32 n;
        memcpy(&n, (u8 *)ndopts.nd_opts_mtu + 4, sizeof(n));
        u32 mtu = ntohl(n);
        // Below the IPv6 minimum or above the card's: not believed.
        if (mtu >= IPV6_MIN_MTU && mtu <= dev->mtu && (int)mtu != in6_dev->cnf.mtu6) {
            in6_dev->cnf.mtu6 = (int)mtu;
            if (rt)
                dflt_route_metric_set(rt, RTAX_MTU, mtu);
            rt6_mtu_change(dev, mtu);
        } else if (mtu < IPV6_MIN_MTU || mtu > dev->mtu) {
            nd_dbg("ICMPv6: RA: invalid mtu: %d\n", (int)mtu);
        }
    }

    for (struct nd_opt_hdr *p = ndopts.nd_useropts; p;
         p = ndisc_next_useropt(p, ndopts.nd_useropts_end))
        ndisc_ra_useropt(skb, p);

out:
    if (rt)
        dst_release(&rt->dst);
    if (neigh)
        neigh_release(neigh);
}

// Checks a received redirect and passes it to the code that owns the affected route. With a
// redirected-header option the quoted packet identifies the flow; without one only the message
// itself can be used.
void ndisc_redirect_rcv(struct sk_buff *skb)
{
    auto *msg = (struct rd_msg *)skb_transport_header(skb);
    int ndoptlen = (int)skb->len - (int)sizeof(struct rd_msg);
    struct ndisc_options ndopts;

    // Only a router of the link may redirect: never a host, never from off-link.
    if (skb->ndisc_nodetype == 1 || skb->ndisc_nodetype == 2 ||
        !(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & ADDR6_LINKLOCAL) ||
        !ndisc_parse_options(msg->opt, ndoptlen, &ndopts)) {
        nd_drop(skb);
        return;
    }
    if (!ndopts.nd_opts_rh) {
        ip6_redirect_no_header(skb, dev_net(skb->dev), skb->dev->ifindex, 0);
        return;
    }
    // Skips the option's own 8 bytes, so that after the pull the data starts at the quoted IPv6
    // header, where icmpv6_notify expects it.
    u8 *hdr = (u8 *)ndopts.nd_opts_rh + 8;
    if (!pskb_pull(skb, (unsigned int)(hdr - skb_transport_header(skb))))
        return;
    icmpv6_notify(skb, NDISC_REDIRECT, 0, 0);
}

// Entry point for the five message types. It makes the packet linear, moves the data back to the
// ICMPv6 header and applies the checks they share before dispatching. The handlers depend on that:
// they read options through plain pointers and compute option lengths from skb->len.
int ndisc_rcv(struct sk_buff *skb)
{
    struct inet6_dev *idev = __in6_dev_get(skb->dev);
    if (!idev)
        return 0;
    if ((IP6CB(skb)->flags & IP6SKB_FRAGMENTED) && idev->cnf.suppress_frag_ndisc) {
        net_warn_ratelimited("ICMPv6: Received fragmented ndisc packet. Carefully consider "
                             "disabling suppress_frag_ndisc.\n");
        return 0;
    }
    // Linearizing can move the data, so pointers into the packet are taken only after this step.
    if (skb_linearize(skb)) {
        nd_drop(skb);
        return 0;
    }
    // The data starts at the ICMPv6 header again.
    __skb_push(skb, (unsigned int)(skb->data - skb_transport_header(skb)));
    auto *msg = (struct nd_msg *)skb_transport_header(skb);
    // Hop limit 255 proves the sender is on the link.
    if (ipv6_hdr(skb)->hop_limit != 255 || msg->icmph.icmp6_code != 0) {
        nd_drop(skb);
        return 0;
    }
    // ndisc_recv_ns tests LOCALLY_ENQUEUED in this block. Leftover bytes from earlier layers could
    // look like that flag and skip the proxy delay.
    memset(NEIGH_CB(skb), 0, sizeof(struct neighbour_cb));

    switch (msg->icmph.icmp6_type) {
    case NDISC_NEIGHBOUR_SOLICITATION:
        ndisc_recv_ns(skb);
        break;
    case NDISC_NEIGHBOUR_ADVERTISEMENT:
        ndisc_recv_na(skb);
        break;
    case NDISC_ROUTER_SOLICITATION:
        ndisc_recv_rs(skb);
        break;
    case NDISC_ROUTER_ADVERTISEMENT:
        ndisc_router_discovery(skb);
        break;
    case NDISC_REDIRECT:
        ndisc_redirect_rcv(skb);
        break;
    default:
        break;
    }
    return 0;
}

} // extern "C"

namespace {

extern "C" {
// Runs for a solicitation whose proxy delay has passed. The queue owned this clone and
// ndisc_recv_ns does not free its argument, so it is freed here.
static void pndisc_redo(struct sk_buff *skb)
{
    ndisc_recv_ns(skb);
    kfree_skb(skb);
}

static int ndisc_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    struct net *net = dev_net(dev);
    switch (event) {
    case NETDEV_CHANGEADDR: {
        // Cached entries and routes may still hold the old link-layer address, so they are flushed
        // before neighbours are told about the new one, and that only if ndisc_notify is set.
        neigh_changeaddr(&nd_tbl, dev);
        fib6_run_gc(0, net, false);
        struct inet6_dev *idev = in6_dev_get(dev);
        if (!idev)
            break;
        if (idev->cnf.ndisc_notify)
            ndisc_send_unsol_na(dev);
        in6_dev_put(idev);
        break;
    }
    case NETDEV_DOWN:
        // Entries go first and the route collection follows, so that cached routes do not keep
        // using neighbours of a device that is down.
        neigh_ifdown(&nd_tbl, dev);
        fib6_run_gc(0, net, false);
        break;
    case NETDEV_NOTIFY_PEERS:
        ndisc_send_unsol_na(dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}
}

} // namespace

extern "C" {

struct notifier_block ndisc_netdev_notifier = {
    .notifier_call = ndisc_netdev_event,
};

} // extern "C"

namespace {

// The deprecated files are named at most five times, once per command.
void ndisc_warn_deprecated_sysctl(struct ctl_table *ctl, const char *func, const char *dev_name)
{
    // Remembers just the last command named, so repeated use by one command warns once, while two
    // alternating commands use up the five warnings together.
    static char warncomm[TASK_COMM_LEN];
    static int warned;
    if (strcmp(warncomm, current->comm) && warned < 5) {
        strcpy(warncomm, current->comm);
        pr_warn("ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - "
                "use net.ipv6.neigh.%s.%s_ms instead\n",
                warncomm, func, dev_name, ctl->procname, dev_name, ctl->procname);
        warned++;
    }
}

extern "C" {
static int ndisc_net_init(struct net *net)
{
    struct sock *sk;
    // One raw ICMPv6 socket per namespace. It supplies the hop limit and the source preferences
    // for outgoing messages, and buffers are charged to it.
    int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
    if (err < 0) {
        net_ratelimited_function(pr_err, "ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n",
                            err);
        return err;
    }
    net->ipv6.ndisc_sk = sk;
    struct ipv6_pinfo *np = inet6_sk(sk);
    // Receivers discard messages with any other hop limit, as ndisc_rcv does, so this value must
    // not be lowered.
    np->hop_limit = 255;
    // Neighbour discovery never hears its own multicasts.
    np->mc_loop = 0;
    return 0;
}

static void ndisc_net_exit(struct net *net)
{
    if (net->ipv6.ndisc_sk)
        sk_release_kernel(net->ipv6.ndisc_sk);
    // Cleared so that later users see that it is gone: ndisc_send_redirect gives up without it,
    // and ndisc_alloc_skb leaves the buffer uncharged.
    net->ipv6.ndisc_sk = nullptr;
}
}

} // namespace

extern "C" {

struct pernet_operations ndisc_net_ops = {
    .init = ndisc_net_init,
    .exit = ndisc_net_exit,
};

// Handles reads and writes of the neighbour timing files. The file name selects the unit
// conversion, and the names ending in _ms use milliseconds. After a successful write for a real
// device the derived state is refreshed and user space is notified; the defaults, with dev NULL,
// need neither.
int ndisc_ifinfo_sysctl_change(struct ctl_table *ctl, int write, user_ptr<void> buffer,
                               size_t *lenp, loff_t *ppos)
{
    auto *dev = (struct net_device *)ctl->extra1;
    const char *dev_name = dev ? dev->name : "default";
    bool deprecated = !strcmp(ctl->procname, "retrans_time") ||
                      !strcmp(ctl->procname, "base_reachable_time");
    if (deprecated)
        ndisc_warn_deprecated_sysctl(ctl, "syscall", dev_name);

    int ret;
    if (!strcmp(ctl->procname, "retrans_time"))
        ret = neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
    else if (!strcmp(ctl->procname, "base_reachable_time"))
        ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
    else if (!strcmp(ctl->procname, "retrans_time_ms") ||
             !strcmp(ctl->procname, "base_reachable_time_ms"))
        ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
    else
        ret = -1;

    struct inet6_dev *idev;
    if (write && ret == 0 && dev && (idev = in6_dev_get(dev)) != nullptr) {
        // Comparing the data pointer tells whether the base reachable time was written, under
        // either of its names. The randomized value in use is drawn from it and would otherwise
        // keep following the old setting.
        if (ctl->data == &NEIGH_VAR(idev->nd_parms, BASE_REACHABLE_TIME))
            idev->nd_parms->reachable_time =
                (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(idev->nd_parms,
                                                                    BASE_REACHABLE_TIME));
        idev->tstamp = jiffies;
        inet6_ifinfo_notify(RTM_NEWLINK, idev);
        in6_dev_put(idev);
    }
    return ret;
}

// Brings up the control sockets, then the table, then its sysctl files. A failure in the last step
// undoes the first two in reverse order, so the caller must not call ndisc_cleanup after an error.
int ndisc_init(void)
{
    int err = register_pernet_subsys(&ndisc_net_ops);
    if (err)
        return err;
    neigh_table_init(&nd_tbl);
    err = neigh_sysctl_register(nullptr, &nd_tbl.parms, ndisc_ifinfo_sysctl_change);
    if (err) {
        neigh_table_clear(&nd_tbl);
        unregister_pernet_subsys(&ndisc_net_ops);
    }
    return err;
}

// Device events are hooked up separately from ndisc_init, as the handler works on nd_tbl and the
// control sockets, which must exist first. ndisc_late_cleanup is the counterpart.
int ndisc_late_init(void)
{
    return register_netdevice_notifier(&ndisc_netdev_notifier);
}

void ndisc_late_cleanup(void)
{
    unregister_netdevice_notifier(&ndisc_netdev_notifier);
}

// Undoes ndisc_init in reverse. The sysctl files go first, since they give access to the table's
// parameters, and the sockets last.
void ndisc_cleanup(void)
{
    neigh_sysctl_unregister(&nd_tbl.parms);
    neigh_table_clear(&nd_tbl);
    unregister_pernet_subsys(&ndisc_net_ops);
}

} // extern "C"
