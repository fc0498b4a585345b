#pragma once
// Between the store client's ring transport and its request layer.
#include <tovra/workqueue.h>

extern "C" {
// Scheduled by the first store interrupt: the store answers.
extern struct work_struct probe_work;
}

namespace xenbus {
// Sends XS_RESET_WATCHES when the store offers it (HVM guests that are not
// the initial domain); called once the threads run.
void reset_stale_watches();
// XS_RESET_WATCHES: the store forgets this domain's watches.
int send_reset_watches();
// xb_write for the rest of a message already begun: no signal stops it.
int xb_write_rest(const void *data, unsigned int len);
} // namespace xenbus
