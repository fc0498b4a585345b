// In-kernel tests of the network events, driven through the stack: a UDP
// datagram over loopback from the queue to the driver, through the backlog's
// poll into the receive path and the copy to the reader; datagrams refused by
// a full receive buffer and by the protocol's memory limit; a tagged buffer
// without a link-layer header through the receive entry point; a device's
// NAPI poll handing frames to GRO and to the receive call; records and text
// lines checked.
#include "event_tables_ktest.h"
#include <trace/events/net.h>
#include <trace/events/napi.h>
#include <trace/events/udp.h>
#include <trace/events/sock.h>
#include <trace/events/skb.h>
#include <tovra/net.h>
#include <tovra/sock.h>
#include <tovra/udp.h>
#include <tovra/inet_sock.h>
#include <tovra/ktest_threads.h>
#include <uapi/tovra/in.h>
#include <uapi/tovra/if_ether.h>
#include "../../net/ipv6/ipv6_ktest.h"
#include "../../net/core/rxdev_fixture.h"

using namespace event_tables_ktest;

extern "C" long sysctl_udp_mem[3];

namespace {

constexpr unsigned short PORT_TX = 40001, PORT_RX = 40002;
constexpr int PAYLOAD = 24;

int rec_type(const unsigned char *ent)
{
    return ((const struct trace_entry *)ent)->type;
}

struct te_udp_sock {
    struct socket *sock = nullptr;
    int err;
    explicit te_udp_sock(unsigned short port)
    {
        err = sock_create_kern(PF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock);
        if (err)
            return;
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        err = kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
    }
    ~te_udp_sock()
    {
        if (sock)
            sock_release(sock);
    }
    te_udp_sock(const te_udp_sock &) = delete;
    te_udp_sock &operator=(const te_udp_sock &) = delete;
    struct sock *sk() const { return sock->sk; }

    int send_to(unsigned short port, const void *buf, size_t len)
    {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        struct msghdr msg = {};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        struct kvec v = { const_cast<void *>(buf), len };
        return kernel_sendmsg(sock, &msg, &v, 1, len);
    }
    int receive(void *buf, size_t len)
    {
        struct msghdr msg = {};
        struct kvec v = { buf, len };
        return kernel_recvmsg(sock, &msg, &v, 1, len, 0);
    }
};

// The network events on, with the packet-buffer and socket ones.
struct net_events_on : events_on {
    net_events_on() : events_on("net")
    {
        ok = ok && trace_set_clr_event("napi", nullptr, 1) == 0 &&
             trace_set_clr_event("skb", nullptr, 1) == 0 &&
             trace_set_clr_event("sock", nullptr, 1) == 0 &&
             trace_set_clr_event("udp", nullptr, 1) == 0;
    }
};

} // namespace

// One datagram from 127.0.0.1 to itself: queued and handed to the loopback
// driver (lengths and offsets of the frame, the driver's result), received
// through netif_rx into the backlog, polled by the backlog's context (which
// has no device), delivered, and copied to the reader; one buffer all the
// way.
KTEST(trace_event_tables, udp_datagram_over_loopback)
{
    ipv6_ktest::loopback_up lo;
    KASSERT(!lo.err, "%d", lo.err);
    te_udp_sock tx(PORT_TX), rx(PORT_RX);
    KASSERT(!tx.err && !rx.err, "%d %d", tx.err, rx.err);
    rx.sk()->sk_rcvtimeo = 10 * HZ;
    char out[PAYLOAD], in[PAYLOAD + 8];
    memset(out, 0x42, sizeof(out));
    records recs(64);
    KASSERT(recs.r);
    int queue_t = event_type("net", "net_dev_queue"), start_t = event_type("net", "net_dev_start_xmit"),
        xmit_t = event_type("net", "net_dev_xmit"), rx_entry_t = event_type("net", "netif_rx_entry"),
        rx_t = event_type("net", "netif_rx"), recv_t = event_type("net", "netif_receive_skb"),
        poll_t = event_type("napi", "napi_poll"), copy_t = event_type("skb", "skb_copy_datagram_iovec");
    {
        net_events_on on;
        KASSERT(on.ok);
        KEXPECT_EQ(tx.send_to(PORT_RX, out, sizeof(out)), PAYLOAD);
        KEXPECT_EQ(rx.receive(in, sizeof(in)), PAYLOAD);
        KASSERT(trace_set_clr_event(nullptr, nullptr, 0) == 0);
        recs.take([](const unsigned char *, int) { return true; });
    }
    KASSERT(recs.n < recs.MAX, "more than %d records", recs.MAX);
    const records::rec *start = recs.first(start_t);
    KASSERT(start, "%d records, no transmit start", recs.n);
    const void *skb = start->at<const void *>(24);
    // The one buffer: each of the path's events once, with it.
    const int path[] = { queue_t, start_t, xmit_t, rx_entry_t, rx_t, recv_t, copy_t };
    const records::rec *at[ARRAY_SIZE(path)] = {};
    for (unsigned k = 0; k < ARRAY_SIZE(path); k++) {
        int n = 0;
        unsigned off = path[k] == start_t ? 24 : path[k] == rx_entry_t ? 28 : 16;
        for (int i = 0; i < recs.n; i++)
            if (recs.r[i].type() == path[k] && recs.r[i].at<const void *>(off) == skb) {
                at[k] = &recs.r[i];
                n++;
            }
        KEXPECT_EQ(n, 1, "event %d of the path", (int)k);
    }
    for (const records::rec *r : at)
        KASSERT(r);
    printer pr;
    KASSERT(pr.iter);
    // The frame as the driver gets it: Ethernet, IP and UDP headers before
    // the payload, the checksum left to the "device".
    unsigned int frame = ETH_HLEN + 20 + 8 + PAYLOAD;
    char want[512];
    snprintf(want, sizeof(want),
             "dev=lo queue_mapping=0 skbaddr=%p vlan_tagged=0 vlan_proto=0x0000 vlan_tci=0x0000 "
             "protocol=0x0800 ip_summed=%d len=%u data_len=0 network_offset=14 "
             "transport_offset_valid=1 transport_offset=34 tx_flags=0 gso_size=0 gso_segs=0 "
             "gso_type=%#x\n",
             skb, start->at<u8>(36), frame, 0u);
    KEXPECT(!strcmp(pr.print(start), want), "%s", pr.print(start));
    // Both name strings right behind the fixed fields.
    KEXPECT_EQ(start->at<u32>(16), (3u << 16) | 68u);
    snprintf(want, sizeof(want), "dev=lo skbaddr=%p len=%u rc=0\n", skb, frame);
    KEXPECT(!strcmp(pr.print(at[2]), want), "%s", pr.print(at[2]));
    snprintf(want, sizeof(want), "dev=lo skbaddr=%p len=%u\n", skb, frame);
    KEXPECT(!strcmp(pr.print(at[0]), want), "%s", pr.print(at[0]));
    // Received: the link-layer header pulled.
    snprintf(want, sizeof(want), "dev=lo skbaddr=%p len=%u\n", skb, frame - ETH_HLEN);
    KEXPECT(!strcmp(pr.print(at[4]), want), "%s", pr.print(at[4]));
    KEXPECT(!strcmp(pr.print(at[5]), want), "%s", pr.print(at[5]));
    const records::rec *entry = at[3];
    KEXPECT_EQ(entry->at<u32>(16), (3u << 16) | 78u);
    KEXPECT_EQ(entry->at<int>(68), -ETH_HLEN);
    KEXPECT_EQ(entry->at<bool>(64), true);
    KEXPECT_EQ(entry->at<u16>(38), (u16)ETH_P_IP);
    snprintf(want, sizeof(want), "skbaddr=%p len=%d\n", skb, PAYLOAD);
    KEXPECT(!strcmp(pr.print(at[6]), want), "%s", pr.print(at[6]));
    // The backlog's context polled on the CPU that delivered the buffer.
    bool polled = false;
    for (int i = 0; i < recs.n; i++) {
        const records::rec *r = &recs.r[i];
        if (r->type() != poll_t || r->cpu != at[5]->cpu)
            continue;
        snprintf(want, sizeof(want), "napi poll on napi struct %p for device (no_device)\n",
                 r->at<void *>(16));
        polled |= !strcmp(pr.print(r), want);
    }
    KEXPECT(polled, "no backlog poll on CPU %d", at[5]->cpu);
}

// Datagrams the receiving socket refuses: at a full receive buffer, and
// when the protocol's memory limits are all 0. The refusal is reported by
// UDP with the error and the port, and by the socket layer with the
// memory; the protocol's limits are those in force at the refusal, not
// when the record is read.
KTEST(trace_event_tables, udp_refused_datagrams)
{
    ipv6_ktest::loopback_up lo;
    KASSERT(!lo.err, "%d", lo.err);
    struct case_ {
        bool zero_limits;
        int rc;
        const char *sock_event;
    };
    static const case_ cases[] = {
        { false, -ENOMEM, "sock_rcvqueue_full" },
        { true, -ENOBUFS, "sock_exceed_buf_limit" },
    };
    printer pr;
    KASSERT(pr.iter);
    int fail_t = event_type("udp", "udp_fail_queue_rcv_skb");
    for (const case_ &c : cases) {
        te_udp_sock tx(PORT_TX), rx(PORT_RX);
        KASSERT(!tx.err && !rx.err, "%d %d", tx.err, rx.err);
        if (!c.zero_limits)
            rx.sk()->sk_rcvbuf = 0;
        long saved[3];
        memcpy(saved, sysctl_udp_mem, sizeof(saved));
        char out[PAYLOAD];
        memset(out, 0x17, sizeof(out));
        int sock_t = event_type("sock", c.sock_event);
        records recs;
        KASSERT(recs.r);
        {
            net_events_on on;
            KASSERT(on.ok);
            int drops = atomic_read(&rx.sk()->sk_drops);
            if (c.zero_limits)
                memset(sysctl_udp_mem, 0, sizeof(saved));
            KEXPECT_EQ(tx.send_to(PORT_RX, out, sizeof(out)), PAYLOAD);
            // Refused in the receive softirq, which counts the drop.
            KEXPECT(yield_until([&] { return atomic_read(&rx.sk()->sk_drops) > drops; }, 10));
            memcpy(sysctl_udp_mem, saved, sizeof(saved));
            KASSERT(trace_set_clr_event(nullptr, nullptr, 0) == 0);
            recs.take([=](const unsigned char *ent, int) {
                return rec_type(ent) == fail_t || rec_type(ent) == sock_t;
            });
        }
        KASSERT(recs.count(fail_t) == 1 && recs.count(sock_t) == 1, "%s: %d records",
                c.sock_event, recs.n);
        char want[192];
        snprintf(want, sizeof(want), "rc=%d port=%u\n", c.rc, PORT_RX);
        KEXPECT(!strcmp(pr.print(recs.first(fail_t)), want), "%s", pr.print(recs.first(fail_t)));
        const records::rec *s = recs.first(sock_t);
        if (c.zero_limits) {
            KEXPECT(saved[2] != 0, "the limits were 0 before the case");
            snprintf(want, sizeof(want),
                     "proto:UDP sysctl_mem=0,0,0 allocated=%ld sysctl_rmem=%d rmem_alloc=0\n",
                     s->at<long>(60), udp_prot.sysctl_rmem[0]);
            KEXPECT(s->at<long>(60) > 0, "allocated %ld", s->at<long>(60));
        } else {
            snprintf(want, sizeof(want), "rmem_alloc=0 truesize=%u sk_rcvbuf=0\n",
                     s->at<unsigned int>(20));
        }
        KEXPECT(!strcmp(pr.print(s), want), "%s", pr.print(s));
    }
}

// A tagged buffer whose link-layer header was never set, received through
// netif_rx_ni: the tag's present bit apart from its control field, the
// protocols in host order, the header offset from an unset mark, and the
// device's name inside the fixed part, right behind the last field.
KTEST(trace_event_tables, receive_entry_of_a_tagged_buffer)
{
    ipv6_ktest::loopback_up lo;
    KASSERT(!lo.err, "%d", lo.err);
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    KASSERT(skb);
    skb_reserve(skb, 32);
    memset(skb_put(skb, 20), 0, 20);
    skb->dev = init_net.loopback_dev;
    skb->protocol = htons(0x88b5);     // local experimental: nobody takes it
    skb->vlan_proto = htons(ETH_P_8021Q);
    skb->vlan_tci = 0x1005;
    skb->rxhash = 0xabcdef01;
    skb->l4_rxhash = 1;
    skb->queue_mapping = 3;
    unsigned int truesize = skb->truesize;
    int mac = (int)(skb->head + 0xffff - skb->data);
    records recs;
    KASSERT(recs.r);
    int entry_t = event_type("net", "netif_rx_ni_entry");
    {
        events_on on("net", "netif_rx_ni_entry");
        KASSERT(on.ok);
        netif_rx_ni(skb);
        KASSERT(trace_set_clr_event("net", nullptr, 0) == 0);
        recs.take([=](const unsigned char *ent, int len) {
            const void *p;
            memcpy(&p, ent + 28, sizeof(p));
            return len >= 32 && rec_type(ent) == entry_t && p == skb;
        });
    }
    KASSERT(recs.n == 1, "%d records", recs.n);
    const records::rec *r = &recs.r[0];
    // 80 bytes of fixed part, the name from offset 78 with its NUL.
    KEXPECT(r->len >= 81, "length %d", r->len);
    KEXPECT_EQ(r->at<u32>(16), (3u << 16) | 78u);
    KEXPECT(!strcmp((const char *)r->data + 78, "lo"), "%s", (const char *)r->data + 78);
    KEXPECT_EQ(r->at<bool>(32), true);
    KEXPECT_EQ(r->at<u16>(36), (u16)5);
    KEXPECT_EQ(r->at<bool>(64), false);
    KEXPECT_EQ(r->at<int>(68), mac);
    printer pr;
    KASSERT(pr.iter);
    char want[512];
    snprintf(want, sizeof(want),
             "dev=lo napi_id=%#x queue_mapping=3 skbaddr=%p vlan_tagged=1 vlan_proto=0x8100 "
             "vlan_tci=0x0005 protocol=0x88b5 ip_summed=0 rxhash=0xabcdef01 l4_rxhash=1 len=20 "
             "data_len=0 truesize=%u mac_header_valid=0 mac_header=%d nr_frags=0 gso_size=0 "
             "gso_type=%#x\n",
             0u, skb, truesize, mac, 0u);
    KEXPECT(!strcmp(pr.print(r), want), "%s", pr.print(r));
}

namespace {

struct te_napi {
    struct napi_struct napi;
    struct sk_buff *skb[2];
};

// A driver's poll: one frame through GRO, one straight to the stack.
int te_napi_poll(struct napi_struct *napi, int budget)
{
    auto *t = container_of(napi, te_napi, napi);
    napi_gro_receive(napi, t->skb[0]);
    netif_receive_skb(t->skb[1]);
    napi_complete(napi);
    return 2;
}

} // namespace

// A device's context polled by the receive softirq: its frames enter GRO
// and the receive call with their whole state (the link-layer header pulled
// back to 14 bytes before the data), and the poll names the device.
KTEST(trace_event_tables, napi_poll_of_a_device)
{
    struct net_device *dev = rxtest::create("tenapi%d");
    struct rxtest::record *rec = rxtest::new_record();
    auto *t = (te_napi *)kzalloc(sizeof(te_napi), GFP_KERNEL);
    KASSERT(dev && rec && t);
    rxtest::recorder listener;
    rxtest::listen(&listener, rec, rxtest::P_TEST, dev);
    netif_napi_add(dev, &t->napi, te_napi_poll, 16);
    napi_enable(&t->napi);
    for (u32 i = 0; i < 2; i++) {
        u32 w = rxtest::be_word(i);
        t->skb[i] = rxtest::frame(dev, rxtest::P_TEST, &w, sizeof(w));
        KASSERT(t->skb[i]);
    }
    const void *skbs[2] = { t->skb[0], t->skb[1] };
    unsigned int truesize[2] = { t->skb[0]->truesize, t->skb[1]->truesize };
    int gro_t = event_type("net", "napi_gro_receive_entry");
    int entry_t = event_type("net", "netif_receive_skb_entry");
    int poll_t = event_type("napi", "napi_poll");
    records recs;
    KASSERT(recs.r);
    {
        events_on on("net", "napi_gro_receive_entry");
        KASSERT(on.ok);
        KASSERT(trace_set_clr_event("net", "netif_receive_skb_entry", 1) == 0);
        KASSERT(trace_set_clr_event("napi", nullptr, 1) == 0);
        local_bh_disable();
        napi_schedule(&t->napi);
        local_bh_enable();
        KEXPECT(rec->wait_for(2));
        KASSERT(trace_set_clr_event(nullptr, nullptr, 0) == 0);
        struct napi_struct *napi = &t->napi;
        recs.take([=](const unsigned char *ent, int len) {
            const void *p;
            memcpy(&p, ent + (rec_type(ent) == poll_t ? 16 : 28), sizeof(p));
            return len >= 24 && ((rec_type(ent) == poll_t && p == napi) ||
                                 ((rec_type(ent) == gro_t || rec_type(ent) == entry_t) &&
                                  (p == skbs[0] || p == skbs[1])));
        });
    }
    printer pr;
    KASSERT(pr.iter);
    KASSERT(recs.n == 3, "%d records", recs.n);
    const int types[] = { gro_t, entry_t };
    for (int i = 0; i < 2; i++) {
        const records::rec *r = recs.first(types[i]);
        KASSERT(r, "frame %d", i);
        KEXPECT_EQ(r->at<const void *>(28), skbs[i]);
        size_t nlen = strlen(dev->name) + 1;
        KEXPECT_EQ(r->at<u32>(16), ((u32)nlen << 16) | 78u);
        char want[512];
        snprintf(want, sizeof(want),
                 "dev=%s napi_id=%#x queue_mapping=0 skbaddr=%p vlan_tagged=0 vlan_proto=0x0000 "
                 "vlan_tci=0x0000 protocol=0x88b5 ip_summed=0 rxhash=0x%08x l4_rxhash=0 len=4 "
                 "data_len=0 truesize=%u mac_header_valid=1 mac_header=-14 nr_frags=0 "
                 "gso_size=0 gso_type=%#x\n",
                 dev->name, r->at<unsigned int>(20), skbs[i], r->at<u32>(44), truesize[i], 0u);
        KEXPECT(!strcmp(pr.print(r), want), "%s", pr.print(r));
    }
    const records::rec *p = recs.first(poll_t);
    KASSERT(p);
    char want[128];
    snprintf(want, sizeof(want), "napi poll on napi struct %p for device %s\n", &t->napi, dev->name);
    KEXPECT(!strcmp(pr.print(p), want), "%s", pr.print(p));
    napi_disable(&t->napi);
    netif_napi_del(&t->napi);
    dev_remove_pack(&listener.pt);
    rxtest::destroy(dev);
    kfree(rec);
    kfree(t);
}
