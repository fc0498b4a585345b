// A multicast routing daemon's calls from a program: the raw IGMP control
// socket, VIFs (the register device and the loopback device by index) and
// forwarding entries with bad lengths, values and pointers, the counter
// ioctls, the /proc files, the upcalls a packet sent out of the register
// device raises, and the clean-up when the socket closes.
#include <tovra_user_check.h>
#include <tovra_user_packet.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/ip.h>
#include <uapi/tovra/mroute.h>

namespace {

// Reverses the four bytes: 0x0a320001 becomes 0x0100320a, which a little-endian machine stores as
// 0a 32 00 01, the order of the address on the wire.
constexpr uint32_t be32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

constexpr uint32_t SRC = be32(0x0a320001);     // 10.50.0.1
constexpr uint32_t GRP = be32(0xef010203);     // 239.1.2.3
void *const BAD = (void *)16;                  // never mapped

long setopt(long fd, int name, const void *val, int len)
{
    return sc(SYS_SETSOCKOPT, fd, SOL_IP, name, (long)val, len);
}

long setint(long fd, int name, int v) { return setopt(fd, name, &v, sizeof(v)); }

// -1 stands for a name that no device has; the last check uses this to see that "pimreg" is gone.
int ifindex(const char *name)
{
    struct ifreq ifr = {};
    return p_ifreq(name, SIOCGIFINDEX, &ifr) == 0 ? ifr.ifr_ifru.ifru_ivalue : -1;
}

// Counts the places where needle starts, so two in one line count twice. The callers pass text
// that should occur once in the whole file.
int count_lines_with(const char *text, const char *needle)
{
    int n = 0;
    size_t k = u_strlen(needle);
    for (const char *p = text; *p; p++)
        if (u_memcmp(p, needle, k) == 0)
            n++;
    return n;
}

int lines(const char *text)
{
    int n = 0;
    for (const char *p = text; *p; p++)
        n += *p == '\n';
    return n;
}

// index counts only with VIFF_USE_IFINDEX in flags; the register VIF passes 0.
struct vifctl vif(int vifi, int flags, int index)
{
    struct vifctl v = {};
    v.vifc_vifi = (vifi_t)vifi;
    v.vifc_flags = (unsigned char)flags;
    v.vifc_threshold = 1;
    v.vifc_lcl_ifindex = index;
    return v;
}

// A nonzero entry in mfcc_ttls makes that VIF an output, and the zeros left elsewhere mean no
// output. A negative out gives an entry without outputs.
struct mfcctl mfc(uint32_t origin, uint32_t grp, int parent, int out)
{
    struct mfcctl m = {};
    m.mfcc_origin.s_addr = origin;
    m.mfcc_mcastgrp.s_addr = grp;
    m.mfcc_parent = (vifi_t)parent;
    if (out >= 0)
        m.mfcc_ttls[out] = 1;
    return m;
}

// The successful MRT_INIT on d claims the routing table, and the VIFs, entries, counters and
// upcalls below depend on d staying open. Closing it is the last step, followed only by the checks
// that everything has gone.
void control_socket()
{
    long udp = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
    expect("MRT_INIT on a UDP socket", setint(udp, MRT_INIT, 1), -EOPNOTSUPP);
    p_close((int)udp);

    long d = sc(SYS_SOCKET, AF_INET, SOCK_RAW, IPPROTO_IGMP);
    check("raw IGMP socket", d >= 0, "");
    short two = 1;
    expect("MRT_INIT of 2 bytes", setopt(d, MRT_INIT, &two, sizeof(two)), -EINVAL);
    // Although it is given an unreadable pointer, this is the call that makes d the daemon's
    // socket. It can succeed only if the value is not read.
    expect("MRT_INIT reads no value", setopt(d, MRT_INIT, BAD, 4), 0);
    expect("MRT_INIT again", setint(d, MRT_INIT, 1), -EADDRINUSE);
    long other = sc(SYS_SOCKET, AF_INET, SOCK_RAW, IPPROTO_IGMP);
    expect("a second daemon", setint(other, MRT_INIT, 1), -EADDRINUSE);
    expect("MRT_DONE by another socket", setint(other, MRT_DONE, 1), -EACCES);
    p_close((int)other);

    // v starts at zero and only 2 bytes are asked for, so comparing all of v with 0x0305 also
    // shows that its upper half was not written.
    int v = 0, len = 2;
    expect("MRT_VERSION into 2 bytes", sc(SYS_GETSOCKOPT, d, SOL_IP, MRT_VERSION, (long)&v, (long)&len), 0);
    check("  two bytes of 0x0305", len == 2 && v == 0x0305, "");
    len = 4;
    expect("MRT_VERSION to a bad pointer",
           sc(SYS_GETSOCKOPT, d, SOL_IP, MRT_VERSION, (long)BAD, (long)&len), -EFAULT);
    expect("MRT_VERSION with a bad length pointer",
           sc(SYS_GETSOCKOPT, d, SOL_IP, MRT_VERSION, (long)&v, (long)BAD), -EFAULT);
    expect("MRT_ASSERT from a bad pointer", setopt(d, MRT_ASSERT, BAD, 4), -EFAULT);
    expect("MRT_TABLE of 10^9", setint(d, MRT_TABLE, 1000000000), -EINVAL);
    expect("MRT_TABLE by the daemon", setint(d, MRT_TABLE, 5), -EBUSY);

    // VIFs: refusals, then the register device and the loopback device.
    struct vifctl bad_index = vif(MAXVIFS, VIFF_USE_IFINDEX, 1);
    expect("VIF 32", setopt(d, MRT_ADD_VIF, &bad_index, sizeof(bad_index)), -ENFILE);
    struct vifctl reg = vif(0, VIFF_REGISTER, 0);
    // One byte less than the 16 of struct vifctl. The refusals leave VIF 0 free, so the same reg
    // can be added further down.
    expect("VIF of 15 bytes", setopt(d, MRT_ADD_VIF, &reg, 15), -EINVAL);
    expect("VIF from a bad pointer", setopt(d, MRT_ADD_VIF, BAD, sizeof(reg)), -EFAULT);
    struct vifctl unknown = vif(1, VIFF_USE_IFINDEX, 99999);
    expect("VIF of an unknown index", setopt(d, MRT_ADD_VIF, &unknown, sizeof(unknown)), -EADDRNOTAVAIL);
    expect("register VIF", setopt(d, MRT_ADD_VIF, &reg, sizeof(reg)), 0);
    // The device came into being with the register VIF, so its index can be asked for only now. It
    // is kept for the sender below.
    int pimreg = ifindex("pimreg");
    check("  \"pimreg\" exists", pimreg > 0, "");
    struct vifctl lo = vif(1, VIFF_USE_IFINDEX, ifindex("lo"));
    expect("VIF on lo", setopt(d, MRT_ADD_VIF, &lo, sizeof(lo)), 0);
    expect("VIF 1 again", setopt(d, MRT_ADD_VIF, &lo, sizeof(lo)), -EADDRINUSE);

    // Entries.
    struct mfcctl m = mfc(SRC, GRP, 1, 0);
    expect("entry from a bad pointer", setopt(d, MRT_ADD_MFC, BAD, sizeof(m)), -EFAULT);
    // One byte short of the 60 in struct mfcctl.
    expect("entry of 59 bytes", setopt(d, MRT_ADD_MFC, &m, 59), -EINVAL);
    struct mfcctl uni = mfc(SRC, be32(0x0a000001), 1, 0);
    expect("entry for a unicast group", setopt(d, MRT_ADD_MFC, &uni, sizeof(uni)), -EINVAL);
    struct mfcctl far = mfc(SRC, GRP, 40, 0);
    expect("entry with input VIF 40", setopt(d, MRT_ADD_MFC, &far, sizeof(far)), -ENFILE);
    expect("entry", setopt(d, MRT_ADD_MFC, &m, sizeof(m)), 0);

    struct sioc_sg_req sg = {};
    sg.src.s_addr = SRC;
    sg.grp.s_addr = GRP;
    expect("SIOCGETSGCNT", p_ioctl((int)d, SIOCGETSGCNT, (long)&sg), 0);
    expect("SIOCGETSGCNT to a bad pointer", p_ioctl((int)d, SIOCGETSGCNT, (long)BAD), -EFAULT);
    struct sioc_vif_req vr = {};
    vr.vifi = 1;
    expect("SIOCGETVIFCNT", p_ioctl((int)d, SIOCGETVIFCNT, (long)&vr), 0);
    // Only VIFs 0 and 1 were added, so 2 is the first without a device.
    vr.vifi = 2;
    expect("SIOCGETVIFCNT past the VIFs", p_ioctl((int)d, SIOCGETVIFCNT, (long)&vr), -EINVAL);

    static char text[4096];
    p_read_text("/proc/net/ip_mr_vif", text, sizeof(text));
    check("/proc/net/ip_mr_vif lists both VIFs",
          count_lines_with(text, " 0 pimreg ") == 1 && count_lines_with(text, " 1 lo ") == 1, text);
    p_read_text("/proc/net/ip_mr_cache", text, sizeof(text));
    check("/proc/net/ip_mr_cache lists the entry",
          count_lines_with(text, "030201EF 0100320A 1 ") == 1 && count_lines_with(text, " 0:1  ") == 1,
          text);

    // A datagram sent out of the register device: the daemon hears of a
    // pair without an entry and is handed the packet whole.
    long tx = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
    struct ip_mreqn mr = {};
    mr.imr_ifindex = pimreg;
    expect("IP_MULTICAST_IF pimreg", sc(SYS_SETSOCKOPT, tx, SOL_IP, IP_MULTICAST_IF, (long)&mr, sizeof(mr)), 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = be16(4000);
    to.sin_addr.s_addr = be32(0xef090909);
    // Six letters and two zero bytes, all 8 of which are sent; the length check on the whole
    // packet counts on it.
    char payload[8] = "mroute";
    long sent = sc(SYS_SENDTO, tx, (long)payload, sizeof(payload), 0, (long)&to, sizeof(to));
    expect("send to 239.9.9.9 out of pimreg", sent, sizeof(payload));
    bool nocache = false, whole = false;
    unsigned char buf[256];
    // Takes up to four messages in whatever order they come. Once none is waiting, the call
    // returns an error below 20 and the loop ends.
    for (int i = 0; i < 4; i++) {
        long n = sc(SYS_RECV, d, (long)buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 20)
            break;
        auto *msg = (struct igmpmsg *)buf;
        // im_mbz lies where an IP header has its protocol number. Upcalls carry zero there, while
        // a real IGMP packet carries 2 and is skipped.
        if (msg->im_mbz != 0)
            continue;
        if (msg->im_msgtype == IGMPMSG_NOCACHE && msg->im_vif == 0 && n == 28)
            nocache = true;
        // 20 bytes of upcall header, then the datagram with 20 of IP and 8 of UDP header, then 8
        // of payload: 56 in all.
        if (msg->im_msgtype == IGMPMSG_WHOLEPKT && msg->im_vif == 0 && n == 20 + 28 + 8)
            whole = true;
    }
    check("  a no-entry upcall for the register VIF", nocache, "");
    check("  the packet whole", whole, "");
    p_close((int)tx);

    // Closing the daemon takes its VIFs, the register device and entries.
    p_close((int)d);
    p_read_text("/proc/net/ip_mr_vif", text, sizeof(text));
    // The one line left is the column heading.
    check("/proc/net/ip_mr_vif empty after close", lines(text) == 1, text);
    p_read_text("/proc/net/ip_mr_cache", text, sizeof(text));
    check("/proc/net/ip_mr_cache empty after close", lines(text) == 1, text);
    expect("\"pimreg\" is gone", ifindex("pimreg"), -1);
}

} // namespace

int main(int, char **, char **)
{
    control_socket();
    return all_ok ? 0 : 1;
}
