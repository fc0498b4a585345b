// Stand-ins for work of other helpers, removed when theirs is merged.
#include <tovra/kernel_stat.h>

extern "C" {

// STANDIN(15): the CPU-time timers (timers' run_posix_cpu_timers).
__attribute__((weak)) void run_posix_cpu_timers(struct task_struct *)
{
}

} // extern "C"
