// Power states and saved configuration on the emulator's real functions:
// pci-testdev's header saved, overwritten and written back (also through
// an exported blob), blobs refused by a function whose buffers differ, and
// a virtio function behind a root port taken to D3hot and back.
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/slab.h>

namespace {

bool full_machine()
{
    return ktest_booted_with("pci_ktest_full");
}

struct pci_dev *find(unsigned int vendor, unsigned int device)
{
    return pci_get_device(vendor, device, nullptr);
}

// The first function with the power-management capability and a memory BAR.
struct pci_dev *find_pm_function()
{
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (dev->pm_cap && dev->vendor == 0x1af4)
            return dev;
    }
    return nullptr;
}

u32 cfg(struct pci_dev *dev, int where)
{
    u32 v;
    pci_read_config_dword(dev, where, &v);
    return v;
}

// Overwrites what a restore must bring back: a BAR, the interrupt line.
void scribble(struct pci_dev *dev)
{
    pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, 0);
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 0x5a);
}

} // namespace

KTEST(pci_pm, header_is_saved_and_restored)
{
    struct pci_dev *dev = find(0x1b36, 0x0005);
    if (!dev) {
        KEXPECT(!full_machine(), "pci-testdev missing");
        return;
    }
    u32 bar0 = cfg(dev, PCI_BASE_ADDRESS_0), line = cfg(dev, PCI_INTERRUPT_LINE);
    KEXPECT_EQ(pci_save_state(dev), 0);
    KEXPECT(dev->state_saved);
    scribble(dev);
    KEXPECT_NE(cfg(dev, PCI_BASE_ADDRESS_0), bar0);
    pci_restore_state(dev);
    KEXPECT_EQ(cfg(dev, PCI_BASE_ADDRESS_0), bar0);
    KEXPECT_EQ(cfg(dev, PCI_INTERRUPT_LINE), line);
    KEXPECT(!dev->state_saved, "a restore uses the saved state up");

    // A restore without a saved state touches nothing.
    scribble(dev);
    pci_restore_state(dev);
    KEXPECT_EQ(cfg(dev, PCI_BASE_ADDRESS_0), 0u);

    // The exported blob carries the header to a later load.
    pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, bar0);
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, (u8)line);
    KEXPECT_EQ(pci_save_state(dev), 0);
    struct pci_saved_state *blob = pci_store_saved_state(dev);
    KASSERT(blob != nullptr);
    pci_restore_state(dev);
    KEXPECT(pci_store_saved_state(dev) == nullptr, "nothing saved, nothing stored");
    scribble(dev);
    KEXPECT_EQ(pci_load_and_free_saved_state(dev, &blob), 0);
    KEXPECT(blob == nullptr, "the blob is freed");
    KEXPECT(dev->state_saved);
    pci_restore_state(dev);
    KEXPECT_EQ(cfg(dev, PCI_BASE_ADDRESS_0), bar0);
    KEXPECT_EQ(cfg(dev, PCI_INTERRUPT_LINE), line);
    pci_dev_put(dev);
}

KTEST(pci_pm, blob_needs_matching_buffers)
{
    struct pci_dev *plain = find(0x1b36, 0x0005);
    struct pci_dev *express = nullptr;
    for_each_pci_dev(express) {
        if (pci_is_pcie(express))
            break;
    }
    if (!plain || !express) {
        KEXPECT(!full_machine() || !ktest_booted_with("pci_ktest_q35"),
                "pci-testdev or a PCI Express function missing");
        pci_dev_put(plain);
        pci_dev_put(express);
        return;
    }
    KASSERT(pci_find_saved_cap(express, PCI_CAP_ID_EXP) != nullptr);
    KEXPECT_EQ(pci_find_saved_cap(express, PCI_CAP_ID_EXP)->cap.size, 14u);

    // A conventional function's blob loads into an express one...
    KEXPECT_EQ(pci_save_state(plain), 0);
    struct pci_saved_state *blob = pci_store_saved_state(plain);
    KASSERT(blob != nullptr);
    pci_restore_state(plain);
    u32 saved[16];
    memcpy(saved, express->saved_config_space, sizeof(saved));
    KEXPECT_EQ(pci_load_and_free_saved_state(express, &blob), 0);
    KEXPECT(express->state_saved);
    express->state_saved = 0;
    memcpy(express->saved_config_space, saved, sizeof(saved));

    // ...but not the other way: the conventional one has no such buffer.
    KEXPECT_EQ(pci_save_state(express), 0);
    blob = pci_store_saved_state(express);
    KASSERT(blob != nullptr);
    express->state_saved = 0;
    plain->state_saved = 1;
    KEXPECT_EQ(pci_load_and_free_saved_state(plain, &blob), -EINVAL);
    KEXPECT(blob == nullptr, "a refused blob is freed too");
    KEXPECT(!plain->state_saved, "a refused blob leaves no saved state");
    pci_dev_put(plain);
    pci_dev_put(express);
}

KTEST(pci_pm, power_states_d0_d3hot)
{
    struct pci_dev *plain = find(0x1b36, 0x0005);
    if (plain) {
        // No power-management capability: D0 only.
        KEXPECT_EQ(plain->pm_cap, 0);
        KEXPECT_EQ(pci_set_power_state(plain, PCI_D3hot), -EIO);
        KEXPECT_EQ(plain->current_state, PCI_D0);
        pci_dev_put(plain);
    }
    struct pci_dev *dev = find_pm_function();
    if (!dev) {
        KEXPECT(!ktest_booted_with("pci_ktest_q35"), "no function with power management");
        return;
    }
    u16 pmcsr;
    u32 bar = cfg(dev, PCI_BASE_ADDRESS_0);
    KEXPECT_EQ(pci_set_power_state(dev, PCI_D0), 0);
    KEXPECT_EQ(dev->current_state, PCI_D0);
    KEXPECT_EQ(pci_set_power_state(dev, PCI_D3hot), 0);
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    KEXPECT_EQ(pmcsr & PCI_PM_CTRL_STATE_MASK, PCI_D3hot);
    KEXPECT_EQ(dev->current_state, PCI_D3hot);
    // Only D0 follows a deeper state.
    KEXPECT_EQ(pci_raw_set_power_state(dev, PCI_D1), -EINVAL);
    KEXPECT_EQ(pci_raw_set_power_state(dev, 7), -EINVAL);
    KEXPECT_EQ(pci_set_power_state(dev, PCI_D0), 0);
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
    KEXPECT_EQ(pmcsr & PCI_PM_CTRL_STATE_MASK, PCI_D0);
    KEXPECT_EQ(dev->current_state, PCI_D0);
    KEXPECT_EQ(cfg(dev, PCI_BASE_ADDRESS_0), bar, "the BAR survives D3hot");
    // D1 without support from the function.
    if (!dev->d1_support)
        KEXPECT_EQ(pci_set_power_state(dev, PCI_D1), -EIO);
    // A flagged function never goes to D3.
    dev->dev_flags |= PCI_DEV_FLAGS_NO_D3;
    KEXPECT_EQ(pci_set_power_state(dev, PCI_D3hot), 0);
    KEXPECT_EQ(dev->current_state, PCI_D0);
    dev->dev_flags &= ~PCI_DEV_FLAGS_NO_D3;
    pci_dev_put(dev);
}

KTEST(pci_pm, express_payload_and_read_request)
{
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (pci_is_pcie(dev))
            break;
    }
    if (!dev) {
        KEXPECT(!ktest_booted_with("pci_ktest_q35"), "no PCI Express function");
        return;
    }
    int rq = pcie_get_readrq(dev), mps = pcie_get_mps(dev);
    const int bad[] = { 0, 64, 100, 384, 8192, -128 };
    for (int v : bad) {
        KEXPECT_EQ(pcie_set_readrq(dev, v), -EINVAL, "read request %d", v);
        KEXPECT_EQ(pcie_set_mps(dev, v), -EINVAL, "payload %d", v);
    }
    KEXPECT_EQ(pcie_get_readrq(dev), rq, "refused sizes change nothing");
    const int good[] = { 128, 1024, 4096 };
    // The emulator's functions keep the field read-only: the write is made,
    // the function may ignore it.
    for (int v : good) {
        KEXPECT_EQ(pcie_set_readrq(dev, v), 0);
        KEXPECT(pcie_get_readrq(dev) == v || pcie_get_readrq(dev) == rq, "%d", v);
    }
    // Payloads only up to what the function supports.
    int most = 128 << dev->pcie_mpss;
    KEXPECT_EQ(pcie_set_mps(dev, most), 0);
    if (most < 4096)
        KEXPECT_EQ(pcie_set_mps(dev, most * 2), -EINVAL);
    KEXPECT_EQ(pcix_get_mmrbc(dev), -EINVAL, "no PCI-X capability");
    KEXPECT_EQ(pcix_set_mmrbc(dev, 1024), -EINVAL);
    KEXPECT_EQ(pcie_set_readrq(dev, rq), 0);
    KEXPECT_EQ(pcie_set_mps(dev, mps), 0);
    pci_dev_put(dev);
}
