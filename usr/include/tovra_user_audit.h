#pragma once
// The audit netlink protocol from user space, for the audit daemon stand-in
// and the tests: requests with their acknowledgements, the status block,
// rules in wire form, and records read from the daemon's socket.
#include <tovra_user_netlink.h>
#include <uapi/tovra/audit.h>

struct audit_sock {
    int fd = -1;
    uint32_t seq = 1;
};

inline int audit_open(audit_sock &a)
{
    a.fd = (int)nl_socket(SOCK_RAW, NETLINK_AUDIT);
    if (a.fd < 0)
        return a.fd;
    return (int)nl_bind_groups(a.fd, 0, 0);
}

inline void audit_close(audit_sock &a)
{
    if (a.fd >= 0)
        u_sys(__NR_close, a.fd);
    a.fd = -1;
}

// Requests are built here: rules reach 1040 bytes and more.
inline msgbuf audit_request_buf;

// Sends one request of type with payload, asking for an acknowledgement.
inline long audit_send(audit_sock &a, uint16_t type, const void *payload, int len, uint32_t *seq_out)
{
    msgbuf &m = audit_request_buf;
    m.len = 0;
    uint32_t seq = a.seq++;
    int off = put_hdr(m, type, NLM_F_REQUEST | NLM_F_ACK, seq);
    if (len)
        put_bytes(m, off, payload, len);
    if (seq_out)
        *seq_out = seq;
    return nl_sendto(a.fd, m.b, m.len, 0);
}

// Reads datagrams until the acknowledgement of seq; replies of that request
// (not records) before it go to on_reply. The acknowledgement's error.
template <typename F>
inline int audit_wait_ack(audit_sock &a, uint32_t seq, F on_reply)
{
    alignas(4) static unsigned char buf[16384];
    for (;;) {
        long n = nl_recv(a.fd, buf, sizeof(buf), 0);
        if (n < 0)
            return (int)n;
        int err = ack_error(buf, n, seq);
        if (err != 1)
            return err;
        const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
        if (h->nlmsg_seq == seq && h->nlmsg_type != NLMSG_ERROR)
            on_reply(h, n);
    }
}

inline int audit_request(audit_sock &a, uint16_t type, const void *payload, int len)
{
    uint32_t seq;
    long n = audit_send(a, type, payload, len, &seq);
    if (n < 0)
        return (int)n;
    return audit_wait_ack(a, seq, [](const struct nlmsghdr *, long) {});
}

// Replies come from a thread after the acknowledgement: read until one of
// the request's type arrives. 0, or a negative errno.
inline int audit_read_reply(audit_sock &a, uint32_t seq, uint16_t type, void *out, int size)
{
    alignas(4) static unsigned char buf[16384];
    for (;;) {
        long n = nl_recv(a.fd, buf, sizeof(buf), 0);
        if (n < 0)
            return (int)n;
        const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
        if (h->nlmsg_seq != seq || h->nlmsg_type == NLMSG_ERROR) {
            int err = ack_error(buf, n, seq);
            if (err < 0)
                return err;
            continue;
        }
        if (h->nlmsg_type != type)
            return -EPROTO;
        int len = (int)h->nlmsg_len - NLMSG_HDRLEN;
        const unsigned char *p = buf + NLMSG_HDRLEN;
        for (int i = 0; i < size; i++)
            ((unsigned char *)out)[i] = i < len ? p[i] : 0;
        return len;
    }
}

inline int audit_get_status(audit_sock &a, struct audit_status &s)
{
    uint32_t seq;
    long n = audit_send(a, AUMSG_STATUS_GET, nullptr, 0, &seq);
    if (n < 0)
        return (int)n;
    int len = audit_read_reply(a, seq, AUMSG_STATUS_GET, &s, sizeof(s));
    return len < 0 ? len : 0;
}

inline int audit_set(audit_sock &a, uint32_t mask, const struct audit_status &v)
{
    struct audit_status s = v;
    s.mask = mask;
    return audit_request(a, AUMSG_STATUS_SET, &s, sizeof(s));
}

// A rule in wire form with room for its strings.
struct audit_rule {
    alignas(4) unsigned char raw[sizeof(struct audit_rule_data) + 4096 + 512];
    struct audit_rule_data &d() { return *(struct audit_rule_data *)raw; }
    const struct audit_rule_data &d() const { return *(const struct audit_rule_data *)raw; }
    audit_rule(uint32_t list, uint32_t action)
    {
        for (size_t i = 0; i < sizeof(raw); i++)
            raw[i] = 0;
        d().flags = list;
        d().action = action;
    }
    void syscall(unsigned nr) { d().mask[nr / 32] |= 1u << (nr % 32); }
    void field(uint32_t type, uint32_t op, uint32_t value)
    {
        struct audit_rule_data &r = d();
        r.fields[r.field_count] = type;
        r.fieldflags[r.field_count] = op;
        r.values[r.field_count] = value;
        r.field_count++;
    }
    void string_field(uint32_t type, uint32_t op, const char *s)
    {
        struct audit_rule_data &r = d();
        uint32_t n = (uint32_t)u_strlen(s);
        for (uint32_t i = 0; i < n; i++)
            r.buf[r.buflen + i] = s[i];
        r.buflen += n;
        field(type, op, n);
    }
    int size() const { return (int)(sizeof(struct audit_rule_data) + d().buflen); }
};

inline int audit_add_rule(audit_sock &a, const audit_rule &r)
{
    return audit_request(a, AUMSG_RULE_ADD, &r.d(), r.size());
}
inline int audit_del_rule(audit_sock &a, const audit_rule &r)
{
    return audit_request(a, AUMSG_RULE_DEL, &r.d(), r.size());
}

// Lists every rule: on_rule(rule, size) per rule. The number of rules, or
// a negative errno.
template <typename F>
inline int audit_list_rules(audit_sock &a, F on_rule)
{
    uint32_t seq;
    long n = audit_send(a, AUMSG_RULE_LIST, nullptr, 0, &seq);
    if (n < 0)
        return (int)n;
    alignas(4) static unsigned char buf[16384];
    int count = 0;
    for (;;) {
        n = nl_recv(a.fd, buf, sizeof(buf), 0);
        if (n < 0)
            return (int)n;
        const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
        if (h->nlmsg_seq != seq)
            continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
            int err = ack_error(buf, n, seq);
            if (err < 0)
                return err;
            continue;
        }
        if (h->nlmsg_type == NLMSG_DONE)
            return count;
        if (h->nlmsg_type != AUMSG_RULE_LIST || !(h->nlmsg_flags & NLM_F_MULTI))
            return -EPROTO;
        on_rule((const struct audit_rule_data *)(buf + NLMSG_HDRLEN),
                (int)h->nlmsg_len - NLMSG_HDRLEN);
        count++;
    }
}

// One record as the daemon reads it: its type, text (NUL-terminated here)
// and the serial of its header.
struct audit_record {
    uint16_t type;
    uint32_t pid;           // the netlink header's port (user messages)
    int len;                // text length, as nlmsg_len says
    int datagram;           // bytes received
    uint32_t serial;
    char text[8192 + 64];
};

// The serial of "audit(S.MMM:SERIAL): ", or 0 when the header is malformed.
inline uint32_t audit_record_serial(const char *t)
{
    if (t[0] != 'a' || t[5] != '(')
        return 0;
    const char *p = t + 6;
    while (*p && *p != ':')
        p++;
    if (*p != ':')
        return 0;
    uint32_t v = 0;
    for (p++; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (uint32_t)(*p - '0');
    return *p == ')' ? v : 0;
}

// Reads the next record (skipping acknowledgements and replies). 0, or a
// negative errno (-EAGAIN after a receive time-out).
inline int audit_read_record(audit_sock &a, audit_record &r)
{
    alignas(4) static unsigned char buf[sizeof(r.text) + NLMSG_HDRLEN];
    for (;;) {
        long n = nl_recv(a.fd, buf, sizeof(buf) - 1, 0);
        if (n < 0)
            return (int)n;
        const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
        if (n < NLMSG_HDRLEN || h->nlmsg_type < AUMSG_USER || h->nlmsg_type == AUMSG_STATUS_GET ||
            h->nlmsg_type == AUMSG_RULE_LIST)
            continue;
        r.type = h->nlmsg_type;
        r.pid = h->nlmsg_pid;
        r.len = (int)h->nlmsg_len;
        r.datagram = (int)n;
        int text = (int)n - NLMSG_HDRLEN;
        for (int i = 0; i < text; i++)
            r.text[i] = (char)buf[NLMSG_HDRLEN + i];
        r.text[text] = '\0';
        r.serial = audit_record_serial(r.text);
        return 0;
    }
}

// Whether text contains needle.
inline bool audit_contains(const char *text, const char *needle)
{
    size_t n = u_strlen(needle);
    for (const char *p = text; *p; p++)
        if (u_memcmp(p, needle, n) == 0)
            return true;
    return false;
}

inline int audit_set_rcvtimeo(audit_sock &a, long seconds)
{
    long tv[2] = { seconds, 0 };
    return (int)nl_setsockopt(a.fd, SOL_SOCKET, SO_RCVTIMEO, tv, sizeof(tv));
}
