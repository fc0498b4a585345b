// Packet sockets on a test Ethernet device of their own: frames handed to
// the sockets' hooks as the receive dispatch would, frames sent through the
// driver directly, the filter's snap length with the auxiliary data, the
// statistics, oversize sends, a stopped queue, the V2 and V3 rings read in
// kernel memory, and a load-balancing fanout group. Suite af_packet_race:
// binds racing the removal of their device, and a ring's change and a close
// racing the device's coming up, on several CPUs.
#include <tovra/ktest.h>
#include "internal.h"
#include "../ipv4/ipv4_ktest.h"
#include "../core/no_ipv6_fixture.h"
#include <tovra/delay.h>
#include <tovra/completion.h>
#include <tovra/kthread.h>
#include <tovra/ktest_threads.h>
#include <tovra/new.h>
#include <tovra/etherdevice.h>
#include <tovra/ethtool.h>
#include <tovra/filter.h>
#include <tovra/net.h>
#include <tovra/rtnetlink.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/socket.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <uapi/tovra/filter.h>
#include <uapi/tovra/socket.h>

namespace {

constexpr u16 test_proto = 0x88b5;

struct pdev_priv {
    struct sk_buff_head sent;
};

netdev_tx_t pdev_xmit(struct sk_buff *skb, struct net_device *dev)
{
    skb_queue_tail(&((pdev_priv *)netdev_priv(dev))->sent, skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops pdev_ops = {
    .ndo_start_xmit = pdev_xmit,
};

// The link speed the device reports (Mb/s), or no settings at all.
constexpr long no_settings = -2;
long pdev_speed = no_settings;

int pdev_get_settings(struct net_device *dev, struct ethtool_cmd *cmd)
{
    if (pdev_speed == no_settings)
        return -EOPNOTSUPP;
    cmd->speed = (u16)pdev_speed;
    cmd->speed_hi = (u16)((u32)pdev_speed >> 16);
    return 0;
}

const struct ethtool_ops pdev_ethtool_ops = {
    .get_settings = pdev_get_settings,
};

void pdev_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &pdev_ops;
    dev->ethtool_ops = &pdev_ethtool_ops;
}

// A registered, running Ethernet device that keeps what it sends.
struct test_dev {
    struct net_device *dev = nullptr;
    bool unregistered = false;      // by the case itself
    test_dev()
    {
        dev = alloc_netdev(sizeof(pdev_priv), "pkt%d", pdev_setup);
        if (!dev)
            return;
        skb_queue_head_init(&((pdev_priv *)netdev_priv(dev))->sent);
        static const u8 mac[ETH_ALEN] = { 0x02, 0, 0x5e, 0x43, 0, 1 };
        memcpy(dev->dev_addr, mac, ETH_ALEN);
        if (register_netdev(dev)) {
            free_netdev(dev);
            dev = nullptr;
            return;
        }
        rtnl_lock();
        // Listener discovery and address detection would send frames of their own.
        ktest_netdev_without_ipv6(dev);
        dev_open(dev);
        rtnl_unlock();
    }
    ~test_dev()
    {
        if (!dev)
            return;
        skb_queue_purge(&((pdev_priv *)netdev_priv(dev))->sent);
        if (!unregistered)
            unregister_netdev(dev);
        free_netdev(dev);
    }
    struct sk_buff *sent() { return skb_dequeue(&((pdev_priv *)netdev_priv(dev))->sent); }
};

// A received frame as the device layer hands it over: data at the network
// header, protocol from the Ethernet header.
struct sk_buff *rx_frame(struct net_device *dev, int payload, u8 tag, u16 type = test_proto)
{
    struct sk_buff *skb = alloc_skb(64 + 14 + payload, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, (unsigned int)(14 + payload));
    memset(p, 0xff, 6);
    static const u8 src[6] = { 0x02, 0, 0, 0, 0, 0x77 };
    memcpy(p + 6, src, 6);
    p[12] = (u8)(type >> 8);
    p[13] = (u8)type;
    for (int i = 0; i < payload; i++)
        p[14 + i] = (u8)(tag + i);
    skb->protocol = eth_type_trans(skb, dev);
    skb_reset_network_header(skb);
    return skb;
}

struct psock {
    struct socket *sock = nullptr;
    int err;
    psock(int type, u16 proto) { err = sock_create_kern(PF_PACKET, type, htons(proto), &sock); }
    ~psock()
    {
        if (sock)
            sock_release(sock);
    }
    struct packet_sock *po() { return pkt_sk(sock->sk); }
    int bind(struct net_device *dev, u16 proto) { return bind_index(dev->ifindex, proto); }
    // Index 0: every device.
    int bind_index(int ifindex, u16 proto)
    {
        struct sockaddr_ll a = {};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(proto);
        a.sll_ifindex = ifindex;
        return kernel_bind(sock, (struct sockaddr *)&a, sizeof(a));
    }
    int setint(int opt, int v) { return kernel_setsockopt(sock, SOL_PACKET, opt, (char *)&v, sizeof(v)); }
    // Hands skb to the socket's receive hook.
    void deliver(struct sk_buff *skb, struct net_device *dev)
    {
        struct packet_type *pt = po()->fanout ? &po()->fanout->prot_hook : &po()->prot_hook;
        pt->func(skb, dev, pt, dev);
    }
    int recv(void *buf, size_t len, struct sockaddr_ll *from, int flags = MSG_DONTWAIT,
             void *control = nullptr, size_t controllen = 0)
    {
        struct msghdr msg = {};
        struct kvec iov = { buf, len };
        msg.msg_name = from;
        msg.msg_namelen = sizeof(*from);
        msg.msg_control = control;
        msg.msg_controllen = controllen;
        int r = kernel_recvmsg(sock, &msg, &iov, 1, len, flags);
        last_flags = msg.msg_flags;
        last_namelen = msg.msg_namelen;
        return r;
    }
    int send(const void *buf, size_t len)
    {
        struct msghdr msg = {};
        struct kvec iov = { const_cast<void *>(buf), len };
        return kernel_sendmsg(sock, &msg, &iov, 1, len);
    }
    unsigned int last_flags = 0;
    int last_namelen = 0;
};

} // namespace

KTEST(af_packet, raw_and_dgram_receive)
{
    test_dev d;
    KASSERT(d.dev);
    psock raw(SOCK_RAW, test_proto), dgram(SOCK_DGRAM, test_proto);
    KASSERT(raw.err == 0 && dgram.err == 0, "%d %d", raw.err, dgram.err);
    KEXPECT_EQ(raw.bind(d.dev, test_proto), 0);
    KEXPECT_EQ(dgram.bind(d.dev, test_proto), 0);
    KEXPECT(raw.po()->running && raw.po()->ifindex == d.dev->ifindex);

    u8 buf[256];
    struct sockaddr_ll from = {};
    struct sk_buff *skb = rx_frame(d.dev, 100, 5);
    KASSERT(skb);
    atomic_inc(&skb->users);   // the dispatch's reference for the second socket
    raw.deliver(skb, d.dev);
    dgram.deliver(skb, d.dev);

    KEXPECT_EQ(raw.recv(buf, sizeof(buf), &from), 114);
    KEXPECT(buf[12] == 0x88 && buf[13] == 0xb5 && buf[14] == 5 && buf[113] == 104);
    KEXPECT(from.sll_family == AF_PACKET && from.sll_ifindex == d.dev->ifindex &&
            from.sll_protocol == htons(test_proto) && from.sll_pkttype == PACKET_BROADCAST &&
            from.sll_halen == 6 && from.sll_addr[5] == 0x77);
    KEXPECT_EQ(raw.last_namelen, 18);
    KEXPECT_EQ(dgram.recv(buf, sizeof(buf), &from), 100);
    KEXPECT(buf[0] == 5 && buf[99] == 104);

    // Truncated read: the flag, and the full length with MSG_TRUNC.
    skb = rx_frame(d.dev, 100, 9);
    raw.deliver(skb, d.dev);
    KEXPECT_EQ(raw.recv(buf, 20, &from, MSG_DONTWAIT | MSG_TRUNC), 114);
    KEXPECT(raw.last_flags & MSG_TRUNC);

    struct tpacket_stats st = {};
    int len = sizeof(st);
    KEXPECT_EQ(kernel_getsockopt(raw.sock, SOL_PACKET, PACKET_STATISTICS, (char *)&st, &len), 0);
    KEXPECT(len == 8 && st.tp_packets == 2 && st.tp_drops == 0, "%u %u", st.tp_packets,
            st.tp_drops);
    len = sizeof(st);
    kernel_getsockopt(raw.sock, SOL_PACKET, PACKET_STATISTICS, (char *)&st, &len);
    KEXPECT_EQ(st.tp_packets, 0u);
}

KTEST(af_packet, snap_length_and_auxdata)
{
    test_dev d;
    KASSERT(d.dev);
    psock raw(SOCK_RAW, test_proto);
    KASSERT(raw.err == 0);
    raw.bind(d.dev, test_proto);
    struct sock_filter ret60[] = { { BPF_RET | BPF_K, 0, 0, 60 } };
    struct sock_fprog prog = { 1, as_user_ptr(ret60) };
    KASSERT(kernel_setsockopt(raw.sock, SOL_SOCKET, SO_ATTACH_FILTER, (char *)&prog,
                              sizeof(prog)) == 0);
    KEXPECT_EQ(raw.setint(PACKET_AUXDATA, 1), 0);
    raw.deliver(rx_frame(d.dev, 200, 1), d.dev);
    u8 buf[256];
    alignas(4) u8 control[64] = {};
    struct sockaddr_ll from;
    KEXPECT_EQ(raw.recv(buf, sizeof(buf), &from, MSG_DONTWAIT, control, sizeof(control)), 60);
    struct cmsghdr *cm = (struct cmsghdr *)control;
    KASSERT(cm->cmsg_level == SOL_PACKET && cm->cmsg_type == PACKET_AUXDATA,
            "level %d type %d", cm->cmsg_level, cm->cmsg_type);
    struct tpacket_auxdata aux;
    memcpy(&aux, CMSG_DATA(cm), sizeof(aux));
    KEXPECT_EQ(aux.tp_len, 214u);
    KEXPECT_EQ(aux.tp_snaplen, 60u);
    KEXPECT_EQ(aux.tp_net, 14);
    KEXPECT(aux.tp_status & TP_STATUS_USER);

    // A full receive buffer counts drops.
    raw.sock->sk->sk_rcvbuf = 0;
    raw.deliver(rx_frame(d.dev, 10, 1), d.dev);
    struct tpacket_stats st = {};
    int len = sizeof(st);
    kernel_getsockopt(raw.sock, SOL_PACKET, PACKET_STATISTICS, (char *)&st, &len);
    KEXPECT(st.tp_drops == 1 && st.tp_packets == 2, "%u %u", st.tp_packets, st.tp_drops);
}

namespace {

// A reader that takes a packet the moment it is queued, before the hook
// wakes anyone: it consumes the bytes and keeps the buffer.
struct prompt_reader {
    struct sock *sk;
    struct sk_buff *taken;
    int told;
};
prompt_reader reader;

void take_the_packet_at_once(struct sock *sk)
{
    if (sk != reader.sk || reader.taken)
        return;
    reader.taken = skb_dequeue(&sk->sk_receive_queue);
    if (reader.taken)
        __skb_pull(reader.taken, reader.taken->len);
}

void note_data_ready(struct sock *sk, int len)
{
    if (sk == reader.sk)
        reader.told = len;
}

} // namespace

// The wake-up after queueing gives the length the packet had when it was
// queued, not what is left of a packet a reader on another CPU may already
// have taken and freed.
KTEST(af_packet, readers_are_told_the_length_queued)
{
    test_dev d;
    KASSERT(d.dev);
    psock raw(SOCK_RAW, test_proto);
    KASSERT(raw.err == 0);
    KEXPECT_EQ(raw.bind(d.dev, test_proto), 0);
    struct sock *sk = raw.sock->sk;
    reader = { sk, nullptr, -1 };
    void (*data_ready)(struct sock *, int) = sk->sk_data_ready;
    sk->sk_data_ready = note_data_ready;

    struct sk_buff *skb = rx_frame(d.dev, 30, 1);
    KASSERT(skb);
    WRITE_ONCE(packet_detail::queued_hook, take_the_packet_at_once);
    raw.deliver(skb, d.dev);
    WRITE_ONCE(packet_detail::queued_hook, nullptr);
    KEXPECT(reader.taken == skb, "the reader took the packet before the wake-up");
    KEXPECT_EQ(reader.told, 44);

    sk->sk_data_ready = data_ready;
    if (reader.taken)
        kfree_skb(reader.taken);
}

KTEST(af_packet, send_through_the_driver)
{
    test_dev d;
    KASSERT(d.dev);
    psock raw(SOCK_RAW, test_proto);
    KASSERT(raw.err == 0);
    raw.bind(d.dev, test_proto);
    KEXPECT_EQ(raw.setint(PACKET_QDISC_BYPASS, 1), 0);
    static u8 frame[1600];
    for (int i = 0; i < (int)sizeof(frame); i++)
        frame[i] = (u8)(i * 7);
    frame[12] = 0x88;
    frame[13] = 0xb5;
    KEXPECT_EQ(raw.send(frame, 100), 100);
    struct sk_buff *skb = d.sent();
    KASSERT(skb);
    u8 got[100];
    KEXPECT(skb->len == 100 && skb_copy_bits(skb, 0, got, 100) == 0 && !memcmp(got, frame, 100));
    kfree_skb(skb);

    // 1518 bytes on a 1500-byte device: only with a VLAN tag.
    KEXPECT_EQ(raw.send(frame, 1518), -EMSGSIZE);
    KEXPECT(d.sent() == nullptr);
    frame[12] = 0x81;
    frame[13] = 0x00;
    KEXPECT_EQ(raw.send(frame, 1518), 1518);
    skb = d.sent();
    KEXPECT(skb && skb->len == 1518);
    kfree_skb(skb);
    KEXPECT_EQ(raw.send(frame, 1519), -EMSGSIZE);

    // A stopped queue drops the frame: no buffer space.
    netif_tx_stop_queue(netdev_get_tx_queue(d.dev, 0));
    KEXPECT_EQ(raw.send(frame, 100), -ENOBUFS);
    KEXPECT(d.sent() == nullptr);
    netif_tx_start_queue(netdev_get_tx_queue(d.dev, 0));
}

namespace {

struct send_job {
    psock *s;
    const void *buf;
    size_t len;
    int result;
    struct completion done;
};

int send_fn(void *data)
{
    auto *j = (send_job *)data;
    j->result = j->s->send(j->buf, j->len);
    complete(&j->done);
    return 0;
}

// Bound to d, sending to its driver directly, with virtio headers.
bool virtio_socket(psock &raw, test_dev &d)
{
    return raw.bind(d.dev, test_proto) == 0 && raw.setint(PACKET_QDISC_BYPASS, 1) == 0 &&
           raw.setint(PACKET_VNET_HDR, 1) == 0;
}

// A virtio header asking for TCPv4 segmentation, then an IPv4 Ethernet
// frame of frame_len bytes whose bytes follow from their offsets: the frame.
const u8 *fill_tcp4_offload(u8 *msg, size_t frame_len)
{
    auto *vh = (struct virtio_net_hdr *)msg;
    vh->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    vh->gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
    vh->gso_size = 1448;
    vh->hdr_len = 54;
    vh->csum_start = 34;
    vh->csum_offset = 16;
    u8 *frame = msg + sizeof(*vh);
    for (size_t i = 0; i < frame_len; i++)
        frame[i] = (u8)(i * 13 + 1);
    frame[12] = 0x08;
    frame[13] = 0x00;
    return frame;
}

} // namespace

// A send parses its virtio header, then waits for send-buffer room while
// the option is turned off: the offload it parsed still goes with the
// packet, which never reaches the driver as one frame past the MTU.
KTEST(af_packet, virtio_header_turned_off_during_a_send)
{
    test_dev d;
    KASSERT(d.dev);
    psock raw(SOCK_RAW, test_proto);
    KASSERT(raw.err == 0 && virtio_socket(raw, d));
    constexpr size_t frame_len = 3000;
    static u8 msg[sizeof(struct virtio_net_hdr) + frame_len];
    fill_tcp4_offload(msg, frame_len);

    struct sock *sk = raw.sock->sk;
    const int sndbuf = sk->sk_sndbuf;
    sk->sk_sndbuf = 1;      // the send waits for room
    send_job j = { &raw, msg, sizeof(msg), 0, {} };
    init_completion(&j.done);
    struct task_struct *t = kthread_run(send_fn, &j, "pkt_send");
    if (IS_ERR(t)) {
        sk->sk_sndbuf = sndbuf;
        KASSERT(!IS_ERR(t));
    }
    while (!waitqueue_active(sk_sleep(sk)))
        msleep(1);
    KEXPECT_EQ(raw.setint(PACKET_VNET_HDR, 0), 0);
    sk->sk_sndbuf = sndbuf;
    sk->sk_write_space(sk);
    wait_for_completion(&j.done);
    KEXPECT_EQ(j.result, (int)sizeof(msg));
    struct sk_buff *skb = d.sent();
    KEXPECT(skb);
    if (skb) {
        KEXPECT(skb->len == frame_len && skb_is_gso(skb), "len %u, gso size %u", skb->len,
                skb_shinfo(skb)->gso_size);
        kfree_skb(skb);
    }
}

// A send with a virtio header whose frame does not fit a page with the
// head room: the header's length goes in the head, the rest in pages, and
// the frame reaches the driver whole.
KTEST(af_packet, virtio_send_larger_than_a_page)
{
    test_dev d;
    KASSERT(d.dev);
    psock raw(SOCK_RAW, test_proto);
    KASSERT(raw.err == 0 && virtio_socket(raw, d));
    constexpr size_t frame_len = 5000;
    static u8 msg[sizeof(struct virtio_net_hdr) + frame_len];
    const u8 *frame = fill_tcp4_offload(msg, frame_len);
    KEXPECT_EQ(raw.send(msg, sizeof(msg)), (int)sizeof(msg));
    struct sk_buff *skb = d.sent();
    KASSERT(skb);
    static u8 got[frame_len];
    KEXPECT(skb->len == frame_len && skb_is_gso(skb), "len %u", skb->len);
    KEXPECT(skb->len == frame_len && skb_copy_bits(skb, 0, got, (int)frame_len) == 0 &&
            !memcmp(got, frame, frame_len));
    kfree_skb(skb);
}

namespace {

struct ring_send_job {
    psock *s;
    int result;
    struct completion done;
};

int ring_send_fn(void *data)
{
    auto *j = (ring_send_job *)data;
    allow_signal(SIGUSR1);
    u8 unused = 0;
    j->result = j->s->send(&unused, 0);
    flush_signals(current);
    complete(&j->done);
    return 0;
}

} // namespace

// A blocking ring send waits while its frames are in flight; a device may
// hold them for good (this one keeps what it sends), and a signal ends the
// wait with the bytes sent.
KTEST(af_packet, ring_send_waiting_for_its_frames_ends_on_a_signal)
{
    test_dev d;
    KASSERT(d.dev);
    psock raw(SOCK_RAW, test_proto);
    KASSERT(raw.err == 0);
    KASSERT(raw.bind(d.dev, test_proto) == 0);
    KASSERT(raw.setint(PACKET_VERSION, TPACKET_V2) == 0);
    struct tpacket_req req = { 4096, 2, 2048, 4 };
    KASSERT(kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_TX_RING, (char *)&req, sizeof(req)) == 0);
    struct packet_ring_buffer *rb = &raw.po()->tx_ring;
    auto *h = (struct tpacket2_hdr *)rb->pg_vec[0].buffer;
    u8 *frame = (u8 *)h + 32;
    memset(frame, 0xff, 6);
    frame[12] = (u8)(test_proto >> 8);
    frame[13] = (u8)test_proto;
    h->tp_len = 60;
    h->tp_status = TP_STATUS_SEND_REQUEST;

    ring_send_job j = { &raw, 0, {} };
    init_completion(&j.done);
    struct task_struct *t = kthread_run(ring_send_fn, &j, "pkt_ring_send");
    KASSERT(!IS_ERR(t));
    // In flight: the device holds it, the frame is the kernel's.
    while (skb_queue_empty(&((pdev_priv *)netdev_priv(d.dev))->sent))
        msleep(1);
    KEXPECT_EQ(h->tp_status, (u32)TP_STATUS_SENDING);
    send_sig(SIGUSR1, t, 1);
    // Only a guard against the hang: the send ends at the signal.
    bool ended = wait_for_completion_timeout(&j.done, 30 * HZ) != 0;
    KEXPECT(ended, "the send still waits for the frame the device holds");
    struct sk_buff *skb = d.sent();
    KEXPECT(skb && skb->len == 60);
    kfree_skb(skb);     // the frame comes back
    if (!ended)
        wait_for_completion(&j.done);
    KEXPECT_EQ(j.result, 60);
    KEXPECT_EQ(h->tp_status, (u32)TP_STATUS_AVAILABLE);
}

KTEST(af_packet, option_refusals)
{
    psock raw(SOCK_RAW, 0), dgram(SOCK_DGRAM, 0);
    KASSERT(raw.err == 0 && dgram.err == 0);
    KEXPECT_EQ(dgram.setint(PACKET_VNET_HDR, 1), -EINVAL);
    KEXPECT_EQ(raw.setint(PACKET_VERSION, 3), -EINVAL);
    KEXPECT_EQ(raw.setint(99, 1), -ENOPROTOOPT);
    short two = 2;
    KEXPECT_EQ(kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_VERSION, (char *)&two, 2), -EINVAL);
    // Fanout needs a protocol.
    KEXPECT_EQ(raw.setint(PACKET_FANOUT, 1 | (PACKET_FANOUT_LB << 16)), -EINVAL);
    KEXPECT_EQ(raw.setint(PACKET_VERSION, TPACKET_V2), 0);
    struct tpacket_req req = { 4096, 2, 2048, 4 };
    KEXPECT_EQ(kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_RX_RING, (char *)&req, sizeof(req)), 0);
    KEXPECT_EQ(raw.setint(PACKET_VERSION, TPACKET_V1), -EBUSY);
    KEXPECT_EQ(raw.setint(PACKET_RESERVE, 4), -EBUSY);
    KEXPECT_EQ(kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_RX_RING, (char *)&req, sizeof(req)),
               -EBUSY);
    int hdrlen = TPACKET_V3, len = sizeof(hdrlen);
    KEXPECT_EQ(kernel_getsockopt(raw.sock, SOL_PACKET, PACKET_HDRLEN, (char *)&hdrlen, &len), 0);
    KEXPECT_EQ(hdrlen, 48);
}

KTEST(af_packet, v2_ring)
{
    test_dev d;
    KASSERT(d.dev);
    psock raw(SOCK_RAW, test_proto);
    KASSERT(raw.err == 0);
    KEXPECT_EQ(raw.setint(PACKET_VERSION, TPACKET_V2), 0);
    KEXPECT_EQ(raw.setint(PACKET_COPY_THRESH, 1), 0);
    struct tpacket_req req = { 4096, 2, 2048, 4 };
    KASSERT(kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_RX_RING, (char *)&req, sizeof(req)) == 0);
    raw.bind(d.dev, test_proto);
    KEXPECT(raw.po()->prot_hook.func == tpacket_rcv);
    for (int i = 0; i < 3; i++)
        raw.deliver(rx_frame(d.dev, 60, (u8)(i * 16)), d.dev);
    struct packet_ring_buffer *rb = &raw.po()->rx_ring;
    for (int i = 0; i < 3; i++) {
        auto *h = (struct tpacket2_hdr *)(rb->pg_vec[i / 2].buffer + (i % 2) * 2048);
        KEXPECT(h->tp_status & TP_STATUS_USER, "frame %d status %#x", i, h->tp_status);
        KEXPECT(h->tp_mac == 66 && h->tp_net == 80 && h->tp_len == 74 && h->tp_snaplen == 74,
                "frame %d: mac %u net %u len %u", i, h->tp_mac, h->tp_net, h->tp_len);
        u8 *data = (u8 *)h + h->tp_net;
        KEXPECT(data[0] == (u8)(i * 16) && data[59] == (u8)(i * 16 + 59));
        auto *sll = (struct sockaddr_ll *)((u8 *)h + 32);
        KEXPECT(sll->sll_ifindex == d.dev->ifindex && sll->sll_halen == 6);
    }
    // Longer than a frame: cut to the frame, the whole packet also queued.
    raw.deliver(rx_frame(d.dev, 3000, 1), d.dev);
    auto *h = (struct tpacket2_hdr *)(rb->pg_vec[1].buffer + 2048);
    KEXPECT(h->tp_status & TP_STATUS_COPY, "status %#x", h->tp_status);
    KEXPECT_EQ(h->tp_snaplen, 2048u - 66);
    KEXPECT_EQ(h->tp_len, 3014u);
    static u8 buf[3100];    // off the stack
    struct sockaddr_ll from;
    KEXPECT_EQ(raw.recv(buf, sizeof(buf), &from), 3014);
    // The ring is full now: a drop, and the next frame carries "losing".
    raw.deliver(rx_frame(d.dev, 10, 1), d.dev);
    auto *h0 = (struct tpacket2_hdr *)rb->pg_vec[0].buffer;
    h0->tp_status = TP_STATUS_KERNEL;
    raw.deliver(rx_frame(d.dev, 10, 1), d.dev);
    KEXPECT(h0->tp_status & TP_STATUS_LOSING, "status %#x", h0->tp_status);
    // The copy's address, whatever the layers below left in the control
    // block (the offload layer keeps its state there).
    struct sk_buff *big = rx_frame(d.dev, 3000, 2);
    KASSERT(big);
    memset(big->cb, 0xff, sizeof(big->cb));
    auto *h1 = (struct tpacket2_hdr *)(rb->pg_vec[0].buffer + 2048);
    h1->tp_status = TP_STATUS_KERNEL;
    raw.deliver(big, d.dev);
    KEXPECT(h1->tp_status & TP_STATUS_COPY, "status %#x", h1->tp_status);
    static union {
        struct sockaddr_ll ll;
        u8 room[512];   // more than any address: a wrong length shows
    } addr;
    memset(&addr, 0, sizeof(addr));
    KEXPECT_EQ(raw.recv(buf, sizeof(buf), &addr.ll), 3014);
    KEXPECT_EQ(raw.last_namelen, 18);
    KEXPECT(addr.ll.sll_family == AF_PACKET && addr.ll.sll_ifindex == d.dev->ifindex &&
                addr.ll.sll_protocol == htons(test_proto) && addr.ll.sll_halen == 6,
            "family %u index %d protocol %#x length %u", addr.ll.sll_family, addr.ll.sll_ifindex,
            addr.ll.sll_protocol, addr.ll.sll_halen);
}

KTEST(af_packet, v3_block_retired_by_time_out)
{
    test_dev d;
    KASSERT(d.dev);
    psock raw(SOCK_RAW, test_proto);
    KASSERT(raw.err == 0);
    KEXPECT_EQ(raw.setint(PACKET_VERSION, TPACKET_V3), 0);
    struct tpacket_req3 req = { 4096, 2, 2048, 4, 20, 16, 0 };
    KASSERT(kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_RX_RING, (char *)&req, sizeof(req)) == 0);
    raw.bind(d.dev, test_proto);
    auto *b = (struct tpacket_block_desc *)raw.po()->rx_ring.pg_vec[0].buffer;
    KEXPECT_EQ(b->hdr.bh1.seq_num, 1ull);
    KEXPECT_EQ(b->hdr.bh1.offset_to_first_pkt, 48u + 16);
    for (int i = 0; i < 3; i++)
        raw.deliver(rx_frame(d.dev, 60, (u8)i), d.dev);
    struct tpacket_stats_v3 st = {};
    int len = sizeof(st);
    kernel_getsockopt(raw.sock, SOL_PACKET, PACKET_STATISTICS, (char *)&st, &len);
    KEXPECT(st.tp_packets == 3 && st.tp_drops == 0, "%u %u %u", st.tp_packets, st.tp_drops,
            st.tp_freeze_q_cnt);
    // The time-out closes a partly filled block, never an empty one. A slow
    // machine may see it between two of the packets: those left go to the
    // next block, which its own time-out closes.
    unsigned int next = 0;
    for (unsigned int blk = 0; blk < 2 && next < 3; blk++) {
        auto *bd = (struct tpacket_block_desc *)raw.po()->rx_ring.pg_vec[blk].buffer;
        // The bound only guards a hang.
        for (int ms = 0; ms < 10000 && !(READ_ONCE(bd->hdr.bh1.block_status) & TP_STATUS_USER); ms++)
            msleep(1);
        KEXPECT_EQ(bd->hdr.bh1.block_status, (u32)(TP_STATUS_USER | TP_STATUS_BLK_TMO), "block %u",
                   blk);
        const unsigned int n = bd->hdr.bh1.num_pkts;
        KEXPECT(n >= 1 && n <= 3 - next, "block %u holds %u packets from packet %u", blk, n, next);
        u8 *pk = (u8 *)bd + bd->hdr.bh1.offset_to_first_pkt;
        for (unsigned int k = 0; k < n && next < 3; k++, next++) {
            auto *h = (struct tpacket3_hdr *)pk;
            KEXPECT(h->tp_snaplen == 74 && pk[h->tp_net] == (u8)next, "packet %u", next);
            KEXPECT(k == n - 1 ? h->tp_next_offset == 0 : h->tp_next_offset == 160, "next %u",
                    h->tp_next_offset);
            pk += h->tp_next_offset;
        }
        if (!n)
            break;
    }
    KEXPECT_EQ(next, 3u, "every packet in a closed block");
}

// The private area of a V3 block is as large as asked, past 64 KiB too:
// packets start after it and never write into it.
KTEST(af_packet, v3_private_area_of_any_size)
{
    test_dev d;
    KASSERT(d.dev);
    const unsigned int privs[] = { 16, 65544 };
    for (unsigned int priv : privs) {
        psock raw(SOCK_RAW, test_proto);
        KASSERT(raw.err == 0);
        KASSERT(raw.setint(PACKET_VERSION, TPACKET_V3) == 0);
        struct tpacket_req3 req = { 131072, 1, 2048, 64, 10000, priv, 0 };
        KASSERT(kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_RX_RING, (char *)&req,
                                  sizeof(req)) == 0);
        KASSERT(raw.bind(d.dev, test_proto) == 0);
        u8 *block = (u8 *)raw.po()->rx_ring.pg_vec[0].buffer;
        auto *bd = (struct tpacket_block_desc *)block;
        const unsigned int first = 48 + priv;
        KEXPECT_EQ(bd->hdr.bh1.offset_to_first_pkt, first, "private area %u", priv);
        raw.deliver(rx_frame(d.dev, 60, 9), d.dev);
        KEXPECT_EQ(bd->hdr.bh1.num_pkts, 1u, "private area %u", priv);
        bool untouched = true;
        for (unsigned int i = 48; i < first; i++)
            untouched = untouched && block[i] == 0;
        KEXPECT(untouched, "private area %u written", priv);
        auto *h = (struct tpacket3_hdr *)(block + first);
        KEXPECT(h->tp_snaplen == 74 && block[first + h->tp_net] == 9, "private area %u", priv);
    }
}

// A V3 ring removed by a request of no blocks takes its retire timer with
// it: left armed, it would walk the freed blocks and arm itself again. The
// time-out is long, so the timer is armed for certain at the removal; a new
// ring arms it again.
KTEST(af_packet, v3_ring_removed_by_setsockopt_leaves_no_timer)
{
    test_dev d;
    KASSERT(d.dev);
    psock raw(SOCK_RAW, test_proto);
    KASSERT(raw.err == 0);
    KEXPECT_EQ(raw.setint(PACKET_VERSION, TPACKET_V3), 0);
    struct tpacket_req3 req = { 4096, 2, 2048, 4, 60000, 16, 0 };
    KASSERT(kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_RX_RING, (char *)&req, sizeof(req)) == 0);
    raw.bind(d.dev, test_proto);
    struct tpacket_kbdq_core *pkc = GET_PBDQC_FROM_RB(&raw.po()->rx_ring);
    raw.deliver(rx_frame(d.dev, 60, 1), d.dev);
    KEXPECT(timer_pending(&pkc->retire_blk_timer), "armed with the ring");

    struct tpacket_req3 none = {};
    KEXPECT_EQ(kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_RX_RING, (char *)&none, sizeof(none)),
               0);
    KEXPECT(!raw.po()->rx_ring.pg_vec);
    KEXPECT(!timer_pending(&pkc->retire_blk_timer), "the removed ring's timer still armed");

    KEXPECT_EQ(kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_RX_RING, (char *)&req, sizeof(req)),
               0);
    KEXPECT(timer_pending(&pkc->retire_blk_timer), "armed with the new ring");
    raw.deliver(rx_frame(d.dev, 60, 2), d.dev);
    auto *b = (struct tpacket_block_desc *)raw.po()->rx_ring.pg_vec[0].buffer;
    KEXPECT_EQ(b->hdr.bh1.num_pkts, 1u);
}

// Without a time-out in the request, a V3 ring's blocks close after the
// time a block takes to fill at the bound device's link speed (at least
// 1 Gb/s), 8 ms for slower or unknown links and unbound sockets, and at the
// next tick when the driver reports no link settings.
KTEST(af_packet, v3_time_out_follows_the_link_speed)
{
    test_dev d;
    KASSERT(d.dev);
    const struct {
        bool bound;
        long speed;
        unsigned int want;
    } cases[] = {
        { false, 10000, 8 },
        { true, no_settings, 0 },
        { true, 100, 8 },
        { true, SPEED_UNKNOWN, 8 },
        { true, 1000, 9 },      // a 1 MiB block: 8 Mb at 1 Gb/s, plus one
        { true, 2000, 5 },
        { true, 100000, 1 },
    };
    for (const auto &c : cases) {
        pdev_speed = c.speed;
        psock raw(SOCK_RAW, test_proto);
        KASSERT(raw.err == 0);
        if (c.bound)
            raw.bind(d.dev, test_proto);
        KEXPECT_EQ(raw.setint(PACKET_VERSION, TPACKET_V3), 0);
        struct tpacket_req3 req = { 1 << 20, 1, 2048, 512, 0, 0, 0 };
        KEXPECT_EQ(kernel_setsockopt(raw.sock, SOL_PACKET, PACKET_RX_RING, (char *)&req, sizeof(req)), 0);
        KEXPECT_EQ(GET_PBDQC_FROM_RB(&raw.po()->rx_ring)->retire_blk_tov, c.want, "speed %ld%s",
                   c.speed, c.bound ? "" : ", unbound");
    }
    pdev_speed = no_settings;
}

KTEST(af_packet, fanout_load_balance)
{
    test_dev d;
    KASSERT(d.dev);
    psock a(SOCK_RAW, test_proto), b(SOCK_RAW, test_proto), c(SOCK_RAW, test_proto);
    KASSERT(a.err == 0 && b.err == 0 && c.err == 0);
    a.bind(d.dev, test_proto);
    b.bind(d.dev, test_proto);
    c.bind(d.dev, test_proto);
    int val = 43 | (PACKET_FANOUT_LB << 16);
    KEXPECT_EQ(a.setint(PACKET_FANOUT, val), 0);
    KEXPECT_EQ(b.setint(PACKET_FANOUT, val), 0);
    KEXPECT_EQ(b.setint(PACKET_FANOUT, val), -EALREADY);
    KEXPECT_EQ(c.setint(PACKET_FANOUT, 43 | (PACKET_FANOUT_HASH << 16)), -EINVAL);
    KEXPECT_EQ(c.setint(PACKET_FANOUT, val | (PACKET_FANOUT_FLAG_ROLLOVER << 16)), -EINVAL);
    int got = 0, len = sizeof(got);
    kernel_getsockopt(a.sock, SOL_PACKET, PACKET_FANOUT, (char *)&got, &len);
    KEXPECT_EQ(got, val);
    for (int i = 0; i < 6; i++)
        a.deliver(rx_frame(d.dev, 10, (u8)i), d.dev);
    // Alternating: each member gets every other packet.
    u8 buf[64];
    struct sockaddr_ll from;
    int first_a = -1, first_b = -1;
    int na = 0, nb = 0;
    while (a.recv(buf, sizeof(buf), &from) == 24) {
        if (first_a < 0)
            first_a = buf[14];
        na++;
    }
    while (b.recv(buf, sizeof(buf), &from) == 24) {
        if (first_b < 0)
            first_b = buf[14];
        nb++;
    }
    KEXPECT(na == 3 && nb == 3, "%d %d", na, nb);
    KEXPECT(first_a + first_b == 1, "%d %d", first_a, first_b);
}

namespace {

bool hook_listed(const struct packet_type *pt)
{
    bool found = false;
    rcu_read_lock();
    struct packet_type *p;
    list_for_each_entry_rcu(p, &ptype_base[be16_to_cpu(pt->type) & PTYPE_HASH_MASK], list)
        found = found || p == pt;
    rcu_read_unlock();
    return found;
}

} // namespace

// A group's hook holds no reference on its device: when the device goes,
// the hook goes with it instead of naming freed memory, and the group
// takes no members until its own have left.
KTEST(af_packet, fanout_group_loses_its_hook_with_its_device)
{
    test_dev d;
    KASSERT(d.dev);
    psock a(SOCK_RAW, test_proto), b(SOCK_RAW, test_proto);
    KASSERT(a.err == 0 && b.err == 0);
    KASSERT(a.bind(d.dev, test_proto) == 0 && b.bind(d.dev, test_proto) == 0);
    const int val = 44 | (PACKET_FANOUT_LB << 16);
    KASSERT(a.setint(PACKET_FANOUT, val) == 0 && b.setint(PACKET_FANOUT, val) == 0);
    struct packet_fanout *f = a.po()->fanout;
    KASSERT(f && hook_listed(&f->prot_hook));
    const struct net_device *gone = d.dev;
    unregister_netdev(d.dev);
    d.unregistered = true;
    KEXPECT(!hook_listed(&f->prot_hook), "the group's hook is still listed");
    KEXPECT(f->prot_hook.dev != gone, "the group's hook names the removed device");
    KEXPECT(a.po()->fanout == f && b.po()->fanout == f);
    // A socket of every device, as the members are now, joins no group
    // without a hook.
    psock c(SOCK_RAW, test_proto);
    KASSERT(c.err == 0);
    KEXPECT_EQ(c.setint(PACKET_FANOUT, val), -EINVAL);
}

// A member leaves after the round-robin position passed its slot: the
// next packet goes to a member, never to the slot the leaver kept.
KTEST(af_packet, fanout_load_balance_after_a_member_left)
{
    test_dev d;
    KASSERT(d.dev);
    psock a(SOCK_RAW, test_proto), b(SOCK_RAW, test_proto), c(SOCK_RAW, test_proto);
    KASSERT(a.err == 0 && b.err == 0 && c.err == 0);
    psock *members[] = { &a, &b, &c };
    const int val = 45 | (PACKET_FANOUT_LB << 16);
    for (psock *m : members)
        KASSERT(m->bind(d.dev, test_proto) == 0 && m->setint(PACKET_FANOUT, val) == 0);
    // The position moves past the first two slots.
    a.deliver(rx_frame(d.dev, 10, 0), d.dev);
    a.deliver(rx_frame(d.dev, 10, 1), d.dev);
    // The last member leaves, as its device going down would make it.
    struct packet_sock *pc = c.po();
    spin_lock(&pc->bind_lock);
    __unregister_prot_hook(c.sock->sk, false);
    spin_unlock(&pc->bind_lock);
    KEXPECT_EQ(a.po()->fanout->num_members, 2u);
    a.deliver(rx_frame(d.dev, 10, 2), d.dev);
    u8 buf[64];
    struct sockaddr_ll from;
    KEXPECT_EQ(c.recv(buf, sizeof(buf), &from), -EAGAIN, "a packet for the member that left");
    int got = 0;
    while (a.recv(buf, sizeof(buf), &from) == 24 || b.recv(buf, sizeof(buf), &from) == 24)
        got++;
    KEXPECT_EQ(got, 3);
}

// An IPv4 fragment as received: Ethernet header, then 20 bytes of header
// and len payload bytes at offset off.
struct sk_buff *rx_ip_fragment(struct net_device *dev, u16 id, int off, int len, bool more)
{
    struct sk_buff *skb = rx_frame(dev, 20 + len, 0, ETH_P_IP);
    if (!skb)
        return nullptr;
    auto *iph = (struct iphdr *)skb->data;
    memset(iph, 0, 20);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)(20 + len));
    iph->id = htons(id);
    iph->frag_off = htons((u16)((off / 8) | (more ? IP_MF : 0)));
    iph->ttl = 64;
    iph->protocol = 253;
    iph->saddr = htonl(0xc6336401);
    iph->daddr = htonl(0x0a000001);
    iph->check = ip_fast_csum(iph, 5);
    return skb;
}

// With the defragment flag the group sees the datagram once, whole;
// without it every fragment is a packet of its own.
KTEST(af_packet, fanout_defragments_ipv4)
{
    KASSERT(ipv4_ktest::ensure_ipv4_state(&init_net));
    test_dev d;
    KASSERT(d.dev);
    struct group_case {
        u16 id;
        int flags;
        int packets;
        int len;
    } cases[] = {
        { 61, PACKET_FANOUT_FLAG_DEFRAG, 1, 36 },
        { 62, 0, 2, 28 },
    };
    for (auto &c : cases) {
        psock a(SOCK_DGRAM, ETH_P_IP), b(SOCK_DGRAM, ETH_P_IP);
        KASSERT(a.err == 0 && b.err == 0);
        a.bind(d.dev, ETH_P_IP);
        b.bind(d.dev, ETH_P_IP);
        int val = c.id | ((PACKET_FANOUT_HASH | c.flags) << 16);
        KEXPECT_EQ(a.setint(PACKET_FANOUT, val), 0);
        KEXPECT_EQ(b.setint(PACKET_FANOUT, val), 0);
        a.deliver(rx_ip_fragment(d.dev, c.id, 8, 8, false), d.dev);
        a.deliver(rx_ip_fragment(d.dev, c.id, 0, 8, true), d.dev);
        u8 buf[128];
        struct sockaddr_ll from;
        int n = 0, r;
        while ((r = a.recv(buf, sizeof(buf), &from)) > 0 || (r = b.recv(buf, sizeof(buf), &from)) > 0) {
            n++;
            KEXPECT_EQ(r, c.len, "group %u", c.id);
        }
        KEXPECT_EQ(n, c.packets, "group %u", c.id);
    }
}

KTEST(af_packet, filter_sees_the_device)
{
    test_dev d;
    KASSERT(d.dev);
    struct filter_case {
        u32 load;
        unsigned int want;
    } cases[] = {
        { (u32)(SKF_AD_OFF + SKF_AD_IFINDEX), (unsigned int)d.dev->ifindex },
        { (u32)(SKF_AD_OFF + SKF_AD_HATYPE), d.dev->type },
    };
    for (const filter_case &c : cases) {
        psock raw(SOCK_RAW, test_proto);
        KASSERT(raw.err == 0);
        raw.bind(d.dev, test_proto);
        // 50 bytes when the loaded value is the device's, else nothing.
        struct sock_filter prog_insns[] = {
            { BPF_LD | BPF_W | BPF_ABS, 0, 0, c.load },
            { BPF_JMP | BPF_JEQ | BPF_K, 0, 1, c.want },
            { BPF_RET | BPF_K, 0, 0, 50 },
            { BPF_RET | BPF_K, 0, 0, 0 },
        };
        struct sock_fprog prog = { 4, as_user_ptr(prog_insns) };
        KASSERT(kernel_setsockopt(raw.sock, SOL_SOCKET, SO_ATTACH_FILTER, (char *)&prog,
                                  sizeof(prog)) == 0);
        raw.deliver(rx_frame(d.dev, 100, 0), d.dev);
        u8 buf[256];
        struct sockaddr_ll from;
        KEXPECT_EQ(raw.recv(buf, sizeof(buf), &from), 50, "load %#x", c.load);
    }
}

// ---- Binds racing a device's removal ------------------------------------------------

namespace {

// Told when the device layer's notifiers (the packet sockets' among them,
// registered before) have passed a watched device's unregistration.
struct net_device *watched_dev;
int passed_index;                   // the last watched device they passed
struct completion notifiers_passed;

int watch_notifier(struct notifier_block *, unsigned long msg, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    if (msg == NETDEV_UNREGISTER && dev == READ_ONCE(watched_dev)) {
        smp_store_release(&passed_index, dev->ifindex);
        complete(&notifiers_passed);
    }
    return NOTIFY_DONE;
}

struct notifier_block watch_nb = { .notifier_call = watch_notifier };

struct unregister_job {
    struct test_dev *d;
    struct completion done;
};

int unregister_fn(void *data)
{
    auto *j = (unregister_job *)data;
    unregister_netdev(j->d->dev);
    complete(&j->done);
    return 0;
}

// Starts the device's removal on a thread of its own, so that a removal
// that waits for good for a reference is a failed case, not a hung boot.
bool start_unregister(struct ktest *__kt, unregister_job &j, test_dev &d)
{
    j.d = &d;
    init_completion(&j.done);
    init_completion(&notifiers_passed);
    WRITE_ONCE(watched_dev, d.dev);
    d.unregistered = true;
    struct task_struct *t = kthread_run(unregister_fn, &j, "pkt_unreg");
    if (IS_ERR(t)) {
        d.unregistered = false;
        KEXPECT(!IS_ERR(t));
        return false;
    }
    return true;
}

// Only a guard against the hang: a removal ends as soon as the last
// reference goes, far within it.
constexpr unsigned long unregister_bound = 60 * HZ;

struct bind_job {
    psock *s;
    int ifindex;
    int result;
    struct completion done;
};

int bind_fn(void *data)
{
    auto *b = (bind_job *)data;
    b->result = b->s->bind_index(b->ifindex, test_proto);
    complete(&b->done);
    return 0;
}

} // namespace

// The bind looked its device up and waits for the socket's lock while the
// device goes and the notifier passes the socket, still unbound: the bind
// must be refused, not hold the device and hook the socket to it.
KTEST(af_packet_race, bind_waiting_while_its_device_goes_is_refused)
{
    KASSERT(register_netdevice_notifier(&watch_nb) == 0);
    for (int round = 0; round < 10; round++) {
        test_dev d;
        psock s(SOCK_RAW, test_proto);
        KASSERT(d.dev && s.err == 0);
        struct sock *sk = s.sock->sk;
        bind_job b = { &s, d.dev->ifindex, 1, {} };
        init_completion(&b.done);
        lock_sock(sk);
        struct task_struct *t = kthread_run(bind_fn, &b, "pkt_bind");
        if (IS_ERR(t)) {
            release_sock(sk);
            KEXPECT(!IS_ERR(t));
            break;
        }
        // Waiting for the lock: its lookup is done.
        while (!waitqueue_active(&sk->sk_lock.wq))
            msleep(1);
        unregister_job j;
        bool started = start_unregister(__kt, j, d);
        if (started)
            wait_for_completion(&notifiers_passed);
        release_sock(sk);
        wait_for_completion(&b.done);
        KEXPECT_EQ(b.result, -ENODEV, "round %d", round);
        if (!started)
            break;
        bool ended = wait_for_completion_timeout(&j.done, unregister_bound) != 0;
        KEXPECT(ended, "round %d: the device's removal waits for the socket", round);
        // The refused bind left the socket's own binding (every device).
        spin_lock(&s.po()->bind_lock);
        bool kept = s.po()->running && !s.po()->prot_hook.dev && s.po()->ifindex == 0;
        spin_unlock(&s.po()->bind_lock);
        KEXPECT(kept, "round %d", round);
        u8 frame[60] = {};
        KEXPECT_EQ(s.send(frame, sizeof(frame)), -ENXIO, "round %d", round);
        if (!ended) {
            // Closing the socket lets the removal end.
            sock_release(s.sock);
            s.sock = nullptr;
            wait_for_completion(&j.done);
            break;
        }
    }
    WRITE_ONCE(watched_dev, nullptr);
    unregister_netdevice_notifier(&watch_nb);
}

namespace {

// Binds alternating between every device and the device of the round,
// each one changing the hook across a grace period.
struct race_binder {
    psock *s;
    atomic_t *ifindex;              // of the round's device, 0 between rounds
    atomic_t bound;                 // binds to a round's device that took it
    atomic_t stale;                 // the socket hooked to a device the notifier passed
};

int binder_fn(void *data)
{
    auto *r = (race_binder *)data;
    struct packet_sock *po = r->s->po();
    for (unsigned i = 0; !kthread_should_stop(); i++) {
        int index = (i & 1) ? atomic_read(r->ifindex) : 0;
        if (r->s->bind_index(index, test_proto) != 0 || !index)
            continue;
        atomic_inc(&r->bound);
        // Read first: once the notifiers passed the device, the packet
        // sockets' notifier had taken this socket's lock and unbound it.
        bool passed = smp_load_acquire(&passed_index) == index;
        spin_lock(&po->bind_lock);
        bool hooked = po->ifindex == index;
        spin_unlock(&po->bind_lock);
        if (passed && hooked)
            atomic_inc(&r->stale);
    }
    return 0;
}

} // namespace

// A binder per CPU while devices come and go: each removal ends, and no
// bind holds a device or is hooked to it after the notifier passed it.
KTEST(af_packet_race, binds_while_devices_come_and_go)
{
    constexpr int max_binders = 8;
    constexpr int rounds = 100;
    const int n = min_t(int, max_binders, max_t(int, 2, (int)num_online_cpus()));
    KASSERT(register_netdevice_notifier(&watch_nb) == 0);
    atomic_t ifindex = ATOMIC_INIT(0);
    // Made in place: n of them.
    alignas(psock) static char store[max_binders][sizeof(psock)];
    psock *socks[max_binders] = {};
    race_binder binders[max_binders] = {};
    struct task_struct *tasks[max_binders] = {};
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        socks[i] = new (store[i]) psock(SOCK_RAW, test_proto);
        ok = socks[i]->err == 0;
        if (!ok)
            break;
        binders[i].s = socks[i];
        binders[i].ifindex = &ifindex;
        tasks[i] = kthread_run(binder_fn, &binders[i], "pkt_binder/%d", i);
        ok = !IS_ERR(tasks[i]);
        if (!ok)
            tasks[i] = nullptr;
    }
    KEXPECT(ok);
    int round = 0;
    for (; round < rounds && ok; round++) {
        test_dev d;
        if (!d.dev) {
            KEXPECT(d.dev);
            break;
        }
        int before = 0;
        for (int i = 0; i < n; i++)
            before += atomic_read(&binders[i].bound);
        atomic_set(&ifindex, d.dev->ifindex);
        // Until the binders bound to this device a few times (the bound
        // only guards against binds that never succeed).
        const unsigned long give_up = jiffies + unregister_bound;
        for (int got = 0; got < before + 2 * n;) {
            if (time_after(jiffies, give_up)) {
                KEXPECT(false, "round %d: no binds to the device", round);
                ok = false;
                break;
            }
            msleep(1);
            got = 0;
            for (int i = 0; i < n; i++)
                got += atomic_read(&binders[i].bound);
        }
        const int index = d.dev->ifindex;
        unregister_job j;
        if (!start_unregister(__kt, j, d))
            break;
        if (!wait_for_completion_timeout(&j.done, unregister_bound)) {
            KEXPECT(false, "round %d: the device's removal waits for a socket", round);
            ok = false;
            // Stopping the binders and closing their sockets lets it end.
            for (int i = 0; i < n; i++) {
                if (tasks[i])
                    kthread_stop(tasks[i]);
                tasks[i] = nullptr;
                if (socks[i])
                    socks[i]->~psock();
                socks[i] = nullptr;
            }
            wait_for_completion(&j.done);
        }
        atomic_set(&ifindex, 0);
        for (int i = 0; i < n && socks[i]; i++) {
            struct packet_sock *po = socks[i]->po();
            spin_lock(&po->bind_lock);
            bool left = po->ifindex == index || po->prot_hook.dev == d.dev;
            spin_unlock(&po->bind_lock);
            KEXPECT(!left, "round %d: a socket still bound to the removed device", round);
            ok = ok && !left;
        }
    }
    for (int i = 0; i < n; i++) {
        if (tasks[i])
            kthread_stop(tasks[i]);
        KEXPECT_EQ(atomic_read(&binders[i].stale), 0, "binder %d", i);
        if (socks[i])
            socks[i]->~psock();
    }
    KEXPECT_EQ(round, rounds);
    WRITE_ONCE(watched_dev, nullptr);
    unregister_netdevice_notifier(&watch_nb);
}

namespace {

struct ring_job {
    psock *s;
    struct tpacket_req req;
    int result;
    struct completion done;
};

int ring_fn(void *data)
{
    auto *j = (ring_job *)data;
    j->result = kernel_setsockopt(j->s->sock, SOL_PACKET, PACKET_RX_RING, (char *)&j->req,
                                  sizeof(j->req));
    complete(&j->done);
    return 0;
}

bool hooked(struct packet_sock *po)
{
    spin_lock(&po->bind_lock);
    bool running = po->running;
    spin_unlock(&po->bind_lock);
    return running;
}

} // namespace

// A socket bound to a device that is down has no hook while its ring is
// replaced; the device coming up in the middle must not hook it to the
// ring on its way out, and once the ring is in place the socket is hooked
// as the device's coming up asks.
KTEST(af_packet_race, ring_change_while_its_device_comes_up)
{
    test_dev d;
    psock s(SOCK_RAW, test_proto);
    KASSERT(d.dev && s.err == 0);
    struct packet_sock *po = s.po();
    rtnl_lock();
    dev_close(d.dev);
    rtnl_unlock();
    KASSERT(s.bind(d.dev, test_proto) == 0);
    KASSERT(!hooked(po));
    static u8 buf[128];
    struct sockaddr_ll from;
    KEXPECT_EQ(s.recv(buf, sizeof(buf), &from), -ENETDOWN);
    KASSERT(s.setint(PACKET_VERSION, TPACKET_V2) == 0);
    struct tpacket_req req = { 4096, 2, 2048, 4 };
    KASSERT(kernel_setsockopt(s.sock, SOL_PACKET, PACKET_RX_RING, (char *)&req, sizeof(req)) == 0);

    // The removal waits for the ring lock, past its grace period.
    ring_job j = { &s, {}, 1, {} };
    init_completion(&j.done);
    mutex_lock(&po->pg_vec_lock);
    struct task_struct *t = kthread_run(ring_fn, &j, "pkt_ring");
    if (IS_ERR(t)) {
        mutex_unlock(&po->pg_vec_lock);
        KASSERT(!IS_ERR(t));
    }
    while (!rt_mutex_has_waiters(&po->pg_vec_lock.lock))
        msleep(1);
    rtnl_lock();
    dev_open(d.dev);
    rtnl_unlock();
    KEXPECT(!hooked(po), "hooked while its ring is being removed");
    mutex_unlock(&po->pg_vec_lock);
    wait_for_completion(&j.done);
    KEXPECT_EQ(j.result, 0);
    KEXPECT(!po->rx_ring.pg_vec && po->prot_hook.func == packet_rcv);
    KEXPECT(hooked(po), "the device is up, yet the socket is not hooked");
    KEXPECT_EQ(po->num, htons(test_proto));
    // Through the device layer now.
    local_bh_disable();
    netif_receive_skb(rx_frame(d.dev, 60, 5));
    local_bh_enable();
    KEXPECT_EQ(s.recv(buf, sizeof(buf), &from), 74);
}

namespace {

// A bind to every device that keeps the socket's protocol (0 in the
// address).
int bind_keep_fn(void *data)
{
    auto *b = (bind_job *)data;
    struct sockaddr_ll a = {};
    a.sll_family = AF_PACKET;
    b->result = kernel_bind(b->s->sock, (struct sockaddr *)&a, sizeof(a));
    complete(&b->done);
    return 0;
}

} // namespace

// A bind that keeps the socket's protocol comes while a ring change, which
// holds the socket's lock, has the protocol at 0: the bind keeps the
// protocol the socket has once the change is done, not that 0.
KTEST(af_packet_race, bind_keeping_the_protocol_during_a_ring_change)
{
    psock s(SOCK_RAW, test_proto);
    KASSERT(s.err == 0);
    struct packet_sock *po = s.po();
    struct sock *sk = s.sock->sk;
    KASSERT(s.setint(PACKET_VERSION, TPACKET_V2) == 0);
    ring_job j = { &s, { 4096, 2, 2048, 4 }, 1, {} };
    init_completion(&j.done);
    bind_job b = { &s, 0, 1, {} };
    init_completion(&b.done);
    mutex_lock(&po->pg_vec_lock);
    struct task_struct *t = kthread_run(ring_fn, &j, "pkt_ring");
    if (IS_ERR(t)) {
        mutex_unlock(&po->pg_vec_lock);
        KASSERT(!IS_ERR(t));
    }
    while (!rt_mutex_has_waiters(&po->pg_vec_lock.lock))
        msleep(1);
    struct task_struct *tb = kthread_run(bind_keep_fn, &b, "pkt_bind");
    if (!IS_ERR(tb)) {
        // Waiting for the socket's lock, which the ring change holds.
        while (!waitqueue_active(&sk->sk_lock.wq))
            msleep(1);
    }
    mutex_unlock(&po->pg_vec_lock);
    wait_for_completion(&j.done);
    KEXPECT_EQ(j.result, 0);
    KASSERT(!IS_ERR(tb));
    wait_for_completion(&b.done);
    KEXPECT_EQ(b.result, 0);
    KEXPECT_EQ(po->num, htons(test_proto));
    KEXPECT(hooked(po) && po->prot_hook.type == htons(test_proto));
}

namespace {

struct release_race {
    struct net_device *dev;
    struct socket *sock;
    atomic_t up_done;
    atomic_t release_done;
    struct completion up;
    struct completion released;
};

int up_fn(void *data)
{
    auto *r = (release_race *)data;
    rtnl_lock();
    dev_open(r->dev);
    rtnl_unlock();
    atomic_set(&r->up_done, 1);
    complete(&r->up);
    return 0;
}

int release_fn(void *data)
{
    auto *r = (release_race *)data;
    sock_release(r->sock);
    atomic_set(&r->release_done, 1);
    complete(&r->released);
    return 0;
}

// Until t waits on lock, or is done: spinning, for the caller holds that
// lock and may not sleep under it.
void spin_until_blocked_on(struct task_struct *t, const struct rt_mutex *lock, const atomic_t *done)
{
    for (;;) {
        struct rt_mutex_waiter *w = READ_ONCE(t->pi_blocked_on);
        if ((rt_mutex_real_waiter(w) && READ_ONCE(w->lock) == lock) || atomic_read(done))
            return;
        cpu_relax();
    }
}

} // namespace

// The device notifier has a closing socket in hand (bound to the device,
// which comes up) while the close unhooks it: the notifier, coming second,
// must not hook the closed socket again (to every device, its binding gone).
KTEST(af_packet_race, close_while_its_device_comes_up)
{
    test_dev d;
    psock s(SOCK_RAW, test_proto);
    KASSERT(d.dev && s.err == 0);
    struct packet_sock *po = s.po();
    struct sock *sk = s.sock->sk;
    rtnl_lock();
    dev_close(d.dev);
    rtnl_unlock();
    KASSERT(s.bind(d.dev, test_proto) == 0);
    KASSERT(!hooked(po));

    release_race r = { d.dev, s.sock, ATOMIC_INIT(0), ATOMIC_INIT(0), {}, {} };
    init_completion(&r.up);
    init_completion(&r.released);
    struct task_struct *up = kthread_create(up_fn, &r, "pkt_up");
    KASSERT(!IS_ERR(up));
    struct task_struct *rel = kthread_create(release_fn, &r, "pkt_close");
    if (IS_ERR(rel)) {
        wake_up_process(up);
        wait_for_completion(&r.up);
        KASSERT(!IS_ERR(rel));
    }
    // The close, of higher priority, takes bind_lock first once it is free.
    locking_ktest::make_fifo(rel, 10);
    sock_hold(sk);      // looked at after the close
    s.sock = nullptr;   // the thread closes it
    spin_lock(&po->bind_lock);
    wake_up_process(up);
    spin_until_blocked_on(up, &po->bind_lock.lock, &r.up_done);
    bool notifier_waits = !atomic_read(&r.up_done);
    wake_up_process(rel);
    spin_until_blocked_on(rel, &po->bind_lock.lock, &r.release_done);
    spin_unlock(&po->bind_lock);
    wait_for_completion(&r.released);
    wait_for_completion(&r.up);
    KEXPECT(notifier_waits);

    spin_lock(&po->bind_lock);
    bool left = po->running;
    if (left)
        __unregister_prot_hook(sk, false);
    spin_unlock(&po->bind_lock);
    if (left)
        synchronize_net();
    KEXPECT(!left, "the closed socket is hooked again");
    sock_put(sk);
}

// A socket bound to a device that went away has no device, yet is not
// bound to every device: a bind to every device, with the protocol it
// has, hooks it there.
KTEST(af_packet, bind_to_every_device_after_the_device_went)
{
    test_dev d, other;
    KASSERT(d.dev && other.dev);
    psock s(SOCK_RAW, test_proto);
    KASSERT(s.err == 0 && s.bind(d.dev, test_proto) == 0);
    struct packet_sock *po = s.po();
    unregister_netdev(d.dev);
    d.unregistered = true;
    KASSERT(po->ifindex == -1 && !hooked(po));
    static u8 buf[128];
    struct sockaddr_ll from;
    KEXPECT_EQ(s.recv(buf, sizeof(buf), &from), -ENETDOWN);

    KEXPECT_EQ(s.bind_index(0, test_proto), 0);
    struct __kernel_sockaddr_storage name = {};
    int len = sizeof(name);
    KEXPECT_EQ(kernel_getsockname(s.sock, (struct sockaddr *)&name, &len), 0);
    KEXPECT_EQ(((struct sockaddr_ll *)&name)->sll_ifindex, 0);
    KEXPECT(hooked(po), "bound to every device, yet not hooked");
    local_bh_disable();
    netif_receive_skb(rx_frame(other.dev, 60, 5));
    local_bh_enable();
    KEXPECT_EQ(s.recv(buf, sizeof(buf), &from), 74);
}

// The socket's name holds the bound device's whole address, however long:
// the length it reports covers only bytes it wrote.
KTEST(af_packet, name_holds_the_whole_device_address)
{
    test_dev d;
    KASSERT(d.dev);
    psock s(SOCK_DGRAM, test_proto);
    KASSERT(s.err == 0 && s.bind(d.dev, test_proto) == 0);
    u8 eth[ETH_ALEN];
    memcpy(eth, d.dev->dev_addr, ETH_ALEN);
    static const u8 long_addr[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    struct addr_case {
        const u8 *addr;
        unsigned char len;
    };
    const addr_case cases[] = { { eth, ETH_ALEN }, { long_addr, sizeof(long_addr) } };
    for (const addr_case &c : cases) {
        rtnl_lock();
        d.dev->addr_len = c.len;
        memcpy(d.dev->dev_addr, c.addr, c.len);
        rtnl_unlock();
        struct __kernel_sockaddr_storage name;
        memset(&name, 0xa5, sizeof(name));
        int len = sizeof(name);
        KEXPECT_EQ(kernel_getsockname(s.sock, (struct sockaddr *)&name, &len), 0);
        const struct sockaddr_ll *sll = (const struct sockaddr_ll *)&name;
        KEXPECT_EQ(len, (int)offsetof(struct sockaddr_ll, sll_addr) + c.len);
        KEXPECT(sll->sll_halen == c.len && sll->sll_ifindex == d.dev->ifindex &&
                    sll->sll_hatype == d.dev->type,
                "address of %u bytes", c.len);
        KEXPECT(memcmp(sll->sll_addr, c.addr, c.len) == 0,
                "address of %u bytes: not the device's", c.len);
    }
    rtnl_lock();
    d.dev->addr_len = ETH_ALEN;
    memcpy(d.dev->dev_addr, eth, ETH_ALEN);
    rtnl_unlock();
}

namespace {

// Holds a ring change of s (a V2 receive ring set up) on pg_vec_lock, past
// its unhooking and grace period; what() runs meanwhile, then the change
// ends. The change's result.
int ring_change_around(struct ktest *__kt, psock &s, void (*what)(void *), void *arg)
{
    struct packet_sock *po = s.po();
    ring_job j = { &s, { 4096, 2, 2048, 4 }, 1, {} };
    init_completion(&j.done);
    mutex_lock(&po->pg_vec_lock);
    struct task_struct *t = kthread_run(ring_fn, &j, "pkt_ring");
    if (IS_ERR(t)) {
        mutex_unlock(&po->pg_vec_lock);
        KEXPECT(!IS_ERR(t));
        return (int)PTR_ERR(t);
    }
    while (!rt_mutex_has_waiters(&po->pg_vec_lock.lock))
        msleep(1);
    what(arg);
    mutex_unlock(&po->pg_vec_lock);
    wait_for_completion(&j.done);
    return j.result;
}

struct going_dev {
    struct ktest *kt;
    struct test_dev *d;
    bool away;
    bool ended;                     // the removal ended within its bound
    unregister_job j;
};

void dev_goes(void *arg)
{
    auto *g = (going_dev *)arg;
    if (!g->away) {
        rtnl_lock();
        dev_close(g->d->dev);
        rtnl_unlock();
        g->ended = true;
        return;
    }
    // On a thread of its own: a removal waiting for the socket fails the
    // case instead of hanging the boot.
    if (!start_unregister(g->kt, g->j, *g->d))
        return;
    g->ended = wait_for_completion_timeout(&g->j.done, unregister_bound) != 0;
    if (!g->ended)
        wait_for_completion(&g->j.done);
    WRITE_ONCE(watched_dev, nullptr);
}

} // namespace

// The device of a hooked socket goes down or away while a ring change has
// the socket unhooked: the notifier passes it by. Once the ring is in
// place, the socket must be neither hooked to the device that is down nor,
// its binding gone, to every device; it is told as the notifier would.
KTEST(af_packet_race, ring_change_while_its_device_goes)
{
    for (int away = 0; away < 2; away++) {
        test_dev d, other;
        psock s(SOCK_RAW, test_proto);
        KASSERT(d.dev && other.dev && s.err == 0);
        struct packet_sock *po = s.po();
        KASSERT(s.bind(d.dev, test_proto) == 0 && hooked(po));
        KASSERT(s.setint(PACKET_VERSION, TPACKET_V2) == 0);
        going_dev g = { __kt, &d, away != 0, false, {} };
        KEXPECT_EQ(ring_change_around(__kt, s, dev_goes, &g), 0, "away %d", away);
        KEXPECT(g.ended, "away %d: the device's removal waits for the socket", away);
        KEXPECT(po->rx_ring.pg_vec && po->prot_hook.func == tpacket_rcv);
        KEXPECT(!hooked(po), "away %d: hooked once the ring is in place", away);
        static u8 buf[128];
        struct sockaddr_ll from;
        KEXPECT_EQ(s.recv(buf, sizeof(buf), &from), -ENETDOWN, "away %d", away);
        if (away) {
            KEXPECT_EQ(po->ifindex, -1);
            // Nothing from the other device reaches the ring.
            local_bh_disable();
            netif_receive_skb(rx_frame(other.dev, 60, 5));
            local_bh_enable();
            struct tpacket_stats st = {};
            int len = sizeof(st);
            kernel_getsockopt(s.sock, SOL_PACKET, PACKET_STATISTICS, (char *)&st, &len);
            KEXPECT_EQ(st.tp_packets, 0u);
        } else {
            // The device coming up hooks it again.
            rtnl_lock();
            dev_open(d.dev);
            rtnl_unlock();
            KEXPECT(hooked(po), "the device is up again, yet the socket is not hooked");
        }
    }
}

namespace {

struct send_in_change {
    test_dev *d;
    psock *s;
    int sent;
    __be16 sent_proto;              // of the frame the driver got
    __be16 named_proto;             // in the socket's name
};

void send_and_name(void *arg)
{
    auto *c = (send_in_change *)arg;
    static u8 frame[60];
    frame[12] = (u8)(test_proto >> 8);
    frame[13] = (u8)test_proto;
    c->sent = c->s->send(frame, sizeof(frame));
    if (struct sk_buff *skb = c->d->sent()) {
        c->sent_proto = skb->protocol;
        kfree_skb(skb);
    }
    struct __kernel_sockaddr_storage name = {};
    int len = sizeof(name);
    if (kernel_getsockname(c->s->sock, (struct sockaddr *)&name, &len) == 0)
        c->named_proto = ((struct sockaddr_ll *)&name)->sll_protocol;
}

} // namespace

// A ring change holds the socket's protocol at 0 while the socket is
// unhooked; a send and the socket's name meanwhile keep the bound one.
KTEST(af_packet_race, send_during_a_ring_change_keeps_the_protocol)
{
    test_dev d;
    psock s(SOCK_RAW, test_proto);
    KASSERT(d.dev && s.err == 0);
    KASSERT(s.bind(d.dev, test_proto) == 0);
    KASSERT(s.setint(PACKET_QDISC_BYPASS, 1) == 0);
    KASSERT(s.setint(PACKET_VERSION, TPACKET_V2) == 0);
    send_in_change c = { &d, &s, 0, 0, 0 };
    KEXPECT_EQ(ring_change_around(__kt, s, send_and_name, &c), 0);
    KEXPECT_EQ(c.sent, 60);
    KEXPECT_EQ(ntohs(c.sent_proto), test_proto);
    KEXPECT_EQ(ntohs(c.named_proto), test_proto);
    KEXPECT(hooked(s.po()));
}
