// STANDIN(18): weak stand-ins for calls of the job and settings code and
// N_TTY that the discipline, flip-buffer and port code make, until their
// owners' definitions are on the integration branch.
#include <tovra/tty.h>
#include <tovra/compiler.h>
#include <tovra/errno.h>
#include <tovra/poll.h>

extern "C" {

// STANDIN(18) ntty: tty_ldisc_N_TTY
__weak struct tty_ldisc_ops tty_ldisc_N_TTY = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
};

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