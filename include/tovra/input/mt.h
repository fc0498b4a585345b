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

static inline bool input_mt_is_active(const struct input_mt_slot *slot)
{
    return input_mt_get_value(slot, ABS_MT_TRACKING_ID) >= 0;
}

static inline bool input_mt_is_used(const struct input_mt *mt, const struct input_mt_slot *slot)
{
    return slot->frame == mt->frame;
}

// The highest tracking ID; IDs count modulo 1 << 16.
#define TRKID_MAX 0xffff
#define TRKID_SGN ((TRKID_MAX + 1) >> 1)

struct input_mt_pos {
    __s16 x, y;
};

extern "C" {
int input_mt_init_slots(struct input_dev *dev, unsigned int num_slots, unsigned int flags);
void input_mt_destroy_slots(struct input_dev *dev);
void input_mt_report_slot_state(struct input_dev *dev, unsigned int tool_type, bool active);
void input_mt_report_finger_count(struct input_dev *dev, int count);
void input_mt_report_pointer_emulation(struct input_dev *dev, bool use_count);
void input_mt_sync_frame(struct input_dev *dev);
int input_mt_get_slot_by_key(struct input_dev *dev, int key);
int input_mt_assign_slots(struct input_dev *dev, int *slots, const struct input_mt_pos *pos,
                          int num_pos);
}

static inline void input_mt_slot(struct input_dev *dev, int slot)
{
    input_event(dev, EV_ABS, ABS_MT_SLOT, slot);
}
