// A memory control group at its limits: reclaim inside the subtree, limit
// changes, the soft-limit tree, usage thresholds and the group's own
// out-of-memory handling, deferred to the end of the fault.
#include "memcontrol_internal.h"
#include <tovra/mm.h>
#include <tovra/mm_inline.h>
#include <tovra/swap.h>
#include <tovra/sched.h>
#include <tovra/oom.h>
#include <tovra/eventfd.h>
#include <tovra/rcupdate.h>
#include <tovra/slab.h>
#include <tovra/sort.h>
#include <tovra/printk.h>
#include <tovra/wait.h>
#include <tovra/rbtree.h>
#include <tovra/init.h>
#include <tovra/string.h>
#include <tovra/rmap.h>

namespace memcg {

extern "C" {
// Drives a group back under its limits by a ladder of steps. Reclaim walks the group's subtree; a
// limit change repeats that reclaim until the counter accepts the new value or the retries run
// out. Groups over their soft limit sit in per-zone trees keyed by excess, which
// mem_cgroup_soft_limit_reclaim() consumes from the largest down. When reclaim is not enough,
// oom() only records the group in the task, and mem_cgroup_oom_synchronize() later kills or
// sleeps; memcg_oom_recover() wakes the sleepers. Thresholds are read under RCU and replaced under
// the group's thresholds_lock.
DEFINE_MUTEX(memcg_create_mutex);
// Guards the oom_lock flags of a subtree and the oom_notify lists. The under_oom counts are atomic
// and change without it.
DEFINE_SPINLOCK(memcg_oom_lock);
// Held while one limit is compared with the other and then set, so two writers cannot each pass
// the check and together break the order of the limits.
DEFINE_MUTEX(set_limit_mutex);
DEFINE_MUTEX(oom_info_lock);
DECLARE_WAIT_QUEUE_HEAD(memcg_oom_waitq);
} // extern "C"

// Usage for thresholds: the counter, or for the root group the pages of
// every group (its counters are never charged).
u64 usage(struct mem_cgroup *memcg, bool swap)
{
    // The swap argument picks the memory-plus-swap counter, whose value is already in bytes like
    // the memory one.
    if (!mem_cgroup_is_root(memcg))
        return res_counter_read_u64(swap ? &memcg->memsw : &memcg->res, RES_USAGE);
    u64 val = (u64)mem_cgroup_recursive_stat(memcg, MEM_CGROUP_STAT_CACHE) +
              (u64)mem_cgroup_recursive_stat(memcg, MEM_CGROUP_STAT_RSS);
    if (swap)
        val += (u64)mem_cgroup_recursive_stat(memcg, MEM_CGROUP_STAT_SWAP);
    // The statistics count pages while thresholds are in bytes: with 4 KB pages, 3 pages give
    // 12288.
    return val << PAGE_SHIFT;
}

// ---------------------------------------------------------------------------
// Reclaim and limits

} // namespace memcg

using namespace memcg;

extern "C" {

// Room left before a charge would fail, in whole pages. The tighter of the two counters decides,
// and the shift rounds down: with 4 KB pages, 4095 free bytes count as no room.
unsigned long long mem_cgroup_margin(struct mem_cgroup *memcg)
{
    unsigned long long margin = res_counter_margin(&memcg->res);
    if (do_swap_account)
        margin = min(margin, res_counter_margin(&memcg->memsw));
    return margin >> PAGE_SHIFT;
}

// Returns the number of pages reclaimed from the subtree. Callers that pass
// MEM_CGROUP_RECLAIM_SHRINK want usage lowered; the others want room for a charge, and the exits
// of the loop differ accordingly.
unsigned long mem_cgroup_reclaim(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned long flags)
{
    unsigned long total = 0;
    bool noswap = flags & MEM_CGROUP_RECLAIM_NOSWAP;
    // With equal limits the memory-plus-swap limit is the one that binds, and moving a page to
    // swap leaves that usage unchanged. A limit change chooses for itself through the flags.
    if (!(flags & MEM_CGROUP_RECLAIM_SHRINK) && memcg->memsw_is_minimum)
        noswap = true;
    for (int loop = 0; loop < MEM_CGROUP_MAX_RECLAIM_LOOPS; loop++) {
        // Pages cached per CPU still count as charged, so they are given back once a first pass
        // was not enough. The drain is asynchronous and its effect may show only in a later pass.
        if (loop)
            drain_all_stock_async(memcg);
        total += try_to_free_mem_cgroup_pages(memcg, gfp_mask, noswap);
        // Any progress is enough for a limit change: resize_counter() tries the limit again and
        // comes back if needed.
        if (total && (flags & MEM_CGROUP_RECLAIM_SHRINK))
            break;
        if (mem_cgroup_margin(memcg))
            break;
        // Two passes without a single page: further ones are not worth the time.
        if (loop && !total)
            break;
    }
    return total;
}

} // extern "C"

namespace memcg {

// Sets one of the two limits, reclaiming between attempts. Returns 0, -EINTR on a signal, -EINVAL
// when the limits would be out of order, or -EBUSY when the retries are used up. The two public
// wrappers differ only in which counter is own and which is other.
static int resize_counter(struct mem_cgroup *memcg, unsigned long long val, bool memsw)
{
    struct res_counter *own = memsw ? &memcg->memsw : &memcg->res;
    struct res_counter *other = memsw ? &memcg->res : &memcg->memsw;
    // Scaled by the number of groups, since the usage being lowered is spread over the whole
    // subtree.
    int retry_count = MEM_CGROUP_RECLAIM_RETRIES * mem_cgroup_count_children(memcg);
    u64 oldusage = res_counter_read_u64(own, RES_USAGE);
    bool enlarge = false;
    int ret = 0;

    while (retry_count) {
        if (signal_pending_flag(current)) {
            ret = -EINTR;
            break;
        }
        mutex_lock(&set_limit_mutex);
        // The memory limit never exceeds the memory-plus-swap limit.
        u64 other_limit = res_counter_read_u64(other, RES_LIMIT);
        // With memory at 200M and memory plus swap at 300M, a memory limit of 400M is refused
        // here, and so is a memory-plus-swap limit of 100M. To raise both, raise memory plus swap
        // first; to lower both, lower memory first.
        if (memsw ? other_limit > val : other_limit < val) {
            ret = -EINVAL;
            mutex_unlock(&set_limit_mutex);
            break;
        }
        // Noted before the limit is overwritten, as the old value is gone afterwards.
        if (res_counter_read_u64(own, RES_LIMIT) < val)
            enlarge = true;
        ret = res_counter_set_limit(own, val);
        if (!ret)
            memcg->memsw_is_minimum = other_limit == val;
        // Released before reclaim, which can take long and would hold up limit changes of other
        // groups. The other limit may change meanwhile, so each round reads and checks it again.
        mutex_unlock(&set_limit_mutex);
        if (!ret)
            break;
        // For memory plus swap, reclaim must not swap: that would move the charge without lowering
        // it.
        mem_cgroup_reclaim(memcg, GFP_KERNEL,
                           MEM_CGROUP_RECLAIM_SHRINK | (memsw ? MEM_CGROUP_RECLAIM_NOSWAP : 0));
        u64 curusage = res_counter_read_u64(own, RES_USAGE);
        // Only a round without progress costs a retry. From 100M, a drop to 90M is free and
        // becomes the new mark; a following reading of 95M costs one and leaves the mark at 90M.
        if (curusage >= oldusage)
            retry_count--;
        else
            oldusage = curusage;
    }
    // A higher limit makes room, so tasks sleeping in mem_cgroup_oom_synchronize() can try their
    // charge again.
    if (!ret && enlarge)
        memcg_oom_recover(memcg);
    if (!retry_count && ret)
        ret = -EBUSY;
    return ret;
}

int resize_limit(struct mem_cgroup *memcg, unsigned long long val)
{
    return resize_counter(memcg, val, false);
}

int resize_memsw_limit(struct mem_cgroup *memcg, unsigned long long val)
{
    return resize_counter(memcg, val, true);
}

// ---------------------------------------------------------------------------
// The soft-limit tree: per zone, groups above their soft limit by excess.

struct mem_cgroup_tree_per_zone {
    // Ordered by usage_in_excess, so the rightmost node is the group furthest over its soft limit.
    struct rb_root rb_root;
    spinlock_t lock;                    // guards rb_root and the nodes' on_tree
};

struct mem_cgroup_tree_per_node {
    struct mem_cgroup_tree_per_zone rb_tree_per_zone[MAX_NR_ZONES];
};

extern "C" {
// Set up once by soft_limit_tree_init(). The users below follow it without a null check, so the
// setup must come before them.
struct mem_cgroup_tree_per_node *soft_limit_tree;
} // extern "C"

// Caller holds the tree lock. A node already on the tree is left alone, key included: changing the
// key of a linked node would break the order. To update an excess, remove the node first, then
// insert it.
static void __insert_exceeded(struct mem_cgroup_per_zone *mz,
                              struct mem_cgroup_tree_per_zone *mctz,
                              unsigned long long new_usage_in_excess)
{
    if (mz->on_tree)
        return;
    // An excess of 0 is stored too, but the node stays off the tree, so being linked implies a
    // nonzero key.
    mz->usage_in_excess = new_usage_in_excess;
    if (!mz->usage_in_excess)
        return;
    struct rb_node **p = &mctz->rb_root.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *mz_node = rb_entry(parent, struct mem_cgroup_per_zone, tree_node);
        // Equal excesses go right.
        p = mz->usage_in_excess < mz_node->usage_in_excess ? &(*p)->rb_left : &(*p)->rb_right;
    }
    rb_link_node(&mz->tree_node, parent, p);
    rb_insert_color(&mz->tree_node, &mctz->rb_root);
    mz->on_tree = true;
}

static void __remove_exceeded(struct mem_cgroup_per_zone *mz, struct mem_cgroup_tree_per_zone *mctz)
{
    if (!mz->on_tree)
        return;
    rb_erase(&mz->tree_node, &mctz->rb_root);
    mz->on_tree = false;
}

// Refreshes the position of the group and its ancestors in the tree of the page's zone. The excess
// itself belongs to the whole group, not to the zone.
void update_tree(struct mem_cgroup *memcg, struct page *page)
{
    int zid = page_zonenum(page);
    struct mem_cgroup_tree_per_zone *mctz = &soft_limit_tree->rb_tree_per_zone[zid];
    // Every counting ancestor too.
    for (; memcg; memcg = parent_mem_cgroup(memcg)) {
        struct mem_cgroup_per_zone *mz = &memcg->nodeinfo[0]->zoneinfo[zid];
        unsigned long long excess = res_counter_soft_limit_excess(&memcg->res);
        // A group under its soft limit and off the tree skips the lock. One still on the tree goes
        // through even with no excess, because that is how it gets removed.
        if (excess || mz->on_tree) {
            spin_lock(&mctz->lock);
            __remove_exceeded(mz, mctz);
            __insert_exceeded(mz, mctz, excess);
            spin_unlock(&mctz->lock);
        }
    }
}

// Unlinks the group's node in every zone, so that no tree still points into the group. Ancestors
// keep their places.
void remove_from_trees(struct mem_cgroup *memcg)
{
    for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
        struct mem_cgroup_per_zone *mz = &memcg->nodeinfo[0]->zoneinfo[zid];
        struct mem_cgroup_tree_per_zone *mctz = &soft_limit_tree->rb_tree_per_zone[zid];
        spin_lock(&mctz->lock);
        __remove_exceeded(mz, mctz);
        spin_unlock(&mctz->lock);
    }
}

void __init soft_limit_tree_init(void)
{
    soft_limit_tree = (struct mem_cgroup_tree_per_node *)kzalloc(sizeof(struct mem_cgroup_tree_per_node),
                                                                 GFP_KERNEL);
    // There is no way to run without the trees, so a failed allocation stops the boot.
    BUG_ON(!soft_limit_tree);
    for (auto &t : soft_limit_tree->rb_tree_per_zone) {
        t.rb_root = RB_ROOT;
        spin_lock_init(&t.lock);
    }
}

// Tree lock held: the group with the largest excess, off the tree, referenced.
static struct mem_cgroup_per_zone *largest_soft_limit_node(struct mem_cgroup_tree_per_zone *mctz)
{
    for (;;) {
        struct rb_node *rightmost = rb_last(&mctz->rb_root);
        if (!rightmost)
            return nullptr;
        auto *mz = rb_entry(rightmost, struct mem_cgroup_per_zone, tree_node);
        // Taken off before the check, which makes the loop advance: a node with a stale excess, or
        // whose group is going away, is dropped and the next largest is looked at.
        __remove_exceeded(mz, mctz);
        // The stored key may be old, so the excess is computed again. The reference taken here
        // lets the caller release the tree lock and still use the group; the caller must drop it
        // with css_put().
        if (res_counter_soft_limit_excess(&mz->memcg->res) && css_tryget(&mz->memcg->css))
            return mz;
    }
}

// Shrinks the subtree of root_memcg in one zone and returns the pages reclaimed. It stops as soon
// as the root has no excess left, or after enough rounds through the subtree.
static int soft_reclaim(struct mem_cgroup *root_memcg, struct zone *zone, gfp_t gfp_mask,
                        unsigned long *total_scanned)
{
    struct mem_cgroup *victim = nullptr;
    int total = 0;
    int loop = 0;
    // Measured once, in pages, as the yardstick for the whole call. With an excess of 400 pages,
    // 100 reclaimed pages are enough to stop at the end of the second round.
    unsigned long excess = res_counter_soft_limit_excess(&root_memcg->res) >> PAGE_SHIFT;
    struct mem_cgroup_reclaim_cookie reclaim = {.zone = zone, .priority = 0, .generation = 0};

    for (;;) {
        victim = mem_cgroup_iter(root_memcg, victim, &reclaim);
        // A null victim marks the end of a round, and the next call starts over from the root of
        // the subtree.
        if (!victim) {
            loop++;
            if (loop >= 2) {
                // Nothing reclaimable, or enough for now.
                if (!total || total >= (int)(excess >> 2) || loop > MEM_CGROUP_MAX_RECLAIM_LOOPS)
                    break;
            }
            continue;
        }
        unsigned long file = mem_cgroup_nr_lru_pages(victim, (1 << LRU_INACTIVE_FILE) |
                                                                 (1 << LRU_ACTIVE_FILE));
        // Without swap space anonymous pages have nowhere to go, so a group holding nothing else
        // is skipped.
        unsigned long anon = total_swap_pages > 0
                                 ? mem_cgroup_nr_lru_pages(victim, (1 << LRU_INACTIVE_ANON) |
                                                                       (1 << LRU_ACTIVE_ANON))
                                 : 0;
        if (!file && !anon)
            continue;
        unsigned long nr_scanned = 0;
        total += (int)mem_cgroup_shrink_node_zone(victim, gfp_mask, false, zone, &nr_scanned);
        *total_scanned += nr_scanned;
        if (!res_counter_soft_limit_excess(&root_memcg->res))
            break;
    }
    // Ends the walk for both exits: victim is null when the rounds ran out and is the last group
    // shrunk when the excess is gone.
    mem_cgroup_iter_break(root_memcg, victim);
    return total;
}

} // namespace memcg

extern "C" unsigned long mem_cgroup_soft_limit_reclaim(struct zone *zone, int order,
                                                       gfp_t gfp_mask,
                                                       unsigned long *total_scanned)
{
    // Works for single-page requests only; higher orders return at once with nothing reclaimed.
    if (mem_cgroup_disabled() || order > 0)
        return 0;
    unsigned long nr_reclaimed = 0;
    struct mem_cgroup_per_zone *mz, *next_mz = nullptr;
    int loop = 0;
    struct mem_cgroup_tree_per_zone *mctz = &soft_limit_tree->rb_tree_per_zone[zone_idx(zone)];
    do {
        // The group picked at the end of the last round already carries its reference, so it is
        // used without another search.
        if (next_mz) {
            mz = next_mz;
        } else {
            spin_lock(&mctz->lock);
            mz = largest_soft_limit_node(mctz);
            spin_unlock(&mctz->lock);
        }
        if (!mz)
            break;
        unsigned long nr_scanned = 0;
        unsigned long reclaimed = (unsigned long)soft_reclaim(mz->memcg, zone, gfp_mask,
                                                              &nr_scanned);
        nr_reclaimed += reclaimed;
        *total_scanned += nr_scanned;
        spin_lock(&mctz->lock);
        next_mz = nullptr;
        // Nothing came from this group, so another is lined up. The tree lock was released during
        // reclaim and update_tree() may have put mz back; if it turns up again, its extra
        // reference is dropped and the search goes on.
        if (!reclaimed) {
            do {
                next_mz = largest_soft_limit_node(mctz);
                if (next_mz == mz)
                    css_put(&next_mz->memcg->css);
                else
                    break;
            } while (1);
        }
        // Puts mz back under its present excess. The removal covers the case where update_tree()
        // inserted it meanwhile with an older key.
        __remove_exceeded(mz, mctz);
        __insert_exceeded(mz, mctz, res_counter_soft_limit_excess(&mz->memcg->res));
        spin_unlock(&mctz->lock);
        css_put(&mz->memcg->css);
        loop++;
        // Gives up when no group is left to try, or after the third group without a page.
        if (!nr_reclaimed && (!next_mz || loop > 2))
            break;
    } while (!nr_reclaimed);
    // A successor chosen but never processed still holds the reference from
    // largest_soft_limit_node().
    if (next_mz)
        css_put(&next_mz->memcg->css);
    return nr_reclaimed;
}

// ---------------------------------------------------------------------------
// Thresholds

// Tests: runs in a check between reading the index and moving it.
void (*memcg::threshold_read_hook)(struct mem_cgroup *memcg, bool swap);

// Compares usage with the sorted array and signals what was passed. current_threshold is the index
// of the last entry at or below usage, -1 if there is none. With entries at 4M, 8M and 16M and
// index 1, usage of 20M moves it to 2 and signals 16M; a fall from index 1 to 3M moves it to -1
// and signals 8M and 4M.
extern "C" void __mem_cgroup_threshold(struct mem_cgroup *memcg, bool swap)
{
    rcu_read_lock();
    struct mem_cgroup_threshold_ary *t =
        rcu_dereference(swap ? memcg->memsw_thresholds.primary : memcg->thresholds.primary);
    if (!t) {
        rcu_read_unlock();
        return;
    }
    u64 use = usage(memcg, swap);
    // Every threshold crossed since the last check, in either direction.
    // Other CPUs check the same array at once: only the check that moves
    // the index signals what it passed, so a crossing is signalled once.
    int old = READ_ONCE(t->current_threshold);
    if (auto hook = READ_ONCE(threshold_read_hook))
        hook(memcg, swap);
    int i;
    for (;;) {
        i = old;
        while (i >= 0 && unlikely(t->entries[i].threshold > use))
            i--;
        // The upward scan runs only if the downward one did not move, since usage lies on one side
        // of the old index.
        if (i == old)
            while (i + 1 < (int)t->size && unlikely(t->entries[i + 1].threshold <= use))
                i++;
        if (i == old)
            break;
        int seen = cmpxchg(&t->current_threshold, old, i);
        if (seen == old)
            break;
        // Another check moved the index first. Start again from where it left it, so that only the
        // remaining distance is signalled here.
        old = seen;
    }
    for (int j = old; j > i; j--)
        eventfd_signal(t->entries[j].eventfd, 1);
    for (int j = old + 1; j <= i; j++)
        eventfd_signal(t->entries[j].eventfd, 1);
    rcu_read_unlock();
}

namespace memcg {

// A charge counts in the ancestors as well, so each may have crossed a threshold of its own.
void threshold(struct mem_cgroup *memcg)
{
    for (; memcg; memcg = parent_mem_cgroup(memcg)) {
        __mem_cgroup_threshold(memcg, false);
        if (do_swap_account)
            __mem_cgroup_threshold(memcg, true);
    }
}

// Compares rather than subtracts: the difference of two 64-bit values may not fit the int result.
static int compare_thresholds(const void *a, const void *b)
{
    const auto *_a = (const struct mem_cgroup_threshold *)a;
    const auto *_b = (const struct mem_cgroup_threshold *)b;
    if (_a->threshold > _b->threshold)
        return 1;
    if (_a->threshold < _b->threshold)
        return -1;
    return 0;
}

// Relies on ascending order, so the last match is the highest. With 4M, 8M and 16M, usage of 10M
// gives index 1.
static void set_current_threshold(struct mem_cgroup_threshold_ary *t, u64 use)
{
    t->current_threshold = -1;
    for (unsigned int i = 0; i < t->size; i++)
        if (t->entries[i].threshold <= use)
            t->current_threshold = (int)i;
}

// Builds a larger array, publishes it and keeps the old one as the spare. The spare lets a later
// removal work without allocating memory, so that unregistering cannot fail.
static int usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
                                const char *args, bool swap)
{
    unsigned long long threshold;
    int ret = res_counter_memparse_write_strategy(args, &threshold);
    if (ret)
        return ret;
    struct mem_cgroup_thresholds *thresholds = swap ? &memcg->memsw_thresholds
                                                    : &memcg->thresholds;
    mutex_lock(&memcg->thresholds_lock);
    // Read before the check below: a change between the two is measured again from the new array's
    // index instead of being missed.
    u64 use = usage(memcg, swap);
    // Signals crossings still pending on the old array, as its index is not carried over.
    if (thresholds->primary)
        __mem_cgroup_threshold(memcg, swap);
    unsigned int size = thresholds->primary ? thresholds->primary->size + 1 : 1;
    auto *new_t = (struct mem_cgroup_threshold_ary *)kmalloc(
        sizeof(struct mem_cgroup_threshold_ary) + size * sizeof(struct mem_cgroup_threshold), GFP_KERNEL);
    if (!new_t) {
        mutex_unlock(&memcg->thresholds_lock);
        return -ENOMEM;
    }
    new_t->size = size;
    if (thresholds->primary)
        memcpy(new_t->entries, thresholds->primary->entries,
               (size - 1) * sizeof(struct mem_cgroup_threshold));
    new_t->entries[size - 1].eventfd = eventfd;
    new_t->entries[size - 1].threshold = threshold;
    sort(new_t->entries, size, sizeof(struct mem_cgroup_threshold), compare_thresholds, nullptr);
    set_current_threshold(new_t, use);
    // No reader can still hold this array: whoever made it the spare waited for a grace period
    // before releasing thresholds_lock.
    kfree(thresholds->spare);
    thresholds->spare = thresholds->primary;
    rcu_assign_pointer(thresholds->primary, new_t);
    // Readers may still be in the old array, now the spare. The mutex stays held until they are
    // done, because the next change frees or overwrites it.
    synchronize_rcu();
    mutex_unlock(&memcg->thresholds_lock);
    return 0;
}

// Removes every entry of the event file by copying the others into the spare and swapping the two
// arrays. It allocates nothing.
static void usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
                                   bool swap)
{
    struct mem_cgroup_thresholds *thresholds = swap ? &memcg->memsw_thresholds
                                                    : &memcg->thresholds;
    mutex_lock(&memcg->thresholds_lock);
    if (!thresholds->primary) {
        mutex_unlock(&memcg->thresholds_lock);
        return;
    }
    u64 use = usage(memcg, swap);
    __mem_cgroup_threshold(memcg, swap);
    unsigned int size = 0;
    for (unsigned int i = 0; i < thresholds->primary->size; i++)
        if (thresholds->primary->entries[i].eventfd != eventfd)
            size++;
    // None of its entries left: an event file registered twice is
    // unregistered twice, and the first call took both. The spare is sized
    // for an array one entry shorter (or absent): never fill it whole.
    if (size == thresholds->primary->size) {
        mutex_unlock(&memcg->thresholds_lock);
        return;
    }
    struct mem_cgroup_threshold_ary *new_t = thresholds->spare;
    if (!size) {
        kfree(new_t);
        new_t = nullptr;
    } else {
        // The spare has room: it held the array before the last addition.
        new_t->size = size;
        unsigned int j = 0;
        for (unsigned int i = 0; i < thresholds->primary->size; i++)
            if (thresholds->primary->entries[i].eventfd != eventfd)
                new_t->entries[j++] = thresholds->primary->entries[i];
        set_current_threshold(new_t, use);
    }
    // Must follow the copying, which reads the old primary and writes the old spare.
    thresholds->spare = thresholds->primary;
    rcu_assign_pointer(thresholds->primary, new_t);
    synchronize_rcu();
    // With no thresholds left there is nothing to keep in reserve. The old array can be freed
    // because the grace period has just passed.
    if (!new_t) {
        kfree(thresholds->spare);
        thresholds->spare = nullptr;
    }
    mutex_unlock(&memcg->thresholds_lock);
}

} // namespace memcg

extern "C" {

int mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
                                    const char *args)
{
    return usage_register_event(memcg, eventfd, args, false);
}

int memsw_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
                                      const char *args)
{
    return usage_register_event(memcg, eventfd, args, true);
}

void mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
    usage_unregister_event(memcg, eventfd, false);
}

void memsw_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
    usage_unregister_event(memcg, eventfd, true);
}

} // extern "C"

// ---------------------------------------------------------------------------
// Out of memory

namespace memcg {

// Records the group for the end of the fault; only faults that may.
void oom(struct mem_cgroup *memcg, gfp_t mask, int order)
{
    if (!current->memcg_oom.may_oom)
        return;
    // Keeps the group alive until mem_cgroup_oom_synchronize() drops the reference, as the task
    // may be the only one still interested in it by then.
    css_get(&memcg->css);
    current->memcg_oom.memcg = memcg;
    current->memcg_oom.gfp_mask = mask;
    current->memcg_oom.order = order;
}

// Locks the whole subtree or nothing. If groups A, B and C are walked in that order and C is
// already locked, A and B are set, then cleared by the second walk, which stops at C and leaves
// its owner's flag alone. The spinlock keeps the half-done state hidden from other lockers.
static bool oom_trylock(struct mem_cgroup *memcg)
{
    struct mem_cgroup *iter, *failed = nullptr;
    spin_lock(&memcg_oom_lock);
    for (iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
         iter = mem_cgroup_iter(memcg, iter, nullptr)) {
        if (iter->oom_lock) {
            failed = iter;
            mem_cgroup_iter_break(memcg, iter);
            break;
        }
        iter->oom_lock = true;
    }
    if (failed) {
        // Undo the locks this walk set, up to the group already locked.
        for (iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
             iter = mem_cgroup_iter(memcg, iter, nullptr)) {
            if (iter == failed) {
                mem_cgroup_iter_break(memcg, iter);
                break;
            }
            iter->oom_lock = false;
        }
    }
    spin_unlock(&memcg_oom_lock);
    return !failed;
}

static void oom_unlock(struct mem_cgroup *memcg)
{
    spin_lock(&memcg_oom_lock);
    for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
         iter = mem_cgroup_iter(memcg, iter, nullptr))
        iter->oom_lock = false;
    spin_unlock(&memcg_oom_lock);
}

static void mark_under_oom(struct mem_cgroup *memcg)
{
    for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
         iter = mem_cgroup_iter(memcg, iter, nullptr))
        atomic_inc(&iter->under_oom);
}

static void unmark_under_oom(struct mem_cgroup *memcg)
{
    // Never below 0: a group created meanwhile was never marked.
    for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
         iter = mem_cgroup_iter(memcg, iter, nullptr))
        atomic_add_unless(&iter->under_oom, -1, 0);
}

// The lock keeps the list entries from being freed by an unregistration during the walk.
static void oom_notify_cb(struct mem_cgroup *memcg)
{
    spin_lock(&memcg_oom_lock);
    struct mem_cgroup_eventfd_list *ev;
    list_for_each_entry(ev, &memcg->oom_notify, list)
        eventfd_signal(ev->eventfd, 1);
    spin_unlock(&memcg_oom_lock);
}

static void oom_notify(struct mem_cgroup *memcg)
{
    for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
         iter = mem_cgroup_iter(memcg, iter, nullptr))
        oom_notify_cb(iter);
}

// Ties a queue entry to the group it waits for. It lives on the sleeper's stack, so finish_wait()
// must run before the block is left.
struct oom_wait_info {
    struct mem_cgroup *memcg;
    wait_queue_t wait;
};

// Called for each sleeper on the shared queue, with the recovered group as arg. Returning 0 leaves
// the sleeper queued and asleep. Either direction of kinship counts, since room in an ancestor or
// in a descendant may let the charge through.
static int oom_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
    auto *wake_memcg = (struct mem_cgroup *)arg;
    struct mem_cgroup *oom_wait_memcg = container_of(wait, struct oom_wait_info, wait)->memcg;
    // Only a recovery of a related group wakes the waiter.
    if (!mem_cgroup_same_or_subtree(oom_wait_memcg, wake_memcg) &&
        !mem_cgroup_same_or_subtree(wake_memcg, oom_wait_memcg))
        return 0;
    return autoremove_wake_function(wait, mode, sync, arg);
}

// The memory the group could use, in pages, as the scale for task scores. With a 100M limit, 50M
// of swap and a 120M memory-plus-swap limit the result is 120M, or 30720 pages of 4 KB. With
// swappiness 0, swap is left out.
unsigned long oom_totalpages(struct mem_cgroup *memcg, unsigned long swap_pages)
{
    u64 limit = res_counter_read_u64(&memcg->res, RES_LIMIT);
    if (mem_cgroup_swappiness(memcg)) {
        // An unlimited memory limit stays unlimited: swap must not wrap it.
        if (__builtin_add_overflow(limit, (u64)swap_pages << PAGE_SHIFT, &limit))
            limit = RES_COUNTER_MAX;
        u64 memsw = res_counter_read_u64(&memcg->memsw, RES_LIMIT);
        if (memsw < limit)
            limit = memsw;
    }
    unsigned long totalpages = (unsigned long)min(limit >> PAGE_SHIFT, (u64)ULONG_MAX);
    // At least 1, because out_of_memory() divides by it.
    return totalpages ? totalpages : 1;
}

// The group's killer: the worst task of the subtree.
static void out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order)
{
    struct task_struct *chosen = nullptr;
    unsigned long chosen_points = 0;

    // The current task is about to exit and free its memory, so it is marked as the victim and no
    // other task is killed.
    if (fatal_signal_pending(current) || (current->flags & PF_EXITING)) {
        set_thread_flag(TIF_OOM_VICTIM);
        return;
    }
    check_panic_on_oom(CONSTRAINT_MEMCG, gfp_mask, order, nullptr);
    unsigned long totalpages = oom_totalpages(memcg, (unsigned long)total_swap_pages);

    struct mem_cgroup *iter;
    for (iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
         iter = mem_cgroup_iter(memcg, iter, nullptr)) {
        struct css_task_iter it;
        struct task_struct *task;
        css_task_iter_start(&iter->css, &it);
        while ((task = css_task_iter_next(&it))) {
            switch (oom_scan_process_thread(task, totalpages, nullptr, false)) {
            case OOM_SCAN_SELECT:
                if (chosen)
                    put_task_struct(chosen);
                chosen = task;
                // The top score keeps ordinarily scored tasks from replacing this one; only
                // another task selected the same way can.
                chosen_points = ULONG_MAX;
                get_task_struct(chosen);
                [[fallthrough]];
            case OOM_SCAN_CONTINUE:
                continue;
            // The scan calls for no kill at all. Both walks are ended and the reference on a
            // candidate is returned.
            case OOM_SCAN_ABORT:
                css_task_iter_end(&it);
                mem_cgroup_iter_break(memcg, iter);
                if (chosen)
                    put_task_struct(chosen);
                return;
            case OOM_SCAN_OK:
                break;
            }
            unsigned long points = oom_badness(task, memcg, totalpages);
            // A score of 0 means the task is not a candidate.
            if (!points || points < chosen_points)
                continue;
            // On a tie, a thread-group leader already chosen stays.
            if (points == chosen_points && chosen && thread_group_leader(chosen))
                continue;
            if (chosen)
                put_task_struct(chosen);
            chosen = task;
            chosen_points = points;
            get_task_struct(chosen);
        }
        css_task_iter_end(&it);
    }
    if (!chosen)
        return;
    // Expressed in thousandths of the group's memory: 25600 points out of 102400 pages give 250.
    unsigned int points = (unsigned int)(chosen_points * 1000 / totalpages);
    oom_kill_process(chosen, gfp_mask, order, points, totalpages, memcg, nullptr,
                     "Memory cgroup out of memory");
}

} // namespace memcg

extern "C" {

// Wakes waiters related to the group. The under_oom test spares the queue when nobody is marked as
// waiting; a null group is ignored.
void memcg_oom_recover(struct mem_cgroup *memcg)
{
    if (memcg && atomic_read(&memcg->under_oom)) {
        atomic_inc(&memcg->oom_wakeups);
        __wake_up(&memcg_oom_waitq, TASK_NORMAL, 0, memcg);
    }
}

// Finishes what oom() recorded, and returns false if nothing was. With handle false it only clears
// the record and drops the reference.
bool mem_cgroup_oom_synchronize(bool handle)
{
    struct mem_cgroup *memcg = current->memcg_oom.memcg;
    if (!memcg)
        return false;
    if (handle) {
        struct oom_wait_info owait;
        owait.memcg = memcg;
        owait.wait.flags = 0;
        owait.wait.func = oom_wake_function;
        owait.wait.private_ = current;
        INIT_LIST_HEAD(&owait.wait.task_list);

        // Queue first, then mark and try the lock. A recovery that sees the mark thus finds this
        // task on the queue, and a wakeup arriving before schedule() makes that call return
        // instead of being lost.
        prepare_to_wait(&memcg_oom_waitq, &owait.wait, TASK_KILLABLE);
        mark_under_oom(memcg);
        bool locked = oom_trylock(memcg);
        if (locked)
            oom_notify(memcg);
        // The lock holder kills, unless the killer is disabled for the group. It leaves the queue
        // first, so it runs the killer as an ordinary running task.
        if (locked && !memcg->oom_kill_disable) {
            unmark_under_oom(memcg);
            finish_wait(&memcg_oom_waitq, &owait.wait);
            out_of_memory(memcg, current->memcg_oom.gfp_mask, current->memcg_oom.order);
        } else {
            // Either another task holds the lock, or killing is disabled and only a recovery or a
            // fatal signal ends the wait.
            schedule();
            unmark_under_oom(memcg);
            finish_wait(&memcg_oom_waitq, &owait.wait);
        }
        if (locked) {
            // Unlocked before the wakeup, so that a woken task which fails to charge again can
            // take the lock itself.
            oom_unlock(memcg);
            // Others may have waited while this task killed.
            memcg_oom_recover(memcg);
        }
    }
    current->memcg_oom.memcg = nullptr;
    css_put(&memcg->css);
    return true;
}

int mem_cgroup_oom_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd,
                                  const char *)
{
    auto *event = (struct mem_cgroup_eventfd_list *)kmalloc(sizeof(struct mem_cgroup_eventfd_list), GFP_KERNEL);
    if (!event)
        return -ENOMEM;
    // mark_under_oom() runs before oom_notify(), so a listener added too late for the notification
    // finds under_oom still raised and is signalled below, as long as the condition lasts.
    spin_lock(&memcg_oom_lock);
    event->eventfd = eventfd;
    list_add(&event->list, &memcg->oom_notify);
    // Already under the condition: tell it at once.
    if (atomic_read(&memcg->under_oom))
        eventfd_signal(eventfd, 1);
    spin_unlock(&memcg_oom_lock);
    return 0;
}

void mem_cgroup_oom_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
    struct mem_cgroup_eventfd_list *ev, *tmp;
    spin_lock(&memcg_oom_lock);
    // The safe form of the walk is needed because entries are freed on the way. All entries of the
    // event file go, even if it was registered more than once.
    list_for_each_entry_safe(ev, tmp, &memcg->oom_notify, list) {
        if (ev->eventfd == eventfd) {
            list_del(&ev->list);
            kfree(ev);
        }
    }
    spin_unlock(&memcg_oom_lock);
}

} // extern "C"

// ---------------------------------------------------------------------------
// The group's report

namespace memcg {

// These three tables are indexed by the enum values and list numbers, so their order must follow
// those.
const char *const stat_names[MEM_CGROUP_STAT_NSTATS] = {
    "cache", "rss", "rss_huge", "mapped_file", "writeback", "swap",
};
const char *const events_names[MEM_CGROUP_EVENTS_NSTATS] = {
    "pgpgin", "pgpgout", "pgfault", "pgmajfault",
};
const char *const lru_names[NR_LRU_LISTS] = {
    "inactive_anon", "active_anon", "inactive_file", "active_file", "unevictable",
};

// One buffer for every path in the report; oom_info_lock keeps two reports from overwriting each
// other's names.
static char memcg_name_buf[PATH_MAX_OOM];

} // namespace memcg

extern "C" void mem_cgroup_print_oom_info(struct mem_cgroup *memcg, struct task_struct *p)
{
    if (!p)
        return;
    mutex_lock(&oom_info_lock);
    rcu_read_lock();
    struct cgroup *task_cgrp = task_cgroup(p, mem_cgroup_subsys_id);
    if (cgroup_path(task_cgrp, memcg_name_buf, PATH_MAX_OOM) >= 0)
        pr_info("Task in %s killed", memcg_name_buf);
    if (cgroup_path(memcg->css.cgroup, memcg_name_buf, PATH_MAX_OOM) >= 0)
        pr_cont(" as a result of limit of %s\n", memcg_name_buf);
    rcu_read_unlock();

    // Counters are in bytes, and the shift by 10 prints them in KB.
    pr_info("memory: usage %llukB, limit %llukB, failcnt %llu\n",
            res_counter_read_u64(&memcg->res, RES_USAGE) >> 10,
            res_counter_read_u64(&memcg->res, RES_LIMIT) >> 10,
            res_counter_read_u64(&memcg->res, RES_FAILCNT));
    pr_info("memory+swap: usage %llukB, limit %llukB, failcnt %llu\n",
            res_counter_read_u64(&memcg->memsw, RES_USAGE) >> 10,
            res_counter_read_u64(&memcg->memsw, RES_LIMIT) >> 10,
            res_counter_read_u64(&memcg->memsw, RES_FAILCNT));
    pr_info("kmem: usage %llukB, limit %llukB, failcnt %llu\n",
            res_counter_read_u64(&memcg->kmem, RES_USAGE) >> 10,
            res_counter_read_u64(&memcg->kmem, RES_LIMIT) >> 10,
            res_counter_read_u64(&memcg->kmem, RES_FAILCNT));

    // One line for each group of the subtree, so the report shows where below the limit the memory
    // sits.
    for (struct mem_cgroup *iter = mem_cgroup_iter(memcg, nullptr, nullptr); iter;
         iter = mem_cgroup_iter(memcg, iter, nullptr)) {
        pr_info("Memory cgroup stats");
        rcu_read_lock();
        if (cgroup_path(iter->css.cgroup, memcg_name_buf, PATH_MAX_OOM) >= 0)
            pr_cont(" for %s", memcg_name_buf);
        rcu_read_unlock();
        pr_cont(":");
        for (int i = 0; i < MEM_CGROUP_STAT_NSTATS; i++) {
            if (i == MEM_CGROUP_STAT_SWAP && !do_swap_account)
                continue;
            // Counts are in pages, and 4 is the size of a page in KB: 256 pages print as 1024KB.
            pr_cont(" %s:%ldKB", stat_names[i],
                    mem_cgroup_read_stat(iter, (enum mem_cgroup_stat_index)i) * 4);
        }
        for_each_lru(i)
            pr_cont(" %s:%luKB", lru_names[i], mem_cgroup_nr_lru_pages(iter, 1u << i) * 4);
        pr_cont("\n");
    }
    mutex_unlock(&oom_info_lock);
}
