// In-kernel tests of clocks behind character devices: a test driver's clock
// opened as a device file answers the clock calls on its descriptor id,
// write access guards setting, other descriptors are refused, and after the
// driver unregisters it the open files get -ENODEV while the driver's
// release waits for the last close.
#include <tovra/ktest.h>
#include <tovra/posix-clock.h>
#include <tovra/posix-timers.h>
#include <tovra/cdev.h>
#include <tovra/errno.h>
#include <tovra/fdtable.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/namei.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/timex.h>
#include <uapi/tovra/fcntl.h>

namespace {

constexpr char NODE[] = "/ktest-pclock";

struct test_clock {
    struct posix_clock pc;
    struct timespec now;
    int released;       // the clock's release (last reference)
    int closes;         // the driver's per-file release
};

int tc_gettime(struct posix_clock *pc, struct timespec *ts)
{
    *ts = container_of(pc, struct test_clock, pc)->now;
    return 0;
}

int tc_settime(struct posix_clock *pc, const struct timespec *ts)
{
    container_of(pc, struct test_clock, pc)->now = *ts;
    return 0;
}

int tc_release(struct posix_clock *pc)
{
    container_of(pc, struct test_clock, pc)->closes++;
    return 0;
}

void tc_gone(struct posix_clock *pc)
{
    container_of(pc, struct test_clock, pc)->released++;
}

int make_node(dev_t devt)
{
    struct path parent;
    struct dentry *d = kern_path_create(AT_FDCWD, NODE, &parent, 0);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    int err = vfs_mknod(parent.dentry->d_inode, d, S_IFCHR | 0600, devt);
    done_path_create(&parent, d);
    return err;
}

void remove_node()
{
    struct path parent;
    struct dentry *d = kern_path_locked(NODE, &parent);
    if (IS_ERR(d))
        return;
    if (d->d_inode)
        vfs_unlink(parent.dentry->d_inode, d, nullptr);
    dput(d);
    mutex_unlock(&parent.dentry->d_inode->i_mutex);
    path_put(&parent);
}

// A descriptor of the node, or a negative error.
int open_fd(const char *name, int flags)
{
    struct file *f = filp_open(name, flags, 0);
    if (IS_ERR(f))
        return (int)PTR_ERR(f);
    int fd = get_unused_fd_flags(0);
    if (fd < 0) {
        fput(f);
        return fd;
    }
    fd_install((unsigned int)fd, f);
    return fd;
}

constexpr clockid_t fd_clock(int fd) { return (clockid_t)((~(unsigned int)fd << 3) | CLOCKFD); }

int clock_get(clockid_t id, struct timespec *ts)
{
    struct k_clock *kc = clockid_to_kclock(id);
    return kc ? kc->clock_get(id, ts) : -EINVAL;
}

int clock_set(clockid_t id, const struct timespec *ts)
{
    struct k_clock *kc = clockid_to_kclock(id);
    return kc && kc->clock_set ? kc->clock_set(id, ts) : -EINVAL;
}

} // namespace

KTEST(posix_clock, calls_reach_the_driver_through_descriptors)
{
    static test_clock tc;
    tc = {};
    tc.now = { 1234, 5678 };
    tc.pc.ops.clock_gettime = tc_gettime;
    tc.pc.ops.clock_settime = tc_settime;
    tc.pc.ops.release = tc_release;
    tc.pc.release = tc_gone;
    dev_t devt;
    KASSERT(alloc_chrdev_region(&devt, 0, 1, "ktest-pclock") == 0);
    KASSERT(posix_clock_register(&tc.pc, devt) == 0);
    KASSERT(make_node(devt) == 0);
    int ro = open_fd(NODE, O_RDONLY), rw = open_fd(NODE, O_RDWR), dir = open_fd("/", O_RDONLY);
    KASSERT(ro >= 0 && rw >= 0 && dir >= 0, "%d %d %d", ro, rw, dir);

    struct timespec ts = {};
    KEXPECT_EQ(clock_get(fd_clock(ro), &ts), 0);
    KEXPECT(ts.tv_sec == 1234 && ts.tv_nsec == 5678, "%ld.%09ld", (long)ts.tv_sec, ts.tv_nsec);
    struct timespec set = { 99, 1 };
    KEXPECT_EQ(clock_set(fd_clock(ro), &set), -EACCES, "a read-only file cannot set it");
    KEXPECT_EQ(clock_set(fd_clock(rw), &set), 0);
    KEXPECT_EQ(tc.now.tv_sec, 99);
    struct k_clock *kc = clockid_to_kclock(fd_clock(rw));
    KASSERT(kc);
    struct timex tx = {};
    KEXPECT_EQ(kc->clock_adj(fd_clock(rw), &tx), -EOPNOTSUPP, "the driver has no adjtime");
    KEXPECT_EQ(kc->clock_adj(fd_clock(ro), &tx), -EACCES);
    KEXPECT_EQ(kc->clock_getres(fd_clock(rw), &ts), -EOPNOTSUPP);
    KEXPECT(!kc->nsleep, "no sleeping on such a clock");
    KEXPECT_EQ(clock_get(fd_clock(dir), &ts), -EINVAL, "a directory is no clock");
    KEXPECT_EQ(clock_get(fd_clock(1000), &ts), -EINVAL, "no such descriptor");

    struct file *f = fget((unsigned int)rw);
    KASSERT(f);
    KEXPECT_EQ(f->f_op->unlocked_ioctl(f, 1, 0), -ENOTTY);

    // The driver goes; its files stay open.
    posix_clock_unregister(&tc.pc);
    KEXPECT_EQ(tc.released, 0, "files still hold it");
    KEXPECT_EQ(clock_get(fd_clock(ro), &ts), -ENODEV);
    KEXPECT_EQ(f->f_op->unlocked_ioctl(f, 1, 0), -ENODEV);
    KEXPECT_EQ(f->f_op->poll(f, nullptr), (unsigned int)-ENODEV);
    fput(f);
    // This thread's last references go through the delayed list.
    __close_fd(current->files, (unsigned int)ro);
    flush_delayed_fput();
    KEXPECT_EQ(tc.closes, 1);
    KEXPECT_EQ(tc.released, 0);
    __close_fd(current->files, (unsigned int)rw);
    flush_delayed_fput();
    KEXPECT_EQ(tc.closes, 2);
    KEXPECT_EQ(tc.released, 1, "the last close releases it");
    __close_fd(current->files, (unsigned int)dir);
    flush_delayed_fput();
    remove_node();
    unregister_chrdev_region(devt, 1);
}

namespace {

int scrubbed;

// A driver frees its record when the clock lets go: zeroing it here makes any
// later use of it by the clock or its device trip a warning.
void tc_free(struct posix_clock *pc)
{
    memset(pc, 0, sizeof *pc);
    scrubbed++;
}

} // namespace

// The record is given back only when nothing uses it, whether a file was
// still open when the driver unregistered the clock or not.
KTEST(posix_clock, record_freed_after_its_last_use)
{
    static test_clock tc;
    static constexpr bool open_at_unregister[] = { false, true };
    for (bool file_open : open_at_unregister) {
        tc = {};
        tc.pc.ops.clock_gettime = tc_gettime;
        tc.pc.release = tc_free;
        scrubbed = 0;
        dev_t devt;
        KASSERT(alloc_chrdev_region(&devt, 0, 1, "ktest-pclock") == 0);
        KASSERT(posix_clock_register(&tc.pc, devt) == 0);
        KASSERT(make_node(devt) == 0);
        int fd = open_fd(NODE, O_RDONLY);
        KASSERT(fd >= 0, "%d", fd);
        if (!file_open) {
            __close_fd(current->files, (unsigned int)fd);
            flush_delayed_fput();
        }
        posix_clock_unregister(&tc.pc);
        KEXPECT_EQ(scrubbed, file_open ? 0 : 1, "open file %d", file_open);
        if (file_open) {
            struct timespec ts;
            KEXPECT_EQ(clock_get(fd_clock(fd), &ts), -ENODEV);
            __close_fd(current->files, (unsigned int)fd);
            flush_delayed_fput();
            KEXPECT_EQ(scrubbed, 1, "the last close frees it");
        }
        remove_node();
        unregister_chrdev_region(devt, 1);
    }
}
