// A configuration dword of the host bridge read through each method the
// machine offers: the port pair of mechanism 1, and the memory window of
// MMCONFIG (scripts/bench.sh gives that row a Q35 boot of its own; without
// the window the row's figure means nothing).
#include <tovra/kbench.h>
#include <tovra/pci.h>
#include <x86/pci_x86.h>

namespace {

void read_dwords(const struct pci_raw_ops *ops, unsigned long n)
{
    u32 v;
    for (unsigned long i = 0; i < n; i++)
        ops->read(0, 0, PCI_DEVFN(0, 0), PCI_VENDOR_ID, 4, &v);
}

} // namespace

KBENCH(pci_conf1_read_dword)
{
    if (raw_pci_ops == &pci_direct_conf1)
        read_dwords(&pci_direct_conf1, n);
}

KBENCH(pci_mmcfg_read_dword)
{
    if (raw_pci_ext_ops == &pci_mmcfg)
        read_dwords(&pci_mmcfg, n);
}
