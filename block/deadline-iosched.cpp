// The deadline scheduler: requests served in sector order per direction,
// in batches, with each request's wait bounded by an expiry time. Reads
// are preferred, but waiting writes win every writes_starved+1-th batch.
#include <tovra/elevator.h>
#include <tovra/blkdev.h>
#include <tovra/bio.h>
#include <tovra/rbtree.h>
#include <tovra/slab.h>
#include <tovra/jiffies.h>
#include <tovra/time.h>
#include <tovra/kstrtox.h>
#include <tovra/kernel.h>
#include <tovra/fs_file.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/module.h>

extern "C" {

// Each request added here goes into two structures of its direction: a tree sorted by sector and a
// fifo stamped with a deadline. Dispatch walks the tree to serve neighbouring sectors in batches,
// and goes back to the head of the fifo when a new batch finds that the deadline there has passed.
// Merging looks up a request by sector and keeps tree, fifo and next_rq in step as requests grow
// or disappear. The second half exposes the limits as text attributes, which share one show and
// one store routine driven by small descriptors. The constants below are only starting values,
// copied into each queue at init.
constexpr int read_expire = HZ / 2;     // 500 ms
constexpr int write_expire = 5 * HZ;
constexpr int writes_starved = 2;       // read batches that may pass writes
constexpr int fifo_batch = 16;

} // extern "C"

// One per queue; the queue lock guards it.
struct deadline_data {
    // A queued request sits in both the tree and the fifo of its direction. Add and remove touch
    // both, and the dispatch code asserts on that pairing.
    struct rb_root sort_list[2];        // by sector: [0] reads, [1] writes
    struct list_head fifo_list[2];      // by arrival
    // At most one entry is non-null, since each dispatch clears both before setting its own
    // direction. That entry also tells which direction the current batch runs in.
    struct request *next_rq[2];         // after the last dispatched, in sector order
    // Requests handed out in the current batch; compared with fifo_batch.
    unsigned int batching;
    sector_t last_sector;
    // How often reads were chosen while writes waited; back to 0 when writes get their turn.
    unsigned int starved;

    int fifo_expire[2];                 // jiffies
    int fifo_batch;
    int writes_starved;
    int front_merges;
};

extern "C" {

static inline struct deadline_data *dd_of(struct request_queue *q)
{
    return (struct deadline_data *)q->elevator->elevator_data;
}

static inline struct rb_root *deadline_rb_root(struct deadline_data *dd, struct request *rq)
{
    return &dd->sort_list[rq_data_dir(rq)];
}

// Gives null when rq has the highest sector in its tree, which ends the sweep. Call it only while
// rq is still in the tree.
static inline struct request *deadline_latter_request(struct request *rq)
{
    struct rb_node *node = rb_next(&rq->rb_node);
    return node ? rb_entry_rq(node) : nullptr;
}

static void deadline_add_rq_rb(struct deadline_data *dd, struct request *rq)
{
    elv_rb_add(deadline_rb_root(dd, rq), rq);
}

static void deadline_del_rq_rb(struct deadline_data *dd, struct request *rq)
{
    const int data_dir = rq_data_dir(rq);
    // next_rq must not point at a request that leaves the tree, so it steps to the successor
    // first. After the erase below, the node's links could no longer be followed.
    if (dd->next_rq[data_dir] == rq)
        dd->next_rq[data_dir] = deadline_latter_request(rq);
    elv_rb_del(deadline_rb_root(dd, rq), rq);
}

// Takes rq out of fifo and tree together; used both for dispatch and for a request swallowed by a
// merge.
static void deadline_remove_request(struct request_queue *q, struct request *rq)
{
    struct deadline_data *dd = dd_of(q);
    rq_fifo_clear(rq);
    deadline_del_rq_rb(dd, rq);
}

static void deadline_move_request(struct deadline_data *dd, struct request *rq)
{
    const int data_dir = rq_data_dir(rq);
    // Clearing both directions ends any sweep in the other one, so a later switch back starts from
    // that fifo's oldest request.
    dd->next_rq[READ] = nullptr;
    dd->next_rq[WRITE] = nullptr;
    // The successor has to be read before the removal below unlinks rq from the tree.
    dd->next_rq[data_dir] = deadline_latter_request(rq);
    dd->last_sector = rq_end_sector(rq);

    // rq leaves the scheduler's own structures before it is handed to the dispatch list.
    deadline_remove_request(rq->q, rq);
    elv_dispatch_add_tail(rq->q, rq);
}

// Whether the oldest request of a direction has expired.
static bool deadline_check_fifo(struct deadline_data *dd, int ddir)
{
    // The fifo must not be empty: its next pointer would then be the list head itself, not a
    // request. The dispatcher only asks about a direction it has seen to be non-empty.
    struct request *rq = rq_entry_fifo(dd->fifo_list[ddir].next);
    // time_after_eq keeps the comparison right when jiffies wraps around. A deadline equal to the
    // current tick counts as expired.
    return time_after_eq(jiffies, rq_fifo_time(rq));
}

} // extern "C"

extern "C" {

static void deadline_add_request(struct request_queue *q, struct request *rq)
{
    struct deadline_data *dd = dd_of(q);
    const int data_dir = rq_data_dir(rq);
    deadline_add_rq_rb(dd, rq);
    // The deadline is fixed here, so changing an expire tunable affects only requests added later.
    rq_set_fifo_time(rq, jiffies + dd->fifo_expire[data_dir]);
    list_add_tail(&rq->queuelist, &dd->fifo_list[data_dir]);
}

static int deadline_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
    struct deadline_data *dd = dd_of(q);
    if (dd->front_merges) {
        // A front merge fits when the bio ends where a request begins: a bio covering sectors 100
        // to 107 has end sector 108 and looks for a request starting at 108. Only the tree of the
        // bio's own direction is searched.
        sector_t sector = bio_end_sector(bio);
        struct request *__rq = elv_rb_find(&dd->sort_list[bio_data_dir(bio)], sector);
        if (__rq) {
            BUG_ON(sector != blk_rq_pos(__rq));
            if (elv_rq_merge_ok(__rq, bio)) {
                *req = __rq;
                return ELEVATOR_FRONT_MERGE;
            }
        }
    }
    return ELEVATOR_NO_MERGE;
}

static void deadline_merged_request(struct request_queue *q, struct request *req, int type)
{
    struct deadline_data *dd = dd_of(q);
    // Its start moved: it takes a new place in the tree.
    if (type == ELEVATOR_FRONT_MERGE) {
        // The tree is ordered by start sector, so the node is unlinked and inserted again. Only
        // the tree changes; the fifo place and deadline stay.
        elv_rb_del(deadline_rb_root(dd, req), req);
        deadline_add_rq_rb(dd, req);
    }
}

static void deadline_merged_requests(struct request_queue *q, struct request *req,
                                     struct request *next)
{
    // The merged request keeps the earlier of the two deadlines and its
    // place in the fifo.
    if (!list_empty(&req->queuelist) && !list_empty(&next->queuelist)) {
        // Both requests must still be linked in a fifo for their order there to mean anything.
        if (time_before(rq_fifo_time(next), rq_fifo_time(req))) {
            // req goes directly behind next, and the removal below then leaves it in next's place.
            // With a fifo of A, next, B, req, the move gives A, next, req, B and the removal A,
            // req, B.
            list_move(&req->queuelist, &next->queuelist);
            rq_set_fifo_time(req, rq_fifo_time(next));
        }
    }
    // Besides unlinking next, this moves next_rq on if it pointed at the absorbed request.
    deadline_remove_request(q, next);
}

// One request per call; force changes nothing (draining calls it until 0).
static int deadline_dispatch_requests(struct request_queue *q, int force)
{
    (void)force;
    struct deadline_data *dd = dd_of(q);
    const bool reads = !list_empty(&dd->fifo_list[READ]);
    const bool writes = !list_empty(&dd->fifo_list[WRITE]);
    int data_dir;

    // At most one of the two is set, so testing writes first gives them no preference; it merely
    // finds the sweep under way.
    struct request *rq = dd->next_rq[WRITE];
    if (!rq)
        rq = dd->next_rq[READ];
    // The current batch goes on without looking at deadlines or at the other direction. With
    // fifo_batch at 16, the 16th request raises batching to 16 and the next call chooses afresh. A
    // value of 0 makes every call choose afresh.
    if (rq && dd->batching < (unsigned int)dd->fifo_batch)
        goto dispatch_request;

    if (reads) {
        // A non-empty fifo with an empty tree would mean the two structures have come apart.
        BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[READ]));
        // Compared as signed numbers: a negative writes_starved has been
        // reached at once (made unsigned, it was never reached, and reads
        // kept passing the writes for good).
        if (writes && ((long long)dd->starved++ >= dd->writes_starved))
            goto dispatch_writes;
        data_dir = READ;
        goto dispatch_find_request;
    }

    if (writes) {
dispatch_writes:
        BUG_ON(RB_EMPTY_ROOT(&dd->sort_list[WRITE]));
        // With writes_starved at 2 and both directions waiting, starved is tested as 0, 1 and 2:
        // two choices go to reads, the third to writes, and the count restarts here.
        dd->starved = 0;
        data_dir = WRITE;
        goto dispatch_find_request;
    }
    return 0;

dispatch_find_request:
    // An expired request, or a direction without a sweep under way,
    // restarts from the oldest request.
    if (deadline_check_fifo(dd, data_dir) || !dd->next_rq[data_dir])
        rq = rq_entry_fifo(dd->fifo_list[data_dir].next);
    else
        rq = dd->next_rq[data_dir];
    // A new batch starts even if the same direction was chosen again; the increment below then
    // counts its first request.
    dd->batching = 0;

dispatch_request:
    dd->batching++;
    deadline_move_request(dd, rq);
    return 1;
}

static void deadline_exit_queue(struct elevator_queue *e)
{
    struct deadline_data *dd = (struct deadline_data *)e->elevator_data;
    // Requests still queued would be lost with dd, so the queue must be drained before this call.
    BUG_ON(!list_empty(&dd->fifo_list[READ]));
    BUG_ON(!list_empty(&dd->fifo_list[WRITE]));
    kfree(dd);
}

static int deadline_init_queue(struct request_queue *q, struct elevator_type *e)
{
    struct elevator_queue *eq = elevator_alloc(q, e);
    if (!eq)
        return -ENOMEM;
    // Zeroed memory gives the fields not set below their start state: no sweep under way, batching
    // and starved at 0.
    struct deadline_data *dd = (struct deadline_data *)
        kzalloc_node(sizeof(*dd), GFP_KERNEL, q->node);
    if (!dd) {
        // Drops the reference to the elevator allocated above, so that a failure leaves nothing
        // behind.
        kobject_put(&eq->kobj);
        return -ENOMEM;
    }
    eq->elevator_data = dd;

    INIT_LIST_HEAD(&dd->fifo_list[READ]);
    INIT_LIST_HEAD(&dd->fifo_list[WRITE]);
    dd->sort_list[READ] = RB_ROOT;
    dd->sort_list[WRITE] = RB_ROOT;
    dd->fifo_expire[READ] = read_expire;
    dd->fifo_expire[WRITE] = write_expire;
    dd->writes_starved = writes_starved;
    dd->front_merges = 1;
    dd->fifo_batch = fifo_batch;

    // The elevator becomes visible to the queue only once its data is complete, because dd_of
    // follows q->elevator straight to dd.
    spin_lock_irq(q->queue_lock);
    q->elevator = eq;
    spin_unlock_irq(q->queue_lock);
    return 0;
}

} // extern "C"

// ---- Tunables ------------------------------------------------------------------

extern "C" {

static ssize_t deadline_var_show(int var, char *page)
{
    return sprintf(page, "%d\n", var);
}

// Text that is not a number reads as 0; the whole input counts as consumed.
static ssize_t deadline_var_store(int *var, const char *page, size_t count)
{
    *var = (int)simple_strtol(page, nullptr, 10);
    return (ssize_t)count;
}

// Describes one attribute: where its value lives, the range a store is clamped to, and whether
// users see milliseconds while the field holds jiffies.
struct deadline_tunable {
    int deadline_data::*field;
    int index;                          // into fifo_expire, or -1
    int min, max;
    bool msecs;
};

static int *deadline_field(struct deadline_data *dd, const deadline_tunable &t)
{
    // A pointer to member cannot name a single array element, so the expiry times are reached by
    // index. Their field is null and is not used on this path.
    return t.index >= 0 ? &dd->fifo_expire[t.index] : &(dd->*t.field);
}

static ssize_t deadline_show(struct elevator_queue *e, char *page, const deadline_tunable &t)
{
    struct deadline_data *dd = (struct deadline_data *)e->elevator_data;
    int v = *deadline_field(dd, t);
    if (t.msecs)
        v = (int)jiffies_to_msecs((unsigned long)v);
    return deadline_var_show(v, page);
}

static ssize_t deadline_store(struct elevator_queue *e, const char *page, size_t count,
                       const deadline_tunable &t)
{
    struct deadline_data *dd = (struct deadline_data *)e->elevator_data;
    int v;
    ssize_t ret = deadline_var_store(&v, page, count);
    // Out-of-range values are clamped, not rejected: writing 7 to front_merges stores 1. The
    // limits are in the user's unit, so clamping comes before the conversion to jiffies.
    if (v < t.min)
        v = t.min;
    else if (v > t.max)
        v = t.max;
    if (t.msecs)
        v = (int)elv_msecs_to_jiffies((unsigned int)v);
    *deadline_field(dd, t) = v;
    return ret;
}

constexpr deadline_tunable t_read_expire = {nullptr, READ, 0, INT_MAX, true};
constexpr deadline_tunable t_write_expire = {nullptr, WRITE, 0, INT_MAX, true};
// At 0 or below, writes win each new choice in which both directions wait.
constexpr deadline_tunable t_writes_starved = {&deadline_data::writes_starved, -1, INT_MIN,
                                               INT_MAX, false};
constexpr deadline_tunable t_front_merges = {&deadline_data::front_merges, -1, 0, 1, false};
constexpr deadline_tunable t_fifo_batch = {&deadline_data::fifo_batch, -1, 0, INT_MAX, false};

} // extern "C"

// The attribute callbacks carry no descriptor argument, so each attribute needs its own pair of
// functions to bind one. For read_expire this makes deadline_read_expire_show and
// deadline_read_expire_store, both passing t_read_expire; a matching t_ descriptor must therefore
// exist.
#define DD_ATTR_FUNCS(name)                                                             \
    static ssize_t deadline_##name##_show(struct elevator_queue *e, char *page)         \
    {                                                                                   \
        return deadline_show(e, page, t_##name);                                        \
    }                                                                                   \
    static ssize_t deadline_##name##_store(struct elevator_queue *e, const char *page,  \
                                           size_t count)                                \
    {                                                                                   \
        return deadline_store(e, page, count, t_##name);                                \
    }

extern "C" {
DD_ATTR_FUNCS(read_expire)
DD_ATTR_FUNCS(write_expire)
DD_ATTR_FUNCS(writes_starved)
DD_ATTR_FUNCS(front_merges)
DD_ATTR_FUNCS(fifo_batch)
}

// Mode 0644 lets everyone read the value and only the owner write it. The name must already have
// been through DD_ATTR_FUNCS.
#define DD_ATTR(name) __ATTR(name, 0644, deadline_##name##_show, deadline_##name##_store)

// This declaration gives the array C linkage, which the definition below inherits.
extern "C" struct elv_fs_entry deadline_attrs[];
struct elv_fs_entry deadline_attrs[] = {
    DD_ATTR(read_expire),
    DD_ATTR(write_expire),
    DD_ATTR(writes_starved),
    DD_ATTR(front_merges),
    DD_ATTR(fifo_batch),
    __ATTR_NULL,
};

extern "C" {

// Former and latter lookups use the generic tree helpers, which works because requests are kept in
// the trees through elv_rb_add.
struct elevator_type iosched_deadline = {
    .icq_cache = nullptr,
    .ops = {
        .elevator_merge_fn = deadline_merge,
        .elevator_merged_fn = deadline_merged_request,
        .elevator_merge_req_fn = deadline_merged_requests,
        .elevator_allow_merge_fn = nullptr,
        .elevator_bio_merged_fn = nullptr,
        .elevator_dispatch_fn = deadline_dispatch_requests,
        .elevator_add_req_fn = deadline_add_request,
        .elevator_activate_req_fn = nullptr,
        .elevator_deactivate_req_fn = nullptr,
        .elevator_completed_req_fn = nullptr,
        .elevator_former_req_fn = elv_rb_former_request,
        .elevator_latter_req_fn = elv_rb_latter_request,
        .elevator_init_icq_fn = nullptr,
        .elevator_exit_icq_fn = nullptr,
        .elevator_set_req_fn = nullptr,
        .elevator_put_req_fn = nullptr,
        .elevator_may_queue_fn = nullptr,
        .elevator_init_fn = deadline_init_queue,
        .elevator_exit_fn = deadline_exit_queue,
    },
    .icq_size = 0,
    .icq_align = 0,
    .elevator_attrs = deadline_attrs,
    .elevator_name = "deadline",
    .elevator_owner = THIS_MODULE,
    .icq_cache_name = {},
    .list = {},
};

static int __init deadline_init(void)
{
    // A registration error is passed on, so the module load fails with it.
    return elv_register(&iosched_deadline);
}

static void __exit deadline_exit(void)
{
    elv_unregister(&iosched_deadline);
}

} // extern "C"

module_init(deadline_init);
module_exit(deadline_exit);
