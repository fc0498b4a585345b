#include <gtest/gtest.h>
#include <vector>
#include <x86/rtc_seq.h>

namespace {

// A model of the chip: registers by index, register A's update flag raised
// for the first `uip_reads` reads of A, during which the time registers hold
// a half-done update (seconds rolled, minutes not yet).
struct fake_rtc {
    unsigned char regs[128] = {};
    int uip_reads = 0;
    int rolls = 0;      // updates that come right after a read of the seconds (at xx:59)
    std::vector<std::pair<unsigned char, unsigned char>> writes;   // (index, value)

    unsigned char read(unsigned char addr)
    {
        if (addr == RTC_REG_A && uip_reads > 0) {
            if (--uip_reads == 0)
                regs[RTC_MINUTES] = 0x00;   // the update completes
            return regs[RTC_REG_A] | RTC_UIP;
        }
        if (addr == RTC_SECONDS && rolls > 0) {
            rolls--;
            unsigned char sec = regs[RTC_SECONDS];
            regs[RTC_SECONDS] = 0x00;     // xx:59 rolls to the next minute
            regs[RTC_MINUTES] = (unsigned char)(regs[RTC_MINUTES] + 1);
            return sec;
        }
        return regs[addr];
    }
    void write(unsigned char val, unsigned char addr)
    {
        writes.push_back({ addr, val });
        regs[addr] = val;
    }
    void set(unsigned char y, unsigned char mo, unsigned char d, unsigned char h, unsigned char mi,
             unsigned char s)
    {
        regs[RTC_YEAR] = y, regs[RTC_MONTH] = mo, regs[RTC_DAY_OF_MONTH] = d;
        regs[RTC_HOURS] = h, regs[RTC_MINUTES] = mi, regs[RTC_SECONDS] = s;
    }
};

constexpr unsigned char CENTURY = 0x32;

TEST(RtcCmos, ReadWaitsOutAnUpdate)
{
    fake_rtc rtc;
    rtc.set(0x20, 0x01, 0x02, 0x04, 0x59, 0x00);   // 04:59:00 mid-update, 04:00:00 after
    rtc.uip_reads = 3;
    unsigned long t = rtc_seq::decode(rtc_seq::read_raw_locked(rtc, 0));
    EXPECT_EQ(rtc.uip_reads, 0);
    EXPECT_EQ(t, 1577937600ul);   // 2020-01-02 04:00:00
}

// A reader stopped after the seconds for longer than the quiet window
// after the update flag (the next update came meanwhile) reads the clock
// again rather than take 04:00:59 with the next minute, 04:01:59.
TEST(RtcCmos, ReadTornByAnUpdateIsRepeated)
{
    fake_rtc rtc;
    rtc.set(0x20, 0x01, 0x02, 0x04, 0x00, 0x59);
    rtc.rolls = 1;
    EXPECT_EQ(rtc_seq::decode(rtc_seq::read_raw_locked(rtc, 0)), 1577937660ul);   // 04:01:00
    EXPECT_EQ(rtc.rolls, 0);
}

// A flag raised far longer than any update (a chip that does not answer
// reads 0xff, flag included) ends the wait instead of hanging the boot, and
// such bytes read as no time.
TEST(RtcCmos, ReadGivesUpOnAStuckUpdateFlag)
{
    fake_rtc rtc;
    for (unsigned char &reg : rtc.regs)
        reg = 0xff;
    rtc.regs[RTC_REG_A] = 0x26;     // so that the case ends without the bound
    rtc.uip_reads = 1 << 24;
    unsigned long t = rtc_seq::decode(rtc_seq::read_raw_locked(rtc, 0));
    EXPECT_GT(rtc.uip_reads, 1 << 23);
    EXPECT_EQ(t, 0ul);
}

// Register bytes to seconds: BCD always, the century register when the
// firmware names one (and it is not zero), else the 2000s.
TEST(RtcCmos, DecodesBcdWithAndWithoutCentury)
{
    static const struct {
        unsigned char century_reg, century, y, mo, d, h, mi, s;
        unsigned long want;
    } cases[] = {
        { CENTURY, 0x20, 0x14, 0x05, 0x06, 0x07, 0x08, 0x09, 1399360089 },
        { 0, 0x20, 0x14, 0x05, 0x06, 0x07, 0x08, 0x09, 1399360089 },
        { CENTURY, 0x19, 0x99, 0x12, 0x31, 0x23, 0x59, 0x59, 946684799 },
        { 0, 0x19, 0x99, 0x01, 0x01, 0x00, 0x00, 0x00, 4070908800 },   // no register: 2099
        { CENTURY, 0x00, 0x00, 0x02, 0x29, 0x23, 0x59, 0x59, 951868799 }, // zero: 2000
        { CENTURY, 0x21, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 4102444800 },
        { 0, 0, 0x24, 0x02, 0x29, 0x00, 0x00, 0x00, 1709164800 },
        // Bytes no calendar has read as 0 rather than a wild time.
        { 0, 0, 0x23, 0x02, 0x29, 0x00, 0x00, 0x00, 0 },
        { 0, 0, 0x20, 0x13, 0x01, 0x00, 0x00, 0x00, 0 },
        { 0, 0, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0 },
        { 0, 0, 0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0 },
        { 0, 0, 0x20, 0x01, 0x01, 0x24, 0x00, 0x00, 0 },
        { 0, 0, 0x20, 0x01, 0x01, 0x00, 0x60, 0x00, 0 },
        { 0, 0, 0x20, 0x01, 0x01, 0x00, 0x00, 0x60, 0 },
        { 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0 },
    };
    for (const auto &c : cases) {
        fake_rtc rtc;
        rtc.set(c.y, c.mo, c.d, c.h, c.mi, c.s);
        rtc.regs[CENTURY] = c.century;
        rtc_seq::raw_time raw = rtc_seq::read_raw_locked(rtc, c.century_reg);
        EXPECT_EQ(rtc_seq::decode(raw), c.want)
            << std::hex << "century reg " << +c.century_reg << " year " << +c.y;
    }
}

TEST(RtcCmos, ReadReportsBinaryMode)
{
    fake_rtc rtc;
    rtc.regs[RTC_REG_B] = 0x02 | RTC_DM_BINARY;
    EXPECT_EQ(rtc_seq::read_raw_locked(rtc, 0).reg_b, 0x02 | RTC_DM_BINARY);
}

// Updates are halted and the divider held while the fields go in, year
// first; both control registers come back; the century is left alone.
TEST(RtcCmos, WriteSequence)
{
    static const struct { unsigned long t; unsigned char y, mo, d, h, mi, s; } cases[] = {
        { 951868799, 0x00, 0x02, 0x29, 0x23, 0x59, 0x59 },
        { 3155759999, 0x69, 0x12, 0x31, 0x23, 0x59, 0x59 },
        { 946684799, 0x99, 0x12, 0x31, 0x23, 0x59, 0x59 },
        { 1399360089, 0x14, 0x05, 0x06, 0x07, 0x08, 0x09 },
    };
    for (const auto &c : cases) {
        fake_rtc rtc;
        rtc.regs[RTC_REG_A] = 0x26;
        rtc.regs[RTC_REG_B] = 0x02;
        rtc.regs[CENTURY] = 0x19;
        rtc_seq::cmos_tm tm;
        rtc_seq::seconds_to_tm(c.t, &tm);
        rtc_seq::write_locked(rtc, tm);
        const std::vector<std::pair<unsigned char, unsigned char>> want = {
            { RTC_REG_B, 0x82 }, { RTC_REG_A, 0x76 }, { RTC_YEAR, c.y }, { RTC_MONTH, c.mo },
            { RTC_DAY_OF_MONTH, c.d }, { RTC_HOURS, c.h }, { RTC_MINUTES, c.mi },
            { RTC_SECONDS, c.s }, { RTC_REG_B, 0x02 }, { RTC_REG_A, 0x26 },
        };
        EXPECT_EQ(rtc.writes, want) << c.t;
        EXPECT_EQ(rtc.regs[CENTURY], 0x19);
    }
}

// The calendar both ways at month, leap-day and century edges.
TEST(RtcCmos, CalendarRoundTrip)
{
    static const unsigned long cases[] = { 0, 951782400, 951868799, 951868800, 978307199,
                                           1709164800, 3155759999, 4102444800, 4107542400 };
    for (unsigned long t : cases) {
        rtc_seq::cmos_tm tm;
        rtc_seq::seconds_to_tm(t, &tm);
        EXPECT_EQ(mktime(tm.year, tm.mon, tm.mday, tm.hour, tm.min, tm.sec), t);
    }
    rtc_seq::cmos_tm tm;
    rtc_seq::seconds_to_tm(4107542400ul, &tm);   // 2100-03-01: 2100 has no leap day
    EXPECT_EQ(tm.year, 2100u);
    EXPECT_EQ(tm.mon, 3u);
    EXPECT_EQ(tm.mday, 1u);
}

} // namespace
