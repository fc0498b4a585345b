// The architecture's side of ACPI: the switches and options, the early table
// mapper, the start-up walk of the MADT (local APICs, IO-APICs, interrupt
// source overrides, NMI wiring), the FADT, HPET and boot-flag tables, and
// the mapping of global system interrupts (GSIs) to interrupt numbers.
//
// Start-up parsing runs on the boot CPU before any other CPU starts: no
// locks. Everything read from a table is bounds-checked first, since a broken
// table must end in a fall-back (the MP table, the 8259), never in a fault.
#include "boot_internal.h"
#include <acpi/acpi.h>
#include <acpi/processor.h>
#include <tovra/dmi.h>
#include <tovra/cpumask.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <x86/apic.h>
#include <x86/io_apic.h>
#include <x86/mpspec.h>
#include <x86/cpufeature.h>
#include <x86/processor.h>
#include <x86/setup_percpu.h>
#include <x86/e820.h>
#include <x86/io.h>
#include <tovra/pci.h>
#include <x86/pci_x86.h>
#include <x86/hpet.h>
#include <x86/page.h>
#include <x86/pgtable_32.h>
#include <x86/fixmap.h>
#include <x86/pgtable.h>
#include <tovra/mm.h>
#include <tovra/irqnr.h>

// The ISA bus in the interrupt-source records.
#define MP_ISA_BUS 0
// The FADT revision that brought the 64-bit register blocks.
#define FADT2_REVISION_ID 3

// An entry of type T that lies inside the table and is long enough, printed;
// null for a malformed one.
template <typename T>
static T *madt_entry(struct acpi_subtable_header *header, unsigned long end)
{
    auto *p = (T *)header;
    if (bad_madt_entry(p, end))
        return nullptr;
    acpi_table_print_madt_entry(header);
    return p;
}

// Both kinds of local-APIC NMI entry: only the wiring is checked.
template <typename T>
static int parse_lapic_nmi_entry(struct acpi_subtable_header *header, unsigned long end)
{
    auto *p = madt_entry<T>(header, end);
    if (!p)
        return -EINVAL;
    if (p->lint != 1)
        pr_warn("ACPI: NMI not connected to LINT 1!\n");
    return 0;
}

namespace acpi_glue {
u16 fadt_sci;
bool sci_routed;
}  // namespace acpi_glue

extern "C" {

int acpi_disabled;
int acpi_pci_disabled;
int acpi_noirq;
int acpi_force;
int acpi_strict;
int acpi_disable_cmcff;
int acpi_lapic;
int acpi_ioapic;
int acpi_skip_timer_override;
int acpi_use_timer_override;
int acpi_fix_pin2_polarity;

enum acpi_irq_model_id acpi_irq_model = ACPI_IRQ_MODEL_PIC;
static int acpi_register_gsi_pic(struct device *dev, u32 gsi, int trigger, int polarity);
int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger, int polarity) =
    acpi_register_gsi_pic;

u32 isa_irq_to_gsi[16] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };

u64 acpi_lapic_addr = ACPI_DEFAULT_LAPIC_ADDR;
int acpi_sci_flags;
u32 acpi_sci_override_gsi;
u32 pmtmr_ioport;
int sbf_port = -1;
struct resource *hpet_res;

void disable_acpi(void)
{
    acpi_disabled = 1;
    acpi_pci_disabled = 1;
    acpi_noirq = 1;
}

// Tables outside the direct map (QEMU's sit in reserved memory at the top
// of RAM) are reached through windows of the boot-time fixmap; window 0 is
// copy_from_phys's. Used at start-up and by tests, on one CPU.
static constexpr unsigned int ACPI_FIRST_WINDOW = 1;
static unsigned long acpi_window_pages[FIX_BTMAPS_SLOTS];

static unsigned long acpi_window_base(unsigned int w)
{
    return __fix_to_virt(FIX_BTMAP_BEGIN - w * NR_FIX_BTMAPS);
}

void *__acpi_map_table(unsigned long phys, unsigned long size)
{
    if (!phys || !size)
        return nullptr;
    u64 end = (u64)phys + size;
    if (end > (1ULL << 32))
        return nullptr;
    if (pfn_range_is_mapped(PFN_DOWN(phys), PFN_UP(end)))
        return __va(phys);
    unsigned long offset = phys & ~PAGE_MASK;
    unsigned long pages = PFN_UP(offset + size);
    if (pages > NR_FIX_BTMAPS)
        return nullptr;
    for (unsigned int w = ACPI_FIRST_WINDOW; w < FIX_BTMAPS_SLOTS; w++) {
        if (acpi_window_pages[w])
            continue;
        for (unsigned long i = 0; i < pages; i++)
            __set_fixmap((enum fixed_addresses)(FIX_BTMAP_BEGIN - w * NR_FIX_BTMAPS - i),
                         (phys & PAGE_MASK) + i * PAGE_SIZE, PAGE_KERNEL_RO);
        acpi_window_pages[w] = pages;
        return (void *)(acpi_window_base(w) + offset);
    }
    return nullptr;
}

unsigned int acpi_early_windows_in_use(void)
{
    unsigned int n = 0;
    for (unsigned int w = ACPI_FIRST_WINDOW; w < FIX_BTMAPS_SLOTS; w++)
        n += acpi_window_pages[w] != 0;
    return n;
}

void __acpi_unmap_table(void *map, unsigned long size)
{
    unsigned long v = (unsigned long)map;
    for (unsigned int w = ACPI_FIRST_WINDOW; w < FIX_BTMAPS_SLOTS; w++) {
        unsigned long base = acpi_window_base(w);
        if (!acpi_window_pages[w] || v < base || v >= base + acpi_window_pages[w] * PAGE_SIZE)
            continue;
        for (unsigned long i = 0; i < acpi_window_pages[w]; i++)
            __native_set_fixmap((enum fixed_addresses)(FIX_BTMAP_BEGIN - w * NR_FIX_BTMAPS - i),
                                __pte(0));
        acpi_window_pages[w] = 0;
        return;
    }
}

// ---------------------------------------------------------------------------
// MADT: local APICs


static int __init acpi_parse_madt(struct acpi_table_header *table)
{
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_APIC))
        return -EINVAL;
    if (!table) {
        pr_warn("ACPI: Unable to map MADT\n");
        return -ENODEV;
    }
    auto *madt = (struct acpi_table_madt *)table;
    if (madt->address) {
        acpi_lapic_addr = (u64)madt->address;
        printk(KERN_DEBUG "ACPI: Local APIC address 0x%08x\n", madt->address);
    }
    default_acpi_madt_oem_check(madt->header.oem_id, madt->header.oem_table_id);
    return 0;
}

// Processors the MADT registered: once there are some, the MP table must
// not list them a second time even if the MADT turns out broken.
static unsigned int madt_processors;

// The CPU number an enabled entry got, or a negative errno.
static int acpi_register_lapic(int id, u8 enabled)
{
    if (id >= MAX_LOCAL_APIC) {
        pr_info("ACPI: skipped apicid that is too big\n");
        return -EINVAL;
    }
    // A disabled entry still counts towards the possible CPUs.
    if (!enabled) {
        ++disabled_cpus;
        return -EINVAL;
    }
    int ver = 0;
    if ((int)boot_cpu_physical_apicid != -1)
        ver = apic_version[boot_cpu_physical_apicid];
    int cpu = generic_processor_info(id, ver);
    madt_processors++;
    return cpu;
}

int acpi_parse_lapic(struct acpi_subtable_header *header, const unsigned long end)
{
    auto *p = madt_entry<struct acpi_madt_local_apic>(header, end);
    if (!p)
        return -EINVAL;
    acpi_register_lapic(p->id, p->lapic_flags & ACPI_MADT_ENABLED);
    return 0;
}

int acpi_parse_x2apic(struct acpi_subtable_header *header, const unsigned long end)
{
    auto *p = madt_entry<struct acpi_madt_local_x2apic>(header, end);
    if (!p)
        return -EINVAL;
    // This kernel runs its local APICs in xAPIC mode only.
    pr_info("ACPI: x2apic entry ignored\n");
    return 0;
}

int acpi_parse_sapic(struct acpi_subtable_header *header, const unsigned long end)
{
    auto *p = madt_entry<struct acpi_madt_local_sapic>(header, end);
    if (!p)
        return -EINVAL;
    acpi_register_lapic((p->id << 8) | p->eid, p->lapic_flags & ACPI_MADT_ENABLED);
    return 0;
}

static int __init acpi_parse_lapic_addr_ovr(struct acpi_subtable_header *header,
                                            const unsigned long end)
{
    auto *p = madt_entry<struct acpi_madt_local_apic_override>(header, end);
    if (!p)
        return -EINVAL;
    acpi_lapic_addr = p->address;
    return 0;
}

static int __init acpi_parse_x2apic_nmi(struct acpi_subtable_header *header,
                                        const unsigned long end)
{
    return parse_lapic_nmi_entry<struct acpi_madt_local_x2apic_nmi>(header, end);
}

static int __init acpi_parse_lapic_nmi(struct acpi_subtable_header *header,
                                       const unsigned long end)
{
    return parse_lapic_nmi_entry<struct acpi_madt_local_apic_nmi>(header, end);
}

// The address overrides first: the address is registered whether or not
// one was found. Returns a negative error, else 0 (the walk counts nothing
// without a limit).
static int __init acpi_parse_lapic_address(void)
{
    int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE,
                                      acpi_parse_lapic_addr_ovr, 0);
    if (count < 0) {
        pr_err("ACPI: Error parsing LAPIC address override entry\n");
        return count;
    }
    register_lapic_address((unsigned long)acpi_lapic_addr);
    return count;
}

static int __init acpi_parse_madt_lapic_entries(void)
{
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_APIC))
        return -ENODEV;
    if (int err = acpi_parse_lapic_address(); err < 0)
        return err;

    int x2count = 0;
    int count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_SAPIC, acpi_parse_sapic, MAX_LOCAL_APIC);
    if (!count) {
        x2count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC, acpi_parse_x2apic,
                                        MAX_LOCAL_APIC);
        count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC, acpi_parse_lapic, MAX_LOCAL_APIC);
    }
    if (!count && !x2count) {
        pr_err("ACPI: No LAPIC entries present\n");
        return -ENODEV;
    }
    if (count < 0 || x2count < 0) {
        pr_err("ACPI: Error parsing LAPIC entry\n");
        return count < 0 ? count : x2count;
    }

    x2count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_X2APIC_NMI, acpi_parse_x2apic_nmi, 0);
    count = acpi_table_parse_madt(ACPI_MADT_TYPE_LOCAL_APIC_NMI, acpi_parse_lapic_nmi, 0);
    if (count < 0 || x2count < 0) {
        pr_err("ACPI: Error parsing LAPIC NMI entry\n");
        return count < 0 ? count : x2count;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// MADT: IO-APICs and the legacy interrupts

void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
    int ioapic = mp_find_ioapic(gsi);
    if (ioapic < 0)
        return;
    int pin = mp_find_ioapic_pin(ioapic, gsi);
    if (pin < 0)
        return;
    // The timer is edge-triggered whatever the firmware claims.
    if (bus_irq == 0 && trigger == 3)
        trigger = 1;
    struct mpc_intsrc mp_irq = {
        .type = MP_INTSRC,
        .irqtype = mp_INT,
        .irqflag = (u16)((trigger << 2) | polarity),
        .srcbus = MP_ISA_BUS,
        .srcbusirq = bus_irq,
        .dstapic = (u8)mpc_ioapic_id(ioapic),
        .dstirq = (u8)pin,
    };
    mp_save_irq(&mp_irq);
    // Sources past the ISA interrupts are routed but have no table slot.
    if (bus_irq < ARRAY_SIZE(isa_irq_to_gsi))
        isa_irq_to_gsi[bus_irq] = gsi;
    else
        pr_warn("ACPI: Override of IRQ %u beyond the ISA interrupts: routed to GSI %u, "
                "not mapped\n", bus_irq, gsi);
}

void acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi)
{
    // Without a word from the firmware the SCI is level-triggered, active low.
    if (trigger == 0)
        trigger = 3;
    if (polarity == 0)
        polarity = 3;
    // The command line overrides the table.
    if (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK)
        trigger = (acpi_sci_flags & ACPI_MADT_TRIGGER_MASK) >> 2;
    if (acpi_sci_flags & ACPI_MADT_POLARITY_MASK)
        polarity = acpi_sci_flags & ACPI_MADT_POLARITY_MASK;
    mp_override_legacy_irq(bus_irq, (u8)polarity, (u8)trigger, gsi);
    acpi_sci_override_gsi = gsi;
    acpi_glue::sci_routed = true;
}

static int __init acpi_parse_ioapic(struct acpi_subtable_header *header, const unsigned long end)
{
    auto *p = madt_entry<struct acpi_madt_io_apic>(header, end);
    if (!p)
        return -EINVAL;
    mp_register_ioapic(p->id, p->address, p->global_irq_base);
    return 0;
}

int acpi_parse_int_src_ovr(struct acpi_subtable_header *header, const unsigned long end)
{
    auto *p = madt_entry<struct acpi_madt_interrupt_override>(header, end);
    if (!p)
        return -EINVAL;
    u16 polarity = p->inti_flags & ACPI_MADT_POLARITY_MASK;
    u16 trigger = (p->inti_flags & ACPI_MADT_TRIGGER_MASK) >> 2;
    if (p->source_irq == acpi_glue::fadt_sci) {
        acpi_sci_ioapic_setup(p->source_irq, polarity, trigger, p->global_irq);
        return 0;
    }
    if (p->source_irq == 0) {
        if (acpi_skip_timer_override) {
            pr_warn("ACPI: BIOS IRQ0 override ignored.\n");
            return 0;
        }
        // The table stays as the firmware wrote it; only the copy changes.
        if (p->global_irq == 2 && acpi_fix_pin2_polarity && polarity) {
            polarity = 0;
            pr_warn("ACPI: BIOS IRQ0 pin2 override: forcing polarity to high active.\n");
        }
    }
    mp_override_legacy_irq(p->source_irq, (u8)polarity, (u8)trigger, p->global_irq);
    return 0;
}

static int __init acpi_parse_nmi_src(struct acpi_subtable_header *header, const unsigned long end)
{
    auto *p = madt_entry<struct acpi_madt_nmi_source>(header, end);
    if (!p)
        return -EINVAL;
    // Nothing to program: NMI sources are only reported.
    return 0;
}

void mp_config_acpi_legacy_irqs(void)
{
    set_bit(MP_ISA_BUS, mp_bus_not_pci);
    printk(KERN_DEBUG "Bus #%d is ISA\n", MP_ISA_BUS);

    // The identity routes on the IO-APIC that takes GSI 0, for the ISA
    // interrupts no override has routed.
    int ioapic = mp_find_ioapic(0);
    if (ioapic < 0)
        return;
    int dstapic = mpc_ioapic_id(ioapic);
    for (int i = 0; i < (int)ARRAY_SIZE(isa_irq_to_gsi); i++) {
        bool used = false;
        for (int idx = 0; idx < mp_irq_entries && !used; idx++) {
            const struct mpc_intsrc *irq = &mp_irqs[idx];
            used = (irq->srcbus == MP_ISA_BUS && irq->srcbusirq == i) ||
                   (irq->dstapic == dstapic && irq->dstirq == i);
        }
        if (used) {
            printk(KERN_DEBUG "ACPI: IRQ%d used by override.\n", i);
            continue;
        }
        int pin = mp_find_ioapic_pin(ioapic, (u32)i);
        if (pin < 0)
            continue;
        struct mpc_intsrc mp_irq = {
            .type = MP_INTSRC,
            .irqtype = mp_INT,
            .irqflag = 0,
            .srcbus = MP_ISA_BUS,
            .srcbusirq = (u8)i,
            .dstapic = (u8)dstapic,
            .dstirq = (u8)pin,
        };
        mp_save_irq(&mp_irq);
    }
}

static int acpi_register_gsi_ioapic(struct device *dev, u32 gsi, int trigger, int polarity)
{
    return mp_register_gsi(dev, gsi, trigger, polarity);
}

static void __init acpi_set_irq_model_ioapic(void)
{
    acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;
    __acpi_register_gsi = acpi_register_gsi_ioapic;
    acpi_ioapic = 1;
}

static int __init acpi_parse_madt_ioapic_entries(void)
{
    if (acpi_disabled || acpi_noirq)
        return -ENODEV;
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_APIC))
        return -ENODEV;
    if (skip_ioapic_setup) {
        pr_info("ACPI: Skipping IOAPIC probe due to 'noapic' option.\n");
        return -ENODEV;
    }

    int count = acpi_table_parse_madt(ACPI_MADT_TYPE_IO_APIC, acpi_parse_ioapic, MAX_IO_APICS);
    if (!count) {
        pr_err("ACPI: No IOAPIC entries present\n");
        return -ENODEV;
    }
    if (count < 0) {
        pr_err("ACPI: Error parsing IOAPIC entry\n");
        return count;
    }

    count = acpi_table_parse_madt(ACPI_MADT_TYPE_INTERRUPT_OVERRIDE, acpi_parse_int_src_ovr,
                                  nr_irqs);
    if (count < 0) {
        pr_err("ACPI: Error parsing interrupt source overrides entry\n");
        return count;
    }
    // No override named the SCI: it gets the routing one would have given.
    if (!acpi_glue::sci_routed && acpi_glue::fadt_sci)
        acpi_sci_ioapic_setup((u8)acpi_glue::fadt_sci, 0, 0, acpi_glue::fadt_sci);

    mp_config_acpi_legacy_irqs();

    count = acpi_table_parse_madt(ACPI_MADT_TYPE_NMI_SOURCE, acpi_parse_nmi_src, nr_irqs);
    if (count < 0) {
        pr_err("ACPI: Error parsing NMI SRC entry\n");
        return count;
    }
    return 0;
}

static void __init acpi_process_madt(void)
{
    if (!acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt)) {
        int error = acpi_parse_madt_lapic_entries();
        if (!error) {
            acpi_lapic = 1;
            error = acpi_parse_madt_ioapic_entries();
            if (!error) {
                acpi_set_irq_model_ioapic();
                smp_found_config = 1;
            }
        }
        if (error == -EINVAL) {
            pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
            disable_acpi();
            // Broken before it listed any processor: the MP table lists them.
            if (!madt_processors)
                acpi_lapic = 0;
        }
    } else if (smp_found_config) {
        // Processors from the MP table but interrupts from ACPI would
        // disagree: without an MADT neither table is trusted for routing.
        pr_warn("ACPI: No APIC-table, disabling MPS\n");
        smp_found_config = 0;
    }

    if (acpi_lapic && acpi_ioapic)
        pr_info("Using ACPI (MADT) for SMP configuration information\n");
    else if (acpi_lapic)
        pr_info("Using ACPI for processor (LAPIC) configuration information\n");
}

static void __init early_acpi_process_madt(void)
{
    if (!cpu_has(&boot_cpu_data, X86_FEATURE_APIC))
        return;
    if (acpi_table_parse(ACPI_SIG_MADT, acpi_parse_madt))
        return;
    int error = acpi_parse_lapic_address();
    if (!error) {
        acpi_lapic = 1;
        smp_found_config = 1;
    }
    if (error == -EINVAL) {
        pr_err("ACPI: Invalid BIOS MADT, disabling ACPI\n");
        disable_acpi();
    }
}

// ---------------------------------------------------------------------------
// GSIs

// The interrupt number of a GSI: the ISA interrupt routed to it, else the
// GSI itself, except that a low GSI no ISA interrupt uses moves above all
// IO-APIC inputs so that it cannot collide with an ISA number.
static unsigned int gsi_to_irq(u32 gsi)
{
    for (unsigned int i = 0; i < ARRAY_SIZE(isa_irq_to_gsi); i++)
        if (isa_irq_to_gsi[i] == gsi)
            return i;
    if (gsi >= ARRAY_SIZE(isa_irq_to_gsi))
        return gsi;
    return gsi_top + gsi;
}

int mp_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity)
{
    if (acpi_irq_model != ACPI_IRQ_MODEL_IOAPIC)
        return (int)gsi;
    // The SCI was routed while the MADT was walked.
    if (acpi_glue::sci_routed && acpi_sci_override_gsi == gsi)
        return (int)gsi;

    int ioapic = mp_find_ioapic(gsi);
    if (ioapic < 0) {
        pr_warn("No IOAPIC for GSI %u\n", gsi);
        return (int)gsi;
    }
    int pin = mp_find_ioapic_pin(ioapic, gsi);
    if (pin < 0)
        return (int)gsi;
    if (pin > MP_MAX_IOAPIC_PIN) {
        pr_err("Invalid reference to IOAPIC pin %d-%d\n", mpc_ioapic_id(ioapic), pin);
        return (int)gsi;
    }
    // With "update_mptable" the rewritten MP table carries the PCI routes
    // the MADT's IO-APICs got.
    if (enable_update_mptable && acpi_ioapic && dev && dev_is_pci(dev)) {
        struct pci_dev *pdev = to_pci_dev(dev);
        struct mpc_intsrc mp_irq = {
            .type = MP_INTSRC,
            .irqtype = mp_INT,
            .irqflag = (u16)((trigger == ACPI_EDGE_SENSITIVE ? 4 : 12) |
                             (polarity == ACPI_ACTIVE_HIGH ? 1 : 3)),
            .srcbus = pdev->bus->number,
            .srcbusirq = (u8)((PCI_SLOT(pdev->devfn) << 2) | ((pdev->pin - 1) & 3)),
            .dstapic = (u8)mpc_ioapic_id(ioapic),
            .dstirq = (u8)pin,
        };
        mp_save_irq(&mp_irq);
    }
    struct io_apic_irq_attr attr = {
        .ioapic = ioapic,
        .ioapic_pin = pin,
        .trigger = trigger == ACPI_EDGE_SENSITIVE ? 0 : 1,
        .polarity = polarity == ACPI_ACTIVE_HIGH ? 0 : 1,
    };
    if (io_apic_set_pci_routing(dev, (int)gsi_to_irq(gsi), &attr) < 0)
        return INT_MIN;
    return (int)gsi;
}

static int acpi_register_gsi_pic(struct device *, u32 gsi, int trigger, int)
{
    if (trigger == ACPI_LEVEL_SENSITIVE)
        eisa_set_level_irq(gsi);
    return (int)gsi;
}

int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity)
{
    int plat_gsi = __acpi_register_gsi(dev, gsi, trigger, polarity);
    if (plat_gsi < 0)
        return plat_gsi;
    return (int)gsi_to_irq((u32)plat_gsi);
}

void acpi_unregister_gsi(u32)
{
}

int acpi_gsi_to_irq(u32 gsi, unsigned int *irq)
{
    *irq = gsi_to_irq(gsi);
    if (acpi_irq_model == ACPI_IRQ_MODEL_IOAPIC)
        setup_IO_APIC_irq_extra(gsi);
    return 0;
}

int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi)
{
    if (isa_irq >= ARRAY_SIZE(isa_irq_to_gsi))
        return -1;
    *gsi = isa_irq_to_gsi[isa_irq];
    return 0;
}

// IO-APICs do not come and go on this platform.
int acpi_register_ioapic(acpi_handle, u64, u32)
{
    return -EINVAL;
}

int acpi_unregister_ioapic(acpi_handle, u32)
{
    return -EINVAL;
}

// The SCI's trigger mode in the 8259's edge/level control registers, for
// the PIC model. Unless ACPI interrupt routing is off, the other lines
// start from edge: ACPI sets every level line again as it routes them.
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger)
{
    if (irq >= ARRAY_SIZE(isa_irq_to_gsi))
        return;
    unsigned int mask = 1u << irq;
    unsigned int old = inb(0x4d0) | (inb(0x4d1) << 8);
    unsigned int new_ = acpi_noirq ? old : 0;
    switch (trigger) {
    case 1:
        new_ &= ~mask;
        break;
    case 3:
        new_ |= mask;
        break;
    }
    if (old == new_)
        return;
    pr_warn("ACPI: setting ELCR to %04x (from %04x)\n", new_, old);
    outb(new_ & 0xff, 0x4d0);
    outb(new_ >> 8, 0x4d1);
}

// Processor hot-add: the new local APIC takes a free possible CPU number.
// Callers hold the CPU-map and hotplug locks.
int acpi_map_lsapic(acpi_handle handle, int physid, int *pcpu)
{
    int cpu = acpi_register_lapic(physid, ACPI_MADT_ENABLED);
    if (cpu < 0) {
        pr_info("ACPI: Unable to map lapic to logical cpu number\n");
        return cpu;
    }
    acpi_processor_set_pdc(handle);
    *pcpu = cpu;
    return 0;
}
EXPORT_SYMBOL(acpi_map_lsapic);

int acpi_unmap_lsapic(int cpu)
{
    per_cpu(x86_cpu_to_apicid, cpu) = 0xffff;
    set_cpu_present((unsigned int)cpu, false);
    num_processors--;
    return 0;
}
EXPORT_SYMBOL(acpi_unmap_lsapic);

// ---------------------------------------------------------------------------
// The FACS global lock: bit 0 pending, bit 1 owned. The firmware updates the
// same word, so both loops work on it with compare-and-exchange only.

int __acpi_acquire_global_lock(unsigned int *lock)
{
    unsigned int old, new_;
    do {
        old = READ_ONCE(*lock);
        new_ = ((old & ~3u) + 2) + ((old >> 1) & 1);
    } while (cmpxchg(lock, old, new_) != old);
    // Only the two lock bits decide: reserved bits the firmware left set
    // must not make a free lock look taken.
    return (new_ & 3) < 3 ? -1 : 0;
}

int __acpi_release_global_lock(unsigned int *lock)
{
    unsigned int old, new_;
    do {
        old = READ_ONCE(*lock);
        new_ = old & ~3u;
    } while (cmpxchg(lock, old, new_) != old);
    return old & 1;
}

// ---------------------------------------------------------------------------
// FADT, HPET and boot-flag tables

int acpi_parse_fadt(struct acpi_table_header *table)
{
    if (!table)
        return -ENODEV;
    // Older revisions are shorter: what the table lacks reads as zero.
    struct acpi_table_fadt fadt;
    memset(&fadt, 0, sizeof(fadt));
    memcpy(&fadt, table, min_t(u32, table->length, sizeof(fadt)));
    acpi_glue::fadt_sci = fadt.sci_interrupt;

    // An extended block with no address (or cut off) is absent: the 32-bit
    // block serves, as it does for the older revisions.
    if (fadt.header.revision >= FADT2_REVISION_ID && fadt.xpm_timer_block.address) {
        if (fadt.xpm_timer_block.space_id != ACPI_ADR_SPACE_SYSTEM_IO)
            return 0;
        pmtmr_ioport = (u32)fadt.xpm_timer_block.address;
    } else {
        pmtmr_ioport = fadt.pm_timer_block;
    }
    if (pmtmr_ioport)
        pr_info("ACPI: PM-Timer IO Port: %#x\n", pmtmr_ioport);
    return 0;
}

static struct resource hpet_resource;
static char hpet_resource_name[sizeof("HPET 255")];

static int __init acpi_parse_hpet(struct acpi_table_header *table)
{
    if (!table) {
        pr_warn("ACPI: Unable to map HPET\n");
        return -ENODEV;
    }
    auto *hpet_tbl = (struct acpi_table_hpet *)table;
    if (table->length < sizeof(*hpet_tbl)) {
        pr_warn("ACPI: HPET table of %u bytes is too short\n", table->length);
        return -ENODEV;
    }
    if (hpet_tbl->address.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY) {
        pr_warn("ACPI: HPET timers must be located in memory.\n");
        return -1;
    }
    u64 base = hpet_tbl->address.address;
    hpet_blockid = hpet_tbl->sequence;
    // A block above 4 GiB cannot be mapped here: as good as none.
    if (!base || base >> 32) {
        pr_warn("ACPI: HPET id: %#x base: %#llx is invalid\n", hpet_tbl->id,
                (unsigned long long)base);
        return 0;
    }
    hpet_address = (unsigned long)base;
    pr_info("ACPI: HPET id: %#x base: %#lx\n", hpet_tbl->id, hpet_address);

    snprintf(hpet_resource_name, sizeof(hpet_resource_name), "HPET %u", hpet_tbl->sequence);
    hpet_resource.name = hpet_resource_name;
    hpet_resource.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    hpet_resource.start = hpet_address;
    hpet_resource.end = hpet_address + 1023;
    hpet_res = &hpet_resource;
    return 0;
}

// The resource tree takes the HPET's window once it is complete.
static int __init hpet_insert_resource(void)
{
    if (!hpet_res)
        return 1;
    return insert_resource(&iomem_resource, hpet_res);
}
late_initcall(hpet_insert_resource);

static int __init acpi_parse_sbf(struct acpi_table_header *table)
{
    if (!table) {
        pr_warn("ACPI: Unable to map SBF\n");
        return -ENODEV;
    }
    if (table->length < sizeof(struct acpi_table_boot))
        return -EINVAL;
    sbf_port = ((struct acpi_table_boot *)table)->cmos_index;
    return 0;
}

// ---------------------------------------------------------------------------
// Start-up

// ---------------------------------------------------------------------------
// Machines known to need ACPI, or parts of it, left off

static int dmi_disable_acpi(const struct dmi_system_id *d)
{
    if (!acpi_force) {
        pr_notice("%s detected: acpi off\n", d->ident);
        disable_acpi();
    } else {
        pr_notice("Warning: DMI blacklist says broken, but acpi forced\n");
    }
    return 0;
}

static int force_acpi_noirq(const struct dmi_system_id *d)
{
    if (!acpi_force) {
        pr_notice("%s detected: force use of acpi=noirq\n", d->ident);
        acpi_noirq = 1;
    }
    return 0;
}

static int disable_acpi_pci(const struct dmi_system_id *d)
{
    if (!acpi_force) {
        pr_notice("%s detected: force use of pci=noacpi\n", d->ident);
        acpi_pci_disabled = 1;
        acpi_noirq = 1;
    }
    return 0;
}

static int dmi_ignore_irq0_timer_override(const struct dmi_system_id *d)
{
    if (!acpi_skip_timer_override) {
        pr_notice("%s detected: Ignoring BIOS IRQ0 override\n", d->ident);
        acpi_skip_timer_override = 1;
    }
    return 0;
}

extern const struct dmi_system_id acpi_dmi_table[] = {
    { dmi_disable_acpi, "IBM Thinkpad",
      { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2629H1G") } },
    { force_acpi_noirq, "ASUS A7V",
      { DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "<A7V>"),
        DMI_MATCH(DMI_BIOS_VERSION, "ASUS A7V ACPI BIOS Revision 1007") } },
    { force_acpi_noirq, "IBM Thinkpad 600 Series 2645",
      { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2645") } },
    { force_acpi_noirq, "IBM Thinkpad 600 Series 2646",
      { DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2646") } },
    { disable_acpi_pci, "ASUS PR-DLS",
      { DMI_MATCH(DMI_BOARD_VENDOR, "ASUSTeK Computer INC."), DMI_MATCH(DMI_BOARD_NAME, "PR-DLS"),
        DMI_MATCH(DMI_BIOS_VERSION, "ASUS PR-DLS ACPI BIOS Revision 1010"),
        DMI_MATCH(DMI_BIOS_DATE, "03/21/2003") } },
    { disable_acpi_pci, "Acer TravelMate 36x Laptop",
      { DMI_MATCH(DMI_SYS_VENDOR, "Acer"), DMI_MATCH(DMI_PRODUCT_NAME, "TravelMate 360") } },
    {},
};

#define IRQ0_OVERRIDE(ident, vendor, product) \
    { dmi_ignore_irq0_timer_override, ident, \
      { DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product) } }

extern const struct dmi_system_id acpi_dmi_table_late[] = {
    IRQ0_OVERRIDE("HP nx6115 laptop", "Hewlett-Packard", "HP Compaq nx6115"),
    IRQ0_OVERRIDE("HP NX6125 laptop", "Hewlett-Packard", "HP Compaq nx6125"),
    IRQ0_OVERRIDE("HP NX6325 laptop", "Hewlett-Packard", "HP Compaq nx6325"),
    IRQ0_OVERRIDE("HP 6715b laptop", "Hewlett-Packard", "HP Compaq 6715b"),
    IRQ0_OVERRIDE("FUJITSU SIEMENS", "FUJITSU SIEMENS", "AMILO PRO V2030"),
    {},
};

void __init acpi_boot_table_init(void)
{
    dmi_check_system(acpi_dmi_table);
    if (acpi_disabled)
        return;
    if (acpi_table_init()) {
        disable_acpi();
        return;
    }
    acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);
    if (acpi_blacklisted()) {
        if (acpi_force) {
            pr_warn("ACPI: acpi=force override\n");
        } else {
            pr_warn("ACPI: Disabling ACPI support\n");
            disable_acpi();
        }
    }
}

int __init early_acpi_boot_init(void)
{
    if (acpi_disabled)
        return 1;
    early_acpi_process_madt();
    return 0;
}

int __init acpi_boot_init(void)
{
    dmi_check_system(acpi_dmi_table_late);
    if (acpi_disabled)
        return 1;
    acpi_table_parse(ACPI_SIG_BOOT, acpi_parse_sbf);
    acpi_table_parse(ACPI_SIG_FADT, acpi_parse_fadt);
    acpi_process_madt();
    acpi_table_parse(ACPI_SIG_HPET, acpi_parse_hpet);
    if (!acpi_noirq)
        x86_init.pci.init = pci_acpi_init;
    return 0;
}

int acpi_mps_check(void)
{
    return 0;
}

void __init arch_reserve_mem_area(acpi_physical_address addr, size_t size)
{
    e820_add_region(addr, size, E820_ACPI);
    update_e820();
}

// ---------------------------------------------------------------------------
// Boot options

static int __init parse_acpi(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (!strcmp(arg, "off")) {
        disable_acpi();
    } else if (!strcmp(arg, "force")) {
        acpi_force = 1;
        acpi_disabled = 0;
    } else if (!strcmp(arg, "strict")) {
        acpi_strict = 1;
    } else if (!strcmp(arg, "rsdt")) {
        acpi_gbl_do_not_use_xsdt = 1;
    } else if (!strcmp(arg, "noirq")) {
        acpi_noirq = 1;
    } else if (!strcmp(arg, "copy_dsdt")) {
        acpi_gbl_copy_dsdt_locally = 1;
    } else if (!strcmp(arg, "nocmcff")) {
        acpi_disable_cmcff = 1;
    } else {
        return -EINVAL;
    }
    return 0;
}
early_param("acpi", parse_acpi);

// Only "noacpi" is ours; the PCI code reads the other words.
static int __init parse_pci(char *arg)
{
    if (arg && !strcmp(arg, "noacpi")) {
        acpi_pci_disabled = 1;
        acpi_noirq = 1;
    }
    return 0;
}
early_param("pci", parse_pci);

static int __init setup_acpi_sci(char *s)
{
    if (!s)
        return -EINVAL;
    if (!strcmp(s, "edge"))
        acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (1 << 2);
    else if (!strcmp(s, "level"))
        acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_TRIGGER_MASK) | (3 << 2);
    else if (!strcmp(s, "high"))
        acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | 1;
    else if (!strcmp(s, "low"))
        acpi_sci_flags = (acpi_sci_flags & ~ACPI_MADT_POLARITY_MASK) | 3;
    else
        return -EINVAL;
    return 0;
}
early_param("acpi_sci", setup_acpi_sci);

static int __init parse_acpi_skip_timer_override(char *)
{
    acpi_skip_timer_override = 1;
    return 0;
}
early_param("acpi_skip_timer_override", parse_acpi_skip_timer_override);

static int __init parse_acpi_use_timer_override(char *)
{
    acpi_use_timer_override = 1;
    return 0;
}
early_param("acpi_use_timer_override", parse_acpi_use_timer_override);

}  // extern "C"
