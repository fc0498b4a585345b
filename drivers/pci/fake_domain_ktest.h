#pragma once
// A PCI domain of crafted configuration spaces behind our own pci_ops, for
// the suites that scan functions whose headers say what firmware or the
// silicon could get wrong. Each suite that includes this has its own copy
// of the domain; one is scanned at a time.
#include <tovra/pci.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>

namespace {

constexpr int FAKE_DOMAIN = 7;
constexpr int MAX_FNS = 16;

struct fake_fn {
    bool present;
    u8 bus;
    u8 devfn;
    u32 bar_mask[7];            // writable address bits of BARs 0-5 and the ROM
    u8 vpd_cap;                 // a VPD capability the writes below serve
    bool vpd_stuck;             // its completion flag never flips
    int vpd_addr_writes;
    int fail_read_at;           // a byte read here fails (0: none)
    u8 vpd[64];
    // A suite's model of registers with side effects, after the plain
    // read or write.
    void (*on_read)(struct fake_fn *f, int where, int size, u32 *val);
    void (*on_write)(struct fake_fn *f, int where, int size, u32 val);
    u8 cfg[4096];
};

struct fake_domain {
    struct { int domain; int node; void *companion; } sysdata;
    struct fake_fn fns[MAX_FNS];
    int nr;
};

fake_domain *fd;

inline struct fake_fn *find_fn(unsigned int bus, unsigned int devfn)
{
    for (int i = 0; i < fd->nr; i++) {
        if (fd->fns[i].present && fd->fns[i].bus == bus && fd->fns[i].devfn == devfn)
            return &fd->fns[i];
    }
    return nullptr;
}

// The BAR that covers a register, with its writable bits; -1 if none.
inline int bar_index(const struct fake_fn *f, int where)
{
    u8 type = f->cfg[PCI_HEADER_TYPE] & 0x7f;
    if (where >= PCI_BASE_ADDRESS_0 && where <= PCI_BASE_ADDRESS_5 && !(where & 3)) {
        int i = (where - PCI_BASE_ADDRESS_0) / 4;
        if (type == PCI_HEADER_TYPE_BRIDGE && i > 1)
            return -1;
        return i;
    }
    if (where == (type == PCI_HEADER_TYPE_BRIDGE ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS))
        return 6;
    return -1;
}

inline int fake_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    struct fake_fn *f = find_fn(bus->number, devfn);
    if (!f) {
        *val = size == 4 ? ~0u : (1u << (8 * size)) - 1;
        return 0;
    }
    if (f->fail_read_at && where == f->fail_read_at && size == 1)
        return PCIBIOS_DEVICE_NOT_FOUND;
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)f->cfg[where + i] << (8 * i);
    *val = v;
    if (f->on_read)
        f->on_read(f, where, size, val);
    return 0;
}

inline int fake_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    struct fake_fn *f = find_fn(bus->number, devfn);
    if (!f)
        return 0;
    int bar = size == 4 ? bar_index(f, where) : -1;
    if (bar >= 0) {
        u32 old;
        memcpy(&old, &f->cfg[where], 4);
        // Only the address bits stick; the type bits are read-only.
        val = (val & f->bar_mask[bar]) | (old & ~f->bar_mask[bar]);
    }
    for (int i = 0; i < size; i++)
        f->cfg[where + i] = (u8)(val >> (8 * i));
    // VPD: an address write with the flag clear fetches a dword and sets
    // the flag; one with the flag set stores the data and clears it.
    if (f->vpd_cap && where == f->vpd_cap + PCI_VPD_ADDR && size == 2) {
        f->vpd_addr_writes++;
        unsigned int addr = val & PCI_VPD_ADDR_MASK;
        if (f->vpd_stuck)
            return 0;
        if (val & PCI_VPD_ADDR_F) {
            if (addr + 4 <= sizeof(f->vpd))
                memcpy(&f->vpd[addr], &f->cfg[f->vpd_cap + PCI_VPD_DATA], 4);
            f->cfg[where + 1] &= 0x7f;
        } else {
            u32 data = 0;
            if (addr + 4 <= sizeof(f->vpd))
                memcpy(&data, &f->vpd[addr], 4);
            memcpy(&f->cfg[f->vpd_cap + PCI_VPD_DATA], &data, 4);
            f->cfg[where + 1] |= 0x80;
        }
    }
    if (f->on_write)
        f->on_write(f, where, size, val);
    return 0;
}

struct pci_ops fake_ops = {
    .read = fake_read,
    .write = fake_write,
};

inline void put16(u8 *p, u16 v) { memcpy(p, &v, 2); }
inline void put32(u8 *p, u32 v) { memcpy(p, &v, 4); }

inline struct fake_fn *add_fn(u8 bus, u8 slot, u8 fn, u16 vendor, u16 device, u32 class_, u8 hdr)
{
    struct fake_fn *f = &fd->fns[fd->nr++];
    f->present = true;
    f->bus = bus;
    f->devfn = (u8)PCI_DEVFN(slot, fn);
    put16(&f->cfg[PCI_VENDOR_ID], vendor);
    put16(&f->cfg[PCI_DEVICE_ID], device);
    put32(&f->cfg[PCI_CLASS_REVISION], class_ << 8);
    f->cfg[PCI_HEADER_TYPE] = hdr;
    return f;
}

// A BAR of the given size: the low type bits and the address bits that a
// sizing write of all ones leaves set.
inline void set_bar(struct fake_fn *f, int i, u32 type, u64 size, u64 addr)
{
    int where = i == 6 ? ((f->cfg[PCI_HEADER_TYPE] & 0x7f) ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS)
                       : PCI_BASE_ADDRESS_0 + 4 * i;
    u64 mask = ~(size - 1);
    f->bar_mask[i] = (u32)mask & (i == 6 ? 0xfffff801u : ((type & 1) ? ~3u : ~0xfu));
    put32(&f->cfg[where], (u32)addr | type);
    if ((type & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64) {
        f->bar_mask[i + 1] = (u32)(mask >> 32);
        put32(&f->cfg[where + 4], (u32)(addr >> 32));
    }
}

inline void set_buses(struct fake_fn *f, u8 primary, u8 secondary, u8 subordinate)
{
    f->cfg[PCI_PRIMARY_BUS] = primary;
    f->cfg[PCI_SECONDARY_BUS] = secondary;
    f->cfg[PCI_SUBORDINATE_BUS] = subordinate;
}

// A bridge's windows closed: each base above its limit.
inline void close_windows(struct fake_fn *f)
{
    f->cfg[PCI_IO_BASE] = 0xf0;
    put16(&f->cfg[PCI_MEMORY_BASE], 0xfff0);
    put16(&f->cfg[PCI_PREF_MEMORY_BASE], 0xfff0);
}

// Capabilities: the list pointer and each entry's ID and next pointer.
inline void add_cap(struct fake_fn *f, u8 at, u8 id, u8 next)
{
    put16(&f->cfg[PCI_STATUS], PCI_STATUS_CAP_LIST);
    if (!f->cfg[PCI_CAPABILITY_LIST])
        f->cfg[PCI_CAPABILITY_LIST] = at;
    f->cfg[at] = id;
    f->cfg[at + 1] = next;
}

struct resource fake_io = { .start = 0x1000, .end = 0x1fff, .name = "fake io",
                            .flags = IORESOURCE_IO };
struct resource fake_mem = { .start = 0x80000000ull, .end = 0x8fffffffull, .name = "fake mem",
                             .flags = IORESOURCE_MEM };
struct resource fake_busn = { .start = 0, .end = 0xff, .name = "fake busn",
                              .flags = IORESOURCE_BUS };

inline struct pci_bus *scan_fake_domain()
{
    LIST_HEAD(resources);
    pci_add_resource(&resources, &fake_io);
    pci_add_resource(&resources, &fake_mem);
    pci_add_resource(&resources, &fake_busn);
    fd->sysdata.domain = FAKE_DOMAIN;
    struct pci_bus *b = pci_scan_root_bus(nullptr, 0, &fake_ops, &fd->sysdata, &resources);
    if (!b)
        pci_free_resource_list(&resources);
    return b;
}

inline void remove_fake_domain(struct pci_bus *b)
{
    pci_lock_rescan_remove();
    pci_stop_root_bus(b);
    pci_remove_root_bus(b);
    pci_unlock_rescan_remove();
}

inline struct pci_dev *fake_dev(int bus, int slot, int fn)
{
    return pci_get_domain_bus_and_slot(FAKE_DOMAIN, (unsigned int)bus,
                                       (unsigned int)PCI_DEVFN(slot, fn));
}

inline bool new_domain()
{
    fd = (fake_domain *)vzalloc(sizeof(fake_domain));
    return fd != nullptr;
}

inline int count_devices(struct device *dev, void *data)
{
    ++*(int *)data;
    return 0;
}

inline int pci_device_count()
{
    int n = 0;
    bus_for_each_dev(&pci_bus_type, nullptr, &n, count_devices);
    return n;
}

} // namespace
