#pragma once
// The _OSI request list and the name override of the operating-system
// services, for their suites.
#include <acpi/acpiosxf.h>
#include <tovra/dmi.h>

#define OSI_STRING_LENGTH_MAX 64
#define OSI_STRING_ENTRIES_MAX 16

struct osi_setup_entry {
    char string[OSI_STRING_LENGTH_MAX];     // NUL-terminated; empty = free
    bool enable;
};

struct osi_tovra {
    unsigned int enable : 1;            // _OSI("Tovra") is answered true
    unsigned int dmi : 1;               // chosen by a DMI quirk
    unsigned int cmdline : 1;           // chosen by "acpi_osi="
    unsigned int default_disabling : 1; // every vendor string off at start
};

extern "C" {
// Atomic with interrupts off (the SCI path), else a normal allocation.
gfp_t acpi_os_gfp(void);
// Written by the boot options and DMI quirks before the interpreter runs,
// read once by acpi_os_initialize1.
extern struct osi_setup_entry osi_setup_entries[OSI_STRING_ENTRIES_MAX];
extern struct osi_tovra osi_tovra;
extern const struct dmi_system_id acpi_osi_dmi_table[];

void acpi_osi_setup(const char *str);
int osi_setup(char *str);
int acpi_os_name_setup(char *str);
// Hands the request list to the interpreter's interface list.
void acpi_osi_setup_late(void);
u32 acpi_osi_handler(const char *interface, u32 supported);
}
