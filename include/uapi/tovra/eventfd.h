#pragma once
// Event counters: creation flags. Reads and writes carry one little-endian
// u64.
#include <uapi/tovra/fcntl.h>

#define EFD_SEMAPHORE 0x1
#define EFD_NONBLOCK  O_NONBLOCK
#define EFD_CLOEXEC   O_CLOEXEC

static_assert(EFD_NONBLOCK == 0x800 && EFD_CLOEXEC == 0x80000);
