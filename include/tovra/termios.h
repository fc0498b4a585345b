#pragma once
// The kernel's terminal settings record and the pure calls on it: speed
// decoding and encoding, hardware-part comparison. No terminal needed, so
// host tests link this part alone.
#include <tovra/types.h>
#include <uapi/tovra/termbits.h>

// Same layout as the 44-byte user record (TCGETS2 copies it whole).
struct ktermios {
    tcflag_t c_iflag;
    tcflag_t c_oflag;
    tcflag_t c_cflag;
    tcflag_t c_lflag;
    cc_t c_line;
    cc_t c_cc[NCCS];
    speed_t c_ispeed;
    speed_t c_ospeed;
};

static_assert(sizeof(struct ktermios) == sizeof(struct termios2));
static_assert(__builtin_offsetof(struct ktermios, c_cc) == __builtin_offsetof(struct termios2, c_cc));
static_assert(__builtin_offsetof(struct ktermios, c_ispeed) == 36);

// c_cflag bits that stay the caller's when the hardware part is copied.
#define TERMIOS_SOFT_CFLAGS (CREAD | HUPCL | CLOCAL)

extern "C" {
speed_t tty_termios_baud_rate(const struct ktermios *termios);
speed_t tty_termios_input_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old);
bool tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b);
}
