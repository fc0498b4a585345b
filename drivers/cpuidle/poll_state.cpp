// The polling state every driver's table starts with: spin until a
// reschedule is due, with interrupts on.
#include "cpuidle_internal.h"
#include <tovra/export.h>
#include <tovra/sched.h>
#include <tovra/string.h>
#include <tovra/timekeeping.h>

extern "C" {

int poll_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index)
{
    ktime_t t0 = ktime_get();
    local_irq_enable();
    while (!need_resched())
        cpu_relax();
    dev->last_residency = cpuidle_residency_us(t0, ktime_get());
    return index;
}

void cpuidle_poll_state_init(struct cpuidle_driver *drv)
{
    struct cpuidle_state *state = &drv->states[0];
    memset(state, 0, sizeof(*state));
    strcpy(state->name, "POLL");
    strcpy(state->desc, "CPUIDLE CORE POLL IDLE");
    state->exit_latency = 0;
    state->target_residency = 0;
    state->power_usage = -1;
    state->flags = 0;
    state->disabled = false;
    state->enter = poll_idle;
}

} // extern "C"
