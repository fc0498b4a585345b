// What a driver calls first: enabling a function and the bridges above it,
// claiming its BARs, bus mastering, INTx control and the managed variants;
// with the capability walks and the "pci=" option they rely on.
#include <tovra/pci.h>
#include <tovra/delay.h>
#include <tovra/devres.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <x86/io.h>
#include "cap_walk.h"
#include "iov.h"
#include "pci.h"
#include "setup.h"

extern "C" {

// Wraps configuration-space reads and writes in the steps a driver takes to bring a function up
// and down. Enabling is counted in enable_cnt: the first enable powers the function, turns on
// decoding and first enables the bridges above, and the last disable stops bus mastering. A
// managed driver starts with pcim_enable_device, which attaches a pci_devres record; later region
// and INTx calls find that record and note what pcim_release must undo. The capability finders
// feed the ARI and ACS code near the end, and pci_setup parses boot options into settings used
// elsewhere.
unsigned int pcibios_max_latency = 255;
// Counted in 32-bit words, as the configuration register is. While it is zero,
// pci_set_cacheline_size refuses with -EINVAL, and so does pci_set_mwi.
u8 pci_cache_line_size;
// Also in 32-bit words: 16 means 64 bytes.
u8 pci_dfl_cache_line_size = 16;
int pci_pci_problems;
EXPORT_SYMBOL(pci_pci_problems);
int isa_dma_bridge_buggy;
EXPORT_SYMBOL(isa_dma_bridge_buggy);

// Null until pci_register_set_vga_state stores a platform hook; pci_set_vga_state tests it before
// each use.
int (*arch_set_vga_state)(struct pci_dev *, bool, unsigned int, u32);

// ---- capabilities ----

static int __pci_find_next_cap_ttl(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap,
                                   int *ttl)
{
    auto read8 = [&](int where, u8 *val) { pci_bus_read_config_byte(bus, devfn, where, val); };
    return pci_cap_list_walk(read8, pos, cap, ttl);
}

static int __pci_find_next_cap(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap)
{
    // The budget bounds the number of steps, so a list that links back to itself still ends.
    int ttl = PCI_FIND_CAP_TTL;
    return __pci_find_next_cap_ttl(bus, devfn, pos, cap, &ttl);
}

// Returns the offset of the byte that points to the first capability, not of the capability
// itself, or 0 when the status register reports no list or the header type has none.
static int __pci_bus_find_cap_start(struct pci_bus *bus, unsigned int devfn, u8 hdr_type)
{
    u16 status;
    pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
    if (!(status & PCI_STATUS_CAP_LIST))
        return 0;
    switch (hdr_type) {
    case PCI_HEADER_TYPE_NORMAL:
    case PCI_HEADER_TYPE_BRIDGE:
        return PCI_CAPABILITY_LIST;
    case PCI_HEADER_TYPE_CARDBUS:
        return PCI_CB_CAPABILITY_LIST;
    }
    return 0;
}

int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap)
{
    // The walk expects the offset of a link byte, so it starts at the link inside the current
    // capability. From a capability at 0x50 it reads its next pointer at 0x51 and cannot find the
    // same entry again.
    return __pci_find_next_cap(dev->bus, dev->devfn, (u8)(pos + PCI_CAP_LIST_NEXT), cap);
}
EXPORT_SYMBOL_GPL(pci_find_next_capability);

int pci_find_capability(struct pci_dev *dev, int cap)
{
    int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
    if (pos)
        pos = __pci_find_next_cap(dev->bus, dev->devfn, (u8)pos, cap);
    return pos;
}
EXPORT_SYMBOL(pci_find_capability);

// HyperTransport capabilities of one type: the interface types compare the
// top three bits of the type byte, the others the top five.
static int __pci_find_next_ht_cap(struct pci_dev *dev, int pos, int ht_cap)
{
    // One budget serves the whole loop below. A fresh one for each step would let a circular list
    // of HyperTransport entries of other types run forever.
    int ttl = PCI_FIND_CAP_TTL;
    const u8 mask = (ht_cap == HT_CAPTYPE_SLAVE || ht_cap == HT_CAPTYPE_HOST) ? HT_3BIT_CAP_MASK
                                                                               : HT_5BIT_CAP_MASK;
    pos = __pci_find_next_cap_ttl(dev->bus, dev->devfn, (u8)pos, PCI_CAP_ID_HT, &ttl);
    while (pos) {
        u8 type;
        // A type unread is no type: 0 would pass for the slave interface.
        if (pci_read_config_byte(dev, pos + 3, &type) != PCIBIOS_SUCCESSFUL)
            return 0;
        // The low bits outside the mask belong to the capability's own data, so they are dropped
        // before the comparison.
        if ((type & mask) == ht_cap)
            return pos;
        pos = __pci_find_next_cap_ttl(dev->bus, dev->devfn, (u8)(pos + PCI_CAP_LIST_NEXT),
                                      PCI_CAP_ID_HT, &ttl);
    }
    return 0;
}

int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap)
{
    return __pci_find_next_ht_cap(dev, pos + PCI_CAP_LIST_NEXT, ht_cap);
}
EXPORT_SYMBOL_GPL(pci_find_next_ht_capability);

int pci_find_ht_capability(struct pci_dev *dev, int ht_cap)
{
    // The start offset already names a link byte, so it is passed on as it is, while
    // pci_find_next_ht_capability must first add PCI_CAP_LIST_NEXT.
    int pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
    return pos ? __pci_find_next_ht_cap(dev, pos, ht_cap) : 0;
}
EXPORT_SYMBOL_GPL(pci_find_ht_capability);

int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap)
{
    u8 hdr_type;
    pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
    // The top bit of the header type marks a multifunction device and must be cleared, or the
    // switch on the layout would match nothing. This variant reads the type itself because it has
    // no pci_dev to take it from.
    int pos = __pci_bus_find_cap_start(bus, devfn, hdr_type & 0x7f);
    if (pos)
        pos = __pci_find_next_cap(bus, devfn, (u8)pos, cap);
    return pos;
}
EXPORT_SYMBOL(pci_bus_find_capability);

int pci_find_next_ext_capability(struct pci_dev *dev, int start, int cap)
{
    auto read32 = [&](int where, u32 *val) {
        // Unlike the byte walk above, this one tells the walker whether the read succeeded, so
        // that it need not rely on a value that was never read.
        return pci_read_config_dword(dev, where, val) == PCIBIOS_SUCCESSFUL;
    };
    return pci_ext_cap_list_walk(read32, dev->cfg_size, start, cap);
}
EXPORT_SYMBOL_GPL(pci_find_next_ext_capability);

int pci_find_ext_capability(struct pci_dev *dev, int cap)
{
    // A start of 0 asks for the search from the beginning of extended space; a nonzero start is
    // the offset of the entry to continue after.
    return pci_find_next_ext_capability(dev, 0, cap);
}
EXPORT_SYMBOL_GPL(pci_find_ext_capability);

// ---- enabling ----

int pci_enable_resources(struct pci_dev *dev, int mask)
{
    u16 cmd, old_cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    old_cmd = cmd;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        if (!(mask & (1 << i)))
            continue;
        struct resource *r = &dev->resource[i];
        if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
            continue;
        // The ROM takes part only when its own enable flag is set; otherwise an unassigned ROM
        // would make the whole call fail.
        if (i == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
            continue;
        // A resource without a parent was never placed in the resource tree, so its address may
        // clash with another device. Returning here leaves the command register untouched, because
        // the write comes after the loop.
        if (!r->parent) {
            dev_err(&dev->dev, "device not available (can't reserve %pR)\n", r);
            return -EINVAL;
        }
        if (r->flags & IORESOURCE_IO)
            cmd |= PCI_COMMAND_IO;
        if (r->flags & IORESOURCE_MEM)
            cmd |= PCI_COMMAND_MEMORY;
    }
    if (cmd != old_cmd) {
        dev_info(&dev->dev, "enabling device (%04x -> %04x)\n", old_cmd, cmd);
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    return 0;
}

// The order matters: the function must be in D0 before its decoding is turned on, and the enable
// fix-ups run on a function that already responds. Callers handle the enable count; this function
// never changes it.
static int do_pci_enable_device(struct pci_dev *dev, int bars)
{
    int err = pci_set_power_state(dev, PCI_D0);
    // -EIO is tolerated, so a function whose power state cannot be changed is still enabled; other
    // errors stop here.
    if (err < 0 && err != -EIO)
        return err;
    err = pcibios_enable_device(dev, bars);
    if (err < 0)
        return err;
    pci_fixup_device(pci_fixup_enable, dev);
    // With MSI or MSI-X active, INTx has to stay as it is, so the code that clears its disable bit
    // is skipped.
    if (dev->msi_enabled || dev->msix_enabled)
        return 0;
    u8 pin;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    // A pin of 0 means the function uses no legacy interrupt, so there is nothing to unmask.
    if (pin) {
        u16 cmd;
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        if (cmd & PCI_COMMAND_INTX_DISABLE)
            pci_write_config_word(dev, PCI_COMMAND, (u16)(cmd & ~PCI_COMMAND_INTX_DISABLE));
    }
    return 0;
}

int pci_reenable_device(struct pci_dev *dev)
{
    // Repeats the hardware steps for a function already counted as enabled, for example after its
    // registers were lost, without raising the count. The mask covers every resource, not just
    // those chosen at the first enable.
    if (pci_is_enabled(dev))
        return do_pci_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);
    return 0;
}
EXPORT_SYMBOL(pci_reenable_device);

// Recurses to the root before touching this bridge, so each bridge is enabled only after those
// above it. Errors are logged and not returned: the caller goes on to enable its device anyway.
static void pci_enable_bridge(struct pci_dev *dev)
{
    if (struct pci_dev *bridge = dev->bus->self)
        pci_enable_bridge(bridge);
    if (pci_is_enabled(dev)) {
        // A bridge may be enabled but not yet a bus master, in which case DMA from below would not
        // be forwarded upstream.
        if (!dev->is_busmaster)
            pci_set_master(dev);
        return;
    }
    int retval = pci_enable_device(dev);
    if (retval)
        dev_err(&dev->dev, "Error enabling bridge (%d), continuing\n", retval);
    pci_set_master(dev);
}

// Only the call that takes the count from 0 to 1 touches decoding. A later call returns 0 whatever
// its flags, so memory enabled after pci_enable_device_io adds no memory decoding. Each success
// needs its own pci_disable_device.
int pci_enable_device_flags(struct pci_dev *dev, unsigned long flags)
{
    // Refreshes the cached power state from the hardware, even for a function already enabled,
    // before do_pci_enable_device asks for D0.
    if (dev->pm_cap) {
        u16 pmcsr;
        pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &pmcsr);
        dev->current_state = pmcsr & PCI_PM_CTRL_STATE_MASK;
    }
    if (atomic_inc_return(&dev->enable_cnt) > 1)
        return 0;

    // A virtual function may sit on a bus with no bridge of its own, so the path upward is taken
    // from its physical function.
    if (struct pci_dev *bridge = pci_physfn(dev)->bus->self)
        pci_enable_bridge(bridge);

    int bars = 0;
    for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
        if (dev->resource[i].flags & flags)
            bars |= 1 << i;
    }
    // The two loops leave out resources numbered between the ROM and the bridge windows, so an
    // unassigned one there cannot make the enable fail.
    for (int i = PCI_BRIDGE_RESOURCES; i <= PCI_BRIDGE_RESOURCE_END; i++) {
        if (dev->resource[i].flags & flags)
            bars |= 1 << i;
    }
    int err = do_pci_enable_device(dev, bars);
    // Gives the count back, so that a later attempt runs the full sequence instead of returning
    // early as already enabled.
    if (err < 0)
        atomic_dec(&dev->enable_cnt);
    return err;
}

int pci_enable_device_io(struct pci_dev *dev)
{
    return pci_enable_device_flags(dev, IORESOURCE_IO);
}
EXPORT_SYMBOL(pci_enable_device_io);

int pci_enable_device_mem(struct pci_dev *dev)
{
    return pci_enable_device_flags(dev, IORESOURCE_MEM);
}
EXPORT_SYMBOL(pci_enable_device_mem);

int pci_enable_device(struct pci_dev *dev)
{
    return pci_enable_device_flags(dev, IORESOURCE_MEM | IORESOURCE_IO);
}
EXPORT_SYMBOL(pci_enable_device);

// The record of what a managed driver did, undone when it unbinds.
struct pci_devres {
    // The driver's enable is still outstanding; pci_disable_device clears it so that the release
    // does not disable a second time.
    unsigned int enabled : 1;
    // Keeps the device enabled after unbinding; regions and MSI are still released.
    unsigned int pinned : 1;
    // The INTx state before the first change, meaningful only when restore_intx is set.
    unsigned int orig_intx : 1;
    unsigned int restore_intx : 1;
    // One bit for each BAR claimed while managed, with bit 0 for BAR 0.
    u32 region_mask;
};

// Runs when the driver's managed resources are released, and doubles as the key by which
// devres_find recognises the record. Interrupts and regions are given up before the device is
// disabled.
static void pcim_release(struct device *gendev, void *res)
{
    struct pci_dev *dev = to_pci_dev(gendev);
    auto *this_ = (struct pci_devres *)res;
    pci_disable_msi(dev);
    pci_disable_msix(dev);
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        if (this_->region_mask & (1u << i))
            pci_release_region(dev, i);
    }
    if (this_->restore_intx)
        pci_intx(dev, this_->orig_intx);
    if (this_->enabled && !this_->pinned)
        pci_disable_device(dev);
}

// Finds the record or makes one. devres_get adds the new record unless one has appeared meanwhile,
// in which case it frees the new one and returns the other, so a device keeps a single record.
static struct pci_devres *get_pci_dr(struct pci_dev *pdev)
{
    auto *dr = (struct pci_devres *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
    if (dr)
        return dr;
    auto *new_dr = (struct pci_devres *)devres_alloc(pcim_release, sizeof(struct pci_devres), GFP_KERNEL);
    if (!new_dr)
        return nullptr;
    return (struct pci_devres *)devres_get(&pdev->dev, new_dr, nullptr, nullptr);
}

static struct pci_devres *find_pci_dr(struct pci_dev *pdev)
{
    // Without the managed flag no lookup is made, so ordinary drivers get null and their claims
    // are not recorded.
    if (pci_is_managed(pdev))
        return (struct pci_devres *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
    return nullptr;
}

// Must come before the region and INTx calls that are to be undone automatically, since is_managed
// is set only here. A repeated call returns 0 without raising enable_cnt, which keeps it balanced
// with the single disable in pcim_release.
int pcim_enable_device(struct pci_dev *pdev)
{
    struct pci_devres *dr = get_pci_dr(pdev);
    if (!dr)
        return -ENOMEM;
    if (dr->enabled)
        return 0;
    int rc = pci_enable_device(pdev);
    if (!rc) {
        pdev->is_managed = 1;
        dr->enabled = 1;
    }
    return rc;
}
EXPORT_SYMBOL(pcim_enable_device);

// Needs an earlier successful pcim_enable_device; otherwise it warns and changes nothing.
void pcim_pin_device(struct pci_dev *pdev)
{
    struct pci_devres *dr = find_pci_dr(pdev);
    if (WARN_ON(!dr || !dr->enabled))
        return;
    dr->pinned = 1;
}
EXPORT_SYMBOL(pcim_pin_device);

static void do_pci_disable_device(struct pci_dev *dev)
{
    u16 pci_command;
    pci_read_config_word(dev, PCI_COMMAND, &pci_command);
    // Bus mastering stops before the platform's part of the disable, so the function starts no new
    // DMA while that runs.
    if (pci_command & PCI_COMMAND_MASTER) {
        pci_command &= ~PCI_COMMAND_MASTER;
        pci_write_config_word(dev, PCI_COMMAND, pci_command);
    }
    pcibios_disable_device(dev);
}

// Ignores how many users remain: it stops the hardware but leaves both enable_cnt and is_busmaster
// as they were.
void pci_disable_enabled_device(struct pci_dev *dev)
{
    if (pci_is_enabled(dev))
        do_pci_disable_device(dev);
}

void pci_disable_device(struct pci_dev *dev)
{
    if (struct pci_devres *dr = find_pci_dr(dev))
        dr->enabled = 0;
    WARN_ONCE(atomic_read(&dev->enable_cnt) <= 0, "%s %s: disabling already-disabled device",
              dev_driver_string(&dev->dev), pci_name(dev));
    // Only the last user reaches the hardware: with a count of 2 the first call leaves 1 and
    // returns. A call on a count of 0 gives -1, so after the warning the hardware is left alone.
    if (atomic_dec_return(&dev->enable_cnt) != 0)
        return;
    do_pci_disable_device(dev);
    dev->is_busmaster = 0;
}
EXPORT_SYMBOL(pci_disable_device);

// ---- bus mastering, cache line, MWI, INTx ----

static void __pci_set_master(struct pci_dev *dev, bool enable)
{
    u16 old_cmd, cmd;
    pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
    if (enable)
        cmd = old_cmd | PCI_COMMAND_MASTER;
    else
        cmd = old_cmd & ~PCI_COMMAND_MASTER;
    if (cmd != old_cmd) {
        dev_dbg(&dev->dev, "%s bus mastering\n", enable ? "enabling" : "disabling");
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    dev->is_busmaster = enable;
}

// Gives conventional PCI functions a usable latency timer; PCI Express ones are skipped. With a
// maximum of 255, a timer of 0 becomes 64 and one of 32 stays. With a maximum of 128, a timer of
// 200 becomes 128.
void pcibios_set_master(struct pci_dev *dev)
{
    if (pci_is_pcie(dev))
        return;
    u8 lat;
    pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
    if (lat < 16)
        lat = (u8)((64 <= pcibios_max_latency) ? 64 : pcibios_max_latency);
    else if (lat > pcibios_max_latency)
        lat = (u8)pcibios_max_latency;
    else
        return;
    pci_write_config_byte(dev, PCI_LATENCY_TIMER, lat);
}

void pci_set_master(struct pci_dev *dev)
{
    __pci_set_master(dev, true);
    pcibios_set_master(dev);
}
EXPORT_SYMBOL(pci_set_master);

void pci_clear_master(struct pci_dev *dev)
{
    __pci_set_master(dev, false);
}
EXPORT_SYMBOL(pci_clear_master);

int pci_set_cacheline_size(struct pci_dev *dev)
{
    if (!pci_cache_line_size)
        return -EINVAL;
    u8 cacheline_size;
    pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
    // A nonzero multiple of the system size is good enough. For 16, a register holding 32 is kept,
    // while 24 or 0 is rewritten.
    if (cacheline_size >= pci_cache_line_size && (cacheline_size % pci_cache_line_size) == 0)
        return 0;
    pci_write_config_byte(dev, PCI_CACHE_LINE_SIZE, pci_cache_line_size);
    // Reads the value back because a function may ignore sizes it does not support; only the exact
    // value counts as success.
    pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &cacheline_size);
    if (cacheline_size == pci_cache_line_size)
        return 0;
    dev_dbg(&dev->dev, "cache line size of %d is not supported\n", pci_cache_line_size << 2);
    return -EINVAL;
}
EXPORT_SYMBOL_GPL(pci_set_cacheline_size);

int pci_set_mwi(struct pci_dev *dev)
{
    // The line size must be valid before Memory Write and Invalidate is turned on, since those
    // writes cover whole cache lines.
    int rc = pci_set_cacheline_size(dev);
    if (rc)
        return rc;
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (!(cmd & PCI_COMMAND_INVALIDATE)) {
        dev_dbg(&dev->dev, "enabling Mem-Wr-Inval\n");
        cmd |= PCI_COMMAND_INVALIDATE;
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    return 0;
}
EXPORT_SYMBOL(pci_set_mwi);

int pci_try_set_mwi(struct pci_dev *dev)
{
    return pci_set_mwi(dev);
}
EXPORT_SYMBOL(pci_try_set_mwi);

void pci_clear_mwi(struct pci_dev *dev)
{
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    if (cmd & PCI_COMMAND_INVALIDATE) {
        cmd &= ~PCI_COMMAND_INVALIDATE;
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
}
EXPORT_SYMBOL(pci_clear_mwi);

// The command bit disables, so enable clears it. On a managed device the first real change is
// recorded for pcim_release to reverse.
void pci_intx(struct pci_dev *pdev, int enable)
{
    u16 pci_command, new_;
    pci_read_config_word(pdev, PCI_COMMAND, &pci_command);
    if (enable)
        new_ = pci_command & ~PCI_COMMAND_INTX_DISABLE;
    else
        new_ = pci_command | PCI_COMMAND_INTX_DISABLE;
    if (new_ == pci_command)
        return;
    pci_write_config_word(pdev, PCI_COMMAND, new_);
    struct pci_devres *dr = find_pci_dr(pdev);
    if (dr && !dr->restore_intx) {
        dr->restore_intx = 1;
        // A change did take place, so the old state was the opposite of the request. If the first
        // call disables INTx, orig_intx is 1 and later calls leave it alone, so the release
        // enables INTx again.
        dr->orig_intx = !enable;
    }
}
EXPORT_SYMBOL_GPL(pci_intx);

// Tests by experiment: flips the disable bit and sees whether it sticks. Configuration access is
// locked throughout, so that user accesses do not mix with the test. False also covers functions
// flagged as having broken masking.
bool pci_intx_mask_supported(struct pci_dev *dev)
{
    if (dev->broken_intx_masking)
        return false;
    bool mask_supported = false;
    u16 orig, toggle, new_;
    pci_cfg_access_lock(dev);
    pci_read_config_word(dev, PCI_COMMAND, &orig);
    pci_write_config_word(dev, PCI_COMMAND, orig ^ PCI_COMMAND_INTX_DISABLE);
    pci_read_config_word(dev, PCI_COMMAND, &new_);
    toggle = orig ^ new_;
    if (toggle & ~PCI_COMMAND_INTX_DISABLE) {
        dev_err(&dev->dev, "Command register changed from 0x%x to 0x%x: driver or hardware bug?\n",
                orig, new_);
    } else if (toggle & PCI_COMMAND_INTX_DISABLE) {
        mask_supported = true;
        pci_write_config_word(dev, PCI_COMMAND, orig);
    }
    pci_cfg_access_unlock(dev);
    return mask_supported;
}
EXPORT_SYMBOL_GPL(pci_intx_mask_supported);

// Changes the mask only when it matches what the device signals: masking
// needs a pending interrupt, unmasking needs none.
static bool pci_check_and_set_intx_mask(struct pci_dev *dev, bool mask)
{
    struct pci_bus *bus = dev->bus;
    bool mask_updated = true;
    u32 cmd_status_dword;
    raw_spin_guard_irqsave g(&pci_lock);
    // A single 32-bit read returns the command in the low half and the status in the high half, so
    // both belong to the same moment. With 0x00080007 an interrupt is pending, and masking writes
    // 0x0407.
    bus->ops->read(bus, dev->devfn, PCI_COMMAND, 4, &cmd_status_dword);
    bool irq_pending = (cmd_status_dword >> 16) & PCI_STATUS_INTERRUPT;
    if (mask != irq_pending)
        return false;
    u16 origcmd = (u16)cmd_status_dword;
    u16 newcmd = origcmd & ~PCI_COMMAND_INTX_DISABLE;
    if (mask)
        newcmd |= PCI_COMMAND_INTX_DISABLE;
    // Writes just the two command bytes, because status bits are cleared by writing ones to them.
    // If the mask already has the wanted value, the write is skipped but the result is still true.
    if (newcmd != origcmd)
        bus->ops->write(bus, dev->devfn, PCI_COMMAND, 2, newcmd);
    return mask_updated;
}

bool pci_check_and_mask_intx(struct pci_dev *dev)
{
    return pci_check_and_set_intx_mask(dev, true);
}
EXPORT_SYMBOL_GPL(pci_check_and_mask_intx);

bool pci_check_and_unmask_intx(struct pci_dev *dev)
{
    return pci_check_and_set_intx_mask(dev, false);
}
EXPORT_SYMBOL_GPL(pci_check_and_unmask_intx);

// ---- regions ----

static int __pci_request_region(struct pci_dev *pdev, int bar, const char *res_name,
                                int exclusive)
{
    // An empty BAR counts as claimed, so callers may ask for all BARs without checking which
    // exist.
    if (pci_resource_len(pdev, bar) == 0)
        return 0;
    resource_size_t start = pci_resource_start(pdev, bar);
    resource_size_t len = pci_resource_len(pdev, bar);
    unsigned long flags = pci_resource_flags(pdev, bar);
    if (flags & IORESOURCE_IO) {
        if (!request_region(start, len, res_name))
            goto err_out;
    } else if (flags & IORESOURCE_MEM) {
        if (!__request_region(&iomem_resource, start, len, res_name,
                              exclusive ? IORESOURCE_EXCLUSIVE : 0))
            goto err_out;
    }
    // Recorded only after the claim succeeded, so pcim_release never gives back a region that
    // someone else holds.
    if (struct pci_devres *dr = find_pci_dr(pdev))
        dr->region_mask |= 1u << bar;
    return 0;

err_out:
    dev_warn(&pdev->dev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
    return -EBUSY;
}

void pci_release_region(struct pci_dev *pdev, int bar)
{
    if (pci_resource_len(pdev, bar) == 0)
        return;
    if (pci_resource_flags(pdev, bar) & IORESOURCE_IO)
        release_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
    else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM)
        release_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
    // Clears the record, so that a managed driver releasing a BAR by hand does not have it
    // released again at unbind.
    if (struct pci_devres *dr = find_pci_dr(pdev))
        dr->region_mask &= ~(1u << bar);
}
EXPORT_SYMBOL(pci_release_region);

int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name)
{
    return __pci_request_region(pdev, bar, res_name, 0);
}
EXPORT_SYMBOL(pci_request_region);

int pci_request_region_exclusive(struct pci_dev *pdev, int bar, const char *res_name)
{
    return __pci_request_region(pdev, bar, res_name, IORESOURCE_EXCLUSIVE);
}
EXPORT_SYMBOL(pci_request_region_exclusive);

void pci_release_selected_regions(struct pci_dev *pdev, int bars)
{
    // Covers the six standard BARs only; a higher bit in bars, such as the ROM's, is ignored.
    for (int i = 0; i < 6; i++) {
        if (bars & (1 << i))
            pci_release_region(pdev, i);
    }
}
EXPORT_SYMBOL(pci_release_selected_regions);

static int __pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name,
                                          int excl)
{
    int i;
    for (i = 0; i < 6; i++) {
        if (bars & (1 << i)) {
            if (__pci_request_region(pdev, i, res_name, excl))
                goto err_out;
        }
    }
    return 0;

err_out:
    // The failed BAR was never claimed, so the loop steps back before releasing. With bars 0x0b
    // and a failure at BAR 3, it skips 2 and releases 1 and 0.
    while (--i >= 0) {
        if (bars & (1 << i))
            pci_release_region(pdev, i);
    }
    return -EBUSY;
}

int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name)
{
    return __pci_request_selected_regions(pdev, bars, res_name, 0);
}
EXPORT_SYMBOL(pci_request_selected_regions);

int pci_request_selected_regions_exclusive(struct pci_dev *pdev, int bars, const char *res_name)
{
    return __pci_request_selected_regions(pdev, bars, res_name, IORESOURCE_EXCLUSIVE);
}
EXPORT_SYMBOL(pci_request_selected_regions_exclusive);

void pci_release_regions(struct pci_dev *pdev)
{
    pci_release_selected_regions(pdev, (1 << 6) - 1);
}
EXPORT_SYMBOL(pci_release_regions);

int pci_request_regions(struct pci_dev *pdev, const char *res_name)
{
    return pci_request_selected_regions(pdev, (1 << 6) - 1, res_name);
}
EXPORT_SYMBOL(pci_request_regions);

int pci_request_regions_exclusive(struct pci_dev *pdev, const char *res_name)
{
    return pci_request_selected_regions_exclusive(pdev, (1 << 6) - 1, res_name);
}
EXPORT_SYMBOL(pci_request_regions_exclusive);

// Builds a mask with a bit for each resource that has at least one of the flags. It also looks
// past the standard BARs, so the ROM may appear as bit 6.
int pci_select_bars(struct pci_dev *dev, unsigned long flags)
{
    int bars = 0;
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        if (pci_resource_flags(dev, i) & flags)
            bars |= 1 << i;
    }
    return bars;
}
EXPORT_SYMBOL(pci_select_bars);

void __iomem *pci_ioremap_bar(struct pci_dev *pdev, int bar)
{
    // Only memory can be mapped this way; an I/O BAR gives a warning and null. The mapping does
    // not claim the region.
    if (WARN_ON(!(pci_resource_flags(pdev, bar) & IORESOURCE_MEM)))
        return nullptr;
    return ioremap_nocache(pci_resource_start(pdev, bar),
                           (unsigned long)pci_resource_len(pdev, bar));
}
EXPORT_SYMBOL_GPL(pci_ioremap_bar);

// Finds the window of the bus that can hold res. An exact match in prefetchability wins at once;
// otherwise the first acceptable plain window is remembered and returned after the loop, or null.
struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res)
{
    const struct pci_bus *bus = dev->bus;
    struct resource *best = nullptr, *r;
    int i;
    pci_bus_for_each_resource(bus, r, i) {
        if (!r)
            continue;
        // A start of 0 means no address has been assigned yet, so any window of the right type
        // will do.
        if (res->start && !(res->start >= r->start && res->end <= r->end))
            continue;
        if ((res->flags ^ r->flags) & (IORESOURCE_IO | IORESOURCE_MEM))
            continue;
        if (!((res->flags ^ r->flags) & IORESOURCE_PREFETCH))
            return r;
        // A prefetchable request may use a plain window; never the reverse.
        if ((res->flags & IORESOURCE_PREFETCH) && !(r->flags & IORESOURCE_PREFETCH) && !best)
            best = r;
    }
    return best;
}
EXPORT_SYMBOL(pci_find_parent_resource);

int pci_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type)
{
    if (resno < PCI_ROM_RESOURCE) {
        *type = pci_bar_unknown;
        // Each BAR register is four bytes wide, so BAR 3 is at 0x10 + 12 = 0x1c.
        return PCI_BASE_ADDRESS_0 + 4 * resno;
    }
    if (resno == PCI_ROM_RESOURCE) {
        *type = pci_bar_mem32;
        return dev->rom_base_reg;
    }
    if (int reg = pci_iov_resource_bar(dev, resno, type))
        return reg;
    dev_err(&dev->dev, "BAR %d: invalid resource\n", resno);
    return 0;
}

// ---- small helpers ----

int pci_set_dma_max_seg_size(struct pci_dev *dev, unsigned int size)
{
    if (!dev->dev.dma_parms)
        return -EIO;
    dev->dev.dma_parms->max_segment_size = size;
    return 0;
}
EXPORT_SYMBOL(pci_set_dma_max_seg_size);

int pci_set_dma_seg_boundary(struct pci_dev *dev, unsigned long mask)
{
    if (!dev->dev.dma_parms)
        return -EIO;
    dev->dev.dma_parms->segment_boundary_mask = mask;
    return 0;
}
EXPORT_SYMBOL(pci_set_dma_seg_boundary);

// Rotates the pin by the slot number, as wired behind a bridge. Pins run from 1 to 4, so the sum
// is taken from 0: pin 1 in slot 3 gives (0 + 3) % 4 + 1 = 4.
u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin)
{
    int slot = 0;
    // With ARI the whole devfn is a function number, so its upper bits name no slot and 0 is used.
    if (!dev->bus->self || !dev->bus->self->ari_enabled)
        slot = (int)PCI_SLOT(dev->devfn);
    return (u8)((((int)pin - 1 + slot) % 4) + 1);
}

// Up to the root bus; a bus made for virtual functions has no bridge to
// go through, and its function stands in for the one on the root bus.
static bool pci_swizzle_goes_up(const struct pci_dev *dev)
{
    return !pci_is_root_bus(dev->bus) && dev->bus->self;
}

// Returns the pin as seen at the root bus and stores in bridge the device reached there. A
// function without a pin gives -1 and leaves bridge unset.
int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge)
{
    u8 pin = dev->pin;
    if (!pin)
        return -1;
    while (pci_swizzle_goes_up(dev)) {
        pin = pci_swizzle_interrupt_pin(dev, pin);
        dev = dev->bus->self;
    }
    *bridge = dev;
    return pin;
}

// Does the same walk but returns the slot reached and updates the pin in place; it expects a pin
// from 1 to 4.
u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp)
{
    u8 pin = *pinp;
    while (pci_swizzle_goes_up(dev)) {
        pin = pci_swizzle_interrupt_pin(dev, pin);
        dev = dev->bus->self;
    }
    *pinp = pin;
    return (u8)PCI_SLOT(dev->devfn);
}
EXPORT_SYMBOL_GPL(pci_common_swizzle);

unsigned char pci_bus_max_busnr(struct pci_bus *bus)
{
    // Starts from the end of the bus's own range and recurses, because a child's range may reach
    // beyond it.
    unsigned char max = (unsigned char)bus->busn_res.end;
    struct pci_bus *child;
    list_for_each_entry(child, &bus->children, node) {
        unsigned char n = pci_bus_max_busnr(child);
        if (n > max)
            max = n;
    }
    return max;
}
EXPORT_SYMBOL_GPL(pci_bus_max_busnr);

bool pci_device_is_present(struct pci_dev *pdev)
{
    u32 v;
    return pci_bus_read_dev_vendor_id(pdev->bus, (int)pdev->devfn, &v, 0);
}
EXPORT_SYMBOL_GPL(pci_device_is_present);

void __init pci_register_set_vga_state(int (*func)(struct pci_dev *, bool, unsigned int, u32))
{
    arch_set_vga_state = func;
}

int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags)
{
    WARN_ON((flags & PCI_VGA_STATE_CHANGE_DECODES) &&
            (command_bits & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY)));
    // The platform goes first, and its error ends the call before any register here has changed.
    if (arch_set_vga_state) {
        int rc = arch_set_vga_state(dev, decode, command_bits, flags);
        if (rc)
            return rc;
    }
    if (flags & PCI_VGA_STATE_CHANGE_DECODES) {
        u16 cmd;
        pci_read_config_word(dev, PCI_COMMAND, &cmd);
        if (decode)
            cmd |= (u16)command_bits;
        else
            cmd &= (u16)~command_bits;
        pci_write_config_word(dev, PCI_COMMAND, cmd);
    }
    if (!(flags & PCI_VGA_STATE_CHANGE_BRIDGE))
        return 0;
    // Switches VGA forwarding on every bridge up to the root. A bus without a bridge is skipped
    // rather than ending the walk, since its parent may still have one.
    for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
        struct pci_dev *bridge = bus->self;
        if (!bridge)
            continue;
        u16 cmd;
        pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &cmd);
        if (decode)
            cmd |= PCI_BRIDGE_CTL_VGA;
        else
            cmd &= ~PCI_BRIDGE_CTL_VGA;
        pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, cmd);
    }
    return 0;
}

void pci_fixup_cardbus(struct pci_bus *bus)
{
}
EXPORT_SYMBOL(pci_fixup_cardbus);

// ---- "pci=" ----

// The words of window sizing and reallocation; false for any other.
static bool __init pci_setup_resource_word(char *str)
{
    static const struct {
        const char *prefix;
        unsigned long *size;
    } sizes[] = {
        { "cbiosize=", &pci_cardbus_io_size },
        { "cbmemsize=", &pci_cardbus_mem_size },
        { "hpiosize=", &pci_hotplug_io_size },
        { "hpmemsize=", &pci_hotplug_mem_size },
    };
    // Must be tested before the bare word, whose seven letters also match it; otherwise
    // "realloc=off" would be taken as "on".
    if (!strncmp(str, "realloc=", 8)) {
        pci_realloc_get_opt(str + 8);
        return true;
    }
    if (!strncmp(str, "realloc", 7)) {
        pci_realloc_get_opt((char *)"on");
        return true;
    }
    for (const auto &s : sizes) {
        size_t n = strlen(s.prefix);
        // The prefix includes the equals sign, and memparse takes size suffixes, so "hpmemsize=2M"
        // stores 2097152.
        if (!strncmp(str, s.prefix, n)) {
            *s.size = (unsigned long)memparse(str + n, &str);
            return true;
        }
    }
    return false;
}

// Cuts the option at its commas in place and offers each word to the platform, then to the window
// sizing words, then to the core. "nomsi,realloc" is handled as two words, and k is null after the
// last one, which ends the loop.
static int __init pci_setup(char *str)
{
    while (str) {
        char *k = strchr(str, ',');
        if (k)
            *k++ = 0;
        if (*str) {
            if (!strcmp(str, "nomsi")) {
                pci_no_msi();
                str = k;
                continue;
            }
            str = pcibios_setup(str);
            // pcibios_setup may return null for a word it has used. Setting str to null for a word
            // accepted here likewise keeps it from being reported as unknown.
            if (str && *str && (pci_setup_resource_word(str) || pci_setup_core_word(str)))
                str = nullptr;
            if (str && *str)
                printk(KERN_ERR "PCI: Unknown option `%s'\n", str);
        }
        str = k;
    }
    return 0;
}
early_param("pci", pci_setup);

// Returns 1 once the bits in mask are clear and 0 if they stay set. It reads at once, then after
// sleeps of 100, 200 and 400 ms, so it may take at least 700 ms and must not be called in atomic
// context.
int pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask)
{
    for (int i = 0; i < 4; i++) {
        if (i)
            msleep((1u << (i - 1)) * 100);
        u16 status;
        pci_read_config_word(dev, pos, &status);
        if (!(status & mask))
            return 1;
    }
    return 0;
}

// ---- ARI forwarding and access control ----

void pci_configure_ari(struct pci_dev *dev)
{
    // Only device 0, function 0 decides for the bridge above it; the other functions return here.
    if (pcie_ari_disabled || !pci_is_pcie(dev) || dev->devfn)
        return;
    struct pci_dev *bridge = dev->bus->self;
    if (!bridge)
        return;
    u32 cap;
    pcie_capability_read_dword(bridge, PCI_EXP_DEVCAP2, &cap);
    if (!(cap & PCI_EXP_DEVCAP2_ARI))
        return;
    // Both sides must agree: the bridge can forward, and the function has the capability.
    // Otherwise forwarding is turned off, and ari_enabled follows the register because the pin
    // swizzle relies on it.
    if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI)) {
        pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, 0, PCI_EXP_DEVCTL2_ARI);
        bridge->ari_enabled = 1;
    } else {
        pcie_capability_clear_and_set_word(bridge, PCI_EXP_DEVCTL2, PCI_EXP_DEVCTL2_ARI, 0);
        bridge->ari_enabled = 0;
    }
}

int pci_acs_enable;

void pci_request_acs(void)
{
    // Only sets the flag; pci_enable_acs reads it when called, so a function passed to it earlier
    // is not changed by this.
    pci_acs_enable = 1;
}

void pci_enable_acs(struct pci_dev *dev)
{
    if (!pci_acs_enable)
        return;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ACS);
    if (!pos)
        return;
    u16 cap, ctrl;
    pci_read_config_word(dev, pos + PCI_ACS_CAP, &cap);
    pci_read_config_word(dev, pos + PCI_ACS_CTRL, &ctrl);
    // Adds only those controls that the capability register reports, and keeps the ones already
    // on.
    ctrl |= cap & (PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF);
    pci_write_config_word(dev, pos + PCI_ACS_CTRL, ctrl);
}

// Features the function lacks count as hard-wired on, except egress
// control, which is a policy and always asked.
static bool pci_acs_flags_enabled(struct pci_dev *pdev, u16 acs_flags)
{
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ACS);
    if (!pos)
        return false;
    u16 cap, ctrl;
    pci_read_config_word(pdev, pos + PCI_ACS_CAP, &cap);
    // If SV and UF are asked and the function has only SV, just SV is checked. Egress control
    // survives the masking, so asking for it fails when its control bit is not set.
    acs_flags &= (u16)(cap | PCI_ACS_EC);
    pci_read_config_word(pdev, pos + PCI_ACS_CTRL, &ctrl);
    return (ctrl & acs_flags) == acs_flags;
}

bool pci_acs_enabled(struct pci_dev *pdev, u16 acs_flags)
{
    // A negative result means there is no device-specific answer, and the generic rules below
    // decide; zero or more is final.
    if (int ret = pci_dev_specific_acs_enabled(pdev, acs_flags); ret >= 0)
        return ret > 0;
    if (!pci_is_pcie(pdev))
        return false;
    // Bridges to conventional PCI and event collectors never qualify. Downstream and root ports
    // must have the controls on, since they can route between devices below them.
    switch (pci_pcie_type(pdev)) {
    case PCI_EXP_TYPE_PCIE_BRIDGE:
    case PCI_EXP_TYPE_PCI_BRIDGE:
    case PCI_EXP_TYPE_RC_EC:
        return false;
    case PCI_EXP_TYPE_DOWNSTREAM:
    case PCI_EXP_TYPE_ROOT_PORT:
        return pci_acs_flags_enabled(pdev, acs_flags);
    case PCI_EXP_TYPE_ENDPOINT:
    case PCI_EXP_TYPE_LEG_END:
    case PCI_EXP_TYPE_UPSTREAM:
    case PCI_EXP_TYPE_RC_END:
        // A single function cannot talk to a sibling without the bus.
        return pdev->multifunction ? pci_acs_flags_enabled(pdev, acs_flags) : true;
    default:
        return true;
    }
}

bool pci_acs_path_enabled(struct pci_dev *start, struct pci_dev *end, u16 acs_flags)
{
    // The path ends below end: end itself is not asked.
    for (struct pci_dev *pdev = start;;) {
        if (!pci_acs_enabled(pdev, acs_flags))
            return false;
        // The root bus ends the walk. Arriving here succeeds only if the caller passed a null end,
        // meaning the whole path; otherwise end was not found above start.
        if (pci_is_root_bus(pdev->bus))
            return end == nullptr;
        pdev = pdev->bus->self;
        if (pdev == end)
            return true;
    }
}

} // extern "C"
