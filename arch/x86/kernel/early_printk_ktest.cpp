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

// The boot loader's screen size is taken only when the text memory holds
// it; with any other the screen keeps its size and the console is not
// left to write before or past the memory.
KTEST(early_console, vga_takes_only_sizes_the_text_memory_holds)
{
    volatile u16 *screen = (volatile u16 *)(PAGE_OFFSET + 0xb8000);
    static const struct {
        unsigned cols, lines;
        bool taken;
    } cases[] = {
        { 80, 25, true }, { 132, 60, true }, { 80, 50, true }, { 1, 1, true },
        { 0, 25, false }, { 80, 0, false }, { 0, 0, false },
        { 133, 25, false }, { 80, 61, false }, { 255, 255, false },
    };
    for (const auto &c : cases) {
        KEXPECT_EQ(early_vga_set_screen(c.cols, c.lines, c.lines), c.taken, "%ux%u", c.cols,
                   c.lines);
        if (!c.taken)
            continue;
        // The cursor below the last row: the write scrolls, then lands at
        // the last row's start.
        early_vga_write(nullptr, "w", 1);
        KEXPECT_EQ(screen[(c.lines - 1) * c.cols], 0x0777, "%ux%u", c.cols, c.lines);
    }
    early_vga_set_screen(80, 25, 25);
}
