#pragma once
// The interrupt counters of /sys/firmware/acpi, set up with the SCI handler.
#include <acpi/achware.h>
#include <tovra/pause_point.h>

extern "C" {
extern struct kobj_attribute *counter_attrs;
extern u32 num_gpes;
void acpi_irq_stats_init(void);
void acpi_global_event_handler(u32 event_type, acpi_handle device, u32 event_number,
                               void *context);
}

// Tests only: an interrupt counter's write, between reading the event's
// status and acting on it (the counter's index).
extern pause_point_of<u32> counter_set_status_pause;
