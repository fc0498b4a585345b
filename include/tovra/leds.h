#pragma once
// LED class devices, the software blink engine and LED triggers.
#include <tovra/list.h>
#include <tovra/rwsem.h>
#include <tovra/spinlock.h>
#include <tovra/timer.h>
#include <tovra/workqueue.h>

struct device;
struct led_trigger;

enum led_brightness {
    LED_OFF = 0,
    LED_HALF = 127,
    LED_FULL = 255,
};

#define LED_FLAG_SUSPENDED     0x00001  // hardware writes are skipped
#define LED_FLAG_CORE_SUSPEND  0x10000  // the class suspends it with the system
#define LED_FLAG_ONESHOT       0x20000
#define LED_FLAG_ONESHOT_STOP  0x40000  // the one-shot reached its last phase
#define LED_FLAG_BLINK_INVERT  0x80000  // the one-shot ends on

struct led_classdev {
    const char *name;
    int brightness;
    int max_brightness;                 // 0 at registration becomes LED_FULL
    int flags;

    // Must not sleep: called from the blink timer and trigger events.
    void (*brightness_set)(struct led_classdev *led, enum led_brightness value);
    enum led_brightness (*brightness_get)(struct led_classdev *led);
    // Hardware blink; 0 when the hardware took over.
    int (*blink_set)(struct led_classdev *led, unsigned long *delay_on, unsigned long *delay_off);

    struct device *dev;
    struct list_head node;              // in leds_list
    const char *default_trigger;

    unsigned long blink_delay_on, blink_delay_off;  // milliseconds
    struct timer_list blink_timer;
    int blink_brightness;

    struct work_struct set_brightness_work;
    int delayed_set_value;

    // Guards trigger, trig_list membership and trigger_data; taken after
    // triggers_list_lock.
    struct rw_semaphore trigger_lock;
    struct led_trigger *trigger;
    struct list_head trig_list;
    void *trigger_data;
    bool activated;
    // Set under trigger_lock when unregistering starts: no trigger binds
    // the LED again.
    bool unregistering;
};

struct led_trigger {
    const char *name;
    void (*activate)(struct led_classdev *led);
    void (*deactivate)(struct led_classdev *led);
    rwlock_t leddev_list_lock;          // guards led_cdevs
    struct list_head led_cdevs;
    struct list_head next_trig;         // in trigger_list
};

extern "C" {
extern struct list_head leds_list;
extern struct rw_semaphore leds_list_lock;
extern struct list_head trigger_list;
extern struct rw_semaphore triggers_list_lock;
extern struct class_ *leds_class;

[[nodiscard]] int led_classdev_register(struct device *parent, struct led_classdev *led);
void led_classdev_unregister(struct led_classdev *led);
void led_classdev_suspend(struct led_classdev *led);
void led_classdev_resume(struct led_classdev *led);

void led_set_brightness(struct led_classdev *led, enum led_brightness value);
void led_blink_set(struct led_classdev *led, unsigned long *delay_on, unsigned long *delay_off);
void led_blink_set_oneshot(struct led_classdev *led, unsigned long *delay_on,
                           unsigned long *delay_off, int invert);
void led_stop_software_blink(struct led_classdev *led);

[[nodiscard]] int led_trigger_register(struct led_trigger *trig);
void led_trigger_unregister(struct led_trigger *trig);
void led_trigger_register_simple(const char *name, struct led_trigger **trig);
void led_trigger_unregister_simple(struct led_trigger *trig);
void led_trigger_rename_static(const char *name, struct led_trigger *trig);
// The caller holds led->trigger_lock for writing.
void led_trigger_set(struct led_classdev *led, struct led_trigger *trig);
void led_trigger_remove(struct led_classdev *led);
void led_trigger_set_default(struct led_classdev *led);
void led_trigger_event(struct led_trigger *trig, enum led_brightness brightness);
void led_trigger_blink(struct led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off);
void led_trigger_blink_oneshot(struct led_trigger *trig, unsigned long *delay_on,
                               unsigned long *delay_off, int invert);
}
