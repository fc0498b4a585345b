// The paravirtual clock reader on the processor's own counter, with records
// of the case's making (nothing else reads records in a boot without a
// hypervisor, so the shared last value is the case's).
#include <tovra/delay.h>
#include <tovra/ktest.h>
#include <tovra/math64.h>
#include <tovra/preempt.h>
#include <tovra/time.h>
#include <x86/pvclock.h>
#include <x86/tsc.h>

namespace {

// A record that turns this CPU's counter into nanoseconds from now on.
void fill(pvclock_vcpu_time_info *r, u64 base)
{
    *r = {};
    // ns per cycle = 10^6 / kHz, as mul / 2^32 after a shift that keeps
    // mul below 2^32.
    u64 khz = tsc_khz;
    s8 shift = 0;
    while (div_u64(1000000ULL << 32, (u32)khz) > 0xffffffffULL) {
        khz <<= 1;
        shift++;
    }
    r->tsc_to_system_mul = (u32)div_u64(1000000ULL << 32, (u32)khz);
    r->tsc_shift = shift;
    r->system_time = base;
    r->tsc_timestamp = rdtsc();
    r->version = 2;
}

} // namespace

// The reader extrapolates with the real counter at the rate the record
// gives, and derives that rate back.
KTEST(pvclock, reads_follow_the_counter_at_the_record_rate)
{
    KASSERT(tsc_khz != 0);
    pvclock_resume();
    pvclock_set_flags(0);
    pvclock_vcpu_time_info r;
    preempt_disable();
    fill(&r, 1000000);
    u64 t0 = rdtsc();
    u64 a = pvclock_clocksource_read(&r);
    udelay(2000);
    u64 b = pvclock_clocksource_read(&r);
    u64 t1 = rdtsc();
    preempt_enable();
    KEXPECT(a >= 1000000, "%llu", (unsigned long long)a);
    // At most what the counter says passed around both reads: a stopped
    // virtual CPU may stretch the delay, never the rate.
    u64 passed = div_u64((t1 - t0) * 1000000ULL, (u32)tsc_khz);
    KEXPECT(b - a >= 1900000 && b - a <= passed + passed / 1000 + 1000,
            "2 ms read as %llu ns, the counter says %llu", (unsigned long long)(b - a),
            (unsigned long long)passed);
    unsigned long khz = pvclock_tsc_khz(&r);
    KEXPECT(khz > tsc_khz - tsc_khz / 1000 - 1 && khz < tsc_khz + tsc_khz / 1000 + 1, "%lu vs %lu",
            khz, tsc_khz);
    pvclock_resume();
}

// A record the host never finishes ends the read in bounded time with the
// last value handed out, and is counted; a later good record runs on.
KTEST(pvclock, unsettled_record_gives_the_last_value)
{
    pvclock_resume();
    pvclock_set_flags(0);
    pvclock_vcpu_time_info good, stuck;
    preempt_disable();
    fill(&good, 5000000000ULL);
    u64 v = pvclock_clocksource_read(&good);
    fill(&stuck, 1);
    stuck.version = 9;
    unsigned long n0 = pvclock_stuck_reads;
    u64 s = pvclock_clocksource_read(&stuck);
    u64 w = pvclock_clocksource_read(&good);
    preempt_enable();
    KEXPECT_EQ(pvclock_stuck_reads, n0 + 1);
    KEXPECT(s >= v, "%llu < %llu", (unsigned long long)s, (unsigned long long)v);
    KEXPECT(w >= s);
    // The wall clock with a record that never settles: only the time.
    struct pvclock_wall_clock wall = { 3, 100, 0 };
    struct timespec ts;
    preempt_disable();
    pvclock_read_wallclock(&wall, &good, &ts);
    preempt_enable();
    KEXPECT_EQ((long)ts.tv_sec, 5L);
    pvclock_resume();
}
