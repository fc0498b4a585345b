#pragma once
// The device-specific tables as data: rows of vendor, device and handler,
// searched in this order, 0xffff matching any ID. Portable, so that the
// host tests search the very rows the kernel does.
#include <tovra/types.h>
#include <uapi/tovra/pci_regs.h>

#define PCI_DEV_RESET_METHODS(X)                          \
    X(0x8086, 0x10ed, reset_intel_82599_sfp_virtfn)       \
    X(0x8086, 0x0156, reset_ivb_igd)                      \
    X(0x8086, 0x0166, reset_ivb_igd)                      \
    X(0x8086, 0xffff, reset_intel_generic_dev)            \
    X(0x1425, 0xffff, reset_chelsio_generic_dev)

// Ricoh card readers issue every function's DMA as function 0.
#define PCI_DEV_DMA_SOURCE(X)                             \
    X(0x1180, 0xe822, pci_func_0_dma_source)              \
    X(0x1180, 0xe230, pci_func_0_dma_source)              \
    X(0x1180, 0xe832, pci_func_0_dma_source)              \
    X(0x1180, 0xe476, pci_func_0_dma_source)

#define PCI_DEV_ACS_ENABLED(X)                            \
    X(0x1002, 0x4385, pci_quirk_amd_sb_acs)               \
    X(0x1002, 0x439c, pci_quirk_amd_sb_acs)               \
    X(0x1002, 0x4383, pci_quirk_amd_sb_acs)               \
    X(0x1002, 0x439d, pci_quirk_amd_sb_acs)               \
    X(0x1002, 0x4384, pci_quirk_amd_sb_acs)               \
    X(0x1002, 0x4399, pci_quirk_amd_sb_acs)

constexpr u16 PCI_DEV_TABLE_ANY_ID = 0xffff;

// The next row at or after row that matches, or the end row (no handler).
template <typename Row, typename Handler>
constexpr const Row *pci_dev_table_next(const Row *row, Handler Row::*handler, u16 vendor,
                                        u16 device)
{
    for (; row->*handler; row++) {
        if ((row->vendor == PCI_DEV_TABLE_ANY_ID || row->vendor == vendor) &&
            (row->device == PCI_DEV_TABLE_ANY_ID || row->device == device))
            break;
    }
    return row;
}

// The AMD south bridges keep redirected requests and completions apart but
// can neither block egress nor direct translated traffic.
constexpr int pci_amd_sb_acs_answer(u16 acs_flags)
{
    acs_flags &= PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_EC | PCI_ACS_DT;
    return (acs_flags & (PCI_ACS_EC | PCI_ACS_DT)) ? 0 : 1;
}
