// The PC platform's rows of the PCI fix-up table: chipset registers and
// header fields that firmware or the silicon leaves wrong.
#include <tovra/pci.h>
#include <tovra/init.h>
#include <tovra/printk.h>

extern "C" {

// The Cyrix 5530's memory write-back corrupts memory: turn it off.
static void pci_early_fixup_cyrix_5530(struct pci_dev *dev)
{
    u8 r;
    pci_read_config_byte(dev, 0x42, &r);
    r &= 0xfd;
    pci_write_config_byte(dev, 0x42, r);
}
DECLARE_PCI_FIXUP_EARLY(PCI_VENDOR_ID_CYRIX, 0x0100, pci_early_fixup_cyrix_5530);
DECLARE_PCI_FIXUP_RESUME(PCI_VENDOR_ID_CYRIX, 0x0100, pci_early_fixup_cyrix_5530);

// An interrupt controller on a PCI card whose window firmware has wired
// into the board: never move it.
static void pci_siemens_interrupt_controller(struct pci_dev *dev)
{
    dev->resource[0].flags |= IORESOURCE_PCI_FIXED;
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_SIEMENS, 0x0015, pci_siemens_interrupt_controller);

// nForce2: the C1 halt-disconnect setting firmware often leaves off, which
// hangs the machine when the processor idles.
static void pci_fixup_nforce2(struct pci_dev *dev)
{
    u32 val;
    pci_read_config_dword(dev, 0x6c, &val);
    if ((val & 0x00ff0000) != 0x00010000) {
        dev_warn(&dev->dev, "nForce2 C1 Halt Disconnect fixup\n");
        pci_write_config_dword(dev, 0x6c, (val & 0xff00ffff) | 0x00010000);
    }
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x01e0, pci_fixup_nforce2);
DECLARE_PCI_FIXUP_RESUME(PCI_VENDOR_ID_NVIDIA, 0x01e0, pci_fixup_nforce2);

// The 82801 hub-to-PCI bridges decode subtractively without saying so in
// their interface byte.
static void pci_fixup_transparent_bridge(struct pci_dev *dev)
{
    if ((dev->device & 0xff00) == 0x2400)
        dev->transparent = 1;
}
DECLARE_PCI_FIXUP_CLASS_HEADER(PCI_VENDOR_ID_INTEL, PCI_FIXUP_ANY_ID, PCI_CLASS_BRIDGE_PCI, 8,
                               pci_fixup_transparent_bridge);

// VIA north bridges whose memory write queue corrupts data.
static void pci_fixup_via_northbridge_bug(struct pci_dev *dev)
{
    int where = 0x55;
    u8 keep = 0x1f;
    if (dev->device == 0x3099) {
        pci_write_config_byte(dev, PCI_LATENCY_TIMER, 0);
        where = 0x95;
    } else if (dev->device == 0x0305 && (dev->revision == 0x81 || dev->revision == 0x84)) {
        keep = 0x3f;
    }
    u8 v;
    pci_read_config_byte(dev, where, &v);
    if (v & ~keep) {
        dev_warn(&dev->dev,
                 "Disabling VIA memory write queue (PCI ID %04x, rev %02x): [%02x] %02x & %02x -> %02x\n",
                 dev->device, dev->revision, where, v, keep, v & keep);
        pci_write_config_byte(dev, where, v & keep);
    }
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VIA, 0x3099, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VIA, 0x3112, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VIA, 0x3102, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VIA, 0x0305, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_RESUME(PCI_VENDOR_ID_VIA, 0x3099, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_RESUME(PCI_VENDOR_ID_VIA, 0x3112, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_RESUME(PCI_VENDOR_ID_VIA, 0x3102, pci_fixup_via_northbridge_bug);
DECLARE_PCI_FIXUP_RESUME(PCI_VENDOR_ID_VIA, 0x0305, pci_fixup_via_northbridge_bug);

// The PIIX4 power-management function raises IRQ 9 whatever its header says.
static void pci_fixup_piix4_acpi(struct pci_dev *dev)
{
    dev->irq = 9;
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x7113, pci_fixup_piix4_acpi);

// Two SiS host bridges hang with longer latency timers than 32 clocks.
static void pci_fixup_latency(struct pci_dev *dev)
{
    dev_dbg(&dev->dev, "Setting max latency to 32\n");
    pcibios_max_latency = 32;
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_SI, 0x5598, pci_fixup_latency);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_SI, 0x5597, pci_fixup_latency);

// Early 53C810 revisions report class 0.
static void pci_fixup_ncr53c810(struct pci_dev *dev)
{
    if (!dev->class_) {
        dev_info(&dev->dev, "Fixing NCR 53C810 class code\n");
        dev->class_ = PCI_CLASS_STORAGE_SCSI << 8;
    }
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NCR, 0x0001, pci_fixup_ncr53c810);

// The UMC 8673F IDE controller's BARs read as memory though they are ports.
static void pci_fixup_umc_ide(struct pci_dev *dev)
{
    dev_warn(&dev->dev, "Fixing base address flags\n");
    for (int i = 0; i < 4; i++)
        dev->resource[i].flags |= PCI_BASE_ADDRESS_SPACE_IO;
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_UMC, 0x673a, pci_fixup_umc_ide);

} // extern "C"
