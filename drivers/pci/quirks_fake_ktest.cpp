// The core's and the platform's fix-ups on crafted functions: a function of
// a fake domain wears a chip's identity, a phase of the table runs, and its
// configuration space shows what the hook wrote. Then what the fix-ups did
// to the emulator's own chipset and devices at boot (pci_quirks_boot, run
// only when named: the PCI boots carry the devices, cmake/tests.cmake).
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/msi.h>
#include <tovra/kernel.h>
#include <tovra/mm.h>
#include <tovra/vgaarb.h>
#include <tovra/dmi.h>
#include <tovra/usb/pci_quirks.h>
#include <x86/io.h>
#include <x86/io_apic.h>
#include <x86/pci_x86.h>
#include "pci.h"
#include "fake_domain_ktest.h"

namespace {

// One function on bus 0 of a fresh fake domain; its bus reads and writes
// the crafted space.
struct chameleon {
    struct pci_bus *bus = nullptr;
    struct pci_dev *dev = nullptr;
    struct fake_fn *fn = nullptr;
    u16 vendor = 0, device = 0;
    u8 revision = 0;
    unsigned int class_ = 0;

    bool setup()
    {
        if (!new_domain())
            return false;
        fn = add_fn(0, 1, 0, 0x1111, 0x2222, 0xff0000, 0);
        bus = scan_fake_domain();
        dev = bus ? fake_dev(0, 1, 0) : nullptr;
        if (!dev)
            return false;
        vendor = dev->vendor;
        device = dev->device;
        revision = dev->revision;
        class_ = dev->class_;
        return true;
    }

    // The function as that chip, its space from offset 0x40 up cleared.
    void wear(u16 v, u16 d, u8 rev = 0, unsigned int cls = 0xff0000)
    {
        dev->vendor = v;
        dev->device = d;
        dev->revision = rev;
        dev->class_ = cls;
        memset(&fn->cfg[0x40], 0, sizeof(fn->cfg) - 0x40);
        fn->cfg[PCI_CAPABILITY_LIST] = 0;
        put16(&fn->cfg[PCI_STATUS], 0);
    }

    ~chameleon()
    {
        if (dev) {
            dev->vendor = vendor;
            dev->device = device;
            dev->revision = revision;
            dev->class_ = class_;
            pci_dev_put(dev);
        }
        if (bus)
            remove_fake_domain(bus);
        vfree(fd);
        fd = nullptr;
    }
};

struct byte_at {
    u16 off;
    u8 val;
};

} // namespace

// Chipset registers each hook corrects, and the neighbours it leaves: a
// table of chips, the bytes firmware left and the bytes the phase must end
// with.
KTEST(pci_quirks, chipset_registers)
{
    chameleon c;
    KASSERT(c.setup());
    static const struct {
        const char *what;
        u16 vendor, device;
        u8 revision;
        unsigned int class_;
        enum pci_fixup_pass pass;
        byte_at before[4];
        byte_at after[6];
    } cases[] = {
        { "VT8237 APIC de-assert bypassed", 0x1106, 0x3227, 0, 0xff0000, pci_fixup_final,
          { { 0x5b, 0x41 } }, { { 0x5b, 0x49 } } },
        { "450NX C0 restreaming off", 0x8086, 0x84cb, 4, 0xff0000, pci_fixup_final,
          { { 0x40, 0x41 } }, { { 0x40, 0x01 } } },
        { "450NX other revision untouched", 0x8086, 0x84cb, 3, 0xff0000, pci_fixup_final,
          { { 0x40, 0x41 } }, { { 0x40, 0x41 } } },
        { "MediaGX slave disconnect boundary", 0x1078, 0x0001, 0, 0xff0000, pci_fixup_final,
          { { 0x41, 0x03 } }, { { 0x41, 0x01 } } },
        { "AMD ordering and its companion bit", 0x1022, 0x700c, 0, 0xff0000, pci_fixup_final,
          { { 0x4c, 0x02 } }, { { 0x4c, 0x06 }, { 0x86, 0x80 } } },
        { "AMD ordering already set", 0x1022, 0x700c, 0, 0xff0000, pci_fixup_final,
          { { 0x4c, 0x06 } }, { { 0x4c, 0x06 }, { 0x86, 0x00 } } },
        { "CardBus legacy base cleared", 0x104c, 0xac56, 0, 0x060700, pci_fixup_final,
          { { 0x44, 0xe1 }, { 0x45, 0x03 } }, { { 0x44, 0 }, { 0x45, 0 } } },
        { "Intel boot interrupts off", 0x8086, 0x25ac, 0, 0xff0000, pci_fixup_final,
          { { 0x40, 0x12 }, { 0x41, 0x01 } }, { { 0x40, 0x12 }, { 0x41, 0x41 } } },
        { "AMD 8111 boot interrupts off", 0x1022, 0x746b, 0, 0xff0000, pci_fixup_final,
          { { 0x56, 0x34 }, { 0x57, 0x12 } }, { { 0x56, 0 }, { 0x57, 0 } } },
        { "AMD 813x boot interrupts off", 0x1022, 0x7458, 0x11, 0xff0000, pci_fixup_final,
          { { 0x40, 0xff } }, { { 0x40, 0xfe } } },
        { "AMD 813x revision without the bit", 0x1022, 0x7458, 0x12, 0xff0000, pci_fixup_final,
          { { 0x40, 0xff } }, { { 0x40, 0xff } } },
        { "VIA latency without a VIA south bridge", 0x1106, 0x0305, 0, 0xff0000, pci_fixup_final,
          { { 0x76, 0x20 } }, { { 0x76, 0x20 } } },
        { "MCH overflow device shown", 0x8086, 0x2570, 0, 0xff0000, pci_fixup_early,
          { { 0xf4, 0x01 } }, { { 0xf4, 0x03 } } },
        { "SiS 96x SMBus shown", 0x1039, 0x0961, 0, 0xff0000, pci_fixup_header,
          { { 0x77, 0x13 } }, { { 0x77, 0x03 } } },
        { "SiS 96x SMBus on resume", 0x1039, 0x0018, 0, 0xff0000, pci_fixup_resume_early,
          { { 0x77, 0x10 } }, { { 0x77, 0x00 } } },
        { "SiS 503 that hides no 96x restores its register", 0x1039, 0x0008, 0, 0xff0000,
          pci_fixup_header, { { 0x40, 0x05 }, { 0x77, 0x10 } }, { { 0x40, 0x05 }, { 0x77, 0x10 } } },
        { "VT82C598 shows its ID", 0x1106, 0x0597, 0, 0xff0000, pci_fixup_header,
          { { 0xfc, 0x5a } }, { { 0xfc, 0x00 } } },
        { "Ricoh R5C832: disabled, base clock untouched", 0x1180, 0x0832, 0, 0xff0000,
          pci_fixup_early, { { 0xca, 0x11 }, { 0xcb, 0x01 } },
          { { 0xca, 0x11 }, { 0xcb, 0x03 }, { 0xe1, 0x00 }, { 0xfc, 0x00 }, { 0xf9, 0x00 } } },
        { "Ricoh E822: base clock and disabled", 0x1180, 0xe822, 0, 0xff0000, pci_fixup_early,
          { { 0xca, 0x11 }, { 0xfc, 0x77 } },
          { { 0xca, 0x11 }, { 0xcb, 0x02 }, { 0xe1, 0x32 }, { 0xfc, 0x00 }, { 0xf9, 0x00 } } },
        { "Ricoh already disabled", 0x1180, 0x0832, 0, 0xff0000, pci_fixup_early,
          { { 0xca, 0x11 }, { 0xcb, 0x02 } }, { { 0xca, 0x11 }, { 0xcb, 0x02 } } },
        { "Ricoh RL5C476 unlocked, disabled, locked", 0x1180, 0x0476, 0, 0xff0000,
          pci_fixup_resume_early, { { 0x8e, 0x12 }, { 0x8d, 0x34 } },
          { { 0x8e, 0x12 }, { 0x8d, 0x34 }, { 0xb7, 0x02 } } },
        { "read completion coalescing off", 0x8086, 0x25d0, 0, 0xff0000, pci_fixup_header,
          { { 0x48, 0x33 }, { 0x49, 0x05 } }, { { 0x48, 0x33 }, { 0x49, 0x01 } } },
        { "AMD IDE mode to AHCI behind the unlock bit", 0x1022, 0x7800, 0, 0x01018f,
          pci_fixup_header, { { 0x40, 0x10 }, { 0x0a, 0x01 } },
          { { 0x40, 0x10 }, { 0x09, 0x01 }, { 0x0a, 0x06 } } },
        { "IDE channels in one mode already", 0x8086, 0x248a, 0, 0x010185, pci_fixup_early,
          { { 0x09, 0x85 } }, { { 0x09, 0x85 } } },
        { "IDE channels in mixed modes to legacy", 0x8086, 0x248a, 0, 0x010181, pci_fixup_early,
          { { 0x09, 0x81 } }, { { 0x09, 0x80 } } },
    };
    const u16 cfg_device = *(u16 *)&c.fn->cfg[PCI_DEVICE_ID];
    // Read completion coalescing is turned off only while payloads are tuned.
    const enum pcie_bus_config_types saved_config = pcie_bus_config;
    pcie_bus_config = PCIE_BUS_SAFE;
    for (auto &k : cases) {
        c.wear(k.vendor, k.device, k.revision, k.class_);
        c.fn->cfg[0x09] = (u8)k.class_;
        c.fn->cfg[0x0a] = (u8)(k.class_ >> 8);
        for (auto &b : k.before)
            if (b.off)
                c.fn->cfg[b.off] = b.val;
        pci_fixup_device(k.pass, c.dev);
        for (auto &a : k.after)
            if (a.off)
                KEXPECT_EQ(c.fn->cfg[a.off], a.val, "%s: byte %#x", k.what, a.off);
    }
    // The 598's device ID is read again from the function.
    c.wear(0x1106, 0x0597);
    pci_fixup_device(pci_fixup_header, c.dev);
    KEXPECT_EQ(c.dev->device, cfg_device);

    // The settings that a boot option or the table's state switches off.
    const int saved_quirk = noioapicquirk;
    noioapicquirk = 1;
    c.wear(0x8086, 0x25ac);
    pci_fixup_device(pci_fixup_resume, c.dev);
    KEXPECT_EQ(c.fn->cfg[0x41], 0, "noioapicquirk");
    noioapicquirk = saved_quirk;
    pci_fixup_device(pci_fixup_resume, c.dev);
    KEXPECT_EQ(c.fn->cfg[0x41], 0x40, "boot interrupts off again on resume");

    pcie_bus_config = PCIE_BUS_TUNE_OFF;
    c.wear(0x8086, 0x25d0);
    c.fn->cfg[0x49] = 0x04;
    pci_fixup_device(pci_fixup_header, c.dev);
    KEXPECT_EQ(c.fn->cfg[0x49], 0x04, "payload tuning off");
    pcie_bus_config = saved_config;
}

// A board outside the table leaves the LPC bridge's SMBus hidden; a listed
// one gets it back.
KTEST(pci_quirks, hidden_smbus)
{
    chameleon c;
    KASSERT(c.setup());
    const int saved = asus_hides_smbus;
    struct {
        u16 subsystem_vendor, bridge, subsystem_device;
        int hides;
    } boards[] = {
        { 0x103c, 0x2570, 0x12bc, 1 },
        { 0x103c, 0x2570, 0x12be, 0 },
        { 0x1043, 0x1a30, 0x1626, 1 },
        { 0x0e11, 0x3340, 0x0059, 0 },
        { 0x144d, 0x2570, 0xc00c, 0 },
    };
    for (auto &b : boards) {
        asus_hides_smbus = 0;
        c.wear(0x8086, b.bridge, 0, 0x060000);
        c.dev->subsystem_vendor = b.subsystem_vendor;
        c.dev->subsystem_device = b.subsystem_device;
        pci_fixup_device(pci_fixup_header, c.dev);
        KEXPECT_EQ(asus_hides_smbus, b.hides, "%04x:%04x on bridge %04x", b.subsystem_vendor,
                   b.subsystem_device, b.bridge);

        c.wear(0x8086, 0x24d0, 0, 0x060100);
        c.fn->cfg[0xf2] = 0x0c;
        pci_fixup_device(pci_fixup_resume_early, c.dev);
        KEXPECT_EQ(c.fn->cfg[0xf2], b.hides ? 0x04 : 0x0c, "LPC of %04x:%04x", b.subsystem_vendor,
                   b.subsystem_device);
    }
    c.dev->subsystem_vendor = c.dev->subsystem_device = 0;
    asus_hides_smbus = saved;
}

// Fields of the device and knobs of the core that the flag hooks set.
KTEST(pci_quirks, flags_the_core_reads)
{
    chameleon c;
    KASSERT(c.setup());
    struct pci_dev *d = c.dev;
    c.wear(0x15b3, 0x5a44);
    pci_fixup_device(pci_fixup_final, d);
    KEXPECT(d->broken_parity_status);
    c.wear(0x1179, 0x0605);
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT(d->transparent);
    c.wear(0x3388, 0x0020);
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT(d->is_hotplug_bridge);
    c.wear(0x1814, 0x0601);
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT(d->broken_intx_masking);
    c.wear(0x1924, 0x0710);
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT_EQ(d->pcie_mpss, 1);

    // IDE controllers of four vendors, by class only.
    static constexpr u16 ide_vendors[] = { 0x1106, 0x10b9, 0x1002, 0x1166 };
    for (u16 v : ide_vendors) {
        d->dev_flags = 0;
        c.wear(v, 0x0571, 0, 0x01018a);
        pci_fixup_device(pci_fixup_early, d);
        KEXPECT(d->dev_flags & PCI_DEV_FLAGS_NO_D3, "vendor %04x", v);
    }
    d->dev_flags = 0;
    c.wear(0x1106, 0x0571, 0, 0x010600);
    pci_fixup_device(pci_fixup_early, d);
    KEXPECT(!(d->dev_flags & PCI_DEV_FLAGS_NO_D3), "not IDE");

    // The Atheros bug flag below revision 0x18 only.
    d->dev_flags = 0;
    c.wear(0x1969, 0x1090, 0x17);
    pci_fixup_device(pci_fixup_final, d);
    KEXPECT(d->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG);
    d->dev_flags = 0;
    c.wear(0x1969, 0x1090, 0x18);
    pci_fixup_device(pci_fixup_final, d);
    KEXPECT(!(d->dev_flags & PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG));

    const unsigned int d3_delay = d->d3_delay;
    c.wear(0x8086, 0x8c22);
    pci_fixup_device(pci_fixup_final, d);
    KEXPECT_EQ(d->d3_delay, 0u);
    d->d3_delay = d3_delay;

    c.wear(0x8086, 0x1460);
    c.fn->cfg[0x41] = 0x02;
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT(d->io_window_1k);

    const int cfg_size = d->cfg_size;
    c.wear(0x1014, 0x028c);
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT_EQ(d->cfg_size, 0xa0);
    d->cfg_size = cfg_size;

    // The VIA power-management function's own interrupt, unless 0 or 2.
    const unsigned int irq = d->irq;
    c.wear(0x1106, 0x3040);
    c.fn->cfg[0x42] = 0x2b;
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT_EQ(d->irq, 11u);
    d->irq = irq;
    c.fn->cfg[0x42] = 0x02;
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT_EQ(d->irq, irq);

    // The boot-interrupt reroute, unless either option forbids it.
    const int saved_quirk = noioapicquirk, saved_reroute = noioapicreroute;
    struct {
        int quirk, reroute;
        unsigned int want;
    } reroutes[] = { { 0, 0, INTEL_IRQ_REROUTE_VARIANT }, { 0, 1, 0 }, { 1, 0, 0 } };
    for (auto &r : reroutes) {
        d->irq_reroute_variant = 0;
        noioapicquirk = r.quirk;
        noioapicreroute = r.reroute;
        c.wear(0x8086, 0x0330);
        pci_fixup_device(pci_fixup_final, d);
        KEXPECT_EQ(d->irq_reroute_variant, r.want, "noioapicquirk %d noioapicreroute %d", r.quirk,
                   r.reroute);
    }
    noioapicquirk = saved_quirk;
    noioapicreroute = saved_reroute;
    d->irq_reroute_variant = 0;
    d->transparent = d->is_hotplug_bridge = d->broken_intx_masking = 0;
    d->broken_parity_status = d->io_window_1k = 0;
    d->dev_flags = 0;
}

// Class corrections: the hooks that rename a function's class, and those
// that must not.
KTEST(pci_quirks, class_corrections)
{
    chameleon c;
    KASSERT(c.setup());
    struct pci_dev *d = c.dev;
    struct {
        const char *what;
        u16 vendor, device, subsystem_vendor, subsystem_device;
        unsigned int before;
        enum pci_fixup_pass pass;
        unsigned int after;
    } cases[] = {
        { "816x of class 0", 0x104c, 0xb800, 0, 0, 0x000000, pci_fixup_early, 0x040000 },
        { "816x row wants class 0", 0x104c, 0xb800, 0, 0, 0x000001, pci_fixup_early, 0x000001 },
        { "53c810 rev 1 (and the platform's row after it)", 0x1000, 0x0001, 0, 0, 0,
          pci_fixup_header, 0x010000 },
        { "EISA bridge", 0x8086, 0x0482, 0, 0, 0x068000, pci_fixup_header, 0x060200 },
        { "Netmos with parallel ports", 0x9710, 0x9845, 0x1000, 0x0022, 0x070002,
          pci_fixup_header, 0x078002 },
        { "Netmos serial only", 0x9710, 0x9845, 0x1000, 0x0004, 0x070002, pci_fixup_header,
          0x070002 },
        { "Netmos 9835 of subsystem 1014:0299", 0x9710, 0x9835, 0x1014, 0x0299, 0x070002,
          pci_fixup_header, 0x070002 },
        { "Netmos 9835 of another subsystem", 0x9710, 0x9835, 0x1014, 0x0021, 0x070002,
          pci_fixup_header, 0x078002 },
    };
    for (auto &k : cases) {
        c.wear(k.vendor, k.device, 0, k.before);
        d->subsystem_vendor = k.subsystem_vendor;
        d->subsystem_device = k.subsystem_device;
        pci_fixup_device(k.pass, d);
        KEXPECT_EQ(d->class_, k.after, "%s", k.what);
    }
    d->subsystem_vendor = d->subsystem_device = 0;

    // JMicron: the control words by device, then header type and class read
    // again from the function.
    c.wear(0x197b, 0x2363);
    put32(&c.fn->cfg[0x40], 0xffffffff);
    put32(&c.fn->cfg[0x80], 0xffffffff);
    pci_fixup_device(pci_fixup_early, d);
    KEXPECT_EQ(*(u32 *)&c.fn->cfg[0x40], 0xff300cfdu | 0x00c2a1b3u);
    KEXPECT_EQ(*(u32 *)&c.fn->cfg[0x80], 0xfeffffffu);
    KEXPECT_EQ(d->class_, 0xff0000u, "class read back");
    c.wear(0x197b, 0x2365);
    pci_fixup_device(pci_fixup_resume_early, d);
    KEXPECT_EQ(*(u32 *)&c.fn->cfg[0x40], 0x00c2a1b3u);
    KEXPECT_EQ(*(u32 *)&c.fn->cfg[0x80], 1u << 24);
}

// BAR corrections change only the kernel's view of the BAR.
KTEST(pci_quirks, bar_corrections)
{
    chameleon c;
    KASSERT(c.setup());
    struct pci_dev *d = c.dev;
    struct resource saved[6];
    memcpy(saved, d->resource, sizeof(saved));
    auto set = [&](int bar, u64 start, u64 end, unsigned long flags) {
        d->resource[bar].start = start;
        d->resource[bar].end = end;
        d->resource[bar].flags = flags;
    };
    struct {
        const char *what;
        u16 vendor, device;
        u8 revision;
        int bar;
        u64 start, end, want_start, want_end;
    } cases[] = {
        { "S3 BAR of 32 MiB", 0x5333, 0x8880, 0, 0, 0xe0000000, 0xe1ffffff, 0, 0x3ffffff },
        { "S3 BAR of 64 MiB, aligned", 0x5333, 0x8880, 0, 0, 0xe4000000, 0xe7ffffff, 0xe4000000,
          0xe7ffffff },
        { "S3 BAR of 64 MiB, misaligned", 0x5333, 0x88f0, 0, 0, 0xe2000000, 0xe5ffffff, 0,
          0x3ffffff },
        { "Dunord BAR 1", 0x5544, 0x0001, 0, 1, 0xd0000000, 0xd00fffff, 0, 0xffffff },
        { "CS5536 ISA BAR of 16", 0x1022, 0x2090, 0, 0, 0x1000, 0x100f, 0x1000, 0x1007 },
        { "PLX 9050 BAR with bit 7", 0x10b5, 0x9050, 1, 0, 0xd0000080, 0xd00000ff, 0, 0xff },
        { "PLX 9050 BAR without bit 7", 0x10b5, 0x9050, 1, 1, 0xd0000100, 0xd000017f, 0xd0000100,
          0xd000017f },
        { "PLX 9050 revision 2", 0x10b5, 0x9050, 2, 0, 0xd0000080, 0xd00000ff, 0xd0000080,
          0xd00000ff },
        { "TC86C001 BAR with bit 3", 0x102f, 0x0105, 0, 0, 0x1008, 0x100f, 0, 0xf },
    };
    for (auto &k : cases) {
        c.wear(k.vendor, k.device, k.revision);
        set(k.bar, k.start, k.end, IORESOURCE_MEM);
        pci_fixup_device(pci_fixup_header, d);
        KEXPECT_EQ(d->resource[k.bar].start, k.want_start, "%s", k.what);
        KEXPECT_EQ(d->resource[k.bar].end, k.want_end, "%s", k.what);
    }

    // NTB windows sized by their registers; a size past 63 is no size.
    c.wear(0x8086, 0x0e08);
    set(2, 0xc0000000, 0xc0000fff, IORESOURCE_MEM);
    set(4, 0xc1000000, 0xc1000fff, IORESOURCE_MEM);
    c.fn->cfg[0xd0] = 20;
    c.fn->cfg[0xd1] = 200;
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT_EQ(d->resource[2].end, 0xc00fffffull);
    KEXPECT_EQ(d->resource[4].end, 0xc1000fffull);
    memcpy(d->resource, saved, sizeof(saved));
}

// Hooks that map BAR 0 to silence a device: an I/O BAR's start is a port
// number, and mapping it as memory would write into whatever RAM lies there.
// The "RAM" is a reserved block, so a wrong mapping succeeds and shows.
KTEST(pci_quirks, silencing_maps_only_memory_bars)
{
    chameleon c;
    KASSERT(c.setup());
    struct pci_dev *d = c.dev;
    constexpr unsigned int order = 7;           // past the display register
    struct page *block = alloc_pages(GFP_KERNEL, order);
    KASSERT(block);
    for (unsigned int i = 0; i < 1u << order; i++)
        SetPageReserved(block + i);
    u8 *ram = (u8 *)page_address(block);
    memset(ram, 0, PAGE_SIZE << order);
    put32(&ram[0x4400c], 0xffffffff);
    const struct resource saved = d->resource[0];
    const u8 pm_cap = d->pm_cap;
    d->pm_cap = 0;
    struct {
        const char *what;
        u16 device;
        unsigned int class_;
    } cases[] = {
        { "e100", 0x1229, 0x020000 },
        { "integrated graphics", 0x0102, 0x030000 },
    };
    for (auto &k : cases) {
        c.wear(0x8086, k.device, 0, k.class_);
        put16(&c.fn->cfg[PCI_COMMAND], PCI_COMMAND_MEMORY);
        d->resource[0].start = page_to_phys(block);
        d->resource[0].end = page_to_phys(block) + (PAGE_SIZE << order) - 1;
        d->resource[0].flags = IORESOURCE_IO;
        pci_fixup_device(pci_fixup_final, d);
        KEXPECT_EQ(ram[3], 0, "%s", k.what);
        u32 deier = 0;
        memcpy(&deier, &ram[0x4400c], 4);
        KEXPECT_EQ(deier, 0xffffffffu, "%s", k.what);
    }
    put16(&c.fn->cfg[PCI_COMMAND], 0);
    d->resource[0] = saved;
    d->pm_cap = pm_cap;
    for (unsigned int i = 0; i < 1u << order; i++)
        ClearPageReserved(block + i);
    __free_pages(block, order);
}

// The chipset's I/O ranges are claimed under the bus's window; a register
// whose base masks to 0 claims nothing.
KTEST(pci_quirks, legacy_io_claims)
{
    chameleon c;
    KASSERT(c.setup());
    struct pci_dev *d = c.dev;
    struct resource *acpi = &d->resource[PCI_BRIDGE_RESOURCES];
    struct resource *smb = &d->resource[PCI_BRIDGE_RESOURCES + 1];

    c.wear(0x8086, 0x7113, 3, 0x068000);
    put16(&c.fn->cfg[0x40], 0x0001);            // below the 64-byte alignment
    put16(&c.fn->cfg[0x90], 0x1441);
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT_EQ(acpi->flags, 0ul);
    KEXPECT_EQ(smb->start, 0x1440ull);
    KEXPECT_EQ(smb->end, 0x144full);
    KEXPECT(smb->parent == &fake_io, "claimed under the bus's I/O window");
    release_resource(smb);
    memset(smb, 0, sizeof(*smb));

    // ICH7 and later: the ACPI block only with its enable bit.
    c.wear(0x8086, 0x2918, 2, 0x060100);
    put16(&c.fn->cfg[0x40], 0x1201);
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT_EQ(acpi->flags, 0ul, "decode off");
    c.fn->cfg[0x44] = 0x80;
    put16(&c.fn->cfg[0x48], 0x1381);
    c.fn->cfg[0x4c] = 0x10;
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT_EQ(acpi->start, 0x1200ull);
    KEXPECT_EQ(acpi->end, 0x127full);
    KEXPECT_EQ(smb->start, 0x1380ull, "GPIO block");
    KEXPECT_EQ(smb->end, 0x13bfull);
    KEXPECT(acpi->parent == &fake_io && smb->parent == &fake_io);

    // A range someone holds already: filled but not claimed.
    release_resource(acpi);
    release_resource(smb);
    memset(acpi, 0, sizeof(*acpi));
    memset(smb, 0, sizeof(*smb));
    struct resource blocker = { .start = 0x1200, .end = 0x127f, .name = "blocker",
                                .flags = IORESOURCE_IO };
    KASSERT(request_resource(&fake_io, &blocker) == 0);
    c.fn->cfg[0x4c] = 0;
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT_EQ(acpi->start, 0x1200ull);
    KEXPECT(!acpi->parent, "collision");
    release_resource(&blocker);
    memset(acpi, 0, sizeof(*acpi));
}

// Hooks that compare the emulator's chipset with its neighbours: a VIA south
// bridge of a given revision on the fake bus changes the host bridge's
// answer.
KTEST(pci_quirks, south_bridge_decides)
{
    KASSERT(new_domain());
    struct fake_fn *host = add_fn(0, 0, 0, 0x1106, 0x0305, 0x060000, 0);
    struct fake_fn *south = add_fn(0, 7, 0, 0x1106, 0x0686, 0x060100, 0x80);
    struct fake_fn *vlink = add_fn(0, 7, 5, 0x1106, 0x3058, 0x040100, 0);
    south->cfg[PCI_REVISION_ID] = 0x43;
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *h = fake_dev(0, 0, 0), *s = fake_dev(0, 7, 0), *v = fake_dev(0, 7, 5);
    KASSERT(h && s && v);

    struct {
        u8 revision;
        u8 want;
    } revisions[] = { { 0x43, 0x20 }, { 0x3f, 0x20 }, { 0x40, 0x10 }, { 0x42, 0x10 } };
    for (auto &r : revisions) {
        s->revision = r.revision;
        host->cfg[0x76] = 0x20;
        pci_fixup_device(pci_fixup_resume, h);
        KEXPECT_EQ(host->cfg[0x76], r.want, "686 revision %#x", r.revision);
    }

    // The 686 at slot 7 made its own slot the VLink range at scan; a VIA
    // function there gets the routed interrupt written to its line.
    KEXPECT_EQ(via_vlink_dev_lo, 7);
    KEXPECT_EQ(via_vlink_dev_hi, 7);
    const unsigned int irq = v->irq;
    v->irq = 11;
    vlink->cfg[PCI_INTERRUPT_LINE] = 5;
    pci_fixup_device(pci_fixup_enable, v);
    KEXPECT_EQ(vlink->cfg[PCI_INTERRUPT_LINE], 11);
    vlink->cfg[PCI_INTERRUPT_LINE] = 5;
    v->irq = 16;
    pci_fixup_device(pci_fixup_enable, v);
    KEXPECT_EQ(vlink->cfg[PCI_INTERRUPT_LINE], 5, "not a legacy interrupt");
    // Without a VIA south bridge seen, lines stay.
    via_vlink_dev_lo = -1;
    via_vlink_dev_hi = 18;
    v->irq = 11;
    pci_fixup_device(pci_fixup_enable, v);
    KEXPECT_EQ(vlink->cfg[PCI_INTERRUPT_LINE], 5);
    v->irq = irq;

    pci_dev_put(h);
    pci_dev_put(s);
    pci_dev_put(v);
    remove_fake_domain(b);
    vfree(fd);
    fd = nullptr;
}

// HyperTransport MSI mapping on a root that is not HyperTransport: a mapping
// that is on is switched off, one that is off stays off; the searches end
// on a looping list.
KTEST(pci_quirks, ht_msi_mapping)
{
    chameleon c;
    KASSERT(c.setup());
    KASSERT(pci_msi_enabled());
    struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, 0);
    KASSERT(host);
    KASSERT(!pci_find_ht_capability(host, HT_CAPTYPE_SLAVE), "the emulator's root");
    pci_dev_put(host);

    struct pci_dev *d = c.dev;
    c.wear(0x10de, 0x0369);
    KEXPECT_EQ(ht_check_msi_mapping(d), 0);
    // Two HyperTransport entries: a slave interface, then an MSI mapping.
    auto craft = [&](u8 mapping_flags) {
        c.wear(0x10de, 0x0369);
        add_cap(c.fn, 0x40, PCI_CAP_ID_HT, 0x50);
        c.fn->cfg[0x43] = HT_CAPTYPE_SLAVE;
        add_cap(c.fn, 0x50, PCI_CAP_ID_HT, 0);
        c.fn->cfg[0x50 + HT_MSI_FLAGS] = mapping_flags;
        c.fn->cfg[0x53] = HT_CAPTYPE_MSI_MAPPING;
    };
    craft(0x00);
    KEXPECT_EQ(pci_find_ht_capability(d, HT_CAPTYPE_MSI_MAPPING), 0x50);
    KEXPECT_EQ(pci_find_ht_capability(d, HT_CAPTYPE_SLAVE), 0x40);
    KEXPECT_EQ(ht_check_msi_mapping(d), 1);
    KEXPECT_EQ(msi_ht_cap_enabled(d), 0);
    pci_fixup_device(pci_fixup_final, d);
    KEXPECT_EQ(c.fn->cfg[0x52], 0x00, "off stays off");

    craft(0x01);
    KEXPECT_EQ(ht_check_msi_mapping(d), 2);
    KEXPECT_EQ(msi_ht_cap_enabled(d), 1);
    pci_fixup_device(pci_fixup_resume_early, d);
    KEXPECT_EQ(c.fn->cfg[0x52], 0x00, "switched off");

    // The header row of an AMD bridge enables it whatever the root.
    craft(0x00);
    c.wear(0x1022, 0x7458);
    add_cap(c.fn, 0x50, PCI_CAP_ID_HT, 0);
    c.fn->cfg[0x53] = HT_CAPTYPE_MSI_MAPPING;
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT_EQ(c.fn->cfg[0x52], 0x01);

    // A list that points back at itself ends the search.
    c.wear(0x10de, 0x0369);
    add_cap(c.fn, 0x40, PCI_CAP_ID_HT, 0x40);
    c.fn->cfg[0x43] = HT_CAPTYPE_SLAVE;
    KEXPECT_EQ(pci_find_ht_capability(d, HT_CAPTYPE_MSI_MAPPING), 0);
    KEXPECT_EQ(ht_check_msi_mapping(d), 0);
    c.fn->cfg[0x43] = HT_CAPTYPE_MSI_MAPPING;
    KEXPECT_EQ(ht_check_msi_mapping(d), 1);
    c.fn->cfg[PCI_STATUS] = 0;
    c.fn->cfg[PCI_CAPABILITY_LIST] = 0;
}

// DMA path limits: each message once per bit, the ALi limit tested on its
// own bit.
KTEST(pci_quirks, dma_path_limits)
{
    chameleon c;
    KASSERT(c.setup());
    const int saved = pci_pci_problems, saved_isa = isa_dma_bridge_buggy;
    pci_pci_problems = 0;
    c.wear(0x8086, 0x122d);
    pci_fixup_device(pci_fixup_final, c.dev);
    KEXPECT_EQ(pci_pci_problems, PCIPCI_TRITON);
    c.wear(0x10b9, 0x1647);
    pci_fixup_device(pci_fixup_final, c.dev);
    KEXPECT_EQ(pci_pci_problems, PCIPCI_TRITON | PCIPCI_ALIMAGIK);
    c.wear(0x1106, 0x0576);
    pci_fixup_device(pci_fixup_final, c.dev);
    pci_fixup_device(pci_fixup_final, c.dev);
    KEXPECT_EQ(pci_pci_problems, PCIPCI_TRITON | PCIPCI_ALIMAGIK | PCIPCI_VSFX);

    // The AMD erratum by the revision byte read from the function.
    pci_pci_problems = 0;
    c.wear(0x1022, 0x7454);
    c.fn->cfg[PCI_REVISION_ID] = 0x12;
    pci_fixup_device(pci_fixup_final, c.dev);
    KEXPECT_EQ(pci_pci_problems, 0);
    c.fn->cfg[PCI_REVISION_ID] = 0x13;
    pci_fixup_device(pci_fixup_final, c.dev);
    KEXPECT_EQ(pci_pci_problems, PCIAGP_FAIL);
    c.fn->cfg[PCI_REVISION_ID] = 0;

    isa_dma_bridge_buggy = 2;
    c.wear(0x1106, 0x0586);
    pci_fixup_device(pci_fixup_final, c.dev);
    KEXPECT_EQ(isa_dma_bridge_buggy, 2, "the processor's setting stays");
    pci_pci_problems = saved;
    isa_dma_bridge_buggy = saved_isa;
}

// The E7520 root ports: an empty slot keeps the parent's operations; one
// with devices filters writes at each function's Link Control, and a
// function without the PCI Express capability has none to filter.
KTEST(pci_quirks, e7520_aspm_filter)
{
    KASSERT(new_domain());
    struct fake_fn *empty = add_fn(0, 2, 0, 0x8086, 0x3595, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(empty, 0, 1, 1);
    struct fake_fn *port = add_fn(0, 3, 0, 0x8086, 0x3596, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(port, 0, 2, 2);
    struct fake_fn *ep = add_fn(2, 0, 0, 0x1111, 0x3333, 0x020000, 0x80);
    add_cap(ep, 0x40, PCI_CAP_ID_EXP, 0);
    ep->cfg[0x42] = 0x02;                               // capability version 2, endpoint
    add_fn(2, 0, 1, 0x1111, 0x3334, 0x020000, 0);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_bus *b1 = pci_find_bus(FAKE_DOMAIN, 1), *b2 = pci_find_bus(FAKE_DOMAIN, 2);
    KASSERT(b1 && b2);
    KEXPECT(b1->ops == &fake_ops, "empty slot keeps the standard operations");
    KEXPECT(b2->ops != &fake_ops, "populated slot filtered");
    KEXPECT_EQ(quirk_aspm_offset[8 + 0], 0x40 + PCI_EXP_LNKCTL);
    KEXPECT_EQ(quirk_aspm_offset[8 + 1], 0, "no PCI Express capability");
    for (int i = 0; i < 8; i++)
        KEXPECT_EQ(quirk_aspm_offset[i], 0, "empty port's function %d", i);
    pci_bus_set_ops(b2, &fake_ops);
    remove_fake_domain(b);
    vfree(fd);
    fd = nullptr;
}

// A display behind a bridge that does not forward VGA is not the boot
// display; one on the root bus that decodes is marked, but the default
// chosen at boot stays.
KTEST(pci_quirks_boot, boot_video_device)
{
    struct pci_dev *boot_vga = vga_default_device();
    KASSERT(boot_vga != nullptr);
    KEXPECT_EQ(boot_vga->class_ >> 8, (unsigned int)PCI_CLASS_DISPLAY_VGA);
    KEXPECT(boot_vga->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW);

    KASSERT(new_domain());
    struct fake_fn *br = add_fn(0, 1, 0, 0x1111, 0x4444, 0x060400, PCI_HEADER_TYPE_BRIDGE);
    set_buses(br, 0, 1, 1);
    struct fake_fn *hidden = add_fn(1, 0, 0, 0x1234, 0x1111, 0x030000, 0);
    put16(&hidden->cfg[PCI_COMMAND], PCI_COMMAND_IO | PCI_COMMAND_MEMORY);
    struct fake_fn *root = add_fn(0, 2, 0, 0x1234, 0x1111, 0x030000, 0);
    put16(&root->cfg[PCI_COMMAND], PCI_COMMAND_MEMORY);
    struct fake_fn *off = add_fn(0, 3, 0, 0x1234, 0x1111, 0x030000, 0);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *h = fake_dev(1, 0, 0), *r = fake_dev(0, 2, 0), *o = fake_dev(0, 3, 0);
    KASSERT(h && r && o);
    KEXPECT(!(h->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW), "behind the bridge");
    KEXPECT(r->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW, "on the root bus");
    KEXPECT(!(o->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW), "not decoding");
    KEXPECT(vga_default_device() == boot_vga);
    (void)off;
    pci_dev_put(h);
    pci_dev_put(r);
    pci_dev_put(o);
    remove_fake_domain(b);
    vfree(fd);
    fd = nullptr;
}

// What the fix-ups did to the emulator's chipset at boot.
KTEST(pci_quirks_boot, emulator_chipset)
{
    if (struct pci_dev *piix3 = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7000, nullptr)) {
        // i440FX with PIIX3 and the PIIX4 power-management function.
        KEXPECT(pci_pci_problems & PCIPCI_NATOMA);
        KEXPECT_EQ(isa_dma_bridge_buggy, 1);
        u8 dlc = 0;
        pci_read_config_byte(piix3, 0x82, &dlc);
        KEXPECT(dlc & 0x02, "passive release");
        pci_dev_put(piix3);
        struct pci_dev *pm = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7113, nullptr);
        KASSERT(pm);
        u16 pmbase = 0, smbbase = 0;
        pci_read_config_word(pm, 0x40, &pmbase);
        pci_read_config_word(pm, 0x90, &smbbase);
        const struct resource *acpi = &pm->resource[PCI_BRIDGE_RESOURCES];
        const struct resource *smb = &pm->resource[PCI_BRIDGE_RESOURCES + 1];
        KEXPECT_EQ(acpi->start, (u64)(pmbase & ~63));
        KEXPECT_EQ(acpi->end, (u64)(pmbase & ~63) + 63);
        KEXPECT_EQ(smb->start, (u64)(smbbase & ~15));
        KEXPECT(acpi->flags & IORESOURCE_IO);
        KEXPECT_EQ(pm->irq, 9u);
        pci_dev_put(pm);
    } else {
        // Q35: the ICH9 LPC bridge's ACPI block.
        struct pci_dev *lpc = pci_get_device(PCI_VENDOR_ID_INTEL, 0x2918, nullptr);
        KASSERT(lpc);
        u16 pmbase = 0;
        pci_read_config_word(lpc, 0x40, &pmbase);
        const struct resource *acpi = &lpc->resource[PCI_BRIDGE_RESOURCES];
        KEXPECT_EQ(acpi->start, (u64)(pmbase & ~127));
        KEXPECT_EQ(acpi->end, (u64)(pmbase & ~127) + 127);
        KEXPECT_EQ(pci_pci_problems, 0);
        pci_dev_put(lpc);
    }
}

// The e100 whose firmware left its interrupts on has them masked at the
// chip; every USB controller is stopped, with firmware's legacy traps off.
KTEST(pci_quirks_boot, devices_quietened_at_boot)
{
    struct pci_dev *e100 = pci_get_device(PCI_VENDOR_ID_INTEL, 0x1229, nullptr);
    KASSERT(e100, "the boot carries an i82557");
    u8 __iomem *csr = (u8 __iomem *)ioremap_nocache(pci_resource_start(e100, 0), 8);
    KASSERT(csr);
    KEXPECT_EQ(readb(csr + 3), 1);
    iounmap(csr);
    pci_dev_put(e100);

    int kinds = 0;
    static constexpr unsigned int classes[] = { PCI_CLASS_SERIAL_USB_UHCI, PCI_CLASS_SERIAL_USB_OHCI,
                                                PCI_CLASS_SERIAL_USB_EHCI, PCI_CLASS_SERIAL_USB_XHCI };
    for (unsigned int cls : classes) {
        struct pci_dev *hc = pci_get_class(cls, nullptr);
        if (!hc)
            continue;
        kinds++;
        KEXPECT(!pci_is_enabled(hc), "%s disabled again", pci_name(hc));
        if (cls == PCI_CLASS_SERIAL_USB_UHCI) {
            u16 legsup = 0;
            pci_read_config_word(hc, 0xc0, &legsup);
            KEXPECT_EQ(legsup & 0x20bf, 0, "UHCI legacy traps");
            u16 base = 0;
            for (int i = 0; i < PCI_ROM_RESOURCE && !base; i++)
                if (pci_resource_flags(hc, i) & IORESOURCE_IO)
                    base = (u16)pci_resource_start(hc, i);
            KASSERT(base);
            KEXPECT_EQ(inw(base) & 1, 0, "UHCI stopped");
            KEXPECT_EQ(inw(base + 4), 0, "UHCI interrupts");
        } else {
            u8 __iomem *regs = (u8 __iomem *)pci_ioremap_bar(hc, 0);
            KASSERT(regs);
            if (cls == PCI_CLASS_SERIAL_USB_OHCI) {
                // A reset leaves it suspended, owned by us, interrupts off.
                KEXPECT_EQ(readl(regs + 0x04) & 0x100, 0u, "OHCI interrupts routed to firmware");
                KEXPECT_EQ(readl(regs + 0x10) & 0x7fffffff, 0u, "OHCI interrupt sources");
            } else if (cls == PCI_CLASS_SERIAL_USB_EHCI) {
                u8 __iomem *op = regs + readb(regs);
                KEXPECT(readl(op + 0x04) & (1 << 12), "EHCI halted");
                KEXPECT_EQ(readl(op + 0x08), 0u, "EHCI interrupts");
            } else {
                u8 __iomem *op = regs + (readl(regs) & 0xff);
                KEXPECT_EQ(readl(op) & 0x40d, 0u, "xHCI stopped, interrupts off");
                KEXPECT(readl(op + 4) & 1, "xHCI halted");
            }
            iounmap(regs);
        }
        pci_dev_put(hc);
    }
    KEXPECT_EQ(kinds, 4);
}

namespace {

struct pci_dev *usb_controller(unsigned int cls)
{
    return pci_get_class(cls, nullptr);
}

// The first I/O BAR of a UHCI controller.
u16 uhci_base(struct pci_dev *hc)
{
    for (int i = 0; i < PCI_ROM_RESOURCE; i++)
        if (pci_resource_flags(hc, i) & IORESOURCE_IO)
            return (u16)pci_resource_start(hc, i);
    return 0;
}

} // namespace

// The controllers as firmware could leave them (running, interrupts or
// legacy traps on): the final phase takes each from it again. A UHCI
// controller that is configured, suspended and stopped keeps its state.
KTEST(pci_quirks_boot, usb_taken_from_firmware)
{
    struct pci_dev *uhci = usb_controller(PCI_CLASS_SERIAL_USB_UHCI);
    KASSERT(uhci);
    const u16 base = uhci_base(uhci);
    KASSERT(base);
    struct {
        const char *what;
        u16 legsup, cmd, intr;
        int reset;
    } uhci_states[] = {
        { "suspended and configured", 0, 0x0048, 0x0002, 0 },
        { "legacy interrupt routing on", 0x2000, 0x0048, 0x0002, 1 },
        { "not suspended", 0, 0x0040, 0x0002, 1 },
        { "not configured", 0, 0x0008, 0x0000, 1 },
        { "interrupts on", 0, 0x0048, 0x000f, 1 },
    };
    for (auto &u : uhci_states) {
        pci_write_config_word(uhci, 0xc0, u.legsup);
        outw(u.cmd, base);
        outw(u.intr, base + 4);
        KEXPECT_EQ(uhci_check_and_reset_hc(uhci, base), u.reset, "%s", u.what);
        u16 legsup = 0;
        pci_read_config_word(uhci, 0xc0, &legsup);
        KEXPECT_EQ(legsup & 0x20bf, 0, "%s", u.what);
        KEXPECT_EQ(inw(base + 4), u.reset ? 0 : u.intr, "%s", u.what);
    }
    outw(0x000f, base + 4);
    pci_fixup_device(pci_fixup_final, uhci);
    KEXPECT_EQ(inw(base + 4), 0, "through the table");
    KEXPECT(!pci_is_enabled(uhci));
    pci_dev_put(uhci);

    // OHCI operational with interrupt sources on.
    struct pci_dev *ohci = usb_controller(PCI_CLASS_SERIAL_USB_OHCI);
    KASSERT(ohci);
    u8 __iomem *regs = (u8 __iomem *)pci_ioremap_bar(ohci, 0);
    KASSERT(regs);
    writel(0x80, regs + 0x04);
    writel(0x0000005a, regs + 0x10);
    const u32 fminterval = readl(regs + 0x34);
    pci_fixup_device(pci_fixup_final, ohci);
    KEXPECT_EQ(readl(regs + 0x10) & 0x7fffffff, 0u, "OHCI interrupt sources");
    KEXPECT_NE(readl(regs + 0x04) & 0xc0, 0x80u, "OHCI no longer operational");
    KEXPECT_EQ(readl(regs + 0x34), fminterval, "frame interval kept across the reset");
    iounmap(regs);
    pci_dev_put(ohci);

    // EHCI running with interrupts on.
    struct pci_dev *ehci = usb_controller(PCI_CLASS_SERIAL_USB_EHCI);
    KASSERT(ehci);
    regs = (u8 __iomem *)pci_ioremap_bar(ehci, 0);
    KASSERT(regs);
    u8 __iomem *op = regs + readb(regs);
    writel(readl(op) | 1, op);
    writel(0x3f, op + 0x08);
    KEXPECT_EQ(readl(op + 0x04) & (1 << 12), 0u, "EHCI running before");
    pci_fixup_device(pci_fixup_final, ehci);
    KEXPECT(readl(op + 0x04) & (1 << 12), "EHCI halted");
    KEXPECT_EQ(readl(op + 0x08), 0u, "EHCI interrupts");
    iounmap(regs);
    pci_dev_put(ehci);

    // xHCI running with its interrupt enables on.
    struct pci_dev *xhci = usb_controller(PCI_CLASS_SERIAL_USB_XHCI);
    KASSERT(xhci);
    regs = (u8 __iomem *)pci_ioremap_bar(xhci, 0);
    KASSERT(regs);
    op = regs + (readl(regs) & 0xff);
    writel(readl(op) | 0x5, op);
    KEXPECT_EQ(readl(op + 4) & 1, 0u, "xHCI running before");
    pci_fixup_device(pci_fixup_final, xhci);
    KEXPECT_EQ(readl(op) & 0x40d, 0u, "xHCI stopped, interrupts off");
    KEXPECT(readl(op + 4) & 1, "xHCI halted");
    iounmap(regs);
    pci_dev_put(xhci);
}

// The AMD south bridge is probed once for all its users and released with
// the last of them; what each generation needs follows the SMBus
// function's revision.
KTEST(pci_quirks, amd_chipset_probe)
{
    KASSERT(new_domain());
    add_fn(0, 0x14, 0, PCI_VENDOR_ID_ATI, 0x4385, 0x0c0500, 0);
    struct pci_bus *b = scan_fake_domain();
    KASSERT(b);
    struct pci_dev *smbus = fake_dev(0, 0x14, 0);
    KASSERT(smbus);
    struct {
        u8 revision;
        int prefetch, hang, pll;
    } gens[] = {
        { 0x15, 0, 1, 0 },      // SB600
        { 0x3a, 0, 1, 1 },      // SB700 early
        { 0x3c, 0, 0, 0 },      // SB700 late
        { 0x45, 1, 0, 1 },      // SB800
        { 0x25, 0, 0, 0 },      // unknown
    };
    for (auto &g : gens) {
        smbus->revision = g.revision;
        KEXPECT_EQ(usb_amd_find_chipset_info(), g.pll, "revision %#x", g.revision);
        KEXPECT_EQ(usb_amd_prefetch_quirk(), g.prefetch, "revision %#x", g.revision);
        // Probed once: a later change is not seen while users remain.
        smbus->revision = g.revision == 0x45 ? 0x15 : 0x45;
        KEXPECT_EQ(usb_amd_hang_symptom_quirk(), g.hang, "revision %#x", g.revision);
        for (int i = 0; i < 3; i++)
            usb_amd_dev_put();
    }
    // Released: the function can go away.
    pci_dev_put(smbus);
    remove_fake_domain(b);
    vfree(fd);
    fd = nullptr;
    KEXPECT_EQ(usb_amd_find_chipset_info(), 0, "no AMD chipset");
    usb_amd_dev_put();
}

// Rows that only some machines take, by the firmware's identity table: the
// PIIX boot claims to be a Toshiba PSM4 on a P5N32-SLI PREMIUM board, the
// Q35 boot is neither.
KTEST(pci_quirks_boot, machine_identity_rows)
{
    struct pci_dev *piix3 = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7000, nullptr);
    const bool toshiba = dmi_match(DMI_SYS_VENDOR, "TOSHIBA");
    KEXPECT_EQ(toshiba, piix3 != nullptr, "the boots' identities");
    pci_dev_put(piix3);
    chameleon c;
    KASSERT(c.setup());
    struct pci_dev *d = c.dev;
    const pci_power_t state = d->current_state;
    const unsigned int irq = d->irq;
    const struct resource saved = d->resource[0];

    // The FireWire controller's header survives D3 only through the hooks.
    c.wear(0x104c, 0x8032, 0, 0x0c0010);
    put16(&c.fn->cfg[PCI_CACHE_LINE_SIZE], 0x4008);
    pci_fixup_device(pci_fixup_header, d);
    KEXPECT_EQ(d->current_state == PCI_D3cold, toshiba);
    put16(&c.fn->cfg[PCI_CACHE_LINE_SIZE], 0);
    c.fn->cfg[PCI_INTERRUPT_LINE] = 7;
    c.fn->bar_mask[0] = 0xfffff000;
    d->resource[0].start = 0x12345000;
    pci_fixup_device(pci_fixup_enable, d);
    KEXPECT_EQ(*(u16 *)&c.fn->cfg[PCI_CACHE_LINE_SIZE], toshiba ? 0x4008 : 0);
    KEXPECT_EQ(d->irq, toshiba ? 7u : irq);
    KEXPECT_EQ(*(u32 *)&c.fn->cfg[PCI_BASE_ADDRESS_0], toshiba ? 0x12345000u : 0u);
    d->current_state = state;
    d->irq = irq;
    d->resource[0] = saved;
    c.fn->bar_mask[0] = 0;

    // The MCP55 NIC loses MSI on two boards only.
    c.wear(0x10de, 0x0373, 0, 0x020000);
    d->no_msi = 0;
    pci_fixup_device(pci_fixup_early, d);
    KEXPECT_EQ(d->no_msi, toshiba ? 1u : 0u);
    d->no_msi = 0;
}
