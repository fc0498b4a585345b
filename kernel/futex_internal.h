#pragma once
// Futex internals that the tests reach.
struct futex_pi_state;

namespace futex_detail {
// Tests only: called when the last reference to a PI state goes while it
// still has an owner, before the state leaves the owner's list.
extern void (*pi_state_last_ref_hook)(struct futex_pi_state *ps);
}
