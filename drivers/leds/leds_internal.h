#pragma once
// What the LED core, class and triggers share among themselves.
#include <tovra/leds.h>

struct attribute_group;

extern "C" {
void __led_set_brightness(struct led_classdev *led, enum led_brightness value);
void led_timer_function(unsigned long data);
void led_set_brightness_work(struct work_struct *work);
}

namespace leds {
// The "trigger" file of the class.
extern const struct attribute_group trigger_group;
}
