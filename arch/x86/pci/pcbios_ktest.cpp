// The PCI BIOS of the emulator's firmware against mechanism 1: the
// directory found, every configuration dword read both ways, writes of the
// interrupt-line byte in all three widths, the firmware's routing table
// against the "$PIR" table in memory; and the directory scan on crafted
// buffers, one of them ending at an unmapped page.
#include <tovra/ktest.h>
#include <tovra/pci.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uaccess.h>
#include <tovra/vmalloc.h>
#include <x86/pci_x86.h>
#include <x86/pirq.h>
#include <x86/page.h>

namespace {

// True when word stands as a whole item in an option's value on the kernel command line, so the
// tests can pick what to expect from how the machine was booted.
bool booted_with_pci_word(const char *word)
{
    // Stepping p one on after a rejected hit lets a later occurrence still count.
    for (const char *p = saved_command_line; (p = strstr(p, word)); p++) {
        size_t n = strlen(word);
        // Both neighbours are checked because strstr also hits inside longer words: with
        // "pci=nobios", a search for "bios" lands after the 'o' and is rejected, while "nobios" is
        // preceded by '=' and accepted.
        if ((p[-1] == '=' || p[-1] == ',') && (p[n] == ',' || p[n] == ' ' || p[n] == 0))
            return true;
    }
    return false;
}

// Goes to the firmware accessor directly, so it exercises the far call even when raw_pci_ops
// points at mechanism 1.
int bios_read(unsigned int bus, unsigned int devfn, int reg, int len, u32 *v)
{
    return pci_bios_access.read(0, bus, devfn, reg, len, v);
}

// The independent second opinion: it takes the same arguments as bios_read, so the two results can
// be compared directly.
int conf1_read(unsigned int bus, unsigned int devfn, int reg, int len, u32 *v)
{
    return pci_direct_conf1.read(0, bus, devfn, reg, len, v);
}

// A directory at p: signature, entry, revision, length, then the sum fixed
// (skewed by `skew`).
void craft(u8 *p, const char *signature, u32 entry, u8 revision, u8 length, u8 skew = 0)
{
    memset(p, 0, 16);
    memcpy(p, signature, 4);
    memcpy(p + 4, &entry, 4);
    p[8] = revision;
    p[9] = length;
    // Byte 10 is still zero while the sum is taken, so storing the negated sum there brings the 16
    // bytes to 0 modulo 256. For "_32_", entry 0xf1230, revision 0 and length 1 the sum is 0x175,
    // kept as 0x75, and the checksum becomes 0x8b. A skew of 1 stores 0x8c and leaves a sum of 1.
    // Only 16 bytes are covered: a longer directory sums right only if the bytes after it are
    // zero.
    u8 sum = 0;
    for (int i = 0; i < 16; i++)
        sum = (u8)(sum + p[i]);
    p[10] = (u8)(-sum + skew);
}

} // namespace

KTEST(pci_bios, directory_found_and_options_obeyed)
{
    // pci_pcbios_init returns before touching either flag when PCI_PROBE_BIOS is clear.
    if (booted_with_pci_word("nobios")) {
        KEXPECT_EQ(pcibios_enabled, 0);
        KEXPECT_EQ(pci_bios_present, 0);
        KEXPECT(raw_pci_ops != &pci_bios_access);
        return;
    }
    // The first flag is set once a directory is found, the second only after the PCI BIOS has also
    // answered the presence call with its signature.
    KEXPECT_EQ(pcibios_enabled, 1);
    KEXPECT_EQ(pci_bios_present, 1);
    if (booted_with_pci_word("bios")) {
        // The BIOS alone: the direct mechanisms and MMCONFIG never probed,
        // yet the host bridge was scanned through the firmware.
        KEXPECT(raw_pci_ops == &pci_bios_access);
        KEXPECT(raw_pci_ext_ops == nullptr);
        KEXPECT_EQ(pci_probe & PCI_PROBE_MASK, (unsigned int)PCI_PROBE_BIOS);
        struct pci_dev *host = pci_get_domain_bus_and_slot(0, 0, 0);
        KASSERT(host);
        KEXPECT_EQ(host->vendor, 0x8086);
        pci_dev_put(host);
    } else {
        // The firmware was found, yet it is not the accessor in use; this is why the tests below
        // call pci_bios_access by name.
        KEXPECT(raw_pci_ops == &pci_direct_conf1);
    }
}

KTEST(pci_bios, config_reads_match_mechanism_1)
{
    if (booted_with_pci_word("nobios"))
        return;
    KASSERT(pci_bios_present);
    // Bus 0 whole (absent functions too), then every function found.
    unsigned int checked = 0;
    // Compares the 64 dwords of one function and gives up on it at the first mismatch, so that a
    // broken function gives one report and not dozens.
    auto compare = [&](unsigned int bus, unsigned int devfn) {
        for (int reg = 0; reg < 256; reg += 4) {
            // The two start values differ, so a read that reports success without storing anything
            // shows up as a mismatch.
            u32 b = 0x12345678, d = 0x87654321;
            KEXPECT_EQ(bios_read(bus, devfn, reg, 4, &b), 0);
            KEXPECT_EQ(conf1_read(bus, devfn, reg, 4, &d), 0);
            if (b != d) {
                KEXPECT_EQ(b, d, "%02x:%02x.%d reg %#x", bus, PCI_SLOT(devfn),
                           PCI_FUNC(devfn), reg);
                return;
            }
            checked++;
            // Beyond the first 64 bytes only dwords are compared; the narrow reads add six more
            // firmware calls for each dword.
            if (reg >= 64)
                continue;
            // The narrow reads cut the same dword.
            for (int off = 0; off < 4; off++) {
                // Starting from all ones shows whether the bits above the width were cleared, as
                // pci_bios_read must mask what the firmware leaves in ecx. With d = 0x12378086,
                // the byte at offset 1 must be 0x80 and the word at offset 2 must be 0x1237.
                u32 v = ~0u;
                KEXPECT_EQ(bios_read(bus, devfn, reg + off, 1, &v), 0);
                KEXPECT_EQ(v, (d >> (8 * off)) & 0xff, "byte %#x", reg + off);
            }
            for (int off = 0; off < 4; off += 2) {
                u32 v = ~0u;
                KEXPECT_EQ(bios_read(bus, devfn, reg + off, 2, &v), 0);
                KEXPECT_EQ(v, (d >> (8 * off)) & 0xffff, "word %#x", reg + off);
            }
        }
    };
    for (unsigned int devfn = 0; devfn < 256; devfn++)
        compare(0, devfn);
    struct pci_dev *dev = nullptr;
    unsigned int functions = 0;
    // Functions on bus 0 are compared a second time here; the gain is the buses behind bridges.
    for_each_pci_dev(dev) {
        compare(dev->bus->number, dev->devfn);
        functions++;
    }
    KEXPECT(functions >= 4, "%u functions", functions);
    // Bus 0 alone yields 256 * 64 = 16,384 dwords when nothing differs, so a lower count means
    // that some comparison stopped early.
    KEXPECT(checked >= 256 * 64, "%u dwords", checked);
}

KTEST(pci_bios, config_writes_reach_the_function)
{
    if (booted_with_pci_word("nobios"))
        return;
    KASSERT(pci_bios_present);
    // The interrupt-line byte is the firmware's note for the driver: any
    // value is harmless while nobody reads it.
    struct pci_dev *dev = pci_get_device(0x1b36, 0x0005, nullptr);     // pci-testdev
    if (!dev)
        dev = pci_get_device(0x8086, 0x100e, nullptr);                  // e1000
    KASSERT(dev, "no function to write to");
    unsigned int bus = dev->bus->number, devfn = dev->devfn;
    u32 saved;
    // The whole dword is kept because the wider writes also cover the bytes next to the interrupt
    // line. They put those bytes back as they were: with saved = 0x0000010b the word written is
    // 0x01a5 and the dword 0x0000013c.
    KASSERT(conf1_read(bus, devfn, PCI_INTERRUPT_LINE, 4, &saved) == 0);
    struct {
        int reg, len;
        u32 value;
        u8 want_line;
    } cases[] = {
        { PCI_INTERRUPT_LINE, 1, 0x5a, 0x5a },
        { PCI_INTERRUPT_LINE, 2, (saved & 0xff00) | 0xa5, 0xa5 },
        { PCI_INTERRUPT_LINE, 4, (saved & ~0xffu) | 0x3c, 0x3c },
    };
    // The cases write three different values in turn, so a write that does nothing leaves the
    // previous case's byte and is noticed. Mechanism 1 reads the result first, which keeps a
    // matching error in the firmware's own read and write from hiding.
    for (auto &c : cases) {
        KEXPECT_EQ(pci_bios_access.write(0, bus, devfn, c.reg, c.len, c.value), 0, "len %d",
                   c.len);
        u32 v = 0;
        KEXPECT_EQ(conf1_read(bus, devfn, PCI_INTERRUPT_LINE, 1, &v), 0);
        KEXPECT_EQ(v, c.want_line, "len %d", c.len);
        u32 back = 0;
        KEXPECT_EQ(bios_read(bus, devfn, PCI_INTERRUPT_LINE, 1, &back), 0);
        KEXPECT_EQ(back, c.want_line, "len %d", c.len);
    }
    // Restored through mechanism 1, so the original byte returns even if the firmware's writes are
    // what failed.
    KEXPECT_EQ(pci_direct_conf1.write(0, bus, devfn, PCI_INTERRUPT_LINE, 1, saved & 0xff), 0);
    pci_dev_put(dev);
}

KTEST(pci_bios, bad_arguments_refused_before_the_firmware)
{
    if (booted_with_pci_word("nobios"))
        return;
    KASSERT(pci_bios_present);
    // Each row breaks one condition and keeps the rest valid: bus, devfn and register one past
    // 255, a negative register, and a width that is not 1, 2 or 4.
    struct {
        unsigned int bus, devfn;
        int reg, len;
    } bad[] = {
        { 256, 0, 0, 4 }, { 0, 256, 0, 4 }, { 0, 0, 256, 4 }, { 0, 0, -4, 4 }, { 0, 0, 0, 3 },
    };
    for (auto &c : bad) {
        u32 v = 0x11223344;
        KEXPECT_EQ(bios_read(c.bus, c.devfn, c.reg, c.len, &v), -EINVAL, "%u %u %d %d", c.bus,
                   c.devfn, c.reg, c.len);
        KEXPECT_EQ(v, 0x11223344u, "value touched");
        KEXPECT_EQ(pci_bios_access.write(0, c.bus, c.devfn, c.reg, c.len, 0), -EINVAL);
    }
    // The address is valid here, so the null pointer alone must cause the refusal.
    KEXPECT_EQ(bios_read(0, 0, 0, 4, nullptr), -EINVAL);
}

// A stand-in PCI BIOS for the routing calls, entered by the same far
// call: the emulator's firmware reaches its own data through its code
// segment's base and so cannot serve 0xb10e to a flat caller.
struct fake_regs {
    // popal loads these slots back into the registers, so what fake_pcibios stores here is what
    // the caller sees. The esp slot is the exception: popal skips it.
    u32 edi, esi, ebp, esp, ebx, edx, ecx, eax;     // as pushal leaves them
};

// Must match irq_routing_options in pcbios.cpp byte for byte. Without the packing, offset would
// move from byte 2 to byte 4.
struct routing_options {
    u16 size;
    u32 offset;
    u16 segment;
} __attribute__((packed));

// One mode for each outcome of pcibios_get_irq_routing_table: a copied table, a status with carry,
// a size of zero, and a size above the page with carry clear.
enum fake_mode { FAKE_TABLE, FAKE_ERROR, FAKE_EMPTY, FAKE_TOO_BIG };

// Shared between the test, which sets mode and slots before a call, and fake_pcibios, which
// records what the caller passed.
static struct {
    fake_mode mode;
    u16 seen_size, seen_segment;
    u32 seen_bx, seen_cx;
    u8 slots[32];
} fake;

extern "C" {
// Carries the wanted carry flag from the C++ handler to the assembly stub, since a C++ function
// cannot return a CPU flag.
u8 fake_pcibios_carry;
void fake_pcibios_entry(void);

void fake_pcibios(struct fake_regs *r)
{
    u16 fn = (u16)r->eax;
    fake_pcibios_carry = 0;
    // AH starts as 0 for success. In the error mode, eax goes from 0xb10e to 0x000e and then
    // 0x890e, from which pcibios_status takes 0x89.
    r->eax &= ~0xff00u;
    if (fn == 0xb10e) {
        auto *opt = reinterpret_cast<routing_options *>(r->edi);
        fake.seen_size = opt->size;
        fake.seen_segment = opt->segment;
        switch (fake.mode) {
        case FAKE_TABLE:
            memcpy(reinterpret_cast<void *>(opt->offset), fake.slots, sizeof(fake.slots));
            // Updating the size tells the caller how many bytes of the page to copy.
            opt->size = sizeof(fake.slots);
            // BX comes back as the mask that the caller stores in exclusive_irqs; bits 9 and 11
            // are set.
            r->ebx = 0x0a00;
            break;
        case FAKE_ERROR:
            opt->size = 0x2000;
            r->eax |= 0x8900;
            fake_pcibios_carry = 1;
            break;
        case FAKE_EMPTY:
            opt->size = 0;
            break;
        case FAKE_TOO_BIG:
            // With carry clear the status is 0, so only the caller's own check of 8,192 against
            // the 4,096-byte page can refuse this.
            opt->size = 0x2000;
            break;
        }
    } else if (fn == 0xb10f) {
        fake.seen_bx = r->ebx & 0xffff;
        fake.seen_cx = r->ecx & 0xffff;
    } else {
        // Other functions fail, so a configuration access that strays here while the fake is
        // installed gets an error and not made-up data.
        r->eax |= 0x8100;
        fake_pcibios_carry = 1;
    }
}
}

// The pushed esp is the address of the pushal frame and serves as the handler's argument. The
// carry is set last because cmpb and addl change the flags. The return must be lret: the caller's
// lcall pushed both CS and the return address.
asm(".pushsection .text\n"
    ".globl fake_pcibios_entry\n"
    "fake_pcibios_entry:\n"
    "\tpushal\n"
    "\tpushl %esp\n"
    "\tcall fake_pcibios\n"
    "\taddl $4, %esp\n"
    "\tpopal\n"
    "\tcmpb $0, fake_pcibios_carry\n"
    "\tje 1f\n"
    "\tstc\n"
    "\tlret\n"
    "1:\tclc\n"
    "\tlret\n"
    ".popsection\n");

KTEST(pci_bios, routing_table_and_bios_router)
{
    if (booted_with_pci_word("nobios"))
        return;
    KASSERT(pci_bios_present);
    for (unsigned int i = 0; i < sizeof(fake.slots); i++)
        fake.slots[i] = (u8)(i * 7 + 1);
    // From here until the swap back, each far call through pci_indirect reaches the fake.
    unsigned long real = pcibios_swap_entry((unsigned long)fake_pcibios_entry);
    struct {
        fake_mode mode;
        bool table;
        const char *message;
    } cases[] = {
        { FAKE_TABLE, true, "PCI: Using BIOS Interrupt Routing Table\n" },
        { FAKE_ERROR, false, "PCI: Error 89 when fetching IRQ routing table.\n" },
        { FAKE_EMPTY, false, nullptr },
        { FAKE_TOO_BIG, false, "PCI: Error 89 when fetching IRQ routing table.\n" },
    };
    for (auto &c : cases) {
        fake.mode = c.mode;
        // Cleared so that values left by the previous case cannot pass for a fresh call.
        fake.seen_size = fake.seen_segment = 0;
        ktest_console_capture cap;
        struct irq_routing_table *rt = pcibios_get_irq_routing_table();
        const char *text = cap.finish();
        KEXPECT_EQ(fake.seen_size, 4096, "mode %d", c.mode);
        // The caller passes __KERNEL_DS as the buffer's segment.
        KEXPECT_EQ(fake.seen_segment, 0x68, "mode %d", c.mode);
        if (c.message)
            KEXPECT(strstr(text, c.message), "mode %d: \"%s\"", c.mode, text);
        else
            KEXPECT(!strstr(text, "PCI: "), "mode %d: \"%s\"", c.mode, text);
        KEXPECT_EQ(rt != nullptr, c.table, "mode %d", c.mode);
        if (!rt)
            continue;
        KEXPECT_EQ(rt->signature, 0u);
        // The size counts the 32-byte header as well as the 32 bytes of slots, 64 in all. The
        // header comes from kzalloc, and the signature is left zero.
        KEXPECT_EQ(rt->size, 32 + sizeof(fake.slots));
        KEXPECT_EQ(rt->exclusive_irqs, 0x0a00);
        KEXPECT(memcmp(rt->slots, fake.slots, sizeof(fake.slots)) == 0);

        // The firmware's table gets the firmware as router, which steers
        // the pin as seen at the root bus.
        struct irq_routing_table *saved = pirq_table;
        struct irq_router r = {};
        // The global table is replaced only while the router is looked up, then put back before
        // the results are checked.
        pirq_table = rt;
        {
            ktest_console_capture cap2;
            pirq_find_router(&r);
            KEXPECT(cap2.contains("PCI: Using BIOS for IRQ routing\n"));
        }
        pirq_table = saved;
        KEXPECT(r.name && strcmp(r.name, "BIOS") == 0, "%s", r.name ? r.name : "(none)");
        KEXPECT(r.get == nullptr);
        KASSERT(r.set != nullptr);
        struct pci_dev *dev = nullptr;
        bool behind_bridge = false;
        for_each_pci_dev(dev) {
            if (!dev->pin || pci_is_root_bus(dev->bus))
                continue;
            behind_bridge = true;
            unsigned int pin = dev->pin;
            struct pci_dev *up = dev;
            while (!pci_is_root_bus(up->bus)) {
                // Each bridge rotates the pin by the slot number of the device below it: pin 1 in
                // slot 2 becomes (1 - 1 + 2) % 4 + 1 = 3 on the bus above.
                pin = (pin - 1 + PCI_SLOT(up->devfn)) % 4 + 1;
                up = up->bus->self;
            }
            KEXPECT_EQ(r.set(nullptr, dev, 0x60, 11), 1);
            // BX must name the bridge on the root bus, not the function that raises the interrupt.
            KEXPECT_EQ(fake.seen_bx, (u32)(up->bus->number << 8 | up->devfn), "%s",
                       pci_name(dev));
            // CH holds the IRQ and CL the pin counted from 0x0a: IRQ 11 on pin 3 gives 0x0b0c.
            KEXPECT_EQ(fake.seen_cx, 11u << 8 | (0x0a + pin - 1), "%s", pci_name(dev));
            // Leaving the loop early keeps the iterator's reference to dev, so it is dropped by
            // hand.
            pci_dev_put(dev);
            break;
        }
        KEXPECT(behind_bridge, "no function behind a bridge");
        kfree(rt);
    }
    pcibios_swap_entry(real);
    // The real firmware again.
    u32 v = 0;
    // A good vendor ID shows that the swap back restored a working entry.
    KEXPECT_EQ(bios_read(0, 0, PCI_VENDOR_ID, 2, &v), 0);
    KEXPECT_EQ(v, 0x8086u);
}

KTEST(pci_bios, crafted_directories)
{
    u8 *buf = static_cast<u8 *>(kzalloc(256, GFP_KERNEL));
    KASSERT(buf && ((unsigned long)buf & 15) == 0);
    // A null message demands that the scan stay silent. "Past the end" claims 48 bytes where 32
    // remain, and "off the grid" lies between the 16-byte steps at 0x20 and 0x30. The entry
    // 0x100000 is the lowest address refused.
    struct {
        const char *what;
        void (*make)(u8 *b);
        unsigned long want;
        const char *message;
    } cases[] = {
        { "valid", [](u8 *b) { craft(b + 0x20, "_32_", 0xf1230, 0, 1); }, 0xf1230, nullptr },
        { "two units", [](u8 *b) { craft(b + 0x20, "_32_", 0xf1230, 0, 2); }, 0xf1230, nullptr },
        { "bad checksum", [](u8 *b) { craft(b + 0x20, "_32_", 0xf1230, 0, 1, 1); }, 0, nullptr },
        { "zero length", [](u8 *b) { craft(b + 0x20, "_32_", 0xf1230, 0, 0); }, 0, nullptr },
        { "past the end", [](u8 *b) { craft(b + 0xe0, "_32_", 0xf1230, 0, 3); }, 0, nullptr },
        { "one letter off", [](u8 *b) { craft(b + 0x20, "_32-", 0xf1230, 0, 1); }, 0, nullptr },
        { "off the grid", [](u8 *b) { craft(b + 0x28, "_32_", 0xf1230, 0, 1); }, 0, nullptr },
        { "revision 1, then a good one",
          [](u8 *b) {
              // An unknown revision only skips this directory, so the scan must go on to the one
              // at 0x40.
              craft(b + 0x20, "_32_", 0xf1230, 1, 1);
              craft(b + 0x40, "_32_", 0xe4560, 0, 1);
          },
          0xe4560, "PCI: unsupported BIOS32 revision 1 at 0x" },
        { "above 1 MiB", [](u8 *b) { craft(b + 0x20, "_32_", 0x100000, 0, 1); }, 0,
          "PCI: BIOS32 entry (0x00100000) in high memory, cannot use.\n" },
        { "above 1 MiB gives up",
          [](u8 *b) {
              // A high entry ends the scan at once, so the good directory after it must not be
              // returned.
              craft(b + 0x20, "_32_", 0xfff00000, 0, 1);
              craft(b + 0x40, "_32_", 0xe4560, 0, 1);
          },
          0, "in high memory, cannot use.\n" },
    };
    for (auto &c : cases) {
        memset(buf, 0, 256);
        c.make(buf);
        ktest_console_capture cap;
        unsigned long got = pcibios_find_bios32((unsigned long)buf, (unsigned long)buf + 256);
        const char *text = cap.finish();
        KEXPECT_EQ(got, c.want, "%s", c.what);
        if (c.message)
            KEXPECT(strstr(text, c.message), "%s: no \"%s\" in \"%s\"", c.what, c.message, text);
        else
            KEXPECT(!strstr(text, "BIOS32"), "%s: \"%s\"", c.what, text);
    }
    kfree(buf);
}

KTEST(pci_bios, scan_survives_an_unmapped_page)
{
    // A vmalloc'ed page is followed by an unmapped guard page.
    u8 *page = static_cast<u8 *>(vmalloc(PAGE_SIZE));
    KASSERT(page);
    u8 probe;
    // Without a fault here the checks below would prove nothing.
    KASSERT(probe_kernel_read(&probe, page + PAGE_SIZE, 1) == -EFAULT, "no guard page");
    memset(page, 0, PAGE_SIZE);
    // Its second half would lie on the guard page.
    craft(page + PAGE_SIZE - 16, "_32_", 0xf1230, 0, 2);
    // The end lies one page further on, so the length check lets the 32-byte directory through and
    // the checksum loop faults on its 17th byte. The 16 readable bytes sum to zero, so only the
    // failed read can reject it. The scan then goes on across the unmapped page.
    KEXPECT_EQ(pcibios_find_bios32((unsigned long)page, (unsigned long)page + 2 * PAGE_SIZE),
               0ul);
    // A directory on the unmapped page itself is just not there.
    KEXPECT_EQ(pcibios_find_bios32((unsigned long)page + PAGE_SIZE,
                                   (unsigned long)page + 2 * PAGE_SIZE), 0ul);
    vfree(page);
}
