#pragma once
// The boot consoles on the serial port and the VGA text screen.
struct console;
extern "C" {
void early_serial_write(struct console *con, const char *s, unsigned n);
void early_vga_write(struct console *con, const char *s, unsigned n);
void early_console_register(struct console *con, int keep_early);
}
// The port base and baud rate of an "earlyprintk=serial..." value.
void early_serial_parse(const char *s, unsigned long *base, unsigned *baud);
// Takes the text screen's size and cursor row from the boot loader; false
// (the screen kept as it was) for a size the text memory cannot hold.
bool early_vga_set_screen(unsigned cols, unsigned lines, unsigned y);
