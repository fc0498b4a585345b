#pragma once
// Multiprocessor start-up of the boot CPU's side.
#include <tovra/types.h>

extern "C" {
// "possible_cpus=": how many CPUs to mark possible; -1 when not given.
extern int setup_possible_cpus;
// The most CPUs to bring up ("maxcpus=").
extern unsigned int setup_max_cpus;
// Marks CPUs 0 .. possible-1 possible and sets nr_cpu_ids; from the
// architecture set-up, after the firmware's processor tables.
void prefill_possible_map(void);
// Sets up the interrupt controllers of the boot CPU and prepares the
// others. Start-up, from process 1 before the early init calls.
void smp_prepare_cpus(unsigned int max_cpus);
}
