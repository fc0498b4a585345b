// Network interfaces from user space: link messages over routing netlink
// with a listener on the link group that checks the notification of every
// change (up, down, MTU, name, address), refused requests that change
// nothing and announce nothing, the interface ioctls, /proc/net/dev, the
// sysfs class "net" and the net.core sysctls. Works on lo, and on a dummy
// device when the dummy link type can be created.
#include <tovra_user_pipes.h>
#include <tovra_user_check.h>
#include <tovra_user_netlink.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/if.h>
#include <uapi/tovra/if_link.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/sockios.h>

namespace {

constexpr int MSG_DONTWAIT_ = 0x40;

int rq;         // requests
int mon;        // joined to RTNLGRP_LINK
uint32_t seq = 100;

struct link_msg {
    struct ifinfomsg ifi;
    char name[IFNAMSIZ];
    uint32_t mtu;
    uint8_t addr[32];
    int addr_len;
    bool has_stats64;
    uint16_t type;          // netlink message type
};

void parse_link(const struct nlmsghdr *h, link_msg &l)
{
    l = {};
    l.type = h->nlmsg_type;
    const unsigned char *p = (const unsigned char *)h + NLMSG_HDRLEN;
    for (unsigned i = 0; i < sizeof(l.ifi); i++)
        ((unsigned char *)&l.ifi)[i] = p[i];
    if (const struct nlattr *a = find_attr(h, sizeof(struct ifinfomsg), IFLA_IFNAME)) {
        const char *s = (const char *)a + NLA_HDRLEN;
        for (int i = 0; i < IFNAMSIZ - 1 && i < a->nla_len - NLA_HDRLEN && s[i]; i++)
            l.name[i] = s[i];
    }
    if (const struct nlattr *a = find_attr(h, sizeof(struct ifinfomsg), IFLA_MTU))
        l.mtu = attr_u32(a);
    if (const struct nlattr *a = find_attr(h, sizeof(struct ifinfomsg), IFLA_ADDRESS)) {
        l.addr_len = a->nla_len - NLA_HDRLEN;
        for (int i = 0; i < l.addr_len && i < 32; i++)
            l.addr[i] = ((const unsigned char *)a)[NLA_HDRLEN + i];
    }
    l.has_stats64 = find_attr(h, sizeof(struct ifinfomsg), IFLA_STATS64) != nullptr;
}

// A link request: header, interface header, attributes added by the caller.
int link_request(msgbuf &m, uint16_t type, uint16_t flags, int index, unsigned flags_want = 0,
                 unsigned change = 0)
{
    m.len = 0;
    int msg = put_hdr(m, type, (uint16_t)(NLM_F_REQUEST | flags), ++seq);
    struct ifinfomsg ifi = {};
    ifi.ifi_index = index;
    ifi.ifi_flags = flags_want;
    ifi.ifi_change = change;
    put_bytes(m, msg, &ifi, sizeof(ifi));
    return msg;
}

// Sends with an acknowledgement asked for; the error it carries.
int transact(msgbuf &m)
{
    m.hdr(0)->nlmsg_flags |= NLM_F_ACK;
    uint32_t want = m.hdr(0)->nlmsg_seq;
    if (nl_sendto(rq, m.b, m.len, 0) != m.len)
        return 1;
    unsigned char buf[4096];
    for (;;) {
        long n = nl_recv(rq, buf, sizeof(buf), 0);
        if (n < 0)
            return (int)n;
        int err = ack_error(buf, n, want);
        if (err != 1)
            return err;
    }
}

// RTM_GETLINK by name or index: 0 and the message, or the error.
int get_link(const char *name, int index, link_msg &l)
{
    msgbuf m;
    int msg = link_request(m, RTM_GETLINK, 0, index);
    if (name)
        put_str(m, msg, IFLA_IFNAME, name);
    if (nl_sendto(rq, m.b, m.len, 0) != m.len)
        return 1;
    static unsigned char buf[8192];
    long n = nl_recv(rq, buf, sizeof(buf), 0);
    const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
    if (n < NLMSG_HDRLEN)
        return 1;
    if (h->nlmsg_type == NLMSG_ERROR)
        return ack_error(buf, n, seq);
    parse_link(h, l);
    return 0;
}

// The next queued notification of the listener, without waiting: the
// kernel sends it before it acknowledges the request.
bool next_note(link_msg &l)
{
    static unsigned char buf[8192];
    long n = nl_recv(mon, buf, sizeof(buf), MSG_DONTWAIT_);
    if (n < NLMSG_HDRLEN)
        return false;
    parse_link((const struct nlmsghdr *)buf, l);
    return true;
}

void drain_notes()
{
    link_msg l;
    while (next_note(l)) {
    }
}

// Requests that need no device.
void queries_without_device()
{
    link_msg l;
    expect("no index and no name: EINVAL", get_link(nullptr, 0, l), -EINVAL);
    expect("unknown name: ENODEV", get_link("nosuchdev0", 0, l), -ENODEV);
    expect("unknown index: ENODEV", get_link(nullptr, 999999, l), -ENODEV);
    expect("16-character name: ERANGE", get_link("abcdefghijklmnop", 0, l), -ERANGE);
}

// Get by name and index, and the device among the dump's multi-part
// messages, which end with NLMSG_DONE.
void queries(const char *name, int index, uint16_t type)
{
    link_msg l;
    expect("get by name", get_link(name, 0, l), 0);
    check("  type, name, index, statistics",
          l.ifi.ifi_type == type && streq(l.name, name) && l.ifi.ifi_index == index &&
              l.has_stats64,
          name);
    expect("get by index", get_link(nullptr, index, l), 0);
    check("  the same device", streq(l.name, name), l.name);

    msgbuf m;
    link_request(m, RTM_GETLINK, NLM_F_DUMP, 0);
    expect("dump sent", nl_sendto(rq, m.b, m.len, 0), m.len);
    bool seen = false, done = false;
    static unsigned char buf[16384];
    for (int rounds = 0; rounds < 64 && !done; rounds++) {
        long n = nl_recv(rq, buf, sizeof(buf), 0);
        if (n <= 0)
            break;
        for (int off = 0; off + NLMSG_HDRLEN <= n;) {
            const struct nlmsghdr *h = (const struct nlmsghdr *)(buf + off);
            if (h->nlmsg_len < NLMSG_HDRLEN)
                break;
            if (h->nlmsg_type == NLMSG_DONE)
                done = true;
            else if (h->nlmsg_type == RTM_NEWLINK && (h->nlmsg_flags & NLM_F_MULTI)) {
                parse_link(h, l);
                seen |= streq(l.name, name);
            }
            off += NLMSG_ALIGN(h->nlmsg_len);
        }
    }
    check("dump: the device listed, then done", seen && done, name);
}

// A refused change: the error, nothing announced, nothing changed.
void refused(const char *what, msgbuf &m, int want, int index)
{
    link_msg before, after, note;
    get_link(nullptr, index, before);
    drain_notes();
    expect(what, transact(m), want);
    check("  and no notification", !next_note(note), what);
    get_link(nullptr, index, after);
    check("  and no change", before.mtu == after.mtu && streq(before.name, after.name) &&
                                 before.ifi.ifi_flags == after.ifi.ifi_flags,
          what);
}

void bad_requests(int index, bool has_addr)
{
    msgbuf m;
    int msg = link_request(m, RTM_SETLINK, 0, index);
    uint16_t short_mtu = 1000;
    put_attr(m, msg, IFLA_MTU, &short_mtu, 2);
    refused("MTU attribute of 2 bytes: ERANGE", m, -ERANGE, index);

    msg = link_request(m, RTM_SETLINK, 0, index);
    put_u32(m, msg, IFLA_MTU, 0xffffffffu);
    refused("negative MTU: EINVAL", m, -EINVAL, index);

    unsigned char big[33] = {};
    msg = link_request(m, RTM_SETLINK, 0, index);
    put_attr(m, msg, IFLA_ADDRESS, big, 33);
    refused("33-byte address: ERANGE", m, -ERANGE, index);

    if (has_addr) {
        msg = link_request(m, RTM_SETLINK, 0, index);
        put_attr(m, msg, IFLA_ADDRESS, big, 3);
        refused("address shorter than the device's: EINVAL", m, -EINVAL, index);
    }

    msg = link_request(m, RTM_SETLINK, 0, index);
    put_attr(m, msg, IFLA_MAP, big, 20);
    refused("short map: ERANGE", m, -ERANGE, index);

    msg = link_request(m, RTM_SETLINK, 0, index);
    put_u32(m, msg, IFLA_MASTER, 999999);
    refused("nonexistent master: EINVAL", m, -EINVAL, index);

    msg = link_request(m, RTM_SETLINK, 0, 0);
    refused("set without index or name: EINVAL", m, -EINVAL, index);

    msg = link_request(m, RTM_NEWLINK, NLM_F_EXCL, index);
    refused("new link of an existing device, exclusive: EEXIST", m, -EEXIST, index);

}

// One change and its notification: the request succeeds and exactly one
// RTM_NEWLINK for the device arrives, which pred accepts.
template <typename Pred>
void change(const char *what, msgbuf &m, int index, Pred pred)
{
    drain_notes();
    expect(what, transact(m), 0);
    link_msg note;
    bool found = false, ok = false;
    while (next_note(note)) {
        if (note.ifi.ifi_index != index || note.type != RTM_NEWLINK)
            continue;
        found = true;
        ok |= pred(note);
    }
    check("  announced on the link group", found && ok, what);
}

void changes(int index, const char *name, bool settable_addr)
{
    msgbuf m;
    // "up" must be a change: a program before this one may have left the
    // device up (one that failed half-way through does).
    link_request(m, RTM_SETLINK, 0, index, 0, IFF_UP);
    expect("down before up", transact(m), 0);
    link_request(m, RTM_SETLINK, 0, index, IFF_UP, IFF_UP);
    change("up", m, index, [](const link_msg &n) {
        return (n.ifi.ifi_flags & IFF_UP) && (n.ifi.ifi_change & IFF_UP);
    });
    int msg = link_request(m, RTM_SETLINK, 0, index);
    put_u32(m, msg, IFLA_MTU, 1400);
    change("MTU 1400", m, index, [](const link_msg &n) { return n.mtu == 1400; });
    link_msg l;
    get_link(nullptr, index, l);
    expect("MTU read back", l.mtu, 1400);

    link_request(m, RTM_SETLINK, 0, index, 0, IFF_UP);
    change("down", m, index, [](const link_msg &n) {
        return !(n.ifi.ifi_flags & IFF_UP) && (n.ifi.ifi_change & IFF_UP);
    });

    msg = link_request(m, RTM_SETLINK, 0, index);
    put_str(m, msg, IFLA_IFNAME, "rtnltest0");
    change("rename", m, index, [](const link_msg &n) { return streq(n.name, "rtnltest0"); });
    expect("old name gone: ENODEV", get_link(name, 0, l), -ENODEV);
    msg = link_request(m, RTM_SETLINK, 0, index);
    put_str(m, msg, IFLA_IFNAME, name);
    change("rename back", m, index, [name](const link_msg &n) { return streq(n.name, name); });

    if (settable_addr) {
        static const uint8_t addr[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
        msg = link_request(m, RTM_SETLINK, 0, index);
        put_attr(m, msg, IFLA_ADDRESS, addr, 6);
        change("address", m, index, [](const link_msg &n) {
            return n.addr_len == 6 && n.addr[0] == 0x02 && n.addr[5] == 0x55;
        });
        static const uint8_t mcast[6] = { 0x03, 0x11, 0x22, 0x33, 0x44, 0x55 };
        msg = link_request(m, RTM_SETLINK, 0, index);
        put_attr(m, msg, IFLA_ADDRESS, mcast, 6);
        refused("multicast address: EADDRNOTAVAIL", m, -EADDRNOTAVAIL, index);
    }
}

// A dummy device through RTM_NEWLINK; its index, or 0 when the type is
// not there.
int create_dummy(const char *name)
{
    msgbuf m;
    int msg = link_request(m, RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0);
    put_str(m, msg, IFLA_IFNAME, name);
    int li = m.len;
    put_attr(m, msg, IFLA_LINKINFO, nullptr, 0);
    put_str(m, msg, IFLA_INFO_KIND, "dummy");
    ((struct nlattr *)(m.b + li))->nla_len = (uint16_t)(m.len - li);
    drain_notes();
    int err = transact(m);
    if (err == -EOPNOTSUPP)
        return 0;
    expect("dummy created", err, 0);
    link_msg l, note;
    expect("dummy found by name", get_link(name, 0, l), 0);
    bool announced = false;
    while (next_note(note))
        announced |= note.type == RTM_NEWLINK && streq(note.name, name) &&
                     note.ifi.ifi_change == ~0u;
    check("new device announced once with every flag changed", announced, name);
    return l.ifi.ifi_index;
}

void delete_link(int index, const char *name)
{
    msgbuf m;
    link_request(m, RTM_DELLINK, 0, index);
    drain_notes();
    expect("delete the dummy", transact(m), 0);
    link_msg note, l;
    bool announced = false;
    while (next_note(note))
        announced |= note.type == RTM_DELLINK && note.ifi.ifi_index == index;
    check("deletion announced", announced, name);
    expect("deleted: ENODEV", get_link(name, 0, l), -ENODEV);
}

// ---- ioctls ----

int usock;      // a local socket: its family leaves interface requests to the device layer

long sock_ioctl(unsigned cmd, struct ifreq *ifr) { return p_ioctl(usock, cmd, (long)ifr); }

void set_name(struct ifreq &ifr, const char *name, int n = -1)
{
    for (int i = 0; i < IFNAMSIZ; i++)
        ifr.ifr_name[i] = 0;
    for (int i = 0; n < 0 ? name[i] : i < n; i++)
        ifr.ifr_name[i] = name[i];
}

void ioctls(const char *name, int index, uint16_t type)
{
    struct ifreq ifr = {};
    char alias[IFNAMSIZ];
    int n = 0;
    for (; name[n]; n++)
        alias[n] = name[n];
    alias[n] = ':', alias[n + 1] = '1', alias[n + 2] = 0;
    set_name(ifr, alias);
    expect("SIOCGIFFLAGS on NAME:1", sock_ioctl(SIOCGIFFLAGS, &ifr), 0);
    check("  name with its suffix back", streq(ifr.ifr_name, alias), ifr.ifr_name);

    set_name(ifr, name);
    expect("SIOCGIFINDEX", sock_ioctl(SIOCGIFINDEX, &ifr), 0);
    expect("  the index", ifr.ifr_ifindex, index);
    set_name(ifr, "");
    ifr.ifr_ifindex = index;
    expect("SIOCGIFNAME", sock_ioctl(SIOCGIFNAME, &ifr), 0);
    check("  name of the index", streq(ifr.ifr_name, name), ifr.ifr_name);
    ifr.ifr_ifindex = 999999;
    expect("SIOCGIFNAME of no device: ENODEV", sock_ioctl(SIOCGIFNAME, &ifr), -ENODEV);

    // Sixteen bytes without a terminator: cut at fifteen.
    set_name(ifr, "lolololololololo", 16);
    expect("unterminated 16-byte name: ENODEV", sock_ioctl(SIOCGIFMTU, &ifr), -ENODEV);

    set_name(ifr, name);
    expect("SIOCGIFMTU", sock_ioctl(SIOCGIFMTU, &ifr), 0);
    int mtu = ifr.ifr_mtu;
    ifr.ifr_mtu = 1280;
    expect("SIOCSIFMTU 1280", sock_ioctl(SIOCSIFMTU, &ifr), 0);
    ifr.ifr_mtu = 0;
    expect("SIOCGIFMTU again", sock_ioctl(SIOCGIFMTU, &ifr), 0);
    expect("  MTU 1280", ifr.ifr_mtu, 1280);
    ifr.ifr_mtu = -5;
    expect("SIOCSIFMTU -5: EINVAL", sock_ioctl(SIOCSIFMTU, &ifr), -EINVAL);
    ifr.ifr_mtu = mtu;
    sock_ioctl(SIOCSIFMTU, &ifr);

    ifr.ifr_qlen = -1;
    expect("SIOCSIFTXQLEN -1: EINVAL", sock_ioctl(SIOCSIFTXQLEN, &ifr), -EINVAL);
    ifr.ifr_qlen = 77;
    expect("SIOCSIFTXQLEN 77", sock_ioctl(SIOCSIFTXQLEN, &ifr), 0);
    ifr.ifr_qlen = 0;
    expect("SIOCGIFTXQLEN", sock_ioctl(SIOCGIFTXQLEN, &ifr), 0);
    expect("  77", ifr.ifr_qlen, 77);

    expect("SIOCGIFHWADDR", sock_ioctl(SIOCGIFHWADDR, &ifr), 0);
    expect("  family: the device type", ifr.ifr_hwaddr.sa_family, type);
    expect("SIOCSIFMETRIC: EOPNOTSUPP", sock_ioctl(SIOCSIFMETRIC, &ifr), -EOPNOTSUPP);
    expect("unknown request: ENOTTY", sock_ioctl(0x89ee, &ifr), -ENOTTY);
    expect("bad address: EFAULT", p_ioctl(usock, SIOCGIFFLAGS, (long)P_KADDR), -EFAULT);

    struct ifconf ifc = {};
    ifc.ifc_len = 1000;
    ifc.ifc_buf = nullptr;
    expect("SIOCGIFCONF with no buffer", p_ioctl(usock, SIOCGIFCONF, (long)&ifc), 0);
    check("  needed length, whole records", ifc.ifc_len >= 0 && ifc.ifc_len % 32 == 0,
          "length");
}

// ---- files ----

// A file of the device's directory.
const char *devfile(const char *name, const char *file)
{
    static char path[128];
    const char *parts[] = { "/sys/class/net/", name, "/", file };
    int n = 0;
    for (const char *part : parts)
        for (int i = 0; part[i] && n < (int)sizeof(path) - 1; i++)
            path[n++] = part[i];
    path[n] = 0;
    return path;
}

// The device-independent files, then those of a stopped device.
void files(const char *name, uint16_t type)
{
    static char buf[4096];
    check("/proc/net/dev: header",
          p_read_text("/proc/net/dev", buf, sizeof(buf)) > 0 && p_contains(buf, "Inter-|   Receive"),
          buf);
    check("/proc/net/ptype: header",
          p_read_text("/proc/net/ptype", buf, sizeof(buf)) > 0 &&
              p_contains(buf, "Type Device      Function\n"),
          buf);
    check("/proc/net/softnet_stat: a line of 11 words",
          p_read_text("/proc/net/softnet_stat", buf, sizeof(buf)) >= 99 && buf[98] == '\n', buf);
    expect("/proc/net/dev_mcast readable",
           p_read_text("/proc/net/dev_mcast", buf, sizeof(buf)) >= 0, 1);
    const char *sf = "/proc/sys/net/core/rps_sock_flow_entries";
    expect("rps_sock_flow_entries 3000", p_write_text(sf, "3000\n"), 5);
    p_read_text(sf, buf, sizeof(buf));
    check("  4096 entries", streq(buf, "4096\n"), buf);
    p_write_text(sf, "0\n");
    const char *fl = "/proc/sys/net/core/flow_limit_table_len";
    expect("flow_limit_table_len 1000: EINVAL", p_write_text(fl, "1000\n"), -EINVAL);
    p_read_text(fl, buf, sizeof(buf));
    check("  4096 kept", streq(buf, "4096\n"), buf);
    p_read_text("/proc/sys/net/core/somaxconn", buf, sizeof(buf));
    check("somaxconn 128", streq(buf, "128\n"), buf);
    if (!name)
        return;

    char line[16];
    char *e = u_put_decimal(line, type);
    *e++ = '\n';
    *e = 0;
    p_read_text(devfile(name, "type"), buf, sizeof(buf));
    check("type", streq(buf, line), buf);
    p_read_text("/proc/net/dev", buf, sizeof(buf));
    check("/proc/net/dev: the device", p_contains(buf, name), buf);

    expect("down through the flags file", p_write_text(devfile(name, "flags"), "0x1002\n"), 7);
    expect("carrier of a stopped device: EINVAL",
           p_read_text(devfile(name, "carrier"), buf, sizeof(buf)), -EINVAL);
    p_read_text(devfile(name, "operstate"), buf, sizeof(buf));
    check("operstate of a stopped device: down", streq(buf, "down\n"), buf);
    expect("mtu write returns its length", p_write_text(devfile(name, "mtu"), "1280\n"), 5);
    p_read_text(devfile(name, "mtu"), buf, sizeof(buf));
    check("mtu reads 1280", streq(buf, "1280\n"), buf);
    expect("mtu not a number: EINVAL", p_write_text(devfile(name, "mtu"), "x\n"), -EINVAL);
    expect("ifalias written", p_write_text(devfile(name, "ifalias"), "the alias\n"), 10);
    p_read_text(devfile(name, "ifalias"), buf, sizeof(buf));
    check("ifalias without the written newline", streq(buf, "the alias\n"), buf);
    check("statistics/rx_bytes readable",
          p_read_text(devfile(name, "statistics/rx_bytes"), buf, sizeof(buf)) > 1, buf);

    const char *rx = devfile(name, "queues/rx-0/rps_flow_cnt");
    expect("rps_flow_cnt 100", p_write_text(rx, "100"), 3);
    p_read_text(rx, buf, sizeof(buf));
    check("  128 flows", streq(buf, "128\n"), buf);
    expect("rps_flow_cnt 0", p_write_text(rx, "0"), 1);
    p_read_text(rx, buf, sizeof(buf));
    check("  table gone", streq(buf, "0\n"), buf);
    // A table whose size would not fit 32 bits.
    expect("rps_flow_cnt 2^29: EINVAL", p_write_text(rx, "536870912"), -EINVAL);
    p_read_text(devfile(name, "queues/tx-0/tx_timeout"), buf, sizeof(buf));
    check("tx_timeout without a newline", streq(buf, "0"), buf);
    const char *lim = devfile(name, "queues/tx-0/byte_queue_limits/limit_max");
    expect("limit_max max", p_write_text(lim, "max"), 3);
    p_read_text(lim, buf, sizeof(buf));
    check("  1879048192", streq(buf, "1879048192\n"), buf);
    expect("limit_max one more: EINVAL", p_write_text(lim, "1879048193"), -EINVAL);
}

} // namespace

int main(int, char **, char **)
{
    rq = (int)nl_socket(SOCK_RAW, NETLINK_ROUTE);
    mon = (int)nl_socket(SOCK_RAW, NETLINK_ROUTE);
    usock = (int)sc(SYS_SOCKET, AF_UNIX, SOCK_DGRAM, 0);
    check("sockets", rq >= 0 && mon >= 0 && usock >= 0, "socket failed");
    // Broadcasts skip a socket without a port of its own.
    expect("listener bound", nl_bind_groups(mon, 0, 0), 0);
    expect("listener joins the link group", join(mon, RTNLGRP_LINK), 0);

    queries_without_device();
    msgbuf m;
    link_request(m, RTM_NEWLINK, NLM_F_CREATE, 0);
    int li = m.len;
    put_attr(m, 0, IFLA_LINKINFO, nullptr, 0);
    put_str(m, 0, IFLA_INFO_KIND, "nosuchkind");
    ((struct nlattr *)(m.b + li))->nla_len = (uint16_t)(m.len - li);
    expect("unknown link kind: EOPNOTSUPP", transact(m), -EOPNOTSUPP);

    link_msg l;
    const char *name = nullptr;
    int index = 0;
    uint16_t type = 0;
    uint32_t lo_mtu = 0;
    if (get_link("lo", 0, l) == 0) {
        name = "lo";
        index = l.ifi.ifi_index;
        lo_mtu = l.mtu;
        type = ARPHRD_LOOPBACK;
        queries("lo", index, ARPHRD_LOOPBACK);
        bad_requests(index, true);
        changes(index, "lo", false);
        link_request(m, RTM_DELLINK, 0, index);
        refused("delete lo: EOPNOTSUPP", m, -EOPNOTSUPP, index);
    }
    int dummy = create_dummy("rtnldummy0");
    if (dummy) {
        queries("rtnldummy0", dummy, ARPHRD_ETHER);
        bad_requests(dummy, true);
        changes(dummy, "rtnldummy0", true);
        if (!name) {
            ioctls("rtnldummy0", dummy, ARPHRD_ETHER);
            files("rtnldummy0", ARPHRD_ETHER);
        }
        delete_link(dummy, "rtnldummy0");
    }
    if (name) {
        ioctls(name, index, type);
        files(name, type);
        // lo as it was for whatever runs next.
        int msg = link_request(m, RTM_SETLINK, 0, index, IFF_UP, IFF_UP);
        put_u32(m, msg, IFLA_MTU, lo_mtu);
        expect("lo restored", transact(m), 0);
    } else if (!dummy) {
        u_puts("rtnl_link: neither lo nor a dummy device: the device checks wait for one\n");
        files(nullptr, 0);
    }
    return all_ok ? 0 : 1;
}
