// The NS8390 core library on the emulator's NE2000 card (PCI or ISA, the
// boot's --nic) wired to the host frame peer (tools/netpeer.py): frames
// sent reach the peer byte-exact (it checks and counts them), frames the
// peer sends on request reach the driver's receive path byte-exact (a tap
// on the board's block_input records what the library hands on), filters,
// bad frames from the wire dropped and counted, both transmit buffers busy,
// a transmit time-out's reset, close and reopen. Named-only: it needs the
// card and the peer.
#include <tovra/ktest.h>
#include <tovra/netdevice.h>
#include <tovra/netdev_xmit.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/skbuff.h>
#include <tovra/wait.h>
#include <tovra/delay.h>
#include <tovra/interrupt.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/pci.h>
#include <tovra/isa.h>
#include <tovra/ioport.h>
#include <tovra/netpoll.h>
#include <tovra/completion.h>
#include "ne2k.h"
#include "../../../../net/core/no_ipv6_fixture.h"

namespace {

// The peer's protocol (tools/netpeer.py).
constexpr u16 CTRL_TYPE = 0x88B5;
constexpr u16 DATA_TYPE = 0x88B6;
constexpr u8 PEER_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x01};
constexpr u8 GUEST_MAC[ETH_ALEN] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr u8 MCAST_MAC[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x09};
constexpr u8 FOREIGN_MAC[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x99};
constexpr u8 BCAST_MAC[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
enum kind : u8 { UNICAST, BROADCAST, MULTICAST, FOREIGN, LENGTH_LIE, ZEROS };
constexpr int HEADER_LEN = ETH_HLEN + 6;
constexpr long WAIT = 30 * HZ;  // against hangs only

u8 pattern(u32 seq, int i)
{
    return (u8)(seq * 7 + (u32)i * 13 + ((u32)i >> 8));
}

void put16(u8 *p, u16 v)
{
    p[0] = (u8)(v >> 8);
    p[1] = (u8)v;
}

void put32(u8 *p, u32 v)
{
    put16(p, (u16)(v >> 16));
    put16(p + 2, (u16)v);
}

u32 get32(const u8 *p)
{
    return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

// What the library handed on, as block_input filled it.
constexpr int TAP_FRAMES = 64;
struct tap_record {
    int len;
    u8 data[1518];
};
tap_record records[TAP_FRAMES];
int nrecords;           // frames seen; frame n is in records[n % TAP_FRAMES]
DEFINE_SPINLOCK(tap_lock);
DECLARE_WAIT_QUEUE_HEAD(tap_wait);
void (*board_block_input)(struct net_device *, int, struct sk_buff *, int);

void tap_block_input(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset)
{
    board_block_input(dev, count, skb, ring_offset);
    spin_lock(&tap_lock);
    tap_record &r = records[nrecords % TAP_FRAMES];
    r.len = count;
    memcpy(r.data, skb->data, (size_t)min(count, 1518));
    nrecords++;
    spin_unlock(&tap_lock);
    wake_up(&tap_wait);
}

u16 next_tag = 1;

// Whether one of the last frames seen is the first of request tag's.
bool tap_has(u16 tag)
{
    int seen = READ_ONCE(nrecords);
    for (int n = max(seen - TAP_FRAMES / 2, 0); n < seen; n++) {
        const tap_record &r = records[n % TAP_FRAMES];
        if (r.len >= 20 && get32(r.data + 14) == (u32)tag << 16)
            return true;
    }
    return false;
}

struct card {
    struct net_device *dev = nullptr;
    struct ei_device *ei = nullptr;
    struct ktest *__kt;
    // The transmit watchdog times host time: a host that stalls the guest
    // past the driver's 200 ms would reset the chip, and drop what its ring
    // holds, in the middle of a case. The cases' own waits guard against
    // hangs; the driver's bound comes back at the end.
    int watchdog_timeo = 0;

    explicit card(struct ktest *t) : __kt(t)
    {
        rtnl_lock();
        struct net_device *d;
        for_each_netdev(&init_net, d) {
            if (d->netdev_ops && d->netdev_ops->ndo_start_xmit == ei_start_xmit) {
                dev = d;
                break;
            }
        }
        if (dev) {
            ei = (struct ei_device *)netdev_priv(dev);
            // The peer counts every frame: none of IPv6's own.
            if (!(dev->flags & IFF_UP)) {
                ktest_netdev_without_ipv6(dev);
                dev_open(dev);
            }
            watchdog_timeo = dev->watchdog_timeo;
            dev->watchdog_timeo = (int)WAIT;
        }
        rtnl_unlock();
        if (!dev)
            return;
        spin_lock(&ei->page_lock);
        board_block_input = ei->block_input;
        ei->block_input = tap_block_input;
        spin_unlock(&ei->page_lock);
        reset_tap();
    }
    ~card()
    {
        if (!dev)
            return;
        spin_lock(&ei->page_lock);
        ei->block_input = board_block_input;
        dev->watchdog_timeo = watchdog_timeo;
        spin_unlock(&ei->page_lock);
    }
    void reset_tap()
    {
        spin_lock(&tap_lock);
        nrecords = 0;
        spin_unlock(&tap_lock);
    }
    // The tap sees a frame in the middle of the handler's walk, before the
    // walk counts it in the card's statistics; the handler holds page_lock
    // throughout, so once the lock is free again every frame seen is counted.
    bool wait_records(int n)
    {
        if (wait_event_timeout(tap_wait, READ_ONCE(nrecords) >= n, WAIT) <= 0)
            return false;
        spin_lock(&ei->page_lock);
        spin_unlock(&ei->page_lock);
        return true;
    }

    // Hands a frame to the driver as the core's queue does, waiting while
    // the queue is stopped: under the queue's lock, stamping its start,
    // from which the transmit watchdog times a stopped queue (the driver
    // leaves the stamp to the core; a stale one times out a busy queue).
    bool xmit(const u8 *frame, int len)
    {
        struct sk_buff *skb = netdev_alloc_skb(dev, (unsigned int)len);
        if (!skb)
            return false;
        memcpy(skb_put(skb, (unsigned int)len), frame, (size_t)len);
        struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
        for (int waited = 0; waited < 30000; waited++) {
            __netif_tx_lock_bh(txq);
            int rc = netif_xmit_stopped(txq) ? NETDEV_TX_BUSY : dev_hard_start_xmit(skb, dev, txq);
            __netif_tx_unlock_bh(txq);
            if (rc == NETDEV_TX_OK)
                return true;
            msleep(1);
        }
        kfree_skb(skb);
        return false;
    }

    u16 request(kind k, int count, int length)
    {
        u8 f[ETH_ZLEN] = {};
        u16 tag = next_tag++;
        memcpy(f, PEER_MAC, ETH_ALEN);
        memcpy(f + 6, dev->dev_addr, ETH_ALEN);
        put16(f + 12, CTRL_TYPE);
        memcpy(f + 14, "TVNPS", 5);
        put16(f + 19, tag);
        f[21] = k;
        put16(f + 23, (u16)count);
        put16(f + 25, (u16)length);
        KEXPECT(xmit(f, sizeof(f)), "request %d", tag);
        return tag;
    }

    // The peer's tally of the data frames it checked: good, bad, fault text.
    bool query(u32 *good, u32 *bad, char *fault, int fault_len)
    {
        u8 f[ETH_ZLEN] = {};
        u16 tag = next_tag++;
        memcpy(f, PEER_MAC, ETH_ALEN);
        memcpy(f + 6, dev->dev_addr, ETH_ALEN);
        put16(f + 12, CTRL_TYPE);
        memcpy(f + 14, "TVNPQ", 5);
        put16(f + 19, tag);
        int seen = READ_ONCE(nrecords);
        if (!xmit(f, sizeof(f)) || !wait_records(seen + 1))
            return false;
        tap_record &r = records[seen % TAP_FRAMES];
        if (r.len < 29 || memcmp(r.data + 14, "TVNPA", 5))
            return false;
        *good = get32(r.data + 21);
        *bad = get32(r.data + 25);
        int n = min(r.len - 29, fault_len - 1);
        memcpy(fault, r.data + 29, (size_t)n);
        fault[n] = 0;
        return true;
    }

    // A data frame for the peer: seq and length after the Ethernet header,
    // then the pattern.
    bool send_data(u32 seq, int len)
    {
        static u8 f[1514];
        memcpy(f, PEER_MAC, ETH_ALEN);
        memcpy(f + 6, dev->dev_addr, ETH_ALEN);
        put16(f + 12, DATA_TYPE);
        put32(f + 14, seq);
        put16(f + 18, (u16)len);
        for (int i = HEADER_LEN; i < len; i++)
            f[i] = pattern(seq, i);
        return xmit(f, len);
    }
};

// Record n holds the peer's frame `nth` of request `tag`: length bytes (at
// least 60, QEMU's card pads) with the data pattern.
void expect_data_frame(struct ktest *__kt, int n, const u8 *dst, u16 tag, int nth, int length)
{
    KASSERT(n < TAP_FRAMES);
    const tap_record &r = records[n];
    u32 seq = (u32)tag << 16 | (u32)nth;
    int want = max(length, ETH_ZLEN);
    KEXPECT_EQ(r.len, want, "record %d", n);
    u8 head[HEADER_LEN];
    memcpy(head, dst, ETH_ALEN);
    memcpy(head + 6, PEER_MAC, ETH_ALEN);
    put16(head + 12, DATA_TYPE);
    put32(head + 14, seq);
    put16(head + 18, (u16)length);
    KEXPECT(!memcmp(r.data, head, (size_t)min(length, HEADER_LEN)), "record %d header", n);
    for (int i = min(length, HEADER_LEN); i < r.len; i++) {
        u8 expect = i < length ? pattern(seq, i) : 0;
        if (r.data[i] != expect) {
            KEXPECT_EQ(r.data[i], expect, "record %d byte %d", n, i);
            return;
        }
    }
}

KTEST(ne2k, probe_reads_the_station_address_from_the_prom)
{
    card c(__kt);
    KASSERT(c.dev, "no NS8390 device");
    KEXPECT(!memcmp(c.dev->dev_addr, GUEST_MAC, ETH_ALEN), "%pM", c.dev->dev_addr);
    KEXPECT(!memcmp(c.dev->perm_addr, GUEST_MAC, ETH_ALEN), "%pM", c.dev->perm_addr);
    KEXPECT_EQ(c.ei->tx_start_page, 0x40);
    KEXPECT_EQ(c.ei->rx_start_page, 0x4c);
    KEXPECT_EQ(c.ei->stop_page, 0x80);
    KEXPECT_EQ(c.watchdog_timeo, 50);
    KEXPECT(netif_running(c.dev));
}

KTEST(ne2k, frames_sent_reach_the_peer_byte_exact)
{
    card c(__kt);
    KASSERT(c.dev);
    // Short frames go out as 60 bytes, their tail zeroed; back-to-back
    // bursts keep both transmit buffers loaded.
    const int lens[] = {20, 59, 60, 61, 100, 1000, 1513, 1514};
    u32 good0 = 0, bad0 = 0;
    char fault[96];
    KASSERT(c.query(&good0, &bad0, fault, sizeof(fault)));
    unsigned long packets = c.dev->stats.tx_packets, bytes = c.dev->stats.tx_bytes;
    int sent = 0;
    unsigned long padded = 0;
    for (int round = 0; round < 4; round++) {
        for (int len : lens) {
            KASSERT(c.send_data(0x10000u * (u32)round + (u32)sent, len));
            sent++;
            padded += (unsigned long)max(len, ETH_ZLEN);
        }
    }
    u32 good = 0, bad = 0;
    KASSERT(c.query(&good, &bad, fault, sizeof(fault)));
    KEXPECT_EQ(good - good0, (u32)sent, "%s", fault);
    KEXPECT_EQ(bad - bad0, 0u, "%s", fault);
    // The query itself is one more 60-byte frame.
    KEXPECT_EQ(c.dev->stats.tx_bytes - bytes, padded + ETH_ZLEN);
    KEXPECT(c.dev->stats.tx_packets - packets >= (unsigned long)sent);
}

KTEST(ne2k, frames_received_byte_exact)
{
    card c(__kt);
    KASSERT(c.dev);
    const struct {
        kind k;
        const u8 *dst;
        int count, length;
    } batches[] = {
        {UNICAST, GUEST_MAC, 4, 60},
        {UNICAST, GUEST_MAC, 3, 61},
        {UNICAST, GUEST_MAC, 2, 1000},
        {UNICAST, GUEST_MAC, 2, 1514},
        {UNICAST, GUEST_MAC, 2, 1518},
        {UNICAST, GUEST_MAC, 5, 30},   // padded by the card to 60
        {BROADCAST, BCAST_MAC, 3, 100},
    };
    for (const auto &b : batches) {
        unsigned long packets = c.dev->stats.rx_packets, bytes = c.dev->stats.rx_bytes;
        unsigned long mcast = c.dev->stats.multicast;
        c.reset_tap();
        u16 tag = c.request(b.k, b.count, b.length);
        KASSERT(c.wait_records(b.count), "tag %d: %d of %d frames", tag, nrecords, b.count);
        for (int n = 0; n < b.count; n++)
            expect_data_frame(__kt, n, b.dst, tag, n, b.length);
        KEXPECT_EQ(nrecords, b.count);
        KEXPECT_EQ(c.dev->stats.rx_packets - packets, (unsigned long)b.count);
        KEXPECT_EQ(c.dev->stats.rx_bytes - bytes, (unsigned long)(b.count * max(b.length, 60)));
        KEXPECT_EQ(c.dev->stats.multicast - mcast,
                   b.k == BROADCAST ? (unsigned long)b.count : 0ul);
    }
}

// Frames waiting in the card's ring, from the chip's own pointers: one
// page each for frames of at most 252 bytes.
int ring_pages(card &c)
{
    unsigned long base = c.dev->base_addr;
    int pages = c.ei->stop_page - c.ei->rx_start_page;
    spin_lock(&c.ei->page_lock);
    outb(E8390_NODMA + E8390_PAGE1, (u16)(base + E8390_CMD));
    int curr = inb((u16)(base + EN1_CURPAG));
    outb(E8390_NODMA + E8390_PAGE0, (u16)(base + E8390_CMD));
    int next = inb((u16)(base + EN0_BOUNDARY)) + 1;
    spin_unlock(&c.ei->page_lock);
    if (next >= c.ei->stop_page)
        next = c.ei->rx_start_page;
    return (curr - next + pages) % pages;
}

// Frames that straddle the end of the card's ring: 60-byte frames, one
// page each, bring the chip's write page to `before` pages short of the
// end, then two frames of `length` bytes land there; the first wraps (or,
// six pages short, ends at the very end) and the second starts behind it.
KTEST(ne2k, frames_straddling_the_ring_end_arrive_byte_exact_and_counted)
{
    card c(__kt);
    KASSERT(c.dev);
    const int start = c.ei->rx_start_page, stop = c.ei->stop_page, ring = stop - start;
    const struct {
        int before, length;
    } cases[] = {{6, 1514}, {5, 1514}, {1, 1518}, {1, 300}, {2, 1000}};
    for (const auto &w : cases) {
        // A few pages at a time, so that the ring never fills.
        for (;;) {
            int fill = (stop - w.before - c.ei->current_page + ring) % ring;
            if (!fill)
                break;
            c.reset_tap();
            c.request(UNICAST, min(fill, 8), 60);
            KASSERT(c.wait_records(min(fill, 8)), "%d pages short", w.before);
        }
        unsigned long packets = c.dev->stats.rx_packets, bytes = c.dev->stats.rx_bytes;
        c.reset_tap();
        u16 tag = c.request(UNICAST, 2, w.length);
        KASSERT(c.wait_records(2), "%d pages short, %d bytes", w.before, w.length);
        KEXPECT_EQ(nrecords, 2);
        for (int n = 0; n < 2; n++)
            expect_data_frame(__kt, n, GUEST_MAC, tag, n, w.length);
        KEXPECT_EQ(c.dev->stats.rx_packets - packets, 2ul, "%d pages short", w.before);
        KEXPECT_EQ(c.dev->stats.rx_bytes - bytes, 2ul * (unsigned long)w.length);
        // Ring header, frame and check sum, in whole pages.
        int pages = (w.length + 8 + 255) / 256;
        KEXPECT_EQ(c.ei->current_page, start + (ring - w.before + 2 * pages) % ring,
                   "%d pages short, %d bytes", w.before, w.length);
        KEXPECT_EQ(ring_pages(c), 0);
    }
}

// Frames the filter must pass or stop, each batch followed by a unicast
// marker: the ring is in order, so once the marker is in, the batch was
// either received or never written.
int batch_then_marker(card &c, kind k, int count)
{
    c.reset_tap();
    c.request(k, count, 64);
    u16 marker = c.request(UNICAST, 1, 64);
    int seen = 0;
    while (c.wait_records(seen + 1)) {
        seen = READ_ONCE(nrecords);
        const tap_record &r = records[(seen - 1) % TAP_FRAMES];
        if (seen > TAP_FRAMES || (r.len >= 20 && get32(r.data + 14) == (u32)marker << 16))
            break;
    }
    return seen - 1;
}

KTEST(ne2k, multicast_and_foreign_frames_follow_the_filters)
{
    card c(__kt);
    KASSERT(c.dev);
    rtnl_lock();
    KEXPECT_EQ(batch_then_marker(c, MULTICAST, 3), 0);
    KEXPECT_EQ(batch_then_marker(c, FOREIGN, 3), 0);
    KEXPECT_EQ(dev_mc_add(c.dev, MCAST_MAC), 0);
    rtnl_unlock();
    u8 bit = 0;
    // The top six bits of the address's Ethernet CRC are 33: bit 1 of byte
    // 4, the one the card checks.
    bit = c.ei->mcfilter[4];
    KEXPECT_EQ(bit, 0x02, "%8ph", c.ei->mcfilter);
    unsigned long mcast = c.dev->stats.multicast;
    KEXPECT_EQ(batch_then_marker(c, MULTICAST, 3), 3);
    KEXPECT_EQ(c.dev->stats.multicast - mcast, 3ul);
    rtnl_lock();
    KEXPECT_EQ(dev_set_promiscuity(c.dev, 1), 0);
    rtnl_unlock();
    KEXPECT_EQ(batch_then_marker(c, FOREIGN, 2), 2);
    for (int i = 0; i < 8; i++)
        KEXPECT_EQ(c.ei->mcfilter[i], 0xff);
    rtnl_lock();
    KEXPECT_EQ(dev_set_promiscuity(c.dev, -1), 0);
    KEXPECT_EQ(dev_mc_del(c.dev, MCAST_MAC), 0);
    rtnl_unlock();
    KEXPECT_EQ(batch_then_marker(c, FOREIGN, 2), 0);
    KEXPECT_EQ(batch_then_marker(c, MULTICAST, 2), 0);
}

KTEST(ne2k, bad_frames_from_the_wire_are_dropped_and_counted)
{
    card c(__kt);
    KASSERT(c.dev);
    struct net_device_stats &s = c.dev->stats;
    unsigned long errors = s.rx_errors, length_errors = s.rx_length_errors, packets = s.rx_packets;
    // Over 1518 bytes: a length error each, nothing handed on.
    c.reset_tap();
    c.request(UNICAST, 2, 1519);
    c.request(UNICAST, 1, 1600);
    u16 marker = c.request(UNICAST, 1, 64);
    KASSERT(c.wait_records(1));
    KEXPECT_EQ(nrecords, 1);
    expect_data_frame(__kt, 0, GUEST_MAC, marker, 0, 64);
    KEXPECT_EQ(s.rx_length_errors - length_errors, 3ul);
    KEXPECT_EQ(s.rx_errors - errors, 3ul);
    KEXPECT_EQ(s.rx_packets - packets, 1ul);

    // Longer than the whole ring: the card wraps it over its own header,
    // which then reads as zeros and does not lead to the next page. The
    // pending ring content is dropped as one error and the walk goes on
    // from the chip's page.
    // A frame already behind it would go too: the marker is asked for once
    // the error is counted.
    errors = s.rx_errors;
    c.reset_tap();
    c.request(ZEROS, 1, 14000);
    for (int waited = 0; waited < 30000 && READ_ONCE(s.rx_errors) == errors; waited++)
        msleep(1);
    marker = c.request(UNICAST, 1, 64);
    KASSERT(c.wait_records(1));
    KEXPECT_EQ(nrecords, 1);
    expect_data_frame(__kt, 0, GUEST_MAC, marker, 0, 64);
    KEXPECT_EQ(s.rx_errors - errors, 1ul);

    // A frame whose 802.3 length field claims more than it carries and a
    // truncated one (the card pads it) are handed on as the bytes that came.
    c.reset_tap();
    u16 lie = c.request(LENGTH_LIE, 1, 60);
    u16 cut = c.request(UNICAST, 1, 10);
    KASSERT(c.wait_records(2));
    KEXPECT_EQ(records[0].len, 60);
    KEXPECT_EQ(records[0].data[12], 0x05);
    KEXPECT_EQ(records[0].data[13], 0xdc);
    KEXPECT_EQ(records[0].data[59], pattern((u32)lie << 16, 59));
    KEXPECT_EQ(records[1].len, 60);
    KEXPECT(!memcmp(records[1].data, GUEST_MAC, ETH_ALEN));
    KEXPECT(!memcmp(records[1].data + 6, PEER_MAC, 4));
    for (int i = 10; i < 60; i++)
        KEXPECT_EQ(records[1].data[i], 0, "byte %d of tag %d", i, cut);

    // And the card still receives whole frames.
    c.reset_tap();
    u16 tag = c.request(UNICAST, 3, 1514);
    KASSERT(c.wait_records(3));
    for (int n = 0; n < 3; n++)
        expect_data_frame(__kt, n, GUEST_MAC, tag, n, 1514);
}

namespace {

// A ring-header tap: the lowest page the walk reads a header from, and,
// once armed, the first header's next page turned into the wrapped form
// of the page it should name (below the ring: the frame does not wrap).
void (*board_get_hdr)(struct net_device *, struct e8390_pkt_hdr *, int);
int hdr_lowest_page;
bool hdr_armed, hdr_tampered;

void tap_get_hdr(struct net_device *dev, struct e8390_pkt_hdr *hdr, int page)
{
    struct ei_device *ei = ei_dev(dev);
    board_get_hdr(dev, hdr, page);
    hdr_lowest_page = min(hdr_lowest_page, page);
    if (hdr_armed) {
        hdr_armed = false;
        hdr->next = (u8)(page + 1 + (hdr->count >> 8) - (ei->stop_page - ei->rx_start_page));
        WRITE_ONCE(hdr_tampered, true);
        wake_up(&tap_wait);
    }
}

} // namespace

// A header whose next page is below the ring passes the comparison with
// the wrapped page numbers, yet leads nowhere the chip wrote: the pending
// content is dropped as one error, the walk never leaves the ring, and the
// frames behind it come through.
KTEST(ne2k, a_header_leading_below_the_ring_drops_the_pending_frames)
{
    card c(__kt);
    KASSERT(c.dev);
    // The wrapped form of the page after the last one is in the ring.
    if (c.ei->current_page == c.ei->stop_page - 1) {
        c.reset_tap();
        c.request(UNICAST, 1, 60);
        KASSERT(c.wait_records(1));
    }
    struct net_device_stats &s = c.dev->stats;
    unsigned long errors = s.rx_errors, packets = s.rx_packets;
    spin_lock(&c.ei->page_lock);
    board_get_hdr = c.ei->get_8390_hdr;
    c.ei->get_8390_hdr = tap_get_hdr;
    hdr_lowest_page = 0x100;
    hdr_tampered = false;
    hdr_armed = true;
    spin_unlock(&c.ei->page_lock);
    c.reset_tap();
    c.request(UNICAST, 1, 64);
    bool tampered = wait_event_timeout(tap_wait, READ_ONCE(hdr_tampered), WAIT) > 0;
    // The walk that read the header ends before the lock is free.
    spin_lock(&c.ei->page_lock);
    int lowest = hdr_lowest_page;
    spin_unlock(&c.ei->page_lock);
    u16 marker = c.request(UNICAST, 1, 64);
    bool marker_in = c.wait_records(1);
    spin_lock(&c.ei->page_lock);
    c.ei->get_8390_hdr = board_get_hdr;
    spin_unlock(&c.ei->page_lock);
    KASSERT(tampered);
    KEXPECT(lowest >= c.ei->rx_start_page, "header read at page %#x", lowest);
    KASSERT(marker_in);
    KEXPECT_EQ(nrecords, 1);
    expect_data_frame(__kt, 0, GUEST_MAC, marker, 0, 64);
    KEXPECT_EQ(s.rx_errors - errors, 1ul);
    KEXPECT_EQ(s.rx_packets - packets, 1ul);
    KEXPECT_EQ(ring_pages(c), 0);
}

KTEST(ne2k, third_frame_with_both_buffers_loaded_is_refused)
{
    card c(__kt);
    KASSERT(c.dev);
    u32 good0 = 0, bad0 = 0;
    char fault[96];
    KASSERT(c.query(&good0, &bad0, fault, sizeof(fault)));
    // With the line held off, the first frame's completion is not seen:
    // it stays on the wire (tx1 -1) and the second waits in buffer 2.
    disable_irq((unsigned int)c.dev->irq);
    struct sk_buff *skbs[3];
    for (int i = 0; i < 3; i++) {
        skbs[i] = netdev_alloc_skb(c.dev, 100);
        KASSERT(skbs[i]);
        u8 *p = (u8 *)skb_put(skbs[i], 100);
        memcpy(p, PEER_MAC, ETH_ALEN);
        memcpy(p + 6, GUEST_MAC, ETH_ALEN);
        put16(p + 12, DATA_TYPE);
        put32(p + 14, 0x500u + (u32)i);
        put16(p + 18, 100);
        for (int j = HEADER_LEN; j < 100; j++)
            p[j] = pattern(0x500u + (u32)i, j);
    }
    unsigned long tx_errors = c.dev->stats.tx_errors;
    KEXPECT_EQ(ei_start_xmit(skbs[0], c.dev), NETDEV_TX_OK);
    KEXPECT_EQ(c.ei->tx1, -1);
    KEXPECT_EQ(c.ei->lasttx, -1);
    KEXPECT_EQ(ei_start_xmit(skbs[1], c.dev), NETDEV_TX_OK);
    KEXPECT_EQ(c.ei->tx2, 100);
    KEXPECT(netif_queue_stopped(c.dev));
    KEXPECT_EQ(ei_start_xmit(skbs[2], c.dev), NETDEV_TX_BUSY);
    KEXPECT_EQ(c.dev->stats.tx_errors - tx_errors, 1ul);
    KEXPECT(netif_queue_stopped(c.dev));
    // The refused frame is still the caller's.
    KEXPECT_EQ(skbs[2]->len, 100u);
    enable_irq((unsigned int)c.dev->irq);
    // The completions start buffer 2 and then wake the queue.
    for (int i = 0; i < 30000 && (netif_queue_stopped(c.dev) || c.ei->txing); i++)
        msleep(1);
    KEXPECT(!netif_queue_stopped(c.dev));
    KEXPECT_EQ(c.ei->tx1, 0);
    KEXPECT_EQ(c.ei->tx2, 0);
    KEXPECT_EQ(ei_start_xmit(skbs[2], c.dev), NETDEV_TX_OK);
    u32 good = 0, bad = 0;
    KASSERT(c.query(&good, &bad, fault, sizeof(fault)));
    KEXPECT_EQ(good - good0, 3u, "%s", fault);
    KEXPECT_EQ(bad - bad0, 0u, "%s", fault);
}

KTEST(ne2k, transmit_timeout_resets_the_chip_and_traffic_goes_on)
{
    card c(__kt);
    KASSERT(c.dev);
    unsigned long tx_errors = c.dev->stats.tx_errors;
    unsigned char iface = c.ei->interface_num;
    rtnl_lock();
    ei_tx_timeout(c.dev);
    rtnl_unlock();
    KEXPECT_EQ(c.dev->stats.tx_errors - tx_errors, 1ul);
    // Frames were sent before: the transceiver stays.
    KEXPECT_EQ(c.ei->interface_num, iface);
    KEXPECT_EQ(c.ei->tx1, 0);
    KEXPECT_EQ(c.ei->tx2, 0);
    KEXPECT_EQ(c.ei->current_page, c.ei->rx_start_page);
    c.reset_tap();
    u16 tag = c.request(UNICAST, 2, 200);
    KASSERT(c.wait_records(2));
    for (int n = 0; n < 2; n++)
        expect_data_frame(__kt, n, GUEST_MAC, tag, n, 200);
}

namespace {

// What the chip reads back of the registers the emulator lets a driver
// read: the ring's pages (page 2), the boundary (page 0), the station
// address and the current page (page 1). Page 0 again at the end.
struct chip_regs {
    u8 startpg, stoppg, boundary, curpag, phys[ETH_ALEN];
};

chip_regs read_chip(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    unsigned long base = dev->base_addr;
    chip_regs r;
    unsigned long flags;
    spin_lock_irqsave(&ei->page_lock, flags);
    u8 cmd = inb(base + E8390_CMD) & (E8390_STOP | E8390_START);
    outb((u8)(E8390_NODMA | 0x80 | cmd), base + E8390_CMD);
    r.startpg = inb(base + EN0_STARTPG);
    r.stoppg = inb(base + EN0_STOPPG);
    outb((u8)(E8390_NODMA | E8390_PAGE1 | cmd), base + E8390_CMD);
    for (int i = 0; i < ETH_ALEN; i++)
        r.phys[i] = inb(base + EN1_PHYS + i);
    r.curpag = inb(base + EN1_CURPAG);
    outb((u8)(E8390_NODMA | E8390_PAGE0 | cmd), base + E8390_CMD);
    r.boundary = inb(base + EN0_BOUNDARY);
    spin_unlock_irqrestore(&ei->page_lock, flags);
    return r;
}

// The chip as a power loss may leave it: every register the open programs
// holds something else, the ring moved, the data path in bytes, the
// receiver in monitor mode, the transmitter in loopback, no interrupt.
void scribble_chip(struct net_device *dev)
{
    struct ei_device *ei = ei_dev(dev);
    unsigned long base = dev->base_addr;
    unsigned long flags;
    spin_lock_irqsave(&ei->page_lock, flags);
    outb(E8390_NODMA | E8390_PAGE0 | E8390_STOP, base + E8390_CMD);
    outb(0x00, base + EN0_DCFG);
    outb(0x20, base + EN0_RXCR);
    outb(0x02, base + EN0_TXCR);
    outb(0x00, base + EN0_IMR);
    outb(0x50, base + EN0_STARTPG);
    outb(0x60, base + EN0_STOPPG);
    outb(0x55, base + EN0_BOUNDARY);
    outb(E8390_NODMA | E8390_PAGE1 | E8390_STOP, base + E8390_CMD);
    for (int i = 0; i < ETH_ALEN; i++)
        outb(0xee, base + EN1_PHYS + i);
    outb(0x56, base + EN1_CURPAG);
    outb(E8390_NODMA | E8390_PAGE0 | E8390_STOP, base + E8390_CMD);
    spin_unlock_irqrestore(&ei->page_lock, flags);
}

} // namespace

// Sleep and wake-up through the PCI driver's callbacks, the chip scribbled
// on while the card sleeps: the wake-up programs it as an open does (the
// registers that read back, each one), and frames go both ways byte-exact
// (the data path, the receive and transmit configuration, the mask).
KTEST(ne2k, wake_up_programs_the_chip_as_open_does)
{
    card c(__kt);
    KASSERT(c.dev);
    struct device *parent = c.dev->dev.parent;
    if (!parent || parent->bus != &pci_bus_type)
        return;     // the ISA card has no sleep callbacks
    struct pci_dev *pdev = to_pci_dev(parent);
    KASSERT(pdev->driver && pdev->driver->suspend && pdev->driver->resume);
    struct ei_device *ei = ei_dev(c.dev);
    u32 good0 = 0, bad0 = 0;
    char fault[96];
    KASSERT(c.query(&good0, &bad0, fault, sizeof(fault)));

    KASSERT(pdev->driver->suspend(pdev, PMSG_SUSPEND) == 0);
    scribble_chip(c.dev);
    KASSERT(pdev->driver->resume(pdev) == 0);

    chip_regs r = read_chip(c.dev);
    KEXPECT_EQ(r.startpg, (u8)ei->rx_start_page);
    KEXPECT_EQ(r.stoppg, (u8)ei->stop_page);
    KEXPECT_EQ(r.boundary, (u8)(ei->stop_page - 1));
    KEXPECT_EQ(r.curpag, (u8)ei->rx_start_page);
    KEXPECT(!memcmp(r.phys, c.dev->dev_addr, ETH_ALEN), "station address %pM, not %pM", r.phys,
            c.dev->dev_addr);

    const int sent = 4;
    for (int i = 0; i < sent; i++)
        KASSERT(c.send_data(0x7100000u + (u32)i, 600), "frame %d", i);
    u32 good = 0, bad = 0;
    KASSERT(c.query(&good, &bad, fault, sizeof(fault)));
    KEXPECT_EQ(good - good0, (u32)sent, "%s", fault);
    KEXPECT_EQ(bad - bad0, 0u, "%s", fault);
    c.reset_tap();
    u16 tag = c.request(UNICAST, 2, 300);
    KASSERT(c.wait_records(2));
    for (int n = 0; n < 2; n++)
        expect_data_frame(__kt, n, GUEST_MAC, tag, n, 300);
}

KTEST(ne2k, close_and_reopen_restart_the_chip)
{
    card c(__kt);
    KASSERT(c.dev);
    struct net_device_stats *st = ei_get_stats(c.dev);
    KEXPECT(st == &c.dev->stats);
    rtnl_lock();
    dev_close(c.dev);
    rtnl_unlock();
    KEXPECT(!netif_running(c.dev));
    KEXPECT(ei_get_stats(c.dev) == &c.dev->stats);
    rtnl_lock();
    KEXPECT_EQ(dev_open(c.dev), 0);
    rtnl_unlock();
    c.reset_tap();
    u16 tag = c.request(UNICAST, 2, 64);
    KASSERT(c.wait_records(2));
    for (int n = 0; n < 2; n++)
        expect_data_frame(__kt, n, GUEST_MAC, tag, n, 64);
}

// Frames that land while the handler cannot run fill the ring well past
// one walk's bound of nine; once it runs again every one of them comes
// through, with no further frame from the wire to raise the chip's
// receive bits anew.
KTEST(ne2k, frames_landing_while_the_handler_is_held_off_all_come_through)
{
    card c(__kt);
    KASSERT(c.dev);
    const unsigned int irq = (unsigned int)c.dev->irq;
    const struct {
        const char *how;
        void (*hold)(struct net_device *dev);
        int (*release)(struct net_device *dev);
    } holds[] = {
        {"line disabled", [](struct net_device *dev) { disable_irq((unsigned int)dev->irq); },
         [](struct net_device *dev) {
             enable_irq((unsigned int)dev->irq);
             return 0;
         }},
        {"handler freed", [](struct net_device *dev) { free_irq((unsigned int)dev->irq, dev); },
         [](struct net_device *dev) {
             return request_irq((unsigned int)dev->irq, ei_interrupt, ei_dev(dev)->priv,
                                dev->name, dev);
         }},
    };
    constexpr int COUNT = 24;
    for (const auto &h : holds) {
        KASSERT(ring_pages(c) == 0, "%s: %d pages already waiting", h.how, ring_pages(c));
        unsigned long packets = c.dev->stats.rx_packets;
        c.reset_tap();
        h.hold(c.dev);
        u16 tag = c.request(UNICAST, COUNT, 60);
        int waited = 0;
        while (ring_pages(c) < COUNT && waited++ < 30000)
            msleep(1);
        int landed = ring_pages(c);
        int early = READ_ONCE(nrecords);
        int err = h.release(c.dev);
        KASSERT(err == 0, "%s: %d", h.how, err);
        KASSERT(landed == COUNT, "%s: %d of %d frames in the ring", h.how, landed, COUNT);
        KEXPECT_EQ(early, 0, "%s", h.how);
        KASSERT(c.wait_records(COUNT), "%s (irq %u): %d of %d frames", h.how, irq, nrecords, COUNT);
        for (int n = 0; n < COUNT; n++)
            expect_data_frame(__kt, n, GUEST_MAC, tag, n, 60);
        KEXPECT_EQ(c.dev->stats.rx_packets - packets, (unsigned long)COUNT, "%s", h.how);
        KEXPECT_EQ(ring_pages(c), 0, "%s", h.how);
    }
}

// What netpoll's receive hook saw of the peer's answers.
struct np_answer {
    int len;
    u8 data[1024];
};
np_answer np_answers[2];
int np_nanswers;
DECLARE_COMPLETION(np_answered);

void np_hook(struct netpoll *, int source, struct sk_buff *skb, int offset, int len)
{
    if (source == 6666 && np_nanswers < 2) {
        np_answer &a = np_answers[np_nanswers++];
        a.len = len;
        skb_copy_bits(skb, offset, a.data, min(len, (int)sizeof(a.data)));
    }
    complete(&np_answered);
}

// netpoll on the card: its datagrams reach the peer, which checks every
// header and sum and answers each; the answers come back through the
// driver's receive path to the endpoint's hook.
KTEST(ne2k, netpoll_datagrams_reach_the_peer_and_its_answers_the_hook)
{
    card c(__kt);
    KASSERT(c.dev);
    static struct netpoll np;
    memset(&np, 0, sizeof(np));
    np.name = "ne2k";
    strlcpy(np.dev_name, c.dev->name, IFNAMSIZ);
    np.local_port = 6665;
    np.remote_port = 6666;
    const u8 local[4] = {10, 0, 2, 15}, remote[4] = {10, 0, 2, 2};
    memcpy(&np.local_ip.ip, local, 4);
    memcpy(&np.remote_ip.ip, remote, 4);
    memcpy(np.remote_mac, PEER_MAC, ETH_ALEN);
    np.rx_skb_hook = np_hook;
    np_nanswers = 0;
    reinit_completion(&np_answered);
    u32 good0 = 0, bad0 = 0;
    char fault[96];
    KASSERT(c.query(&good0, &bad0, fault, sizeof(fault)));
    KASSERT(netpoll_setup(&np) == 0);

    static char big[1000];
    for (int i = 0; i < (int)sizeof(big); i++)
        big[i] = (char)pattern(99, i);
    const struct {
        const char *msg;
        int len;
    } sends[] = {{"netpoll says hello", 18}, {big, (int)sizeof(big)}};
    for (const auto &m : sends) {
        netpoll_send_udp(&np, m.msg, m.len);
        KASSERT(wait_for_completion_timeout(&np_answered, WAIT) > 0);
    }
    KASSERT(np_nanswers == 2, "%d answers", np_nanswers);
    for (int i = 0; i < 2; i++) {
        KEXPECT_EQ(np_answers[i].len, sends[i].len, "answer %d", i);
        KEXPECT(!memcmp(np_answers[i].data, sends[i].msg, (size_t)sends[i].len), "answer %d", i);
    }
    netpoll_cleanup(&np);
    KEXPECT(!c.dev->npinfo);

    u32 good = 0, bad = 0;
    KASSERT(c.query(&good, &bad, fault, sizeof(fault)));
    KEXPECT_EQ(good - good0, 2u, "%s", fault);
    KEXPECT_EQ(bad - bad0, 0u, "%s", fault);
}

KTEST(ne2k, driver_goes_away_and_comes_back_while_frames_flow)
{
    bool isa;
    unsigned long ioaddr;
    char name[IFNAMSIZ];
    {
        card c(__kt);
        KASSERT(c.dev);
        isa = c.dev->dev.parent && c.dev->dev.parent->bus == &isa_bus_type;
        ioaddr = c.dev->base_addr;
        strlcpy(name, c.dev->name, sizeof(name));
        // Frames keep coming while the driver goes: the card's ring fills
        // and the emulator drops the rest.
        c.request(UNICAST, 300, 1514);
        c.request(BROADCAST, 300, 60);
    }
    if (isa)
        isa_unregister_driver(&ne2k_isa_driver);
    else
        pci_unregister_driver(&ne2k_pci_driver);
    rtnl_lock();
    KEXPECT(!__dev_get_by_name(&init_net, name), "%s is still there", name);
    rtnl_unlock();
    // The ports are free again.
    struct resource *r = request_region(ioaddr, NE_IO_EXTENT, "ktest");
    KEXPECT(r != nullptr);
    if (r)
        release_region(ioaddr, NE_IO_EXTENT);
    int err = isa ? isa_register_driver(&ne2k_isa_driver, 1) : pci_register_driver(&ne2k_pci_driver);
    KASSERT(err == 0, "%d", err);

    card c(__kt);
    KASSERT(c.dev);
    KEXPECT(!memcmp(c.dev->dev_addr, GUEST_MAC, ETH_ALEN));
    // While the flood lasts the card's ring may be full when a frame comes,
    // and the emulator drops it: ask for one frame at a time until one
    // arrives. The peer answers in order, so by then the flood is over.
    bool through = false;
    for (int ask = 0; ask < 100 && !through; ask++) {
        c.reset_tap();
        u16 probe = c.request(UNICAST, 1, 64);
        through = wait_event_timeout(tap_wait, tap_has(probe), HZ) > 0;
    }
    KASSERT(through);
    c.reset_tap();
    u16 tag = c.request(UNICAST, 2, 64);
    KASSERT(c.wait_records(2));
    KEXPECT_EQ(nrecords, 2);
    expect_data_frame(__kt, 0, GUEST_MAC, tag, 0, 64);
    expect_data_frame(__kt, 1, GUEST_MAC, tag, 1, 64);
}

} // namespace
