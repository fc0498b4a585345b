#pragma once
// The platform hook tables: start-up and run-time code reaches the PC's
// firmware, interrupt controllers and clocks through these writable tables,
// so that early platform code (a hypervisor guest, a subarchitecture) can
// replace single entries before their first use. Nothing locks them:
// entries are written only during start-up, before the hook is called.
// x86_init lives in start-up data and is gone once start-up ends.
#include <tovra/types.h>

struct mpc_bus;
struct mpc_cpu;
struct mpc_table;
struct cpuinfo_x86;
struct pci_dev;
struct msi_msg;
struct msi_desc;
struct irq_data;
struct cpumask;
struct IO_APIC_route_entry;
struct io_apic_irq_attr;

extern "C" {

// Platform resources: option ROMs, the legacy I/O ranges, the memory map.
struct x86_init_resources {
    void (*probe_roms)(void);
    void (*reserve_resources)(void);
    // Fills e820 and returns the name of the map's source.
    const char *(*memory_setup)(void);
};

// Hooks of the MP configuration table reader.
struct x86_init_mpparse {
    void (*mpc_record)(unsigned int mode);
    void (*setup_ioapic_ids)(void);
    int (*mpc_apic_id)(struct mpc_cpu *m);
    void (*smp_read_mpc_oem)(struct mpc_table *mpc);
    void (*mpc_oem_pci_bus)(struct mpc_bus *m);
    void (*mpc_oem_bus_info)(struct mpc_bus *m, char *name);
    void (*find_smp_config)(void);
    void (*get_smp_config)(unsigned int early);
};

// Interrupt set-up of the boot CPU.
struct x86_init_irqs {
    void (*pre_vector_init)(void);
    void (*intr_init)(void);
    void (*trap_init)(void);
};

struct x86_init_oem {
    void (*arch_setup)(void);
    void (*banner)(void);
};

struct x86_init_paging {
    void (*pagetable_init)(void);
};

struct x86_init_timers {
    void (*setup_percpu_clockev)(void);
    void (*tsc_pre_init)(void);
    void (*timer_init)(void);
    void (*wallclock_init)(void);
};

struct x86_init_iommu {
    int (*iommu_init)(void);
};

struct x86_init_pci {
    int (*arch_init)(void);     // may be null: pci_arch_init tests it
    int (*init)(void);
    void (*init_irq)(void);
    void (*fixup_irqs)(void);
};

struct x86_init_ops {
    struct x86_init_resources resources;
    struct x86_init_mpparse mpparse;
    struct x86_init_irqs irqs;
    struct x86_init_oem oem;
    struct x86_init_paging paging;
    struct x86_init_timers timers;
    struct x86_init_iommu iommu;
    struct x86_init_pci pci;
};

// Used on every secondary CPU as it comes up.
struct x86_cpuinit_ops {
    void (*setup_percpu_clockev)(void);
    void (*early_percpu_clock_init)(void);
    void (*fixup_cpu_id)(struct cpuinfo_x86 *c, int node);     // may be null
};

// Run-time platform operations.
struct x86_platform_ops {
    unsigned long (*calibrate_tsc)(void);          // kHz
    unsigned long (*get_wallclock)(void);          // seconds since the epoch
    int (*set_wallclock)(unsigned long nowtime);
    void (*iommu_shutdown)(void);
    bool (*is_untracked_pat_range)(u64 start, u64 end);
    void (*nmi_init)(void);
    unsigned char (*get_nmi_reason)(void);
    int (*i8042_detect)(void);
    void (*save_sched_clock_state)(void);
    void (*restore_sched_clock_state)(void);
    void (*apic_post_init)(void);                  // may be null
};

// Message-signalled interrupts of PCI devices and the HPET.
struct x86_msi_ops {
    int (*setup_msi_irqs)(struct pci_dev *dev, int nvec, int type);
    void (*compose_msi_msg)(struct pci_dev *dev, unsigned int irq, unsigned int dest,
                            struct msi_msg *msg, u8 hpet_id);
    void (*teardown_msi_irq)(unsigned int irq);
    void (*teardown_msi_irqs)(struct pci_dev *dev);
    void (*restore_msi_irqs)(struct pci_dev *dev);
    int (*setup_hpet_msi)(unsigned int irq, unsigned int id);
    u32 (*msi_mask_irq)(struct msi_desc *desc, u32 mask, u32 flag);
    u32 (*msix_mask_irq)(struct msi_desc *desc, u32 flag);
};

// IO-APIC register access; read, write and modify run under ioapic_lock.
struct x86_io_apic_ops {
    void (*init)(void);
    unsigned int (*read)(unsigned int apic, unsigned int reg);
    void (*write)(unsigned int apic, unsigned int reg, unsigned int value);
    void (*modify)(unsigned int apic, unsigned int reg, unsigned int value);
    void (*disable)(void);
    void (*print_entries)(unsigned int apic, unsigned int nr_entries);
    int (*set_affinity)(struct irq_data *data, const struct cpumask *mask, bool force);
    int (*setup_entry)(int irq, struct IO_APIC_route_entry *entry, unsigned int destination,
                       int vector, struct io_apic_irq_attr *attr);
    void (*eoi_ioapic_pin)(int apic, int pin, int vector);
};

extern struct x86_init_ops x86_init;
extern struct x86_cpuinit_ops x86_cpuinit;
extern struct x86_platform_ops x86_platform;
extern struct x86_msi_ops x86_msi;
extern struct x86_io_apic_ops x86_io_apic_ops;

// The default no-op entries.
void x86_init_noop(void);
void x86_init_uint_noop(unsigned int unused);
int iommu_init_noop(void);
void iommu_shutdown_noop(void);
void default_nmi_init(void);
int default_i8042_detect(void);
void default_banner(void);
// The legacy ISA hole [0xA0000, 0x100000) stays out of memory-type tracking.
bool is_ISA_range(u64 start, u64 end);

// Resource defaults of the architecture set-up: the legacy I/O ranges, and
// those with the video RAM (which the 32-bit start path installs).
void reserve_standard_io_resources(void);
void i386_reserve_resources(void);

// The MSI core's architecture hooks: each forwards to its x86_msi entry.
int arch_setup_msi_irqs(struct pci_dev *dev, int nvec, int type);
void arch_teardown_msi_irqs(struct pci_dev *dev);
void arch_teardown_msi_irq(unsigned int irq);
void arch_restore_msi_irqs(struct pci_dev *dev);
u32 arch_msi_mask_irq(struct msi_desc *desc, u32 mask, u32 flag);
u32 arch_msix_mask_irq(struct msi_desc *desc, u32 flag);

}
