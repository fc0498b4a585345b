// Writing back and invalidating the caches of other CPUs.
#include <x86/msr.h>
#include <x86/processor.h>
#include <tovra/smp.h>
#include <tovra/export.h>

extern "C" {

static void __wbinvd(void *dummy)
{
    (void)dummy;
    wbinvd();
}

void wbinvd_on_cpu(int cpu)
{
    // An offline CPU has nothing to flush that anyone could read.
    (void)smp_call_function_single(cpu, __wbinvd, nullptr, 1);
}
EXPORT_SYMBOL(wbinvd_on_cpu);

int wbinvd_on_all_cpus(void)
{
    return on_each_cpu(__wbinvd, nullptr, 1);
}
EXPORT_SYMBOL(wbinvd_on_all_cpus);

}
