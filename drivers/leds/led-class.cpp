// The class "leds": registration, suspend and the brightness files.
#include "leds_internal.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>

extern "C" {

// Creates the "leds" class at init and ties each LED's life to a device in it. Registration
// prepares the LED's lock, work and timer, creates the device, lists the LED and then binds its
// default trigger. Unregistration first bars new triggers, then stops whatever could still change
// the level, and drops the device and the list entry last. The files and the suspend hooks find
// their LED through the device's driver data. leds_class stays null until leds_init succeeds, and
// registration is refused till then.
struct class_ *leds_class;
EXPORT_SYMBOL_GPL(leds_class);

static struct led_classdev *to_led(struct device *dev)
{
    return static_cast<struct led_classdev *>(dev_get_drvdata(dev));
}

static void led_update_brightness(struct led_classdev *led)
{
    // Without a brightness_get the last stored level stands.
    if (led->brightness_get)
        led->brightness = led->brightness_get(led);
}

static ssize_t brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct led_classdev *led = to_led(dev);
    led_update_brightness(led);
    return sprintf(buf, "%u\n", led->brightness);
}

static ssize_t brightness_store(struct device *dev, struct device_attribute *, const char *buf,
                                size_t size)
{
    struct led_classdev *led = to_led(dev);
    unsigned long state;
    if (int err = kstrtoul(buf, 10, &state); err)
        return err;
    // Zero also unbinds the trigger, else its next event could light the LED again.
    if (state == LED_OFF)
        led_trigger_remove(led);
    // Compared as unsigned long, before the cast, so a huge number is clamped and not cut down:
    // with a maximum of 100, 300 stores 100.
    if (state > (unsigned long)led->max_brightness)
        state = (unsigned long)led->max_brightness;
    __led_set_brightness(led, (enum led_brightness)state);
    return (ssize_t)size;
}
static DEVICE_ATTR_RW(brightness);

static ssize_t max_brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", to_led(dev)->max_brightness);
}
static DEVICE_ATTR_RO(max_brightness);

static struct attribute *led_class_attrs[] = {
    &dev_attr_brightness.attr,
    &dev_attr_max_brightness.attr,
    nullptr,
};
static const struct attribute_group led_group = { .attrs = led_class_attrs };
static const struct attribute_group *led_groups[] = { &led_group, &leds::trigger_group, nullptr };

void led_classdev_suspend(struct led_classdev *led)
{
    // From here on level changes are only stored. The off below bypasses __led_set_brightness, so
    // the stored level survives for resume.
    led->flags |= LED_FLAG_SUSPENDED;
    led->brightness_set(led, LED_OFF);
}
EXPORT_SYMBOL_GPL(led_classdev_suspend);

void led_classdev_resume(struct led_classdev *led)
{
    // Sends the latest stored level: 40 at suspend and 100 stored meanwhile gives 100.
    led->brightness_set(led, (enum led_brightness)led->brightness);
    led->flags &= ~LED_FLAG_SUSPENDED;
}
EXPORT_SYMBOL_GPL(led_classdev_resume);

static int led_suspend(struct device *dev, pm_message_t)
{
    struct led_classdev *led = to_led(dev);
    if (led->flags & LED_FLAG_CORE_SUSPEND)
        led_classdev_suspend(led);
    return 0;
}

static int led_resume(struct device *dev)
{
    struct led_classdev *led = to_led(dev);
    if (led->flags & LED_FLAG_CORE_SUSPEND)
        led_classdev_resume(led);
    return 0;
}

// The caller owns led and must keep it until unregistration. After an error the LED is not listed
// and must not be unregistered.
int led_classdev_register(struct device *parent, struct led_classdev *led)
{
    if (!leds_class || !led || !led->name || !led->brightness_set)
        return -EINVAL;
    // Set up before the device exists: its files can be written at once.
    init_rwsem(&led->trigger_lock);
    INIT_LIST_HEAD(&led->trig_list);
    led->trigger = nullptr;
    led->unregistering = false;
    INIT_WORK(&led->set_brightness_work, led_set_brightness_work);
    setup_timer(&led->blink_timer, led_timer_function, (unsigned long)led);
    if (!led->max_brightness)
        led->max_brightness = LED_FULL;
    led->blink_delay_on = led->blink_delay_off = 0;
    // A trigger write may come before device_create returns (a listener
    // of the device's add event): until the device is known it sends no
    // event, and never one through the device of an earlier registration.
    WRITE_ONCE(led->dev, nullptr);

    struct device *dev = device_create(leds_class, parent, 0, led, "%s", led->name);
    if (IS_ERR(dev))
        return (int)PTR_ERR(dev);
    WRITE_ONCE(led->dev, dev);

    // Listed before the default trigger is looked up: a trigger registering meanwhile either finds
    // the LED here or is found by that lookup.
    down_write(&leds_list_lock);
    list_add_tail(&led->node, &leds_list);
    up_write(&leds_list_lock);

    led_update_brightness(led);
    led_trigger_set_default(led);
    pr_debug("Registered led device: %s\n", led->name);
    return 0;
}
EXPORT_SYMBOL_GPL(led_classdev_register);

void led_classdev_unregister(struct led_classdev *led)
{
    down_write(&led->trigger_lock);
    // Set under trigger_lock, which binders hold too, so a later bind is refused while unbinding
    // still works.
    led->unregistering = true;
    if (led->trigger)
        led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);

    // A deferred level left in the work would otherwise land after the off below.
    cancel_work_sync(&led->set_brightness_work);
    led_stop_software_blink(led);
    __led_set_brightness(led, LED_OFF);
    device_unregister(led->dev);

    down_write(&leds_list_lock);
    list_del(&led->node);
    up_write(&leds_list_lock);
}
EXPORT_SYMBOL_GPL(led_classdev_unregister);

static int __init leds_init(void)
{
    struct class_ *cls = class_create(THIS_MODULE, "leds");
    if (IS_ERR(cls))
        return (int)PTR_ERR(cls);
    cls->suspend = led_suspend;
    cls->resume = led_resume;
    cls->dev_groups = led_groups;
    leds_class = cls;
    return 0;
}
subsys_initcall(leds_init);

} // extern "C"
