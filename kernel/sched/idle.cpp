// The generic idle loop every CPU ends in after start-up.
#include "sched.h"
#include <tovra/rcupdate.h>
#include <tovra/sched.h>
#include <tovra/preempt.h>
#include <tovra/cpu.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/tick.h>
#include <trace/events/power.h>

extern "C" {

// While positive the loop spins instead of halting ("idle=poll").
int cpu_idle_force_poll;

void cpu_idle_poll_ctrl(bool enable)
{
    if (enable) {
        ++cpu_idle_force_poll;
    } else {
        --cpu_idle_force_poll;
        WARN_ON_ONCE(cpu_idle_force_poll < 0);
    }
}

void arch_cpu_idle_prepare(void) {}

// Interrupts off on entry; returns with them on once a reschedule is due.
static void cpu_idle_poll(void)
{
    rcu_idle_enter();
    trace_cpu_idle_rcuidle(0, smp_processor_id());
    local_irq_enable();
    while (!tif_need_resched())
        cpu_relax();
    trace_cpu_idle_rcuidle(PWR_EVENT_EXIT, smp_processor_id());
    rcu_idle_exit();
}

// Runs with preemption disabled; leaves only through schedule.
static __noreturn void cpu_idle_loop(void)
{
    for (;;) {
        tick_nohz_idle_enter();
        while (!tif_need_resched()) {
            rmb();
            if (!cpu_online(smp_processor_id()))
                arch_cpu_idle_dead();
            local_irq_disable();
            arch_cpu_idle_enter();
            // An event the broadcast device already delivered for this CPU
            // would be lost in a deep sleep: poll for it.
            if (cpu_idle_force_poll > 0 || tick_check_broadcast_expired()) {
                cpu_idle_poll();
            } else {
                // Either the loop sees the flag here or the waker sees no
                // polling bit and sends the interrupt that ends arch_cpu_idle.
                current_clr_polling();
                smp_mb();
                if (tif_need_resched()) {
                    local_irq_enable();
                } else {
                    rcu_idle_enter();
                    arch_cpu_idle();
                    WARN_ON_ONCE(irqs_disabled());
                    rcu_idle_exit();
                }
                current_set_polling();
            }
            arch_cpu_idle_exit();
        }
        // A polling CPU got no interrupt that would have folded the request.
        set_preempt_need_resched();
        tick_nohz_idle_exit();
        schedule_preempt_disabled();
    }
}

void cpu_startup_entry(enum cpuhp_state)
{
    current_set_polling();
    arch_cpu_idle_prepare();
    cpu_idle_loop();
}

} // extern "C"
