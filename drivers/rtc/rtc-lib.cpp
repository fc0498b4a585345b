// Calendar arithmetic of the RTC class: seconds since 1970 (UTC) to and
// from the broken-down time the clocks and their users exchange.
#include <tovra/rtc_time.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/math64.h>
#include <tovra/time.h>

namespace {

constexpr bool is_leap_year(unsigned int y)
{
    // 2000 is a leap year through the 400 rule; 1900 is not, as 100 divides it.
    return (!(y % 4) && (y % 100)) || !(y % 400);
}

constexpr unsigned int leaps_thru_end_of(unsigned int y)
{
    // Counts year y itself; callers subtract two counts, as in 478 for 1972 less 477 for 1969, one
    // leap day.
    return y / 4 - y / 100 + y / 400;
}

} // namespace

extern "C" {

const unsigned char rtc_days_in_month[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };

// Days before each month, row 1 for leap years; the thirteenth entry is the whole year's length.
const unsigned short rtc_ydays[2][13] = {
    { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
    { 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

int rtc_month_days(unsigned int month, unsigned int year)
{
    // The month counts from 0 and indexes the table unchecked, so callers must keep it below 12.
    return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}
EXPORT_SYMBOL(rtc_month_days);

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
    return rtc_ydays[is_leap_year(year)][month] + (int)day - 1;
}
EXPORT_SYMBOL(rtc_year_days);

void rtc_time_to_tm(unsigned long time, struct rtc_time *tm)
{
    unsigned long days = time / 86400;
    unsigned long secs = time - days * 86400;
    // Day 0, 1 January 1970, was a Thursday: 4 with Sunday as 0.
    tm->tm_wday = (int)((days + 4) % 7);
    // Dividing by 365 ignores leap days, so the guess can be a year late and d negative. Day 1095
    // (31 December 1972) gives 1973 and d = -1, corrected to 1972 and d = 365.
    int year = 1970 + (int)(days / 365);
    long d = (long)days - (long)(year - 1970) * 365 -
             (long)(leaps_thru_end_of(year - 1) - leaps_thru_end_of(1969));
    if (d < 0) {
        year -= 1;
        d += 365 + is_leap_year(year);
    }
    tm->tm_year = year - 1900;
    tm->tm_yday = (int)d + 1;
    int month = 0;
    // Stops at 11, so December takes whatever days remain.
    for (; month < 11; month++) {
        int len = rtc_month_days(month, year);
        if (d < len)
            break;
        d -= len;
    }
    tm->tm_mon = month;
    tm->tm_mday = (int)d + 1;
    tm->tm_hour = (int)(secs / 3600);
    secs -= tm->tm_hour * 3600;
    tm->tm_min = (int)(secs / 60);
    tm->tm_sec = (int)(secs - tm->tm_min * 60);
    tm->tm_isdst = 0;
}
EXPORT_SYMBOL(rtc_time_to_tm);

int rtc_valid_tm(struct rtc_time *tm)
{
    // The month is checked before rtc_month_days indexes with it; the unsigned casts make negative
    // values fail too.
    if (tm->tm_year < 70 || (unsigned int)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
        tm->tm_mday > rtc_month_days(tm->tm_mon, tm->tm_year + 1900) ||
        (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 ||
        (unsigned int)tm->tm_sec >= 60)
        return -EINVAL;
    return 0;
}
EXPORT_SYMBOL(rtc_valid_tm);

// Does no range check; rtc_valid_tm is the separate test for that.
int rtc_tm_to_time(struct rtc_time *tm, unsigned long *time)
{
    *time = mktime(tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min,
                   tm->tm_sec);
    return 0;
}
EXPORT_SYMBOL(rtc_tm_to_time);

ktime_t rtc_tm_to_ktime(struct rtc_time tm)
{
    unsigned long time;
    rtc_tm_to_time(&tm, &time);
    // Widened before multiplying, so the product is 64-bit even where long is 32.
    return ktime_t{ (s64)time * (s64)NSEC_PER_SEC };
}
EXPORT_SYMBOL_GPL(rtc_tm_to_ktime);

struct rtc_time rtc_ktime_to_tm(ktime_t kt)
{
    u32 rem;
    unsigned long secs = (unsigned long)div_u64_rem((u64)ktime_to_ns(kt), NSEC_PER_SEC, &rem);
    // A fraction of a second counts as the next second.
    if (rem)
        secs++;
    struct rtc_time ret;
    rtc_time_to_tm(secs, &ret);
    return ret;
}
EXPORT_SYMBOL_GPL(rtc_ktime_to_tm);

} // extern "C"
