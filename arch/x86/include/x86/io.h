#pragma once
// Port and memory-mapped I/O. Drivers that serve both kinds of device use
// the cookie accessors (ioread8...): a cookie below 0x40000 names a port
// (0x10000 + port), one at or above it a mapped device address.
#include <tovra/types.h>
#include <tovra/compiler.h>

// ---- Port I/O ---------------------------------------------------------------
static inline void outb(u8 v, u16 port) { asm volatile("outb %0,%1" : : "a"(v), "Nd"(port)); }
static inline void outw(u16 v, u16 port) { asm volatile("outw %0,%1" : : "a"(v), "Nd"(port)); }
static inline void outl(u32 v, u16 port) { asm volatile("outl %0,%1" : : "a"(v), "Nd"(port)); }
static inline u8 inb(u16 port) { u8 v; asm volatile("inb %1,%0" : "=a"(v) : "Nd"(port)); return v; }
static inline u16 inw(u16 port) { u16 v; asm volatile("inw %1,%0" : "=a"(v) : "Nd"(port)); return v; }
static inline u32 inl(u16 port) { u32 v; asm volatile("inl %1,%0" : "=a"(v) : "Nd"(port)); return v; }
// A write to an unused port: about a microsecond on PC hardware.
static inline void io_delay(void) { asm volatile("outb %%al,$0x80" : : : "memory"); }

// The pausing forms, for old devices that need time between accesses.
static inline void outb_p(u8 v, u16 port) { outb(v, port); io_delay(); }
static inline void outw_p(u16 v, u16 port) { outw(v, port); io_delay(); }
static inline void outl_p(u32 v, u16 port) { outl(v, port); io_delay(); }
static inline u8 inb_p(u16 port) { u8 v = inb(port); io_delay(); return v; }
static inline u16 inw_p(u16 port) { u16 v = inw(port); io_delay(); return v; }
static inline u32 inl_p(u16 port) { u32 v = inl(port); io_delay(); return v; }

// String forms: count elements between one port and consecutive memory.
#define TOVRA_IO_STRING(bwl, type)                                                  \
    static inline void ins##bwl(u16 port, void *addr, unsigned long count)          \
    {                                                                               \
        asm volatile("rep ins" #bwl : "+D"(addr), "+c"(count) : "d"(port) : "memory"); \
    }                                                                               \
    static inline void outs##bwl(u16 port, const void *addr, unsigned long count)   \
    {                                                                               \
        asm volatile("rep outs" #bwl : "+S"(addr), "+c"(count) : "d"(port) : "memory"); \
    }
TOVRA_IO_STRING(b, u8)
TOVRA_IO_STRING(w, u16)
TOVRA_IO_STRING(l, u32)
#undef TOVRA_IO_STRING

// ---- Memory-mapped I/O --------------------------------------------------------
// One access of exactly the given width, never merged, split or reordered
// by the compiler.
static inline u8 readb(const volatile void *a) { return *(const volatile u8 *)a; }
static inline u16 readw(const volatile void *a) { return *(const volatile u16 *)a; }
static inline u32 readl(const volatile void *a) { return *(const volatile u32 *)a; }
static inline void writeb(u8 v, volatile void *a) { *(volatile u8 *)a = v; }
static inline void writew(u16 v, volatile void *a) { *(volatile u16 *)a = v; }
static inline void writel(u32 v, volatile void *a) { *(volatile u32 *)a = v; }
#define __raw_readb readb
#define __raw_readw readw
#define __raw_readl readl
#define __raw_writeb writeb
#define __raw_writew writew
#define __raw_writel writel

// 1 when the `length` bytes of I/O memory at `io_addr` are `signature`
// (always for length 0), else 0.
extern "C" int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature, int length);

#ifndef TOVRA_HOST
#include <x86/pgtable_types.h>

extern "C" {
void memcpy_fromio(void *to, const volatile void *from, size_t n);
void memcpy_toio(volatile void *to, const void *from, size_t n);
void memset_io(volatile void *a, int c, size_t n);

// ---- Cookie accessors (port or memory) -------------------------------------
// Any context. An invalid cookie (0x10000 and below) is reported, at most
// ten times in all, and the access does nothing; reads then give all ones.
u8 ioread8(const void *addr);
u16 ioread16(const void *addr);
u16 ioread16be(const void *addr);
u32 ioread32(const void *addr);
u32 ioread32be(const void *addr);
void iowrite8(u8 val, void *addr);
void iowrite16(u16 val, void *addr);
void iowrite16be(u16 val, void *addr);
void iowrite32(u32 val, void *addr);
void iowrite32be(u32 val, void *addr);
// count elements between the one register and consecutive buffer elements.
void ioread8_rep(const void *addr, void *dst, unsigned long count);
void ioread16_rep(const void *addr, void *dst, unsigned long count);
void ioread32_rep(const void *addr, void *dst, unsigned long count);
void iowrite8_rep(void *addr, const void *src, unsigned long count);
void iowrite16_rep(void *addr, const void *src, unsigned long count);
void iowrite32_rep(void *addr, const void *src, unsigned long count);
// The cookie of a port range; NULL for a port above 0xffff.
void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void *addr);
// One 32-bit store per word, in ascending order (devices that need
// word-sized writes into their memory).
void __iowrite32_copy(void *to, const void *from, size_t count);
void __iowrite64_copy(void *to, const void *from, size_t count);
void bad_io_access(unsigned long port, const char *access);

// ---- Mappings of device memory ----
// Kernel mappings of physical ranges outside normal RAM with a memory type;
// NULL on failure. May sleep.
void __iomem *__ioremap_caller(resource_size_t phys_addr, unsigned long size,
                               unsigned long prot_val, const void *caller);
void __iomem *ioremap_nocache(resource_size_t offset, unsigned long size);
void __iomem *ioremap_cache(resource_size_t offset, unsigned long size);
void __iomem *ioremap_wc(resource_size_t offset, unsigned long size);
void __iomem *ioremap_prot(resource_size_t offset, unsigned long size, unsigned long prot_val);
void iounmap(volatile void __iomem *addr);
// The direct-map pages [vaddr, vaddr + size) to memory type prot_val.
int ioremap_change_attr(unsigned long vaddr, unsigned long size, unsigned long prot_val);
// Maps [addr, end) of kernel virtual space to phys_addr on; 0 or -ENOMEM.
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
                       pgprot_t prot);

void *xlate_dev_mem_ptr(phys_addr_t phys);
void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr);

// Boot-time mappings through four fixmap slots of up to 64 pages each.
void early_ioremap_init(void);
void early_ioremap_reset(void);
void fixup_early_ioremap(void);
void __iomem *early_ioremap(resource_size_t phys_addr, unsigned long size);
void *early_memremap(resource_size_t phys_addr, unsigned long size);
void early_iounmap(void __iomem *addr, unsigned long size);
}
static inline void __iomem *ioremap(resource_size_t offset, unsigned long size)
{
    return ioremap_nocache(offset, size);
}
#endif
