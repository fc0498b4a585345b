#pragma once
// The input core: devices that report events, handlers that consume them,
// the handles that connect the two, and the matching of devices with
// handlers by ID tables.
#include <uapi/tovra/input.h>
#include <tovra/bitops.h>
#include <tovra/device.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/spinlock.h>
#include <tovra/timer.h>
#include <tovra/types.h>
#include <tovra/uaccess.h>
#include <tovra/wait.h>

struct file;
struct ff_device;
struct input_mt;

// One batched event.
struct input_value {
    __u16 type;
    __u16 code;
    __s32 value;
};
static_assert(sizeof(struct input_value) == 8);

#define INPUT_BITMAP_WORDS(cnt) BITS_TO_LONGS(cnt)

struct input_dev {
    const char *name;
    const char *phys;
    const char *uniq;
    struct input_id id;

    unsigned long propbit[INPUT_BITMAP_WORDS(INPUT_PROP_CNT)];
    unsigned long evbit[INPUT_BITMAP_WORDS(EV_CNT)];
    unsigned long keybit[INPUT_BITMAP_WORDS(KEY_CNT)];
    unsigned long relbit[INPUT_BITMAP_WORDS(REL_CNT)];
    unsigned long absbit[INPUT_BITMAP_WORDS(ABS_CNT)];
    unsigned long mscbit[INPUT_BITMAP_WORDS(MSC_CNT)];
    unsigned long ledbit[INPUT_BITMAP_WORDS(LED_CNT)];
    unsigned long sndbit[INPUT_BITMAP_WORDS(SND_CNT)];
    unsigned long ffbit[INPUT_BITMAP_WORDS(FF_CNT)];
    unsigned long swbit[INPUT_BITMAP_WORDS(SW_CNT)];

    unsigned int hint_events_per_packet;

    unsigned int keycodemax;
    unsigned int keycodesize;           // bytes per entry of keycode: 1, 2 or 4
    void *keycode;
    int (*setkeycode)(struct input_dev *dev, const struct input_keymap_entry *ke,
                      unsigned int *old_keycode);
    int (*getkeycode)(struct input_dev *dev, struct input_keymap_entry *ke);

    struct ff_device *ff;

    unsigned int repeat_key;
    struct timer_list timer;
    int rep[REP_CNT];                   // delay, period in milliseconds

    struct input_mt *mt;
    struct input_absinfo *absinfo;      // ABS_CNT entries, allocated on first need

    unsigned long key[INPUT_BITMAP_WORDS(KEY_CNT)];
    unsigned long led[INPUT_BITMAP_WORDS(LED_CNT)];
    unsigned long snd[INPUT_BITMAP_WORDS(SND_CNT)];
    unsigned long sw[INPUT_BITMAP_WORDS(SW_CNT)];

    int (*open)(struct input_dev *dev);
    void (*close)(struct input_dev *dev);
    int (*flush)(struct input_dev *dev, struct file *file);
    int (*event)(struct input_dev *dev, unsigned int type, unsigned int code, int value);

    struct input_handle *grab;          // read under RCU

    spinlock_t event_lock;              // event processing and all state above
    struct mutex mutex;                 // open, close, grab and h_list

    unsigned int users;
    bool going_away;

    struct device dev;

    struct list_head h_list;            // read under RCU
    struct list_head node;              // in input_dev_list

    unsigned int num_vals;
    unsigned int max_vals;
    struct input_value *vals;

    bool devres_managed;
};

static inline struct input_dev *to_input_dev(struct device *d)
{
    return container_of(d, struct input_dev, dev);
}

// Bits of input_device_id.flags.
#define INPUT_DEVICE_ID_MATCH_BUS     (1 << 0)
#define INPUT_DEVICE_ID_MATCH_VENDOR  (1 << 1)
#define INPUT_DEVICE_ID_MATCH_PRODUCT (1 << 2)
#define INPUT_DEVICE_ID_MATCH_VERSION (1 << 3)
#define INPUT_DEVICE_ID_MATCH_EVBIT   (1 << 4)
#define INPUT_DEVICE_ID_MATCH_KEYBIT  (1 << 5)
#define INPUT_DEVICE_ID_MATCH_RELBIT  (1 << 6)
#define INPUT_DEVICE_ID_MATCH_ABSBIT  (1 << 7)

struct input_device_id {
    unsigned long flags;
    __u16 bustype;
    __u16 vendor;
    __u16 product;
    __u16 version;
    unsigned long evbit[INPUT_BITMAP_WORDS(EV_CNT)];
    unsigned long keybit[INPUT_BITMAP_WORDS(KEY_CNT)];
    unsigned long relbit[INPUT_BITMAP_WORDS(REL_CNT)];
    unsigned long absbit[INPUT_BITMAP_WORDS(ABS_CNT)];
    unsigned long mscbit[INPUT_BITMAP_WORDS(MSC_CNT)];
    unsigned long ledbit[INPUT_BITMAP_WORDS(LED_CNT)];
    unsigned long sndbit[INPUT_BITMAP_WORDS(SND_CNT)];
    unsigned long ffbit[INPUT_BITMAP_WORDS(FF_CNT)];
    unsigned long swbit[INPUT_BITMAP_WORDS(SW_CNT)];
    unsigned long driver_info;
};

struct input_handle;

struct input_handler {
    void *private_;     // `private` is a C++ keyword

    void (*event)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
    void (*events)(struct input_handle *handle, const struct input_value *vals,
                   unsigned int count);
    bool (*filter)(struct input_handle *handle, unsigned int type, unsigned int code, int value);
    bool (*match)(struct input_handler *handler, struct input_dev *dev);
    int (*connect)(struct input_handler *handler, struct input_dev *dev,
                   const struct input_device_id *id);
    void (*disconnect)(struct input_handle *handle);
    void (*start)(struct input_handle *handle);

    bool legacy_minors;
    int minor;
    const char *name;

    const struct input_device_id *id_table;

    struct list_head h_list;
    struct list_head node;              // in input_handler_list
};

struct input_handle {
    void *private_;
    int open;
    const char *name;
    struct input_dev *dev;
    struct input_handler *handler;
    struct list_head d_node;
    struct list_head h_node;
};

// The input core's character major and its minors.
#define INPUT_MAJOR            13
#define INPUT_MAX_CHAR_DEVICES 1024
#define INPUT_FIRST_DYNAMIC_DEV 256

// The core's own auto-repeat.
#define INPUT_REPEAT_DELAY_MS  250
#define INPUT_REPEAT_PERIOD_MS 33

extern "C" {

extern struct class_ input_class;
extern struct list_head input_dev_list;
extern struct list_head input_handler_list;
extern struct mutex input_mutex;
extern int input_devices_state;
extern wait_queue_head_t input_devices_poll_wait;

struct input_dev *input_allocate_device(void);
struct input_dev *devm_input_allocate_device(struct device *parent);
void input_free_device(struct input_dev *dev);
void input_set_capability(struct input_dev *dev, unsigned int type, unsigned int code);
void input_alloc_absinfo(struct input_dev *dev);
void input_set_abs_params(struct input_dev *dev, unsigned int axis, int min, int max,
                          int fuzz, int flat);
[[nodiscard]] int input_register_device(struct input_dev *dev);
void input_unregister_device(struct input_dev *dev);

void input_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);
void input_inject_event(struct input_handle *handle, unsigned int type, unsigned int code,
                        int value);
// The same with the device's event lock already held: several events injected
// in one hold, with no event of the device between them.
void input_inject_event_locked(struct input_handle *handle, unsigned int type,
                               unsigned int code, int value);
void input_reset_device(struct input_dev *dev);

int input_scancode_to_scalar(const struct input_keymap_entry *ke, unsigned int *scancode);
int input_get_keycode(struct input_dev *dev, struct input_keymap_entry *ke);
int input_set_keycode(struct input_dev *dev, const struct input_keymap_entry *ke);

[[nodiscard]] int input_register_handler(struct input_handler *handler);
void input_unregister_handler(struct input_handler *handler);
[[nodiscard]] int input_register_handle(struct input_handle *handle);
void input_unregister_handle(struct input_handle *handle);
int input_open_device(struct input_handle *handle);
void input_close_device(struct input_handle *handle);
int input_grab_device(struct input_handle *handle);
void input_release_device(struct input_handle *handle);
int input_flush_device(struct input_handle *handle, struct file *file);
int input_handler_for_each_handle(struct input_handler *handler, void *data,
                                  int (*fn)(struct input_handle *, void *));
int input_get_new_minor(int legacy_base, unsigned int legacy_num, bool allow_dynamic);
void input_free_minor(unsigned int minor);

// Force feedback: the effects uploaded into a device and their owners.
struct ff_device {
    int (*upload)(struct input_dev *dev, struct ff_effect *effect, struct ff_effect *old);
    int (*erase)(struct input_dev *dev, int effect_id);
    int (*playback)(struct input_dev *dev, int effect_id, int value);
    void (*set_gain)(struct input_dev *dev, u16 gain);
    void (*set_autocenter)(struct input_dev *dev, u16 magnitude);
    void (*destroy)(struct ff_device *ff);
    void *private_;
    unsigned long ffbit[INPUT_BITMAP_WORDS(FF_CNT)];    // what the driver itself supports
    struct mutex mutex;                                 // uploads and erases
    int max_effects;
    struct ff_effect *effects;
    struct file *effect_owners[];                       // none: a free slot
};

int input_ff_create(struct input_dev *dev, unsigned int max_effects);
void input_ff_destroy(struct input_dev *dev);
int input_ff_upload(struct input_dev *dev, struct ff_effect *effect, struct file *file);
int input_ff_erase(struct input_dev *dev, int effect_id, struct file *file);
int input_ff_event(struct input_dev *dev, unsigned int type, unsigned int code, int value);

// The user-visible records.
int input_event_from_user(user_ptr<const char> buffer, struct input_event *event);
int input_event_to_user(user_ptr<char> buffer, const struct input_event *event);
int input_ff_effect_from_user(user_ptr<const char> buffer, size_t size, struct ff_effect *effect);

// Published texts (/proc/bus/input, sysfs, hot-plug variables).
int input_dev_uevent(struct device *device, struct kobj_uevent_env *env);
extern const struct attribute_group *input_dev_attr_groups[];
// The number of characters a bitmap prints as (without the trailing
// newline) into buf of size len; see the information files.
int input_print_bitmap(char *buf, int buf_size, const unsigned long *bitmap, int max,
                       int add_cr);
int input_print_modalias(char *buf, int size, const struct input_dev *id, int add_cr);

}

static inline void input_report_key(struct input_dev *dev, unsigned int code, int value)
{
    input_event(dev, EV_KEY, code, !!value);
}

static inline void input_report_rel(struct input_dev *dev, unsigned int code, int value)
{
    input_event(dev, EV_REL, code, value);
}

static inline void input_report_abs(struct input_dev *dev, unsigned int code, int value)
{
    input_event(dev, EV_ABS, code, value);
}

static inline void input_report_switch(struct input_dev *dev, unsigned int code, int value)
{
    input_event(dev, EV_SW, code, !!value);
}

static inline void input_sync(struct input_dev *dev)
{
    input_event(dev, EV_SYN, SYN_REPORT, 0);
}

static inline void input_set_drvdata(struct input_dev *dev, void *data)
{
    dev_set_drvdata(&dev->dev, data);
}

static inline void *input_get_drvdata(struct input_dev *dev)
{
    return dev_get_drvdata(&dev->dev);
}

static inline struct input_dev *input_get_device(struct input_dev *dev)
{
    return dev ? to_input_dev(get_device(&dev->dev)) : nullptr;
}

static inline void input_put_device(struct input_dev *dev)
{
    if (dev)
        put_device(&dev->dev);
}
