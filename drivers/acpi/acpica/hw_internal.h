#pragma once
// Shared between the kit's hardware, event and sleep files.
#include <acpi/achware.h>
#include <tovra/spinlock.h>

extern "C" {
// Clears the status bits of every GPE register.
acpi_status acpi_hw_clear_gpe_status(void);
// Detection in the SCI path; each returns ACPI_INTERRUPT_HANDLED when it
// found an event.
u32 acpi_ev_fixed_event_detect(void);
u32 acpi_ev_gpe_detect(void);
// Sets the GPE blocks of the FADT up; called once by acpi_ev_initialize_events.
acpi_status acpi_ev_gpe_initialize(void);
// Matches the _Lxx/_Exx methods under \_GPE with the blocks' GPEs; again
// after each table loaded at run time.
acpi_status acpi_ev_update_gpes(void);
// Frees the blocks (a host test's namespace goes away with them).
void acpi_ev_delete_gpe_blocks(void);
// The global event handler, called for every dispatched event.
void acpi_ev_report_event(u32 event_type, u32 event_number);
}

namespace acpi_hw {
extern raw_spinlock_t hardware_lock;
extern struct acpi_generic_address xpm1a_status, xpm1a_enable, xpm1b_status, xpm1b_enable;
}  // namespace acpi_hw
