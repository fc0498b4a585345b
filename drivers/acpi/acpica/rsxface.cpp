// The kit's resource calls on a device: _CRS and _PRS evaluated and decoded
// (or walked), _SRS handed an encoded template, and _PRT turned into
// routing records. Buffers the kit allocates are freed with kfree.
#include <acpi/acpixf.h>
#include <acpi/acrestyp.h>
#include <tovra/slab.h>
#include <tovra/string.h>

namespace {

// Evaluates `method` on the device and decodes the template it returns into `out`. The raw object
// exists only inside this call, so the decoded list is all the caller receives. A method that
// succeeds but yields no object, or one that isn't a buffer, gives AE_TYPE.
acpi_status evaluate_template(acpi_handle handle, const char *method, struct acpi_buffer *out)
{
    if (!handle || !out)
        return AE_BAD_PARAMETER;
    struct acpi_buffer obj = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_evaluate_object(handle, method, nullptr, &obj);
    if (ACPI_FAILURE(status))
        return status;
    auto *o = (union acpi_object *)obj.pointer;
    if (!o || o->type != ACPI_TYPE_BUFFER)
        status = AE_TYPE;
    else
        status = acpi_rs_create_resource_list(o->buffer.pointer, o->buffer.length, out);
    // Reached on type mismatch and decode failure as well as success, so the evaluated object is
    // released whatever `status` holds.
    ACPI_FREE(obj.pointer);
    return status;
}

constexpr u32 PRT_SOURCE_OFFSET = __builtin_offsetof(struct acpi_pci_routing_table, source);

// The link a _PRT entry names, as a path; empty for a fixed GSI. `path`
// holds `room` bytes; returns the path's length with its NUL, or 0 when the
// entry is malformed.
u32 prt_source(const union acpi_object *src, char *path, u32 room)
{
    // `room` of 0 asks for the length alone: every write to `path` is guarded by `room`, so `path`
    // may then be null.
    switch (src->type) {
    case ACPI_TYPE_INTEGER:
        if (room)
            path[0] = 0;
        return 1;
    case ACPI_TYPE_STRING: {
        // `strnlen` stops at the first NUL or at the object's stated length, so the string needn't
        // be terminated. "LNKA" gives 5, counting the NUL added below.
        const u32 len = (u32)strnlen(src->string.pointer, src->string.length) + 1;
        if (room >= len) {
            memcpy(path, src->string.pointer, len - 1);
            path[len - 1] = 0;
        }
        return len;
    }
    case ACPI_TYPE_LOCAL_REFERENCE: {
        // A reference carries a handle rather than text, so its full pathname is looked up into a
        // temporary buffer, once per pass, and freed after the copy.
        struct acpi_buffer name = {ACPI_ALLOCATE_BUFFER, nullptr};
        if (!src->reference.handle ||
            ACPI_FAILURE(acpi_get_name(src->reference.handle, ACPI_FULL_PATHNAME, &name)))
            return 0;
        const u32 len = (u32)strlen((const char *)name.pointer) + 1;
        if (room >= len)
            memcpy(path, name.pointer, len);
        ACPI_FREE(name.pointer);
        return len;
    }
    default:
        return 0;
    }
}

// Each element must be a package of four: address, pin, source, index.
bool prt_entry_ok(const union acpi_object *e)
{
    // The count is tested first so that the element accesses stay in range. Element 2, the source,
    // may have several types and is left to `prt_source`.
    return e->type == ACPI_TYPE_PACKAGE && e->package.count == 4 &&
           e->package.elements[0].type == ACPI_TYPE_INTEGER &&
           e->package.elements[1].type == ACPI_TYPE_INTEGER &&
           e->package.elements[3].type == ACPI_TYPE_INTEGER;
}

// Sizes (and with `out`, fills) the routing records, ending with a record
// of length 0.
acpi_status convert_prt(const union acpi_object *prt, u8 *out, u32 *size)
{
    // Also the offset of the next record, so both passes must compute the same lengths. An empty
    // package gives a size of 8, the terminator alone.
    u32 total = 0;
    for (u32 i = 0; i < prt->package.count; i++) {
        const union acpi_object *e = &prt->package.elements[i];
        if (!prt_entry_ok(e))
            return AE_AML_OPERAND_TYPE;
        const union acpi_object *f = e->package.elements;
        auto *r = out ? (struct acpi_pci_routing_table *)(out + total) : nullptr;
        // The sizing pass has no record and passes no room. The filling pass passes an unlimited
        // room, relying on `out` being as large as the first pass reported.
        const u32 len = prt_source(&f[2], r ? r->source : nullptr, r ? ~0u : 0);
        if (!len)
            return AE_AML_OPERAND_TYPE;
        // Rounded up to 8 so that the next record's 64-bit address stays aligned. With the source
        // at offset 20, a 5-byte name gives 25, stored as a length of 32.
        const u32 rec = (PRT_SOURCE_OFFSET + len + 7u) & ~7u;
        if (r) {
            r->length = rec;
            r->pin = (u32)f[1].integer.value;
            r->address = f[0].integer.value;
            r->source_index = (u32)f[3].integer.value;
        }
        total += rec;
    }
    *size = total + 8;  // the terminating record's length word, padded
    return AE_OK;
}

}  // namespace

extern "C" {

acpi_status acpi_get_current_resources(acpi_handle device_handle, struct acpi_buffer *ret_buffer)
{
    return evaluate_template(device_handle, "_CRS", ret_buffer);
}

acpi_status acpi_get_possible_resources(acpi_handle device_handle, struct acpi_buffer *ret_buffer)
{
    return evaluate_template(device_handle, "_PRS", ret_buffer);
}

acpi_status acpi_walk_resources(acpi_handle device_handle, const char *name,
                                acpi_walk_resource_callback user_function, void *context)
{
    // Only these three names are accepted; any other is refused before the device is touched.
    if (!device_handle || !name || !user_function ||
        (strcmp(name, "_CRS") && strcmp(name, "_PRS") && strcmp(name, "_AEI")))
        return AE_BAD_PARAMETER;
    struct acpi_buffer list = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = evaluate_template(device_handle, name, &list);
    if (ACPI_FAILURE(status))
        return status;
    status = acpi_walk_resource_buffer(&list, user_function, context);
    // The decoded list belongs to this call, so the callback must not keep pointers into it.
    kfree(list.pointer);
    return status;
}

acpi_status acpi_set_current_resources(acpi_handle device_handle, struct acpi_buffer *in_buffer)
{
    if (!device_handle || !in_buffer || !in_buffer->pointer || !in_buffer->length)
        return AE_BAD_PARAMETER;
    struct acpi_buffer aml = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_rs_create_aml_resources(in_buffer, &aml);
    if (ACPI_FAILURE(status))
        return status;
    // The encoded template is passed by pointer as the single _SRS argument, so `aml` has to
    // outlive the evaluation.
    union acpi_object arg;
    memset(&arg, 0, sizeof(arg));
    arg.buffer.type = ACPI_TYPE_BUFFER;
    arg.buffer.length = aml.length;
    arg.buffer.pointer = (u8 *)aml.pointer;
    struct acpi_object_list args = {1, &arg};
    status = acpi_evaluate_object(device_handle, "_SRS", &args, nullptr);
    kfree(aml.pointer);
    return status;
}

acpi_status acpi_get_irq_routing_table(acpi_handle device_handle, struct acpi_buffer *ret_buffer)
{
    if (!device_handle || !ret_buffer)
        return AE_BAD_PARAMETER;
    struct acpi_buffer obj = {ACPI_ALLOCATE_BUFFER, nullptr};
    acpi_status status = acpi_evaluate_object(device_handle, "_PRT", nullptr, &obj);
    if (ACPI_FAILURE(status))
        return status;
    auto *prt = (const union acpi_object *)obj.pointer;
    // Two passes over the same object: the first validates each entry and measures, the second
    // writes.
    u32 size = 0;
    if (!prt || prt->type != ACPI_TYPE_PACKAGE)
        status = AE_TYPE;
    else
        status = convert_prt(prt, nullptr, &size);
    if (ACPI_SUCCESS(status))
        status = acpi_ut_initialize_buffer(ret_buffer, size);
    // The fill stores only the entry records; the final zero length must already be in the buffer.
    if (ACPI_SUCCESS(status))
        convert_prt(prt, (u8 *)ret_buffer->pointer, &size);
    ACPI_FREE(obj.pointer);
    return status;
}

}  // extern "C"
