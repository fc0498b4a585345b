#pragma once
// Display backlights: a class of devices (/sys/class/backlight/NAME) with
// brightness and power files, change events, frame-buffer blanking followed
// and system sleep passed on to the driver.
#include <tovra/device.h>
#include <tovra/list.h>
#include <tovra/mutex.h>
#include <tovra/notifier.h>
#include <tovra/types.h>

struct fb_info;
struct backlight_device;

enum backlight_type {
    BACKLIGHT_RAW = 1,
    BACKLIGHT_PLATFORM,
    BACKLIGHT_FIRMWARE,
    BACKLIGHT_TYPE_MAX,
};

enum backlight_update_reason {
    BACKLIGHT_UPDATE_HOTKEY,
    BACKLIGHT_UPDATE_SYSFS,
};

#define BL_CORE_SUSPENDED   0x1     // state: suspended by the class
#define BL_CORE_FBBLANK     0x2     // state: blanked by a frame buffer
#define BL_CORE_SUSPENDRESUME 0x1   // ops.options: update_status around sleep

struct backlight_properties {
    int brightness;
    int max_brightness;
    int power;
    int fb_blank;
    enum backlight_type type;
    unsigned int state;
};

struct backlight_ops {
    unsigned int options;
    int (*update_status)(struct backlight_device *bd);
    int (*get_brightness)(struct backlight_device *bd);
    int (*check_fb)(struct backlight_device *bd, struct fb_info *info);
};

struct backlight_device {
    struct backlight_properties props;
    struct mutex update_lock;           // serialises update_status
    struct mutex ops_lock;              // ops and props against unregistration
    const struct backlight_ops *ops;    // none once unregistered
    struct notifier_block fb_notif;
    struct list_head entry;             // in the list of all backlights
    struct device dev;
};

#define to_backlight_device(obj) container_of(obj, struct backlight_device, dev)

static inline void *bl_get_data(struct backlight_device *bd)
{
    return dev_get_drvdata(&bd->dev);
}

extern "C" {
extern struct class_ *backlight_class;

struct backlight_device *backlight_device_register(const char *name, struct device *parent,
                                                   void *devdata, const struct backlight_ops *ops,
                                                   const struct backlight_properties *props);
void backlight_device_unregister(struct backlight_device *bd);
struct backlight_device *devm_backlight_device_register(struct device *dev, const char *name,
                                                        struct device *parent, void *devdata,
                                                        const struct backlight_ops *ops,
                                                        const struct backlight_properties *props);
void devm_backlight_device_unregister(struct device *dev, struct backlight_device *bd);
void backlight_force_update(struct backlight_device *bd, enum backlight_update_reason reason);
bool backlight_device_registered(enum backlight_type type);
}

static inline void backlight_update_status(struct backlight_device *bd)
{
    mutex_lock(&bd->update_lock);
    if (bd->ops && bd->ops->update_status)
        bd->ops->update_status(bd);
    mutex_unlock(&bd->update_lock);
}
