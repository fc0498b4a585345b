// FIXME(#13): the per-CPU stopper threads ("migration/%u", in the stop class)
// arrive with the other CPUs. With one CPU online a stop request can only be
// for this CPU, and running the function here with preemption off keeps
// every other task of this CPU away from it just as the stopper would.
#include <tovra/stop_machine.h>
#include <tovra/preempt.h>
#include <tovra/smp.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/bug.h>

extern "C" int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
    preempt_disable();
    int ret = -ENOENT;
    if (cpu_online(cpu) && !WARN_ON_ONCE(cpu != (unsigned int)smp_processor_id()))
        ret = fn(arg);
    preempt_enable();
    return ret;
}
