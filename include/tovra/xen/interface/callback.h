#pragma once
// callback_op: where the hypervisor enters the guest kernel.
#include <tovra/types.h>

#ifndef __ASSEMBLER__
extern "C" {
// A 32-bit guest's entry: code segment and address.
struct xen_callback {
    unsigned long cs;
    unsigned long eip;
};

struct callback_register {
    u16 type;           // CALLBACKTYPE_*
    u16 flags;          // CALLBACKF_*
    struct xen_callback address;
};
static_assert(sizeof(struct callback_register) == 12);
static_assert(__builtin_offsetof(struct callback_register, address) == 4);
}
#endif
