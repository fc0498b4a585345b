/*
 * Checks the conversions between jiffies, clock ticks, seconds with a fraction, and calendar dates
 * against tables of exact results. The expected numbers rest on a jiffy of 4 ms, a clock tick of
 * 10 ms and 32-bit long and time_t, so a change to one of these means new tables. Rows sit on both
 * sides of each limit, where a conversion rounds, wraps or saturates. Most tests walk a table and
 * print the failing input; the round trip generates its own jiffy counts and feeds one
 * conversion's result to its inverse.
 */
#include <gtest/gtest.h>
#include <tovra/time.h>

namespace {

// A plain pair of seconds and nanoseconds for the tables; the tests build the real timespec from
// it or compare against it.
struct ts_case {
    time_t sec;
    long nsec;
};

// Compares field by field, not as a length of time: { 4, 1000000000 } does not match { 5, 0 }, so
// a result left unnormalized fails.
bool same(const struct timespec &a, const ts_case &b)
{
    return a.tv_sec == b.sec && a.tv_nsec == b.nsec;
}

} // namespace

TEST(time_conv, jiffies_to_and_from_milli_and_microseconds)
{
    // Milliseconds round up, so that a wait is never cut short: 5 ms gives (5 + 3) / 4 = 2
    // jiffies. For 0x7fffffff the sum with 3 passes the signed range but fits unsigned, and a
    // quarter of it is 0x20000000.
    static const struct {
        unsigned int in;
        unsigned long to_jiffies;
    } msecs[] = {
        { 0, 0 }, { 1, 1 }, { 4, 1 }, { 5, 2 }, { 8, 2 }, { 1000, 250 },
        { 0x7fffffff, 0x20000000 },            // the largest non-negative count
        { 0x80000000, 0x3ffffffe },            // negative as int: for ever
        { 0xffffffff, 0x3ffffffe },
    };
    for (const auto &c : msecs)
        EXPECT_EQ(msecs_to_jiffies(c.in), c.to_jiffies) << c.in;

    // Rounding up adds 3999 before dividing by 4000. 4294963297 is the first input for which that
    // sum reaches 2^32 and would wrap to 0, turning a very long wait into none; the limit must be
    // tested before adding.
    static const struct {
        unsigned int in;
        unsigned long to_jiffies;
    } usecs[] = {
        { 0, 0 }, { 1, 1 }, { 4000, 1 }, { 4001, 2 }, { 1000000, 250 },
        { 4294959296U, 1073740 },           // last value that still rounds
        { 4294959297U, 0x3ffffffe },
        { 4294963297U, 0x3ffffffe },           // would wrap while rounding
        { 0xffffffff, 0x3ffffffe },
    };
    for (const auto &c : usecs)
        EXPECT_EQ(usecs_to_jiffies(c.in), c.to_jiffies) << c.in;

    // 1073741 is the last count whose microseconds fit in 32 bits. For 0x3ffffffe the milliseconds
    // still fit, while the microseconds keep only their low word, 0xffffe0c0 = 4294959296, the
    // same number as the last input that rounds normally in the table above.
    static const struct {
        unsigned long j;
        unsigned int ms, us;
    } back[] = {
        { 0, 0, 0 }, { 1, 4, 4000 }, { 250, 1000, 1000000 },
        { 1073741, 4294964, 4294964000U },
        { 0x3ffffffe, 0xfffffff8, 0xffffe0c0 }, // 32-bit results wrap
    };
    for (const auto &c : back) {
        EXPECT_EQ(jiffies_to_msecs(c.j), c.ms) << c.j;
        EXPECT_EQ(jiffies_to_usecs(c.j), c.us) << c.j;
    }
}

TEST(time_conv, timespec_and_timeval_to_jiffies_round_up_and_saturate)
{
    // Saturation is at 4294967 seconds, which is 4294967 * 250 = 1073741750 jiffies. One
    // nanosecond less than that also gives 1073741750, since 4294966 * 250 = 1073741500 and the
    // fraction rounds up to 250 more. Hence the result does not jump at the limit.
    static const struct {
        time_t sec;
        long nsec;
        unsigned long j;
    } cases[] = {
        { 0, 0, 0 }, { 0, 1, 1 }, { 0, 4000000, 1 }, { 0, 4000001, 2 },
        { 1, 0, 250 }, { 2, 3999999, 501 },
        { 4294966, 999999999, 1073741750 },     // just below saturation
        { 4294967, 0, 1073741750 },
        { 4294967, 999999999, 1073741750 },     // fraction dropped
        { 5000000, 0, 1073741750 },
        { 0x7fffffff, 999999999, 1073741750 },
        { -1, 0, 1073741750 },                  // negative seconds are huge
    };
    for (const auto &c : cases) {
        struct timespec ts = { c.sec, c.nsec };
        EXPECT_EQ(timespec_to_jiffies(&ts), c.j) << c.sec << " s " << c.nsec << " ns";
        // The same time in microseconds, where it is whole microseconds.
        if (c.nsec % 1000 == 0) {
            struct timeval tv = { c.sec, c.nsec / 1000 };
            EXPECT_EQ(timeval_to_jiffies(&tv), c.j) << c.sec << " s " << c.nsec << " ns";
        }
    }
    // These microsecond counts have no counterpart in the first table, where rows such as 4000001
    // ns are skipped for the timeval. 4001 us is one past a whole jiffy and must round up to 2.
    static const struct {
        time_t sec;
        long usec;
        unsigned long j;
    } tv_cases[] = {
        { 0, 1, 1 }, { 0, 4000, 1 }, { 0, 4001, 2 }, { 4294966, 999999, 1073741750 },
    };
    for (const auto &c : tv_cases) {
        struct timeval tv = { c.sec, c.usec };
        EXPECT_EQ(timeval_to_jiffies(&tv), c.j) << c.sec << " s " << c.usec << " us";
    }
}

// Every jiffy count below saturation survives the way to a timespec and
// back, and the timespec is the exact product.
TEST(time_conv, jiffies_to_timespec_and_timeval_round_trip)
{
    // Visits 0, 1, 4, 13 and so on up to 581130733. The next value, 1743392200, ends the loop and
    // still fits in 32 bits, so j cannot wrap and start again.
    for (unsigned long j = 0; j < 1073741750; j = j * 3 + 1) {
        struct timespec ts;
        jiffies_to_timespec(j, &ts);
        // The casts come before the products: in 32 bits both sides would wrap and could agree by
        // accident.
        EXPECT_EQ((u64)ts.tv_sec * 1000000000 + ts.tv_nsec, (u64)j * 4000000) << j;
        EXPECT_LT(ts.tv_nsec, 1000000000L);
        EXPECT_EQ(timespec_to_jiffies(&ts), j);

        struct timeval tv;
        jiffies_to_timeval(j, &tv);
        EXPECT_EQ(tv.tv_sec, ts.tv_sec);
        // A jiffy is a whole 4000 us, so the division drops nothing and the way back from the
        // timeval is exact too.
        EXPECT_EQ(tv.tv_usec, ts.tv_nsec / 1000);
        EXPECT_EQ(timeval_to_jiffies(&tv), j);
    }
    struct timespec ts;
    // This direction does not saturate: 4294967295 * 4 ms is 17179869.18 s, although the reverse
    // conversion stops at 4294967 s.
    jiffies_to_timespec(0xffffffff, &ts);
    EXPECT_TRUE(same(ts, { 17179869, 180000000 }));
}

TEST(time_conv, clock_ticks_and_nanoseconds)
{
    // Five jiffies make two ticks and the result rounds down: 3 * 2 / 5 = 1.
    static const struct {
        unsigned long j;
        clock_t ticks;
    } j2c[] = {
        { 0, 0 }, { 2, 0 }, { 3, 1 }, { 5, 2 }, { 250, 100 },
        { 0xffffffff, 1717986918 },            // needs the 64-bit intermediate
    };
    for (const auto &c : j2c) {
        EXPECT_EQ(jiffies_to_clock_t(c.j), c.ticks) << c.j;
        EXPECT_EQ(jiffies_64_to_clock_t(c.j), (u64)c.ticks) << c.j;
    }
    // Past where j * 4,000,000 fits in 64 bits the result is still exact.
    EXPECT_EQ(jiffies_64_to_clock_t(5000000000000ULL), 2000000000000ULL);
    // Here even j * 2 leaves 64 bits, so multiplying first and dividing by 5 afterwards would be
    // wrong. 2^64 - 1 is a multiple of 5, and two fifths of it is exactly this number.
    EXPECT_EQ(jiffies_64_to_clock_t(~0ULL), 7378697629483820646ULL);

    // One tick is 2.5 jiffies, rounded down to 2. With both directions rounding down, a round trip
    // can lose: 3 jiffies become 1 tick, which becomes 2 jiffies.
    static const struct {
        unsigned long ticks, j;
    } c2j[] = {
        { 0, 0 }, { 1, 2 }, { 2, 5 }, { 100, 250 },
        { 1717986899, 4294967247UL },          // last that fits
        { 1717986900, 0xffffffff },
        { 0xffffffff, 0xffffffff },
    };
    for (const auto &c : c2j)
        EXPECT_EQ(clock_t_to_jiffies(c.ticks), c.j) << c.ticks;

    // Both divisions round down, unlike the timeouts above: 9999999 ns is 2 full jiffies but no
    // full tick.
    static const struct {
        u64 ns, ticks, j64;
    } ns[] = {
        { 0, 0, 0 }, { 3999999, 0, 0 }, { 4000000, 0, 1 }, { 9999999, 0, 2 },
        { 10000000, 1, 2 }, { 17179869184000000ULL, 1717986918, 4294967296ULL },
        { ~0ULL, 1844674407370ULL, 4611686018427ULL },
    };
    for (const auto &c : ns) {
        EXPECT_EQ(nsec_to_clock_t(c.ns), c.ticks) << c.ns;
        EXPECT_EQ(nsecs_to_jiffies64(c.ns), c.j64) << c.ns;
        // The short form keeps the low 32 bits and does not saturate: 17179869184000000 ns is 2^32
        // jiffies, which comes back as 0.
        EXPECT_EQ(nsecs_to_jiffies(c.ns), (unsigned long)(u32)c.j64) << c.ns;
    }
}

TEST(time_conv, ns_to_timespec_keeps_nanoseconds_non_negative)
{
    // The seconds round toward minus infinity and the nanoseconds count forward from there: -1 ns
    // is -1 s plus 999999999 ns. The last two rows reach the ends of a 32-bit time_t.
    static const struct {
        s64 ns;
        ts_case ts;
    } cases[] = {
        { 0, { 0, 0 } }, { 1, { 0, 1 } }, { 999999999, { 0, 999999999 } },
        { 1000000000, { 1, 0 } }, { -1, { -1, 999999999 } },
        { -999999999, { -1, 1 } }, { -1000000000, { -1, 0 } },
        { -1000000001, { -2, 999999999 } },
        { 2147483647LL * 1000000000 + 999999999, { 0x7fffffff, 999999999 } },
        { -2147483648LL * 1000000000, { (time_t)0x80000000, 0 } },
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(same(ns_to_timespec(c.ns), c.ts)) << c.ns;
        struct timeval tv = ns_to_timeval(c.ns);
        EXPECT_EQ(tv.tv_sec, c.ts.sec) << c.ns;
        // Dropping the part below a microsecond from a non-negative field also rounds down: -1 ns
        // becomes { -1, 999999 }, which is -1 us, not 0.
        EXPECT_EQ(tv.tv_usec, c.ts.nsec / 1000) << c.ns;
    }
}

TEST(time_conv, set_normalized_timespec_moves_whole_seconds)
{
    // The nanoseconds may have either sign and any size, and must end up from 0 to 999999999. The
    // largest s64 is 9223372036 s and 854775807 ns; less twice 2^32 the seconds are 633437444.
    static const struct {
        time_t sec;
        s64 nsec;
        ts_case out;
    } cases[] = {
        { 5, 0, { 5, 0 } }, { 5, 999999999, { 5, 999999999 } },
        { 5, 1000000000, { 6, 0 } }, { 5, 2999999999LL, { 7, 999999999 } },
        { 5, -1, { 4, 999999999 } }, { 0, -1000000000, { -1, 0 } },
        { 0, -3000000001LL, { -4, 999999999 } },
        { 10, 1000000000000LL, { 1010, 0 } },  // far off: no long loop
        { 10, -1000000000001LL, { -991, 999999999 } },
        { 0x7fffffff, 1000000000, { (time_t)0x80000000, 0 } }, // seconds wrap
        // The extremes finish at once and wrap like the 32-bit field.
        { 0, 0x7fffffffffffffffLL, { 633437444, 854775807 } },
        { 7, (s64)0x8000000000000000ULL, { -633437438, 145224192 } },
    };
    for (const auto &c : cases) {
        struct timespec ts;
        set_normalized_timespec(&ts, c.sec, c.nsec);
        EXPECT_TRUE(same(ts, c.out)) << c.sec << " s " << c.nsec << " ns -> " << ts.tv_sec
                                     << " s " << ts.tv_nsec << " ns";
    }
}

TEST(time_conv, timespec_add_safe_saturates_on_overflow)
{
    // Saturation gives 0x7fffffff seconds with the nanoseconds cleared, while a true sum that
    // lands on that second keeps its 500000000. Because -5 + 10 = 5 is below 10 and so taken for
    // an overflow, the function suits non-negative times only.
    static const struct {
        ts_case a, b, sum;
    } cases[] = {
        { { 1, 500000000 }, { 2, 600000000 }, { 4, 100000000 } },
        { { 0, 0 }, { 0, 999999999 }, { 0, 999999999 } },
        { { 0x7ffffffe, 0 }, { 1, 0 }, { 0x7fffffff, 0 } },
        { { 0x7fffffff, 0 }, { 1, 0 }, { 0x7fffffff, 0 } },
        { { 0x7fffffff, 999999999 }, { 0, 1 }, { 0x7fffffff, 0 } }, // carry overflows
        { { 0x7fffffff, 0 }, { 0x7fffffff, 0 }, { 0x7fffffff, 0 } },
        { { 1, 0 }, { 0x7fffffff, 500000000 }, { 0x7fffffff, 500000000 } },
        // A sum below either operand counts as overflow, a negative one too.
        { { -5, 0 }, { 10, 0 }, { 0x7fffffff, 0 } },
        { { 10, 0 }, { -5, 0 }, { 0x7fffffff, 0 } },
    };
    for (const auto &c : cases) {
        struct timespec a = { c.a.sec, c.a.nsec }, b = { c.b.sec, c.b.nsec };
        struct timespec r = timespec_add_safe(a, b);
        EXPECT_TRUE(same(r, c.sum)) << c.a.sec << "+" << c.b.sec << " -> " << r.tv_sec << " s "
                                    << r.tv_nsec << " ns";
    }
}

TEST(time_conv, timespec_sub_borrows_and_keeps_the_sign_in_the_seconds)
{
    // A negative difference still has non-negative nanoseconds: 2 s less 5.000000001 s is
    // -3.000000001 s, held as -4 s plus 999999999 ns.
    static const struct {
        ts_case a, b, diff;
    } cases[] = {
        { { 5, 700000000 }, { 2, 200000000 }, { 3, 500000000 } },
        { { 5, 200000000 }, { 2, 700000000 }, { 2, 500000000 } },  // borrow
        { { 2, 0 }, { 5, 1 }, { -4, 999999999 } },                 // negative
        { { 7, 999999999 }, { 7, 999999999 }, { 0, 0 } },
    };
    for (const auto &c : cases) {
        struct timespec a = { c.a.sec, c.a.nsec }, b = { c.b.sec, c.b.nsec };
        struct timespec r = timespec_sub(a, b);
        EXPECT_TRUE(same(r, c.diff)) << c.a.sec << "-" << c.b.sec << " -> " << r.tv_sec << " s "
                                     << r.tv_nsec << " ns";
    }
}

TEST(time_conv, timespec_trunc_to_granularity)
{
    // A granularity up to one jiffy, 4000000 ns, leaves the time alone. Above that the nanoseconds
    // drop to a multiple: 30 * 4000001 = 120000030. From a full second on they become 0. The
    // seconds never change, so multiples are counted afresh within each second.
    static const struct {
        unsigned int gran;
        long nsec_out;
    } cases[] = {
        { 0, 123456789 }, { 1, 123456789 }, { 4000000, 123456789 },
        { 4000001, 120000030 }, { 10000000, 120000000 }, { 100000000, 100000000 },
        { 1000000000, 0 }, { 0xffffffff, 0 },
    };
    for (const auto &c : cases) {
        struct timespec t = timespec_trunc({ 42, 123456789 }, c.gran);
        EXPECT_EQ(t.tv_sec, 42) << c.gran;
        EXPECT_EQ(t.tv_nsec, c.nsec_out) << c.gran;
    }
}

TEST(time_conv, mktime_gregorian_dates)
{
    // Months and days count from 1 and the year is written in full. The result is unsigned, so the
    // table goes on past 2^31 to the last second that 32 bits hold. The two rows around the end of
    // February 2000 are one second apart, which fails if the leap day is lost.
    static const struct {
        unsigned int y, mo, d, h, mi, s;
        unsigned long secs;
    } cases[] = {
        { 1970, 1, 1, 0, 0, 0, 0 },
        { 1999, 12, 31, 23, 59, 59, 946684799 },
        { 2000, 1, 1, 0, 0, 0, 946684800 },
        { 2000, 2, 29, 23, 59, 59, 951868799 },  // leap day of a 400th year
        { 2000, 3, 1, 0, 0, 0, 951868800 },
        { 2024, 2, 29, 12, 0, 0, 1709208000 },
        { 2038, 1, 19, 3, 14, 8, 2147483648UL }, // past the signed range
        { 2100, 3, 1, 0, 0, 0, 4107542400UL },   // 2100 has no leap day
        { 2106, 2, 7, 6, 28, 15, 0xffffffff },
    };
    for (const auto &c : cases)
        EXPECT_EQ(mktime(c.y, c.mo, c.d, c.h, c.mi, c.s), c.secs)
            << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi << ":" << c.s;
}
