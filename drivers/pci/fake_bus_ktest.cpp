// The scan, bridge numbering, BAR sizing, capability walks and removal on a
// domain of crafted configuration spaces: functions whose headers say what
// firmware could get wrong, behind our own pci_ops.
#include <tovra/completion.h>
#include <tovra/ktest.h>
#include <tovra/ktest_fs.h>
#include <tovra/kthread.h>
#include <tovra/mm.h>
#include <tovra/msi.h>
#include <tovra/pci.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include <tovra/jiffies.h>
#include <tovra/kernel.h>
#include <tovra/kernfs.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/vmalloc.h>
#include <uapi/tovra/pci.h>
#include "pci.h"

#include "fake_domain_ktest.h"
#include "../../mm/borrowed_space_ktest.h"

namespace {

// The domain for the cases, whose scope also sees the file descriptor type.
struct fake_domain *&dom() { return fd; }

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
    vfree(dom());
}

// A BAR in the last slot of its header that says it is 64 bits wide has no
// register for an upper half: the next one is a bridge's bus numbers or an
// endpoint's CardBus pointer. It is sized and placed as a 32-bit BAR, and
// placing it leaves the register after it alone.
KTEST(pci_fake, last_bar_slot_claiming_64_bits_keeps_the_next_register)
{
    KASSERT(new_domain());
    struct fake_fn *br = add_fn(0, 0, 0, 0x1111, 0x10, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(br, 0, 1, 1);
    close_windows(br);
    struct fake_fn *ep = add_fn(0, 1, 0, 0x1111, 0x11, 0x020000, 0);
    put32(&ep->cfg[PCI_CARDBUS_CIS], 0x12345678);
    struct {
        struct fake_fn *f;
        int slot, bar;
        u32 next;
    } cases[] = {
        { br, 0, 1, 0x00010100 },
        { ep, 1, 5, 0x12345678 },
    };
    for (auto &c : cases) {
        put32(&c.f->cfg[PCI_BASE_ADDRESS_0 + 4 * c.bar], PCI_BASE_ADDRESS_MEM_TYPE_64);
        c.f->bar_mask[c.bar] = ~(0x1000u - 1) & ~0xfu;
    }

    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    pci_lock_rescan_remove();
    for (auto &c : cases) {
        struct pci_dev *dev = fake_dev(0, c.slot, 0);
        KASSERT(dev);
        struct resource *r = &dev->resource[c.bar];
        KEXPECT(r->flags & IORESOURCE_MEM, "%s", pci_name(dev));
        KEXPECT(!(r->flags & IORESOURCE_MEM_64), "%s", pci_name(dev));
        KEXPECT_EQ(resource_size(r), 0x1000ull, "%s", pci_name(dev));
        KEXPECT_EQ(pci_assign_resource(dev, c.bar), 0, "%s", pci_name(dev));
        u32 next;
        memcpy(&next, &c.f->cfg[PCI_BASE_ADDRESS_0 + 4 * c.bar + 4], 4);
        KEXPECT_EQ(next, c.next, "%s", pci_name(dev));
        pci_dev_put(dev);
    }
    pci_unlock_rescan_remove();
    KEXPECT(pci_find_bus(FAKE_DOMAIN, 1) != nullptr);
    remove_fake_domain(b);
    vfree(dom());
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
    // HyperTransport: a host interface, then a slave one whose type byte
    // cannot be read, which matches no type.
    struct fake_fn *ht = add_fn(0, 3, 0, 0x1111, 0x4, 0x020000, 0);
    add_cap(ht, 0x40, PCI_CAP_ID_HT, 0x50);
    ht->cfg[0x43] = HT_CAPTYPE_HOST;
    add_cap(ht, 0x50, PCI_CAP_ID_HT, 0x60);
    add_cap(ht, 0x60, PCI_CAP_ID_HT, 0);
    ht->cfg[0x63] = HT_CAPTYPE_IRQ;
    ht->fail_read_at = 0x53;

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
    struct pci_dev *d_ht = fake_dev(0, 3, 0);
    KASSERT(d_ht);
    KEXPECT_EQ(pci_find_ht_capability(d_ht, HT_CAPTYPE_HOST), 0x40);
    KEXPECT_EQ(pci_find_ht_capability(d_ht, HT_CAPTYPE_SLAVE), 0, "an unread type is no slave");
    KEXPECT_EQ(pci_find_ht_capability(d_ht, HT_CAPTYPE_IRQ), 0, "the walk ends on a failed read");
    ht->fail_read_at = 0;
    KEXPECT_EQ(pci_find_ht_capability(d_ht, HT_CAPTYPE_SLAVE), 0x50);
    KEXPECT_EQ(pci_find_next_ht_capability(d_ht, 0x50, HT_CAPTYPE_IRQ), 0x60);
    pci_dev_put(d_ht);
    pci_dev_put(d_loop);
    pci_dev_put(d_low);
    pci_dev_put(d_good);
    remove_fake_domain(b);
    vfree(dom());
}

// Two flags change under locks of their own while drivers and sysfs
// writers set the bits beside them (bus mastering, MSI) under others: the
// blocking flag under pci_lock, the added flag under the rescan lock. No
// word of such a flag may hold another bit, or a store of a stale word
// undoes a block or a stop, or leaves one set for good.
KTEST(pci_fake, locked_flags_share_no_word)
{
    struct {
        const char *name;
        void (*put)(struct pci_dev *, unsigned int);
    } flags[] = {
        { "block_cfg_access", [](struct pci_dev *d, unsigned int v) { d->block_cfg_access = v; } },
        { "is_added", [](struct pci_dev *d, unsigned int v) { d->is_added = v; } },
    };
    auto *flag = (struct pci_dev *)kzalloc(sizeof(struct pci_dev), GFP_KERNEL);
    auto *others = (struct pci_dev *)kzalloc(sizeof(struct pci_dev), GFP_KERNEL);
    KASSERT(flag && others);
    for (auto &f : flags) {
        memset(flag, 0, sizeof(*flag));
        memset(others, 0, sizeof(*others));
        f.put(flag, 1);
        for (auto &g : flags)
            g.put(others, 1);
        f.put(others, 0);
        others->transparent = others->multifunction = 1;
        others->is_busmaster = others->no_msi = others->broken_parity_status = 1;
        others->irq_reroute_variant = 3;
        others->msi_enabled = others->msix_enabled = others->ari_enabled = 1;
        others->is_managed = others->needs_freset = others->state_saved = 1;
        others->is_physfn = others->is_virtfn = others->reset_fn = others->is_hotplug_bridge = 1;
        others->__aer_firmware_first_valid = others->__aer_firmware_first = 1;
        others->broken_intx_masking = others->io_window_1k = 1;
        others->match_driver = true;
        const auto *a = (const u32 *)flag, *b = (const u32 *)others;
        for (size_t i = 0; i < sizeof(struct pci_dev) / 4; i++)
            KEXPECT(!(a[i] && b[i]), "word %zu holds %s and another bit", i, f.name);
    }
    kfree(flag);
    kfree(others);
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
    vfree(dom());
}

// Firmware that gave one bridge every number up to ff leaves none for an
// unnumbered bridge beside it: that bridge stays without a bus rather than
// take a number past ff.
KTEST(pci_fake, no_bus_number_left_for_an_unnumbered_bridge)
{
    KASSERT(new_domain());
    struct fake_fn *wide = add_fn(0, 1, 0, 0x1111, 0x18, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(wide, 0, 1, 0xff);
    struct fake_fn *fresh = add_fn(0, 2, 0, 0x1111, 0x28, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(fresh, 0, 0, 0);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *dev = fake_dev(0, 1, 0);
    KASSERT(dev && dev->subordinate);
    KEXPECT_EQ(dev->subordinate->busn_res.end, 0xffull);
    pci_dev_put(dev);
    dev = fake_dev(0, 2, 0);
    KASSERT(dev);
    KEXPECT(dev->subordinate == nullptr, "bus %d behind the bridge",
            dev->subordinate ? (int)dev->subordinate->number : -1);
    KEXPECT_EQ(fresh->cfg[PCI_SECONDARY_BUS], 0);
    KEXPECT_EQ(fresh->cfg[PCI_SUBORDINATE_BUS], 0);
    pci_dev_put(dev);
    int zeros = 0;
    struct pci_bus *c;
    list_for_each_entry(c, &b->children, node)
        zeros += c->number == 0;
    KEXPECT_EQ(zeros, 0, "a second bus 00 in the domain");
    remove_fake_domain(b);
    vfree(dom());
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
    vfree(dom());
}

namespace {

int stop_at_second(struct pci_dev *dev, void *data)
{
    return ++*(int *)data == 2;
}

void set_pcie(struct fake_fn *f, u8 at, unsigned int type, unsigned int version, bool slot)
{
    add_cap(f, at, PCI_CAP_ID_EXP, 0);
    put16(&f->cfg[at + PCI_EXP_FLAGS],
          (u16)((type << 4) | version | (slot ? PCI_EXP_FLAGS_SLOT : 0)));
}

} // namespace

KTEST(pci_fake, express_registers_a_port_lacks_read_as_zero)
{
    KASSERT(new_domain());
    struct fake_fn *down = add_fn(0, 0, 0, 0x1111, 0x80, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(down, 0, 1, 1);
    set_pcie(down, 0x40, PCI_EXP_TYPE_DOWNSTREAM, 2, false);
    put16(&down->cfg[0x40 + PCI_EXP_SLTCTL], 0x1234);
    struct fake_fn *rcie = add_fn(0, 1, 0, 0x1111, 0x81, 0x020000, 0);
    set_pcie(rcie, 0x40, PCI_EXP_TYPE_RC_END, 1, false);
    put16(&rcie->cfg[0x40 + PCI_EXP_LNKSTA], 0x1011);
    put16(&rcie->cfg[0x40 + PCI_EXP_DEVCTL2], 0x55);
    put16(&rcie->cfg[0x40 + PCI_EXP_DEVCTL], 0x2810);
    add_fn(0, 2, 0, 0x1111, 0x82, 0x020000, 0);

    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *d_down = fake_dev(0, 0, 0), *d_rcie = fake_dev(0, 1, 0),
                   *d_plain = fake_dev(0, 2, 0);
    KASSERT(d_down && d_rcie && d_plain);
    struct {
        struct pci_dev *dev;
        int pos;
        int size;
        int rc;
        u32 want;
    } reads[] = {
        { d_down, PCI_EXP_SLTSTA, 2, 0, PCI_EXP_SLTSTA_PDS },   // no slot: a device is there
        { d_down, PCI_EXP_SLTCTL, 4, 0, PCI_EXP_SLTSTA_PDS },
        { d_rcie, PCI_EXP_LNKSTA, 2, 0, 0 },                   // no link on this type
        { d_rcie, PCI_EXP_DEVCTL2, 2, 0, 0 },                  // version 1: no second set
        { d_rcie, PCI_EXP_DEVCTL, 2, 0, 0x2810 },
        { d_rcie, PCI_EXP_DEVCTL + 1, 2, -EINVAL, 0 },
        { d_plain, PCI_EXP_DEVCTL, 2, 0, 0 },                  // not PCI Express at all
    };
    for (auto &r : reads) {
        u32 v = 0xdead;
        int rc;
        if (r.size == 2) {
            u16 w = 0xdead;
            rc = pcie_capability_read_word(r.dev, r.pos, &w);
            v = w;
        } else {
            rc = pcie_capability_read_dword(r.dev, r.pos, &v);
        }
        KEXPECT_EQ(rc, r.rc, "%s pos %#x", pci_name(r.dev), r.pos);
        KEXPECT_EQ(v, r.want, "%s pos %#x", pci_name(r.dev), r.pos);
    }
    // Absent registers take writes without a configuration cycle.
    KEXPECT_EQ(pcie_capability_write_word(d_down, PCI_EXP_SLTCTL, 0), 0);
    KEXPECT_EQ(down->cfg[0x40 + PCI_EXP_SLTCTL], 0x34);
    KEXPECT_EQ(pcie_capability_clear_and_set_word(d_rcie, PCI_EXP_DEVCTL, 0x0010, 0x0001), 0);
    KEXPECT_EQ(rcie->cfg[0x40 + PCI_EXP_DEVCTL], 0x01);
    KEXPECT_EQ(rcie->cfg[0x40 + PCI_EXP_DEVCTL + 1], 0x28);

    // A walk ends at the first callback that says so.
    int seen = 0;
    pci_walk_bus(b, stop_at_second, &seen);
    KEXPECT_EQ(seen, 2);
    pci_dev_put(d_down);
    pci_dev_put(d_rcie);
    pci_dev_put(d_plain);
    remove_fake_domain(b);
    vfree(dom());
}

// The slowest link on the way up from an endpoint below a root port: speed
// and width each come from whichever link has the smaller; an unknown
// speed code never wins.
KTEST(pci_fake, minimum_link_on_the_path_to_the_root)
{
    struct {
        const char *what;
        u16 ep_lnksta, rp_lnksta;
        enum pci_bus_speed speed;
        unsigned int width;
    } cases[] = {
        { "port slower, endpoint narrower", 0x0042, 0x0081, PCIE_SPEED_2_5GT, 4 },
        { "endpoint slower, endpoint narrower", 0x0012, 0x0083, PCIE_SPEED_5_0GT, 1 },
        { "port slower, port narrower", 0x0103, 0x0022, PCIE_SPEED_5_0GT, 2 },
        { "endpoint's speed code unknown", 0x0040, 0x0082, PCIE_SPEED_5_0GT, 4 },
    };
    for (auto &c : cases) {
        KASSERT(new_domain());
        struct fake_fn *rp = add_fn(0, 0, 0, 0x1111, 0x90, 0x060400, PCI_HEADER_TYPE_BRIDGE);
        set_buses(rp, 0, 1, 1);
        set_pcie(rp, 0x40, PCI_EXP_TYPE_ROOT_PORT, 2, false);
        put16(&rp->cfg[0x40 + PCI_EXP_LNKSTA], c.rp_lnksta);
        struct fake_fn *ep = add_fn(1, 0, 0, 0x1111, 0x91, 0x020000, 0);
        set_pcie(ep, 0x40, PCI_EXP_TYPE_ENDPOINT, 2, false);
        put16(&ep->cfg[0x40 + PCI_EXP_LNKSTA], c.ep_lnksta);
        struct pci_bus *b = scan_fake_domain();
        KASSERT(b, "%s", c.what);
        struct pci_dev *dev = fake_dev(1, 0, 0);
        KASSERT(dev, "%s", c.what);
        enum pci_bus_speed speed;
        enum pcie_link_width width;
        KEXPECT_EQ(pcie_get_minimum_link(dev, &speed, &width), 0, "%s", c.what);
        KEXPECT_EQ(speed, c.speed, "%s", c.what);
        KEXPECT_EQ((unsigned int)width, c.width, "%s", c.what);
        pci_dev_put(dev);
        remove_fake_domain(b);
        vfree(dom());
        dom() = nullptr;
    }
}

namespace {

// n bytes at pos of the file path, read (O_RDONLY) or written.
ssize_t file_io(const char *path, int flags, loff_t pos, u8 *buf, size_t n)
{
    struct file *f = filp_open(path, flags, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t r;
    {
        ktest_fs::kernel_ds ds;
        r = flags == O_RDONLY ? vfs_read(f, as_user_ptr((char *)buf), n, &pos)
                              : vfs_write(f, as_user_ptr((const char *)buf), n, &pos);
    }
    filp_close(f, nullptr);
    flush_delayed_fput();
    return r;
}

} // namespace

KTEST(pci_fake, vpd_transfers_by_dword)
{
    KASSERT(new_domain());
    struct fake_fn *f = add_fn(0, 0, 0, 0x1111, 0x90, 0x020000, 0);
    add_cap(f, 0x40, PCI_CAP_ID_VPD, 0);
    f->vpd_cap = 0x40;
    for (unsigned int i = 0; i < sizeof(f->vpd); i++)
        f->vpd[i] = (u8)(0xa0 + i);
    struct fake_fn *stuck = add_fn(0, 1, 0, 0x1111, 0x91, 0x020000, 0);
    add_cap(stuck, 0x40, PCI_CAP_ID_VPD, 0);
    stuck->vpd_cap = 0x40;
    stuck->vpd_stuck = true;
    add_fn(0, 2, 0, 0x1111, 0x92, 0x020000, 0);

    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *dev = fake_dev(0, 0, 0), *d_stuck = fake_dev(0, 1, 0),
                   *d_none = fake_dev(0, 2, 0);
    KASSERT(dev && d_stuck && d_none);

    u8 buf[8] = {};
    KEXPECT_EQ(pci_read_vpd(dev, 5, 3, buf), 3);
    KEXPECT_EQ(f->vpd_addr_writes, 1, "one dword fetched");
    KEXPECT(buf[0] == 0xa5 && buf[1] == 0xa6 && buf[2] == 0xa7 && buf[3] == 0, "%02x %02x %02x %02x",
            buf[0], buf[1], buf[2], buf[3]);
    KEXPECT_EQ(pci_read_vpd(dev, 6, 4, buf), 4);
    KEXPECT_EQ(f->vpd_addr_writes, 3, "two dwords fetched");
    KEXPECT_EQ(buf[3], 0xa9);

    const u8 out[4] = { 1, 2, 3, 4 };
    int writes = f->vpd_addr_writes;
    KEXPECT_EQ(pci_write_vpd(dev, 8, 2, out), -EINVAL, "not a whole dword");
    KEXPECT_EQ(pci_write_vpd(dev, 6, 4, out), -EINVAL, "not aligned");
    KEXPECT_EQ(f->vpd_addr_writes, writes, "nothing reached the device");
    KEXPECT_EQ(pci_write_vpd(dev, 8, 4, out), 4);
    KEXPECT(f->vpd[8] == 1 && f->vpd[11] == 4);
    KEXPECT_EQ(pci_read_vpd(dev, 0x8000, 1, buf), -EINVAL, "past the end");
    // A far position is refused, not summed past the top into a pass.
    KEXPECT_EQ(pci_write_vpd(dev, LLONG_MAX - 3, 4, out), -EINVAL);
    KEXPECT_EQ(pci_read_vpd(dev, 0x7ffc, (size_t)-1, buf), -EINVAL);
    KEXPECT_EQ(f->vpd_addr_writes, writes + 1, "only the good write reached the device");

    // The same through the "vpd" file, whose size clips what reaches the calls.
    {
        ktest_fs::mounted_fs sys("/kpci_vpd", "sysfs");
        KASSERT(sys.ok(), "mount: %d", sys.err);
        char path[96];
        snprintf(path, sizeof(path), "/kpci_vpd/bus/pci/devices/%s/vpd", pci_name(dev));
        struct {
            loff_t pos;
            size_t n;
            ssize_t want;
            u8 first;
        } reads[] = {
            { 5, 3, 3, 0xa5 }, { 8, 4, 4, 1 }, { 0x7ffe, 8, 2, 0 }, { 0x8000, 4, 0, 0 },
        };
        for (auto &r : reads) {
            memset(buf, 0, sizeof(buf));
            KEXPECT_EQ(file_io(path, O_RDONLY, r.pos, buf, r.n), r.want, "read at %lld",
                       (long long)r.pos);
            if (r.want > 0 && r.pos < 0x7ffe)
                KEXPECT_EQ(buf[0], r.first, "read at %lld", (long long)r.pos);
        }
        u8 in[4] = { 9, 8, 7, 6 };
        KEXPECT_EQ(file_io(path, O_WRONLY, 12, in, 4), 4);
        KEXPECT(f->vpd[12] == 9 && f->vpd[15] == 6);
        KEXPECT_EQ(file_io(path, O_WRONLY, 13, in, 4), -EINVAL, "unaligned write refused");
        snprintf(path, sizeof(path), "/kpci_vpd/bus/pci/devices/%s/vpd", pci_name(d_none));
        KEXPECT_EQ(file_io(path, O_RDONLY, 0, buf, 4), -ENOENT, "no VPD, no file");
    }

    unsigned long start = jiffies;
    KEXPECT_EQ(pci_read_vpd(d_stuck, 0, 4, buf), -ETIMEDOUT);
    KEXPECT(time_after_eq(jiffies, start + HZ / 20), "waited %lu jiffies", jiffies - start);
    KEXPECT_EQ(pci_read_vpd(d_none, 0, 4, buf), -ENODEV);
    pci_dev_put(dev);
    pci_dev_put(d_stuck);
    pci_dev_put(d_none);
    remove_fake_domain(b);
    vfree(dom());
}

KTEST(pci_fake, host_bridge_offsets_translate_and_windows_keep_their_type)
{
    KASSERT(new_domain());
    struct resource io_cpu = { .start = 0x2000, .end = 0x2fff, .name = "fake io+1000",
                               .flags = IORESOURCE_IO };
    struct resource pref = { .start = 0x90000000ull, .end = 0x900fffffull, .name = "fake pref",
                             .flags = IORESOURCE_MEM | IORESOURCE_PREFETCH };
    struct resource plain = { .start = 0xa0000000ull, .end = 0xa00fffffull, .name = "fake plain",
                              .flags = IORESOURCE_MEM };
    struct fake_fn *f = add_fn(0, 0, 0, 0x1111, 0xa0, 0x020000, 0);
    set_bar(f, 0, PCI_BASE_ADDRESS_SPACE_IO, 0x100, 0x1100);      // a bus address
    // A bus address that only looks like the window's CPU addresses: unset.
    struct fake_fn *bad = add_fn(0, 1, 0, 0x1111, 0xa1, 0x020000, 0);
    set_bar(bad, 0, PCI_BASE_ADDRESS_SPACE_IO, 0x100, 0x2100);
    // A 32-bit I/O BAR above the 64 KiB of ports: cut to 16 bits it would
    // be the interrupt controller's.
    struct fake_fn *above = add_fn(0, 2, 0, 0x1111, 0xa5, 0x020000, 0);
    set_bar(above, 0, PCI_BASE_ADDRESS_SPACE_IO, 0x20, 0x10020);
    LIST_HEAD(resources);
    pci_add_resource_offset(&resources, &io_cpu, 0x1000);
    pci_add_resource(&resources, &pref);
    pci_add_resource(&resources, &plain);
    pci_add_resource(&resources, &fake_busn);
    dom()->sysdata.domain = FAKE_DOMAIN;
    struct pci_bus *b = pci_scan_root_bus(nullptr, 0, &fake_ops, &dom()->sysdata, &resources);
    KASSERT(b);

    struct pci_dev *dev = fake_dev(0, 0, 0);
    KASSERT(dev);
    KEXPECT_EQ(dev->resource[0].start, 0x2100ull, "CPU address of bus address 0x1100");
    KEXPECT_EQ(dev->resource[0].end, 0x21ffull);
    struct pci_bus_region region;
    struct resource mem = { .start = 0x2100, .end = 0x21ff, .name = "m", .flags = IORESOURCE_MEM };
    pcibios_resource_to_bus(b, &region, &mem);
    KEXPECT_EQ(region.start, 0x2100ull, "no I/O offset for memory");
    pcibios_resource_to_bus(b, &region, &dev->resource[0]);
    KEXPECT_EQ(region.start, 0x1100ull);
    KEXPECT_EQ(region.end, 0x11ffull);

    struct {
        unsigned long flags;
        struct resource *from;
    } allocs[] = {
        { IORESOURCE_MEM, &plain },                          // never the prefetchable one
        { IORESOURCE_MEM | IORESOURCE_PREFETCH, &pref },     // the first that fits the type
        { IORESOURCE_IO, &io_cpu },
    };
    for (auto &a : allocs) {
        struct resource r = { .name = "alloc", .flags = a.flags };
        KEXPECT_EQ(pci_bus_alloc_resource(b, &r, 0x100, 0x100, 0, 0, nullptr, nullptr), 0,
                   "flags %#lx", a.flags);
        KEXPECT(r.parent == a.from, "flags %#lx went to %s", a.flags,
                r.parent ? r.parent->name : "none");
        if (r.parent)
            release_resource(&r);
    }
    struct resource big = { .name = "big", .flags = IORESOURCE_MEM };
    KEXPECT_EQ(pci_bus_alloc_resource(b, &big, 0x200000, 0x1000, 0, 0, nullptr, nullptr),
               -ENOMEM, "no window is large enough");

    // The resource files move bytes only through a BAR whose address holds.
    struct pci_dev *unset = fake_dev(0, 1, 0);
    KASSERT(unset);
    KEXPECT(unset->resource[0].flags & IORESOURCE_UNSET, "flags %#lx",
            unset->resource[0].flags);
    struct pci_dev *high = fake_dev(0, 2, 0);
    KASSERT(high);
    KEXPECT_EQ(high->resource[0].start, 0x10020ull);
    {
        ktest_fs::mounted_fs sys("/kpci_io", "sysfs");
        KASSERT(sys.ok(), "mount: %d", sys.err);
        struct {
            struct pci_dev *d;
            loff_t pos;
            size_t n;
            ssize_t want;
        } ios[] = {
            // The file's size cuts the read that crosses the end to one byte.
            { dev, 0, 1, 1 }, { dev, 0xfe, 2, 2 }, { dev, 0xff, 2, 1 }, { dev, 0x100, 1, 0 },
            { dev, 0, 3, -EINVAL }, { unset, 0, 1, -EINVAL }, { unset, 0, 4, -EINVAL },
            { high, 0, 1, -EINVAL },
        };
        for (auto &io : ios) {
            char path[96];
            snprintf(path, sizeof(path), "/kpci_io/bus/pci/devices/%s/resource0", pci_name(io.d));
            u8 buf[4];
            KEXPECT_EQ(file_io(path, O_RDONLY, io.pos, buf, io.n), io.want, "%s at %lld, %zu",
                       pci_name(io.d), (long long)io.pos, io.n);
        }
        // The host bridge suspends asynchronously.
        char path[96];
        snprintf(path, sizeof(path), "/kpci_io/devices/pci%04x:00/power/async", FAKE_DOMAIN);
        u8 mode[16] = {};
        KEXPECT_EQ(file_io(path, O_RDONLY, 0, mode, sizeof(mode) - 1), 8);
        KEXPECT(!strcmp((const char *)mode, "enabled\n"), "%s", (const char *)mode);
    }
    // Nor does a mapping, through either file.
    static struct vm_area_struct vma;
    vma.vm_start = 0x40000000ul;
    vma.vm_end = vma.vm_start + PAGE_SIZE;
    vma.vm_pgoff = 0;
    KEXPECT(pci_mmap_fits(dev, 0, &vma, PCI_MMAP_SYSFS));
    KEXPECT(!pci_mmap_fits(unset, 0, &vma, PCI_MMAP_SYSFS));
    KEXPECT(!pci_mmap_fits(unset, 0, &vma, PCI_MMAP_PROCFS), "an unset BAR's start is 0");
    pci_dev_put(high);
    pci_dev_put(unset);
    pci_dev_put(dev);
    remove_fake_domain(b);
    vfree(dom());
}

namespace {

// /proc mounted, an address space of our own, and the /proc file of the
// domain's function 00.0 open for reading and writing.
struct proc_fn0 {
    ktest_fs::mounted_fs proc{ "/kpci_proc", "proc" };
    borrowed_space s;
    struct file *file = nullptr;

    proc_fn0()
    {
        char path[64];
        snprintf(path, sizeof(path), "/kpci_proc/bus/pci/%04x:00/00.0", FAKE_DOMAIN);
        if (proc.ok() && s.mm)
            file = filp_open(path, O_RDWR, 0);
    }
    ~proc_fn0()
    {
        if (ok())
            fput(file);
    }
    proc_fn0(const proc_fn0 &) = delete;
    proc_fn0 &operator=(const proc_fn0 &) = delete;
    bool ok() const { return file && !IS_ERR(file); }
};

// A second thread of the program choosing memory between the test of the
// state and the mapping.
void choose_memory_in_the_window(struct file *file)
{
    file->f_op->unlocked_ioctl(file, PCIIOC_MMAP_IS_MEM, 0);
}

} // namespace

// A /proc mapping is made with the state it was checked with: an I/O BAR
// mapped as I/O stays refused when memory is chosen meanwhile (its port
// numbers would name RAM as memory).
KTEST(pci_fake, proc_mapping_uses_the_state_it_checked)
{
    KASSERT(new_domain());
    struct fake_fn *f = add_fn(0, 0, 0, 0x1111, 0xa2, 0x020000, 0);
    set_bar(f, 0, PCI_BASE_ADDRESS_SPACE_IO, 0x1000, 0x1000);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *dev = fake_dev(0, 0, 0);
    KASSERT(dev);
    KEXPECT(dev->resource[0].flags & IORESOURCE_IO);
    KEXPECT(!(dev->resource[0].flags & IORESOURCE_UNSET), "flags %#lx", dev->resource[0].flags);
    unsigned long off = (unsigned long)dev->resource[0].start;
    {
        proc_fn0 p;
        KASSERT(p.ok(), "mount %d, open %ld", p.proc.err, p.file ? PTR_ERR(p.file) : 0L);
        struct file *file = p.file;
        WRITE_ONCE(proc_bus_pci_mmap_checked_hook, choose_memory_in_the_window);
        unsigned long a = vm_mmap(file, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, off);
        WRITE_ONCE(proc_bus_pci_mmap_checked_hook, nullptr);
        KEXPECT_EQ((long)a, (long)-EINVAL, "an I/O BAR at %#lx", off);
        if (!IS_ERR_VALUE(a))
            vm_munmap(a, PAGE_SIZE);
        // Chosen before the mapping, memory is refused for the I/O BAR too.
        KEXPECT_EQ((long)vm_mmap(file, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, off), (long)-EINVAL);
    }
    pci_dev_put(dev);
    remove_fake_domain(b);
    vfree(dom());
}

// A 64-bit BAR beyond the pages a page offset can name is mapped through
// neither file: its start cut to 32 bits of page number would be 1 MiB,
// which is RAM.
KTEST(pci_fake, mapping_refuses_a_bar_beyond_page_numbers)
{
    constexpr u64 HIGH = (1ull << 44) + 0x100000;
    KASSERT(new_domain());
    struct fake_fn *f = add_fn(0, 0, 0, 0x1111, 0xa4, 0x020000, 0);
    set_bar(f, 0, PCI_BASE_ADDRESS_MEM_TYPE_64, 0x100000, HIGH);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *dev = fake_dev(0, 0, 0);
    KASSERT(dev);
    KEXPECT_EQ(dev->resource[0].start, HIGH);
    KEXPECT(!(dev->resource[0].flags & IORESOURCE_UNSET), "flags %#lx", dev->resource[0].flags);
    {
        proc_fn0 p;
        KASSERT(p.ok(), "mount %d, open %ld", p.proc.err, p.file ? PTR_ERR(p.file) : 0L);
        struct file *pf = p.file;
        pf->f_op->unlocked_ioctl(pf, PCIIOC_MMAP_IS_MEM, 0);
        ktest_fs::mounted_fs sys("/kpci_sys", "sysfs");
        KASSERT(sys.ok(), "mount: %d", sys.err);
        char path[96];
        snprintf(path, sizeof(path), "/kpci_sys/bus/pci/devices/%s/resource0", pci_name(dev));
        struct file *sf = filp_open(path, O_RDWR, 0);
        KASSERT(!IS_ERR(sf), "%s: %ld", path, PTR_ERR(sf));
        // The page offset a program can pass for the bus address: its low 32 bits.
        struct {
            struct file *file;
            unsigned long pgoff;
            long want;
        } maps[] = {
            { pf, (unsigned long)(HIGH >> PAGE_SHIFT), -ENODEV },
            { sf, 0, -EINVAL },
        };
        for (auto &m : maps) {
            unsigned long a = vm_mmap_pgoff(m.file, 0, PAGE_SIZE, PROT_READ, MAP_SHARED,
                                            m.pgoff);
            KEXPECT_EQ((long)a, m.want, "%s", m.file == pf ? "/proc" : "sysfs");
            if (!IS_ERR_VALUE(a))
                vm_munmap(a, PAGE_SIZE);
        }
        fput(sf);
    }
    pci_dev_put(dev);
    remove_fake_domain(b);
    vfree(dom());
}

// A /proc transfer whose user buffer ends in the middle counts the bytes
// that moved before the fault: the registers were read or written.
KTEST(pci_fake, proc_transfer_counts_what_moved_before_a_fault)
{
    constexpr unsigned long BASE = 0x40000000ul;
    KASSERT(new_domain());
    add_fn(0, 0, 0, 0x1111, 0xa3, 0x020000, 0);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    {
        proc_fn0 p;
        KASSERT(p.ok(), "mount %d, open %ld", p.proc.err, p.file ? PTR_ERR(p.file) : 0L);
        struct file *file = p.file;
        // One page, nothing after it.
        KASSERT(mm_ktest::map_anon(BASE, PAGE_SIZE, PROT_READ | PROT_WRITE));
        unsigned long at = BASE + PAGE_SIZE - 64;
        struct {
            bool write;
            loff_t pos;
            ssize_t want;
        } cases[] = {
            { false, 0, 64 },
            { true, 0x80, 64 },      // device registers the scan does not look at
            { false, 0x100, 0 },     // at the end
        };
        for (auto &c : cases) {
            loff_t pos = c.pos;
            ssize_t n = c.write ? file->f_op->write(file, user_ptr<const char>(at), 128, &pos)
                                : file->f_op->read(file, user_ptr<char>(at), 128, &pos);
            KEXPECT_EQ(n, c.want, "%s at %#llx", c.write ? "write" : "read",
                       (unsigned long long)c.pos);
            KEXPECT_EQ(pos, c.pos + (c.want > 0 ? c.want : 0));
        }
    }
    remove_fake_domain(b);
    vfree(dom());
}

// A window that fails must not lend its start as the minimum of the ones
// after it (one starting at 0 takes the caller's minimum).
KTEST(pci_fake, each_window_starts_from_the_callers_minimum)
{
    KASSERT(new_domain());
    struct resource io_high = { .start = 0x2000, .end = 0x20ff, .name = "fake io high",
                                .flags = IORESOURCE_IO };
    struct resource io_low = { .start = 0, .end = 0x1fff, .name = "fake io low",
                               .flags = IORESOURCE_IO };
    LIST_HEAD(resources);
    pci_add_resource(&resources, &io_high);
    pci_add_resource(&resources, &io_low);
    pci_add_resource(&resources, &fake_busn);
    dom()->sysdata.domain = FAKE_DOMAIN;
    struct pci_bus *b = pci_scan_root_bus(nullptr, 0, &fake_ops, &dom()->sysdata, &resources);
    KASSERT(b);
    struct {
        resource_size_t size, min;
        struct resource *from;
        resource_size_t start;
    } allocs[] = {
        { 0x100, 0x100, &io_high, 0x2000 },     // the first window that fits
        { 0x200, 0x100, &io_low, 0x100 },       // too large for the first
        { 0x200, 0x1f00, nullptr, 0 },          // above the caller's minimum: no room
    };
    for (auto &a : allocs) {
        struct resource r = { .name = "alloc", .flags = IORESOURCE_IO };
        int ret = pci_bus_alloc_resource(b, &r, a.size, 0x100, a.min, 0, nullptr, nullptr);
        KEXPECT_EQ(ret, a.from ? 0 : -ENOMEM, "size %#llx, min %#llx",
                   (unsigned long long)a.size, (unsigned long long)a.min);
        KEXPECT(r.parent == a.from, "size %#llx went to %s", (unsigned long long)a.size,
                r.parent ? r.parent->name : "none");
        if (a.from)
            KEXPECT_EQ(r.start, a.start, "size %#llx", (unsigned long long)a.size);
        if (r.parent)
            release_resource(&r);
    }
    remove_fake_domain(b);
    vfree(dom());
}

KTEST(pci_fake, upstream_express_bridge_and_class_lookup)
{
    KASSERT(new_domain());
    // 00:00.0 a PCI Express-to-PCI bridge, two conventional bridges below
    // it, an endpoint below those; 00:01.0 a conventional bridge with an
    // endpoint of its own.
    struct fake_fn *x = add_fn(0, 0, 0, 0x1111, 0xb0, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(x, 0, 1, 3);
    set_pcie(x, 0x40, PCI_EXP_TYPE_PCI_BRIDGE, 2, false);
    set_buses(add_fn(1, 0, 0, 0x1111, 0xb1, 0x060400, PCI_HEADER_TYPE_BRIDGE), 1, 2, 3);
    set_buses(add_fn(2, 0, 0, 0x1111, 0xb2, 0x060400, PCI_HEADER_TYPE_BRIDGE), 2, 3, 3);
    add_fn(3, 0, 0, 0x1111, 0xb3, 0x0c0330, 0);
    set_buses(add_fn(0, 1, 0, 0x1111, 0xb4, 0x060400, PCI_HEADER_TYPE_BRIDGE), 0, 4, 4);
    add_fn(4, 0, 0, 0x1111, 0xb5, 0x0c0320, 0);

    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *deep = fake_dev(3, 0, 0), *near = fake_dev(4, 0, 0);
    KASSERT(deep && near);
    struct pci_dev *up = pci_find_upstream_pcie_bridge(deep);
    KEXPECT(up && up->device == 0xb0, "got %s", up ? pci_name(up) : "none");
    up = pci_find_upstream_pcie_bridge(near);
    KEXPECT(up && up->device == 0xb4, "got %s", up ? pci_name(up) : "none");
    KEXPECT(pci_find_upstream_pcie_bridge(fake_dev(0, 0, 0)) == nullptr, "itself PCI Express");
    pci_dev_put(fake_dev(0, 0, 0));
    pci_dev_put(fake_dev(0, 0, 0));

    // The class must match all 24 bits.
    int xhci = 0, ehci_seen = 0;
    struct pci_dev *d = nullptr;
    while ((d = pci_get_class(PCI_CLASS_SERIAL_USB_XHCI, d)) != nullptr) {
        xhci++;
        ehci_seen += d->class_ == PCI_CLASS_SERIAL_USB_EHCI;
    }
    KEXPECT_EQ(xhci, 1);
    KEXPECT_EQ(ehci_seen, 0);
    const struct pci_device_id ids[] = { { PCI_DEVICE(0x1111, 0xb5) }, {} };
    KEXPECT_EQ(pci_dev_present(ids), 1);
    pci_dev_put(deep);
    pci_dev_put(near);
    remove_fake_domain(b);
    KEXPECT_EQ(pci_dev_present(ids), 0, "gone with its domain");
    vfree(dom());
}

KTEST(pci_fake, rescan_adds_and_removal_takes_a_bridge_with_its_bus)
{
    KASSERT(new_domain());
    struct fake_fn *br = add_fn(0, 1, 0, 0x1111, 0xc0, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(br, 0, 1, 1);
    add_fn(1, 0, 0, 0x1111, 0xc1, 0x020000, 0);
    struct fake_fn *late = add_fn(0, 2, 0, 0x1111, 0xc2, 0x020000, 0);
    late->present = false;
    // A bridge below bus 1 that appears later finds no free bus number.
    struct fake_fn *hot = add_fn(1, 3, 0, 0x1111, 0xc3, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    hot->present = false;

    int before = pci_device_count();
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    KEXPECT_EQ(pci_device_count(), before + 2);

    late->present = true;
    pci_lock_rescan_remove();
    pci_rescan_bus(b);
    pci_unlock_rescan_remove();
    struct pci_dev *dev = fake_dev(0, 2, 0);
    KEXPECT(dev && dev->is_added, "found and added by the rescan");
    pci_dev_put(dev);
    KEXPECT_EQ(pci_device_count(), before + 3, "nothing found twice");

    hot->present = true;
    struct pci_bus *bus1 = pci_find_bus(FAKE_DOMAIN, 1);
    KASSERT(bus1);
    pci_lock_rescan_remove();
    struct pci_dev *hdev = pci_scan_single_device(bus1, PCI_DEVFN(3, 0));
    KEXPECT(hdev != nullptr);
    if (hdev)
        KEXPECT_EQ(pci_hp_add_bridge(hdev), -1, "bus 1's range [01-01] is all used");
    pci_unlock_rescan_remove();

    // Removing the bridge takes what is behind it and its bus first.
    struct pci_dev *bridge = fake_dev(0, 1, 0);
    KASSERT(bridge);
    pci_dev_put(bridge);
    pci_stop_and_remove_bus_device_locked(bridge);
    KEXPECT(pci_find_bus(FAKE_DOMAIN, 1) == nullptr);
    dev = fake_dev(1, 0, 0);
    KEXPECT(dev == nullptr);
    pci_dev_put(dev);
    KEXPECT_EQ(pci_device_count(), before + 1);
    remove_fake_domain(b);
    KEXPECT_EQ(pci_device_count(), before);
    vfree(dom());
}

namespace {

struct completion callbacks_done;

void callbacks_reached(struct device *)
{
    complete(&callbacks_done);
}

ssize_t write_remove(struct pci_dev *dev)
{
    char path[96];
    snprintf(path, sizeof(path), "/kpci_rm/bus/pci/devices/%s/remove", pci_name(dev));
    return ktest_fs::write_text(path, "1");
}

} // namespace

// "remove" of a bridge and then of the function behind it, both written
// before either removal ran: the bridge's takes the function too, and the
// function's own must then find nothing left to remove.
KTEST(pci_fake, remove_files_of_a_bridge_and_its_function)
{
    KASSERT(new_domain());
    struct fake_fn *br = add_fn(0, 1, 0, 0x1111, 0xd0, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(br, 0, 1, 1);
    add_fn(1, 0, 0, 0x1111, 0xd1, 0x020000, 0);
    add_fn(0, 2, 0, 0x1111, 0xd2, 0x020000, 0);
    int before = pci_device_count();
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *bridge = fake_dev(0, 1, 0), *child = fake_dev(1, 0, 0),
                   *other = fake_dev(0, 2, 0);
    KASSERT(bridge && child && other);
    {
        ktest_fs::mounted_fs sys("/kpci_rm", "sysfs");
        KASSERT(sys.ok(), "mount: %d", sys.err);
        // The removals wait for this lock, so both are queued before either runs.
        pci_lock_rescan_remove();
        KEXPECT_EQ(write_remove(bridge), 1);
        KEXPECT_EQ(write_remove(child), 1);
        pci_unlock_rescan_remove();
    }
    // The callbacks run in order: when this one runs, both removals are done.
    init_completion(&callbacks_done);
    KASSERT(device_schedule_callback(&other->dev, callbacks_reached) == 0);
    wait_for_completion(&callbacks_done);
    KEXPECT(!device_is_registered(&child->dev) && !device_is_registered(&bridge->dev));
    KEXPECT_EQ(kref_read(&child->dev.kobj.kref), 1u, "only our reference is left");
    KEXPECT(pci_find_bus(FAKE_DOMAIN, 1) == nullptr);
    KEXPECT_EQ(pci_device_count(), before + 1);
    pci_dev_put(child);
    pci_dev_put(bridge);
    pci_dev_put(other);
    remove_fake_domain(b);
    vfree(dom());
}

namespace {

struct rescan_writer {
    char path[96];
    ssize_t rc;
    struct completion done;
};

int write_rescan(void *arg)
{
    auto *w = (rescan_writer *)arg;
    w->rc = ktest_fs::write_text(w->path, "1");
    complete(&w->done);
    return 0;
}

} // namespace

// A writer of a function's "rescan" waits for the rescan lock while the
// function is removed under it: the removal waits for the writer to leave
// the file, so the writer must give up rather than wait for the lock.
KTEST(pci_fake, rescan_write_while_its_function_is_removed)
{
    KASSERT(new_domain());
    add_fn(0, 3, 0, 0x1111, 0xd3, 0x020000, 0);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *dev = fake_dev(0, 3, 0);
    KASSERT(dev);
    struct kernfs_node *kn = kernfs_find_and_get(dev->dev.kobj.sd, "rescan");
    KASSERT(kn);
    {
        ktest_fs::mounted_fs sys("/kpci_rs", "sysfs");
        KASSERT(sys.ok(), "mount: %d", sys.err);
        rescan_writer w{};
        snprintf(w.path, sizeof(w.path), "/kpci_rs/bus/pci/devices/%s/rescan", pci_name(dev));
        init_completion(&w.done);
        pci_lock_rescan_remove();
        struct task_struct *t = kthread_run(write_rescan, &w, "ktest_rescan");
        KASSERT(!IS_ERR(t));
        // Hang guard only: the writer enters the file and then waits for us.
        for (int i = 0; i < 10000 && atomic_read(&kn->active) <= 0; i++)
            msleep(1);
        KEXPECT(atomic_read(&kn->active) > 0, "the writer is inside the file");
        pci_stop_and_remove_bus_device(dev);
        pci_unlock_rescan_remove();
        wait_for_completion(&w.done);
        KEXPECT_EQ(w.rc, (ssize_t)-ENODEV, "the writer gave up");
    }
    kernfs_put(kn);
    KEXPECT(fake_dev(0, 3, 0) == nullptr);
    pci_dev_put(dev);
    remove_fake_domain(b);
    vfree(dom());
}

namespace {

struct enabled_writer {
    char path[96];
    ssize_t rc;
    struct completion done;
};

int write_enabled_0(void *arg)
{
    auto *w = (enabled_writer *)arg;
    w->rc = ktest_fs::write_text(w->path, "0");
    complete(&w->done);
    return 0;
}

} // namespace

// Writing 0 to "enabled" while the function's driver holds its lock and
// disables it: the write must see the function disabled (-EIO), not
// disable it a second time.
KTEST(pci_fake, enabled_write_against_a_driver_disabling)
{
    KASSERT(new_domain());
    add_fn(0, 4, 0, 0x1111, 0xd4, 0x020000, 0);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *dev = fake_dev(0, 4, 0);
    KASSERT(dev);
    KASSERT(pci_enable_device(dev) == 0);
    struct kernfs_node *kn = kernfs_find_and_get(dev->dev.kobj.sd, "enabled");
    KASSERT(kn);
    {
        ktest_fs::mounted_fs sys("/kpci_en", "sysfs");
        KASSERT(sys.ok(), "mount: %d", sys.err);
        enabled_writer w{};
        snprintf(w.path, sizeof(w.path), "/kpci_en/bus/pci/devices/%s/enabled", pci_name(dev));
        init_completion(&w.done);
        device_lock(&dev->dev);
        struct task_struct *t = kthread_run(write_enabled_0, &w, "ktest_enabled");
        KASSERT(!IS_ERR(t));
        // Hang guard only: the writer is in the file (or, unserialised, done).
        for (int i = 0; i < 10000 && atomic_read(&kn->active) <= 0 && !completion_done(&w.done);
             i++)
            msleep(1);
        pci_disable_device(dev);
        device_unlock(&dev->dev);
        wait_for_completion(&w.done);
        KEXPECT_EQ(w.rc, (ssize_t)-EIO);
    }
    KEXPECT_EQ(atomic_read(&dev->enable_cnt), 0);
    kernfs_put(kn);
    pci_dev_put(dev);
    remove_fake_domain(b);
    vfree(dom());
}

namespace {

struct dynid_race {
    struct completion entered, go, done;
    unsigned long seen;
    int add_rc;
} race;

int race_probe(struct pci_dev *dev, const struct pci_device_id *id)
{
    complete(&race.entered);
    wait_for_completion(&race.go);
    race.seen = id->driver_data;
    return 0;
}

void race_remove(struct pci_dev *) {}

struct pci_driver race_driver = {
    .name = "pci_ktest_dynid_race",
    .probe = race_probe,
    .remove = race_remove,
};

int add_race_id(void *)
{
    race.add_rc = pci_add_dynid(&race_driver, 0x1111, 0xd5, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 9);
    complete(&race.done);
    return 0;
}

} // namespace

// A "remove_id" write while the ID it removes is being probed with: the
// probe must still read the driver_data it was matched with, not memory
// the removal freed and someone else has since filled.
KTEST(pci_fake, remove_id_while_its_probe_runs)
{
    KASSERT(new_domain());
    add_fn(0, 5, 0, 0x1111, 0xd5, 0x020000, 0);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *dev = fake_dev(0, 5, 0);
    KASSERT(dev);
    race = {};
    init_completion(&race.entered);
    init_completion(&race.go);
    init_completion(&race.done);
    KASSERT(pci_register_driver(&race_driver) == 0);
    KEXPECT(dev->driver == nullptr, "no ID yet");

    // One CPU for the writer, the probe and the allocations below, so that
    // the freed ID is the next one handed out.
    cpumask_t saved;
    cpumask_copy(&saved, &current->cpus_allowed);
    const unsigned int cpu = raw_smp_processor_id();
    set_cpus_allowed_ptr(current, cpumask_of(cpu));
    constexpr int NR_FILL = 32;
    void *fill[NR_FILL] = {};
    {
        ktest_fs::mounted_fs sys("/kpci_dyn", "sysfs");
        KASSERT(sys.ok(), "mount: %d", sys.err);
        struct task_struct *t = kthread_create(add_race_id, nullptr, "ktest_dynid");
        KASSERT(!IS_ERR(t));
        kthread_bind(t, cpu);
        wake_up_process(t);
        wait_for_completion(&race.entered);
        const char *text = "1111 00d5";
        KEXPECT_EQ(ktest_fs::write_text("/kpci_dyn/bus/pci/drivers/pci_ktest_dynid_race/remove_id",
                                        text),
                   (ssize_t)strlen(text));
        for (auto &p : fill) {
            p = kmalloc(sizeof(struct pci_dynid), GFP_KERNEL);
            if (p)
                memset(p, 0x5a, sizeof(struct pci_dynid));
        }
        complete(&race.go);
        wait_for_completion(&race.done);
    }
    set_cpus_allowed_ptr(current, &saved);
    for (void *p : fill)
        kfree(p);
    KEXPECT_EQ(race.add_rc, 0);
    KEXPECT(dev->driver == &race_driver);
    KEXPECT_EQ(race.seen, 9ul, "the probe read %#lx", race.seen);
    pci_unregister_driver(&race_driver);
    KEXPECT(dev->driver == nullptr);
    pci_dev_put(dev);
    remove_fake_domain(b);
    vfree(dom());
}

KTEST(pci_fake, payload_policies_over_a_port_and_its_device)
{
    KASSERT(new_domain());
    struct fake_fn *rp = add_fn(0, 0, 0, 0x1111, 0xd0, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(rp, 0, 1, 1);
    set_pcie(rp, 0x40, PCI_EXP_TYPE_ROOT_PORT, 2, false);
    put16(&rp->cfg[0x40 + PCI_EXP_DEVCAP], 2);            // up to 512 bytes
    struct fake_fn *ep = add_fn(1, 0, 0, 0x1111, 0xd1, 0x020000, 0);
    set_pcie(ep, 0x40, PCI_EXP_TYPE_ENDPOINT, 2, false);
    put16(&ep->cfg[0x40 + PCI_EXP_DEVCAP], 1);            // up to 256 bytes

    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_bus *bus1 = pci_find_bus(FAKE_DOMAIN, 1);
    struct pci_dev *d_rp = fake_dev(0, 0, 0), *d_ep = fake_dev(1, 0, 0);
    KASSERT(bus1 && d_rp && d_ep);
    enum pcie_bus_config_types saved = pcie_bus_config;

    KEXPECT_EQ(pcie_set_mps(d_ep, 512), -EINVAL, "above what it supports");
    KEXPECT_EQ(pcie_set_mps(d_ep, 384), -EINVAL, "not a power of two");
    struct {
        enum pcie_bus_config_types policy;
        int rp_mps, ep_mps, ep_mrrs;
    } cases[] = {
        { PCIE_BUS_SAFE, 256, 256, 512 },           // the least any function supports
        { PCIE_BUS_PEER2PEER, 128, 128, 512 },
        { PCIE_BUS_PERFORMANCE, 512, 256, 256 },    // each its own, read requests follow
    };
    for (auto &c : cases) {
        put16(&rp->cfg[0x40 + PCI_EXP_DEVCTL], 0);
        put16(&ep->cfg[0x40 + PCI_EXP_DEVCTL], 2 << 12);   // read requests of 512
        pcie_bus_config = c.policy;
        pcie_bus_configure_settings(bus1);
        KEXPECT_EQ(pcie_get_mps(d_rp), c.rp_mps, "policy %d", c.policy);
        KEXPECT_EQ(pcie_get_mps(d_ep), c.ep_mps, "policy %d", c.policy);
        KEXPECT_EQ(pcie_get_readrq(d_ep), c.ep_mrrs, "policy %d", c.policy);
    }
    // Read requests are cut to the payload size in that mode.
    KEXPECT_EQ(pcie_set_readrq(d_ep, 4096), 0);
    KEXPECT_EQ(pcie_get_readrq(d_ep), 256);

    // Left alone, a mismatch is only reported.
    pcie_bus_config = PCIE_BUS_TUNE_OFF;
    put16(&rp->cfg[0x40 + PCI_EXP_DEVCTL], 0);
    {
        ktest_console_capture cap;
        pcie_bus_configure_settings(bus1);
        const char *text = cap.finish();
        KEXPECT(strstr(text, "Max Payload Size 256, but upstream 0007:00:00.0 set to 128"), "%s",
                text);
    }
    KEXPECT_EQ(pcie_get_mps(d_ep), 256, "nothing written");
    pcie_bus_config = saved;
    pci_dev_put(d_rp);
    pci_dev_put(d_ep);
    remove_fake_domain(b);
    vfree(dom());
}

// The PC's chipset fix-ups correct registers while the scan adds the
// functions, and again on resume; a register already right is left alone.
KTEST(pci_fake, chipset_fixups_mend_registers)
{
    KASSERT(new_domain());
    struct fake_fn *cyrix = add_fn(0, 1, 0, 0x1078, 0x0100, 0x060000, 0);
    cyrix->cfg[0x42] = 0x07;
    struct fake_fn *nforce = add_fn(0, 2, 0, 0x10de, 0x01e0, 0x060000, 0);
    put32(&nforce->cfg[0x6c], 0x12345678);
    struct fake_fn *via99 = add_fn(0, 3, 0, 0x1106, 0x3099, 0x060000, 0);
    via99->cfg[0x95] = 0xff;
    via99->cfg[0x55] = 0xff;
    via99->cfg[PCI_LATENCY_TIMER] = 0x40;
    struct fake_fn *via05 = add_fn(0, 4, 0, 0x1106, 0x0305, 0x060000, 0);
    via05->cfg[PCI_REVISION_ID] = 0x81;
    via05->cfg[0x55] = 0xff;
    struct fake_fn *via12 = add_fn(0, 5, 0, 0x1106, 0x3112, 0x060000, 0);
    via12->cfg[0x55] = 0x1f;

    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    u32 v;
    KEXPECT_EQ(cyrix->cfg[0x42], 0x05);
    memcpy(&v, &nforce->cfg[0x6c], 4);
    KEXPECT_EQ(v, 0x12015678u);
    KEXPECT_EQ(via99->cfg[0x95], 0x1f);
    KEXPECT_EQ(via99->cfg[0x55], 0xff, "the 3099 keeps its queue at 0x95");
    KEXPECT_EQ(via99->cfg[PCI_LATENCY_TIMER], 0);
    KEXPECT_EQ(via05->cfg[0x55], 0x3f);
    KEXPECT_EQ(via12->cfg[0x55], 0x1f);

    // Firmware sets them again over a suspend; resume mends them again.
    cyrix->cfg[0x42] = 0x02;
    nforce->cfg[0x6e] = 0;
    via12->cfg[0x55] = 0xe1;
    for (int slot = 1; slot <= 5; slot++) {
        struct pci_dev *dev = fake_dev(0, slot, 0);
        KASSERT(dev, "slot %d", slot);
        pci_fixup_device(pci_fixup_resume, dev);
        pci_dev_put(dev);
    }
    KEXPECT_EQ(cyrix->cfg[0x42], 0x00);
    KEXPECT_EQ(nforce->cfg[0x6e], 0x01);
    KEXPECT_EQ(via12->cfg[0x55], 0x01);
    remove_fake_domain(b);
    vfree(dom());
}

namespace {

// A PCI Express extended capability header at `at`.
void add_ext_cap(struct fake_fn *f, u16 at, u16 id, u16 next)
{
    put32(&f->cfg[at], id | (1u << 16) | ((u32)next << 20));
}

} // namespace

// ARI forwarding follows the function below a port; access control is
// switched on at the scan only once asked for, and then answers by port type.
KTEST(pci_fake, ari_and_acs_set_up_at_scan)
{
    KASSERT(new_domain());
    struct fake_fn *rp1 = add_fn(0, 0, 0, 0x1111, 0x70, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(rp1, 0, 1, 1);
    set_pcie(rp1, 0x40, PCI_EXP_TYPE_ROOT_PORT, 2, false);
    put32(&rp1->cfg[0x40 + PCI_EXP_DEVCAP2], PCI_EXP_DEVCAP2_ARI);
    add_ext_cap(rp1, 0x100, PCI_EXT_CAP_ID_ACS, 0);
    put16(&rp1->cfg[0x100 + PCI_ACS_CAP], 0x5f);
    struct fake_fn *ep1 = add_fn(1, 0, 0, 0x1111, 0x71, 0x020000, 0);
    set_pcie(ep1, 0x40, PCI_EXP_TYPE_ENDPOINT, 2, false);
    add_ext_cap(ep1, 0x100, PCI_EXT_CAP_ID_ARI, 0);
    // The second port can forward ARI but its function has no ARI capability.
    struct fake_fn *rp2 = add_fn(0, 1, 0, 0x1111, 0x70, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(rp2, 0, 2, 2);
    set_pcie(rp2, 0x40, PCI_EXP_TYPE_ROOT_PORT, 2, false);
    put32(&rp2->cfg[0x40 + PCI_EXP_DEVCAP2], PCI_EXP_DEVCAP2_ARI);
    put16(&rp2->cfg[0x40 + PCI_EXP_DEVCTL2], PCI_EXP_DEVCTL2_ARI);
    struct fake_fn *ep2 = add_fn(2, 0, 0, 0x1111, 0x72, 0x020000, 0);
    set_pcie(ep2, 0x40, PCI_EXP_TYPE_ENDPOINT, 2, false);

    int acs_was = pci_acs_enable;
    pci_request_acs();
    struct pci_bus *b = scan_fake_domain();
    pci_acs_enable = acs_was;
    KASSERT(b);
    struct pci_dev *d_rp1 = fake_dev(0, 0, 0), *d_ep1 = fake_dev(1, 0, 0),
                   *d_rp2 = fake_dev(0, 1, 0), *d_ep2 = fake_dev(2, 0, 0);
    KASSERT(d_rp1 && d_ep1 && d_rp2 && d_ep2);
    KEXPECT(d_rp1->ari_enabled);
    KEXPECT(rp1->cfg[0x40 + PCI_EXP_DEVCTL2] & PCI_EXP_DEVCTL2_ARI);
    KEXPECT(!d_rp2->ari_enabled);
    KEXPECT(!(rp2->cfg[0x40 + PCI_EXP_DEVCTL2] & PCI_EXP_DEVCTL2_ARI));
    KEXPECT_EQ(rp1->cfg[0x100 + PCI_ACS_CTRL], 0x1d, "only what the port offers of SV, RR, CR, UF");

    struct {
        struct pci_dev *dev;
        u16 flags;
        bool want;
    } acs[] = {
        { d_rp1, PCI_ACS_RR | PCI_ACS_CR, true },
        { d_rp1, PCI_ACS_EC, false },            // egress control is never taken as wired
        { d_rp1, PCI_ACS_TB, false },            // offered, not switched on
        { d_rp2, PCI_ACS_RR, false },            // a port without the capability
        { d_ep1, PCI_ACS_RR | PCI_ACS_EC, true },  // a single function is isolated
    };
    for (auto &c : acs)
        KEXPECT_EQ(pci_acs_enabled(c.dev, c.flags), c.want, "%s %#x", pci_name(c.dev), c.flags);
    KEXPECT(pci_acs_path_enabled(d_ep1, nullptr, PCI_ACS_RR));
    KEXPECT(pci_acs_path_enabled(d_ep1, d_rp1, PCI_ACS_RR));
    KEXPECT(pci_acs_path_enabled(d_ep2, d_rp2, PCI_ACS_RR), "the end itself is not asked");
    KEXPECT(!pci_acs_path_enabled(d_ep2, nullptr, PCI_ACS_RR));
    struct pci_dev *all[] = { d_rp1, d_ep1, d_rp2, d_ep2 };
    for (struct pci_dev *d : all)
        pci_dev_put(d);
    remove_fake_domain(b);
    vfree(dom());
}

namespace {

constexpr u8 PM_AT = 0x50;

struct pm_drv_state {
    int suspends, resumes;
    int fail;           // what the callbacks return
} pm_drv;

// Powered up, as enabling does: from an unknown state any transition
// goes to D0 first.
int pm_drv_probe(struct pci_dev *dev, const struct pci_device_id *)
{
    return pci_set_power_state(dev, PCI_D0);
}
int pm_drv_suspend(struct device *) { pm_drv.suspends++; return pm_drv.fail; }
int pm_drv_resume(struct device *) { pm_drv.resumes++; return pm_drv.fail; }

const struct dev_pm_ops pm_drv_ops = {
    .suspend = pm_drv_suspend,
    .resume = pm_drv_resume,
};

const struct pci_device_id pm_drv_ids[] = {
    { PCI_DEVICE(0x1111, 0x91) },
    {},
};

struct pci_driver pm_driver = {
    .name = "pci_fake_pm",
    .id_table = pm_drv_ids,
    .probe = pm_drv_probe,
};

u16 pmcsr_of(struct fake_fn *f)
{
    u16 v;
    memcpy(&v, &f->cfg[PM_AT + PCI_PM_CTRL], 2);
    return v;
}

// A function with the power-management capability: PME# from D0 and D3hot,
// and a 4 KiB memory BAR.
struct fake_fn *add_pm_fn(u8 slot, u16 device)
{
    struct fake_fn *f = add_fn(0, slot, 0, 0x1111, device, 0x020000, 0);
    add_cap(f, PM_AT, PCI_CAP_ID_PM, 0);
    put16(&f->cfg[PM_AT + PCI_PM_PMC], 0x4800 | 3);
    set_bar(f, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, 0x1000, 0x80000000u + 0x1000u * slot);
    return f;
}

} // namespace

// The bus type's sleep phases: an unbound function has its header saved
// late and written back early; a driver with its own table is called and
// the core saves the state and puts the function into D3hot, from which
// early resume brings it back; PME# arming puts a function whose signal
// may not be wired on the poll list.
KTEST(pci_fake, pm_phases_and_pme_polling)
{
    KASSERT(new_domain());
    struct fake_fn *plain = add_pm_fn(0, 0x90), *driven = add_pm_fn(1, 0x91);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *d_plain = fake_dev(0, 0, 0), *d_driven = fake_dev(0, 1, 0);
    KASSERT(d_plain && d_driven);
    KASSERT(d_plain->pm_cap == PM_AT && d_plain->pme_poll);
    const struct dev_pm_ops *ops = pci_bus_type.pm;
    KASSERT(ops == &pci_dev_pm_ops);

    u32 bar0;
    memcpy(&bar0, &plain->cfg[PCI_BASE_ADDRESS_0], 4);
    KEXPECT_EQ(ops->suspend(&d_plain->dev), 0);
    KEXPECT_EQ(ops->suspend_noirq(&d_plain->dev), 0);
    KEXPECT(d_plain->state_saved);
    put32(&plain->cfg[PCI_BASE_ADDRESS_0], 0);
    KEXPECT_EQ(ops->resume_noirq(&d_plain->dev), 0);
    KEXPECT_EQ(ops->resume(&d_plain->dev), 0);
    u32 now;
    memcpy(&now, &plain->cfg[PCI_BASE_ADDRESS_0], 4);
    KEXPECT_EQ(now, bar0, "the header is back");
    KEXPECT_EQ(d_plain->current_state, PCI_D0);

    pm_drv = {};
    pm_driver.driver.pm = &pm_drv_ops;
    KASSERT(pci_register_driver(&pm_driver) == 0);
    KASSERT(d_driven->driver == &pm_driver);
    KEXPECT_EQ(ops->runtime_suspend(&d_driven->dev), -ENOSYS, "no runtime callback");
    KEXPECT_EQ(ops->runtime_suspend(&d_plain->dev), 0, "unbound stays on");
    KEXPECT_EQ(ops->suspend(&d_driven->dev), 0);
    KEXPECT_EQ(pm_drv.suspends, 1);
    KEXPECT_EQ(ops->suspend_noirq(&d_driven->dev), 0);
    KEXPECT_EQ(pmcsr_of(driven) & PCI_PM_CTRL_STATE_MASK, PCI_D3hot);
    KEXPECT_EQ(d_driven->current_state, PCI_D3hot);
    KEXPECT_EQ(ops->resume_noirq(&d_driven->dev), 0);
    KEXPECT_EQ(pmcsr_of(driven) & PCI_PM_CTRL_STATE_MASK, PCI_D0);
    KEXPECT_EQ(d_driven->current_state, PCI_D0);
    KEXPECT_EQ(ops->resume(&d_driven->dev), 0);
    KEXPECT_EQ(pm_drv.resumes, 1);
    // A failing driver callback is logged with the phase that called it.
    pm_drv.fail = -EIO;
    static constexpr struct {
        const char *line;
        int (*dev_pm_ops::*phase)(struct device *);
    } failing[] = { { "pci_pm_suspend(): ", &dev_pm_ops::suspend },
                    { "pci_pm_resume(): ", &dev_pm_ops::resume } };
    for (auto &c : failing) {
        ktest_console_capture cap;
        KEXPECT_EQ((ops->*c.phase)(&d_driven->dev), -EIO, "%s", c.line);
        KEXPECT(cap.contains(c.line) && cap.contains(" returns -5"), "%s", c.line);
    }
    pm_drv.fail = 0;
    pci_unregister_driver(&pm_driver);

    struct {
        pm_message_t msg;
        pci_power_t want;
    } choices[] = { { PMSG_ON, PCI_D0 }, { PMSG_SUSPEND, PCI_D3hot }, { PMSG_FREEZE, PCI_D3hot },
                    { PMSG_HIBERNATE, PCI_D3hot } };
    for (auto &c : choices)
        KEXPECT_EQ(pci_choose_state(d_plain, c.msg), c.want, "event %d", c.msg.event);

    pci_pme_active(d_plain, true);
    KEXPECT(pmcsr_of(plain) & PCI_PM_CTRL_PME_ENABLE);
    KEXPECT(pci_pme_polled(d_plain));
    KEXPECT(pci_pme_poll_pending());
    pci_pme_active(d_plain, false);
    KEXPECT(!(pmcsr_of(plain) & PCI_PM_CTRL_PME_ENABLE));
    KEXPECT(!pci_pme_polled(d_plain));
    // One disarm takes the function off the list, after it was armed twice
    // or after a real event ended its polling: an entry left there would be
    // polled after the function is gone.
    static constexpr struct {
        const char *what;
        bool twice;
        bool event;
    } disarms[] = { { "armed twice", true, false }, { "after a real event", false, true } };
    for (auto &c : disarms) {
        pci_pme_active(d_plain, true);
        if (c.twice)
            pci_pme_active(d_plain, true);
        if (c.event)
            pci_pme_wakeup(d_plain, (void *)true);
        pci_pme_active(d_plain, false);
        KEXPECT(!pci_pme_polled(d_plain), "%s", c.what);
        d_plain->pme_poll = 1;
    }
    // Removal disarms PME#.
    pci_pme_active(d_driven, true);
    KEXPECT(pci_pme_polled(d_driven));
    KEXPECT(pmcsr_of(driven) & PCI_PM_CTRL_PME_ENABLE);
    pci_dev_put(d_plain);
    pci_dev_put(d_driven);
    remove_fake_domain(b);
    KEXPECT(!(pmcsr_of(driven) & PCI_PM_CTRL_PME_ENABLE));
    vfree(dom());
}

// Virtual Channel state: the buffer sized for the VC arbitration table, a
// port arbitration table and two resource controls; a restore writes the
// tables back (asking the function to load them) and switches VC1 on again.
KTEST(pci_fake, vc_state_saved_and_restored)
{
    KASSERT(new_domain());
    struct fake_fn *f = add_fn(0, 3, 0, 0x1111, 0x92, 0x020000, 0);
    set_pcie(f, 0x40, PCI_EXP_TYPE_ENDPOINT, 2, false);
    constexpr u16 VC = 0x100;
    add_ext_cap(f, VC, PCI_EXT_CAP_ID_VC, 0);
    put32(&f->cfg[VC + PCI_VC_PORT_CAP1], 1 | (1 << 4));                // EVCC 1, LPEVCC 1
    put32(&f->cfg[VC + PCI_VC_PORT_CAP2], PCI_VC_CAP2_32_PHASE | (4u << 24));
    int vc1 = VC + PCI_CAP_VC_PER_VC_SIZEOF;
    put32(&f->cfg[vc1 + PCI_VC_RES_CAP], PCI_VC_RES_CAP_32_PHASE | (5u << 24));
    u32 vc1_ctrl = PCI_VC_RES_CTRL_ENABLE | (1u << 24) | (1u << 17);
    put32(&f->cfg[vc1 + PCI_VC_RES_CTRL], vc1_ctrl);
    for (int i = 0; i < 32; i++)
        f->cfg[VC + 0x40 + i] = (u8)(0xa0 + i);               // VC arbitration table
    put32(&f->cfg[VC + 0x50], 0x12345678);                   // VC1's port table

    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *dev = fake_dev(0, 3, 0);
    KASSERT(dev);
    struct pci_cap_saved_state *s = pci_find_saved_ext_cap(dev, PCI_EXT_CAP_ID_VC);
    KASSERT(s);
    KEXPECT_EQ(s->cap.size, 2u + 32 + 4 + (4 + 4), "control, VC table, VC0, VC1 with its table");
    KEXPECT_EQ(pci_save_state(dev), 0);
    memset(&f->cfg[VC + 0x40], 0, 0x14);
    put32(&f->cfg[vc1 + PCI_VC_RES_CTRL], 0);
    pci_restore_state(dev);
    KEXPECT_EQ(f->cfg[VC + 0x40], 0xa0);
    KEXPECT_EQ(f->cfg[VC + 0x40 + 31], 0xa0 + 31);
    u32 v;
    memcpy(&v, &f->cfg[VC + 0x50], 4);
    KEXPECT_EQ(v, 0x12345678u);
    KEXPECT(f->cfg[VC + PCI_VC_PORT_CTRL] & PCI_VC_PORT_CTRL_LOAD_TABLE, "VC table loaded");
    memcpy(&v, &f->cfg[vc1 + PCI_VC_RES_CTRL], 4);
    KEXPECT_EQ(v & ~PCI_VC_RES_CTRL_LOAD_TABLE, vc1_ctrl, "VC1 back on with its ID and select");
    KEXPECT(v & PCI_VC_RES_CTRL_LOAD_TABLE, "port table loaded");
    pci_dev_put(dev);
    remove_fake_domain(b);
    vfree(dom());
}

namespace {

constexpr u8 MSIX_CAP_AT = 0x40;
// Reads of the table size that answer it as set before the later ones
// answer one entry; -1: always as set.
int msix_size_reads_left = -1;

void msix_size_shrinks(struct fake_fn *f, int where, int size, u32 *)
{
    if (where != MSIX_CAP_AT + PCI_MSIX_FLAGS || size != 2 || msix_size_reads_left < 0)
        return;
    if (--msix_size_reads_left == 0) {
        u16 ctrl;
        memcpy(&ctrl, &f->cfg[where], 2);
        put16(&f->cfg[where], (u16)(ctrl & ~PCI_MSIX_FLAGS_QSIZE));
    }
}

} // namespace

// A table the function's BAR cannot hold is not mapped: 2048 entries in a
// 4 KiB BAR, also when a later read of the size answers one that would fit
// while the entries were checked against the first; and a table in an I/O
// BAR, whose port numbers are no memory addresses.
KTEST(pci_fake, msix_table_is_mapped_only_inside_its_memory_bar)
{
    if (!pci_msi_enabled())
        return;
    static const struct {
        const char *what;
        u32 bar_type;
        u32 bar_size, bar_addr;
        u16 qsize;
        u16 second_entry;
        int shrink_after;
    } cases[] = {
        { "steady size", PCI_BASE_ADDRESS_MEM_TYPE_32, 0x1000, 0x80000000u, 0x7ff, 300, -1 },
        { "size shrinks after the first read", PCI_BASE_ADDRESS_MEM_TYPE_32, 0x1000, 0x80000000u,
          0x7ff, 300, 1 },
        { "table in an I/O BAR", PCI_BASE_ADDRESS_SPACE_IO, 0x100, 0x1000, 1, 1, -1 },
    };
    for (const auto &c : cases) {
        KASSERT(new_domain());
        struct fake_fn *f = add_fn(0, 3, 0, 0x1111, 0xe1, 0x020000, 0);
        set_bar(f, 0, c.bar_type, c.bar_size, c.bar_addr);
        add_cap(f, MSIX_CAP_AT, PCI_CAP_ID_MSIX, 0);
        put16(&f->cfg[MSIX_CAP_AT + PCI_MSIX_FLAGS], c.qsize);
        put32(&f->cfg[MSIX_CAP_AT + PCI_MSIX_TABLE], 0);      // BAR 0, offset 0
        f->on_read = msix_size_shrinks;
        struct pci_bus *b = scan_fake_domain();
        KASSERT(b);
        struct pci_dev *dev = fake_dev(0, 3, 0);
        KEXPECT(dev && dev->msix_cap == MSIX_CAP_AT);
        if (dev && dev->msix_cap == MSIX_CAP_AT) {
            int claim = pci_claim_resource(dev, 0);
            int en = claim ? claim : pci_enable_device(dev);
            KEXPECT_EQ(en, 0, "%s: claim %d", c.what, claim);
            if (!en) {
                struct msix_entry entries[2] = { { 0, 0 }, { 0, c.second_entry } };
                msix_size_reads_left = c.shrink_after;
                int rc = pci_enable_msix(dev, entries, 2);
                msix_size_reads_left = -1;
                KEXPECT_EQ(rc, -ENOMEM, "%s", c.what);
                KEXPECT(!dev->msix_enabled && list_empty(&dev->msi_list), "%s", c.what);
                if (dev->msix_enabled)
                    pci_disable_msix(dev);
                pci_disable_device(dev);
            }
        }
        pci_dev_put(dev);
        remove_fake_domain(b);
        vfree(dom());
    }
}

// An MSI capability at the top of the header whose mask register lies
// past offset 0xff: the mask is written where the capability puts it, not
// at an offset wrapped into the header (Command and Status at 0x04).
KTEST(pci_fake, msi_mask_register_past_the_header_is_not_wrapped)
{
    if (!pci_msi_enabled())
        return;
    constexpr u8 MSI_AT = 0xf4;
    KASSERT(new_domain());
    struct fake_fn *f = add_fn(0, 5, 0, 0x1111, 0xe2, 0x020000, 0);
    add_cap(f, MSI_AT, PCI_CAP_ID_MSI, 0);
    put16(&f->cfg[MSI_AT + PCI_MSI_FLAGS], PCI_MSI_FLAGS_64BIT | PCI_MSI_FLAGS_MASKBIT);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *dev = fake_dev(0, 5, 0);
    KEXPECT(dev && dev->msi_cap == MSI_AT);
    if (dev && dev->msi_cap == MSI_AT && !pci_enable_device(dev)) {
        u16 cmd_before;
        memcpy(&cmd_before, &f->cfg[PCI_COMMAND], 2);
        KEXPECT_EQ(pci_enable_msi(dev), 0);
        u16 cmd_after;
        memcpy(&cmd_after, &f->cfg[PCI_COMMAND], 2);
        // Only the INTx switch belongs to enabling messages.
        KEXPECT_EQ(cmd_after & ~PCI_COMMAND_INTX_DISABLE, cmd_before & ~PCI_COMMAND_INTX_DISABLE);
        u32 mask;
        memcpy(&mask, &f->cfg[MSI_AT + PCI_MSI_MASK_64], 4);
        KEXPECT_EQ(mask, 1u, "the one vector masked until its handler is there");
        pci_disable_msi(dev);
        pci_disable_device(dev);
    }
    pci_dev_put(dev);
    remove_fake_domain(b);
    vfree(dom());
}
