// Rate estimators: one timer per interval class walks its records and
// folds each object's counters into a moving average.
#include <tovra/gen_stats.h>
#include <tovra/netlink.h>
#include <tovra/rbtree.h>
#include <tovra/rculist.h>
#include <tovra/rcupdate.h>
#include <tovra/rtnetlink.h>
#include <tovra/timer.h>
#include <tovra/jiffies.h>
#include <tovra/slab.h>
#include <tovra/bug.h>
#include <tovra/export.h>

namespace {

constexpr int EST_MAX_INTERVAL = 5;

// A record sits in an interval's list, which est_timer walks, and in est_root, where kill finds
// it. Both hold it until gen_kill_estimator, but the memory lives on for an RCU grace period
// because a walker may still stand on it.
struct gen_estimator {
    struct list_head list;                  // in its interval's list, read under RCU
    struct gnet_stats_basic_packed *bstats; // null once killed (written under est_lock)
    struct gnet_stats_rate_est64 *rate_est;
    // est_timer takes this lock before it looks at bstats, even for a killed record, so the lock
    // must stay valid for a grace period after the kill.
    spinlock_t *stats_lock;
    int ewma_log;
    u64 last_bytes;
    // The running averages are scaled to keep fractions: bytes per second shifted left by 5,
    // packets per second by 10.
    u64 avbps;
    u32 last_packets;
    u32 avpps;
    struct callback_head e_rcu;
    struct rb_node node;                    // in est_root, keyed by bstats
};

// Starts zeroed. A null timer.function means that neither the timer nor the list is set up yet;
// gen_new_estimator does that on first use.
struct gen_estimator_head {
    struct timer_list timer;
    struct list_head list;
};

gen_estimator_head elist[EST_MAX_INTERVAL + 1];

// With HZ 250, HZ / 4 is 62 jiffies: index 0 gives 62, index 2 gives 248 (about a second) and
// index 5 gives 1984.
unsigned long est_period(int idx) { return (unsigned long)(HZ / 4) << idx; }

} // namespace

// est_tree_lock guards est_root and the lists; est_lock keeps a running
// timer from reading bstats while kill clears it.
extern "C" {
DEFINE_SPINLOCK(est_tree_lock);
DEFINE_RWLOCK(est_lock);
struct rb_root est_root = RB_ROOT;

// Runs as a timer callback with bottom halves off, so plain locks do here where process context
// needs the _bh forms. The order is stats_lock, then est_lock.
static void est_timer(unsigned long arg)
{
    int idx = (int)arg;
    rcu_read_lock();
    struct gen_estimator *e;
    list_for_each_entry_rcu(e, &elist[idx].list, list) {
        spin_lock(e->stats_lock);
        read_lock(&est_lock);
        if (e->bstats) {
            u64 nbytes = e->bstats->bytes;
            u32 npackets = e->bstats->packets;
            // Unsigned differences survive a counter's wrap: packets going from 0xFFFFFFF0 to 0x10
            // count as 32.
            gen_est_update(&e->avbps, &e->avpps, nbytes - e->last_bytes,
                           npackets - e->last_packets, idx, e->ewma_log);
            e->last_bytes = nbytes;
            e->last_packets = npackets;
            e->rate_est->bps = gen_est_bps(e->avbps);
            e->rate_est->pps = gen_est_pps(e->avpps);
        }
        read_unlock(&est_lock);
        spin_unlock(e->stats_lock);
    }
    // An empty list lets the timer lapse; the next gen_new_estimator for this interval arms it
    // again.
    if (!list_empty(&elist[idx].list))
        mod_timer(&elist[idx].timer, jiffies + est_period(idx));
    rcu_read_unlock();
}
}

namespace {

// Needs est_tree_lock. Equal keys are accepted, since one set of counters may feed several
// estimates.
void gen_add_node(struct gen_estimator *est)
{
    struct rb_node **p = &est_root.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        struct gen_estimator *e = rb_entry(parent, struct gen_estimator, node);
        if (est->bstats > e->bstats)
            p = &parent->rb_right;
        else
            p = &parent->rb_left;
    }
    rb_link_node(&est->node, parent, p);
    rb_insert_color(&est->node, &est_root);
}

// Needs est_tree_lock. Order comes from the bstats address alone; rate_est only tells apart
// records that share counters.
struct gen_estimator *gen_find_node(const struct gnet_stats_basic_packed *bstats,
                                    const struct gnet_stats_rate_est64 *rate_est)
{
    struct rb_node *p = est_root.rb_node;
    while (p) {
        struct gen_estimator *e = rb_entry(p, struct gen_estimator, node);
        if (bstats > e->bstats)
            p = p->rb_right;
        else if (bstats < e->bstats || rate_est != e->rate_est)
            p = p->rb_left;
        else
            return e;
    }
    return nullptr;
}

void gen_free(struct callback_head *head)
{
    kfree(container_of(head, struct gen_estimator, e_rcu));
}

} // namespace

extern "C" {

int gen_new_estimator(struct gnet_stats_basic_packed *bstats,
                      struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock,
                      struct nlattr *opt)
{
    if (!opt || nla_len(opt) < (int)sizeof(struct gnet_estimator))
        return -EINVAL;
    struct gnet_estimator parm;
    memcpy(&parm, nla_data(opt), sizeof(parm));
    if (parm.interval < -2 || parm.interval > 3)
        return -EINVAL;
    // A shift by 32 or more would be undefined; such a smoothing is never useful.
    if (parm.ewma_log > 31)
        return -EINVAL;

    // GFP_KERNEL may sleep, so the allocation comes before any spinlock.
    auto *est = (struct gen_estimator *)kzalloc(sizeof(struct gen_estimator), GFP_KERNEL);
    if (!est)
        return -ENOBUFS;
    int idx = parm.interval + 2;
    est->bstats = bstats;
    est->rate_est = rate_est;
    est->stats_lock = stats_lock;
    est->ewma_log = parm.ewma_log;
    // A live object's counters move under their lock, and a 64-bit count
    // read without it can be torn between its halves.
    spin_lock_bh(stats_lock);
    est->last_bytes = bstats->bytes;
    // Seeding from the published rate lets a restarted estimator carry on: 3200 B/s becomes 102400
    // here.
    est->avbps = rate_est->bps << 5;
    est->last_packets = bstats->packets;
    est->avpps = (u32)(rate_est->pps << 10);
    spin_unlock_bh(stats_lock);

    // stats_lock is released first because a dump calls gen_estimator_active, which takes
    // est_tree_lock, with stats_lock held. Nesting them the other way round here could deadlock.
    spin_lock_bh(&est_tree_lock);
    if (!elist[idx].timer.function) {
        INIT_LIST_HEAD(&elist[idx].list);
        init_timer(&elist[idx].timer);
        elist[idx].timer.function = est_timer;
        elist[idx].timer.data = (unsigned long)idx;
    }
    // Tested before the add, which would make the list non-empty. A record joining a running timer
    // gets a shorter first interval.
    if (list_empty(&elist[idx].list))
        mod_timer(&elist[idx].timer, jiffies + est_period(idx));
    list_add_rcu(&est->list, &elist[idx].list);
    gen_add_node(est);
    spin_unlock_bh(&est_tree_lock);
    return 0;
}
EXPORT_SYMBOL(gen_new_estimator);

void gen_kill_estimator(struct gnet_stats_basic_packed *bstats,
                        struct gnet_stats_rate_est64 *rate_est)
{
    spin_lock_bh(&est_tree_lock);
    while (struct gen_estimator *e = gen_find_node(bstats, rate_est)) {
        rb_erase(&e->node, &est_root);
        // Waits out a timer that is between its bstats check and its rate_est write, so neither
        // structure is touched once the kill returns.
        write_lock(&est_lock);
        e->bstats = nullptr;
        write_unlock(&est_lock);
        list_del_rcu(&e->list);
        call_rcu(&e->e_rcu, gen_free);
    }
    spin_unlock_bh(&est_tree_lock);
}
EXPORT_SYMBOL(gen_kill_estimator);

int gen_replace_estimator(struct gnet_stats_basic_packed *bstats,
                          struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock,
                          struct nlattr *opt)
{
    // Killing first stops the timer from writing rate_est before its value is read as the new
    // seed.
    gen_kill_estimator(bstats, rate_est);
    return gen_new_estimator(bstats, rate_est, stats_lock, opt);
}
EXPORT_SYMBOL(gen_replace_estimator);

bool gen_estimator_active(const struct gnet_stats_basic_packed *bstats,
                          const struct gnet_stats_rate_est64 *rate_est)
{
    WARN_ON_ONCE(!rtnl_is_locked());
    spin_lock_bh(&est_tree_lock);
    bool res = gen_find_node(bstats, rate_est) != nullptr;
    spin_unlock_bh(&est_tree_lock);
    return res;
}
EXPORT_SYMBOL(gen_estimator_active);

} // extern "C"
