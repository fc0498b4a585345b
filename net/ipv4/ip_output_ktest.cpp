// IPv4 output without the routing table: a route of the case's own whose
// output collects what leaves. Fragmentation by copying and through the
// frag list (with its fallback undoing the buffers' ownership), DF and
// MTU refusals, options of later fragments, and corked datagrams cut to
// fragment size and sent through the frag list.
#include "ipv4_ktest.h"
#include <tovra/sock.h>
#include <tovra/ktest_threads.h>
#include <tovra/delay.h>
#include <tovra/ipv6.h>
#include <tovra/udp.h>
#include <tovra/net/xfrm.h>
#include <tovra/net.h>
#include <uapi/tovra/socket.h>

namespace {

using namespace ipv4_ktest;

// What the route's output received, in order.
struct sent_list {
    struct sk_buff *skb[64];
    int n;
    int fail_at;            // the output of this packet (from 0) fails; -1: none
    void reset()
    {
        for (int i = 0; i < n; i++)
            kfree_skb(skb[i]);
        n = 0;
        fail_at = -1;
    }
};
sent_list sent;

int collect(struct sk_buff *skb)
{
    if (sent.n == sent.fail_at || sent.n == 64) {
        sent.fail_at = -2;
        kfree_skb(skb);
        return -ENOBUFS;
    }
    sent.skb[sent.n++] = skb;
    return 0;
}

unsigned int route_mtu = 1500;
unsigned int fake_mtu(const struct dst_entry *)
{
    return route_mtu;
}
struct dst_ops fake_ops = {};

// A route whose output collects; it outlives every packet of its case.
struct fake_route {
    struct rtable rt = {};
    u32 metrics[RTAX_MAX] = {};
    explicit fake_route(struct net_device *dev, unsigned int mtu)
    {
        route_mtu = mtu;
        fake_ops.family = AF_INET;
        fake_ops.mtu = fake_mtu;
        rt.dst.ops = &fake_ops;
        rt.dst.dev = dev;
        rt.dst.output = collect;
        dst_init_metrics(&rt.dst, metrics, false);
        rt.rt_type = RTN_UNICAST;
        atomic_set(&rt.dst.__refcnt, 1000);
        sent.n = 0;
        sent.fail_at = -1;
    }
    ~fake_route() { sent.reset(); }
    void attach(struct sk_buff *skb) { skb_dst_set(skb, dst_clone(&rt.dst)); }
};

u8 pat(int i)
{
    return (u8)(i * 11 + 1);
}

// A packet of payload bytes after a header (with options when given), data
// at the header, as output hands it to ip_fragment.
struct sk_buff *outgoing(struct net_device *dev, int payload, u16 frag = 0,
                         const u8 *opts = nullptr, int optlen = 0)
{
    hdr h;
    h.frag = frag;
    h.ihl = (u8)(5 + optlen / 4);
    h.options = opts;
    struct sk_buff *skb = build(dev, h, nullptr, payload);
    if (!skb)
        return nullptr;
    for (int i = 0; i < payload; i++)
        skb->data[h.ihl * 4 + i] = pat(i);
    memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
    IPCB(skb)->opt.optlen = (unsigned char)optlen;
    return skb;
}

// Every collected fragment's header verifies; their payloads, laid out by
// offset, are the pattern; the last carries or lacks MF as last_mf says.
bool fragments_make_up(struct ktest *__kt, int payload, int first_off, bool last_mf)
{
    int expect_off = first_off;
    bool ok = true;
    for (int i = 0; i < sent.n; i++) {
        struct sk_buff *f = sent.skb[i];
        const struct iphdr *iph = ip_hdr(f);
        int hl = iph->ihl * 4;
        int len = ntohs(iph->tot_len) - hl;
        int off = (ntohs(iph->frag_off) & IP_OFFSET) * 8;
        bool mf = ntohs(iph->frag_off) & IP_MF;
        KEXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0, "fragment %d", i);
        KEXPECT_EQ((int)f->len, hl + len, "fragment %d", i);
        KEXPECT_EQ(off, expect_off, "fragment %d", i);
        KEXPECT_EQ(mf, i + 1 < sent.n || last_mf, "fragment %d", i);
        if (i + 1 < sent.n)
            KEXPECT_EQ(len % 8, 0, "fragment %d", i);
        for (int b = 0; b < len; b++) {
            u8 v;
            if (skb_copy_bits(f, hl + b, &v, 1) < 0 || v != pat(off - first_off + b)) {
                ok = false;
                break;
            }
        }
        expect_off = off + len;
    }
    KEXPECT_EQ(expect_off - first_off, payload);
    return ok;
}

KTEST(ip_output, fragments_by_copying)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("ipout%d");
    KASSERT(nd.dev);
    struct net *net = dev_net(nd.dev);

    struct copy_case {
        const char *what;
        int payload;
        u16 frag;           // the header's own flags and offset
        int pieces;
    } cases[] = {
        { "3000 bytes", 3000, 0, 3 },
        { "one byte over the MTU", 1481, 0, 2 },
        { "a fragment with MF at offset 800", 2000, IP_MF | 100, 2 },
        { "a last fragment at offset 800", 2000, 100, 2 },
        { "a last fragment ending at byte 65535", 1535, 8000, 2 },
    };
    for (auto &c : cases) {
        fake_route route(nd.dev, 1500);
        mib_snapshot before(net);
        struct sk_buff *skb = outgoing(nd.dev, c.payload, c.frag);
        KASSERT(skb);
        route.attach(skb);
        KEXPECT_EQ(ip_fragment(skb, collect), 0, "%s", c.what);
        KEXPECT_EQ(sent.n, c.pieces, "%s", c.what);
        KEXPECT(fragments_make_up(__kt, c.payload, (c.frag & IP_OFFSET) * 8, c.frag & IP_MF),
                "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGCREATES), c.pieces, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGOKS), 1, "%s", c.what);
    }
}

KTEST(ip_output, refusals)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("ipout%d");
    KASSERT(nd.dev);
    struct net *net = dev_net(nd.dev);

    // DF and too long: nothing leaves.
    {
        fake_route route(nd.dev, 1500);
        mib_snapshot before(net);
        struct sk_buff *skb = outgoing(nd.dev, 1481, IP_DF);
        KASSERT(skb);
        route.attach(skb);
        KEXPECT_EQ(ip_fragment(skb, collect), -EMSGSIZE);
        KEXPECT_EQ(sent.n, 0);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGFAILS), 1);
    }
    // Reassembled from DF fragments larger than this path.
    {
        fake_route route(nd.dev, 1000);
        mib_snapshot before(net);
        struct sk_buff *skb = outgoing(nd.dev, 1400);
        KASSERT(skb);
        IPCB(skb)->frag_max_size = 1200;
        route.attach(skb);
        KEXPECT_EQ(ip_fragment(skb, collect), -EMSGSIZE);
        KEXPECT_EQ(sent.n, 0);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGFAILS), 1);
    }
    // A fragment from the wire whose data would end past the largest
    // datagram: the later pieces' offsets do not fit the header.
    {
        fake_route route(nd.dev, 1500);
        mib_snapshot before(net);
        struct sk_buff *skb = outgoing(nd.dev, 2000, IP_MF | 8190);
        KASSERT(skb);
        route.attach(skb);
        KEXPECT_EQ(ip_fragment(skb, collect), -EINVAL);
        KEXPECT_EQ(sent.n, 0);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGFAILS), 1);
    }
    // A path that cannot carry eight bytes after the header.
    {
        fake_route route(nd.dev, 24);
        struct sk_buff *skb = outgoing(nd.dev, 100);
        KASSERT(skb);
        route.attach(skb);
        KEXPECT_EQ(ip_fragment(skb, collect), -EMSGSIZE);
        KEXPECT_EQ(sent.n, 0);
    }
    // An output failing half-way: what was made stays sent, the rest goes.
    {
        fake_route route(nd.dev, 1500);
        sent.fail_at = 1;
        mib_snapshot before(net);
        struct sk_buff *skb = outgoing(nd.dev, 4000);
        KASSERT(skb);
        route.attach(skb);
        KEXPECT_EQ(ip_fragment(skb, collect), -ENOBUFS);
        KEXPECT_EQ(sent.n, 1);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGCREATES), 1);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGFAILS), 1);
    }
}

KTEST(ip_output, later_fragments_carry_only_copied_options)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("ipout%d");
    KASSERT(nd.dev);
    fake_route route(nd.dev, 1500);
    // Record route (not copied), then a loose source route (copied).
    const u8 opts[16] = { 7, 7, 4, 0, 0, 0, 0, 131, 7, 4, 192, 0, 2, 1, 1, 1 };
    struct sk_buff *skb = outgoing(nd.dev, 2000, 0, opts, 16);
    KASSERT(skb);
    route.attach(skb);
    KASSERT(ip_fragment(skb, collect) == 0);
    KASSERT(sent.n == 2);
    KEXPECT_EQ(memcmp(ip_hdr(sent.skb[0]) + 1, opts, 16), 0);
    const u8 later[16] = { 1, 1, 1, 1, 1, 1, 1, 131, 7, 4, 192, 0, 2, 1, 1, 1 };
    KEXPECT_EQ(memcmp(ip_hdr(sent.skb[1]) + 1, later, 16), 0);
    KEXPECT(fragments_make_up(__kt, 2000, 0, false));
}

// A kernel socket that buffers can be charged to.
struct charge_sock {
    struct socket *sock = nullptr;
    charge_sock() { sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock); }
    ~charge_sock()
    {
        if (sock)
            sock_release(sock);
    }
    struct sock *sk() const { return sock ? sock->sk : nullptr; }
};

// A head of first bytes and a frag list of the given payload lengths, as
// corking leaves them, charged to sk.
struct sk_buff *with_frag_list(struct net_device *dev, struct sock *sk, int first,
                               const int *lens, int n)
{
    struct sk_buff *head = outgoing(dev, first);
    if (!head)
        return nullptr;
    struct sk_buff **tail = &skb_shinfo(head)->frag_list;
    int off = first;
    for (int i = 0; i < n; i++) {
        struct sk_buff *f = alloc_skb(64 + lens[i], GFP_KERNEL);
        if (!f) {
            kfree_skb(head);
            return nullptr;
        }
        skb_reserve(f, 64);
        u8 *p = skb_put(f, lens[i]);
        for (int b = 0; b < lens[i]; b++)
            p[b] = pat(off + b);
        off += lens[i];
        *tail = f;
        tail = &f->next;
        head->len += f->len;
        head->data_len += f->len;
        head->truesize += f->truesize;
    }
    skb_set_owner_w(head, sk);
    return head;
}

KTEST(ip_output, frag_list_sent_as_it_is_or_copied)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("ipout%d");
    KASSERT(nd.dev);
    charge_sock cs;
    KASSERT(cs.sk());
    struct sock *sk = cs.sk();
    int wmem = atomic_read(&sk->sk_wmem_alloc);

    {
        fake_route route(nd.dev, 1500);
        const int lens[2] = { 1480, 400 };
        struct sk_buff *head = with_frag_list(nd.dev, sk, 1480, lens, 2);
        KASSERT(head);
        struct sk_buff *second = skb_shinfo(head)->frag_list;
        route.attach(head);
        KEXPECT_EQ(ip_fragment(head, collect), 0);
        KEXPECT_EQ(sent.n, 3);
        // The list's own buffers left, each owned by the socket.
        KEXPECT(sent.n == 3 && sent.skb[1] == second);
        for (int i = 0; i < sent.n; i++)
            KEXPECT(sent.skb[i]->sk == sk, "fragment %d", i);
        KEXPECT(fragments_make_up(__kt, 3360, 0, false));
    }
    KEXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), wmem);

    {
        fake_route route(nd.dev, 1500);
        // The middle buffer is not a multiple of 8: copied instead.
        const int lens[3] = { 1480, 1004, 300 };
        struct sk_buff *head = with_frag_list(nd.dev, sk, 1480, lens, 3);
        KASSERT(head);
        unsigned int truesize = head->truesize;
        struct sk_buff *list[3];
        int i = 0;
        for (struct sk_buff *f = skb_shinfo(head)->frag_list; f; f = f->next)
            list[i++] = f;
        skb_get(head);
        route.attach(head);
        KEXPECT_EQ(ip_fragment(head, collect), 0);
        // The checks gave the first list buffer an owner; it was taken back.
        for (i = 0; i < 3; i++) {
            KEXPECT(!list[i]->sk && !list[i]->destructor, "list buffer %d", i);
            KEXPECT(sent.skb[0] != list[i], "list buffer %d", i);
        }
        KEXPECT_EQ(head->truesize, truesize);
        kfree_skb(head);
        KEXPECT(fragments_make_up(__kt, 1480 + 2784, 0, false));
    }
    KEXPECT_EQ(atomic_read(&sk->sk_wmem_alloc), wmem);
}

// A socket for corked sends: an IPv4 socket object without the family.
struct proto cork_proto = {
    .obj_size = sizeof(struct inet_sock),
    .name = "IPCORK",
};

struct cork_sock {
    struct sock *sk = nullptr;
    cork_sock()
    {
        sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &cork_proto);
        if (!sk)
            return;
        sock_init_data(nullptr, sk);
        sk->sk_protocol = IPPROTO_UDP;
        inet_sk(sk)->uc_ttl = -1;
        inet_sk(sk)->pmtudisc = IP_PMTUDISC_WANT;
        inet_sk(sk)->inet_daddr = 0;
    }
    ~cork_sock()
    {
        if (!sk)
            return;
        ip_flush_pending_frames(sk);
        sk_free(sk);
    }
};

int copy_kernel(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    __wsum csum = csum_partial_copy_nocheck((const char *)from + offset, to, len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

// One send into sk's cork of len bytes from data, the first transhdrlen of
// them the transport header, over a reference of route's: the result.
int append(struct sock *sk, fake_route &route, struct flowi4 *fl4, struct ipcm_cookie *ipc,
           const u8 *data, int len, int transhdrlen, unsigned int flags)
{
    struct rtable *rt = (struct rtable *)dst_clone(&route.rt.dst);
    int err = ip_append_data(sk, fl4, copy_kernel, (void *)data, len, transhdrlen, ipc, &rt, flags);
    if (rt)
        ip_rt_put(rt);
    return err;
}

KTEST(ip_output, corked_datagram_is_cut_to_fragments)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("ipout%d");
    KASSERT(nd.dev);
    cork_sock cs;
    KASSERT(cs.sk);
    struct sock *sk = cs.sk;
    fake_route route(nd.dev, 1500);

    // The first send carries the 8-byte transport header the sender fills
    // in later; the payload follows it.
    static u8 data[3000];
    for (int i = 0; i < 3000; i++)
        data[i] = pat(i + 8);
    struct flowi4 fl4 = {};
    fl4.saddr = htonl(0x0a000001);
    fl4.daddr = htonl(0x0a000002);
    struct ipcm_cookie ipc = {};
    ipc.tos = -1;

    // Three sends, the first two with the more flag: one datagram, cut
    // while copying into buffers of 1480 payload bytes.
    const int parts[3] = { 1008, 1000, 1000 };
    int off = 0;
    for (int i = 0; i < 3; i++) {
        KEXPECT_EQ(append(sk, route, &fl4, &ipc, data + off, parts[i], i == 0 ? 8 : 0,
                          i < 2 ? MSG_MORE : 0),
                   0, "send %d", i);
        off += parts[i] - (i == 0 ? 8 : 0);
    }
    KEXPECT_EQ(skb_queue_len(&sk->sk_write_queue), 3u);
    KEXPECT_EQ(inet_sk(sk)->cork.base.length, 3008);
    KEXPECT_EQ(ip_push_pending_frames(sk, &fl4), 0);
    KEXPECT(skb_queue_empty(&sk->sk_write_queue));
    KASSERT(sent.n == 1);
    struct sk_buff *dgram = sent.skb[0];
    sent.n = 0;
    KEXPECT_EQ(dgram->len, 3028u);
    KEXPECT(skb_has_frag_list(dgram));
    KEXPECT(dgram->local_df);
    KEXPECT_EQ(ntohs(ip_hdr(dgram)->tot_len), 3028);
    KEXPECT_EQ(ip_fast_csum(ip_hdr(dgram), 5), 0);
    for (int i = 0; i < 8; i++)
        skb_transport_header(dgram)[i] = pat(i);

    // The list goes out as it is.
    KEXPECT_EQ(ip_fragment(dgram, collect), 0);
    KEXPECT_EQ(sent.n, 3);
    KEXPECT(fragments_make_up(__kt, 3008, 0, false));
    // No datagram pending to add a page to.
    KEXPECT_EQ(ip_append_page(sk, &fl4, nullptr, 0, 100, 0), -EINVAL);
}

// Through a tunnel bundle, whose own MTU already leaves room for the outer
// headers it adds, the first buffer of a corked datagram is as full as the
// others, the room for those headers being its headroom: the frag list
// leaves as it is, whatever their length.
KTEST(ip_output, corked_buffers_fill_a_tunnel_bundle)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("ipout%d");
    KASSERT(nd.dev);
    static u8 data[3000];
    for (int i = 0; i < 3000; i++)
        data[i] = pat(i + 8);
    const unsigned short header_lens[] = { 72, 44 };
    for (unsigned short hl : header_lens) {
        cork_sock cs;
        KASSERT(cs.sk);
        struct sock *sk = cs.sk;
        fake_route route(nd.dev, 1400);
        route.rt.dst.flags |= XFRM_DST_XFRM_TUNNEL;
        route.rt.dst.header_len = hl;
        struct flowi4 fl4 = {};
        fl4.saddr = htonl(0x0a000001);
        fl4.daddr = htonl(0x0a000002);
        struct ipcm_cookie ipc = {};
        ipc.tos = -1;
        KEXPECT_EQ(append(sk, route, &fl4, &ipc, data, 3008, 8, MSG_MORE), 0, "hl %u", hl);
        KEXPECT_EQ(inet_sk(sk)->cork.base.fragsize, 1400u, "hl %u", hl);
        // 1376 payload bytes a fragment: 8-aligned under the bundle's MTU.
        const unsigned int want[] = { 1396, 1396, 276 };
        KEXPECT_EQ(skb_queue_len(&sk->sk_write_queue), 3u, "hl %u", hl);
        int k = 0;
        struct sk_buff *skb;
        skb_queue_walk(&sk->sk_write_queue, skb) {
            if (k < 3)
                KEXPECT_EQ(skb->len - (unsigned int)skb_network_offset(skb), want[k],
                           "hl %u buffer %d", hl, k);
            k++;
        }
        KEXPECT_EQ(ip_push_pending_frames(sk, &fl4), 0, "hl %u", hl);
        KASSERT(sent.n == 1, "hl %u", hl);
        struct sk_buff *dgram = sent.skb[0];
        sent.n = 0;
        KEXPECT(skb_headroom(dgram) >= hl, "hl %u: no room for the outer headers", hl);
        for (int i = 0; i < 8; i++)
            skb_transport_header(dgram)[i] = pat(i);
        struct sk_buff *second = skb_shinfo(dgram)->frag_list;
        KEXPECT_EQ(ip_fragment(dgram, collect), 0, "hl %u", hl);
        KEXPECT(sent.n == 3 && sent.skb[1] == second, "hl %u: the list was copied", hl);
        KEXPECT(fragments_make_up(__kt, 3008, 0, false), "hl %u", hl);
    }
}

// The device drops or gains scatter-gather between the sends of a corked
// datagram: the buffers already queued were sized for the old setting, and
// the datagram still leaves whole and in order.
KTEST(ip_output, corked_datagram_outlives_a_scatter_gather_change)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("ipout%d");
    KASSERT(nd.dev);
    fake_route route(nd.dev, 1500);
    static u8 data[1600];
    for (int i = 0; i < (int)sizeof(data); i++)
        data[i] = pat(i + 8);
    struct flowi4 fl4 = {};
    fl4.saddr = htonl(0x0a000001);
    fl4.daddr = htonl(0x0a000002);
    struct ipcm_cookie ipc = {};
    ipc.tos = -1;

    // Scatter-gather during each of three sends, the first two with the
    // more flag; the first carries the 8-byte transport header.
    const struct {
        const char *what;
        bool sg[3];
    } cases[] = {
        { "dropped after a buffer sized for it", { true, false, false } },
        { "gained, then dropped again", { false, true, false } },
        { "dropped mid-datagram", { true, true, false } },
    };
    const int parts[3] = { 108, 500, 1000 };
    const int payload = parts[0] + parts[1] + parts[2];
    for (auto &c : cases) {
        cork_sock cs;
        KASSERT(cs.sk);
        struct sock *sk = cs.sk;
        int off = 0;
        for (int i = 0; i < 3; i++) {
            if (c.sg[i])
                nd.dev->features |= NETIF_F_SG;
            else
                nd.dev->features &= ~NETIF_F_SG;
            KEXPECT_EQ(append(sk, route, &fl4, &ipc, data + off, parts[i], i == 0 ? 8 : 0,
                              i < 2 ? MSG_MORE : 0),
                       0, "%s: send %d", c.what, i);
            off += parts[i] - (i == 0 ? 8 : 0);
        }
        nd.dev->features &= ~NETIF_F_SG;
        KEXPECT_EQ(inet_sk(sk)->cork.base.length, payload, "%s", c.what);
        KEXPECT_EQ(ip_push_pending_frames(sk, &fl4), 0, "%s", c.what);
        KASSERT(sent.n == 1, "%s: %d sent", c.what, sent.n);
        struct sk_buff *dgram = sent.skb[0];
        sent.n = 0;
        KEXPECT_EQ(dgram->len, 20u + payload, "%s", c.what);
        KEXPECT_EQ(ntohs(ip_hdr(dgram)->tot_len), 20 + payload, "%s", c.what);
        for (int i = 0; i < 8; i++)
            skb_transport_header(dgram)[i] = pat(i);
        KEXPECT_EQ(ip_fragment(dgram, collect), 0, "%s", c.what);
        KEXPECT(fragments_make_up(__kt, payload, 0, false), "%s", c.what);
        sent.reset();
    }
}

// The device gains or loses UDP segmentation between the sends of a corked
// datagram: one begun as a buffer left for segmentation takes the rest in
// that buffer, and one begun as fragments goes on as fragments.
KTEST(ip_output, corked_datagram_keeps_its_way_when_the_offload_changes)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("ipout%d");
    KASSERT(nd.dev);
    fake_route route(nd.dev, 1500);
    static u8 data[4000];
    for (int i = 0; i < (int)sizeof(data); i++)
        data[i] = pat(i + 8);
    struct flowi4 fl4 = {};
    fl4.saddr = htonl(0x0a000001);
    fl4.daddr = htonl(0x0a000002);
    struct ipcm_cookie ipc = {};
    ipc.tos = -1;

    // The offload during each send, all but the last with the more flag;
    // the first carries the 8-byte transport header.
    const struct {
        const char *what;
        int n;
        int parts[3];
        bool ufo[3];
        bool segmented;
    } cases[] = {
        { "lost after a buffer left for it", 2, { 1501, 1000 }, { true, false }, true },
        { "gained after two fragments", 3, { 1008, 1000, 2000 }, { false, false, true }, false },
    };
    for (auto &c : cases) {
        cork_sock cs;
        KASSERT(cs.sk);
        struct sock *sk = cs.sk;
        int off = 0, payload = 0;
        for (int i = 0; i < c.n; i++) {
            if (c.ufo[i])
                nd.dev->features |= NETIF_F_UFO;
            else
                nd.dev->features &= ~NETIF_F_UFO;
            KEXPECT_EQ(append(sk, route, &fl4, &ipc, data + off, c.parts[i], i == 0 ? 8 : 0,
                              i + 1 < c.n ? MSG_MORE : 0),
                       0, "%s: send %d", c.what, i);
            off += c.parts[i] - (i == 0 ? 8 : 0);
            payload += c.parts[i];
        }
        nd.dev->features &= ~NETIF_F_UFO;
        KEXPECT_EQ(inet_sk(sk)->cork.base.length, payload, "%s", c.what);
        int buffers = 0, segmented = 0, oversized = 0;
        struct sk_buff *skb;
        skb_queue_walk(&sk->sk_write_queue, skb) {
            buffers++;
            segmented += skb_is_gso(skb);
            oversized += skb->len - (unsigned int)skb_network_offset(skb) > 1500;
        }
        if (c.segmented) {
            KEXPECT(buffers == 1 && segmented == 1, "%s: %d buffers, %d for segmentation",
                    c.what, buffers, segmented);
        } else {
            KEXPECT(segmented == 0 && oversized == 0, "%s: %d of %d buffers for segmentation, "
                    "%d over the MTU", c.what, segmented, buffers, oversized);
        }
        KEXPECT_EQ(ip_push_pending_frames(sk, &fl4), 0, "%s", c.what);
        KASSERT(sent.n == 1, "%s: %d sent", c.what, sent.n);
        struct sk_buff *dgram = sent.skb[0];
        sent.n = 0;
        KEXPECT_EQ(dgram->len, 20u + payload, "%s", c.what);
        KEXPECT_EQ(ntohs(ip_hdr(dgram)->tot_len), 20 + payload, "%s", c.what);
        for (int i = 0; i < 8; i++)
            skb_transport_header(dgram)[i] = pat(i);
        if (c.segmented) {
            // In order in the one buffer.
            int bad = -1;
            for (int b = 0; b < payload && bad < 0; b++) {
                u8 v;
                if (skb_copy_bits(dgram, 20 + b, &v, 1) < 0 || v != pat(b))
                    bad = b;
            }
            KEXPECT_EQ(bad, -1, "%s: first wrong byte", c.what);
            kfree_skb(dgram);
        } else {
            KEXPECT_EQ(ip_fragment(dgram, collect), 0, "%s", c.what);
            KEXPECT(fragments_make_up(__kt, payload, 0, false), "%s", c.what);
        }
        sent.reset();
    }
}

// A corked UDP datagram whose first buffer the device was to sum, with a
// second buffer on its list: the sum made in software covers all of the
// first buffer's bytes and the list's.
KTEST(ip_output, corked_udp_datagram_summed_over_all_its_buffers)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("ipout%d");
    KASSERT(nd.dev);
    fake_route route(nd.dev, 1500);
    cork_sock cs;
    KASSERT(cs.sk);
    struct sock *sk = cs.sk;
    static u8 data[1572];
    for (int i = 0; i < (int)sizeof(data); i++)
        data[i] = pat(i + 8);
    struct flowi4 fl4 = {};
    fl4.saddr = htonl(0x0a000001);
    fl4.daddr = htonl(0x0a000002);
    struct ipcm_cookie ipc = {};
    ipc.tos = -1;

    nd.dev->features &= ~NETIF_F_SG;
    nd.dev->features |= NETIF_F_HW_CSUM;
    // The first send fits one buffer and is left to the device; the
    // second fills it and starts another.
    KEXPECT_EQ(append(sk, route, &fl4, &ipc, data, 100, 8, MSG_MORE), 0);
    KEXPECT_EQ(append(sk, route, &fl4, &ipc, data + 92, 1480, 0, 0), 0);
    nd.dev->features &= ~NETIF_F_HW_CSUM;
    struct sk_buff *dgram = ip_finish_skb(sk, &fl4);
    KASSERT(dgram);
    const int len = 1580;
    KEXPECT_EQ((int)dgram->len, 20 + len);
    KEXPECT(skb_has_frag_list(dgram) && dgram->ip_summed == CHECKSUM_PARTIAL,
            "list %d, summed %d", (int)skb_has_frag_list(dgram), (int)dgram->ip_summed);

    struct udphdr *uh = udp_hdr(dgram);
    uh->source = htons(4000);
    uh->dest = htons(5000);
    uh->len = htons(len);
    uh->check = 0;
    udp4_hwcsum(dgram, fl4.saddr, fl4.daddr);
    KEXPECT_EQ((int)dgram->ip_summed, CHECKSUM_NONE);
    __wsum sum = skb_checksum(dgram, skb_transport_offset(dgram), len, 0);
    KEXPECT_EQ((int)csum_tcpudp_magic(fl4.saddr, fl4.daddr, len, IPPROTO_UDP, sum), 0,
               "the datagram's sum does not verify");
    kfree_skb(dgram);
}

KTEST(ip_output, corked_sizes_beyond_what_the_socket_allows)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("ipout%d");
    KASSERT(nd.dev);
    cork_sock cs;
    KASSERT(cs.sk);
    struct sock *sk = cs.sk;
    fake_route route(nd.dev, 1500);
    static u8 data[65536];
    struct flowi4 fl4 = {};
    struct ipcm_cookie ipc = {};
    ipc.tos = -1;

    struct size_case {
        const char *what;
        u8 pmtudisc;
        int length;
        int result;
    } cases[] = {
        { "do: over the MTU", IP_PMTUDISC_DO, 1481, -EMSGSIZE },
        { "do: the MTU", IP_PMTUDISC_DO, 1480, 0 },
        { "dont: the largest datagram", IP_PMTUDISC_DONT, 65535 - 20, 0 },
        { "dont: one byte more", IP_PMTUDISC_DONT, 65535 - 19, -EMSGSIZE },
    };
    for (auto &c : cases) {
        inet_sk(sk)->pmtudisc = c.pmtudisc;
        KEXPECT_EQ(append(sk, route, &fl4, &ipc, data, c.length, 8, 0), c.result, "%s", c.what);
        ip_flush_pending_frames(sk);
    }
}

} // namespace

namespace {

// A received packet about to be forwarded: data at its header, the
// receiving device set, the output route attached.
struct sk_buff *to_forward(struct net_device *dev, fake_route &route, int payload, u8 ttl,
                           u16 frag = 0)
{
    hdr h;
    h.ttl = ttl;
    h.frag = frag;
    h.daddr = htonl(0xcb007105);    // 203.0.113.5
    struct sk_buff *skb = build(dev, h, nullptr, payload);
    if (!skb)
        return nullptr;
    for (int i = 0; i < payload; i++)
        skb->data[20 + i] = pat(i);
    memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
    route.attach(skb);
    return skb;
}

KTEST(ip_forward, time_to_live)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev in("ipfwd%d"), out("ipfwd%d");
    KASSERT(in.dev && out.dev);
    struct net *net = dev_net(in.dev);
    fake_route route(out.dev, 1500);

    struct ttl_case {
        u8 ttl;
        bool leaves;
    } cases[] = { { 0, false }, { 1, false }, { 2, true }, { 64, true } };
    for (auto &c : cases) {
        mib_snapshot before(net);
        int n = sent.n;
        struct sk_buff *skb = to_forward(in.dev, route, 100, c.ttl);
        KASSERT(skb);
        int r = ip_forward(skb);
        KEXPECT_EQ(sent.n - n, c.leaves ? 1 : 0, "ttl %u", c.ttl);
        KEXPECT_EQ(r, c.leaves ? 0 : NET_RX_DROP, "ttl %u", c.ttl);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INHDRERRORS), c.leaves ? 0 : 1, "ttl %u", c.ttl);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_OUTFORWDATAGRAMS), c.leaves ? 1 : 0, "ttl %u", c.ttl);
        if (c.leaves && sent.n > n) {
            const struct iphdr *iph = ip_hdr(sent.skb[sent.n - 1]);
            KEXPECT_EQ(iph->ttl, c.ttl - 1, "ttl %u", c.ttl);
            // The incremental update leaves a header that verifies.
            KEXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0, "ttl %u", c.ttl);
            KEXPECT(IPCB(sent.skb[sent.n - 1])->flags & IPSKB_FORWARDED);
        }
    }
}

KTEST(ip_forward, refusals_and_the_mtu)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev in("ipfwd%d"), out("ipfwd%d");
    KASSERT(in.dev && out.dev);
    struct net *net = dev_net(in.dev);

    // DF one byte over the device's MTU: refused and counted.
    {
        fake_route route(out.dev, 1500);
        mib_snapshot before(net);
        struct sk_buff *skb = to_forward(in.dev, route, 1481, 64, IP_DF);
        KASSERT(skb);
        KEXPECT_EQ(ip_forward(skb), NET_RX_DROP);
        KEXPECT_EQ(sent.n, 0);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGFAILS), 1);
    }
    // A smaller path MTU learned on the route does not hold forwarded
    // packets to it; locked on the route, it does.
    {
        fake_route route(out.dev, 1000);
        struct sk_buff *skb = to_forward(in.dev, route, 1200, 64, IP_DF);
        KASSERT(skb);
        ip_forward(skb);
        KEXPECT_EQ(sent.n, 1);
    }
    {
        fake_route route(out.dev, 1000);
        route.metrics[RTAX_LOCK - 1] = 1u << RTAX_MTU;
        mib_snapshot before(net);
        struct sk_buff *skb = to_forward(in.dev, route, 1200, 64, IP_DF);
        KASSERT(skb);
        KEXPECT_EQ(ip_forward(skb), NET_RX_DROP);
        KEXPECT_EQ(sent.n, 0);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_FRAGFAILS), 1);
    }
    // Not addressed to this host at link level; a strict route through a
    // gateway.
    {
        fake_route route(out.dev, 1500);
        struct sk_buff *skb = to_forward(in.dev, route, 100, 64);
        KASSERT(skb);
        skb->pkt_type = PACKET_OTHERHOST;
        KEXPECT_EQ(ip_forward(skb), NET_RX_DROP);
        route.rt.rt_uses_gateway = 1;
        skb = to_forward(in.dev, route, 100, 64);
        KASSERT(skb);
        IPCB(skb)->opt.is_strictroute = 1;
        KEXPECT_EQ(ip_forward(skb), NET_RX_DROP);
        KEXPECT_EQ(sent.n, 0);
    }
}

} // namespace

namespace {

// Packets the device layer hands to taps of one device.
struct tap_counts {
    atomic_t looped;
    atomic_t other;
};
tap_counts taps;
struct net_device *tap_dev;

int tap_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
    if (dev == tap_dev)
        atomic_inc(skb->pkt_type == PACKET_LOOPBACK ? &taps.looped : &taps.other);
    kfree_skb(skb);
    return 0;
}

// A group route of static lifetime: a looped copy may still be finishing
// its way up on another CPU when the case ends.
struct rtable group_rt;
u32 group_metrics[RTAX_MAX];

void set_up_group_route(struct net_device *dev)
{
    fake_ops.family = AF_INET;
    fake_ops.mtu = fake_mtu;
    route_mtu = 1500;
    group_rt.dst.ops = &fake_ops;
    group_rt.dst.dev = dev;
    group_rt.dst.input = dst_discard;
    group_rt.dst.output = ip_mc_output;
    dst_init_metrics(&group_rt.dst, group_metrics, false);
    group_rt.rt_type = RTN_MULTICAST;
    group_rt.rt_flags = ROUTE_F_MULTICAST;
    atomic_add(1000, &group_rt.dst.__refcnt);
}

// A packet to 224.0.1.5 with a time to live of 0 on the group route.
struct sk_buff *group_packet(struct net_device *dev)
{
    hdr h;
    h.ttl = 0;
    h.daddr = htonl(0xe0000105);
    struct sk_buff *skb = build(dev, h, nullptr, 32);
    if (!skb)
        return nullptr;
    memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
    skb_dst_set(skb, dst_clone(&group_rt.dst));
    return skb;
}

KTEST(ip_output, group_packet_with_ttl_0_stays_on_the_host)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("ipmc%d");
    KASSERT(nd.dev);
    struct net *net = dev_net(nd.dev);
    tap_dev = nd.dev;
    atomic_set(&taps.looped, 0);
    atomic_set(&taps.other, 0);
    struct packet_type tap = {};
    tap.type = htons(ETH_P_ALL);
    tap.dev = nd.dev;
    tap.func = tap_rcv;
    dev_add_pack(&tap);

    set_up_group_route(nd.dev);

    mib_snapshot before(net);
    struct sk_buff *skb = group_packet(nd.dev);
    KASSERT(skb);
    KEXPECT_EQ(ip_local_out(skb), 0);
    KEXPECT(sleep_until([] { return atomic_read(&taps.looped) >= 1; }, 60));
    dev_remove_pack(&tap);
    KEXPECT_EQ(atomic_read(&taps.looped), 1);
    KEXPECT_EQ(atomic_read(&taps.other), 0);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_OUTPKTS), 1);
}

// A group packet comes back to this host as its socket's loop flag says;
// an IPv6 socket sending to a mapped IPv4 group has a flag of its own.
KTEST(ip_output, group_packet_loops_back_as_its_socket_says)
{
    KASSERT(ensure_ipv4_state(&init_net));
    net_ktest::test_netdev nd("ipmc%d");
    KASSERT(nd.dev);
    tap_dev = nd.dev;
    struct packet_type tap = {};
    tap.type = htons(ETH_P_ALL);
    tap.dev = nd.dev;
    tap.func = tap_rcv;
    dev_add_pack(&tap);
    set_up_group_route(nd.dev);

    static const struct {
        int family;
        bool loop;
    } cases[] = {
        { PF_INET, true }, { PF_INET, false }, { PF_INET6, true }, { PF_INET6, false },
    };
    for (const auto &c : cases) {
        struct socket *sock;
        KASSERT(sock_create_kern(c.family, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
        if (c.family == PF_INET6)
            inet6_sk(sock->sk)->mc_loop = c.loop;
        else
            inet_sk(sock->sk)->mc_loop = c.loop;
        atomic_set(&taps.looped, 0);
        atomic_set(&taps.other, 0);
        struct sk_buff *skb = group_packet(nd.dev);
        KASSERT(skb);
        skb_set_owner_w(skb, sock->sk);
        KEXPECT_EQ(ip_local_out(skb), 0, "family %d loop %d", c.family, c.loop);
        // A packet of no socket always loops: once it is back, so is the
        // socket's copy, if any.
        skb = group_packet(nd.dev);
        KASSERT(skb);
        KEXPECT_EQ(ip_local_out(skb), 0);
        int want = c.loop ? 2 : 1;
        KEXPECT(sleep_until([want] { return atomic_read(&taps.looped) >= want; }, 60));
        KEXPECT_EQ(atomic_read(&taps.looped), want, "family %d loop %d", c.family, c.loop);
        KEXPECT_EQ(atomic_read(&taps.other), 0);
        sock_release(sock);
    }
    dev_remove_pack(&tap);
}

} // namespace
