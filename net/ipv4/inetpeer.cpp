// The inet peer store: long-lived records per remote address in an AVL
// tree per base. Lookups run without locks under RCU and give up after
// PEER_MAXDEPTH steps (a writer may be rotating the tree under them); a
// reader that must create, or that raced with a writer, searches again
// under the base's sequence lock, which also guards every change of the
// tree. Idle unreferenced records on an insertion's path are reclaimed on
// the way; a whole tree that is dropped is freed by deferred work once its
// records' users are gone.
#include <tovra/inetpeer.h>
#include <tovra/slab.h>
#include <tovra/mm.h>
#include <tovra/rcupdate.h>
#include <tovra/spinlock.h>
#include <tovra/workqueue.h>
#include <tovra/sched.h>
#include <tovra/secure_seq.h>
#include <tovra/bug.h>
#include <tovra/export.h>
#include <tovra/kernel.h>

extern "C" {
int inet_peer_threshold = 65536 + 128;      // records; scaled down by memory at start-up
int inet_peer_minttl = 120 * HZ;            // idle time kept at worst (under pressure)
int inet_peer_maxttl = 10 * 60 * HZ;        // idle time kept at best (empty store)
}

namespace {

constexpr int PEER_MAXDEPTH = 40;           // enough for 2^27 records
constexpr unsigned long XRLIM_BURST_FACTOR = 6;
constexpr unsigned long GC_DELAY = 60 * HZ;

struct kmem_cache *peer_cachep;

// The shared empty node: every absent child points here; its height is 0.
struct inet_peer peer_fake_node = {
    .avl_left = &peer_fake_node,
    .avl_right = &peer_fake_node,
    .avl_height = 0,
};

inline struct inet_peer *peer_avl_empty() { return &peer_fake_node; }

// Records of dropped trees waiting for their users, under gc_lock.
LIST_HEAD(gc_list);
DEFINE_SPINLOCK(gc_lock);

} // namespace

extern "C" {

static void inetpeer_gc_worker(struct work_struct *work);

} // extern "C"

namespace {
DECLARE_DEFERRABLE_WORK(gc_work, inetpeer_gc_worker);

// Keys compare word by word as unsigned numbers in memory order.
int inetpeer_addr_cmp(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
    int n = a->family == AF_INET ? 1 : 4;
    for (int i = 0; i < n; i++) {
        if (a->addr.a6[i] == b->addr.a6[i])
            continue;
        return (u32)a->addr.a6[i] < (u32)b->addr.a6[i] ? -1 : 1;
    }
    return 0;
}

// The child slots from the root down to where a key is or would go.
struct peer_path {
    struct inet_peer __rcu **slot[PEER_MAXDEPTH];
    int depth = 0;

    void push(struct inet_peer __rcu **s)
    {
        // An AVL tree of any size this store allows is far shallower.
        BUG_ON(depth >= PEER_MAXDEPTH);
        slot[depth++] = s;
    }
};

// Under the base's lock.
inline struct inet_peer *deref_locked(struct inet_peer __rcu *p)
{
    return rcu_dereference_protected(p, true);
}

inline u32 node_height(const struct inet_peer *p)
{
    return p->avl_height;
}

// Under RCU: the record with a new reference, or null. A record being
// deleted (count -1) counts as absent.
struct inet_peer *lookup_rcu(const struct inetpeer_addr *daddr, struct inet_peer_base *base)
{
    struct inet_peer *u = rcu_dereference(base->root);
    int count = 0;
    while (u != peer_avl_empty()) {
        int cmp = inetpeer_addr_cmp(daddr, &u->daddr);
        if (cmp == 0) {
            if (!atomic_add_unless(&u->refcnt, 1, -1))
                u = nullptr;
            return u;
        }
        u = cmp < 0 ? rcu_dereference(u->avl_left) : rcu_dereference(u->avl_right);
        if (++count == PEER_MAXDEPTH)
            break;
    }
    return nullptr;
}

// Under the lock: the record, or the empty node; path ends at its slot.
struct inet_peer *lookup_locked(const struct inetpeer_addr *daddr, struct peer_path &path,
                                struct inet_peer_base *base)
{
    path.depth = 0;
    path.push(&base->root);
    struct inet_peer *u = deref_locked(base->root);
    while (u != peer_avl_empty()) {
        int cmp = inetpeer_addr_cmp(daddr, &u->daddr);
        if (cmp == 0)
            break;
        struct inet_peer __rcu **v = cmp < 0 ? &u->avl_left : &u->avl_right;
        path.push(v);
        u = deref_locked(*v);
    }
    return u;
}

// The rightmost record of start's left subtree, extending path to its slot.
struct inet_peer *lookup_rightempty(struct inet_peer *start, struct peer_path &path)
{
    struct inet_peer __rcu **v = &start->avl_left;
    path.push(v);
    struct inet_peer *u = deref_locked(*v);
    while (deref_locked(u->avl_right) != peer_avl_empty()) {
        v = &u->avl_right;
        path.push(v);
        u = deref_locked(*v);
    }
    return u;
}

} // namespace

extern "C" {

// Restores the AVL balance along slots [0, end) of path, bottom up.
static void peer_avl_rebalance(struct peer_path &path, int end)
{
    while (end > 0) {
        struct inet_peer __rcu **nodep = path.slot[--end];
        struct inet_peer *node = deref_locked(*nodep);
        struct inet_peer *l = deref_locked(node->avl_left);
        struct inet_peer *r = deref_locked(node->avl_right);
        u32 lh = node_height(l);
        u32 rh = node_height(r);
        if (lh > rh + 1) {
            struct inet_peer *ll = deref_locked(l->avl_left);
            struct inet_peer *lr = deref_locked(l->avl_right);
            u32 lrh = node_height(lr);
            if (lrh <= node_height(ll)) {       // single rotation to the right
                RCU_INIT_POINTER(node->avl_left, lr);
                RCU_INIT_POINTER(node->avl_right, r);
                node->avl_height = lrh + 1;
                RCU_INIT_POINTER(l->avl_left, ll);
                RCU_INIT_POINTER(l->avl_right, node);
                l->avl_height = node->avl_height + 1;
                RCU_INIT_POINTER(*nodep, l);
            } else {                            // lr is higher: double rotation
                struct inet_peer *lrl = deref_locked(lr->avl_left);
                struct inet_peer *lrr = deref_locked(lr->avl_right);
                RCU_INIT_POINTER(node->avl_left, lrr);
                RCU_INIT_POINTER(node->avl_right, r);
                node->avl_height = rh + 1;
                RCU_INIT_POINTER(l->avl_left, ll);
                RCU_INIT_POINTER(l->avl_right, lrl);
                l->avl_height = rh + 1;
                RCU_INIT_POINTER(lr->avl_left, l);
                RCU_INIT_POINTER(lr->avl_right, node);
                lr->avl_height = rh + 2;
                RCU_INIT_POINTER(*nodep, lr);
            }
        } else if (rh > lh + 1) {
            struct inet_peer *rr = deref_locked(r->avl_right);
            struct inet_peer *rl = deref_locked(r->avl_left);
            u32 rlh = node_height(rl);
            if (rlh <= node_height(rr)) {       // single rotation to the left
                RCU_INIT_POINTER(node->avl_right, rl);
                RCU_INIT_POINTER(node->avl_left, l);
                node->avl_height = rlh + 1;
                RCU_INIT_POINTER(r->avl_right, rr);
                RCU_INIT_POINTER(r->avl_left, node);
                r->avl_height = node->avl_height + 1;
                RCU_INIT_POINTER(*nodep, r);
            } else {
                struct inet_peer *rlr = deref_locked(rl->avl_right);
                struct inet_peer *rll = deref_locked(rl->avl_left);
                RCU_INIT_POINTER(node->avl_right, rll);
                RCU_INIT_POINTER(node->avl_left, l);
                node->avl_height = lh + 1;
                RCU_INIT_POINTER(r->avl_right, rr);
                RCU_INIT_POINTER(r->avl_left, rlr);
                r->avl_height = lh + 1;
                RCU_INIT_POINTER(rl->avl_right, r);
                RCU_INIT_POINTER(rl->avl_left, node);
                rl->avl_height = lh + 2;
                RCU_INIT_POINTER(*nodep, rl);
            }
        } else {
            node->avl_height = (lh > rh ? lh : rh) + 1;
        }
    }
}

static void inetpeer_free_rcu(struct callback_head *head)
{
    kmem_cache_free(peer_cachep, container_of(head, struct inet_peer, rcu));
}

} // extern "C"

namespace {

// Unlinks a record claimed for deletion (count -1). Under the lock.
void unlink_from_pool(struct inet_peer *p, struct inet_peer_base *base, struct peer_path &path)
{
    BUG_ON(lookup_locked(&p->daddr, path, base) != p);
    int delp = path.depth - 1;              // the slot that holds p
    if (deref_locked(p->avl_left) == peer_avl_empty()) {
        RCU_INIT_POINTER(*path.slot[delp], deref_locked(p->avl_right));
        path.depth--;
    } else {
        // p's place goes to the largest record below it on the left.
        struct inet_peer *t = lookup_rightempty(p, path);
        BUG_ON(deref_locked(*path.slot[path.depth - 1]) != t);
        RCU_INIT_POINTER(*path.slot[--path.depth], deref_locked(t->avl_left));
        RCU_INIT_POINTER(*path.slot[delp], t);
        RCU_INIT_POINTER(t->avl_left, deref_locked(p->avl_left));
        RCU_INIT_POINTER(t->avl_right, deref_locked(p->avl_right));
        t->avl_height = p->avl_height;
        BUG_ON(path.slot[delp + 1] != &p->avl_left);
        path.slot[delp + 1] = &t->avl_left;
    }
    peer_avl_rebalance(path, path.depth);
    base->total--;
    call_rcu(&p->rcu, inetpeer_free_rcu);
}

// Reclaims idle unreferenced records on path; returns how many. Under the
// lock. The more records the store holds, the shorter the idle time kept.
int inet_peer_gc(struct inet_peer_base *base, struct peer_path &path)
{
    u32 ttl = 0;
    if (base->total < inet_peer_threshold) {
        // In 64 bits: the tunables are the administrator's to set.
        s64 t = (s64)inet_peer_maxttl - ((s64)inet_peer_maxttl - inet_peer_minttl) / HZ *
                                            base->total / inet_peer_threshold * HZ;
        ttl = t < 0 ? 0 : t > (s64)U32_MAX ? U32_MAX : (u32)t;
    }
    struct inet_peer *gchead = nullptr;
    for (int i = path.depth - 1; i >= 0; i--) {
        struct inet_peer *p = deref_locked(*path.slot[i]);
        if (p == peer_avl_empty() || atomic_read(&p->refcnt) != 0)
            continue;
        smp_rmb();
        u32 delta = (u32)jiffies - p->dtime;
        if (delta >= ttl && atomic_cmpxchg(&p->refcnt, 0, -1) == 0) {
            p->gc_next = gchead;
            gchead = p;
        }
    }
    int cnt = 0;
    while (struct inet_peer *p = gchead) {
        gchead = p->gc_next;
        cnt++;
        unlink_from_pool(p, base, path);
    }
    return cnt;
}

} // namespace

extern "C" {

static void inetpeer_inval_rcu(struct callback_head *head)
{
    struct inet_peer *p = container_of(head, struct inet_peer, gc_rcu);
    spin_lock_bh(&gc_lock);
    list_add_tail(&p->gc_list, &gc_list);
    spin_unlock_bh(&gc_lock);
    schedule_delayed_work(&gc_work, GC_DELAY);
}

// Frees the records of dropped trees whose users are gone; the others wait
// for the next run.
static void inetpeer_gc_worker(struct work_struct *)
{
    LIST_HEAD(list);
    spin_lock_bh(&gc_lock);
    list_replace_init(&gc_list, &list);
    spin_unlock_bh(&gc_lock);
    if (list_empty(&list))
        return;

    struct inet_peer *p = list_first_entry(&list, struct inet_peer, gc_list);
    while (&p->gc_list != &list) {
        cond_resched();
        struct inet_peer *c = deref_locked(p->avl_left);
        if (c != peer_avl_empty()) {
            list_add_tail(&c->gc_list, &list);
            RCU_INIT_POINTER(p->avl_left, peer_avl_empty());
        }
        c = deref_locked(p->avl_right);
        if (c != peer_avl_empty()) {
            list_add_tail(&c->gc_list, &list);
            RCU_INIT_POINTER(p->avl_right, peer_avl_empty());
        }
        // The next one is known only now: the children went to the end.
        struct inet_peer *n = list_entry(p->gc_list.next, struct inet_peer, gc_list);
        if (!atomic_read(&p->refcnt)) {
            list_del(&p->gc_list);
            kmem_cache_free(peer_cachep, p);
        }
        p = n;
    }
    if (list_empty(&list))
        return;
    spin_lock_bh(&gc_lock);
    list_splice(&list, &gc_list);
    spin_unlock_bh(&gc_lock);
    schedule_delayed_work(&gc_work, GC_DELAY);
}

void inet_initpeers(void)
{
    // The start-up path calls this once; the store's own tests may run
    // before it has.
    if (peer_cachep)
        return;
    // About 1 MB of records on IA32 at most; much less on small machines.
    if (totalram_pages <= (32768UL * 1024) / PAGE_SIZE)
        inet_peer_threshold >>= 1;
    if (totalram_pages <= (16384UL * 1024) / PAGE_SIZE)
        inet_peer_threshold >>= 1;
    if (totalram_pages <= (8192UL * 1024) / PAGE_SIZE)
        inet_peer_threshold >>= 2;
    peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(struct inet_peer), 0,
                                    SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

void inet_peer_base_init(struct inet_peer_base *base)
{
    base->root = peer_avl_empty();
    seqlock_init(&base->lock);
    base->flush_seq = ~0U;
    base->total = 0;
}
EXPORT_SYMBOL_GPL(inet_peer_base_init);

struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr,
                               int create)
{
    rcu_read_lock();
    unsigned int sequence = read_seqbegin(&base->lock);
    struct inet_peer *p = lookup_rcu(daddr, base);
    bool invalidated = read_seqretry(&base->lock, sequence);
    rcu_read_unlock();
    if (p)
        return p;
    // No record and no writer that could have hidden one.
    if (!create && !invalidated)
        return nullptr;

    struct peer_path path;
    int gccnt = 0;
    write_seqlock_bh(&base->lock);
    for (;;) {
        p = lookup_locked(daddr, path, base);
        if (p != peer_avl_empty()) {
            atomic_inc(&p->refcnt);
            write_sequnlock_bh(&base->lock);
            return p;
        }
        if (gccnt)
            break;
        gccnt = inet_peer_gc(base, path);
        // The path changed with the records it lost.
        if (!gccnt || !create)
            break;
    }
    p = create ? (struct inet_peer *)kmem_cache_alloc(peer_cachep, GFP_ATOMIC) : nullptr;
    if (p) {
        p->daddr = *daddr;
        atomic_set(&p->refcnt, 1);
        atomic_set(&p->rid, 0);
        atomic_set(&p->ip_id_count, (int)(daddr->family == AF_INET
                                              ? secure_ip_id(daddr->addr.a4)
                                              : secure_ipv6_id(daddr->addr.a6)));
        for (u32 &m : p->metrics)
            m = 0;
        p->metrics[RTAX_LOCK - 1] = INETPEER_METRICS_NEW;
        p->rate_tokens = 0;
        // A full bucket at the first update.
        p->rate_last = jiffies - 60 * HZ;
        p->dtime = (u32)jiffies;
        INIT_LIST_HEAD(&p->gc_list);
        p->avl_height = 1;
        RCU_INIT_POINTER(p->avl_left, peer_avl_empty());
        RCU_INIT_POINTER(p->avl_right, peer_avl_empty());
        rcu_assign_pointer(*path.slot[--path.depth], p);
        peer_avl_rebalance(path, path.depth);
        base->total++;
    }
    write_sequnlock_bh(&base->lock);
    return p;
}
EXPORT_SYMBOL_GPL(inet_getpeer);

void inet_putpeer(struct inet_peer *p)
{
    p->dtime = (u32)jiffies;
    // The reclaimer reads dtime after it saw the count at 0.
    smp_mb__before_atomic();
    atomic_dec(&p->refcnt);
}
EXPORT_SYMBOL_GPL(inet_putpeer);

bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout)
{
    if (!peer)
        return true;
    // A limit of 0 or less limits nothing.
    if (timeout <= 0)
        return true;
    unsigned long cap = XRLIM_BURST_FACTOR * (unsigned long)timeout;
    unsigned long now = jiffies;
    unsigned long token = peer->rate_tokens;
    unsigned long elapsed = now - peer->rate_last;
    peer->rate_last = now;
    // Capped without overflowing: a peer silent for a long time has a
    // full bucket, never an empty one.
    token = elapsed >= cap || token >= cap - elapsed ? cap : token + elapsed;
    bool rc = false;
    if (token >= (unsigned long)timeout) {
        token -= (unsigned long)timeout;
        rc = true;
    }
    peer->rate_tokens = (u32)token;
    return rc;
}
EXPORT_SYMBOL(inet_peer_xrlim_allow);

void inetpeer_invalidate_tree(struct inet_peer_base *base)
{
    write_seqlock_bh(&base->lock);
    struct inet_peer *root = deref_locked(base->root);
    if (root != peer_avl_empty()) {
        RCU_INIT_POINTER(base->root, peer_avl_empty());
        base->total = 0;
        call_rcu(&root->gc_rcu, inetpeer_inval_rcu);
    }
    write_sequnlock_bh(&base->lock);
}
EXPORT_SYMBOL(inetpeer_invalidate_tree);

} // extern "C"
