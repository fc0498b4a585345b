// IPv4 output: the header built for connection sockets and for replies
// with explicit addresses, the common tail every locally made packet takes
// (length and checksum, the local-out and post-routing hooks, multicast and
// broadcast looping, neighbour output) and fragmentation to the path MTU.
#define pr_fmt(fmt) "IPv4: " fmt

#include <tovra/ip.h>
#include <tovra/ipv6.h>
#include <tovra/route.h>
#include <tovra/inetpeer.h>
#include <tovra/igmp.h>
#include <uapi/tovra/icmp.h>
#include <tovra/arp.h>
#include <tovra/neighbour.h>
#include <tovra/netdevice.h>
#include <tovra/ferrowan.h>
#include <tovra/dst.h>
#include <tovra/sock.h>
#include <tovra/security.h>
#include <tovra/net_utils.h>
#include <tovra/rcupdate.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/export.h>

extern "C" {
int sysctl_ip_default_ttl = IPDEFTTL;
}
EXPORT_SYMBOL(sysctl_ip_default_ttl);

extern "C" void ip_send_check(struct iphdr *iph)
{
    iph->check = 0;
    iph->check = ip_fast_csum((const u8 *)iph, iph->ihl);
}
EXPORT_SYMBOL(ip_send_check);

extern "C" int __ip_local_out(struct sk_buff *skb)
{
    struct iphdr *iph = ip_hdr(skb);
    iph->tot_len = htons((u16)skb->len);
    ip_send_check(iph);
    return hx_hook_thresh(HXPROTO_IPV4, HX_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev,
                          dst_output, INT_MIN);
}
EXPORT_SYMBOL(__ip_local_out);

extern "C" int ip_local_out(struct sk_buff *skb)
{
    int err = __ip_local_out(skb);
    if (likely(err == 1))
        err = dst_output(skb);
    return err;
}
EXPORT_SYMBOL(ip_local_out);

namespace {

// The hook unless cond is false, in which case okfn runs directly.
int hx_hook_cond(unsigned int hook, struct sk_buff *skb, struct net_device *in,
                 struct net_device *out, hx_okfn_t okfn, bool cond)
{
    int ret = 1;
    if (cond)
        ret = hx_hook_thresh(HXPROTO_IPV4, hook, skb, in, out, okfn, INT_MIN);
    if (ret == 1)
        ret = okfn(skb);
    return ret;
}

} // namespace

extern "C" {

static int ip_finish_output2(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct rtable *rt = (struct rtable *)dst;
    struct net_device *dev = dst->dev;
    unsigned int hh_len = LL_RESERVED_SPACE(dev);

    if (rt->rt_type == RTN_MULTICAST)
        IP_UPD_PO_STATS(dev_net(dev), IPSTATS_MIB_OUTMCAST, skb->len);
    else if (rt->rt_type == RTN_BROADCAST)
        IP_UPD_PO_STATS(dev_net(dev), IPSTATS_MIB_OUTBCAST, skb->len);

    if (unlikely(skb_headroom(skb) < hh_len && dev->header_ops)) {
        struct sk_buff *skb2 = skb_realloc_headroom(skb, hh_len);
        if (!skb2) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        if (skb->sk)
            skb_set_owner_w(skb2, skb->sk);
        consume_skb(skb);
        skb = skb2;
    }

    rcu_read_lock_bh();
    __be32 nexthop = rt_nexthop(rt, ip_hdr(skb)->daddr);
    // A connected entry serves under this section without a reference.
    if (struct neighbour *n = __ipv4_neigh_lookup_noref(dev, nexthop)) {
        int res = dst_neigh_output(dst, n, skb);
        rcu_read_unlock_bh();
        return res;
    }
    struct neighbour *neigh = arp_neigh_get(&nexthop, dev);
    if (!IS_ERR(neigh)) {
        int res = dst_neigh_output(dst, neigh, skb);
        neigh_release(neigh);
        rcu_read_unlock_bh();
        return res;
    }
    rcu_read_unlock_bh();

    net_dbg_ratelimited("%s: No header cache and no neighbour!\n", __func__);
    kfree_skb(skb);
    return -EINVAL;
}

} // extern "C"

namespace {

// The MTU a packet is held to: a socket probing or using the interface
// MTU gets the device's; otherwise the route's (forwarded packets as
// forwarding chooses).
unsigned int ip_skb_dst_mtu(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    if (sk && sk->sk_family == AF_INET && inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE)
        return min_t(unsigned int, skb_dst(skb)->dev->mtu, IP_MAX_MTU);
    return ip_dst_mtu_maybe_forward(skb_dst(skb), IPCB(skb)->flags & IPSKB_FORWARDED);
}

} // namespace

extern "C" {

static int ip_finish_output(struct sk_buff *skb)
{
    // A transform bundle found after source translation: route again.
    if (skb_dst(skb)->xfrm) {
        IPCB(skb)->flags |= IPSKB_REROUTED;
        return dst_output(skb);
    }
    if (skb->len > ip_skb_dst_mtu(skb) && !skb_is_gso(skb))
        return ip_fragment(skb, ip_finish_output2);
    return ip_finish_output2(skb);
}

} // extern "C"

namespace {

void ip_loop_copy(struct sk_buff *skb)
{
    struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);
    if (newskb)
        HX_HOOK(HXPROTO_IPV4, HX_INET_POST_ROUTING, newskb, nullptr, newskb->dev,
                dev_loopback_xmit);
}

} // namespace

// Whether a group packet from sk comes back to this host's listeners. An
// IPv6 socket sends IPv4 groups through a mapped address, with its own
// loop flag.
extern "C" bool sk_mc_loop(const struct sock *sk)
{
    if (!sk)
        return true;
    if (sk->sk_family == AF_INET)
        return inet_sk(sk)->mc_loop;
    if (sk->sk_family == AF_INET6)
        return inet6_sk(sk)->mc_loop;
    WARN_ON(1);
    return true;
}
EXPORT_SYMBOL(sk_mc_loop);

extern "C" int ip_output(struct sk_buff *skb)
{
    struct net_device *dev = skb_dst(skb)->dev;

    IP_UPD_PO_STATS(dev_net(dev), IPSTATS_MIB_OUT, skb->len);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    return hx_hook_cond(HX_INET_POST_ROUTING, skb, nullptr, dev, ip_finish_output,
                        !(IPCB(skb)->flags & IPSKB_REROUTED));
}
EXPORT_SYMBOL(ip_output);

extern "C" int ip_mc_output(struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    struct net_device *dev = rt->dst.dev;

    IP_UPD_PO_STATS(dev_net(dev), IPSTATS_MIB_OUT, skb->len);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);

    if (rt->rt_flags & ROUTE_F_MULTICAST) {
        if (sk_mc_loop(skb->sk) &&
            ((rt->rt_flags & ROUTE_F_LOCAL) || !(IPCB(skb)->flags & IPSKB_FORWARDED)))
            ip_loop_copy(skb);
        // A time to live of 0 keeps a group packet on this host.
        if (ip_hdr(skb)->ttl == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->rt_flags & ROUTE_F_BROADCAST)
        ip_loop_copy(skb);

    return hx_hook_cond(HX_INET_POST_ROUTING, skb, nullptr, dev, ip_finish_output,
                        !(IPCB(skb)->flags & IPSKB_REROUTED));
}
EXPORT_SYMBOL(ip_mc_output);

extern "C" void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
    to->pkt_type = from->pkt_type;
    to->priority = from->priority;
    to->protocol = from->protocol;
    skb_dst_drop(to);
    skb_dst_set(to, dst_clone(skb_dst(from)));
    to->dev = from->dev;
    to->mark = from->mark;
    IPCB(to)->flags = IPCB(from)->flags;
    to->tc_index = from->tc_index;
    hx_conntrack_put(to->hxct);
    to->hxct = from->hxct;
    hx_conntrack_get(from->hxct);
    to->hxctinfo = from->hxctinfo;
    // No bridge state is copied: the system has no Ethernet bridge.
    to->hx_trace = from->hx_trace;
    to->ipvs_property = from->ipvs_property;
    to->secmark = from->secmark;
}
EXPORT_SYMBOL(ip_copy_metadata);

// Splits skb (data at its IPv4 header) into fragments no longer than the
// path MTU and passes each to output. Consumes skb.
extern "C" int ip_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *))
{
    struct rtable *rt = skb_rtable(skb);
    struct net_device *dev = rt->dst.dev;
    struct net *net = dev_net(dev);
    struct iphdr *iph = ip_hdr(skb);
    unsigned int mtu = ip_dst_mtu_maybe_forward(&rt->dst, IPCB(skb)->flags & IPSKB_FORWARDED);
    unsigned int hlen, left, len, ll_rs;
    int offset, ptr, err = 0;
    __be16 not_last_frag;

    if (unlikely(((iph->frag_off & htons(IP_DF)) && !skb->local_df) ||
                 (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu))) {
        IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        kfree_skb(skb);
        return -EMSGSIZE;
    }

    hlen = iph->ihl * 4u;
    // A path that cannot carry the header and eight payload bytes cannot
    // carry a fragment at all.
    if (unlikely(mtu < hlen + 8)) {
        IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    mtu -= hlen;
    IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;

    if (skb_has_frag_list(skb)) {
        struct sk_buff *frag, *frag2;
        unsigned int first_len = skb_pagelen(skb);

        if (first_len - hlen > mtu || ((first_len - hlen) & 7) || ip_is_fragment(iph) ||
            skb_cloned(skb))
            goto slow_path;

        skb_walk_frags(skb, frag) {
            if (frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < hlen)
                goto slow_path_clean;
            if (skb_shared(frag))
                goto slow_path_clean;
            BUG_ON(frag->sk);
            if (skb->sk) {
                frag->sk = skb->sk;
                frag->destructor = sock_wfree;
            }
            skb->truesize -= frag->truesize;
        }

        // The list's buffers already have the right sizes: send them as
        // they are, each with a copy of the header.
        offset = 0;
        frag = skb_shinfo(skb)->frag_list;
        skb_frag_list_init(skb);
        skb->data_len = first_len - skb_headlen(skb);
        skb->len = first_len;
        iph->tot_len = htons((u16)first_len);
        iph->frag_off = htons(IP_MF);
        ip_send_check(iph);

        for (;;) {
            if (frag) {
                frag->ip_summed = CHECKSUM_NONE;
                skb_reset_transport_header(frag);
                __skb_push(frag, hlen);
                skb_reset_network_header(frag);
                memcpy(skb_network_header(frag), iph, hlen);
                iph = ip_hdr(frag);
                iph->tot_len = htons((u16)frag->len);
                ip_copy_metadata(frag, skb);
                if (offset == 0) {
                    // The options of later fragments are those of the
                    // first less the ones not copied.
                    memcpy(&IPCB(frag)->opt, &IPCB(skb)->opt, sizeof(struct ip_options));
                    ip_options_fragment(frag);
                }
                offset += (int)(skb->len - hlen);
                iph->frag_off = htons((u16)(offset >> 3));
                if (frag->next)
                    iph->frag_off |= htons(IP_MF);
                ip_send_check(iph);
            }
            err = output(skb);
            if (!err)
                IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
            if (err || !frag)
                break;
            skb = frag;
            frag = skb->next;
            skb->next = nullptr;
        }
        if (err == 0) {
            IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
            return 0;
        }
        while (frag) {
            skb = frag->next;
            kfree_skb(frag);
            frag = skb;
        }
        IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
        return err;

slow_path_clean:
        skb_walk_frags(skb, frag2) {
            if (frag2 == frag)
                break;
            frag2->sk = nullptr;
            frag2->destructor = nullptr;
            skb->truesize += frag2->truesize;
        }
    }

slow_path:
    if (skb->ip_summed == CHECKSUM_PARTIAL && (err = skb_checksum_help(skb)))
        goto fail;
    iph = ip_hdr(skb);
    left = skb->len - hlen;
    ptr = (int)hlen;
    // No packet here is bridged (there is no Ethernet bridge), so no VLAN or
    // PPPoE header space is reserved beyond the device's own.
    ll_rs = LL_RESERVED_SPACE(rt->dst.dev);
    offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
    not_last_frag = iph->frag_off & htons(IP_MF);
    // A fragment from the wire may claim data past the largest datagram:
    // the offsets of its pieces would run into the header's flag bits.
    if (unlikely(offset + left > IP_MAX_MTU)) {
        err = -EINVAL;
        goto fail;
    }

    while (left > 0) {
        len = left;
        if (len > mtu)
            len = mtu;
        // Every fragment but the last carries a multiple of 8 bytes.
        if (len < left)
            len &= ~7u;

        struct sk_buff *skb2 = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
        if (!skb2) {
            if (net_msg_warn)
                printk(KERN_INFO "IP: frag: no memory for new fragment!\n");
            err = -ENOMEM;
            goto fail;
        }
        ip_copy_metadata(skb2, skb);
        skb_reserve(skb2, (int)ll_rs);
        skb_put(skb2, len + hlen);
        skb_reset_network_header(skb2);
        skb2->transport_header = (u16)(skb2->network_header + hlen);
        if (skb->sk)
            skb_set_owner_w(skb2, skb->sk);

        skb_copy_from_linear_data(skb, skb_network_header(skb2), hlen);
        BUG_ON(skb_copy_bits(skb, ptr, skb_transport_header(skb2), (int)len));
        left -= len;

        iph = ip_hdr(skb2);
        iph->frag_off = htons((u16)(offset >> 3));
        // Later fragments copy the header after the first: trim it now.
        if (offset == 0)
            ip_options_fragment(skb);
        if (left > 0 || not_last_frag)
            iph->frag_off |= htons(IP_MF);
        ptr += (int)len;
        offset += (int)len;
        iph->tot_len = htons((u16)(len + hlen));
        ip_send_check(iph);

        err = output(skb2);
        if (err)
            goto fail;
        IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
    }
    consume_skb(skb);
    IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
    return err;

fail:
    kfree_skb(skb);
    IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
    return err;
}
EXPORT_SYMBOL(ip_fragment);

namespace {

// The identification: a connected socket numbers its DF packets itself;
// everything that may be fragmented draws from the destination's sequence.
void ip_select_ident_more(struct sk_buff *skb, struct dst_entry *dst, struct sock *sk, int more)
{
    struct iphdr *iph = ip_hdr(skb);
    if ((iph->frag_off & htons(IP_DF)) && !skb->local_df) {
        if (sk && inet_sk(sk)->inet_daddr) {
            iph->id = htons(inet_sk(sk)->inet_id);
            inet_sk(sk)->inet_id = (u16)(inet_sk(sk)->inet_id + more + 1);
        } else {
            iph->id = 0;
        }
    } else {
        __ip_select_ident(iph, dst, more);
    }
}

void ip_copy_addrs(struct iphdr *iph, const struct flowi4 *fl4)
{
    iph->saddr = fl4->saddr;
    iph->daddr = fl4->daddr;
}

} // namespace

extern "C" int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, __be32 saddr,
                                     __be32 daddr, struct ip_options_rcu *opt)
{
    struct inet_sock *inet = inet_sk(sk);
    struct rtable *rt = skb_rtable(skb);

    skb_push(skb, sizeof(struct iphdr) + (opt ? opt->opt.optlen : 0));
    skb_reset_network_header(skb);
    struct iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = inet->tos;
    iph->frag_off = ip_dont_fragment(sk, &rt->dst) ? htons(IP_DF) : 0;
    iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
    iph->daddr = (opt && opt->opt.srr) ? opt->opt.faddr : daddr;
    iph->saddr = saddr;
    iph->protocol = (u8)sk->sk_protocol;
    ip_select_ident_more(skb, &rt->dst, sk, 0);
    if (opt && opt->opt.optlen) {
        iph->ihl += opt->opt.optlen >> 2;
        ip_options_build(skb, &opt->opt, daddr, rt, 0);
    }
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    return ip_local_out(skb);
}
EXPORT_SYMBOL(ip_build_and_send_pkt);

extern "C" int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
    struct inet_sock *inet = inet_sk(sk);
    struct flowi4 *fl4 = &fl->u.ip4;
    struct rtable *rt;

    rcu_read_lock();
    struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
    rt = skb_rtable(skb);
    if (rt)
        goto packet_routed;

    rt = (struct rtable *)__sk_dst_check(sk, 0);
    if (!rt) {
        __be32 daddr = inet_sk_first_hop(inet, inet_opt);
        flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk),
                           RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol, inet_sk_flowi_flags(sk),
                           daddr, inet->inet_saddr, inet->inet_dport, inet->inet_sport);
        security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
        rt = ip_route_output_flow(sock_net(sk), fl4, sk);
        if (IS_ERR(rt))
            goto no_route;
        sk_setup_caps(sk, &rt->dst);
    }
    // A real reference (the device takes one anyway), so that the send runs
    // outside the read section: a peer woken by its bottom half then
    // preempts the sender without making it a blocked reader.
    skb_dst_set(skb, dst_clone(&rt->dst));

packet_routed:
    if (inet_opt && inet_opt->opt.is_strictroute && rt->rt_uses_gateway)
        goto no_route;

    skb_push(skb, sizeof(struct iphdr) + (inet_opt ? inet_opt->opt.optlen : 0));
    skb_reset_network_header(skb);
    {
        struct iphdr *iph = ip_hdr(skb);
        *((__be16 *)iph) = htons((4 << 12) | (5 << 8) | (inet->tos & 0xff));
        if (ip_dont_fragment(sk, &rt->dst) && !skb->local_df)
            iph->frag_off = htons(IP_DF);
        else
            iph->frag_off = 0;
        iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
        iph->protocol = (u8)sk->sk_protocol;
        ip_copy_addrs(iph, fl4);
        if (inet_opt && inet_opt->opt.optlen) {
            iph->ihl += inet_opt->opt.optlen >> 2;
            ip_options_build(skb, &inet_opt->opt, inet->inet_daddr, rt, 0);
        }
        ip_select_ident_more(skb, &rt->dst, sk, (skb_shinfo(skb)->gso_segs ?: 1) - 1);
    }
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    // The options are built: nothing below reads them. A destination set
    // by the caller without a reference is covered by the caller's section.
    rcu_read_unlock();
    return ip_local_out(skb);

no_route:
    rcu_read_unlock();
    IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
    kfree_skb(skb);
    return -EHOSTUNREACH;
}
EXPORT_SYMBOL(ip_queue_xmit);

// The IPv4 layer's start-up: routing (with interface addresses and the
// FIB), the peer store and IGMP's files.
extern "C" void ip_init(void)
{
    ip_rt_init();
    inet_initpeers();
    igmp_mc_init();
}
