// IPv4 receive: the header checks of every packet of type 0x0800, the
// choice of input route, options, local delivery to the transport handlers
// and raw sockets, and the router-alert chain.
//
// Every check runs before the field it guards is used: the header is made
// linear before it is read, its length and total length are proven against
// the packet before anything after the header is touched, and link-layer
// padding is cut off before an upper layer sees the packet.
#define pr_fmt(fmt) "IPv4: " fmt

#include <tovra/net/xfrm_glue.h>
#include <tovra/ip.h>
#include <tovra/route.h>
#include <uapi/tovra/icmp.h>
#include <tovra/raw.h>
#include <tovra/inetdevice.h>
#include <tovra/netdevice.h>
#include <tovra/ferrowan.h>
#include <tovra/dst.h>
#include <tovra/sock.h>
#include <tovra/net_utils.h>
#include <tovra/rcupdate.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/export.h>

extern "C" {
int sysctl_ip_early_demux = 1;
struct ip_ra_chain __rcu *ip_ra_chain;
}
EXPORT_SYMBOL(ip_ra_chain);

// Called by forwarding and multicast routing, inside the receive path's
// RCU read section. 1: a socket took the packet (or it waits for its other
// fragments); 0: the caller keeps it.
extern "C" int ip_call_ra_chain(struct sk_buff *skb)
{
    u8 protocol = ip_hdr(skb)->protocol;
    struct net_device *dev = skb->dev;
    struct sock *last = nullptr;

    rcu_read_lock();
    for (struct ip_ra_chain *ra = rcu_dereference(ip_ra_chain); ra;
         ra = rcu_dereference(ra->next)) {
        struct sock *sk = ra->sk;
        if (!sk || sk->__sk_common.skc_num != protocol)
            continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dev->ifindex)
            continue;
        if (!net_eq(sock_net(sk), dev_net(dev)))
            continue;
        if (ip_is_fragment(ip_hdr(skb)) && ip_defrag(skb, IP_DEFRAG_CALL_RA_CHAIN)) {
            rcu_read_unlock();
            return 1;
        }
        if (last) {
            struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
            if (skb2)
                raw_rcv(last, skb2);
        }
        last = sk;
    }
    if (last) {
        raw_rcv(last, skb);
        rcu_read_unlock();
        return 1;
    }
    rcu_read_unlock();
    return 0;
}
EXPORT_SYMBOL(ip_call_ra_chain);

// The okfn of the local-in hook; the packet is always consumed.
extern "C" int ip_local_deliver_finish(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);

    __skb_pull(skb, skb_network_header_len(skb));

    rcu_read_lock();
    int protocol = ip_hdr(skb)->protocol;
    for (;;) {
        int raw = raw_local_deliver(skb, protocol);
        const struct net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
        if (ipprot) {
            if (!ipprot->no_policy) {
                if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                    kfree_skb(skb);
                    break;
                }
                hx_reset(skb);
            }
            int ret = ipprot->handler(skb);
            if (ret < 0) {
                // A tunnel's handler hands the inner packet back as its
                // own protocol; the table has 256 slots.
                // A handler's mistake; the packet is still ours to free.
                if (WARN_ON_ONCE(ret < -(MAX_INET_PROTOS - 1))) {
                    kfree_skb(skb);
                    break;
                }
                protocol = -ret;
                continue;
            }
            IP_INC_STATS_BH(net, IPSTATS_MIB_INDELIVERS);
        } else if (!raw) {
            // A packet the inbound policy refuses is dropped unanswered.
            if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                IP_INC_STATS_BH(net, IPSTATS_MIB_INUNKNOWNPROTOS);
                icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
            }
            kfree_skb(skb);
        } else {
            IP_INC_STATS_BH(net, IPSTATS_MIB_INDELIVERS);
            consume_skb(skb);
        }
        break;
    }
    rcu_read_unlock();
    return 0;
}
EXPORT_SYMBOL(ip_local_deliver_finish);

// The input function of local routes.
extern "C" int ip_local_deliver(struct sk_buff *skb)
{
    if (ip_is_fragment(ip_hdr(skb))) {
        if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER))
            return 0;
    }
    return HX_HOOK(HXPROTO_IPV4, HX_INET_LOCAL_IN, skb, skb->dev, nullptr,
                   ip_local_deliver_finish);
}
EXPORT_SYMBOL(ip_local_deliver);

namespace {

// true: drop. The options are parsed in place, so the header must be the
// packet's own.
bool ip_rcv_options(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;

    if (skb_cow(skb, skb_headroom(skb))) {
        IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INDISCARDS);
        return true;
    }
    const struct iphdr *iph = ip_hdr(skb);
    struct ip_options *opt = &IPCB(skb)->opt;
    opt->optlen = (unsigned char)(iph->ihl * 4 - sizeof(struct iphdr));
    if (ip_options_compile(dev_net(dev), opt, skb)) {
        IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INHDRERRORS);
        return true;
    }
    if (unlikely(opt->srr)) {
        struct in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev && !IN_DEV_SOURCE_ROUTE(in_dev)) {
            if (IN_DEV_LOG_MARTIANS(in_dev))
                net_info_ratelimited("source route option %pI4 -> %pI4\n", &iph->saddr,
                                     &iph->daddr);
            return true;
        }
        if (ip_options_rcv_srr(skb))
            return true;
    }
    return false;
}

void ip_rt_account(struct sk_buff *skb)
{
    u32 idx = skb_dst(skb)->tclassid;
    struct ip_rt_acct *acct = ip_rt_acct;
    if (!acct)
        return;
    // Single adds on this CPU's copy: receive runs preemptible, and another
    // task of this CPU may be counting too.
    this_cpu_inc(acct[idx & 0xFF].o_packets);
    this_cpu_add(acct[idx & 0xFF].o_bytes, skb->len);
    this_cpu_inc(acct[(idx >> 16) & 0xFF].i_packets);
    this_cpu_add(acct[(idx >> 16) & 0xFF].i_bytes, skb->len);
}

} // namespace

extern "C" int ip_rcv_finish(struct sk_buff *skb)
{
    const struct iphdr *iph = ip_hdr(skb);

    if (sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk) {
        const struct net_protocol *ipprot = rcu_dereference(inet_protos[iph->protocol]);
        if (ipprot && ipprot->early_demux) {
            ipprot->early_demux(skb);
            // The demux may have moved the packet's head.
            iph = ip_hdr(skb);
        }
    }
    if (!skb_dst(skb)) {
        int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
        if (unlikely(err)) {
            if (err == -EXDEV)
                NET_INC_STATS_BH(dev_net(skb->dev), NET_MIB_IPRPFILTER);
            goto drop;
        }
    }
    if (unlikely(skb_dst(skb)->tclassid))
        ip_rt_account(skb);

    if (iph->ihl > 5 && ip_rcv_options(skb))
        goto drop;

    {
        struct rtable *rt = skb_rtable(skb);
        if (rt->rt_type == RTN_MULTICAST)
            IP_UPD_PO_STATS_BH(dev_net(rt->dst.dev), IPSTATS_MIB_INMCAST, skb->len);
        else if (rt->rt_type == RTN_BROADCAST)
            IP_UPD_PO_STATS_BH(dev_net(rt->dst.dev), IPSTATS_MIB_INBCAST, skb->len);
    }
    return dst_input(skb);

drop:
    kfree_skb(skb);
    return NET_RX_DROP;
}
EXPORT_SYMBOL(ip_rcv_finish);

static_assert(IPSTATS_MIB_ECT1PKTS == IPSTATS_MIB_NOECTPKTS + 1);
static_assert(IPSTATS_MIB_ECT0PKTS == IPSTATS_MIB_NOECTPKTS + 2);
static_assert(IPSTATS_MIB_CEPKTS == IPSTATS_MIB_NOECTPKTS + 3);

// The device layer's handler for type 0x0800.
extern "C" int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *,
                      struct net_device *)
{
    struct net *net = dev_net(dev);
    const struct iphdr *iph;
    u32 len;

    if (skb->pkt_type == PACKET_OTHERHOST)
        goto drop;

    IP_UPD_PO_STATS_BH(net, IPSTATS_MIB_IN, skb->len);

    skb = skb_share_check(skb, GFP_ATOMIC);
    if (!skb) {
        IP_INC_STATS_BH(net, IPSTATS_MIB_INDISCARDS);
        goto out;
    }

    if (!pskb_may_pull(skb, sizeof(struct iphdr)))
        goto inhdr_error;
    iph = ip_hdr(skb);
    if (iph->ihl < 5 || iph->version != 4)
        goto inhdr_error;

    IP_ADD_STATS_BH(net, IPSTATS_MIB_NOECTPKTS + (iph->tos & 3),
                    max_t(unsigned short, 1, skb_shinfo(skb)->gso_segs));

    if (!pskb_may_pull(skb, iph->ihl * 4))
        goto inhdr_error;
    iph = ip_hdr(skb);
    if (unlikely(ip_fast_csum((const u8 *)iph, iph->ihl)))
        goto csum_error;

    len = ntohs(iph->tot_len);
    if (skb->len < len) {
        IP_INC_STATS_BH(net, IPSTATS_MIB_INTRUNCATEDPKTS);
        goto drop;
    } else if (len < (u32)(iph->ihl * 4)) {
        goto inhdr_error;
    }

    // Link-layer padding goes; a sum over the whole frame no longer holds.
    if (skb->len > len) {
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->ip_summed = CHECKSUM_NONE;
        if (pskb_trim(skb, len)) {
            IP_INC_STATS_BH(net, IPSTATS_MIB_INDISCARDS);
            goto drop;
        }
    }

    skb->transport_header = (u16)(skb->network_header + iph->ihl * 4);
    __builtin_memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));  // a few stores, no call
    skb_orphan(skb);

    return HX_HOOK(HXPROTO_IPV4, HX_INET_PRE_ROUTING, skb, dev, nullptr, ip_rcv_finish);

csum_error:
    IP_INC_STATS_BH(net, IPSTATS_MIB_CSUMERRORS);
inhdr_error:
    IP_INC_STATS_BH(net, IPSTATS_MIB_INHDRERRORS);
drop:
    kfree_skb(skb);
out:
    return NET_RX_DROP;
}
EXPORT_SYMBOL(ip_rcv);
