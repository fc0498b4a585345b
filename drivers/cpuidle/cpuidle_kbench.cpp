// The tick interrupt with the CPU idle framework on: a self-IPI on the local
// timer vector is pending when the framework selects a state (the ladder,
// which stays in the halt of the test idle driver), enters it, the
// interrupt ends the halt, and the framework accounts and reflects. The
// row tick_interrupt_empty is the same interrupt without the framework.
#include <tovra/kbench.h>
#include <tovra/cpumask.h>
#include <tovra/percpu.h>
#include <tovra/tick.h>
#include <x86/apic.h>
#include <x86/hardirq.h>
#include <x86/irq_vectors.h>
#include "cpuidle_internal.h"
#include "cpuidle_testdrv.h"

namespace {

struct cpuidle_driver bench_drv;
struct cpumask bench_mask;
struct cpuidle_governor *saved_gov;
bool set_up;

bool set_up_framework(void)
{
    cpuidle_test::fill_driver(&bench_drv, &bench_mask, false);
    // Only the halt: the timer-stopping state would add the broadcast.
    bench_drv.state_count = cpuidle_test::STOP;
    if (cpuidle_register(&bench_drv, nullptr))
        return false;
    mutex_guard g(&cpuidle_lock);
    saved_gov = cpuidle_curr_governor;
    struct cpuidle_governor *ladder = __cpuidle_find_governor("ladder");
    return ladder && cpuidle_switch_governor(ladder) == 0;
}

void tear_down_framework(void)
{
    {
        mutex_guard g(&cpuidle_lock);
        (void)cpuidle_switch_governor(saved_gov);
    }
    cpuidle_unregister(&bench_drv);
}

} // namespace

// Set up on the warming call, taken down after the measured one.
KBENCH(tick_interrupt_cpuidle)
{
    struct clock_event_device *dev = tick_get_device(smp_processor_id())->evtdev;
    if (!dev || dev->irq >= 0 || !cpumask_equal(dev->cpumask, cpumask_of(smp_processor_id())))
        return;
    bool last = set_up;
    if (!set_up) {
        if (!set_up_framework()) {
            cpuidle_unregister(&bench_drv);
            return;
        }
        set_up = true;
    }
    for (unsigned long i = 0; i < n; i++) {
        unsigned int seen = this_cpu_read(irq_stat.apic_timer_irqs);
        local_irq_disable();
        apic->send_IPI_self(LOCAL_TIMER_VECTOR);
        if (cpuidle_idle_call())
            local_irq_enable();
        while (this_cpu_read(irq_stat.apic_timer_irqs) == seen)
            cpu_relax();
    }
    if (last) {
        tear_down_framework();
        set_up = false;
    }
}
