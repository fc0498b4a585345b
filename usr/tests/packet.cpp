// Packet sockets over the loopback device: frames sent on SOCK_RAW and
// SOCK_DGRAM sockets captured byte for byte with their addresses, the
// statistics, option refusals, send sizes at the MTU, binding and names,
// memberships counted on the device, refusals without privilege, the
// receive rings V1-V3 each capturing frames in order, a V3 ring removed,
// set up again and closed with no retire timer left, bad ring geometry
// refused, virtio headers of bad offloads refused, and fanout groups
// spreading flows by hash, alternating, and by CPU. "packet send IFNAME
// COUNT LENGTH" sends frames for scripts, "packet flood IFNAME LENGTH
// [peer]" until the device goes away.
#include <tovra_user_check.h>
#include <tovra_user_packet.h>
#include <tovra_user_pipes.h>
#include <uapi/tovra/if_arp.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/mman.h>

namespace {

constexpr uint16_t test_proto = 0x88b5;     // local experimental Ethernet type

int lo_index;

bool memeq(const void *a, const void *b, size_t n) { return u_memcmp(a, b, n) == 0; }

void lo_up()
{
    struct ifreq ifr = {};
    expect("SIOCGIFINDEX lo", p_ifreq("lo", SIOCGIFINDEX, &ifr), 0);
    lo_index = ifr.ifr_ifru.ifru_ivalue;
    expect("SIOCGIFFLAGS lo", p_ifreq("lo", SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_ifru.ifru_flags |= IFF_UP;
    expect("SIOCSIFFLAGS lo up", p_ifreq("lo", SIOCSIFFLAGS, &ifr), 0);
}

long bind_lo(long fd, uint16_t proto) { return p_bind(fd, lo_index, proto); }

// An Ethernet frame to the loopback: zero addresses, the test type, then
// payload bytes tag, tag+1, ...
int make_frame(unsigned char *f, int payload, unsigned char tag, uint16_t type = test_proto)
{
    for (int i = 0; i < 12; i++)
        f[i] = 0;
    f[12] = (unsigned char)(type >> 8);
    f[13] = (unsigned char)type;
    for (int i = 0; i < payload; i++)
        f[14 + i] = (unsigned char)(tag + i);
    return 14 + payload;
}

// ---- Queue receive and send ----

void raw_and_dgram()
{
    check("SOCK_STREAM refused", p_socket(SOCK_STREAM, 0) == -ESOCKTNOSUPPORT, "");
    long tx = p_socket(SOCK_RAW, 0);
    long rx = p_socket(SOCK_RAW, test_proto);
    long drx = p_socket(SOCK_DGRAM, test_proto);
    check("sockets", tx >= 0 && rx >= 0 && drx >= 0, "");
    expect("bind raw rx to lo", bind_lo(rx, test_proto), 0);
    expect("bind dgram rx to lo", bind_lo(drx, test_proto), 0);
    expect("bind tx to lo", bind_lo(tx, test_proto), 0);

    unsigned char frame[256], got[512];
    int n = make_frame(frame, 100, 7);
    expect("raw send", p_sendto((int)tx, frame, (size_t)n, nullptr), n);
    struct sockaddr_ll from = {};
    check("raw readable", p_readable(rx, 5000), "");
    long r = p_recvfrom((int)rx, got, sizeof(got), 0, &from);
    check("raw capture byte-exact", r == n && memeq(got, frame, (size_t)n), "");
    check("raw source address", from.sll_family == AF_PACKET && from.sll_ifindex == lo_index &&
                                    from.sll_protocol == be16(test_proto) && from.sll_halen == 6,
          "");
    // The datagram socket gets the payload without the link-layer header.
    check("dgram readable", p_readable(drx, 5000), "");
    r = p_recvfrom((int)drx, got, sizeof(got), 0, &from);
    check("dgram capture is the payload", r == n - 14 && memeq(got, frame + 14, (size_t)(n - 14)),
          "");

    // A datagram send builds the header from the address.
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = be16(test_proto);
    to.sll_ifindex = lo_index;
    to.sll_halen = 6;
    for (int i = 0; i < 6; i++)
        to.sll_addr[i] = (unsigned char)(0x10 + i);
    expect("dgram send", p_sendto((int)drx, frame + 14, 50, &to), 50);
    r = p_recvfrom((int)rx, got, sizeof(got), 0, &from);
    check("dgram send framed", r == 64 && memeq(got, to.sll_addr, 6) && got[12] == 0x88 &&
                                   got[13] == 0xb5 && memeq(got + 14, frame + 14, 50),
          "");
    r = p_recvfrom((int)drx, got, sizeof(got), 0, &from);
    expect("dgram sees its own send once", r, 50);

    // Statistics count and clear.
    struct tpacket_stats st = {};
    int len = sizeof(st);
    expect("statistics", p_getsockopt((int)rx, PACKET_STATISTICS, &st, &len), 0);
    check("statistics counted", len == 8 && st.tp_packets == 2 && st.tp_drops == 0, "");
    len = sizeof(st);
    p_getsockopt((int)rx, PACKET_STATISTICS, &st, &len);
    check("statistics cleared", st.tp_packets == 0, "");

    // Option refusals.
    expect("vnet header on dgram", p_setint((int)drx, PACKET_VNET_HDR, 1), -EINVAL);
    expect("version 3 is the last", p_setint((int)rx, PACKET_VERSION, 3), -EINVAL);
    expect("unknown option", p_setint((int)rx, 99, 1), -ENOPROTOOPT);
    int hdrlen = TPACKET_V2;
    len = sizeof(hdrlen);
    p_getsockopt((int)rx, PACKET_HDRLEN, &hdrlen, &len);
    expect("V2 header length", hdrlen, 32);
    p_close((int)tx);
    p_close((int)rx);
    p_close((int)drx);
}

// ---- Sizes, binding, memberships, privilege ----

long lo_ioctl(unsigned cmd, struct ifreq *ifr) { return p_ifreq("lo", cmd, ifr); }

long lo_mtu()
{
    struct ifreq ifr = {};
    long r = lo_ioctl(SIOCGIFMTU, &ifr);
    return r < 0 ? r : ifr.ifr_ifru.ifru_ivalue;
}

long set_lo_mtu(int mtu)
{
    struct ifreq ifr = {};
    ifr.ifr_ifru.ifru_ivalue = mtu;
    return lo_ioctl(SIOCSIFMTU, &ifr);
}

// The device's own flags (with the promiscuous and all-multicast bits that
// memberships set), from sysfs.
unsigned long lo_flags()
{
    char buf[32];
    if (p_read_text("/sys/class/net/lo/flags", buf, sizeof(buf)) <= 2)
        return ~0ul;
    unsigned long v = 0;
    for (const char *c = buf + 2; *c && *c != '\n'; c++)
        v = v * 16 + (unsigned long)(*c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10);
    return v;
}

// On a 1500-byte MTU: a raw frame may carry the MTU plus its header, four
// bytes more only with a VLAN type; a datagram the MTU. Refused sends put
// nothing on the wire.
void send_sizes()
{
    long mtu = lo_mtu();
    expect("lo MTU 1500", set_lo_mtu(1500), 0);
    long tx = p_socket(SOCK_RAW, 0), dtx = p_socket(SOCK_DGRAM, 0);
    long rx = p_socket(SOCK_RAW, test_proto);
    bind_lo(tx, test_proto);
    bind_lo(dtx, test_proto);
    bind_lo(rx, test_proto);
    static unsigned char f[2048];
    const struct {
        long sock;
        int len;    // on the wire: a datagram send gives the payload
        uint16_t type;
        long want;
        const char *name;
    } cases[] = {
        { tx, 1514, test_proto, 1514, "raw MTU + header" },
        { tx, 1515, test_proto, -EMSGSIZE, "raw one byte more" },
        { tx, 1518, 0x8100, 1518, "raw VLAN frame 4 bytes over" },
        { tx, 1519, 0x8100, -EMSGSIZE, "raw VLAN frame 5 bytes over" },
        { tx, 1516, test_proto, -EMSGSIZE, "raw 2 bytes over, not VLAN" },
        { dtx, 1514, test_proto, 1500, "datagram of the MTU" },
        { dtx, 1515, test_proto, -EMSGSIZE, "datagram one byte more" },
    };
    int delivered = 0;
    for (const auto &c : cases) {
        make_frame(f, c.len - 14, 1, c.type);
        struct sockaddr_ll to = {};
        to.sll_family = AF_PACKET;
        to.sll_protocol = be16(test_proto);
        to.sll_ifindex = lo_index;
        to.sll_halen = 6;
        const unsigned char *data = c.sock == dtx ? f + 14 : f;
        int len = c.sock == dtx ? c.len - 14 : c.len;
        expect(c.name, p_sendto((int)c.sock, data, (size_t)len, c.sock == dtx ? &to : nullptr),
               c.want < 0 ? c.want : len);
        if (c.want > 0 && c.type == test_proto)
            delivered++;
    }
    unsigned char got[2048];
    struct sockaddr_ll from;
    int seen = 0;
    while (p_readable(rx, 0) && p_recvfrom((int)rx, got, sizeof(got), 0, &from) > 0)
        seen++;
    expect("only the accepted frames arrive", seen, delivered);
    p_close((int)tx);
    p_close((int)dtx);
    p_close((int)rx);
    expect("lo MTU back", set_lo_mtu((int)mtu), 0);
}

// A virtio header before the frame: an offload size without an offload
// type, or an offload without the partial checksum segmentation needs, is
// refused before anything reaches the device.
void vnet_headers()
{
    long tx = p_socket(SOCK_RAW, test_proto);
    bind_lo(tx, test_proto);
    expect("PACKET_VNET_HDR on", p_setint((int)tx, PACKET_VNET_HDR, 1), 0);
    const struct {
        const char *name;
        uint8_t flags, gso_type;
        uint16_t gso_size;
        long want;      // 0: the whole length
    } cases[] = {
        { "virtio header of no offload", 0, VIRTIO_NET_HDR_GSO_NONE, 0, 0 },
        { "virtio size without an offload type", 0, VIRTIO_NET_HDR_GSO_NONE, 100, -EINVAL },
        { "virtio TCPv4 without needs-checksum", 0, VIRTIO_NET_HDR_GSO_TCPV4, 100, -EINVAL },
        { "virtio TCPv4 ECN without needs-checksum", 0,
          VIRTIO_NET_HDR_GSO_TCPV4 | VIRTIO_NET_HDR_GSO_ECN, 100, -EINVAL },
        { "virtio UDP without needs-checksum", 0, VIRTIO_NET_HDR_GSO_UDP, 100, -EINVAL },
        { "virtio TCPv6 without needs-checksum", 0, VIRTIO_NET_HDR_GSO_TCPV6, 100, -EINVAL },
    };
    static unsigned char buf[10 + 128];
    for (const auto &c : cases) {
        struct virtio_net_hdr h = {};
        h.flags = c.flags;
        h.gso_type = c.gso_type;
        h.gso_size = c.gso_size;
        for (unsigned i = 0; i < sizeof(h); i++)
            buf[i] = ((const unsigned char *)&h)[i];
        int n = make_frame(buf + sizeof(h), 100, 3);
        const long len = (long)sizeof(h) + n;
        expect(c.name, p_sendto((int)tx, buf, (size_t)len, nullptr), c.want ? c.want : len);
    }
    p_close((int)tx);
}

void bind_and_names()
{
    long fd = p_socket(SOCK_RAW, test_proto);
    expect("bind", bind_lo(fd, test_proto), 0);
    struct sockaddr_ll a = {};
    int alen = sizeof(a);
    expect("getsockname", sc(SYS_GETSOCKNAME, fd, (long)&a, (long)&alen), 0);
    check("name: lo, the protocol, loopback type, 6-byte address",
          alen == 18 && a.sll_family == AF_PACKET && a.sll_ifindex == lo_index &&
              a.sll_protocol == be16(test_proto) && a.sll_hatype == ARPHRD_LOOPBACK &&
              a.sll_halen == 6,
          "");
    alen = sizeof(a);
    expect("no peer name", sc(SYS_GETPEERNAME, fd, (long)&a, (long)&alen), -EOPNOTSUPP);

    const struct {
        int len;
        uint16_t family;
        int ifindex;
        long err;
        const char *name;
    } cases[] = {
        { 19, AF_PACKET, 0, -EINVAL, "bind: short address" },
        { 20, AF_UNIX, 0, -EINVAL, "bind: other family" },
        { 20, AF_PACKET, 0x7fff, -ENODEV, "bind: unknown device" },
    };
    for (const auto &c : cases) {
        struct sockaddr_ll b = {};
        b.sll_family = c.family;
        b.sll_protocol = be16(0x0800);
        b.sll_ifindex = c.ifindex;
        expect(c.name, sc(SYS_BIND, fd, (long)&b, c.len), c.err);
        alen = sizeof(a);
        sc(SYS_GETSOCKNAME, fd, (long)&a, (long)&alen);
        check("  binding unchanged", a.sll_ifindex == lo_index && a.sll_protocol == be16(test_proto),
              "");
    }
    p_close((int)fd);
}

long membership(long fd, int name, int ifindex, int type, const unsigned char *addr, int alen,
                int optlen = sizeof(struct packet_mreq))
{
    struct packet_mreq m = {};
    m.mr_ifindex = ifindex;
    m.mr_type = (unsigned short)type;
    m.mr_alen = (unsigned short)alen;
    for (int i = 0; i < alen && i < 8; i++)
        m.mr_address[i] = addr[i];
    return p_setsockopt((int)fd, name, &m, optlen);
}

bool mcast_listed()
{
    static char buf[4096];
    p_read_text("/proc/net/dev_mcast", buf, sizeof(buf));
    return p_contains(buf, "01005e000042");
}

// Promiscuous and all-multicast memberships count on the device; the same
// multicast address joined twice stays until left twice; bad requests
// change nothing; closing the socket undoes what it still holds.
void memberships()
{
    long fd = p_socket(SOCK_RAW, test_proto);
    const struct {
        int type;
        unsigned long flag;
        const char *name;
    } counted[] = {
        { PACKET_MR_PROMISC, IFF_PROMISC, "promiscuous" },
        { PACKET_MR_ALLMULTI, IFF_ALLMULTI, "all-multicast" },
    };
    for (const auto &c : counted) {
        check(c.name, !(lo_flags() & c.flag), "set before");
        expect("  join", membership(fd, PACKET_ADD_MEMBERSHIP, lo_index, c.type, nullptr, 0), 0);
        check("  flag set", (lo_flags() & c.flag) != 0, "");
        expect("  join again", membership(fd, PACKET_ADD_MEMBERSHIP, lo_index, c.type, nullptr, 0), 0);
        expect("  leave", membership(fd, PACKET_DROP_MEMBERSHIP, lo_index, c.type, nullptr, 0), 0);
        check("  still set after one leave", (lo_flags() & c.flag) != 0, "");
        expect("  leave again", membership(fd, PACKET_DROP_MEMBERSHIP, lo_index, c.type, nullptr, 0), 0);
        check("  flag cleared", !(lo_flags() & c.flag), "");
        expect("  leave once more", membership(fd, PACKET_DROP_MEMBERSHIP, lo_index, c.type, nullptr, 0),
               -EADDRNOTAVAIL);
    }

    const unsigned char group[8] = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x42 };
    auto mc = [&](int name) { return membership(fd, name, lo_index, PACKET_MR_MULTICAST, group, 6); };
    check("multicast address not listed before", !mcast_listed(), "");
    expect("multicast join", mc(PACKET_ADD_MEMBERSHIP), 0);
    check("  listed in dev_mcast", mcast_listed(), "");
    expect("  join again", mc(PACKET_ADD_MEMBERSHIP), 0);
    expect("  leave", mc(PACKET_DROP_MEMBERSHIP), 0);
    check("  still listed after one leave", mcast_listed(), "");
    expect("  leave again", mc(PACKET_DROP_MEMBERSHIP), 0);
    check("  gone", !mcast_listed(), "");

    const struct {
        int ifindex, type, alen, optlen;
        long err;
        const char *name;
    } refused[] = {
        { lo_index, PACKET_MR_MULTICAST, 6, 12, -EINVAL, "membership: short option" },
        { lo_index, PACKET_MR_MULTICAST, 9, 16, -EINVAL, "membership: address past the option" },
        { lo_index, PACKET_MR_MULTICAST, 7, 16, -EINVAL, "membership: address longer than the device's" },
        { 0x7fff, PACKET_MR_MULTICAST, 6, 16, -ENODEV, "membership: unknown device" },
        { lo_index, PACKET_MR_UNICAST, 5, 16, -EINVAL, "membership: unicast address of the wrong length" },
    };
    unsigned long flags = lo_flags();
    for (const auto &r : refused) {
        expect(r.name, membership(fd, PACKET_ADD_MEMBERSHIP, r.ifindex, r.type, group, r.alen, r.optlen),
               r.err);
        check("  nothing listed", !mcast_listed() && lo_flags() == flags, "");
    }

    expect("promiscuous join before close",
           membership(fd, PACKET_ADD_MEMBERSHIP, lo_index, PACKET_MR_PROMISC, nullptr, 0), 0);
    membership(fd, PACKET_ADD_MEMBERSHIP, lo_index, PACKET_MR_MULTICAST, group, 6);
    p_close((int)fd);
    check("close undoes the memberships", !(lo_flags() & IFF_PROMISC) && !mcast_listed(), "");
}

int proc_packet_lines()
{
    static char buf[8192];
    if (p_read_text("/proc/net/packet", buf, sizeof(buf)) <= 0)
        return -1;
    int n = 0;
    for (const char *c = buf; *c; c++)
        n += *c == '\n';
    return n;
}

// Without the raw-network capability: no packet socket of any type, and no
// device changes through a socket made before; nothing changes.
int unprivileged_child(void *arg)
{
    long fd = (long)arg;
    if (u_setresuid(65534, 65534, 65534) != 0)
        return 90;
    int bad = 0;
    const int types[] = { SOCK_RAW, SOCK_DGRAM, SOCK_PACKET };
    for (int t : types)
        bad += p_socket(t, 0x0003) != -EPERM;
    struct ifreq ifr = {};
    ifr.ifr_ifrn.ifrn_name[0] = 'l';
    ifr.ifr_ifrn.ifrn_name[1] = 'o';
    ifr.ifr_ifru.ifru_ivalue = 1280;
    bad += 10 * (p_ioctl((int)fd, SIOCSIFMTU, (long)&ifr) != -EPERM);
    ifr.ifr_ifru.ifru_flags = 0;
    bad += 10 * (p_ioctl((int)fd, SIOCSIFFLAGS, (long)&ifr) != -EPERM);
    return bad;
}

void unprivileged()
{
    long fd = p_socket(SOCK_DGRAM, 0);
    int lines = proc_packet_lines();
    long mtu = lo_mtu();
    unsigned long flags = lo_flags();
    check("/proc/net/packet lists this socket", lines >= 2, "");
    expect("unprivileged: EPERM for every type and ioctl",
           u_reap(u_fork_child(unprivileged_child, (void *)fd)), 0);
    check("  no socket added", proc_packet_lines() == lines, "");
    check("  lo unchanged", lo_mtu() == mtu && lo_flags() == flags, "");
    p_close((int)fd);
}

// ---- Rings ----

struct ring_case {
    int version;
    struct tpacket_req3 req;
    int err;
    const char *name;
};

void bad_geometry()
{
    long fd = p_socket(SOCK_RAW, test_proto);
    const ring_case cases[] = {
        { TPACKET_V2, { 4096, 4, 2048, 7 }, -EINVAL, "frame count" },
        { TPACKET_V2, { 4096, 1, 2050, 1 }, -EINVAL, "frame alignment" },
        { TPACKET_V1, { 4096, 1, 48, 85 }, -EINVAL, "frame below header" },
        { TPACKET_V2, { 4096, 0x80000000u, 2048, 0 }, -EINVAL, "frame count wraps" },
        { TPACKET_V2, { 4096, 0x80000, 4096, 0x80000 }, -EINVAL, "ring too large" },
        { TPACKET_V3, { 4096, 1, 2048, 2, 0, 0xfffffffcu, 0 }, -EINVAL, "private area wraps" },
    };
    for (const ring_case &c : cases) {
        p_setint((int)fd, PACKET_VERSION, c.version);
        int len = c.version == TPACKET_V3 ? sizeof(struct tpacket_req3) : sizeof(struct tpacket_req);
        long r = p_setsockopt((int)fd, PACKET_RX_RING, &c.req, len);
        check(c.name, r == c.err, "");
    }
    long m = u_mmap2(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    expect("refused rings leave nothing to map", m, -EINVAL);
    // A reserve that wraps the header's sum.
    p_setint((int)fd, PACKET_VERSION, TPACKET_V2);
    expect("huge reserve set", p_setint((int)fd, PACKET_RESERVE, (int)0xfffffff0u), 0);
    struct tpacket_req req = { 4096, 1, 4096, 1 };
    expect("huge reserve refused", p_setsockopt((int)fd, PACKET_RX_RING, &req, sizeof(req)), -EINVAL);
    p_setint((int)fd, PACKET_RESERVE, 0);
    expect("good ring", p_setsockopt((int)fd, PACKET_RX_RING, &req, sizeof(req)), 0);
    expect("version with a ring", p_setint((int)fd, PACKET_VERSION, TPACKET_V1), -EBUSY);
    expect("second ring", p_setsockopt((int)fd, PACKET_RX_RING, &req, sizeof(req)), -EBUSY);
    p_close((int)fd);
}

constexpr int ring_frames = 8;

// The reader of a V3 ring of four blocks: the next block to read, the
// frames read so far, whether all were as sent and whether every block was
// closed by its time-out.
struct v3_reader {
    unsigned char *ring;
    int blk;
    int seen;
    bool ok;
    bool timed_out;
};

// Reads the next block if the kernel closed it (by its time-out: none
// fills), checks its frames and hands it back: false when it is still the
// kernel's.
bool v3_read_block(v3_reader &r)
{
    struct tpacket_block_desc *b = (struct tpacket_block_desc *)(r.ring + (r.blk % 4) * 4096);
    unsigned int status = __atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE);
    if (!(status & TP_STATUS_USER))
        return false;
    int n = (int)b->hdr.bh1.num_pkts;
    r.ok = b->hdr.bh1.seq_num == (unsigned)r.blk + 1 && n > 0 && n <= ring_frames - r.seen;
    r.timed_out &= (status & TP_STATUS_BLK_TMO) != 0;
    unsigned char *pk = (unsigned char *)b + b->hdr.bh1.offset_to_first_pkt;
    unsigned char frame[128];
    for (int i = 0; r.ok && i < n; i++, r.seen++) {
        struct tpacket3_hdr *h = (struct tpacket3_hdr *)pk;
        make_frame(frame, 60, (unsigned char)(r.seen * 16));
        r.ok = h->tp_snaplen == 74 && memeq(pk + h->tp_mac, frame, 74) &&
               (i == n - 1 ? h->tp_next_offset == 0 : h->tp_next_offset != 0);
        pk += h->tp_next_offset;
    }
    __atomic_store_n(&b->hdr.bh1.block_status, (unsigned int)TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    r.blk++;
    return true;
}

void ring_version(int version)
{
    const char *names[] = { "V1", "V2", "V3" };
    long rx = p_socket(SOCK_RAW, test_proto);
    long tx = p_socket(SOCK_RAW, 0);
    bind_lo(tx, test_proto);
    expect("ring version", p_setint((int)rx, PACKET_VERSION, version), 0);
    struct tpacket_req3 req = { 4096, 4, 2048, 8, 10, 0, 0 };
    int len = version == TPACKET_V3 ? sizeof(struct tpacket_req3) : sizeof(struct tpacket_req);
    expect("ring set-up", p_setsockopt((int)rx, PACKET_RX_RING, &req, len), 0);
    expect("ring bind", bind_lo(rx, test_proto), 0);
    size_t size = 4 * 4096;
    long m = u_mmap2(0, size, PROT_READ | PROT_WRITE, MAP_SHARED, (int)rx, 0);
    unsigned char *ring = (unsigned char *)m;
    check("ring mapped", (unsigned long)m < (unsigned long)-4096, names[version]);
    if ((unsigned long)m >= (unsigned long)-4096) {
        p_close((int)rx);
        p_close((int)tx);
        return;
    }

    unsigned char frame[128];
    bool in_order = true;
    if (version != TPACKET_V3) {
        for (int i = 0; i < ring_frames; i++) {
            int n = make_frame(frame, 60, (unsigned char)(i * 16));
            p_sendto((int)tx, frame, (size_t)n, nullptr);
        }
        for (int i = 0; i < ring_frames; i++) {
            unsigned char *f = ring + (i / 2) * 4096 + (i % 2) * 2048;
            unsigned long status;
            unsigned int snaplen;
            unsigned short mac, net;
            if (version == TPACKET_V1) {
                struct tpacket_hdr *h = (struct tpacket_hdr *)f;
                status = h->tp_status;
                snaplen = h->tp_snaplen;
                mac = h->tp_mac;
                net = h->tp_net;
            } else {
                struct tpacket2_hdr *h = (struct tpacket2_hdr *)f;
                status = h->tp_status;
                snaplen = h->tp_snaplen;
                mac = h->tp_mac;
                net = h->tp_net;
            }
            make_frame(frame, 60, (unsigned char)(i * 16));
            bool ok = (status & TP_STATUS_USER) && snaplen == 74 && mac == 66 && net == 80 &&
                      memeq(f + mac, frame, 74);
            struct sockaddr_ll *sll = (struct sockaddr_ll *)(f + 32);
            ok = ok && sll->sll_ifindex == lo_index && sll->sll_protocol == be16(test_proto);
            in_order &= ok;
        }
    } else {
        // None of the frames fills a block: each block is closed by its
        // time-out, which a slow machine lets expire after any frame. The
        // frames go in groups, each waited for before the next: more blocks
        // than the ring has, so it wraps. Every closed block is read and
        // handed back at once, so the four never run out, and the frames
        // come in order across blocks of sequence 1, 2, ...
        const int groups[] = { 3, 1, 2, 1, 1 };
        v3_reader r = { ring, 0, 0, true, true };
        int sent = 0;
        for (int g : groups) {
            for (int i = 0; i < g; i++, sent++) {
                int n = make_frame(frame, 60, (unsigned char)(sent * 16));
                p_sendto((int)tx, frame, (size_t)n, nullptr);
                while (r.ok && v3_read_block(r))
                    ;
            }
            // The group's last block waits for its time-out; poll's limit
            // only guards against a hang.
            while (r.ok && r.seen < sent) {
                struct pollfd p = { (int)rx, POLLIN, 0 };
                r.ok = u_sys(__NR_poll, (long)&p, 1, 10000) == 1 && v3_read_block(r);
            }
        }
        struct tpacket_stats_v3 st = {};
        int len = sizeof(st);
        p_getsockopt((int)rx, PACKET_STATISTICS, &st, &len);
        check("V3 blocks closed by time-out", r.timed_out && r.blk > 4, "");
        check("V3 nothing dropped", st.tp_packets == ring_frames && st.tp_drops == 0, "");
        in_order = r.ok && r.seen == ring_frames;
    }
    check("ring captures in order", in_order, names[version]);
    u_munmap(ring, size);
    p_close((int)rx);
    p_close((int)tx);
}

// A V3 ring's retire timer must not outlive the ring's blocks or its
// socket: the ring removed by a request of no blocks and the socket closed,
// removed and set up again (which prepares the block state afresh), or the
// socket closed with the ring. A 1-ms time-out arms the timer at every
// tick; the sleep lets it expire many times after each teardown, where a
// timer left armed walks freed blocks or a freed socket.
void v3_ring_teardown()
{
    enum step { remove_close, remove_reconfigure, close_only };
    const struct {
        step s;
        const char *name;
    } cases[] = {
        { remove_close, "V3 ring removed, then closed" },
        { remove_reconfigure, "V3 ring removed, then set up again" },
        { close_only, "V3 ring closed with the socket" },
    };
    struct tpacket_req3 req = { 4096, 4, 2048, 8, 1, 0, 0 };
    struct tpacket_req3 none = {};
    long tx = p_socket(SOCK_RAW, 0);
    bind_lo(tx, test_proto);
    for (const auto &c : cases) {
        // Rounds so that the freed memory is in use again by then.
        for (int round = 0; round < 3; round++) {
            long rx = p_socket(SOCK_RAW, test_proto);
            p_setint((int)rx, PACKET_VERSION, TPACKET_V3);
            expect(c.name, p_setsockopt((int)rx, PACKET_RX_RING, &req, sizeof(req)), 0);
            bind_lo(rx, test_proto);
            p_sleep_ms(20);
            if (c.s != close_only)
                expect("  removed", p_setsockopt((int)rx, PACKET_RX_RING, &none, sizeof(none)), 0);
            if (c.s == remove_reconfigure) {
                p_sleep_ms(20);
                expect("  set up again", p_setsockopt((int)rx, PACKET_RX_RING, &req, sizeof(req)), 0);
                long m = u_mmap2(0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)rx, 0);
                bool mapped = (unsigned long)m < (unsigned long)-4096;
                check("  new ring mapped", mapped, "");
                if (mapped) {
                    // The new ring starts over: its first block (sequence 1)
                    // closes on its time-out with the one frame.
                    unsigned char frame[128];
                    int n = make_frame(frame, 60, 0);
                    p_sendto((int)tx, frame, (size_t)n, nullptr);
                    v3_reader r = { (unsigned char *)m, 0, 0, true, true };
                    struct pollfd p = { (int)rx, POLLIN, 0 };
                    bool got = u_sys(__NR_poll, (long)&p, 1, 10000) == 1 && v3_read_block(r);
                    check("  new ring captures from its first block", got && r.ok && r.seen == 1, "");
                    u_munmap((void *)m, 4 * 4096);
                }
            }
            p_close((int)rx);
            p_sleep_ms(40);
        }
    }
    p_close((int)tx);
}

// ---- Fanout ----

// An IPv4/UDP frame of one flow (the source port) with a sequence number.
int flow_frame(unsigned char *f, int port, int seq)
{
    make_frame(f, 40, 0, 0x0800);
    unsigned char *ip = f + 14;
    for (int i = 0; i < 40; i++)
        ip[i] = 0;
    ip[0] = 0x45;
    ip[3] = 40;
    ip[8] = 64;
    ip[9] = 17;
    ip[12] = 10, ip[15] = 1;
    ip[16] = 10, ip[19] = 2;
    ip[20] = (unsigned char)(port >> 8), ip[21] = (unsigned char)port;
    ip[22] = 0x30, ip[23] = 0x39;
    ip[24] = 0, ip[25] = 20;
    ip[28] = (unsigned char)seq;
    return 54;
}

int drain(long fd, int *ports, int max)
{
    unsigned char got[256];
    int n = 0;
    while (n < max) {
        long r = sc(SYS_RECV, fd, (long)got, sizeof(got), MSG_DONTWAIT);
        if (r < 0)
            break;
        ports[n++] = (got[34] << 8) | got[35];
    }
    return n;
}

void fanout_groups()
{
    long tx = p_socket(SOCK_RAW, 0);
    bind_lo(tx, 0x0800);
    long unbound = p_socket(SOCK_RAW, 0);
    expect("fanout needs a protocol", p_setint((int)unbound, PACKET_FANOUT, 1), -EINVAL);
    p_close((int)unbound);

    struct mode_case { int mode; const char *name; } modes[] = {
        { PACKET_FANOUT_HASH, "hash" },
        { PACKET_FANOUT_LB, "load balance" },
    };
    for (int k = 0; k < 2; k++) {
        long a = p_socket(SOCK_RAW, 0x0800), b = p_socket(SOCK_RAW, 0x0800);
        bind_lo(a, 0x0800);
        bind_lo(b, 0x0800);
        int val = (77 + k) | (modes[k].mode << 16);
        expect("join a", p_setint((int)a, PACKET_FANOUT, val), 0);
        expect("join b", p_setint((int)b, PACKET_FANOUT, val), 0);
        long c = p_socket(SOCK_RAW, 0x0800);
        bind_lo(c, 0x0800);
        expect("other mode refused", p_setint((int)c, PACKET_FANOUT, (77 + k) | (4 << 16)), -EINVAL);
        expect("again refused", p_setint((int)a, PACKET_FANOUT, val), -EALREADY);
        p_close((int)c);
        unsigned char f[64];
        constexpr int flows = 64;
        for (int i = 0; i < flows * 2; i++) {
            int n = flow_frame(f, 1000 + i % flows, i);
            p_sendto((int)tx, f, (size_t)n, nullptr);
        }
        int pa[2 * flows], pb[2 * flows];
        int na = drain(a, pa, 2 * flows), nb = drain(b, pb, 2 * flows);
        check("every frame to one member", na + nb == 2 * flows, modes[k].name);
        check("both members used", na > 0 && nb > 0, modes[k].name);
        if (k == 0) {
            bool split = false;
            for (int i = 0; i < na; i++)
                for (int j = 0; j < nb; j++)
                    split |= pa[i] == pb[j];
            check("a flow stays on one member", !split, "");
        } else {
            check("alternating", na == flows && nb == flows, "");
        }
        int got = 0, glen = sizeof(got);
        p_getsockopt((int)a, PACKET_FANOUT, &got, &glen);
        expect("fanout option reads back", got, val);
        p_close((int)a);
        p_close((int)b);
    }
    p_close((int)tx);
}

// By CPU: frames sent from CPU c go to member c modulo 2 (loopback
// receives on the sending CPU).
void fanout_cpu()
{
    long ncpu = 0;
    unsigned long mask = 0;
    if (u_sys(__NR_sched_getaffinity, 0, sizeof(mask), (long)&mask) > 0)
        ncpu = __builtin_popcountl(mask);
    if (ncpu < 2)
        return;
    long tx = p_socket(SOCK_RAW, 0);
    bind_lo(tx, 0x0800);
    long a = p_socket(SOCK_RAW, 0x0800), b = p_socket(SOCK_RAW, 0x0800);
    bind_lo(a, 0x0800);
    bind_lo(b, 0x0800);
    int val = 99 | (PACKET_FANOUT_CPU << 16);
    expect("cpu join a", p_setint((int)a, PACKET_FANOUT, val), 0);
    expect("cpu join b", p_setint((int)b, PACKET_FANOUT, val), 0);
    unsigned char f[64];
    int counts[2][2] = {};
    for (int cpu = 0; cpu < 2; cpu++) {
        unsigned long one = 1ul << cpu;
        u_sched_setaffinity(0, sizeof(one), &one);
        for (int i = 0; i < 10; i++) {
            int n = flow_frame(f, 2000 + i, i);
            p_sendto((int)tx, f, (size_t)n, nullptr);
        }
        int ports[20];
        counts[cpu][0] = drain(a, ports, 20);
        counts[cpu][1] = drain(b, ports, 20);
    }
    u_sched_setaffinity(0, sizeof(mask), &mask);
    check("cpu 0 to one member", (counts[0][0] == 10) != (counts[0][1] == 10), "");
    check("cpu 1 to the other", counts[1][0] == counts[0][1] && counts[1][1] == counts[0][0], "");
    p_close((int)a);
    p_close((int)b);
    p_close((int)tx);
}

// "send IFNAME COUNT LENGTH": COUNT broadcast frames of LENGTH bytes on the
// device, for scripts that watch the counters move.
long decimal(const char *s)
{
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    return *s ? -1 : v;
}

int send_frames(const char *name, long count, long len)
{
    struct ifreq ifr = {};
    long fd = p_socket(SOCK_RAW, 0);
    if (fd < 0 || p_ifreq(name, SIOCGIFINDEX, &ifr) < 0 || len < 14 || len > 1514)
        return 2;
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = be16(test_proto);
    to.sll_ifindex = ifr.ifr_ifru.ifru_ivalue;
    static unsigned char f[1514];
    make_frame(f, (int)len - 14, 0);
    for (int i = 0; i < 6; i++)
        f[i] = 0xff;
    for (long i = 0; i < count; i++)
        if (p_sendto((int)fd, f, (size_t)len, &to) != len)
            return 1;
    p_close((int)fd);
    return 0;
}

// "flood IFNAME LENGTH [peer]": broadcast frames on the device until it
// goes away, for scripts that unload its driver meanwhile. Every 16th frame
// asks the host frame peer (tools/netpeer.py) for broadcast frames back; a
// socket bound to the device captures both ways without reading all.
// Prints "flooding" once 64 frames went out (with "peer": and one came
// back); exits 0 when a send fails because the device is down or gone, 1
// on another error.
int flood(const char *name, long len, bool peer)
{
    struct ifreq ifr = {};
    long tx = p_socket(SOCK_RAW, 0), cap = p_socket(SOCK_RAW, ETH_P_ALL);
    if (tx < 0 || cap < 0 || p_ifreq(name, SIOCGIFINDEX, &ifr) < 0 || len < 60 || len > 1514)
        return 2;
    int ifindex = ifr.ifr_ifru.ifru_ivalue;
    if (p_bind(cap, ifindex, ETH_P_ALL) < 0)
        return 2;
    struct sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_protocol = be16(test_proto);
    to.sll_ifindex = ifindex;
    static unsigned char f[1514], req[60], got[1514];
    make_frame(f, (int)len - 14, 0);
    for (int i = 0; i < 6; i++)
        f[i] = req[i] = 0xff;
    // The peer's magic, 'S', tag, kind broadcast, count 8, length 100.
    const unsigned char ask[] = { 0x88, 0xb5, 'T', 'V', 'N', 'P', 'S', 0x7f, 0x01, 1, 0, 0, 8, 0, 100 };
    for (unsigned i = 0; i < sizeof(ask); i++)
        req[12 + i] = ask[i];
    long sent = 0, full = 0, came = 0, r = 0;
    bool told = false;
    // Until a send fails: a bound on the count would end a sender that a
    // loaded host let run ahead before the device goes; the caller's wait
    // bounds a device that never goes.
    for (long i = 0;; i++) {
        r = i % 16 ? p_sendto((int)tx, f, (size_t)len, &to) : p_sendto((int)tx, req, sizeof(req), &to);
        if (r == -ENOBUFS) {    // the queue is full: again
            full++;
            continue;
        }
        if (r < 0)
            break;
        sent++;
        struct sockaddr_ll from;
        while (i % 16 == 15 && p_recvfrom((int)cap, got, sizeof(got), MSG_DONTWAIT, &from) > 0)
            came += from.sll_pkttype != PACKET_OUTGOING && got[12] == 0x88 && got[13] == 0xb6;
        if (!told && sent >= 64 && (!peer || came)) {
            u_puts("packet: flooding\n");
            told = true;
        }
    }
    u_puts("packet: flood on ");
    u_puts(name);
    u_puts(" ended: ");
    u_putnum(r);
    u_puts(" after ");
    u_putnum(sent);
    u_puts(" frames out, ");
    u_putnum(came);
    u_puts(" in, ");
    u_putnum(full);
    u_puts(" full queues\n");
    p_close((int)tx);
    p_close((int)cap);
    return r == -ENXIO || r == -ENODEV || r == -ENETDOWN ? 0 : 1;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 5 && u_memcmp(argv[1], "send", 5) == 0)
        return send_frames(argv[2], decimal(argv[3]), decimal(argv[4]));
    if ((argc == 4 || argc == 5) && u_memcmp(argv[1], "flood", 6) == 0)
        return flood(argv[2], decimal(argv[3]), argc == 5 && u_memcmp(argv[4], "peer", 5) == 0);
    lo_up();
    raw_and_dgram();
    send_sizes();
    vnet_headers();
    bind_and_names();
    memberships();
    unprivileged();
    bad_geometry();
    for (int v = TPACKET_V1; v <= TPACKET_V3; v++)
        ring_version(v);
    v3_ring_teardown();
    fanout_groups();
    fanout_cpu();
    return all_ok ? 0 : 1;
}
