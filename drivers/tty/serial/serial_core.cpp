// The serial core: one terminal driver per UART driver, one uart_state per
// line. The line's tty_port mutex serialises open, close, hangup, start-up
// and shutdown; the port's lock guards what the driver's interrupt thread
// shares with process context (ring, counters, modem outputs, registers).
// Lock order: port_mutex, the line mutex, the port lock.
#include <tovra/pm_wakeup.h>
#include <tovra/serial_core.h>
#include <tovra/tty.h>
#include <tovra/tty_flip.h>
#include <tovra/tty_ldisc.h>
#include <uapi/tovra/ioctls.h>
#include <tovra/console.h>
#include <tovra/device.h>
#include <tovra/capability.h>
#include <tovra/interrupt.h>
#include <tovra/errno.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/timer.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/kernel.h>
#include <tovra/math64.h>
#include "serial_internal.h"

// Serialises binding and removal of ports across all UART drivers.
extern "C" {
// uart_add_one_port holds it from binding to return. uart_remove_one_port keeps it even while the
// line mutex is dropped for the hangup, so no other port can be bound to the line in between.
DEFINE_MUTEX(port_mutex);
}

namespace {

// startup sets the flag before it tries the hardware and clears it on success; shutdown sets it
// again.
bool io_error(struct tty_struct *tty)
{
    return test_bit(TTY_IO_ERROR, &tty->flags);
}

// The port carries the driver's console.
bool uart_console(const struct uart_port *port)
{
    return port->cons && port->cons->index == (int)port->line;
}

// An enabled console may be writing at this moment, so callers use this to decide whether the
// port's lock may be initialised.
bool uart_console_enabled(const struct uart_port *port)
{
    return uart_console(port) && (port->cons->flags & CON_ENABLED);
}

// Tells the driver about a change and records it; asking for the present state does nothing.
// uart_add_one_port starts from UART_PM_STATE_UNDEFINED, so the first real request gets through.
void uart_change_pm(struct uart_state *state, enum uart_pm_state pm_state)
{
    struct uart_port *port = state->uart_port;

    if (state->pm_state == pm_state)
        return;
    if (port && port->ops->pm)
        port->ops->pm(port, pm_state, state->pm_state);
    state->pm_state = pm_state;
}

// The one place where set and clear requests on the modem outputs are combined. It takes the port
// lock itself, so callers must not hold it.
void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
    spin_guard g(&port->lock);
    unsigned int old = port->mctrl;

    // A bit in both masks ends up set. With DTR and RTS on (0x006), clearing RTS (0x004) leaves
    // 0x002, and the hardware is written because the value changed.
    port->mctrl = (old & ~clear) | set;
    if (old != port->mctrl)
        port->ops->set_mctrl(port, port->mctrl);
}

void uart_set_mctrl(struct uart_port *port, unsigned int set)
{
    uart_update_mctrl(port, set, 0);
}

void uart_clear_mctrl(struct uart_port *port, unsigned int clear)
{
    uart_update_mctrl(port, 0, clear);
}

// Starts transmission from the ring; port lock held.
void uart_start_locked(struct uart_state *state, struct uart_port *port)
{
    // Without a page there is nothing to send from, and a terminal stopped by the user or by CTS
    // must stay silent.
    if (state->xmit.buf && !uart_circ_empty(&state->xmit) && !uart_tx_stopped(port))
        port->ops->start_tx(port);
}

const char *uart_type(struct uart_port *port)
{
    const char *str = nullptr;

    if (port->ops->type)
        str = port->ops->type(port);
    // The boot message prints this with %s, so a missing hook or a null name becomes a word.
    return str ? str : "unknown";
}

} // namespace

namespace serial_internal {

// Translates the terminal's settings into the flags that the CTS and carrier handlers test, then
// passes the settings to the driver. A null old means there are no earlier settings to compare
// with. Callers do not hold the port lock.
void change_speed(struct tty_struct *tty, struct uart_state *state, struct ktermios *old)
{
    struct uart_port *uport = state->uart_port;
    struct tty_port *port = &state->port;

    if (!tty || !uport || uport->type == PORT_UNKNOWN)
        return;
    if (tty->termios.c_cflag & CRTSCTS)
        set_bit(ASYNCB_CTS_FLOW, &port->flags);
    else
        clear_bit(ASYNCB_CTS_FLOW, &port->flags);
    // The sense is reversed: CLOCAL means the modem lines are ignored, so the carrier check goes
    // off.
    if (tty->termios.c_cflag & CLOCAL)
        clear_bit(ASYNCB_CHECK_CD, &port->flags);
    else
        set_bit(ASYNCB_CHECK_CD, &port->flags);
    uport->ops->set_termios(uport, &tty->termios, old);
}

// Brings the hardware up once; the I/O-error flag stays set while the port
// is unknown or its start-up failed, so reads and writes fail but the
// settings requests still reach the line. Line mutex held.
int startup(struct tty_struct *tty, struct uart_state *state, bool raise_lines)
{
    struct uart_port *uport = state->uart_port;
    struct tty_port *port = &state->port;

    if (tty_port_initialized(port))
        return 0;
    // Set before the first possible failure, so that the early returns below leave it in place.
    set_bit(TTY_IO_ERROR, &tty->flags);
    // Success on purpose: the open goes through, and the settings requests can then give the port
    // a type.
    if (!uport || uport->type == PORT_UNKNOWN)
        return 0;

    if (!state->xmit.buf) {
        // The allocation may sleep and so happens outside the port lock; the pointer is published
        // under it, where uart_write and the interrupt side look.
        unsigned long page = get_zeroed_page(GFP_KERNEL);
        if (!page)
            return -ENOMEM;
        spin_guard g(&uport->lock);
        state->xmit.buf = (char *)page;
        uart_circ_clear(&state->xmit);
    }

    if (int err = uport->ops->startup(uport); err) {
        // An administrator gets success with the error flag still set, so wrong port settings can
        // be corrected through the open terminal; others see the driver's error. The ring page
        // stays for shutdown to free.
        if (capable(CAP_SYS_ADMIN) || err > 0)
            return 0;
        return err;
    }

    // The console's line settings win once, at the first start.
    if (uart_console(uport) && uport->cons->cflag) {
        tty->termios.c_cflag = uport->cons->cflag;
        // Cleared so that later opens keep the terminal's own settings.
        uport->cons->cflag = 0;
    }
    change_speed(tty, state, nullptr);

    // A rate of B0 means hung up, so the outputs stay down. uart_open passes false and does not
    // raise them here.
    if (raise_lines && (tty->termios.c_cflag & CBAUD))
        uart_set_mctrl(uport, TIOCM_RTS | TIOCM_DTR);

    // Depends on change_speed having set the flag. If CTS is low now, transmission is held until
    // uart_handle_cts_change sees it rise.
    if (test_bit(ASYNCB_CTS_FLOW, &port->flags)) {
        spin_guard g(&uport->lock);
        if (!(uport->ops->get_mctrl(uport) & TIOCM_CTS))
            tty->hw_stopped = 1;
    }

    // Marked at the end, so that a failed start-up is not shut down as if it had succeeded.
    set_bit(ASYNCB_INITIALIZED, &port->flags);
    clear_bit(TTY_IO_ERROR, &tty->flags);
    return 0;
}

// Line mutex held; tty may be absent (removal, suspend).
void shutdown(struct tty_struct *tty, struct uart_state *state)
{
    struct uart_port *uport = state->uart_port;
    struct tty_port *port = &state->port;
    char *buf;

    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);

    // Testing and clearing in one step makes the hardware shutdown happen once, however often this
    // is called. The ring page below is dealt with in either case.
    if (test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags) && uport) {
        // Without a terminal there are no settings to ask, so the outputs drop as they do with
        // HUPCL.
        if (!tty || (tty->termios.c_cflag & HUPCL))
            uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
        // Reaches uart_port_shutdown, which waits for the interrupt handler before the page is
        // freed below.
        port->ops->shutdown(port);
    }
    // A line closed while suspended must not be started again by uart_resume_port.
    clear_bit(ASYNCB_SUSPENDED, &port->flags);

    // Taken off the ring under the lock: a racing writer sees no page.
    if (uport) {
        spin_guard g(&uport->lock);
        buf = state->xmit.buf;
        state->xmit.buf = nullptr;
    } else {
        // Without a port there is no port lock to take.
        buf = state->xmit.buf;
        state->xmit.buf = nullptr;
    }
    // Freed after the lock is released, when the ring no longer points to it.
    if (buf)
        free_page((unsigned long)buf);
}

bool is_console(struct uart_port *port)
{
    return uart_console(port);
}

void change_pm(struct uart_state *state, int pm_state)
{
    uart_change_pm(state, (enum uart_pm_state)pm_state);
}

} // namespace serial_internal

using namespace serial_internal;

// --- tty_port operations ---

extern "C" {
// Reports DCD as 1 or 0; a line without a port counts as having no carrier.
static int uart_carrier_raised(struct tty_port *port)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport = state->uart_port;
    unsigned int mctrl;

    if (!uport)
        return 0;
    {
        spin_guard g(&uport->lock);
        // Status interrupts are enabled before the lines are read, so a change just after the
        // reading is not missed.
        uport->ops->enable_ms(uport);
        mctrl = uport->ops->get_mctrl(uport);
    }
    return (mctrl & TIOCM_CAR) ? 1 : 0;
}
}

extern "C" {
// Raises or drops DTR and RTS together. An unknown port has no outputs to drive and is skipped.
static void uart_dtr_rts(struct tty_port *port, int onoff)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport = state->uart_port;

    if (!uport || uport->type == PORT_UNKNOWN)
        return;
    if (onoff)
        uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
    else
        uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
}
}

extern "C" {
// Called through the tty_port operations by shutdown. Sleepers waiting for a modem change are
// woken first, then the driver stops the chip, then any running handler is waited for.
static void uart_port_shutdown(struct tty_port *port)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport = state->uart_port;

    wake_up_interruptible(&port->delta_msr_wait);
    if (!uport)
        return;
    uport->ops->shutdown(uport);
    // The interrupt thread may still be in the handler.
    if (uport->irq)
        synchronize_irq(uport->irq);
}
}

extern "C" {
// Nothing to do, because uart_open calls startup itself.
static int uart_port_activate(struct tty_port *port, struct tty_struct *tty)
{
    return 0;
}
}

extern "C" {
extern "C" const struct tty_port_operations uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts        = uart_dtr_rts,
    .shutdown       = uart_port_shutdown,
    .activate       = uart_port_activate,
};
}

// --- terminal operations ---

extern "C" {

// Counts the opener, checks the port, powers it and starts it under the line mutex, then waits for
// readiness without it. The paths through err_dec_count take the count back; a failure of startup
// or of the wait leaves it raised.
static int uart_open(struct tty_struct *tty, struct file *filp)
{
    struct uart_driver *drv = (struct uart_driver *)tty->driver->driver_state;
    // The terminal's index selects the line in the array made by uart_register_driver.
    struct uart_state *state = drv->state + tty->index;
    struct tty_port *port = &state->port;
    struct uart_port *uport;
    int retval;

    if (mutex_lock_interruptible(&port->mutex))
        return -ERESTARTSYS;
    {
        spin_guard g(&port->lock);
        port->count++;
    }

    uport = state->uart_port;
    // Looked at under the line mutex, because a removal marks the port dead and unbinds it under
    // the same mutex.
    if (!uport || (uport->flags & UPF_DEAD)) {
        retval = -ENXIO;
        goto err_dec_count;
    }

    // Not reached when the port is missing, so driver_data is not set in that case; uart_close and
    // others test it for null.
    tty->driver_data = state;
    uport->state = state;
    port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;
    tty_port_tty_set(port, tty);

    if (tty_hung_up_p(filp)) {
        retval = -EAGAIN;
        goto err_dec_count;
    }

    // The first opener powers the port; later ones find it on.
    if (port->count == 1)
        uart_change_pm(state, UART_PM_STATE_ON);

    retval = startup(tty, state, false);
    // Waiting for the carrier can take arbitrarily long, and holding the mutex would lock out
    // closes, hangups and settings requests.
    mutex_unlock(&port->mutex);
    if (retval == 0)
        retval = tty_port_block_til_ready(port, tty, filp);
    return retval;

err_dec_count:
    {
        spin_guard g(&port->lock);
        port->count--;
    }
    mutex_unlock(&port->mutex);
    return retval;
}

static void uart_wait_until_sent(struct tty_struct *tty, int timeout);
static void uart_flush_buffer(struct tty_struct *tty);

// On the last close, drains and stops the port, detaches the terminal and wakes waiting openers.
// The drain comes before the line mutex is taken, the hardware shutdown after it.
static void uart_close(struct tty_struct *tty, struct file *filp)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port;
    struct uart_port *uport;

    if (!state)
        return;
    port = &state->port;
    // A zero result means there is nothing to tear down, for instance because other openers
    // remain.
    if (!tty_port_close_start(port, tty, filp))
        return;

    uport = state->uart_port;
    if (tty_port_initialized(port) && uport) {
        {
            spin_guard g(&uport->lock);
            // Input stops first, so nothing new arrives while the output drains.
            uport->ops->stop_rx(uport);
        }
        uart_wait_until_sent(tty, uport->timeout);
    }

    mutex_lock(&port->mutex);
    shutdown(tty, state);
    // The page is gone by now; this resets the ring's indexes and wakes writers.
    uart_flush_buffer(tty);
    tty_ldisc_flush(tty);
    tty_port_tty_set(port, nullptr);

    spin_lock(&port->lock);
    tty->closing = 0;
    // Someone is waiting to open the line, so it keeps its power and just pauses for close_delay.
    // The spin lock is dropped for the sleep.
    if (port->blocked_open) {
        spin_unlock(&port->lock);
        if (port->close_delay)
            msleep_interruptible(jiffies_to_msecs(port->close_delay));
        spin_lock(&port->lock);
    } else if (!uport || !uart_console(uport)) {
        spin_unlock(&port->lock);
        // Nobody is waiting and this is no console line, so the power can go. The lock is released
        // around the driver's hook.
        uart_change_pm(state, UART_PM_STATE_OFF);
        spin_lock(&port->lock);
    }
    clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    // The flags are cleared before the wake-ups, so a woken opener finds the close finished.
    clear_bit(ASYNCB_CLOSING, &port->flags);
    spin_unlock(&port->lock);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->close_wait);
    mutex_unlock(&port->mutex);
}

// Copies as much as fits into the ring, starts the transmitter and returns the number taken, which
// is short or 0 when the ring is full. It does not wait for room.
static int uart_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port;
    struct circ_buf *circ;
    int ret = 0;

    if (!state) {
        WARN_ON(1);
        return -EL3HLT;
    }
    port = state->uart_port;
    circ = &state->xmit;
    if (!port)
        return -EIO;

    spin_guard g(&port->lock);
    // A racing shutdown has taken the page away under this same lock.
    if (!circ->buf)
        return 0;
    while (count > 0) {
        int space = uart_circ_chars_free(circ);
        // Distance to the end of the page, since memcpy cannot wrap. With a size of 4096, head at
        // 4090 and an empty ring, ten bytes go as 6 up to the end and 4 from the start.
        int c = UART_XMIT_SIZE - circ->head;
        if (c > space)
            c = space;
        if (c > count)
            c = count;
        if (c <= 0)
            break;
        memcpy(circ->buf + circ->head, buf, c);
        // The mask wraps the index and needs a size that is a power of two: 4090 + 6 becomes 0.
        circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
        buf += c;
        count -= c;
        ret += c;
    }
    uart_start_locked(state, port);
    return ret;
}

// Queues one character without starting the transmitter; uart_flush_chars does that after a run of
// them. Returns 0 if the character did not fit.
static int uart_put_char(struct tty_struct *tty, unsigned char ch)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port = state ? state->uart_port : nullptr;
    struct circ_buf *circ;

    if (!port)
        return 0;
    circ = &state->xmit;
    spin_guard g(&port->lock);
    if (!circ->buf || uart_circ_chars_free(circ) == 0)
        return 0;
    circ->buf[circ->head] = ch;
    circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
    return 1;
}

// Resumes output after a stop. uart_start_locked still refuses if CTS holds the line or the ring
// is empty.
static void uart_start(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port = state ? state->uart_port : nullptr;

    if (!port)
        return;
    spin_guard g(&port->lock);
    uart_start_locked(state, port);
}

static void uart_flush_chars(struct tty_struct *tty)
{
    uart_start(tty);
}

static void uart_stop(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port = state ? state->uart_port : nullptr;

    if (!port)
        return;
    spin_guard g(&port->lock);
    port->ops->stop_tx(port);
}

// Without a ring page nothing can be queued: no room, nothing pending.
static int uart_write_room(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port = state ? state->uart_port : nullptr;

    if (!port)
        return 0;
    spin_guard g(&port->lock);
    return state->xmit.buf ? uart_circ_chars_free(&state->xmit) : 0;
}

static int uart_chars_in_buffer(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port = state ? state->uart_port : nullptr;

    if (!port)
        return 0;
    spin_guard g(&port->lock);
    return state->xmit.buf ? uart_circ_chars_pending(&state->xmit) : 0;
}

// Throws away output that has not been sent, including what the driver's own hook holds.
static void uart_flush_buffer(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port;

    if (!state) {
        WARN_ON(1);
        return;
    }
    port = state->uart_port;
    if (!port)
        return;
    {
        spin_guard g(&port->lock);
        uart_circ_clear(&state->xmit);
        if (port->ops->flush_buffer)
            port->ops->flush_buffer(port);
    }
    // Called without the port lock, because a woken line discipline may write at once and
    // uart_write takes that lock.
    tty_wakeup(tty);
}

// Sends a flow-control character ahead of the queued data, through the driver's hook if there is
// one.
static void uart_send_xchar(struct tty_struct *tty, char ch)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port = state ? state->uart_port : nullptr;

    if (!port)
        return;
    spin_guard g(&port->lock);
    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, ch);
        return;
    }
    // Left for the driver's transmit path to pick up. A zero character just clears the slot and
    // starts nothing.
    port->x_char = ch;
    if (ch)
        port->ops->start_tx(port);
}

// The flow-control kinds the terminal's settings ask for.
static upf_t uart_flow_mask(const struct tty_struct *tty)
{
    upf_t mask = 0;
    if (tty->termios.c_iflag & IXOFF)
        mask |= UPF_SOFT_FLOW;
    if (tty->termios.c_cflag & CRTSCTS)
        mask |= UPF_HARD_FLOW;
    return mask;
}

// Asks the sender to pause. Flow control that the port handles itself goes to the driver's hook,
// the rest is done here with VSTOP or by dropping RTS.
static void uart_throttle(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port = state ? state->uart_port : nullptr;
    if (!port)
        return;
    upf_t mask = uart_flow_mask(tty);

    if ((port->flags & mask) && port->ops->throttle) {
        {
            spin_guard g(&port->lock);
            port->ops->throttle(port);
        }
        // What the port handles is taken out. With IXOFF and CRTSCTS both on and only
        // UPF_HARD_FLOW in port->flags, UPF_SOFT_FLOW remains and VSTOP is sent. Without a hook
        // the mask stays whole.
        mask &= ~port->flags;
    }
    if (mask & UPF_SOFT_FLOW)
        uart_send_xchar(tty, tty->termios.c_cc[VSTOP]);
    if (mask & UPF_HARD_FLOW)
        uart_clear_mctrl(port, TIOCM_RTS);
}

static void uart_unthrottle(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port = state ? state->uart_port : nullptr;
    if (!port)
        return;
    upf_t mask = uart_flow_mask(tty);

    if ((port->flags & mask) && port->ops->unthrottle) {
        {
            spin_guard g(&port->lock);
            port->ops->unthrottle(port);
        }
        mask &= ~port->flags;
    }
    if (mask & UPF_SOFT_FLOW) {
        bool pending;
        {
            spin_guard g(&port->lock);
            // If the stop character is still waiting in x_char, cancelling it is enough: the
            // sender never saw it and needs no start character.
            pending = port->x_char != 0;
            if (pending)
                port->x_char = 0;
        }
        if (!pending)
            uart_send_xchar(tty, tty->termios.c_cc[VSTART]);
    }
    if (mask & UPF_HARD_FLOW)
        uart_set_mctrl(port, TIOCM_RTS);
}

// Applies new settings where they matter to the hardware, then handles the changes that touch the
// modem lines: the rate going to or from B0, and CTS flow control going on or off.
static void uart_set_termios(struct tty_struct *tty, struct ktermios *old)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *uport = state ? state->uart_port : nullptr;
    unsigned int cflag = tty->termios.c_cflag;
    // Input flags that change how the hardware is programmed; a change in others alone does not
    // reach the driver.
    unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
    bool sw_changed = false;

    if (!uport)
        return;
    if (old) {
        // A port that does XON/XOFF itself must also be told about the software flow flags and the
        // two characters.
        if (uport->flags & UPF_SOFT_FLOW) {
            iflag_mask |= IXANY | IXON | IXOFF;
            sw_changed = tty->termios.c_cc[VSTART] != old->c_cc[VSTART] ||
                         tty->termios.c_cc[VSTOP] != old->c_cc[VSTOP];
        }
        if (cflag == old->c_cflag && tty->termios.c_ospeed == old->c_ospeed &&
            tty->termios.c_ispeed == old->c_ispeed &&
            ((tty->termios.c_iflag ^ old->c_iflag) & iflag_mask) == 0 && !sw_changed)
            return;
    }

    change_speed(tty, state, old);
    // An unknown port has no registers to drive.
    if (!old || uport->type == PORT_UNKNOWN)
        return;
    // Read again because the driver may have altered the settings, as uart_get_baud_rate does with
    // a rate out of range.
    cflag = tty->termios.c_cflag;

    // B0 is the request to hang up, so both outputs drop.
    if ((old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
        uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
    } else if (!(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
        unsigned int mask = TIOCM_DTR;
        // RTS stays low if hardware flow control is on and the terminal is throttled; raising it
        // would invite data there is no room for.
        if (!(cflag & CRTSCTS) || !test_bit(TTY_THROTTLED, &tty->flags))
            mask |= TIOCM_RTS;
        uart_set_mctrl(uport, mask);
    }

    // Such a port watches CTS on its own, so hw_stopped is not used for it.
    if (uport->flags & UPF_HARD_FLOW)
        return;
    if ((old->c_cflag & CRTSCTS) && !(cflag & CRTSCTS)) {
        spin_guard g(&uport->lock);
        // CTS no longer counts, so output it was holding back is released.
        tty->hw_stopped = 0;
        uart_start_locked(state, uport);
    } else if (!(old->c_cflag & CRTSCTS) && (cflag & CRTSCTS)) {
        spin_guard g(&uport->lock);
        // CTS may already be low when flow control is switched on, and no change would be
        // reported; the level is checked once here.
        if (!(uport->ops->get_mctrl(uport) & TIOCM_CTS)) {
            tty->hw_stopped = 1;
            uport->ops->stop_tx(uport);
        }
    }
}

static void uart_set_ldisc(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;

    if (!state)
        return;
    // Drivers change the port's flags here, as a settings request does, and
    // a removal takes the port away: both under the line's mutex.
    mutex_guard g(&state->port.mutex);
    struct uart_port *uport = state->uart_port;
    if (uport && uport->ops->set_ldisc)
        uport->ops->set_ldisc(uport, tty->termios.c_line);
}

// Returns 0 even if there is no usable port or the driver has no hook.
static int uart_break_ctl(struct tty_struct *tty, int break_state)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port = &state->port;

    mutex_guard g(&port->mutex);
    struct uart_port *uport = state->uart_port;
    if (uport && uport->type != PORT_UNKNOWN && uport->ops->break_ctl)
        uport->ops->break_ctl(uport, break_state);
    return 0;
}

// Joins the outputs as last requested, from mctrl, with the inputs read from the chip. Fails with
// -EIO while the hardware is not up.
static int uart_tiocmget(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port = &state->port;

    mutex_guard g(&port->mutex);
    struct uart_port *uport = state->uart_port;
    if (!uport || io_error(tty))
        return -EIO;
    int result = uport->mctrl;
    spin_guard l(&uport->lock);
    result |= uport->ops->get_mctrl(uport);
    return result;
}

// Where a bit is in both set and clear, set wins in uart_update_mctrl.
static int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port = &state->port;

    mutex_guard g(&port->mutex);
    struct uart_port *uport = state->uart_port;
    if (!uport || io_error(tty))
        return -EIO;
    uart_update_mctrl(uport, set, clear);
    return 0;
}

// Drops the line for everyone at once: pending output is discarded instead of drained, the
// hardware stops and the open count goes to 0. A line that is not active is left alone.
static void uart_hangup(struct tty_struct *tty)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct tty_port *port = &state->port;

    mutex_guard g(&port->mutex);
    if (!test_bit(ASYNCB_NORMAL_ACTIVE, &port->flags))
        return;
    uart_flush_buffer(tty);
    shutdown(tty, state);
    {
        spin_guard l(&port->lock);
        port->count = 0;
        clear_bit(ASYNCB_NORMAL_ACTIVE, &port->flags);
    }
    tty_port_tty_set(port, nullptr);
    // Openers waiting for the carrier and tasks waiting for a modem change must notice that the
    // line is gone.
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
}

// Polls the driver until the transmitter is empty, a signal arrives or the limit passes. An
// unknown port, or one with no FIFO size, returns at once.
static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
    struct uart_state *state = (struct uart_state *)tty->driver_data;
    struct uart_port *port = state ? state->uart_port : nullptr;

    if (!port || port->type == PORT_UNKNOWN || port->fifosize == 0)
        return;

    serial_internal::send_wait w =
        serial_internal::wait_until_sent_bounds(port->timeout, port->fifosize, timeout);
    unsigned long expire = jiffies + w.limit;
    while (!port->ops->tx_empty(port)) {
        msleep_interruptible(jiffies_to_msecs(w.char_time));
        if (signal_pending_flag(current))
            break;
        // time_after compares correctly even when jiffies wraps around.
        if (time_after(jiffies, expire))
            break;
    }
}

} // extern "C"

extern "C" int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
extern "C" int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount);
extern const struct file_operations uart_proc_fops;
extern const struct attribute_group *tty_dev_attr_groups[];

extern "C" {
// uart_register_driver puts this table on the tty_driver it makes. The methods find their line
// through tty->driver_data, which uart_open sets.
extern "C" const struct tty_operations uart_ops = {
    .open            = uart_open,
    .close           = uart_close,
    .write           = uart_write,
    .put_char        = uart_put_char,
    .flush_chars     = uart_flush_chars,
    .write_room      = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl           = uart_ioctl,
    .set_termios     = uart_set_termios,
    .throttle        = uart_throttle,
    .unthrottle      = uart_unthrottle,
    .stop            = uart_stop,
    .start           = uart_start,
    .hangup          = uart_hangup,
    .break_ctl       = uart_break_ctl,
    .flush_buffer    = uart_flush_buffer,
    .set_ldisc       = uart_set_ldisc,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar      = uart_send_xchar,
    .tiocmget        = uart_tiocmget,
    .tiocmset        = uart_tiocmset,
    .get_icount      = uart_get_icount,
    .proc_fops       = &uart_proc_fops,
};
}

// --- driver and port registration ---

extern "C" int uart_register_driver(struct uart_driver *drv)
{
    // Builds the line array and the terminal driver, fills both in, and registers the terminal
    // driver last, once opens can be served. Failures unwind and leave drv->state null, so
    // registration can be tried again.
    struct tty_driver *normal;

    // A second registration would lose the first one's lines.
    if (WARN_ON(drv->state))
        return -EBUSY;
    if (drv->nr <= 0)
        return -ENOMEM;

    // Zeroed memory matters: a null uart_port marks a line with nothing bound to it.
    drv->state = (struct uart_state *)kcalloc(drv->nr, sizeof(struct uart_state), GFP_KERNEL);
    if (!drv->state)
        return -ENOMEM;

    normal = tty_alloc_driver(drv->nr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
    if (IS_ERR(normal)) {
        kfree(drv->state);
        drv->state = nullptr;
        return -ENOMEM;
    }
    drv->tty_driver = normal;

    normal->driver_name = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->minor_start = drv->minor;
    normal->type = TTY_DRIVER_TYPE_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->init_termios = tty_std_termios;
    normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
    // The way back from a terminal to its UART driver, used by uart_open.
    normal->driver_state = drv;
    tty_set_operations(normal, &uart_ops);

    for (int i = 0; i < drv->nr; i++) {
        struct tty_port *port = &drv->state[i].port;
        tty_port_init(port);
        port->ops = &uart_port_ops;
        port->close_delay = 125;        // half a second
        port->closing_wait = 7500;      // thirty seconds
    }

    if (tty_register_driver(normal) < 0) {
        for (int i = 0; i < drv->nr; i++)
            tty_port_destroy(&drv->state[i].port);
        put_tty_driver(normal);
        kfree(drv->state);
        drv->state = nullptr;
        drv->tty_driver = nullptr;
        return -ENOMEM;
    }
    return 0;
}

// Undoes uart_register_driver. The terminal driver goes first, so no new open can reach the line
// array freed afterwards. A second call finds a null tty_driver and returns.
extern "C" void uart_unregister_driver(struct uart_driver *drv)
{
    struct tty_driver *p = drv->tty_driver;

    if (!p)
        return;
    tty_unregister_driver(p);
    put_tty_driver(p);
    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
}

static void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
    char address[64];

    switch (port->iotype) {
    case UPIO_PORT:
        snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
        break;
    case UPIO_HUB6:
        snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
        break;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_MEM4K:
    case UPIO_MEMX:
        snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
        break;
    default:
        snprintf(address, sizeof(address), "*unknown*");
        break;
    }
    // The chip samples sixteen times per bit, so a clock of 1843200 is shown as base_baud 115200.
    printk(KERN_INFO "%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n",
           port->dev ? dev_name(port->dev) : "", port->dev ? ": " : "", drv->dev_name,
           drv->tty_driver->name_base + (int)port->line, address, (int)port->irq,
           (int)(port->uartclk / 16), uart_type(port));
}

// Probes a newly bound port, reports it and leaves it idle until an open. Runs under port_mutex
// and the line mutex, called by uart_add_one_port.
static void uart_configure_port(struct uart_driver *drv, struct uart_state *state,
                                struct uart_port *port)
{
    // No address means nothing to probe; the port stays bound and can be given one later.
    if (!port->iobase && !port->mapbase && !port->membase)
        return;

    if (port->flags & UPF_BOOT_AUTOCONF) {
        int flags = 0;
        if (port->flags & UPF_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;
        // A fixed type is trusted as set; otherwise it starts as unknown, so that a failed probe
        // leaves it so.
        if (!(port->flags & UPF_FIXED_TYPE)) {
            port->type = PORT_UNKNOWN;
            flags |= UART_CONFIG_TYPE;
        }
        port->ops->config_port(port, flags);
    }

    if (port->type == PORT_UNKNOWN)
        return;

    uart_report_port(drv, port);
    uart_change_pm(state, UART_PM_STATE_ON);
    {
        // DTR stays as the console set-up left it; all other outputs off.
        spin_guard g(&port->lock);
        port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
    }
    // Registered this late because the port now has its type, its power and its outputs; an
    // enabled console is not registered twice.
    if (port->cons && !(port->cons->flags & CON_ENABLED))
        register_console(port->cons);
    // Other lines sleep until uart_open powers them, but the console must be able to print at any
    // time.
    if (!uart_console(port))
        uart_change_pm(state, UART_PM_STATE_OFF);
}

extern "C" int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_state *state;
    struct tty_port *port;
    struct device *tty_dev;

    // The line number indexes the array, so it is checked before the pointer is formed.
    if (!drv->state || uport->line >= (unsigned int)drv->nr)
        return -EINVAL;
    state = drv->state + uport->line;
    port = &state->port;

    mutex_guard pm(&port_mutex);
    mutex_guard lm(&port->mutex);
    // One port per line: the line must be removed before it can be bound again.
    if (state->uart_port)
        return -EINVAL;

    state->uart_port = uport;
    // Matches no real state, so the first power request reaches the driver.
    state->pm_state = UART_PM_STATE_UNDEFINED;
    uport->cons = drv->cons;
    uport->state = state;
    // The enabled console's lock is in use by its writes already.
    if (!uart_console_enabled(uport))
        spin_lock_init(&uport->lock);

    uart_configure_port(drv, state, uport);

    tty_dev = tty_port_register_device_attr(port, drv->tty_driver, uport->line, uport->dev,
                                            state, tty_dev_attr_groups);
    // A missing terminal device is logged and does not undo the binding; the result is still 0.
    if (!IS_ERR_OR_NULL(tty_dev))
        device_set_wakeup_capable(tty_dev, true);
    else
        printk(KERN_ERR "Cannot register tty device on line %d\n", (int)uport->line);

    // A port that was removed and is added again would otherwise be refused by uart_open.
    uport->flags &= ~UPF_DEAD;
    return 0;
}

extern "C" int uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_state *state;
    struct tty_port *port;
    struct tty_struct *tty;

    if (!drv->state || uport->line >= (unsigned int)drv->nr)
        return -EINVAL;
    state = drv->state + uport->line;
    port = &state->port;

    // The mismatch is just reported; from here on the port bound to the line is the one removed.
    if (state->uart_port != uport)
        printk(KERN_ALERT "Removing wrong port: %p != %p\n", state->uart_port, uport);

    mutex_guard pm(&port_mutex);
    mutex_lock(&port->mutex);
    uport = state->uart_port;
    if (!uport) {
        mutex_unlock(&port->mutex);
        return -EINVAL;
    }
    // New opens fail from here on, even while the mutex is released.
    uport->flags |= UPF_DEAD;
    // The hangup below ends in uart_hangup, which takes this mutex itself.
    mutex_unlock(&port->mutex);

    tty_unregister_device(drv->tty_driver, uport->line);
    tty = tty_port_tty_get(port);
    // An open terminal is hung up before the registers are released, so the hardware is stopped
    // while it can still be reached.
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }

    mutex_lock(&port->mutex);
    // An unknown port gave its resources back during the probe.
    if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
        uport->ops->release_port(uport);
    uport->type = PORT_UNKNOWN;
    state->uart_port = nullptr;
    mutex_unlock(&port->mutex);
    return 0;
}

// --- helpers for the drivers' interrupt paths ---

extern "C" bool uart_tx_stopped(struct uart_port *port)
{
    // Either pointer may be null, before binding or while the line is closed; then nothing holds
    // output back.
    struct tty_struct *tty = port->state ? port->state->port.tty : nullptr;

    return tty && (tty->stopped || tty->hw_stopped);
}

// Lets writers know there is room in the ring. A port that is not bound yet has no state and
// nobody to wake.
extern "C" void uart_write_wakeup(struct uart_port *port)
{
    if (port->state)
        tty_port_tty_wakeup(&port->state->port);
}

extern "C" void uart_insert_char(struct uart_port *port, unsigned int status,
                                 unsigned int overrun, unsigned int ch, unsigned int flag)
{
    struct tty_port *tport = &port->state->port;

    // The character is dropped if it carries an ignored condition other than an overrun, since an
    // overrun says nothing about this character itself. A full buffer is counted, not reported.
    if ((status & port->ignore_status_mask & ~overrun) == 0)
        if (tty_insert_flip_char(tport, (unsigned char)ch, (char)flag) == 0)
            ++port->icount.buf_overrun;

    // The overrun belongs after the character it came with.
    if (status & ~port->ignore_status_mask & overrun)
        if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
            ++port->icount.buf_overrun;
}

// Tells the line discipline, counts the change and, where the carrier matters, lets openers in
// when it rises or hangs up when it falls. The port must be bound, as state is used unchecked.
extern "C" void uart_handle_dcd_change(struct uart_port *uport, unsigned int status)
{
    struct tty_port *port = &uport->state->port;
    struct tty_struct *tty = tty_port_tty_get(port);

    if (tty) {
        if (struct tty_ldisc *ld = tty_ldisc_ref(tty)) {
            if (ld->ops->dcd_change)
                ld->ops->dcd_change(tty, status);
            tty_ldisc_deref(ld);
        }
    }
    uport->icount.dcd++;
    if (test_bit(ASYNCB_CHECK_CD, &port->flags)) {
        if (status)
            wake_up_interruptible(&port->open_wait);
        else if (tty)
            tty_hangup(tty);
    }
    tty_kref_put(tty);
}

// Holds or resumes output as CTS falls or rises. It takes no lock around start_tx and stop_tx, so
// the caller must already hold the port lock.
extern "C" void uart_handle_cts_change(struct uart_port *uport, unsigned int status)
{
    struct tty_port *port = &uport->state->port;
    struct tty_struct *tty;

    uport->icount.cts++;
    if (!test_bit(ASYNCB_CTS_FLOW, &port->flags))
        return;
    tty = tty_port_tty_get(port);
    if (!tty)
        return;
    // Acts when the level and hw_stopped disagree, so a repeated report of the same level changes
    // nothing.
    if (tty->hw_stopped) {
        if (status) {
            tty->hw_stopped = 0;
            uport->ops->start_tx(uport);
            uart_write_wakeup(uport);
        }
    } else if (!status) {
        tty->hw_stopped = 1;
        uport->ops->stop_tx(uport);
    }
    tty_kref_put(tty);
}

// Turns the terminal's rate into one between min and max, correcting termios when the wish cannot
// be met. B0 is computed as 9600 while termios goes on saying B0.
extern "C" unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
                                           struct ktermios *old, unsigned int min,
                                           unsigned int max)
{
    unsigned int altbaud;
    bool hung_up = false;

    switch (port->flags & UPF_SPD_MASK) {
    case UPF_SPD_HI:   altbaud = 57600; break;
    case UPF_SPD_VHI:  altbaud = 115200; break;
    case UPF_SPD_SHI:  altbaud = 230400; break;
    case UPF_SPD_WARP: altbaud = 460800; break;
    default:           altbaud = 38400; break;   // custom keeps 38400 for its divisor
    }

    // The first round tries the request, the second the fallback. For 230400 with a maximum of
    // 115200 and an old rate of 9600, round one writes 9600 into termios and round two returns it.
    for (int round = 0; round < 2; round++) {
        unsigned int baud = tty_termios_baud_rate(termios);

        if (baud == 38400)
            baud = altbaud;
        if (baud == 0) {
            hung_up = true;
            baud = 9600;
        }
        if (baud >= min && baud <= max)
            return baud;

        // Out of range: fall back to the old rate, else to the nearest end.
        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            // Cleared so that the old rate is tried once.
            old = nullptr;
            continue;
        }
        if (!hung_up) {
            // One step inside the range, so the rate read back in the next round passes the check:
            // a maximum of 115200 gives 115199.
            unsigned int to = baud <= min ? min + 1 : max - 1;
            tty_termios_encode_baud_rate(termios, to, to);
        }
    }
    WARN_ON(1);
    return 0;
}

// --- console helpers ---

extern "C" void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
                                   void (*putchar)(struct uart_port *, int))
{
    for (unsigned int i = 0; i < count; i++, s++) {
        // Terminals need the carriage return to get back to column one; count covers the
        // characters of s, not the added ones.
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, *s);
    }
}

extern "C" int uart_set_options(struct uart_port *port, struct console *co, int baud,
                                int parity, int bits, int flow)
{
    struct ktermios termios;
    struct ktermios dummy;

    // The console may be set up before uart_add_one_port has run, and the driver needs a usable
    // lock. One already in use must not be reset.
    if (!uart_console_enabled(port))
        spin_lock_init(&port->lock);

    memset(&termios, 0, sizeof(termios));
    memset(&dummy, 0, sizeof(dummy));
    termios.c_cflag = console_cflag(baud, parity, bits, flow);

    // uart_configure_port keeps this bit when it clears the other outputs.
    port->mctrl |= TIOCM_DTR;
    port->ops->set_termios(port, &termios, &dummy);
    // Kept for startup, which gives these settings to the terminal on the first open.
    if (co)
        co->cflag = termios.c_cflag;
    return 0;
}

extern "C" struct tty_driver *uart_console_device(struct console *co, int *index)
{
    // The console's data pointer has to hold the uart_driver.
    struct uart_driver *p = (struct uart_driver *)co->data;

    *index = co->index;
    return p->tty_driver;
}

extern "C" struct uart_port *uart_get_console(struct uart_port *ports, int nr,
                                              struct console *co)
{
    // Uses the requested line if it has an address, else the first that does. With four ports,
    // index -1 and an address on port 1 first, co->index becomes 1. If no port has one, the index
    // ends at nr and the result is null.
    int idx = co->index;

    if (idx < 0 || idx >= nr || (ports[idx].iobase == 0 && ports[idx].membase == nullptr)) {
        for (idx = 0; idx < nr; idx++)
            if (ports[idx].iobase != 0 || ports[idx].membase != nullptr)
                break;
    }
    co->index = idx;
    return idx < nr ? ports + idx : nullptr;
}

// --- power management ---

namespace {

// Match callback for device_find_child: data points to the device number looked for.
int match_devt(struct device *dev, void *data)
{
    return dev->devt == *(dev_t *)data;
}

// The line's terminal device may wake the system; a line without a
// registered device cannot.
bool line_may_wake(struct uart_driver *drv, struct uart_port *uport)
{
    if (!uport->dev)
        return false;
    dev_t devt = MKDEV(drv->tty_driver->major, drv->tty_driver->minor_start + uport->line);
    struct device *tty_dev = device_find_child(uport->dev, &devt, match_devt);
    if (!tty_dev)
        return false;
    bool may = device_may_wakeup(tty_dev);
    // Gives back the reference device_find_child took.
    put_device(tty_dev);
    return may;
}

} // namespace

// Quiets the port for sleep and marks the line so that uart_resume_port can bring it back. A
// console stays running if console suspend is disabled, and a line that may wake the system stays
// up with its interrupt armed.
extern "C" int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_state *state = drv->state + uport->line;
    struct tty_port *port = &state->port;
    bool stop_console = console_suspend_enabled || !uart_console(uport);

    mutex_guard g(&port->mutex);
    if (line_may_wake(drv, uport)) {
        // Remembered only if arming worked, so that resume undoes exactly what was done.
        if (!irq_set_irq_wake(uport->irq, 1))
            uport->irq_wake = 1;
        return 0;
    }

    if (stop_console)
        uport->suspended = 1;

    if (tty_port_initialized(port)) {
        const struct uart_ops *ops = uport->ops;

        if (stop_console) {
            // The line trades one flag for the other: shutdown will not stop the hardware again,
            // and resume knows it has to start it.
            set_bit(ASYNCB_SUSPENDED, &port->flags);
            clear_bit(ASYNCB_INITIALIZED, &port->flags);
            spin_guard l(&uport->lock);
            ops->stop_tx(uport);
            // Drops the outputs on the chip but leaves uport->mctrl alone, from which resume
            // restores them.
            ops->set_mctrl(uport, 0);
            ops->stop_rx(uport);
        }
        // Three waits, each followed by a look: a transmitter that drained
        // during the last wait is not reported.
        bool empty = ops->tx_empty(uport);
        for (int waits = 0; !empty && waits < 3; waits++) {
            msleep(10);
            empty = ops->tx_empty(uport);
        }
        if (!empty)
            printk(KERN_ERR "%s%s%s%d: Unable to drain transmitter\n",
                   uport->dev ? dev_name(uport->dev) : "", uport->dev ? ": " : "",
                   drv->dev_name, drv->tty_driver->name_base + (int)uport->line);
        if (stop_console)
            ops->shutdown(uport);
    }

    if (console_suspend_enabled && uart_console(uport))
        console_stop(uport->cons);
    // Power goes last, as the steps above still use the registers.
    if (stop_console)
        uart_change_pm(state, UART_PM_STATE_OFF);
    return 0;
}

// Reverses uart_suspend_port: power, then settings, then outputs and transmission.
extern "C" int uart_resume_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_state *state = drv->state + uport->line;
    struct tty_port *port = &state->port;
    bool stop_console = console_suspend_enabled || !uart_console(uport);

    mutex_guard g(&port->mutex);
    // This line was left running, so there is just the wake-up setting to undo.
    if (!uport->suspended && line_may_wake(drv, uport)) {
        if (uport->irq_wake) {
            irq_set_irq_wake(uport->irq, 0);
            uport->irq_wake = 0;
        }
        return 0;
    }
    uport->suspended = 0;

    if (uart_console(uport)) {
        struct ktermios termios;
        memset(&termios, 0, sizeof(termios));
        termios.c_cflag = uport->cons->cflag;
        // startup clears the console's cflag at the first open, and from then on the terminal
        // holds the settings.
        if (!termios.c_cflag && port->tty)
            termios = port->tty->termios;
        if (console_suspend_enabled)
            uart_change_pm(state, UART_PM_STATE_ON);
        uport->ops->set_termios(uport, &termios, nullptr);
        // The console may print again only when power and line settings are back.
        if (console_suspend_enabled)
            console_start(uport->cons);
    }

    if (test_bit(ASYNCB_SUSPENDED, &port->flags)) {
        const struct uart_ops *ops = uport->ops;

        uart_change_pm(state, UART_PM_STATE_ON);
        {
            spin_guard l(&uport->lock);
            // Outputs stay low until the start-up has worked.
            ops->set_mctrl(uport, 0);
        }
        if (stop_console) {
            if (ops->startup(uport) == 0) {
                // The chip may have lost its settings while powered down, so they are applied
                // again before output resumes.
                if (port->tty)
                    change_speed(port->tty, state, nullptr);
                {
                    spin_guard l(&uport->lock);
                    ops->set_mctrl(uport, uport->mctrl);
                    // Restarts what was left in the ring when the line was suspended.
                    ops->start_tx(uport);
                }
                set_bit(ASYNCB_INITIALIZED, &port->flags);
            } else {
                // The start-up failed: leave the port shut down.
                shutdown(port->tty, state);
            }
        }
        // Cleared whether or not the start-up worked; ASYNCB_INITIALIZED tells which.
        clear_bit(ASYNCB_SUSPENDED, &port->flags);
    }
    return 0;
}
