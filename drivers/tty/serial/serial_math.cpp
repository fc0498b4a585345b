// Pure calculations of the serial core: divisors, transmit timeouts,
// console option strings and port identity. No locks, no terminal: the
// host tests link this file alone.
#include <tovra/serial_core.h>
#include <tovra/termios.h>
#include <tovra/math64.h>
#include <tovra/time.h>
#include "serial_internal.h"

extern "C" unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
    if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
        return port->custom_divisor;
    // A failed rate selection hands 0 on: no division by it.
    if (!baud)
        return 0;
    // Rounded to the nearest divisor, in 64 bits: the clock is the user's.
    return (unsigned int)div64_u64((u64)port->uartclk + 8ULL * baud, 16ULL * baud);
}

extern "C" void uart_update_timeout(struct uart_port *port, unsigned int cflag,
                                    unsigned int baud)
{
    unsigned int bits;

    switch (cflag & CSIZE) {
    case CS5: bits = 7; break;
    case CS6: bits = 8; break;
    case CS7: bits = 9; break;
    default:  bits = 10; break;
    }
    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    // 250 ticks a second; 5 ticks (20 ms) of slack for the last character.
    // 64 bits: a privileged caller may set any FIFO size.
    u64 t = baud ? div_u64(250ULL * bits * port->fifosize, baud) + 5 : 5;
    port->timeout = t > 0x7FFFFFFF ? 0x7FFFFFFF : (unsigned int)t;
}

extern "C" int uart_match_port(struct uart_port *port1, struct uart_port *port2)
{
    if (port1->iotype != port2->iotype)
        return 0;
    switch (port1->iotype) {
    case UPIO_PORT:
        return port1->iobase == port2->iobase;
    case UPIO_HUB6:
        return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_MEM4K:
    case UPIO_MEMX:
        return port1->mapbase == port2->mapbase;
    }
    return 0;
}

extern "C" void uart_parse_options(const char *options, int *baud, int *parity, int *bits,
                                   int *flow)
{
    const char *s = options;
    unsigned int rate = 0;

    while (*s >= '0' && *s <= '9')
        rate = rate * 10 + (*s++ - '0');
    *baud = (int)rate;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

namespace serial_internal {

send_wait wait_until_sent_bounds(unsigned int port_timeout, unsigned int fifosize, int timeout)
{
    // A fifth of one character's time, at least a tick; signed, as the
    // timeout is 0 until the first line settings.
    long ct = ((long)port_timeout - 5) / (long)fifosize / 5;
    u64 char_time = ct > 0 ? (u64)ct : 1;
    // Twice the port's timeout in 64 bits: a privileged caller may set a
    // FIFO size that makes it near the int range, and a wrapped bound would
    // end the wait at once.
    u64 limit = 2ULL * port_timeout;
    if (timeout > 0) {
        if ((u64)timeout < char_time)
            char_time = (u64)timeout;
        if ((u64)timeout <= limit)
            limit = (u64)timeout;
    }
    if (limit > MAX_JIFFY_OFFSET)
        limit = MAX_JIFFY_OFFSET;
    return { (unsigned long)char_time, (unsigned long)limit };
}

struct baud_code {
    unsigned int rate;
    unsigned int cflag;
};

// First row whose rate is at most the asked one; the last row catches the rest.
static constexpr baud_code console_bauds[] = {
    {921600, B921600}, {460800, B460800}, {230400, B230400}, {115200, B115200},
    {57600, B57600},   {38400, B38400},   {19200, B19200},   {9600, B9600},
    {4800, B4800},     {2400, B2400},     {1200, B1200},     {0, B38400},
};

unsigned int console_cflag(int baud, int parity, int bits, int flow)
{
    unsigned int cflag = CREAD | HUPCL | CLOCAL;
    const baud_code *row = console_bauds;

    while (row->rate && (baud < 0 || row->rate > (unsigned int)baud))
        row++;
    cflag |= row->cflag;
    cflag |= bits == 7 ? CS7 : CS8;
    switch (parity) {
    case 'e': case 'E':
        cflag |= PARENB;
        break;
    case 'o': case 'O':
        cflag |= PARENB | PARODD;
        break;
    }
    if (flow == 'r')
        cflag |= CRTSCTS;
    return cflag;
}

} // namespace serial_internal
