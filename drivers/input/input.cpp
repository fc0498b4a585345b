// The input core: registration of devices and handlers, the matching of
// the two, the event path (state, noise filter, batching into reports),
// delivery to handles with filters first, the software auto-repeat and the
// key-map operations.
#define pr_fmt(fmt) "input: " fmt
#include <tovra/input.h>
#include <tovra/input/mt.h>
#include <tovra/bitmap.h>
#include <tovra/cdev.h>
#include <tovra/devres.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/idr.h>
#include <tovra/init.h>
#include <tovra/jiffies.h>
#include <tovra/kdev_t.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/random.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "input_internal.h"

extern "C" {

LIST_HEAD(input_dev_list);
LIST_HEAD(input_handler_list);
DEFINE_MUTEX(input_mutex);
int input_devices_state;
DECLARE_WAIT_QUEUE_HEAD(input_devices_poll_wait);
DEFINE_IDA(input_ida);
static atomic_t input_no = ATOMIC_INIT(-1);

static const struct input_value input_value_sync = { EV_SYN, SYN_REPORT, 1 };

// What the event path does with one event.
enum : unsigned {
    INPUT_IGNORE_EVENT = 0,
    INPUT_PASS_TO_HANDLERS = 1,
    INPUT_PASS_TO_DEVICE = 2,
    INPUT_SLOT = 4,
    INPUT_FLUSH = 8,
    INPUT_PASS_TO_ALL = INPUT_PASS_TO_HANDLERS | INPUT_PASS_TO_DEVICE,
};

static inline bool is_event_supported(unsigned int code, const unsigned long *bm, unsigned int max)
{
    return code <= max && test_bit(code, bm);
}

void input_wakeup_procfs_readers(void)
{
    input_devices_state++;
    wake_up(&input_devices_poll_wait);
}

// --- Delivery ------------------------------------------------------------------

// Offers the batch to one handle; values its filter swallows are removed in
// place. Returns how many are left.
static unsigned int input_to_handler(struct input_handle *handle, struct input_value *vals,
                                     unsigned int count)
{
    struct input_handler *handler = handle->handler;
    if (handler->filter) {
        struct input_value *end = vals;
        for (struct input_value *v = vals; v != vals + count; v++) {
            if (handler->filter(handle, v->type, v->code, v->value))
                continue;
            if (end != v)
                *end = *v;
            end++;
        }
        count = (unsigned int)(end - vals);
    }
    if (!count)
        return 0;
    if (handler->events)
        handler->events(handle, vals, count);
    else if (handler->event)
        for (struct input_value *v = vals; v != vals + count; v++)
            handler->event(handle, v->type, v->code, v->value);
    return count;
}

static void input_repeat_key(unsigned long data);

static void input_start_autorepeat(struct input_dev *dev, unsigned int code)
{
    if (test_bit(EV_REP, dev->evbit) && dev->rep[REP_PERIOD] && dev->rep[REP_DELAY] &&
        dev->timer.function == input_repeat_key) {
        dev->repeat_key = code;
        mod_timer(&dev->timer, jiffies + msecs_to_jiffies((unsigned int)dev->rep[REP_DELAY]));
    }
}

// A repeat already running waits for the event lock we hold: with no key
// to repeat it neither reports nor re-arms.
static void input_stop_autorepeat(struct input_dev *dev)
{
    del_timer(&dev->timer);
    dev->repeat_key = KEY_RESERVED;
}

// Event lock held.
static void input_pass_values(struct input_dev *dev, struct input_value *vals, unsigned int count)
{
    if (!count)
        return;
    rcu_read_lock();
    struct input_handle *handle = rcu_dereference(dev->grab);
    if (handle) {
        count = input_to_handler(handle, vals, count);
    } else {
        list_for_each_entry_rcu(handle, &dev->h_list, d_node) {
            if (handle->open) {
                count = input_to_handler(handle, vals, count);
                if (!count)
                    break;
            }
        }
    }
    rcu_read_unlock();

    add_input_randomness(vals->type, vals->code, (unsigned int)vals->value);

    // Only what the filters left starts or stops the repeat.
    for (struct input_value *v = vals; v != vals + count; v++) {
        if (v->type != EV_KEY || v->value == 2)
            continue;
        if (v->value)
            input_start_autorepeat(dev, v->code);
        else
            input_stop_autorepeat(dev);
    }
}

static void input_pass_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
    struct input_value v = { (__u16)type, (__u16)code, value };
    input_pass_values(dev, &v, 1);
}

// --- The event path --------------------------------------------------------------

static int input_defuzz_abs_event(int value, int old_val, int fuzz)
{
    if (fuzz) {
        if (value > old_val - fuzz / 2 && value < old_val + fuzz / 2)
            return old_val;
        if (value > old_val - fuzz && value < old_val + fuzz)
            return (old_val * 3 + value) / 4;
        if (value > old_val - fuzz * 2 && value < old_val + fuzz * 2)
            return (old_val + value) / 2;
    }
    return value;
}

static unsigned input_handle_abs_event(struct input_dev *dev, unsigned int code, int *pval)
{
    struct input_mt *mt = dev->mt;
    if (code == ABS_MT_SLOT) {
        // Sent later, only in front of a value of another slot.
        if (mt && *pval >= 0 && *pval < mt->num_slots)
            mt->slot = *pval;
        return INPUT_IGNORE_EVENT;
    }
    bool is_mt = input_is_mt_value((int)code);
    int *pold = nullptr;
    if (!is_mt)
        pold = dev->absinfo ? &dev->absinfo[code].value : nullptr;
    else if (mt)
        pold = &mt->slots[mt->slot].abs[code - ABS_MT_FIRST];
    if (pold) {
        *pval = input_defuzz_abs_event(*pval, *pold, dev->absinfo ? dev->absinfo[code].fuzz : 0);
        if (*pold == *pval)
            return INPUT_IGNORE_EVENT;
        *pold = *pval;
    }
    if (is_mt && mt && dev->absinfo && mt->slot != dev->absinfo[ABS_MT_SLOT].value) {
        dev->absinfo[ABS_MT_SLOT].value = mt->slot;
        return INPUT_PASS_TO_HANDLERS | INPUT_SLOT;
    }
    return INPUT_PASS_TO_HANDLERS;
}

static unsigned input_get_disposition(struct input_dev *dev, unsigned int type, unsigned int code,
                                      int *pval)
{
    int value = *pval;
    unsigned disposition = INPUT_IGNORE_EVENT;
    switch (type) {
    case EV_SYN:
        switch (code) {
        case SYN_REPORT: disposition = INPUT_PASS_TO_HANDLERS | INPUT_FLUSH; break;
        case SYN_CONFIG: disposition = INPUT_PASS_TO_ALL; break;
        case SYN_MT_REPORT: disposition = INPUT_PASS_TO_HANDLERS; break;
        }
        break;
    case EV_KEY:
        if (is_event_supported(code, dev->keybit, KEY_MAX)) {
            if (value == 2) {
                disposition = INPUT_PASS_TO_HANDLERS;
            } else if (!!test_bit(code, dev->key) != !!value) {
                __change_bit(code, dev->key);
                disposition = INPUT_PASS_TO_HANDLERS;
            }
        }
        break;
    case EV_SW:
        if (is_event_supported(code, dev->swbit, SW_MAX) && !!test_bit(code, dev->sw) != !!value) {
            __change_bit(code, dev->sw);
            disposition = INPUT_PASS_TO_HANDLERS;
        }
        break;
    case EV_ABS:
        if (is_event_supported(code, dev->absbit, ABS_MAX))
            disposition = input_handle_abs_event(dev, code, pval);
        break;
    case EV_REL:
        if (is_event_supported(code, dev->relbit, REL_MAX) && value)
            disposition = INPUT_PASS_TO_HANDLERS;
        break;
    case EV_MSC:
        if (is_event_supported(code, dev->mscbit, MSC_MAX))
            disposition = INPUT_PASS_TO_ALL;
        break;
    case EV_LED:
        if (is_event_supported(code, dev->ledbit, LED_MAX) && !!test_bit(code, dev->led) != !!value) {
            __change_bit(code, dev->led);
            disposition = INPUT_PASS_TO_ALL;
        }
        break;
    case EV_SND:
        if (is_event_supported(code, dev->sndbit, SND_MAX)) {
            if (!!test_bit(code, dev->snd) != !!value)
                __change_bit(code, dev->snd);
            disposition = INPUT_PASS_TO_ALL;
        }
        break;
    case EV_REP:
        if (code <= REP_MAX && value >= 0 && dev->rep[code] != value) {
            dev->rep[code] = value;
            disposition = INPUT_PASS_TO_ALL;
        }
        break;
    case EV_FF:
        if (value >= 0)
            disposition = INPUT_PASS_TO_ALL;
        break;
    case EV_PWR:
        disposition = INPUT_PASS_TO_ALL;
        break;
    }
    return disposition;
}

} // extern "C"

namespace input_detail {
pause_point_of<struct input_dev *> batch_append_pause;
}

extern "C" {

// Event lock held.
static void input_handle_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
    unsigned disposition = input_get_disposition(dev, type, code, &value);
    if ((disposition & INPUT_PASS_TO_DEVICE) && dev->event)
        dev->event(dev, type, code, value);
    if (!dev->vals)
        return;
    input_detail::batch_append_pause.reached(dev);
    if (disposition & INPUT_PASS_TO_HANDLERS) {
        if (disposition & INPUT_SLOT)
            dev->vals[dev->num_vals++] = { EV_ABS, ABS_MT_SLOT, dev->mt->slot };
        dev->vals[dev->num_vals++] = { (__u16)type, (__u16)code, value };
    }
    if (disposition & INPUT_FLUSH) {
        if (dev->num_vals >= 2)
            input_pass_values(dev, dev->vals, dev->num_vals);
        dev->num_vals = 0;
    } else if (dev->num_vals >= dev->max_vals - 2) {
        // A device that never closes its reports still delivers whole batches.
        dev->vals[dev->num_vals++] = input_value_sync;
        input_pass_values(dev, dev->vals, dev->num_vals);
        dev->num_vals = 0;
    }
}

void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
    if (is_event_supported(type, dev->evbit, EV_MAX)) {
        unsigned long flags;
        spin_lock_irqsave(&dev->event_lock, flags);
        input_handle_event(dev, type, code, value);
        spin_unlock_irqrestore(&dev->event_lock, flags);
    }
}
EXPORT_SYMBOL(input_event);

void input_inject_event_locked(struct input_handle *handle, unsigned int type, unsigned int code,
                               int value)
{
    struct input_dev *dev = handle->dev;
    lockdep_assert_held(&dev->event_lock);
    if (is_event_supported(type, dev->evbit, EV_MAX)) {
        rcu_read_lock();
        struct input_handle *grab = rcu_dereference(dev->grab);
        if (!grab || grab == handle)
            input_handle_event(dev, type, code, value);
        rcu_read_unlock();
    }
}
EXPORT_SYMBOL(input_inject_event_locked);

void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
    unsigned long flags;
    spin_lock_irqsave(&handle->dev->event_lock, flags);
    input_inject_event_locked(handle, type, code, value);
    spin_unlock_irqrestore(&handle->dev->event_lock, flags);
}
EXPORT_SYMBOL(input_inject_event);

// --- Auto-repeat, key release and toggling ---------------------------------------------

static void input_repeat_key(unsigned long data)
{
    auto *dev = (struct input_dev *)data;
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    if (is_event_supported(dev->repeat_key, dev->keybit, KEY_MAX) &&
        test_bit(dev->repeat_key, dev->key)) {
        struct input_value vals[] = { { EV_KEY, (__u16)dev->repeat_key, 2 }, input_value_sync };
        input_pass_values(dev, vals, ARRAY_SIZE(vals));
        if (dev->rep[REP_PERIOD])
            mod_timer(&dev->timer, jiffies + msecs_to_jiffies((unsigned int)dev->rep[REP_PERIOD]));
    }
    spin_unlock_irqrestore(&dev->event_lock, flags);
}

// Event lock held.
static void input_dev_release_keys(struct input_dev *dev)
{
    if (!is_event_supported(EV_KEY, dev->evbit, EV_MAX))
        return;
    for (unsigned int code = 0; code < KEY_CNT; code++) {
        if (is_event_supported(code, dev->keybit, KEY_MAX) && test_bit(code, dev->key)) {
            __clear_bit(code, dev->key);
            input_pass_event(dev, EV_KEY, code, 0);
        }
    }
    input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
}

// Event lock held: re-sends the LED and sound state to the driver (on), or
// switches off what is on.
static void input_dev_toggle(struct input_dev *dev, bool activate)
{
    if (!dev->event)
        return;
    struct toggle {
        unsigned int type, max;
        const unsigned long *caps, *state;
    };
    const toggle kinds[] = {
        { EV_LED, LED_MAX, dev->ledbit, dev->led },
        { EV_SND, SND_MAX, dev->sndbit, dev->snd },
    };
    for (const toggle &k : kinds) {
        if (!is_event_supported(k.type, dev->evbit, EV_MAX))
            continue;
        for (unsigned int code = 0; code < k.max; code++) {
            if (!test_bit(code, k.caps))
                continue;
            if (activate)
                dev->event(dev, k.type, code, test_bit(code, k.state));
            else if (test_bit(code, k.state))
                dev->event(dev, k.type, code, 0);
        }
    }
    if (activate && test_bit(EV_REP, dev->evbit)) {
        dev->event(dev, EV_REP, REP_PERIOD, dev->rep[REP_PERIOD]);
        dev->event(dev, EV_REP, REP_DELAY, dev->rep[REP_DELAY]);
    }
}

void input_reset_device(struct input_dev *dev)
{
    mutex_lock(&dev->mutex);
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    input_dev_toggle(dev, true);
    input_dev_release_keys(dev);
    spin_unlock_irqrestore(&dev->event_lock, flags);
    mutex_unlock(&dev->mutex);
}
EXPORT_SYMBOL(input_reset_device);

// --- Key maps ------------------------------------------------------------------------

int input_scancode_to_scalar(const struct input_keymap_entry *ke, unsigned int *scancode)
{
    switch (ke->len) {
    case 1: {
        __u8 v;
        memcpy(&v, ke->scancode, 1);
        *scancode = v;
        return 0;
    }
    case 2: {
        __u16 v;
        memcpy(&v, ke->scancode, 2);
        *scancode = v;
        return 0;
    }
    case 4: {
        __u32 v;
        memcpy(&v, ke->scancode, 4);
        *scancode = v;
        return 0;
    }
    }
    return -EINVAL;
}
EXPORT_SYMBOL(input_scancode_to_scalar);

static unsigned int input_fetch_keycode(struct input_dev *dev, unsigned int index)
{
    switch (dev->keycodesize) {
    case 1: return ((const __u8 *)dev->keycode)[index];
    case 2: return ((const __u16 *)dev->keycode)[index];
    default: return ((const __u32 *)dev->keycode)[index];
    }
}

static int input_keymap_index(struct input_dev *dev, const struct input_keymap_entry *ke,
                              unsigned int *index)
{
    if (!dev->keycodesize)
        return -EINVAL;
    if (ke->flags & INPUT_KEYMAP_BY_INDEX) {
        *index = ke->index;
    } else {
        int error = input_scancode_to_scalar(ke, index);
        if (error)
            return error;
    }
    return *index >= dev->keycodemax ? -EINVAL : 0;
}

static int input_default_getkeycode(struct input_dev *dev, struct input_keymap_entry *ke)
{
    unsigned int index;
    int error = input_keymap_index(dev, ke, &index);
    if (error)
        return error;
    ke->keycode = input_fetch_keycode(dev, index);
    ke->index = (__u16)index;
    ke->len = sizeof(index);
    memcpy(ke->scancode, &index, sizeof(index));
    return 0;
}

static int input_default_setkeycode(struct input_dev *dev, const struct input_keymap_entry *ke,
                                    unsigned int *old_keycode)
{
    unsigned int index;
    int error = input_keymap_index(dev, ke, &index);
    if (error)
        return error;
    if (dev->keycodesize < sizeof(ke->keycode) && (ke->keycode >> (dev->keycodesize * 8)))
        return -EINVAL;
    switch (dev->keycodesize) {
    case 1: {
        auto *k = (__u8 *)dev->keycode;
        *old_keycode = k[index];
        k[index] = (__u8)ke->keycode;
        break;
    }
    case 2: {
        auto *k = (__u16 *)dev->keycode;
        *old_keycode = k[index];
        k[index] = (__u16)ke->keycode;
        break;
    }
    default: {
        auto *k = (__u32 *)dev->keycode;
        *old_keycode = k[index];
        k[index] = ke->keycode;
        break;
    }
    }
    // A driver's table may hold codes past the bitmap; those change no bit.
    if (*old_keycode <= KEY_MAX)
        __clear_bit(*old_keycode, dev->keybit);
    if (ke->keycode <= KEY_MAX)
        __set_bit(ke->keycode, dev->keybit);
    if (*old_keycode <= KEY_MAX) {
        for (unsigned int i = 0; i < dev->keycodemax; i++) {
            if (input_fetch_keycode(dev, i) == *old_keycode) {
                __set_bit(*old_keycode, dev->keybit);
                break;
            }
        }
    }
    return 0;
}

int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *ke)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    int retval = dev->getkeycode(dev, ke);
    spin_unlock_irqrestore(&dev->event_lock, flags);
    return retval;
}
EXPORT_SYMBOL(input_get_keycode);

int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *ke)
{
    if (ke->keycode > KEY_MAX)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&dev->event_lock, flags);
    unsigned int old_keycode;
    int error = dev->setkeycode(dev, ke, &old_keycode);
    if (!error) {
        __clear_bit(KEY_RESERVED, dev->keybit);
        // A key that is down but no longer produced would never be released.
        if (old_keycode <= KEY_MAX && test_bit(EV_KEY, dev->evbit) &&
            !is_event_supported(old_keycode, dev->keybit, KEY_MAX) &&
            __test_and_clear_bit(old_keycode, dev->key)) {
            struct input_value vals[] = { { EV_KEY, (__u16)old_keycode, 0 }, input_value_sync };
            input_pass_values(dev, vals, ARRAY_SIZE(vals));
        }
    }
    spin_unlock_irqrestore(&dev->event_lock, flags);
    return error;
}
EXPORT_SYMBOL(input_set_keycode);

// --- Devices ---------------------------------------------------------------------------

static void input_dev_release(struct device *device)
{
    struct input_dev *dev = to_input_dev(device);
    input_ff_destroy(dev);
    input_mt_destroy_slots(dev);
    kfree(dev->absinfo);
    kfree(dev->vals);
    kfree(dev);
    module_put(THIS_MODULE);
}

static int input_dev_suspend(struct device *device)
{
    struct input_dev *dev = to_input_dev(device);
    spin_lock_irq(&dev->event_lock);
    input_dev_release_keys(dev);
    input_dev_toggle(dev, false);
    spin_unlock_irq(&dev->event_lock);
    return 0;
}

static int input_dev_resume(struct device *device)
{
    struct input_dev *dev = to_input_dev(device);
    spin_lock_irq(&dev->event_lock);
    input_dev_toggle(dev, true);
    spin_unlock_irq(&dev->event_lock);
    return 0;
}

static int input_dev_freeze(struct device *device)
{
    struct input_dev *dev = to_input_dev(device);
    spin_lock_irq(&dev->event_lock);
    input_dev_release_keys(dev);
    spin_unlock_irq(&dev->event_lock);
    return 0;
}

static int input_dev_poweroff(struct device *device)
{
    struct input_dev *dev = to_input_dev(device);
    spin_lock_irq(&dev->event_lock);
    input_dev_toggle(dev, false);
    spin_unlock_irq(&dev->event_lock);
    return 0;
}

const struct dev_pm_ops input_dev_pm_ops = {
    .suspend = input_dev_suspend,
    .resume = input_dev_resume,
    .freeze = input_dev_freeze,
    .poweroff = input_dev_poweroff,
    .restore = input_dev_resume,
};

const struct device_type input_dev_type = {
    .groups = input_dev_attr_groups,
    .uevent = input_dev_uevent,
    .release = input_dev_release,
    .pm = &input_dev_pm_ops,
};

static char *input_devnode(struct device *dev, umode_t *)
{
    return kasprintf(GFP_KERNEL, "input/%s", dev_name(dev));
}

struct class_ input_class = {
    .name = "input",
    .devnode = input_devnode,
};
EXPORT_SYMBOL_GPL(input_class);

struct input_dev *input_allocate_device(void)
{
    auto *dev = (struct input_dev *)kzalloc(sizeof(struct input_dev), GFP_KERNEL);
    if (!dev)
        return nullptr;
    dev->dev.type = &input_dev_type;
    dev->dev.class_ = &input_class;
    device_initialize(&dev->dev);
    mutex_init(&dev->mutex);
    spin_lock_init(&dev->event_lock);
    init_timer(&dev->timer);
    INIT_LIST_HEAD(&dev->h_list);
    INIT_LIST_HEAD(&dev->node);
    dev_set_name(&dev->dev, "input%ld", (long)atomic_inc_return(&input_no));
    __module_get(THIS_MODULE);
    return dev;
}
EXPORT_SYMBOL(input_allocate_device);

struct input_devres {
    struct input_dev *input;
};

static int devm_input_device_match(struct device *, void *res, void *data)
{
    return ((struct input_devres *)res)->input == data;
}

static void devm_input_device_release(struct device *, void *res)
{
    input_put_device(((struct input_devres *)res)->input);
}

struct input_dev *devm_input_allocate_device(struct device *parent)
{
    auto *devres = (struct input_devres *)devres_alloc(devm_input_device_release,
                                                       sizeof(struct input_devres), GFP_KERNEL);
    if (!devres)
        return nullptr;
    struct input_dev *input = input_allocate_device();
    if (!input) {
        devres_free(devres);
        return nullptr;
    }
    input->dev.parent = parent;
    input->devres_managed = true;
    devres->input = input;
    devres_add(parent, devres);
    return input;
}
EXPORT_SYMBOL(devm_input_allocate_device);

void input_free_device(struct input_dev *dev)
{
    if (!dev)
        return;
    if (dev->devres_managed)
        WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_release,
                               devm_input_device_match, dev));
    input_put_device(dev);
}
EXPORT_SYMBOL(input_free_device);

void input_alloc_absinfo(struct input_dev *dev)
{
    if (dev->absinfo)
        return;
    dev->absinfo = (struct input_absinfo *)kcalloc(ABS_CNT, sizeof(*dev->absinfo), GFP_KERNEL);
    if (!dev->absinfo)
        dev_err(dev->dev.parent ? dev->dev.parent : &dev->dev, "%s(): kcalloc() failed?\n", __func__);
}
EXPORT_SYMBOL(input_alloc_absinfo);

void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max, int fuzz,
                          int flat)
{
    if (axis > ABS_MAX)
        return;
    input_alloc_absinfo(dev);
    if (!dev->absinfo)
        return;
    struct input_absinfo *absinfo = &dev->absinfo[axis];
    absinfo->minimum = min;
    absinfo->maximum = max;
    absinfo->fuzz = fuzz;
    absinfo->flat = flat;
    __set_bit(axis, dev->absbit);
}
EXPORT_SYMBOL(input_set_abs_params);

void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code)
{
    struct cap {
        unsigned int type, max;
        unsigned long *bits;
    };
    const cap caps[] = {
        { EV_KEY, KEY_MAX, dev->keybit }, { EV_REL, REL_MAX, dev->relbit },
        { EV_ABS, ABS_MAX, dev->absbit }, { EV_MSC, MSC_MAX, dev->mscbit },
        { EV_SW, SW_MAX, dev->swbit },    { EV_LED, LED_MAX, dev->ledbit },
        { EV_SND, SND_MAX, dev->sndbit }, { EV_FF, FF_MAX, dev->ffbit },
    };
    if (type != EV_PWR) {
        const cap *c = nullptr;
        for (const cap &k : caps)
            if (k.type == type)
                c = &k;
        if (!c) {
            pr_err("input_set_capability: unknown type %u (code %u)\n", type, code);
            dump_stack();
            return;
        }
        // A code past the bitmap would set a bit of the next field.
        if (code > c->max)
            return;
        if (type == EV_ABS) {
            input_alloc_absinfo(dev);
            if (!dev->absinfo)
                return;
        }
        __set_bit(code, c->bits);
    }
    __set_bit(type, dev->evbit);
}
EXPORT_SYMBOL(input_set_capability);

static unsigned int input_estimate_events_per_packet(struct input_dev *dev)
{
    int mt_slots;
    if (dev->mt) {
        mt_slots = dev->mt->num_slots;
    } else if (test_bit(ABS_MT_TRACKING_ID, dev->absbit) && dev->absinfo) {
        // The driver's range may span the whole int: its width needs 64 bits.
        long long ids = (long long)dev->absinfo[ABS_MT_TRACKING_ID].maximum -
                        dev->absinfo[ABS_MT_TRACKING_ID].minimum + 1;
        mt_slots = (int)clamp_t(long long, ids, 2, 32);
    } else if (test_bit(ABS_MT_POSITION_X, dev->absbit)) {
        mt_slots = 2;
    } else {
        mt_slots = 0;
    }
    unsigned int events = (unsigned int)mt_slots + 1;     // the slots' reports and the marker
    for (unsigned int i = 0; i < ABS_CNT; i++)
        if (test_bit(i, dev->absbit))
            events += (i >= ABS_MT_SLOT && i <= ABS_MT_LAST) ? (unsigned int)mt_slots : 1;
    for (unsigned int i = 0; i < REL_CNT; i++)
        if (test_bit(i, dev->relbit))
            events++;
    events += 7;        // keys and miscellaneous events
    return events;
}

// Clears the capability bitmaps of the types the device does not report.
static void input_cleanse_bitmasks(struct input_dev *dev)
{
    struct mask {
        unsigned int type;
        unsigned long *bits;
        unsigned int words;
    };
    const mask masks[] = {
        { EV_KEY, dev->keybit, ARRAY_SIZE(dev->keybit) }, { EV_REL, dev->relbit, ARRAY_SIZE(dev->relbit) },
        { EV_ABS, dev->absbit, ARRAY_SIZE(dev->absbit) }, { EV_MSC, dev->mscbit, ARRAY_SIZE(dev->mscbit) },
        { EV_LED, dev->ledbit, ARRAY_SIZE(dev->ledbit) }, { EV_SND, dev->sndbit, ARRAY_SIZE(dev->sndbit) },
        { EV_FF, dev->ffbit, ARRAY_SIZE(dev->ffbit) },    { EV_SW, dev->swbit, ARRAY_SIZE(dev->swbit) },
    };
    for (const mask &m : masks)
        if (!test_bit(m.type, dev->evbit))
            memset(m.bits, 0, m.words * sizeof(unsigned long));
}

static const struct input_device_id *input_match_device(struct input_handler *handler,
                                                        struct input_dev *dev)
{
    for (const struct input_device_id *id = handler->id_table; id->flags || id->driver_info; id++) {
        if ((id->flags & INPUT_DEVICE_ID_MATCH_BUS) && id->bustype != dev->id.bustype)
            continue;
        if ((id->flags & INPUT_DEVICE_ID_MATCH_VENDOR) && id->vendor != dev->id.vendor)
            continue;
        if ((id->flags & INPUT_DEVICE_ID_MATCH_PRODUCT) && id->product != dev->id.product)
            continue;
        if ((id->flags & INPUT_DEVICE_ID_MATCH_VERSION) && id->version != dev->id.version)
            continue;
        // Up to each type's highest code, that code left out.
        if (!bitmap_subset(id->evbit, dev->evbit, EV_MAX) ||
            !bitmap_subset(id->keybit, dev->keybit, KEY_MAX) ||
            !bitmap_subset(id->relbit, dev->relbit, REL_MAX) ||
            !bitmap_subset(id->absbit, dev->absbit, ABS_MAX) ||
            !bitmap_subset(id->mscbit, dev->mscbit, MSC_MAX) ||
            !bitmap_subset(id->ledbit, dev->ledbit, LED_MAX) ||
            !bitmap_subset(id->sndbit, dev->sndbit, SND_MAX) ||
            !bitmap_subset(id->ffbit, dev->ffbit, FF_MAX) ||
            !bitmap_subset(id->swbit, dev->swbit, SW_MAX))
            continue;
        if (!handler->match || handler->match(handler, dev))
            return id;
    }
    return nullptr;
}

static int input_attach_handler(struct input_dev *dev, struct input_handler *handler)
{
    const struct input_device_id *id = input_match_device(handler, dev);
    if (!id)
        return -ENODEV;
    int error = handler->connect(handler, dev, id);
    if (error && error != -ENODEV)
        pr_err("failed to attach handler %s to device %s, error: %d\n", handler->name,
               kobject_name(&dev->dev.kobj), error);
    return error;
}

static void devm_input_device_unregister(struct device *, void *res);

int input_register_device(struct input_dev *dev)
{
    struct input_devres *devres = nullptr;
    if (dev->devres_managed) {
        devres = (struct input_devres *)devres_alloc(devm_input_device_unregister,
                                                     sizeof(struct input_devres), GFP_KERNEL);
        if (!devres)
            return -ENOMEM;
        devres->input = dev;
    }

    __set_bit(EV_SYN, dev->evbit);
    __clear_bit(KEY_RESERVED, dev->keybit);
    input_cleanse_bitmasks(dev);

    unsigned int packet_size = input_estimate_events_per_packet(dev);
    if (dev->hint_events_per_packet < packet_size)
        dev->hint_events_per_packet = packet_size;
    int error = -ENOMEM;
    {
        unsigned int max_vals = dev->hint_events_per_packet + 2;
        auto *vals = (struct input_value *)kcalloc(max_vals, sizeof(struct input_value), GFP_KERNEL);
        if (!vals)
            goto err_devres_free;
        // The driver may already report: its events batch from here on.
        spin_lock_irq(&dev->event_lock);
        dev->num_vals = 0;
        dev->max_vals = max_vals;
        dev->vals = vals;
        spin_unlock_irq(&dev->event_lock);
    }

    if (!dev->rep[REP_DELAY] && !dev->rep[REP_PERIOD]) {
        dev->timer.data = (unsigned long)dev;
        dev->timer.function = input_repeat_key;
        dev->rep[REP_DELAY] = INPUT_REPEAT_DELAY_MS;
        dev->rep[REP_PERIOD] = INPUT_REPEAT_PERIOD_MS;
    }
    if (!dev->getkeycode)
        dev->getkeycode = input_default_getkeycode;
    if (!dev->setkeycode)
        dev->setkeycode = input_default_setkeycode;

    error = device_add(&dev->dev);
    if (error)
        goto err_free_vals;
    {
        char *path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
        pr_info("%s as %s\n", dev->name ? dev->name : "Unspecified device", path ? path : "N/A");
        kfree(path);
    }

    error = mutex_lock_interruptible(&input_mutex);
    if (error)
        goto err_device_del;
    list_add_tail(&dev->node, &input_dev_list);
    {
        struct input_handler *handler;
        list_for_each_entry(handler, &input_handler_list, node)
            input_attach_handler(dev, handler);
    }
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);

    if (dev->devres_managed)
        devres_add(dev->dev.parent, devres);
    return 0;

err_device_del:
    device_del(&dev->dev);
err_free_vals: {
    // Not while a report of the driver is being batched into it.
    spin_lock_irq(&dev->event_lock);
    struct input_value *vals = dev->vals;
    dev->vals = nullptr;
    spin_unlock_irq(&dev->event_lock);
    kfree(vals);
}
err_devres_free:
    devres_free(devres);
    return error;
}
EXPORT_SYMBOL(input_register_device);

static void input_disconnect_device(struct input_dev *dev)
{
    // No open may be under way while the device goes.
    mutex_lock(&dev->mutex);
    dev->going_away = true;
    mutex_unlock(&dev->mutex);

    spin_lock_irq(&dev->event_lock);
    input_dev_release_keys(dev);
    struct input_handle *handle;
    list_for_each_entry(handle, &dev->h_list, d_node)
        handle->open = 0;
    spin_unlock_irq(&dev->event_lock);
}

static void __input_unregister_device(struct input_dev *dev)
{
    input_disconnect_device(dev);

    mutex_lock(&input_mutex);
    struct input_handle *handle, *next;
    list_for_each_entry_safe(handle, next, &dev->h_list, d_node)
        handle->handler->disconnect(handle);
    WARN_ON(!list_empty(&dev->h_list));
    del_timer_sync(&dev->timer);
    list_del_init(&dev->node);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);

    device_del(&dev->dev);
}

static void devm_input_device_unregister(struct device *, void *res)
{
    __input_unregister_device(((struct input_devres *)res)->input);
}

void input_unregister_device(struct input_dev *dev)
{
    if (dev->devres_managed) {
        WARN_ON(devres_destroy(dev->dev.parent, devm_input_device_unregister,
                               devm_input_device_match, dev));
        __input_unregister_device(dev);
        // The allocation's record drops the last reference with the parent.
    } else {
        __input_unregister_device(dev);
        input_put_device(dev);
    }
}
EXPORT_SYMBOL(input_unregister_device);

// --- Handlers and handles ----------------------------------------------------------------

int input_register_handler(struct input_handler *handler)
{
    int error = mutex_lock_interruptible(&input_mutex);
    if (error)
        return error;
    INIT_LIST_HEAD(&handler->h_list);
    list_add_tail(&handler->node, &input_handler_list);
    struct input_dev *dev;
    list_for_each_entry(dev, &input_dev_list, node)
        input_attach_handler(dev, handler);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
    return 0;
}
EXPORT_SYMBOL(input_register_handler);

void input_unregister_handler(struct input_handler *handler)
{
    mutex_lock(&input_mutex);
    struct input_handle *handle, *next;
    list_for_each_entry_safe(handle, next, &handler->h_list, h_node)
        handler->disconnect(handle);
    WARN_ON(!list_empty(&handler->h_list));
    list_del_init(&handler->node);
    input_wakeup_procfs_readers();
    mutex_unlock(&input_mutex);
}
EXPORT_SYMBOL(input_unregister_handler);

int input_handler_for_each_handle(struct input_handler *handler, void *data,
                                  int (*fn)(struct input_handle *, void *))
{
    int retval = 0;
    rcu_read_lock();
    struct input_handle *handle;
    list_for_each_entry_rcu(handle, &handler->h_list, h_node) {
        retval = fn(handle, data);
        if (retval)
            break;
    }
    rcu_read_unlock();
    return retval;
}
EXPORT_SYMBOL(input_handler_for_each_handle);

// The caller holds input_mutex.
int input_register_handle(struct input_handle *handle)
{
    struct input_handler *handler = handle->handler;
    struct input_dev *dev = handle->dev;
    int error = mutex_lock_interruptible(&dev->mutex);
    if (error)
        return error;
    // Filters see every event before the other handlers.
    if (handler->filter)
        list_add_rcu(&handle->d_node, &dev->h_list);
    else
        list_add_tail_rcu(&handle->d_node, &dev->h_list);
    mutex_unlock(&dev->mutex);
    list_add_tail_rcu(&handle->h_node, &handler->h_list);
    if (handler->start)
        handler->start(handle);
    return 0;
}
EXPORT_SYMBOL(input_register_handle);

void input_unregister_handle(struct input_handle *handle)
{
    struct input_dev *dev = handle->dev;
    list_del_rcu(&handle->h_node);
    mutex_lock(&dev->mutex);
    list_del_rcu(&handle->d_node);
    mutex_unlock(&dev->mutex);
    synchronize_rcu();
}
EXPORT_SYMBOL(input_unregister_handle);

int input_grab_device(struct input_handle *handle)
{
    struct input_dev *dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex);
    if (retval)
        return retval;
    if (dev->grab)
        retval = -EBUSY;
    else
        rcu_assign_pointer(dev->grab, handle);
    mutex_unlock(&dev->mutex);
    return retval;
}
EXPORT_SYMBOL(input_grab_device);

// Device mutex held.
static void __input_release_device(struct input_handle *handle)
{
    struct input_dev *dev = handle->dev;
    if (dev->grab != handle)
        return;
    rcu_assign_pointer(dev->grab, nullptr);
    synchronize_rcu();
    // The others missed events while it held the device: they may resync.
    struct input_handle *h;
    list_for_each_entry(h, &dev->h_list, d_node)
        if (h->open && h->handler->start)
            h->handler->start(h);
}

void input_release_device(struct input_handle *handle)
{
    struct input_dev *dev = handle->dev;
    mutex_lock(&dev->mutex);
    __input_release_device(handle);
    mutex_unlock(&dev->mutex);
}
EXPORT_SYMBOL(input_release_device);

int input_open_device(struct input_handle *handle)
{
    struct input_dev *dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex);
    if (retval)
        return retval;
    if (dev->going_away) {
        retval = -ENODEV;
        goto out;
    }
    handle->open++;
    if (!dev->users++ && dev->open) {
        retval = dev->open(dev);
        if (retval) {
            dev->users--;
            // Nothing may still be delivered through it when the caller frees it.
            if (!--handle->open)
                synchronize_rcu();
        }
    }
out:
    mutex_unlock(&dev->mutex);
    return retval;
}
EXPORT_SYMBOL(input_open_device);

void input_close_device(struct input_handle *handle)
{
    struct input_dev *dev = handle->dev;
    mutex_lock(&dev->mutex);
    __input_release_device(handle);
    if (!--dev->users && dev->close)
        dev->close(dev);
    if (!--handle->open)
        synchronize_rcu();
    mutex_unlock(&dev->mutex);
}
EXPORT_SYMBOL(input_close_device);

int input_flush_device(struct input_handle *handle, struct file *file)
{
    struct input_dev *dev = handle->dev;
    int retval = mutex_lock_interruptible(&dev->mutex);
    if (retval)
        return retval;
    if (dev->flush)
        retval = dev->flush(dev, file);
    mutex_unlock(&dev->mutex);
    return retval;
}
EXPORT_SYMBOL(input_flush_device);

int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic)
{
    if (legacy_base >= 0) {
        int minor = -ENOSPC;
        if (legacy_num)
            minor = ida_simple_get(&input_ida, (unsigned int)legacy_base,
                                   (unsigned int)legacy_base + legacy_num, GFP_KERNEL);
        if (minor >= 0 || !allow_dynamic)
            return minor;
    }
    return ida_simple_get(&input_ida, INPUT_FIRST_DYNAMIC_DEV, INPUT_MAX_CHAR_DEVICES, GFP_KERNEL);
}
EXPORT_SYMBOL(input_get_new_minor);

void input_free_minor(unsigned int minor)
{
    ida_simple_remove(&input_ida, minor);
}
EXPORT_SYMBOL(input_free_minor);

// --- Start-up ------------------------------------------------------------------------------

static int __init input_init(void)
{
    int err = class_register(&input_class);
    if (err) {
        pr_err("unable to register input_dev class\n");
        return err;
    }
    err = input_proc_init();
    if (err)
        goto fail1;
    err = register_chrdev_region(MKDEV(INPUT_MAJOR, 0), INPUT_MAX_CHAR_DEVICES, "input");
    if (err) {
        pr_err("unable to register char major %d", INPUT_MAJOR);
        goto fail2;
    }
    return 0;
fail2:
    input_proc_exit();
fail1:
    class_unregister(&input_class);
    return err;
}
subsys_initcall(input_init);

}
