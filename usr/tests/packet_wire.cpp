// Packet sockets on the NE2000 card wired to the host frame peer
// (tools/netpeer.py): frames the peer sends on request arrive byte-exact
// in SOCK_RAW and SOCK_DGRAM sockets and in a TPACKET_V2 ring, with the
// peer's address and the packet type; a multicast group reaches the socket
// only while a membership holds it, and a foreign host's frames only in
// promiscuous mode; frames sent through packet sockets and a transmit ring
// reach the peer, which checks every byte and reports its tally; a suspend
// to RAM while frames flow both ways, after which the card sends and
// receives again with no stalled queue. Runs in the boots with the card
// (suite uprog_nic).
#include <tovra_user_check.h>
#include <tovra_user_packet.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/mman.h>
#include <uapi/tovra/ioctls.h>
#include <uapi/tovra/signal.h>
#include <uapi/tovra/pkt_sched.h>
#include <uapi/tovra/rtnetlink.h>
#include <uapi/tovra/rtnetlink_tc.h>
#include <uapi/tovra/gen_stats.h>

namespace {

// The peer's protocol (tools/netpeer.py).
constexpr uint16_t ctrl_type = 0x88b5, data_type = 0x88b6;
constexpr unsigned char peer_mac[6] = { 0x02, 0, 0, 0, 0, 0x01 };
constexpr unsigned char guest_mac[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };
constexpr unsigned char mcast_mac[6] = { 0x01, 0x00, 0x5e, 0x7f, 0x00, 0x09 };
constexpr unsigned char foreign_mac[6] = { 0x02, 0, 0, 0, 0, 0x99 };
constexpr unsigned char bcast_mac[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
enum kind { unicast, broadcast, multicast, foreign };
const unsigned char *const kind_dst[] = { guest_mac, bcast_mac, mcast_mac, foreign_mac };
const unsigned char kind_pkttype[] = { PACKET_HOST, PACKET_BROADCAST, PACKET_MULTICAST,
                                       PACKET_OTHERHOST };
constexpr int header_len = 14 + 6;
constexpr int wait_ms = 30000;  // against hangs only

int card;       // the card's interface index
long ctl;       // requests out, the peer's answers in
uint16_t next_tag = 0x4001;

bool memeq(const void *a, const void *b, size_t n) { return u_memcmp(a, b, n) == 0; }
unsigned char pattern(uint32_t seq, int i)
{
    return (unsigned char)(seq * 7 + (uint32_t)i * 13 + ((uint32_t)i >> 8));
}
void put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
void put32(unsigned char *p, uint32_t v)
{
    put16(p, (uint16_t)(v >> 16));
    put16(p + 2, (uint16_t)v);
}
uint32_t get32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// What went wrong first, for the report.
char fault[96];
void set_fault(const char *what, long a, long b)
{
    char *p = fault;
    for (const char *c = what; *c && p < fault + 60; c++)
        *p++ = *c;
    *p++ = ' ';
    p = u_put_decimal(p, a);
    *p++ = '/';
    p = u_put_decimal(p, b);
    *p = 0;
}

bool find_card()
{
    long fd = p_socket(SOCK_DGRAM, 0);
    for (int i = 1; i < 64 && !card; i++) {
        struct ifreq ifr = {};
        ifr.ifr_ifru.ifru_ivalue = i;
        if (p_ioctl((int)fd, SIOCGIFNAME, (long)&ifr) < 0 ||
            p_ioctl((int)fd, SIOCGIFHWADDR, (long)&ifr) < 0)
            continue;
        if (!memeq(ifr.ifr_ifru.ifru_hwaddr.sa_data, guest_mac, 6))
            continue;
        card = i;
        // No IPv6 on the card: its address detection and router
        // solicitations would reach the peer among the frames it counts.
        char path[64];
        char *p = path;
        for (const char *c = "/proc/sys/net/ipv6/conf/"; *c; c++)
            *p++ = *c;
        for (const char *c = ifr.ifr_name; *c && p < path + 40; c++)
            *p++ = *c;
        for (const char *c = "/disable_ipv6"; *c; c++)
            *p++ = *c;
        *p = 0;
        expect("card without IPv6", p_write_text(path, "1"), 1);
        p_ioctl((int)fd, SIOCGIFFLAGS, (long)&ifr);
        ifr.ifr_ifru.ifru_flags |= IFF_UP;
        expect("card up", p_ioctl((int)fd, SIOCSIFFLAGS, (long)&ifr), 0);
    }
    p_close((int)fd);
    return card != 0;
}

long control(char cmd, uint16_t tag, int k = 0, int count = 0, int length = 0, int tenths = 0)
{
    unsigned char f[60] = {};
    __builtin_memcpy(f, peer_mac, 6);
    __builtin_memcpy(f + 6, guest_mac, 6);
    put16(f + 12, ctrl_type);
    __builtin_memcpy(f + 14, "TVNP", 4);
    f[18] = (unsigned char)cmd;
    put16(f + 19, tag);
    f[21] = (unsigned char)k;
    f[22] = (unsigned char)tenths;
    put16(f + 23, (uint16_t)count);
    put16(f + 25, (uint16_t)length);
    return p_sendto((int)ctl, f, sizeof(f), nullptr);
}

uint16_t request(kind k, int count, int length)
{
    uint16_t tag = next_tag++;
    if (control('S', tag, k, count, length) != 60)
        check("request sent", false, "");
    return tag;
}

// The peer's tally of the data frames it checked, and of the frames its
// host dropped before it read them (its socket's buffer full).
// The card's receive buffer overflows while the peer answers a flood's
// batches, and an answer can be lost with them: a query without an answer
// goes again under a new tag, and the answer to any of them counts (nothing
// is sent in between, so each tallies the same frames).
bool query(uint32_t *good, uint32_t *bad, uint32_t *dropped = nullptr)
{
    constexpr int again_ms = 2000;
    const uint16_t first = next_tag;
    unsigned char f[256];
    for (int waited = 0; waited < wait_ms; waited += again_ms) {
        uint16_t tag = next_tag++;
        if (control('Q', tag) != 60)
            return false;
        while (p_readable(ctl, again_ms)) {
            long n = sc(SYS_RECV, ctl, (long)f, sizeof(f), 0);
            uint16_t got = (uint16_t)(f[19] << 8 | f[20]);
            if (n >= 33 && memeq(f + 14, "TVNPA", 5) && (uint16_t)(got - first) <= (uint16_t)(tag - first)) {
                *good = get32(f + 21);
                *bad = get32(f + 25);
                if (dropped)
                    *dropped = get32(f + 29);
                return true;
            }
        }
    }
    return false;
}

// A data frame: seq and length after the Ethernet header, then the pattern.
int data_frame(unsigned char *f, const unsigned char *dst, const unsigned char *src, uint32_t seq,
               int length)
{
    __builtin_memcpy(f, dst, 6);
    __builtin_memcpy(f + 6, src, 6);
    put16(f + 12, data_type);
    put32(f + 14, seq);
    put16(f + 18, (uint16_t)length);
    for (int i = header_len; i < length; i++)
        f[i] = pattern(seq, i);
    return length;
}

// Frame nth of request tag as the peer sends it: length bytes (at least 60:
// the card pads with zeros).
int expected_frame(unsigned char *f, kind k, uint16_t tag, int nth, int length)
{
    int len = length < 60 ? 60 : length;
    for (int i = length; i < len; i++)
        f[i] = 0;
    data_frame(f, kind_dst[k], peer_mac, (uint32_t)tag << 16 | (uint32_t)nth, length);
    return len;
}

// Receives the next frame on a raw socket and, if drx, its payload on the
// datagram socket: byte-exact, with the peer's address and the packet type.
bool receive_expected(long rx, long drx, kind k, uint16_t tag, int nth, int length)
{
    static unsigned char want[2048], got[2048];
    int len = expected_frame(want, k, tag, nth, length);
    struct sockaddr_ll from = {};
    if (!p_readable(rx, wait_ms)) {
        set_fault("nothing received, frame", nth, length);
        return false;
    }
    long n = p_recvfrom((int)rx, got, sizeof(got), 0, &from);
    if (n != len || !memeq(got, want, (size_t)len)) {
        int i = 0;
        while (n == len && i < len && got[i] == want[i])
            i++;
        set_fault(n != len ? "length got/want" : "byte at/of", n != len ? n : i, len);
        return false;
    }
    if (from.sll_ifindex != card || from.sll_protocol != be16(data_type) ||
        from.sll_hatype != ARPHRD_ETHER || from.sll_halen != 6 || !memeq(from.sll_addr, peer_mac, 6) ||
        from.sll_pkttype != kind_pkttype[k]) {
        set_fault("address: ifindex/type", from.sll_ifindex, from.sll_pkttype);
        return false;
    }
    if (drx < 0)
        return true;
    if (!p_readable(drx, wait_ms) || p_recvfrom((int)drx, got, sizeof(got), 0, &from) != len - 14 ||
        !memeq(got, want + 14, (size_t)(len - 14))) {
        set_fault("datagram payload of frame", nth, length);
        return false;
    }
    return true;
}

// ---- Capture ----

void capture()
{
    long rx = p_socket(SOCK_RAW, data_type), drx = p_socket(SOCK_DGRAM, data_type);
    expect("bind raw socket to the card", p_bind(rx, card, data_type), 0);
    expect("bind datagram socket to the card", p_bind(drx, card, data_type), 0);
    const struct {
        kind k;
        int count, length;
        const char *name;
    } batches[] = {
        { unicast, 4, 60, "4 frames of 60 bytes" },
        { unicast, 3, 61, "3 frames of 61 bytes" },
        { unicast, 2, 1000, "2 frames of 1000 bytes" },
        { unicast, 2, 1514, "2 frames of 1514 bytes" },
        { unicast, 2, 1518, "2 frames of 1518 bytes" },
        { unicast, 5, 30, "5 frames of 30 bytes, padded" },
        { broadcast, 3, 100, "3 broadcast frames" },
    };
    int total = 0;
    for (const auto &b : batches) {
        uint16_t tag = request(b.k, b.count, b.length);
        bool ok = true;
        for (int n = 0; ok && n < b.count; n++)
            ok = receive_expected(rx, drx, b.k, tag, n, b.length);
        check(b.name, ok, fault);
        total += b.count;
    }
    struct tpacket_stats st = {};
    int len = sizeof(st);
    p_getsockopt((int)rx, PACKET_STATISTICS, &st, &len);
    check("statistics: every frame, no drops", st.tp_packets == (unsigned)total && st.tp_drops == 0, "");
    check("nothing more", !p_readable(rx, 0) && !p_readable(drx, 0), "");
    p_close((int)rx);
    p_close((int)drx);
}

// How many frames of a batch of kind k arrive: a unicast marker follows the
// batch, and the wire keeps order, so once the marker is in, the batch was
// either received or never will be.
int arrivals(long rx, kind k)
{
    uint16_t tag = request(k, 3, 64);
    uint16_t marker = request(unicast, 1, 64);
    static unsigned char f[2048];
    int seen = 0;
    struct sockaddr_ll from;
    while (p_readable(rx, wait_ms)) {
        long n = p_recvfrom((int)rx, f, sizeof(f), 0, &from);
        if (n < header_len)
            continue;
        uint32_t seq = get32(f + 14);
        if (seq >> 16 == marker)
            return seen;
        if (seq >> 16 == tag && from.sll_pkttype == kind_pkttype[k] && memeq(f, kind_dst[k], 6))
            seen++;
    }
    return -1;
}

long membership(long fd, int name, int type, const unsigned char *addr)
{
    struct packet_mreq m = {};
    m.mr_ifindex = card;
    m.mr_type = (unsigned short)type;
    m.mr_alen = addr ? 6 : 0;
    if (addr)
        __builtin_memcpy(m.mr_address, addr, 6);
    return p_setsockopt((int)fd, name, &m, sizeof(m));
}

void filters()
{
    long rx = p_socket(SOCK_RAW, data_type);
    p_bind(rx, card, data_type);
    const struct {
        kind k;
        int type;
        const unsigned char *addr;
        const char *name;
    } cases[] = {
        { multicast, PACKET_MR_MULTICAST, mcast_mac, "multicast group" },
        { foreign, PACKET_MR_PROMISC, nullptr, "another host's frames" },
    };
    for (const auto &c : cases) {
        check(c.name, arrivals(rx, c.k) == 0, "arrive before the membership");
        expect("  join", membership(rx, PACKET_ADD_MEMBERSHIP, c.type, c.addr), 0);
        expect("  all 3 arrive with the membership", arrivals(rx, c.k), 3);
        expect("  leave", membership(rx, PACKET_DROP_MEMBERSHIP, c.type, c.addr), 0);
        expect("  none after leaving", arrivals(rx, c.k), 0);
    }
    p_close((int)rx);
}

// A TPACKET_V2 ring: frames land in order with their headers; frames handed
// back are used again after the ring wraps.
void rx_ring()
{
    long fd = p_socket(SOCK_RAW, data_type);
    expect("ring version 2", p_setint((int)fd, PACKET_VERSION, TPACKET_V2), 0);
    struct tpacket_req req = { 4096, 2, 2048, 4 };
    expect("receive ring", p_setsockopt((int)fd, PACKET_RX_RING, &req, sizeof(req)), 0);
    long m = u_mmap2(0, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    if ((unsigned long)m >= (unsigned long)-4096) {
        check("ring mapped", false, "");
        p_close((int)fd);
        return;
    }
    unsigned char *ring = (unsigned char *)m;
    expect("bind the ring's socket", p_bind(fd, card, data_type), 0);
    static unsigned char want[2048];
    // Two rounds of 3 frames through 4 slots: the second round wraps into
    // slots the first handed back.
    int slot = 0;
    for (int round = 0; round < 2; round++) {
        uint16_t tag = request(unicast, 3, 200 + round);
        bool ok = true;
        for (int n = 0; ok && n < 3; n++, slot = (slot + 1) % 4) {
            auto *h = (volatile struct tpacket2_hdr *)(ring + slot * 2048);
            struct pollfd p = { (int)fd, POLLIN, 0 };
            for (int tries = 0; !(h->tp_status & TP_STATUS_USER) && tries < 100; tries++)
                p_poll(&p, 1, wait_ms / 100);
            int len = expected_frame(want, unicast, tag, n, 200 + round);
            auto *sll = (struct sockaddr_ll *)(ring + slot * 2048 +
                                               TPACKET_ALIGN(sizeof(struct tpacket2_hdr)));
            ok = (h->tp_status & TP_STATUS_USER) && (int)h->tp_len == len && (int)h->tp_snaplen == len &&
                 memeq(ring + slot * 2048 + h->tp_mac, want, (size_t)len) && sll->sll_ifindex == card &&
                 sll->sll_pkttype == PACKET_HOST && memeq(sll->sll_addr, peer_mac, 6);
            if (!ok)
                set_fault("slot/status", slot, (long)h->tp_status);
            h->tp_status = TP_STATUS_KERNEL;
        }
        check(round ? "ring wraps into slots handed back" : "ring captures in order", ok, fault);
    }
    u_munmap(ring, 2 * 4096);
    p_close((int)fd);
}

// ---- Send ----

void send()
{
    uint32_t good0 = 0, bad0 = 0, good = 0, bad = 0;
    check("peer tally", query(&good0, &bad0), "no answer");
    long tx = p_socket(SOCK_RAW, data_type), dtx = p_socket(SOCK_DGRAM, data_type);
    p_bind(tx, card, data_type);
    static unsigned char f[1514];
    int sent = 0;
    const int raw_lengths[] = { 30, 60, 61, 1000, 1514 };
    for (int len : raw_lengths) {
        data_frame(f, peer_mac, guest_mac, 0x70000000u | (uint32_t)sent, len);
        expect("raw send", p_sendto((int)tx, f, (size_t)len, nullptr), len);
        sent++;
    }
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = be16(data_type);
    to.sll_ifindex = card;
    to.sll_halen = 6;
    __builtin_memcpy(to.sll_addr, peer_mac, 6);
    const int dgram_lengths[] = { 100, 1514 };
    for (int len : dgram_lengths) {
        data_frame(f, peer_mac, guest_mac, 0x70000000u | (uint32_t)sent, len);
        expect("datagram send", p_sendto((int)dtx, f + 14, (size_t)(len - 14), &to), len - 14);
        sent++;
    }
    expect("one byte over the MTU", p_sendto((int)tx, f, 1515, nullptr), -EMSGSIZE);

    // A transmit ring of 4 frames: 3 filled and sent with one call.
    long rfd = p_socket(SOCK_RAW, data_type);
    p_setint((int)rfd, PACKET_VERSION, TPACKET_V2);
    struct tpacket_req req = { 4096, 2, 2048, 4 };
    expect("transmit ring", p_setsockopt((int)rfd, PACKET_TX_RING, &req, sizeof(req)), 0);
    expect("bind the transmit ring's socket", p_bind(rfd, card, data_type), 0);
    long m = u_mmap2(0, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)rfd, 0);
    if ((unsigned long)m < (unsigned long)-4096) {
        unsigned char *ring = (unsigned char *)m;
        const int ring_lengths[] = { 60, 700, 1514 };
        constexpr int data_off = TPACKET2_HDRLEN - sizeof(struct sockaddr_ll);
        for (int i = 0; i < 3; i++) {
            auto *h = (volatile struct tpacket2_hdr *)(ring + i * 2048);
            data_frame(ring + i * 2048 + data_off, peer_mac, guest_mac, 0x70000000u | (uint32_t)sent,
                       ring_lengths[i]);
            h->tp_len = (unsigned)ring_lengths[i];
            h->tp_status = TP_STATUS_SEND_REQUEST;
            sent++;
        }
        expect("ring send", sc(SYS_SEND, rfd, 0, 0, 0), 60 + 700 + 1514);
        bool back = true;
        for (int i = 0; i < 3; i++)
            back &= ((volatile struct tpacket2_hdr *)(ring + i * 2048))->tp_status == TP_STATUS_AVAILABLE;
        check("ring frames handed back", back, "");
        u_munmap(ring, 2 * 4096);
    } else {
        check("transmit ring mapped", false, "");
    }
    p_close((int)rfd);

    check("peer tally after", query(&good, &bad), "no answer");
    expect("peer checked every frame", (long)(good - good0), sent);
    expect("peer found no bad byte", (long)(bad - bad0), 0);
    p_close((int)tx);
    p_close((int)dtx);
}

// ---- Sleep ----

// Sends short frames to the peer, asking it for a batch now and then,
// until killed: traffic both ways across the sleep. Their type is one the
// peer passes over at once: frames it checks byte by byte would come
// faster than it reads them.
int flood(void *)
{
    constexpr uint16_t other_type = 0x88b7;
    long tx = p_socket(SOCK_RAW, other_type);
    p_bind(tx, card, other_type);
    // Its requests from a socket of its own, queued with its frames.
    ctl = p_socket(SOCK_RAW, ctrl_type);
    p_bind(ctl, card, ctrl_type);
    // A send buffer that keeps the device's queue long: what it holds when
    // the processes freeze still drains into the card while devices
    // suspend. Its 2 MiB (twice what is asked for) hold fewer frames than
    // the queue takes, so that the checks' own frames are never dropped.
    int big = 1 << 20;
    sc(SYS_SETSOCKOPT, tx, SOL_SOCKET, SO_SNDBUFFORCE, (long)&big, sizeof(big));
    unsigned char f[60] = {};
    __builtin_memcpy(f, peer_mac, 6);
    __builtin_memcpy(f + 6, guest_mac, 6);
    put16(f + 12, other_type);
    uint16_t tag = 0x2001;  // apart from the tags the checks wait for
    for (uint32_t seq = 0;; seq++) {
        put32(f + 14, seq);
        p_sendto((int)tx, f, sizeof(f), nullptr);
        if (seq % 16 == 0)
            control('S', tag++, unicast, 4, 400);
    }
}

char logbuf[65536];

// Counters for the log go in a block of data: each line of a program's
// output is otherwise a result.
void data_begin(const char *what)
{
    u_puts(what);
    u_puts(": DATA BEGIN\n");
}
void data_end(const char *what)
{
    u_puts(what);
    u_puts(": DATA END\n");
}

// What the kernel saw of the card: its counters and interrupts, twice a
// second apart, for a run whose peer went silent.
void show_card_state()
{
    static char text[8192];
    data_begin("card state");
    for (int round = 0; round < 2; round++) {
        if (round)
            p_sleep_ms(1000);
        static const char *const paths[] = { "/proc/net/dev", "/proc/interrupts", "/proc/softirqs" };
        for (const char *path : paths) {
            long n = p_read_text(path, text, sizeof(text) - 1);
            if (n <= 0)
                continue;
            text[n] = 0;
            u_puts(path);
            u_puts(":\n");
            u_puts(text);
        }
    }
    data_end("card state");
}

// The nested attribute of type `type` inside a, or null.
const struct nlattr *nested(const struct nlattr *a, uint16_t type)
{
    if (!a)
        return nullptr;
    const unsigned char *p = (const unsigned char *)a + NLA_HDRLEN;
    for (int rem = a->nla_len - NLA_HDRLEN; rem >= NLA_HDRLEN;) {
        auto *n = (const struct nlattr *)p;
        if (n->nla_len < NLA_HDRLEN || n->nla_len > rem)
            return nullptr;
        if ((n->nla_type & NLA_TYPE_MASK) == type)
            return n;
        rem -= NLA_ALIGN(n->nla_len);
        p += NLA_ALIGN(n->nla_len);
    }
    return nullptr;
}

// Where frames could have gone, for a run that lost some: the card's
// counters (/proc/net/dev: its errors, drops, overruns both ways) and each
// of its device queue's qdiscs (sent, dropped, requeued, still held).
void show_link_counters()
{
    static char text[8192];
    long n = p_read_text("/proc/net/dev", text, sizeof(text) - 1);
    if (n > 0) {
        text[n] = 0;
        u_puts("/proc/net/dev:\n");
        u_puts(text);
    }
    long fd = nl_socket(SOCK_RAW, NETLINK_ROUTE);
    msgbuf m;
    int off = put_hdr(m, RTM_GETQDISC, NLM_F_REQUEST | NLM_F_DUMP, 1);
    struct tcmsg t = {};
    put_bytes(m, off, &t, sizeof(t));
    if (fd < 0 || nl_sendto((int)fd, m.b, (size_t)m.len, 0) != m.len) {
        u_puts("qdiscs: no dump\n");
        p_close((int)fd);
        return;
    }
    alignas(4) static unsigned char buf[16384];
    for (bool done = false; !done;) {
        long got = nl_recv((int)fd, buf, sizeof(buf), 0);
        if (got < NLMSG_HDRLEN)
            break;
        for (long o = 0; o + NLMSG_HDRLEN <= got;) {
            auto *h = (const struct nlmsghdr *)(buf + o);
            if (h->nlmsg_len < NLMSG_HDRLEN || h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            auto *q = (const struct tcmsg *)NLMSG_DATA(h);
            const struct nlattr *kind = find_attr(h, sizeof(*q), TCA_KIND);
            const struct nlattr *st = find_attr(h, sizeof(*q), TCA_STATS);
            const struct nlattr *qs = nested(find_attr(h, sizeof(*q), TCA_STATS2), TCA_STATS_QUEUE);
            if (q->tcm_ifindex == card && st && st->nla_len >= NLA_HDRLEN + sizeof(struct tc_stats)) {
                struct tc_stats ts;
                __builtin_memcpy(&ts, (const unsigned char *)st + NLA_HDRLEN, sizeof(ts));
                u_puts("qdisc ");
                u_puts(kind ? (const char *)kind + NLA_HDRLEN : "?");
                u_puts(" ");
                u_puthex(q->tcm_handle);
                u_puts(": sent ");
                u_putnum(ts.packets);
                u_puts(", dropped ");
                u_putnum(ts.drops);
                u_puts(", over limits ");
                u_putnum(ts.overlimits);
                if (qs && qs->nla_len >= NLA_HDRLEN + sizeof(struct gnet_stats_queue)) {
                    struct gnet_stats_queue gq;
                    __builtin_memcpy(&gq, (const unsigned char *)qs + NLA_HDRLEN, sizeof(gq));
                    u_puts(", requeued ");
                    u_putnum(gq.requeues);
                }
                u_puts(", holds ");
                u_putnum(ts.qlen);
                u_puts("\n");
            }
            o += NLMSG_ALIGN(h->nlmsg_len);
        }
    }
    p_close((int)fd);
}

// Whether the kernel's log since its last clear (syslog's action 5) has
// text.
bool logged(const char *text)
{
    long n = u_sys(__NR_syslog, 3, (long)logbuf, sizeof(logbuf) - 1);
    if (n < 0)
        return true;
    logbuf[n] = 0;
    size_t tl = u_strlen(text);
    for (const char *p = logbuf; *p; p++)
        if (!u_memcmp(p, text, tl))
            return true;
    return false;
}

// The numbers of the frames sent after the wake-ups, growing over all
// sleeps as over the frames before them: the peer tells frames that came
// after a later one.
uint32_t sleep_seq = 0x72000000u;

// A suspend to RAM (woken by the runner through the monitor) while a child
// floods the card and the peer answers with batches. Unless the driver
// stops the queue and the card before and sets the card up again after,
// frames still queued go to a card whose decoding is off in sleep: the
// transmitter reads as busy, the queue stalls, or nothing is received any
// more. Traffic goes on for several watchdog periods after the wake-up.
// Whether frames are still queued when the card suspends depends on the
// machine's pace: three sleeps, each checked; false when one failed.
bool sleep_under_traffic()
{
    uint32_t good0 = 0, bad0 = 0, good1 = 0, bad1 = 0, good2 = 0, bad2 = 0;
    uint32_t dropped1 = 0, dropped2 = 0;
    // The flood's frames fill the device's queue, more of them than a
    // starved card sends in the checks' time: the checks' own frames go in
    // the queue's first band, ahead of the flood, and in order among
    // themselves (the request due in the sleep must reach the peer before).
    int prio = TC_PRIO_INTERACTIVE;
    sc(SYS_SETSOCKOPT, ctl, SOL_SOCKET, SO_PRIORITY, (long)&prio, sizeof(prio));
    check("peer tally before the sleep", query(&good0, &bad0), "no answer");
    long pid = u_fork_child(flood, nullptr);
    p_sleep_ms(300);
    expect("kernel log cleared", u_sys(__NR_syslog, 5, 0, 0), 0);
    // The request is for the runner, not a result.
    u_puts("wake-up: DATA BEGIN\nKTEST MONITOR-WHEN-SUSPENDED 1 system_wakeup\n"
           "wake-up: DATA END\n");
    // The whole line out before the kernel's own lines.
    u_sys(__NR_ioctl, 1, TCSBRK, 1);
    // Frames that reach the machine while it sleeps (a real card loses
    // them, the emulator holds them): due 0.6 s from now, inside the second
    // the runner lets the guest sleep unless going to sleep takes longer.
    control('S', next_tag++, unicast, 4, 400, 6);
    expect("suspend to RAM under traffic", p_write_text("/sys/power/state", "mem\n"), 4);
    p_sleep_ms(1000);
    p_kill(pid, SIGKILL);
    u_reap(pid);

    // The first answer after the wake-up comes behind every frame the
    // killed flood left in the device's queue (a query in their band): the
    // queue drained, the peer has read them all and sent its batches for
    // the flood's requests, and from then on only the checks' frames go
    // either way. A loaded host drops datagrams where such a flood meets
    // them: in the peer's socket, and in QEMU's, which holds what the card's
    // small receive ring cannot take. The second answer counts exactly the
    // frames sent in between.
    int flood_prio = 0;
    sc(SYS_SETSOCKOPT, ctl, SOL_SOCKET, SO_PRIORITY, (long)&flood_prio, sizeof(flood_prio));
    bool answered = query(&good1, &bad1, &dropped1);
    sc(SYS_SETSOCKOPT, ctl, SOL_SOCKET, SO_PRIORITY, (long)&prio, sizeof(prio));
    check("peer answers after the wake-up, behind the flood's frames", answered, "no answer");
    if (!answered)
        show_card_state();
    long tx = p_socket(SOCK_RAW, data_type);
    p_bind(tx, card, data_type);
    // In the queries' band: none overtakes them.
    sc(SYS_SETSOCKOPT, tx, SOL_SOCKET, SO_PRIORITY, (long)&prio, sizeof(prio));
    static unsigned char f[1514];
    const int after = 16;
    // The device's queue may still refuse a frame (-ENOBUFS) while the
    // card is slow to take the ones before: sent again once it took some.
    long refused = 0, failed = 0;
    for (int i = 0; i < after; i++) {
        data_frame(f, peer_mac, guest_mac, sleep_seq++, 1000);
        long r;
        for (int tries = 0; (r = p_sendto((int)tx, f, 1000, nullptr)) == -ENOBUFS && tries < 10000;
             tries++) {
            refused++;
            p_sleep_ms(1);
        }
        failed += r != 1000;
    }
    p_close((int)tx);
    expect("each frame after the wake-up taken by the card's queue", failed, 0);
    if (refused) {
        data_begin("refused");
        u_puts("frames refused by the full queue and sent again: ");
        u_putnum(refused);
        u_puts("\n");
        data_end("refused");
    }
    check("peer tally after the wake-up", query(&good2, &bad2, &dropped2), "no answer");
    expect("every frame sent after the wake-up reached the peer", (long)(good2 - good1), after);
    if ((long)(good2 - good1) != after) {
        data_begin("lost frames");
        u_puts("frames the peer's host dropped meanwhile (its socket full): ");
        u_putnum((long)(dropped2 - dropped1));
        u_puts("\n");
        show_link_counters();
        data_end("lost frames");
    }
    expect("peer found no bad byte across the sleep", (long)(bad2 - bad0), 0);

    // A batch from the peer arrives byte-exact.
    long rx = p_socket(SOCK_RAW, data_type);
    p_bind(rx, card, data_type);
    const int count = 4, length = 500;
    uint16_t tag = request(unicast, count, length);
    static unsigned char want[2048], got[2048];
    int n = 0;
    bool exact = true;
    while (n < count && exact && p_readable(rx, wait_ms)) {
        long len = p_recvfrom((int)rx, got, sizeof(got), 0, nullptr);
        if (len < header_len || get32(got + 14) >> 16 != tag)
            continue;
        int wl = expected_frame(want, unicast, tag, n, length);
        exact = len == wl && memeq(got, want, (size_t)wl);
        n++;
    }
    check("a batch from the peer arrives after the wake-up", exact && n == count, "");
    if (!exact || n != count) {
        struct tpacket_stats st = {};
        int stlen = sizeof(st);
        p_getsockopt((int)rx, PACKET_STATISTICS, &st, &stlen);
        data_begin("lost batch");
        u_puts("frames of the batch in order: ");
        u_putnum(n - !exact);
        u_puts("; the socket's frames ");
        u_putnum(st.tp_packets);
        u_puts(", dropped ");
        u_putnum(st.tp_drops);
        u_puts("\n");
        show_link_counters();
        data_end("lost batch");
    }
    p_close((int)rx);
    check("the log is read", !logged("no text has this"), "");
    check("no transmitter found busy", !logged("transmitter busy"), "");
    check("no transmit time-out", !logged("NETDEV WATCHDOG"), "");
    prio = 0;
    sc(SYS_SETSOCKOPT, ctl, SOL_SOCKET, SO_PRIORITY, (long)&prio, sizeof(prio));
    return all_ok;
}

// Sets the card's device queue length; the one before, or the error.
int tx_queue_len(int len)
{
    struct ifreq ifr = {};
    long fd = p_socket(SOCK_DGRAM, 0);
    ifr.ifr_ifru.ifru_ivalue = card;
    p_ioctl((int)fd, SIOCGIFNAME, (long)&ifr);
    long err = p_ioctl((int)fd, SIOCGIFTXQLEN, (long)&ifr);
    int old = ifr.ifr_ifru.ifru_ivalue;
    ifr.ifr_ifru.ifru_ivalue = len;
    if (!err)
        err = p_ioctl((int)fd, SIOCSIFTXQLEN, (long)&ifr);
    p_close((int)fd);
    return err ? (int)err : old;
}

} // namespace

int main(int, char **, char **)
{
    if (!find_card()) {
        check("the NE2000 card", false, "no interface with its address");
        return 1;
    }
    ctl = p_socket(SOCK_RAW, ctrl_type);
    expect("bind the control socket", p_bind(ctl, card, ctrl_type), 0);
    capture();
    filters();
    rx_ring();
    send();
    // A long device queue, so that frames are still queued, and sent from
    // the card's completions, when the devices suspend. Back only after the
    // last sleep: a shorter queue than the frames it holds takes nothing,
    // and a flood's frames may still be queued while the next sleep's
    // checks run.
    int qlen = tx_queue_len(5000);
    check("a long device queue", qlen >= 0, "");
    for (int i = 0; i < 3 && sleep_under_traffic(); i++)
        ;
    tx_queue_len(qlen);
    p_close((int)ctl);
    return all_ok ? 0 : 1;
}
