// Memory-mapped configuration access through one uncached fixmap page:
// each access maps the function's 4 KiB page unless it is mapped already.
#include <x86/pci_x86.h>
#include <x86/fixmap.h>
#include <x86/io.h>
#include <tovra/export.h>
#include <tovra/printk.h>
#include <tovra/rcupdate.h>
#include <tovra/smp.h>

extern "C" {

// The page and CPU of the last access, under pci_config_lock: another CPU
// may still hold the old translation in its TLB, so a change of CPU maps
// again too.
u64 mmcfg_last_accessed_device;
int mmcfg_last_accessed_cpu;

static u64 get_base_addr(unsigned int seg, int bus, unsigned int devfn)
{
    struct pci_mmcfg_region *cfg = pci_mmconfig_lookup((int)seg, bus);
    if (cfg && cfg->address)
        return cfg->address;
    return 0;
}

// Called with pci_config_lock held.
static void pci_exp_set_dev_base(u64 base, int bus, unsigned int devfn)
{
    // Added, not or-ed: the firmware's base is that of bus 0, and a region
    // starting at a later bus need not leave the bus bits of it clear.
    u64 dev_base = base + ((u64)bus << 20) + ((u64)devfn << 12);
    int cpu = smp_processor_id();
    if (dev_base != mmcfg_last_accessed_device || cpu != mmcfg_last_accessed_cpu) {
        mmcfg_last_accessed_device = dev_base;
        mmcfg_last_accessed_cpu = cpu;
        set_fixmap_nocache(FIX_PCIE_MCFG, dev_base);
    }
}

static inline volatile u8 *mmcfg_window(int reg)
{
    return (volatile u8 *)(fix_to_virt(FIX_PCIE_MCFG) + (unsigned long)reg);
}

// One configuration access of 1, 2 or 4 bytes in the mapped window.
static u32 mmio_config_read(volatile u8 *p, int len)
{
    return len == 1 ? *p : len == 2 ? *(volatile u16 *)p : *(volatile u32 *)p;
}

static void mmio_config_write(volatile u8 *p, int len, u32 value)
{
    if (len == 1)
        *p = (u8)value;
    else if (len == 2)
        *(volatile u16 *)p = (u16)value;
    else
        *(volatile u32 *)p = value;
}

// A register range inside the function's 4 KiB page: the window is one
// fixmap page, and an access running past its end would reach whatever the
// next fixmap slot maps (the offsets of the firmware's own configuration
// regions come here unchecked).
static bool mmcfg_reg_ok(int reg, int len)
{
    return reg >= 0 && len > 0 && len <= 4 && reg <= 4096 - len;
}

static int pci_mmcfg_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len,
                          u32 *value)
{
    if (bus > 255 || devfn > 255 || !mmcfg_reg_ok(reg, len)) {
        *value = ~0u;
        return -EINVAL;
    }
    rcu_read_lock();
    u64 base = get_base_addr(seg, (int)bus, devfn);
    if (!base) {
        rcu_read_unlock();
        *value = ~0u;
        return -EINVAL;
    }
    {
        raw_spin_guard_irqsave g(&pci_config_lock);
        pci_exp_set_dev_base(base, (int)bus, devfn);
        *value = mmio_config_read(mmcfg_window(reg), len);
    }
    rcu_read_unlock();
    return 0;
}

static int pci_mmcfg_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg,
                           int len, u32 value)
{
    if (bus > 255 || devfn > 255 || !mmcfg_reg_ok(reg, len))
        return -EINVAL;
    rcu_read_lock();
    u64 base = get_base_addr(seg, (int)bus, devfn);
    if (!base) {
        rcu_read_unlock();
        return -EINVAL;
    }
    {
        raw_spin_guard_irqsave g(&pci_config_lock);
        pci_exp_set_dev_base(base, (int)bus, devfn);
        mmio_config_write(mmcfg_window(reg), len, value);
    }
    rcu_read_unlock();
    return 0;
}

const struct pci_raw_ops pci_mmcfg = {
    .read = pci_mmcfg_read,
    .write = pci_mmcfg_write,
};

int __init pci_mmcfg_arch_init(void)
{
    printk(KERN_INFO "PCI: Using MMCONFIG for extended config space\n");
    raw_pci_ext_ops = &pci_mmcfg;
    return 1;
}

void __init pci_mmcfg_arch_free(void)
{
}

int pci_mmcfg_arch_map(struct pci_mmcfg_region *cfg)
{
    return 0;
}

void pci_mmcfg_arch_unmap(struct pci_mmcfg_region *cfg)
{
    raw_spin_guard_irqsave g(&pci_config_lock);
    // The next access maps its page afresh.
    mmcfg_last_accessed_device = 0;
    mmcfg_last_accessed_cpu = 0;
}

} // extern "C"
