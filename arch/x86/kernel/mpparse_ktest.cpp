// The multiprocessor table of the booted machine: the emulator's firmware
// puts the pointer in the BIOS ROM and lists one processor, one IO-APIC,
// a PCI and an ISA bus and the ISA interrupt lines.
#include <tovra/ktest.h>
#include <tovra/kernel.h>
#include <x86/mpspec.h>
#include <x86/apic.h>
#include <x86/io_apic.h>
#include <x86/acpi.h>
#include <x86/page.h>

KTEST(mpparse, pointer_found_in_bios_rom)
{
    KASSERT(smp_found_config);
    KASSERT(mpf_found);
    unsigned long pa = __pa(mpf_found);
    KEXPECT(pa >= 0xf0000 && pa < 0x100000, "pointer at %#lx", pa);
    KEXPECT_EQ(pa % 16, 0);
    KEXPECT_EQ(mpf_found->feature1, 0);
    KEXPECT_NE(mpf_found->physptr, 0);
}

KTEST(mpparse, table_records_processor_ioapic_and_sources)
{
    // The ACPI tables supersede it once they list the APICs.
    if (acpi_lapic && acpi_ioapic)
        return;
    KEXPECT_EQ(mp_lapic_addr, 0xfee00000ul);
    KEXPECT(num_processors >= 1);
    KEXPECT(physid_isset(0, phys_cpu_present_map));
    KEXPECT_EQ(boot_cpu_physical_apicid, 0u);
    KASSERT(nr_ioapics == 1);
    KEXPECT_EQ(mpc_ioapic_addr(0), 0xfec00000u);
    KEXPECT_EQ(mp_ioapic_gsi_routing(0)->gsi_base, 0u);
    int ioapic_id = mpc_ioapic_id(0);

    // Every ISA line but the cascade has a source; the timer is on pin 2.
    bool isa[16] = {};
    for (int i = 0; i < mp_irq_entries; i++) {
        const struct mpc_intsrc &m = mp_irqs[i];
        KEXPECT_EQ(m.dstapic, ioapic_id);
        if (m.irqtype != mp_INT || test_bit(m.srcbus, mp_bus_not_pci) == 0)
            continue;
        KASSERT(m.srcbusirq < 16);
        isa[m.srcbusirq] = true;
        if (m.srcbusirq == 0)
            KEXPECT_EQ(m.dstirq, 2);
        else
            KEXPECT_EQ(m.dstirq, m.srcbusirq);
    }
    static const int wired[] = { 0, 1, 4, 8, 12, 14 };
    for (int irq : wired)
        KEXPECT(isa[irq], "no source for ISA IRQ %d", irq);
    KEXPECT(!isa[2]);
}
