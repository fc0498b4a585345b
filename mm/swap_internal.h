#pragma once
// Shared between the swap slot code and its tests.
#include <tovra/swap.h>

namespace swap_detail {

// Tests only: the next time the task named looks an entry up, it calls fn
// with the entry once, then the point clears itself.
struct pause_point {
    struct task_struct *task;
    void (*fn)(swp_entry_t entry);
};
// Before the area's lock is taken (no lock held).
extern pause_point info_get_unlocked;
// With the area's lock held, before the entry is checked.
extern pause_point info_get_locked;

} // namespace swap_detail
