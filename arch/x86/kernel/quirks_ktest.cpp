// The chipset quirks and option ROMs on QEMU's chipsets (suite x86_quirks,
// "pc" and "q35", with a test device carrying an option ROM when booted
// with "quirks_ktest_rom"): the early
// scan of bus 0 under tables of rows that match QEMU's own functions, the
// real table that matches none of them, the ROM area as start-up found it
// and the device's ROM looked up there (and a fabricated ROM whose data
// structure points out of it), and on q35 the ICH quirk forcing
// the HPET on through the chipset's root complex block; the ISA DMA
// controllers' resume and the PC speaker's device.
#include <tovra/ktest.h>
#include <tovra/device.h>
#include <tovra/platform_device.h>
#include <tovra/ioport.h>
#include <tovra/pci.h>
#include <tovra/pci_ids.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <x86/acpi.h>
#include <x86/early_quirks.h>
#include <x86/hpet.h>
#include <x86/io.h>
#include <x86/page.h>
#include <x86/pci_x86.h>

namespace {

constexpr u16 TESTDEV_VENDOR = 0x1b36;

// Which rows ran on which functions, in call order.
struct quirk_call {
    int row;
    int slot, func;
};
quirk_call calls[256];
int ncalls;

template <int Row> void record(int num, int slot, int func)
{
    if (ncalls < (int)ARRAY_SIZE(calls))
        calls[ncalls] = {Row, slot, func};
    ncalls++;
}

int calls_of(int row)
{
    int n = 0;
    for (int i = 0; i < ncalls && i < (int)ARRAY_SIZE(calls); i++)
        n += calls[i].row == row;
    return n;
}

bool called(int row, int slot, int func)
{
    for (int i = 0; i < ncalls && i < (int)ARRAY_SIZE(calls); i++)
        if (calls[i].row == row && calls[i].slot == slot && calls[i].func == func)
            return true;
    return false;
}

bool is_q35() { return read_pci_config_16(0, 0, 0, PCI_DEVICE_ID) == 0x29c0; }

// The functions the early scan must visit, from the PCI core's view of
// bus 0: in each slot, functions up to the first missing one, and only
// function 0 of a single-function device. Counts those that `want` takes.
template <typename F> int expected_visits(F want)
{
    int n = 0;
    for (unsigned int slot = 0; slot < 32; slot++) {
        for (unsigned int func = 0; func < 8; func++) {
            struct pci_dev *d = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(slot, func));
            if (!d)
                break;
            n += want(d);
            bool multi = d->multifunction;
            pci_dev_put(d);
            if (!multi)
                break;
        }
    }
    return n;
}

int expected_visits()
{
    return expected_visits([](struct pci_dev *) { return true; });
}

}  // namespace

// Rows over QEMU's functions: vendor and device with "any", the class
// under a full mask and under the base class only, apply-once, and a row
// no function matches. Every row that matched has its applied bit.
KTEST(x86_quirks, early_scan_matches_rows_against_bus_0)
{
    // The ports answer on both machines (q35 turns to MMCONFIG later, and
    // start-up's scan ran before).
    const bool q35 = is_q35();
    // pc: 00:01.0 is the PIIX3 ISA bridge (0601), 00:01.1 its IDE, and
    // 00:01.3 the PIIX4 power management behind a missing 00:01.2; q35:
    // 00:1f.0 the ICH9 LPC bridge (0601), and its SATA (00:1f.2) and SMBus
    // (00:1f.3) behind a missing 00:1f.1. A missing function ends its slot.
    const int bridge_slot = q35 ? 0x1f : 1;
    const u32 second_device = q35 ? 0x2918 : 0x7010;
    const int second_func = q35 ? 0 : 1;
    const u32 hidden_device = q35 ? 0x2930 : 0x7113;
    struct early_qrk rows[] = {
        {PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0, record<0>},                          // every function
        {PCI_ANY_ID, PCI_ANY_ID, 0, 0, QFLAG_APPLY_ONCE, record<1>},           // the first only
        {PCI_VENDOR_ID_INTEL, PCI_ANY_ID, PCI_CLASS_BRIDGE_HOST, PCI_ANY_ID, 0, record<2>},
        {PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_ISA, PCI_ANY_ID, 0, record<3>},
        // Base class 06 only: the host bridge and the ISA bridge.
        {PCI_VENDOR_ID_INTEL, PCI_ANY_ID, PCI_CLASS_BRIDGE_ISA, 0xff00, 0, record<4>},
        {PCI_VENDOR_ID_INTEL, second_device, 0, 0, 0, record<5>},
        {PCI_VENDOR_ID_INTEL, 0x3403, PCI_CLASS_BRIDGE_HOST, 0x0006, 0, record<6>},  // none here
        {PCI_VENDOR_ID_INTEL, hidden_device, 0, 0, 0, record<7>},
        {0, 0, 0, 0, 0, nullptr},
    };
    ncalls = 0;
    early_quirks_scan(rows);
    KEXPECT_EQ(calls_of(0), expected_visits());
    KEXPECT_EQ(calls_of(1), 1);
    KEXPECT(called(1, 0, 0), "apply-once did not run on 00:00.0");
    KEXPECT_EQ(calls_of(2), 1);
    KEXPECT(called(2, 0, 0));
    KEXPECT_EQ(calls_of(3), 1);
    KEXPECT(called(3, bridge_slot, 0));
    KEXPECT_EQ(calls_of(4), expected_visits([](struct pci_dev *d) {
                   return d->vendor == PCI_VENDOR_ID_INTEL && (d->class_ >> 16) == 0x06;
               }));
    KEXPECT(called(4, 0, 0) && called(4, bridge_slot, 0));
    KEXPECT_EQ(calls_of(5), 1);
    KEXPECT(called(5, bridge_slot, second_func));
    KEXPECT_EQ(calls_of(6), 0);
    KEXPECT_EQ(calls_of(7), 0);
    for (int i = 0; i < 6; i++)
        KEXPECT(rows[i].flags & QFLAG_APPLIED, "row %d", i);
    KEXPECT(!(rows[6].flags & QFLAG_APPLIED) && !(rows[7].flags & QFLAG_APPLIED));
    // A second scan: the apply-once row stays quiet, the others run again.
    ncalls = 0;
    early_quirks_scan(rows);
    KEXPECT_EQ(calls_of(1), 0);
    KEXPECT_EQ(calls_of(0), expected_visits());
}

// QEMU's chipsets are none of the table's: start-up applied no row and
// left the timer override alone.
KTEST(x86_quirks, real_table_matches_nothing_on_qemu)
{
    for (struct early_qrk *q = early_qrk; q->f; q++)
        KEXPECT(!(q->flags & QFLAG_APPLIED), "row %04x:%04x", q->vendor, q->device);
    KEXPECT_EQ(acpi_skip_timer_override, 0);
    KEXPECT_EQ(acpi_fix_pin2_polarity, 0);
}

namespace {

u8 rom_byte(unsigned long phys)
{
    u8 b = 0;
    if (probe_kernel_read(&b, __va(phys), 1))
        return 0;
    return b;
}

u16 rom_word(unsigned long phys) { return (u16)(rom_byte(phys) | rom_byte(phys + 1) << 8); }

// In the memory tree: the firmware's reserved ranges, inserted later, may
// have become its parents.
bool registered(const struct resource *r) { return r->parent != nullptr; }

}  // namespace

// SeaBIOS leaves the VGA BIOS at 0xC0000 and the test device's ROM in the
// adapter area: start-up registered both, with the lengths their headers
// give, and the system ROM; the device's ROM is found by its PCI data
// structure, another device's is not.
KTEST(x86_quirks, option_roms_as_start_up_found_them)
{
    KASSERT(rom_word(0xc0000) == 0xaa55, "no video ROM at 0xC0000");
    KEXPECT_EQ(video_rom_resource.start, 0xc0000u);
    KEXPECT_EQ(video_rom_resource.end, 0xc0000u + rom_byte(0xc0002) * 512u - 1);
    KEXPECT(registered(&video_rom_resource));
    KEXPECT(registered(&system_rom_resource));
    KEXPECT(!strcmp(video_rom_resource.name, "Video ROM"));
    // SeaBIOS's own image covers 0xE0000 without an option ROM there.
    KEXPECT(!registered(&extension_rom_resource));

    struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));
    KASSERT(host);
    KEXPECT_EQ(pci_biosrom_size(host), 0u);
    KEXPECT(!pci_map_biosrom(host));
    pci_dev_put(host);
    // "quirks_ktest_rom": the boot has a pci-testdev with the build's ROM.
    if (!ktest_booted_with("quirks_ktest_rom"))
        return;
    struct pci_dev *testdev = pci_get_device(TESTDEV_VENDOR, 0x0005, nullptr);
    KASSERT(testdev, "no pci-testdev");
    int found = -1;
    for (int i = 0; i < 6 && adapter_rom_resources[i].end; i++) {
        const struct resource &r = adapter_rom_resources[i];
        KEXPECT(registered(&r), "adapter ROM %d", i);
        KEXPECT(r.start >= 0xc8000 && r.end < 0xf0000 && !(r.start & 2047), "%#lx-%#lx",
                (unsigned long)r.start, (unsigned long)r.end);
        KEXPECT(r.start > video_rom_resource.end);
        KEXPECT_EQ(resource_size(&r), rom_byte(r.start + 2) * 512u);
        unsigned long pcir = r.start + rom_word(r.start + 0x18);
        if (rom_word(pcir + 4) == TESTDEV_VENDOR && rom_word(pcir + 6) == 0x0005)
            found = i;
    }
    KASSERT(found >= 0, "the test device's ROM is not among the adapter ROMs");
    // The build's ROM: a first image of one 512-byte unit.
    KEXPECT_EQ(pci_biosrom_size(testdev), 512u);
    void __iomem *image = pci_map_biosrom(testdev);
    KASSERT(image);
    KEXPECT_EQ(readw(image), 0xaa55);
    KEXPECT_EQ(readb((u8 __iomem *)image + 3), 0xcb);
    pci_unmap_biosrom(image);
    pci_dev_put(testdev);
}

// A ROM whose PCI data structure or device list points out of its image
// names no device by what lies after it: a fabricated 512-byte ROM in
// kernel memory, in the first free adapter slot, with the host bridge's
// device ID just past its end.
// The size fields are read from the function named, here the test device
// whose bytes past the header take what is written: gen8's field of 255
// units is 8160 MiB, past what 32 bits hold.
KTEST(x86_quirks, stolen_sizes_of_every_field_value)
{
    // Only the suite's own boots have the test device.
    struct pci_dev *td = pci_get_device(TESTDEV_VENDOR, 0x0005, nullptr);
    if (!td)
        return;
    const u8 bus = (u8)td->bus->number, slot = (u8)PCI_SLOT(td->devfn), fn = (u8)PCI_FUNC(td->devfn);
    const u16 saved = read_pci_config_16(bus, slot, fn, 0x50);
    write_pci_config_16(bus, slot, fn, 0x50, 0xa5f8);
    const bool writable = read_pci_config_16(bus, slot, fn, 0x50) == 0xa5f8;
    struct {
        u16 field;
        u64 gen6, gen8;
    } const cases[] = {
        {0x0008, 32ULL << 20, 0},
        {0x00f8, 31 * (32ULL << 20), 0},
        {0x7f00, 0, 127 * (32ULL << 20)},
        {0x8000, 0, 4ULL << 30},
        {0xff00, 0, 255 * (32ULL << 20)},
    };
    for (const auto &c : cases) {
        if (!writable)
            break;
        write_pci_config_16(bus, slot, fn, 0x50, c.field);
        KEXPECT_EQ(gen6_stolen_size(bus, slot, fn), c.gen6, "field %#x", c.field);
        KEXPECT_EQ(gen8_stolen_size(bus, slot, fn), c.gen8, "field %#x", c.field);
    }
    write_pci_config_16(bus, slot, fn, 0x50, saved);
    pci_dev_put(td);
    KEXPECT(writable, "the test device keeps word 0x50");
}

KTEST(x86_quirks, option_rom_data_structure_read_only_inside_the_rom)
{
    int slot = 0;
    while (slot < 6 && adapter_rom_resources[slot].end)
        slot++;
    if (slot == 6)
        return;
    struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0, 0));
    KASSERT(host);
    KASSERT(host->device != 0x1111 && host->device != 0xfffe);
    auto *rom = static_cast<u8 *>(kzalloc(1024, GFP_KERNEL));
    KASSERT(rom);
    auto put16 = [&](unsigned int off, u16 v) { rom[off] = (u8)v; rom[off + 1] = (u8)(v >> 8); };
    struct {
        const char *what;
        u16 pcir, list;         // offsets from the ROM's and the structure's start
        bool id_inside;         // the host's ID at the list's last in-ROM entry
        size_t want;
    } const cases[] = {
        { "list ending in the ROM", 0x40, 0x1b8, true, 512 },
        { "list running past the ROM's end", 0x40, 0x1b8, false, 0 },
        { "structure past the ROM's end", 0x210, 0, false, 0 },
        { "structure straddling the ROM's end", 0x1fc, 0, false, 0 },
    };
    struct resource saved = adapter_rom_resources[slot];
    for (const auto &c : cases) {
        memset(rom, 0, 1024);
        put16(0, 0xaa55);
        rom[2] = 1;
        put16(0x18, c.pcir);
        // The structure names the host's maker but another device.
        put16(c.pcir + 4, host->vendor);
        put16(c.pcir + 6, 0xfffe);
        if (c.pcir + 0x0d <= 512) {
            put16(c.pcir + 8, c.list);
            rom[c.pcir + 0x0c] = 3;
            // Non-zero entries up to the ROM's last word, no terminator.
            for (unsigned int off = c.pcir + c.list; off < 512; off += 2)
                put16(off, 0x1111);
            if (c.id_inside)
                put16(510, host->device);
            // What follows the ROM: the host's ID, then the list's end.
            put16(512, host->device);
        } else {
            // The host itself as the structure's device, outside the ROM.
            put16(c.pcir + 6, host->device);
        }
        adapter_rom_resources[slot].start = __pa(rom);
        adapter_rom_resources[slot].end = __pa(rom) + 511;
        KEXPECT_EQ(pci_biosrom_size(host), c.want, "%s", c.what);
        adapter_rom_resources[slot] = saved;
    }
    kfree(rom);
    pci_dev_put(host);
}

// q35's ICH9 keeps its root complex block at RCBA, whose HPET configuration
// register (0x3404) QEMU stores: with the firmware's HPET forgotten, the
// ICH quirk switches the register's enable bit on, takes the address it
// selects and keeps the block mapped for the resume, which sets the bit
// again when it was lost.
KTEST(x86_quirks, ich_quirk_forces_the_hpet_on)
{
    if (!is_q35()) {
        KEXPECT(!force_hpet_address && force_hpet_resume_type == NONE_FORCE_HPET_RESUME);
        return;
    }
    struct pci_dev *lpc = pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(0x1f, 0));
    KASSERT(lpc && lpc->vendor == PCI_VENDOR_ID_INTEL);
    u32 rcba;
    pci_read_config_dword(lpc, 0xf0, &rcba);
    rcba &= 0xffffc000;
    KASSERT(rcba, "the firmware left RCBA off");
    void __iomem *block = ioremap_nocache(rcba, 0x4000);
    KASSERT(block);
    u8 __iomem *hptc = (u8 __iomem *)block + 0x3404;
    const u32 saved_hptc = readl(hptc);
    const unsigned long saved_address = hpet_address;
    // An HPET that is known already is left alone.
    ich_force_enable_hpet(lpc);
    KEXPECT_EQ(force_hpet_address, 0ul);

    struct {
        u32 hptc;
        unsigned long address;
        hpet_force_resume_type type;
    } const cases[] = {
        {0x00, 0xfed00000, ICH_FORCE_HPET_RESUME},   // off: switched on, kept for resume
        {0x02, 0xfed02000, ICH_FORCE_HPET_RESUME},   // off, third page selected
        {0x81, 0xfed01000, NONE_FORCE_HPET_RESUME},  // on already: nothing to resume
    };
    for (const auto &c : cases) {
        writel(c.hptc, hptc);
        hpet_address = 0;
        force_hpet_address = 0;
        force_hpet_resume_type = NONE_FORCE_HPET_RESUME;
        ich_force_enable_hpet(lpc);
        KEXPECT_EQ(force_hpet_address, c.address, "hptc %#x", c.hptc);
        KEXPECT_EQ(force_hpet_resume_type, c.type, "hptc %#x", c.hptc);
        KEXPECT(readl(hptc) & 0x80, "hptc %#x", c.hptc);
        KEXPECT_EQ(rcba_base != nullptr, c.type == ICH_FORCE_HPET_RESUME, "hptc %#x", c.hptc);
        if (c.type == ICH_FORCE_HPET_RESUME) {
            KEXPECT(cached_dev == lpc);
            // The enable bit lost over a sleep comes back at resume.
            writel(c.hptc, hptc);
            force_hpet_resume();
            KEXPECT(readl(hptc) & 0x80, "hptc %#x after resume", c.hptc);
            iounmap(rcba_base);
            rcba_base = nullptr;
        }
    }
    writel(saved_hptc, hptc);
    iounmap(block);
    hpet_address = saved_address;
    force_hpet_address = 0;
    force_hpet_resume_type = NONE_FORCE_HPET_RESUME;
    cached_dev = nullptr;
    pci_dev_put(lpc);
}

namespace {

// A channel's 16-bit address or count register through the byte
// flip-flop, which the caller reset.
u16 dma_reg(u16 port)
{
    u16 lo = inb(port);
    return (u16)(lo | inb(port) << 8);
}

void dma_set(u16 port, u16 v)
{
    outb((u8)v, port);
    outb((u8)(v >> 8), port);
}

}  // namespace

// QEMU's 8237 pair after a resume: the channels the firmware might have
// left programmed read back cleared. Channels 3 and 6, which nothing here
// uses, and the cascade channel 4 are dirtied first.
KTEST(x86_quirks, isa_dma_resume_clears_the_channels)
{
    unsigned long flags = claim_dma_lock();
    outb(0, 0x0c);          // first controller's flip-flop
    dma_set(0x06, 0x1234);  // channel 3 address
    dma_set(0x07, 0x0456);  // and count
    outb(0, 0xd8);          // second controller's flip-flop
    dma_set(0xc8, 0x2345);  // channel 6 address
    dma_set(0xca, 0x0567);  // and count
    outb(0, 0xd8);
    dma_set(0xc0, 0x3456);  // channel 4 address
    dma_set(0xc2, 0x0678);  // and count
    outb(0, 0x0c);
    outb(0, 0xd8);
    const u16 dirty[] = {dma_reg(0x06), dma_reg(0x07), dma_reg(0xc8), dma_reg(0xca)};
    outb(0, 0xd8);
    const u16 dirty4[] = {dma_reg(0xc0), dma_reg(0xc2)};
    release_dma_lock(flags);
    KEXPECT(dirty[0] == 0x1234 && dirty[1] == 0x0456 && dirty[2] == 0x2345 && dirty[3] == 0x0567,
            "%#x %#x %#x %#x", dirty[0], dirty[1], dirty[2], dirty[3]);
    KEXPECT(dirty4[0] == 0x3456 && dirty4[1] == 0x0678, "%#x %#x", dirty4[0], dirty4[1]);

    i8237A_resume();
    flags = claim_dma_lock();
    outb(0, 0x0c);
    outb(0, 0xd8);
    const u16 clean[] = {dma_reg(0x06), dma_reg(0x07), dma_reg(0xc8), dma_reg(0xca)};
    outb(0, 0xd8);
    const u16 clean4[] = {dma_reg(0xc0), dma_reg(0xc2)};
    release_dma_lock(flags);
    for (u16 v : clean)
        KEXPECT_EQ(v, 0, "%#x %#x %#x %#x", clean[0], clean[1], clean[2], clean[3]);
    KEXPECT(clean4[0] == 0 && clean4[1] == 0, "channel 4: %#x %#x", clean4[0], clean4[1]);
}

// The speaker's platform device is there for a driver.
KTEST(x86_quirks, pc_speaker_device_is_registered)
{
    struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "pcspkr");
    KASSERT(dev, "no pcspkr device");
    put_device(dev);
}
