// The PCI-phase chipset quirks: chipsets whose firmware leaves the HPET
// off get it switched on (and on again at resume), the SB600 loses the
// HPET's MSI channels, AMD family 16h stops DRAM scrubbing and one Intel
// chipset family loses interrupt balancing.
#include <x86/early_quirks.h>
#include <x86/hpet.h>
#include <x86/io.h>
#include <tovra/bug.h>
#include <tovra/device.h>
#include <tovra/interrupt.h>
#include <tovra/pci.h>
#include <tovra/pci_fixup.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>

extern "C" {

// Runs fixups for the PCI devices matched by the table at the end. The HPET handlers do nothing
// once an address is known; otherwise they read the chipset's enable bit or set it, and publish
// the result in force_hpet_address. A handler that did the enabling also records its device and a
// resume type, and the ICH one keeps its register block mapped. force_hpet_resume uses that shared
// state to switch the timer on again after a suspend. The remaining fixups change DRAM scrubbing,
// HPET MSI use or interrupt balancing and leave nothing for the resume.
enum hpet_force_resume_type force_hpet_resume_type;
struct pci_dev *cached_dev;
// Stays mapped only after ich_force_enable_hpet switched the HPET on itself; its other exits leave
// this null, which the resume checks.
void __iomem *rcba_base;
extern int no_irq_affinity;

}  // extern "C"

namespace {

// The first of the pages a chipset may offer. The ICH handlers add a page number shifted by 12, so
// page 3 gives 0xfed03000.
constexpr unsigned long HPET_BASE = 0xfed00000;

// Either address being nonzero settles the matter, so the first handler to find or enable an HPET
// wins and later matches leave it alone.
bool hpet_known() { return hpet_address || force_hpet_address; }

// ICH2 to ICH5: bits 15-17 of dword 0xD0; bit 17 enables, bits 15-16
// choose the page.
void old_ich_force_hpet(struct pci_dev *dev)
{
    if (hpet_known())
        return;
    u32 gen_cntl;
    pci_read_config_dword(dev, 0xd0, &gen_cntl);
    // Moves bits 15-17 down to 0-2. A register value of 0x30000 gives 6: enabled (4) with page 2,
    // so the address is 0xfed02000.
    u32 val = gen_cntl >> 15 & 0x7;
    if (val & 0x4) {
        // Already on, so no resume type is recorded and the resume will not touch this chipset.
        force_hpet_address = HPET_BASE | (val & 0x3) << 12;
        dev_dbg(&dev->dev, "HPET at 0x%lx\n", force_hpet_address);
        return;
    }
    // All three bits are cleared before the enable bit is set, which selects page 0 and keeps the
    // rest of the register.
    gen_cntl &= ~(0x7u << 15);
    gen_cntl |= 0x4u << 15;
    pci_write_config_dword(dev, 0xd0, gen_cntl);
    // The chipset may ignore the write, so only the value read back decides, and the page is taken
    // from it too.
    pci_read_config_dword(dev, 0xd0, &gen_cntl);
    val = gen_cntl >> 15 & 0x7;
    if (val & 0x4) {
        force_hpet_address = HPET_BASE | (val & 0x3) << 12;
        dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
        cached_dev = dev;
        force_hpet_resume_type = OLD_ICH_FORCE_HPET_RESUME;
        return;
    }
    dev_dbg(&dev->dev, "Failed to force enable HPET\n");
}

} // namespace

extern "C" {
static void old_ich_force_enable_hpet(struct pci_dev *dev) { old_ich_force_hpet(dev); }

// These parts need the user's word first.
static void old_ich_force_enable_hpet_user(struct pci_dev *dev)
{
    // Without the boot option this does nothing and prints no hint, unlike the handlers that ask
    // hpet_forced_by_user.
    if (hpet_force_user)
        old_ich_force_hpet(dev);
}
} // extern "C"

namespace {

// Callers test hpet_known first, so the hint about the boot option appears only while no HPET
// address is known.
bool hpet_forced_by_user(struct pci_dev *dev)
{
    if (hpet_force_user)
        return true;
    dev_warn(&dev->dev, "HPET not enabled in BIOS. You might try hpet=force boot option\n");
    return false;
}

} // namespace

extern "C" {
static void vt8237_force_enable_hpet(struct pci_dev *dev)
{
    if (hpet_known() || !hpet_forced_by_user(dev))
        return;
    u32 val;
    pci_read_config_dword(dev, 0x68, &val);
    if (val & 0x80) {
        // The low ten bits hold the enable bit and are not part of the address: 0xfed00080 gives
        // 0xfed00000.
        force_hpet_address = val & ~0x3ffu;
        dev_dbg(&dev->dev, "HPET at 0x%lx\n", force_hpet_address);
        return;
    }
    pci_write_config_dword(dev, 0x68, HPET_BASE | 0x80);
    pci_read_config_dword(dev, 0x68, &val);
    if (val & 0x80) {
        force_hpet_address = val & ~0x3ffu;
        dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
        cached_dev = dev;
        force_hpet_resume_type = VT8237_FORCE_HPET_RESUME;
        return;
    }
    dev_dbg(&dev->dev, "Failed to force enable HPET\n");
}

static void nvidia_force_enable_hpet(struct pci_dev *dev)
{
    if (hpet_known() || !hpet_forced_by_user(dev))
        return;
    pci_write_config_dword(dev, 0x44, HPET_BASE | 1);
    u32 val;
    pci_read_config_dword(dev, 0x44, &val);
    // Bit 0 is the enable bit written above; a read-back of 0xfed00001 gives 0xfed00000.
    force_hpet_address = val & 0xfffffffe;
    force_hpet_resume_type = NVIDIA_FORCE_HPET_RESUME;
    dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
    cached_dev = dev;
}
} // extern "C"

namespace {

// The SB4x0's revision through the same steps as the early quirk; a
// failed access warns once. Returns the revision, or -1.
int ati_ixp4x0_rev(struct pci_dev *dev)
{
    // Collects the errors of all five accesses, so one failure anywhere makes the result -1 and
    // gives a single warning.
    int err = 0;
    u32 d = 0;
    u8 b = 0;
    err |= pci_read_config_byte(dev, 0xac, &b);
    b &= ~(1u << 5);
    err |= pci_write_config_byte(dev, 0xac, b);
    err |= pci_read_config_dword(dev, 0x70, &d);
    d |= 1u << 8;
    err |= pci_write_config_dword(dev, 0x70, d);
    err |= pci_read_config_dword(dev, 0x8, &d);
    // The revision is the lowest byte of the dword at offset 8 in a PCI header.
    d &= 0xff;
    dev_dbg(&dev->dev, "SB4X0 revision 0x%x\n", d);
    WARN_ONCE(err, "ati_ixp4x0_rev: config access failed");
    return err ? -1 : (int)d;
}

} // namespace

extern "C" {
static void ati_force_enable_hpet(struct pci_dev *dev)
{
    if (hpet_known() || !hpet_forced_by_user(dev))
        return;
    int rev = ati_ixp4x0_rev(dev);
    // The comparison is signed, so the -1 of a failed access is turned away along with revisions
    // below 0x82.
    if (rev < 0x82)
        return;
    pci_write_config_dword(dev, 0x14, HPET_BASE);
    u32 val;
    pci_read_config_dword(dev, 0x14, &val);
    force_hpet_address = val;
    // Port 0xcd6 selects a register and 0xcd7 carries its data. Register 0x72 is selected again
    // before each access; its bit 0 is set with the other bits kept, then read back.
    outb(0x72, 0xcd6);
    u8 b = inb(0xcd7);
    outb(0x72, 0xcd6);
    outb(b | 0x1, 0xcd7);
    outb(0x72, 0xcd6);
    b = inb(0xcd7);
    if (!(b & 0x1))
        return;
    // A second enable, bit 10 of dword 0x64, is set and read back in the same way.
    pci_read_config_dword(dev, 0x64, &val);
    val |= 1u << 10;
    pci_write_config_dword(dev, 0x64, val);
    pci_read_config_dword(dev, 0x64, &val);
    if (!(val & (1u << 10)))
        return;
    // Reached only when both enable bits have held, so the resume acts on this chipset only after
    // a complete enable.
    force_hpet_resume_type = ATI_FORCE_HPET_RESUME;
    dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
    cached_dev = dev;
}

static void force_disable_hpet_msi(struct pci_dev *) { hpet_msi_disable = true; }

// AMD family 16h northbridge function 3.
static void amd_disable_seq_and_redirect_scrub(struct pci_dev *dev)
{
    u32 val;
    pci_read_config_dword(dev, 0x58, &val);
    // The low five bits are written only when one of them is set; the rest of the register is
    // kept.
    if (val & 0x1f) {
        val &= ~0x1fu;
        pci_write_config_dword(dev, 0x58, val);
    }
    pci_read_config_dword(dev, 0x5c, &val);
    if (val & 0x1) {
        val &= ~0x1u;
        pci_write_config_dword(dev, 0x5c, val);
    }
}

// E7520/E7320/E7525 up to revision 9: device 8's word 0x4C tells whether
// the chipset can balance interrupts.
static void quirk_intel_irqbalance(struct pci_dev *dev)
{
    if (dev->revision > 0x09)
        return;
    u8 config;
    pci_read_config_byte(dev, 0xf4, &config);
    // Bit 1 is set for the read of device 8 below. config keeps the original byte, so the end of
    // the function can put it back if the bit was clear.
    pci_write_config_byte(dev, 0xf4, config | 0x2);
    u16 word = 0;
    pci_bus_read_config_word(dev->bus, PCI_DEVFN(8, 0), 0x4c, &word);
    if (!(word & (1u << 13))) {
        dev_info(&dev->dev, "Intel E7520/7320/7525 detected; disabling irq balancing and affinity\n");
        // A writable array, because the function takes a plain char pointer and a string literal
        // is const.
        char none[] = "";
        noirqdebug_setup(none);
        no_irq_affinity = 1;
    }
    // If the bit was already set on entry, the write above changed nothing and there is nothing to
    // restore.
    if (!(config & 0x2))
        pci_write_config_byte(dev, 0xf4, config);
}
} // extern "C"

namespace {

}  // namespace

extern "C" {

// ICH6 and later: the HPET configuration register in the root complex
// block at RCBA + 0x3404 (bit 7 enables, bits 0-1 choose the page). An
// enable this quirk made keeps the block mapped for the resume.
void ich_force_enable_hpet(struct pci_dev *dev)
{
    if (hpet_known())
        return;
    u32 rcba;
    pci_read_config_dword(dev, 0xf0, &rcba);
    // Drops the low 14 bits, which leaves a base aligned to the 0x4000 bytes mapped below:
    // 0xfed1c001 becomes 0xfed1c000. Zero means there is no block to map.
    rcba &= 0xffffc000;
    if (!rcba) {
        dev_dbg(&dev->dev, "RCBA disabled; cannot force enable HPET\n");
        return;
    }
    rcba_base = ioremap_nocache(rcba, 0x4000);
    if (!rcba_base) {
        dev_dbg(&dev->dev, "ioremap failed; cannot force enable HPET\n");
        return;
    }
    u32 val = readl((u8 __iomem *)rcba_base + 0x3404);
    if (val & 0x80) {
        force_hpet_address = HPET_BASE | (val & 0x3) << 12;
        dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
        // Firmware had enabled it, so the resume has no use for the mapping.
        iounmap(rcba_base);
        rcba_base = nullptr;
        return;
    }
    // Only bit 7 is added, so the page bits stay as they were found.
    writel(val | 0x80, (u8 __iomem *)rcba_base + 0x3404);
    val = readl((u8 __iomem *)rcba_base + 0x3404);
    if (!(val & 0x80)) {
        force_hpet_address = 0;
        iounmap(rcba_base);
        rcba_base = nullptr;
        dev_dbg(&dev->dev, "Failed to force enable HPET\n");
        return;
    }
    // The page comes from the value read back: 0x81 means enabled on page 1, at 0xfed01000.
    force_hpet_address = HPET_BASE | (val & 0x3) << 12;
    cached_dev = dev;
    force_hpet_resume_type = ICH_FORCE_HPET_RESUME;
    dev_dbg(&dev->dev, "Force enabled HPET at 0x%lx\n", force_hpet_address);
}

// With one processor, in the system-core resume. A chipset that does not
// keep the enable bit leaves the HPET off: the resume warns, as the clock
// cannot be trusted then.
void force_hpet_resume(void)
{
    // Starts true, so a case that does not read its register back counts as kept.
    bool kept = true;
    switch (force_hpet_resume_type) {
    // No quirk enabled an HPET here, so there is nothing to repeat and nothing to log.
    case NONE_FORCE_HPET_RESUME:
        return;
    case OLD_ICH_FORCE_HPET_RESUME: {
        if (!force_hpet_address || !cached_dev)
            return;
        u32 gen_cntl;
        pci_read_config_dword(cached_dev, 0xd0, &gen_cntl);
        // The same bits as at boot, which brings the HPET back on page 0.
        gen_cntl &= ~(0x7u << 15);
        gen_cntl |= 0x4u << 15;
        pci_write_config_dword(cached_dev, 0xd0, gen_cntl);
        pci_read_config_dword(cached_dev, 0xd0, &gen_cntl);
        kept = gen_cntl >> 15 & 0x4;
        break;
    }
    case ICH_FORCE_HPET_RESUME: {
        if (!force_hpet_address || !rcba_base)
            return;
        u32 val = readl((u8 __iomem *)rcba_base + 0x3404);
        // Written only if the bit was lost over the suspend; the read that follows decides in both
        // cases.
        if (!(val & 0x80))
            writel(val | 0x80, (u8 __iomem *)rcba_base + 0x3404);
        kept = readl((u8 __iomem *)rcba_base + 0x3404) & 0x80;
        break;
    }
    case VT8237_FORCE_HPET_RESUME: {
        if (!cached_dev)
            return;
        // Repeats the boot-time write in full, since the address and the enable bit share this
        // dword.
        pci_write_config_dword(cached_dev, 0x68, HPET_BASE | 0x80);
        u32 val;
        pci_read_config_dword(cached_dev, 0x68, &val);
        kept = val & 0x80;
        break;
    }
    case NVIDIA_FORCE_HPET_RESUME:
        if (!cached_dev)
            return;
        pci_write_config_dword(cached_dev, 0x44, HPET_BASE | 1);
        break;
    case ATI_FORCE_HPET_RESUME:
        if (!cached_dev)
            return;
        pci_write_config_dword(cached_dev, 0x14, HPET_BASE);
        break;
    }
    if (!kept) {
        printk(KERN_WARNING "HPET not enabled at resume: the chipset dropped the enable bit\n");
        return;
    }
    printk(KERN_DEBUG "Force enabled HPET at resume\n");
}

}  // extern "C"

// Header fixups run while a device is being set up during the bus scan, final ones later. A
// handler runs for each device whose vendor and device IDs match its entry.
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_ATI, 0x4385, force_disable_hpet_msi);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0050, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0051, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0260, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0360, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0361, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0362, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0363, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0364, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0365, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0366, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_NVIDIA, 0x0367, nvidia_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_ATI, 0x4372, ati_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VIA, 0x3177, vt8237_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VIA, 0x3227, vt8237_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VIA, 0x8324, vt8237_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x24d0, old_ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x24dc, old_ich_force_enable_hpet);
// From here to 0x25a1 the entries use the variant that acts only when the user asked for it.
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2480, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x248c, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x24c0, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x24cc, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x25a1, old_ich_force_enable_hpet_user);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2640, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2641, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2670, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x27b8, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x27b9, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x27bd, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2811, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2815, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x2916, ich_force_enable_hpet);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_INTEL, 0x3a16, ich_force_enable_hpet);
// The entries from here on set no HPET state, so their order relative to the HPET handlers does
// not matter.
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_AMD, 0x1533, amd_disable_seq_and_redirect_scrub);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_INTEL, 0x3590, quirk_intel_irqbalance);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_INTEL, 0x3592, quirk_intel_irqbalance);
DECLARE_PCI_FIXUP_FINAL(PCI_VENDOR_ID_INTEL, 0x359e, quirk_intel_irqbalance);
