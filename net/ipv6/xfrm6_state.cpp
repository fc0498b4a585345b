// IPv6's state entry of the transform framework: temporary selectors and
// properties, the outer header fields the modes need, and the order in
// which nested states and templates are applied.
#include <tovra/net/xfrm_glue.h>
#include <tovra/ipv6.h>
#include <tovra/string.h>

extern "C" {

// Presents IPv6 states to the transform core through xfrm6_state_afinfo. A temporary state gets
// its selector from the flow in __xfrm6_init_tempsel and its identity and properties from a policy
// template in xfrm6_init_temprop. States and templates share one counting sort and differ only in
// the ranking function they hand it. xfrm6_extract_header saves the outer header's fields in the
// packet's control block, in terms that also fit IPv4.
static void __xfrm6_init_tempsel(struct xfrm_selector *sel, const struct flowi *fl)
{
    const struct flowi6 *fl6 = &fl->u.ip6;
    memcpy(&sel->daddr, &fl6->daddr, sizeof(sel->daddr));
    memcpy(&sel->saddr, &fl6->saddr, sizeof(sel->saddr));
    sel->dport = xfrm_flowi_dport(fl, &fl6->uli);
    sel->dport_mask = htons(0xffff);
    sel->sport = xfrm_flowi_sport(fl, &fl6->uli);
    sel->sport_mask = htons(0xffff);
    sel->family = AF_INET6;
    sel->prefixlen_d = 128;
    sel->prefixlen_s = 128;
    sel->proto = fl6->flowi6_proto;
    sel->ifindex = fl6->flowi6_oif;
}

static void xfrm6_init_temprop(struct xfrm_state *x, const struct xfrm_tmpl *tmpl,
                        const xfrm_address_t *daddr, const xfrm_address_t *saddr)
{
    x->id = tmpl->id;
    // A template may leave an endpoint unspecified; the caller's address then takes its place. The
    // test reads the copied id, so the copy has to come first.
    if (xfrm_addr_any(&x->id.daddr, AF_INET6))
        memcpy(&x->id.daddr, daddr, sizeof(x->sel.daddr));
    memcpy(&x->props.saddr, &tmpl->saddr, sizeof(x->props.saddr));
    if (xfrm_addr_any(&x->props.saddr, AF_INET6))
        memcpy(&x->props.saddr, saddr, sizeof(x->props.saddr));
    x->props.mode = tmpl->mode;
    x->props.reqid = tmpl->reqid;
    x->props.family = AF_INET6;
}

}  // extern "C"

namespace {

// A stable counting sort of n entries by class 1 .. maxclass - 1, lower
// first; each source entry is cleared as it moves.
template <typename T>
int __xfrm6_sort(T **dst, T **src, int n, int (*classify)(T *), int maxclass)
{
    // Classes index this array directly, so maxclass may be at most XFRM_MAX_DEPTH + 1.
    int count[XFRM_MAX_DEPTH + 1] = {};
    int cls[XFRM_MAX_DEPTH];
    if (n > XFRM_MAX_DEPTH)
        return -EINVAL;
    for (int i = 0; i < n; i++) {
        cls[i] = classify(src[i]);
        count[cls[i]]++;
    }
    // Afterwards count[c] is where class c ends. Classes 4, 1, 3, 1 give the ends 2, 3 and 4 for
    // classes 1, 3 and 4; filling from the back sends them to dst[3], dst[0], dst[2] and dst[1],
    // so the two of class 1 keep their order.
    for (int c = 2; c < maxclass; c++)
        count[c] += count[c - 1];
    for (int i = n - 1; i >= 0; i--) {
        dst[--count[cls[i]]] = src[i];
        src[i] = nullptr;
    }
    return 0;
}

}  // namespace

extern "C" {

// Transport-mode AH ranks after the Mobile-IPv6 modes, not with the other transport states, so
// that it can authenticate the headers they add.
static int __xfrm6_state_sort_cmp(struct xfrm_state *v)
{
    switch (v->props.mode) {
    case XFRM_MODE_TRANSPORT:
        return v->id.proto != IPPROTO_AH ? 1 : 3;
    case XFRM_MODE_ROUTEOPTIMIZATION:
    case XFRM_MODE_IN_TRIGGER:
        return 2;
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET:
        return 4;
    }
    return 5;
}

// AH is not set apart here: all transport templates share class 1 and keep their given order.
static int __xfrm6_tmpl_sort_cmp(struct xfrm_tmpl *v)
{
    switch (v->mode) {
    case XFRM_MODE_TRANSPORT:
        return 1;
    case XFRM_MODE_ROUTEOPTIMIZATION:
    case XFRM_MODE_IN_TRIGGER:
        return 2;
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET:
        return 3;
    }
    return 4;
}

static int __xfrm6_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n)
{
    return __xfrm6_sort(dst, src, n, __xfrm6_state_sort_cmp, 6);
}

static int __xfrm6_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n)
{
    return __xfrm6_sort(dst, src, n, __xfrm6_tmpl_sort_cmp, 5);
}

int xfrm6_extract_header(struct sk_buff *skb)
{
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    const u8 *w = reinterpret_cast<const u8 *>(iph);
    XFRM_MODE_SKB_CB(skb)->ihl = sizeof(*iph);
    XFRM_MODE_SKB_CB(skb)->id = 0;
    XFRM_MODE_SKB_CB(skb)->frag_off = htons(IP_DF);
    // The traffic class straddles two bytes. For 0x6B 0x81 the cast drops the version, leaving
    // 0xB0, and 0x08 joins it to make 0xB8.
    XFRM_MODE_SKB_CB(skb)->tos = u8((w[0] << 4) | (w[1] >> 4));
    XFRM_MODE_SKB_CB(skb)->ttl = iph->hop_limit;
    XFRM_MODE_SKB_CB(skb)->optlen = 0;
    // The top four bits of the first byte copied are still traffic class; the label is the lower
    // 20 bits.
    memcpy(XFRM_MODE_SKB_CB(skb)->flow_lbl, w + 1, 3);
    return 0;
}

struct xfrm_state_afinfo xfrm6_state_afinfo = {
    .family = AF_INET6,
    .proto = IPPROTO_IPV6,
    .eth_proto = htons(ETH_P_IPV6),
    .owner = nullptr,
    .type_map = {},
    .mode_map = {},
    .init_flags = nullptr,
    .init_tempsel = __xfrm6_init_tempsel,
    .init_temprop = xfrm6_init_temprop,
    .tmpl_sort = __xfrm6_tmpl_sort,
    .state_sort = __xfrm6_state_sort,
    .output = xfrm6_output,
    .output_finish = xfrm6_output_finish,
    .extract_input = xfrm6_extract_input,
    .extract_output = xfrm6_extract_output,
    .transport_finish = xfrm6_transport_finish,
    .local_error = xfrm6_local_error,
};

int xfrm6_state_init(void)
{
    return xfrm_state_register_afinfo(&xfrm6_state_afinfo);
}

void xfrm6_state_fini(void)
{
    xfrm_state_unregister_afinfo(&xfrm6_state_afinfo);
}

}  // extern "C"
