// The scheduler framework, noop and deadline on a queue of the test's own:
// no driver, the test takes dispatched requests off the dispatch list
// itself, and expiry is set relative to jiffies with margins no tick can
// cross.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/elevator.h>
#include <tovra/iocontext.h>
#include <tovra/ioprio.h>
#include <tovra/blkdev.h>
#include <tovra/bio.h>
#include <tovra/slab.h>
#include <tovra/jiffies.h>
#include <tovra/string.h>
#include <tovra/errno.h>
#include <tovra/idr.h>
#include <tovra/kthread.h>
#include <tovra/timer.h>
#include "blk.h"

namespace {

DEFINE_IDA(fake_queue_ida);

void fake_request_fn(struct request_queue *q)
{
    (void)q;    // the test is the driver: requests stay on the dispatch list
}

// A queue with a scheduler and nothing below it.
struct fake_queue {
    static constexpr int POOL = 16;
    struct request_queue *q = nullptr;
    struct request *pool = nullptr;     // off the stack: a quarter of it
    int used = 0;

    explicit fake_queue(const char *sched)
    {
        pool = (struct request *)kcalloc(POOL, sizeof(*pool), GFP_KERNEL);
        if (!pool)
            return;
        q = (struct request_queue *)kzalloc(sizeof(*q), GFP_KERNEL);
        if (!q)
            return;
        spin_lock_init(&q->__queue_lock);
        q->queue_lock = &q->__queue_lock;
        INIT_LIST_HEAD(&q->queue_head);
        INIT_LIST_HEAD(&q->icq_list);
        INIT_LIST_HEAD(&q->blkg_list);      // CFQ's groups
        INIT_LIST_HEAD(&q->flush_queue[0]);
        INIT_LIST_HEAD(&q->flush_queue[1]);
        // A switch drains the queue and wakes the request lists' sleepers.
        init_waitqueue_head(&q->root_rl.wait[0]);
        init_waitqueue_head(&q->root_rl.wait[1]);
        mutex_init(&q->sysfs_lock);
        q->queue_flags = QUEUE_FLAG_DEFAULT;
        q->request_fn = fake_request_fn;
        q->node = -1;
        // Links are keyed by the queue's id: one no real queue has.
        q->id = ida_simple_get(&fake_queue_ida, 1 << 20, 0, GFP_KERNEL);
        char name[ELV_NAME_MAX];
        strlcpy(name, sched, sizeof(name));
        mutex_lock(&q->sysfs_lock);
        int err = elevator_init(q, name);
        mutex_unlock(&q->sysfs_lock);
        if (err) {
            ida_simple_remove(&fake_queue_ida, q->id);
            kfree(q);
            q = nullptr;
        }
    }

    ~fake_queue()
    {
        if (!q) {
            kfree(pool);
            return;
        }
        spin_lock_irq(q->queue_lock);
        elv_drain_elevator(q);
        INIT_LIST_HEAD(&q->queue_head);
        ioc_clear_queue(q);
        spin_unlock_irq(q->queue_lock);
        elevator_exit(q->elevator);
        ida_simple_remove(&fake_queue_ida, q->id);
        kfree(q);
        kfree(pool);
    }

    // A sorted file-system request of `sectors` at `sector`.
    struct request *rq(sector_t sector, unsigned int sectors = 8, bool write = false)
    {
        if (used >= POOL)
            panic("ktest: fake queue out of requests");
        struct request *r = &pool[used++];
        blk_rq_init(q, r);
        r->cmd_type = REQ_TYPE_FS;
        r->cmd_flags = REQ_ELVPRIV | (write ? REQ_WRITE : 0);
        r->__sector = sector;
        r->__data_len = sectors << 9;
        return r;
    }

    void add(struct request *r, int where = ELEVATOR_INSERT_SORT)
    {
        spin_lock_irq(q->queue_lock);
        __elv_add_request(q, r, where);
        spin_unlock_irq(q->queue_lock);
    }

    // The driver's side: the next request the scheduler hands out, or null.
    struct request *next()
    {
        spin_lock_irq(q->queue_lock);
        if (list_empty(&q->queue_head) && !q->elevator->type->ops.elevator_dispatch_fn(q, 0)) {
            spin_unlock_irq(q->queue_lock);
            return nullptr;
        }
        struct request *r = list_entry(q->queue_head.next, struct request, queuelist);
        list_del_init(&r->queuelist);
        spin_unlock_irq(q->queue_lock);
        return r;
    }

    // A request of a process: its link and the scheduler's data, as
    // request allocation gives them.
    struct request *rq_of(struct io_cq *icq, sector_t sector, bool write = false)
    {
        struct request *r = rq(sector, 8, write);
        r->elv.icq = icq;
        if (elv_set_request(q, r, nullptr, GFP_KERNEL))
            r->cmd_flags &= ~REQ_ELVPRIV;
        return r;
    }

    // The driver starts the next request (null if none may go now).
    struct request *start_next()
    {
        struct request *r = next();
        if (!r)
            return nullptr;
        spin_lock_irq(q->queue_lock);
        if (q->elevator->type->ops.elevator_activate_req_fn)
            q->elevator->type->ops.elevator_activate_req_fn(q, r);
        r->cmd_flags |= REQ_STARTED;
        q->in_flight[rq_is_sync(r)]++;
        spin_unlock_irq(q->queue_lock);
        return r;
    }

    // ...and completes and frees it.
    void complete(struct request *r)
    {
        spin_lock_irq(q->queue_lock);
        elv_completed_request(q, r);
        elv_put_request(q, r);
        spin_unlock_irq(q->queue_lock);
    }

    struct elv_fs_entry *attr(const char *name)
    {
        for (struct elv_fs_entry *e = q->elevator->type->elevator_attrs; e && e->attr.name; e++)
            if (!strcmp(e->attr.name, name))
                return e;
        return nullptr;
    }

    // Writes a tunable as a user would.
    void set(const char *name, const char *value)
    {
        struct elv_fs_entry *e = attr(name);
        if (e)
            e->store(q->elevator, value, strlen(value));
    }
};

// Dispatches everything; positions[i] gets the sector of the i-th request.
int drain_order(fake_queue &f, sector_t *positions, int max)
{
    int n = 0;
    while (struct request *r = f.next()) {
        if (n < max)
            positions[n] = blk_rq_pos(r);
        n++;
    }
    return n;
}

// One "iosched" file: what it shows after an optional write.
struct tunable_case {
    const char *file;
    const char *write;
    const char *shown;
};

template <size_t N>
void check_tunables(struct ktest *__kt, fake_queue &f, const tunable_case (&cases)[N])
{
    char page[64];
    for (const tunable_case &c : cases) {
        struct elv_fs_entry *e = f.attr(c.file);
        KASSERT(e, "%s", c.file);
        if (c.write)
            KEXPECT_EQ(e->store(f.q->elevator, c.write, strlen(c.write)),
                       (long long)strlen(c.write), "%s", c.file);
        memset(page, 0, sizeof(page));
        e->show(f.q->elevator, page);
        KEXPECT(!strcmp(page, c.shown), "%s after \"%s\": \"%s\"", c.file,
                c.write ? c.write : "", page);
    }
}

} // namespace

// The chosen sweep: from end_sector upwards, then what lies below it.
KTEST(elevator, dispatch_sort_sweeps_from_the_boundary)
{
    fake_queue f("noop");
    KASSERT(f.q);
    struct request_queue *q = f.q;
    struct request *a = f.rq(1200), *b = f.rq(300), *c = f.rq(1100), *d = f.rq(200);

    spin_lock_irq(q->queue_lock);
    q->end_sector = 1000;
    list_add_tail(&a->queuelist, &q->queue_head);
    list_add_tail(&b->queuelist, &q->queue_head);
    q->nr_sorted = 2;
    elv_dispatch_sort(q, c);
    elv_dispatch_sort(q, d);
    spin_unlock_irq(q->queue_lock);

    const sector_t want[] = {1100, 1200, 200, 300};
    int i = 0;
    struct request *r;
    list_for_each_entry(r, &q->queue_head, queuelist) {
        KEXPECT_EQ(blk_rq_pos(r), want[i], "position %d", i);
        i++;
    }
    KEXPECT_EQ(i, 4);
    KEXPECT_EQ(q->nr_sorted, 0u);
    INIT_LIST_HEAD(&q->queue_head);
}

// noop keeps arrival order as long as the driver takes each request before
// the next is dispatched.
KTEST(elevator, noop_is_fifo)
{
    fake_queue f("noop");
    KASSERT(f.q);
    const sector_t in[] = {900, 100, 500, 5000, 20};
    for (sector_t s : in)
        f.add(f.rq(s));
    sector_t out[8];
    KASSERT(drain_order(f, out, 8) == 5);
    for (int i = 0; i < 5; i++)
        KEXPECT_EQ(out[i], in[i], "i=%d", i);
    KEXPECT_EQ(f.q->nr_sorted, 0u);
}

// Back insertion first makes the scheduler give up everything it holds.
KTEST(elevator, back_insertion_drains_the_scheduler)
{
    fake_queue f("deadline");
    KASSERT(f.q);
    f.add(f.rq(700));
    f.add(f.rq(100));
    struct request *back = f.rq(50);
    back->cmd_flags &= ~REQ_ELVPRIV;
    f.add(back, ELEVATOR_INSERT_BACK);
    KEXPECT_EQ(f.q->nr_sorted, 0u);
    KEXPECT(list_last_entry(&f.q->queue_head, struct request, queuelist) == back);
    sector_t out[4];
    KEXPECT_EQ(drain_order(f, out, 4), 3);
    KEXPECT_EQ(out[2], 50u);
}

// The back-merge hash finds the request that ends where a sector starts;
// one that became unmergeable is dropped from the hash on the way.
KTEST(elevator, hash_finds_the_request_ending_at_a_sector)
{
    fake_queue f("deadline");
    KASSERT(f.q);
    struct request *a = f.rq(100, 8), *b = f.rq(500, 16);
    f.add(a);
    f.add(b);
    spin_lock_irq(f.q->queue_lock);
    KEXPECT(elv_rqhash_find(f.q, 108) == a);
    KEXPECT(elv_rqhash_find(f.q, 516) == b);
    KEXPECT(elv_rqhash_find(f.q, 100) == nullptr);
    // A grown request moves to its new end.
    a->__data_len += 8 << 9;
    elv_rqhash_reposition(f.q, a);
    KEXPECT(elv_rqhash_find(f.q, 108) == nullptr);
    KEXPECT(elv_rqhash_find(f.q, 116) == a);
    b->cmd_flags |= REQ_NOMERGE;
    KEXPECT(elv_rqhash_find(f.q, 516) == nullptr);
    KEXPECT(hlist_unhashed(&b->hash));
    spin_unlock_irq(f.q->queue_lock);
}

// Deadline: arrival order and sector order, expiry, batches and the
// starvation of writes. Each case lists its requests in arrival order with
// a flag for an expired deadline, and the sectors in dispatch order.
KTEST(elevator, deadline_dispatch_order)
{
    struct input {
        sector_t sector;
        bool write;
        bool expired;
    };
    struct dl_case {
        const char *what;
        int fifo_batch;
        int writes_starved;
        input in[6];
        int n;
        sector_t want[6];
    };
    static const dl_case cases[] = {
        {"a batch starts at the oldest and sweeps up", 16, 2,
         {{500, 0, 0}, {100, 0, 0}, {700, 0, 0}, {300, 0, 0}}, 4, {500, 700, 100, 300}},
        {"no expiry: batches of one still follow the sweep", 1, 2,
         {{100, 0, 0}, {900, 0, 0}, {200, 0, 0}}, 3, {100, 200, 900}},
        {"an expired request restarts the sweep at the oldest", 1, 2,
         {{100, 0, 0}, {900, 0, 1}, {200, 0, 0}}, 3, {100, 900, 200}},
        {"expiry only counts at a batch start", 16, 2,
         {{100, 0, 0}, {900, 0, 1}, {200, 0, 0}}, 3, {100, 200, 900}},
        {"reads win two batch starts, the third serves writes", 1, 2,
         {{10, 1, 0}, {100, 0, 0}, {200, 0, 0}, {300, 0, 0}, {400, 0, 0}}, 5,
         {100, 200, 10, 300, 400}},
        {"writes_starved 0 serves a waiting write at once", 1, 0,
         {{10, 1, 0}, {100, 0, 0}, {200, 0, 0}}, 3, {10, 100, 200}},
        {"a negative writes_starved serves a waiting write at once", 1, -1,
         {{10, 1, 0}, {100, 0, 0}, {200, 0, 0}}, 3, {10, 100, 200}},
        {"a write batch keeps its direction", 16, 0,
         {{10, 1, 0}, {100, 0, 0}, {20, 1, 0}, {30, 1, 0}}, 4, {10, 20, 30, 100}},
    };

    for (const dl_case &c : cases) {
        fake_queue f("deadline");
        KASSERT(f.q);
        char v[16];
        snprintf(v, sizeof(v), "%d", c.fifo_batch);
        f.set("fifo_batch", v);
        snprintf(v, sizeof(v), "%d", c.writes_starved);
        f.set("writes_starved", v);
        for (int i = 0; i < c.n; i++) {
            struct request *r = f.rq(c.in[i].sector, 8, c.in[i].write);
            f.add(r);
            // Far past or far ahead: no tick during the case changes it.
            rq_set_fifo_time(r, c.in[i].expired ? jiffies - 10 * HZ : jiffies + 1000 * HZ);
        }
        sector_t out[8];
        int n = drain_order(f, out, 8);
        KEXPECT_EQ(n, c.n, "%s", c.what);
        for (int i = 0; i < c.n && i < n; i++)
            KEXPECT_EQ(out[i], c.want[i], "%s: dispatch %d", c.what, i);
    }
}

// The tunables as the "iosched" files show and take them.
KTEST(elevator, deadline_tunables)
{
    fake_queue f("deadline");
    KASSERT(f.q);
    const tunable_case cases[] = {
        {"read_expire", nullptr, "500\n"},
        {"write_expire", nullptr, "5000\n"},
        {"fifo_batch", nullptr, "16\n"},
        {"writes_starved", nullptr, "2\n"},
        {"front_merges", nullptr, "1\n"},
        {"read_expire", "-5", "0\n"},
        {"read_expire", "10", "12\n"},      // rounded up to whole jiffies of 4 ms
        {"write_expire", "2147483647", "2147483644\n"},     // the most that reads back
        {"front_merges", "7", "1\n"},
        {"front_merges", "-1", "0\n"},
        {"fifo_batch", "-3", "0\n"},
        {"writes_starved", "-4", "-4\n"},
        {"fifo_batch", "junk", "0\n"},
    };
    check_tunables(__kt, f, cases);
    // An expiry of 0: a read has expired the moment it is queued, so the
    // oldest read wins over the sweep.
    f.set("read_expire", "0");
    f.set("fifo_batch", "1");
    f.add(f.rq(100));
    f.add(f.rq(900));
    f.add(f.rq(200));
    sector_t out[4];
    KEXPECT_EQ(drain_order(f, out, 4), 3);
    KEXPECT_EQ(out[1], 900u);
}

// Switching by name: white space around it is stripped, the current name
// changes nothing, an unknown one fails and keeps the scheduler.
KTEST(elevator, scheduler_attribute_switches)
{
    fake_queue f("deadline");
    KASSERT(f.q);
    char page[128];
    memset(page, 0, sizeof(page));
    elv_iosched_show(f.q, page);
    KEXPECT(strstr(page, "[deadline] ") && strstr(page, "noop "), "%s", page);
    KEXPECT_EQ(page[strlen(page) - 1], '\n');

    struct elevator_queue *before = f.q->elevator;
    mutex_lock(&f.q->sysfs_lock);
    KEXPECT_EQ(elv_iosched_store(f.q, "deadline", 8), 8);
    KEXPECT(f.q->elevator == before);
    KEXPECT_EQ(elv_iosched_store(f.q, " noop\n", 6), 6);
    KEXPECT(!strcmp(f.q->elevator->type->elevator_name, "noop"));
    KEXPECT_EQ(elv_iosched_store(f.q, "no-such-sched", 13), -EINVAL);
    KEXPECT(!strcmp(f.q->elevator->type->elevator_name, "noop"));
    mutex_unlock(&f.q->sysfs_lock);

    memset(page, 0, sizeof(page));
    elv_iosched_show(f.q, page);
    KEXPECT(strstr(page, "[noop] ") && strstr(page, "deadline "), "%s", page);

    // A queue that is not stackable shows none.
    f.q->queue_flags &= ~(1UL << QUEUE_FLAG_STACKABLE);
    memset(page, 0, sizeof(page));
    elv_iosched_show(f.q, page);
    KEXPECT(!strcmp(page, "none\n"), "%s", page);
}

// Registration refuses a name twice and a link smaller than the common one.
KTEST(elevator, registration_rules)
{
    KTEST_EXPECT_REPORTS(KTEST_WARNING, 1);
    static struct elevator_type dup = {};
    strlcpy(dup.elevator_name, "noop", sizeof(dup.elevator_name));
    KEXPECT_EQ(elv_register(&dup), -EBUSY);

    static struct elevator_type small = {};
    strlcpy(small.elevator_name, "tiny", sizeof(small.elevator_name));
    small.icq_size = sizeof(struct io_cq) - 4;
    small.icq_align = __alignof__(struct io_cq);
    KEXPECT_EQ(elv_register(&small), -EINVAL);
    KEXPECT(elevator_get("tiny", false) == nullptr);
}

namespace {

// A process that does nothing but own an I/O context.
struct io_owner {
    struct task_struct *task = nullptr;
    struct io_context *ioc = nullptr;

    io_owner()
    {
        task = kthread_run([](void *) { return wait_for_stop(); }, nullptr, "elv-ktest-io");
        if (IS_ERR(task)) {
            task = nullptr;
            return;
        }
        ioc = get_task_io_context(task, GFP_KERNEL, -1);
    }
    ~io_owner()
    {
        put_io_context(ioc);
        if (task)
            kthread_stop(task);
    }
};

} // namespace

// CFQ serves a sync reader for its slice: after its request completes it
// keeps the disk idle for its next one while another reader waits, and
// the other reader goes only when the idle time has passed.
KTEST(elevator, cfq_sync_reader_keeps_its_slice_and_idles)
{
    io_owner a, b;
    KASSERT(a.ioc && b.ioc);
    fake_queue f("cfq");
    KASSERT(f.q);
    // Slices and idling far longer than any delay of this case, no
    // latency scaling: only events decide.
    f.set("slice_sync", "10000");
    f.set("slice_idle", "10000");
    f.set("low_latency", "0");

    struct io_cq *icq_a = ioc_create_icq(a.ioc, f.q, GFP_KERNEL);
    struct io_cq *icq_b = ioc_create_icq(b.ioc, f.q, GFP_KERNEL);
    KASSERT(icq_a && icq_b);
    spin_lock_irq(f.q->queue_lock);
    KEXPECT(ioc_lookup_icq(a.ioc, f.q) == icq_a);
    spin_unlock_irq(f.q->queue_lock);

    struct request *a0 = f.rq_of(icq_a, 0);
    struct request *b0 = f.rq_of(icq_b, 100000);
    f.add(a0);
    f.add(b0);

    // Only what the driver started is completed: a request the case did
    // not expect stays with the driver until the end.
    struct request *started[4] = {};
    int nstarted = 0;
    auto start = [&]() {
        struct request *r = f.start_next();
        if (r)
            started[nstarted++] = r;
        return r;
    };
    auto finish = [&](struct request *r) {
        for (int i = 0; i < nstarted; i++)
            if (started[i] == r) {
                f.complete(r);
                started[i] = nullptr;
            }
    };

    KEXPECT(start() == a0);
    KEXPECT(start() == nullptr, "one request at a time while the slice is new");
    finish(a0);
    // a's queue is empty: the disk idles for a although b waits.
    KEXPECT(start() == nullptr, "b went while a's queue idled");

    // a's next request ends the idling at once and is served in a's slice.
    struct request *a8 = f.rq_of(icq_a, 8);
    f.add(a8);
    KEXPECT(start() == a8);

    // With a short idle time the idle timer ends a's turn, and b goes.
    f.set("slice_idle", "8");
    finish(a8);
    struct request *r = nullptr;
    sleep_until([&] { return (r = start()) != nullptr; }, 30);
    KEXPECT(r == b0);
    for (int i = 0; i < nstarted; i++)
        if (started[i])
            f.complete(started[i]);
}

// A forced dispatch moves everything CFQ holds, from every process, and
// leaves nothing busy.
KTEST(elevator, cfq_forced_dispatch_empties_every_queue)
{
    io_owner a, b;
    KASSERT(a.ioc && b.ioc);
    fake_queue f("cfq");
    KASSERT(f.q);
    struct io_cq *icq_a = ioc_create_icq(a.ioc, f.q, GFP_KERNEL);
    struct io_cq *icq_b = ioc_create_icq(b.ioc, f.q, GFP_KERNEL);
    KASSERT(icq_a && icq_b);
    struct request *rqs[] = {f.rq_of(icq_a, 100), f.rq_of(icq_b, 5000), f.rq_of(icq_a, 300),
                             f.rq_of(icq_b, 7000)};
    for (struct request *r : rqs)
        f.add(r);
    KEXPECT_EQ(f.q->nr_sorted, 4u);

    spin_lock_irq(f.q->queue_lock);
    int moved = f.q->elevator->type->ops.elevator_dispatch_fn(f.q, 1);
    int again = f.q->elevator->type->ops.elevator_dispatch_fn(f.q, 0);
    spin_unlock_irq(f.q->queue_lock);
    KEXPECT_EQ(moved, 4);
    KEXPECT_EQ(again, 0);
    KEXPECT_EQ(f.q->nr_sorted, 0u);

    int n = 0;
    while (struct request *r = f.start_next()) {
        f.complete(r);
        n++;
    }
    KEXPECT_EQ(n, 4);
}

// An async queue yields after its share of requests only when that share,
// twice "slice_async_rq" per level below 8, is reached: a share too large
// for 32 bits is no share of 0 at any level. A new slice takes its first
// request from the expired fifo, the rest of a slice goes by position: the
// second request shows whether the first one's slice went on.
KTEST(elevator, cfq_async_share_does_not_wrap)
{
    io_owner a, c;
    KASSERT(a.ioc && c.ioc);
    fake_queue f("cfq");
    KASSERT(f.q);
    f.set("low_latency", "0");
    f.set("slice_async", "10000");
    f.set("fifo_expire_async", "1");
    // 2^29: the share is 2^32 at level 4 and 2^33 at level 0.
    f.set("slice_async_rq", "536870912");
    // Two shared async queues: a's at level 4 (its nice), c's at level 0.
    c.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0);
    struct io_cq *icq_a = ioc_create_icq(a.ioc, f.q, GFP_KERNEL);
    struct io_cq *icq_c = ioc_create_icq(c.ioc, f.q, GFP_KERNEL);
    KASSERT(icq_a && icq_c);
    // Each: its fifo head highest, then the lowest, then the middle one,
    // which is the head's successor by position.
    struct request *rqs[] = {f.rq_of(icq_a, 116, true),   f.rq_of(icq_a, 100, true),
                             f.rq_of(icq_a, 108, true),   f.rq_of(icq_c, 50016, true),
                             f.rq_of(icq_c, 50000, true), f.rq_of(icq_c, 50008, true)};
    unsigned long added = jiffies;
    for (struct request *r : rqs)
        f.add(r);
    sleep_until([&] { return time_after(jiffies, added + 1); }, 30);
    struct request *first = f.start_next();
    struct request *second = f.start_next();
    KASSERT(first && second);
    KEXPECT(blk_rq_pos(first) == 116 || blk_rq_pos(first) == 50016, "first %llu",
            (unsigned long long)blk_rq_pos(first));
    KEXPECT(first->elv.priv[0] == second->elv.priv[0] &&
                blk_rq_pos(second) == blk_rq_pos(first) - 8,
            "after %llu came %llu: the slice ended after one request",
            (unsigned long long)blk_rq_pos(first), (unsigned long long)blk_rq_pos(second));
    f.complete(first);
    f.complete(second);
    while (struct request *r = f.start_next())
        f.complete(r);
}

// A request far behind the head, weighed by a large "back_seek_penalty",
// is farther than one ahead of it: the weighed distance is never what a
// product too large for 64 bits wraps to.
KTEST(elevator, cfq_back_seek_distance_does_not_wrap)
{
    io_owner a;
    KASSERT(a.ioc);
    fake_queue f("cfq");
    KASSERT(f.q);
    f.set("low_latency", "0");
    f.set("slice_sync", "100000");
    f.set("slice_idle", "100000");
    f.set("fifo_expire_sync", "100000");
    // Seeks back of up to 2^33 - 2 sectors; 3 x 2^31 sectors back weigh
    // 2^64 + 2^31, less than the 2^32 ahead once wrapped.
    f.set("back_seek_max", "4294967295");
    f.set("back_seek_penalty", "2863311531");
    struct io_cq *icq = ioc_create_icq(a.ioc, f.q, GFP_KERNEL);
    KASSERT(icq);
    const sector_t head = 1ULL << 33;
    struct request *h = f.rq_of(icq, head - 8);
    f.add(h);
    KASSERT(f.start_next() == h);
    f.complete(h);
    // The queue keeps its slice and idles for its next request.
    struct request *behind = f.rq_of(icq, head - 3 * (1ULL << 31));
    struct request *ahead = f.rq_of(icq, head + (1ULL << 32));
    f.add(behind);
    f.add(ahead);
    struct request *first = f.start_next();
    KEXPECT(first == ahead, "first went %llu", first ? (unsigned long long)blk_rq_pos(first) : 0ULL);
    if (first)
        f.complete(first);
    while (struct request *r = f.start_next())
        f.complete(r);
}

// With latency scaling on, a sync slice is shortened only when its
// group's share of "target_latency" is shorter than the wait its busy
// queues would cause: a target of 2^20 jiffies scales nothing, and is no
// share of 0 (with "slice_idle" 0 no floor keeps a slice above 0).
KTEST(elevator, cfq_latency_scaling_does_not_wrap)
{
    io_owner a, b;
    KASSERT(a.ioc && b.ioc);
    fake_queue f("cfq");
    KASSERT(f.q);
    f.set("low_latency", "1");
    f.set("slice_sync", "100000");
    f.set("slice_idle", "0");
    f.set("fifo_expire_sync", "100000");
    f.set("target_latency", "4194304");
    struct io_cq *icq_a = ioc_create_icq(a.ioc, f.q, GFP_KERNEL);
    struct io_cq *icq_b = ioc_create_icq(b.ioc, f.q, GFP_KERNEL);
    KASSERT(icq_a && icq_b);
    struct request *rqs[] = {f.rq_of(icq_a, 0), f.rq_of(icq_a, 8), f.rq_of(icq_b, 100000)};
    for (struct request *r : rqs)
        f.add(r);
    // The first request's completion starts the slice of its queue.
    struct request *first = f.start_next();
    KASSERT(first);
    void *owner = first->elv.priv[0];
    f.complete(first);
    struct request *second = f.start_next();
    KEXPECT(second && second->elv.priv[0] == owner,
            "after %llu came %llu: the slice was scaled to nothing",
            (unsigned long long)blk_rq_pos(first),
            second ? (unsigned long long)blk_rq_pos(second) : 0ULL);
    if (second)
        f.complete(second);
    while (struct request *r = f.start_next())
        f.complete(r);
}

// A queue that has its quantum in flight while another waits stops when
// the idle time per request in flight would use its slice up: with
// "slice_idle" at its cap, 8 of them reach past any slice, not wrap to
// before it.
KTEST(elevator, cfq_slice_used_soon_does_not_wrap)
{
    io_owner a, c;
    KASSERT(a.ioc && c.ioc);
    fake_queue f("cfq");
    KASSERT(f.q);
    f.set("low_latency", "0");
    f.set("quantum", "16");
    f.set("slice_sync", "100000");
    f.set("slice_async", "100000");
    f.set("fifo_expire_async", "100000");
    f.set("slice_idle", "4294967295");
    // Two shared async queues: a's at level 4 (its nice) goes first, c's
    // at level 7 waits.
    c.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7);
    struct io_cq *icq_a = ioc_create_icq(a.ioc, f.q, GFP_KERNEL);
    struct io_cq *icq_c = ioc_create_icq(c.ioc, f.q, GFP_KERNEL);
    KASSERT(icq_a && icq_c);
    for (int i = 0; i < 10; i++)
        f.add(f.rq_of(icq_a, 8 * i, true));
    f.add(f.rq_of(icq_c, 100000, true));
    // The first request's completion starts the slice of its queue.
    struct request *first = f.start_next();
    KASSERT(first && blk_rq_pos(first) < 100000);
    void *owner = first->elv.priv[0];
    f.complete(first);
    struct request *held[12] = {};
    int n = 0;
    while (n < 12 && (held[n] = f.start_next()) && held[n]->elv.priv[0] == owner)
        n++;
    KEXPECT(n == 8 && !held[n], "%d went, then %s", n, held[n] ? "another" : "none");
    for (int i = 0; i < 12; i++)
        if (held[i])
            f.complete(held[i]);
    while (struct request *r = f.start_next())
        f.complete(r);
}

// A queue of a lower priority waits behind those of its group that came
// before it by the slices they have more: with "slice_sync" at its cap and
// four queues ahead the wait is past half the range of the keys, and is
// saturated, not wrapped to a key before theirs.
KTEST(elevator, cfq_queue_offset_does_not_wrap)
{
    io_owner ahead[4], low;
    for (io_owner &o : ahead) {
        KASSERT(o.ioc);
        o.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0);
    }
    KASSERT(low.ioc);
    low.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7);
    fake_queue f("cfq");
    KASSERT(f.q);
    f.set("low_latency", "0");
    f.set("slice_idle", "0");
    // 2^29 - 1 jiffies: level 7 waits 7/5 of it per queue ahead.
    f.set("slice_sync", "4294967295");
    struct request *first_ahead = nullptr;
    for (int i = 0; i < 4; i++) {
        struct io_cq *icq = ioc_create_icq(ahead[i].ioc, f.q, GFP_KERNEL);
        KASSERT(icq);
        struct request *r = f.rq_of(icq, 1000 * (sector_t)i);
        if (!first_ahead)
            first_ahead = r;
        f.add(r);
    }
    struct io_cq *icq_low = ioc_create_icq(low.ioc, f.q, GFP_KERNEL);
    KASSERT(icq_low);
    struct request *l = f.rq_of(icq_low, 100000);
    f.add(l);
    struct request *first = f.start_next();
    KEXPECT(first == first_ahead, "first went %llu",
            first ? (unsigned long long)blk_rq_pos(first) : 0ULL);
    int n = first ? 1 : 0;
    if (first)
        f.complete(first);
    while (struct request *r = f.start_next()) {
        f.complete(r);
        n++;
    }
    KEXPECT_EQ(n, 5);
}

// CFQ's tunables: lower bounds, milliseconds rounded up to whole jiffies
// and capped, the latency flag.
// A process that changes its priority sends its next buffered write to the
// shared async queue of the new level, even while no queue holds that
// level yet, and that queue is the one every process of the level shares.
KTEST(elevator, cfq_async_queue_follows_a_priority_change)
{
    io_owner a, c;
    KASSERT(a.ioc && c.ioc);
    a.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4);
    c.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0);
    fake_queue f("cfq");
    KASSERT(f.q);
    struct io_cq *icq_a = ioc_create_icq(a.ioc, f.q, GFP_KERNEL);
    struct io_cq *icq_c = ioc_create_icq(c.ioc, f.q, GFP_KERNEL);
    KASSERT(icq_a && icq_c);

    struct request *at4 = f.rq_of(icq_a, 0, true);
    a.ioc->ioprio = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0);
    struct request *at0 = f.rq_of(icq_a, 8, true);
    struct request *other0 = f.rq_of(icq_c, 100, true);
    KEXPECT(at0->elv.priv[0] != at4->elv.priv[0], "still the queue of level 4");
    KEXPECT(other0->elv.priv[0] == at0->elv.priv[0], "level 0 has two async queues");

    spin_lock_irq(f.q->queue_lock);
    struct request *rqs[] = {at4, at0, other0};
    for (struct request *r : rqs)
        elv_put_request(f.q, r);
    spin_unlock_irq(f.q->queue_lock);
}

// Two threads sharing an I/O context allocate their first sync requests at
// once: the one that finds the queue the other linked while it slept in
// the allocation uses it, and the link counts once.
namespace {
struct shared_ctx_race {
    fake_queue *f;
    struct io_cq *icq;
    struct request *other;
};
shared_ctx_race *alloc_race;
void other_thread_allocates(struct request_queue *)
{
    alloc_race->other = alloc_race->f->rq_of(alloc_race->icq, 1000);
}
} // namespace

KTEST(elevator, cfq_queue_linked_while_allocating_counts_once)
{
    io_owner a;
    KASSERT(a.ioc);
    fake_queue f("cfq");
    KASSERT(f.q);
    struct io_cq *icq = ioc_create_icq(a.ioc, f.q, GFP_KERNEL);
    KASSERT(icq);

    shared_ctx_race race = {&f, icq, nullptr};
    alloc_race = &race;
    WRITE_ONCE(cfq_detail::alloc_unlocked_pause.fn, other_thread_allocates);
    WRITE_ONCE(cfq_detail::alloc_unlocked_pause.task, current);
    struct request *first = f.rq_of(icq, 0);
    WRITE_ONCE(cfq_detail::alloc_unlocked_pause.task, nullptr);
    KASSERT(race.other, "the allocation never dropped the lock");
    KEXPECT(first->elv.priv[0] == race.other->elv.priv[0]);
    // The link and the two requests.
    KEXPECT_EQ(cfq_detail::queue_refs(first), 3);

    spin_lock_irq(f.q->queue_lock);
    elv_put_request(f.q, first);
    elv_put_request(f.q, race.other);
    spin_unlock_irq(f.q->queue_lock);
}

KTEST(elevator, cfq_tunables)
{
    fake_queue f("cfq");
    KASSERT(f.q);
    const tunable_case cases[] = {
        {"quantum", nullptr, "8\n"},
        {"fifo_expire_sync", nullptr, "124\n"},
        {"fifo_expire_async", nullptr, "248\n"},
        {"back_seek_max", nullptr, "16384\n"},
        {"back_seek_penalty", nullptr, "2\n"},
        {"slice_sync", nullptr, "100\n"},
        {"slice_async", nullptr, "40\n"},
        {"slice_async_rq", nullptr, "2\n"},
        {"slice_idle", nullptr, "8\n"},
        {"group_idle", nullptr, "8\n"},
        {"low_latency", nullptr, "1\n"},
        {"target_latency", nullptr, "300\n"},
        {"quantum", "0", "1\n"},
        {"slice_idle", "0", "0\n"},
        {"slice_sync", "5", "8\n"},
        {"low_latency", "7", "1\n"},
        {"back_seek_penalty", "0", "1\n"},
        {"target_latency", "junk", "4\n"},
        // Capped at the most that reads back as written, as for the deadline
        // expiries.
        {"slice_sync", "2147483647", "2147483644\n"},
        {"slice_async", "2147483645", "2147483644\n"},
        {"fifo_expire_sync", "4294967295", "2147483644\n"},
        {"fifo_expire_async", "2147483644", "2147483644\n"},
        {"slice_idle", "3000000000", "2147483644\n"},
        {"group_idle", "2147483647", "2147483644\n"},
        {"target_latency", "2147483647", "2147483644\n"},
    };
    check_tunables(__kt, f, cases);
}
