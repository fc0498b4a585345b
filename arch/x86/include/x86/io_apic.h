#pragma once
// IO-APICs: the register window and redirection-table entries, the table of
// IO-APICs and of the interrupt sources the firmware reported, the routing
// of pins to interrupt numbers and the start-up, run-time and suspend calls.
#include <tovra/types.h>
#include <tovra/bitmap.h>
#include <x86/irq_vectors.h>
#include <x86/mpspec.h>

// The register window: index, data and (version 0x20 and later) EOI.
#define IO_APIC_INDEX           0x00
#define IO_APIC_DATA            0x10
#define IO_APIC_EOI             0x40
#define IO_APIC_WINDOW_SIZE     0x400

// Registers reached through the index.
#define IO_APIC_REG_ID          0x00    // id in bits 24-31
#define IO_APIC_REG_VERSION     0x01    // version 0-7, highest entry 16-23
#define IO_APIC_REG_ARB         0x02
#define IO_APIC_REG_BOOT_CFG    0x03
#define IO_APIC_REDIR_LO(pin)   (0x10 + 2 * (pin))
#define IO_APIC_REDIR_HI(pin)   (0x11 + 2 * (pin))

// Redirection-entry field values.
#define IO_APIC_DELIVERY_FIXED      0
#define IO_APIC_DELIVERY_LOWEST     1
#define IO_APIC_DELIVERY_SMI        2
#define IO_APIC_DELIVERY_NMI        4
#define IO_APIC_DELIVERY_INIT       5
#define IO_APIC_DELIVERY_EXTINT     7
#define IO_APIC_DEST_PHYSICAL       0
#define IO_APIC_DEST_LOGICAL        1
#define IOAPIC_AUTO                 (-1)
#define IOAPIC_EDGE                 0
#define IOAPIC_LEVEL                1
#define IOAPIC_POL_HIGH             0
#define IOAPIC_POL_LOW              1
#define IO_APIC_REDIR_MASKED        (1u << 16)  // the mask bit of the low word

// The first IO-APIC version with an EOI register.
#define IO_APIC_VERSION_EOI         0x20

// Pins one IO-APIC can have programmed (bitmap size).
#define MP_MAX_IOAPIC_PIN           127

#ifndef __ASSEMBLER__
struct irq_data;
struct irq_cfg;
struct cpumask;
struct device;
struct resource;

extern "C" {

// One redirection-table entry, as the hardware holds it in two words.
struct IO_APIC_route_entry {
    u32 vector : 8,
        delivery_mode : 3,
        dest_mode : 1,          // 0 physical, 1 logical
        delivery_status : 1,
        polarity : 1,           // 0 active high, 1 active low
        irr : 1,                // remote IRR
        trigger : 1,            // 0 edge, 1 level
        mask : 1,
        __reserved_2 : 15;
    u32 __reserved_3 : 24,
        dest : 8;
} __attribute__((packed));

// The registers read through the index.
union IO_APIC_reg_00 {
    u32 raw;
    struct {
        u32 __reserved_2 : 14, LTS : 1, delivery_type : 1, __reserved_1 : 8, ID : 8;
    } __attribute__((packed)) bits;
};
union IO_APIC_reg_01 {
    u32 raw;
    struct {
        u32 version : 8, __reserved_2 : 7, PRQ : 1, entries : 8, __reserved_1 : 8;
    } __attribute__((packed)) bits;
};
union IO_APIC_reg_02 {
    u32 raw;
    struct {
        u32 __reserved_2 : 24, arbitration : 4, __reserved_1 : 4;
    } __attribute__((packed)) bits;
};
union IO_APIC_reg_03 {
    u32 raw;
    struct {
        u32 boot_DT : 1, __reserved_1 : 31;
    } __attribute__((packed)) bits;
};

// The global system interrupts one IO-APIC serves.
struct mp_ioapic_gsi {
    u32 gsi_base;
    u32 gsi_end;
};

struct ioapic {
    int nr_registers;                               // pins
    struct IO_APIC_route_entry *saved_registers;    // suspend copy, or null
    struct mpc_ioapic mp_config;                    // as the MP table gives it
    struct mp_ioapic_gsi gsi_config;
    DECLARE_BITMAP(pin_programmed, MP_MAX_IOAPIC_PIN + 1);  // set atomically
};

// One IO-APIC pin that delivers an interrupt; the list hangs from the
// interrupt's struct irq_cfg.
struct irq_pin_list {
    int apic, pin;
    struct irq_pin_list *next;
};

// Where a pin is and how it is triggered: IO-APIC index, pin, trigger
// (IOAPIC_EDGE / IOAPIC_LEVEL) and polarity (IOAPIC_POL_*).
struct io_apic_irq_attr {
    int ioapic;
    int ioapic_pin;
    int trigger;
    int polarity;
};

// Where the 8259's ExtINT output enters an IO-APIC (index and pin); -1 for
// none.
struct ioapic_i8259_pin {
    int pin, apic;
};
extern struct ioapic_i8259_pin ioapic_i8259;

extern struct ioapic ioapics[MAX_IO_APICS];
extern int nr_ioapics;
// One past the highest global system interrupt of any IO-APIC.
extern u32 gsi_top;

// Bit n: legacy interrupt n goes through an IO-APIC.
extern unsigned long io_apic_irqs;

extern int skip_ioapic_setup;
extern int sis_apic_bug;
extern int timer_through_8259;
extern int no_timer_check;
extern int disable_timer_pin_1;
extern int show_lapic;
extern int pirq_entries[8];
extern struct resource *ioapic_resources;
// The PCI quirks' switches that "noapic" also sets.
extern int noioapicquirk;
extern int noioapicreroute;

static inline int mpc_ioapic_id(int ioapic_idx) { return ioapics[ioapic_idx].mp_config.apicid; }
static inline unsigned int mpc_ioapic_addr(int ioapic_idx) { return ioapics[ioapic_idx].mp_config.apicaddr; }
static inline struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic_idx)
{
    return &ioapics[ioapic_idx].gsi_config;
}

// Register access; callers hold ioapic_lock. These are the defaults of the
// platform's x86_io_apic_ops.
unsigned int native_io_apic_read(unsigned int apic, unsigned int reg);
void native_io_apic_write(unsigned int apic, unsigned int reg, unsigned int value);
void native_io_apic_modify(unsigned int apic, unsigned int reg, unsigned int value);
void native_eoi_ioapic_pin(int apic, int pin, int vector);
int native_setup_ioapic_entry(int irq, struct IO_APIC_route_entry *entry, unsigned int destination,
                              int vector, struct io_apic_irq_attr *attr);
int native_ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
void native_disable_io_apic(void);
void native_io_apic_print_entries(unsigned int apic, unsigned int nr_entries);
void intel_ir_io_apic_print_entries(unsigned int apic, unsigned int nr_entries);
void native_io_apic_init_mappings(void);

// Whole entries; these take ioapic_lock themselves.
struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin);
void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);

// Registration from the firmware-table parsers (start-up).
void mp_register_ioapic(int id, u32 address, u32 gsi_base);
int mp_find_ioapic(u32 gsi);
int mp_find_ioapic_pin(int ioapic, u32 gsi);
void disable_ioapic_support(void);

// Start-up.
int arch_early_irq_init(void);
int arch_probe_nr_irqs(void);
void enable_IO_APIC(void);
void setup_IO_APIC(void);
void setup_ioapic_dest(void);
void ioapic_insert_resources(void);
void setup_ioapic_ids_from_mpc(void);

// Run time.
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin, struct io_apic_irq_attr *irq_attr);
int io_apic_set_pci_routing(struct device *dev, int irq, struct io_apic_irq_attr *irq_attr);
int io_apic_setup_irq_pin_once(unsigned int irq, int node, struct io_apic_irq_attr *attr);
int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity);
void setup_IO_APIC_irq_extra(u32 gsi);
void disable_IO_APIC(void);
void ioapic_zap_locks(void);

// Suspend, resume and clearing. save_ioapic_entries returns 0 or -ENOMEM
// (an IO-APIC without a save buffer).
int save_ioapic_entries(void);
void mask_ioapic_entries(void);
int restore_ioapic_entries(void);
void clear_IO_APIC(void);
void clear_IO_APIC_pin(unsigned int apic, unsigned int pin);
}

// A legacy interrupt below 16 goes through the IO-APIC only when its bit
// is set; every other interrupt does.
#define IO_APIC_IRQ(x) (((x) >= NR_LEGACY_IRQS) || ((1UL << (x)) & io_apic_irqs))

static_assert(sizeof(struct IO_APIC_route_entry) == 8);
static_assert(sizeof(union IO_APIC_reg_01) == 4);
#endif
