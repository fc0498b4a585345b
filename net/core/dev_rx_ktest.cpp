// The receive core on test devices: the backlog's limit (also when it is
// negative) and its drop counts, NAPI polls under their weight and the softirq's budget (also
// when those settings are 0), GRO
// merging and its eight held flows, steering of a flow to one CPU, and the
// order of deliveries in dispatch (taps, receive handlers, protocol
// handlers, exact delivery).
#include "rxdev_fixture.h"
#include <tovra/gro.h>
#include <tovra/if_vlan.h>
#include <tovra/flow_keys.h>
#include <tovra/cpumask.h>
#include <tovra/rcupdate.h>
#include <tovra/jump_label.h>

using namespace rxtest;

KTEST(dev_rx, backlog_holds_limit_plus_one_and_counts_the_drop)
{
    struct net_device *dev = create("rxb%d");
    struct record *rec = new_record();
    KASSERT(dev && rec);
    struct recorder r;
    listen(&r, rec, P_TEST, dev);

    unsigned int total = (unsigned int)netdev_max_backlog + 2;
    unsigned int accepted = 0, last_result = 0;
    local_bh_disable();
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    unsigned int dropped0 = sd->dropped;
    long rx_dropped0 = atomic_long_read(&dev->rx_dropped);
    for (unsigned int i = 0; i < total; i++) {
        u32 w = be_word(i);
        struct sk_buff *skb = frame(dev, P_TEST, &w, sizeof(w));
        KASSERT(skb);
        last_result = (unsigned int)netif_rx(skb);
        if (last_result == NET_RX_SUCCESS)
            accepted++;
    }
    KEXPECT_EQ(accepted, total - 1);
    KEXPECT_EQ(last_result, (unsigned int)NET_RX_DROP);
    KEXPECT_EQ(sd->dropped, dropped0 + 1);
    KEXPECT_EQ(atomic_long_read(&dev->rx_dropped), rx_dropped0 + 1);
    local_bh_enable();      // the softirq drains the backlog now

    KASSERT(rec->wait_for(total - 1), "n=%u", rec->n);
    bool in_order = true;
    for (unsigned int i = 0; i < total - 1; i++)
        in_order &= rec->word[i] == i;
    KEXPECT(in_order);
    KEXPECT_EQ(rec->n, total - 1);

    // A weight set to 0 (a plain setting) still drains the backlog, one
    // packet a poll once the first poll has taken the old weight's share.
    int saved_weight = weight_p;
    weight_p = 0;
    rec->n = 0;
    local_bh_disable();
    for (unsigned int i = 0; i < 100; i++) {
        u32 w = be_word(i);
        struct sk_buff *skb = frame(dev, P_TEST, &w, sizeof(w));
        KASSERT(skb);
        KEXPECT_EQ(netif_rx(skb), NET_RX_SUCCESS);
    }
    local_bh_enable();
    bool drained = rec->wait_for(100);
    weight_p = saved_weight;
    KEXPECT(drained, "n=%u", rec->n);
    in_order = true;
    for (unsigned int i = 0; i < 100; i++)
        in_order &= rec->word[i] == i;
    KEXPECT(in_order);

    // A negative limit (a plain setting) holds one packet, as 0 does.
    int saved_backlog = netdev_max_backlog;
    netdev_max_backlog = -1;
    rec->n = 0;
    accepted = 0;
    local_bh_disable();
    for (unsigned int i = 0; i < 3; i++) {
        u32 w = be_word(i);
        struct sk_buff *skb = frame(dev, P_TEST, &w, sizeof(w));
        KASSERT(skb);
        accepted += netif_rx(skb) == NET_RX_SUCCESS;
    }
    netdev_max_backlog = saved_backlog;
    local_bh_enable();
    KEXPECT_EQ(accepted, 1u);
    KASSERT(rec->wait_for(accepted), "n=%u", rec->n);

    dev_remove_pack(&r.pt);
    destroy(dev);
    kfree(rec);
}

// ---- NAPI ---------------------------------------------------------------------------------

namespace {

struct napi_test {
    struct napi_struct napi;
    struct sk_buff_head q;
    int polls;
    int budgets[64];
    int works[64];
    bool disable_in_first_poll;
};

int test_poll(struct napi_struct *napi, int budget)
{
    struct napi_test *t = container_of(napi, struct napi_test, napi);
    int work = 0;
    struct sk_buff *skb;
    while (work < budget && (skb = skb_dequeue(&t->q)) != nullptr) {
        netif_receive_skb(skb);
        work++;
    }
    if (t->polls < 64) {
        t->budgets[t->polls] = budget;
        t->works[t->polls] = work;
    }
    t->polls++;
    if (t->disable_in_first_poll) {
        t->disable_in_first_poll = false;
        set_bit(NAPI_STATE_DISABLE, &napi->state);
        return budget;      // as if more were left
    }
    if (work < budget)
        napi_complete(napi);
    return work;
}

void fill(struct napi_test *t, struct net_device *dev, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        u32 w = be_word(i);
        skb_queue_tail(&t->q, frame(dev, P_TEST, &w, sizeof(w)));
    }
}

void run(struct napi_test *t)
{
    local_bh_disable();
    napi_schedule(&t->napi);
    local_bh_enable();
}

} // namespace

KTEST(dev_rx, napi_polls_get_their_weight_and_the_softirq_its_budget)
{
    struct net_device *dev = create("rxn%d");
    struct record *rec = new_record();
    auto *t = (struct napi_test *)kzalloc(sizeof(struct napi_test), GFP_KERNEL);
    KASSERT(dev && rec && t);
    struct recorder r;
    listen(&r, rec, P_TEST, dev);
    skb_queue_head_init(&t->q);
    netif_napi_add(dev, &t->napi, test_poll, 16);
    // Created disabled: scheduling does nothing until enabled.
    KEXPECT(!napi_schedule_prep(&t->napi));
    napi_enable(&t->napi);

    fill(t, dev, 100);
    run(t);
    KASSERT(rec->wait_for(100));
    KEXPECT_EQ(t->polls, 7);
    for (int i = 0; i < t->polls && i < 64; i++) {
        KEXPECT_EQ(t->budgets[i], 16, "poll %d", i);
        KEXPECT_EQ(t->works[i], i < 6 ? 16 : 4, "poll %d", i);
    }
    bool in_order = true;
    for (unsigned int i = 0; i < 100; i++)
        in_order &= rec->word[i] == i;
    KEXPECT(in_order);
    KEXPECT(!test_bit(NAPI_STATE_SCHED, &t->napi.state));

    // A budget of two polls per softirq run: the run stops with work left
    // and counts a squeeze, the next run goes on.
    int saved_budget = netdev_budget;
    netdev_budget = 32;
    rec->n = 0;
    t->polls = 0;
    migrate_disable();
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    unsigned int squeeze0 = sd->time_squeeze;
    fill(t, dev, 100);
    run(t);
    KASSERT(rec->wait_for(100));
    KEXPECT(sd->time_squeeze - squeeze0 >= 3, "squeezes=%u", sd->time_squeeze - squeeze0);
    migrate_enable();
    KEXPECT_EQ(t->polls, 7);

    // A budget of 0 (a plain setting) still polls once a run: the runs go
    // on, one poll each.
    netdev_budget = 0;
    rec->n = 0;
    t->polls = 0;
    fill(t, dev, 100);
    run(t);
    bool received = rec->wait_for(100);
    netdev_budget = saved_budget;
    KEXPECT(received, "n=%u", rec->n);
    KEXPECT_EQ(t->polls, 7);

    // A poll that uses its whole weight while a disable is pending is
    // completed by the softirq and not polled again.
    rec->n = 0;
    t->polls = 0;
    t->disable_in_first_poll = true;
    fill(t, dev, 40);
    run(t);
    KASSERT(rec->wait_for(16));
    KEXPECT_EQ(t->polls, 1);
    KEXPECT(!test_bit(NAPI_STATE_SCHED, &t->napi.state));
    clear_bit(NAPI_STATE_DISABLE, &t->napi.state);
    skb_queue_purge(&t->q);

    napi_disable(&t->napi);
    netif_napi_del(&t->napi);
    dev_remove_pack(&r.pt);
    destroy(dev);
    kfree(t);
    kfree(rec);
}

// ---- GRO ----------------------------------------------------------------------------------

namespace {

// A TCP-like protocol: flow id and sequence number, then payload.
struct gro_hdr {
    __be32 flow;
    __be32 seq;
};
constexpr unsigned int SEG = 100;

u8 seg_byte(u32 flow, u32 seq, unsigned int k) { return (u8)(flow * 31 + seq * 7 + k); }

struct sk_buff *segment(struct net_device *dev, u32 flow, u32 seq)
{
    u8 buf[sizeof(gro_hdr) + SEG];
    auto *h = (struct gro_hdr *)buf;
    h->flow = cpu_to_be32(flow);
    h->seq = cpu_to_be32(seq);
    for (unsigned int k = 0; k < SEG; k++)
        buf[sizeof(gro_hdr) + k] = seg_byte(flow, seq, k);
    return frame(dev, P_TEST_GRO, buf, sizeof(buf));
}

const struct gro_hdr *held_hdr(struct sk_buff *p)
{
    return (const struct gro_hdr *)skb_network_header(p);
}

struct sk_buff **test_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    unsigned int off = skb_gro_offset(skb);
    // Headers in a page fragment (napi_gro_frags) come into the linear part.
    if (!pskb_may_pull(skb, off + sizeof(gro_hdr))) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    auto *h = (const struct gro_hdr *)(skb->data + off);
    NAPI_GRO_CB(skb)->data_offset += sizeof(gro_hdr);

    for (struct sk_buff **pp = head; *pp; pp = &(*pp)->next) {
        struct sk_buff *p = *pp;
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        const struct gro_hdr *ph = held_hdr(p);
        if (ph->flow != h->flow) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        if (be32_to_cpu(h->seq) != be32_to_cpu(ph->seq) + NAPI_GRO_CB(p)->count ||
            skb_gro_receive(pp, skb))
            NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    return nullptr;
}

atomic_t gro_completions = ATOMIC_INIT(0);

int test_gro_complete(struct sk_buff *, int)
{
    atomic_inc(&gro_completions);
    return 0;
}

struct packet_offload test_offload = {
    .type = cpu_to_be16(P_TEST_GRO),
    .callbacks = {
        .gro_receive = test_gro_receive,
        .gro_complete = test_gro_complete,
    },
};

// What reached the protocol: flow, first sequence, segment count, and
// whether every payload byte was the one sent.
struct gro_seen {
    unsigned int n;
    u32 flow[16];
    u32 segs[16];
    bool bytes_ok[16];
};
struct gro_seen *seen;

int gro_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
    struct gro_hdr h;
    unsigned int i = seen->n;
    if (i < 16 && skb_copy_bits(skb, 0, &h, sizeof(h)) == 0) {
        u32 flow = be32_to_cpu(h.flow), seq = be32_to_cpu(h.seq);
        unsigned int payload = skb->len - sizeof(h);
        bool ok = payload % SEG == 0;
        for (unsigned int k = 0; ok && k < payload; k++) {
            u8 b;
            ok = skb_copy_bits(skb, (int)(sizeof(h) + k), &b, 1) == 0 &&
                 b == seg_byte(flow, seq + k / SEG, k % SEG);
        }
        seen->flow[i] = flow;
        seen->segs[i] = payload / SEG;
        seen->bytes_ok[i] = ok;
    }
    seen->n++;
    consume_skb(skb);
    return NET_RX_SUCCESS;
}

struct packet_type gro_pt;

struct gro_poll {
    struct napi_struct napi;
    struct net_device *dev;
    const u32 (*segs)[2];       // flow, seq
    unsigned int nsegs;
    unsigned int seen_after_last;
    bool junk_cb;               // the driver left bytes in the control block
    const __be16 *vlan_protos;  // per segment: a stripped tag of VLAN 5, or 0
    gro_result_t results[16];
};

int gro_test_poll(struct napi_struct *napi, int budget)
{
    struct gro_poll *g = container_of(napi, struct gro_poll, napi);
    for (unsigned int i = 0; i < g->nsegs; i++) {
        struct sk_buff *skb = segment(g->dev, g->segs[i][0], g->segs[i][1]);
        if (g->junk_cb)
            memset(skb->cb, 0x55, sizeof(skb->cb));
        if (g->vlan_protos && g->vlan_protos[i])
            __vlan_hwaccel_put_tag(skb, g->vlan_protos[i], 5);
        g->results[i] = napi_gro_receive(napi, skb);
    }
    g->seen_after_last = seen->n;
    napi_complete(napi);    // completes what is held
    return (int)g->nsegs;
}

void gro_run(struct gro_poll *g, const u32 (*segs)[2], unsigned int n)
{
    seen->n = 0;
    g->segs = segs;
    g->nsegs = n;
    napi_enable(&g->napi);
    local_bh_disable();
    napi_schedule(&g->napi);
    local_bh_enable();      // polled here, on this task
    napi_disable(&g->napi);
}

} // namespace

KTEST(dev_rx, gro_merges_one_flow_keeps_flows_apart_and_holds_eight)
{
    struct net_device *dev = create("rxg%d");
    seen = (struct gro_seen *)kzalloc(sizeof(*seen), GFP_KERNEL);
    auto *g = (struct gro_poll *)kzalloc(sizeof(struct gro_poll), GFP_KERNEL);
    KASSERT(dev && seen && g);
    g->dev = dev;
    dev_add_offload(&test_offload);
    gro_pt.type = cpu_to_be16(P_TEST_GRO);
    gro_pt.dev = dev;
    gro_pt.func = gro_rcv;
    dev_add_pack(&gro_pt);
    netif_napi_add(dev, &g->napi, gro_test_poll, 16);
    atomic_set(&gro_completions, 0);

    // Two interleaved flows: each becomes one packet of three segments.
    static const u32 two_flows[][2] = { { 1, 0 }, { 1, 1 }, { 2, 0 }, { 1, 2 }, { 2, 1 }, { 2, 2 } };
    gro_run(g, two_flows, 6);
    KEXPECT_EQ(g->results[0], GRO_HELD);
    KEXPECT_EQ(g->results[2], GRO_HELD);
    KEXPECT(g->results[1] == GRO_MERGED || g->results[1] == GRO_MERGED_FREE);
    KEXPECT_EQ(g->seen_after_last, 0u);
    KEXPECT_EQ(seen->n, 2u);
    for (unsigned int i = 0; i < 2 && i < seen->n; i++) {
        KEXPECT_EQ(seen->segs[i], 3u, "packet %u", i);
        KEXPECT(seen->bytes_ok[i], "packet %u", i);
    }
    // The oldest held packet completes first.
    KEXPECT(seen->n == 2 && seen->flow[0] == 1 && seen->flow[1] == 2);
    KEXPECT_EQ(atomic_read(&gro_completions), 2);
    KEXPECT_EQ(g->napi.gro_count, 0u);
    KEXPECT(g->napi.gro_list == nullptr);

    // A gap in the sequence is not merged: it goes up alone, at once.
    static const u32 gap[][2] = { { 3, 0 }, { 3, 2 } };
    gro_run(g, gap, 2);
    KEXPECT_EQ(g->results[1], GRO_NORMAL);
    KEXPECT_EQ(g->seen_after_last, 1u);
    KEXPECT_EQ(seen->n, 2u);

    // Nine flows in one poll: the ninth completes the oldest held packet.
    static const u32 nine[][2] = { { 10, 0 }, { 11, 0 }, { 12, 0 }, { 13, 0 }, { 14, 0 },
                                   { 15, 0 }, { 16, 0 }, { 17, 0 }, { 18, 0 } };
    atomic_set(&gro_completions, 0);
    gro_run(g, nine, 9);
    KEXPECT_EQ(g->seen_after_last, 1u);
    KEXPECT(seen->flow[0] == 10);
    KEXPECT_EQ(seen->n, 9u);
    for (unsigned int i = 0; i < 9 && i < seen->n; i++)
        KEXPECT_EQ(seen->segs[i], 1u, "packet %u", i);
    // A held packet that saw no merge needs no completion by its protocol.
    KEXPECT_EQ(atomic_read(&gro_completions), 0);

    // VLAN 5 under the two tag types is two VLANs: no merge across them,
    // while the same tag type still merges.
    static const u32 vlan_flow[][2] = { { 4, 0 }, { 4, 1 }, { 4, 2 } };
    static const __be16 protos[] = { cpu_to_be16(ETH_P_8021Q), cpu_to_be16(ETH_P_8021AD),
                                     cpu_to_be16(ETH_P_8021AD) };
    g->vlan_protos = protos;
    gro_run(g, vlan_flow, 3);
    g->vlan_protos = nullptr;
    KEXPECT_EQ(g->results[1], GRO_HELD);
    KEXPECT(g->results[2] == GRO_MERGED || g->results[2] == GRO_MERGED_FREE);
    KEXPECT(seen->n == 2 && seen->segs[0] == 1 && seen->segs[1] == 2);

    // Without the feature every packet goes up as it came, whatever the
    // driver left in the control block.
    dev->features &= ~NETIF_F_GRO;
    g->junk_cb = true;
    gro_run(g, two_flows, 2);
    KEXPECT(g->results[0] == GRO_NORMAL && g->results[1] == GRO_NORMAL);
    KEXPECT(seen->n == 2 && seen->segs[0] == 1 && seen->bytes_ok[0] && seen->bytes_ok[1]);

    netif_napi_del(&g->napi);
    dev_remove_pack(&gro_pt);
    dev_remove_offload(&test_offload);
    destroy(dev);
    kfree(g);
    kfree(seen);
}

namespace {

// A driver that hands frames over through napi_get_frags: the whole frame
// in a page fragment, or (copy-break) in the linear part.
struct frags_poll {
    struct napi_struct napi;
    const u32 (*segs)[2];
    unsigned int nsegs;
    bool linear;
    unsigned int short_len;     // a frame this long, first, when not 0
    struct sk_buff *reused[8];  // the packet napi_get_frags gave each time
    gro_result_t results[8];
};

void fill_segment(struct sk_buff *skb, bool linear, u32 flow, u32 seq, unsigned int len)
{
    u8 f[ETH_HLEN + sizeof(gro_hdr) + SEG];
    memcpy(f, skb->dev->dev_addr, ETH_ALEN);
    memset(f + 6, 0x02, ETH_ALEN);
    f[12] = P_TEST_GRO >> 8;
    f[13] = P_TEST_GRO & 0xff;
    auto *h = (struct gro_hdr *)(f + ETH_HLEN);
    h->flow = cpu_to_be32(flow);
    h->seq = cpu_to_be32(seq);
    for (unsigned int k = 0; k < SEG; k++)
        f[ETH_HLEN + sizeof(gro_hdr) + k] = seg_byte(flow, seq, k);
    len = min(len, (unsigned int)sizeof(f));
    if (linear) {
        memcpy(skb_put(skb, len), f, len);
        return;
    }
    struct page *page = alloc_page(GFP_ATOMIC);
    if (!page)
        return;
    memcpy(page_address(page), f, len);
    skb_fill_page_desc(skb, 0, page, 0, (int)len);
    skb->len += len;
    skb->data_len += len;
    skb->truesize += PAGE_SIZE;
}

int frags_test_poll(struct napi_struct *napi, int budget)
{
    struct frags_poll *g = container_of(napi, struct frags_poll, napi);
    unsigned int i = 0;
    if (g->short_len) {
        struct sk_buff *skb = napi_get_frags(napi);
        g->reused[i] = skb;
        fill_segment(skb, g->linear, 99, 0, g->short_len);
        g->results[i++] = napi_gro_frags(napi);
    }
    for (unsigned int k = 0; k < g->nsegs && i < 8; k++, i++) {
        struct sk_buff *skb = napi_get_frags(napi);
        g->reused[i] = skb;
        if (skb)
            fill_segment(skb, g->linear, g->segs[k][0], g->segs[k][1], ~0u);
        g->results[i] = napi_gro_frags(napi);
    }
    napi_complete(napi);
    return (int)i;
}

void frags_run(struct frags_poll *g, const u32 (*segs)[2], unsigned int n)
{
    seen->n = 0;
    g->segs = segs;
    g->nsegs = n;
    napi_enable(&g->napi);
    local_bh_disable();
    napi_schedule(&g->napi);
    local_bh_enable();
    napi_disable(&g->napi);
}

} // namespace

KTEST(dev_rx, gro_frags_merges_page_fragments_and_reuses_its_packet)
{
    struct net_device *dev = create("rxf%d");
    seen = (struct gro_seen *)kzalloc(sizeof(*seen), GFP_KERNEL);
    auto *g = (struct frags_poll *)kzalloc(sizeof(struct frags_poll), GFP_KERNEL);
    KASSERT(dev && seen && g);
    dev_add_offload(&test_offload);
    memset(&gro_pt, 0, sizeof(gro_pt));
    gro_pt.type = cpu_to_be16(P_TEST_GRO);
    gro_pt.dev = dev;
    gro_pt.func = gro_rcv;
    dev_add_pack(&gro_pt);
    netif_napi_add(dev, &g->napi, frags_test_poll, 16);

    // A frame shorter than its Ethernet header is dropped and its packet
    // kept; then one flow of three segments becomes one packet, and a
    // packet whose fragments were taken over is handed out again.
    static const u32 flow[][2] = { { 5, 0 }, { 5, 1 }, { 5, 2 } };
    for (int linear = 0; linear < 2; linear++) {
        g->linear = linear;
        g->short_len = 10;
        frags_run(g, flow, 3);
        KEXPECT_EQ(g->results[0], GRO_DROP, "linear %d", linear);
        KEXPECT(g->reused[1] == g->reused[0], "linear %d: the dropped packet is reused", linear);
        KEXPECT_EQ(g->results[1], GRO_HELD, "linear %d", linear);
        KEXPECT(g->results[2] == GRO_MERGED || g->results[2] == GRO_MERGED_FREE);
        KEXPECT_EQ(seen->n, 1u, "linear %d", linear);
        KEXPECT(seen->segs[0] == 3 && seen->bytes_ok[0], "linear %d: %u segments, bytes %s",
                linear, seen->segs[0], seen->bytes_ok[0] ? "ok" : "wrong");
        // A merged packet whose head stayed its own is handed out again.
        if (g->results[2] == GRO_MERGED_FREE && !linear)
            KEXPECT(g->reused[2] == g->napi.skb);
    }

    netif_napi_del(&g->napi);
    dev_remove_pack(&gro_pt);
    dev_remove_offload(&test_offload);
    destroy(dev);
    kfree(g);
    kfree(seen);
}

// ---- steering -------------------------------------------------------------------------------

namespace {

// An IPv4/UDP frame of flow f carrying seq after the UDP header.
struct sk_buff *udp_frame(struct net_device *dev, u32 f, u32 seq)
{
    u8 b[32] = {};
    b[0] = 0x45;
    b[8] = 64;
    b[9] = 17;
    u32 src = cpu_to_be32(0x0a000001 + f), dst = cpu_to_be32(0x0a0000ff);
    memcpy(b + 12, &src, 4);
    memcpy(b + 16, &dst, 4);
    u32 ports = cpu_to_be32(((1000 + f) << 16) | 53);
    memcpy(b + 20, &ports, 4);
    u32 s = cpu_to_be32(seq);
    memcpy(b + 28, &s, 4);
    return frame(dev, ETH_P_IP, b, sizeof(b));
}

} // namespace

KTEST(dev_rx, rps_steers_each_flow_to_one_cpu_in_order)
{
    struct net_device *dev = create("rxs%d");
    struct record *rec = new_record(20, 28);     // ports, sequence
    KASSERT(dev && rec);
    struct recorder r;
    listen(&r, rec, ETH_P_IP, dev);

    unsigned int ncpus = num_online_cpus();
    auto *map = (struct rps_map *)kzalloc(RPS_MAP_SIZE(ncpus), GFP_KERNEL);
    KASSERT(map);
    int cpu;
    for_each_online_cpu(cpu)
        map->cpus[map->len++] = (u16)cpu;
    rcu_assign_pointer(dev->_rx[0].rps_map, map);
    static_key_slow_inc(&rps_needed);

    constexpr unsigned int FLOWS = 8, PER_FLOW = 25;
    int expected[FLOWS];
    for (unsigned int f = 0; f < FLOWS; f++) {
        struct sk_buff *skb = udp_frame(dev, f, 0);
        KASSERT(skb);
        skb_reset_network_header(skb);
        u32 hash = skb_get_hash(skb);
        expected[f] = map->cpus[((u64)hash * map->len) >> 32];
        kfree_skb(skb);
    }

    local_bh_disable();
    for (unsigned int i = 0; i < PER_FLOW; i++)
        for (unsigned int f = 0; f < FLOWS; f++)
            netif_rx(udp_frame(dev, f, i));
    local_bh_enable();
    KASSERT(rec->wait_for(FLOWS * PER_FLOW), "n=%u", rec->n);

    u32 next_seq[FLOWS] = {};
    for (unsigned int i = 0; i < rec->n && i < FLOWS * PER_FLOW; i++) {
        unsigned int f = (rec->word[i] >> 16) - 1000;
        KASSERT(f < FLOWS, "ports=%#x", rec->word[i]);
        KEXPECT_EQ((int)rec->cpu[i], expected[f], "flow %u seq %u", f, rec->word2[i]);
        KEXPECT_EQ(rec->word2[i], next_seq[f], "flow %u", f);
        next_seq[f] = rec->word2[i] + 1;
    }

    static_key_slow_dec(&rps_needed);
    RCU_INIT_POINTER(dev->_rx[0].rps_map, nullptr);
    synchronize_net();
    kfree(map);
    dev_remove_pack(&r.pt);
    destroy(dev);
    kfree(rec);
}

KTEST(dev_rx, flow_limit_lets_one_flow_have_64_of_the_last_128_packets)
{
    struct net_device *dev = create("rxl%d");
    struct record *rec = new_record(20, 28);
    KASSERT(dev && rec);
    struct recorder r;
    listen(&r, rec, ETH_P_IP, dev);

    // A flow outside bucket 0: the history starts out naming bucket 0.
    constexpr unsigned int BUCKETS = 8;
    u32 flow = 0;
    for (;; flow++) {
        struct sk_buff *skb = udp_frame(dev, flow, 0);
        KASSERT(skb);
        skb_reset_network_header(skb);
        u32 bucket = skb_get_hash(skb) & (BUCKETS - 1);
        kfree_skb(skb);
        if (bucket)
            break;
    }
    auto *fl = (struct sd_flow_limit *)kzalloc(sizeof(struct sd_flow_limit) + BUCKETS, GFP_KERNEL);
    KASSERT(fl);
    fl->num_buckets = BUCKETS;

    unsigned int total = (unsigned int)netdev_max_backlog + 1, accepted = 0;
    local_bh_disable();
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    rcu_assign_pointer(sd->flow_limit, fl);
    unsigned int dropped0 = sd->dropped;
    for (unsigned int i = 0; i < total; i++)
        accepted += netif_rx(udp_frame(dev, flow, i)) == NET_RX_SUCCESS;
    RCU_INIT_POINTER(sd->flow_limit, nullptr);
    unsigned int half = (unsigned int)netdev_max_backlog / 2;
    KEXPECT_EQ(accepted, half + 64);
    KEXPECT_EQ(sd->dropped - dropped0, total - accepted);
    KEXPECT_EQ(fl->count, (u64)(total - accepted));
    local_bh_enable();

    KASSERT(rec->wait_for(accepted));
    synchronize_net();
    kfree(fl);
    dev_remove_pack(&r.pt);
    destroy(dev);
    kfree(rec);
}

KTEST(dev_rx, flow_limit_counts_decay_in_a_table_of_more_than_65536_buckets)
{
    struct net_device *dev = create("rxm%d");
    struct record *rec = new_record(20, 28);
    KASSERT(dev && rec);
    struct recorder r;
    listen(&r, rec, ETH_P_IP, dev);

    // Flow a hashes to bucket 65536 or above of the full table, b elsewhere
    // in the first 65536 (and neither to bucket 0, which the history names
    // at first).
    constexpr u32 BUCKETS = 1U << 17;
    u32 hash[64];
    for (u32 f = 0; f < 64; f++) {
        struct sk_buff *skb = udp_frame(dev, f, 0);
        KASSERT(skb);
        skb_reset_network_header(skb);
        hash[f] = skb_get_hash(skb);
        kfree_skb(skb);
    }
    u32 a = 64, b = 64;
    for (u32 f = 0; f < 64 && a == 64; f++)
        if ((hash[f] & (BUCKETS - 1)) >= 0x10000 && (hash[f] & 0xFFFF))
            a = f;
    for (u32 f = 0; f < 64 && a < 64 && b == 64; f++)
        if ((hash[f] & 0xFFFF) && (hash[f] & 0xFFFF) != (hash[a] & 0xFFFF))
            b = f;
    KASSERT(a < 64 && b < 64);

    auto *fl = (struct sd_flow_limit *)kzalloc(sizeof(struct sd_flow_limit) + BUCKETS, GFP_KERNEL);
    KASSERT(fl);
    fl->num_buckets = BUCKETS;

    unsigned int accepted = 0, seq = 0;
    local_bh_disable();
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    rcu_assign_pointer(sd->flow_limit, fl);
    // Half a backlog first: only then does the limit look at packets.
    unsigned int half = (unsigned int)netdev_max_backlog / 2;
    for (unsigned int i = 0; i < half; i++)
        accepted += netif_rx(udp_frame(dev, b, seq++)) == NET_RX_SUCCESS;
    unsigned int a_taken = 0;
    for (unsigned int i = 0; i < 64; i++)
        a_taken += netif_rx(udp_frame(dev, a, seq++)) == NET_RX_SUCCESS;
    // A full history of b pushes every packet of a out of it.
    for (unsigned int i = 0; i < FLOW_LIMIT_HISTORY; i++)
        accepted += netif_rx(udp_frame(dev, b, seq++)) == NET_RX_SUCCESS;
    int again = netif_rx(udp_frame(dev, a, seq++));
    RCU_INIT_POINTER(sd->flow_limit, nullptr);
    local_bh_enable();
    KEXPECT_EQ(a_taken, 64u);
    KEXPECT_EQ(again, NET_RX_SUCCESS, "a flow gone from the history is limited still");
    accepted += a_taken + (again == NET_RX_SUCCESS);

    KASSERT(rec->wait_for(accepted));
    synchronize_net();
    kfree(fl);
    dev_remove_pack(&r.pt);
    destroy(dev);
    kfree(rec);
}

// ---- dispatch -------------------------------------------------------------------------------

namespace {

struct tap_count {
    struct packet_type pt;
    struct net_device *lower, *upper;
    int on_lower, on_upper;
    int ret;
    int users_seen;
};

int tap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
    struct tap_count *t = container_of(pt, struct tap_count, pt);
    // The stack's own frames on the new devices (neighbour discovery and
    // listener reports, sent after random delays) reach the taps for all
    // protocols too: only the case's frames count.
    if (skb->protocol != cpu_to_be16(P_TEST)) {
        kfree_skb(skb);
        return NET_RX_SUCCESS;
    }
    if (skb->dev == t->lower)
        t->on_lower++;
    if (skb->dev == t->upper)
        t->on_upper++;
    t->users_seen = atomic_read(&skb->users);
    kfree_skb(skb);
    return t->ret;
}

void tap_init(struct tap_count *t, u16 proto, struct net_device *bound, struct net_device *lower,
              struct net_device *upper, int ret = NET_RX_SUCCESS)
{
    memset(t, 0, sizeof(*t));
    t->pt.type = cpu_to_be16(proto);
    t->pt.dev = bound;
    t->pt.func = tap_rcv;
    t->lower = lower;
    t->upper = upper;
    t->ret = ret;
    dev_add_pack(&t->pt);
}

struct net_device *handler_upper;
rx_handler_result_t handler_result;

rx_handler_result_t move_up(struct sk_buff **pskb)
{
    if (handler_result == RX_HANDLER_ANOTHER)
        (*pskb)->dev = handler_upper;
    if (handler_result == RX_HANDLER_CONSUMED)
        kfree_skb(*pskb);       // the handler's now
    return handler_result;
}

int receive_one(struct net_device *dev, u16 proto)
{
    u32 w = 0;
    return receive(frame(dev, proto, &w, sizeof(w)));
}

} // namespace

KTEST(dev_rx, dispatch_order_taps_handlers_and_exact_delivery)
{
    struct net_device *lower = create("rxl%d");
    struct net_device *upper = create("rxu%d");
    struct net_device *other = create("rxo%d");
    KASSERT(lower && upper && other);

    // Taps: one for all devices, one bound to the upper device, one to an
    // unrelated device. The handler moves the packet up for another round.
    struct tap_count all, up, unrelated;
    tap_init(&all, ETH_P_ALL, nullptr, lower, upper);
    tap_init(&up, ETH_P_ALL, upper, lower, upper);
    tap_init(&unrelated, ETH_P_ALL, other, lower, upper);
    // Protocol handlers registered A then B: B is tried first and gets a
    // reference of its own, A gets the packet itself and gives the result.
    struct tap_count a, b;
    tap_init(&a, P_TEST, nullptr, lower, upper, 7);
    tap_init(&b, P_TEST, nullptr, lower, upper, 5);

    handler_upper = upper;
    handler_result = RX_HANDLER_ANOTHER;
    rtnl_lock();
    KEXPECT_EQ(netdev_rx_handler_register(lower, move_up, nullptr), 0);
    KEXPECT_EQ(netdev_rx_handler_register(lower, move_up, nullptr), -EBUSY);
    rtnl_unlock();

    KEXPECT_EQ(receive_one(lower, P_TEST), 7);
    KEXPECT_EQ(all.on_lower, 1);
    KEXPECT_EQ(all.on_upper, 1);
    KEXPECT_EQ(up.on_lower + up.on_upper, 1);
    KEXPECT_EQ(unrelated.on_lower + unrelated.on_upper, 0);
    KEXPECT_EQ(b.on_upper, 1);
    KEXPECT_EQ(a.on_upper, 1);
    KEXPECT_EQ(a.users_seen, 1);
    KEXPECT_EQ(b.users_seen, 2);

    // Exact delivery hides the packet from handlers of all devices, not
    // from one bound to the packet's device.
    handler_result = RX_HANDLER_EXACT;
    struct tap_count bound;
    tap_init(&bound, P_TEST, lower, lower, upper, 3);
    a.on_lower = b.on_lower = 0;
    KEXPECT_EQ(receive_one(lower, P_TEST), 3);
    KEXPECT_EQ(bound.on_lower, 1);
    KEXPECT_EQ(a.on_lower + b.on_lower, 0);

    // Consumed: nothing further sees it.
    handler_result = RX_HANDLER_CONSUMED;
    bound.on_lower = 0;
    KEXPECT_EQ(receive_one(lower, P_TEST), NET_RX_SUCCESS);
    KEXPECT_EQ(bound.on_lower, 0);

    rtnl_lock();
    netdev_rx_handler_unregister(lower);
    rtnl_unlock();

    struct tap_count *taps[] = { &all, &up, &unrelated, &a, &b, &bound };
    for (struct tap_count *t : taps)
        dev_remove_pack(&t->pt);

    // Neither a tap nor a handler for the protocol: dropped and counted.
    long dropped0 = atomic_long_read(&other->rx_dropped);
    KEXPECT_EQ(receive_one(other, 0x88B7), NET_RX_DROP);
    KEXPECT_EQ(atomic_long_read(&other->rx_dropped), dropped0 + 1);
    destroy(lower);
    destroy(upper);
    destroy(other);
}

KTEST(dev_rx, forward_drops_to_a_down_device_and_oversized_packets)
{
    struct net_device *dev = create("rxf%d");
    struct record *rec = new_record();
    KASSERT(dev && rec);
    struct recorder r;
    listen(&r, rec, P_TEST, dev);

    auto packet = [&](unsigned int len) {
        struct sk_buff *skb = alloc_skb(ETH_HLEN + len + 64, GFP_KERNEL);
        skb_reserve(skb, 32);
        auto *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN);
        memcpy(eth->h_dest, dev->dev_addr, ETH_ALEN);
        memset(eth->h_source, 0x02, ETH_ALEN);
        eth->h_proto = cpu_to_be16(P_TEST);
        memset(skb_put(skb, len), 0x5a, len);
        return skb;
    };
    long dropped0 = atomic_long_read(&dev->rx_dropped);
    // MTU + header + 4 fits; one byte more does not.
    KEXPECT_EQ(dev_forward_skb(dev, packet(dev->mtu + 4)), NET_RX_SUCCESS);
    KEXPECT_EQ(dev_forward_skb(dev, packet(dev->mtu + 5)), NET_RX_DROP);
    KEXPECT_EQ(atomic_long_read(&dev->rx_dropped), dropped0 + 1);
    KASSERT(rec->wait_for(1));

    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KEXPECT_EQ(dev_forward_skb(dev, packet(10)), NET_RX_DROP);
    KEXPECT_EQ(atomic_long_read(&dev->rx_dropped), dropped0 + 2);

    dev_remove_pack(&r.pt);
    destroy(dev);
    kfree(rec);
}
