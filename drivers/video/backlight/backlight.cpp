// The backlight class: each display backlight a driver registers becomes
// /sys/class/backlight/NAME with its brightness and power files; writes
// and hot keys send change events, frame-buffer blanking switches it, and
// system sleep is passed on to drivers that ask for it.
#include <tovra/backlight.h>
#include <tovra/bug.h>
#include <tovra/devres.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/fb.h>
#include <tovra/init.h>
#include <tovra/kobject.h>
#include <tovra/kstrtox.h>
#include <tovra/module.h>
#include <tovra/pm.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/sysfs.h>

// Connects sysfs writes, frame-buffer blank events and system sleep to the callbacks of a display
// driver. Each of these paths edits bd->props and calls backlight_update_status while holding
// ops_lock, so the record cannot change under the update. A non-null bd->ops is the sign that a
// driver is present: it is null until registration is nearly done and null again once
// unregistering starts to tear down, while the memory stays until the last device reference goes.
// A separate mutex guards the list behind the lookup by type.
struct class_ *backlight_class;

namespace {

LIST_HEAD(backlight_dev_list);
DEFINE_MUTEX(backlight_dev_list_mutex);

} // namespace

extern "C" {

// Indexed by props.type in type_show, so the order has to follow enum backlight_type. Slot 0 is a
// filler, since registration turns type 0 into BACKLIGHT_RAW. Without the extern, a const array
// would have internal linkage in C++.
extern const char *const backlight_types[] = { "", "raw", "platform", "firmware" };

// Reports a change in two ways: a change uevent carrying SOURCE=, and a wake-up for those polling
// actual_brightness. A reason other than hot key or sysfs goes out as SOURCE=unknown.
static void backlight_generate_event(struct backlight_device *bd, enum backlight_update_reason reason)
{
    char source[] = "SOURCE=unknown";
    char hotkey[] = "SOURCE=hotkey";
    char sysfs_[] = "SOURCE=sysfs";
    char *envp[2] = { source, nullptr };
    if (reason == BACKLIGHT_UPDATE_HOTKEY)
        envp[0] = hotkey;
    else if (reason == BACKLIGHT_UPDATE_SYSFS)
        envp[0] = sysfs_;
    kobject_uevent_env(&bd->dev.kobj, KOBJ_CHANGE, envp);
    sysfs_notify(&bd->dev.kobj, nullptr, "actual_brightness");
}

} // extern "C"

namespace {

// Frame-buffer blanking: every backlight that belongs to the frame buffer.
int fb_notifier_callback(struct notifier_block *self, unsigned long event, void *data)
{
    // Other events on the chain must leave the state alone, and their data need not point to a
    // blank level.
    if (event != FB_EV_BLANK && event != FB_EV_CONSOLE_BLANK)
        return 0;
    auto *evdata = (struct fb_event *)data;
    auto *bd = container_of(self, struct backlight_device, fb_notif);
    mutex_guard g(&bd->ops_lock);
    // No check_fb means the backlight follows every frame buffer. The ops test comes first because
    // a notifier may arrive before registration has set ops or after unregistering has cleared it.
    if (bd->ops && (!bd->ops->check_fb || bd->ops->check_fb(bd, evdata->info))) {
        bd->props.fb_blank = *(int *)evdata->data;
        // Only FB_BLANK_UNBLANK clears the bit; every other level, FB_BLANK_NORMAL included,
        // counts as blanked.
        if (bd->props.fb_blank == FB_BLANK_UNBLANK)
            bd->props.state &= ~BL_CORE_FBBLANK;
        else
            bd->props.state |= BL_CORE_FBBLANK;
        backlight_update_status(bd);
    }
    return 0;
}

ssize_t bl_power_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    // Reads the record without ops_lock, as no driver callback is involved; so this also works
    // when ops is null.
    return sprintf(buf, "%d\n", to_backlight_device(dev)->props.power);
}

ssize_t bl_power_store(struct device *dev, struct device_attribute *attr, const char *buf,
                       size_t count)
{
    struct backlight_device *bd = to_backlight_device(dev);
    unsigned long power;
    int rc = kstrtoul(buf, 0, &power);
    if (rc)
        return rc;
    mutex_guard g(&bd->ops_lock);
    if (!bd->ops)
        return -ENXIO;
    // Writing the value already in force succeeds without calling the driver. With power at 0, "0"
    // causes no update and "4" causes one.
    if (bd->props.power != (int)power) {
        pr_debug("backlight: set power to %lu\n", power);
        bd->props.power = power;
        backlight_update_status(bd);
    }
    return count;
}

ssize_t brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", to_backlight_device(dev)->props.brightness);
}

ssize_t brightness_store(struct device *dev, struct device_attribute *attr, const char *buf,
                         size_t count)
{
    struct backlight_device *bd = to_backlight_device(dev);
    unsigned long brightness;
    // Base 0 accepts decimal, hex and octal, and one trailing newline is allowed. Text that does
    // not parse returns here, before any event is sent.
    int rc = kstrtoul(buf, 0, &brightness);
    if (rc)
        return rc;
    ssize_t result;
    {
        mutex_guard g(&bd->ops_lock);
        if (!bd->ops) {
            // The result is carried out of the locked block instead of returned, so the event
            // below also follows a write refused here or by the range check.
            result = -ENXIO;
        } else if (brightness > (unsigned long)bd->props.max_brightness) {
            // The comparison is unsigned. With a maximum of 100, 4294967295 is refused; as a
            // 32-bit int it would be -1 and pass.
            result = -EINVAL;
        } else {
            pr_debug("backlight: set brightness to %lu\n", brightness);
            bd->props.brightness = brightness;
            backlight_update_status(bd);
            result = count;
        }
    }
    // Sent after ops_lock is released. "101" against a maximum of 100 yields -EINVAL and still
    // sends SOURCE=sysfs.
    backlight_generate_event(bd, BACKLIGHT_UPDATE_SYSFS);
    return result;
}

ssize_t actual_brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct backlight_device *bd = to_backlight_device(dev);
    // Asks the hardware through the driver, so the lock is held across the call to keep
    // unregistering from clearing ops and returning midway.
    mutex_guard g(&bd->ops_lock);
    if (!bd->ops || !bd->ops->get_brightness)
        return -ENXIO;
    return sprintf(buf, "%d\n", bd->ops->get_brightness(bd));
}

ssize_t max_brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", to_backlight_device(dev)->props.max_brightness);
}

ssize_t type_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", backlight_types[to_backlight_device(dev)->props.type]);
}

DEVICE_ATTR_RW(bl_power);
DEVICE_ATTR_RW(brightness);
DEVICE_ATTR_RO(actual_brightness);
DEVICE_ATTR_RO(max_brightness);
DEVICE_ATTR_RO(type);

struct attribute *bl_device_attrs[] = {
    &dev_attr_bl_power.attr,      &dev_attr_brightness.attr, &dev_attr_actual_brightness.attr,
    &dev_attr_max_brightness.attr, &dev_attr_type.attr,      nullptr,
};
const struct attribute_group bl_device_group = { .attrs = bl_device_attrs };
const struct attribute_group *bl_device_groups[] = { &bl_device_group, nullptr };

// System sleep for drivers that asked for it.
int backlight_sleep(struct device *dev, bool suspend)
{
    struct backlight_device *bd = to_backlight_device(dev);
    mutex_guard g(&bd->ops_lock);
    // Drivers without BL_CORE_SUSPENDRESUME keep their state untouched and still report success,
    // so they do not hold up system sleep.
    if (bd->ops && (bd->ops->options & BL_CORE_SUSPENDRESUME)) {
        if (suspend)
            bd->props.state |= BL_CORE_SUSPENDED;
        else
            bd->props.state &= ~BL_CORE_SUSPENDED;
        backlight_update_status(bd);
    }
    return 0;
}

int backlight_suspend(struct device *dev) { return backlight_sleep(dev, true); }
int backlight_resume(struct device *dev) { return backlight_sleep(dev, false); }

// The three ways down share one handler and the three ways up the other, so hibernation sets and
// clears the same bit as suspend.
const struct dev_pm_ops backlight_class_dev_pm_ops = {
    .suspend = backlight_suspend,
    .resume = backlight_resume,
    .freeze = backlight_suspend,
    .thaw = backlight_resume,
    .poweroff = backlight_suspend,
    .restore = backlight_resume,
};

// Runs when the last reference is dropped, which may be well after backlight_device_unregister if
// a file or caller still holds one.
void bl_device_release(struct device *dev)
{
    kfree(to_backlight_device(dev));
}

} // namespace

extern "C" {

// Returns the new backlight or an ERR_PTR, never null, so callers test it with IS_ERR.
struct backlight_device *backlight_device_register(const char *name, struct device *parent,
                                                   void *devdata, const struct backlight_ops *ops,
                                                   const struct backlight_properties *props)
{
    pr_debug("backlight_device_register: name=%s\n", name);
    auto *new_bd = (struct backlight_device *)kzalloc(sizeof(struct backlight_device), GFP_KERNEL);
    if (!new_bd)
        return (struct backlight_device *)ERR_PTR(-ENOMEM);
    // Both locks must be ready before device_register, because the sysfs files can be used from
    // then on.
    mutex_init(&new_bd->update_lock);
    mutex_init(&new_bd->ops_lock);
    new_bd->dev.class_ = backlight_class;
    new_bd->dev.parent = parent;
    new_bd->dev.release = bl_device_release;
    dev_set_name(&new_bd->dev, "%s", name);
    dev_set_drvdata(&new_bd->dev, devdata);
    if (props) {
        // The properties are copied, so the caller's structure may live on its stack. Without
        // props the maximum stays 0 and the brightness file accepts only 0.
        new_bd->props = *props;
        // An unknown type is corrected in the copy rather than refused, which keeps the index in
        // type_show within the name table.
        if (props->type <= 0 || props->type >= BACKLIGHT_TYPE_MAX) {
            WARN(1, "%s: invalid backlight type", name);
            new_bd->props.type = BACKLIGHT_RAW;
        }
    } else {
        new_bd->props.type = BACKLIGHT_RAW;
    }
    int rc = device_register(&new_bd->dev);
    if (rc) {
        // After a failed device_register the structure belongs to its reference count: put_device
        // frees it through bl_device_release, and a direct kfree would be wrong.
        put_device(&new_bd->dev);
        return (struct backlight_device *)ERR_PTR(rc);
    }
    new_bd->fb_notif.notifier_call = fb_notifier_callback;
    rc = fb_register_client(&new_bd->fb_notif);
    if (rc) {
        device_unregister(&new_bd->dev);
        return (struct backlight_device *)ERR_PTR(rc);
    }
    // Set once the device and the notifier are both in place. Until then brightness writes get
    // -ENXIO and blank events are ignored.
    new_bd->ops = ops;
    mutex_lock(&backlight_dev_list_mutex);
    list_add(&new_bd->entry, &backlight_dev_list);
    mutex_unlock(&backlight_dev_list_mutex);
    return new_bd;
}
EXPORT_SYMBOL(backlight_device_register);

void backlight_device_unregister(struct backlight_device *bd)
{
    // Null is accepted, but an ERR_PTR from a failed registration must not be passed.
    if (!bd)
        return;
    mutex_lock(&backlight_dev_list_mutex);
    list_del(&bd->entry);
    mutex_unlock(&backlight_dev_list_mutex);
    {
        // Taking ops_lock waits for a callback in progress under it; afterwards the paths here
        // that check ops find null and leave the driver alone.
        mutex_guard g(&bd->ops_lock);
        bd->ops = nullptr;
    }
    // Done with ops_lock released, since fb_notifier_callback takes that lock itself. The device
    // goes last because that call may free bd.
    fb_unregister_client(&bd->fb_notif);
    device_unregister(&bd->dev);
}
EXPORT_SYMBOL(backlight_device_unregister);

bool backlight_device_registered(enum backlight_type type)
{
    bool found = false;
    mutex_lock(&backlight_dev_list_mutex);
    struct backlight_device *bd;
    list_for_each_entry(bd, &backlight_dev_list, entry) {
        if (bd->props.type == type) {
            found = true;
            break;
        }
    }
    mutex_unlock(&backlight_dev_list_mutex);
    return found;
}
EXPORT_SYMBOL(backlight_device_registered);

// For levels changed outside the class: copies the driver's reading into the record without
// calling update_status. Without get_brightness the record stays as it was, but the event is still
// sent.
void backlight_force_update(struct backlight_device *bd, enum backlight_update_reason reason)
{
    {
        mutex_guard g(&bd->ops_lock);
        if (bd->ops && bd->ops->get_brightness)
            bd->props.brightness = bd->ops->get_brightness(bd);
    }
    backlight_generate_event(bd, reason);
}
EXPORT_SYMBOL(backlight_force_update);

} // extern "C"

namespace {

// The managed resource is a slot holding one pointer, so res has to be dereferenced once to reach
// the backlight.
void devm_backlight_device_release(struct device *dev, void *res)
{
    backlight_device_unregister(*(struct backlight_device **)res);
}

int devm_backlight_device_match(struct device *dev, void *res, void *data)
{
    return *(struct backlight_device **)res == data;
}

} // namespace

extern "C" {

struct backlight_device *devm_backlight_device_register(struct device *dev, const char *name,
                                                        struct device *parent, void *devdata,
                                                        const struct backlight_ops *ops,
                                                        const struct backlight_properties *props)
{
    // The slot is allocated before registering, so a shortage of memory is found while there is
    // nothing to undo.
    auto **ptr = (struct backlight_device **)devres_alloc(devm_backlight_device_release,
                                                          sizeof(struct backlight_device *), GFP_KERNEL);
    if (!ptr)
        return (struct backlight_device *)ERR_PTR(-ENOMEM);
    struct backlight_device *bd = backlight_device_register(name, parent, devdata, ops, props);
    if (IS_ERR(bd)) {
        devres_free(ptr);
        return bd;
    }
    *ptr = bd;
    devres_add(dev, ptr);
    return bd;
}
EXPORT_SYMBOL(devm_backlight_device_register);

void devm_backlight_device_unregister(struct device *dev, struct backlight_device *bd)
{
    // Finds the slot holding bd, removes it and runs the release function. A backlight not
    // registered as managed on dev has no slot, so it stays registered and a warning is raised.
    int rc = devres_release(dev, devm_backlight_device_release, devm_backlight_device_match, bd);
    WARN_ON(rc);
}
EXPORT_SYMBOL(devm_backlight_device_unregister);

} // extern "C"

namespace {

int __init backlight_class_init(void)
{
    backlight_class = class_create(THIS_MODULE, "backlight");
    if (IS_ERR(backlight_class)) {
        long err = PTR_ERR(backlight_class);
        pr_warn("backlight: Unable to create backlight class; errno = %ld\n", err);
        // Leaves no error pointer behind in the global that registration copies into each device.
        backlight_class = nullptr;
        return err;
    }
    // Set before any backlight is registered, so each device gets its files from the class as it
    // is added.
    backlight_class->dev_groups = bl_device_groups;
    backlight_class->pm = &backlight_class_dev_pm_ops;
    return 0;
}
// Runs ahead of ordinary device initcalls, so the class exists when display drivers register.
postcore_initcall(backlight_class_init);

} // namespace
