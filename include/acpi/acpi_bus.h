#pragma once
// Evaluation helpers of the ACPI bus core: integers, references, status,
// capability negotiation (_OSC), device-specific methods (_DSM), ejection
// and messages tagged with a namespace path.
#include <acpi/acpi.h>
#include <acpi/acpixf.h>

extern "C" {

#define ACPI_MAX_HANDLES 10
struct acpi_handle_list {
    u32 count;
    acpi_handle handles[ACPI_MAX_HANDLES];
};

struct acpi_osc_context {
    char *uuid_str;  // 36 characters
    int rev;
    struct acpi_buffer cap;  // capability words
    struct acpi_buffer ret;  // a copy of what _OSC returned; the caller frees it
};

#define OSC_QUERY_ENABLE 0x00000001
#define OSC_REQUEST_ERROR 0x00000002
#define OSC_INVALID_UUID_ERROR 0x00000004
#define OSC_INVALID_REVISION_ERROR 0x00000008
#define OSC_CAPABILITIES_MASK_ERROR 0x00000010

acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname,
                                  struct acpi_object_list *arguments, unsigned long long *data);
acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg);
bool acpi_has_method(acpi_handle handle, const char *name);
acpi_status acpi_evaluate_reference(acpi_handle handle, const char *pathname,
                                    struct acpi_object_list *arguments, struct acpi_handle_list *list);
acpi_status acpi_bus_get_status_handle(acpi_handle handle, unsigned long long *sta);
acpi_status acpi_str_to_uuid(const char *str, u8 *uuid);
acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context);
union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const u8 *uuid, int rev, int func,
                                     union acpi_object *argv4);
bool acpi_check_dsm(acpi_handle handle, const u8 *uuid, int rev, u64 funcs);
acpi_status acpi_evaluate_ej0(acpi_handle handle);
acpi_status acpi_evaluate_lck(acpi_handle handle, int lock);
acpi_status acpi_evaluate_hotplug_ost(acpi_handle handle, u32 source_event, u32 status_code,
                                      struct acpi_buffer *status_buf);
__attribute__((format(printf, 3, 4))) void acpi_handle_printk(const char *level, acpi_handle handle,
                                                              const char *fmt, ...);

}  // extern "C"
