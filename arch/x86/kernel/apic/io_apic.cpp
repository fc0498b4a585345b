// IO-APICs: the table of IO-APICs the firmware reported, the routing of
// their pins to interrupt numbers with vectors from the vector allocator,
// the "IO-APIC" interrupt chip, the check that the system timer ticks, and
// saving, restoring and clearing the redirection tables.
//
// Every register sequence runs under ioapic_lock (raw, interrupts off). The
// chip operations run under the descriptor's lock and take ioapic_lock
// inside it. Pin programming is serialised by its callers (start-up, PCI
// enable, ACPI GSI registration).
#include <tovra/syscore_ops.h>
#include <x86/io_apic.h>
#include <x86/apic.h>
#include <x86/apicdef.h>
#include <x86/hw_irq.h>
#include <x86/i8259.h>
#include <x86/acpi.h>
#include <x86/cpufeature.h>
#include <x86/x86_init.h>
#include <x86/fixmap.h>
#include <x86/io.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <x86/irqflags.h>
#include <x86/hardirq.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/interrupt.h>
#include <tovra/cpumask.h>
#include <tovra/jiffies.h>
#include <tovra/delay.h>
#include <tovra/spinlock.h>
#include <tovra/slab.h>
#include <tovra/memblock.h>
#include <tovra/ioport.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/panic.h>
#include <tovra/errno.h>
#include <tovra/atomic.h>
#include <tovra/bitops.h>
#include <tovra/smp.h>
#include <x86/rtc.h>

extern "C" {
struct ioapic ioapics[MAX_IO_APICS];
int nr_ioapics;
u32 gsi_top;

// Legacy lines the IO-APIC delivers; the 8259 driver clears a line's bit
// when it takes the line back.
unsigned long io_apic_irqs;
int skip_ioapic_setup;
// -1 until a chipset quirk says otherwise; io_apic_bug_finalize settles it.
int sis_apic_bug = -1;
int timer_through_8259;
int no_timer_check;
int disable_timer_pin_1;
int show_lapic = 1;
// Command-line redirection of pins 16-23; -1 = none.
int pirq_entries[8] = { -1, -1, -1, -1, -1, -1, -1, -1 };
struct resource *ioapic_resources;
// The boot-interrupt fix-ups read these; "noapic" and "pci=" set them.
int noioapicquirk;
int noioapicreroute;

struct ioapic_i8259_pin ioapic_i8259 = { -1, -1 };

// Guards every IO-APIC register sequence.
raw_spinlock_t ioapic_lock = __RAW_SPIN_LOCK_UNLOCKED(ioapic_lock);
}

namespace {

// The register window of one IO-APIC as it appears in its page.
struct io_apic_window {
    u32 index;
    u32 unused[3];
    u32 data;
    u32 unused2[11];
    u32 eoi;
};
static_assert(__builtin_offsetof(io_apic_window, data) == IO_APIC_DATA);
static_assert(__builtin_offsetof(io_apic_window, eoi) == IO_APIC_EOI);

union entry_union {
    struct {
        u32 w1, w2;
    };
    struct IO_APIC_route_entry entry;
};

io_apic_window *io_apic_base(int idx)
{
    return reinterpret_cast<io_apic_window *>(__fix_to_virt(FIX_IO_APIC_BASE_0 + idx) +
                                              (mpc_ioapic_addr(idx) & ~PAGE_MASK));
}

bool valid_ioapic(int idx)
{
    return idx >= 0 && idx < nr_ioapics;
}

int mpc_ioapic_ver(int idx)
{
    return ioapics[idx].mp_config.apicver;
}

#define for_each_ioapic(idx) for ((idx) = 0; (idx) < nr_ioapics; (idx)++)
#define for_each_ioapic_reverse(idx) for ((idx) = nr_ioapics - 1; (idx) >= 0; (idx)--)
#define for_each_pin(idx, pin) for ((pin) = 0; (pin) < ioapics[(idx)].nr_registers; (pin)++)
#define for_each_ioapic_pin(idx, pin) for_each_ioapic((idx)) for_each_pin((idx), (pin))
#define for_each_irq_pin(entry, head) for ((entry) = (head); (entry); (entry) = (entry)->next)

// Callers hold ioapic_lock.
unsigned int io_apic_read(unsigned int apic, unsigned int reg)
{
    return x86_io_apic_ops.read(apic, reg);
}

void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
    x86_io_apic_ops.write(apic, reg, value);
}

void io_apic_modify(unsigned int apic, unsigned int reg, unsigned int value)
{
    x86_io_apic_ops.modify(apic, reg, value);
}

void io_apic_eoi(unsigned int apic, unsigned int vector)
{
    writel(vector, &io_apic_base(apic)->eoi);
}

} // namespace

// Makes sure a preceding write has reached the IO-APIC.
extern "C" void io_apic_sync(struct irq_pin_list *entry)
{
    (void)readl(&io_apic_base(entry->apic)->data);
}

namespace {

// The four registers before the redirection table, read in one go.
struct ioapic_id_regs {
    union IO_APIC_reg_00 reg_00;
    union IO_APIC_reg_01 reg_01;
    union IO_APIC_reg_02 reg_02;
    union IO_APIC_reg_03 reg_03;
};

ioapic_id_regs read_id_regs(int idx)
{
    ioapic_id_regs r;
    raw_spin_guard_irqsave g(&ioapic_lock);
    r.reg_00.raw = io_apic_read(idx, IO_APIC_REG_ID);
    r.reg_01.raw = io_apic_read(idx, IO_APIC_REG_VERSION);
    r.reg_02.raw = io_apic_read(idx, IO_APIC_REG_ARB);
    r.reg_03.raw = io_apic_read(idx, IO_APIC_REG_BOOT_CFG);
    return r;
}

struct IO_APIC_route_entry __ioapic_read_entry(int apic, int pin)
{
    union entry_union eu;
    eu.w1 = io_apic_read(apic, IO_APIC_REDIR_LO(pin));
    eu.w2 = io_apic_read(apic, IO_APIC_REDIR_HI(pin));
    return eu.entry;
}

// High word first: the entry becomes live with the low word.
void __ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
    union entry_union eu = {};
    eu.entry = e;
    io_apic_write(apic, IO_APIC_REDIR_HI(pin), eu.w2);
    io_apic_write(apic, IO_APIC_REDIR_LO(pin), eu.w1);
}

// A masked, cleared entry: mask the low word before the high word changes.
void ioapic_mask_entry(int apic, int pin)
{
    raw_spin_guard_irqsave g(&ioapic_lock);
    io_apic_write(apic, IO_APIC_REDIR_LO(pin), IO_APIC_REDIR_MASKED);
    io_apic_write(apic, IO_APIC_REDIR_HI(pin), 0);
}

// Adds (apic, pin) to the interrupt's pins unless it is there already.
int add_pin_to_irq_node_nopanic(struct irq_cfg *cfg, int node, int apic, int pin)
{
    struct irq_pin_list **last = &cfg->irq_2_pin;
    for (struct irq_pin_list *entry = cfg->irq_2_pin; entry; entry = entry->next) {
        if (entry->apic == apic && entry->pin == pin)
            return 0;
        last = &entry->next;
    }
    auto *entry = static_cast<struct irq_pin_list *>(kzalloc_node(sizeof(struct irq_pin_list), GFP_ATOMIC, node));
    if (!entry) {
        pr_err("can not alloc irq_pin_list (%d,%d,%d)\n", node, apic, pin);
        return -ENOMEM;
    }
    entry->apic = apic;
    entry->pin = pin;
    *last = entry;
    return 0;
}

void add_pin_to_irq_node(struct irq_cfg *cfg, int node, int apic, int pin)
{
    if (add_pin_to_irq_node_nopanic(cfg, node, apic, pin))
        panic("IO-APIC: failed to add irq-pin. Can not proceed\n");
}

// Moves the interrupt from (old_apic, old_pin) to (new_apic, new_pin), or
// adds the new pin when the old one is not in the list.
void replace_pin_at_irq_node(struct irq_cfg *cfg, int node, int old_apic, int old_pin,
                             int new_apic, int new_pin)
{
    for (struct irq_pin_list *entry = cfg->irq_2_pin; entry; entry = entry->next) {
        if (entry->apic == old_apic && entry->pin == old_pin) {
            entry->apic = new_apic;
            entry->pin = new_pin;
            return;
        }
    }
    add_pin_to_irq_node(cfg, node, new_apic, new_pin);
}

// Callers hold ioapic_lock.
void io_apic_modify_irq(struct irq_cfg *cfg, u32 mask_and, u32 mask_or,
                        void (*final)(struct irq_pin_list *entry))
{
    struct irq_pin_list *entry;
    for_each_irq_pin(entry, cfg->irq_2_pin) {
        unsigned int reg = IO_APIC_REDIR_LO(entry->pin);
        u32 v = io_apic_read(entry->apic, reg);
        v = (v & mask_and) | mask_or;
        io_apic_modify(entry->apic, reg, v);
        if (final)
            final(entry);
    }
}

void __mask_ioapic(struct irq_cfg *cfg)
{
    io_apic_modify_irq(cfg, ~0u, IO_APIC_REDIR_MASKED, io_apic_sync);
}

void __unmask_ioapic(struct irq_cfg *cfg)
{
    io_apic_modify_irq(cfg, ~IO_APIC_REDIR_MASKED, 0, nullptr);
}

struct irq_cfg *irq_cfg_of(unsigned int irq)
{
    return static_cast<struct irq_cfg *>(irq_get_chip_data(irq));
}

struct irq_cfg *irqd_cfg(struct irq_data *data)
{
    return static_cast<struct irq_cfg *>(irq_data_get_irq_chip_data(data));
}

void clear_irq_vector(int irq, struct irq_cfg *cfg)
{
    raw_spin_guard_irqsave g(&vector_lock);
    __clear_irq_vector(irq, cfg);
}

// The descriptor of irq with its irq_cfg: an existing descriptor keeps its
// record or gets one; a new descriptor that gets none is freed again.
struct irq_cfg *alloc_irq_and_cfg_at(unsigned int at, int node)
{
    int res = irq_alloc_desc_at(at, node);
    if (res < 0) {
        if (res != -EEXIST)
            return nullptr;
        if (struct irq_cfg *cfg = irq_cfg_of(at))
            return cfg;
    }
    struct irq_cfg *cfg = alloc_irq_cfg(at, node);
    if (cfg)
        irq_set_chip_data(at, cfg);
    else if (res >= 0)
        irq_free_desc(at);
    return cfg;
}

} // namespace

extern "C" {

static void mask_ioapic(struct irq_cfg *cfg)
{
    raw_spin_guard_irqsave g(&ioapic_lock);
    __mask_ioapic(cfg);
}

static void unmask_ioapic(struct irq_cfg *cfg)
{
    raw_spin_guard_irqsave g(&ioapic_lock);
    __unmask_ioapic(cfg);
}

static void eoi_ioapic_irq(unsigned int irq, struct irq_cfg *cfg)
{
    (void)irq;
    raw_spin_guard_irqsave g(&ioapic_lock);
    struct irq_pin_list *entry;
    for_each_irq_pin(entry, cfg->irq_2_pin)
        x86_io_apic_ops.eoi_ioapic_pin(entry->apic, entry->pin, cfg->vector);
}

} // extern "C"

namespace {

// Callers hold ioapic_lock. Whether any pin of the interrupt still has its
// remote IRR set.
bool io_apic_level_ack_pending(struct irq_cfg *cfg)
{
    struct irq_pin_list *entry;
    for_each_irq_pin(entry, cfg->irq_2_pin) {
        u32 reg = io_apic_read(entry->apic, IO_APIC_REDIR_LO(entry->pin));
        if (reg & (1u << 14))
            return true;
    }
    return false;
}

} // namespace

extern "C" {

// ---- Register access (the defaults of the platform's hooks) ----

unsigned int native_io_apic_read(unsigned int apic, unsigned int reg)
{
    io_apic_window *w = io_apic_base(apic);
    writel(reg, &w->index);
    return readl(&w->data);
}

void native_io_apic_write(unsigned int apic, unsigned int reg, unsigned int value)
{
    io_apic_window *w = io_apic_base(apic);
    writel(reg, &w->index);
    writel(value, &w->data);
}

// Some chipsets forget the index between a read and the following write.
void native_io_apic_modify(unsigned int apic, unsigned int reg, unsigned int value)
{
    io_apic_window *w = io_apic_base(apic);
    if (sis_apic_bug)
        writel(reg, &w->index);
    writel(value, &w->data);
}

struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin)
{
    raw_spin_guard_irqsave g(&ioapic_lock);
    return __ioapic_read_entry(apic, pin);
}

void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e)
{
    raw_spin_guard_irqsave g(&ioapic_lock);
    __ioapic_write_entry(apic, pin, e);
}

// Callers hold ioapic_lock. Older IO-APICs have no EOI register: switching
// the entry to edge and back clears its remote IRR.
void native_eoi_ioapic_pin(int apic, int pin, int vector)
{
    if (mpc_ioapic_ver(apic) >= IO_APIC_VERSION_EOI) {
        io_apic_eoi(apic, vector);
        return;
    }
    struct IO_APIC_route_entry entry = __ioapic_read_entry(apic, pin);
    struct IO_APIC_route_entry edge = entry;
    edge.mask = 1;
    edge.trigger = IOAPIC_EDGE;
    __ioapic_write_entry(apic, pin, edge);
    __ioapic_write_entry(apic, pin, entry);
}

void clear_IO_APIC_pin(unsigned int apic, unsigned int pin)
{
    struct IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);
    // SMI pins belong to the firmware.
    if (entry.delivery_mode == IO_APIC_DELIVERY_SMI)
        return;
    if (!entry.mask) {
        entry.mask = 1;
        ioapic_write_entry(apic, pin, entry);
        entry = ioapic_read_entry(apic, pin);
    }
    if (entry.irr) {
        // Only a level-triggered entry takes an EOI.
        if (!entry.trigger) {
            entry.trigger = IOAPIC_LEVEL;
            ioapic_write_entry(apic, pin, entry);
        }
        raw_spin_guard_irqsave g(&ioapic_lock);
        x86_io_apic_ops.eoi_ioapic_pin(apic, pin, entry.vector);
    }
    ioapic_mask_entry(apic, pin);
    entry = ioapic_read_entry(apic, pin);
    if (entry.irr)
        pr_err("Unable to reset IRR for apic: %d, pin :%d\n", mpc_ioapic_id(apic), pin);
}

void clear_IO_APIC(void)
{
    int apic, pin;
    for_each_ioapic_pin(apic, pin)
        clear_IO_APIC_pin(apic, pin);
}

// ---- Suspend and resume ----

int save_ioapic_entries(void)
{
    int apic, pin, err = 0;
    for_each_ioapic(apic) {
        if (!ioapics[apic].saved_registers) {
            err = -ENOMEM;
            continue;
        }
        for_each_pin(apic, pin)
            ioapics[apic].saved_registers[pin] = ioapic_read_entry(apic, pin);
    }
    return err;
}

void mask_ioapic_entries(void)
{
    int apic, pin;
    for_each_ioapic(apic) {
        if (!ioapics[apic].saved_registers)
            continue;
        for_each_pin(apic, pin) {
            struct IO_APIC_route_entry entry = ioapics[apic].saved_registers[pin];
            if (!entry.mask) {
                entry.mask = 1;
                ioapic_write_entry(apic, pin, entry);
            }
        }
    }
}

int restore_ioapic_entries(void)
{
    int apic, pin;
    for_each_ioapic(apic) {
        if (!ioapics[apic].saved_registers)
            continue;
        for_each_pin(apic, pin)
            ioapic_write_entry(apic, pin, ioapics[apic].saved_registers[pin]);
    }
    return 0;
}

// The system-core resume step: the ids first, as the firmware may have
// reset them.
void ioapic_resume(void)
{
    int apic;
    for_each_ioapic_reverse(apic) {
        raw_spin_guard_irqsave g(&ioapic_lock);
        union IO_APIC_reg_00 reg_00;
        reg_00.raw = io_apic_read(apic, IO_APIC_REG_ID);
        if (reg_00.bits.ID != mpc_ioapic_id(apic)) {
            reg_00.bits.ID = mpc_ioapic_id(apic);
            io_apic_write(apic, IO_APIC_REG_ID, reg_00.raw);
        }
    }
    restore_ioapic_entries();
}

struct syscore_ops ioapic_syscore_ops = {
    .suspend = save_ioapic_entries,
    .resume = ioapic_resume,
};

static int __init ioapic_init_ops(void)
{
    register_syscore_ops(&ioapic_syscore_ops);
    return 0;
}
device_initcall(ioapic_init_ops);

void ioapic_zap_locks(void)
{
    raw_spin_lock_init(&ioapic_lock);
}

} // extern "C"

// ---- Interrupt sources ----

extern "C" {

// The first vectored (or `type`) source whose destination is this IO-APIC
// (or all of them) and this pin; -1 if none.
static int find_irq_entry(int ioapic_idx, int pin, int type)
{
    for (int i = 0; i < mp_irq_entries; i++) {
        if (mp_irqs[i].irqtype == type &&
            (mp_irqs[i].dstapic == mpc_ioapic_id(ioapic_idx) || mp_irqs[i].dstapic == MP_APIC_ALL) &&
            mp_irqs[i].dstirq == pin)
            return i;
    }
    return -1;
}

static int find_isa_irq_entry(int irq, int type)
{
    for (int i = 0; i < mp_irq_entries; i++) {
        if (test_bit(mp_irqs[i].srcbus, mp_bus_not_pci) && mp_irqs[i].irqtype == type &&
            mp_irqs[i].srcbusirq == irq)
            return i;
    }
    return -1;
}

// The pin of an ISA interrupt for a source type; -1 if none.
static int find_isa_irq_pin(int irq, int type)
{
    int i = find_isa_irq_entry(irq, type);
    return i < 0 ? -1 : mp_irqs[i].dstirq;
}

// The index of the IO-APIC of that pin; -1 if none.
static int find_isa_irq_apic(int irq, int type)
{
    int i = find_isa_irq_entry(irq, type);
    if (i < 0)
        return -1;
    int apic;
    for_each_ioapic(apic)
        if (mpc_ioapic_id(apic) == mp_irqs[i].dstapic)
            return apic;
    return -1;
}

// 0 active high, 1 active low.
static int irq_polarity(int idx)
{
    int bus = mp_irqs[idx].srcbus;
    switch (mp_irqs[idx].irqflag & 3) {
    case 0:     // the bus's default
        return test_bit(bus, mp_bus_not_pci) ? IOAPIC_POL_HIGH : IOAPIC_POL_LOW;
    case 1:
        return IOAPIC_POL_HIGH;
    case 2:
        pr_warn("broken BIOS!!\n");
        return IOAPIC_POL_LOW;
    default:
        return IOAPIC_POL_LOW;
    }
}

// 0 edge, 1 level.
static int irq_trigger(int idx)
{
    int bus = mp_irqs[idx].srcbus;
    switch ((mp_irqs[idx].irqflag >> 2) & 3) {
    case 0:
        return test_bit(bus, mp_bus_not_pci) ? IOAPIC_EDGE : IOAPIC_LEVEL;
    case 1:
        return IOAPIC_EDGE;
    case 2:
        pr_warn("broken BIOS!!\n");
        return IOAPIC_LEVEL;
    default:
        return IOAPIC_LEVEL;
    }
}

static int pin_2_irq(int idx, int apic, int pin)
{
    int irq;
    if (mp_irqs[idx].dstirq != pin)
        pr_err("broken BIOS or MPTABLE parser, ayiee!!\n");
    if (test_bit(mp_irqs[idx].srcbus, mp_bus_not_pci)) {
        irq = mp_irqs[idx].srcbusirq;
    } else {
        u32 gsi = mp_ioapic_gsi_routing(apic)->gsi_base + pin;
        // PCI GSIs below 16 must not collide with the ISA numbers.
        irq = gsi >= NR_LEGACY_IRQS ? gsi : gsi_top + gsi;
    }
    if (pin >= 16 && pin <= 23) {
        int redir = pirq_entries[pin - 16];
        if (redir == 0) {
            apic_printk(APIC_VERBOSE, KERN_INFO "disabling PIRQ%d\n", pin - 16);
        } else if (redir > 0) {
            irq = redir;
            apic_printk(APIC_VERBOSE, KERN_INFO "using PIRQ%d -> IRQ %d\n", pin - 16, irq);
        }
    }
    return irq;
}

// The trigger that the source of some pin routed to this interrupt gives.
static int IO_APIC_irq_trigger(int irq)
{
    int apic, pin;
    for_each_ioapic_pin(apic, pin) {
        int idx = find_irq_entry(apic, pin, mp_INT);
        if (idx != -1 && irq == pin_2_irq(idx, apic, pin))
            return irq_trigger(idx);
    }
    return IOAPIC_EDGE;
}

int mp_find_ioapic(u32 gsi)
{
    if (!nr_ioapics)
        return -1;
    int i;
    for_each_ioapic(i) {
        struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(i);
        if (gsi >= gsi_cfg->gsi_base && gsi <= gsi_cfg->gsi_end)
            return i;
    }
    pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
    return -1;
}

int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
    if (WARN_ON(!valid_ioapic(ioapic)))
        return -1;
    struct mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(ioapic);
    if (WARN_ON(gsi > gsi_cfg->gsi_end || gsi < gsi_cfg->gsi_base))
        return -1;
    return gsi - gsi_cfg->gsi_base;
}

} // extern "C"

// ---- Registration ----

namespace {

// IO-APICs on the processors' APIC bus (old xAPIC-less Intel systems)
// need ids distinct from the CPUs' and from each other.
bool ioapic_ids_share_apic_bus()
{
    return boot_cpu_data.x86_vendor == X86_VENDOR_INTEL &&
           !APIC_XAPIC(apic_version[boot_cpu_physical_apicid & 0xff]);
}

// The lowest id below the broadcast id that the map leaves free; -1 if none.
int first_free_apic_id(physid_mask_t *map)
{
    for (unsigned int i = 0; i < get_physical_broadcast(); i++)
        if (!apic->check_apicid_used(map, i))
            return i;
    return -1;
}

} // namespace

extern "C" {

static int io_apic_get_unique_id(int ioapic, int apic_id)
{
    // Seeded once from the CPUs' ids; every IO-APIC adds its own.
    static physid_mask_t apic_id_map;
    static bool seeded;
    union IO_APIC_reg_00 reg_00;
    physid_mask_t tmp;

    if (!seeded) {
        apic->ioapic_phys_id_map(&phys_cpu_present_map, &apic_id_map);
        seeded = true;
    }
    {
        raw_spin_guard_irqsave g(&ioapic_lock);
        reg_00.raw = io_apic_read(ioapic, IO_APIC_REG_ID);
    }
    if (apic_id >= (int)get_physical_broadcast()) {
        pr_warn("IOAPIC[%d]: Invalid apic_id %d, trying %d\n", ioapic, apic_id, reg_00.bits.ID);
        apic_id = reg_00.bits.ID;
    }
    if (apic->check_apicid_used(&apic_id_map, apic_id)) {
        int i = first_free_apic_id(&apic_id_map);
        // No id is left: keep the hardware's rather than stop the machine
        // over a firmware table.
        if (i < 0) {
            pr_err("Max apic_id exceeded!\n");
            return reg_00.bits.ID;
        }
        pr_warn("IOAPIC[%d]: apic_id %d already used, trying %d\n", ioapic, apic_id, i);
        apic_id = i;
    }
    apic->apicid_to_cpu_present(apic_id, &tmp);
    physids_or(apic_id_map, apic_id_map, tmp);

    if ((int)reg_00.bits.ID != apic_id) {
        raw_spin_guard_irqsave g(&ioapic_lock);
        reg_00.bits.ID = apic_id;
        io_apic_write(ioapic, IO_APIC_REG_ID, reg_00.raw);
        reg_00.raw = io_apic_read(ioapic, IO_APIC_REG_ID);
        if ((int)reg_00.bits.ID != apic_id) {
            pr_err("IOAPIC[%d]: Unable to change apic_id!\n", ioapic);
            return -1;
        }
    }
    apic_printk(APIC_VERBOSE, KERN_INFO "IOAPIC[%d]: Assigned apic_id %d\n", ioapic, apic_id);
    return apic_id;
}

static int io_apic_unique_id(int ioapic, int id)
{
    if (ioapic_ids_share_apic_bus())
        return io_apic_get_unique_id(ioapic, id);
    return id;
}

// A window that answers all ones to the first three registers has no
// IO-APIC behind it.
static int bad_ioapic_register(int idx)
{
    ioapic_id_regs r = read_id_regs(idx);
    if (r.reg_00.raw == ~0u && r.reg_01.raw == ~0u && r.reg_02.raw == ~0u) {
        pr_warn("I/O APIC 0x%x registers return all ones, skipping!\n", mpc_ioapic_addr(idx));
        return 1;
    }
    return 0;
}

void mp_register_ioapic(int id, u32 address, u32 gsi_base)
{
    if (nr_ioapics >= MAX_IO_APICS) {
        pr_warn("WARNING: Max # of I/O APICs (%d) exceeded (found %d), skipping\n", MAX_IO_APICS,
                nr_ioapics);
        return;
    }
    if (!address) {
        pr_warn("WARNING: Bogus (zero) I/O APIC address found in table, skipping!\n");
        return;
    }

    int idx = nr_ioapics;
    struct ioapic *io = &ioapics[idx];
    memset(io, 0, sizeof(*io));
    io->mp_config.type = MP_IOAPIC;
    io->mp_config.flags = MPC_APIC_USABLE;
    io->mp_config.apicaddr = address;

    set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx), address);
    if (bad_ioapic_register(idx)) {
        clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + idx));
        memset(io, 0, sizeof(*io));
        return;
    }

    io->mp_config.apicid = io_apic_unique_id(idx, id);
    union IO_APIC_reg_01 reg_01;
    {
        raw_spin_guard_irqsave g(&ioapic_lock);
        reg_01.raw = io_apic_read(idx, IO_APIC_REG_VERSION);
    }
    io->mp_config.apicver = reg_01.bits.version;
    // The index register has eight bits: pins beyond 119 would alias the
    // identification registers, so a larger count is not believed.
    int entries = min_t(int, reg_01.bits.entries + 1, (0x100 - IO_APIC_REDIR_LO(0)) / 2);
    io->gsi_config.gsi_base = gsi_base;
    io->gsi_config.gsi_end = gsi_base + entries - 1;
    io->nr_registers = entries;
    if (io->gsi_config.gsi_end >= gsi_top)
        gsi_top = io->gsi_config.gsi_end + 1;

    pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx,
            mpc_ioapic_id(idx), mpc_ioapic_ver(idx), mpc_ioapic_addr(idx),
            io->gsi_config.gsi_base, io->gsi_config.gsi_end);
    nr_ioapics++;
}

void disable_ioapic_support(void)
{
    noioapicquirk = 1;
    noioapicreroute = -1;
    skip_ioapic_setup = 1;
}

static int __init parse_noapic(char *)
{
    disable_ioapic_support();
    return 0;
}
early_param("noapic", parse_noapic);

} // extern "C"

// ---- The chips ----

extern "C" {

static void mask_ioapic_irq(struct irq_data *data)
{
    mask_ioapic(irqd_cfg(data));
}

static void unmask_ioapic_irq(struct irq_data *data)
{
    unmask_ioapic(irqd_cfg(data));
}

// Returns whether the PIC had the interrupt pending, so that the core
// replays it.
static unsigned int startup_ioapic_irq(struct irq_data *data)
{
    int was_pending = 0;
    unsigned int irq = data->irq;
    raw_spin_guard_irqsave g(&ioapic_lock);
    if (irq < (unsigned int)legacy_pic->nr_legacy_irqs) {
        legacy_pic->mask(irq);
        if (legacy_pic->irq_pending(irq))
            was_pending = 1;
    }
    __unmask_ioapic(irqd_cfg(data));
    return was_pending;
}

// A move is done with the interrupt masked, and only once no pin waits for
// an EOI: the last message of the old vector must not be lost.
static bool ioapic_irqd_mask(struct irq_data *data, struct irq_cfg *cfg)
{
    if (unlikely(irqd_is_setaffinity_pending(data)) && !irqd_irq_inprogress(data)) {
        mask_ioapic(cfg);
        return true;
    }
    return false;
}

static void ioapic_irqd_unmask(struct irq_data *data, struct irq_cfg *cfg, bool masked)
{
    if (!masked)
        return;
    bool pending;
    {
        raw_spin_guard_irqsave g(&ioapic_lock);
        pending = io_apic_level_ack_pending(cfg);
    }
    if (!pending)
        irq_move_masked_irq(data);
    unmask_ioapic(cfg);
}

// The end of a level interrupt.
static void ack_apic_level(struct irq_data *data)
{
    struct irq_cfg *cfg = irqd_cfg(data);
    int i = cfg->vector;

    irq_complete_move(cfg);
    bool masked = ioapic_irqd_mask(data, cfg);

    // The trigger-mode register tells whether the local APIC saw the
    // message as level; the read must come before the EOI clears it.
    unsigned long v = apic_read(APIC_TMR + ((i & ~0x1f) >> 1));
    ack_APIC_irq();

    // Seen as edge although the pin is level-triggered (an IO-APIC erratum,
    // or an interrupt forwarded when a CPU went offline): its remote IRR
    // stays set until the IO-APIC itself gets the EOI.
    if (!(v & (1ul << (i & 0x1f)))) {
        atomic_inc(&irq_mis_count);
        eoi_ioapic_irq(data->irq, cfg);
    }
    ioapic_irqd_unmask(data, cfg, masked);
}

// A level pin's remote IRR stays set from the delivery to the end of the
// interrupt.
static bool ioapic_irq_in_flight(struct irq_data *data)
{
    raw_spin_guard_irqsave g(&ioapic_lock);
    return io_apic_level_ack_pending(irqd_cfg(data));
}

int native_ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
    (void)force;
    struct irq_cfg *cfg = irqd_cfg(data);
    unsigned int dest;
    raw_spin_guard_irqsave g(&ioapic_lock);
    int ret = __ioapic_set_affinity(data, mask, &dest);
    if (ret)
        return ret;
    struct irq_pin_list *entry;
    for_each_irq_pin(entry, cfg->irq_2_pin) {
        io_apic_write(entry->apic, IO_APIC_REDIR_HI(entry->pin), dest << 24);
        u32 reg = io_apic_read(entry->apic, IO_APIC_REDIR_LO(entry->pin));
        reg = (reg & ~0xffu) | cfg->vector;
        io_apic_modify(entry->apic, IO_APIC_REDIR_LO(entry->pin), reg);
    }
    return IRQ_SET_MASK_OK_NOCOPY;
}

struct irq_chip ioapic_chip = {
    .name = "IO-APIC",
    .irq_startup = startup_ioapic_irq,
    .irq_ack = ack_apic_edge,
    .irq_mask = mask_ioapic_irq,
    .irq_unmask = unmask_ioapic_irq,
    .irq_eoi = ack_apic_level,
    .irq_set_affinity = native_ioapic_set_affinity,
    .irq_retrigger = ioapic_retrigger_irq,
    .irq_in_flight = ioapic_irq_in_flight,
};

} // extern "C"

// ---- Setting up pins ----

extern "C" {

static void ioapic_register_intr(unsigned int irq, int trigger)
{
    if ((trigger == IOAPIC_AUTO && IO_APIC_irq_trigger(irq)) || trigger == IOAPIC_LEVEL) {
        irq_set_status_flags(irq, IRQ_LEVEL);
        irq_set_chip_and_handler_name(irq, &ioapic_chip, handle_fasteoi_irq, "fasteoi");
    } else {
        irq_clear_status_flags(irq, IRQ_LEVEL);
        irq_set_chip_and_handler_name(irq, &ioapic_chip, handle_edge_irq, "edge");
    }
}

int native_setup_ioapic_entry(int irq, struct IO_APIC_route_entry *entry, unsigned int destination,
                              int vector, struct io_apic_irq_attr *attr)
{
    (void)irq;
    memset(entry, 0, sizeof(*entry));
    entry->delivery_mode = apic->irq_delivery_mode;
    entry->dest_mode = apic->irq_dest_mode;
    entry->dest = destination;
    entry->vector = vector;
    entry->mask = 0;
    entry->trigger = attr->trigger;
    entry->polarity = attr->polarity;
    // A level pin stays masked until its handler is installed: a line
    // already asserted would otherwise storm before anyone can ack it.
    if (attr->trigger)
        entry->mask = 1;
    return 0;
}

static void setup_ioapic_irq(unsigned int irq, struct irq_cfg *cfg, struct io_apic_irq_attr *attr)
{
    if (!IO_APIC_IRQ(irq))
        return;
    if (assign_irq_vector(irq, cfg, apic->target_cpus()))
        return;

    unsigned int dest;
    if (apic->cpu_mask_to_apicid_and(cfg->domain, apic->target_cpus(), &dest)) {
        pr_warn("Failed to obtain apicid for ioapic %d, pin %d\n", mpc_ioapic_id(attr->ioapic),
                attr->ioapic_pin);
        clear_irq_vector(irq, cfg);
        return;
    }
    apic_printk(APIC_VERBOSE, KERN_INFO "IOAPIC[%d]: Set routing entry (%d-%d -> 0x%x -> IRQ %d "
                "Mode:%i Active:%i Dest:%d)\n", attr->ioapic, mpc_ioapic_id(attr->ioapic),
                attr->ioapic_pin, cfg->vector, irq, attr->trigger, attr->polarity, dest);

    struct IO_APIC_route_entry entry;
    if (x86_io_apic_ops.setup_entry(irq, &entry, dest, cfg->vector, attr)) {
        pr_warn("Failed to setup ioapic entry for ioapic  %d, pin %d\n",
                mpc_ioapic_id(attr->ioapic), attr->ioapic_pin);
        clear_irq_vector(irq, cfg);
        return;
    }
    ioapic_register_intr(irq, attr->trigger);
    if (irq < (unsigned int)legacy_pic->nr_legacy_irqs)
        legacy_pic->mask(irq);
    ioapic_write_entry(attr->ioapic, attr->ioapic_pin, entry);
}

static int io_apic_setup_irq_pin(unsigned int irq, int node, struct io_apic_irq_attr *attr)
{
    struct irq_cfg *cfg = alloc_irq_and_cfg_at(irq, node);
    if (!cfg)
        return -EINVAL;
    int ret = add_pin_to_irq_node_nopanic(cfg, node, attr->ioapic, attr->ioapic_pin);
    if (!ret)
        setup_ioapic_irq(irq, cfg, attr);
    return ret;
}

int io_apic_setup_irq_pin_once(unsigned int irq, int node, struct io_apic_irq_attr *attr)
{
    int id = attr->ioapic, pin = attr->ioapic_pin;
    if (!valid_ioapic(id) || pin < 0 || pin >= ioapics[id].nr_registers || pin > MP_MAX_IOAPIC_PIN)
        return -EINVAL;
    if (test_bit(pin, ioapics[id].pin_programmed)) {
        pr_debug("Pin %d-%d already programmed\n", mpc_ioapic_id(id), pin);
        struct IO_APIC_route_entry entry = ioapic_read_entry(id, pin);
        if (entry.trigger == (unsigned)attr->trigger && entry.polarity == (unsigned)attr->polarity)
            return 0;
        return -EBUSY;
    }
    int ret = io_apic_setup_irq_pin(irq, node, attr);
    if (!ret)
        set_bit(pin, ioapics[id].pin_programmed);
    return ret;
}

static void set_io_apic_irq_attr(struct io_apic_irq_attr *attr, int ioapic, int pin, int trigger,
                                 int polarity)
{
    attr->ioapic = ioapic;
    attr->ioapic_pin = pin;
    attr->trigger = trigger;
    attr->polarity = polarity;
}

static void setup_IO_APIC_irqs(void)
{
    int ioapic, pin;
    apic_printk(APIC_DEBUG, KERN_DEBUG "init IO_APIC IRQs\n");
    for_each_ioapic_pin(ioapic, pin) {
        int idx = find_irq_entry(ioapic, pin, mp_INT);
        if (idx == -1) {
            apic_printk(APIC_DEBUG, KERN_DEBUG " apic %d pin %d not connected\n",
                        mpc_ioapic_id(ioapic), pin);
            continue;
        }
        int irq = pin_2_irq(idx, ioapic, pin);
        // PCI or ACPI routing programs these when a device asks.
        if (ioapic != 0 && irq > 16)
            continue;
        if (apic->multi_timer_check && apic->multi_timer_check(ioapic, irq))
            continue;
        struct io_apic_irq_attr attr;
        set_io_apic_irq_attr(&attr, ioapic, pin, irq_trigger(idx), irq_polarity(idx));
        io_apic_setup_irq_pin(irq, 0, &attr);
    }
}

// Interrupts the IO-APIC should deliver but that got no vector: the PIC
// takes a legacy one back, the others get a chip that does nothing.
static void init_IO_APIC_traps(void)
{
    unsigned int irq;
    for_each_active_irq(irq) {
        if (!IO_APIC_IRQ(irq))
            continue;
        // Beyond the legacy range only our own interrupts carry an irq_cfg.
        bool legacy = irq < (unsigned int)legacy_pic->nr_legacy_irqs;
        if (!legacy && irq_get_chip(irq) != &ioapic_chip)
            continue;
        struct irq_cfg *cfg = irq_cfg_of(irq);
        if (!cfg || cfg->vector)
            continue;
        if (legacy)
            legacy_pic->make_irq(irq);
        else
            irq_set_chip(irq, &no_irq_chip);
    }
}

} // extern "C"

// ---- The timer check ----

extern "C" {

// Whether the tick runs: interrupts on for 40 ms, and more than 4 jiffies
// must have passed. Called with interrupts off; they are off again after.
static int timer_irq_works(void)
{
    if (no_timer_check)
        return 1;
    unsigned long t1 = jiffies;
    unsigned long flags;
    local_save_flags(flags);
    local_irq_enable();
    // Forty milliseconds suffice for a working timer; a virtual CPU that
    // the host keeps waiting may see its first ticks later (up to a second).
    for (int i = 0; i < 1000 && (i < 40 || !time_after(jiffies, t1 + 4)); i++)
        mdelay(1);
    local_irq_restore(flags);
    return time_after(jiffies, t1 + 4) ? 1 : 0;
}

// Edge, active high, unmasked, to the driver's default CPUs.
static void setup_timer_IRQ0_pin(unsigned int ioapic_idx, unsigned int pin, int vector)
{
    struct IO_APIC_route_entry entry;
    unsigned int dest;
    memset(&entry, 0, sizeof(entry));
    entry.dest_mode = apic->irq_dest_mode;
    entry.mask = 0;
    if (apic->cpu_mask_to_apicid_and(apic->target_cpus(), apic->target_cpus(), &dest))
        dest = BAD_APICID;
    entry.dest = dest;
    entry.delivery_mode = apic->irq_delivery_mode;
    entry.polarity = IOAPIC_POL_HIGH;
    entry.trigger = IOAPIC_EDGE;
    entry.vector = vector;
    irq_set_chip_and_handler_name(0, &ioapic_chip, handle_edge_irq, "edge");
    ioapic_write_entry(ioapic_idx, pin, entry);
}

// The ExtINT path of some chipsets only starts passing interrupts after
// one has gone through it: route the RTC's periodic interrupt through it
// for a moment.
static void unlock_ExtINT_logic(void)
{
    int pin = find_isa_irq_pin(8, mp_INT);
    int apic_idx = find_isa_irq_apic(8, mp_INT);
    if (pin == -1 || apic_idx == -1) {
        WARN_ONCE(1, "no RTC source to unlock the ExtINT logic\n");
        return;
    }

    struct IO_APIC_route_entry entry0 = ioapic_read_entry(apic_idx, pin);
    clear_IO_APIC_pin(apic_idx, pin);

    struct IO_APIC_route_entry entry1;
    memset(&entry1, 0, sizeof(entry1));
    entry1.dest_mode = IO_APIC_DEST_PHYSICAL;
    entry1.mask = 0;
    entry1.dest = hard_smp_processor_id();
    entry1.delivery_mode = IO_APIC_DELIVERY_EXTINT;
    entry1.polarity = entry0.polarity;
    entry1.trigger = IOAPIC_EDGE;
    entry1.vector = 0;
    ioapic_write_entry(apic_idx, pin, entry1);

    u8 save_control = CMOS_READ(RTC_REG_B);
    u8 save_freq_select = CMOS_READ(RTC_REG_A);
    CMOS_WRITE((save_freq_select & ~0x0F) | 0x6, RTC_REG_A);    // 1024 Hz
    CMOS_WRITE(save_control | 0x40, RTC_REG_B);                // periodic on

    int i = 100;
    while (i-- > 0) {
        mdelay(10);
        if ((CMOS_READ(0x0C) & 0x40) == 0x40)      // register C: periodic flag
            i -= 10;
    }

    CMOS_WRITE(save_control, RTC_REG_B);
    CMOS_WRITE(save_freq_select, RTC_REG_A);
    clear_IO_APIC_pin(apic_idx, pin);
    ioapic_write_entry(apic_idx, pin, entry0);
}

// Makes IRQ 0 tick through the first of four routes that works: the
// IO-APIC pin the tables name, the 8259 through its ExtINT pin, the local
// APIC's LINT0 as a virtual wire, or LINT0 in ExtINT mode. Start-up, and
// the IO-APIC tests with tables of their own; may sleep (allocation).
void check_timer(void)
{
    struct irq_cfg *cfg = irq_cfg_of(0);
    int node = 0;
    int no_pin1 = 0;
    unsigned long flags;

    local_irq_save(flags);

    legacy_pic->mask(0);
    assign_irq_vector(0, cfg, apic->target_cpus());

    // The local APIC's LINT0 stays out of the way while the pins are tried.
    apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_EXTINT);
    legacy_pic->init(1);

    int pin1 = find_isa_irq_pin(0, mp_INT);
    int apic1 = find_isa_irq_apic(0, mp_INT);
    int pin2 = ioapic_i8259.pin;
    int apic2 = ioapic_i8259.apic;

    apic_printk(APIC_QUIET, KERN_INFO "..TIMER: vector=0x%02X apic1=%d pin1=%d apic2=%d pin2=%d\n",
                cfg->vector, apic1, pin1, apic2, pin2);

    // A pin without its IO-APIC is as good as none.
    if (apic1 == -1)
        pin1 = -1;
    if (apic2 == -1)
        pin2 = -1;
    if (pin1 == -1) {
        pin1 = pin2;
        apic1 = apic2;
        no_pin1 = 1;
    } else if (pin2 == -1) {
        pin2 = pin1;
        apic2 = apic1;
    }

    if (pin1 != -1) {
        if (no_pin1) {
            add_pin_to_irq_node(cfg, node, apic1, pin1);
            setup_timer_IRQ0_pin(apic1, pin1, cfg->vector);
        } else {
            // Set up in setup_IO_APIC_irqs; a level pin was left masked.
            int idx = find_irq_entry(apic1, pin1, mp_INT);
            if (idx != -1 && irq_trigger(idx))
                unmask_ioapic(cfg);
        }
        if (timer_irq_works()) {
            if (disable_timer_pin_1 > 0)
                clear_IO_APIC_pin(0, pin1);
            goto out;
        }
        clear_IO_APIC_pin(apic1, pin1);
        if (!no_pin1)
            apic_printk(APIC_QUIET, KERN_ERR "..MP-BIOS bug: 8254 timer not connected to IO-APIC\n");

        apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer (IRQ0) through the 8259A ...\n");
        apic_printk(APIC_QUIET, KERN_INFO "..... (found apic %d pin %d) ...\n", apic2, pin2);
        replace_pin_at_irq_node(cfg, node, apic1, pin1, apic2, pin2);
        setup_timer_IRQ0_pin(apic2, pin2, cfg->vector);
        legacy_pic->unmask(0);
        if (timer_irq_works()) {
            apic_printk(APIC_QUIET, KERN_INFO "....... works.\n");
            timer_through_8259 = 1;
            goto out;
        }
        legacy_pic->mask(0);
        clear_IO_APIC_pin(apic2, pin2);
        apic_printk(APIC_QUIET, KERN_INFO "....... failed.\n");
    }

    apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer as Virtual Wire IRQ...\n");
    irq_clear_status_flags(0, IRQ_LEVEL);
    irq_set_chip_and_handler_name(0, &lapic_chip, handle_edge_irq, "edge");
    apic_write(APIC_LVT0, APIC_DM_FIXED | cfg->vector);
    legacy_pic->unmask(0);
    if (timer_irq_works()) {
        apic_printk(APIC_QUIET, KERN_INFO "..... works.\n");
        goto out;
    }
    legacy_pic->mask(0);
    apic_write(APIC_LVT0, APIC_LVT_MASKED | APIC_DM_FIXED | cfg->vector);
    apic_printk(APIC_QUIET, KERN_INFO "..... failed.\n");

    apic_printk(APIC_QUIET, KERN_INFO "...trying to set up timer as ExtINT IRQ...\n");
    legacy_pic->init(0);
    legacy_pic->make_irq(0);
    apic_write(APIC_LVT0, APIC_DM_EXTINT);
    unlock_ExtINT_logic();
    if (timer_irq_works()) {
        apic_printk(APIC_QUIET, KERN_INFO "..... works.\n");
        goto out;
    }
    apic_printk(APIC_QUIET, KERN_INFO "..... failed :(.\n");
    panic("IO-APIC + timer doesn't work!  Boot with apic=debug and send a report.  Then try "
          "booting with the 'noapic' option.\n");
out:
    local_irq_restore(flags);
}

} // extern "C"

// ---- Start-up ----

extern "C" {

int arch_probe_nr_irqs(void)
{
    if (nr_irqs > (int)(NR_VECTORS * nr_cpu_ids))
        nr_irqs = NR_VECTORS * nr_cpu_ids;
    int nr = nr_irqs_gsi * 17 + 8 * nr_cpu_ids;
    if (nr < nr_irqs)
        nr_irqs = nr;
    return NR_LEGACY_IRQS;
}

int arch_early_irq_init(void)
{
    if (!legacy_pic->nr_legacy_irqs)
        io_apic_irqs = ~0UL;

    int i;
    for_each_ioapic(i) {
        ioapics[i].saved_registers = static_cast<struct IO_APIC_route_entry *>(
            kcalloc(ioapics[i].nr_registers, sizeof(struct IO_APIC_route_entry), GFP_KERNEL));
        if (!ioapics[i].saved_registers)
            pr_err("IOAPIC %d: suspend/resume impossible!\n", i);
    }

    irq_reserve_irqs(0, legacy_pic->nr_legacy_irqs);
    for (unsigned int irq = 0; irq < ARRAY_SIZE(irq_cfgx); irq++) {
        struct irq_cfg *cfg = &irq_cfgx[irq];
        irq_set_chip_data(irq, cfg);
        cpumask_clear(cfg->domain);
        cpumask_clear(cfg->old_domain);
        // The PIC's vectors, on every CPU.
        if (irq < (unsigned int)legacy_pic->nr_legacy_irqs) {
            cfg->vector = IRQ0_VECTOR + irq;
            cpumask_setall(cfg->domain);
        }
    }
    return 0;
}

void native_io_apic_init_mappings(void)
{
    int i;
    struct resource *res = nullptr;
    char *names = nullptr;

    if (nr_ioapics) {
        // One block for the records and their "IOAPIC %u" names.
        constexpr unsigned NAME_LEN = 11;
        unsigned long size = nr_ioapics * (sizeof(struct resource) + NAME_LEN);
        void *mem = __alloc_bootmem_nopanic(size, alignof(struct resource), 0);
        if (mem) {
            memset(mem, 0, size);
            res = static_cast<struct resource *>(mem);
            names = reinterpret_cast<char *>(res + nr_ioapics);
            for_each_ioapic(i) {
                res[i].flags = IORESOURCE_MEM | IORESOURCE_BUSY;
                snprintf(names + i * NAME_LEN, NAME_LEN, "IOAPIC %u", i);
                res[i].name = names + i * NAME_LEN;
            }
            ioapic_resources = res;
        }
    }

    for_each_ioapic(i) {
        unsigned long ioapic_phys = 0;
        if (smp_found_config) {
            ioapic_phys = mpc_ioapic_addr(i);
            if (!ioapic_phys) {
                pr_err("WARNING: bogus zero IO-APIC address found in MPTABLE, disabling IO/APIC support!\n");
                smp_found_config = 0;
                skip_ioapic_setup = 1;
            }
        }
        if (!ioapic_phys) {
            // Reads of a zeroed page stand in for an IO-APIC that is not used.
            void *page = __alloc_bootmem(PAGE_SIZE, PAGE_SIZE, 0);
            memset(page, 0, PAGE_SIZE);
            ioapic_phys = __pa(page);
        }
        set_fixmap_nocache((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + i), ioapic_phys);
        apic_printk(APIC_VERBOSE, KERN_INFO "mapped IOAPIC to %08lx (%08lx)\n",
                    __fix_to_virt(FIX_IO_APIC_BASE_0 + i) + (ioapic_phys & ~PAGE_MASK), ioapic_phys);
        if (res) {
            res[i].start = ioapic_phys;
            res[i].end = ioapic_phys + IO_APIC_WINDOW_SIZE - 1;
        }
    }

    if (nr_irqs_gsi < (int)gsi_top + NR_LEGACY_IRQS)
        nr_irqs_gsi = gsi_top + NR_LEGACY_IRQS;
    apic_printk(APIC_DEBUG, KERN_DEBUG "nr_irqs_gsi: %d\n", nr_irqs_gsi);
}

void ioapic_insert_resources(void)
{
    if (!ioapic_resources) {
        if (nr_ioapics > 0)
            pr_err("IO APIC resources couldn't be allocated.\n");
        return;
    }
    int i;
    for_each_ioapic(i)
        insert_resource(&iomem_resource, &ioapic_resources[i]);
}

// Finds where the 8259's output enters an IO-APIC, then clears every pin.
void enable_IO_APIC(void)
{
    if (!legacy_pic->nr_legacy_irqs)
        return;

    int apic, pin;
    for_each_ioapic_pin(apic, pin) {
        struct IO_APIC_route_entry entry = ioapic_read_entry(apic, pin);
        if (!entry.mask && entry.delivery_mode == IO_APIC_DELIVERY_EXTINT) {
            ioapic_i8259.apic = apic;
            ioapic_i8259.pin = pin;
            goto found_i8259;
        }
    }
found_i8259:
    {
        int i8259_pin = find_isa_irq_pin(0, mp_ExtINT);
        int i8259_apic = find_isa_irq_apic(0, mp_ExtINT);
        // A table pin on an IO-APIC that does not exist names nothing.
        if (i8259_apic < 0)
            i8259_pin = -1;
        if (ioapic_i8259.pin == -1 && i8259_pin >= 0) {
            pr_warn("ExtINT not setup in hardware but reported by MP table\n");
            ioapic_i8259.pin = i8259_pin;
            ioapic_i8259.apic = i8259_apic;
        }
        if (ioapic_i8259.pin >= 0 && i8259_pin >= 0 &&
            (ioapic_i8259.pin != i8259_pin || ioapic_i8259.apic != i8259_apic))
            pr_warn("ExtINT in hardware and MP table differ\n");
    }
    clear_IO_APIC();
}

static void setup_ioapic_ids_from_mpc_nocheck(void)
{
    physid_mask_t phys_id_present_map;
    union IO_APIC_reg_00 reg_00;
    physid_mask_t tmp;
    int ioapic_idx;

    apic->ioapic_phys_id_map(&phys_cpu_present_map, &phys_id_present_map);

    for_each_ioapic(ioapic_idx) {
        {
            raw_spin_guard_irqsave g(&ioapic_lock);
            reg_00.raw = io_apic_read(ioapic_idx, IO_APIC_REG_ID);
        }
        int old_id = mpc_ioapic_id(ioapic_idx);
        if (mpc_ioapic_id(ioapic_idx) >= (int)get_physical_broadcast()) {
            pr_err("BIOS bug, IO-APIC#%d ID is %d in the MPC table!...\n", ioapic_idx,
                   mpc_ioapic_id(ioapic_idx));
            pr_err("... fixing up to %d. (tell your hw vendor)\n", reg_00.bits.ID);
            ioapics[ioapic_idx].mp_config.apicid = reg_00.bits.ID;
        }
        if (apic->check_apicid_used(&phys_id_present_map, mpc_ioapic_id(ioapic_idx))) {
            pr_err("BIOS bug, IO-APIC#%d ID %d is already used!...\n", ioapic_idx,
                   mpc_ioapic_id(ioapic_idx));
            int i = first_free_apic_id(&phys_id_present_map);
            // No id left: keep this one rather than stop over the table.
            if (i < 0) {
                pr_err("Max APIC ID exceeded!\n");
                continue;
            }
            physid_set(i, phys_id_present_map);
            ioapics[ioapic_idx].mp_config.apicid = i;
            pr_err("... fixing up to %d. (tell your hw vendor)\n", i);
        } else {
            apic_printk(APIC_VERBOSE, KERN_INFO "Setting %d in the phys_id_present_map\n",
                        mpc_ioapic_id(ioapic_idx));
            apic->apicid_to_cpu_present(mpc_ioapic_id(ioapic_idx), &tmp);
            physids_or(phys_id_present_map, phys_id_present_map, tmp);
        }

        // The sources still name the table's id.
        if (old_id != mpc_ioapic_id(ioapic_idx))
            for (int i = 0; i < mp_irq_entries; i++)
                if (mp_irqs[i].dstapic == old_id)
                    mp_irqs[i].dstapic = mpc_ioapic_id(ioapic_idx);

        if (mpc_ioapic_id(ioapic_idx) == (int)reg_00.bits.ID)
            continue;
        apic_printk(APIC_VERBOSE, KERN_INFO "...changing IO-APIC physical APIC ID to %d ...",
                    mpc_ioapic_id(ioapic_idx));
        reg_00.bits.ID = mpc_ioapic_id(ioapic_idx);
        {
            raw_spin_guard_irqsave g(&ioapic_lock);
            io_apic_write(ioapic_idx, IO_APIC_REG_ID, reg_00.raw);
            reg_00.raw = io_apic_read(ioapic_idx, IO_APIC_REG_ID);
        }
        if ((int)reg_00.bits.ID != mpc_ioapic_id(ioapic_idx))
            pr_cont("could not set ID!\n");
        else
            apic_printk(APIC_VERBOSE, KERN_CONT " ok.\n");
    }
}

void setup_ioapic_ids_from_mpc(void)
{
    // ACPI systems give unique ids; xAPIC systems need none.
    if (acpi_ioapic || !ioapic_ids_share_apic_bus())
        return;
    setup_ioapic_ids_from_mpc_nocheck();
}

// Before the xAPIC the IO-APICs and CPUs arbitrate on a shared APIC bus;
// an INIT level de-assert to everybody reloads their arbitration ids.
void sync_Arb_IDs(void)
{
    if (APIC_XAPIC(apic_version[boot_cpu_physical_apicid & 0xff]))
        return;
    apic_wait_icr_idle();
    apic_write(APIC_ICR, APIC_DEST_ALLINC | APIC_INT_LEVELTRIG | APIC_DM_INIT);
}

void setup_IO_APIC(void)
{
    // Every legacy line but the cascade, or everything without a PIC.
    io_apic_irqs = legacy_pic->nr_legacy_irqs ? (0xFFFFUL & ~(1UL << 2)) : ~0UL;
    apic_printk(APIC_VERBOSE, KERN_INFO "ENABLING IO-APIC IRQs\n");
    x86_init.mpparse.setup_ioapic_ids();
    sync_Arb_IDs();
    setup_IO_APIC_irqs();
    init_IO_APIC_traps();
    if (legacy_pic->nr_legacy_irqs)
        check_timer();
}

// Spreads the start-up interrupts once all CPUs are up.
void setup_ioapic_dest(void)
{
    if (skip_ioapic_setup == 1)
        return;
    int ioapic, pin;
    for_each_ioapic_pin(ioapic, pin) {
        int irq_entry = find_irq_entry(ioapic, pin, mp_INT);
        if (irq_entry == -1)
            continue;
        int irq = pin_2_irq(irq_entry, ioapic, pin);
        if (ioapic > 0 && irq > 16)
            continue;
        struct irq_data *idata = irq_get_irq_data(irq);
        if (!idata)
            continue;
        const struct cpumask *mask;
        if (irqd_is_per_cpu(idata) || !irqd_can_balance(idata) || irqd_affinity_was_set(idata))
            mask = idata->affinity;
        else
            mask = apic->target_cpus();
        x86_io_apic_ops.set_affinity(idata, mask, false);
    }
}

} // extern "C"

// ---- Run time ----

extern "C" {

// The index of the IO-APIC a source names: 0 for "all" and for the first
// IO-APIC's id, nr_ioapics for an id that matches none.
static int source_ioapic_idx(int i)
{
    if (!nr_ioapics)
        return 0;
    if (mp_irqs[i].dstapic == MP_APIC_ALL)
        return 0;
    int apic;
    for_each_ioapic(apic)
        if (mpc_ioapic_id(apic) == mp_irqs[i].dstapic)
            return apic;
    return nr_ioapics;
}

int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin, struct io_apic_irq_attr *irq_attr)
{
    int best_guess = -1;

    apic_printk(APIC_DEBUG, KERN_DEBUG "querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus, slot, pin);
    if (bus < 0 || bus >= MAX_MP_BUSSES || test_bit(bus, mp_bus_not_pci)) {
        apic_printk(APIC_VERBOSE, KERN_INFO "PCI BIOS passed nonexistent PCI bus %d!\n", bus);
        return -1;
    }
    for (int i = 0; i < mp_irq_entries; i++) {
        int lbus = mp_irqs[i].srcbus;
        int ioapic_idx = source_ioapic_idx(i);
        if (lbus != bus || mp_irqs[i].irqtype != mp_INT || ((mp_irqs[i].srcbusirq >> 2) & 0x1f) != slot)
            continue;
        // A source whose IO-APIC does not exist routes nowhere.
        if (ioapic_idx >= nr_ioapics)
            continue;
        int irq = pin_2_irq(i, ioapic_idx, mp_irqs[i].dstirq);
        if (ioapic_idx == 0 && !IO_APIC_IRQ(irq))
            continue;
        if (pin == (mp_irqs[i].srcbusirq & 3)) {
            set_io_apic_irq_attr(irq_attr, ioapic_idx, mp_irqs[i].dstirq, irq_trigger(i),
                                 irq_polarity(i));
            return irq;
        }
        // Another pin of the same slot: the best there is so far.
        if (best_guess < 0) {
            set_io_apic_irq_attr(irq_attr, ioapic_idx, mp_irqs[i].dstirq, irq_trigger(i),
                                 irq_polarity(i));
            best_guess = irq;
        }
    }
    return best_guess;
}
EXPORT_SYMBOL(IO_APIC_get_PCI_irq_vector);

int io_apic_set_pci_routing(struct device *dev, int irq, struct io_apic_irq_attr *irq_attr)
{
    (void)dev;
    if (irq < 0)
        return -EINVAL;
    if (!IO_APIC_IRQ(irq)) {
        apic_printk(APIC_QUIET, KERN_ERR "IOAPIC[%d]: Invalid reference to IRQ 0\n", irq_attr->ioapic);
        return -EINVAL;
    }
    // One memory node: the device's node is node 0.
    return io_apic_setup_irq_pin_once(irq, 0, irq_attr);
}

int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity)
{
    if (skip_ioapic_setup)
        return -1;
    int ioapic = mp_find_ioapic(gsi);
    if (ioapic < 0)
        return -1;
    int pin = mp_find_ioapic_pin(ioapic, gsi);
    if (pin < 0)
        return -1;
    int idx = find_irq_entry(ioapic, pin, mp_INT);
    if (idx < 0)
        return -1;
    *trigger = irq_trigger(idx);
    *polarity = irq_polarity(idx);
    return 0;
}

void setup_IO_APIC_irq_extra(u32 gsi)
{
    int ioapic_idx = mp_find_ioapic(gsi);
    if (ioapic_idx < 0)
        return;
    int pin = mp_find_ioapic_pin(ioapic_idx, gsi);
    if (pin < 0)
        return;
    int idx = find_irq_entry(ioapic_idx, pin, mp_INT);
    if (idx == -1)
        return;
    int irq = pin_2_irq(idx, ioapic_idx, pin);
    // Set up at start-up already.
    if (ioapic_idx == 0 || irq < NR_LEGACY_IRQS)
        return;
    struct io_apic_irq_attr attr;
    set_io_apic_irq_attr(&attr, ioapic_idx, pin, irq_trigger(idx), irq_polarity(idx));
    io_apic_setup_irq_pin_once(irq, 0, &attr);
}

// Leaves legacy interrupts flowing in virtual-wire mode for whatever runs
// next (firmware, another kernel).
void native_disable_io_apic(void)
{
    if (ioapic_i8259.pin != -1) {
        struct IO_APIC_route_entry entry;
        memset(&entry, 0, sizeof(entry));
        entry.mask = 0;
        entry.trigger = IOAPIC_EDGE;
        entry.polarity = IOAPIC_POL_HIGH;
        entry.dest_mode = IO_APIC_DEST_PHYSICAL;
        entry.delivery_mode = IO_APIC_DELIVERY_EXTINT;
        entry.vector = 0;
        entry.dest = read_apic_id();
        ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, entry);
    }
    if ((cpu_has(&boot_cpu_data, X86_FEATURE_APIC) || smp_found_config) && !disable_apic)
        disconnect_bsp_APIC(ioapic_i8259.pin != -1);
}

void disable_IO_APIC(void)
{
    clear_IO_APIC();
    if (!legacy_pic->nr_legacy_irqs)
        return;
    x86_io_apic_ops.disable();
}

// ---- Options ----

static int __init notimercheck(char *)
{
    no_timer_check = 1;
    return 1;
}
__setup("no_timer_check", notimercheck);

static int __init disable_timer_pin_setup(char *)
{
    disable_timer_pin_1 = 1;
    return 0;
}
early_param("disable_timer_pin_1", disable_timer_pin_setup);

static int __init ioapic_pirq_setup(char *str)
{
    int ints[9];
    get_options(str, ARRAY_SIZE(ints), ints);
    int max = ints[0] < 8 ? ints[0] : 8;
    apic_printk(APIC_VERBOSE, KERN_INFO "PIRQ redirection, working around broken MP-BIOS.\n");
    for (int i = 0; i < max; i++) {
        apic_printk(APIC_VERBOSE, KERN_INFO "... PIRQ%d -> IRQ %d\n", i, ints[i + 1]);
        // A negative number would name no interrupt: leave the pin alone.
        pirq_entries[7 - i] = ints[i + 1] < 0 ? -1 : ints[i + 1];
    }
    return 1;
}
__setup("pirq=", ioapic_pirq_setup);

static int __init setup_show_lapic(char *arg)
{
    if (!arg)
        return 0;
    if (!strcmp(arg, "all")) {
        show_lapic = 32;
    } else {
        int num = -1;
        get_option(&arg, &num);
        if (num >= 0)
            show_lapic = num;
    }
    return 1;
}
__setup("show_lapic=", setup_show_lapic);

static int __init io_apic_bug_finalize(void)
{
    if (sis_apic_bug == -1)
        sis_apic_bug = 0;
    return 0;
}
late_initcall(io_apic_bug_finalize);

} // extern "C"

// ---- The debug dump ("apic=verbose" or "apic=debug") ----

namespace {

void print_PIC()
{
    if (!legacy_pic->nr_legacy_irqs)
        return;
    unsigned int imr, irr, isr, elcr;
    {
        raw_spin_guard_irqsave g(&i8259A_lock);
        imr = inb(PIC_SLAVE_IMR) << 8 | inb(PIC_MASTER_IMR);
        // The controllers are left reading their request registers.
        outb(0x0a, PIC_SLAVE_CMD);
        outb(0x0a, PIC_MASTER_CMD);
        irr = inb(PIC_SLAVE_CMD) << 8 | inb(PIC_MASTER_CMD);
        outb(0x0b, PIC_SLAVE_CMD);
        outb(0x0b, PIC_MASTER_CMD);
        isr = inb(PIC_SLAVE_CMD) << 8 | inb(PIC_MASTER_CMD);
        outb(0x0a, PIC_SLAVE_CMD);
        outb(0x0a, PIC_MASTER_CMD);
        elcr = inb(0x4d1) << 8 | inb(0x4d0);
    }
    printk(KERN_DEBUG "\nprinting PIC contents\n");
    printk(KERN_DEBUG "... PIC  IMR: %04x\n", imr);
    printk(KERN_DEBUG "... PIC  IRR: %04x\n", irr);
    printk(KERN_DEBUG "... PIC  ISR: %04x\n", isr);
    printk(KERN_DEBUG "... PIC ELCR: %04x\n", elcr);
}

// Runs on the CPU whose APIC it prints.
void print_local_APIC(unsigned int cpu)
{
    u32 id = apic_read(APIC_ID);
    u32 ver = apic_read(APIC_LVR);
    int maxlvt = lapic_get_maxlvt();

    printk(KERN_DEBUG "printing local APIC contents on CPU#%d/%d:\n", cpu, hard_smp_processor_id());
    printk(KERN_DEBUG "... APIC ID:      %08x (%01x)\n", id, read_apic_id());
    printk(KERN_DEBUG "... APIC VERSION: %08x\n", ver);
    static const struct {
        const char *name;
        u32 reg;
    } regs[] = {
        { "TASKPRI", APIC_TASKPRI }, { "PROCPRI", APIC_PROCPRI }, { "LDR", APIC_LDR },
        { "DFR", APIC_DFR },         { "SPIV", APIC_SPIV },       { "ESR", APIC_ESR },
        { "ICR", APIC_ICR },         { "ICR2", APIC_ICR2 },       { "LVTT", APIC_LVTT },
        { "LVT0", APIC_LVT0 },       { "LVT1", APIC_LVT1 },       { "LVTERR", APIC_LVTERR },
        { "TMICT", APIC_TMICT },     { "TMCCT", APIC_TMCCT },     { "TDCR", APIC_TDCR },
    };
    for (const auto &r : regs)
        printk(KERN_DEBUG "... APIC %-8s %08x\n", r.name, apic_read(r.reg));
    if (maxlvt > 3)
        printk(KERN_DEBUG "... APIC LVTPC    %08x\n", apic_read(APIC_LVTPC));
    for (int i = 0; i < APIC_ISR_NR; i++)
        printk(KERN_DEBUG "... APIC ISR/TMR/IRR %d: %08x %08x %08x\n", i,
               apic_read(APIC_ISR + i * 0x10), apic_read(APIC_TMR + i * 0x10),
               apic_read(APIC_IRR + i * 0x10));
    // Extended LVT entries exist only where the version register announces
    // the extended space; its feature register counts them.
    constexpr u32 LVR_EXTENDED = 1u << 31, EXT_FEATURES = 0x400;
    if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && APIC_INTEGRATED(GET_APIC_VERSION(ver)) &&
        (ver & LVR_EXTENDED)) {
        u32 feat = apic_read(EXT_FEATURES);
        unsigned int n = (feat >> 16) & 0xff;
        for (unsigned int i = 0; i < n && i < APIC_EILVT_NR_MAX; i++)
            printk(KERN_DEBUG "... APIC EILVT%d: %08x\n", i, apic_read(APIC_EILVTn(i)));
    }
    pr_cont("\n");
}

// Cross-call: each CPU prints its own registers.
static void print_local_APIC_on_cpu(void *dummy)
{
    (void)dummy;
    print_local_APIC((unsigned int)smp_processor_id());
}

void print_local_APICs(int maxcpu)
{
    int i = 0;
    unsigned int cpu;
    preempt_disable();
    for_each_online_cpu(cpu) {
        if (i++ >= maxcpu)
            break;
        smp_call_function_single((int)cpu, print_local_APIC_on_cpu, nullptr, 1);
    }
    preempt_enable();
}

void print_IO_APIC(int idx)
{
    ioapic_id_regs r = read_id_regs(idx);
    union IO_APIC_reg_00 reg_00 = r.reg_00;
    union IO_APIC_reg_01 reg_01 = r.reg_01;
    union IO_APIC_reg_02 reg_02 = r.reg_02;
    union IO_APIC_reg_03 reg_03 = r.reg_03;
    printk(KERN_DEBUG "IO-APIC %d (id %d) at %#x:\n", idx, mpc_ioapic_id(idx), mpc_ioapic_addr(idx));
    printk(KERN_DEBUG "  register 0: %08x  id %d\n", reg_00.raw, reg_00.bits.ID);
    printk(KERN_DEBUG "  register 1: %08x  version %#x, highest entry %d\n", reg_01.raw,
           reg_01.bits.version, reg_01.bits.entries);
    printk(KERN_DEBUG "  register 2: %08x  arbitration id %d\n", reg_02.raw, reg_02.bits.arbitration);
    printk(KERN_DEBUG "  register 3: %08x  boot delivery %s\n", reg_03.raw,
           reg_03.bits.boot_DT ? "serial bus" : "front-side bus");
    x86_io_apic_ops.print_entries(idx, reg_01.bits.entries);
}

void print_IO_APICs()
{
    int idx;
    printk(KERN_DEBUG "number of MP IRQ sources: %d.\n", mp_irq_entries);
    for_each_ioapic(idx)
        printk(KERN_DEBUG "number of IO-APIC #%d registers: %d.\n", mpc_ioapic_id(idx),
               ioapics[idx].nr_registers);
    printk(KERN_INFO "testing the IO APIC.......................\n");
    for_each_ioapic(idx)
        print_IO_APIC(idx);

    printk(KERN_DEBUG "IRQ to pin mappings:\n");
    unsigned int irq;
    for_each_active_irq(irq) {
        if (irq_get_chip(irq) != &ioapic_chip)
            continue;
        struct irq_cfg *cfg = irq_cfg_of(irq);
        if (!cfg || !cfg->irq_2_pin)
            continue;
        printk(KERN_DEBUG "IRQ%d ", irq);
        for (struct irq_pin_list *entry = cfg->irq_2_pin; entry; entry = entry->next)
            pr_cont("-> %d:%d", entry->apic, entry->pin);
        pr_cont("\n");
    }
    printk(KERN_INFO ".................................... done.\n");
}

} // namespace

extern "C" {

void native_io_apic_print_entries(unsigned int apic, unsigned int nr_entries)
{
    printk(KERN_DEBUG " NR Dst Mask Trig IRR Pol Stat Dmod Deli Vect:\n");
    for (unsigned int i = 0; i <= nr_entries && i < (unsigned int)ioapics[apic].nr_registers; i++) {
        struct IO_APIC_route_entry e = ioapic_read_entry(apic, i);
        printk(KERN_DEBUG " %02x %03X %4d %4d %3d %3d %4d %4d %4d   %02X\n", i, e.dest, e.mask,
               e.trigger, e.irr, e.polarity, e.delivery_status, e.dest_mode, e.delivery_mode,
               e.vector);
    }
}

// Only an interrupt-remapping unit hands out entries of this format, and the
// system drives none; the table reads the same entry words as the native one.
void intel_ir_io_apic_print_entries(unsigned int apic, unsigned int nr_entries)
{
    printk(KERN_DEBUG " NR Indx Fmt Mask Trig IRR Pol Stat Indx2 Zero Vect:\n");
    for (unsigned int i = 0; i <= nr_entries && i < (unsigned int)ioapics[apic].nr_registers; i++) {
        struct IO_APIC_route_entry e = ioapic_read_entry(apic, i);
        u64 w;
        static_assert(sizeof(e) == sizeof(w), "an entry is two register words");
        memcpy(&w, &e, sizeof(w));
        printk(KERN_DEBUG " %02x %04X %3d %4d %4d %3d %3d %4d %5d %4d   %02X\n", i,
               (unsigned int)(w >> 49) & 0x7fff, (unsigned int)(w >> 48) & 1, (unsigned int)(w >> 16) & 1,
               (unsigned int)(w >> 15) & 1, (unsigned int)(w >> 14) & 1, (unsigned int)(w >> 13) & 1,
               (unsigned int)(w >> 12) & 1, (unsigned int)(w >> 11) & 1, (unsigned int)(w >> 8) & 7,
               (unsigned int)w & 0xff);
    }
}

static int __init print_ICs(void)
{
    if (apic_verbosity == APIC_QUIET)
        return 0;
    print_PIC();
    if (!disable_apic && cpu_has(&boot_cpu_data, X86_FEATURE_APIC))
        print_local_APICs(show_lapic);
    if (nr_ioapics)
        print_IO_APICs();
    return 0;
}
late_initcall(print_ICs);

} // extern "C"
