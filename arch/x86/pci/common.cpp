// The platform side of the PCI core: the dispatch to a configuration
// method, the root-bus operations, the "pci=" words of the platform, the
// root scan and the hooks the core calls.
#include <x86/pci_x86.h>
#include <acpi/acpi.h>
#include <tovra/pci_acpi.h>
#include <x86/processor.h>
#include <x86/bootparam.h>
#include <x86/io.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

unsigned int pci_probe = PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2 | PCI_PROBE_MMCONF;
int pcibios_last_bus = -1;
int pci_bf_sort;
int pci_early_dump_regs;
unsigned int pcibios_irq_mask = 0xfff8;
unsigned long pirq_table_addr;
int pcibios_enabled;
int pci_bios_present;

const struct pci_raw_ops *raw_pci_ops;
const struct pci_raw_ops *raw_pci_ext_ops;

DEFINE_RAW_SPINLOCK(pci_config_lock);

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
                 u32 *val)
{
    if (domain == 0 && reg < 256 && raw_pci_ops)
        return raw_pci_ops->read(domain, bus, devfn, reg, len, val);
    if (raw_pci_ext_ops)
        return raw_pci_ext_ops->read(domain, bus, devfn, reg, len, val);
    return -EINVAL;
}

int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len,
                  u32 val)
{
    if (domain == 0 && reg < 256 && raw_pci_ops)
        return raw_pci_ops->write(domain, bus, devfn, reg, len, val);
    if (raw_pci_ext_ops)
        return raw_pci_ext_ops->write(domain, bus, devfn, reg, len, val);
    return -EINVAL;
}

bool pci_ext_cfg_avail(void)
{
    return raw_pci_ext_ops != nullptr;
}

static int pci_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
    return raw_pci_read((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

static int pci_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
    return raw_pci_write((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

struct pci_ops pci_root_ops = {
    .read = pci_read,
    .write = pci_write,
};

// ---- "pci=" words of the platform ----

struct probe_word {
    const char *word;
    unsigned int set;       // bits set in pci_probe
    unsigned int clear;     // bits cleared first
};

// The words that only change pci_probe; "off", "conf1" and the like
// replace it whole (clear all).
static const struct probe_word probe_words[] = {
    { "off", 0, ~0u },
    { "bios", PCI_PROBE_BIOS, ~0u },
    { "nobios", 0, PCI_PROBE_BIOS },
    { "biosirq", PCI_BIOS_IRQ_SCAN, 0 },
    { "conf1", PCI_PROBE_CONF1 | PCI_NO_CHECKS, ~0u },
    { "conf2", PCI_PROBE_CONF2 | PCI_NO_CHECKS, ~0u },
    { "nommconf", 0, PCI_PROBE_MMCONF },
    { "check_enable_amd_mmconf", PCI_CHECK_ENABLE_AMD_MMCONF, 0 },
    { "noearly", PCI_PROBE_NOEARLY, 0 },
    { "usepirqmask", PCI_USE_PIRQ_MASK, 0 },
    { "rom", PCI_ASSIGN_ROMS, 0 },
    { "norom", PCI_NOASSIGN_ROMS, 0 },
    { "nobar", PCI_NOASSIGN_BARS, 0 },
    { "assign-busses", PCI_ASSIGN_ALL_BUSSES, 0 },
    { "use_crs", PCI_USE__CRS, 0 },
    { "nocrs", PCI_ROOT_NO_CRS, 0 },
    { "skip_isa_align", PCI_CAN_SKIP_ISA_ALIGN_PROBE, 0 },
};

// Returns nothing for a consumed word, else the word.
char *__init pcibios_setup(char *str)
{
    for (const auto &w : probe_words) {
        if (!strcmp(str, w.word)) {
            pci_probe = (pci_probe & ~w.clear) | w.set;
            return nullptr;
        }
    }
    if (!strcmp(str, "bfsort")) {
        pci_bf_sort = 2;
    } else if (!strcmp(str, "nobfsort")) {
        pci_bf_sort = 1;
    } else if (!strncmp(str, "pirqaddr=", 9)) {
        pirq_table_addr = simple_strtoul(str + 9, nullptr, 0);
    } else if (!strcmp(str, "noacpi")) {
        acpi_noirq = 1;
    } else if (!strncmp(str, "irqmask=", 8)) {
        pcibios_irq_mask = (unsigned int)simple_strtol(str + 8, nullptr, 0);
    } else if (!strncmp(str, "lastbus=", 8)) {
        pcibios_last_bus = (int)simple_strtol(str + 8, nullptr, 0);
    } else if (!strcmp(str, "earlydump")) {
        pci_early_dump_regs = 1;
    } else if (!strcmp(str, "routeirq")) {
        pci_routeirq = 1;
    } else if (!strcmp(str, "noioapicquirk")) {
        noioapicquirk = 1;
    } else if (!strcmp(str, "ioapicreroute")) {
        if (noioapicreroute != -1)
            noioapicreroute = 0;
    } else if (!strcmp(str, "noioapicreroute")) {
        if (noioapicreroute != -1)
            noioapicreroute = 1;
    } else {
        return str;
    }
    return nullptr;
}

int pcibios_assign_all_busses(void)
{
    return (pci_probe & PCI_ASSIGN_ALL_BUSSES) ? 1 : 0;
}

// ---- root buses ----

struct pci_bus *pci_scan_bus_on_node(int busno, struct pci_ops *ops, int node)
{
    LIST_HEAD(resources);
    auto *sd = (struct pci_sysdata *)kzalloc(sizeof(struct pci_sysdata), GFP_KERNEL);
    if (!sd) {
        printk(KERN_ERR "PCI: OOM, skipping PCI bus %02x\n", busno);
        return nullptr;
    }
    sd->node = node;
    x86_pci_root_bus_resources(busno, &resources);
    printk(KERN_DEBUG "PCI: Probing PCI hardware (bus %02x)\n", busno);
    struct pci_bus *bus = pci_scan_root_bus(nullptr, busno, ops, sd, &resources);
    if (!bus) {
        pci_free_resource_list(&resources);
        kfree(sd);
    }
    return bus;
}

struct pci_bus *pcibios_scan_root(int busnum)
{
    struct pci_bus *bus = pci_find_bus(0, busnum);
    if (bus)
        return bus;
    return pci_scan_bus_on_node(busnum, &pci_root_ops, 0);
}

struct pci_bus *pci_scan_bus_with_sysdata(int busno)
{
    return pci_scan_bus_on_node(busno, &pci_root_ops, -1);
}

void pcibios_scan_specific_bus(int busn)
{
    if (pci_find_bus(0, busn))
        return;
    for (unsigned int devfn = 0; devfn < 256; devfn += 8) {
        u32 l;
        if (!raw_pci_read(0, (unsigned int)busn, devfn, PCI_VENDOR_ID, 2, &l) &&
            l != 0x0000 && l != 0xffff) {
            printk(KERN_INFO "PCI: Discovered peer bus %02x\n", busn);
            pcibios_scan_root(busn);
            return;
        }
    }
}
EXPORT_SYMBOL(pcibios_scan_specific_bus);

// ---- hooks of the core ----

void pcibios_fixup_bus(struct pci_bus *b)
{
    pci_read_bridge_bases(b);
    struct pci_dev *dev;
    list_for_each_entry(dev, &b->devices, bus_list) {
        for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
            struct resource *r = &dev->resource[i];
            if (i < PCI_ROM_RESOURCE) {
                // "nobar": leave what firmware left unassigned alone for good.
                if ((pci_probe & PCI_NOASSIGN_BARS) && !r->start && r->end) {
                    r->flags = 0;
                    r->end = 0;
                }
            } else if ((pci_probe & PCI_NOASSIGN_ROMS) && !r->parent && !r->start) {
                r->flags = 0;
                r->end = 0;
            }
        }
    }
}

void pcibios_add_bus(struct pci_bus *bus)
{
    acpi_pci_add_bus(bus);
}

void pcibios_remove_bus(struct pci_bus *bus)
{
    acpi_pci_remove_bus(bus);
}

// A root bus of an ACPI host bridge: the bridge device's companion is the
// bridge's object, so that its functions find theirs below it.
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge)
{
    auto *sd = (struct pci_sysdata *)bridge->bus->sysdata;
    ACPI_COMPANION(&bridge->dev) = (struct acpi_device *)sd->companion;
    return 0;
}

// A ROM image the boot loader handed over in the setup-data chain.
int pcibios_add_device(struct pci_dev *dev)
{
    u64 pa;
    for (int nr = 0; get_setup_data_paddr(nr, &pa) == 0; nr++) {
        struct pci_setup_rom rom;
        if (read_setup_data_phys(pa, &rom, sizeof(rom)))
            return -ENOMEM;
        if (rom.type == SETUP_PCI && rom.vendor == dev->vendor && rom.devid == dev->device &&
            rom.segment == (u32)pci_domain_nr(dev->bus) && rom.bus == dev->bus->number &&
            rom.device == PCI_SLOT(dev->devfn) && rom.function == PCI_FUNC(dev->devfn)) {
            dev->rom = pa + offsetof(struct pci_setup_rom, romdata);
            dev->romlen = (size_t)rom.pcilen;
        }
    }
    return 0;
}

void pcibios_release_device(struct pci_dev *dev)
{
}

int pcibios_enable_device(struct pci_dev *dev, int mask)
{
    int err = pci_enable_resources(dev, mask);
    if (err < 0)
        return err;
    if (!dev->msi_enabled && !dev->msix_enabled)
        return pcibios_enable_irq(dev);
    return 0;
}

void pcibios_disable_device(struct pci_dev *dev)
{
    if (!dev->msi_enabled && !dev->msix_enabled && pcibios_disable_irq)
        pcibios_disable_irq(dev);
}

} // extern "C"
