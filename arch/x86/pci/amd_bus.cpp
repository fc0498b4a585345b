// Reads the routing registers of the first northbridge into root-bus
// apertures, and turns on extended configuration access through the
// ports on family 10h and later.
#include "root_info.h"
#include <tovra/cpu.h>
#include <tovra/init.h>
#include <tovra/notifier.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/printk.h>
#include <tovra/smp.h>
#include <x86/amd_nb.h>
#include <x86/msr.h>
#include <x86/pci_x86.h>
#include <x86/processor.h>
#include <x86/cpufeature.h>

#define MSR_K8_TOP_MEM1     0xc001001a
#define MSR_K8_TOP_MEM2     0xc001001d
#define MSR_K8_SYSCFG       0xc0010010
#define MSR_AMD64_NB_CFG    0xc001001f
#define ENABLE_CF8_EXT_CFG  (1ULL << 46)

extern "C" {

struct pci_hostbridge_probe {
    u32 bus;
    u32 slot;
    u32 vendor;
    u32 device;
};

static const struct pci_hostbridge_probe pci_probes[] = {
    { 0, 0x18, PCI_VENDOR_ID_AMD, 0x1100 },
    { 0, 0x18, PCI_VENDOR_ID_AMD, 0x1200 },
    { 0xff, 0, PCI_VENDOR_ID_AMD, 0x1200 },
    { 0, 0x18, PCI_VENDOR_ID_AMD, 0x1300 },
};

static int __init early_fill_mp_bus_info(void)
{
    bool found = false;
    u8 bus = 0, slot = 0;

    if (!early_pci_allowed())
        return -1;

    for (const auto &p : pci_probes) {
        u32 id = read_pci_config(p.bus, p.slot, 0, PCI_VENDOR_ID);
        if (p.vendor == (id & 0xffff) && p.device == (id >> 16)) {
            bus = (u8)p.bus;
            slot = (u8)p.slot;
            found = true;
            break;
        }
    }
    if (!found)
        return 0;

    pr_debug("Found AMD hostbridge at %x:%x.0\n", bus, slot);

    struct amd_bus_regs regs = {};
    for (int i = 0; i < 4; i++)
        regs.bus_range[i] = read_pci_config(bus, slot, 1, 0xe0 + (i << 2));
    regs.node_default = read_pci_config(bus, slot, 0, 0x60);
    regs.link_default = read_pci_config(bus, slot, 0, 0x64);
    for (int i = 0; i < 4; i++) {
        regs.io_base[i] = read_pci_config(bus, slot, 1, 0xc0 + (i << 3));
        regs.io_limit[i] = read_pci_config(bus, slot, 1, 0xc4 + (i << 3));
    }
    for (int i = 0; i < 8; i++) {
        regs.mmio_base[i] = read_pci_config(bus, slot, 1, 0x80 + (i << 3));
        regs.mmio_limit[i] = read_pci_config(bus, slot, 1, 0x84 + (i << 3));
    }
    rdmsrl(MSR_K8_TOP_MEM1, regs.tom);
    rdmsrl(MSR_K8_SYSCFG, regs.syscfg);
    if (regs.syscfg & (1ULL << 21))
        rdmsrl(MSR_K8_TOP_MEM2, regs.tom2);
    struct resource mmconf = {};
    if (amd_get_mmconfig_range(&mmconf)) {
        regs.mmconf_start = mmconf.start;
        regs.mmconf_end = mmconf.end;
    }
    amd_bus_fill_info(&regs);
    return 0;
}

static void enable_pci_io_ecs(void *unused)
{
    u64 reg;
    // A virtual processor of the family may lack the register.
    if (rdmsrl_safe(MSR_AMD64_NB_CFG, &reg))
        return;
    if (!(reg & ENABLE_CF8_EXT_CFG))
        wrmsrl_safe(MSR_AMD64_NB_CFG, reg | ENABLE_CF8_EXT_CFG);
}

static int amd_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    switch (action) {
    case CPU_ONLINE:
    case CPU_ONLINE_FROZEN:
        smp_call_function_single(cpu, enable_pci_io_ecs, nullptr, 0);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block amd_cpu_notifier = {
    .notifier_call = amd_cpu_notify,
};

static void __init pci_enable_pci_io_ecs(void)
{
    // Every northbridge in the first range that holds any.
    static const struct { u8 bus; u8 first; u8 last; } ranges[] = {
        { 0, 0x18, 0x1f }, { 0xff, 0, 0x1f }, { 0xfe, 0, 0x1f },
    };
    for (const auto &r : ranges) {
        int n = 0;
        for (u8 slot = r.first; slot <= r.last; slot++) {
            u32 id = read_pci_config(r.bus, slot, 3, PCI_VENDOR_ID);
            if (!early_is_amd_nb(id))
                continue;
            u32 reg = read_pci_config(r.bus, slot, 3, 0x8c);
            if (!(reg & 0x4000)) {
                reg |= 0x4000;
                write_pci_config(r.bus, slot, 3, 0x8c, reg);
            }
            n++;
        }
        if (n)
            break;
    }
}

static int __init pci_io_ecs_init(void)
{
    if (boot_cpu_data.x86 < 0x10)
        return 0;
    if (early_pci_allowed())
        pci_enable_pci_io_ecs();

    cpu_maps_update_begin();
    int cpu;
    for_each_online_cpu(cpu)
        amd_cpu_notify(&amd_cpu_notifier, (unsigned long)CPU_ONLINE, (void *)(long)cpu);
    __register_cpu_notifier(&amd_cpu_notifier);
    cpu_maps_update_done();

    pci_probe |= PCI_HAS_IO_ECS;
    return 0;
}

static int __init amd_postcore_init(void)
{
    if (boot_cpu_data.x86_vendor != X86_VENDOR_AMD)
        return 0;
    early_fill_mp_bus_info();
    pci_io_ecs_init();
    return 0;
}
postcore_initcall(amd_postcore_init);

} // extern "C"
