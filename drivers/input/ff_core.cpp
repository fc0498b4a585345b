// Force feedback: the table of effects uploaded into a device with the file
// that owns each, and the routing of gain, autocentre and playback requests
// to the driver. Rumble is emulated by a periodic effect where the driver
// only plays those.
#define pr_fmt(fmt) "ff_core: " fmt
#include <tovra/input.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

static int check_effect_access(struct ff_device *ff, int effect_id, struct file *file)
{
    if (effect_id < 0 || effect_id >= ff->max_effects || !ff->effect_owners[effect_id])
        return -EINVAL;
    if (file && ff->effect_owners[effect_id] != file)
        return -EACCES;
    return 0;
}

static bool check_effects_compatible(const struct ff_effect *e1, const struct ff_effect *e2)
{
    return e1->type == e2->type &&
           (e1->type != FF_PERIODIC || e1->u.periodic.waveform == e2->u.periodic.waveform);
}

static int compat_effect(struct ff_device *ff, struct ff_effect *effect)
{
    if (effect->type != FF_RUMBLE)
        return 0;
    if (!test_bit(FF_PERIODIC, ff->ffbit))
        return -EINVAL;
    effect->type = FF_PERIODIC;
    effect->u.periodic = {};
    effect->u.periodic.waveform = FF_SINE;
    effect->u.periodic.period = 50;
    effect->u.periodic.magnitude = 0x7fff;
    return 0;
}

int input_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct file *file)
{
    struct ff_device *ff = dev->ff;
    if (!test_bit(EV_FF, dev->evbit) || !ff)
        return -ENOSYS;
    if (effect->type < FF_EFFECT_MIN || effect->type > FF_EFFECT_MAX ||
        !test_bit(effect->type, dev->ffbit)) {
        pr_debug("invalid or not supported effect type in upload\n");
        return -EINVAL;
    }
    if (effect->type == FF_PERIODIC &&
        (effect->u.periodic.waveform < FF_WAVEFORM_MIN || effect->u.periodic.waveform > FF_WAVEFORM_MAX ||
         !test_bit(effect->u.periodic.waveform, dev->ffbit))) {
        pr_debug("invalid or not supported wave form in upload\n");
        return -EINVAL;
    }
    if (!test_bit(effect->type, ff->ffbit)) {
        int ret = compat_effect(ff, effect);
        if (ret)
            return ret;
    }

    mutex_lock(&ff->mutex);
    int ret;
    int id;
    struct ff_effect *old;
    if (effect->id == -1) {
        for (id = 0; id < ff->max_effects; id++)
            if (!ff->effect_owners[id])
                break;
        if (id >= ff->max_effects) {
            ret = -ENOSPC;
            goto out;
        }
        effect->id = (__s16)id;
        old = nullptr;
    } else {
        id = effect->id;
        ret = check_effect_access(ff, id, file);
        if (ret)
            goto out;
        old = &ff->effects[id];
        if (!check_effects_compatible(effect, old)) {
            ret = -EINVAL;
            goto out;
        }
    }
    ret = ff->upload ? ff->upload(dev, effect, old) : 0;
    if (ret)
        goto out;
    spin_lock_irq(&dev->event_lock);
    ff->effects[id] = *effect;
    ff->effect_owners[id] = file;
    spin_unlock_irq(&dev->event_lock);
out:
    mutex_unlock(&ff->mutex);
    return ret;
}
EXPORT_SYMBOL_GPL(input_ff_upload);

// The ff mutex held.
static int erase_effect(struct input_dev *dev, int effect_id, struct file *file)
{
    struct ff_device *ff = dev->ff;
    int error = check_effect_access(ff, effect_id, file);
    if (error)
        return error;
    spin_lock_irq(&dev->event_lock);
    if (ff->playback)
        ff->playback(dev, effect_id, 0);
    ff->effect_owners[effect_id] = nullptr;
    spin_unlock_irq(&dev->event_lock);
    if (ff->erase) {
        error = ff->erase(dev, effect_id);
        if (error) {
            spin_lock_irq(&dev->event_lock);
            ff->effect_owners[effect_id] = file;
            spin_unlock_irq(&dev->event_lock);
            return error;
        }
    }
    return 0;
}

int input_ff_erase(struct input_dev *dev, int effect_id, struct file *file)
{
    struct ff_device *ff = dev->ff;
    if (!test_bit(EV_FF, dev->evbit) || !ff)
        return -ENOSYS;
    mutex_lock(&ff->mutex);
    int ret = erase_effect(dev, effect_id, file);
    mutex_unlock(&ff->mutex);
    return ret;
}
EXPORT_SYMBOL_GPL(input_ff_erase);

// The device's flush: a closing file's effects go with it.
static int flush_effects(struct input_dev *dev, struct file *file)
{
    struct ff_device *ff = dev->ff;
    pr_debug("flushing now\n");
    mutex_lock(&ff->mutex);
    for (int i = 0; i < ff->max_effects; i++)
        erase_effect(dev, i, file);
    mutex_unlock(&ff->mutex);
    return 0;
}

// The device's event callback, under its event lock.
int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value)
{
    struct ff_device *ff = dev->ff;
    if (type != EV_FF || !ff)
        return 0;
    switch (code) {
    case FF_GAIN:
        if (test_bit(FF_GAIN, dev->ffbit) && (unsigned int)value <= 0xffffU && ff->set_gain)
            ff->set_gain(dev, (u16)value);
        break;
    case FF_AUTOCENTER:
        if (test_bit(FF_AUTOCENTER, dev->ffbit) && (unsigned int)value <= 0xffffU &&
            ff->set_autocenter)
            ff->set_autocenter(dev, (u16)value);
        break;
    default:
        if (check_effect_access(ff, (int)code, nullptr) == 0 && ff->playback)
            ff->playback(dev, (int)code, value);
        break;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(input_ff_event);

int input_ff_create(struct input_dev *dev, unsigned int max_effects)
{
    if (!max_effects) {
        pr_err("cannot allocate device without any effects\n");
        return -EINVAL;
    }
    size_t size;
    if (max_effects > INT_MAX ||
        __builtin_mul_overflow(max_effects, sizeof(struct file *), &size) ||
        __builtin_add_overflow(size, sizeof(struct ff_device), &size))
        return -EINVAL;
    auto *ff = (struct ff_device *)kzalloc(size, GFP_KERNEL);
    if (!ff)
        return -ENOMEM;
    ff->effects = (struct ff_effect *)kcalloc(max_effects, sizeof(struct ff_effect), GFP_KERNEL);
    if (!ff->effects) {
        kfree(ff);
        return -ENOMEM;
    }
    ff->max_effects = (int)max_effects;
    mutex_init(&ff->mutex);
    dev->ff = ff;
    dev->flush = flush_effects;
    dev->event = input_ff_event;
    __set_bit(EV_FF, dev->evbit);
    memcpy(ff->ffbit, dev->ffbit, sizeof(ff->ffbit));
    if (test_bit(FF_PERIODIC, ff->ffbit))
        __set_bit(FF_RUMBLE, dev->ffbit);
    return 0;
}
EXPORT_SYMBOL_GPL(input_ff_create);

void input_ff_destroy(struct input_dev *dev)
{
    struct ff_device *ff = dev->ff;
    __clear_bit(EV_FF, dev->evbit);
    if (ff) {
        if (ff->destroy)
            ff->destroy(ff);
        kfree(ff->private_);
        kfree(ff->effects);
        kfree(ff);
        dev->ff = nullptr;
    }
}
EXPORT_SYMBOL_GPL(input_ff_destroy);

}
