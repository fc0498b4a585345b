/*
 * Lays out the page that brings pointer and key events to the guest. The 16-byte header holds the
 * indexes, the in ring starts at byte 1024 and the out ring at 3072, so together they end at 4096.
 * A reader takes the slot for in_cons, looks at its type and then uses the matching member.
 */
#pragma once
// The virtual keyboard's shared page: a ring of 40-byte events the host's
// back end fills. The host writes in_prod: it is bounded before use.
#include <tovra/types.h>

#ifndef __ASSEMBLER__
extern "C" {

#define XENKBD_TYPE_MOTION  1
#define XENKBD_TYPE_RESERVED 2
#define XENKBD_TYPE_KEY     3
#define XENKBD_TYPE_POS     4

struct xenkbd_motion {
    u8 type;
    s32 rel_x;
    s32 rel_y;
    s32 rel_z;
};

struct xenkbd_key {
    u8 type;
    u8 pressed;
    // The compiler leaves two bytes between pressed and keycode, putting keycode at offset 4.
    u32 keycode;
};

struct xenkbd_position {
    u8 type;
    // A position event carries absolute x and y, but its z is still a relative step, as in a
    // motion event.
    s32 abs_x;
    s32 abs_y;
    s32 rel_z;
};

#define XENKBD_IN_EVENT_SIZE 40

union xenkbd_in_event {
    u8 type;
    struct xenkbd_motion motion;
    struct xenkbd_key key;
    struct xenkbd_position pos;
    char pad[XENKBD_IN_EVENT_SIZE];
};

#define XENKBD_OUT_EVENT_SIZE 40

union xenkbd_out_event {
    u8 type;
    char pad[XENKBD_OUT_EVENT_SIZE];
};

#define XENKBD_IN_RING_SIZE 2048
#define XENKBD_IN_RING_LEN (XENKBD_IN_RING_SIZE / XENKBD_IN_EVENT_SIZE)
#define XENKBD_IN_RING_OFFS 1024
#define XENKBD_IN_RING(page) ((union xenkbd_in_event *)((char *)(page) + XENKBD_IN_RING_OFFS))
// Indexes run on freely and are reduced here: 51 events fit, so index 52 is slot 1.
#define XENKBD_IN_RING_REF(page, idx) (XENKBD_IN_RING((page))[(idx) % XENKBD_IN_RING_LEN])

#define XENKBD_OUT_RING_SIZE 1024
#define XENKBD_OUT_RING_LEN (XENKBD_OUT_RING_SIZE / XENKBD_OUT_EVENT_SIZE)
#define XENKBD_OUT_RING_OFFS (XENKBD_IN_RING_OFFS + XENKBD_IN_RING_SIZE)

struct xenkbd_page {
    u32 in_cons, in_prod;
    u32 out_cons, out_prod;
};

} // extern "C"

static_assert(sizeof(union xenkbd_in_event) == 40);
static_assert(__builtin_offsetof(struct xenkbd_motion, rel_x) == 4);
static_assert(__builtin_offsetof(struct xenkbd_motion, rel_z) == 12);
static_assert(__builtin_offsetof(struct xenkbd_key, pressed) == 1);
static_assert(__builtin_offsetof(struct xenkbd_key, keycode) == 4);
static_assert(__builtin_offsetof(struct xenkbd_position, abs_y) == 8);
static_assert(sizeof(struct xenkbd_page) == 16);
static_assert(XENKBD_IN_RING_LEN == 51);
static_assert(XENKBD_OUT_RING_OFFS == 3072);
#endif
