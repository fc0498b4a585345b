// The driver for machines with more CPUs than the flat logical mode holds:
// physical destinations, one CPU at a time, fixed delivery.
#include <tovra/dmi.h>
#include <tovra/kernel.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/io_apic.h>
#include <x86/setup_percpu.h>
#include "apic_internal.h"

extern "C" {

// Addresses CPUs by physical APIC id, so a mask of several CPUs goes out as a run of separate
// messages. probe_bigsmp decides whether the driver is wanted and keeps the answer in dmi_bigsmp,
// which nothing here clears again. Id lookups read the per-CPU tables x86_cpu_to_apicid and
// x86_bios_cpu_apicid, which must be filled before those hooks run. Register and ICR access goes
// to the native_ helpers.
int dmi_bigsmp;

static unsigned int bigsmp_get_apic_id(unsigned long x)
{
    // The id sits in bits 24-31, the same bits as apic_id_mask: 0x13000000 gives 0x13.
    return (x >> 24) & 0xff;
}

static int bigsmp_apic_id_registered(void)
{
    return 1;
}

// No id counts as taken, so io_apic_get_unique_id leaves an IO-APIC the id it asked for if that is
// below the broadcast id.
static unsigned long bigsmp_check_apicid_used(physid_mask_t *map, int apicid)
{
    return 0;
}

static unsigned long bigsmp_check_apicid_present(int bit)
{
    return 1;
}

static int bigsmp_early_logical_apicid(int cpu)
{
    // The CPU's physical id doubles as its logical id.
    return early_per_cpu(x86_cpu_to_apicid, cpu);
}

static unsigned long calculate_ldr(int cpu)
{
    // This reads the LDR of the executing CPU, so cpu must be the caller's own. Bits outside the
    // id field are kept: an old id of 1 and a new one of 5 turn 0x01000000 into 0x05000000.
    unsigned long val = apic_read(APIC_LDR) & ~APIC_LDR_MASK;
    return val | SET_APIC_LOGICAL_ID(per_cpu(x86_bios_cpu_apicid, cpu));
}

static void bigsmp_init_apic_ldr(void)
{
    int cpu = smp_processor_id();
    // The DFR selects the model by which the LDR is matched, so it is set first.
    apic_write(APIC_DFR, APIC_DFR_FLAT);
    apic_write(APIC_LDR, (u32)calculate_ldr(cpu));
}

static void bigsmp_setup_apic_routing(void)
{
    pr_info("Enabling APIC mode:  Physflat.  Using %d I/O APICs\n", nr_ioapics);
}

static int bigsmp_cpu_present_to_apicid(int mps_cpu)
{
    // The range check keeps per_cpu from indexing past the per-CPU areas: with nr_cpu_ids 8, CPU 7
    // is looked up, while 8 and -1 give BAD_APICID.
    if (mps_cpu >= 0 && mps_cpu < (int)nr_cpu_ids)
        return (int)per_cpu(x86_bios_cpu_apicid, mps_cpu);
    return BAD_APICID;
}

static void bigsmp_ioapic_phys_id_map(physid_mask_t *phys_map, physid_mask_t *retmap)
{
    // IO-APIC ids stay clear of the ids 0-7.
    physids_clear(*retmap);
    // Sets bits 0 to 7 whatever phys_map holds. The clear before it is needed because a caller may
    // pass an uninitialised map from its stack.
    retmap->mask[0] = 0xff;
}

static int bigsmp_check_phys_apicid_present(int phys_apicid)
{
    return 1;
}

static int bigsmp_phys_pkg_id(int cpuid_apic, int index_msb)
{
    // With index_msb 4, ids 0x10 to 0x1f all give package 1.
    return cpuid_apic >> index_msb;
}

static void bigsmp_send_IPI_mask(const struct cpumask *mask, int vector)
{
    default_send_IPI_mask_sequence_phys(mask, vector);
}

static void bigsmp_send_IPI_allbutself(int vector)
{
    default_send_IPI_mask_allbutself_phys(cpu_online_mask, vector);
}

static void bigsmp_send_IPI_all(int vector)
{
    // The sender is included if it is online, which the all-CPU backtrace relies on to get its own
    // NMI.
    bigsmp_send_IPI_mask(cpu_online_mask, vector);
}

static int hp_ht_bigsmp(const struct dmi_system_id *d)
{
    pr_notice("%s detected: force use of apic=bigsmp\n", d->ident);
    dmi_bigsmp = 1;
    // Zero lets dmi_check_system go on to the remaining entries.
    return 0;
}

// Both strings of an entry must occur in the firmware's fields, as substrings. The empty entry
// ends the scan, and extern is needed because a const object in C++ otherwise has internal
// linkage.
extern const struct dmi_system_id bigsmp_dmi_table[] = {
    { hp_ht_bigsmp, "HP ProLiant DL760 G2",
      { DMI_MATCH(DMI_BIOS_VENDOR, "HP"), DMI_MATCH(DMI_BIOS_VERSION, "P44-") } },
    { hp_ht_bigsmp, "HP ProLiant DL740",
      { DMI_MATCH(DMI_BIOS_VENDOR, "HP"), DMI_MATCH(DMI_BIOS_VERSION, "P47-") } },
    {},
};

int probe_bigsmp(void)
{
    // A preset def_to_bigsmp makes the DMI scan unnecessary.
    if (def_to_bigsmp) {
        dmi_bigsmp = 1;
    } else {
        dmi_check_system(bigsmp_dmi_table);
    }
    return dmi_bigsmp;
}

// The u suffix in apic_id_mask matters: 0xFF << 24 does not fit a signed int, unlike the 0x0F <<
// 24 of apic_noop.
struct apic apic_bigsmp = {
    .name = "bigsmp",
    .probe = probe_bigsmp,
    .acpi_madt_oem_check = nullptr,
    .apic_id_valid = default_apic_id_valid,
    .apic_id_registered = bigsmp_apic_id_registered,
    .irq_delivery_mode = 0,      // fixed
    .irq_dest_mode = 0,
    .target_cpus = default_target_cpus,
    .disable_esr = 1,
    .dest_logical = 0,
    .check_apicid_used = bigsmp_check_apicid_used,
    .check_apicid_present = bigsmp_check_apicid_present,
    .vector_allocation_domain = default_vector_allocation_domain,
    .init_apic_ldr = bigsmp_init_apic_ldr,
    .ioapic_phys_id_map = bigsmp_ioapic_phys_id_map,
    .setup_apic_routing = bigsmp_setup_apic_routing,
    .multi_timer_check = nullptr,
    .cpu_present_to_apicid = bigsmp_cpu_present_to_apicid,
    .apicid_to_cpu_present = physid_set_mask_of_physid,
    .setup_portio_remap = nullptr,
    .check_phys_apicid_present = bigsmp_check_phys_apicid_present,
    .enable_apic_mode = nullptr,
    .phys_pkg_id = bigsmp_phys_pkg_id,
    .mps_oem_check = nullptr,
    .get_apic_id = bigsmp_get_apic_id,
    .set_apic_id = nullptr,
    .apic_id_mask = 0xFFu << 24,
    .cpu_mask_to_apicid_and = default_cpu_mask_to_apicid_and,
    .send_IPI_mask = bigsmp_send_IPI_mask,
    .send_IPI_mask_allbutself = nullptr,
    .send_IPI_allbutself = bigsmp_send_IPI_allbutself,
    .send_IPI_all = bigsmp_send_IPI_all,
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
    .x86_32_early_logical_apicid = bigsmp_early_logical_apicid,
    .x86_32_numa_cpu_node = nullptr,
};

}
