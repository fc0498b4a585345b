// Clocks behind character devices: the device file's operations forwarded
// to the driver's clock, and the clock calls on ids made from the files'
// descriptors. Every forwarding holds the clock's semaphore for reading, so
// unregistration waits for the driver to be left and then marks the clock
// a zombie that answers -ENODEV until its last file closes.
#include <tovra/posix-clock.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/module.h>
#include <tovra/poll.h>
#include <tovra/posix-timers.h>
#include <tovra/string.h>
#include <tovra/timex.h>

extern "C" {

// The clock of a file, read-locked, or NULL when it is a zombie.
static struct posix_clock *get_posix_clock(struct file *fp)
{
    auto *clk = (struct posix_clock *)fp->private_data;
    down_read(&clk->rwsem);
    if (!clk->zombie)
        return clk;
    up_read(&clk->rwsem);
    return nullptr;
}

static void put_posix_clock(struct posix_clock *clk)
{
    up_read(&clk->rwsem);
}

static ssize_t posix_clock_read(struct file *fp, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    ssize_t err = -EINVAL;
    if (clk->ops.read)
        err = clk->ops.read(clk, fp->f_flags, buf, count);
    put_posix_clock(clk);
    return err;
}

// Left to this system: a clock that went away reports -ENODEV as its mask.
static unsigned int posix_clock_poll(struct file *fp, poll_table *wait)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return (unsigned int)-ENODEV;
    unsigned int result = 0;
    if (clk->ops.poll)
        result = clk->ops.poll(clk, fp, wait);
    put_posix_clock(clk);
    return result;
}

static int posix_clock_fasync(int fd, struct file *fp, int on)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    int err = 0;
    if (clk->ops.fasync)
        err = clk->ops.fasync(clk, fd, fp, on);
    put_posix_clock(clk);
    return err;
}

static int posix_clock_mmap(struct file *fp, struct vm_area_struct *vma)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    int err = -ENODEV;
    if (clk->ops.mmap)
        err = clk->ops.mmap(clk, vma);
    put_posix_clock(clk);
    return err;
}

static long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    long err = -ENOTTY;
    if (clk->ops.ioctl)
        err = clk->ops.ioctl(clk, cmd, arg);
    put_posix_clock(clk);
    return err;
}

static int posix_clock_open(struct inode *inode, struct file *fp)
{
    struct posix_clock *clk = container_of(inode->i_cdev, struct posix_clock, cdev);
    down_read(&clk->rwsem);
    int err = 0;
    if (clk->zombie) {
        err = -ENODEV;
    } else {
        if (clk->ops.open)
            err = clk->ops.open(clk, fp->f_mode);
        if (!err) {
            kref_get(&clk->kref);
            fp->private_data = clk;
        }
    }
    up_read(&clk->rwsem);
    return err;
}

static void delete_clock(struct kref *kref)
{
    struct posix_clock *clk = container_of(kref, struct posix_clock, kref);
    kobject_put(&clk->kobj);
}

// The cdev let go of its parent: nothing refers to the record any more.
static void posix_clock_kobj_release(struct kobject *kobj)
{
    struct posix_clock *clk = container_of(kobj, struct posix_clock, kobj);
    if (clk->release)
        clk->release(clk);
}

static struct kobj_type posix_clock_ktype = {
    .release = posix_clock_kobj_release,
};

static int posix_clock_release(struct inode *inode, struct file *fp)
{
    auto *clk = (struct posix_clock *)fp->private_data;
    int err = 0;
    if (clk->ops.release)
        err = clk->ops.release(clk);
    kref_put(&clk->kref, delete_clock);
    fp->private_data = nullptr;
    return err;
}

extern const struct file_operations posix_clock_file_operations = {
    .owner = THIS_MODULE,
    .llseek = no_llseek,
    .read = posix_clock_read,
    .poll = posix_clock_poll,
    .unlocked_ioctl = posix_clock_ioctl,
    .mmap = posix_clock_mmap,
    .open = posix_clock_open,
    .release = posix_clock_release,
    .fasync = posix_clock_fasync,
};

int posix_clock_register(struct posix_clock *clk, dev_t devid)
{
    kref_init(&clk->kref);
    init_rwsem(&clk->rwsem);
    cdev_init(&clk->cdev, &posix_clock_file_operations);
    clk->cdev.owner = clk->ops.owner;
    // The file table drops an open file's cdev reference after the file's
    // release has given back the clock's, so the record must stay until the
    // cdev lets go too: the cdev pins its parent.
    memset(&clk->kobj, 0, sizeof clk->kobj);
    kobject_init(&clk->kobj, &posix_clock_ktype);
    clk->cdev.kobj.parent = &clk->kobj;
    return cdev_add(&clk->cdev, devid, 1);
}
EXPORT_SYMBOL_GPL(posix_clock_register);

void posix_clock_unregister(struct posix_clock *clk)
{
    cdev_del(&clk->cdev);
    down_write(&clk->rwsem);
    clk->zombie = true;
    up_write(&clk->rwsem);
    kref_put(&clk->kref, delete_clock);
}
EXPORT_SYMBOL_GPL(posix_clock_unregister);

// ---- Clock calls on descriptor ids ----

struct posix_clock_desc {
    struct file *fp;
    struct posix_clock *clk;
};

static int get_clock_desc(const clockid_t id, struct posix_clock_desc *cd)
{
    struct file *fp = fget((unsigned int)~(id >> 3));
    if (!fp)
        return -EINVAL;
    int err = -EINVAL;
    if (fp->f_op->open == posix_clock_open && fp->private_data) {
        cd->clk = get_posix_clock(fp);
        if (cd->clk) {
            cd->fp = fp;
            return 0;
        }
        err = -ENODEV;
    }
    fput(fp);
    return err;
}

static void put_clock_desc(struct posix_clock_desc *cd)
{
    put_posix_clock(cd->clk);
    fput(cd->fp);
}

} // extern "C"

namespace {

// Calls op on the clock of descriptor id; setting needs the file open for
// writing.
template <typename Op> int with_clock(clockid_t id, bool sets, Op op)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    err = sets && !(cd.fp->f_mode & FMODE_WRITE) ? -EACCES : op(cd.clk);
    put_clock_desc(&cd);
    return err;
}

} // namespace

extern "C" {

static int pc_clock_adjtime(const clockid_t id, struct timex *tx)
{
    return with_clock(id, true, [tx](struct posix_clock *clk) {
        return clk->ops.clock_adjtime ? clk->ops.clock_adjtime(clk, tx) : -EOPNOTSUPP;
    });
}

static int pc_clock_gettime(const clockid_t id, struct timespec *ts)
{
    return with_clock(id, false, [ts](struct posix_clock *clk) {
        return clk->ops.clock_gettime ? clk->ops.clock_gettime(clk, ts) : -EOPNOTSUPP;
    });
}

static int pc_clock_getres(const clockid_t id, struct timespec *ts)
{
    return with_clock(id, false, [ts](struct posix_clock *clk) {
        return clk->ops.clock_getres ? clk->ops.clock_getres(clk, ts) : -EOPNOTSUPP;
    });
}

static int pc_clock_settime(const clockid_t id, const struct timespec *ts)
{
    return with_clock(id, true, [ts](struct posix_clock *clk) {
        return clk->ops.clock_settime ? clk->ops.clock_settime(clk, ts) : -EOPNOTSUPP;
    });
}

static int pc_timer_create(struct k_itimer *kit)
{
    return with_clock(kit->it_clock, false, [kit](struct posix_clock *clk) {
        return clk->ops.timer_create ? clk->ops.timer_create(clk, kit) : -EOPNOTSUPP;
    });
}

static int pc_timer_delete(struct k_itimer *kit)
{
    return with_clock(kit->it_clock, false, [kit](struct posix_clock *clk) {
        return clk->ops.timer_delete ? clk->ops.timer_delete(clk, kit) : -EOPNOTSUPP;
    });
}

// Nothing is reported for a clock that is gone.
static void pc_timer_gettime(struct k_itimer *kit, struct itimerspec *ts)
{
    with_clock(kit->it_clock, false, [kit, ts](struct posix_clock *clk) {
        if (clk->ops.timer_gettime)
            clk->ops.timer_gettime(clk, kit, ts);
        return 0;
    });
}

static int pc_timer_settime(struct k_itimer *kit, int flags, struct itimerspec *ts,
                            struct itimerspec *old)
{
    return with_clock(kit->it_clock, false, [=](struct posix_clock *clk) {
        return clk->ops.timer_settime ? clk->ops.timer_settime(clk, kit, flags, ts, old)
                                      : -EOPNOTSUPP;
    });
}

struct k_clock clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
    .timer_create = pc_timer_create,
    .timer_set = pc_timer_settime,
    .timer_del = pc_timer_delete,
    .timer_get = pc_timer_gettime,
};

} // extern "C"
