// Multi-touch slots and force feedback on test devices: slot set-up,
// tracking IDs, dropped contacts, pointer emulation across the wrap of the
// IDs, the slot-select value the core inserts, slot assignment by
// distance; effect upload with the rumble emulation, ownership, erase and
// flush, playback routing.
#include <tovra/ktest.h>
#include <tovra/input.h>
#include <tovra/input/mt.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "input_rec_ktest.h"

namespace {

constexpr __u16 MT_VENDOR = 0x7e58;
using mt_rec = input_ktest::rec;

mt_rec *mt_last;

int mt_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
    mt_rec *r = input_ktest::rec_connect(handler, dev);
    if (IS_ERR(r))
        return (int)PTR_ERR(r);
    mt_last = r;
    return 0;
}

void mt_disconnect(struct input_handle *handle)
{
    input_ktest::rec_disconnect(handle);
    kfree(input_ktest::rec_of(handle));
}

struct input_device_id mt_ids[] = {
    { .flags = INPUT_DEVICE_ID_MATCH_VENDOR, .vendor = MT_VENDOR },
    {},
};

struct input_handler mt_handler = {
    .events = input_ktest::rec_events,
    .connect = mt_connect,
    .disconnect = mt_disconnect,
    .name = "kt-mt",
    .id_table = mt_ids,
};

// A touch pad of `slots` contacts with X, Y and pressure, registered and
// recorded for the case's life.
struct mt_pad {
    struct input_dev *dev = nullptr;
    mt_rec *rec = nullptr;
    int error = -ENOMEM;
    bool recorded;
    mt_pad(unsigned int slots, unsigned int flags, bool record = true) : recorded(record)
    {
        if (record && (error = input_register_handler(&mt_handler)))
            return;
        dev = input_allocate_device();
        if (!dev)
            return;
        dev->name = "ktest pad";
        dev->id.vendor = MT_VENDOR;
        __set_bit(EV_ABS, dev->evbit);
        input_set_abs_params(dev, ABS_MT_POSITION_X, 0, 1000, 8, 0);
        input_set_abs_params(dev, ABS_MT_POSITION_Y, 0, 1000, 8, 0);
        input_set_abs_params(dev, ABS_MT_PRESSURE, 0, 255, 0, 0);
        input_set_abs_params(dev, ABS_MT_TOOL_TYPE, 0, 2, 0, 0);
        error = input_mt_init_slots(dev, slots, flags);
        if (!error)
            error = input_register_device(dev);
        if (error) {
            input_free_device(dev);
            dev = nullptr;
            return;
        }
        rec = record ? mt_last : nullptr;
    }
    ~mt_pad()
    {
        if (dev)
            input_unregister_device(dev);
        if (recorded)
            input_unregister_handler(&mt_handler);
    }
    void touch(int slot, int x, int y)
    {
        input_mt_slot(dev, slot);
        input_mt_report_slot_state(dev, 0, true);
        input_report_abs(dev, ABS_MT_POSITION_X, x);
        input_report_abs(dev, ABS_MT_POSITION_Y, y);
    }
};

bool mt_seen(const mt_rec *r, unsigned int from, unsigned int type, unsigned int code, int value)
{
    for (unsigned int i = from; i < r->n; i++)
        if (r->v[i].type == type && r->v[i].code == code && r->v[i].value == value)
            return true;
    return false;
}

} // namespace

KTEST(input, multi_touch_slots_are_set_up_from_the_flags)
{
    mt_pad pad(5, INPUT_MT_POINTER | INPUT_MT_DROP_UNUSED | INPUT_MT_TRACK);
    KASSERT(!pad.error && pad.rec);
    struct input_dev *dev = pad.dev;
    KEXPECT_EQ(dev->mt->num_slots, 5);
    KEXPECT_EQ(dev->absinfo[ABS_MT_SLOT].maximum, 4);
    KEXPECT_EQ(dev->absinfo[ABS_MT_TRACKING_ID].maximum, TRKID_MAX);
    KEXPECT_EQ(dev->absinfo[ABS_X].maximum, 1000, "X copied from the contacts' X");
    KEXPECT_EQ(dev->absinfo[ABS_X].fuzz, 0, "without the fuzz");
    KEXPECT(test_bit(ABS_PRESSURE, dev->absbit));
    const unsigned int keys[] = { BTN_TOUCH, BTN_TOOL_FINGER, BTN_TOOL_DOUBLETAP, BTN_TOOL_TRIPLETAP,
                                  BTN_TOOL_QUADTAP, BTN_TOOL_QUINTTAP };
    for (unsigned int k : keys)
        KEXPECT(test_bit(k, dev->keybit), "key %#x", k);
    KEXPECT(test_bit(INPUT_PROP_POINTER, dev->propbit) && !test_bit(INPUT_PROP_DIRECT, dev->propbit));
    KEXPECT(dev->mt->red != nullptr);
    for (int i = 0; i < 5; i++)
        KEXPECT(!input_mt_is_active(&dev->mt->slots[i]));
    KEXPECT_EQ(input_mt_init_slots(dev, 5, 0), 0, "the same count again");
    KEXPECT_EQ(input_mt_init_slots(dev, 4, 0), -EINVAL, "another count");
    // Contacts of the pointer device (5 slots) and its packet estimate.
    KEXPECT(dev->hint_events_per_packet >= 5 * 4 + 6);
}

KTEST(input, contacts_get_tracking_ids_and_unreported_ones_end)
{
    mt_pad pad(3, INPUT_MT_POINTER | INPUT_MT_DROP_UNUSED);
    KASSERT(!pad.error && pad.rec);
    struct input_dev *dev = pad.dev;
    mt_rec *r = pad.rec;

    pad.touch(0, 100, 100);
    pad.touch(1, 500, 500);
    input_mt_sync_frame(dev);
    input_sync(dev);
    int id0 = input_mt_get_value(&dev->mt->slots[0], ABS_MT_TRACKING_ID);
    int id1 = input_mt_get_value(&dev->mt->slots[1], ABS_MT_TRACKING_ID);
    KEXPECT(id0 == 0 && id1 == 1, "ids %d %d", id0, id1);
    KEXPECT(mt_seen(r, 0, EV_ABS, ABS_MT_SLOT, 1), "the core sent the slot before slot 1's values");
    KEXPECT(mt_seen(r, 0, EV_KEY, BTN_TOOL_DOUBLETAP, 1), "two fingers");
    KEXPECT(mt_seen(r, 0, EV_ABS, ABS_X, 100), "the oldest contact is the pointer");

    // Only slot 1 is reported: slot 0 ends, the pointer moves to slot 1.
    unsigned int from = r->n;
    pad.touch(1, 520, 520);
    input_mt_sync_frame(dev);
    input_sync(dev);
    KEXPECT(!input_mt_is_active(&dev->mt->slots[0]), "slot 0 ended");
    KEXPECT_EQ(input_mt_get_value(&dev->mt->slots[1], ABS_MT_TRACKING_ID), id1, "slot 1 kept its id");
    KEXPECT(mt_seen(r, from, EV_ABS, ABS_MT_TRACKING_ID, -1));
    KEXPECT(mt_seen(r, from, EV_KEY, BTN_TOOL_FINGER, 1) && mt_seen(r, from, EV_KEY, BTN_TOOL_DOUBLETAP, 0));
    KEXPECT(mt_seen(r, from, EV_ABS, ABS_X, 520));

    // A new tool type takes a new id.
    input_mt_slot(dev, 1);
    input_mt_report_slot_state(dev, 1, true);
    KEXPECT_EQ(input_mt_get_value(&dev->mt->slots[1], ABS_MT_TRACKING_ID), 2);
}

KTEST(input, pointer_emulation_picks_the_oldest_across_the_id_wrap)
{
    mt_pad pad(2, INPUT_MT_POINTER);
    KASSERT(!pad.error && pad.rec);
    struct input_dev *dev = pad.dev;
    dev->mt->trkid = TRKID_MAX;     // the next ids: 65535, then 0
    pad.touch(1, 300, 300);         // id 65535, handed out first
    pad.touch(0, 700, 700);         // id 0
    KEXPECT_EQ(input_mt_get_value(&dev->mt->slots[1], ABS_MT_TRACKING_ID), TRKID_MAX);
    KEXPECT_EQ(input_mt_get_value(&dev->mt->slots[0], ABS_MT_TRACKING_ID), 0);
    unsigned int from = pad.rec->n;
    input_mt_report_pointer_emulation(dev, true);
    input_sync(dev);
    KEXPECT(mt_seen(pad.rec, from, EV_ABS, ABS_X, 300), "65535 came before 0");
    KEXPECT(!mt_seen(pad.rec, from, EV_ABS, ABS_X, 700));
}

KTEST(input, positions_go_to_the_nearest_slots)
{
    mt_pad pad(4, INPUT_MT_DIRECT | INPUT_MT_TRACK);
    KASSERT(!pad.error && pad.rec);
    struct input_dev *dev = pad.dev;
    pad.touch(0, 0, 0);
    pad.touch(2, 900, 900);
    input_sync(dev);
    const struct input_mt_pos pos[] = { { 890, 905 }, { 500, 500 }, { 10, 3 } };
    int slots[3] = { 7, 7, 7 };
    KEXPECT_EQ(input_mt_assign_slots(dev, slots, pos, 3), 0);
    KEXPECT(slots[0] == 2 && slots[2] == 0, "near ones kept: %d %d %d", slots[0], slots[1], slots[2]);
    KEXPECT_EQ(slots[1], 1, "the new contact gets the first free slot");
    KEXPECT_EQ(input_mt_assign_slots(dev, slots, pos, 5), -EINVAL, "more positions than slots");
    KEXPECT_EQ(input_mt_assign_slots(dev, slots, pos, 0), 0);
    // Keys: an active contact keeps its slot, a new key takes a free one.
    dev->mt->slots[2].key = 42;
    KEXPECT_EQ(input_mt_get_slot_by_key(dev, 42), 2);
    KEXPECT_EQ(input_mt_get_slot_by_key(dev, 43), 1);

    mt_pad plain(2, INPUT_MT_DIRECT, false);
    KASSERT(!plain.error);
    KEXPECT_EQ(input_mt_assign_slots(plain.dev, slots, pos, 1), -ENXIO, "no matrix without tracking");
}

namespace {
struct ff_log {
    int uploads, erases, erase_error;
    int played_id, played_value;
    int gain;
} ffl;

int ff_upload(struct input_dev *, struct ff_effect *, struct ff_effect *)
{
    ffl.uploads++;
    return 0;
}

int ff_erase(struct input_dev *, int)
{
    ffl.erases++;
    return ffl.erase_error;
}

int ff_playback(struct input_dev *, int id, int value)
{
    ffl.played_id = id;
    ffl.played_value = value;
    return 0;
}

void ff_set_gain(struct input_dev *, u16 gain)
{
    ffl.gain = gain;
}
}

KTEST(input, force_feedback_effects_have_owners_and_rumble_is_emulated)
{
    ffl = {};
    struct input_dev *dev = input_allocate_device();
    KASSERT(dev);
    dev->name = "ktest ff";
    const unsigned int bits[] = { FF_PERIODIC, FF_SINE, FF_SQUARE, FF_CONSTANT, FF_GAIN };
    for (unsigned int b : bits)
        input_set_capability(dev, EV_FF, b);
    KEXPECT_EQ(input_ff_create(dev, 0), -EINVAL);
    KASSERT(input_ff_create(dev, 2) == 0);
    KEXPECT(test_bit(FF_RUMBLE, dev->ffbit), "rumble advertised, emulated");
    struct ff_device *ff = dev->ff;
    ff->upload = ff_upload;
    ff->erase = ff_erase;
    ff->playback = ff_playback;
    ff->set_gain = ff_set_gain;
    KASSERT(input_register_device(dev) == 0);

    auto *me = (struct file *)0x1000, *other = (struct file *)0x2000;
    struct ff_effect e = {};
    e.type = FF_RUMBLE;
    e.id = -1;
    e.u.rumble.strong_magnitude = 0x1234;
    KEXPECT_EQ(input_ff_upload(dev, &e, me), 0);
    KEXPECT_EQ(e.id, 0, "the lowest free slot");
    KEXPECT(ff->effects[0].type == FF_PERIODIC && ff->effects[0].u.periodic.waveform == FF_SINE &&
            ff->effects[0].u.periodic.magnitude == 0x7fff && ff->effects[0].u.periodic.period == 50,
            "stored as a sine");

    struct ff_effect again = ff->effects[0];
    again.u.periodic.waveform = FF_SQUARE;
    KEXPECT_EQ(input_ff_upload(dev, &again, me), -EINVAL, "another waveform in the same id");
    again.u.periodic.waveform = FF_SINE;
    KEXPECT_EQ(input_ff_upload(dev, &again, other), -EACCES, "another file's effect");

    struct bad {
        const char *what;
        __u16 type, waveform;
    };
    static const bad bads[] = {
        { "not an effect type", 0x40, 0 },
        { "a type the device lacks", FF_SPRING, 0 },
        { "a waveform the device lacks", FF_PERIODIC, FF_TRIANGLE },
        { "not a waveform", FF_PERIODIC, 0x70 },
    };
    for (const bad &b : bads) {
        struct ff_effect x = {};
        x.type = b.type;
        x.id = -1;
        x.u.periodic.waveform = b.waveform;
        KEXPECT_EQ(input_ff_upload(dev, &x, me), -EINVAL, "%s", b.what);
    }
    struct ff_effect c = {};
    c.type = FF_CONSTANT;
    c.id = -1;
    KEXPECT_EQ(input_ff_upload(dev, &c, other), 0);
    KEXPECT_EQ(c.id, 1);
    struct ff_effect full = c;
    full.id = -1;
    KEXPECT_EQ(input_ff_upload(dev, &full, other), -ENOSPC);

    // Playback through the event path; a free id is ignored.
    ffl.played_id = -1;
    input_event(dev, EV_FF, 1, 3);
    KEXPECT(ffl.played_id == 1 && ffl.played_value == 3);
    KEXPECT_EQ(input_ff_erase(dev, 1, me), -EACCES);
    KEXPECT_EQ(input_ff_erase(dev, 1, other), 0);
    ffl.played_id = -1;
    input_event(dev, EV_FF, 1, 3);
    KEXPECT_EQ(ffl.played_id, -1, "a free effect does not play");
    input_event(dev, EV_FF, FF_GAIN, 0x10000);
    KEXPECT_EQ(ffl.gain, 0, "gain past 0xffff ignored");
    input_event(dev, EV_FF, FF_GAIN, 0x8000);
    KEXPECT_EQ(ffl.gain, 0x8000);

    // An erase the driver refuses leaves the owner; flushing a file erases its own.
    ffl.erase_error = -EIO;
    KEXPECT_EQ(input_ff_erase(dev, 0, me), -EIO);
    KEXPECT(ff->effect_owners[0] == me);
    ffl.erase_error = 0;
    KEXPECT_EQ(dev->flush(dev, other), 0);
    KEXPECT(ff->effect_owners[0] == me, "another file's flush keeps it");
    KEXPECT_EQ(dev->flush(dev, me), 0);
    KEXPECT(ff->effect_owners[0] == nullptr);
    input_unregister_device(dev);
}
