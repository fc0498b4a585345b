// The fix-up table's runner, the start-up pass that releases the final
// phase for the devices found before it, and the core's fix-ups: hooks that
// change how the core treats a device, correct its header, claim chipset
// ranges, mend interrupt routing and chipset registers. The table of rows
// is at the end, in the order the hooks run.
#include <tovra/pci.h>
#include <tovra/pci_aspm.h>
#include <tovra/msi.h>
#include <x86/io.h>
#include <tovra/ioport.h>
#include <tovra/delay.h>
#include <tovra/string.h>
#include <tovra/bug.h>
#include <tovra/dmi.h>
#include <x86/io_apic.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/printk.h>
#include <tovra/sched.h>
#include <tovra/timekeeping.h>
#include "pci.h"

extern "C" {

// Runs, for one device and one phase, the hooks whose IDs and class match, and defines those hooks
// and their rows. pci_fixup_device picks the phase's run of rows and pci_do_fixups walks it,
// testing the device's current IDs at each row, so a hook that rewrites an ID or class changes
// which later rows match. This flag holds back the final phase until pci_apply_final_quirks sets
// it and replays that phase for devices already known. Some hooks cooperate through globals such
// as via_vlink_dev_lo, asus_hides_smbus and asus_rcba_base: one device or phase sets them, another
// reads them.
bool pci_apply_fixup_final_quirks;

// Host bridges: sizing their BARs must never turn off the decoding that
// memory itself goes through.
static void quirk_mmio_always_on(struct pci_dev *dev)
{
    dev->mmio_always_on = 1;
}

// Rows run from f up to but not including end, so an empty run calls nothing. The vendor, device
// and class are read from dev afresh for each row: once quirk_sis_503 has turned a device 0x0008
// into 0x0961, the 0x0961 row further down matches the same device in the same walk.
static void pci_do_fixups(struct pci_dev *dev, const struct pci_fixup *f,
                          const struct pci_fixup *end)
{
    for (; f < end; f++) {
        if (!pci_fixup_matches(*f, dev->vendor, dev->device, dev->class_))
            continue;
        dev_dbg(&dev->dev, "calling %pF\n", f->hook);
        // Both paths call the hook exactly once. The timed path exists for boot debugging and
        // brackets the same call with two clock reads.
        if (!initcall_debug) {
            f->hook(dev);
            continue;
        }
        pr_debug("calling  %pF @ %i for %s\n", f->hook, current->pid, pci_name(dev));
        ktime_t calltime = ktime_get();
        f->hook(dev);
        // The difference is in nanoseconds, and the shift by 10 divides by 1024 instead of 1000,
        // which avoids a 64-bit division. The printed figure is therefore slightly low: 1000000 ns
        // prints as 976 usecs.
        s64 delta = ktime_get().tv64 - calltime.tv64;
        pr_debug("pci fixup %pF returned after %lld usecs for %s\n", f->hook,
                 (long long)((u64)delta >> 10), pci_name(dev));
        (void)delta;
    }
}

// Entry point for the core: it may be called for each phase of each device, and a phase without
// matching rows costs just the walk. A final-phase call made too early is dropped without notice,
// because the start-up pass makes the same call again later.
void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
    // The entries are placed by phase name, so the order of the enum does not matter. A phase
    // added to the enum without an entry here would get two null bounds, which pci_do_fixups
    // treats as an empty run.
    static constexpr struct {
        const struct pci_fixup *start, *end;
    } runs[pci_fixup_nr_passes] = {
        [pci_fixup_early] = { __start_pci_fixups_early, __end_pci_fixups_early },
        [pci_fixup_header] = { __start_pci_fixups_header, __end_pci_fixups_header },
        [pci_fixup_final] = { __start_pci_fixups_final, __end_pci_fixups_final },
        [pci_fixup_enable] = { __start_pci_fixups_enable, __end_pci_fixups_enable },
        [pci_fixup_resume] = { __start_pci_fixups_resume, __end_pci_fixups_resume },
        [pci_fixup_suspend] = { __start_pci_fixups_suspend, __end_pci_fixups_suspend },
        [pci_fixup_resume_early] = { __start_pci_fixups_resume_early,
                                     __end_pci_fixups_resume_early },
    };
    // The cast turns a negative value into a very large one, so a single comparison guards both
    // ends of the array before it is indexed.
    if ((unsigned int)pass >= pci_fixup_nr_passes)
        return;
    // Devices found before the start-up pass get their final phase from it.
    if (pass == pci_fixup_final && !pci_apply_fixup_final_quirks)
        return;
    pci_do_fixups(dev, runs[pass].start, runs[pass].end);
}
EXPORT_SYMBOL(pci_fixup_device);

// Does two jobs in one walk over the devices: it runs the final phase that pci_fixup_device held
// back, and it settles pci_cache_line_size if nothing has set it yet.
static int __init pci_apply_final_quirks(void)
{
    struct pci_dev *dev = nullptr;
    // Counted in 32-bit words, as in the config register, hence the shifts by 2 in the messages:
    // 16 is shown as 64 bytes. Zero means that no device has reported a size so far.
    u8 cls = 0;
    if (pci_cache_line_size)
        printk(KERN_DEBUG "PCI: CLS %u bytes\n", pci_cache_line_size << 2);
    // Must come before the loop, since pci_fixup_device returns at once for the final phase while
    // this is false. From here on, devices found later get their final phase directly.
    pci_apply_fixup_final_quirks = true;
    for_each_pci_dev(dev) {
        pci_fixup_device(pci_fixup_final, dev);
        // The devices' cache line size, while it is not known: the first
        // value seen, or the default when two disagree.
        if (pci_cache_line_size)
            continue;
        u8 tmp = 0;
        pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
        // A zero register says nothing and is passed over. With the values 0, 16, 16, 8 the second
        // device sets cls to 16, the third agrees, and the fourth disagrees and brings in the
        // default. Once pci_cache_line_size is nonzero, the test above skips the register on the
        // remaining devices, while their fix-ups still run.
        if (!tmp || cls == tmp)
            continue;
        if (!cls) {
            cls = tmp;
            continue;
        }
        printk(KERN_DEBUG "PCI: CLS mismatch (%u != %u), using %u bytes\n", cls << 2,
               tmp << 2, pci_dfl_cache_line_size << 2);
        pci_cache_line_size = pci_dfl_cache_line_size;
    }
    // Still zero when no two devices disagreed. The size they share is taken, or the default if
    // none reported one.
    if (!pci_cache_line_size) {
        printk(KERN_DEBUG "PCI: CLS %u bytes, default %u\n", cls << 2,
               pci_dfl_cache_line_size << 2);
        pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
    }
    return 0;
}
fs_initcall_sync(pci_apply_final_quirks);


// ---- how the core treats a device ----

static void quirk_mellanox_tavor(struct pci_dev *dev)
{
    dev->broken_parity_status = 1;
}

static void quirk_transparent_bridge(struct pci_dev *dev)
{
    dev->transparent = 1;
}

// IDE controllers that lose their state in D3.
static void quirk_no_ata_d3(struct pci_dev *dev)
{
    // Set with OR because other hooks keep bits in the same word: a device 0x1002:0x4390 in IDE
    // mode gets this bit in the early phase and may get the MSI/INTx bit in the final one.
    dev->dev_flags |= PCI_DEV_FLAGS_NO_D3;
}

// PCI Express ports of these chipsets need a long settling time after D3
// and cannot do D1 or D2.
static void quirk_intel_pcie_pm(struct pci_dev *dev)
{
    // pci_pm_d3_delay is a global, so one matching port changes it for the whole system, while
    // no_d1d2 is set on this port alone.
    pci_pm_d3_delay = 120;
    dev->no_d1d2 = 1;
}

static void quirk_remove_d3_delay(struct pci_dev *dev)
{
    // Clears the wait stored on this device and leaves the global pci_pm_d3_delay as it is.
    dev->d3_delay = 0;
}

static void quirk_msi_intx_disable_bug(struct pci_dev *dev)
{
    dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
}

// Only with an SB700-class SMBus function of these revisions.
static void quirk_msi_intx_disable_ati_bug(struct pci_dev *dev)
{
    // The search returns the SMBus function with a reference held, which pci_dev_put gives back
    // below; the early return holds none. Both ends of the revision range count, so 0x30 and 0x3a
    // qualify and 0x3b does not.
    struct pci_dev *p = pci_get_device(PCI_VENDOR_ID_ATI, 0x4385, nullptr);
    if (!p)
        return;
    if (p->revision >= 0x30 && p->revision <= 0x3a)
        dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
    pci_dev_put(p);
}

static void quirk_msi_intx_disable_qca_bug(struct pci_dev *dev)
{
    if (dev->revision < 0x18) {
        dev_info(&dev->dev, "set MSI_INTX_DISABLE_BUG flag\n");
        dev->dev_flags |= PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG;
    }
}

static void quirk_hotplug_bridge(struct pci_dev *dev)
{
    dev->is_hotplug_bridge = 1;
}

static void quirk_broken_intx_masking(struct pci_dev *dev)
{
    dev->broken_intx_masking = 1;
}

static void fixup_mpss_256(struct pci_dev *dev)
{
    // The field is an exponent, the payload being 128 shifted left by it: 0 stands for 128 bytes
    // and 1 for 256.
    dev->pcie_mpss = 1;         // 256 bytes
}

// The rest of the space of this RAID adapter answers with garbage.
static void quirk_citrine(struct pci_dev *dev)
{
    // Offsets 0x00 to 0x9f remain part of the config space.
    dev->cfg_size = 0xa0;
}

static void quirk_p64h2_1k_io(struct pci_dev *dev)
{
    u16 en1k = 0;
    pci_read_config_word(dev, 0x40, &en1k);
    // The bridge's register is not changed here. The flag records that its I/O windows can start
    // and end on 1 KiB steps instead of the usual 4 KiB ones.
    if (en1k & 0x200) {
        dev_info(&dev->dev, "Enable I/O Space to 1KB granularity\n");
        dev->io_window_1k = 1;
    }
}

// Reads past the first 128 bytes of these NICs' VPD hang the chip.
static void quirk_brcm_570x_limit_vpd(struct pci_dev *dev)
{
    // Device 0x1639 counts only when the high half of its revision is zero, so revision 0x0f is
    // limited and 0x10 is not. The vpd pointer is tested as well, because a device may have no
    // VPD.
    const bool limited = dev->device == 0x164a || dev->device == 0x16aa ||
                         dev->device == 0x164c || dev->device == 0x16ac ||
                         (dev->device == 0x1639 && !(dev->revision & 0xf0));
    if (limited && dev->vpd)
        dev->vpd->len = 0x80;
}

static void quirk_amd_8131_mmrbc(struct pci_dev *dev)
{
    // The flag goes on the bus behind the bridge, since it concerns the devices there. A bridge
    // without such a bus has nothing to mark.
    if (dev->subordinate && dev->revision <= 0x12) {
        dev_info(&dev->dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
        dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
    }
}

static void quirk_isa_dma_hangs(struct pci_dev *dev)
{
    // The state is one global for the whole system, so the first matching bridge sets it and
    // further ones neither change it nor repeat the message.
    if (!isa_dma_bridge_buggy) {
        isa_dma_bridge_buggy = 1;
        dev_info(&dev->dev, "Activating ISA DMA hang workarounds\n");
    }
}

// ---- DMA paths between buses that chipsets break ----

// Prints only when the bits tested are not all set yet.
static void limit_pci_pci(struct pci_dev *dev, int bits, int tested, const char *msg)
{
    // The bits tested can be fewer than the bits set. quirk_alimagik sets its own bit and the
    // Triton bit but tests just its own, so its message still appears when quirk_triton ran
    // earlier. The OR happens in either case, which lets the limits of several chipsets add up.
    if ((pci_pci_problems & tested) != tested)
        dev_info(&dev->dev, "%s", msg);
    pci_pci_problems |= bits;
}

static void quirk_natoma(struct pci_dev *dev)
{
    limit_pci_pci(dev, PCIPCI_NATOMA, PCIPCI_NATOMA, "Limiting direct PCI/PCI transfers\n");
}

static void quirk_alimagik(struct pci_dev *dev)
{
    limit_pci_pci(dev, PCIPCI_ALIMAGIK | PCIPCI_TRITON, PCIPCI_ALIMAGIK,
                  "Limiting direct PCI/PCI transfers\n");
}

static void quirk_vsfx(struct pci_dev *dev)
{
    limit_pci_pci(dev, PCIPCI_VSFX, PCIPCI_VSFX, "Limiting direct PCI/PCI transfers\n");
}

static void quirk_viaetbf(struct pci_dev *dev)
{
    limit_pci_pci(dev, PCIPCI_VIAETBF, PCIPCI_VIAETBF, "Limiting direct PCI/PCI transfers\n");
}

static void quirk_triton(struct pci_dev *dev)
{
    limit_pci_pci(dev, PCIPCI_TRITON, PCIPCI_TRITON, "Limiting direct PCI/PCI transfers\n");
}

static void quirk_nopcipci(struct pci_dev *dev)
{
    limit_pci_pci(dev, PCIPCI_FAIL, PCIPCI_FAIL, "Disabling direct PCI/PCI transfers\n");
}

static void quirk_nopciamd(struct pci_dev *dev)
{
    u8 rev = 0;
    pci_read_config_byte(dev, PCI_REVISION_ID, &rev);
    // Only revision 0x13 is affected. The bit stands for PCI-to-AGP transfers, so this hook leaves
    // transfers between PCI devices allowed.
    if (rev == 0x13) {
        dev_info(&dev->dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
        pci_pci_problems |= PCIAGP_FAIL;
    }
}

// ---- link and payload limits ----

static void quirk_brcm_5719_limit_mrrs(struct pci_dev *dev)
{
    u32 rev = 0;
    pci_read_config_dword(dev, 0xf4, &rev);
    // Lowers the read request size but does not raise it: 4096 becomes 2048, while 512 stays. The
    // row is in the enable phase, so the limit is checked when the device is enabled.
    if (rev == 0x05719000 && pcie_get_readrq(dev) > 2048)
        (void)pcie_set_readrq(dev, 2048);
}

// Read completion coalescing breaks 256-byte payloads on these hubs.
static void quirk_intel_mc_errata(struct pci_dev *dev)
{
    // Shared by all matching devices, so the message is printed once although the register is
    // changed on each of them.
    static bool told;
    // With bus tuning off the core leaves payload sizes as firmware set them, so the chipset's
    // register is left alone as well.
    if (pcie_bus_config == PCIE_BUS_TUNE_OFF)
        return;
    u16 rcc = 0;
    if (pci_read_config_word(dev, 0x48, &rcc)) {
        dev_err(&dev->dev, "Error attempting to read the read completion coalescing register.\n");
        return;
    }
    // Bit 10 turns coalescing on. When it is already clear there is nothing to write and nothing
    // to report.
    if (!(rcc & (1 << 10)))
        return;
    rcc &= ~(1 << 10);
    if (pci_write_config_word(dev, 0x48, rcc)) {
        dev_err(&dev->dev, "Error attempting to write the read completion coalescing register.\n");
        return;
    }
    if (!told) {
        told = true;
        printk(KERN_INFO
               "Read completion coalescing disabled due to hardware errata relating to 256B MPS.\n");
    }
}

static void quirk_disable_aspm_l0s(struct pci_dev *dev)
{
    dev_info(&dev->dev, "Disabling L0s\n");
    pci_disable_link_state(dev, PCIE_LINK_STATE_L0S);
}

// The chip shows its AER extended capability only once this bit is set.
static void quirk_nvidia_ck804_pcie_aer_ext_cap(struct pci_dev *dev)
{
    u8 b;
    // b has no initial value, so the success test has to stand first: the && keeps b from being
    // examined after a failed read. The write is skipped when the bit is already set.
    if (pci_read_config_byte(dev, 0xf41, &b) == PCIBIOS_SUCCESSFUL && !(b & 0x20)) {
        pci_write_config_byte(dev, 0xf41, b | 0x20);
        dev_info(&dev->dev, "Linking AER extended capability\n");
    }
}

static void quirk_xio2000a(struct pci_dev *dev)
{
    dev_warn(&dev->dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled\n");
    // The loop below changes just the devices on the list at this moment, so the bus behind the
    // bridge must have been scanned by now. That is why the row belongs in the final phase.
    if (!dev->subordinate)
        return;
    struct pci_dev *pdev;
    list_for_each_entry(pdev, &dev->subordinate->devices, bus_list) {
        u16 command = 0;
        pci_read_config_word(pdev, PCI_COMMAND, &command);
        // Each device's own enable bit is cleared, and devices that have it clear already are not
        // written.
        if (command & PCI_COMMAND_FAST_BACK)
            pci_write_config_word(pdev, PCI_COMMAND, command & ~PCI_COMMAND_FAST_BACK);
    }
}

// ---- MSI black lists ----

static void quirk_disable_all_msi(struct pci_dev *dev)
{
    // Turns MSI off for the whole system, unlike quirk_disable_msi, which marks just the bus
    // behind one bridge.
    pci_no_msi();
    dev_warn(&dev->dev, "MSI quirk detected; MSI disabled\n");
}

static void quirk_disable_msi(struct pci_dev *dev)
{
    // Needs the secondary bus to exist, because the ban is stored there and not on the bridge.
    if (dev->subordinate) {
        dev_warn(&dev->dev, "MSI quirk detected; subordinate MSI disabled\n");
        dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
    }
}

// The 780 host bridges forbid MSI only behind the APC bridge in slot 1.
static void quirk_amd_780_apc_msi(struct pci_dev *host_bridge)
{
    // The row matches the host bridge, but the ban has to land on a different device, the one in
    // slot 1 of the same bus. The reference taken here is given back whether or not its ID is the
    // right one.
    struct pci_dev *apc_bridge = pci_get_slot(host_bridge->bus, PCI_DEVFN(1, 0));
    if (apc_bridge) {
        if (apc_bridge->device == 0x9602)
            quirk_disable_msi(apc_bridge);
        pci_dev_put(apc_bridge);
    }
}

// Each search below visits at most this many HyperTransport capabilities.
static constexpr int HT_MSI_TTL = 48;

// Answers from the first mapping capability whose flags can be read, be it on or off, and does not
// look at later ones. ht_check_msi_mapping differs here: with the first capability disabled and
// the second enabled, this returns 0 and that one returns 2.
int msi_ht_cap_enabled(struct pci_dev *dev)
{
    int ttl = HT_MSI_TTL;
    int pos = pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING);
    // Capabilities are linked through the device's own config space, so a faulty device could link
    // them in a ring. The countdown ends the walk after 48 rounds even then.
    while (pos && ttl--) {
        u8 flags;
        if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == PCIBIOS_SUCCESSFUL) {
            dev_info(&dev->dev, "Found %s HT MSI Mapping\n",
                     flags & HT_MSI_FLAGS_ENABLE ? "enabled" : "disabled");
            return flags & HT_MSI_FLAGS_ENABLE;
        }
        pos = pci_find_next_ht_capability(dev, pos, HT_CAPTYPE_MSI_MAPPING);
    }
    return 0;
}

static void quirk_msi_ht_cap(struct pci_dev *dev)
{
    // msi_ht_cap_enabled returns 0 both for a disabled mapping and for no mapping at all, so
    // either one bans MSI behind the bridge.
    if (dev->subordinate && !msi_ht_cap_enabled(dev)) {
        dev_warn(&dev->dev, "MSI quirk detected; subordinate MSI disabled\n");
        dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
    }
}

// MSI works behind a CK804 bridge when either it or the chipset's slot-0
// function maps MSI onto HyperTransport.
static void quirk_nvidia_ck804_msi_ht_cap(struct pci_dev *dev)
{
    if (!dev->subordinate)
        return;
    // The argument 0 means device 0, function 0 on the bridge's own bus. If nothing is there the
    // hook leaves MSI as it is.
    struct pci_dev *pdev = pci_get_slot(dev->bus, 0);
    if (!pdev)
        return;
    if (!msi_ht_cap_enabled(dev) && !msi_ht_cap_enabled(pdev)) {
        dev_warn(&dev->dev, "MSI quirk detected; subordinate MSI disabled\n");
        dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
    }
    pci_dev_put(pdev);
}

static void quirk_pcie_pxh(struct pci_dev *dev)
{
    // The two steps do different work: the first turns MSI off in the device, the second marks the
    // device so that MSI is not turned on again later.
    pci_msi_off(dev);
    dev->no_msi = 1;
    dev_warn(&dev->dev, "PXH quirk detected; SHPC device MSI disabled\n");
}

static void quirk_pcie_mch(struct pci_dev *dev)
{
    pci_msi_off(dev);
    dev->no_msi = 1;
}

// The MCP55 NIC's MSI is broken on two boards only.
static void nvenet_msi_disable(struct pci_dev *dev)
{
    // The board name can be missing, hence the test before the searches. strstr accepts the names
    // anywhere in the string, so extra text around them does no harm.
    const char *board_name = dmi_get_system_info(DMI_BOARD_NAME);
    if (board_name && (strstr(board_name, "P5N32-SLI PREMIUM") || strstr(board_name, "P5N32-E SLI"))) {
        dev_info(&dev->dev, "Disabling msi for MCP55 NIC on P5N32-SLI\n");
        dev->no_msi = 1;
    }
}

// ---- HyperTransport MSI mapping ----

// 0: no mapping capability; 2: one is enabled; 1: present, none enabled.
int ht_check_msi_mapping(struct pci_dev *dev)
{
    // The return value carries three answers, and __nv_msi_ht_cap_quirk depends on telling 1 from
    // 2. host_bridge_with_leaf treats 1 and 2 alike, as it just asks whether a mapping exists.
    int ttl = HT_MSI_TTL, found = 0;
    int pos = pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING);
    while (pos && ttl--) {
        u8 flags;
        // Set before the flags are read, so a capability that cannot be read still counts as
        // present, though not as enabled.
        found = 1;
        if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == PCIBIOS_SUCCESSFUL &&
            (flags & HT_MSI_FLAGS_ENABLE))
            return 2;
        pos = pci_find_next_ht_capability(dev, pos, HT_CAPTYPE_MSI_MAPPING);
    }
    return found;
}

// Changes every mapping capability it reaches instead of stopping at the first, so that no two are
// left in different states. The other flag bits keep their values, and a capability whose flags
// cannot be read is not written.
static void ht_set_msi_mapping(struct pci_dev *dev, bool enable)
{
    int ttl = HT_MSI_TTL;
    int pos = pci_find_ht_capability(dev, HT_CAPTYPE_MSI_MAPPING);
    while (pos && ttl--) {
        u8 flags;
        if (pci_read_config_byte(dev, pos + HT_MSI_FLAGS, &flags) == PCIBIOS_SUCCESSFUL) {
            dev_info(&dev->dev, enable ? "Enabling HT MSI Mapping\n" : "Disabling HT MSI Mapping\n");
            flags = enable ? (u8)(flags | HT_MSI_FLAGS_ENABLE) : (u8)(flags & ~HT_MSI_FLAGS_ENABLE);
            pci_write_config_byte(dev, pos + HT_MSI_FLAGS, flags);
        }
        pos = pci_find_next_ht_capability(dev, pos, HT_CAPTYPE_MSI_MAPPING);
    }
}

// Takes just the device, so it can stand directly in the table as a hook, as it does for two
// bridges in the header phase.
void ht_enable_msi_mapping(struct pci_dev *dev)
{
    ht_set_msi_mapping(dev, true);
}

// Whether the upstream link of a HyperTransport slave ends the chain.
static bool is_end_of_ht_chain(struct pci_dev *dev)
{
    int pos = pci_find_ht_capability(dev, HT_CAPTYPE_SLAVE);
    if (!pos)
        return false;
    u16 flags = 0, ctrl = 0;
    pci_read_config_word(dev, pos + PCI_HT_CAP_FLAGS, &flags);
    // A HyperTransport slave has two link control registers, and bit 10 of its flags tells which
    // one is examined: flags 0x0400 select the first, flags 0x0000 the second. Bit 6 of the chosen
    // register marks the end of the chain.
    int ctrl_off = (flags >> 10) & 1 ? PCI_HT_CAP_SLAVE_CTRL0 : PCI_HT_CAP_SLAVE_CTRL1;
    pci_read_config_word(dev, pos + ctrl_off, &ctrl);
    return ctrl & (1 << 6);
}

// Some function 0 in a higher slot, before the next HyperTransport slave,
// has an MSI mapping of its own.
static bool host_bridge_with_leaf(struct pci_dev *host_bridge)
{
    // The search starts one slot above the bridge and ends at slot 31, the last a bus can have.
    // Empty slots are passed over.
    for (unsigned int slot = PCI_SLOT(host_bridge->devfn) + 1; slot < 0x20; slot++) {
        struct pci_dev *dev = pci_get_slot(host_bridge->bus, PCI_DEVFN(slot, 0));
        if (!dev)
            continue;
        bool next_bridge = pci_find_ht_capability(dev, HT_CAPTYPE_SLAVE) != 0;
        bool leaf = !next_bridge && ht_check_msi_mapping(dev);
        // Both answers are worked out before the reference is dropped, since dev must not be used
        // after this line.
        pci_dev_put(dev);
        if (next_bridge)
            return false;
        if (leaf)
            return true;
    }
    return false;
}

// Starts at the device's own slot and goes down to slot 0 until a function 0 with a HyperTransport
// slave capability turns up. That may be the device itself. The reference to the one found is kept
// until the end of the function.
static void nv_ht_enable_msi_mapping(struct pci_dev *dev)
{
    struct pci_dev *host_bridge = nullptr;
    for (int slot = (int)PCI_SLOT(dev->devfn); slot >= 0; slot--) {
        host_bridge = pci_get_slot(dev->bus, PCI_DEVFN(slot, 0));
        if (!host_bridge)
            continue;
        if (pci_find_ht_capability(host_bridge, HT_CAPTYPE_SLAVE))
            break;
        pci_dev_put(host_bridge);
        // Cleared so that a search that finds nothing ends with null and not with a pointer to a
        // device already released.
        host_bridge = nullptr;
    }
    // Take a device in slot 5 whose bridge is in slot 3. The two differ, so the first half of the
    // test below cannot hold it back, and its mapping is enabled unless the bridge's is on
    // already. The end-of-chain and leaf checks matter just when the device is itself the bridge.
    if (!host_bridge)
        return;
    // A leaf below this end of the chain enables its own mapping; and the
    // root may have done it for everyone.
    if (!(host_bridge == dev && is_end_of_ht_chain(host_bridge) &&
          host_bridge_with_leaf(host_bridge)) &&
        !msi_ht_cap_enabled(host_bridge))
        ht_enable_msi_mapping(dev);
    pci_dev_put(host_bridge);
}

// What happens depends on the root and on the device's mapping. Under a HyperTransport root a
// mapping that is off is turned on, and one already on stays. Under any other root one that is on
// is turned off, and one that is off stays.
static void __nv_msi_ht_cap_quirk(struct pci_dev *dev, bool all)
{
    if (!pci_msi_enabled())
        return;
    int found = ht_check_msi_mapping(dev);
    if (!found)
        return;
    // The root is taken to be the function at domain 0, bus 0, slot 0, whatever domain dev belongs
    // to. The reference is given back at the end of the function.
    struct pci_dev *host_bridge = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));
    if (!host_bridge) {
        dev_warn(&dev->dev, "nv_msi_ht_cap_quirk didn't locate host bridge\n");
        return;
    }
    if (pci_find_ht_capability(host_bridge, HT_CAPTYPE_SLAVE)) {
        // The root is HyperTransport: messages must be mapped to reach it.
        if (found == 1) {
            // With all set the mapping is enabled without looking at the chain. Otherwise
            // nv_ht_enable_msi_mapping first checks whether the bridge or a leaf takes care of it.
            if (all)
                ht_enable_msi_mapping(dev);
            else
                nv_ht_enable_msi_mapping(dev);
        }
    } else if (found == 2) {
        ht_set_msi_mapping(dev, false);
    }
    pci_dev_put(host_bridge);
}

// A hook receives nothing but the device, so this wrapper and the next bind the second argument
// for their vendor's rows.
static void nv_msi_ht_cap_quirk_all(struct pci_dev *dev)
{
    __nv_msi_ht_cap_quirk(dev, true);
}

static void nv_msi_ht_cap_quirk_leaf(struct pci_dev *dev)
{
    __nv_msi_ht_cap_quirk(dev, false);
}

// ---- class and header corrections ----

static void quirk_eisa_bridge(struct pci_dev *dev)
{
    // class_ holds base class, subclass and interface in 24 bits, while the PCI_CLASS constant
    // used here has just the first two. The shift puts them in place and leaves the interface at
    // 0.
    dev->class_ = PCI_CLASS_BRIDGE_EISA << 8;
}

static void fixup_rev1_53c810(struct pci_dev *dev)
{
    // The whole 24-bit class must be zero. A chip that already reports a class keeps it.
    if (dev->class_ == PCI_CLASS_NOT_DEFINED) {
        dev_info(&dev->dev, "NCR 53c810 rev 1 detected; setting PCI class\n");
        dev->class_ = PCI_CLASS_STORAGE_SCSI << 8;
    }
}

// Needs no test of the old class: its row is a class row for 0x000000, so a device that reports
// something else does not get here.
static void fixup_ti816x_class(struct pci_dev *dev)
{
    dev_info(&dev->dev, "Setting PCI class for 816x PCIe device\n");
    dev->class_ = PCI_CLASS_MULTIMEDIA_VIDEO << 8;
}

// Serial and parallel combinations: the parport_serial driver serves them
// only under the "other" class.
static void quirk_netmos(struct pci_dev *dev)
{
    // The board's subsystem ID holds its port counts: 0x0012 means one parallel port and two
    // serial ones.
    const unsigned int num_parallel = (dev->subsystem_device & 0xf0) >> 4;
    const unsigned int num_serial = dev->subsystem_device & 0xf;
    switch (dev->device) {
    case 0x9835:
        // A serial-only board sold under another name.
        if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
            return;
        // Any other 0x9835 is judged by its port counts, like the models below.
        [[fallthrough]];
    case 0x9735:
    case 0x9745:
    case 0x9845:
    case 0x9855:
        // Without a parallel port the class stays serial, so that the plain serial driver can have
        // the board.
        if (!num_parallel)
            return;
        dev_info(&dev->dev,
                 "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
                 dev->device, num_parallel, num_serial);
        // The low byte, the programming interface, is kept. Only the base class and subclass are
        // replaced.
        dev->class_ = (PCI_CLASS_COMMUNICATION_OTHER << 8) | (dev->class_ & 0xff);
        return;
    // The row matches each serial-class device of this vendor, so models not listed end up here
    // and stay unchanged.
    default:
        return;
    }
}

static constexpr u8 IDE_NATIVE_MODES = 0x05;    // both channels' native-mode bits

static void quirk_ide_samemode(struct pci_dev *dev)
{
    u8 prog = 0;
    pci_read_config_byte(dev, PCI_CLASS_PROG, &prog);
    // Bits 0 and 2 each say that one channel is in native mode. The negations reduce both to true
    // or false, so bits in different positions can be compared. 0x05 and 0x00 agree and are left
    // alone; 0x81 does not and becomes 0x80.
    if (!(prog & 1) != !(prog & 4)) {
        dev_info(&dev->dev, "IDE mode mismatch; forcing legacy mode\n");
        // The register and the class kept in dev are both changed. With just one of them updated,
        // the core and the chip would disagree about the mode.
        prog &= ~IDE_NATIVE_MODES;
        dev->class_ &= ~IDE_NATIVE_MODES;
        pci_write_config_byte(dev, PCI_CLASS_PROG, prog);
    }
}

static void quirk_svwks_csb5ide(struct pci_dev *dev)
{
    u8 prog = 0;
    pci_read_config_byte(dev, PCI_CLASS_PROG, &prog);
    // Stricter than quirk_ide_samemode: any native bit leads to legacy mode, even when both
    // channels agree. 0x8f becomes 0x8a.
    if (prog & IDE_NATIVE_MODES) {
        prog &= ~IDE_NATIVE_MODES;
        dev->class_ &= ~IDE_NATIVE_MODES;
        pci_write_config_byte(dev, PCI_CLASS_PROG, prog);
    }
}

// Firmware's IDE mode of these SATA controllers: switch to AHCI behind the
// unlock bit.
static void quirk_amd_ide_mode(struct pci_dev *dev)
{
    u8 tmp = 0;
    pci_read_config_byte(dev, PCI_CLASS_DEVICE, &tmp);
    // This byte is the subclass: 0x01 is IDE and 0x06 SATA. A controller in another mode is left
    // alone, which also makes a second run after a switch do nothing.
    if (tmp != 0x01)
        return;
    // Bit 0 is set for the two class writes and the earlier value is put back afterwards, so the
    // class bytes are open to writing just in between. The interface value 0x01 together with the
    // SATA subclass means AHCI.
    pci_read_config_byte(dev, 0x40, &tmp);
    pci_write_config_byte(dev, 0x40, tmp | 1);
    pci_write_config_byte(dev, PCI_CLASS_PROG, 0x01);
    pci_write_config_byte(dev, PCI_CLASS_DEVICE, 0x06);
    pci_write_config_byte(dev, 0x40, tmp);
    // This constant already holds all 24 bits, interface included, so it is not shifted like the
    // other class constants in these hooks. It keeps dev in step with what was just written to the
    // chip.
    dev->class_ = PCI_CLASS_STORAGE_SATA_AHCI;
    dev_info(&dev->dev, "set SATA to AHCI mode\n");
}

// Split the SATA and PATA functions of the controller as the drivers expect;
// which functions the chip shows changes with it.
static void quirk_jmicron_ata(struct pci_dev *pdev)
{
    // The settings that decide the split are changed through function 0 alone, and the other
    // function is left out.
    if (PCI_FUNC(pdev->devfn))
        return;
    u32 conf1 = 0, conf5 = 0, class_ = 0;
    u8 hdr = 0;
    pci_read_config_dword(pdev, 0x40, &conf1);
    pci_read_config_dword(pdev, 0x80, &conf5);
    // Clears the bits 0x00cff302 whatever firmware put there, so that the result depends on the
    // model and not on the earlier mode. The switch then sets the model's own bits, and a model
    // not listed keeps them clear.
    conf1 &= 0xff300cfd;
    conf5 &= ~(1u << 24);
    switch (pdev->device) {
    case 0x2360:
    case 0x2362:
    case 0x2364:
        conf1 |= 0x0002a100;
        break;
    case 0x2365:
    case 0x2366:
        // These two models need this bit as well as the settings of the group below.
        conf5 |= 1u << 24;
        [[fallthrough]];
    case 0x2361:
    case 0x2363:
    case 0x2369:
        conf1 |= 0x00c2a1b3;
        break;
    case 0x2368:
        conf1 |= 0x00c00000;
        break;
    default:
        break;
    }
    pci_write_config_dword(pdev, 0x40, conf1);
    pci_write_config_dword(pdev, 0x80, conf5);
    // The writes above can change both the header type and the class, so the copies in dev are
    // read again. Bit 7 of the header type says that the chip has more than one function: 0x80
    // gives type 0 with multifunction set. A stale value would hide or invent the second function.
    pci_read_config_byte(pdev, PCI_HEADER_TYPE, &hdr);
    pdev->hdr_type = hdr & 0x7f;
    pdev->multifunction = !!(hdr & 0x80);
    pci_read_config_dword(pdev, PCI_CLASS_REVISION, &class_);
    // The low byte of this register is the revision and is shifted out: 0x01060102 gives class
    // 0x010601.
    pdev->class_ = class_ >> 8;
}

static void quirk_tc86c001_ide(struct pci_dev *dev)
{
    struct resource *r = &dev->resource[0];
    // An address with bit 3 set, such as 0xd008, is aligned to 8 bytes and not to 16. The range 0
    // to 0xf drops the address and states a length of 16, so a new, properly aligned place has to
    // be found.
    if (r->start & 0x8) {
        r->start = 0;
        r->end = 0xf;
    }
}

// ---- BAR corrections ----

static void quirk_s3_64M(struct pci_dev *dev)
{
    struct resource *r = &dev->resource[0];
    // Asks for a range of exactly 64 MiB that starts on a 64 MiB boundary. 0xe0000000 to
    // 0xe3ffffff passes and is kept; anything else is turned into an unplaced range of that
    // length.
    if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff) {
        r->start = 0;
        r->end = 0x3ffffff;
    }
}

static void quirk_dunord(struct pci_dev *dev)
{
    struct resource *r = &dev->resource[1];
    // Replaces whatever was read for BAR 1, without a test, by an unplaced range of 16 MiB.
    r->start = 0;
    r->end = 0xffffff;
}

static void quirk_cs5536_vsa(struct pci_dev *dev)
{
    struct resource *res = &dev->resource[0];
    // The start is kept because the device answers at that address; just the length is corrected
    // to 8 ports.
    if (pci_resource_len(dev, 0) != 8) {
        res->end = res->start + 7;
        dev_info(&dev->dev, "CS5536 ISA bridge bug detected (incorrect header); workaround applied.\n");
    }
}

// Early 9050s drop accesses to BARs whose bit 7 is set; a longer BAR is
// aligned past it.
static void quirk_plx_pci9050(struct pci_dev *dev)
{
    if (dev->revision >= 2)
        return;
    // A BAR of 0x80 bytes at 0xfebff080 has bit 7 set and is made 256 bytes long. One at
    // 0xfebff000 stays where it is. BARs 0 and 1 are the ones checked.
    for (unsigned int bar = 0; bar <= 1; bar++) {
        if (pci_resource_len(dev, bar) == 0x80 && (pci_resource_start(dev, bar) & 0x80)) {
            struct resource *r = &dev->resource[bar];
            dev_info(&dev->dev, "Re-allocating PLX PCI 9050 BAR %u to length 256 to avoid bit 7 bug\n",
                     bar);
            r->start = 0;
            r->end = 0xff;
        }
    }
}

// The Alder board's I/O APIC: BAR 0 is already mapped, the others are junk.
static void quirk_alder_ioapic(struct pci_dev *pdev)
{
    if ((pdev->class_ >> 8) != 0xff00)
        return;
    // insert_resource can place a range around entries already in the tree, which suits a block
    // that is in use before this device is handled.
    if (pci_resource_start(pdev, 0) && pci_resource_len(pdev, 0))
        insert_resource(&iomem_resource, &pdev->resource[0]);
    // A zeroed entry has no flags and no address, so nothing is reserved or assigned for it.
    for (int i = 1; i < 6; i++)
        memset(&pdev->resource[i], 0, sizeof(pdev->resource[i]));
}

// The bridge's windows are sized by registers, not by its BARs. A size byte
// past 63 (no such window) leaves the BAR as read.
static void quirk_intel_ntb(struct pci_dev *dev)
{
    u8 val;
    // A failed read ends the hook, so in that case BAR 4 keeps its length as well.
    if (pci_read_config_byte(dev, 0xd0, &val))
        return;
    // The register holds the size as a power of two: 20 gives 1 MiB, so the end is the start plus
    // 0xfffff. The one has to be 64 bits wide, as a shift by 32 or more would not fit an int.
    if (val < 64)
        dev->resource[2].end = dev->resource[2].start + ((u64)1 << val) - 1;
    if (pci_read_config_byte(dev, 0xd1, &val))
        return;
    if (val < 64)
        dev->resource[4].end = dev->resource[4].start + ((u64)1 << val) - 1;
}

// Accesses to these ports raise machine checks on this north bridge.
static void quirk_ati_exploding_mce(struct pci_dev *dev)
{
    dev_info(&dev->dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
    // Twelve ports from 0x3b0 end at 0x3bb, and port 0x3d3 is taken on its own. No hook gives
    // these ports back.
    request_region(0x3b0, 0x0c, "RadeonIGP");
    request_region(0x3d3, 0x01, "RadeonIGP");
}

// ---- chipset I/O ranges claimed so that nothing is placed on them ----

void quirk_io_region(struct pci_dev *dev, int port, unsigned int size, int nr, const char *name)
{
    u16 region = 0;
    pci_read_config_word(dev, port, &region);
    // The size must be a power of two for this mask to work. It also strips flag bits at the low
    // end of the register: 0x4001 with size 64 gives 0x4000, and the range claimed is 0x4000 to
    // 0x403f.
    region &= ~(size - 1);
    // A base of zero means that the block was not given an address, and claiming it would block
    // the lowest ports.
    if (!region)
        return;
    struct resource *res = &dev->resource[nr];
    res->name = pci_name(dev);
    res->flags = IORESOURCE_IO;
    // The register holds an address as seen on the bus. pcibios_bus_to_resource turns it into the
    // range the kernel's resource tree uses.
    struct pci_bus_region bus_region = { region, region + size - 1 };
    pcibios_bus_to_resource(dev->bus, res, &bus_region);
    // A return of zero means that the claim succeeded. On failure the hook just stays silent.
    if (!pci_claim_resource(dev, nr))
        dev_info(&dev->dev, "quirk: %pR claimed by %s\n", res, name);
}

// The size is the largest power of two up to the limit whose upper half
// the decode mask covers.
static u32 decode_size(u32 size, u32 mask)
{
    // Halves the size until the bit below it is in the mask. Size 16 with mask 7: 8 is not in the
    // mask, so the size becomes 8; 4 is, so 8 is returned. With mask 0 the size falls to 1, where
    // the bit is 0 and the test holds, so the loop ends.
    for (;;) {
        u32 bit = size >> 1;
        if ((bit & mask) == bit)
            return size;
        size = bit;
    }
}

// Reports the range and claims nothing. With enable bit 20, the value 0x00130201 has mask 3, which
// gives a size of 4 and a base of 0x0200, so ports 0200 to 0203 are printed. If enable has several
// bits, all of them must be set.
void piix4_io_quirk(struct pci_dev *dev, const char *name, unsigned int port, unsigned int enable)
{
    u32 devres = 0;
    pci_read_config_dword(dev, port, &devres);
    if ((devres & enable) != enable)
        return;
    u32 size = decode_size(16, (devres >> 16) & 15);
    u32 base = (devres & 0xffff) & -size;
    dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

// The same for memory, in units of 64 KiB: the low six bits of the register are the mask for
// address bits 16 to 21. 0xd0000081 with enable bit 7 has mask 1, so the size is 0x20000 and the
// range d0000000 to d001ffff.
void piix4_mem_quirk(struct pci_dev *dev, const char *name, unsigned int port, unsigned int enable)
{
    u32 devres = 0;
    pci_read_config_dword(dev, port, &devres);
    if ((devres & enable) != enable)
        return;
    u32 size = decode_size(128 << 16, (devres & 0x3f) << 16);
    u32 base = (devres & 0xffff0000) & -size;
    dev_info(&dev->dev, "%s MMIO at %04x-%04x\n", name, base, base + size - 1);
}

static constexpr int QUIRK_RES = PCI_BRIDGE_RESOURCES;   // first of the three claim slots

static void quirk_piix4_acpi(struct pci_dev *dev)
{
    // The two claims need different slots, since quirk_io_region overwrites the slot it is given.
    quirk_io_region(dev, 0x40, 64, QUIRK_RES, "PIIX4 ACPI");
    quirk_io_region(dev, 0x90, 16, QUIRK_RES + 1, "PIIX4 SMB");

    // The device resources the firmware enabled for the legacy devices.
    u32 res_a = 0;
    pci_read_config_dword(dev, 0x5c, &res_a);
    piix4_io_quirk(dev, "PIIX4 devres B", 0x60, 3 << 21);
    piix4_io_quirk(dev, "PIIX4 devres C", 0x64, 3 << 21);
    // Ranges E to H are reported only if this register turns their pair on and the range's own
    // enable bit is set. The others depend on their own bits alone.
    if (res_a & (1 << 29)) {
        piix4_io_quirk(dev, "PIIX4 devres E", 0x68, 1 << 20);
        piix4_mem_quirk(dev, "PIIX4 devres F", 0x6c, 1 << 7);
    }
    if (res_a & (1 << 30)) {
        piix4_io_quirk(dev, "PIIX4 devres G", 0x70, 1 << 20);
        piix4_mem_quirk(dev, "PIIX4 devres H", 0x74, 1 << 7);
    }
    piix4_io_quirk(dev, "PIIX4 devres I", 0x78, 1 << 20);
    piix4_io_quirk(dev, "PIIX4 devres J", 0x7c, 1 << 20);
}

static void quirk_ich4_lpc_acpi(struct pci_dev *dev)
{
    u8 enable = 0;
    pci_read_config_byte(dev, 0x44, &enable);
    if (enable & 0x10)
        quirk_io_region(dev, 0x40, 128, QUIRK_RES, "ICH4 ACPI/GPIO/TCO");
    // Reset so that a value left from the first read cannot pass the second test.
    enable = 0;
    pci_read_config_byte(dev, 0x5c, &enable);
    if (enable & 0x10)
        quirk_io_region(dev, 0x58, 64, QUIRK_RES + 1, "ICH4 GPIO");
}

// Follows the pattern of quirk_ich4_lpc_acpi, with a different enable bit for the first block and
// other registers for the GPIO one. quirk_ich6_lpc and quirk_ich7_lpc both call it first, so it
// takes both of their claim slots.
void ich6_lpc_acpi_gpio(struct pci_dev *dev)
{
    u8 enable = 0;
    pci_read_config_byte(dev, 0x44, &enable);
    if (enable & 0x80)
        quirk_io_region(dev, 0x40, 128, QUIRK_RES, "ICH6 ACPI/GPIO/TCO");
    enable = 0;
    pci_read_config_byte(dev, 0x4c, &enable);
    if (enable & 0x10)
        quirk_io_region(dev, 0x48, 64, QUIRK_RES + 1, "ICH6 GPIO");
}

// Reports a decoded range without claiming it. The length is not read from the chip: the caller's
// choice gives 16 or 128. The value 0x0c81 with dynsize 0 prints 0c80 to 0cff. Bit 0 is the enable
// bit and is not part of the address.
void ich6_lpc_generic_decode(struct pci_dev *dev, unsigned int reg, const char *name, int dynsize)
{
    u32 val = 0;
    pci_read_config_dword(dev, reg, &val);
    if (!(val & 1))
        return;
    const u32 size = dynsize ? 16 : 128;
    const u32 base = (val & 0xfffc) & ~(size - 1);
    dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void ich7_lpc_generic_decode(struct pci_dev *dev, unsigned int reg, const char *name)
{
    u32 val = 0;
    pci_read_config_dword(dev, reg, &val);
    if (!(val & 1))
        return;
    const u32 base = val & 0xfffc;
    // Here the chip does give the length, as a mask in bits 18 to 23. The low two bits are added
    // because a window covers at least four ports: 0x003c0a01 gives base 0a00 and mask 003f, which
    // is 64 ports.
    const u32 mask = ((val >> 16) & 0xfc) | 3;
    dev_info(&dev->dev, "%s PIO at %04x (mask %04x)\n", name, base, mask);
}

static void quirk_ich6_lpc(struct pci_dev *dev)
{
    ich6_lpc_acpi_gpio(dev);
    ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", 0);
    ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", 1);
}

static void quirk_ich7_lpc(struct pci_dev *dev)
{
    ich6_lpc_acpi_gpio(dev);
    ich7_lpc_generic_decode(dev, 0x84, "ICH7 LPC Generic IO decode 1");
    ich7_lpc_generic_decode(dev, 0x88, "ICH7 LPC Generic IO decode 2");
    ich7_lpc_generic_decode(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
    ich7_lpc_generic_decode(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}

static void quirk_vt82c586_acpi(struct pci_dev *dev)
{
    if (dev->revision & 0x10)
        quirk_io_region(dev, 0x48, 256, QUIRK_RES, "vt82c586 ACPI");
}

static void quirk_vt82c686_acpi(struct pci_dev *dev)
{
    // The shared hook uses the first claim slot, so the two claims below take the second and
    // third.
    quirk_vt82c586_acpi(dev);
    quirk_io_region(dev, 0x70, 128, QUIRK_RES + 1, "vt82c686 HW-mon");
    quirk_io_region(dev, 0x90, 16, QUIRK_RES + 2, "vt82c686 SMB");
}

static void quirk_vt8235_acpi(struct pci_dev *dev)
{
    quirk_io_region(dev, 0x88, 128, QUIRK_RES, "vt8235 PM");
    quirk_io_region(dev, 0xd0, 16, QUIRK_RES + 1, "vt8235 SMB");
}

static void quirk_ali7101_acpi(struct pci_dev *dev)
{
    quirk_io_region(dev, 0xe0, 64, QUIRK_RES, "ali7101 ACPI");
    quirk_io_region(dev, 0xe2, 32, QUIRK_RES + 1, "ali7101 SMB");
}

// ---- legacy interrupt routing ----

// Slots on bus 0 routed through the VIA VLink; lo = -1: no VIA south bridge.
int via_vlink_dev_lo = -1;
// Upper end for all the bridges except 0x0686, which narrows both ends to its own slot.
int via_vlink_dev_hi = 18;

static void quirk_via_bridge(struct pci_dev *dev)
{
    // Runs in the header phase and just records the range. quirk_via_vlink reads it in the enable
    // phase, so the bridge has to be found before the other VIA functions are enabled.
    switch (dev->device) {
    case 0x0686:
        // Only the south bridge's own functions.
        via_vlink_dev_lo = via_vlink_dev_hi = (int)PCI_SLOT(dev->devfn);
        break;
    case 0x3074:
    case 0x3109:
    case 0x3147:
    case 0x8231:
        via_vlink_dev_lo = 17;
        break;
    case 0x3177:
        via_vlink_dev_lo = 16;
        break;
    case 0x3227:
    case 0x3337:
        via_vlink_dev_lo = 15;
        break;
    default:
        break;
    }
}

// The VLink functions take their interrupt from the line register, which
// must hold the routed IRQ.
static void quirk_via_vlink(struct pci_dev *dev)
{
    if (via_vlink_dev_lo == -1)
        return;
    const u8 new_irq = (u8)dev->irq;
    // The line register is rewritten only for the legacy interrupts 1 to 15. With 0, or with 17
    // from an I/O APIC, it is left alone.
    if (!new_irq || new_irq > 15)
        return;
    const int slot = (int)PCI_SLOT(dev->devfn);
    // Both ends belong to the range: with 15 and 18, slots 15, 16, 17 and 18 on bus 0 qualify.
    if (dev->bus->number != 0 || slot > via_vlink_dev_hi || slot < via_vlink_dev_lo)
        return;
    u8 irq = 0;
    pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
    if (new_irq != irq) {
        dev_info(&dev->dev, "VIA VLink IRQ fixup, from %d to %d\n", irq, new_irq);
        udelay(15);
        pci_write_config_byte(dev, PCI_INTERRUPT_LINE, new_irq);
    }
}

static void quirk_via_acpi(struct pci_dev *d)
{
    u8 irq = 0;
    pci_read_config_byte(d, 0x42, &irq);
    // The low four bits hold the interrupt. Zero means none is routed, and 2 is the line that
    // links the two legacy interrupt controllers, so neither is taken over.
    irq &= 0xf;
    if (irq && irq != 2)
        d->irq = irq;
}

// ---- I/O APICs ----

static void quirk_ioapic_rmw(struct pci_dev *dev)
{
    // The row matches each device of this vendor, and this test picks out the one at bus 0, device
    // 0, function 0. The flag it sets is global.
    if (dev->devfn == 0 && dev->bus->number == 0)
        sis_apic_bug = 1;
}

static void quirk_amd_ioapic(struct pci_dev *dev)
{
    // Prints advice and changes nothing, neither in dev nor in the chip.
    if (dev->revision >= 0x02) {
        dev_warn(&dev->dev, "I/O APIC: AMD Erratum #22 may be present. In the event of instability try\n");
        dev_warn(&dev->dev, "        : booting with the \"noapic\" option\n");
    }
}

static void quirk_via_vt8237_bypass_apic_deassert(struct pci_dev *dev)
{
    u8 misc = 0;
    pci_read_config_byte(dev, 0x5b, &misc);
    if (!(misc & 0x08)) {
        dev_info(&dev->dev, "Bypassing VIA 8237 APIC De-Assert Message\n");
        pci_write_config_byte(dev, 0x5b, misc | 0x08);
    }
}

static void quirk_via_ioapic(struct pci_dev *dev)
{
    // Without any I/O APIC the external routing is switched off, otherwise all five low bits are
    // set. The same value chooses the word in the message.
    const u8 tmp = nr_ioapics < 1 ? 0 : 0x1f;
    dev_info(&dev->dev, "%sbling VIA external APIC routing\n", tmp ? "Ena" : "Disa");
    pci_write_config_byte(dev, 0x58, tmp);
}

// ---- boot interrupts: INTx copies a chipset raises while an I/O APIC pin
// is masked. Firmware may turn them on again across a suspend. ----

static void boot_interrupts_off(struct pci_dev *dev)
{
    // Just prints the message. The hooks that call it have already written their chip's register.
    dev_info(&dev->dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor,
             dev->device);
}

static void quirk_reroute_to_boot_interrupts_intel(struct pci_dev *dev)
{
    // noioapicquirk turns off all the boot-interrupt hooks, noioapicreroute this one alone. The
    // hook writes nothing to the chip; it notes in dev which kind of rerouting applies.
    if (noioapicquirk || noioapicreroute)
        return;
    dev->irq_reroute_variant = INTEL_IRQ_REROUTE_VARIANT;
    dev_info(&dev->dev, "rerouting interrupts for [%04x:%04x]\n", dev->vendor, dev->device);
}

static void quirk_disable_intel_boot_interrupt(struct pci_dev *dev)
{
    if (noioapicquirk)
        return;
    u16 cfg = 0;
    pci_read_config_word(dev, 0x40, &cfg);
    // Setting bit 14 turns the boot interrupts off. A second run writes the same value, so the
    // hook can be repeated on resume.
    pci_write_config_word(dev, 0x40, cfg | 0x4000);
    boot_interrupts_off(dev);
}

// Each of the 32 routing entries is cleared through the index/data ports
// while the register window is open.
static void quirk_disable_broadcom_boot_interrupt(struct pci_dev *dev)
{
    if (noioapicquirk)
        return;
    u32 cfg = 0;
    pci_read_config_dword(dev, 0x64, &cfg);
    // Bit 0 opens the register window for the ports used below. The earlier value is written back
    // after the loop, so the window does not stay open on account of this hook.
    pci_write_config_dword(dev, 0x64, cfg | 1);
    // Goes through entries 0x10 to 0x2f. Port 0xc00 selects the entry and port 0xc01 then receives
    // its new value, so the two writes must stay in this order.
    for (u8 irq = 0x10; irq < 0x10 + 32; irq++) {
        outb(irq, 0xc00);
        outb(0x00, 0xc01);
    }
    pci_write_config_dword(dev, 0x64, cfg);
    boot_interrupts_off(dev);
}

static void quirk_disable_amd_813x_boot_interrupt(struct pci_dev *dev)
{
    if (noioapicquirk)
        return;
    // These revisions do not have the bit.
    if (dev->revision == 0x12 || dev->revision == 0x13)
        return;
    u32 cfg = 0;
    pci_read_config_dword(dev, 0x40, &cfg);
    // Here the bit has to be cleared to stop the boot interrupts, whereas
    // quirk_disable_intel_boot_interrupt sets one.
    pci_write_config_dword(dev, 0x40, cfg & ~1u);
    boot_interrupts_off(dev);
}

static void quirk_disable_amd_8111_boot_interrupt(struct pci_dev *dev)
{
    if (noioapicquirk)
        return;
    u16 data = 0;
    pci_read_config_word(dev, 0x56, &data);
    // A register that reads zero has nothing left to turn off. The early return keeps the message
    // from claiming a change.
    if (!data) {
        dev_info(&dev->dev, "boot interrupts on device [%04x:%04x] already disabled\n",
                 dev->vendor, dev->device);
        return;
    }
    pci_write_config_word(dev, 0x56, 0);
    boot_interrupts_off(dev);
}

// ---- interrupts firmware left enabled ----

static bool e100_with_quirk(u16 device)
{
    // Both ends of each pair count, and a single ID is written as a pair of equal values. 0x1034
    // is in the list and 0x1035 is not. The row matches each Intel Ethernet device, so this list
    // is what limits the hook.
    static constexpr struct { u16 lo, hi; } ranges[] = {
        { 0x1029, 0x1029 }, { 0x1030, 0x1034 }, { 0x1038, 0x103e }, { 0x1050, 0x1057 },
        { 0x1059, 0x1059 }, { 0x1064, 0x106b }, { 0x1091, 0x1095 }, { 0x1209, 0x1209 },
        { 0x1229, 0x1229 }, { 0x2449, 0x2449 }, { 0x2459, 0x2459 }, { 0x245d, 0x245d },
        { 0x27dc, 0x27dc },
    };
    for (auto &r : ranges)
        if (device >= r.lo && device <= r.hi)
            return true;
    return false;
}

// An e100 whose interrupts fire before its driver loads keeps a shared line
// asserted; mask them at the chip (the command register's mask byte).
static void quirk_e100_interrupt(struct pci_dev *dev)
{
    if (!e100_with_quirk(dev->device))
        return;
    // The chip's registers answer only while memory decoding is on, so the command register is
    // read before anything is mapped.
    u16 command = 0;
    pci_read_config_word(dev, PCI_COMMAND, &command);
    // An I/O BAR's start is a port number, not a bus address to map.
    if (!(command & PCI_COMMAND_MEMORY) || !pci_resource_start(dev, 0) ||
        !(pci_resource_flags(dev, 0) & IORESOURCE_MEM))
        return;
    // Outside D0 the device does not answer memory accesses, so the registers are not touched
    // there. A device without the power-management capability is taken to be in D0.
    if (dev->pm_cap) {
        u16 pmcsr = 0;
        pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
        if ((pmcsr & PCI_PM_CTRL_STATE_MASK) != PCI_D0)
            return;
    }
    // Eight bytes are enough, as just the byte at offset 3 is used.
    u8 __iomem *csr = (u8 __iomem *)ioremap_nocache(pci_resource_start(dev, 0), 8);
    if (!csr) {
        dev_warn(&dev->dev, "Can't map e100 registers\n");
        return;
    }
    // Zero in this byte means that interrupts are not masked, and writing 1 masks them. Any other
    // value is left as it is.
    if (readb(csr + 3) == 0) {
        dev_warn(&dev->dev, "Firmware left e100 interrupts enabled; disabling\n");
        writeb(1, csr + 3);
    }
    iounmap(csr);
}

static constexpr unsigned int I915_DEIER_REG = 0x4400c;   // display interrupt enable

static void disable_igfx_irq(struct pci_dev *dev)
{
    // The register lies inside BAR 0 on every listed part; a shorter BAR
    // is not that part.
    void __iomem *regs = nullptr;
    // The register is four bytes wide, so the BAR must reach offset 0x44010 for the access to stay
    // inside the mapping. If any condition fails, regs stays null and the hook ends with the same
    // warning as for a failed mapping.
    if (pci_resource_start(dev, 0) && (pci_resource_flags(dev, 0) & IORESOURCE_MEM) &&
        pci_resource_len(dev, 0) >= I915_DEIER_REG + 4)
        regs = ioremap_nocache(pci_resource_start(dev, 0), pci_resource_len(dev, 0));
    if (!regs) {
        dev_warn(&dev->dev, "igfx quirk: Can't iomap PCI device\n");
        return;
    }
    // Writing zero disables every interrupt source in the register at once. When it is zero
    // already, nothing is written or reported.
    if (readl((u8 __iomem *)regs + I915_DEIER_REG)) {
        dev_warn(&dev->dev, "BIOS left Intel GPU interrupts enabled; disabling\n");
        writel(0, (u8 __iomem *)regs + I915_DEIER_REG);
    }
    iounmap(regs);
}

static void nvbridge_check_legacy_irq_routing(struct pci_dev *dev)
{
    // The register below is touched just on functions that have a HyperTransport capability.
    if (!pci_find_capability(dev, PCI_CAP_ID_HT))
        return;
    u32 cfg = 0;
    pci_read_config_dword(dev, 0x74, &cfg);
    // One of the two bits is enough to start the rewrite, and both are then cleared together.
    if (cfg & ((1 << 2) | (1 << 15))) {
        printk(KERN_INFO "Rewriting irq routing register on MCP55\n");
        cfg &= ~((1u << 2) | (1u << 15));
        pci_write_config_dword(dev, 0x74, cfg);
    }
}

// ---- chipset settings firmware leaves unsafe ----

static void quirk_passive_release(struct pci_dev *dev)
{
    (void)dev;
    struct pci_dev *d = nullptr;
    // The matched host bridge is just the trigger; the device changed is the PIIX3. Each call
    // drops the reference to the previous d and takes one on the next, so leaving the loop early
    // would require a pci_dev_put.
    while ((d = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7000, d)) != nullptr) {
        u8 dlc = 0;
        pci_read_config_byte(d, 0x82, &dlc);
        if (!(dlc & (1 << 1))) {
            dev_info(&d->dev, "PIIX3: Enabling Passive Release\n");
            pci_write_config_byte(d, 0x82, dlc | (1 << 1));
        }
    }
}

// Bus arbitration of these north bridges with early VIA south bridges
// stalls audio and disk transfers.
static void quirk_vialatency(struct pci_dev *dev)
{
    struct pci_dev *p = pci_get_device(PCI_VENDOR_ID_VIA, 0x0686, nullptr);
    bool fits;
    // The second south bridge is looked for only when the first is absent. A 0x0686 of another
    // revision therefore settles the matter, and the arbitration is left alone.
    if (p) {
        fits = p->revision >= 0x40 && p->revision <= 0x42;
    } else {
        p = pci_get_device(PCI_VENDOR_ID_VIA, 0x8231, nullptr);
        fits = p && p->revision >= 0x10 && p->revision <= 0x12;
    }
    if (fits) {
        u8 busarb = 0;
        pci_read_config_byte(dev, 0x76, &busarb);
        // Two neighbouring bits of the arbitration register change together: bit 5 goes off and
        // bit 4 on, and the rest keep their values.
        busarb &= ~(1 << 5);
        busarb |= 1 << 4;
        pci_write_config_byte(dev, 0x76, busarb);
        dev_info(&dev->dev, "Applying VIA southbridge workaround\n");
    }
    pci_dev_put(p);
}

// Only the CX700 boards with two VT6212 USB functions have the fault.
static void quirk_via_cx700_pci_parking_caching(struct pci_dev *dev)
{
    struct pci_dev *vt6212 = pci_get_device(PCI_VENDOR_ID_VIA, 0x3104, nullptr);
    // Continues from the first match and drops its reference, so the result is null unless a
    // second function exists. If the first search found none, this one starts over and finds none
    // either.
    vt6212 = pci_get_device(PCI_VENDOR_ID_VIA, 0x3104, vt6212);
    if (!vt6212)
        return;
    pci_dev_put(vt6212);
    u8 b;
    if (pci_read_config_byte(dev, 0x76, &b) == PCIBIOS_SUCCESSFUL && (b & 0x40)) {
        // The bit is known to be set here, so the exclusive OR clears it.
        pci_write_config_byte(dev, 0x76, b ^ 0x40);
        dev_info(&dev->dev, "Disabling VIA CX700 PCI parking\n");
    }
    // Here the whole register counts: any nonzero value means caching is on, and three registers
    // are then written to turn it off. As above, b is examined only after a successful read.
    if (pci_read_config_byte(dev, 0x72, &b) == PCIBIOS_SUCCESSFUL && b) {
        pci_write_config_byte(dev, 0x72, 0x0);
        pci_write_config_byte(dev, 0x75, 0x1);
        pci_write_config_byte(dev, 0x77, 0x0);
        dev_info(&dev->dev, "Disabling VIA CX700 PCI caching\n");
    }
}

// The 82C598 shows its real ID once this register is cleared.
static void quirk_vt82c598_id(struct pci_dev *dev)
{
    pci_write_config_byte(dev, 0xfc, 0);
    // The ID is read straight into dev->device, so the rows after this one, and all later phases,
    // go by the ID the chip shows now.
    pci_read_config_word(dev, PCI_DEVICE_ID, &dev->device);
}

static void quirk_mediagx_master(struct pci_dev *dev)
{
    u8 reg = 0;
    pci_read_config_byte(dev, 0x41, &reg);
    if (reg & 2) {
        reg &= ~2;
        dev_info(&dev->dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
        pci_write_config_byte(dev, 0x41, reg);
    }
}

static void quirk_disable_pxb(struct pci_dev *pdev)
{
    if (pdev->revision != 0x04)
        return;
    u16 config = 0;
    pci_read_config_word(pdev, 0x40, &config);
    if (config & (1 << 6)) {
        config &= ~(1 << 6);
        pci_write_config_word(pdev, 0x40, config);
        dev_info(&pdev->dev, "C0 revision 450NX. Disabling PCI restreaming\n");
    }
}

static void quirk_amd_ordering(struct pci_dev *dev)
{
    u32 pcic = 0;
    pci_read_config_dword(dev, 0x4c, &pcic);
    // Both bits must be set. When they are, the second register is not touched either, so the two
    // settings change together or not at all.
    if ((pcic & 6) != 6) {
        pcic |= 6;
        dev_warn(&dev->dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
        pci_write_config_dword(dev, 0x4c, pcic);
        pci_read_config_dword(dev, 0x84, &pcic);
        pcic |= 1 << 23;
        pci_write_config_dword(dev, 0x84, pcic);
    }
}

// The legacy-mode base of CardBus bridges decodes I/O ports the kernel
// hands to others.
static void quirk_cardbus_legacy(struct pci_dev *dev)
{
    // Run again on resume, as the base may have come back by then.
    pci_write_config_dword(dev, PCI_CB_LEGACY_MODE_BASE, 0);
}

// A bus-master status bit left set keeps the processor out of deep C
// states. No power-management block (base 0) leaves port 0 alone.
static void quirk_tigerpoint_bm_sts(struct pci_dev *dev)
{
    u32 pmbase = 0;
    pci_read_config_dword(dev, 0x40, &pmbase);
    // Keeps the I/O base, which is aligned to 128 ports, and drops the flag bits below it.
    pmbase &= 0xff80;
    if (!pmbase)
        return;
    u16 pm1a = inw(pmbase);
    if (pm1a & 0x10) {
        dev_info(&dev->dev, "[Firmware Bug]: TigerPoint LPC.BM_STS cleared\n");
        // Status bits of this register are cleared by writing a one. Writing just 0x10, and not
        // the value read, leaves other pending status bits in place.
        outw(0x10, pmbase);
    }
}

static void quirk_unhide_mch_dev6(struct pci_dev *dev)
{
    u8 reg;
    if (pci_read_config_byte(dev, 0xf4, &reg) == PCIBIOS_SUCCESSFUL && !(reg & 0x02)) {
        dev_info(&dev->dev, "Enabling MCH 'Overflow' Device\n");
        // The hidden device appears on the bus once this bit is set, so the row is in the early
        // phase, before the scan gets that far.
        pci_write_config_byte(dev, 0xf4, reg | 0x02);
    }
}

// ---- SMBus and AC'97 functions that firmware hides ----

static void quirk_sis_96x_smbus(struct pci_dev *dev)
{
    u8 val = 0;
    pci_read_config_byte(dev, 0x77, &val);
    if (val & 0x10) {
        dev_info(&dev->dev, "Enabling SiS 96x SMBus\n");
        pci_write_config_byte(dev, 0x77, val & ~0x10);
    }
}

// The 503 ISA bridge stands in for the 96x south bridges until bit 6 shows
// their real ID.
static void quirk_sis_503(struct pci_dev *dev)
{
    u8 reg = 0;
    u16 devid = 0;
    pci_read_config_byte(dev, 0x40, &reg);
    pci_write_config_byte(dev, 0x40, reg | (1 << 6));
    pci_read_config_word(dev, PCI_DEVICE_ID, &devid);
    // Accepts 0x0960 to 0x096f and 0x0018. With any other ID the chip is not one of these, so bit
    // 6 is put back and dev keeps its ID.
    if ((devid & 0xfff0) != 0x0960 && devid != 0x0018) {
        pci_write_config_byte(dev, 0x40, reg);
        return;
    }
    dev->device = devid;
    // Called directly, so the result does not depend on where the rows for the new ID stand. If
    // such a row follows in the same walk, the hook finds the bit already clear and does nothing.
    quirk_sis_96x_smbus(dev);
}

// Set in the header phase of a listed host bridge and read by the hooks of the LPC bridge, so the
// host bridge has to be handled first. It is not cleared again, which lets the suspend and resume
// hooks rely on it.
int asus_hides_smbus;

// Boards, by subsystem vendor, host bridge and subsystem device, whose
// firmware hides the SMBus function.
static constexpr struct {
    u16 subsystem_vendor, bridge;
    u16 subsystem_devices[5];           // 0 ends the list
} smbus_hiding_boards[] = {
    { 0x1043, 0x1a30, { 0x8025, 0x8070, 0x8088, 0x1626 } },
    { 0x1043, 0x2530, { 0x8030 } },
    { 0x1043, 0x254c, { 0x80c9 } },
    { 0x1043, 0x255d, { 0x8070 } },
    { 0x1043, 0x2560, { 0x8093, 0x80b1, 0x80b2 } },
    { 0x1043, 0x2570, { 0x80f2 } },
    { 0x1043, 0x2590, { 0x1882, 0x1977 } },
    { 0x1043, 0x3340, { 0x184b, 0x186a } },
    { 0x1043, 0x3580, { 0x1751, 0x1821, 0x1897 } },
    { 0x103c, 0x3340, { 0x088c, 0x0890 } },
    { 0x103c, 0x2570, { 0x006a, 0x12bc, 0x12bd } },
    { 0x103c, 0x2578, { 0x12bf } },
    { 0x144d, 0x3340, { 0xc00c } },
    { 0x0e11, 0x3340, { 0x0058 } },
    { 0x0e11, 0x7123, { 0xb16c } },
    { 0x0e11, 0x24c2, { 0x00b8, 0x00b9, 0x00ba } },
    { 0x0e11, 0x1132, { 0x001a } },
};

static void asus_hides_smbus_hostbridge(struct pci_dev *dev)
{
    for (const auto &b : smbus_hiding_boards) {
        if (b.subsystem_vendor != dev->subsystem_vendor || b.bridge != dev->device)
            continue;
        // The lists are padded with zeros. Testing sub first keeps a device whose subsystem ID is
        // zero from matching the padding.
        for (u16 sub : b.subsystem_devices)
            if (sub && sub == dev->subsystem_device)
                asus_hides_smbus = 1;
    }
}

static void asus_hides_smbus_lpc(struct pci_dev *dev)
{
    if (!asus_hides_smbus)
        return;
    u16 val = 0;
    pci_read_config_word(dev, 0xf2, &val);
    if (!(val & 0x8))
        return;
    pci_write_config_word(dev, 0xf2, val & ~0x8);
    // Read back because the bit may not stay clear on every board. The outcome changes just the
    // message; there is no second try.
    pci_read_config_word(dev, 0xf2, &val);
    if (val & 0x8)
        dev_info(&dev->dev, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n", val);
    else
        dev_info(&dev->dev, "Enabled i801 SMBus device\n");
}

// The ICH6's disable bit lives in the root-complex register block, mapped
// from suspend to resume.
void __iomem *asus_rcba_base;

// First of three steps: this maps the block, the resume_early hook writes the bit, and the resume
// hook removes the mapping. The later two do nothing if no mapping was made, so a failed ioremap
// just leaves the SMBus hidden.
static void asus_hides_smbus_lpc_ich6_suspend(struct pci_dev *dev)
{
    if (!asus_hides_smbus)
        return;
    // A mapping left from an unfinished resume is dropped, not leaked.
    if (WARN_ON(asus_rcba_base)) {
        iounmap(asus_rcba_base);
        asus_rcba_base = nullptr;
    }
    u32 rcba = 0;
    pci_read_config_dword(dev, 0xf0, &rcba);
    // No block programmed: nothing to map, and the resume hooks do nothing.
    if (rcba & 0xffffc000)
        asus_rcba_base = ioremap_nocache(rcba & 0xffffc000, 0x4000);
}

static void asus_hides_smbus_lpc_ich6_resume_early(struct pci_dev *dev)
{
    (void)dev;
    if (!asus_hides_smbus || !asus_rcba_base)
        return;
    // The register lies within the 0x4000 bytes mapped at suspend. Just bit 3 is cleared, because
    // its neighbours control other functions.
    u8 __iomem *reg = (u8 __iomem *)asus_rcba_base + 0x3418;
    writel(readl(reg) & ~0x8u, reg);
}

static void asus_hides_smbus_lpc_ich6_resume(struct pci_dev *dev)
{
    if (!asus_hides_smbus || !asus_rcba_base)
        return;
    iounmap(asus_rcba_base);
    // Back to null, so the next suspend does not take this mapping for one left over.
    asus_rcba_base = nullptr;
    dev_info(&dev->dev, "Enabled ICH6/i801 SMBus device\n");
}

static void asus_hides_smbus_lpc_ich6(struct pci_dev *dev)
{
    // At boot the three steps run back to back, in the same order as across a suspend. No mapping
    // is left behind afterwards.
    asus_hides_smbus_lpc_ich6_suspend(dev);
    asus_hides_smbus_lpc_ich6_resume_early(dev);
    asus_hides_smbus_lpc_ich6_resume(dev);
}

static void asus_hides_ac97_lpc(struct pci_dev *dev)
{
    if (dev->subsystem_vendor != 0x1043 || dev->device != 0x3227)
        return;
    u8 val = 0;
    pci_read_config_byte(dev, 0x50, &val);
    // Either of the top two bits is enough to act on, and both are cleared: 0x85 becomes 0x05.
    if (!(val & 0xc0))
        return;
    pci_write_config_byte(dev, 0x50, val & ~0xc0);
    pci_read_config_byte(dev, 0x50, &val);
    if (val & 0xc0)
        dev_info(&dev->dev, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n", val);
    else
        dev_info(&dev->dev, "Enabled onboard AC97/MC97 devices\n");
}

// ---- Ricoh card readers: the proprietary MMC function goes away so that
// the standard SD host controller serves MMC cards ----

static void ricoh_mmc_fixup_rl5c476(struct pci_dev *dev)
{
    // The MMC function is switched off through function 0, so the hook does nothing for the chip's
    // other functions.
    if (PCI_FUNC(dev->devfn))
        return;
    u8 disable = 0, write_enable = 0, write_target = 0;
    pci_read_config_byte(dev, 0xb7, &disable);
    if (disable & 0x02)
        return;
    // Registers 0x8e and 0x8d are saved, set for the single write to 0xb7, and then restored. The
    // disable bit must be written while both hold the special values, and the restore has to come
    // last.
    pci_read_config_byte(dev, 0x8e, &write_enable);
    pci_write_config_byte(dev, 0x8e, 0xaa);
    pci_read_config_byte(dev, 0x8d, &write_target);
    pci_write_config_byte(dev, 0x8d, 0xb7);
    pci_write_config_byte(dev, 0xb7, disable | 0x02);
    pci_write_config_byte(dev, 0x8e, write_enable);
    pci_write_config_byte(dev, 0x8d, write_target);
    dev_notice(&dev->dev, "proprietary Ricoh MMC controller disabled (via cardbus function)\n");
    dev_notice(&dev->dev, "MMC cards are now supported by standard SDHCI controller\n");
}

static void ricoh_mmc_fixup_r5c832(struct pci_dev *dev)
{
    if (PCI_FUNC(dev->devfn))
        return;
    // Done before the test of the disable bit, so these two models get the clock setting even when
    // the MMC function is already off. The writes around the two settings open and close access to
    // them, so their order matters.
    if (dev->device == 0xe822 || dev->device == 0xe823) {
        // The SD base clock these parts need for MMC cards.
        pci_write_config_byte(dev, 0xf9, 0xfc);
        pci_write_config_byte(dev, 0x150, 0x10);
        pci_write_config_byte(dev, 0xf9, 0x00);
        pci_write_config_byte(dev, 0xfc, 0x01);
        pci_write_config_byte(dev, 0xe1, 0x32);
        pci_write_config_byte(dev, 0xfc, 0x00);
        dev_notice(&dev->dev, "MMC controller base frequency changed to 50Mhz.\n");
    }
    u8 disable = 0, write_enable = 0;
    pci_read_config_byte(dev, 0xcb, &disable);
    if (disable & 0x02)
        return;
    // The same pattern as in ricoh_mmc_fixup_rl5c476, with one register to open and restore
    // instead of two.
    pci_read_config_byte(dev, 0xca, &write_enable);
    pci_write_config_byte(dev, 0xca, 0x57);
    pci_write_config_byte(dev, 0xcb, disable | 0x02);
    pci_write_config_byte(dev, 0xca, write_enable);
    dev_notice(&dev->dev, "proprietary Ricoh MMC controller disabled (via firewire function)\n");
    dev_notice(&dev->dev, "MMC cards are now supported by standard SDHCI controller\n");
}

// ---- the table, phase by phase, in call order ----

// early
DECLARE_PCI_FIXUP_CLASS_EARLY(0x104c, 0xb800, 0x000000, 0, fixup_ti816x_class);
DECLARE_PCI_FIXUP_EARLY(0x1180, 0xe823, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_EARLY(0x1180, 0xe822, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_EARLY(0x1180, 0x0832, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_EARLY(0x1180, 0x0476, ricoh_mmc_fixup_rl5c476);
DECLARE_PCI_FIXUP_EARLY(0x10de, 0x0364, nvbridge_check_legacy_irq_routing);
DECLARE_PCI_FIXUP_EARLY(0x10de, 0x0360, nvbridge_check_legacy_irq_routing);
DECLARE_PCI_FIXUP_EARLY(0x10de, 0x0373, nvenet_msi_disable);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2578, quirk_unhide_mch_dev6);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x2570, quirk_unhide_mch_dev6);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x032c, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x032a, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x0329, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x0321, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x0320, quirk_pcie_pxh);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2369, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2368, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2366, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2365, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2364, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2363, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2362, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2361, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_EARLY(0x197b, 0x2360, quirk_jmicron_ata);
// Class 0x0101 with a shift of 8 leaves the interface byte out of the match, so IDE controllers of
// these four vendors qualify in legacy and native mode alike.
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1106, PCI_FIXUP_ANY_ID, 0x0101, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x10b9, PCI_FIXUP_ANY_ID, 0x0101, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1002, PCI_FIXUP_ANY_ID, 0x0101, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_CLASS_EARLY(0x1166, PCI_FIXUP_ANY_ID, 0x0101, 8, quirk_no_ata_d3);
DECLARE_PCI_FIXUP_EARLY(0x8086, 0x248a, quirk_ide_samemode);
DECLARE_PCI_FIXUP_EARLY(0x1166, 0x0212, quirk_svwks_csb5ide);
// Matches host bridges of any vendor. The flag has to be in place before the BARs are sized, so
// the row belongs in the early phase.
DECLARE_PCI_FIXUP_CLASS_EARLY(PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_ID, 0x0600, 8, quirk_mmio_always_on);

// header
DECLARE_PCI_FIXUP_HEADER(0x1814, 0x0601, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_HEADER(0x1425, 0x0030, quirk_broken_intx_masking);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0e0d, quirk_intel_ntb);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0e08, quirk_intel_ntb);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65fa, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65f9, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65f8, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65f7, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65e7, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65e6, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65e5, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65e4, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65e3, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65e2, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x65c0, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25fa, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25f9, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25f8, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25f7, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25e7, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25e6, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25e5, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25e4, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25e3, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25e2, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25d8, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25d4, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25d0, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25c0, quirk_intel_mc_errata);
DECLARE_PCI_FIXUP_HEADER(0x1924, 0x0710, fixup_mpss_256);
DECLARE_PCI_FIXUP_HEADER(0x1924, 0x6703, fixup_mpss_256);
DECLARE_PCI_FIXUP_HEADER(0x1924, 0x0703, fixup_mpss_256);
DECLARE_PCI_FIXUP_HEADER(0x3388, 0x0020, quirk_hotplug_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1022, 0x7458, ht_enable_msi_mapping);
DECLARE_PCI_FIXUP_HEADER(0x1166, 0x0036, ht_enable_msi_mapping);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x1460, quirk_p64h2_1k_io);
DECLARE_PCI_FIXUP_HEADER(0x1000, 0x0001, fixup_rev1_53c810);
DECLARE_PCI_FIXUP_CLASS_HEADER(0x9710, PCI_FIXUP_ANY_ID, 0x0700, 8, quirk_netmos);
DECLARE_PCI_FIXUP_HEADER(0x1402, 0x2600, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(0x1402, 0x2000, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(0x10b5, 0x9050, quirk_plx_pci9050);
DECLARE_PCI_FIXUP_HEADER(0x102f, 0x0105, quirk_tc86c001_ide);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0008, quirk_alder_ioapic);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3227, asus_hides_ac97_lpc);
// Stands before the 0x096x rows. A bridge whose ID this hook changes will match one of them as
// well.
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x0008, quirk_sis_503);
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x0018, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x0963, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x0962, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_HEADER(0x1039, 0x0961, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2641, asus_hides_smbus_lpc_ich6);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24d0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24cc, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x248c, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2480, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2440, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24c0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2410, asus_hides_smbus_lpc);
// These IDs are the values in the bridge column of smbus_hiding_boards. A bridge added there needs
// a row here too, or its boards are not looked up.
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x1132, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24c2, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x7123, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2590, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x3580, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x3340, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x254c, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x255d, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2578, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2570, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2530, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2560, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x1a30, asus_hides_smbus_hostbridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x0482, quirk_eisa_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1022, 0x7900, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_HEADER(0x1022, 0x7800, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_HEADER(0x1002, 0x4390, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_HEADER(0x1002, 0x4380, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_HEADER(0x1179, 0x0605, quirk_transparent_bridge);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x124b, quirk_transparent_bridge);
DECLARE_PCI_FIXUP_HEADER(0x5544, 0x0001, quirk_dunord);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x0597, quirk_vt82c598_id);
// Each ID from here to 0x0686 has a case in the hook's switch; a row without one would record no
// range.
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3337, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3227, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3177, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3109, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3147, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3074, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x8231, quirk_via_bridge);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x0686, quirk_via_bridge);
// The two power-management functions get two hooks each, this one for the interrupt and one of the
// rows below for the I/O ranges.
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3057, quirk_via_acpi);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3040, quirk_via_acpi);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3177, quirk_vt8235_acpi);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3057, quirk_vt82c686_acpi);
DECLARE_PCI_FIXUP_HEADER(0x1106, 0x3040, quirk_vt82c586_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x3a16, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2918, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2916, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2914, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2912, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2815, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2811, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2814, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2812, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2810, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27bd, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27b9, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27b8, quirk_ich7_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2641, quirk_ich6_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2640, quirk_ich6_lpc);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x25a1, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24d0, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24cc, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x24c0, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x248c, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2480, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x244c, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2440, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2420, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x2410, quirk_ich4_lpc_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x719b, quirk_piix4_acpi);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x7113, quirk_piix4_acpi);
DECLARE_PCI_FIXUP_HEADER(0x10b9, 0x7101, quirk_ali7101_acpi);
DECLARE_PCI_FIXUP_HEADER(0x1022, 0x2090, quirk_cs5536_vsa);
DECLARE_PCI_FIXUP_HEADER(0x5333, 0x88f0, quirk_s3_64M);
DECLARE_PCI_FIXUP_HEADER(0x5333, 0x8880, quirk_s3_64M);
DECLARE_PCI_FIXUP_HEADER(0x1014, 0x028c, quirk_citrine);
DECLARE_PCI_FIXUP_HEADER(0x8086, 0x27bc, quirk_tigerpoint_bm_sts);

// final
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c22, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c02, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c4e, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c26, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c1c, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c18, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c20, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c2d, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c3d, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c3a, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x8c31, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0c0c, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0412, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0c00, quirk_remove_d3_delay);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0152, disable_igfx_irq);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x010a, disable_igfx_irq);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0102, disable_igfx_irq);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0xe091, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x10a1, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x10a0, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1091, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1090, quirk_msi_intx_disable_qca_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1083, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1073, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x2062, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x2060, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1063, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1969, 0x1062, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4375, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4374, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4373, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4394, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4393, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4392, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4391, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x4390, quirk_msi_intx_disable_ati_bug);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x1679, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x1678, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x1669, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x1668, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x166b, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x166a, quirk_msi_intx_disable_bug);
DECLARE_PCI_FIXUP_FINAL(0x10b9, PCI_FIXUP_ANY_ID, nv_msi_ht_cap_quirk_all);
// Matches each device of the vendor; those without a mapping capability drop out inside the hook.
DECLARE_PCI_FIXUP_FINAL(0x10de, PCI_FIXUP_ANY_ID, nv_msi_ht_cap_quirk_leaf);
// Stands after the vendor-wide row on purpose: a mapping that row enables on this bridge is then
// seen here, and MSI behind it stays allowed.
DECLARE_PCI_FIXUP_FINAL(0x10de, 0x005d, quirk_nvidia_ck804_msi_ht_cap);
DECLARE_PCI_FIXUP_FINAL(0x1166, 0x0132, quirk_msi_ht_cap);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x9601, quirk_amd_780_apc_msi);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x9600, quirk_amd_780_apc_msi);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x5a3f, quirk_disable_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0xa238, quirk_disable_msi);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7450, quirk_disable_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0204, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0364, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0351, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0336, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x5950, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0x5a33, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x1166, 0x0017, quirk_disable_all_msi);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x163a, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x1639, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x16ac, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x164c, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x16aa, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x14e4, 0x164a, quirk_brcm_570x_limit_vpd);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x324e, quirk_via_cx700_pci_parking_caching);
DECLARE_PCI_FIXUP_FINAL(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1508, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10f4, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10f1, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10ec, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10e1, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10dd, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10db, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10d6, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10c8, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10c7, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10c6, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10b6, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10a9, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x10a7, quirk_disable_aspm_l0s);
DECLARE_PCI_FIXUP_CLASS_FINAL(0x8086, PCI_FIXUP_ANY_ID, 0x0200, 8, quirk_e100_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x746b, quirk_disable_amd_8111_boot_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7458, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7450, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x1166, 0x0205, quirk_disable_broadcom_boot_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25ac, quirk_disable_intel_boot_interrupt);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0332, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0330, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x032c, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x032a, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0329, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2670, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0372, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x0370, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x260b, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x260a, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2609, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2608, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2607, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2606, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2605, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2604, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2603, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2602, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x2601, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25fa, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25f9, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25f8, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25f7, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25e7, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25e6, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25e5, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25e4, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25e3, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x25e2, quirk_intel_pcie_pm);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x359e, quirk_pcie_mch);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3592, quirk_pcie_mch);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x3590, quirk_pcie_mch);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x84cb, quirk_disable_pxb);
DECLARE_PCI_FIXUP_FINAL(0x1078, 0x0001, quirk_mediagx_master);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x700c, quirk_amd_ordering);
DECLARE_PCI_FIXUP_CLASS_FINAL(PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_ID, 0x0607, 8, quirk_cardbus_legacy);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7450, quirk_amd_8131_mmrbc);
DECLARE_PCI_FIXUP_FINAL(0x1039, PCI_FIXUP_ANY_ID, quirk_ioapic_rmw);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7410, quirk_amd_ioapic);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x3227, quirk_via_vt8237_bypass_apic_deassert);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0686, quirk_via_ioapic);
DECLARE_PCI_FIXUP_FINAL(0x104c, 0x8231, quirk_xio2000a);
DECLARE_PCI_FIXUP_FINAL(0x1002, 0xcab0, quirk_ati_exploding_mce);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7192, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7191, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7190, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7181, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7180, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1237, quirk_natoma);
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0x1651, quirk_alimagik);
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0x1647, quirk_alimagik);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0576, quirk_vsfx);
// Matches bridges that still show 0x0597 after quirk_vt82c598_id has read the ID again in the
// header phase.
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0597, quirk_viaetbf);
// The hook looks up a south bridge as a separate device, so that one must have been found already.
// The final phase at start-up meets this condition.
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x3112, quirk_vialatency);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x8391, quirk_vialatency);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0305, quirk_vialatency);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7100, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1250, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7030, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x122d, quirk_triton);
DECLARE_PCI_FIXUP_FINAL(0x1022, 0x7454, quirk_nopciamd);
DECLARE_PCI_FIXUP_FINAL(0x1039, 0x0496, quirk_nopcipci);
DECLARE_PCI_FIXUP_FINAL(0x1039, 0x5597, quirk_nopcipci);
DECLARE_PCI_FIXUP_FINAL(0x1033, 0x003b, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x1033, 0x002d, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x1033, 0x0001, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x10b9, 0x1533, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x7000, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0596, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x1106, 0x0586, quirk_isa_dma_hangs);
DECLARE_PCI_FIXUP_FINAL(0x8086, 0x1237, quirk_passive_release);
DECLARE_PCI_FIXUP_FINAL(0x15b3, 0x5a46, quirk_mellanox_tavor);
DECLARE_PCI_FIXUP_FINAL(0x15b3, 0x5a44, quirk_mellanox_tavor);

// enable
DECLARE_PCI_FIXUP_ENABLE(0x14e4, 0x1657, quirk_brcm_5719_limit_mrrs);
// In the enable phase dev->irq holds the routed interrupt, and the range from quirk_via_bridge is
// known.
DECLARE_PCI_FIXUP_ENABLE(0x1106, PCI_FIXUP_ANY_ID, quirk_via_vlink);

// resume
DECLARE_PCI_FIXUP_RESUME(0x1022, 0x746b, quirk_disable_amd_8111_boot_interrupt);
// The boot-interrupt rows repeat those of the final phase, so a chipset added there needs its row
// here as well.
DECLARE_PCI_FIXUP_RESUME(0x1022, 0x7458, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x1022, 0x7450, quirk_disable_amd_813x_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x1166, 0x0205, quirk_disable_broadcom_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x25ac, quirk_disable_intel_boot_interrupt);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x0332, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x0330, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x032c, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x032a, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x0329, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x2670, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x0372, quirk_reroute_to_boot_interrupts_intel);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x0370, quirk_reroute_to_boot_interrupts_intel);
// Last of the three ICH6 steps: it removes the mapping that the resume_early row for the same
// device still needs.
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x2641, asus_hides_smbus_lpc_ich6_resume);
DECLARE_PCI_FIXUP_RESUME(0x1078, 0x0001, quirk_mediagx_master);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x3112, quirk_vialatency);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x8391, quirk_vialatency);
DECLARE_PCI_FIXUP_RESUME(0x1106, 0x0305, quirk_vialatency);
DECLARE_PCI_FIXUP_RESUME(0x8086, 0x1237, quirk_passive_release);

// resume_early
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1180, 0xe823, ricoh_mmc_fixup_r5c832);
// Many rows of this phase repeat early, header or final ones whose hooks write chip registers,
// because a suspend can undo such writes. A new hook of that kind may need a second row here.
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1180, 0xe822, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1180, 0x0832, ricoh_mmc_fixup_r5c832);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1180, 0x0476, ricoh_mmc_fixup_rl5c476);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x10b9, PCI_FIXUP_ANY_ID, nv_msi_ht_cap_quirk_all);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x10de, PCI_FIXUP_ANY_ID, nv_msi_ht_cap_quirk_leaf);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap);
// A controller that came back in its firmware mode would show other functions than those found at
// boot, so the split is set up again early in the resume.
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2369, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2368, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2366, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2365, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2364, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2363, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2362, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2361, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x197b, 0x2360, quirk_jmicron_ata);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1106, 0x3227, asus_hides_ac97_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1039, 0x0008, quirk_sis_503);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1039, 0x0018, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1039, 0x0963, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1039, 0x0962, quirk_sis_96x_smbus);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1039, 0x0961, quirk_sis_96x_smbus);
// Works on the mapping made by the suspend row for this device, and so has no mapping of its own
// to create at this point.
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x2641, asus_hides_smbus_lpc_ich6_resume_early);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x24d0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x24cc, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x248c, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x2480, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x2440, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x24c0, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x2410, asus_hides_smbus_lpc);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1022, 0x7900, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1022, 0x7800, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1002, 0x4390, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1002, 0x4380, quirk_amd_ide_mode);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x8086, 0x84cb, quirk_disable_pxb);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1022, 0x700c, quirk_amd_ordering);
DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_ID, 0x0607, 8, quirk_cardbus_legacy);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1106, 0x3227, quirk_via_vt8237_bypass_apic_deassert);
DECLARE_PCI_FIXUP_RESUME_EARLY(0x1106, 0x0686, quirk_via_ioapic);

// suspend
DECLARE_PCI_FIXUP_SUSPEND(0x8086, 0x2641, asus_hides_smbus_lpc_ich6_suspend);


} // extern "C"
