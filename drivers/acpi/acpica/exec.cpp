// The AML executor: decodes byte code straight from the table and runs it.
// Loading a table runs its top-level terms (creating the namespace);
// running a method runs its body with its own arguments and locals. Every
// read is bounded by the enclosing package, loops and nesting are bounded,
// and a fault in the byte code ends the method with a status, never the
// kernel.
#include "aml.h"
#include <tovra/string.h>

extern "C" {
// debug_print checks this on every store into the Debug object. While it is zero the stored value
// is not dereferenced there, so no field is read on behalf of the output.
u8 acpi_gbl_enable_aml_debug_object;
}

namespace aml {

// Passes one While may make before exec_while ends it with AE_AML_INFINITE_LOOP. The count starts
// again each time a loop is entered, so nested loops multiply it; the budget in struct state
// bounds their total.
u32 loop_limit = 0xFFFF;
// Method frames that may be open at once in one evaluation: the seventh nested call is refused
// with AE_AML_METHOD_LIMIT. Native methods return before the check and do not count.
u32 call_depth_limit = 6;

namespace {

// Expression nesting and method calls together: each level costs up to
// some 300 bytes of an 8 KiB kernel stack.
constexpr u32 NEST_LIMIT = 16;
// Terms one evaluation may run, so nested loops stay bounded too.
constexpr u32 OP_BUDGET = 4000000;
// Longer waits are shortened, not refused: Sleep(5000) waits 1000 ms and the method goes on as if
// it had waited in full. Stall is cut in the same way.
constexpr u32 SLEEP_LIMIT_MS = 1000;
constexpr u32 STALL_LIMIT_US = 100;
// Slots for mutexes held at once by one evaluation. A mutex takes one slot however often its owner
// acquires it; with all eight in use, Acquire of another free mutex reports a timeout.
constexpr u32 MAX_HELD = 8;

// Break and Continue travel up through exec_list as statuses until exec_while catches them. They
// lie in the control range from 0x4000, so they are not reported as load errors. call_method turns
// one that leaves a body into AE_AML_NO_WHILE, so a callee cannot break its caller's loop.
constexpr acpi_status CTRL_BREAK = 0x4009;
constexpr acpi_status CTRL_CONTINUE = 0x400A;

// A node to delete when the method that created it ends. New entries go to the head of the list,
// so the contents of a device made inside a method are deleted before the device itself.
struct temp_node {
    struct temp_node *next;
    struct node *node;
};

// What one running method can name. Each set argument and local holds its own reference, and null
// means not set yet. Relative names are looked up from scope, which def_scope_like changes while
// it runs a nested body.
struct frame {
    struct object *args[7];
    struct object *locals[8];
    struct node *scope;
    struct temp_node *temps;
    // Integers are 32 bits wide in this frame. The value comes from the method object, not from
    // the caller, so a 32-bit method keeps its arithmetic when a 64-bit one calls it.
    bool int32;
};

}  // namespace

// One evaluation from its entry point to its end. Nested method calls share it, and only f is
// swapped for the callee's frame, so the limits and the held mutexes cover the whole call tree.
struct state {
    struct frame *f;
    // Open expressions, expression statements and method calls, counted together against
    // NEST_LIMIT. Whoever raises it must lower it again on every way out, the refused one
    // included.
    u32 nest;
    u32 calls;
    // Counts down and is not refilled during an evaluation. Each call of eval and each expression
    // statement takes one.
    u32 budget;
    // The value of a Return on its way from exec_term to call_method. It owns a reference, which
    // call_method hands to its caller or drops.
    struct object *ret;
    // Set while a table's top-level terms run. Nodes created then stay, unknown names in
    // expressions become references for later, and failing terms are printed.
    bool loading;
    // Mutexes acquired and not yet released, with one reference per used slot. release_held and
    // state_done go through these to free what a method left locked.
    struct object *held[MAX_HELD];
};

namespace {

enum : u8 {
    TGT_NONE,
    TGT_LOCAL,
    TGT_ARG,
    TGT_NODE,
    TGT_REF,
    TGT_DEBUG,
};

// A parsed place to store into, filled by parse_target and used by store_value. ref owns a
// reference that drop_target must release; node is only borrowed from the namespace.
struct target {
    u8 kind;
    u8 index;
    struct node *node;
    struct object *ref;
};

// On success p stands behind the expression and *out owns a reference that the caller must put.
// The object may be the one a name or local holds, so it must be copied before it is changed.
acpi_status eval(struct state *st, const u8 *&p, const u8 *end, struct object **out);
// Takes p by value: the caller's own position does not move, and the caller has to step past the
// body itself.
acpi_status exec_list(struct state *st, const u8 *p, const u8 *end);
acpi_status call_method(struct state *st, struct node *n, struct object **args, u32 argc,
                        struct object **ret);
acpi_status read_field(struct state *st, struct object *f, struct object **out);
acpi_status write_field(struct state *st, struct object *f, struct object *val);
acpi_status node_value(struct state *st, struct node *n, struct object **out);

// Cuts a value to the integer width of the running frame: 0x100000005 becomes 5 in a 32-bit frame.
// Without a frame the full 64 bits are kept.
u64 trunc(struct state *st, u64 v)
{
    return st->f && st->f->int32 ? (v & 0xFFFFFFFFull) : v;
}

// AML's True, all bits set in the current width. It also serves as "no match" for Match and "timed
// out" for Acquire and Wait.
u64 ones(struct state *st)
{
    return trunc(st, ~0ull);
}

u32 int_bytes(struct state *st)
{
    return st->f && st->f->int32 ? 4 : 8;
}

// Byte-code primitives ---------------------------------------------------

acpi_status pkglen(const u8 *&p, const u8 *end, const u8 **pkg_end)
{
    // The encoded length counts from its own first byte, so that position is kept to compute the
    // package end.
    const u8 *start = p;
    if (p >= end)
        return AE_AML_NO_OPERAND;
    u8 lead = *p++;
    // The top two bits give the number of bytes that follow. With none, the low six bits are the
    // length. Otherwise the low nibble comes first and each byte adds eight higher bits: 0x42 0x05
    // gives 2 | 0x05 << 4 = 0x52, or 82 bytes.
    u32 follow = lead >> 6;
    u32 len;
    if (!follow) {
        len = lead & 0x3F;
    } else {
        if (lead & 0x30)
            return AE_AML_BAD_OPCODE;
        if (end - p < (long)follow)
            return AE_AML_NO_OPERAND;
        len = lead & 0x0F;
        for (u32 i = 0; i < follow; i++)
            len |= (u32)*p++ << (4 + 8 * i);
    }
    // A length shorter than its own encoding would put the end before p, and one beyond end would
    // leave the enclosing package. Refusing both keeps every inner package within the outer one.
    if (len < (u32)(p - start) || len > (u32)(end - start))
        return AE_AML_NO_OPERAND;
    *pkg_end = start + len;
    return AE_OK;
}

bool lead_name_char(u8 c)
{
    return c == '_' || (c >= 'A' && c <= 'Z');
}

// None of these bytes is an opcode in eval_inner, so one byte tells a name from an operator. The
// null name 0x00 is left out on purpose here: as an operand that byte is Zero, and as a target it
// means no target.
bool is_name_start(u8 c)
{
    return lead_name_char(c) || c == '\\' || c == '^' || c == 0x2E || c == 0x2F;
}

acpi_status name_string(const u8 *&p, const u8 *end, struct path *out)
{
    // Nothing is copied: out->seg will point into the byte code, so the path is good only as long
    // as that memory is. The bytes 5C 2E "_SB_" "PCI0" give root set, no parents and two segments.
    out->root = false;
    out->parents = 0;
    out->segs = 0;
    if (p < end && *p == '\\') {
        out->root = true;
        p++;
    } else {
        while (p < end && *p == '^') {
            out->parents++;
            p++;
        }
    }
    if (p >= end)
        return AE_AML_NO_OPERAND;
    u32 segs;
    // The null name: a prefix with no segment after it. A backslash before it names the root and a
    // caret the parent; segs stays zero.
    if (*p == 0x00) {
        p++;
        out->seg = p;
        return AE_OK;
    } else if (*p == 0x2E) {
        segs = 2;
        p++;
    } else if (*p == 0x2F) {
        p++;
        if (p >= end)
            return AE_AML_NO_OPERAND;
        segs = *p++;
        if (!segs)
            return AE_AML_BAD_NAME;
    } else {
        segs = 1;
    }
    if ((u32)(end - p) < segs * 4)
        return AE_AML_NO_OPERAND;
    // All characters are checked before the path is filled in, so users of the path can treat each
    // segment as four valid name characters. Digits are accepted except at the start of a segment.
    for (u32 i = 0; i < segs * 4; i += 4) {
        if (!lead_name_char(p[i]))
            return AE_AML_BAD_NAME;
        for (u32 j = 1; j < 4; j++) {
            u8 c = p[i + j];
            if (!lead_name_char(c) && !(c >= '0' && c <= '9'))
                return AE_AML_BAD_NAME;
        }
    }
    out->seg = p;
    out->segs = segs;
    p += segs * 4;
    return AE_OK;
}

// Reads n little-endian bytes, n being at most 8: the bytes 34 12 with n = 2 give 0x1234. Too few
// bytes leave p where it was.
acpi_status take(const u8 *&p, const u8 *end, u32 n, u64 *v)
{
    if ((u32)(end - p) < n)
        return AE_AML_NO_OPERAND;
    u64 r = 0;
    for (u32 i = 0; i < n; i++)
        r |= (u64)p[i] << (8 * i);
    p += n;
    *v = r;
    return AE_OK;
}

// Frames and temporaries ---------------------------------------------------

struct object *new_int(struct state *st, u64 v)
{
    return obj_integer(trunc(st, v));
}

// The slot takes over the caller's reference to o, so the caller must not put it afterwards. The
// old object is released first; o therefore has to hold a reference of its own, apart from the
// slot's.
void set_obj(struct object **slot, struct object *o)
{
    obj_put(*slot);
    *slot = o;
}

// Outside loading, a node belongs to the frame that created it, and call_method deletes it when
// the method ends. Without that, the next call of the same method would meet its own names again.
acpi_status add_temp(struct state *st, struct node *n)
{
    if (st->loading || !st->f)
        return AE_OK;
    auto *t = (struct temp_node *)acpi_os_allocate(sizeof(struct temp_node));
    if (!t)
        return AE_NO_MEMORY;
    n->flags |= NODE_TEMPORARY;
    t->node = n;
    t->next = st->f->temps;
    st->f->temps = t;
    return AE_OK;
}

// Creating a named object: at load time a duplicate is an error the table
// made; in a method the same definition run twice is too.
acpi_status create_node(struct state *st, const struct path *pth, u8 type, struct node **out)
{
    // Relative names are created below the frame's current scope. When the name exists already,
    // *out is the existing node: the check below and def_create_field both look at it.
    acpi_status s = ns_create(pth, st->f ? st->f->scope : root_node, type, out);
    if (s == AE_ALREADY_EXISTS) {
        // A scope the namespace predefines may be given as a device.
        if (st->loading && (*out)->type == type && !(*out)->obj)
            return AE_OK;
        return s;
    }
    if (s != AE_OK)
        return s;
    return add_temp(st, *out);
}

// Conversions --------------------------------------------------------------

acpi_status deref(struct state *st, struct object *o, struct object **out);

// The first byte is the lowest: {0x01, 0x02} gives 0x0201. Bytes beyond the integer width are
// ignored and a shorter buffer is zero-extended.
u64 buf_to_int(struct state *st, const u8 *b, u32 len)
{
    u64 v = 0;
    u32 n = len < int_bytes(st) ? len : int_bytes(st);
    for (u32 i = 0; i < n; i++)
        v |= (u64)b[i] << (8 * i);
    return v;
}

// Implicit string-to-integer conversion reads hexadecimal digits.
u64 str_to_int(struct state *st, const char *s, u32 len, bool explicit_conv)
{
    // Conversion ends at the first character that is no digit, and a string without digits gives
    // 0, not an error. Implicitly "12" is 0x12, or 18; explicitly it is 12; "0x12" is 18 both
    // ways. A value too large for 64 bits keeps its low bits.
    u64 v = 0;
    u32 i = 0;
    while (i < len && (s[i] == ' ' || s[i] == '\t'))
        i++;
    bool hex = !explicit_conv;
    if (i + 1 < len && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    for (; i < len; i++) {
        char c = s[i];
        u32 d;
        if (c >= '0' && c <= '9')
            d = (u32)(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            d = (u32)(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            d = (u32)(c - 'A' + 10);
        else
            break;
        v = v * (hex ? 16 : 10) + d;
    }
    return trunc(st, v);
}

// The way numeric operands take: deref follows references and reads fields, then the type decides
// the conversion. *v is set only on AE_OK, and o stays the caller's. Packages and devices are
// refused with AE_AML_OPERAND_TYPE.
acpi_status to_int(struct state *st, struct object *o, u64 *v)
{
    struct object *d;
    acpi_status s = deref(st, o, &d);
    if (s)
        return s;
    switch (d->type) {
    case T_INTEGER:
        *v = trunc(st, d->integer);
        break;
    case T_STRING:
        *v = str_to_int(st, d->string.ptr, d->string.length, false);
        break;
    case T_BUFFER:
        *v = buf_to_int(st, d->buffer.ptr, d->buffer.length);
        break;
    default:
        s = AE_AML_OPERAND_TYPE;
    }
    obj_put(d);
    return s;
}

// A buffer operand comes back as the same object with one more reference, not as a copy. Whoever
// wants to change or keep the result separately has to copy it, as store_node does.
acpi_status to_buffer(struct state *st, struct object *o, struct object **out)
{
    struct object *d;
    acpi_status s = deref(st, o, &d);
    if (s)
        return s;
    switch (d->type) {
    case T_INTEGER: {
        u8 b[8];
        for (u32 i = 0; i < 8; i++)
            b[i] = (u8)(d->integer >> (8 * i));
        *out = obj_buffer(b, int_bytes(st));
        break;
    }
    case T_STRING:
        // The terminator comes along, except from an empty string.
        *out = obj_buffer((const u8 *)d->string.ptr, d->string.length ? d->string.length + 1 : 0);
        break;
    case T_BUFFER:
        obj_get(d);
        *out = d;
        break;
    default:
        obj_put(d);
        return AE_AML_OPERAND_TYPE;
    }
    obj_put(d);
    return *out ? AE_OK : AE_NO_MEMORY;
}

// Writes exactly the given number of digits with leading zeros, moves w past them and adds no
// terminator.
void put_hex(char *&w, u64 v, u32 digits)
{
    static const char hexd[] = "0123456789ABCDEF";
    for (u32 i = digits; i-- > 0;)
        *w++ = hexd[(v >> (4 * i)) & 0xF];
}

u32 put_dec(char *w, u64 v)
{
    // The digits come out lowest first and are turned round below. The largest 64-bit value has 20
    // digits, and the do loop makes zero one digit, "0".
    char tmp[21];
    u32 n = 0;
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    for (u32 i = 0; i < n; i++)
        w[i] = tmp[n - 1 - i];
    return n;
}

// decimal: ToDecimalString's form; else the hexadecimal form.
acpi_status to_string(struct state *st, struct object *o, bool decimal, struct object **out)
{
    // As in to_buffer, an operand that already has the wanted type is returned itself with one
    // more reference. The integer 0x1F in a 64-bit frame becomes "000000000000001F", or "31" in
    // decimal; the buffer {1, 0xFF} becomes "0x01,0xFF" or "1,255".
    struct object *d;
    acpi_status s = deref(st, o, &d);
    if (s)
        return s;
    switch (d->type) {
    case T_INTEGER: {
        char tmp[24];
        char *w = tmp;
        if (decimal)
            w += put_dec(w, trunc(st, d->integer));
        else
            put_hex(w, trunc(st, d->integer), 2 * int_bytes(st));
        *out = obj_string(tmp, (u32)(w - tmp));
        break;
    }
    case T_STRING:
        obj_get(d);
        *out = d;
        break;
    case T_BUFFER: {
        // Room for the longest form: "255," takes four characters a byte, "0xFF," five, less the
        // last comma. Two bytes in decimal reserve 7, but {1, 0xFF} fills only 5, so the length is
        // set again after writing.
        u32 n = d->buffer.length;
        *out = obj_string(nullptr, n ? (decimal ? n * 4 : n * 5) - 1 : 0);
        if (!*out)
            break;
        char *w = (*out)->string.ptr;
        for (u32 i = 0; i < n; i++) {
            if (i)
                *w++ = ',';
            if (decimal) {
                w += put_dec(w, d->buffer.ptr[i]);
            } else {
                *w++ = '0';
                *w++ = 'x';
                put_hex(w, d->buffer.ptr[i], 2);
            }
        }
        *w = '\0';
        (*out)->string.length = (u32)(w - (*out)->string.ptr);
        break;
    }
    default:
        obj_put(d);
        return AE_AML_OPERAND_TYPE;
    }
    obj_put(d);
    return *out ? AE_OK : AE_NO_MEMORY;
}

// Buffer fields and the bits of field units --------------------------------

u64 get_bits(const u8 *b, u32 pos, u32 n)
{
    // Bit 0 is the lowest bit of the first byte, and n may be at most 64. From {0xA0, 0x05},
    // position 4 and 8 bits, the low nibble of the result is 0xA and the high one 0x5: 0x5A.
    u64 v = 0;
    for (u32 i = 0; i < n; i++)
        if (b[(pos + i) / 8] & (1u << ((pos + i) % 8)))
            v |= 1ull << i;
    return v;
}

void set_bits(u8 *b, u32 pos, u64 v, u32 n)
{
    // Writes bit by bit, so neighbouring bits in the first and last byte keep their values.
    for (u32 i = 0; i < n; i++) {
        u8 m = (u8)(1u << ((pos + i) % 8));
        if (v & (1ull << i))
            b[(pos + i) / 8] |= m;
        else
            b[(pos + i) / 8] &= (u8)~m;
    }
}

// A field's value: an integer when it fits one, else a buffer.
struct object *field_result(struct state *st, const u8 *bits, u32 nbits)
{
    // The limit follows the frame's width: a 64-bit field read by a 64-bit method is an integer,
    // read by a 32-bit method it is a buffer of 8 bytes.
    if (nbits <= int_bytes(st) * 8)
        return new_int(st, get_bits(bits, 0, nbits));
    return obj_buffer(bits, (nbits + 7) / 8);
}

acpi_status field_source(struct state *st, struct object *val, u32 nbits, u8 **bits)
{
    // The value is laid out as little-endian bytes in zeroed memory, so a short value is
    // zero-extended and a long one cut. Both callers free *bits whatever the status, which is why
    // the error paths here leave it allocated.
    u32 len = (nbits + 7) / 8;
    *bits = (u8 *)acpi_os_allocate_zeroed(len ? len : 1);
    if (!*bits)
        return AE_NO_MEMORY;
    struct object *d;
    acpi_status s = deref(st, val, &d);
    if (s)
        return s;
    // An integer goes in with all its 8 bytes as far as the field has room. Other types pass
    // through to_buffer, so a string that is not empty brings its terminator along if it fits.
    if (d->type == T_INTEGER) {
        for (u32 i = 0; i < len && i < 8; i++)
            (*bits)[i] = (u8)(d->integer >> (8 * i));
    } else {
        struct object *b;
        s = to_buffer(st, d, &b);
        if (!s) {
            memcpy(*bits, b->buffer.ptr, b->buffer.length < len ? b->buffer.length : len);
            obj_put(b);
        }
    }
    obj_put(d);
    return s;
}

acpi_status read_buffer_field(struct state *st, struct object *f, struct object **out)
{
    struct object *buf = f->buffer_field.buffer;
    u32 bo = f->buffer_field.bit_offset, bl = f->buffer_field.bit_length;
    // Checked on every access, against the length the buffer has now. The sum is formed in 64
    // bits, so two large 32-bit values cannot wrap round.
    if ((u64)bo + bl > (u64)buf->buffer.length * 8)
        return AE_AML_BUFFER_LIMIT;
    u32 len = (bl + 7) / 8;
    u8 *bits = (u8 *)acpi_os_allocate_zeroed(len ? len : 1);
    if (!bits)
        return AE_NO_MEMORY;
    // get_bits returns at most 64 bits, so longer fields go in pieces: a 100-bit field is copied
    // as 64 and then 36 bits.
    for (u32 i = 0; i < bl; i += 64) {
        u32 n = bl - i < 64 ? bl - i : 64;
        set_bits(bits, i, get_bits(buf->buffer.ptr, bo + i, n), n);
    }
    *out = field_result(st, bits, bl);
    acpi_os_free(bits);
    return *out ? AE_OK : AE_NO_MEMORY;
}

acpi_status write_buffer_field(struct state *st, struct object *f, struct object *val)
{
    struct object *buf = f->buffer_field.buffer;
    u32 bo = f->buffer_field.bit_offset, bl = f->buffer_field.bit_length;
    if ((u64)bo + bl > (u64)buf->buffer.length * 8)
        return AE_AML_BUFFER_LIMIT;
    // The value is fully converted before the first bit is written, so a failing conversion leaves
    // the buffer as it was.
    u8 *bits;
    acpi_status s = field_source(st, val, bl, &bits);
    if (!s) {
        for (u32 i = 0; i < bl; i += 64) {
            u32 n = bl - i < 64 ? bl - i : 64;
            set_bits(buf->buffer.ptr, bo + i, get_bits(bits, i, n), n);
        }
    }
    acpi_os_free(bits);
    return s;
}

// Region accesses ----------------------------------------------------------

acpi_status eval_int_child(struct state *st, struct node *dev, const char *name, u64 *v)
{
    // dev is null when the region's node has no parent. The child may be a method, in which case
    // node_value runs it, so a PCI access can execute further AML.
    struct node *n = dev ? ns_child(dev, name4(name)) : nullptr;
    if (!n)
        return AE_NOT_FOUND;
    struct object *o;
    acpi_status s = node_value(st, n, &o);
    if (s)
        return s;
    s = to_int(st, o, v);
    obj_put(o);
    return s;
}

acpi_status region_access(struct state *st, struct object *r, u32 offset, u32 width, u64 *v,
                          bool write)
{
    // The whole access unit must lie in the region, not just the field's own bits: a region of
    // length 1 refuses a two-byte access even for a field of 8 bits.
    if ((u64)offset + width > r->region.length)
        return AE_AML_REGION_LIMIT;
    u64 addr = r->region.address + offset;
    struct acpi_pci_id id = {};
    void *region_context = nullptr;
    switch (r->region.space) {
    case ACPI_ADR_SPACE_SYSTEM_MEMORY:
        if (addr + width > (1ull << 32))
            return AE_AML_ILLEGAL_ADDRESS;
        break;
    case ACPI_ADR_SPACE_SYSTEM_IO:
        if (addr + width > 0x10000 || width > 4)
            return AE_AML_ILLEGAL_ADDRESS;
        break;
    case ACPI_ADR_SPACE_PCI_CONFIG: {
        if (addr + width > 0x1000 || width > 4)
            return AE_AML_ILLEGAL_ADDRESS;
        // The region's device: function from _ADR, bus and segment from
        // the nearest bridge above that names them.
        struct node *dev = r->region.node ? r->region.node->parent : nullptr;
        // The statuses of the evaluations below only end the searches. What cannot be found or
        // evaluated stays zero, so a device without these names is taken as segment 0, bus 0,
        // device 0, function 0.
        u64 adr = 0, bbn = 0, seg = 0;
        eval_int_child(st, dev, "_ADR", &adr);
        for (struct node *b = dev; b; b = b->parent)
            if (eval_int_child(st, b, "_BBN", &bbn) == AE_OK)
                break;
        for (struct node *b = dev; b; b = b->parent)
            if (eval_int_child(st, b, "_SEG", &seg) == AE_OK)
                break;
        // The high half of _ADR is the device and the low half the function: 0x001F0003 is device
        // 0x1F, function 3.
        id = {(u16)seg, (u16)bbn, (u16)(adr >> 16), (u16)(adr & 0xFFFF)};
        // Points to a local variable, so it is good only until this access returns.
        region_context = &id;
        break;
    }
    default:
        break;
    }
    // Widths are bytes in this code, but space_access takes bits. Address spaces without a case
    // above come here after the region length check alone.
    return space_access(r->region.space, (acpi_physical_address)addr, width * 8, v, write,
                        region_context);
}

u32 access_width(const struct object *f)
{
    // The low nibble of the flags is the access type: 2, 3 and 4 mean units of 2, 4 and 8 bytes.
    // Values without a case of their own are done byte by byte.
    switch (f->field.flags & 0x0F) {
    case 2:
        return 2;
    case 3:
        return 4;
    case 4:
        return 8;
    case 0: {
        // Any access: the narrowest aligned unit that holds the field.
        u32 bo = f->field.bit_offset, bl = f->field.bit_length;
        // The first and last bit must fall into the same unit. Offset 6 and length 4 cover bits 6
        // to 9: bytes 0 and 1 differ, but both ends are in word 0, so the width is 2. A field
        // crossing a 4-byte boundary is done in several 4-byte units.
        for (u32 w = 1; w <= 4; w *= 2)
            if (bo / (8 * w) == (bo + bl - 1) / (8 * w))
                return w;
        return 4;
    }
    default:
        return 1;
    }
}

// One access unit of a field, wherever the field lives.
acpi_status unit_access(struct state *st, struct object *f, u32 byte_off, u32 w, u64 *v, bool write)
{
    switch (f->kind) {
    case FIELD_REGION:
        return region_access(st, f->field.region, byte_off, w, v, write);
    case FIELD_BANK: {
        // The bank is selected again before every single unit, so it does not matter what the bank
        // register held or which bank another field selected in between.
        struct object *bank = new_int(st, f->field.bank_value);
        if (!bank)
            return AE_NO_MEMORY;
        acpi_status s = write_field(st, f->field.index, bank);
        obj_put(bank);
        if (s)
            return s;
        return region_access(st, f->field.region, byte_off, w, v, write);
    }
    case FIELD_INDEX: {
        // For an index field, field.index is the index register and field.region is the data
        // register, itself a field. The unit's byte offset is written to the first and the value
        // then moves through the second, so the order of the two accesses matters.
        struct object *idx = new_int(st, byte_off);
        if (!idx)
            return AE_NO_MEMORY;
        acpi_status s = write_field(st, f->field.index, idx);
        obj_put(idx);
        if (s)
            return s;
        if (write) {
            struct object *val = obj_integer(*v);
            if (!val)
                return AE_NO_MEMORY;
            s = write_field(st, f->field.region, val);
            obj_put(val);
            return s;
        }
        struct object *o;
        s = read_field(st, f->field.region, &o);
        if (s)
            return s;
        s = to_int(st, o, v);
        obj_put(o);
        return s;
    }
    }
    return AE_AML_INTERNAL;
}

acpi_status read_field(struct state *st, struct object *f, struct object **out)
{
    if (f->type == T_BUFFER_FIELD)
        return read_buffer_field(st, f, out);
    u32 bo = f->field.bit_offset, bl = f->field.bit_length;
    u32 w = access_width(f), ub = 8 * w;
    u8 *bits = (u8 *)acpi_os_allocate_zeroed((bl + 7) / 8 + 1);
    if (!bits)
        return AE_NO_MEMORY;
    acpi_status s = AE_OK;
    // Goes through the field one access unit at a time. Offset 12 and length 8 with byte access
    // take bits 4 to 7 of byte 1 first (shift 4, n 4), then bits 0 to 3 of byte 2 (shift 0, n 4).
    for (u32 done = 0; done < bl && !s;) {
        u32 abs = bo + done, shift = abs % ub;
        u32 n = ub - shift < bl - done ? ub - shift : bl - done;
        u64 v = 0;
        s = unit_access(st, f, (abs / ub) * w, w, &v, false);
        // A shift by 64 is undefined in C++, so a full 8-byte unit needs its mask spelled out.
        set_bits(bits, done, (v >> shift) & (n == 64 ? ~0ull : ((1ull << n) - 1)), n);
        done += n;
    }
    if (!s) {
        *out = field_result(st, bits, bl);
        if (!*out)
            s = AE_NO_MEMORY;
    }
    acpi_os_free(bits);
    return s;
}

acpi_status write_field(struct state *st, struct object *f, struct object *val)
{
    if (f->type == T_BUFFER_FIELD)
        return write_buffer_field(st, f, val);
    u32 bo = f->field.bit_offset, bl = f->field.bit_length;
    u32 w = access_width(f), ub = 8 * w;
    u8 *bits;
    acpi_status s = field_source(st, val, bl, &bits);
    for (u32 done = 0; done < bl && !s;) {
        u32 abs = bo + done, shift = abs % ub;
        u32 n = ub - shift < bl - done ? ub - shift : bl - done;
        u64 mask = (n == 64 ? ~0ull : ((1ull << n) - 1)) << shift;
        u64 v = get_bits(bits, done, n) << shift;
        // The unit holds bits of other fields too, and the update rule in bits 5 and 6 of the
        // flags says what they become. Writing 0xA at shift 4 over the byte 0x35 with preserve
        // gives 0xA0 | 0x05 = 0xA5. With write as zeros, the remaining choice, it gives 0xA0.
        if (n != ub) {
            u64 rest = 0;
            switch ((f->field.flags >> 5) & 3) {
            case 0:  // preserve
                s = unit_access(st, f, (abs / ub) * w, w, &rest, false);
                break;
            case 1:  // write as ones
                rest = ~0ull;
                break;
            default:
                break;
            }
            v |= rest & ~mask;
            if (ub < 64)
                v &= (1ull << ub) - 1;
        }
        // When a unit fails the loop ends, but the units written before it stay written.
        if (!s)
            s = unit_access(st, f, (abs / ub) * w, w, &v, true);
        done += n;
    }
    acpi_os_free(bits);
    return s;
}

// Values of names and references ------------------------------------------

acpi_status node_value(struct state *st, struct node *n, struct object **out)
{
    struct object *o = n->obj;
    // The node's type decides, not the object's, so the two have to be changed together. A method
    // is called here without arguments, and unlike in invoke a missing return value is an error.
    switch (n->type) {
    case T_METHOD: {
        acpi_status s = call_method(st, n, nullptr, 0, out);
        if (!s && !*out)
            s = AE_AML_NO_RETURN_VALUE;
        return s;
    }
    case T_FIELD_UNIT:
    case T_BUFFER_FIELD:
        return read_field(st, o, out);
    case T_INTEGER:
    case T_STRING:
    case T_BUFFER:
    case T_PACKAGE:
        if (!o)
            return AE_AML_UNINITIALIZED_ELEMENT;
        // The caller gets the node's own object with one more reference. This is why store_node
        // puts a new integer or string into the node and does not overwrite the old one: earlier
        // readers would see their value change.
        obj_get(o);
        *out = o;
        return AE_OK;
    default: {
        // Devices, mutexes, regions and the like stand for themselves.
        struct object *r = obj_new(T_REFERENCE);
        if (!r)
            return AE_NO_MEMORY;
        r->kind = REF_NODE;
        r->ref.node = n;
        *out = r;
        return AE_OK;
    }
    }
}

// Reads what an Index reference points at. A package element comes back as the shared object
// itself; a byte or character becomes a new integer. An element without a value is an error.
acpi_status element_value(struct state *st, struct object *ref, struct object **out)
{
    struct object *t = ref->ref.target;
    u32 i = ref->ref.index;
    switch (t->type) {
    case T_PACKAGE:
        if (i >= t->package.count)
            return AE_AML_PACKAGE_LIMIT;
        if (!t->package.elems[i])
            return AE_AML_UNINITIALIZED_ELEMENT;
        obj_get(t->package.elems[i]);
        *out = t->package.elems[i];
        return AE_OK;
    case T_BUFFER:
        if (i >= t->buffer.length)
            return AE_AML_BUFFER_LIMIT;
        *out = obj_integer(t->buffer.ptr[i]);
        break;
    case T_STRING:
        if (i >= t->string.length)
            return AE_AML_STRING_LIMIT;
        *out = obj_integer((u8)t->string.ptr[i]);
        break;
    default:
        return AE_AML_OPERAND_TYPE;
    }
    return *out ? AE_OK : AE_NO_MEMORY;
}

// The value an operand stands for: references followed (a bounded number
// of times), fields read.
acpi_status deref(struct state *st, struct object *o, struct object **out)
{
    if (!o)
        return AE_AML_NO_OPERAND;
    obj_get(o);
    // Each turn replaces o by what it stands for and drops the previous reference. A value behind
    // eight links is still reached; one behind nine ends as circular, which also stops references
    // that lead back to themselves.
    for (u32 hops = 0;; hops++) {
        if (hops > 8) {
            obj_put(o);
            return AE_AML_CIRCULAR_REFERENCE;
        }
        struct object *next;
        acpi_status s;
        if (o->type == T_REFERENCE) {
            if (o->kind == REF_INDEX) {
                s = element_value(st, o, &next);
            } else {
                struct node *n = o->ref.node;
                // A name kept from a package is looked up again at each use, so it may refer to
                // something defined after the package was.
                s = o->kind == REF_NAME ? exec_resolve_name(o, &n) : AE_OK;
                if (!s) {
                    // These have no plain value, so the reference itself is the answer and the
                    // reference count taken above passes to the caller. A method is not called
                    // from here.
                    if (n->type == T_METHOD || n->type == T_DEVICE || n->type == T_MUTEX ||
                        n->type == T_EVENT || n->type == T_REGION || n->type == T_ANY ||
                        n->type == T_POWER || n->type == T_PROCESSOR || n->type == T_THERMAL) {
                        *out = o;
                        return AE_OK;
                    }
                    s = node_value(st, n, &next);
                }
            }
        } else if (o->type == T_FIELD_UNIT || o->type == T_BUFFER_FIELD) {
            s = read_field(st, o, &next);
        } else {
            *out = o;
            return AE_OK;
        }
        obj_put(o);
        if (s)
            return s;
        o = next;
    }
}

// Stores ---------------------------------------------------------------------

acpi_status parse_target(struct state *st, const u8 *&p, const u8 *end, struct target *t)
{
    // Cleared before anything can fail, so the caller may use drop_target after an error as well.
    t->kind = TGT_NONE;
    t->node = nullptr;
    t->ref = nullptr;
    if (p >= end)
        return AE_AML_NO_OPERAND;
    u8 op = *p;
    // The null target: the result is computed and handed on but stored nowhere.
    if (op == 0x00) {
        p++;
        return AE_OK;
    }
    if (op >= 0x60 && op <= 0x67) {
        p++;
        t->kind = TGT_LOCAL;
        t->index = (u8)(op - 0x60);
        return AE_OK;
    }
    if (op >= 0x68 && op <= 0x6E) {
        p++;
        t->kind = TGT_ARG;
        t->index = (u8)(op - 0x68);
        return AE_OK;
    }
    if (op == 0x5B && p + 1 < end && p[1] == 0x31) {
        p += 2;
        t->kind = TGT_DEBUG;
        return AE_OK;
    }
    if (is_name_start(op)) {
        struct path pth;
        acpi_status s = name_string(p, end, &pth);
        if (s)
            return s;
        struct node *n;
        // The name must exist already: a store creates no node, and during loading there is no
        // later lookup as eval_name offers.
        s = ns_lookup(&pth, st->f->scope, &n);
        if (s)
            return s;
        if (n->type == T_METHOD)
            return AE_AML_OPERAND_TYPE;
        t->kind = TGT_NODE;
        t->node = n;
        return AE_OK;
    }
    if (op == 0x71 || op == 0x83 || op == 0x88) {
        struct object *r;
        acpi_status s = eval(st, p, end, &r);
        if (s)
            return s;
        if (r->type != T_REFERENCE) {
            obj_put(r);
            return AE_AML_OPERAND_TYPE;
        }
        // The reference now belongs to t. With Index as the target, store_value uses it to write
        // into the package element or byte.
        t->kind = TGT_REF;
        t->ref = r;
        return AE_OK;
    }
    // Constants and other expressions are no place to store into.
    return AE_AML_OPERAND_TYPE;
}

// Belongs after each parse_target, failed ones included. Clearing ref makes a second call
// harmless.
void drop_target(struct target *t)
{
    obj_put(t->ref);
    t->ref = nullptr;
}

// Stores into a named object keep its type: the value is converted.
acpi_status store_node(struct state *st, struct node *n, struct object *val)
{
    // The declared type wins over the value's: an integer node given the string "1F" becomes 31,
    // and a string node given the integer 31 in a 64-bit method becomes "000000000000001F".
    struct object *o = n->obj;
    switch (n->type) {
    case T_FIELD_UNIT:
    case T_BUFFER_FIELD:
        return write_field(st, o, val);
    case T_INTEGER: {
        u64 v;
        acpi_status s = to_int(st, val, &v);
        if (s)
            return s;
        struct object *x = new_int(st, v);
        if (!x)
            return AE_NO_MEMORY;
        set_obj(&n->obj, x);
        return AE_OK;
    }
    case T_STRING: {
        struct object *x;
        acpi_status s = to_string(st, val, false, &x);
        if (s)
            return s;
        // to_string returned the operand itself. The node gets a copy, because store_element
        // changes strings in place and would otherwise change both; the put gives back the extra
        // reference.
        if (x == val) {
            x = obj_copy(val);
            obj_put(val);
            if (!x)
                return AE_NO_MEMORY;
        }
        set_obj(&n->obj, x);
        return AE_OK;
    }
    case T_BUFFER: {
        struct object *x;
        acpi_status s = to_buffer(st, val, &x);
        if (s)
            return s;
        // The buffer keeps its length: shorter data is zero-extended.
        if (o && o->buffer.length) {
            // The data is written in place, so buffer fields and Index references made on this
            // buffer see it. Storing {1, 2} into a 4-byte buffer gives {1, 2, 0, 0}; of six bytes
            // the first four are kept. Storing the buffer into itself leaves it alone.
            u32 n2 = x->buffer.length < o->buffer.length ? x->buffer.length : o->buffer.length;
            if (x != o) {
                memmove(o->buffer.ptr, x->buffer.ptr, n2);
                memset(o->buffer.ptr + n2, 0, o->buffer.length - n2);
            }
            obj_put(x);
        } else {
            struct object *c = obj_copy(x);
            obj_put(x);
            if (!c)
                return AE_NO_MEMORY;
            set_obj(&n->obj, c);
        }
        return AE_OK;
    }
    case T_PACKAGE:
    case T_ANY: {
        struct object *d;
        acpi_status s = deref(st, val, &d);
        if (s)
            return s;
        if (d->type != T_INTEGER && d->type != T_STRING && d->type != T_BUFFER &&
            d->type != T_PACKAGE) {
            obj_put(d);
            return AE_AML_OPERAND_TYPE;
        }
        // Here the node takes both value and type. The copy keeps it apart from the source, so
        // that a later store into an element of one does not show in the other.
        struct object *c = obj_copy(d);
        obj_put(d);
        if (!c)
            return AE_NO_MEMORY;
        set_obj(&n->obj, c);
        n->type = c->type;
        return AE_OK;
    }
    default:
        return AE_AML_OPERAND_TYPE;
    }
}

acpi_status store_element(struct state *st, struct object *ref, struct object *val)
{
    struct object *t = ref->ref.target;
    u32 i = ref->ref.index;
    // A package element takes a copy of a value of whatever type, replacing the old one. Buffers
    // and strings, below, take the low byte of the value converted to an integer: 0x1FF is stored
    // as 0xFF.
    if (t->type == T_PACKAGE) {
        if (i >= t->package.count)
            return AE_AML_PACKAGE_LIMIT;
        struct object *d;
        acpi_status s = deref(st, val, &d);
        if (s)
            return s;
        struct object *c = obj_copy(d);
        obj_put(d);
        if (!c)
            return AE_NO_MEMORY;
        set_obj(&t->package.elems[i], c);
        return AE_OK;
    }
    u64 v;
    acpi_status s = to_int(st, val, &v);
    if (s)
        return s;
    if (t->type == T_BUFFER) {
        if (i >= t->buffer.length)
            return AE_AML_BUFFER_LIMIT;
        t->buffer.ptr[i] = (u8)v;
        return AE_OK;
    }
    if (t->type == T_STRING) {
        if (i >= t->string.length)
            return AE_AML_STRING_LIMIT;
        t->string.ptr[i] = (char)v;
        return AE_OK;
    }
    return AE_AML_OPERAND_TYPE;
}

void debug_print(struct state *st, struct object *val)
{
    struct object *d;
    // A value that cannot be dereferenced is dropped silently, so a store into Debug does not fail
    // the method.
    if (!acpi_gbl_enable_aml_debug_object || deref(st, val, &d))
        return;
    switch (d->type) {
    case T_INTEGER:
        acpi_os_printf("[ACPI Debug]  Integer 0x%llx\n", (unsigned long long)d->integer);
        break;
    case T_STRING:
        acpi_os_printf("[ACPI Debug]  String [0x%x] \"%s\"\n", d->string.length, d->string.ptr);
        break;
    case T_BUFFER:
        acpi_os_printf("[ACPI Debug]  Buffer [0x%x]\n", d->buffer.length);
        break;
    case T_PACKAGE:
        acpi_os_printf("[ACPI Debug]  Package [0x%x]\n", d->package.count);
        break;
    default:
        acpi_os_printf("[ACPI Debug]  Object type 0x%x\n", d->type);
    }
    obj_put(d);
}

// copy_object: CopyObject's store, which replaces rather than converts.
acpi_status store_value(struct state *st, struct target *t, struct object *val, bool copy_object = false)
{
    switch (t->kind) {
    case TGT_NONE:
        return AE_OK;
    case TGT_DEBUG:
        debug_print(st, val);
        return AE_OK;
    case TGT_LOCAL:
    case TGT_ARG: {
        struct object **slot = t->kind == TGT_LOCAL ? &st->f->locals[t->index] : &st->f->args[t->index];
        // An argument passed by reference is stored through.
        if (t->kind == TGT_ARG && *slot && (*slot)->type == T_REFERENCE && (*slot)->kind == REF_NODE)
            return store_node(st, (*slot)->ref.node, val);
        // References stay references, so the result of Index or RefOf can be kept in a local and
        // followed later by DerefOf.
        if (val->type == T_REFERENCE) {
            obj_get(val);
            set_obj(slot, val);
            return AE_OK;
        }
        struct object *d;
        acpi_status s = deref(st, val, &d);
        if (s)
            return s;
        // The slot gets an object of its own. Otherwise an Index store into Local0 would also
        // change the named buffer it was loaded from.
        struct object *c = obj_copy(d);
        obj_put(d);
        if (!c)
            return AE_NO_MEMORY;
        set_obj(slot, c);
        return AE_OK;
    }
    case TGT_NODE:
        // Fields are left out because their type belongs to the hardware or buffer layout:
        // CopyObject into one converts like a plain store. Elsewhere the object and the node's
        // type are replaced together.
        if (copy_object && t->node->type != T_FIELD_UNIT && t->node->type != T_BUFFER_FIELD) {
            struct object *d;
            acpi_status s = deref(st, val, &d);
            if (s)
                return s;
            struct object *c = obj_copy(d);
            obj_put(d);
            if (!c)
                return AE_NO_MEMORY;
            if (c->type > T_PACKAGE) {
                obj_put(c);
                return AE_AML_OPERAND_TYPE;
            }
            set_obj(&t->node->obj, c);
            t->node->type = c->type;
            return AE_OK;
        }
        return store_node(st, t->node, val);
    case TGT_REF:
        if (t->ref->kind == REF_INDEX)
            return store_element(st, t->ref, val);
        if (t->ref->kind == REF_NODE)
            return store_node(st, t->ref->ref.node, val);
        return AE_AML_OPERAND_TYPE;
    }
    return AE_AML_INTERNAL;
}

// Stores the result (if there is a target) and hands the result on.
acpi_status finish(struct state *st, const u8 *&p, const u8 *end, struct object *res,
                   struct object **out)
{
    // This function takes over res: it goes to *out on success and is dropped on failure. Null
    // means its creation failed, so callers can pass the result of new_int or obj_string
    // unchecked.
    if (!res)
        return AE_NO_MEMORY;
    struct target t;
    acpi_status s = parse_target(st, p, end, &t);
    if (!s)
        s = store_value(st, &t, res);
    drop_target(&t);
    if (s) {
        obj_put(res);
        return s;
    }
    *out = res;
    return AE_OK;
}

// Operand helpers ------------------------------------------------------------

acpi_status eval_int(struct state *st, const u8 *&p, const u8 *end, u64 *v)
{
    struct object *o;
    acpi_status s = eval(st, p, end, &o);
    if (s)
        return s;
    s = to_int(st, o, v);
    obj_put(o);
    return s;
}

// An operand that must name an object: a mutex, an event, a device.
acpi_status super_node(struct state *st, const u8 *&p, const u8 *end, struct node **n)
{
    // A name is only looked up, not evaluated, so the node itself is found. Other operands, such
    // as an argument, must hold a reference to a node. *n is borrowed either way.
    if (p < end && is_name_start(*p)) {
        struct path pth;
        acpi_status s = name_string(p, end, &pth);
        if (s)
            return s;
        return ns_lookup(&pth, st->f->scope, n);
    }
    struct object *o;
    acpi_status s = eval(st, p, end, &o);
    if (s)
        return s;
    if (o->type == T_REFERENCE && o->kind == REF_NODE) {
        *n = o->ref.node;
        obj_put(o);
        return AE_OK;
    }
    obj_put(o);
    return AE_AML_OPERAND_TYPE;
}

// The left operand's type decides and the right one is converted to it. LEqual (10, "10") is
// false, since the string reads as 0x10, or 16. The result -1, 0 or 1 counts only when *s is
// AE_OK.
int compare(struct state *st, struct object *a, struct object *b, acpi_status *s)
{
    struct object *x;
    *s = deref(st, a, &x);
    if (*s)
        return 0;
    int r = 0;
    if (x->type == T_INTEGER) {
        u64 y;
        *s = to_int(st, b, &y);
        u64 xv = trunc(st, x->integer);
        r = xv < y ? -1 : xv > y;
    } else if (x->type == T_STRING || x->type == T_BUFFER) {
        struct object *y;
        if (x->type == T_STRING)
            *s = to_string(st, b, false, &y);
        else
            *s = to_buffer(st, b, &y);
        if (!*s) {
            const u8 *xp = x->type == T_STRING ? (const u8 *)x->string.ptr : x->buffer.ptr;
            const u8 *yp = y->type == T_STRING ? (const u8 *)y->string.ptr : y->buffer.ptr;
            u32 xl = x->type == T_STRING ? x->string.length : x->buffer.length;
            u32 yl = y->type == T_STRING ? y->string.length : y->buffer.length;
            // The common part is compared as unsigned bytes and a tie goes to the shorter one:
            // "AB" is less than "ABC".
            u32 n = xl < yl ? xl : yl;
            int c = n ? memcmp(xp, yp, n) : 0;
            r = c ? (c < 0 ? -1 : 1) : (xl < yl ? -1 : xl > yl);
            obj_put(y);
        }
    } else {
        *s = AE_AML_OPERAND_TYPE;
    }
    obj_put(x);
    return r;
}

// Strings count without their terminator, and packages count elements, not bytes. Integers have no
// size here and are refused.
acpi_status size_of(struct state *st, struct object *o, u64 *v)
{
    struct object *d;
    acpi_status s = deref(st, o, &d);
    if (s)
        return s;
    switch (d->type) {
    case T_STRING:
        *v = d->string.length;
        break;
    case T_BUFFER:
        *v = d->buffer.length;
        break;
    case T_PACKAGE:
        *v = d->package.count;
        break;
    default:
        s = AE_AML_OPERAND_TYPE;
    }
    obj_put(d);
    return s;
}

acpi_status concat(struct state *st, struct object *a, struct object *b, struct object **out)
{
    struct object *x;
    acpi_status s = deref(st, a, &x);
    if (s)
        return s;
    if (x->type == T_INTEGER) {
        u64 y;
        s = to_int(st, b, &y);
        if (!s) {
            // Two integers are joined as raw little-endian bytes: 1 and 2 in a 32-bit frame give
            // 01 00 00 00 02 00 00 00. A 64-bit frame needs all 16 bytes of the array.
            u32 w = int_bytes(st);
            u8 bytes[16];
            for (u32 i = 0; i < w; i++) {
                bytes[i] = (u8)(x->integer >> (8 * i));
                bytes[w + i] = (u8)(y >> (8 * i));
            }
            *out = obj_buffer(bytes, 2 * w);
        }
    } else if (x->type == T_STRING || x->type == T_BUFFER) {
        struct object *y;
        // The left operand's type decides again, and integers come in at full width: "AB" joined
        // with 1 in a 32-bit frame is "AB00000001".
        s = x->type == T_STRING ? to_string(st, b, false, &y) : to_buffer(st, b, &y);
        if (!s) {
            if (x->type == T_STRING) {
                *out = obj_string(nullptr, x->string.length + y->string.length);
                if (*out) {
                    memcpy((*out)->string.ptr, x->string.ptr, x->string.length);
                    memcpy((*out)->string.ptr + x->string.length, y->string.ptr, y->string.length);
                }
            } else {
                *out = obj_buffer(nullptr, x->buffer.length + y->buffer.length);
                if (*out && (*out)->buffer.length) {
                    if (x->buffer.length)
                        memcpy((*out)->buffer.ptr, x->buffer.ptr, x->buffer.length);
                    if (y->buffer.length)
                        memcpy((*out)->buffer.ptr + x->buffer.length, y->buffer.ptr, y->buffer.length);
                }
            }
            obj_put(y);
        }
    } else {
        s = AE_AML_OPERAND_TYPE;
    }
    obj_put(x);
    if (!s && !*out)
        s = AE_NO_MEMORY;
    return s;
}

// Two resource templates joined: the first loses its end tag, the second
// keeps its own with the checksum byte zero.
acpi_status concat_res(struct state *st, struct object *a, struct object *b, struct object **out)
{
    struct object *x, *y;
    acpi_status s = to_buffer(st, a, &x);
    if (s)
        return s;
    s = to_buffer(st, b, &y);
    if (s) {
        obj_put(x);
        return s;
    }
    // Only these local lengths are shortened, since x and y may be the operands' own objects.
    // Templates of 10 and 6 bytes, both with an end tag, give 8 + 4 + 2 = 14 bytes. A buffer
    // without the tag is taken whole.
    u32 xl = x->buffer.length, yl = y->buffer.length;
    if (xl >= 2 && x->buffer.ptr[xl - 2] == 0x79)
        xl -= 2;
    if (yl >= 2 && y->buffer.ptr[yl - 2] == 0x79)
        yl -= 2;
    *out = obj_buffer(nullptr, xl + yl + 2);
    if (*out) {
        u8 *w = (*out)->buffer.ptr;
        if (xl)
            memcpy(w, x->buffer.ptr, xl);
        if (yl)
            memcpy(w + xl, y->buffer.ptr, yl);
        w[xl + yl] = 0x79;
        w[xl + yl + 1] = 0;
    }
    obj_put(x);
    obj_put(y);
    return *out ? AE_OK : AE_NO_MEMORY;
}

// Operator 0 accepts every element, even an empty one. For the others the element stands on the
// left: operator 3 with element 4 and v 5 is true. An element that does not convert to an integer
// is no match, not an error.
bool match_one(u64 op, struct state *st, struct object *elem, u64 v)
{
    if (op == 0)
        return true;
    u64 e;
    if (!elem || to_int(st, elem, &e))
        return false;
    switch (op) {
    case 1:
        return e == v;
    case 2:
        return e <= v;
    case 3:
        return e < v;
    case 4:
        return e >= v;
    case 5:
        return e > v;
    }
    return false;
}

// Data objects inside packages and buffers -----------------------------------

acpi_status parse_package(struct state *st, const u8 *&p, const u8 *end, bool var,
                          struct object **out)
{
    const u8 *pend;
    acpi_status s = pkglen(p, end, &pend);
    if (s)
        return s;
    u64 count;
    if (var) {
        // The variable form computes its element count at run time; the plain form has it in one
        // byte, so at most 255.
        s = eval_int(st, p, pend, &count);
        if (s)
            return s;
    } else {
        if (p >= pend)
            return AE_AML_NO_OPERAND;
        count = *p++;
    }
    // Bounds what a single definition can make the kernel allocate: 65536 elements at most.
    if (count > 0x10000)
        return AE_AML_PACKAGE_LIMIT;
    struct object *pkg = obj_package((u32)count);
    if (!pkg)
        return AE_NO_MEMORY;
    u32 i = 0;
    while (p < pend) {
        if (i >= count) {
            // More initialisers than elements: the extra ones are ignored.
            break;
        }
        struct object *e;
        if (is_name_start(*p)) {
            // A name in a package is resolved when it is used.
            const u8 *start = p;
            struct path pth;
            s = name_string(p, pend, &pth);
            if (!s) {
                e = obj_new(T_REFERENCE);
                if (!e) {
                    s = AE_NO_MEMORY;
                } else {
                    e->kind = REF_NAME;
                    // The reference points into the byte code and remembers the current scope,
                    // because exec_resolve_name looks the name up later, when another frame may be
                    // running. The table's memory must stay in place as long as the package does.
                    e->ref.path = start;
                    e->ref.scope = st->f ? st->f->scope : root_node;
                }
            }
        } else {
            s = eval(st, p, pend, &e);
        }
        if (s) {
            obj_put(pkg);
            return s;
        }
        // The package takes over the element's reference, so dropping the package on a later error
        // is enough to clean up.
        pkg->package.elems[i++] = e;
    }
    // Goes to the package end and not to where parsing stopped, so that ignored initialisers are
    // not run as terms.
    p = pend;
    *out = pkg;
    return AE_OK;
}

acpi_status parse_buffer(struct state *st, const u8 *&p, const u8 *end, struct object **out)
{
    const u8 *pend;
    acpi_status s = pkglen(p, end, &pend);
    if (s)
        return s;
    u64 size;
    s = eval_int(st, p, pend, &size);
    if (s)
        return s;
    if (size > 0x100000)
        return AE_AML_BUFFER_LIMIT;
    // What is left of the package is the initial data, and the larger of the two sizes wins:
    // Buffer (2) {1, 2, 3} has 3 bytes, Buffer (4) {1} has 4.
    u32 init = (u32)(pend - p);
    struct object *b = obj_buffer(nullptr, (u32)size > init ? (u32)size : init);
    if (!b)
        return AE_NO_MEMORY;
    if (init)
        memcpy(b->buffer.ptr, p, init);
    p = pend;
    *out = b;
    return AE_OK;
}

// Named-object definitions -------------------------------------------------

acpi_status def_field_list(struct state *st, const u8 *&p, const u8 *end, u8 kind, struct object *region,
                           struct object *index, u64 bank_value, u8 flags)
{
    // The running bit position in the region; both reserved entries and fields advance it. A 4-bit
    // field, 4 reserved bits and an 8-bit field put the two fields at offsets 0 and 8.
    u32 bit = 0;
    while (p < end) {
        u8 c = *p;
        if (c == 0x00) {  // reserved bits
            p++;
            if (p >= end)
                return AE_AML_NO_OPERAND;
            // A PkgLength-encoded bit count.
            u8 lead = *p;
            u32 follow = lead >> 6, len = follow ? (lead & 0x0F) : (lead & 0x3F);
            if ((u32)(end - p) < follow + 1)
                return AE_AML_NO_OPERAND;
            for (u32 i = 0; i < follow; i++)
                len |= (u32)p[1 + i] << (4 + 8 * i);
            p += follow + 1;
            bit += len;
        } else if (c == 0x01) {  // access type
            if (end - p < 3)
                return AE_AML_NO_OPERAND;
            // Replaces the access type for the fields that follow in this list. The high nibble
            // with the update rule stays as declared.
            flags = (u8)((flags & 0xF0) | (p[1] & 0x0F));
            p += 3;
        } else if (c == 0x03) {  // extended access
            if (end - p < 4)
                return AE_AML_NO_OPERAND;
            flags = (u8)((flags & 0xF0) | (p[1] & 0x0F));
            p += 4;
        } else if (c == 0x02) {  // connection: only serial buses use it
            return AE_SUPPORT;
        } else {
            if ((u32)(end - p) < 5)
                return AE_AML_NO_OPERAND;
            struct path pth = {false, 0, 1, p};
            for (u32 i = 0; i < 4; i++)
                if (!lead_name_char(p[i]) && !(i && p[i] >= '0' && p[i] <= '9'))
                    return AE_AML_BAD_NAME;
            p += 4;
            u8 lead = *p;
            // Encoded like a package length but, unlike there, the value does not include its own
            // bytes and counts bits, which is why pkglen cannot read it.
            u32 follow = lead >> 6, len = follow ? (lead & 0x0F) : (lead & 0x3F);
            if ((u32)(end - p) < follow + 1)
                return AE_AML_NO_OPERAND;
            for (u32 i = 0; i < follow; i++)
                len |= (u32)p[1 + i] << (4 + 8 * i);
            p += follow + 1;
            struct node *n;
            acpi_status s = create_node(st, &pth, T_FIELD_UNIT, &n);
            if (s)
                return s;
            struct object *f = obj_new(T_FIELD_UNIT);
            if (!f)
                return AE_NO_MEMORY;
            f->kind = kind;
            f->field.region = region;
            // Each field holds its own references to what it works through, so it does not depend
            // on the nodes that named them.
            obj_get(region);
            f->field.index = index;
            obj_get(index);
            f->field.bank_value = bank_value;
            f->field.bit_offset = bit;
            f->field.bit_length = len;
            f->field.flags = flags;
            n->obj = f;
            bit += len;
        }
    }
    return AE_OK;
}

acpi_status field_object(struct state *st, const u8 *&p, const u8 *end, struct object **out, u8 type)
{
    // *out is borrowed from the node. def_field_list takes the references when it makes a field,
    // so the error paths of def_field have nothing to put.
    struct path pth;
    acpi_status s = name_string(p, end, &pth);
    if (s)
        return s;
    struct node *n;
    s = ns_lookup(&pth, st->f->scope, &n);
    if (s)
        return s;
    if (n->type != type || !n->obj)
        return AE_AML_OPERAND_TYPE;
    *out = n->obj;
    return AE_OK;
}

acpi_status def_field(struct state *st, const u8 *&p, const u8 *end, u8 ext)
{
    const u8 *pend;
    acpi_status s = pkglen(p, end, &pend);
    if (s)
        return s;
    struct object *region = nullptr, *index = nullptr;
    u64 bank = 0;
    u8 kind;
    // The operand order differs by kind: an index field names the index register and then the data
    // register, a bank field the region, the bank register and the bank value. They end in the
    // slots unit_access expects for each kind.
    if (ext == 0x81) {
        kind = FIELD_REGION;
        s = field_object(st, p, pend, &region, T_REGION);
    } else if (ext == 0x86) {
        kind = FIELD_INDEX;
        s = field_object(st, p, pend, &index, T_FIELD_UNIT);
        if (!s)
            s = field_object(st, p, pend, &region, T_FIELD_UNIT);
    } else {
        kind = FIELD_BANK;
        s = field_object(st, p, pend, &region, T_REGION);
        if (!s)
            s = field_object(st, p, pend, &index, T_FIELD_UNIT);
        if (!s)
            s = eval_int(st, p, pend, &bank);
    }
    if (s)
        return s;
    if (p >= pend)
        return AE_AML_NO_OPERAND;
    u8 flags = *p++;
    s = def_field_list(st, p, pend, kind, region, index, bank, flags);
    p = pend;
    return s;
}

acpi_status def_scope_like(struct state *st, const u8 *&p, const u8 *end, u8 type, u32 extra)
{
    const u8 *pend;
    acpi_status s = pkglen(p, end, &pend);
    if (s)
        return s;
    struct path pth;
    s = name_string(p, pend, &pth);
    if (s)
        return s;
    struct node *n;
    // T_ANY stands for Scope here: it opens a node that must exist and creates nothing. The other
    // types create their node first.
    if (type == T_ANY) {
        s = ns_lookup(&pth, st->f->scope, &n);
        if (s)
            return s;
    } else {
        s = create_node(st, &pth, type, &n);
        if (s)
            return s;
        // The fixed bytes between the name and the body: 6 for a processor (id, 4 bytes of
        // address, length), 3 for a power resource (level, 2 bytes of order). They are checked
        // together before any is read.
        if ((u32)(pend - p) < extra)
            return AE_AML_NO_OPERAND;
        if (type == T_PROCESSOR && !n->obj) {
            n->obj = obj_new(T_PROCESSOR);
            if (!n->obj)
                return AE_NO_MEMORY;
            n->obj->processor.proc_id = p[0];
            n->obj->processor.pblk_address = (u32)p[1] | (u32)p[2] << 8 | (u32)p[3] << 16 | (u32)p[4] << 24;
            n->obj->processor.pblk_length = p[5];
        } else if (type == T_POWER && !n->obj) {
            n->obj = obj_new(T_POWER);
            if (!n->obj)
                return AE_NO_MEMORY;
            n->obj->power.system_level = p[0];
            n->obj->power.resource_order = (u32)p[1] | (u32)p[2] << 8;
        }
        p += extra;
    }
    // The body runs with n as its scope, so its names become children of n. The old scope is put
    // back before the status is looked at, so a failing body cannot leave the frame in the wrong
    // place.
    struct node *saved = st->f->scope;
    st->f->scope = n;
    s = exec_list(st, p, pend);
    st->f->scope = saved;
    p = pend;
    return s;
}

acpi_status def_create_field(struct state *st, const u8 *&p, const u8 *end, u8 op)
{
    struct object *src;
    acpi_status s = eval(st, p, end, &src);
    if (s)
        return s;
    struct object *buf;
    // Gives the buffer object itself and not a copy, so writing the field changes the buffer that
    // was named.
    s = deref(st, src, &buf);
    obj_put(src);
    if (s)
        return s;
    if (buf->type != T_BUFFER) {
        obj_put(buf);
        return AE_AML_OPERAND_TYPE;
    }
    u64 index, bits = 0;
    s = eval_int(st, p, end, &index);
    // Only CreateField carries a bit count; the other opcodes imply theirs.
    if (!s && op == 0x13)
        s = eval_int(st, p, end, &bits);
    struct path pth;
    if (!s)
        s = name_string(p, end, &pth);
    if (s) {
        obj_put(buf);
        return s;
    }
    u64 bit_offset;
    // CreateBitField and CreateField count the index in bits, the others in bytes: CreateWordField
    // at index 3 covers bits 24 to 39.
    switch (op) {
    case 0x8D:
        bit_offset = index, bits = 1;
        break;
    case 0x8C:
        bit_offset = index * 8, bits = 8;
        break;
    case 0x8B:
        bit_offset = index * 8, bits = 16;
        break;
    case 0x8A:
        bit_offset = index * 8, bits = 32;
        break;
    case 0x8F:
        bit_offset = index * 8, bits = 64;
        break;
    default:
        bit_offset = index;
    }
    if (!bits || bit_offset + bits > (u64)buf->buffer.length * 8) {
        obj_put(buf);
        return AE_AML_BUFFER_LIMIT;
    }
    struct node *n;
    s = create_node(st, &pth, T_BUFFER_FIELD, &n);
    if (s == AE_ALREADY_EXISTS && !st->loading && n->type == T_BUFFER_FIELD)
        s = AE_OK;  // a method run twice by a caller that kept its names
    if (s) {
        obj_put(buf);
        return s;
    }
    struct object *f = obj_new(T_BUFFER_FIELD);
    if (!f) {
        obj_put(buf);
        return AE_NO_MEMORY;
    }
    // The field takes over the reference in buf, so buf is not put on this path. It keeps the
    // buffer alive even after its name gets another object.
    f->buffer_field.buffer = buf;
    f->buffer_field.bit_offset = (u32)bit_offset;
    f->buffer_field.bit_length = (u32)bits;
    set_obj(&n->obj, f);
    return AE_OK;
}

// Method calls ------------------------------------------------------------------

void release_held(struct state *st, struct frame *owner)
{
    // Frees whatever the ending frame still holds, at whatever depth, so a method that stopped on
    // a fault or left out its Release does not keep the mutex locked.
    for (u32 i = 0; i < MAX_HELD; i++) {
        struct object *m = st->held[i];
        if (m && m->mutex.owner == owner) {
            m->mutex.owner = nullptr;
            m->mutex.depth = 0;
            obj_put(m);
            st->held[i] = nullptr;
        }
    }
}

// Makes a frame, runs the body in it, turns the control statuses into a result and takes the frame
// down again. args stay the caller's, as the frame takes references of its own. With AE_OK from a
// byte-code method, a null *ret means that nothing was returned.
acpi_status call_method(struct state *st, struct node *n, struct object **args, u32 argc,
                        struct object **ret)
{
    struct object *m = n->obj;
    if (!m || m->type != T_METHOD)
        return AE_AML_OPERAND_TYPE;
    // A native method gets no frame: st->f is still the caller's while it runs.
    if (m->method.native)
        return m->method.native(st, args, ret);
    if (st->calls >= call_depth_limit) {
        acpi_os_printf("ACPI Error: Method call depth limit reached at [%4.4s]\n", (const char *)&n->name);
        return AE_AML_METHOD_LIMIT;
    }
    auto *f = (struct frame *)acpi_os_allocate_zeroed(sizeof(struct frame));
    if (!f)
        return AE_NO_MEMORY;
    for (u32 i = 0; i < argc && i < 7; i++) {
        f->args[i] = args[i];
        obj_get(args[i]);
    }
    // The method's own node is the scope, so names its body creates are its children and lookups
    // start from there.
    f->scope = n;
    f->int32 = m->method.int32;
    struct frame *saved = st->f;
    st->f = f;
    st->calls++;
    st->nest++;
    // When the nesting is too deep the body is not run, but the code below still restores the
    // counters and frees the frame.
    acpi_status s = st->nest > NEST_LIMIT ? AE_STACK_OVERFLOW
                                          : exec_list(st, m->method.aml, m->method.aml + m->method.length);
    st->nest--;
    st->calls--;
    st->f = saved;
    // A Return arrives as a control status, and the reference in st->ret passes to the caller. A
    // body that runs to its end gives AE_OK and no value.
    if (s == AE_CTRL_RETURN_VALUE) {
        s = AE_OK;
        *ret = st->ret;
        st->ret = nullptr;
    } else if (s == CTRL_BREAK || s == CTRL_CONTINUE) {
        s = AE_AML_NO_WHILE;
    } else if (!s) {
        *ret = nullptr;
    }
    if (s) {
        obj_put(st->ret);
        st->ret = nullptr;
    }
    for (auto &a : f->args)
        obj_put(a);
    for (auto &l : f->locals)
        obj_put(l);
    while (struct temp_node *t = f->temps) {
        f->temps = t->next;
        ns_delete(t->node);
        acpi_os_free(t);
    }
    // Must come before the frame is freed: mutexes know their owner by the frame's address, and a
    // later frame may get the same one.
    release_held(st, f);
    acpi_os_free(f);
    return s;
}

acpi_status invoke(struct state *st, struct node *n, const u8 *&p, const u8 *end, struct object **out)
{
    // The low three bits of the method flags are the argument count, 0 to 7, so it cannot exceed
    // the array.
    u32 argc = n->obj->method.flags & 7;
    struct object *args[7] = {};
    acpi_status s = AE_OK;
    u32 i;
    // The byte code does not say how many arguments a call has; the count comes from the method's
    // definition. A call can therefore be parsed only once the method is known.
    for (i = 0; i < argc && !s; i++)
        s = eval(st, p, end, &args[i]);
    if (!s)
        s = call_method(st, n, args, argc, out);
    // A method without Return hands back zero where a value is needed.
    if (!s && !*out) {
        *out = obj_integer(0);
        if (!*out)
            s = AE_NO_MEMORY;
    }
    for (u32 j = 0; j < 7; j++)
        obj_put(args[j]);
    return s;
}

// Expressions ---------------------------------------------------------------------

acpi_status eval_name(struct state *st, const u8 *&p, const u8 *end, struct object **out)
{
    const u8 *start = p;
    struct path pth;
    acpi_status s = name_string(p, end, &pth);
    if (s)
        return s;
    struct node *n;
    s = ns_lookup(&pth, st->f->scope, &n);
    if (s) {
        // At load time a name not defined yet is kept as a reference.
        if (st->loading) {
            struct object *r = obj_new(T_REFERENCE);
            if (!r)
                return AE_NO_MEMORY;
            r->kind = REF_NAME;
            r->ref.path = start;
            r->ref.scope = st->f->scope;
            *out = r;
            return AE_OK;
        }
        char name[5] = {};
        // Only the last segment goes into the message: for \_SB_.PCI0.XYZ0 that is XYZ0. A null
        // name leaves it empty.
        if (pth.segs)
            memcpy(name, pth.seg + 4 * (pth.segs - 1), 4);
        acpi_os_printf("ACPI Error: [%s] Namespace lookup failure, AE_NOT_FOUND\n", name);
        return AE_NOT_FOUND;
    }
    if (n->type == T_METHOD)
        return invoke(st, n, p, end, out);
    return node_value(st, n, out);
}

acpi_status eval_ext(struct state *st, const u8 *&p, const u8 *end, struct object **out)
{
    if (p >= end)
        return AE_AML_NO_OPERAND;
    u8 op = *p++;
    acpi_status s;
    switch (op) {
    case 0x12: {  // CondRefOf
        struct node *n = nullptr;
        if (p < end && is_name_start(*p)) {
            struct path pth;
            s = name_string(p, end, &pth);
            if (s)
                return s;
            // A name that does not exist is no error here: the result is then 0 and nothing is
            // stored, but the target is still parsed so that p ends behind it.
            if (ns_lookup(&pth, st->f->scope, &n))
                n = nullptr;
        } else {
            struct target t;
            s = parse_target(st, p, end, &t);
            if (s)
                return s;
            drop_target(&t);
        }
        struct target t;
        s = parse_target(st, p, end, &t);
        if (s)
            return s;
        if (n) {
            struct object *r = obj_new(T_REFERENCE);
            if (!r) {
                drop_target(&t);
                return AE_NO_MEMORY;
            }
            r->kind = REF_NODE;
            r->ref.node = n;
            s = store_value(st, &t, r);
            obj_put(r);
        }
        drop_target(&t);
        if (s)
            return s;
        *out = new_int(st, n ? ones(st) : 0);
        return *out ? AE_OK : AE_NO_MEMORY;
    }
    case 0x13:  // CreateField
        s = def_create_field(st, p, end, 0x13);
        *out = nullptr;
        return s;
    case 0x23: {  // Acquire
        struct node *n;
        s = super_node(st, p, end, &n);
        if (s)
            return s;
        // The timeout is a two-byte constant in the byte code, read only to step past it.
        u64 timeout;
        if ((s = take(p, end, 2, &timeout)))
            return s;
        if (n->type != T_MUTEX || !n->obj)
            return AE_AML_OPERAND_TYPE;
        struct object *m = n->obj;
        // Acquire answers 0 when it got the mutex and all ones when it timed out, so a method
        // tests the result for failure.
        bool got = false;
        // The owner is the frame, and acquiring again in the same frame only raises the depth.
        // Release then has to be called as often.
        if (m->mutex.owner == st->f) {
            m->mutex.depth++;
            got = true;
        } else if (!m->mutex.owner) {
            for (u32 i = 0; i < MAX_HELD; i++) {
                if (!st->held[i]) {
                    st->held[i] = m;
                    // The slot's own reference keeps the mutex object alive even when its node is
                    // deleted with the method's temporary names before release_held runs.
                    obj_get(m);
                    m->mutex.owner = st->f;
                    m->mutex.depth = 1;
                    got = true;
                    break;
                }
            }
        }
        // Everything runs under one lock: a mutex held elsewhere cannot
        // be released while this method waits, so the wait times out.
        *out = new_int(st, got ? 0 : ones(st));
        return *out ? AE_OK : AE_NO_MEMORY;
    }
    case 0x25: {  // Wait
        struct node *n;
        s = super_node(st, p, end, &n);
        if (s)
            return s;
        u64 timeout;
        if ((s = eval_int(st, p, end, &timeout)))
            return s;
        if (n->type != T_EVENT || !n->obj)
            return AE_AML_OPERAND_TYPE;
        // An event counts its signals in integer: Signal adds one, Wait takes one. With none
        // pending the answer is a timeout at once, whatever timeout was given.
        bool got = n->obj->integer > 0;
        if (got)
            n->obj->integer--;
        *out = new_int(st, got ? 0 : ones(st));
        return *out ? AE_OK : AE_NO_MEMORY;
    }
    case 0x28:    // FromBCD
    case 0x29: {  // ToBCD
        u64 v;
        if ((s = eval_int(st, p, end, &v)))
            return s;
        u64 r = 0;
        if (op == 0x28) {
            // Each nibble is a decimal digit, lowest first: 0x1234 gives 4 + 30 + 200 + 1000 =
            // 1234. A nibble above 9 is an error.
            for (u64 mul = 1; v; v >>= 4, mul *= 10) {
                if ((v & 0xF) > 9)
                    return AE_AML_NUMERIC_OVERFLOW;
                r += (v & 0xF) * mul;
            }
        } else {
            // The reverse: 1234 becomes 0x1234. Sixteen digits fill the 64 bits and a seventeenth
            // is an overflow; a 32-bit frame keeps the low eight digits.
            for (u32 shift = 0; v; v /= 10, shift += 4) {
                if (shift >= 64)
                    return AE_AML_NUMERIC_OVERFLOW;
                r |= (v % 10) << shift;
            }
        }
        return finish(st, p, end, new_int(st, r), out);
    }
    case 0x30:  // Revision
        *out = new_int(st, 0x20131218);
        return *out ? AE_OK : AE_NO_MEMORY;
    case 0x31: {  // Debug as an operand
        struct object *r = obj_new(T_DEBUG);
        *out = r;
        return r ? AE_OK : AE_NO_MEMORY;
    }
    case 0x33:  // Timer
        *out = obj_integer(acpi_os_get_timer());
        return *out ? AE_OK : AE_NO_MEMORY;
    default:
        return AE_AML_BAD_OPCODE;
    }
}

acpi_status eval_binary(struct state *st, u8 op, const u8 *&p, const u8 *end, struct object **out)
{
    // Both operands are evaluated, left to right, before the target is parsed. The arithmetic is
    // done in 64 bits and new_int cuts the result: 0 - 1 in a 32-bit frame is 0xFFFFFFFF.
    u64 a, b;
    acpi_status s = eval_int(st, p, end, &a);
    if (!s)
        s = eval_int(st, p, end, &b);
    if (s)
        return s;
    u64 r;
    switch (op) {
    case 0x72:
        r = a + b;
        break;
    case 0x74:
        r = a - b;
        break;
    case 0x77:
        r = a * b;
        break;
    case 0x79:
        // Shifting by 64 or more is undefined in C++, so the result is set to 0. Shifts of 32 to
        // 63 in a 32-bit frame also end as 0, because new_int drops the high half.
        r = b >= 64 ? 0 : a << b;
        break;
    case 0x7A:
        r = b >= 64 ? 0 : trunc(st, a) >> b;
        break;
    case 0x7B:
        r = a & b;
        break;
    case 0x7C:
        r = ~(a & b);
        break;
    case 0x7D:
        r = a | b;
        break;
    case 0x7E:
        r = ~(a | b);
        break;
    case 0x7F:
        r = a ^ b;
        break;
    case 0x85:
        if (!b)
            return AE_AML_DIVIDE_BY_ZERO;
        r = a % b;
        break;
    default:
        return AE_AML_BAD_OPCODE;
    }
    return finish(st, p, end, new_int(st, r), out);
}

// To be called only by eval and exec_term, which keep the nesting and the budget. Operators
// without a value, such as Notify, return AE_OK with *out null: exec_term accepts that as a
// statement, while eval makes it an error.
acpi_status eval_inner(struct state *st, const u8 *&p, const u8 *end, struct object **out)
{
    if (p >= end)
        return AE_AML_NO_OPERAND;
    u8 op = *p;
    if (is_name_start(op))
        return eval_name(st, p, end, out);
    p++;
    acpi_status s;
    u64 v;
    switch (op) {
    case 0x00:
    case 0x01:
        *out = new_int(st, op);
        break;
    case 0xFF:
        *out = new_int(st, ones(st));
        break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0E:
        if ((s = take(p, end, op == 0x0A ? 1 : op == 0x0B ? 2 : op == 0x0C ? 4 : 8, &v)))
            return s;
        *out = new_int(st, v);
        break;
    case 0x0D: {
        // The terminator must be found before end, so a string cannot run out of its package.
        const u8 *z = p;
        while (z < end && *z)
            z++;
        if (z >= end)
            return AE_AML_NO_OPERAND;
        *out = obj_string((const char *)p, (u32)(z - p));
        p = z + 1;
        break;
    }
    case 0x11:
        return parse_buffer(st, p, end, out);
    case 0x12:
    case 0x13:
        return parse_package(st, p, end, op == 0x13, out);
    case 0x5B:
        return eval_ext(st, p, end, out);
    case 0x60: case 0x61: case 0x62: case 0x63: case 0x64: case 0x65: case 0x66: case 0x67: {
        // Hands out the local's own object with another reference, not a copy; an unset local is
        // an error.
        struct object *l = st->f->locals[op - 0x60];
        if (!l) {
            acpi_os_printf("ACPI Error: Uninitialized Local[%d]\n", op - 0x60);
            return AE_AML_UNINITIALIZED_LOCAL;
        }
        obj_get(l);
        *out = l;
        return AE_OK;
    }
    case 0x68: case 0x69: case 0x6A: case 0x6B: case 0x6C: case 0x6D: case 0x6E: {
        struct object *a = st->f->args[op - 0x68];
        if (!a) {
            acpi_os_printf("ACPI Error: Uninitialized Arg[%d]\n", op - 0x68);
            return AE_AML_UNINITIALIZED_ARG;
        }
        obj_get(a);
        *out = a;
        return AE_OK;
    }
    case 0x70:    // Store
    case 0x9D: {  // CopyObject
        // The value of a Store is the value as evaluated, not as converted for the target: storing
        // 0x1FF into an 8-bit field still yields 0x1FF.
        struct object *val;
        if ((s = eval(st, p, end, &val)))
            return s;
        struct target t;
        s = parse_target(st, p, end, &t);
        if (!s)
            s = store_value(st, &t, val, op == 0x9D);
        drop_target(&t);
        if (s) {
            obj_put(val);
            return s;
        }
        *out = val;
        return AE_OK;
    }
    case 0x71: {  // RefOf
        // Nothing is stored here. parse_target is used because it finds the named object without
        // reading it, whereas eval would return its value.
        struct target t;
        if ((s = parse_target(st, p, end, &t)))
            return s;
        struct object *r = nullptr;
        if (t.kind == TGT_NODE) {
            r = obj_new(T_REFERENCE);
            if (r) {
                r->kind = REF_NODE;
                r->ref.node = t.node;
            }
        } else if (t.kind == TGT_REF) {
            r = t.ref;
            t.ref = nullptr;
        } else if (t.kind == TGT_LOCAL || t.kind == TGT_ARG) {
            struct object *v = t.kind == TGT_LOCAL ? st->f->locals[t.index] : st->f->args[t.index];
            if (!v)
                return AE_AML_UNINITIALIZED_LOCAL;
            obj_get(v);
            r = v;
        } else {
            return AE_AML_OPERAND_TYPE;
        }
        drop_target(&t);
        *out = r;
        return r ? AE_OK : AE_NO_MEMORY;
    }
    case 0x72: case 0x74: case 0x77: case 0x79: case 0x7A: case 0x7B: case 0x7C: case 0x7D:
    case 0x7E: case 0x7F: case 0x85:
        return eval_binary(st, op, p, end, out);
    case 0x73:    // Concatenate
    case 0x84: {  // ConcatenateResTemplate
        struct object *a, *b, *r = nullptr;
        if ((s = eval(st, p, end, &a)))
            return s;
        if ((s = eval(st, p, end, &b))) {
            obj_put(a);
            return s;
        }
        s = op == 0x73 ? concat(st, a, b, &r) : concat_res(st, a, b, &r);
        obj_put(a);
        obj_put(b);
        if (s)
            return s;
        return finish(st, p, end, r, out);
    }
    case 0x75:    // Increment
    case 0x76: {  // Decrement
        // The operand is parsed once and then both read and written through the same target, so an
        // Index expression in it does not run twice.
        struct target t;
        if ((s = parse_target(st, p, end, &t)))
            return s;
        struct object *cur = nullptr;
        switch (t.kind) {
        case TGT_LOCAL:
            cur = st->f->locals[t.index];
            obj_get(cur);
            break;
        case TGT_ARG:
            cur = st->f->args[t.index];
            obj_get(cur);
            break;
        case TGT_NODE:
            s = node_value(st, t.node, &cur);
            break;
        case TGT_REF:
            s = deref(st, t.ref, &cur);
            break;
        default:
            s = AE_AML_OPERAND_TYPE;
        }
        if (!s && !cur)
            s = AE_AML_UNINITIALIZED_LOCAL;
        if (!s)
            s = to_int(st, cur, &v);
        obj_put(cur);
        struct object *r = nullptr;
        if (!s) {
            // Wraps at the frame's width: decrementing 0 gives 0xFFFFFFFF in a 32-bit frame.
            r = new_int(st, op == 0x75 ? v + 1 : v - 1);
            s = r ? store_value(st, &t, r) : AE_NO_MEMORY;
        }
        drop_target(&t);
        if (s) {
            obj_put(r);
            return s;
        }
        *out = r;
        return AE_OK;
    }
    case 0x78: {  // Divide
        u64 a, b;
        if ((s = eval_int(st, p, end, &a)) || (s = eval_int(st, p, end, &b)))
            return s;
        if (!b)
            return AE_AML_DIVIDE_BY_ZERO;
        // The byte code names the remainder's target before the quotient's, so the remainder is
        // stored first. 17 / 5 stores 2, then 3, and the quotient 3 is the value of the
        // expression. If the second store fails, the first one stands.
        struct object *rem = new_int(st, a % b);
        if (!rem)
            return AE_NO_MEMORY;
        s = finish(st, p, end, rem, &rem);
        if (s)
            return s;
        obj_put(rem);
        return finish(st, p, end, new_int(st, a / b), out);
    }
    case 0x80:  // Not
        if ((s = eval_int(st, p, end, &v)))
            return s;
        return finish(st, p, end, new_int(st, ~v), out);
    case 0x81:    // FindSetLeftBit
    case 0x82: {  // FindSetRightBit
        if ((s = eval_int(st, p, end, &v)))
            return s;
        // Bits are numbered from 1, with 0 for "none set": 0x10 gives 64 - 59 = 5 from the left
        // and 4 + 1 = 5 from the right. Zero is kept apart because the builtins are undefined for
        // it.
        u64 r = 0;
        if (v)
            r = op == 0x81 ? 64 - (u64)__builtin_clzll(v) : (u64)__builtin_ctzll(v) + 1;
        return finish(st, p, end, new_int(st, r), out);
    }
    case 0x83: {  // DerefOf
        struct object *r;
        if ((s = eval(st, p, end, &r)))
            return s;
        if (r->type == T_STRING) {
            // A string names the object.
            u8 segs[4 * 32];
            struct path pth;
            struct node *n;
            s = ns_parse_path_string(r->string.ptr, &pth, segs, sizeof(segs));
            if (!s)
                s = ns_lookup(&pth, st->f->scope, &n);
            obj_put(r);
            if (s)
                return s;
            return node_value(st, n, out);
        }
        if (r->type != T_REFERENCE) {
            obj_put(r);
            return AE_AML_OPERAND_TYPE;
        }
        s = deref(st, r, out);
        obj_put(r);
        return s;
    }
    case 0x86: {  // Notify
        struct node *n;
        if ((s = super_node(st, p, end, &n)) || (s = eval_int(st, p, end, &v)))
            return s;
        if (n->type != T_DEVICE && n->type != T_PROCESSOR && n->type != T_THERMAL &&
            n->type != T_POWER)
            return AE_AML_OPERAND_TYPE;
        queue_notify(n, (u32)v);
        *out = nullptr;
        return AE_OK;
    }
    case 0x87: {  // SizeOf
        struct object *o;
        if ((s = eval(st, p, end, &o)))
            return s;
        s = size_of(st, o, &v);
        obj_put(o);
        if (s)
            return s;
        *out = new_int(st, v);
        break;
    }
    case 0x88: {  // Index
        struct object *src, *d;
        if ((s = eval(st, p, end, &src)))
            return s;
        s = deref(st, src, &d);
        obj_put(src);
        if (s)
            return s;
        if (d->type != T_PACKAGE && d->type != T_BUFFER && d->type != T_STRING) {
            obj_put(d);
            return AE_AML_OPERAND_TYPE;
        }
        if ((s = eval_int(st, p, end, &v))) {
            obj_put(d);
            return s;
        }
        u32 len = d->type == T_PACKAGE ? d->package.count
                                       : d->type == T_BUFFER ? d->buffer.length : d->string.length;
        if (v >= len) {
            obj_put(d);
            acpi_os_printf("ACPI Error: Index (0x%llx) is beyond end of object (length 0x%x)\n",
                           (unsigned long long)v, len);
            return d->type == T_PACKAGE ? AE_AML_PACKAGE_LIMIT
                                        : d->type == T_BUFFER ? AE_AML_BUFFER_LIMIT : AE_AML_STRING_LIMIT;
        }
        struct object *r = obj_new(T_REFERENCE);
        if (!r) {
            obj_put(d);
            return AE_NO_MEMORY;
        }
        r->kind = REF_INDEX;
        // The reference takes over d, so the package or buffer stays alive as long as the
        // reference does, even if its name gets another object.
        r->ref.target = d;
        r->ref.index = (u32)v;
        return finish(st, p, end, r, out);
    }
    case 0x89: {  // Match
        struct object *pkg, *d;
        if ((s = eval(st, p, end, &pkg)))
            return s;
        s = deref(st, pkg, &d);
        obj_put(pkg);
        if (s)
            return s;
        // The two operator codes are raw bytes between evaluated operands, so they need bounds
        // checks of their own. For {1, 4, 9} with 4 (not less than) 3, 3 (less than) 9 and start
        // 0, the element 4 at index 1 is the first to pass both.
        u64 op1, v1, op2, v2, start;
        if (p >= end) {
            obj_put(d);
            return AE_AML_NO_OPERAND;
        }
        op1 = *p++;
        if (!(s = eval_int(st, p, end, &v1))) {
            if (p >= end) {
                s = AE_AML_NO_OPERAND;
            } else {
                op2 = *p++;
                if (!(s = eval_int(st, p, end, &v2)))
                    s = eval_int(st, p, end, &start);
            }
        }
        // The status has to be tested first: op2 is not set when an earlier operand failed.
        if (!s && (d->type != T_PACKAGE || op1 > 5 || op2 > 5))
            s = AE_AML_OPERAND_TYPE;
        if (s) {
            obj_put(d);
            return s;
        }
        u64 r = ones(st);
        for (u64 i = start; i < d->package.count; i++) {
            struct object *e = d->package.elems[i];
            if (match_one(op1, st, e, v1) && match_one(op2, st, e, v2)) {
                r = i;
                break;
            }
        }
        obj_put(d);
        *out = new_int(st, r);
        break;
    }
    case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8F:
        s = def_create_field(st, p, end, op);
        *out = nullptr;
        return s;
    case 0x8E: {  // ObjectType
        u64 type = 0;
        // A name is looked up and not evaluated, so asking for the type of a method does not call
        // it.
        if (p < end && is_name_start(*p)) {
            struct path pth;
            struct node *n;
            if ((s = name_string(p, end, &pth)) || (s = ns_lookup(&pth, st->f->scope, &n)))
                return s;
            type = n->type;
        } else {
            struct object *o;
            if ((s = eval(st, p, end, &o)))
                return s;
            type = o->type == T_REFERENCE && o->kind == REF_NODE ? o->ref.node->type : o->type;
            obj_put(o);
        }
        *out = new_int(st, type);
        break;
    }
    case 0x90: case 0x91: {  // LAnd, LOr
        // Both operands are always evaluated, without a short cut: the end of an operand is known
        // only by running it.
        u64 a, b;
        if ((s = eval_int(st, p, end, &a)) || (s = eval_int(st, p, end, &b)))
            return s;
        bool r = op == 0x90 ? (a && b) : (a || b);
        *out = new_int(st, r ? ones(st) : 0);
        break;
    }
    case 0x92:  // LNot
        if ((s = eval_int(st, p, end, &v)))
            return s;
        *out = new_int(st, v ? 0 : ones(st));
        break;
    case 0x93: case 0x94: case 0x95: {  // LEqual, LGreater, LLess
        struct object *a, *b;
        if ((s = eval(st, p, end, &a)))
            return s;
        if ((s = eval(st, p, end, &b))) {
            obj_put(a);
            return s;
        }
        int c = compare(st, a, b, &s);
        obj_put(a);
        obj_put(b);
        if (s)
            return s;
        bool r = op == 0x93 ? c == 0 : op == 0x94 ? c > 0 : c < 0;
        *out = new_int(st, r ? ones(st) : 0);
        break;
    }
    case 0x96:    // ToBuffer
    case 0x97:    // ToDecimalString
    case 0x98:    // ToHexString
    case 0x99: {  // ToInteger
        struct object *o, *r = nullptr;
        if ((s = eval(st, p, end, &o)))
            return s;
        if (op == 0x96) {
            s = to_buffer(st, o, &r);
        } else if (op == 0x99) {
            // An explicit conversion reads strings as decimal unless they start with 0x, so the
            // string case has to be caught before to_int: ToInteger ("10") is 10, while "10" as an
            // operand of Add counts as 16.
            struct object *d;
            s = deref(st, o, &d);
            if (!s) {
                if (d->type == T_STRING)
                    v = str_to_int(st, d->string.ptr, d->string.length, true);
                else
                    s = to_int(st, d, &v);
                obj_put(d);
                if (!s)
                    r = new_int(st, v);
            }
        } else {
            s = to_string(st, o, op == 0x97, &r);
        }
        obj_put(o);
        if (s)
            return s;
        return finish(st, p, end, r, out);
    }
    case 0x9C: {  // ToString
        struct object *o, *b;
        if ((s = eval(st, p, end, &o)))
            return s;
        s = to_buffer(st, o, &b);
        obj_put(o);
        if (s)
            return s;
        if ((s = eval_int(st, p, end, &v))) {
            obj_put(b);
            return s;
        }
        // The text ends at the first zero byte, at the given length or at the end of the buffer,
        // whichever comes first. A length of all ones thus sets no limit of its own.
        u32 n = 0;
        while (n < b->buffer.length && n < v && b->buffer.ptr[n])
            n++;
        struct object *r = obj_string((const char *)b->buffer.ptr, n);
        obj_put(b);
        return finish(st, p, end, r, out);
    }
    case 0x9E: {  // Mid
        struct object *o, *d;
        u64 idx, len;
        if ((s = eval(st, p, end, &o)))
            return s;
        s = deref(st, o, &d);
        obj_put(o);
        if (s)
            return s;
        if (!(s = eval_int(st, p, end, &idx)))
            s = eval_int(st, p, end, &len);
        if (!s && d->type != T_STRING && d->type != T_BUFFER)
            s = AE_AML_OPERAND_TYPE;
        if (s) {
            obj_put(d);
            return s;
        }
        // Start and length are clipped, not refused: "ABCDE" from 3 with length 10 gives from 3, n
        // 2, "DE"; from 9 gives an empty string. from is clipped first, so total - from cannot go
        // below zero.
        u32 total = d->type == T_STRING ? d->string.length : d->buffer.length;
        u32 from = idx > total ? total : (u32)idx;
        u32 n = len > total - from ? total - from : (u32)len;
        struct object *r = d->type == T_STRING ? obj_string(d->string.ptr + from, n)
                                               : obj_buffer(d->buffer.ptr + from, n);
        obj_put(d);
        return finish(st, p, end, r, out);
    }
    default:
        p--;
        acpi_os_printf("ACPI Error: Unknown opcode 0x%02x\n", op);
        return AE_AML_BAD_OPCODE;
    }
    return *out ? AE_OK : AE_NO_MEMORY;
}

// Guards eval_inner. A refused call lowers the nesting count again before it returns, and an
// expression that yields no object is an error here because the caller needs a value.
acpi_status eval(struct state *st, const u8 *&p, const u8 *end, struct object **out)
{
    if (++st->nest > NEST_LIMIT) {
        st->nest--;
        return AE_STACK_OVERFLOW;
    }
    if (!st->budget) {
        st->nest--;
        return AE_AML_INFINITE_LOOP;
    }
    st->budget--;
    *out = nullptr;
    acpi_status s = eval_inner(st, p, end, out);
    st->nest--;
    if (!s && !*out)
        s = AE_AML_NO_RETURN_VALUE;
    return s;
}

// Statements ------------------------------------------------------------------

acpi_status exec_if(struct state *st, const u8 *&p, const u8 *end)
{
    const u8 *pend;
    acpi_status s = pkglen(p, end, &pend);
    if (s)
        return s;
    u64 pred;
    if ((s = eval_int(st, p, pend, &pred)))
        return s;
    // p is moved behind the If, and behind an Else that follows directly, before either body runs.
    // The enclosing list then goes on after both, whichever was chosen.
    const u8 *body = p;
    p = pend;
    const u8 *else_body = nullptr, *else_end = nullptr;
    if (p < end && *p == 0xA1) {
        p++;
        if ((s = pkglen(p, end, &else_end)))
            return s;
        else_body = p;
        p = else_end;
    }
    if (pred)
        return exec_list(st, body, pend);
    if (else_body)
        return exec_list(st, else_body, else_end);
    return AE_OK;
}

acpi_status exec_while(struct state *st, const u8 *&p, const u8 *end)
{
    const u8 *pend;
    acpi_status s = pkglen(p, end, &pend);
    if (s)
        return s;
    const u8 *pred_start = p;
    for (u32 iter = 0;; iter++) {
        if (iter >= loop_limit) {
            acpi_os_printf("ACPI Error: Infinite loop detected, While loop aborted\n");
            return AE_AML_INFINITE_LOOP;
        }
        // Each pass starts again at the predicate; eval_int leaves q at the first term of the
        // body.
        const u8 *q = pred_start;
        u64 pred;
        if ((s = eval_int(st, q, pend, &pred)))
            return s;
        if (!pred)
            break;
        s = exec_list(st, q, pend);
        if (s == CTRL_BREAK)
            break;
        if (s == CTRL_CONTINUE)
            continue;
        // A Return leaves the loop this way too, on its way up to call_method.
        if (s)
            return s;
    }
    p = pend;
    return AE_OK;
}

acpi_status exec_ext_term(struct state *st, const u8 *&p, const u8 *end, bool *done)
{
    *done = true;
    // exec_term has made sure that this second byte exists. q does the reading and p is moved only
    // at the end, so an opcode not handled here leaves p in place for the expression path.
    u8 op = p[1];
    const u8 *q = p + 2;
    acpi_status s;
    struct path pth;
    struct node *n;
    switch (op) {
    case 0x01:  // Mutex
        if ((s = name_string(q, end, &pth)))
            return s;
        if (q >= end)
            return AE_AML_NO_OPERAND;
        if ((s = create_node(st, &pth, T_MUTEX, &n)))
            return s;
        n->obj = obj_new(T_MUTEX);
        if (!n->obj)
            return AE_NO_MEMORY;
        n->obj->mutex.sync_level = *q++ & 0x0F;
        break;
    case 0x02:  // Event
        if ((s = name_string(q, end, &pth)) || (s = create_node(st, &pth, T_EVENT, &n)))
            return s;
        n->obj = obj_new(T_EVENT);
        if (!n->obj)
            return AE_NO_MEMORY;
        break;
    case 0x1F:  // LoadTable
    case 0x20:  // Load
    case 0x2A:  // Unload
    case 0x88:  // DataTableRegion
        acpi_os_printf("ACPI Error: Dynamic table opcode 0x5b%02x not supported\n", op);
        return AE_SUPPORT;
    case 0x21: {  // Stall
        u64 us;
        if ((s = eval_int(st, q, end, &us)))
            return s;
        acpi_os_stall(us > STALL_LIMIT_US ? STALL_LIMIT_US : (u32)us);
        break;
    }
    case 0x22: {  // Sleep
        u64 ms;
        if ((s = eval_int(st, q, end, &ms)))
            return s;
        acpi_os_sleep(ms > SLEEP_LIMIT_MS ? SLEEP_LIMIT_MS : ms);
        break;
    }
    case 0x24:    // Signal
    case 0x26: {  // Reset
        if ((s = super_node(st, q, end, &n)))
            return s;
        if (n->type != T_EVENT || !n->obj)
            return AE_AML_OPERAND_TYPE;
        n->obj->integer = op == 0x24 ? n->obj->integer + 1 : 0;
        break;
    }
    case 0x27: {  // Release
        if ((s = super_node(st, q, end, &n)))
            return s;
        if (n->type != T_MUTEX || !n->obj)
            return AE_AML_OPERAND_TYPE;
        struct object *m = n->obj;
        if (!m->mutex.owner) {
            acpi_os_printf("ACPI Error: Cannot release Mutex [%4.4s], not acquired\n",
                           (const char *)&n->name);
            return AE_AML_MUTEX_NOT_ACQUIRED;
        }
        // Only the frame that acquired the mutex may release it.
        if (m->mutex.owner != st->f)
            return AE_AML_NOT_OWNER;
        // Inner releases only lower the depth. The last one clears the owner and gives back the
        // slot and its reference.
        if (--m->mutex.depth == 0) {
            m->mutex.owner = nullptr;
            for (u32 i = 0; i < MAX_HELD; i++) {
                if (st->held[i] == m) {
                    st->held[i] = nullptr;
                    obj_put(m);
                }
            }
        }
        break;
    }
    case 0x32: {  // Fatal
        if (end - q < 5)
            return AE_AML_NO_OPERAND;
        // Steps over five fixed bytes in front of the argument. The argument is evaluated, but its
        // value is not passed on, and the method always ends with AE_ERROR.
        q += 5;
        u64 arg;
        if ((s = eval_int(st, q, end, &arg)))
            return s;
        acpi_os_signal(ACPI_SIGNAL_FATAL, nullptr);
        return AE_ERROR;
    }
    case 0x80: {  // OperationRegion
        if ((s = name_string(q, end, &pth)))
            return s;
        if (q >= end)
            return AE_AML_NO_OPERAND;
        u8 space = *q++;
        u64 off, len;
        // Offset and length are evaluated once, when the definition runs, so later changes to the
        // names in them do not move the region. Doing it before create_node means a failure here
        // leaves no node behind.
        if ((s = eval_int(st, q, end, &off)) || (s = eval_int(st, q, end, &len)))
            return s;
        if ((s = create_node(st, &pth, T_REGION, &n)))
            return s;
        n->obj = obj_new(T_REGION);
        if (!n->obj)
            return AE_NO_MEMORY;
        n->obj->region.space = space;
        n->obj->region.address = off;
        n->obj->region.length = len;
        // region_access finds the PCI device of a configuration space region through this node's
        // parent.
        n->obj->region.node = n;
        break;
    }
    case 0x81:
    case 0x86:
    case 0x87:
        s = def_field(st, q, end, op);
        if (s)
            return s;
        break;
    case 0x82:    // Device
    case 0x83:    // Processor: id, block address, block length
    case 0x84:    // PowerResource: system level, resource order
    case 0x85: {  // ThermalZone
        // Node type and number of fixed bytes after the name, indexed by opcode - 0x82.
        static const u8 kinds[4][2] = {{T_DEVICE, 0}, {T_PROCESSOR, 6}, {T_POWER, 3}, {T_THERMAL, 0}};
        s = def_scope_like(st, q, end, kinds[op - 0x82][0], kinds[op - 0x82][1]);
        if (s)
            return s;
        break;
    }
    default:
        *done = false;
        return AE_OK;
    }
    p = q;
    return AE_OK;
}

acpi_status exec_term(struct state *st, const u8 *&p, const u8 *end)
{
    // The budget is unsigned, and the expression path below takes one without asking again: at
    // zero it would wrap to a huge value.
    if (!st->budget)
        return AE_AML_INFINITE_LOOP;
    u8 op = *p;
    acpi_status s;
    struct path pth;
    struct node *n;
    switch (op) {
    case 0x06: {  // Alias
        p++;
        struct path target;
        if ((s = name_string(p, end, &target)) || (s = name_string(p, end, &pth)))
            return s;
        struct node *t;
        if ((s = ns_lookup(&target, st->f->scope, &t)) || (s = create_node(st, &pth, t->type, &n)))
            return s;
        n->obj = obj_new(T_REFERENCE);
        if (!n->obj)
            return AE_NO_MEMORY;
        // The alias node has the target's type but holds a reference to the target's node, so a
        // value stored into the target later is not missed. The flag tells it from a node with an
        // object of its own.
        n->obj->kind = REF_NODE;
        n->obj->ref.node = t;
        n->flags |= NODE_ALIAS;
        return AE_OK;
    }
    case 0x08: {  // Name
        p++;
        if ((s = name_string(p, end, &pth)))
            return s;
        struct object *val;
        if ((s = eval(st, p, end, &val)))
            return s;
        // A name declared with a reference gets T_ANY; store_node gives such a node the type of
        // the first value stored into it.
        u8 type = val->type == T_REFERENCE ? (u8)T_ANY : val->type;
        s = create_node(st, &pth, type, &n);
        if (s) {
            obj_put(val);
            return s;
        }
        n->obj = val;
        return AE_OK;
    }
    case 0x10:  // Scope
        p++;
        return def_scope_like(st, p, end, T_ANY, 0);
    case 0x14: {  // Method
        p++;
        const u8 *pend;
        if ((s = pkglen(p, end, &pend)) || (s = name_string(p, pend, &pth)))
            return s;
        if (p >= pend)
            return AE_AML_NO_OPERAND;
        u8 flags = *p++;
        if ((s = create_node(st, &pth, T_METHOD, &n)))
            return s;
        n->obj = obj_new(T_METHOD);
        if (!n->obj)
            return AE_NO_MEMORY;
        // The body is not parsed now: the method only points at its bytes in the table, which must
        // stay in memory as long as the method can be called.
        n->obj->method.aml = p;
        n->obj->method.length = (u32)(pend - p);
        n->obj->method.flags = flags;
        // A method takes the integer width of the table that defines it, and call_method puts it
        // into each frame.
        n->obj->method.int32 = st->f->int32;
        p = pend;
        return AE_OK;
    }
    case 0x15: {  // External: a declaration only
        p++;
        if ((s = name_string(p, end, &pth)))
            return s;
        if (end - p < 2)
            return AE_AML_NO_OPERAND;
        // Skips the two bytes after the name; nothing is created, and the name resolves only if
        // some table defines it.
        p += 2;
        return AE_OK;
    }
    case 0x5B: {
        if (p + 1 >= end)
            return AE_AML_NO_OPERAND;
        bool done;
        s = exec_ext_term(st, p, end, &done);
        if (done || s)
            return s;
        break;
    }
    case 0x9F:  // Continue
        p++;
        return CTRL_CONTINUE;
    case 0xA0:  // If
        p++;
        return exec_if(st, p, end);
    case 0xA1:  // Else without If
        // exec_if consumes the Else that belongs to an If, so one found here has none.
        return AE_AML_BAD_OPCODE;
    case 0xA2:  // While
        p++;
        return exec_while(st, p, end);
    case 0xA3:  // Noop
    case 0xCC:  // BreakPoint
        p++;
        return AE_OK;
    case 0xA4: {  // Return
        p++;
        struct object *val;
        if ((s = eval(st, p, end, &val)))
            return s;
        struct object *d;
        // Locals go away with the frame; the value is returned.
        s = val->type == T_REFERENCE && val->kind == REF_INDEX ? deref(st, val, &d) : (obj_get(val), d = val, AE_OK);
        obj_put(val);
        if (s)
            return s;
        obj_put(st->ret);
        st->ret = d;
        // Not a failure: this status unwinds the lists, Ifs and loops in between until call_method
        // collects st->ret.
        return AE_CTRL_RETURN_VALUE;
    }
    case 0xA5:  // Break
        p++;
        return CTRL_BREAK;
    default:
        break;
    }
    // Any other term is an expression whose value is dropped.
    struct object *o = nullptr;
    // The same guard as in eval, which is not used because it would refuse expressions without a
    // value, such as Notify or a CreateField.
    if (++st->nest > NEST_LIMIT) {
        st->nest--;
        return AE_STACK_OVERFLOW;
    }
    st->budget--;
    s = eval_inner(st, p, end, &o);
    st->nest--;
    obj_put(o);
    return s;
}

acpi_status exec_list(struct state *st, const u8 *p, const u8 *end)
{
    while (p < end) {
        const u8 *start = p;
        acpi_status s = exec_term(st, p, end);
        if (s) {
            if (st->loading && s < 0x4000) {
                // A bad term in a table is reported; the rest of its scope
                // is skipped and loading goes on.
                acpi_os_printf("ACPI Error: AML load failure at offset %p, opcode 0x%02x (%s)\n",
                               start, *start, acpi_format_exception(s));
            }
            return s;
        }
        // A term that took no bytes would be run again for ever.
        if (p <= start)
            return AE_AML_INTERNAL;
    }
    return AE_OK;
}

void state_init(struct state *st, bool loading)
{
    // Leaves f null. Much of the code reads st->f->scope without a check, so each entry point
    // below has to set a frame before it runs anything.
    memset(st, 0, sizeof(*st));
    st->loading = loading;
    st->budget = OP_BUDGET;
}

void state_done(struct state *st)
{
    // Frees the mutexes still held at the end, such as those a table's top-level terms acquired,
    // whose frame does not pass through call_method.
    for (u32 i = 0; i < MAX_HELD; i++) {
        struct object *m = st->held[i];
        if (m) {
            m->mutex.owner = nullptr;
            m->mutex.depth = 0;
            obj_put(m);
        }
    }
    obj_put(st->ret);
}

}  // namespace

acpi_status exec_load_table(const u8 *aml, u32 length, u8 int32)
{
    struct state st;
    state_init(&st, true);
    // A table's top-level terms run in this frame on the stack. They may use locals, which are
    // therefore put below, and their names start at the root.
    struct frame f = {};
    f.scope = root_node;
    f.int32 = int32;
    st.f = &f;
    acpi_status s = exec_list(&st, aml, aml + length);
    for (auto &l : f.locals)
        obj_put(l);
    state_done(&st);
    // Control statuses, such as that of a Return at the top level, end the table without being an
    // error.
    return s >= 0x4000 ? AE_OK : s;
}

acpi_status exec_method(struct node *n, struct object **args, u32 argc, struct object **ret)
{
    struct state st;
    state_init(&st, false);
    // Stands in as the caller's frame: lookups start at the node's parent, and with int32 zero
    // integers have 64 bits. A method still runs in a frame of its own.
    struct frame f = {};
    f.scope = n->parent;
    st.f = &f;
    acpi_status s;
    *ret = nullptr;
    if (n->type == T_METHOD) {
        s = call_method(&st, n, args, argc, ret);
        if (!s && *ret && (*ret)->type == T_INTEGER)
            (*ret)->integer = n->obj->method.int32 ? ((*ret)->integer & 0xFFFFFFFFull) : (*ret)->integer;
    } else if ((n->type == T_POWER || n->type == T_PROCESSOR) && n->obj) {
        // Evaluated from outside, these give their declarations.
        obj_get(n->obj);
        *ret = n->obj;
        s = AE_OK;
    } else {
        s = node_value(&st, n, ret);
    }
    state_done(&st);
    return s;
}

acpi_status exec_read_field(struct object *field, struct object **out)
{
    // A single field read still needs a whole state: index and bank fields write other fields on
    // the way, and a PCI region may run methods.
    struct state st;
    state_init(&st, false);
    struct frame f = {};
    f.scope = root_node;
    st.f = &f;
    acpi_status s = read_field(&st, field, out);
    state_done(&st);
    return s;
}

acpi_status exec_resolve_name(struct object *ref, struct node **out)
{
    const u8 *p = ref->ref.path;
    struct path pth;
    // The name was checked when the package was built; it ends within
    // the largest name string there is.
    acpi_status s = name_string(p, p + 2 + 255 * 4 + 2, &pth);
    if (s)
        return s;
    // The lookup starts in the scope the reference was made in, not in that of the method now
    // using it.
    return ns_lookup(&pth, ref->ref.scope, out);
}

}  // namespace aml
