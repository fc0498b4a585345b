// The IPv6 socket family with a transport of the case's own: the socket
// kinds' registry and its permanence rules, creation with the defaults of
// a new socket, bind's address and scope rules, names; then the statistics
// files and the core settings: counters from every CPU summed under their
// names, the per-type ICMPv6 lines, sockstat6, an interface's file, and
// the net.ipv6 settings.
#include "ipv6_ktest.h"
#include <tovra/ktest_fs.h>
#include <tovra/ndisc.h>
#include <tovra/dst.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/pid_namespace.h>
#include <tovra/proc_fs.h>
#include <tovra/kstrtox.h>
#include <tovra/init.h>
#include <tovra/fib_rules.h>
#include <tovra/net/xfrm.h>
#include <uapi/tovra/socket.h>

namespace {

using namespace ipv6_ktest;

constexpr int PROTO_TEST = 253;

int test_get_port(struct sock *sk, unsigned short snum)
{
    // Port 7 is taken by somebody else.
    if (snum == 7)
        return 1;
    inet_sk(sk)->inet_num = snum ? snum : 40000;
    return 0;
}
void test_hash(struct sock *) {}
void test_unhash(struct sock *) {}
void test_close(struct sock *sk, long)
{
    sk_common_release(sk);
}

struct proto test6_prot = {
    .close = test_close,
    .hash = test_hash,
    .unhash = test_unhash,
    .get_port = test_get_port,
    .obj_size = sizeof(struct inet_sock) + sizeof(struct ipv6_pinfo),
    .name = "TEST6",
};

// The kinds of the case: a permanent datagram entry, a stream entry and a
// wildcard raw entry, all of the test transport; gone at scope end.
struct test_kinds {
    struct inet_protosw dgram = { {}, SOCK_DGRAM, PROTO_TEST, &test6_prot, &inet6_dgram_ops, 0,
                                  INET_PROTOSW_PERMANENT };
    struct inet_protosw stream = { {}, SOCK_STREAM, PROTO_TEST, &test6_prot, &inet6_dgram_ops, 0, 0 };
    struct inet_protosw raw = { {}, SOCK_RAW, IPPROTO_IP, &test6_prot, &inet6_dgram_ops, 0,
                                INET_PROTOSW_REUSE };
    bool ok = false;
    test_kinds()
    {
        ok = proto_register(&test6_prot, 1) == 0 && inet6_register_protosw(&dgram) == 0 &&
             inet6_register_protosw(&stream) == 0 && inet6_register_protosw(&raw) == 0;
    }
    ~test_kinds()
    {
        // A permanent entry cannot be removed through the interface: the
        // case clears the flag of its own entry first.
        dgram.flags = 0;
        struct inet_protosw *all[] = { &dgram, &stream, &raw };
        for (struct inet_protosw *p : all)
            if (p->list.next)
                inet6_unregister_protosw(p);
        proto_unregister(&test6_prot);
    }
};

struct test_socket {
    struct socket *sock = nullptr;
    int err;
    test_socket(int type, int protocol) { err = sock_create_kern(PF_INET6, type, protocol, &sock); }
    ~test_socket()
    {
        if (sock)
            sock_release(sock);
    }
    struct ipv6_pinfo *np() { return inet6_sk(sock->sk); }
    int bind(const struct in6_addr &a, u16 port, u32 scope = 0, int len = sizeof(struct sockaddr_in6),
             unsigned short family = AF_INET6)
    {
        struct sockaddr_in6 sin6 = {};
        sin6.sin6_family = family;
        sin6.sin6_port = htons(port);
        sin6.sin6_addr = a;
        sin6.sin6_scope_id = scope;
        return inet6_bind(sock, (struct sockaddr *)&sin6, len);
    }
};

KTEST(ipv6_af, socket_kinds_registry)
{
    test_kinds k;
    KASSERT(k.ok);
    // A second entry for a permanent one's protocol, or a type past the
    // table, is refused and leaves the table as it was.
    struct inet_protosw again = { {}, SOCK_DGRAM, PROTO_TEST, &test6_prot, &inet6_dgram_ops, 0, 0 };
    KEXPECT_EQ(inet6_register_protosw(&again), -EPERM);
    struct inet_protosw bad = { {}, 11, PROTO_TEST, &test6_prot, &inet6_dgram_ops, 0, 0 };
    KEXPECT_EQ(inet6_register_protosw(&bad), -EINVAL);
    // A permanent entry stays.
    inet6_unregister_protosw(&k.dgram);
    bool listed = false;
    struct inet_protosw *p;
    list_for_each_entry(p, &inetsw6[SOCK_DGRAM], list)
        listed |= p == &k.dgram;
    KEXPECT(listed);
    // A newer non-permanent entry goes behind the permanent ones.
    struct inet_protosw later = { {}, SOCK_DGRAM, PROTO_TEST + 1, &test6_prot, &inet6_dgram_ops, 0, 0 };
    KEXPECT_EQ(inet6_register_protosw(&later), 0);
    KEXPECT(k.dgram.list.next == &later.list);
    inet6_unregister_protosw(&later);
}

KTEST(ipv6_af, socket_creation)
{
    test_kinds k;
    KASSERT(k.ok);
    struct create_case {
        const char *what;
        int type, protocol;
        int err;
        int sk_protocol;
    };
    // Protocol 0 adopts the first entry's: the transports' own permanent
    // entries come before the case's.
    const int first_dgram =
        list_first_entry(&inetsw6[SOCK_DGRAM], struct inet_protosw, list)->protocol;
    create_case cases[] = {
        { "protocol 0 adopts the first entry's", SOCK_DGRAM, 0, 0, first_dgram },
        { "the entry's own protocol", SOCK_DGRAM, PROTO_TEST, 0, PROTO_TEST },
        { "another protocol of the type", SOCK_DGRAM, 99, -EPROTONOSUPPORT, 0 },
        { "a type without entries", SOCK_SEQPACKET, 0, -ESOCKTNOSUPPORT, 0 },
        { "raw of any protocol through the wildcard", SOCK_RAW, 255, 0, 255 },
    };
    for (auto &c : cases) {
        test_socket s(c.type, c.protocol);
        KEXPECT_EQ(s.err, c.err, "%s", c.what);
        if (s.err)
            continue;
        struct sock *sk = s.sock->sk;
        KEXPECT_EQ(sk->sk_protocol, c.sk_protocol, "%s", c.what);
        KEXPECT_EQ(sk->sk_family, AF_INET6, "%s", c.what);
        struct ipv6_pinfo *np = s.np();
        KASSERT(np == (struct ipv6_pinfo *)((u8 *)sk + sk->sk_prot->obj_size - sizeof(*np)));
        KEXPECT_EQ(np->hop_limit, -1, "%s", c.what);
        KEXPECT_EQ(np->mcast_hops, 1, "%s", c.what);
        KEXPECT_EQ(np->mc_loop, 1, "%s", c.what);
        KEXPECT_EQ(np->pmtudisc, IPV6_PMTUDISC_WANT, "%s", c.what);
        KEXPECT_EQ(np->ipv6only, 0, "%s", c.what);
        KEXPECT_EQ(inet_sk(sk)->uc_ttl, -1, "%s", c.what);
        if (c.type == SOCK_RAW) {
            KEXPECT_EQ(inet_sk(sk)->hdrincl, 1, "%s", c.what);
            KEXPECT_EQ(inet_sk(sk)->inet_num, 255, "%s", c.what);
            KEXPECT_EQ(sk->sk_reuse, SK_CAN_REUSE, "%s", c.what);
        }
    }
    // bindv6only is the default of sockets made after it is set.
    test_socket before(SOCK_DGRAM, 0);
    init_net.ipv6.sysctl.bindv6only = 1;
    test_socket after(SOCK_DGRAM, 0);
    init_net.ipv6.sysctl.bindv6only = 0;
    KASSERT(!before.err && !after.err);
    KEXPECT_EQ(before.np()->ipv6only, 0);
    KEXPECT_EQ(after.np()->ipv6only, 1);
}

KTEST(ipv6_af, bind_rules)
{
    test_kinds k;
    KASSERT(k.ok);
    loopback_up up;                     // ::1 is the loopback device's address
    KASSERT(up.err == 0);
    net_ktest::test_netdev nd("ip6af%d");
    KASSERT(nd.dev);
    const struct in6_addr ll = addr6(0xfe80, 0, 0, 1);
    const struct in6_addr mapped_any = [] {
        struct in6_addr a = {};
        ipv6_addr_set_v4mapped(0, &a);
        return a;
    }();
    struct bind_case {
        const char *what;
        int type;
        struct in6_addr addr;
        u16 port;
        u32 scope;
        bool freebind;
        bool v6only_before;
        int len;
        unsigned short family;
        int err;
        bool v6only_after;
    } cases[] = {
        { "loopback", SOCK_DGRAM, in6addr_loopback, 5000, 0, false, false, 28, AF_INET6, 0, true },
        { "unspecified", SOCK_DGRAM, in6addr_any, 5000, 0, false, false, 28, AF_INET6, 0, false },
        { "IPv4-mapped", SOCK_DGRAM, mapped_any, 5000, 0, false, false, 28, AF_INET6, 0, false },
        { "IPv4-mapped on an IPv6-only socket", SOCK_DGRAM, mapped_any, 5000, 0, false, true, 28,
          AF_INET6, -EINVAL, true },
        { "not an address of this host", SOCK_DGRAM, HOST, 5000, 0, false, false, 28, AF_INET6,
          -EADDRNOTAVAIL, false },
        { "not this host's, free-bind", SOCK_DGRAM, HOST, 5000, 0, true, false, 28, AF_INET6, 0, true },
        { "link-local without a scope", SOCK_DGRAM, ll, 5000, 0, true, false, 28, AF_INET6, -EINVAL, false },
        { "link-local, 24 bytes cannot carry a scope", SOCK_DGRAM, ll, 5000, (u32)nd.dev->ifindex, true,
          false, 24, AF_INET6, -EINVAL, false },
        { "link-local of a device", SOCK_DGRAM, ll, 5000, (u32)nd.dev->ifindex, true, false, 28,
          AF_INET6, 0, true },
        { "link-local of no device", SOCK_DGRAM, ll, 5000, 99999, true, false, 28, AF_INET6, -ENODEV, false },
        { "link-scope group without a scope", SOCK_DGRAM, addr6(0xff02, 0, 0, 1), 5000, 0, false, false,
          28, AF_INET6, -EINVAL, false },
        { "global group", SOCK_DGRAM, addr6(0xff0e, 0, 0, 1), 5000, 0, false, false, 28, AF_INET6, 0, true },
        { "group on a stream socket", SOCK_STREAM, addr6(0xff0e, 0, 0, 1), 5000, 0, false, false, 28,
          AF_INET6, -EINVAL, false },
        { "short address", SOCK_DGRAM, in6addr_any, 5000, 0, false, false, 23, AF_INET6, -EINVAL, false },
        { "another family", SOCK_DGRAM, in6addr_any, 5000, 0, false, false, 28, AF_INET, -EAFNOSUPPORT,
          false },
        { "a port in use", SOCK_DGRAM, in6addr_loopback, 7, 0, false, false, 28, AF_INET6, -EADDRINUSE,
          false },
    };
    for (auto &c : cases) {
        test_socket s(c.type, PROTO_TEST);
        KASSERT(!s.err, "%s", c.what);
        inet_sk(s.sock->sk)->freebind = c.freebind;
        s.np()->ipv6only = c.v6only_before;
        KEXPECT_EQ(s.bind(c.addr, c.port, c.scope, c.len, c.family), c.err, "%s", c.what);
        KEXPECT_EQ(s.np()->ipv6only, c.v6only_after, "%s", c.what);
        struct sock *sk = s.sock->sk;
        if (c.err) {
            // Nothing of a refused bind stays.
            KEXPECT(ipv6_addr_any(sk_v6_rcv_saddr(sk)), "%s", c.what);
            KEXPECT(ipv6_addr_any(&s.np()->saddr), "%s", c.what);
            KEXPECT_EQ(inet_sk(sk)->inet_sport, 0, "%s", c.what);
            KEXPECT_EQ(sk->sk_bound_dev_if, 0, "%s: bound interface", c.what);
            continue;
        }
        KEXPECT_EQ(ntohs(inet_sk(sk)->inet_sport), c.port, "%s", c.what);
        KEXPECT(ipv6_addr_equal(sk_v6_rcv_saddr(sk), &c.addr), "%s", c.what);
        // A second bind of a bound socket is refused.
        KEXPECT_EQ(s.bind(c.addr, c.port), -EINVAL, "%s: again", c.what);
        struct sockaddr_in6 name;
        int len = 0;
        KEXPECT_EQ(inet6_getname(s.sock, (struct sockaddr *)&name, &len, 0), 0, "%s", c.what);
        KEXPECT_EQ(len, (int)sizeof(name), "%s", c.what);
        KEXPECT_EQ(ntohs(name.sin6_port), c.port, "%s", c.what);
        KEXPECT_EQ(name.sin6_scope_id, ipv6_addr_needs_scope_id(__ipv6_addr_type(&c.addr)) ? c.scope : 0u,
                   "%s", c.what);
        KEXPECT_EQ(inet6_getname(s.sock, (struct sockaddr *)&name, &len, 1), -ENOTCONN, "%s", c.what);
    }
    // The own name of a socket bound to :: is its source address.
    test_socket s(SOCK_DGRAM, PROTO_TEST);
    KASSERT(!s.err);
    KEXPECT_EQ(s.bind(in6addr_any, 0), 0);
    s.np()->saddr = HOST;
    struct sockaddr_in6 name;
    int len;
    KEXPECT_EQ(inet6_getname(s.sock, (struct sockaddr *)&name, &len, 0), 0);
    KEXPECT(ipv6_addr_equal(&name.sin6_addr, &HOST));
    KEXPECT_EQ(ntohs(name.sin6_port), 40000);
    KEXPECT_EQ(inet6_ioctl(s.sock, 0x89ff, 0), -ENOIOCTLCMD);
}

// A /proc file's text, read whole.
struct text_buf {
    static constexpr int TEXT = 32768;
    char *buf = (char *)kzalloc(TEXT, GFP_KERNEL);
    int len = -1;
    ~text_buf() { kfree(buf); }
    bool read(const char *name)
    {
        len = buf ? ktest_fs::read_under(init_pid_ns.proc_mnt, name, buf, TEXT) : -ENOMEM;
        return len > 0;
    }
    // The value of the line named name ("%-32s\t%llu"), or -1 when there
    // is none or it is not of that form.
    long long value(const char *name) const
    {
        size_t n = strlen(name);
        for (const char *p = buf; p && *p;) {
            const char *end = strchr(p, '\n');
            if (!end)
                return -1;
            if (!strncmp(p, name, n) && (p[n] == ' ' || p[n] == '\t')) {
                if (end - p < 34 || p[32] != '\t')
                    return -1;
                unsigned long long v;
                char num[24] = {};
                memcpy(num, p + 33, min_t(size_t, (size_t)(end - p - 33), sizeof(num) - 1));
                return kstrtoull(num, 10, &v) ? -1 : (long long)v;
            }
            p = end + 1;
        }
        return -1;
    }
    bool has(const char *s) const { return buf && strstr(buf, s); }
    int lines() const
    {
        int n = 0;
        for (int i = 0; i < len; i++)
            n += buf[i] == '\n';
        return n;
    }
};

KTEST(ipv6_proc, snmp6_sums_every_cpu)
{
    struct net *net = &init_net;
    KASSERT(net->ipv6.ipv6_statistics);
    text_buf before, after;
    KASSERT(before.read("net/snmp6"));
    // 32 IP lines, 5 ICMPv6, 30 named message lines, 7 UDP, 7 UDP-Lite,
    // and one numbered line per message type seen.
    KEXPECT(before.lines() >= 81, "%d lines", before.lines());
    const char *names[] = { "Ip6InReceives", "Ip6InDelivers", "Ip6InCEPkts", "Icmp6InMsgs",
                            "Icmp6InDestUnreachs", "Icmp6OutMLDv2Reports", "Udp6InDatagrams",
                            "UdpLite6InCsumErrors" };
    for (const char *n : names)
        KEXPECT(before.value(n) >= 0, "%s", n);
    KEXPECT(!before.has("Ip6InBcastPkts"));

    constexpr int PER_CPU = 1000;
    KASSERT(net_ktest::on_every_cpu([&](int) {
        for (int i = 0; i < PER_CPU; i++) {
            local_bh_disable();
            IP6_INC_STATS_BH(net, nullptr, IPSTATS_MIB_INDELIVERS);
            IP6_ADD_STATS_BH(net, nullptr, IPSTATS_MIB_INOCTETS, 3);
            local_bh_enable();
        }
    }));
    atomic_long_inc(&net->ipv6.icmpv6msg_statistics->mibs[200]);
    bool read = after.read("net/snmp6");
    atomic_long_dec(&net->ipv6.icmpv6msg_statistics->mibs[200]);
    KASSERT(read);
    long long cpus = num_online_cpus();
    KEXPECT(after.value("Ip6InDelivers") - before.value("Ip6InDelivers") >= cpus * PER_CPU);
    KEXPECT(after.value("Ip6InOctets") - before.value("Ip6InOctets") >= cpus * PER_CPU * 3);
    KEXPECT_EQ(after.value("Icmp6InType200") - (before.value("Icmp6InType200") > 0 ?
                                                    before.value("Icmp6InType200") : 0),
               1);
    KEXPECT_EQ(after.value("Icmp6OutType200"), -1);
}

KTEST(ipv6_proc, sockstat6_and_interface_files)
{
    text_buf s;
    KASSERT(s.read("net/sockstat6"));
    const char *lines[] = { "TCP6: inuse ", "UDP6: inuse ", "UDPLITE6: inuse ", "RAW6: inuse ",
                            "FRAG6: inuse " };
    for (const char *l : lines)
        KEXPECT(s.has(l), "%s", l);
    KEXPECT(s.has(" memory "));

    net_ktest::test_netdev nd("ip6proc%d");
    KASSERT(nd.dev);
    test_idev ti(nd.dev);
    KASSERT(ti.idev);
    // The device's file came with its IPv6 state.
    char path[64];
    snprintf(path, sizeof(path), "net/dev_snmp6/%s", nd.dev->name);
    text_buf d;
    KEXPECT(d.read(path), "%s", path);
    KEXPECT_EQ(d.value("ifIndex"), nd.dev->ifindex);
    KEXPECT(d.value("Ip6InReceives") >= 0);
    KEXPECT_EQ(snmp6_unregister_dev(ti.idev), 0);
    KEXPECT(!d.read(path), "%s still there", path);
    KEXPECT_EQ(snmp6_unregister_dev(ti.idev), -EINVAL);
    KEXPECT_EQ(snmp6_register_dev(ti.idev), 0);
    KEXPECT(d.read(path), "%s back", path);
    KEXPECT_EQ(snmp6_register_dev(nullptr), -EINVAL);
}

KTEST(ipv6_proc, core_settings)
{
    struct setting {
        const char *path;
        int *field;
        int expect;
    } settings[] = {
        { "sys/net/ipv6/bindv6only", &init_net.ipv6.sysctl.bindv6only, 0 },
        { "sys/net/ipv6/flowlabel_consistency", &init_net.ipv6.sysctl.flowlabel_consistency, 1 },
        { "sys/net/ipv6/anycast_src_echo_reply", &init_net.ipv6.sysctl.anycast_src_echo_reply, 0 },
        { "sys/net/ipv6/mld_max_msf", &sysctl_mld_max_msf, 64 },
        { "sys/net/ipv6/ip6frag_high_thresh", &init_net.ipv6.frags.high_thresh, 4194304 },
        { "sys/net/ipv6/ip6frag_low_thresh", &init_net.ipv6.frags.low_thresh, 3145728 },
        { "sys/net/ipv6/ip6frag_time", nullptr, 60 },
        { "sys/net/ipv6/ip6frag_secret_interval", nullptr, 600 },
    };
    for (auto &st : settings) {
        char buf[32];
        int n = ktest_fs::read_under(init_pid_ns.proc_mnt, st.path, buf, sizeof(buf));
        KEXPECT(n > 0, "%s: %d", st.path, n);
        if (n <= 0)
            continue;
        long v;
        buf[strcspn(buf, "\n")] = 0;
        KEXPECT(!kstrtol(buf, 10, &v) && v == st.expect, "%s: %s", st.path, buf);
        if (st.field)
            KEXPECT_EQ(*st.field, st.expect, "%s", st.path);
    }
}

} // namespace

extern "C" struct rtnl_link *rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

namespace {

int no_rule_action(struct fib_rule *, struct flowi *, int, struct fib_lookup_arg *) { return -EAGAIN; }
int no_rule_match(struct fib_rule *, struct flowi *, int) { return 0; }
int no_rule_configure(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *, struct nlattr **)
{
    return -EINVAL;
}
int no_rule_compare(struct fib_rule *, struct fib_rule_hdr *, struct nlattr **) { return 0; }
int no_rule_fill(struct fib_rule *, struct sk_buff *, struct fib_rule_hdr *) { return 0; }

// Rules of the IPv6 family registered by somebody else first.
const struct fib_rules_ops family_taken = {
    .family = AF_INET6,
    .rule_size = (int)sizeof(struct fib_rule),
    .action = no_rule_action,
    .match = no_rule_match,
    .configure = no_rule_configure,
    .compare = no_rule_compare,
    .fill = no_rule_fill,
};

bool ipv6_transforms_registered()
{
    struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(AF_INET6);
    if (afinfo)
        xfrm_policy_put_afinfo(afinfo);
    return afinfo != nullptr;
}

// Whether the family answers a route request or dump of its own.
bool route_requests_registered()
{
    const struct rtnl_link *tab = rtnl_msg_handlers[PF_INET6];
    if (!tab)
        return false;
    static const int types[] = { RTM_NEWROUTE, RTM_DELROUTE, RTM_GETROUTE };
    bool any = false;
    for (int type : types)
        any |= tab[type - RTM_BASE].doit || tab[type - RTM_BASE].dumpit;
    return any;
}

// Without the family nothing of IPv6 routing was started, so the case may
// start it itself: a start-up that fails at the policy rules (after the
// IPsec glue and the tree's dump) leaves nothing behind, and neither does
// a clean-up (route requests, glue, dump); each time the next start-up
// succeeds, which it cannot while the glue is still registered.
KTEST(ipv6_boot, routing_start_up_and_clean_up_undo_every_step)
{
    if (!ktest_booted_with("ipv6.disable=1"))
        return;
    KASSERT(!ipv6_transforms_registered() && !route_requests_registered());
    struct fib_rules_ops *taken = fib_rules_register(&family_taken, &init_net);
    KASSERT(!IS_ERR(taken));
    KEXPECT_EQ(ip6_route_init(), -EEXIST);
    fib_rules_unregister(taken);
    KEXPECT(!ipv6_transforms_registered(), "the failed start-up left its IPsec glue");
    KEXPECT(!route_requests_registered(), "the failed start-up left the tree's dump");
    for (int round = 0; round < 2; round++) {
        int err = ip6_route_init();
        KASSERT(err == 0, "start-up %d: %d", round, err);
        KEXPECT(ipv6_transforms_registered() && route_requests_registered());
        KEXPECT(init_net.ipv6.ip6_null_entry && init_net.ipv6.fib6_rules_ops);
        ip6_route_cleanup();
        KEXPECT(!ipv6_transforms_registered(), "the clean-up left its IPsec glue");
        KEXPECT(!route_requests_registered(), "the clean-up left route requests");
    }
}

// With "ipv6.disable=1" the family is never registered and no IPv6 packet
// is taken from the device layer; otherwise both are in place.
KTEST(ipv6_boot, family_registered_unless_disabled)
{
    bool disabled = strstr(saved_command_line, "ipv6.disable=1") != nullptr;
    struct socket *sock = nullptr;
    // No kind of this type is registered: the family answers when it exists.
    int err = sock_create_kern(PF_INET6, SOCK_SEQPACKET, 0, &sock);
    if (sock)
        sock_release(sock);
    KEXPECT_EQ(err, disabled ? -EAFNOSUPPORT : -ESOCKTNOSUPPORT);
    KEXPECT_EQ(ipv6_packet_type.list.next != nullptr, !disabled);
    KEXPECT_EQ(rcu_access_pointer(inet6_protos[NEXTHDR_FRAGMENT]) != nullptr, !disabled);
    // The services for code outside the core: published only with the
    // family, and a lookup through them reaches the loopback device.
    KEXPECT_EQ(ipv6_stub != nullptr, !disabled);
    if (ipv6_stub) {
        KEXPECT(ipv6_stub->nd_tbl == &nd_tbl);
        ipv6_ktest::loopback_up up;
        KASSERT(up.err == 0);
        struct flowi6 fl6 = {};
        fl6.daddr = in6addr_loopback;
        struct dst_entry *dst = nullptr;
        KEXPECT_EQ(ipv6_stub->ipv6_dst_lookup(nullptr, &dst, &fl6), 0);
        KEXPECT(dst && dst->dev == init_net.loopback_dev);
        KEXPECT(ipv6_addr_equal(&fl6.saddr, &in6addr_loopback));
        dst_release(dst);
    }
}

} // namespace
