// The "uart" early console ("earlycon=uart8250,io,0x3f8,115200n8"): polled
// output from the first moments of boot, before interrupts, allocation or
// the driver, and its hand-over to the "ttyS" console.
#include "8250.h"
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/console.h>
#include <x86/io.h>
#include <x86/fixmap.h>
#include <x86/page_types.h>

// THRE says only that the holding register is free, TEMT that the shift register has drained too;
// requiring both means the last character has fully left the chip.
#define BOTH_EMPTY (UART_LSR_TEMT | UART_LSR_THRE)

struct early_serial8250_device {
    struct uart_port port;
    char options[EARLYCON_OPTIONS_LEN];    // e.g. "115200n8"
    unsigned int baud;
};

extern "C" {
// Zeroed at start; a nonzero membase or iobase in its port is the mark that setup has run, tested
// by both the setup and the hand-over.
struct early_serial8250_device early_device;
}

static unsigned int early_serial_in(struct uart_port *port, int offset)
{
    switch (port->iotype) {
    case UPIO_MEM:
        return readb(port->membase + offset);
    case UPIO_MEM32:
        // Registers are 32 bits wide and four bytes apart here, so register 5 is read at byte 20.
        return readl(port->membase + (offset << 2));
    case UPIO_PORT:
        return inb((u16)(port->iobase + offset));
    default:
        return 0;
    }
}

static void early_serial_out(struct uart_port *port, int offset, int value)
{
    switch (port->iotype) {
    case UPIO_MEM:
        writeb((u8)value, port->membase + offset);
        break;
    case UPIO_MEM32:
        writel((u32)value, port->membase + (offset << 2));
        break;
    case UPIO_PORT:
        outb((u8)value, (u16)(port->iobase + offset));
        break;
    default:
        break;
    }
}

// Bounded, unlike a plain spin: a missing chip must not hang the boot.
static void early_wait_for_xmitr(struct uart_port *port)
{
    // After a million polls it returns without reporting anything, and the caller writes its
    // character regardless.
    for (unsigned int tries = 0; tries < 1000000; tries++) {
        if ((early_serial_in(port, UART_LSR) & BOTH_EMPTY) == BOTH_EMPTY)
            return;
        cpu_relax();
    }
}

static void early_serial8250_putc(struct uart_port *port, int c)
{
    early_wait_for_xmitr(port);
    early_serial_out(port, UART_TX, c);
}

extern "C" {
static void early_serial8250_write(struct console *console, const char *s, unsigned int count)
{
    (void)console;
    struct uart_port *port = &early_device.port;
    // Output is polled, so the chip's interrupts are masked for the whole string and the previous
    // enable bits are put back at the end.
    unsigned int ier = early_serial_in(port, UART_IER);
    early_serial_out(port, UART_IER, 0);
    // Stops at count or at a NUL, whichever comes first.
    for (unsigned int i = 0; i < count && s[i]; i++) {
        // Terminals need a carriage return as well: "a\n" goes out as 'a', '\r', '\n'.
        if (s[i] == '\n')
            early_serial8250_putc(port, '\r');
        early_serial8250_putc(port, (unsigned char)s[i]);
    }
    // The last character must have left before interrupts are enabled again.
    early_wait_for_xmitr(port);
    early_serial_out(port, UART_IER, (int)ier);
}
}

extern "C" {
struct console early_serial8250_console = {
    .name = "uart",
    .write = early_serial8250_write,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = nullptr,
    .early_setup = nullptr,
    .flags = CON_PRINTBUFFER | CON_BOOT,
    .index = -1,
    .cflag = 0,
    .data = nullptr,
    .next = nullptr,
};
}

// Reads back the rate the chip is already running at. The divisor latch shares its addresses with
// the data and interrupt enable registers, so DLAB is set only around the two reads.
static unsigned int __init probe_baud(struct uart_port *port)
{
    unsigned int lcr = early_serial_in(port, UART_LCR);
    early_serial_out(port, UART_LCR, (int)(lcr | UART_LCR_DLAB));
    unsigned int dll = early_serial_in(port, UART_DLL);
    unsigned int dlm = early_serial_in(port, UART_DLM);
    early_serial_out(port, UART_LCR, (int)lcr);
    unsigned int quot = dlm << 8 | dll;
    // A chip nobody programmed reads 0: assume the fastest rate.
    if (!quot)
        quot = 1;
    // With a 1843200 Hz clock, a divisor of 12 gives 115200 / 12 = 9600.
    return (port->uartclk / 16) / quot;
}

// The rounded divisor for baud. The rate comes from the command line: in 32
// bits 16 times a large one wraps (to 0 for 2^28), and a rate above the
// clock's gives 0, which the chip cannot divide by; both get the fastest.
extern "C" unsigned int early_serial8250_divisor(unsigned int uartclk, unsigned int baud)
{
    if (!baud)
        return 1;
    // Adding half the denominator rounds to nearest: at 1843200 Hz, 230400 baud gives 3686400 /
    // 3686400 = 1, where plain division would give 0.
    u64 divisor = ((u64)uartclk + 8ULL * baud) / (16ULL * baud);
    if (!divisor)
        return 1;
    // The latch holds 16 bits: 1 baud works out to 115200 and is capped at 65535.
    return divisor > 0xffff ? 0xffff : (unsigned int)divisor;
}

static void __init init_port(struct early_serial8250_device *device)
{
    struct uart_port *port = &device->port;
    // The frame is 8 data bits, no parity, one stop bit; from the options only the rate reaches
    // the chip.
    early_serial_out(port, UART_LCR, UART_LCR_WLEN8);
    early_serial_out(port, UART_IER, 0);
    early_serial_out(port, UART_FCR, 0);
    early_serial_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    unsigned int divisor = early_serial8250_divisor(port->uartclk, device->baud);
    unsigned int c = early_serial_in(port, UART_LCR);
    // DLL and DLM are reachable only while DLAB is set. For 300 baud the divisor is 384, or 0x180:
    // 0x80 goes to DLL and 1 to DLM. Clearing DLAB afterwards makes offset 0 the data register
    // again.
    early_serial_out(port, UART_LCR, (int)(c | UART_LCR_DLAB));
    early_serial_out(port, UART_DLL, (int)(divisor & 0xff));
    early_serial_out(port, UART_DLM, (int)((divisor >> 8) & 0xff));
    early_serial_out(port, UART_LCR, (int)(c & ~UART_LCR_DLAB));
}

// The text after "uart8250," or "uart,": "io,ADDR", "mmio,ADDR" or
// "mmio32,ADDR", then optionally ",OPTIONS". 32 for the 32-bit form, 0, or
// -EINVAL. Not start-up code: the tests call it.
extern "C" int early_serial8250_parse(struct uart_port *port, char *opts, unsigned int *baud,
                                      const char *options)
{
    const char *s = options;
    char *end;
    bool mmio32 = false;

    if (!strncmp(s, "mmio,", 5) || !strncmp(s, "mmio32,", 7)) {
        // The fifth character is ',' for "mmio," and '3' for "mmio32,", which is enough to tell
        // them apart.
        mmio32 = s[4] == '3';
        s += mmio32 ? 7 : 5;
        port->iotype = mmio32 ? UPIO_MEM32 : UPIO_MEM;
        port->regshift = mmio32 ? 2 : 0;
        // Base 0 lets the prefix choose: 0x for hex, a leading 0 for octal (017 is 15), otherwise
        // decimal.
        port->mapbase = simple_strtoull(s, &end, 0);
    } else if (!strncmp(s, "io,", 3)) {
        s += 3;
        port->iotype = UPIO_PORT;
        port->iobase = simple_strtoul(s, &end, 0);
    } else {
        // Nothing has been stored yet, so the port still counts as not set up and a later call can
        // parse again.
        return -EINVAL;
    }
    s = end;
    if (*s == ',') {
        s++;
        *baud = (unsigned int)simple_strtoul(s, &end, 0);
        // Options end at a space or the end of the text, and are cut to leave room for the NUL;
        // opts must hold EARLYCON_OPTIONS_LEN bytes.
        size_t len = strcspn(s, " ");
        if (len > EARLYCON_OPTIONS_LEN - 1)
            len = EARLYCON_OPTIONS_LEN - 1;
        memcpy(opts, s, len);
        opts[len] = '\0';
    } else {
        *baud = 0;
        opts[0] = '\0';
    }
    return mmio32 ? 32 : 0;
}

extern "C" {
static int __init setup_early_serial8250_console(char *cmdline)
{
    if (!cmdline)
        return 0;
    const char *name = strstr(cmdline, "uart8250,");
    if (!name)
        name = strstr(cmdline, "uart,");
    if (!name)
        return 0;
    const char *options = strchr(cmdline, ',') + 1;

    struct early_serial8250_device *device = &early_device;
    struct uart_port *port = &device->port;
    // A second call finds the address set and skips parsing and programming.
    if (!port->membase && !port->iobase) {
        port->uartclk = 1843200;
        int kind = early_serial8250_parse(port, device->options, &device->baud, options);
        if (kind < 0)
            return kind;
        if (port->iotype != UPIO_PORT) {
            // The fixmap slot maps whole pages, so the page is mapped and the offset within it
            // added back. This must precede the first register access, which goes through membase.
            set_fixmap_nocache(FIX_EARLYCON_MEM_BASE, port->mapbase & PAGE_MASK);
            port->membase = (unsigned char *)fix_to_virt(FIX_EARLYCON_MEM_BASE) +
                            (port->mapbase & ~PAGE_MASK);
        }
        // No rate, or a rate of 0: keep what the chip was set to.
        if (!device->baud) {
            // Must run before init_port, which overwrites the divisor. With empty options the
            // probed rate also becomes their text, so the hand-over passes on the same speed.
            device->baud = probe_baud(port);
            if (!device->options[0])
                snprintf(device->options, sizeof(device->options), "%u", device->baud);
        }
        if (port->iotype != UPIO_PORT)
            printk(KERN_INFO "Early serial console at MMIO%s 0x%llx (options '%s')\n",
                   kind == 32 ? "32" : "", (unsigned long long)port->mapbase, device->options);
        else
            printk(KERN_INFO "Early serial console at I/O port 0x%lx (options '%s')\n",
                   port->iobase, device->options);
        init_port(device);
    }
    // "console=uart8250,..." reaches here too, after "earlycon=": one
    // registration is enough.
    if (!(early_serial8250_console.flags & CON_ENABLED))
        register_console(&early_serial8250_console);
    return 0;
}
}
early_param("earlycon", setup_early_serial8250_console);

extern "C" int serial8250_find_port_for_earlycon(void)
{
    struct uart_port *port = &early_device.port;
    // No early console was set up, so there is nothing to hand over.
    if (!port->membase && !port->iobase)
        return -ENODEV;
    int line = serial8250_find_port(port);
    if (line < 0)
        return -ENODEV;
    // Turns a console= entry naming the early console into one for the ttyS line on the same port,
    // with the early options. The entry is tried first as "uart" with number 8250, then as "uart"
    // with 0.
    int ret = update_console_cmdline("uart", 8250, "ttyS", line, early_device.options);
    if (ret < 0)
        ret = update_console_cmdline("uart", 0, "ttyS", line, early_device.options);
    return ret;
}
