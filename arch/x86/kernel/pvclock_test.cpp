#include <gtest/gtest.h>
#include "../../../tests/host/u128.h"
#include "pvclock_calc.h"

using namespace pvclock_calc;

namespace {

void no_barrier() {}

// The scaled delta is floor(shifted delta * mul / 2^32), exactly, for every
// shift direction and deltas that use the high word.
TEST(PvclockCalc, ScaleDeltaIsTheExactProduct)
{
    struct { u64 delta; u32 mul; s8 shift; } cases[] = {
        { 0, 0xffffffffu, 0 },          { 1000, 0x80000000u, 0 },
        { 0xffffffffULL, 0xffffffffu, 0 }, { 0x123456789ULL, 0x9abcdef0u, 0 },
        { 0x123456789abcULL, 0xa0000000u, -1 }, { 0xfedcba9876ULL, 0x40000000u, -7 },
        { 0x1234567ULL, 0xcccccccdu, 1 },   { 0x0fffffffffffULL, 0x7fffffffu, 3 },
    };
    for (auto &c : cases) {
        u64 shifted = c.shift < 0 ? c.delta >> -c.shift : c.delta << c.shift;
        u128 p = shr_128(mul_64x64(shifted, c.mul), 32);
        EXPECT_EQ(scale_delta(c.delta, c.mul, c.shift), p.lo)
            << "delta=" << c.delta << " mul=" << c.mul << " shift=" << (int)c.shift;
    }
}

// A host shift of 64 or more either way leaves nothing of the delta and
// gives no rate, whatever the processor would make of such a shift.
TEST(PvclockCalc, ShiftPastTheWordGivesNothing)
{
    for (int s : { 64, 65, 100, 127, -64, -65, -100, -128 }) {
        volatile s8 shift = (s8)s;
        EXPECT_EQ(scale_delta(0x123456789abcULL, 0x80000000u, shift), 0u) << s;
        EXPECT_EQ(tsc_khz(0x80000000u, shift), 0u) << s;
    }
    // The largest shifts still in range keep their meaning.
    volatile s8 right = -63, left = 63;
    EXPECT_EQ(scale_delta(~0ULL, 0x80000000u, right), 0u);
    EXPECT_EQ(scale_delta(1, 0x80000000u, left), 1ULL << 62);
}

// A record the "hypervisor" rewrites while the reader is between its two
// version loads is read again: the result is the second record's, never a
// mix. Odd versions are skipped however long they last (within the bound).
TEST(PvclockCalc, ReadRetriesAcrossAnUpdateAndSkipsOddVersions)
{
    pvclock_vcpu_time_info rec{};
    rec.version = 2;
    rec.tsc_timestamp = 1000;
    rec.system_time = 5000;
    rec.tsc_to_system_mul = 0x80000000u;     // half a nanosecond per cycle
    rec.flags = 0;
    int calls = 0;
    // On its first call the counter read rewrites the record, as a host
    // would between the reader's loads.
    auto tsc = [&]() -> u64 {
        if (calls++ == 0) {
            rec.version = 3;
            rec.system_time = 9000;
            rec.tsc_timestamp = 1100;
            rec.flags = PVCLOCK_TSC_STABLE_BIT;
        } else if (calls < 5) {
            // still updating: odd
        } else if (calls == 5) {
            rec.version = 4;
        }
        return 1300;
    };
    snapshot s{};
    ASSERT_TRUE(read_record(&rec, tsc, no_barrier, &s));
    EXPECT_EQ(s.ns, 9000u + 100u);
    EXPECT_EQ(s.flags, PVCLOCK_TSC_STABLE_BIT);
    EXPECT_EQ(calls, 6) << "one try per odd or changed version, then the good one";
}

// A version that never turns even ends the read instead of hanging it.
TEST(PvclockCalc, ReadGivesUpOnARecordThatStaysOdd)
{
    pvclock_vcpu_time_info rec{};
    rec.version = 7;
    unsigned int calls = 0;
    snapshot s{};
    EXPECT_FALSE(read_record(&rec, [&]() -> u64 { calls++; return 0; }, no_barrier, &s));
    EXPECT_EQ(calls, MAX_TRIES);
    u8 f = 0;
    EXPECT_FALSE(read_flags(&rec, no_barrier, &f));
    rec.version = 8;
    rec.flags = 3;
    EXPECT_TRUE(read_flags(&rec, no_barrier, &f));
    EXPECT_EQ(f, 3);
}

// A host environment: one counter for every "CPU", the shared last value,
// and counts of what the reader asked for.
struct host_env {
    u64 tsc = 0;
    u64 last = 0;
    unsigned int stops = 0, cas = 0;
    u64 read_tsc() { return tsc; }
    void order() {}
    u64 load_last() { return last; }
    u64 cas_last(u64 old, u64 val)
    {
        cas++;
        u64 found = last;
        if (found == old)
            last = val;
        return found;
    }
    bool clear_stopped(u8 *flags)
    {
        bool was = *flags & PVCLOCK_GUEST_STOPPED;
        *flags &= (u8)~PVCLOCK_GUEST_STOPPED;
        return was;
    }
    void on_stop() { stops++; }
    u64 stuck() { return last; }
};

pvclock_vcpu_time_info record(u64 stamp, u64 base, u8 flags)
{
    pvclock_vcpu_time_info r{};
    r.version = 2;
    r.tsc_timestamp = stamp;
    r.system_time = base;
    r.tsc_to_system_mul = 0x80000000u;
    r.flags = flags;
    return r;
}

// Without the stable promise a CPU whose record lags still returns at least
// what another CPU returned; with the promise of both sides the clamp (and
// its locked exchange) is skipped. A resume (last value 0) accepts a lower
// time again.
TEST(PvclockCalc, ClampKeepsCpusMonotonicUnlessBothSidesTrustTheTsc)
{
    host_env env;
    env.tsc = 1000;
    pvclock_vcpu_time_info ahead = record(0, 10000, 0), behind = record(0, 5000, 0);
    EXPECT_EQ(clocksource_read(&ahead, 0, env), 10500u);
    EXPECT_EQ(clocksource_read(&behind, 0, env), 10500u) << "the lagging record is clamped";
    env.tsc = 20000;
    EXPECT_EQ(clocksource_read(&behind, 0, env), 15000u) << "past the last value it runs again";

    pvclock_vcpu_time_info s_ahead = record(0, 90000, PVCLOCK_TSC_STABLE_BIT);
    pvclock_vcpu_time_info s_behind = record(0, 1000, PVCLOCK_TSC_STABLE_BIT);
    env.cas = 0;
    u64 last = env.last;
    EXPECT_EQ(clocksource_read(&s_ahead, PVCLOCK_TSC_STABLE_BIT, env), 100000u);
    EXPECT_EQ(clocksource_read(&s_behind, PVCLOCK_TSC_STABLE_BIT, env), 11000u);
    EXPECT_EQ(env.cas, 0u);
    EXPECT_EQ(env.last, last);
    // The record's promise alone is not enough.
    EXPECT_GE(clocksource_read(&s_behind, 0, env), last);
    // Nor the guest's alone.
    EXPECT_GE(clocksource_read(&behind, PVCLOCK_TSC_STABLE_BIT, env), env.last);

    env.last = 0;       // pvclock_resume
    env.tsc = 0;
    EXPECT_EQ(clocksource_read(&behind, 0, env), 5000u);
}

// A counter that is behind the record's stamp reads as the record's own
// time, not as an unsigned wrap that lands centuries ahead: the clamp would
// otherwise pin every later read there. A counter just past the stamp, or
// far past it, still runs on.
TEST(PvclockCalc, CounterBehindTheStampIsNoTimeAhead)
{
    struct { u64 tsc; u64 stamp; u64 want; } cases[] = {
        { 999, 1000, 5000 },            // one cycle behind
        { 0, ~0ULL, 5000 },             // the stamp at the top of the range
        { 1, 1ULL << 63, 5000 },        // as far behind as the sign tells
        { 1002, 1000, 5001 },           // ahead by two cycles: half a ns each
        { (1ULL << 62) + 1000, 1000, 5000 + (1ULL << 61) },
    };
    for (auto &c : cases) {
        host_env env;
        env.tsc = c.tsc;
        pvclock_vcpu_time_info r = record(c.stamp, 5000, 0);
        EXPECT_EQ(clocksource_read(&r, 0, env), c.want) << "tsc=" << c.tsc << " stamp=" << c.stamp;
        EXPECT_EQ(env.last, c.want) << "the shared last value follows";
    }
    // After a read behind the stamp the clock runs on from the record.
    host_env env;
    pvclock_vcpu_time_info r = record(1000, 5000, 0);
    env.tsc = 10;
    EXPECT_EQ(clocksource_read(&r, 0, env), 5000u);
    env.tsc = 3000;
    EXPECT_EQ(clocksource_read(&r, 0, env), 6000u);
}

// The stopped flag is cleared by the first reader that sees it and the
// watchdogs hear of each stop once; a record that never settles gives the
// environment's stuck value.
TEST(PvclockCalc, StoppedFlagIsReportedOncePerStop)
{
    host_env env;
    pvclock_vcpu_time_info r = record(0, 100, PVCLOCK_GUEST_STOPPED);
    clocksource_read(&r, 0, env);
    clocksource_read(&r, 0, env);
    EXPECT_EQ(env.stops, 1u);
    EXPECT_EQ(r.flags & PVCLOCK_GUEST_STOPPED, 0);
    r.flags |= PVCLOCK_GUEST_STOPPED;
    clocksource_read(&r, 0, env);
    EXPECT_EQ(env.stops, 2u);

    env.last = 777;
    r.version = 3;
    EXPECT_EQ(clocksource_read(&r, 0, env), 777u);
}

// kHz from the scale: a 2 GHz counter described with each shift comes out as
// 2,000,000 kHz; a record never filled, or a rate that does not fit, gives 0.
TEST(PvclockCalc, TscKhzUndoesTheShift)
{
    // ns = (delta << shift) * mul / 2^32 with 0.5 ns per cycle.
    struct { u32 mul; s8 shift; } cases[] = {
        { 0x80000000u, 0 }, { 0x40000000u, 1 }, { 0x20000000u, 2 },
    };
    for (auto &c : cases) {
        unsigned long khz = tsc_khz(c.mul, c.shift);
        EXPECT_EQ(khz, 2000000u) << "mul=" << c.mul << " shift=" << (int)c.shift;
    }
    // 0.25 GHz counter: 4 ns per cycle, as 0x80000000 (0.5) after << 3.
    EXPECT_EQ(tsc_khz(0x80000000u, 3), 250000u);
    // 8 GHz counter: 0.125 ns per cycle, as 0x40000000 (0.25) after >> 1.
    EXPECT_EQ(tsc_khz(0x40000000u, -1), 8000000u);
    EXPECT_EQ(tsc_khz(0, 0), 0u);
    // A rate past 32 bits of kHz is no answer rather than its low bits.
    EXPECT_EQ(tsc_khz(1, 0), 0u);
    EXPECT_EQ(tsc_khz(0x80000000u, -20), 0u);
}

// Wall time adds the record's seconds and nanoseconds as signed values and
// normalises the nanoseconds into [0, 10^9).
TEST(PvclockCalc, WallTimeSignExtendsAndNormalises)
{
    struct { u64 now; u32 sec; u32 nsec; s64 want_sec; long want_nsec; } cases[] = {
        { 0, 1700000000u, 0, 1700000000, 0 },
        { 2500000000ULL, 100, 600000000u, 103, 100000000 },
        { 1000, 10, (u32)-2000, 9, 999999000 },
        { 0, (u32)-5, 0, -5, 0 },
        { 999999999ULL, 0, 1, 1, 0 },
    };
    for (auto &c : cases) {
        s64 s;
        long ns;
        wall_time(c.now, c.sec, c.nsec, &s, &ns);
        EXPECT_EQ(s, c.want_sec) << "now=" << c.now << " sec=" << c.sec << " nsec=" << c.nsec;
        EXPECT_EQ(ns, c.want_nsec) << "now=" << c.now << " sec=" << c.sec << " nsec=" << c.nsec;
    }
}

} // namespace
