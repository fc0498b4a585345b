// Start-up of PCI on the PC: choose the configuration methods (arch
// level), then scan the root buses (subsystem level).
#include <x86/pci_x86.h>
#include <x86/processor.h>
#include <x86/x86_init.h>
#include <tovra/init.h>
#include <tovra/printk.h>

extern "C" {

static int __init pci_arch_init(void)
{
    int type = pci_direct_probe();
    if (!(pci_probe & PCI_PROBE_NOEARLY))
        pci_mmcfg_early_init();
    if (x86_init.pci.arch_init && !x86_init.pci.arch_init())
        return 0;
    pci_pcbios_init();
    pci_direct_init(type);
    if (!raw_pci_ops && !raw_pci_ext_ops)
        printk(KERN_ERR "PCI: Fatal: No config space access function found\n");
    // FIXME(#40): the machine tables of bus renumbering, breadth-first
    // sorting and ISA alignment (DMI).
    return 0;
}
arch_initcall(pci_arch_init);

void __init pci_pcbios_init(void)
{
    // FIXME(#39): the BIOS32 service directory and the PCI BIOS; until
    // then the direct mechanisms are the only base access.
}

int __init pci_legacy_init(void)
{
    if (!raw_pci_ops) {
        printk(KERN_INFO "PCI: System does not support PCI\n");
        return 0;
    }
    printk(KERN_INFO "PCI: Probing PCI hardware\n");
    pcibios_scan_root(0);
    return 0;
}

// The platform's part after the root scan.
void __init pcibios_init(void)
{
    if (!raw_pci_ops && !raw_pci_ext_ops) {
        printk(KERN_WARNING "PCI: System does not support PCI\n");
        return;
    }
    if (boot_cpu_data.x86_clflush_size > 0) {
        pci_dfl_cache_line_size = (u8)(boot_cpu_data.x86_clflush_size >> 2);
        printk(KERN_DEBUG "PCI: pci_cache_line_size set to %d bytes\n",
               pci_dfl_cache_line_size << 2);
    } else {
        pci_dfl_cache_line_size = 32 >> 2;
        printk(KERN_DEBUG "PCI: Unknown cacheline size. Setting to 32 bytes\n");
    }
    pcibios_resource_survey();
    if (pci_bf_sort >= 2)
        pci_sort_breadthfirst();
}

static int __init pci_subsys_init(void)
{
    // FIXME(#40): the ACPI start-up makes this call once it exists.
    pci_mmcfg_late_init();
    // Without an ACPI root-bridge driver the legacy scan runs.
    if (!x86_init.pci.init || x86_init.pci.init())
        pci_legacy_init();
    if (pcibios_last_bus > 0 && pcibios_last_bus < 256) {
        for (int bus = 0; bus <= pcibios_last_bus; bus++)
            pcibios_scan_specific_bus(bus);
    }
    x86_init.pci.init_irq();
    pcibios_init();
    return 0;
}
subsys_initcall(pci_subsys_init);

} // extern "C"
