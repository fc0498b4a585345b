// The namespace's objects brought up once the tables are loaded and the
// subsystem is enabled: the operation regions of the spaces the interpreter
// serves itself are announced through _REG, then \_SB._INI and the _INI of
// every present device, processor and thermal zone run.
#include "aml.h"
#include <acpi/acpi.h>
#include <acpi/acpixf.h>
#include <tovra/string.h>

using namespace aml;

extern "C" {

namespace {

// The spaces with a handler from the start: system memory, system I/O and
// PCI configuration space.
constexpr u32 DEFAULT_SPACES = 1u << ACPI_ADR_SPACE_SYSTEM_MEMORY | 1u << ACPI_ADR_SPACE_SYSTEM_IO |
                               1u << ACPI_ADR_SPACE_PCI_CONFIG;
constexpr u32 REG_CONNECT = 1;

bool has_method(acpi_handle h, const char *name)
{
    acpi_handle m;
    acpi_object_type t;
    return ACPI_SUCCESS(acpi_get_handle(h, name, &m)) && ACPI_SUCCESS(acpi_get_type(m, &t)) &&
           t == ACPI_TYPE_METHOD;
}

void report(acpi_handle h, const char *method, acpi_status st)
{
    char path[128];
    struct acpi_buffer b = { sizeof(path), path };
    if (ACPI_FAILURE(acpi_get_name(h, ACPI_FULL_PATHNAME, &b)))
        strcpy(path, "?");
    acpi_os_printf("ACPI Exception: %s, during %s.%s execution\n", acpi_format_exception(st), path,
                   method);
}

// _REG(space, connect) of the object once for each default space that its
// regions use.
acpi_status reg_one(acpi_handle h, u32, void *, void **)
{
    if (!has_method(h, "_REG"))
        return AE_OK;
    u32 spaces = 0;
    acpi_handle child = nullptr;
    while (ACPI_SUCCESS(acpi_get_next_object(ACPI_TYPE_REGION, h, child, &child))) {
        interp_lock();
        struct object *r = ns_from_handle(child)->obj;
        if (r && r->type == T_REGION && r->region.space < 32)
            spaces |= 1u << r->region.space;
        interp_unlock();
    }
    spaces &= DEFAULT_SPACES;
    for (u32 space = 0; spaces; space++) {
        if (!(spaces & 1u << space))
            continue;
        spaces &= ~(1u << space);
        union acpi_object args[2] = {};
        args[0].integer.type = ACPI_TYPE_INTEGER;
        args[0].integer.value = space;
        args[1].integer.type = ACPI_TYPE_INTEGER;
        args[1].integer.value = REG_CONNECT;
        struct acpi_object_list list = { 2, args };
        acpi_status st = acpi_evaluate_object(h, "_REG", &list, nullptr);
        if (ACPI_FAILURE(st))
            report(h, "_REG", st);
    }
    return AE_OK;
}

// Without _STA an object is present and functioning. One neither present
// nor functioning hides its children; one functioning but absent runs no
// _INI of its own, but its children's.
acpi_status ini_one(acpi_handle h, u32, void *context, void **)
{
    acpi_object_type t;
    if (ACPI_FAILURE(acpi_get_type(h, &t)) ||
        (t != ACPI_TYPE_DEVICE && t != ACPI_TYPE_PROCESSOR && t != ACPI_TYPE_THERMAL))
        return AE_OK;
    u64 sta = ACPI_STA_DEFAULT;
    union acpi_object o;
    struct acpi_buffer b = { sizeof(o), &o };
    acpi_status st = acpi_evaluate_object(h, "_STA", nullptr, &b);
    if (ACPI_SUCCESS(st)) {
        if (o.type != ACPI_TYPE_INTEGER)
            return AE_OK;
        sta = o.integer.value;
    } else if (st != AE_NOT_FOUND) {
        report(h, "_STA", st);
        return AE_OK;
    }
    if (!(sta & ACPI_STA_DEVICE_PRESENT))
        return sta & ACPI_STA_DEVICE_FUNCTIONING ? AE_OK : AE_CTRL_DEPTH;
    // \_SB's own ran first.
    if (h == context || !has_method(h, "_INI"))
        return AE_OK;
    st = acpi_evaluate_object(h, "_INI", nullptr, nullptr);
    if (ACPI_FAILURE(st))
        report(h, "_INI", st);
    return AE_OK;
}

}  // namespace

acpi_status acpi_initialize_objects(u32 flags)
{
    acpi_handle sb = nullptr;
    if (!(flags & ACPI_NO_OBJECT_INIT)) {
        reg_one(ACPI_ROOT_OBJECT, 0, nullptr, nullptr);
        acpi_status st = acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX,
                                             reg_one, nullptr, nullptr, nullptr);
        if (ACPI_FAILURE(st))
            return st;
    }
    if (flags & ACPI_NO_DEVICE_INIT)
        return AE_OK;
    if (ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB", &sb)) && has_method(sb, "_INI")) {
        acpi_status st = acpi_evaluate_object(sb, "_INI", nullptr, nullptr);
        if (ACPI_FAILURE(st))
            report(sb, "_INI", st);
    }
    return acpi_walk_namespace(ACPI_TYPE_ANY, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, ini_one, nullptr,
                               sb, nullptr);
}

}  // extern "C"
