// Calendar conversion of seconds since 1970 (`time_to_tm`), in 64 bits so
// that dates before 1970 and past 2038 come out right; portable and
// host-tested.
#include <tovra/timeconv.h>
#include <tovra/export.h>

#define SECS_PER_HOUR (60 * 60)
#define SECS_PER_DAY (SECS_PER_HOUR * 24)

namespace {

constexpr bool is_leap(s64 year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Division rounding toward minus infinity: years before 1970 count down.
constexpr s64 floor_div(s64 a, s64 b)
{
    return a / b - (a % b < 0 ? 1 : 0);
}

// Leap days in years 1..y (years before 1 count negatively).
constexpr s64 leaps_thru_end_of(s64 y)
{
    return floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400);
}

} // namespace

extern "C" {

const unsigned short __mon_yday[2][13] = {
    { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
    { 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};
EXPORT_SYMBOL(__mon_yday);

void time_to_tm(time_t totalsecs, int offset, struct tm *result)
{
    // 64-bit throughout: any offset added to any time stays exact.
    s64 days = totalsecs / SECS_PER_DAY;
    s64 rem = (s64)(totalsecs % SECS_PER_DAY) + offset;
    days += floor_div(rem, SECS_PER_DAY);
    rem -= floor_div(rem, SECS_PER_DAY) * SECS_PER_DAY;

    result->tm_hour = (int)(rem / SECS_PER_HOUR);
    rem %= SECS_PER_HOUR;
    result->tm_min = (int)(rem / 60);
    result->tm_sec = (int)(rem % 60);

    // 1970-01-01 was a Thursday.
    s64 wday = (4 + days) % 7;
    result->tm_wday = (int)(wday < 0 ? wday + 7 : wday);

    s64 y = 1970;
    while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
        s64 yg = y + floor_div(days, 365);
        days -= (yg - y) * 365 + leaps_thru_end_of(yg - 1) - leaps_thru_end_of(y - 1);
        y = yg;
    }
    result->tm_year = (long)(y - 1900);
    result->tm_yday = (int)days;

    const unsigned short *ip = __mon_yday[is_leap(y)];
    int mon = 11;
    while (days < ip[mon])
        mon--;
    result->tm_mon = mon;
    result->tm_mday = (int)(days - ip[mon] + 1);
}
EXPORT_SYMBOL(time_to_tm);

} // extern "C"
