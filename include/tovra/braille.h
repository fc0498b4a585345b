#pragma once
// The braille console: a console named with braille options ("console=brl,
// ttyS1") drives a 40-cell refreshable braille display through its write
// operation, showing console output or a review window of the screen.
#include <tovra/types.h>

struct console;
struct vc_data;

#define BRAILLE_WIDTH 40

extern "C" {
// 1 when the console became the braille display, 0 when it is none (no
// braille flag), or the refusal (-ENODEV: there is one already; the
// console's setup error).
int braille_register_console(struct console *console, int index, char *console_options,
                             char *braille_options);
// 1 when it was the braille display, 0 without the braille flag, -EINVAL
// when another console is.
int braille_unregister_console(struct console *console);
}

// For tests: the packet for 40 cells (at most 85 bytes) and its length;
// the packets sent so far.
size_t braille_packet(const u16 cells[BRAILLE_WIDTH], u8 out[85]);
unsigned int braille_packets_sent(void);
