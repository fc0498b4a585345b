// Byte-level parts of the store client: everything here reads what the
// other end wrote and bounds it before anyone uses it.
#include "xenbus_wire.h"
#include <tovra/kernel.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/xen/xenbus.h>

extern "C" {

const struct xsd_errors xsd_errors[] = {
    { EINVAL, "EINVAL" },
    { EACCES, "EACCES" },
    { EEXIST, "EEXIST" },
    { EISDIR, "EISDIR" },
    { ENOENT, "ENOENT" },
    { ENOMEM, "ENOMEM" },
    { ENOSPC, "ENOSPC" },
    { EIO, "EIO" },
    { ENOTEMPTY, "ENOTEMPTY" },
    { ENOSYS, "ENOSYS" },
    { EROFS, "EROFS" },
    { EBUSY, "EBUSY" },
    { EAGAIN, "EAGAIN" },
    { EISCONN, "EISCONN" },
};
const unsigned int xsd_errors_count = ARRAY_SIZE(xsd_errors);

const char *xenbus_strstate(enum xenbus_state state)
{
    static const char *const name[] = {
        "Unknown", "Initialising", "InitWait", "Initialised", "Connected",
        "Closing", "Closed", "Reconfiguring", "Reconfigured",
    };
    return (unsigned int)state < ARRAY_SIZE(name) ? name[state] : "INVALID";
}

} // extern "C"

namespace xenbus {

// Indexes run freely; more than a ring between them means the other end
// wrote nonsense.
static bool indexes_sane(u32 prod, u32 cons)
{
    return prod - cons <= XENSTORE_RING_SIZE;
}

int req_space(u32 prod, u32 cons, ring_span *out)
{
    if (!indexes_sane(prod, cons))
        return -EIO;
    u32 off = MASK_XENSTORE_IDX(prod);
    out->off = off;
    out->len = min(XENSTORE_RING_SIZE - off, XENSTORE_RING_SIZE - (prod - cons));
    return 0;
}

int rsp_avail(u32 prod, u32 cons, ring_span *out)
{
    if (!indexes_sane(prod, cons))
        return -EIO;
    u32 off = MASK_XENSTORE_IDX(cons);
    out->off = off;
    out->len = min(XENSTORE_RING_SIZE - off, prod - cons);
    return 0;
}

int error_errno(const char *name)
{
    for (const auto &e : xsd_errors)
        if (!strcmp(name, e.errstring))
            return -e.errnum;
    pr_warn("xenbus: xen store gave: unknown error %s\n", name);
    return -EINVAL;
}

void format_token(char (&buf)[token_len], u32 id)
{
    snprintf(buf, sizeof(buf), "%X", id);
}

bool parse_token(const char *s, u32 *id)
{
    u32 v = 0;
    unsigned int n = 0;
    for (; s[n]; n++) {
        char c = s[n];
        unsigned int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        if (n == 8)
            return false;
        v = v << 4 | d;
    }
    if (!n)
        return false;
    *id = v;
    return true;
}

unsigned int count_strings(const char *body, u32 len)
{
    unsigned int n = 0;
    for (u32 i = 0; i < len; i++)
        if (!body[i])
            n++;
    // A last string the other end left unterminated ends at the added NUL.
    if (len && body[len - 1])
        n++;
    return n;
}

void split_strings(const char *body, u32 len, const char **vec, unsigned int n)
{
    const char *p = body;
    for (unsigned int i = 0; i < n; i++) {
        vec[i] = p;
        p += strnlen(p, body + len - p) + 1;
    }
}

// The added NUL is copied too: it ends a last name the other end left
// unterminated.
size_t directory_size(const char *body, u32 len, unsigned int *num)
{
    *num = count_strings(body, len);
    return *num * sizeof(char *) + len + 1;
}

void directory_fill(char **out, const char *body, u32 len, unsigned int num)
{
    char *names = (char *)&out[num];
    memcpy(names, body, len + 1);
    split_strings(names, len, (const char **)out, num);
}

int parse_watch_body(const char *body, u32 len, const char **path, const char **token)
{
    const char *end = body + len;
    const char *nul = (const char *)memchr(body, 0, len);
    if (!nul)
        return -EILSEQ;
    const char *tok = nul + 1;
    if (tok >= end || !memchr(tok, 0, end - tok))
        return -EILSEQ;
    *path = body;
    *token = tok;
    return 0;
}

int msg_reserve(msg_buffer *mb, size_t n)
{
    if (n > sizeof(mb->u.buffer) - mb->len) {
        mb->len = 0;
        return -EINVAL;
    }
    return 0;
}

int msg_check(msg_buffer *mb, msg_state *state)
{
    *state = msg_state::incomplete;
    if (mb->len < sizeof(mb->u.msg))
        return 0;
    if (mb->u.msg.len > sizeof(mb->u.buffer) - sizeof(mb->u.msg)) {
        mb->len = 0;
        return -E2BIG;
    }
    if (mb->len == sizeof(mb->u.msg) + mb->u.msg.len)
        *state = msg_state::complete;
    return 0;
}

int frontend_name(char (&bus_id)[bus_id_size], const char *nodename)
{
    const char *p = strchr(nodename, '/');
    if (!p || strlen(p + 1) >= bus_id_size) {
        pr_warn("xenbus_probe_frontend: bad frontend %s\n", nodename);
        return -EINVAL;
    }
    strlcpy(bus_id, p + 1, bus_id_size);
    char *slash = strchr(bus_id, '/');
    if (!slash) {
        pr_warn("xenbus_probe_frontend: bus_id %s no slash\n", bus_id);
        return -EINVAL;
    }
    *slash = '-';
    return 0;
}

int backend_name(char (&bus_id)[bus_id_size], const char *nodename, int frontend_id)
{
    const char *type = strchr(nodename, '/');
    if (!type)
        return -EINVAL;
    type++;
    size_t typelen = strcspn(type, "/");
    if (!typelen || type[typelen] != '/')
        return -EINVAL;
    const char *id = strrchr(nodename, '/') + 1;
    int n = snprintf(bus_id, bus_id_size, "%.*s-%i-%s", (int)typelen, type, frontend_id, id);
    if (n < 0 || (unsigned int)n >= bus_id_size)
        return -ENOSPC;
    return 0;
}

} // namespace xenbus
