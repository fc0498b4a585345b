// The bus core's leftovers: package extraction into records, the physical
// location (_PLD) over a table of the suite's own, private data, the
// no-hot-plug flag, the event chain and the event family as a netlink
// listener sees it.
#include <tovra/ktest.h>
#include <acpi/acpi_bus.h>
#include <tovra/errno.h>
#include <tovra/genetlink.h>
#include <tovra/net.h>
#include <tovra/notifier.h>
#include <tovra/slab.h>
#include <tovra/socket.h>
#include <tovra/string.h>
#include <tovra/time.h>
#include <uapi/tovra/acpi_event.h>
#include "ktest_aml.h"
#include "ktest_acpi.h"

namespace {

union acpi_object int_obj(u64 v)
{
    union acpi_object o;
    o.integer.type = ACPI_TYPE_INTEGER;
    o.integer.value = v;
    return o;
}

union acpi_object str_obj(const char *s)
{
    union acpi_object o;
    o.string.type = ACPI_TYPE_STRING;
    o.string.length = (u32)strlen(s);
    o.string.pointer = (char *)s;
    return o;
}

union acpi_object buf_obj(const u8 *b, u32 n)
{
    union acpi_object o;
    o.buffer.type = ACPI_TYPE_BUFFER;
    o.buffer.length = n;
    o.buffer.pointer = (u8 *)b;
    return o;
}

union acpi_object pkg_obj(union acpi_object *elements, u32 n)
{
    union acpi_object o;
    o.package.type = ACPI_TYPE_PACKAGE;
    o.package.count = n;
    o.package.elements = elements;
    return o;
}

struct acpi_buffer fmt(const char *f) { return {(acpi_size)strlen(f) + 1, (void *)f}; }

const u8 five_bytes[] = {0xB0, 0xB1, 0x00, 0xB3, 0xB4};

}  // namespace

KTEST(acpi_bus, extract_package_refuses_bad_input)
{
    union acpi_object elems[] = {int_obj(7), str_obj("abc"), buf_obj(five_bytes, 5), {}};
    union acpi_object inner = pkg_obj(elems, 1);
    elems[3] = pkg_obj(&inner, 1);
    union acpi_object refs[2] = {int_obj(1), {}};
    refs[1].reference.type = ACPI_TYPE_LOCAL_REFERENCE;
    refs[1].reference.actual_type = ACPI_TYPE_DEVICE;
    refs[1].reference.handle = handle_of("\\_SB");
    union acpi_object pkg = pkg_obj(elems, 3);
    union acpi_object nested = pkg_obj(elems, 4);
    union acpi_object with_ref = pkg_obj(refs, 2);
    union acpi_object empty = pkg_obj(elems, 0);
    union acpi_object integer = int_obj(1);
    struct acpi_buffer good = fmt("NSB"), no_text = {4, nullptr}, no_length = {0, (void *)"N"},
                       only_nul = fmt(""), too_many = fmt("NSBN"), nested_fmt = fmt("NSBN"),
                       ref_fmt = fmt("NN"), int_as_b = fmt("B"), str_as_n = fmt("NN"),
                       buf_as_n = fmt("NSN"), int_as_x = fmt("X");
    u8 out[64];
    struct acpi_buffer room = {sizeof(out), out};
    struct {
        const char *what;
        union acpi_object *package;
        struct acpi_buffer *format;
        struct acpi_buffer *buffer;
        acpi_status status;
        const char *message;
    } cases[] = {
        {"no package", nullptr, &good, &room, AE_BAD_PARAMETER, "ACPI: Invalid package argument"},
        {"no package type", &integer, &good, &room, AE_BAD_PARAMETER, "ACPI: Invalid package argument"},
        {"empty package", &empty, &good, &room, AE_BAD_PARAMETER, "ACPI: Invalid package argument"},
        {"no format", &pkg, nullptr, &room, AE_BAD_PARAMETER, "ACPI: Invalid format argument"},
        {"format without text", &pkg, &no_text, &room, AE_BAD_PARAMETER, "ACPI: Invalid format argument"},
        {"format without length", &pkg, &no_length, &room, AE_BAD_PARAMETER, "ACPI: Invalid format argument"},
        {"format without characters", &pkg, &only_nul, &room, AE_BAD_PARAMETER, "ACPI: Invalid format argument"},
        {"no buffer", &pkg, &good, nullptr, AE_BAD_PARAMETER, "ACPI: Invalid buffer argument"},
        {"more characters than elements", &pkg, &too_many, &room, AE_BAD_DATA,
         "ACPI: Format specifies more objects [4] than exist in package [3]."},
        {"integer as bytes", &pkg, &int_as_b, &room, AE_BAD_DATA,
         "ACPI: Invalid package element [0]: got number, expecting [B]"},
        {"integer as unknown", &pkg, &int_as_x, &room, AE_BAD_DATA,
         "ACPI: Invalid package element [0]: got number, expecting [X]"},
        {"string as number", &pkg, &str_as_n, &room, AE_BAD_DATA,
         "ACPI: Invalid package element [1] got string/buffer, expecting [N]"},
        {"buffer as number", &pkg, &buf_as_n, &room, AE_BAD_DATA,
         "ACPI: Invalid package element [2] got string/buffer, expecting [N]"},
        {"nested package", &nested, &nested_fmt, &room, AE_SUPPORT, nullptr},
        {"reference", &with_ref, &ref_fmt, &room, AE_SUPPORT, nullptr},
    };
    for (const auto &c : cases) {
        memset(out, 0xEE, sizeof(out));
        room.length = sizeof(out);
        ktest_console_capture cap;
        KEXPECT_EQ(acpi_extract_package(c.package, c.format, c.buffer), c.status, "%s", c.what);
        const char *text = cap.finish();
        if (c.message)
            KEXPECT(strstr(text, c.message), "%s: no \"%s\"", c.what, c.message);
        KEXPECT(out[0] == 0xEE && room.length == sizeof(out), "%s: the buffer was touched", c.what);
    }
}

// "NS" over an integer and a five-byte string: 8 + 4 + 6 bytes.
KTEST(acpi_bus, extract_package_sizes_the_record)
{
    union acpi_object elems[] = {int_obj(0x1122334455667788ull), str_obj("hello"), int_obj(3)};
    union acpi_object pkg = pkg_obj(elems, 3);
    struct acpi_buffer format = fmt("NS");
    u8 out[32];
    struct {
        acpi_size length;
        bool pointer;
        acpi_status status;
        acpi_size length_after;
    } cases[] = {
        {0, true, AE_BUFFER_OVERFLOW, 18},
        {17, true, AE_BUFFER_OVERFLOW, 18},
        {17, false, AE_BUFFER_OVERFLOW, 18},
        {19, true, AE_BAD_PARAMETER, 19},
        {18, false, AE_BAD_PARAMETER, 18},
        {18, true, AE_OK, 18},
    };
    for (const auto &c : cases) {
        memset(out, 0xEE, sizeof(out));
        struct acpi_buffer buffer = {c.length, c.pointer ? out : nullptr};
        KEXPECT_EQ(acpi_extract_package(&pkg, &format, &buffer), c.status, "length %u", c.length);
        KEXPECT_EQ(buffer.length, c.length_after, "length %u", c.length);
        if (c.status != AE_OK)
            KEXPECT_EQ(out[0], 0xEE, "length %u", c.length);
        KEXPECT_EQ(out[18], 0xEE, "length %u: written past the record", c.length);
    }
    // Allocated: exactly the record, which the caller frees.
    struct acpi_buffer buffer = {ACPI_ALLOCATE_BUFFER, nullptr};
    KASSERT(acpi_extract_package(&pkg, &format, &buffer) == AE_OK);
    KEXPECT_EQ(buffer.length, 18);
    KEXPECT(!memcmp(buffer.pointer, out, 8));
    char *text;
    memcpy(&text, (u8 *)buffer.pointer + 8, sizeof(text));
    KEXPECT(text == (char *)buffer.pointer + 12 && !memcmp(text, "hello", 6));
    ACPI_FREE(buffer.pointer);
}

// Every element kind under every character it takes, byte for byte: the
// head holds values and pointers in order, the tail what they point at.
KTEST(acpi_bus, extract_package_layouts)
{
    union acpi_object elems[] = {
        int_obj(0x0102030405060708ull),   // N: 8 bytes in the head
        int_obj(0xA1A2A3A4A5A6A7A8ull),   // S: pointer; 8 bytes and a NUL in the tail
        str_obj("xyz"),                   // S: pointer; "xyz" and a NUL
        buf_obj(five_bytes, 5),           // S: pointer; the bytes and a NUL
        buf_obj(five_bytes, 5),           // B: pointer; the bytes
        str_obj("pq"),                    // B: pointer; the text without a NUL
        int_obj(9),                       // not in the format: left out
    };
    union acpi_object pkg = pkg_obj(elems, ARRAY_SIZE(elems));
    struct acpi_buffer format = fmt("NSSSBB");
    constexpr u32 head = 8 + 5 * 4, tail = 9 + 4 + 6 + 5 + 2;
    u8 out[head + tail + 4];
    memset(out, 0xEE, sizeof(out));
    struct acpi_buffer buffer = {head + tail, out};
    KASSERT(acpi_extract_package(&pkg, &format, &buffer) == AE_OK);
    const u8 expect_head_value[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    KEXPECT(!memcmp(out, expect_head_value, 8));
    const u8 expect_tail[tail] = {
        0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1, 0x00,
        'x', 'y', 'z', 0x00,
        0xB0, 0xB1, 0x00, 0xB3, 0xB4, 0x00,
        0xB0, 0xB1, 0x00, 0xB3, 0xB4,
        'p', 'q',
    };
    KEXPECT(!memcmp(out + head, expect_tail, tail));
    const u32 tail_offsets[] = {0, 9, 13, 19, 24};
    for (u32 i = 0; i < ARRAY_SIZE(tail_offsets); i++) {
        u8 *p;
        memcpy(&p, out + 8 + i * 4, sizeof(p));
        KEXPECT(p == out + head + tail_offsets[i], "pointer %u: %p, not %p", i, p,
                out + head + tail_offsets[i]);
    }
    KEXPECT(out[head + tail] == 0xEE, "written past the record");
}

namespace {

// Each object's _PLD, and what reading it gives.
const u8 pld_rev1[] = {0x81, 0x12, 0x34, 0x56, 0x02, 0x01, 0x04, 0x03,
                       0xAD, 0x69, 0xAD, 0xE1, 0x96, 0xF2, 0xCC, 0xBA};
const u8 pld_rev2[] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEF, 0xBE, 0x34, 0x12};
enum class pld_kind : u8 { buffer, integer, package_of_integer, empty_package, none };
struct pld_case {
    const char *path;
    pld_kind kind;
    const u8 *bytes;
    u32 length;
    acpi_status status;
} const pld_cases[] = {
    {"\\BQP0", pld_kind::buffer, pld_rev1, sizeof(pld_rev1), AE_OK},
    {"\\BQP1", pld_kind::buffer, pld_rev2, sizeof(pld_rev2), AE_OK},
    {"\\BQP2", pld_kind::buffer, pld_rev1, 15, AE_TYPE},
    {"\\BQP3", pld_kind::integer, nullptr, 0, AE_TYPE},
    {"\\BQP4", pld_kind::package_of_integer, nullptr, 0, AE_TYPE},
    {"\\BQP5", pld_kind::empty_package, nullptr, 0, AE_TYPE},
    {"\\BQP6", pld_kind::none, nullptr, 0, AE_NOT_FOUND},
};

u8 bus_table[1024];   // the namespace keeps the table for good

struct acpi_table_header *bus_fixture()
{
    ktest_aml_writer w = ktest_aml_begin(bus_table, sizeof(bus_table));
    for (const pld_case &c : pld_cases) {
        u32 dev = w.device(c.path);
        switch (c.kind) {
        case pld_kind::buffer: {
            w.put(0x08);   // Name(_PLD, Package() { Buffer() { ... } })
            w.name("_PLD");
            w.put(0x12);
            u32 pkg = w.open();
            w.put(1);
            w.put(0x11);
            u32 buf = w.open();
            w.integer(c.length);
            for (u32 i = 0; i < c.length; i++)
                w.put(c.bytes[i]);
            w.close(buf);
            w.close(pkg);
            break;
        }
        case pld_kind::integer:
            w.name_int("_PLD", 5);
            break;
        case pld_kind::package_of_integer:
        case pld_kind::empty_package: {
            w.put(0x08);
            w.name("_PLD");
            w.put(0x12);
            u32 pkg = w.open();
            if (c.kind == pld_kind::empty_package) {
                w.put(0);
            } else {
                w.put(1);
                w.integer(0x10);
            }
            w.close(pkg);
            break;
        }
        case pld_kind::none:
            break;
        }
        w.close(dev);
    }
    if (!w.fits())
        return nullptr;
    ktest_aml_finish(w, "TQBUS");
    return (struct acpi_table_header *)bus_table;
}

// Loads and scans the table once per boot: 0, or what failed.
int fixture()
{
    static int state = 1;
    // Every device gets its object, as the namespace-wide checks expect.
    static const char *const scanned[] = {"\\BQP0", "\\BQP1", "\\BQP2", "\\BQP3",
                                          "\\BQP4", "\\BQP5", "\\BQP6"};
    if (state == 1)
        state = ktest_acpi_load_and_scan(bus_fixture(), scanned);
    return state;
}

}  // namespace

KTEST(acpi_bus, physical_location_decodes_and_refuses)
{
    if (acpi_disabled)
        return;
    KASSERT(fixture() == 0);
    struct acpi_pld_info *got[ARRAY_SIZE(pld_cases)] = {};
    for (u32 i = 0; i < ARRAY_SIZE(pld_cases); i++) {
        const pld_case &c = pld_cases[i];
        acpi_handle h = handle_of(c.path);
        KASSERT(h, "%s", c.path);
        KEXPECT_EQ(acpi_get_physical_device_location(h, &got[i]), c.status, "%s", c.path);
        KEXPECT((c.status == AE_OK) == (got[i] != nullptr), "%s", c.path);
    }
    const struct acpi_pld_info *p = got[0];
    if (p) {
        struct {
            const char *field;
            u32 got, expect;
        } fields[] = {
            {"revision", p->revision, 1},         {"ignore_color", p->ignore_color, 1},
            {"red", p->red, 0x12},                {"green", p->green, 0x34},
            {"blue", p->blue, 0x56},              {"width", p->width, 0x0102},
            {"height", p->height, 0x0304},        {"user_visible", p->user_visible, 1},
            {"dock", p->dock, 0},                 {"lid", p->lid, 1},
            {"panel", p->panel, 5},               {"vertical_position", p->vertical_position, 2},
            {"horizontal_position", p->horizontal_position, 1},
            {"shape", p->shape, 0xA},             {"group_orientation", p->group_orientation, 1},
            {"group_token", p->group_token, 0x5A},
            {"group_position", p->group_position, 0xC3},
            {"bay", p->bay, 1},                   {"ejectable", p->ejectable, 0},
            {"ospm_eject_required", p->ospm_eject_required, 1},
            {"cabinet_number", p->cabinet_number, 0xA5},
            {"card_cage_number", p->card_cage_number, 0x3C},
            {"reference", p->reference, 1},       {"rotation", p->rotation, 9},
            {"order", p->order, 0x15},            {"reserved", p->reserved, 0xB},
            // A 16-byte buffer has no offsets.
            {"vertical_offset", p->vertical_offset, 0},
            {"horizontal_offset", p->horizontal_offset, 0},
        };
        for (const auto &f : fields)
            KEXPECT_EQ(f.got, f.expect, "%s", f.field);
    }
    if (got[1])
        KEXPECT(got[1]->revision == 2 && got[1]->width == 0 && got[1]->vertical_offset == 0xBEEF &&
                got[1]->horizontal_offset == 0x1234);
    for (struct acpi_pld_info *g : got)
        ACPI_FREE(g);
    // The decoder alone: a short buffer or no buffer is refused.
    struct acpi_pld_info *pld = nullptr;
    KEXPECT_EQ(acpi_decode_pld_buffer((u8 *)pld_rev1, 15, &pld), AE_BAD_PARAMETER);
    KEXPECT_EQ(acpi_decode_pld_buffer(nullptr, 16, &pld), AE_BAD_PARAMETER);
    KEXPECT(!pld);
}

namespace {
void other_tag(acpi_handle, void *) {}
}  // namespace

KTEST(acpi_bus, private_data_and_no_hotplug)
{
    if (acpi_disabled)
        return;
    KASSERT(fixture() == 0);
    acpi_handle h = handle_of("\\BQP0"), other = handle_of("\\BQP1");
    KASSERT(h && other);
    static int mine;
    void *data = nullptr;
    KEXPECT_EQ(acpi_bus_get_private_data(h, nullptr), -EINVAL);
    KEXPECT_EQ(acpi_bus_get_private_data(h, &data), -ENODEV);
    KEXPECT_EQ(acpi_bus_get_private_data(nullptr, &data), -ENODEV);
    KASSERT(acpi_attach_data(h, acpi_bus_private_data_handler, &mine) == AE_OK);
    // An output that starts empty is filled.
    KEXPECT_EQ(acpi_bus_get_private_data(h, &data), 0);
    KEXPECT(data == &mine);
    // Data under another tag is no private data.
    data = nullptr;
    KEXPECT_EQ(acpi_bus_get_private_data(other, &data), -ENODEV);
    KASSERT(acpi_attach_data(other, other_tag, &mine) == AE_OK);
    KEXPECT_EQ(acpi_bus_get_private_data(other, &data), -ENODEV);
    KEXPECT_EQ(acpi_detach_data(other, other_tag), AE_OK);
    KEXPECT_EQ(acpi_detach_data(h, acpi_bus_private_data_handler), AE_OK);
    KEXPECT_EQ(acpi_bus_get_private_data(h, &data), -ENODEV);

    // The scanned object gets the flag; one without a device object is left
    // alone.
    struct acpi_device *adev = adev_of("\\BQP0");
    KASSERT(adev);
    KEXPECT(!adev->flags.no_hotplug);
    u32 status = adev->status.value;
    acpi_bus_no_hotplug(h);
    KEXPECT(adev->flags.no_hotplug && adev->status.value == status);
    acpi_handle name = handle_of("\\BQP1._PLD");
    KASSERT(name && !adev_of("\\BQP1._PLD"));
    acpi_bus_no_hotplug(name);
    KEXPECT(adev_of("\\BQP1") && !adev_of("\\BQP1")->flags.no_hotplug);
    adev->flags.no_hotplug = 0;
}

namespace {

struct chain_call {
    int calls;
    unsigned long value;
    struct acpi_bus_event event;
};
chain_call first_seen, second_seen;
int first_answer;

int record(chain_call *c, unsigned long value, void *data)
{
    c->calls++;
    c->value = value;
    memcpy(&c->event, data, sizeof(c->event));
    return 0;
}
int first_cb(struct notifier_block *, unsigned long value, void *data)
{
    record(&first_seen, value, data);
    return first_answer;
}
int second_cb(struct notifier_block *, unsigned long value, void *data)
{
    record(&second_seen, value, data);
    return NOTIFY_OK;
}
struct notifier_block first_nb = {first_cb, nullptr, 10};
struct notifier_block second_nb = {second_cb, nullptr, 0};

}  // namespace

KTEST(acpi_bus, notifier_chain_reports_bad_answers)
{
    static struct acpi_device dev;   // only its identity is read
    strlcpy(dev.pnp.device_class, "button/power", sizeof(dev.pnp.device_class));
    strlcpy(dev.pnp.bus_id, "PWRF", sizeof(dev.pnp.bus_id));
    KASSERT(register_acpi_notifier(&second_nb) == 0);
    KASSERT(register_acpi_notifier(&first_nb) == 0);
    struct {
        int answer;
        int result;
        int second_calls;
    } cases[] = {
        {NOTIFY_OK, 0, 1},
        {NOTIFY_DONE, 0, 1},
        {NOTIFY_STOP, 0, 0},
        {NOTIFY_BAD, -EINVAL, 0},
    };
    for (const auto &c : cases) {
        first_seen = {};
        second_seen = {};
        first_answer = c.answer;
        KEXPECT_EQ(acpi_notifier_call_chain(&dev, 0x80, 0xDEADBEEF), c.result, "answer %#x", c.answer);
        KEXPECT_EQ(first_seen.calls, 1, "answer %#x", c.answer);
        KEXPECT_EQ(second_seen.calls, c.second_calls, "answer %#x", c.answer);
        const struct acpi_bus_event &e = first_seen.event;
        KEXPECT(first_seen.value == 0 && !strcmp(e.device_class, "button/power") &&
                !strcmp(e.bus_id, "PWRF") && e.type == 0x80 && e.data == 0xDEADBEEF,
                "answer %#x: %s %s %#x %#x", c.answer, e.device_class, e.bus_id, e.type, e.data);
    }
    KEXPECT_EQ(unregister_acpi_notifier(&first_nb), 0);
    KEXPECT_EQ(unregister_acpi_notifier(&second_nb), 0);
    first_seen = {};
    first_answer = NOTIFY_BAD;
    KEXPECT_EQ(acpi_notifier_call_chain(&dev, 1, 2), 0);
    KEXPECT_EQ(first_seen.calls, 0);
}

namespace {

// A generic-netlink socket as a user program holds one.
class genl_socket {
public:
    explicit genl_socket(u32 port)
    {
        if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock_)) {
            sock_ = nullptr;
            return;
        }
        // A port of its own (multicasts skip the sender's, the kernel's 0),
        // given rather than automatic: the automatic ones are a user
        // program's to count.
        struct sockaddr_nl addr = {AF_NETLINK, 0, port, 0};
        if (kernel_bind(sock_, (struct sockaddr *)&addr, sizeof(addr))) {
            sock_release(sock_);
            sock_ = nullptr;
            return;
        }
        // Guards against a hang only: what is awaited is already queued.
        struct timeval tv = {30, 0};
        kernel_setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, (char *)&tv, sizeof(tv));
    }
    ~genl_socket()
    {
        if (sock_)
            sock_release(sock_);
    }
    bool ok() const { return sock_ != nullptr; }
    int send(void *msg, size_t len)
    {
        struct sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
        struct msghdr m = {};
        m.msg_name = &kernel;
        m.msg_namelen = sizeof(kernel);
        struct kvec v = {msg, len};
        return kernel_sendmsg(sock_, &m, &v, 1, len);
    }
    // One message: its length, or a negative errno.
    int receive(void *buf, size_t len, int flags = 0)
    {
        struct msghdr m = {};
        struct kvec v = {buf, len};
        return kernel_recvmsg(sock_, &m, &v, 1, len, flags);
    }
    int join(u32 group)
    {
        return kernel_setsockopt(sock_, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, (char *)&group, sizeof(group));
    }

private:
    struct socket *sock_ = nullptr;
};

struct family_info {
    u32 id, version, maxattr, group;
};

// What the controller tells about "acpi_event": 0 or a negative errno.
int query_family(genl_socket &s, family_info *fi)
{
    struct {
        struct nlmsghdr nlh;
        struct genlmsghdr genl;
        struct nlattr name_attr;
        char name[12];
    } req = {};
    static_assert(sizeof(req) == NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + 12);
    req.nlh.nlmsg_len = sizeof(req);
    req.nlh.nlmsg_type = GENL_ID_CTRL;
    req.nlh.nlmsg_flags = NLM_F_REQUEST;
    req.nlh.nlmsg_seq = 1;
    req.genl.cmd = CTRL_CMD_GETFAMILY;
    req.genl.version = 1;
    req.name_attr.nla_type = CTRL_ATTR_FAMILY_NAME;
    req.name_attr.nla_len = NLA_HDRLEN + sizeof(ACPI_GENL_FAMILY_NAME);
    memcpy(req.name, ACPI_GENL_FAMILY_NAME, sizeof(ACPI_GENL_FAMILY_NAME));
    int err = s.send(&req, sizeof(req));
    if (err < 0)
        return err;
    static u8 reply[1024];
    int n = s.receive(reply, sizeof(reply));
    if (n < 0)
        return n;
    auto *nlh = (struct nlmsghdr *)reply;
    if (!nlmsg_ok(nlh, n) || nlh->nlmsg_type != GENL_ID_CTRL)
        return -EPROTO;
    *fi = {};
    struct nlattr *a;
    int rem;
    nla_for_each_attr(a, nlmsg_attrdata(nlh, GENL_HDRLEN), nlmsg_attrlen(nlh, GENL_HDRLEN), rem) {
        switch (nla_type(a)) {
        case CTRL_ATTR_FAMILY_ID:
            fi->id = nla_get_u16(a);
            break;
        case CTRL_ATTR_VERSION:
            fi->version = nla_get_u32(a);
            break;
        case CTRL_ATTR_MAXATTR:
            fi->maxattr = nla_get_u32(a);
            break;
        case CTRL_ATTR_MCAST_GROUPS: {
            struct nlattr *grp;
            int grem;
            nla_for_each_nested(grp, a, grem) {
                struct nlattr *name = nla_find_nested(grp, CTRL_ATTR_MCAST_GRP_NAME);
                struct nlattr *id = nla_find_nested(grp, CTRL_ATTR_MCAST_GRP_ID);
                if (name && id && !strcmp((const char *)nla_data(name), ACPI_GENL_MCAST_GROUP_NAME))
                    fi->group = nla_get_u32(id);
            }
            break;
        }
        }
    }
    return 0;
}

// One event message as a listener reads it.
struct event_message {
    struct nlmsghdr nlh;
    struct genlmsghdr genl;
    struct nlattr attr;
    struct acpi_genl_event event;
};
static_assert(sizeof(struct event_message) == NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + 44);

}  // namespace

KTEST(acpi_bus, netlink_events_reach_every_listener)
{
    if (acpi_disabled)
        return;
    genl_socket a(0x41435001), b(0x41435002), outsider(0x41435003);
    KASSERT(a.ok() && b.ok() && outsider.ok());
    family_info fi;
    KASSERT(query_family(a, &fi) == 0);
    KEXPECT(fi.id > GENL_ID_PMCRAID && fi.version == 1 && fi.maxattr == 1, "id %u version %u maxattr %u",
            fi.id, fi.version, fi.maxattr);
    KASSERT(fi.group, "no group \"%s\"", ACPI_GENL_MCAST_GROUP_NAME);
    KASSERT(a.join(fi.group) == 0 && b.join(fi.group) == 0);

    // Texts that fit arrive whole; a longer one is cut, still terminated.
    struct {
        const char *device_class, *bus_id;
        u8 type;
        int data;
        const char *class_seen, *bus_id_seen;
    } cases[] = {
        {"button/power", "PWRF", 0x80, 1, "button/power", "PWRF"},
        {"ac_adapter", "ACPI0003:00", 0xFF, -1, "ac_adapter", "ACPI0003:00"},
        {"a class of twenty characters", "bus id of fifteen bytes", 0, 0x12345678,
         "a class of twenty c", "bus id of fift"},
    };
    u32 prev_seq = 0;
    for (const auto &c : cases) {
        KEXPECT_EQ(acpi_bus_generate_netlink_event(c.device_class, c.bus_id, c.type, c.data), 0, "%s",
                   c.device_class);
        u32 seq[2] = {};
        genl_socket *listeners[] = {&a, &b};
        for (int i = 0; i < 2; i++) {
            static struct event_message m;
            memset(&m, 0xEE, sizeof(m));
            int n = listeners[i]->receive(&m, sizeof(m) + 4);
            KEXPECT_EQ(n, sizeof(m), "%s: listener %d", c.device_class, i);
            if (n != (int)sizeof(m))
                continue;
            seq[i] = m.nlh.nlmsg_seq;
            KEXPECT(m.nlh.nlmsg_len == sizeof(m) && m.nlh.nlmsg_type == fi.id && m.nlh.nlmsg_pid == 0 &&
                    m.genl.cmd == ACPI_GENL_CMD_EVENT && m.genl.version == ACPI_GENL_VERSION,
                    "%s: len %u type %u cmd %u version %u", c.device_class, m.nlh.nlmsg_len,
                    m.nlh.nlmsg_type, m.genl.cmd, m.genl.version);
            KEXPECT(m.attr.nla_type == ACPI_GENL_ATTR_EVENT && m.attr.nla_len == NLA_HDRLEN + 44,
                    "%s: attribute %u of %u bytes", c.device_class, m.attr.nla_type, m.attr.nla_len);
            struct acpi_genl_event expect;
            memset(&expect, 0, sizeof(expect));
            strlcpy(expect.device_class, c.class_seen, sizeof(expect.device_class));
            strlcpy(expect.bus_id, c.bus_id_seen, sizeof(expect.bus_id));
            expect.type = c.type;
            expect.data = (u32)c.data;
            KEXPECT(!memcmp(&m.event, &expect, sizeof(expect)), "%s: \"%.20s\" \"%.15s\" %#x %#x pad %#x",
                    c.device_class, m.event.device_class, m.event.bus_id, m.event.type, m.event.data,
                    ((u8 *)&m.event)[35]);
        }
        KEXPECT_EQ(seq[0], seq[1], "%s: one message for all", c.device_class);
        // Numbered in order of sending.
        if (&c != cases)
            KEXPECT_EQ(seq[0], prev_seq + 1, "%s", c.device_class);
        prev_seq = seq[0];
    }
    // A socket that did not join hears nothing.
    static struct event_message m;
    KEXPECT_EQ(outsider.receive(&m, sizeof(m), MSG_DONTWAIT), -EAGAIN);
}
