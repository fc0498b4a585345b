// The PC platform's rows of the PCI fix-up table: chipset registers and
// header fields that firmware or the silicon leaves wrong, host bridges
// that normal scanning misses, the boot video device. They run after the
// core's rows of each phase.
#define PCI_FIXUP_RUN_LATE
#include <tovra/pci.h>
#include <tovra/dmi.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/printk.h>
#include <tovra/vgaarb.h>
#include <x86/io.h>
#include <x86/pci_x86.h>

extern "C" {

// The SB600's HPET BAR overlaps memory that others use: hide it.
static void sb600_disable_hpet_bar(struct pci_dev *dev)
{
    if (dev->revision > 0x2e)
        return;
    outb(0x55, 0xcd6);
    u8 val = inb(0xcd7);
    outb(0x55, 0xcd6);
    outb(val | 0x80, 0xcd7);
}
DECLARE_PCI_FIXUP_EARLY(PCI_VENDOR_ID_ATI, 0x4385, sb600_disable_hpet_bar);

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

// Memory the firmware of this notebook uses without saying so.
static void twinhead_reserve_killing_zone(struct pci_dev *dev)
{
    if (dev->subsystem_vendor == 0x14ff && dev->subsystem_device == 0xa003) {
        pr_info("Reserving memory on Twinhead H12Y\n");
        request_mem_region(0xffb00000, 0x100000, "twinhead");
    }
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x27b9, twinhead_reserve_killing_zone);

static const struct dmi_system_id toshiba_ohci1394_dmi_table[] = {
    { .ident = "Toshiba PS5 based laptop",
      .matches = { DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PS5") } },
    { .ident = "Toshiba PSM4 based laptop",
      .matches = { DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PSM4") } },
    { .ident = "Toshiba A40 based laptop",
      .matches = { DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PSA40U") } },
    {}
};

static bool toshiba_ohci1394_machine()
{
    return dmi_check_system(toshiba_ohci1394_dmi_table) != 0;
}

// These notebooks' FireWire controller loses its cache line size, interrupt
// line and BARs on the way through D3.
u16 toshiba_line_size;

static void pci_pre_fixup_toshiba_ohci1394(struct pci_dev *dev)
{
    if (!toshiba_ohci1394_machine())
        return;
    dev->current_state = PCI_D3cold;
    pci_read_config_word(dev, PCI_CACHE_LINE_SIZE, &toshiba_line_size);
}

static void pci_post_fixup_toshiba_ohci1394(struct pci_dev *dev)
{
    if (!toshiba_ohci1394_machine())
        return;
    pci_write_config_word(dev, PCI_CACHE_LINE_SIZE, toshiba_line_size);
    u8 line = 0;
    pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
    dev->irq = line;
    pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, (u32)pci_resource_start(dev, 0));
    pci_write_config_dword(dev, PCI_BASE_ADDRESS_1, (u32)pci_resource_start(dev, 1));
}
DECLARE_PCI_FIXUP_HEADER(0x104c, 0x8032, pci_pre_fixup_toshiba_ohci1394);
DECLARE_PCI_FIXUP_ENABLE(0x104c, 0x8032, pci_post_fixup_toshiba_ohci1394);

static const struct dmi_system_id msi_k8t_dmi_table[] = {
    { .ident = "MSI-K8T-Neo2Fir",
      .matches = { DMI_MATCH(DMI_SYS_VENDOR, "MSI"), DMI_MATCH(DMI_PRODUCT_NAME, "MS-6702E") } },
    {}
};

static bool msi_k8t_machine()
{
    return dmi_check_system(msi_k8t_dmi_table) != 0;
}

// The board's firmware leaves the on-board sound function switched off.
static void pci_fixup_msi_k8t_onboard_sound(struct pci_dev *dev)
{
    if (!msi_k8t_machine())
        return;
    u8 val = 0;
    pci_read_config_byte(dev, 0x50, &val);
    if (!(val & 0x40))
        return;
    pci_write_config_byte(dev, 0x50, val & ~0x40);
    pci_read_config_byte(dev, 0x50, &val);
    if (val & 0x40)
        dev_info(&dev->dev, "Detected MSI K8T Neo2-FIR; can't enable onboard soundcard!\n");
    else
        dev_info(&dev->dev, "Detected MSI K8T Neo2-FIR; enabled onboard soundcard\n");
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VIA, 0x3227, pci_fixup_msi_k8t_onboard_sound);
DECLARE_PCI_FIXUP_RESUME(PCI_VENDOR_ID_VIA, 0x3227, pci_fixup_msi_k8t_onboard_sound);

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


// The 440KX/GX host bridge hides the root bus behind it.
static void pci_fixup_i450gx(struct pci_dev *d)
{
    u8 busno = 0;
    pci_read_config_byte(d, 0x4a, &busno);
    dev_info(&d->dev, "i440KX/GX host bridge; secondary bus %02x\n", busno);
    pcibios_scan_root(busno);
    pcibios_last_bus = -1;
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x84c4, pci_fixup_i450gx);

// Each of the 450NX's two expander bridges leads to one or two root buses.
static void pci_fixup_i450nx(struct pci_dev *d)
{
    dev_warn(&d->dev, "Searching for i450NX host bridges\n");
    int reg = 0xd0;
    for (int pxb = 0; pxb < 2; pxb++) {
        u8 busno = 0, suba = 0, subb = 0;
        pci_read_config_byte(d, reg++, &busno);
        pci_read_config_byte(d, reg++, &suba);
        pci_read_config_byte(d, reg++, &subb);
        dev_dbg(&d->dev, "i450NX PXB %d: %02x/%02x/%02x\n", pxb, busno, suba, subb);
        if (busno)
            pcibios_scan_root(busno);           // bus A
        if (suba < subb)
            pcibios_scan_root(suba + 1);        // bus B
    }
    pcibios_last_bus = -1;
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x84ca, pci_fixup_i450nx);

// The display the firmware booted on: VGA is routed to it through every
// bridge above, and it decodes. Its ROM is the shadow copy at 0xc0000.
static void pci_fixup_video(struct pci_dev *pdev)
{
    u16 config = 0;
    for (struct pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
        struct pci_dev *bridge = bus->self;
        if (bridge && pci_is_bridge(bridge)) {
            pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &config);
            if (!(config & PCI_BRIDGE_CTL_VGA))
                return;
        }
    }
    config = 0;
    pci_read_config_word(pdev, PCI_COMMAND, &config);
    if (!(config & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)))
        return;
    pdev->resource[PCI_ROM_RESOURCE].flags |= IORESOURCE_ROM_SHADOW;
    dev_printk(KERN_DEBUG, &pdev->dev, "Boot video device\n");
    if (!vga_default_device())
        vga_set_default_device(pdev);
}

// E7520 root ports 0x3595-0x359a mishandle ASPM: writes of the ASPM
// control bits of a device below are filtered out of its Link Control.
static constexpr u16 E7520_FIRST_ROOT_PORT = 0x3595;
int quirk_aspm_offset[6 << 3];

static int aspm_index(u16 root_port, unsigned int devfn)
{
    return ((root_port - E7520_FIRST_ROOT_PORT) << 3) + (int)(devfn & 7);
}

static int quirk_pcie_aspm_read(struct pci_bus *bus, unsigned int devfn, int where, int size,
                                u32 *value)
{
    return raw_pci_read((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

static int quirk_pcie_aspm_write(struct pci_bus *bus, unsigned int devfn, int where, int size,
                                 u32 value)
{
    const int offset = quirk_aspm_offset[aspm_index(bus->self->device, devfn)];
    if (offset && where == offset)
        value &= ~(u32)PCI_EXP_LNKCTL_ASPMC;
    return raw_pci_write((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

struct pci_ops quirk_pcie_aspm_ops = {
    .read = quirk_pcie_aspm_read,
    .write = quirk_pcie_aspm_write,
};

// A function without the PCI Express capability has no Link Control to
// guard (offset 0), rather than its BAR 0 at capability 0 + 0x10.
static void pcie_rootport_aspm_quirk(struct pci_dev *pdev)
{
    struct pci_bus *pbus = pdev->subordinate;
    if (!pbus)
        return;
    if (list_empty(&pbus->devices)) {
        // An empty slot (or one emptied by removal) keeps the parent's
        // operations.
        for (int i = aspm_index(pdev->device, 0); i <= aspm_index(pdev->device, 7); i++)
            quirk_aspm_offset[i] = 0;
        pci_bus_set_ops(pbus, pbus->parent->ops);
        return;
    }
    struct pci_dev *dev;
    list_for_each_entry(dev, &pbus->devices, bus_list)
        quirk_aspm_offset[aspm_index(pdev->device, dev->devfn)] =
            dev->pcie_cap ? dev->pcie_cap + PCI_EXP_LNKCTL : 0;
    pci_bus_set_ops(pbus, &quirk_pcie_aspm_ops);
    dev_info(&pbus->dev, "writes to ASPM control bits will be ignored\n");
}

DECLARE_PCI_FIXUP_CLASS_FINAL(PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_ID, PCI_CLASS_DISPLAY_VGA, 8,
                              pci_fixup_video);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_INTEL, 0x359a, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_INTEL, 0x3599, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_INTEL, 0x3598, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_INTEL, 0x3597, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_INTEL, 0x3596, pcie_rootport_aspm_quirk);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_INTEL, 0x3595, pcie_rootport_aspm_quirk);

} // extern "C"
