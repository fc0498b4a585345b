// A waiting cross-CPU call to another CPU: queueing, the IPI, the function
// run in the target's interrupt and the sender's wait for its record (the
// -smp 2 boot of scripts/bench.sh; with one CPU the row is 0).
#include <tovra/kbench.h>
#include <tovra/smp.h>
#include <tovra/cpumask.h>
#include <tovra/preempt.h>

namespace {
void kbench_nop_call(void *info)
{
}
} // namespace

KBENCH(smp_call_function_single)
{
    preempt_disable();
    int here = raw_smp_processor_id();
    int there = (int)cpumask_any_but(cpu_online_mask, here);
    preempt_enable();
    if (there >= (int)nr_cpu_ids)
        return;
    for (unsigned long i = 0; i < n; i++)
        smp_call_function_single(there, kbench_nop_call, nullptr, 1);
}
