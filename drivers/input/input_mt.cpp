// Multi-touch slots: per-contact state, tracking IDs, contacts dropped when
// a frame did not report them, the single-pointer emulation, and the
// assignment of new positions to slots by least total distance.
#include <tovra/input/mt.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

static void copy_abs(struct input_dev *dev, unsigned int dst, unsigned int src)
{
    if (dev->absinfo && test_bit(src, dev->absbit)) {
        dev->absinfo[dst] = dev->absinfo[src];
        dev->absinfo[dst].fuzz = 0;
        __set_bit(dst, dev->absbit);
    }
}

int input_mt_init_slots(struct input_dev *dev, unsigned int num_slots, unsigned int flags)
{
    if (!num_slots)
        return 0;
    if (dev->mt)
        return dev->mt->num_slots != (int)num_slots ? -EINVAL : 0;
    size_t size;
    if (num_slots > INT_MAX ||
        __builtin_mul_overflow(num_slots, sizeof(struct input_mt_slot), &size) ||
        __builtin_add_overflow(size, sizeof(struct input_mt), &size))
        return -ENOMEM;
    auto *mt = (struct input_mt *)kzalloc(size, GFP_KERNEL);
    if (!mt)
        return -ENOMEM;
    mt->num_slots = (int)num_slots;
    mt->flags = flags;
    input_set_abs_params(dev, ABS_MT_SLOT, 0, (int)num_slots - 1, 0, 0);
    input_set_abs_params(dev, ABS_MT_TRACKING_ID, 0, TRKID_MAX, 0, 0);

    if (flags & (INPUT_MT_POINTER | INPUT_MT_DIRECT)) {
        __set_bit(EV_KEY, dev->evbit);
        __set_bit(BTN_TOUCH, dev->keybit);
        copy_abs(dev, ABS_X, ABS_MT_POSITION_X);
        copy_abs(dev, ABS_Y, ABS_MT_POSITION_Y);
        copy_abs(dev, ABS_PRESSURE, ABS_MT_PRESSURE);
    }
    if (flags & INPUT_MT_POINTER) {
        input_set_capability(dev, EV_KEY, BTN_TOOL_FINGER);
        input_set_capability(dev, EV_KEY, BTN_TOOL_DOUBLETAP);
        if (num_slots >= 3)
            input_set_capability(dev, EV_KEY, BTN_TOOL_TRIPLETAP);
        if (num_slots >= 4)
            input_set_capability(dev, EV_KEY, BTN_TOOL_QUADTAP);
        if (num_slots >= 5)
            input_set_capability(dev, EV_KEY, BTN_TOOL_QUINTTAP);
        __set_bit(INPUT_PROP_POINTER, dev->propbit);
    }
    if (flags & INPUT_MT_DIRECT)
        __set_bit(INPUT_PROP_DIRECT, dev->propbit);
    if (flags & INPUT_MT_SEMI_MT)
        __set_bit(INPUT_PROP_SEMI_MT, dev->propbit);
    if (flags & INPUT_MT_TRACK) {
        mt->red = (int *)kcalloc((size_t)num_slots * num_slots, sizeof(int), GFP_KERNEL);
        if (!mt->red) {
            kfree(mt);
            return -ENOMEM;
        }
    }
    for (unsigned int i = 0; i < num_slots; i++)
        input_mt_set_value(&mt->slots[i], ABS_MT_TRACKING_ID, -1);
    dev->mt = mt;
    return 0;
}
EXPORT_SYMBOL(input_mt_init_slots);

void input_mt_destroy_slots(struct input_dev *dev)
{
    if (dev->mt) {
        kfree(dev->mt->red);
        kfree(dev->mt);
    }
    dev->mt = nullptr;
}
EXPORT_SYMBOL(input_mt_destroy_slots);

void input_mt_report_slot_state(struct input_dev *dev, unsigned int tool_type, bool active)
{
    struct input_mt *mt = dev->mt;
    if (!mt)
        return;
    struct input_mt_slot *slot = &mt->slots[mt->slot];
    slot->frame = mt->frame;
    if (!active) {
        input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
        return;
    }
    int id = input_mt_get_value(slot, ABS_MT_TRACKING_ID);
    if (id < 0 || input_mt_get_value(slot, ABS_MT_TOOL_TYPE) != (int)tool_type)
        id = mt->trkid++ & TRKID_MAX;
    input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, id);
    input_event(dev, EV_ABS, ABS_MT_TOOL_TYPE, (int)tool_type);
}
EXPORT_SYMBOL(input_mt_report_slot_state);

void input_mt_report_finger_count(struct input_dev *dev, int count)
{
    input_event(dev, EV_KEY, BTN_TOOL_FINGER, count == 1);
    input_event(dev, EV_KEY, BTN_TOOL_DOUBLETAP, count == 2);
    input_event(dev, EV_KEY, BTN_TOOL_TRIPLETAP, count == 3);
    input_event(dev, EV_KEY, BTN_TOOL_QUADTAP, count == 4);
    input_event(dev, EV_KEY, BTN_TOOL_QUINTTAP, count == 5);
}
EXPORT_SYMBOL(input_mt_report_finger_count);

void input_mt_report_pointer_emulation(struct input_dev *dev, bool use_count)
{
    struct input_mt *mt = dev->mt;
    if (!mt)
        return;
    struct input_mt_slot *oldest = nullptr;
    int oldid = mt->trkid;
    int count = 0;
    for (int i = 0; i < mt->num_slots; i++) {
        struct input_mt_slot *ps = &mt->slots[i];
        int id = input_mt_get_value(ps, ABS_MT_TRACKING_ID);
        if (id < 0)
            continue;
        // Handed out before the candidate, modulo 1 << 16.
        if ((id - oldid) & TRKID_SGN) {
            oldest = ps;
            oldid = id;
        }
        count++;
    }
    input_event(dev, EV_KEY, BTN_TOUCH, count > 0);
    if (use_count)
        input_mt_report_finger_count(dev, count);
    if (oldest) {
        input_event(dev, EV_ABS, ABS_X, input_mt_get_value(oldest, ABS_MT_POSITION_X));
        input_event(dev, EV_ABS, ABS_Y, input_mt_get_value(oldest, ABS_MT_POSITION_Y));
        if (test_bit(ABS_MT_PRESSURE, dev->absbit))
            input_event(dev, EV_ABS, ABS_PRESSURE, input_mt_get_value(oldest, ABS_MT_PRESSURE));
    } else if (test_bit(ABS_MT_PRESSURE, dev->absbit)) {
        input_event(dev, EV_ABS, ABS_PRESSURE, 0);
    }
}
EXPORT_SYMBOL(input_mt_report_pointer_emulation);

void input_mt_sync_frame(struct input_dev *dev)
{
    struct input_mt *mt = dev->mt;
    if (!mt)
        return;
    if (mt->flags & INPUT_MT_DROP_UNUSED) {
        for (int i = 0; i < mt->num_slots; i++) {
            if (input_mt_is_used(mt, &mt->slots[i]))
                continue;
            input_mt_slot(dev, i);
            input_event(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
        }
    }
    bool use_count = (mt->flags & INPUT_MT_POINTER) && !(mt->flags & INPUT_MT_SEMI_MT);
    input_mt_report_pointer_emulation(dev, use_count);
    mt->frame++;
}
EXPORT_SYMBOL(input_mt_sync_frame);

int input_mt_get_slot_by_key(struct input_dev *dev, int key)
{
    struct input_mt *mt = dev->mt;
    if (!mt)
        return -1;
    for (int i = 0; i < mt->num_slots; i++)
        if (input_mt_is_active(&mt->slots[i]) && mt->slots[i].key == (unsigned int)key)
            return i;
    for (int i = 0; i < mt->num_slots; i++) {
        if (!input_mt_is_active(&mt->slots[i])) {
            mt->slots[i].key = (unsigned int)key;
            return i;
        }
    }
    return -1;
}
EXPORT_SYMBOL(input_mt_get_slot_by_key);

// One round of the dual adjustment over a line of the matrix.
static int adjust_dual(int *begin, int step, int *end, int eq)
{
    // The smallest and the second smallest value of the line.
    int f = INT_MAX, s = INT_MAX, n = 0;
    for (int *p = begin; p != end; p += step, n++) {
        if (*p < f) {
            s = f;
            f = *p;
        } else if (*p < s) {
            s = *p;
        }
    }
    if (n == 1)
        s = f + 1;
    int c = (f + s + 1) / 2;
    if (c == 0 || (c > 0 && !eq))
        return 0;
    if (s < 0)
        c *= 2;
    for (int *p = begin; p != end; p += step)
        *p -= c;
    return (c < s && s <= 0) || (f >= 0 && f < c);
}

static void find_reduced_matrix(int *w, int nr, int nc, int nrc)
{
    for (int k = 0; k < nrc; k++) {
        for (int i = 0; i < nr; i++)
            adjust_dual(w + i, nr, w + i + nrc, nr <= nc);
        int sum = 0;
        for (int i = 0; i < nrc; i += nr)
            sum += adjust_dual(w + i, 1, w + i + nr, nc <= nr);
        if (!sum)
            break;
    }
}

// Distances are bounded so that the adjustment's sums cannot overflow.
#define INPUT_MT_DIST_MAX (INT_MAX / 8)

static int input_mt_set_matrix(struct input_mt *mt, const struct input_mt_pos *pos, int num_pos)
{
    int *w = mt->red;
    for (int j = 0; j < mt->num_slots; j++) {
        const struct input_mt_slot *s = &mt->slots[j];
        if (!input_mt_is_active(s))
            continue;
        long long x = input_mt_get_value(s, ABS_MT_POSITION_X);
        long long y = input_mt_get_value(s, ABS_MT_POSITION_Y);
        for (int i = 0; i < num_pos; i++) {
            long long dx = x - pos[i].x, dy = y - pos[i].y;
            long long d = dx * dx + dy * dy;
            *w++ = d > INPUT_MT_DIST_MAX ? INPUT_MT_DIST_MAX : (int)d;
        }
    }
    return (int)(w - mt->red);
}

static void input_mt_set_slots(struct input_mt *mt, int *slots, int num_pos)
{
    for (int i = 0; i < num_pos; i++)
        slots[i] = -1;
    const int *w = mt->red;
    for (int j = 0; j < mt->num_slots; j++) {
        if (!input_mt_is_active(&mt->slots[j]))
            continue;
        for (int i = 0; i < num_pos; i++, w++)
            if (*w < 0)
                slots[i] = j;
    }
    for (int j = 0; j < mt->num_slots; j++) {
        if (input_mt_is_active(&mt->slots[j]))
            continue;
        for (int i = 0; i < num_pos; i++) {
            if (slots[i] < 0) {
                slots[i] = j;
                break;
            }
        }
    }
}

int input_mt_assign_slots(struct input_dev *dev, int *slots, const struct input_mt_pos *pos,
                          int num_pos)
{
    struct input_mt *mt = dev->mt;
    if (!mt || !mt->red)
        return -ENXIO;
    if (num_pos > mt->num_slots)
        return -EINVAL;
    if (num_pos < 1)
        return 0;
    int nrc = input_mt_set_matrix(mt, pos, num_pos);
    if (nrc)
        find_reduced_matrix(mt->red, num_pos, nrc / num_pos, nrc);
    input_mt_set_slots(mt, slots, num_pos);
    return 0;
}
EXPORT_SYMBOL(input_mt_assign_slots);

}
