#pragma once
// Root-bus apertures read from the northbridge's routing registers, for
// machines whose firmware describes none.
#include <tovra/ioport.h>
#include <tovra/list.h>
#include <tovra/types.h>

extern "C" {

struct pci_root_res {
    struct list_head list;
    struct resource res;
};

struct pci_root_info {
    struct list_head list;          // in pci_root_infos
    char name[12];
    struct list_head resources;     // of struct pci_root_res
    struct resource busn;
    int node;
    int link;
};

extern struct list_head pci_root_infos;

struct pci_root_info *alloc_pci_root_info(int bus_min, int bus_max, int node, int link);
void update_res(struct pci_root_info *info, resource_size_t start, resource_size_t end,
                unsigned long flags, int merge);
// Frees every record (start-up failure paths and tests).
void free_pci_root_info_res(void);

// The routing registers of one northbridge, as read at start-up.
struct amd_bus_regs {
    u32 bus_range[4];               // function 1, 0xe0 + 4i
    u32 node_default;               // function 0, 0x60
    u32 link_default;               // function 0, 0x64
    u32 io_base[4], io_limit[4];    // function 1, 0xc0 + 8i and 0xc4 + 8i
    u32 mmio_base[8], mmio_limit[8];// function 1, 0x80 + 8i and 0x84 + 8i
    u64 tom;                        // top of memory below 4 GiB
    u64 syscfg;
    u64 tom2;                       // top of memory above 4 GiB
    u64 mmconf_start, mmconf_end;   // the family 10h MMCONFIG window; end 0: none
};

// Builds the records from the registers; returns how many there are.
int amd_bus_fill_info(const struct amd_bus_regs *regs);
}
