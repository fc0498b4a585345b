// Making scanned functions visible and bindable, walking bus trees, the
// windows of a bus and allocation from them, translation between CPU and
// bus addresses, and taking functions and buses down again.
#include <tovra/pci.h>
#include <tovra/pci_aspm.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include "pci.h"

extern "C" {

// ---- host-bridge windows ----

void pci_add_resource_offset(struct list_head *resources, struct resource *res,
                             resource_size_t offset)
{
    // A failed allocation is only logged, since nothing is returned: the list then lacks this
    // window, and address translation treats its range as having offset 0.
    auto *window = (struct pci_host_bridge_window *)kzalloc(sizeof(struct pci_host_bridge_window), GFP_KERNEL);
    if (!window) {
        printk(KERN_ERR "PCI: can't add host bridge window %pR\n", res);
        return;
    }
    window->res = res;
    // The offset is CPU address minus bus address. A window at CPU 0xe0000000 with offset
    // 0xe0000000 appears on the bus at 0.
    window->offset = offset;
    list_add_tail(&window->list, resources);
}
EXPORT_SYMBOL(pci_add_resource_offset);

void pci_add_resource(struct list_head *resources, struct resource *res)
{
    pci_add_resource_offset(resources, res, 0);
}
EXPORT_SYMBOL(pci_add_resource);

// Frees only the list nodes; the struct resource each one points to is left untouched. The safe
// iterator is needed because the current node is freed inside the loop.
void pci_free_resource_list(struct list_head *resources)
{
    struct pci_host_bridge_window *window, *tmp;
    list_for_each_entry_safe(window, tmp, resources, list) {
        list_del(&window->list);
        kfree(window);
    }
}
EXPORT_SYMBOL(pci_free_resource_list);

void pci_set_host_bridge_release(struct pci_host_bridge *bridge,
                                 void (*release_fn)(struct pci_host_bridge *), void *release_data)
{
    bridge->release_fn = release_fn;
    bridge->release_data = release_data;
}

static struct pci_bus *find_pci_root_bus(struct pci_bus *bus)
{
    while (bus->parent)
        bus = bus->parent;
    return bus;
}

// Works from a bus at any depth, because the bridge pointer used is that of the topmost bus,
// reached through the parent links.
struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus)
{
    struct pci_bus *root_bus = find_pci_root_bus(bus);
    return to_pci_host_bridge(root_bus->bridge);
}

static bool region_contains(const struct pci_bus_region *r1, const struct pci_bus_region *r2)
{
    return r1->start <= r2->start && r1->end >= r2->end;
}

void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region,
                             struct resource *res)
{
    struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
    resource_size_t offset = 0;
    struct pci_host_bridge_window *window;
    list_for_each_entry(window, &bridge->windows, list) {
        if (resource_type(res) != resource_type(window->res))
            continue;
        // The window must hold the whole resource; a partial overlap does not count. The first
        // match in list order wins, and with no match the offset stays 0, so the bus addresses
        // equal the CPU addresses.
        if (window->res->start <= res->start && window->res->end >= res->end) {
            offset = window->offset;
            break;
        }
    }
    region->start = res->start - offset;
    region->end = res->end - offset;
}
EXPORT_SYMBOL(pcibios_resource_to_bus);

void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res,
                             struct pci_bus_region *region)
{
    struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
    resource_size_t offset = 0;
    struct pci_host_bridge_window *window;
    list_for_each_entry(window, &bridge->windows, list) {
        if (resource_type(res) != resource_type(window->res))
            continue;
        // Windows are stored in CPU addresses, so each is shifted to bus addresses before the
        // comparison. CPU 0xe0000000-0xefffffff with offset 0xe0000000 becomes 0-0xfffffff, and
        // bus address 0x1000 then maps back to 0xe0001000.
        struct pci_bus_region bus_region = { window->res->start - window->offset,
                                             window->res->end - window->offset };
        if (region_contains(&bus_region, region)) {
            offset = window->offset;
            break;
        }
    }
    res->start = region->start + offset;
    res->end = region->end + offset;
}
EXPORT_SYMBOL(pcibios_bus_to_resource);

// ---- windows of a bus ----

void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags)
{
    auto *bus_res = (struct pci_bus_resource *)kzalloc(sizeof(struct pci_bus_resource), GFP_KERNEL);
    if (!bus_res) {
        dev_err(&bus->dev, "can't add %pR resource\n", res);
        return;
    }
    bus_res->res = res;
    bus_res->flags = flags;
    list_add_tail(&bus_res->list, &bus->resources);
}

// Indexes the fixed slots and the added list as one sequence: n equal to PCI_BRIDGE_RESOURCE_NUM
// gives the first list entry. A null result can mean an empty fixed slot as well as an index past
// the end, so it does not by itself end a scan.
struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n)
{
    if (n < PCI_BRIDGE_RESOURCE_NUM)
        return bus->resource[n];
    n -= PCI_BRIDGE_RESOURCE_NUM;
    struct pci_bus_resource *bus_res;
    list_for_each_entry(bus_res, &bus->resources, list) {
        if (n-- == 0)
            return bus_res->res;
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(pci_bus_resource_n);

// Fixed slots are only cleared and list nodes are freed; the resources they pointed to are not
// released here.
void pci_bus_remove_resources(struct pci_bus *bus)
{
    for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
        bus->resource[i] = nullptr;
    struct pci_bus_resource *bus_res, *tmp;
    list_for_each_entry_safe(bus_res, tmp, &bus->resources, list) {
        list_del(&bus_res->list);
        kfree(bus_res);
    }
}

static const struct pci_bus_region pci_32_bit = { 0, 0xffffffffULL };
static const struct pci_bus_region pci_64_bit = { 0, (dma_addr_t)0xffffffffffffffffULL };
static const struct pci_bus_region pci_high = { (dma_addr_t)0x100000000ULL,
                                                (dma_addr_t)0xffffffffffffffffULL };

// The part of r inside region, in CPU addresses; empty as start..start-1.
static void pci_clip_resource_to_region(struct pci_bus *bus, struct resource *res,
                                        const struct pci_bus_region *region)
{
    struct pci_bus_region r;
    // The region limits are bus addresses, so the clipping happens on the bus side and the result
    // is converted back. Only the range of res is changed, not its flags.
    pcibios_resource_to_bus(bus, &r, res);
    if (r.start < region->start)
        r.start = region->start;
    if (r.end > region->end)
        r.end = region->end;
    if (r.end < r.start)
        res->end = res->start - 1;
    else
        pcibios_bus_to_resource(bus, res, &r);
}

// Tries the windows in order and takes the first that has room. Region narrows where in each
// window the space may lie, in bus addresses. Returns 0 with res placed, or -ENOMEM when no window
// fits.
static int pci_bus_alloc_from_region(struct pci_bus *bus, struct resource *res,
                                     resource_size_t size, resource_size_t align,
                                     resource_size_t min, unsigned long type_mask,
                                     resource_size_t (*alignf)(void *, const struct resource *,
                                                               resource_size_t, resource_size_t),
                                     void *alignf_data, const struct pci_bus_region *region)
{
    // The type bits are always compared, whatever the caller passed; type_mask can only add
    // further flags that must agree.
    type_mask |= IORESOURCE_TYPE_BITS;
    struct resource *r;
    int i;
    pci_bus_for_each_resource(bus, r, i) {
        if (!r)
            continue;
        // Type bits must agree; a prefetchable window takes only
        // prefetchable requests.
        if ((res->flags ^ r->flags) & type_mask)
            continue;
        if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
            continue;

        // Clipping works on a copy, because the window itself must keep its full range: it is
        // still the parent handed to allocate_resource below.
        struct resource avail = *r;
        pci_clip_resource_to_region(bus, &avail, region);
        // A configured window's start overrides the caller's minimum for
        // that window only: the next one starts from the caller's again.
        resource_size_t min_used = avail.start ? avail.start : min;
        resource_size_t max = avail.end;
        // Skips a window that the clip has emptied or that ends below the minimum. One at
        // 0xe0000000 clipped to nothing ends at 0xdfffffff, which is below its own start.
        if (max < min_used)
            continue;

        int ret = allocate_resource(r, res, size, min_used, max, align, alignf, alignf_data);
        if (ret == 0)
            return 0;
    }
    return -ENOMEM;
}

int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size,
                           resource_size_t align, resource_size_t min, unsigned long type_mask,
                           resource_size_t (*alignf)(void *, const struct resource *,
                                                     resource_size_t, resource_size_t),
                           void *alignf_data)
{
    // Requests that can take 64-bit addresses try above 4 GiB first, leaving the low space to
    // those that cannot, and then fall back to the full range. Everything else, I/O included, must
    // fit below 4 GiB on the bus.
    if (res->flags & IORESOURCE_MEM_64) {
        int rc = pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf,
                                           alignf_data, &pci_high);
        if (rc == 0)
            return 0;
        return pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf,
                                         alignf_data, &pci_64_bit);
    }
    return pci_bus_alloc_from_region(bus, res, size, align, min, type_mask, alignf, alignf_data,
                                     &pci_32_bit);
}
EXPORT_SYMBOL(pci_bus_alloc_resource);

// ---- adding ----

int pci_bus_add_device(struct pci_dev *dev)
{
    pci_fixup_device(pci_fixup_final, dev);
    pci_create_sysfs_dev_files(dev);
    pci_proc_attach_device(dev);
    // Set before device_attach, so that matching during the attach already sees the flag.
    dev->match_driver = true;
    int retval = device_attach(&dev->dev);
    // A failed attach only warns. The function still counts as added and 0 is returned, so
    // pci_stop_bus_device will later undo the proc and sysfs entries made above.
    WARN_ON(retval < 0);
    dev->is_added = 1;
    return 0;
}
EXPORT_SYMBOL_GPL(pci_bus_add_device);

// Can be called again after a rescan: functions already added are skipped, but their subordinate
// buses are still visited, so new functions behind an old bridge are found. All functions on this
// bus are added before any bus below it.
void pci_bus_add_devices(const struct pci_bus *bus)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->is_added)
            continue;
        pci_bus_add_device(dev);
    }
    list_for_each_entry(dev, &bus->devices, bus_list) {
        if (dev->subordinate)
            pci_bus_add_devices(dev->subordinate);
    }
}
EXPORT_SYMBOL(pci_bus_add_devices);

// Walks the tree without recursion, under one read hold of pci_bus_sem. With A, bridge B leading
// to C and D, and then E on the top bus, the order is A, B, C, D, E. The callback must not remove
// devices or buses, because removal takes the same semaphore for writing.
void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *, void *), void *userdata)
{
    struct pci_dev *dev;
    struct pci_bus *bus = top;
    struct list_head *next;

    down_read(&pci_bus_sem);
    next = top->devices.next;
    for (;;) {
        if (next == &bus->devices) {
            // End of this bus: climb to the bridge that led here, then its sibling.
            if (bus == top)
                break;
            next = bus->self->bus_list.next;
            bus = bus->self->bus;
            continue;
        }
        dev = list_entry(next, struct pci_dev, bus_list);
        if (dev->subordinate) {
            // A bridge comes before the functions behind it.
            next = dev->subordinate->devices.next;
            bus = dev->subordinate;
        } else {
            next = dev->bus_list.next;
        }
        // A nonzero result ends the whole walk, not just the current bus, and is not passed on to
        // the caller.
        if (cb(dev, userdata))
            break;
    }
    up_read(&pci_bus_sem);
}
EXPORT_SYMBOL_GPL(pci_walk_bus);

// Returns its argument so that a reference can be taken inside an assignment; null passes through.
// Each reference taken is given back with pci_bus_put.
struct pci_bus *pci_bus_get(struct pci_bus *bus)
{
    if (bus)
        get_device(&bus->dev);
    return bus;
}
EXPORT_SYMBOL(pci_bus_get);

void pci_bus_put(struct pci_bus *bus)
{
    if (bus)
        put_device(&bus->dev);
}
EXPORT_SYMBOL(pci_bus_put);

// ---- removal ----

static void pci_free_resources(struct pci_dev *dev)
{
    pci_cleanup_rom(dev);
    for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
        struct resource *res = dev->resource + i;
        // A parent link marks a resource that was inserted in the resource tree; ones never
        // claimed have nothing to release.
        if (res->parent)
            release_resource(res);
    }
}

// Unbinds drivers and withdraws the proc and sysfs entries for a whole subtree, children before
// their bridge, but leaves every function on its list. pci_remove_bus_device does the unlinking
// afterwards.
void pci_stop_bus_device(struct pci_dev *dev)
{
    struct pci_bus *bus = dev->subordinate;
    if (bus) {
        struct pci_dev *child, *tmp;
        // Newest first, so that functions added after their parent go first.
        list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
            pci_stop_bus_device(child);
    }
    pci_pme_active(dev, false);
    // Clearing is_added makes a second stop skip this teardown, as it is skipped for functions
    // that were never added.
    if (dev->is_added) {
        pci_proc_detach_device(dev);
        pci_remove_sysfs_dev_files(dev);
        device_release_driver(&dev->dev);
        dev->is_added = 0;
    }
}

void pci_remove_bus(struct pci_bus *bus)
{
    pci_proc_detach_bus(bus);
    // Held for writing so that a walk under the read side never sees the list change beneath it.
    down_write(&pci_bus_sem);
    list_del(&bus->node);
    pci_bus_release_busn_res(bus);
    up_write(&pci_bus_sem);
    pcibios_remove_bus(bus);
    // Comes last because it may drop the final reference, after which bus must not be used.
    device_unregister(&bus->dev);
}
EXPORT_SYMBOL(pci_remove_bus);

// Takes a subtree apart from the bottom: children, then the bus they sat on, then the function
// itself. It unbinds no driver explicitly, so pci_stop_bus_device is meant to run first.
void pci_remove_bus_device(struct pci_dev *dev)
{
    struct pci_bus *bus = dev->subordinate;
    if (bus) {
        struct pci_dev *child, *tmp;
        list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
            pci_remove_bus_device(child);
        pci_remove_bus(bus);
        dev->subordinate = nullptr;
    }
    if (dev->dev.parent) {
        if (device_is_registered(&dev->dev))
            device_del(&dev->dev);
        // Held only around the unlink. Holding it across the recursion above would deadlock, since
        // each nested call takes it for writing too.
        down_write(&pci_bus_sem);
        list_del(&dev->bus_list);
        up_write(&pci_bus_sem);
        // Only now: the link's record goes with the last function on it.
        if (dev->bus->self)
            pcie_aspm_exit_link_state(dev);
        pci_free_resources(dev);
        // May free dev, so its resources are released before this.
        put_device(&dev->dev);
    }
}

void pci_stop_and_remove_bus_device(struct pci_dev *dev)
{
    pci_stop_bus_device(dev);
    pci_remove_bus_device(dev);
}
EXPORT_SYMBOL(pci_stop_and_remove_bus_device);

// For callers that do not hold the rescan/remove lock. One hold covers both phases, so no other
// holder gets in between stop and remove.
void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev)
{
    pci_lock_rescan_remove();
    pci_stop_and_remove_bus_device(dev);
    pci_unlock_rescan_remove();
}
EXPORT_SYMBOL_GPL(pci_stop_and_remove_bus_device_locked);

void pci_stop_root_bus(struct pci_bus *bus)
{
    if (!pci_is_root_bus(bus))
        return;
    struct pci_dev *child, *tmp;
    list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
        pci_stop_bus_device(child);
    // The host bridge's driver goes only after all functions below have been stopped, as their
    // teardown may still need configuration access.
    device_release_driver(bus->bridge);
}
EXPORT_SYMBOL_GPL(pci_stop_root_bus);

void pci_remove_root_bus(struct pci_bus *bus)
{
    if (!pci_is_root_bus(bus))
        return;
    // Fetched first, because bus may be gone once pci_remove_bus returns.
    struct pci_host_bridge *host_bridge = to_pci_host_bridge(bus->bridge);
    struct pci_dev *child, *tmp;
    list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
        pci_remove_bus_device(child);
    pci_remove_bus(bus);
    // Drops the back pointer to the removed bus before the bridge itself is unregistered.
    host_bridge->bus = nullptr;
    device_unregister(&host_bridge->dev);
}
EXPORT_SYMBOL_GPL(pci_remove_root_bus);

} // extern "C"
