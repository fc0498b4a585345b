// IPv6's policy entry of the transform framework: route lookups and source
// choice for tunnel endpoints, the flow key of a received packet across its
// extension headers, and bundle elements built on IPv6 routes.
#include <tovra/net/xfrm_glue.h>
#include <tovra/addrconf_saddr.h>
#include <tovra/if_inet6.h>
#include <tovra/inetpeer.h>
#include <tovra/ip6_fib.h>
#include <tovra/ip6_route.h>
#include <tovra/ipv6.h>
#include <tovra/netdevice.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysctl.h>
#include <uapi/tovra/ipv6_route.h>

extern "C" {

// Connects IPv6 routing to the transform core through xfrm6_policy_afinfo: routes and source
// addresses for tunnel endpoints, flow keys read from packets, and bundle elements filled from
// IPv6 routes. An element holds references to its device, its inet6_dev and perhaps a peer. The
// functions in xfrm6_dst_ops pass MTU and redirect news on to the underlying route, move the
// inet6_dev reference off a departing device, and drop the IPv6 references at the end. Each
// network namespace has its own collection threshold, set through a sysctl.
struct dst_entry *xfrm6_dst_lookup(struct net *net, int tos, const xfrm_address_t *saddr,
                                   const xfrm_address_t *daddr)
{
    struct flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    memcpy(&fl6.daddr, daddr, sizeof(fl6.daddr));
    if (saddr)
        memcpy(&fl6.saddr, saddr, sizeof(fl6.saddr));
    struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
    // A failed lookup still returns a dst that carries a reference, with the reason in its error
    // field, so it is released before the code goes back as an ERR_PTR. Callers must test with
    // IS_ERR, not for null, and own a reference on success.
    if (int err = dst->error; err) {
        dst_release(dst);
        return reinterpret_cast<struct dst_entry *>(ERR_PTR(err));
    }
    return dst;
}

// The source is chosen for the device of a route towards daddr, so that lookup runs without a
// source address. Whatever error it gives, the caller sees -EHOSTUNREACH.
int xfrm6_get_saddr(struct net *net, xfrm_address_t *saddr, xfrm_address_t *daddr)
{
    struct dst_entry *dst = xfrm6_dst_lookup(net, 0, nullptr, daddr);
    if (IS_ERR(dst))
        return -EHOSTUNREACH;
    ipv6_dev_get_saddr(net, dst->dev, reinterpret_cast<const struct in6_addr *>(daddr), 0,
                       reinterpret_cast<struct in6_addr *>(saddr));
    dst_release(dst);
    return 0;
}

int xfrm6_get_tos(const struct flowi *fl)
{
    return 0;
}

int xfrm6_init_dst(struct net *net, struct xfrm_dst *xdst)
{
    rt6_init_peer(&xdst->u.rt6, net->ipv6.peers);
    return 0;
}

int xfrm6_init_path(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len)
{
    // The cookie is what a later check compares to notice a stale IPv6 route. A path of another
    // family is no rt6_info, and the cast would misread it.
    if (dst->ops->family == AF_INET6) {
        path->path_cookie = rt6_get_cookie(reinterpret_cast<struct rt6_info *>(dst));
    }
    path->u.rt6.rt6i_nfheader_len = u16(nfheader_len);
    return 0;
}

// xdst->route must already point at an IPv6 route. The inet6_dev and peer references taken here
// are given back by xfrm6_dst_destroy.
int xfrm6_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl)
{
    auto *rt = reinterpret_cast<struct rt6_info *>(xdst->route);
    xdst->u.dst.dev = dev;
    dev_hold(dev);
    xdst->u.rt6.rt6i_idev = in6_dev_get(dev);
    if (!xdst->u.rt6.rt6i_idev) {
        // The caller frees the element, which would put its device again.
        xdst->u.dst.dev = nullptr;
        dev_put(dev);
        return -ENODEV;
    }
    // One look at the route's link: another CPU may bind a peer to it
    // meanwhile, and the reference taken must be for the link copied.
    xdst->u.rt6._rt6i_peer = READ_ONCE(rt->_rt6i_peer);
    if (struct inet_peer *peer = rt6_peer_ptr(&xdst->u.rt6))
        atomic_inc(&peer->refcnt);
    xdst->u.rt6.rt6i_flags = rt->rt6i_flags & (RT6F_ANYCAST | RT6F_LOCAL);
    xdst->u.rt6.rt6i_metric = rt->rt6i_metric;
    xdst->u.rt6.rt6i_node = rt->rt6i_node;
    xdst->route_cookie = rt6_get_cookie(rt);
    xdst->u.rt6.rt6i_gateway = rt->rt6i_gateway;
    xdst->u.rt6.rt6i_dst = rt->rt6i_dst;
    xdst->u.rt6.rt6i_src = rt->rt6i_src;
    return 0;
}

// With reverse set, the key describes the answer: addresses and ports change places, and the
// interface is the one the packet came in on. The key is zeroed before the walk, so a packet that
// ends too early leaves flowi6_proto at 0.
void _decode_session6(struct sk_buff *skb, struct flowi *fl, int reverse)
{
    struct flowi6 *fl6 = &fl->u.ip6;
    int onlyproto = 0;
    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    // nhoff names the byte input would read next; the headers before the
    // transport header are done, so the walk goes on from there. Reading
    // from the end of the fixed header would take a hop-by-hop header's
    // bytes for the ports of the protocol it names.
    // Wide enough that header lengths from the packet never wrap it back
    // over headers already read (a chain could then loop for ever).
    u32 offset = sizeof(*hdr);
    if (skb_transport_header_was_set(skb) &&
        skb_transport_header(skb) - skb_network_header(skb) > int(sizeof(*hdr)))
        offset = u32(skb_transport_header(skb) - skb_network_header(skb));
    u16 nhoff = IP6CB(skb)->nhoff;
    const u8 *nh = skb_network_header(skb);
    u8 nexthdr = nh[nhoff];
    int oif = 0;
    if (skb_dst(skb) && skb_dst(skb)->dev)
        oif = skb_dst(skb)->dev->ifindex;

    memset(fl6, 0, sizeof(*fl6));
    fl6->flowi6_mark = skb->mark;
    fl6->flowi6_oif = reverse ? skb->skb_iif : oif;
    fl6->daddr = reverse ? hdr->saddr : hdr->daddr;
    fl6->saddr = reverse ? hdr->daddr : hdr->saddr;

    // Each read is bounded by what the packet holds.
    auto have = [&](int len) {
        // Bytes before skb->data are already in the linear area; beyond it, only the missing
        // distance is pulled. With data 40 bytes past the network header, offset 40 and len 4,
        // that is 4 bytes. A pull may move the header buffer, so nh is read again after each
        // success.
        return nh + offset + len <= skb->data ||
               pskb_may_pull(skb, int(nh + offset + len - skb->data));
    };
    while (have(1)) {
        nh = skb_network_header(skb);
        const u8 *exthdr = nh + offset;
        switch (nexthdr) {
        case 44:                        // fragment
            // A later fragment starts in the middle of the datagram, where payload would be taken
            // for ports or types, so from here on only the protocol is recorded.
            onlyproto = 1;
            [[fallthrough]];
        case 0:                         // hop-by-hop
        case 43:                        // routing
        case 60:                        // destination options
            if (!have(2))
                return;
            nh = skb_network_header(skb);
            exthdr = nh + offset;
            // The length byte counts 8-byte units beyond the first: 0 advances by 8 bytes, 2 by
            // 24.
            offset += (exthdr[1] + 1u) << 3;
            nexthdr = exthdr[0];
            continue;
        case IPPROTO_UDP:
        case IPPROTO_UDPLITE:
        case IPPROTO_TCP:
        case IPPROTO_SCTP:
        case IPPROTO_DCCP:
            if (!onlyproto && have(4)) {
                nh = skb_network_header(skb);
                const __be16 *ports = reinterpret_cast<const __be16 *>(nh + offset);
                // The source port comes first on the wire. Forward reads ports[0] as source and
                // ports[1] as destination; any nonzero reverse gives the indexes 1 and 0 instead.
                fl6->uli.ports.sport = ports[!!reverse];
                fl6->uli.ports.dport = ports[!reverse];
            }
            fl6->flowi6_proto = nexthdr;
            return;
        case IPPROTO_ICMPV6:
            if (!onlyproto && have(2)) {
                nh = skb_network_header(skb);
                fl6->uli.icmpt.type = nh[offset];
                fl6->uli.icmpt.code = nh[offset + 1];
            }
            fl6->flowi6_proto = nexthdr;
            return;
        case 135:                       // mobility header
            if (!onlyproto && have(3)) {
                nh = skb_network_header(skb);
                fl6->uli.mht.type = nh[offset + 2];
            }
            fl6->flowi6_proto = nexthdr;
            return;
        default:
            // ESP and AH end here too, so the key gives their SPI as 0.
            fl6->uli.spi = 0;
            fl6->flowi6_proto = nexthdr;
            return;
        }
    }
}

static int xfrm6_garbage_collect(struct dst_ops *ops)
{
    // container_of steps back from ops to its namespace, so ops must be the copy inside a struct
    // net; the shared xfrm6_dst_ops below lies in none.
    struct net *net = container_of(ops, struct net, xfrm.xfrm6_dst_ops);
    xfrm6_policy_afinfo.garbage_collect(net);
    // True only past twice the threshold: with the initial 32768, 65536 entries give 0 and 65537
    // give 1.
    return dst_entries_get_fast(ops) > int(ops->gc_thresh) * 2;
}

static void xfrm6_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
    // The cast relies on the dst being the first part of an xfrm_dst, as it must be for anything
    // that uses these ops.
    struct dst_entry *path = reinterpret_cast<struct xfrm_dst *>(dst)->route;
    path->ops->update_pmtu(path, sk, skb, mtu);
}

static void xfrm6_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
    struct dst_entry *path = reinterpret_cast<struct xfrm_dst *>(dst)->route;
    path->ops->redirect(path, sk, skb);
}

static void xfrm6_dst_destroy(struct dst_entry *dst)
{
    auto *xdst = reinterpret_cast<struct xfrm_dst *>(dst);
    // Null when xfrm6_fill_dst could not get an inet6_dev, as the half-built element is freed all
    // the same.
    if (xdst->u.rt6.rt6i_idev)
        in6_dev_put(xdst->u.rt6.rt6i_idev);
    dst_destroy_metrics_generic(dst);
    if (struct inet_peer *peer = rt6_peer_ptr(&xdst->u.rt6))
        inet_putpeer(peer);
    xfrm_dst_destroy(xdst);
}

static void xfrm6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
    if (!unregister)
        return;
    auto *xdst = reinterpret_cast<struct xfrm_dst *>(dst);
    struct inet6_dev *loopback_idev = nullptr;
    // The loopback device goes last, its IPv6 state before it: then (or
    // when it is the one going) the elements keep what they have.
    if (xdst->u.rt6.rt6i_idev && xdst->u.rt6.rt6i_idev->dev == dev &&
        dev != dev_net(dev)->loopback_dev)
        loopback_idev = in6_dev_get(dev_net(dev)->loopback_dev);
    if (loopback_idev) {
        // Each element takes its own hold on the loopback's inet6_dev, while the one from
        // in6_dev_get only guards the walk and is dropped after it. The walk ends at the first
        // child without a transform, so the plain route below the bundle keeps its own reference.
        do {
            in6_dev_put(xdst->u.rt6.rt6i_idev);
            xdst->u.rt6.rt6i_idev = loopback_idev;
            in6_dev_hold(loopback_idev);
            xdst = reinterpret_cast<struct xfrm_dst *>(xdst->u.dst.child);
        } while (xdst && xdst->u.dst.xfrm);
        in6_dev_put(loopback_idev);
    }
    xfrm_dst_ifdown(dst, dev);
}

struct dst_ops xfrm6_dst_ops = {
    .family = AF_INET6,
    .protocol = htons(ETH_P_IPV6),
    .gc_thresh = 32768,
    .gc = xfrm6_garbage_collect,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm6_dst_destroy,
    .ifdown = xfrm6_dst_ifdown,
    .update_pmtu = xfrm6_update_pmtu,
    .redirect = xfrm6_redirect,
    .local_out = __ip6_local_out,
};

struct xfrm_policy_afinfo xfrm6_policy_afinfo = {
    .family = AF_INET6,
    .dst_ops = &xfrm6_dst_ops,
    .garbage_collect = nullptr,
    .dst_lookup = xfrm6_dst_lookup,
    .get_saddr = xfrm6_get_saddr,
    .decode_session = _decode_session6,
    .get_tos = xfrm6_get_tos,
    .init_dst = xfrm6_init_dst,
    .init_path = xfrm6_init_path,
    .fill_dst = xfrm6_fill_dst,
    .blackhole_route = ip6_blackhole_route,
};

int xfrm6_policy_init(void)
{
    return xfrm_policy_register_afinfo(&xfrm6_policy_afinfo);
}

void xfrm6_policy_fini(void)
{
    xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
}

// Registered as it stands for init_net; other namespaces get a copy whose data points at their own
// threshold. The empty entry ends the table.
struct ctl_table xfrm6_policy_table[] = {
    {
        .procname = "xfrm6_gc_thresh",
        .data = &init_net.xfrm.xfrm6_dst_ops.gc_thresh,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec,
    },
    {},
};

static int xfrm6_net_init(struct net *net)
{
    struct ctl_table *table = xfrm6_policy_table;
    if (!net_eq(net, &init_net)) {
        table = static_cast<struct ctl_table *>(
            kmemdup(xfrm6_policy_table, sizeof(xfrm6_policy_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
        table[0].data = &net->xfrm.xfrm6_dst_ops.gc_thresh;
    }
    net->ipv6.sysctl.xfrm6_hdr = register_net_sysctl(net, "net/ipv6", table);
    // The header stays null on failure, which is how xfrm6_net_exit knows there is nothing to
    // undo.
    if (!net->ipv6.sysctl.xfrm6_hdr) {
        if (table != xfrm6_policy_table)
            kfree(table);
        return -ENOMEM;
    }
    return 0;
}

static void xfrm6_net_exit(struct net *net)
{
    if (!net->ipv6.sysctl.xfrm6_hdr)
        return;
    // The table pointer is kept in the header, which unregistering may free, so it is read first.
    // Only a copied table may go to kfree.
    struct ctl_table *table = net->ipv6.sysctl.xfrm6_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv6.sysctl.xfrm6_hdr);
    if (table != xfrm6_policy_table)
        kfree(table);
}

static struct pernet_operations xfrm6_net_ops = {
    .init = xfrm6_net_init,
    .exit = xfrm6_net_exit,
};

int xfrm6_init(void)
{
    if (int err = dst_entries_init(&xfrm6_dst_ops); err)
        return err;
    if (int err = xfrm6_policy_init(); err) {
        dst_entries_destroy(&xfrm6_dst_ops);
        return err;
    }
    // Each failure undoes just the steps that succeeded, latest first: here the policy entry is
    // withdrawn and then the entry counter destroyed.
    if (int err = xfrm6_state_init(); err) {
        xfrm6_policy_fini();
        dst_entries_destroy(&xfrm6_dst_ops);
        return err;
    }
    if (int err = register_pernet_subsys(&xfrm6_net_ops); err) {
        xfrm6_state_fini();
        xfrm6_policy_fini();
        dst_entries_destroy(&xfrm6_dst_ops);
        return err;
    }
    return 0;
}

void xfrm6_fini(void)
{
    unregister_pernet_subsys(&xfrm6_net_ops);
    xfrm6_policy_fini();
    xfrm6_state_fini();
    dst_entries_destroy(&xfrm6_dst_ops);
}

}  // extern "C"
