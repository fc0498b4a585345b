// One 8250-family port: register access, the type table, start and stop,
// the interrupt service with receive and transmit, line settings, modem
// lines, power and the port's address ranges.
#include "8250.h"
#include <tovra/kernel.h>
#include <x86/io.h>
#include <tovra/printk.h>
#include <tovra/ratelimit.h>
#include <tovra/delay.h>
#include <tovra/watchdog.h>
#include <tovra/errno.h>
#include <tovra/jiffies.h>
#include <tovra/timer.h>
#include <tovra/interrupt.h>
#include <tovra/irqnr.h>
#include <tovra/ioport.h>
#include <tovra/tty.h>
#include <tovra/tty_flip.h>
#include <tovra/tty_ldisc.h>
#include <tovra/console.h>
#include <tovra/termios.h>
#include <tovra/wait.h>
#include <uapi/tovra/serial.h>
#include <tovra/sysrq.h>
#include <uapi/tovra/ioctls.h>
#include <x86/io.h>

// Runs one 8250-family port, from raw register access up to the operations table that the serial
// core calls. Register traffic goes through accessors chosen for the port's bus type, so those
// must be installed before anything else here runs. The interrupt handler, or a timer on ports
// without an interrupt, receives characters, follows the modem lines and feeds the transmitter
// from the core's ring buffer. The port structure keeps copies of IER, LCR and ACR for
// read-modify-write under the port lock, and saves LSR and MSR bits that a read clears until a
// later reader consumes them. Startup tests the chip for quirks and records them as bug bits that
// steer the later paths.
#define BOTH_EMPTY (UART_LSR_TEMT | UART_LSR_THRE)
#ifndef N_PPS
#define N_PPS 18                // the pulse-per-second discipline
#endif

// Indexed by port type; row 16 is unused.
extern "C" const struct serial8250_config uart_config[PORT_MAX_8250 + 1] = {
    [PORT_UNKNOWN]   = { "unknown", 1, 1, 0x00, 0 },
    [PORT_8250]      = { "8250", 1, 1, 0x00, 0 },
    [PORT_16450]     = { "16450", 1, 1, 0x00, 0 },
    [PORT_16550]     = { "16550", 1, 1, 0x00, 0 },
    [PORT_16550A]    = { "16550A", 16, 16, 0x81, UART_CAP_FIFO },
    [PORT_CIRRUS]    = { "Cirrus", 1, 1, 0x00, 0 },
    [PORT_16650]     = { "ST16650", 1, 1, 0x00, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
    [PORT_16650V2]   = { "ST16650V2", 32, 16, 0x41, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
    [PORT_16750]     = { "TI16750", 64, 64, 0xa1,
                         UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE | UART_CAP_UUE },
    [PORT_STARTECH]  = { "Startech", 1, 1, 0x00, 0 },
    [PORT_16C950]    = { "16C950/954", 128, 128, 0x81, UART_CAP_FIFO | UART_CAP_SLEEP },
    [PORT_16654]     = { "ST16654", 64, 32, 0x61, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
    [PORT_16850]     = { "XR16850", 128, 128, 0x81, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
    [PORT_RSA]       = { "RSA", 2048, 2048, 0xc1, UART_CAP_FIFO },
    [PORT_NS16550A]  = { "NS16550A", 16, 16, 0x81, UART_CAP_FIFO | UART_NATSEMI },
    [PORT_XSCALE]    = { "XScale", 32, 32, 0x81, UART_CAP_FIFO | UART_CAP_UUE | UART_CAP_RTOIE },
    [16]             = { nullptr, 0, 0, 0x00, 0 },
    [PORT_OCTEON]    = { "OCTEON", 64, 64, 0x81, UART_CAP_FIFO },
    [PORT_AR7]       = { "AR7", 16, 16, 0x01, UART_CAP_FIFO | UART_CAP_AFE },
    [PORT_U6_16550A] = { "U6_16550A", 64, 64, 0x81, UART_CAP_FIFO | UART_CAP_AFE },
    [PORT_TEGRA]     = { "Tegra", 32, 8, 0x51, UART_CAP_FIFO | UART_CAP_RTOIE },
    [PORT_XR17D15X]  = { "XR17D15X", 64, 64, 0x81,
                         UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP },
    [PORT_LPC3220]   = { "LPC3220", 64, 32, 0x09, UART_CAP_FIFO },
    [PORT_8250_CIR]  = { "CIR port", 0, 0, 0x00, 0 },
    [PORT_XR17V35X]  = { "XR17V35X", 256, 256, 0xf1,
                         UART_CAP_FIFO | UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP },
    [PORT_TRUMANAGE] = { "TruManage", 1, 1024, 0x00, UART_CAP_HFIFO },
    [PORT_ALTR_16550_F32]  = { "Altera 16550 FIFO32", 32, 32, 0x81, UART_CAP_FIFO | UART_CAP_AFE },
    [PORT_ALTR_16550_F64]  = { "Altera 16550 FIFO64", 64, 64, 0x81, UART_CAP_FIFO | UART_CAP_AFE },
    [PORT_ALTR_16550_F128] = { "Altera 16550 FIFO128", 128, 128, 0x81, UART_CAP_FIFO | UART_CAP_AFE },
};
// The array is sized by PORT_MAX_8250, so raising that constant stops the build here until the new
// row has been thought of. Without a row the new type would get a null name and a zero FIFO size.
static_assert(sizeof(uart_config) / sizeof(uart_config[0]) == 29);

// --- Register access -----------------------------------------------------------

namespace {

// Register n of the port; negative n reaches the RSA registers below the base.
inline unsigned long reg_offset(struct uart_port *p, int offset)
{
    // Multiplies because the offset may be negative. With regshift 2, register 3 lies at byte 12
    // and register -8 at -32; the conversion wraps, and adding the result to an unsigned base
    // wraps back to 32 below it.
    return (unsigned long)((long)offset * (1L << p->regshift));
}

unsigned int hub6_serial_in(struct uart_port *p, int offset)
{
    // The first I/O port selects the register and the second carries the data. The two accesses
    // belong together: another access to the same base in between would move the selection.
    outb((u8)(reg_offset(p, offset) + p->hub6 - 1), (u16)p->iobase);
    return inb((u16)(p->iobase + 1));
}

void hub6_serial_out(struct uart_port *p, int offset, int value)
{
    outb((u8)(reg_offset(p, offset) + p->hub6 - 1), (u16)p->iobase);
    outb((u8)value, (u16)(p->iobase + 1));
}

unsigned int mem_serial_in(struct uart_port *p, int offset)
{
    return readb(p->membase + reg_offset(p, offset));
}

void mem_serial_out(struct uart_port *p, int offset, int value)
{
    writeb((u8)value, p->membase + reg_offset(p, offset));
}

unsigned int mem32_serial_in(struct uart_port *p, int offset)
{
    return readl(p->membase + reg_offset(p, offset));
}

void mem32_serial_out(struct uart_port *p, int offset, int value)
{
    writel((u32)value, p->membase + reg_offset(p, offset));
}

unsigned int io_serial_in(struct uart_port *p, int offset)
{
    return inb((u16)(p->iobase + reg_offset(p, offset)));
}

void io_serial_out(struct uart_port *p, int offset, int value)
{
    outb((u8)value, (u16)(p->iobase + reg_offset(p, offset)));
}

int default_serial_dl_read(struct uart_8250_port *up)
{
    // The divisor latch shares its addresses with the data register and IER, so the caller must
    // have opened it through LCR first. Otherwise this read would take a received character.
    return (int)(serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8);
}

void default_serial_dl_write(struct uart_8250_port *up, int value)
{
    // The low byte goes to DLL and the high byte to DLM: divisor 384 is 0x180, written as 0x80 and
    // 0x01. Bits above 16 are lost.
    serial_out(up, UART_DLL, value & 0xff);
    serial_out(up, UART_DLM, value >> 8 & 0xff);
}

// Memory-mapped chips may post the write: read LCR to push it out.
void serial_out_sync(struct uart_8250_port *up, int offset, int value)
{
    struct uart_port *p = &up->port;
    serial_out(up, offset, value);
    // The range test relies on the memory types having neighbouring numbers. LCR is chosen because
    // reading it changes nothing in the chip.
    if (p->iotype >= UPIO_MEM && p->iotype <= UPIO_MEM4K)
        (void)serial_in(up, UART_LCR);
}

} // namespace

// Installs the accessors for the port's bus type together with the standard divisor routines.
// Types without a case of their own get port I/O.
extern "C" void set_io_from_upio(struct uart_8250_port *up)
{
    struct uart_port *p = &up->port;

    up->dl_read = default_serial_dl_read;
    up->dl_write = default_serial_dl_write;
    switch (p->iotype) {
    case UPIO_HUB6:
        p->serial_in = hub6_serial_in;
        p->serial_out = hub6_serial_out;
        break;
    case UPIO_MEM:
        p->serial_in = mem_serial_in;
        p->serial_out = mem_serial_out;
        break;
    case UPIO_MEM32:
        p->serial_in = mem32_serial_in;
        p->serial_out = mem32_serial_out;
        break;
    default:
        p->serial_in = io_serial_in;
        p->serial_out = io_serial_out;
        break;
    }
    // Startup compares this with iotype and runs this function again when the bus type was changed
    // in the meantime.
    up->cur_iotype = p->iotype;
    // Replaces whatever handler was set, so a driver with its own handler has to store it after
    // this call.
    p->handle_irq = serial8250_default_handle_irq;
}

extern "C" void serial_icr_write(struct uart_8250_port *up, int offset, int value)
{
    // The 16C950's extra registers sit behind an index: SCR takes the number, ICR the value. The
    // scratch register is therefore overwritten.
    serial_out(up, UART_SCR, offset);
    serial_out(up, UART_ICR, value);
}

extern "C" unsigned int serial_icr_read(struct uart_8250_port *up, int offset)
{
    // ICR reads back only while ICRRD is set in ACR. The bit is added to the value written, not to
    // up->acr, so the last write can restore the chip from the copy.
    serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
    serial_out(up, UART_SCR, offset);
    unsigned int value = serial_in(up, UART_ICR);
    serial_icr_write(up, UART_ACR, up->acr);
    return value;
}

extern "C" void serial8250_clear_fifos(struct uart_8250_port *p)
{
    if (p->capabilities & UART_CAP_FIFO) {
        // The FIFOs are enabled before the clear bits are given, because those bits count only
        // together with the enable bit. The last write leaves the FIFOs off, so a caller that
        // wants them must program FCR again.
        serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
        serial_out(p, UART_FCR, 0);
    }
}

extern "C" void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p)
{
    serial8250_clear_fifos(p);
    // Brings the FIFOs back with the type's own trigger level, such as 0x81 for a 16550A, not with
    // a lower level that the line settings may have chosen.
    serial_out(p, UART_FCR, uart_config[p->port.type].fcr);
}
EXPORT_SYMBOL_GPL(serial8250_clear_and_reinit_fifos);

// Fills the FIFO size, transmit load and capabilities the port left at 0.
extern "C" void serial8250_fill_from_type(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;
    // A type beyond the table uses row 0, "unknown", with a FIFO of 1 and no capabilities.
    const struct serial8250_config *row = &uart_config[port->type <= PORT_MAX_8250 ? port->type : 0];
    // Zero means not set, and anything else is the port driver's choice and stays. A 16550A with
    // all three at 0 gets 16, 16 and the FIFO capability; if its driver had set tx_loadsz to 1,
    // that 1 is kept. Values taken from one type also survive a change of type unless they are
    // zeroed first.
    if (!port->fifosize)
        port->fifosize = row->fifo_size;
    if (!up->tx_loadsz)
        up->tx_loadsz = row->tx_loadsz;
    if (!up->capabilities)
        up->capabilities = (u16)row->flags;
}

// Sleep mode for chips that have one.
static void serial8250_set_sleep(struct uart_8250_port *p, int sleep)
{
    // These Exar chips have a register of their own for sleep, so the IER and EFR steps below are
    // not for them.
    if (p->port.type == PORT_XR17V35X || p->port.type == PORT_XR17D15X) {
        serial_out(p, UART_EXAR_SLEEP, sleep ? 0xff : 0);
        return;
    }
    if (!(p->capabilities & UART_CAP_SLEEP))
        return;
    if (p->capabilities & UART_CAP_EFR) {
        // EFR is visible only while LCR holds the mode B value, and its ECB bit unlocks the sleep
        // bit in IER. Hence the order: open EFR, set ECB, close it, write IER, then go back and
        // lock it again.
        serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(p, UART_EFR, UART_EFR_ECB);
        serial_out(p, UART_LCR, 0);
    }
    // Overwrites every interrupt enable in the chip but leaves up->ier alone. On chips with EFR,
    // LCR also ends at 0, so the port needs its line settings and IER programmed again before use.
    serial_out(p, UART_IER, sleep ? UART_IER_SLEEP : 0);
    if (p->capabilities & UART_CAP_EFR) {
        serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(p, UART_EFR, 0);
        serial_out(p, UART_LCR, 0);
    }
}

// RSA boards: switch the large FIFO on or off; true when it reads back so.
static bool rsa_set_fifo(struct uart_8250_port *up, bool on)
{
    unsigned int mode = serial_in(up, UART_RSA_MSR);
    bool is_on = mode & UART_RSA_MSR_FIFO;
    // The register is written only when the state differs, and read again afterwards: a board that
    // does not take the bit yields false, and the callers then leave the clock value alone.
    if (is_on != on) {
        serial_out(up, UART_RSA_MSR, on ? (mode | UART_RSA_MSR_FIFO) : (mode & ~UART_RSA_MSR_FIFO));
        mode = serial_in(up, UART_RSA_MSR);
        is_on = mode & UART_RSA_MSR_FIFO;
    }
    return is_on == on;
}

static void enable_rsa(struct uart_8250_port *up)
{
    if (up->port.type != PORT_RSA)
        return;
    // uartclk doubles as the record of the board's mode: 921600 * 16 = 14745600 means the large
    // FIFO and fast clock are on. It changes only after the switch has read back correctly, so
    // divisors are never computed for a clock that is not running.
    if (up->port.uartclk != 921600 * 16) {
        port_lock_guard g(&up->port);
        if (rsa_set_fifo(up, true))
            up->port.uartclk = 921600 * 16;
    }
    if (up->port.uartclk == 921600 * 16)
        serial_out(up, UART_RSA_FRR, 0);
}

static void disable_rsa(struct uart_8250_port *up)
{
    if (up->port.type != PORT_RSA || up->port.uartclk != 921600 * 16)
        return;
    port_lock_guard g(&up->port);
    // Back to an eighth of the fast clock, 14745600 / 8 = 1843200, the usual PC serial clock.
    if (rsa_set_fifo(up, false))
        up->port.uartclk = 921600 * 16 / 8;
}

// --- Transmitter waits ---------------------------------------------------------

extern "C" void wait_for_xmitr(struct uart_8250_port *up, int bits)
{
    // Polls about once a microsecond, so it gives up after roughly 10 ms. There is no return
    // value; the caller goes on either way and a dead chip cannot hang it.
    unsigned int tmout = 10000;
    for (;;) {
        unsigned int status = serial_in(up, UART_LSR);
        // Reading LSR clears its error bits. They are saved here so that the receive path can
        // still attach them to a character.
        up->lsr_saved_flags |= status & UART_LSR_BRK_ERROR_BITS;
        if ((status & (unsigned)bits) == (unsigned)bits)
            break;
        if (--tmout == 0)
            break;
        udelay(1);
    }
    if (up->port.flags & UPF_CONS_FLOW) {
        // With console flow control the wait for CTS may last a million turns of 1 microsecond.
        // The change bits of MSR, also cleared by reading, are kept for serial8250_modem_status.
        for (tmout = 1000000; tmout; tmout--) {
            unsigned int msr = serial_in(up, UART_MSR);
            up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
            if (msr & UART_MSR_CTS)
                break;
            udelay(1);
            // A second per character, often with interrupts off.
            touch_nmi_watchdog();
        }
    }
}

// --- Transmit and receive ------------------------------------------------------

static inline void __stop_tx(struct uart_8250_port *p)
{
    // Skips the slow register write when the interrupt is already off. The change to p->ier is a
    // read-modify-write, so the port lock must be held.
    if (p->ier & UART_IER_THRI) {
        p->ier &= (u8)~UART_IER_THRI;
        serial_out(p, UART_IER, p->ier);
    }
}

extern "C" {
static void serial8250_stop_tx(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    __stop_tx(up);
    // Turning off THRI only stops refills; TXDIS also holds back what is already in the chip's
    // FIFO. That is why an empty ring uses __stop_tx instead: there the FIFO must still drain.
    if (port->type == PORT_16C950) {
        up->acr |= UART_ACR_TXDIS;
        serial_icr_write(up, UART_ACR, up->acr);
    }
}
}

// Reached in serial8250_start_tx with the port as argument, after THRI was found off and before
// up->ier is changed.
pause_point_of<struct uart_8250_port *> start_tx_pause;

extern "C" {
static void serial8250_start_tx(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);

    // A return of 0 means the DMA side has taken the data, so no transmit interrupt is wanted.
    if (up->dma && !serial8250_tx_dma(up))
        return;
    if (!(up->ier & UART_IER_THRI)) {
        start_tx_pause.reached(up);
        up->ier |= UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
        // On such chips enabling THRI with an idle transmitter raises no interrupt, and output
        // would never begin. The first load is therefore sent from here; later ones follow from
        // the interrupt it causes.
        if (up->bugs & UART_BUG_TXEN) {
            unsigned int lsr = serial_in(up, UART_LSR);
            up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
            if (lsr & UART_LSR_TEMT)
                serial8250_tx_chars(up);
        }
    }
    if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
        up->acr &= (u8)~UART_ACR_TXDIS;
        serial_icr_write(up, UART_ACR, up->acr);
    }
}
}

extern "C" {
static void serial8250_stop_rx(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    up->ier &= (u8)~UART_IER_RLSI;
    up->port.read_status_mask &= ~UART_LSR_DR;
    serial_out(up, UART_IER, up->ier);
}
}

extern "C" {
static void serial8250_enable_ms(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    // Without a usable MSR, modem interrupts would report nothing meaningful, so they stay off.
    if (up->bugs & UART_BUG_NOMSR)
        return;
    up->ier |= UART_IER_MSI;
    serial_out(up, UART_IER, up->ier);
}
}

// A break on the console line arms the SysRq key for 5 seconds; a second
// break while armed goes on to the terminal. True: drop this break.
static bool handle_break_locked(struct uart_port *port)
{
    if (port->cons && port->cons->index == (int)port->line && (port->cons->flags & CON_ENABLED)) {
        if (!port->sysrq) {
            port->sysrq = jiffies + 5 * HZ;
            // 0 stands for not armed. When jiffies plus 5 seconds happens to wrap to exactly 0,
            // the value 1 is stored instead.
            if (!port->sysrq)
                port->sysrq = 1;
            return true;
        }
        port->sysrq = 0;
    }
    if ((port->flags & UPF_SAK) && port->state) {
        // The lookup returns a counted reference, or null when no terminal is attached. The
        // reference is dropped once the secure attention has been started.
        if (struct tty_struct *tty = tty_port_tty_get(&port->state->port)) {
            do_SAK(tty);
            tty_kref_put(tty);
        }
    }
    return false;
}

// While SysRq is armed, the next non-zero character is its command.
static bool handle_sysrq_char(struct uart_port *port, unsigned int ch)
{
    if (!port->sysrq)
        return false;
    if (ch && time_before(jiffies, port->sysrq)) {
        // Still armed while the action prints: the console only tries the
        // port lock, which this path holds.
        handle_sysrq((int)ch);
        port->sysrq = 0;
        return true;
    }
    // Reached for a character of 0 or one that comes after the deadline: either disarms the key
    // and is then handled as ordinary input.
    port->sysrq = 0;
    return false;
}

// Drains the receiver, starting from an LSR value the caller has already read, and returns the
// last LSR read so that the caller can judge the transmitter from it. The port lock must be held
// on entry; it is released for a while and held again on return.
extern "C" unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr)
{
    struct uart_port *port = &up->port;
    // The first pass is not counted, so one call takes at most 257 characters. The limit keeps a
    // status register stuck at data ready from holding the CPU here.
    int max_count = 256;

    do {
        unsigned int ch = 0;
        unsigned int flag = TTY_NORMAL;

        // A break can be reported without data ready. RX is not read then, and the break goes on
        // as character 0.
        if (lsr & UART_LSR_DR)
            ch = serial_in(up, UART_RX);
        port->icount.rx++;
        // Adds the errors that other LSR readers, such as wait_for_xmitr, saved from being lost.
        // They land on the next character read.
        lsr |= up->lsr_saved_flags;
        up->lsr_saved_flags = 0;

        if (unlikely(lsr & UART_LSR_BRK_ERROR_BITS)) {
            if (lsr & UART_LSR_BI) {
                // A break also looks like a bad stop bit and bad parity. Clearing both makes it
                // count once, as a break.
                lsr &= (unsigned char)~(UART_LSR_FE | UART_LSR_PE);
                port->icount.brk++;
                if (port->handle_break)
                    port->handle_break(port);
                if (handle_break_locked(port))
                    goto next;
            } else if (lsr & UART_LSR_PE) {
                port->icount.parity++;
            } else if (lsr & UART_LSR_FE) {
                port->icount.frame++;
            }
            if (lsr & UART_LSR_OE)
                port->icount.overrun++;
            // The counters above have seen every error; only now are the ones the terminal did not
            // ask for removed. A parity error without INPCK is thus counted, yet the character is
            // delivered as normal.
            lsr &= (unsigned char)port->read_status_mask;
            if (lsr & UART_LSR_BI)
                flag = TTY_BREAK;
            else if (lsr & UART_LSR_PE)
                flag = TTY_PARITY;
            else if (lsr & UART_LSR_FE)
                flag = TTY_FRAME;
        }
        if (handle_sysrq_char(port, ch))
            goto next;
        uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
next:
        lsr = (unsigned char)serial_in(up, UART_LSR);
    } while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && max_count-- > 0);

    // The push may hand the input to the discipline: not under the lock.
    if (port->state) {
        spin_unlock(&port->lock);
        tty_flip_buffer_push(&port->state->port);
        spin_lock(&port->lock);
    }
    return lsr;
}
EXPORT_SYMBOL_GPL(serial8250_rx_chars);

// Expects the port lock held and room in the transmitter. The handler calls it on THRE, start_tx
// only for chips that need the first push.
extern "C" void serial8250_tx_chars(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;

    // The flow control character goes ahead of the data and even while output is stopped. It is
    // sent alone; the next transmit interrupt continues with the ring.
    if (port->x_char) {
        serial_out(up, UART_TX, port->x_char);
        port->icount.tx++;
        port->x_char = 0;
        return;
    }
    if (!port->state || uart_tx_stopped(port)) {
        serial8250_stop_tx(port);
        return;
    }
    struct circ_buf *xmit = &port->state->xmit;
    if (!xmit->buf || uart_circ_empty(xmit)) {
        __stop_tx(up);
        return;
    }
    // THRE means the transmit FIFO is empty, so a full load fits without asking the chip between
    // bytes: 16 for a 16550A. A load of 0 is raised to 1, because --count on 0 would wrap.
    unsigned int count = up->tx_loadsz ? up->tx_loadsz : 1;
    do {
        serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
        // The mask needs a power-of-two ring size; from UART_XMIT_SIZE - 1 the tail goes back to
        // 0.
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
        port->icount.tx++;
        if (uart_circ_empty(xmit))
            break;
        // For chips with this capability tx_loadsz is only an upper bound, 1024 for TruManage. The
        // loop goes on as long as the transmitter still reports itself fully empty after each
        // byte.
        if ((up->capabilities & UART_CAP_HFIFO) &&
            (serial_in(up, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
            break;
    } while (--count > 0);

    // Writers are woken while some data is left, so they can refill the ring before the line falls
    // idle.
    if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
        uart_write_wakeup(port);
    if (uart_circ_empty(xmit))
        __stop_tx(up);
}
EXPORT_SYMBOL_GPL(serial8250_tx_chars);

// Reads MSR and acts on the changes it reports, with the port lock held. The returned value holds
// the current line levels plus the change bits, saved ones included.
extern "C" unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;
    unsigned int status = serial_in(up, UART_MSR);

    status |= up->msr_saved_flags;
    up->msr_saved_flags = 0;
    // Changes are counted and passed on only while modem interrupts are enabled. Otherwise they
    // are dropped here, since both the chip's bits and the saved ones are already cleared.
    if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
        if (status & UART_MSR_TERI)
            port->icount.rng++;
        if (status & UART_MSR_DDSR)
            port->icount.dsr++;
        if (status & UART_MSR_DDCD)
            uart_handle_dcd_change(port, status & UART_MSR_DCD);
        if (status & UART_MSR_DCTS)
            uart_handle_cts_change(port, status & UART_MSR_CTS);
        // Wakes those waiting for a modem line to change, after the counters they compare have
        // been updated.
        wake_up_interruptible(&port->state->port.delta_msr_wait);
    }
    return status;
}
EXPORT_SYMBOL_GPL(serial8250_modem_status);

extern "C" int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
    struct uart_8250_port *up = up_to_u8250p(port);

    // Answered before the lock is taken: 0 tells the caller that this port did not raise the
    // interrupt, which matters on a shared line.
    if (iir & UART_IIR_NO_INT)
        return 0;
    port_lock_guard g(port);
    unsigned char status = (unsigned char)serial_in(up, UART_LSR);
    if (status & (UART_LSR_DR | UART_LSR_BI)) {
        // A nonzero return from the DMA side means the characters still have to be read by hand.
        if (!up->dma || serial8250_rx_dma(up, iir))
            status = serial8250_rx_chars(up, status);
    }
    serial8250_modem_status(up);
    if (!up->dma && (status & UART_LSR_THRE))
        serial8250_tx_chars(up);
    return 1;
}
EXPORT_SYMBOL_GPL(serial8250_handle_irq);

extern "C" int serial8250_default_handle_irq(struct uart_port *port)
{
    return serial8250_handle_irq(port, serial_in(up_to_u8250p(port), UART_IIR));
}

// Exar chips also want their interrupt summary read to clear it.
extern "C" int exar_handle_irq(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    int ret = serial8250_handle_irq(port, serial_in(up, UART_IIR));
    if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) {
        // The four summary registers are read whatever the port's own handler returned, and their
        // values do not affect the result.
        for (int reg = UART_EXAR_INT0; reg <= UART_EXAR_INT0 + 3; reg++)
            (void)serial_in(up, reg);
    }
    return ret;
}

// --- Timers --------------------------------------------------------------------

extern "C" unsigned int serial8250_poll_interval(struct uart_8250_port *up)
{
    unsigned int timeout = up->port.timeout;
    // Polls about twice per FIFO time, less 2 jiffies: a timeout of 20 gives 8. Up to 6 the answer
    // is fixed at 1, because the formula gives 0 for 4 and wraps to a huge number below that.
    return timeout > 6 ? timeout / 2 - 2 : 1;
}

extern "C" void serial8250_timeout(unsigned long data)
{
    struct uart_8250_port *up = (struct uart_8250_port *)data;
    // Uses the port's own handler, so a polled port gets the same service as one with an
    // interrupt, and then rearms itself.
    up->port.handle_irq(&up->port);
    mod_timer(&up->timer, jiffies + serial8250_poll_interval(up));
}

// For chips that do not raise THRE again: look for a lost transmit interrupt.
extern "C" void serial8250_backup_timeout(unsigned long data)
{
    struct uart_8250_port *up = (struct uart_8250_port *)data;
    struct uart_port *port = &up->port;
    {
        port_lock_guard g(port);
        // The chip is masked while IIR and LSR are sampled, so that the sampling does not compete
        // with a real interrupt.
        if (port->irq)
            serial_out(up, UART_IER, 0);
        unsigned int iir = serial_in(up, UART_IIR);
        unsigned int lsr = serial_in(up, UART_LSR);
        up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
        bool pending = port->x_char || (port->state && port->state->xmit.buf &&
                                        !uart_circ_empty(&port->state->xmit));
        // An interrupt counts as lost when the chip reports none although THRI is on, data is
        // waiting and the holding register is empty. IIR is then rewritten as a transmit
        // interrupt, which leads to the send below.
        if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) && pending &&
            (lsr & UART_LSR_THRE)) {
            iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
            iir |= UART_IIR_THRI;
        }
        if (!(iir & UART_IIR_NO_INT))
            serial8250_tx_chars(up);
        // The driver's copy, not the chip's earlier word: a console line
        // written without the lock may have masked the chip meanwhile, and
        // the transmit may have stopped just now.
        if (port->irq)
            serial_out(up, UART_IER, up->ier);
    }
    // A fifth of a second is added because this timer is only a safety net; the normal flow comes
    // from the interrupt.
    mod_timer(&up->timer, jiffies + serial8250_poll_interval(up) + HZ / 5);
}

// --- Port operations -----------------------------------------------------------

extern "C" {
static unsigned int serial8250_tx_empty(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    port_lock_guard g(port);
    unsigned int lsr = serial_in(up, UART_LSR);
    up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
    // Both bits are needed: THRE alone says that the next byte can be loaded, while the last one
    // may still be in the shift register.
    return (lsr & BOTH_EMPTY) == BOTH_EMPTY ? TIOCSER_TEMT : 0;
}
}

extern "C" {
static unsigned int serial8250_get_mctrl(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    // Goes through the common routine and not straight to MSR, as a plain read would clear change
    // bits that nobody had counted.
    unsigned int status = serial8250_modem_status(up);
    unsigned int ret = 0;
    if (status & UART_MSR_DCD)
        ret |= TIOCM_CAR;
    if (status & UART_MSR_RI)
        ret |= TIOCM_RNG;
    if (status & UART_MSR_DSR)
        ret |= TIOCM_DSR;
    if (status & UART_MSR_CTS)
        ret |= TIOCM_CTS;
    return ret;
}
}

extern "C" {
static void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    unsigned char mcr = 0;
    if (mctrl & TIOCM_RTS)
        mcr |= UART_MCR_RTS;
    if (mctrl & TIOCM_DTR)
        mcr |= UART_MCR_DTR;
    if (mctrl & TIOCM_OUT1)
        mcr |= UART_MCR_OUT1;
    if (mctrl & TIOCM_OUT2)
        mcr |= UART_MCR_OUT2;
    if (mctrl & TIOCM_LOOP)
        mcr |= UART_MCR_LOOP;
    // mcr_mask removes bits the board must not get, then mcr_force and up->mcr are added, so a
    // forced bit wins over the mask. DTR and RTS give 0x03; with OUT2 forced (0x08) and automatic
    // flow control in up->mcr (0x20) the chip gets 0x2b.
    mcr = (unsigned char)((mcr & up->mcr_mask) | up->mcr_force | up->mcr);
    serial_out(up, UART_MCR, mcr);
}
}

extern "C" {
static void serial8250_break_ctl(struct uart_port *port, int break_state)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    port_lock_guard g(port);
    // Only -1 starts a break; any other value ends it. Working on the copy leaves the word format
    // in LCR as it was.
    if (break_state == -1)
        up->lcr |= UART_LCR_SBC;
    else
        up->lcr &= (u8)~UART_LCR_SBC;
    serial_out(up, UART_LCR, up->lcr);
}
}

// At most 10 messages in 5 seconds, counted over all ports together.
static DEFINE_RATELIMIT_STATE(lsr_check_rs, 5 * HZ, 10);
static DEFINE_RATELIMIT_STATE(dma_request_rs, 5 * HZ, 10);

extern "C" {
// Brings the port from closed to receiving: wake and clear the chip, test its quirks, attach the
// interrupt or timer, raise the outputs, and enable the receive interrupts last. Errors return
// before those interrupts are enabled.
static int serial8250_startup(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);

    if (port->type == PORT_8250_CIR)
        return -ENODEV;
    serial8250_fill_from_type(up);
    up->mcr = 0;
    if (port->iotype != up->cur_iotype)
        set_io_from_upio(up);

    if (port->type == PORT_16C950) {
        up->acr = 0;
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_IER, 0);
        serial_out(up, UART_LCR, 0);
        // Writing 0 to CSR resets the 16C950, which also clears EFR. The enhanced mode is
        // therefore switched on again right after it.
        serial_icr_write(up, UART_CSR, 0);
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_LCR, 0);
    }
    enable_rsa(up);

    serial8250_clear_fifos(up);
    (void)serial_in(up, UART_LSR);
    (void)serial_in(up, UART_RX);
    (void)serial_in(up, UART_IIR);
    (void)serial_in(up, UART_MSR);

    // No chip answers: a floating bus reads all ones.
    if (!(port->flags & UPF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
        if (__ratelimit(&lsr_check_rs))
            printk(KERN_INFO "ttyS%d: LSR safety check engaged!\n", serial_index(port));
        return -ENODEV;
    }

    if (port->type == PORT_16850) {
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        // The TX bit of FCTR selects which trigger level TRG sets. The first pass, with the bit
        // clear, sets the receive level and the second the transmit level.
        unsigned int fctr = serial_in(up, UART_FCTR) & ~(UART_FCTR_TX | UART_FCTR_TRGD);
        serial_out(up, UART_FCTR, (int)(fctr | UART_FCTR_TRGD));
        serial_out(up, UART_TRG, UART_TRG_96);
        serial_out(up, UART_FCTR, (int)(fctr | UART_FCTR_TRGD | UART_FCTR_TX));
        serial_out(up, UART_TRG, UART_TRG_96);
        serial_out(up, UART_LCR, 0);
    }

    if (port->irq) {
        // Another port's handler on a shared line must not see the test.
        bool shared = port->irqflags & IRQ_REQ_SHARED;
        // The nosync form does not wait for a handler that is already running. The matching
        // enable_irq uses the same saved flag, so the two calls stay paired.
        if (shared)
            disable_irq_nosync(port->irq);
        unsigned int iir1, iir2;
        {
            port_lock_guard g(port);
            wait_for_xmitr(up, UART_LSR_THRE);
            // The write must have reached the chip before the microsecond starts, or IIR would be
            // read too early and a good chip would look broken.
            serial_out_sync(up, UART_IER, UART_IER_THRI);
            udelay(1);
            iir1 = serial_in(up, UART_IIR);
            serial_out(up, UART_IER, 0);
            serial_out_sync(up, UART_IER, UART_IER_THRI);
            udelay(1);
            iir2 = serial_in(up, UART_IIR);
            serial_out(up, UART_IER, 0);
        }
        if (shared)
            enable_irq(port->irq);
        // A sound chip raises THRE each time THRI is switched on with an empty transmitter. With
        // IIR at 0x02 first and 0x01 after the second switch, the interrupt came only once, and
        // the backup timer is needed. UPF_BUG_THRE asks for the timer whatever the test says.
        if ((!(iir1 & UART_IIR_NO_INT) && (iir2 & UART_IIR_NO_INT)) ||
            (port->flags & UPF_BUG_THRE)) {
            up->bugs |= UART_BUG_THRE;
            pr_debug("ttyS%d - using backup timer\n", serial_index(port));
        }
    }

    if (up->bugs & UART_BUG_THRE) {
        up->timer.function = serial8250_backup_timeout;
        up->timer.data = (unsigned long)up;
        mod_timer(&up->timer, jiffies + serial8250_poll_interval(up) + HZ / 5);
    }

    if (!port->irq) {
        // A polled port needs the full service, not the backup timer's.
        up->timer.function = serial8250_timeout;
        up->timer.data = (unsigned long)up;
        mod_timer(&up->timer, jiffies + serial8250_poll_interval(up));
    } else if (int err = serial_link_irq_chain(up); err < 0) {
        // The backup timer is already running at this point. It has to be stopped before the error
        // return, or it would go on touching a port that never opened.
        if (up->bugs & UART_BUG_THRE) {
            del_timer_sync(&up->timer);
            up->timer.function = serial8250_timeout;
        }
        return err;
    }

    // Also closes the divisor latch, so that the IER and RX accesses below reach the real
    // registers.
    serial_out(up, UART_LCR, UART_LCR_WLEN8);
    {
        port_lock_guard g(port);
        if (port->flags & UPF_FOURPORT) {
            if (!port->irq)
                port->mctrl |= TIOCM_OUT1;
        } else if (port->irq) {
            // On PC boards OUT2 connects the chip's interrupt output to the bus; without it no
            // interrupt would arrive. Four-port cards use OUT1 instead, here to mark a port that
            // is polled.
            port->mctrl |= TIOCM_OUT2;
        }
        serial8250_set_mctrl(port, port->mctrl);

        if (!skip_txen_test && !(port->flags & UPF_NO_TXEN_TEST)) {
            serial_out(up, UART_IER, UART_IER_THRI);
            unsigned int lsr = serial_in(up, UART_LSR);
            unsigned int iir = serial_in(up, UART_IIR);
            serial_out(up, UART_IER, 0);
            // THRI has just been enabled with an idle transmitter, so IIR must show an interrupt.
            // If it shows none, serial8250_start_tx has to push the first load itself; otherwise
            // the bug bit is cleared, even if it was set before.
            if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT)) {
                if (!(up->bugs & UART_BUG_TXEN)) {
                    up->bugs |= UART_BUG_TXEN;
                    pr_debug("ttyS%d - enabling bad tx status workarounds\n",
                             serial_index(port));
                }
            } else {
                up->bugs &= (u16)~UART_BUG_TXEN;
            }
        }
    }

    (void)serial_in(up, UART_LSR);
    (void)serial_in(up, UART_RX);
    (void)serial_in(up, UART_IIR);
    (void)serial_in(up, UART_MSR);
    // Errors and line changes from before the open must not be attached to the first character of
    // the new session.
    up->lsr_saved_flags = 0;
    up->msr_saved_flags = 0;

    // Without its channels the port works by interrupts for good.
    if (up->dma && serial8250_request_dma(up)) {
        if (__ratelimit(&dma_request_rs))
            printk(KERN_WARNING "ttyS%d - failed to request DMA\n", serial_index(port));
        up->dma = nullptr;
    }
    up->ier = UART_IER_RLSI | UART_IER_RDI;
    serial_out(up, UART_IER, up->ier);

    if (port->flags & UPF_FOURPORT) {
        // The card's four ports share one control register at the end of their 32-byte block: a
        // base of 0x2a8 gives 0x2a0 | 0x1f = 0x2bf.
        unsigned int icp = (port->iobase & 0xfe0) | 0x1f;
        outb_p(0x80, (u16)icp);
        (void)inb_p((u16)icp);
    }
    return 0;
}
}

extern "C" {
static void serial8250_shutdown(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);

    {
        // The copy changes under the lock: a transmit start or a handler
        // working on its old value would switch the interrupts on again.
        port_lock_guard g(port);
        up->ier = 0;
        serial_out(up, UART_IER, 0);
    }
    // Interrupts are off by now, so no handler starts new DMA work for the channels. The release
    // runs without the port lock.
    if (up->dma)
        serial8250_release_dma(up);
    {
        port_lock_guard g(port);
        if (port->flags & UPF_FOURPORT) {
            (void)inb((u16)((port->iobase & 0xfe0) | 0x1f));
            port->mctrl |= TIOCM_OUT1;
        } else {
            port->mctrl &= ~TIOCM_OUT2;
        }
        serial8250_set_mctrl(port, port->mctrl);
    }
    // Ends a break that was still being sent, so the line is not left in it after the close.
    serial_out(up, UART_LCR, (int)(serial_in(up, UART_LCR) & ~UART_LCR_SBC));
    serial8250_clear_fifos(up);
    disable_rsa(up);
    (void)serial_in(up, UART_RX);

    // Waits for a running timer function to finish. It must not be called under the port lock,
    // because the backup function takes that lock and both would wait forever.
    del_timer_sync(&up->timer);
    up->timer.function = serial8250_timeout;
    if (port->irq)
        serial_unlink_irq_chain(up);
}
}

// Turns the terminal settings into register values, then programs them under the port lock. The
// rate really set is written back to termios, and the LCR and IER copies are brought up to date on
// the way.
extern "C" void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios,
                                          struct ktermios *old)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    unsigned char cval;
    bool parity_problem = false;

    switch (termios->c_cflag & CSIZE) {
    case CS5: cval = UART_LCR_WLEN5; break;
    case CS6: cval = UART_LCR_WLEN6; break;
    case CS7: cval = UART_LCR_WLEN7; break;
    default:  cval = UART_LCR_WLEN8; break;
    }
    if (termios->c_cflag & CSTOPB)
        cval |= UART_LCR_STOP;
    if (termios->c_cflag & PARENB) {
        cval |= UART_LCR_PARITY;
        if (up->bugs & UART_BUG_PARITY)
            parity_problem = true;
    }
    // Even parity is the absence of PARODD. Without PARENB the bit has no effect, so it needs no
    // further test.
    if (!(termios->c_cflag & PARODD))
        cval |= UART_LCR_EPAR;
    if (termios->c_cflag & CMSPAR)
        cval |= UART_LCR_SPAR;

    // The limits come from a 16-bit divisor and 16 clocks per bit. A clock of 1843200 allows 1 to
    // 115200 baud.
    unsigned int baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff,
                                           port->uartclk / 16);
    unsigned int quot = uart_get_divisor(port, baud);
    // Such chips cannot take a divisor whose low byte is 0: 256 (0x100) becomes 257, an error of
    // under half a percent.
    if ((up->bugs & UART_BUG_QUOT) && (quot & 0xff) == 0)
        quot++;

    unsigned char fcr = 0;
    if ((up->capabilities & UART_CAP_FIFO) && port->fifosize > 1) {
        fcr = uart_config[port->type].fcr;
        // Clears the trigger bits so that each character interrupts at once: 0x81 becomes 0x01. At
        // 1200 baud a trigger of 8 would hold characters back for about 67 ms. Chips with the
        // parity quirk get the same setting.
        if ((baud < 2400 && !up->dma) || parity_problem)
            fcr &= (unsigned char)~UART_FCR_TRIGGER_MASK;
    }

    if ((up->capabilities & UART_CAP_AFE) && port->fifosize >= 32) {
        up->mcr &= (u8)~UART_MCR_AFE;
        if (termios->c_cflag & CRTSCTS)
            up->mcr |= UART_MCR_AFE;
    }

    port_lock_guard g(port);
    uart_update_timeout(port, termios->c_cflag, baud);

    // Two masks work together: read_status_mask names the conditions that may mark a character,
    // ignore_status_mask those that make it disappear.
    port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
    if (termios->c_iflag & INPCK)
        port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
    if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
        port->read_status_mask |= UART_LSR_BI;

    port->ignore_status_mask = 0;
    if (termios->c_iflag & IGNPAR)
        port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
    if (termios->c_iflag & IGNBRK) {
        port->ignore_status_mask |= UART_LSR_BI;
        // Overruns too, when parity errors are ignored as well.
        if (termios->c_iflag & IGNPAR)
            port->ignore_status_mask |= UART_LSR_OE;
    }
    // Data ready is set for every received character, so ignoring it discards all input.
    if (!(termios->c_cflag & CREAD))
        port->ignore_status_mask |= UART_LSR_DR;

    up->ier &= (u8)~UART_IER_MSI;
    // Modem interrupts are needed for pulse timing on DCD, for CTS flow control, or when carrier
    // matters. With CLOCAL set and neither of the others they stay off.
    if (!(up->bugs & UART_BUG_NOMSR) &&
        ((port->flags & UPF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) ||
         !(termios->c_cflag & CLOCAL)))
        up->ier |= UART_IER_MSI;
    if (up->capabilities & UART_CAP_UUE)
        up->ier |= UART_IER_UUE;
    if (up->capabilities & UART_CAP_RTOIE)
        up->ier |= UART_IER_RTOIE;
    serial_out(up, UART_IER, up->ier);

    if (up->capabilities & UART_CAP_EFR) {
        unsigned char efr = (termios->c_cflag & CRTSCTS) ? UART_EFR_CTS : 0;
        // EFR can be reached only in this LCR mode. The LCR write that opens the divisor latch
        // below also ends it.
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, (port->flags & UPF_EXAR_EFR) ? UART_XR_EFR : UART_EFR, efr);
    }

    // National chips show the divisor registers in bank 2, others behind DLAB. Either way IER and
    // the data register are hidden until cval is written back.
    if (up->capabilities & UART_NATSEMI)
        serial_out(up, UART_LCR, UART_LCR_NS_BANK2);
    else
        serial_out(up, UART_LCR, cval | UART_LCR_DLAB);

    if (port->type == PORT_XR17V35X) {
        // The divisor in 32nds, because this chip also takes a fraction. At 125 MHz and 115200
        // baud x is 2170: 67 whole, 26 left over, so DLD gets 13 sixteenths.
        unsigned int x = port->uartclk * 2 / baud;
        serial_dl_write(up, (int)(x / 32));
        serial_out(up, UART_EXAR_DLD, (int)(((x % 32) + 1) / 2 & 0xf));
    } else {
        serial_dl_write(up, (int)quot);
    }

    // The 16750 accepts its 64-byte FIFO bit only while the divisor latch is open, so FCR has to
    // be written before LCR is restored.
    if (port->type == PORT_16750)
        serial_out(up, UART_FCR, fcr);
    serial_out(up, UART_LCR, cval);
    up->lcr = cval;
    if (port->type != PORT_16750 && (fcr & UART_FCR_ENABLE_FIFO)) {
        // The FIFO is switched on by itself first, since the other FCR bits count only once it is
        // enabled.
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(up, UART_FCR, fcr);
    }
    serial8250_set_mctrl(port, port->mctrl);

    // A requested rate of 0 means hang up and is left as it is; writing the real rate over it
    // would hide that request.
    if (tty_termios_baud_rate(termios))
        tty_termios_encode_baud_rate(termios, baud, baud);
}
EXPORT_SYMBOL(serial8250_do_set_termios);

extern "C" {
static void serial8250_set_termios(struct uart_port *port, struct ktermios *termios,
                                   struct ktermios *old)
{
    if (port->set_termios)
        port->set_termios(port, termios, old);
    else
        serial8250_do_set_termios(port, termios, old);
}
}

extern "C" {
static void serial8250_set_ldisc(struct uart_port *port, int new_ldisc)
{
    if (new_ldisc == N_PPS) {
        // set_termios looks at this flag and keeps the modem interrupts on for pulse timing even
        // when CLOCAL is set. Clearing it below does not switch them off by itself; the next
        // set_termios decides that.
        port->flags |= UPF_HARDPPS_CD;
        port_lock_guard g(port);
        serial8250_enable_ms(port);
    } else {
        port->flags &= ~UPF_HARDPPS_CD;
    }
}
}

extern "C" void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
    (void)oldstate;
    // State 0 is full power; every other state counts as sleep.
    serial8250_set_sleep(up_to_u8250p(port), state != 0);
}
EXPORT_SYMBOL(serial8250_do_pm);

extern "C" {
static void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
    if (port->pm)
        port->pm(port, state, oldstate);
    else
        serial8250_do_pm(port, state, oldstate);
}
}

// --- Address ranges ------------------------------------------------------------

static unsigned int serial8250_port_size(struct uart_8250_port *pt)
{
    if (pt->port.iotype == UPIO_MEM4K)
        return 0x1000;
    // Eight registers spread by regshift: 8 bytes at shift 0, 32 at shift 2.
    return 8u << pt->port.regshift;
}

extern "C" int serial8250_request_std_resource(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;
    unsigned int size = serial8250_port_size(up);

    switch (port->iotype) {
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_MEM4K:
    case UPIO_MEMX:
        // No physical address means that there is no range to claim; the port uses the membase it
        // was given.
        if (!port->mapbase)
            return 0;
        if (!request_mem_region(port->mapbase, size, "serial"))
            return -EBUSY;
        if (port->flags & UPF_IOREMAP) {
            port->membase = (unsigned char __iomem *)ioremap_nocache(port->mapbase, size);
            if (!port->membase) {
                // The range was claimed just above and has to be given back, or the next attempt
                // would find it busy.
                release_mem_region(port->mapbase, size);
                return -ENOMEM;
            }
        }
        return 0;
    case UPIO_HUB6:
    case UPIO_PORT:
        if (!request_region(port->iobase, size, "serial"))
            return -EBUSY;
        return 0;
    default:
        return 0;
    }
}

extern "C" void serial8250_release_std_resource(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;
    unsigned int size = serial8250_port_size(up);

    switch (port->iotype) {
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_MEM4K:
    case UPIO_MEMX:
        if (!port->mapbase)
            break;
        // Only a mapping made by the request above is undone. Without UPF_IOREMAP the mapping
        // belongs to whoever set membase.
        if (port->flags & UPF_IOREMAP) {
            iounmap(port->membase);
            port->membase = nullptr;
        }
        release_mem_region(port->mapbase, size);
        break;
    case UPIO_HUB6:
    case UPIO_PORT:
        release_region(port->iobase, size);
        break;
    default:
        break;
    }
}

static unsigned long rsa_start(struct uart_port *port)
{
    // The base register number is negative: with UART_RSA_BASE at -8 and regshift 0, a port at
    // 0x3f8 has its RSA registers from 0x3f0.
    return port->iobase + reg_offset(port, UART_RSA_BASE);
}

extern "C" int serial8250_request_rsa_resource(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;
    // The RSA registers exist only in I/O space, so other bus types are refused and not mistaken
    // for a busy range.
    if (port->iotype != UPIO_PORT && port->iotype != UPIO_HUB6)
        return -EINVAL;
    if (!request_region(rsa_start(port), 8u << port->regshift, "serial-rsa"))
        return -EBUSY;
    return 0;
}

extern "C" void serial8250_release_rsa_resource(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;
    if (port->iotype == UPIO_PORT || port->iotype == UPIO_HUB6)
        release_region(rsa_start(port), 8u << port->regshift);
}

extern "C" {
static void serial8250_release_port(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    serial8250_release_std_resource(up);
    if (port->type == PORT_RSA)
        serial8250_release_rsa_resource(up);
}
}

extern "C" {
static int serial8250_request_port(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    if (port->type == PORT_8250_CIR)
        return -ENODEV;
    int ret = serial8250_request_std_resource(up);
    if (ret == 0 && port->type == PORT_RSA) {
        ret = serial8250_request_rsa_resource(up);
        // Both ranges or none: a failure on the second gives the first one back, so the caller has
        // nothing to release.
        if (ret < 0)
            serial8250_release_std_resource(up);
    }
    return ret;
}
}

extern "C" {
static int serial8250_verify_port(struct uart_port *port, struct serial_struct *ser)
{
    (void)port;
    // Checks what a user asks for before it is applied. Types outside the table would index past
    // it later, and Cirrus and Startech are refused although they have rows.
    if (ser->irq >= nr_irqs || ser->irq < 0 || ser->baud_base < 9600 ||
        ser->type < PORT_UNKNOWN || ser->type > PORT_MAX_8250 ||
        ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
        return -EINVAL;
    return 0;
}
}

extern "C" {
static const char *serial8250_type(struct uart_port *port)
{
    unsigned int type = port->type;
    // The table has no row beyond PORT_MAX_8250, so such a type is shown as "unknown".
    if (type > PORT_MAX_8250)
        type = 0;
    return uart_config[type].name;
}
}

// With send_xchar left null, the core stores the flow control character in x_char and starts the
// transmitter; serial8250_tx_chars then sends it first.
extern "C" const struct uart_ops serial8250_pops = {
    .tx_empty     = serial8250_tx_empty,
    .set_mctrl    = serial8250_set_mctrl,
    .get_mctrl    = serial8250_get_mctrl,
    .stop_tx      = serial8250_stop_tx,
    .start_tx     = serial8250_start_tx,
    .throttle     = nullptr,
    .unthrottle   = nullptr,
    .send_xchar   = nullptr,
    .stop_rx      = serial8250_stop_rx,
    .enable_ms    = serial8250_enable_ms,
    .break_ctl    = serial8250_break_ctl,
    .startup      = serial8250_startup,
    .shutdown     = serial8250_shutdown,
    .flush_buffer = nullptr,
    .set_termios  = serial8250_set_termios,
    .set_ldisc    = serial8250_set_ldisc,
    .pm           = serial8250_pm,
    .type         = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port  = serial8250_config_port,
    .verify_port  = serial8250_verify_port,
    .ioctl        = nullptr,
};
