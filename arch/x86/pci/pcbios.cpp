// The firmware's road to PCI: the BIOS32 service directory in the BIOS
// area, the PCI BIOS it names, configuration access and interrupt routing
// through far calls into the firmware with the kernel's code segment.
#include <x86/pci_x86.h>
#include <x86/pirq.h>
#include <x86/nofault.h>
#include <x86/page.h>
#include <x86/pgtable_types.h>
#include <x86/cacheflush.h>
#include <x86/segment.h>
#include <tovra/export.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

constexpr u32 sig(char a, char b, char c, char d)
{
    return (u32)(u8)a | (u32)(u8)b << 8 | (u32)(u8)c << 16 | (u32)(u8)d << 24;
}

constexpr u32 BIOS32_SIGNATURE = sig('_', '3', '2', '_');
constexpr u32 PCI_SERVICE = sig('$', 'P', 'C', 'I');
constexpr u32 PCI_SIGNATURE = sig('P', 'C', 'I', ' ');

constexpr unsigned long BIOS_AREA = 0xa0000;
constexpr unsigned long BIOS_END = 0x100000;

enum : u16 {
    PCIBIOS_PCI_BIOS_PRESENT = 0xb101,
    PCIBIOS_READ_CONFIG_BYTE = 0xb108,
    PCIBIOS_READ_CONFIG_WORD = 0xb109,
    PCIBIOS_READ_CONFIG_DWORD = 0xb10a,
    PCIBIOS_WRITE_CONFIG_BYTE = 0xb10b,
    PCIBIOS_WRITE_CONFIG_WORD = 0xb10c,
    PCIBIOS_WRITE_CONFIG_DWORD = 0xb10d,
    PCIBIOS_GET_ROUTING_OPTIONS = 0xb10e,
    PCIBIOS_SET_PCI_HW_INT = 0xb10f,
};

struct bios32_dir {
    u32 signature;
    u32 entry;          // physical
    u8 revision;
    u8 length;          // in 16-byte units
    u8 checksum;
    u8 reserved[5];
} __attribute__((packed));
static_assert(sizeof(bios32_dir) == 16);

// The operand of an indirect far call.
struct far_ptr {
    u32 address;
    u16 segment;
} __attribute__((packed));
static_assert(sizeof(far_ptr) == 6);

// What 0xb10e reads and updates: the buffer's size and where it lies.
struct irq_routing_options {
    u16 size;
    u32 offset;
    u16 segment;
} __attribute__((packed));
static_assert(sizeof(irq_routing_options) == 8);

struct bios_regs {
    u32 eax, ebx, ecx, edx, esi, edi;
};

far_ptr bios32_indirect;
far_ptr pci_indirect;
u16 bios_es;            // under pci_config_lock

u16 data_segment()
{
    u16 ds;
    asm("mov %%ds, %0" : "=r"(ds));
    return ds;
}

// One far call into the firmware; the caller holds pci_config_lock (so
// interrupts are off). Every general register may come back changed; es
// is bios_es for the call. Returns the carry flag.
template <far_ptr &Target>
bool bios_call_locked(bios_regs *r)
{
    bool carry;
    asm volatile("push %%es\n\t"
                 "movw %[es], %%es\n\t"
                 "lcall *%[target]\n\t"
                 "cld\n\t"
                 "pop %%es"
                 : "+a"(r->eax), "+b"(r->ebx), "+c"(r->ecx), "+d"(r->edx), "+S"(r->esi),
                   "+D"(r->edi), "=@ccc"(carry)
                 : [target] "m"(Target), [es] "m"(bios_es)
                 : "memory");
    return carry;
}

// The same with es the data segment, taking the lock.
template <far_ptr &Target>
bool bios_call(bios_regs *r)
{
    raw_spin_guard_irqsave g(&pci_config_lock);
    bios_es = data_segment();
    return bios_call_locked<Target>(r);
}

// The PCI BIOS's status: AH when the carry is set, else 0.
u8 pcibios_status(const bios_regs &r, bool carry)
{
    return carry ? (u8)(r.eax >> 8) : 0;
}

unsigned long pcibios_entry;

} // namespace

extern "C" {

// The first BIOS32 directory with signature, length and sum right between
// start and end (16-byte steps, every read fault-protected). Its entry
// (physical), or 0 when none is usable.
unsigned long pcibios_find_bios32(unsigned long start, unsigned long end)
{
    for (unsigned long p = start; p + sizeof(bios32_dir) <= end; p += 16) {
        u32 word;
        // One word first: the scan passes 8,192 places.
        if (!read_u32_nofault(p, &word) || word != BIOS32_SIGNATURE)
            continue;
        bios32_dir d;
        if (!copy_nofault(&d, (const void *)p, sizeof(d)) || !d.length)
            continue;
        unsigned long len = (unsigned long)d.length * 16;
        if (len > end - p)
            continue;
        u8 sum = 0;
        bool readable = true;
        for (unsigned long i = 0; i < len && readable; i++) {
            u8 b;
            readable = read_byte_nofault(p + i, &b);
            sum = (u8)(sum + b);
        }
        if (!readable || sum)
            continue;
        if (d.revision) {
            printk(KERN_WARNING "PCI: unsupported BIOS32 revision %d at 0x%p\n", d.revision,
                   (void *)p);
            continue;
        }
        if (d.entry >= BIOS_END) {
            printk(KERN_WARNING "PCI: BIOS32 entry (0x%p) in high memory, cannot use.\n",
                   (void *)(unsigned long)d.entry);
            return 0;
        }
        return d.entry;
    }
    return 0;
}

// The entry of a BIOS32 service (physical), or 0.
static unsigned long bios32_service(unsigned long service)
{
    bios_regs r = {};
    r.eax = (u32)service;
    bios_call<bios32_indirect>(&r);
    switch (r.eax & 0xff) {
    case 0: {
        unsigned long entry = r.ebx + r.edx;
        // The call goes through the direct map of the first MiB only.
        if (entry >= BIOS_END) {
            printk(KERN_WARNING "PCI: BIOS32 entry (0x%p) in high memory, cannot use.\n",
                   (void *)entry);
            return 0;
        }
        return entry;
    }
    case 0x80:
        printk(KERN_WARNING "bios32_service(0x%lx): not present\n", service);
        return 0;
    default:
        printk(KERN_WARNING "bios32_service(0x%lx): returned 0x%x -- BIOS bug!\n", service,
               r.eax & 0xff);
        return 0;
    }
}

static int check_pcibios(void)
{
    pcibios_entry = bios32_service(PCI_SERVICE);
    if (!pcibios_entry)
        return 0;
    pci_indirect.address = (u32)(unsigned long)__va(pcibios_entry);
    pci_indirect.segment = __KERNEL_CS;

    bios_regs r = {};
    r.eax = PCIBIOS_PCI_BIOS_PRESENT;
    bool carry = bios_call<pci_indirect>(&r);
    u8 status = pcibios_status(r, carry);
    u8 hw_mech = (u8)r.eax;
    if (pcibios_last_bus < 0)
        pcibios_last_bus = (int)(r.ecx & 0xff);
    if (status || r.edx != PCI_SIGNATURE) {
        printk(KERN_ERR "PCI: BIOS BUG #%x[%08x] found\n", status, r.edx);
        return 0;
    }
    printk(KERN_INFO "PCI: PCI BIOS revision %x.%02x entry at 0x%lx, last bus=%d\n",
           (r.ebx >> 8) & 0xff, r.ebx & 0xff, pcibios_entry, pcibios_last_bus);
    // What the firmware says the chipset lacks is not probed later.
    if (!(hw_mech & 1))
        pci_probe &= ~PCI_PROBE_CONF1;
    if (!(hw_mech & 2))
        pci_probe &= ~PCI_PROBE_CONF2;
    return 1;
}

static int pci_bios_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg,
                         int len, u32 *value)
{
    WARN_ON(seg);
    if (!value || bus > 255 || devfn > 255 || reg < 0 || reg > 255)
        return -EINVAL;
    bios_regs r = {};
    switch (len) {
    case 1: r.eax = PCIBIOS_READ_CONFIG_BYTE; break;
    case 2: r.eax = PCIBIOS_READ_CONFIG_WORD; break;
    case 4: r.eax = PCIBIOS_READ_CONFIG_DWORD; break;
    default: return -EINVAL;
    }
    r.ebx = bus << 8 | devfn;
    r.edi = (u32)reg;
    bool carry = bios_call<pci_indirect>(&r);
    u8 status = pcibios_status(r, carry);
    if (!status)
        *value = len == 4 ? r.ecx : r.ecx & ((1u << (len * 8)) - 1);
    return status;
}

static int pci_bios_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg,
                          int len, u32 value)
{
    WARN_ON(seg);
    if (bus > 255 || devfn > 255 || reg < 0 || reg > 255)
        return -EINVAL;
    bios_regs r = {};
    switch (len) {
    case 1: r.eax = PCIBIOS_WRITE_CONFIG_BYTE; break;
    case 2: r.eax = PCIBIOS_WRITE_CONFIG_WORD; break;
    case 4: r.eax = PCIBIOS_WRITE_CONFIG_DWORD; break;
    default: return -EINVAL;
    }
    r.ebx = bus << 8 | devfn;
    r.ecx = value;
    r.edi = (u32)reg;
    bool carry = bios_call<pci_indirect>(&r);
    return pcibios_status(r, carry);
}

unsigned long pcibios_swap_entry(unsigned long virt)
{
    unsigned long old = pci_indirect.address;
    pci_indirect.address = (u32)virt;
    pci_indirect.segment = __KERNEL_CS;
    return old;
}

const struct pci_raw_ops pci_bios_access = {
    .read = pci_bios_read,
    .write = pci_bios_write,
};

void __init pci_pcbios_init(void)
{
    if (!(pci_probe & PCI_PROBE_BIOS))
        return;
    unsigned long entry = pcibios_find_bios32((unsigned long)__va(0xe0000),
                                              (unsigned long)__va(BIOS_END));
    if (!entry)
        return;
    // The firmware's code runs from the direct map.
    set_memory_x((unsigned long)__va(BIOS_AREA), (int)((BIOS_END - BIOS_AREA) >> PAGE_SHIFT));
    if (__supported_pte_mask & _PAGE_NX)
        printk(KERN_INFO "PCI : PCI BIOS area is rw and x. Use pci=nobios if you want it NX.\n");
    pcibios_enabled = 1;
    bios32_indirect.address = (u32)(unsigned long)__va(entry);
    bios32_indirect.segment = __KERNEL_CS;
    if (check_pcibios()) {
        raw_pci_ops = &pci_bios_access;
        pci_bios_present = 1;
    }
}

struct irq_routing_table *pcibios_get_irq_routing_table(void)
{
    if (!pci_bios_present)
        return nullptr;
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (!page)
        return nullptr;
    irq_routing_options opt = { (u16)PAGE_SIZE, (u32)page, __KERNEL_DS };
    bios_regs r = {};
    r.eax = PCIBIOS_GET_ROUTING_OPTIONS;
    r.edi = (u32)(unsigned long)&opt;
    bool carry = bios_call<pci_indirect>(&r);
    u8 status = pcibios_status(r, carry);
    struct irq_routing_table *rt = nullptr;
    if (status) {
        printk(KERN_ERR "PCI: Error %02x when fetching IRQ routing table.\n", status);
    } else if (opt.size > PAGE_SIZE) {
        // More than the buffer holds was never written into it.
        printk(KERN_ERR "PCI: Error %02x when fetching IRQ routing table.\n", 0x89);
    } else if (opt.size) {
        rt = static_cast<struct irq_routing_table *>(
            kzalloc(sizeof(*rt) + opt.size, GFP_KERNEL));
        if (rt) {
            rt->size = (u16)(opt.size + sizeof(*rt));
            rt->exclusive_irqs = (u16)r.ebx;
            memcpy(rt->slots, (const void *)page, opt.size);
            printk(KERN_INFO "PCI: Using BIOS Interrupt Routing Table\n");
        }
    }
    free_pages(page, 0);
    return rt;
}
EXPORT_SYMBOL(pcibios_get_irq_routing_table);

int pcibios_set_irq_routing(struct pci_dev *dev, int pin, int irq)
{
    if (!pci_bios_present)
        return 0;
    bios_regs r = {};
    r.eax = PCIBIOS_SET_PCI_HW_INT;
    r.ebx = (u32)(dev->bus->number << 8 | dev->devfn);
    r.ecx = (u32)((irq << 8) | (pin + 0x0a));
    bool carry = bios_call<pci_indirect>(&r);
    return pcibios_status(r, carry) == 0;
}
EXPORT_SYMBOL(pcibios_set_irq_routing);

} // extern "C"
