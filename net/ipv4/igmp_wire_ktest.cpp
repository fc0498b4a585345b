// IGMP messages as they leave a test device: reports and leaves of each
// version, forced per device, captured by a tap and checked field by field.
#include "../core/rxdev_fixture.h"
#include "ipv4_ktest.h"
#include <tovra/igmp.h>
#include <tovra/inetdevice.h>
#include <tovra/inet_sock.h>
#include <tovra/ip.h>
#include <tovra/checksum.h>
#include <tovra/errno.h>

namespace {

using ipv4_ktest::ip4;

// The IGMP frames a device sends, in order.
struct tap {
    static constexpr unsigned int MAX = 32;
    struct packet_type pt;
    spinlock_t lock;
    wait_queue_head_t wq;
    unsigned int n;
    u8 frame[MAX][128];
    unsigned int len[MAX];
};
struct tap *seen;

int tap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    // Outgoing frames start at their link header.
    unsigned int off = (unsigned int)(skb->data - skb_mac_header(skb));
    u8 buf[128] = {};
    unsigned int len = skb->len + off < sizeof(buf) ? skb->len + off : sizeof(buf);
    if (skb_copy_bits(skb, -(int)off, buf, (int)len) == 0 && len > ETH_HLEN + 24 &&
        buf[12] == 0x08 && buf[13] == 0x00 && buf[ETH_HLEN + 9] == IPPROTO_IGMP) {
        spin_lock_bh(&seen->lock);
        if (seen->n < tap::MAX) {
            memcpy(seen->frame[seen->n], buf, len);
            seen->len[seen->n] = len;
        }
        seen->n++;
        spin_unlock_bh(&seen->lock);
        wake_up(&seen->wq);
    }
    kfree_skb(skb);
    return 0;
}

bool wait_frames(unsigned int count)
{
    return wait_event_timeout(seen->wq, READ_ONCE(seen->n) >= count, 20 * HZ) > 0;
}

struct sender {
    struct inet_sock *inet;
    sender()
    {
        inet = (struct inet_sock *)kzalloc(sizeof(*inet), GFP_KERNEL);
        if (inet)
            sock_net_set(&inet->sk, &init_net);
    }
    ~sender()
    {
        if (inet) {
            ip_mc_drop_socket(&inet->sk);
            kfree(inet);
        }
    }
    int join(__be32 g, int ifindex) const
    {
        struct ip_mreqn mr = {};
        mr.imr_multiaddr.s_addr = g;
        mr.imr_ifindex = ifindex;
        return ip_mc_join_group(&inet->sk, &mr);
    }
    int leave(__be32 g, int ifindex) const
    {
        struct ip_mreqn mr = {};
        mr.imr_multiaddr.s_addr = g;
        mr.imr_ifindex = ifindex;
        return ip_mc_leave_group(&inet->sk, &mr);
    }
};

// Checks frame i: an IPv4 header of 24 bytes with router alert, TTL 1,
// TOS 0xC0, both sums right, to dst at the group's Ethernet address; then
// the IGMP type. Returns the IGMP message.
const u8 *check_frame(struct ktest *__kt, unsigned int i, __be32 dst, u8 type)
{
    const u8 *f = seen->frame[i];
    const u8 *ip = f + ETH_HLEN;
    u32 h = be32_to_cpu(dst);
    const u8 mac[6] = { 0x01, 0x00, 0x5e, (u8)((h >> 16) & 0x7f), (u8)(h >> 8), (u8)h };
    KEXPECT(memcmp(f, mac, 6) == 0, "frame %u: link destination", i);
    KEXPECT_EQ(ip[0], 0x46, "frame %u", i);
    KEXPECT_EQ(ip[1], 0xc0, "frame %u", i);
    KEXPECT_EQ(ip[8], 1, "frame %u: TTL", i);
    KEXPECT(ip[20] == 148 && ip[21] == 4, "frame %u: router alert", i);
    KEXPECT_EQ(ip_fast_csum(ip, 6), 0, "frame %u: header sum", i);
    __be32 d;
    memcpy(&d, ip + 16, 4);
    KEXPECT_EQ(d, dst, "frame %u", i);
    unsigned int tot = (unsigned int)ip[2] << 8 | ip[3];
    KEXPECT(tot >= 24 + 8 && ETH_HLEN + tot <= seen->len[i], "frame %u: length %u", i, tot);
    const u8 *igmp = ip + 24;
    KEXPECT_EQ(ip_compute_csum(igmp, (int)(tot - 24)), 0, "frame %u: IGMP sum", i);
    KEXPECT_EQ(igmp[0], type, "frame %u", i);
    return igmp;
}

} // namespace

KTEST(igmp_wire, reports_and_leaves_of_each_version)
{
    struct net_device *dev = rxtest::create("igmpw%d");
    KASSERT(dev);
    rtnl_lock();
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    rtnl_unlock();
    KASSERT(in_dev, "interface configuration gives the device its IPv4 state");
    seen = (struct tap *)kzalloc(sizeof(*seen), GFP_KERNEL);
    KASSERT(seen);
    spin_lock_init(&seen->lock);
    init_waitqueue_head(&seen->wq);
    seen->pt.type = htons(ETH_P_ALL);
    seen->pt.dev = dev;
    seen->pt.func = tap_rcv;
    dev_add_pack(&seen->pt);
    sender s;
    KASSERT(s.inet);
    const __be32 G = ip4(239, 3, 3, 3), H = ip4(239, 3, 3, 4);
    int ifi = dev->ifindex;

    // Version 2: a report to the group soon after the join; the leave goes
    // to all routers because this host reported last.
    IN_DEV_CONF_SET(in_dev, FORCE_IGMP_VERSION, 2);
    KASSERT(s.join(G, ifi) == 0);
    KASSERT(wait_frames(1));
    const u8 *m = check_frame(__kt, 0, G, 0x16);
    __be32 g;
    memcpy(&g, m + 4, 4);
    KEXPECT_EQ(g, G);
    KEXPECT_EQ(s.leave(G, ifi), 0);
    KASSERT(wait_frames(2));
    m = check_frame(__kt, 1, ip4(224, 0, 0, 2), 0x17);
    memcpy(&g, m + 4, 4);
    KEXPECT_EQ(g, G);

    // Version 1: a report, and no leave: the next frame is H's report.
    IN_DEV_CONF_SET(in_dev, FORCE_IGMP_VERSION, 1);
    KASSERT(s.join(G, ifi) == 0);
    KASSERT(wait_frames(3));
    check_frame(__kt, 2, G, 0x12);
    KEXPECT_EQ(s.leave(G, ifi), 0);
    KASSERT(s.join(H, ifi) == 0);
    KASSERT(wait_frames(4));
    check_frame(__kt, 3, H, 0x12);
    KEXPECT_EQ(s.leave(H, ifi), 0);

    // Version 3: a join is a change to exclude mode, a leave a change to
    // include mode, each announced twice (robustness 2) to 224.0.0.22.
    IN_DEV_CONF_SET(in_dev, FORCE_IGMP_VERSION, 0);
    unsigned int base = READ_ONCE(seen->n);
    KASSERT(s.join(G, ifi) == 0);
    KASSERT(wait_frames(base + 2));
    for (unsigned int i = base; i < base + 2; i++) {
        m = check_frame(__kt, i, ip4(224, 0, 0, 22), 0x22);
        KEXPECT_EQ(m[6] << 8 | m[7], 1, "frame %u: one record", i);
        KEXPECT_EQ(m[8], 4, "frame %u: change to exclude", i);
        KEXPECT_EQ(m[10] << 8 | m[11], 0, "frame %u: no sources", i);
        memcpy(&g, m + 12, 4);
        KEXPECT_EQ(g, G, "frame %u", i);
    }
    base = READ_ONCE(seen->n);
    KEXPECT_EQ(s.leave(G, ifi), 0);
    KASSERT(wait_frames(base + 2));
    for (unsigned int i = base; i < base + 2; i++) {
        m = check_frame(__kt, i, ip4(224, 0, 0, 22), 0x22);
        KEXPECT_EQ(m[8], 3, "frame %u: change to include", i);
        memcpy(&g, m + 12, 4);
        KEXPECT_EQ(g, G, "frame %u", i);
    }

    dev_remove_pack(&seen->pt);
    synchronize_net();
    rxtest::destroy(dev);
    kfree(seen);
    seen = nullptr;
}
