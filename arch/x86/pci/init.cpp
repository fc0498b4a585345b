// Start-up of PCI on the PC: choose the configuration methods (arch
// level), then scan the root buses (subsystem level).
#include <tovra/dmi.h>
#include <tovra/pci.h>
#include <tovra/unaligned.h>
#include <x86/pci_x86.h>
#include <x86/processor.h>
#include <x86/x86_init.h>
#include <tovra/init.h>
#include <tovra/printk.h>

extern "C" {

// pci_bf_sort's value when a machine table asked for breadth-first order.
constexpr int PCI_DMI_BF = 3;

// Returning 0 lets the table walk go on to further rows. A non-zero pci_bf_sort is left alone, so
// a choice made earlier is not overridden.
static int set_bf_sort(const struct dmi_system_id *d)
{
    if (pci_bf_sort == 0) {
        pci_bf_sort = PCI_DMI_BF;
        printk(KERN_INFO "PCI: %s detected, enabling pci=bfsort.\n", d->ident);
    }
    return 0;
}

// The vendor's own record says whether its boards want breadth-first order.
static void read_dmi_type_b1(const struct dmi_header *dm, void *private_data)
{
    if (dm->type != 0xb1 || dm->length < 8)
        return;
    auto *flag = static_cast<int *>(private_data);
    // Bits 9 and 10 of the dword behind the 4-byte header carry the answer: 0x200 gives 1, a
    // request for breadth-first order, and 0x400 gives 2, which find_sort_method treats like no
    // request. A value of 3 leaves the flag untouched. Reading the dword needs 8 bytes, hence the
    // length test above.
    switch ((get_unaligned_le32((const u8 *)dm + 4) >> 9) & 3) {
    case 0:
        printk(KERN_INFO "dmi type 0xB1 record - unknown flag\n");
        break;
    case 1:
        *flag = 1;
        break;
    case 2:
        *flag = 2;
        break;
    }
}

// Anything but a record asking for it ends the table here.
static int find_sort_method(const struct dmi_system_id *d)
{
    int flag = 0;
    dmi_walk(read_dmi_type_b1, &flag);
    if (flag == 1) {
        set_bf_sort(d);
        return 0;
    }
    return -1;
}

static int assign_all_busses(const struct dmi_system_id *d)
{
    pci_probe |= PCI_ASSIGN_ALL_BUSSES;
    printk(KERN_INFO "%s detected: enabling PCI bus# renumbering (pci=assign-busses)\n", d->ident);
    return 0;
}

static int set_scan_all(const struct dmi_system_id *d)
{
    printk(KERN_INFO "PCI: %s detected, enabling pci=pcie_scan_all\n", d->ident);
    pci_add_flags(PCI_SCAN_ALL_PCIE_DEVS);
    return 0;
}

// Sets the flag that skip_isa_ioresource_align tests in i386.cpp. The ISA bit of the bridge above
// a device can still demand the alignment.
static int can_skip_ioresource_align(const struct dmi_system_id *d)
{
    pci_probe |= PCI_CAN_SKIP_ISA_ALIGN_PROBE;
    printk(KERN_INFO "PCI: %s detected, can skip ISA alignment\n", d->ident);
    return 0;
}

#define PCI_SYS(fn, ident, vendor, product) \
    { fn, ident, { DMI_MATCH(DMI_SYS_VENDOR, vendor), DMI_MATCH(DMI_PRODUCT_NAME, product) } }
#define BF_DELL(product) PCI_SYS(set_bf_sort, "Dell " product, "Dell", product)
#define BF_HP(product) PCI_SYS(set_bf_sort, "HP " product, "HP", product)

// Row order counts. The general Dell row comes last because find_sort_method can return -1, which
// ends the walk and would hide any row after it.
extern const struct dmi_system_id pciprobe_dmi_table[] = {
    PCI_SYS(assign_all_busses, "Samsung X20 Laptop", "Samsung Electronics", "SX20S"),
    PCI_SYS(assign_all_busses, "Compaq EVO N800c", "Compaq", "EVO N800c"),
    PCI_SYS(set_scan_all, "Stratus/NEC ftServer", "Stratus", "ftServer"),
    BF_DELL("PowerEdge 1950"), BF_DELL("PowerEdge 1955"), BF_DELL("PowerEdge 2900"),
    BF_DELL("PowerEdge 2950"), BF_DELL("PowerEdge R900"),
    BF_HP("ProLiant BL20p G3"), BF_HP("ProLiant BL20p G4"), BF_HP("ProLiant BL30p G1"),
    BF_HP("ProLiant BL25p G1"), BF_HP("ProLiant BL35p G1"), BF_HP("ProLiant BL45p G1"),
    BF_HP("ProLiant BL45p G2"), BF_HP("ProLiant BL460c G1"), BF_HP("ProLiant BL465c G1"),
    BF_HP("ProLiant BL480c G1"), BF_HP("ProLiant BL685c G1"), BF_HP("ProLiant DL360"),
    BF_HP("ProLiant DL380"), BF_HP("ProLiant DL385 G2"), BF_HP("ProLiant DL585 G2"),
    { find_sort_method, "Dell System", { DMI_MATCH(DMI_SYS_VENDOR, "Dell Inc") } },
    {},
};

extern const struct dmi_system_id can_skip_pciprobe_dmi_table[] = {
    PCI_SYS(can_skip_ioresource_align, "IBM System x3800", "IBM", "x3800"),
    PCI_SYS(can_skip_ioresource_align, "IBM System x3850", "IBM", "x3850"),
    PCI_SYS(can_skip_ioresource_align, "IBM System x3950", "IBM", "x3950"),
    {},
};

// The result of pci_direct_probe is kept and used only after the early MMCONFIG and the PCI BIOS
// set-up have had their turn. A platform hook that returns 0 ends the function here, so the
// machine tables are not consulted either.
static int __init pci_arch_init(void)
{
    int type = pci_direct_probe();
    if (!(pci_probe & PCI_PROBE_NOEARLY))
        pci_mmcfg_early_init();
    if (x86_init.pci.arch_init && !x86_init.pci.arch_init())
        return 0;
    pci_pcbios_init();
    pci_direct_init(type);
    // This is only reported. pcibios_init makes the same test later and then leaves out the
    // survey.
    if (!raw_pci_ops && !raw_pci_ext_ops)
        printk(KERN_ERR "PCI: Fatal: No config space access function found\n");
    dmi_check_system(pciprobe_dmi_table);
    dmi_check_system(can_skip_pciprobe_dmi_table);
    return 0;
}
arch_initcall(pci_arch_init);

// Scans from bus 0. It asks for raw_pci_ops alone: having just the extended access methods is not
// enough here.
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

// The default cache-line size devices are given: the processor's.
void pcibios_set_cache_line_size(void)
{
    if (boot_cpu_data.x86_clflush_size > 0) {
        // PCI counts the cache line in 32-bit words: a 64-byte line gives 64 >> 2 = 16, and the
        // message shifts it back to bytes.
        pci_dfl_cache_line_size = (u8)(boot_cpu_data.x86_clflush_size >> 2);
        printk(KERN_DEBUG "PCI: pci_cache_line_size set to %d bytes\n",
               pci_dfl_cache_line_size << 2);
    } else {
        pci_dfl_cache_line_size = 32 >> 2;
        printk(KERN_DEBUG "PCI: Unknown cacheline size. Setting to 32 bytes\n");
    }
}

// The platform's part after the root scan.
void __init pcibios_init(void)
{
    if (!raw_pci_ops && !raw_pci_ext_ops) {
        printk(KERN_WARNING "PCI: System does not support PCI\n");
        return;
    }
    pcibios_set_cache_line_size();
    pcibios_resource_survey();
    // Only values of 2 and up sort the devices, so PCI_DMI_BF (3), set by a machine table, does.
    if (pci_bf_sort >= 2)
        pci_sort_breadthfirst();
}

// Under ACPI the host bridges' scan has found the root buses already; the
// platform's own scan runs when the hook refuses.
static int __init pci_subsys_init(void)
{
    if (x86_init.pci.init())
        pci_legacy_init();
    // Tries each bus number up to the last one known: a value of 2 covers buses 0, 1 and 2. Zero
    // or less skips the sweep, which is why host bridge fix-ups that scan their roots themselves
    // set -1.
    if (pcibios_last_bus > 0 && pcibios_last_bus < 256) {
        for (int bus = 0; bus <= pcibios_last_bus; bus++)
            pcibios_scan_specific_bus(bus);
    }
    // Must come before pcibios_init: when this hook leads to pcibios_irq_init, peer root buses may
    // be found and scanned there, and the resource survey has to include them.
    x86_init.pci.init_irq();
    pcibios_init();
    return 0;
}
subsys_initcall(pci_subsys_init);

} // extern "C"
