// A multicast routing daemon of our own between two links (their names in
// argv): it claims the table with a raw ICMPv6 socket, declares both links
// as mifs and answers the missing-entry report with a forwarding entry to
// the other link. A sender on the first link and a receiver joined on the
// second see each datagram forwarded, one hop less; the counters agree.
// The in-kernel case that makes the links checks both wires.
#include <tovra_user_check.h>
#include <tovra_user_inet.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/in6.h>
#include <uapi/tovra/ipv6.h>
#include <uapi/tovra/mroute6.h>

namespace {

constexpr uint16_t PORT = 4606;
constexpr int SENT_HOPS = 5;

// ff0e::101, byte by byte so that it needs no start-up code.
struct in6_addr group()
{
    struct in6_addr g = {};
    g.s6_addr[0] = 0xff;
    g.s6_addr[1] = 0x0e;
    g.s6_addr[14] = 0x01;
    g.s6_addr[15] = 0x01;
    return g;
}

bool same6(const struct in6_addr &a, const struct in6_addr &b) { return u_memcmp(&a, &b, 16) == 0; }

struct sockaddr_in6 at_port(const struct in6_addr &addr)
{
    struct sockaddr_in6 s = {};
    s.sin6_family = AF_INET6;
    s.sin6_port = be16(PORT);
    s.sin6_addr = addr;
    return s;
}

long add_mif(long d, int mifi, int ifindex)
{
    struct mif6ctl m = {};
    m.mif6c_mifi = (mifi_t)mifi;
    m.vifc_threshold = 1;
    m.mif6c_pifi = (uint16_t)ifindex;
    return setopt(d, SOL_IPV6, MR6OPT_ADD_MIF, &m, sizeof(m));
}

// The next report for the daemon (ICMPv6 messages skipped), or false when
// none comes.
bool next_report(long d, struct mrt6msg *m)
{
    unsigned char buf[256];
    while (p_readable(d, 20000)) {
        long n = sc(SYS_RECV, d, (long)buf, sizeof(buf), MSG_DONTWAIT);
        if (n < (long)sizeof(*m))
            return false;
        if (buf[0] != 0)
            continue;
        __builtin_memcpy(m, buf, sizeof(*m));
        return true;
    }
    return false;
}

struct received {
    long len = -1;
    char data[16] = {};
    int hops = -1;
    int ifindex = -1;
};

received receive(long rx)
{
    received r;
    if (!p_readable(rx, 20000))
        return r;
    static unsigned char ctl[128];
    struct iovec iov = { r.data, sizeof(r.data) };
    struct user_msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    r.len = sc(SYS_RECVMSG, rx, (long)&m, MSG_DONTWAIT);
    size_t off = 0;
    while (r.len >= 0 && off + sizeof(struct cmsghdr) <= m.msg_controllen) {
        auto *cm = (struct cmsghdr *)(ctl + off);
        if (cm->cmsg_len < sizeof(struct cmsghdr))
            break;
        if (cm->cmsg_level == SOL_IPV6 && cm->cmsg_type == IPV6_HOPLIMIT)
            __builtin_memcpy(&r.hops, CMSG_DATA(cm), sizeof(int));
        if (cm->cmsg_level == SOL_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
            struct in6_pktinfo pi;
            __builtin_memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
            r.ifindex = pi.ipi6_ifindex;
        }
        off += CMSG_ALIGN(cm->cmsg_len);
    }
    return r;
}

void check_received(const char *what, long rx, int want_ifindex)
{
    received r = receive(rx);
    check(what, r.len == 8 && u_memcmp(r.data, "mroute6", 8) == 0, "");
    expect("  one hop less", r.hops, SENT_HOPS - 1);
    expect("  on the second link", r.ifindex, want_ifindex);
}

void forward(int a, int b)
{
    const struct in6_addr g = group();
    long d = sc(SYS_SOCKET, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    check("raw ICMPv6 socket", d >= 0, "");
    expect("MR6OPT_INIT", setint(d, SOL_IPV6, MR6OPT_INIT, 1), 0);
    expect("mif 0 on the first link", add_mif(d, 0, a), 0);
    expect("mif 1 on the second link", add_mif(d, 1, b), 0);

    long rx = sc(SYS_SOCKET, AF_INET6, SOCK_DGRAM, 0);
    struct sockaddr_in6 any = at_port(in6_addr{});
    expect("receiver bound", sc(SYS_BIND, rx, (long)&any, sizeof(any)), 0);
    struct ipv6_mreq mr = {};
    mr.ipv6mr_multiaddr = g;
    mr.ipv6mr_ifindex = b;
    expect("receiver joins on the second link",
           setopt(rx, SOL_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof(mr)), 0);
    expect("IPV6_RECVHOPLIMIT", setint(rx, SOL_IPV6, IPV6_RECVHOPLIMIT, 1), 0);
    expect("IPV6_RECVPKTINFO", setint(rx, SOL_IPV6, IPV6_RECVPKTINFO, 1), 0);

    long tx = sc(SYS_SOCKET, AF_INET6, SOCK_DGRAM, 0);
    expect("sender on the first link", setint(tx, SOL_IPV6, IPV6_MULTICAST_IF, a), 0);
    expect("sender's hop limit", setint(tx, SOL_IPV6, IPV6_MULTICAST_HOPS, SENT_HOPS), 0);
    struct sockaddr_in6 to = at_port(g);
    expect("first datagram sent", sc(SYS_SENDTO, tx, (long)"mroute6", 8, 0, (long)&to, sizeof(to)), 8);

    // No entry yet: the daemon hears of the pair from mif 0 and installs
    // one towards mif 1; the waiting datagram follows it.
    struct mrt6msg m = {};
    check("missing-entry report", next_report(d, &m), "");
    expect("  of type no-cache", m.im6_msgtype, MRT6MSG_NOCACHE);
    expect("  from mif 0", m.im6_mif, 0);
    check("  for the group", same6(m.im6_dst, g), "");
    struct mf6cctl e = {};
    e.mf6cc_origin.sin6_family = AF_INET6;
    e.mf6cc_origin.sin6_addr = m.im6_src;
    e.mf6cc_mcastgrp.sin6_family = AF_INET6;
    e.mf6cc_mcastgrp.sin6_addr = m.im6_dst;
    e.mf6cc_parent = m.im6_mif;
    IF_SET(1, &e.mf6cc_ifset);
    expect("entry to mif 1", setopt(d, SOL_IPV6, MR6OPT_ADD_MFC, &e, sizeof(e)), 0);
    check_received("the waiting datagram arrives", rx, b);

    // With the entry the next one goes at once, unasked.
    expect("second datagram sent", sc(SYS_SENDTO, tx, (long)"mroute6", 8, 0, (long)&to, sizeof(to)), 8);
    check_received("the second datagram arrives", rx, b);
    check("no further report", !p_readable(d, 0), "");

    struct sioc_sg_req6 sg = {};
    sg.src.sin6_addr = m.im6_src;
    sg.grp.sin6_addr = g;
    expect("entry counters", p_ioctl((int)d, SIOCGETSGCNT_IN6, (long)&sg), 0);
    check("  two packets, none from the wrong mif", sg.pktcnt == 2 && sg.wrong_if == 0, "");
    struct sioc_mif_req6 vr = {};
    vr.mifi = 0;
    expect("mif 0 counters", p_ioctl((int)d, SIOCGETMIFCNT_IN6, (long)&vr), 0);
    check("  two in", vr.icount == 2 && vr.ocount == 0, "");
    vr.mifi = 1;
    expect("mif 1 counters", p_ioctl((int)d, SIOCGETMIFCNT_IN6, (long)&vr), 0);
    check("  two out", vr.ocount == 2 && vr.icount == 0, "");

    p_close((int)tx);
    p_close((int)rx);
    expect("MR6OPT_DONE", setint(d, SOL_IPV6, MR6OPT_DONE, 0), 0);
    p_close((int)d);
}

} // namespace

int main(int argc, char **argv, char **)
{
    int a = argc >= 3 ? ifindex(argv[1]) : -1, b = argc >= 3 ? ifindex(argv[2]) : -1;
    check("two links named", a > 0 && b > 0 && a != b, "");
    if (a > 0 && b > 0 && a != b)
        forward(a, b);
    return all_ok ? 0 : 1;
}
