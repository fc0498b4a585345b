#pragma once
// The CMOS clock's register sequences, over any register accessor `r` with
// r.read(index) and r.write(value, index): the kernel passes the locked port
// accessors, the host tests a model of the chip.
#include <tovra/types.h>
#include <tovra/bcd.h>
#include <tovra/errno.h>
#include <x86/rtc.h>
#include <tovra/atomic.h>
#include <tovra/time.h>
#include <tovra/timeconv.h>

namespace rtc_seq {

#ifndef TOVRA_HOST
// The locked port accessors, for the register sequences of the kernel.
struct cmos_ports {
    unsigned char read(unsigned char addr) { return rtc_cmos_read(addr); }
    void write(unsigned char val, unsigned char addr) { rtc_cmos_write(val, addr); }
};
#endif

struct cmos_tm {
    unsigned int sec, min, hour, mday, mon /* 1..12 */, year;
};

inline void seconds_to_tm(unsigned long t, cmos_tm *tm)
{
    // time_t is 32 bits wide: hand over the seconds in two halves, which
    // the conversion adds exactly. The one second no split reaches,
    // 2106-02-07 06:28:15, lies far past anything the clock holds.
    if (t == ~0ul)
        t--;
    struct tm k;
    time_to_tm((time_t)(t / 2), (int)(t - t / 2), &k);
    tm->sec = k.tm_sec;
    tm->min = k.tm_min;
    tm->hour = k.tm_hour;
    tm->mday = k.tm_mday;
    tm->mon = k.tm_mon + 1;
    tm->year = k.tm_year + 1900;
}

// The raw bytes of one read; the caller holds rtc_lock. `century_reg` 0
// means the firmware names none.
struct raw_time {
    unsigned char sec, min, hour, mday, mon, year, century, reg_b;
};

// Reads of register A after which a raised update flag counts as stuck (a
// machine without the chip reads 0xff everywhere): an update lasts under
// 2 ms, and one read of the port takes far longer than 20 ns.
constexpr unsigned int uip_max_reads = 100000;

// Reads of the whole clock before a torn one is taken as it is.
constexpr unsigned int torn_max_reads = 10;

template <typename Regs> raw_time read_raw_locked(Regs &r, unsigned char century_reg)
{
    raw_time t;
    for (unsigned int tries = 0;;) {
        // Once the flag is clear, at least 244 us remain before the next
        // update. A flag that never clears is read through: the bytes then
        // decode to 0.
        for (unsigned int n = 0; n < uip_max_reads && (r.read(RTC_REG_A) & RTC_UIP); n++)
            cpu_relax();
        t.sec = r.read(RTC_SECONDS);
        t.min = r.read(RTC_MINUTES);
        t.hour = r.read(RTC_HOURS);
        t.mday = r.read(RTC_DAY_OF_MONTH);
        t.mon = r.read(RTC_MONTH);
        t.year = r.read(RTC_YEAR);
        t.century = century_reg ? r.read(century_reg) : 0;
        t.reg_b = r.read(RTC_REG_B);
        // The quiet window holds only while nothing stops the reader: a
        // preempted task or a stalled virtual CPU can read the seconds
        // before an update and the minutes after it. Unchanged seconds
        // mean all of it came from one second.
        if (r.read(RTC_SECONDS) == t.sec || ++tries == torn_max_reads)
            return t;
    }
}

// Seconds since the epoch; 0 for bytes no calendar has (a flat battery).
inline unsigned long decode(const raw_time &t)
{
    unsigned int sec = bcd2bin(t.sec), min = bcd2bin(t.min), hour = bcd2bin(t.hour);
    unsigned int mday = bcd2bin(t.mday), mon = bcd2bin(t.mon), year = bcd2bin(t.year);
    unsigned int century = t.century ? bcd2bin(t.century) : 0;
    year += century ? century * 100 : 2000;
    if (year < 1970 || mon < 1 || mon > 12 || mday < 1 || hour > 23 || min > 59 || sec > 59)
        return 0;
    // A day past the month's end comes back as a day of the next month.
    unsigned long secs = mktime(year, mon, mday, hour, min, sec);
    cmos_tm back;
    seconds_to_tm(secs, &back);
    if (back.mday != mday || back.mon != mon)
        return 0;
    return secs;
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
