// PCI under the firmware's namespace: the root bus of each host bridge
// with the windows its _CRS gives and its configuration space registered,
// the machines whose _CRS is (not) to be believed, and PCI interrupts
// routed by the firmware's tables and interrupt links instead of the
// "$PIR" table or the MP table.
#include <tovra/acpi_pci_irq.h>
#include <tovra/acpi_pci_link.h>
#include <acpi/acrestyp.h>
#include <tovra/dmi.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/pci.h>
#include <tovra/pci_acpi.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <x86/acpi.h>
#include <x86/pci_x86.h>
#include <x86/x86_init.h>

namespace {

// One host bridge's windows and configuration-space registration; the
// host bridge's release data.
struct pci_root_info {
    struct acpi_device *bridge;
    char name[16];
    unsigned int res_num;
    struct resource *res;
    resource_size_t *res_offset;
    struct pci_sysdata sd;
    bool mcfg_added;
    u16 segment;
    u8 start_bus;
    u8 end_bus;
    unsigned int res_cap;           // entries of res and res_offset
};

// The window a _CRS descriptor gives, as an address descriptor: memory
// descriptors and memory or I/O address descriptors, each with a length
// (a zero length would wrap the end below the start).
bool resource_to_addr(struct acpi_resource *resource, struct acpi_resource_address64 *addr)
{
    memset(addr, 0, sizeof(*addr));
    switch (resource->type) {
    case ACPI_RESOURCE_TYPE_MEMORY24:
        addr->minimum = resource->data.memory24.minimum;
        addr->address_length = resource->data.memory24.address_length;
        break;
    case ACPI_RESOURCE_TYPE_MEMORY32:
        addr->minimum = resource->data.memory32.minimum;
        addr->address_length = resource->data.memory32.address_length;
        break;
    case ACPI_RESOURCE_TYPE_FIXED_MEMORY32:
        addr->minimum = resource->data.fixed_memory32.address;
        addr->address_length = resource->data.fixed_memory32.address_length;
        break;
    case ACPI_RESOURCE_TYPE_ADDRESS16:
    case ACPI_RESOURCE_TYPE_ADDRESS32:
    case ACPI_RESOURCE_TYPE_ADDRESS64:
        return ACPI_SUCCESS(acpi_resource_to_address64(resource, addr)) &&
               (addr->resource_type == ACPI_MEMORY_RANGE || addr->resource_type == ACPI_IO_RANGE) &&
               addr->address_length > 0;
    default:
        return false;
    }
    addr->resource_type = ACPI_MEMORY_RANGE;
    addr->maximum = addr->minimum + addr->address_length - 1;
    return addr->address_length > 0;
}

acpi_status count_resource(struct acpi_resource *acpi_res, void *data)
{
    struct acpi_resource_address64 addr;
    if (resource_to_addr(acpi_res, &addr))
        (*(unsigned int *)data)++;
    return AE_OK;
}

} // namespace

extern "C" {
static acpi_status setup_resource(struct acpi_resource *acpi_res, void *data)
{
    auto *info = (struct pci_root_info *)data;
    struct acpi_resource_address64 addr;
    if (!resource_to_addr(acpi_res, &addr))
        return AE_OK;
    unsigned long flags;
    if (addr.resource_type == ACPI_MEMORY_RANGE) {
        flags = IORESOURCE_MEM;
        if (addr.info.mem.caching == ACPI_PREFETCHABLE_MEMORY)
            flags |= IORESOURCE_PREFETCH;
    } else {
        flags = IORESOURCE_IO;
    }
    const u64 start = addr.minimum + addr.translation_offset;
    const u64 orig_end = addr.maximum + addr.translation_offset;
    const u64 end = min(orig_end, (u64)iomem_resource.end);
    if (end < start) {
        dev_info(&info->bridge->dev,
                 "host bridge window [%#llx-%#llx] (ignored, not CPU addressable)\n",
                 (unsigned long long)start, (unsigned long long)orig_end);
        return AE_OK;
    }
    if (orig_end != end)
        dev_info(&info->bridge->dev,
                 "host bridge window [%#llx-%#llx] ([%#llx-%#llx] ignored, not CPU addressable)\n",
                 (unsigned long long)start, (unsigned long long)orig_end,
                 (unsigned long long)end + 1, (unsigned long long)orig_end);
    // _CRS runs again for this walk: it may give more than it did when the
    // windows were counted.
    if (info->res_num >= info->res_cap)
        return AE_OK;
    struct resource *res = &info->res[info->res_num];
    res->name = info->name;
    res->flags = flags;
    res->start = start;
    res->end = end;
    info->res_offset[info->res_num] = addr.translation_offset;
    info->res_num++;
    if (!pci_use_crs)
        dev_printk(KERN_DEBUG, &info->bridge->dev, "host bridge window %pR (ignored)\n", res);
    return AE_OK;
}
} // extern "C"

namespace {

void free_pci_root_info_res(struct pci_root_info *info)
{
    kfree(info->res);
    info->res = nullptr;
    kfree(info->res_offset);
    info->res_offset = nullptr;
    info->res_num = 0;
    info->res_cap = 0;
}

void probe_pci_root_info(struct pci_root_info *info, struct acpi_device *device, int busnum,
                         int domain)
{
    info->bridge = device;
    snprintf(info->name, sizeof(info->name), "PCI Bus %04x:%02x", domain, busnum);
    unsigned int count = 0;
    acpi_walk_resources(device->handle, "_CRS", count_resource, &count);
    if (!count)
        return;
    info->res = (struct resource *)kzalloc(sizeof(*info->res) * count, GFP_KERNEL);
    info->res_offset = (resource_size_t *)kzalloc(sizeof(*info->res_offset) * count, GFP_KERNEL);
    if (!info->res || !info->res_offset) {
        free_pci_root_info_res(info);
        return;
    }
    info->res_cap = count;
    acpi_walk_resources(device->handle, "_CRS", setup_resource, info);
}

bool resource_overlaps(const struct resource *r1, const struct resource *r2)
{
    return r1->start <= r2->end && r1->end >= r2->start;
}

// The resource tree holds no overlaps: a later window that overlaps an
// earlier one of its type takes both ranges and the earlier one goes.
void coalesce_windows(struct pci_root_info *info, unsigned long type)
{
    for (unsigned int i = 0; i < info->res_num; i++) {
        struct resource *res1 = &info->res[i];
        if (!(res1->flags & type))
            continue;
        for (unsigned int j = i + 1; j < info->res_num; j++) {
            struct resource *res2 = &info->res[j];
            if (!(res2->flags & type) || !resource_overlaps(res1, res2))
                continue;
            res2->start = min(res1->start, res2->start);
            res2->end = max(res1->end, res2->end);
            dev_info(&info->bridge->dev, "host bridge window expanded to %pR; %pR ignored\n", res2,
                     res1);
            res1->flags = 0;
            break;
        }
    }
}

void add_resources(struct pci_root_info *info, struct list_head *resources)
{
    coalesce_windows(info, IORESOURCE_MEM);
    coalesce_windows(info, IORESOURCE_IO);
    for (unsigned int i = 0; i < info->res_num; i++) {
        struct resource *res = &info->res[i];
        struct resource *root;
        if (res->flags & IORESOURCE_MEM)
            root = &iomem_resource;
        else if (res->flags & IORESOURCE_IO)
            root = &ioport_resource;
        else
            continue;
        struct resource *conflict = insert_resource_conflict(root, res);
        if (conflict)
            dev_info(&info->bridge->dev, "ignoring host bridge window %pR (conflicts with %s %pR)\n",
                     res, conflict->name, conflict);
        else
            pci_add_resource_offset(resources, res, info->res_offset[i]);
    }
}

void release_pci_root_info_res(struct pci_root_info *info)
{
    for (unsigned int i = 0; i < info->res_num; i++) {
        struct resource *res = &info->res[i];
        if (res->parent && (res->flags & (IORESOURCE_MEM | IORESOURCE_IO)))
            release_resource(res);
    }
    free_pci_root_info_res(info);
}

// Nothing, or why the bridge's configuration space cannot be reached
// through memory-mapped configuration.
const char *setup_mcfg_map(struct pci_root_info *info, u16 seg, u8 start, u8 end,
                           phys_addr_t addr)
{
    info->start_bus = start;
    info->end_bus = end;
    info->mcfg_added = false;
    // Another extended method serves every bus.
    if (raw_pci_ext_ops && raw_pci_ext_ops != &pci_mmcfg)
        return nullptr;
    if (!(pci_probe & PCI_PROBE_MMCONF))
        return "MMCONFIG is disabled,";
    int result = pci_mmconfig_insert(&info->bridge->dev, seg, start, end, addr);
    if (result == 0) {
        if (!raw_pci_ext_ops)
            raw_pci_ext_ops = &pci_mmcfg;
        info->mcfg_added = true;
    } else if (result != -EEXIST) {
        return "fail to add MMCONFIG information,";
    }
    return nullptr;
}

void teardown_mcfg_map(struct pci_root_info *info)
{
    if (info->mcfg_added) {
        pci_mmconfig_delete(info->segment, info->start_bus, info->end_bus);
        info->mcfg_added = false;
    }
}

void release_pci_root_info(struct pci_host_bridge *bridge)
{
    auto *info = (struct pci_root_info *)bridge->release_data;
    release_pci_root_info_res(info);
    teardown_mcfg_map(info);
    kfree(info);
}

int set_use_crs(const struct dmi_system_id *id)
{
    pci_use_crs = true;
    return 0;
}

int set_nouse_crs(const struct dmi_system_id *id)
{
    pci_use_crs = false;
    return 0;
}

int set_ignore_seg(const struct dmi_system_id *id)
{
    printk(KERN_INFO "PCI: %s detected: ignoring ACPI _SEG\n", id->ident);
    pci_ignore_seg = true;
    return 0;
}

#define DMI2(vk, v, pk, p) {DMI_MATCH(vk, v), DMI_MATCH(pk, p)}
#define DMI3(vk, v, pk, p, bk, b) {DMI_MATCH(vk, v), DMI_MATCH(pk, p), DMI_MATCH(bk, b)}

const struct dmi_system_id pci_crs_quirks[] = {
    // Windows beyond what the northbridge registers say.
    {set_use_crs, "IBM System x3800", DMI2(DMI_SYS_VENDOR, "IBM", DMI_PRODUCT_NAME, "x3800")},
    {set_use_crs, "ASRock ALiveSATA2-GLAN", {DMI_MATCH(DMI_PRODUCT_NAME, "ALiveSATA2-GLAN")}},
    {set_use_crs, "ASUS M2V-MX SE",
     DMI3(DMI_BOARD_VENDOR, "ASUSTeK Computer INC.", DMI_BOARD_NAME, "M2V-MX SE", DMI_BIOS_VENDOR,
          "American Megatrends Inc.")},
    {set_use_crs, "MSI MS-7253",
     DMI3(DMI_BOARD_VENDOR, "MICRO-STAR INTERNATIONAL CO., LTD", DMI_BOARD_NAME, "MS-7253",
          DMI_BIOS_VENDOR, "Phoenix Technologies, LTD")},
    // Windows that are wrong.
    {set_nouse_crs, "Dell Studio 1557",
     DMI3(DMI_BOARD_VENDOR, "Dell Inc.", DMI_PRODUCT_NAME, "Studio 1557", DMI_BIOS_VERSION, "A09")},
    {set_nouse_crs, "Thinkpad SL510",
     DMI3(DMI_BOARD_VENDOR, "LENOVO", DMI_BOARD_NAME, "2847DFG", DMI_BIOS_VERSION,
          "6JET85WW (1.43 )")},
    // A _SEG that names a domain the machine does not have.
    {set_ignore_seg, "HP xw9300",
     DMI2(DMI_SYS_VENDOR, "Hewlett-Packard", DMI_PRODUCT_NAME, "HP xw9300 Workstation")},
    {},
};

}  // namespace

extern "C" {

bool pci_use_crs = true;
bool pci_ignore_seg;

void __init pci_acpi_crs_quirks(void)
{
    int year;
    if (dmi_get_date(DMI_BIOS_DATE, &year, nullptr, nullptr) && year < 2008)
        pci_use_crs = false;
    dmi_check_system(pci_crs_quirks);
    if (pci_probe & PCI_ROOT_NO_CRS)
        pci_use_crs = false;
    else if (pci_probe & PCI_USE__CRS)
        pci_use_crs = true;
    printk(KERN_INFO
           "PCI: %s host bridge windows from ACPI; if necessary, use \"pci=%s\" and report a bug\n",
           pci_use_crs ? "Using" : "Ignoring", pci_use_crs ? "nocrs" : "use_crs");
}

struct pci_bus *pci_acpi_scan_root(struct acpi_pci_root *root)
{
    struct acpi_device *device = root->device;
    const int domain = pci_ignore_seg ? 0 : root->segment;
    const int busnum = (int)root->secondary.start;
    if (domain && !pci_domains_supported) {
        printk(KERN_WARNING "pci_bus %04x:%02x: ignored (multiple domains not supported)\n", domain,
               busnum);
        return nullptr;
    }
    auto *info = (struct pci_root_info *)kzalloc(sizeof(struct pci_root_info), GFP_KERNEL);
    if (!info) {
        printk(KERN_WARNING "pci_bus %04x:%02x: ignored (out of memory)\n", domain, busnum);
        return nullptr;
    }
    info->segment = (u16)domain;
    struct pci_sysdata *sd = &info->sd;
    sd->domain = domain;
    sd->node = 0;
    sd->companion = device;

    struct pci_bus *bus = pci_find_bus(domain, busnum);
    if (bus) {
        // Scanned before: the bus takes the bridge's platform data.
        memcpy(bus->sysdata, sd, sizeof(*sd));
        kfree(info);
        return bus;
    }

    LIST_HEAD(resources);
    probe_pci_root_info(info, device, busnum, domain);
    pci_add_resource(&resources, &root->secondary);
    if (pci_use_crs) {
        add_resources(info, &resources);
    } else {
        free_pci_root_info_res(info);
        x86_pci_root_bus_resources(busnum, &resources);
    }
    if (const char *reason = setup_mcfg_map(info, (u16)domain, (u8)root->secondary.start,
                                            (u8)root->secondary.end, root->mcfg_addr)) {
        if (domain) {
            dev_err(&device->dev,
                    "%s can't access PCI configuration space under this host bridge.\n", reason);
            pci_free_resource_list(&resources);
            release_pci_root_info_res(info);
            kfree(info);
            return nullptr;
        }
        dev_warn(&device->dev,
                 "%s can't access extended PCI configuration space under this bridge.\n", reason);
    }
    bus = pci_create_root_bus(nullptr, busnum, &pci_root_ops, sd, &resources);
    if (!bus) {
        pci_free_resource_list(&resources);
        release_pci_root_info_res(info);
        teardown_mcfg_map(info);
        kfree(info);
        return nullptr;
    }
    pci_scan_child_bus(bus);
    pci_set_host_bridge_release(to_pci_host_bridge(bus->bridge), release_pci_root_info, info);
    struct pci_bus *child;
    list_for_each_entry(child, &bus->children, node)
        pcie_bus_configure_settings(child);
    dev_printk(KERN_DEBUG, &bus->dev, "on NUMA node %d\n", sd->node);
    return bus;
}

int __init pci_acpi_init(void)
{
    if (acpi_noirq)
        return -ENODEV;
    printk(KERN_INFO "PCI: Using ACPI for IRQ routing\n");
    acpi_irq_penalty_init();
    pcibios_enable_irq = acpi_pci_irq_enable;
    pcibios_disable_irq = acpi_pci_irq_disable;
    x86_init.pci.init_irq = x86_init_noop;
    if (pci_routeirq) {
        printk(KERN_INFO "PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" "
                         "specified\n");
        struct pci_dev *dev = nullptr;
        for_each_pci_dev(dev)
            acpi_pci_irq_enable(dev);
    }
    return 0;
}

}  // extern "C"
