// The firmware's multiprocessor configuration tables: the floating pointer
// is searched in low memory and reserved early, and the table it names (or
// one of the standard default configurations) is read into the processor
// list, the bus types and the interrupt sources. Start-up code on the boot
// CPU only: no locks. Everything read from firmware is bounds-checked against
// what was mapped, since a broken table must not take the kernel down.
#include <x86/mpspec.h>
#include <x86/apic.h>
#include <x86/io_apic.h>
#include <x86/acpi.h>
#include <x86/x86_init.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <x86/io.h>
#include <tovra/memblock.h>
#include <tovra/hexdump.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/init.h>
#include <tovra/bitops.h>
#include <tovra/kstrtox.h>
#include <tovra/bug.h>
#include <x86/e820.h>

#define mp_verbose(fmt, ...) apic_printk(APIC_VERBOSE, KERN_INFO fmt, ##__VA_ARGS__)

#ifdef TOVRA_HOST
// The host tests stand in for physical memory, the ELCR ports and the
// platform's hook table.
extern "C" void *host_mp_map(phys_addr_t phys, unsigned long size);
extern "C" u8 host_mp_elcr[2];
extern "C" struct x86_init_ops host_mp_x86_init;
#define mp_hooks host_mp_x86_init.mpparse
#else
#define mp_hooks x86_init.mpparse
#endif

extern "C" {
struct mpf_intel *mpf_found;

// Writing the routing back into the table for a later kernel: the options,
// the size and place of a reserved area for a rewritten table.
int enable_update_mptable;
int alloc_mptable;
unsigned long mpc_new_length = 4096;
unsigned long mpc_new_phys;
// "pci=routeirq": every PCI interrupt routed at start-up.
int pci_routeirq;

// The interrupt sources and bus kinds, filled by this reader or by the
// ACPI glue, read by the IO-APIC routing. Start-up writes only.
struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[BITS_TO_LONGS(MAX_MP_BUSSES)];
}

namespace {

// Where the pointer was found.
phys_addr_t mpf_found_phys;

// Low memory is in the direct map from the first instruction on; a range
// the map does not cover (a firmware pointer into nowhere) gives nullptr.
void *mp_map(phys_addr_t phys, unsigned long size)
{
#ifdef TOVRA_HOST
    return host_mp_map(phys, size);
#else
    phys_addr_t end = phys + size;
    if (end < phys || end > PFN_PHYS((phys_addr_t)max_pfn_mapped))
        return nullptr;
    return phys_to_virt((unsigned long)phys);
#endif
}

u8 elcr_read(int port)
{
#ifdef TOVRA_HOST
    return host_mp_elcr[port];
#else
    return inb(0x4d0 + port);
#endif
}

int mpf_checksum(const void *mp, unsigned len)
{
    const u8 *p = static_cast<const u8 *>(mp);
    u8 sum = 0;
    while (len--)
        sum += *p++;
    return sum;
}

} // namespace

extern "C" {

int default_mpc_apic_id(struct mpc_cpu *m)
{
    return m->apicid;
}

static void MP_processor_info(struct mpc_cpu *m)
{
    // Processors the ACPI tables listed are not registered twice, from the
    // table or from a default configuration.
    if (acpi_lapic)
        return;
    if (!(m->cpuflag & CPU_ENABLED)) {
        disabled_cpus++;
        return;
    }
    int apicid = mp_hooks.mpc_apic_id(m);
    const char *bootup = "";
    if (m->cpuflag & CPU_BOOTPROCESSOR) {
        bootup = " (Bootup-CPU)";
        boot_cpu_physical_apicid = m->apicid;
    }
    printk(KERN_INFO "Processor #%d%s\n", m->apicid, bootup);
    generic_processor_info(apicid, m->apicver);
}

// OEM tables carry nothing this reader uses.
void default_smp_read_mpc_oem(struct mpc_table *mpc)
{
}

void default_mpc_oem_bus_info(struct mpc_bus *m, char *str)
{
    memcpy(str, m->bustype, 6);
    str[6] = 0;
    mp_verbose("Bus #%d is %s\n", m->busid, str);
}

static void MP_bus_info(struct mpc_bus *m)
{
    char str[7];
    mp_hooks.mpc_oem_bus_info(m, str);
    // Bus numbers are one byte: always inside the map.
    set_bit(m->busid, mp_bus_not_pci);
    if (strncmp(str, BUSTYPE_ISA, sizeof(BUSTYPE_ISA) - 1) == 0)
        return;
    if (strncmp(str, BUSTYPE_PCI, sizeof(BUSTYPE_PCI) - 1) == 0) {
        if (mp_hooks.mpc_oem_pci_bus)
            mp_hooks.mpc_oem_pci_bus(m);
        clear_bit(m->busid, mp_bus_not_pci);
        return;
    }
    printk(KERN_WARNING "Unknown bustype %s - ignoring\n", str);
}

static void MP_ioapic_info(struct mpc_ioapic *m)
{
    if (m->flags & MPC_APIC_USABLE)
        mp_register_ioapic(m->apicid, m->apicaddr, gsi_top);
}

static void print_mp_irq_info(struct mpc_intsrc *mp_irq)
{
    mp_verbose("Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
               mp_irq->irqtype, mp_irq->irqflag & 3, (mp_irq->irqflag >> 2) & 3,
               mp_irq->srcbus, mp_irq->srcbusirq, mp_irq->dstapic, mp_irq->dstirq);
}

void mp_save_irq(struct mpc_intsrc *m)
{
    print_mp_irq_info(m);
    for (int i = 0; i < mp_irq_entries; i++)
        if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
            return;
    // A firmware table with too many sources loses the rest instead of
    // stopping the machine.
    if (mp_irq_entries >= MAX_IRQ_SOURCES) {
        printk(KERN_ERR "Max # of irq sources exceeded!!\n");
        return;
    }
    memcpy(&mp_irqs[mp_irq_entries], m, sizeof(*m));
    mp_irq_entries++;
}

static void MP_lintsrc_info(struct mpc_lintsrc *m)
{
    mp_verbose("Lint: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC LINT %02x\n",
               m->irqtype, m->irqflag & 3, (m->irqflag >> 2) & 3, m->srcbusid,
               m->srcbusirq, m->destapic, m->destapiclint);
}

int smp_check_mpc(struct mpc_table *mpc, char *oem, char *str)
{
    if (memcmp(mpc->signature, MPC_SIGNATURE, 4)) {
        printk(KERN_ERR "MPTABLE: bad signature [%c%c%c%c]!\n", mpc->signature[0],
               mpc->signature[1], mpc->signature[2], mpc->signature[3]);
        return 0;
    }
    if (mpf_checksum(mpc, mpc->length)) {
        printk(KERN_ERR "MPTABLE: checksum error!\n");
        return 0;
    }
    if (mpc->version != 0x01 && mpc->version != 0x04) {
        printk(KERN_ERR "MPTABLE: bad table version (%d)!!\n", mpc->version);
        return 0;
    }
    if (!mpc->lapic) {
        printk(KERN_ERR "MPTABLE: null local APIC address!\n");
        return 0;
    }
    memcpy(oem, mpc->oem, 8);
    oem[8] = 0;
    printk(KERN_INFO "MPTABLE: OEM ID: %s\n", oem);
    memcpy(str, mpc->productid, 12);
    str[12] = 0;
    printk(KERN_INFO "MPTABLE: Product ID: %s\n", str);
    printk(KERN_INFO "MPTABLE: APIC at: 0x%X\n", mpc->lapic);
    return 1;
}

static void smp_dump_mptable(struct mpc_table *mpc, unsigned char *mpt)
{
    printk(KERN_ERR "Your mptable is wrong, contact your HW vendor!\ntype %x\n", *mpt);
    print_hex_dump(KERN_ERR, "  ", DUMP_PREFIX_ADDRESS, 16, 1, mpc, mpc->length, true);
}

// The size of an entry of a known type, 0 for any other.
static unsigned mp_entry_size(u8 type)
{
    switch (type) {
    case MP_PROCESSOR:
        return sizeof(struct mpc_cpu);
    case MP_BUS:
        return sizeof(struct mpc_bus);
    case MP_IOAPIC:
        return sizeof(struct mpc_ioapic);
    case MP_INTSRC:
        return sizeof(struct mpc_intsrc);
    case MP_LINTSRC:
        return sizeof(struct mpc_lintsrc);
    }
    return 0;
}

// The caller mapped at least mpc->length bytes (and the header).
int smp_read_mpc(struct mpc_table *mpc, unsigned early)
{
    char str[16];
    char oem[10];

    if (!smp_check_mpc(mpc, oem, str))
        return 0;
    generic_mps_oem_check(mpc, oem, str);
    if (!acpi_lapic)
        register_lapic_address(mpc->lapic);
    if (early)
        return 1;
    if (mpc->oemptr)
        mp_hooks.smp_read_mpc_oem(mpc);
    mp_hooks.mpc_record(0);

    unsigned count = sizeof(*mpc);
    unsigned char *mpt = reinterpret_cast<unsigned char *>(mpc) + count;
    while (count < mpc->length) {
        unsigned size = mp_entry_size(*mpt);
        // An unknown type, or an entry cut off by the table's end.
        if (!size || count + size > mpc->length) {
            smp_dump_mptable(mpc, mpt);
            break;
        }
        switch (*mpt) {
        case MP_PROCESSOR:
            MP_processor_info(reinterpret_cast<struct mpc_cpu *>(mpt));
            break;
        case MP_BUS:
            MP_bus_info(reinterpret_cast<struct mpc_bus *>(mpt));
            break;
        case MP_IOAPIC:
            MP_ioapic_info(reinterpret_cast<struct mpc_ioapic *>(mpt));
            break;
        case MP_INTSRC:
            mp_save_irq(reinterpret_cast<struct mpc_intsrc *>(mpt));
            break;
        case MP_LINTSRC:
            MP_lintsrc_info(reinterpret_cast<struct mpc_lintsrc *>(mpt));
            break;
        }
        mpt += size;
        count += size;
        mp_hooks.mpc_record(1);
    }
    // Processors the ACPI tables listed count as well.
    if (!num_processors)
        printk(KERN_ERR "MPTABLE: no processors registered!\n");
    return num_processors;
}

static int ELCR_trigger(unsigned int irq)
{
    return (elcr_read(irq >> 3) >> (irq & 7)) & 1;
}

void construct_default_ioirq_mptable(int mpc_default_type)
{
    struct mpc_intsrc intsrc;
    int ELCR_fallback = 0;

    intsrc.type = MP_INTSRC;
    intsrc.irqflag = 0;
    intsrc.srcbus = 0;
    intsrc.dstapic = nr_ioapics ? mpc_ioapic_id(0) : 0;
    intsrc.irqtype = mp_INT;

    // A board with ISA and PCI but no routing: the ELCR tells which lines
    // are level-triggered, unless it claims the system lines are.
    if (mpc_default_type == 5) {
        printk(KERN_INFO "ISA/PCI bus type with no IRQ information... falling back to ELCR\n");
        if (ELCR_trigger(0) || ELCR_trigger(1) || ELCR_trigger(2) || ELCR_trigger(13)) {
            printk(KERN_ERR "ELCR contains invalid data... not using ELCR\n");
        } else {
            printk(KERN_INFO "Using ELCR to identify PCI interrupts\n");
            ELCR_fallback = 1;
        }
    }

    for (int i = 0; i < 16; i++) {
        switch (mpc_default_type) {
        case 2:
            if (i == 0 || i == 13)
                continue;   // not connected
            [[fallthrough]];
        default:
            if (i == 2)
                continue;   // not connected
        }
        if (ELCR_fallback && ELCR_trigger(i))
            intsrc.irqflag = 13;    // level, active high
        else
            intsrc.irqflag = 0;     // bus defaults
        intsrc.srcbusirq = i;
        intsrc.dstirq = i ? i : 2;  // the timer goes to pin 2
        mp_save_irq(&intsrc);
    }

    intsrc.irqtype = mp_ExtINT;
    intsrc.srcbusirq = 0;
    intsrc.dstirq = 0;  // the 8259's output
    intsrc.irqflag = 0;
    mp_save_irq(&intsrc);
}

static void construct_ioapic_table(int mpc_default_type)
{
    struct mpc_ioapic ioapic;
    struct mpc_bus bus;

    bus.type = MP_BUS;
    bus.busid = 0;
    switch (mpc_default_type) {
    default:
        printk(KERN_ERR "???\nUnknown standard configuration %d\n", mpc_default_type);
        [[fallthrough]];
    case 1:
    case 5:
        memcpy(bus.bustype, "ISA   ", 6);
        break;
    case 2:
    case 6:
    case 3:
        memcpy(bus.bustype, "EISA  ", 6);
        break;
    }
    MP_bus_info(&bus);
    if (mpc_default_type > 4) {
        bus.busid = 1;
        memcpy(bus.bustype, "PCI   ", 6);
        MP_bus_info(&bus);
    }

    ioapic.type = MP_IOAPIC;
    ioapic.apicid = 2;
    ioapic.apicver = mpc_default_type > 4 ? 0x10 : 0x01;
    ioapic.flags = MPC_APIC_USABLE;
    ioapic.apicaddr = 0xFEC00000;
    MP_ioapic_info(&ioapic);

    construct_default_ioirq_mptable(mpc_default_type);
}

static void construct_default_ISA_mptable(int mpc_default_type)
{
    struct mpc_cpu processor;
    struct mpc_lintsrc lintsrc;
    int linttypes[2] = { mp_ExtINT, mp_NMI };

    mp_lapic_addr = 0xFEE00000;

    processor.type = MP_PROCESSOR;
    processor.apicver = mpc_default_type > 4 ? 0x10 : 0x01;
    processor.cpuflag = CPU_ENABLED;
    processor.cpufeature = (boot_cpu_data.x86 << 8) | (boot_cpu_data.x86_model << 4) |
                           boot_cpu_data.x86_mask;
    processor.featureflag = boot_cpu_data.x86_capability[0];
    processor.reserved[0] = 0;
    processor.reserved[1] = 0;
    for (int i = 0; i < 2; i++) {
        processor.apicid = i;
        MP_processor_info(&processor);
    }

    construct_ioapic_table(mpc_default_type);

    lintsrc.type = MP_LINTSRC;
    lintsrc.irqflag = 0;
    lintsrc.srcbusid = 0;
    lintsrc.srcbusirq = 0;
    lintsrc.destapic = MP_APIC_ALL;
    for (int i = 0; i < 2; i++) {
        lintsrc.irqtype = linttypes[i];
        lintsrc.destapiclint = i;
        MP_lintsrc_info(&lintsrc);
    }
}

// Maps the configuration table whole, or gives nullptr when the header or
// the length it claims lies outside mapped memory.
static struct mpc_table *mp_map_mpc(u32 physptr)
{
    auto *mpc = static_cast<struct mpc_table *>(mp_map(physptr, sizeof(struct mpc_table)));
    if (!mpc)
        return nullptr;
    unsigned long size = max_t(unsigned long, mpc->length, sizeof(*mpc));
    return static_cast<struct mpc_table *>(mp_map(physptr, size));
}

// Reads the table the pointer names; 0 when it is damaged.
static int __init check_physptr(struct mpf_intel *mpf, unsigned int early)
{
    struct mpc_table *mpc = mp_map_mpc(mpf->physptr);
    if (!mpc)
        printk(KERN_ERR "MPTABLE: table at %#x is outside mapped memory\n", mpf->physptr);
    if (!mpc || !smp_read_mpc(mpc, early)) {
        smp_found_config = 0;
        printk(KERN_ERR "BIOS bug, MP table errors detected!...\n");
        printk(KERN_ERR "... disabling SMP support. (tell your hw vendor)\n");
        return 0;
    }
    if (early)
        return 1;
    // A table that routes nothing gets the ISA defaults.
    if (!mp_irq_entries) {
        struct mpc_bus bus;
        printk(KERN_ERR "BIOS bug, no explicit IRQ entries, using default mptable. (tell your hw vendor)\n");
        bus.type = MP_BUS;
        bus.busid = 0;
        memcpy(bus.bustype, "ISA   ", 6);
        MP_bus_info(&bus);
        construct_default_ioirq_mptable(0);
    }
    return 1;
}

void __init default_get_smp_config(unsigned int early)
{
    struct mpf_intel *mpf = mpf_found;

    if (!mpf)
        return;
    if (acpi_lapic && early)
        return;
    // ACPI lists every thread; the table only one per core.
    if (acpi_lapic && acpi_ioapic)
        return;

    printk(KERN_INFO "Intel MultiProcessor Specification v1.%d\n", mpf->revision);
    if (mpf->feature2 & (1 << 7)) {
        printk(KERN_INFO "    IMCR and PIC compatibility mode.\n");
        pic_mode = 1;
    } else {
        printk(KERN_INFO "    Virtual Wire compatibility mode.\n");
        pic_mode = 0;
    }

    if (mpf->feature1) {
        if (early) {
            mp_lapic_addr = 0xFEE00000;
            return;
        }
        printk(KERN_INFO "Default MP configuration #%d\n", mpf->feature1);
        construct_default_ISA_mptable(mpf->feature1);
    } else if (mpf->physptr) {
        if (!check_physptr(mpf, early) || early)
            return;
    } else {
        // Neither a table nor a default: nothing to use.
        return;
    }

    if (!early)
        printk(KERN_INFO "Processors: %d\n", num_processors);
}

int __init smp_scan_config(unsigned long base, unsigned long length)
{
    mp_verbose("Scan for SMP in [mem %#010lx-%#010lx]\n", base, base + length - 1);
    auto *bp = static_cast<unsigned char *>(mp_map(base, length));
    if (!bp)
        return 0;
    // The signature compared as one word: nearly every place fails there.
    u32 sig;
    __builtin_memcpy(&sig, "_MP_", sizeof(sig));
    for (unsigned long off = 0; off + sizeof(struct mpf_intel) <= length; off += 16) {
        auto *mpf = reinterpret_cast<struct mpf_intel *>(bp + off);
        u32 word;
        __builtin_memcpy(&word, mpf->signature, sizeof(word));
        if (word != sig || mpf->length != 1 ||
            mpf_checksum(mpf, 16) || (mpf->revision != 1 && mpf->revision != 4))
            continue;
        smp_found_config = 1;
        mpf_found = mpf;
        phys_addr_t pa = base + off;
        mpf_found_phys = pa;
        printk(KERN_INFO "found SMP MP-table at [mem %#010llx-%#010llx] mapped at [%p]\n",
               (unsigned long long)pa, (unsigned long long)(pa + sizeof(*mpf) - 1), mpf);
        memblock_reserve(pa, sizeof(*mpf));
        if (mpf->physptr) {
            // Only the length is needed here: one page covers the header.
            auto *mpc = static_cast<struct mpc_table *>(mp_map(mpf->physptr, sizeof(struct mpc_table)));
            if (mpc) {
                unsigned long size = mpc->length;
                memblock_reserve(mpf->physptr, size);
                mp_verbose("  mpc: %lx-%lx\n", (unsigned long)mpf->physptr,
                           (unsigned long)mpf->physptr + size);
            }
        }
        return 1;
    }
    return 0;
}

void __init default_find_smp_config(void)
{
    // The first KiB, the last KiB of base memory, the BIOS ROM.
    if (smp_scan_config(0x0, 0x400) || smp_scan_config(639 * 0x400, 0x400) ||
        smp_scan_config(0xF0000, 0x10000))
        return;
    // Some boards keep it in the extended BIOS data area.
    auto *ebda_seg = static_cast<u16 *>(mp_map(0x40E, sizeof(u16)));
    if (!ebda_seg)
        return;
    unsigned long address = (unsigned long)*ebda_seg << 4;
    if (address)
        smp_scan_config(address, 0x400);
}


// ---- Writing the routing back ----

#define SPARE_SLOT_NUM 20

// Start-up scratch: which of the kernel's sources are in the table, and
// table slots free to overwrite.
unsigned char irq_used[MAX_IRQ_SOURCES];
struct mpc_intsrc *m_spare[SPARE_SLOT_NUM];

static int __init update_mptable_setup(char *)
{
    enable_update_mptable = 1;
    pci_routeirq = 1;
    return 0;
}
early_param("update_mptable", update_mptable_setup);

static int __init parse_alloc_mptable_opt(char *p)
{
    enable_update_mptable = 1;
    pci_routeirq = 1;
    alloc_mptable = 1;
    if (!p)
        return 0;
    // A size the area cannot hold a table in is refused.
    unsigned long long len = memparse(p, &p);
    if (len < sizeof(struct mpc_table) || len > 0x10000)
        return -EINVAL;
    mpc_new_length = len;
    return 0;
}
early_param("alloc_mptable", parse_alloc_mptable_opt);

void __init early_reserve_e820_mpc_new(void)
{
    if (enable_update_mptable && alloc_mptable)
        mpc_new_phys = early_reserve_e820(mpc_new_length, 4);
}

// A PCI source (vectored, level, active low) of the kernel's list that the
// table entry m describes and no other entry claimed: its index, or -1.
static int get_MP_intsrc_index(struct mpc_intsrc *m)
{
    for (int i = 0; i < mp_irq_entries; i++) {
        if (mp_irqs[i].irqtype != mp_INT || mp_irqs[i].irqflag != 0x0f)
            continue;
        if (mp_irqs[i].srcbus != m->srcbus || mp_irqs[i].srcbusirq != m->srcbusirq)
            continue;
        if (irq_used[i])
            return -1;
        irq_used[i] = 1;
        return i;
    }
    return -1;
}

static void check_irq_src(struct mpc_intsrc *m, int *nr_m_spare)
{
    mp_verbose("OLD ");
    print_mp_irq_info(m);
    if (m->irqtype != mp_INT || m->irqflag != 0x0f)
        return;
    int i = get_MP_intsrc_index(m);
    if (i > 0) {
        memcpy(m, &mp_irqs[i], sizeof(*m));
        mp_verbose("NEW ");
        print_mp_irq_info(&mp_irqs[i]);
        return;
    }
    if (i == 0)
        return;
    if (*nr_m_spare < SPARE_SLOT_NUM)
        m_spare[(*nr_m_spare)++] = m;
}

// Puts the kernel's PCI sources into the table: over their old entries,
// into entries that describe nothing the kernel knows, or after the last
// entry while the reserved area holds the table.
static void __init replace_intsrc_all(struct mpc_table *mpc, unsigned long mpc_new_phys,
                                      unsigned long mpc_new_length)
{
    int nr_m_spare = 0;
    unsigned count = sizeof(*mpc);
    unsigned char *mpt = reinterpret_cast<unsigned char *>(mpc) + count;

    printk(KERN_INFO "mpc_length %x\n", mpc->length);
    memset(irq_used, 0, sizeof(irq_used));
    while (count < mpc->length) {
        unsigned size = mp_entry_size(*mpt);
        if (!size || count + size > mpc->length) {
            smp_dump_mptable(mpc, mpt);
            goto out;
        }
        if (*mpt == MP_INTSRC)
            check_irq_src(reinterpret_cast<struct mpc_intsrc *>(mpt), &nr_m_spare);
        mpt += size;
        count += size;
    }

    for (int i = 0; i < mp_irq_entries; i++) {
        if (irq_used[i] || mp_irqs[i].irqtype != mp_INT || mp_irqs[i].irqflag != 0x0f)
            continue;
        if (nr_m_spare > 0) {
            mp_verbose("*NEW* found\n");
            nr_m_spare--;
            memcpy(m_spare[nr_m_spare], &mp_irqs[i], sizeof(mp_irqs[i]));
            m_spare[nr_m_spare] = nullptr;
            continue;
        }
        // Appending needs room in the reserved area; a table rewritten in
        // place has none after its end. The length field is 16 bits: a
        // 64 KiB area holds one byte more than a table can name.
        const unsigned long room = min_t(unsigned long, mpc_new_length, 0xffff);
        if (!mpc_new_phys || count + sizeof(struct mpc_intsrc) > room) {
            WARN(1, "update_mptable: No spare slots (length: %x)\n", count);
            goto out;
        }
        memcpy(reinterpret_cast<unsigned char *>(mpc) + count, &mp_irqs[i], sizeof(mp_irqs[i]));
        count += sizeof(mp_irqs[i]);
        mpc->length = count;
    }
out:
    mpc->checksum = 0;
    mpc->checksum -= mpf_checksum(mpc, mpc->length);
}

int __init update_mp_table(void)
{
    char str[16];
    char oem[10];

    if (!enable_update_mptable)
        return 0;
    struct mpf_intel *mpf = mpf_found;
    if (!mpf || mpf->feature1 || !mpf->physptr)
        return 0;
    struct mpc_table *mpc = mp_map_mpc(mpf->physptr);
    if (!mpc || !smp_check_mpc(mpc, oem, str))
        return 0;

    printk(KERN_INFO "mpf: %llx\n", (unsigned long long)mpf_found_phys);
    printk(KERN_INFO "physptr: %x\n", mpf->physptr);

    if (mpc_new_phys && mpc->length > mpc_new_length) {
        mpc_new_phys = 0;
        printk(KERN_INFO "mpc_new_length is %ld, please use alloc_mptable=8k\n", mpc_new_length);
    }

    if (!mpc_new_phys) {
        // Memory that keeps neither checksum byte is read-only.
        mpc->checksum = 0;
        u8 old = mpf_checksum(mpc, mpc->length);
        mpc->checksum = 0xff;
        u8 now = mpf_checksum(mpc, mpc->length);
        if (old == now) {
            printk(KERN_INFO "mpc is readonly, please try alloc_mptable instead\n");
            return 0;
        }
        printk(KERN_INFO "use in-position replacing\n");
    } else {
        auto *mpc_new = static_cast<struct mpc_table *>(mp_map(mpc_new_phys, mpc_new_length));
        if (!mpc_new)
            return 0;
        u32 old_physptr = mpf->physptr;
        mpf->physptr = mpc_new_phys;
        memcpy(mpc_new, mpc, mpc->length);
        mpc = mpc_new;
        // A pointer in ROM kept the old address: a copy in the first KiB,
        // which the search looks at first, names the new table.
        if (mpf->physptr == old_physptr) {
            auto *copy = static_cast<struct mpf_intel *>(mp_map(0x3f0, sizeof(*mpf)));
            if (!copy)
                return 0;
            memcpy(copy, mpf, sizeof(*mpf));
            mpf = copy;
            mpf->physptr = mpc_new_phys;
            printk(KERN_INFO "mpf new: %x\n", 0x3f0);
        }
        mpf->checksum = 0;
        mpf->checksum -= mpf_checksum(mpf, sizeof(*mpf));
        printk(KERN_INFO "physptr new: %x\n", mpf->physptr);
    }
    replace_intsrc_all(mpc, mpc_new_phys, mpc_new_length);
    return 0;
}
late_initcall(update_mp_table);

} // extern "C"
