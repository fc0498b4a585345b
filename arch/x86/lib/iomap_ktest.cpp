// The cookie accessors against emulated hardware: the CMOS memory behind
// ports 0x70/0x71, the VGA text memory, and ordinary memory standing in for
// device registers.
#include <tovra/ktest.h>
#include <tovra/string.h>
#include <tovra/slab.h>
#include <x86/io.h>
#include <x86/page.h>
#include <x86/irqflags.h>
#include <tovra/pci.h>

namespace {

constexpr u16 CMOS_INDEX = 0x70, CMOS_DATA = 0x71;
// A byte of the battery-backed memory that nothing else uses.
constexpr u8 CMOS_SCRATCH = 0x38;

u8 cmos_read_direct(u8 reg)
{
    outb(reg, CMOS_INDEX);
    return inb(CMOS_DATA);
}

void cmos_write_direct(u8 reg, u8 v)
{
    outb(reg, CMOS_INDEX);
    outb(v, CMOS_DATA);
}

} // namespace

KTEST(iomap, port_cookies_reach_the_cmos_ports)
{
    void *index = ioport_map(CMOS_INDEX, 2);
    void *data = (u8 *)index + 1;
    KEXPECT_EQ((unsigned long)index, 0x10070ul);
    irq_guard g;    // nothing else may move the index meanwhile
    u8 saved = cmos_read_direct(CMOS_SCRATCH);
    static const u8 values[] = { 0x5a, 0xa5 };
    for (u8 v : values) {
        iowrite8(CMOS_SCRATCH, index);
        iowrite8(v, data);
        KEXPECT_EQ(cmos_read_direct(CMOS_SCRATCH), v, "written through the cookie");
        cmos_write_direct(CMOS_SCRATCH, (u8)~v);
        iowrite8(CMOS_SCRATCH, index);
        KEXPECT_EQ(ioread8(data), (u8)~v, "read through the cookie");
    }
    // The repeated forms use the one register each time.
    const u8 src[3] = { 0x11, 0x22, 0x33 };
    iowrite8(CMOS_SCRATCH, index);
    iowrite8_rep(data, src, 3);
    KEXPECT_EQ(cmos_read_direct(CMOS_SCRATCH), 0x33);
    u8 dst[4] = {};
    iowrite8(CMOS_SCRATCH, index);
    ioread8_rep(data, dst, 3);
    KEXPECT(dst[0] == 0x33 && dst[1] == 0x33 && dst[2] == 0x33 && dst[3] == 0, "%*ph", 4, dst);
    cmos_write_direct(CMOS_SCRATCH, saved);
}

KTEST(iomap, memory_cookies_reach_vga_text_memory)
{
    // Off-screen text memory of the VGA adapter (its pages above 4000 bytes).
    void *cell = __va(0xb8000 + 0x7f00);
    u32 saved = readl(cell);
    iowrite16(0x1f41, cell);
    KEXPECT_EQ(readw(cell), 0x1f41);
    iowrite32be(0x11223344, cell);
    KEXPECT_EQ(readb(cell), 0x11);
    KEXPECT_EQ(ioread32(cell), 0x44332211u);
    KEXPECT_EQ(ioread32be(cell), 0x11223344u);
    KEXPECT_EQ(ioread16be(cell), 0x1122);
    writel(saved, cell);
}

KTEST(iomap, memory_cookie_forms)
{
    u32 *regs = (u32 *)kzalloc(64, GFP_KERNEL);
    KASSERT(regs);
    const u8 bytes[4] = { 0x11, 0x22, 0x33, 0x44 };
    memcpy(regs, bytes, 4);
    KEXPECT_EQ(ioread32be(regs), 0x11223344u);
    KEXPECT_EQ(ioread16be(regs), 0x1122);
    iowrite16be(0xabcd, regs);
    KEXPECT_EQ(((u8 *)regs)[0], 0xab);
    // Repeated stores leave the last element; repeated loads copy the one.
    const u32 src[3] = { 1, 2, 3 };
    iowrite32_rep(&regs[1], src, 3);
    KEXPECT_EQ(regs[1], 3u);
    KEXPECT_EQ(regs[2], 0u);
    u16 dst[3] = {};
    ioread16_rep(&regs[1], dst, 3);
    KEXPECT(dst[0] == 3 && dst[1] == 3 && dst[2] == 3);
    // The word copies store in ascending order, two words per 64-bit unit.
    const u32 words[4] = { 5, 6, 7, 8 };
    __iowrite32_copy(&regs[4], words, 2);
    __iowrite64_copy(&regs[8], words, 2);
    KEXPECT(regs[4] == 5 && regs[5] == 6 && regs[6] == 0, "%u %u %u", regs[4], regs[5], regs[6]);
    KEXPECT(regs[8] == 5 && regs[11] == 8 && regs[12] == 0);
    kfree(regs);
}

KTEST(iomap, bad_cookies_are_reported_ten_times_in_all)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 10);
    KEXPECT(ioport_map(0x10000, 1) == nullptr);
    KEXPECT_EQ((unsigned long)ioport_map(0xffff, 1), 0x1fffful);
    void *port0 = ioport_map(0, 1);
    KEXPECT_EQ((unsigned long)port0, 0x10000ul);
    KEXPECT_EQ(ioread8(port0), 0xff);
    KEXPECT_EQ(ioread16(port0), 0xffff);
    KEXPECT_EQ(ioread32((void *)0x100), 0xffffffffu);
    KEXPECT_EQ(ioread16be(nullptr), 0xffff);
    KEXPECT_EQ(ioread32be(nullptr), 0xffffffffu);
    u8 buf[4] = { 1, 2, 3, 4 };
    ioread8_rep(port0, buf, 4);
    KEXPECT(buf[0] == 1 && buf[3] == 4, "a bad read fills nothing");
    iowrite8(0, port0);
    iowrite32(0, port0);
    iowrite16_rep(port0, buf, 2);
    iowrite32be(0, port0);
    // The eleventh and later are silent.
    KEXPECT_EQ(ioread8(port0), 0xff);
    iowrite16(0, port0);
}

// A 64-bit memory BAR longer than the address space (here 4 GiB + 4 KiB,
// high in the physical space) has no cookie for the whole of it; a length
// cap that fits still maps that much.
KTEST(iomap, a_bar_longer_than_the_address_space_is_not_mapped_whole)
{
    auto *dev = (struct pci_dev *)kzalloc(sizeof(struct pci_dev), GFP_KERNEL);
    KASSERT(dev);
    struct resource *r = &dev->resource[0];
    r->start = 0xf00000000ull;
    r->end = r->start + 0x100001000ull - 1;
    r->flags = IORESOURCE_MEM | IORESOURCE_MEM_64;
    void __iomem *whole = pci_iomap(dev, 0, 0);
    KEXPECT(whole == nullptr, "a 4 GiB + 4 KiB BAR mapped as %p", whole);
    if (whole)
        pci_iounmap(dev, whole);
    void __iomem *head = pci_iomap(dev, 0, 4096);
    KEXPECT(head != nullptr, "its first page has a cookie");
    if (head)
        pci_iounmap(dev, head);
    kfree(dev);
}
