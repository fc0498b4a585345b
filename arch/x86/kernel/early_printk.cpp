// Boot consoles: the serial port and the VGA text screen, usable from the
// first C function before any driver exists ("earlyprintk=").
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/console.h>
#include <tovra/xen/hvc-console.h>
#include <x86/bootparam.h>
#include <x86/io.h>
#include <x86/page_types.h>
#include <x86/early_printk.h>

// 8250 registers, relative to the port base.
enum : unsigned {
    TXR = 0,    // transmit register
    IER = 1,    // interrupt enable
    FCR = 2,    // FIFO control
    LCR = 3,    // line control
    MCR = 4,    // modem control
    LSR = 5,    // line status
    DLL = 0,    // divisor latch low (with LCR bit 7)
    DLH = 1,    // divisor latch high
};
#define XMTRDY  0x20
#define DLAB    0x80
#define DEFAULT_BAUD 9600

unsigned long early_serial_base = 0x3f8;

static int early_serial_putc(unsigned char ch)
{
    unsigned timeout = 0xffff;
    while ((inb(early_serial_base + LSR) & XMTRDY) == 0 && --timeout)
        asm volatile("rep; nop");
    outb(ch, early_serial_base + TXR);
    return timeout ? 0 : -1;
}

extern "C" void early_serial_write(struct console *con, const char *s, unsigned n)
{
    while (*s && n-- > 0) {
        if (*s == '\n')
            early_serial_putc('\r');
        early_serial_putc(*s);
        s++;
    }
}

// "ttyS1", "0x2f8", ... then ",baud". A port other than 0 or 1 falls back
// to the first one; a missing or zero baud rate to 9600.
void early_serial_parse(const char *s, unsigned long *base, unsigned *baud)
{
    char *e;
    *base = 0x3f8;
    *baud = DEFAULT_BAUD;
    if (*s == ',')
        ++s;
    if (*s) {
        if (!strncmp(s, "0x", 2)) {
            *base = simple_strtoul(s, &e, 16);
        } else {
            static const unsigned long bases[] = { 0x3f8, 0x2f8 };
            if (!strncmp(s, "ttyS", 4))
                s += 4;
            unsigned long port = simple_strtoul(s, &e, 10);
            if (port > 1 || s == e)
                port = 0;
            *base = bases[port];
        }
        s += strcspn(s, ",");
        if (*s == ',')
            s++;
    }
    if (*s) {
        unsigned long long baud_in = simple_strtoull(s, &e, 0);
        if (baud_in != 0 && s != e && baud_in <= 115200)
            *baud = (unsigned)baud_in;
    }
}

extern "C" {

static __init void early_serial_init(const char *s)
{
    unsigned baud;
    early_serial_parse(s, &early_serial_base, &baud);

    outb(0x3, early_serial_base + LCR);    // 8n1
    outb(0, early_serial_base + IER);      // no interrupts
    outb(0, early_serial_base + FCR);      // no FIFO
    outb(0x3, early_serial_base + MCR);    // DTR + RTS

    unsigned divisor = 115200 / baud;
    unsigned char c = inb(early_serial_base + LCR);
    outb(c | DLAB, early_serial_base + LCR);
    outb(divisor & 0xff, early_serial_base + DLL);
    outb((divisor >> 8) & 0xff, early_serial_base + DLH);
    outb(c & ~DLAB, early_serial_base + LCR);
}

} // extern "C"

struct console early_serial_console = {
    .name = "earlyser",
    .write = early_serial_write,
    .flags = CON_PRINTBUFFER,
    .index = -1,
};

// The text screen at 0xb8000: 80x25 cells of character and attribute.
int max_xpos = 80;
int max_ypos = 25;
int current_xpos = 0;
int current_ypos = 25;
#define VGABASE ((volatile u16 *)(PAGE_OFFSET + 0xb8000))

// The largest text screen the text memory's modes show.
constexpr unsigned vga_max_cols = 132;
constexpr unsigned vga_max_lines = 60;

bool early_vga_set_screen(unsigned cols, unsigned lines, unsigned y)
{
    // A screen of no cells scrolls to row -1, before the text memory; a
    // larger one than the modes show writes past it (the loader's bytes go
    // up to 255x255).
    if (!cols || !lines || cols > vga_max_cols || lines > vga_max_lines)
        return false;
    max_xpos = (int)cols;
    max_ypos = (int)lines;
    current_xpos = 0;
    current_ypos = (int)y;
    return true;
}

extern "C" void early_vga_write(struct console *con, const char *str, unsigned n)
{
    char c;
    while ((c = *str++) != '\0' && n-- > 0) {
        if (current_ypos >= max_ypos) {
            for (int k = 1; k < max_ypos; k++)
                for (int i = 0; i < max_xpos; i++)
                    VGABASE[(k - 1) * max_xpos + i] = VGABASE[k * max_xpos + i];
            for (int i = 0; i < max_xpos; i++)
                VGABASE[(max_ypos - 1) * max_xpos + i] = 0x0720;
            current_ypos = max_ypos - 1;
        }
        if (c == '\n') {
            current_xpos = 0;
            current_ypos++;
        } else if (c != '\r') {
            VGABASE[current_ypos * max_xpos + current_xpos++] = 0x0700 | (unsigned char)c;
            if (current_xpos >= max_xpos) {
                current_xpos = 0;
                current_ypos++;
            }
        }
    }
}

struct console early_vga_console = {
    .name = "earlyvga",
    .write = early_vga_write,
    .flags = CON_PRINTBUFFER,
    .index = -1,
};

extern "C" void __init early_console_register(struct console *con, int keep_early)
{
    if (con->index != -1) {
        printk(KERN_CRIT "ERROR: earlyprintk= %s already used\n", con->name);
        return;
    }
    early_console = con;
    if (keep_early)
        early_console->flags &= ~CON_BOOT;
    else
        early_console->flags |= CON_BOOT;
    register_console(early_console);
}

extern "C" {

static int __init setup_early_printk(char *buf)
{
    if (!buf)
        return 0;
    if (early_console)
        return 0;

    int keep = strstr(buf, "keep") != nullptr;
    while (*buf != '\0') {
        if (!strncmp(buf, "serial", 6)) {
            buf += 6;
            early_serial_init(buf);
            early_console_register(&early_serial_console, keep);
            if (!strncmp(buf, ",ttyS", 5))
                buf += 5;
        }
        if (!strncmp(buf, "ttyS", 4)) {
            early_serial_init(buf + 4);
            early_console_register(&early_serial_console, keep);
        }
        if (!strncmp(buf, "vga", 3) && boot_params.screen_info.orig_video_isVGA == 1 &&
            early_vga_set_screen(boot_params.screen_info.orig_video_cols,
                                 boot_params.screen_info.orig_video_lines,
                                 boot_params.screen_info.orig_y))
            early_console_register(&early_vga_console, keep);
        if (!strncmp(buf, "xen", 3))
            early_console_register(&xenboot_console, keep);
        buf++;
    }
    return 0;
}

} // extern "C"
early_param("earlyprintk", setup_early_printk);
