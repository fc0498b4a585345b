// IPv4's policy entry of the transform framework: route lookups and source
// choice for tunnel endpoints, the flow key of a received packet, and
// bundle elements built on IPv4 routes.
#include <tovra/net/xfrm_glue.h>
#include <tovra/inetdevice.h>
#include <tovra/ip.h>
#include <tovra/netdevice.h>
#include <tovra/route.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysctl.h>

namespace {

// Gives the transform framework its IPv4 view of routes and flows. xfrm4_init prepares the entry
// counter, registers the state and policy tables and then the per-namespace sysctl; after that the
// work arrives through xfrm4_policy_afinfo and xfrm4_dst_ops. The lookups turn tunnel endpoints
// into routes, _decode_session4 turns a packet into a flow key, and the dst operations pass path
// news on to the wrapped route. The check here keeps header reads inside linear data, but its pull
// may move the header, so pointers are taken afresh after it.
bool have(const struct sk_buff *skb, const u8 *xprth, int len)
{
    return xprth + len <= skb->data || pskb_may_pull(const_cast<struct sk_buff *>(skb),
                                                     int(xprth + len - skb->data));
}

}  // namespace

extern "C" {

// Returns the dst inside the route, with the reference the lookup gave, or the lookup's error
// pointer cast through; callers test with IS_ERR, not for null. A null saddr leaves the source
// zero in the key.
static struct dst_entry *xfrm4_dst_lookup(struct net *net, int tos, const xfrm_address_t *saddr,
                                   const xfrm_address_t *daddr)
{
    struct flowi4 fl4;
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = daddr->a4;
    fl4.flowi4_tos = u8(tos);
    if (saddr)
        fl4.saddr = saddr->a4;
    struct rtable *rt = __ip_route_output_key(net, &fl4);
    if (IS_ERR(rt))
        return reinterpret_cast<struct dst_entry *>(rt);
    return &rt->dst;
}

static int xfrm4_get_saddr(struct net *net, xfrm_address_t *saddr, xfrm_address_t *daddr)
{
    struct flowi4 fl4;
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = daddr->a4;
    struct rtable *rt = __ip_route_output_key(net, &fl4);
    if (IS_ERR(rt))
        return -EHOSTUNREACH;
    // The lookup wrote the source it chose into fl4. The route was needed for nothing else, so its
    // reference is dropped at once.
    saddr->a4 = fl4.saddr;
    dst_release(&rt->dst);
    return 0;
}

static int xfrm4_get_tos(const struct flowi *fl)
{
    // Keeps bits 2 to 4 of the TOS byte: 0xb8 gives 0x18.
    return fl->u.ip4.flowi4_tos & 0x1c;
}

static int xfrm4_init_path(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len)
{
    return 0;
}

// The bundle element doubles as an rtable, so the routing fields are copied from the route it
// wraps. The stored device pointer gets a reference of its own, and the list head is initialised
// so that a later unlink finds a valid list.
static int xfrm4_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl)
{
    auto *rt = reinterpret_cast<struct rtable *>(xdst->route);
    xdst->u.dst.dev = dev;
    dev_hold(dev);
    xdst->u.rt.rt_iif = fl->u.ip4.flowi4_iif;
    xdst->u.rt.rt_is_input = rt->rt_is_input;
    xdst->u.rt.rt_flags =
        rt->rt_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST | ROUTE_F_LOCAL);
    xdst->u.rt.rt_type = rt->rt_type;
    xdst->u.rt.rt_gateway = rt->rt_gateway;
    xdst->u.rt.rt_uses_gateway = rt->rt_uses_gateway;
    xdst->u.rt.rt_pmtu = rt->rt_pmtu;
    INIT_LIST_HEAD(&xdst->u.rt.rt_uncached);
    return 0;
}

// With reverse set, the key describes the answering flow: addresses and ports swap, and the
// interface is the one the packet came in on. Transport fields that cannot be read stay zero from
// the memset.
void _decode_session4(struct sk_buff *skb, struct flowi *fl, int reverse)
{
    const struct iphdr *iph = ip_hdr(skb);
    u8 *xprth = skb_network_header(skb) + iph->ihl * 4;
    struct flowi4 *fl4 = &fl->u.ip4;
    int oif = 0;
    if (skb_dst(skb) && skb_dst(skb)->dev)
        oif = skb_dst(skb)->dev->ifindex;
    memset(fl4, 0, sizeof(*fl4));
    fl4->flowi4_mark = skb->mark;
    fl4->flowi4_oif = reverse ? skb->skb_iif : oif;

    // Only the first fragment carries the transport header, so fragments of either kind keep zero
    // ports, type and SPI.
    if (!ip_is_fragment(iph)) {
        switch (iph->protocol) {
        case IPPROTO_UDP:
        case IPPROTO_UDPLITE:
        case IPPROTO_TCP:
        case IPPROTO_SCTP:
        case IPPROTO_DCCP:
            if (have(skb, xprth, 4)) {
                iph = ip_hdr(skb);      // the pull may have moved the header
                xprth = skb_network_header(skb) + iph->ihl * 4;
                const __be16 *ports = reinterpret_cast<const __be16 *>(xprth);
                // The source port comes first in the header. With reverse 0 the indexes are 0 and
                // 1, with reverse 1 they are 1 and 0.
                fl4->fl4_sport = ports[!!reverse];
                fl4->fl4_dport = ports[!reverse];
            }
            break;
        case IPPROTO_ICMP:
            if (have(skb, xprth, 2)) {
                iph = ip_hdr(skb);
                xprth = skb_network_header(skb) + iph->ihl * 4;
                fl4->uli.icmpt.type = xprth[0];
                fl4->uli.icmpt.code = xprth[1];
            }
            break;
        case IPPROTO_ESP:
            if (have(skb, xprth, 4)) {
                iph = ip_hdr(skb);
                xprth = skb_network_header(skb) + iph->ihl * 4;
                memcpy(&fl4->uli.spi, xprth, 4);
            }
            break;
        case IPPROTO_AH:
            if (have(skb, xprth, 8)) {
                iph = ip_hdr(skb);
                xprth = skb_network_header(skb) + iph->ihl * 4;
                // The SPI is the second word of the AH header, which is why 8 bytes had to be
                // present.
                memcpy(&fl4->uli.spi, xprth + 4, 4);
            }
            break;
        case IPPROTO_COMP:
            if (have(skb, xprth, 4)) {
                iph = ip_hdr(skb);
                xprth = skb_network_header(skb) + iph->ihl * 4;
                __be16 cpi;
                memcpy(&cpi, xprth + 2, 2);
                // The 16-bit CPI is widened to an SPI in network order: 0x0102 becomes 0x00000102.
                fl4->uli.spi = htonl(ntohs(cpi));
            }
            break;
        case IPPROTO_GRE:
            // Twelve bytes reach the end of the key in both layouts: it starts at offset 4, or at
            // 8 when a checksum word comes first.
            if (have(skb, xprth, 12)) {
                iph = ip_hdr(skb);
                xprth = skb_network_header(skb) + iph->ihl * 4;
                __be16 flags;
                memcpy(&flags, xprth, 2);
                if (flags & htons(0x2000)) {        // a key is present
                    int word = (flags & htons(0x8000)) ? 2 : 1;   // after a checksum
                    memcpy(&fl4->uli.gre_key, xprth + 4 * word, 4);
                }
            }
            break;
        default:
            fl4->uli.spi = 0;
            break;
        }
    }
    iph = ip_hdr(skb);
    fl4->flowi4_proto = iph->protocol;
    fl4->daddr = reverse ? iph->saddr : iph->daddr;
    fl4->saddr = reverse ? iph->daddr : iph->saddr;
    fl4->flowi4_tos = iph->tos;
}

static int xfrm4_garbage_collect(struct dst_ops *ops)
{
    // ops lies inside a struct net, so container_of finds the namespace. The collector pointer
    // starts out null in the table below and is called unchecked, so it has to be set before the
    // first run. A nonzero result means that too many entries remain: with a threshold of 32768,
    // from 65537 on.
    struct net *net = container_of(ops, struct net, xfrm.xfrm4_dst_ops);
    xfrm4_policy_afinfo.garbage_collect(net);
    return dst_entries_get_slow(ops) > int(ops->gc_thresh) * 2;
}

static void xfrm4_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
    // The element only wraps a route, so the new MTU goes to that route's own operations. The cast
    // relies on the dst being the first thing in struct xfrm_dst.
    struct dst_entry *path = reinterpret_cast<struct xfrm_dst *>(dst)->route;
    path->ops->update_pmtu(path, sk, skb, mtu);
}

static void xfrm4_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
    struct dst_entry *path = reinterpret_cast<struct xfrm_dst *>(dst)->route;
    path->ops->redirect(path, sk, skb);
}

static void xfrm4_dst_destroy(struct dst_entry *dst)
{
    dst_destroy_metrics_generic(dst);
    xfrm_dst_destroy(reinterpret_cast<struct xfrm_dst *>(dst));
}

static void xfrm4_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
    if (!unregister)
        return;
    xfrm_dst_ifdown(dst, dev);
}

struct dst_ops xfrm4_dst_ops = {
    .family = AF_INET,
    .protocol = htons(ETH_P_IP),
    .gc_thresh = 32768,
    .gc = xfrm4_garbage_collect,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm4_dst_destroy,
    .ifdown = xfrm4_dst_ifdown,
    .update_pmtu = xfrm4_update_pmtu,
    .redirect = xfrm4_redirect,
    .local_out = __ip_local_out,
};

struct xfrm_policy_afinfo xfrm4_policy_afinfo = {
    .family = AF_INET,
    .dst_ops = &xfrm4_dst_ops,
    .garbage_collect = nullptr,
    .dst_lookup = xfrm4_dst_lookup,
    .get_saddr = xfrm4_get_saddr,
    .decode_session = _decode_session4,
    .get_tos = xfrm4_get_tos,
    .init_dst = nullptr,
    .init_path = xfrm4_init_path,
    .fill_dst = xfrm4_fill_dst,
    .blackhole_route = ipv4_blackhole_route,
};

void xfrm4_policy_init(void)
{
    xfrm_policy_register_afinfo(&xfrm4_policy_afinfo);
}

struct ctl_table xfrm4_policy_table[] = {
    {
        .procname = "xfrm4_gc_thresh",
        .data = &init_net.xfrm.xfrm4_dst_ops.gc_thresh,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {},
};

// Each namespace's threshold is its own copy's; the initial namespace
// registers the static table.
static int xfrm4_net_init(struct net *net)
{
    struct ctl_table *table = xfrm4_policy_table;
    if (!net_eq(net, &init_net)) {
        table = static_cast<struct ctl_table *>(
            kmemdup(xfrm4_policy_table, sizeof(xfrm4_policy_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
        // The copy still points at the initial namespace's threshold; without this line a write
        // here would change that one.
        table[0].data = &net->xfrm.xfrm4_dst_ops.gc_thresh;
    }
    net->ipv4.xfrm4_hdr = register_net_sysctl(net, "net/ipv4", table);
    if (!net->ipv4.xfrm4_hdr) {
        // Only a copy may be freed. The pointer comparison tells it from the static table, here
        // and on exit.
        if (table != xfrm4_policy_table)
            kfree(table);
        return -ENOMEM;
    }
    return 0;
}

static void xfrm4_net_exit(struct net *net)
{
    if (!net->ipv4.xfrm4_hdr)
        return;
    // Read before unregistering, since the header that holds the pointer may be gone afterwards.
    struct ctl_table *table = net->ipv4.xfrm4_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv4.xfrm4_hdr);
    if (table != xfrm4_policy_table)
        kfree(table);
}

static struct pernet_operations xfrm4_net_ops = {
    .init = xfrm4_net_init,
    .exit = xfrm4_net_exit,
};

void xfrm4_init(void)
{
    // The entry counter is ready before the tables are registered, because from then on entries
    // can be made through them.
    dst_entries_init(&xfrm4_dst_ops);
    xfrm4_state_init();
    xfrm4_policy_init();
    register_pernet_subsys(&xfrm4_net_ops);
}

}  // extern "C"
