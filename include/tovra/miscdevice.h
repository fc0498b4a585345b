#pragma once
// Misc devices: one character device on major 10 per small driver, with a
// fixed minor or a dynamic one (63 downwards).
#include <tovra/types.h>
#include <tovra/list.h>

struct device;
struct file_operations;

#define MISC_MAJOR          10
#define MISC_DYNAMIC_MINOR  255
#define PSMOUSE_MINOR       1
#define HPET_MINOR          228

// Owned by the driver; must outlive its registration.
struct miscdevice {
    int minor;                              // wanted minor, or MISC_DYNAMIC_MINOR
    const char *name;
    const struct file_operations *fops;
    struct list_head list;                  // in misc_list, under misc_mtx
    struct device *parent;
    struct device *this_device;             // set by misc_register
    const char *nodename;                   // node name instead of name, or NULL
    umode_t mode;                           // node permissions, 0 for the default
};

extern "C" {
// May sleep. 0, -EBUSY (minor taken, or no dynamic minor left) or the
// error of the device's creation.
int misc_register(struct miscdevice *misc);
// 0, or -EINVAL (with a warning) for a device not registered.
int misc_deregister(struct miscdevice *misc);
}
