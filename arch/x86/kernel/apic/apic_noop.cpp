// The driver used when there is no usable local APIC: every operation is
// harmless, register reads give 0 and sends go nowhere.
#include <tovra/kernel.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/cpumask.h>
#include <tovra/smp.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>

extern "C" {

// Fills a struct apic with hooks that touch no hardware, so that callers can go through the driver
// table without first asking whether a local APIC exists. The functions are static and are reached
// through the pointers in apic_noop. CPU 0 stands for the machine: the target mask, package id and
// APIC id all come out as 0, while the id checks still look at real bitmaps. Some optional hooks
// are nullptr, which callers must test for.
static void noop_init_apic_ldr(void) {}
static void noop_send_IPI_mask(const struct cpumask *cpumask, int vector) {}
static void noop_send_IPI_mask_allbutself(const struct cpumask *cpumask, int vector) {}
static void noop_send_IPI_allbutself(int vector) {}
static void noop_send_IPI_all(int vector) {}
static void noop_send_IPI_self(int vector) {}
static void noop_apic_wait_icr_idle(void) {}
static void noop_apic_icr_write(u32 low, u32 id) {}

// Nothing is sent, so the nonzero result reports failure; 0 would claim that a CPU had been
// started.
static int noop_wakeup_secondary_cpu(int apicid, unsigned long start_eip)
{
    return -1;
}

// Zero means no send is pending, so a caller polling for delivery sees an idle ICR at once.
static u32 noop_safe_apic_wait_icr_idle(void)
{
    return 0;
}

// A zero ICR has its delivery-status bit (bit 12) clear, in agreement with
// noop_safe_apic_wait_icr_idle.
static u64 noop_apic_icr_read(void)
{
    return 0;
}

static int noop_phys_pkg_id(int cpuid_apic, int index_msb)
{
    return 0;
}

static unsigned int noop_get_apic_id(unsigned long x)
{
    return 0;
}

static int noop_probe(void)
{
    // Chosen directly when the local APIC is refused, never by probing.
    return 0;
}

static int noop_apic_id_registered(void)
{
    // The kernel runs on the boot CPU alone, whose id is taken to be 0.
    return physid_isset(0, phys_cpu_present_map);
}

static const struct cpumask *noop_target_cpus(void)
{
    return cpumask_of(0);
}

// Tests the caller's map, not phys_cpu_present_map. first_free_apic_id counts upwards with it:
// with ids 0 and 1 set in the map it hands out 2.
static unsigned long noop_check_apicid_used(physid_mask_t *map, int apicid)
{
    return physid_isset(apicid, *map);
}

static unsigned long noop_check_apicid_present(int bit)
{
    return physid_isset(bit, phys_cpu_present_map);
}

static void noop_vector_allocation_domain(int cpu, struct cpumask *retmask,
                                          const struct cpumask *mask)
{
    if (cpu != 0)
        pr_warn("APIC: Vector allocated for non-BSP cpu\n");
    // The copy is made even after the warning, so retmask does not stay unset: cpu 2 warns and
    // gets the domain {2}. The mask argument has no influence.
    cpumask_copy(retmask, cpumask_of((unsigned int)cpu));
}

// Using this driver on a processor that has an APIC, which was not turned
// off on purpose, is a fault worth one report per operation.
static u32 noop_apic_read(u32 reg)
{
    WARN_ON_ONCE(cpu_has(&boot_cpu_data, X86_FEATURE_APIC) && !disable_apic);
    return 0;
}

// Also installed as eoi_write, so an EOI and an ordinary register write share this single report.
static void noop_apic_write(u32 reg, u32 v)
{
    WARN_ON_ONCE(cpu_has(&boot_cpu_data, X86_FEATURE_APIC) && !disable_apic);
}

static int noop_x86_32_early_logical_apicid(int cpu)
{
    return BAD_APICID;
}

// IO-APIC set-up copies irq_delivery_mode and irq_dest_mode from the current driver into route
// entries, so both fields count even though the local APIC hooks do nothing.
struct apic apic_noop = {
    .name = "noop",
    .probe = noop_probe,
    .acpi_madt_oem_check = nullptr,
    .apic_id_valid = default_apic_id_valid,
    .apic_id_registered = noop_apic_id_registered,
    .irq_delivery_mode = 1,      // lowest priority
    .irq_dest_mode = 1,
    .target_cpus = noop_target_cpus,
    .disable_esr = 0,
    .dest_logical = APIC_DEST_LOGICAL,
    .check_apicid_used = noop_check_apicid_used,
    .check_apicid_present = noop_check_apicid_present,
    .vector_allocation_domain = noop_vector_allocation_domain,
    .init_apic_ldr = noop_init_apic_ldr,
    .ioapic_phys_id_map = default_ioapic_phys_id_map,
    .setup_apic_routing = nullptr,
    .multi_timer_check = nullptr,
    .cpu_present_to_apicid = default_cpu_present_to_apicid,
    .apicid_to_cpu_present = physid_set_mask_of_physid,
    .setup_portio_remap = nullptr,
    .check_phys_apicid_present = default_check_phys_apicid_present,
    .enable_apic_mode = nullptr,
    .phys_pkg_id = noop_phys_pkg_id,
    .mps_oem_check = nullptr,
    .get_apic_id = noop_get_apic_id,
    .set_apic_id = nullptr,
    .apic_id_mask = 0x0F << 24,
    .cpu_mask_to_apicid_and = default_cpu_mask_to_apicid_and,
    .send_IPI_mask = noop_send_IPI_mask,
    .send_IPI_mask_allbutself = noop_send_IPI_mask_allbutself,
    .send_IPI_allbutself = noop_send_IPI_allbutself,
    .send_IPI_all = noop_send_IPI_all,
    .send_IPI_self = noop_send_IPI_self,
    .wakeup_secondary_cpu = noop_wakeup_secondary_cpu,
    .trampoline_phys_low = TRAMPOLINE_PHYS_LOW,
    .trampoline_phys_high = TRAMPOLINE_PHYS_HIGH,
    .wait_for_init_deassert = nullptr,
    .smp_callin_clear_local_apic = nullptr,
    .inquire_remote_apic = nullptr,
    .read = noop_apic_read,
    .write = noop_apic_write,
    .eoi_write = noop_apic_write,
    .icr_read = noop_apic_icr_read,
    .icr_write = noop_apic_icr_write,
    .wait_icr_idle = noop_apic_wait_icr_idle,
    .safe_wait_icr_idle = noop_safe_apic_wait_icr_idle,
    .x86_32_early_logical_apicid = noop_x86_32_early_logical_apicid,
    .x86_32_numa_cpu_node = nullptr,
};

}
