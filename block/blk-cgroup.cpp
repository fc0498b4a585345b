// The blkio control group's core: a blkcg per cgroup, a blkg per cgroup
// and request queue with the data of each policy enabled on the queue, the
// policy registry, the counters' printing and the per-device configuration
// line. Lock order: queue lock, then blkcg->lock; paths that start from the
// cgroup only try the queue lock.
#include <tovra/blk-cgroup.h>
#include <tovra/blk-cgroup-conf.h>
#include <tovra/blkdev.h>
#include <tovra/genhd.h>
#include <tovra/iocontext.h>
#include <tovra/seq_file.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include <tovra/delay.h>
#include <tovra/hrtimer.h>
#include <tovra/module.h>
#include <tovra/device.h>
#include <tovra/sched.h>
#include <tovra/signal.h>
#include <tovra/errno.h>
#include <tovra/bug.h>
#include "blk.h"

extern "C" {

// Pairs cgroups with request queues: a blkg is found through its group's radix tree by queue id,
// or from the queue's own list. Activating a policy on a queue creates the root blkg and hangs
// that policy's data on the queue's blkgs; lookups under the queue lock then add missing groups,
// parent first. A blkg leaves the tree and lists when its queue, its group or the queue's last
// policy goes, and its memory follows after the last reference and a grace period. Printing,
// resetting and configuring hold the queue lock while they touch policy data.
DEFINE_MUTEX(blkcg_pol_mutex);    // the registry, activation bookkeeping, stats reset

// The root group weighs as much as a group can.
struct blkcg blkcg_root = {.cfq_weight = 1000, .cfq_leaf_weight = 1000};
EXPORT_SYMBOL_GPL(blkcg_root);

// Indexed by plid, which is also the index into blkg->pd and the bit number in q->blkcg_pols. A
// slot is null while no policy is registered there.
struct blkcg_policy *blkcg_policy[BLKCG_MAX_POLS];

// Source of blkcg->id: the first group made under a parent gets 1, while the static root stays at
// 0.
static atomic64_t blkcg_next_id = ATOMIC64_INIT(0);

static bool blkcg_policy_enabled_id(struct request_queue *q, int plid)
{
    return test_bit(plid, q->blkcg_pols);
}

// Undoes blkg_alloc, also when that stopped half way: the zeroed blkg has null for policy data not
// yet allocated, which kfree ignores. The css and parent references are not dropped here, so a
// published blkg must go through blkg_put instead.
static void blkg_free(struct blkcg_gq *blkg)
{
    if (!blkg)
        return;
    for (int i = 0; i < BLKCG_MAX_POLS; i++)
        kfree(blkg->pd[i]);
    blk_exit_rl(&blkg->rl);
    kfree(blkg);
}

// Builds a blkg that nothing else can see yet, with zeroed data for the policies enabled on q at
// this moment. It takes no css reference; blkg_create does that. Returns null when memory runs
// out.
static struct blkcg_gq *blkg_alloc(struct blkcg *blkcg, struct request_queue *q, gfp_t gfp)
{
    auto *blkg = (struct blkcg_gq *)kzalloc_node(sizeof(struct blkcg_gq), gfp, q->node);
    if (!blkg)
        return nullptr;
    blkg->q = q;
    INIT_LIST_HEAD(&blkg->q_node);
    blkg->blkcg = blkcg;
    // The creation reference, dropped by blkg_destroy, or by blkg_create when the tree insertion
    // fails.
    atomic_set(&blkg->refcnt, 1);

    // The root blkg's requests come from the queue's root list.
    if (blkcg != &blkcg_root) {
        if (blk_init_rl(&blkg->rl, q, gfp))
            goto err_free;
        blkg->rl.blkg = blkg;
    }

    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        struct blkcg_policy *pol = blkcg_policy[i];
        if (!blkcg_policy_enabled(q, pol))
            continue;
        auto *pd = (struct blkg_policy_data *)kzalloc_node(pol->pd_size, gfp, q->node);
        if (!pd)
            goto err_free;
        blkg->pd[i] = pd;
        pd->blkg = blkg;
        pd->plid = i;
    }
    return blkg;

err_free:
    blkg_free(blkg);
    return nullptr;
}

// RCU and the queue lock held. Consumes new_blkg in every case.
static struct blkcg_gq *blkg_create(struct blkcg *blkcg, struct request_queue *q,
                             struct blkcg_gq *new_blkg)
{
    // The result is a blkg or an error pointer, not null. The parent group must already have its
    // blkg on q; blkg_lookup_create sees to that by working from the top.
    struct blkcg_gq *blkg;
    int ret;

    // Pins the group until __blkg_release_rcu puts it. The try fails for a group already on its
    // way out, which must not gain new blkgs.
    if (!css_tryget(&blkcg->css)) {
        ret = -EINVAL;
        goto err_free_blkg;
    }

    if (!new_blkg) {
        new_blkg = blkg_alloc(blkcg, q, GFP_ATOMIC);
        if (!new_blkg) {
            ret = -ENOMEM;
            goto err_put_css;
        }
    }
    blkg = new_blkg;

    if (blkcg_parent(blkcg)) {
        blkg->parent = __blkg_lookup(blkcg_parent(blkcg), q, false);
        if (WARN_ON_ONCE(!blkg->parent)) {
            ret = -EINVAL;
            goto err_put_css;
        }
        blkg_get(blkg->parent);
    }

    // The policies initialise their data before the blkg enters the tree or a list, so a lookup
    // cannot return it half set up.
    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        struct blkcg_policy *pol = blkcg_policy[i];
        if (blkg->pd[i] && pol->pd_init_fn)
            pol->pd_init_fn(blkg);
    }

    spin_lock(&blkcg->lock);
    // If the insertion fails, the blkg stays off both lists and pd_online_fn is not called.
    ret = radix_tree_insert(&blkcg->blkg_tree, q->id, blkg);
    if (likely(!ret)) {
        hlist_add_head_rcu(&blkg->blkcg_node, &blkcg->blkg_list);
        list_add(&blkg->q_node, &q->blkg_list);
        for (int i = 0; i < BLKCG_MAX_POLS; i++) {
            struct blkcg_policy *pol = blkcg_policy[i];
            if (blkg->pd[i] && pol->pd_online_fn)
                pol->pd_online_fn(blkg);
        }
    }
    blkg->online = true;
    spin_unlock(&blkcg->lock);

    if (!ret) {
        if (blkcg == &blkcg_root) {
            q->root_blkg = blkg;
            q->root_rl.blkg = blkg;
        }
        return blkg;
    }
    // The creation reference frees it, with the parent and css references.
    blkg_put(blkg);
    return (struct blkcg_gq *)ERR_PTR(ret);

// Falls through to the free. After a failed allocation new_blkg is still null here, which
// blkg_free accepts.
err_put_css:
    css_put(&blkcg->css);
err_free_blkg:
    blkg_free(new_blkg);
    return (struct blkcg_gq *)ERR_PTR(ret);
}

// Queue lock and the blkg's cgroup lock held.
static void blkg_destroy(struct blkcg_gq *blkg)
{
    // Takes the blkg out of the tree and both lists, then drops the creation reference. The memory
    // may outlive this call, since others can hold references and RCU readers may still be walking
    // past it.
    struct blkcg *blkcg = blkg->blkcg;
    struct request_queue *q = blkg->q;

    lockdep_assert_held(q->queue_lock);

    WARN_ON_ONCE(list_empty(&blkg->q_node));
    WARN_ON_ONCE(hlist_unhashed(&blkg->blkcg_node));

    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        struct blkcg_policy *pol = blkcg_policy[i];
        if (blkg->pd[i] && pol && pol->pd_offline_fn)
            pol->pd_offline_fn(blkg);
    }
    blkg->online = false;

    radix_tree_delete(&blkcg->blkg_tree, q->id);
    list_del_init(&blkg->q_node);
    hlist_del_init_rcu(&blkg->blkcg_node);

    // __blkg_lookup tries the hint before the tree, so a hint left behind would go on handing out
    // the destroyed blkg.
    if (rcu_access_pointer(blkcg->blkg_hint) == blkg)
        rcu_assign_pointer(blkcg->blkg_hint, nullptr);

    if (blkcg == &blkcg_root) {
        q->root_blkg = nullptr;
        q->root_rl.blkg = nullptr;
    }
    blkg_put(blkg);
}

// Queue lock held.
static void blkg_destroy_all(struct request_queue *q)
{
    struct blkcg_gq *blkg, *n;
    // The safe walk is needed because blkg_destroy unlinks the entry the loop stands on.
    list_for_each_entry_safe(blkg, n, &q->blkg_list, q_node) {
        struct blkcg *blkcg = blkg->blkcg;
        spin_lock(&blkcg->lock);
        blkg_destroy(blkg);
        spin_unlock(&blkcg->lock);
    }
}

static void blkcg_init_object(struct blkcg *blkcg)
{
    spin_lock_init(&blkcg->lock);
    INIT_RADIX_TREE(&blkcg->blkg_tree, GFP_ATOMIC);
    INIT_HLIST_HEAD(&blkcg->blkg_list);
}

// The disk of a configuration line: a whole disk only, with a reference.
static void blkg_conf_put_disk(struct gendisk *disk)
{
    // Read before put_disk, which may free the disk. The module reference goes last, so the
    // driver's code stays loaded while the disk is put.
    struct module *owner = disk->fops->owner;
    put_disk(disk);
    module_put(owner);
}


const char *blkg_dev_name(struct blkcg_gq *blkg)
{
    // A queue whose backing_dev_info has no device gives null, and the prfill helpers then print
    // nothing and count 0.
    if (blkg->q->backing_dev_info.dev)
        return dev_name(blkg->q->backing_dev_info.dev);
    return nullptr;
}

// The policies' exit hooks run first, while the group is still pinned, and the blkg is freed last
// because both puts read it. The put of the parent may drop its last reference, so releases can
// climb the hierarchy one level at a time.
void __blkg_release_rcu(struct rcu_head *rcu_head)
{
    struct blkcg_gq *blkg = container_of(rcu_head, struct blkcg_gq, callback_head);

    for (int i = 0; i < BLKCG_MAX_POLS; i++) {
        struct blkcg_policy *pol = blkcg_policy[i];
        if (blkg->pd[i] && pol && pol->pd_exit_fn)
            pol->pd_exit_fn(blkg);
    }
    css_put(&blkg->blkcg->css);
    if (blkg->parent)
        blkg_put(blkg->parent);
    blkg_free(blkg);
}
EXPORT_SYMBOL_GPL(__blkg_release_rcu);

// Tries the one-entry hint first, and searches the tree by q->id when the hint is empty or belongs
// to another queue. Unlike blkg_lookup it also answers for a bypassing queue, which
// blkcg_activate_policy needs, as it looks up the root blkg during its own bypass.
struct blkcg_gq *__blkg_lookup(struct blkcg *blkcg, struct request_queue *q, bool update_hint)
{
    struct blkcg_gq *blkg = rcu_dereference(blkcg->blkg_hint);
    if (blkg && blkg->q == q)
        return blkg;

    blkg = (struct blkcg_gq *)radix_tree_lookup(&blkcg->blkg_tree, q->id);
    if (blkg && blkg->q == q) {
        if (update_hint) {
            // blkg_destroy clears the hint under the queue lock. Storing it without that lock
            // could come after the clearing and leave the hint on a blkg that is gone.
            lockdep_assert_held(q->queue_lock);
            rcu_assign_pointer(blkcg->blkg_hint, blkg);
        }
        return blkg;
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(__blkg_lookup);

struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q)
{
    // Null therefore means either no blkg or a queue in bypass; a caller cannot tell the two
    // apart.
    if (unlikely(blk_queue_bypass(q)))
        return nullptr;
    return __blkg_lookup(blkcg, q, false);
}
EXPORT_SYMBOL_GPL(blkg_lookup);

struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q)
{
    lockdep_assert_held(q->queue_lock);

    // A dying queue gives -EINVAL, which is final. A live queue in bypass gives -EBUSY, which
    // blkg_conf_prep turns into a restarted write.
    if (unlikely(blk_queue_bypass(q)))
        return (struct blkcg_gq *)ERR_PTR(blk_queue_dying(q) ? -EINVAL : -EBUSY);

    struct blkcg_gq *blkg = __blkg_lookup(blkcg, q, true);
    if (blkg)
        return blkg;

    // Top down, so that every new blkg finds its parent's.
    for (;;) {
        // Climbs until the parent has a blkg or there is no parent. With root > A > B and just the
        // root's blkg present, asking for B creates A's in the first round and B's in the second,
        // then returns. On an error the loop stops, but blkgs already made for ancestors stay.
        struct blkcg *pos = blkcg;
        struct blkcg *parent = blkcg_parent(blkcg);
        while (parent && !__blkg_lookup(parent, q, false)) {
            pos = parent;
            parent = blkcg_parent(parent);
        }
        blkg = blkg_create(pos, q, nullptr);
        if (pos == blkcg || IS_ERR(blkg))
            return blkg;
    }
}
EXPORT_SYMBOL_GPL(blkg_lookup_create);

// ---- Request lists -------------------------------------------------------------

struct request_list *__blk_queue_next_rl(struct request_list *rl, struct request_queue *q)
{
    // The walk starts at root_rl and goes on through the blkgs in list order, with the list head
    // as its end. For the list A, root, B it gives root_rl, A's list, B's list and then null.
    struct list_head *ent;
    struct blkcg_gq *blkg;

    if (rl == &q->root_rl) {
        ent = &q->blkg_list;
        if (list_empty(ent))
            return nullptr;
    } else {
        blkg = container_of(rl, struct blkcg_gq, rl);
        ent = &blkg->q_node;
    }

    // The root blkg's list is root_rl, already visited.
    do {
        ent = ent->next;
        if (ent == &q->blkg_list)
            return nullptr;
        blkg = container_of(ent, struct blkcg_gq, q_node);
    } while (blkg == q->root_blkg);
    return &blkg->rl;
}

// ---- The queue's life --------------------------------------------------------------

int blkcg_init_queue(struct request_queue *q)
{
    return blk_throtl_init(q);
}

void blkcg_drain_queue(struct request_queue *q)
{
    lockdep_assert_held(q->queue_lock);
    // Nothing to drain before the queue is fully set up.
    if (!q->root_blkg)
        return;
    blk_throtl_drain(q);
}

void blkcg_exit_queue(struct request_queue *q)
{
    spin_lock_irq(q->queue_lock);
    blkg_destroy_all(q);
    spin_unlock_irq(q->queue_lock);
    // The groups are released a grace period after their last put, and a
    // policy's release stops their timers, which run on the queue and the
    // policy's data of the queue: both must outlive it.
    rcu_barrier();
    blk_throtl_exit(q);
}

// ---- Policies ------------------------------------------------------------------

int blkcg_policy_register(struct blkcg_policy *pol)
{
    // blkg_alloc and blkcg_activate_policy write the blkg pointer and plid into the front of a
    // pd_size allocation, so it must at least hold that common header.
    if (WARN_ON(pol->pd_size < sizeof(struct blkg_policy_data)))
        return -EINVAL;

    mutex_lock(&blkcg_pol_mutex);
    int i;
    for (i = 0; i < BLKCG_MAX_POLS; i++)
        if (!blkcg_policy[i])
            break;
    // The table does not grow. A policy too many is refused before its plid is set or its files
    // are added.
    if (i >= BLKCG_MAX_POLS) {
        mutex_unlock(&blkcg_pol_mutex);
        return -ENOSPC;
    }
    pol->plid = i;
    blkcg_policy[i] = pol;
    if (pol->cftypes)
        WARN_ON(cgroup_add_cftypes(&blkio_subsys, pol->cftypes));
    mutex_unlock(&blkcg_pol_mutex);
    return 0;
}
EXPORT_SYMBOL_GPL(blkcg_policy_register);

void blkcg_policy_unregister(struct blkcg_policy *pol)
{
    mutex_guard g(&blkcg_pol_mutex);
    // Keeps a policy that is not in its slot, such as one already unregistered, from emptying a
    // slot another policy has taken since.
    if (WARN_ON(blkcg_policy[pol->plid] != pol))
        return;
    if (pol->cftypes)
        cgroup_rm_cftypes(pol->cftypes);
    blkcg_policy[pol->plid] = nullptr;
}
EXPORT_SYMBOL_GPL(blkcg_policy_unregister);

int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol)
{
    // Works in two passes: the blkgs are counted under the queue lock, the data is allocated with
    // the lock dropped because GFP_KERNEL may sleep, and a second pass hands it out. new_blkg
    // carries no data for pol, whose bit is not set yet; the root blkg gets it in the second pass
    // like the others.
    LIST_HEAD(pds);
    struct blkcg_gq *blkg, *new_blkg;
    struct blkg_policy_data *pd, *n;
    int cnt = 0, ret;
    bool preloaded;

    if (blkcg_policy_enabled(q, pol))
        return 0;

    // Sleeping allocation first; bypass keeps new blkgs out meanwhile.
    new_blkg = blkg_alloc(&blkcg_root, q, GFP_KERNEL);
    if (!new_blkg)
        return -ENOMEM;

    blk_queue_bypass_start(q);
    // Sets tree nodes aside while sleeping is still allowed, since blkg_create inserts under the
    // queue lock. A failed preload is not fatal: the insertion is tried anyway, and the matching
    // end call is skipped.
    preloaded = !radix_tree_preload(GFP_KERNEL);

    spin_lock_irq(q->queue_lock);
    rcu_read_lock();
    blkg = __blkg_lookup(&blkcg_root, q, false);
    if (blkg)
        blkg_free(new_blkg);
    else
        blkg = blkg_create(&blkcg_root, q, new_blkg);
    rcu_read_unlock();
    if (preloaded)
        radix_tree_preload_end();

    // blkg_create has consumed new_blkg even on failure, so there is nothing to free here, and pds
    // is still empty.
    if (IS_ERR(blkg)) {
        ret = PTR_ERR(blkg);
        goto out_unlock;
    }
    list_for_each_entry(blkg, &q->blkg_list, q_node)
        cnt++;
    spin_unlock_irq(q->queue_lock);

    while (cnt--) {
        pd = (struct blkg_policy_data *)kzalloc_node(pol->pd_size, GFP_KERNEL, q->node);
        if (!pd) {
            ret = -ENOMEM;
            goto out_free;
        }
        list_add_tail(&pd->alloc_node, &pds);
    }

    spin_lock_irq(q->queue_lock);
    list_for_each_entry(blkg, &q->blkg_list, q_node) {
        // Blkgs may go between the passes, as removing a cgroup does not wait for bypass, but none
        // should arrive. With 3 counted and one gone since, two get data and the third allocation
        // stays on pds, to be freed at the end.
        if (WARN_ON(list_empty(&pds))) {
            ret = -ENOMEM;
            goto out_unlock;
        }
        pd = list_first_entry(&pds, struct blkg_policy_data, alloc_node);
        // Off the list before it is handed over, or the final loop would free data that a blkg now
        // owns.
        list_del_init(&pd->alloc_node);

        spin_lock(&blkg->blkcg->lock);
        blkg->pd[pol->plid] = pd;
        pd->blkg = blkg;
        pd->plid = pol->plid;
        pol->pd_init_fn(blkg);
        spin_unlock(&blkg->blkcg->lock);
    }
    // Set once the blkgs on the queue have their data, and still under the queue lock. Whoever
    // sees the bit under that lock may use pd[plid] without a null check, as blkcg_print_blkgs
    // does.
    __set_bit(pol->plid, q->blkcg_pols);
    ret = 0;

out_unlock:
    spin_unlock_irq(q->queue_lock);
// A failed allocation enters here, with the queue lock already dropped. On success the loop below
// frees just the surplus.
out_free:
    blk_queue_bypass_end(q);
    list_for_each_entry_safe(pd, n, &pds, alloc_node)
        kfree(pd);
    return ret;
}
EXPORT_SYMBOL_GPL(blkcg_activate_policy);

void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol)
{
    if (!blkcg_policy_enabled(q, pol))
        return;

    blk_queue_bypass_start(q);
    spin_lock_irq(q->queue_lock);
    // Cleared first, so that the check for remaining policies does not count this one.
    __clear_bit(pol->plid, q->blkcg_pols);

    bool any = false;
    for (int i = 0; i < BLKCG_MAX_POLS; i++)
        any |= blkcg_policy_enabled_id(q, i);
    // With no policy left all blkgs are destroyed, the loop below finds an empty list, and the
    // exit hook and kfree are left to __blkg_release_rcu. Otherwise the blkgs stay and lose just
    // this policy's data: switching a throttled queue from cfq to noop keeps its root blkg, with a
    // null pd for CFQ.
    if (!any)
        blkg_destroy_all(q);

    struct blkcg_gq *blkg;
    list_for_each_entry(blkg, &q->blkg_list, q_node) {
        spin_lock(&blkg->blkcg->lock);
        if (pol->pd_offline_fn)
            pol->pd_offline_fn(blkg);
        if (pol->pd_exit_fn)
            pol->pd_exit_fn(blkg);
        kfree(blkg->pd[pol->plid]);
        blkg->pd[pol->plid] = nullptr;
        spin_unlock(&blkg->blkcg->lock);
    }
    spin_unlock_irq(q->queue_lock);
    blk_queue_bypass_end(q);
}
EXPORT_SYMBOL_GPL(blkcg_deactivate_policy);

// ---- Statistics and printing ------------------------------------------------------

void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
                       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int),
                       const struct blkcg_policy *pol, int data, bool show_total)
{
    // prfill prints a device's lines and returns what they add to the total. Queues where pol is
    // not enabled are passed over, as their blkgs have no data for it.
    struct blkcg_gq *blkg;
    u64 total = 0;

    rcu_read_lock();
    hlist_for_each_entry_rcu(blkg, &blkcg->blkg_list, blkcg_node) {
        // The pointer returned is the lock actually taken. Unlocking that one, rather than reading
        // q->queue_lock again, keeps the pair matched if the queue trades its lock.
        spinlock_t *lock = blk_lock_queue_lock(blkg->q);
        if (blkcg_policy_enabled(blkg->q, pol))
            total += prfill(sf, blkg->pd[pol->plid], data);
        spin_unlock(lock);
    }
    rcu_read_unlock();

    if (show_total)
        seq_printf(sf, "Total %llu\n", (unsigned long long)total);
}
EXPORT_SYMBOL_GPL(blkcg_print_blkgs);

u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v)
{
    const char *dname = blkg_dev_name(pd->blkg);
    if (!dname)
        return 0;
    seq_printf(sf, "%s %llu\n", dname, (unsigned long long)v);
    return v;
}
EXPORT_SYMBOL_GPL(__blkg_prfill_u64);

u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd,
                         const struct blkg_rwstat *rwstat)
{
    static const char *const rwstr[BLKG_RWSTAT_NR] = {"Read", "Write", "Sync", "Async"};
    const char *dname = blkg_dev_name(pd->blkg);
    if (!dname)
        return 0;
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        seq_printf(sf, "%s %s %llu\n", dname, rwstr[i], (unsigned long long)rwstat->cnt[i]);
    // Total adds Read and Write and leaves Sync and Async out: counts of 3, 2, 4 and 1 print a
    // total of 5.
    u64 v = rwstat->cnt[BLKG_RWSTAT_READ] + rwstat->cnt[BLKG_RWSTAT_WRITE];
    seq_printf(sf, "%s Total %llu\n", dname, (unsigned long long)v);
    return v;
}
EXPORT_SYMBOL_GPL(__blkg_prfill_rwstat);

u64 blkg_prfill_stat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    // off is the counter's byte offset from the start of the policy's data, which begins with pd.
    return __blkg_prfill_u64(sf, pd, blkg_stat_read((const struct blkg_stat *)((char *)pd + off)));
}
EXPORT_SYMBOL_GPL(blkg_prfill_stat);

u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    struct blkg_rwstat rwstat = blkg_rwstat_read((const struct blkg_rwstat *)((char *)pd + off));
    return __blkg_prfill_rwstat(sf, pd, &rwstat);
}
EXPORT_SYMBOL_GPL(blkg_prfill_rwstat);

} // extern "C"

// The counter at `off` of every online group of pd's subtree on pd's queue.
template <typename F>
static void for_each_online_descendant_counter(struct blkg_policy_data *pd, int off, F f)
{
    // pd's own group is visited along with those below it; a group without an online blkg on this
    // queue is skipped. f gets the counter's address as plain bytes and must cast it to the type
    // that lies at off.
    struct blkcg_policy *pol = blkcg_policy[pd->plid];
    struct blkcg_gq *pd_blkg = pd->blkg;
    struct cgroup_subsys_state *pos_css;

    rcu_read_lock();
    css_for_each_descendant_pre(pos_css, &pd_blkg->blkcg->css) {
        struct blkcg_gq *pos_blkg = __blkg_lookup(css_to_blkcg(pos_css), pd_blkg->q, false);
        if (!pos_blkg || !pos_blkg->online)
            continue;
        struct blkg_policy_data *pos_pd = blkg_to_pd(pos_blkg, pol);
        if (pos_pd)
            f((const char *)pos_pd + off);
    }
    rcu_read_unlock();
}

extern "C" {

// Queue lock held (the caller prints under it).
u64 blkg_stat_recursive_sum(struct blkg_policy_data *pd, int off)
{
    // Includes pd's own counter: 5 in the group with 2 and 3 in its two children gives 10.
    u64 sum = 0;
    for_each_online_descendant_counter(pd, off, [&](const char *counter) {
        sum += blkg_stat_read((const struct blkg_stat *)counter);
    });
    return sum;
}
EXPORT_SYMBOL_GPL(blkg_stat_recursive_sum);

struct blkg_rwstat blkg_rwstat_recursive_sum(struct blkg_policy_data *pd, int off)
{
    struct blkg_rwstat sum = {};
    for_each_online_descendant_counter(pd, off, [&](const char *counter) {
        struct blkg_rwstat tmp = blkg_rwstat_read((const struct blkg_rwstat *)counter);
        for (int i = 0; i < BLKG_RWSTAT_NR; i++)
            sum.cnt[i] += tmp.cnt[i];
    });
    return sum;
}
EXPORT_SYMBOL_GPL(blkg_rwstat_recursive_sum);

// ---- Configuration lines ----------------------------------------------------------

int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, const char *input,
                   struct blkg_conf_ctx *ctx)
{
    // Success returns with the RCU read lock, the queue lock and the disk reference held, so that
    // the caller can store ctx->v in the blkg's data, and blkg_conf_finish must follow. On failure
    // nothing stays held, ctx is not written and finish must not be called.
    unsigned int major, minor;
    u64 v;
    int part;

    if (blkg_conf_parse(input, &major, &minor, &v))
        return -EINVAL;

    struct gendisk *disk = get_gendisk(MKDEV(major, minor), &part);
    if (!disk)
        return -EINVAL;
    // A nonzero part means the number named a partition. get_gendisk has taken its references by
    // then, so they are given back before the refusal.
    if (part) {
        blkg_conf_put_disk(disk);
        return -EINVAL;
    }

    rcu_read_lock();
    spin_lock_irq(disk->queue->queue_lock);

    struct blkcg_gq *blkg;
    if (blkcg_policy_enabled(disk->queue, pol))
        blkg = blkg_lookup_create(blkcg, disk->queue);
    else
        blkg = (struct blkcg_gq *)ERR_PTR(-EINVAL);

    if (IS_ERR(blkg)) {
        int ret = PTR_ERR(blkg);
        spin_unlock_irq(disk->queue->queue_lock);
        rcu_read_unlock();
        blkg_conf_put_disk(disk);
        // A bypassing queue is transient: the write is retried.
        if (ret == -EBUSY) {
            // Sleeping is possible here because both locks are already released, and it keeps the
            // restarted write from spinning on the bypass. The pending flag sends the task through
            // signal handling on its way out of the system call, where -ERESTARTNOINTR starts the
            // write again instead of reaching the user as an error.
            msleep(10);
            set_tsk_thread_flag(current, TIF_SIGPENDING);
            ret = -ERESTARTNOINTR;
        }
        return ret;
    }

    ctx->disk = disk;
    ctx->blkg = blkg;
    ctx->v = v;
    return 0;
}
EXPORT_SYMBOL_GPL(blkg_conf_prep);

void blkg_conf_finish(struct blkg_conf_ctx *ctx)
{
    // Releases in the reverse order of blkg_conf_prep. The disk goes last because the queue lock
    // is reached through it.
    spin_unlock_irq(ctx->disk->queue->queue_lock);
    rcu_read_unlock();
    blkg_conf_put_disk(ctx->disk);
}
EXPORT_SYMBOL_GPL(blkg_conf_finish);

// ---- The controller -----------------------------------------------------------------

int blkcg_reset_stats(struct cgroup_subsys_state *css, struct cftype *cftype, u64 val)
{
    (void)cftype;
    (void)val;
    // The value written is ignored, so 0 resets just as 1 does. What is cleared is up to the
    // policy's hook: CFQ, for one, keeps its sector count.
    struct blkcg *blkcg = css_to_blkcg(css);
    struct blkcg_gq *blkg;

    // The counters' writers hold the queue lock, which comes before the
    // group's: the blkgs are walked under RCU, as for printing, and each
    // is reset under its queue's lock (with it, its policy data is there
    // exactly while the policy is enabled on the queue).
    mutex_guard g(&blkcg_pol_mutex);
    rcu_read_lock();
    hlist_for_each_entry_rcu(blkg, &blkcg->blkg_list, blkcg_node) {
        spinlock_t *lock = blk_lock_queue_lock(blkg->q);
        for (int i = 0; i < BLKCG_MAX_POLS; i++) {
            struct blkcg_policy *pol = blkcg_policy[i];
            if (blkcg_policy_enabled(blkg->q, pol) && pol->pd_reset_stats_fn)
                pol->pd_reset_stats_fn(blkg);
        }
        spin_unlock(lock);
    }
    rcu_read_unlock();
    return 0;
}

struct cftype blkcg_files[] = {
    {
        .name = "reset_stats",
        .write_u64 = blkcg_reset_stats,
    },
    {} // terminate
};

static struct cgroup_subsys_state *blkcg_css_alloc(struct cgroup_subsys_state *parent_css)
{
    struct blkcg *blkcg;

    if (!parent_css) {
        // The group without a parent is the static blkcg_root, with its weights preset to 1000;
        // others start at half of that.
        blkcg = &blkcg_root;
    } else {
        blkcg = (struct blkcg *)kzalloc(sizeof(*blkcg), GFP_KERNEL);
        if (!blkcg)
            return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
        blkcg->cfq_weight = 500;
        blkcg->cfq_leaf_weight = 500;
        blkcg->id = (u64)atomic64_inc_return(&blkcg_next_id);
    }
    blkcg_init_object(blkcg);
    return &blkcg->css;
}

static void blkcg_css_offline(struct cgroup_subsys_state *css)
{
    // The group lock is taken first here, so the queue lock may just be tried: its holder may be
    // waiting for this group's lock in blkg_destroy_all, and waiting for it in turn would
    // deadlock. After a failed try the group lock is let go so that the holder can proceed. Each
    // round reads the list head afresh, since the blkg seen before may be gone.
    struct blkcg *blkcg = css_to_blkcg(css);

    spin_lock_irq(&blkcg->lock);
    while (!hlist_empty(&blkcg->blkg_list)) {
        struct blkcg_gq *blkg = hlist_entry(blkcg->blkg_list.first, struct blkcg_gq, blkcg_node);
        if (spinlock_t *lock = blk_trylock_queue_lock(blkg->q)) {
            blkg_destroy(blkg);
            spin_unlock(lock);
        } else {
            spin_unlock_irq(&blkcg->lock);
            cpu_chill();
            spin_lock_irq(&blkcg->lock);
        }
    }
    spin_unlock_irq(&blkcg->lock);
}

static void blkcg_css_free(struct cgroup_subsys_state *css)
{
    struct blkcg *blkcg = css_to_blkcg(css);
    // blkcg_root is static storage and must not reach kfree.
    if (blkcg != &blkcg_root)
        kfree(blkcg);
}

static int blkcg_can_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    struct task_struct *task;
    int ret = 0;

    // A context shared between tasks would carry them into one group.
    cgroup_taskset_for_each(task, css, tset) {
        // Keeps the task's io_context in place between reading the pointer and reading its
        // nr_tasks.
        task_lock(task);
        struct io_context *ioc = task->io_context;
        // One such task refuses the whole set: the loop stops at it and -EINVAL is returned. A
        // task with no io_context passes.
        if (ioc && atomic_read(&ioc->nr_tasks) > 1)
            ret = -EINVAL;
        task_unlock(task);
        if (ret)
            break;
    }
    return ret;
}

} // extern "C"

// Declared by the control-group core, whose linkage it takes.
struct cgroup_subsys blkio_subsys = {
    .css_alloc = blkcg_css_alloc,
    .css_offline = blkcg_css_offline,
    .css_free = blkcg_css_free,
    .can_attach = blkcg_can_attach,
    .subsys_id = blkio_subsys_id,
    .name = "blkio",
    .base_cftypes = blkcg_files,
};
EXPORT_SYMBOL_GPL(blkio_subsys);
