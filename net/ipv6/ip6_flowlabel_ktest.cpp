// Flow-label leases through IPV6_FLOWLABEL_MGR: refused requests, random
// labels, the sharing modes between sockets, the room limit of callers
// without CAP_NET_ADMIN, lingering in /proc/net/ip6_flowlabel after the
// last release, senders that must hold the label they name, the label and
// its options on the wire, and leases taken and dropped from every CPU at
// once.
#include "ipv6_sock_ktest.h"
#include <tovra/ip6_flowlabel.h>
#include <tovra/ktest_threads.h>
#include <tovra/kthread.h>
#include <tovra/sched.h>
#include <tovra/capability.h>
#include <tovra/cred.h>
#include <tovra/jiffies.h>
#include <uapi/tovra/in6.h>

extern "C" void ip6_fl_gc(unsigned long);
extern "C" atomic_t fl_size;
extern "C" struct ip6_flowlabel *fl_ht[256];
extern "C" spinlock_t ip6_fl_lock;

namespace {

using namespace ipv6_ktest;

constexpr u16 FL_PORT = 24400;

struct freq_opt {
    struct in6_flowlabel_req r = {};
    freq_opt(u32 label, u8 action, u8 share, u16 flags, u16 linger = 6, u16 expires = 6)
    {
        r.flr_dst = in6addr_loopback;
        r.flr_label = htonl(label);
        r.flr_action = action;
        r.flr_share = share;
        r.flr_flags = flags;
        r.flr_linger = linger;
        r.flr_expires = expires;
    }
};

int fl_set(ksock &s, struct in6_flowlabel_req *r, int len = sizeof(struct in6_flowlabel_req))
{
    return kernel_setsockopt(s.sock, SOL_IPV6, IPV6_FLOWLABEL_MGR, (char *)r, (unsigned)len);
}

int lease(ksock &s, u32 label, u8 share, u16 flags = IPV6_FL_F_CREATE, u16 linger = 6)
{
    freq_opt f(label, IPV6_FL_A_GET, share, flags, linger);
    return fl_set(s, &f.r);
}

int put(ksock &s, u32 label)
{
    freq_opt f(label, IPV6_FL_A_PUT, 0, 0);
    return fl_set(s, &f.r);
}

template <typename F> int without_net_admin(F fn)
{
    struct cred *nocap = prepare_creds();
    if (!nocap)
        return -ENOMEM;
    cap_lower(nocap->cap_effective, CAP_NET_ADMIN);
    const struct cred *old = override_creds(nocap);
    int r = fn();
    revert_creds(old);
    put_cred(nocap);
    return r;
}

// The ip6_flowlabel line of label (five hex digits), or null.
const char *fl_line(proc_text &t, u32 label)
{
    char key[8];
    snprintf(key, sizeof(key), "\n%05X ", label);
    const char *p = strstr(t.buf, key);
    return p ? p + 1 : nullptr;
}

struct fl_row {
    int share = -1, owner = -1, users = -1;
    long linger = -1, expires = -1;
};

fl_row parse_row(const char *line)
{
    fl_row r;
    unsigned label;
    if (line)
        sscanf(line, "%x %d %d %d %ld %ld", &label, &r.share, &r.owner, &r.users, &r.linger,
               &r.expires);
    return r;
}

KTEST(ip6_flowlabel, requests_refused)
{
    ksock s(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!s.err);
    freq_opt mapped_dst(0x123, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE);
    ipv6_addr_set_v4mapped(htonl(0x0a000001), &mapped_dst.r.flr_dst);
    freq_opt any_dst(0x124, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE);
    any_dst.r.flr_dst = in6addr_any;
    const struct {
        const char *what;
        freq_opt f;
        int len;
        int err;
    } cases[] = {
        { "31 bytes", { 0x120, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE }, 31, -EINVAL },
        { "21-bit label", { 0x100000, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE }, 32,
          -EINVAL },
        { "mode 0", { 0x121, IPV6_FL_A_GET, IPV6_FL_S_NONE, IPV6_FL_F_CREATE }, 32, -EINVAL },
        { "mode 4", { 0x121, IPV6_FL_A_GET, 4, IPV6_FL_F_CREATE }, 32, -EINVAL },
        { "mapped destination", mapped_dst, 32, -EINVAL },
        { "unspecified destination", any_dst, 32, -EINVAL },
        { "absent without create", { 0x122, IPV6_FL_A_GET, IPV6_FL_S_EXCL, 0 }, 32, -ENOENT },
        { "action 3", { 0x122, 3, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE }, 32, -EINVAL },
        { "put of a label not held", { 0x122, IPV6_FL_A_PUT, 0, 0 }, 32, -ESRCH },
        { "renew of a label not held", { 0x122, IPV6_FL_A_RENEW, 0, 0 }, 32, -ESRCH },
        { "reflect on UDP", { 0, IPV6_FL_A_GET, 0, IPV6_FL_F_REFLECT }, 32, -EPERM },
        { "ancillary data past 64 KiB", { 0x125, IPV6_FL_A_GET, IPV6_FL_S_EXCL,
                                          IPV6_FL_F_CREATE }, 32 + 65537, -EINVAL },
    };
    // The last case's length reaches past the request into this buffer.
    auto *big = (u8 *)vzalloc(32 + 65537);
    KASSERT(big);
    for (const auto &c : cases) {
        struct in6_flowlabel_req *r = (struct in6_flowlabel_req *)&c.f.r;
        if (c.len > 32) {
            memcpy(big, r, sizeof(*r));
            r = (struct in6_flowlabel_req *)big;
        }
        KEXPECT_EQ(fl_set(s, r, c.len), c.err, "%s", c.what);
    }
    vfree(big);
    // A linger beyond 150 s needs CAP_NET_ADMIN.
    KEXPECT_EQ(without_net_admin([&] { return lease(s, 0x126, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE,
                                                    200); }), -EPERM);
    KEXPECT_EQ(lease(s, 0x126, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE, 200), 0);
    KEXPECT_EQ(put(s, 0x126), 0);
    // Ancillary data the control-message parser refuses.
    struct {
        struct in6_flowlabel_req r;
        struct cmsghdr c;
    } bad = {};
    bad.r = freq_opt(0x127, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE).r;
    bad.c.cmsg_len = 4096;      // past the option
    bad.c.cmsg_level = SOL_IPV6;
    KEXPECT_EQ(fl_set(s, &bad.r, sizeof(bad)), -EINVAL);
}

KTEST(ip6_flowlabel, random_label_and_linger_rounding)
{
    ksock s(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!s.err);
    freq_opt f(0, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE, 3, 3);
    KASSERT(fl_set(s, &f.r) == 0);
    u32 label = ntohl(f.r.flr_label);
    KEXPECT(label != 0 && label < 0x100000, "drawn label %x", label);

    // The socket sends with it once it is its flow label.
    inet6_sk(s.sk())->flow_label = htonl(label);
    struct in6_flowlabel_req got = {};
    got.flr_action = IPV6_FL_A_GET;
    int len = sizeof(got);
    KASSERT(kernel_getsockopt(s.sock, SOL_IPV6, IPV6_FLOWLABEL_MGR, (char *)&got, &len) == 0);
    KEXPECT_EQ(len, (int)sizeof(got));
    KEXPECT_EQ(ntohl(got.flr_label), label);
    KEXPECT_EQ(got.flr_share, IPV6_FL_S_EXCL);
    KEXPECT_EQ(got.flr_linger, 6, "a linger of 3 s is raised to 6");
    KEXPECT(ipv6_addr_equal(&got.flr_dst, &in6addr_loopback));
    // Put clears the label part of the socket's flow information.
    inet6_sk(s.sk())->flow_label = htonl(0x0A000000 | label);
    KEXPECT_EQ(put(s, label), 0);
    KEXPECT_EQ(ntohl(inet6_sk(s.sk())->flow_label), 0x0A000000u);
    KEXPECT_EQ(kernel_getsockopt(s.sock, SOL_IPV6, IPV6_FLOWLABEL_MGR, (char *)&got, &len),
               -ENOENT);
}

// Reflecting received labels: only TCP, only with flowlabel_consistency
// off, and a put only while it is on.
KTEST(ip6_flowlabel, reflect_only_for_tcp)
{
    ksock tcp, udp(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!tcp.err && !udp.err);
    int saved = init_net.ipv6.sysctl.flowlabel_consistency;
    init_net.ipv6.sysctl.flowlabel_consistency = 0;
    freq_opt get(0, IPV6_FL_A_GET, 0, IPV6_FL_F_REFLECT), put(0, IPV6_FL_A_PUT, 0, IPV6_FL_F_REFLECT);
    KEXPECT_EQ(fl_set(udp, &get.r), -ENOPROTOOPT);
    KEXPECT_EQ(fl_set(udp, &put.r), -ENOPROTOOPT);
    KEXPECT_EQ(fl_set(tcp, &put.r), -ESRCH);
    KEXPECT_EQ(fl_set(tcp, &get.r), 0);
    KEXPECT_EQ((int)inet6_sk(tcp.sk())->repflow, 1);
    inet6_sk(tcp.sk())->flow_label = htonl(0x77777);
    KEXPECT_EQ(fl_set(tcp, &put.r), 0);
    KEXPECT_EQ((int)inet6_sk(tcp.sk())->repflow, 0);
    KEXPECT_EQ(inet6_sk(tcp.sk())->flow_label, 0u);
    init_net.ipv6.sysctl.flowlabel_consistency = 1;
    KEXPECT_EQ(fl_set(tcp, &get.r), -EPERM);
    init_net.ipv6.sysctl.flowlabel_consistency = saved;
}

// Who may join a label another socket leases, by mode; a label stays
// reserved, with no users, for its linger after the last release.
KTEST(ip6_flowlabel, sharing_modes_and_lingering)
{
    ksock a(PF_INET6, SOCK_DGRAM, IPPROTO_UDP), b(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!a.err && !b.err);
    const struct {
        u32 label;
        u8 share;
        u16 flags;              // of b's request
        int err;                // of b's request
    } cases[] = {
        { 0x2a001, IPV6_FL_S_EXCL, 0, -EPERM },
        { 0x2a002, IPV6_FL_S_EXCL, IPV6_FL_F_EXCL, -EEXIST },
        { 0x2a003, IPV6_FL_S_ANY, 0, 0 },
        { 0x2a004, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 0 },
        { 0x2a005, IPV6_FL_S_ANY, IPV6_FL_F_EXCL, -EEXIST },
        // The same process and the same user: one owner.
        { 0x2a006, IPV6_FL_S_PROCESS, 0, 0 },
        { 0x2a007, IPV6_FL_S_USER, 0, 0 },
    };
    for (const auto &c : cases) {
        KASSERT(lease(a, c.label, c.share) == 0, "%x", c.label);
        KEXPECT_EQ(lease(b, c.label, c.share, c.flags), c.err, "label %x", c.label);
    }
    // Another mode than the holder's is refused.
    KEXPECT_EQ(lease(b, 0x2a001, IPV6_FL_S_ANY), -EPERM);
    KEXPECT_EQ(lease(b, 0x2a003, IPV6_FL_S_USER), -EPERM);
    // A socket asking again for a label it holds joins its own lease.
    KEXPECT_EQ(lease(a, 0x2a001, IPV6_FL_S_EXCL), -EPERM);
    KEXPECT_EQ(lease(a, 0x2a001, IPV6_FL_S_EXCL, IPV6_FL_F_EXCL), -EEXIST);

    proc_text t;
    KASSERT(t.read("net/ip6_flowlabel"));
    KEXPECT(!strncmp(t.buf, "Label S Owner  Users  Linger Expires  Dst                              Opt\n",
                     strlen("Label S Owner  Users  Linger Expires  Dst")), "%.80s", t.buf);
    fl_row r = parse_row(fl_line(t, 0x2a003));
    KEXPECT_EQ(r.share, (int)IPV6_FL_S_ANY);
    KEXPECT_EQ(r.users, 2);
    KEXPECT_EQ(r.linger, 6L);
    r = parse_row(fl_line(t, 0x2a006));
    KEXPECT_EQ(r.owner, (int)task_pid_vnr(current));
    KEXPECT(strstr(fl_line(t, 0x2a003), "00000000000000000000000000000001 0"),
            "destination and options: %.80s", fl_line(t, 0x2a003));

    // b closes, then a releases 0x2a003: listed with no users, and still
    // reserved against another mode, until it expires.
    sock_release(b.sock);
    b.sock = nullptr;
    KEXPECT_EQ(put(a, 0x2a003), 0);
    proc_text t2;
    KASSERT(t2.read("net/ip6_flowlabel"));
    r = parse_row(fl_line(t2, 0x2a003));
    KEXPECT_EQ(r.users, 0);
    KEXPECT(r.expires > 0 && r.expires <= 6, "expires in %ld s", r.expires);
    ksock c(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!c.err);
    KEXPECT_EQ(lease(c, 0x2a003, IPV6_FL_S_EXCL), -EPERM);
    // The collector keeps it until then.
    ip6_fl_gc(0);
    proc_text t3;
    KASSERT(t3.read("net/ip6_flowlabel"));
    KEXPECT(fl_line(t3, 0x2a003), "collected before its expiry");
    for (const auto &cs : cases)
        if (cs.label != 0x2a003)
            KEXPECT_EQ(put(a, cs.label), 0, "%x", cs.label);
}

// Without CAP_NET_ADMIN a socket holds at most 32 labels once the table
// is past its first 32.
KTEST(ip6_flowlabel, room_for_unprivileged_sockets)
{
    ksock filler(PF_INET6, SOCK_DGRAM, IPPROTO_UDP), s(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!filler.err && !s.err);
    for (u32 i = 0; i < 40; i++)
        KASSERT(lease(filler, 0x3b000 + i, IPV6_FL_S_EXCL) == 0, "%u", i);
    int held = 0, err = 0;
    without_net_admin([&] {
        for (u32 i = 0; i < 40 && !err; i++) {
            err = lease(s, 0x3c000 + i, IPV6_FL_S_EXCL);
            if (!err)
                held++;
        }
        return 0;
    });
    KEXPECT_EQ(held, 32);
    KEXPECT_EQ(err, -ENOBUFS);
    // With the capability the 33rd goes in.
    KEXPECT_EQ(lease(s, 0x3c000 + 40, IPV6_FL_S_EXCL), 0);
}

namespace {

const struct in6_addr FILL_DST = { { { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf1 } } };

ksock *last_place_taker;
int last_place_err;

// The room check of one socket has passed; another socket takes the last
// place before the first reaches the table.
void take_last_place(struct sock *)
{
    WRITE_ONCE(ip6_fl_room_checked_hook, nullptr);
    freq_opt f(0, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE);
    f.r.flr_dst = FILL_DST;
    last_place_err = fl_set(*last_place_taker, &f.r);
}

// Our released filler labels go at once rather than lingering into the
// cases after this one.
void collect_fillers()
{
    spin_lock_bh(&ip6_fl_lock);
    for (struct ip6_flowlabel *head : fl_ht)
        for (struct ip6_flowlabel *fl = head; fl; fl = fl->next)
            if (atomic_read(&fl->users) == 0 && ipv6_addr_equal(&fl->dst, &FILL_DST)) {
                fl->linger = 0;
                fl->lastuse = fl->expires = jiffies;
            }
    spin_unlock_bh(&ip6_fl_lock);
    ip6_fl_gc(0);
}

} // namespace

// The table's limit holds against two sockets that both passed the room
// check for its last place.
KTEST(ip6_flowlabel, last_place_taken_once)
{
    {
        ksock filler(PF_INET6, SOCK_DGRAM, IPPROTO_UDP), a(PF_INET6, SOCK_DGRAM, IPPROTO_UDP),
            b(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
        KASSERT(!filler.err && !a.err && !b.err);
        freq_opt f(0, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE);
        f.r.flr_dst = FILL_DST;
        int err = 0;
        while (!err && atomic_read(&fl_size) < 4095) {
            f.r.flr_label = 0;
            err = fl_set(filler, &f.r);
        }
        KASSERT(!err, "filling: %d", err);
        last_place_taker = &b;
        last_place_err = 1;
        WRITE_ONCE(ip6_fl_room_checked_hook, take_last_place);
        f.r.flr_label = 0;
        KEXPECT_EQ(fl_set(a, &f.r), -ENOBUFS);
        WRITE_ONCE(ip6_fl_room_checked_hook, nullptr);
        KEXPECT_EQ(last_place_err, 0);
        KEXPECT_EQ(atomic_read(&fl_size), 4096);
        f.r.flr_label = 0;
        KEXPECT_EQ(fl_set(a, &f.r), -ENOBUFS, "full");
    }
    collect_fillers();
}

// A sender naming a label must hold it; the label held goes on the wire,
// and the received flow information shows it.
KTEST(ip6_flowlabel, senders_need_the_label)
{
    loop6 env;
    KASSERT(env.ok());
    ksock rx(PF_INET6, SOCK_DGRAM, IPPROTO_UDP), tx(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!rx.err && !tx.err);
    KASSERT(rx.bind6(in6addr_loopback, FL_PORT) == 0);
    int on = 1;
    KASSERT(kernel_setsockopt(rx.sock, SOL_IPV6, IPV6_FLOWINFO, (char *)&on, sizeof(on)) == 0);
    KASSERT(kernel_setsockopt(tx.sock, SOL_IPV6, IPV6_FLOWINFO_SEND, (char *)&on,
                              sizeof(on)) == 0);

    auto send_to = [&](u32 label) {
        struct sockaddr_in6 to = sin6_of(in6addr_loopback, FL_PORT);
        to.sin6_flowinfo = htonl(label);
        struct kvec v = { (void *)"fl", 2 };
        struct msghdr m = {};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        return kernel_sendmsg(tx.sock, &m, &v, 1, 2);
    };
    auto connect_to = [&](u32 label) {
        struct sockaddr_in6 to = sin6_of(in6addr_loopback, FL_PORT);
        to.sin6_flowinfo = htonl(label);
        return kernel_connect(tx.sock, (struct sockaddr *)&to, sizeof(to), 0);
    };
    KEXPECT_EQ(send_to(0x4d001), -EINVAL);
    KEXPECT_EQ(connect_to(0x4d001), -EINVAL);
    KASSERT(lease(tx, 0x4d001, IPV6_FL_S_EXCL) == 0);
    KEXPECT_EQ(send_to(0x4d001), 2);
    KEXPECT_EQ(connect_to(0x4d001), 0);
    KEXPECT_EQ(ntohl(inet6_sk(tx.sk())->flow_label), 0x4d001u);
    KEXPECT_EQ(tx.send("fl", 2), 2);

    for (int i = 0; i < 2; i++) {
        char data[4], ctl[64];
        struct kvec v = { data, sizeof(data) };
        struct msghdr m = {};
        m.msg_control = ctl;
        m.msg_controllen = sizeof(ctl);
        KASSERT(kernel_recvmsg(rx.sock, &m, &v, 1, sizeof(data), MSG_DONTWAIT) == 2, "%d", i);
        // The control messages written: the area's start and what was used.
        m.msg_controllen = sizeof(ctl) - m.msg_controllen;
        m.msg_control = ctl;
        __be32 info = 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_FLOWINFO)
                memcpy(&info, CMSG_DATA(c), sizeof(info));
        KEXPECT_EQ(ntohl(info) & 0xFFFFF, 0x4d001u, "datagram %d", i);
    }
    // Given back, the label cannot be named again.
    KEXPECT_EQ(put(tx, 0x4d001), 0);
    KEXPECT_EQ(send_to(0x4d001), -EINVAL);
}

// A label leased with a hop-by-hop header: every datagram sent with it
// carries the header, and the file shows its length. Headers that belong
// in every fragment are refused.
KTEST(ip6_flowlabel, options_go_with_the_label)
{
    loop6 env;
    KASSERT(env.ok());
    ksock rx(PF_INET6, SOCK_DGRAM, IPPROTO_UDP), tx(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!rx.err && !tx.err);
    KASSERT(rx.bind6(in6addr_loopback, FL_PORT + 1) == 0);
    int on = 1;
    KASSERT(kernel_setsockopt(rx.sock, SOL_IPV6, IPV6_RECVHOPOPTS, (char *)&on, sizeof(on)) == 0);
    KASSERT(kernel_setsockopt(tx.sock, SOL_IPV6, IPV6_FLOWINFO_SEND, (char *)&on,
                              sizeof(on)) == 0);

    struct {
        struct in6_flowlabel_req r;
        struct cmsghdr c;
        u8 hdr[8];              // next header (the kernel's), length 0, PadN of 4
    } req = {};
    static_assert(sizeof(req) == 32 + sizeof(struct cmsghdr) + 8);
    req.r = freq_opt(0x6f001, IPV6_FL_A_GET, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE).r;
    req.c.cmsg_len = CMSG_LEN(8);
    req.c.cmsg_level = SOL_IPV6;
    req.c.cmsg_type = IPV6_DSTOPTS;
    req.hdr[2] = 1;
    req.hdr[3] = 4;
    KEXPECT_EQ(fl_set(tx, &req.r, sizeof(req)), -EINVAL, "options of every fragment");
    req.c.cmsg_type = IPV6_HOPOPTS;
    KASSERT(fl_set(tx, &req.r, sizeof(req)) == 0);

    proc_text t;
    KASSERT(t.read("net/ip6_flowlabel"));
    const char *line = fl_line(t, 0x6f001);
    KEXPECT(line && strstr(line, "00000000000000000000000000000001 8   \n"), "%.90s",
            line ? line : t.buf);

    struct sockaddr_in6 to = sin6_of(in6addr_loopback, FL_PORT + 1);
    to.sin6_flowinfo = htonl(0x6f001);
    struct kvec v = { (void *)"opt", 3 };
    struct msghdr m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    KEXPECT_EQ(kernel_sendmsg(tx.sock, &m, &v, 1, 3), 3);

    char data[4], ctl[128];
    struct kvec rv = { data, sizeof(data) };
    struct msghdr rm = {};
    rm.msg_control = ctl;
    rm.msg_controllen = sizeof(ctl);
    KASSERT(kernel_recvmsg(rx.sock, &rm, &rv, 1, sizeof(data), MSG_DONTWAIT) == 3);
    rm.msg_controllen = sizeof(ctl) - rm.msg_controllen;
    rm.msg_control = ctl;
    bool hop = false;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&rm); c; c = CMSG_NXTHDR(&rm, c))
        if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_HOPOPTS &&
            c->cmsg_len == CMSG_LEN(8) && CMSG_DATA(c)[2] == 1 && CMSG_DATA(c)[3] == 4)
            hop = true;
    KEXPECT(hop, "no hop-by-hop header received");
    KEXPECT_EQ(put(tx, 0x6f001), 0);
}

// Leases of one shared label taken and dropped from every CPU while the
// collector runs: the count of users comes back to the holder alone.
struct fl_storm {
    ksock *holder;
    int cpu;
    atomic_t *failures;
    atomic_t *done;
    static int run(void *p)
    {
        auto *st = (fl_storm *)p;
        {
            ksock s(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
            if (s.err)
                atomic_inc(st->failures);
            for (int i = 0; !s.err && i < 200; i++) {
                if (lease(s, 0x5e001, IPV6_FL_S_ANY, 0) || put(s, 0x5e001))
                    atomic_inc(st->failures);
                if (struct ip6_flowlabel *fl = fl6_sock_lookup(st->holder->sk(), htonl(0x5e001)))
                    fl6_sock_release(fl);
                else
                    atomic_inc(st->failures);
                if ((i & 31) == (st->cpu & 31))
                    ip6_fl_gc(0);
            }
        }
        atomic_inc(st->done);
        while (!kthread_should_stop())
            schedule_timeout_interruptible(1);
        return 0;
    }
};

KTEST(ip6_flowlabel, leases_from_every_cpu)
{
    ksock holder(PF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    KASSERT(!holder.err);
    KASSERT(lease(holder, 0x5e001, IPV6_FL_S_ANY) == 0);
    constexpr int MAX = 8;
    struct task_struct *tasks[MAX];
    fl_storm st[MAX];
    atomic_t failures = ATOMIC_INIT(0), done = ATOMIC_INIT(0);
    int n = locking_ktest::make_bound_per_cpu(tasks, MAX, 2, [&](int i, int cpu) {
        st[i] = { &holder, cpu, &failures, &done };
        return kthread_create(fl_storm::run, &st[i], "fl6storm/%d", cpu);
    });
    KASSERT(n > 0);
    locking_ktest::wake_all(tasks, n);
    bool all = yield_until([&] { return atomic_read(&done) == n; }, 60);
    for (int i = 0; i < n; i++)
        kthread_stop(tasks[i]);
    KASSERT(all, "threads done: %d of %d", atomic_read(&done), n);
    KEXPECT_EQ(atomic_read(&failures), 0);
    struct ip6_flowlabel *fl = fl6_sock_lookup(holder.sk(), htonl(0x5e001));
    KASSERT(fl);
    KEXPECT_EQ(atomic_read(&fl->users), 2, "the holder and this lookup");
    fl6_sock_release(fl);
    KEXPECT_EQ(put(holder, 0x5e001), 0);
}

} // namespace
