#pragma once
// The interpreter's own records: namespace nodes, the values AML computes
// with, and the entry points shared by the namespace, the executor and the
// evaluation calls. AML is executed straight from the table's bytes: a
// method keeps a pointer into its table, nothing is copied or pre-parsed.
#include <acpi/acpi.h>
#include <acpi/acpixf.h>

namespace aml {

// Internal object kinds share the external type numbers where one exists.
enum : u8 {
    T_ANY = ACPI_TYPE_ANY,
    T_INTEGER = ACPI_TYPE_INTEGER,
    T_STRING = ACPI_TYPE_STRING,
    T_BUFFER = ACPI_TYPE_BUFFER,
    T_PACKAGE = ACPI_TYPE_PACKAGE,
    T_FIELD_UNIT = ACPI_TYPE_FIELD_UNIT,
    T_DEVICE = ACPI_TYPE_DEVICE,
    T_EVENT = ACPI_TYPE_EVENT,
    T_METHOD = ACPI_TYPE_METHOD,
    T_MUTEX = ACPI_TYPE_MUTEX,
    T_REGION = ACPI_TYPE_REGION,
    T_POWER = ACPI_TYPE_POWER,
    T_PROCESSOR = ACPI_TYPE_PROCESSOR,
    T_THERMAL = ACPI_TYPE_THERMAL,
    T_BUFFER_FIELD = ACPI_TYPE_BUFFER_FIELD,
    T_DEBUG = ACPI_TYPE_DEBUG_OBJECT,
    T_REFERENCE = ACPI_TYPE_LOCAL_REFERENCE,
};

// Kinds of reference.
enum : u8 {
    REF_NODE,   // RefOf a named object
    REF_INDEX,  // Index into a package, buffer or string
    REF_NAME,   // a name inside a package, resolved when used
};

// Kinds of field unit.
enum : u8 { FIELD_REGION, FIELD_INDEX, FIELD_BANK };

struct node;
struct object;
struct state;
typedef acpi_status (*native_method)(struct state *st, struct object **args, struct object **ret);

struct object {
    u8 type;
    u8 kind;  // reference or field kind
    u8 flags;
    u32 refcount;
    union {
        u64 integer;
        struct {
            u32 length;
            char *ptr;  // length + 1 bytes, NUL-terminated
        } string;
        struct {
            u32 length;
            u8 *ptr;
        } buffer;
        struct {
            u32 count;
            struct object **elems;  // NULL entries are uninitialised
        } package;
        struct {
            const u8 *aml;
            u32 length;
            u8 flags;  // arguments in bits 0-2, serialised bit 3
            u8 int32;  // the table's integers are 32 bits wide
            native_method native;
        } method;
        struct {
            u8 space;
            u64 address;
            u64 length;
            struct node *node;
        } region;
        struct {
            struct object *region;  // or the data field of an index field
            struct object *index;   // index field or bank register
            u64 bank_value;
            u32 bit_offset;
            u32 bit_length;
            u8 flags;  // access type, lock and update rule as AML writes them
        } field;
        struct {
            struct object *buffer;
            u32 bit_offset;
            u32 bit_length;
        } buffer_field;
        struct {
            void *owner;  // the frame that holds it
            u16 depth;
            u8 sync_level;
        } mutex;
        struct {
            struct node *node;
            struct object *target;  // REF_INDEX: what is indexed
            u32 index;
            struct node *scope;   // REF_NAME: where the name is looked up
            const u8 *path;       // REF_NAME: the name string in the table
        } ref;
        struct {
            u32 proc_id;
            u32 pblk_address;
            u32 pblk_length;
        } processor;
        struct {
            u32 system_level;
            u32 resource_order;
        } power;
    };
};

// Several handlers of one kind may watch one object (a wake notifier and
// a hot-plug driver); each is removed by its function alone.
struct notify_handler {
    struct notify_handler *next;
    acpi_notify_handler handler;
    void *context;
};

struct attached_data {
    struct attached_data *next;
    acpi_object_handler handler;
    void *data;
};

struct node {
    u32 name;  // four characters, first in the lowest byte
    u8 type;
    u8 flags;
    struct node *parent;
    struct node *child;  // first child
    struct node *peer;   // next sibling
    struct object *obj;
    struct notify_handler *notify[2];  // system, device: in installation order
    struct attached_data *data;
};

enum : u8 {
    NODE_TEMPORARY = 1,  // created by a running method, deleted when it returns
    NODE_ALIAS = 2,      // obj is a REF_NODE to the aliased node
};

// A parsed NameString.
struct path {
    bool root;
    u8 parents;
    u32 segs;
    const u8 *seg;  // segs * 4 bytes
};

// Namespace (ns.cpp). The caller holds the interpreter lock.
extern struct node *root_node;
acpi_status ns_init(void);
void ns_destroy(void);
struct node *ns_child(struct node *parent, u32 name);
acpi_status ns_lookup(const struct path *p, struct node *scope, struct node **out);
acpi_status ns_create(const struct path *p, struct node *scope, u8 type, struct node **out);
void ns_delete(struct node *n);
struct node *ns_from_handle(acpi_handle h);
acpi_status ns_parse_path_string(const char *s, struct path *p, u8 *buf, u32 bufsize);
u32 ns_path_length(const struct node *n);
void ns_full_path(const struct node *n, char *buf, u32 size);
struct node *ns_resolve_alias(struct node *n);

// Objects (obj.cpp).
struct object *obj_new(u8 type);
struct object *obj_integer(u64 v);
struct object *obj_string(const char *s, u32 len);
struct object *obj_buffer(const u8 *data, u32 len);
struct object *obj_package(u32 count);
void obj_get(struct object *o);
void obj_put(struct object *o);
struct object *obj_copy(struct object *o);
acpi_status obj_to_external(struct object *o, struct acpi_buffer *buf);
acpi_status obj_from_external(const union acpi_object *e, struct object **out);

// Execution (exec.cpp).
acpi_status exec_load_table(const u8 *aml, u32 length, u8 int32);
acpi_status exec_method(struct node *n, struct object **args, u32 argc, struct object **ret);
acpi_status exec_read_field(struct object *field, struct object **out);
acpi_status exec_resolve_name(struct object *ref, struct node **out);
extern u32 loop_limit;  // iterations one While may run
extern u32 call_depth_limit;

// A region access through the installed handler or the built-in one.
acpi_status space_access(u8 space, acpi_physical_address addr, u32 bits, u64 *v, bool write,
                         void *region_context);

// The one lock around all interpretation and namespace changes.
void interp_lock(void);
void interp_unlock(void);

// Notify queueing and the _OSI answer (eval.cpp).
void queue_notify(struct node *n, u32 value);
bool osi_supported(const char *s, u32 len);

constexpr u32 name4(const char *s)
{
    return (u32)(u8)s[0] | (u32)(u8)s[1] << 8 | (u32)(u8)s[2] << 16 | (u32)(u8)s[3] << 24;
}

inline u32 name4(const u8 *s)
{
    return (u32)s[0] | (u32)s[1] << 8 | (u32)s[2] << 16 | (u32)s[3] << 24;
}

}  // namespace aml
