#pragma once
// The initial RAM disk the loader left in memory, as kernel addresses.
extern "C" {
extern unsigned long initrd_start, initrd_end;
// Non-zero: the disk may lie below the start of usable memory.
extern int initrd_below_start_ok;
}
// Forgets an initial RAM disk that lies where memory was handed out before
// it could be protected; returns true when it did.
bool initrd_check_overwritten(void);
