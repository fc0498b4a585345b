// Packets IPv4 sends on its own behalf, seen on a device's link: replies
// to a received packet without a socket (source checks, routing, the
// transport sum finished, the packet's priority and queue kept), and a
// tunnel's outer header put before a packet.
#include <tovra/ktest.h>
#include <tovra/route.h>
#include <tovra/ip.h>
#include <tovra/ip_tunnels.h>
#include <tovra/checksum.h>
#include <uapi/tovra/in.h>
#include "route_ktest.h"

using namespace route_ktest;

namespace {

// Builds packets by hand, gives them to two IPv4 send paths and reads back the frames caught by
// the fixture's test device. The reply test walks a table of addresses, flags and bound devices,
// with a fresh received segment for each row; the tunnel test sends two packets over one route to
// compare their headers. Both add a neighbour entry for PEER first, so that a frame can leave
// without waiting for address resolution. Frames caught earlier are dropped before sending, so
// what is counted or read belongs to the send under test.
constexpr __be32 OWN = ip4(10, 61, 0, 1), PEER = ip4(10, 61, 0, 5);

// A received TCP-like segment from PEER port 1234 to us port 80, with its
// route attached.
struct sk_buff *received_segment(struct net_device *dev)
{
    u8 l4[20] = {};
    l4[0] = 0x04;   // source port 1234
    l4[1] = 0xd2;
    l4[3] = 80;     // destination port 80
    u8 pkt[40];
    ipv4_ktest::build_ipv4(pkt, PEER, OWN, IPPROTO_TCP, l4, sizeof(l4));
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    memcpy(skb_put(skb, sizeof(pkt)), pkt, sizeof(pkt));
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, 20);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IP);
    // Cleared so that the packet counts as one without IP options, whatever the control block held
    // before.
    memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
    // Attaches the input route. On failure the buffer is freed here, so the caller gets either a
    // routed packet or null.
    if (ip_route_input(skb, OWN, PEER, 0, dev)) {
        kfree_skb(skb);
        return nullptr;
    }
    return skb;
}

} // namespace

KTEST(ip_output, unicast_reply_without_a_socket)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    KASSERT(f.d.add_neighbour(PEER, ipv4_ktest::peer_mac) == 0);
    struct {
        const char *what;
        __be32 saddr, daddr;
        int flags, bound;
        bool sent;
    } cases[] = {
        { "reply", OWN, PEER, 0, 0, true },
        { "from an address not ours", ip4(10, 61, 0, 99), PEER, 0, 0, false },
        { "from it, source not checked", ip4(10, 61, 0, 99), PEER, IP_REPLY_ARG_NOSRCCHECK, 0,
          true },
        { "to nowhere", OWN, ip4(198, 18, 0, 1), 0, 0, false },
        { "through the device", OWN, PEER, 0, f.ifindex(), true },
        { "through a device that is not there", OWN, PEER, 0, 0x7fff0000, false },
    };
    for (auto &k : cases) {
        struct sk_buff *in = received_segment(f.d.dev);
        KASSERT(in, "%s", k.what);
        in->priority = 5;
        skb_set_queue_mapping(in, 0);
        // A header with the ports swapped and its sum at byte 16, then data.
        u8 reply[28] = {};
        reply[1] = 80;
        reply[2] = 0x04;
        reply[3] = 0xd2;
        // The eight data bytes run from 0x44 to 0x4b, all different, so a shifted or lost byte
        // shows in the comparison.
        for (int i = 20; i < 28; i++)
            reply[i] = (u8)(0x30 + i);
        struct ip_reply_arg arg = {};
        arg.iov[0].iov_base = reply;
        arg.iov[0].iov_len = sizeof(reply);
        arg.flags = k.flags;
        // The seed covers the pseudo-header alone, and the sum field in reply stays 0: the send
        // path has to add the segment and store the result. The offset counts 16-bit words, so 8
        // means byte 16.
        arg.csum = csum_tcpudp_nofold(k.saddr, k.daddr, sizeof(reply), IPPROTO_TCP, 0);
        arg.csumoffset = 8;
        arg.bound_dev_if = k.bound;
        arg.tos = 0x10;
        f.d.drop_sent();
        // Bottom halves are off around the call, as they are when a reply is sent from packet
        // receive.
        local_bh_disable();
        ip_send_unicast_reply(&init_net, in, k.daddr, k.saddr, &arg, sizeof(reply));
        local_bh_enable();
        kfree_skb(in);
        KEXPECT_EQ(f.d.sent_count(), k.sent ? 1u : 0u, "%s", k.what);
        if (!k.sent || !f.d.sent_count())
            continue;
        struct sk_buff *out = next_ipv4(f.d);
        // 14 bytes of Ethernet header, 20 of IPv4 and 28 of reply make 62.
        KASSERT(out && out->len == ETH_HLEN + 20 + sizeof(reply), "%s: %u", k.what,
                out ? out->len : 0);
        const struct iphdr *iph = frame_ipv4(out);
        KEXPECT(iph->saddr == k.saddr && iph->daddr == k.daddr, "%s", k.what);
        KEXPECT_EQ(iph->protocol, IPPROTO_TCP, "%s", k.what);
        KEXPECT_EQ(iph->tos, 0x10, "%s", k.what);
        KEXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0, "%s: header sum", k.what);
        const u8 *l4 = (const u8 *)iph + 20;
        // Bytes 16 and 17 are left out of the comparison, as the sender writes the sum there.
        KEXPECT(!memcmp(l4, reply, 16) && !memcmp(l4 + 18, reply + 18, sizeof(reply) - 18),
                "%s", k.what);
        // The stored sum makes the segment's own sum come out right.
        __sum16 check = csum_tcpudp_magic(k.saddr, k.daddr, sizeof(reply), IPPROTO_TCP,
                                          csum_partial(l4, sizeof(reply), 0));
        KEXPECT_EQ(check, 0, "%s: transport sum", k.what);
        KEXPECT_EQ(out->priority, 5u, "%s", k.what);
        KEXPECT(!out->sk, "%s: not charged to the reply socket", k.what);
        kfree_skb(out);
    }
}

KTEST(ip_output, tunnel_header_before_a_packet)
{
    fixture f;
    KASSERT(f.ok(), "route: %d", f.route_err);
    KASSERT(f.d.add_neighbour(PEER, ipv4_ktest::peer_mac) == 0);
    struct flowi4 fl4 = {};
    fl4.daddr = PEER;
    struct rtable *rt = __ip_route_output_key(&init_net, &fl4);
    KASSERT(!IS_ERR(rt), "%ld", PTR_ERR(rt));
    f.d.drop_sent();

    u16 ids[2] = {};
    for (int i = 0; i < 2; i++) {
        struct sk_buff *skb = alloc_skb(LL_MAX_HEADER + 20 + 40, GFP_KERNEL);
        KASSERT(skb);
        // Leaves room for the 20-byte outer header and the link header, so both fit in front of
        // the inner bytes without moving them.
        skb_reserve(skb, LL_MAX_HEADER + 20);
        u8 *inner = skb_put(skb, 40);
        // Adding i gives the two packets different contents, so a frame from the first send cannot
        // pass for the second.
        for (int j = 0; j < 40; j++)
            inner[j] = (u8)(j * 3 + i);
        skb->mark = 0x55;
        skb->skb_iif = 3;
        // The send uses up one route reference, hence a clone for each packet; the reference from
        // the lookup is put at the end.
        int r = iptunnel_xmit((struct rtable *)dst_clone(&rt->dst), skb, OWN, PEER, IPPROTO_GRE,
                              0x28, 7, htons(IP_DF), false);
        KEXPECT_EQ(r, 40, "the inner length");
        struct sk_buff *out = next_ipv4(f.d);
        KASSERT(out && out->len == ETH_HLEN + 60, "%u", out ? out->len : 0);
        const struct iphdr *iph = frame_ipv4(out);
        KEXPECT(iph->version == 4 && iph->ihl == 5);
        KEXPECT_EQ(ntohs(iph->tot_len), 60);
        KEXPECT(iph->saddr == OWN && iph->daddr == PEER);
        KEXPECT_EQ(iph->protocol, IPPROTO_GRE);
        KEXPECT_EQ(iph->tos, 0x28);
        KEXPECT_EQ(iph->ttl, 7);
        KEXPECT(iph->frag_off == htons(IP_DF));
        KEXPECT_EQ(ip_fast_csum(iph, 5), 0);
        const u8 *p = (const u8 *)iph + 20;
        bool same = true;
        for (int j = 0; j < 40; j++)
            same &= p[j] == (u8)(j * 3 + i);
        KEXPECT(same, "inner packet unchanged");
        // Marks of the inner packet's own path do not follow it out.
        KEXPECT_EQ(out->mark, 0u);
        ids[i] = ntohs(iph->id);
        kfree_skb(out);
    }
    // One identification per packet sent.
    KEXPECT_EQ((u16)(ids[1] - ids[0]), 1, "%u then %u", ids[0], ids[1]);
    ip_rt_put(rt);
}
