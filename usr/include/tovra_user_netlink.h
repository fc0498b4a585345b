/*
 * Requests are assembled in a msgbuf: put_hdr opens a message and returns its offset, and the
 * other put_ functions append to the buffer's end, taking that offset to keep the message's length
 * field current. The caller then passes b and len to nl_sendto. On a received datagram, ack_error
 * picks out the acknowledgement of one sequence number, while find_attr and attr_u32 read
 * attributes. Each socket call goes through sc and hands back its raw result.
 */
#pragma once
// Netlink from user space for the test programs: the socket calls through
// socketcall, building requests with attributes, reading attributes and
// acknowledgements of the replies.
#include <tovra_user.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/netlink.h>

// ---- Calls ----
inline long sc(int call, long a, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
    // The socketcall system call takes a call number and a pointer to its arguments, so they must
    // sit in memory as an array; unused slots are zero.
    long args[6] = { a, b, c, d, e, f };
    return u_sys(__NR_socketcall, call, (long)args);
}
inline long nl_socket(int type, int proto) { return sc(SYS_SOCKET, AF_NETLINK, type, proto); }
inline long nl_bind(int fd, const void *addr, int len) { return sc(SYS_BIND, fd, (long)addr, len); }
inline long nl_bind_groups(int fd, uint32_t pid, uint32_t groups)
{
    // Here groups is a bit mask, whereas join takes a group number: group 3 is mask 4.
    struct sockaddr_nl a = { AF_NETLINK, 0, pid, groups };
    return nl_bind(fd, &a, sizeof(a));
}
inline long nl_sendto(int fd, const void *buf, size_t len, int flags, uint32_t pid = 0, uint32_t groups = 0)
{
    struct sockaddr_nl a = { AF_NETLINK, 0, pid, groups };
    return sc(SYS_SENDTO, fd, (long)buf, (long)len, flags, (long)&a, sizeof(a));
}
inline long nl_recv(int fd, void *buf, size_t len, int flags) { return sc(SYS_RECV, fd, (long)buf, (long)len, flags); }
inline long nl_recvmsg(int fd, struct user_msghdr *m, int flags) { return sc(SYS_RECVMSG, fd, (long)m, flags); }
inline long nl_setsockopt(int fd, int level, int name, const void *val, int len)
{
    return sc(SYS_SETSOCKOPT, fd, level, name, (long)val, len);
}
inline long nl_getsockopt(int fd, int level, int name, void *val, int *len)
{
    return sc(SYS_GETSOCKOPT, fd, level, name, (long)val, (long)len);
}
inline uint32_t nl_portid(int fd)
{
    struct sockaddr_nl a = {};
    int len = sizeof(a);
    if (sc(SYS_GETSOCKNAME, fd, (long)&a, (long)&len) < 0)
        return 0;
    return a.nl_pid;
}
inline int join(int fd, uint32_t group)
{
    return (int)nl_setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group));
}

// ---- Messages ----
struct msgbuf {
    alignas(4) unsigned char b[8192];
    int len = 0;
    struct nlmsghdr *hdr(int off) { return (struct nlmsghdr *)(b + off); }
};

// Starts a message at the end of m; returns its offset.
inline int put_hdr(msgbuf &m, uint16_t type, uint16_t flags, uint32_t seq)
{
    int off = m.len;
    struct nlmsghdr *h = m.hdr(off);
    h->nlmsg_len = NLMSG_HDRLEN;
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    h->nlmsg_seq = seq;
    h->nlmsg_pid = 0;
    m.len += NLMSG_HDRLEN;
    // An offset, not a pointer, so one buffer can hold several messages.
    return off;
}
inline void put_bytes(msgbuf &m, int msg, const void *p, int n)
{
    for (int i = 0; i < n; i++)
        m.b[m.len + i] = ((const unsigned char *)p)[i];
    for (int i = n; i < (int)NLMSG_ALIGN(n); i++)
        m.b[m.len + i] = 0;
    // The message length grows by the bare n, the buffer by the padded size: n = 5 adds 5 here and
    // 8 below.
    m.hdr(msg)->nlmsg_len += n;
    m.len += NLMSG_ALIGN(n);
}
// An attribute; the message length counts its padding.
inline void put_attr(msgbuf &m, int msg, uint16_t type, const void *p, int n)
{
    struct nlattr a = { (uint16_t)(NLA_HDRLEN + n), type };
    put_bytes(m, msg, &a, sizeof(a));
    put_bytes(m, msg, p, n);
    // Counts up to the buffer's end, so msg must be the last message started. In a fresh message,
    // "lo" with its NUL gives nla_len 7 and nlmsg_len 23, raised here to 24.
    m.hdr(msg)->nlmsg_len = (uint32_t)(m.len - msg);
}
inline void put_u32(msgbuf &m, int msg, uint16_t type, uint32_t v) { put_attr(m, msg, type, &v, 4); }
inline void put_str(msgbuf &m, int msg, uint16_t type, const char *s)
{
    put_attr(m, msg, type, s, (int)u_strlen(s) + 1);
}

inline const struct nlattr *find_attr(const struct nlmsghdr *h, int hdrlen, uint16_t type)
{
    int rem = (int)h->nlmsg_len - NLMSG_HDRLEN - (int)NLMSG_ALIGN(hdrlen);
    const unsigned char *p = (const unsigned char *)h + NLMSG_HDRLEN + NLMSG_ALIGN(hdrlen);
    while (rem >= 4) {
        const struct nlattr *a = (const struct nlattr *)p;
        // A length below the attribute header could stall the walk; one beyond rem would run past
        // the message.
        if (a->nla_len < 4 || a->nla_len > rem)
            return nullptr;
        if ((a->nla_type & NLA_TYPE_MASK) == type)
            return a;
        // May go negative when the last attribute lacks padding, which ends the loop because rem
        // is signed.
        rem -= NLA_ALIGN(a->nla_len);
        p += NLA_ALIGN(a->nla_len);
    }
    return nullptr;
}
inline uint32_t attr_u32(const struct nlattr *a)
{
    uint32_t v = 0;
    const unsigned char *d = (const unsigned char *)a + NLA_HDRLEN;
    // A shorter payload is zero-extended, a longer one cut to four bytes: 34 12 in hex reads as
    // 0x1234.
    for (int i = 0; i < (a->nla_len - NLA_HDRLEN < 4 ? a->nla_len - NLA_HDRLEN : 4); i++)
        v |= (uint32_t)d[i] << (8 * i);
    return v;
}
inline bool streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// The error number of an acknowledgement or error message, or 1 when the
// datagram holds something else.
inline int ack_error(const unsigned char *buf, long n, uint32_t seq)
{
    const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
    // The length is tested first, so a short datagram's header is not read.
    if (n < NLMSG_HDRLEN + 4 || h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq != seq)
        return 1;
    return ((const struct nlmsgerr *)(buf + NLMSG_HDRLEN))->error;
}
