#pragma once
// The CMOS clock's register sequences, over any register accessor `r` with
// r.read(index) and r.write(value, index): the kernel passes the locked port
// accessors, the host tests a model of the chip.
#include <tovra/types.h>
#include <tovra/bcd.h>
#include <tovra/errno.h>
#include <x86/rtc.h>
#include <tovra/atomic.h>

namespace rtc_seq {

// FIXME(#12): the calendar arithmetic below gives way to mktime64 and the
// broken-down conversion once the time conversions land.
constexpr bool is_leap(unsigned int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned int month_days(unsigned int y, unsigned int m)   // m 1..12
{
    constexpr unsigned char d[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return d[m - 1] + (m == 2 && is_leap(y));
}

// Days from 1970-01-01 to y-m-d (y from 1970).
constexpr unsigned long days_since_epoch(unsigned int y, unsigned int m, unsigned int d)
{
    unsigned long days = 0;
    for (unsigned int i = 1970; i < y; i++)
        days += is_leap(i) ? 366 : 365;
    for (unsigned int i = 1; i < m; i++)
        days += month_days(y, i);
    return days + d - 1;
}
static_assert(days_since_epoch(2000, 3, 1) == 11017);
static_assert(days_since_epoch(2020, 1, 2) == 18263);

struct cmos_tm {
    unsigned int sec, min, hour, mday, mon /* 1..12 */, year;
};

inline void seconds_to_tm(unsigned long t, cmos_tm *tm)
{
    unsigned long days = t / 86400, rem = t % 86400;
    tm->hour = rem / 3600;
    tm->min = rem % 3600 / 60;
    tm->sec = rem % 60;
    unsigned int y = 1970;
    while (days >= (is_leap(y) ? 366u : 365u))
        days -= is_leap(y++) ? 366 : 365;
    unsigned int m = 1;
    while (days >= month_days(y, m))
        days -= month_days(y, m++);
    tm->year = y;
    tm->mon = m;
    tm->mday = days + 1;
}

// The raw bytes of one read; the caller holds rtc_lock. `century_reg` 0
// means the firmware names none.
struct raw_time {
    unsigned char sec, min, hour, mday, mon, year, century, reg_b;
};

template <typename Regs> raw_time read_raw_locked(Regs &r, unsigned char century_reg)
{
    // Once the flag is clear, at least 244 us remain before the next update.
    while (r.read(RTC_REG_A) & RTC_UIP)
        cpu_relax();
    raw_time t;
    t.sec = r.read(RTC_SECONDS);
    t.min = r.read(RTC_MINUTES);
    t.hour = r.read(RTC_HOURS);
    t.mday = r.read(RTC_DAY_OF_MONTH);
    t.mon = r.read(RTC_MONTH);
    t.year = r.read(RTC_YEAR);
    t.century = century_reg ? r.read(century_reg) : 0;
    t.reg_b = r.read(RTC_REG_B);
    return t;
}

// Seconds since the epoch; 0 for bytes no calendar has (a flat battery).
inline unsigned long decode(const raw_time &t)
{
    unsigned int sec = bcd2bin(t.sec), min = bcd2bin(t.min), hour = bcd2bin(t.hour);
    unsigned int mday = bcd2bin(t.mday), mon = bcd2bin(t.mon), year = bcd2bin(t.year);
    unsigned int century = t.century ? bcd2bin(t.century) : 0;
    year += century ? century * 100 : 2000;
    if (year < 1970 || mon < 1 || mon > 12 || mday < 1 || mday > month_days(year, mon) ||
        hour > 23 || min > 59 || sec > 59)
        return 0;
    return ((days_since_epoch(year, mon, mday) * 24 + hour) * 60 + min) * 60 + sec;
}

// The last year the two-digit register holds, counted from 1900 (2069).
constexpr unsigned int last_year = 169;

// Writes `tm` (year at most last_year from 1900); the caller holds rtc_lock.
template <typename Regs> void write_locked(Regs &r, const cmos_tm &tm)
{
    unsigned int year = tm.year - 1900;
    if (year >= 100)
        year -= 100;
    unsigned char save_control = r.read(RTC_REG_B);
    r.write(save_control | RTC_SET, RTC_REG_B);
    unsigned char save_freq = r.read(RTC_REG_A);
    r.write(save_freq | RTC_DIV_RESET2, RTC_REG_A);
    r.write(bin2bcd(year), RTC_YEAR);
    r.write(bin2bcd(tm.mon), RTC_MONTH);
    r.write(bin2bcd(tm.mday), RTC_DAY_OF_MONTH);
    r.write(bin2bcd(tm.hour), RTC_HOURS);
    r.write(bin2bcd(tm.min), RTC_MINUTES);
    r.write(bin2bcd(tm.sec), RTC_SECONDS);
    r.write(save_control, RTC_REG_B);
    r.write(save_freq, RTC_REG_A);
}

} // namespace rtc_seq
