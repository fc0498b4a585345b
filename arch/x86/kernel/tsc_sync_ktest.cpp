// The start-up TSC check's measurement: a reading behind the last one of
// either CPU is a warp of that size, and two CPUs reading in turns see none.
#include <tovra/ktest.h>
#include <tovra/cpu.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <tovra/atomic.h>
#include <x86/irqflags.h>
#include <x86/tsc.h>

namespace {

// The measurement state belongs to CPU bring-up: none may run meanwhile,
// and each case leaves it as it found it (zero).
struct warp_section {
    warp_section() { get_online_cpus(); }
    ~warp_section()
    {
        last_tsc = 0;
        max_warp = 0;
        nr_warps = 0;
        put_online_cpus();
    }
};

atomic_t remote_done;

void remote_warp(void *arg)
{
    check_tsc_warp(*(unsigned int *)arg);
    atomic_set(&remote_done, 1);
}

} // namespace

KTEST(tsc_sync, a_reading_behind_the_last_one_is_a_warp)
{
    warp_section s;
    constexpr cycles_t step = 1ULL << 40;
    cycles_t before, after;
    {
        irq_guard g;
        before = get_cycles();
        last_tsc = before + step;
        check_tsc_warp(1);
        after = get_cycles();
    }
    // The first reading lies between before and after, however long the
    // host kept this CPU from running.
    KEXPECT_EQ(nr_warps, 1);
    KEXPECT(max_warp <= step && max_warp >= step - (after - before), "max_warp=%llu span=%llu",
            max_warp, after - before);
}

KTEST(tsc_sync, two_cpus_in_step_see_no_warp)
{
    warp_section s;
    unsigned int other = cpumask_any_but(cpu_online_mask, (unsigned int)raw_smp_processor_id());
    if (other >= (unsigned int)nr_cpu_ids)
        return;     // one CPU
    unsigned int ms = 20;
    atomic_set(&remote_done, 0);
    KASSERT(smp_call_function_single((int)other, remote_warp, &ms, 0) == 0);
    {
        irq_guard g;
        check_tsc_warp(ms);
    }
    while (!atomic_read(&remote_done))
        cpu_relax();
    KEXPECT_EQ(nr_warps, 0, "max_warp=%llu", max_warp);
    KEXPECT(last_tsc != 0);
}
