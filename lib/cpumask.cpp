// The global CPU masks and the out-of-line CPU-mask searches.
#include <tovra/cpumask.h>
#include <tovra/export.h>

extern "C" {
int nr_cpu_ids = NR_CPUS;
unsigned int total_cpus;
EXPORT_SYMBOL(nr_cpu_ids);

struct cpumask cpu_possible_bits;
struct cpumask cpu_present_bits;
struct cpumask cpu_online_bits;
struct cpumask cpu_active_bits;
const struct cpumask *const cpu_possible_mask = &cpu_possible_bits;
const struct cpumask *const cpu_present_mask = &cpu_present_bits;
const struct cpumask *const cpu_online_mask = &cpu_online_bits;
const struct cpumask *const cpu_active_mask = &cpu_active_bits;
EXPORT_SYMBOL(cpu_possible_mask);
EXPORT_SYMBOL(cpu_present_mask);
EXPORT_SYMBOL(cpu_online_mask);
EXPORT_SYMBOL(cpu_active_mask);
}

namespace {

constexpr struct cpumask all_cpus = { { ~0UL } };
constexpr struct cpumask no_cpus = { { 0UL } };

constexpr auto make_single_masks()
{
    struct table {
        struct cpumask m[NR_CPUS];
    };
    table t{};
    for (unsigned int i = 0; i < NR_CPUS; i++)
        t.m[i].bits[0] = 1UL << i;
    return t;
}
constexpr auto single_cpu = make_single_masks();

} // namespace

extern "C" const struct cpumask *const cpu_all_mask = &all_cpus;
extern "C" const struct cpumask *const cpu_none_mask = &no_cpus;
EXPORT_SYMBOL(cpu_all_mask);
EXPORT_SYMBOL(cpu_none_mask);

extern "C" const struct cpumask *cpumask_of(unsigned int cpu)
{
    return &single_cpu.m[cpu % NR_CPUS];
}
EXPORT_SYMBOL(cpumask_of);

extern "C" void set_cpu_possible(unsigned int cpu, bool possible)
{
    if (possible)
        cpumask_set_cpu(cpu, &cpu_possible_bits);
    else
        cpumask_clear_cpu(cpu, &cpu_possible_bits);
}

extern "C" void set_cpu_present(unsigned int cpu, bool present)
{
    if (present)
        cpumask_set_cpu(cpu, &cpu_present_bits);
    else
        cpumask_clear_cpu(cpu, &cpu_present_bits);
}

extern "C" void set_cpu_online(unsigned int cpu, bool online)
{
    if (online) {
        // Active first: whoever sees the CPU online sees it active too (a
        // wake-up in between would find no active CPU in a mask of one).
        cpumask_set_cpu(cpu, &cpu_active_bits);
        cpumask_set_cpu(cpu, &cpu_online_bits);
    } else {
        cpumask_clear_cpu(cpu, &cpu_online_bits);
    }
}

extern "C" void set_cpu_active(unsigned int cpu, bool active)
{
    if (active)
        cpumask_set_cpu(cpu, &cpu_active_bits);
    else
        cpumask_clear_cpu(cpu, &cpu_active_bits);
}

extern "C" void init_cpu_possible(const struct cpumask *src) { cpumask_copy(&cpu_possible_bits, src); }
extern "C" void init_cpu_present(const struct cpumask *src) { cpumask_copy(&cpu_present_bits, src); }
extern "C" void init_cpu_online(const struct cpumask *src) { cpumask_copy(&cpu_online_bits, src); }

extern "C" int __first_cpu(const struct cpumask *srcp)
{
    return (int)find_first_bit(cpumask_bits(srcp), NR_CPUS);
}
EXPORT_SYMBOL(__first_cpu);

extern "C" int __next_cpu(int n, const struct cpumask *srcp)
{
    return (int)find_next_bit(cpumask_bits(srcp), NR_CPUS, n + 1);
}
EXPORT_SYMBOL(__next_cpu);

extern "C" int cpumask_next_and(int n, const struct cpumask *src1p, const struct cpumask *src2p)
{
    while ((n = (int)cpumask_next(n, src1p)) < nr_cpu_ids)
        if (cpumask_test_cpu(n, src2p))
            break;
    return n;
}
EXPORT_SYMBOL(cpumask_next_and);

extern "C" int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
    int i;
    for_each_cpu(i, mask)
        if ((unsigned int)i != cpu)
            break;
    return i;
}
EXPORT_SYMBOL(cpumask_any_but);
