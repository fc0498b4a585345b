#pragma once
// Timer descriptors: creation and setting flags. Settings use struct
// itimerspec (16 bytes); a read returns one little-endian u64 of expiries.
#include <uapi/tovra/fcntl.h>

#define TFD_TIMER_ABSTIME        (1 << 0)
#define TFD_TIMER_CANCEL_ON_SET  (1 << 1)
#define TFD_CLOEXEC              O_CLOEXEC
#define TFD_NONBLOCK             O_NONBLOCK

static_assert(TFD_NONBLOCK == 0x800 && TFD_CLOEXEC == 0x80000);
