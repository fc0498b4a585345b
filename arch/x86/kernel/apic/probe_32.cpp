// The choice of the APIC driver: the flat default, bigsmp for machines with
// more than eight CPUs, "apic=NAME" on the command line, and the firmware
// tables' OEM checks.
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/errno.h>
#include <tovra/panic.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/io_apic.h>
#include <x86/processor.h>
#include <x86/cpufeature.h>
#include <x86/setup_percpu.h>
#include <x86/x86_init.h>
#include "apic_internal.h"

extern "C" {

// Accepts every machine, so the probe loop stops here at the latest. Anything listed after this
// driver in __apicdrivers would not be reached.
static int probe_default(void)
{
    return 1;
}

// Interrupts go out with logical destinations and lowest-priority delivery: with both mode fields
// at 1, native_compose_msi_msg sets 0x4 and 0x8 in the address and 0x100 in the data. Both
// OEM-check hooks are null, so claimed_by_oem can't pick this driver.
struct apic apic_default = {
    .name = "default",
    .probe = probe_default,
    .acpi_madt_oem_check = nullptr,
    .apic_id_valid = default_apic_id_valid,
    .apic_id_registered = default_apic_id_registered,
    .irq_delivery_mode = 1,      // lowest priority
    .irq_dest_mode = 1,
    .target_cpus = default_target_cpus,
    .disable_esr = 0,
    .dest_logical = APIC_DEST_LOGICAL,
    .check_apicid_used = default_check_apicid_used,
    .check_apicid_present = default_check_apicid_present,
    .vector_allocation_domain = flat_vector_allocation_domain,
    .init_apic_ldr = default_init_apic_ldr,
    .ioapic_phys_id_map = default_ioapic_phys_id_map,
    .setup_apic_routing = setup_apic_flat_routing,
    .multi_timer_check = nullptr,
    .cpu_present_to_apicid = default_cpu_present_to_apicid,
    .apicid_to_cpu_present = physid_set_mask_of_physid,
    .setup_portio_remap = nullptr,
    .check_phys_apicid_present = default_check_phys_apicid_present,
    .enable_apic_mode = nullptr,
    .phys_pkg_id = default_phys_pkg_id,
    .mps_oem_check = nullptr,
    .get_apic_id = default_get_apic_id,
    .set_apic_id = nullptr,
    .apic_id_mask = 0x0F << 24,
    .cpu_mask_to_apicid_and = flat_cpu_mask_to_apicid_and,
    .send_IPI_mask = default_send_IPI_mask_logical,
    .send_IPI_mask_allbutself = default_send_IPI_mask_allbutself_logical,
    .send_IPI_allbutself = default_send_IPI_allbutself,
    .send_IPI_all = default_send_IPI_all,
    .send_IPI_self = default_send_IPI_self,
    .wakeup_secondary_cpu = nullptr,
    .trampoline_phys_low = TRAMPOLINE_PHYS_LOW,
    .trampoline_phys_high = TRAMPOLINE_PHYS_HIGH,
    .wait_for_init_deassert = default_wait_for_init_deassert,
    .smp_callin_clear_local_apic = nullptr,
    .inquire_remote_apic = default_inquire_remote_apic,
    .read = native_apic_mem_read,
    .write = native_apic_mem_write,
    .eoi_write = native_apic_mem_write,
    .icr_read = native_apic_icr_read,
    .icr_write = native_apic_icr_write,
    .wait_icr_idle = native_apic_wait_icr_idle,
    .safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
    .x86_32_early_logical_apicid = default_x86_32_early_logical_apicid,
    .x86_32_numa_cpu_node = nullptr,
};

// The drivers probing tries, in order; apic_noop is never probed. The end
// marker is the symbol just past the array, as a linker-collected list has.
struct apic *__apicdrivers[] = { &apic_bigsmp, &apic_default };
// The 8 is two 4-byte pointers. The assertion ties that literal to the array, so adding a driver
// stops the build until both numbers are changed.
asm(".globl __apicdrivers_end\n\t.set __apicdrivers_end, __apicdrivers + 8");
static_assert(sizeof(__apicdrivers) == 8);

// Points at a real driver from the start, so calls through it work before any probing has run.
struct apic *apic = &apic_default;
// Set once "apic=" has named a driver. From then on the probe, the bigsmp switch and the OEM
// checks leave the choice alone.
int cmdline_apic;
int def_to_bigsmp;

// Not start-up code: the tests choose drivers with it.
int parse_apic(char *arg)
{
    if (!arg)
        return -EINVAL;
    // Names must match exactly. If the option is given twice with driver names, the later one
    // wins.
    for (struct apic **drv = __apicdrivers; drv < __apicdrivers_end; drv++) {
        if (strcmp((*drv)->name, arg) == 0) {
            apic = *drv;
            cmdline_apic = 1;
            return 0;
        }
    }
    // Not a driver's name: perhaps a verbosity level, which the local APIC
    // code reads from the same option.
    return 0;
}
early_param("apic", parse_apic);

void generic_bigsmp_probe(void)
{
    // Once the switch is made, apic is no longer the default, so a second call returns here and
    // doesn't convert the ids again.
    if (cmdline_apic || apic != &apic_default || !probe_bigsmp())
        return;
    apic = &apic_bigsmp;
    // Known logical ids become the physical ones bigsmp addresses.
    int cpu;
    for_each_possible_cpu(cpu) {
        // BAD_APICID marks a CPU with no known logical id; it keeps that mark.
        if (early_per_cpu(x86_cpu_to_logical_apicid, cpu) == BAD_APICID)
            continue;
        early_per_cpu(x86_cpu_to_logical_apicid, cpu) = apic_bigsmp.x86_32_early_logical_apicid(cpu);
    }
    pr_info("Overriding APIC driver with %s\n", apic_bigsmp.name);
}

void __init generic_apic_probe(void)
{
    if (!cmdline_apic) {
        struct apic **drv;
        for (drv = __apicdrivers; drv < __apicdrivers_end; drv++) {
            // Called without a null check, unlike the OEM hooks: each driver in the list needs a
            // probe.
            if ((*drv)->probe()) {
                apic = *drv;
                break;
            }
        }
        // The cursor reaches the end only if no probe broke out of the loop.
        if (drv == __apicdrivers_end)
            panic("Didn't find an APIC driver");
    }
    pr_info("Using APIC driver %s\n", apic->name);
}

void __init default_setup_apic_routing(void)
{
    // The bound keeps an out-of-range boot id from indexing past the table; such an id counts as
    // version 0.
    int version = boot_cpu_physical_apicid < MAX_LOCAL_APIC
                      ? apic_version[boot_cpu_physical_apicid]
                      : 0;
    def_to_bigsmp = apic_detail::bigsmp_wanted(num_possible_cpus(), boot_cpu_data.x86_vendor,
                                               version, def_to_bigsmp);
    // Comes before the routing hook, so that the hook run below belongs to the driver finally
    // chosen.
    generic_bigsmp_probe();

    if (apic->setup_apic_routing)
        apic->setup_apic_routing();
    if (x86_platform.apic_post_init)
        x86_platform.apic_post_init();
}

}

namespace {

// Both tables' OEM checks: the first driver that claims the machine is
// used, unless "apic=" chose one.
template <typename Claims>
int __init claimed_by_oem(Claims claims)
{
    // Returns 1 for a claimed machine even when "apic=" keeps another driver in use, so the result
    // tells that the tables were recognised, not that apic changed.
    for (struct apic **drv = __apicdrivers; drv < __apicdrivers_end; drv++) {
        if (!claims(*drv))
            continue;
        if (!cmdline_apic) {
            apic = *drv;
            pr_info("Switched to APIC driver `%s'.\n", apic->name);
        }
        return 1;
    }
    return 0;
}

} // namespace

extern "C" {

int __init generic_mps_oem_check(struct mpc_table *mpc, char *oem, char *productid)
{
    return claimed_by_oem([&](struct apic *drv) {
        // A driver without the hook claims nothing.
        return drv->mps_oem_check && drv->mps_oem_check(mpc, oem, productid);
    });
}

int __init default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
    return claimed_by_oem([&](struct apic *drv) {
        return drv->acpi_madt_oem_check && drv->acpi_madt_oem_check(oem_id, oem_table_id);
    });
}

}

namespace apic_detail {

// A flat logical destination has eight bits, one per CPU, hence the limit of 8. With 16 possible
// CPUs, AMD gives 1, Intel gives 1 only for an xAPIC version, and other vendors keep the previous
// value.
int bigsmp_wanted(unsigned int possible_cpus, int vendor, int boot_apic_version, int previous)
{
    if (possible_cpus <= 8)
        return previous;
    switch (vendor) {
    case X86_VENDOR_INTEL:
        // May also turn an earlier 1 back into 0.
        return APIC_XAPIC(boot_apic_version) ? 1 : 0;
    case X86_VENDOR_AMD:
        return 1;
    default:
        return previous;
    }
}

} // namespace apic_detail
