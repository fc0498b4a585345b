#pragma once
// Shared between the swap slot code, the LRU lists and their tests.
#include <tovra/swap.h>
#include <tovra/pause_point.h>

namespace swap_detail {

// Tests only: the next time the task named looks an entry up, it calls fn
// with the entry once, then the point clears itself.
using pause_point = pause_point_of<swp_entry_t>;
// Before the area's lock is taken (no lock held).
extern pause_point info_get_unlocked;
// With the area's lock held, before the entry is checked.
extern pause_point info_get_locked;
// In swapoff's pass, the slot's page unlocked: a walk over the spaces left
// the slot's count as it was, and one of them was being torn down.
extern pause_point unuse_waits_for_teardown;

} // namespace swap_detail

namespace lru_detail {

// Tests only: reached by the task named in vm.scan_unevictable_pages's
// handler once the value was read or written, before it returns.
extern pause_point_of<> scan_unevictable_handled;

} // namespace lru_detail
