// What the PC keeps of the firmware's PCI assignments: bridge windows and
// BARs are claimed where they fit, the rest moved to 0 for the core to
// place; I/O ranges are kept off ISA aliases, and BARs mapped for users.
#include <tovra/pci.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/list.h>
#include <tovra/mm.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/spinlock.h>
#include <x86/e820.h>
#include <x86/io_apic.h>
#include <x86/pat.h>
#include <x86/pci_x86.h>
#include <x86/processor.h>

extern "C" {

// The address each device resource had before a failed claim moved it.
struct pcibios_fwaddrmap {
    struct list_head list;
    struct pci_dev *dev;
    // Indexed like dev->resource. A zero means nothing was saved for that index: entries start
    // zero-filled, and a resource that starts at 0 is never passed in for saving.
    resource_size_t fw_addr[DEVICE_COUNT_RESOURCE];
};

// A device gets an entry only once one of its claims has failed. Each entry owns a reference on
// its device, taken in pcibios_save_fw_addr and given back in pcibios_fw_addr_list_del.
LIST_HEAD(pcibios_fwaddrmappings);              // guarded by pcibios_fwaddrmap_lock
DEFINE_SPINLOCK(pcibios_fwaddrmap_lock);
bool pcibios_fw_addr_done;

// Called with pcibios_fwaddrmap_lock held.
static struct pcibios_fwaddrmap *pcibios_fwaddrmap_lookup(struct pci_dev *dev)
{
    struct pcibios_fwaddrmap *map;
    list_for_each_entry(map, &pcibios_fwaddrmappings, list)
        if (map->dev == dev)
            return map;
    return nullptr;
}

// Records where firmware had put a resource, before the caller zeroes its start. The first failure
// of a device adds an entry and later ones fill further slots of it. If memory runs out the
// address goes unrecorded, and a later lookup gives 0.
static void pcibios_save_fw_addr(struct pci_dev *dev, int idx, resource_size_t fw_addr)
{
    unsigned long flags;
    struct pcibios_fwaddrmap *map;

    if (pcibios_fw_addr_done)
        return;

    spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
    map = pcibios_fwaddrmap_lookup(dev);
    if (!map) {
        // An allocation with GFP_KERNEL may sleep, which is forbidden under a spinlock, so the
        // lock is dropped around it. The entry is filled in before it is linked, so a walker of
        // the list finds it complete.
        spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
        map = (struct pcibios_fwaddrmap *)kzalloc(sizeof(*map), GFP_KERNEL);
        if (!map)
            return;
        map->dev = pci_dev_get(dev);
        map->fw_addr[idx] = fw_addr;
        INIT_LIST_HEAD(&map->list);
        spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
        list_add_tail(&map->list, &pcibios_fwaddrmappings);
    } else {
        map->fw_addr[idx] = fw_addr;
    }
    spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
}

// Gives 0 when nothing was saved for the resource and also once the list has been dropped, so it
// is useful only until pcibios_assign_resources has finished.
resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *dev, int idx)
{
    unsigned long flags;
    struct pcibios_fwaddrmap *map;
    resource_size_t fw_addr = 0;

    if (pcibios_fw_addr_done)
        return 0;
    spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
    map = pcibios_fwaddrmap_lookup(dev);
    if (map)
        fw_addr = map->fw_addr[idx];
    spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
    return fw_addr;
}

static void __init pcibios_fw_addr_list_del(void)
{
    unsigned long flags;
    struct pcibios_fwaddrmap *entry, *next;
    LIST_HEAD(dropped);

    spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
    // Moves the whole list to a private head in one step, so the walk that drops references needs
    // no lock.
    list_splice_init(&pcibios_fwaddrmappings, &dropped);
    pcibios_fw_addr_done = true;
    spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
    // References are dropped outside the lock: the last one frees a device.
    list_for_each_entry_safe(entry, next, &dropped, list) {
        list_del(&entry->list);
        pci_dev_put(entry->dev);
        kfree(entry);
    }
}

// Both conditions must hold: the machine is one marked by can_skip_ioresource_align, and the
// bridge above the device has its ISA bit clear. A bridge with that bit set does not forward the
// aliased port ranges, so addresses there would be unreachable.
static bool skip_isa_ioresource_align(struct pci_dev *dev)
{
    if ((pci_probe & PCI_CAN_SKIP_ISA_ALIGN_PROBE) &&
        !(dev->bus->bridge_ctl & PCI_BRIDGE_CTL_ISA))
        return true;
    return false;
}

resource_size_t pcibios_align_resource(void *data, const struct resource *res,
                                       resource_size_t size, resource_size_t align)
{
    struct pci_dev *dev = (struct pci_dev *)data;
    // Only I/O ranges are ever moved, and only upwards. 0x1100 has bit 8 set and becomes (0x1100 +
    // 0x3ff) & ~0x3ff = 0x1400, while 0x10f0 and 0x1400 stay as they are.
    resource_size_t start = res->start;

    if (res->flags & IORESOURCE_IO) {
        if (skip_isa_ioresource_align(dev))
            return start;
        // Addresses with bit 8 or 9 set alias ISA ports on old boards.
        if (start & 0x300)
            start = (start + 0x3ff) & ~(resource_size_t)0x3ff;
    }
    return start;
}
EXPORT_SYMBOL(pcibios_align_resource);

// Bridge windows need no more than the bridge's own granularity here.
resource_size_t pcibios_window_alignment(struct pci_bus *bus, unsigned long type)
{
    return 1;
}

static void pcibios_allocate_bridge_resources(struct pci_dev *dev)
{
    for (int idx = PCI_BRIDGE_RESOURCES; idx < PCI_NUM_RESOURCES; idx++) {
        struct resource *r = &dev->resource[idx];
        if (!r->flags)
            continue;
        if (r->parent)
            continue;
        // Nothing may be allocated below a window we could not keep.
        if (!r->start || pci_claim_resource(dev, idx) < 0) {
            // The flags go along with the range, because a resource without flags counts as
            // absent, as in the test at the top of this loop.
            r->start = r->end = 0;
            r->flags = 0;
        }
    }
}

// Claims a bus's own windows before descending, since a child's window has to fit inside a parent
// window that is already in the resource tree. A root bus has no bridge device, so only its
// children are handled.
static void pcibios_allocate_bus_resources(struct pci_bus *bus)
{
    struct pci_bus *child;
    if (bus->self)
        pcibios_allocate_bridge_resources(bus->self);
    list_for_each_entry(child, &bus->children, node)
        pcibios_allocate_bus_resources(child);
}

// Runs twice for a device: pass 0 claims what firmware left decoding, pass 1 what it left switched
// off, so a live range wins a conflict. With I/O on and memory off in the command register, I/O
// BARs are claimed in pass 0 and memory BARs in pass 1.
static void pcibios_allocate_dev_resources(struct pci_dev *dev, int pass)
{
    u16 command;
    int idx, disabled;

    pci_read_config_word(dev, PCI_COMMAND, &command);
    for (idx = 0; idx <= PCI_IOV_RESOURCE_END; idx++) {
        struct resource *r = &dev->resource[idx];
        // ROMs are claimed separately, after the BARs, by pcibios_allocate_rom_resources.
        if (idx == PCI_ROM_RESOURCE)
            continue;
        if (r->parent || !r->start)
            continue;
        if (r->flags & IORESOURCE_IO)
            disabled = !(command & PCI_COMMAND_IO);
        else
            disabled = !(command & PCI_COMMAND_MEMORY);
        if (pass != disabled)
            continue;
        dev_dbg(&dev->dev, "BAR %d: reserving %pr (d=%d, p=%d)\n", idx, r, disabled, pass);
        if (pci_claim_resource(dev, idx) < 0) {
            // The order matters: the address is saved and the end rebased while start still holds
            // the old value. 0xe0000000-0xe0000fff becomes 0-0xfff, which keeps the size for the
            // core to place anew.
            pcibios_save_fw_addr(dev, idx, r->start);
            r->end -= r->start;
            r->start = 0;
        }
    }
    if (!pass) {
        struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
        if (r->flags & IORESOURCE_ROM_ENABLE) {
            // Left on, a ROM could shadow a BAR the core moves.
            u32 reg;
            dev_dbg(&dev->dev, "disabling ROM %pR\n", r);
            r->flags &= ~IORESOURCE_ROM_ENABLE;
            pci_read_config_dword(dev, dev->rom_base_reg, &reg);
            pci_write_config_dword(dev, dev->rom_base_reg, reg & ~PCI_ROM_ADDRESS_ENABLE);
        }
    }
}

static void pcibios_allocate_resources(struct pci_bus *bus, int pass)
{
    struct pci_dev *dev;
    struct pci_bus *child;

    list_for_each_entry(dev, &bus->devices, bus_list) {
        pcibios_allocate_dev_resources(dev, pass);
        child = dev->subordinate;
        if (child)
            pcibios_allocate_resources(child, pass);
    }
}

// A ROM that cannot be claimed is rebased to 0 like a BAR, but its firmware address is not
// recorded.
static void pcibios_allocate_dev_rom_resource(struct pci_dev *dev)
{
    struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
    if (!r->flags || !r->start || r->parent)
        return;
    if (pci_claim_resource(dev, PCI_ROM_RESOURCE) < 0) {
        r->end -= r->start;
        r->start = 0;
    }
}

static void pcibios_allocate_rom_resources(struct pci_bus *bus)
{
    struct pci_dev *dev;
    struct pci_bus *child;

    list_for_each_entry(dev, &bus->devices, bus_list) {
        pcibios_allocate_dev_rom_resource(dev);
        child = dev->subordinate;
        if (child)
            pcibios_allocate_rom_resources(child);
    }
}

// Claims ROMs where firmware put them, unless PCI_ASSIGN_ROMS is set, then has the core place what
// is still unassigned. The saved addresses go last, so that they can be looked up during the
// assignment.
static int __init pcibios_assign_resources(void)
{
    struct pci_bus *bus;

    if (!(pci_probe & PCI_ASSIGN_ROMS))
        list_for_each_entry(bus, &pci_root_buses, node)
            pcibios_allocate_rom_resources(bus);

    pci_assign_unassigned_resources();
    pcibios_fw_addr_list_del();
    return 0;
}
// After the PCI scan and the survey, before drivers probe.
fs_initcall(pcibios_assign_resources);

// The survey for a single bus and what lies below it. ROMs are claimed here as well, because the
// boot-time step that does it for the root buses runs only once.
void pcibios_resource_survey_bus(struct pci_bus *bus)
{
    dev_dbg(&bus->dev, "Allocating resources\n");
    pcibios_allocate_bus_resources(bus);
    pcibios_allocate_resources(bus, 0);
    pcibios_allocate_resources(bus, 1);
    if (!(pci_probe & PCI_ASSIGN_ROMS))
        pcibios_allocate_rom_resources(bus);
}

void __init pcibios_resource_survey(void)
{
    struct pci_bus *bus;

    pr_debug("PCI: Allocating resources\n");
    list_for_each_entry(bus, &pci_root_buses, node)
        pcibios_allocate_bus_resources(bus);
    // Pass 0 finishes on all root buses before pass 1 starts, so a disabled BAR under one root
    // cannot take a range that an enabled BAR under another is using.
    list_for_each_entry(bus, &pci_root_buses, node)
        pcibios_allocate_resources(bus, 0);
    list_for_each_entry(bus, &pci_root_buses, node)
        pcibios_allocate_resources(bus, 1);

    e820_reserve_resources_late();
    // Inserted only now so that a BAR overlapping an IO-APIC is seen as
    // a conflict rather than hidden below it.
    ioapic_insert_resources();
}

static const struct vm_operations_struct pci_mmap_ops = {
    .access = generic_access_phys,
};

// Maps device memory into a process. vm_pgoff must already hold the physical page frame number, as
// it goes to remap_pfn_range unchanged. Port space is refused because x86 reaches it with special
// instructions, not with loads and stores.
int pci_mmap_page_range(struct pci_dev *dev, struct vm_area_struct *vma,
                        enum pci_mmap_state mmap_state, int write_combine)
{
    unsigned long prot;

    if (mmap_state == pci_mmap_io)
        return -EINVAL;

    prot = pgprot_val(vma->vm_page_prot);
    // Write combining is selected through a PAT memory type. Without PAT the call fails, so the
    // caller learns of it instead of getting a slower uncached mapping.
    if (!pat_enabled && write_combine)
        return -EINVAL;
    if (pat_enabled && write_combine)
        prot |= _PAGE_CACHE_WC;
    else if (pat_enabled || boot_cpu_data.x86 > 3)
        prot |= _PAGE_CACHE_UC_MINUS;

    vma->vm_flags |= VM_IO;
    vma->vm_page_prot = __pgprot(prot);
    if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start,
                        vma->vm_page_prot))
        return -EAGAIN;
    vma->vm_ops = &pci_mmap_ops;
    return 0;
}

} // extern "C"
