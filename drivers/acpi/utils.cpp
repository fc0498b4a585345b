// Evaluation helpers of the ACPI bus core: typed results of methods,
// reference lists, device status, _OSC and _DSM, ejection and locking,
// and log lines tagged with the object's namespace path.
#include <acpi/acpi_bus.h>
#include <tovra/export.h>
#include <tovra/kernel.h>
#include <tovra/preempt.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>

extern "C" {

acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname,
                                  struct acpi_object_list *arguments, unsigned long long *data)
{
    if (!data)
        return AE_BAD_PARAMETER;
    union acpi_object element;
    struct acpi_buffer buffer = {sizeof(element), &element};
    acpi_status status = acpi_evaluate_object(handle, pathname, arguments, &buffer);
    // A result larger than one object is no integer.
    if (status == AE_BUFFER_OVERFLOW)
        return AE_BAD_DATA;
    if (ACPI_FAILURE(status))
        return status;
    if (!buffer.length || element.type != ACPI_TYPE_INTEGER)
        return AE_BAD_DATA;
    *data = element.integer.value;
    return AE_OK;
}
EXPORT_SYMBOL(acpi_evaluate_integer);

acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg)
{
    union acpi_object obj;
    obj.integer.type = ACPI_TYPE_INTEGER;
    obj.integer.value = arg;
    struct acpi_object_list list = {1, &obj};
    return acpi_evaluate_object(handle, method, &list, nullptr);
}
EXPORT_SYMBOL(acpi_execute_simple_method);

bool acpi_has_method(acpi_handle handle, const char *name)
{
    acpi_handle tmp;
    return ACPI_SUCCESS(acpi_get_handle(handle, name, &tmp));
}
EXPORT_SYMBOL(acpi_has_method);

acpi_status acpi_evaluate_reference(acpi_handle handle, const char *pathname,
                                    struct acpi_object_list *arguments, struct acpi_handle_list *list)
{
    if (!list)
        return AE_BAD_PARAMETER;
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_evaluate_object(handle, pathname, arguments, &buffer);
    if (ACPI_FAILURE(status))
        goto end;
    {
        auto *package = (union acpi_object *)buffer.pointer;
        if (!buffer.length || !package) {
            pr_err("ACPI: No return object (len %X ptr %p)\n", buffer.length, package);
            status = AE_BAD_DATA;
        } else if (package->type != ACPI_TYPE_PACKAGE) {
            pr_err("ACPI: Expecting a [Package], found type %X\n", package->type);
            status = AE_BAD_DATA;
        } else if (!package->package.count) {
            pr_err("ACPI: [Package] has zero elements (%p)\n", package);
            status = AE_BAD_DATA;
        } else if (package->package.count > ACPI_MAX_HANDLES) {
            status = AE_NO_MEMORY;
        } else {
            list->count = package->package.count;
            for (u32 i = 0; i < list->count; i++) {
                union acpi_object *element = &package->package.elements[i];
                if (element->type != ACPI_TYPE_LOCAL_REFERENCE) {
                    status = AE_BAD_DATA;
                    pr_err("ACPI: Expecting a [Reference] package element, found type %X\n",
                           element->type);
                    break;
                }
                if (!element->reference.handle) {
                    status = AE_NULL_ENTRY;
                    pr_warn("ACPI: Invalid reference in package %s\n", pathname);
                    break;
                }
                list->handles[i] = element->reference.handle;
            }
        }
    }
end:
    if (ACPI_FAILURE(status))
        list->count = 0;
    kfree(buffer.pointer);
    return status;
}
EXPORT_SYMBOL(acpi_evaluate_reference);

acpi_status acpi_bus_get_status_handle(acpi_handle handle, unsigned long long *sta)
{
    acpi_status status = acpi_evaluate_integer(handle, "_STA", nullptr, sta);
    if (ACPI_SUCCESS(status))
        return AE_OK;
    if (status == AE_NOT_FOUND) {
        *sta = ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_ENABLED | ACPI_STA_DEVICE_UI |
               ACPI_STA_DEVICE_FUNCTIONING;
        return AE_OK;
    }
    return status;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The first three groups are stored little-endian.
acpi_status acpi_str_to_uuid(const char *str, u8 *uuid)
{
    static const int opc_map_to_uuid[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
    if (strlen(str) != 36)
        return AE_BAD_PARAMETER;
    for (int i = 0; i < 36; i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (str[i] != '-')
                return AE_BAD_PARAMETER;
        } else if (hex_digit(str[i]) < 0) {
            return AE_BAD_PARAMETER;
        }
    }
    for (int i = 0; i < 16; i++)
        uuid[i] = (u8)(hex_digit(str[opc_map_to_uuid[i]]) << 4 | hex_digit(str[opc_map_to_uuid[i] + 1]));
    return AE_OK;
}
EXPORT_SYMBOL(acpi_str_to_uuid);

static void acpi_print_osc_error(acpi_handle handle, struct acpi_osc_context *context, const char *error)
{
    char path[256];
    struct acpi_buffer buffer = {sizeof(path), path};
    if (ACPI_FAILURE(acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer)))
        pr_debug("%s\n", error);
    else
        pr_debug("%s:%s\n", path, error);
    pr_debug("_OSC request data:");
    for (u32 i = 0; i < context->cap.length; i += sizeof(u32))
        pr_debug("%x ", *(u32 *)((u8 *)context->cap.pointer + i));
    pr_debug("\n");
}

acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context)
{
    u8 uuid[16];
    if (!context)
        return AE_ERROR;
    if (ACPI_FAILURE(acpi_str_to_uuid(context->uuid_str, uuid)))
        return AE_ERROR;
    context->ret.length = ACPI_ALLOCATE_BUFFER;
    context->ret.pointer = nullptr;

    union acpi_object in_params[4];
    in_params[0].buffer.type = ACPI_TYPE_BUFFER;
    in_params[0].buffer.length = 16;
    in_params[0].buffer.pointer = uuid;
    in_params[1].integer.type = ACPI_TYPE_INTEGER;
    in_params[1].integer.value = (u64)context->rev;
    in_params[2].integer.type = ACPI_TYPE_INTEGER;
    in_params[2].integer.value = context->cap.length / sizeof(u32);
    in_params[3].buffer.type = ACPI_TYPE_BUFFER;
    in_params[3].buffer.length = context->cap.length;
    in_params[3].buffer.pointer = (u8 *)context->cap.pointer;
    struct acpi_object_list input = {4, in_params};
    struct acpi_buffer output = {ACPI_ALLOCATE_BUFFER, nullptr};

    acpi_status status = acpi_evaluate_object(handle, "_OSC", &input, &output);
    if (ACPI_FAILURE(status))
        return status;
    if (!output.length)
        return AE_NULL_OBJECT;
    auto *out_obj = (union acpi_object *)output.pointer;
    if (out_obj->type != ACPI_TYPE_BUFFER || out_obj->buffer.length != context->cap.length) {
        acpi_print_osc_error(handle, context, "_OSC evaluation returned wrong type");
        status = AE_TYPE;
        goto out_kfree;
    }
    {
        u32 first;
        memcpy(&first, out_obj->buffer.pointer, sizeof(first));
        u32 errors = first & ~OSC_QUERY_ENABLE;
        if (errors) {
            if (errors & OSC_REQUEST_ERROR)
                acpi_print_osc_error(handle, context, "_OSC request failed");
            if (errors & OSC_INVALID_UUID_ERROR)
                acpi_print_osc_error(handle, context, "_OSC invalid UUID");
            if (errors & OSC_INVALID_REVISION_ERROR)
                acpi_print_osc_error(handle, context, "_OSC invalid revision");
            u32 query;
            memcpy(&query, context->cap.pointer, sizeof(query));
            if (errors & OSC_CAPABILITIES_MASK_ERROR) {
                if (query & OSC_QUERY_ENABLE)
                    goto out_success;
                status = AE_SUPPORT;
                goto out_kfree;
            }
            status = AE_ERROR;
            goto out_kfree;
        }
    }
out_success:
    context->ret.length = out_obj->buffer.length;
    context->ret.pointer = kmemdup(out_obj->buffer.pointer, context->ret.length, GFP_KERNEL);
    if (!context->ret.pointer) {
        status = AE_NO_MEMORY;
        goto out_kfree;
    }
    status = AE_OK;
out_kfree:
    kfree(output.pointer);
    if (status != AE_OK)
        context->ret.pointer = nullptr;
    return status;
}
EXPORT_SYMBOL(acpi_run_osc);

union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const u8 *uuid, int rev, int func,
                                     union acpi_object *argv4)
{
    union acpi_object params[4];
    union acpi_object empty;
    params[0].buffer.type = ACPI_TYPE_BUFFER;
    params[0].buffer.length = 16;
    params[0].buffer.pointer = (u8 *)uuid;
    params[1].integer.type = ACPI_TYPE_INTEGER;
    params[1].integer.value = (u64)rev;
    params[2].integer.type = ACPI_TYPE_INTEGER;
    params[2].integer.value = (u64)func;
    if (argv4) {
        params[3] = *argv4;
    } else {
        empty.package.type = ACPI_TYPE_PACKAGE;
        empty.package.count = 0;
        empty.package.elements = nullptr;
        params[3] = empty;
    }
    struct acpi_object_list input = {4, params};
    struct acpi_buffer buf = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status ret = acpi_evaluate_object(handle, "_DSM", &input, &buf);
    if (ACPI_SUCCESS(ret) && buf.length)
        return (union acpi_object *)buf.pointer;
    if (ret != AE_NOT_FOUND)
        acpi_handle_printk(KERN_WARNING, handle, "failed to evaluate _DSM (0x%x)\n", ret);
    return nullptr;
}
EXPORT_SYMBOL(acpi_evaluate_dsm);

bool acpi_check_dsm(acpi_handle handle, const u8 *uuid, int rev, u64 funcs)
{
    if (!funcs)
        return false;
    union acpi_object *obj = acpi_evaluate_dsm(handle, uuid, rev, 0, nullptr);
    if (!obj)
        return false;
    u64 mask = 0;
    if (obj->type == ACPI_TYPE_INTEGER) {
        mask = obj->integer.value;
    } else if (obj->type == ACPI_TYPE_BUFFER) {
        for (u32 i = 0; i < obj->buffer.length && i < 8; i++)
            mask |= (u64)obj->buffer.pointer[i] << (i * 8);
    }
    kfree(obj);
    return (mask & 1) && (mask & funcs) == funcs;
}
EXPORT_SYMBOL(acpi_check_dsm);

acpi_status acpi_evaluate_ej0(acpi_handle handle)
{
    acpi_status status = acpi_execute_simple_method(handle, "_EJ0", 1);
    if (status == AE_NOT_FOUND)
        acpi_handle_printk(KERN_WARNING, handle, "No _EJ0 support for device\n");
    else if (ACPI_FAILURE(status))
        acpi_handle_printk(KERN_WARNING, handle, "Eject failed (0x%x)\n", status);
    return status;
}

acpi_status acpi_evaluate_lck(acpi_handle handle, int lock)
{
    acpi_status status = acpi_execute_simple_method(handle, "_LCK", !!lock);
    if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
        if (lock)
            acpi_handle_printk(KERN_WARNING, handle, "Locking device failed (0x%x)\n", status);
        else
            acpi_handle_printk(KERN_WARNING, handle, "Unlocking device failed (0x%x)\n", status);
    }
    return status;
}

// Hot-plug status reporting through _OST is not built.
acpi_status acpi_evaluate_hotplug_ost(acpi_handle handle, u32 source_event, u32 status_code,
                                      struct acpi_buffer *status_buf)
{
    return AE_OK;
}
EXPORT_SYMBOL(acpi_evaluate_hotplug_ost);

void acpi_handle_printk(const char *level, acpi_handle handle, const char *fmt, ...)
{
    char path[256];
    const char *shown = "<n/a>";
    struct acpi_buffer buffer = {sizeof(path), path};
    // The path look-up takes the interpreter's lock: not in an interrupt.
    if (!in_interrupt() && ACPI_SUCCESS(acpi_get_name(handle, ACPI_FULL_PATHNAME, &buffer)))
        shown = path;
    va_list args;
    va_start(args, fmt);
    struct va_format vaf = {fmt, &args};
    printk("%sACPI: %s: %pV", level, shown, &vaf);
    va_end(args);
}
EXPORT_SYMBOL(acpi_handle_printk);

}  // extern "C"
