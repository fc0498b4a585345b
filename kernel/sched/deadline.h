#pragma once
// Bandwidth arithmetic of the deadline class: reservations as fractions of
// one CPU with 20 fraction bits, and the admission test of a root domain.
// Pure functions: the caller holds the root domain's bandwidth lock.
// FIXME(#9): the class itself (entities, queues, replenishment, push and
// pull, init_dl_bw, dl_entity_overflow) arrives with the scheduler core's
// task and run queue structures.
#include <tovra/types.h>

#define DL_BW_SHIFT 20

extern "C" {
// runtime / period with 20 fraction bits, rounded down: 1 << 20 for an
// unlimited runtime (all ones), 0 for period 0, all ones when the ratio does
// not fit in 64 bits. Exact for every pair of 64-bit inputs.
u64 to_ratio(u64 period, u64 runtime);
}

namespace dl_admission {

// Whether a root domain of `cpus` CPUs with per-CPU bandwidth bw (all ones:
// unlimited) and admitted total total_bw (which includes old_bw) can take a
// task whose bandwidth changes from old_bw to new_bw. The boundary fits:
// exactly bw * cpus is admitted.
bool fits(u64 bw, unsigned int cpus, u64 total_bw, u64 old_bw, u64 new_bw);

} // namespace dl_admission
