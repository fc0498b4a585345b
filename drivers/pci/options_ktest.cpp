// The core's words of "pci=" as a boot gave them: ARI off, every PCI
// Express slot scanned, the safe payload policy, and pci-testdev at
// 00:04.0 whose 4 KiB memory BAR the alignment list grows to an aligned
// 1 MiB that assignment places again.
#include <tovra/ktest.h>
#include <tovra/pci.h>

namespace {

constexpr char OPTIONS[] =
    "pci=noari,foo,pcie_scan_all,pcie_bus_safe,resource_alignment=20@0000:00:04.0;00:05.0";

} // namespace

KTEST(pci_options, words_and_resource_alignment)
{
    if (!ktest_booted_with(OPTIONS))
        return;
    KEXPECT(pcie_ari_disabled);
    KEXPECT(pci_has_flag(PCI_SCAN_ALL_PCIE_DEVS));
    KEXPECT_EQ(pcie_bus_config, PCIE_BUS_SAFE);

    struct pci_dev *dev = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(4, 0));
    KASSERT(dev != nullptr, "pci-testdev at 00:04.0");
    struct resource *r = &dev->resource[0];
    KEXPECT_EQ(resource_size(r), 1u << 20);
    KEXPECT_EQ(r->start & ((1u << 20) - 1), 0u);
    KEXPECT(r->parent != nullptr, "placed again");
    u32 bar;
    pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar);
    KEXPECT_EQ(bar & PCI_BASE_ADDRESS_MEM_MASK, (u32)r->start);
    pci_dev_put(dev);

    // Without an order the page size: the 4 KiB BAR stays as it is.
    dev = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(5, 0));
    KASSERT(dev != nullptr, "pci-testdev at 00:05.0");
    KEXPECT_EQ(resource_size(&dev->resource[0]), 4096u);
    KEXPECT(dev->resource[0].parent != nullptr);
    pci_dev_put(dev);
}
