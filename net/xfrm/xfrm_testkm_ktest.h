// The test image's key manager: it answers acquires (or refuses them),
// counts the expiry, migration and report events the framework sends, compiles
// per-socket policies, and takes associations and policies from user space
// through /dev/xfrm_testkm (uapi/tovra/xfrm_testkm.h).
#pragma once
#include <tovra/net/xfrm.h>
#include <uapi/tovra/xfrm_testkm.h>

struct testkm_events {
    atomic_t acquires;                  // acquire calls
    atomic_t state_soft, state_hard;    // XFRM_MSG_EXPIRE events
    atomic_t pol_soft, pol_hard;        // XFRM_MSG_POLEXPIRE events
    atomic_t migrates;
    atomic_t reports;                   // km_report calls, the last one's arguments below
    u8 report_proto;
    struct xfrm_selector report_sel;
    bool report_has_addr;
    xfrm_address_t report_addr;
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
