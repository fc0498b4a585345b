// Fix-up rows for QEMU's edu device (1234:11e8) in every phase: each hook
// notes the device and the phase it ran in, so the cases can check that
// each ran once, on the right device, in the order of the phases and, in
// one phase, of the rows. Run only when named: the PCI boots carry the
// devices (cmake/tests.cmake).
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/atomic.h>
#include <tovra/kernel.h>
#include <tovra/dma-mapping.h>

namespace {

constexpr u16 EDU_VENDOR = 0x1234, EDU_DEVICE = 0x11e8;
constexpr u16 TESTDEV_VENDOR = 0x1b36, TESTDEV_DEVICE = 0x0005;

enum hook_id : u8 {
    H_EARLY, H_HEADER_A, H_HEADER_B, H_CLASS_OTHERS, H_NEVER, H_FINAL, H_ENABLE, H_RESUME,
    H_RESUME_EARLY, H_SUSPEND, H_NR
};

struct note {
    struct pci_dev *dev;
    hook_id hook;
};

constexpr int MAX_NOTES = 256;
note notes[MAX_NOTES];
atomic_t nr_notes;

void record(struct pci_dev *dev, hook_id hook)
{
    int i = atomic_inc_return(&nr_notes) - 1;
    if (i < MAX_NOTES)
        notes[i] = { dev, hook };
}

void hook_early(struct pci_dev *dev) { record(dev, H_EARLY); }
void hook_header_a(struct pci_dev *dev) { record(dev, H_HEADER_A); }
void hook_header_b(struct pci_dev *dev) { record(dev, H_HEADER_B); }
void hook_class_others(struct pci_dev *dev) { record(dev, H_CLASS_OTHERS); }
void hook_never(struct pci_dev *dev) { record(dev, H_NEVER); }
void hook_final(struct pci_dev *dev) { record(dev, H_FINAL); }
void hook_enable(struct pci_dev *dev) { record(dev, H_ENABLE); }
void hook_resume(struct pci_dev *dev) { record(dev, H_RESUME); }
void hook_resume_early(struct pci_dev *dev) { record(dev, H_RESUME_EARLY); }
void hook_suspend(struct pci_dev *dev) { record(dev, H_SUSPEND); }

DECLARE_PCI_FIXUP_EARLY(EDU_VENDOR, EDU_DEVICE, hook_early);
// Both rows match: B runs after A.
DECLARE_PCI_FIXUP_HEADER(EDU_VENDOR, EDU_DEVICE, hook_header_a);
DECLARE_PCI_FIXUP_HEADER(PCI_FIXUP_ANY_ID, EDU_DEVICE, hook_header_b);
// Base class "other" with sub-class 0x00, whatever the interface: edu and
// pci-testdev both.
DECLARE_PCI_FIXUP_CLASS_HEADER(PCI_FIXUP_ANY_ID, PCI_FIXUP_ANY_ID, 0x00ff, 8, hook_class_others);
// Rows that must not match edu: another interface, another device, another
// vendor.
DECLARE_PCI_FIXUP_CLASS_HEADER(EDU_VENDOR, EDU_DEVICE, 0x00ff01, 0, hook_never);
DECLARE_PCI_FIXUP_HEADER(EDU_VENDOR, EDU_DEVICE + 1, hook_never);
DECLARE_PCI_FIXUP_EARLY(EDU_VENDOR + 1, EDU_DEVICE, hook_never);
DECLARE_PCI_FIXUP_FINAL(EDU_VENDOR, EDU_DEVICE, hook_final);
DECLARE_PCI_FIXUP_ENABLE(EDU_VENDOR, EDU_DEVICE, hook_enable);
DECLARE_PCI_FIXUP_RESUME(EDU_VENDOR, EDU_DEVICE, hook_resume);
DECLARE_PCI_FIXUP_RESUME_EARLY(EDU_VENDOR, EDU_DEVICE, hook_resume_early);
DECLARE_PCI_FIXUP_SUSPEND(EDU_VENDOR, EDU_DEVICE, hook_suspend);

// The notes start-up left; the cases add theirs after them.
int boot_notes;

int __init mark_boot_notes(void)
{
    boot_notes = atomic_read(&nr_notes);
    return 0;
}
late_initcall(mark_boot_notes);

int count_notes(struct pci_dev *dev, hook_id hook, int from = 0, int end = MAX_NOTES)
{
    int n = 0;
    end = min(end, atomic_read(&nr_notes));
    for (int i = from; i < end && i < MAX_NOTES; i++)
        n += notes[i].dev == dev && notes[i].hook == hook;
    return n;
}

// Where a device's note of one hook from start-up is; -1 when absent.
int note_index(struct pci_dev *dev, hook_id hook)
{
    for (int i = 0; i < boot_notes && i < MAX_NOTES; i++)
        if (notes[i].dev == dev && notes[i].hook == hook)
            return i;
    return -1;
}

} // namespace

KTEST(pci_fixup, boot_phases_ran_once_in_order)
{
    KASSERT(boot_notes < MAX_NOTES);
    KEXPECT(pci_apply_fixup_final_quirks);
    // The last early or header note of all: the final phase of the devices
    // found at boot waits for the start-up pass, after the whole scan.
    int last_scan = -1, first_final = MAX_NOTES;
    for (int i = 0; i < boot_notes; i++) {
        if (notes[i].hook == H_FINAL)
            first_final = first_final < i ? first_final : i;
        else if (notes[i].hook <= H_CLASS_OTHERS)
            last_scan = i;
    }
    KEXPECT(last_scan < first_final, "scan note %d, first final note %d", last_scan, first_final);

    int edus = 0;
    struct pci_dev *dev = nullptr;
    while ((dev = pci_get_device(EDU_VENDOR, EDU_DEVICE, dev)) != nullptr) {
        edus++;
        static constexpr hook_id once[] = { H_EARLY, H_HEADER_A, H_HEADER_B, H_CLASS_OTHERS,
                                            H_FINAL };
        for (hook_id h : once)
            KEXPECT_EQ(count_notes(dev, h, 0, boot_notes), 1, "%s hook %d", pci_name(dev), h);
        int order[] = { note_index(dev, H_EARLY), note_index(dev, H_HEADER_A),
                        note_index(dev, H_HEADER_B), note_index(dev, H_FINAL) };
        for (size_t i = 1; i < ARRAY_SIZE(order); i++)
            KEXPECT(order[i - 1] < order[i], "%s: step %zu at %d, next at %d", pci_name(dev),
                    i - 1, order[i - 1], order[i]);
    }
    // Both machines carry one edu on the root bus and one behind bridges.
    KEXPECT_EQ(edus, 2);

    // The class row matches pci-testdev too, the device rows do not.
    struct pci_dev *td = pci_get_device(TESTDEV_VENDOR, TESTDEV_DEVICE, nullptr);
    KASSERT(td != nullptr);
    KEXPECT_EQ(count_notes(td, H_CLASS_OTHERS, 0, boot_notes), 1);
    KEXPECT_EQ(count_notes(td, H_EARLY, 0, boot_notes) + count_notes(td, H_HEADER_A, 0, boot_notes) +
                   count_notes(td, H_FINAL, 0, boot_notes),
               0);
    pci_dev_put(td);
    for (int i = 0; i < boot_notes; i++) {
        KEXPECT(notes[i].hook != H_NEVER, "row matched %s", pci_name(notes[i].dev));
        KEXPECT(notes[i].hook == H_CLASS_OTHERS ||
                    (notes[i].dev->vendor == EDU_VENDOR && notes[i].dev->device == EDU_DEVICE),
                "hook %d ran on %s", notes[i].hook, pci_name(notes[i].dev));
    }
}

KTEST(pci_fixup, later_phases_run_only_their_rows)
{
    struct pci_dev *dev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
    KASSERT(dev != nullptr);
    KASSERT(!pci_is_enabled(dev));
    for (int i = 0; i < PCI_ROM_RESOURCE; i++) {
        struct resource *r = &dev->resource[i];
        if (r->flags && !r->parent)
            if (struct resource *root = pci_find_parent_resource(dev, r))
                request_resource(root, r);
    }

    // Enabling runs the enable phase once, on the first enable only.
    int from = atomic_read(&nr_notes);
    KASSERT(pci_enable_device(dev) == 0);
    KASSERT(pci_enable_device(dev) == 0);
    KEXPECT_EQ(count_notes(dev, H_ENABLE, from), 1);
    KEXPECT_EQ(atomic_read(&nr_notes) - from, 1);
    pci_disable_device(dev);
    pci_disable_device(dev);

    // Each power-management phase runs its own run of the table and no
    // neighbour's.
    struct {
        enum pci_fixup_pass pass;
        hook_id hook;
    } passes[] = {
        { pci_fixup_resume, H_RESUME },
        { pci_fixup_resume_early, H_RESUME_EARLY },
        { pci_fixup_suspend, H_SUSPEND },
        { pci_fixup_enable, H_ENABLE },
        { pci_fixup_final, H_FINAL },
    };
    for (auto &p : passes) {
        from = atomic_read(&nr_notes);
        pci_fixup_device(p.pass, dev);
        KEXPECT_EQ(atomic_read(&nr_notes) - from, 1, "pass %d", p.pass);
        KEXPECT_EQ(count_notes(dev, p.hook, from), 1, "pass %d", p.pass);
    }

    // Passes past the last phase, and the final phase while it is held
    // back, run nothing.
    from = atomic_read(&nr_notes);
    pci_fixup_device(pci_fixup_nr_passes, dev);
    pci_fixup_device((enum pci_fixup_pass)-1, dev);
    pci_apply_fixup_final_quirks = false;
    pci_fixup_device(pci_fixup_final, dev);
    pci_apply_fixup_final_quirks = true;
    KEXPECT_EQ(atomic_read(&nr_notes) - from, 0);
    pci_dev_put(dev);
}

// Host bridges keep their decoding on while their BARs are sized; nothing
// else is marked.
KTEST(pci_fixup, host_bridges_keep_decoding)
{
    int hosts = 0;
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        bool host = (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST;
        hosts += host;
        KEXPECT_EQ(dev->mmio_always_on, host ? 1u : 0u, "%s class %06x", pci_name(dev),
                   dev->class_);
    }
    KEXPECT_EQ(hosts, 1);
}

// A VIA PCI-to-PCI bridge forbids dual-address cycles unless "iommu=" chose
// already; a VIA function of another class does not. pci-testdev wears the
// identities for the call.
KTEST(pci_fixup, via_bridge_forbids_dac)
{
    struct pci_dev *dev = pci_get_device(TESTDEV_VENDOR, TESTDEV_DEVICE, nullptr);
    KASSERT(dev != nullptr);
    const u16 vendor = dev->vendor;
    const unsigned int class_ = dev->class_;
    const int saved = forbid_dac;
    struct {
        u16 vendor;
        unsigned int class_;
        int before, after;
    } cases[] = {
        { PCI_VENDOR_ID_VIA, PCI_CLASS_BRIDGE_PCI << 8, 0, 1 },
        { PCI_VENDOR_ID_VIA, (PCI_CLASS_BRIDGE_PCI << 8) | 1, 0, 1 },
        { PCI_VENDOR_ID_VIA, PCI_CLASS_BRIDGE_PCI << 8, -1, -1 },
        { PCI_VENDOR_ID_VIA, PCI_CLASS_BRIDGE_HOST << 8, 0, 0 },
        { PCI_VENDOR_ID_INTEL, PCI_CLASS_BRIDGE_PCI << 8, 0, 0 },
    };
    for (auto &c : cases) {
        dev->vendor = c.vendor;
        dev->class_ = c.class_;
        forbid_dac = c.before;
        pci_fixup_device(pci_fixup_final, dev);
        KEXPECT_EQ(forbid_dac, c.after, "%04x class %06x", c.vendor, c.class_);
    }
    dev->vendor = vendor;
    dev->class_ = class_;
    forbid_dac = saved;
    pci_dev_put(dev);
}

// The platform's header rows that only correct the kernel's view of a
// function: pci-testdev wears each chip's identity for the call.
KTEST(pci_fixup, platform_header_rows)
{
    struct pci_dev *dev = pci_get_device(TESTDEV_VENDOR, TESTDEV_DEVICE, nullptr);
    KASSERT(dev != nullptr);
    const u16 vendor = dev->vendor, device = dev->device;
    const unsigned int class_ = dev->class_, irq = dev->irq;
    const bool transparent = dev->transparent;
    unsigned long flags[4];
    for (int i = 0; i < 4; i++)
        flags[i] = dev->resource[i].flags;
    const unsigned int max_latency = pcibios_max_latency;

    auto wear = [&](u16 v, u16 d, unsigned int c) {
        dev->vendor = v;
        dev->device = d;
        dev->class_ = c;
        pci_fixup_device(pci_fixup_header, dev);
    };
    auto restore = [&]() {
        dev->vendor = vendor;
        dev->device = device;
        dev->class_ = class_;
        dev->irq = irq;
        dev->transparent = transparent;
        for (int i = 0; i < 4; i++)
            dev->resource[i].flags = flags[i];
        pcibios_max_latency = max_latency;
    };

    // Only 0x24xx bridges of the vendor are transparent.
    wear(PCI_VENDOR_ID_INTEL, 0x244e, PCI_CLASS_BRIDGE_PCI << 8);
    KEXPECT(dev->transparent);
    restore();
    wear(PCI_VENDOR_ID_INTEL, 0x2450, PCI_CLASS_BRIDGE_HOST << 8);
    KEXPECT(!dev->transparent, "not a PCI-to-PCI bridge");
    static constexpr u16 others[] = { 0x3400, 0x2540 };
    for (u16 other : others) {
        wear(PCI_VENDOR_ID_INTEL, other, PCI_CLASS_BRIDGE_PCI << 8);
        KEXPECT(!dev->transparent, "another family: %04x", other);
    }
    restore();

    wear(PCI_VENDOR_ID_INTEL, 0x7113, class_);
    KEXPECT_EQ(dev->irq, 9u);
    restore();

    wear(PCI_VENDOR_ID_SI, 0x5597, class_);
    KEXPECT_EQ(pcibios_max_latency, 32u);
    restore();

    wear(PCI_VENDOR_ID_NCR, 0x0001, 0);
    KEXPECT_EQ(dev->class_, (unsigned int)PCI_CLASS_STORAGE_SCSI << 8);
    wear(PCI_VENDOR_ID_NCR, 0x0001, 0x010400);
    KEXPECT_EQ(dev->class_, 0x010400u, "a class already set stays");
    restore();

    wear(PCI_VENDOR_ID_SIEMENS, 0x0015, class_);
    KEXPECT(dev->resource[0].flags & IORESOURCE_PCI_FIXED);
    KEXPECT_EQ(dev->resource[1].flags, flags[1]);
    restore();

    wear(PCI_VENDOR_ID_UMC, 0x673a, class_);
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(dev->resource[i].flags, flags[i] | PCI_BASE_ADDRESS_SPACE_IO, "BAR %d", i);
    restore();
    pci_dev_put(dev);
}
