// The watchdog device files: "/dev/watchdog" for the first watchdog and
// "watchdog%d" for each; open starts it, writes and ioctls ping it, and a
// close stops it only after the magic character.
#include "watchdog_internal.h"
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/fs_file.h>
#include <tovra/fs_inode.h>
#include <tovra/kdev_t.h>
#include <tovra/miscdevice.h>
#include <tovra/module.h>
#include <tovra/printk.h>
#include <tovra/uaccess.h>

namespace {

// Guards old_wdd against an open racing the first watchdog's removal.
// The misc open holds misc_mtx around watchdog_open, which takes this
// lock: it is never held across misc_register or misc_deregister.
DEFINE_MUTEX(old_wdd_lock);

// The answer holds only while wdd->lock is held, since dev_unregister sets the bit under that
// lock. Helpers that call into the driver therefore test it after locking, and test it again
// whenever they have let go of the lock.
bool gone(struct watchdog_device *wdd)
{
    return test_bit(WATCHDOG_STATE_UNREGISTERED, &wdd->status);
}

// Starting a running watchdog is a successful no-op. After a close that left it running, the next
// open comes through here without calling the driver's start again. ACTIVE is set only when the
// driver reports success, so a failed start can be tried again.
int wdd_start(struct watchdog_device *wdd)
{
    mutex_guard g(&wdd->lock);
    if (gone(wdd))
        return -ENODEV;
    if (test_bit(WATCHDOG_STATE_ACTIVE, &wdd->status))
        return 0;
    int err = wdd->ops->start(wdd);
    if (err == 0)
        set_bit(WATCHDOG_STATE_ACTIVE, &wdd->status);
    return err;
}

// Stopping an idle watchdog succeeds even with NO_WAY_OUT set, because the ACTIVE test comes
// first. If the driver's stop fails, ACTIVE stays set and later pings still reach the hardware.
int wdd_stop(struct watchdog_device *wdd)
{
    mutex_guard g(&wdd->lock);
    if (gone(wdd))
        return -ENODEV;
    if (!test_bit(WATCHDOG_STATE_ACTIVE, &wdd->status))
        return 0;
    if (test_bit(WATCHDOG_STATE_NO_WAY_OUT, &wdd->status)) {
        dev_info(wdd->dev, "nowayout prevents watchdog being stopped!\n");
        return -EBUSY;
    }
    int err = wdd->ops->stop(wdd);
    if (err == 0)
        clear_bit(WATCHDOG_STATE_ACTIVE, &wdd->status);
    return err;
}

int wdd_ping(struct watchdog_device *wdd)
{
    mutex_guard g(&wdd->lock);
    if (gone(wdd))
        return -ENODEV;
    // A ping to a stopped watchdog reports success without touching the driver, so a write after
    // WATCHDOG_OPT_DISABLE does not start it again.
    if (!test_bit(WATCHDOG_STATE_ACTIVE, &wdd->status))
        return 0;
    // A driver without a ping operation is pinged by calling start again, so its start must cope
    // with a watchdog that is already running.
    return wdd->ops->ping ? wdd->ops->ping(wdd) : wdd->ops->start(wdd);
}

bool timeout_invalid(struct watchdog_device *wdd, unsigned int t)
{
    // Both bounds are inclusive and count only when a maximum is set: with 1 and 60, the values 0
    // and 61 are invalid while 1 and 60 pass; with a maximum of 0 everything passes, whatever the
    // minimum.
    return wdd->max_timeout && (t < wdd->min_timeout || t > wdd->max_timeout);
}

int wdd_set_timeout(struct watchdog_device *wdd, unsigned int t)
{
    mutex_guard g(&wdd->lock);
    if (gone(wdd))
        return -ENODEV;
    // Both the operation and the advertised option bit are required.
    if (!wdd->ops->set_timeout || !(wdd->info->options & WATCHDOG_CAN_SET_TIMEOUT))
        return -EOPNOTSUPP;
    if (timeout_invalid(wdd, t))
        return -EINVAL;
    // wdd->timeout is not written here: what WATCHDOG_GET_TIMEOUT reports afterwards is whatever
    // the driver's operation left in it.
    return wdd->ops->set_timeout(wdd, t);
}

// The driver's option bits, none once it is gone: its records may have
// gone with it.
unsigned int options_of(struct watchdog_device *wdd)
{
    mutex_guard g(&wdd->lock);
    return gone(wdd) ? 0 : wdd->info->options;
}

ssize_t watchdog_write(struct file *file, user_ptr<const char> data, size_t len, loff_t *)
{
    struct watchdog_device *wdd = static_cast<struct watchdog_device *>(file->private_data);
    // An empty write is no ping, and leaves an earlier magic character in force.
    if (!len)
        return 0;
    // Each non-empty write decides afresh: "V" arms the close, a following "x" disarms it. Within
    // one write the position does not matter, so "Vx" arms it as well.
    clear_bit(WATCHDOG_STATE_ALLOW_RELEASE, &wdd->status);
    for (size_t i = 0; i < len; i++) {
        char c;
        if (get_user(c, data + i))
            return -EFAULT;
        if (c == 'V')
            set_bit(WATCHDOG_STATE_ALLOW_RELEASE, &wdd->status);
    }
    if (int err = wdd_ping(wdd); err < 0)
        return err;
    return (ssize_t)len;
}

long put_u32(unsigned int v, unsigned long arg)
{
    return put_user(v, user_ptr<unsigned int>(arg)) ? -EFAULT : 0;
}

// Offers the command to the driver first, then falls back to the generic handling. The lock is
// dropped between the two and around helpers that take it themselves, so each case checks again
// for removal. Cases that yield a number leave it in val and break, which releases the lock before
// the copy to user space at the end.
long watchdog_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct watchdog_device *wdd = static_cast<struct watchdog_device *>(file->private_data);
    {
        mutex_guard g(&wdd->lock);
        if (gone(wdd))
            return -ENODEV;
        if (wdd->ops->ioctl) {
            // Runs with wdd->lock held, so the driver's handler must not call back into anything
            // that takes it. Only -ENOIOCTLCMD passes the command on; any other result, errors
            // included, is final.
            long r = wdd->ops->ioctl(wdd, cmd, arg);
            if (r != -ENOIOCTLCMD)
                return r;
        }
    }
    unsigned int val;
    switch (cmd) {
    case WATCHDOG_GET_SUPPORT: {
        // The driver's records may go with its removal: copied under the lock.
        struct watchdog_info info;
        {
            mutex_guard g(&wdd->lock);
            if (gone(wdd))
                return -ENODEV;
            info = *wdd->info;
        }
        return copy_to_user(user_ptr<void>(arg), &info, sizeof(info)) ? -EFAULT : 0;
    }
    case WATCHDOG_GET_STATUS: {
        mutex_guard g(&wdd->lock);
        if (gone(wdd))
            return -ENODEV;
        val = wdd->ops->status ? wdd->ops->status(wdd) : 0;
        break;
    }
    case WATCHDOG_GET_BOOT_STATUS: {
        mutex_guard g(&wdd->lock);
        if (gone(wdd))
            return -ENODEV;
        val = wdd->bootstatus;
        break;
    }
    case WATCHDOG_SET_OPTIONS: {
        if (get_user(val, user_ptr<const unsigned int>(arg)))
            return -EFAULT;
        // Disable is handled before enable, so a request with both bits stops the watchdog and
        // starts it again. If the stop is refused, as with NO_WAY_OUT on a running watchdog, the
        // enable bit is never looked at.
        if (val & WATCHDOG_OPT_DISABLE)
            if (int err = wdd_stop(wdd); err < 0)
                return err;
        if (val & WATCHDOG_OPT_ENABLE)
            if (int err = wdd_start(wdd); err < 0)
                return err;
        return 0;
    }
    case WATCHDOG_KEEP_ALIVE: {
        {
            // This scope must end before wdd_ping, which takes the same mutex and would deadlock.
            mutex_guard g(&wdd->lock);
            if (gone(wdd))
                return -ENODEV;
            if (!(wdd->info->options & WATCHDOG_KEEPALIVE_PING))
                return -EOPNOTSUPP;
        }
        return wdd_ping(wdd);
    }
    case WATCHDOG_SET_TIMEOUT:
        if (get_user(val, user_ptr<const unsigned int>(arg)))
            return -EFAULT;
        if (int err = wdd_set_timeout(wdd, val); err < 0)
            return err;
        // The new time-out counts from now.
        if (int err = wdd_ping(wdd); err < 0)
            return err;
        // A successful set goes on to write the time-out now in effect back through the same
        // argument, so the caller sees any rounding by the driver.
        [[fallthrough]];
    case WATCHDOG_GET_TIMEOUT: {
        mutex_guard g(&wdd->lock);
        if (gone(wdd))
            return -ENODEV;
        // Zero stands for an unknown time-out, and is reported as unsupported instead of as a
        // number.
        if (!wdd->timeout)
            return -EOPNOTSUPP;
        val = wdd->timeout;
        break;
    }
    case WATCHDOG_GET_TIME_LEFT: {
        mutex_guard g(&wdd->lock);
        if (gone(wdd))
            return -ENODEV;
        if (!wdd->ops->get_timeleft)
            return -EOPNOTSUPP;
        val = wdd->ops->get_timeleft(wdd);
        break;
    }
    default:
        return -ENOTTY;
    }
    return put_u32(val, arg);
}

} // namespace

extern "C" {

// The watchdog behind "/dev/watchdog", which is the one with id 0, or null when there is none.
struct watchdog_device *old_wdd;

} // extern "C"

namespace {

void set_old_wdd(struct watchdog_device *wdd)
{
    mutex_guard g(&old_wdd_lock);
    old_wdd = wdd;
}

int watchdog_open(struct inode *inode, struct file *file)
{
    struct watchdog_device *wdd;
    // The misc node carries no cdev of ours, so its watchdog comes from old_wdd; a numbered node
    // finds the record around its embedded cdev. Both paths claim the same OPEN bit, so
    // "/dev/watchdog" and "watchdog0" cannot be open at once.
    if (MAJOR(inode->i_rdev) == MISC_MAJOR) {
        mutex_guard g(&old_wdd_lock);
        wdd = old_wdd;
        if (!wdd)
            return -ENODEV;
        // Taken under the lock: the removal that clears old_wdd sees it.
        if (test_and_set_bit(WATCHDOG_STATE_OPEN, &wdd->status))
            return -EBUSY;
    } else {
        wdd = container_of(inode->i_cdev, struct watchdog_device, cdev);
        if (test_and_set_bit(WATCHDOG_STATE_OPEN, &wdd->status))
            return -EBUSY;
    }
    if (!try_module_get(wdd->ops->owner)) {
        clear_bit(WATCHDOG_STATE_OPEN, &wdd->status);
        return -EBUSY;
    }
    // A watchdog removed since the lookup fails here with -ENODEV, and the module reference and
    // the OPEN bit are given back.
    if (int err = wdd_start(wdd); err < 0) {
        module_put(wdd->ops->owner);
        clear_bit(WATCHDOG_STATE_OPEN, &wdd->status);
        return err;
    }
    file->private_data = wdd;
    // Taken only once nothing can fail with an error of ours, so the error paths above have no
    // reference to drop; release pairs it with unref.
    if (wdd->ops->ref)
        wdd->ops->ref(wdd);
    return nonseekable_open(inode, file);
}

int watchdog_release(struct inode *, struct file *file)
{
    struct watchdog_device *wdd = static_cast<struct watchdog_device *>(file->private_data);
    // The magic character arms this close alone: consumed even when the
    // watchdog is stopped already, or the next opener's close inherits it.
    bool magic = test_and_clear_bit(WATCHDOG_STATE_ALLOW_RELEASE, &wdd->status);
    // Stands when the watchdog runs, the driver asks for magic close and no magic character came:
    // it is then left running. After a removal options_of gives 0, so wdd_stop is tried and
    // returns -ENODEV, and neither the message nor the ping below reaches the driver.
    int err = -EBUSY;
    if (!test_bit(WATCHDOG_STATE_ACTIVE, &wdd->status))
        err = 0;
    else if (magic || !(options_of(wdd) & WATCHDOG_MAGIC_CLOSE))
        err = wdd_stop(wdd);
    if (err < 0) {
        {
            mutex_guard g(&wdd->lock);
            if (!gone(wdd))
                dev_crit(wdd->dev, "watchdog did not stop!\n");
        }
        (void)wdd_ping(wdd);
    }
    // The driver's module reference goes last: "/dev/watchdog" pins the
    // driver by nothing else, and once it is dropped the module may be
    // removed, its watchdog and unref with it. unref may free the record.
    struct module *owner = wdd->ops->owner;
    // Both pointers are fetched while the record is certain to exist, as nothing may be read
    // through wdd after unref.
    void (*unref)(struct watchdog_device *) = wdd->ops->unref;
    clear_bit(WATCHDOG_STATE_OPEN, &wdd->status);
    if (unref)
        unref(wdd);
    module_put(owner);
    return 0;
}

const struct file_operations watchdog_fops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .write = watchdog_write,
    .unlocked_ioctl = watchdog_ioctl,
    .open = watchdog_open,
    .release = watchdog_release,
};

} // namespace

extern "C" {

// There is a single instance, so only the watchdog with id 0 registers it.
struct miscdevice watchdog_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "watchdog",
    .fops = &watchdog_fops,
};

} // extern "C"

namespace watchdog_detail {

bool timeout_is_invalid(struct watchdog_device *wdd, unsigned int t)
{
    return timeout_invalid(wdd, t);
}

// Makes the nodes reachable, the misc one first and only for id 0. On failure whatever was set up
// is undone, so the caller has just the id to give back. -EBUSY from misc_register is passed on
// unchanged, because watchdog_register_device picks another id on it.
int dev_register(struct watchdog_device *wdd)
{
    const char *identity = (const char *)wdd->info->identity;
    if (wdd->id == 0) {
        // Set before the node can be opened, cleared after it cannot.
        set_old_wdd(wdd);
        watchdog_miscdev.parent = wdd->parent;
        if (int err = misc_register(&watchdog_miscdev); err) {
            set_old_wdd(nullptr);
            pr_err("watchdog: %s: cannot register miscdev on minor=%d (err=%d).\n", identity,
                   WATCHDOG_MINOR, err);
            if (err == -EBUSY)
                pr_err("watchdog: %s: a legacy watchdog module is probably present.\n", identity);
            return err;
        }
    }
    cdev_init(&wdd->cdev, &watchdog_fops);
    wdd->cdev.owner = wdd->ops->owner;
    dev_t devt = MKDEV(MAJOR(watchdog_devt), wdd->id);
    if (int err = cdev_add(&wdd->cdev, devt, 1); err) {
        pr_err("watchdog: watchdog%d unable to add device %d:%d\n", wdd->id, MAJOR(watchdog_devt),
               wdd->id);
        if (wdd->id == 0) {
            misc_deregister(&watchdog_miscdev);
            set_old_wdd(nullptr);
        }
        return err;
    }
    return 0;
}

int dev_unregister(struct watchdog_device *wdd)
{
    {
        mutex_guard g(&wdd->lock);
        // Taking the lock waits for a driver operation in progress; later ones see the bit and
        // return -ENODEV. It comes before the nodes go because files already open outlive cdev_del
        // and can still call in.
        set_bit(WATCHDOG_STATE_UNREGISTERED, &wdd->status);
    }
    cdev_del(&wdd->cdev);
    if (wdd->id == 0) {
        int err = misc_deregister(&watchdog_miscdev);
        set_old_wdd(nullptr);
        return err;
    }
    return 0;
}

} // namespace watchdog_detail
