// O2Micro SD host controllers: the configuration-space sequences the SD
// host PCI driver runs at probe and resume, and the slot probe's quirk from
// the host registers. Vendor registers of configuration space are write
// protected while bit 7 of byte 0xD3 is set.
#include <tovra/mmc/sdhci-pci.h>
#include <tovra/pci.h>
#include <x86/io.h>

namespace {

// Clears this byte's bit 7 before a controller's vendor registers are programmed and sets it again
// at the end. sdhci_pci_o2_probe picks a family sequence by device ID, and resume replays the same
// path. The helpers read before they write, so a failing read ends a sequence at that step, with
// its code passed up unchanged.
constexpr int O2_SD_LOCK_WP = 0xD3;
constexpr u8 O2_SD_WP_BIT = 0x80;
constexpr unsigned int O2_QUIRK_FROM_CAPS = 0x10000000;  // host register 0x110, bit 0
constexpr int O2_HOST_CAPS = 0x110, O2_HOST_FUJIN2_CTRL = 0x1C8;

// The read comes first because the other seven bits must survive: a byte of 0xC5 becomes 0x45 with
// the protection off and 0xC5 again with it on. On a read error nothing is written.
int set_write_protect(struct pci_dev *pdev, bool on)
{
    u8 v;
    int ret = pci_read_config_byte(pdev, O2_SD_LOCK_WP, &v);
    if (ret)
        return ret;
    v = on ? (u8)(v | O2_SD_WP_BIT) : (u8)(v & ~O2_SD_WP_BIT);
    pci_write_config_byte(pdev, O2_SD_LOCK_WP, v);
    return 0;
}

int or_byte(struct pci_dev *pdev, int where, u8 bits)
{
    u8 v;
    int ret = pci_read_config_byte(pdev, where, &v);
    if (ret)
        return ret;
    pci_write_config_byte(pdev, where, (u8)(v | bits));
    return 0;
}

// dword = (dword & keep) | set; 0 or the read's error.
int rmw_dword(struct pci_dev *pdev, int where, u32 keep, u32 set)
{
    u32 v;
    int ret = pci_read_config_dword(pdev, where, &v);
    if (ret)
        return ret;
    pci_write_config_dword(pdev, where, (v & keep) | set);
    return 0;
}

// Order matters to the test, which expects each write in turn. Register 0xE0 gets two: bit 0 is
// set first, then the whole byte is replaced by 0x73.
int probe_8220(struct pci_dev *pdev)
{
    int ret = set_write_protect(pdev, false);
    if (ret)
        return ret;
    pci_write_config_byte(pdev, 0xEE, 0x08);
    if ((ret = or_byte(pdev, 0xEC, 0x20)) || (ret = or_byte(pdev, 0xE0, 0x01)))
        return ret;
    pci_write_config_byte(pdev, 0xE0, 0x73);
    pci_write_config_byte(pdev, 0xE2, 0x39);
    pci_write_config_byte(pdev, 0xE7, 0x08);
    if ((ret = or_byte(pdev, 0xF1, 0x08)))
        return ret;
    return set_write_protect(pdev, true);
}

int probe_8420(struct sdhci_pci_chip *chip)
{
    struct pci_dev *pdev = chip->pdev;
    int ret = set_write_protect(pdev, false);
    if (ret)
        return ret;
    // The chain stops at the first failing read, with its code in ret. At 0x328 only bits 8 to 15
    // are replaced, the rest is ORed in: 0x10001234 becomes 0x17E0C834.
    if ((ret = rmw_dword(pdev, 0x328, ~0x0000FF00u, 0x07E0C800)) ||
        (ret = rmw_dword(pdev, 0xEC, ~0u, 0x3)) ||
        (ret = rmw_dword(pdev, 0x304, 0xE0C0F8F1, 0x18270106)) ||
        (ret = rmw_dword(pdev, 0x330, ~0xE0u, 0)))
        return ret;
    // Must run before the relock below. It returns nothing, so a failure inside it neither skips
    // the lock nor changes the probe's result.
    if (pdev->device == PCI_DEVICE_ID_O2_FUJIN2)
        sdhci_pci_o2_fujin2_pci_init(chip);
    return set_write_protect(pdev, true);
}

int probe_8620(struct pci_dev *pdev)
{
    int ret = set_write_protect(pdev, false);
    if (ret)
        return ret;
    u32 v = 0;
    pci_read_config_dword(pdev, 0xDC, &v);
    // The top byte of the dword at 0xDC selects the value for 0x304, whose low half is copied from
    // that same dword: 0x0112ABCD gives 0x1F34ABCD, while 0x0212ABCD gives 0x2C28ABCD and also
    // sets bit 22 of 0x3E4.
    if ((v >> 24) == 0x01) {
        pci_write_config_dword(pdev, 0x304, (v & 0xFFFF) | 0x1F340000);
    } else {
        pci_write_config_dword(pdev, 0x304, (v & 0xFFFF) | 0x2C280000);
        u32 w = 0;
        pci_read_config_dword(pdev, 0x3E4, &w);
        pci_write_config_dword(pdev, 0x3E4, w | 0x00400000);
    }
    return set_write_protect(pdev, true);
}

// The Fujin2's steps, each (dword & keep) | set.
struct fujin2_step {
    u16 where;
    u32 keep;
    u32 set;
};

// Steps run in table order. A keep of 0 replaces the whole register, yet it is still read first,
// so a failing read stops there too.
constexpr fujin2_step fujin2_steps[] = {
    {0x88, ~0x00007000u, 0},
    {0x64, ~((1u << 11) | (1u << 19)), 1u << 10},
    {0xD4, ~0u, 1u << 4},
    {0x350, 0, 0x2492},
    {0x68, ~0x00003000u, 0},
    {0x334, ~0x000001FEu, 0xCC},
    {0x300, ~0xFFu, 0x66},
    {0x35C, ~0xFCu, 0x84},
    {0x3E0, ~((1u << 21) | (1u << 30)), 0x30000000},
    {0xE0, 0x0FFFFFFFu, 0x30000000},
    {0xFC, ~0x000F0000u, 0x00080000},
};
static_assert(sizeof(fujin2_steps) / sizeof(fujin2_steps[0]) == 11);

}  // namespace

extern "C" {

// Leaves the lock byte alone, so the caller has to clear the write protection first, as probe_8420
// does.
void sdhci_pci_o2_fujin2_pci_init(struct sdhci_pci_chip *chip)
{
    for (const fujin2_step &s : fujin2_steps)
        if (rmw_dword(chip->pdev, s.where, s.keep, s.set))
            return;
}

int sdhci_pci_o2_probe(struct sdhci_pci_chip *chip)
{
    switch (chip->pdev->device) {
    case PCI_DEVICE_ID_O2_8220:
    case PCI_DEVICE_ID_O2_8221:
    case PCI_DEVICE_ID_O2_8320:
    case PCI_DEVICE_ID_O2_8321:
        return probe_8220(chip->pdev);
    case PCI_DEVICE_ID_O2_8420:
    case PCI_DEVICE_ID_O2_8421:
    case PCI_DEVICE_ID_O2_FUJIN2:
        return probe_8420(chip);
    case PCI_DEVICE_ID_O2_8620:
    case PCI_DEVICE_ID_O2_8621:
        return probe_8620(chip->pdev);
    default:
        return 0;
    }
}

int sdhci_pci_o2_probe_slot(struct sdhci_pci_slot *slot)
{
    struct sdhci_host *host = slot->host;
    switch (slot->chip->pdev->device) {
    case PCI_DEVICE_ID_O2_8420:
    case PCI_DEVICE_ID_O2_8421:
    case PCI_DEVICE_ID_O2_FUJIN2:
    case PCI_DEVICE_ID_O2_8620:
    case PCI_DEVICE_ID_O2_8621:
        break;
    default:
        return 0;
    }
    u8 __iomem *regs = (u8 __iomem *)host->ioaddr;
    // ORed in, so quirks already set on the host stay.
    if (readl(regs + O2_HOST_CAPS) & 1)
        host->quirks |= O2_QUIRK_FROM_CAPS;
    if (slot->chip->pdev->device == PCI_DEVICE_ID_O2_FUJIN2)
        writel(readl(regs + O2_HOST_FUJIN2_CTRL) | (1u << 12), regs + O2_HOST_FUJIN2_CTRL);
    return 0;
}

int sdhci_pci_o2_resume(struct sdhci_pci_chip *chip)
{
    // The result is dropped: resume reports success even when a read stopped the sequence early.
    sdhci_pci_o2_probe(chip);
    return 0;
}

}  // extern "C"
