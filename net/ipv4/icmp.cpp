// ICMP for IPv4: errors about packets of the stack (icmp_send), the
// receive handler with its echo and timestamp replies, and received errors
// handed to raw sockets and the protocol that sent the quoted packet.
// Messages leave through one kernel raw socket per CPU of each namespace,
// taken with a try-lock: an error raised while that CPU is sending ICMP is
// dropped instead of waiting on itself.
#include <tovra/net/xfrm_glue.h>
#include <tovra/icmp.h>
#include <tovra/ip.h>
#include <tovra/inet_sock.h>
#include <tovra/inetdevice.h>
#include <tovra/inetpeer.h>
#include <tovra/route.h>
#include <tovra/ip_fib.h>
#include <tovra/raw.h>
#include <tovra/ping.h>
#include <tovra/snmp.h>
#include <tovra/netns_ipv4.h>
#include <tovra/net_namespace.h>
#include <tovra/sock.h>
#include <tovra/sysrq.h>
#include <tovra/checksum.h>
#include <tovra/security.h>
#include <tovra/slab.h>
#include <tovra/timekeeping.h>
#include <tovra/ferrowan.h>
#include <tovra/netdevice.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/net_utils.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/ip.h>

extern "C" {

const struct icmp_err icmp_err_convert[] = {
    { ENETUNREACH, 0 },     // network unreachable
    { EHOSTUNREACH, 0 },    // host unreachable
    { ENOPROTOOPT, 1 },     // protocol unreachable
    { ECONNREFUSED, 1 },    // port unreachable
    { EMSGSIZE, 0 },        // fragmentation needed
    { EOPNOTSUPP, 0 },      // source route failed
    { ENETUNREACH, 1 },     // destination network unknown
    { EHOSTDOWN, 1 },       // destination host unknown
    { ENONET, 1 },          // source host isolated
    { ENETUNREACH, 1 },     // network administratively prohibited
    { EHOSTUNREACH, 1 },    // host administratively prohibited
    { ENETUNREACH, 0 },     // network unreachable for the type of service
    { EHOSTUNREACH, 0 },    // host unreachable for the type of service
    { EHOSTUNREACH, 1 },    // communication administratively filtered
    { EHOSTUNREACH, 1 },    // host precedence violation
    { EHOSTUNREACH, 1 },    // precedence cut-off
};
EXPORT_SYMBOL(icmp_err_convert);
static_assert(sizeof(icmp_err_convert) / sizeof(icmp_err_convert[0]) == NR_ICMP_UNREACH + 1);

} // extern "C"

namespace {

struct icmp_control {
    void (*handler)(struct sk_buff *skb);
    bool error;                 // an error message: never answered by another error
};

} // namespace

extern "C" {

static void icmp_discard(struct sk_buff *) {}

static void icmp_unreach(struct sk_buff *skb);

static void icmp_redirect(struct sk_buff *skb);

static void icmp_echo(struct sk_buff *skb);

static void icmp_timestamp(struct sk_buff *skb);

extern const struct icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    /* 0 echo reply */              { ping_rcv, false },
    /* 1 */                         { icmp_discard, true },
    /* 2 */                         { icmp_discard, true },
    /* 3 destination unreachable */ { icmp_unreach, true },
    /* 4 source quench */           { icmp_unreach, true },
    /* 5 redirect */                { icmp_redirect, true },
    /* 6 */                         { icmp_discard, true },
    /* 7 */                         { icmp_discard, true },
    /* 8 echo request */            { icmp_echo, false },
    /* 9 router advertisement */    { icmp_discard, true },
    /* 10 router solicitation */    { icmp_discard, true },
    /* 11 time exceeded */          { icmp_unreach, true },
    /* 12 parameter problem */      { icmp_unreach, true },
    /* 13 timestamp request */      { icmp_timestamp, false },
    /* 14 timestamp reply */        { icmp_discard, false },
    /* 15 information request */    { icmp_discard, false },
    /* 16 information reply */      { icmp_discard, false },
    /* 17 address-mask request */   { icmp_discard, false },
    /* 18 address-mask reply */     { icmp_discard, false },
};

} // extern "C"

namespace {

bool icmp_is_error(int type)
{
    return type >= 0 && type <= NR_ICMP_TYPES && icmp_pointers[type].error;
}

struct sock *icmp_sk(struct net *net)
{
    return net->ipv4.icmp_sk[smp_processor_id()];
}

// With bottom halves off: this CPU's socket, or none when this CPU is
// already sending on it.
struct sock *icmp_xmit_lock(struct net *net)
{
    local_bh_disable();
    struct sock *sk = icmp_sk(net);
    if (!spin_trylock(&sk->sk_lock.slock)) [[unlikely]] {
        local_bh_enable();
        return nullptr;
    }
    return sk;
}

void icmp_xmit_unlock(struct sock *sk)
{
    spin_unlock_bh(&sk->sk_lock.slock);
}

} // namespace

extern "C" {

// The peer store's token bucket for limited types to fl4's destination.
static bool icmpv4_xrlim_allow(struct net *net, struct rtable *rt, struct flowi4 *fl4, int type,
                               int code)
{
    if (type > NR_ICMP_TYPES)
        return true;
    // Path MTU discovery depends on these getting through.
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        return true;
    if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))
        return true;
    if (!((1 << type) & net->ipv4.sysctl_icmp_ratemask))
        return true;
    struct inet_peer *peer = inet_getpeer_v4(net->ipv4.peers, fl4->daddr, 1);
    bool rc = inet_peer_xrlim_allow(peer, net->ipv4.sysctl_icmp_ratelimit);
    if (peer)
        inet_putpeer(peer);
    return rc;
}

static int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    auto *icmp_param = (struct icmp_bxm *)from;
    __wsum csum = skb_copy_and_csum_bits(icmp_param->skb, icmp_param->offset + offset,
                                         (u8 *)to, len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    if (icmp_is_error(icmp_param->data.icmph.type))
        hx_ct_attach(skb, icmp_param->skb);
    return 0;
}

static void icmp_push_reply(struct icmp_bxm *icmp_param, struct flowi4 *fl4, struct ipcm_cookie *ipc,
                            struct rtable **rt)
{
    struct sock *sk = icmp_sk(dev_net((*rt)->dst.dev));
    if (ip_append_data(sk, fl4, icmp_glue_bits, icmp_param,
                       icmp_param->data_len + icmp_param->head_len, icmp_param->head_len, ipc,
                       rt, MSG_DONTWAIT) < 0) {
        ICMP_INC_STATS_BH(sock_net(sk), ICMP_MIB_OUTERRORS);
        ip_flush_pending_frames(sk);
        return;
    }
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb)
        return;
    __wsum csum = 0;
    struct sk_buff *part;
    skb_queue_walk(&sk->sk_write_queue, part) csum = csum_add(csum, part->csum);
    struct icmphdr *icmph = icmp_hdr(skb);
    csum = csum_partial(&icmp_param->data, icmp_param->head_len, csum);
    icmp_param->data.icmph.checksum = csum_fold(csum);
    memcpy(icmph, &icmp_param->data, (size_t)icmp_param->head_len);
    skb->ip_summed = CHECKSUM_NONE;
    ip_push_pending_frames(sk, fl4);
}

// Echo and timestamp replies: back to the request's source.
static void icmp_reply(struct icmp_bxm *icmp_param, struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    struct net *net = dev_net(rt->dst.dev);
    if (ip_options_echo(&icmp_param->replyopts.opt.opt, skb))
        return;
    struct sock *sk = icmp_xmit_lock(net);
    if (!sk)
        return;
    icmp_param->data.icmph.checksum = 0;
    struct inet_sock *inet = inet_sk(sk);
    inet->tos = ip_hdr(skb)->tos;

    struct ipcm_cookie ipc = {};
    __be32 daddr = ip_hdr(skb)->saddr;
    __be32 saddr = fib_compute_spec_dst(skb);
    ipc.addr = daddr;
    ipc.opt = nullptr;
    ipc.tos = -1;
    if (icmp_param->replyopts.opt.opt.optlen) {
        ipc.opt = &icmp_param->replyopts.opt;
        if (ipc.opt->opt.srr)
            daddr = icmp_param->replyopts.opt.opt.faddr;
    }
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
    fl4.flowi4_proto = IPPROTO_ICMP;
    security_skb_classify_flow(skb, (struct flowi *)&fl4);
    rt = ip_route_output_key(net, &fl4);
    if (!IS_ERR(rt)) {
        if (icmpv4_xrlim_allow(net, rt, &fl4, icmp_param->data.icmph.type,
                               icmp_param->data.icmph.code))
            icmp_push_reply(icmp_param, &fl4, &ipc, &rt);
        ip_rt_put(rt);
    }
    icmp_xmit_unlock(sk);
}

} // extern "C"

namespace {

// The route of an error: to the sender, or to the first hop of the
// reversed source route.
struct rtable *icmp_route_lookup(struct net *net, struct flowi4 *fl4, struct sk_buff *skb_in,
                                 const struct iphdr *iph, __be32 saddr, u8 tos, int type,
                                 int code, struct icmp_bxm *param)
{
    *fl4 = {};
    fl4->daddr = param->replyopts.opt.opt.srr ? param->replyopts.opt.opt.faddr : iph->saddr;
    fl4->saddr = saddr;
    fl4->flowi4_tos = RT_TOS(tos);
    fl4->flowi4_proto = IPPROTO_ICMP;
    fl4->uli.icmpt.type = (u8)type;
    fl4->uli.icmpt.code = (u8)code;
    security_skb_classify_flow(skb_in, (struct flowi *)fl4);
    struct rtable *rt = __ip_route_output_key(net, fl4);
    if (IS_ERR(rt))
        return rt;
    struct rtable *plain = rt;
    rt = reinterpret_cast<struct rtable *>(xfrm_lookup(net, &rt->dst, flowi4_to_flowi(fl4), nullptr, 0));
    if (!IS_ERR(rt)) {
        if (rt != plain)
            return rt;
    } else if (PTR_ERR(rt) == -EPERM) {
        rt = nullptr;
    } else {
        return rt;
    }
    // The error may be allowed as a reply to the offending packet's flow.
    struct flowi4 fl4_dec;
    int err = xfrm_decode_session_reverse(skb_in, flowi4_to_flowi(&fl4_dec), AF_INET);
    struct rtable *rt2 = nullptr;
    if (!err) {
        if (inet_addr_type(net, fl4_dec.saddr) == RTN_LOCAL) {
            rt2 = __ip_route_output_key(net, &fl4_dec);
            if (IS_ERR(rt2))
                err = int(PTR_ERR(rt2));
        } else {
            // Not ours: the reversed flow is routed as input from the
            // device its source is reached by; the packet keeps its route.
            struct flowi4 fl4_2 = {};
            fl4_2.daddr = fl4_dec.saddr;
            rt2 = ip_route_output_key(net, &fl4_2);
            if (IS_ERR(rt2)) {
                err = int(PTR_ERR(rt2));
            } else {
                unsigned long orefdst = skb_in->_skb_refdst;
                skb_in->_skb_refdst = 0;
                err = ip_route_input(skb_in, fl4_dec.daddr, fl4_dec.saddr, RT_TOS(tos), rt2->dst.dev);
                dst_release(&rt2->dst);
                // A route found has its own reference: it is ours now.
                rt2 = err ? nullptr : skb_rtable(skb_in);
                if (err)
                    skb_dst_drop(skb_in);
                skb_in->_skb_refdst = orefdst;
                if (!err && !rt2)
                    err = -ENOENT;
            }
        }
    }
    if (!err) {
        rt2 = reinterpret_cast<struct rtable *>(
            xfrm_lookup(net, &rt2->dst, flowi4_to_flowi(&fl4_dec), nullptr, XFRM_LOOKUP_ICMP));
        if (!IS_ERR(rt2)) {
            if (rt)
                ip_rt_put(rt);
            *fl4 = fl4_dec;
            return rt2;
        }
        if (PTR_ERR(rt2) == -EPERM) {
            if (rt)
                ip_rt_put(rt);
            return rt2;
        }
        err = int(PTR_ERR(rt2));
    }
    return rt ? rt : reinterpret_cast<struct rtable *>(ERR_PTR(err));
}

} // namespace

extern "C" {

// The quoted IPv4 header of an error plus the 8 bytes behind it (the
// transport ports) readable, then raw sockets and the quoted protocol.
static void icmp_socket_deliver(struct sk_buff *skb, u32 info)
{
    const struct iphdr *iph = (const struct iphdr *)skb->data;
    int hlen = iph->ihl * 4;
    if (!pskb_may_pull(skb, (unsigned int)hlen + 8))
        return;
    iph = (const struct iphdr *)skb->data;
    int protocol = iph->protocol;
    raw_icmp_error(skb, protocol, info);
    rcu_read_lock();
    const struct net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, info);
    rcu_read_unlock();
}

static void icmp_unreach(struct sk_buff *skb)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    // The quoted header must be there, whole.
    if (!pskb_may_pull(skb, sizeof(struct iphdr)))
        goto out_err;
    {
        struct icmphdr *icmph = icmp_hdr(skb);
        const struct iphdr *iph = (const struct iphdr *)skb->data;
        if (iph->ihl < 5)
            goto out_err;
        u32 info = 0;
        if (icmph->type == ICMP_DEST_UNREACH) {
            switch (icmph->code & 15) {
            case ICMP_NET_UNREACH:
            case ICMP_HOST_UNREACH:
            case ICMP_PROT_UNREACH:
            case ICMP_PORT_UNREACH:
                break;
            case ICMP_FRAG_NEEDED:
                switch (net->ipv4.sysctl_ip_no_pmtu_disc) {
                case 0:
                    info = ntohs(icmph->un.frag.mtu);
                    break;
                case 2:
                    return;
                case 3: {
                    const struct net_protocol *p = rcu_dereference(inet_protos[iph->protocol]);
                    if (!p || !p->icmp_strict_tag_validation)
                        return;
                    info = ntohs(icmph->un.frag.mtu);
                    break;
                }
                default:
                    net_info_ratelimited("icmp: %pI4: fragmentation needed and DF set\n",
                                         &iph->daddr);
                    break;
                }
                break;
            case ICMP_SR_FAILED:
                net_info_ratelimited("icmp: %pI4: Source Route Failed\n", &iph->daddr);
                break;
            default:
                break;
            }
            if (icmph->code > NR_ICMP_UNREACH)
                return;
        } else if (icmph->type == ICMP_PARAMETERPROB) {
            info = ntohl(icmph->un.gateway) >> 24;
        }

        if (!net->ipv4.sysctl_icmp_ignore_bogus_error_responses &&
            inet_addr_type(net, iph->daddr) == RTN_BROADCAST) {
            net_warn_ratelimited("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a "
                                 "broadcast: %pI4 on %s\n",
                                 &ip_hdr(skb)->saddr, icmph->type, icmph->code, &iph->daddr,
                                 skb->dev->name);
            return;
        }
        icmp_socket_deliver(skb, info);
        return;
    }
out_err:
    ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
}

static void icmp_redirect(struct sk_buff *skb)
{
    if (skb->len < sizeof(struct iphdr)) {
        ICMP_INC_STATS_BH(dev_net(skb->dev), ICMP_MIB_INERRORS);
        return;
    }
    if (!pskb_may_pull(skb, sizeof(struct iphdr)))
        return;
    // A number in host order, as the other errors' MTU and pointer are:
    // programs read it so from the error record's info.
    icmp_socket_deliver(skb, ntohl(icmp_hdr(skb)->un.gateway));
}

} // extern "C"

namespace {

// A 57-byte echo payload with the configured cookie at offsets 20 and 50,
// each followed by the same key byte (24 and 54), is a SysRq request for
// that key; cookie 0 means off.
static void icmp_echo_sysrq(struct net *net, struct sk_buff *skb)
{
    int cookie = READ_ONCE(net->ipv4.sysctl_icmp_echo_sysrq);
    if (!cookie || skb->len != 57)
        return;
    __be32 want = htonl((u32)cookie), at20, at50;
    char key, key2;
    if (skb_copy_bits(skb, 20, &at20, 4) || skb_copy_bits(skb, 50, &at50, 4) ||
        skb_copy_bits(skb, 24, &key, 1) || skb_copy_bits(skb, 54, &key2, 1))
        return;
    if (at20 == want && at50 == want && key == key2)
        handle_sysrq(key);
}

} // namespace

extern "C" {

static void icmp_echo(struct sk_buff *skb)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    if (net->ipv4.sysctl_icmp_echo_ignore_all)
        return;
    struct icmp_bxm icmp_param;
    icmp_param.data.icmph = *icmp_hdr(skb);
    icmp_param.data.icmph.type = ICMP_ECHOREPLY;
    icmp_param.skb = skb;
    icmp_param.offset = 0;
    icmp_param.data_len = (int)skb->len;
    icmp_param.head_len = sizeof(struct icmphdr);
    icmp_param.replyopts.opt.opt.optlen = 0;
    icmp_reply(&icmp_param, skb);
    // After the answer: the key may stop or restart the machine.
    icmp_echo_sysrq(net, skb);
}

static void icmp_timestamp(struct sk_buff *skb)
{
    if (skb->len < 4) {
        ICMP_INC_STATS_BH(dev_net(skb_dst(skb)->dev), ICMP_MIB_INERRORS);
        return;
    }
    struct timespec tv;
    getnstimeofday(&tv);
    struct icmp_bxm icmp_param;
    __be32 now = htonl((u32)((tv.tv_sec % 86400) * MSEC_PER_SEC + tv.tv_nsec / NSEC_PER_MSEC));
    icmp_param.data.times[1] = now;
    icmp_param.data.times[2] = now;
    if (skb_copy_bits(skb, 0, &icmp_param.data.times[0], 4))
        return;
    icmp_param.data.icmph = *icmp_hdr(skb);
    icmp_param.data.icmph.type = ICMP_TIMESTAMPREPLY;
    icmp_param.data.icmph.code = 0;
    icmp_param.skb = skb;
    icmp_param.offset = 0;
    icmp_param.data_len = 0;
    icmp_param.head_len = sizeof(struct icmphdr) + 12;
    icmp_param.replyopts.opt.opt.optlen = 0;
    icmp_reply(&icmp_param, skb);
}

} // extern "C"

namespace {

bool icmp_checksum_ok(struct sk_buff *skb)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(skb->csum))
        return true;
    return !csum_fold(skb_checksum(skb, 0, (int)skb->len, 0));
}

} // namespace

extern "C" {

void icmp_out_count(struct net *net, unsigned char type)
{
    ICMPMSGOUT_INC_STATS(net, type);
    ICMP_INC_STATS(net, ICMP_MIB_OUTMSGS);
}

void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info)
{
    struct rtable *rt = skb_rtable(skb_in);
    if (!rt)
        return;
    struct net *net = dev_net(rt->dst.dev);

    // Only a whole header inside the buffer is quoted.
    const struct iphdr *iph = ip_hdr(skb_in);
    if ((u8 *)iph < skb_in->head ||
        skb_network_header(skb_in) + sizeof(struct iphdr) > skb_tail_pointer(skb_in))
        return;
    // Never about link-level broadcasts, broadcast or multicast routes, or
    // fragments past the first.
    if (skb_in->pkt_type != PACKET_HOST)
        return;
    if (rt->rt_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST))
        return;
    if (iph->frag_off & htons(IP_OFFSET))
        return;
    // No errors about errors.
    bool is_error = icmp_is_error(type);
    if (is_error && iph->protocol == IPPROTO_ICMP) {
        u8 inner_type;
        int at = (int)(skb_network_header(skb_in) - skb_in->data) + iph->ihl * 4 +
                 (int)offsetof(struct icmphdr, type);
        const u8 *itp = (const u8 *)skb_header_pointer(skb_in, at, 1, &inner_type);
        if (!itp || *itp > NR_ICMP_TYPES || icmp_pointers[*itp].error)
            return;
    }

    auto *icmp_param = (struct icmp_bxm *)kmalloc(sizeof(struct icmp_bxm), GFP_ATOMIC);
    if (!icmp_param)
        return;
    struct sock *sk = icmp_xmit_lock(net);
    if (!sk) {
        kfree(icmp_param);
        return;
    }

    __be32 saddr = iph->daddr;
    if (!(rt->rt_flags & ROUTE_F_LOCAL)) {
        struct net_device *dev = nullptr;
        rcu_read_lock();
        if (rt_is_input_route(rt) && net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr)
            dev = dev_get_by_index_rcu(net, rt->rt_iif ? rt->rt_iif : skb_in->skb_iif);
        saddr = dev ? inet_select_addr(dev, 0, RT_SCOPE_LINK) : 0;
        rcu_read_unlock();
    }

    u8 tos = is_error ? (u8)((iph->tos & IPTOS_TOS_MASK) | IPTOS_PREC_INTERNETCONTROL)
                      : iph->tos;
    struct flowi4 fl4;
    struct ipcm_cookie ipc = {};
    if (ip_options_echo(&icmp_param->replyopts.opt.opt, skb_in))
        goto out_unlock;

    icmp_param->data.icmph.type = (u8)type;
    icmp_param->data.icmph.code = (u8)code;
    icmp_param->data.icmph.un.gateway = info;
    icmp_param->data.icmph.checksum = 0;
    icmp_param->skb = skb_in;
    icmp_param->offset = skb_network_offset(skb_in);
    inet_sk(sk)->tos = tos;
    ipc.addr = iph->saddr;
    ipc.opt = &icmp_param->replyopts.opt;
    ipc.tos = -1;

    rt = icmp_route_lookup(net, &fl4, skb_in, iph, saddr, tos, type, code, icmp_param);
    if (IS_ERR(rt))
        goto out_unlock;
    if (icmpv4_xrlim_allow(net, rt, &fl4, type, code)) {
        // At most 576 bytes of IP datagram, whatever the path allows.
        int room = (int)dst_mtu(&rt->dst);
        if (room > 576)
            room = 576;
        room -= (int)sizeof(struct iphdr) + icmp_param->replyopts.opt.opt.optlen;
        room -= (int)sizeof(struct icmphdr);
        icmp_param->data_len = (int)skb_in->len - icmp_param->offset;
        if (icmp_param->data_len > room)
            icmp_param->data_len = room;
        icmp_param->head_len = sizeof(struct icmphdr);
        icmp_push_reply(icmp_param, &fl4, &ipc, &rt);
    }
    ip_rt_put(rt);
out_unlock:
    icmp_xmit_unlock(sk);
    kfree(icmp_param);
}
EXPORT_SYMBOL(icmp_send);

int icmp_rcv(struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    struct net *net = dev_net(rt->dst.dev);
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        // An error through a state that carries errors passes when the
        // policy allows its quoted packet in reverse.
        struct sec_path *sp = skb->sp;
        if (!sp || !sp->len || !(sp->xvec[sp->len - 1]->props.flags & XFRM_STATE_ICMP))
            goto drop;
        if (!pskb_may_pull(skb, sizeof(struct icmphdr) + sizeof(struct iphdr)))
            goto drop;
        int nh = skb_network_offset(skb);
        skb_set_network_header(skb, sizeof(struct icmphdr));
        if (!__xfrm_policy_check2(nullptr, XFRM_POLICY_IN, skb, AF_INET, 1))
            goto drop;
        skb_set_network_header(skb, nh);
    }
    ICMP_INC_STATS_BH(net, ICMP_MIB_INMSGS);

    if (!icmp_checksum_ok(skb)) {
        ICMP_INC_STATS_BH(net, ICMP_MIB_CSUMERRORS);
        goto error;
    }
    if (!pskb_pull(skb, sizeof(struct icmphdr)))
        goto error;
    {
        struct icmphdr *icmph = icmp_hdr(skb);
        ICMPMSGIN_INC_STATS_BH(net, icmph->type);
        if (icmph->type > NR_ICMP_TYPES)
            goto error;

        if (rt->rt_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST)) {
            // Broadcast echoes are the classic amplifier: off by default.
            if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
                net->ipv4.sysctl_icmp_echo_ignore_broadcasts)
                goto error;
            if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP &&
                icmph->type != ICMP_ADDRESS && icmph->type != ICMP_ADDRESSREPLY)
                goto error;
        }
        icmp_pointers[icmph->type].handler(skb);
    }
    kfree_skb(skb);
    return 0;
error:
    ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
drop:
    kfree_skb(skb);
    return 0;
}

void icmp_err(struct sk_buff *skb, u32 info)
{
    const struct iphdr *iph = (const struct iphdr *)skb->data;
    int offset = iph->ihl << 2;
    const struct icmphdr *icmph = (const struct icmphdr *)(skb->data + offset);
    int type = icmp_hdr(skb)->type;
    int code = icmp_hdr(skb)->code;
    struct net *net = dev_net(skb->dev);

    // Errors about requests of ping sockets; the kernel sends only replies.
    if (icmph->type != ICMP_ECHOREPLY) {
        ping_err(skb, offset, info);
        return;
    }
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        ipv4_update_pmtu(skb, net, info, 0, 0, IPPROTO_ICMP, 0);
    else if (type == ICMP_REDIRECT)
        ipv4_redirect(skb, net, 0, 0, IPPROTO_ICMP, 0);
}

} // extern "C"

// ---- Per-namespace sockets ------------------------------------------------------------------

extern "C" {

static void icmp_sk_exit(struct net *net)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        if (net->ipv4.icmp_sk[cpu])
            sk_release_kernel(net->ipv4.icmp_sk[cpu]);
    }
    kfree(net->ipv4.icmp_sk);
    net->ipv4.icmp_sk = nullptr;
}

static int icmp_sk_init(struct net *net)
{
    net->ipv4.icmp_sk = (struct sock **)kzalloc(nr_cpu_ids * sizeof(struct sock *), GFP_KERNEL);
    if (!net->ipv4.icmp_sk)
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct sock *sk;
        int err = inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_ICMP, net);
        if (err < 0) {
            icmp_sk_exit(net);
            return err;
        }
        net->ipv4.icmp_sk[cpu] = sk;
        // Room for two of the largest messages queued at once.
        sk->sk_sndbuf = 131840;
        sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
        inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
    }
    net->ipv4.sysctl_icmp_echo_ignore_all = 0;
    net->ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;
    net->ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
    net->ipv4.sysctl_icmp_ratelimit = 1 * HZ;
    net->ipv4.sysctl_icmp_ratemask = 0x1818;
    net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr = 0;
    net->ipv4.sysctl_icmp_echo_sysrq = 0;
    return 0;
}

} // extern "C"

namespace {

struct pernet_operations icmp_sk_ops = {
    .init = icmp_sk_init,
    .exit = icmp_sk_exit,
};

} // namespace

extern "C" int icmp_init(void)
{
    return register_pernet_subsys(&icmp_sk_ops);
}
