// The CMOS clock: locked register access and the wall-clock read and write.
#include <x86/rtc.h>
#include <x86/io.h>
#include <x86/irqflags.h>
#include <tovra/atomic.h>
#include <tovra/bcd.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <acpi/acpi.h>
#include <acpi/actbl.h>

extern "C" {
DEFINE_SPINLOCK(rtc_lock);
EXPORT_SYMBOL(rtc_lock);
unsigned long cmos_lock;
}

namespace {

// Takes cmos_lock for one access to `addr`; interrupts are off.
void lock_cmos(unsigned char addr)
{
    const unsigned long mine = ((unsigned long)(smp_processor_id() + 1) << 8) | addr;
    for (;;) {
        while (READ_ONCE(cmos_lock))
            cpu_relax();
        if (cmpxchg(&cmos_lock, 0ul, mine) == 0)
            return;
    }
}

void unlock_cmos(void)
{
    smp_store_release(&cmos_lock, 0ul);
}

// FIXME(#12): the calendar arithmetic below gives way to mktime64 and the
// broken-down conversion once the time conversions land.
constexpr bool is_leap(unsigned int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr unsigned int month_days(unsigned int y, unsigned int m)   // m 1..12
{
    constexpr unsigned char d[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return d[m - 1] + (m == 2 && is_leap(y));
}

// Days from 1970-01-01 to y-m-d (civil calendar, y from 1970).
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

void seconds_to_tm(unsigned long t, cmos_tm *tm)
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

// The FADT's century register index, 0 when there is none (revision 3 on).
unsigned char fadt_century(void)
{
    struct acpi_table_header *t;
    acpi_size size;
    if (acpi_disabled || acpi_get_table_with_size(ACPI_SIG_FADT, 0, &t, &size) != AE_OK)
        return 0;
    if (t->revision < 3 || t->length <= __builtin_offsetof(struct acpi_table_fadt, century))
        return 0;
    return ((const struct acpi_table_fadt *)t)->century;
}

} // namespace

extern "C" {

unsigned char rtc_cmos_read(unsigned char addr)
{
    irq_guard irqs;
    lock_cmos(addr);
    outb(addr, RTC_PORT(0));
    unsigned char val = inb(RTC_PORT(1));
    unlock_cmos();
    return val;
}
EXPORT_SYMBOL(rtc_cmos_read);

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
    irq_guard irqs;
    lock_cmos(addr);
    outb(addr, RTC_PORT(0));
    outb(val, RTC_PORT(1));
    unlock_cmos();
}
EXPORT_SYMBOL(rtc_cmos_write);

unsigned long mach_get_cmos_time(void)
{
    const unsigned char century_reg = fadt_century();
    unsigned int sec, min, hour, mday, mon, year, century = 0;
    {
        spin_guard g(&rtc_lock);
        // Once the flag is clear, at least 244 us remain before the next update.
        while (CMOS_READ(RTC_REG_A) & RTC_UIP)
            cpu_relax();
        sec = CMOS_READ(RTC_SECONDS);
        min = CMOS_READ(RTC_MINUTES);
        hour = CMOS_READ(RTC_HOURS);
        mday = CMOS_READ(RTC_DAY_OF_MONTH);
        mon = CMOS_READ(RTC_MONTH);
        year = CMOS_READ(RTC_YEAR);
        if (century_reg)
            century = CMOS_READ(century_reg);
        unsigned char b = CMOS_READ(RTC_REG_B);
        WARN_ONCE(b & RTC_DM_BINARY, "CMOS clock in binary mode\n");
    }
    sec = bcd2bin(sec);
    min = bcd2bin(min);
    hour = bcd2bin(hour);
    mday = bcd2bin(mday);
    mon = bcd2bin(mon);
    year = bcd2bin(year);
    century = century ? bcd2bin(century) : 0;
    year += century ? century * 100 : 2000;
    // A battery gone flat leaves bytes no calendar has: never index past a table.
    if (year < 1970 || mon < 1 || mon > 12 || mday < 1 || mday > 31 || hour > 23 ||
        min > 59 || sec > 59)
        return 0;
    return ((days_since_epoch(year, mon, mday) * 24 + hour) * 60 + min) * 60 + sec;
}

int mach_set_rtc_mmss(unsigned long nowtime)
{
    cmos_tm tm;
    seconds_to_tm(nowtime, &tm);
    unsigned int year = tm.year - 1900;
    if (year > 169) {
        pr_err("%s: RTC write failed with error %d\n", __func__, -EINVAL);
        return -EINVAL;
    }
    spin_guard g(&rtc_lock);
    if (year >= 100)
        year -= 100;
    unsigned char save_control = CMOS_READ(RTC_REG_B);
    CMOS_WRITE(save_control | RTC_SET, RTC_REG_B);
    unsigned char save_freq = CMOS_READ(RTC_REG_A);
    CMOS_WRITE(save_freq | RTC_DIV_RESET2, RTC_REG_A);
    CMOS_WRITE(bin2bcd(year), RTC_YEAR);
    CMOS_WRITE(bin2bcd(tm.mon), RTC_MONTH);
    CMOS_WRITE(bin2bcd(tm.mday), RTC_DAY_OF_MONTH);
    CMOS_WRITE(bin2bcd(tm.hour), RTC_HOURS);
    CMOS_WRITE(bin2bcd(tm.min), RTC_MINUTES);
    CMOS_WRITE(bin2bcd(tm.sec), RTC_SECONDS);
    CMOS_WRITE(save_control, RTC_REG_B);
    CMOS_WRITE(save_freq, RTC_REG_A);
    return 0;
}

} // extern "C"
