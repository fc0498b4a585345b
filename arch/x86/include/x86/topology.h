#pragma once
// CPU topology: the hyper-thread siblings, the CPUs of the same package and
// the CPUs sharing the last-level cache of each CPU (each mask includes the
// CPU itself). Built by set_cpu_sibling_map as each CPU comes up.
#include <tovra/cpumask.h>
#include <tovra/percpu.h>

#ifdef TOVRA_HOST
// Host tests describe the machine in these arrays (each CPU alone by default).
extern "C" struct cpumask host_cpu_sibling_map[NR_CPUS];
extern "C" struct cpumask host_cpu_core_map[NR_CPUS];
#define topology_thread_cpumask(cpu)    (&host_cpu_sibling_map[cpu])
#define topology_core_cpumask(cpu)      (&host_cpu_core_map[cpu])
#else
#include <x86/smp.h>
extern "C" {
DECLARE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_sibling_map);
DECLARE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_core_map);
DECLARE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_llc_shared_map);
// The ID of the last-level cache a CPU uses (on AMD: its node); BAD_APICID
// until identified.
DECLARE_PER_CPU(u16, cpu_llc_id);
// Hardware threads per core (1 without SMT); from the CPU identification.
extern int smp_num_siblings;
// The CPUs sharing cpu's last-level cache: the scheduler's core-group level.
const struct cpumask *cpu_coregroup_mask(int cpu);
}
#define topology_thread_cpumask(cpu)    ((const struct cpumask *)per_cpu(cpu_sibling_map, cpu))
#define topology_core_cpumask(cpu)      ((const struct cpumask *)per_cpu(cpu_core_map, cpu))
#define cpu_llc_shared_mask(cpu)        ((const struct cpumask *)per_cpu(cpu_llc_shared_map, cpu))
// The record fields behind the topology (see <x86/smp.h> cpu_data).
#define topology_physical_package_id(cpu)   (cpu_data(cpu).phys_proc_id)
#define topology_core_id(cpu)               (cpu_data(cpu).cpu_core_id)
// The scheduler's hardware-thread level.
#define cpu_smt_mask(cpu)               topology_thread_cpumask(cpu)
#endif
