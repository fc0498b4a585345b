// STANDIN(18): weak stand-ins for the settings calls (ttyjob) the standard
// discipline uses, until their owner's code is on the shared branch.
#include <tovra/tty.h>
#include <tovra/tty_flip.h>
#include <tovra/compiler.h>
#include <tovra/errno.h>

extern "C" {

// STANDIN(18)
__weak int tty_write_room(struct tty_struct *tty)
{
    return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

// STANDIN(18)
__weak int tty_chars_in_buffer(struct tty_struct *tty)
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

// STANDIN(18)
__weak int tty_throttle_safe(struct tty_struct *tty)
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
__weak int tty_unthrottle_safe(struct tty_struct *tty)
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
__weak void tty_unthrottle(struct tty_struct *tty)
{
    down_write(&tty->termios_rwsem);
    if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    tty->flow_change = 0;
    up_write(&tty->termios_rwsem);
}

// STANDIN(18)
__weak int n_tty_ioctl_helper(struct tty_struct *tty, struct file *filp,
                                             unsigned int cmd, unsigned long arg)
{
    return -ENOIOCTLCMD;
}

} // extern "C"
