// Every USB host controller is taken from the firmware, halted and
// silenced before a driver sees it (final fix-up phase); and the AMD
// south-bridge detection with its PLL and prefetch workarounds.
#include <tovra/usb/pci_quirks.h>
#include <tovra/pci.h>
#include <tovra/delay.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/spinlock.h>
#include <tovra/string.h>
#include <x86/io.h>

namespace {

// UHCI: I/O ports from the base, and the legacy-support word in
// configuration space.
constexpr int UHCI_USBLEGSUP = 0xc0;
constexpr u16 UHCI_USBLEGSUP_RWC = 0x8f00;      // status bits, written one to clear
constexpr u16 UHCI_USBLEGSUP_RO = 0x5040;
constexpr int UHCI_USBCMD = 0;
constexpr int UHCI_USBINTR = 4;
constexpr u16 UHCI_USBCMD_RUN = 0x0001;
constexpr u16 UHCI_USBCMD_HCRESET = 0x0002;
constexpr u16 UHCI_USBCMD_EGSM = 0x0008;        // global suspend
constexpr u16 UHCI_USBCMD_CONFIGURE = 0x0040;
constexpr u16 UHCI_USBINTR_RESUME = 0x0002;

// OHCI registers.
constexpr int OHCI_CONTROL = 0x04;
constexpr int OHCI_CMDSTATUS = 0x08;
constexpr int OHCI_INTRENABLE = 0x10;
constexpr int OHCI_INTRDISABLE = 0x14;
constexpr int OHCI_FMINTERVAL = 0x34;
constexpr u32 OHCI_HCR = 1 << 0;                // controller reset
constexpr u32 OHCI_OCR = 1 << 3;                // ownership change request
constexpr u32 OHCI_CTRL_HCFS = 3 << 6;          // functional state
constexpr u32 OHCI_CTRL_IR = 1 << 8;            // interrupts routed to firmware
constexpr u32 OHCI_CTRL_RWC = 1 << 9;
constexpr u32 OHCI_INTR_OC = 1u << 30;

// EHCI.
constexpr int EHCI_HCC_PARAMS = 0x08;
constexpr u32 EHCI_USBLEGSUP_BIOS = 1 << 16;
constexpr int EHCI_USBLEGCTLSTS = 4;
constexpr int EHCI_USBCMD = 0x00;
constexpr int EHCI_USBSTS = 0x04;
constexpr int EHCI_USBINTR = 0x08;
constexpr int EHCI_CONFIGFLAG = 0x40;
constexpr u32 EHCI_USBCMD_RUN = 1 << 0;
constexpr u32 EHCI_USBSTS_HALTED = 1 << 12;

// xHCI.
constexpr int XHCI_HCC_PARAMS_OFFSET = 0x10;
constexpr u32 XHCI_EXT_CAPS_LEGACY = 1;
constexpr u32 XHCI_HC_BIOS_OWNED = 1 << 16;
constexpr u32 XHCI_HC_OS_OWNED = 1 << 24;
constexpr int XHCI_LEGACY_CONTROL_OFFSET = 0x04;
constexpr u32 XHCI_LEGACY_DISABLE_SMI = 0x000e1fee;   // SMI enables off
constexpr u32 XHCI_LEGACY_SMI_EVENTS = 0xe0000000;    // written one to clear
constexpr int XHCI_CMD_OFFSET = 0x00;
constexpr int XHCI_STS_OFFSET = 0x04;
constexpr u32 XHCI_CMD_RUN = 1 << 0;
constexpr u32 XHCI_IRQS = (1 << 2) | (1 << 3) | (1 << 10);
constexpr u32 XHCI_STS_HALT = 1 << 0;
constexpr u32 XHCI_STS_CNR = 1 << 11;
constexpr int XHCI_MAX_HALT_USEC = 16 * 1000;

// Intel port switching between the EHCI and xHCI controllers.
constexpr int USB_INTEL_XUSB2PR = 0xd0;
constexpr int USB_INTEL_USB2PRM = 0xd4;
constexpr int USB_INTEL_USB3_PSSEN = 0xd8;
constexpr int USB_INTEL_USB3PRM = 0xdc;

// AMD chipset registers.
constexpr u8 AB_REG_BAR_LOW = 0xe0;
constexpr u8 AB_REG_BAR_HIGH = 0xe1;
constexpr int AB_REG_BAR_SB700 = 0xf0;
constexpr u32 AX_INDXC = 0x30;
constexpr u32 AX_DATAC = 0x34;
constexpr int NB_PCIE_INDX_ADDR = 0xe0;
constexpr int NB_PCIE_INDX_DATA = 0xe4;
constexpr u32 PCIE_P_CNTL = 0x10040;
constexpr u32 BIF_NB = 0x10002;
constexpr u32 NB_PIF0_PWRDOWN_0 = 0x01100012;
constexpr u32 NB_PIF0_PWRDOWN_1 = 0x01100013;

// The probed chipset, shared by every USB host driver that asks.
struct amd_chipset_info {
    struct pci_dev *nb_dev;
    struct pci_dev *smbus_dev;
    int nb_type;                        // 1: 1022:9601, 2: 1022:1510, 3: 1022:9600
    struct amd_chipset_type sb_type;
    int isoc_reqs;                      // outstanding PLL-disable requests
    int probe_count;                    // users of the probed result
    int probe_result;                   // 1: the PLL workaround applies
};

} // namespace

extern "C" {

// Guards amd_chipset. Device lookups and reference drops happen outside.
DEFINE_SPINLOCK(amd_lock);
struct amd_chipset_info amd_chipset;

} // extern "C"

namespace {

bool amd_chipset_sb_type_init(struct amd_chipset_info *pinfo)
{
    u8 rev = 0;
    pinfo->sb_type.gen = AMD_CHIPSET_UNKNOWN;
    pinfo->smbus_dev = pci_get_device(PCI_VENDOR_ID_ATI, 0x4385, nullptr);
    if (pinfo->smbus_dev) {
        rev = pinfo->smbus_dev->revision;
        if (rev >= 0x10 && rev <= 0x1f)
            pinfo->sb_type.gen = AMD_CHIPSET_SB600;
        else if (rev >= 0x30 && rev <= 0x3f)
            pinfo->sb_type.gen = AMD_CHIPSET_SB700;
        else if (rev >= 0x40 && rev <= 0x4f)
            pinfo->sb_type.gen = AMD_CHIPSET_SB800;
    } else {
        pinfo->smbus_dev = pci_get_device(PCI_VENDOR_ID_AMD, 0x780b, nullptr);
        if (!pinfo->smbus_dev) {
            pinfo->sb_type.gen = NOT_AMD_CHIPSET;
            return false;
        }
        rev = pinfo->smbus_dev->revision;
        if (rev >= 0x11 && rev <= 0x14)
            pinfo->sb_type.gen = AMD_CHIPSET_HUDSON2;
        else if (rev >= 0x15 && rev <= 0x18)
            pinfo->sb_type.gen = AMD_CHIPSET_BOLTON;
        else if (rev >= 0x39 && rev <= 0x3a)
            pinfo->sb_type.gen = AMD_CHIPSET_YANGTZE;
    }
    pinfo->sb_type.rev = rev;
    return true;
}

} // namespace

extern "C" {

static void usb_amd_quirk_pll(bool disable)
{
    spin_guard g(&amd_lock);
    if (disable) {
        if (++amd_chipset.isoc_reqs > 1)
            return;
    } else {
        if (--amd_chipset.isoc_reqs > 0)
            return;
    }
    const amd_chipset_gen gen = amd_chipset.sb_type.gen;
    u32 addr = 0, val;
    if (gen == AMD_CHIPSET_SB800 || gen == AMD_CHIPSET_HUDSON2 || gen == AMD_CHIPSET_BOLTON) {
        outb_p(AB_REG_BAR_LOW, 0xcd6);
        u32 addr_low = inb_p(0xcd7);
        outb_p(AB_REG_BAR_HIGH, 0xcd6);
        u32 addr_high = inb_p(0xcd7);
        addr = addr_high << 8 | addr_low;
    } else if (gen == AMD_CHIPSET_SB700 && amd_chipset.sb_type.rev <= 0x3b) {
        pci_read_config_dword(amd_chipset.smbus_dev, AB_REG_BAR_SB700, &addr);
    } else {
        return;
    }
    // No ACPI block programmed: ports 0 and 4 are the DMA controller's.
    if (!addr || addr > 0xfff8)
        return;
    outl_p(AX_INDXC, (u16)addr);
    outl_p(0x40, (u16)(addr + 4));
    outl_p(AX_DATAC, (u16)addr);
    val = inl_p((u16)(addr + 4));
    if (disable) {
        val &= ~0x08u;
        val |= (1 << 4) | (1 << 9);
    } else {
        val |= 0x08;
        val &= ~((1u << 4) | (1u << 9));
    }
    outl_p(val, (u16)(addr + 4));

    struct pci_dev *nb = amd_chipset.nb_dev;
    if (!nb)
        return;
    const u32 bit = disable ? 0 : 1;
    if (amd_chipset.nb_type == 1 || amd_chipset.nb_type == 3) {
        pci_write_config_dword(nb, NB_PCIE_INDX_ADDR, PCIE_P_CNTL);
        pci_read_config_dword(nb, NB_PCIE_INDX_DATA, &val);
        val &= ~(1u | (1u << 3) | (1u << 4) | (1u << 9) | (1u << 12));
        val |= bit | (bit << 3) | (bit << 12);
        val |= ((!bit) << 4) | ((!bit) << 9);
        pci_write_config_dword(nb, NB_PCIE_INDX_DATA, val);

        pci_write_config_dword(nb, NB_PCIE_INDX_ADDR, BIF_NB);
        pci_read_config_dword(nb, NB_PCIE_INDX_DATA, &val);
        val &= ~(1u << 8);
        val |= bit << 8;
        pci_write_config_dword(nb, NB_PCIE_INDX_DATA, val);
    } else if (amd_chipset.nb_type == 2) {
        static constexpr u32 indices[] = { NB_PIF0_PWRDOWN_0, NB_PIF0_PWRDOWN_1 };
        for (u32 index : indices) {
            pci_write_config_dword(nb, NB_PCIE_INDX_ADDR, index);
            pci_read_config_dword(nb, NB_PCIE_INDX_DATA, &val);
            if (disable)
                val &= ~(0x3fu << 7);
            else
                val |= 0x3f << 7;
            pci_write_config_dword(nb, NB_PCIE_INDX_DATA, val);
        }
    }
}

} // extern "C"

namespace {

bool mmio_resource_enabled(struct pci_dev *pdev, int idx)
{
    u16 cmd = 0;
    pci_read_config_word(pdev, PCI_COMMAND, &cmd);
    return pci_resource_start(pdev, idx) && (cmd & PCI_COMMAND_MEMORY);
}

bool io_type_enabled(struct pci_dev *pdev)
{
    u16 cmd = 0;
    pci_read_config_word(pdev, PCI_COMMAND, &cmd);
    return cmd & PCI_COMMAND_IO;
}

void quirk_usb_handoff_uhci(struct pci_dev *pdev)
{
    if (!io_type_enabled(pdev))
        return;
    for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
        if (pci_resource_flags(pdev, i) & IORESOURCE_IO) {
            unsigned long base = (unsigned long)pci_resource_start(pdev, i);
            if (base)
                uhci_check_and_reset_hc(pdev, base);
            return;
        }
    }
}

void quirk_usb_handoff_ohci(struct pci_dev *pdev)
{
    // The registers up to HcFmInterval must lie inside the BAR.
    if (!mmio_resource_enabled(pdev, 0) || pci_resource_len(pdev, 0) < OHCI_FMINTERVAL + 4)
        return;
    u8 __iomem *base = (u8 __iomem *)pci_ioremap_bar(pdev, 0);
    if (!base)
        return;
    const u32 control = readl(base + OHCI_CONTROL);
    if (control & OHCI_CTRL_IR) {
        writel(OHCI_INTR_OC, base + OHCI_INTRENABLE);
        writel(OHCI_OCR, base + OHCI_CMDSTATUS);
        int wait_time = 500;
        while (wait_time > 0 && (readl(base + OHCI_CONTROL) & OHCI_CTRL_IR)) {
            wait_time -= 10;
            msleep(10);
        }
        if (wait_time <= 0)
            dev_warn(&pdev->dev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n",
                     readl(base + OHCI_CONTROL));
    }
    writel(~0u, base + OHCI_INTRDISABLE);
    // A controller that is not in reset state gets a bus reset.
    if (control & OHCI_CTRL_HCFS) {
        writel(control & OHCI_CTRL_RWC, base + OHCI_CONTROL);
        readl(base + OHCI_CONTROL);
        msleep(50);
    }
    const u32 fminterval = readl(base + OHCI_FMINTERVAL);
    writel(OHCI_HCR, base + OHCI_CMDSTATUS);
    for (int cnt = 30; cnt > 0; --cnt) {
        if (!(readl(base + OHCI_CMDSTATUS) & OHCI_HCR))
            break;
        udelay(1);
    }
    writel(fminterval, base + OHCI_FMINTERVAL);
    iounmap(base);
}

} // namespace

// Tablets whose firmware never lets go of their EHCI controllers.
extern "C" const struct dmi_system_id ehci_dmi_nohandoff_table[] = {
    { .matches = { DMI_MATCH(DMI_BOARD_NAME, "EXOPG06411"),
                   DMI_MATCH(DMI_BIOS_VERSION, "Lucid-CE-133") } },
    { .matches = { DMI_MATCH(DMI_BOARD_NAME, "M11JB"), DMI_MATCH(DMI_BIOS_VERSION, "Lucid-") } },
    { .matches = { DMI_MATCH(DMI_BOARD_NAME, "Ordissimo"),
                   DMI_MATCH(DMI_BIOS_VERSION, "Lucid-") } },
    { .matches = { DMI_MATCH(DMI_BOARD_VENDOR, "HASEE"), DMI_MATCH(DMI_BOARD_NAME, "E210"),
                   DMI_MATCH(DMI_BIOS_VERSION, "6.00") } },
    {}
};

namespace {

bool ehci_firmware_never_hands_off()
{
    return dmi_check_system(ehci_dmi_nohandoff_table) != 0;
}

void ehci_bios_handoff(struct pci_dev *pdev, u8 __iomem *op_reg_base, u32 cap, u8 offset)
{
    bool try_handoff = true, tried_handoff = false;
    if (pdev->vendor == PCI_VENDOR_ID_INTEL && (pdev->device == 0x283a || pdev->device == 0x27cc) &&
        ehci_firmware_never_hands_off())
        try_handoff = false;
    if (try_handoff && (cap & EHCI_USBLEGSUP_BIOS)) {
        dev_dbg(&pdev->dev, "EHCI: BIOS handoff\n");
        pci_write_config_byte(pdev, offset + 3, 1);
        for (int msec = 1000; (cap & EHCI_USBLEGSUP_BIOS) && msec > 0; msec -= 10) {
            tried_handoff = true;
            msleep(10);
            pci_read_config_dword(pdev, offset, &cap);
        }
    }
    if (cap & EHCI_USBLEGSUP_BIOS) {
        if (try_handoff)
            dev_warn(&pdev->dev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", cap);
        pci_write_config_byte(pdev, offset + 2, 0);
    }
    pci_write_config_dword(pdev, offset + EHCI_USBLEGCTLSTS, 0);
    // Firmware owned the ports: they go back to the companion controllers.
    if (tried_handoff)
        writel(0, op_reg_base + EHCI_CONFIGFLAG);
}

void quirk_usb_disable_ehci(struct pci_dev *pdev)
{
    if (!mmio_resource_enabled(pdev, 0))
        return;
    u8 __iomem *base = (u8 __iomem *)pci_ioremap_bar(pdev, 0);
    if (!base)
        return;
    const u8 cap_length = readb(base);
    // The operational registers up to CONFIGFLAG must lie inside the BAR.
    if (pci_resource_len(pdev, 0) < (resource_size_t)cap_length + EHCI_CONFIGFLAG + 4) {
        iounmap(base);
        return;
    }
    u8 __iomem *op_reg_base = base + cap_length;
    const u32 hcc_params = readl(base + EHCI_HCC_PARAMS);
    u8 offset = (hcc_params >> 8) & 0xff;
    int count = 256 / 4;
    while (offset && --count) {
        u32 cap = 0;
        pci_read_config_dword(pdev, offset, &cap);
        switch (cap & 0xff) {
        case 1:
            ehci_bios_handoff(pdev, op_reg_base, cap, offset);
            break;
        case 0:
            cap = 0;            // a reserved ID ends the list
            [[fallthrough]];
        default:
            dev_warn(&pdev->dev, "EHCI: unrecognized capability %02x\n", cap & 0xff);
            break;
        }
        offset = (cap >> 8) & 0xff;
    }
    if (!count)
        dev_printk(KERN_DEBUG, &pdev->dev, "EHCI: capability loop?\n");

    u32 val = readl(op_reg_base + EHCI_USBSTS);
    if (!(val & EHCI_USBSTS_HALTED)) {
        writel(readl(op_reg_base + EHCI_USBCMD) & ~EHCI_USBCMD_RUN, op_reg_base + EHCI_USBCMD);
        for (int tries = 0; tries < 20; tries++) {
            writel(0x3f, op_reg_base + EHCI_USBSTS);
            udelay(100);
            val = readl(op_reg_base + EHCI_USBSTS);
            if (val == ~0u || (val & EHCI_USBSTS_HALTED))
                break;
        }
    }
    writel(0, op_reg_base + EHCI_USBINTR);
    writel(0x3f, op_reg_base + EHCI_USBSTS);
    iounmap(base);
}

// The next extended capability, as a byte offset; 0 at the end.
int xhci_find_next_cap_offset(u8 __iomem *base, int ext_offset)
{
    u32 next = readl(base + ext_offset);
    if (ext_offset == XHCI_HCC_PARAMS_OFFSET) {
        next = (next >> 16) & 0xffff;
        ext_offset = 0;
    } else {
        next = (next >> 8) & 0xff;
    }
    return next ? ext_offset + (int)(next << 2) : 0;
}

void quirk_usb_handoff_xhci(struct pci_dev *pdev)
{
    if (!mmio_resource_enabled(pdev, 0))
        return;
    const resource_size_t len = pci_resource_len(pdev, 0);
    if (len < XHCI_HCC_PARAMS_OFFSET + 4)
        return;
    u8 __iomem *base = (u8 __iomem *)ioremap_nocache(pci_resource_start(pdev, 0), len);
    if (!base)
        return;
    u32 val;
    int ext_cap_offset = xhci_find_next_cap_offset(base, XHCI_HCC_PARAMS_OFFSET);
    for (;;) {
        if ((resource_size_t)ext_cap_offset + sizeof(val) > len) {
            dev_warn(&pdev->dev, "xHCI controller failing to respond");
            iounmap(base);
            return;
        }
        if (!ext_cap_offset)
            break;
        val = readl(base + ext_cap_offset);
        if ((val & 0xff) == XHCI_EXT_CAPS_LEGACY)
            break;
        ext_cap_offset = xhci_find_next_cap_offset(base, ext_cap_offset);
    }
    if (ext_cap_offset) {
        // Offsets only grow: the walk above cannot loop.
        if (val & XHCI_HC_BIOS_OWNED) {
            writel(val | XHCI_HC_OS_OWNED, base + ext_cap_offset);
            if (handshake(base + ext_cap_offset, XHCI_HC_BIOS_OWNED, 0, 5000, 10)) {
                dev_warn(&pdev->dev, "xHCI BIOS handoff failed (BIOS bug ?) %08x\n", val);
                writel(val & ~XHCI_HC_BIOS_OWNED, base + ext_cap_offset);
            }
        }
        if ((resource_size_t)ext_cap_offset + XHCI_LEGACY_CONTROL_OFFSET + 4 <= len) {
            u8 __iomem *ctl = base + ext_cap_offset + XHCI_LEGACY_CONTROL_OFFSET;
            writel((readl(ctl) & XHCI_LEGACY_DISABLE_SMI) | XHCI_LEGACY_SMI_EVENTS, ctl);
        }
    }
    if (pdev->vendor == PCI_VENDOR_ID_INTEL)
        usb_enable_intel_xhci_ports(pdev);
    const u32 cap_length = readl(base) & 0xff;
    if (cap_length + XHCI_STS_OFFSET + 4 > len) {
        iounmap(base);
        return;
    }
    u8 __iomem *op_reg_base = base + cap_length;
    if (handshake(op_reg_base + XHCI_STS_OFFSET, XHCI_STS_CNR, 0, 5000000, 10))
        dev_warn(&pdev->dev, "xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n",
                 readl(op_reg_base + XHCI_STS_OFFSET));
    val = readl(op_reg_base + XHCI_CMD_OFFSET);
    writel(val & ~(XHCI_CMD_RUN | XHCI_IRQS), op_reg_base + XHCI_CMD_OFFSET);
    if (handshake(op_reg_base + XHCI_STS_OFFSET, XHCI_STS_HALT, 1, XHCI_MAX_HALT_USEC, 125))
        dev_warn(&pdev->dev, "xHCI HW did not halt within %d usec status = 0x%x\n",
                 XHCI_MAX_HALT_USEC, readl(op_reg_base + XHCI_STS_OFFSET));
    iounmap(base);
}

} // namespace

extern "C" {

void uhci_reset_hc(struct pci_dev *pdev, unsigned long base)
{
    // Status bits cleared, legacy traps off.
    pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
    outw(UHCI_USBCMD_HCRESET, (u16)(base + UHCI_USBCMD));
    mb();
    udelay(5);
    if (inw((u16)(base + UHCI_USBCMD)) & UHCI_USBCMD_HCRESET)
        dev_warn(&pdev->dev, "HCRESET not completed yet!\n");
    outw(0, (u16)(base + UHCI_USBINTR));
    outw(0, (u16)(base + UHCI_USBCMD));
}
EXPORT_SYMBOL_GPL(uhci_reset_hc);

// A controller that is configured, suspended, stopped and with only the
// resume interrupt enabled may keep its state (and its devices' sessions).
int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base)
{
    u16 legsup = 0;
    pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
    if (legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC)) {
        dev_dbg(&pdev->dev, "%s: legsup = 0x%04x\n", "uhci_check_and_reset_hc", legsup);
        goto reset_needed;
    }
    {
        const u16 cmd = inw((u16)(base + UHCI_USBCMD));
        if ((cmd & UHCI_USBCMD_RUN) || !(cmd & UHCI_USBCMD_CONFIGURE) || !(cmd & UHCI_USBCMD_EGSM)) {
            dev_dbg(&pdev->dev, "%s: cmd = 0x%04x\n", "uhci_check_and_reset_hc", cmd);
            goto reset_needed;
        }
        const u16 intr = inw((u16)(base + UHCI_USBINTR));
        if (intr & ~UHCI_USBINTR_RESUME) {
            dev_dbg(&pdev->dev, "%s: intr = 0x%04x\n", "uhci_check_and_reset_hc", intr);
            goto reset_needed;
        }
    }
    return 0;
reset_needed:
    dev_dbg(&pdev->dev, "Performing full reset\n");
    uhci_reset_hc(pdev, base);
    return 1;
}
EXPORT_SYMBOL_GPL(uhci_check_and_reset_hc);

void usb_disable_xhci_ports(struct pci_dev *xhci_pdev)
{
    pci_write_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, 0);
    pci_write_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, 0);
}
EXPORT_SYMBOL_GPL(usb_disable_xhci_ports);

void usb_enable_intel_xhci_ports(struct pci_dev *xhci_pdev)
{
    // This notebook cannot switch its ports.
    if (xhci_pdev->subsystem_vendor == 0x104d && xhci_pdev->subsystem_device == 0x90a8)
        return;
    bool have_ehci = false;
    struct pci_dev *companion = nullptr;
    while ((companion = pci_get_class(PCI_CLASS_SERIAL_USB_EHCI, companion)) != nullptr) {
        if (companion->vendor == PCI_VENDOR_ID_INTEL) {
            have_ehci = true;
            pci_dev_put(companion);
            break;
        }
    }
    if (!have_ehci)
        return;
    u32 ports = 0;
    pci_read_config_dword(xhci_pdev, USB_INTEL_USB3PRM, &ports);
    dev_dbg(&xhci_pdev->dev, "Configurable ports to enable SuperSpeed: 0x%x\n", ports);
    pci_write_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, ports);
    pci_read_config_dword(xhci_pdev, USB_INTEL_USB3_PSSEN, &ports);
    dev_dbg(&xhci_pdev->dev, "USB 3.0 ports that are now enabled under xHCI: 0x%x\n", ports);
    pci_read_config_dword(xhci_pdev, USB_INTEL_USB2PRM, &ports);
    dev_dbg(&xhci_pdev->dev, "Configurable USB 2.0 ports to hand over to xCHI: 0x%x\n", ports);
    pci_write_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, ports);
    pci_read_config_dword(xhci_pdev, USB_INTEL_XUSB2PR, &ports);
    dev_dbg(&xhci_pdev->dev, "USB 2.0 ports that are now switched over to xHCI: 0x%x\n", ports);
}
EXPORT_SYMBOL_GPL(usb_enable_intel_xhci_ports);

int usb_amd_find_chipset_info(void)
{
    {
        spin_guard g(&amd_lock);
        if (amd_chipset.probe_count > 0) {
            amd_chipset.probe_count++;
            return amd_chipset.probe_result;
        }
    }
    struct amd_chipset_info info;
    memset(&info, 0, sizeof(info));
    int ret = 0;
    if (amd_chipset_sb_type_init(&info)) {
        const amd_chipset_gen gen = info.sb_type.gen;
        if (gen == AMD_CHIPSET_UNKNOWN || gen == AMD_CHIPSET_SB600 || gen == AMD_CHIPSET_YANGTZE ||
            (gen == AMD_CHIPSET_SB700 && info.sb_type.rev > 0x3b)) {
            pci_dev_put(info.smbus_dev);
            info.smbus_dev = nullptr;
        } else {
            static constexpr u16 north_bridges[] = { 0x9601, 0x1510, 0x9600 };
            for (int i = 0; i < 3 && !info.nb_dev; i++) {
                info.nb_dev = pci_get_device(PCI_VENDOR_ID_AMD, north_bridges[i], nullptr);
                if (info.nb_dev)
                    info.nb_type = i + 1;
            }
            ret = info.probe_result = 1;
            printk(KERN_DEBUG "QUIRK: Enable AMD PLL fix\n");
        }
    }
    spin_lock(&amd_lock);
    if (amd_chipset.probe_count > 0) {
        // Another caller committed first: take its result, drop ours.
        amd_chipset.probe_count++;
        ret = amd_chipset.probe_result;
        spin_unlock(&amd_lock);
        pci_dev_put(info.nb_dev);
        pci_dev_put(info.smbus_dev);
    } else {
        info.probe_count = 1;
        amd_chipset = info;
        spin_unlock(&amd_lock);
    }
    return ret;
}
EXPORT_SYMBOL_GPL(usb_amd_find_chipset_info);

// An unbalanced put finds the count at 0 and leaves it there.
void usb_amd_dev_put(void)
{
    struct pci_dev *nb, *smbus;
    {
        spin_guard g(&amd_lock);
        if (amd_chipset.probe_count > 0)
            amd_chipset.probe_count--;
        if (amd_chipset.probe_count > 0)
            return;
        nb = amd_chipset.nb_dev;
        smbus = amd_chipset.smbus_dev;
        amd_chipset.nb_dev = nullptr;
        amd_chipset.smbus_dev = nullptr;
        amd_chipset.nb_type = 0;
        memset(&amd_chipset.sb_type, 0, sizeof(amd_chipset.sb_type));
        amd_chipset.isoc_reqs = 0;
        amd_chipset.probe_result = 0;
    }
    pci_dev_put(nb);
    pci_dev_put(smbus);
}
EXPORT_SYMBOL_GPL(usb_amd_dev_put);

void usb_amd_quirk_pll_disable(void)
{
    usb_amd_quirk_pll(true);
}
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_disable);

void usb_amd_quirk_pll_enable(void)
{
    usb_amd_quirk_pll(false);
}
EXPORT_SYMBOL_GPL(usb_amd_quirk_pll_enable);

int usb_amd_prefetch_quirk(void)
{
    usb_amd_find_chipset_info();
    return amd_chipset.sb_type.gen == AMD_CHIPSET_SB800;
}
EXPORT_SYMBOL_GPL(usb_amd_prefetch_quirk);

int usb_amd_hang_symptom_quirk(void)
{
    usb_amd_find_chipset_info();
    const struct amd_chipset_type t = amd_chipset.sb_type;
    return t.gen == AMD_CHIPSET_SB600 ||
           (t.gen == AMD_CHIPSET_SB700 && (t.rev == 0x3a || t.rev == 0x3b));
}
EXPORT_SYMBOL_GPL(usb_amd_hang_symptom_quirk);

int usb_hcd_amd_remote_wakeup_quirk(struct pci_dev *pdev)
{
    usb_amd_find_chipset_info();
    if (amd_chipset.sb_type.gen == AMD_CHIPSET_YANGTZE) {
        dev_dbg(&pdev->dev, "QUIRK: Enable AMD remote wakeup fix\n");
        return 1;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(usb_hcd_amd_remote_wakeup_quirk);

void sb800_prefetch(struct pci_dev *dev, int on)
{
    u16 misc = 0;
    pci_read_config_word(dev, 0x50, &misc);
    pci_write_config_word(dev, 0x50, on ? (misc | 0x0300) : (misc & 0xfcff));
}
EXPORT_SYMBOL_GPL(sb800_prefetch);

int handshake(void __iomem *ptr, u32 mask, u32 done, int wait_usec, int delay_usec)
{
    do {
        if ((readl(ptr) & mask) == done)
            return 0;
        udelay(delay_usec);
        wait_usec -= delay_usec;
    } while (wait_usec > 0);
    return -ETIMEDOUT;
}

static void quirk_usb_early_handoff(struct pci_dev *pdev)
{
    // This vendor's controllers are not behind a firmware.
    if (pdev->vendor == 0x184e)
        return;
    const unsigned int c = pdev->class_;
    if (c != PCI_CLASS_SERIAL_USB_UHCI && c != PCI_CLASS_SERIAL_USB_OHCI &&
        c != PCI_CLASS_SERIAL_USB_EHCI && c != PCI_CLASS_SERIAL_USB_XHCI)
        return;
    if (pci_enable_device(pdev) < 0) {
        dev_warn(&pdev->dev, "Can't enable PCI device, BIOS handoff failed.\n");
        return;
    }
    if (c == PCI_CLASS_SERIAL_USB_UHCI)
        quirk_usb_handoff_uhci(pdev);
    else if (c == PCI_CLASS_SERIAL_USB_OHCI)
        quirk_usb_handoff_ohci(pdev);
    else if (c == PCI_CLASS_SERIAL_USB_EHCI)
        quirk_usb_disable_ehci(pdev);
    else
        quirk_usb_handoff_xhci(pdev);
    pci_disable_device(pdev);
}
DECLARE_PCI_FIXUP_CLASS_FINAL(PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_ID, PCI_CLASS_SERIAL_USB, 8,
                              quirk_usb_early_handoff);

} // extern "C"
