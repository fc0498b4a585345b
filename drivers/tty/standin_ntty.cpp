// STANDIN(18): weak stand-ins for the terminal core, settings and
// line-discipline calls the standard discipline uses, until their owners'
// code is on the shared branch. Each owner's definition replaces these.
#include <tovra/tty.h>
#include <tovra/tty_flip.h>
#include <tovra/errno.h>
#include <tovra/pid.h>
#include <tovra/spinlock.h>
#include <tovra/wait.h>
#include <tovra/poll.h>

extern "C" {

// STANDIN(18)
__attribute__((weak)) struct ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = { 3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0 },
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

// STANDIN(18)
__attribute__((weak)) int tty_put_char(struct tty_struct *tty, unsigned char ch)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return tty->ops->write(tty, &ch, 1);
}

// STANDIN(18)
__attribute__((weak)) void tty_wakeup(struct tty_struct *tty)
{
    wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

// STANDIN(18)
__attribute__((weak)) void stop_tty(struct tty_struct *tty)
{
    spin_lock_irq(&tty->ctrl_lock);
    bool was = tty->stopped;
    tty->stopped = 1;
    spin_unlock_irq(&tty->ctrl_lock);
    if (!was && tty->ops->stop)
        tty->ops->stop(tty);
}

// STANDIN(18)
__attribute__((weak)) void start_tty(struct tty_struct *tty)
{
    spin_lock_irq(&tty->ctrl_lock);
    bool was = tty->stopped && !tty->flow_stopped;
    if (was)
        tty->stopped = 0;
    spin_unlock_irq(&tty->ctrl_lock);
    if (!was)
        return;
    if (tty->ops->start)
        tty->ops->start(tty);
    tty_wakeup(tty);
}

// STANDIN(18)
__attribute__((weak)) int tty_write_room(struct tty_struct *tty)
{
    return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

// STANDIN(18)
__attribute__((weak)) int tty_chars_in_buffer(struct tty_struct *tty)
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

// STANDIN(18)
__attribute__((weak)) void tty_driver_flush_buffer(struct tty_struct *tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

// STANDIN(18)
__attribute__((weak)) int tty_throttle_safe(struct tty_struct *tty)
{
    mutex_guard g(&tty->throttle_mutex);
    if (test_bit(TTY_THROTTLED, &tty->flags))
        return 0;
    if (tty->flow_change != TTY_THROTTLE_SAFE)
        return 1;
    set_bit(TTY_THROTTLED, &tty->flags);
    if (tty->ops->throttle)
        tty->ops->throttle(tty);
    return 0;
}

// STANDIN(18)
__attribute__((weak)) int tty_unthrottle_safe(struct tty_struct *tty)
{
    mutex_guard g(&tty->throttle_mutex);
    if (!test_bit(TTY_THROTTLED, &tty->flags))
        return 0;
    if (tty->flow_change != TTY_UNTHROTTLE_SAFE)
        return 1;
    clear_bit(TTY_THROTTLED, &tty->flags);
    if (tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    return 0;
}

// STANDIN(18)
__attribute__((weak)) void tty_unthrottle(struct tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    tty->flow_change = 0;
    up_write(&tty->termios_rwsem);
}

// STANDIN(18)
__attribute__((weak)) struct pid *tty_get_pgrp(struct tty_struct *tty)
{
    spin_lock_irq(&tty->ctrl_lock);
    struct pid *pgrp = get_pid(tty->pgrp);
    spin_unlock_irq(&tty->ctrl_lock);
    return pgrp;
}

// STANDIN(18)
__attribute__((weak)) int tty_hung_up_p(struct file *filp)
{
    return 0;
}

// STANDIN(18)
__attribute__((weak)) int tty_check_change(struct tty_struct *tty)
{
    return 0;
}

// STANDIN(18)
__attribute__((weak)) int n_tty_ioctl_helper(struct tty_struct *tty, struct file *filp,
                                             unsigned int cmd, unsigned long arg)
{
    return -ENOIOCTLCMD;
}

// STANDIN(18)
__attribute__((weak)) ssize_t redirected_tty_write(struct file *file, user_ptr<const char> buf,
                                                   size_t count, loff_t *ppos)
{
    return -EIO;
}

// STANDIN(18)
__attribute__((weak)) void tty_flush_to_ldisc(struct tty_struct *tty)
{
}

// STANDIN(18)
__attribute__((weak)) void __init_ldsem(struct ld_semaphore *sem, const char *name,
                                        struct lock_class_key *key)
{
    sem->count = 0;
    raw_spin_lock_init(&sem->wait_lock);
    sem->wait_readers = 0;
    INIT_LIST_HEAD(&sem->read_wait);
    INIT_LIST_HEAD(&sem->write_wait);
}

} // extern "C"
