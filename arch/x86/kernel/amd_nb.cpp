// The northbridges found by PCI ID: GART flushing, L3 partitioning and the
// family 10h MMCONFIG window for other subsystems.
#include <x86/amd_nb.h>
#include <tovra/bug.h>
#include <tovra/delay.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <x86/msr.h>
#include <x86/processor.h>
#include <x86/cpufeature.h>
#include <x86/smp.h>

#define MSR_FAM10H_MMIO_CONF_BASE   0xc0010058

extern "C" {

struct amd_northbridge_info amd_northbridges;
EXPORT_SYMBOL(amd_northbridges);

u32 *flush_words;                   // one GART cache-control word per northbridge

struct pci_dev *next_northbridge(struct pci_dev *dev, const struct pci_device_id *ids)
{
    do {
        dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev);
        if (!dev)
            break;
    } while (!pci_match_id(ids, dev));
    return dev;
}

int amd_cache_northbridges(void)
{
    u16 i = 0;
    struct amd_northbridge *nb;
    struct pci_dev *misc, *link;

    if (amd_nb_num())
        return 0;

    misc = nullptr;
    while ((misc = next_northbridge(misc, amd_nb_misc_ids)) != nullptr)
        i++;
    if (i == 0)
        return 0;

    nb = (struct amd_northbridge *)kzalloc(i * sizeof(struct amd_northbridge), GFP_KERNEL);
    if (!nb)
        return -ENOMEM;
    amd_northbridges.nb = nb;
    amd_northbridges.num = i;

    link = misc = nullptr;
    for (i = 0; i != amd_nb_num(); i++) {
        node_to_amd_nb(i)->misc = misc = next_northbridge(misc, amd_nb_misc_ids);
        node_to_amd_nb(i)->link = link = next_northbridge(link, amd_nb_link_ids);
    }

    if (boot_cpu_data.x86 == 0xf || boot_cpu_data.x86 == 0x10 ||
        (boot_cpu_data.x86 == 0x15 && boot_cpu_data.x86_model < 0x10))
        amd_northbridges.flags |= AMD_NB_GART;

    // Without L3 nothing below applies.
    if (!cpuid_edx(0x80000006))
        return 0;
    if (boot_cpu_data.x86 == 0x10 && boot_cpu_data.x86_model >= 0x8 &&
        (boot_cpu_data.x86_model > 0x9 || boot_cpu_data.x86_mask >= 0x1))
        amd_northbridges.flags |= AMD_NB_L3_INDEX_DISABLE;
    if (boot_cpu_data.x86 == 0x15)
        amd_northbridges.flags |= AMD_NB_L3_INDEX_DISABLE;
    if (boot_cpu_data.x86 == 0x15)
        amd_northbridges.flags |= AMD_NB_L3_PARTITIONING;
    return 0;
}
EXPORT_SYMBOL_GPL(amd_cache_northbridges);

int amd_get_mmconfig_range(struct resource *res)
{
    u32 address;
    u64 base, msr;
    unsigned segn_busn_bits;

    if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
        return 0;
    if (boot_cpu_data.x86 < 0x10)
        return 0;

    address = MSR_FAM10H_MMIO_CONF_BASE;
    if (rdmsrl_safe(address, &msr) || !(msr & 1))
        return 0;

    base = msr & (0xfffffffULL << 20);
    segn_busn_bits = (unsigned)(msr >> 2) & 0xf;
    res->flags = IORESOURCE_MEM;
    res->start = base;
    res->end = base + (1ULL << (segn_busn_bits + 20)) - 1;
    return 1;
}

int amd_get_subcaches(int cpu)
{
    struct pci_dev *link = node_to_amd_nb(amd_get_nb_id(cpu))->link;
    unsigned int mask;
    int cuid;

    if (!amd_nb_has_feature(AMD_NB_L3_PARTITIONING))
        return 0;
    pci_read_config_dword(link, 0x1d4, &mask);
    cuid = per_cpu(cpu_info, cpu).compute_unit_id;
    return (mask >> (4 * cuid)) & 0xf;
}

int amd_set_subcaches(int cpu, unsigned long mask)
{
    static unsigned int reset, ban;
    struct amd_northbridge *nb = node_to_amd_nb(amd_get_nb_id(cpu));
    unsigned int reg;
    int cuid;

    if (!amd_nb_has_feature(AMD_NB_L3_PARTITIONING) || mask > 0xf)
        return -EINVAL;

    // The first call records what the hardware came up with.
    if (reset == 0) {
        pci_read_config_dword(nb->link, 0x1d4, &reset);
        pci_read_config_dword(nb->misc, 0x1b8, &ban);
        ban &= 0x180000;
    }

    // Partitioning needs the BAN bits off.
    if (mask != 0xf) {
        pci_read_config_dword(nb->misc, 0x1b8, &reg);
        pci_write_config_dword(nb->misc, 0x1b8, reg & ~0x180000);
    }

    cuid = per_cpu(cpu_info, cpu).compute_unit_id;
    mask <<= 4 * cuid;
    mask |= (0xf ^ (1 << cuid)) << 26;
    pci_write_config_dword(nb->link, 0x1d4, (u32)mask);

    // Back at the reset state: the BAN bits may return.
    pci_read_config_dword(nb->link, 0x1d4, &reg);
    if (reg == reset) {
        pci_read_config_dword(nb->misc, 0x1b8, &reg);
        reg &= ~0x180000;
        pci_write_config_dword(nb->misc, 0x1b8, reg | ban);
    }
    return 0;
}

int amd_cache_gart(void)
{
    kfree(flush_words);
    flush_words = nullptr;
    if (!amd_nb_has_feature(AMD_NB_GART) || !amd_nb_num())
        return 0;
    flush_words = (u32 *)kmalloc(amd_nb_num() * sizeof(u32), GFP_KERNEL);
    if (!flush_words) {
        amd_northbridges.flags &= ~AMD_NB_GART;
        return -ENOMEM;
    }
    for (u16 i = 0; i != amd_nb_num(); i++)
        pci_read_config_dword(node_to_amd_nb(i)->misc, 0x9c, &flush_words[i]);
    return 0;
}

void amd_flush_garts(void)
{
    int flushed, i, stuck = -1;
    unsigned long flags;
    static DEFINE_RAW_SPINLOCK(gart_lock);   // one flush at a time

    if (!amd_nb_has_feature(AMD_NB_GART))
        return;

    raw_spin_lock_irqsave(&gart_lock, flags);
    flushed = 0;
    for (i = 0; i < amd_nb_num(); i++) {
        pci_write_config_dword(node_to_amd_nb(i)->misc, 0x9c, flush_words[i] | 1);
        flushed++;
    }
    for (i = 0; i < amd_nb_num(); i++) {
        // Bit 0 clears when the flush is done. The wait runs with
        // interrupts off, so it is bounded by polls, not by jiffies: a
        // northbridge that never answers cannot hold the CPU for ever.
        int polls = AMD_GART_FLUSH_POLLS;
        for (;;) {
            u32 w;
            pci_read_config_dword(node_to_amd_nb(i)->misc, 0x9c, &w);
            if (!(w & 1))
                break;
            if (--polls == 0) {
                stuck = i;
                break;
            }
            udelay(1);
        }
    }
    raw_spin_unlock_irqrestore(&gart_lock, flags);
    WARN(stuck >= 0, "amd_nb: GART flush of northbridge %d did not finish\n", stuck);
    if (!flushed)
        pr_notice("amd_nb: nothing to flush?\n");
}
EXPORT_SYMBOL_GPL(amd_flush_garts);

static int __init init_amd_nbs(void)
{
    int err = 0;

    err = amd_cache_northbridges();
    if (err < 0)
        pr_notice("amd_nb: Cannot enumerate AMD northbridges\n");
    if (amd_cache_gart() < 0)
        pr_notice("amd_nb: Cannot initialize GART flush words, GART support disabled\n");
    return err;
}
fs_initcall(init_amd_nbs);

} // extern "C"
