// FIXME(#13): the sibling and package maps are built from the CPU
// identification at bring-up. Until then every possible CPU is alone in both.
#include <x86/topology.h>
#include <x86/setup_percpu.h>
#include <tovra/init.h>
#include <tovra/export.h>

extern "C" {
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_sibling_map);
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_core_map);
EXPORT_PER_CPU_SYMBOL(cpu_sibling_map);
EXPORT_PER_CPU_SYMBOL(cpu_core_map);
DEFINE_PER_CPU(u16, cpu_llc_id) = BAD_APICID;
int smp_num_siblings = 1;
}

static int __init topology_stub_init(void)
{
    int cpu;

    for_each_possible_cpu(cpu) {
        cpumask_copy(per_cpu(cpu_sibling_map, cpu), cpumask_of(cpu));
        cpumask_copy(per_cpu(cpu_core_map, cpu), cpumask_of(cpu));
    }
    return 0;
}
early_initcall(topology_stub_init);
