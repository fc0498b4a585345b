// IPv4's state entry of the transform framework: temporary selectors and
// properties of acquire states, the outer header fields the modes need,
// and the local error report.
#include <tovra/net/xfrm_glue.h>
#include <tovra/icmp.h>
#include <tovra/inet_sock.h>
#include <tovra/ip.h>
#include <tovra/route.h>
#include <tovra/string.h>

extern "C" {

// Supplies the IPv4 parts of transform states and publishes them, together with the input and
// output steps, in xfrm4_state_afinfo. A temporary state gets its selector from the flow and its
// endpoints from the template, with the flow's addresses filling the gaps. xfrm4_extract_header
// copies the IP header's fields into the control block, so that they outlast changes to the header
// itself.
static int xfrm4_init_flags(struct xfrm_state *x)
{
    if (xs_net(x)->ipv4.sysctl_ip_no_pmtu_disc)
        x->props.flags |= XFRM_STATE_NOPMTUDISC;
    return 0;
}

static void __xfrm4_init_tempsel(struct xfrm_selector *sel, const struct flowi *fl)
{
    const struct flowi4 *fl4 = &fl->u.ip4;
    sel->daddr.a4 = fl4->daddr;
    sel->saddr.a4 = fl4->saddr;
    sel->dport = xfrm_flowi_dport(fl, &fl4->uli);
    // Full port masks and /32 prefixes narrow the temporary selector to this single flow.
    sel->dport_mask = htons(0xffff);
    sel->sport = xfrm_flowi_sport(fl, &fl4->uli);
    sel->sport_mask = htons(0xffff);
    sel->family = AF_INET;
    sel->prefixlen_d = 32;
    sel->prefixlen_s = 32;
    sel->proto = fl4->flowi4_proto;
    sel->ifindex = fl4->flowi4_oif;
}

static void xfrm4_init_temprop(struct xfrm_state *x, const struct xfrm_tmpl *tmpl,
                        const xfrm_address_t *daddr, const xfrm_address_t *saddr)
{
    x->id = tmpl->id;
    // A template address of zero means that the endpoint is open, and the caller's address is
    // used; one that is set wins. The test has to follow the copy of the whole id.
    if (x->id.daddr.a4 == 0)
        x->id.daddr.a4 = daddr->a4;
    x->props.saddr = tmpl->saddr;
    if (x->props.saddr.a4 == 0)
        x->props.saddr.a4 = saddr->a4;
    x->props.mode = tmpl->mode;
    x->props.reqid = tmpl->reqid;
    x->props.family = AF_INET;
}


int xfrm4_extract_header(struct sk_buff *skb)
{
    const struct iphdr *iph = ip_hdr(skb);
    // ihl holds the fixed header alone and options are counted in optlen: a header of 6 words
    // gives 24 - 20 = 4. IPv4 has no flow label, so that field is zeroed.
    XFRM_MODE_SKB_CB(skb)->ihl = sizeof(*iph);
    XFRM_MODE_SKB_CB(skb)->id = iph->id;
    XFRM_MODE_SKB_CB(skb)->frag_off = iph->frag_off;
    XFRM_MODE_SKB_CB(skb)->tos = iph->tos;
    XFRM_MODE_SKB_CB(skb)->ttl = iph->ttl;
    XFRM_MODE_SKB_CB(skb)->optlen = u8(iph->ihl * 4 - sizeof(*iph));
    memset(XFRM_MODE_SKB_CB(skb)->flow_lbl, 0, sizeof(XFRM_MODE_SKB_CB(skb)->flow_lbl));
    return 0;
}

void xfrm4_local_error(struct sk_buff *skb, u32 mtu)
{
    // For an encapsulated packet the error names the inner destination, the one the sender
    // addressed. skb->sk must be set, as xfrm4_tunnel_check_size makes sure before it reports.
    const struct iphdr *hdr =
        skb->encapsulation ? reinterpret_cast<const struct iphdr *>(skb_inner_network_header(skb)) : ip_hdr(skb);
    ip_local_error(skb->sk, EMSGSIZE, hdr->daddr, inet_sk(skb->sk)->inet_dport, mtu);
}

struct xfrm_state_afinfo xfrm4_state_afinfo = {
    .family = AF_INET,
    .proto = IPPROTO_IPIP,
    .eth_proto = htons(ETH_P_IP),
    .owner = nullptr,
    .type_map = {},
    .mode_map = {},
    .init_flags = xfrm4_init_flags,
    .init_tempsel = __xfrm4_init_tempsel,
    .init_temprop = xfrm4_init_temprop,
    .tmpl_sort = nullptr,
    .state_sort = nullptr,
    .output = xfrm4_output,
    .output_finish = xfrm4_output_finish,
    .extract_input = xfrm4_extract_input,
    .extract_output = xfrm4_extract_output,
    .transport_finish = xfrm4_transport_finish,
    .local_error = xfrm4_local_error,
};

void xfrm4_state_init(void)
{
    xfrm_state_register_afinfo(&xfrm4_state_afinfo);
}

}  // extern "C"
