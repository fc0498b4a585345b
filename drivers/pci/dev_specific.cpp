// Device-specific answers the PCI core asks before its generic ones: how to
// reset a function whose generic reset would hang or corrupt it, which
// function really issues a device's DMA, and whether a function without an
// ACS capability isolates its siblings anyway.
#include <acpi/acpi.h>
#include <tovra/errno.h>
#include <tovra/time.h>
#include <tovra/jiffies.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>
#include <tovra/timer.h>
#include <x86/io.h>
#include "dev_specific_tables.h"
#include "pci.h"

extern "C" {

// ---- resets ----

static int reset_intel_82599_sfp_virtfn(struct pci_dev *dev, int probe)
{
    // The virtual function has FLR but does not say so.
    if (!probe)
        pcie_do_flr(dev);
    return 0;
}

// Registers of the display engine in BAR 0.
constexpr unsigned int MSG_CTL = 0x45010;
constexpr unsigned int NSDE_PWR_STATE = 0xc2004;
constexpr unsigned int PCH_PP_STATUS = 0xc7200;
constexpr unsigned int PCH_PP_CONTROL = 0xc7204;
constexpr unsigned int NDE_RSTWRN_OPT = 0xd0100;
constexpr u32 PCH_PP_BUSY = 0xb0000000;
constexpr unsigned int IGD_OPERATION_TIMEOUT = 10000;     // ms

static int reset_ivb_igd(struct pci_dev *dev, int probe)
{
    if (probe)
        return 0;
    // A BAR too small for the registers is as good as no mapping.
    if (pci_resource_len(dev, 0) < NDE_RSTWRN_OPT + 4 ||
        !(pci_resource_flags(dev, 0) & IORESOURCE_MEM))
        return -ENOMEM;
    void __iomem *mmio_base = pci_iomap(dev, 0, 0);
    if (!mmio_base)
        return -ENOMEM;
    auto *base = (u8 __iomem *)mmio_base;
    iowrite32(0x00000002, base + MSG_CTL);
    iowrite32(0x00000005, base + NSDE_PWR_STATE);
    // Panel power off, then wait for the panel sequencer to go idle.
    iowrite32(ioread32(base + PCH_PP_CONTROL) & ~1u, base + PCH_PP_CONTROL);
    unsigned long timeout = jiffies + msecs_to_jiffies(IGD_OPERATION_TIMEOUT);
    for (;;) {
        if (!(ioread32(base + PCH_PP_STATUS) & PCH_PP_BUSY))
            break;
        if (!time_before(jiffies, timeout)) {
            dev_warn(&dev->dev, "timeout during reset\n");
            break;
        }
        msleep(10);
    }
    iowrite32(0x00000002, base + NDE_RSTWRN_OPT);
    pci_iounmap(dev, mmio_base);
    return 0;
}

// The caller's saved state survives the save and restore inside: a
// restore uses the state up, and the caller's own restore must still find
// the configuration it saved (with its command register).
static int reset_chelsio_generic_dev(struct pci_dev *dev, int probe)
{
    // Only the T4 family.
    if ((dev->device & 0xf000) != 0x4000)
        return -ENOTTY;
    if (probe)
        return 0;
    struct pci_saved_state *callers = nullptr;
    if (dev->state_saved) {
        callers = pci_store_saved_state(dev);
        if (!callers)
            return -ENOMEM;
    }
    // Bus mastering on and MSI-X masked but enabled: messages in flight
    // during the reset are accepted instead of ending as master aborts.
    u16 old_command;
    pci_read_config_word(dev, PCI_COMMAND, &old_command);
    pci_write_config_word(dev, PCI_COMMAND, old_command | PCI_COMMAND_MASTER);
    pci_save_state(dev);
    if (!dev->msix_enabled && dev->msix_cap) {
        u16 msix_flags;
        pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &msix_flags);
        if (!(msix_flags & PCI_MSIX_FLAGS_ENABLE))
            pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS,
                                  msix_flags | PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
    }
    pcie_do_flr(dev);
    pci_restore_state(dev);
    pci_write_config_word(dev, PCI_COMMAND, old_command);
    if (callers && pci_load_and_free_saved_state(dev, &callers))
        dev_warn(&dev->dev, "saved state lost over reset\n");
    return 0;
}

static int reset_intel_generic_dev(struct pci_dev *dev, int probe)
{
    if ((dev->class_ >> 8) != PCI_CLASS_SERIAL_USB)
        return -ENOTTY;
    int pos = pci_find_capability(dev, PCI_CAP_ID_VNDR);
    if (!pos)
        return -ENOTTY;
    if (probe)
        return 0;
    pci_write_config_byte(dev, pos + 4, 1);
    msleep(100);
    return 0;
}

struct pci_dev_reset_method {
    u16 vendor;
    u16 device;
    int (*reset)(struct pci_dev *dev, int probe);
};

#define PCI_DEV_ROW(vendor, device, handler) { vendor, device, handler },
extern const struct pci_dev_reset_method pci_dev_reset_methods[] = {
    PCI_DEV_RESET_METHODS(PCI_DEV_ROW)
    { 0, 0, nullptr },
};

int pci_dev_specific_reset(struct pci_dev *dev, int probe)
{
    const auto *row = pci_dev_table_next(pci_dev_reset_methods, &pci_dev_reset_method::reset,
                                         dev->vendor, dev->device);
    return row->reset ? row->reset(dev, probe) : -ENOTTY;
}

// ---- DMA source ----

static struct pci_dev *pci_func_0_dma_source(struct pci_dev *dev)
{
    if (!PCI_FUNC(dev->devfn))
        return pci_dev_get(dev);
    return pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
}

struct pci_dev_dma_source_row {
    u16 vendor;
    u16 device;
    struct pci_dev *(*dma_source)(struct pci_dev *dev);
};

extern const struct pci_dev_dma_source_row pci_dev_dma_source[] = {
    PCI_DEV_DMA_SOURCE(PCI_DEV_ROW)
    { 0, 0, nullptr },
};

struct pci_dev *pci_get_dma_source(struct pci_dev *dev)
{
    const auto *row = pci_dev_table_next(pci_dev_dma_source, &pci_dev_dma_source_row::dma_source,
                                         dev->vendor, dev->device);
    return row->dma_source ? row->dma_source(dev) : pci_dev_get(dev);
}

// ---- ACS ----

// Only with the AMD IOMMU present (its IVRS table) does the answer matter.
static int pci_quirk_amd_sb_acs(struct pci_dev *dev, u16 acs_flags)
{
    if (!dev->multifunction || !pci_is_root_bus(dev->bus))
        return -ENODEV;
    // Only whether it exists: the header copy leaves no mapping behind.
    struct acpi_table_header header;
    if (ACPI_FAILURE(acpi_get_table_header("IVRS", 0, &header)))
        return -ENODEV;
    return pci_amd_sb_acs_answer(acs_flags);
}

struct pci_dev_acs_enabled_row {
    u16 vendor;
    u16 device;
    int (*acs_enabled)(struct pci_dev *dev, u16 acs_flags);
};

extern const struct pci_dev_acs_enabled_row pci_dev_acs_enabled[] = {
    PCI_DEV_ACS_ENABLED(PCI_DEV_ROW)
    { 0, 0, nullptr },
};
#undef PCI_DEV_ROW

int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags)
{
    constexpr auto handler = &pci_dev_acs_enabled_row::acs_enabled;
    for (const auto *row = pci_dev_table_next(pci_dev_acs_enabled, handler, dev->vendor,
                                              dev->device);
         row->acs_enabled;
         row = pci_dev_table_next(row + 1, handler, dev->vendor, dev->device)) {
        if (int ret = row->acs_enabled(dev, acs_flags); ret >= 0)
            return ret;
    }
    return -ENOTTY;
}

} // extern "C"
