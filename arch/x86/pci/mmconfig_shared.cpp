// Memory-mapped configuration regions: found in known host bridges or in
// the ACPI MCFG table, checked against the firmware's reservations, kept in
// a sorted list that accesses read under RCU.
#include <tovra/dmi.h>
#include <x86/pci_x86.h>
#include <x86/e820.h>
#include <x86/msr.h>
#include <acpi/acpi.h>
#include <acpi/acrestyp.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

DEFINE_MUTEX(pci_mmcfg_lock);
LIST_HEAD(pci_mmcfg_list);
bool pci_mmcfg_running_state;
int pci_mmcfg_arch_init_failed;
int known_bridge;

static void __init pci_mmconfig_remove(struct pci_mmcfg_region *cfg)
{
    if (cfg->res.parent)
        release_resource(&cfg->res);
    list_del(&cfg->list);
    kfree(cfg);
}

static void __init free_all_mmcfg(void)
{
    pci_mmcfg_arch_free();
    struct pci_mmcfg_region *cfg, *tmp;
    list_for_each_entry_safe(cfg, tmp, &pci_mmcfg_list, list)
        pci_mmconfig_remove(cfg);
}

// Called with pci_mmcfg_lock held; keeps the list sorted by segment, then start bus.
static void list_add_sorted(struct pci_mmcfg_region *new_)
{
    struct pci_mmcfg_region *cfg;
    list_for_each_entry(cfg, &pci_mmcfg_list, list) {
        if (cfg->segment > new_->segment ||
            (cfg->segment == new_->segment && cfg->start_bus >= new_->start_bus)) {
            list_add_tail_rcu(&new_->list, &cfg->list);
            return;
        }
    }
    list_add_tail_rcu(&new_->list, &pci_mmcfg_list);
}

static struct pci_mmcfg_region *pci_mmconfig_alloc(int segment, int start, int end, u64 addr)
{
    if (addr == 0)
        return nullptr;
    auto *new_ = (struct pci_mmcfg_region *)kzalloc(sizeof(struct pci_mmcfg_region), GFP_KERNEL);
    if (!new_)
        return nullptr;
    new_->address = addr;
    new_->segment = (u16)segment;
    new_->start_bus = (u8)start;
    new_->end_bus = (u8)end;
    struct resource *res = &new_->res;
    res->start = addr + ((u64)start << 20);
    res->end = addr + ((u64)(end + 1) << 20) - 1;
    res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    snprintf(new_->name, sizeof(new_->name), "PCI MMCONFIG %04x [bus %02x-%02x]", segment, start,
             end);
    res->name = new_->name;
    return new_;
}

struct pci_mmcfg_region *pci_mmconfig_add(int segment, int start, int end, u64 addr)
{
    struct pci_mmcfg_region *new_ = pci_mmconfig_alloc(segment, start, end, addr);
    if (new_) {
        mutex_lock(&pci_mmcfg_lock);
        list_add_sorted(new_);
        mutex_unlock(&pci_mmcfg_lock);
        printk(KERN_INFO "PCI: MMCONFIG for domain %04x [bus %02x-%02x] at %pR (base %#lx)\n",
               segment, start, end, &new_->res, (unsigned long)addr);
    }
    return new_;
}

struct pci_mmcfg_region *pci_mmconfig_lookup(int segment, int bus)
{
    struct pci_mmcfg_region *cfg;
    list_for_each_entry_rcu(cfg, &pci_mmcfg_list, list) {
        if (cfg->segment == segment && cfg->start_bus <= bus && bus <= cfg->end_bus)
            return cfg;
    }
    return nullptr;
}

// ---- host bridges that describe their own window ----

static const char *__init pci_mmcfg_e7520(void)
{
    u32 win;
    raw_pci_ops->read(0, 0, PCI_DEVFN(0, 0), 0xce, 2, &win);
    win = win & 0xf000;
    if (win == 0x0000 || win == 0xf000)
        return nullptr;
    if (!pci_mmconfig_add(0, 0, 255, (u64)win << 16))
        return nullptr;
    return "Intel Corporation E7520 Memory Controller Hub";
}

static const char *__init pci_mmcfg_intel_945(void)
{
    u32 pciexbar, mask = 0, len = 0;
    raw_pci_ops->read(0, 0, PCI_DEVFN(0, 0), 0x48, 4, &pciexbar);
    if (!(pciexbar & 1))
        return nullptr;
    switch ((pciexbar >> 1) & 3) {
    case 0:
        mask = 0xf0000000u;
        len = 0x10000000u;
        break;
    case 1:
        mask = 0xf8000000u;
        len = 0x08000000u;
        break;
    case 2:
        mask = 0xfc000000u;
        len = 0x04000000u;
        break;
    default:
        return nullptr;
    }
    // Not 256 MiB aligned, or reaching the top of the address space.
    if ((pciexbar & mask) & 0x0fffffffu)
        return nullptr;
    if ((pciexbar & mask) >= 0xf0000000u)
        return nullptr;
    if (!pci_mmconfig_add(0, 0, (int)(len >> 20) - 1, pciexbar & mask))
        return nullptr;
    return "Intel Corporation 945G/GZ/P/PL Express Memory Controller Hub";
}

static const char *__init pci_mmcfg_amd_fam10h(void)
{
    constexpr unsigned int MSR_FAM10H_MMIO_CONF_BASE = 0xc0010058;
    u64 msr;
    if (!(pci_probe & PCI_CHECK_ENABLE_AMD_MMCONF))
        return nullptr;
    if (rdmsrl_safe(MSR_FAM10H_MMIO_CONF_BASE, &msr))
        return nullptr;
    if (!(msr & 1))
        return nullptr;
    u64 base = msr & (((1ull << 28) - 1) << 20);
    unsigned int busnbits = (unsigned int)(msr >> 2) & 0xf;
    if (!busnbits)
        return nullptr;
    unsigned int segnbits = 0;
    if (busnbits > 8) {
        segnbits = busnbits - 8;
        busnbits = 8;
    }
    int end_bus = (1 << busnbits) - 1;
    for (unsigned int i = 0; i < (1u << segnbits); i++) {
        if (!pci_mmconfig_add((int)i, 0, end_bus, base + ((u64)i << 28))) {
            free_all_mmcfg();
            return nullptr;
        }
    }
    return "AMD Family 10h NB";
}

static bool __initdata mcp55_checked;

static const char *__init pci_mmcfg_nvidia_mcp55(void)
{
    static const u32 extcfg_regnum = 0x90;
    static const u32 extcfg_enable_mask = 1u << 31;
    static const u32 extcfg_base_mask[] = { 0x7ff8, 0x7ffc, 0x7ffe, 0x7fff };
    static const int extcfg_sizebus[] = { 0x100, 0x80, 0x40, 0x20 };

    if (!acpi_disabled || !list_empty(&pci_mmcfg_list) || mcp55_checked)
        return nullptr;
    mcp55_checked = true;
    for (unsigned int bus = 0; bus < 256; bus++) {
        u32 l;
        raw_pci_ops->read(0, bus, PCI_DEVFN(0, 0), 0, 4, &l);
        if (l != (PCI_VENDOR_ID_NVIDIA | ((u32)PCI_DEVICE_ID_NVIDIA_MCP55_BRIDGE_V4 << 16)))
            continue;
        u32 extcfg;
        raw_pci_ops->read(0, bus, PCI_DEVFN(0, 0), extcfg_regnum, 4, &extcfg);
        if (!(extcfg & extcfg_enable_mask))
            continue;
        unsigned int size_index = (extcfg >> 28) & 3;
        u64 base = (u64)(extcfg & extcfg_base_mask[size_index]) << 25;
        int start = (int)((extcfg >> 16) & 0xff);
        int end = start + extcfg_sizebus[size_index] - 1;
        if (end > 255)
            end = 255;
        pci_mmconfig_add(0, start, end, base);
    }
    if (list_empty(&pci_mmcfg_list))
        return nullptr;
    return "nVidia MCP55";
}

struct pci_mmcfg_hostbridge_probe {
    u32 bus;
    u32 devfn;
    u32 vendor;
    u32 device;
    const char *(*probe)(void);
};

extern const struct pci_mmcfg_hostbridge_probe pci_mmcfg_probes[];
const struct pci_mmcfg_hostbridge_probe pci_mmcfg_probes[] __initconst = {
    { 0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_INTEL, PCI_DEVICE_ID_INTEL_MCH_PA, pci_mmcfg_e7520 },
    { 0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_INTEL, PCI_DEVICE_ID_INTEL_82945G_HB, pci_mmcfg_intel_945 },
    { 0, PCI_DEVFN(0x18, 0), PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_10H_NB_HT, pci_mmcfg_amd_fam10h },
    { 0xff, PCI_DEVFN(0, 0), PCI_VENDOR_ID_AMD, PCI_DEVICE_ID_AMD_10H_NB_HT, pci_mmcfg_amd_fam10h },
    { 0, PCI_DEVFN(0, 0), PCI_VENDOR_ID_NVIDIA, PCI_DEVICE_ID_NVIDIA_MCP55_BRIDGE_V4,
      pci_mmcfg_nvidia_mcp55 },
};

// Open-ended or overlapping regions: cut each to end before the next.
static void __init pci_mmcfg_check_end_bus_number(void)
{
    struct pci_mmcfg_region *cfg, *cfgx;
    list_for_each_entry(cfg, &pci_mmcfg_list, list) {
        if (cfg->end_bus < cfg->start_bus)
            cfg->end_bus = 255;
        if (cfg->list.next == &pci_mmcfg_list)
            break;
        cfgx = list_entry(cfg->list.next, struct pci_mmcfg_region, list);
        if (cfg->end_bus >= cfgx->start_bus)
            cfg->end_bus = cfgx->start_bus - 1;
    }
}

static int __init pci_mmcfg_check_hostbridge(void)
{
    if (!raw_pci_ops)
        return 0;
    free_all_mmcfg();
    for (const auto &p : pci_mmcfg_probes) {
        u32 l;
        raw_pci_ops->read(0, p.bus, p.devfn, 0, 4, &l);
        if ((l & 0xffff) == p.vendor && (l >> 16) == p.device) {
            if (const char *name = p.probe())
                printk(KERN_INFO "PCI: %s with MMCONFIG support\n", name);
        }
    }
    pci_mmcfg_check_end_bus_number();
    return !list_empty(&pci_mmcfg_list);
}

// ---- the reservation check ----

// Halves the size until the reservation covers it or it drops below 16 MiB.
static bool is_mmconf_reserved(bool (*covered)(u64 start, u64 end), struct pci_mmcfg_region *cfg,
                               struct device *dev, const char *method)
{
    u64 addr = cfg->res.start;
    u64 size = resource_size(&cfg->res);
    u64 old_size = size;
    int num_buses;
    bool valid = false;

    while (!covered(addr, addr + size)) {
        size >>= 1;
        if (size < (16ull << 20))
            break;
    }
    if (size < (16ull << 20) && size != old_size)
        return false;
    valid = covered(addr, addr + size);
    if (!valid)
        return false;

    if (dev)
        dev_info(dev, "MMCONFIG at %pR reserved in %s\n", &cfg->res, method);
    else
        printk(KERN_INFO "PCI: MMCONFIG at %pR reserved in %s\n", &cfg->res, method);

    if (old_size != size) {
        num_buses = (int)(size >> 20);
        cfg->end_bus = (u8)(cfg->start_bus + num_buses - 1);
        cfg->res.end = cfg->res.start + ((u64)num_buses << 20) - 1;
        snprintf(cfg->name, sizeof(cfg->name), "PCI MMCONFIG %04x [bus %02x-%02x]", cfg->segment,
                 cfg->start_bus, cfg->end_bus);
        if (dev)
            dev_info(dev, "MMCONFIG at %pR (base %#lx) (size reduced!)\n", &cfg->res,
                     (unsigned long)cfg->address);
        else
            printk(KERN_INFO "PCI: MMCONFIG for %04x [bus%02x-%02x] at %pR (base %#lx) "
                             "(size reduced!)\n",
                   cfg->segment, cfg->start_bus, cfg->end_bus, &cfg->res,
                   (unsigned long)cfg->address);
    }
    return true;
}

static bool e820_reserved(u64 start, u64 end)
{
    return e820_all_mapped(start, end, E820_RESERVED) != 0;
}

// [start, end) inside one memory range of a motherboard device's _CRS.
struct mcfg_check {
    u64 start, end;
    bool found;
};

static acpi_status check_mcfg_resource(struct acpi_resource *res, void *data)
{
    auto *c = (struct mcfg_check *)data;
    u64 base, len;
    if (res->type == ACPI_RESOURCE_TYPE_FIXED_MEMORY32) {
        base = res->data.fixed_memory32.address;
        len = res->data.fixed_memory32.address_length;
    } else if (res->type == ACPI_RESOURCE_TYPE_ADDRESS32 ||
               res->type == ACPI_RESOURCE_TYPE_ADDRESS64) {
        struct acpi_resource_address64 a;
        if (ACPI_FAILURE(acpi_resource_to_address64(res, &a)) ||
            a.resource_type != ACPI_MEMORY_RANGE || !a.address_length)
            return AE_OK;
        base = a.minimum;
        len = a.address_length;
    } else {
        return AE_OK;
    }
    if (c->start >= base && c->end <= base + len && c->end > c->start) {
        c->found = true;
        return AE_CTRL_TERMINATE;
    }
    return AE_OK;
}

static acpi_status find_mboard_resource(acpi_handle handle, u32 lvl, void *context, void **rv)
{
    auto *c = (struct mcfg_check *)context;
    acpi_walk_resources(handle, "_CRS", check_mcfg_resource, c);
    return c->found ? AE_CTRL_TERMINATE : AE_OK;
}

static bool is_acpi_reserved(u64 start, u64 end)
{
    struct mcfg_check c = {start, end, false};
    acpi_get_devices("PNP0C01", find_mboard_resource, &c, nullptr);
    if (!c.found)
        acpi_get_devices("PNP0C02", find_mboard_resource, &c, nullptr);
    return c.found;
}

int pci_mmcfg_check_reserved(struct device *dev, struct pci_mmcfg_region *cfg, int early)
{
    if (!early && !acpi_disabled) {
        if (is_mmconf_reserved(is_acpi_reserved, cfg, dev, "ACPI motherboard resources"))
            return 1;
        if (dev)
            dev_info(dev, "[Firmware Info]: MMCONFIG at %pR not reserved in ACPI motherboard "
                          "resources\n",
                     &cfg->res);
        else
            printk(KERN_INFO "[Firmware Info]: PCI: MMCONFIG at %pR not reserved in ACPI "
                             "motherboard resources\n",
                   &cfg->res);
    }
    if (pci_mmcfg_running_state)
        return 1;
    if (raw_pci_ops) {
        return is_mmconf_reserved(e820_reserved, cfg, dev, "E820");
    }
    return 0;
}

// ---- the ACPI table ----

// Refuses a region above 4 GiB unless the firmware is known to place them there.
static int __init acpi_mcfg_check_entry(struct acpi_table_mcfg *mcfg,
                                        struct acpi_mcfg_allocation *cfg)
{
    if (cfg->address < 0xffffffffull)
        return 0;
    if (!strncmp(mcfg->header.oem_id, "SGI", 3))
        return 0;
    int year;
    if (mcfg->header.revision >= 1 && dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr) &&
        year >= 2010)
        return 0;
    printk(KERN_ERR "PCI: MCFG region for %04x [bus %02x-%02x] at %#llx is above 4GB, ignored\n",
           cfg->pci_segment, cfg->start_bus_number, cfg->end_bus_number,
           (unsigned long long)cfg->address);
    return -EINVAL;
}

int __init pci_parse_mcfg(struct acpi_table_header *header)
{
    if (!header)
        return -EINVAL;
    auto *mcfg = (struct acpi_table_mcfg *)header;
    free_all_mmcfg();
    unsigned long entries = 0;
    // A table shorter than its own header has no entries at all.
    if (header->length > sizeof(struct acpi_table_mcfg))
        entries = (header->length - sizeof(struct acpi_table_mcfg)) /
                  sizeof(struct acpi_mcfg_allocation);
    if (entries == 0) {
        printk(KERN_ERR "PCI: MMCONFIG has no entries\n");
        return -ENODEV;
    }
    auto *cfg_table = (struct acpi_mcfg_allocation *)&mcfg[1];
    for (unsigned long i = 0; i < entries; i++) {
        struct acpi_mcfg_allocation *cfg = &cfg_table[i];
        if (acpi_mcfg_check_entry(mcfg, cfg)) {
            free_all_mmcfg();
            return -ENODEV;
        }
        if (!pci_mmconfig_add(cfg->pci_segment, cfg->start_bus_number, cfg->end_bus_number,
                              cfg->address)) {
            printk(KERN_WARNING "PCI: no memory for MCFG entries\n");
            free_all_mmcfg();
            return -ENOMEM;
        }
    }
    return 0;
}

// ---- start-up ----

static void __init pci_mmcfg_reject_broken(int early)
{
    struct pci_mmcfg_region *cfg;
    list_for_each_entry(cfg, &pci_mmcfg_list, list) {
        if (!pci_mmcfg_check_reserved(nullptr, cfg, early)) {
            printk(KERN_INFO "PCI: not using MMCONFIG\n");
            free_all_mmcfg();
            return;
        }
    }
}

static void __init __pci_mmcfg_init(int early)
{
    pci_mmcfg_reject_broken(early);
    if (list_empty(&pci_mmcfg_list))
        return;
    if (pcibios_last_bus < 0) {
        const struct pci_mmcfg_region *cfg;
        list_for_each_entry(cfg, &pci_mmcfg_list, list) {
            if (cfg->segment)
                break;
            pcibios_last_bus = cfg->end_bus;
        }
    }
    if (pci_mmcfg_arch_init()) {
        pci_probe = (pci_probe & ~PCI_PROBE_MASK) | PCI_PROBE_MMCONF;
    } else {
        free_all_mmcfg();
        pci_mmcfg_arch_init_failed = true;
    }
}

void __init pci_mmcfg_early_init(void)
{
    if (!(pci_probe & PCI_PROBE_MMCONF))
        return;
    if (pci_mmcfg_check_hostbridge())
        known_bridge = 1;
    else
        acpi_table_parse(ACPI_SIG_MCFG, pci_parse_mcfg);
    __pci_mmcfg_init(1);
}

void __init pci_mmcfg_late_init(void)
{
    // Nothing to do when MMCONFIG is off, a bridge told us, or early
    // start-up already took it.
    if ((pci_probe & PCI_PROBE_MASK) == PCI_PROBE_MMCONF || !(pci_probe & PCI_PROBE_MMCONF) ||
        known_bridge)
        return;
    acpi_table_parse(ACPI_SIG_MCFG, pci_parse_mcfg);
    __pci_mmcfg_init(0);
}

static int __init pci_mmcfg_late_insert_resources(void)
{
    pci_mmcfg_running_state = true;
    if ((pci_probe & PCI_PROBE_MASK) != PCI_PROBE_MMCONF || known_bridge ||
        list_empty(&pci_mmcfg_list))
        return 1;
    // Not busy: drivers may still claim what overlaps.
    struct pci_mmcfg_region *cfg;
    list_for_each_entry(cfg, &pci_mmcfg_list, list) {
        if (!cfg->res.parent)
            insert_resource(&iomem_resource, &cfg->res);
    }
    return 0;
}
late_initcall(pci_mmcfg_late_insert_resources);

int pci_mmconfig_insert(struct device *dev, u16 seg, u8 start, u8 end, phys_addr_t addr)
{
    if (!(pci_probe & PCI_PROBE_MMCONF) || pci_mmcfg_arch_init_failed)
        return -ENODEV;
    if (start > end)
        return -EINVAL;

    mutex_lock(&pci_mmcfg_lock);
    int rc;
    struct pci_mmcfg_region *cfg = pci_mmconfig_lookup(seg, start);
    if (cfg) {
        if (cfg->end_bus < end)
            dev_info(dev, "[Firmware Info]: MMCONFIG for domain %04x [bus %02x-%02x] only "
                          "partially covers this bridge\n",
                     cfg->segment, cfg->start_bus, cfg->end_bus);
        mutex_unlock(&pci_mmcfg_lock);
        return -EEXIST;
    }
    if (!addr) {
        mutex_unlock(&pci_mmcfg_lock);
        return -EINVAL;
    }
    rc = -EBUSY;
    cfg = pci_mmconfig_alloc(seg, start, end, addr);
    if (cfg == nullptr) {
        dev_warn(dev, "fail to add MMCONFIG (out of memory)\n");
        rc = -ENOMEM;
    } else if (!pci_mmcfg_check_reserved(dev, cfg, 0)) {
        dev_warn(dev, "[Firmware Bug]: MMCONFIG %pR isn't reserved\n", &cfg->res);
    } else {
        struct resource *tmp = nullptr;
        if (pci_mmcfg_running_state)
            tmp = insert_resource_conflict(&iomem_resource, &cfg->res);
        if (tmp) {
            dev_warn(dev, "MMCONFIG %pR conflicts with %s %pR\n", &cfg->res, tmp->name, tmp);
        } else if (pci_mmcfg_arch_map(cfg)) {
            dev_warn(dev, "fail to map MMCONFIG %pR.\n", &cfg->res);
        } else {
            list_add_sorted(cfg);
            dev_info(dev, "MMCONFIG at %pR (base %#lx)\n", &cfg->res, (unsigned long)addr);
            cfg = nullptr;
            rc = 0;
        }
    }
    if (cfg) {
        if (cfg->res.parent)
            release_resource(&cfg->res);
        kfree(cfg);
    }
    mutex_unlock(&pci_mmcfg_lock);
    return rc;
}

int pci_mmconfig_delete(u16 seg, u8 start, u8 end)
{
    mutex_lock(&pci_mmcfg_lock);
    struct pci_mmcfg_region *cfg;
    list_for_each_entry(cfg, &pci_mmcfg_list, list) {
        if (cfg->segment == seg && cfg->start_bus == start && cfg->end_bus == end) {
            list_del_rcu(&cfg->list);
            synchronize_rcu();
            pci_mmcfg_arch_unmap(cfg);
            if (cfg->res.parent)
                release_resource(&cfg->res);
            mutex_unlock(&pci_mmcfg_lock);
            kfree(cfg);
            return 0;
        }
    }
    mutex_unlock(&pci_mmcfg_lock);
    return -ENOENT;
}

} // extern "C"
