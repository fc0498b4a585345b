// The RTC device files /dev/rtcN (one opener at a time; reads wait for the
// next interrupt event), /proc/driver/rtc for "rtc0", and the class's
// sysfs attributes.
#include <tovra/rtc.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/kdev_t.h>
#include <tovra/kstrtox.h>
#include <tovra/module.h>
#include <tovra/poll.h>
#include <tovra/pm_wakeup.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/sched.h>
#include <tovra/seq_file.h>
#include <tovra/signal.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/wait_take.h>

extern "C" {

// Gives user space access to an RTC as a character device, a proc text and sysfs attributes. The
// class code calls the hooks here: the init pair once, then rtc_dev_prepare before
// device_register, the add functions after it, and the del functions before unregistration clears
// rtc->ops. Interrupt events reach an open file through irq_data, guarded by irq_lock, with
// irq_queue for the waiters. Driver calls go through rtc->ops, which turns null at unregistration,
// so the file operations read it under ops_lock and test it first.
dev_t rtc_devt;

// The busy bit is claimed before anything else is touched and must be given back on each failing
// path, or the device would answer -EBUSY for good. It is released again by rtc_dev_release.
static int rtc_dev_open(struct inode *inode, struct file *file)
{
    struct rtc_device *rtc = container_of(inode->i_cdev, struct rtc_device, char_dev);
    if (test_and_set_bit_lock(RTC_DEV_BUSY, &rtc->flags))
        return -EBUSY;
    file->private_data = rtc;
    int err;
    {
        mutex_guard g(&rtc->ops_lock);
        const struct rtc_class_ops *ops = rtc->ops;
        // A driver without an open hook, or a device already unregistered, counts as success here;
        // later calls test ops again for themselves.
        err = ops && ops->open ? ops->open(rtc->dev.parent) : 0;
    }
    if (err) {
        clear_bit_unlock(RTC_DEV_BUSY, &rtc->flags);
        return err;
    }
    // The record outlives unregistration while the file is open.
    get_device(&rtc->dev);
    // An event left over from before this open must not satisfy the first read, so the word is
    // cleared under the lock that guards it.
    spin_guard g(&rtc->irq_lock);
    rtc->irq_data = 0;
    return 0;
}

// Takes the pending event word, lets the driver's read_callback replace it if there is one, and
// hands over exactly one unsigned int however large count is. A smaller buffer is refused before
// an event is consumed.
static ssize_t rtc_dev_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    auto *rtc = (struct rtc_device *)file->private_data;
    if (count < sizeof(unsigned int))
        return -EINVAL;
    unsigned long data;
    // A nonzero result goes straight back to the caller, so data is used only after a word has
    // really been taken. No ops_lock is held during the wait, so ioctls and unregistration are not
    // held up by a sleeping reader.
    int ret = wait_take_word(&rtc->irq_queue, &rtc->irq_lock, &rtc->irq_data,
                             file->f_flags & O_NONBLOCK, &data);
    if (ret)
        return ret;
    {
        mutex_guard g(&rtc->ops_lock);
        const struct rtc_class_ops *ops = rtc->ops;
        if (ops && ops->read_callback)
            data = (unsigned long)ops->read_callback(rtc->dev.parent, (int)data);
    }
    unsigned int word = (unsigned int)data;
    if (copy_to_user(buf, &word, sizeof(word)))
        return -EFAULT;
    return sizeof(word);
}

// Only looks at irq_data and leaves it in place for rtc_dev_read to take. The queue is joined
// before the word is tested; the other way round, an event arriving between the two steps could be
// missed.
static unsigned int rtc_dev_poll(struct file *file, poll_table *wait)
{
    auto *rtc = (struct rtc_device *)file->private_data;
    poll_wait(file, &rtc->irq_queue, wait);
    return READ_ONCE(rtc->irq_data) ? POLLIN | POLLRDNORM : 0;
}

// The alarm time of day: the next such time from now.
static int rtc_dev_set_alarm_of_day(struct rtc_device *rtc, user_ptr<struct rtc_time> uarg)
{
    // Zeroing leaves alarm.enabled at 0, so this request only hands over a time; switching the
    // alarm on is the separate RTC_AIE_ON.
    struct rtc_wkalrm alarm = {};
    if (copy_from_user(&alarm.time, uarg, sizeof(alarm.time)))
        return -EFAULT;
    alarm.time.tm_wday = -1;
    alarm.time.tm_yday = -1;
    alarm.time.tm_isdst = -1;
    struct rtc_time tm;
    int err = rtc_read_time(rtc, &tm);
    if (err)
        return err;
    unsigned long now, then;
    rtc_tm_to_time(&tm, &now);
    // The caller's hour, minute and second are joined to the clock's current date. Validation has
    // to wait until then, because it needs a complete date; it also catches an hour such as 25
    // from the caller.
    alarm.time.tm_mday = tm.tm_mday;
    alarm.time.tm_mon = tm.tm_mon;
    alarm.time.tm_year = tm.tm_year;
    err = rtc_valid_tm(&alarm.time);
    if (err)
        return err;
    rtc_tm_to_time(&alarm.time, &then);
    // At 23:30 on 31 December, an alarm for 06:00 gives then < now, so the date is taken from now
    // + 86400 seconds: 1 January of the next year. That is why day, month and year are all copied.
    // A time equal to now keeps today's date.
    if (then < now) {
        rtc_time_to_tm(now + 24 * 60 * 60, &tm);
        alarm.time.tm_mday = tm.tm_mday;
        alarm.time.tm_mon = tm.tm_mon;
        alarm.time.tm_year = tm.tm_year;
    }
    return rtc_set_alarm(rtc, &alarm);
}

// Works in three stages: privilege checks under ops_lock, then commands whose helpers lock for
// themselves, then commands that run with the lock still held. A new command has to go into the
// stage that fits the locking of the function it calls.
static long rtc_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *rtc = (struct rtc_device *)file->private_data;
    int err = mutex_lock_interruptible(&rtc->ops_lock);
    if (err)
        return err;
    // Unregistration clears it under the lock: a copy taken before would
    // call a driver that has left.
    const struct rtc_class_ops *ops = rtc->ops;

    // Privileges first, under the lock.
    switch (cmd) {
    case RTC_EPOCH_SET:
    case RTC_SET_TIME:
        if (!capable(CAP_SYS_TIME))
            err = -EACCES;
        break;
    case RTC_IRQP_SET:
        // The unsigned comparison makes a negative argument a huge one, so it needs the privilege
        // too. With a limit of 64, a request for 64 passes and 65 needs CAP_SYS_RESOURCE.
        if (arg > (unsigned long)rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
            err = -EACCES;
        break;
    case RTC_PIE_ON:
        // The limit is tested again when the interrupt is started, since max_user_freq can be
        // lowered through sysfs after the rate was set. With irq_freq at 1024 and the limit now
        // 64, starting needs the privilege.
        if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
            err = -EACCES;
        break;
    }
    if (err) {
        mutex_unlock(&rtc->ops_lock);
        return err;
    }

    // These take the lock themselves.
    struct rtc_wkalrm alarm;
    struct rtc_time tm;
    // A case here that drops the lock must also return: the code after this switch relies on the
    // lock being held and unlocks it once at the end.
    switch (cmd) {
    case RTC_ALM_READ:
        mutex_unlock(&rtc->ops_lock);
        err = rtc_read_alarm(rtc, &alarm);
        if (err < 0)
            return err;
        return copy_to_user(user_ptr<struct rtc_time>(arg), &alarm.time, sizeof(alarm.time))
                   ? -EFAULT : 0;
    case RTC_ALM_SET:
        mutex_unlock(&rtc->ops_lock);
        return rtc_dev_set_alarm_of_day(rtc, user_ptr<struct rtc_time>(arg));
    case RTC_RD_TIME:
        mutex_unlock(&rtc->ops_lock);
        err = rtc_read_time(rtc, &tm);
        if (err < 0)
            return err;
        return copy_to_user(user_ptr<struct rtc_time>(arg), &tm, sizeof(tm)) ? -EFAULT : 0;
    case RTC_SET_TIME:
        mutex_unlock(&rtc->ops_lock);
        if (copy_from_user(&tm, user_ptr<const struct rtc_time>(arg), sizeof(tm)))
            return -EFAULT;
        return rtc_set_time(rtc, &tm);
    case RTC_AIE_ON:
        mutex_unlock(&rtc->ops_lock);
        return rtc_alarm_irq_enable(rtc, 1);
    case RTC_AIE_OFF:
        mutex_unlock(&rtc->ops_lock);
        return rtc_alarm_irq_enable(rtc, 0);
    case RTC_UIE_ON:
        mutex_unlock(&rtc->ops_lock);
        return rtc_update_irq_enable(rtc, 1);
    case RTC_UIE_OFF:
        mutex_unlock(&rtc->ops_lock);
        return rtc_update_irq_enable(rtc, 0);
    case RTC_WKALM_SET:
        mutex_unlock(&rtc->ops_lock);
        if (copy_from_user(&alarm, user_ptr<const struct rtc_wkalrm>(arg), sizeof(alarm)))
            return -EFAULT;
        return rtc_set_alarm(rtc, &alarm);
    case RTC_WKALM_RD:
        mutex_unlock(&rtc->ops_lock);
        err = rtc_read_alarm(rtc, &alarm);
        if (err < 0)
            return err;
        return copy_to_user(user_ptr<struct rtc_wkalrm>(arg), &alarm, sizeof(alarm)) ? -EFAULT
                                                                                    : 0;
    }

    // The rest run under the lock.
    switch (cmd) {
    case RTC_PIE_ON:
        err = rtc_irq_set_state(rtc, nullptr, 1);
        break;
    case RTC_PIE_OFF:
        err = rtc_irq_set_state(rtc, nullptr, 0);
        break;
    case RTC_IRQP_READ: {
        unsigned int freq = (unsigned int)rtc->irq_freq;
        err = copy_to_user(user_ptr<unsigned int>(arg), &freq, sizeof(freq)) ? -EFAULT : 0;
        break;
    }
    case RTC_IRQP_SET:
        err = rtc_irq_set_freq(rtc, nullptr, (int)arg);
        break;
    default:
        // Unknown commands, and RTC_EPOCH_SET after its privilege check, go to the driver.
        // -ENOIOCTLCMD is a kernel-internal code, so user space gets -ENOTTY instead, also when
        // the driver has no ioctl hook or is gone.
        err = ops && ops->ioctl ? ops->ioctl(rtc->dev.parent, cmd, arg) : -ENOIOCTLCMD;
        if (err == -ENOIOCTLCMD)
            err = -ENOTTY;
        break;
    }
    mutex_unlock(&rtc->ops_lock);
    return err;
}

static int rtc_dev_fasync(int fd, struct file *file, int on)
{
    auto *rtc = (struct rtc_device *)file->private_data;
    return fasync_helper(fd, file, on, &rtc->async_queue);
}

// Undoes the open in reverse: periodic and update interrupts go off, the driver's release hook
// runs, the busy bit is cleared, and the reference is dropped.
static int rtc_dev_release(struct inode *inode, struct file *file)
{
    auto *rtc = (struct rtc_device *)file->private_data;
    // The alarm stays: it may wake the system later.
    rtc_dev_ioctl(file, RTC_UIE_OFF, 0);
    // The ioctl path gives up if its wait for the lock is interrupted, and has then switched
    // nothing off; this direct call does not depend on that wait.
    rtc_update_irq_enable(rtc, 0);
    rtc_irq_set_state(rtc, nullptr, 0);
    {
        mutex_guard g(&rtc->ops_lock);
        const struct rtc_class_ops *ops = rtc->ops;
        if (ops && ops->release)
            ops->release(rtc->dev.parent);
    }
    // The bit lives in the record, so it is cleared before put_device, which may free the record
    // if the device was unregistered while the file was open.
    clear_bit_unlock(RTC_DEV_BUSY, &rtc->flags);
    put_device(&rtc->dev);
    return 0;
}

// A const object at namespace scope has internal linkage in C++; extern makes the table visible to
// other source files.
extern const struct file_operations rtc_dev_fops = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = rtc_dev_read,
    .poll = rtc_dev_poll,
    .unlocked_ioctl = rtc_dev_ioctl,
    .open = rtc_dev_open,
    .release = rtc_dev_release,
    .fasync = rtc_dev_fasync,
};

// Must run before device_register, so that the device is registered with its number already in
// place. Without a number range, or with an id of RTC_DEV_MAX or more, devt stays 0 and the RTC is
// still registered, just without a character device.
void rtc_dev_prepare(struct rtc_device *rtc)
{
    if (!rtc_devt)
        return;
    if (rtc->id >= RTC_DEV_MAX) {
        dev_dbg(&rtc->dev, "%s: too many RTC devices\n", rtc->name);
        return;
    }
    rtc->dev.devt = MKDEV(MAJOR(rtc_devt), rtc->id);
    cdev_init(&rtc->char_dev, &rtc_dev_fops);
    rtc->char_dev.owner = rtc->owner;
}

void rtc_dev_add_device(struct rtc_device *rtc)
{
    // The record is zeroed when allocated, so a zero devt means that rtc_dev_prepare assigned no
    // number and never initialised char_dev.
    if (!rtc->dev.devt)
        return;
    if (cdev_add(&rtc->char_dev, rtc->dev.devt, 1))
        dev_warn(&rtc->dev, "%s: failed to add char device %d:%d\n", rtc->name,
                 MAJOR(rtc_devt), rtc->id);
    else
        dev_dbg(&rtc->dev, "%s: dev (%d:%d)\n", rtc->name, MAJOR(rtc_devt), rtc->id);
}

void rtc_dev_del_device(struct rtc_device *rtc)
{
    if (rtc->dev.devt)
        cdev_del(&rtc->char_dev);
}

void rtc_dev_init(void)
{
    if (alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc") < 0) {
        pr_err("rtc_core: failed to allocate char dev region\n");
        // Zero is the mark rtc_dev_prepare tests for; the failure is not passed on, and the class
        // comes up without character devices.
        rtc_devt = 0;
    }
}

// ---- /proc/driver/rtc ----

static const char *yes_no(bool v)
{
    return v ? "yes" : "no";
}

static int rtc_proc_show(struct seq_file *seq, void *offset)
{
    auto *rtc = (struct rtc_device *)seq->private_;
    // Read without ops_lock: unregistration removes the proc entry, which waits for its readers,
    // before it clears ops.
    const struct rtc_class_ops *ops = rtc->ops;
    struct rtc_time tm;
    if (rtc_read_time(rtc, &tm) == 0)
        seq_printf(seq, "rtc_time\t: %02d:%02d:%02d\nrtc_date\t: %04d-%02d-%02d\n", tm.tm_hour,
                   tm.tm_min, tm.tm_sec, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    struct rtc_wkalrm alrm;
    // If the alarm cannot be read, the interrupt and frequency lines that follow it are left out
    // as well, not only the alarm's time and date.
    if (rtc_read_alarm(rtc, &alrm) == 0) {
        const struct rtc_time &a = alrm.time;
        seq_puts(seq, "alrm_time\t: ");
        // A field the hardware does not supply can be negative. The cast turns -1 into 4294967295,
        // which fails the upper bound, so one comparison covers both ends and asterisks are
        // printed.
        if ((unsigned int)a.tm_hour <= 24)
            seq_printf(seq, "%02d:", a.tm_hour);
        else
            seq_puts(seq, "**:");
        if ((unsigned int)a.tm_min <= 59)
            seq_printf(seq, "%02d:", a.tm_min);
        else
            seq_puts(seq, "**:");
        if ((unsigned int)a.tm_sec <= 59)
            seq_printf(seq, "%02d\n", a.tm_sec);
        else
            seq_puts(seq, "**\n");
        seq_puts(seq, "alrm_date\t: ");
        if ((unsigned int)a.tm_year <= 200)
            seq_printf(seq, "%04d-", a.tm_year + 1900);
        else
            seq_puts(seq, "****-");
        if ((unsigned int)a.tm_mon <= 11)
            seq_printf(seq, "%02d-", a.tm_mon + 1);
        else
            seq_puts(seq, "**-");
        // Days count from 1, so zero has to be rejected as well and the single unsigned comparison
        // used above would not do.
        if (a.tm_mday >= 1 && a.tm_mday <= 31)
            seq_printf(seq, "%02d\n", a.tm_mday);
        else
            seq_puts(seq, "**\n");
        seq_printf(seq, "alarm_IRQ\t: %s\n", yes_no(alrm.enabled));
        seq_printf(seq, "alrm_pending\t: %s\n", yes_no(alrm.pending));
        seq_printf(seq, "update IRQ enabled\t: %s\n", yes_no(rtc->uie_rtctimer.enabled));
        seq_printf(seq, "periodic IRQ enabled\t: %s\n", yes_no(rtc->pie_enabled));
        seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
        seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
    }
    seq_printf(seq, "24hr\t\t: yes\n");
    if (ops && ops->proc)
        ops->proc(rtc->dev.parent, seq);
    return 0;
}

// Holds this module while the file is open, since its code serves the reads. The hold is dropped
// at once if single_open fails, otherwise in rtc_proc_release.
static int rtc_proc_open(struct inode *inode, struct file *file)
{
    auto *rtc = (struct rtc_device *)PDE_DATA(inode);
    if (!try_module_get(THIS_MODULE))
        return -ENODEV;
    int ret = single_open(file, rtc_proc_show, rtc);
    if (ret)
        module_put(THIS_MODULE);
    return ret;
}

static int rtc_proc_release(struct inode *inode, struct file *file)
{
    int res = single_release(inode, file);
    module_put(THIS_MODULE);
    return res;
}

static const struct file_operations rtc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rtc_proc_open,
    .release = rtc_proc_release,
};

void rtc_proc_add_device(struct rtc_device *rtc)
{
    // The path is fixed, so only one device can own it. Creation and removal use the same test on
    // id, which keeps another device's removal from taking the entry away.
    if (rtc->id == 0)
        proc_create_data("driver/rtc", 0, nullptr, &rtc_proc_fops, rtc);
}

void rtc_proc_del_device(struct rtc_device *rtc)
{
    if (rtc->id == 0)
        remove_proc_entry("driver/rtc", nullptr);
}

// ---- sysfs ----

static ssize_t name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", to_rtc_device(dev)->name);
}
static DEVICE_ATTR_RO(name);

static ssize_t date_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct rtc_time tm;
    int ret = rtc_read_time(to_rtc_device(dev), &tm);
    if (ret)
        return ret;
    // tm_year counts from 1900 and tm_mon from 0: the values 124, 0 and 5 print as 2024-01-05.
    return sprintf(buf, "%04d-%02d-%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}
static DEVICE_ATTR_RO(date);

static ssize_t time_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct rtc_time tm;
    int ret = rtc_read_time(to_rtc_device(dev), &tm);
    if (ret)
        return ret;
    return sprintf(buf, "%02d:%02d:%02d\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
}
static DEVICE_ATTR_RO(time);

static ssize_t since_epoch_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct rtc_time tm;
    int ret = rtc_read_time(to_rtc_device(dev), &tm);
    if (ret)
        return ret;
    unsigned long time;
    rtc_tm_to_time(&tm, &time);
    return sprintf(buf, "%lu\n", time);
}
static DEVICE_ATTR_RO(since_epoch);

static ssize_t max_user_freq_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", to_rtc_device(dev)->max_user_freq);
}

static ssize_t max_user_freq_store(struct device *dev, struct device_attribute *attr,
                                   const char *buf, size_t n)
{
    unsigned long val;
    // Accepts 1 to 4095. The value is the limit that rtc_dev_ioctl applies to callers without
    // CAP_SYS_RESOURCE; storing it does not change a rate already set.
    if (kstrtoul(buf, 0, &val) || val >= 4096 || val == 0)
        return -EINVAL;
    to_rtc_device(dev)->max_user_freq = (int)val;
    return (ssize_t)n;
}
static DEVICE_ATTR_RW(max_user_freq);

// Prints 1 only for "rtc0", and only while the last recorded result is success. That result is
// shared with the class code, which sets it at start-up and again on resume.
static ssize_t hctosys_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    if (rtc_hctosys_ret == 0 && strcmp(dev_name(&to_rtc_device(dev)->dev), "rtc0") == 0)
        return sprintf(buf, "1\n");
    return sprintf(buf, "0\n");
}
static DEVICE_ATTR_RO(hctosys);

// These exist for every device of the class. The wakealarm attribute is kept out because it
// depends on the device and is added by rtc_sysfs_add_device.
static struct attribute *rtc_attrs[] = {
    &dev_attr_name.attr, &dev_attr_date.attr, &dev_attr_time.attr,
    &dev_attr_since_epoch.attr, &dev_attr_max_user_freq.attr, &dev_attr_hctosys.attr,
    nullptr,
};

static const struct attribute_group rtc_attr_group = {
    .attrs = rtc_attrs,
};

static const struct attribute_group *rtc_attr_groups[] = { &rtc_attr_group, nullptr };

// With no alarm enabled ret is 0 here, so the reader gets an empty file and not an error.
static ssize_t wakealarm_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct rtc_wkalrm alm;
    int ret = rtc_read_alarm(to_rtc_device(dev), &alm);
    if (ret || !alm.enabled)
        return ret;
    unsigned long alarm;
    rtc_tm_to_time(&alm.time, &alarm);
    return sprintf(buf, "%lu\n", alarm);
}

// Accepts three forms: "N" is an absolute time in seconds, "+N" counts from now, and "+=N" moves
// the alarm already set. An absolute time that is not in the future, such as 0, switches the alarm
// off.
static ssize_t wakealarm_store(struct device *dev, struct device_attribute *attr,
                               const char *buf, size_t n)
{
    struct rtc_device *rtc = to_rtc_device(dev);
    struct rtc_time tm;
    int ret = rtc_read_time(rtc, &tm);
    if (ret < 0)
        return ret;
    unsigned long now;
    rtc_tm_to_time(&tm, &now);

    bool adjust = false;
    const char *p = buf;
    if (*p == '+') {
        p++;
        if (*p == '=') {
            p++;
            adjust = true;
        }
    }
    unsigned long alarm;
    if (kstrtoul(p, 0, &alarm))
        return -EINVAL;
    // Past the last second the clock can hold the sum would wrap to a
    // time already gone: that alarm would be dropped or fire at once.
    if (*buf == '+' && !adjust && __builtin_add_overflow(alarm, now, &alarm))
        return -EINVAL;

    struct rtc_wkalrm alm = {};
    // With the clock at 1000, "+60" has become 1060 and sets an alarm, while "+0" has become 1000
    // and falls to the branch that disables. For "+=N" the number is still a bare distance, so
    // comparing it with now would mean nothing and adjust decides alone.
    if (alarm > now || adjust) {
        ret = rtc_read_alarm(rtc, &alm);
        if (ret < 0)
            return ret;
        if (alm.enabled) {
            // An active alarm is not overwritten: the writer first disables it, for example with
            // 0, and then sets the new time.
            if (!adjust)
                return -EBUSY;
            unsigned long push;
            rtc_tm_to_time(&alm.time, &push);
            // With the alarm at 2000, "+=60" gives 2060. The sum starts from the old alarm and not
            // from now.
            if (__builtin_add_overflow(alarm, push, &alarm))
                return -EINVAL;
        } else if (adjust) {
            return -EINVAL;
        }
        alm.enabled = 1;
    } else {
        // With the clock at 1000, writing 0 hands over the time 1300 with enabled at 0.
        alm.enabled = 0;
        // A time that passes without anyone noticing.
        alarm = now + 300;
    }
    rtc_time_to_tm(alarm, &alm.time);
    ret = rtc_set_alarm(rtc, &alm);
    return ret < 0 ? ret : (ssize_t)n;
}
static DEVICE_ATTR_RW(wakealarm);

// Both the parent's ability to wake the system and a driver set_alarm hook are needed. It reads
// rtc->ops, so rtc_sysfs_del_device has to run while ops is still set; once cleared, the test
// would fail and the file would not be removed.
static bool rtc_does_wakealarm(struct rtc_device *rtc)
{
    if (!device_can_wakeup(rtc->dev.parent))
        return false;
    return rtc->ops && rtc->ops->set_alarm;
}

void rtc_sysfs_add_device(struct rtc_device *rtc)
{
    if (!rtc_does_wakealarm(rtc))
        return;
    // A failure is only logged: the RTC stays registered and works without this attribute.
    int err = device_create_file(&rtc->dev, &dev_attr_wakealarm);
    if (err)
        dev_err(rtc->dev.parent, "failed to create alarm attribute, %d\n", err);
}

void rtc_sysfs_del_device(struct rtc_device *rtc)
{
    if (rtc_does_wakealarm(rtc))
        device_remove_file(&rtc->dev, &dev_attr_wakealarm);
}

// Must run before the first device is registered, because the groups are attached to devices
// through the class.
void rtc_sysfs_init(struct class_ *rtc)
{
    rtc->dev_groups = rtc_attr_groups;
}

} // extern "C"
