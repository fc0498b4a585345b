// The "tcp_metrics" generic-netlink family from user space, through the
// dispatcher: its request policy and address checks, an unknown peer, a
// flush, an empty dump, and the refusal without CAP_NET_ADMIN. No TCP
// connection exists in this boot, so the table holds no record.
#include <tovra_user_check.h>
#include <tovra_user_netlink.h>
#include <uapi/tovra/socket.h>
#include <uapi/tovra/netlink.h>
#include <uapi/tovra/genetlink.h>
#include <uapi/tovra/tcp_metrics.h>
#include <uapi/tovra/errno.h>

namespace {

uint16_t family;
uint32_t next_seq = 10;

void put_genl(msgbuf &m, int msg, uint8_t cmd)
{
    struct genlmsghdr g = { cmd, TCP_METRICS_GENL_VERSION, 0 };
    put_bytes(m, msg, &g, sizeof(g));
}

uint16_t family_id(int fd)
{
    msgbuf m;
    int msg = put_hdr(m, GENL_ID_CTRL, NLM_F_REQUEST, 1);
    put_genl(m, msg, CTRL_CMD_GETFAMILY);
    put_str(m, msg, CTRL_ATTR_FAMILY_NAME, TCP_METRICS_GENL_NAME);
    if (nl_sendto(fd, m.b, m.len, 0) != m.len)
        return 0;
    unsigned char buf[4096];
    long n = nl_recv(fd, buf, sizeof(buf), 0);
    if (n <= NLMSG_HDRLEN)
        return 0;
    const struct nlattr *id = find_attr((const struct nlmsghdr *)buf, GENL_HDRLEN,
                                        CTRL_ATTR_FAMILY_ID);
    return id ? (uint16_t)attr_u32(id) : 0;
}

struct attr {
    uint16_t type;
    int len;
    const void *data;
};

// One request with acknowledgement; the acknowledgement's error.
int request(int fd, uint8_t cmd, const attr *attrs, int n)
{
    msgbuf m;
    uint32_t seq = next_seq++;
    int msg = put_hdr(m, family, NLM_F_REQUEST | NLM_F_ACK, seq);
    put_genl(m, msg, cmd);
    for (int i = 0; i < n; i++)
        put_attr(m, msg, attrs[i].type, attrs[i].data, attrs[i].len);
    if (nl_sendto(fd, m.b, m.len, 0) != m.len)
        return 1;
    unsigned char buf[4096];
    for (int i = 0; i < 8; i++) {
        long got = nl_recv(fd, buf, sizeof(buf), 0);
        if (got < 0)
            return (int)got;
        int err = ack_error(buf, got, seq);
        if (err != 1)
            return err;
    }
    return 1;
}

// A dump: the number of records before NLMSG_DONE, or -1.
int dump(int fd)
{
    msgbuf m;
    uint32_t seq = next_seq++;
    int msg = put_hdr(m, family, NLM_F_REQUEST | NLM_F_DUMP, seq);
    put_genl(m, msg, TCP_METRICS_CMD_GET);
    if (nl_sendto(fd, m.b, m.len, 0) != m.len)
        return -1;
    unsigned char buf[8192];
    int records = 0;
    for (int i = 0; i < 64; i++) {
        long got = nl_recv(fd, buf, sizeof(buf), 0);
        long off = 0;
        while (got - off >= NLMSG_HDRLEN) {
            const struct nlmsghdr *h = (const struct nlmsghdr *)(buf + off);
            if (h->nlmsg_len < NLMSG_HDRLEN || (long)h->nlmsg_len > got - off || h->nlmsg_seq != seq)
                return -1;
            if (h->nlmsg_type == NLMSG_DONE)
                return records;
            if (h->nlmsg_type != family)
                return -1;
            records++;
            off += NLMSG_ALIGN(h->nlmsg_len);
        }
        if (got <= 0)
            return -1;
    }
    return -1;
}

} // namespace

int main(int, char **, char **)
{
    int fd = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    check("generic netlink socket", fd >= 0, "socket failed");
    if (fd < 0)
        return 1;
    family = family_id(fd);
    check("family tcp_metrics", family != 0, "not registered");
    if (!family)
        return 1;

    const uint8_t loopback[4] = { 127, 0, 0, 1 };
    // A peer nobody here ever talks to (connections over the loopback add
    // entries for 127.0.0.1).
    const uint8_t nobody[4] = { 192, 0, 2, 77 };
    const uint8_t v6[17] = { 0x20, 0x01, 0x0d, 0xb8 };
    // Connections made earlier in this boot leave their peers' records.
    expect("flush what earlier connections left", request(fd, TCP_METRICS_CMD_DEL, nullptr, 0), 0);
    const struct {
        const char *what;
        uint8_t cmd;
        attr a;
        int want;
    } cases[] = {
        { "IPv4 peer of 2 bytes", TCP_METRICS_CMD_GET, { TCP_METRICS_ATTR_ADDR_IPV4, 2, loopback },
          -ERANGE },
        { "IPv6 peer of 17 bytes", TCP_METRICS_CMD_GET, { TCP_METRICS_ATTR_ADDR_IPV6, 17, v6 },
          -ERANGE },
        { "IPv6 peer of 15 bytes", TCP_METRICS_CMD_GET, { TCP_METRICS_ATTR_ADDR_IPV6, 15, v6 },
          -EINVAL },
        { "delete an IPv6 peer of 15 bytes", TCP_METRICS_CMD_DEL,
          { TCP_METRICS_ATTR_ADDR_IPV6, 15, v6 }, -EINVAL },
        { "no peer", TCP_METRICS_CMD_GET, { TCP_METRICS_ATTR_AGE, 4, loopback }, -EAFNOSUPPORT },
        { "unknown IPv4 peer", TCP_METRICS_CMD_GET, { TCP_METRICS_ATTR_ADDR_IPV4, 4, nobody },
          -ESRCH },
        { "unknown IPv6 peer", TCP_METRICS_CMD_GET, { TCP_METRICS_ATTR_ADDR_IPV6, 16, v6 },
          -ESRCH },
        { "delete an unknown peer", TCP_METRICS_CMD_DEL,
          { TCP_METRICS_ATTR_ADDR_IPV4, 4, nobody }, -ESRCH },
        { "flush", TCP_METRICS_CMD_DEL, { TCP_METRICS_ATTR_AGE, 4, loopback }, 0 },
    };
    for (const auto &c : cases)
        expect(c.what, request(fd, c.cmd, &c.a, 1), c.want);
    expect("dump of an empty table", dump(fd), 0);

    u_sys(__NR_close, fd);

    // Without the capability both commands are refused before they run.
    expect("drop root", u_sys(__NR_setuid32, 1000), 0);
    fd = (int)nl_socket(SOCK_RAW, NETLINK_GENERIC);
    check("unprivileged socket", fd >= 0, "socket failed");
    attr peer = { TCP_METRICS_ATTR_ADDR_IPV4, 4, loopback };
    expect("get without CAP_NET_ADMIN", request(fd, TCP_METRICS_CMD_GET, &peer, 1), -EPERM);
    expect("flush without CAP_NET_ADMIN", request(fd, TCP_METRICS_CMD_DEL, nullptr, 0), -EPERM);
    u_sys(__NR_close, fd);
    return all_ok ? 0 : 1;
}
