#pragma once
// The TSC code's arithmetic, free of hardware access, shared by the driver
// and its host tests.
#include <tovra/types.h>

// One row of the bus-frequency table of the processors whose TSC rate the
// model-specific registers give.
struct freq_desc {
    u8 x86_family;
    u8 x86_model;
    u8 msr_plat;             // 1: ratio from PLATFORM_INFO, 0: from PERF_STATUS
    u32 freqs[8];            // kHz, by the low three bits of FSB_FREQ
};

namespace tsc_calc {

constexpr u64 NO_VALUE = ~0ULL;              // a measurement that failed
constexpr unsigned long NO_KHZ = ~0UL;
constexpr u32 PIT_HZ = 1193182;
constexpr u32 PMTMR_HZ = 3579545;
constexpr unsigned int SCALE_SHIFT = 10;

// Multiplier of cycles to ns with SCALE_SHIFT fraction bits, rounded to
// nearest. khz must not be 0.
constexpr u32 cyc2ns_mul(unsigned long khz)
{
    return (u32)((1000000UL * (1UL << SCALE_SHIFT) + khz / 2) / khz);
}

// (cycles * mul) >> SCALE_SHIFT with the full 96-bit product.
constexpr u64 mul_shr(u64 cycles, u32 mul)
{
    u64 lo = (u64)(u32)cycles * mul;
    u64 hi = (cycles >> 32) * mul;
    return (lo >> SCALE_SHIFT) + (hi << (32 - SCALE_SHIFT));
}

// The quick PIT calibration: delta cycles over i steps of 256 PIT ticks.
constexpr unsigned long quick_pit_khz(u64 delta, unsigned int i)
{
    return (unsigned long)(delta * PIT_HZ / ((u64)i * 256 * 1000));
}

// One step of the quick PIT calibration over hw (hw.msb() reads channel
// 2's count, the low byte dropped, and gives its high byte; hw.tsc() reads
// the TSC): while the high byte stays val, the TSC after the last read that
// saw it, and the TSC's uncertainty about that moment. More than 5 such
// reads, or the first read already straddled a change.
template <typename Hw> bool expect_msb(Hw &hw, u8 val, u64 *tscp, u64 *deltap)
{
    int count;
    u64 tsc = 0, prev_tsc = 0;
    for (count = 0; count < 50000; count++) {
        if (hw.msb() != val)
            break;
        prev_tsc = tsc;
        tsc = hw.tsc();
    }
    *deltap = hw.tsc() - prev_tsc;
    *tscp = tsc;
    return count > 5;
}

// The quick PIT calibration, once channel 2 counts down from 0xffff, over
// q.expect_msb(val, &tsc, &delta) (the step above) and q.verify_msb(val)
// (the high byte still is val). Each step is a run of one high byte, 256
// PIT ticks; the rate comes once the TSC's uncertainty at both ends is below
// about 500 parts per million of the steps' span. kHz, or 0 when it failed.
//
// The 16-bit count comes round every 55 ms: a machine stopped that long
// inside a step (a virtual machine's host under load) finds the same high
// byte again, and the step silently holds whole rounds of the counter, which
// the precision test then passes all the more easily (a rate a hundred times
// too high, seen once). Steps are alike otherwise: a step more than 128
// times the shortest means such a stop, and the calibration fails (the slow
// one follows). At least two steps are compared.
template <typename Q> unsigned long quick_pit_run(Q &q, unsigned int max_steps)
{
    u64 t0, t, d1, d2;
    if (!q.expect_msb(0xff, &t0, &d1))
        return 0;
    u64 prev = t0, min_step = ~0ULL, max_step = 0;
    for (unsigned int i = 1; i <= max_steps; i++) {
        if (!q.expect_msb((u8)(0xff - i), &t, &d2))
            return 0;
        u64 step = t - prev;
        prev = t;
        min_step = step < min_step ? step : min_step;
        max_step = step > max_step ? step : max_step;
        u64 delta = t - t0;
        // Not yet below about 500 parts per million.
        if (d1 + d2 >= delta >> 11 || i < 2)
            continue;
        if (max_step > 128 * min_step)
            return 0;
        // A stall after the last read could hide a counter that moved on.
        if (!q.verify_msb((u8)(0xfe - i)))
            return 0;
        return quick_pit_khz(delta, i);
    }
    return 0;
}

// The HPET reference: cycles per elapsed counter ticks of period_fs
// femtoseconds, in kHz; NO_KHZ when no time elapsed.
constexpr unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2, u32 period_fs)
{
    if (hpet2 < hpet1)
        hpet2 += 0x100000000ULL;
    u64 ns = (hpet2 - hpet1) * period_fs / 1000000;
    if (!ns)
        return NO_KHZ;
    return (unsigned long)(deltatsc * 1000000 / ns);
}

// The PM-timer reference, likewise; both readings 0 mean there is no PM
// timer.
constexpr unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
    if (!pm1 && !pm2)
        return NO_KHZ;
    if (pm2 < pm1)
        pm2 += 1ULL << 24;
    u64 ns = (pm2 - pm1) * 1000000000ULL / PMTMR_HZ;
    if (!ns)
        return NO_KHZ;
    return (unsigned long)(deltatsc * 1000000 / ns);
}

// The slow PIT measurement: TSC reads from the moment the count starts
// until channel 2's output goes high, and once more after. A gap ten times
// the smallest means the machine was stopped meanwhile (a management
// interrupt, or a virtual machine's host): the result is NO_KHZ. The gaps
// before the first read of the loop and after its last count too: a stop
// there would shorten the TSC span against the PIT's and pass unseen.
class pit_window {
public:
    explicit constexpr pit_window(u64 armed) : first_(armed), last_(armed) {}
    constexpr void read(u64 tsc)
    {
        u64 gap = tsc - last_;
        if (gap < min_)
            min_ = gap;
        if (gap > max_)
            max_ = gap;
        last_ = tsc;
        reads_++;
    }
    constexpr unsigned long reads() const { return reads_; }
    // After the output went high: `end` is one more TSC read.
    constexpr unsigned long khz(u64 end, unsigned long ms, unsigned long loopmin)
    {
        unsigned long in_loop = reads_;
        read(end);
        if (in_loop < loopmin || max_ > 10 * min_)
            return NO_KHZ;
        return (unsigned long)((end - first_) / ms);
    }

private:
    u64 first_, last_;
    u64 min_ = ~0ULL, max_ = 0;
    unsigned long reads_ = 0;
};

// The PIT and the reference agree within 10 %.
constexpr bool pit_matches_ref(unsigned long pit_khz, unsigned long ref_khz)
{
    if (!ref_khz || ref_khz == NO_KHZ)
        return false;
    u64 ratio = (u64)pit_khz * 100 / ref_khz;
    return ratio >= 90 && ratio <= 110;
}

// What the slow calibration settles on after all its rounds.
enum class verdict : u8 {
    no_pit_no_ref,           // "No reference (HPET/PMTIMER) available": 0
    no_pit_ref_failed,       // "HPET/PMTIMER calibration failed": 0
    no_pit_use_ref,          // "using %s reference calibration"
    pit_no_ref,              // "Using PIT calibration value"
    pit_ref_failed,          // "...calibration failed. Using PIT calibration."
    pit_deviates,            // "PIT calibration deviates from %s"
};

constexpr verdict final_verdict(unsigned long pit_min, unsigned long ref_min, bool no_ref)
{
    if (pit_min == NO_KHZ) {
        if (no_ref)
            return verdict::no_pit_no_ref;
        if (ref_min == NO_KHZ)
            return verdict::no_pit_ref_failed;
        return verdict::no_pit_use_ref;
    }
    if (no_ref)
        return verdict::pit_no_ref;
    if (ref_min == NO_KHZ)
        return verdict::pit_ref_failed;
    return verdict::pit_deviates;
}

constexpr unsigned long verdict_khz(verdict v, unsigned long pit_min, unsigned long ref_min)
{
    switch (v) {
    case verdict::no_pit_no_ref:
    case verdict::no_pit_ref_failed:
        return 0;
    case verdict::no_pit_use_ref:
        return ref_min;
    case verdict::pit_no_ref:
    case verdict::pit_ref_failed:
    case verdict::pit_deviates:
        return pit_min;
    }
    return 0;
}

// The refined frequency replaces the start-up one only within 1 %.
constexpr bool refined_acceptable(unsigned long old_khz, unsigned long new_khz)
{
    unsigned long diff = old_khz > new_khz ? old_khz - new_khz : new_khz - old_khz;
    return diff <= old_khz / 100;
}

// The maximum bus ratio: bits 8-12 of the low word of PLATFORM_INFO, or of
// the high word of PERF_STATUS.
constexpr u32 msr_ratio(bool msr_plat, u64 msr_value)
{
    u32 word = msr_plat ? (u32)msr_value : (u32)(msr_value >> 32);
    return (word >> 8) & 0x1f;
}

// Loops per jiffy of a TSC of khz kHz: its cycles per tick at hz.
constexpr unsigned long lpj_of_khz(unsigned long khz, unsigned int hz)
{
    return (unsigned long)((u64)khz * 1000 / hz);
}

// Delay-loop iterations for xloops (2^-32 s units) on a CPU with lpj
// loops per jiffy at hz ticks a second, rounded up: xloops * lpj * hz / 2^32
// with the full product, at most 2^32 - 1. (Scaling by hz / 4 in 32 bits would lose the half
// of 250 / 4 and make every delay 0.8 % short.)
constexpr unsigned long const_udelay_loops(unsigned long xloops, unsigned long lpj, unsigned int hz)
{
    u64 per = (u64)lpj * hz;
    u64 lo = (u64)(u32)xloops * (u32)per;
    u64 hi = (u64)(u32)xloops * (u32)(per >> 32);
    u64 loops = (lo >> 32) + hi + 1;
    // Only an absurd "lpj=" gets here: the longest wait rather than a wrapped one.
    return loops > 0xffffffffULL ? 0xffffffffUL : (unsigned long)loops;
}

// The figures at the first frequency change: every later one scales from
// them, so that rounding does not pile up. freq 0: none taken yet.
struct freq_refs {
    unsigned int freq;              // kHz
    unsigned long lpj;
    unsigned long tsc_khz;
};

// A frequency change moves the TSC rate before the clock rises and after it
// falls, so that delays are never too short in between; a resume may find
// any frequency. Events: 0 before, 1 after, 8 resume.
constexpr bool freq_change_acts(unsigned long event, unsigned int old_khz, unsigned int new_khz)
{
    return (event == 0 && old_khz < new_khz) || (event == 1 && old_khz > new_khz) || event == 8;
}

// value * mult / div without overflowing 32 bits on the way, at most the
// largest unsigned long; div must not be 0.
constexpr unsigned long freq_scale(unsigned long value, unsigned int div, unsigned int mult)
{
    u64 r = (u64)value * mult / div;
    return r > (unsigned long)-1 ? (unsigned long)-1 : (unsigned long)r;
}

} // namespace tsc_calc
