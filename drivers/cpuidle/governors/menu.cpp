// The "menu" idle governor: predicts the coming idle period from the next
// timer event, a learned correction per bucket and the recent idle periods,
// and picks the deepest state that pays off within it.
#include "governors.h"
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/ktime.h>
#include <tovra/percpu.h>
#include <tovra/pm_qos.h>
#include <tovra/sched.h>
#include <tovra/smp.h>
#include <tovra/string.h>
#include <tovra/tick.h>

static DEFINE_PER_CPU(struct menu_device, menu_devices);

namespace cpuidle_gov {

static unsigned int which_bucket(unsigned int duration, unsigned long nr_iowaiters)
{
    unsigned int bucket = nr_iowaiters ? BUCKETS / 2 : 0;
    if (duration < 10)
        return bucket;
    if (duration < 100)
        return bucket + 1;
    if (duration < 1000)
        return bucket + 2;
    if (duration < 10000)
        return bucket + 3;
    if (duration < 100000)
        return bucket + 4;
    return bucket + 5;
}

// Busy CPUs and waiting I/O make a deep state's exit cost count more.
static unsigned int performance_multiplier(unsigned long load, unsigned long nr_iowaiters)
{
    unsigned long percent = (load >> 11) * 10 + (((load & 2047) * 100) >> 11) / 10;
    return (unsigned int)(1 + 2 * percent + 10 * nr_iowaiters);
}

// When the recent idle periods agree closely, their average is a better
// guess than the timer; outliers above are dropped while three quarters
// of the samples remain.
static void get_typical_interval(struct menu_device *data)
{
    unsigned int thresh = UINT_MAX;
    for (;;) {
        unsigned int max = 0, divisor = 0;
        u64 sum = 0;
        for (unsigned int value : data->intervals) {
            if (value <= thresh) {
                sum += value;
                divisor++;
                if (value > max)
                    max = value;
            }
        }
        u64 avg = sum / divisor;
        // Periods near 2^32 (no timer at all) square past 64 bits: a sum
        // that wrapped would look like a steady pattern.
        u64 variance = 0;
        for (unsigned int value : data->intervals) {
            if (value <= thresh) {
                u64 diff = value > avg ? value - avg : avg - value;
                u64 sq = diff * diff;
                variance = variance > U64_MAX - sq ? U64_MAX : variance + sq;
            }
        }
        variance /= divisor;
        if (variance <= UINT_MAX) {
            u64 stddev = int_sqrt((unsigned long)variance);
            if ((avg > stddev * 6 && divisor * 4 >= INTERVALS * 3) || stddev <= 20) {
                if (data->expected_us > avg)
                    data->predicted_us = (unsigned int)avg;
                return;
            }
        }
        if (divisor * 4 <= INTERVALS * 3)
            return;
        thresh = max - 1;
    }
}

static bool state_off(struct cpuidle_driver *drv, struct cpuidle_device *dev, int i)
{
    return drv->states[i].disabled || dev->states_usage[i].disable;
}

void menu_update(struct menu_device *data, struct cpuidle_driver *drv,
                 struct cpuidle_device *dev)
{
    struct cpuidle_state *target = &drv->states[data->last_state_idx];
    // Without its own measurement the state is taken to have lasted the
    // whole expected time.
    unsigned int last_idle = (target->flags & CPUIDLE_FLAG_TIME_VALID)
                                 ? (unsigned int)dev->last_residency : data->expected_us;
    unsigned int measured = last_idle > data->exit_us ? last_idle - data->exit_us : last_idle;

    unsigned int factor = data->correction_factor[data->bucket];
    factor -= factor / DECAY;
    if (data->expected_us > 0 && measured < MAX_INTERESTING)
        factor += RESOLUTION * measured / data->expected_us;
    else
        factor += RESOLUTION;
    data->correction_factor[data->bucket] = factor;

    data->intervals[data->interval_ptr++] = last_idle;
    if (data->interval_ptr >= INTERVALS)
        data->interval_ptr = 0;
}

int menu_choose(struct menu_device *data, struct cpuidle_driver *drv,
                struct cpuidle_device *dev, const struct cpuidle_gov_input &in)
{
    if (data->needs_update) {
        menu_update(data, drv, dev);
        data->needs_update = 0;
    }
    data->last_state_idx = 0;
    data->exit_us = 0;
    if (in.latency_req == 0)
        return 0;

    data->expected_us = in.expected_us;
    data->bucket = which_bucket(data->expected_us, in.nr_iowaiters);
    unsigned int multiplier = performance_multiplier(in.load, in.nr_iowaiters);
    if (data->correction_factor[data->bucket] == 0)
        data->correction_factor[data->bucket] = RESOLUTION * DECAY;
    data->predicted_us = (unsigned int)(((u64)data->expected_us *
                                             data->correction_factor[data->bucket] +
                                         RESOLUTION * DECAY / 2) /
                                        (RESOLUTION * DECAY));
    get_typical_interval(data);

    // A table of the polling state alone has no first real state.
    if (drv->state_count < 2)
        return 0;
    if (data->expected_us > 5 && !state_off(drv, dev, 1))
        data->last_state_idx = 1;
    // A firmware exit latency times the multiplier can pass 2^32: a product
    // that wrapped would make the deepest state look cheap.
    for (int i = 1; i < drv->state_count; i++) {
        struct cpuidle_state *s = &drv->states[i];
        if (state_off(drv, dev, i) || s->target_residency > data->predicted_us ||
            s->exit_latency > in.latency_req ||
            (u64)s->exit_latency * multiplier > data->predicted_us)
            continue;
        data->last_state_idx = i;
        data->exit_us = s->exit_latency;
    }
    return data->last_state_idx;
}

} // namespace cpuidle_gov

extern "C" {

int menu_select(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
    s64 ns = ktime_to_ns(tick_nohz_get_sleep_length());
    s64 us = ns / NSEC_PER_USEC;
    struct cpuidle_gov_input in = {
        .latency_req = (u32)cpu_latency_qos_limit(),
        // No timer at all is as long a wait as the field holds.
        .expected_us = us < 0 ? 0u : us > UINT_MAX ? UINT_MAX : (unsigned int)us,
        .nr_iowaiters = nr_iowait_cpu(smp_processor_id()),
        .load = this_cpu_load(),
    };
    return cpuidle_gov::menu_choose(this_cpu_ptr(&menu_devices), drv, dev, in);
}

void menu_reflect(struct cpuidle_device *dev, int index)
{
    struct menu_device *data = this_cpu_ptr(&menu_devices);
    data->last_state_idx = index;
    if (index >= 0)
        data->needs_update = 1;
}

int menu_enable_device(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
    memset(&per_cpu(menu_devices, dev->cpu), 0, sizeof(struct menu_device));
    return 0;
}

static struct cpuidle_governor menu_governor = {
    .name = "menu",
    .governor_list = {},
    .rating = 20,
    .enable = menu_enable_device,
    .disable = nullptr,
    .select = menu_select,
    .reflect = menu_reflect,
    .owner = nullptr,
};

static int __init init_menu(void)
{
    return cpuidle_register_governor(&menu_governor);
}
postcore_initcall(init_menu);

} // extern "C"
