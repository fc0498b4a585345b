// Root-bus apertures from the northbridge's routing registers: one record
// per bus range, with the I/O and memory ranges routed to its node and link;
// what no register routes goes to the default node and link.
#include "root_info.h"
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

#define RANGE_NUM 16

extern "C" {

LIST_HEAD(pci_root_infos);

struct pci_root_info *alloc_pci_root_info(int bus_min, int bus_max, int node, int link)
{
    struct pci_root_info *info = (struct pci_root_info *)kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info)
        return nullptr;
    snprintf(info->name, sizeof(info->name), "PCI Bus #%02x", bus_min);
    INIT_LIST_HEAD(&info->resources);
    info->busn.name = info->name;
    info->busn.start = bus_min;
    info->busn.end = bus_max;
    info->busn.flags = IORESOURCE_BUS;
    info->node = node;
    info->link = link;
    list_add_tail(&info->list, &pci_root_infos);
    return info;
}

void update_res(struct pci_root_info *info, resource_size_t start, resource_size_t end,
                unsigned long flags, int merge)
{
    struct pci_root_res *root_res;

    if (start > end)
        return;
    if (start == (resource_size_t)-1)
        return;

    if (merge) {
        list_for_each_entry(root_res, &info->resources, list) {
            struct resource *res = &root_res->res;
            if (res->flags != flags)
                continue;
            resource_size_t common_start = max(res->start, start);
            resource_size_t common_end = min(res->end, end);
            if (common_start > common_end + 1)
                continue;
            res->start = min(res->start, start);
            res->end = max(res->end, end);
            return;
        }
    }

    root_res = (struct pci_root_res *)kzalloc(sizeof(*root_res), GFP_KERNEL);
    if (!root_res)
        return;
    root_res->res.name = info->name;
    root_res->res.flags = flags;
    root_res->res.start = start;
    root_res->res.end = end;
    list_add_tail(&root_res->list, &info->resources);
}

void free_pci_root_info_res(void)
{
    struct pci_root_info *info, *tmp;
    list_for_each_entry_safe(info, tmp, &pci_root_infos, list) {
        struct pci_root_res *root_res, *next;
        list_for_each_entry_safe(root_res, next, &info->resources, list) {
            list_del(&root_res->list);
            kfree(root_res);
        }
        list_del(&info->list);
        kfree(info);
    }
}

static struct pci_root_info *find_pci_root_info(int node, int link)
{
    struct pci_root_info *info;
    list_for_each_entry(info, &pci_root_infos, list)
        if (info->node == node && info->link == link)
            return info;
    return nullptr;
}

// What no register routes goes to the default node and link.
static void give_rest_to_default(const struct range *range, unsigned long flags, int def_node,
                                 int def_link)
{
    struct pci_root_info *info = find_pci_root_info(def_node, def_link);
    if (!info)
        return;
    for (int i = 0; i < RANGE_NUM; i++) {
        if (range[i].end)
            update_res(info, range[i].start, range[i].end - 1, flags, 1);
    }
}

static void fill_io(const struct amd_bus_regs *regs, int def_node, int def_link)
{
    struct range range[RANGE_NUM] = {};
    struct pci_root_info *info;

    add_range(range, RANGE_NUM, 0, 0, 0xffff + 1);
    for (int i = 0; i < 4; i++) {
        u32 reg = regs->io_base[i];
        if (!(reg & 3))
            continue;
        u64 start = reg & 0xfff000;
        reg = regs->io_limit[i];
        int node = reg & 0x07;
        int link = (reg >> 4) & 0x03;
        u64 end = (reg & 0xfff000) | 0xfff;
        pr_debug("node %d link %d: io port [%llx, %llx]\n", node, link,
                 (unsigned long long)start, (unsigned long long)end);
        if (end > 0xffff)
            end = 0xffff;
        info = find_pci_root_info(node, link);
        if (!info)
            continue;
        update_res(info, start, end, IORESOURCE_IO, 1);
        subtract_range(range, RANGE_NUM, start, end + 1);
    }
    give_rest_to_default(range, IORESOURCE_IO, def_node, def_link);
}

static void fill_mmio(const struct amd_bus_regs *regs, int def_node, int def_link)
{
    struct range range[RANGE_NUM] = {};
    struct pci_root_info *info;
    u64 mmconf_start = regs->mmconf_start, mmconf_end = regs->mmconf_end;

    // Above 0xfd00000000 lies the HyperTransport space.
    add_range(range, RANGE_NUM, 0, 0, 0xfdULL << 32);

    u64 tom = regs->tom & 0xffffff800000ULL;
    pr_info("TOM: %016llx aka %lldM\n", (unsigned long long)tom, (long long)(tom >> 20));
    if (tom < (1ULL << 32))
        subtract_range(range, RANGE_NUM, 0, tom);

    if (mmconf_end) {
        struct resource mmconf = {};
        mmconf.start = mmconf_start;
        mmconf.end = mmconf_end;
        mmconf.flags = IORESOURCE_MEM;
        pr_debug("Fam 10h mmconf %pR\n", &mmconf);
        subtract_range(range, RANGE_NUM, mmconf_start, mmconf_end + 1);
    }

    for (int i = 0; i < 8; i++) {
        u32 reg = regs->mmio_base[i];
        if (!(reg & 3))
            continue;
        u64 start = (u64)(reg & 0xffffff00) << 8;
        reg = regs->mmio_limit[i];
        int node = reg & 0x07;
        int link = (reg >> 4) & 0x03;
        u64 end = ((u64)(reg & 0xffffff00) << 8) | 0xffff;
        info = find_pci_root_info(node, link);
        if (!info)
            continue;
        printk(KERN_DEBUG "node %d link %d: mmio [%llx, %llx]", node, link,
               (unsigned long long)start, (unsigned long long)end);

        bool changed = false;
        u64 endx = 0;
        if (mmconf_end && start >= mmconf_start && start <= mmconf_end) {
            start = mmconf_end + 1;
            changed = true;
        }
        if (mmconf_end && end >= mmconf_start && end <= mmconf_end) {
            end = mmconf_start - 1;
            changed = true;
        }
        if (mmconf_end && start < mmconf_start && end > mmconf_end) {
            // The window splits the range: the part below stands alone.
            endx = mmconf_start - 1;
            update_res(info, start, endx, IORESOURCE_MEM, 0);
            subtract_range(range, RANGE_NUM, start, endx + 1);
            printk(KERN_CONT " ==> [%llx, %llx]", (unsigned long long)start,
                   (unsigned long long)endx);
            start = mmconf_end + 1;
            changed = true;
        }
        if (changed) {
            if (start <= end) {
                printk(KERN_CONT " %s [%llx, %llx]", endx ? "and" : "==>",
                       (unsigned long long)start, (unsigned long long)end);
            } else {
                printk(KERN_CONT "%s\n", endx ? "" : " ==> none");
                continue;
            }
        }
        update_res(info, start, end, IORESOURCE_MEM, 1);
        subtract_range(range, RANGE_NUM, start, end + 1);
        printk(KERN_CONT "\n");
    }

    if (regs->syscfg & (1ULL << 21)) {
        u64 tom2 = regs->tom2 & 0xffffff800000ULL;
        pr_debug("TOM2: %016llx aka %lldM\n", (unsigned long long)tom2,
                 (long long)(tom2 >> 20));
        subtract_range(range, RANGE_NUM, 1ULL << 32, tom2);
    }

    give_rest_to_default(range, IORESOURCE_MEM, def_node, def_link);
}

int amd_bus_fill_info(const struct amd_bus_regs *regs)
{
    int n = 0;

    for (int i = 0; i < 4; i++) {
        u32 reg = regs->bus_range[i];
        if ((reg & 3) != 3)
            continue;
        int min_bus = (reg >> 16) & 0xff;
        int max_bus = (reg >> 24) & 0xff;
        int node = (reg >> 4) & 0x07;
        int link = (reg >> 8) & 0x03;
        if (alloc_pci_root_info(min_bus, max_bus, node, link))
            n++;
    }

    int def_node = (regs->node_default >> 8) & 0x07;
    int def_link = (regs->link_default >> 8) & 0x03;
    fill_io(regs, def_node, def_link);
    fill_mmio(regs, def_node, def_link);

    struct pci_root_info *info;
    list_for_each_entry(info, &pci_root_infos, list) {
        struct pci_root_res *root_res;
        pr_debug("bus: %pR on node %x link %x\n", &info->busn, info->node, info->link);
        list_for_each_entry(root_res, &info->resources, list)
            pr_debug("bus: %02x %pR\n", (unsigned int)info->busn.start, &root_res->res);
    }
    return n;
}

} // extern "C"
