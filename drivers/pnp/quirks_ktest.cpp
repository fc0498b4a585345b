// The ID fix-ups, applied when a device is added: each row that changes
// options on a device carrying its ID, the option list compared in full
// afterwards; the PCI overlap row against a real BAR.
#include <tovra/errno.h>
#include <tovra/bitops.h>
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/pnp.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "base.h"
#include "protocol_ktest.h"

namespace {

struct pnp_protocol *new_protocol()
{
    return pnp_ktest_protocol("ktest-quirks");
}

// The option list as text: "I" or "D<set>/<priority>", the kind and its
// values, separated by "; ".
void describe(struct pnp_dev *dev, char *buf, size_t size)
{
    size_t n = 0;
    buf[0] = 0;
    struct pnp_option *o;
    list_for_each_entry(o, &dev->options, list) {
        if (n)
            n += scnprintf(buf + n, size - n, "; ");
        if (pnp_option_is_dependent(o))
            n += scnprintf(buf + n, size - n, "D%u/%u ", pnp_option_set(o),
                           pnp_option_priority(o));
        else
            n += scnprintf(buf + n, size - n, "I ");
        switch (o->type) {
        case IORESOURCE_IO:
            n += scnprintf(buf + n, size - n, "io %llx-%llx", (unsigned long long)o->u.port.min,
                           (unsigned long long)o->u.port.max);
            break;
        case IORESOURCE_IRQ:
            n += scnprintf(buf + n, size - n, "irq %lx/%x", o->u.irq.map.bits[0] & 0xffff,
                           o->u.irq.flags);
            break;
        case IORESOURCE_DMA:
            n += scnprintf(buf + n, size - n, "dma %x/%x", o->u.dma.map, o->u.dma.flags);
            break;
        default:
            n += scnprintf(buf + n, size - n, "type %lx", o->type);
        }
    }
}

void port(struct pnp_dev *dev, unsigned int set, resource_size_t min, resource_size_t max)
{
    pnp_register_port_resource(dev, set, min, max, 0x10, 8, 0);
}

void irq(struct pnp_dev *dev, unsigned int set, unsigned long mask, unsigned char flags = 1)
{
    struct pnp_irq_map map = {};
    map.bits[0] = mask;
    pnp_register_irq_resource(dev, set, &map, flags);
}

// Whether the text holds a line of one of the fix-ups.
bool quirk_logged(const char *text)
{
    const char *const fragments[] = { "ioport region", "option set", "option port range",
                                      "made independent IRQ", "dependent option set" };
    for (const char *f : fragments) {
        if (strstr(text, f))
            return true;
    }
    return false;
}

struct quirk_case {
    const char *id;
    void (*build)(struct pnp_dev *dev);
    const char *want;           // the options afterwards
    const char *message;        // a line the fix-up logs, or null for silence
};

const quirk_case cases[] = {
    { "CTL0022",
      [](struct pnp_dev *d) {
          unsigned int s0 = pnp_new_dependent_set(d, 0);
          port(d, s0, 0x620, 0x620);
          irq(d, s0, 1 << 5);
          unsigned int s1 = pnp_new_dependent_set(d, 1);
          port(d, s1, 0x640, 0x660);
          port(d, s1, 0x300, 0x300);
      },
      "D0/0 io 620-620; D0/0 io a20-a20; D0/0 io e20-e20; D0/0 irq 20/1; "
      "D1/1 io 640-660; D1/1 io a40-a60; D1/1 io e40-e60; D1/1 io 300-300",
      "added ioport region 0xe40-0xe60 to set 1\n" },
    { "@X@0001",
      [](struct pnp_dev *d) {
          irq(d, 0, 1 << 9);
          unsigned int s0 = pnp_new_dependent_set(d, 0);
          irq(d, s0, (1 << 3) | (1 << 4), 8);
          pnp_register_dma_resource(d, s0, 0x01, IORESOURCE_DMA_8BIT);
          pnp_register_dma_resource(d, s0, 0x20, IORESOURCE_DMA_16BIT);
          pnp_register_dma_resource(d, s0, 0x0a, IORESOURCE_DMA_8BIT);
      },
      "I irq 200/1; D0/0 irq 4a0/8; D0/0 dma a/0; D0/0 dma 20/2; D0/0 dma a/0",
      "changing possible DMA channel mask in option set 0 from 0x1 to 0x0A (1, 3)\n" },
    { "CTL0031",
      [](struct pnp_dev *d) {
          unsigned int s0 = pnp_new_dependent_set(d, 0);
          port(d, s0, 0x220, 0x220);
          port(d, s0, 0x330, 0x330);
          port(d, s0, 0x388, 0x388);
          unsigned int s1 = pnp_new_dependent_set(d, 1);
          port(d, s1, 0x240, 0x240);
          port(d, s1, 0x300, 0x330);
          port(d, s1, 0x388, 0x394);
          unsigned int s2 = pnp_new_dependent_set(d, 2);
          port(d, s2, 0x260, 0x260);
          port(d, s2, 0x388, 0x388);
      },
      "D0/0 io 220-220; D0/0 io 330-330; D0/0 io 388-3f8; "
      "D1/1 io 240-240; D1/1 io 300-330; D1/1 io 388-394; "
      "D2/2 io 260-260; D2/2 io 388-388",
      "increased option port range from 0x388-0x388 to 0x388-0x3f8\n" },
    { "ADS7151",
      [](struct pnp_dev *d) {
          port(d, 0, 0x330, 0x330);
          irq(d, 0, 1 << 9);
          unsigned int s0 = pnp_new_dependent_set(d, 0);
          irq(d, s0, 1 << 5);
      },
      "I io 330-330; I irq 200/21; D0/0 irq 20/1", "made independent IRQ optional\n" },
    { "ADS7151",
      [](struct pnp_dev *d) {
          irq(d, 0, 1 << 9);
          irq(d, 0, 1 << 10);
      },
      "I irq 200/1; I irq 400/1", nullptr },
    { "ADS7181",
      [](struct pnp_dev *d) {
          port(d, 0, 0x100, 0x100);
          unsigned int s0 = pnp_new_dependent_set(d, 0);
          port(d, s0, 0x530, 0x530);
          irq(d, s0, 1 << 7, 1);
          unsigned int s1 = pnp_new_dependent_set(d, 1);
          port(d, s1, 0x604, 0x604);
          irq(d, s1, 1 << 9, 4);
      },
      "I io 100-100; D0/0 io 530-530; D0/0 irq 80/1; D1/1 io 604-604; D1/1 irq 200/4; "
      "D2/2 io 530-530; D2/2 irq 80/21; D3/2 io 604-604; D3/2 irq 200/24",
      "added dependent option set 3 (same as set 1 except IRQ optional)\n" },
    { "AZT0002", [](struct pnp_dev *d) { irq(d, 0, 1 << 9); }, "I irq 200/1",
      "no dependent option sets\n" },
    // An ID the table does not hold: nothing changes.
    { "CTL0099",
      [](struct pnp_dev *d) {
          unsigned int s0 = pnp_new_dependent_set(d, 0);
          port(d, s0, 0x620, 0x620);
          port(d, s0, 0x220, 0x220);
          port(d, s0, 0x388, 0x388);
          irq(d, s0, 1 << 3);
      },
      "D0/0 io 620-620; D0/0 io 220-220; D0/0 io 388-388; D0/0 irq 8/1", nullptr },
};

} // namespace

KTEST(pnp, id_fixups_repair_option_lists_on_add)
{
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    static char got[1024];
    int number = 0;
    for (const quirk_case &c : cases) {
        struct pnp_dev *dev = pnp_alloc_dev(p, number++, c.id);
        KASSERT(dev);
        c.build(dev);
        ktest_console_capture cap;
        KEXPECT_EQ(pnp_add_device(dev), 0, "%s", c.id);
        const char *text = cap.finish();
        describe(dev, got, sizeof(got));
        KEXPECT(strcmp(got, c.want) == 0, "%s:\n got  %s\n want %s", c.id, got, c.want);
        if (c.message)
            KEXPECT(strstr(text, c.message), "%s: no \"%s\" in \"%s\"", c.id, c.message, text);
        else
            KEXPECT(!quirk_logged(text), "%s: \"%s\"", c.id, text);
        __pnp_remove_device(dev);
    }
    pnp_unregister_protocol(p);
}

KTEST(pnp, motherboard_range_cutting_a_pci_bar_is_disabled)
{
    struct pci_dev *pdev = nullptr;
    struct resource *bar = nullptr;
    int index = -1;
    for_each_pci_dev(pdev) {
        for (int i = 0; i < PCI_STD_RESOURCE_END + 1 && !bar; i++) {
            struct resource *r = &pdev->resource[i];
            if (resource_type(r) == IORESOURCE_IO && resource_size(r) >= 8 && r->start) {
                bar = r;
                index = i;
            }
        }
        if (bar)
            break;
    }
    if (!bar)
        return;         // no PCI function with an I/O BAR on this machine
    struct pnp_protocol *p = new_protocol();
    KASSERT(p);
    struct {
        const char *id;
        resource_size_t start, end;
        bool disabled;
    } rows[] = {
        { "PNP0c02", bar->start + 1, bar->end + 1, true },      // cuts it
        { "PNP0c01", bar->start - 1, bar->end - 1, true },
        // Covers it exactly (wider could cut a neighbour's BAR).
        { "PNP0c02", bar->start, bar->end, false },
        { "PNP0501", bar->start + 1, bar->end + 1, false },     // no fix-up for this ID
    };
    int number = 0;
    for (auto &r : rows) {
        // The fix-ups alone: added, the device would be taken by the
        // motherboard driver, which reserves its ranges for good.
        struct pnp_dev *dev = pnp_alloc_dev(p, number++, r.id);
        KASSERT(dev);
        KASSERT(pnp_add_io_resource(dev, r.start, r.end, 0));
        ktest_console_capture cap;
        pnp_fixup_device(dev);
        KEXPECT(cap.contains("because it overlaps") == r.disabled, "%s %llx-%llx", r.id,
                (unsigned long long)r.start, (unsigned long long)r.end);
        struct resource *res = pnp_get_resource(dev, IORESOURCE_IO, 0);
        KASSERT(res);
        KEXPECT_EQ(!!(res->flags & IORESOURCE_DISABLED), r.disabled, "%s %llx-%llx vs %s BAR %d",
                   r.id, (unsigned long long)r.start, (unsigned long long)r.end, pci_name(pdev),
                   index);
        pnp_free_ids(dev->id);
        pnp_free_resources(dev);
        kfree(dev);
    }
    pci_dev_put(pdev);
    pnp_unregister_protocol(p);
}
