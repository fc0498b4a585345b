// The inet peer store: one record per address, the AVL shape through
// insertions and reclaims, which records the reclaimer may take, the token
// bucket, dropped trees, and lookups, creations and reclaims from every CPU
// at once.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/inetpeer.h>
#include <tovra/secure_seq.h>
#include <tovra/slab.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/cpumask.h>
#include <tovra/jiffies.h>
#include <tovra/byteorder.h>
#include <tovra/rcupdate.h>

namespace {

struct base_fixture {
    struct inet_peer_base *base;
    int saved_threshold;

    base_fixture() : saved_threshold(inet_peer_threshold)
    {
        inet_initpeers();
        base = (struct inet_peer_base *)kzalloc(sizeof(*base), GFP_KERNEL);
        if (base)
            inet_peer_base_init(base);
    }
    ~base_fixture()
    {
        inet_peer_threshold = saved_threshold;
        if (base) {
            inetpeer_invalidate_tree(base);
            kfree(base);
        }
    }
};

__be32 addr_of(u32 n)
{
    return htonl(0x0a000000 | n);
}

struct tree_check {
    int nodes = 0;
    const char *fault = nullptr;
    const struct inet_peer *at = nullptr;
};

// Height of the subtree, checking order, balance and recorded heights.
// Keys lie strictly between lo and hi (0 and ~0 for none).
int check_subtree(const struct inet_peer *n, u32 lo, u32 hi, int depth, tree_check &c)
{
    if (n->avl_height == 0)     // the empty node
        return 0;
    if (c.fault)
        return 0;
    if (depth > 40) {
        c.fault = "deeper than 40";
        c.at = n;
        return 0;
    }
    u32 key = (u32)n->daddr.addr.a4;
    if ((lo && key <= lo) || (hi != ~0U && key >= hi)) {
        c.fault = "out of order";
        c.at = n;
        return 0;
    }
    int lh = check_subtree(n->avl_left, lo, key, depth + 1, c);
    int rh = check_subtree(n->avl_right, key, hi, depth + 1, c);
    if (c.fault)
        return 0;
    if (lh > rh + 1 || rh > lh + 1) {
        c.fault = "unbalanced";
        c.at = n;
    } else if ((int)n->avl_height != (lh > rh ? lh : rh) + 1) {
        c.fault = "wrong height";
        c.at = n;
    }
    c.nodes++;
    return (int)n->avl_height;
}

// The tree checked under its lock; the node count, or -1 with a report.
int check_tree(struct ktest *__kt, struct inet_peer_base *base, int *height = nullptr)
{
    tree_check c;
    write_seqlock_bh(&base->lock);
    int h = check_subtree(base->root, 0, ~0U, 0, c);
    int total = base->total;
    write_sequnlock_bh(&base->lock);
    KEXPECT(!c.fault, "%s at key %08x", c.fault ? c.fault : "",
            c.at ? ntohl(c.at->daddr.addr.a4) : 0);
    KEXPECT_EQ(c.nodes, total);
    if (height)
        *height = h;
    return c.fault ? -1 : c.nodes;
}

void make_idle(struct inet_peer *p, unsigned long seconds)
{
    p->dtime = (u32)(jiffies - seconds * HZ);
}

} // namespace

KTEST(inetpeer, one_record_per_address)
{
    base_fixture f;
    KASSERT(f.base);
    struct inet_peer *a = inet_getpeer_v4(f.base, addr_of(1), 1);
    KASSERT(a);
    KEXPECT_EQ(atomic_read(&a->refcnt), 1);
    KEXPECT_EQ(a->daddr.family, AF_INET);
    KEXPECT_EQ(a->daddr.addr.a4, addr_of(1));
    KEXPECT_EQ((u32)atomic_read(&a->ip_id_count), secure_ip_id(addr_of(1)));
    KEXPECT_EQ(atomic_read(&a->rid), 0);
    KEXPECT(inet_metrics_new(a));
    KEXPECT_EQ(a->rate_tokens, 0u);

    KEXPECT_EQ(inet_getpeer_v4(f.base, addr_of(1), 1), a);
    KEXPECT_EQ(inet_getpeer_v4(f.base, addr_of(1), 0), a);
    KEXPECT_EQ(atomic_read(&a->refcnt), 3);
    KEXPECT_EQ(f.base->total, 1);

    // Absent without create: none, and nothing made.
    KEXPECT_EQ(inet_getpeer_v4(f.base, addr_of(2), 0), (struct inet_peer *)nullptr);
    KEXPECT_EQ(f.base->total, 1);
    struct inet_peer *b = inet_getpeer_v4(f.base, addr_of(2), 1);
    KASSERT(b);
    KEXPECT_NE(b, a);
    KEXPECT_EQ(f.base->total, 2);

    for (int i = 0; i < 3; i++)
        inet_putpeer(a);
    inet_putpeer(b);
    KEXPECT_EQ(atomic_read(&a->refcnt), 0);
    // Put records stay in the tree.
    struct inet_peer *again = inet_getpeer_v4(f.base, addr_of(1), 0);
    KEXPECT_EQ(again, a);
    if (again)
        inet_putpeer(again);
    check_tree(__kt, f.base);
}

// Ascending keys unbalance a plain search tree; the reclaims of the second
// half take records from inside the tree and must keep it balanced too.
KTEST(inetpeer, tree_stays_balanced_through_inserts_and_reclaims)
{
    base_fixture f;
    KASSERT(f.base);
    constexpr int N = 1024;
    for (u32 i = 1; i <= N; i++) {
        struct inet_peer *p = inet_getpeer_v4(f.base, addr_of(i), 1);
        KASSERT(p, "i=%u", i);
        inet_putpeer(p);
    }
    // Then a scattered order (a multiplicative walk over 4096 keys).
    for (u32 i = 0, k = 1; i < N; i++, k = (k * 2654435761u) & 0xffff) {
        struct inet_peer *p = inet_getpeer_v4(f.base, addr_of(0x100000 + k), 1);
        KASSERT(p, "k=%u", k);
        inet_putpeer(p);
    }
    int height = 0;
    int nodes = check_tree(__kt, f.base, &height);
    KASSERT(nodes > N);
    // An AVL tree of n nodes is at most 1.44 log2(n + 2) high.
    KEXPECT(height <= 16, "height=%d nodes=%d", height, nodes);
    for (u32 i = 1; i <= N; i++) {
        struct inet_peer *p = inet_getpeer_v4(f.base, addr_of(i), 0);
        KEXPECT(p && p->daddr.addr.a4 == addr_of(i), "i=%u", i);
        if (p)
            inet_putpeer(p);
    }

    // Everything idle and at the threshold: every insertion reclaims the
    // records on its path.
    inet_peer_threshold = 1;
    int before = f.base->total;
    for (u32 i = 0; i < 200; i++) {
        struct inet_peer *p = inet_getpeer_v4(f.base, addr_of(0x200000 + i * 977), 1);
        KASSERT(p, "i=%u", i);
        inet_putpeer(p);
        if (i % 50 == 0)
            KASSERT(check_tree(__kt, f.base) >= 0, "after %u reclaiming inserts", i);
    }
    nodes = check_tree(__kt, f.base, &height);
    KEXPECT(nodes < before, "nodes=%d before=%d", nodes, before);
}

// Which records an insertion passing them may take.
KTEST(inetpeer, reclaim_takes_only_idle_unreferenced_records)
{
    struct {
        const char *what;
        int refs;               // references still held on the old record
        unsigned long idle_s;   // seconds since its last put
        bool at_threshold;
        bool reclaimed;
    } cases[] = {
        { "idle past the longest time", 0, 601, false, true },
        { "held, idle past the longest time", 1, 601, false, false },
        { "idle 10 s with few records", 0, 10, false, false },
        { "just put, at the threshold", 0, 0, true, true },
        { "held, at the threshold", 1, 0, true, false },
    };
    for (auto &c : cases) {
        base_fixture f;
        KASSERT(f.base);
        struct inet_peer *old = inet_getpeer_v4(f.base, addr_of(10), 1);
        KASSERT(old);
        if (!c.refs)
            inet_putpeer(old);
        make_idle(old, c.idle_s);
        if (c.at_threshold)
            inet_peer_threshold = 1;
        // The new key's path starts at the old record, the root.
        struct inet_peer *n = inet_getpeer_v4(f.base, addr_of(20), 1);
        KASSERT(n, "%s", c.what);
        struct inet_peer *found = inet_getpeer_v4(f.base, addr_of(10), 0);
        KEXPECT_EQ(found == nullptr, c.reclaimed, "%s", c.what);
        KEXPECT_EQ(f.base->total, c.reclaimed ? 1 : 2, "%s", c.what);
        if (found)
            inet_putpeer(found);
        if (c.refs) {
            KEXPECT_EQ(old->daddr.addr.a4, addr_of(10), "%s", c.what);
            inet_putpeer(old);
        }
        inet_putpeer(n);
        check_tree(__kt, f.base);
    }
}

KTEST(inetpeer, token_bucket)
{
    base_fixture f;
    KASSERT(f.base);
    KEXPECT(inet_peer_xrlim_allow(nullptr, 250));
    struct inet_peer *p = inet_getpeer_v4(f.base, addr_of(1), 1);
    KASSERT(p);
    // A new peer's bucket holds 60 s of tokens: six messages of a 10 s
    // limit at once, then none until a token's worth of time passed.
    constexpr int T = 10 * HZ;
    for (int i = 0; i < 6; i++)
        KEXPECT(inet_peer_xrlim_allow(p, T), "message %d", i);
    KEXPECT(!inet_peer_xrlim_allow(p, T));
    p->rate_last -= T;
    KEXPECT(inet_peer_xrlim_allow(p, T));
    KEXPECT(!inet_peer_xrlim_allow(p, T));

    // A peer silent for nearly the whole jiffies range has a full bucket,
    // not what the tokens and the time add up to past 32 bits.
    p->rate_tokens = T;
    p->rate_last = jiffies - (~0UL - 1000);
    KEXPECT(inet_peer_xrlim_allow(p, T));
    KEXPECT(p->rate_tokens >= 5u * T, "tokens=%u", p->rate_tokens);

    // No limit when the limit is not positive.
    KEXPECT(inet_peer_xrlim_allow(p, 0));
    KEXPECT(inet_peer_xrlim_allow(p, -5));
    inet_putpeer(p);
}

KTEST(inetpeer, dropped_tree_keeps_held_records)
{
    base_fixture f;
    KASSERT(f.base);
    struct inet_peer *held = inet_getpeer_v4(f.base, addr_of(1), 1);
    KASSERT(held);
    for (u32 i = 2; i < 40; i++) {
        struct inet_peer *p = inet_getpeer_v4(f.base, addr_of(i), 1);
        KASSERT(p);
        inet_putpeer(p);
    }
    inetpeer_invalidate_tree(f.base);
    KEXPECT_EQ(f.base->total, 0);
    KEXPECT_EQ(inet_getpeer_v4(f.base, addr_of(1), 0), (struct inet_peer *)nullptr);
    struct inet_peer *fresh = inet_getpeer_v4(f.base, addr_of(1), 1);
    KASSERT(fresh);
    KEXPECT_NE(fresh, held);
    KEXPECT_EQ(f.base->total, 1);
    // The old record is the holder's until it puts it.
    synchronize_rcu();
    KEXPECT_EQ(held->daddr.addr.a4, addr_of(1));
    KEXPECT_EQ(atomic_read(&held->refcnt), 1);
    inet_putpeer(held);
    inet_putpeer(fresh);
}

namespace {

constexpr int MAX_WORKERS = 8;
constexpr int SHARED_KEYS = 48;
constexpr int ROUNDS = 4000;

struct churn {
    struct inet_peer_base *base;
    struct completion done[MAX_WORKERS];
    atomic_t wrong_key;         // a record returned for another address
    atomic_t dead_ref;          // a returned record with no reference
    atomic_t held_changed;      // a held record reclaimed or reused
    atomic_t misses;            // allocation failures (not faults)
};

struct churn_arg {
    churn *c;
    int id;
};

int churn_worker(void *data)
{
    auto *a = (churn_arg *)data;
    churn *c = a->c;
    u32 seed = 2463534242u + (u32)a->id * 7919u;
    struct inet_peer *held[4] = {};
    __be32 held_key[4] = {};
    for (int r = 0; r < ROUNDS; r++) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        // Shared keys for contention, private ones for growth and reclaim.
        u32 n = seed % 4 ? seed % SHARED_KEYS : 0x1000 + (u32)a->id * 0x10000 + seed % 4096;
        __be32 key = addr_of(n);
        int create = (seed >> 8) % 8 != 0;
        struct inet_peer *p = inet_getpeer_v4(c->base, key, create);
        if (!p) {
            if (create)
                atomic_inc(&c->misses);
            continue;
        }
        if (p->daddr.addr.a4 != key || p->daddr.family != AF_INET)
            atomic_inc(&c->wrong_key);
        if (atomic_read(&p->refcnt) <= 0)
            atomic_inc(&c->dead_ref);
        int slot = (int)((seed >> 16) % 4);
        if ((seed >> 20) % 2) {
            // Keep it a while in place of the one held in this slot.
            if (held[slot]) {
                if (held[slot]->daddr.addr.a4 != held_key[slot] ||
                    atomic_read(&held[slot]->refcnt) <= 0)
                    atomic_inc(&c->held_changed);
                inet_putpeer(held[slot]);
            }
            held[slot] = p;
            held_key[slot] = key;
        } else {
            inet_putpeer(p);
        }
        if (r % 64 == 0)
            cond_resched();
    }
    for (int i = 0; i < 4; i++)
        if (held[i]) {
            if (held[i]->daddr.addr.a4 != held_key[i] || atomic_read(&held[i]->refcnt) <= 0)
                atomic_inc(&c->held_changed);
            inet_putpeer(held[i]);
        }
    complete(&c->done[a->id]);
    return 0;
}

} // namespace

// Records reclaimed from under lock-free readers, inserted and rotated
// while others descend: every lookup still returns its own address, a held
// record is never taken, and the tree ends balanced with every count back
// at zero.
KTEST(inetpeer, lookups_creations_and_reclaims_from_every_cpu)
{
    base_fixture f;
    KASSERT(f.base);
    // A small threshold: most insertions reclaim what their path passes.
    inet_peer_threshold = 64;
    auto *c = (churn *)kzalloc(sizeof(churn), GFP_KERNEL);
    KASSERT(c);
    c->base = f.base;
    churn_arg args[MAX_WORKERS];
    struct task_struct *tasks[MAX_WORKERS];
    int n = locking_ktest::make_bound_per_cpu(tasks, MAX_WORKERS, 2, [&](int i, int) {
        args[i] = { c, i };
        init_completion(&c->done[i]);
        return kthread_create(churn_worker, &args[i], "peer/%d", i);
    });
    KASSERT(n >= 0);
    locking_ktest::wake_all(tasks, n);
    for (int i = 0; i < n; i++)
        wait_for_completion(&c->done[i]);
    KEXPECT_EQ(atomic_read(&c->wrong_key), 0);
    KEXPECT_EQ(atomic_read(&c->dead_ref), 0);
    KEXPECT_EQ(atomic_read(&c->held_changed), 0);

    int nodes = check_tree(__kt, f.base);
    KEXPECT(nodes > 0, "nodes=%d", nodes);
    // Every reference went back.
    int referenced = 0;
    for (u32 k = 0; k < SHARED_KEYS; k++) {
        struct inet_peer *p = inet_getpeer_v4(f.base, addr_of(k), 0);
        if (p) {
            if (atomic_read(&p->refcnt) != 1)
                referenced++;
            inet_putpeer(p);
        }
    }
    KEXPECT_EQ(referenced, 0);
    kfree(c);
}
