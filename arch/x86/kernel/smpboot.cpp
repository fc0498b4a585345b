// The possible-CPU map. Until the secondary CPUs start, "possible_cpus="
// lets a boot (the test image's) give per-CPU data several units while only
// the boot CPU runs.
// FIXME(#13): the rest of the SMP start-up (trampoline, INIT/STARTUP,
// call-in handshake, sibling maps) joins this file.
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/cpumask.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <x86/smp.h>
#include <x86/apic.h>

extern "C" {
int setup_possible_cpus = -1;

static int __init _setup_possible_cpus(char *str)
{
    get_option(&str, &setup_possible_cpus);
    return 0;
}
}
early_param("possible_cpus", _setup_possible_cpus);

extern "C" void __init prefill_possible_map(void)
{
    if (!num_processors)
        num_processors = 1;
    unsigned int limit = setup_max_cpus ? setup_max_cpus : 1;
    int possible;
    if (setup_possible_cpus == -1) {
        possible = (int)num_processors;
        if (setup_max_cpus)
            possible += (int)disabled_cpus;
    } else {
        possible = setup_possible_cpus;
    }
    // The boot CPU is always possible, whatever the option said.
    if (possible < 1)
        possible = 1;
    if (possible > nr_cpu_ids) {
        printk(KERN_WARNING "smpboot: %d Processors exceeds NR_CPUS limit of %d\n", possible,
               nr_cpu_ids);
        possible = nr_cpu_ids;
    }
    if (!setup_max_cpus && (unsigned int)possible > limit) {
        printk(KERN_WARNING "smpboot: %d Processors exceeds max_cpus limit of %u\n", possible,
               setup_max_cpus);
        possible = (int)limit;
    }
    printk(KERN_INFO "smpboot: Allowing %d CPUs, %d hotplug CPUs\n", possible,
           max(possible - (int)num_processors, 0));
    for (int i = 0; i < NR_CPUS; i++)
        set_cpu_possible(i, i < possible);
    nr_cpu_ids = possible;
}

// FIXME(#13): the SMP preparation starts the other CPUs; until it exists the
// boot CPU's APIC, the IO-APICs and the boot CPU's timer are set up as on a
// uniprocessor.
extern "C" void __init native_smp_prepare_cpus(unsigned int max_cpus)
{
    APIC_init_uniprocessor();
}

// FIXME(#13): the other operations join as they are written.
extern "C" {
struct smp_ops smp_ops = {
    .smp_prepare_cpus = native_smp_prepare_cpus,
};
}
