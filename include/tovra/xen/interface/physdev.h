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

#define XENIRQSTAT_needs_eoi (1u << 0)
#define XENIRQSTAT_shared    (1u << 1)

#define MAP_PIRQ_TYPE_MSI 0
#define MAP_PIRQ_TYPE_GSI 1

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
static_assert(sizeof(struct physdev_op) == 16);

} // extern "C"
#endif
