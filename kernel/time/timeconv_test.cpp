#include <gtest/gtest.h>
#include <tovra/timeconv.h>
#include "host_doubles.h"

namespace {

struct calendar_case {
    long totalsecs;
    int offset;
    struct tm want;   // sec, min, hour, mday, mon, year, wday, yday
};

// Expected dates come from an independent calendar, not from this code.
const calendar_case calendar_cases[] = {
    { 0L, 0, { 0, 0, 0, 1, 0, 70, 4, 0 } },                       // 1970-01-01 Thu
    { 951782400L, 0, { 0, 0, 0, 29, 1, 100, 2, 59 } },            // 2000-02-29
    { -1L, 0, { 59, 59, 23, 31, 11, 69, 3, 364 } },               // 1969-12-31 23:59:59
    { 0L, -1, { 59, 59, 23, 31, 11, 69, 3, 364 } },               // offset crosses back a year
    { 946684800L, -1, { 59, 59, 23, 31, 11, 99, 5, 364 } },       // 1999-12-31 23:59:59
    { 86399L, 1, { 0, 0, 0, 2, 0, 70, 5, 1 } },                   // offset carries a day
    { -86400L, 86399, { 59, 59, 23, 31, 11, 69, 3, 364 } },
    { 18061L, -21600, { 1, 1, 23, 31, 11, 69, 3, 364 } },         // west of UTC
    { 2147483647L, 0, { 7, 14, 3, 19, 0, 138, 2, 18 } },          // 2038-01-19 03:14:07
    { -2147483647L - 1, 0, { 52, 45, 20, 13, 11, 1, 5, 346 } },   // 1901-12-13 20:45:52
    { 0L, 2147483647, { 7, 14, 3, 19, 0, 138, 2, 18 } },
    { -2147483647L - 1, 2147483647, { 59, 59, 23, 31, 11, 69, 3, 364 } },
    // The sum leaves 32 bits: 2106-02-07 and 1833-11-24.
    { 2147483647L, 2147483647, { 14, 28, 6, 7, 1, 206, 0, 37 } },
    { -2147483647L - 1, -2147483647 - 1, { 44, 31, 17, 24, 10, -67, 0, 327 } },
    // Century years: 1900 and 2100 are common years, 2000 a leap year.
    { -2147483647L - 1, -56407552, { 0, 0, 0, 1, 2, 0, 4, 59 } },  // 1900-03-01
    { 2147483647L, 1960058753, { 0, 0, 0, 1, 2, 200, 1, 59 } },    // 2100-03-01
    { 978307199L, 0, { 59, 59, 23, 31, 11, 100, 0, 365 } },        // 2000-12-31
    { -58060800L, 0, { 0, 0, 0, 29, 1, 68, 4, 59 } },              // 1968-02-29
    { 94694399L, 0, { 59, 59, 23, 31, 11, 72, 0, 365 } },          // 1972-12-31
    { 63071999L, 0, { 59, 59, 23, 31, 11, 71, 5, 364 } },          // 1971-12-31
};

TEST(time_to_tm, converts_table_of_dates)
{
    for (const calendar_case &c : calendar_cases) {
        SCOPED_TRACE(testing::Message() << c.totalsecs << " + " << c.offset);
        struct tm got = { -99, -99, -99, -99, -99, -99, -99, -99 };   // no field left unset
        time_to_tm(c.totalsecs, c.offset, &got);
        EXPECT_EQ(got.tm_year, c.want.tm_year);
        EXPECT_EQ(got.tm_mon, c.want.tm_mon);
        EXPECT_EQ(got.tm_mday, c.want.tm_mday);
        EXPECT_EQ(got.tm_hour, c.want.tm_hour);
        EXPECT_EQ(got.tm_min, c.want.tm_min);
        EXPECT_EQ(got.tm_sec, c.want.tm_sec);
        EXPECT_EQ(got.tm_wday, c.want.tm_wday);
        EXPECT_EQ(got.tm_yday, c.want.tm_yday);
    }
}

bool leap(long year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int month_length(long year, int mon)
{
    static const int len[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return len[mon] + (mon == 1 && leap(year));
}

// Every day from 1833 to 2106 follows the one before it: catches a day lost
// or repeated at any month, year or century boundary the table misses.
TEST(time_to_tm, each_day_follows_the_one_before)
{
    const long long min32 = -2147483647LL - 1;
    struct tm prev;
    time_to_tm((long)min32, (int)min32, &prev);
    const long long span32 = 0xffffffffLL;
    for (long long day = 1; day < 99420; day++) {
        // Alternate which argument takes the distance first.
        long long distance = day * 86400;
        long long first = distance < span32 ? distance : span32;
        long long secs = min32 + (day % 2 ? first : distance - first);
        long long offset = min32 + (day % 2 ? distance - first : first);
        struct tm got;
        time_to_tm((long)secs, (int)offset, &got);
        long year = prev.tm_year + 1900;
        bool new_month = prev.tm_mday == month_length(year, prev.tm_mon);
        bool new_year = new_month && prev.tm_mon == 11;
        ASSERT_EQ(got.tm_year, prev.tm_year + new_year) << "day " << day;
        ASSERT_EQ(got.tm_mon, new_year ? 0 : prev.tm_mon + new_month) << "day " << day;
        ASSERT_EQ(got.tm_mday, new_month ? 1 : prev.tm_mday + 1) << "day " << day;
        ASSERT_EQ(got.tm_yday, new_year ? 0 : prev.tm_yday + 1) << "day " << day;
        ASSERT_EQ(got.tm_wday, (prev.tm_wday + 1) % 7) << "day " << day;
        ASSERT_EQ(got.tm_hour, prev.tm_hour);
        ASSERT_EQ(got.tm_min, prev.tm_min);
        ASSERT_EQ(got.tm_sec, prev.tm_sec);
        prev = got;
    }
    EXPECT_EQ(prev.tm_year + 1900, 2106);
}

} // namespace
