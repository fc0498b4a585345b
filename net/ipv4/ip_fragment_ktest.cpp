// Reassembly fed fragment by fragment: the datagram comes out in the
// packet object of the fragment that completed it, overlaps keep the
// bytes the rules say, contradictory and oversized sets are refused,
// mixed ECN classes drop the datagram, a queue that never completes is
// freed by its timer, a flood stays within the memory thresholds, and
// four CPUs reassembling at once lose nothing. Every case ends with the
// namespace's queues and memory where they started.
#include "ipv4_ktest.h"
#include <tovra/delay.h>
#include <tovra/ktest_threads.h>
#include <tovra/net_namespace.h>
#include <tovra/user_namespace.h>
#include <tovra/workqueue.h>
#include <tovra/sched.h>
#include <tovra/slab.h>
#include "../../mm/slab.h"

namespace {

using namespace ipv4_ktest;

struct frag {
    int off;                // bytes
    int len;
    bool more;
    u8 fill;                // every payload byte, or 0 for the pattern
    u8 tos = 0;
    bool df = false;
};

u8 pattern(int i)
{
    return (u8)(i * 13 + 5);
}

struct sk_buff *make(struct net_device *dev, u16 id, const frag &f, __be32 saddr = 0)
{
    hdr h;
    h.id = id;
    if (saddr)
        h.saddr = saddr;
    h.tos = f.tos;
    h.frag = (u16)((f.off / 8) | (f.more ? IP_MF : 0) | (f.df ? IP_DF : 0));
    struct sk_buff *skb = build(dev, h, nullptr, f.len);
    if (!skb)
        return nullptr;
    u8 *p = skb->data + 20;
    for (int i = 0; i < f.len; i++)
        p[i] = f.fill ? f.fill : pattern(f.off + i);
    memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
    return skb;
}

// The namespace's queues and memory at the start of a case; the end of
// the case must find them again.
class frag_baseline {
public:
    explicit frag_baseline(struct net *net)
        : net_(net), queues_(ip_frag_nqueues(net)), mem_(ip_frag_mem(net))
    {
    }
    bool restored() const
    {
        return ip_frag_nqueues(net_) == queues_ && ip_frag_mem(net_) == mem_;
    }

private:
    struct net *net_;
    int queues_, mem_;
};

// A case's device, on a namespace with its IPv4 state, and the baseline
// its end must find again; ready() when both are there.
struct frag_case {
    bool state = ensure_ipv4_state(&init_net);
    net_ktest::test_netdev nd{ "ipfrag%d" };
    struct net *net = nd.dev ? dev_net(nd.dev) : &init_net;
    frag_baseline base{ net };
    bool ready() const { return state && nd.dev; }
};

// Offers the fragments in order: the result of each, and the datagram
// the last one gave (or null).
struct sk_buff *offer(struct net_device *dev, u16 id, const frag *frags, int n, int *results,
                      struct sk_buff **completed_obj = nullptr)
{
    struct sk_buff *done = nullptr;
    for (int i = 0; i < n; i++) {
        struct sk_buff *skb = make(dev, id, frags[i]);
        if (!skb) {
            results[i] = -ENOMEM;
            continue;
        }
        results[i] = ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
        if (results[i] == 0) {
            done = skb;
            if (completed_obj)
                *completed_obj = skb;
        }
    }
    return done;
}

KTEST(ip_defrag, out_of_order_fragments_glue_into_the_completing_packet)
{
    frag_case t;
    KASSERT(t.ready());
    struct net *net = t.net;
    mib_snapshot before(net);

    struct sk_buff *second = make(t.nd.dev, 100, { 1000, 480, false, 0 });
    struct sk_buff *first = make(t.nd.dev, 100, { 0, 1000, true, 0 });
    KASSERT(first && second);
    KEXPECT_EQ(ip_defrag(second, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
    KEXPECT_EQ(ip_frag_nqueues(net), 1);
    KASSERT(ip_defrag(first, IP_DEFRAG_LOCAL_DELIVER) == 0);

    static u8 got[2048];
    int len = datagram_bytes(first, got, sizeof(got));
    KEXPECT_EQ(len, 1500);
    const struct iphdr *iph = ip_hdr(first);
    KEXPECT_EQ(ntohs(iph->tot_len), 1500);
    KEXPECT_EQ(iph->frag_off, 0);
    KEXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0);
    bool same = true;
    for (int i = 0; i < 1480 && len == 1500; i++)
        same &= got[20 + i] == pattern(i);
    KEXPECT(same);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMREQDS), 2);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMOKS), 1);
    kfree_skb(first);
    KEXPECT(t.base.restored());
}

KTEST(ip_defrag, overlaps_keep_old_bytes_before_and_new_bytes_after)
{
    frag_case t;
    KASSERT(t.ready());

    struct overlap_case {
        const char *what;
        frag frags[3];
        int n;
        const char *expect;     // one letter per 8 bytes
    } cases[] = {
        // The middle one overlaps the first: the first's bytes stay.
        { "overlapping the previous", { { 0, 16, true, 'a' }, { 8, 16, true, 'b' },
                                        { 24, 8, false, 'c' } }, 3, "aabc" },
        // A later one reaching into the following: its own bytes win.
        { "overlapping the following", { { 16, 16, false, 'c' }, { 0, 24, true, 'a' } }, 2,
          "aaac" },
        // One fragment that covers another whole replaces it.
        { "covering a whole fragment", { { 8, 8, true, 'b' }, { 24, 8, false, 'd' },
                                         { 0, 24, true, 'a' } }, 3, "aaad" },
    };
    u16 id = 200;
    for (auto &c : cases) {
        int results[3];
        struct sk_buff *skb = offer(t.nd.dev, id++, c.frags, c.n, results);
        KEXPECT(skb, "%s", c.what);
        if (!skb)
            continue;
        static u8 got[256];
        int len = datagram_bytes(skb, got, sizeof(got));
        int want = (int)strlen(c.expect) * 8;
        KEXPECT_EQ(len, 20 + want, "%s", c.what);
        for (int i = 0; i < want && len == 20 + want; i++)
            KEXPECT_EQ(got[20 + i], c.expect[i / 8], "%s byte %d", c.what, i);
        kfree_skb(skb);
    }
    KEXPECT(t.base.restored());
}

KTEST(ip_defrag, contradictory_fragments_are_dropped_alone)
{
    frag_case t;
    KASSERT(t.ready());

    // A second last fragment with another end, a fragment past the known
    // end, an empty one, and a last one that would cut off bytes held:
    // each refused, the queue waits on and completes with the right ones.
    const frag set[] = {
        { 64, 16, false, 0 },   // last: the datagram is 80 bytes
        { 64, 24, false, 0 },   // another end: refused
        { 80, 8, true, 0 },     // past the end: refused
        { 16, 0, true, 0 },     // empty: refused
        { 40, 8, false, 0 },    // ends before bytes held: refused
        { 0, 64, true, 0 },     // completes
    };
    const int want[] = { -EINPROGRESS, -EINVAL, -EINVAL, -EINVAL, -EINVAL, 0 };
    int results[6];
    struct sk_buff *skb = offer(t.nd.dev, 300, set, 6, results);
    for (int i = 0; i < 6; i++)
        KEXPECT_EQ(results[i], want[i], "fragment %d", i);
    KASSERT(skb);
    KEXPECT_EQ(skb->len, 100u);
    kfree_skb(skb);
    KEXPECT(t.base.restored());
}

KTEST(ip_defrag, datagram_over_64k_is_refused)
{
    frag_case t;
    KASSERT(t.ready());
    struct net *net = t.net;
    mib_snapshot before(net);

    // 65528 + 16 bytes of payload after a 20-byte header: 65564 in all.
    int last = 0;
    int pieces = 0;
    for (int off = 0; off < 65528; off += 1480) {
        int len = min(1480, 65528 - off);
        struct sk_buff *skb = make(t.nd.dev, 400, { off, len, true, 0x11 });
        KASSERT(skb);
        last = ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
        KEXPECT_EQ(last, -EINPROGRESS, "offset %d", off);
        pieces++;
    }
    struct sk_buff *tail = make(t.nd.dev, 400, { 65528, 16, false, 0x11 });
    KASSERT(tail);
    KEXPECT_EQ(ip_defrag(tail, IP_DEFRAG_LOCAL_DELIVER), -E2BIG);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMFAILS), 1);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMOKS), 0);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMREQDS), pieces + 1);
    KEXPECT(t.base.restored());
}

KTEST(ip_defrag, ecn_mixes)
{
    frag_case t;
    KASSERT(t.ready());

    struct ecn_case {
        const char *what;
        u8 tos1, tos2;
        int result;
        u8 ecn;
    } cases[] = {
        { "not-ECT with ECT(0)", 0, 2, -EINVAL, 0 },
        { "ECT(0) with CE", 2, 3, 0, 3 },
        { "ECT(1) alone", 1, 1, 0, 1 },
    };
    u16 id = 500;
    for (auto &c : cases) {
        frag set[2] = { { 0, 8, true, 'x', c.tos1 }, { 8, 8, false, 'y', c.tos2 } };
        int results[2];
        struct sk_buff *skb = offer(t.nd.dev, id++, set, 2, results);
        KEXPECT_EQ(results[1], c.result, "%s", c.what);
        if (skb) {
            KEXPECT_EQ(ip_hdr(skb)->tos & 3, c.ecn, "%s", c.what);
            kfree_skb(skb);
        }
    }
    KEXPECT(t.base.restored());
}

KTEST(ip_defrag, df_fragments_set_df_and_the_largest_size)
{
    frag_case t;
    KASSERT(t.ready());
    frag set[3] = { { 0, 600, true, 0, 0, true }, { 600, 800, true, 0, 0, true },
                    { 1400, 100, false, 0, 0, false } };
    int results[3];
    struct sk_buff *skb = offer(t.nd.dev, 600, set, 3, results);
    KASSERT(skb);
    KEXPECT_EQ(ip_hdr(skb)->frag_off, htons(IP_DF));
    KEXPECT_EQ(IPCB(skb)->frag_max_size, 820);
    kfree_skb(skb);
    KEXPECT(t.base.restored());
}

KTEST(ip_defrag, checks_of_outside_receivers)
{
    frag_case t;
    KASSERT(t.ready());

    // Not fragments, or not IPv4 as it claims: handed back unchanged.
    hdr whole;
    struct sk_buff *skb = build(t.nd.dev, whole, nullptr, 0);
    KASSERT(skb);
    KEXPECT(ip_check_defrag(skb, IP_DEFRAG_AF_PACKET) == skb);
    skb_trim(skb, 12);
    KEXPECT(ip_check_defrag(skb, IP_DEFRAG_AF_PACKET) == skb);
    kfree_skb(skb);
    hdr lying;
    lying.frag = IP_MF;
    lying.tot_len = 200;
    skb = build(t.nd.dev, lying, nullptr, 16);
    KASSERT(skb);
    KEXPECT(ip_check_defrag(skb, IP_DEFRAG_AF_PACKET) == skb);
    kfree_skb(skb);

    // Fragments: queued, then the whole datagram.
    skb = make(t.nd.dev, 700, { 0, 8, true, 'p' });
    KASSERT(skb);
    KEXPECT(ip_check_defrag(skb, IP_DEFRAG_AF_PACKET) == nullptr);
    skb = make(t.nd.dev, 700, { 8, 8, false, 'q' });
    KASSERT(skb);
    struct sk_buff *whole_skb = ip_check_defrag(skb, IP_DEFRAG_AF_PACKET);
    KASSERT(whole_skb);
    KEXPECT_EQ(whole_skb->len, 36u);
    kfree_skb(whole_skb);
    KEXPECT(t.base.restored());
}

// Shortens the namespace's queue lifetime (and thresholds) for a case.
class frag_settings {
public:
    explicit frag_settings(struct net *net) : nf_(&net->ipv4.frags)
    {
        timeout_ = nf_->timeout;
        high_ = nf_->high_thresh;
        low_ = nf_->low_thresh;
    }
    ~frag_settings()
    {
        nf_->timeout = timeout_;
        nf_->high_thresh = high_;
        nf_->low_thresh = low_;
    }
    struct netns_frags *nf_;

private:
    int timeout_, high_, low_;
};

KTEST(ip_defrag, never_completing_queue_expires)
{
    frag_case t;
    KASSERT(t.ready());
    struct net *net = t.net;
    frag_settings settings(net);
    settings.nf_->timeout = HZ / 10;
    mib_snapshot before(net);

    struct sk_buff *skb = make(t.nd.dev, 800, { 0, 64, true, 'e' });
    KASSERT(skb);
    KEXPECT_EQ(ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
    // The timer is the event; the bound only tells a hang from a slow host.
    KEXPECT(sleep_until([&] { return t.base.restored(); }, 60));
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMTIMEOUT), 1);
    KEXPECT_EQ(before.delta(IPSTATS_MIB_REASMFAILS), 1);

    // A fragment of the same datagram afterwards starts a new queue.
    skb = make(t.nd.dev, 800, { 64, 8, false, 'f' });
    KASSERT(skb);
    KEXPECT_EQ(ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
    KEXPECT_EQ(ip_frag_nqueues(net), 1);
    KEXPECT(sleep_until([&] { return t.base.restored(); }, 60));
}

KTEST(ip_defrag, flood_stays_within_the_thresholds)
{
    frag_case t;
    KASSERT(t.ready());
    struct net *net = t.net;
    frag_settings settings(net);
    // Queues that the evictor leaves expire soon after the case. The low
    // mark lies well above one CPU's lag of the counter the evictor reads.
    settings.nf_->timeout = 2 * HZ;
    settings.nf_->high_thresh = 1024 * 1024;
    settings.nf_->low_thresh = 768 * 1024;
    mib_snapshot before(net);

    // First fragments of 2000 datagrams that never complete. The counter
    // the evictor reads lags the exact one by up to a batch per CPU; on one
    // CPU throughout, by less than one batch.
    migrate_disable();
    int peak = 0;
    for (int i = 0; i < 2000; i++) {
        struct sk_buff *skb = make(t.nd.dev, (u16)(1000 + i), { 0, 1400, true, 'z' });
        KEXPECT(skb);
        if (!skb)
            break;
        KEXPECT_EQ(ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
        peak = max(peak, ip_frag_mem(net));
    }
    int slack = INET_FRAG_MEM_BATCH * (int)num_possible_cpus() + 4096;
    KEXPECT(peak <= settings.nf_->high_thresh + slack, "peak %d", peak);
    KEXPECT(before.delta(IPSTATS_MIB_REASMFAILS) > 0);
    KEXPECT(ip_frag_nqueues(net) < 2000);

    // Thresholds of 0: the next fragment's evictor takes every queue but
    // what the lag hides (held before: at least the low mark less a batch).
    settings.nf_->high_thresh = 0;
    settings.nf_->low_thresh = 0;
    struct sk_buff *skb = make(t.nd.dev, 999, { 0, 8, true, 'z' });
    KEXPECT(skb);
    if (skb)
        ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
    int left = ip_frag_mem(net);
    migrate_enable();
    KEXPECT(left < INET_FRAG_MEM_BATCH + 16384, "left %d", left);
    skb = make(t.nd.dev, 998, { 0, 8, true, 'z' });
    KASSERT(skb);
    ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
    KEXPECT(sleep_until([&] { return t.base.restored(); }, 60));
}

// Four CPUs reassembling datagrams of their own at once, each in an order
// of its own: every datagram comes out whole and nothing is left behind.
// Each CPU is a source of its own: the distance check counts a source's
// fragments, and one shared by CPUs that are preempted would trip it.
KTEST(ip_defrag, every_cpu_at_once)
{
    frag_case t;
    KASSERT(t.ready());
    static atomic_t whole, bad, started;
    atomic_set(&whole, 0);
    atomic_set(&bad, 0);
    atomic_set(&started, 0);
    struct net_device *dev = t.nd.dev;

    KASSERT(net_ktest::on_every_cpu([dev](int cpu) {
        for (int n = 0; n < 200; n++) {
            atomic_inc(&started);
            u16 id = (u16)(cpu * 1000 + n);
            struct sk_buff *done = nullptr;
            const int order[4] = { n % 4, (n + 2) % 4, (n + 1) % 4, (n + 3) % 4 };
            for (int k : order) {
                frag f = { k * 256, 256, k != 3, 0 };
                struct sk_buff *skb = make(dev, id, f, htonl(0xc6336410 + (u32)cpu));
                if (!skb)
                    continue;
                if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER) == 0)
                    done = skb;
            }
            if (!done) {
                atomic_inc(&bad);
                continue;
            }
            bool ok = done->len == 20 + 1024;
            for (int i = 0; ok && i < 1024; i++) {
                u8 b;
                ok = skb_copy_bits(done, 20 + i, &b, 1) == 0 && b == pattern(i);
            }
            atomic_inc(ok ? &whole : &bad);
            kfree_skb(done);
        }
    }, &started), "the CPUs got stuck after %d datagrams", atomic_read(&started));
    KEXPECT_EQ(atomic_read(&bad), 0);
    KEXPECT_EQ(atomic_read(&whole), 200 * (int)num_online_cpus());
    KEXPECT(t.base.restored());
}

// A namespace that dies with queues still held, some of them expiring at
// the same time, frees them all and its own accounting; its sysctl table
// goes with it.
KTEST(ip_defrag, namespace_exit_frees_its_queues)
{
    KASSERT(ensure_ipv4_state(&init_net));
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KASSERT(!IS_ERR(net));
    KASSERT(net->loopback_dev);
    KEXPECT_EQ(ip_frag_nqueues(net), 0);
    KEXPECT_EQ(net->ipv4.frags.high_thresh, 4 * 1024 * 1024);
    KEXPECT(net->ipv4.frags_hdr != init_net.ipv4.frags_hdr);
    if (!net->mib.ip_statistics)
        ensure_ipv4_state(net);
    // The packet heads in use before the fragments; the exit must bring
    // the count back.
    kmem_cache_shrink(skbuff_head_cache);
    long heads = (long)slab_objects_in_use(skbuff_head_cache);
    net->ipv4.frags.timeout = 1;
    for (int i = 0; i < 50; i++) {
        struct sk_buff *skb = make(net->loopback_dev, (u16)(2000 + i), { 0, 256, true, 'n' });
        KASSERT(skb);
        ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
        if (i == 25)
            net->ipv4.frags.timeout = 30 * HZ;
    }
    KEXPECT(ip_frag_nqueues(net) >= 24, "the long-lived queues are held at the exit");
    put_net(net);
    flush_workqueue(netns_wq);
    kmem_cache_shrink(skbuff_head_cache);
    KEXPECT_EQ((long)slab_objects_in_use(skbuff_head_cache), heads);
}

} // namespace

