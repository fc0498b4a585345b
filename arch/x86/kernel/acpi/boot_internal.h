#pragma once
// The ACPI glue's table handlers and state that its in-kernel tests drive
// directly; everyone else goes through <x86/acpi.h>.
#include <x86/acpi.h>

extern "C" {
int acpi_parse_lapic(struct acpi_subtable_header *header, const unsigned long end);
int acpi_parse_x2apic(struct acpi_subtable_header *header, const unsigned long end);
int acpi_parse_sapic(struct acpi_subtable_header *header, const unsigned long end);
int acpi_parse_int_src_ovr(struct acpi_subtable_header *header, const unsigned long end);
int acpi_parse_fadt(struct acpi_table_header *table);
void acpi_sci_ioapic_setup(u8 bus_irq, u16 polarity, u16 trigger, u32 gsi);
}

namespace acpi_glue {
// The SCI's interrupt as the FADT gives it; read before the MADT is walked.
extern u16 fadt_sci;
// Whether an interrupt source override (or the stand-in for a missing one)
// set the SCI up; mp_register_gsi then leaves its GSI alone.
extern bool sci_routed;
}  // namespace acpi_glue
