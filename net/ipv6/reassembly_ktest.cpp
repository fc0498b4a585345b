// IPv6 reassembly fed through ipv6_rcv: datagrams glued whole in any
// arrival order, overlaps dropping the whole datagram, atomic and nested
// fragment headers, geometry errors counted as header errors, datagrams
// over 64 KiB, the ECN mix, eviction above the memory threshold, expiry,
// and fragments of the same datagrams from every CPU at once.
#include "ipv6_ktest.h"
#include <tovra/jiffies.h>
#include <tovra/delay.h>
#include <tovra/vmalloc.h>
#include <tovra/new.h>

namespace {

using namespace ipv6_ktest;

constexpr u8 PROTO_SINK = 253;

struct sink_state {
    atomic_t packets;
    atomic_t bad;               // delivered with wrong bytes
    unsigned int last_len;
    u8 last_tclass;
    u32 expect_len;
};
sink_state sink;

u8 pat(u32 id, int i)
{
    return (u8)(i * 7 + id * 13 + 1);
}

// Checks the payload against the pattern of the datagram whose id is in
// its first four bytes.
int sink_handler(struct sk_buff *skb)
{
    sink.last_len = skb->len;
    sink.last_tclass = ipv6_get_dsfield(ipv6_hdr(skb));
    u8 buf[256];
    u32 id = 0;
    bool ok = skb->len >= 4 && skb_copy_bits(skb, 0, &id, 4) == 0;
    for (unsigned int off = 4; ok && off < skb->len; off += sizeof(buf)) {
        unsigned int n = min_t(unsigned int, sizeof(buf), skb->len - off);
        ok = skb_copy_bits(skb, (int)off, buf, (int)n) == 0;
        for (unsigned int i = 0; ok && i < n; i++)
            ok = buf[i] == pat(id, (int)(off + i));
    }
    if (!ok || (sink.expect_len && skb->len != sink.expect_len))
        atomic_inc(&sink.bad);
    atomic_inc(&sink.packets);
    consume_skb(skb);
    return 0;
}

const struct inet6_protocol sink_protocol = {
    .handler = sink_handler,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

// One reassembly case: the sink registered, a device with IPv6 state and
// a local route; every queue left behind evicted at the end.
struct frag_env {
    net_ktest::test_netdev nd{ "ip6frag%d" };
    test_idev ti{ nd.dev };
    test_route *r = nullptr;
    bool ok = false;
    frag_env()
    {
        atomic_set(&sink.packets, 0);
        atomic_set(&sink.bad, 0);
        sink.expect_len = 0;
        if (!nd.dev || !ti.idev || inet6_add_protocol(&sink_protocol, PROTO_SINK))
            return;
        r = (test_route *)kzalloc(sizeof(*r), GFP_KERNEL);
        if (!r)
            return;
        new (r) test_route(nd.dev, ti.idev);
        ok = true;
    }
    ~frag_env()
    {
        inet_frag_evictor(&init_net.ipv6.frags, &ip6_frags, true);
        if (r) {
            r->~test_route();
            kfree(r);
        }
        inet6_del_protocol(&sink_protocol, PROTO_SINK);
    }
    struct net *net() { return dev_net(nd.dev); }
};

struct frag_spec {
    u32 id;
    int offset;                 // bytes of the datagram's payload
    int len;
    bool more;
    u8 tclass = 0;
    const u8 *unfrag = nullptr; // a destination-options header before the fragment header
    int unfrag_len = 0;
    u8 inner = PROTO_SINK;      // the fragment header's next header
    int payload_len = -1;
};

// A fragment of datagram id carrying bytes [offset, offset + len) of its
// pattern, handed to ipv6_rcv: the handler's verdict or -ENOMEM.
int send_frag(frag_env &e, const frag_spec &f)
{
    int rest = f.unfrag_len + 8 + f.len;
    u8 *buf = (u8 *)vmalloc((unsigned long)rest);
    if (!buf)
        return -ENOMEM;
    if (f.unfrag_len)
        memcpy(buf, f.unfrag, (size_t)f.unfrag_len);
    u8 *fh = buf + f.unfrag_len;
    u16 fo = (u16)(f.offset | (f.more ? IP6_MF : 0));
    fh[0] = f.inner;
    fh[1] = 0;
    fh[2] = (u8)(fo >> 8);
    fh[3] = (u8)fo;
    fh[4] = (u8)(f.id >> 24);
    fh[5] = (u8)(f.id >> 16);
    fh[6] = (u8)(f.id >> 8);
    fh[7] = (u8)f.id;
    for (int i = 0; i < f.len; i++) {
        int at = f.offset + i;
        fh[8 + i] = at < 4 ? (u8)(f.id >> (8 * at)) : pat(f.id, at);
    }
    hdr6 h;
    h.nexthdr = f.unfrag_len ? NEXTHDR_DEST : NEXTHDR_FRAGMENT;
    h.tclass = f.tclass;
    h.payload_len = f.payload_len;
    struct sk_buff *skb = build6(e.nd.dev, h, buf, rest);
    vfree(buf);
    if (!skb)
        return -ENOMEM;
    e.r->attach(skb);
    local_bh_disable();
    int ret = ipv6_rcv(skb, e.nd.dev, nullptr, e.nd.dev);
    local_bh_enable();
    return ret;
}

KTEST(ipv6_frag, datagrams_are_glued_in_any_order)
{
    frag_env e;
    KASSERT(e.ok);
    // Destination options that every fragment repeats: they stay in front
    // of the glued payload when the fragment header goes.
    static u8 dst16[16] = { NEXTHDR_FRAGMENT, 1, 0x1e, 12 };
    struct order_case {
        const char *what;
        int order[4];
        int pieces;
        const u8 *unfrag;
        int unfrag_len;
    } cases[] = {
        { "in order", { 0, 1, 2 }, 3, nullptr, 0 },
        { "last first", { 2, 0, 1 }, 3, nullptr, 0 },
        { "reversed", { 3, 2, 1, 0 }, 4, nullptr, 0 },
        { "behind destination options", { 1, 0, 3, 2 }, 4, dst16, 16 },
    };
    u32 id = 0x100;
    for (auto &c : cases) {
        mib6_snapshot before(e.net(), e.ti.idev);
        int sizes[4] = { 1448, 1448, 1448, 104 };
        int total = 0, offs[4];
        for (int i = 0; i < c.pieces; i++) {
            offs[i] = total;
            total += sizes[i];
        }
        sink.expect_len = (u32)total;
        int before_sink = atomic_read(&sink.packets);
        for (int k = 0; k < c.pieces; k++) {
            int i = c.order[k];
            frag_spec f = { id, offs[i], sizes[i], i != c.pieces - 1, 0, c.unfrag, c.unfrag_len };
            send_frag(e, f);
        }
        KEXPECT_EQ(atomic_read(&sink.packets) - before_sink, 1, "%s", c.what);
        KEXPECT_EQ(atomic_read(&sink.bad), 0, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMREQDS), c.pieces, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMOKS), 1, "%s", c.what);
        KEXPECT_EQ(before.dev_delta(IPSTATS_MIB_REASMOKS), 1, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMFAILS), 0, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_INDELIVERS), 1, "%s", c.what);
        id++;
    }
    KEXPECT_EQ(e.net()->ipv6.frags.nqueues, 0);
}

KTEST(ipv6_frag, overlaps_drop_the_whole_datagram)
{
    frag_env e;
    KASSERT(e.ok);
    struct overlap_case {
        const char *what;
        frag_spec a, b, c;      // c would complete a datagram of a and b
    } cases[] = {
        { "one byte into the previous", { 0x200, 0, 1448, true }, { 0x200, 1440, 8, true },
          { 0x200, 1448, 100, false } },
        { "one byte into the next", { 0x201, 1448, 100, false }, { 0x201, 0, 1456, true },
          { 0x201, 0, 1448, true } },
        { "a duplicate", { 0x202, 0, 1448, true }, { 0x202, 0, 1448, true },
          { 0x202, 1448, 100, false } },
    };
    for (auto &c : cases) {
        mib6_snapshot before(e.net());
        send_frag(e, c.a);
        send_frag(e, c.b);
        send_frag(e, c.c);
        KEXPECT_EQ(atomic_read(&sink.packets), 0, "%s", c.what);
        KEXPECT(before.delta(IPSTATS_MIB_REASMFAILS) >= 1, "%s", c.what);
        KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMOKS), 0, "%s", c.what);
    }
}

KTEST(ipv6_frag, header_geometry)
{
    frag_env e;
    KASSERT(e.ok);
    static u8 dst16[16] = { NEXTHDR_FRAGMENT, 1, 0x1e, 12 };
    static u8 dst8[8] = { NEXTHDR_FRAGMENT, 0, 1, 4 };
    struct geo_case {
        const char *what;
        frag_spec f;
        int counter;            // moved by one
        int delivered;
    } cases[] = {
        { "atomic fragment", { 0x300, 0, 64, false }, IPSTATS_MIB_REASMOKS, 1 },
        { "non-final of an odd length", { 0x301, 0, 1447, true }, IPSTATS_MIB_INHDRERRORS, 0 },
        { "end past 65535", { 0x302, 65528, 16, false }, IPSTATS_MIB_INHDRERRORS, 0 },
        { "empty fragment", { 0x303, 8, 0, true }, IPSTATS_MIB_REASMFAILS, 0 },
        { "jumbo payload length", { 0x304, 0, 64, true, 0, nullptr, 0, PROTO_SINK, 0 },
          IPSTATS_MIB_INHDRERRORS, 0 },
        { "fragment header inside a reassembled datagram",
          { 0x305, 0, 64, false, 0, nullptr, 0, NEXTHDR_FRAGMENT }, IPSTATS_MIB_INHDRERRORS, 0 },
        { "after destination options", { 0x306, 0, 64, false, 0, dst8, 8 }, IPSTATS_MIB_REASMOKS, 1 },
        { "after longer destination options", { 0x307, 0, 64, false, 0, dst16, 16 },
          IPSTATS_MIB_REASMOKS, 1 },
    };
    for (auto &c : cases) {
        mib6_snapshot before(e.net());
        int before_sink = atomic_read(&sink.packets);
        sink.expect_len = c.delivered ? (u32)c.f.len : 0;
        send_frag(e, c.f);
        KEXPECT_EQ(before.delta(c.counter), 1, "%s", c.what);
        KEXPECT_EQ(atomic_read(&sink.packets) - before_sink, c.delivered, "%s", c.what);
    }
    KEXPECT_EQ(atomic_read(&sink.bad), 0);
}

KTEST(ipv6_frag, oversized_datagram_is_refused)
{
    frag_env e;
    KASSERT(e.ok);
    // 65535 bytes of payload after 16 bytes of unfragmentable options: a
    // glued payload length of 65551.
    static u8 dst16[16] = { NEXTHDR_FRAGMENT, 1, 0x1e, 12 };
    mib6_snapshot before(e.net());
    send_frag(e, { 0x400, 0, 32768, true, 0, dst16, 16 });
    send_frag(e, { 0x400, 32768, 32767, false, 0, dst16, 16 });
    KEXPECT_EQ(atomic_read(&sink.packets), 0);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMFAILS), 1);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMOKS), 0);
    // Without the options the same datagram fits.
    sink.expect_len = 65535;
    send_frag(e, { 0x401, 0, 32768, true });
    send_frag(e, { 0x401, 32768, 32767, false });
    KEXPECT_EQ(atomic_read(&sink.packets), 1);
    KEXPECT_EQ(atomic_read(&sink.bad), 0);
}

KTEST(ipv6_frag, ecn_mix)
{
    frag_env e;
    KASSERT(e.ok);
    struct ecn_case {
        const char *what;
        u8 a, b;                // traffic classes of the two fragments
        int delivered;
        u8 tclass;
    } cases[] = {
        { "not-ECT and ECT(0)", 0x00, 0x02, 0, 0 },
        { "CE and ECT(0)", 0x03, 0x02, 1, 0x03 },
        { "ECT(1) twice", 0x01, 0x01, 1, 0x01 },
    };
    u32 id = 0x500;
    for (auto &c : cases) {
        int before_sink = atomic_read(&sink.packets);
        send_frag(e, { id, 0, 512, true, c.a });
        send_frag(e, { id, 512, 100, false, c.b });
        KEXPECT_EQ(atomic_read(&sink.packets) - before_sink, c.delivered, "%s", c.what);
        if (c.delivered)
            KEXPECT_EQ(sink.last_tclass & 3, c.tclass, "%s", c.what);
        id++;
    }
}

KTEST(ipv6_frag, eviction_above_the_threshold)
{
    frag_env e;
    KASSERT(e.ok);
    struct netns_frags *nf = &e.net()->ipv6.frags;
    int high = nf->high_thresh, low = nf->low_thresh;
    // Every charge and every eviction on one CPU: spread over several, the
    // counter's per-CPU batches could hide most of the memory from the
    // evictor's approximate reading, and how much it evicts would depend on
    // where the scheduler ran this task.
    cpumask_t saved;
    cpumask_copy(&saved, &current->cpus_allowed);
    KASSERT(set_cpus_allowed_ptr(current, cpumask_of(raw_smp_processor_id())) == 0);
    // More than the memory counter's per-CPU batch, so that its
    // approximate reading sees it.
    constexpr int QUEUES = 240;
    for (u32 id = 0; id < QUEUES; id++)
        send_frag(e, { 0x6000 + id, 0, 1448, true });
    KEXPECT_EQ(nf->nqueues, QUEUES);
    // The evictor reads the counter's shared part only: what earlier cases
    // left in the per-CPU parts would decide how much it takes. Folded now,
    // it sees every byte.
    percpu_counter_set(&nf->mem, percpu_counter_sum(&nf->mem));
    mib6_snapshot before(e.net());
    nf->high_thresh = 1;
    nf->low_thresh = 0;
    send_frag(e, { 0x6000 + QUEUES, 0, 1448, true });
    nf->high_thresh = high;
    nf->low_thresh = low;
    // Down to the low mark of 0: every old queue goes, each counted once;
    // the new fragment got a queue.
    long long evicted = QUEUES + 1 - nf->nqueues;
    KEXPECT_EQ(evicted, QUEUES);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMFAILS), evicted);
    set_cpus_allowed_ptr(current, &saved);
}

KTEST(ipv6_frag, incomplete_queue_expires)
{
    frag_env e;
    KASSERT(e.ok);
    struct netns_frags *nf = &e.net()->ipv6.frags;
    mib6_snapshot before(e.net(), e.ti.idev);
    send_frag(e, { 0x700, 1448, 100, false });
    KASSERT(nf->nqueues == 1);
    struct inet_frag_queue *q;
    spin_lock_bh(&nf->lru_lock);
    q = list_first_entry(&nf->lru_list, struct inet_frag_queue, lru_list);
    // Brought forward: the queue's own timer runs its expiry now.
    mod_timer(&q->timer, jiffies);
    spin_unlock_bh(&nf->lru_lock);
    for (int i = 0; i < 5000 && READ_ONCE(nf->nqueues); i++)
        msleep(1);
    KEXPECT_EQ(nf->nqueues, 0);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMTIMEOUT), 1);
    KEXPECT_EQ(before.dev_delta(IPSTATS_MIB_REASMTIMEOUT), 1);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMFAILS), 1);
    KEXPECT_EQ(sum_frag_mem_limit(nf), 0);
}

// Every CPU sends one fragment of each datagram (and the last CPU the last
// one): queues shared by all CPUs, each datagram glued exactly once.
KTEST(ipv6_frag, fragments_of_one_datagram_from_every_cpu)
{
    frag_env e;
    KASSERT(e.ok);
    constexpr int DGRAMS = 100;
    int ncpu = (int)num_online_cpus();
    mib6_snapshot before(e.net());
    sink.expect_len = (u32)(ncpu * 256);
    KASSERT(net_ktest::on_every_cpu([&](int cpu) {
        int slot = 0, c;
        for_each_online_cpu(c) {
            if (c == cpu)
                break;
            slot++;
        }
        for (int d = 0; d < DGRAMS; d++)
            send_frag(e, { (u32)(0x10000 + d), slot * 256, 256, slot != ncpu - 1 });
    }));
    KEXPECT_EQ(atomic_read(&sink.packets), DGRAMS);
    KEXPECT_EQ(atomic_read(&sink.bad), 0);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMOKS), DGRAMS);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMREQDS), DGRAMS * ncpu);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMFAILS), 0);
    KEXPECT_EQ(e.net()->ipv6.frags.nqueues, 0);
}

} // namespace
