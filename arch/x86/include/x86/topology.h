#pragma once
// CPU topology: the hyper-thread siblings and the CPUs of the same package of
// each CPU (each mask includes the CPU itself).
#include <tovra/cpumask.h>
#include <tovra/percpu.h>

#ifdef TOVRA_HOST
// Host tests describe the machine in these arrays (each CPU alone by default).
extern "C" struct cpumask host_cpu_sibling_map[NR_CPUS];
extern "C" struct cpumask host_cpu_core_map[NR_CPUS];
#define topology_thread_cpumask(cpu)    (&host_cpu_sibling_map[cpu])
#define topology_core_cpumask(cpu)      (&host_cpu_core_map[cpu])
#else
extern "C" {
DECLARE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_sibling_map);
DECLARE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_core_map);
// The ID of the last-level cache a CPU uses (on AMD: its node); BAD_APICID
// until identified.
DECLARE_PER_CPU(u16, cpu_llc_id);
}
#define topology_thread_cpumask(cpu)    ((const struct cpumask *)per_cpu(cpu_sibling_map, cpu))
#define topology_core_cpumask(cpu)      ((const struct cpumask *)per_cpu(cpu_core_map, cpu))
#endif
