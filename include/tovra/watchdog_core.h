#pragma once
// Watchdog timer devices: "watchdog%d" character devices, the first also
// "/dev/watchdog", started by open and stopped only by a magic close.
#include <tovra/bitops.h>
#include <tovra/cdev.h>
#include <tovra/mutex.h>
#include <uapi/tovra/watchdog.h>

struct device;
struct module;
struct watchdog_device;

#define WATCHDOG_MINOR 130

// Bits of watchdog_device.status, changed atomically.
#define WATCHDOG_STATE_ACTIVE        0
#define WATCHDOG_STATE_OPEN          1
#define WATCHDOG_STATE_ALLOW_RELEASE 2   // the magic character was written
#define WATCHDOG_STATE_NO_WAY_OUT    3
#define WATCHDOG_STATE_UNREGISTERED  4

struct watchdog_ops {
    struct module *owner;
    int (*start)(struct watchdog_device *wdd);
    int (*stop)(struct watchdog_device *wdd);
    int (*ping)(struct watchdog_device *wdd);
    unsigned int (*status)(struct watchdog_device *wdd);
    int (*set_timeout)(struct watchdog_device *wdd, unsigned int seconds);
    unsigned int (*get_timeleft)(struct watchdog_device *wdd);
    void (*ref)(struct watchdog_device *wdd);
    void (*unref)(struct watchdog_device *wdd);
    // -ENOIOCTLCMD leaves the command to the core.
    long (*ioctl)(struct watchdog_device *wdd, unsigned int cmd, unsigned long arg);
};

struct watchdog_device {
    int id;
    struct cdev cdev;
    struct device *dev;
    struct device *parent;
    const struct watchdog_info *info;
    const struct watchdog_ops *ops;
    unsigned int bootstatus;
    unsigned int timeout;
    unsigned int min_timeout;
    unsigned int max_timeout;           // 0: no limits
    void *driver_data;
    struct mutex lock;                  // serialises the operations against unregistering
    unsigned long status;
};

extern "C" {
extern struct class_ *watchdog_class;
extern dev_t watchdog_devt;

[[nodiscard]] int watchdog_register_device(struct watchdog_device *wdd);
void watchdog_unregister_device(struct watchdog_device *wdd);
int watchdog_init_timeout(struct watchdog_device *wdd, unsigned int timeout_parm, struct device *dev);
}

static inline void watchdog_set_nowayout(struct watchdog_device *wdd, bool nowayout)
{
    if (nowayout)
        set_bit(WATCHDOG_STATE_NO_WAY_OUT, &wdd->status);
}
