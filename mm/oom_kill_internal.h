#pragma once
// The killer's scan step, shared with its tests.
#include <tovra/types.h>

struct task_struct;

namespace oom_detail {
// The running choice of one scan.
struct choice {
    struct task_struct *chosen;
    unsigned long points;
};

// Takes thread t into the choice; false when the scan must stop (a victim
// is already on its way out) and nothing may be killed.
bool consider(struct choice *c, struct task_struct *t, unsigned long totalpages,
              bool force_kill);
}
