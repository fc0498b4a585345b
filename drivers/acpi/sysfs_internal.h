#pragma once
// The interrupt counters of /sys/firmware/acpi, set up with the SCI handler.
#include <acpi/achware.h>

extern "C" {
void acpi_irq_stats_init(void);
void acpi_global_event_handler(u32 event_type, acpi_handle device, u32 event_number,
                               void *context);
}
