// ARP packets read and judged without the kernel's state: the length and
// type checks, the learning rules, group addresses and the /proc form of
// hardware addresses.
#include "arp_internal.h"
#include <tovra/byteorder.h>
#include <tovra/errno.h>
#include <tovra/string.h>
#include <uapi/tovra/if_ether.h>
#include <uapi/tovra/neighbour.h>

namespace arp {

namespace {

constexpr unsigned int IPV4_LEN = 4;

__be32 read_be32(const u8 *p)
{
    __be32 v;
    memcpy(&v, p, sizeof(v));
    return v;
}

bool hw_proto_ok(unsigned short dev_type, u16 hrd, u16 pro)
{
    switch (dev_type) {
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI:
        // Ethernet and 802 hosts mix on bridged media: either type is fine.
        return (hrd == ARPHRD_ETHER || hrd == ARPHRD_IEEE802) && pro == ETH_P_IP;
    case ARPHRD_AX25:
        return pro == 0x00CC && hrd == ARPHRD_AX25;
    case ARPHRD_NETROM:
        return pro == 0x00CC && hrd == ARPHRD_NETROM;
    default:
        return pro == ETH_P_IP && hrd == dev_type;
    }
}

} // namespace

verdict rcv_check(const u8 *data, unsigned int len, unsigned short dev_type,
                  unsigned int addr_len)
{
    unsigned int need = dev_type == ARPHRD_IEEE1394
                            ? sizeof(struct arphdr) + addr_len + 2 * IPV4_LEN
                            : sizeof(struct arphdr) + 2 * (addr_len + IPV4_LEN);
    if (len < need)
        return verdict::short_packet;
    const auto *arp = (const struct arphdr *)data;
    if (arp->ar_hln != addr_len || arp->ar_pln != IPV4_LEN)
        return verdict::bad_lengths;
    return verdict::ok;
}

verdict parse(const u8 *data, unsigned short dev_type, unsigned int addr_len,
              bool route_localnet, packet_view *view)
{
    const auto *arp = (const struct arphdr *)data;
    if (!hw_proto_ok(dev_type, ntohs(arp->ar_hrd), ntohs(arp->ar_pro)))
        return verdict::bad_hw_proto;
    u16 op = ntohs(arp->ar_op);
    if (op != ARPOP_REQUEST && op != ARPOP_REPLY)
        return verdict::bad_op;

    const u8 *p = data + sizeof(struct arphdr);
    const u8 *sha = p;
    p += addr_len;
    __be32 sip = read_be32(p);
    p += IPV4_LEN;
    // IEEE 1394 packets carry no target hardware address.
    if (dev_type != ARPHRD_IEEE1394)
        p += addr_len;
    __be32 tip = read_be32(p);

    u32 t = ntohl(tip);
    if ((t & 0xf0000000) == 0xe0000000)
        return verdict::multicast_target;
    if ((t >> 24) == 127 && !route_localnet)
        return verdict::loopback_target;
    *view = { op, sha, sip, tip };
    return verdict::ok;
}

learn_result learn(const learn_input &in)
{
    bool gratuitous = in.accept && in.op == ARPOP_REQUEST && in.tip_is_sip && in.sip_unicast;
    learn_result r = {};
    if (in.have_entry)
        r.update = true;
    else if (in.accept && ((in.op == ARPOP_REPLY && in.sip_unicast) || gratuitous))
        r.create = r.update = true;
    if (!r.update)
        return r;
    r.override = in.lock_expired || gratuitous;
    r.state = in.op == ARPOP_REPLY && in.to_host ? NUD_REACHABLE : NUD_STALE;
    return r;
}

int mc_map(__be32 addr, u8 *haddr, unsigned short dev_type, const u8 *broadcast,
           unsigned int addr_len, int dir)
{
    u32 group = ntohl(addr);
    switch (dev_type) {
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI:
        haddr[0] = 0x01;
        haddr[1] = 0x00;
        haddr[2] = 0x5e;
        haddr[3] = (u8)((group >> 16) & 0x7f);
        haddr[4] = (u8)(group >> 8);
        haddr[5] = (u8)group;
        return 0;
    case ARPHRD_INFINIBAND: {
        if (addr_len < 10)
            return -EINVAL;
        static const u8 head[5] = { 0x00, 0xff, 0xff, 0xff, 0xff };
        memcpy(haddr, head, sizeof(head));
        haddr[5] = (u8)(0x10 | (broadcast[5] & 0x0f));
        haddr[6] = 0x40;
        haddr[7] = 0x1b;
        haddr[8] = broadcast[8];
        haddr[9] = broadcast[9];
        memset(haddr + 10, 0, 6);
        haddr[16] = (u8)((group >> 24) & 0x0f);
        haddr[17] = (u8)(group >> 16);
        haddr[18] = (u8)(group >> 8);
        haddr[19] = (u8)group;
        return 0;
    }
    case ARPHRD_IPGRE: {
        static const u8 zero[4] = {};
        if (addr_len >= 4 && memcmp(broadcast, zero, 4))
            memcpy(haddr, broadcast, 4);
        else
            memcpy(haddr, &addr, 4);
        return 0;
    }
    default:
        if (!dir)
            return -EINVAL;
        memcpy(haddr, broadcast, addr_len);
        return 0;
    }
}

void format_hw(char *buf, unsigned int size, const u8 *ha, unsigned int len,
               unsigned short dev_type)
{
    static const char hex[] = "0123456789abcdef";
    unsigned int k = 0;
    auto put = [&](char c) {
        if (k + 1 < size)
            buf[k++] = c;
    };
    if ((dev_type == ARPHRD_AX25 || dev_type == ARPHRD_NETROM) && len >= 7) {
        // A call sign: six shifted characters, then the station number.
        for (int i = 0; i < 6; i++) {
            char c = (char)((ha[i] >> 1) & 0x7f);
            if (c != ' ')
                put(c);
        }
        put('-');
        unsigned int ssid = (ha[6] >> 1) & 0x0f;
        if (ssid >= 10)
            put((char)('0' + ssid / 10));
        put((char)('0' + ssid % 10));
    } else {
        if (len > 9)
            len = 9;
        for (unsigned int i = 0; i < len; i++) {
            if (i)
                put(':');
            put(hex[ha[i] >> 4]);
            put(hex[ha[i] & 0x0f]);
        }
    }
    if (size)
        buf[k] = '\0';
}

} // namespace arp
