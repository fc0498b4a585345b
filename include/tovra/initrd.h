#pragma once
#include <tovra/types.h>
// The initial RAM disk the loader left in memory, as kernel addresses.
extern "C" {
extern unsigned long initrd_start, initrd_end;
// Non-zero: the disk may lie below the start of usable memory.
extern int initrd_below_start_ok;
// Its physical address once moved below the end of the direct map, else 0.
extern u64 relocated_ramdisk;
// Forgets an initial RAM disk that lies where memory was handed out before
// it could be protected; returns true when it did.
bool initrd_check_overwritten(void);
}
