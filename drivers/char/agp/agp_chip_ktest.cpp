// The chipset drivers over crafted host bridges in the fake PCI domain,
// which their PCI drivers probe as the domain is scanned: the registers
// each one programs, the table entries a bind writes, its TLB flush, the
// bounded flush wait, and the AGP 3.5 isochronous division over crafted
// masters.
#include <tovra/ktest.h>
#include <tovra/device.h>
#include <tovra/errno.h>
#include <tovra/ioport.h>
#include <tovra/fs.h>
#include <tovra/miscdevice.h>
#include <tovra/mm.h>
#include <tovra/scatterlist.h>
#include <tovra/slab.h>
#include <tovra/vmalloc.h>
#include <tovra/rculist.h>
#include <tovra/pm.h>
#include <tovra/string.h>
#include <x86/amd_nb.h>
#include <x86/io.h>
#include <x86/page.h>
#include "agp.h"
#include <uapi/tovra/agpgart.h>
#include "../../../kernel/ktest/uprog.h"
#include "../../pci/fake_domain_ktest.h"
#include "../../pci/pci_ktest.h"

// Global to the SiS driver, so a test that changes it has to put -1 back before another bridge is
// probed.
extern "C" int agp_sis_agp_spec;

namespace {

// Where the bridges and cards here keep their AGP capability. Registers written as CAP + n are
// relative to it, so CAP + 0x14 is 0xB4 in configuration space.
constexpr u8 CAP = 0xA0;
constexpr u64 APER_BASE = 0x80000000ull;

// Reads the fake function's backing bytes directly. It does not go through on_read, so looking at
// a register here does not use up a countdown such as reads_left. Bytes beyond width stay zero in
// the result.
u32 cfg(struct fake_fn *f, int where, int width)
{
    u32 v = 0;
    memcpy(&v, &f->cfg[where], (size_t)width);
    return v;
}

// Stores a value without going through on_write, so what a test sets up by hand does not appear in
// wlog.
void put(struct fake_fn *f, int where, int width, u32 v)
{
    memcpy(&f->cfg[where], &v, (size_t)width);
}

// The writes a bridge saw at one register, in order.
struct write_log {
    int where;
    int n;
    u32 val[160];
};
// One log for the whole suite: a test names the register and zeroes n just before the step whose
// writes it wants to count.
write_log wlog;

// The write hook of bridges built by chip_rig. It matches the exact offset, and writes beyond the
// array are dropped; the longest sequence expected here is the 64 table writes of the Efficeon
// test.
void log_write(struct fake_fn *, int where, int, u32 val)
{
    if (where == wlog.where && wlog.n < 160)
        wlog.val[wlog.n++] = val;
}

// A register expected to hold a value. A width of 0 marks an unused slot of after_configure, which
// the checking loop skips.
struct reg_value {
    int where, width;
    u32 value;          // GATT: the table's bus address ORed with low
    bool gatt;
};

// One chipset's whole life in numbers: what its registers hold before the probe, after
// configuration, during a flush and after removal.
struct chipset_case {
    const char *what;
    u16 vendor, device;
    u32 cap_header;             // revision bits of the AGP capability
    int size_reg, size_width;
    u32 size_value;
    int size_mib;
    u32 entry_bits;             // ORed into entries by the chipset's mask
    reg_value after_configure[5];
    int flush_reg;
    // Writes are counted from the nonzero values, the second one first: { 0x13, 0 } means one
    // write and { 0x00, 0x80 } means two, the first of them zero.
    u32 flush_seq[2];           // the writes one TLB flush makes; none: 0, 0
    reg_value after_cleanup;
};

const chipset_case chipsets[] = {
    { "VIA KT266", 0x1106, 0x3099, 0x00200000, 0x84, 1, 0xFC, 4, 0,
      { { 0x80, 4, 0x0F, false }, { 0x88, 4, 3, true }, { 0x84, 1, 0xFC, false } },
      0x80, { 0x8F, 0x0F }, { 0x84, 1, 0xFC, false } },
    // AGP 3 by its revision and bit 1 of 0xFD clear.
    { "VIA KT400 in AGP 3 mode", 0x1106, 0x3189, 0x00300000, 0x94, 2, 0xF3E, 8, 0,
      { { 0x98, 4, 0, true }, { 0x90, 4, 0x180, false } },
      0x90, { 0x100, 0x180 }, { 0x94, 2, 0xF3E, false } },
    { "Intel 440BX", 0x8086, 0x7190, 0x00100000, 0xB4, 2, 0x3F, 4, 0x17,
      { { 0xB8, 4, 0, true }, { 0xB0, 4, 0x2280, false }, { 0x50, 2, 0x0200, false },
        { 0x92, 1, 7, false } },
      0xB0, { 0x2200, 0x2280 }, { 0x50, 2, 0, false } },
    { "Intel 815", 0x8086, 0x1130, 0x00200000, 0xB4, 1, 0x08, 32, 0x17,
      { { 0xB8, 4, 0, true }, { 0x51, 1, 0x02, false } },
      0xB0, { 0x00, 0x80 }, { 0x50, 2, 0, false } },
    { "Intel 820", 0x8086, 0x2500, 0x00200000, 0xB4, 1, 0x3E, 8, 0x17,
      { { 0xB8, 4, 0, true }, { 0x51, 1, 0x02, false }, { 0xC8, 2, 0x1C, false } },
      0xB0, { 0, 0 }, { 0x51, 1, 0, false } },
    { "Intel 845G", 0x8086, 0x2560, 0x00200000, 0xB4, 1, 0x3F, 4, 0x17,
      { { 0xB8, 4, 0, true }, { 0x51, 1, 0x02, false }, { 0xC8, 2, 0x1C, false },
        { 0xB0, 4, 0, false } },
      0xB0, { 0x00, 0x80 }, { 0x50, 2, 0, false } },
    { "Intel 860", 0x8086, 0x2531, 0x00200000, 0xB4, 1, 0x3F, 4, 0x17,
      { { 0xB8, 4, 0, true }, { 0x50, 2, 0x0200, false }, { 0xC8, 2, 0xF700, false } },
      0xB0, { 0x00, 0x80 }, { 0x50, 2, 0, false } },
    { "ALi M1647", 0x10B9, 0x1647, 0x00200000, 0xB8, 4, 0x3, 4, 0,
      { { 0xB8, 4, 3, true }, { 0xC0, 4, 0x10, false } },
      0xC4, { 0x13, 0 }, { 0xC4, 4, 0x03, false } },
    // No scratch page: unbound entries are 0.
    { "ALi M1541", 0x10B9, 0x1541, 0x00200000, 0xB8, 4, 0x4, 8, 0,
      { { 0xB8, 4, 4, true } },
      0xC4, { 0x13, 0 }, { 0xC4, 4, 0x03, false } },
    // Matched by the upper five bits.
    { "SiS 650", 0x1039, 0x0650, 0x00200000, 0x94, 1, 0x07, 4, 0,
      { { 0x97, 1, 5, false }, { 0x90, 4, 0, true }, { 0x94, 1, 0x03, false } },
      0x98, { 0x02, 0 }, { 0x94, 1, 0x00, false } },
    // AGP 3.5: the AGP 3.0 registers.
    { "SiS 661 in AGP 3 mode", 0x1039, 0x0661, 0x00350000, CAP + 0x14, 2, 0xF3F, 4, 0,
      { { CAP + 0x18, 4, 0, true }, { CAP + 0x10, 4, 0x180, false } },
      CAP + 0x10, { 0x100, 0x180 }, { CAP + 0x10, 4, 0x80, false } },
};

// A host bridge of the given IDs with an AGP capability and an aperture
// BAR, scanned: its chipset driver probes it.
struct chip_rig {
    struct pci_bus *bus = nullptr;
    struct pci_dev *dev = nullptr;
    struct fake_fn *fn = nullptr;

    // Describes the bridge without scanning it, so a test can still set registers between build()
    // and scan() that the driver reads in its probe. The extra hook runs last and may therefore
    // override what is set here or add more functions.
    bool build(u16 vendor, u16 device, u32 cap_header, void (*extra)(chip_rig &) = nullptr,
               u64 aper_size = 64 << 20, u64 aper_base = APER_BASE)
    {
        if (!new_domain())
            return false;
        fn = add_fn(0, 0, 0, vendor, device, 0x060000, 0);
        set_bar(fn, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, aper_size, aper_base);
        add_cap(fn, CAP, PCI_CAP_ID_AGP, 0);
        put32(&fn->cfg[CAP], PCI_CAP_ID_AGP | cap_header);
        // The major AGP revision sits in the top bits of the header's revision field: 0x00350000
        // >> 20 is 3 and gets the AGP 3 status word, 0x00200000 >> 20 is 2 and gets the other.
        put32(&fn->cfg[CAP + AGPSTAT], (cap_header >> 20) >= 3 ? 0x1F00020B : 0x1F000207);
        fn->on_write = log_write;
        if (extra)
            extra(*this);
        return true;
    }
    // True means that the bridge's device exists, not that a driver took it. Tests of refusals
    // rely on that and look at bridge() afterwards.
    bool scan()
    {
        bus = scan_fake_domain();
        if (bus)
            dev = fake_dev(0, 0, 0);
        if (!dev)
            return false;
        // Drivers that enable the bridge need its BARs claimed, which the
        // fake domain leaves to the suite: those probe again now.
        pci_ktest_claim_bars(dev);
        // Only a device left without a driver is tried again. The result is dropped because for
        // some rigs a refusal is the expected outcome.
        if (!dev->dev.driver)
            (void)device_attach(&dev->dev);
        return true;
    }
    // The chipset drivers keep their bridge record as driver data, so a null here is how the tests
    // see that a probe refused.
    struct agp_bridge_data *bridge() const
    {
        return dev ? (struct agp_bridge_data *)pci_get_drvdata(dev) : nullptr;
    }
    // Gives back the device reference before the domain goes. Both pointers are cleared, so the
    // destructor can call this again after a test has removed the bridge itself.
    void remove()
    {
        if (dev)
            pci_dev_put(dev);
        dev = nullptr;
        if (bus)
            remove_fake_domain(bus);
        bus = nullptr;
    }
    // The fake domain's memory is freed here and not in remove(), so a test can still read the
    // registers that a driver's cleanup left behind.
    ~chip_rig()
    {
        remove();
        vfree(fd);
        fd = nullptr;
    }
};

// The live I/O mappings that start at phys.
int io_mappings(u64 phys)
{
    int n = 0;
    // Keeps the areas on the list from being freed while it is walked; other code may map and
    // unmap meanwhile.
    rcu_read_lock();
    struct vmap_area *va;
    list_for_each_entry_rcu(va, &vmap_area_list, list) {
        struct vm_struct *vm = READ_ONCE(va->vm);
        if ((READ_ONCE(va->flags) & VM_VM_AREA) && vm && (vm->flags & VM_IOREMAP) &&
            vm->phys_addr == phys)
            n++;
    }
    rcu_read_unlock();
    return n;
}

} // namespace

// Takes each chipset of the table through probe, bind, flush, unbind and removal, and compares
// registers and table entries after each stage.
KTEST(agp, chipset_drivers_program_their_bridges_and_write_entries)
{
    for (auto &c : chipsets) {
        chip_rig r;
        KASSERT(r.build(c.vendor, c.device, c.cap_header), "%s", c.what);
        // Goes in before the scan, because the driver reads the aperture size while it probes.
        put(r.fn, c.size_reg, c.size_width, c.size_value);
        wlog = { c.flush_reg, 0, {} };
        KASSERT(r.scan(), "%s", c.what);
        struct agp_bridge_data *b = r.bridge();
        KASSERT(b != nullptr, "%s: not registered", c.what);
        KEXPECT(agp_bridge == b, "%s", c.what);
        // Rows of the different aperture types share their first field, the size in MiB, so it can
        // be read without knowing the row type.
        KEXPECT_EQ(((const int *)b->current_size)[0], c.size_mib, "%s", c.what);
        KEXPECT_EQ(b->gart_bus_addr, (unsigned long)APER_BASE, "%s", c.what);
        for (auto &rv : c.after_configure) {
            if (!rv.width)
                continue;
            // The table's address is known only after the probe, so the expected value is put
            // together here: with 3 in the row, the register should hold the address with 3 in its
            // low bits.
            u32 want = rv.gatt ? ((u32)b->gatt_bus_addr | rv.value) : rv.value;
            u32 got = cfg(r.fn, rv.where, rv.width);
            // Where the base shares its register, only the address bits.
            if (rv.gatt && (c.vendor == 0x1106 || c.vendor == 0x10B9))
                got = (got & ~0xfffu) | rv.value;
            KEXPECT_EQ(got, want, "%s: register %#x", c.what, rv.where);
        }

        struct agp_memory *m = agp_allocate_memory(b, 2, 0);
        KASSERT(m, "%s", c.what);
        // Drops the writes that configuration made, so that the bind's flush is counted on its
        // own.
        wlog.n = 0;
        KEXPECT_EQ(agp_bind_memory(m, 5), 0, "%s", c.what);
        // Two pages bound at 5 fill entries 5 and 6; entry 4, checked next, has to keep the
        // scratch page.
        for (int i = 0; i < 2; i++)
            KEXPECT_EQ(b->gatt_table[5 + i], (u32)page_to_phys(m->pages[i]) | c.entry_bits,
                       "%s: entry %d", c.what, 5 + i);
        KEXPECT_EQ(b->gatt_table[4], (u32)b->scratch_page, "%s", c.what);
        // Decided by the second value first, since a sequence of two may begin with a write of 0.
        int flushes = c.flush_seq[1] ? 2 : c.flush_seq[0] ? 1 : 0;
        KEXPECT_EQ(wlog.n, flushes, "%s: writes of one flush", c.what);
        for (int i = 0; i < flushes && i < wlog.n; i++)
            KEXPECT_EQ(wlog.val[i] & 0xffff, c.flush_seq[i], "%s: flush write %d", c.what, i);
        // Refused because the block is bound already. The same call is repeated after the unbind,
        // where the range is the reason: with 4 MiB there are 1024 entries, and two pages from
        // 1023 would need entry 1024.
        KEXPECT_EQ(agp_bind_memory(m, (long)c.size_mib * 256 - 1), -EINVAL,
                   "%s: already bound", c.what);
        KEXPECT_EQ(agp_unbind_memory(m), 0, "%s", c.what);
        KEXPECT_EQ(agp_bind_memory(m, (long)c.size_mib * 256 - 1), -EINVAL,
                   "%s: past the aperture", c.what);
        KEXPECT_EQ(b->gatt_table[5], (u32)b->scratch_page, "%s", c.what);
        agp_free_memory(m);

        // Removal runs the chipset's cleanup.
        struct fake_fn *fn = r.fn;
        r.remove();
        KEXPECT(agp_bridge == nullptr, "%s", c.what);
        // At 0x50 only bit 0x0200 belongs to the aperture access being checked, so the other bits
        // are masked off; elsewhere the whole register counts.
        KEXPECT_EQ(cfg(fn, c.after_cleanup.where, c.after_cleanup.width) &
                       (c.after_cleanup.where == 0x50 ? 0x0200u : ~0u),
                   c.after_cleanup.value, "%s: after cleanup", c.what);
    }
}

namespace {
// An AGP 2 card beside the bridge, for the transfer-mode set-up.
void add_agp_card(chip_rig &)
{
    struct fake_fn *vga = add_fn(0, 1, 0, 0x1234, 0xa9a1, 0x030000, 0);
    add_cap(vga, CAP, PCI_CAP_ID_AGP, 0);
    put32(&vga->cfg[CAP], PCI_CAP_ID_AGP | 0x00200000);
    put32(&vga->cfg[CAP + AGPSTAT], 0x1F000207);
}
// Puts the KT400's device ID in the subsystem ID of a bridge that calls itself a KT266.
void kt400_in_disguise(chip_rig &r)
{
    put16(&r.fn->cfg[PCI_SUBSYSTEM_ID], 0x3189);
}
// Sets bit 1 of 0xFD, the bit whose clear state lets the VIA driver use its AGP 3 registers.
void agp2_strap(chip_rig &r)
{
    r.fn->cfg[0xFD] = 0x02;
}
} // namespace

// Each block builds its own rig, whose destructor takes the bridge away again before the next one
// is scanned. Most blocks end in a refusal or in a choice between two register sets, told by the
// size found or by the message logged.
KTEST(agp, chipset_probes_refuse_what_they_cannot_drive)
{
    {
        // An aperture value outside the table: no size, no bridge.
        chip_rig r;
        KASSERT(r.build(0x1106, 0x0691, 0x00200000));
        r.fn->cfg[0x84] = 0x55;
        ktest_console_capture cap;
        KASSERT(r.scan());
        KEXPECT(cap.contains("Unknown aperture size from AGP bridge (0x55)"));
        cap.finish();
        KEXPECT(r.bridge() == nullptr && agp_bridge == nullptr);
    }
    {
        // A KT266 ID that is a KT400, but strapped for AGP 2.
        chip_rig r;
        // The lambda captures nothing, so it converts to the plain function pointer that build()
        // takes.
        KASSERT(r.build(0x1106, 0x3099, 0x00300000, [](chip_rig &x) {
            kt400_in_disguise(x);
            agp2_strap(x);
        }));
        r.fn->cfg[0x84] = 0xFC;
        ktest_console_capture cap;
        KASSERT(r.scan());
        KEXPECT(cap.contains("Found KT400 in disguise as a KT266."));
        cap.finish();
        KASSERT(r.bridge() != nullptr);
        KEXPECT_EQ(((const int *)r.bridge()->current_size)[0], 4, "the AGP 2 table");
    }
    {
        // The same strapped for AGP 3: the AGP 3 registers size it.
        chip_rig r;
        KASSERT(r.build(0x1106, 0x3099, 0x00300000, kt400_in_disguise));
        r.fn->cfg[0x84] = 0xFC;
        // The two size registers disagree: 0xFC at 0x84 means 4 MiB and 0xF3E at 0x94 means 8 MiB.
        // The size found therefore shows which set the driver read.
        put16(&r.fn->cfg[0x94], 0xF3E);
        KASSERT(r.scan() && r.bridge());
        KEXPECT_EQ(((const int *)r.bridge()->current_size)[0], 8, "the AGP 3 table");
    }
    {
        // Any SiS bridge on the AGP 3.0 operations when asked to.
        agp_sis_agp_spec = 1;
        chip_rig r;
        KASSERT(r.build(0x1039, 0x0650, 0x00200000));
        put16(&r.fn->cfg[CAP + 0x14], 0xF3E);
        r.fn->cfg[0x94] = 0x03;
        bool scanned = r.scan();
        // Put back before the assertion, so that a failure here cannot change how later SiS
        // bridges are probed.
        agp_sis_agp_spec = -1;
        KASSERT(scanned && r.bridge());
        KEXPECT_EQ(((const int *)r.bridge()->current_size)[0], 8, "the AGP 3.0 table");
        KEXPECT_EQ(cfg(r.fn, CAP + 0x18, 4), (u32)r.bridge()->gatt_bus_addr);
    }
    {
        // An Intel bridge of the PCI table without an AGP chipset entry.
        chip_rig r;
        KASSERT(r.build(0x8086, 0x2588, 0x00200000));
        ktest_console_capture cap;
        KASSERT(r.scan());
        KEXPECT(cap.contains("unsupported Intel chipset [8086/2588]"));
        cap.finish();
        KEXPECT(r.bridge() == nullptr);
    }
    {
        // One ALi device ID for several chips, told by a hidden register.
        chip_rig r;
        KASSERT(r.build(0x10B9, 0x1621, 0x00200000));
        r.fn->cfg[0xFB] = 0x47;
        r.fn->cfg[0xB8] = 0x3;
        ktest_console_capture cap;
        KASSERT(r.scan());
        KEXPECT(cap.contains("ALi M1647 chipset"));
        cap.finish();
        KEXPECT(r.bridge() != nullptr);
    }
    {
        // A SiS chipset that needs time after its command.
        chip_rig r;
        KASSERT(r.build(0x1039, 0x0648, 0x00200000, add_agp_card));
        r.fn->cfg[0x94] = 0x03;
        KASSERT(r.scan() && r.bridge());
        ktest_console_capture cap;
        // The card added beside the bridge gives agp_enable a partner to agree a mode with; the
        // delay message belongs to the command write that follows.
        agp_enable(r.bridge(), 0x1F000207);
        KEXPECT(cap.contains("SiS delay workaround: giving bridge time to recover"));
        cap.finish();
        KEXPECT_EQ(cfg(r.fn, CAP + AGPCMD, 4) & AGPSTAT_AGP_ENABLE, AGPSTAT_AGP_ENABLE);
    }
    {
        // No AGP capability: not a bridge to drive.
        chip_rig r;
        KASSERT(r.build(0x1106, 0x3099, 0x00200000));
        // Empties the capability list's head, so a walk finds nothing although the capability's
        // bytes are still in place.
        r.fn->cfg[PCI_CAPABILITY_LIST] = 0;
        KASSERT(r.scan());
        KEXPECT(r.bridge() == nullptr);
    }
    {
        // nForce2 without its companion functions.
        chip_rig r;
        KASSERT(r.build(0x10DE, 0x01E0, 0x00200000));
        ktest_console_capture cap;
        KASSERT(r.scan());
        KEXPECT(cap.contains("could not find the secondary devices"));
        cap.finish();
        // dev_1 is checked too, because the driver's state is global and a device pointer left
        // there would outlive this rig.
        KEXPECT(r.bridge() == nullptr && nvidia_private.dev_1 == nullptr);
    }
}

namespace {

// A flush register that the chipset clears after `reads_left` reads; a
// negative count never clears.
int reads_left;

// A read hook for the dword at 0xF0; reads of other registers or widths pass by. With reads_left
// at 2, the first read still shows the flush bit and the second clears the register and returns 0.
void flush_clears(struct fake_fn *f, int where, int size, u32 *val)
{
    if (where != 0xF0 || size != 4)
        return;
    if (reads_left > 0 && --reads_left == 0)
        put32(&f->cfg[0xF0], 0);
    memcpy(val, &f->cfg[0xF0], 4);
}

// Adds the companion functions on the bridge's bus that the nForce driver looks for. Function 1
// holds the flush register, so the countdown hook goes there.
void nforce_companions(chip_rig &r)
{
    struct fake_fn *f1 = add_fn(0, 0, 1, 0x10DE, 0x01EB, 0x050000, 0x80);
    f1->on_read = flush_clears;
    add_fn(0, 0, 2, 0x10DE, 0x01EE, 0x050000, 0x80);
    add_fn(0, 30, 0, 0x10DE, 0x01E8, 0x050000, 0);
    // Bit 7 marks the device as multi-function; without it a scan would not look past function 0
    // and the companions at 1 and 2 would stay unseen.
    r.fn->cfg[PCI_HEADER_TYPE] = 0x80;
}

} // namespace

// Uses a 32 MiB aperture in the upper half of a 64 MiB window, which makes the driver shift its
// entries within the table, and then a chipset that does not finish a flush.
KTEST(agp, nforce_directories_offset_and_bounded_flush)
{
    // The stuck flush warns once.
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    chip_rig r;
    // 32 MiB, 32 MiB into its 64 MiB window.
    KASSERT(r.build(0x10DE, 0x01A4, 0x00200000, nforce_companions, 32 << 20, 0x82000000u));
    r.fn->cfg[0x80] = 0x0F;
    ktest_console_capture cap;
    KASSERT(r.scan());
    KEXPECT(cap.contains("Detected NVIDIA nForce chipset"));
    cap.finish();
    struct agp_bridge_data *b = r.bridge();
    KASSERT(b != nullptr, "registered");
    // The aperture starts 0x2000000 bytes into its window, and 0x2000000 / 4096 = 8192 pages. The
    // 32 MiB themselves are another 8192 entries.
    KEXPECT_EQ(nvidia_private.pg_offset, 8192L);
    KEXPECT_EQ(nvidia_private.num_active_entries, 8192);
    struct fake_fn *f2 = find_fn(0, PCI_DEVFN(0, 2));
    struct fake_fn *f3 = find_fn(0, PCI_DEVFN(30, 0));
    KASSERT(f2 && f3);
    KEXPECT_EQ(cfg(f2, 0xD8, 4), 0x82000000u);
    // The limit is inclusive: 0x82000000 + 32 MiB - 1.
    KEXPECT_EQ(cfg(f2, 0xDC, 4), 0x83ffffffu);
    KEXPECT_EQ(cfg(f3, 0x54, 4), 0x83ffffffu);
    KEXPECT_EQ(cfg(f2, 0xD0, 4) & 0x11, 0x11u, "GART TLB on");
    // The eight directory registers run from 0xE0 to 0xFC. An aperture this small has one
    // directory, so they hold the same address.
    for (int i = 1; i < 8; i++)
        KEXPECT_EQ(cfg(f2, 0xE0 + 4 * i, 4), cfg(f2, 0xE0, 4), "one directory for all eight");
    KEXPECT_EQ(cfg(f2, 0xE0, 4) & 1, 1u);

    KEXPECT_EQ(cfg(f2, 0xE0, 4), (u32)b->gatt_bus_addr | 1u);
    struct agp_memory *m = agp_allocate_memory(b, 2, 0);
    KASSERT(m);
    struct {
        long pg_start;
        // Two pages at 8191 would need entry 8192, one past the active ones. 16384 lies past the
        // shifted range too, and 0x7fffffff plus the count would overflow a 32-bit sum.
        int result;
    } bad[] = { { 8191, -EINVAL }, { 16384, -EINVAL }, { -1, -EINVAL }, { 0x7fffffff, -EINVAL } };
    for (auto &t : bad)
        KEXPECT_EQ(agp_bind_memory(m, t.pg_start), t.result, "at %ld", t.pg_start);
    // The register reads as busy once and then clears, so a count of 0 afterwards proves that the
    // driver polled until the chipset was done.
    reads_left = 2;
    KEXPECT_EQ(agp_bind_memory(m, 8190), 0, "the last active entries");
    KEXPECT_EQ(reads_left, 0, "the flush waited for the chipset");
    // Aperture page 8190 lands at 8192 + 8190 in the table; the entry at plain 8190 has to stay
    // scratch.
    KEXPECT_EQ(b->gatt_table[8192 + 8190], (u32)page_to_phys(m->pages[0]) | 1u);
    KEXPECT_EQ(b->gatt_table[8190], (u32)b->scratch_page, "below the offset untouched");
    reads_left = 2;
    KEXPECT_EQ(agp_unbind_memory(m), 0);
    KEXPECT_EQ(reads_left, 0, "the unbind flushed too");
    KEXPECT_EQ(b->gatt_table[8192 + 8190], (u32)b->scratch_page);

    // A chipset that never clears its flush bits: the bind fails after the
    // bound and leaves nothing in the table.
    reads_left = -1;
    // A failed flush has to undo the bind, or the table would go on pointing at pages whose owner
    // was told that nothing is bound.
    KEXPECT_EQ(agp_bind_memory(m, 3), -ETIMEDOUT);
    KEXPECT(!m->is_bound);
    KEXPECT_EQ(b->gatt_table[8192 + 3], (u32)b->scratch_page);
    KEXPECT_EQ(b->gatt_table[8192 + 4], (u32)b->scratch_page);
    reads_left = 0;
    // The failed flush left its bit set and the hook no longer clears it, so the register is made
    // idle by hand before the suspend and resume rounds.
    put32(&find_fn(0, PCI_DEVFN(0, 1))->cfg[0xF0], 0);
    agp_free_memory(m);

    // Each resume programs the directories again over the one mapping of
    // the aperture's first pages; removal unmaps it.
    KEXPECT_EQ(io_mappings(0x82000000u), 1);
    struct pci_driver *drv = to_pci_driver(r.dev->dev.driver);
    for (int round = 0; round < 2; round++) {
        KEXPECT_EQ(drv->suspend(r.dev, PMSG_SUSPEND), 0);
        // Wiped between suspend and resume, so that the value found afterwards must come from the
        // resume.
        put32(&f2->cfg[0xE0], 0);
        KEXPECT_EQ(drv->resume(r.dev), 0);
        KEXPECT_EQ(cfg(f2, 0xE0, 4), (u32)b->gatt_bus_addr | 1u, "resume %d", round);
    }
    KEXPECT_EQ(io_mappings(0x82000000u), 1, "no mapping per resume");
    r.remove();
    KEXPECT_EQ(io_mappings(0x82000000u), 0, "unmapped at removal");
}

// Tests the helper on its own, on a bridge whose ID no chipset driver takes, with a register that
// clears in time and one that stays set.
KTEST(agp, flush_wait_gives_up_with_a_warning)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    chip_rig r;
    KASSERT(r.build(0x1234, 0xa9a0, 0x00200000));
    // Takes the place of nothing but the read side; the write hook that build() installed stays.
    r.fn->on_read = flush_clears;
    KASSERT(r.scan());
    // Clears after the third read: done, no warning.
    reads_left = 3;
    KEXPECT_EQ(agp_flush_and_wait(r.dev, 0xF0, 0x80000000u, 3 * HZ, "flush stuck\n"), 0);
    KEXPECT_EQ(reads_left, 0);
    KEXPECT_EQ(cfg(r.fn, 0xF0, 4), 0u);
    // Never clears: an error after the bound, with the warning.
    reads_left = -1;
    ktest_console_capture cap;
    // The bound is a tenth of a second here, against three seconds above, and this call is meant
    // to run it out.
    KEXPECT_EQ(agp_flush_and_wait(r.dev, 0xF0, 0x80000000u, HZ / 10, "flush stuck\n"),
               -ETIMEDOUT);
    KEXPECT(cap.contains("flush stuck"));
    cap.finish();
}

namespace {

// An AGP device as the isochronous code sees it: class and revision decide whether it takes part,
// status and nistat say what it asks for, and nicmd is its command word before the division.
struct master {
    u8 slot;
    u32 class_;
    u32 cap_header;     // revision bits
    u32 status;
    u32 nistat;         // MAXBW 23:16, N 15:8, Y 7:6
    u16 nicmd;
};

// An AGP 3.5 bridge record over a crafted bridge and its masters.
struct isoch_rig {
    // Calls agp_3_5_enable on a bridge record built by hand rather than by a chipset driver;
    // besides dev and capndx its fields are zero.
    struct pci_bus *bus = nullptr;
    struct pci_dev *dev = nullptr;
    struct agp_bridge_data bridge = {};
    struct fake_fn *fns[8] = {};

    bool build(u32 bstat, u32 bnistat, const master *ms, int n)
    {
        if (!new_domain())
            return false;
        struct fake_fn *b = add_fn(0, 0, 0, 0x1234, 0xa9a0, 0x060000, 0);
        add_cap(b, CAP, PCI_CAP_ID_AGP, 0);
        put32(&b->cfg[CAP], PCI_CAP_ID_AGP | 0x00350000);
        put32(&b->cfg[CAP + AGPSTAT], bstat);
        put32(&b->cfg[CAP + 0x0C], bnistat);
        for (int i = 0; i < n; i++) {
            struct fake_fn *f = add_fn(0, ms[i].slot, 0, 0x1234, (u16)(0xa9b0 + i), ms[i].class_, 0);
            // A first capability that is not AGP: the walk goes past it.
            add_cap(f, 0x50, PCI_CAP_ID_PM, CAP);
            add_cap(f, CAP, PCI_CAP_ID_AGP, 0);
            put32(&f->cfg[CAP], PCI_CAP_ID_AGP | ms[i].cap_header);
            put32(&f->cfg[CAP + AGPSTAT], ms[i].status);
            // A recognisable command word with an empty top byte. The tests read the queue depth
            // from that byte and check that the lower 24 bits survive.
            put32(&f->cfg[CAP + AGPCMD], 0x00000A0Bu);
            put32(&f->cfg[CAP + 0x0C], ms[i].nistat);
            put16(&f->cfg[CAP + 0x20], ms[i].nicmd);
            fns[i] = f;
        }
        bus = scan_fake_domain();
        if (bus)
            dev = fake_dev(0, 0, 0);
        // The record is filled in even when the scan found no device; the return value tells the
        // test not to use it.
        bridge.dev = dev;
        bridge.capndx = CAP;
        return dev != nullptr;
    }
    // The request queue depth is the top byte of the command word, so 0x07000A0B reads as 7.
    u32 rq(int i) const { return cfg(fns[i], CAP + AGPCMD, 4) >> 24; }
    u32 cmd_low(int i) const { return cfg(fns[i], CAP + AGPCMD, 4) & 0xffffff; }
    u32 nicmd(int i) const { return cfg(fns[i], CAP + 0x20, 2); }
    ~isoch_rig()
    {
        if (dev)
            pci_dev_put(dev);
        if (bus)
            remove_fake_domain(bus);
        vfree(fd);
        fd = nullptr;
    }
};

constexpr u32 AGP3_MASTER = 0x1F000A0B;
// Scanned in this order; listed in reverse, then sorted by bandwidth with
// ties kept: B (4), C (8), A (8).
constexpr master three[] = {
    { 1, 0x030000, 0x00300000, AGP3_MASTER, 0x00080040, 0x0005 },     // A: MAXBW 8, Y 1
    { 2, 0x048000, 0x00300000, AGP3_MASTER, 0x00040000, 0x0000 },     // B: MAXBW 4
    { 3, 0x030000, 0x00300000, AGP3_MASTER, 0x00080000, 0x0000 },     // C: MAXBW 8
    // Not display or multimedia: ignored though it has AGP.
    { 4, 0x078000, 0x00300000, AGP3_MASTER, 0x00ff0000, 0x0000 },
};

} // namespace

// A full division that succeeds. The masters ask for 4 + 8 + 8 = 20 of the bridge's bandwidth of
// 40, so the isochronous path is taken.
KTEST(agp, isochronous_division_among_the_masters)
{
    // RQ 32, isochronous; MAXBW 40, N 16.
    isoch_rig r;
    KASSERT(r.build(0x20020A0B, 0x00281000, three, 4));
    ktest_console_capture cap;
    KEXPECT_EQ(agp_3_5_enable(&r.bridge), 0);
    cap.finish();
    KEXPECT_EQ(cfg(find_fn(0, 0), CAP + 0x20, 2) & 0xc0, 0x40u, "the bridge took Y 1");
    // n = MAXBW / 2, the last one gets the rest of N; RQ: n, then the
    // asynchronous share (5 each, 6 for the last) and the isochronous rest.
    struct {
        int fn;
        u32 rq, nicmd;
    } want[] = { { 1, 7, 0x0240 }, { 2, 9, 0x0440 }, { 0, 16, 0x0A45 } };
    for (auto &w : want) {
        KEXPECT_EQ(r.rq(w.fn), w.rq, "master %d", w.fn);
        KEXPECT_EQ(r.nicmd(w.fn), w.nicmd, "master %d", w.fn);
        KEXPECT_EQ(r.cmd_low(w.fn), 0x000A0Bu, "master %d: the rest of its command kept", w.fn);
    }
    KEXPECT_EQ(r.rq(0) + r.rq(1) + r.rq(2), 32u, "the whole queue given out");
    KEXPECT_EQ(cfg(r.fns[3], CAP + AGPCMD, 4), 0x00000A0Bu, "the other device untouched");
}

// Separates two kinds of failure that return the same -ENODEV: a division that does not fit falls
// back to sharing the queue alone, while a bridge or card unfit for the mode stops before a
// command is written.
KTEST(agp, isochronous_failures_fall_back_or_stop)
{
    {
        // More bandwidth asked than the bridge has: the queue alone is
        // divided, 10, 10 and the rest for the last in list order.
        isoch_rig r;
        // The bridge offers a bandwidth of 10 (0x0A) against the 20 that the three masters ask
        // for. The fall-back gives 32 / 3 = 10 to the first two and the remaining 12 to the last.
        KASSERT(r.build(0x20020A0B, 0x000A1000, three, 4));
        ktest_console_capture cap;
        KEXPECT_EQ(agp_3_5_enable(&r.bridge), -ENODEV);
        KEXPECT(cap.contains("isochronous bandwidth required by AGP 3.0 devices exceeds"));
        KEXPECT(cap.contains("falling back to non-isochronous xfer mode"));
        cap.finish();
        KEXPECT_EQ(r.rq(1), 10u);
        KEXPECT_EQ(r.rq(2), 10u);
        KEXPECT_EQ(r.rq(0), 12u);
        KEXPECT_EQ(r.nicmd(0), 0x0005u, "isochronous commands untouched");
    }
    {
        // More isochronous slots than the whole queue (N 16 at Y 3 is 64
        // slots of 32): refused, never a negative asynchronous share.
        master deep[] = { { 1, 0x030000, 0x00300000, AGP3_MASTER, 0x000800C0, 0 } };
        isoch_rig r;
        KASSERT(r.build(0x20020A0B, 0x002810C0, deep, 1));
        ktest_console_capture cap;
        KEXPECT_EQ(agp_3_5_enable(&r.bridge), -ENODEV);
        KEXPECT(cap.contains("number of request queue slots required"));
        cap.finish();
        // Shows that the refusal still ended in the fall-back: with one master the remainder is
        // the whole queue.
        KEXPECT_EQ(r.rq(0), 32u, "the fall-back gives the single master the queue");
    }
    struct {
        const char *what;
        u32 bstat;
        master m;
        const char *message;
    } stops[] = {
        { "no isochronous support", 0x20000A0B, three[0], nullptr },
        { "an AGP 2.0 card", 0x20020A0B, { 1, 0x030000, 0x00200000, AGP3_MASTER, 0x00080000, 0 },
          "AGP 2.0 device" },
        { "a card not in AGP 3 mode", 0x20020A0B,
          { 1, 0x030000, 0x00300000, 0x1F000A03, 0x00080000, 0 }, "not operating in AGP 3.x mode" },
    };
    for (auto &s : stops) {
        isoch_rig r;
        KASSERT(r.build(s.bstat, 0x00281000, &s.m, 1), "%s", s.what);
        ktest_console_capture cap;
        KEXPECT_EQ(agp_3_5_enable(&r.bridge), -ENODEV, "%s", s.what);
        if (s.message)
            KEXPECT(cap.contains(s.message), "%s", s.what);
        // The message has to be absent, as it would mean that the queue had been divided among
        // cards that cannot work in this mode.
        KEXPECT(!cap.contains("falling back"), "%s", s.what);
        cap.finish();
        KEXPECT_EQ(cfg(r.fns[0], CAP + AGPCMD, 4), 0x00000A0Bu, "%s: nothing written", s.what);
    }
    {
        // No master at all: nothing to divide.
        isoch_rig r;
        // Points at the last row of the array, the device of another class, so the bus has an AGP
        // function but no master that counts.
        KASSERT(r.build(0x20020A0B, 0x00281000, three + 3, 1));
        KEXPECT_EQ(agp_3_5_enable(&r.bridge), 0);
        KEXPECT_EQ(cfg(find_fn(0, 0), CAP + 0x20, 2), 0u, "the bridge untouched");
    }
}

namespace {
void agp_card(chip_rig &r)
{
    add_agp_card(r);
    r.fn->cfg[0x84] = 0xF8;     // 8 MiB
}
} // namespace

// The user program on /dev/agpgart, over a bridge its driver registered.
KTEST(uprog_agp, agpgart)
{
    // The bridge is a KT266 with an 8 MiB aperture, which gives the program a registered backend
    // behind the device file.
    chip_rig r;
    KASSERT(r.build(0x1106, 0x3099, 0x00200000, agp_card));
    KASSERT(r.scan() && r.bridge());
    uprog_ktest_program(__kt, "agpgart");
    // What the program allocated through the device file must be gone once it has ended; the
    // bridge's own scratch page accounts for the 1.
    KEXPECT_EQ(atomic_read(&r.bridge()->current_memory_agp), 1, "only the scratch page left");
}

namespace {

// A register window the two-level chipsets can map: the last page of the
// emulated VGA card's video memory, which is device memory, unused by a
// text console, and reads back what is written.
u64 vram_window()
{
    struct pci_dev *vga = pci_get_device(0x1234, 0x1111, nullptr);
    if (!vga)
        return 0;
    // The resource's end is inclusive, so the last page starts at end + 1 - PAGE_SIZE.
    u64 w = pci_resource_end(vga, 0) + 1 - PAGE_SIZE;
    pci_dev_put(vga);
    return w;
}

// A global because the hooks given to build() are plain function pointers and take nothing but the
// rig. It has to be set before build() runs window_bar.
u64 window_base;
void window_bar(chip_rig &r)
{
    set_bar(r.fn, 1, 0, PAGE_SIZE, window_base);
}

// The test's own mapping of the register window, beside the one the driver makes; it counts as one
// in window_mappings(). The constructor may leave p null, so p is asserted before at() or set() is
// used.
struct window {
    volatile u32 *p;
    window() { p = (volatile u32 *)ioremap(window_base, PAGE_SIZE); }
    ~window()
    {
        if (p)
            iounmap(p);
    }
    // Offsets are in bytes as in the drivers' register lists, while p steps in dwords.
    u32 at(int where) const { return p[where / 4]; }
    void set(int where, u32 v) { p[where / 4] = v; }
};

// The live mappings of the register window (the test's own included).
int window_mappings()
{
    return io_mappings(window_base);
}

// The page-table entry of aperture page i, found by walking the
// directory the bridge's registers point at.
u32 walk(struct agp_bridge_data *b, long i)
{
    unsigned long addr = b->gart_bus_addr + (unsigned long)i * PAGE_SIZE;
    u32 dir = b->gatt_table[addr >> 22];
    // A slot without its present bit has no table to read; the value returned matches none of the
    // entries the tests expect.
    if (!(dir & 1))
        return 0xdeadbeef;
    auto *table = (volatile u32 *)phys_to_virt(dir & ~0xfffu);
    return table[(addr >> 12) & 0x3ff];
}

} // namespace

// Runs the ATI and AMD drivers over real device memory as their register window, and checks
// bindings by walking the directory rather than by trusting the driver's own view of its tables.
KTEST(agp, two_level_tables_through_the_directory)
{
    window_base = vram_window();
    KASSERT(window_base, "the emulated VGA card's memory");
    struct {
        const char *what;
        u16 vendor, device;
        int size_reg;
        u32 size_value;
        int mib;
        int attbase, flush;     // window registers
    } cases[] = {
        // R200: registers at 0xAC; 64 MiB: 16 page tables.
        { "ATI IGP330", 0x1002, 0xCAB2, 0xAC, 0x02, 64, 0x04, 0x0C },
        { "ATI IGP9100", 0x1002, 0x5830, 0xF8, 0x00, 32, 0x04, 0x0C },
        { "AMD 760MP", 0x1022, 0x700C, 0xAC, 0x00, 32, 0x04, 0x0C },
    };
    for (auto &c : cases) {
        chip_rig r;
        KASSERT(r.build(c.vendor, c.device, 0x00200000, window_bar), "%s", c.what);
        put32(&r.fn->cfg[c.size_reg], c.size_value);
        window w;
        KASSERT(w.p, "%s", c.what);
        // The window keeps its contents from one case to the next, so the register is cleared to
        // make sure that the address found was written by this probe.
        w.set(c.attbase, 0);
        KASSERT(r.scan(), "%s", c.what);
        struct agp_bridge_data *b = r.bridge();
        KASSERT(b, "%s: registered", c.what);
        KEXPECT_EQ(((const int *)b->current_size)[0], c.mib, "%s", c.what);
        KEXPECT_EQ(cfg(r.fn, c.size_reg, 4) & 0xf, c.size_value | 1, "%s: size and enable", c.what);
        KEXPECT_EQ(w.at(c.attbase), (u32)b->gatt_bus_addr, "%s: the directory's address", c.what);
        int tables = 0, stray = 0;
        for (int k = 0; k < 1024; k++) {
            // The directory is indexed by bus address: the aperture's slots start at 0x80000000 >>
            // 22 = 512 and there is one for each 4 MiB, so 64 MiB take 512 to 527.
            bool in = k >= (int)(APER_BASE >> 22) && k < (int)(APER_BASE >> 22) + c.mib / 4;
            // Slots inside the aperture must hold a present table and not the scratch page; those
            // outside must hold the scratch page.
            if (in)
                tables += (b->gatt_table[k] & 1) && b->gatt_table[k] != (u32)b->scratch_page;
            else
                stray += b->gatt_table[k] != (u32)b->scratch_page;
        }
        KEXPECT_EQ(tables, c.mib / 4, "%s: one page table per 4 MiB", c.what);
        KEXPECT_EQ(stray, 0, "%s", c.what);
        // The binds below reach the row's last entry all the same.
        KEXPECT_EQ(agp_num_entries(), 0, "%s: no one-level entries", c.what);

        struct agp_memory *m = agp_allocate_memory(b, 2, 0);
        struct agp_memory *o = agp_allocate_memory(b, 1, 0);
        KASSERT(m && o, "%s", c.what);
        w.set(c.flush, 0);
        // Across the first page table's end.
        KEXPECT_EQ(agp_bind_memory(m, 1023), 0, "%s", c.what);
        KEXPECT_EQ(w.at(c.flush), 1u, "%s: TLB flushed", c.what);
        KEXPECT_EQ(walk(b, 1023), (u32)page_to_phys(m->pages[0]) | 1u, "%s", c.what);
        KEXPECT_EQ(walk(b, 1024), (u32)page_to_phys(m->pages[1]) | 1u, "%s", c.what);
        KEXPECT_EQ(walk(b, 1022), (u32)b->scratch_page, "%s", c.what);
        // Entry 1024 still holds m's second page, so a free range is checked entry by entry and
        // not just against the aperture's size.
        KEXPECT_EQ(agp_bind_memory(o, 1024), -EBUSY, "%s", c.what);
        // With 64 MiB there are 64 * 256 = 16384 entries, numbered up to 16383. The bind at 16384
        // fails, and the one at 16383 below succeeds.
        KEXPECT_EQ(agp_bind_memory(o, c.mib * 256), -EINVAL, "%s: past the aperture", c.what);
        KEXPECT_EQ(agp_bind_memory(o, -1), -EINVAL, "%s", c.what);
        KEXPECT_EQ(agp_bind_memory(o, c.mib * 256 - 1), 0, "%s: the last entry", c.what);
        KEXPECT_EQ(walk(b, c.mib * 256 - 1), (u32)page_to_phys(o->pages[0]) | 1u, "%s", c.what);
        KEXPECT_EQ(agp_unbind_memory(m), 0, "%s", c.what);
        KEXPECT_EQ(walk(b, 1024), (u32)b->scratch_page, "%s", c.what);
        agp_free_memory(m);
        agp_free_memory(o);

        // Each resume programs the chipset again through the one window.
        KEXPECT_EQ(window_mappings(), 2, "%s: the driver's and the test's", c.what);
        struct pci_driver *drv = to_pci_driver(r.dev->dev.driver);
        for (int round = 0; round < 2; round++) {
            KEXPECT_EQ(drv->suspend(r.dev, PMSG_SUSPEND), 0, "%s", c.what);
            // Cleared while suspended, so that the address read back can only come from the
            // resume.
            w.set(c.attbase, 0);
            KEXPECT_EQ(drv->resume(r.dev), 0, "%s", c.what);
            KEXPECT_EQ(w.at(c.attbase), (u32)b->gatt_bus_addr, "%s: resume %d", c.what, round);
        }
        KEXPECT_EQ(window_mappings(), 2, "%s: no mapping per resume", c.what);
        struct fake_fn *fn = r.fn;
        r.remove();
        // The mapping that is left is the one w holds.
        KEXPECT_EQ(window_mappings(), 1, "%s: the driver's unmapped", c.what);
        // The size bits are back as the test set them and the enable bit is gone.
        KEXPECT_EQ(cfg(fn, c.size_reg, 4) & 0xf, c.size_value, "%s: disabled again", c.what);
    }
}

namespace {
// A card from the vendor the Irongate errata look for, with the register window the AMD driver
// needs on the bridge.
void nvidia_vga(chip_rig &r)
{
    window_bar(r);
    struct fake_fn *vga = add_fn(0, 1, 0, 0x10DE, 0x0110, 0x030000, 0);
    add_cap(vga, CAP, PCI_CAP_ID_AGP, 0);
    put32(&vga->cfg[CAP + AGPSTAT], 0x1F000207);
}
// Sets the revision that the 761 errata are chosen by; the window has to be there as well, or the
// probe would have no registers to map.
void rev(chip_rig &r, u8 v)
{
    window_bar(r);
    r.fn->cfg[PCI_REVISION_ID] = v;
}
} // namespace

// Checks which workarounds the AMD driver turns on. For the 761 the bridge's revision decides,
// 0x11 against 0x12; for Irongate it is the card, and without one the bridge is not registered at
// all.
KTEST(agp, amd_k7_errata_by_chipset_and_card)
{
    window_base = vram_window();
    KASSERT(window_base);
    struct {
        const char *what;
        u16 device;
        void (*extra)(chip_rig &);
        bool registered;
        int flags;
        const char *message;
    } cases[] = {
        { "Irongate without a card", 0x7006, window_bar, false, 0, "no AGP VGA controller" },
        { "Irongate with a GeForce", 0x7006, nvidia_vga, true, AGP_ERRATA_1X, "forcing 1X" },
        { "761 rev 0x11", 0x700E, [](chip_rig &r) { rev(r, 0x11); }, true,
          AGP_ERRATA_FASTWRITES | AGP_ERRATA_SBA | AGP_ERRATA_1X, "disabling AGP fast writes" },
        { "761 rev 0x12", 0x700E, [](chip_rig &r) { rev(r, 0x12); }, true, 0, nullptr },
    };
    for (auto &c : cases) {
        chip_rig r;
        KASSERT(r.build(0x1022, c.device, 0x00200000, c.extra), "%s", c.what);
        ktest_console_capture cap;
        KASSERT(r.scan(), "%s", c.what);
        if (c.message)
            KEXPECT(cap.contains(c.message), "%s", c.what);
        cap.finish();
        struct agp_bridge_data *b = r.bridge();
        // One row expects no bridge, so registration is compared first and the flags are read only
        // when there is a record.
        KEXPECT_EQ(b != nullptr, c.registered, "%s", c.what);
        if (b)
            KEXPECT_EQ(b->flags, c.flags, "%s", c.what);
    }
}

namespace {

// The emulated VGA card's video memory stands in for the graphics
// function's registers, its table and the chipset flush page.
struct gmch_vram {
    u64 base = 0;
    volatile u8 *p = nullptr;
    static constexpr u64 REGS = 8 << 20, GTT = 9 << 20, FLUSH = 10 << 20;
    gmch_vram()
    {
        struct pci_dev *vga = pci_get_device(0x1234, 0x1111, nullptr);
        if (!vga)
            return;
        base = pci_resource_start(vga, 0);
        pci_dev_put(vga);
        p = (volatile u8 *)ioremap(base + REGS, 3 << 20);
        // Clears what earlier tests or cases left, as the memory keeps its contents.
        if (p)
            for (u64 i = 0; i < (3 << 20); i += 4)
                *(volatile u32 *)(p + i) = 0;
    }
    ~gmch_vram()
    {
        if (p)
            iounmap(p);
    }
    // The areas are offsets from the card's base but the mapping starts at REGS, so that much is
    // taken off: reg(GTT, 4) is p + 1 MiB + 4.
    volatile u32 *reg(u64 area, unsigned int where) const
    {
        return (volatile u32 *)(p + (area - REGS) + where);
    }
};

// Parameters for gmch_functions, which as a build() hook receives only the rig. A test sets them
// before build().
u64 gmch_vram_base;
u16 gmch_gfx_id;
u16 gmch_ctrl_value;
u32 gmch_bridge_70;

// Graphics function 0:2.0 of the generation the ID gives: registers (and
// for generations 1 and 2 the table behind them) in video memory, the
// aperture in the fake window, a firmware-placed flush page.
void gmch_functions(chip_rig &r)
{
    // Takes away the aperture BAR that build() gave the bridge: with these chipsets the aperture
    // belongs to the graphics function, which gets the same address below.
    put32(&r.fn->cfg[PCI_BASE_ADDRESS_0], 0);
    r.fn->bar_mask[0] = 0;
    put16(&r.fn->cfg[0x52], gmch_ctrl_value);
    put32(&r.fn->cfg[0x70], gmch_bridge_70);
    // Places the flush page inside the mapped video memory, with the low bit set as its enable, so
    // that the test can see the write a flush makes.
    put32(&r.fn->cfg[0x60], (u32)(gmch_vram_base + gmch_vram::FLUSH) | 1);
    struct fake_fn *g = add_fn(0, 2, 0, 0x8086, gmch_gfx_id, 0x030000, 0);
    // Generations 1 and 2 keep registers and table behind region 1.
    static constexpr u16 old_ids[] = { 0x7121, 0x7123, 0x7125, 0x1132, 0x3577,
                                       0x2562, 0x358E, 0x3582, 0x2572 };
    bool old = false;
    for (u16 id : old_ids)
        old |= gmch_gfx_id == id;
    // The listed IDs get their aperture in region 0 and registers in region 1. The others get
    // registers in region 0, the aperture in region 2 and the table in a region of its own, 3.
    if (old) {
        set_bar(g, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, 64 << 20, APER_BASE);
        set_bar(g, 1, 0, 512 << 10, gmch_vram_base + gmch_vram::REGS);
    } else {
        set_bar(g, 0, 0, 512 << 10, gmch_vram_base + gmch_vram::REGS);
        set_bar(g, 2, PCI_BASE_ADDRESS_MEM_PREFETCH, 128 << 20, APER_BASE);
        set_bar(g, 3, 0, 128 << 10, gmch_vram_base + gmch_vram::GTT);
    }
}

} // namespace

// Follows one 915G from probe to the last reference: what it detects, which table entries it may
// touch, the memory types it accepts and what is released at the end.
KTEST(agp, intel_gtt_binds_through_the_graphics_table)
{
    gmch_vram v;
    KASSERT(v.p, "the emulated VGA card's memory");
    gmch_vram_base = v.base;
    gmch_gfx_id = 0x2582;            // 915G: generation 3
    gmch_ctrl_value = 0x30;          // 8 MiB stolen
    gmch_bridge_70 = 0;
    // Entries the firmware set for its stolen memory.
    for (unsigned int i = 0; i < 2048; i++)
        *v.reg(gmch_vram::GTT, i * 4) = 0xAAAA0001u;
    chip_rig r;
    KASSERT(r.build(0x8086, 0x2580, 0x00200000, gmch_functions));
    ktest_console_capture cap;
    KASSERT(r.scan());
    KEXPECT(cap.contains("Intel 915G Chipset"));
    KEXPECT(cap.contains("detected gtt size: 131072K total, 131072K mappable"));
    KEXPECT(cap.contains("detected 8192K stolen memory"));
    cap.finish();
    struct agp_bridge_data *b = r.bridge();
    // The driver pointer tells this path apart from the ordinary Intel chipset drivers, which
    // register records of their own.
    KASSERT(b && b->driver == &intel_fake_agp_driver, "registered through the table");
    KEXPECT_EQ(((const int *)b->current_size)[0], 128);
    KEXPECT_EQ(b->gart_bus_addr, (unsigned long)APER_BASE);
    KEXPECT_EQ(*v.reg(gmch_vram::REGS, 0x2020), 1u, "the table enabled");
    KEXPECT_EQ(intel_private.resource_valid, 0, "the placed flush page is the card's memory");
    u64 total, stolen, end;
    phys_addr_t base;
    // The values agree with the log: 32768 entries of 4 KiB are the 128 MiB total, and the first 8
    // MiB are stolen.
    intel_gtt_get(&total, &stolen, &base, &end);
    KEXPECT(total == 128ull << 20 && stolen == 8ull << 20 && base == APER_BASE &&
            end == 128ull << 20);

    // The first bind scrubs from the stolen memory's end to the aperture's.
    struct agp_memory *m = agp_allocate_memory(b, 2, 0);
    KASSERT(m);
    KEXPECT_EQ(agp_bind_memory(m, 4000), 0);
    // The entry an unbound slot holds: the scratch page's bus address with the present bit.
    u32 scratch = (u32)intel_private.scratch_page_dma | 1;
    // 8 MiB stolen are 2048 pages, so the firmware's entries end at 2047. The scrub starts at 2048
    // and runs to 32767, the last entry.
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 2047 * 4), 0xAAAA0001u, "firmware's entries kept");
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 2048 * 4), scratch);
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 32767 * 4), scratch);
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 4000 * 4), (u32)page_to_phys(m->pages[0]) | 1u);
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 4001 * 4), (u32)page_to_phys(m->pages[1]) | 1u);
    KEXPECT_EQ(agp_unbind_memory(m), 0);
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 4000 * 4), scratch);

    struct {
        const char *what;
        long pg_start;
        int type;
        int result;
    } binds[] = {
        { "past the table", 32767, 0, -EINVAL },
        { "negative", -1, 0, -EINVAL },
        { "another type than the block's", 3000, 2, -EINVAL },
        { "a type the table refuses", 3000, 0x7777, -EINVAL },
    };
    for (auto &t : binds) {
        // Cleared before each call, so the check after it shows that a refused insert marks the
        // block flushed as well.
        m->is_flushed = false;
        // Calls the driver's operation directly, which allows a type that differs from the block's
        // own; agp_bind_memory takes no type.
        KEXPECT_EQ(intel_fake_agp_driver.insert_memory(m, t.pg_start, t.type), t.result, "%s",
                   t.what);
        KEXPECT(m->is_flushed, "%s: marked flushed", t.what);
    }
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 3000 * 4), scratch, "nothing written");
    agp_free_memory(m);

    // Physical memory: four contiguous uncached pages, their bus address
    // given to the caller.
    struct agp_memory *p = agp_allocate_memory(b, 4, 2);
    KASSERT(p);
    // The caller gets the first page's bus address, which is enough only because the four pages
    // follow one another, as the next check confirms.
    KEXPECT_EQ(p->physical, (u32)page_to_phys(p->pages[0]));
    KEXPECT(p->pages[3] == p->pages[0] + 3);
    KEXPECT_EQ(agp_bind_memory(p, 100), 0);
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 103 * 4), (u32)page_to_phys(p->pages[3]) | 1u);
    // Freed while still bound: the free has to unbind first, which the scratch entry at 103 then
    // shows.
    agp_free_memory(p);
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 103 * 4), scratch);
    KEXPECT(agp_allocate_memory(b, 3, 2) == nullptr, "only one or four pages");
    KEXPECT(agp_allocate_memory(b, 1024, 1) == nullptr, "no dedicated memory past gen 1");

    // Cached user memory gets snooped entries; a scatter list fills on.
    struct scatterlist sg[2];
    sg_init_table(sg, 2);
    sg[0].dma_address = 0x12340000;
    sg[0].dma_length = 2 * PAGE_SIZE;
    sg[1].dma_address = 0x56780000;
    sg[1].dma_length = PAGE_SIZE;
    struct sg_table st = { sg, 2, 2 };
    // The first list element covers two pages and the second one, so the three entries go to 500,
    // 501 and 502, with the address moving on by 0x1000 within an element.
    intel_gtt_insert_sg_entries(&st, 500, AGP_USER_TYPES + 1);
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 500 * 4), 0x12340007u);
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 501 * 4), 0x12341007u);
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 502 * 4), 0x56780007u);
    // Three pages from 32766 would need entry 32768. The two that fit are written and the third is
    // dropped.
    intel_gtt_insert_sg_entries(&st, 32766, 0);
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 32767 * 4), 0x12341001u, "the rest past the table dropped");
    intel_gtt_clear_range(500, 3);
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 502 * 4), scratch);
    // Clearing differs from the scatter-list insert: a range that does not fit is left alone as a
    // whole, even the entry inside the table.
    intel_gtt_clear_range(32767, 2);
    KEXPECT_EQ(*v.reg(gmch_vram::GTT, 32767 * 4), 0x12341001u, "a range past the table: nothing");

    *v.reg(gmch_vram::FLUSH, 0) = 0;
    intel_gtt_chipset_flush();
    KEXPECT_EQ(*v.reg(gmch_vram::FLUSH, 0), 1u, "the flush page written");

    // A graphics driver's probe only counts a reference.
    struct pci_dev *gfx = fake_dev(0, 2, 0);
    KASSERT(gfx);
    // The AGP side set the table up with a count of one, so this call returns success with two and
    // the matching remove goes back to one. The state is released when the bridge's removal drops
    // the last one.
    KEXPECT_EQ(intel_gmch_probe(r.dev, gfx, nullptr), 1);
    KEXPECT_EQ(intel_private.refcount, 2);
    intel_gmch_remove();
    KEXPECT(intel_private.driver != nullptr, "still held by the AGP side");
    pci_dev_put(gfx);
    r.remove();
    KEXPECT(intel_private.driver == nullptr && intel_private.pcidev == nullptr);
    KEXPECT(intel_private.registers == nullptr && intel_private.gtt == nullptr);
}

// Checks how the size of stolen memory and of the table is read from the control words of
// different chipsets, including codes that stand for no memory.
KTEST(agp, intel_gtt_stolen_memory_and_table_sizes_per_chipset)
{
    gmch_vram v;
    KASSERT(v.p, "the emulated VGA card's memory");
    gmch_vram_base = v.base;
    struct {
        const char *what;
        u16 bridge, gfx, gmch;
        u32 bridge_70;
        u8 rdram;
        unsigned int stolen_kib;
        int aper_mib;
        unsigned int total;
        const char *message;
    } cases[] = {
        { "845G, RDRAM: two 16 MiB devices", 0x2560, 0x2562, 0x11, 0, 0x28, 32768, 64, 16384,
          "detected 32768K local memory" },
        { "845G, local memory of no size", 0x2560, 0x2562, 0x11, 0, 0x00, 0, 64, 16384,
          "no pre-allocated video memory detected" },
        { "830M, 512K", 0x3575, 0x3577, 0x20, 0, 0, 512, 128, 32768, "detected 512K stolen" },
        { "855GM, 4M", 0x3580, 0x3582, 0x20, 0, 0, 4096, 128, 32768, "detected 4096K stolen" },
        { "865, 16M", 0x2570, 0x2572, 0x41, 0, 0, 16384, 64, 16384, "detected 16384K stolen" },
        { "915G, 352M", 0x2580, 0x2582, 0xD0, 0, 0, 360448, 128, 32768, "detected 360448K" },
        { "915G, a reserved code", 0x2580, 0x2582, 0xE0, 0, 0, 0, 128, 32768,
          "no pre-allocated video memory detected" },
        { "i810 with a 32 MiB window", 0x7120, 0x7121, 0, 1u << 16, 0, 0, 32, 8192,
          "detected gtt size: 32768K total" },
    };
    for (auto &c : cases) {
        gmch_gfx_id = c.gfx;
        gmch_ctrl_value = c.gmch;
        gmch_bridge_70 = c.bridge_70;
        // Clears the register block, table included, between cases, since a register left from the
        // chipset before could steer the next probe.
        for (u64 i = 0; i < (1 << 20); i += 4)
            *(volatile u32 *)(v.p + i) = 0;
        *(volatile u8 *)v.reg(gmch_vram::REGS, 0x3010) = c.rdram;
        chip_rig r;
        KASSERT(r.build(0x8086, c.bridge, 0x00200000, gmch_functions), "%s", c.what);
        ktest_console_capture cap;
        KASSERT(r.scan(), "%s", c.what);
        KEXPECT(cap.contains(c.message), "%s: \"%s\"", c.what, c.message);
        cap.finish();
        struct agp_bridge_data *b = r.bridge();
        KEXPECT(b != nullptr, "%s: registered", c.what);
        // The largest row is 360448 KiB, or 352 MiB, and still fits the 32-bit size in bytes.
        KEXPECT_EQ(intel_private.stolen_size, c.stolen_kib * 1024, "%s", c.what);
        // The entries cover the aperture at 4 KiB each: 64 MiB give 16384, 128 MiB give 32768 and
        // the 32 MiB window of the i810 gives 8192.
        KEXPECT_EQ(intel_private.gtt_total_entries, c.total, "%s", c.what);
        if (b)
            KEXPECT_EQ(((const int *)b->current_size)[0], c.aper_mib, "%s", c.what);
    }
}

// The oldest generation's dedicated video memory: a block of exactly its
// page count, bound as local entries. Without such memory the block has
// no pages, and binding it touches nothing.
KTEST(agp, intel_gtt_dedicated_memory_of_the_first_generation)
{
    gmch_vram v;
    KASSERT(v.p, "the emulated VGA card's memory");
    gmch_vram_base = v.base;
    gmch_gfx_id = 0x7121;
    gmch_ctrl_value = 0;
    gmch_bridge_70 = 0;
    struct {
        const char *what;
        u32 dram_ctl;
        size_t pages;
    } cases[] = {
        { "4 MiB dedicated", 1, 1024 },
        { "none", 0, 0 },
    };
    for (auto &c : cases) {
        for (u64 i = 0; i < (1 << 20); i += 4)
            *(volatile u32 *)(v.p + i) = 0;
        *v.reg(gmch_vram::REGS, 0x3000) = c.dram_ctl;
        chip_rig r;
        KASSERT(r.build(0x8086, 0x7120, 0x00200000, gmch_functions), "%s", c.what);
        KASSERT(r.scan(), "%s", c.what);
        struct agp_bridge_data *b = r.bridge();
        KASSERT(b && b->driver == &intel_fake_agp_driver, "%s: registered", c.what);
        KEXPECT_EQ((size_t)intel_private.num_dcache_entries, c.pages, "%s", c.what);
        // The count has to match exactly, so one page more is refused even when the chipset has no
        // dedicated memory.
        KEXPECT(agp_allocate_memory(b, c.pages + 1, 1) == nullptr, "%s: another count", c.what);
        // With no dedicated memory this asks for a block of zero pages, which is granted and can
        // be bound.
        struct agp_memory *m = agp_allocate_memory(b, c.pages, 1);
        KASSERT(m, "%s", c.what);
        KEXPECT_EQ(agp_bind_memory(m, 0), 0, "%s", c.what);
        u32 scratch = (u32)intel_private.scratch_page_dma | 1;
        // Local entries hold an offset into the dedicated memory with 3 in the low bits: entry 0
        // is 0x3 and entry 1023 is 1023 * 4096 + 3 = 0x3FF003. A bind of no pages leaves the
        // scratch entry.
        u32 first = c.pages ? 0x3u : scratch;
        KEXPECT_EQ(*v.reg(gmch_vram::REGS, 0x10000), first, "%s: entry 0", c.what);
        if (c.pages)
            KEXPECT_EQ(*v.reg(gmch_vram::REGS, 0x10000 + (c.pages - 1) * 4),
                       (u32)((c.pages - 1) << PAGE_SHIFT) | 0x3u, "%s: the last", c.what);
        // The empty block counts as bound after its first bind too, so both rows refuse the second
        // one.
        KEXPECT_EQ(agp_bind_memory(m, 0), -EINVAL, "%s: bound twice", c.what);
        KEXPECT_EQ(agp_unbind_memory(m), 0, "%s", c.what);
        agp_free_memory(m);
    }

    // The device file's minor taken: registration fails after the core
    // undid the table's set-up, and the probe's own undo finds nothing
    // left to undo (the first generation's undo writes a register).
    static const struct file_operations no_fops = {};
    // Static storage, because the misc layer keeps a pointer to the record for as long as it is
    // registered.
    static struct miscdevice squatter;
    squatter = {};
    squatter.minor = AGPGART_MINOR;
    squatter.name = "agpgart-taken";
    squatter.fops = &no_fops;
    KASSERT(misc_register(&squatter) == 0);
    {
        chip_rig r;
        KASSERT(r.build(0x8086, 0x7120, 0x00200000, gmch_functions));
        ktest_console_capture cap;
        KASSERT(r.scan());
        KEXPECT(cap.contains("agp_frontend_initialize() failed"));
        cap.finish();
        KEXPECT(r.bridge() == nullptr, "not registered");
        // The state record is global, so a pointer left in it would make the next probe believe
        // that the table is already set up.
        KEXPECT(intel_private.driver == nullptr && intel_private.registers == nullptr &&
                    intel_private.gtt == nullptr && intel_private.scratch_page == nullptr,
                "the table's set-up undone");
    }
    misc_deregister(&squatter);
}

// This chipset is told of each page table by a register write, so the test counts and decodes the
// writes to 0xB8 on attach and detach.
KTEST(agp, efficeon_tells_the_chipset_each_page_table)
{
    chip_rig r;
    KASSERT(r.build(0x1279, 0x0060, 0x00200000, nullptr, 256 << 20, APER_BASE));
    put16(&r.fn->cfg[0xB4], 0x00);      // 256 MiB: 64 tables
    // Set after build() and before the scan, so the log holds the attach writes from the first one
    // on.
    wlog = { 0xB8, 0, {} };
    KASSERT(r.scan());
    struct agp_bridge_data *b = r.bridge();
    KASSERT(b, "registered");
    // An assertion and not an expectation, since the first two values are used as table addresses
    // further down.
    KASSERT(wlog.n == 64, "%d attach writes", wlog.n);
    u32 first = wlog.val[0], second = wlog.val[1];
    for (int i = 0; i < 64; i++) {
        // Bit 8 marks the table present and the bits below it carry its index, so table 5 is
        // written with 0x105 in its low nine bits.
        KEXPECT_EQ(wlog.val[i] & 0x1ff, 0x100u | (u32)i, "table %d present at its index", i);
        KEXPECT_NE(wlog.val[i] & ~0xfffu, 0u, "table %d", i);
    }
    KEXPECT_EQ(cfg(r.fn, 0x50, 2) & 0x0e00, 0x0a00u);
    KEXPECT_EQ(cfg(r.fn, 0xB0, 4), 0x2280u);
    struct agp_memory *m = agp_allocate_memory(b, 2, 0);
    KASSERT(m);
    wlog = { 0xB0, 0, {} };
    // Crosses from the last entry of table 0 to the first of table 1, while the log now watches
    // the flush register.
    KEXPECT_EQ(agp_bind_memory(m, 1023), 0);
    KEXPECT(wlog.n == 2 && wlog.val[0] == 0x2200 && wlog.val[1] == 0x2280, "one TLB flush");
    auto *t0 = (volatile u32 *)phys_to_virt(first & ~0xfffu);
    auto *t1 = (volatile u32 *)phys_to_virt(second & ~0xfffu);
    KEXPECT_EQ(t0[1023], (u32)page_to_phys(m->pages[0]) | 1u);
    KEXPECT_EQ(t1[0], (u32)page_to_phys(m->pages[1]) | 1u, "on into the next table");
    KEXPECT_EQ(agp_bind_memory(m, 65535), -EINVAL, "already bound");
    KEXPECT_EQ(agp_unbind_memory(m), 0);
    // Unbound entries go back to 0 here, not to a scratch page.
    KEXPECT_EQ(t0[1023], 0u);
    // 256 MiB are 65536 entries. Two pages from 65535 would pass the end, and from 65534 they fit
    // exactly.
    KEXPECT_EQ(agp_bind_memory(m, 65535), -EINVAL, "past the aperture");
    KEXPECT_EQ(agp_bind_memory(m, 65534), 0, "the last two entries");
    agp_free_memory(m);
    wlog = { 0xB8, 0, {} };
    r.remove();
    KASSERT(wlog.n == 64, "%d detach writes", wlog.n);
    // Detaching writes the bare index, without the present bit or an address.
    for (int i = 0; i < 64; i++)
        KEXPECT_EQ(wlog.val[i], (u32)i, "table %d detached", i);
}

namespace {
// The companion function with the AGP port, and a register window where
// nothing answers (its flush registers never read as busy).
void sworks_companion(chip_rig &r)
{
    set_bar(r.fn, 1, 0, PAGE_SIZE, APER_BASE + (128 << 20));
    r.fn->cfg[PCI_HEADER_TYPE] = 0x80;
    // Starts with both low bits set, so that the test can see the driver clear them.
    r.fn->cfg[0x4B] = 0x03;
    // Not 0x0009, whose early fix-up degrades the machine's PM timer.
    struct fake_fn *c = add_fn(0, 0, 1, 0x1166, 0x000A, 0x060000, 0x80);
    add_cap(c, CAP, PCI_CAP_ID_AGP, 0);
    put32(&c->cfg[CAP], PCI_CAP_ID_AGP | 0x00200000);
    put32(&c->cfg[CAP + AGPSTAT], 0x1F000217);
    add_agp_card(r);
}
} // namespace

// Here the directory starts at the aperture's first page instead of being indexed by bus address,
// and unused slots share one scratch table.
KTEST(agp, serverworks_directory_relative_to_the_aperture)
{
    chip_rig r;
    KASSERT(r.build(0x1166, 0x0008, 0x00200000, sworks_companion));
    // Kept from before the scan, because the driver writes the register to learn the aperture's
    // size from its mask and has to put it back.
    u32 bar0 = cfg(r.fn, 0x10, 4);
    KASSERT(r.scan());
    struct agp_bridge_data *b = r.bridge();
    KASSERT(b, "registered");
    KEXPECT_EQ(((const int *)b->current_size)[0], 64, "the size from the BAR's mask");
    KEXPECT_EQ(cfg(r.fn, 0x10, 4), bar0, "the aperture register restored");
    struct fake_fn *c = find_fn(0, PCI_DEVFN(0, 1));
    KASSERT(c);
    KEXPECT_EQ(c->cfg[0x60] & 1, 1, "AGP enabled on the companion");
    KEXPECT_EQ(r.fn->cfg[0x4B] & 3, 0);
    KEXPECT_EQ(r.fn->cfg[0x68] & 0x40, 0x40);
    // Slot 1023 lies far beyond the 16 slots of a 64 MiB aperture, so it serves as the sample of
    // an unused one.
    u32 scratch_dir = b->gatt_table[1023];
    int tables = 0, others = 0;
    for (int k = 0; k < 1024; k++) {
        if (k < 16)
            tables += (b->gatt_table[k] & 1) && b->gatt_table[k] != scratch_dir;
        else
            others += b->gatt_table[k] == scratch_dir;
    }
    KEXPECT_EQ(tables, 16, "one table per 4 MiB, from the directory's start");
    KEXPECT_EQ(others, 1024 - 16, "the rest point at the scratch table");
    KEXPECT_EQ(scratch_dir & 1, 1u);

    struct agp_memory *m = agp_allocate_memory(b, 2, 0);
    KASSERT(m);
    KEXPECT_EQ(agp_bind_memory(m, 1023), 0);
    // Unlike walk(), it leaves the aperture's address out: entry 1024 is slot 1, index 0.
    auto entry = [&](long i) {
        u32 d = b->gatt_table[i >> 10];
        return ((volatile u32 *)phys_to_virt(d & ~0xfffu))[i & 0x3ff];
    };
    KEXPECT_EQ(entry(1023), (u32)page_to_phys(m->pages[0]) | 1u);
    KEXPECT_EQ(entry(1024), (u32)page_to_phys(m->pages[1]) | 1u);
    KEXPECT_EQ(agp_bind_memory(m, 16384), -EINVAL, "already bound");
    struct agp_memory *u = agp_allocate_memory(b, 1, 0);
    KASSERT(u);
    // Entry 1024 holds m's second page. 16384, tried next, is 64 * 256 and so the first entry past
    // the aperture.
    KEXPECT_EQ(agp_bind_memory(u, 1024), -EBUSY);
    KEXPECT_EQ(agp_bind_memory(u, 16384), -EINVAL, "past the aperture");
    agp_free_memory(u);
    KEXPECT_EQ(agp_unbind_memory(m), 0);
    KEXPECT_EQ(entry(1024), 0u);
    agp_free_memory(m);

    agp_enable(b, 0x1F000217);
    u32 cmd = cfg(c, CAP + AGPCMD, 4);
    // Fast writes have to stay off in the card-side command even though AGP itself is enabled.
    KEXPECT_EQ(cmd & (AGPSTAT_AGP_ENABLE | AGPSTAT_FW), AGPSTAT_AGP_ENABLE, "no fast writes");
}

// The first two rows have the companion, so they are refused for the device ID alone; the last has
// an accepted ID and fails for want of its second function.
KTEST(agp, serverworks_probe_refusals)
{
    struct {
        u16 device;
        bool companion;
        const char *message;
    } cases[] = {
        { 0x0006, true, "ServerWorks CNB20HE is unsupported due to lack of documentation" },
        { 0x0011, true, "unsupported Serverworks chipset [1166/0011]" },
        { 0x0007, false, "can't find secondary device" },
    };
    for (auto &t : cases) {
        chip_rig r;
        KASSERT(r.build(0x1166, t.device, 0x00200000, t.companion ? sworks_companion : nullptr));
        ktest_console_capture cap;
        KASSERT(r.scan());
        KEXPECT(cap.contains(t.message), "%s", t.message);
        cap.finish();
        KEXPECT(r.bridge() == nullptr, "%s", t.message);
    }
}

extern "C" {
bool agp_aperture_valid(u64 aper, u32 size);
int fix_northbridge(struct pci_dev *nb, struct pci_dev *agp, u16 cap);
extern const struct agp_bridge_driver amd_8151_driver;
int agp_amd64_init(void);
}

namespace {

// A 64 MiB-aligned stretch of the address space that nothing has claimed:
// where an aperture can be.
u64 free_aperture_space()
{
    for (u64 base = 0xC0000000ull; base < 0xF0000000ull; base += 64 << 20) {
        struct resource probe = { .start = base, .end = base + (64 << 20) - 1, .name = "probe",
                                  .flags = IORESOURCE_MEM };
        if (insert_resource(&iomem_resource, &probe) == 0) {
            release_resource(&probe);
            return base;
        }
    }
    return 0;
}

// The settings the northbridge is built with, global because the build() hook gets only the rig.
u32 fix_nb_ctl, fix_nb_base;

// A K8 northbridge: its first function and the one with the GART.
void northbridge_fns(chip_rig &)
{
    add_fn(0, 24, 0, 0x1022, 0x1100, 0x060000, 0x80);
    struct fake_fn *nb = add_fn(0, 24, 3, 0x1022, 0x1103, 0x060000, 0x80);
    put32(&nb->cfg[0x90], fix_nb_ctl);
    put32(&nb->cfg[0x94], fix_nb_base);
}

} // namespace

// Checks the aperture test by itself first and then the choice between the AGP bridge's aperture
// and the northbridge's own settings.
KTEST(agp, amd64_aperture_checks_and_northbridge_fix_up)
{
    u64 free = free_aperture_space();
    KASSERT(free, "an unclaimed stretch of the address space");
    // The rows depend on their order, as the 64 MiB row claims the range that the last one finds
    // claimed. 0xF0000000 plus 512 MiB is 0x110000000, past the 4 GiB limit.
    struct {
        u64 aper;
        u32 size;
        bool valid;
        const char *message;
    } checks[] = {
        { 0, 64 << 20, false, nullptr },
        { 0xF0000000ull, 512u << 20, false, "Aperture beyond 4GB. Ignoring." },
        { 0x100000, 32 << 20, false, "Aperture pointing to e820 RAM. Ignoring." },
        { free, 16 << 20, false, "Aperture too small (16 MB) than (32 MB)" },
        { free, 64 << 20, true, nullptr },
        // Claimed once: a second look needs no claim of its own.
        { free, 32 << 20, true, nullptr },
    };
    for (auto &c : checks) {
        ktest_console_capture cap;
        KEXPECT_EQ(agp_aperture_valid(c.aper, c.size), c.valid, "%llx, %u MiB",
                   (unsigned long long)c.aper, c.size >> 20);
        if (c.message)
            KEXPECT(cap.contains(c.message), "%s", c.message);
        cap.finish();
    }

    // A northbridge and an AGP bridge whose aperture-size register decides.
    struct {
        const char *what;
        u16 apsize;
        u32 nb_ctl, nb_base;    // the northbridge's own settings
        u64 bar;
        int result;
        u32 want_ctl, want_base;
        const char *message;
    } fixes[] = {
        { "no size register: the northbridge's, valid", 0xFFFF, 1 << 1, (u32)(free >> 25),
          APER_BASE, 0, 1 << 1, (u32)(free >> 25), nullptr },
        { "no size register, no northbridge aperture", 0xFFFF, 0, 0, APER_BASE, -1, 0, 0,
          nullptr },
        { "0x0F30: 64 MiB from the bridge", 0x0F30, 0, 0, free, 0, 1 << 1, (u32)(free >> 25),
          "aperture from AGP" },
        { "0x0F3F: no order, the northbridge's", 0x0F3F, 1 << 1, (u32)(free >> 25), free, 0,
          1 << 1, (u32)(free >> 25), nullptr },
        { "0x0F3F: no order, no northbridge aperture", 0x0F3F, 0, 0, free, -1, 0, 0, nullptr },
        { "across 4 GiB: the northbridge's size", 0x0E00, 0, (u32)(free >> 25), 0xF0000000ull,
          0, 0, (u32)(free >> 25), "aperture size 512 MB is not right, using settings from NB" },
    };
    for (auto &f : fixes) {
        fix_nb_ctl = f.nb_ctl;
        fix_nb_base = f.nb_base;
        chip_rig r;
        // An ID no AGP driver claims, so that only the call below runs.
        KASSERT(r.build(0x1234, 0xa9a2, 0x00300000, northbridge_fns, 64 << 20, f.bar), "%s",
                f.what);
        put16(&r.fn->cfg[CAP + 0x14], f.apsize);
        KASSERT(r.scan(), "%s", f.what);
        struct pci_dev *nbdev = fake_dev(0, 24, 3);
        KASSERT(nbdev, "%s", f.what);
        struct fake_fn *nb = find_fn(0, PCI_DEVFN(24, 3));
        ktest_console_capture cap;
        // Both registers are compared afterwards, in the failing rows too, where they must keep
        // the values they were built with.
        KEXPECT_EQ(fix_northbridge(nbdev, r.dev, CAP), f.result, "%s", f.what);
        if (f.message)
            KEXPECT(cap.contains(f.message), "%s: \"%s\"", f.what, f.message);
        cap.finish();
        KEXPECT_EQ(cfg(nb, 0x90, 4), f.want_ctl, "%s", f.what);
        KEXPECT_EQ(cfg(nb, 0x94, 4), f.want_base, "%s", f.what);
        pci_dev_put(nbdev);
    }
}

// The init function is called directly, and the revision and version messages show how far it got
// before the missing northbridge stopped it.
KTEST(agp, amd64_bridge_registers_once)
{
    // The driver gave up at start-up without a bridge; started again over
    // a crafted 8151, it finds no northbridge to size the aperture by.
    chip_rig r;
    KASSERT(r.build(0x1022, 0x7454, 0x00350000, [](chip_rig &x) {
        x.fn->cfg[PCI_REVISION_ID] = 0x12;
    }));
    KASSERT(r.scan());
    // With a real northbridge present the size could be found and the expected error would not
    // come.
    KASSERT(amd_nb_num() == 0, "a machine without AMD northbridges");
    ktest_console_capture cap;
    KEXPECT_EQ(agp_amd64_init(), -ENODEV);
    KEXPECT(cap.contains("AMD 8151 AGP Bridge rev B1"));
    KEXPECT(cap.contains("correcting AGP revision (reports 3.5, is really 3.0)"));
    KEXPECT(cap.contains("can't determine aperture size"));
    cap.finish();
    KEXPECT(r.bridge() == nullptr && agp_bridge == nullptr);
}

namespace {

// A northbridge's GART cache-control register whose flush bit clears
// after `gart_reads_left` reads; a negative count never clears it.
int gart_reads_left;

// Works as flush_clears does for the nForce, but drops only bit 0 when the count runs out, so the
// rest of the word can be compared afterwards.
void gart_flush_clears(struct fake_fn *f, int where, int size, u32 *val)
{
    if (where != 0x9C || size != 4)
        return;
    if (gart_reads_left > 0 && --gart_reads_left == 0)
        f->cfg[0x9C] &= ~1u;
    memcpy(val, &f->cfg[0x9C], 4);
}

} // namespace

KTEST(agp, gart_flush_gives_up_on_a_silent_northbridge)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    chip_rig r;
    // An ID no AGP driver claims, beside a K8 northbridge's GART function.
    KASSERT(r.build(0x1234, 0xa9a3, 0x00300000, [](chip_rig &) {
        add_fn(0, 24, 0, 0x1022, 0x1100, 0x060000, 0x80);
        struct fake_fn *nb = add_fn(0, 24, 3, 0x1022, 0x1103, 0x060000, 0x80);
        // The word that amd_cache_gart is to save; a flush writes it back with bit 0 set, as 0x51.
        put32(&nb->cfg[0x9C], 0x50);
        nb->on_read = gart_flush_clears;
    }));
    KASSERT(r.scan());
    struct pci_dev *misc = fake_dev(0, 24, 3);
    struct fake_fn *fn = find_fn(0, PCI_DEVFN(24, 3));
    KASSERT(misc && fn);
    struct amd_northbridge nb = {};
    nb.misc = misc;
    // The machine's northbridge table is swapped for one entry that lives on this stack, so it has
    // to be put back before the test returns.
    struct amd_northbridge_info saved = amd_northbridges;
    amd_northbridges.num = 1;
    amd_northbridges.flags = AMD_NB_GART;
    amd_northbridges.nb = &nb;
    // Has to come before the flush, which writes the word saved here instead of reading the
    // register first.
    KEXPECT_EQ(amd_cache_gart(), 0);

    // Finishes on the third look: the saved word came back with the
    // flush bit, which the northbridge cleared.
    gart_reads_left = 3;
    amd_flush_garts();
    KEXPECT_EQ(gart_reads_left, 0);
    KEXPECT_EQ(cfg(fn, 0x9C, 4), 0x50u);

    // Never finishes: the flush returns after its bound, with a warning.
    gart_reads_left = -1;
    ktest_console_capture cap;
    amd_flush_garts();
    KEXPECT(cap.contains("GART flush of northbridge 0 did not finish"));
    cap.finish();
    // Bit 0 is still set, because the hook with a negative count leaves the flush pending.
    KEXPECT_EQ(cfg(fn, 0x9C, 4), 0x51u);

    amd_northbridges = saved;
    // Caches again for the restored table, so that no word saved from the fake northbridge stays
    // in use.
    KEXPECT_EQ(amd_cache_gart(), 0);
    pci_dev_put(misc);
}
