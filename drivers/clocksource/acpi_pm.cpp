// The ACPI power-management timer as a clock source: checked at start-up
// for monotonic counting and its rate against the PIT, then offered as
// "acpi_pm".
#include <tovra/clocksource.h>
#include <tovra/acpi_pmtmr.h>
#include <tovra/kstrtox.h>
#include <tovra/delay.h>
#include <tovra/spinlock.h>
#include <tovra/printk.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/export.h>
#include <x86/i8253.h>
#include <x86/io.h>
#include <x86/processor.h>
#include "acpi_pm.h"
#include <tovra/pci.h>
#include <tovra/kbench.h>

extern "C" {

int acpi_pm_good;

static inline u32 read_pmtmr(void)
{
    // The port is 32 bits wide but only 24 of them count.
    return inl((u16)pmtmr_ioport) & ACPI_PM_MASK;
}

u32 acpi_pm_read_verified(void)
{
    if (!pmtmr_ioport)
        return 0;
    // Some chipsets latch the counter badly: a reading can be off while
    // the counter's bits change. Three in counting order are trusted.
    u32 v1, v2, v3;
    do {
        v1 = read_pmtmr();
        v2 = read_pmtmr();
        v3 = read_pmtmr();
    } while (unlikely(acpi_pm::out_of_order(v1, v2, v3)));
    return v2;
}
EXPORT_SYMBOL_GPL(acpi_pm_read_verified);

static cycle_t acpi_pm_read(struct clocksource *cs)
{
    (void)cs;
    return (cycle_t)read_pmtmr();
}

static cycle_t acpi_pm_read_slow(struct clocksource *cs)
{
    (void)cs;
    return (cycle_t)acpi_pm_read_verified();
}

struct clocksource clocksource_acpi_pm = {
    .read = acpi_pm_read,
    .mask = (cycle_t)ACPI_PM_MASK,
    .name = "acpi_pm",
    .rating = 200,
    .flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

} // extern "C"

namespace acpi_pm {

void pci_quirk(u16 vendor, u16 device, u8 revision)
{
    chipset c = classify(vendor, device, revision);
    if (c == chipset::sound || acpi_pm_good)
        return;
    if (c == chipset::gray)
        pr_warn("* The chipset may have PM-Timer Bug. Due to workarounds for a bug,\n"
                "* this clock source is slow. If you are sure your timer does not have\n"
                "* this bug, please use \"acpi_pm_good\" to disable the workaround\n");
    else
        pr_warn("* Found PM-Timer Bug on the chipset. Due to workarounds for a bug,\n"
                "* this clock source is slow. Consider trying other clock sources\n");
    clocksource_acpi_pm.read = acpi_pm_read_slow;
    clocksource_acpi_pm.rating = 120;
}

} // namespace acpi_pm

extern "C" {

static void acpi_pm_check_blacklist(struct pci_dev *dev)
{
    acpi_pm::pci_quirk(dev->vendor, dev->device, dev->revision);
}

static void acpi_pm_check_graylist(struct pci_dev *dev)
{
    acpi_pm::pci_quirk(dev->vendor, dev->device, dev->revision);
}

DECLARE_PCI_FIXUP_EARLY(0x1166, 0x0009, acpi_pm_check_graylist);
DECLARE_PCI_FIXUP_EARLY(PCI_VENDOR_ID_INTEL, 0x24c0, acpi_pm_check_graylist);
DECLARE_PCI_FIXUP_EARLY(PCI_VENDOR_ID_INTEL, 0x7113, acpi_pm_check_blacklist);

} // extern "C"

namespace acpi_pm {

// Port 0x61: bit 0 gates PIT channel 2, bit 1 drives the speaker from it,
// bit 5 reads channel 2's output.
constexpr u16 PORT_B = 0x61;

// Counts PM-timer cycles over PIT_COUNT cycles of PIT channel 2; false if
// the CPU stopped at one of the window's ends.
static bool measure_rate_window(u32 *delta)
{
    auto pm = [] { return (u32)clocksource_acpi_pm.read(&clocksource_acpi_pm); };
    u32 start, started;
    {
        raw_spin_guard_irqsave g(&i8253_lock);
        outb((inb(PORT_B) & ~0x02) | 0x01, PORT_B);
        outb(0xb0, PIT_MODE);       // channel 2, low then high byte, mode 0
        outb(PIT_COUNT & 0xff, PIT_CH2);
        start = pm();
        outb(PIT_COUNT >> 8, PIT_CH2);      // the count starts here
        started = pm();
    }
    return rate_window(pm, [] { return (inb(PORT_B) & 0x20) != 0; }, start, started, delta);
}

// A window the CPU stopped in is measured again, a few times at most.
static u32 measure_rate(void)
{
    u64 t0 = kbench_rdtsc();
    u32 delta = 0;
    for (int i = 0; i < 5 && !measure_rate_window(&delta); i++)
        ;
    startup_wait_since(t0);
    return delta;
}

static int verify_pmtmr_rate(void)
{
    u32 delta = measure_rate();
    if (!rate_ok(delta)) {
        pr_info("PM-Timer running at invalid rate: %lu%% of normal - aborting.\n",
                (unsigned long)rate_percent(delta));
        return -1;
    }
    return 0;
}

static u32 read_for_check(void)
{
    return (u32)clocksource_acpi_pm.read(&clocksource_acpi_pm);
}

} // namespace acpi_pm

extern "C" {

static int __init init_acpi_pm_clocksource(void)
{
    using namespace acpi_pm;
    if (!pmtmr_ioport)
        return -ENODEV;

    // Ten passes, waiting a little longer before each, so that a counter
    // that only misbehaves at some phase is caught.
    for (unsigned int j = 0; j < 10; j++) {
        udelay(100 * j);
        u32 first = read_for_check(), last = first;
        switch (monotonic_pass(read_for_check, first, &last)) {
        case pass_result::advanced:
            break;
        case pass_result::inconsistent:
            pr_info("PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n",
                    (unsigned long long)first, (unsigned long long)last);
            pmtmr_ioport = 0;
            return -EINVAL;
        case pass_result::stuck:
            pr_info("PM-Timer failed consistency check  (%#llx) - aborting.\n",
                    (unsigned long long)first);
            pmtmr_ioport = 0;
            return -ENODEV;
        }
    }
    if (verify_pmtmr_rate() != 0) {
        pmtmr_ioport = 0;
        return -ENODEV;
    }
    return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}
fs_initcall(init_acpi_pm_clocksource);

// "pmtmr=": the timer's port in hexadecimal, over the firmware's.
static int __init parse_pmtmr(char *arg)
{
    u16 port;
    if (!arg || kstrtou16(arg, 16, &port) != 0)
        return 1;
    pr_info("PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, (u32)port);
    pmtmr_ioport = port;
    return 1;
}
__setup("pmtmr=", parse_pmtmr);

static int __init acpi_pm_good_setup(char *str)
{
    (void)str;
    acpi_pm_good = 1;
    return 1;
}
__setup("acpi_pm_good", acpi_pm_good_setup);

} // extern "C"
