/*
 * Defines how the guest asks the hypervisor to act on interrupts, I/O privileges and PCI devices
 * that the hypervisor controls. Each request is a command number with a small block, and results
 * come back in the same block. Interrupt setup goes from a GSI or an MSI to a pirq, which an event
 * channel can then be bound to. The PCI blocks name a device by bus and devfn, and the newer ones
 * add a segment.
 */
#pragma once
// Commands of the physdev_op hypercall used by the event channels; the
// rest of the physical-device interface sits beside it as it is needed.
#include <tovra/xen/interface/xen.h>

#define PHYSDEVOP_eoi                12
#define PHYSDEVOP_pirq_eoi_gmfn_v1   17
#define PHYSDEVOP_pirq_eoi_gmfn_v2   28
#define PHYSDEVOP_irq_status_query   5
#define PHYSDEVOP_set_iopl           6
#define PHYSDEVOP_set_iobitmap       7
#define PHYSDEVOP_apic_read          8
#define PHYSDEVOP_apic_write         9
#define PHYSDEVOP_alloc_irq_vector   10
#define PHYSDEVOP_free_irq_vector    11
#define PHYSDEVOP_IRQ_UNMASK_NOTIFY  4
#define PHYSDEVOP_map_pirq           13
#define PHYSDEVOP_unmap_pirq         14
#define PHYSDEVOP_get_free_pirq      23
#define PHYSDEVOP_dbgp_op            29
#define PHYSDEVOP_manage_pci_add     15
#define PHYSDEVOP_manage_pci_remove  16
#define PHYSDEVOP_restore_msi        19
#define PHYSDEVOP_manage_pci_add_ext 20
#define PHYSDEVOP_setup_gsi          21
#define PHYSDEVOP_pci_mmcfg_reserved 24
#define PHYSDEVOP_pci_device_add     25
#define PHYSDEVOP_pci_device_remove  26
#define PHYSDEVOP_restore_msi_ext    27

#define XENIRQSTAT_needs_eoi (1u << 0)
#define XENIRQSTAT_shared    (1u << 1)

#define MAP_PIRQ_TYPE_MSI 0
#define MAP_PIRQ_TYPE_GSI 1
#define MAP_PIRQ_TYPE_MSI_SEG 3

// Bits to be combined in flags: an extended function with a proximity domain is 1 | 4 = 5.
#define XEN_PCI_DEV_EXTFN 1
#define XEN_PCI_DEV_VIRTFN 2
#define XEN_PCI_DEV_PXM 4

#define XEN_PCI_MMCFG_RESERVED 1

#define PHYSDEVOP_DBGP_RESET_PREPARE 1
#define PHYSDEVOP_DBGP_RESET_DONE    2
#define PHYSDEVOP_DBGP_BUS_UNKNOWN   0
#define PHYSDEVOP_DBGP_BUS_PCI       1

#ifndef __ASSEMBLER__
extern "C" {

struct physdev_eoi {
    u32 irq;
};

struct physdev_pirq_eoi_gmfn {
    xen_pfn_t gmfn;
};

struct physdev_irq_status_query {
    u32 irq;
    u32 flags;         // out
};
static_assert(sizeof(struct physdev_irq_status_query) == 8);

struct physdev_set_iopl {
    u32 iopl;
};

// One bit per I/O port, so nr_ports counts bits, not bytes: all 65536 ports take 8192 bytes.
struct physdev_set_iobitmap {
    u8 *bitmap;
    u32 nr_ports;
};

struct physdev_apic {
    unsigned long apic_physbase;
    u32 reg;
    u32 value;         // out for a read
};
static_assert(sizeof(struct physdev_apic) == 12);

struct physdev_irq {
    u32 irq;
    u32 vector;        // out
};
static_assert(sizeof(struct physdev_irq) == 8);

struct physdev_map_pirq {
    domid_t domid;
    int type;
    int index;
    int pirq;
    int bus;
    int devfn;
    int entry_nr;
    u64 table_base;
};
static_assert(sizeof(struct physdev_map_pirq) == 36);
// Seven 4-byte slots come first, domid being padded to one. An 8-byte alignment of u64 would move
// this field to 32.
static_assert(__builtin_offsetof(struct physdev_map_pirq, table_base) == 28);

struct physdev_unmap_pirq {
    domid_t domid;
    int pirq;
};

struct physdev_get_free_pirq {
    int type;
    u32 pirq;          // out
};

struct physdev_dbgp_op {
    u8 op;
    // The kind of bus, PHYSDEVOP_DBGP_BUS_*; the PCI bus number is u.pci.bus, which has meaning
    // only for PHYSDEVOP_DBGP_BUS_PCI.
    u8 bus;
    union {
        struct {
            u16 seg;
            u8 bus;
            u8 devfn;
        } pci;
    } u;
};
static_assert(sizeof(struct physdev_dbgp_op) == 6);

struct physdev_setup_gsi {
    int gsi;
    u8 triggering;     // 0 edge, 1 level
    u8 polarity;       // 0 high, 1 low
};
static_assert(sizeof(struct physdev_setup_gsi) == 8);

struct physdev_manage_pci {
    u8 bus;
    // Device and function in one byte, device << 3 | function: device 3, function 2 is 0x1a.
    u8 devfn;
};
static_assert(sizeof(struct physdev_manage_pci) == 2);

struct physdev_manage_pci_ext {
    u8 bus;
    u8 devfn;
    unsigned is_extfn;
    unsigned is_virtfn;
    // The physical function a virtual one belongs to; it matters only when is_virtfn is set.
    struct {
        u8 bus;
        u8 devfn;
    } physfn;
};
static_assert(sizeof(struct physdev_manage_pci_ext) == 16);

struct physdev_restore_msi {
    u8 bus;
    u8 devfn;
};

struct physdev_pci_device {
    u16 seg;
    u8 bus;
    u8 devfn;
};
static_assert(sizeof(struct physdev_pci_device) == 4);

struct physdev_pci_device_add {
    u16 seg;
    u8 bus;
    u8 devfn;
    u32 flags;
    struct {
        u8 bus;
        u8 devfn;
    } physfn;
    // Not counted in sizeof, so the caller must reserve room for it: with one element the block
    // takes 12 + 4 = 16 bytes.
    u32 optarr[];      // [0]: the proximity domain with XEN_PCI_DEV_PXM
};
static_assert(sizeof(struct physdev_pci_device_add) == 12);
static_assert(__builtin_offsetof(struct physdev_pci_device_add, optarr) == 12);

struct physdev_pci_mmcfg_reserved {
    u64 address;
    u16 segment;
    // The bus range includes both ends, so 0 to 255 covers a whole segment.
    u8 start_bus;
    u8 end_bus;
    u32 flags;
};
static_assert(sizeof(struct physdev_pci_mmcfg_reserved) == 16);

// The legacy multiplexed form: the command, then a copy of its block.
struct physdev_op {
    u32 cmd;
    union {
        struct physdev_irq_status_query irq_status_query;
        struct physdev_set_iopl set_iopl;
        struct physdev_set_iobitmap set_iobitmap;
        struct physdev_apic apic_op;
        struct physdev_irq irq_op;
    } u;
};
// The command plus the largest block, physdev_apic: 4 + 12 = 16.
static_assert(sizeof(struct physdev_op) == 16);

} // extern "C"
#endif
