// LED triggers: named event sources that drive every LED bound to them,
// and the class's "trigger" file.
#include "leds_internal.h"
#include <tovra/bug.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/kobject.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

// Keeps the named triggers on trigger_list and passes a trigger's events and blinks on to the LEDs
// bound to it. led_trigger_set is where bindings change, whether asked by the file, a default name
// or an unregistration; its callers hold the LED's trigger_lock for writing. A default binds when
// the later of the two sides registers. Locks nest in one order: triggers_list_lock,
// leds_list_lock, trigger_lock, then the trigger's leddev_list_lock. The last guards led_cdevs,
// which events walk as readers.
#define TRIG_NAME_MAX 50

extern "C" {

DECLARE_RWSEM(triggers_list_lock);
LIST_HEAD(trigger_list);
EXPORT_SYMBOL_GPL(triggers_list_lock);
EXPORT_SYMBOL_GPL(trigger_list);

static ssize_t led_trigger_store(struct device *dev, struct device_attribute *, const char *buf,
                                 size_t count)
{
    struct led_classdev *led = static_cast<struct led_classdev *>(dev_get_drvdata(dev));
    char name[TRIG_NAME_MAX];
    strlcpy(name, buf, sizeof(name));
    size_t len = strlen(name);
    // "ktest-t2\n" must match the trigger "ktest-t2"; the return value still counts the newline,
    // so the writer sees all 9 bytes taken.
    if (len && name[len - 1] == '\n')
        name[len - 1] = '\0';

    if (!strcmp(name, "none")) {
        led_trigger_remove(led);
        return (ssize_t)count;
    }
    // Held over the bind, so the trigger found cannot be taken off the list and freed in between.
    down_read(&triggers_list_lock);
    struct led_trigger *trig;
    list_for_each_entry(trig, &trigger_list, next_trig) {
        if (!strcmp(name, trig->name)) {
            down_write(&led->trigger_lock);
            led_trigger_set(led, trig);
            up_write(&led->trigger_lock);
            up_read(&triggers_list_lock);
            return (ssize_t)count;
        }
    }
    up_read(&triggers_list_lock);
    return -EINVAL;
}

static ssize_t led_trigger_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct led_classdev *led = static_cast<struct led_classdev *>(dev_get_drvdata(dev));
    int len = 0;
    down_read(&triggers_list_lock);
    down_read(&led->trigger_lock);
    // scnprintf returns what it really wrote, so a long trigger list is cut at the page and len
    // never runs past it. Bound to the second of two triggers, the text reads "none ktest-t1
    // [ktest-t2] ".
    len += scnprintf(buf + len, PAGE_SIZE - len, led->trigger ? "none " : "[none] ");
    struct led_trigger *trig;
    list_for_each_entry(trig, &trigger_list, next_trig) {
        bool bound = led->trigger && !strcmp(led->trigger->name, trig->name);
        len += scnprintf(buf + len, PAGE_SIZE - len, bound ? "[%s] " : "%s ", trig->name);
    }
    up_read(&led->trigger_lock);
    up_read(&triggers_list_lock);
    len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
    return len;
}

static struct device_attribute dev_attr_trigger =
    __DEVICE_ATTR_INIT(trigger, 0644, led_trigger_show, led_trigger_store);

static struct attribute *led_trigger_attrs[] = { &dev_attr_trigger.attr, nullptr };

// A null trig unbinds. The caller holds trigger_lock for writing, and activate and deactivate run
// under it, so neither may take it, for example through led_trigger_remove.
void led_trigger_set(struct led_classdev *led, struct led_trigger *trig)
{
    // A trigger file write or a trigger's registration that comes while the
    // LED goes would leave it on the trigger's list after it is freed.
    if (trig && led->unregistering)
        return;
    char event[TRIG_NAME_MAX + 8];
    snprintf(event, sizeof(event), "TRIGGER=%s", trig ? trig->name : "none");
    char *envp[] = { event, nullptr };

    if (led->trigger) {
        // Off the list first: the write lock waits for events being delivered, and later ones miss
        // the LED. Only then can cancelling the work be final; before, an event could queue it
        // again.
        write_lock(&led->trigger->leddev_list_lock);
        list_del(&led->trig_list);
        write_unlock(&led->trigger->leddev_list_lock);
        cancel_work_sync(&led->set_brightness_work);
        led_stop_software_blink(led);
        if (led->trigger->deactivate)
            led->trigger->deactivate(led);
        led->trigger = nullptr;
        // Last, so that neither the blink nor deactivate leaves the LED lit.
        __led_set_brightness(led, LED_OFF);
    }
    if (trig) {
        write_lock(&trig->leddev_list_lock);
        list_add_tail(&led->trig_list, &trig->led_cdevs);
        write_unlock(&trig->leddev_list_lock);
        led->trigger = trig;
        if (trig->activate)
            trig->activate(led);
    }
    if (struct device *dev = READ_ONCE(led->dev))
        kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, envp);
}
EXPORT_SYMBOL_GPL(led_trigger_set);

// Takes trigger_lock itself, so the caller must not hold it. With nothing bound the level stays,
// but the TRIGGER=none event is still sent.
void led_trigger_remove(struct led_classdev *led)
{
    down_write(&led->trigger_lock);
    led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_remove);

void led_trigger_set_default(struct led_classdev *led)
{
    if (!led->default_trigger)
        return;
    down_read(&triggers_list_lock);
    down_write(&led->trigger_lock);
    struct led_trigger *trig;
    // No match is no error: led_trigger_register binds the LED when the trigger comes.
    list_for_each_entry(trig, &trigger_list, next_trig)
        if (!strcmp(led->default_trigger, trig->name)) {
            led_trigger_set(led, trig);
            break;
        }
    up_write(&led->trigger_lock);
    up_read(&triggers_list_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_set_default);

// The new name is copied over the old in place, so trig->name must point to writable memory with
// room for it. The write lock keeps name lookups from reading it half copied.
void led_trigger_rename_static(const char *name, struct led_trigger *trig)
{
    // Copying a name onto itself overlaps: refuse it rather than corrupt.
    if (WARN_ON(name == trig->name))
        return;
    down_write(&triggers_list_lock);
    strcpy(const_cast<char *>(trig->name), name);
    up_write(&triggers_list_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_rename_static);

int led_trigger_register(struct led_trigger *trig)
{
    rwlock_init(&trig->leddev_list_lock);
    INIT_LIST_HEAD(&trig->led_cdevs);

    down_write(&triggers_list_lock);
    struct led_trigger *t;
    list_for_each_entry(t, &trigger_list, next_trig)
        if (!strcmp(t->name, trig->name)) {
            up_write(&triggers_list_lock);
            return -EEXIST;
        }
    list_add_tail(&trig->next_trig, &trigger_list);
    up_write(&triggers_list_lock);

    // LEDs registered before the trigger are found here; later ones look the trigger up
    // themselves. An LED already bound keeps its trigger, even if this one is its default.
    down_read(&triggers_list_lock);
    down_read(&leds_list_lock);
    struct led_classdev *led;
    list_for_each_entry(led, &leds_list, node) {
        down_write(&led->trigger_lock);
        if (!led->trigger && led->default_trigger && !strcmp(led->default_trigger, trig->name))
            led_trigger_set(led, trig);
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
    up_read(&triggers_list_lock);
    return 0;
}
EXPORT_SYMBOL_GPL(led_trigger_register);

void led_trigger_unregister(struct led_trigger *trig)
{
    // Unlisted first, so no bind by name can find the trigger while the LEDs are released one by
    // one.
    down_write(&triggers_list_lock);
    list_del(&trig->next_trig);
    up_write(&triggers_list_lock);

    down_read(&leds_list_lock);
    struct led_classdev *led;
    list_for_each_entry(led, &leds_list, node) {
        down_write(&led->trigger_lock);
        if (led->trigger == trig)
            led_trigger_set(led, nullptr);
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_unregister);

void led_trigger_event(struct led_trigger *trig, enum led_brightness brightness)
{
    // led_trigger_register_simple leaves null on failure: its owner may go on sending events.
    if (!trig)
        return;
    read_lock(&trig->leddev_list_lock);
    struct led_classdev *led;
    list_for_each_entry(led, &trig->led_cdevs, trig_list)
        led_set_brightness(led, brightness);
    read_unlock(&trig->leddev_list_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_event);

static void led_trigger_blink_setup(struct led_trigger *trig, unsigned long *delay_on,
                                    unsigned long *delay_off, bool oneshot, int invert)
{
    if (!trig)
        return;
    read_lock(&trig->leddev_list_lock);
    struct led_classdev *led;
    // The LEDs share the caller's two delays, so what one LED's setup writes there goes to the
    // next: after a software setup, 0 and 0 reach the second LED as 500 and 500.
    list_for_each_entry(led, &trig->led_cdevs, trig_list) {
        if (oneshot)
            led_blink_set_oneshot(led, delay_on, delay_off, invert);
        else
            led_blink_set(led, delay_on, delay_off);
    }
    read_unlock(&trig->leddev_list_lock);
}

void led_trigger_blink(struct led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off)
{
    led_trigger_blink_setup(trig, delay_on, delay_off, false, 0);
}
EXPORT_SYMBOL_GPL(led_trigger_blink);

void led_trigger_blink_oneshot(struct led_trigger *trig, unsigned long *delay_on,
                               unsigned long *delay_off, int invert)
{
    led_trigger_blink_setup(trig, delay_on, delay_off, true, invert);
}
EXPORT_SYMBOL_GPL(led_trigger_blink_oneshot);

void led_trigger_register_simple(const char *name, struct led_trigger **tp)
{
    struct led_trigger *trig = static_cast<struct led_trigger *>(kzalloc(sizeof(*trig), GFP_KERNEL));
    if (trig) {
        // The pointer is kept, not copied: the string must outlive the trigger.
        trig->name = name;
        if (int err = led_trigger_register(trig); err < 0) {
            kfree(trig);
            trig = nullptr;
            pr_warn("LED trigger %s failed to register (%d)\n", name, err);
        }
    } else {
        pr_warn("LED trigger %s failed to register (no memory)\n", name);
    }
    *tp = trig;
}
EXPORT_SYMBOL_GPL(led_trigger_register_simple);

void led_trigger_unregister_simple(struct led_trigger *trig)
{
    if (trig)
        led_trigger_unregister(trig);
    kfree(trig);
}
EXPORT_SYMBOL_GPL(led_trigger_unregister_simple);

} // extern "C"

namespace leds {
const struct attribute_group trigger_group = { .attrs = led_trigger_attrs };
}
