// The "ladder" idle governor: one step deeper after repeated long idle
// periods, one step shallower after a short one.
#include "governors.h"
#include <tovra/init.h>
#include <tovra/percpu.h>
#include <tovra/pm_qos.h>
#include <tovra/string.h>

// Keeps for each CPU the index of the state used last, along with counts of the long and short
// idle periods seen there. Enabling a device resets that CPU's record and derives its thresholds
// from the driver's exit latencies. Each selection then judges the last period against them and
// keeps or moves the index, and reflect sets it to the state reported back.
#define PROMOTION_COUNT 4
#define DEMOTION_COUNT 1

static DEFINE_PER_CPU(struct ladder_device, ladder_devices);

namespace cpuidle_gov {

// Only the counters of the state being left are cleared, so a later return to it starts counting
// from zero.
static void ladder_do_selection(struct ladder_device *ldev, int old_idx, int new_idx)
{
    ldev->states[old_idx].stats.promotion_count = 0;
    ldev->states[old_idx].stats.demotion_count = 0;
    ldev->last_state_idx = new_idx;
}

static bool state_off(struct cpuidle_driver *drv, struct cpuidle_device *dev, int i)
{
    return drv->states[i].disabled || dev->states_usage[i].disable;
}

void ladder_init(struct ladder_device *ldev, struct cpuidle_driver *drv)
{
    memset(ldev, 0, sizeof(*ldev));
    // A table of the polling state alone has no index 1.
    ldev->last_state_idx = drv->state_count > 1 ? 1 : 0;
    for (int i = 0; i < drv->state_count; i++) {
        struct ladder_device_state *ls = &ldev->states[i];
        ls->threshold.promotion_count = PROMOTION_COUNT;
        ls->threshold.demotion_count = DEMOTION_COUNT;
        if (i < drv->state_count - 1)
            ls->threshold.promotion_time = drv->states[i].exit_latency;
        if (i > 0)
            ls->threshold.demotion_time = drv->states[i].exit_latency;
    }
}

// The comparisons are unsigned: a negative residency counts as long.
int ladder_choose(struct ladder_device *ldev, struct cpuidle_driver *drv,
                  struct cpuidle_device *dev, u32 latency_req)
{
    int last_idx = ldev->last_state_idx;
    struct ladder_device_state *last = &ldev->states[last_idx];

    if (latency_req == 0) {
        ladder_do_selection(ldev, last_idx, 0);
        return 0;
    }
    u32 residency;
    // An unmeasured period is set one above the promotion threshold, so it counts as long. This
    // lets the ladder climb out of the polling state, whose flags are 0.
    if (drv->states[last_idx].flags & CPUIDLE_FLAG_TIME_VALID)
        residency = (u32)dev->last_residency - drv->states[last_idx].exit_latency;
    else
        residency = last->threshold.promotion_time + 1;

    // For a timed state the exit latency is both subtracted above and used as the threshold. With
    // a latency of 10 us, a 25 us period leaves 15 and counts, while 20 us leaves 10 and does not.
    // The fourth counted period moves the index.
    if (last_idx < drv->state_count - 1 && !state_off(drv, dev, last_idx + 1) &&
        residency > last->threshold.promotion_time &&
        drv->states[last_idx + 1].exit_latency <= latency_req) {
        last->stats.promotion_count++;
        last->stats.demotion_count = 0;
        if (last->stats.promotion_count >= last->threshold.promotion_count) {
            ladder_do_selection(ldev, last_idx, last_idx + 1);
            return last_idx + 1;
        }
    }
    // The latency limit acts at once, without counting. With exit latencies of 1, 10, 50 and 200
    // us at indexes 1 to 4 and a limit of 20, index 4 drops straight to 2.
    if (last_idx > 1 && (state_off(drv, dev, last_idx) ||
                         drv->states[last_idx].exit_latency > latency_req)) {
        int i = last_idx - 1;
        while (i > 1 && drv->states[i].exit_latency > latency_req)
            i--;
        ladder_do_selection(ldev, last_idx, i);
        return i;
    }
    if (last_idx > 1 && residency < last->threshold.demotion_time) {
        last->stats.demotion_count++;
        last->stats.promotion_count = 0;
        if (last->stats.demotion_count >= last->threshold.demotion_count) {
            ladder_do_selection(ldev, last_idx, last_idx - 1);
            return last_idx - 1;
        }
    }
    return last_idx;
}

} // namespace cpuidle_gov

extern "C" {

int ladder_enable_device(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
    cpuidle_gov::ladder_init(&per_cpu(ladder_devices, dev->cpu), drv);
    return 0;
}

int ladder_select_state(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
    return cpuidle_gov::ladder_choose(this_cpu_ptr(&ladder_devices), drv, dev,
                                      (u32)cpu_latency_qos_limit());
}

void ladder_reflect(struct cpuidle_device *dev, int index)
{
    // Index 0 and negative values leave the record as ladder_choose set it.
    if (index > 0)
        this_cpu_ptr(&ladder_devices)->last_state_idx = index;
}

static struct cpuidle_governor ladder_governor = {
    .name = "ladder",
    .governor_list = {},
    .rating = 10,
    .enable = ladder_enable_device,
    .disable = nullptr,
    .select = ladder_select_state,
    .reflect = ladder_reflect,
    .owner = nullptr,
};

static int __init init_ladder(void)
{
    return cpuidle_register_governor(&ladder_governor);
}
postcore_initcall(init_ladder);

} // extern "C"
