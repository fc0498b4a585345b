// In-kernel tests of neighbour tables through a protocol table of the
// test's own ("ntst", family 40): its solicitation answers through a test
// hook, its outputs count packets. Timer transitions are driven by moving
// an entry's timestamps and running its handler in place of the pending
// timer, whose intervals are set far beyond the case's length.
#include <tovra/addrconf.h>
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/ktest_fs.h>
#include <tovra/neighbour.h>
#include <tovra/netdevice.h>
#include <tovra/etherdevice.h>
#include <tovra/rtnetlink.h>
#include <tovra/jhash.h>
#include <tovra/kthread.h>
#include <tovra/cpumask.h>
#include <tovra/delay.h>
#include <tovra/pid_namespace.h>
#include <uapi/tovra/rtnetlink.h>
#include "neighbour_internal.h"
#include "net_ktest.h"

namespace {

constexpr int NT_FAMILY = 40;       // no family of this system uses it
constexpr int NT_LONG = 1000 * HZ;  // timers that never fire during a case

struct nt_hooks {
    atomic_t solicits;
    atomic_t errors;
    atomic_t sent;
    bool answer;                    // solicit answers at once with answer_ll
    u8 answer_ll[6];
    u32 sent_marks[16];             // marks of the sent packets, in order
} nt;

// Without the device, as neigh_lookup_nodev needs.
u32 nt_hash(const void *pkey, const struct net_device *, u32 *rnd)
{
    u32 key;
    memcpy(&key, pkey, 4);
    return jhash_1word(key, rnd[0]);
}

void nt_solicit(struct neighbour *n, struct sk_buff *)
{
    atomic_inc(&nt.solicits);
    if (nt.answer)
        neigh_update(n, nt.answer_ll, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE);
}

void nt_error_report(struct neighbour *, struct sk_buff *skb)
{
    atomic_inc(&nt.errors);
    kfree_skb(skb);
}

int nt_connected_output(struct neighbour *, struct sk_buff *skb)
{
    int i = atomic_inc_return(&nt.sent) - 1;
    if (i < 16)
        nt.sent_marks[i] = skb->mark;
    kfree_skb(skb);
    return 0;
}

int nt_output(struct neighbour *n, struct sk_buff *skb)
{
    if (neigh_event_send(n, skb))
        return 0;
    return nt_connected_output(n, skb);
}

const struct neigh_ops nt_ops = {
    .family = NT_FAMILY,
    .solicit = nt_solicit,
    .error_report = nt_error_report,
    .output = nt_output,
    .connected_output = nt_connected_output,
};

int nt_constructor(struct neighbour *n)
{
    n->ops = &nt_ops;
    n->output = nt_ops.output;
    n->type = 1;
    return 0;
}

struct neigh_table nt_tbl;

// A fresh table and a registered test device for one case.
struct fixture {
    net_ktest::test_netdev netdev{ "ntst%d", 6 };
    struct net_device *dev = netdev.dev;

    fixture()
    {
        memset(&nt, 0, sizeof(nt));
        memset(&nt_tbl, 0, sizeof(nt_tbl));
        nt_tbl.family = NT_FAMILY;
        nt_tbl.key_len = 4;
        nt_tbl.hash = nt_hash;
        nt_tbl.constructor = nt_constructor;
        nt_tbl.id = "ntst_cache";
        struct neigh_parms *p = &nt_tbl.parms;
        NEIGH_VAR(p, MCAST_PROBES) = 3;
        NEIGH_VAR(p, UCAST_PROBES) = 3;
        NEIGH_VAR(p, APP_PROBES) = 0;
        NEIGH_VAR(p, RETRANS_TIME) = NT_LONG;
        NEIGH_VAR(p, BASE_REACHABLE_TIME) = NT_LONG;
        NEIGH_VAR(p, DELAY_PROBE_TIME) = NT_LONG;
        NEIGH_VAR(p, GC_STALETIME) = 60 * HZ;
        NEIGH_VAR(p, QUEUE_LEN_BYTES) = 64 * 1024;
        NEIGH_VAR(p, PROXY_QLEN) = 4;
        NEIGH_VAR(p, ANYCAST_DELAY) = HZ;
        NEIGH_VAR(p, PROXY_DELAY) = 0;
        NEIGH_VAR(p, LOCKTIME) = HZ;
        nt_tbl.gc_interval = 30 * HZ;
        nt_tbl.gc_thresh1 = 1000;
        nt_tbl.gc_thresh2 = 2000;
        nt_tbl.gc_thresh3 = 4000;
        neigh_table_init(&nt_tbl);
    }
    ~fixture()
    {
        neigh_table_clear(&nt_tbl);
        rcu_barrier();
    }
    bool ok() const { return dev != nullptr; }

    struct neighbour *create(u32 key, bool want_ref = true)
    {
        return __neigh_create(&nt_tbl, &key, dev, want_ref);
    }
    struct neighbour *lookup(u32 key) { return neigh_lookup(&nt_tbl, &key, dev); }
};

struct sk_buff *nt_packet(u32 mark, unsigned int size = 100)
{
    struct sk_buff *skb = alloc_skb(size, GFP_KERNEL);
    if (skb)
        skb->mark = mark;
    return skb;
}

// Runs the entry's timer now, in place of the pending one.
bool run_timer(struct neighbour *n)
{
    if (!del_timer(&n->timer))
        return false;
    neigh_timer_handler((unsigned long)n);
    return true;
}

unsigned long stat_sum(unsigned long neigh_statistics::*field)
{
    return net_ktest::neigh_stat_sum(&nt_tbl, field);
}

const u8 ll_a[6] = { 2, 0, 0, 0, 0, 0xa };
const u8 ll_b[6] = { 2, 0, 0, 0, 0, 0xb };

} // namespace

KTEST(neigh, create_lookup_and_duplicates)
{
    fixture f;
    KASSERT(f.ok());
    struct neighbour *n = f.create(1);
    KASSERT(!IS_ERR(n));
    KEXPECT_EQ(n->dead, 0);
    KEXPECT_EQ(n->nud_state, NUD_NONE);
    KEXPECT(n->output == nt_output);
    KEXPECT_EQ(atomic_read(&n->refcnt), 2, "the hash's and ours");

    struct neighbour *again = f.create(1);
    KEXPECT(again == n, "a second create returns the existing entry");
    struct neighbour *found = f.lookup(1);
    KEXPECT(found == n);
    u32 other = 2;
    KEXPECT(neigh_lookup(&nt_tbl, &other, f.dev) == nullptr);
    u32 key = 1;
    struct neighbour *nodev = neigh_lookup_nodev(&nt_tbl, &init_net, &key);
    KEXPECT(nodev == n);
    KEXPECT_EQ(atomic_read(&nt_tbl.entries), 1);
    struct neighbour *refs[] = { n, again, found, nodev };
    for (struct neighbour *r : refs)
        if (r)
            neigh_release(r);
}

KTEST(neigh, answered_resolution_sends_the_queue_in_order)
{
    fixture f;
    KASSERT(f.ok());
    struct neighbour *n = f.create(7);
    KASSERT(!IS_ERR(n));
    for (u32 mark = 1; mark <= 3; mark++)
        KEXPECT_EQ(n->output(n, nt_packet(mark)), 0);
    KEXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    KEXPECT_EQ(atomic_read(&nt.solicits), 1, "one immediate solicitation");
    KEXPECT_EQ(skb_queue_len(&n->arp_queue), 3U);
    KEXPECT_EQ(atomic_read(&nt.sent), 0);

    // The answer: every queued packet goes out, oldest first.
    KEXPECT_EQ(neigh_update(n, ll_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
    KEXPECT_EQ(n->nud_state, NUD_REACHABLE);
    KEXPECT_EQ(atomic_read(&nt.sent), 3);
    for (u32 i = 0; i < 3; i++)
        KEXPECT_EQ(nt.sent_marks[i], i + 1);
    KEXPECT_EQ(n->arp_queue_len_bytes, 0U);
    KEXPECT(!memcmp(n->ha, ll_a, 6));
    KEXPECT(n->output == nt_connected_output);

    // Connected: sent at once.
    KEXPECT_EQ(n->output(n, nt_packet(4)), 0);
    KEXPECT_EQ(atomic_read(&nt.sent), 4);
    neigh_release(n);
}

KTEST(neigh, unanswered_resolution_fails_and_reports_the_queue)
{
    fixture f;
    KASSERT(f.ok());
    // Real timers: the shortest retransmission interval (half a second).
    NEIGH_VAR(&nt_tbl.parms, RETRANS_TIME) = 1;
    struct neighbour *n = f.create(9);
    KASSERT(!IS_ERR(n));
    n->output(n, nt_packet(1));
    n->output(n, nt_packet(2));
    KEXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
    bool failed = sleep_until([&] { return READ_ONCE(n->nud_state) == NUD_FAILED; }, 30);
    KASSERT(failed, "state %#x", n->nud_state);
    // The budget below the limit: multicast and application probes.
    KEXPECT_EQ(atomic_read(&nt.solicits), 3);
    KEXPECT_EQ(atomic_read(&nt.errors), 2);
    KEXPECT_EQ(skb_queue_len(&n->arp_queue), 0U);
    KEXPECT_EQ(stat_sum(&neigh_statistics::res_failed), 1UL);
    KEXPECT(!timer_pending(&n->timer));

    // Without multicast or application probes nothing is tried.
    NEIGH_VAR(&nt_tbl.parms, MCAST_PROBES) = 0;
    struct neighbour *m = f.create(10);
    KASSERT(!IS_ERR(m));
    KEXPECT_EQ(__neigh_event_send(m, nt_packet(3)), 1);
    KEXPECT_EQ(m->nud_state, NUD_FAILED);
    KEXPECT_EQ(atomic_read(&nt.solicits), 3);
    neigh_release(m);
    neigh_release(n);
}

KTEST(neigh, queue_limit_drops_the_oldest)
{
    fixture f;
    KASSERT(f.ok());
    struct sk_buff *probe = nt_packet(0);
    KASSERT(probe);
    unsigned int truesize = probe->truesize;
    kfree_skb(probe);
    NEIGH_VAR(&nt_tbl.parms, QUEUE_LEN_BYTES) = (int)(truesize * 5 / 2);

    struct neighbour *n = f.create(11);
    KASSERT(!IS_ERR(n));
    for (u32 mark = 1; mark <= 4; mark++)
        n->output(n, nt_packet(mark));
    KEXPECT_EQ(skb_queue_len(&n->arp_queue), 2U);
    KEXPECT_EQ(stat_sum(&neigh_statistics::unres_discards), 2UL);
    KEXPECT(n->arp_queue_len_bytes <= (unsigned int)NEIGH_VAR(&nt_tbl.parms, QUEUE_LEN_BYTES));
    KEXPECT_EQ(skb_peek(&n->arp_queue)->mark, 3U);

    // A packet larger than the whole limit is dropped; the queue stays.
    n->output(n, nt_packet(5, 4 * truesize));
    KEXPECT_EQ(skb_queue_len(&n->arp_queue), 2U);
    KEXPECT_EQ(stat_sum(&neigh_statistics::unres_discards), 3UL);

    neigh_update(n, ll_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE);
    KEXPECT_EQ(atomic_read(&nt.sent), 2);
    KEXPECT_EQ(nt.sent_marks[0], 3U);
    KEXPECT_EQ(nt.sent_marks[1], 4U);
    neigh_release(n);
}

KTEST(neigh, timer_walks_reachable_delay_probe_failed)
{
    fixture f;
    KASSERT(f.ok());
    struct neigh_parms *p = &nt_tbl.parms;
    struct neighbour *n = f.create(12);
    KASSERT(!IS_ERR(n));
    KASSERT(neigh_update(n, ll_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE) == 0);
    KEXPECT(timer_pending(&n->timer));

    // Confirmed recently: stays reachable.
    KASSERT(run_timer(n));
    KEXPECT_EQ(n->nud_state, NUD_REACHABLE);

    // Not confirmed, but used: delay.
    n->confirmed = jiffies - p->reachable_time - 10;
    n->used = jiffies;
    KASSERT(run_timer(n));
    KEXPECT_EQ(n->nud_state, NUD_DELAY);
    KEXPECT(n->output == nt_output);

    // Confirmed within the delay: reachable again.
    n->confirmed = jiffies;
    KASSERT(run_timer(n));
    KEXPECT_EQ(n->nud_state, NUD_REACHABLE);
    KEXPECT(n->output == nt_connected_output);

    // Neither confirmed nor used: stale, without a timer.
    n->confirmed = jiffies - p->reachable_time - 10;
    n->used = jiffies - NEIGH_VAR(p, DELAY_PROBE_TIME) - 10;
    KASSERT(run_timer(n));
    KEXPECT_EQ(n->nud_state, NUD_STALE);
    KEXPECT(!timer_pending(&n->timer));

    // A packet to a stale entry goes out and starts the delay.
    KEXPECT_EQ(n->output(n, nt_packet(1)), 0);
    KEXPECT_EQ(atomic_read(&nt.sent), 1);
    KEXPECT_EQ(n->nud_state, NUD_DELAY);
    KEXPECT(timer_pending(&n->timer));

    // No confirmation within the delay: unicast probes.
    n->confirmed = jiffies - NEIGH_VAR(p, DELAY_PROBE_TIME) - 10;
    int solicits = atomic_read(&nt.solicits);
    KASSERT(run_timer(n));
    KEXPECT_EQ(n->nud_state, NUD_PROBE);
    KEXPECT_EQ(atomic_read(&nt.solicits), solicits + 1);
    KEXPECT_EQ(atomic_read(&n->probes), 1);
    for (int i = 1; i < NEIGH_VAR(p, UCAST_PROBES); i++)
        KASSERT(run_timer(n));
    KEXPECT_EQ(n->nud_state, NUD_PROBE);
    KEXPECT_EQ(atomic_read(&nt.solicits), solicits + NEIGH_VAR(p, UCAST_PROBES));
    // At the unicast limit: failed.
    KASSERT(run_timer(n));
    KEXPECT_EQ(n->nud_state, NUD_FAILED);
    KEXPECT(!timer_pending(&n->timer));
    KEXPECT_EQ(atomic_read(&n->refcnt), 2, "no timer reference left");
    neigh_release(n);
}

// Probe counts as large as their files take: the limit they add up to does
// not wrap, so the multicast budget is still sent before the entry fails.
KTEST(neigh, probe_limit_of_largest_counts)
{
    fixture f;
    KASSERT(f.ok());
    struct neigh_parms *p = &nt_tbl.parms;
    NEIGH_VAR(p, UCAST_PROBES) = INT_MAX - 5;
    NEIGH_VAR(p, MCAST_PROBES) = 10;
    struct neighbour *n = f.create(13);
    KASSERT(!IS_ERR(n));
    n->output(n, nt_packet(1));
    KEXPECT_EQ(atomic_read(&nt.solicits), 1);
    for (int i = 0; i < 10 && n->nud_state == NUD_INCOMPLETE; i++)
        KASSERT(run_timer(n));
    KEXPECT_EQ(n->nud_state, NUD_FAILED);
    KEXPECT_EQ(atomic_read(&nt.solicits), 5, "up to the largest count an int holds");
    KEXPECT_EQ(atomic_read(&n->probes), INT_MAX);
    neigh_release(n);
}

KTEST(neigh, update_rules)
{
    fixture f;
    KASSERT(f.ok());
    constexpr u32 O = NEIGH_UPDATE_F_OVERRIDE, W = NEIGH_UPDATE_F_WEAK_OVERRIDE,
                  A = NEIGH_UPDATE_F_ADMIN;
    struct update_case {
        u8 old_state;
        const u8 *lladdr;
        u8 new_state;
        u32 flags;
        int result;
        u8 state;
        const u8 *ha;
    } cases[] = {
        { NUD_REACHABLE, ll_a, NUD_STALE, 0, 0, NUD_REACHABLE, ll_a },
        { NUD_REACHABLE, ll_b, NUD_STALE, W, 0, NUD_STALE, ll_a },
        { NUD_REACHABLE, ll_b, NUD_REACHABLE, 0, 0, NUD_REACHABLE, ll_a },
        { NUD_REACHABLE, ll_b, NUD_REACHABLE, O, 0, NUD_REACHABLE, ll_b },
        { NUD_STALE, ll_a, NUD_STALE, W, 0, NUD_STALE, ll_a },
        { NUD_STALE, ll_b, NUD_STALE, W, 0, NUD_STALE, ll_a },
        { NUD_PERMANENT, ll_b, NUD_REACHABLE, O, -EPERM, NUD_PERMANENT, ll_a },
        { NUD_PERMANENT, ll_b, NUD_REACHABLE, O | A, 0, NUD_REACHABLE, ll_b },
        { NUD_NOARP, nullptr, NUD_FAILED, 0, -EPERM, NUD_NOARP, ll_a },
        { NUD_NONE, nullptr, NUD_REACHABLE, O, -EINVAL, NUD_NONE, nullptr },
        { NUD_REACHABLE, nullptr, NUD_STALE, W, 0, NUD_REACHABLE, ll_a },
    };
    u32 key = 100;
    for (const auto &c : cases) {
        struct neighbour *n = f.create(key++);
        KASSERT(!IS_ERR(n));
        if (c.old_state != NUD_NONE)
            KASSERT(neigh_update(n, ll_a, c.old_state, O | A) == 0);
        int r = neigh_update(n, c.lladdr, c.new_state, c.flags);
        KEXPECT_EQ(r, c.result, "case %#x -> %#x flags %#x", c.old_state, c.new_state, c.flags);
        KEXPECT_EQ(n->nud_state, c.state, "case %#x -> %#x flags %#x", c.old_state,
                   c.new_state, c.flags);
        if (c.ha)
            KEXPECT(!memcmp(n->ha, c.ha, 6), "case %#x -> %#x flags %#x", c.old_state,
                    c.new_state, c.flags);
        neigh_release(n);
    }

    // The router flag follows isrouter, but not through a refused change.
    struct neighbour *n = f.create(key++);
    KASSERT(!IS_ERR(n));
    neigh_update(n, ll_a, NUD_REACHABLE, O | NEIGH_UPDATE_F_OVERRIDE_ISROUTER |
                                         NEIGH_UPDATE_F_ISROUTER);
    KEXPECT(n->flags & NTF_ROUTER);
    neigh_update(n, ll_b, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE_ISROUTER);
    KEXPECT(n->flags & NTF_ROUTER, "a refused address change leaves the flag");
    neigh_update(n, ll_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE_ISROUTER);
    KEXPECT(!(n->flags & NTF_ROUTER));
    neigh_release(n);
}

namespace {
struct net_device *gc_dev;
}

KTEST(neigh, gc_thresholds)
{
    fixture f;
    KASSERT(f.ok());
    nt_tbl.gc_thresh3 = 4;
    nt_tbl.gc_thresh2 = 4;
    struct neighbour *held[4];
    for (u32 i = 0; i < 4; i++) {
        held[i] = f.create(200 + i);
        KASSERT(!IS_ERR(held[i]));
    }
    // Every entry referenced: refused.
    struct neighbour *n = f.create(300);
    KEXPECT_EQ(PTR_ERR(n), -ENOBUFS);
    KEXPECT_EQ(atomic_read(&nt_tbl.entries), 4);
    // A permanent entry is never collected either.
    KASSERT(neigh_update(held[0], ll_a, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN |
                                                     NEIGH_UPDATE_F_OVERRIDE) == 0);
    neigh_release(held[0]);
    n = f.create(300);
    KEXPECT_EQ(PTR_ERR(n), -ENOBUFS);
    // One entry only the hash holds: collected, and the creation succeeds.
    neigh_release(held[1]);
    n = f.create(300);
    KEXPECT(!IS_ERR(n));
    KEXPECT(f.lookup(201) == nullptr);
    if (!IS_ERR(n))
        neigh_release(n);
    neigh_release(held[2]);
    neigh_release(held[3]);

    // Between thresh2 and thresh3 the forced collection runs at most once
    // in 5 seconds.
    nt_tbl.gc_thresh2 = 1;
    nt_tbl.gc_thresh3 = 100;
    nt_tbl.last_flush = jiffies - 6 * HZ;
    unsigned long runs = stat_sum(&neigh_statistics::forced_gc_runs);
    struct neighbour *a = f.create(400);
    struct neighbour *b = f.create(401);
    KEXPECT_EQ(stat_sum(&neigh_statistics::forced_gc_runs), runs + 1);
    // Of two creations that both found it due, the one that comes second to
    // the table lock finds it run and does not run it again.
    nt_tbl.last_flush = jiffies - 6 * HZ;
    runs = stat_sum(&neigh_statistics::forced_gc_runs);
    gc_dev = f.dev;
    WRITE_ONCE(neigh_alloc_gc_hook, [](struct neigh_table *) {
        WRITE_ONCE(neigh_alloc_gc_hook, nullptr);
        u32 key = 403;
        __neigh_create(&nt_tbl, &key, gc_dev, false);
    });
    struct neighbour *c = f.create(402);
    WRITE_ONCE(neigh_alloc_gc_hook, nullptr);
    KEXPECT(!IS_ERR(c));
    KEXPECT_EQ(stat_sum(&neigh_statistics::forced_gc_runs), runs + 1);
    struct neighbour *other = f.lookup(403);
    KEXPECT(other != nullptr, "the first one's entry is not collected by the second");
    struct neighbour *refs[] = { a, b, c, other };
    for (struct neighbour *r : refs)
        if (!IS_ERR_OR_NULL(r))
            neigh_release(r);
}

KTEST(neigh, periodic_gc_waits_for_thresh1)
{
    fixture f;
    KASSERT(f.ok());
    struct neighbour *n = f.create(500);
    KASSERT(!IS_ERR(n));
    KASSERT(neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_ADMIN) == 0);
    neigh_release(n);       // only the hash holds it

    nt_tbl.gc_thresh1 = 2;
    mod_delayed_work(system_power_efficient_wq, &nt_tbl.gc_work, 0);
    flush_delayed_work(&nt_tbl.gc_work);
    n = f.lookup(500);
    KEXPECT(n != nullptr, "below thresh1 nothing is collected");
    if (n)
        neigh_release(n);

    nt_tbl.gc_thresh1 = 1;
    mod_delayed_work(system_power_efficient_wq, &nt_tbl.gc_work, 0);
    flush_delayed_work(&nt_tbl.gc_work);
    KEXPECT(f.lookup(500) == nullptr, "a failed unreferenced entry is collected");
    KEXPECT(stat_sum(&neigh_statistics::periodic_gc_runs) >= 2UL);
}

KTEST(neigh, flushed_entry_still_held_drops_packets)
{
    fixture f;
    KASSERT(f.ok());
    struct neighbour *n = f.create(600);
    KASSERT(!IS_ERR(n));
    KASSERT(neigh_update(n, ll_a, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE) == 0);
    struct neighbour *q = f.create(601);
    KASSERT(!IS_ERR(q));
    q->output(q, nt_packet(1));     // queued, incomplete

    neigh_ifdown(&nt_tbl, f.dev);
    KEXPECT_EQ(n->dead, 1);
    KEXPECT(n->output == neigh_blackhole);
    KEXPECT_EQ(n->nud_state, NUD_NOARP, "a valid entry becomes noarp");
    KEXPECT_EQ(q->nud_state, NUD_NONE);
    KEXPECT_EQ(skb_queue_len(&q->arp_queue), 0U);
    KEXPECT(!timer_pending(&n->timer) && !timer_pending(&q->timer));
    KEXPECT_EQ(n->output(n, nt_packet(2)), -ENETDOWN);
    KEXPECT(f.lookup(600) == nullptr);
    KEXPECT_EQ(atomic_read(&nt_tbl.entries), 2, "freed only with the last reference");
    neigh_release(n);
    neigh_release(q);
    KEXPECT_EQ(atomic_read(&nt_tbl.entries), 0);
}

constexpr u32 GROW_PER_CPU = 300;

KTEST(neigh, hash_grows_while_every_cpu_inserts)
{
    fixture f;
    KASSERT(f.ok());
    atomic_t errors = ATOMIC_INIT(0), made = ATOMIC_INIT(0);
    KASSERT(net_ktest::on_every_cpu([&](int cpu) {
        for (u32 i = 0; i < GROW_PER_CPU; i++) {
            if (IS_ERR(f.create((u32)cpu * 100000 + i, false)))
                atomic_inc(&errors);
            atomic_inc(&made);
        }
    }, &made), "the CPUs got stuck after %d creations", atomic_read(&made));
    KEXPECT_EQ(atomic_read(&errors), 0);

    u32 total = GROW_PER_CPU * num_online_cpus();
    KEXPECT_EQ((u32)atomic_read(&nt_tbl.entries), total);
    unsigned int shift = rcu_dereference_raw(nt_tbl.nht)->hash_shift;
    KEXPECT((1U << shift) >= total / 2, "shift %u for %u entries", shift, total);
    KEXPECT(stat_sum(&neigh_statistics::hash_grows) >= 5UL);
    u32 missing = 0;
    int cpu;
    for_each_online_cpu(cpu) {
        for (u32 i = 0; i < GROW_PER_CPU; i++) {
            struct neighbour *n = f.lookup((u32)cpu * 100000 + i);
            if (!n)
                missing++;
            else
                neigh_release(n);
        }
    }
    KEXPECT_EQ(missing, 0U);
}

// Lookups of entries that stay in the table, on every other CPU, while one
// CPU inserts enough to double the hash several times: every lookup finds
// its entry, a growth relinking the chains under a walk included.
constexpr u32 KEPT = 32, ADDED = 3000;
// The case holds every entry it makes: past gc_thresh2 the forced collector
// takes unheld ones once 5 s have gone by, which a slow host spends on the
// insertions.
struct neighbour *grow_held[KEPT + ADDED];

KTEST(neigh, lookups_find_every_entry_while_the_hash_grows)
{
    fixture f;
    KASSERT(f.ok());
    memset(grow_held, 0, sizeof(grow_held));
    u32 made = 0;
    for (u32 k = 0; k < KEPT; k++) {
        struct neighbour *n = f.create(k);
        if (!IS_ERR(n))
            grow_held[made++] = n;
    }
    KEXPECT_EQ(made, KEPT);
    int writer = cpumask_first(cpu_online_mask);
    atomic_t readers = ATOMIC_INIT(0), done = ATOMIC_INIT(0), misses = ATOMIC_INIT(0);
    atomic_t lookups = ATOMIC_INIT(0), errors = ATOMIC_INIT(0);
    bool ok = net_ktest::on_every_cpu([&](int cpu) {
        if (cpu == writer) {
            // Every reader is walking before the first growth.
            while (atomic_read(&readers) < (int)num_online_cpus() - 1)
                cpu_relax();
            for (u32 i = 0; i < ADDED; i++) {
                struct neighbour *n = f.create(1000000 + i);
                if (IS_ERR(n))
                    atomic_inc(&errors);
                else
                    grow_held[KEPT + i] = n;
            }
            atomic_set(&done, 1);
            return;
        }
        atomic_inc(&readers);
        while (!atomic_read(&done)) {
            for (u32 k = 0; k < KEPT; k++) {
                struct neighbour *n = f.lookup(k);
                if (n)
                    neigh_release(n);
                else
                    atomic_inc(&misses);
                atomic_inc(&lookups);
            }
        }
    }, &lookups);
    // The threads have ended: the entries are let go whatever the result.
    KEXPECT(ok, "the threads got stuck after %d lookups", atomic_read(&lookups));
    KEXPECT_EQ(atomic_read(&errors), 0);
    KEXPECT(stat_sum(&neigh_statistics::hash_grows) >= 8UL, "%lu growths",
            stat_sum(&neigh_statistics::hash_grows));
    KEXPECT_EQ(atomic_read(&misses), 0, "of %d lookups", atomic_read(&lookups));
    for (struct neighbour *n : grow_held)
        if (n)
            neigh_release(n);
}

// Key k in bucket k / 2 of 8 and in bucket k of 16: a growth from 8 to 16
// buckets relinks every chain. Once armed for a task, the first hash that
// task computes (under the table lock, in the growth) holds the growth until
// a walker waits for the lock.
struct {
    struct task_struct *writer;
    bool locked;            // the writer holds the table lock
    bool walker_waited;
} grow_pause;

u32 nt_hash_spread(const void *pkey, const struct net_device *, u32 *)
{
    u32 key;
    memcpy(&key, pkey, 4);
    if (READ_ONCE(grow_pause.writer) == current) {
        WRITE_ONCE(grow_pause.writer, nullptr);
        WRITE_ONCE(grow_pause.locked, true);
        // A hang guard only: the walker is on another CPU.
        unsigned long until = jiffies + 60 * HZ;
        while (!rt_mutex_has_waiters(&nt_tbl.lock.lock) && time_before(jiffies, until))
            cpu_relax();
        grow_pause.walker_waited = rt_mutex_has_waiters(&nt_tbl.lock.lock);
    }
    return key << 28;
}

namespace {
int listing(unsigned int flags, loff_t start, u32 *keys, int max);
}

// A walk that starts while the hash grows walks the table it finds once it
// holds the lock: each entry once, none missed (the old table's chains
// lead into the new one's). Both walks: the callback walk and the listing
// files' iterator.
KTEST(neigh, walk_meeting_a_growth_sees_each_entry_once)
{
    if (num_online_cpus() < 2)
        return;
    static constexpr u32 OLD = 8;   // fills the first table: the next one grows it
    enum class walk_kind { callback, listing };
    static const struct {
        const char *what;
        walk_kind kind;
    } walks[] = { { "callback walk", walk_kind::callback }, { "listing", walk_kind::listing } };
    for (const auto &wk : walks) {
        fixture f;
        KASSERT(f.ok());
        nt_tbl.hash = nt_hash_spread;
        memset(&grow_pause, 0, sizeof(grow_pause));
        for (u32 k = 0; k < OLD; k++)
            KASSERT(!IS_ERR(f.create(k, false)));
        KEXPECT_EQ(rcu_dereference_raw(nt_tbl.nht)->hash_shift, 3U);

        int writer = cpumask_first(cpu_online_mask);
        int walker = cpumask_next(writer, cpu_online_mask);
        u32 seen[OLD + 1] = {};
        u32 others = 0;
        bool created = false, walked = false;
        auto count = [&](u32 key) {
            if (key <= OLD)
                seen[key]++;
            else
                others++;
        };
        KASSERT(net_ktest::on_every_cpu([&](int cpu) {
            if (cpu == writer) {
                WRITE_ONCE(grow_pause.writer, current);
                created = !IS_ERR(f.create(OLD, false));
            } else if (cpu == walker) {
                if (!sleep_until([] { return READ_ONCE(grow_pause.locked); }, 60))
                    return;
                if (wk.kind == walk_kind::callback) {
                    neigh_for_each(&nt_tbl, [](struct neighbour *n, void *p) {
                        u32 key;
                        memcpy(&key, n->primary_key, 4);
                        (*(decltype(count) *)p)(key);
                    }, &count);
                } else {
                    u32 keys[2 * (OLD + 1)];
                    int n = listing(NEIGH_SEQ_NEIGH_ONLY, 0, keys, 2 * (OLD + 1));
                    for (int i = 0; i < n; i++)
                        count(keys[i]);
                }
                walked = true;
            }
        }));
        KEXPECT(created && walked && grow_pause.walker_waited,
                "%s: created %d, walked %d, the walker waited %d", wk.what, created, walked,
                grow_pause.walker_waited);
        KEXPECT_EQ(rcu_dereference_raw(nt_tbl.nht)->hash_shift, 4U, "%s", wk.what);
        // The entry made by the growing insertion is in: the walk came after it.
        for (u32 k = 0; k <= OLD; k++)
            KEXPECT_EQ(seen[k], 1U, "%s: entry %u", wk.what, k);
        KEXPECT_EQ(others, 0U, "%s", wk.what);
    }
}

// A collector in a loop on one CPU, one CPU creating the entries it
// dropped, lookups and updates on the others: an entry handed out is never
// one being collected, so while it is held it stays the table's entry for
// its key, with its update. The forced collector takes any entry only the
// table holds; the periodic one (the table's work, which lets go of the
// table between buckets) takes failed ones, so the updates fail them. A
// device flush takes every entry: one handed out is left sending nothing.
KTEST(neigh, collector_never_takes_an_entry_handed_out)
{
    // Four-CPU boots run it: a collector, a creator and readers.
    if (num_online_cpus() < 3)
        return;
    constexpr u32 KEYS = 8;
    enum class way { forced, periodic, flush };
    static const struct {
        const char *what;
        way how;
        u32 passes;
        u8 update;                      // the state the readers give
    } collectors[] = {
        { "forced", way::forced, 20000, NUD_STALE },
        { "periodic", way::periodic, 4000, NUD_FAILED },
        // A flush unlinks held entries too; those must not send any more.
        { "device flush", way::flush, 20000, NUD_STALE },
    };
    for (const auto &c : collectors) {
        fixture f;
        KASSERT(f.ok());
        if (c.how == way::periodic)
            nt_tbl.gc_thresh1 = 0;
        int collector = cpumask_first(cpu_online_mask);
        int creator = cpumask_next(collector, cpu_online_mask);
        atomic_t started = ATOMIC_INIT(0), done = ATOMIC_INIT(0), errors = ATOMIC_INIT(0);
        atomic_t handed = ATOMIC_INIT(0), lost = ATOMIC_INIT(0), collected = ATOMIC_INIT(0);
        atomic_t first_lost = ATOMIC_INIT(0), passes = ATOMIC_INIT(0);
        unsigned long destroys0 = stat_sum(&neigh_statistics::destroys);
        KASSERT(net_ktest::on_every_cpu([&](int cpu) {
            if (cpu == collector) {
                while (atomic_read(&started) < (int)num_online_cpus() - 1)
                    cpu_relax();
                // At least c.passes, and on until the readers were handed
                // entries and the collector took some: a loaded host may
                // keep the other CPUs from running through all the passes.
                // The cap only guards against a hang.
                auto seen_both = [&] {
                    long took = c.how != way::forced
                                    ? (long)(stat_sum(&neigh_statistics::destroys) - destroys0)
                                    : atomic_read(&collected);
                    return atomic_read(&handed) >= 64 && took > 0;
                };
                for (u32 i = 0; i < c.passes || (!seen_both() && i < c.passes * 100); i++) {
                    if (c.how == way::periodic) {
                        mod_delayed_work(system_power_efficient_wq, &nt_tbl.gc_work, 0);
                        flush_delayed_work(&nt_tbl.gc_work);
                    } else if (c.how == way::flush) {
                        neigh_changeaddr(&nt_tbl, f.dev);
                    } else if (neigh_forced_gc(&nt_tbl)) {
                        atomic_inc(&collected);
                    }
                    atomic_inc(&passes);
                }
                atomic_set(&done, 1);
                return;
            }
            atomic_inc(&started);
            if (cpu == creator) {
                while (!atomic_read(&done))
                    for (u32 k = 0; k < KEYS; k++)
                        if (IS_ERR(f.create(k, false)))
                            atomic_inc(&errors);
                return;
            }
            u8 ll[6] = { 2, 0, 0, 0, 0, (u8)cpu };
            while (!atomic_read(&done)) {
                for (u32 k = 0; k < KEYS; k++) {
                    struct neighbour *n = f.lookup(k);
                    if (!n)
                        continue;
                    atomic_inc(&handed);
                    if (c.how == way::flush) {
                        // Flushed while held: dead, and then sending nothing.
                        read_lock_bh(&n->lock);
                        bool sends = n->dead && n->output != neigh_blackhole;
                        read_unlock_bh(&n->lock);
                        if (sends && atomic_inc_return(&lost) == 1)
                            atomic_set(&first_lost, (int)k + 1);
                        neigh_release(n);
                        continue;
                    }
                    if (neigh_update(n, ll, c.update,
                                     NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN))
                        atomic_inc(&errors);
                    // Held, so still the table's entry for k.
                    struct neighbour *again = f.lookup(k);
                    if ((again != n || n->dead) && atomic_inc_return(&lost) == 1)
                        atomic_set(&first_lost, (int)k + 1);
                    if (again)
                        neigh_release(again);
                    neigh_release(n);
                }
            }
        }, &passes), "%s: the threads got stuck after %d passes", c.what, atomic_read(&passes));
        if (c.how != way::forced)
            atomic_set(&collected,
                       (int)(stat_sum(&neigh_statistics::destroys) - destroys0));
        KEXPECT_EQ(atomic_read(&errors), 0, "%s", c.what);
        KEXPECT(atomic_read(&handed) > 0 && atomic_read(&collected) > 0,
                "%s: handed %d, collected %d", c.what, atomic_read(&handed),
                atomic_read(&collected));
        KEXPECT_EQ(atomic_read(&lost), 0,
                   "%s: of %d entries handed out (first key %d), %d collected", c.what,
                   atomic_read(&handed), atomic_read(&first_lost) - 1, atomic_read(&collected));
        KEXPECT_EQ(stat_sum(&neigh_statistics::destroys), stat_sum(&neigh_statistics::allocs) -
                   (unsigned long)atomic_read(&nt_tbl.entries), "%s", c.what);
    }
}

namespace {

struct net_device *proxy_dev;

bool proxy_enqueue()
{
    struct sk_buff *skb = nt_packet(0);
    if (!skb)
        return false;
    skb->dev = proxy_dev;
    pneigh_enqueue(&nt_tbl, &nt_tbl.parms, skb);
    return true;
}

} // namespace

KTEST(neigh, proxy_entries)
{
    fixture f;
    KASSERT(f.ok());
    u32 key = 0x0a000001, other = 0x0a000002;
    rtnl_lock();
    struct pneigh_entry *any = pneigh_lookup(&nt_tbl, &init_net, &key, nullptr, 1);
    struct pneigh_entry *mine = pneigh_lookup(&nt_tbl, &init_net, &other, f.dev, 1);
    rtnl_unlock();
    KASSERT(any && mine);
    // An entry for any device answers for every device.
    KEXPECT(pneigh_lookup(&nt_tbl, &init_net, &key, f.dev, 0) == any);
    KEXPECT(pneigh_lookup(&nt_tbl, &init_net, &other, nullptr, 0) == nullptr);
    // Deleting it needs the null device again.
    KEXPECT_EQ(pneigh_delete(&nt_tbl, &init_net, &key, f.dev), -ENOENT);
    KEXPECT_EQ(pneigh_delete(&nt_tbl, &init_net, &key, nullptr), 0);
    KEXPECT(pneigh_lookup(&nt_tbl, &init_net, &key, f.dev, 0) == nullptr);

    // Over the queue limit a packet is dropped and the timer left alone.
    NEIGH_VAR(&nt_tbl.parms, PROXY_QLEN) = 1;
    NEIGH_VAR(&nt_tbl.parms, PROXY_DELAY) = NT_LONG;
    for (u32 i = 0; i < 3; i++) {
        struct sk_buff *skb = nt_packet(i);
        KASSERT(skb);
        skb->dev = f.dev;
        pneigh_enqueue(&nt_tbl, &nt_tbl.parms, skb);
    }
    KEXPECT_EQ(skb_queue_len(&nt_tbl.proxy_queue), 2U);
    KEXPECT(timer_pending(&nt_tbl.proxy_timer));
    // Flushing the device drops its proxy entries and the queue.
    neigh_ifdown(&nt_tbl, f.dev);
    KEXPECT_EQ(skb_queue_len(&nt_tbl.proxy_queue), 0U);
    KEXPECT(pneigh_lookup(&nt_tbl, &init_net, &other, f.dev, 0) == nullptr);

    // An enqueue that comes in before another takes the queue's lock fills
    // the queue to its limit: the other's packet is dropped.
    proxy_dev = f.dev;
    KASSERT(proxy_enqueue());       // at the limit: one more still goes in
    WRITE_ONCE(pneigh_enqueue_unlocked_hook, [](struct neigh_table *) {
        WRITE_ONCE(pneigh_enqueue_unlocked_hook, nullptr);
        proxy_enqueue();
    });
    KASSERT(proxy_enqueue());
    WRITE_ONCE(pneigh_enqueue_unlocked_hook, nullptr);
    KEXPECT_EQ(skb_queue_len(&nt_tbl.proxy_queue), 2U, "one over the limit of 1 at most");
    neigh_ifdown(&nt_tbl, f.dev);
}

KTEST(neigh, statistics_file_lists_every_possible_cpu)
{
    fixture f;
    KASSERT(f.ok());
    struct neighbour *n = f.create(700);
    KASSERT(!IS_ERR(n));
    static char text[4096];
    int len = ktest_fs::read_under(init_pid_ns.proc_mnt, "net/stat/ntst_cache", text,
                                   sizeof(text));
    KASSERT(len > 0, "%d", len);
    int lines = 0;
    for (int i = 0; i < len; i++)
        lines += text[i] == '\n';
    KEXPECT_EQ(lines, (int)num_possible_cpus() + 1);
    KEXPECT(!strncmp(text, "entries  allocs destroys hash_grows  lookups hits", 48));
    const char *first = strchr(text, '\n') + 1;
    KEXPECT(!strncmp(first, "00000001  ", 10), "%.20s", first);
    neigh_release(n);
}

KTEST(neigh, unres_qlen_sysctl_and_default_propagation)
{
    fixture f;
    KASSERT(f.ok());
    // The files exist for IPv4 and IPv6 only; IPv4 has its own for the device,
    // and IPv6's state (with its directory) goes first.
    rtnl_lock();
    addrconf_ifdown(f.dev, 1);
    rtnl_unlock();
    nt_tbl.family = AF_INET6;
    struct neigh_parms *dp = neigh_parms_alloc(f.dev, &nt_tbl);
    struct neigh_parms *own = neigh_parms_alloc(f.dev, &nt_tbl);
    KASSERT(dp && own);
    KASSERT(neigh_sysctl_register(f.dev, dp, nullptr) == 0);
    struct ctl_table *vars = ((struct neigh_sysctl_table *)dp->sysctl_table)->neigh_vars;

    // "unres_qlen" in packets stores the byte limit.
    char buf[16] = "2";
    size_t len = 1;
    loff_t pos = 0;
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(vars[NEIGH_VAR_QUEUE_LEN].proc_handler(&vars[NEIGH_VAR_QUEUE_LEN], 1,
                                                           as_user_ptr((void *)buf), &len, &pos),
                   0);
    }
    KEXPECT_EQ(NEIGH_VAR(dp, QUEUE_LEN_BYTES), 3796);
    char path[64];
    snprintf(path, sizeof(path), "sys/net/ipv6/neigh/%s/unres_qlen_bytes", f.dev->name);
    char text[32];
    KEXPECT(ktest_fs::read_under(init_pid_ns.proc_mnt, path, text, sizeof(text)) > 0);
    KEXPECT(!strcmp(text, "3796\n"), "%s", text);

    // A written table default reaches blocks that never had their own value.
    struct ctl_table dflt = vars[NEIGH_VAR_BASE_REACHABLE_TIME];
    dflt.data = &nt_tbl.parms.data[NEIGH_VAR_BASE_REACHABLE_TIME];
    dflt.extra1 = nullptr;
    dflt.extra2 = &nt_tbl.parms;
    NEIGH_VAR_SET(own, BASE_REACHABLE_TIME, 7 * HZ);
    strcpy(buf, "42");
    len = 2;
    pos = 0;
    {
        ktest_fs::kernel_ds ds;
        KEXPECT_EQ(dflt.proc_handler(&dflt, 1, as_user_ptr((void *)buf), &len, &pos), 0);
    }
    KEXPECT_EQ(NEIGH_VAR(&nt_tbl.parms, BASE_REACHABLE_TIME), 42 * HZ);
    KEXPECT_EQ(NEIGH_VAR(own, BASE_REACHABLE_TIME), 7 * HZ, "its own value stays");
    KEXPECT(test_bit(NEIGH_VAR_QUEUE_LEN_BYTES, dp->data_state));
    KEXPECT(!test_bit(NEIGH_VAR_BASE_REACHABLE_TIME, dp->data_state));
    KEXPECT_EQ(NEIGH_VAR(dp, BASE_REACHABLE_TIME), 42 * HZ);

    neigh_sysctl_unregister(dp);
    neigh_parms_release(&nt_tbl, dp);
    neigh_parms_release(&nt_tbl, own);
    nt_tbl.family = NT_FAMILY;
}

namespace {

// Writes text into the table default's parameter index, as its file does.
int write_default(int index, const char *text)
{
    struct ctl_table t = {};
    t.procname = "ntst";
    t.data = &nt_tbl.parms.data[index];
    t.maxlen = sizeof(int);
    t.mode = 0644;
    t.proc_handler = neigh_proc_dointvec;
    t.extra2 = &nt_tbl.parms;
    char buf[16];
    strlcpy(buf, text, sizeof(buf));
    size_t len = strlen(buf);
    loff_t pos = 0;
    ktest_fs::kernel_ds ds;
    return neigh_proc_dointvec(&t, 1, as_user_ptr((void *)buf), &len, &pos);
}

// A device whose set-up makes the block its own (no broadcast probes), while
// a default is written that the block, not yet linked, has not seen.
int setup_while_default_written(struct net_device *dev, struct neigh_parms *p)
{
    int r = hippi_neigh_setup_dev(dev, p);
    write_default(NEIGH_VAR_PROXY_QLEN, "9");
    return r;
}

} // namespace

// A new device block keeps what its device's set-up chose through later
// default writes, and has the defaults written while it was being made.
KTEST(neigh, new_device_block_keeps_its_setup_and_gets_the_defaults)
{
    fixture f;
    KASSERT(f.ok());
    static struct net_device_ops ops;
    const struct net_device_ops *saved = f.dev->netdev_ops;
    ops = *saved;
    ops.ndo_neigh_setup = setup_while_default_written;
    f.dev->netdev_ops = &ops;
    struct neigh_parms *p = neigh_parms_alloc(f.dev, &nt_tbl);
    f.dev->netdev_ops = saved;
    KASSERT(p);
    KEXPECT_EQ(NEIGH_VAR(&nt_tbl.parms, PROXY_QLEN), 9);
    KEXPECT_EQ(NEIGH_VAR(p, PROXY_QLEN), 9, "the default written before the block was linked");
    KEXPECT(!test_bit(NEIGH_VAR_PROXY_QLEN, p->data_state));

    KEXPECT_EQ(write_default(NEIGH_VAR_MCAST_PROBES, "5"), 0);
    KEXPECT_EQ(write_default(NEIGH_VAR_UCAST_PROBES, "6"), 0);
    KEXPECT_EQ(write_default(NEIGH_VAR_GC_STALETIME, "77"), 0);
    KEXPECT_EQ(NEIGH_VAR(&nt_tbl.parms, MCAST_PROBES), 5);
    KEXPECT_EQ(NEIGH_VAR(p, MCAST_PROBES), 0, "the device's own choice stays");
    KEXPECT_EQ(NEIGH_VAR(p, UCAST_PROBES), 0, "the device's own choice stays");
    KEXPECT_EQ(NEIGH_VAR(p, GC_STALETIME), 77, "a default it never chose reaches it");
    neigh_parms_release(&nt_tbl, p);
}

// ---- Netlink -----------------------------------------------------------------

namespace {

net_ktest::message nd_msg(int ifindex, u16 state, u8 flags, int family = NT_FAMILY)
{
    struct ndmsg ndm = {};
    ndm.ndm_family = (u8)family;
    ndm.ndm_ifindex = ifindex;
    ndm.ndm_state = state;
    ndm.ndm_flags = flags;
    return net_ktest::message(&ndm, sizeof(ndm));
}

} // namespace

KTEST(neigh, netlink_requests_refused)
{
    fixture f;
    KASSERT(f.ok());
    net_ktest::client c;
    KASSERT(c.ok(), "%d", c.err);
    u32 key = 0x01020304;
    int idx = f.dev->ifindex;
    u8 short_ll[3] = { 1, 2, 3 };
    u16 dst2 = 7;
    auto refused = [&](const char *what, const net_ktest::message &m, int type, int flags,
                       int err) {
        KEXPECT_EQ(c.request(type, flags, m.data(), m.len()), err, "%s", what);
    };
    refused("no destination", nd_msg(idx, NUD_PERMANENT, 0), RTM_NEWNEIGH, NLM_F_CREATE, -EINVAL);
    refused("short address",
            nd_msg(idx, NUD_PERMANENT, 0).put_u32(NDA_DST, key).put(NDA_LLADDR, short_ll, 3),
            RTM_NEWNEIGH, NLM_F_CREATE, -EINVAL);
    refused("short destination", nd_msg(idx, NUD_PERMANENT, 0).put(NDA_DST, &dst2, 2),
            RTM_NEWNEIGH, NLM_F_CREATE, -EINVAL);
    refused("unknown device", nd_msg(0x7fff0000, NUD_PERMANENT, 0).put_u32(NDA_DST, key),
            RTM_NEWNEIGH, NLM_F_CREATE, -ENODEV);
    refused("unknown family", nd_msg(idx, NUD_PERMANENT, 0, 41).put_u32(NDA_DST, key),
            RTM_NEWNEIGH, NLM_F_CREATE, -EAFNOSUPPORT);
    refused("no device", nd_msg(0, NUD_PERMANENT, 0).put_u32(NDA_DST, key), RTM_NEWNEIGH,
            NLM_F_CREATE, -EINVAL);
    refused("no create flag",
            nd_msg(idx, NUD_PERMANENT, 0).put_u32(NDA_DST, key).put(NDA_LLADDR, ll_a, 6),
            RTM_NEWNEIGH, 0, -ENOENT);
    refused("delete of nothing", nd_msg(idx, 0, 0).put_u32(NDA_DST, key), RTM_DELNEIGH, 0,
            -ENOENT);
    refused("delete without destination", nd_msg(idx, 0, 0), RTM_DELNEIGH, 0, -EINVAL);
    struct ndmsg tiny = {};
    KEXPECT_EQ(c.request(RTM_DELNEIGH, 0, &tiny, 4), -EINVAL, "short body");
    KEXPECT_EQ(atomic_read(&nt_tbl.entries), 0, "nothing was created");
}

KTEST(neigh, netlink_add_replace_use_and_delete)
{
    fixture f;
    KASSERT(f.ok());
    net_ktest::client c;
    KASSERT(c.ok(), "%d", c.err);
    u32 key = 0x01020305;
    int idx = f.dev->ifindex;
    auto add = [&](const u8 *ll, int flags) {
        auto m = nd_msg(idx, NUD_REACHABLE, 0).put_u32(NDA_DST, key).put(NDA_LLADDR, ll, 6);
        return c.request(RTM_NEWNEIGH, flags, m.data(), m.len());
    };
    KEXPECT_EQ(add(ll_a, NLM_F_CREATE), 0);
    struct neighbour *n = f.lookup(key);
    KASSERT(n);
    KEXPECT_EQ(n->nud_state, NUD_REACHABLE);
    KEXPECT_EQ(add(ll_b, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
    KEXPECT_EQ(add(ll_b, 0), 0, "no override without replace");
    KEXPECT(!memcmp(n->ha, ll_a, 6));
    KEXPECT_EQ(add(ll_b, NLM_F_REPLACE), 0);
    KEXPECT(!memcmp(n->ha, ll_b, 6));

    // The use flag on an unresolved entry starts resolution without a packet.
    u32 key2 = 0x01020306;
    auto use = nd_msg(idx, 0, NTF_USE).put_u32(NDA_DST, key2);
    KEXPECT_EQ(c.request(RTM_NEWNEIGH, NLM_F_CREATE, use.data(), use.len()), 0);
    struct neighbour *m = f.lookup(key2);
    KASSERT(m);
    KEXPECT_EQ(m->nud_state, NUD_INCOMPLETE);
    KEXPECT_EQ(atomic_read(&nt.solicits), 1);

    // Deleting a permanent entry: failed, then collected.
    auto perm = nd_msg(idx, NUD_PERMANENT, 0).put_u32(NDA_DST, key).put(NDA_LLADDR, ll_a, 6);
    KEXPECT_EQ(c.request(RTM_NEWNEIGH, NLM_F_REPLACE, perm.data(), perm.len()), 0);
    KEXPECT_EQ(n->nud_state, NUD_PERMANENT);
    auto del = nd_msg(idx, 0, 0).put_u32(NDA_DST, key);
    KEXPECT_EQ(c.request(RTM_DELNEIGH, 0, del.data(), del.len()), 0);
    KEXPECT_EQ(n->nud_state, NUD_FAILED);
    neigh_release(n);
    neigh_release(m);
    nt_tbl.gc_thresh1 = 0;
    mod_delayed_work(system_power_efficient_wq, &nt_tbl.gc_work, 0);
    flush_delayed_work(&nt_tbl.gc_work);
    KEXPECT(f.lookup(key) == nullptr);

    // Proxy entries through netlink.
    u32 pkey = 0x0a0b0c0d;
    auto padd = nd_msg(0, 0, NTF_PROXY).put_u32(NDA_DST, pkey);
    KEXPECT_EQ(c.request(RTM_NEWNEIGH, NLM_F_CREATE, padd.data(), padd.len()), 0);
    KEXPECT(pneigh_lookup(&nt_tbl, &init_net, &pkey, f.dev, 0) != nullptr);
    KEXPECT_EQ(c.request(RTM_DELNEIGH, 0, padd.data(), padd.len()), 0);
    KEXPECT_EQ(c.request(RTM_DELNEIGH, 0, padd.data(), padd.len()), -ENOENT);
}

KTEST(neigh, netlink_dump_resumes_across_buffers)
{
    fixture f;
    KASSERT(f.ok());
    constexpr u32 COUNT = 400;      // far more than one buffer holds
    for (u32 i = 0; i < COUNT; i++) {
        struct neighbour *n = f.create(0x10000 + i, false);
        KASSERT(!IS_ERR(n));
    }
    net_ktest::client c;
    KASSERT(c.ok(), "%d", c.err);
    static u8 seen[COUNT];
    memset(seen, 0, sizeof(seen));
    int dup = 0, foreign = 0;
    struct ndmsg req = {};
    req.ndm_family = NT_FAMILY;
    int n = c.dump(RTM_GETNEIGH, &req, sizeof(req), [&](struct nlmsghdr *nlh) {
        auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
        struct nlattr *dst = net_ktest::find_attr(nlh, sizeof(*ndm), NDA_DST);
        if (nlh->nlmsg_type != RTM_NEWNEIGH || ndm->ndm_family != NT_FAMILY || !dst) {
            foreign++;
            return;
        }
        u32 key = nla_get_u32(dst) - 0x10000;
        if (key >= COUNT)
            foreign++;
        else if (seen[key]++)
            dup++;
    });
    KEXPECT_EQ(n, (int)COUNT);
    KEXPECT_EQ(dup, 0);
    KEXPECT_EQ(foreign, 0);
    KEXPECT(c.passes >= 1, "the dump took %d passes", c.passes);
    int missing = 0;
    for (u32 i = 0; i < COUNT; i++)
        missing += !seen[i];
    KEXPECT_EQ(missing, 0);
}

KTEST(neigh, netlink_table_parameters)
{
    fixture f;
    KASSERT(f.ok());
    net_ktest::client c;
    KASSERT(c.ok(), "%d", c.err);
    struct ndtmsg ndt = {};
    ndt.ndtm_family = NT_FAMILY;
    auto set = net_ktest::message(&ndt, sizeof(ndt))
                   .put_str(NDTA_NAME, "ntst_cache")
                   .put_u32(NDTA_THRESH1, 77)
                   .begin_nest(NDTA_PARMS)
                   .put_u32(NDTPA_QUEUE_LEN, 3)
                   .end_nest();
    KEXPECT_EQ(c.request(RTM_SETNEIGHTBL, 0, set.data(), set.len()), 0);
    KEXPECT_EQ(nt_tbl.gc_thresh1, 77);
    KEXPECT_EQ(NEIGH_VAR(&nt_tbl.parms, QUEUE_LEN_BYTES), 5694);
    KEXPECT(test_bit(NEIGH_VAR_QUEUE_LEN_BYTES, nt_tbl.parms.data_state));

    auto noname = net_ktest::message(&ndt, sizeof(ndt)).put_u32(NDTA_THRESH1, 5);
    KEXPECT_EQ(c.request(RTM_SETNEIGHTBL, 0, noname.data(), noname.len()), -EINVAL);
    auto wrong = net_ktest::message(&ndt, sizeof(ndt)).put_str(NDTA_NAME, "none");
    KEXPECT_EQ(c.request(RTM_SETNEIGHTBL, 0, wrong.data(), wrong.len()), -ENOENT);
    u16 half = 1;
    auto short_attr = net_ktest::message(&ndt, sizeof(ndt))
                          .put_str(NDTA_NAME, "ntst_cache")
                          .begin_nest(NDTA_PARMS)
                          .put(NDTPA_QUEUE_LENBYTES, &half, 2)
                          .end_nest();
    KEXPECT_EQ(c.request(RTM_SETNEIGHTBL, 0, short_attr.data(), short_attr.len()), -ERANGE);
    KEXPECT_EQ(NEIGH_VAR(&nt_tbl.parms, QUEUE_LEN_BYTES), 5694, "unchanged");

    // The dump carries the table's name, thresholds and parameters.
    int tables = 0;
    u32 thresh1 = 0, qlen = 0;
    int n = c.dump(RTM_GETNEIGHTBL, &ndt, sizeof(ndt), [&](struct nlmsghdr *nlh) {
        struct nlattr *name = net_ktest::find_attr(nlh, sizeof(ndt), NDTA_NAME);
        if (!name || nla_strcmp(name, "ntst_cache"))
            return;
        struct nlattr *t1 = net_ktest::find_attr(nlh, sizeof(ndt), NDTA_THRESH1);
        if (!t1)
            return;
        tables++;
        thresh1 = nla_get_u32(t1);
        struct nlattr *parms = net_ktest::find_attr(nlh, sizeof(ndt), NDTA_PARMS);
        struct nlattr *q = parms ? nla_find_nested(parms, NDTPA_QUEUE_LEN) : nullptr;
        if (q)
            qlen = nla_get_u32(q);
    });
    KEXPECT(n >= 1);
    KEXPECT_EQ(tables, 1);
    KEXPECT_EQ(thresh1, 77U);
    KEXPECT_EQ(qlen, 3U);
}

namespace {

// The records a family's listing file would show: keys of entries, then
// (with the high bit) of proxy entries.
int listing(unsigned int flags, loff_t start, u32 *keys, int max)
{
    struct seq_file sf = {};
    struct neigh_seq_state st = {};
    st.p.net = &init_net;
    sf.private_ = &st;
    loff_t pos = start;
    int n = 0;
    void *v = neigh_seq_start(&sf, &pos, &nt_tbl, flags);
    while (v && n < max) {
        if (v != SEQ_START_TOKEN) {
            u32 key;
            if (st.flags & NEIGH_SEQ_IS_PNEIGH)
                key = 0x80000000 | *(u32 *)((struct pneigh_entry *)v)->key;
            else
                memcpy(&key, ((struct neighbour *)v)->primary_key, 4);
            keys[n++] = key;
        }
        v = neigh_seq_next(&sf, v, &pos);
    }
    neigh_seq_stop(&sf, v);
    return n;
}

bool has(const u32 *keys, int n, u32 key)
{
    for (int i = 0; i < n; i++)
        if (keys[i] == key)
            return true;
    return false;
}

} // namespace

KTEST(neigh, listing_iterator)
{
    fixture f;
    KASSERT(f.ok());
    struct neighbour *a = f.create(1), *b = f.create(2), *c = f.create(3);
    KASSERT(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
    KASSERT(neigh_update(c, ll_a, NUD_NOARP, NEIGH_UPDATE_F_ADMIN) == 0);
    u32 pkey = 9;
    rtnl_lock();
    KASSERT(pneigh_lookup(&nt_tbl, &init_net, &pkey, f.dev, 1));
    rtnl_unlock();

    u32 keys[8];
    int n = listing(0, 0, keys, 8);
    KEXPECT_EQ(n, 4);
    KEXPECT(has(keys, n, 1) && has(keys, n, 2) && has(keys, n, 3));
    KEXPECT_EQ(keys[3], 0x80000009U, "proxy entries come last");
    n = listing(NEIGH_SEQ_NEIGH_ONLY, 0, keys, 8);
    KEXPECT_EQ(n, 3);
    n = listing(NEIGH_SEQ_NEIGH_ONLY | NEIGH_SEQ_SKIP_NOARP, 0, keys, 8);
    KEXPECT_EQ(n, 2);
    KEXPECT(!has(keys, n, 3));
    // Starting at a position resumes at that record.
    u32 all[8];
    int total = listing(0, 0, all, 8);
    for (int startpos = 1; startpos <= total; startpos++) {
        n = listing(0, startpos, keys, 8);
        KEXPECT_EQ(n, total - startpos + 1, "from %d", startpos);
        KEXPECT_EQ(keys[0], all[startpos - 1], "from %d", startpos);
    }
    neigh_release(a);
    neigh_release(b);
    neigh_release(c);
}

// A listing that reads proxy entries while other CPUs add and delete them
// (deletion frees at once): the entries that stay are each listed exactly
// once and nothing else ever shows, however long a record takes to show.
KTEST(neigh, listing_proxy_entries_while_they_change)
{
    if (num_online_cpus() < 2)
        return;
    fixture f;
    KASSERT(f.ok());
    constexpr u32 KEPT = 4, CHURN = 16, LISTINGS = 3000;
    constexpr u32 KEPT_BASE = 0x200, CHURN_BASE = 0x100;
    rtnl_lock();
    for (u32 i = 0; i < KEPT; i++) {
        u32 key = KEPT_BASE + i;
        KASSERT(pneigh_lookup(&nt_tbl, &init_net, &key, nullptr, 1));
    }
    rtnl_unlock();
    int lister = cpumask_first(cpu_online_mask);
    atomic_t done = ATOMIC_INIT(0), listed = ATOMIC_INIT(0), bad = ATOMIC_INIT(0);
    atomic_t first_bad = ATOMIC_INIT(0);
    KASSERT(net_ktest::on_every_cpu([&](int cpu) {
        if (cpu != lister) {
            while (!atomic_read(&done)) {
                for (u32 i = 0; i < CHURN; i++) {
                    u32 key = CHURN_BASE + i;
                    rtnl_lock();
                    pneigh_lookup(&nt_tbl, &init_net, &key, nullptr, 1);
                    rtnl_unlock();
                }
                for (u32 i = 0; i < CHURN; i++) {
                    u32 key = CHURN_BASE + i;
                    pneigh_delete(&nt_tbl, &init_net, &key, nullptr);
                }
            }
            return;
        }
        for (u32 pass = 0; pass < LISTINGS; pass++) {
            struct seq_file sf = {};
            struct neigh_seq_state st = {};
            st.p.net = &init_net;
            sf.private_ = &st;
            loff_t pos = 0;
            u32 seen[KEPT] = {};
            bool alien = false;
            void *v = neigh_seq_start(&sf, &pos, &nt_tbl, 0);
            while (v) {
                if (v != SEQ_START_TOKEN && (st.flags & NEIGH_SEQ_IS_PNEIGH)) {
                    u32 key;
                    memcpy(&key, ((struct pneigh_entry *)v)->key, 4);
                    if (key - KEPT_BASE < KEPT)
                        seen[key - KEPT_BASE]++;
                    else if (key - CHURN_BASE >= CHURN)
                        alien = true;
                    // A record that takes a while to show.
                    udelay(2);
                }
                v = neigh_seq_next(&sf, v, &pos);
            }
            neigh_seq_stop(&sf, v);
            bool once = true;
            for (u32 n : seen)
                once &= n == 1;
            if ((alien || !once) && atomic_inc_return(&bad) == 1)
                atomic_set(&first_bad, (int)pass + 1);
            atomic_inc(&listed);
        }
        atomic_set(&done, 1);
    }, &listed), "the threads got stuck after %d listings", atomic_read(&listed));
    KEXPECT_EQ(atomic_read(&bad), 0, "of %u listings (first %d)", LISTINGS,
               atomic_read(&first_bad) - 1);
}

KTEST(neigh, netlink_table_dump_resumes_inside_device_blocks)
{
    fixture f;
    KASSERT(f.ok());
    constexpr int BLOCKS = 60;      // several of the kernel's dump buffers
    struct neigh_parms *blocks[BLOCKS];
    for (int i = 0; i < BLOCKS; i++) {
        blocks[i] = neigh_parms_alloc(f.dev, &nt_tbl);
        KASSERT(blocks[i]);
    }
    net_ktest::client c;
    KASSERT(c.ok(), "%d", c.err);
    struct ndtmsg ndt = {};
    ndt.ndtm_family = NT_FAMILY;
    int tables = 0, device_blocks = 0;
    int n = c.dump(RTM_GETNEIGHTBL, &ndt, sizeof(ndt), [&](struct nlmsghdr *nlh) {
        auto *m = (struct ndtmsg *)nlmsg_data(nlh);
        if (m->ndtm_family != NT_FAMILY)
            return;
        if (net_ktest::find_attr(nlh, sizeof(ndt), NDTA_THRESH1))
            tables++;
        else
            device_blocks++;
    });
    KEXPECT_EQ(n, BLOCKS + 1);
    KEXPECT(c.passes >= 2, "%d passes", c.passes);
    KEXPECT_EQ(tables, 1, "the table is sent once");
    KEXPECT_EQ(device_blocks, BLOCKS);
    for (int i = 0; i < BLOCKS; i++)
        neigh_parms_release(&nt_tbl, blocks[i]);
}

KTEST(neigh, hippi_blocks_never_broadcast_and_only_ipv6_probes_unicast)
{
    static struct neigh_table tbl;
    struct {
        int family;
        int ucast;
    } cases[] = { { AF_INET, 0 }, { AF_INET6, 3 }, { AF_PACKET, 0 } };
    for (auto &c : cases) {
        memset(&tbl, 0, sizeof(tbl));
        tbl.family = c.family;
        struct neigh_parms p = {};
        p.tbl = &tbl;
        p.data[NEIGH_VAR_MCAST_PROBES] = 3;
        p.data[NEIGH_VAR_UCAST_PROBES] = 3;
        p.data[NEIGH_VAR_APP_PROBES] = 3;
        KEXPECT_EQ(hippi_neigh_setup_dev(nullptr, &p), 0);
        KEXPECT_EQ(NEIGH_VAR(&p, MCAST_PROBES), 0, "family %d", c.family);
        KEXPECT(test_bit(NEIGH_VAR_MCAST_PROBES, p.data_state));
        KEXPECT_EQ(NEIGH_VAR(&p, UCAST_PROBES), c.ucast, "family %d", c.family);
        KEXPECT_EQ(test_bit(NEIGH_VAR_UCAST_PROBES, p.data_state), c.ucast == 0);
        KEXPECT_EQ(NEIGH_VAR(&p, APP_PROBES), 3);
    }
}
