// Pseudo-terminals: pairs of terminals joined back to back. Every open of
// /dev/ptmx makes a fresh pair and returns its master; the slave is the
// devpts node named by the pair's index.
//
// Each end writes straight into the peer port's flip buffer; nothing is
// queued in the pair. The index goes back through the ptmx inode that
// numbered the pair once, on the master's last release, and only for a pair
// that was fully made; a pair torn down inside tty_init_dev leaves it to
// ptmx_open. The master's close hangs the slave up with its own lock given
// up first.
#include <tovra/tty.h>
#include <tovra/tty_flip.h>
#include <tovra/devpts_fs.h>
#include <tovra/kernel.h>
#include <tovra/bitops.h>
#include <tovra/cdev.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/fs.h>
#include <tovra/init.h>
#include <tovra/kdev_t.h>
#include <tovra/module.h>
#include <tovra/mutex.h>
#include <tovra/pid.h>
#include <tovra/printk.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/wait.h>
#include <uapi/tovra/ioctls.h>

// What a writer may hand over at once; the peer's flip buffer is the only queue.
#define PTY_WRITE_ROOM_MAX 8192

extern "C" {

struct tty_driver *ptm_driver;
struct tty_driver *pts_driver;
DEFINE_MUTEX(devpts_mutex);

extern "C" {
extern "C" { struct file_operations ptmx_fops; }
}
extern "C" {
extern "C" { struct cdev ptmx_cdev; }
}

static inline bool pty_is_master(const struct tty_struct *tty)
{
    return tty->driver->subtype == PTY_TYPE_MASTER;
}

static void pty_close(struct tty_struct *tty, struct file *filp)
{
    if (pty_is_master(tty)) {
        WARN_ON(tty->count > 1);
    } else {
        // Only the last user of the slave closes it; the master holds one count.
        if (test_bit(TTY_IO_ERROR, &tty->flags))
            return;
        if (tty->count > 2)
            return;
    }
    set_bit(TTY_IO_ERROR, &tty->flags);
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->write_wait);
    tty->packet = 0;
    struct tty_struct *link = tty->link;
    if (!link)
        return;
    set_bit(TTY_OTHER_CLOSED, &link->flags);
    wake_up_interruptible(&link->read_wait);
    wake_up_interruptible(&link->write_wait);
    if (pty_is_master(tty)) {
        set_bit(TTY_OTHER_CLOSED, &tty->flags);
        if (tty->driver == ptm_driver) {
            mutex_guard g(&devpts_mutex);
            if (link->driver_data)
                devpts_pty_kill(static_cast<struct inode *>(link->driver_data));
            // The node may be freed with its last reference: nobody may follow it.
            link->driver_data = nullptr;
        }
        // The hang-up takes the slave's lock; ours is given up meanwhile.
        tty_unlock(tty);
        tty_vhangup(link);
        tty_lock(tty);
    }
}

static void pty_unthrottle(struct tty_struct *tty)
{
    tty_wakeup(tty->link);
    set_bit(TTY_THROTTLED, &tty->flags);
}

// Hands the bytes to the peer's flip buffer; the peer's line discipline takes
// them in the delivery work, never here. A short count means the peer is full.
// Writers of this end are not one: echoes hold only the discipline's output
// lock, a flow-control character or kernel message only the writer lock.
// The peer port's lock makes them one producer for its buffer.
static int pty_write(struct tty_struct *tty, const unsigned char *buf, int c)
{
    struct tty_struct *to = tty->link;
    if (tty->stopped)
        return 0;
    if (c > 0) {
        unsigned long flags;
        spin_lock_irqsave(&to->port->lock, flags);
        c = tty_insert_flip_string_fixed_flag(to->port, buf, TTY_NORMAL, (size_t)c);
        if (c)
            tty_flip_buffer_push(to->port);
        spin_unlock_irqrestore(&to->port->lock, flags);
    }
    return c;
}

static int pty_write_room(struct tty_struct *tty)
{
    if (tty->stopped)
        return 0;
    int room = tty_buffer_space_avail(tty->link->port);
    return room < PTY_WRITE_ROOM_MAX ? room : PTY_WRITE_ROOM_MAX;
}

static int pty_chars_in_buffer(struct tty_struct *tty)
{
    return 0;
}

// Both ends always carry 8-bit characters, receiver on, no parity.
static void pty_set_termios(struct tty_struct *tty, struct ktermios *old_termios)
{
    tty->termios.c_cflag &= ~(CSIZE | PARENB);
    tty->termios.c_cflag |= (CS8 | CREAD);
}

static void pty_flush_buffer(struct tty_struct *tty)
{
    struct tty_struct *to = tty->link;
    if (!to || !to->packet)
        return;
    {
        spin_guard g(&tty->ctrl_lock);
        tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
    }
    wake_up_interruptible(&to->read_wait);
}

static int pty_resize(struct tty_struct *tty, struct winsize *ws)
{
    struct tty_struct *pty = tty->link;
    mutex_guard g(&tty->winsize_mutex);
    if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
        return 0;

    struct pid *pgrp, *rpgrp;
    {
        spin_guard cl(&tty->ctrl_lock);
        pgrp = get_pid(tty->pgrp);
    }
    {
        spin_guard cl(&pty->ctrl_lock);
        rpgrp = get_pid(pty->pgrp);
    }
    if (pgrp)
        kill_pgrp(pgrp, SIGWINCH, 1);
    if (rpgrp != pgrp && rpgrp)
        kill_pgrp(rpgrp, SIGWINCH, 1);
    put_pid(pgrp);
    put_pid(rpgrp);

    tty->winsize = *ws;
    pty->winsize = *ws;
    return 0;
}

static int pty_set_lock(struct tty_struct *tty, user_ptr<int> arg)
{
    int val;
    if (get_user(val, arg))
        return -EFAULT;
    if (val)
        set_bit(TTY_PTY_LOCK, &tty->flags);
    else
        clear_bit(TTY_PTY_LOCK, &tty->flags);
    return 0;
}

static int pty_get_lock(struct tty_struct *tty, user_ptr<int> arg)
{
    int locked = test_bit(TTY_PTY_LOCK, &tty->flags) ? 1 : 0;
    return put_user(locked, arg) ? -EFAULT : 0;
}

static int pty_set_pktmode(struct tty_struct *tty, user_ptr<int> arg)
{
    int pktmode;
    if (get_user(pktmode, arg))
        return -EFAULT;
    spin_guard g(&tty->ctrl_lock);
    if (pktmode) {
        // Switching on again keeps the events that are still pending.
        if (!tty->packet) {
            tty->link->ctrl_status = 0;
            tty->packet = 1;
        }
    } else {
        tty->packet = 0;
    }
    return 0;
}

static int pty_get_pktmode(struct tty_struct *tty, user_ptr<int> arg)
{
    int pktmode = tty->packet;
    return put_user(pktmode, arg) ? -EFAULT : 0;
}

// Signals the slave's foreground group as the kernel would. Numbers outside
// 1..64 are refused rather than handed on.
static int pty_signal(struct tty_struct *tty, int sig)
{
    if (sig <= 0 || !valid_signal((unsigned long)sig))
        return -EINVAL;
    if (!tty->link)
        return 0;
    struct pid *pgrp;
    {
        spin_guard g(&tty->link->ctrl_lock);
        pgrp = get_pid(tty->link->pgrp);
    }
    if (pgrp)
        kill_pgrp(pgrp, sig, 1);
    put_pid(pgrp);
    return 0;
}

static int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TIOCSPTLCK:
        return pty_set_lock(tty, user_ptr<int>(arg));
    case TIOCGPTLCK:
        return pty_get_lock(tty, user_ptr<int>(arg));
    case TIOCPKT:
        return pty_set_pktmode(tty, user_ptr<int>(arg));
    case TIOCGPKT:
        return pty_get_pktmode(tty, user_ptr<int>(arg));
    case TIOCGPTN:
        return put_user((unsigned int)tty->index, user_ptr<unsigned int>(arg)) ? -EFAULT : 0;
    case TIOCSIG:
        return pty_signal(tty, (int)arg);
    }
    return -ENOIOCTLCMD;
}

static int pty_open(struct tty_struct *tty, struct file *filp)
{
    if (!tty || !tty->link)
        return -ENODEV;
    if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || test_bit(TTY_PTY_LOCK, &tty->link->flags) ||
        (!pty_is_master(tty) && tty->link->count != 1)) {
        set_bit(TTY_IO_ERROR, &tty->flags);
        return -EIO;
    }
    clear_bit(TTY_IO_ERROR, &tty->flags);
    clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
    set_bit(TTY_THROTTLED, &tty->flags);
    return 0;
}

// Builds the pair around the end being opened (always the master here).
static int pty_common_install(struct tty_driver *driver, struct tty_struct *tty)
{
    struct tty_struct *o_tty = alloc_tty_struct();
    if (!o_tty)
        return -ENOMEM;
    auto *ports0 = static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL));
    auto *ports1 = static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL));
    if (!ports0 || !ports1 || !try_module_get(driver->other->owner)) {
        kfree(ports0);
        kfree(ports1);
        free_tty_struct(o_tty);
        return -ENOMEM;
    }
    initialize_tty_struct(o_tty, driver->other, tty->index);

    // Pairs keep no settings between openings: every one starts afresh.
    memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
    tty->termios = driver->init_termios;
    memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
    o_tty->termios = driver->other->init_termios;

    tty_driver_kref_get(driver->other);
    if (driver->subtype == PTY_TYPE_MASTER)
        o_tty->count++;
    // Joined both ways: each end writes into the other's port.
    tty->link = o_tty;
    o_tty->link = tty;
    tty_port_init(ports0);
    tty_port_init(ports1);
    o_tty->port = ports0;
    tty->port = ports1;
    ports0->itty = o_tty;

    tty_driver_kref_get(driver);
    tty->count++;
    return 0;
}

static int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
    return pty_common_install(driver, tty);
}

static void pty_unix98_remove(struct tty_driver *driver, struct tty_struct *tty)
{
}

static void pty_cleanup(struct tty_struct *tty)
{
    tty_port_put(tty->port);
}

// Called once per pair, on the end released last. The master's node is the
// one that numbered the pair; it is set only once the pair was fully made,
// so a pair torn down while being made leaves the index to ptmx_open.
static void pty_unix98_shutdown(struct tty_struct *tty)
{
    struct tty_struct *master = pty_is_master(tty) ? tty : tty->link;
    if (!master)
        return;
    auto *ptmx_inode = static_cast<struct inode *>(master->driver_data);
    if (ptmx_inode) {
        master->driver_data = nullptr;
        devpts_kill_index(ptmx_inode, tty->index);
    }
}

// A master is reached only through the /dev/ptmx open that made it.
static struct tty_struct *ptm_unix98_lookup(struct tty_driver *driver, struct inode *inode,
                                            int idx)
{
    return static_cast<struct tty_struct *>(ERR_PTR(-EIO));
}

static struct tty_struct *pts_unix98_lookup(struct tty_driver *driver, struct inode *pts_inode,
                                            int idx)
{
    struct tty_struct *tty;
    {
        mutex_guard g(&devpts_mutex);
        tty = static_cast<struct tty_struct *>(devpts_get_priv(pts_inode));
    }
    if (!tty)
        return static_cast<struct tty_struct *>(ERR_PTR(-EIO));
    return tty;
}

extern "C" {
extern "C" const struct tty_operations ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = pty_unix98_ioctl,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};
}

extern "C" {
extern "C" const struct tty_operations pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
};
}

static int ptmx_open(struct inode *inode, struct file *filp)
{
    nonseekable_open(inode, filp);
    // One node shared by every pair: no change notification for it.
    filp->f_mode |= FMODE_NONOTIFY;

    int retval = tty_alloc_file(filp);
    if (retval)
        return retval;

    int index;
    {
        mutex_guard g(&devpts_mutex);
        index = devpts_new_index(inode);
    }
    if (index < 0) {
        tty_free_file(filp);
        return index;
    }

    struct tty_struct *tty;
    {
        mutex_guard g(&tty_mutex);
        tty = tty_init_dev(ptm_driver, index);
    }
    if (IS_ERR(tty)) {
        devpts_kill_index(inode, index);
        tty_free_file(filp);
        return (int)PTR_ERR(tty);
    }

    // The slave stays shut until the owner unlocks it.
    set_bit(TTY_PTY_LOCK, &tty->flags);
    tty->driver_data = inode;
    tty_add_file(tty, filp);

    struct inode *slave_inode;
    {
        mutex_guard g(&devpts_mutex);
        slave_inode = devpts_pty_new(inode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, index), index, tty->link);
    }
    if (IS_ERR(slave_inode)) {
        retval = (int)PTR_ERR(slave_inode);
        goto err_release;
    }
    tty->link->driver_data = slave_inode;

    retval = ptm_driver->ops->open(tty, filp);
    if (retval)
        goto err_release;

    tty_unlock(tty);
    return 0;

err_release:
    tty_unlock(tty);
    // The normal release tears the pair down and gives the index back.
    tty_release(inode, filp);
    return retval;
}

int __init pty_init(void)
{
    constexpr unsigned long flags = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
                                    TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
                                    TTY_DRIVER_DYNAMIC_ALLOC;
    static_assert(flags == 0x5e);

    ptm_driver = __tty_alloc_driver(NR_UNIX98_PTY_MAX, nullptr, flags);
    if (IS_ERR(ptm_driver))
        panic("Couldn't allocate Unix98 ptm driver");
    pts_driver = __tty_alloc_driver(NR_UNIX98_PTY_MAX, nullptr, flags);
    if (IS_ERR(pts_driver))
        panic("Couldn't allocate Unix98 pts driver");

    ptm_driver->driver_name = "pty_master";
    ptm_driver->name = "ptm";
    ptm_driver->major = UNIX98_PTY_MASTER_MAJOR;
    ptm_driver->minor_start = 0;
    ptm_driver->type = TTY_DRIVER_TYPE_PTY;
    ptm_driver->subtype = PTY_TYPE_MASTER;
    // The master sees exactly what the slave's side sends: no processing.
    ptm_driver->init_termios = tty_std_termios;
    ptm_driver->init_termios.c_iflag = 0;
    ptm_driver->init_termios.c_oflag = 0;
    ptm_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
    ptm_driver->init_termios.c_lflag = 0;
    ptm_driver->init_termios.c_ispeed = 38400;
    ptm_driver->init_termios.c_ospeed = 38400;
    ptm_driver->other = pts_driver;
    tty_set_operations(ptm_driver, &ptm_unix98_ops);

    pts_driver->driver_name = "pty_slave";
    pts_driver->name = "pts";
    pts_driver->major = UNIX98_PTY_SLAVE_MAJOR;
    pts_driver->minor_start = 0;
    pts_driver->type = TTY_DRIVER_TYPE_PTY;
    pts_driver->subtype = PTY_TYPE_SLAVE;
    pts_driver->init_termios = tty_std_termios;
    pts_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
    pts_driver->init_termios.c_ispeed = 38400;
    pts_driver->init_termios.c_ospeed = 38400;
    pts_driver->other = ptm_driver;
    tty_set_operations(pts_driver, &pty_unix98_ops);

    if (tty_register_driver(ptm_driver))
        panic("Couldn't register Unix98 ptm driver");
    if (tty_register_driver(pts_driver))
        panic("Couldn't register Unix98 pts driver");

    tty_default_fops(&ptmx_fops);
    ptmx_fops.open = ptmx_open;

    cdev_init(&ptmx_cdev, &ptmx_fops);
    if (cdev_add(&ptmx_cdev, MKDEV(PTMX_MAJOR, PTMX_MINOR), 1) ||
        register_chrdev_region(MKDEV(PTMX_MAJOR, PTMX_MINOR), 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    device_create(tty_class, nullptr, MKDEV(PTMX_MAJOR, PTMX_MINOR), nullptr, "ptmx");
    return 0;
}
device_initcall(pty_init);

} // extern "C"
