// The scan, bridge numbering, BAR sizing, capability walks and removal on a
// domain of crafted configuration spaces: functions whose headers say what
// firmware could get wrong, behind our own pci_ops.
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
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
    u8 cfg[4096];
};

struct fake_domain {
    struct { int domain; int node; void *companion; } sysdata;
    struct fake_fn fns[MAX_FNS];
    int nr;
};

fake_domain *fd;

struct fake_fn *find_fn(unsigned int bus, unsigned int devfn)
{
    for (int i = 0; i < fd->nr; i++) {
        if (fd->fns[i].present && fd->fns[i].bus == bus && fd->fns[i].devfn == devfn)
            return &fd->fns[i];
    }
    return nullptr;
}

// The BAR that covers a register, with its writable bits; -1 if none.
int bar_index(const struct fake_fn *f, int where)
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

int fake_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    struct fake_fn *f = find_fn(bus->number, devfn);
    if (!f) {
        *val = size == 4 ? ~0u : (1u << (8 * size)) - 1;
        return 0;
    }
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)f->cfg[where + i] << (8 * i);
    *val = v;
    return 0;
}

int fake_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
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
    return 0;
}

struct pci_ops fake_ops = {
    .read = fake_read,
    .write = fake_write,
};

void put16(u8 *p, u16 v) { memcpy(p, &v, 2); }
void put32(u8 *p, u32 v) { memcpy(p, &v, 4); }

struct fake_fn *add_fn(u8 bus, u8 slot, u8 fn, u16 vendor, u16 device, u32 class_, u8 hdr)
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
void set_bar(struct fake_fn *f, int i, u32 type, u64 size, u64 addr)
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

void set_buses(struct fake_fn *f, u8 primary, u8 secondary, u8 subordinate)
{
    f->cfg[PCI_PRIMARY_BUS] = primary;
    f->cfg[PCI_SECONDARY_BUS] = secondary;
    f->cfg[PCI_SUBORDINATE_BUS] = subordinate;
}

// Capabilities: the list pointer and each entry's ID and next pointer.
void add_cap(struct fake_fn *f, u8 at, u8 id, u8 next)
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

struct pci_bus *scan_fake_domain()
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

void remove_fake_domain(struct pci_bus *b)
{
    pci_lock_rescan_remove();
    pci_stop_root_bus(b);
    pci_remove_root_bus(b);
    pci_unlock_rescan_remove();
}

struct pci_dev *fake_dev(int bus, int slot, int fn)
{
    return pci_get_domain_bus_and_slot(FAKE_DOMAIN, (unsigned int)bus,
                                       (unsigned int)PCI_DEVFN(slot, fn));
}

bool new_domain()
{
    fd = (fake_domain *)vzalloc(sizeof(fake_domain));
    return fd != nullptr;
}

int count_devices(struct device *dev, void *data)
{
    ++*(int *)data;
    return 0;
}

int pci_device_count()
{
    int n = 0;
    bus_for_each_dev(&pci_bus_type, nullptr, &n, count_devices);
    return n;
}

} // namespace

KTEST(pci_fake, bars_are_sized_by_their_writable_bits)
{
    KASSERT(new_domain());
    struct fake_fn *f = add_fn(0, 0, 0, 0x1111, 0x2222, 0x020000, 0);
    set_bar(f, 0, PCI_BASE_ADDRESS_SPACE_IO, 0x100, 0x1100);
    set_bar(f, 1, 0, 0x1000, 0x80001000);
    set_bar(f, 2, PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH, 0x100000,
            0x180000000ull);
    // BAR 4 reads back 0 after the sizing write: absent.
    set_bar(f, 6, 0, 0x10000, 0x80100000);
    struct fake_fn *g = add_fn(0, 1, 0, 0x1111, 0x3333, 0x020000, 0);
    set_bar(g, 4, PCI_BASE_ADDRESS_MEM_TYPE_64, 0x4000, 0x80200000);

    int before = pci_device_count();
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    KEXPECT_EQ(pci_device_count(), before + 2);

    struct pci_dev *dev = fake_dev(0, 0, 0);
    KASSERT(dev);
    struct {
        int bar;
        u64 start, end;
        unsigned long flags;
    } want[] = {
        { 0, 0x1100, 0x11ff, IORESOURCE_IO | IORESOURCE_SIZEALIGN | PCI_BASE_ADDRESS_SPACE_IO },
        { 1, 0x80001000, 0x80001fff, IORESOURCE_MEM | IORESOURCE_SIZEALIGN },
        { 2, 0x180000000ull, 0x1800fffffull,
          IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_SIZEALIGN |
              PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH },
        { 3, 0, 0, 0 },
        { 4, 0, 0, 0 },
        { 6, 0x80100000, 0x8010ffff,
          IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_CACHEABLE |
              IORESOURCE_SIZEALIGN },
    };
    for (auto &w : want) {
        const struct resource *r = &dev->resource[w.bar];
        KEXPECT_EQ(r->flags, w.flags, "BAR %d", w.bar);
        if (w.flags) {
            KEXPECT_EQ(r->start, w.start, "BAR %d", w.bar);
            KEXPECT_EQ(r->end, w.end, "BAR %d", w.bar);
        }
    }
    // Sizing puts the original values back.
    u32 v;
    pci_read_config_dword(dev, PCI_BASE_ADDRESS_2 + 4, &v);
    KEXPECT_EQ(v, 1u);
    pci_dev_put(dev);

    dev = fake_dev(0, 1, 0);
    KASSERT(dev);
    KEXPECT(dev->resource[4].flags & IORESOURCE_MEM_64);
    KEXPECT_EQ(dev->resource[4].end - dev->resource[4].start, 0x3fffull);
    KEXPECT_EQ(dev->resource[5].flags, 0ul, "the upper half is not a BAR of its own");
    pci_dev_put(dev);

    remove_fake_domain(b);
    KEXPECT_EQ(pci_device_count(), before);
    KEXPECT(pci_find_bus(FAKE_DOMAIN, 0) == nullptr);
    vfree(fd);
}

KTEST(pci_fake, capability_walks_end_on_bad_lists)
{
    KASSERT(new_domain());
    // A PCI Express function (so the extended space is probed) whose lists
    // loop, point into the header, or run past the end.
    struct fake_fn *loop = add_fn(0, 0, 0, 0x1111, 0x1, 0x020000, 0);
    add_cap(loop, 0x40, PCI_CAP_ID_EXP, 0x50);
    add_cap(loop, 0x50, PCI_CAP_ID_PM, 0x40);
    put32(&loop->cfg[0x100], PCI_EXT_CAP_ID_ERR | (0x100u << 20));   // points at itself
    struct fake_fn *low = add_fn(0, 1, 0, 0x1111, 0x2, 0x020000, 0);
    add_cap(low, 0x40, PCI_CAP_ID_PM, 0x3c);                        // into the header
    low->cfg[0x3c] = PCI_CAP_ID_MSI;
    struct fake_fn *good = add_fn(0, 2, 0, 0x1111, 0x3, 0x020000, 0);
    add_cap(good, 0x40, PCI_CAP_ID_EXP, 0x61);                      // unaligned: rounded down
    add_cap(good, 0x60, PCI_CAP_ID_VNDR, 0xfc);
    add_cap(good, 0xfc, PCI_CAP_ID_MSI, 0);
    put32(&good->cfg[0x100], PCI_EXT_CAP_ID_ERR | (0xffcu << 20));
    put32(&good->cfg[0xffc], PCI_EXT_CAP_ID_ARI | (0x40u << 20));    // back into the header

    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *d_loop = fake_dev(0, 0, 0), *d_low = fake_dev(0, 1, 0),
                   *d_good = fake_dev(0, 2, 0);
    KASSERT(d_loop && d_low && d_good);

    KEXPECT_EQ(pci_find_capability(d_loop, PCI_CAP_ID_PM), 0x50);
    KEXPECT_EQ(pci_find_capability(d_loop, PCI_CAP_ID_MSI), 0, "a loop ends");
    KEXPECT_EQ(d_loop->cfg_size, PCI_CFG_SPACE_EXP_SIZE);
    KEXPECT_EQ(pci_find_ext_capability(d_loop, PCI_EXT_CAP_ID_ERR), 0x100);
    KEXPECT_EQ(pci_find_ext_capability(d_loop, PCI_EXT_CAP_ID_ARI), 0, "a loop ends");
    KEXPECT_EQ(pci_find_capability(d_low, PCI_CAP_ID_MSI), 0, "no walk into the header");
    KEXPECT_EQ(pci_find_capability(d_good, PCI_CAP_ID_VNDR), 0x60);
    KEXPECT_EQ(pci_find_capability(d_good, PCI_CAP_ID_MSI), 0xfc);
    KEXPECT_EQ(pci_bus_find_capability(b, PCI_DEVFN(2, 0), PCI_CAP_ID_MSI), 0xfc);
    KEXPECT_EQ(pci_find_ext_capability(d_good, PCI_EXT_CAP_ID_ARI), 0xffc);
    KEXPECT_EQ(pci_find_ext_capability(d_good, PCI_EXT_CAP_ID_SRIOV), 0);
    KEXPECT_EQ(d_low->cfg_size, PCI_CFG_SPACE_SIZE, "conventional: no extended space");
    pci_dev_put(d_loop);
    pci_dev_put(d_low);
    pci_dev_put(d_good);
    remove_fake_domain(b);
    vfree(fd);
}

KTEST(pci_fake, bridges_keep_sane_numbers_and_renumber_the_rest)
{
    KASSERT(new_domain());
    // 00:01.0 firmware-numbered [01-01] with a function behind it.
    struct fake_fn *kept = add_fn(0, 1, 0, 0x1111, 0x10, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(kept, 0, 1, 1);
    add_fn(1, 0, 0, 0x1111, 0x11, 0x020000, 0);
    // 00:02.0 unnumbered [00-00].
    struct fake_fn *fresh = add_fn(0, 2, 0, 0x1111, 0x20, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(fresh, 0, 0, 0);
    // 00:03.0 invalid: secondary not above its own bus.
    struct fake_fn *bad = add_fn(0, 3, 0, 0x1111, 0x30, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(bad, 0, 0, 5);
    // 00:04.0 a bridge header with a display class: its class is dropped.
    add_fn(0, 4, 0, 0x1111, 0x40, 0x030000, PCI_HEADER_TYPE_BRIDGE);
    // 00:05.x multi-function with only functions 0 and 7.
    add_fn(0, 5, 0, 0x1111, 0x50, 0x020000, PCI_HEADER_TYPE_MULTI);
    add_fn(0, 5, 7, 0x1111, 0x57, 0x020000, 0);
    // 00:06.0 single-function: its function 3 is never looked at.
    add_fn(0, 6, 0, 0x1111, 0x60, 0x020000, 0);
    add_fn(0, 6, 3, 0x1111, 0x63, 0x020000, 0);

    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    // The first renumbered bus comes after the highest firmware one.
    struct pci_dev *dev;
    dev = fake_dev(0, 1, 0);
    KASSERT(dev && dev->subordinate);
    KEXPECT_EQ(dev->subordinate->number, 1);
    KEXPECT_EQ(dev->subordinate->busn_res.end, 1ull);
    pci_dev_put(dev);
    dev = fake_dev(1, 0, 0);
    KEXPECT(dev != nullptr, "the function behind the kept bridge");
    pci_dev_put(dev);

    dev = fake_dev(0, 2, 0);
    KASSERT(dev && dev->subordinate);
    KEXPECT_EQ(dev->subordinate->number, 2);
    KEXPECT_EQ(dev->subordinate->busn_res.end, 2ull, "trimmed to what is behind it");
    KEXPECT_EQ(fresh->cfg[PCI_SECONDARY_BUS], 2);
    KEXPECT_EQ(fresh->cfg[PCI_SUBORDINATE_BUS], 2);
    pci_dev_put(dev);

    dev = fake_dev(0, 3, 0);
    KASSERT(dev && dev->subordinate);
    KEXPECT_EQ(dev->subordinate->number, 3, "renumbered after the invalid numbers were cleared");
    KEXPECT_EQ(bad->cfg[PCI_PRIMARY_BUS], 0);
    KEXPECT_EQ(bad->cfg[PCI_SECONDARY_BUS], 3);
    pci_dev_put(dev);

    dev = fake_dev(0, 4, 0);
    KASSERT(dev);
    KEXPECT_EQ(dev->class_, 0u, "class of a mismatched header");
    KEXPECT_EQ(dev->resource[0].flags, 0ul, "its BARs are not read");
    pci_dev_put(dev);

    dev = fake_dev(0, 5, 7);
    KEXPECT(dev != nullptr, "absent functions 1-6 do not stop the search");
    if (dev)
        KEXPECT(dev->multifunction);
    pci_dev_put(dev);
    dev = fake_dev(0, 6, 3);
    KEXPECT(dev == nullptr, "a single-function device has only function 0");
    pci_dev_put(dev);

    KEXPECT_EQ(pci_bus_max_busnr(b), 0xff, "the root keeps the range it was given");
    KEXPECT_EQ(b->busn_res.end, 0xffull);
    remove_fake_domain(b);
    KEXPECT(pci_find_bus(FAKE_DOMAIN, 2) == nullptr);
    vfree(fd);
}

KTEST(pci_fake, root_port_has_only_device_zero_and_retry_status_gives_up)
{
    KASSERT(new_domain());
    struct fake_fn *rp = add_fn(0, 0, 0, 0x1111, 0x70, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(rp, 0, 1, 1);
    add_cap(rp, 0x40, PCI_CAP_ID_EXP, 0);
    put16(&rp->cfg[0x40 + PCI_EXP_FLAGS], (PCI_EXP_TYPE_ROOT_PORT << 4) | 2);
    add_fn(1, 0, 0, 0x1111, 0x71, 0x020000, 0);
    add_fn(1, 1, 0, 0x1111, 0x72, 0x020000, 0);     // not reachable below a root port
    // A function that keeps answering with Configuration Request Retry Status.
    // Hidden during the scan, which would wait a minute for it.
    struct fake_fn *crs = add_fn(0, 9, 0, 0x0001, 0xffff, 0x020000, 0);
    crs->present = false;

    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    crs->present = true;
    struct pci_dev *dev = fake_dev(1, 0, 0);
    KEXPECT(dev != nullptr);
    pci_dev_put(dev);
    dev = fake_dev(1, 1, 0);
    KEXPECT(dev == nullptr, "below a root port only device 0 exists");
    pci_dev_put(dev);

    u32 l;
    KEXPECT(!pci_bus_read_dev_vendor_id(b, PCI_DEVFN(9, 0), &l, 0), "no retry with timeout 0");
    KEXPECT(!pci_bus_read_dev_vendor_id(b, PCI_DEVFN(9, 0), &l, 8), "gives up after the back-off");
    crs->cfg[PCI_VENDOR_ID] = 0x86;
    crs->cfg[PCI_VENDOR_ID + 1] = 0x80;
    KEXPECT(pci_bus_read_dev_vendor_id(b, PCI_DEVFN(9, 0), &l, 0));
    remove_fake_domain(b);
    vfree(fd);
}
