// The cookie accessors: one handle for port and memory-mapped registers.
#include <x86/io.h>
#include <tovra/bug.h>
#include <tovra/printk.h>
#include <tovra/export.h>
#include <tovra/string.h>
#include <tovra/pci.h>

namespace {

constexpr unsigned long PIO_OFFSET = 0x10000;
constexpr unsigned long PIO_MASK = 0x0ffff;
constexpr unsigned long PIO_RESERVED = 0x40000;

enum class cookie_kind : u8 { port, mmio, bad };

inline cookie_kind kind_of(const void *addr)
{
    unsigned long a = (unsigned long)addr;
    if (a >= PIO_RESERVED)
        return cookie_kind::mmio;
    if (a > PIO_OFFSET)
        return cookie_kind::port;
    return cookie_kind::bad;
}

inline u16 port_of(const void *addr)
{
    return (u16)((unsigned long)addr & PIO_MASK);
}

// One accessor over the three kinds of cookie. A bad cookie is reported with
// the access's text and gives `bad_value`.
template <typename T, typename Port, typename Mmio>
inline T io_access(const void *addr, const char *what, T bad_value, Port port, Mmio mmio)
{
    switch (kind_of(addr)) {
    case cookie_kind::port:
        return port(port_of(addr));
    case cookie_kind::mmio:
        return mmio(addr);
    case cookie_kind::bad:
        break;
    }
    bad_io_access((unsigned long)addr, what);
    return bad_value;
}

} // namespace

extern "C" {

// Reports left; the decrement races harmlessly.
static int bad_io_access_count = 10;

void bad_io_access(unsigned long port, const char *access)
{
    if (bad_io_access_count <= 0)
        return;
    bad_io_access_count--;
    WARN(1, KERN_ERR "Bad IO access at port %#lx (%s)\n", port, access);
}

u8 ioread8(const void *addr)
{
    return io_access<u8>(addr, "return inb(port)", 0xff, [](u16 p) { return inb(p); },
                         [](const void *a) { return readb(a); });
}
EXPORT_SYMBOL(ioread8);

u16 ioread16(const void *addr)
{
    return io_access<u16>(addr, "return inw(port)", 0xffff, [](u16 p) { return inw(p); },
                          [](const void *a) { return readw(a); });
}
EXPORT_SYMBOL(ioread16);

u16 ioread16be(const void *addr)
{
    return io_access<u16>(addr, "return pio_read16be(port)", 0xffff,
                          [](u16 p) { return __builtin_bswap16(inw(p)); },
                          [](const void *a) { return __builtin_bswap16(readw(a)); });
}
EXPORT_SYMBOL(ioread16be);

u32 ioread32(const void *addr)
{
    return io_access<u32>(addr, "return inl(port)", 0xffffffff, [](u16 p) { return inl(p); },
                          [](const void *a) { return readl(a); });
}
EXPORT_SYMBOL(ioread32);

u32 ioread32be(const void *addr)
{
    return io_access<u32>(addr, "return pio_read32be(port)", 0xffffffff,
                          [](u16 p) { return __builtin_bswap32(inl(p)); },
                          [](const void *a) { return __builtin_bswap32(readl(a)); });
}
EXPORT_SYMBOL(ioread32be);

// Writes return a dummy value so that they share io_access with the reads.
void iowrite8(u8 val, void *addr)
{
    io_access<int>(addr, "outb(val,port)", 0, [=](u16 p) { outb(val, p); return 0; },
                   [=](const void *a) { writeb(val, (void *)a); return 0; });
}
EXPORT_SYMBOL(iowrite8);

void iowrite16(u16 val, void *addr)
{
    io_access<int>(addr, "outw(val,port)", 0, [=](u16 p) { outw(val, p); return 0; },
                   [=](const void *a) { writew(val, (void *)a); return 0; });
}
EXPORT_SYMBOL(iowrite16);

void iowrite16be(u16 val, void *addr)
{
    u16 v = __builtin_bswap16(val);
    io_access<int>(addr, "pio_write16be(val,port)", 0, [=](u16 p) { outw(v, p); return 0; },
                   [=](const void *a) { writew(v, (void *)a); return 0; });
}
EXPORT_SYMBOL(iowrite16be);

void iowrite32(u32 val, void *addr)
{
    io_access<int>(addr, "outl(val,port)", 0, [=](u16 p) { outl(val, p); return 0; },
                   [=](const void *a) { writel(val, (void *)a); return 0; });
}
EXPORT_SYMBOL(iowrite32);

void iowrite32be(u32 val, void *addr)
{
    u32 v = __builtin_bswap32(val);
    io_access<int>(addr, "pio_write32be(val,port)", 0, [=](u16 p) { outl(v, p); return 0; },
                   [=](const void *a) { writel(v, (void *)a); return 0; });
}
EXPORT_SYMBOL(iowrite32be);

// The repeated forms: a string instruction on a port, a loop on memory.
#define IO_REP(bwl, bits, type)                                                               \
    void ioread##bits##_rep(const void *addr, void *dst, unsigned long count)            \
    {                                                                                   \
        io_access<int>(addr, "ins" #bwl "(port,dst,count)", 0,                          \
            [=](u16 p) { ins##bwl(p, dst, count); return 0; },                          \
            [=](const void *a) {                                                        \
                type *d = (type *)dst;                                                  \
                for (unsigned long i = 0; i < count; i++)                               \
                    d[i] = *(const volatile type *)a;                                   \
                return 0;                                                               \
            });                                                                         \
    }                                                                                   \
    EXPORT_SYMBOL(ioread##bits##_rep);                                                   \
    void iowrite##bits##_rep(void *addr, const void *src, unsigned long count)           \
    {                                                                                   \
        io_access<int>(addr, IO_REP_OUT_TEXT_##bwl, 0,                                  \
            [=](u16 p) { outs##bwl(p, src, count); return 0; },                         \
            [=](const void *a) {                                                        \
                const type *s = (const type *)src;                                      \
                for (unsigned long i = 0; i < count; i++)                               \
                    *(volatile type *)a = s[i];                                         \
                return 0;                                                               \
            });                                                                         \
    }                                                                                   \
    EXPORT_SYMBOL(iowrite##bits##_rep);

// The reports' texts, spaced as the callers have always seen them.
#define IO_REP_OUT_TEXT_b "outsb(port, src, count)"
#define IO_REP_OUT_TEXT_w "outsw(port, src, count)"
#define IO_REP_OUT_TEXT_l "outsl(port, src,count)"
IO_REP(b, 8, u8)
IO_REP(w, 16, u16)
IO_REP(l, 32, u32)
#undef IO_REP

void *ioport_map(unsigned long port, unsigned int nr)
{
    if (port > PIO_MASK)
        return nullptr;
    return (void *)(port + PIO_OFFSET);
}
EXPORT_SYMBOL(ioport_map);

void ioport_unmap(void *addr)
{
}
EXPORT_SYMBOL(ioport_unmap);

void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
    resource_size_t start = pci_resource_start(dev, bar);
    resource_size_t len = pci_resource_len(dev, bar);
    unsigned long flags = pci_resource_flags(dev, bar);
    if (!len || !start)
        return nullptr;
    if (maxlen && len > maxlen)
        len = maxlen;
    // A 64-bit BAR can be longer than the address space: its length cut to
    // 32 bits would map a piece of it as though it were the whole.
    if (len > ULONG_MAX)
        return nullptr;
    if (flags & IORESOURCE_IO)
        return ioport_map((unsigned long)start, (unsigned int)len);
    if (flags & IORESOURCE_MEM)
        return ioremap_nocache(start, (unsigned long)len);
    return nullptr;
}
EXPORT_SYMBOL(pci_iomap);

void pci_iounmap(struct pci_dev *dev, void __iomem *addr)
{
    switch (kind_of(addr)) {
    case cookie_kind::mmio:
        iounmap(addr);
        return;
    case cookie_kind::port:
        ioport_unmap(addr);
        return;
    case cookie_kind::bad:
        break;
    }
    bad_io_access((unsigned long)addr, "");
}
EXPORT_SYMBOL(pci_iounmap);

void __iowrite32_copy(void *to, const void *from, size_t count)
{
    volatile u32 *dst = (volatile u32 *)to;
    const u32 *src = (const u32 *)from;
    for (size_t i = 0; i < count; i++)
        dst[i] = src[i];
}
EXPORT_SYMBOL_GPL(__iowrite32_copy);

void __iowrite64_copy(void *to, const void *from, size_t count)
{
    __iowrite32_copy(to, from, count * 2);
}
EXPORT_SYMBOL_GPL(__iowrite64_copy);

// Byte-wise: a device may not accept wider or merged accesses.
void memcpy_fromio(void *to, const volatile void *from, size_t n)
{
    u8 *d = (u8 *)to;
    for (size_t i = 0; i < n; i++)
        d[i] = readb((const volatile u8 *)from + i);
}
EXPORT_SYMBOL(memcpy_fromio);

void memcpy_toio(volatile void *to, const void *from, size_t n)
{
    const u8 *s = (const u8 *)from;
    for (size_t i = 0; i < n; i++)
        writeb(s[i], (volatile u8 *)to + i);
}
EXPORT_SYMBOL(memcpy_toio);

void memset_io(volatile void *a, int c, size_t n)
{
    for (size_t i = 0; i < n; i++)
        writeb((u8)c, (volatile u8 *)a + i);
}
EXPORT_SYMBOL(memset_io);

} // extern "C"
