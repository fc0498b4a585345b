// Terminal objects and terminal drivers: allocation, registration and the
// device numbers of the lines, the terminal's life from creation to the
// release work, the "tty" class and the character devices /dev/tty and
// /dev/console.
#include <tovra/tty.h>
#include <tovra/tty_ldisc.h>
#include <tovra/vt_kern.h>
#include <tovra/console.h>
#include <tovra/cdev.h>
#include <tovra/device.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/kernel.h>
#include <tovra/module.h>
#include <tovra/panic.h>
#include <tovra/pid.h>
#include <tovra/printk.h>
#include <tovra/proc_fs.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/errno.h>
#include <tovra/poll.h>
#include <uapi/tovra/ioctls.h>

extern "C" {

// Terminal state of open and release, and the driver list.
DEFINE_MUTEX(tty_mutex);
EXPORT_SYMBOL(tty_mutex);
// Every terminal's tty_files list.
DEFINE_SPINLOCK(tty_files_lock);

// Changed under tty_mutex when drivers register and unregister.
LIST_HEAD(tty_drivers);
// Null if the class could not be created; initialize_tty_struct then skips the device lookup.
struct class_ *tty_class;

// Default settings for a driver to start from: line editing, signals and echo on, carriage return
// mapped to newline on input, and newline to CR-NL on output. The two speed fields repeat the
// B38400 of c_cflag.
struct ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = { 0x03, 0x1c, 0x7f, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f,
              0x17, 0x16, 0, 0, 0 },
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};
EXPORT_SYMBOL(tty_std_termios);

extern "C" {
struct cdev tty_cdev, console_cdev;
}
// Stays null when the device could not be created, so users must test it, as console_sysfs_notify
// does.
struct device *consdev;

// Pseudo-terminal lines are named by two characters.
extern "C" {
// One letter for each block of 16 lines; pty_line_name picks it with the upper four bits of the
// line number.
extern "C" const char ptychar[] = "pqrstuvwxyzabcde";
}

// ---- file operations ----

static ssize_t hung_up_tty_read(struct file *, user_ptr<char>, size_t, loff_t *)
{
    return 0;
}

static ssize_t hung_up_tty_write(struct file *, user_ptr<const char>, size_t, loff_t *)
{
    return -EIO;
}

// Reports everything as ready together with the hangup, so a poller wakes up and learns the state
// from its next call instead of sleeping on.
static unsigned int hung_up_tty_poll(struct file *, struct poll_table_struct *)
{
    return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}

static long hung_up_tty_ioctl(struct file *, unsigned int cmd, unsigned long)
{
    return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

const struct file_operations tty_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .compat_ioctl = tty_compat_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// Differs from tty_fops only in write, which goes through redirected_tty_write so that console
// output can be sent elsewhere.
const struct file_operations console_fops = {
    .llseek = no_llseek,
    .read = tty_read,
    .write = redirected_tty_write,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .compat_ioctl = tty_compat_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
};

// For files that are already open, so there is no open entry. release is still tty_release,
// because the close has to undo what the open set up.
const struct file_operations hung_up_tty_fops = {
    .llseek = no_llseek,
    .read = hung_up_tty_read,
    .write = hung_up_tty_write,
    .poll = hung_up_tty_poll,
    .unlocked_ioctl = hung_up_tty_ioctl,
    .compat_ioctl = hung_up_tty_ioctl,
    .release = tty_release,
};

void tty_default_fops(struct file_operations *fops)
{
    *fops = tty_fops;
}

// Null when the file has no private data, so callers must be ready for a file without a terminal.
struct tty_struct *file_tty(struct file *file)
{
    auto *priv = (struct tty_file_private *)file->private_data;
    return priv ? priv->tty : nullptr;
}

// ---- names, numbers and checks ----

ssize_t tty_line_name(struct tty_driver *driver, int index, char *p)
{
    if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
        return snprintf(p, TTY_NAME_LEN, "%s", driver->name);
    return snprintf(p, TTY_NAME_LEN, "%s%d", driver->name, index + driver->name_base);
}

// Number 18 gives 18 >> 4 = 1, the letter q, and 18 & 15 = 2, so the slave is called ttyq2. The
// letter repeats after 256 lines.
static void pty_line_name(struct tty_driver *driver, int index, char *p)
{
    int i = index + driver->name_base;
    snprintf(p, TTY_NAME_LEN, "%s%c%x",
             driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name, ptychar[(i >> 4) & 15],
             i & 15);
}

// Copies without a length check, so buf must have room for a full terminal name and for the 9
// bytes of the null text.
const char *tty_name(const struct tty_struct *tty, char *buf)
{
    if (!tty)
        strcpy(buf, "NULL tty");
    else
        strcpy(buf, tty->name);
    return buf;
}
EXPORT_SYMBOL(tty_name);

dev_t tty_devnum(struct tty_struct *tty)
{
    return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}
EXPORT_SYMBOL(tty_devnum);

// Returns 1 when the pointer must not be used. The magic test also catches a terminal being torn
// down, since release_one_tty clears the magic and free_tty_struct overwrites it. inode is used
// only for the message.
int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
    if (!tty) {
        pr_warn("null TTY for (%d:%d) in %s\n", MAJOR(inode->i_rdev), MINOR(inode->i_rdev),
                routine);
        return 1;
    }
    if (tty->magic != TTY_MAGIC) {
        pr_warn("bad magic number for tty struct (%d:%d) in %s\n", MAJOR(inode->i_rdev),
                MINOR(inode->i_rdev), routine);
        return 1;
    }
    return 0;
}

// Compares tty->count with the open files on the list. An open master holds its slave without a
// file there, so it adds one: a slave with two files and an open master should have count 3. On a
// mismatch the counted number is returned, and nothing is corrected.
int check_tty_count(struct tty_struct *tty, const char *routine)
{
    int count = 0;
    {
        spin_guard g(&tty_files_lock);
        struct list_head *p;
        list_for_each (p, &tty->tty_files)
            count++;
    }
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE &&
        tty->link && tty->link->count)
        count++;
    if (tty->count != count) {
        pr_warn("Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tty->name, tty->count,
                count, routine);
        return count;
    }
    return 0;
}

// Maps either end of a pseudo-terminal to its slave; any other terminal is returned unchanged.
struct tty_struct *tty_pair_get_tty(struct tty_struct *tty)
{
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        return tty->link;
    return tty;
}

// The counterpart, giving the master. For a terminal that is not a master it returns link as it
// stands.
struct tty_struct *tty_pair_get_pty(struct tty_struct *tty)
{
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        return tty;
    return tty->link;
}

// Only adjusts the mode; returning null keeps the default node name. mode may be null when the
// caller wants just the name.
char *tty_devnode(struct device *dev, umode_t *mode)
{
    if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2)))
        *mode = 0666;
    return nullptr;
}

// ---- terminal objects ----

struct tty_struct *alloc_tty_struct(void)
{
    return (struct tty_struct *)kzalloc(sizeof(struct tty_struct), GFP_KERNEL);
}

static int match_devt(struct device *dev, const void *data)
{
    return dev->devt == *(const dev_t *)data;
}

// Sets up locks, queues and work items with a reference count of one, owned by the caller. It
// stores the driver pointer without taking a reference; tty_standard_install does that later.
void initialize_tty_struct(struct tty_struct *tty, struct tty_driver *driver, int idx)
{
    kref_init(&tty->kref);
    tty->magic = TTY_MAGIC;
    init_ldsem(&tty->ldisc_sem);
    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    tty_ldisc_init(tty);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    INIT_WORK(&tty->hangup_work, do_tty_hangup);
    mutex_init(&tty->atomic_write_lock);
    spin_lock_init(&tty->ctrl_lock);
    INIT_LIST_HEAD(&tty->tty_files);
    INIT_WORK(&tty->SAK_work, do_SAK_work);
    // Needs driver and index, as does tty_devnum below, so both must be set before this point.
    tty_line_name(driver, idx, tty->name);
    if (tty_class) {
        dev_t devt = tty_devnum(tty);
        // The lookup returns the device with a reference, which free_tty_struct drops. dev is null
        // if the line has no device in the class.
        tty->dev = class_find_device(tty_class, nullptr, &devt, match_devt);
    }
}

void deinitialize_tty_struct(struct tty_struct *tty)
{
    tty_ldisc_deinit(tty);
}

// Frees the object itself and does not drop the driver or module reference; release_one_tty has
// done that before it calls here.
void free_tty_struct(struct tty_struct *tty)
{
    if (!tty)
        return;
    put_device(tty->dev);
    kfree(tty->write_buf);
    // Marks the memory before it is freed, so that a stale pointer may still be caught by
    // tty_paranoia_check.
    tty->magic = (int)TTY_MAGIC_FREED;
    kfree(tty);
}

// Restores what the line had at its last close if tty_free_termios saved it, else takes the
// driver's defaults. With TTY_DRIVER_RESET_TERMIOS, saved settings are ignored. The speed fields
// are recomputed from the settings, so that the two agree.
int tty_init_termios(struct tty_struct *tty)
{
    struct tty_driver *driver = tty->driver;
    struct ktermios *tp = nullptr;

    if (!(driver->flags & TTY_DRIVER_RESET_TERMIOS) && driver->termios)
        tp = driver->termios[tty->index];
    tty->termios = tp ? *tp : driver->init_termios;
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
    return 0;
}
EXPORT_SYMBOL_GPL(tty_init_termios);

// Despite the name it saves the settings for the next tty_init_termios on this line. The slot is
// allocated on first use and then reused until the driver is destroyed. If memory runs out the
// settings are lost, and the next open starts from the defaults.
void tty_free_termios(struct tty_struct *tty)
{
    struct tty_driver *driver = tty->driver;

    if ((driver->flags & TTY_DRIVER_RESET_TERMIOS) || !driver->termios)
        return;
    struct ktermios *tp = driver->termios[tty->index];
    if (!tp) {
        tp = (struct ktermios *)kmalloc(sizeof(*tp), GFP_KERNEL);
        if (!tp) {
            pr_warn("tty: no memory to save termios state.\n");
            return;
        }
        driver->termios[tty->index] = tp;
    }
    *tp = tty->termios;
}
EXPORT_SYMBOL(tty_free_termios);

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
    int ret = tty_init_termios(tty);
    if (ret)
        return ret;
    // Matched by the tty_driver_kref_put in release_one_tty, so the driver outlives its terminals.
    tty_driver_kref_get(driver);
    tty->count++;
    // ttys is null for drivers allocated with TTY_DRIVER_DEVPTS_MEM, which keep no table here.
    if (driver->ttys)
        driver->ttys[tty->index] = tty;
    return 0;
}
EXPORT_SYMBOL_GPL(tty_standard_install);

// Undoes the install: a driver with its own remove handles its own bookkeeping, others just have
// the table slot cleared.
void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
    if (driver->ops->remove)
        driver->ops->remove(driver, tty);
    else if (driver->ttys)
        driver->ttys[tty->index] = nullptr;
}

// The last reference: driver cleanup and freeing, never in the dropper's
// context (it may not sleep).
static void release_one_tty(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
    struct tty_driver *driver = tty->driver;
    // Read now because the driver may be freed by the put below. The module is released after the
    // driver, so its code stays loaded while the driver is torn down.
    struct module *owner = driver->owner;

    // Runs first, while the terminal, its driver and the driver's module are all still held.
    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);
    tty->magic = 0;
    tty_driver_kref_put(driver);
    module_put(owner);
    {
        spin_guard g(&tty_files_lock);
        list_del_init(&tty->tty_files);
    }
    put_pid(tty->pgrp);
    put_pid(tty->session);
    free_tty_struct(tty);
}

static void queue_release_one_tty(struct kref *kref)
{
    struct tty_struct *tty = container_of(kref, struct tty_struct, kref);

    // The hangup work is done by now: release_tty waited for it.
    INIT_WORK(&tty->hangup_work, release_one_tty);
    schedule_work(&tty->hangup_work);
}

// Accepts null. The last put only queues work, so it can be made where sleeping is not allowed.
void tty_kref_put(struct tty_struct *tty)
{
    if (tty)
        kref_put(&tty->kref, queue_release_one_tty);
}
EXPORT_SYMBOL(tty_kref_put);

// ---- drivers ----

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner,
                                      unsigned long flags)
{
    // Several lines without numbers would all get the same name.
    if (!lines || ((flags & TTY_DRIVER_UNNUMBERED_NODE) && lines > 1))
        return (struct tty_driver *)ERR_PTR(-EINVAL);

    auto *driver = (struct tty_driver *)kzalloc(sizeof(struct tty_driver), GFP_KERNEL);
    if (!driver)
        return (struct tty_driver *)ERR_PTR(-ENOMEM);
    kref_init(&driver->kref);
    driver->magic = TTY_DRIVER_MAGIC;
    driver->num = lines;
    driver->owner = owner;
    driver->flags = flags;

    // These drivers do without the per-line tables, so other code has to test ttys and termios for
    // null.
    if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
        driver->ttys = (struct tty_struct **)kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL);
        driver->termios =
            (struct ktermios **)kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL);
        if (!driver->ttys || !driver->termios)
            goto err_free_all;
    }
    if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        driver->ports = (struct tty_port **)kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL);
        if (!driver->ports)
            goto err_free_all;
    }
    // A dynamic-alloc driver has one character device covering all its lines, kept in slot 0;
    // others have one slot per line.
    driver->cdevs = (struct cdev **)kcalloc((flags & TTY_DRIVER_DYNAMIC_ALLOC) ? 1 : lines,
                                            sizeof(*driver->cdevs), GFP_KERNEL);
    if (!driver->cdevs)
        goto err_free_all;
    return driver;

// The driver was zeroed, so tables not yet allocated are null, which kfree ignores.
err_free_all:
    kfree(driver->ports);
    kfree(driver->ttys);
    kfree(driver->termios);
    kfree(driver->cdevs);
    kfree(driver);
    return (struct tty_driver *)ERR_PTR(-ENOMEM);
}
EXPORT_SYMBOL(__tty_alloc_driver);

void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op)
{
    driver->ops = op;
}
EXPORT_SYMBOL(tty_set_operations);

// A character device of its own for each addition: a file opened through
// an earlier one holds that one until its last close, after the line was
// unregistered, registered again or the driver freed.
static int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index,
                        unsigned int count)
{
    struct cdev *cdev = cdev_alloc();
    if (!cdev)
        return -ENOMEM;
    cdev->ops = &tty_fops;
    cdev->owner = driver->owner;
    int err = cdev_add(cdev, dev, count);
    if (err) {
        // The device was not added, so dropping the reference from cdev_alloc frees it. The slot
        // is filled only on success, so tty_cdev_del skips a line whose addition failed.
        kobject_put(&cdev->kobj);
        return err;
    }
    driver->cdevs[index] = cdev;
    return 0;
}

static void tty_cdev_del(struct tty_driver *driver, unsigned int index)
{
    if (driver->cdevs[index]) {
        cdev_del(driver->cdevs[index]);
        // Cleared so that a second call for the same line does nothing, as when a line was
        // unregistered before its driver is destroyed.
        driver->cdevs[index] = nullptr;
    }
}

// Runs when the last reference goes, which may be long after tty_unregister_driver if a terminal
// was still open. A driver that was never fully registered has no devices or /proc entry, so only
// its memory is freed.
static void destruct_tty_driver(struct kref *kref)
{
    struct tty_driver *driver = container_of(kref, struct tty_driver, kref);

    if (driver->flags & TTY_DRIVER_INSTALLED) {
        if (driver->termios) {
            for (unsigned int i = 0; i < driver->num; i++) {
                kfree(driver->termios[i]);
                driver->termios[i] = nullptr;
            }
        }
        if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
            for (unsigned int i = 0; i < driver->num; i++)
                tty_unregister_device(driver, i);
        // Drivers that make their own devices may still have a /proc file.
        proc_tty_unregister_driver(driver);
        if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
            tty_cdev_del(driver, 0);
    }
    // Must come after the devices are removed, since tty_cdev_del looks them up in this table.
    kfree(driver->cdevs);
    kfree(driver->ports);
    kfree(driver->termios);
    kfree(driver->ttys);
    driver->magic = 0;
    kfree(driver);
}

void tty_driver_kref_put(struct tty_driver *driver)
{
    kref_put(&driver->kref, destruct_tty_driver);
}
EXPORT_SYMBOL(tty_driver_kref_put);

void put_tty_driver(struct tty_driver *driver)
{
    tty_driver_kref_put(driver);
}
EXPORT_SYMBOL(put_tty_driver);

// Claims the device numbers, adds the shared character device if there is one, lists the driver
// and then creates the line devices. Each failure undoes the completed steps in reverse order.
int tty_register_driver(struct tty_driver *driver)
{
    dev_t dev;
    int error;
    unsigned int i;
    struct device *d;

    // Major 0 asks for a free one. The range obtained is stored in the driver because later device
    // numbers are computed from it.
    if (!driver->major) {
        error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
        if (!error) {
            driver->major = MAJOR(dev);
            driver->minor_start = MINOR(dev);
        }
    } else {
        dev = MKDEV(driver->major, driver->minor_start);
        error = register_chrdev_region(dev, driver->num, driver->name);
    }
    if (error < 0)
        return error;

    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
        error = tty_cdev_add(driver, dev, 0, driver->num);
        if (error)
            goto err_unreg_char;
    }

    {
        mutex_guard g(&tty_mutex);
        // Listed before the line devices appear, so that get_tty_driver can already resolve their
        // numbers.
        list_add(&driver->tty_drivers, &tty_drivers);
    }

    if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
        for (i = 0; i < driver->num; i++) {
            d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                error = (int)PTR_ERR(d);
                goto err_unreg_devs;
            }
        }
    }
    proc_tty_register_driver(driver);
    // Set last: destruct_tty_driver takes it as proof that everything above exists and has to be
    // removed.
    driver->flags |= TTY_DRIVER_INSTALLED;
    return 0;

err_unreg_devs:
    while (i-- > 0)
        tty_unregister_device(driver, i);
    {
        mutex_guard g(&tty_mutex);
        list_del(&driver->tty_drivers);
    }
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
        tty_cdev_del(driver, 0);
err_unreg_char:
    unregister_chrdev_region(dev, driver->num);
    return error;
}
EXPORT_SYMBOL(tty_register_driver);

// Gives up the numbers and the list entry only. Line devices and memory remain until the last
// reference is dropped, so the caller still has to put its own.
int tty_unregister_driver(struct tty_driver *driver)
{
    unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
    mutex_guard g(&tty_mutex);
    list_del(&driver->tty_drivers);
    return 0;
}
EXPORT_SYMBOL(tty_unregister_driver);

// Finds the driver whose range holds the number and sets *index to the offset: with a first minor
// of 64 and 4 lines, minor 66 is index 2. The caller must hold tty_mutex, which guards the list,
// and must put the returned driver. index is untouched when nothing matches.
struct tty_driver *get_tty_driver(dev_t device, int *index)
{
    struct tty_driver *p;

    list_for_each_entry (p, &tty_drivers, tty_drivers) {
        dev_t base = MKDEV(p->major, p->minor_start);
        // The first test is needed because the subtraction is unsigned and would wrap for a number
        // below the base.
        if (device < base || device - base >= p->num)
            continue;
        *index = (int)(device - base);
        return tty_driver_kref_get(p);
    }
    return nullptr;
}

struct device *tty_register_device(struct tty_driver *driver, unsigned index,
                                   struct device *parent)
{
    return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}
EXPORT_SYMBOL(tty_register_device);

struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index,
                                        struct device *device, void *drvdata,
                                        const struct attribute_group **attr_grp)
{
    char name[TTY_NAME_LEN];
    dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
    struct device *dev;

    if (index >= driver->num) {
        pr_err("Attempt to register invalid tty line number  (%d).\n", index);
        return (struct device *)ERR_PTR(-EINVAL);
    }

    if (driver->type == TTY_DRIVER_TYPE_PTY)
        pty_line_name(driver, (int)index, name);
    else
        tty_line_name(driver, (int)index, name);

    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        // Added before the device is created, so the line can be opened as soon as its node shows
        // up.
        int err = tty_cdev_add(driver, devt, index, 1);
        if (err)
            return (struct device *)ERR_PTR(err);
    }

    dev = device_create_with_groups(tty_class, device, devt, drvdata, attr_grp, "%s", name);
    if (IS_ERR(dev) && !(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC))
        tty_cdev_del(driver, index);
    return dev;
}
EXPORT_SYMBOL_GPL(tty_register_device_attr);

// Reverse order of registration: the visible device goes first, then the character device behind
// it.
void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
    device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC))
        tty_cdev_del(driver, index);
}
EXPORT_SYMBOL(tty_unregister_device);

// ---- the console device ----

static ssize_t show_cons_active(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct console *cs[16];
    int i = 0;
    ssize_t count = 0;

    console_lock();
    for (struct console *c = console_drivers; c; c = c->next) {
        if (!c->device || !c->write)
            continue;
        if (!(c->flags & CON_ENABLED))
            continue;
        cs[i++] = c;
        if (i >= (int)ARRAY_SIZE(cs))
            break;
    }
    while (i--) {
        // Passed by address, so the console's device callback can set the line number within the
        // returned driver.
        int index = cs[i]->index;
        struct tty_driver *drv = cs[i]->device(cs[i], &index);

        // Virtual console 0 is shown by the console's own name.
        if (drv && (cs[i]->index > 0 || drv->major != TTY_MAJOR))
            count += tty_line_name(drv, index, buf + count);
        else
            count += snprintf(buf + count, PAGE_SIZE - count, "%s%d", cs[i]->name,
                              cs[i]->index);
        count += snprintf(buf + count, PAGE_SIZE - count, "%c", i ? ' ' : '\n');
    }
    console_unlock();
    return count;
}
static DEVICE_ATTR(active, S_IRUGO, show_cons_active, nullptr);

// Wakes those polling the active attribute; does nothing while there is no console device.
void console_sysfs_notify(void)
{
    if (consdev)
        sysfs_notify(&consdev->kobj, nullptr, "active");
}

// ---- start-up ----

int __init tty_class_init(void)
{
    tty_class = class_create(THIS_MODULE, "tty");
    if (IS_ERR(tty_class)) {
        int err = (int)PTR_ERR(tty_class);
        tty_class = nullptr;
        return err;
    }
    tty_class->devnode = tty_devnode;
    return 0;
}
postcore_initcall(tty_class_init);

// The two character devices are essential, so failing to register them stops the system. A missing
// sysfs device for the console is tolerated, and consdev is set to null.
int __init tty_init(void)
{
    cdev_init(&tty_cdev, &tty_fops);
    if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");

    cdev_init(&console_cdev, &console_fops);
    if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    consdev = device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, "console");
    if (IS_ERR(consdev))
        consdev = nullptr;
    else
        WARN_ON(device_create_file(consdev, &dev_attr_active) < 0);
    vty_init(&console_fops);
    return 0;
}

// Console drivers register from their console init calls; N_TTY exists
// before any of them.
void __init console_init(void)
{
    tty_ldisc_begin();
    // Walks the table of console init calls in order; return values are ignored, so one failing
    // driver does not keep the others from starting.
    for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
        (*call)();
    // Records logged while interrupts were off reach the new consoles.
    console_lock();
    console_unlock();
}

} // extern "C"
