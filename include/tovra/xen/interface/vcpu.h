/*
 * Numbers the vcpu_op commands and lays out the records they take, with u64 fields aligned to 4
 * bytes as on 32-bit x86.
 */
#pragma once
// Commands of the vcpu_op hypercall.
#include <tovra/xen/interface/xen.h>

#define VCPUOP_initialise          0
#define VCPUOP_up                  1
#define VCPUOP_down                2
#define VCPUOP_is_up               3
#define VCPUOP_get_runstate_info   4
#define VCPUOP_register_runstate_memory_area 5
#define VCPUOP_set_periodic_timer  6
#define VCPUOP_stop_periodic_timer 7
#define VCPUOP_set_singleshot_timer 8
#define VCPUOP_stop_singleshot_timer 9
#define VCPUOP_register_vcpu_info  10
#define VCPUOP_send_nmi            11

#define VCPU_SSHOTTMR_future 1

#define RUNSTATE_running  0
#define RUNSTATE_runnable 1
#define RUNSTATE_blocked  2
#define RUNSTATE_offline  3

#ifndef __ASSEMBLER__
extern "C" {

struct vcpu_runstate_info {
    int state;
    u64 state_entry_time;
    // Nanoseconds spent in each state, indexed by the RUNSTATE_ values 0 to 3.
    u64 time[4];
};
// 4 + 8 + 32: state_entry_time sits at offset 4, and 8-byte alignment would make this 48.
static_assert(sizeof(struct vcpu_runstate_info) == 44);

struct vcpu_register_runstate_memory_area {
    // The u64 member keeps the argument 8 bytes long although a pointer fills just 4.
    union {
        struct vcpu_runstate_info *v;
        u64 p;
    } addr;
};

struct vcpu_set_periodic_timer {
    u64 period_ns;
};

struct vcpu_set_singleshot_timer {
    u64 timeout_abs_ns;
    u32 flags;
};
static_assert(sizeof(struct vcpu_set_singleshot_timer) == 12);

struct vcpu_register_vcpu_info {
    u64 mfn;
    u32 offset;
    u32 rsvd;
};
static_assert(sizeof(struct vcpu_register_vcpu_info) == 16);

} // extern "C"
#endif
