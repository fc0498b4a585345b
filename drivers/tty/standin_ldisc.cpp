// STANDIN(18): weak stand-ins for calls of the terminal core, the job and
// settings code and N_TTY that the discipline, flip-buffer and port code
// make, until their owners' definitions are on the integration branch.
#include <tovra/tty.h>
#include <tovra/compiler.h>
#include <tovra/errno.h>
#include <tovra/poll.h>
#include <tovra/init.h>

extern "C" {

// STANDIN(18) ntty: tty_ldisc_N_TTY
__weak struct tty_ldisc_ops tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
};

// STANDIN(18) ttycore: tty_std_termios
__weak struct ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = { 3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0 },
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

// STANDIN(18) ttycore: tty_kref_put (the release itself is ttycore's)
__weak void tty_kref_put(struct tty_struct *tty)
{
    if (tty)
        atomic_dec(&tty->kref.refcount);
}

// STANDIN(18) ttycore: tty_wakeup
__weak void tty_wakeup(struct tty_struct *tty)
{
    wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

// STANDIN(18) ttycore: tty_standard_install
__weak int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
    return -ENODEV;
}

// STANDIN(18) ttycore: tty_register_device_attr
__weak struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index,
                                               struct device *parent, void *drvdata,
                                               const struct attribute_group **attr_grp)
{
    return (struct device *)ERR_PTR(-ENODEV);
}

// STANDIN(18) ttycore: tty_register_device
__weak struct device *tty_register_device(struct tty_driver *driver, unsigned index,
                                          struct device *parent)
{
    return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

// STANDIN(18) ttycore: tty_name
__weak const char *tty_name(const struct tty_struct *tty, char *buf)
{
    return tty ? tty->name : "NULL tty";
}

// STANDIN(18) ttyjob: tty_hung_up_p
__weak int tty_hung_up_p(struct file *filp)
{
    return 0;
}

// STANDIN(18) ttyjob: tty_hangup
__weak void tty_hangup(struct tty_struct *tty) {}

// STANDIN(18) ttyjob: tty_driver_flush_buffer
__weak void tty_driver_flush_buffer(struct tty_struct *tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

// STANDIN(18) ttyjob: tty_wait_until_sent
__weak void tty_wait_until_sent(struct tty_struct *tty, long timeout) {}

// STANDIN(18) ttyjob: tty_termios_baud_rate (the classic codes only)
__weak speed_t tty_termios_baud_rate(const struct ktermios *termios)
{
    static const speed_t rates[16] = { 0, 50, 75, 110, 134, 150, 200, 300,
                                       600, 1200, 1800, 2400, 4800, 9600, 19200, 38400 };
    tcflag_t code = termios->c_cflag & CBAUD;
    return code < 16 ? rates[code] : 0;
}

// STANDIN(18) ttyjob: tty_termios_input_baud_rate
__weak speed_t tty_termios_input_baud_rate(const struct ktermios *termios)
{
    return tty_termios_baud_rate(termios);
}

} // extern "C"

// STANDIN(18) ttycore: console_init registers N_TTY before any terminal exists.
static int __init standin_ldisc_begin(void)
{
    tty_ldisc_begin();
    return 0;
}
core_initcall(standin_ldisc_begin);
