// The TSC's calibration against the platform's other timers, the scheduler
// clock built on it, the clock source, the delays and the delay-loop
// calibration. Exact under instruction counting; the bounds also hold for
// an emulator that follows the host's clocks.
#include "tsc_calc.h"
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/acpi_pmtmr.h>
#include <tovra/clocksource.h>
#include <tovra/cpufreq.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/jiffies.h>
#include <tovra/percpu.h>
#include <tovra/preempt.h>
#include <tovra/sched.h>
#include <tovra/sched_clock.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <x86/cpufeature.h>
#include <x86/hpet.h>
#include <x86/irqflags.h>
#include <x86/processor.h>
#include <x86/smp.h>
#include <x86/tsc.h>

extern "C" {
DECLARE_PER_CPU(unsigned long, cpu_loops_per_jiffy);
unsigned long calibrate_delay_direct(void);
unsigned long calibrate_delay_converge(void);
}

namespace {

// A timer that does not depend on the TSC: the HPET's main counter, else
// the PM timer.
struct ref_timer {
    bool hpet;
    bool pm;

    static ref_timer find()
    {
        ref_timer r{ is_hpet_enabled() != 0, false };
        r.pm = !r.hpet && acpi_pm_read_verified() != 0;
        return r;
    }
    bool usable() const { return hpet || pm; }
    u32 read() const
    {
        return hpet ? hpet_readl(HPET_COUNTER) : acpi_pm_read_verified() & ACPI_PM_MASK;
    }
    // Nanoseconds from a to b (b after a, less than one wrap).
    u64 ns(u32 a, u32 b) const
    {
        if (hpet)
            return (u64)(b - a) * hpet_readl(HPET_PERIOD) / 1000000;
        u64 ticks = (b - a) & ACPI_PM_MASK;
        return ticks * 1000000000ULL / PMTMR_TICKS_PER_SEC;
    }
};

// Waits until jiffies passed `from` by n; false if the tick stopped (no
// tick within some seconds of cycles).
bool wait_jiffies(unsigned long from, unsigned long n)
{
    u64 start = rdtsc(), limit = (u64)(cpu_khz ? cpu_khz : 4000000) * 5000;
    while (jiffies - from < n) {
        if (rdtsc() - start > limit)
            return false;
        cpu_relax();
    }
    return true;
}

bool tsc_in_use()
{
    return static_key_enabled(&__use_tsc);
}

// Instruction counting at one instruction a nanosecond makes the counter
// run at exactly 1 GHz, and every measurement exact; an emulator that
// follows the host's clocks stalls at random, so its figures only get
// generous bounds.
// The boot of packages with several cores says so ("calibrate_shared_packages").
bool shared_packages_run;

int setup_shared_packages(char *)
{
    shared_packages_run = true;
    return 1;
}
__setup("calibrate_shared_packages", setup_shared_packages);

bool exact_timing()
{
    return cpu_khz > 999000 && cpu_khz < 1001000;
}

} // namespace

// The calibrated rate is what the HPET or PM timer measures, and the delay
// loop's figure comes from it.
KTEST(tsc, rate_agrees_with_the_reference_timer)
{
    KASSERT(tsc_khz != 0, "the TSC was not calibrated");
    KEXPECT(tsc_calc::refined_acceptable(cpu_khz, tsc_khz), "cpu_khz %lu tsc_khz %lu",
            cpu_khz, tsc_khz);
    if (tsc_in_use()) {
        KEXPECT_EQ(tsc_disabled, 0);
        KEXPECT_EQ(lpj_fine, tsc_calc::lpj_of_khz(cpu_khz, HZ));
    } else {
        KEXPECT_EQ(tsc_disabled, 1);
        KEXPECT_EQ(lpj_fine, 0u);
    }

    ref_timer r = ref_timer::find();
    // Against real time on a busy host, rates are noise.
    if (!r.usable() || !exact_timing())
        return;
    // An emulator may stall between two reads: the best of three counts.
    unsigned long best = 0;
    for (int round = 0; round < 3; round++) {
        u64 t0, t1, ns;
        {
            irq_guard g;
            u32 r0 = r.read();
            t0 = rdtsc();
            u32 r1;
            do {
                r1 = r.read();
                ns = r.ns(r0, r1);
            } while (ns < 30000000);
            t1 = rdtsc();
        }
        unsigned long khz = (unsigned long)((t1 - t0) * 1000000 / ns);
        if (!best || (khz > tsc_khz ? khz - tsc_khz : tsc_khz - khz) <
                         (best > tsc_khz ? best - tsc_khz : tsc_khz - best))
            best = khz;
    }
    unsigned long slack = exact_timing() ? tsc_khz / 500 : tsc_khz / 50;
    KEXPECT(best > tsc_khz - slack && best < tsc_khz + slack,
            "measured %lu kHz against the %s, calibrated %lu", best, r.hpet ? "HPET" : "PM timer",
            tsc_khz);
}

// The scheduler clock runs with the tick and never backwards.
KTEST(tsc, sched_clock_runs_with_the_tick)
{
    KASSERT(wait_jiffies(jiffies, 1), "the tick stopped");
    u64 s0 = sched_clock();
    unsigned long j0 = jiffies;
    KASSERT(wait_jiffies(j0, 25), "the tick stopped");
    u64 s1 = sched_clock();
    // An emulator that stalls delivers ticks late: only a lower bound then.
    if (exact_timing())
        KEXPECT(s1 - s0 > 96000000 && s1 - s0 < 104000000, "25 ticks took %llu ns", s1 - s0);

    u64 prev = sched_clock();
    for (int i = 0; i < 20000; i++) {
        u64 now = sched_clock();
        if (now < prev) {
            KEXPECT(now >= prev, "read %d went back from %llu to %llu", i, prev, now);
            break;
        }
        prev = now;
    }
}

// A new scale continues the clock where the old one left it, whether or
// not a reader came between two changes, and a reader keeps the entry it
// took while the scale changes under it.
KTEST(tsc, scale_changes_keep_the_clock_continuous)
{
    if (!tsc_in_use())
        return;
    int cpu = smp_processor_id();
    const unsigned long khz = tsc_khz;

    // A jump would be seconds: the counter's whole value at a new rate.
    u64 a = sched_clock();
    set_cyc2ns_scale(khz / 2, cpu);     // the clock now runs twice as fast
    u64 b = sched_clock();
    u64 jump = exact_timing() ? 1000000 : 200000000;
    KEXPECT(b >= a && b - a < jump, "across the change: %llu -> %llu", a, b);

    u64 n0, n1;
    {
        irq_guard g;
        n0 = sched_clock();
        u64 c0 = rdtsc();
        while (rdtsc() - c0 < 10 * (u64)khz)    // ten milliseconds of cycles
            cpu_relax();
        n1 = sched_clock();
    }
    KEXPECT(n1 - n0 >= 19990000 && (!exact_timing() || n1 - n0 < 20200000),
            "10 ms of cycles counted %llu ns", n1 - n0);

    // Two changes with no reader between them.
    set_cyc2ns_scale(khz, cpu);
    set_cyc2ns_scale(khz, cpu);
    u64 d = sched_clock();
    KEXPECT(d >= n1, "%llu after %llu", d, n1);

    struct cyc2ns_data *held = cyc2ns_read_begin();
    u32 mul = held->cyc2ns_mul;
    set_cyc2ns_scale(khz / 2, cpu);
    KEXPECT_EQ(held->cyc2ns_mul, mul, "the held entry was rewritten");
    KEXPECT(this_cpu_read(cyc2ns.head) != held);
    cyc2ns_read_end(held);
    // The last reader finished with the entry that is no longer current.
    set_cyc2ns_scale(khz, cpu);
    KEXPECT_EQ(this_cpu_read(cyc2ns.head)->cyc2ns_mul, tsc_calc::cyc2ns_mul(khz));
    u64 e = sched_clock();
    KEXPECT(e >= d, "%llu after %llu", e, d);
}

// Each delay waits at least what it was asked for, measured on the counter
// it runs on and on a timer of its own, and not much more.
KTEST(tsc, delays_wait_as_long_as_asked)
{
    enum class kind { u, n, m };
    const struct {
        kind k;
        unsigned long amount;
        u64 ns;
    } cases[] = {
        { kind::u, 50, 50000 }, { kind::u, 1000, 1000000 }, { kind::n, 20000, 20000 },
        { kind::m, 3, 3000000 },
        // Larger than one piece of the fixed-point arithmetic.
        { kind::u, 50000, 50000000 }, { kind::n, 30000000, 30000000 },
    };
    ref_timer r = ref_timer::find();
    unsigned long lpj = this_cpu_read(cpu_loops_per_jiffy);
    KASSERT(lpj != 0);
    for (const auto &c : cases) {
        // Another thread running between the delay and the readings would
        // count as delay.
        preempt_disable();
        u32 r0 = r.usable() ? r.read() : 0;
        u64 t0 = rdtsc();
        switch (c.k) {
        case kind::u: udelay(c.amount); break;
        case kind::n: ndelay(c.amount); break;
        case kind::m: mdelay(c.amount); break;
        }
        u64 cycles = rdtsc() - t0;
        u32 r1 = r.usable() ? r.read() : 0;
        preempt_enable();
        if (tsc_in_use()) {
            // The loop's own unit: lpj cycles a tick.
            u64 want = c.ns * lpj / (1000000000 / HZ);
            KEXPECT(cycles >= want, "%lu (kind %d): %llu cycles, want %llu", c.amount, (int)c.k,
                    cycles, want);
        }
        // "lpj=" may say anything: only a measured figure promises real time.
        if (r.usable() && !preset_lpj && exact_timing()) {
            u64 ns = r.ns(r0, r1);
            u64 low = tsc_in_use() ? c.ns - c.ns / 100 : c.ns - c.ns / 25;
            // ndelay's unit, 5 * 2^-32 s, is 16.4 % more than a nanosecond.
            u64 high = (c.k == kind::n ? c.ns + c.ns * 165 / 1000 : c.ns + c.ns / 50) + 20000;
            KEXPECT(ns >= low && (!exact_timing() || ns < high),
                    "%lu (kind %d) took %llu ns", c.amount, (int)c.k, ns);
        }
    }
}

// The clock source is registered once the refinement second has passed,
// with the flags the boot options and the counter's state ask for.
KTEST(tsc, clock_source_follows_the_rules)
{
    unsigned long v;
    if (tsc_disabled > 0) {
        KEXPECT(!tsc_in_use());
        KEXPECT_EQ(read_current_timer(&v), -1);
        KEXPECT_EQ(clocksource_tsc.mult, 0u, "registered despite notsc");
        return;
    }
    KEXPECT_EQ(read_current_timer(&v), 0);
    sleep_until([] { return READ_ONCE(clocksource_tsc.mult) != 0; }, 30, 20);
    KASSERT(clocksource_tsc.mult != 0, "never registered");
    KEXPECT(!strcmp(clocksource_tsc.name, "tsc"));
    KEXPECT_EQ(clocksource_tsc.mask, ~0ULL);
    KEXPECT_EQ(!!(clocksource_tsc.flags & CLOCK_SOURCE_MUST_VERIFY), !tsc_clocksource_reliable,
               "flags %#lx", clocksource_tsc.flags);
    // A second of cycles converts to a second.
    u64 ns = ((u64)tsc_khz * 1000 * clocksource_tsc.mult) >> clocksource_tsc.shift;
    KEXPECT(ns > 999900000 && ns < 1000100000, "a second of cycles is %llu ns", ns);

    // Never behind the timekeeper's last value.
    {
        irq_guard g;
        cycle_t saved = clocksource_tsc.cycle_last;
        cycle_t ahead = rdtsc() + 1000000000ULL;
        clocksource_tsc.cycle_last = ahead;
        cycle_t got = clocksource_tsc.read(&clocksource_tsc);
        clocksource_tsc.cycle_last = saved;
        KEXPECT_EQ(got, ahead);
    }

    // Different CPUs' counters cannot be trusted to agree on a processor
    // without a constant rate unless it is Intel's or the only one.
    bool must_be_unstable = !cpu_has(&boot_cpu_data, X86_FEATURE_CONSTANT_TSC) && !tsc_clocksource_reliable &&
                            boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && num_possible_cpus() > 1;
    if (must_be_unstable)
        KEXPECT(check_tsc_unstable(), "vendor %d with %u possible CPUs", boot_cpu_data.x86_vendor,
                num_possible_cpus());
    if (check_tsc_unstable()) {
        KEXPECT(clocksource_tsc.flags & CLOCK_SOURCE_UNSTABLE, "flags %#lx", clocksource_tsc.flags);
        KEXPECT(!sched_clock_stable());
        unsigned long flags = clocksource_tsc.flags;
        int rating = clocksource_tsc.rating;
        ktest_console_capture cap;
        mark_tsc_unstable("a second report");
        const char *text = cap.finish();
        KEXPECT(!strstr(text, "Marking TSC unstable"), "marked twice: %s", text);
        KEXPECT_EQ(clocksource_tsc.flags, flags);
        KEXPECT_EQ(clocksource_tsc.rating, rating);
    } else if (!(clocksource_tsc.flags & CLOCK_SOURCE_UNSTABLE)) {
        // (The watchdog may demote a counter that drifts from the others
        // without marking it unstable here.)
        KEXPECT_EQ(clocksource_tsc.rating, 300);
    }
}

// Both measuring methods find the loop's rate; a calibrated CPU keeps it.
KTEST(calibrate, methods_agree_and_a_calibrated_cpu_keeps_its_value)
{
    unsigned long lpj = this_cpu_read(cpu_loops_per_jiffy);
    KASSERT(lpj != 0);
    // The last CPU to start calibrated the global value.
    if (num_online_cpus() == 1)
        KEXPECT_EQ(loops_per_jiffy, lpj);
    if (preset_lpj)
        KEXPECT_EQ(lpj, preset_lpj);

    // In TSC mode the loop's unit is the cycle: the rate is known.
    unsigned long want = tsc_in_use() ? tsc_calc::lpj_of_khz(tsc_khz, HZ) : lpj;
    unsigned long direct = calibrate_delay_direct();
    // Disturbed measurements may leave no estimate (0) where time is not exact.
    unsigned long dslack = exact_timing() ? want / 100 : want / 5;
    if (!tsc_in_use())
        KEXPECT_EQ(direct, 0u, "a direct measurement without a counter");
    else if (exact_timing())
        KEXPECT(direct > want - dslack && direct < want + dslack, "direct %lu, want %lu", direct,
                want);
    if ((!preset_lpj || tsc_in_use()) && exact_timing()) {
        // A stall during a trial makes it overrun the tick, a late tick
        // makes the tick look longer.
        unsigned long conv = calibrate_delay_converge();
        unsigned long slack = exact_timing() ? want / 50 : want / 2;
        KEXPECT(conv > want - slack && conv < want + slack, "converged %lu, want %lu", conv, want);
    }

    ktest_console_capture cap;
    calibrate_delay();
    const char *text = cap.finish();
    KEXPECT_EQ(this_cpu_read(cpu_loops_per_jiffy), lpj);
    KEXPECT_EQ(loops_per_jiffy, lpj);
    KEXPECT(!strstr(text, "BogoMIPS"), "printed again: %s", text);
}

// A CPU started in a package whose counter runs at a constant rate takes
// the loop figure of the package's CPU that was online first instead of
// measuring its own (measurements differ, so a CPU that measured shows).
KTEST(calibrate, a_started_cpu_takes_its_package_figure)
{
    unsigned int cpu, other;
    int shared = 0;
    for_each_online_cpu(cpu) {
        if (!cpu_has(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC) || preset_lpj)
            continue;
        for_each_online_cpu(other) {
            if (other >= cpu)
                break;
            if (cpu_data(other).phys_proc_id != cpu_data(cpu).phys_proc_id)
                continue;
            KEXPECT_EQ(per_cpu(cpu_loops_per_jiffy, cpu), per_cpu(cpu_loops_per_jiffy, other),
                       "CPU %u against CPU %u of package %d", cpu, other, cpu_data(cpu).phys_proc_id);
            shared++;
            break;
        }
    }
    if (shared_packages_run)
        KEXPECT(shared > 0, "no CPU shares a package with an earlier one");
}

// ---------------------------------------------------------------------------
// Frequency changes, driven straight into the callback on a CPU that is
// made to lack the constant rate; every figure goes back afterwards.

extern tsc_calc::freq_refs tsc_freq_refs;

namespace {

// The CPU whose clock "changes": one other than the boot CPU where there is
// one, so that the boot CPU's loop figure and its own differ.
unsigned int changing_cpu()
{
    unsigned int cpu, last = 0;
    for_each_possible_cpu(cpu)
        last = cpu;
    return last;
}

class freq_state {
public:
    explicit freq_state(unsigned int cpu)
        : cpu_(cpu), refs_(tsc_freq_refs), khz_(tsc_khz), lpj_(per_cpu(cpu_loops_per_jiffy, cpu)),
          lpj0_(per_cpu(cpu_loops_per_jiffy, 0)), mul_(READ_ONCE(per_cpu(cyc2ns, cpu).head)->cyc2ns_mul),
          constant_(cpu_has(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC))
    {
        clear_cpu_cap(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC);
        tsc_freq_refs = {};
    }
    // False when the scale could not be put back exactly.
    bool restore()
    {
        if (constant_)
            set_cpu_cap(&cpu_data(cpu_), X86_FEATURE_CONSTANT_TSC);
        tsc_freq_refs = refs_;
        tsc_khz = khz_;
        per_cpu(cpu_loops_per_jiffy, cpu_) = lpj_;
        per_cpu(cpu_loops_per_jiffy, 0) = lpj0_;
        if (mul_)
            set_cyc2ns_scale(1024000000UL / mul_, (int)cpu_);
        return mul() == mul_;
    }
    u32 mul() const { return READ_ONCE(per_cpu(cyc2ns, cpu_).head)->cyc2ns_mul; }
    unsigned int cpu_;
    tsc_calc::freq_refs refs_;
    unsigned long khz_, lpj_, lpj0_;
    u32 mul_;
    bool constant_;
};

int notify(unsigned long event, unsigned int cpu, unsigned int old_khz, unsigned int new_khz,
           u8 flags)
{
    struct cpufreq_freqs f = { cpu, old_khz, new_khz, flags };
    return time_cpufreq_notifier(nullptr, event, &f);
}

bool tsc_notifier_registered()
{
    for (struct notifier_block *nb = cpufreq_transition_notifier_list.head; nb; nb = nb->next)
        if (nb->notifier_call == time_cpufreq_notifier)
            return true;
    return false;
}

} // namespace

// The figures scale from the first change's, by the new frequency over its
// old one, at a rise before it, at a fall after it and at a resume; other
// events, a CPU with a constant rate and zero frequencies leave them.
// Constant loops throughout: the boot CPU's figure moves and the counter
// stays trusted.
KTEST(tsc, frequency_changes_rescale_at_the_safe_moment)
{
    // The transition chain takes it where the counter follows the clock.
    KEXPECT_EQ(tsc_notifier_registered(), cpu_has(&boot_cpu_data, X86_FEATURE_TSC) &&
                                              !cpu_has(&boot_cpu_data, X86_FEATURE_CONSTANT_TSC));
    if (!tsc_khz)
        return;
    const unsigned int cpu = changing_cpu();
    freq_state s(cpu);
    const int unstable = check_tsc_unstable();
    const unsigned long K = s.khz_, L0 = s.lpj0_, L = s.lpj_;
    constexpr u8 CONST = CPUFREQ_CONST_LOOPS;
    constexpr unsigned long PRE = CPUFREQ_PRECHANGE, POST = CPUFREQ_POSTCHANGE,
                            RESUME = CPUFREQ_RESUMECHANGE;
    struct row {
        unsigned long event;
        unsigned int old_khz, new_khz;
        bool constant_tsc;
        unsigned int num, den;  // the rate against the first change's, 0: unchanged
    };
    const row rows[] = {
        { PRE, 0, 2000000, false, 0, 0 },           // no old frequency: no references
        { PRE, 1000000, 2000000, false, 2, 1 },     // the references: 1 GHz
        { POST, 1000000, 2000000, false, 0, 0 },
        { PRE, 2000000, 500000, false, 0, 0 },
        { POST, 2000000, 500000, false, 1, 2 },
        { RESUME, 500000, 1000000, false, 1, 1 },
        { RESUME, 1000000, 3000000, false, 3, 1 },  // past 32 bits on the way
        { PRE, 3000000, 3000000, false, 0, 0 },
        { POST, 3000000, 3000000, false, 0, 0 },
        { 2, 500000, 3000000, false, 0, 0 },        // not a transition
        { PRE, 3000000, 4000000, true, 0, 0 },
        { RESUME, 3000000, 4000000, true, 0, 0 },
        { RESUME, 3000000, 0, false, 0, 0 },
        { POST, 2000000, 750000, false, 3, 4 },
    };
    unsigned long khz = K, lpj0 = L0;
    bool acted = false;
    for (const row &r : rows) {
        if (r.constant_tsc)
            set_cpu_cap(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC);
        KEXPECT_EQ(notify(r.event, cpu, r.old_khz, r.new_khz, CONST), 0);
        if (r.constant_tsc)
            clear_cpu_cap(&cpu_data(cpu), X86_FEATURE_CONSTANT_TSC);
        if (r.num) {
            acted = true;
            khz = (unsigned long)((u64)K * r.num / r.den);
            lpj0 = (unsigned long)((u64)L0 * r.num / r.den);
        }
        KEXPECT_EQ(tsc_khz, khz, "event %lu %u -> %u kHz", r.event, r.old_khz, r.new_khz);
        KEXPECT_EQ(per_cpu(cpu_loops_per_jiffy, 0), lpj0, "event %lu %u -> %u kHz", r.event,
                   r.old_khz, r.new_khz);
        if (cpu)
            KEXPECT_EQ(per_cpu(cpu_loops_per_jiffy, cpu), L, "the changing CPU's own figure");
        // The scale follows; until the first act it is the one found.
        const u32 mul = acted ? tsc_calc::cyc2ns_mul(khz) : s.mul_;
        KEXPECT_EQ(s.mul(), mul, "event %lu %u -> %u kHz", r.event, r.old_khz, r.new_khz);
    }
    KEXPECT_EQ(tsc_freq_refs.freq, 1000000u);
    KEXPECT_EQ(check_tsc_unstable(), unstable);
    KEXPECT(s.restore(), "scale %u, found %u", s.mul(), s.mul_);
}

// Without constant loops the changing CPU's own figure moves and the
// counter is no longer trusted: a boot of its own, as that stays.
KTEST(tsc_cpufreq, a_change_with_varying_loops_distrusts_the_counter)
{
    KASSERT(tsc_khz && !check_tsc_unstable(), "a trusted counter to start with");
    const unsigned int cpu = changing_cpu();
    freq_state s(cpu);
    KEXPECT_EQ(notify(CPUFREQ_PRECHANGE, cpu, 1000000, 1500000, 0), 0);
    KEXPECT_EQ(tsc_khz, (unsigned long)((u64)s.khz_ * 3 / 2));
    KEXPECT_EQ(per_cpu(cpu_loops_per_jiffy, cpu), (unsigned long)((u64)s.lpj_ * 3 / 2));
    if (cpu)
        KEXPECT_EQ(per_cpu(cpu_loops_per_jiffy, 0), s.lpj0_, "the boot CPU's figure");
    KEXPECT_EQ(s.mul(), tsc_calc::cyc2ns_mul(tsc_khz));
    KEXPECT(check_tsc_unstable());
    KEXPECT(clocksource_tsc.flags & CLOCK_SOURCE_UNSTABLE || !clocksource_tsc.rating,
            "flags %#lx rating %d", (unsigned long)clocksource_tsc.flags, clocksource_tsc.rating);
    KEXPECT(s.restore(), "scale %u, found %u", s.mul(), s.mul_);
}
