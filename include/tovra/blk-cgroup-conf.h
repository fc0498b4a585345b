#pragma once
// The per-device configuration line of the blkio files ("MAJ:MIN VALUE")
// and the throttling policy's slice arithmetic: portable, host-tested.
#include <tovra/types.h>

// Throttling slice length in jiffies.
#define THROTL_SLICE_JIFFIES 25

extern "C" {
// 0 with the three fields, -EINVAL for anything else: a missing or extra
// field, a sign, a number that overflows, or a device number that does not
// fit (major below 4096, minor below 2^20).
[[nodiscard]] int blkg_conf_parse(const char *input, unsigned int *major, unsigned int *minor,
                                  u64 *v);

// Elapsed slice time rounded up to whole slices (one for an empty one).
unsigned long throtl_elapsed_rnd(unsigned long elapsed);

// Bytes a byte-rate limit `bps` allows in `ticks` jiffies, saturating: a
// limit too high for the product is as good as none.
u64 throtl_bytes_allowed(u64 bps, unsigned long ticks);

// May a bio of `size` bytes pass a byte-rate limit `bps` with `bytes_disp`
// charged `elapsed` jiffies into the slice? On no, *wait gets the jiffies
// until it may.
bool throtl_within_bps(u64 bps, u64 bytes_disp, unsigned int size, unsigned long elapsed,
                       unsigned long *wait);
// The same for one more bio against a bio-rate limit.
bool throtl_within_iops(unsigned int iops, unsigned int io_disp, unsigned long elapsed,
                        unsigned long *wait);
}
