#pragma once
// The PC's PCI configuration methods (mechanism 1 and 2 ports, the PCI
// BIOS, memory-mapped configuration), the "pci=" probe bits and the
// platform's PCI start-up.
#include <tovra/types.h>
#include <tovra/list.h>
#include <tovra/ioport.h>
#include <tovra/spinlock.h>
#include <tovra/mutex.h>
#include <tovra/pci.h>
#include <x86/e820.h>

struct acpi_table_header;

// Bits of pci_probe.
#define PCI_PROBE_BIOS          0x0001
#define PCI_PROBE_CONF1         0x0002
#define PCI_PROBE_CONF2         0x0004
#define PCI_PROBE_MMCONF        0x0008
#define PCI_PROBE_MASK          0x000f
#define PCI_PROBE_NOEARLY       0x0010
#define PCI_NO_CHECKS           0x0400
#define PCI_USE_PIRQ_MASK       0x0800
#define PCI_ASSIGN_ROMS         0x1000
#define PCI_BIOS_IRQ_SCAN       0x2000
#define PCI_ASSIGN_ALL_BUSSES   0x4000
#define PCI_CAN_SKIP_ISA_ALIGN_PROBE 0x8000
#define PCI_USE__CRS            0x10000
#define PCI_CHECK_ENABLE_AMD_MMCONF 0x20000
#define PCI_HAS_IO_ECS          0x40000
#define PCI_NOASSIGN_ROMS       0x80000
#define PCI_ROOT_NO_CRS         0x100000
#define PCI_NOASSIGN_BARS       0x200000

// The lowest addresses BARs are given: I/O above the legacy ports, memory
// above the end of RAM (the firmware map's gap).
#define PCIBIOS_MIN_IO          0x1000
#define PCIBIOS_MIN_MEM         (pci_mem_start)

extern "C" {

// One configuration method; both return 0 or an error.
struct pci_raw_ops {
    int (*read)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
                u32 *val);
    int (*write)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
                 u32 val);
};

extern const struct pci_raw_ops *raw_pci_ops;       // domain 0, registers below 256
extern const struct pci_raw_ops *raw_pci_ext_ops;   // other domains, registers 256-4095
extern const struct pci_raw_ops pci_direct_conf1;
extern const struct pci_raw_ops pci_direct_conf2;
extern const struct pci_raw_ops pci_mmcfg;
extern const struct pci_raw_ops pci_bios_access;

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
                 u32 *val);
int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
                  u32 val);
bool pci_ext_cfg_avail(void);

// Platform data of every root bus; the domain comes first (pci_domain_nr).
struct pci_sysdata {
    int domain;
    int node;
    void *companion;                    // the host bridge's ACPI device
};

extern struct pci_ops pci_root_ops;
extern raw_spinlock_t pci_config_lock;  // around every port, BIOS or window access
extern unsigned int pci_probe;
void pcibios_set_cache_line_size(void);
extern int pcibios_last_bus;
// Per E7520 root port and function below it: the Link Control offset whose
// ASPM bits writes may not change (fixup.cpp); 0 for none.
extern int quirk_aspm_offset[6 << 3];
extern int pci_bf_sort;
extern int pci_routeirq;
extern int pci_early_dump_regs;
extern int noioapicquirk;
extern int noioapicreroute;
extern unsigned int pcibios_irq_mask;
extern unsigned long pirq_table_addr;
extern bool port_cf9_safe;
extern int pcibios_enabled;
extern int pci_bios_present;

int pci_direct_probe(void);
void pci_direct_init(int type);
void pci_pcbios_init(void);
// The entry (physical) of the first usable BIOS32 directory between the
// virtual addresses start and end, or 0.
unsigned long pcibios_find_bios32(unsigned long start, unsigned long end);
int pci_legacy_init(void);
void pcibios_init(void);
struct pci_bus *pcibios_scan_root(int busnum);
struct pci_bus *pci_scan_bus_on_node(int busno, struct pci_ops *ops, int node);
struct pci_bus *pci_scan_bus_with_sysdata(int busno);
void pcibios_scan_specific_bus(int busn);
void x86_pci_root_bus_resources(int bus, struct list_head *resources);

// Legacy interrupt routing: the "$PIR" table and its router, or the MP
// table's IO-APIC routes. pcibios_enable_irq routes a function when it is
// enabled; pcibios_lookup_irq returns 1 when the function got a line.
extern struct irq_routing_table *pirq_table;
// The router in use ("default" without get and set when none is known) and
// its function.
struct irq_router {
    const char *name;
    u16 vendor;
    u16 device;
    int (*get)(struct pci_dev *router, struct pci_dev *dev, int pirq);
    int (*set)(struct pci_dev *router, struct pci_dev *dev, int pirq, int new_irq);
};
extern struct irq_router pirq_router;
// The routers known by maker, searched in order; a probe fills the router
// and returns 1 when it knows the device ID. Ended by vendor 0.
struct irq_router_handler {
    u16 vendor;
    int (*probe)(struct irq_router *r, struct pci_dev *router, u16 device);
};
extern const struct irq_router_handler pirq_routers[];
extern struct pci_dev *pirq_router_dev;
extern int pirq_penalty[16];
extern int broken_hp_bios_irq9;
extern int acer_tm360_irqrouting;
extern int (*pcibios_enable_irq)(struct pci_dev *dev);
extern void (*pcibios_disable_irq)(struct pci_dev *dev);
void pcibios_irq_init(void);
// Picks the router of pirq_table ("BIOS" for the PCI BIOS's table).
void pirq_find_router(struct irq_router *r);
// Hands PCI interrupt routing to the firmware's tables; -ENODEV when
// "pci=noacpi" or "acpi=noirq" keep it off.
int pci_acpi_init(void);
// Host-bridge windows come from _CRS; a bridge's _SEG is not believed.
extern bool pci_use_crs;
extern bool pci_ignore_seg;
void pcibios_fixup_irqs(void);
int pirq_enable_irq(struct pci_dev *dev);
int pcibios_lookup_irq(struct pci_dev *dev, int assign);
void pcibios_penalize_isa_irq(int irq, int active);
void eisa_set_level_irq(unsigned int irq);
// The PCI BIOS's routing: its table (kmalloc'd, signature 0) or nullptr;
// steering a pin (0 = INTA) of dev to irq, nonzero on success.
struct irq_routing_table *pcibios_get_irq_routing_table(void);
int pcibios_set_irq_routing(struct pci_dev *dev, int pin, int irq);
// Points the PCI BIOS calls at another entry (virtual); returns the old one.
// For tests with a stand-in firmware.
unsigned long pcibios_swap_entry(unsigned long virt);

// Early access through mechanism 1 ports, without the lock: start-up only.
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val);
void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val);
int early_pci_allowed(void);
void early_dump_pci_device(u8 bus, u8 slot, u8 func);
void early_dump_pci_devices(void);

// Memory-mapped configuration regions; the list is sorted by segment, then
// start bus, changed under pci_mmcfg_lock and read under RCU.
struct pci_mmcfg_region {
    struct list_head list;
    struct resource res;
    u64 address;
    char __iomem *virt;                 // unused on this platform
    u16 segment;
    u8 start_bus;
    u8 end_bus;
    char name[30];
};

extern struct list_head pci_mmcfg_list;
extern struct mutex pci_mmcfg_lock;
extern bool pci_mmcfg_running_state;
extern int pci_mmcfg_arch_init_failed;
extern int known_bridge;

struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus);
struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr);
int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, phys_addr_t addr);
int pci_mmconfig_delete(u16 seg, u8 start, u8 end);
int pci_mmcfg_check_reserved(struct device *dev, struct pci_mmcfg_region *cfg, int early);
void pci_mmcfg_early_init(void);
void pci_mmcfg_late_init(void);
int pci_mmcfg_arch_init(void);
void pci_mmcfg_arch_free(void);
int pci_mmcfg_arch_map(struct pci_mmcfg_region *cfg);
void pci_mmcfg_arch_unmap(struct pci_mmcfg_region *cfg);
int pci_parse_mcfg(struct acpi_table_header *header);

static inline u64 pci_mmcfg_bus_base(const struct pci_mmcfg_region *cfg, unsigned int bus)
{
    return cfg->address + ((u64)bus << 20);
}

} // extern "C"
