// The PCI interrupt glue of a Xen HVM domain under the simulator, whose
// physical-device commands a hook of this file plays: the PIRQs it maps
// GSIs to, honest or out of range, and MSI set-up with and without a PCI
// front end.
#include "../kernel/hvsim_xen_ktest.h"
#include <acpi/acrestyp.h>
#include <tovra/errno.h>
#include <tovra/irqdesc.h>
#include <tovra/ktest.h>
#include <tovra/msi.h>
#include <tovra/notifier.h>
#include <tovra/pci.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/xen/events.h>
#include <tovra/xen/hypercall.h>
#include <tovra/xen/xen.h>
#include <uapi/tovra/pci_regs.h>
#include <x86/xen/pci.h>

namespace {

// What the hook answers to PHYSDEVOP_map_pirq, and what it was asked.
// It runs in the simulator's dispatcher with interrupts off.
struct hv_physdev {
    // The commands sent, in order, and the device-report answers.
    int cmds[16];
    int ncmds;
    long add_rc;           // PHYSDEVOP_pci_device_add
    long msi_seg_rc;       // PHYSDEVOP_map_pirq of MAP_PIRQ_TYPE_MSI_SEG
    struct physdev_manage_pci_ext last_ext;
    long map_rc;
    int map_pirq;
    int map_calls;
    struct physdev_map_pirq last;
    long free_rc;          // PHYSDEVOP_get_free_pirq: its answer, and
    u32 free_next;         // the PIRQ it hands out next (then one more)
    int free_calls;
};
hv_physdev hv;

long answer_physdev(const hvsim::xen::hcall_regs &r)
{
    if (r.a1 != PHYSDEVOP_irq_status_query && hv.ncmds < 16)
        hv.cmds[hv.ncmds++] = (int)r.a1;
    switch (r.a1) {
    case PHYSDEVOP_pci_device_add:
        return hv.add_rc;
    case PHYSDEVOP_manage_pci_add_ext:
        hv.last_ext = *(struct physdev_manage_pci_ext *)r.a2;
        return 0;
    case PHYSDEVOP_manage_pci_add:
    case PHYSDEVOP_manage_pci_remove:
    case PHYSDEVOP_pci_device_remove:
        return 0;
    case PHYSDEVOP_map_pirq: {
        auto *m = (struct physdev_map_pirq *)r.a2;
        hv.map_calls++;
        hv.last = *m;
        if (m->type == MAP_PIRQ_TYPE_MSI_SEG && hv.msi_seg_rc)
            return hv.msi_seg_rc;
        if (hv.map_rc)
            return hv.map_rc;
        m->pirq = hv.map_pirq;
        return 0;
    }
    case PHYSDEVOP_get_free_pirq:
        hv.free_calls++;
        if (hv.free_rc)
            return hv.free_rc;
        ((struct physdev_get_free_pirq *)r.a2)->pirq = hv.free_next++;
        return 0;
    case PHYSDEVOP_irq_status_query:
        ((struct physdev_irq_status_query *)r.a2)->flags = 0;
        return 0;
    default:
        return hvsim::xen::PASS;
    }
}

struct physdev_hook {
    physdev_hook()
    {
        hv = {};
        old = hvsim::xen::set_hypercall_hook(__HYPERVISOR_physdev_op, answer_physdev);
    }
    ~physdev_hook() { hvsim::xen::set_hypercall_hook(__HYPERVISOR_physdev_op, old); }
    hvsim::xen::hcall_hook old;
};

// A GSI with no interrupt descriptor yet, above every one in use.
u32 free_gsi(u32 from)
{
    u32 g = from;
    while (irq_to_desc(g))
        g++;
    return g;
}

// A PCI function that only its pointer and name identify, with MSI
// records of its own (kzalloc'd: a pci_dev is too large for a case's
// stack).
struct bare_dev {
    static bare_dev *make()
    {
        auto *b = (bare_dev *)kzalloc(sizeof(bare_dev), GFP_KERNEL);
        if (b)
            b->init();
        return b;
    }
    void init()
    {
        dev.dev.init_name = "ktest-xpci";
        INIT_LIST_HEAD(&dev.msi_list);
        for (auto &d : desc) {
            d.dev = &dev;
            d.msi_attrib.is_msix = 1;
            list_add_tail(&d.list, &dev.msi_list);
        }
    }
    struct pci_dev dev;
    struct msi_desc desc[2];
};

// A front end that answers PIRQs of its own choosing.
int fe_pirqs[2];
int fe_rc;
int fe_enable_msix(struct pci_dev *, int vectors[], int nvec)
{
    for (int i = 0; i < nvec && i < 2; i++)
        vectors[i] = fe_pirqs[i];
    return fe_rc;
}
int fe_disables;
void fe_disable_msix(struct pci_dev *)
{
    fe_disables++;
}
struct xen_pci_frontend_ops test_frontend = {
    .enable_msi = nullptr,
    .disable_msi = nullptr,
    .enable_msix = fe_enable_msix,
    .disable_msix = fe_disable_msix,
};

} // namespace

KTEST(hvsim_xen_pci, gsi_maps_to_a_bounded_pirq)
{
    KASSERT(xen_hvm_domain());
    physdev_hook hook;
    const u32 gsi = free_gsi(1000);
    hv.map_pirq = 300;
    int irq = acpi_register_gsi_xen_hvm(nullptr, gsi, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH);
    KASSERT(irq > 0);
    KEXPECT_EQ(hv.map_calls, 1);
    KEXPECT_EQ(hv.last.domid, (domid_t)DOMID_SELF);
    KEXPECT_EQ(hv.last.type, MAP_PIRQ_TYPE_GSI);
    KEXPECT_EQ(hv.last.index, (int)gsi);
    KEXPECT_EQ(hv.last.pirq, -1);       // the hypervisor chooses
    KEXPECT_EQ(xen_pirq_from_irq((unsigned)irq), 300);
    KEXPECT(!strcmp(irq_to_desc((unsigned)irq)->name, "ioapic-edge"));
    // Registered once: a second registration asks nothing.
    KEXPECT_EQ(acpi_register_gsi_xen_hvm(nullptr, gsi, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), irq);
    KEXPECT_EQ(hv.map_calls, 1);
    KEXPECT_EQ(xen_destroy_irq(irq), 0);

    struct {
        long rc;
        int pirq;
        bool bound;
    } cases[] = {
        { 0, XEN_NR_PIRQS - 1, true },
        { 0, XEN_NR_PIRQS, false },
        { 0, 70000, false },
        { 0, -5, false },
        { -EPERM, 7, false },
    };
    for (const auto &c : cases) {
        const u32 g = free_gsi(gsi + 1);
        hv.map_rc = c.rc;
        hv.map_pirq = c.pirq;
        int r = acpi_register_gsi_xen_hvm(nullptr, g, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
        KEXPECT_EQ(r > 0, c.bound, "pirq=%d rc=%ld r=%d", c.pirq, c.rc, r);
        KEXPECT_EQ(xen_irq_from_gsi(g) > 0, c.bound, "pirq=%d rc=%ld", c.pirq, c.rc);
        if (r > 0) {
            KEXPECT_EQ(xen_pirq_from_irq((unsigned)r), c.pirq);
            KEXPECT(!strcmp(irq_to_desc((unsigned)r)->name, "ioapic-level"));
            KEXPECT_EQ(xen_destroy_irq(r), 0);
        } else {
            KEXPECT_EQ(r, -1);
        }
    }
}

KTEST(hvsim_xen_pci, device_owners)
{
    bare_dev *pa = bare_dev::make(), *pb = bare_dev::make();
    KASSERT(pa && pb);
    bare_dev &a = *pa, &b = *pb;
    struct {
        char op;           // r: register, u: unregister, f: find
        struct pci_dev *dev;
        u16 dom;
        int want;
    } steps[] = {
        { 'r', &a.dev, 5, 0 },  { 'r', &a.dev, 6, -EEXIST }, { 'f', &a.dev, 0, 5 },
        { 'f', &b.dev, 0, -ENODEV }, { 'r', &b.dev, 7, 0 }, { 'f', &b.dev, 0, 7 },
        { 'u', &a.dev, 0, 0 },  { 'u', &a.dev, 0, -ENODEV }, { 'f', &a.dev, 0, -ENODEV },
        { 'f', &b.dev, 0, 7 },  { 'u', &b.dev, 0, 0 },
    };
    int i = 0;
    for (const auto &s : steps) {
        int r = s.op == 'r'   ? xen_register_device_domain_owner(s.dev, s.dom)
                : s.op == 'u' ? xen_unregister_device_domain_owner(s.dev)
                              : xen_find_device_domain_owner(s.dev);
        KEXPECT_EQ(r, s.want, "step %d (%c)", i, s.op);
        i++;
    }
    kfree(pa);
    kfree(pb);
}

KTEST(hvsim_xen_pci, msi_setup_refusals)
{
    bare_dev *pd = bare_dev::make();
    KASSERT(pd);
    bare_dev &d = *pd;
    // Several plain MSI vectors are not offered: the core falls back to one.
    KEXPECT_EQ(xen_setup_msi_irqs(&d.dev, 4, PCI_CAP_ID_MSI), 1);
    KEXPECT_EQ(xen_hvm_setup_msi_irqs(&d.dev, 4, PCI_CAP_ID_MSI), 1);
    KEXPECT_EQ(xen_initdom_setup_msi_irqs(&d.dev, 4, PCI_CAP_ID_MSI), 1);
    // No front end.
    KASSERT(!xen_pci_frontend);
    KEXPECT_EQ(xen_setup_msi_irqs(&d.dev, 1, PCI_CAP_ID_MSI), -ENODEV);
    KEXPECT_EQ(xen_setup_msi_irqs(&d.dev, 2, PCI_CAP_ID_MSIX), -ENODEV);

    xen_pci_frontend = &test_frontend;
    // The front end's own refusal.
    fe_rc = -ENOSPC;
    KEXPECT_EQ(xen_setup_msi_irqs(&d.dev, 2, PCI_CAP_ID_MSIX), -ENOSPC);
    // A PIRQ past the binding's map is refused; the good one is bound.
    fe_rc = 0;
    fe_pirqs[0] = 9;
    fe_pirqs[1] = 70000;
    KEXPECT_EQ(xen_setup_msi_irqs(&d.dev, 2, PCI_CAP_ID_MSIX), -EINVAL);
    KEXPECT(d.desc[0].irq > 0);
    KEXPECT_EQ(d.desc[1].irq, 0u);
    if (d.desc[0].irq > 0) {
        KEXPECT_EQ(xen_pirq_from_irq(d.desc[0].irq), 9);
        KEXPECT_EQ(xen_irq_from_pirq(9), (int)d.desc[0].irq);
        xen_teardown_msi_irq(d.desc[0].irq);
        KEXPECT_EQ(xen_irq_from_pirq(9), -1);
    }
    xen_pci_frontend = nullptr;
    kfree(pd);
}

// A device keeps the PIRQ message it was given: a second set-up finds the
// PIRQ bound and keeps the IRQ; a message naming a PIRQ past the map, or a
// hypervisor handing one out, gets nothing bound.
KTEST(hvsim_xen_pci, hvm_msi_keeps_its_pirq)
{
    physdev_hook hook;
    bare_dev *pd = bare_dev::make();
    auto *table = (u32 *)kzalloc(2 * PCI_MSIX_ENTRY_SIZE, GFP_KERNEL);
    KASSERT(pd && table);
    bare_dev &d = *pd;
    for (int i = 0; i < 2; i++) {
        d.desc[i].msi_attrib.entry_nr = (u16)i;
        d.desc[i].mask_base = table;
    }
    hv.free_next = 0x1234;
    KASSERT(xen_hvm_setup_msi_irqs(&d.dev, 2, PCI_CAP_ID_MSIX) == 0);
    KEXPECT_EQ(hv.free_calls, 2);
    // The message of PIRQ 0x1234: its low byte in the destination field.
    KEXPECT_EQ(table[0], 0xfee34000u);
    KEXPECT_EQ(table[1], 0x1200u);
    KEXPECT_EQ(table[2], XEN_PIRQ_MSI_DATA);
    unsigned irq0 = d.desc[0].irq, irq1 = d.desc[1].irq;
    KEXPECT(irq0 > 0 && irq1 > 0 && irq0 != irq1);
    KEXPECT_EQ(xen_pirq_from_irq(irq0), 0x1234);
    KEXPECT_EQ(xen_pirq_from_irq(irq1), 0x1235);

    d.desc[0].irq = d.desc[1].irq = 0;
    KEXPECT_EQ(xen_hvm_setup_msi_irqs(&d.dev, 2, PCI_CAP_ID_MSIX), 0);
    KEXPECT_EQ(hv.free_calls, 2);
    KEXPECT_EQ(d.desc[0].irq, irq0);
    KEXPECT_EQ(d.desc[1].irq, irq1);
    KEXPECT_EQ(xen_irq_from_pirq(0x1234), (int)irq0);
    xen_teardown_msi_irq(irq0);
    xen_teardown_msi_irq(irq1);

    // Entry 0 names PIRQ 0x12345; the hypervisor then hands out one past
    // the map.
    table[0] = xen_pci::msg_address_lo(0x12345);
    table[1] = xen_pci::msg_address_hi(0x12345);
    hv.free_next = XEN_NR_PIRQS;
    d.desc[0].irq = d.desc[1].irq = 0;
    KEXPECT_EQ(xen_hvm_setup_msi_irqs(&d.dev, 2, PCI_CAP_ID_MSIX), -EINVAL);
    KEXPECT_EQ(hv.free_calls, 3);
    KEXPECT_EQ(d.desc[0].irq, 0u);
    // A refusal to hand one out.
    hv.free_rc = -ENOSPC;
    KEXPECT_EQ(xen_hvm_setup_msi_irqs(&d.dev, 2, PCI_CAP_ID_MSIX), -ENODEV);
    kfree(table);
    kfree(pd);
}

// The initial domain's device reports and MSI maps on a hypervisor without
// the segment-aware commands: the first refusal falls back, and every
// later request uses the old command at once. (Run once per boot: the
// fallback is for good.)
KTEST(hvsim_xen_pci, segment_commands_fall_back_for_good)
{
    physdev_hook hook;
    bare_dev *pa = bare_dev::make(), *pb = bare_dev::make();
    auto *bus = (struct pci_bus *)kzalloc(sizeof(struct pci_bus), GFP_KERNEL);
    auto *bus1 = (struct pci_bus *)kzalloc(sizeof(struct pci_bus), GFP_KERNEL);
    KASSERT(pa && pb && bus && bus1);
    static int segment1 = 1;
    bus->number = 3;
    bus1->number = 3;
    bus1->sysdata = &segment1;
    pa->dev.bus = bus;
    pa->dev.devfn = PCI_DEVFN(2, 0);
    pb->dev.bus = bus;
    pb->dev.devfn = PCI_DEVFN(2, 1);
    pb->dev.is_virtfn = 1;
    pb->dev.physfn = &pa->dev;

    struct {
        struct pci_dev *dev;
        struct pci_bus *bus;
        unsigned long action;
        int cmds[2];       // 0: no second command
    } steps[] = {
        { &pa->dev, bus, BUS_NOTIFY_ADD_DEVICE, { PHYSDEVOP_pci_device_add, PHYSDEVOP_manage_pci_add } },
        { &pa->dev, bus, BUS_NOTIFY_ADD_DEVICE, { PHYSDEVOP_manage_pci_add, 0 } },
        { &pb->dev, bus, BUS_NOTIFY_ADD_DEVICE, { PHYSDEVOP_manage_pci_add_ext, 0 } },
        { &pa->dev, bus, BUS_NOTIFY_DEL_DEVICE, { PHYSDEVOP_manage_pci_remove, 0 } },
        { &pa->dev, bus1, BUS_NOTIFY_ADD_DEVICE, { 0, 0 } },   // segment 1: not reportable
    };
    hv.add_rc = -ENOSYS;
    int i = 0;
    for (const auto &st : steps) {
        st.dev->bus = st.bus;
        hv.ncmds = 0;
        KEXPECT_EQ(xen_pci::xen_pci_notifier(nullptr, st.action, &st.dev->dev), NOTIFY_OK);
        int want = st.cmds[0] ? (st.cmds[1] ? 2 : 1) : 0;
        KEXPECT_EQ(hv.ncmds, want, "step %d", i);
        for (int k = 0; k < want && k < hv.ncmds; k++)
            KEXPECT_EQ(hv.cmds[k], st.cmds[k], "step %d command %d", i, k);
        i++;
    }
    KEXPECT_EQ(hv.last_ext.is_virtfn, 1u);
    KEXPECT_EQ(hv.last_ext.physfn.bus, 3);
    KEXPECT_EQ(hv.last_ext.physfn.devfn, PCI_DEVFN(2, 0));
    pa->dev.bus = bus;

    // MSI of a device lent to domain 5: the segment form is refused with
    // -EINVAL on segment 0, the plain form maps, and stays.
    KASSERT(xen_register_device_domain_owner(&pa->dev, 5) == 0);
    list_del(&pa->desc[1].list);
    pa->desc[0].msi_attrib.is_msix = 0;
    hv.msi_seg_rc = -EINVAL;
    hv.map_pirq = 77;
    for (int round = 0; round < 2; round++) {
        hv.ncmds = 0;
        hv.map_calls = 0;
        pa->desc[0].irq = 0;
        KEXPECT_EQ(xen_initdom_setup_msi_irqs(&pa->dev, 1, PCI_CAP_ID_MSI), 0, "round %d", round);
        KEXPECT_EQ(hv.map_calls, round == 0 ? 2 : 1, "round %d", round);
        KEXPECT_EQ(hv.last.type, MAP_PIRQ_TYPE_MSI, "round %d", round);
        KEXPECT_EQ(hv.last.domid, (domid_t)5, "round %d", round);
        KEXPECT_EQ(hv.last.bus, 3, "round %d", round);
        KEXPECT_EQ(hv.last.devfn, (int)PCI_DEVFN(2, 0), "round %d", round);
        KEXPECT(pa->desc[0].irq > 0, "round %d", round);
        if (pa->desc[0].irq > 0) {
            KEXPECT_EQ(xen_pirq_from_irq(pa->desc[0].irq), 77);
            xen_teardown_msi_irq(pa->desc[0].irq);
        }
    }
    KEXPECT_EQ(xen_unregister_device_domain_owner(&pa->dev), 0);
    kfree(bus);
    kfree(bus1);
    kfree(pa);
    kfree(pb);
}
