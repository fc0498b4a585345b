// The values AML computes with: reference-counted objects, their copies,
// and their conversion to and from the objects callers of the evaluation
// calls see.
#include "aml.h"
#include <tovra/string.h>

namespace aml {

// The caller owns the one reference. Zeroed memory leaves the payload pointers null, so a
// half-built object can already be given to obj_put().
struct object *obj_new(u8 type)
{
    auto *o = (struct object *)acpi_os_allocate_zeroed(sizeof(struct object));
    if (o) {
        o->type = type;
        o->refcount = 1;
    }
    return o;
}

struct object *obj_integer(u64 v)
{
    struct object *o = obj_new(T_INTEGER);
    if (o)
        o->integer = v;
    return o;
}

// Copies len bytes and adds a NUL that length does not count: "AB" with len 2 takes three bytes. A
// null s gives a string of len zero bytes for the caller to fill in.
struct object *obj_string(const char *s, u32 len)
{
    struct object *o = obj_new(T_STRING);
    if (!o)
        return nullptr;
    o->string.ptr = (char *)acpi_os_allocate(len + 1);
    if (!o->string.ptr) {
        // Freed directly and not through obj_put(), since there is no payload yet.
        acpi_os_free(o);
        return nullptr;
    }
    if (s)
        memcpy(o->string.ptr, s, len);
    else
        memset(o->string.ptr, 0, len);
    o->string.ptr[len] = '\0';
    o->string.length = len;
    return o;
}

// Copies the data, or zero-fills when data is null. An empty buffer has a null ptr, so readers
// must test the length first, as external_fill() does.
struct object *obj_buffer(const u8 *data, u32 len)
{
    struct object *o = obj_new(T_BUFFER);
    if (!o)
        return nullptr;
    if (len) {
        o->buffer.ptr = (u8 *)acpi_os_allocate(len);
        if (!o->buffer.ptr) {
            acpi_os_free(o);
            return nullptr;
        }
        if (data)
            memcpy(o->buffer.ptr, data, len);
        else
            memset(o->buffer.ptr, 0, len);
    }
    o->buffer.length = len;
    return o;
}

// Elements start out null, which stands for one not set yet; obj_put(), obj_copy() and the
// conversions below all accept such gaps. The package owns one reference to each element stored in
// it.
struct object *obj_package(u32 count)
{
    struct object *o = obj_new(T_PACKAGE);
    if (!o)
        return nullptr;
    if (count) {
        o->package.elems = (struct object **)acpi_os_allocate_zeroed(count * sizeof(struct object *));
        if (!o->package.elems) {
            acpi_os_free(o);
            return nullptr;
        }
    }
    // Set last, once the array exists, so count never promises elements that are not there.
    o->package.count = count;
    return o;
}

void obj_get(struct object *o)
{
    if (o)
        o->refcount++;
}

// Drops one reference and frees the object with the last one, together with the references it
// holds. Packages are released recursively. Null is accepted, so callers need not test optional
// members or empty elements.
void obj_put(struct object *o)
{
    if (!o || --o->refcount)
        return;
    switch (o->type) {
    case T_STRING:
        acpi_os_free(o->string.ptr);
        break;
    case T_BUFFER:
        acpi_os_free(o->buffer.ptr);
        break;
    case T_PACKAGE:
        for (u32 i = 0; i < o->package.count; i++)
            obj_put(o->package.elems[i]);
        acpi_os_free(o->package.elems);
        break;
    // A field does not own what it reads through; it only gives back its references to the region
    // and index objects.
    case T_FIELD_UNIT:
        obj_put(o->field.region);
        obj_put(o->field.index);
        break;
    case T_BUFFER_FIELD:
        obj_put(o->buffer_field.buffer);
        break;
    case T_REFERENCE:
        obj_put(o->ref.target);
        break;
    default:
        break;
    }
    acpi_os_free(o);
}

// A deep copy of a data object; other objects are shared.
struct object *obj_copy(struct object *o)
{
    // A null result for a non-null o means that memory ran out. Otherwise the caller owns one
    // reference to the result, whether it is a fresh copy or the same object with its count
    // raised, and releases it with obj_put() either way.
    if (!o)
        return nullptr;
    switch (o->type) {
    case T_INTEGER:
        return obj_integer(o->integer);
    case T_STRING:
        return obj_string(o->string.ptr, o->string.length);
    case T_BUFFER:
        return obj_buffer(o->buffer.ptr, o->buffer.length);
    case T_PACKAGE: {
        struct object *p = obj_package(o->package.count);
        if (!p)
            return nullptr;
        for (u32 i = 0; i < o->package.count; i++) {
            // An unset element stays unset. Copying it would return null, which the test below
            // would take for a failed allocation.
            if (!o->package.elems[i])
                continue;
            p->package.elems[i] = obj_copy(o->package.elems[i]);
            if (!p->package.elems[i]) {
                // The elements not reached yet are still null, so this frees exactly the copies
                // made so far.
                obj_put(p);
                return nullptr;
            }
        }
        return p;
    }
    default:
        obj_get(o);
        return o;
    }
}

namespace {

// The outermost object is at depth 0, so an object at depth 8 is accepted and one at depth 9 is
// refused. A package that contains itself therefore fails here instead of recursing without end.
constexpr u32 MAX_EXTERNAL_DEPTH = 8;

// Arrays of elements first, bytes last, so the arrays stay aligned.
acpi_status external_size(struct object *o, u32 depth, u32 *arrays, u32 *bytes)
{
    if (depth > MAX_EXTERNAL_DEPTH)
        return AE_AML_CIRCULAR_REFERENCE;
    // An empty element needs no space beyond its slot in the parent's array.
    if (!o)
        return AE_OK;
    switch (o->type) {
    case T_STRING:
        *bytes += o->string.length + 1;
        break;
    case T_BUFFER:
        *bytes += o->buffer.length;
        break;
    // Only the element slots are added here; the outermost acpi_object is counted by
    // obj_to_external().
    case T_PACKAGE:
        *arrays += o->package.count * sizeof(union acpi_object);
        for (u32 i = 0; i < o->package.count; i++)
            if (acpi_status st = external_size(o->package.elems[i], depth + 1, arrays, bytes))
                return st;
        break;
    default:
        break;
    }
    return AE_OK;
}

// Writes one object into *e and takes further space from the two cursors. It must consume just
// what external_size() counted, so a change to one has to be matched in the other. There is no
// bound check or depth check here because the sizing pass has run first.
void external_fill(struct object *o, union acpi_object *e, u8 **arrays, u8 **bytes)
{
    memset(e, 0, sizeof(*e));
    if (!o) {
        e->type = ACPI_TYPE_ANY;
        return;
    }
    switch (o->type) {
    case T_INTEGER:
        e->integer.type = ACPI_TYPE_INTEGER;
        e->integer.value = o->integer;
        break;
    case T_STRING:
        e->string.type = ACPI_TYPE_STRING;
        e->string.length = o->string.length;
        e->string.pointer = (char *)*bytes;
        // The string's NUL is copied too, which is why its size is length + 1.
        memcpy(*bytes, o->string.ptr, o->string.length + 1);
        *bytes += o->string.length + 1;
        break;
    case T_BUFFER:
        e->buffer.type = ACPI_TYPE_BUFFER;
        e->buffer.length = o->buffer.length;
        e->buffer.pointer = *bytes;
        if (o->buffer.length)
            memcpy(*bytes, o->buffer.ptr, o->buffer.length);
        *bytes += o->buffer.length;
        break;
    case T_PACKAGE: {
        e->package.type = ACPI_TYPE_PACKAGE;
        e->package.count = o->package.count;
        // The whole array is claimed before the elements are filled, so nested packages take their
        // arrays behind it. For {1, "AB", {2}} the outer three slots come first, then the inner
        // one, then the three bytes of "AB".
        auto *elems = (union acpi_object *)*arrays;
        e->package.elements = elems;
        *arrays += o->package.count * sizeof(union acpi_object);
        for (u32 i = 0; i < o->package.count; i++)
            external_fill(o->package.elems[i], &elems[i], arrays, bytes);
        break;
    }
    case T_REFERENCE: {
        struct node *n = nullptr;
        // A reference held by name is resolved only now. If that fails the caller still gets a
        // reference, with a null handle and type ACPI_TYPE_ANY, and the conversion goes on.
        if (o->kind == REF_NODE)
            n = o->ref.node;
        else if (o->kind == REF_NAME && exec_resolve_name(o, &n) != AE_OK)
            n = nullptr;
        e->reference.type = ACPI_TYPE_LOCAL_REFERENCE;
        e->reference.actual_type = n ? n->type : ACPI_TYPE_ANY;
        e->reference.handle = n;
        break;
    }
    case T_PROCESSOR:
        e->processor.type = ACPI_TYPE_PROCESSOR;
        e->processor.proc_id = o->processor.proc_id;
        e->processor.pblk_address = o->processor.pblk_address;
        e->processor.pblk_length = o->processor.pblk_length;
        break;
    case T_POWER:
        e->power_resource.type = ACPI_TYPE_POWER;
        e->power_resource.system_level = o->power.system_level;
        e->power_resource.resource_order = o->power.resource_order;
        break;
    default:
        e->type = o->type;
        break;
    }
}

}  // namespace

// Sizes the object, obtains or checks the buffer, then fills it. The result is one block whose
// inner pointers lead into itself: freeing buf->pointer frees everything, while a plain byte copy
// would still point to the old block.
acpi_status obj_to_external(struct object *o, struct acpi_buffer *buf)
{
    u32 arrays = 0, bytes = 0;
    if (acpi_status st = external_size(o, 0, &arrays, &bytes))
        return st;
    // For {1, "AB", {2}} this is one outermost object, 3 + 1 element slots and 3 string bytes, so
    // five objects plus 3.
    u32 need = sizeof(union acpi_object) + arrays + bytes;
    if (buf->length == ACPI_ALLOCATE_BUFFER || buf->length == ACPI_ALLOCATE_LOCAL_BUFFER) {
        buf->pointer = acpi_os_allocate(need);
        if (!buf->pointer)
            return AE_NO_MEMORY;
    } else if (buf->length < need || !buf->pointer) {
        // Tells the caller how much to provide on the next try.
        buf->length = need;
        return AE_BUFFER_OVERFLOW;
    }
    buf->length = need;
    u8 *a = (u8 *)buf->pointer + sizeof(union acpi_object);
    u8 *b = a + arrays;
    external_fill(o, (union acpi_object *)buf->pointer, &a, &b);
    return AE_OK;
}

// Builds an object of its own from a caller's, copying strings and buffers. *out is written only
// on success. Types without a case, ACPI_TYPE_ANY included, are refused with AE_TYPE, and one such
// element fails the whole package.
acpi_status obj_from_external(const union acpi_object *e, struct object **out)
{
    struct object *o = nullptr;
    switch (e->type) {
    case ACPI_TYPE_INTEGER:
        o = obj_integer(e->integer.value);
        break;
    case ACPI_TYPE_STRING:
        o = obj_string(e->string.pointer, e->string.length);
        break;
    case ACPI_TYPE_BUFFER:
        o = obj_buffer(e->buffer.pointer, e->buffer.length);
        break;
    case ACPI_TYPE_PACKAGE:
        o = obj_package(e->package.count);
        if (!o)
            break;
        for (u32 i = 0; i < e->package.count; i++) {
            // The element is stored straight into the package. When it fails its slot is still
            // null, so obj_put() releases just the elements built before it.
            if (acpi_status st = obj_from_external(&e->package.elements[i], &o->package.elems[i])) {
                obj_put(o);
                return st;
            }
        }
        break;
    case ACPI_TYPE_LOCAL_REFERENCE:
        if (!e->reference.handle)
            return AE_BAD_PARAMETER;
        o = obj_new(T_REFERENCE);
        if (o) {
            o->kind = REF_NODE;
            o->ref.node = ns_from_handle(e->reference.handle);
        }
        break;
    default:
        return AE_TYPE;
    }
    if (!o)
        return AE_NO_MEMORY;
    *out = o;
    return AE_OK;
}

}  // namespace aml
