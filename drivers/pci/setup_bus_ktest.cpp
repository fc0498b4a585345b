// Window sizing and assignment over crafted bus trees: functions whose
// configuration space is a byte array, root windows that are private
// resource roots, and the real sweeps, allocator and BAR writes on top.
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/errno.h>
#include <tovra/kernel.h>
#include <tovra/string.h>
#include <x86/pci_x86.h>
#include "setup.h"

namespace {

// Builds small PCI trees in memory and runs the kernel's own claiming, sizing and assignment code
// on them. make_tree comes first, since it sets the global tree that the configuration operations,
// add_fn and add_bridge work on; bridges and functions with unset BARs follow, then the sweep.
// Configuration accesses land in a byte array per function, and address ranges go into windows
// private to the tree, so a test can compare resources with registers afterwards. teardown comes
// last, as it clears the global.
constexpr resource_size_t MiB = 1 << 20;
// Bridges count too: add_bridge takes its device from the same array through add_fn, so a tree
// with two bridges leaves room for six other functions.
constexpr int max_fns = 8;
constexpr int max_buses = 4;

// One crafted tree; the configuration space of its functions lives here.
struct fake_tree {
    struct pci_host_bridge host;
    struct pci_sysdata sd;
    struct pci_bus buses[max_buses];
    int nbuses;
    struct pci_dev fns[max_fns];
    char names[max_fns][16];
    u8 cfg[max_fns][256];
    // Command register seen by the last write to each BAR register.
    u16 cmd_at_bar_write[max_fns][6];
    int nfns;
    struct resource io_win, mem_win, pref_win;
};

// Set by make_tree and cleared by teardown, so one tree is live at a time, and a configuration
// access outside that span would go through a null pointer.
struct fake_tree *tree;     // the one the configuration operations reach

// Finds the function by bus pointer and devfn, not by bus number. The index it returns is the same
// in fns, names and cfg; -1 stands for an empty slot.
int fn_index(struct pci_bus *bus, unsigned int devfn)
{
    for (int i = 0; i < tree->nfns; i++)
        if (tree->fns[i].bus == bus && tree->fns[i].devfn == devfn)
            return i;
    return -1;
}

int fake_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    int i = fn_index(bus, devfn);
    // Real hardware answers all ones for an absent function, so the value is set even on the
    // failing path. The 256-byte limit keeps a read inside the function's cfg row.
    if (i < 0 || where + size > 256) {
        *val = 0xffffffff;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    u32 v = 0;
    for (int b = 0; b < size; b++)
        v |= (u32)tree->cfg[i][where + b] << (8 * b);
    *val = v;
    return 0;
}

int fake_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    int i = fn_index(bus, devfn);
    if (i < 0 || where + size > 256)
        return PCIBIOS_DEVICE_NOT_FOUND;
    // The command register is noted before the new value is stored. On a bridge, offsets 0x18 to
    // 0x24 hold bus numbers and windows rather than BARs, so entries 2 to 5 of its row say nothing
    // about BARs.
    if (where >= PCI_BASE_ADDRESS_0 && where <= PCI_BASE_ADDRESS_5)
        tree->cmd_at_bar_write[i][(where - PCI_BASE_ADDRESS_0) / 4] =
            (u16)(tree->cfg[i][PCI_COMMAND] | tree->cfg[i][PCI_COMMAND + 1] << 8);
    // There are no read-only bits: a byte is stored as given and reads back the same. Writing all
    // ones to a BAR would therefore not reveal its size, so sizes come from set_bar.
    for (int b = 0; b < size; b++)
        tree->cfg[i][where + b] = (u8)(val >> (8 * b));
    return 0;
}

struct pci_ops fake_ops = { .read = fake_read, .write = fake_write };

u32 cfg32(const struct pci_dev *dev, int where)
{
    u32 v;
    pci_read_config_dword(dev, where, &v);
    return v;
}

u16 cfg16(const struct pci_dev *dev, int where)
{
    u16 v;
    pci_read_config_word(dev, where, &v);
    return v;
}

void init_bus(struct pci_bus *b, int number)
{
    memset(b, 0, sizeof(*b));
    INIT_LIST_HEAD(&b->node);
    INIT_LIST_HEAD(&b->children);
    INIT_LIST_HEAD(&b->devices);
    INIT_LIST_HEAD(&b->slots);
    INIT_LIST_HEAD(&b->resources);
    b->number = (unsigned char)number;
    b->busn_res.start = b->busn_res.end = number;
    b->busn_res.flags = IORESOURCE_BUS;
    b->ops = &fake_ops;
    b->sysdata = &tree->sd;
    snprintf(b->name, sizeof(b->name), "fake bus %02x", number);
    b->dev.init_name = b->name;
}

struct resource make_window(const char *name, resource_size_t start, resource_size_t size,
                            unsigned long flags)
{
    struct resource r = {};
    r.name = name;
    r.start = start;
    r.end = start + size - 1;
    r.flags = flags;
    return r;
}

// A root bus 0 with an I/O window, a 16 MiB memory window below 4 GiB and a
// 1 GiB 64-bit prefetchable window at 4 GiB.
struct pci_bus *make_tree(struct fake_tree *t)
{
    memset(t, 0, sizeof(*t));
    tree = t;
    INIT_LIST_HEAD(&t->host.windows);
    t->io_win = make_window("fake io", 0x8000, 0x8000, IORESOURCE_IO);
    t->mem_win = make_window("fake mem", 0xd0000000, 16 * MiB, IORESOURCE_MEM);
    t->pref_win = make_window("fake pref", 0x100000000ULL, 1024 * MiB,
                              IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64);
    struct pci_bus *root = &t->buses[t->nbuses++];
    init_bus(root, 0);
    root->bridge = &t->host.dev;
    t->host.bus = root;
    // Slots 0, 1 and 2 hold I/O, memory and prefetchable memory, the same order as the windows of
    // a PCI-to-PCI bridge. They point into the tree, so a test may still narrow or move a window
    // after this call.
    root->resource[0] = &t->io_win;
    root->resource[1] = &t->mem_win;
    root->resource[2] = &t->pref_win;
    return root;
}

struct pci_dev *add_fn(struct pci_bus *bus, unsigned int devfn, u32 class_code)
{
    int i = tree->nfns++;
    struct pci_dev *dev = &tree->fns[i];
    dev->bus = bus;
    dev->devfn = devfn;
    // The IDs and the class go into struct pci_dev alone; their configuration bytes stay 0, so
    // code that reads them from the registers would see 0.
    dev->vendor = 0x1b36;
    dev->device = 0x0005;
    dev->class_ = class_code;
    dev->rom_base_reg = PCI_ROM_ADDRESS;
    snprintf(tree->names[i], sizeof(tree->names[i]), "f%02x:%02x.%d", bus->number,
             PCI_SLOT(devfn), PCI_FUNC(devfn));
    dev->dev.init_name = tree->names[i];
    // Decoding on, so that turning it off around a BAR write shows.
    tree->cfg[i][PCI_COMMAND] = PCI_COMMAND_MEMORY | PCI_COMMAND_IO;
    list_add_tail(&dev->bus_list, &bus->devices);
    return dev;
}

// An unassigned BAR as the scan leaves it: start 0, its size, unset.
void set_bar(struct pci_dev *dev, int bar, resource_size_t size, unsigned long flags)
{
    struct resource *r = &dev->resource[bar];
    r->name = dev->dev.init_name;
    r->start = 0;
    r->end = size - 1;
    // Size alignment makes an 8 MiB BAR start at a multiple of 8 MiB. IORESOURCE_UNSET marks the
    // start of 0 as no address, and pci_update_resource clears it once the register is written.
    r->flags = flags | IORESOURCE_SIZEALIGN | IORESOURCE_UNSET;
}

constexpr unsigned long MEM32 = IORESOURCE_MEM;
// The two PCI_BASE_ADDRESS bits, 0x4 and 0x8, are kept in the flags because pci_update_resource
// copies the low bits into the register, which then ends in 0xc.
constexpr unsigned long PREF64 = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64 |
                                 PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH;

// A PCI-to-PCI bridge with I/O and 64-bit prefetchable windows.
struct pci_bus *add_bridge(struct pci_bus *parent, unsigned int devfn, u16 vendor = 0x1b36,
                           u16 device = 0x0001)
{
    struct pci_dev *br = add_fn(parent, devfn, PCI_CLASS_BRIDGE_PCI << 8);
    int i = (int)(br - tree->fns);
    br->vendor = vendor;
    br->device = device;
    br->hdr_type = PCI_HEADER_TYPE_BRIDGE;
    // The low nibble of 1 announces 32-bit I/O and 64-bit prefetchable addressing. Here these are
    // ordinary bytes, so programming a window overwrites them, and the tests expect closed windows
    // to read 0x00f0 and 0x0000fff0.
    tree->cfg[i][PCI_IO_BASE] = 0x01;
    tree->cfg[i][PCI_PREF_MEMORY_BASE] = 0x01;
    tree->cfg[i][PCI_PREF_MEMORY_LIMIT] = 0x01;
    struct pci_bus *child = &tree->buses[tree->nbuses];
    init_bus(child, tree->nbuses);
    tree->nbuses++;
    child->parent = parent;
    child->self = br;
    child->primary = parent->number;
    for (int w = 0; w < PCI_BRIDGE_RESOURCE_NUM; w++) {
        // The bus slots point at the bridge's own resources, so the window a child allocates from
        // and the one programmed into the bridge are the same object.
        child->resource[w] = &br->resource[PCI_BRIDGE_RESOURCES + w];
        child->resource[w]->name = br->dev.init_name;
    }
    br->subordinate = child;
    list_add_tail(&child->node, &parent->children);
    return child;
}

void teardown(struct fake_tree *t)
{
    // This detaches what the test put under the three windows. Clearing the global follows, so
    // registers must be compared before teardown is called.
    release_child_resources(&t->io_win);
    release_child_resources(&t->mem_win);
    release_child_resources(&t->pref_win);
    tree = nullptr;
}

// A resource without a parent has no place in a tree and fails here whatever its range. The check
// does not say that win is the parent: a BAR two bridges down passes for the root window too.
bool inside(const struct resource *r, const struct resource *win)
{
    return r->parent && r->start >= win->start && r->end <= win->end;
}

// Whether siblings under `root`, at every level, overlap nowhere.
bool no_overlaps(const struct resource *root)
{
    // Comparing neighbours is enough: when each range ends before the next one starts, no two
    // siblings can meet. A child must also lie within its parent, and the recursion applies both
    // rules one level down.
    for (const struct resource *p = root->child; p; p = p->sibling) {
        if (p->sibling && p->end >= p->sibling->start)
            return false;
        if (p->start < root->start || p->end > root->end)
            return false;
        if (!no_overlaps(p))
            return false;
    }
    return true;
}

struct realloc_guard {
    // The initializer runs before the constructor body, so it captures the old mode, which the
    // destructor puts back when the test or loop pass leaves its scope.
    int saved = pci_realloc_enable;
    explicit realloc_guard(int mode) { pci_realloc_enable = mode; }
    ~realloc_guard() { pci_realloc_enable = saved; }
};

} // namespace

KTEST(pci_setup_bus, small_bars_fill_the_gap_below_a_large_one)
{
    static struct fake_tree t;
    struct pci_bus *root = make_tree(&t);
    // Exactly 6 MiB, starting 2 MiB past a 4 MiB boundary: only a window
    // aligned to 2 MiB (not 4) with the small BARs first fits.
    t.mem_win.start = 0xd0200000;
    t.mem_win.end = 0xd07fffff;
    struct pci_bus *b1 = add_bridge(root, PCI_DEVFN(1, 0));
    struct pci_dev *a = add_fn(b1, PCI_DEVFN(0, 0), 0xff0000);
    set_bar(a, 0, 1 * MiB, MEM32);
    set_bar(a, 1, 1 * MiB, MEM32);
    struct pci_dev *b = add_fn(b1, PCI_DEVFN(1, 0), 0xff0000);
    set_bar(b, 0, 4 * MiB, MEM32);

    pci_assign_unassigned_root_bus_resources(root);

    struct pci_dev *br = b1->self;
    struct resource *win = &br->resource[PCI_BRIDGE_RESOURCES + 1];
    KEXPECT(inside(win, &t.mem_win), "%pR", win);
    KEXPECT_EQ(resource_size(win), 6 * MiB);
    // For these sums calculate_mem_align yields 2 MiB: order 0 sets 1 MiB and a sum of 2, order 1
    // changes nothing, and at order 2 the 2 + 1 MiB stay below 4, so half of 4 is taken. The small
    // BARs then fill 0xd0200000 to 0xd03fffff and the large one starts at 0xd0400000.
    KEXPECT_EQ(win->start % (2 * MiB), 0);
    KEXPECT(inside(&b->resource[0], win));
    KEXPECT_EQ(b->resource[0].start % (4 * MiB), 0);
    for (int i = 0; i < 2; i++) {
        KEXPECT(inside(&a->resource[i], win), "BAR %d %pR", i, &a->resource[i]);
        KEXPECT(a->resource[i].end < b->resource[0].start);
        KEXPECT_EQ(cfg32(a, PCI_BASE_ADDRESS_0 + 4 * i), (u32)a->resource[i].start);
        KEXPECT_EQ(a->resource[i].flags & IORESOURCE_UNSET, 0);
    }
    KEXPECT_EQ(cfg32(b, PCI_BASE_ADDRESS_0), (u32)b->resource[0].start);
    // The bridge decodes exactly its window; nothing else is open.
    KEXPECT_EQ(cfg32(br, PCI_MEMORY_BASE),
               ((win->start >> 16) & 0xfff0) | (win->end & 0xfff00000));
    // A window is closed when its base lies above its limit: 0x00f0 is I/O base 0xf000 with limit
    // 0x0fff, and 0x0000fff0 below is memory base 0xfff00000 with limit 0x000fffff.
    KEXPECT_EQ(cfg16(br, PCI_IO_BASE), 0x00f0);
    KEXPECT_EQ(cfg32(br, PCI_PREF_MEMORY_BASE), 0x0000fff0);
    KEXPECT(no_overlaps(&t.mem_win));
    teardown(&t);
}

KTEST(pci_setup_bus, prefetchable_64bit_bar_goes_above_4g)
{
    static struct fake_tree t;
    struct pci_bus *root = make_tree(&t);
    struct pci_bus *b1 = add_bridge(root, PCI_DEVFN(2, 0));
    struct pci_bus *b2 = add_bridge(b1, PCI_DEVFN(0, 0));
    struct pci_dev *d = add_fn(b2, PCI_DEVFN(0, 0), 0xff0000);
    // A 64-bit BAR takes two registers: the one after it holds the upper half, so the next free
    // BAR is number 2.
    set_bar(d, 0, 8 * MiB, PREF64);
    set_bar(d, 2, 64 * 1024, MEM32);
    int di = (int)(d - t.fns);

    pci_assign_unassigned_root_bus_resources(root);

    struct resource *bar = &d->resource[0];
    KASSERT(bar->parent, "%pR", bar);
    KEXPECT(bar->start >= 0x100000000ULL, "%pR", bar);
    KEXPECT_EQ(bar->start % (8 * MiB), 0);
    KEXPECT_EQ(cfg32(d, PCI_BASE_ADDRESS_0), (u32)bar->start | 0xc);
    // pref_win runs from 0x100000000 to 0x13fffffff, so the upper half is 1 wherever the BAR lands
    // in it.
    KEXPECT_EQ(cfg32(d, PCI_BASE_ADDRESS_1), (u32)(bar->start >> 32));
    // Both halves of the 64-bit address were written with memory decoding
    // off, then it came back on.
    KEXPECT_EQ(t.cmd_at_bar_write[di][0] & PCI_COMMAND_MEMORY, 0);
    // An entry that was not written would be 0 too; the nonzero register values checked above are
    // what prove that both writes took place.
    KEXPECT_EQ(t.cmd_at_bar_write[di][1] & PCI_COMMAND_MEMORY, 0);
    KEXPECT(cfg16(d, PCI_COMMAND) & PCI_COMMAND_MEMORY);
    KEXPECT(d->resource[2].start < 0x100000000ULL && d->resource[2].parent);
    // Both bridges on the way have a 64-bit prefetchable window around it.
    struct pci_bus *path[] = { b1, b2 };
    for (struct pci_bus *b : path) {
        struct pci_dev *br = b->self;
        struct resource *pw = &br->resource[PCI_BRIDGE_RESOURCES + 2];
        KEXPECT(pw->parent && pw->start <= bar->start && pw->end >= bar->end, "%pR", pw);
        KEXPECT(pw->flags & IORESOURCE_MEM_64);
        KEXPECT_EQ(cfg32(br, PCI_PREF_BASE_UPPER32), (u32)(pw->start >> 32));
        KEXPECT_EQ(cfg32(br, PCI_PREF_LIMIT_UPPER32), (u32)(pw->end >> 32));
        KEXPECT_EQ(cfg32(br, PCI_PREF_MEMORY_BASE),
                   (u32)(((pw->start >> 16) & 0xfff0) | (pw->end & 0xfff00000)));
    }
    KEXPECT(no_overlaps(&t.pref_win));
    KEXPECT(no_overlaps(&t.mem_win));
    teardown(&t);
}

KTEST(pci_setup_bus, bridge_without_prefetchable_window_takes_pref_bar_in_plain_window)
{
    static struct fake_tree t;
    struct pci_bus *root = make_tree(&t);
    // This bridge model never gets a prefetchable window.
    struct pci_bus *b1 = add_bridge(root, PCI_DEVFN(3, 0), PCI_VENDOR_ID_DEC,
                                    PCI_DEVICE_ID_DEC_BRIDGE);
    struct pci_dev *d = add_fn(b1, PCI_DEVFN(0, 0), 0xff0000);
    set_bar(d, 0, 2 * MiB, PREF64);

    pci_assign_unassigned_root_bus_resources(root);

    struct pci_dev *br = b1->self;
    // Flags of 0 mean the bridge has no such window, so the BAR has to fall back:
    // __pci_assign_resource drops the prefetch condition on its second try, which lets the plain
    // memory window serve.
    KEXPECT_EQ(br->resource[PCI_BRIDGE_RESOURCES + 2].flags, 0);
    KEXPECT(!br->resource[PCI_BRIDGE_RESOURCES + 2].parent);
    struct resource *win = &br->resource[PCI_BRIDGE_RESOURCES + 1];
    KEXPECT(inside(&d->resource[0], win), "%pR in %pR", &d->resource[0], win);
    KEXPECT(inside(win, &t.mem_win), "%pR", win);
    KEXPECT_EQ(cfg32(br, PCI_PREF_MEMORY_BASE), 0x0000fff0);
    teardown(&t);
}

KTEST(pci_setup_bus, bar_that_does_not_fit_is_reported_and_left_unassigned)
{
    static struct fake_tree t;
    struct pci_bus *root = make_tree(&t);
    struct pci_bus *b1 = add_bridge(root, PCI_DEVFN(4, 0));
    struct pci_dev *big = add_fn(b1, PCI_DEVFN(0, 0), 0xff0000);
    set_bar(big, 0, 32 * MiB, MEM32);           // the root window has 16
    struct pci_bus *b2 = add_bridge(root, PCI_DEVFN(5, 0));
    struct pci_dev *small = add_fn(b2, PCI_DEVFN(0, 0), 0xff0000);
    set_bar(small, 0, 1 * MiB, MEM32);
    set_bar(small, 1, 0x100, IORESOURCE_IO);
    realloc_guard g(PCI_REALLOC_UNDEFINED);

    ktest_console_capture cap;
    pci_assign_unassigned_root_bus_resources(root);
    const char *log = cap.finish();

    KEXPECT(strstr(log, "can't assign mem (size 0x2000000)"), "%s", log);
    KEXPECT(strstr(log, "Some PCI device resources are unassigned, try booting with pci=realloc"));
    KEXPECT(!big->resource[0].parent);
    KEXPECT(!b1->self->resource[PCI_BRIDGE_RESOURCES + 1].parent);
    // The BAR register was never written with a made-up address.
    KEXPECT_EQ(cfg32(big, PCI_BASE_ADDRESS_0), 0);
    // One failure does not stop the rest: behind the second bridge both the memory and the I/O BAR
    // still get their places.
    KEXPECT(inside(&small->resource[0], &t.mem_win));
    KEXPECT(inside(&small->resource[1], &t.io_win));
    KEXPECT(inside(&b2->self->resource[PCI_BRIDGE_RESOURCES + 1], &t.mem_win));
    KEXPECT(no_overlaps(&t.mem_win));
    KEXPECT(no_overlaps(&t.io_win));
    teardown(&t);
}

KTEST(pci_setup_bus, realloc_resizes_a_firmware_window_that_is_too_small)
{
    struct {
        int mode;
        bool placed;
    } modes[] = {
        { PCI_REALLOC_UNDEFINED, false },
        { PCI_REALLOC_USER_ENABLED, true },
    };
    for (const auto &m : modes) {
        // Being static, this is one object for both passes. make_tree wipes it, so teardown must
        // have released the previous pass's resources by then.
        static struct fake_tree t;
        struct pci_bus *root = make_tree(&t);
        struct pci_bus *b1 = add_bridge(root, PCI_DEVFN(6, 0));
        struct pci_dev *br = b1->self;
        // Firmware gave the bridge 1 MiB, all of it to the first function.
        struct resource *win = &br->resource[PCI_BRIDGE_RESOURCES + 1];
        win->start = 0xd0000000;
        win->end = 0xd00fffff;
        win->flags = IORESOURCE_MEM;
        // Claims go from the top down: the window must be in the root window's tree before the BAR
        // is requested inside it.
        KASSERT(!request_resource(&t.mem_win, win));
        struct pci_dev *a = add_fn(b1, PCI_DEVFN(0, 0), 0xff0000);
        set_bar(a, 0, 1 * MiB, MEM32);
        a->resource[0].start = 0xd0000000;
        a->resource[0].end = 0xd00fffff;
        a->resource[0].flags &= ~IORESOURCE_UNSET;
        KASSERT(!request_resource(win, &a->resource[0]));
        struct pci_dev *late = add_fn(b1, PCI_DEVFN(1, 0), 0xff0000);
        set_bar(late, 0, 2 * MiB, MEM32);
        realloc_guard g(m.mode);

        pci_assign_unassigned_root_bus_resources(root);

        // Without reallocation the 1 MiB window is full, so the 2 MiB BAR gets no parent. With it,
        // the window grows to hold 1 + 2 MiB; the first BAR may move on the way, so its address is
        // not compared.
        KEXPECT_EQ(!!late->resource[0].parent, m.placed, "mode %d", m.mode);
        KEXPECT(inside(&a->resource[0], &t.mem_win), "mode %d", m.mode);
        if (m.placed) {
            KEXPECT(inside(win, &t.mem_win), "%pR", win);
            KEXPECT(resource_size(win) >= 3 * MiB, "%pR", win);
            KEXPECT(inside(&late->resource[0], win));
            KEXPECT(inside(&a->resource[0], win));
            KEXPECT_EQ(cfg32(late, PCI_BASE_ADDRESS_0), (u32)late->resource[0].start);
            // One register carries both ends, base in the low half and limit in the high half: a
            // window from 0xd0000000 to 0xd02fffff would read 0xd020d000.
            KEXPECT_EQ(cfg32(br, PCI_MEMORY_BASE),
                       ((win->start >> 16) & 0xfff0) | (win->end & 0xfff00000));
        }
        KEXPECT(no_overlaps(&t.mem_win));
        teardown(&t);
    }
}

KTEST(pci_setup_bus, io_bars_avoid_isa_aliases)
{
    static struct fake_tree t;
    struct pci_bus *root = make_tree(&t);
    struct pci_dev *d = add_fn(root, PCI_DEVFN(7, 0), 0xff0000);
    // Old ISA cards decode 10 address bits, so I/O starts must have bits 8 and 9 clear. 0x2900 has
    // bit 8 set and moves up to the next 1 KiB multiple, 0x2c00; 0x2800 has neither and stays. The
    // memory address has bit 8 set as well, yet is left alone.
    struct {
        resource_size_t start;
        unsigned long flags;
        resource_size_t want;
    } cases[] = {
        { 0x2900, IORESOURCE_IO, 0x2c00 },
        { 0x2800, IORESOURCE_IO, 0x2800 },
        { 0x2c00, IORESOURCE_IO, 0x2c00 },
        { 0x2100, IORESOURCE_IO, 0x2400 },
        { 0xd0000100, IORESOURCE_MEM, 0xd0000100 },
    };
    for (const auto &c : cases) {
        struct resource r = {};
        r.start = c.start;
        r.end = c.start + 0xff;
        r.flags = c.flags;
        KEXPECT_EQ(pcibios_align_resource(d, &r, 0x100, 0x100), c.want, "%#llx",
                   (unsigned long long)c.start);
    }
    teardown(&t);
}

KTEST(pci_setup_bus, rom_image_chain_size)
{
    static struct fake_tree t;
    make_tree(&t);
    struct pci_dev *d = add_fn(&t.buses[0], PCI_DEVFN(8, 0), 0xff0000);
    static u8 rom[128 * 1024];
    // An image of `len` 512-byte units at `at`, its data structure at 0x1c.
    auto image = [](size_t at, u16 units, bool last) {
        u8 *p = rom + at;
        p[0] = 0x55;
        p[1] = 0xaa;
        // This little-endian offset leads to the PCIR structure, where bytes 16 and 17 hold the
        // length and bit 7 of byte 21 marks the last image. A length of 64 units makes 32768
        // bytes.
        p[0x18] = 0x1c;
        p[0x19] = 0;
        memcpy(p + 0x1c, "PCIR", 4);
        p[0x1c + 16] = (u8)units;
        p[0x1c + 17] = (u8)(units >> 8);
        p[0x1c + 21] = last ? 0x80 : 0;
    };
    struct {
        const char *what;
        void (*setup)();
        size_t want;
    } cases[] = {
        { "two images of 32 KiB", [] {}, 65536 },
        { "bad signature", [] { rom[0] = 0; }, 0 },
        { "second image bad", [] { rom[32768 + 1] = 0; }, 32768 },
        // A chain longer than the BAR ends at the BAR.
        { "length past the BAR", [] { rom[32768 + 0x1c + 17] = 0xff; }, sizeof(rom) },
        // A zero length that is not the last image would never move on.
        { "zero length", [] { rom[0x1c + 16] = 0; }, 0 },
    };
    // Each case starts from the intact chain of two images and changes at most one byte. With 0xff
    // in the high length byte, the second image claims 0xff40 units or 33456128 bytes, far beyond
    // the 131072 of rom, so the size is cut there.
    for (const auto &c : cases) {
        memset(rom, 0, sizeof(rom));
        image(0, 64, false);
        image(32768, 64, true);
        c.setup();
        KEXPECT_EQ(pci_get_rom_size(d, (void __iomem *)rom, sizeof(rom)), c.want, "%s", c.what);
    }
    teardown(&t);
}

KTEST(pci_setup_bus, hotplug_bridge_gets_its_extra_space_as_optional_sizes)
{
    // An empty hot-plug bridge, and one with a 1 MiB BAR behind it: the
    // extras (4 KiB of I/O granularity, 2 MiB of memory) come on top.
    static struct fake_tree t;
    struct pci_bus *root = make_tree(&t);
    struct pci_bus *empty = add_bridge(root, PCI_DEVFN(9, 0));
    empty->self->is_hotplug_bridge = 1;
    struct pci_bus *used = add_bridge(root, PCI_DEVFN(10, 0));
    used->self->is_hotplug_bridge = 1;
    struct pci_dev *d = add_fn(used, PCI_DEVFN(0, 0), 0xff0000);
    set_bar(d, 0, 1 * MiB, MEM32);
    realloc_guard g(PCI_REALLOC_UNDEFINED);

    pci_assign_unassigned_root_bus_resources(root);

    struct resource *eio = &empty->self->resource[PCI_BRIDGE_RESOURCES + 0];
    struct resource *emem = &empty->self->resource[PCI_BRIDGE_RESOURCES + 1];
    KEXPECT(inside(eio, &t.io_win), "%pR", eio);
    KEXPECT_EQ(resource_size(eio), 0x1000);
    KEXPECT(inside(emem, &t.mem_win), "%pR", emem);
    KEXPECT_EQ(resource_size(emem), 2 * MiB);
    struct resource *umem = &used->self->resource[PCI_BRIDGE_RESOURCES + 1];
    KEXPECT(inside(umem, &t.mem_win), "%pR", umem);
    // The extra 2 MiB is added to the 1 MiB BAR. Taking the larger of the two instead would give 2
    // MiB and leave 1 MiB for devices plugged in later.
    KEXPECT_EQ(resource_size(umem), 3 * MiB);
    KEXPECT(inside(&d->resource[0], umem));
    KEXPECT(no_overlaps(&t.mem_win));
    KEXPECT(no_overlaps(&t.io_win));
    teardown(&t);
}

KTEST(pci_setup_bus, colliding_firmware_bar_is_moved_and_placed_elsewhere)
{
    static struct fake_tree t;
    struct pci_bus *root = make_tree(&t);
    // Firmware put both BARs at the same address; the survey keeps the first.
    struct pci_dev *a = add_fn(root, PCI_DEVFN(11, 0), 0xff0000);
    struct pci_dev *b = add_fn(root, PCI_DEVFN(12, 0), 0xff0000);
    struct pci_dev *both[] = { a, b };
    for (struct pci_dev *d : both) {
        set_bar(d, 0, 1 * MiB, MEM32);
        d->resource[0].start = 0xd0400000;
        d->resource[0].end = 0xd04fffff;
        d->resource[0].flags &= ~IORESOURCE_UNSET;
        pci_write_config_dword(d, PCI_BASE_ADDRESS_0, 0xd0400000);
    }

    ktest_console_capture cap;
    pcibios_resource_survey_bus(root);
    const char *log = cap.finish();
    KEXPECT(strstr(log, "address space collision"), "%s", log);
    KEXPECT(a->resource[0].parent == &t.mem_win);
    KEXPECT(!b->resource[0].parent);
    // The loser keeps its size but goes back to a start of 0, the same form set_bar gives, so the
    // sweep below can place it like an unassigned BAR.
    KEXPECT_EQ(b->resource[0].start, 0);
    KEXPECT_EQ(resource_size(&b->resource[0]), 1 * MiB);

    pci_assign_unassigned_root_bus_resources(root);
    KEXPECT(inside(&b->resource[0], &t.mem_win), "%pR", &b->resource[0]);
    KEXPECT_EQ(a->resource[0].start, 0xd0400000);
    KEXPECT_EQ(cfg32(b, PCI_BASE_ADDRESS_0), (u32)b->resource[0].start);
    KEXPECT(no_overlaps(&t.mem_win));
    teardown(&t);
}

KTEST(pci_setup_bus, lost_interrupt_names_the_likely_cause)
{
    static struct fake_tree t;
    struct pci_bus *root = make_tree(&t);
    struct pci_bus *b1 = add_bridge(root, PCI_DEVFN(13, 0));
    struct pci_dev *d = add_fn(b1, PCI_DEVFN(0, 0), 0xff0000);
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    // With both kinds enabled MSI-X is the one reported, so the first case also fixes which is
    // checked first. Two cases account for the two warnings announced above.
    struct {
        bool msix, msi;
        enum pci_lost_interrupt_reason want;
        const char *says;
    } cases[] = {
        { true, true, PCI_LOST_IRQ_DISABLE_MSIX, "MSIX routing failure" },
        { false, true, PCI_LOST_IRQ_DISABLE_MSI, "MSI routing failure" },
    };
    for (const auto &c : cases) {
        d->msix_enabled = c.msix;
        d->msi_enabled = c.msi;
        ktest_console_capture cap;
        KEXPECT_EQ(pci_lost_interrupt(d), c.want);
        const char *log = cap.finish();
        KEXPECT(strstr(log, c.says), "%s", log);
        // The bridge above the function is named with its IDs.
        KEXPECT(strstr(log, "Potentially misrouted IRQ (Bridge f00:0d.0 1b36:0001)"), "%s", log);
    }
    teardown(&t);
}

KTEST(pci_setup_bus, cardbus_bridge_gets_its_fixed_windows)
{
    static struct fake_tree t;
    struct pci_bus *root = make_tree(&t);
    // CardBus windows of 64 MiB need more room than the other cases.
    t.mem_win.start = 0xc0000000;
    t.mem_win.end = 0xcfffffff;
    struct pci_bus *cb = add_bridge(root, PCI_DEVFN(14, 0));
    struct pci_dev *br = cb->self;
    // Class and header type turn the plain bridge into a CardBus one after the fact.
    // pci_resource_alignment looks at the class, so this has to precede the sweep.
    br->class_ = PCI_CLASS_BRIDGE_CARDBUS << 8;
    br->hdr_type = PCI_HEADER_TYPE_CARDBUS;
    // The socket starts with window 1 prefetchable and window 0 not.
    pci_write_config_word(br, PCI_CB_BRIDGE_CONTROL, PCI_CB_BRIDGE_CTL_PREFETCH_MEM1);

    pci_assign_unassigned_root_bus_resources(root);

    u16 ctl = cfg16(br, PCI_CB_BRIDGE_CONTROL);
    KEXPECT_EQ(ctl & (PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 | PCI_CB_BRIDGE_CTL_PREFETCH_MEM1),
               PCI_CB_BRIDGE_CTL_PREFETCH_MEM0);
    // The slots here are two I/O windows and then two memory windows, unlike the I/O, memory,
    // prefetchable order of a PCI-to-PCI bridge. The expected flags match the control register
    // above: memory window 0 prefetchable, window 1 not.
    struct {
        int win;
        unsigned long flags;
        resource_size_t size;
        int base, limit;
    } wins[] = {
        { 0, IORESOURCE_IO, 256, PCI_CB_IO_BASE_0, PCI_CB_IO_LIMIT_0 },
        { 1, IORESOURCE_IO, 256, PCI_CB_IO_BASE_1, PCI_CB_IO_LIMIT_1 },
        { 2, IORESOURCE_MEM | IORESOURCE_PREFETCH, 64 * MiB, PCI_CB_MEMORY_BASE_0,
          PCI_CB_MEMORY_LIMIT_0 },
        { 3, IORESOURCE_MEM, 64 * MiB, PCI_CB_MEMORY_BASE_1, PCI_CB_MEMORY_LIMIT_1 },
    };
    for (const auto &w : wins) {
        struct resource *r = &br->resource[PCI_BRIDGE_RESOURCES + w.win];
        KEXPECT_EQ(r->flags & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH), w.flags,
                   "window %d", w.win);
        KEXPECT(r->parent, "window %d %pR", w.win, r);
        KEXPECT_EQ(resource_size(r), w.size, "window %d", w.win);
        KEXPECT_EQ(r->start % w.size, 0, "window %d", w.win);
        KEXPECT_EQ(cfg32(br, w.base), (u32)r->start, "window %d", w.win);
        // Base and limit have a 32-bit register each, so the addresses are compared whole, without
        // the packing a PCI-to-PCI bridge needs.
        KEXPECT_EQ(cfg32(br, w.limit), (u32)r->end, "window %d", w.win);
    }
    KEXPECT(no_overlaps(&t.mem_win));
    KEXPECT(no_overlaps(&t.io_win));
    teardown(&t);
}
