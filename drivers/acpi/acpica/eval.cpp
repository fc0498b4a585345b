// The kit's evaluation calls over the namespace: method evaluation with
// external objects, device identification, the sleep-type look-up, notify
// handlers, the _OSI answers, and loading the firmware's tables.
#include "aml.h"
#include "hw_internal.h"
#include <tovra/mutex.h>
#include <tovra/string.h>

namespace aml {

static DEFINE_MUTEX(interp_mutex);

void interp_lock(void)
{
    mutex_lock(&interp_mutex);
}

void interp_unlock(void)
{
    mutex_unlock(&interp_mutex);
}

// Region handlers -------------------------------------------------------------

struct space_handler {
    acpi_adr_space_handler handler;
    void *context;
};

static struct space_handler space_handlers[256];

static acpi_status builtin_access(u8 space, acpi_physical_address addr, u32 bits, u64 *v, bool write,
                                  void *region_context)
{
    switch (space) {
    case ACPI_ADR_SPACE_SYSTEM_MEMORY:
        return write ? acpi_os_write_memory(addr, *v, bits) : acpi_os_read_memory(addr, v, bits);
    case ACPI_ADR_SPACE_SYSTEM_IO: {
        if (write)
            return acpi_os_write_port((acpi_io_address)addr, (u32)*v, bits);
        u32 x = 0;
        acpi_status st = acpi_os_read_port((acpi_io_address)addr, &x, bits);
        *v = x;
        return st;
    }
    case ACPI_ADR_SPACE_PCI_CONFIG: {
        auto *id = (struct acpi_pci_id *)region_context;
        return write ? acpi_os_write_pci_configuration(id, addr, *v, bits)
                     : acpi_os_read_pci_configuration(id, addr, v, bits);
    }
    }
    return AE_NO_HANDLER;
}

acpi_status space_access(u8 space, acpi_physical_address addr, u32 bits, u64 *v, bool write,
                         void *region_context)
{
    const struct space_handler &h = space_handlers[space];
    if (!h.handler)
        return builtin_access(space, addr, bits, v, write, region_context);
    u64 x = write ? *v : 0;
    acpi_status st = h.handler(write ? ACPI_WRITE : ACPI_READ, addr, bits, &x, h.context, region_context);
    if (!write)
        *v = x;
    return st;
}

// _OSI --------------------------------------------------------------------

struct osi_entry {
    char name[64];
    bool vendor;
    bool enabled;
};

static struct osi_entry osi_list[32] = {
    {"Windows 2000", true, true},       {"Windows 2001", true, true},
    {"Windows 2001 SP1", true, true},   {"Windows 2001.1", true, true},
    {"Windows 2001 SP2", true, true},   {"Windows 2001.1 SP1", true, true},
    {"Windows 2006", true, true},       {"Windows 2006.1", true, true},
    {"Windows 2006 SP1", true, true},   {"Windows 2006 SP2", true, true},
    {"Windows 2009", true, true},       {"Windows 2012", true, true},
    {"Windows 2013", true, true},       {"Module Device", false, true},
    {"Processor Device", false, true},  {"3.0 Thermal Model", false, true},
    {"3.0 _SCP Extensions", false, true}, {"Processor Aggregator Device", false, true},
};
static acpi_interface_handler osi_handler;

bool osi_supported(const char *s, u32 len)
{
    bool yes = false;
    for (const auto &e : osi_list)
        if (e.name[0] && e.enabled && strlen(e.name) == len && !memcmp(e.name, s, len))
            yes = true;
    return yes;
}

static acpi_status osi_method(struct state *st, struct object **args, struct object **ret)
{
    struct object *a = args ? args[0] : nullptr;
    if (!a || a->type != T_STRING)
        return AE_AML_OPERAND_TYPE;
    u32 yes = osi_supported(a->string.ptr, a->string.length) ? ACPI_UINT32_MAX : 0;
    if (osi_handler)
        yes = osi_handler(a->string.ptr, yes);
    *ret = obj_integer(yes ? ~0ull : 0);
    return *ret ? AE_OK : AE_NO_MEMORY;
}

// Notify ----------------------------------------------------------------------

struct notify_info {
    struct node *node;
    u32 value;
};

struct notify_call {
    acpi_notify_handler handler;
    void *context;
};

// The handlers are copied under the lock and called outside it: they
// evaluate methods and may install or remove handlers themselves.
static void notify_dispatch(void *context)
{
    auto *info = (struct notify_info *)context;
    u32 kind = info->value <= ACPI_MAX_SYS_NOTIFY ? 0 : 1;
    struct notify_call local[4];
    struct notify_call *calls = local;
    u32 count = 0;
    interp_lock();
    // The root's own handlers are the global ones: called once.
    struct notify_handler *lists[2] = {root_node ? root_node->notify[kind] : nullptr,
                                       info->node != root_node ? info->node->notify[kind] : nullptr};
    for (struct notify_handler *list : lists)
        for (struct notify_handler *h = list; h; h = h->next)
            count++;
    if (count > ARRAY_SIZE(local))
        calls = (struct notify_call *)acpi_os_allocate(count * sizeof(*calls));
    if (calls) {
        u32 i = 0;
        for (struct notify_handler *list : lists)
            for (struct notify_handler *h = list; h; h = h->next)
                calls[i++] = {h->handler, h->context};
    }
    interp_unlock();
    if (!calls) {
        acpi_os_printf("ACPI: No memory for Notify [%4.4s] value 0x%x\n", (const char *)&info->node->name,
                       info->value);
        count = 0;
    }
    for (u32 i = 0; i < count; i++)
        calls[i].handler(info->node, info->value, calls[i].context);
    if (calls != local)
        acpi_os_free(calls);
    acpi_os_free(info);
}

void queue_notify(struct node *n, u32 value)
{
    u32 kind = value <= ACPI_MAX_SYS_NOTIFY ? 0 : 1;
    if (!n->notify[kind] && !root_node->notify[kind]) {
        acpi_os_printf("ACPI: No handler for Notify [%4.4s] value 0x%x\n", (const char *)&n->name, value);
        return;
    }
    auto *info = (struct notify_info *)acpi_os_allocate(sizeof(struct notify_info));
    if (!info)
        return;
    info->node = n;
    info->value = value;
    if (acpi_os_execute(OSL_NOTIFY_HANDLER, notify_dispatch, info) != AE_OK)
        acpi_os_free(info);
}

// Path resolution for the external calls: a relative path below `handle`
// names that object's descendant; a single name is not searched upwards.
static acpi_status resolve(acpi_handle handle, const char *pathname, struct node **out)
{
    if (!root_node)
        return AE_NO_NAMESPACE;
    if (!pathname || !*pathname) {
        if (!handle)
            return AE_BAD_PARAMETER;
        *out = ns_from_handle(handle);
        return AE_OK;
    }
    if (pathname[0] == '\\' && !pathname[1]) {
        *out = root_node;
        return AE_OK;
    }
    if (pathname[0] != '\\' && !handle)
        return AE_BAD_PARAMETER;
    u8 segs[4 * 32];
    struct path p;
    acpi_status st = ns_parse_path_string(pathname, &p, segs, sizeof(segs));
    if (st)
        return st;
    struct node *scope = handle ? ns_from_handle(handle) : root_node;
    if (!p.root && !p.parents) {
        struct node *n = scope;
        for (u32 i = 0; i < p.segs && n; i++)
            n = ns_child(n, name4(p.seg + 4 * i));
        if (!n)
            return AE_NOT_FOUND;
        *out = ns_resolve_alias(n);
        return AE_OK;
    }
    return ns_lookup(&p, scope, out);
}

// Evaluates with the lock held; the result is an internal object or NULL.
static acpi_status evaluate_locked(struct node *n, struct acpi_object_list *params, struct object **ret)
{
    struct object *args[7] = {};
    u32 argc = params ? params->count : 0;
    if (argc > 7)
        return AE_LIMIT;
    acpi_status st = AE_OK;
    for (u32 i = 0; i < argc && !st; i++)
        st = obj_from_external(&params->pointer[i], &args[i]);
    if (!st)
        st = exec_method(n, args, argc, ret);
    for (u32 i = 0; i < argc; i++)
        obj_put(args[i]);
    return st;
}

static acpi_status evaluate_found(struct node *n, struct object **ret)
{
    if (!n)
        return AE_NOT_FOUND;
    acpi_status st = evaluate_locked(n, nullptr, ret);
    if (!st && !*ret)
        st = AE_AML_NO_RETURN_VALUE;
    return st;
}

static bool is_hex_id(const struct object *o)
{
    return o->type == T_INTEGER || o->type == T_STRING;
}

// A compressed EISA identifier as seven characters.
static void eisa_id(u32 v, char *out)
{
    static const char hexd[] = "0123456789ABCDEF";
    u32 id = __builtin_bswap32(v);
    out[0] = (char)('@' + ((id >> 26) & 0x1F));
    out[1] = (char)('@' + ((id >> 21) & 0x1F));
    out[2] = (char)('@' + ((id >> 16) & 0x1F));
    out[3] = hexd[(id >> 12) & 0xF];
    out[4] = hexd[(id >> 8) & 0xF];
    out[5] = hexd[(id >> 4) & 0xF];
    out[6] = hexd[id & 0xF];
    out[7] = '\0';
}

// The text of an identifier object: an EISA id or a string (hid), or a
// number in decimal (uid).
static u32 id_text(const struct object *o, bool uid, char *buf, u32 size)
{
    if (o->type == T_INTEGER) {
        if (!uid) {
            eisa_id((u32)o->integer, buf);
            return 8;
        }
        char tmp[24];
        u32 n = 0;
        u64 v = o->integer;
        do {
            tmp[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        for (u32 i = 0; i < n; i++)
            buf[i] = tmp[n - 1 - i];
        buf[n] = '\0';
        return n + 1;
    }
    u32 len = o->string.length + 1 < size ? o->string.length + 1 : size;
    memcpy(buf, o->string.ptr, len - 1);
    buf[len - 1] = '\0';
    return len;
}

}  // namespace aml

using namespace aml;

extern "C" {

u8 acpi_gbl_enable_interpreter_slack;
u8 acpi_gbl_all_methods_serialized;
u8 acpi_gbl_create_osi_method = 1;
u8 acpi_gbl_disable_ssdt_table_load;

acpi_status acpi_evaluate_object(acpi_handle object, const char *pathname,
                                 struct acpi_object_list *params, struct acpi_buffer *ret)
{
    if ((!object && !pathname) || (params && params->count && !params->pointer))
        return AE_BAD_PARAMETER;
    if (ret && ret->length != ACPI_ALLOCATE_BUFFER && ret->length != ACPI_ALLOCATE_LOCAL_BUFFER &&
        ret->length && !ret->pointer)
        return AE_BAD_PARAMETER;
    interp_lock();
    struct node *n;
    acpi_status st = resolve(object, pathname, &n);
    struct object *result = nullptr;
    if (!st)
        st = evaluate_locked(n, params, &result);
    if (!st && ret) {
        if (result) {
            st = obj_to_external(result, ret);
        } else {
            if (ret->length == ACPI_ALLOCATE_BUFFER || ret->length == ACPI_ALLOCATE_LOCAL_BUFFER)
                ret->pointer = nullptr;
            ret->length = 0;
        }
    }
    obj_put(result);
    interp_unlock();
    return st;
}

acpi_status acpi_evaluate_object_typed(acpi_handle object, const char *pathname,
                                       struct acpi_object_list *params, struct acpi_buffer *ret,
                                       acpi_object_type type)
{
    if (!ret)
        return AE_BAD_PARAMETER;
    bool allocate = ret->length == ACPI_ALLOCATE_BUFFER;
    acpi_status st = acpi_evaluate_object(object, pathname, params, ret);
    if (st)
        return st;
    if (type == ACPI_TYPE_ANY)
        return AE_OK;
    if (!ret->length)
        return AE_NULL_OBJECT;
    if (((union acpi_object *)ret->pointer)->type != type) {
        if (allocate) {
            acpi_os_free(ret->pointer);
            ret->pointer = nullptr;
            ret->length = ACPI_ALLOCATE_BUFFER;
        }
        return AE_TYPE;
    }
    return AE_OK;
}

acpi_status acpi_get_object_info(acpi_handle object, struct acpi_device_info **return_buffer)
{
    if (!object || !return_buffer)
        return AE_BAD_PARAMETER;
    interp_lock();
    if (!root_node) {
        interp_unlock();
        return AE_NO_NAMESPACE;
    }
    struct node *n = ns_from_handle(object);
    struct object *hid = nullptr, *uid = nullptr, *sub = nullptr, *cid = nullptr, *o;
    u16 valid = 0;
    u64 adr = 0;
    u8 sxd[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    u8 sxw[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    bool dev = n->type == T_DEVICE || n->type == T_PROCESSOR;
    if (dev) {
        // One walk over the children finds every object asked for.
        static constexpr u32 names[] = {
            name4("_HID"), name4("_UID"), name4("_SUB"), name4("_CID"), name4("_ADR"),
            name4("_S1D"), name4("_S2D"), name4("_S3D"), name4("_S4D"),
            name4("_S0W"), name4("_S1W"), name4("_S2W"), name4("_S3W"), name4("_S4W")};
        enum { HID, UID, SUB, CID, ADR, SXD, SXW = SXD + 4, NAMES = SXW + 5 };
        static_assert(ARRAY_SIZE(names) == NAMES);
        struct node *found[NAMES] = {};
        for (struct node *c = n->child; c; c = c->peer) {
            // Every one of them starts with '_'.
            if ((c->name & 0xff) != '_')
                continue;
            for (u32 i = 0; i < NAMES; i++) {
                if (c->name == names[i] && !found[i]) {
                    found[i] = c;
                    break;
                }
            }
        }
        if (!evaluate_found(found[HID], &hid) && !is_hex_id(hid)) {
            obj_put(hid);
            hid = nullptr;
        }
        if (!evaluate_found(found[UID], &uid) && !is_hex_id(uid)) {
            obj_put(uid);
            uid = nullptr;
        }
        if (!evaluate_found(found[SUB], &sub) && sub->type != T_STRING) {
            obj_put(sub);
            sub = nullptr;
        }
        evaluate_found(found[CID], &cid);
        if (!evaluate_found(found[ADR], &o)) {
            if (o->type == T_INTEGER) {
                adr = o->integer;
                valid |= ACPI_VALID_ADR;
            }
            obj_put(o);
        }
        for (u32 i = 0; i < 4; i++) {
            if (!evaluate_found(found[SXD + i], &o)) {
                if (o->type == T_INTEGER) {
                    sxd[i] = (u8)o->integer;
                    valid |= ACPI_VALID_SXDS;
                }
                obj_put(o);
            }
        }
        for (u32 i = 0; i < 5; i++) {
            if (!evaluate_found(found[SXW + i], &o)) {
                if (o->type == T_INTEGER) {
                    sxw[i] = (u8)o->integer;
                    valid |= ACPI_VALID_SXWS;
                }
                obj_put(o);
            }
        }
    }
    // The compatible ids: one id or a package of them.
    u32 ncid = 0;
    struct object **cids = nullptr;
    if (cid) {
        if (cid->type == T_PACKAGE) {
            ncid = cid->package.count;
            cids = cid->package.elems;
        } else {
            ncid = 1;
            cids = &cid;
        }
        for (u32 i = 0; i < ncid; i++)
            if (!cids[i] || !is_hex_id(cids[i]))
                ncid = 0;
    }
    u32 strings = 0;
    char tmp[256];
    if (hid)
        strings += id_text(hid, false, tmp, sizeof(tmp));
    if (uid)
        strings += id_text(uid, true, tmp, sizeof(tmp));
    if (sub)
        strings += id_text(sub, false, tmp, sizeof(tmp));
    for (u32 i = 0; i < ncid; i++)
        strings += id_text(cids[i], false, tmp, sizeof(tmp));
    u32 size = sizeof(struct acpi_device_info) + ncid * sizeof(struct acpi_pnp_device_id) + strings;
    auto *info = (struct acpi_device_info *)acpi_os_allocate_zeroed(size);
    if (!info) {
        obj_put(hid), obj_put(uid), obj_put(sub), obj_put(cid);
        interp_unlock();
        return AE_NO_MEMORY;
    }
    char *w = (char *)&info->compatible_id_list.ids[ncid];
    auto put = [&](struct object *src, bool is_uid, struct acpi_pnp_device_id *id) {
        u32 len = id_text(src, is_uid, w, sizeof(tmp));
        id->string = w;
        id->length = len;
        w += len;
    };
    if (hid) {
        put(hid, false, &info->hardware_id);
        valid |= ACPI_VALID_HID;
    }
    if (uid) {
        put(uid, true, &info->unique_id);
        valid |= ACPI_VALID_UID;
    }
    if (sub) {
        put(sub, false, &info->subsystem_id);
        valid |= ACPI_VALID_SUB;
    }
    if (ncid) {
        for (u32 i = 0; i < ncid; i++)
            put(cids[i], false, &info->compatible_id_list.ids[i]);
        info->compatible_id_list.count = ncid;
        info->compatible_id_list.list_size =
            sizeof(struct acpi_pnp_device_id_list) + ncid * sizeof(struct acpi_pnp_device_id) + strings;
        valid |= ACPI_VALID_CID;
    }
    info->info_size = size;
    info->name = n->name;
    info->type = n->type;
    if (n->type == T_METHOD && n->obj)
        info->param_count = n->obj->method.flags & 7;
    info->valid = valid;
    info->address = adr;
    memcpy(info->highest_dstates, sxd, sizeof(sxd));
    memcpy(info->lowest_dstates, sxw, sizeof(sxw));
    obj_put(hid), obj_put(uid), obj_put(sub), obj_put(cid);
    interp_unlock();
    *return_buffer = info;
    return AE_OK;
}

// acpi_get_devices: the hardware ID (or one compatible ID) must match when
// one is asked for; a device whose _STA says neither present nor
// functioning is skipped with everything below it.
struct get_devices_walk {
    const char *hid;
    acpi_walk_callback user_function;
    void *context;
};

static bool device_has_id(acpi_handle handle, const char *hid)
{
    struct acpi_device_info *info;
    if (ACPI_FAILURE(acpi_get_object_info(handle, &info)))
        return false;
    bool match = (info->valid & ACPI_VALID_HID) && !strcmp(info->hardware_id.string, hid);
    if (!match && (info->valid & ACPI_VALID_CID)) {
        for (u32 i = 0; i < info->compatible_id_list.count && !match; i++)
            match = !strcmp(info->compatible_id_list.ids[i].string, hid);
    }
    ACPI_FREE(info);
    return match;
}

static acpi_status get_device_callback(acpi_handle handle, u32 level, void *context,
                                       void **return_value)
{
    auto *w = (struct get_devices_walk *)context;
    if (w->hid && !device_has_id(handle, w->hid))
        return AE_OK;
    union acpi_object sta;
    struct acpi_buffer buf = {sizeof(sta), &sta};
    if (ACPI_SUCCESS(acpi_evaluate_object(handle, "_STA", nullptr, &buf)) && buf.length &&
        sta.type == ACPI_TYPE_INTEGER &&
        !(sta.integer.value & (ACPI_STA_DEVICE_PRESENT | ACPI_STA_DEVICE_FUNCTIONING)))
        return AE_CTRL_DEPTH;
    return w->user_function(handle, level, w->context, return_value);
}

acpi_status acpi_get_devices(const char *hid, acpi_walk_callback user_function, void *context,
                             void **return_value)
{
    if (!user_function)
        return AE_BAD_PARAMETER;
    struct get_devices_walk w = {hid, user_function, context};
    return acpi_walk_namespace(ACPI_TYPE_DEVICE, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX,
                               get_device_callback, nullptr, &w, return_value);
}

acpi_status acpi_get_sleep_type_data(u8 sleep_state, u8 *slp_typ_a, u8 *slp_typ_b)
{
    if (sleep_state >= ACPI_S_STATE_COUNT || !slp_typ_a || !slp_typ_b)
        return AE_BAD_PARAMETER;
    char path[] = "\\_S0_";
    path[3] = (char)('0' + sleep_state);
    interp_lock();
    struct node *n;
    acpi_status st = resolve(nullptr, path, &n);
    struct object *r = nullptr;
    if (!st)
        st = evaluate_locked(n, nullptr, &r);
    if (!st && !r)
        st = AE_AML_NO_RETURN_VALUE;
    if (!st) {
        // One element holds both values (a in bits 0-7, b in 8-15); two or
        // more hold one each.
        struct object **e = r->type == T_PACKAGE ? r->package.elems : nullptr;
        u32 count = e ? r->package.count : 0;
        if (!e)
            st = AE_AML_OPERAND_TYPE;
        else if (!count)
            st = AE_AML_PACKAGE_LIMIT;
        else if (!e[0] || e[0]->type != T_INTEGER || (count > 1 && (!e[1] || e[1]->type != T_INTEGER)))
            st = AE_AML_OPERAND_TYPE;
        else if (count == 1) {
            *slp_typ_a = (u8)e[0]->integer;
            *slp_typ_b = (u8)(e[0]->integer >> 8);
        } else {
            *slp_typ_a = (u8)e[0]->integer;
            *slp_typ_b = (u8)e[1]->integer;
        }
    }
    obj_put(r);
    interp_unlock();
    if (st && st != AE_NOT_FOUND)
        acpi_os_printf("ACPI Error: While evaluating Sleep State [%s] (%s)\n", path + 1,
                       acpi_format_exception(st));
    return st;
}

// A function is installed once per object and kind; other functions join
// it and are called in installation order.
acpi_status acpi_install_notify_handler(acpi_handle device, u32 handler_type,
                                        acpi_notify_handler handler, void *context)
{
    if (!device || !handler || !handler_type || handler_type > ACPI_ALL_NOTIFY)
        return AE_BAD_PARAMETER;
    if (!root_node)
        return AE_NO_NAMESPACE;
    struct node *n = ns_from_handle(device);
    if (n != root_node && n->type != T_DEVICE && n->type != T_PROCESSOR && n->type != T_THERMAL &&
        n->type != T_POWER)
        return AE_TYPE;
    struct notify_handler *fresh[2] = {};
    for (u32 k = 0; k < 2; k++)
        if (handler_type & (1u << k)) {
            fresh[k] = (struct notify_handler *)acpi_os_allocate_zeroed(sizeof(struct notify_handler));
            if (!fresh[k]) {
                acpi_os_free(fresh[0]);
                return AE_NO_MEMORY;
            }
        }
    interp_lock();
    acpi_status st = AE_OK;
    for (u32 k = 0; k < 2; k++)
        for (struct notify_handler *h = fresh[k] ? n->notify[k] : nullptr; h; h = h->next)
            if (h->handler == handler)
                st = AE_ALREADY_EXISTS;
    for (u32 k = 0; k < 2 && !st; k++) {
        if (!fresh[k])
            continue;
        struct notify_handler **link = &n->notify[k];
        while (*link)
            link = &(*link)->next;
        *fresh[k] = {nullptr, handler, context};
        *link = fresh[k];
        fresh[k] = nullptr;
    }
    interp_unlock();
    acpi_os_free(fresh[0]);
    acpi_os_free(fresh[1]);
    return st;
}

// The link that holds the handler, or the list's end.
static struct notify_handler **notify_link(struct notify_handler **link, acpi_notify_handler handler)
{
    while (*link && (*link)->handler != handler)
        link = &(*link)->next;
    return link;
}

acpi_status acpi_remove_notify_handler(acpi_handle device, u32 handler_type,
                                       acpi_notify_handler handler)
{
    if (!device || !handler || !handler_type || handler_type > ACPI_ALL_NOTIFY)
        return AE_BAD_PARAMETER;
    if (!root_node)
        return AE_NO_NAMESPACE;
    struct node *n = ns_from_handle(device);
    interp_lock();
    acpi_status st = AE_OK;
    for (u32 k = 0; k < 2; k++)
        if ((handler_type & (1u << k)) && !*notify_link(&n->notify[k], handler))
            st = AE_BAD_PARAMETER;
    struct notify_handler *gone[2] = {};
    for (u32 k = 0; k < 2 && !st; k++) {
        if (!(handler_type & (1u << k)))
            continue;
        struct notify_handler **link = notify_link(&n->notify[k], handler);
        gone[k] = *link;
        *link = gone[k]->next;
    }
    interp_unlock();
    acpi_os_free(gone[0]);
    acpi_os_free(gone[1]);
    // A dispatch may hold a copy of the handler: it finishes before the
    // caller frees its context.
    if (!st)
        acpi_os_wait_events_complete();
    return st;
}

// One handler per address space for the whole namespace: QEMU's machines
// have no device-local regions of the same space.
acpi_status acpi_install_address_space_handler(acpi_handle device, u8 space_id,
                                               acpi_adr_space_handler handler,
                                               acpi_adr_space_setup setup, void *context)
{
    if (!device || !handler)
        return AE_BAD_PARAMETER;
    interp_lock();
    acpi_status st = AE_OK;
    if (space_handlers[space_id].handler)
        st = space_handlers[space_id].handler == handler ? AE_SAME_HANDLER : AE_ALREADY_EXISTS;
    else
        space_handlers[space_id] = {handler, context};
    interp_unlock();
    return st;
}

acpi_status acpi_remove_address_space_handler(acpi_handle device, u8 space_id,
                                              acpi_adr_space_handler handler)
{
    if (!device || !handler)
        return AE_BAD_PARAMETER;
    interp_lock();
    acpi_status st = AE_NOT_EXIST;
    if (space_handlers[space_id].handler == handler) {
        space_handlers[space_id] = {};
        st = AE_OK;
    }
    interp_unlock();
    return st;
}

acpi_status acpi_install_interface(const char *interface_name)
{
    if (!interface_name || !*interface_name || strlen(interface_name) >= sizeof(osi_list[0].name))
        return AE_BAD_PARAMETER;
    interp_lock();
    struct osi_entry *free_slot = nullptr;
    for (auto &e : osi_list) {
        if (!strcmp(e.name, interface_name)) {
            acpi_status st = e.enabled ? AE_ALREADY_EXISTS : AE_OK;
            e.enabled = true;
            interp_unlock();
            return st;
        }
        if (!e.name[0] && !free_slot)
            free_slot = &e;
    }
    if (!free_slot) {
        interp_unlock();
        return AE_NO_MEMORY;
    }
    strcpy(free_slot->name, interface_name);
    free_slot->enabled = true;
    free_slot->vendor = false;
    interp_unlock();
    return AE_OK;
}

acpi_status acpi_remove_interface(const char *interface_name)
{
    if (!interface_name || !*interface_name)
        return AE_BAD_PARAMETER;
    interp_lock();
    acpi_status st = AE_NOT_EXIST;
    for (auto &e : osi_list) {
        if (e.name[0] && !strcmp(e.name, interface_name)) {
            st = e.enabled ? AE_OK : AE_NOT_EXIST;
            e.enabled = false;
        }
    }
    interp_unlock();
    return st;
}

acpi_status acpi_update_interfaces(u8 action)
{
    bool enable = action & ACPI_ENABLE_INTERFACES;
    interp_lock();
    for (auto &e : osi_list) {
        if (!e.name[0])
            continue;
        if ((e.vendor && (action & ACPI_VENDOR_STRINGS)) || (!e.vendor && (action & ACPI_FEATURE_STRINGS)))
            e.enabled = enable;
    }
    interp_unlock();
    return AE_OK;
}

acpi_status acpi_install_interface_handler(acpi_interface_handler handler)
{
    interp_lock();
    acpi_status st = AE_OK;
    if (handler && osi_handler)
        st = AE_ALREADY_EXISTS;
    else
        osi_handler = handler;
    interp_unlock();
    return st;
}

// Start-up -----------------------------------------------------------------------

acpi_status acpi_initialize_subsystem(void)
{
    interp_lock();
    acpi_status st = ns_init();
    if (!st && acpi_gbl_create_osi_method && !ns_child(root_node, name4("_OSI"))) {
        u8 seg[4] = {'_', 'O', 'S', 'I'};
        struct path p = {true, 0, 1, seg};
        struct node *n;
        st = ns_create(&p, root_node, T_METHOD, &n);
        if (!st) {
            n->obj = obj_new(T_METHOD);
            if (!n->obj) {
                st = AE_NO_MEMORY;
            } else {
                n->obj->method.flags = 1;
                n->obj->method.native = osi_method;
            }
        }
    }
    interp_unlock();
    return st;
}

// The table's bytes stay where they are: methods run from them.
acpi_status acpi_load_table(struct acpi_table_header *table)
{
    if (!table || table->length < sizeof(*table))
        return AE_BAD_PARAMETER;
    interp_lock();
    acpi_status st = ns_init();
    if (!st)
        st = exec_load_table((const u8 *)(table + 1), table->length - sizeof(*table),
                             table->revision < 2);
    interp_unlock();
    // GPE methods of a table loaded after the events were set up.
    if (!st)
        acpi_ev_update_gpes();
    return st;
}

// Operation regions of the given space that overlap a range: each is
// printed when asked to warn; the result is their number.
struct range_walk {
    u8 space;
    u64 start, end;
    u8 warn;
    u32 count;
};

static acpi_status range_cb(acpi_handle h, u32, void *context, void **)
{
    auto *w = (struct range_walk *)context;
    struct node *n = (struct node *)h;
    struct object *r = n->obj;
    if (!r || r->type != T_REGION || r->region.space != w->space || !r->region.length)
        return AE_OK;
    u64 rs = r->region.address, re = r->region.address + r->region.length - 1;
    if (rs > w->end || re < w->start)
        return AE_OK;
    w->count++;
    if (w->warn) {
        char path[128];
        if (ns_path_length(n) <= sizeof(path)) {
            ns_full_path(n, path, sizeof(path));
            acpi_os_printf("ACPI Warning: %s range 0x%llx-0x%llx conflicts with OpRegion "
                           "0x%llx-0x%llx (%s)\n",
                           w->space == ACPI_ADR_SPACE_SYSTEM_IO ? "SystemIO" : "SystemMemory",
                           (unsigned long long)w->start, (unsigned long long)w->end,
                           (unsigned long long)rs, (unsigned long long)re, path);
        }
    }
    return AE_OK;
}

acpi_status acpi_check_address_range(u8 space_id, acpi_physical_address address, acpi_size length,
                                     u8 warn)
{
    if (space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && space_id != ACPI_ADR_SPACE_SYSTEM_IO)
        return AE_BAD_PARAMETER;
    if (!length || !root_node)
        return AE_OK;
    struct range_walk w = {space_id, address, (u64)address + length - 1, warn, 0};
    acpi_walk_namespace(ACPI_TYPE_REGION, ACPI_ROOT_OBJECT, ACPI_UINT32_MAX, range_cb, nullptr, &w,
                        nullptr);
    return w.count;
}

acpi_status acpi_terminate(void)
{
    // The SCI and the queues first: their work may still evaluate.
    acpi_os_terminate();
    interp_lock();
    ns_destroy();
    interp_unlock();
    return AE_OK;
}

}  // extern "C"
