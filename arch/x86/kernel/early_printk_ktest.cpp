// The boot consoles: option parsing for the serial port, and the VGA text
// screen's cursor, wrap and scroll.
#include <tovra/kernel.h>
#include <tovra/ktest.h>
#include <x86/early_printk.h>
#include <x86/page_types.h>

KTEST(early_console, serial_options_choose_port_and_speed)
{
    struct { const char *opt; unsigned long base; unsigned baud; } cases[] = {
        { ",ttyS1,115200", 0x2f8, 115200 },   // earlyprintk=serial,ttyS1,115200
        { "7", 0x3f8, 9600 },                  // earlyprintk=ttyS7
        { ",0x2e8,38400", 0x2e8, 38400 },
        { ",ttyS0", 0x3f8, 9600 },
        { "", 0x3f8, 9600 },
        { ",ttyS0,0", 0x3f8, 9600 },
        { ",ttyS0,junk", 0x3f8, 9600 },
        { ",ttyS0,4000000000", 0x3f8, 9600 },  // no divisor of 0
    };
    for (const auto &c : cases) {
        unsigned long base;
        unsigned baud;
        early_serial_parse(c.opt, &base, &baud);
        KEXPECT_EQ(base, c.base, "'%s'", c.opt);
        KEXPECT_EQ(baud, c.baud, "'%s'", c.opt);
        KEXPECT(115200 / baud >= 1, "'%s'", c.opt);
    }
}

KTEST(early_console, vga_writes_wraps_and_scrolls)
{
    volatile u16 *screen = (volatile u16 *)(PAGE_OFFSET + 0xb8000);
    // The cursor starts below the last row: the first write scrolls once.
    early_vga_write(nullptr, "\nxy", 3);
    KEXPECT_EQ(screen[24 * 80 + 0], 0x0778);
    KEXPECT_EQ(screen[24 * 80 + 1], 0x0779);
    early_vga_write(nullptr, "\r\nz", 3);
    KEXPECT_EQ(screen[23 * 80 + 0], 0x0778, "the row moved up");
    KEXPECT_EQ(screen[24 * 80 + 0], 0x077a);
    KEXPECT_EQ(screen[24 * 80 + 1], 0x0720, "the new last row is blank");
    char line[81];
    for (int i = 0; i < 80; i++)
        line[i] = 'a' + i % 26;
    line[80] = 0;
    early_vga_write(nullptr, "\n", 1);
    early_vga_write(nullptr, line, 80);
    early_vga_write(nullptr, "Q", 1);
    KEXPECT_EQ(screen[23 * 80 + 79], 0x0700 | 'b', "a full row wraps");
    KEXPECT_EQ(screen[24 * 80 + 0], 0x0751);
}
