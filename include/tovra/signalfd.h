#pragma once
// Signal descriptors: what the signal code tells them.
#include <uapi/tovra/signalfd.h>

struct sighand_struct;

extern "C" {
// Before a signal-handler record is freed: pollers of its signal
// descriptors' queue unhook themselves (POLLFREE).
void signalfd_cleanup(struct sighand_struct *sighand);
}
