#pragma once
// The console's shared page: an input ring the host fills and an output
// ring the guest fills. The host writes in_prod and out_cons: both are
// bounded before use.
#include <tovra/types.h>

#ifndef __ASSEMBLER__
extern "C" {

typedef u32 XENCONS_RING_IDX;

#define MASK_XENCONS_IDX(idx, ring) ((idx) & (sizeof(ring) - 1))

struct xencons_interface {
    char in[1024];
    char out[2048];
    XENCONS_RING_IDX in_cons, in_prod;
    XENCONS_RING_IDX out_cons, out_prod;
};

} // extern "C"

static_assert(sizeof(struct xencons_interface) == 3088);
static_assert(__builtin_offsetof(struct xencons_interface, out) == 1024);
static_assert(__builtin_offsetof(struct xencons_interface, in_cons) == 3072);
static_assert(__builtin_offsetof(struct xencons_interface, in_prod) == 3076);
static_assert(__builtin_offsetof(struct xencons_interface, out_cons) == 3080);
static_assert(__builtin_offsetof(struct xencons_interface, out_prod) == 3084);
#endif
