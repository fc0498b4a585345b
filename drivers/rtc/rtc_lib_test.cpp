#include <gtest/gtest.h>
#include <tovra/rtc_time.h>
#include <tovra/errno.h>
#include "host_doubles.h"

namespace {

struct tm_case {
    unsigned long secs;
    int sec, min, hour, mday, mon, year, wday, yday;   // yday one-based here
};

// Dates from an independent calendar.
const tm_case tm_cases[] = {
    { 0ul, 0, 0, 0, 1, 0, 70, 4, 1 },                   // 1970-01-01, a Thursday
    { 951782400ul, 0, 0, 0, 29, 1, 100, 2, 60 },        // 2000-02-29 (2000 is leap)
    { 978307199ul, 59, 59, 23, 31, 11, 100, 0, 366 },   // 2000-12-31 23:59:59
    { 4107542399ul, 59, 59, 23, 28, 1, 200, 0, 59 },    // 2100-02-28 23:59:59
    { 4107542400ul, 0, 0, 0, 1, 2, 200, 1, 60 },        // 2100-03-01 (2100 is not)
    { 3155759999ul, 59, 59, 23, 31, 11, 169, 2, 365 },  // 2069-12-31 23:59:59
    { 1797508159ul, 19, 49, 11, 17, 11, 126, 4, 351 },  // 2026-12-17 11:49:19
};

TEST(RtcLib, SecondsToBrokenDownAndBack)
{
    for (const auto &c : tm_cases) {
        struct rtc_time tm;
        rtc_time_to_tm(c.secs, &tm);
        EXPECT_EQ(tm.tm_sec, c.sec) << c.secs;
        EXPECT_EQ(tm.tm_min, c.min) << c.secs;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.secs;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.secs;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.secs;
        EXPECT_EQ(tm.tm_year, c.year) << c.secs;
        EXPECT_EQ(tm.tm_wday, c.wday) << c.secs;
        EXPECT_EQ(tm.tm_yday, c.yday) << c.secs;
        EXPECT_EQ(rtc_valid_tm(&tm), 0) << c.secs;
        unsigned long back = 0;
        EXPECT_EQ(rtc_tm_to_time(&tm, &back), 0);
        EXPECT_EQ(back, c.secs);
        EXPECT_EQ(rtc_tm_to_ktime(tm).tv64, (s64)c.secs * 1000000000LL);
    }
}

TEST(RtcLib, EveryDayOfFourYearsRoundTrips)
{
    // 2099-01-01 to 2102-12-31: a common century year among the others.
    for (unsigned long s = 4070908800ul; s < 4197139200ul; s += 86400 - 1) {
        struct rtc_time tm;
        rtc_time_to_tm(s, &tm);
        ASSERT_EQ(rtc_valid_tm(&tm), 0) << s;
        unsigned long back;
        rtc_tm_to_time(&tm, &back);
        ASSERT_EQ(back, s);
        ASSERT_EQ(rtc_year_days(tm.tm_mday, tm.tm_mon, tm.tm_year + 1900), tm.tm_yday - 1);
    }
}

TEST(RtcLib, ValidityRefusesImpossibleTimes)
{
    struct rtc_time ok = { 0, 0, 0, 29, 1, 124, 0, 0, 0 };   // 2024-02-29
    EXPECT_EQ(rtc_valid_tm(&ok), 0);
    struct {
        const char *what;
        struct rtc_time tm;
    } bad[] = {
        { "1969-12-31", { 59, 59, 23, 31, 11, 69, 0, 0, 0 } },
        { "2100-02-29", { 0, 0, 0, 29, 1, 200, 0, 0, 0 } },
        { "2023-02-29", { 0, 0, 0, 29, 1, 123, 0, 0, 0 } },
        { "24:00:00", { 0, 0, 24, 1, 0, 124, 0, 0, 0 } },
        { "month 12", { 0, 0, 0, 1, 12, 124, 0, 0, 0 } },
        { "month -1", { 0, 0, 0, 1, -1, 124, 0, 0, 0 } },
        { "day 0", { 0, 0, 0, 0, 0, 124, 0, 0, 0 } },
        { "April 31", { 0, 0, 0, 31, 3, 124, 0, 0, 0 } },
        { "minute 60", { 0, 60, 0, 1, 0, 124, 0, 0, 0 } },
        { "second -1", { -1, 0, 0, 1, 0, 124, 0, 0, 0 } },
    };
    for (auto &c : bad)
        EXPECT_EQ(rtc_valid_tm(&c.tm), -EINVAL) << c.what;
}

TEST(RtcLib, MonthAndYearDays)
{
    EXPECT_EQ(rtc_month_days(1, 2000), 29);
    EXPECT_EQ(rtc_month_days(1, 2100), 28);
    EXPECT_EQ(rtc_month_days(1, 2024), 29);
    EXPECT_EQ(rtc_month_days(1, 2023), 28);
    EXPECT_EQ(rtc_month_days(11, 2023), 31);
    EXPECT_EQ(rtc_year_days(1, 0, 2023), 0);
    EXPECT_EQ(rtc_year_days(1, 2, 2024), 60);
    EXPECT_EQ(rtc_year_days(31, 11, 2023), 364);
}

TEST(RtcLib, FractionsOfASecondRoundUp)
{
    struct rtc_time tm = rtc_ktime_to_tm(ktime_t{ 1000000001LL });
    EXPECT_EQ(tm.tm_sec, 2);
    tm = rtc_ktime_to_tm(ktime_t{ 1000000000LL });
    EXPECT_EQ(tm.tm_sec, 1);
    tm = rtc_ktime_to_tm(ktime_t{ 59999999999LL });
    EXPECT_EQ(tm.tm_min, 1);
    EXPECT_EQ(tm.tm_sec, 0);
}

} // namespace
