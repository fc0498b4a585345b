#pragma once
// The IPv4 and IPv6 ends of the transform framework: receive entry points,
// output steps, the families' operations the modes call, and the policy
// checks the protocols apply to every packet they accept or forward.
#include <tovra/net/xfrm.h>
#include <tovra/slab.h>

struct ctl_table_header;

extern "C" {
// ---- IPv4 ----
int xfrm4_rcv(struct sk_buff *skb);
int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb);
int xfrm4_transport_finish(struct sk_buff *skb, int async);
int xfrm4_extract_header(struct sk_buff *skb);
int xfrm4_extract_input(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_extract_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_prepare_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm4_output(struct sk_buff *skb);
int xfrm4_output_finish(struct sk_buff *skb);
void xfrm4_local_error(struct sk_buff *skb, u32 mtu);
void xfrm4_state_init(void);
void xfrm4_policy_init(void);
extern struct xfrm_policy_afinfo xfrm4_policy_afinfo;
extern struct xfrm_state_afinfo xfrm4_state_afinfo;
extern struct dst_ops xfrm4_dst_ops;

// ---- IPv6 ----
int xfrm6_rcv(struct sk_buff *skb);
int xfrm6_rcv_spi(struct sk_buff *skb, int nexthdr, __be32 spi);
int xfrm6_input_addr(struct sk_buff *skb, xfrm_address_t *daddr, xfrm_address_t *saddr, u8 proto);
int xfrm6_transport_finish(struct sk_buff *skb, int async);
int xfrm6_extract_header(struct sk_buff *skb);
int xfrm6_extract_input(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_extract_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_prepare_output(struct xfrm_state *x, struct sk_buff *skb);
int xfrm6_output(struct sk_buff *skb);
int xfrm6_output_finish(struct sk_buff *skb);
int xfrm6_find_1stfragopt(struct xfrm_state *x, struct sk_buff *skb, u8 **prevhdr);
void xfrm6_local_error(struct sk_buff *skb, u32 mtu);
void xfrm6_local_rxpmtu(struct sk_buff *skb, u32 mtu);
int xfrm6_state_init(void);
void xfrm6_state_fini(void);
int xfrm6_policy_init(void);
void xfrm6_policy_fini(void);
extern struct xfrm_policy_afinfo xfrm6_policy_afinfo;
extern struct xfrm_state_afinfo xfrm6_state_afinfo;
extern struct dst_ops xfrm6_dst_ops;

// ---- framework pieces the families call ----
int xfrm_output2(struct sk_buff *skb);

// The three replay windows: 32-bit legacy, bitmap, extended numbers.
extern const struct xfrm_replay xfrm_replay_legacy;
extern const struct xfrm_replay xfrm_replay_bmp;
extern const struct xfrm_replay xfrm_replay_esn;
}

// The inner protocol number of an address family: 4 for IPv4, 41 for IPv6.
static inline int xfrm_af2proto(unsigned int family)
{
    switch (family) {
    case 2:
        return 4;
    case 10:
        return 41;
    }
    return 0;
}

// The port (or type, code, key half) a selector compares for a flow.
static inline __be16 xfrm_flowi_sport(const struct flowi *fl, const union flowi_uli *uli)
{
    switch (fl->flowi_proto) {
    case 6:
    case 17:
    case 136:
    case 132:
    case 33:
        return uli->ports.sport;
    case 1:
    case 58:
        return htons(uli->icmpt.type);
    case 135:
        return htons(uli->mht.type);
    case 47:
        return htons(ntohl(uli->gre_key) >> 16);
    }
    return 0;
}

static inline __be16 xfrm_flowi_dport(const struct flowi *fl, const union flowi_uli *uli)
{
    switch (fl->flowi_proto) {
    case 6:
    case 17:
    case 136:
    case 132:
    case 33:
        return uli->ports.dport;
    case 1:
    case 58:
        return htons(uli->icmpt.code);
    case 47:
        return htons(ntohl(uli->gre_key) & 0xffff);
    }
    return 0;
}

// ---- the policy checks' fast paths ----

// The namespace a received packet is checked in: its socket's, else its
// device's (or its route's: a packet queued by a socket may have lost its
// device).
static inline struct net *xfrm_skb_net(const struct sock *sk, const struct sk_buff *skb)
{
    if (sk)
        return sock_net(sk);
    if (skb->dev)
        return dev_net(skb->dev);
    if (skb_dst(skb) && skb_dst(skb)->dev)
        return dev_net(skb_dst(skb)->dev);
    return &init_net;
}

static inline int __xfrm_policy_check2(struct sock *sk, int dir, struct sk_buff *skb,
                                       unsigned int family, int reverse)
{
    struct net *net = xfrm_skb_net(sk, skb);
    int ndir = dir | (reverse ? XFRM_POLICY_MASK + 1 : 0);
    if (sk && sk->sk_policy[XFRM_POLICY_IN])
        return __xfrm_policy_check(sk, ndir, skb, u16(family));
    return (!net->xfrm.policy_count[dir] && !skb->sp) ||
           (skb_dst(skb) && (skb_dst(skb)->flags & DST_NOPOLICY)) ||
           __xfrm_policy_check(sk, ndir, skb, u16(family));
}

static inline int xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb,
                                    unsigned short family)
{
    return __xfrm_policy_check2(sk, dir, skb, family, 0);
}

static inline int xfrm4_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
    return xfrm_policy_check(sk, dir, skb, 2);
}

static inline int xfrm6_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
    return xfrm_policy_check(sk, dir, skb, 10);
}

static inline int xfrm6_policy_check_reverse(struct sock *sk, int dir, struct sk_buff *skb)
{
    return __xfrm_policy_check2(sk, dir, skb, 10, 1);
}

static inline int xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family)
{
    return __xfrm_decode_session(skb, fl, family, 0);
}

static inline int xfrm_decode_session_reverse(struct sk_buff *skb, struct flowi *fl,
                                              unsigned int family)
{
    return __xfrm_decode_session(skb, fl, family, 1);
}

static inline int xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
    struct net *net = dev_net(skb->dev);
    return !net->xfrm.policy_count[XFRM_POLICY_OUT] ||
           (skb_dst(skb)->flags & DST_NOXFRM) || __xfrm_route_forward(skb, family);
}

static inline int xfrm4_route_forward(struct sk_buff *skb)
{
    return xfrm_route_forward(skb, 2);
}

static inline int xfrm6_route_forward(struct sk_buff *skb)
{
    return xfrm_route_forward(skb, 10);
}

// What every bundle element holds: its policies, plain route, state and
// the copy of the flow or selector it was built for.
static inline void xfrm_dst_destroy(struct xfrm_dst *xdst)
{
    xfrm_pols_put(xdst->pols, xdst->num_pols);
    dst_release(xdst->route);
    if (xdst->u.dst.xfrm)
        xfrm_state_put(xdst->u.dst.xfrm);
    kfree(xdst->origin);
    kfree(xdst->partner);
}
