#pragma once
// Multi-touch slots: per-contact state of devices that report several
// touches at once. The input core reads and updates the slots on its event
// path; the drivers' helpers that fill them are built on top.
#include <tovra/input.h>

#define INPUT_MT_POINTER  0x0001   // a pointer device (touch pad)
#define INPUT_MT_DIRECT   0x0002   // a direct device (touch screen)
#define INPUT_MT_DROP_UNUSED 0x0004
#define INPUT_MT_TRACK    0x0008
#define INPUT_MT_SEMI_MT  0x0010

// The fourteen per-contact values, absolute codes 48 to 61.
#define INPUT_MT_VALUES (ABS_MT_LAST - ABS_MT_FIRST + 1)
static_assert(INPUT_MT_VALUES == 14);

struct input_mt_slot {
    int abs[INPUT_MT_VALUES];
    unsigned int frame;
    unsigned int key;
};

struct input_mt {
    int trkid;
    int num_slots;
    int slot;
    unsigned int flags;
    unsigned int frame;
    int *red;
    struct input_mt_slot slots[];
};

static inline bool input_is_mt_value(int axis)
{
    return axis >= ABS_MT_FIRST && axis <= ABS_MT_LAST;
}

static inline int input_mt_get_value(const struct input_mt_slot *slot, unsigned int code)
{
    return slot->abs[code - ABS_MT_FIRST];
}

static inline void input_mt_set_value(struct input_mt_slot *slot, unsigned int code, int value)
{
    slot->abs[code - ABS_MT_FIRST] = value;
}
