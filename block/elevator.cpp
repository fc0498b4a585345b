// The I/O scheduler framework: the registry of scheduler types, a queue's
// instance and switching it, the back-merge hash, insertion at the
// positions the block layer asks for, and the move to the dispatch list.
//
// The queue lock guards the dispatch list, the hash, last_merge, nr_sorted,
// end_sector, boundary_rq and the scheduler calls (but init/exit, set_req
// and the link hooks). q->sysfs_lock serialises init and switching; the
// instance's sysfs_lock its attributes against its exit.
#include <trace/events/block.h>
#include <tovra/blktrace_api.h>
#include <tovra/pm_runtime.h>
#include <tovra/elevator.h>
#include <tovra/blkdev.h>
#include <tovra/bio.h>
#include <tovra/iocontext.h>
#include <tovra/hash.h>
#include <tovra/rbtree.h>
#include <tovra/slab.h>
#include <tovra/module.h>
#include <tovra/string.h>
#include <tovra/printk.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/export.h>
#include <tovra/init.h>
#include "blk.h"

// Carries I/O between the block layer and a pluggable scheduler. A bio is first offered to
// elv_merge; a request that stays separate goes through __elv_add_request, which for a sorted
// insertion counts it in nr_sorted and hands it to the scheduler's add hook. The scheduler gives
// it back through elv_dispatch_sort or elv_dispatch_add_tail, which undo that bookkeeping. A type
// must pass elv_register before elevator_get can find it, and the module reference taken there
// travels with the instance from elevator_alloc to elevator_release.
static_assert(sizeof(struct io_cq) == 28);

extern "C" {

// Guards elv_list. Nothing that sleeps may run under it, so elevator_get loads modules and
// elv_register creates its cache with the lock released.
DEFINE_SPINLOCK(elv_list_lock);
LIST_HEAD(elv_list);

// ---- The back-merge hash: requests by their end sector ----------------------

static inline sector_t rq_hash_key(const struct request *rq)
{
    // The key is the sector just past the request: 8 sectors at 100 give 108, which is where a bio
    // must start to be appended. A change of the end leaves the request in a stale bucket until
    // elv_rqhash_reposition.
    return blk_rq_pos(rq) + blk_rq_sectors(rq);
}

static inline struct hlist_head *rq_hash_bucket(struct elevator_queue *e, sector_t key)
{
    // The cast drops the upper half of a 64-bit sector, so ends 2^32 sectors apart share a bucket.
    // That makes a chain longer but gives no false hit, as elv_rqhash_find compares the full key.
    return &e->hash[hash_32((u32)key, ELV_HASH_BITS)];
}

static inline bool elv_on_hash(const struct request *rq)
{
    return !hlist_unhashed(&rq->hash);
}

static inline void __elv_rqhash_del(struct request *rq)
{
    // The init form leaves the node marked unhashed, which is what elv_on_hash tests. After a
    // plain hlist_del the next elv_rqhash_add would hit its BUG_ON.
    hlist_del_init(&rq->hash);
}

// The scheduler's own veto after the generic test.
static bool elv_iosched_allow_merge(struct request *rq, struct bio *bio)
{
    struct request_queue *q = rq->q;
    struct elevator_queue *e = q->elevator;
    if (e->type->ops.elevator_allow_merge_fn)
        return e->type->ops.elevator_allow_merge_fn(q, rq, bio);
    return true;
}

// Merges rq into requests already queued that end where it starts, for as
// long as the grown request reaches the next one. True if any merge took it.
static bool elv_attempt_insert_merge(struct request_queue *q, struct request *rq)
{
    if (blk_queue_nomerges(q))
        return false;
    // A hit on the cached candidate ends the work: no chain of further merges is followed, unlike
    // in the loop below.
    if (q->last_merge && blk_attempt_req_merge(q, q->last_merge, rq))
        return true;
    if (blk_queue_noxmerges(q))
        return false;

    // Each merge may make the grown request reach the one before it.
    bool ret = false;
    for (;;) {
        // Take 100..108 and 108..116 queued and a new request 116..124. The lookup of 116 finds
        // the second, which grows to 108..124; the next round looks up 108 and joins that to the
        // first as 100..124; the lookup of 100 finds nothing and ends the loop.
        struct request *__rq = elv_rqhash_find(q, blk_rq_pos(rq));
        if (!__rq || !blk_attempt_req_merge(q, __rq, rq))
            break;
        ret = true;
        rq = __rq;
    }
    return ret;
}

// Runtime power management: a normal request holds the device awake.
static void blk_pm_add_request(struct request_queue *q, struct request *rq)
{
    // The increment sits behind the first two tests, so requests without a device or with REQ_PM
    // are not counted. blk_pm_requeue_request repeats these tests to keep its decrement matched.
    // Only the step from 0 to 1 can ask for a resume.
    if (q->dev && !(rq->cmd_flags & REQ_PM) && q->nr_pending++ == 0 &&
        (q->rpm_status == RPM_SUSPENDED || q->rpm_status == RPM_SUSPENDING))
        pm_request_resume(q->dev);
}

static void blk_pm_requeue_request(struct request *rq)
{
    if (rq->q->dev && !(rq->cmd_flags & REQ_PM))
        rq->q->nr_pending--;
}

static inline bool blk_account_rq(const struct request *rq)
{
    // Tells whether in_flight includes the request. The answer depends on REQ_STARTED, so
    // elv_requeue_request has to ask before it clears that flag.
    return (rq->cmd_flags & REQ_STARTED) && rq->cmd_type == REQ_TYPE_FS;
}

// ---- The "iosched" directory -------------------------------------------------

static ssize_t elv_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    struct elv_fs_entry *entry = container_of(attr, struct elv_fs_entry, attr);
    struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
    if (!entry->show)
        return -EIO;
    // Keeps elevator_exit from tearing down the scheduler's data while the attribute reads it.
    mutex_lock(&e->sysfs_lock);
    ssize_t error = e->type ? entry->show(e, page) : -ENOENT;
    mutex_unlock(&e->sysfs_lock);
    return error;
}

static ssize_t elv_attr_store(struct kobject *kobj, struct attribute *attr, const char *page,
                       size_t length)
{
    struct elv_fs_entry *entry = container_of(attr, struct elv_fs_entry, attr);
    struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
    if (!entry->store)
        return -EIO;
    mutex_lock(&e->sysfs_lock);
    ssize_t error = e->type ? entry->store(e, page, length) : -ENOENT;
    mutex_unlock(&e->sysfs_lock);
    return error;
}

static const struct sysfs_ops elv_sysfs_ops = {
    .show = elv_attr_show,
    .store = elv_attr_store,
};

static void elevator_release(struct kobject *kobj)
{
    struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);
    // Runs when the last kobject reference goes, which can be later than elevator_exit. The
    // reference taken by elevator_get ends here, and e->type has to be read before e is freed.
    module_put(e->type->elevator_owner);
    kfree(e);
}

static struct kobj_type elv_ktype = {
    .release = elevator_release,
    .sysfs_ops = &elv_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

static void elevator_put(struct elevator_type *e)
{
    module_put(e->elevator_owner);
}

extern "C++" {
namespace elv_detail {
pause_point_of<struct request_queue *> switch_note_pause;
}
}

// q->sysfs_lock held. Bypass drains every request that carries private
// data of the old instance, so none refers to it when it is freed.
static int elevator_switch(struct request_queue *q, struct elevator_type *new_e)
{
    struct elevator_queue *old = q->elevator;
    bool registered = old->registered;

    blk_queue_bypass_start(q);

    // Both directories are called "iosched" under the same queue kobject, so the old one must go
    // before the new one can be added.
    if (registered)
        elv_unregister_queue(q);

    spin_lock_irq(q->queue_lock);
    // The links between I/O contexts and this queue were made for the old type, with its icq_size
    // and from its cache, so the new scheduler cannot take them over.
    ioc_clear_queue(q);
    spin_unlock_irq(q->queue_lock);

    // Runs without the queue lock because elevator_alloc may sleep. On success q->elevator must be
    // the new instance: elv_register_queue and the fail_register path both work on that field.
    int err = new_e->ops.elevator_init_fn(q, new_e);
    if (err)
        goto fail_init;

    if (registered) {
        err = elv_register_queue(q);
        if (err)
            goto fail_register;
    }

    // The old instance is given up only here, past the last step that can fail, so both error
    // paths still have it to return to.
    elevator_exit(old);
    blk_queue_bypass_end(q);
    elv_detail::switch_note_pause.reached(q);
    // The trace may be torn down at any time: only the helper's section
    // keeps it from being freed under the note.
    blk_add_trace_msg(q, "elv switch: %s", new_e->elevator_name);
    return 0;

fail_register:
    // At this point q->elevator is the new instance. A failed init skips this step, since it
    // leaves no finished instance to exit.
    elevator_exit(q->elevator);
fail_init:
    // The old instance comes back, with its directory if it had one.
    q->elevator = old;
    // A failure here is only logged. The old scheduler goes on working without its directory, and
    // the caller still gets the error of the switch itself.
    if (registered && elv_register_queue(q))
        printk(KERN_ERR "elevator: iosched directory of %s not restored\n",
               old->type->elevator_name);
    blk_queue_bypass_end(q);
    return err;
}

// q->sysfs_lock held.
static int __elevator_change(struct request_queue *q, const char *name)
{
    if (!q->elevator)
        return -ENXIO;

    // The copy is needed because name is const and strim writes into its argument. A value such as
    // " noop\n" becomes "noop"; a longer name is cut to ELV_NAME_MAX - 1 characters.
    char elevator_name[ELV_NAME_MAX];
    strlcpy(elevator_name, name, sizeof(elevator_name));
    char *stripped = strim(elevator_name);
    struct elevator_type *e = elevator_get(stripped, true);
    if (!e) {
        printk(KERN_ERR "elevator: type %s not found\n", stripped);
        return -EINVAL;
    }

    if (!strcmp(stripped, q->elevator->type->elevator_name)) {
        // No new instance will own the reference that elevator_get took, so it is given back. On
        // the other path it passes to elevator_switch.
        elevator_put(e);
        return 0;
    }
    return elevator_switch(q, e);
}

} // extern "C"

extern "C" {

char chosen_elevator[ELV_NAME_MAX];

static int __init elevator_setup(char *str)
{
    // The chosen name is looked up later, when the first queue is made.
    strlcpy(chosen_elevator, str, sizeof(chosen_elevator));
    return 1;
}
__setup("elevator=", elevator_setup);

// The registry lock held.
struct elevator_type *elevator_find(const char *name)
{
    struct elevator_type *e;
    list_for_each_entry(e, &elv_list, list) {
        if (!strcmp(e->elevator_name, name))
            return e;
    }
    return nullptr;
}

struct elevator_type *elevator_get(const char *name, bool try_loading)
{
    spin_lock(&elv_list_lock);
    struct elevator_type *e = elevator_find(name);
    if (!e && try_loading) {
        // request_module sleeps, so the spinlock is released around it. The list may have changed
        // meanwhile, hence the second lookup.
        spin_unlock(&elv_list_lock);
        request_module("%s-iosched", name);
        spin_lock(&elv_list_lock);
        e = elevator_find(name);
    }
    // Pinning the module under the lock leaves no gap in which elv_unregister could remove the
    // type just found. A module that is already unloading refuses, and the caller gets null as for
    // an unknown name.
    if (e && !try_module_get(e->elevator_owner))
        e = nullptr;
    spin_unlock(&elv_list_lock);
    return e;
}

// Called at the end of start-up: the chosen scheduler, if not built in,
// may come as a module now that a root exists.
void __init load_default_elevator_module(void)
{
    if (!chosen_elevator[0])
        return;
    spin_lock(&elv_list_lock);
    // The result is only compared with null after the unlock, never dereferenced, so no module
    // reference is needed.
    struct elevator_type *e = elevator_find(chosen_elevator);
    spin_unlock(&elv_list_lock);
    if (!e)
        request_module("%s-iosched", chosen_elevator);
}

struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e)
{
    struct elevator_queue *eq = (struct elevator_queue *)
        kzalloc_node(sizeof(*eq), GFP_KERNEL, q->node);
    if (unlikely(!eq)) {
        // The caller's module reference is used up on either outcome: returned here, or kept
        // through eq->type until elevator_release.
        elevator_put(e);
        return nullptr;
    }
    eq->type = e;
    kobject_init(&eq->kobj, &elv_ktype);
    mutex_init(&eq->sysfs_lock);
    for (struct hlist_head &h : eq->hash)
        INIT_HLIST_HEAD(&h);
    return eq;
}
EXPORT_SYMBOL(elevator_alloc);

// q->sysfs_lock held by the caller (queue creation).
int elevator_init(struct request_queue *q, char *name)
{
    if (unlikely(q->elevator))
        return 0;

    INIT_LIST_HEAD(&q->queue_head);
    q->last_merge = nullptr;
    q->end_sector = 0;
    q->boundary_rq = nullptr;

    struct elevator_type *e = nullptr;
    if (name) {
        // A scheduler asked for by name has no fallback. Without a name the order is the start-up
        // choice, then cfq, then noop, and -EINVAL if none of them can be had.
        e = elevator_get(name, true);
        if (!e)
            return -EINVAL;
    }

    // No loading here: queues are made early, before a root exists;
    // load_default_elevator_module asks for the chosen one later.
    if (!e && *chosen_elevator) {
        e = elevator_get(chosen_elevator, false);
        if (!e)
            printk(KERN_ERR "I/O scheduler %s not found\n", chosen_elevator);
    }
    if (!e) {
        e = elevator_get("cfq", false);
        if (!e) {
            printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
            e = elevator_get("noop", false);
        }
    }
    if (!e)
        return -EINVAL;

    return e->ops.elevator_init_fn(q, e);
}
EXPORT_SYMBOL(elevator_init);

void elevator_exit(struct elevator_queue *e)
{
    mutex_lock(&e->sysfs_lock);
    if (e->type->ops.elevator_exit_fn)
        e->type->ops.elevator_exit_fn(e);
    mutex_unlock(&e->sysfs_lock);
    // This may free e, so nothing may touch it afterwards.
    kobject_put(&e->kobj);
}
EXPORT_SYMBOL(elevator_exit);

int elevator_change(struct request_queue *q, const char *name)
{
    // elv_iosched_store runs with this mutex already held and therefore calls __elevator_change
    // directly; going through this function would deadlock.
    mutex_lock(&q->sysfs_lock);
    int ret = __elevator_change(q, name);
    mutex_unlock(&q->sysfs_lock);
    return ret;
}
EXPORT_SYMBOL(elevator_change);

// ---- Hash and merging --------------------------------------------------------

void elv_rqhash_del(struct request_queue *q, struct request *rq)
{
    (void)q;
    // The test allows for requests that were never hashed, such as one that was not mergeable when
    // it was inserted.
    if (elv_on_hash(rq))
        __elv_rqhash_del(rq);
}

void elv_rqhash_add(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    BUG_ON(elv_on_hash(rq));
    hlist_add_head(&rq->hash, rq_hash_bucket(e, rq_hash_key(rq)));
}

void elv_rqhash_reposition(struct request_queue *q, struct request *rq)
{
    // Removal works from the node's own links and needs no key, so this can be called after the
    // request's size has changed.
    __elv_rqhash_del(rq);
    elv_rqhash_add(q, rq);
}

struct request *elv_rqhash_find(struct request_queue *q, sector_t offset)
{
    struct elevator_queue *e = q->elevator;
    struct hlist_node *next;
    struct request *rq;
    hlist_for_each_entry_safe(rq, next, rq_hash_bucket(e, offset), hash) {
        BUG_ON(!elv_on_hash(rq));
        if (unlikely(!rq_mergeable(rq))) {
            // A request that can no longer merge would be skipped by later lookups too, so it
            // leaves the hash here. It stays with the scheduler, and nr_sorted does not change.
            __elv_rqhash_del(rq);
            continue;
        }
        if (rq_hash_key(rq) == offset)
            return rq;
    }
    return nullptr;
}

bool elv_rq_merge_ok(struct request *rq, struct bio *bio)
{
    if (!blk_rq_merge_ok(rq, bio))
        return false;
    return elv_iosched_allow_merge(rq, bio);
}
EXPORT_SYMBOL(elv_rq_merge_ok);

int elv_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
    struct elevator_queue *e = q->elevator;

    if (blk_queue_nomerges(q))
        return ELEVATOR_NO_MERGE;

    // The candidates are tried in order of cost: the cached request, which may take the bio at
    // either end, then the hash, which knows back merges only, then the scheduler's own search.
    // With noxmerges set only the first is tried.
    if (q->last_merge && elv_rq_merge_ok(q->last_merge, bio)) {
        int ret = blk_try_merge(q->last_merge, bio);
        if (ret != ELEVATOR_NO_MERGE) {
            *req = q->last_merge;
            return ret;
        }
    }

    if (blk_queue_noxmerges(q))
        return ELEVATOR_NO_MERGE;

    struct request *__rq = elv_rqhash_find(q, bio->bi_iter.bi_sector);
    if (__rq && elv_rq_merge_ok(__rq, bio)) {
        *req = __rq;
        return ELEVATOR_BACK_MERGE;
    }

    if (e->type->ops.elevator_merge_fn)
        return e->type->ops.elevator_merge_fn(q, req, bio);
    return ELEVATOR_NO_MERGE;
}

void elv_merged_request(struct request_queue *q, struct request *rq, int type)
{
    struct elevator_queue *e = q->elevator;
    if (e->type->ops.elevator_merged_fn)
        e->type->ops.elevator_merged_fn(q, rq, type);
    // A back merge moves the end and with it the hash key. A front merge does not: 100..108 grown
    // to 92..108 still has key 108.
    if (type == ELEVATOR_BACK_MERGE)
        elv_rqhash_reposition(q, rq);
    q->last_merge = rq;
}

void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next)
{
    struct elevator_queue *e = q->elevator;
    const bool next_sorted = next->cmd_flags & REQ_SORTED;

    if (next_sorted && e->type->ops.elevator_merge_req_fn)
        e->type->ops.elevator_merge_req_fn(q, rq, next);

    elv_rqhash_reposition(q, rq);

    // Only a request that __elv_add_request has marked sorted was counted, so only then may
    // nr_sorted go down. One still being inserted through elv_attempt_insert_merge is not marked
    // yet.
    if (next_sorted) {
        elv_rqhash_del(q, next);
        q->nr_sorted--;
    }
    // This also ensures that the cache does not go on pointing at next, which rq has absorbed.
    q->last_merge = rq;
}

void elv_bio_merged(struct request_queue *q, struct request *rq, struct bio *bio)
{
    struct elevator_queue *e = q->elevator;
    if (e->type->ops.elevator_bio_merged_fn)
        e->type->ops.elevator_bio_merged_fn(q, rq, bio);
}

// ---- Insertion and dispatch --------------------------------------------------

// Inserts rq into the dispatch list in a one-way sweep from end_sector:
// sectors at or after the boundary first, then those below it.
void elv_dispatch_sort(struct request_queue *q, struct request *rq)
{
    // elv_merge tries last_merge without asking where it is, so a request that leaves the
    // scheduler must not stay cached.
    if (q->last_merge == rq)
        q->last_merge = nullptr;
    elv_rqhash_del(q, rq);
    q->nr_sorted--;

    sector_t boundary = q->end_sector;
    // Sorting never moves a request ahead of one that has started, or of one that
    // __elv_add_request put at a fixed place with REQ_SOFTBARRIER.
    const u64 stop_flags = REQ_SOFTBARRIER | REQ_STARTED;
    struct list_head *entry;
    // The walk runs from the tail towards the head and stops at the request that rq must follow.
    // With boundary 1000 and a list of 1200, 300: 1100 passes both and goes first; 200 then passes
    // 300 and stops at 1200, giving 1100, 1200, 200, 300.
    list_for_each_prev(entry, &q->queue_head) {
        struct request *pos = rq_entry_fifo(entry);
        if ((rq->cmd_flags & REQ_DISCARD) != (pos->cmd_flags & REQ_DISCARD))
            break;
        if (rq_data_dir(rq) != rq_data_dir(pos))
            break;
        if (pos->cmd_flags & stop_flags)
            break;
        if (blk_rq_pos(rq) >= boundary) {
            if (blk_rq_pos(pos) < boundary)
                continue;
        } else {
            if (blk_rq_pos(pos) >= boundary)
                break;
        }
        if (blk_rq_pos(rq) >= blk_rq_pos(pos))
            break;
    }
    // If nothing stopped the walk, entry is the list head itself and rq becomes the first request.
    list_add(&rq->queuelist, entry);
}
EXPORT_SYMBOL(elv_dispatch_sort);

void elv_dispatch_add_tail(struct request_queue *q, struct request *rq)
{
    if (q->last_merge == rq)
        q->last_merge = nullptr;
    elv_rqhash_del(q, rq);
    q->nr_sorted--;
    // Unlike elv_dispatch_sort, this moves the boundary: after 8 sectors at 100, end_sector is 108
    // and later sorted dispatches sweep upwards from there.
    q->end_sector = rq_end_sector(rq);
    q->boundary_rq = rq;
    list_add_tail(&rq->queuelist, &q->queue_head);
}
EXPORT_SYMBOL(elv_dispatch_add_tail);

void elv_drain_elevator(struct request_queue *q)
{
    static int printed;
    lockdep_assert_held(q->queue_lock);

    // The argument 1 forces the scheduler to hand over what it would otherwise hold back. The
    // dispatch helpers lower nr_sorted, so a count left when the hook returns 0 means that
    // requests were kept.
    while (q->elevator->type->ops.elevator_dispatch_fn(q, 1))
        ;
    if (q->nr_sorted && printed++ < 10) {
        printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
               q->elevator->type->elevator_name, q->nr_sorted);
    }
}

void __elv_add_request(struct request_queue *q, struct request *rq, int where)
{
    trace_block_rq_insert(q, rq);
    blk_pm_add_request(q, rq);
    rq->q = q;

    // A file-system request that is already a barrier restarts the sweep at its end. Otherwise, a
    // request without REQ_ELVPRIV carries no scheduler data, so a sorted insertion is turned into
    // one at the back and the add hook never sees it.
    if (rq->cmd_flags & REQ_SOFTBARRIER) {
        if (rq->cmd_type == REQ_TYPE_FS) {
            q->end_sector = rq_end_sector(rq);
            q->boundary_rq = rq;
        }
    } else if (!(rq->cmd_flags & REQ_ELVPRIV) &&
               (where == ELEVATOR_INSERT_SORT || where == ELEVATOR_INSERT_SORT_MERGE)) {
        where = ELEVATOR_INSERT_BACK;
    }

    switch (where) {
    case ELEVATOR_INSERT_REQUEUE:
    case ELEVATOR_INSERT_FRONT:
        rq->cmd_flags |= REQ_SOFTBARRIER;
        list_add(&rq->queuelist, &q->queue_head);
        break;

    case ELEVATOR_INSERT_BACK:
        rq->cmd_flags |= REQ_SOFTBARRIER;
        // Draining first is what makes rq the last: with 700 and 100 held by the scheduler, a back
        // insertion of 50 is dispatched third.
        elv_drain_elevator(q);
        list_add_tail(&rq->queuelist, &q->queue_head);
        // What the scheduler held back may go now, and a request put at
        // the back is not worth delaying.
        __blk_run_queue(q);
        break;

    case ELEVATOR_INSERT_SORT_MERGE:
        // On success a queued request has taken over the data of rq, which must then not be queued
        // itself.
        if (elv_attempt_insert_merge(q, rq))
            break;
        [[fallthrough]];
    case ELEVATOR_INSERT_SORT:
        BUG_ON(rq->cmd_type != REQ_TYPE_FS);
        // The flag, the count and the hash entry must be in place before the add hook runs,
        // because a dispatch from within it already undoes them.
        rq->cmd_flags |= REQ_SORTED;
        q->nr_sorted++;
        if (rq_mergeable(rq)) {
            elv_rqhash_add(q, rq);
            if (!q->last_merge)
                q->last_merge = rq;
        }
        // May run the queue: rq is not ours to touch afterwards.
        q->elevator->type->ops.elevator_add_req_fn(q, rq);
        break;

    case ELEVATOR_INSERT_FLUSH:
        rq->cmd_flags |= REQ_SOFTBARRIER;
        blk_insert_flush(rq);
        break;

    default:
        printk(KERN_ERR "%s: bad insertion point %d\n", __func__, where);
        BUG();
    }
}
EXPORT_SYMBOL(__elv_add_request);

void elv_add_request(struct request_queue *q, struct request *rq, int where)
{
    spin_lock_irq(q->queue_lock);
    __elv_add_request(q, rq, where);
    spin_unlock_irq(q->queue_lock);
}
EXPORT_SYMBOL(elv_add_request);

void elv_requeue_request(struct request_queue *q, struct request *rq)
{
    // A started request goes back: it leaves the driver's count.
    if (blk_account_rq(rq)) {
        q->in_flight[rq_is_sync(rq)]--;
        if ((rq->cmd_flags & REQ_SORTED) && q->elevator->type->ops.elevator_deactivate_req_fn)
            q->elevator->type->ops.elevator_deactivate_req_fn(q, rq);
    }
    rq->cmd_flags &= ~REQ_STARTED;
    // Takes back the count of the earlier insertion. __elv_add_request counts the request again,
    // so nr_pending ends where it began.
    blk_pm_requeue_request(rq);
    __elv_add_request(q, rq, ELEVATOR_INSERT_REQUEUE);
}

void elv_completed_request(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    if (blk_account_rq(rq)) {
        q->in_flight[rq_is_sync(rq)]--;
        if ((rq->cmd_flags & REQ_SORTED) && e->type->ops.elevator_completed_req_fn)
            e->type->ops.elevator_completed_req_fn(q, rq);
    }
}

void elv_abort_queue(struct request_queue *q)
{
    blk_abort_flushes(q);
    // Only the dispatch list is emptied; requests the scheduler still holds are not ended here.
    // blk_start_request takes the request off the list, which lets the loop finish.
    while (!list_empty(&q->queue_head)) {
        struct request *rq = rq_entry_fifo(q->queue_head.next);
        rq->cmd_flags |= REQ_QUIET;
        trace_block_rq_abort(q, rq);
        // Started first: ending a request that never started is refused.
        blk_start_request(rq);
        __blk_end_request_all(rq, -EIO);
    }
}
EXPORT_SYMBOL(elv_abort_queue);

struct request *elv_latter_request(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    if (e->type->ops.elevator_latter_req_fn)
        return e->type->ops.elevator_latter_req_fn(q, rq);
    return nullptr;
}

struct request *elv_former_request(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    if (e->type->ops.elevator_former_req_fn)
        return e->type->ops.elevator_former_req_fn(q, rq);
    return nullptr;
}

int elv_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp_mask)
{
    struct elevator_queue *e = q->elevator;
    if (e->type->ops.elevator_set_req_fn)
        return e->type->ops.elevator_set_req_fn(q, rq, bio, gfp_mask);
    // Without a hook there is no private data to set up, and that counts as success.
    return 0;
}

void elv_put_request(struct request_queue *q, struct request *rq)
{
    struct elevator_queue *e = q->elevator;
    if (e->type->ops.elevator_put_req_fn)
        e->type->ops.elevator_put_req_fn(rq);
}

int elv_may_queue(struct request_queue *q, int rw)
{
    struct elevator_queue *e = q->elevator;
    if (e->type->ops.elevator_may_queue_fn)
        return e->type->ops.elevator_may_queue_fn(q, rw);
    return ELV_MQUEUE_MAY;
}

// ---- sysfs -------------------------------------------------------------------

int elv_register_queue(struct request_queue *q)
{
    struct elevator_queue *e = q->elevator;
    int error = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
    if (!error) {
        // A tunable that cannot be created is left out, not reported.
        struct elv_fs_entry *attr = e->type->elevator_attrs;
        if (attr) {
            // The table ends at an entry with a null name. The first failure stops the loop, so
            // later files are missing too, yet the registration succeeds.
            while (attr->attr.name) {
                if (sysfs_create_file(&e->kobj, &attr->attr))
                    break;
                attr++;
            }
        }
        kobject_uevent(&e->kobj, KOBJ_ADD);
        // elevator_switch reads this flag to decide whether the new instance gets a directory as
        // well.
        e->registered = 1;
    }
    return error;
}
EXPORT_SYMBOL(elv_register_queue);

void elv_unregister_queue(struct request_queue *q)
{
    if (q && q->elevator && q->elevator->registered) {
        struct elevator_queue *e = q->elevator;
        kobject_uevent(&e->kobj, KOBJ_REMOVE);
        kobject_del(&e->kobj);
        e->registered = 0;
    }
}
EXPORT_SYMBOL(elv_unregister_queue);

int elv_register(struct elevator_type *e)
{
    if (e->icq_size) {
        if (WARN_ON(e->icq_size < sizeof(struct io_cq)) ||
            WARN_ON(e->icq_align < __alignof__(struct io_cq)))
            return -EINVAL;
        snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
        // Done before taking the spinlock because creating a cache may sleep. The price is that a
        // name found to be taken has to destroy the cache again.
        e->icq_cache = kmem_cache_create(e->icq_cache_name, e->icq_size, e->icq_align, 0,
                                         nullptr);
        if (!e->icq_cache)
            return -ENOMEM;
    }

    spin_lock(&elv_list_lock);
    if (elevator_find(e->elevator_name)) {
        spin_unlock(&elv_list_lock);
        if (e->icq_cache) {
            kmem_cache_destroy(e->icq_cache);
            e->icq_cache = nullptr;
        }
        return -EBUSY;
    }
    list_add_tail(&e->list, &elv_list);
    spin_unlock(&elv_list_lock);

    const char *def = "";
    // The mark follows the choice made in elevator_init: the start-up name if one was given,
    // otherwise cfq.
    if (!strcmp(e->elevator_name, chosen_elevator) ||
        (!*chosen_elevator && !strcmp(e->elevator_name, "cfq")))
        def = " (default)";
    printk(KERN_INFO "io scheduler %s registered%s\n", e->elevator_name, def);
    return 0;
}
EXPORT_SYMBOL_GPL(elv_register);

void elv_unregister(struct elevator_type *e)
{
    spin_lock(&elv_list_lock);
    // From here on elevator_get cannot find the type, so no new instance can be made by name.
    list_del_init(&e->list);
    spin_unlock(&elv_list_lock);

    // Links freed through RCU may still be on their way into the cache.
    if (e->icq_cache) {
        rcu_barrier();
        kmem_cache_destroy(e->icq_cache);
        e->icq_cache = nullptr;
    }
}
EXPORT_SYMBOL_GPL(elv_unregister);

// q->sysfs_lock is held by the queue's attribute code around this call.
ssize_t elv_iosched_store(struct request_queue *q, const char *name, size_t count)
{
    // A queue without a scheduler accepts the write and ignores it, whereas elevator_change
    // returns -ENXIO for it.
    if (!q->elevator)
        return (ssize_t)count;
    int ret = __elevator_change(q, name);
    if (!ret)
        return (ssize_t)count;
    printk(KERN_ERR "elevator: switch to %s failed\n", name);
    return ret;
}

ssize_t elv_iosched_show(struct request_queue *q, char *name)
{
    struct elevator_queue *e = q->elevator;
    if (!q->elevator || !blk_queue_stackable(q))
        return sprintf(name, "none\n");

    int len = 0;
    struct elevator_type *elv = e->type;
    struct elevator_type *__e;
    spin_lock(&elv_list_lock);
    list_for_each_entry(__e, &elv_list, list) {
        // Types appear in order of registration with the current one in brackets, for example
        // "noop [deadline] cfq ".
        if (!strcmp(elv->elevator_name, __e->elevator_name))
            len += sprintf(name + len, "[%s] ", elv->elevator_name);
        else
            len += sprintf(name + len, "%s ", __e->elevator_name);
    }
    spin_unlock(&elv_list_lock);
    len += sprintf(len + name, "\n");
    return len;
}

// ---- Sector-sorted trees for the schedulers ------------------------------------

void elv_rb_add(struct rb_root *root, struct request *rq)
{
    struct rb_node **p = &root->rb_node;
    struct rb_node *parent = nullptr;
    // p addresses the link rather than the node, so it ends at the empty child slot that rq will
    // fill, with parent one step behind. In an empty tree the loop is skipped and rq becomes the
    // root.
    while (*p) {
        parent = *p;
        struct request *__rq = rb_entry(parent, struct request, rb_node);
        // Equal sectors go after the ones already there.
        if (blk_rq_pos(rq) < blk_rq_pos(__rq))
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }
    rb_link_node(&rq->rb_node, parent, p);
    rb_insert_color(&rq->rb_node, root);
}
EXPORT_SYMBOL(elv_rb_add);

void elv_rb_del(struct rb_root *root, struct request *rq)
{
    BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
    rb_erase(&rq->rb_node, root);
    // Clearing the node lets the BUG_ON above catch a second removal.
    RB_CLEAR_NODE(&rq->rb_node);
}
EXPORT_SYMBOL(elv_rb_del);

struct request *elv_rb_find(struct rb_root *root, sector_t sector)
{
    struct rb_node *n = root->rb_node;
    while (n) {
        struct request *rq = rb_entry(n, struct request, rb_node);
        // The match is on the start sector only: 8 sectors at 100 are found by 100, not by 104. Of
        // several requests at the same sector, the first one met on the way down is returned.
        if (sector < blk_rq_pos(rq))
            n = n->rb_left;
        else if (sector > blk_rq_pos(rq))
            n = n->rb_right;
        else
            return rq;
    }
    return nullptr;
}
EXPORT_SYMBOL(elv_rb_find);

struct request *elv_rb_former_request(struct request_queue *q, struct request *rq)
{
    (void)q;
    // The neighbour is taken from the tree links, so rq must be in a tree. The lowest request has
    // none and gives null.
    struct rb_node *rbprev = rb_prev(&rq->rb_node);
    return rbprev ? rb_entry_rq(rbprev) : nullptr;
}
EXPORT_SYMBOL(elv_rb_former_request);

struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq)
{
    (void)q;
    // Null after the highest request: the search does not wrap round to the lowest sector.
    struct rb_node *rbnext = rb_next(&rq->rb_node);
    return rbnext ? rb_entry_rq(rbnext) : nullptr;
}
EXPORT_SYMBOL(elv_rb_latter_request);

} // extern "C"
