// Reading, writing and polling a terminal through its line discipline, the
// writer lock and write chunking, console redirection, output flow control,
// window size, breaks and the ioctl dispatcher.
#include <tovra/tty.h>
#include <tovra/tty_ldisc.h>
#include <tovra/tty_flip.h>
#include <tovra/capability.h>
#include <tovra/console.h>
#include <tovra/file.h>
#include <tovra/fs.h>
#include <tovra/kdev_t.h>
#include <tovra/kernel.h>
#include <tovra/pid.h>
#include <tovra/poll.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/rwsem.h>
#include <tovra/sched.h>
#include <tovra/sched/signal.h>
#include <tovra/signal.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>
#include <tovra/timer.h>
#include <tovra/uaccess.h>
#include <tovra/errno.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/serial.h>
#include <uapi/tovra/fcntl.h>
#include <tovra/auditsc.h>

static_assert(sizeof(struct winsize) == 8);
static_assert(sizeof(struct serial_icounter_struct) == 80);

// The file that /dev/console writes go to instead of the console, with a
// file reference; a hangup of its terminal detaches it.
extern "C" {
DEFINE_SPINLOCK(redirect_lock);
struct file *redirect;
}

namespace {

// Test hook; the semaphore keeps a removed tap from being called again.
DECLARE_RWSEM(tap_sem);
console_dev_tap_t console_tap;

// Times move in steps of 8 seconds, and only forward.
void tty_update_time(struct timespec *time)
{
    unsigned long sec = get_seconds() & ~7UL;
    if ((long)(sec - (unsigned long)time->tv_sec) > 0)
        time->tv_sec = (long)sec;
}

void call_console_tap(const unsigned char *buf, size_t n)
{
    down_read(&tap_sem);
    if (console_tap)
        console_tap((const char *)buf, n);
    up_read(&tap_sem);
}

// One write call reaches the discipline as a unit, in chunks that bound
// how long one writer holds it.
ssize_t do_tty_write(struct tty_struct *tty, struct tty_ldisc *ld, struct file *file,
                     user_ptr<const char> buf, size_t count)
{
    ssize_t ret, written = 0;
    size_t chunk;

    ret = tty_write_lock(tty, file->f_flags & O_NDELAY);
    if (ret < 0)
        return ret;

    chunk = test_bit(TTY_NO_WRITE_SPLIT, &tty->flags) ? TTY_WRITE_CHUNK_NOSPLIT
                                                       : TTY_WRITE_CHUNK;
    if (count < chunk)
        chunk = count;
    if (tty->write_cnt < (int)chunk) {
        size_t size = max(chunk, (size_t)TTY_WRITE_BUF_MIN);
        auto *buf_chunk = (unsigned char *)kmalloc(size, GFP_KERNEL);
        if (!buf_chunk) {
            tty_write_unlock(tty);
            return -ENOMEM;
        }
        kfree(tty->write_buf);
        tty->write_cnt = (int)size;
        tty->write_buf = buf_chunk;
    }

    // Only files opened through /dev/console feed the test tap.
    bool tap = console_tap && file->f_op == &console_fops;
    for (;;) {
        size_t size = min(count - (size_t)written, chunk);
        if (copy_from_user(tty->write_buf, buf, size)) {
            ret = -EFAULT;
            break;
        }
        ret = ld->ops->write(tty, file, tty->write_buf, size);
        if (ret <= 0)
            break;
        if (tap)
            call_console_tap(tty->write_buf, (size_t)ret);
        written += ret;
        buf += ret;
        if ((size_t)written >= count)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending_flag(current))
            break;
        cond_resched();
    }
    if (written) {
        tty_update_time(&file_inode(file)->i_mtime);
        ret = written;
    }
    tty_write_unlock(tty);
    return ret;
}

int tiocsti(struct tty_struct *tty, user_ptr<char> p)
{
    char ch, mbz = 0;

    if (current->signal->tty != tty && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (get_user(ch, p))
        return -EFAULT;
    tty_audit_tiocsti(tty, ch);
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    // The discipline takes input from one feeder at a time: the flip work
    // may be inside receive_buf for this port now.
    if (tty->port)
        tty_buffer_lock_exclusive(tty->port);
    if (ld->ops->receive_buf)
        ld->ops->receive_buf(tty, (const unsigned char *)&ch, &mbz, 1);
    else if (ld->ops->receive_buf2)
        ld->ops->receive_buf2(tty, (const unsigned char *)&ch, &mbz, 1);
    if (tty->port)
        tty_buffer_unlock_exclusive(tty->port);
    tty_ldisc_deref(ld);
    return 0;
}

int tiocgwinsz(struct tty_struct *tty, user_ptr<struct winsize> arg)
{
    mutex_guard g(&tty->winsize_mutex);
    return copy_to_user(arg, &tty->winsize, sizeof(struct winsize)) ? -EFAULT : 0;
}

int tiocswinsz(struct tty_struct *tty, user_ptr<struct winsize> arg)
{
    struct winsize ws;

    if (copy_from_user(&ws, arg, sizeof(ws)))
        return -EFAULT;
    if (tty->ops->resize)
        return tty->ops->resize(tty, &ws);
    return tty_do_resize(tty, &ws);
}

int tioccons(struct file *file)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (file->f_op->write == redirected_tty_write) {
        struct file *f;
        {
            spin_guard g(&redirect_lock);
            f = redirect;
            redirect = nullptr;
        }
        if (f)
            fput(f);
        return 0;
    }
    spin_guard g(&redirect_lock);
    if (redirect)
        return -EBUSY;
    redirect = get_file(file);
    return 0;
}

int fionbio(struct file *file, user_ptr<int> p)
{
    int nonblock;

    if (get_user(nonblock, p))
        return -EFAULT;
    spin_guard g(&file->f_lock);
    if (nonblock)
        file->f_flags |= O_NONBLOCK;
    else
        file->f_flags &= ~O_NONBLOCK;
    return 0;
}

int tiocsctty(struct tty_struct *tty, int arg)
{
    if (current->signal->leader && task_session(current) == tty->session)
        return 0;

    mutex_guard g(&tty_mutex);
    if (!current->signal->leader || current->signal->tty)
        return -EPERM;
    // A hangup may drop the old session meanwhile: hold it while walking it.
    struct pid *session;
    {
        spin_guard c(&tty->ctrl_lock);
        session = get_pid(tty->session);
    }
    if (session) {
        // Stealing another session's terminal takes privilege and asking.
        if (arg != 1 || !capable(CAP_SYS_ADMIN)) {
            put_pid(session);
            return -EPERM;
        }
        read_lock(&tasklist_lock);
        session_clear_tty(session);
        read_unlock(&tasklist_lock);
        put_pid(session);
    }
    spin_lock_irq(&current->sighand->siglock);
    __proc_set_tty(current, tty);
    spin_unlock_irq(&current->sighand->siglock);
    return 0;
}

int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, user_ptr<pid_t> p)
{
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    struct pid *pid = tty_get_pgrp(real_tty);
    pid_t nr = pid_vnr(pid);
    put_pid(pid);
    return put_user(nr, p) ? -EFAULT : 0;
}

int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, user_ptr<pid_t> p)
{
    pid_t pgrp_nr;
    int retval = tty_check_change(real_tty);

    if (retval == -EIO)
        return -ENOTTY;
    if (retval)
        return retval;
    if (!current->signal->tty || current->signal->tty != real_tty ||
        real_tty->session != task_session(current))
        return -ENOTTY;
    if (get_user(pgrp_nr, p))
        return -EFAULT;
    if (pgrp_nr < 0)
        return -EINVAL;

    rcu_read_lock();
    struct pid *pgrp = find_vpid(pgrp_nr);
    retval = -ESRCH;
    if (pgrp) {
        retval = -EPERM;
        if (session_of_pgrp(pgrp) == task_session(current)) {
            spin_guard g(&real_tty->ctrl_lock);
            put_pid(real_tty->pgrp);
            real_tty->pgrp = get_pid(pgrp);
            retval = 0;
        }
    }
    rcu_read_unlock();
    return retval;
}

int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, user_ptr<pid_t> p)
{
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    // A hangup or the session's end drops the session meanwhile.
    struct pid *session;
    {
        spin_guard c(&real_tty->ctrl_lock);
        session = get_pid(real_tty->session);
    }
    if (!session)
        return -ENOTTY;
    pid_t nr = pid_vnr(session);
    put_pid(session);
    return put_user(nr, p) ? -EFAULT : 0;
}

int tiocsetd(struct tty_struct *tty, user_ptr<int> p)
{
    int ldisc;

    if (get_user(ldisc, p))
        return -EFAULT;
    return tty_set_ldisc(tty, ldisc);
}

int tiocgetd(struct tty_struct *tty, user_ptr<int> p)
{
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    int num = ld->ops->num;
    tty_ldisc_deref(ld);
    return put_user(num, p) ? -EFAULT : 0;
}

int tty_tiocmget(struct tty_struct *tty, user_ptr<int> p)
{
    if (!tty->ops->tiocmget)
        return -EINVAL;
    int retval = tty->ops->tiocmget(tty);
    if (retval >= 0)
        retval = put_user(retval, p) ? -EFAULT : 0;
    return retval;
}

int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, user_ptr<unsigned int> p)
{
    unsigned int set, clear, val;

    if (!tty->ops->tiocmset)
        return -EINVAL;
    if (get_user(val, p))
        return -EFAULT;
    set = clear = 0;
    val &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
    switch (cmd) {
    case TIOCMBIS:
        set = val;
        break;
    case TIOCMBIC:
        clear = val;
        break;
    case TIOCMSET:
        set = val;
        clear = ~val & (TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP);
        break;
    }
    return tty->ops->tiocmset(tty, set, clear);
}

// 1 when the driver answered: *ret holds the result.
int tty_tiocgicount(struct tty_struct *tty, user_ptr<struct serial_icounter_struct> arg,
                    long *ret)
{
    struct serial_icounter_struct icount;

    memset(&icount, 0, sizeof(icount));
    if (!tty->ops->get_icount)
        return 0;
    int retval = tty->ops->get_icount(tty, &icount);
    if (retval == -EINVAL)
        return 0;
    if (retval == 0 && copy_to_user(arg, &icount, sizeof(icount)))
        retval = -EFAULT;
    *ret = retval;
    return 1;
}

} // namespace

extern "C" {

ssize_t tty_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
    struct inode *inode = file_inode(file);
    struct tty_struct *tty = file_tty(file);
    ssize_t i;

    if (tty_paranoia_check(tty, inode, "tty_read"))
        return -EIO;
    if (test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;

    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    if (ld->ops->read)
        i = ld->ops->read(tty, file, user_ptr_cast<unsigned char>(buf), count);
    else
        i = -EIO;
    tty_ldisc_deref(ld);
    if (i > 0)
        tty_update_time(&inode->i_atime);
    return i;
}

ssize_t tty_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *ppos)
{
    struct tty_struct *tty = file_tty(file);
    ssize_t ret;

    if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
        return -EIO;
    if (!tty->ops->write || test_bit(TTY_IO_ERROR, &tty->flags))
        return -EIO;
    if (!tty->ops->write_room)
        pr_err("tty driver %s lacks a write_room method.\n", tty->driver->name);

    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    if (!ld->ops->write)
        ret = -EIO;
    else
        ret = do_tty_write(tty, ld, file, buf, count);
    tty_ldisc_deref(ld);
    return ret;
}

ssize_t redirected_tty_write(struct file *file, user_ptr<const char> buf, size_t count,
                             loff_t *ppos)
{
    struct file *p = nullptr;

    {
        spin_guard g(&redirect_lock);
        if (redirect)
            p = get_file(redirect);
    }
    if (p) {
        ssize_t res = vfs_write(p, buf, count, &p->f_pos);
        fput(p);
        return res;
    }
    return tty_write(file, buf, count, ppos);
}

unsigned int tty_poll(struct file *file, struct poll_table_struct *wait)
{
    struct tty_struct *tty = file_tty(file);
    unsigned int ret = 0;

    if (tty_paranoia_check(tty, file_inode(file), "tty_poll"))
        return 0;
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return 0;
    if (ld->ops->poll)
        ret = ld->ops->poll(tty, file, wait);
    tty_ldisc_deref(ld);
    return ret;
}

int tty_write_lock(struct tty_struct *tty, int ndelay)
{
    if (!mutex_trylock(&tty->atomic_write_lock)) {
        if (ndelay)
            return -EAGAIN;
        if (mutex_lock_interruptible(&tty->atomic_write_lock))
            return -ERESTARTSYS;
    }
    return 0;
}

void tty_write_unlock(struct tty_struct *tty)
{
    mutex_unlock(&tty->atomic_write_lock);
    wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

void tty_write_message(struct tty_struct *tty, char *msg)
{
    if (!tty)
        return;
    mutex_lock(&tty->atomic_write_lock);
    tty_lock(tty);
    if (tty->ops->write && !test_bit(TTY_CLOSING, &tty->flags)) {
        tty_unlock(tty);
        tty->ops->write(tty, (const unsigned char *)msg, (int)strlen(msg));
    } else {
        tty_unlock(tty);
    }
    tty_write_unlock(tty);
}

int tty_put_char(struct tty_struct *tty, unsigned char ch)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return tty->ops->write(tty, &ch, 1);
}
EXPORT_SYMBOL_GPL(tty_put_char);

void stop_tty(struct tty_struct *tty)
{
    {
        spin_guard g(&tty->ctrl_lock);
        if (tty->stopped)
            return;
        tty->stopped = 1;
        if (tty->link && tty->link->packet) {
            tty->ctrl_status &= ~TIOCPKT_START;
            tty->ctrl_status |= TIOCPKT_STOP;
            wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
        }
    }
    if (tty->ops->stop)
        tty->ops->stop(tty);
}
EXPORT_SYMBOL(stop_tty);

void start_tty(struct tty_struct *tty)
{
    {
        spin_guard g(&tty->ctrl_lock);
        if (!tty->stopped || tty->flow_stopped)
            return;
        tty->stopped = 0;
        if (tty->link && tty->link->packet) {
            tty->ctrl_status &= ~TIOCPKT_STOP;
            tty->ctrl_status |= TIOCPKT_START;
            wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
        }
    }
    if (tty->ops->start)
        tty->ops->start(tty);
    tty_wakeup(tty);
}
EXPORT_SYMBOL(start_tty);

void tty_wakeup(struct tty_struct *tty)
{
    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
        struct tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}
EXPORT_SYMBOL_GPL(tty_wakeup);

int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
    mutex_guard g(&tty->winsize_mutex);
    if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
        return 0;
    struct pid *pgrp;
    {
        spin_guard c(&tty->ctrl_lock);
        pgrp = get_pid(tty->pgrp);
    }
    if (pgrp)
        kill_pgrp(pgrp, SIGWINCH, 1);
    put_pid(pgrp);
    tty->winsize = *ws;
    return 0;
}
EXPORT_SYMBOL(tty_do_resize);

int send_break(struct tty_struct *tty, unsigned int duration)
{
    int retval;

    if (!tty->ops->break_ctl)
        return 0;
    if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
        return tty->ops->break_ctl(tty, (int)duration);

    if (tty_write_lock(tty, 0) < 0)
        return -EINTR;
    retval = tty->ops->break_ctl(tty, -1);
    if (!retval) {
        if (!signal_pending_flag(current))
            msleep_interruptible(duration);
        retval = tty->ops->break_ctl(tty, 0);
    }
    tty_write_unlock(tty);
    if (signal_pending_flag(current))
        retval = -EINTR;
    return retval;
}

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct tty_struct *tty = file_tty(file);
    struct tty_struct *real_tty;
    user_ptr<void> p(arg);
    long retval;

    if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
        return -EINVAL;

    real_tty = tty_pair_get_tty(tty);

    // Changes that must wait for the output before them.
    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP:
        retval = tty_check_change(tty);
        if (retval)
            return retval;
        if (cmd != TIOCCBRK) {
            tty_wait_until_sent(tty, 0);
            if (signal_pending_flag(current))
                return -EINTR;
        }
        break;
    }

    switch (cmd) {
    case TIOCSTI:
        return tiocsti(tty, user_ptr_cast<char>(p));
    case TIOCGWINSZ:
        return tiocgwinsz(real_tty, user_ptr_cast<struct winsize>(p));
    case TIOCSWINSZ:
        return tiocswinsz(real_tty, user_ptr_cast<struct winsize>(p));
    case TIOCCONS:
        if (tty->driver->type == TTY_DRIVER_TYPE_PTY &&
            tty->driver->subtype == PTY_TYPE_MASTER)
            return -EINVAL;
        return tioccons(file);
    case FIONBIO:
        return fionbio(file, user_ptr_cast<int>(p));
    case TIOCEXCL:
        set_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCNXCL:
        clear_bit(TTY_EXCLUSIVE, &tty->flags);
        return 0;
    case TIOCGEXCL: {
        int excl = test_bit(TTY_EXCLUSIVE, &tty->flags) ? 1 : 0;
        return put_user(excl, user_ptr_cast<int>(p)) ? -EFAULT : 0;
    }
    case TIOCNOTTY:
        if (current->signal->tty != tty)
            return -ENOTTY;
        no_tty();
        return 0;
    case TIOCSCTTY:
        return tiocsctty(tty, (int)arg);
    case TIOCGPGRP:
        return tiocgpgrp(tty, real_tty, user_ptr_cast<pid_t>(p));
    case TIOCSPGRP:
        return tiocspgrp(tty, real_tty, user_ptr_cast<pid_t>(p));
    case TIOCGSID:
        return tiocgsid(tty, real_tty, user_ptr_cast<pid_t>(p));
    case TIOCGETD:
        return tiocgetd(tty, user_ptr_cast<int>(p));
    case TIOCSETD:
        return tiocsetd(tty, user_ptr_cast<int>(p));
    case TIOCVHANGUP:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        tty_vhangup(tty);
        return 0;
    case TIOCGDEV: {
        unsigned int ret = new_encode_dev(tty_devnum(real_tty));
        return put_user(ret, user_ptr_cast<unsigned int>(p)) ? -EFAULT : 0;
    }
    case TIOCSBRK:
        if (tty->ops->break_ctl)
            return tty->ops->break_ctl(tty, -1);
        return 0;
    case TIOCCBRK:
        if (tty->ops->break_ctl)
            return tty->ops->break_ctl(tty, 0);
        return 0;
    case TCSBRK:
        // A non-zero argument only drains the output (above).
        if (!arg)
            return send_break(tty, 250);
        return 0;
    case TCSBRKP: {
        // Tenths of a second. A product past the longest break a driver
        // can be told stays the longest, not a wrapped short one.
        unsigned int ms = !arg ? 250 : arg > INT_MAX / 100 ? INT_MAX : (unsigned int)arg * 100;
        return send_break(tty, ms);
    }
    case TIOCMGET:
        return tty_tiocmget(tty, user_ptr_cast<int>(p));
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
        return tty_tiocmset(tty, cmd, user_ptr_cast<unsigned int>(p));
    case TIOCGICOUNT:
        if (tty_tiocgicount(tty, user_ptr_cast<struct serial_icounter_struct>(p), &retval))
            return retval;
        break;
    case TCFLSH:
        switch (arg) {
        case TCIFLUSH:
        case TCIOFLUSH:
            tty_buffer_flush(tty);
            break;
        }
        break;
    }

    if (tty->ops->ioctl) {
        retval = tty->ops->ioctl(tty, cmd, arg);
        if (retval != -ENOIOCTLCMD)
            return retval;
    }
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    retval = -EINVAL;
    if (ld->ops->ioctl) {
        retval = ld->ops->ioctl(tty, file, cmd, arg);
        if (retval == -ENOIOCTLCMD)
            retval = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return retval;
}

void console_dev_set_tap(console_dev_tap_t tap)
{
    down_write(&tap_sem);
    console_tap = tap;
    up_write(&tap_sem);
}

long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    // Callers and the kernel have the same word size here.
    return tty_ioctl(file, cmd, arg);
}

} // extern "C"
