// Mobile IPv6 route optimisation: the Home Address destination option and
// the type-2 routing header as IPv6 transform types (their states carry no
// SPI and use the route-optimisation mode), and the check of Mobility
// Header packets before raw IPv6 sockets see them.
#include <tovra/mip6.h>
#include <tovra/net/xfrm_glue.h>
#include <tovra/ipv6.h>
#include <tovra/icmpv6.h>
#include <tovra/rawv6.h>
#include <tovra/skbuff.h>
#include <tovra/ktime.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/net_utils.h>
#include <tovra/string.h>
#include <uapi/tovra/ipv6.h>
#include <uapi/tovra/icmpv6.h>

namespace {

constexpr int MIP6_HEADER_LEN = 24;
constexpr u8 MH_NO_NEXT_HEADER = 59;

// Mobility Header message types and the least header length each needs.
constexpr int mh_min_len(u8 type)
{
    switch (type) {
    case 1: case 2: case 5: case 6:     // test inits, binding update and acknowledgement
        return 1;
    case 3: case 4: case 7:             // home and care-of test, binding error
        return 2;
    }
    return 0;
}

// The destination-options header that carries a Home Address option.
struct hao_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 padn[4];
    struct ipv6_destopt_hao hao;
} __attribute__((packed));
static_assert(sizeof(hao_hdr) == MIP6_HEADER_LEN);

void mip6_param_prob(struct sk_buff *skb, int pos)
{
    icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, (u32)pos);
}

int check_init(struct xfrm_state *x, const char *fn)
{
    if (x->id.spi) {
        pr_info("mip6: %s: spi is not 0: %u\n", fn, x->id.spi);
        return -EINVAL;
    }
    if (x->props.mode != XFRM_MODE_ROUTEOPTIMIZATION) {
        pr_info("mip6: %s: state's mode is not %u: %u\n", fn, XFRM_MODE_ROUTEOPTIMIZATION,
                x->props.mode);
        return -EINVAL;
    }
    x->props.header_len = MIP6_HEADER_LEN;
    return 0;
}

// Where the new header goes for either type (routing: it follows a routing
// header of type 0 but precedes any other). Never reads past the packet.
int hdr_offset(struct sk_buff *skb, u8 **nexthdr, bool rthdr)
{
    unsigned offset = sizeof(struct ipv6hdr);
    unsigned packet_len = (unsigned)(skb_tail_pointer(skb) - skb_network_header(skb));
    u8 *nh = skb_network_header(skb);
    bool found_rhdr = false;

    *nexthdr = &ipv6_hdr(skb)->nexthdr;
    while (offset + 1 <= packet_len) {
        u8 *hdr = nh + offset;
        switch (**nexthdr) {
        case NEXTHDR_HOP:
            break;
        case NEXTHDR_ROUTING:
            if (rthdr && offset + 3 <= packet_len && hdr[2] != 0)
                return (int)offset;
            found_rhdr = true;
            break;
        case NEXTHDR_DEST:
            if (ipv6_find_tlv(skb, (int)offset, IPV6_TLV_HAO) >= 0) {
                if (!rthdr && net_msg_warn)
                    net_warn_ratelimited("mip6: hao exists already, override\n");
                return (int)offset;
            }
            if (found_rhdr)
                return (int)offset;
            break;
        default:
            return (int)offset;
        }
        if (offset + 2 > packet_len)
            return (int)offset;
        offset += (hdr[1] + 1u) * 8;
        *nexthdr = hdr;
    }
    return (int)offset;
}

// The care-of address of a state, compared under its lock; true when it
// is any (or unset) or equal to addr.
bool coaddr_matches(struct xfrm_state *x, const struct in6_addr *addr)
{
    spin_guard g(&x->lock);
    return !x->coaddr || xfrm_addr_any(x->coaddr, AF_INET6) ||
           !memcmp(x->coaddr->a6, addr, sizeof(*addr));
}

} // namespace

extern "C" {

struct mip6_report_rate_limiter mip6_report_rl = {
    .lock = __SPIN_LOCK_UNLOCKED(mip6_report_rl.lock),
};

int mip6_destopt_init_state(struct xfrm_state *x)
{
    return check_init(x, __func__);
}

void mip6_destopt_destroy(struct xfrm_state *) {}

int mip6_destopt_input(struct xfrm_state *x, struct sk_buff *skb)
{
    int nexthdr = skb->data[0];
    return coaddr_matches(x, &ipv6_hdr(skb)->saddr) ? nexthdr : -ENOENT;
}

int mip6_destopt_output(struct xfrm_state *x, struct sk_buff *skb)
{
    // Without a care-of address the source would be replaced by nothing.
    if (!x->coaddr)
        return -EINVAL;
    __skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
    struct ipv6hdr *iph = ipv6_hdr(skb);
    u8 *prevhdr = skb_mac_header(skb);
    auto *dstopt = (struct hao_hdr *)skb_transport_header(skb);
    dstopt->nexthdr = *prevhdr;
    *prevhdr = NEXTHDR_DEST;
    dstopt->padn[0] = IPV6_TLV_PADN;
    dstopt->padn[1] = 2;
    dstopt->padn[2] = dstopt->padn[3] = 0;
    dstopt->hao.type = IPV6_TLV_HAO;
    dstopt->hao.length = sizeof(dstopt->hao.addr);
    memcpy(&dstopt->hao.addr, &iph->saddr, sizeof(iph->saddr));
    {
        spin_guard g(&x->lock);
        memcpy(&iph->saddr, x->coaddr->a6, sizeof(iph->saddr));
    }
    dstopt->hdrlen = (u8)(x->props.header_len / 8 - 1);
    WARN_ON((dstopt->hdrlen + 1) * 8 != x->props.header_len);
    return 0;
}

int mip6_destopt_reject(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl)
{
    struct net *net = xs_net(x);
    if (fl->flowi_proto == NEXTHDR_MOBILITY && fl->u.ip6.uli.mht.type <= 7)
        return 0;

    struct inet6_skb_parm *opt = IP6CB(skb);
    struct ipv6hdr *iph = ipv6_hdr(skb);
    xfrm_address_t home = {};
    bool have_home = false;
    if (opt->dsthao) {
        int off = ipv6_find_tlv(skb, opt->dsthao, IPV6_TLV_HAO);
        if (off >= 0) {
            auto *hao = (const struct ipv6_destopt_hao *)(skb_network_header(skb) + off);
            memcpy(home.a6, &hao->addr, sizeof(home.a6));
            have_home = true;
        }
    }
    const struct in6_addr *src = have_home ? (const struct in6_addr *)home.a6 : &iph->saddr;
    struct timeval stamp = ktime_to_timeval(skb->tstamp);
    {
        spin_guard_bh g(&mip6_report_rl.lock);
        auto &rl = mip6_report_rl;
        if (rl.stamp.tv_sec == stamp.tv_sec && rl.stamp.tv_usec == stamp.tv_usec &&
            rl.iif == fl->flowi_iif && ipv6_addr_equal(&rl.src, src) &&
            ipv6_addr_equal(&rl.dst, &iph->daddr))
            return 0;
        rl.stamp = stamp;
        rl.iif = fl->flowi_iif;
        rl.src = *src;
        rl.dst = iph->daddr;
    }

    struct xfrm_selector sel = {};
    memcpy(sel.daddr.a6, &iph->daddr, sizeof(sel.daddr.a6));
    memcpy(sel.saddr.a6, &iph->saddr, sizeof(sel.saddr.a6));
    sel.prefixlen_d = 128;
    sel.prefixlen_s = 128;
    sel.family = AF_INET6;
    sel.proto = fl->flowi_proto;
    sel.dport = xfrm_flowi_dport(fl, &fl->u.ip6.uli);
    if (sel.dport)
        sel.dport_mask = htons(~0);
    sel.sport = xfrm_flowi_sport(fl, &fl->u.ip6.uli);
    if (sel.sport)
        sel.sport_mask = htons(~0);
    sel.ifindex = fl->flowi_oif;
    return km_report(net, IPPROTO_DSTOPTS, &sel, have_home ? &home : nullptr);
}

int mip6_destopt_offset(struct xfrm_state *, struct sk_buff *skb, u8 **nexthdr)
{
    return hdr_offset(skb, nexthdr, false);
}

int mip6_rthdr_init_state(struct xfrm_state *x)
{
    return check_init(x, __func__);
}

void mip6_rthdr_destroy(struct xfrm_state *) {}

int mip6_rthdr_input(struct xfrm_state *x, struct sk_buff *skb)
{
    int nexthdr = skb->data[0];
    return coaddr_matches(x, &ipv6_hdr(skb)->daddr) ? nexthdr : -ENOENT;
}

int mip6_rthdr_output(struct xfrm_state *x, struct sk_buff *skb)
{
    if (!x->coaddr)
        return -EINVAL;
    __skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
    struct ipv6hdr *iph = ipv6_hdr(skb);
    u8 *prevhdr = skb_mac_header(skb);
    auto *rt2 = (struct rt2_hdr *)skb_transport_header(skb);
    rt2->rt_hdr.nexthdr = *prevhdr;
    *prevhdr = NEXTHDR_ROUTING;
    rt2->rt_hdr.hdrlen = (u8)(x->props.header_len / 8 - 1);
    WARN_ON(rt2->rt_hdr.hdrlen != 2);
    rt2->rt_hdr.type = IPV6_SRCRT_TYPE_2;
    rt2->rt_hdr.segments_left = 1;
    rt2->reserved = 0;
    memcpy(&rt2->addr, &iph->daddr, sizeof(rt2->addr));
    spin_guard g(&x->lock);
    memcpy(&iph->daddr, x->coaddr->a6, sizeof(iph->daddr));
    return 0;
}

int mip6_rthdr_offset(struct xfrm_state *, struct sk_buff *skb, u8 **nexthdr)
{
    return hdr_offset(skb, nexthdr, true);
}

const struct xfrm_type mip6_destopt_type = {
    .description = "MIP6DESTOPT",
    .owner = nullptr,
    .proto = IPPROTO_DSTOPTS,
    .flags = XFRM_TYPE_NON_FRAGMENT | XFRM_TYPE_LOCAL_COADDR,
    .init_state = mip6_destopt_init_state,
    .destructor = mip6_destopt_destroy,
    .input = mip6_destopt_input,
    .output = mip6_destopt_output,
    .reject = mip6_destopt_reject,
    .hdr_offset = mip6_destopt_offset,
    .get_mtu = nullptr,
};

const struct xfrm_type mip6_rthdr_type = {
    .description = "MIP6RT",
    .owner = nullptr,
    .proto = IPPROTO_ROUTING,
    .flags = XFRM_TYPE_NON_FRAGMENT | XFRM_TYPE_REMOTE_COADDR,
    .init_state = mip6_rthdr_init_state,
    .destructor = mip6_rthdr_destroy,
    .input = mip6_rthdr_input,
    .output = mip6_rthdr_output,
    .reject = nullptr,
    .hdr_offset = mip6_rthdr_offset,
    .get_mtu = nullptr,
};

int mip6_mh_filter(struct sock *, struct sk_buff *skb)
{
    u8 buf[6];
    int off = skb_transport_offset(skb);
    auto *mh = (const u8 *)skb_header_pointer(skb, off, sizeof(buf), buf);
    if (!mh)
        return -1;
    // mh[0] payload protocol, mh[1] header length, mh[2] message type
    if ((mh[1] + 1) * 8 > (int)skb->len - off)
        return -1;
    int need = mh_min_len(mh[2]);
    if (mh[1] < need) {
        if (net_msg_warn)
            net_dbg_ratelimited("mip6: MH message too short: %d vs >=%d\n", mh[1], need);
        mip6_param_prob(skb, off - skb_network_offset(skb) + 1);
        return -1;
    }
    if (mh[0] != MH_NO_NEXT_HEADER) {
        if (net_msg_warn)
            net_dbg_ratelimited("mip6: MH invalid payload proto = %d\n", mh[0]);
        mip6_param_prob(skb, off - skb_network_offset(skb));
        return -1;
    }
    return 0;
}

int mip6_init(void)
{
    pr_info("mip6: Mobile IPv6\n");
    if (xfrm_register_type(&mip6_destopt_type, AF_INET6) < 0) {
        pr_info("mip6: %s: can't add xfrm type(destopt)\n", __func__);
        return -EAGAIN;
    }
    if (xfrm_register_type(&mip6_rthdr_type, AF_INET6) < 0) {
        pr_info("mip6: %s: can't add xfrm type(rthdr)\n", __func__);
        xfrm_unregister_type(&mip6_destopt_type, AF_INET6);
        return -EAGAIN;
    }
    if (rawv6_mh_filter_register(mip6_mh_filter) < 0) {
        pr_info("mip6: %s: can't add rawv6 mh filter\n", __func__);
        xfrm_unregister_type(&mip6_rthdr_type, AF_INET6);
        xfrm_unregister_type(&mip6_destopt_type, AF_INET6);
        return -EAGAIN;
    }
    return 0;
}

void mip6_fini(void)
{
    if (rawv6_mh_filter_unregister(mip6_mh_filter) < 0)
        pr_info("mip6: %s: can't remove rawv6 mh filter\n", __func__);
    if (xfrm_unregister_type(&mip6_rthdr_type, AF_INET6) < 0)
        pr_info("mip6: %s: can't remove xfrm type(rthdr)\n", __func__);
    if (xfrm_unregister_type(&mip6_destopt_type, AF_INET6) < 0)
        pr_info("mip6: %s: can't remove xfrm type(destopt)\n", __func__);
}

} // extern "C"

device_initcall(mip6_init);
