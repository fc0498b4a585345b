// The test image's key manager: it answers acquires (or refuses them),
// counts the expiry and migration events the framework sends, and compiles
// per-socket policies from a small message format of its own.
#pragma once
#include <tovra/net/xfrm.h>

// The socket-option message: a header, then nr templates, nothing more.
struct testkm_policy_msg {
    u8 dir;                             // XFRM_POLICY_IN or XFRM_POLICY_OUT
    u8 action;
    u8 nr;                              // templates that follow
    u8 type;
    u32 priority;
    struct xfrm_selector sel;
    struct xfrm_mark mark;
    struct xfrm_tmpl tmpl[];
};
static_assert(sizeof(struct testkm_policy_msg) == 72);

struct testkm_events {
    atomic_t acquires;                  // acquire calls
    atomic_t state_soft, state_hard;    // XFRM_MSG_EXPIRE events
    atomic_t pol_soft, pol_hard;        // XFRM_MSG_POLEXPIRE events
    atomic_t migrates;
    u32 last_seq;                       // sequence number given to the last acquire
    struct xfrm_state *last_acq;        // not referenced: compare only
};

// Registers the manager with zeroed counters; acquires are accepted while
// accept is set. Unregister before the case ends.
void testkm_register(bool accept);
void testkm_unregister(void);
struct testkm_events *testkm_events(void);
// Waits (generous guard) for an atomic counter to reach n.
bool testkm_wait(atomic_t *v, int n, unsigned int seconds);
// The policy the message describes, or null with the error in *dir.
struct xfrm_policy *testkm_compile(struct sock *sk, const u8 *data, int len, int *dir);
