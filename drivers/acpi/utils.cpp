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

// Wraps acpi_evaluate_object so that callers get checked, typed results instead of raw ACPI
// objects. The wrappers evaluate a named object under a handle, test the type and size of the
// reply, then copy the useful part out or hand the reply over. The integer and one-argument
// helpers serve the status, eject and lock calls, while _OSC and _DSM build their own
// four-argument lists. acpi_extract_package works on a package the caller already holds and
// flattens it into a C record. Failures come back as acpi_status, or as null or false from the
// _DSM helpers.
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
    // A method that returns nothing succeeds with length 0 and leaves element unset, so the length
    // must be tested before the type. On failure *data keeps the caller's value.
    if (!buffer.length || element.type != ACPI_TYPE_INTEGER)
        return AE_BAD_DATA;
    *data = element.integer.value;
    return AE_OK;
}
EXPORT_SYMBOL(acpi_evaluate_integer);

// Without a result buffer, whatever the method returns is dropped and the caller sees only the
// status.
acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg)
{
    union acpi_object obj;
    obj.integer.type = ACPI_TYPE_INTEGER;
    obj.integer.value = arg;
    struct acpi_object_list list = {1, &obj};
    return acpi_evaluate_object(handle, method, &list, nullptr);
}
EXPORT_SYMBOL(acpi_execute_simple_method);

// Looks the name up and evaluates nothing, so true means that an object of this name exists, be it
// a control method or a plain named value.
bool acpi_has_method(acpi_handle handle, const char *name)
{
    acpi_handle tmp;
    return ACPI_SUCCESS(acpi_get_handle(handle, name, &tmp));
}
EXPORT_SYMBOL(acpi_has_method);

// Copies the handles from a package of references into the caller's list. If one element fails,
// count goes back to 0, though handles copied before it stay in the array. Three good references
// give count 3; a null second one gives AE_NULL_ENTRY and count 0.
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
        // The braces end the scope of package before the label, since C++ does not let a goto jump
        // past an initialized variable that is still in scope.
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
            // The loop below stores handles without a further bound check, so a package that is
            // too long is refused whole, not cut short.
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

// A device without _STA counts as present, enabled, shown and functioning, as the ACPI
// specification has it. Other failures are passed on and leave *sta alone.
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
    // Each entry is the text position of the first of the two hex digits for that output byte. The
    // text 00112233-4455-6677-8899-aabbccddeeff becomes 33 22 11 00 55 44 77 66 88 99 aa bb cc dd
    // ee ff: uuid[0] comes from position 6, uuid[4] from position 11.
    static const int opc_map_to_uuid[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
    if (strlen(str) != 36)
        return AE_BAD_PARAMETER;
    // The whole text is checked before the first byte is written, so bad input leaves uuid
    // unchanged and the conversion never shifts the -1 of hex_digit.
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

// Logs the error, then the request as 32-bit words, so a 12-byte capability buffer prints three.
// If the path cannot be had, the message goes out without it.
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

// Offers capabilities to the firmware and returns its answer. The caller fills uuid_str, rev and
// cap; cap must hold at least one 32-bit word, since the first word of both request and reply is
// read. On AE_OK, ret holds a copy of the reply that the caller must kfree.
acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context)
{
    u8 uuid[16];
    if (!context)
        return AE_ERROR;
    if (ACPI_FAILURE(acpi_str_to_uuid(context->uuid_str, uuid)))
        return AE_ERROR;
    // From here on a failure leaves ret.pointer null, while a malformed UUID string has already
    // returned with ret as the caller had it.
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
        // The first word of the reply carries the error bits. The query flag shares that word and
        // is no error, so it is masked out before the test.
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
            // A mask error means that the firmware refused some of the offered capabilities. In a
            // query that is the answer wanted, so the reply is handed back as a success; in a real
            // request it becomes AE_SUPPORT. Error bits without this one end as AE_ERROR.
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
    // The reply belongs to output, which is freed below, so the caller gets its own copy.
    // GFP_KERNEL may sleep, which rules out atomic context.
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

// Returns the whole reply object, which the caller owns and must kfree, as acpi_check_dsm does.
// uuid is the 16-byte form that acpi_str_to_uuid writes, not the text.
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
        // Only the object itself is copied. A buffer, string or package in it still points at the
        // caller's data, which must stay valid during the call.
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
    // A device without _DSM stays quiet. A call that succeeds but returns nothing also gets here
    // and is logged with status 0x0.
    if (ret != AE_NOT_FOUND)
        acpi_handle_printk(KERN_WARNING, handle, "failed to evaluate _DSM (0x%x)\n", ret);
    return nullptr;
}
EXPORT_SYMBOL(acpi_evaluate_dsm);

// Asks function 0 for the mask of supported functions, where bit n stands for function n and bit 0
// says that there are functions besides 0. With funcs 0x6, a mask of 0x07 gives true; 0x03 lacks
// function 2 and gives false, as does 0x06 without bit 0.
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
        // Bytes are joined lowest first, so 0x01 0x02 gives 0x0201, and those past the eighth are
        // ignored. A reply of another type leaves the mask 0 and the answer false.
        for (u32 i = 0; i < obj->buffer.length && i < 8; i++)
            mask |= (u64)obj->buffer.pointer[i] << (i * 8);
    }
    kfree(obj);
    return (mask & 1) && (mask & funcs) == funcs;
}
EXPORT_SYMBOL(acpi_check_dsm);

acpi_status acpi_get_physical_device_location(acpi_handle handle, struct acpi_pld_info **pld)
{
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_evaluate_object(handle, "_PLD", nullptr, &buffer);
    if (ACPI_FAILURE(status))
        return status;
    auto *output = (union acpi_object *)buffer.pointer;
    // The tests run left to right, so element 0 is read only once the package is known to have
    // one.
    if (!buffer.length || !output || output->type != ACPI_TYPE_PACKAGE || !output->package.count ||
        output->package.elements[0].type != ACPI_TYPE_BUFFER ||
        output->package.elements[0].buffer.length < ACPI_PLD_REV1_BUFFER_SIZE) {
        status = AE_TYPE;
    } else {
        status = acpi_decode_pld_buffer(output->package.elements[0].buffer.pointer,
                                        output->package.elements[0].buffer.length, pld);
    }
    kfree(buffer.pointer);
    return status;
}
EXPORT_SYMBOL(acpi_get_physical_device_location);

acpi_status acpi_evaluate_ej0(acpi_handle handle)
{
    acpi_status status = acpi_execute_simple_method(handle, "_EJ0", 1);
    if (status == AE_NOT_FOUND)
        acpi_handle_printk(KERN_WARNING, handle, "No _EJ0 support for device\n");
    else if (ACPI_FAILURE(status))
        acpi_handle_printk(KERN_WARNING, handle, "Eject failed (0x%x)\n", status);
    return status;
}

// Locks for a nonzero value and unlocks for 0; the double negation turns a 4 into the 1 that _LCK
// takes. Unlike a missing _EJ0, a missing _LCK is returned without a log line.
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

// The record's layout for one element: head bytes (the value or a pointer)
// and tail bytes (what a pointer points at); false for a format character
// the element cannot take.
static bool extract_sizes(const union acpi_object *element, char f, u32 *head, u64 *tail)
{
    if (element->type == ACPI_TYPE_INTEGER) {
        if (f == 'N') {
            *head = sizeof(u64);
            *tail = 0;
        } else if (f == 'S') {
            *head = sizeof(char *);
            *tail = sizeof(u64) + 1;
        } else {
            return false;
        }
        return true;
    }
    // Strings and buffers are both accepted under either letter: 'S' adds a terminating zero and
    // 'B' gives the bare bytes. The string "ab" needs 3 tail bytes under 'S' and 2 under 'B'.
    if (f == 'S') {
        *head = sizeof(char *);
        *tail = (u64)element->string.length + 1;
    } else if (f == 'B') {
        *head = sizeof(u8 *);
        *tail = element->buffer.length;
    } else {
        return false;
    }
    return true;
}

// A first pass checks and measures the elements, a second copies them. On a 64-bit machine, format
// "NS" with 5 and "ab" gives 19 bytes: the number at offset 0, at 8 a pointer to offset 16, and
// there the text with its zero. Package elements beyond the format are ignored.
acpi_status acpi_extract_package(union acpi_object *package, struct acpi_buffer *format,
                                 struct acpi_buffer *buffer)
{
    if (!package || package->type != ACPI_TYPE_PACKAGE || package->package.count < 1) {
        pr_warn("ACPI: Invalid package argument\n");
        return AE_BAD_PARAMETER;
    }
    // A format of no characters would ask for an empty record.
    if (!format || !format->pointer || format->length < 2) {
        pr_warn("ACPI: Invalid format argument\n");
        return AE_BAD_PARAMETER;
    }
    if (!buffer) {
        pr_warn("ACPI: Invalid buffer argument\n");
        return AE_BAD_PARAMETER;
    }
    // The format's length counts its terminating zero, so "NS" has length 3 and describes two
    // elements.
    const auto format_count = format->length - 1;
    if (format_count > package->package.count) {
        pr_warn("ACPI: Format specifies more objects [%d] than exist in package [%d].\n",
                (int)format_count, (int)package->package.count);
        return AE_BAD_DATA;
    }
    const char *format_string = (const char *)format->pointer;
    u64 head_size = 0, size_required = 0;
    for (acpi_size i = 0; i < format_count; i++) {
        const union acpi_object *element = &package->package.elements[i];
        u32 head;
        u64 tail;
        switch (element->type) {
        case ACPI_TYPE_INTEGER:
        case ACPI_TYPE_STRING:
        case ACPI_TYPE_BUFFER:
            if (extract_sizes(element, format_string[i], &head, &tail))
                break;
            if (element->type == ACPI_TYPE_INTEGER)
                pr_warn("ACPI: Invalid package element [%d]: got number, expecting [%c]\n",
                        (int)i, format_string[i]);
            else
                pr_warn("ACPI: Invalid package element [%d] got string/buffer, expecting [%c]\n",
                        (int)i, format_string[i]);
            return AE_BAD_DATA;
        default:
            return AE_SUPPORT;
        }
        head_size += head;
        size_required += head + tail;
    }
    // A caller's own package may describe more than the address space.
    if (size_required >= ACPI_ALLOCATE_BUFFER)
        return AE_NO_MEMORY;

    // Memory allocated here passes to the caller. A buffer that is too small gets the needed
    // length back for a retry; otherwise the length must match exactly. For a 19-byte record, 16
    // gives AE_BUFFER_OVERFLOW with length set to 19, and 24 gives AE_BAD_PARAMETER.
    if (buffer->length == ACPI_ALLOCATE_BUFFER) {
        buffer->pointer = acpi_os_allocate_zeroed((acpi_size)size_required);
        if (!buffer->pointer)
            return AE_NO_MEMORY;
        buffer->length = (acpi_size)size_required;
    } else if (buffer->length < size_required) {
        buffer->length = (acpi_size)size_required;
        return AE_BUFFER_OVERFLOW;
    } else if (buffer->length != size_required || !buffer->pointer) {
        return AE_BAD_PARAMETER;
    }

    u8 *head = (u8 *)buffer->pointer;
    u8 *tail = head + head_size;
    for (acpi_size i = 0; i < format_count; i++) {
        const union acpi_object *element = &package->package.elements[i];
        if (element->type == ACPI_TYPE_INTEGER && format_string[i] == 'N') {
            u64 v = element->integer.value;
            memcpy(head, &v, sizeof(v));
            head += sizeof(v);
            continue;
        }
        // The slot holds an absolute address inside this same buffer, so the record cannot be
        // copied elsewhere without adjusting its pointers.
        memcpy(head, &tail, sizeof(tail));
        head += sizeof(tail);
        // A number under 'S' is stored as its eight raw bytes and a zero, not as decimal text.
        if (element->type == ACPI_TYPE_INTEGER) {
            u64 v = element->integer.value;
            memcpy(tail, &v, sizeof(v));
            tail += sizeof(v);
            *tail++ = 0;
        } else if (format_string[i] == 'S') {
            memcpy(tail, element->string.pointer, element->string.length);
            tail += element->string.length;
            *tail++ = 0;
        } else {
            memcpy(tail, element->buffer.pointer, element->buffer.length);
            tail += element->buffer.length;
        }
    }
    return AE_OK;
}
EXPORT_SYMBOL(acpi_extract_package);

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
    // With %pV printk expands the caller's format and arguments in place, so the line goes out in
    // one call. vaf points at args, so va_end must wait until printk has returned.
    struct va_format vaf = {fmt, &args};
    printk("%sACPI: %s: %pV", level, shown, &vaf);
    va_end(args);
}
EXPORT_SYMBOL(acpi_handle_printk);

}  // extern "C"
