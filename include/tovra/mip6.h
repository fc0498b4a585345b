// Mobile IPv6 route optimisation as two IPv6 transform types (a Home
// Address destination option and a type-2 routing header), and the check
// raw IPv6 sockets make of Mobility Header packets.
#pragma once
#include <tovra/net/xfrm.h>
#include <tovra/spinlock.h>
#include <tovra/time.h>

struct sock;
struct sk_buff;

extern "C" {
extern const struct xfrm_type mip6_destopt_type;
extern const struct xfrm_type mip6_rthdr_type;

int mip6_destopt_init_state(struct xfrm_state *x);
void mip6_destopt_destroy(struct xfrm_state *x);
int mip6_destopt_input(struct xfrm_state *x, struct sk_buff *skb);
int mip6_destopt_output(struct xfrm_state *x, struct sk_buff *skb);
int mip6_destopt_reject(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl);
int mip6_destopt_offset(struct xfrm_state *x, struct sk_buff *skb, u8 **nexthdr);

int mip6_rthdr_init_state(struct xfrm_state *x);
void mip6_rthdr_destroy(struct xfrm_state *x);
int mip6_rthdr_input(struct xfrm_state *x, struct sk_buff *skb);
int mip6_rthdr_output(struct xfrm_state *x, struct sk_buff *skb);
int mip6_rthdr_offset(struct xfrm_state *x, struct sk_buff *skb, u8 **nexthdr);

// The last packet reported to the key managers, so that one refused
// packet seen again is not reported twice.
struct mip6_report_rate_limiter {
    spinlock_t lock;
    struct timeval stamp;
    int iif;
    struct in6_addr src;
    struct in6_addr dst;
};
extern struct mip6_report_rate_limiter mip6_report_rl;

// 0 accept, -1 drop (a parameter problem goes back for a malformed one).
int mip6_mh_filter(struct sock *sk, struct sk_buff *skb);

int mip6_init(void);
void mip6_fini(void);
}
