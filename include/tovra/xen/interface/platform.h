#pragma once
// The platform_op hypercall's record (the initial domain's commands).
#include <tovra/types.h>

#define XENPF_INTERFACE_VERSION 0x03000001
#define XENPF_settime           17

#ifndef __ASSEMBLER__
extern "C" {

struct xenpf_settime {
    u32 secs;
    u32 nsecs;
    u64 system_time;    // the hypervisor's system time the wall time was read at
};
static_assert(sizeof(struct xenpf_settime) == 16);

struct xen_platform_op {
    u32 cmd;
    u32 interface_version;
    union {
        struct xenpf_settime settime;
        u8 pad[128];
    } u;
};
static_assert(sizeof(struct xen_platform_op) == 136);
static_assert(__builtin_offsetof(struct xen_platform_op, u) == 8);
static_assert(__builtin_offsetof(struct xen_platform_op, u.settime.system_time) == 16);

} // extern "C"
#endif
