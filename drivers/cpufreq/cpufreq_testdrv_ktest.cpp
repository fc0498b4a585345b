// The frequency test driver (test image only): a table-driven target_index
// driver whose clock is a per-CPU variable, and the transition recorder.
#include "cpufreq_testdrv_ktest.h"
#include <tovra/atomic.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/percpu.h>
#include <tovra/string.h>
#include <x86/tsc.h>

namespace cpufreq_testdrv {
namespace {

// Simulates a frequency driver in memory and logs the transitions the core announces.
// testdrv_register copies the config, clears the counters and hands the td_ callbacks to the core;
// they choose their behaviour from cfg and keep the clock in hw_freq, which the test accessors
// read back. A recorder hangs rec_nb on the transition chain and fills recs under rec_lock. The
// config, the driver and the records are single static objects, so one registration and one
// recorder can be in use at a time.
config cfg;
atomic_t fail_next;
atomic_t calls;
DEFINE_PER_CPU(unsigned int, hw_freq);

// Entry 1 is a hole, so a table index is not a position among the valid entries: 400000 is index 2
// although it is the second valid frequency.
struct cpufreq_frequency_table table[] = {
    { 0, kMin },
    { 0, CPUFREQ_ENTRY_INVALID },
    { 0, 400000 },
    { 0, 600000 },
    { 0, 800000 },
    { 0, kMax },
    { CPUFREQ_BOOST_FREQ, kBoost },
    { 0, CPUFREQ_TABLE_END },
};
struct cpufreq_frequency_table invalid_table[] = {
    { 0, CPUFREQ_ENTRY_INVALID },
    { 0, CPUFREQ_ENTRY_INVALID },
    { 0, CPUFREQ_TABLE_END },
};

struct cpufreq_frequency_table *the_table()
{
    return cfg.all_invalid ? invalid_table : table;
}

int td_init(struct cpufreq_policy *policy)
{
    // Refused before any clock is written, so a failed init leaves hw_freq as it was.
    if ((int)policy->cpu == cfg.refuse_cpu)
        return -ENODEV;
    unsigned int cpu;
    // With shared set, one policy stands for every CPU and all clocks start at cfg.initial;
    // otherwise init for CPU 2 writes CPU 2's clock alone.
    for_each_possible_cpu(cpu)
        if (cfg.shared || cpu == policy->cpu)
            per_cpu(hw_freq, cpu) = cfg.initial;
    if (cfg.shared)
        return cpufreq_generic_init(policy, the_table(), cfg.latency_ns);
    int ret = cpufreq_table_validate_and_show(policy, the_table());
    if (ret)
        return ret;
    policy->cpuinfo.transition_latency = cfg.latency_ns;
    return 0;
}

int td_verify(struct cpufreq_policy *policy)
{
    return cpufreq_generic_frequency_table_verify(policy);
}

int td_target_index(struct cpufreq_policy *policy, unsigned int index)
{
    // Counted before the failure check, so calls refused with -EIO show up in testdrv_calls as
    // well.
    atomic_inc(&calls);
    if (atomic_read(&fail_next) > 0) {
        atomic_dec(&fail_next);
        return -EIO;
    }
    unsigned int cpu;
    // The CPUs of a policy run on one clock, so each gets the new value. The index counts invalid
    // entries too: 3 gives 600000.
    for_each_cpu(cpu, policy->cpus)
        per_cpu(hw_freq, cpu) = the_table()[index].frequency;
    return 0;
}

unsigned int td_get(unsigned int cpu)
{
    return per_cpu(hw_freq, cpu);
}

int td_exit(struct cpufreq_policy *)
{
    return 0;
}

struct freq_attr *td_attrs[] = {
    &cpufreq_freq_attr_scaling_available_freqs,
    &cpufreq_freq_attr_scaling_boost_freqs,
    nullptr,
};

struct cpufreq_driver driver;

// The recorder's storage.
DEFINE_RAW_SPINLOCK(rec_lock);
int rec_n;
record recs[recorder::kMaxRecords];
struct notifier_block rec_nb;

int rec_call(struct notifier_block *, unsigned long event, void *data)
{
    auto *f = (struct cpufreq_freqs *)data;
    unsigned long flags;
    raw_spin_lock_irqsave(&rec_lock, flags);
    // Once kMaxRecords notices are stored, later ones are dropped and the count stays at 1024.
    if (rec_n < recorder::kMaxRecords)
        recs[rec_n++] = { event, f->cpu, f->old, f->new_ };
    raw_spin_unlock_irqrestore(&rec_lock, flags);
    return NOTIFY_OK;
}

// The simulated clock moves no time-stamp counter, so the counter's
// rescaling callback leaves the chain while the driver is in.
struct notifier_block *tsc_nb;

// True if this call took it off.
bool tsc_callback_off()
{
    // A set pointer means an earlier call already took the callback off; returning false leaves it
    // to that caller to put back.
    if (tsc_nb)
        return false;
    for (struct notifier_block *nb = cpufreq_transition_notifier_list.head; nb; nb = nb->next)
        if (nb->notifier_call == time_cpufreq_notifier)
            tsc_nb = nb;
    // Unregistered after the walk has ended, so the list does not change under the loop.
    if (tsc_nb)
        (void)cpufreq_unregister_notifier(tsc_nb, CPUFREQ_TRANSITION_NOTIFIER);
    return tsc_nb != nullptr;
}

void tsc_callback_on()
{
    if (tsc_nb)
        (void)cpufreq_register_notifier(tsc_nb, CPUFREQ_TRANSITION_NOTIFIER);
    tsc_nb = nullptr;
}

} // namespace

int testdrv_register(const config &c)
{
    // Must be filled in before registration, because td_init reads it when the core sets up
    // policies.
    cfg = c;
    atomic_set(&fail_next, 0);
    atomic_set(&calls, 0);
    // The object is reused between registrations, so flags or state left by the last one are wiped
    // first.
    memset(&driver, 0, sizeof(driver));
    strlcpy(driver.name, "cpufreq-test", sizeof(driver.name));
    driver.init = td_init;
    driver.verify = td_verify;
    driver.target_index = td_target_index;
    driver.get = td_get;
    driver.exit = td_exit;
    driver.attr = td_attrs;
    driver.boost_supported = c.boost;
    if (c.initial_check)
        driver.flags |= CPUFREQ_NEED_INITIAL_FREQ_CHECK;
    bool took = tsc_callback_off();
    int ret = cpufreq_register_driver(&driver);
    // Undone only if this call removed the callback; after a failed second registration the first
    // one still needs it off.
    if (ret && took)
        tsc_callback_on();
    return ret;
}

void testdrv_unregister()
{
    (void)cpufreq_unregister_driver(&driver);
    tsc_callback_on();
}

struct cpufreq_driver *testdrv_driver()
{
    return &driver;
}

void testdrv_fail_next(int n)
{
    atomic_set(&fail_next, n);
}

int testdrv_calls()
{
    return atomic_read(&calls);
}

unsigned int testdrv_hw_freq(unsigned int cpu)
{
    return per_cpu(hw_freq, cpu);
}

recorder::recorder()
{
    rec_n = 0;
    rec_nb = { rec_call, nullptr, 0 };
    (void)cpufreq_register_notifier(&rec_nb, CPUFREQ_TRANSITION_NOTIFIER);
}

recorder::~recorder()
{
    (void)cpufreq_unregister_notifier(&rec_nb, CPUFREQ_TRANSITION_NOTIFIER);
}

int recorder::count() const
{
    // Read without the lock. A notice being added may already be counted, but at() then waits for
    // rec_lock and copies it complete.
    return READ_ONCE(rec_n);
}

record recorder::at(int i) const
{
    unsigned long flags;
    raw_spin_lock_irqsave(&rec_lock, flags);
    // No range check is made: i must lie between 0 and count() - 1.
    record r = recs[i];
    raw_spin_unlock_irqrestore(&rec_lock, flags);
    return r;
}

} // namespace cpufreq_testdrv
