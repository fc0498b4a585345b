#include <gtest/gtest.h>
#include <cmath>
#include "../../../tests/host/u128.h"
#include "tsc_calc.h"

using namespace tsc_calc;

namespace {

// The multiplier is the nearest one, and a second of cycles comes out as a
// second of nanoseconds within the rounding of the multiplier.
TEST(TscCalc, Cyc2nsScaleIsNearestAndConvertsASecond)
{
    const unsigned long khz[] = { 1, 1000, 999999, 1000000, 1193182, 2893421, 3999999, 8000000 };
    for (unsigned long k : khz) {
        u32 mul = cyc2ns_mul(k);
        int64_t err = (int64_t)mul * (int64_t)k - 1024000000LL;
        EXPECT_LE(err < 0 ? -err : err, (int64_t)k / 2) << "khz=" << k;
        u64 ns = mul_shr((u64)k * 1000, mul);
        // The multiplier is off by at most half a unit in mul.
        u64 tolerance = 1000000000ULL / (2 * mul) + 1;
        u64 diff = ns > 1000000000ULL ? ns - 1000000000ULL : 1000000000ULL - ns;
        EXPECT_LE(diff, tolerance) << "khz=" << k << " ns=" << ns;
    }
}

// The product is the full 96-bit one: large counts keep every bit that
// fits in 64 after the shift.
TEST(TscCalc, MulShrKeepsTheFullProduct)
{
    const u64 cycles[] = { 0, 1, 1023, 0xffffffffULL, 0x100000000ULL, 0x123456789abcdefULL,
                           1ULL << 63, ~0ULL };
    const u32 muls[] = { 1, 333, 1024, 102400, 1024000000, 0xffffffffu };
    for (u64 c : cycles)
        for (u32 m : muls) {
            u64 exact = shr_128(mul_64x64(c, m), SCALE_SHIFT).lo;
            EXPECT_EQ(mul_shr(c, m), exact) << "cycles=" << c << " mul=" << m;
        }
}

// delta cycles over i steps of 256 PIT ticks give back the TSC's rate.
TEST(TscCalc, QuickPitRate)
{
    const unsigned long khz[] = { 100000, 1000000, 3192123 };
    for (unsigned long k : khz)
        for (unsigned int i : { 16u, 100u, 233u }) {
            u64 delta = (u64)k * 1000 * i * 256 / PIT_HZ;
            unsigned long got = quick_pit_khz(delta, i);
            EXPECT_NEAR((double)got, (double)k, k / 10000.0 + 1) << "khz=" << k << " i=" << i;
        }
}

// Channel 2 counting down from 0xffff in mode 0 (it comes round every
// 65536 ticks) and a TSC of `cycles` per PIT tick; every count read takes
// two ticks, and the machine may be stopped once for `stop` ticks at the
// `stop_at`-th read.
struct fake_pit {
    u64 ticks = 0, cycles;
    unsigned long reads = 0, stop_at = 0;
    u64 stop = 0;
    explicit fake_pit(u64 c) : cycles(c) {}
    u8 msb()
    {
        if (++reads == stop_at)
            ticks += stop;
        ticks += 2;
        return (u8)((0xffff - (ticks & 0xffff)) >> 8);
    }
    u64 tsc() const { return ticks * cycles; }
    bool expect_msb(u8 val, u64 *tscp, u64 *deltap) { return tsc_calc::expect_msb(*this, val, tscp, deltap); }
    bool verify_msb(u8 val) { return msb() == val; }
};

// The rate of an undisturbed run, and of runs stopped inside a step: a
// stop shorter than 128 steps is waited out, one of whole rounds of the
// counter (the same high byte found again) fails the calibration instead
// of giving a rate hundreds of times too high.
TEST(TscCalc, QuickPitRunSeesAStopThatCameRound)
{
    const u64 cycles = 2514;    // 3 GHz
    const unsigned long khz = (unsigned long)(cycles * PIT_HZ / 1000);
    fake_pit plain(cycles);
    unsigned long got = quick_pit_run(plain, 233);
    EXPECT_NEAR((double)got, (double)khz, khz / 1000.0);

    fake_pit short_stop(cycles);
    short_stop.stop_at = 500;   // inside a step, past the first
    short_stop.stop = 20 * 256;
    got = quick_pit_run(short_stop, 233);
    EXPECT_TRUE(got == 0 || std::abs((double)got - khz) < khz / 1000.0) << got;

    for (u64 rounds : { 1, 2, 7 }) {
        fake_pit stopped(cycles);
        stopped.stop_at = 500;
        stopped.stop = rounds * 65536;
        EXPECT_EQ(quick_pit_run(stopped, 233), 0ul) << rounds << " rounds";
    }
}

struct ref_case {
    const char *what;
    u64 deltatsc, r1, r2;
    unsigned long want;
};

TEST(TscCalc, HpetReference)
{
    // 100 MHz counter: a period of 10^7 fs.
    const ref_case cases[] = {
        { "10 ms at 1 GHz", 10000000, 5000, 5000 + 1000000, 1000000 },
        { "counter wrapped", 10000000, 0xffffff00ULL, 1000000 - 0x100, 1000000 },
        { "no time passed", 10000000, 777, 777, NO_KHZ },
    };
    for (const auto &c : cases)
        EXPECT_EQ(calc_hpet_ref(c.deltatsc, c.r1, c.r2, 10000000), c.want) << c.what;
}

TEST(TscCalc, PmTimerReference)
{
    // 35795 PM ticks are 9999.874 us: 10^7 cycles then are just above 1 GHz.
    const ref_case cases[] = {
        { "10 ms at 1 GHz", 10000000, 100, 100 + 35795, 1000012 },
        { "24-bit wrap", 10000000, 0xffffff - 795, 34999, 1000012 },
        { "no PM timer", 10000000, 0, 0, NO_KHZ },
        { "no time passed", 10000000, 5, 5, NO_KHZ },
    };
    for (const auto &c : cases)
        EXPECT_EQ(calc_pmtimer_ref(c.deltatsc, c.r1, c.r2), c.want) << c.what;
}

// The slow PIT window: reads 1000 cycles apart over 10 ms; a machine
// stopped for a while anywhere in the window, including before the loop's
// first read and after its last, spoils it.
TEST(TscCalc, PitWindowRefusesAStopAnywhere)
{
    const struct {
        const char *name;
        int stop_at;            // the long gap: -1 none, 0 before the first read, 2000 after the last
        unsigned long loopmin;
        unsigned long want;
    } cases[] = {
        { "undisturbed: 2001 gaps in 10 ms", -1, 1000, 2001 * 1000 / 10 },
        { "too few reads", -1, 2001, NO_KHZ },
        { "stopped before the first read", 0, 1000, NO_KHZ },
        { "stopped in the loop", 700, 1000, NO_KHZ },
        { "stopped after the last read", 2000, 1000, NO_KHZ },
    };
    for (const auto &c : cases) {
        u64 t = 5000000;
        pit_window w(t);
        for (int i = 0; i < 2000; i++) {
            t += i == c.stop_at ? 11000 : 1000;
            w.read(t);
        }
        t += c.stop_at == 2000 ? 11000 : 1000;
        EXPECT_EQ(w.khz(t, 10, c.loopmin), c.want) << c.name;
    }
}

TEST(TscCalc, PitMatchesReferenceWithinTenPercentInclusive)
{
    const struct {
        unsigned long pit, ref;
        bool match;
    } cases[] = {
        { 899, 1000, false }, { 900, 1000, true }, { 1000, 1000, true }, { 1100, 1000, true },
        { 1109, 1000, true }, { 1110, 1000, false }, { NO_KHZ, 1000, false },
        { 1000, NO_KHZ, false }, { 1000, 0, false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(pit_matches_ref(c.pit, c.ref), c.match) << c.pit << " vs " << c.ref;
}

TEST(TscCalc, FinalVerdictAfterAllRounds)
{
    const struct {
        unsigned long pit, ref;
        bool no_ref;
        verdict v;
        unsigned long khz;
    } cases[] = {
        { NO_KHZ, NO_KHZ, true, verdict::no_pit_no_ref, 0 },
        { NO_KHZ, NO_KHZ, false, verdict::no_pit_ref_failed, 0 },
        { NO_KHZ, 2000000, false, verdict::no_pit_use_ref, 2000000 },
        { 1500000, NO_KHZ, true, verdict::pit_no_ref, 1500000 },
        { 1500000, NO_KHZ, false, verdict::pit_ref_failed, 1500000 },
        { 1500000, 2000000, false, verdict::pit_deviates, 1500000 },
    };
    for (const auto &c : cases) {
        verdict v = final_verdict(c.pit, c.ref, c.no_ref);
        EXPECT_EQ((int)v, (int)c.v) << c.pit << " " << c.ref << " " << c.no_ref;
        EXPECT_EQ(verdict_khz(v, c.pit, c.ref), c.khz) << c.pit << " " << c.ref;
    }
}

TEST(TscCalc, RefinedRateKeptOnlyWithinOnePercent)
{
    const struct {
        unsigned long old_khz, new_khz;
        bool ok;
    } cases[] = {
        { 1000000, 1000000, true }, { 1000000, 1010000, true }, { 1000000, 1010001, false },
        { 1000000, 990000, true }, { 1000000, 989999, false }, { 1000000, 0, false },
    };
    for (const auto &c : cases)
        EXPECT_EQ(refined_acceptable(c.old_khz, c.new_khz), c.ok) << c.old_khz << " " << c.new_khz;
}

TEST(TscCalc, MsrBusRatioBits)
{
    // PLATFORM_INFO: bits 8-12 of the low word; PERF_STATUS: of the high word.
    EXPECT_EQ(msr_ratio(true, 0x0000000000001500ULL), 0x15u);
    EXPECT_EQ(msr_ratio(true, 0x00001f0000002000ULL), 0u);      // bit 13 is not the ratio's
    EXPECT_EQ(msr_ratio(false, 0x00000c0000001f00ULL), 0x0cu);
    EXPECT_EQ(msr_ratio(false, 0x0000ff0000000000ULL), 0x1fu);
}

// The loops cover at least the time asked for, and at most a loop more
// than its exact share, for delays up to the largest piece.
TEST(TscCalc, ConstUdelayLoops)
{
    const unsigned long lpjs[] = { 4096, 4000000, 12000000, 32000000 };
    const unsigned long usecs[] = { 0, 1, 7, 1000, 19999, 20000 };
    for (unsigned long lpj : lpjs)
        for (unsigned long us : usecs) {
            unsigned long got = const_udelay_loops(us * 0x10c7, lpj, 250);
            double exact = (double)us * lpj * 250 / 1e6;
            EXPECT_GE((double)got, exact) << "lpj=" << lpj << " us=" << us;
            EXPECT_LE((double)got, exact * 1.0001 + 2) << "lpj=" << lpj << " us=" << us;
        }
    // A preset far beyond any processor waits as long as it can, not less.
    EXPECT_EQ(const_udelay_loops(20000 * 0x10c7, 4000000000ul, 250), 0xfffffffful);
    EXPECT_EQ(lpj_of_khz(1000000, 250), 4000000ul);
    EXPECT_EQ(lpj_of_khz(2893421, 250), 11573684ul);
}

// Frequency scaling keeps the product in 64 bits and stops at the largest
// figure instead of wrapping.
TEST(TscCalc, FrequencyScaleKeepsTheProduct)
{
    const struct { unsigned long value; unsigned int div, mult; unsigned long want; } cases[] = {
        { 2893421, 1000000, 3000000, 8680263 },
        { 4000000, 800000, 200000, 1000000 },
        { 0xfffffffful, 1000000, 1000000, 0xfffffffful },
        { 0xfffffffful, 1000000, 2000000, 0xfffffffful },
        { 3000000000ul, 1, 4000000000u, 0xfffffffful },
    };
    for (const auto &c : cases)
        EXPECT_EQ(freq_scale(c.value, c.div, c.mult), c.want) << c.value << " * " << c.mult << " / " << c.div;
}

} // namespace
