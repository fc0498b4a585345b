#include <gtest/gtest.h>
#include "host_doubles.h"
#include <tovra/termios.h>

namespace {

ktermios with_cflag(tcflag_t cflag, speed_t ispeed = 0, speed_t ospeed = 0)
{
    ktermios t{};
    t.c_cflag = cflag;
    t.c_ispeed = ispeed;
    t.c_ospeed = ospeed;
    return t;
}

struct Rate {
    tcflag_t code;
    speed_t rate;
};

// Every standard code, the low ones and the extended ones.
const Rate kRates[] = {
    {B0, 0},             {B50, 50},           {B75, 75},           {B110, 110},
    {B134, 134},         {B150, 150},         {B200, 200},         {B300, 300},
    {B600, 600},         {B1200, 1200},       {B1800, 1800},       {B2400, 2400},
    {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
    {B500000, 500000},   {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000},
    {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
    {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

TEST(TtyBaud, DecodesEveryCodeBothWays)
{
    for (const Rate &r : kRates) {
        ktermios t = with_cflag(CS8 | CREAD | r.code, 1, 2);
        EXPECT_EQ(tty_termios_baud_rate(&t), r.rate) << std::hex << r.code;
        // An input field of 0 follows the output.
        EXPECT_EQ(tty_termios_input_baud_rate(&t), r.rate);
        ktermios in = with_cflag(B9600 | (r.code << IBSHIFT), 1, 2);
        if (r.code != B0) {
            EXPECT_EQ(tty_termios_input_baud_rate(&in), r.rate) << std::hex << r.code;
        }
    }
}

TEST(TtyBaud, ExactRatesComeFromTheSpeedFields)
{
    ktermios t = with_cflag(BOTHER | ((tcflag_t)BOTHER << IBSHIFT), 12345, 100000);
    EXPECT_EQ(tty_termios_baud_rate(&t), 100000u);
    EXPECT_EQ(tty_termios_input_baud_rate(&t), 12345u);
}

TEST(TtyBaud, EncodeRoundTripsEveryStandardRate)
{
    for (const Rate &r : kRates) {
        ktermios t = with_cflag(CS8 | CREAD | CLOCAL | B38400);
        tty_termios_encode_baud_rate(&t, r.rate, r.rate);
        EXPECT_EQ(t.c_cflag & CBAUD, r.code) << r.rate;
        EXPECT_EQ(t.c_cflag & CIBAUD, 0u) << r.rate;
        EXPECT_EQ(t.c_cflag & ~(tcflag_t)(CBAUD | CIBAUD), (tcflag_t)(CS8 | CREAD | CLOCAL));
        EXPECT_EQ(tty_termios_baud_rate(&t), r.rate);
    }
}

TEST(TtyBaud, EncodeCases)
{
    struct Case {
        const char *what;
        tcflag_t before;
        speed_t ibaud, obaud;
        tcflag_t out_field, in_field;
        speed_t ispeed, ospeed;
    } cases[] = {
        {"115200 from an exact field", BOTHER, 115200, 115200, B115200, 0, 115200, 115200},
        {"100000 matches nothing", B9600, 100000, 100000, BOTHER, 0, 100000, 100000},
        {"9700 is near 9600", B38400, 9700, 9700, B9600, 0, 9700, 9700},
        {"9800 is too far from 9600 for 2%", B38400, 9800, 9800, BOTHER, 0, 9800, 9800},
        {"distinct input rate", B38400, 1200, 9600, B9600, B1200, 1200, 9600},
        {"unmatched distinct input", B38400, 1234567, 9600, B9600, BOTHER, 1234567, 9600},
        {"zero output forces zero input", B38400, 9600, 0, B0, 0, 0, 0},
        {"exact input asked before stays exact", B38400 | ((tcflag_t)BOTHER << IBSHIFT), 9700,
         9600, B9600, BOTHER, 9700, 9600},
    };
    for (const Case &c : cases) {
        ktermios t = with_cflag(CS8 | c.before);
        tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
        EXPECT_EQ(t.c_cflag & CBAUD, c.out_field) << c.what;
        EXPECT_EQ((t.c_cflag >> IBSHIFT) & CBAUD, c.in_field) << c.what;
        EXPECT_EQ(t.c_ispeed, c.ispeed) << c.what;
        EXPECT_EQ(t.c_ospeed, c.ospeed) << c.what;
        EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8) << c.what;
    }
}

TEST(TtyBaud, EncodedExactRateDecodesBack)
{
    ktermios t = with_cflag(B38400);
    tty_termios_encode_baud_rate(&t, 31250, 31250);
    EXPECT_EQ(tty_termios_baud_rate(&t), 31250u);
    EXPECT_EQ(tty_termios_input_baud_rate(&t), 31250u);
}

TEST(TtyBaud, HardwarePartCopyAndChange)
{
    ktermios now = with_cflag(CS8 | B9600 | CREAD | CLOCAL, 9600, 9600);
    ktermios wanted = with_cflag(CS7 | PARENB | B115200 | HUPCL, 115200, 115200);
    EXPECT_TRUE(tty_termios_hw_change(&now, &wanted));
    tty_termios_copy_hw(&wanted, &now);
    EXPECT_EQ(wanted.c_cflag, (tcflag_t)(CS8 | B9600 | HUPCL));
    EXPECT_EQ(wanted.c_ospeed, 9600u);
    // Only the soft bits differ now.
    EXPECT_FALSE(tty_termios_hw_change(&now, &wanted));
    ktermios faster = now;
    faster.c_ospeed = 9700;
    EXPECT_TRUE(tty_termios_hw_change(&now, &faster));
}

} // namespace
