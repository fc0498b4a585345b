/*
 * Gives the sched_op commands their argument records; assembler sources get just the numbers.
 */
#pragma once
// Commands of the sched_op hypercall.
#include <tovra/xen/interface/event_channel.h>

#define SCHEDOP_yield    0
#define SCHEDOP_block    1
#define SCHEDOP_shutdown 2
#define SCHEDOP_poll     3

#define SHUTDOWN_poweroff 0
#define SHUTDOWN_reboot   1
#define SHUTDOWN_suspend  2
#define SHUTDOWN_crash    3

#ifndef __ASSEMBLER__
extern "C" {

struct sched_shutdown {
    unsigned int reason;
};

struct sched_poll {
    evtchn_port_t *ports;
    unsigned int nr_ports;
    u64 timeout;
};
// 4 + 4 + 8 bytes, which holds only with 4-byte pointers.
static_assert(sizeof(struct sched_poll) == 16);

} // extern "C"
#endif
