// The ACPI glue on QEMU's PC, whose MADT lists one local APIC, one IO-APIC
// at 0xfec00000 with GSIs 0-23, overrides of IRQ 0 to GSI 2 and of IRQs 5,
// 9, 10 and 11 to themselves (level, active high), and whose FADT names SCI
// 9. The suite runs in three machine shapes: the default (APIC mode from the
// MADT), "noapic" (the MADT for processors only) and "acpi=off".
#include <tovra/ktest.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/ioport.h>
#include <tovra/kernel.h>
#include <tovra/printk.h>
#include <tovra/string.h>
#include <tovra/clocksource.h>
#include <tovra/acpi_pmtmr.h>
#include <x86/apic.h>
#include <x86/io_apic.h>
#include <x86/mpspec.h>
#include <tovra/pci.h>
#include <acpi/acpi.h>
#include <x86/io.h>
#include <x86/hpet.h>
#include <x86/irqflags.h>
#include "boot_internal.h"
#include "../apic/io_apic_ktest.h"

namespace {

enum class shape : u8 { madt, noapic, acpi_off };

shape machine_shape()
{
    if (strstr(boot_command_line, "acpi=off"))
        return shape::acpi_off;
    if (strstr(boot_command_line, "noapic"))
        return shape::noapic;
    return shape::madt;
}

int count_lines(const char *text, const char *what)
{
    int n = 0;
    for (const char *p = strstr(text, what); p; p = strstr(p + 1, what))
        n++;
    return n;
}

// The interrupt-source records and the ISA map as start-up left them, put
// back when a case is done with its own.
struct glue_fixture {
    static inline struct mpc_intsrc saved_irqs[MAX_IRQ_SOURCES];
    int entries = mp_irq_entries;
    u32 isa[16];
    int sci_flags = acpi_sci_flags;
    u32 sci_gsi = acpi_sci_override_gsi;
    u16 fadt_sci = acpi_glue::fadt_sci;
    bool sci_routed = acpi_glue::sci_routed;
    u32 pmtmr = pmtmr_ioport;
    int skip_timer = acpi_skip_timer_override;
    int fix_pin2 = acpi_fix_pin2_polarity;
    unsigned int disabled = disabled_cpus;
    unsigned int processors = num_processors;

    glue_fixture()
    {
        memcpy(saved_irqs, mp_irqs, sizeof(mp_irqs));
        memcpy(isa, isa_irq_to_gsi, sizeof(isa));
    }
    ~glue_fixture()
    {
        memcpy(mp_irqs, saved_irqs, sizeof(mp_irqs));
        mp_irq_entries = entries;
        memcpy(isa_irq_to_gsi, isa, sizeof(isa));
        acpi_sci_flags = sci_flags;
        acpi_sci_override_gsi = sci_gsi;
        acpi_glue::fadt_sci = fadt_sci;
        acpi_glue::sci_routed = sci_routed;
        pmtmr_ioport = pmtmr;
        acpi_skip_timer_override = skip_timer;
        acpi_fix_pin2_polarity = fix_pin2;
        disabled_cpus = disabled;
        num_processors = processors;
    }
    // An identity ISA map and the records of start-up, as before a case.
    void reset()
    {
        memcpy(mp_irqs, saved_irqs, sizeof(mp_irqs));
        mp_irq_entries = entries;
        for (u32 i = 0; i < 16; i++)
            isa_irq_to_gsi[i] = i;
    }
    // No records at all: an identical record would not be saved twice.
    void empty()
    {
        reset();
        mp_irq_entries = 0;
    }
};

// The records for ISA interrupt `irq` (bus 0).
int isa_records(int irq, const struct mpc_intsrc **last)
{
    int n = 0;
    for (int i = 0; i < mp_irq_entries; i++) {
        if (mp_irqs[i].srcbus == 0 && mp_irqs[i].srcbusirq == irq) {
            *last = &mp_irqs[i];
            n++;
        }
    }
    return n;
}

// A console that shows warnings but not information while it is open.
struct quiet_console {
    int saved = console_loglevel;
    explicit quiet_console(int level) { console_loglevel = level; }
    ~quiet_console() { console_loglevel = saved; }
};

}  // namespace

// The FADT's PM-timer port, unless the clock source's start-up checks
// rejected the timer (a real-time rate check a busy host can stretch): then
// the port is cleared and the clock source never registered.
static void pm_timer_port_from_the_fadt(struct ktest *__kt)
{
    if (pmtmr_ioport == 0 && clocksource_acpi_pm.mult == 0)
        return;
    KEXPECT_EQ(pmtmr_ioport, 0x608u);
}

// What start-up made of the tables, for each machine shape.
KTEST(acpi_glue, start_up_follows_the_machine_shape)
{
    switch (machine_shape()) {
    case shape::madt:
        KEXPECT_EQ(acpi_lapic, 1);
        KEXPECT_EQ(acpi_ioapic, 1);
        KEXPECT_EQ((int)acpi_irq_model, (int)ACPI_IRQ_MODEL_IOAPIC);
        KEXPECT_EQ(smp_found_config, 1);
        KEXPECT_EQ(acpi_sci_override_gsi, 9u);
        KEXPECT(acpi_glue::sci_routed);
        KEXPECT_EQ(acpi_glue::fadt_sci, 9);
        pm_timer_port_from_the_fadt(__kt);
        KEXPECT_EQ(sbf_port, -1);
        KEXPECT_EQ(hpet_address, 0xfed00000ul);
        KASSERT(hpet_res);
        KEXPECT(hpet_res->parent, "the HPET's window is not in the resource tree");
        KEXPECT_EQ(strcmp(hpet_res->name, "HPET 0"), 0, "%s", hpet_res->name);
        KEXPECT_EQ(hpet_res->end - hpet_res->start, 1023ull);
        break;
    case shape::noapic:
        // The processors come from the MADT, the interrupts stay on the 8259.
        KEXPECT_EQ(acpi_lapic, 1);
        KEXPECT_EQ(acpi_ioapic, 0);
        KEXPECT_EQ((int)acpi_irq_model, (int)ACPI_IRQ_MODEL_PIC);
        KEXPECT(!acpi_glue::sci_routed);
        for (u32 i = 0; i < 16; i++)
            KEXPECT_EQ(isa_irq_to_gsi[i], i);
        KEXPECT_EQ(acpi_register_gsi(nullptr, 10, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW), 10);
        pm_timer_port_from_the_fadt(__kt);
        break;
    case shape::acpi_off:
        KEXPECT_EQ(acpi_lapic, 0);
        KEXPECT_EQ(acpi_ioapic, 0);
        KEXPECT_EQ((int)acpi_irq_model, (int)ACPI_IRQ_MODEL_PIC);
        KEXPECT_EQ(pmtmr_ioport, 0u);
        KEXPECT_EQ(hpet_address, 0ul);
        KEXPECT(!hpet_res);
        break;
    }
}

// Each ISA interrupt but 2 has exactly one route; IRQ 0 enters at pin 2 and
// the level lines keep their flags, the rest conform to the bus.
KTEST(acpi_glue, isa_interrupts_route_as_the_madt_says)
{
    if (machine_shape() != shape::madt)
        return;
    static const struct {
        int irq, pin;
        u16 flags;
    } routes[] = {
        { 0, 2, 0 },  { 1, 1, 0 },   { 3, 3, 0 },     { 4, 4, 0 },     { 5, 5, 0xd },
        { 6, 6, 0 },  { 7, 7, 0 },   { 8, 8, 0 },     { 9, 9, 0xd },   { 10, 10, 0xd },
        { 11, 11, 0xd }, { 12, 12, 0 }, { 13, 13, 0 }, { 14, 14, 0 },  { 15, 15, 0 },
    };
    for (const auto &r : routes) {
        const struct mpc_intsrc *m = nullptr;
        KASSERT(isa_records(r.irq, &m) == 1, "IRQ %d", r.irq);
        KEXPECT_EQ(m->dstirq, r.pin, "IRQ %d", r.irq);
        KEXPECT_EQ(m->irqflag, r.flags, "IRQ %d", r.irq);
        KEXPECT_EQ(m->irqtype, mp_INT, "IRQ %d", r.irq);
        KEXPECT_EQ(m->dstapic, mpc_ioapic_id(0), "IRQ %d", r.irq);
    }
    const struct mpc_intsrc *m = nullptr;
    KEXPECT_EQ(isa_records(2, &m), 0);
    KEXPECT(test_bit(0, mp_bus_not_pci));

    u32 gsi = 99;
    KEXPECT_EQ(acpi_isa_irq_to_gsi(0, &gsi), 0);
    KEXPECT_EQ(gsi, 2u);
    KEXPECT_EQ(acpi_isa_irq_to_gsi(9, &gsi), 0);
    KEXPECT_EQ(gsi, 9u);
    gsi = 99;
    KEXPECT_EQ(acpi_isa_irq_to_gsi(16, &gsi), -1);
    KEXPECT_EQ(gsi, 99u);
}

// A GSI is the number of the ISA interrupt routed to it (the first, if
// several are), else itself from 16 on; a low GSI no ISA interrupt uses
// moves above the IO-APIC inputs.
KTEST(acpi_glue, gsi_to_irq_mapping)
{
    glue_fixture fix;
    fix.reset();
    isa_irq_to_gsi[0] = 2;
    isa_irq_to_gsi[3] = 20;
    isa_irq_to_gsi[4] = 20;
    static const struct {
        u32 gsi;
        bool above_top;
        unsigned int irq;
    } cases[] = {
        { 2, false, 0 },  { 20, false, 3 }, { 1, false, 1 },  { 15, false, 15 },
        { 0, true, 0 },   { 3, true, 3 },   { 4, true, 4 },   { 16, false, 16 },
        { 23, false, 23 },
    };
    for (const auto &c : cases) {
        unsigned int irq = ~0u;
        KEXPECT_EQ(acpi_gsi_to_irq(c.gsi, &irq), 0);
        KEXPECT_EQ(irq, c.above_top ? gsi_top + c.irq : c.irq, "gsi %u", c.gsi);
    }
}

// An override saves one route and moves the ISA interrupt's GSI; the timer
// stays edge-triggered; a source past the ISA interrupts is routed but not
// mapped; a GSI no IO-APIC serves changes nothing.
KTEST(acpi_glue, legacy_overrides_save_routes)
{
    if (machine_shape() != shape::madt)
        return;
    glue_fixture fix;
    static const struct {
        u8 bus_irq, polarity, trigger;
        u32 gsi;
        bool saved;
        u16 flags;
    } cases[] = {
        { 0, 0, 3, 2, true, 1 << 2 },       // level IRQ 0 becomes edge
        { 0, 1, 1, 2, true, 0x5 },
        { 7, 3, 3, 7, true, 0xf },
        { 3, 1, 3, 20, true, 0xd },
        { 18, 0, 1, 18, true, 0x4 },
        { 4, 0, 0, 200, false, 0 },
    };
    for (const auto &c : cases) {
        fix.empty();
        int before = mp_irq_entries;
        ktest_console_capture cap;
        mp_override_legacy_irq(c.bus_irq, c.polarity, c.trigger, c.gsi);
        const char *text = cap.finish();
        if (!c.saved) {
            KEXPECT_EQ(mp_irq_entries, before, "IRQ %u", c.bus_irq);
            KEXPECT_EQ(isa_irq_to_gsi[c.bus_irq], (u32)c.bus_irq);
            continue;
        }
        KASSERT(mp_irq_entries == before + 1, "IRQ %u", c.bus_irq);
        const struct mpc_intsrc &m = mp_irqs[before];
        KEXPECT_EQ(m.type, MP_INTSRC);
        KEXPECT_EQ(m.srcbus, 0);
        KEXPECT_EQ(m.srcbusirq, c.bus_irq);
        KEXPECT_EQ(m.irqflag, c.flags, "IRQ %u", c.bus_irq);
        KEXPECT_EQ(m.dstirq, c.gsi, "IRQ %u", c.bus_irq);
        KEXPECT_EQ(m.dstapic, mpc_ioapic_id(0));
        if (c.bus_irq < 16) {
            KEXPECT_EQ(isa_irq_to_gsi[c.bus_irq], c.gsi);
        } else {
            for (u32 i = 0; i < 16; i++)
                KEXPECT_EQ(isa_irq_to_gsi[i], i);
            KEXPECT_EQ(count_lines(text, "ACPI: Override of IRQ 18 beyond the ISA interrupts"), 1,
                       "captured: %s", text);
        }
    }
}

// The SCI defaults to level and active low; "acpi_sci=" beats the table.
KTEST(acpi_glue, sci_setup_takes_the_command_line_over_the_table)
{
    if (machine_shape() != shape::madt)
        return;
    glue_fixture fix;
    static const struct {
        int sci_flags;
        u16 polarity, trigger;
        u16 flags;
    } cases[] = {
        { 0, 0, 0, 0xf },
        { 0, 1, 1, 0x5 },
        { 3 << 2, 1, 1, 0xd },          // "acpi_sci=level" over an edge override
        { 1, 3, 3, 0xd },               // "acpi_sci=high"
        { (1 << 2) | 3, 0, 0, 0x7 },    // "acpi_sci=edge" and "low"
    };
    for (const auto &c : cases) {
        fix.empty();
        acpi_sci_flags = c.sci_flags;
        acpi_sci_override_gsi = 0;
        int before = mp_irq_entries;
        acpi_sci_ioapic_setup(9, c.polarity, c.trigger, 9);
        KASSERT(mp_irq_entries == before + 1, "acpi_sci %#x", c.sci_flags);
        KEXPECT_EQ(mp_irqs[before].irqflag, c.flags, "acpi_sci %#x pol %u trig %u", c.sci_flags,
                   c.polarity, c.trigger);
        KEXPECT_EQ(mp_irqs[before].srcbusirq, 9);
        KEXPECT_EQ(acpi_sci_override_gsi, 9u);
    }
}

// The entry handler: bad lengths refused, the SCI's source goes to the SCI
// set-up, the IRQ 0 switches; its warnings show on a console that hides
// information, the entry itself does not.
KTEST(acpi_glue, interrupt_source_override_entries)
{
    if (machine_shape() != shape::madt)
        return;
    glue_fixture fix;
    struct {
        struct acpi_madt_interrupt_override e;
        u8 pad[6];
    } buf;
    static const struct {
        const char *what;
        u8 length;
        unsigned long room;     // bytes of the table from the entry on
        u8 source;
        u32 gsi;
        u16 inti_flags;
        int skip_timer, fix_pin2;
        int ret;
        bool saved;
        u16 flags;
        const char *warning;
    } cases[] = {
        { "short", 9, 16, 5, 5, 0xd, 0, 0, -EINVAL, false, 0, nullptr },
        { "past the end", 10, 8, 5, 5, 0xd, 0, 0, -EINVAL, false, 0, nullptr },
        { "level line", 10, 16, 6, 6, 0xd, 0, 0, 0, true, 0xd, nullptr },
        { "timer skipped", 10, 16, 0, 2, 0, 1, 0, 0, false, 0, "ACPI: BIOS IRQ0 override ignored.\n" },
        { "pin 2 made high", 10, 16, 0, 2, 0x3, 0, 1, 0, true, 0,
          "ACPI: BIOS IRQ0 pin2 override: forcing polarity to high active.\n" },
        { "pin 2 low kept without the quirk", 10, 16, 0, 2, 0x3, 0, 0, 0, true, 0x3, nullptr },
        { "timer on pin 0 keeps its polarity", 10, 16, 0, 0, 0x3, 0, 1, 0, true, 0x3, nullptr },
        { "SCI", 10, 16, 9, 9, 0x5, 0, 0, 0, true, 0x5, nullptr },
    };
    for (const auto &c : cases) {
        fix.empty();
        acpi_glue::fadt_sci = 9;
        acpi_sci_flags = 0;
        acpi_sci_override_gsi = 0;
        acpi_skip_timer_override = c.skip_timer;
        acpi_fix_pin2_polarity = c.fix_pin2;
        memset(&buf, 0, sizeof(buf));
        buf.e.header.type = ACPI_MADT_TYPE_INTERRUPT_OVERRIDE;
        buf.e.header.length = c.length;
        buf.e.source_irq = c.source;
        buf.e.global_irq = c.gsi;
        buf.e.inti_flags = c.inti_flags;
        int before = mp_irq_entries;
        const char *text;
        int ret;
        {
            quiet_console q(5);
            ktest_console_capture cap;
            ret = acpi_parse_int_src_ovr(&buf.e.header, (unsigned long)&buf + c.room);
            text = cap.finish();
        }
        KEXPECT_EQ(ret, c.ret, "%s", c.what);
        KEXPECT_EQ(count_lines(text, "INT_SRC_OVR"), 0, "%s: %s", c.what, text);
        if (c.warning)
            KEXPECT_EQ(count_lines(text, c.warning), 1, "%s: %s", c.what, text);
        else
            KEXPECT_EQ(text[0], '\0', "%s: %s", c.what, text);
        if (!c.saved) {
            KEXPECT_EQ(mp_irq_entries, before, "%s", c.what);
            continue;
        }
        KASSERT(mp_irq_entries == before + 1, "%s", c.what);
        KEXPECT_EQ(mp_irqs[before].irqflag, c.flags, "%s", c.what);
        KEXPECT_EQ(mp_irqs[before].dstirq, c.gsi, "%s", c.what);
        KEXPECT_EQ(acpi_sci_override_gsi, c.source == 9 ? 9u : 0u, "%s", c.what);
    }
}

// Identity routes for the ISA interrupts no override took, none for a pin
// an override already uses; the skipped ones are reported at debug level.
KTEST(acpi_glue, identity_routes_skip_what_overrides_took)
{
    if (machine_shape() != shape::madt)
        return;
    glue_fixture fix;
    fix.reset();
    mp_irq_entries = 0;
    mp_override_legacy_irq(0, 0, 0, 2);
    const char *text;
    {
        quiet_console q(7);
        ktest_console_capture cap;
        mp_config_acpi_legacy_irqs();
        text = cap.finish();
    }
    KEXPECT_EQ(count_lines(text, "used by override"), 0, "captured: %s", text);
    KEXPECT_EQ(mp_irq_entries, 15);
    for (int irq = 0; irq < 16; irq++) {
        const struct mpc_intsrc *m = nullptr;
        if (irq == 2) {
            KEXPECT_EQ(isa_records(irq, &m), 0);
            continue;
        }
        KASSERT(isa_records(irq, &m) == 1, "IRQ %d", irq);
        KEXPECT_EQ(m->dstirq, irq == 0 ? 2 : irq, "IRQ %d", irq);
        KEXPECT_EQ(m->irqflag, 0, "IRQ %d", irq);
    }

    // Walking again adds nothing: every interrupt is routed now.
    {
        quiet_console q(8);
        ktest_console_capture cap;
        mp_config_acpi_legacy_irqs();
        text = cap.finish();
    }
    KEXPECT_EQ(mp_irq_entries, 15);
    KEXPECT_EQ(count_lines(text, "used by override.\n"), 16, "captured: %s", text);
}

// Processor entries: a disabled one is only counted, one whose ID does not
// fit is skipped, x2APIC ones are reported and ignored, a short one refused.
KTEST(acpi_glue, processor_entries)
{
    glue_fixture fix;
    struct acpi_madt_local_apic lapic = { { ACPI_MADT_TYPE_LOCAL_APIC, 8 }, 7, 7, 0 };
    struct acpi_madt_local_sapic sapic = {};
    sapic.header = { ACPI_MADT_TYPE_LOCAL_SAPIC, sizeof(sapic) };
    sapic.id = 1;
    sapic.eid = 2;
    sapic.lapic_flags = ACPI_MADT_ENABLED;
    struct acpi_madt_local_x2apic x2 = {};
    x2.header = { ACPI_MADT_TYPE_LOCAL_X2APIC, sizeof(x2) };
    x2.local_apic_id = 0x100;
    x2.lapic_flags = ACPI_MADT_ENABLED;

    unsigned int cpus = num_processors, disabled = disabled_cpus;
    ktest_console_capture cap;
    KEXPECT_EQ(acpi_parse_lapic(&lapic.header, (unsigned long)(&lapic + 1)), 0);
    KEXPECT_EQ(disabled_cpus, disabled + 1);
    KEXPECT_EQ(acpi_parse_sapic(&sapic.header, (unsigned long)(&sapic + 1)), 0);
    KEXPECT_EQ(acpi_parse_x2apic(&x2.header, (unsigned long)(&x2 + 1)), 0);
    lapic.header.length = 7;
    lapic.lapic_flags = ACPI_MADT_ENABLED;
    KEXPECT_EQ(acpi_parse_lapic(&lapic.header, (unsigned long)(&lapic + 1)), -EINVAL);
    lapic.header.length = 8;
    KEXPECT_EQ(acpi_parse_lapic(&lapic.header, (unsigned long)&lapic + 6), -EINVAL);
    const char *text = cap.finish();
    KEXPECT_EQ(num_processors, cpus);
    KEXPECT_EQ(disabled_cpus, disabled + 1);
    KEXPECT_EQ(count_lines(text, "ACPI: skipped apicid that is too big\n"), 1, "%s", text);
    KEXPECT_EQ(count_lines(text, "ACPI: x2apic entry ignored\n"), 1, "%s", text);
}

// The PM timer's port: the 64-bit block from revision 3 on when it is an
// I/O block, none when it is another space, the 32-bit block otherwise.
KTEST(acpi_glue, fadt_gives_the_pm_timer_port)
{
    glue_fixture fix;
    static struct acpi_table_fadt fadt;
    static const struct {
        u8 revision;
        u32 length;
        u8 space;
        u64 x_address;
        u32 port;
    } cases[] = {
        { 1, 116, ACPI_ADR_SPACE_SYSTEM_IO, 0xb008, 0x608 },
        { 2, 244, ACPI_ADR_SPACE_SYSTEM_IO, 0xb008, 0x608 },
        { 3, 244, ACPI_ADR_SPACE_SYSTEM_IO, 0xb008, 0xb008 },
        { 3, 244, ACPI_ADR_SPACE_SYSTEM_IO, 0, 0x608 },
        { 3, 244, ACPI_ADR_SPACE_SYSTEM_MEMORY, 0xfed00000, 0 },
        { 4, 116, ACPI_ADR_SPACE_SYSTEM_IO, 0xb008, 0x608 },    // cut off
    };
    for (const auto &c : cases) {
        memset(&fadt, 0, sizeof(fadt));
        memcpy(fadt.header.signature, ACPI_SIG_FADT, 4);
        fadt.header.length = c.length;
        fadt.header.revision = c.revision;
        fadt.sci_interrupt = 11;
        fadt.pm_timer_block = 0x608;
        fadt.xpm_timer_block.space_id = c.space;
        fadt.xpm_timer_block.address = c.x_address;
        pmtmr_ioport = 0;
        acpi_glue::fadt_sci = 0;
        KEXPECT_EQ(acpi_parse_fadt(&fadt.header), 0);
        KEXPECT_EQ(pmtmr_ioport, c.port, "revision %u length %u space %u", c.revision, c.length,
                   c.space);
        KEXPECT_EQ(acpi_glue::fadt_sci, 11);
    }
}

// The FACS lock word: bit 1 owned, bit 0 pending; the other bits stay.
KTEST(acpi_glue, global_lock_word)
{
    static const struct {
        unsigned int old, after;
        int ret;
    } acquire[] = {
        { 0, 2, -1 }, { 1, 2, -1 }, { 2, 3, 0 }, { 3, 3, 0 }, { 0xf0, 0xf2, -1 }, { 0xf2, 0xf3, 0 },
    }, release[] = {
        { 2, 0, 0 }, { 3, 0, 1 }, { 1, 0, 1 }, { 0xf3, 0xf0, 1 }, { 0xf2, 0xf0, 0 },
    };
    for (const auto &c : acquire) {
        unsigned int word = c.old;
        KEXPECT_EQ(__acpi_acquire_global_lock(&word), c.ret, "acquire %#x", c.old);
        KEXPECT_EQ(word, c.after, "acquire %#x", c.old);
    }
    for (const auto &c : release) {
        unsigned int word = c.old;
        KEXPECT_EQ(__acpi_release_global_lock(&word), c.ret, "release %#x", c.old);
        KEXPECT_EQ(word, c.after, "release %#x", c.old);
    }
}

// Registering GSIs in the IO-APIC model: the SCI was routed at start-up and
// is left alone; a GSI no IO-APIC serves keeps its number; a free pin is
// programmed once, again with the same trigger and polarity, and refused
// with different ones.
KTEST(acpi_glue, register_gsi_programs_the_io_apic)
{
    if (machine_shape() != shape::madt)
        return;
    static const struct {
        u32 gsi;
        int trigger, polarity;
        int irq;
    } cases[] = {
        { 9, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH, 9 },
        { 200, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW, 200 },
        { 22, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW, 22 },
        { 22, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW, 22 },
        { 22, ACPI_EDGE_SENSITIVE, ACPI_ACTIVE_HIGH, INT_MIN },
    };
    ktest_console_capture cap;
    for (const auto &c : cases)
        KEXPECT_EQ(acpi_register_gsi(nullptr, c.gsi, c.trigger, c.polarity), c.irq,
                   "gsi %u trigger %d polarity %d", c.gsi, c.trigger, c.polarity);
    const char *text = cap.finish();
    KEXPECT_EQ(count_lines(text, "No IOAPIC for GSI 200\n"), 1, "captured: %s", text);
    // The pin took the first registration's trigger and polarity.
    struct IO_APIC_route_entry e = ioapic_read_entry(0, 22);
    KEXPECT_EQ(e.trigger, 1u);
    KEXPECT_EQ(e.polarity, 1u);
    // The SCI's pin kept what start-up gave it (level, active high).
    e = ioapic_read_entry(0, 9);
    KEXPECT_EQ(e.trigger, 1u);
    KEXPECT_EQ(e.polarity, 0u);
}

// The SCI's bit in the 8259's edge/level registers: with ACPI interrupt
// routing the other lines start from edge, without it they are kept; a
// change is reported, no change is not; a number past 15 is ignored.
KTEST(acpi_glue, sci_trigger_in_the_elcr)
{
    static const struct {
        int noirq;
        u16 start;
        unsigned int irq;
        u16 trigger;
        u16 after;
        bool reported;
    } cases[] = {
        { 1, 0x0e20, 9, 3, 0x0e20, false },
        { 1, 0x0c20, 9, 3, 0x0e20, true },
        { 1, 0x0e20, 9, 1, 0x0c20, true },
        { 0, 0x0e20, 9, 3, 0x0200, true },
        { 0, 0x0e20, 9, 1, 0x0000, true },
        { 0, 0x0200, 9, 3, 0x0200, false },
        { 1, 0x0e20, 16, 1, 0x0e20, false },
    };
    int noirq = acpi_noirq;
    unsigned long flags;
    // The 8259 may be delivering the lines whose trigger this rewrites.
    local_irq_save(flags);
    u16 saved = inb(0x4d0) | (inb(0x4d1) << 8);
    for (const auto &c : cases) {
        outb(c.start & 0xff, 0x4d0);
        outb(c.start >> 8, 0x4d1);
        acpi_noirq = c.noirq;
        ktest_console_capture cap;
        acpi_pic_sci_set_trigger(c.irq, c.trigger);
        const char *text = cap.finish();
        u16 now = inb(0x4d0) | (inb(0x4d1) << 8);
        KEXPECT_EQ(now, c.after, "noirq %d start %#x irq %u trigger %u", c.noirq, c.start, c.irq,
                   c.trigger);
        char line[64];
        snprintf(line, sizeof(line), "ACPI: setting ELCR to %04x (from %04x)\n", c.after, c.start);
        KEXPECT_EQ(count_lines(text, line), c.reported ? 1 : 0, "captured: %s", text);
    }
    outb(saved & 0xff, 0x4d0);
    outb(saved >> 8, 0x4d1);
    acpi_noirq = noirq;
    local_irq_restore(flags);
}

// With "update_mptable" a PCI function's IO-APIC route is saved for the
// rewritten MP table, its source naming bus, slot and pin; without it
// nothing is. The function is made up and its line an unused one (masked,
// not programmed, above the ISA range), put back as it was afterwards: a
// live line is never programmed again.
KTEST(acpi_glue, pci_routes_saved_for_the_rewritten_mp_table)
{
    if (machine_shape() != shape::madt || acpi_irq_model != ACPI_IRQ_MODEL_IOAPIC)
        return;
    int ioapic = -1, pin = -1;
    u32 gsi;
    for (gsi = 23; gsi >= 16; gsi--) {
        ioapic = mp_find_ioapic(gsi);
        pin = ioapic < 0 ? -1 : mp_find_ioapic_pin(ioapic, gsi);
        if (pin < 0 || test_bit(pin, ioapics[ioapic].pin_programmed) || gsi == acpi_sci_override_gsi)
            continue;
        if (ioapic_read_entry(ioapic, pin).mask)
            break;
    }
    KASSERT(gsi >= 16, "no unused IO-APIC pin");
    static struct pci_bus bus;
    static struct pci_dev pdev;
    memset(&pdev, 0, sizeof(pdev));
    bus.number = 3;
    pdev.bus = &bus;
    pdev.dev.bus = &pci_bus_type;
    pdev.devfn = PCI_DEVFN(5, 0);
    pdev.pin = 2;
    glue_fixture fix;
    int saved_flag = enable_update_mptable;
    for (int on = 0; on < 2; on++) {
        enable_update_mptable = on;
        int before = mp_irq_entries;
        KEXPECT_EQ(mp_register_gsi(&pdev.dev, gsi, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_HIGH), (int)gsi,
                   "on=%d", on);
        if (!on) {
            KEXPECT_EQ(mp_irq_entries, before, "saved without update_mptable");
            continue;
        }
        KEXPECT_EQ(mp_irq_entries, before + 1, "not saved with update_mptable");
        if (mp_irq_entries != before + 1)
            break;
        const struct mpc_intsrc &m = mp_irqs[before];
        KEXPECT_EQ(m.type, MP_INTSRC);
        KEXPECT_EQ(m.irqtype, mp_INT);
        KEXPECT_EQ(m.irqflag, 12 | 1);
        KEXPECT_EQ(m.srcbus, 3);
        KEXPECT_EQ(m.srcbusirq, (5 << 2) | 1);
        KEXPECT_EQ(m.dstapic, mpc_ioapic_id(ioapic));
        KEXPECT_EQ(m.dstirq, pin);
    }
    enable_update_mptable = saved_flag;
    ioapic_ktest_give_back(ioapic, pin, gsi);
}
