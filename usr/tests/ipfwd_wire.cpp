// The machine as an IPv4 router between two NE2000 cards, each wired to a
// host frame peer of its own (tools/netpeer.py): peer A, on the first
// card's subnet, sends UDP datagrams through us to peer B on the second
// card's, and B checks each as it arrives (time to live one lower, header
// checksum right, everything else as A sent it); A checks the ICMP errors
// we send it against the datagrams they quote. Sizes, times to live, a
// smaller MTU on the way out or a learned path MTU, IP options (record
// route, strict source route, router alert), link-level broadcasts, a tap
// on the incoming card, a redirect; with forwarding off, or off on the
// receiving card only, nothing passes and nothing is answered. With four
// CPUs the cards' interrupts go to other CPUs first. Runs in the boots with
// two cards (suite uprog_fwd). Then the same over IPv6, each card in a /64
// of its own: the hop limit one lower, "time exceeded" for hop limit 1,
// "packet too big" where a datagram does not fit the way out, nothing
// passed on with forwarding off, to a link-local destination or from a
// link-local source.
#include <tovra_user_check.h>
#include <tovra_user_inet.h>
#include <tovra_user_tty.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/route.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/in6.h>
#include <uapi/tovra/ipv6.h>

namespace {

// The peers' protocol (tools/netpeer.py) and the runner's addresses for
// two cards (tools/ktest_runner.py).
constexpr uint16_t ctrl_type = 0x88b5;
constexpr int wait_ms = 30000;  // against hangs only
constexpr unsigned char guest_mac[2][6] = { { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 },
                                            { 0x52, 0x54, 0x00, 0x12, 0x34, 0x57 } };
constexpr unsigned char peer_mac[2][6] = { { 0x02, 0, 0, 0, 0, 0x01 }, { 0x02, 0, 0, 0, 0, 0x02 } };

constexpr uint32_t ip4(int a, int b, int c, int d)
{
    return (uint32_t)a | (uint32_t)b << 8 | (uint32_t)c << 16 | (uint32_t)d << 24;
}
// Network order: the first byte lowest.
constexpr uint32_t our_ip[2] = { ip4(10, 0, 2, 15), ip4(10, 0, 3, 15) };
constexpr uint32_t peer_ip[2] = { ip4(10, 0, 2, 2), ip4(10, 0, 3, 2) };
// Another host on A's subnet, which A's MAC stands for: datagrams A sends
// to it through us go back out the card they came in on.
constexpr uint32_t neighbour_ip = ip4(10, 0, 2, 3);
constexpr uint32_t mask24 = ip4(255, 255, 255, 0);
// A network that only B, as a gateway, leads to.
constexpr uint32_t far_net = ip4(10, 9, 0, 0);

struct card {
    int ifindex;
    char name[IFNAMSIZ];
    long ctl;           // control frames to its peer, answers back
};
card cards[2];
uint16_t next_tag = 0x5001;

bool memeq(const void *a, const void *b, size_t n) { return u_memcmp(a, b, n) == 0; }
void put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
uint16_t get16(const unsigned char *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t get32(const unsigned char *p) { return (uint32_t)get16(p) << 16 | get16(p + 2); }

char *append(char *p, const char *s)
{
    while (*s)
        *p++ = *s++;
    *p = 0;
    return p;
}

long inet_ioctl(unsigned cmd, void *arg)
{
    long fd = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return fd;
    long r = p_ioctl((int)fd, cmd, (long)arg);
    p_close((int)fd);
    return r;
}

void set_sin(struct sockaddr *sa, uint32_t addr)
{
    auto *sin = (struct sockaddr_in *)sa;
    *sin = {};
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
}

// Each card found by its MAC, up, with its address on a /24.
bool set_up_cards()
{
    long fd = p_socket(SOCK_DGRAM, 0);
    for (int i = 1; i < 64; i++) {
        struct ifreq ifr = {};
        ifr.ifr_ifru.ifru_ivalue = i;
        if (p_ioctl((int)fd, SIOCGIFNAME, (long)&ifr) < 0 || p_ioctl((int)fd, SIOCGIFHWADDR, (long)&ifr) < 0)
            continue;
        for (int c = 0; c < 2; c++)
            if (memeq(ifr.ifr_ifru.ifru_hwaddr.sa_data, guest_mac[c], 6)) {
                cards[c].ifindex = i;
                __builtin_memcpy(cards[c].name, ifr.ifr_ifrn.ifrn_name, IFNAMSIZ);
            }
    }
    p_close((int)fd);
    if (!cards[0].ifindex || !cards[1].ifindex)
        return false;
    for (int c = 0; c < 2; c++) {
        struct ifreq ifr = {};
        p_ifreq(cards[c].name, SIOCGIFFLAGS, &ifr);
        ifr.ifr_ifru.ifru_flags |= IFF_UP;
        expect("card up", p_ifreq(cards[c].name, SIOCSIFFLAGS, &ifr), 0);
        set_sin(&ifr.ifr_ifru.ifru_addr, our_ip[c]);
        expect("card's address", inet_ioctl(SIOCSIFADDR, &ifr), 0);
        set_sin(&ifr.ifr_ifru.ifru_netmask, mask24);
        expect("card's netmask", inet_ioctl(SIOCSIFNETMASK, &ifr), 0);
        cards[c].ctl = p_socket(SOCK_RAW, ctrl_type);
        expect("bind the control socket", p_bind(cards[c].ctl, cards[c].ifindex, ctrl_type), 0);
    }
    // The other host on A's subnet is A's MAC, for good.
    struct arpreq r = {};
    set_sin(&r.arp_pa, neighbour_ip);
    r.arp_ha.sa_family = ARPHRD_ETHER;
    __builtin_memcpy(r.arp_ha.sa_data, peer_mac[0], 6);
    r.arp_flags = ATF_PERM | ATF_COM;
    __builtin_memcpy(r.arp_dev, cards[0].name, IFNAMSIZ);
    expect("neighbour entry for the other host", inet_ioctl(SIOCSARP, &r), 0);
    return true;
}

long set_mtu(int c, int mtu)
{
    struct ifreq ifr = {};
    ifr.ifr_ifru.ifru_mtu = mtu;
    return p_ifreq(cards[c].name, SIOCSIFMTU, &ifr);
}

// ---- The files ----

// A counter of one group of /proc/net/snmp ("Ip:", "Icmp:"): a line of
// names, then one of values.
long snmp(const char *group, const char *name)
{
    static char text[4096];
    if (p_read_text("/proc/net/snmp", text, sizeof(text)) <= 0)
        return -1;
    size_t glen = u_strlen(group);
    const char *names = text;
    while (*names && !(memeq(names, group, glen) && names[glen] == ':'))
        while (*names && *names++ != '\n') {
        }
    const char *values = names;
    while (*values && *values++ != '\n') {
    }
    if (!*names || !(memeq(values, group, glen) && values[glen] == ':'))
        return -1;
    size_t len = u_strlen(name);
    const char *n = names + glen + 1, *v = values + glen + 1;
    while (*n && *n != '\n') {
        while (*n == ' ')
            n++;
        while (*v == ' ')
            v++;
        const char *word = n;
        while (*n && *n != ' ' && *n != '\n')
            n++;
        long val = 0;
        while (*v >= '0' && *v <= '9')
            val = val * 10 + (*v++ - '0');
        if ((size_t)(n - word) == len && memeq(word, name, len))
            return val;
    }
    return -1;
}

long ip_stat(const char *name) { return snmp("Ip", name); }

// Waits until a counter has grown by at least `by` from `from`: its growth,
// short of `by` when it never got there (the limit is against hangs only).
long stat_grows(const char *group, const char *name, long from, long by)
{
    long long end = p_now_ns() + (long long)wait_ms * 1000000;
    for (;;) {
        long now = snmp(group, name);
        if (now < 0 || now - from >= by || p_now_ns() > end)
            return now - from;
        p_sleep_ms(5);
    }
}

long ip_stat_grows(const char *name, long from, long by) { return stat_grows("Ip", name, from, by); }

char path[96];
const char *conf_path(const char *dev, const char *file)
{
    char *p = append(path, "/proc/sys/net/ipv4/");
    if (dev) {
        p = append(p, "conf/");
        p = append(p, dev);
        p = append(p, "/");
    }
    append(p, file);
    return path;
}

// The first number of a file, or the error.
long read_number(const char *file)
{
    char text[32];
    long n = p_read_text(file, text, sizeof(text));
    if (n <= 0)
        return n < 0 ? n : -1;
    long v = 0;
    for (const char *c = text; *c >= '0' && *c <= '9'; c++)
        v = v * 10 + (*c - '0');
    return v;
}

// The CPUs online: the "cpuN" lines of /proc/stat.
int online_cpus()
{
    static char text[4096];
    if (p_read_text("/proc/stat", text, sizeof(text)) <= 0)
        return 0;
    int n = 0;
    for (const char *c = text; *c; c++)
        if ((c == text || c[-1] == '\n') && c[0] == 'c' && c[1] == 'p' && c[2] == 'u' && c[3] >= '0' && c[3] <= '9')
            n++;
    return n;
}

// Interrupts of line irq taken by CPU cpu, from /proc/interrupts.
long irq_count(int irq, int cpu)
{
    static char text[8192];
    if (p_read_text("/proc/interrupts", text, sizeof(text)) <= 0)
        return -1;
    for (const char *l = text; *l;) {
        const char *c = l;
        while (*c == ' ')
            c++;
        long v = 0;
        const char *digits = c;
        while (*c >= '0' && *c <= '9')
            v = v * 10 + (*c++ - '0');
        if (c > digits && *c == ':' && v == irq) {
            c++;
            for (int i = 0;; i++) {
                while (*c == ' ')
                    c++;
                long n = 0;
                if (*c < '0' || *c > '9')
                    return -1;
                while (*c >= '0' && *c <= '9')
                    n = n * 10 + (*c++ - '0');
                if (i == cpu)
                    return n;
            }
        }
        while (*l && *l++ != '\n') {
        }
    }
    return -1;
}

// With several CPUs, the cards' interrupts go to CPUs other than the first,
// one each where the lines differ, so that datagrams are passed on in the
// receive work of those CPUs.
struct steering {
    int irq[2], cpu[2];
    long before[2];
};

bool steer(steering *st)
{
    int cpus = online_cpus();
    if (cpus < 4)
        return false;
    for (int c = 0; c < 2; c++) {
        struct ifreq ifr = {};
        expect("the card's interrupt line", p_ifreq(cards[c].name, SIOCGIFMAP, &ifr), 0);
        st->irq[c] = ifr.ifr_ifru.ifru_map.irq;
        st->cpu[c] = st->irq[c] == st->irq[0] ? 1 : 3;
        char file[48], mask[4] = { (char)('0' + (1 << st->cpu[c])), '\n', 0 };
        char *p = append(file, "/proc/irq/");
        p = u_put_decimal(p, (unsigned long)st->irq[c]);
        append(p, "/smp_affinity");
        expect("  to a CPU of its own", p_write_text(file, mask), 2);
        st->before[c] = irq_count(st->irq[c], st->cpu[c]);
    }
    return true;
}

// ---- The peers ----

struct tally {
    uint32_t good, bad;     // forwarded datagrams the peer checked
    uint16_t largest;       // the largest IP packet of them (a fragment, say)
    uint16_t exceeded, frag_needed, redirects, other;    // ICMP errors about what it sent
    uint16_t mtu;           // of the last "fragmentation needed"
    uint32_t gateway;       // of the last redirect, network order
    uint32_t recorded;      // by us in the last record-route option
    uint16_t latest;        // the request whose datagram came last
    uint16_t sr_failed;     // "source route failed" errors about what it sent
    char fault[81];
};

// The ICMP errors a tally counts.
uint32_t errors(const tally &t) { return t.exceeded + t.frag_needed + t.redirects + t.other + t.sr_failed; }

long control(int c, const unsigned char *body, int len)
{
    unsigned char f[60] = {};
    __builtin_memcpy(f, peer_mac[c], 6);
    __builtin_memcpy(f + 6, guest_mac[c], 6);
    put16(f + 12, ctrl_type);
    __builtin_memcpy(f + 14, "TVNP", 4);
    __builtin_memcpy(f + 18, body, (size_t)len);
    return p_sendto((int)cards[c].ctl, f, sizeof(f), nullptr);
}

bool query(int c, tally *t)
{
    uint16_t tag = next_tag++;
    unsigned char body[3] = { 'W' };
    put16(body + 1, tag);
    if (control(c, body, sizeof(body)) != 60)
        return false;
    unsigned char f[256];
    while (p_readable(cards[c].ctl, wait_ms)) {
        long n = sc(SYS_RECV, cards[c].ctl, (long)f, sizeof(f), 0);
        if (n < 53 || !memeq(f + 14, "TVNPw", 5) || get16(f + 19) != tag)
            continue;
        t->good = get32(f + 21);
        t->bad = get32(f + 25);
        t->largest = get16(f + 29);
        t->exceeded = get16(f + 31);
        t->frag_needed = get16(f + 33);
        t->redirects = get16(f + 35);
        t->other = get16(f + 37);
        t->mtu = get16(f + 39);
        __builtin_memcpy(&t->gateway, f + 41, 4);
        __builtin_memcpy(&t->recorded, f + 45, 4);
        t->latest = get16(f + 49);
        t->sr_failed = get16(f + 51);
        int len = (int)n - 53 < 80 ? (int)n - 53 : 80;
        __builtin_memcpy(t->fault, f + 53, (size_t)len);
        t->fault[len] = 0;
        return true;
    }
    return false;
}

// How peer A sends: DF, a record-route option with room for two hops, in
// link-level broadcasts, along a strict source route through us, with a
// router alert.
enum { fwd_df = 1, fwd_rr = 2, fwd_bcast = 4, fwd_srr = 8, fwd_ra = 16 };

// Peer A sends `count` UDP datagrams of `length` bytes (IP header
// included) with time to live `ttl` to `dst` through us: the request's tag.
// A strict source route is addressed to our address `via`. Peer B sends
// instead when `from` is 1.
uint16_t send_through(uint32_t dst, int count, int length, int ttl, int flags = 0, uint32_t via = 0,
                      int from = 0)
{
    unsigned char body[17] = { 'F' };
    uint16_t tag = next_tag++;
    put16(body + 1, tag);
    put16(body + 3, (uint16_t)count);
    put16(body + 5, (uint16_t)length);
    body[7] = (unsigned char)ttl;
    body[8] = (unsigned char)flags;
    __builtin_memcpy(body + 9, &dst, 4);
    __builtin_memcpy(body + 13, &via, 4);
    if (control(from, body, sizeof(body)) != 60)
        check("request sent", false, "");
    return tag;
}

// Asks a peer until `done` holds of its tally (its frames may still be on
// their way); false when it never did.
template <typename F> bool query_until(int c, tally *t, F done)
{
    long long end = p_now_ns() + (long long)wait_ms * 1000000;
    while (query(c, t)) {
        if (done(*t) || p_now_ns() > end)
            return done(*t);
        p_sleep_ms(5);
    }
    return false;
}

long forward_setting(long v)
{
    char text[2] = { (char)('0' + v), 0 };
    return p_write_text(conf_path(nullptr, "ip_forward"), text);
}

// ---- Cases ----

// Forwarding on: every file that says so, and the Ip group's switch.
void switched_on()
{
    expect("ip_forward on", forward_setting(1), 1);
    expect("  ip_forward reads 1", read_number(conf_path(nullptr, "ip_forward")), 1);
    for (int c = 0; c < 2; c++)
        expect("  the card's forwarding reads 1", read_number(conf_path(cards[c].name, "forwarding")), 1);
    expect("  all/forwarding reads 1", read_number(conf_path("all", "forwarding")), 1);
    expect("  Ip Forwarding: 1 (router)", ip_stat("Forwarding"), 1);
}

// Datagrams of several sizes and times to live cross to B intact; a
// record-route option gets the address of the card they leave by.
void forwarded()
{
    const struct {
        int count, length, ttl;
        bool rr;
        const char *name;
    } batches[] = {
        { 4, 60, 64, false, "4 datagrams of 60 bytes, ttl 64" },
        { 3, 1500, 64, false, "3 datagrams of 1500 bytes (the MTU)" },
        { 2, 200, 2, false, "2 datagrams with ttl 2 leave with ttl 1" },
        { 8, 576, 255, false, "8 datagrams of 576 bytes, ttl 255" },
        { 3, 300, 64, true, "3 datagrams recording their route" },
    };
    for (const auto &b : batches) {
        tally a0, b0, a1, b1;
        check(b.name, query(0, &a0) && query(1, &b0), "a peer does not answer");
        long fwd = ip_stat("ForwDatagrams");
        send_through(peer_ip[1], b.count, b.length, b.ttl, b.rr ? fwd_rr : 0);
        expect("  ForwDatagrams grows by the count", ip_stat_grows("ForwDatagrams", fwd, b.count), b.count);
        bool arrived = query_until(1, &b1, [&](const tally &t) { return t.good + t.bad - b0.good - b0.bad >= (uint32_t)b.count; });
        check("  all reach B", arrived, b1.fault);
        expect("  B found every one intact", (long)(b1.good - b0.good), b.count);
        expect("  B found none damaged", (long)(b1.bad - b0.bad), 0);
        expect("  the largest whole", b1.largest, b.length);
        if (b.rr)
            check("  B's card's address recorded", b1.recorded == our_ip[1], "");
        check("  A got no ICMP error", query(0, &a1) && errors(a1) == errors(a0), "");
    }
}

// Time to live 1 or 0: answered with "time exceeded in transit" quoting the
// header as it came, counted, never passed on.
void expired()
{
    const struct {
        int ttl, count;
        const char *name;
    } cases[] = {
        { 1, 3, "ttl 1: time exceeded" },
        { 0, 2, "ttl 0: time exceeded" },
    };
    for (const auto &c : cases) {
        tally a0, b0, a1, b1;
        check(c.name, query(0, &a0) && query(1, &b0), "a peer does not answer");
        long fwd = ip_stat("ForwDatagrams"), hdr = ip_stat("InHdrErrors");
        send_through(peer_ip[1], c.count, 100, c.ttl);
        expect("  InHdrErrors grows by the count", ip_stat_grows("InHdrErrors", hdr, c.count), c.count);
        bool answered = query_until(0, &a1, [&](const tally &t) { return t.exceeded - a0.exceeded >= c.count; });
        check("  A gets one ICMP error per datagram", answered, a1.fault);
        expect("  each a time exceeded quoting it", a1.exceeded - a0.exceeded, c.count);
        expect("  no other error", a1.frag_needed + a1.redirects + a1.other - a0.frag_needed - a0.redirects - a0.other, 0);
        expect("  A found no bad quote", (long)(a1.bad - a0.bad), 0);
        expect("  ForwDatagrams unchanged", ip_stat("ForwDatagrams") - fwd, 0);
        check("  none reached B", query(1, &b1) && b1.good == b0.good && b1.bad == b0.bad, "");
    }
}

// B's card with a smaller MTU: what fits passes, a larger datagram leaves
// in fragments that B puts together, and one that may not be fragmented is
// answered with "fragmentation needed" and the MTU.
void smaller_mtu()
{
    constexpr int mtu = 1000;
    expect("B's card MTU 1000", set_mtu(1, mtu), 0);
    const struct {
        int count, length;
        bool df;
        int frags;          // fragments each, 0: refused
        const char *name;
    } cases[] = {
        { 2, mtu, true, 1, "DF datagrams of the MTU pass whole" },
        { 2, mtu + 1, true, 0, "DF datagrams one byte over: fragmentation needed" },
        { 3, 1500, true, 0, "DF datagrams of 1500: fragmentation needed" },
        { 2, mtu + 1, false, 2, "a byte over without DF: two fragments" },
        { 3, 1500, false, 2, "1500 without DF: two fragments" },
    };
    for (const auto &c : cases) {
        tally a0, b0, a1, b1;
        check(c.name, query(0, &a0) && query(1, &b0), "a peer does not answer");
        long fwd = ip_stat("ForwDatagrams"), fails = ip_stat("FragFails"), oks = ip_stat("FragOKs"),
             creates = ip_stat("FragCreates");
        send_through(peer_ip[1], c.count, c.length, 64, c.df ? fwd_df : 0);
        if (!c.frags) {
            expect("  FragFails grows by the count", ip_stat_grows("FragFails", fails, c.count), c.count);
            bool answered = query_until(0, &a1, [&](const tally &t) { return t.frag_needed - a0.frag_needed >= c.count; });
            check("  A gets fragmentation needed for each", answered, a1.fault);
            expect("  carrying the MTU", a1.mtu, mtu);
            expect("  A found no bad quote", (long)(a1.bad - a0.bad), 0);
            expect("  ForwDatagrams unchanged", ip_stat("ForwDatagrams") - fwd, 0);
            check("  none reached B", query(1, &b1) && b1.good == b0.good && b1.bad == b0.bad, "");
            continue;
        }
        expect("  ForwDatagrams grows by the count", ip_stat_grows("ForwDatagrams", fwd, c.count), c.count);
        bool arrived = query_until(1, &b1, [&](const tally &t) { return t.good + t.bad - b0.good - b0.bad >= (uint32_t)c.count; });
        check("  all reach B", arrived, b1.fault);
        expect("  B found every one intact", (long)(b1.good - b0.good), c.count);
        expect("  B found none damaged", (long)(b1.bad - b0.bad), 0);
        check("  no packet on B's link over its MTU", b1.largest <= mtu, "");
        if (c.frags > 1) {
            expect("  FragOKs grows by the count", ip_stat("FragOKs") - oks, c.count);
            expect("  FragCreates by the fragments", ip_stat("FragCreates") - creates, c.count * c.frags);
        }
        check("  A got no ICMP error", query(0, &a1) && a1.frag_needed == a0.frag_needed, "");
    }
    expect("B's card MTU 1500 again", set_mtu(1, 1500), 0);
}

// A path MTU learned from B ("fragmentation needed" about our echo reply)
// bounds forwarded datagrams only with ip_forward_use_pmtu on: off, the
// card's MTU counts.
void learned_mtu()
{
    constexpr int mtu = 1000;
    long unreach = snmp("Icmp", "InDestUnreachs");
    unsigned char body[9] = { 'P' };
    put16(body + 1, next_tag++);
    put16(body + 3, mtu);
    __builtin_memcpy(body + 5, &our_ip[1], 4);
    check("B tells us its path MTU is 1000", control(1, body, sizeof(body)) == 60, "");
    expect("  Icmp InDestUnreachs grows", stat_grows("Icmp", "InDestUnreachs", unreach, 1), 1);
    const struct {
        bool use_pmtu, df;
        int frags;          // fragments each, 0: refused
        const char *name;
    } cases[] = {
        { false, true, 1, "use_pmtu off: DF datagrams of 1400 pass whole" },
        { false, false, 1, "use_pmtu off: 1400 without DF pass whole" },
        { true, true, 0, "use_pmtu on: DF datagrams of 1400: fragmentation needed" },
        { true, false, 2, "use_pmtu on: 1400 without DF: two fragments" },
    };
    for (const auto &c : cases) {
        expect(c.name, p_write_text(conf_path(nullptr, "ip_forward_use_pmtu"), c.use_pmtu ? "1" : "0"), 1);
        tally a0, b0, a1, b1;
        check("  peers answer", query(0, &a0) && query(1, &b0), "");
        long fwd = ip_stat("ForwDatagrams"), fails = ip_stat("FragFails");
        send_through(peer_ip[1], 2, 1400, 64, c.df ? fwd_df : 0);
        if (!c.frags) {
            expect("  FragFails grows by the count", ip_stat_grows("FragFails", fails, 2), 2);
            bool answered = query_until(0, &a1, [&](const tally &t) { return t.frag_needed - a0.frag_needed >= 2; });
            check("  A gets fragmentation needed for each", answered, a1.fault);
            expect("  carrying the path MTU", a1.mtu, mtu);
            check("  none reached B", query(1, &b1) && b1.good == b0.good && b1.bad == b0.bad, "");
            continue;
        }
        expect("  ForwDatagrams grows by the count", ip_stat_grows("ForwDatagrams", fwd, 2), 2);
        bool arrived = query_until(1, &b1, [&](const tally &t) { return t.good + t.bad - b0.good - b0.bad >= 2; });
        check("  all reach B", arrived, b1.fault);
        expect("  B found every one intact", (long)(b1.good - b0.good), 2);
        if (c.frags == 1)
            expect("  whole", b1.largest, 1400);
        else
            check("  in pieces within the path MTU", b1.largest <= mtu, "");
    }
    expect("ip_forward_use_pmtu off again", p_write_text(conf_path(nullptr, "ip_forward_use_pmtu"), "0"), 1);
}

// Datagrams that reach us in link-level broadcasts are not ours to pass
// on, nor answered: one sent to us after them, the marker, is the first and
// only one to cross.
void link_broadcast()
{
    tally a0, b0, a1, b1;
    check("datagrams in link-level broadcasts", query(0, &a0) && query(1, &b0), "a peer does not answer");
    long fwd = ip_stat("ForwDatagrams");
    send_through(peer_ip[1], 3, 100, 64, fwd_bcast);
    uint16_t marker = send_through(peer_ip[1], 1, 100, 64);
    bool arrived = query_until(1, &b1, [&](const tally &t) { return t.latest == marker; });
    check("  the marker reaches B", arrived, b1.fault);
    expect("  and nothing before it", (long)(b1.good + b1.bad - b0.good - b0.bad), 1);
    expect("  ForwDatagrams grown by the marker alone", ip_stat("ForwDatagrams") - fwd, 1);
    check("  A got no ICMP error", query(0, &a1) && errors(a1) == errors(a0), "");
}

// A strict source route through us: to a neighbour of ours it leaves with
// the neighbour as its destination and our outgoing address in its slot;
// to a host that only a gateway reaches it cannot go, and A is told so.
void source_routed()
{
    expect("source routes accepted", p_write_text(conf_path("all", "accept_source_route"), "1"), 1);
    struct rtentry rt = {};
    set_sin(&rt.rt_dst, far_net);
    set_sin(&rt.rt_genmask, mask24);
    set_sin(&rt.rt_gateway, peer_ip[1]);
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    expect("route to the far network through B", inet_ioctl(SIOCADDRT, &rt), 0);

    tally a0, b0, a1, b1;
    check("strict route through us to B", query(0, &a0) && query(1, &b0), "a peer does not answer");
    long fwd = ip_stat("ForwDatagrams");
    send_through(peer_ip[1], 2, 200, 64, fwd_srr, our_ip[0]);
    expect("  ForwDatagrams grows by the count", ip_stat_grows("ForwDatagrams", fwd, 2), 2);
    bool arrived = query_until(1, &b1, [&](const tally &t) { return t.good + t.bad - b0.good - b0.bad >= 2; });
    check("  all reach B", arrived, b1.fault);
    expect("  B found every one intact", (long)(b1.good - b0.good), 2);
    check("  our outgoing address in the route's slot", b1.recorded == our_ip[1], "");

    check("strict route through us to a host behind B", query(0, &a0) && query(1, &b0), "");
    fwd = ip_stat("ForwDatagrams");
    send_through(far_net | ip4(0, 0, 0, 1), 2, 200, 64, fwd_srr, our_ip[0]);
    bool answered = query_until(0, &a1, [&](const tally &t) { return t.sr_failed - a0.sr_failed >= 2; });
    check("  A is told the source route failed, for each", answered, a1.fault);
    expect("  A found no bad quote", (long)(a1.bad - a0.bad), 0);
    expect("  ForwDatagrams unchanged", ip_stat("ForwDatagrams") - fwd, 0);
    check("  none reached B", query(1, &b1) && b1.good == b0.good && b1.bad == b0.bad, "");

    expect("route removed", inet_ioctl(SIOCDELRT, &rt), 0);
    expect("source routes refused again", p_write_text(conf_path("all", "accept_source_route"), "0"), 1);
}

// A tap on A's card holds the datagrams as they came in, while the same
// buffers go on: passing them on must not change what the tap holds (time
// to live and checksum as A sent them).
void tapped()
{
    long tap = p_socket(SOCK_RAW, ETH_P_ALL);
    expect("a tap on A's card", p_bind(tap, cards[0].ifindex, ETH_P_ALL), 0);
    tally b0, b1;
    check("  B answers", query(1, &b0), "");
    long fwd = ip_stat("ForwDatagrams");
    send_through(peer_ip[1], 2, 100, 64);
    expect("  ForwDatagrams grows by the count", ip_stat_grows("ForwDatagrams", fwd, 2), 2);
    bool arrived = query_until(1, &b1, [&](const tally &t) { return t.good + t.bad - b0.good - b0.bad >= 2; });
    check("  both reach B", arrived && b1.good - b0.good == 2, b1.fault);
    int seen = 0, as_sent = 0;
    static unsigned char f[2048];
    struct sockaddr_ll from;
    while (seen < 2 && p_readable(tap, 0)) {
        long n = p_recvfrom((int)tap, f, sizeof(f), 0, &from);
        if (n < 34 || from.sll_pkttype != PACKET_HOST || get16(f + 12) != 0x0800 || f[23] != 17 ||
            !memeq(f + 30, &peer_ip[1], 4))
            continue;
        seen++;
        uint32_t sum = 0;
        for (int i = 14; i < 34; i += 2)
            sum += get16(f + i);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        as_sent += f[22] == 64 && sum == 0xffff;
    }
    expect("  the tap holds both", seen, 2);
    expect("  as A sent them", as_sent, 2);
    p_close((int)tap);
}

// Datagrams with a router alert go to a raw socket of ours that asked for
// them, not onward (a marker after them is the only one to cross); once it
// is closed they pass, the option as it was.
void router_alert()
{
    long raw = sc(SYS_SOCKET, AF_INET, SOCK_RAW, 17);
    int on = 1;
    expect("a raw UDP socket asks for router alerts",
           sc(SYS_SETSOCKOPT, raw, IPPROTO_IP, IP_ROUTER_ALERT, (long)&on, sizeof(on)), 0);
    tally b0, b1;
    check("  B answers", query(1, &b0), "");
    long fwd = ip_stat("ForwDatagrams");
    send_through(peer_ip[1], 2, 100, 64, fwd_ra);
    uint16_t marker = send_through(peer_ip[1], 1, 100, 64);
    bool arrived = query_until(1, &b1, [&](const tally &t) { return t.latest == marker; });
    check("  the marker reaches B", arrived, b1.fault);
    expect("  and nothing before it", (long)(b1.good + b1.bad - b0.good - b0.bad), 1);
    expect("  ForwDatagrams grown by the marker alone", ip_stat("ForwDatagrams") - fwd, 1);
    static unsigned char d[2048];
    int got = 0;
    while (p_readable(raw, 0)) {
        long n = sc(SYS_RECV, raw, (long)d, sizeof(d), 0);
        got += n == 100 && d[0] == 0x46 && d[20] == 148 && memeq(d + 16, &peer_ip[1], 4);
    }
    expect("  the socket has both", got, 2);
    p_close((int)raw);

    check("without the socket", query(1, &b0), "");
    fwd = ip_stat("ForwDatagrams");
    send_through(peer_ip[1], 2, 100, 64, fwd_ra);
    expect("  ForwDatagrams grows by the count", ip_stat_grows("ForwDatagrams", fwd, 2), 2);
    arrived = query_until(1, &b1, [&](const tally &t) { return t.good + t.bad - b0.good - b0.bad >= 2; });
    check("  both reach B", arrived, b1.fault);
    expect("  with the alert as it was", (long)(b1.good - b0.good), 2);
}

// A datagram for a host on A's own subnet goes back out A's card, and A
// is told to send there directly.
void redirected()
{
    tally a0, a1;
    check("a datagram back onto its own subnet", query(0, &a0), "peer A does not answer");
    long fwd = ip_stat("ForwDatagrams");
    send_through(neighbour_ip, 1, 100, 64);
    expect("  ForwDatagrams grows by one", ip_stat_grows("ForwDatagrams", fwd, 1), 1);
    bool done = query_until(0, &a1, [&](const tally &t) { return t.redirects > a0.redirects && t.good > a0.good; });
    check("  forwarded to the other host, and A redirected", done, a1.fault);
    expect("  one redirect", a1.redirects - a0.redirects, 1);
    check("  naming the other host as the gateway", a1.gateway == neighbour_ip, "");
    expect("  the datagram intact", (long)(a1.good - a0.good), 1);
    expect("  A found no bad quote or datagram", (long)(a1.bad - a0.bad), 0);
}

// Three datagrams from one peer to the other: they pass, or, with
// forwarding off on the card they come in by, are counted as misaddressed,
// not answered and not passed on.
void crossing(int from, bool passes)
{
    int to = 1 - from;
    tally s0, r0, s1, r1;
    check(from ? "  from B to A" : "  from A to B", query(from, &s0) && query(to, &r0), "a peer does not answer");
    long fwd = ip_stat("ForwDatagrams"), addr = ip_stat("InAddrErrors");
    send_through(peer_ip[to], 3, 100, 64, 0, 0, from);
    if (passes) {
        expect("    pass: ForwDatagrams grows by the count", ip_stat_grows("ForwDatagrams", fwd, 3), 3);
        bool arrived = query_until(to, &r1, [&](const tally &t) { return t.good + t.bad - r0.good - r0.bad >= 3; });
        check("    all arrive", arrived, r1.fault);
        expect("    intact", (long)(r1.good - r0.good), 3);
    } else {
        expect("    refused: InAddrErrors grows by the count", ip_stat_grows("InAddrErrors", addr, 3), 3);
        expect("    ForwDatagrams unchanged", ip_stat("ForwDatagrams") - fwd, 0);
        check("    none arrive", query(to, &r1) && r1.good == r0.good && r1.bad == r0.bad, "");
    }
    check("    the sender got no ICMP error", query(from, &s1) && errors(s1) == errors(s0), "");
}

// A host all the same: datagrams for our address on B's card that come in
// by A's are ours, and a port nobody listens on is answered as such.
void to_our_other_address()
{
    tally a0, a1;
    check("  to our address on B's card", query(0, &a0), "peer A does not answer");
    long noports = snmp("Udp", "NoPorts");
    send_through(our_ip[1], 2, 100, 64);
    expect("    Udp NoPorts grows by the count", stat_grows("Udp", "NoPorts", noports, 2), 2);
    bool answered = query_until(0, &a1, [&](const tally &t) { return t.other - a0.other >= 2; });
    check("    A is told the port is unreachable, for each", answered, a1.fault);
    expect("    A found no bad quote", (long)(a1.bad - a0.bad), 0);
}

// Forwarding off for every card, or for one: what comes in by a card whose
// forwarding is off stays, whatever the other card's setting.
void switched_off()
{
    const struct {
        int card;               // -1: ip_forward itself
        const char *name;
    } cases[] = {
        { -1, "ip_forward off: a host, not a router" },
        { 0, "forwarding off on A's card only" },
        { 1, "forwarding off on B's card only" },
    };
    for (const auto &c : cases) {
        const char *dev = c.card >= 0 ? cards[c.card].name : nullptr;
        long r = dev ? p_write_text(conf_path(dev, "forwarding"), "0") : forward_setting(0);
        expect(c.name, r, 1);
        for (int i = 0; i < 2; i++) {
            bool on = c.card >= 0 && c.card != i;
            expect(on ? "  the other card's forwarding reads 1" : "  the card's forwarding reads 0",
                   read_number(conf_path(cards[i].name, "forwarding")), on);
        }
        if (!dev)
            expect("  Ip Forwarding: 2 (host)", ip_stat("Forwarding"), 2);
        for (int from = 0; from < 2; from++)
            crossing(from, c.card >= 0 && c.card != from);
        if (!dev)
            to_our_other_address();
        if (dev)
            expect("  the card's forwarding on again", p_write_text(conf_path(dev, "forwarding"), "1"), 1);
        else
            switched_on();
    }
}

// ---- IPv6 ----

// The peers' prefix (tools/netpeer.py peer_ip6): card c's link is subnet c
// of it, where we are ::1 and its peer ::2.
struct in6_addr net6(int c, int host)
{
    struct in6_addr a = {};
    const unsigned char prefix[6] = { 0xfd, 0x00, 0x6e, 0x64, 0, 0 };
    __builtin_memcpy(a.s6_addr, prefix, 6);
    a.s6_addr[7] = (unsigned char)c;
    a.s6_addr[15] = (unsigned char)host;
    return a;
}

// The link-local address a MAC gives (modified EUI-64).
struct in6_addr link_local(const unsigned char *mac)
{
    struct in6_addr a = {};
    a.s6_addr[0] = 0xfe;
    a.s6_addr[1] = 0x80;
    a.s6_addr[8] = mac[0] ^ 2;
    a.s6_addr[9] = mac[1];
    a.s6_addr[10] = mac[2];
    a.s6_addr[11] = 0xff;
    a.s6_addr[12] = 0xfe;
    __builtin_memcpy(a.s6_addr + 13, mac + 3, 3);
    return a;
}

long ip6_stat(const char *name) { return snmp6(name); }

// As stat_grows, for a counter of /proc/net/snmp6.
long ip6_stat_grows(const char *name, long from, long by)
{
    long long end = p_now_ns() + (long long)wait_ms * 1000000;
    for (;;) {
        long now = snmp6(name);
        if (now < 0 || now - from >= by || p_now_ns() > end)
            return now - from;
        p_sleep_ms(5);
    }
}

const char *conf6_path(const char *dev, const char *file)
{
    char *p = append(path, "/proc/sys/net/ipv6/conf/");
    p = append(p, dev);
    p = append(p, "/");
    append(p, file);
    return path;
}

// Each card's address in its subnet, usable at once: the peers claim
// none of ours, and detection would only add a wait. B's card lost its
// IPv6 state below 1280 bytes of MTU, and the state made again when the
// MTU grew has no link-local address, without which no neighbour is
// solicited for a datagram passed on: it is given its own again (A's card
// still has it).
void set_up_ipv6()
{
    long fd = sc(SYS_SOCKET, AF_INET6, SOCK_DGRAM, 0);
    check("an IPv6 socket", fd >= 0, "");
    for (int c = 0; c < 2; c++) {
        expect("IPv6: no detection on the card", p_write_text(conf6_path(cards[c].name, "accept_dad"), "0"), 1);
        struct in6_ifreq r = {};
        r.ifr6_addr = link_local(guest_mac[c]);
        r.ifr6_prefixlen = 64;
        r.ifr6_ifindex = cards[c].ifindex;
        long ll = p_ioctl((int)fd, SIOCSIFADDR, (long)&r);
        check("  its link-local address", ll == 0 || ll == -EEXIST, "");
        r.ifr6_addr = net6(c, 1);
        expect("  its address in its /64", p_ioctl((int)fd, SIOCSIFADDR, (long)&r), 0);
    }
    p_close((int)fd);
    expect("  no ICMPv6 rate limit", p_write_text("/proc/sys/net/ipv6/icmp/ratelimit", "0"), 1);
}

enum { fwd6_llsrc = 1 };

// As send_through, over IPv6: `length` bytes with the IPv6 header.
uint16_t send6_through(const struct in6_addr &dst, int count, int length, int hops, int flags = 0,
                       int from = 0)
{
    unsigned char body[25] = { 'G' };
    uint16_t tag = next_tag++;
    put16(body + 1, tag);
    put16(body + 3, (uint16_t)count);
    put16(body + 5, (uint16_t)length);
    body[7] = (unsigned char)hops;
    body[8] = (unsigned char)flags;
    __builtin_memcpy(body + 9, dst.s6_addr, 16);
    if (control(from, body, sizeof(body)) != 60)
        check("request sent", false, "");
    return tag;
}

long forward6_setting(const char *v) { return p_write_text(conf6_path("all", "forwarding"), v); }

// Datagrams cross either way intact, one hop fewer; too short a hop limit
// is answered with "time exceeded" quoting the datagram, never passed on.
void forwarded6()
{
    const struct {
        int from, count, length, hops;
        const char *name;
    } cases[] = {
        { 0, 4, 100, 64, "IPv6: 4 datagrams of 100 bytes, hop limit 64" },
        { 0, 3, 1500, 64, "IPv6: 3 datagrams of 1500 bytes (the MTU)" },
        { 0, 2, 200, 2, "IPv6: hop limit 2 leaves with 1" },
        { 1, 3, 600, 255, "IPv6: from B to A, hop limit 255" },
        { 0, 3, 100, 1, "IPv6: hop limit 1: time exceeded" },
        { 0, 2, 100, 0, "IPv6: hop limit 0: time exceeded" },
    };
    for (const auto &c : cases) {
        int to = 1 - c.from;
        tally s0, r0, s1, r1;
        check(c.name, query(c.from, &s0) && query(to, &r0), "a peer does not answer");
        long fwd = ip6_stat("Ip6OutForwDatagrams"), hdr = ip6_stat("Ip6InHdrErrors");
        send6_through(net6(to, 2), c.count, c.length, c.hops, 0, c.from);
        if (c.hops <= 1) {
            expect("  Ip6InHdrErrors grows by the count", ip6_stat_grows("Ip6InHdrErrors", hdr, c.count), c.count);
            bool answered = query_until(c.from, &s1, [&](const tally &t) { return t.exceeded - s0.exceeded >= c.count; });
            check("  the sender gets one per datagram", answered, s1.fault);
            expect("  each a time exceeded quoting it", s1.exceeded - s0.exceeded, c.count);
            expect("  no other error", errors(s1) - errors(s0) - (s1.exceeded - s0.exceeded), 0);
            expect("  the sender found no bad quote", (long)(s1.bad - s0.bad), 0);
            expect("  Ip6OutForwDatagrams unchanged", ip6_stat("Ip6OutForwDatagrams") - fwd, 0);
            check("  none reached the other peer", query(to, &r1) && r1.good == r0.good && r1.bad == r0.bad, "");
            continue;
        }
        expect("  Ip6OutForwDatagrams grows by the count", ip6_stat_grows("Ip6OutForwDatagrams", fwd, c.count), c.count);
        bool arrived = query_until(to, &r1, [&](const tally &t) { return t.good + t.bad - r0.good - r0.bad >= (uint32_t)c.count; });
        check("  all reach the other peer", arrived, r1.fault);
        expect("  one hop fewer, all else intact", (long)(r1.good - r0.good), c.count);
        expect("  none damaged", (long)(r1.bad - r0.bad), 0);
        expect("  the largest whole", r1.largest, c.length);
        check("  the sender got no ICMPv6 error", query(c.from, &s1) && errors(s1) == errors(s0), "");
    }
}

// B's card at the IPv6 minimum MTU: what fits passes whole, anything
// longer is answered with "packet too big" and the MTU; a router never
// fragments.
void too_big6()
{
    constexpr int mtu = 1280;
    expect("IPv6: B's card MTU 1280", set_mtu(1, mtu), 0);
    const struct {
        int count, length;
        bool passes;
        const char *name;
    } cases[] = {
        { 2, mtu, true, "  datagrams of the MTU pass whole" },
        { 2, mtu + 1, false, "  one byte over: packet too big" },
        { 3, 1500, false, "  1500 bytes: packet too big" },
    };
    for (const auto &c : cases) {
        tally a0, b0, a1, b1;
        check(c.name, query(0, &a0) && query(1, &b0), "a peer does not answer");
        long fwd = ip6_stat("Ip6OutForwDatagrams"), big = ip6_stat("Ip6InTooBigErrors"),
             fails = ip6_stat("Ip6FragFails");
        send6_through(net6(1, 2), c.count, c.length, 64);
        if (c.passes) {
            expect("    Ip6OutForwDatagrams grows by the count", ip6_stat_grows("Ip6OutForwDatagrams", fwd, c.count), c.count);
            bool arrived = query_until(1, &b1, [&](const tally &t) { return t.good + t.bad - b0.good - b0.bad >= (uint32_t)c.count; });
            check("    all reach B", arrived && b1.good - b0.good == (uint32_t)c.count, b1.fault);
            expect("    whole", b1.largest, c.length);
            check("    A got no ICMPv6 error", query(0, &a1) && errors(a1) == errors(a0), "");
            continue;
        }
        expect("    Ip6InTooBigErrors grows by the count", ip6_stat_grows("Ip6InTooBigErrors", big, c.count), c.count);
        expect("    and Ip6FragFails", ip6_stat("Ip6FragFails") - fails, c.count);
        bool answered = query_until(0, &a1, [&](const tally &t) { return t.frag_needed - a0.frag_needed >= c.count; });
        check("    A gets packet too big for each", answered, a1.fault);
        expect("    carrying the MTU", a1.mtu, mtu);
        expect("    A found no bad quote", (long)(a1.bad - a0.bad), 0);
        expect("    Ip6OutForwDatagrams unchanged", ip6_stat("Ip6OutForwDatagrams") - fwd, 0);
        check("    none reached B", query(1, &b1) && b1.good == b0.good && b1.bad == b0.bad, "");
    }
    expect("IPv6: B's card MTU 1500 again", set_mtu(1, 1500), 0);
}

// Link-local addresses stay on their link: datagrams to B's link-local
// address never reach B (the marker after them is the first to), and
// those from A's link-local address are answered "beyond scope".
void link_local6()
{
    tally a0, b0, a1, b1;
    check("IPv6: to B's link-local address", query(0, &a0) && query(1, &b0), "a peer does not answer");
    send6_through(link_local(peer_mac[1]), 3, 100, 64);
    uint16_t marker = send6_through(net6(1, 2), 1, 100, 64);
    bool arrived = query_until(1, &b1, [&](const tally &t) { return t.latest == marker; });
    check("  the marker reaches B", arrived, b1.fault);
    expect("  and nothing before it", (long)(b1.good + b1.bad - b0.good - b0.bad), 1);

    check("IPv6: from A's link-local address", query(0, &a0) && query(1, &b0), "a peer does not answer");
    long fwd = ip6_stat("Ip6OutForwDatagrams"), addr = ip6_stat("Ip6InAddrErrors");
    send6_through(net6(1, 2), 2, 100, 64, fwd6_llsrc);
    expect("  Ip6InAddrErrors grows by the count", ip6_stat_grows("Ip6InAddrErrors", addr, 2), 2);
    bool answered = query_until(0, &a1, [&](const tally &t) { return t.other - a0.other >= 2; });
    check("  A is told, for each", answered, a1.fault);
    expect("  A found no bad quote", (long)(a1.bad - a0.bad), 0);
    expect("  Ip6OutForwDatagrams unchanged", ip6_stat("Ip6OutForwDatagrams") - fwd, 0);
    check("  none reached B", query(1, &b1) && b1.good == b0.good && b1.bad == b0.bad, "");
}

// Forwarding off: nothing crosses either way, counted as misaddressed and
// not answered; on again, datagrams pass.
void switched_off6()
{
    expect("IPv6: forwarding off", forward6_setting("0"), 1);
    for (int from = 0; from < 2; from++) {
        int to = 1 - from;
        tally s0, r0, s1, r1;
        check(from ? "  from B to A" : "  from A to B", query(from, &s0) && query(to, &r0), "a peer does not answer");
        long fwd = ip6_stat("Ip6OutForwDatagrams"), addr = ip6_stat("Ip6InAddrErrors");
        send6_through(net6(to, 2), 3, 100, 64, 0, from);
        expect("    Ip6InAddrErrors grows by the count", ip6_stat_grows("Ip6InAddrErrors", addr, 3), 3);
        expect("    Ip6OutForwDatagrams unchanged", ip6_stat("Ip6OutForwDatagrams") - fwd, 0);
        check("    none arrive", query(to, &r1) && r1.good == r0.good && r1.bad == r0.bad, "");
        check("    the sender got no ICMPv6 error", query(from, &s1) && errors(s1) == errors(s0), "");
    }
    expect("IPv6: forwarding on again", forward6_setting("1"), 1);
    expect("  all/forwarding reads 1", read_number(conf6_path("all", "forwarding")), 1);
}

} // namespace

int main(int, char **, char **)
{
    expect("proc", t_mount_fs("/proc", "proc"), 0);
    if (!set_up_cards()) {
        check("two NE2000 cards", false, "no interface with one of their addresses");
        return 1;
    }
    // Every error the cases ask for is sent, none held back by the rate limit.
    expect("no ICMP rate limit", p_write_text(conf_path(nullptr, "icmp_ratelimit"), "0"), 1);
    steering st;
    bool steered = steer(&st);
    switched_on();
    forwarded();
    expired();
    smaller_mtu();
    learned_mtu();
    link_broadcast();
    source_routed();
    tapped();
    router_alert();
    redirected();
    switched_off();
    forwarded();
    set_up_ipv6();
    expect("IPv6: forwarding on", forward6_setting("1"), 1);
    forwarded6();
    too_big6();
    link_local6();
    switched_off6();
    forwarded6();
    for (int c = 0; steered && c < 2; c++)
        check("the card's interrupts taken by its CPU", irq_count(st.irq[c], st.cpu[c]) > st.before[c], "");
    for (int c = 0; c < 2; c++)
        p_close((int)cards[c].ctl);
    return all_ok ? 0 : 1;
}
