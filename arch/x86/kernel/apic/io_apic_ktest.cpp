// The IO-APIC of the booted machine and the routing tables around it. The
// cases that need other sources or IO-APICs save the tables, put their own
// in, and restore them: nothing programs pins from the tables at run time
// while a case runs.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <tovra/irq.h>
#include <tovra/irqdesc.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/ioport.h>
#include <x86/io_apic.h>
#include "io_apic_ktest.h"
#include <x86/apic.h>
#include <x86/hw_irq.h>
#include <x86/hardirq.h>
#include <tovra/interrupt.h>
#include <x86/fixmap.h>
#include <x86/page.h>
#include <x86/irqflags.h>
#include <x86/i8259.h>
#include <tovra/jiffies.h>
#include <tovra/delay.h>
#include "../../../../kernel/printk/internal.h"

extern "C" {
extern struct irq_chip ioapic_chip;
extern raw_spinlock_t ioapic_lock;
}

namespace {

bool ioapic_routing()
{
    return nr_ioapics && !skip_ioapic_setup;
}

// Whether a record stored since (seq, idx) contains text.
bool logged_since(u64 seq, u32 idx, const char *text)
{
    for (; seq < log_next_seq; seq++) {
        const struct printk_log *msg = log_from_idx(idx);
        char line[200];
        size_t len = msg->text_len < sizeof(line) - 1 ? msg->text_len : sizeof(line) - 1;
        memcpy(line, log_text(msg), len);
        line[len] = '\0';
        if (strstr(line, text))
            return true;
        idx = log_next(idx);
    }
    return false;
}

struct log_mark {
    u64 seq = log_next_seq;
    u32 idx = log_next_idx;
    bool has(const char *text) const { return logged_since(seq, idx, text); }
};

u32 rte_low(int apic, int pin)
{
    raw_spin_guard_irqsave g(&ioapic_lock);
    return native_io_apic_read(apic, IO_APIC_REDIR_LO(pin));
}

u32 rte_high(int apic, int pin)
{
    raw_spin_guard_irqsave g(&ioapic_lock);
    return native_io_apic_read(apic, IO_APIC_REDIR_HI(pin));
}

// Equal but for what the IO-APIC itself keeps changing.
bool same_entry(struct IO_APIC_route_entry a, struct IO_APIC_route_entry b)
{
    a.irr = b.irr;
    a.delivery_status = b.delivery_status;
    return !memcmp(&a, &b, sizeof(a));
}

bool irq_has_pin(struct irq_cfg *cfg, int apic, int pin)
{
    for (struct irq_pin_list *p = cfg->irq_2_pin; p; p = p->next)
        if (p->apic == apic && p->pin == pin)
            return true;
    return false;
}

// The ISA source of a legacy line, or null.
const struct mpc_intsrc *isa_source(int irq)
{
    for (int i = 0; i < mp_irq_entries; i++)
        if (mp_irqs[i].irqtype == mp_INT && test_bit(mp_irqs[i].srcbus, mp_bus_not_pci) &&
            mp_irqs[i].srcbusirq == irq)
            return &mp_irqs[i];
    return nullptr;
}

// Replaces the interrupt sources, bus kinds and command-line redirections
// for a case and puts the booted ones back afterwards.
struct saved_tables {
    // Off the stack, and one set at a time: cases run one after another.
    static struct mpc_intsrc irqs[MAX_IRQ_SOURCES];
    static bool taken;
    int entries;
    unsigned long not_pci[BITS_TO_LONGS(MAX_MP_BUSSES)];
    int pirq[8];
    int nr;
    u32 top;

    saved_tables()
    {
        if (taken)
            panic("ktest: interrupt-source tables saved twice");
        taken = true;
        memcpy(irqs, mp_irqs, sizeof(irqs));
        entries = mp_irq_entries;
        memcpy(not_pci, mp_bus_not_pci, sizeof(not_pci));
        memcpy(pirq, pirq_entries, sizeof(pirq));
        nr = nr_ioapics;
        top = gsi_top;
        mp_irq_entries = 0;
    }
    ~saved_tables()
    {
        memcpy(mp_irqs, irqs, sizeof(irqs));
        mp_irq_entries = entries;
        memcpy(mp_bus_not_pci, not_pci, sizeof(not_pci));
        memcpy(pirq_entries, pirq, sizeof(pirq));
        for (int i = nr; i < nr_ioapics; i++) {
            clear_fixmap((enum fixed_addresses)(FIX_IO_APIC_BASE_0 + i));
            memset(&ioapics[i], 0, sizeof(ioapics[i]));
        }
        nr_ioapics = nr;
        gsi_top = top;
        taken = false;
    }
    saved_tables(const saved_tables &) = delete;
};
struct mpc_intsrc saved_tables::irqs[MAX_IRQ_SOURCES];
bool saved_tables::taken;

// Stands in for a register window: RAM answers every index with the word at
// the data offset.
struct fake_window {
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    ~fake_window() { free_page(page); }
    void data(u32 v) { *reinterpret_cast<volatile u32 *>(page + IO_APIC_DATA) = v; }
    void fill(u8 b) { memset(reinterpret_cast<void *>(page), b, PAGE_SIZE); }
    u32 phys() const { return __pa(page); }
    fake_window() = default;
    fake_window(const fake_window &) = delete;
};

struct mpc_intsrc source(int bus, int busirq, int apicid, int pin, int flags = 0, int type = mp_INT)
{
    struct mpc_intsrc m = {};
    m.type = MP_INTSRC;
    m.irqtype = type;
    m.irqflag = flags;
    m.srcbus = bus;
    m.srcbusirq = busirq;
    m.dstapic = apicid;
    m.dstirq = pin;
    return m;
}

// PCI INTx of device slot, pin 0 = INTA.
int pci_busirq(int slot, int pin)
{
    return slot << 2 | pin;
}

} // namespace

// The tables of the booted machine route the ISA lines to the first
// IO-APIC with vectors the allocator handed out, and the timer ticks on
// its pin directly.
namespace {

// Whether start-up's timer check settled on the direct IO-APIC route. It
// judges each route from 40 ms of real time, which a stalled host can
// starve: a later route is then right, and cases about the first one stand
// aside.
bool timer_took_the_first_route()
{
    return irq_get_chip(0) == &ioapic_chip && !timer_through_8259;
}

} // namespace

KTEST(ioapic, booted_machine_routes_the_legacy_lines)
{
    if (!ioapic_routing()) {
        // "noapic": the PIC keeps every line.
        KEXPECT_EQ(io_apic_irqs, 0ul);
        struct irq_chip *chip = irq_get_chip(0);
        KASSERT(chip);
        KEXPECT(!strcmp(chip->name, "XT-PIC"), "IRQ 0 on %s", chip->name);
        return;
    }
    KEXPECT_EQ(nr_ioapics, 1);
    KEXPECT_EQ(mpc_ioapic_addr(0), 0xfec00000u);
    KEXPECT_EQ(ioapics[0].nr_registers, 24);
    KEXPECT_EQ(mp_ioapic_gsi_routing(0)->gsi_base, 0u);
    KEXPECT_EQ(mp_ioapic_gsi_routing(0)->gsi_end, 23u);
    KEXPECT_EQ(gsi_top, 24u);
    KEXPECT_EQ(io_apic_irqs, 0xFFFBul);
    KEXPECT(!IO_APIC_IRQ(2));

    int routed = 0;
    for (int irq = 0; irq < NR_LEGACY_IRQS; irq++) {
        const struct mpc_intsrc *m = isa_source(irq);
        if (!m || irq == 2 || (irq == 0 && !timer_took_the_first_route()))
            continue;
        auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(irq));
        KASSERT(cfg, "irq %d", irq);
        KEXPECT(irq_get_chip(irq) == &ioapic_chip, "irq %d on %s", irq, irq_get_chip(irq)->name);
        KEXPECT(irq_has_pin(cfg, 0, m->dstirq), "irq %d pin %d", irq, m->dstirq);
        u32 lo = rte_low(0, m->dstirq);
        KEXPECT_EQ(lo & 0xff, (u32)cfg->vector, "irq %d", irq);
        KEXPECT_EQ(lo & (7u << 8), apic->irq_delivery_mode << 8, "irq %d", irq);
        // ISA lines default to edge and active high; the flags may say
        // level (3 << 2) and active low (3).
        bool level = ((m->irqflag >> 2) & 3) == 3, low = (m->irqflag & 3) == 3;
        KEXPECT_EQ(!!(lo & (1u << 15)), level, "irq %d flags %#x", irq, m->irqflag);
        KEXPECT_EQ(!!(lo & (1u << 13)), low, "irq %d flags %#x", irq, m->irqflag);
        struct irq_desc *desc = irq_to_desc(irq);
        KASSERT(desc);
        KEXPECT(desc->handle_irq == (level ? handle_fasteoi_irq : handle_edge_irq), "irq %d", irq);
        KEXPECT_EQ(irqd_is_level_type(&desc->irq_data), level, "irq %d", irq);
        // A level pin stays masked until its line is started.
        if (level && !desc->action)
            KEXPECT(lo & IO_APIC_REDIR_MASKED, "irq %d", irq);
        routed++;
    }
    KEXPECT(routed >= 11, "%d lines routed", routed);

    // The window is claimed in the I/O memory tree.
    const struct resource *res = nullptr;
    for (const struct resource *r = iomem_resource.child; r; r = r->sibling)
        if (r->start == 0xfec00000)
            res = r;
    KASSERT(res, "no IO-APIC window in the I/O memory tree");
    KEXPECT(!strcmp(res->name, "IOAPIC 0"), "%s", res->name);
    KEXPECT_EQ(res->end, (resource_size_t)0xfec003ff);
    KEXPECT(res->flags & IORESOURCE_BUSY);

    // The timer went the first way: pin 2 unmasked, the local APIC's LINT0
    // and the PIC out of it.
    if (!timer_took_the_first_route())
        return;
    auto *cfg0 = static_cast<struct irq_cfg *>(irq_get_chip_data(0));
    KEXPECT(irq_has_pin(cfg0, 0, 2));
    KEXPECT_EQ(rte_low(0, 2) & IO_APIC_REDIR_MASKED, 0u);
    KEXPECT(apic_read(APIC_LVT0) & APIC_LVT_MASKED);
}

// Registration reads the window: one that answers all ones, a zero address
// and a full table are refused and do not count; a good one gets its pins
// and GSI range.
KTEST(ioapic, registration_checks_the_window)
{
    saved_tables saved;
    fake_window all_ones, good, huge;
    KASSERT(all_ones.page && good.page && huge.page);
    all_ones.fill(0xff);
    good.data(0x00170011);  // version 0x11, 24 entries
    huge.data(0x00ff0020);  // 256 entries: more than the index can reach

    struct {
        const char *what;
        u32 address;
        int fake_nr;        // nr_ioapics during the call, -1: as it is
        int pins;           // 0: refused
        const char *message;
    } cases[] = {
        { "all ones", all_ones.phys(), -1, 0, "registers return all ones, skipping!" },
        { "zero address", 0, -1, 0, "WARNING: Bogus (zero) I/O APIC address found in table, skipping!" },
        { "table full", good.phys(), MAX_IO_APICS, 0,
          "WARNING: Max # of I/O APICs (64) exceeded (found 64), skipping" },
        { "good", good.phys(), -1, 24, "version 17, address 0x" },
        { "256 pins", huge.phys(), -1, 120, "version 32, address 0x" },
    };
    for (const auto &c : cases) {
        int before = nr_ioapics;
        u32 top = gsi_top;
        log_mark mark;
        if (c.fake_nr >= 0)
            nr_ioapics = c.fake_nr;
        mp_register_ioapic(9, c.address, 100);
        if (c.fake_nr >= 0)
            nr_ioapics = before;
        KEXPECT(mark.has(c.message), "%s: no '%s'", c.what, c.message);
        if (!c.pins) {
            KEXPECT_EQ(nr_ioapics, before, "%s", c.what);
            KEXPECT_EQ(gsi_top, top, "%s", c.what);
            continue;
        }
        KASSERT(nr_ioapics == before + 1, "%s", c.what);
        KEXPECT_EQ(ioapics[before].nr_registers, c.pins, "%s", c.what);
        KEXPECT_EQ(mp_ioapic_gsi_routing(before)->gsi_base, 100u, "%s", c.what);
        KEXPECT_EQ(mp_ioapic_gsi_routing(before)->gsi_end, 100u + c.pins - 1, "%s", c.what);
        KEXPECT_EQ(mpc_ioapic_addr(before), c.address, "%s", c.what);
        KEXPECT(gsi_top >= 100u + c.pins, "%s: gsi_top %u", c.what, gsi_top);
    }
}

// GSIs find their IO-APIC and pin; one outside every range is reported,
// and without IO-APICs nothing is said.
KTEST(ioapic, gsi_lookup)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 2);
    saved_tables saved;
    fake_window second;
    KASSERT(second.page);
    second.data(0x00070020);    // 8 entries
    int idx = nr_ioapics;
    mp_register_ioapic(9, second.phys(), 40);
    KASSERT(nr_ioapics == idx + 1);

    struct {
        u32 gsi;
        int ioapic, pin;
    } cases[] = {
        { 40, idx, 0 }, { 47, idx, 7 }, { 48, -1, -1 }, { 30, -1, -1 },
    };
    for (const auto &c : cases) {
        log_mark mark;
        KEXPECT_EQ(mp_find_ioapic(c.gsi), c.ioapic, "gsi %u", c.gsi);
        if (c.ioapic < 0) {
            KEXPECT(mark.has("ERROR: Unable to locate IOAPIC for GSI"), "gsi %u", c.gsi);
            continue;
        }
        KEXPECT_EQ(mp_find_ioapic_pin(c.ioapic, c.gsi), c.pin, "gsi %u", c.gsi);
    }
    // A GSI beyond the IO-APIC and an IO-APIC that does not exist warn.
    KEXPECT_EQ(mp_find_ioapic_pin(idx, 48), -1);
    KEXPECT_EQ(mp_find_ioapic_pin(-1, 40), -1);

    int nr = nr_ioapics;
    nr_ioapics = 0;
    log_mark quiet;
    KEXPECT_EQ(mp_find_ioapic(40), -1);
    nr_ioapics = nr;
    KEXPECT(!quiet.has("Unable to locate"));
}

// PCI interrupt queries through the sources: the exact pin wins, another
// pin of the slot is the fall-back, low GSIs move above gsi_top, command-
// line redirections apply to pins 16-23, and flags decide trigger and
// polarity.
KTEST(ioapic, pci_queries_through_the_sources)
{
    if (!ioapic_routing())
        return;
    saved_tables saved;
    fake_window second;
    KASSERT(second.page);
    second.data(0x00170011);
    int id0 = mpc_ioapic_id(0);
    mp_register_ioapic(id0 + 1, second.phys(), 24);
    KASSERT(nr_ioapics == saved.nr + 1);
    int id1 = mpc_ioapic_id(nr_ioapics - 1);
    int idx1 = nr_ioapics - 1;
    u32 top = gsi_top;

    constexpr int PCI = 3, ISA = 4;
    clear_bit(PCI, mp_bus_not_pci);
    set_bit(ISA, mp_bus_not_pci);
    pirq_entries[7] = 10;   // pin 23
    pirq_entries[6] = 11;   // pin 22
    pirq_entries[5] = 0;    // pin 21: explicitly none

    struct mpc_intsrc table[] = {
        source(PCI, pci_busirq(1, 0), id0, 5, 0xf),         // slot 1 INTA, level low
        source(PCI, pci_busirq(2, 1), id1, 5, 0x5),         // slot 2 INTB, edge high
        source(PCI, pci_busirq(3, 0), id0, 23),             // slot 3: bus defaults
        source(PCI, pci_busirq(4, 0), id0, 22),
        source(PCI, pci_busirq(5, 0), id0, 21),
        source(PCI, pci_busirq(6, 0), id0, 17, 0x2),        // polarity 2: broken
        source(PCI, pci_busirq(7, 0), 0x42, 9),             // names no IO-APIC
        source(PCI, pci_busirq(8, 0), MP_APIC_ALL, 19),
        source(ISA, 4, id0, 4),
    };
    for (auto &m : table)
        mp_save_irq(&m);

    struct {
        int bus, slot, pin;
        int irq;
        struct io_apic_irq_attr attr;
        const char *message;
    } cases[] = {
        { PCI, 1, 0, (int)top + 5, { 0, 5, 1, 1 }, nullptr },      // GSI 5 moves up
        { PCI, 1, 2, (int)top + 5, { 0, 5, 1, 1 }, nullptr },      // INTC: INTA's line
        { PCI, 2, 1, 29, { idx1, 5, 0, 0 }, nullptr },             // GSI 24 + 5
        { PCI, 3, 0, 10, { 0, 23, 1, 1 }, "using PIRQ7 -> IRQ 10" },
        { PCI, 4, 0, 11, { 0, 22, 1, 1 }, "using PIRQ6 -> IRQ 11" },
        { PCI, 5, 0, 21, { 0, 21, 1, 1 }, "disabling PIRQ5" },
        { PCI, 6, 0, 17, { 0, 17, 1, 1 }, "broken BIOS!!" },
        { PCI, 7, 0, -1, {}, nullptr },
        { PCI, 8, 0, 19, { 0, 19, 1, 1 }, nullptr },
        { PCI, 9, 0, -1, {}, nullptr },
        { ISA, 1, 0, -1, {}, "PCI BIOS passed nonexistent PCI bus 4!" },
    };
    int saved_verbosity = apic_verbosity;
    apic_verbosity = APIC_DEBUG;
    for (const auto &c : cases) {
        struct io_apic_irq_attr attr = { -9, -9, -9, -9 };
        log_mark mark;
        int irq = IO_APIC_get_PCI_irq_vector(c.bus, c.slot, c.pin, &attr);
        KEXPECT_EQ(irq, c.irq, "bus %d slot %d pin %d", c.bus, c.slot, c.pin);
        if (c.message)
            KEXPECT(mark.has(c.message), "slot %d: no '%s'", c.slot, c.message);
        if (c.irq < 0)
            continue;
        KEXPECT(attr.ioapic == c.attr.ioapic && attr.ioapic_pin == c.attr.ioapic_pin &&
                    attr.trigger == c.attr.trigger && attr.polarity == c.attr.polarity,
                "slot %d: attr %d/%d/%d/%d", c.slot, attr.ioapic, attr.ioapic_pin, attr.trigger,
                attr.polarity);
    }
    apic_verbosity = saved_verbosity;

    // The ACPI resource code reads the same flags.
    int trigger = -1, polarity = -1;
    KEXPECT_EQ(acpi_get_override_irq(5, &trigger, &polarity), 0);
    KEXPECT(trigger == 1 && polarity == 1, "%d %d", trigger, polarity);
    KEXPECT_EQ(acpi_get_override_irq(29, &trigger, &polarity), 0);
    KEXPECT(trigger == 0 && polarity == 0, "%d %d", trigger, polarity);
    KEXPECT_EQ(acpi_get_override_irq(6, &trigger, &polarity), -1);
}

void ioapic_ktest_give_back(int apic, int pin, unsigned int irq)
{
    auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(irq));
    clear_IO_APIC_pin((unsigned int)apic, (unsigned int)pin);
    clear_bit(pin, ioapics[apic].pin_programmed);
    if (!cfg)
        return;
    {
        raw_spin_guard_irqsave g(&vector_lock);
        __clear_irq_vector((int)irq, cfg);
    }
    while (struct irq_pin_list *p = cfg->irq_2_pin) {
        cfg->irq_2_pin = p->next;
        kfree(p);
    }
    irq_set_chip_data(irq, nullptr);
    free_irq_cfg(irq, cfg);
    irq_free_desc(irq);
}

// A pin is programmed once: the same trigger and polarity again succeed,
// a different polarity is refused. The pin stays masked (level) until its
// line is started, and its interrupt ends through the level acknowledgement.
KTEST(ioapic, pin_is_programmed_once)
{
    if (!ioapic_routing())
        return;
    constexpr int PIN = 23;
    const unsigned int irq = PIN;
    KASSERT(!test_bit(PIN, ioapics[0].pin_programmed));
    KASSERT(!irq_get_irq_data(irq) || !irq_get_chip_data(irq), "irq %u in use", irq);

    struct io_apic_irq_attr attr = { 0, PIN, IOAPIC_LEVEL, IOAPIC_POL_LOW };
    KEXPECT_EQ(io_apic_set_pci_routing(nullptr, irq, &attr), 0);
    KEXPECT(test_bit(PIN, ioapics[0].pin_programmed));
    auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(irq));
    KASSERT(cfg && cfg->vector);
    u32 lo = rte_low(0, PIN);
    KEXPECT_EQ(lo & 0xff, (u32)cfg->vector);
    KEXPECT(lo & IO_APIC_REDIR_MASKED);
    KEXPECT(lo & (1u << 15));   // level
    KEXPECT(lo & (1u << 13));   // active low
    KEXPECT(irq_get_chip(irq) == &ioapic_chip);
    KEXPECT(irq_get_irq_data(irq) && irqd_is_level_type(irq_get_irq_data(irq)));

    KEXPECT_EQ(io_apic_set_pci_routing(nullptr, irq, &attr), 0);
    struct io_apic_irq_attr high = attr;
    high.polarity = IOAPIC_POL_HIGH;
    KEXPECT_EQ(io_apic_set_pci_routing(nullptr, irq, &high), -EBUSY);
    struct io_apic_irq_attr edge = attr;
    edge.trigger = IOAPIC_EDGE;
    KEXPECT_EQ(io_apic_set_pci_routing(nullptr, irq, &edge), -EBUSY);
    // A legacy line the IO-APIC does not route is refused.
    KEXPECT_EQ(io_apic_set_pci_routing(nullptr, 2, &attr), -EINVAL);

    // Run by software, the level interrupt reaches its handler without the
    // local APIC's level mark for its vector: the end of the interrupt
    // counts it as mis-routed (and sends the IO-APIC its EOI).
    static int handled;
    handled = 0;
    auto handler = [](int, void *) -> irqreturn_t {
        handled++;
        return IRQ_HANDLED;
    };
    KASSERT(request_irq(irq, handler, IRQ_REQ_NO_THREAD, "ioapic-test", &handled) == 0);
    KEXPECT_EQ(rte_low(0, PIN) & IO_APIC_REDIR_MASKED, 0u);     // started
    int mis = atomic_read(&irq_mis_count);
    for (int i = 0; i < 3; i++) {
        unsigned long flags;
        local_irq_save(flags);
        generic_handle_irq(irq);
        local_irq_restore(flags);
    }
    KEXPECT_EQ(handled, 3);
    KEXPECT_EQ(atomic_read(&irq_mis_count) - mis, 3);
    free_irq(irq, &handled);

    ioapic_ktest_give_back(0, PIN, irq);
}

// Clearing a pin leaves it masked with nothing else set; SMI pins belong to
// the firmware and are left alone.
KTEST(ioapic, clear_pin)
{
    if (!ioapic_routing())
        return;
    constexpr int PIN = 23;
    struct {
        struct IO_APIC_route_entry set;
        bool cleared;
    } cases[] = {
        { { .vector = 0x99, .delivery_mode = 0, .mask = 1, .dest = 3 }, true },
        { { .vector = 0x45, .delivery_mode = 1, .trigger = 1, .mask = 1 }, true },
        { { .vector = 0x99, .delivery_mode = IO_APIC_DELIVERY_SMI, .mask = 1 }, false },
    };
    for (const auto &c : cases) {
        ioapic_write_entry(0, PIN, c.set);
        clear_IO_APIC_pin(0, PIN);
        if (c.cleared) {
            KEXPECT_EQ(rte_low(0, PIN), IO_APIC_REDIR_MASKED, "vector %#x", c.set.vector);
            KEXPECT_EQ(rte_high(0, PIN), 0u, "vector %#x", c.set.vector);
        } else {
            KEXPECT_EQ(rte_low(0, PIN) & 0x7ff, 0x299u);
        }
    }
    ioapic_write_entry(0, PIN, { .mask = 1 });
    clear_IO_APIC_pin(0, PIN);
}

// Suspend saves every entry, masking masks every live one, and restoring
// writes back exactly what was saved.
KTEST(ioapic, save_mask_restore)
{
    if (!ioapic_routing())
        return;
    KASSERT(ioapics[0].saved_registers);
    unsigned long flags;
    local_irq_save(flags);
    KEXPECT_EQ(save_ioapic_entries(), 0);
    struct IO_APIC_route_entry before[24];
    for (int pin = 0; pin < 24; pin++)
        before[pin] = ioapic_read_entry(0, pin);
    for (int pin = 0; pin < 24; pin++)
        KEXPECT(same_entry(before[pin], ioapics[0].saved_registers[pin]), "pin %d", pin);

    mask_ioapic_entries();
    int unmasked = 0;
    for (int pin = 0; pin < 24; pin++) {
        struct IO_APIC_route_entry e = ioapic_read_entry(0, pin);
        KEXPECT(e.mask, "pin %d", pin);
        unmasked += !before[pin].mask;
        // Only the mask bit changes.
        e.mask = before[pin].mask;
        KEXPECT(same_entry(e, before[pin]), "pin %d", pin);
    }
    KEXPECT(unmasked > 0);

    restore_ioapic_entries();
    for (int pin = 0; pin < 24; pin++) {
        KEXPECT(same_entry(ioapic_read_entry(0, pin), before[pin]), "pin %d", pin);
    }
    local_irq_restore(flags);
}

extern "C" void check_timer(void);

// With "no_timer_check" the timer check takes the tables' pin on trust,
// even one that nothing drives: no fall-back route is tried. (Whether a
// route ticks is judged from 40 ms of real time, which a loaded host can
// starve, so the fall-backs themselves are not run here.) The booted
// routing is put back afterwards and ticks again.
KTEST(ioapic, timer_check_trusts_the_first_route_with_no_timer_check)
{
    if (!ioapic_routing() || !legacy_pic->nr_legacy_irqs || !timer_took_the_first_route())
        return;
    auto *cfg = static_cast<struct irq_cfg *>(irq_get_chip_data(0));
    KASSERT(cfg && cfg->irq_2_pin);
    const int apic0 = cfg->irq_2_pin->apic, pin0 = cfg->irq_2_pin->pin;
    constexpr int DEAD_PIN = 23;    // nothing drives it
    KASSERT(pin0 != DEAD_PIN);
    const int saved_no_check = no_timer_check;

    {
        saved_tables tables;
        mp_irq_entries = tables.entries;
        const struct mpc_intsrc *timer = isa_source(0);
        KASSERT(timer);
        const_cast<struct mpc_intsrc *>(timer)->dstirq = DEAD_PIN;
        const struct ioapic_i8259_pin saved_i8259 = ioapic_i8259;
        ioapic_i8259 = { -1, -1 };
        const struct IO_APIC_route_entry saved_rte = ioapic_read_entry(apic0, pin0);
        const u32 saved_lvt0 = apic_read(APIC_LVT0);
        clear_IO_APIC_pin(apic0, pin0);

        log_mark mark;
        no_timer_check = 1;
        check_timer();
        no_timer_check = saved_no_check;

        KEXPECT(mark.has("..TIMER: vector=0x30 apic1=0 pin1=23 apic2=-1 pin2=-1"));
        KEXPECT(!mark.has("..MP-BIOS bug: 8254 timer not connected to IO-APIC"));
        KEXPECT(!mark.has("...trying to set up timer"));
        KEXPECT(irq_get_chip(0) == &ioapic_chip, "IRQ 0 on %s", irq_get_chip(0)->name);
        // LINT0 stays out of the way as the check left it.
        KEXPECT_EQ(apic_read(APIC_LVT0), (u32)(APIC_LVT_MASKED | APIC_DM_EXTINT));
        KEXPECT_EQ(timer_through_8259, 0);

        {
            unsigned long flags;
            local_irq_save(flags);
            legacy_pic->mask(0);
            apic_write(APIC_LVT0, saved_lvt0);
            clear_IO_APIC_pin(apic0, DEAD_PIN);
            for (struct irq_pin_list **p = &cfg->irq_2_pin; *p;) {
                if ((*p)->pin == DEAD_PIN) {
                    struct irq_pin_list *dead = *p;
                    *p = dead->next;
                    kfree(dead);
                } else {
                    p = &(*p)->next;
                }
            }
            irq_set_chip_and_handler_name(0, &ioapic_chip, handle_edge_irq, "edge");
            ioapic_write_entry(apic0, pin0, saved_rte);
            ioapic_i8259 = saved_i8259;
            local_irq_restore(flags);
        }
        // Five ticks, however long a loaded host takes to give them; the
        // bound (10 s) only guards against a route that stays dead.
        unsigned long t = jiffies;
        for (int i = 0; i < 10000 && !time_after(jiffies, t + 4); i++)
            mdelay(1);
        KEXPECT(time_after(jiffies, t + 4), "jiffies %lu -> %lu", t, jiffies);
    }
}
