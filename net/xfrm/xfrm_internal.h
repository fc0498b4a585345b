#pragma once
// Helpers the transform framework's own files share; not for other subsystems.
#include <tovra/net/xfrm.h>
#include <tovra/socket.h>
#include <tovra/sched.h>
#include <tovra/netdevice.h>
#include <tovra/pause_point.h>

// Seconds between repeated soft-expiry reports of a policy.
#define XFRM_KM_TIMEOUT 30

// Tests only: called by a policy's lifetime timer once it has found the
// policy alive, with the policy's lock held.
extern void (*xfrm_policy_timer_alive_hook)(struct xfrm_policy *xp);

namespace xfrm_detail {
// Tests only: reached by a receiving task after the type's input, while
// the state's lock is not held.
extern pause_point_of<struct xfrm_state *> input_unlocked_pause;
}

namespace xfrm {
unsigned int addr_hash(const xfrm_address_t *d, const xfrm_address_t *s, unsigned short family);
// Design names: C names, called through this namespace.
extern "C" {
struct hlist_head *policy_hash_bysel(struct net *net, const struct xfrm_selector *sel,
                                     unsigned short family, int dir);
struct hlist_head *policy_hash_direct(struct net *net, const xfrm_address_t *daddr,
                                      const xfrm_address_t *saddr, unsigned short family,
                                      int dir);
}
bool sec_ctx_match(const struct xfrm_sec_ctx *a, const struct xfrm_sec_ctx *b);
bool selector_valid(const struct xfrm_selector *sel);
}

extern "C" {
// Registered key managers in registration order: RCU readers, changed under
// xfrm_km_lock.
extern struct list_head xfrm_km_list;
}

#define IPSEC_PROTO_ANY 255
#define IPSEC_ULPROTO_ANY 255

namespace xfrm {
extern "C" {
struct hlist_head *state_bydst(struct net *net, const xfrm_address_t *daddr,
                               const xfrm_address_t *saddr, u32 reqid, unsigned short family);
struct hlist_head *state_bysrc(struct net *net, const xfrm_address_t *daddr,
                               const xfrm_address_t *saddr, unsigned short family);
struct hlist_head *state_byspi(struct net *net, const xfrm_address_t *daddr, __be32 spi,
                               u8 proto, unsigned short family);
// Schedules the tables' growth when a state just linked collided in a
// destination chain and the tables are due to grow.
void xfrm_hash_grow_check(struct net *net, bool have_hash_collision);
}
void start_mtimer(struct xfrm_state *x, long secs);
// Links x into state_all and its chains; state lock held.
void state_link(struct net *net, struct xfrm_state *x, struct hlist_head *dst_chain);
extern "C" {
// With a reference, or null; state lock held.
struct xfrm_state *__xfrm_state_lookup(struct net *net, u32 mark, const xfrm_address_t *daddr,
                                       __be32 spi, u8 proto, unsigned short family);
struct xfrm_state *__xfrm_state_locate(struct xfrm_state *x, bool use_spi,
                                       unsigned short family);
struct xfrm_state *__xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq);
struct xfrm_state *__find_acq_core(struct net *net, const struct xfrm_mark *m,
                                   unsigned short family, u8 mode, u32 reqid, u8 proto,
                                   const xfrm_address_t *daddr, const xfrm_address_t *saddr,
                                   int create);
}
}
