#pragma once
// The architecture's side of ACPI: what the MADT, FADT, HPET and boot-flag
// tables told the kernel, the mapping of global system interrupts (GSIs) to
// interrupt numbers, and the start-up steps of the architecture set-up.
#include <tovra/types.h>
#include <acpi/acpi.h>

// Trigger and polarity as ACPI resources give them (not the MADT's bits).
#define ACPI_LEVEL_SENSITIVE 0
#define ACPI_EDGE_SENSITIVE 1
#define ACPI_ACTIVE_HIGH 0
#define ACPI_ACTIVE_LOW 1

// The local APIC's base when the MADT names none.
#define ACPI_DEFAULT_LAPIC_ADDR 0xfee00000ULL

extern "C" {

struct device;
struct resource;

enum acpi_irq_model_id {
    ACPI_IRQ_MODEL_PIC = 0,
    ACPI_IRQ_MODEL_IOAPIC,
    ACPI_IRQ_MODEL_IOSAPIC,
    ACPI_IRQ_MODEL_PLATFORM,
    ACPI_IRQ_MODEL_COUNT
};

// Switches, 0 or 1. acpi_lapic: the local APICs came from the MADT;
// acpi_ioapic: so did the IO-APICs.
extern int acpi_lapic;
extern int acpi_ioapic;
extern int acpi_skip_timer_override;
extern int acpi_use_timer_override;
extern int acpi_fix_pin2_polarity;

extern enum acpi_irq_model_id acpi_irq_model;
// Registers a GSI in the current interrupt model; returns the GSI, or a
// negative value when the route could not be programmed. Hypervisor code may
// install its own.
extern int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger, int polarity);

// The GSI of each ISA interrupt (identity until an override says otherwise).
extern u32 isa_irq_to_gsi[16];

extern u64 acpi_lapic_addr;
// "acpi_sci=": polarity in bits 0-1, trigger in bits 2-3, as in the MADT.
extern int acpi_sci_flags;
extern u32 acpi_sci_override_gsi;
// The PM timer's I/O port from the FADT; 0 when there is none.
extern u32 pmtmr_ioport;
// CMOS index of the simple boot flag; -1 when the firmware has none.
extern int sbf_port;
// The HPET's 1 KiB window "HPET <sequence>", in the memory tree from the late
// start-up calls on; null without an HPET.
extern struct resource *hpet_res;

// Start-up, boot CPU, in this order.
void acpi_boot_table_init(void);
int early_acpi_boot_init(void);
int acpi_boot_init(void);
int acpi_mps_check(void);
void arch_reserve_mem_area(acpi_physical_address addr, size_t size);

// Run time. Callers serialise GSI registration (device probing, PCI
// routing).
int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi(u32 gsi);
int acpi_gsi_to_irq(u32 gsi, unsigned int *irq);
int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi);
int acpi_register_ioapic(acpi_handle handle, u64 phys_addr, u32 gsi_base);
int acpi_unregister_ioapic(acpi_handle handle, u32 gsi_base);
int mp_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity);
// The SCI's trigger in the 8259's edge/level registers (PIC model).
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger);
void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi);
void mp_config_acpi_legacy_irqs(void);

// The FACS global lock word. Acquire returns -1 when the lock was taken,
// 0 when the caller must wait for the release event; release returns 1
// when the firmware is waiting and must be signalled.
int __acpi_acquire_global_lock(unsigned int *lock);
int __acpi_release_global_lock(unsigned int *lock);

// The MWAIT arguments of each functional-fixed-hardware C-state, per CPU
// (ACPI_PROCESSOR_MAX_POWER entries, by the state's index). Only Intel
// processors get the table; null without it.
struct cstate_entry {
    u32 eax;   // the hint
    u32 ecx;   // extensions: 1 = interrupts break out even when masked
};
extern struct cstate_entry *cpu_cstate_entry;
// Bit t: the message for MWAIT C-state type t was printed.
extern unsigned long mwait_supported;
int ffh_cstate_init(void);
void ffh_cstate_exit(void);
}  // extern "C"

struct acpi_processor_flags;
struct cpuinfo_x86;
namespace acpi_cstate {
// The bus-master flags for a processor and a count of online CPUs.
void bm_check(struct acpi_processor_flags *flags, const struct cpuinfo_x86 *c,
              unsigned int online);
}  // namespace acpi_cstate
