// LED core: the LED list, brightness changes and the software blink engine.
#include <tovra/leds.h>
#include <tovra/export.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/kernel.h>

extern "C" {

// Sends levels to the hardware through each LED's brightness_set and blinks LEDs in software with
// one timer per LED. A blink request is offered to the driver's blink_set first, unless it is
// one-shot; if that does not take it, the delays are stored and the timer armed. A tick derives
// the next phase from the stored level and rearms the timer until the blink ends. Nonzero delays
// mark a blink in force, so led_set_brightness then leaves the change to the work, which stops the
// timer before writing.
DECLARE_RWSEM(leds_list_lock);
LIST_HEAD(leds_list);
EXPORT_SYMBOL_GPL(leds_list_lock);
EXPORT_SYMBOL_GPL(leds_list);

// The level is stored clamped even while suspended, so resume restores it.
void __led_set_brightness(struct led_classdev *led, enum led_brightness value)
{
    int v = (int)value;
    if (v > led->max_brightness)
        v = led->max_brightness;
    led->brightness = v;
    if (!(led->flags & LED_FLAG_SUSPENDED))
        led->brightness_set(led, (enum led_brightness)v);
}

void led_stop_software_blink(struct led_classdev *led)
{
    del_timer_sync(&led->blink_timer);
    led->blink_delay_on = 0;
    led->blink_delay_off = 0;
}
EXPORT_SYMBOL_GPL(led_stop_software_blink);

static void led_set_software_blink(struct led_classdev *led, unsigned long delay_on,
                                   unsigned long delay_off)
{
    int current_brightness = led->brightness;
    // A lit LED blinks at its present level, a dark one at the last blink level, or at
    // max_brightness if it never had one.
    if (current_brightness)
        led->blink_brightness = current_brightness;
    if (!led->blink_brightness)
        led->blink_brightness = led->max_brightness;
    led->blink_delay_on = delay_on;
    led->blink_delay_off = delay_off;
    if (!delay_on)
        return;
    if (!delay_off) {
        // No off time means steady light, without the timer. blink_delay_on stays nonzero, so a
        // later led_set_brightness still goes through the work.
        __led_set_brightness(led, (enum led_brightness)led->blink_brightness);
        return;
    }
    mod_timer(&led->blink_timer, jiffies + 1);
}

static void led_blink_setup(struct led_classdev *led, unsigned long *delay_on,
                            unsigned long *delay_off)
{
    if (!(led->flags & LED_FLAG_ONESHOT) && led->blink_set &&
        !led->blink_set(led, delay_on, delay_off))
        return;
    if (!*delay_on && !*delay_off)
        *delay_on = *delay_off = 500;
    led_set_software_blink(led, *delay_on, *delay_off);
}

void led_blink_set(struct led_classdev *led, unsigned long *delay_on, unsigned long *delay_off)
{
    // Waits for a running tick, which would otherwise see flags and delays changing under it.
    del_timer_sync(&led->blink_timer);
    led->flags &= ~(LED_FLAG_ONESHOT | LED_FLAG_ONESHOT_STOP);
    led_blink_setup(led, delay_on, delay_off);
}
EXPORT_SYMBOL_GPL(led_blink_set);

void led_blink_set_oneshot(struct led_classdev *led, unsigned long *delay_on,
                           unsigned long *delay_off, int invert)
{
    if ((led->flags & LED_FLAG_ONESHOT) && timer_pending(&led->blink_timer))
        return;
    led->flags |= LED_FLAG_ONESHOT;
    led->flags &= ~LED_FLAG_ONESHOT_STOP;
    if (invert)
        led->flags |= LED_FLAG_BLINK_INVERT;
    else
        led->flags &= ~LED_FLAG_BLINK_INVERT;
    led_blink_setup(led, delay_on, delay_off);
}
EXPORT_SYMBOL_GPL(led_blink_set_oneshot);

void led_set_brightness(struct led_classdev *led, enum led_brightness value)
{
    // The timer would overwrite the level: the work stops it first.
    if (led->blink_delay_on || led->blink_delay_off) {
        // Calls made before the work runs overwrite each other: the last value wins.
        led->delayed_set_value = (int)value;
        schedule_work(&led->set_brightness_work);
        return;
    }
    __led_set_brightness(led, value);
}
EXPORT_SYMBOL(led_set_brightness);

void led_timer_function(unsigned long data)
{
    struct led_classdev *led = (struct led_classdev *)data;
    if (!led->blink_delay_on || !led->blink_delay_off) {
        __led_set_brightness(led, LED_OFF);
        return;
    }
    // The last phase of a one-shot has had its delay: not rearming ends it.
    if (led->flags & LED_FLAG_ONESHOT_STOP) {
        led->flags &= ~LED_FLAG_ONESHOT_STOP;
        return;
    }
    int brightness = led->brightness;
    unsigned long delay;
    if (!brightness) {
        brightness = led->blink_brightness;
        delay = led->blink_delay_on;
    } else {
        // A level written during the on phase becomes the new blink level.
        led->blink_brightness = brightness;
        brightness = LED_OFF;
        delay = led->blink_delay_off;
    }
    __led_set_brightness(led, (enum led_brightness)brightness);
    if (led->flags & LED_FLAG_ONESHOT) {
        bool invert = led->flags & LED_FLAG_BLINK_INVERT;
        // From dark, a plain one-shot lights at the first tick, goes dark and sets the flag at the
        // second, and ends dark at the third. Inverted, the flag is set on lighting and the second
        // tick ends it lit.
        if (invert ? brightness != 0 : brightness == 0)
            led->flags |= LED_FLAG_ONESHOT_STOP;
    }
    mod_timer(&led->blink_timer, jiffies + msecs_to_jiffies((unsigned int)delay));
}

void led_set_brightness_work(struct work_struct *work)
{
    struct led_classdev *led = container_of(work, struct led_classdev, set_brightness_work);
    led_stop_software_blink(led);
    __led_set_brightness(led, (enum led_brightness)led->delayed_set_value);
}

} // extern "C"
