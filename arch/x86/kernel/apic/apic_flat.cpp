// Operations shared by the APIC drivers: the flat logical mode of up to
// eight CPUs (one bit per CPU in the logical destination) and the plain
// defaults for ids, present maps and memory-mapped register access.
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/smp.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/io_apic.h>
#include <x86/cpufeature.h>
#include <x86/setup_percpu.h>
#include <x86/processor.h>

extern "C" {

int default_apic_id_valid(int apicid)
{
    return apicid < 255;
}

int default_apic_id_registered(void)
{
    return physid_isset(read_apic_id(), phys_cpu_present_map);
}

const struct cpumask *default_target_cpus(void)
{
    return cpu_online_mask;
}

unsigned long default_check_apicid_used(physid_mask_t *map, int apicid)
{
    return physid_isset(apicid, *map);
}

unsigned long default_check_apicid_present(int bit)
{
    return physid_isset(bit, phys_cpu_present_map);
}

// Flat mode: the vector must be the same on CPUs 0-7, which share one
// logical destination register.
void flat_vector_allocation_domain(int cpu, struct cpumask *retmask, const struct cpumask *mask)
{
    (void)cpu;
    (void)mask;
    cpumask_clear(retmask);
    cpumask_bits(retmask)[0] = APIC_ALL_CPUS;
}

// Physical destinations: one CPU at a time.
void default_vector_allocation_domain(int cpu, struct cpumask *retmask, const struct cpumask *mask)
{
    (void)mask;
    cpumask_clear(retmask);
    cpumask_set_cpu((unsigned int)cpu, retmask);
}

void default_ioapic_phys_id_map(physid_mask_t *phys_map, physid_mask_t *retmap)
{
    *retmap = *phys_map;
}

void setup_apic_flat_routing(void)
{
    pr_info("Enabling APIC mode:  Flat.  Using %d I/O APICs\n", nr_ioapics);
}

int default_cpu_present_to_apicid(int mps_cpu)
{
    if (mps_cpu >= 0 && mps_cpu < (int)nr_cpu_ids && cpu_present(mps_cpu))
        return (int)per_cpu(x86_bios_cpu_apicid, mps_cpu);
    return BAD_APICID;
}

int default_check_phys_apicid_present(int phys_apicid)
{
    return physid_isset(phys_apicid, phys_cpu_present_map);
}

int default_phys_pkg_id(int cpuid_apic, int index_msb)
{
    return cpuid_apic >> index_msb;
}

// Old APICs have a four-bit id; xAPICs (version 0x14 and up) and processors
// with the extended-id capability use all eight bits.
unsigned int default_get_apic_id(unsigned long x)
{
    unsigned int ver = GET_APIC_VERSION(apic_read(APIC_LVR));
    if (APIC_XAPIC(ver) || cpu_has(&boot_cpu_data, X86_FEATURE_EXTD_APICID))
        return (x >> 24) & 0xff;
    return (x >> 24) & 0x0f;
}

// The first word of the masks and the online CPUs, as a flat logical
// destination bitmap.
int flat_cpu_mask_to_apicid_and(const struct cpumask *cpumask, const struct cpumask *andmask,
                                unsigned int *apicid)
{
    unsigned long cpu_mask = cpumask_bits(cpumask)[0] & cpumask_bits(andmask)[0] &
                             cpumask_bits(cpu_online_mask)[0] & APIC_ALL_CPUS;
    if (likely(cpu_mask)) {
        *apicid = (unsigned int)cpu_mask;
        return 0;
    }
    return -EINVAL;
}

int default_x86_32_early_logical_apicid(int cpu)
{
    return 1 << cpu;
}

void default_wait_for_init_deassert(atomic_t *deassert)
{
    while (!atomic_read(deassert))
        cpu_relax();
}

}
