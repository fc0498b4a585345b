// STANDIN(18): the serial core's calls the 8250 driver makes, until the
// serial core lands. Weak: the real ones win.
#include "8250.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/console.h>
#include <tovra/termios.h>
#include <uapi/tovra/termbits.h>

extern "C" {

// Reports success without touching drv, so no line state or terminal driver exists after it.
__weak int uart_register_driver(struct uart_driver *drv) { return 0; }
__weak void uart_unregister_driver(struct uart_driver *drv) {}

// Finding no chip is not an error: the result is 0 and the type stays PORT_UNKNOWN, which
// uart_remove_one_port checks.
__weak int uart_add_one_port(struct uart_driver *drv, struct uart_port *port)
{
    port->cons = drv->cons;
    if (port->flags & UPF_BOOT_AUTOCONF) {
        if (!(port->flags & UPF_FIXED_TYPE))
            port->type = PORT_UNKNOWN;
        port->ops->config_port(port, UART_CONFIG_TYPE);
    }
    return 0;
}

__weak int uart_remove_one_port(struct uart_driver *drv, struct uart_port *port)
{
    // An unknown port holds no resources, because config_port has already released them. Setting
    // the type to unknown afterwards makes a second removal harmless.
    if (port->type != PORT_UNKNOWN)
        port->ops->release_port(port);
    port->type = PORT_UNKNOWN;
    return 0;
}

__weak int uart_match_port(struct uart_port *a, struct uart_port *b)
{
    if (a->iotype != b->iotype)
        return 0;
    switch (a->iotype) {
    case UPIO_PORT: return a->iobase == b->iobase;
    // Ports on a HUB6 board share one base address, so the hub6 value must match as well.
    case UPIO_HUB6: return a->iobase == b->iobase && a->hub6 == b->hub6;
    case UPIO_MEM: case UPIO_MEM32: case UPIO_MEM4K: case UPIO_MEMX: return a->mapbase == b->mapbase;
    }
    return 0;
}

__weak void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
    // Time to send a full FIFO at ten bits a character, plus a fiftieth of a second. With HZ at
    // 250, 16 bytes at 9600 baud give 40000 / 9600 = 4, plus 5, so 9 jiffies. A zero rate counts
    // as 9600 to avoid dividing by zero.
    port->timeout = (unsigned int)(HZ * 10 * port->fifosize / (baud ? baud : 9600) + HZ / 50);
}

__weak unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
                                       struct ktermios *old, unsigned int min, unsigned int max)
{
    unsigned int baud = tty_termios_baud_rate(termios);
    // With the custom flag, 38400 stands for the port's own divisor: a clock of 1843200 and
    // divisor 2 give 57600. Divisor 0 is taken as 1.
    if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
        baud = port->uartclk / (16 * (port->custom_divisor ? port->custom_divisor : 1));
    if (!baud)
        baud = 9600;
    if (baud < min)
        baud = min;
    if (baud > max)
        baud = max;
    return baud;
}

__weak unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
    if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
        return port->custom_divisor;
    // Adding half the denominator rounds to the nearest divisor: a clock of 1843200 at 134 baud is
    // 859.7, and (1072 + 1843200) / 2144 gives 860. The rate must not be 0.
    return (8 * baud + port->uartclk) / (16 * baud);
}

__weak void uart_write_wakeup(struct uart_port *port) {}
// Received characters are dropped, as there is no terminal to take them.
__weak void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
                             unsigned int ch, unsigned int flag) {}
__weak void uart_handle_dcd_change(struct uart_port *port, unsigned int status) {}
__weak void uart_handle_cts_change(struct uart_port *port, unsigned int status) {}
__weak bool uart_tx_stopped(struct uart_port *port) { return false; }

__weak void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
                               void (*putchar)(struct uart_port *port, int ch))
{
    for (unsigned int i = 0; i < count; i++) {
        // A newline goes out as CR LF, so the three characters "AB\n" cause four putchar calls.
        if (s[i] == '\n')
            putchar(port, '\r');
        putchar(port, s[i]);
    }
}

__weak void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
    // Parsing stops at the first non-digit, so "9600n8" yields 9600; parity, bits and flow keep
    // the values the caller put there.
    char *end;
    *baud = (int)simple_strtoul(options, &end, 10);
}

__weak int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity,
                            int bits, int flow)
{
    struct ktermios t = {};
    t.c_cflag = CREAD | HUPCL | CLOCAL | CS8;
    // Encoding writes the rate bits into c_cflag, so it comes after the assignment above and
    // before co->cflag is copied from it.
    tty_termios_encode_baud_rate(&t, (speed_t)baud, (speed_t)baud);
    port->ops->set_termios(port, &t, nullptr);
    co->cflag = (int)t.c_cflag;
    return 0;
}

__weak struct tty_driver *uart_console_device(struct console *co, int *index)
{
    *index = co->index;
    // No terminal driver stands behind the console here, though the index is still filled in.
    return nullptr;
}

__weak int uart_suspend_port(struct uart_driver *drv, struct uart_port *port) { return 0; }
__weak int uart_resume_port(struct uart_driver *drv, struct uart_port *port) { return 0; }
}
