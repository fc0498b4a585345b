// Line speeds in the settings record: the standard rates behind the speed
// codes of c_cflag, and exact rates (BOTHER) in c_ispeed / c_ospeed. Pure
// code: the host tests link this file alone.
#include <tovra/termios.h>
#include <tovra/export.h>

extern "C" {

extern constexpr speed_t baud_table[] = {
    0,       50,      75,      110,     134,     150,     200,     300,
    600,     1200,    1800,    2400,    4800,    9600,    19200,   38400,
    57600,   115200,  230400,  460800,  500000,  576000,  921600,  1000000,
    1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

extern constexpr tcflag_t baud_bits[] = {
    B0,       B50,      B75,      B110,     B134,     B150,     B200,     B300,
    B600,     B1200,    B1800,    B2400,    B4800,    B9600,    B19200,   B38400,
    B57600,   B115200,  B230400,  B460800,  B500000,  B576000,  B921600,  B1000000,
    B1152000, B1500000, B2000000, B2500000, B3000000, B3500000, B4000000,
};

} // extern "C"

namespace {

constexpr int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(n_baud_table == 31);
static_assert(sizeof(baud_bits) / sizeof(baud_bits[0]) == n_baud_table);

// The rate of a speed field (output layout), exact rate for BOTHER.
speed_t field_rate(tcflag_t field, speed_t exact)
{
    if (field == BOTHER)
        return exact;
    if (field & CBAUDEX)
        return baud_table[(field & ~(tcflag_t)CBAUDEX) + 15];
    return baud_table[field];
}

bool within(speed_t want, speed_t tolerance, speed_t rate)
{
    // Unsigned on purpose: a wrapped lower bound matches nothing.
    return want - tolerance <= rate && want + tolerance >= rate;
}

} // namespace

extern "C" {

speed_t tty_termios_baud_rate(const struct ktermios *termios)
{
    return field_rate(termios->c_cflag & CBAUD, termios->c_ospeed);
}
EXPORT_SYMBOL(tty_termios_baud_rate);

speed_t tty_termios_input_baud_rate(const struct ktermios *termios)
{
    tcflag_t field = (termios->c_cflag >> IBSHIFT) & CBAUD;
    if (field == B0)
        return tty_termios_baud_rate(termios);
    return field_rate(field, termios->c_ispeed);
}
EXPORT_SYMBOL(tty_termios_input_baud_rate);

void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
    speed_t iclose = ibaud / 50, oclose = obaud / 50;
    int ifound = -1, ofound = -1;

    if (obaud == 0)
        ibaud = 0;
    termios->c_ispeed = ibaud;
    termios->c_ospeed = obaud;

    // An exact rate asked for before is kept exact.
    if ((termios->c_cflag & CBAUD) == BOTHER)
        oclose = 0;
    if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
        iclose = 0;
    bool ibinput = ((termios->c_cflag >> IBSHIFT) & CBAUD) != 0;

    termios->c_cflag &= ~(tcflag_t)CBAUD;
    for (int i = 0; i < n_baud_table; i++) {
        if (within(obaud, oclose, baud_table[i])) {
            termios->c_cflag |= baud_bits[i];
            ofound = i;
        }
        if (within(ibaud, iclose, baud_table[i])) {
            // Input equal to output needs no input field of its own.
            if (ofound == i && !ibinput) {
                ifound = i;
            } else {
                ifound = i;
                termios->c_cflag |= baud_bits[i] << IBSHIFT;
            }
        }
    }
    if (ofound == -1)
        termios->c_cflag |= BOTHER;
    if (ifound == -1 && (ibaud != obaud || ibinput))
        termios->c_cflag |= (tcflag_t)BOTHER << IBSHIFT;
}
EXPORT_SYMBOL(tty_termios_encode_baud_rate);

void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old)
{
    new_termios->c_cflag = (new_termios->c_cflag & TERMIOS_SOFT_CFLAGS) |
                           (old->c_cflag & ~(tcflag_t)TERMIOS_SOFT_CFLAGS);
    new_termios->c_ispeed = old->c_ispeed;
    new_termios->c_ospeed = old->c_ospeed;
}
EXPORT_SYMBOL(tty_termios_copy_hw);

bool tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b)
{
    if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
        return true;
    return ((a->c_cflag ^ b->c_cflag) & ~(tcflag_t)TERMIOS_SOFT_CFLAGS) != 0;
}
EXPORT_SYMBOL(tty_termios_hw_change);

} // extern "C"
