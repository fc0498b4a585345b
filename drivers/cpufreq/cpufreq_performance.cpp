// The "performance" governor: always the policy's highest frequency.
#define pr_fmt(fmt) "cpufreq_performance: " fmt
#include <tovra/cpufreq.h>
#include <tovra/init.h>
#include <tovra/printk.h>

static int cpufreq_governor_performance(struct cpufreq_policy *policy, unsigned int event)
{
    switch (event) {
    case CPUFREQ_GOV_START:
    case CPUFREQ_GOV_LIMITS:
        pr_debug("setting to %u kHz because of event %u\n", policy->max, event);
        (void)__cpufreq_driver_target(policy, policy->max, CPUFREQ_RELATION_H);
        break;
    default:
        break;
    }
    return 0;
}

extern "C" {
struct cpufreq_governor cpufreq_gov_performance = {
    .name = "performance",
    .initialized = 0,
    .governor = cpufreq_governor_performance,
    .show_setspeed = nullptr,
    .store_setspeed = nullptr,
    .max_transition_latency = 0,
    .governor_list = LIST_HEAD_INIT(cpufreq_gov_performance.governor_list),
    .owner = nullptr,
};
}

static int __init cpufreq_gov_performance_init(void)
{
    return cpufreq_register_governor(&cpufreq_gov_performance);
}
fs_initcall(cpufreq_gov_performance_init);
