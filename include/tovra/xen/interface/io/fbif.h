/*
 * Lays out one 4096-byte page through which the guest describes its frame buffer and reports
 * changes to it. The header and directory fill the first 1024 bytes, the in ring the next 1024 and
 * the out ring the last 2048. Update and resize events go into the out ring, and the index pairs
 * in the header tell how far each side has got. The rings are not members of xenfb_page; they are
 * reached through the macros, from the page's address.
 */
#pragma once
// The virtual frame buffer's shared page: the frame list's directory, the
// mode, and two rings of 40-byte events. The back end writes in_prod and
// out_cons: both are bounded before use.
#include <tovra/types.h>

#ifndef __ASSEMBLER__
extern "C" {

#define XENFB_TYPE_UPDATE 2
#define XENFB_TYPE_RESIZE 3

struct xenfb_update {
    u8 type;
    s32 x;
    s32 y;
    s32 width;
    s32 height;
};

struct xenfb_resize {
    u8 type;
    s32 width;
    s32 height;
    s32 stride;
    s32 depth;
    s32 offset;
};

#define XENFB_OUT_EVENT_SIZE 40

// The type byte is at offset 0 in each member, so it can be read before the member is chosen. The
// pad fixes the slot at 40 bytes, though a resize ends at byte 24.
union xenfb_out_event {
    u8 type;
    struct xenfb_update update;
    struct xenfb_resize resize;
    char pad[XENFB_OUT_EVENT_SIZE];
};

#define XENFB_IN_EVENT_SIZE 40

union xenfb_in_event {
    u8 type;
    char pad[XENFB_IN_EVENT_SIZE];
};

#define XENFB_IN_RING_SIZE 1024
// 1024 / 40 rounds down to 25 events, and the last 24 bytes stay unused.
#define XENFB_IN_RING_LEN (XENFB_IN_RING_SIZE / XENFB_IN_EVENT_SIZE)
#define XENFB_IN_RING_OFFS 1024
#define XENFB_IN_RING(page) ((union xenfb_in_event *)((char *)(page) + XENFB_IN_RING_OFFS))
// The modulo keeps the slot inside the ring for any u32 index: 25 gives slot 0 again. It does not
// tell whether that slot holds a fresh event.
#define XENFB_IN_RING_REF(page, idx) (XENFB_IN_RING((page))[(idx) % XENFB_IN_RING_LEN])

#define XENFB_OUT_RING_SIZE 2048
#define XENFB_OUT_RING_LEN (XENFB_OUT_RING_SIZE / XENFB_OUT_EVENT_SIZE)
#define XENFB_OUT_RING_OFFS (XENFB_IN_RING_OFFS + XENFB_IN_RING_SIZE)
#define XENFB_OUT_RING(page) ((union xenfb_out_event *)((char *)(page) + XENFB_OUT_RING_OFFS))
#define XENFB_OUT_RING_REF(page, idx) (XENFB_OUT_RING((page))[(idx) % XENFB_OUT_RING_LEN])

// Entries of the directory: each names a page of frame numbers. The last
// ones lie over the start of the in ring: only those before it are used.
#define XENFB_PD_ENTRIES 256
#define XENFB_PD_OFFS 36
// (1024 - 36) / 4 = 247 entries. Entry 247 would start at byte 1024, on the first in event.
#define XENFB_PD_USABLE ((XENFB_IN_RING_OFFS - XENFB_PD_OFFS) / 4)

struct xenfb_page {
    u32 in_cons, in_prod;
    u32 out_cons, out_prod;
    s32 width;
    s32 height;
    u32 line_length;
    u32 mem_length;
    u8 depth;
    unsigned long pd[XENFB_PD_ENTRIES];
};

} // extern "C"

static_assert(sizeof(union xenfb_out_event) == 40);
static_assert(sizeof(union xenfb_in_event) == 40);
static_assert(__builtin_offsetof(struct xenfb_update, x) == 4);
static_assert(__builtin_offsetof(struct xenfb_update, y) == 8);
static_assert(__builtin_offsetof(struct xenfb_update, width) == 12);
static_assert(__builtin_offsetof(struct xenfb_update, height) == 16);
static_assert(__builtin_offsetof(struct xenfb_resize, width) == 4);
static_assert(__builtin_offsetof(struct xenfb_resize, height) == 8);
static_assert(__builtin_offsetof(struct xenfb_resize, stride) == 12);
static_assert(__builtin_offsetof(struct xenfb_resize, depth) == 16);
static_assert(__builtin_offsetof(struct xenfb_resize, offset) == 20);
static_assert(__builtin_offsetof(struct xenfb_page, out_prod) == 12);
static_assert(__builtin_offsetof(struct xenfb_page, width) == 16);
static_assert(__builtin_offsetof(struct xenfb_page, height) == 20);
static_assert(__builtin_offsetof(struct xenfb_page, line_length) == 24);
static_assert(__builtin_offsetof(struct xenfb_page, mem_length) == 28);
static_assert(__builtin_offsetof(struct xenfb_page, depth) == 32);
static_assert(__builtin_offsetof(struct xenfb_page, pd) == XENFB_PD_OFFS);
static_assert(XENFB_PD_OFFS + XENFB_PD_USABLE * 4 <= XENFB_IN_RING_OFFS);
// The directory offsets above count 4 bytes per entry, which ties this layout to a 32-bit build.
static_assert(sizeof(unsigned long) == 4);
static_assert(sizeof(struct xenfb_page) == XENFB_PD_OFFS + XENFB_PD_ENTRIES * 4);
static_assert(XENFB_OUT_RING_OFFS == 2048);
static_assert(XENFB_OUT_RING_LEN == 51);
static_assert(XENFB_OUT_RING_OFFS + XENFB_OUT_RING_SIZE <= 4096);
#endif
