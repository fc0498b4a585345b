// netpoll on a test device whose transmit records frames (and can refuse
// them) and whose poll controller counts its calls: set-up refusals that
// leave no state, the UDP frames it builds (compared byte for byte with
// frames built here), the busy transmit lock and a refusing driver (the
// frame is retried by the work), endpoints sharing one device's state, the
// receive filter (directly and through the receive path), the ARP and
// neighbour-discovery answers while trapped, a NAPI context polled by
// netpoll, a device that is down opened by the set-up, and one unregistered
// while the set-up waits for its carrier.
#include <tovra/ktest.h>
#include "no_ipv6_fixture.h"
#include <tovra/netpoll.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_rx.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/checksum.h>
#include <tovra/completion.h>
#include <tovra/jiffies.h>
#include <tovra/delay.h>
#include <tovra/preempt.h>
#include <tovra/bottom_half.h>
#include <tovra/kthread.h>
#include <tovra/notifier.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/inetdevice.h>
#include <uapi/tovra/if_arp.h>
#include "../ipv4/devinet_internal.h"
#include <tovra/addrconf.h>
#include <tovra/if_inet6.h>

extern "C" unsigned int carrier_timeout;

namespace {

constexpr int FRAMES = 8;
constexpr int FRAME_MAX = 160;
u8 frames[FRAMES][FRAME_MAX];
int frame_len[FRAMES];
int nframes;
bool refuse;
bool xmit_irqs_on;          // a transmit that ran with interrupts on
int polls, napi_polls;
int napi_trapped;           // netpoll_trap() seen inside the NAPI poll
DEFINE_RAW_SPINLOCK(rec_lock);
DECLARE_COMPLETION(rec_done);

netdev_tx_t rec_xmit(struct sk_buff *skb, struct net_device *)
{
    if (READ_ONCE(refuse))
        return NETDEV_TX_BUSY;
    unsigned long flags;
    raw_spin_lock_irqsave(&rec_lock, flags);
    if (!irqs_disabled_flags(flags))
        xmit_irqs_on = true;
    if (nframes < FRAMES) {
        frame_len[nframes] = (int)skb->len;
        skb_copy_bits(skb, 0, frames[nframes], (int)min(skb->len, (unsigned int)FRAME_MAX));
    }
    nframes++;
    raw_spin_unlock_irqrestore(&rec_lock, flags);
    complete(&rec_done);
    dev_kfree_skb_any(skb);
    return NETDEV_TX_OK;
}

void rec_poll(struct net_device *)
{
    polls++;
}

const struct net_device_ops polled_ops = {
    .ndo_start_xmit = rec_xmit,
    .ndo_poll_controller = rec_poll,
};
const struct net_device_ops unpolled_ops = {
    .ndo_start_xmit = rec_xmit,
};

struct test_dev {
    struct net_device *dev = nullptr;
    int refs = 0;           // the references held without netpoll
    explicit test_dev(const struct net_device_ops *ops, bool up = true,
                      unsigned int priv_flags = 0)
    {
        dev = alloc_netdev(0, "nptest%d", ether_setup);
        if (!dev)
            return;
        dev->netdev_ops = ops;
        dev->priv_flags |= priv_flags;
        eth_hw_addr_random(dev);
        rtnl_lock();
        int err = register_netdevice(dev);
        if (!err)
            ktest_netdev_without_ipv6(dev);
        if (!err && up)
            err = dev_open(dev);
        // The pending link event holds a reference: settle it now.
        if (!err)
            linkwatch_forget_dev(dev);
        rtnl_unlock();
        if (err) {
            free_netdev(dev);
            dev = nullptr;
        } else {
            refs = netdev_refcnt_read(dev);
        }
        nframes = 0;
        refuse = false;
        xmit_irqs_on = false;
        polls = napi_polls = 0;
        reinit_completion(&rec_done);
    }
    ~test_dev()
    {
        if (!dev)
            return;
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

constexpr u8 LOCAL_IP[4] = {10, 0, 0, 1};
constexpr u8 REMOTE_IP[4] = {10, 0, 0, 2};
constexpr u8 REMOTE_MAC[ETH_ALEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr u8 LOCAL_IP6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 REMOTE_IP6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

void endpoint(struct netpoll *np, struct net_device *dev)
{
    memset(np, 0, sizeof(*np));
    np->name = "ktest";
    strlcpy(np->dev_name, dev->name, IFNAMSIZ);
    np->local_port = 6665;
    np->remote_port = 6666;
    memcpy(&np->local_ip.ip, LOCAL_IP, 4);
    memcpy(&np->remote_ip.ip, REMOTE_IP, 4);
    memcpy(np->remote_mac, REMOTE_MAC, ETH_ALEN);
}

void put16(u8 *p, unsigned int v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

u16 get16(const u8 *p)
{
    return (u16)(p[0] << 8 | p[1]);
}

// The one's-complement sum of the 16-bit big-endian words of p, added to sum.
u32 sum16(const u8 *p, int len, u32 sum)
{
    for (int i = 0; i + 1 < len; i += 2)
        sum += get16(p + i);
    if (len & 1)
        sum += (u32)p[len - 1] << 8;
    return sum;
}

u16 fold(u32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

// The frame netpoll must send, built by hand from the wire format.
int expected_udp4(u8 *f, const struct net_device *dev, const char *msg, int len, u16 id)
{
    memcpy(f, REMOTE_MAC, ETH_ALEN);
    memcpy(f + 6, dev->dev_addr, ETH_ALEN);
    put16(f + 12, 0x0800);
    u8 *ip = f + 14;
    memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, (unsigned int)(28 + len));
    put16(ip + 4, id);
    ip[8] = 64;
    ip[9] = 17;
    memcpy(ip + 12, LOCAL_IP, 4);
    memcpy(ip + 16, REMOTE_IP, 4);
    put16(ip + 10, fold(sum16(ip, 20, 0)));
    u8 *udp = ip + 20;
    put16(udp, 6665);
    put16(udp + 2, 6666);
    put16(udp + 4, (unsigned int)(8 + len));
    put16(udp + 6, 0);
    memcpy(udp + 8, msg, (size_t)len);
    u32 pseudo = sum16(ip + 12, 8, 17 + (u32)(8 + len));
    u16 c = fold(sum16(udp, 8 + len, pseudo));
    put16(udp + 6, c ? c : 0xffff);
    return 14 + 28 + len;
}

// An Ethernet/IPv6/UDP frame from smac, saddr and sport to dmac, daddr and
// dport; its length.
int fill_udp6(u8 *f, const u8 *dmac, const u8 *smac, const u8 *saddr, const u8 *daddr,
              unsigned int sport, unsigned int dport, u8 hop_limit, const char *msg, int len)
{
    memcpy(f, dmac, ETH_ALEN);
    memcpy(f + 6, smac, ETH_ALEN);
    put16(f + 12, 0x86dd);
    u8 *ip = f + 14;
    memset(ip, 0, 40);
    ip[0] = 0x60;
    put16(ip + 4, (unsigned int)(8 + len));
    ip[6] = 17;
    ip[7] = hop_limit;
    memcpy(ip + 8, saddr, 16);
    memcpy(ip + 24, daddr, 16);
    u8 *udp = ip + 40;
    put16(udp, sport);
    put16(udp + 2, dport);
    put16(udp + 4, (unsigned int)(8 + len));
    put16(udp + 6, 0);
    memcpy(udp + 8, msg, (size_t)len);
    u32 pseudo = sum16(ip + 8, 32, 17 + (u32)(8 + len));
    u16 c = fold(sum16(udp, 8 + len, pseudo));
    put16(udp + 6, c ? c : 0xffff);
    return 14 + 48 + len;
}

int expected_udp6(u8 *f, const struct net_device *dev, const char *msg, int len)
{
    return fill_udp6(f, REMOTE_MAC, dev->dev_addr, LOCAL_IP6, REMOTE_IP6, 6665, 6666, 32, msg, len);
}

KTEST(netpoll, setup_refusals_leave_no_state)
{
    struct netpoll np;
    // No poll controller, or the driver says no.
    const struct {
        const struct net_device_ops *ops;
        unsigned int priv_flags;
    } unpollable[] = {{&unpolled_ops, 0}, {&polled_ops, IFF_DISABLE_NETPOLL}};
    for (const auto &c : unpollable) {
        test_dev t(c.ops, true, c.priv_flags);
        KASSERT(t.dev);
        endpoint(&np, t.dev);
        KEXPECT_EQ(netpoll_setup(&np), -ENOTSUPP, "flags %#x", c.priv_flags);
        KEXPECT(!t.dev->npinfo);
        KEXPECT(!np.dev);
        KEXPECT_EQ(netdev_refcnt_read(t.dev), t.refs);
    }

    test_dev p(&polled_ops);
    KASSERT(p.dev);
    endpoint(&np, p.dev);
    strlcpy(np.dev_name, "nosuchdev", IFNAMSIZ);
    KEXPECT_EQ(netpoll_setup(&np), -ENODEV);
    endpoint(&np, p.dev);
    np.local_ip.ip = 0;
    KEXPECT_EQ(netpoll_setup(&np), -EDESTADDRREQ);
    endpoint(&np, p.dev);
    np.ipv6 = true;
    memset(&np.local_ip, 0, sizeof(np.local_ip));
    KEXPECT_EQ(netpoll_setup(&np), -EDESTADDRREQ);
    KEXPECT(!p.dev->npinfo);
    KEXPECT_EQ(netdev_refcnt_read(p.dev), p.refs);
}

KTEST(netpoll, setup_takes_the_first_address_of_the_device)
{
    test_dev t(&polled_ops);
    KASSERT(t.dev);
    struct in_ifaddr *ifa = devinet::inet_alloc_ifa();
    KASSERT(ifa);
    ifa->ifa_local = ifa->ifa_address = htonl(0x0a090807);
    ifa->ifa_prefixlen = 24;
    ifa->ifa_mask = inet_make_mask(24);
    ifa->ifa_valid_lft = ifa->ifa_preferred_lft = INFINITY_LIFE_TIME;
    ifa->ifa_flags = IFA_F_PERMANENT;
    rtnl_lock();
    struct in_device *in_dev = __in_dev_get_rtnl(t.dev);
    KASSERT(in_dev, "no IPv4 state");
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;
    strlcpy(ifa->ifa_label, t.dev->name, IFNAMSIZ);
    int err = inet_insert_ifa(ifa);
    rtnl_unlock();
    KASSERT(err == 0);

    struct netpoll np;
    endpoint(&np, t.dev);
    np.local_ip.ip = 0;
    KASSERT(netpoll_setup(&np) == 0);
    KEXPECT(np.local_ip.ip == htonl(0x0a090807));
    netpoll_cleanup(&np);

    // IPv6: an address that is not link-local (datagrams are routed);
    // a device with only a link-local one has none to give.
    static const u8 link_local[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    static const u8 global[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    static const struct {
        const u8 *add;
        int ret;
    } steps[] = {{link_local, -EDESTADDRREQ}, {global, 0}};
    for (const auto &st : steps) {
        rtnl_lock();
        struct inet6_dev *idev = __in6_dev_get(t.dev);
        if (idev)
            idev->cnf.disable_ipv6 = 0;
        struct in6_addr addr;
        memcpy(&addr, st.add, sizeof(addr));
        err = idev ? inet6_addr_add(dev_net(t.dev), t.dev->ifindex, &addr, nullptr, 64,
                                    IFA6F_NODAD | IFA6F_NOPREFIXROUTE, LIFETIME6_INFINITE,
                                    LIFETIME6_INFINITE)
                   : -ENODEV;
        rtnl_unlock();
        KASSERT(err == 0, "%d", err);
        endpoint(&np, t.dev);
        np.ipv6 = true;
        memset(&np.local_ip, 0, sizeof(np.local_ip));
        memcpy(np.remote_ip.bytes, REMOTE_IP6, 16);
        int ret = netpoll_setup(&np);
        KEXPECT_EQ(ret, st.ret);
        if (ret)
            continue;
        KEXPECT(!memcmp(np.local_ip.bytes, global, 16));
        netpoll_cleanup(&np);
    }
}

KTEST(netpoll, udp_frames_are_byte_exact_with_rising_ids)
{
    test_dev t(&polled_ops);
    KASSERT(t.dev);
    struct netpoll np;
    endpoint(&np, t.dev);
    KASSERT(netpoll_setup(&np) == 0);
    KEXPECT(t.dev->npinfo != nullptr);
    KEXPECT_EQ(netdev_refcnt_read(t.dev), t.refs + 1);

    const char *msgs[] = {"hello", "", "an odd-length line!"};
    for (const char *m : msgs)
        netpoll_send_udp(&np, m, (int)strlen(m));
    KASSERT(nframes == 3, "%d frames", nframes);
    // The first identification depends on earlier clients; then +1 each.
    u16 id0 = get16(frames[0] + 14 + 4);
    u8 want[FRAME_MAX];
    for (int i = 0; i < 3; i++) {
        int len = expected_udp4(want, t.dev, msgs[i], (int)strlen(msgs[i]), (u16)(id0 + i));
        KEXPECT_EQ(frame_len[i], len, "frame %d", i);
        KEXPECT(!memcmp(frames[i], want, (size_t)len), "frame %d differs", i);
    }
    KEXPECT(!xmit_irqs_on, "the driver was called with interrupts on");

    // A payload that makes the sum come to 0 goes out with 0xffff: the
    // payload's own sum is chosen to cancel the rest.
    char zero[2] = {0, 0};
    netpoll_send_udp(&np, zero, 2);
    KASSERT(nframes == 4);
    u16 c = get16(frames[3] + 14 + 20 + 6);
    char fix[2] = {(char)(c >> 8), (char)c};
    netpoll_send_udp(&np, fix, 2);
    KASSERT(nframes == 5);
    int len = expected_udp4(want, t.dev, fix, 2, (u16)(id0 + 4));
    KEXPECT_EQ(get16(want + 14 + 20 + 6), 0xffff);
    KEXPECT(!memcmp(frames[4], want, (size_t)len));
    netpoll_cleanup(&np);
    KEXPECT(!np.dev);
    KEXPECT(!t.dev->npinfo);
    KEXPECT_EQ(netdev_refcnt_read(t.dev), t.refs);

    // The same over IPv6.
    endpoint(&np, t.dev);
    np.ipv6 = true;
    memcpy(np.local_ip.bytes, LOCAL_IP6, 16);
    memcpy(np.remote_ip.bytes, REMOTE_IP6, 16);
    KASSERT(netpoll_setup(&np) == 0);
    netpoll_send_udp(&np, "six", 3);
    KASSERT(nframes == 6);
    len = expected_udp6(want, t.dev, "six", 3);
    KEXPECT_EQ(frame_len[5], len);
    KEXPECT(!memcmp(frames[5], want, (size_t)len));
    netpoll_cleanup(&np);
}

// The transmit lock held elsewhere, or a driver that refuses: netpoll
// polls between its tries, then leaves the frame to the retry work.
KTEST(netpoll, busy_lock_and_refusing_driver_queue_the_frame_for_the_work)
{
    test_dev t(&polled_ops);
    KASSERT(t.dev);
    struct netpoll np;
    endpoint(&np, t.dev);
    KASSERT(netpoll_setup(&np) == 0);
    struct netdev_queue *txq = netdev_get_tx_queue(t.dev, 0);

    __netif_tx_lock_bh(txq);
    // Each run of the retry work takes the frame out of the queue while it
    // tries the lock. Its kick is interrupt work that runs in a task on this
    // CPU: with preemption off, the work has not started when the queue is
    // looked at.
    preempt_disable();
    netpoll_send_udp(&np, "late", 4);
    KEXPECT_EQ(nframes, 0);
    // One poll per failed try: a jiffy's worth of 50 us waits.
    int tries = (int)(jiffies_to_usecs(1) / 50);
    KEXPECT(polls >= tries, "%d polls, %d tries", polls, tries);
    KEXPECT_EQ(skb_queue_len(&t.dev->npinfo->txq), 1u);
    preempt_enable();
    // A later frame does not overtake the queued one.
    netpoll_send_udp(&np, "later", 5);
    KEXPECT_EQ(nframes, 0);
    __netif_tx_unlock_bh(txq);
    for (int i = 0; i < 2; i++)
        KASSERT(wait_for_completion_timeout(&rec_done, 30 * HZ) > 0, "frame %d", i);
    KEXPECT(!memcmp(frames[0] + 14 + 28, "late", 4));
    KEXPECT(!memcmp(frames[1] + 14 + 28, "later", 5));
    KEXPECT(!xmit_irqs_on);

    WRITE_ONCE(refuse, true);
    polls = 0;
    netpoll_send_udp(&np, "refused", 7);
    KEXPECT_EQ(nframes, 2);
    KEXPECT(polls >= tries, "%d polls", polls);
    WRITE_ONCE(refuse, false);
    KASSERT(wait_for_completion_timeout(&rec_done, 30 * HZ) > 0);
    KEXPECT_EQ(nframes, 3);
    KEXPECT(!memcmp(frames[2] + 14 + 28, "refused", 7));
    netpoll_cleanup(&np);
}

int hook_calls, hook_port, hook_offset, hook_len;
struct netpoll *hook_np;
char hook_data[16];

void hook(struct netpoll *np, int source, struct sk_buff *skb, int offset, int len)
{
    hook_calls++;
    hook_np = np;
    hook_port = source;
    hook_offset = offset;
    hook_len = len;
    memcpy(hook_data, skb->data + offset, (size_t)min(len, 16));
}

void reset_hook()
{
    hook_calls = hook_port = hook_offset = hook_len = 0;
    hook_np = nullptr;
    memset(hook_data, 0, sizeof(hook_data));
}

enum class damage { none, udp_sum, ip_sum, ip_len_past_end, udp_len, other_port, other_host };

// The IPv4 header and UDP datagram from REMOTE to LOCAL, damaged as asked.
void fill_udp4(u8 *ip, const char *payload, int len, damage d)
{
    memset(ip, 0, 20);
    ip[0] = 0x45;
    put16(ip + 2, (unsigned int)(28 + len + (d == damage::ip_len_past_end ? 1 : 0)));
    ip[8] = 64;
    ip[9] = 17;
    memcpy(ip + 12, REMOTE_IP, 4);
    memcpy(ip + 16, LOCAL_IP, 4);
    put16(ip + 10, fold(sum16(ip, 20, 0)) ^ (d == damage::ip_sum ? 1 : 0));
    u8 *udp = ip + 20;
    put16(udp, 6666);
    put16(udp + 2, d == damage::other_port ? 7777 : 6665);
    put16(udp + 4, (unsigned int)(8 + len + (d == damage::udp_len ? 2 : 0)));
    put16(udp + 6, 0);
    memcpy(udp + 8, payload, (size_t)len);
    u32 pseudo = sum16(ip + 12, 8, 17 + (u32)(8 + len));
    put16(udp + 6, fold(sum16(udp, 8 + len, pseudo)) ^ (d == damage::udp_sum ? 0x100 : 0));
}

// A received IPv4/UDP datagram from REMOTE to LOCAL as a driver hands it
// over (data at the IP header), damaged as asked.
struct sk_buff *udp_skb(struct net_device *dev, const char *payload, int len, damage d)
{
    struct sk_buff *skb = netdev_alloc_skb(dev, (unsigned int)(14 + 28 + len));
    if (!skb)
        return nullptr;
    u8 *f = (u8 *)skb_put(skb, (unsigned int)(14 + 28 + len));
    memcpy(f, dev->dev_addr, ETH_ALEN);
    if (d == damage::other_host)
        f[0] ^= 0x02;   // still unicast
    memcpy(f + 6, REMOTE_MAC, ETH_ALEN);
    put16(f + 12, 0x0800);
    fill_udp4(f + 14, payload, len, d);
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

// The same datagram behind an 802.1Q tag (VLAN 5), or only the first keep
// bytes after the tag's type when keep is not negative.
struct sk_buff *tagged_udp_skb(struct net_device *dev, const char *payload, int len, int keep)
{
    int full = 14 + 4 + 28 + len;
    int size = keep < 0 ? full : 14 + keep;
    struct sk_buff *skb = netdev_alloc_skb(dev, (unsigned int)full);
    if (!skb)
        return nullptr;
    u8 f[14 + 4 + 28 + 16];
    if (full > (int)sizeof(f)) {
        kfree_skb(skb);
        return nullptr;
    }
    memcpy(f, dev->dev_addr, ETH_ALEN);
    memcpy(f + 6, REMOTE_MAC, ETH_ALEN);
    put16(f + 12, 0x8100);
    put16(f + 14, 5);
    put16(f + 16, 0x0800);
    fill_udp4(f + 18, payload, len, damage::none);
    memcpy(skb_put(skb, (unsigned int)size), f, (size_t)size);
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

// An IPv6/UDP datagram from src to dst, port 6666 to 6665, as received.
struct sk_buff *udp6_skb(struct net_device *dev, const u8 *src, const u8 *dst, const char *payload,
                         int len)
{
    struct sk_buff *skb = netdev_alloc_skb(dev, (unsigned int)(14 + 48 + len));
    if (!skb)
        return nullptr;
    u8 *f = (u8 *)skb_put(skb, (unsigned int)(14 + 48 + len));
    fill_udp6(f, dev->dev_addr, REMOTE_MAC, src, dst, 6666, 6665, 64, payload, len);
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

int skb_frees;
void count_free(struct sk_buff *)
{
    skb_frees++;
}

int filter(struct sk_buff *skb, struct netpoll_info *ni)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&ni->rx_lock, flags);
    int r = __netpoll_rx(skb, ni);
    raw_spin_unlock_irqrestore(&ni->rx_lock, flags);
    return r;
}

KTEST(netpoll, receive_filter_hands_matching_udp_to_the_hook)
{
    test_dev t(&polled_ops);
    KASSERT(t.dev);
    struct netpoll np;
    endpoint(&np, t.dev);
    np.rx_skb_hook = hook;
    KASSERT(netpoll_setup(&np) == 0);
    struct netpoll_info *ni = t.dev->npinfo;
    KEXPECT_EQ(ni->rx_flags & NETPOLL_RX_ENABLED, NETPOLL_RX_ENABLED);

    reset_hook();
    struct sk_buff *skb = udp_skb(t.dev, "ping", 4, damage::none);
    KASSERT(skb);
    KEXPECT_EQ(filter(skb, ni), 1);
    KEXPECT_EQ(hook_calls, 1);
    KEXPECT(hook_np == &np);
    KEXPECT_EQ(hook_port, 6666);
    KEXPECT_EQ(hook_len, 4);
    KEXPECT_EQ(hook_offset, 28);
    KEXPECT(!memcmp(hook_data, "ping", 4));

    // An IPv6 endpoint whose addresses' first words are 0 (v4-mapped) does
    // not take IPv4 datagrams, whatever those words compare to.
    {
        struct netpoll v6;
        endpoint(&v6, t.dev);
        v6.ipv6 = true;
        const u8 mapped_local[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
        const u8 mapped_remote[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
        memcpy(v6.local_ip.bytes, mapped_local, 16);
        memcpy(v6.remote_ip.bytes, mapped_remote, 16);
        v6.rx_skb_hook = hook;
        KASSERT(netpoll_setup(&v6) == 0);
        reset_hook();
        skb = udp_skb(t.dev, "four", 4, damage::none);
        KASSERT(skb);
        KEXPECT_EQ(filter(skb, ni), 1);
        KEXPECT_EQ(hook_calls, 1, "an IPv4 datagram reached the IPv6 endpoint");
        KEXPECT(hook_np == &np);
        // Nor does the IPv4 endpoint take an IPv6 datagram between the
        // addresses its own ones spell as the first words.
        u8 src[16] = {}, dst[16] = {};
        memcpy(src, REMOTE_IP, 4);
        memcpy(dst, LOCAL_IP, 4);
        reset_hook();
        skb = udp6_skb(t.dev, src, dst, "six", 3);
        KASSERT(skb);
        int r = filter(skb, ni);
        KEXPECT_EQ(r, 0);
        KEXPECT_EQ(hook_calls, 0, "an IPv6 datagram reached the IPv4 endpoint");
        if (!r)
            kfree_skb(skb);
        // The IPv6 endpoint takes its own.
        reset_hook();
        skb = udp6_skb(t.dev, mapped_remote, mapped_local, "six", 3);
        KASSERT(skb);
        KEXPECT_EQ(filter(skb, ni), 1);
        KEXPECT_EQ(hook_calls, 1);
        KEXPECT(hook_np == &v6);
        netpoll_cleanup(&v6);
    }

    // Damaged or not ours: no hook, and the packet goes on (the caller
    // still owns it) unless the system is trapped, when it is consumed.
    const damage bad[] = {damage::udp_sum, damage::ip_sum, damage::ip_len_past_end,
                          damage::udp_len, damage::other_port, damage::other_host};
    for (int trap = 0; trap < 2; trap++) {
        if (trap)
            netpoll_set_trap(1);
        KEXPECT_EQ(netpoll_trap(), trap);
        for (damage d : bad) {
            reset_hook();
            skb = udp_skb(t.dev, "ping", 4, d);
            KASSERT(skb);
            int r = filter(skb, ni);
            KEXPECT_EQ(r, trap, "damage %d, trapped %d", (int)d, trap);
            KEXPECT_EQ(hook_calls, 0, "damage %d", (int)d);
            if (!r)
                kfree_skb(skb);
        }
        if (trap)
            netpoll_set_trap(0);
    }
    KEXPECT_EQ(netpoll_trap(), 0);

    // Through the receive path: netif_rx gives the datagram to netpoll.
    reset_hook();
    skb = udp_skb(t.dev, "rx", 2, damage::none);
    KASSERT(skb);
    KEXPECT_EQ(netif_rx_ni(skb), NET_RX_DROP);
    KEXPECT_EQ(hook_calls, 1);
    KEXPECT(!memcmp(hook_data, "rx", 2));

    // A cleanup takes the state off the device while a packet on its way
    // found it: the packet goes on with the state it found.
    reset_hook();
    skb = udp_skb(t.dev, "late", 4, damage::none);
    KASSERT(skb);
    netpoll_detail::rx_found_pause.fn = [](struct sk_buff *s) { RCU_INIT_POINTER(s->dev->npinfo, nullptr); };
    WRITE_ONCE(netpoll_detail::rx_found_pause.task, current);
    KEXPECT_EQ(netif_rx_ni(skb), NET_RX_DROP);
    KEXPECT(!READ_ONCE(netpoll_detail::rx_found_pause.task), "no pause");
    WRITE_ONCE(netpoll_detail::rx_found_pause.task, nullptr);
    rcu_assign_pointer(t.dev->npinfo, ni);
    KEXPECT_EQ(hook_calls, 1);

    netpoll_cleanup(&np);
    KEXPECT(!t.dev->npinfo);
}

// A tagged frame is untagged before the filter looks at it, but only where
// it lies: untagging a frame too short for its tag frees it, and a shared
// or cloned one would be copied (taking the caller's reference). Such
// frames go back to the caller as they came, unless the system is trapped.
KTEST(netpoll, receive_filter_untags_only_frames_it_may_take)
{
    test_dev t(&polled_ops);
    KASSERT(t.dev);
    struct netpoll np;
    endpoint(&np, t.dev);
    np.rx_skb_hook = hook;
    KASSERT(netpoll_setup(&np) == 0);
    struct netpoll_info *ni = t.dev->npinfo;

    enum class share { no, shared, cloned };
    struct {
        const char *what;
        int keep;           // bytes after the tag's type, -1 for the whole frame
        share sh;
        bool trapped;
        int taken;
        int hooks;
    } const cases[] = {
        {"whole", -1, share::no, false, 1, 1},
        {"tag cut short", 2, share::no, false, 0, 0},
        {"no room for the header", 0, share::no, false, 0, 0},
        {"shared", -1, share::shared, false, 0, 0},
        {"cloned", -1, share::cloned, false, 0, 0},
        {"tag cut short, trapped", 2, share::no, true, 1, 0},
        {"shared, trapped", -1, share::shared, true, 1, 0},
    };
    for (const auto &c : cases) {
        reset_hook();
        skb_frees = 0;
        struct sk_buff *skb = tagged_udp_skb(t.dev, "vlan", 4, c.keep);
        KASSERT(skb);
        skb->destructor = count_free;
        struct sk_buff *clone = nullptr;
        if (c.sh == share::shared)
            skb_get(skb);
        if (c.sh == share::cloned) {
            clone = skb_clone(skb, GFP_KERNEL);
            KASSERT(clone);
        }
        unsigned int len = skb->len;
        if (c.trapped)
            netpoll_set_trap(1);
        int r = filter(skb, ni);
        if (c.trapped)
            netpoll_set_trap(0);
        KEXPECT_EQ(r, c.taken, "%s", c.what);
        KEXPECT_EQ(hook_calls, c.hooks, "%s", c.what);
        if (c.hooks)
            KEXPECT(!memcmp(hook_data, "vlan", 4), "%s", c.what);
        if (!r) {
            // Handed back: still the caller's, as it came.
            KEXPECT_EQ(skb_frees, 0, "%s", c.what);
            if (!skb_frees) {
                KEXPECT_EQ(atomic_read(&skb->users), c.sh == share::shared ? 2 : 1, "%s",
                           c.what);
                KEXPECT_EQ(skb->len, len, "%s", c.what);
                KEXPECT_EQ(skb->protocol, htons(ETH_P_8021Q), "%s", c.what);
                kfree_skb(skb);
            }
        }
        if (c.sh == share::shared && (r || !skb_frees))
            kfree_skb(skb);     // the other holder's reference
        if (clone)
            kfree_skb(clone);
    }
    netpoll_cleanup(&np);
}

// An ARP request for the endpoint's address, as received.
struct sk_buff *arp_request(struct net_device *dev, const u8 *target_ip)
{
    struct sk_buff *skb = netdev_alloc_skb(dev, 14 + 28);
    if (!skb)
        return nullptr;
    u8 *f = (u8 *)skb_put(skb, 14 + 28);
    memset(f, 0xff, ETH_ALEN);
    memcpy(f + 6, REMOTE_MAC, ETH_ALEN);
    put16(f + 12, 0x0806);
    u8 *a = f + 14;
    put16(a, ARPHRD_ETHER);
    put16(a + 2, 0x0800);
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, 1);
    memcpy(a + 8, REMOTE_MAC, 6);
    memcpy(a + 14, REMOTE_IP, 4);
    memset(a + 18, 0, 6);
    memcpy(a + 24, target_ip, 4);
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

// An endpoint without a hook is not on the receiver list: detaching it
// first must leave the list (and the other endpoint's receive) intact.
KTEST(netpoll, endpoints_share_the_device_state)
{
    test_dev t(&polled_ops);
    KASSERT(t.dev);
    struct netpoll a, b;
    endpoint(&a, t.dev);
    endpoint(&b, t.dev);
    a.rx_skb_hook = hook;
    b.local_port = 7000;
    KASSERT(netpoll_setup(&a) == 0);
    struct netpoll_info *ni = t.dev->npinfo;
    KASSERT(netpoll_setup(&b) == 0);
    KEXPECT(t.dev->npinfo == ni);
    KEXPECT_EQ(atomic_read(&ni->refcnt), 2);
    netpoll_cleanup(&b);
    KEXPECT(t.dev->npinfo == ni);
    KEXPECT_EQ(atomic_read(&ni->refcnt), 1);
    // The state no longer names the detached endpoint (its client frees it).
    KEXPECT(ni->netpoll != &b);
    KEXPECT(list_is_singular(&ni->rx_np) && ni->rx_np.next == &a.rx);
    KEXPECT_EQ(ni->rx_flags & NETPOLL_RX_ENABLED, NETPOLL_RX_ENABLED);
    reset_hook();
    struct sk_buff *skb = udp_skb(t.dev, "a", 1, damage::none);
    KASSERT(skb);
    KEXPECT_EQ(filter(skb, ni), 1);
    KEXPECT_EQ(hook_calls, 1);
    netpoll_send_udp(&a, "a", 1);
    KASSERT(nframes == 1);
    KEXPECT_EQ(get16(frames[0] + 14 + 20), 6665);
    // Answering for a while trapped goes out without the endpoint attached
    // last, which is gone.
    netpoll_set_trap(1);
    skb = arp_request(t.dev, LOCAL_IP);
    KASSERT(skb);
    KEXPECT_EQ(filter(skb, ni), 1);
    unsigned long flags;
    local_irq_save(flags);
    netpoll_poll_dev(t.dev);
    local_irq_restore(flags);
    netpoll_set_trap(0);
    KASSERT(nframes == 2, "%d frames", nframes);
    KEXPECT_EQ(get16(frames[1] + 12), 0x0806);
    KEXPECT_EQ(get16(frames[1] + 14 + 6), 2);
    netpoll_cleanup(&a);
    KEXPECT(!t.dev->npinfo);
    KEXPECT_EQ(netdev_refcnt_read(t.dev), t.refs);
}

KTEST(netpoll, trapped_arp_requests_are_answered_at_the_next_poll)
{
    test_dev t(&polled_ops);
    KASSERT(t.dev);
    struct netpoll np;
    endpoint(&np, t.dev);
    np.rx_skb_hook = hook;
    KASSERT(netpoll_setup(&np) == 0);
    struct netpoll_info *ni = t.dev->npinfo;

    // Not trapped: ARP goes to the normal path.
    struct sk_buff *skb = arp_request(t.dev, LOCAL_IP);
    KASSERT(skb);
    KEXPECT_EQ(filter(skb, ni), 0);
    kfree_skb(skb);

    netpoll_set_trap(1);
    const u8 other_ip[4] = {10, 0, 0, 9};
    const u8 loop_ip[4] = {127, 0, 0, 1};
    const u8 *targets[] = {other_ip, loop_ip, LOCAL_IP};
    for (const u8 *ip : targets) {
        skb = arp_request(t.dev, ip);
        KASSERT(skb);
        KEXPECT_EQ(filter(skb, ni), 1);
    }
    KEXPECT_EQ(skb_queue_len(&ni->neigh_tx), 3u);
    KEXPECT_EQ(nframes, 0);
    unsigned long flags;
    local_irq_save(flags);
    netpoll_poll_dev(t.dev);
    local_irq_restore(flags);
    netpoll_set_trap(0);
    KEXPECT_EQ(polls, 1);
    KEXPECT_EQ(skb_queue_len(&ni->neigh_tx), 0u);
    // One answer: only the request for the endpoint's address.
    KASSERT(nframes == 1, "%d frames", nframes);
    u8 want[14 + 28];
    memcpy(want, REMOTE_MAC, 6);
    memcpy(want + 6, t.dev->dev_addr, 6);
    put16(want + 12, 0x0806);
    u8 *a = want + 14;
    put16(a, ARPHRD_ETHER);
    put16(a + 2, 0x0800);
    a[4] = 6;
    a[5] = 4;
    put16(a + 6, 2);
    memcpy(a + 8, t.dev->dev_addr, 6);
    memcpy(a + 14, LOCAL_IP, 4);
    memcpy(a + 18, REMOTE_MAC, 6);
    memcpy(a + 24, REMOTE_IP, 4);
    KEXPECT_EQ(frame_len[0], (int)sizeof(want));
    KEXPECT(!memcmp(frames[0], want, sizeof(want)));
    netpoll_cleanup(&np);
}

// A neighbour solicitation from the remote host for target, sent to dst.
struct sk_buff *ns_request(struct net_device *dev, const u8 *dst, const u8 *target)
{
    struct sk_buff *skb = netdev_alloc_skb(dev, 14 + 40 + 24);
    if (!skb)
        return nullptr;
    u8 *f = (u8 *)skb_put(skb, 14 + 40 + 24);
    memcpy(f, dev->dev_addr, ETH_ALEN);
    memcpy(f + 6, REMOTE_MAC, ETH_ALEN);
    put16(f + 12, 0x86dd);
    u8 *ip = f + 14;
    memset(ip, 0, 40 + 24);
    ip[0] = 0x60;
    put16(ip + 4, 24);
    ip[6] = 58;
    ip[7] = 255;
    memcpy(ip + 8, REMOTE_IP6, 16);
    memcpy(ip + 24, dst, 16);
    ip[40] = 135;
    memcpy(ip + 48, target, 16);
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

// While trapped, a solicitation for the endpoint's IPv6 address gets one
// advertisement back, from that address to the solicitor's address and
// hardware address; one for another address gets none, and none is sent
// by a device that does not take router advertisements.
KTEST(netpoll, trapped_neighbour_solicitations_are_answered)
{
    test_dev t(&polled_ops);
    KASSERT(t.dev);
    struct netpoll np;
    endpoint(&np, t.dev);
    np.ipv6 = true;
    memcpy(np.local_ip.bytes, LOCAL_IP6, 16);
    memcpy(np.remote_ip.bytes, REMOTE_IP6, 16);
    np.rx_skb_hook = hook;
    KASSERT(netpoll_setup(&np) == 0);
    struct netpoll_info *ni = t.dev->npinfo;
    struct inet6_dev *idev = in6_dev_get(t.dev);
    KASSERT(idev, "no IPv6 state");
    const int accept_ra = idev->cnf.accept_ra;
    const u8 other[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    static const struct {
        int accept_ra;
        bool ours;
        int answers;
    } cases[] = {{1, true, 1}, {1, false, 0}, {0, true, 0}};
    netpoll_set_trap(1);
    for (const auto &c : cases) {
        idev->cnf.accept_ra = c.accept_ra;
        nframes = 0;
        const u8 *addr = c.ours ? LOCAL_IP6 : other;
        struct sk_buff *skb = ns_request(t.dev, addr, addr);
        KASSERT(skb);
        KEXPECT_EQ(filter(skb, ni), 1);
        unsigned long flags;
        local_irq_save(flags);
        netpoll_poll_dev(t.dev);
        local_irq_restore(flags);
        KEXPECT_EQ(skb_queue_len(&ni->neigh_tx), 0u);
        KEXPECT_EQ(nframes, c.answers, "accept_ra %d ours %d", c.accept_ra, c.ours);
        if (nframes != 1)
            continue;
        u8 want[14 + 40 + 24] = {};
        memcpy(want, REMOTE_MAC, 6);
        memcpy(want + 6, t.dev->dev_addr, 6);
        put16(want + 12, 0x86dd);
        u8 *ip = want + 14;
        ip[0] = 0x60;
        put16(ip + 4, 24);
        ip[6] = 58;
        ip[7] = 255;
        memcpy(ip + 8, LOCAL_IP6, 16);
        memcpy(ip + 24, REMOTE_IP6, 16);
        u8 *na = ip + 40;
        na[0] = 136;
        na[4] = 0x40;
        memcpy(na + 8, LOCAL_IP6, 16);
        u32 pseudo = sum16(ip + 8, 32, 24 + 58);
        put16(na + 2, fold(sum16(na, 24, pseudo)));
        KEXPECT_EQ(frame_len[0], (int)sizeof(want));
        KEXPECT(!memcmp(frames[0], want, sizeof(want)));
    }
    netpoll_set_trap(0);
    idev->cnf.accept_ra = accept_ra;
    in6_dev_put(idev);
    netpoll_cleanup(&np);
}

constexpr u16 ETH_P_NPTEST = 0x88b5;     // local experimental: only the tap takes it
int stack_rx;               // frames the tap got from the stack
bool napi_delivers;         // the NAPI poll receives one such frame

int tap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    stack_rx++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

void receive_test_frame(struct net_device *dev)
{
    struct sk_buff *skb = netdev_alloc_skb(dev, 14 + 32);
    if (!skb)
        return;
    u8 *f = (u8 *)skb_put(skb, 14 + 32);
    memset(f, 0, 14 + 32);
    memcpy(f, dev->dev_addr, ETH_ALEN);
    memcpy(f + 6, REMOTE_MAC, ETH_ALEN);
    put16(f + 12, ETH_P_NPTEST);
    skb->protocol = eth_type_trans(skb, dev);
    netif_receive_skb(skb);
}

// A NAPI poll that records what netpoll lets it see.
int napi_poll(struct napi_struct *n, int budget)
{
    napi_polls++;
    napi_trapped = netpoll_trap();
    if (napi_delivers)
        receive_test_frame(n->dev);
    // While netpoll polls, napi_complete leaves the context scheduled.
    napi_complete(n);
    return 0;
}

KTEST(netpoll, poll_runs_the_controller_and_scheduled_napi_trapped)
{
    test_dev t(&polled_ops);
    KASSERT(t.dev);
    static struct napi_struct napi;
    netif_napi_add(t.dev, &napi, napi_poll, 16);
    napi_enable(&napi);
    struct netpoll np;
    endpoint(&np, t.dev);
    KASSERT(netpoll_setup(&np) == 0);

    unsigned long flags;
    local_irq_save(flags);
    netpoll_poll_dev(t.dev);
    local_irq_restore(flags);
    KEXPECT_EQ(polls, 1);
    KEXPECT_EQ(napi_polls, 0, "an idle context is not polled");

    // Marked scheduled but on no CPU's list: only netpoll polls it.
    KASSERT(napi_schedule_prep(&napi));
    local_irq_save(flags);
    netpoll_poll_dev(t.dev);
    local_irq_restore(flags);
    KEXPECT_EQ(polls, 2);
    KEXPECT_EQ(napi_polls, 1);
    KEXPECT_EQ(napi_trapped, 1);
    KEXPECT_EQ(netpoll_trap(), 0);
    KEXPECT(test_bit(NAPI_STATE_SCHED, &napi.state), "netpoll does not complete it");
    KEXPECT(!test_bit(NAPI_STATE_NPSVC, &napi.state));
    KEXPECT_EQ(t.dev->npinfo->rx_flags & NETPOLL_RX_DROP, 0ul);

    // What the context receives while netpoll polls it is dropped, also
    // for an endpoint without receivers; outside netpoll's poll the same
    // frame reaches the stack.
    struct packet_type tap = {};
    tap.type = htons(ETH_P_NPTEST);
    tap.dev = t.dev;
    tap.func = tap_rcv;
    dev_add_pack(&tap);
    stack_rx = 0;
    napi_delivers = true;
    local_irq_save(flags);
    netpoll_poll_dev(t.dev);
    local_irq_restore(flags);
    napi_delivers = false;
    KEXPECT_EQ(polls, 3);
    KEXPECT_EQ(napi_polls, 2);
    KEXPECT_EQ(stack_rx, 0, "received in netpoll's poll, handed to the stack");
    local_bh_disable();
    receive_test_frame(t.dev);
    local_bh_enable();
    KEXPECT_EQ(stack_rx, 1);
    dev_remove_pack(&tap);
    clear_bit(NAPI_STATE_SCHED, &napi.state);

    // A device being opened or closed holds dev_lock: no poll then.
    down(&t.dev->npinfo->dev_lock);
    local_irq_save(flags);
    netpoll_poll_dev(t.dev);
    local_irq_restore(flags);
    up(&t.dev->npinfo->dev_lock);
    KEXPECT_EQ(polls, 3);

    netpoll_cleanup(&np);
    napi_disable(&napi);
    netif_napi_del(&napi);
}

KTEST(netpoll, setup_opens_a_down_device_and_distrusts_instant_carrier)
{
    test_dev t(&polled_ops, false);
    KASSERT(t.dev);
    KASSERT(!netif_running(t.dev));
    struct netpoll np;
    endpoint(&np, t.dev);
    // Carrier comes at the first look of a wait of 115 days (more than
    // 32-bit jiffies hold): the wait must not have run out before it.
    netif_carrier_off(t.dev);
    const unsigned int timeout = carrier_timeout;
    carrier_timeout = 10000000;
    netpoll_detail::carrier_wait_pause.fn = [](struct net_device *d) { netif_carrier_on(d); };
    WRITE_ONCE(netpoll_detail::carrier_wait_pause.task, current);
    unsigned long start = jiffies;
    KASSERT(netpoll_setup(&np) == 0);
    carrier_timeout = timeout;
    KEXPECT(!READ_ONCE(netpoll_detail::carrier_wait_pause.task), "the wait ran out at once");
    WRITE_ONCE(netpoll_detail::carrier_wait_pause.task, nullptr);
    KEXPECT(netif_carrier_ok(t.dev));
    // The carrier came within 100 ms: the 4-second pause follows.
    KEXPECT(time_after_eq(jiffies, start + msecs_to_jiffies(4000)), "%lu jiffies",
            jiffies - start);
    KEXPECT(netif_running(t.dev));
    netpoll_send_udp(&np, "up", 2);
    // Besides the device's own IPv6 traffic as it came up: one IPv4 frame.
    int ipv4 = 0;
    for (int i = 0; i < nframes && i < FRAMES; i++)
        ipv4 += get16(frames[i] + 12) == ETH_P_IP;
    KEXPECT_EQ(ipv4, 1);
    netpoll_cleanup(&np);
}

// No time to wait and no carrier: the wait runs out, and a carrier that never
// came is not distrusted (no 4-second pause, no such line).
KTEST(netpoll, setup_whose_carrier_wait_runs_out_does_not_pause)
{
    test_dev t(&polled_ops, false);
    KASSERT(t.dev);
    struct netpoll np;
    endpoint(&np, t.dev);
    netif_carrier_off(t.dev);
    const unsigned int timeout = carrier_timeout;
    carrier_timeout = 0;
    int err;
    bool timed_out, paused;
    {
        ktest_console_capture cap;
        err = netpoll_setup(&np);
        const char *text = cap.finish();
        timed_out = strstr(text, "netpoll: ktest: timeout waiting for carrier");
        paused = strstr(text, "carrier detect appears untrustworthy");
    }
    carrier_timeout = timeout;
    KEXPECT_EQ(err, 0);
    KEXPECT(timed_out);
    KEXPECT(!paused, "paused without a carrier");
    if (!err)
        netpoll_cleanup(&np);
}

// The device is unregistered while the set-up waits for its carrier, out of
// rtnl_mutex: the set-up must not attach to it afterwards.
struct {
    struct net_device *dev;
    unsigned long entered;
    struct notifier_block nb;
    struct completion unregistering, done;
} ur;

int ur_event(struct notifier_block *, unsigned long event, void *ptr)
{
    if (event == NETDEV_UNREGISTER && netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr) == ur.dev)
        complete(&ur.unregistering);
    return NOTIFY_DONE;
}

int ur_unregister(void *)
{
    unregister_netdev(ur.dev);
    complete(&ur.done);
    return 0;
}

void ur_pause(struct net_device *d)
{
    // The carrier comes after the first 100 ms (no 4-second pause), then
    // the device goes while the set-up sleeps.
    ur.entered = jiffies;
    while (!time_after(jiffies, ur.entered + HZ / 10))
        msleep(10);
    netif_carrier_on(d);
    struct task_struct *k = kthread_run(ur_unregister, nullptr, "ktnpunreg");
    if (!IS_ERR(k))
        wait_for_completion_timeout(&ur.unregistering, 30 * HZ);
}

KTEST(netpoll, setup_refuses_a_device_unregistered_during_the_carrier_wait)
{
    test_dev t(&polled_ops, false);
    KASSERT(t.dev);
    struct netpoll np;
    endpoint(&np, t.dev);
    ur.dev = t.dev;
    init_completion(&ur.unregistering);
    init_completion(&ur.done);
    ur.nb = {};
    ur.nb.notifier_call = ur_event;
    KASSERT(register_netdevice_notifier(&ur.nb) == 0);
    netif_carrier_off(t.dev);
    netpoll_detail::carrier_wait_pause.fn = ur_pause;
    WRITE_ONCE(netpoll_detail::carrier_wait_pause.task, current);
    int err = netpoll_setup(&np);
    KEXPECT(!READ_ONCE(netpoll_detail::carrier_wait_pause.task), "no pause");
    WRITE_ONCE(netpoll_detail::carrier_wait_pause.task, nullptr);
    KEXPECT_EQ(err, -ENODEV);
    KEXPECT(!np.dev);
    if (!err)
        netpoll_cleanup(&np);
    // Returns once the set-up let go of its reference.
    bool gone = wait_for_completion_timeout(&ur.done, 60 * HZ) > 0;
    unregister_netdevice_notifier(&ur.nb);
    KASSERT(gone, "the unregistration did not end");
    free_netdev(t.dev);
    t.dev = nullptr;
}

} // namespace
