// Terminal core over a small loopback driver: registration and device
// numbers, class devices and their names, the life of a terminal from the
// first open to the single release, write chunking, the ioctl dispatcher's
// order and errors, inserted input and the session id against the flip work
// and the control lock, breaks, and open/close races on several CPUs.
#include <tovra/ktest.h>
#include <tovra/tty.h>
#include <tovra/tty_flip.h>
#include <tovra/tty_ldisc.h>
#include <tovra/poll.h>
#include <tovra/atomic.h>
#include <tovra/completion.h>
#include <tovra/console.h>
#include <tovra/device.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/jiffies.h>
#include <tovra/kdev_t.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/pid.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/syscalls.h>
#include <tovra/uaccess.h>
#include <tovra/workqueue.h>
#include <tovra/ktest_fs.h>
#include <uapi/tovra/fcntl.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/serial.h>
#include <uapi/tovra/stat.h>

namespace {

using ktest_fs::kernel_ds;

constexpr int lb_lines = 4;
constexpr unsigned int lb_private_cmd = 0x54F0;
// A discipline of the tests' own: what reaches a discipline is seen there.
constexpr int KT_DISC = 25;

// What the loopback driver saw.
struct lb_state {
    atomic_t installs, opens, closes, shutdowns, cleanups;
    unsigned int open_flags;    // the file's flags in the last open
    int chunks[16];
    int nchunks;
    bool signal_on_first_write;
    unsigned int last_driver_ioctl, last_ldisc_ioctl;
    char rx[8];
    int nrx;
    unsigned int mset, mclear;
    int breaks[4];
    unsigned long break_at[4];
    int nbreaks;
    atomic_t hangups;
    // A gate in the discipline's receive_buf for a flip-delivered 'F'.
    bool rx_gate;
    struct completion rx_entered, rx_release;
    atomic_t rx_inside;
    bool rx_overlap;
};

lb_state lb;
struct tty_port lb_ports[lb_lines];
struct tty_driver *lb_driver;

int lb_install(struct tty_driver *driver, struct tty_struct *tty)
{
    atomic_inc(&lb.installs);
    return tty_port_install(&lb_ports[tty->index], driver, tty);
}

int lb_open(struct tty_struct *tty, struct file *filp)
{
    lb.open_flags = filp->f_flags;
    atomic_inc(&lb.opens);
    return 0;
}

void lb_close(struct tty_struct *, struct file *)
{
    atomic_inc(&lb.closes);
}

void lb_shutdown(struct tty_struct *)
{
    atomic_inc(&lb.shutdowns);
}

void lb_cleanup(struct tty_struct *)
{
    atomic_inc(&lb.cleanups);
}

void lb_hangup(struct tty_struct *)
{
    atomic_inc(&lb.hangups);
}

int lb_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    return count;
}

ssize_t kt_read(struct tty_struct *, struct file *, user_ptr<unsigned char>, size_t)
{
    return 0;
}

ssize_t kt_write(struct tty_struct *, struct file *, const unsigned char *, size_t nr)
{
    if (lb.nchunks < (int)ARRAY_SIZE(lb.chunks))
        lb.chunks[lb.nchunks++] = (int)nr;
    if (lb.signal_on_first_write) {
        lb.signal_on_first_write = false;
        set_thread_flag(TIF_SIGPENDING);
    }
    return (ssize_t)nr;
}

int kt_ioctl(struct tty_struct *, struct file *, unsigned int cmd, unsigned long)
{
    lb.last_ldisc_ioctl = cmd;
    return -ENOIOCTLCMD;
}

unsigned int kt_poll(struct tty_struct *, struct file *, struct poll_table_struct *)
{
    return POLLOUT | POLLWRNORM;
}

void kt_receive_buf(struct tty_struct *, const unsigned char *cp, char *fp, int count)
{
    if (atomic_inc_return(&lb.rx_inside) > 1)
        lb.rx_overlap = true;
    if (lb.rx_gate && count && cp[0] == 'F') {
        complete(&lb.rx_entered);
        wait_for_completion(&lb.rx_release);
    }
    for (int i = 0; i < count && lb.nrx < (int)sizeof(lb.rx); i++)
        lb.rx[lb.nrx++] = (char)cp[i];
    atomic_dec(&lb.rx_inside);
}

struct tty_ldisc_ops kt_ldisc_ops = {
    .magic = TTY_LDISC_MAGIC,
    .name = "ktest_core",
    .read = kt_read,
    .write = kt_write,
    .ioctl = kt_ioctl,
    .poll = kt_poll,
    .receive_buf = kt_receive_buf,
};

int lb_write_room(struct tty_struct *)
{
    return 65536;
}

int lb_chars_in_buffer(struct tty_struct *)
{
    return 0;
}

int lb_ioctl(struct tty_struct *, unsigned int cmd, unsigned long)
{
    lb.last_driver_ioctl = cmd;
    return cmd == lb_private_cmd ? 42 : -ENOIOCTLCMD;
}

int lb_tiocmget(struct tty_struct *)
{
    return TIOCM_DTR | TIOCM_CTS;
}

int lb_tiocmset(struct tty_struct *, unsigned int set, unsigned int clear)
{
    lb.mset = set;
    lb.mclear = clear;
    return 0;
}

int lb_break_ctl(struct tty_struct *, int state)
{
    if (lb.nbreaks < (int)ARRAY_SIZE(lb.breaks)) {
        lb.break_at[lb.nbreaks] = jiffies;
        lb.breaks[lb.nbreaks++] = state;
    }
    return 0;
}

int lb_get_icount(struct tty_struct *, struct serial_icounter_struct *ic)
{
    ic->rx = 7;
    ic->brk = 3;
    return 0;
}

const struct tty_operations lb_ops = {
    .install = lb_install,
    .open = lb_open,
    .close = lb_close,
    .shutdown = lb_shutdown,
    .cleanup = lb_cleanup,
    .write = lb_write,
    .write_room = lb_write_room,
    .chars_in_buffer = lb_chars_in_buffer,
    .ioctl = lb_ioctl,
    .hangup = lb_hangup,
    .break_ctl = lb_break_ctl,
    .tiocmget = lb_tiocmget,
    .tiocmset = lb_tiocmset,
    .get_icount = lb_get_icount,
};

int match_devt(struct device *dev, const void *data)
{
    return dev->devt == *(const dev_t *)data;
}

// The class device of a number, referenced, or null.
struct device *class_dev(dev_t devt)
{
    return class_find_device(tty_class, nullptr, &devt, match_devt);
}

bool has_class_dev(dev_t devt, const char *name)
{
    struct device *d = class_dev(devt);
    if (!d)
        return false;
    bool ok = !name || !strcmp(dev_name(d), name);
    put_device(d);
    return ok;
}

// Lets every release of a closed file and terminal run.
void settle()
{
    flush_delayed_fput();
    flush_scheduled_work();
}

int lb_make_nodes();
void lb_unregister();

int lb_register(unsigned long flags)
{
    // A case that stopped early left its driver behind.
    if (lb_driver)
        lb_unregister();
    memset(&lb, 0, sizeof(lb));
    tty_register_ldisc(KT_DISC, &kt_ldisc_ops);
    struct tty_driver *d = tty_alloc_driver(lb_lines, flags);
    if (IS_ERR(d))
        return (int)PTR_ERR(d);
    d->driver_name = "ktest_loop";
    d->name = "kttyl";
    d->major = 0;
    d->minor_start = 10;
    d->type = TTY_DRIVER_TYPE_SERIAL;
    d->subtype = SERIAL_TYPE_NORMAL;
    d->init_termios = tty_std_termios;
    tty_set_operations(d, &lb_ops);
    for (int i = 0; i < lb_lines; i++) {
        tty_port_init(&lb_ports[i]);
        tty_port_link_device(&lb_ports[i], d, i);
    }
    int err = tty_register_driver(d);
    if (err) {
        put_tty_driver(d);
        return err;
    }
    lb_driver = d;
    return lb_make_nodes();
}

void lb_unregister()
{
    settle();
    tty_unregister_driver(lb_driver);
    put_tty_driver(lb_driver);
    lb_driver = nullptr;
    for (int i = 0; i < lb_lines; i++)
        tty_port_destroy(&lb_ports[i]);
    tty_unregister_ldisc(KT_DISC);
}

void lb_path(int line, char *path, size_t n)
{
    snprintf(path, n, "/ktty-loop%d", line);
}

// Nodes for the lines in the root file system.
int lb_make_nodes()
{
    kernel_ds ds;
    for (int line = 0; line < lb_lines; line++) {
        char path[32];
        lb_path(line, path, sizeof(path));
        dev_t devt = MKDEV(lb_driver->major, lb_driver->minor_start) + line;
        sys_unlink(as_user_ptr((const char *)path));
        long r = sys_mknod(as_user_ptr((const char *)path), S_IFCHR | 0600,
                           new_encode_dev(devt));
        if (r < 0)
            return (int)r;
    }
    return 0;
}

struct file *lb_open_line(int line, int flags = O_RDWR | O_NOCTTY)
{
    char path[32];
    lb_path(line, path, sizeof(path));
    return filp_open(path, flags, 0);
}

long do_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
    return f->f_op->unlocked_ioctl(f, cmd, arg);
}

long kioctl(struct file *f, unsigned int cmd, void *arg)
{
    kernel_ds ds;
    return do_ioctl(f, cmd, (unsigned long)arg);
}

ssize_t kwrite(struct file *f, const void *buf, size_t n)
{
    kernel_ds ds;
    loff_t pos = 0;
    return vfs_write(f, as_user_ptr((const char *)buf), n, &pos);
}

// Switches the file's line to the tests' discipline.
long use_test_disc(struct file *f)
{
    int d = KT_DISC;
    return kioctl(f, TIOCSETD, &d);
}

} // namespace

KTEST(tty_core, driver_allocation_and_names)
{
    struct {
        unsigned int lines;
        unsigned long flags;
        long err;
    } const cases[] = {
        { 0, 0, -EINVAL },
        { 2, TTY_DRIVER_UNNUMBERED_NODE, -EINVAL },
        { 1, TTY_DRIVER_UNNUMBERED_NODE, 0 },
        { 3, TTY_DRIVER_DEVPTS_MEM | TTY_DRIVER_DYNAMIC_ALLOC, 0 },
    };
    for (auto &c : cases) {
        struct tty_driver *d = tty_alloc_driver(c.lines, c.flags);
        if (c.err) {
            KEXPECT_EQ(PTR_ERR(d), c.err, "lines %u flags %#lx", c.lines, c.flags);
            continue;
        }
        KASSERT(!IS_ERR(d));
        KEXPECT_EQ(d->magic, TTY_DRIVER_MAGIC);
        KEXPECT_EQ(kref_read(&d->kref), 1u);
        KEXPECT_EQ(!!d->ttys, !(c.flags & TTY_DRIVER_DEVPTS_MEM));
        KEXPECT_EQ(!!d->ports, !(c.flags & TTY_DRIVER_DYNAMIC_ALLOC));
        put_tty_driver(d);
    }

    char name[TTY_NAME_LEN];
    struct tty_driver *d = tty_alloc_driver(64, 0);
    KASSERT(!IS_ERR(d));
    d->name = "ttyQ";
    d->name_base = 3;
    KEXPECT_EQ(tty_line_name(d, 5, name), 5);
    KEXPECT(!strcmp(name, "ttyQ8"), "%s", name);
    put_tty_driver(d);

    d = tty_alloc_driver(1, TTY_DRIVER_UNNUMBERED_NODE);
    KASSERT(!IS_ERR(d));
    d->name = "kttysolo";
    KEXPECT_EQ(tty_line_name(d, 0, name), 8);
    KEXPECT(!strcmp(name, "kttysolo"), "%s", name);
    put_tty_driver(d);

    struct tty_struct *none = nullptr;
    KEXPECT(!strcmp(tty_name(none, name), "NULL tty"));
}

KTEST(tty_core, registration_numbers_and_class_devices)
{
    KASSERT(lb_register(0) == 0);
    int major = lb_driver->major;
    KEXPECT(major != 0, "a dynamic major was given");
    KEXPECT_EQ(lb_driver->minor_start, 10);
    KEXPECT(lb_driver->flags & TTY_DRIVER_INSTALLED);
    for (int i = 0; i < lb_lines; i++) {
        char name[16];
        snprintf(name, sizeof(name), "kttyl%d", i);
        KEXPECT(has_class_dev(MKDEV(major, 10 + i), name), "line %d", i);
    }

    // Numbers map back to the driver and line.
    int index = -1;
    struct tty_driver *found;
    {
        mutex_guard g(&tty_mutex);
        found = get_tty_driver(MKDEV(major, 12), &index);
    }
    KEXPECT(found == lb_driver);
    KEXPECT_EQ(index, 2);
    if (found)
        put_tty_driver(found);
    {
        mutex_guard g(&tty_mutex);
        found = get_tty_driver(MKDEV(major, 10 + lb_lines), &index);
    }
    KEXPECT(found == nullptr, "one past the last line");

    struct device *bad = tty_register_device(lb_driver, lb_lines, nullptr);
    KEXPECT_EQ(PTR_ERR(bad), -EINVAL);

    lb_unregister();
    KEXPECT(!has_class_dev(MKDEV(major, 10), nullptr), "devices go with the last reference");
    {
        mutex_guard g(&tty_mutex);
        found = get_tty_driver(MKDEV(major, 10), &index);
    }
    KEXPECT(found == nullptr);
}

KTEST(tty_core, dynamic_devices_and_pty_names)
{
    // No devices at registration; the driver names its own lines.
    struct tty_driver *d = tty_alloc_driver(64, TTY_DRIVER_DYNAMIC_DEV);
    KASSERT(!IS_ERR(d));
    d->name = "ktp";
    d->driver_name = "ktest_pty";
    d->type = TTY_DRIVER_TYPE_PTY;
    d->subtype = PTY_TYPE_MASTER;
    tty_set_operations(d, &lb_ops);
    KASSERT(tty_register_driver(d) == 0);
    dev_t base = MKDEV(d->major, d->minor_start);
    KEXPECT(!has_class_dev(base, nullptr));

    struct device *dev = tty_register_device(d, 0x3f, nullptr);
    KEXPECT(!IS_ERR(dev));
    KEXPECT(has_class_dev(base + 0x3f, "ktpsf"));
    tty_unregister_device(d, 0x3f);
    d->subtype = PTY_TYPE_SLAVE;
    dev = tty_register_device(d, 0x3f, nullptr);
    KEXPECT(!IS_ERR(dev));
    KEXPECT(has_class_dev(base + 0x3f, "ttysf"));
    tty_unregister_device(d, 0x3f);
    KEXPECT(!has_class_dev(base + 0x3f, nullptr));
    tty_unregister_driver(d);
    put_tty_driver(d);

    // One character device for the whole range; lines have none of their own.
    d = tty_alloc_driver(8, TTY_DRIVER_DYNAMIC_ALLOC);
    KASSERT(!IS_ERR(d));
    d->name = "ktd";
    tty_set_operations(d, &lb_ops);
    KASSERT(tty_register_driver(d) == 0);
    KEXPECT_EQ(d->cdevs[0]->count, 8u);
    KEXPECT(has_class_dev(MKDEV(d->major, d->minor_start) + 7, "ktd7"));
    tty_unregister_driver(d);
    put_tty_driver(d);
}

// A file opened before its line was unregistered and registered again
// holds the old character device; its last close must leave the new one
// (and the node bound to the old one) fit for the next open.
KTEST(tty_core, line_registered_again_under_an_open_file)
{
    KASSERT(lb_register(0) == 0);
    struct file *old_file = lb_open_line(1);
    KASSERT(!IS_ERR(old_file), "%ld", PTR_ERR(old_file));
    tty_unregister_device(lb_driver, 1);
    KEXPECT(!IS_ERR(tty_register_device(lb_driver, 1, nullptr)));
    filp_close(old_file, nullptr);
    settle();

    struct file *f = lb_open_line(1);
    KEXPECT(!IS_ERR(f), "open after the old file closed: %ld", PTR_ERR(f));
    if (!IS_ERR(f))
        filp_close(f, nullptr);
    lb_unregister();
}

KTEST(tty_core, node_modes)
{
    struct device fake = {};
    umode_t mode;
    struct {
        dev_t devt;
        umode_t want;
    } const cases[] = {
        { MKDEV(TTYAUX_MAJOR, 0), 0666 },
        { MKDEV(TTYAUX_MAJOR, 1), 0600 },
        { MKDEV(TTYAUX_MAJOR, 2), 0666 },
        { MKDEV(TTY_MAJOR, 64), 0600 },
    };
    for (auto &c : cases) {
        fake.devt = c.devt;
        mode = 0600;
        KEXPECT(tty_devnode(&fake, &mode) == nullptr);
        KEXPECT_EQ(mode, c.want, "%u:%u", MAJOR(c.devt), MINOR(c.devt));
    }
    KEXPECT(has_class_dev(MKDEV(TTYAUX_MAJOR, 0), "tty"));
}

KTEST(tty_core, terminal_released_exactly_once_and_termios_kept)
{
    KASSERT(lb_register(0) == 0);
    struct file *a = lb_open_line(1);
    KASSERT(!IS_ERR(a), "%ld", PTR_ERR(a));
    struct file *b = lb_open_line(1);
    KASSERT(!IS_ERR(b));
    struct tty_struct *tty = file_tty(a);
    KEXPECT(tty == file_tty(b), "one terminal per line");
    KEXPECT_EQ(tty->count, 2);
    KEXPECT_EQ(tty->magic, TTY_MAGIC);
    KEXPECT(lb_driver->ttys[1] == tty);
    KEXPECT(!strcmp(tty->name, "kttyl1"));
    KEXPECT(tty->dev && tty->dev->devt == tty_devnum(tty));
    KEXPECT_EQ(check_tty_count(tty, "ktest"), 0);
    KEXPECT_EQ(atomic_read(&lb.installs), 1);
    KEXPECT_EQ(atomic_read(&lb.opens), 2);

    down_write(&tty->termios_rwsem);
    tty->termios.c_cflag |= CSTOPB;
    up_write(&tty->termios_rwsem);

    filp_close(a, nullptr);
    settle();
    KEXPECT_EQ(atomic_read(&lb.cleanups), 0, "a file is still open");
    filp_close(b, nullptr);
    settle();
    KEXPECT_EQ(atomic_read(&lb.shutdowns), 1);
    KEXPECT_EQ(atomic_read(&lb.cleanups), 1);
    KEXPECT(lb_driver->ttys[1] == nullptr);

    a = lb_open_line(1);
    KASSERT(!IS_ERR(a));
    KEXPECT(file_tty(a)->termios.c_cflag & CSTOPB, "the saved termios comes back");
    KEXPECT_EQ(atomic_read(&lb.installs), 2);
    filp_close(a, nullptr);
    settle();
    KEXPECT_EQ(atomic_read(&lb.cleanups), 2);
    lb_unregister();

    // A driver that resets its lines starts from init_termios every time.
    KASSERT(lb_register(TTY_DRIVER_RESET_TERMIOS) == 0);
    a = lb_open_line(0);
    KASSERT(!IS_ERR(a));
    file_tty(a)->termios.c_cflag |= CSTOPB;
    filp_close(a, nullptr);
    settle();
    a = lb_open_line(0);
    KASSERT(!IS_ERR(a));
    KEXPECT(!(file_tty(a)->termios.c_cflag & CSTOPB));
    filp_close(a, nullptr);
    lb_unregister();
}

KTEST(tty_core, writes_reach_the_discipline_in_chunks)
{
    KASSERT(lb_register(0) == 0);
    struct file *f = lb_open_line(0);
    KASSERT(!IS_ERR(f));
    KASSERT(use_test_disc(f) == 0);
    struct tty_struct *tty = file_tty(f);
    auto *buf = (char *)kmalloc(70000, GFP_KERNEL);
    KASSERT(buf);
    memset(buf, 'x', 70000);

    KEXPECT_EQ(kwrite(f, buf, 10), 10);
    KEXPECT_EQ(tty->write_cnt, TTY_WRITE_BUF_MIN, "small writes get the minimum buffer");

    lb.nchunks = 0;
    KEXPECT_EQ(kwrite(f, buf, 5000), 5000);
    KEXPECT_EQ(lb.nchunks, 3);
    KEXPECT_EQ(lb.chunks[0], 2048);
    KEXPECT_EQ(lb.chunks[1], 2048);
    KEXPECT_EQ(lb.chunks[2], 904);

    // A signal after the first chunk: the bytes written so far count.
    lb.nchunks = 0;
    lb.signal_on_first_write = true;
    KEXPECT_EQ(kwrite(f, buf, 5000), 2048);
    clear_thread_flag(TIF_SIGPENDING);
    KEXPECT_EQ(lb.nchunks, 1);

    lb.nchunks = 0;
    set_bit(TTY_NO_WRITE_SPLIT, &tty->flags);
    KEXPECT_EQ(kwrite(f, buf, 70000), 70000);
    KEXPECT_EQ(lb.nchunks, 2);
    KEXPECT_EQ(lb.chunks[0], 65536);
    KEXPECT_EQ(lb.chunks[1], 70000 - 65536);
    clear_bit(TTY_NO_WRITE_SPLIT, &tty->flags);

    // A bad buffer writes nothing.
    loff_t pos = 0;
    KEXPECT_EQ(vfs_write(f, user_ptr<const char>(0x10), 8, &pos), -EFAULT);

    // A line with an I/O error refuses both directions before the discipline.
    set_bit(TTY_IO_ERROR, &tty->flags);
    KEXPECT_EQ(kwrite(f, buf, 1), -EIO);
    {
        kernel_ds ds;
        pos = 0;
        KEXPECT_EQ(vfs_read(f, as_user_ptr(buf), 1, &pos), -EIO);
    }
    clear_bit(TTY_IO_ERROR, &tty->flags);

    kfree(buf);
    filp_close(f, nullptr);
    lb_unregister();
}

KTEST(tty_core, ioctl_dispatch_order_and_errors)
{
    KASSERT(lb_register(0) == 0);
    struct file *f = lb_open_line(2);
    KASSERT(!IS_ERR(f));
    struct tty_struct *tty = file_tty(f);
    KASSERT(use_test_disc(f) == 0);
    int disc = -1;
    KEXPECT_EQ(kioctl(f, TIOCGETD, &disc), 0);
    KEXPECT_EQ(disc, KT_DISC);

    // The driver first, then the discipline, then nobody.
    KEXPECT_EQ(do_ioctl(f, lb_private_cmd, 0), 42);
    KEXPECT_EQ(lb.last_driver_ioctl, lb_private_cmd);
    KEXPECT_EQ(lb.last_ldisc_ioctl, 0u, "the driver answered");
    KEXPECT_EQ(do_ioctl(f, 0x54FE, 0), -ENOTTY);
    KEXPECT_EQ(lb.last_driver_ioctl, 0x54FEu);
    KEXPECT_EQ(lb.last_ldisc_ioctl, 0x54FEu);

    // Input inserted by a privileged caller reaches the discipline.
    char ch = 'k';
    KEXPECT_EQ(kioctl(f, TIOCSTI, &ch), 0);
    KEXPECT_EQ(lb.nrx, 1);
    KEXPECT_EQ(lb.rx[0], 'k');

    // Commands of the core never reach the driver.
    lb.last_driver_ioctl = lb.last_ldisc_ioctl = 0;
    struct winsize ws = { 24, 80, 0, 0 }, got = {};
    KEXPECT_EQ(kioctl(f, TIOCSWINSZ, &ws), 0);
    KEXPECT_EQ(kioctl(f, TIOCGWINSZ, &got), 0);
    KEXPECT(got.ws_row == 24 && got.ws_col == 80);
    int excl = -1;
    KEXPECT_EQ(kioctl(f, TIOCEXCL, nullptr), 0);
    KEXPECT_EQ(kioctl(f, TIOCGEXCL, &excl), 0);
    KEXPECT_EQ(excl, 1);
    KEXPECT_EQ(kioctl(f, TIOCNXCL, nullptr), 0);
    KEXPECT_EQ(kioctl(f, TIOCGEXCL, &excl), 0);
    KEXPECT_EQ(excl, 0);
    unsigned int devno = 0;
    KEXPECT_EQ(kioctl(f, TIOCGDEV, &devno), 0);
    KEXPECT_EQ(devno, new_encode_dev(tty_devnum(tty)));
    KEXPECT_EQ(lb.last_driver_ioctl, 0u);
    KEXPECT_EQ(lb.last_ldisc_ioctl, 0u);

    // Modem bits: only the five output lines pass.
    unsigned int bits = 0xFFFFFFFF;
    KEXPECT_EQ(kioctl(f, TIOCMBIS, &bits), 0);
    KEXPECT_EQ(lb.mset, 0xE006u);
    KEXPECT_EQ(lb.mclear, 0u);
    bits = TIOCM_DTR | 0x10000;
    KEXPECT_EQ(kioctl(f, TIOCMSET, &bits), 0);
    KEXPECT_EQ(lb.mset, (unsigned int)TIOCM_DTR);
    KEXPECT_EQ(lb.mclear, 0xE006u & ~(unsigned int)TIOCM_DTR);
    int mget = 0;
    KEXPECT_EQ(kioctl(f, TIOCMGET, &mget), 0);
    KEXPECT_EQ(mget, TIOCM_DTR | TIOCM_CTS);

    struct serial_icounter_struct ic;
    memset(&ic, 0xff, sizeof(ic));
    KEXPECT_EQ(kioctl(f, TIOCGICOUNT, &ic), 0);
    KEXPECT(ic.rx == 7 && ic.brk == 3 && ic.tx == 0 && ic.reserved[8] == 0);

    // Kernel addresses are bad user pointers.
    KEXPECT_EQ(do_ioctl(f, TIOCGWINSZ, (unsigned long)&got), -EFAULT);
    KEXPECT_EQ(do_ioctl(f, TIOCSWINSZ, (unsigned long)&ws), -EFAULT);
    KEXPECT_EQ(do_ioctl(f, TIOCMBIS, (unsigned long)&bits), -EFAULT);
    KEXPECT_EQ(do_ioctl(f, TIOCGICOUNT, (unsigned long)&ic), -EFAULT);
    KEXPECT_EQ(do_ioctl(f, TIOCGDEV, 0), -EFAULT);
    KEXPECT_EQ(do_ioctl(f, TIOCSTI, 0), -EFAULT);
    KEXPECT_EQ(do_ioctl(f, FIONBIO, 4), -EFAULT);

    // Not the caller's controlling terminal.
    pid_t pg;
    KEXPECT_EQ(kioctl(f, TIOCGPGRP, &pg), -ENOTTY);
    KEXPECT_EQ(kioctl(f, TIOCGSID, &pg), -ENOTTY);
    KEXPECT_EQ(kioctl(f, TIOCNOTTY, nullptr), -ENOTTY);

    int nb = 1;
    KEXPECT_EQ(kioctl(f, FIONBIO, &nb), 0);
    KEXPECT(f->f_flags & O_NONBLOCK);
    nb = 0;
    KEXPECT_EQ(kioctl(f, FIONBIO, &nb), 0);
    KEXPECT(!(f->f_flags & O_NONBLOCK));

    filp_close(f, nullptr);
    lb_unregister();
}

struct sti_ctl {
    struct file *f;
    long ret;
    atomic_t done;
};

int sti_thread(void *arg)
{
    auto *c = (sti_ctl *)arg;
    char ch = 'S';
    c->ret = kioctl(c->f, TIOCSTI, &ch);
    atomic_set(&c->done, 1);
    return 0;
}

// A discipline is fed by one caller at a time: a character inserted while
// the flip work is inside receive_buf waits for it to leave.
KTEST(tty_core, inserted_input_waits_for_the_flip_work)
{
    KASSERT(lb_register(0) == 0);
    struct file *f = lb_open_line(1);
    KASSERT(!IS_ERR(f));
    struct tty_struct *tty = file_tty(f);
    KASSERT(use_test_disc(f) == 0);
    init_completion(&lb.rx_entered);
    init_completion(&lb.rx_release);
    lb.rx_gate = true;
    tty->receive_room = 64;   // the tests' discipline sets no room itself
    tty_insert_flip_char(tty->port, 'F', TTY_NORMAL);
    tty_flip_buffer_push(tty->port);
    bool entered = wait_for_completion_timeout(&lb.rx_entered, 60 * HZ) != 0;

    sti_ctl c = { f, -1, ATOMIC_INIT(0) };
    struct task_struct *t = entered ? kthread_create(sti_thread, &c, "ktest-tiocsti")
                                    : (struct task_struct *)ERR_PTR(-EINVAL);
    if (!IS_ERR(t)) {
        get_task_struct(t);
        wake_up_process(t);
        // Either it went in beside the work or it queues for the port.
        locking_ktest::wait_until_blocked_on_or_done(t, &tty->port->buf.lock.lock, &c.done);
    }
    complete(&lb.rx_release);
    if (!IS_ERR(t)) {
        sleep_until_done(&c.done, 1, &c.done);
        put_task_struct(t);
    }
    flush_work(&tty->port->buf.work);
    KEXPECT(entered, "the flip work delivers");
    KEXPECT(!IS_ERR(t));
    KEXPECT_EQ(c.ret, 0L);
    KEXPECT(!lb.rx_overlap, "two callers inside receive_buf at once");
    KEXPECT(lb.nrx == 2 && lb.rx[0] == 'F' && lb.rx[1] == 'S');
    lb.rx_gate = false;
    filp_close(f, nullptr);
    lb_unregister();
}

struct sid_ctl {
    struct file *f;
    pid_t sid;
    long ret;
    atomic_t done;
};

int sid_thread(void *arg)
{
    auto *c = (sid_ctl *)arg;
    c->ret = kioctl(c->f, TIOCGSID, &c->sid);
    proc_clear_tty(current);
    atomic_set(&c->done, 1);
    return locking_ktest::wait_for_stop();
}

// The session id is read under the control lock that a hangup or the
// session's end clears it under, never beside them.
KTEST(tty_core, session_id_read_under_the_control_lock)
{
    KASSERT(lb_register(0) == 0);
    struct file *f = lb_open_line(1);
    KASSERT(!IS_ERR(f));
    struct tty_struct *tty = file_tty(f);

    sid_ctl c = { f, -1, -1, ATOMIC_INIT(0) };
    struct task_struct *t = locking_ktest::make_fifo_thread(sid_thread, &c, 10, "ktest-sid");
    bool waited = false;
    pid_t want = -1;
    if (!IS_ERR(t)) {
        // The thread's controlling terminal, its session the terminal's.
        spin_lock_irq(&t->sighand->siglock);
        __proc_set_tty(t, tty);
        spin_unlock_irq(&t->sighand->siglock);
        want = pid_nr(task_session(t));
        spin_lock(&tty->ctrl_lock);
        wake_up_process(t);
        locking_ktest::wait_until_blocked_on_or_done(t, &tty->ctrl_lock.lock, &c.done);
        waited = !atomic_read(&c.done);
        spin_unlock(&tty->ctrl_lock);
        yield_until(&c.done, 1);
        kthread_stop(t);
    }
    KEXPECT(!IS_ERR(t));
    KEXPECT(waited, "read the session beside the control lock");
    KEXPECT_EQ(c.ret, 0L);
    KEXPECT_EQ(c.sid, want);
    filp_close(f, nullptr);
    lb_unregister();
}

struct hangup_ctl {
    struct tty_struct *tty;
    atomic_t done;
};

// A driver's carrier loss: a hangup queued with the reference it took from
// the port, then that reference dropped, before any worker can run here.
int queue_hangup_then_put(void *arg)
{
    auto *c = (hangup_ctl *)arg;
    tty_hangup(c->tty);
    tty_kref_put(c->tty);
    atomic_set(&c->done, 1);
    return locking_ktest::wait_for_stop();
}

// A hangup queued just before the last reference goes still runs, and the
// terminal is released after it, once.
KTEST(tty_core, queued_hangup_keeps_its_terminal)
{
    KASSERT(lb_register(0) == 0);
    struct file *f = lb_open_line(3);
    KASSERT(!IS_ERR(f));
    hangup_ctl c = { tty_kref_get(file_tty(f)), ATOMIC_INIT(0) };
    filp_close(f, nullptr);
    settle();
    KEXPECT_EQ(atomic_read(&lb.cleanups), 0, "the driver's reference keeps it");

    // FIFO on this CPU: the system queue's worker here waits for it.
    struct task_struct *t = locking_ktest::make_fifo_thread(queue_hangup_then_put, &c, 10,
                                                            "ktest-hup");
    if (IS_ERR(t)) {
        tty_kref_put(c.tty);
    } else {
        wake_up_process(t);
        yield_until(&c.done, 1);
        kthread_stop(t);
    }
    settle();
    settle();
    KEXPECT(!IS_ERR(t));
    KEXPECT_EQ(atomic_read(&lb.hangups), 1, "the queued hangup ran");
    KEXPECT_EQ(atomic_read(&lb.cleanups), 1, "then the release, once");
    lb_unregister();
}

namespace {

void redirect_console_write(struct console *, const char *, unsigned int) {}

struct tty_driver *redirect_console_device(struct console *, int *index)
{
    *index = 2;
    return lb_driver;
}

} // namespace

// /dev/console and /dev/tty open another line: its driver's open never
// waits (for a carrier, say), and the file keeps the opener's own flags.
KTEST(tty_core, redirecting_opens_never_block_in_the_driver)
{
    KASSERT(lb_register(0) == 0);
    struct file *line = lb_open_line(2);
    KASSERT(!IS_ERR(line));
    KEXPECT(!(lb.open_flags & O_NONBLOCK), "a line's own node opens as asked");
    // Heads the list: the console device for the duration.
    static struct console con;
    con = {};
    strcpy(con.name, "kttyc");
    con.write = redirect_console_write;
    con.device = redirect_console_device;
    con.flags = CON_ENABLED | CON_CONSDEV;
    register_console(&con);
    // The caller's controlling terminal for /dev/tty.
    {
        spin_guard g(&current->sighand->siglock);
        __proc_set_tty(current, file_tty(line));
    }
    const struct {
        const char *node;
        dev_t devt;
    } cases[] = {
        { "/ktty-console", MKDEV(TTYAUX_MAJOR, 1) },
        { "/ktty-self", MKDEV(TTYAUX_MAJOR, 0) },
    };
    for (const auto &c : cases) {
        {
            kernel_ds ds;
            sys_unlink(as_user_ptr(c.node));
            KEXPECT_EQ(sys_mknod(as_user_ptr(c.node), S_IFCHR | 0600, new_encode_dev(c.devt)), 0);
        }
        int opens = atomic_read(&lb.opens);
        struct file *f = filp_open(c.node, O_RDWR | O_NOCTTY, 0);
        KEXPECT(!IS_ERR(f), "%s: %ld", c.node, PTR_ERR(f));
        if (IS_ERR(f))
            continue;
        KEXPECT(file_tty(f) == file_tty(line), "%s", c.node);
        KEXPECT_EQ(atomic_read(&lb.opens), opens + 1, "%s", c.node);
        KEXPECT(lb.open_flags & O_NONBLOCK, "%s: the driver's open may wait", c.node);
        KEXPECT(!(f->f_flags & O_NONBLOCK), "%s: the flag outlived the open", c.node);
        filp_close(f, nullptr);
        kernel_ds ds;
        sys_unlink(as_user_ptr(c.node));
    }
    proc_clear_tty(current);
    unregister_console(&con);
    filp_close(line, nullptr);
    lb_unregister();
}

KTEST(tty_core, breaks)
{
    KASSERT(lb_register(0) == 0);
    struct file *f = lb_open_line(3);
    KASSERT(!IS_ERR(f));

    struct {
        unsigned int cmd;
        unsigned long arg;
        int nbreaks;
        unsigned int min_ms;
    } const cases[] = {
        { TCSBRK, 1, 0, 0 },        // only drains
        { TCSBRK, 0, 2, 250 },
        { TCSBRKP, 3, 2, 300 },
        { TCSBRKP, 0, 2, 250 },
        { TIOCSBRK, 0, 1, 0 },
        { TIOCCBRK, 0, 1, 0 },
    };
    for (auto &c : cases) {
        lb.nbreaks = 0;
        KEXPECT_EQ(do_ioctl(f, c.cmd, c.arg), 0, "%#x %lu", c.cmd, c.arg);
        KEXPECT_EQ(lb.nbreaks, c.nbreaks, "%#x %lu", c.cmd, c.arg);
        if (c.nbreaks == 2) {
            KEXPECT(lb.breaks[0] == -1 && lb.breaks[1] == 0);
            // Generous: the sleep is at least the asked time, minus a tick.
            unsigned long ms = jiffies_to_msecs(lb.break_at[1] - lb.break_at[0]);
            KEXPECT(ms + 1000 / HZ >= c.min_ms, "%lu ms for %#x %lu", ms, c.cmd, c.arg);
        }
    }
    filp_close(f, nullptr);
    lb_unregister();
}

// A driver that times its breaks itself is told the length: tenths of a
// second that overflow the product give the longest break, never a short one.
KTEST(tty_core, hardware_breaks_are_told_their_length)
{
    KASSERT(lb_register(TTY_DRIVER_HARDWARE_BREAK) == 0);
    struct file *f = lb_open_line(3);
    KASSERT(!IS_ERR(f));
    struct {
        unsigned int cmd;
        unsigned long arg;
        int ms;
    } const cases[] = {
        { TCSBRK, 0, 250 },
        { TCSBRKP, 0, 250 },
        { TCSBRKP, 3, 300 },
        { TCSBRKP, INT_MAX / 100, INT_MAX / 100 * 100 },
        { TCSBRKP, INT_MAX / 100 + 1, INT_MAX },
        { TCSBRKP, 42949673, INT_MAX },         // the product wraps to 4
        { TCSBRKP, 0xffffffffUL, INT_MAX },     // -1 from a program
    };
    for (auto &c : cases) {
        lb.nbreaks = 0;
        KEXPECT_EQ(do_ioctl(f, c.cmd, c.arg), 0, "%#x %lu", c.cmd, c.arg);
        KEXPECT_EQ(lb.nbreaks, 1, "%#x %lu", c.cmd, c.arg);
        KEXPECT_EQ(lb.breaks[0], c.ms, "%#x %lu", c.cmd, c.arg);
    }
    filp_close(f, nullptr);
    lb_unregister();
}

namespace {

struct race_ctl {
    atomic_t done;
    atomic_t errors;
    struct completion finished;
};

int race_thread(void *arg)
{
    auto *rc = (race_ctl *)arg;
    static const char msg[] = "0123456789";
    for (int i = 0; i < 150; i++) {
        struct file *f = lb_open_line(1 + (i & 1));
        if (IS_ERR(f)) {
            // A line whose last close is running refuses a new open.
            if (PTR_ERR(f) != -EIO)
                atomic_inc(&rc->errors);
            continue;
        }
        if (use_test_disc(f) != 0 || kwrite(f, msg, 10) != 10)
            atomic_inc(&rc->errors);
        filp_close(f, nullptr);
        if ((i & 15) == 0)
            flush_delayed_fput();
    }
    if (atomic_inc_return(&rc->done) == 4)
        complete(&rc->finished);
    return 0;
}

} // namespace

KTEST(tty_core, open_close_races)
{
    KASSERT(lb_register(0) == 0);
    race_ctl rc;
    atomic_set(&rc.done, 0);
    atomic_set(&rc.errors, 0);
    init_completion(&rc.finished);
    for (int i = 0; i < 4; i++) {
        struct task_struct *t = kthread_run(race_thread, &rc, "ktest-ttyrace%d", i);
        KASSERT(!IS_ERR(t));
    }
    KASSERT(wait_for_completion_timeout(&rc.finished, 120 * HZ) != 0, "threads hang");
    // A final put already running in a worker queues the terminal's release
    // after the flush began, which that flush does not wait for: flush again
    // until the releases catch up (the bound only guards against a hang).
    settle();
    for (int i = 0; i < 3000 && atomic_read(&lb.cleanups) != atomic_read(&lb.installs); i++) {
        msleep(10);
        settle();
    }
    KEXPECT_EQ(atomic_read(&rc.errors), 0);
    KEXPECT_EQ(atomic_read(&lb.cleanups), atomic_read(&lb.installs),
               "every terminal made is released once");
    KEXPECT_EQ(atomic_read(&lb.opens), atomic_read(&lb.closes));
    KEXPECT(lb_driver->ttys[1] == nullptr && lb_driver->ttys[2] == nullptr);
    lb_unregister();
}
