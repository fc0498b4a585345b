// The "ttyS" console: kernel messages written by polling through a port
// slot with the port's interrupts masked, and the drain of the console
// line before the machine ends.
#include "8250.h"
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/console.h>
#include <tovra/preempt.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/delay.h>
#include <tovra/watchdog.h>

#define BOTH_EMPTY (UART_LSR_TEMT | UART_LSR_THRE)

extern "C" {
static void serial8250_console_putchar(struct uart_port *port, int ch)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    wait_for_xmitr(up, UART_LSR_THRE);
    serial_out(up, UART_TX, ch);
}
}

// Only a slot the driver set up and that has an address may be written.
static struct uart_8250_port *console_slot(struct console *co)
{
    if (co->index < 0 || (unsigned int)co->index >= nr_uarts)
        return nullptr;
    struct uart_8250_port *up = &serial8250_ports[co->index];
    if (!up->port.serial_out || (!up->port.iobase && !up->port.membase))
        return nullptr;
    return up;
}

// The port lock sleeps: where that is not allowed, or its holder may be
// the CPU that crashed, it is only tried, and the text goes out anyway.
static bool console_lock_port(struct uart_port *port)
{
    if (port->sysrq || oops_in_progress || !preemptible())
        return spin_trylock(&port->lock);
    spin_lock(&port->lock);
    return true;
}

// The interrupts come back as the driver's copy says, not as the chip said
// before the text: without the lock, its holder may have started the
// transmitter meanwhile, and an earlier reading would drop the transmit
// interrupt for good with text left in the ring. The holder writes the
// chip after its copy, so a copy that changed under us is written again.
static void console_restore_ier(struct uart_8250_port *up, bool locked)
{
    unsigned int ier;
    do {
        ier = READ_ONCE(up->ier);
        serial_out(up, UART_IER, (int)ier);
    } while (!locked && READ_ONCE(up->ier) != ier);
}

extern "C" {
static void serial8250_console_write(struct console *co, const char *s, unsigned int count)
{
    struct uart_8250_port *up = console_slot(co);
    if (!up)
        return;
    struct uart_port *port = &up->port;

    // A long text waits per character (a second each with console flow
    // control), often with interrupts off.
    touch_nmi_watchdog();
    bool locked = console_lock_port(port);
    serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
    uart_console_write(port, s, count, serial8250_console_putchar);
    wait_for_xmitr(up, BOTH_EMPTY);
    console_restore_ier(up, locked);
    // Modem changes seen while waiting: the interrupt path missed them.
    if (up->msr_saved_flags)
        serial8250_modem_status(up);
    if (locked)
        spin_unlock(&port->lock);
}
}

extern "C" {
static int serial8250_console_setup(struct console *co, char *options)
{
    int baud = 9600, bits = 8, parity = 'n', flow = 'n';

    // A line beyond the slots in use is refused rather than replaced by
    // line 0: registration would set the index back to the named line.
    if (co->index < 0)
        co->index = 0;
    if ((unsigned int)co->index >= nr_uarts)
        return -ENODEV;
    struct uart_port *port = &serial8250_ports[co->index].port;
    if (!port->iobase && !port->membase)
        return -ENODEV;
    if (options)
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    return uart_set_options(port, co, baud, parity, bits, flow);
}
}

extern "C" {
static int serial8250_console_early_setup(void)
{
    return serial8250_find_port_for_earlycon();
}
}

extern "C" {
struct console serial8250_console = {
    .name = "ttyS",
    .write = serial8250_console_write,
    .read = nullptr,
    .device = uart_console_device,
    .unblank = nullptr,
    .setup = serial8250_console_setup,
    .early_setup = serial8250_console_early_setup,
    .flags = CON_PRINTBUFFER | CON_ANYTIME,
    .index = -1,
    .cflag = 0,
    .data = &serial8250_reg,
    .next = nullptr,
};
}

extern "C" int __init serial8250_console_init(void)
{
    serial8250_console_ports_init();
    register_console(&serial8250_console);
    return 0;
}

static initcall_t __con_initcall_serial8250 __used __section(".con_initcall.init") =
    serial8250_console_init;

// --- The console line's drain ----------------------------------------------------

// Sends what the ring still holds by polling; with the port lock held.
static void console_push_ring_locked(struct uart_8250_port *up, unsigned long deadline)
{
    struct uart_port *port = &up->port;
    struct uart_state *state = port->state;
    if (!state || !state->xmit.buf)
        return;
    struct circ_buf *xmit = &state->xmit;
    while (!uart_circ_empty(xmit) && time_before(jiffies, deadline)) {
        wait_for_xmitr(up, UART_LSR_THRE);
        serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
        port->icount.tx++;
    }
}

static bool console_ring_empty(struct uart_port *port)
{
    port_lock_guard g(port);
    struct uart_state *state = port->state;
    return !state || !state->xmit.buf || uart_circ_empty(&state->xmit);
}

extern "C" void serial8250_console_drain(void)
{
    struct console *co = &serial8250_console;
    if (!(co->flags & CON_ENABLED))
        return;
    struct uart_8250_port *up = console_slot(co);
    if (!up)
        return;
    struct uart_port *port = &up->port;
    unsigned long deadline = jiffies + 2 * HZ;

    // The interrupt path drains the ring when it may run; otherwise, or
    // when it does not finish in time, the rest goes out by polling.
    if (preemptible() && !oops_in_progress) {
        while (!console_ring_empty(port) && time_before(jiffies, deadline))
            msleep(2);
    }
    bool locked = console_lock_port(port);
    console_push_ring_locked(up, deadline + HZ);
    wait_for_xmitr(up, BOTH_EMPTY);
    if (locked)
        spin_unlock(&port->lock);
}
