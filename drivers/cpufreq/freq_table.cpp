// Frequency tables: a driver publishes its list of frequencies, and the
// core checks limits and picks entries against it.
#define pr_fmt(fmt) "freq_table: " fmt
#include <tovra/cpufreq.h>
#include <tovra/kernel.h>
#include <tovra/percpu.h>
#include <tovra/printk.h>
#include <tovra/errno.h>

extern "C" {
// Keeps one frequency table pointer per CPU and answers the core's questions from it. A driver
// passes its table to cpufreq_table_validate_and_show, which derives the CPU's limits and then
// publishes the pointer; the sysfs files, the generic verify and the index lookup later fetch it
// by policy->cpu. The tables stay the driver's property, since just the pointer is stored, so they
// must outlive their publication. Scans stop at CPUFREQ_TABLE_END and need no sorted order.
DEFINE_PER_CPU(struct cpufreq_frequency_table *, cpufreq_show_table);
}

namespace {

bool counts(const struct cpufreq_frequency_table *pos)
{
    // Boost entries take part in the limits only while boost is switched on.
    return pos->driver_data != CPUFREQ_BOOST_FREQ || cpufreq_boost_enabled();
}

ssize_t show_available_freqs(struct cpufreq_policy *policy, char *buf, bool show_boost)
{
    struct cpufreq_frequency_table *table = per_cpu(cpufreq_show_table, policy->cpu);
    if (!table)
        return -ENODEV;
    ssize_t count = 0;
    for (struct cpufreq_frequency_table *pos = table; pos->frequency != CPUFREQ_TABLE_END; pos++) {
        if (pos->frequency == CPUFREQ_ENTRY_INVALID)
            continue;
        // Each entry belongs to exactly one of the two files: the boost file takes the boost
        // entries, the other file the rest.
        if (show_boost != (pos->driver_data == CPUFREQ_BOOST_FREQ))
            continue;
        // Stops while there is still room: the last entry starts at PAGE_SIZE - 13 at the latest,
        // and ten digits, a space, the newline and the terminator take 13 bytes.
        if (count >= (ssize_t)(PAGE_SIZE - 12))
            break;
        count += sprintf(&buf[count], "%d ", pos->frequency);
    }
    count += sprintf(&buf[count], "\n");
    return count;
}

ssize_t show_scaling_available_frequencies(struct cpufreq_policy *policy, char *buf)
{
    return show_available_freqs(policy, buf, false);
}

ssize_t show_scaling_boost_frequencies(struct cpufreq_policy *policy, char *buf)
{
    return show_available_freqs(policy, buf, true);
}

} // namespace

extern "C" {

struct freq_attr cpufreq_freq_attr_scaling_available_freqs = {
    { "scaling_available_frequencies", 0444 }, show_scaling_available_frequencies, nullptr
};
struct freq_attr cpufreq_freq_attr_scaling_boost_freqs = {
    { "scaling_boost_frequencies", 0444 }, show_scaling_boost_frequencies, nullptr
};
struct freq_attr *cpufreq_generic_attr[] = {
    &cpufreq_freq_attr_scaling_available_freqs,
    nullptr,
};

int cpufreq_frequency_table_cpuinfo(struct cpufreq_policy *policy,
                                    struct cpufreq_frequency_table *table)
{
    // Start values that the first usable entry replaces; a minimum still at ~0u after the loop
    // means there was none.
    unsigned int min_freq = ~0u, max_freq = 0;
    for (unsigned int i = 0; table[i].frequency != CPUFREQ_TABLE_END; i++) {
        unsigned int freq = table[i].frequency;
        if (freq == CPUFREQ_ENTRY_INVALID) {
            pr_debug("table entry %u is invalid, skipping\n", i);
            continue;
        }
        if (!counts(&table[i]))
            continue;
        if (freq < min_freq)
            min_freq = freq;
        if (freq > max_freq)
            max_freq = freq;
    }
    // Written even when the table proves empty, so after -EINVAL the policy holds a minimum of ~0u
    // and a maximum of 0 and must not be used.
    policy->min = policy->cpuinfo.min_freq = min_freq;
    policy->max = policy->cpuinfo.max_freq = max_freq;
    if (policy->min == ~0u)
        return -EINVAL;
    return 0;
}

int cpufreq_table_validate_and_show(struct cpufreq_policy *policy,
                                    struct cpufreq_frequency_table *table)
{
    int ret = cpufreq_frequency_table_cpuinfo(policy, table);
    // A table with no usable entry is not published; whatever pointer the CPU had before stays.
    if (!ret)
        cpufreq_frequency_table_get_attr(table, policy->cpu);
    return ret;
}

int cpufreq_frequency_table_verify(struct cpufreq_policy *policy,
                                   struct cpufreq_frequency_table *table)
{
    // Limits are brought within the CPU's own range first, so the search below works on limits the
    // hardware can meet.
    cpufreq_verify_within_cpu_limits(policy);
    unsigned int next_larger = ~0u;
    bool found = false;
    for (struct cpufreq_frequency_table *pos = table; pos->frequency != CPUFREQ_TABLE_END; pos++) {
        unsigned int freq = pos->frequency;
        if (freq == CPUFREQ_ENTRY_INVALID)
            continue;
        if (freq >= policy->min && freq <= policy->max) {
            found = true;
            break;
        }
        // Remembers the lowest entry above the range, in case nothing lies inside it.
        if (freq > policy->max && freq < next_larger)
            next_larger = freq;
    }
    if (!found) {
        // Widens the range upward until it holds an entry: with 400000 and 600000 in the table,
        // limits of 450000 to 550000 become 450000 to 600000. If nothing lies above, next_larger
        // is still ~0u and the second limit check brings the maximum back down.
        policy->max = next_larger;
        cpufreq_verify_within_cpu_limits(policy);
    }
    return 0;
}

int cpufreq_generic_frequency_table_verify(struct cpufreq_policy *policy)
{
    struct cpufreq_frequency_table *table = cpufreq_frequency_get_table(policy->cpu);
    if (!table)
        return -ENODEV;
    return cpufreq_frequency_table_verify(policy, table);
}

int cpufreq_frequency_table_target(struct cpufreq_policy *policy,
                                   struct cpufreq_frequency_table *table, unsigned int target_freq,
                                   unsigned int relation, unsigned int *index)
{
    // optimal: the preferred side of the target; suboptimal: the other.
    struct { unsigned int i, f; } optimal = { ~0u, 0 }, suboptimal = { ~0u, 0 };
    // Each start value is the worst possible for its search: a search for the highest begins at 0,
    // one for the lowest at ~0u, so the first candidate replaces it.
    if (relation == CPUFREQ_RELATION_H)
        suboptimal.f = ~0u;
    else
        optimal.f = ~0u;

    for (unsigned int i = 0; table[i].frequency != CPUFREQ_TABLE_END; i++) {
        unsigned int freq = table[i].frequency;
        if (freq == CPUFREQ_ENTRY_INVALID)
            continue;
        // Entries outside the policy's limits are skipped even if they match the target exactly.
        if (freq < policy->min || freq > policy->max)
            continue;
        if (relation == CPUFREQ_RELATION_H) {
            if (freq <= target_freq) {
                // The highest entry not above the target wins. For a target of 500000 between
                // 400000 and 600000, relation H picks 400000 and the other relation 600000. Of
                // equal entries the later one is kept.
                if (freq >= optimal.f) {
                    optimal.f = freq;
                    optimal.i = i;
                }
            } else if (freq <= suboptimal.f) {
                suboptimal.f = freq;
                suboptimal.i = i;
            }
        } else {
            if (freq >= target_freq) {
                if (freq <= optimal.f) {
                    optimal.f = freq;
                    optimal.i = i;
                }
            } else if (freq >= suboptimal.f) {
                suboptimal.f = freq;
                suboptimal.i = i;
            }
        }
    }
    // The other side serves when the preferred one is empty: relation H with a target of 500000
    // and a policy minimum of 600000 finds nothing below and takes 600000. With both sides empty
    // *index is left unwritten.
    if (optimal.i != ~0u)
        *index = optimal.i;
    else if (suboptimal.i != ~0u)
        *index = suboptimal.i;
    else
        return -EINVAL;
    return 0;
}

int cpufreq_frequency_table_get_index(struct cpufreq_policy *policy, unsigned int freq)
{
    struct cpufreq_frequency_table *table = cpufreq_frequency_get_table(policy->cpu);
    if (!table) {
        pr_debug("%s: Unable to find frequency table\n", __func__);
        return -ENOENT;
    }
    // Looks for an exact match without rounding: 500000 in a table of 400000 and 600000 ends in
    // -EINVAL, while a CPU with no table gives -ENOENT.
    for (int i = 0; table[i].frequency != CPUFREQ_TABLE_END; i++)
        if (table[i].frequency == freq)
            return i;
    return -EINVAL;
}

struct cpufreq_frequency_table *cpufreq_frequency_get_table(unsigned int cpu)
{
    return per_cpu(cpufreq_show_table, cpu);
}

void cpufreq_frequency_table_get_attr(struct cpufreq_frequency_table *table, unsigned int cpu)
{
    per_cpu(cpufreq_show_table, cpu) = table;
}

void cpufreq_frequency_table_put_attr(unsigned int cpu)
{
    per_cpu(cpufreq_show_table, cpu) = nullptr;
}

void cpufreq_frequency_table_update_policy_cpu(struct cpufreq_policy *policy)
{
    // Hands the table over when another CPU takes charge of the policy; policy->last_cpu must name
    // the old one. The copy comes first, since clearing the old slot first would lose the pointer.
    per_cpu(cpufreq_show_table, policy->cpu) = per_cpu(cpufreq_show_table, policy->last_cpu);
    per_cpu(cpufreq_show_table, policy->last_cpu) = nullptr;
}

} // extern "C"
