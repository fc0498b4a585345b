// Legacy tags on a bare queue: asynchronous requests leave tags for
// synchronous ones, ending a tag clears its bit and entry, shrinking keeps
// the arrays (tags above the new depth still end), growing reallocates and
// keeps the entries, and the depth is bounded by the queue's request limit.
#include <tovra/ktest.h>
#include <tovra/blkdev.h>
#include <tovra/blk_types.h>
#include <tovra/slab.h>
#include <tovra/bitops.h>
#include <tovra/errno.h>

namespace {

struct tag_fixture {
    struct request_queue *q;
    struct request *rqs[64];
    struct list_head waiting;       // started requests come off a list
};

bool fixture_init(tag_fixture *f)
{
    f->q = blk_alloc_queue(GFP_KERNEL);
    if (!f->q)
        return false;
    f->q->nr_requests = 128;
    INIT_LIST_HEAD(&f->waiting);
    for (auto &rq : f->rqs) {
        rq = static_cast<struct request *>(kzalloc(sizeof(struct request), GFP_KERNEL));
        if (!rq)
            return false;
        blk_rq_init(f->q, rq);
        rq->cmd_type = REQ_TYPE_FS;
    }
    return true;
}

void fixture_exit(tag_fixture *f)
{
    for (auto rq : f->rqs)
        kfree(rq);
    if (f->q) {
        __blk_queue_free_tags(f->q);
        blk_cleanup_queue(f->q);
    }
}

int tag_start(tag_fixture *f, int i, unsigned long long flags)
{
    struct request *rq = f->rqs[i];
    rq->cmd_flags = flags;
    list_add_tail(&rq->queuelist, &f->waiting);
    spin_lock(f->q->queue_lock);
    int ret = blk_queue_start_tag(f->q, rq);
    spin_unlock(f->q->queue_lock);
    if (ret)
        list_del_init(&rq->queuelist);
    return ret;
}

void tag_end(tag_fixture *f, int i)
{
    spin_lock(f->q->queue_lock);
    blk_queue_end_tag(f->q, f->rqs[i]);
    spin_unlock(f->q->queue_lock);
}

} // namespace

KTEST(blk_tag, async_requests_leave_tags_for_sync_ones)
{
    tag_fixture f = {};
    KASSERT(fixture_init(&f));
    KASSERT(blk_queue_init_tags(f.q, 3, nullptr) == 0);
    KEXPECT(blk_queue_tagged(f.q));

    KEXPECT_EQ(tag_start(&f, 0, REQ_WRITE), 0);
    KEXPECT_EQ(tag_start(&f, 1, REQ_WRITE), 0);
    KEXPECT_EQ(f.rqs[0]->tag, 0);
    KEXPECT_EQ(f.rqs[1]->tag, 1);
    KEXPECT_EQ(tag_start(&f, 2, REQ_WRITE), 1, "a third asynchronous write got a tag");
    KEXPECT_EQ(f.rqs[2]->tag, -1);
    KEXPECT_EQ(tag_start(&f, 3, 0), 0, "a read");
    KEXPECT_EQ(f.rqs[3]->tag, 2);
    KEXPECT(f.rqs[3]->cmd_flags & REQ_QUEUED);
    KEXPECT(blk_queue_find_tag(f.q, 2) == f.rqs[3]);
    KEXPECT(blk_queue_find_tag(f.q, 3) == nullptr, "beyond the map");
    KEXPECT(blk_queue_find_tag(f.q, -1) == nullptr);

    tag_end(&f, 1);
    KEXPECT_EQ(f.rqs[1]->tag, -1);
    KEXPECT(!(f.rqs[1]->cmd_flags & REQ_QUEUED));
    KEXPECT(!test_bit(1, f.q->queue_tags->tag_map));
    KEXPECT(blk_queue_find_tag(f.q, 1) == nullptr);
    KEXPECT_EQ(tag_start(&f, 2, REQ_WRITE), 0);
    KEXPECT_EQ(f.rqs[2]->tag, 1, "the freed tag is the first free one");

    // Ending a tag whose bit is already clear changes nothing else.
    tag_end(&f, 2);
    unsigned long map = f.q->queue_tags->tag_map[0];
    KEXPECT_EQ(map, 0x5UL);
    f.rqs[5]->tag = 1;
    list_add(&f.rqs[5]->queuelist, &f.waiting);
    tag_end(&f, 5);
    KEXPECT_EQ(f.q->queue_tags->tag_map[0], map);
    KEXPECT_EQ(f.rqs[5]->tag, -1);

    tag_end(&f, 0);
    tag_end(&f, 3);
    KEXPECT_EQ(f.q->queue_tags->tag_map[0], 0UL);
    fixture_exit(&f);
}

KTEST(blk_tag, resize_keeps_tags_in_flight)
{
    tag_fixture f = {};
    KASSERT(fixture_init(&f));
    KASSERT(blk_queue_init_tags(f.q, 32, nullptr) == 0);
    for (int i = 0; i < 20; i++)
        KASSERT(tag_start(&f, i, 0) == 0, "read %d", i);

    // Shrinking only lowers the depth handed out.
    KEXPECT_EQ(blk_queue_resize_tags(f.q, 16), 0);
    KEXPECT_EQ(f.q->queue_tags->max_depth, 16);
    KEXPECT_EQ(f.q->queue_tags->real_max_depth, 32);
    KEXPECT_EQ(tag_start(&f, 20, 0), 1, "a tag beyond the lowered depth");
    tag_end(&f, 18);
    KEXPECT(!test_bit(18, f.q->queue_tags->tag_map), "a tag above the new depth ends");

    // Growing reallocates and keeps the entries.
    struct request **old_index = f.q->queue_tags->tag_index;
    KEXPECT_EQ(blk_queue_resize_tags(f.q, 64), 0);
    KEXPECT(f.q->queue_tags->tag_index != old_index);
    KEXPECT_EQ(f.q->queue_tags->real_max_depth, 64);
    for (int i = 0; i < 20; i++) {
        if (i == 18)
            continue;
        KEXPECT(blk_queue_find_tag(f.q, i) == f.rqs[i], "tag %d", i);
        KEXPECT(test_bit(i, f.q->queue_tags->tag_map), "tag %d", i);
    }
    KEXPECT_EQ(tag_start(&f, 20, 0), 0);
    KEXPECT_EQ(f.rqs[20]->tag, 18);
    KEXPECT_EQ(tag_start(&f, 21, 0), 0);
    KEXPECT_EQ(f.rqs[21]->tag, 20);

    for (int i = 0; i < 22; i++)
        if (i != 18)
            tag_end(&f, i);
    KEXPECT_EQ(blk_queue_resize_tags(f.q, 0), -EINVAL);
    fixture_exit(&f);
}

KTEST(blk_tag, depth_is_bounded_and_shared_maps_do_not_grow)
{
    // Off the stack: four queues' requests.
    static tag_fixture f, a, b, c;
    f = {};
    KASSERT(fixture_init(&f));
    KASSERT(blk_queue_init_tags(f.q, 1000, nullptr) == 0);
    KEXPECT_EQ(f.q->queue_tags->max_depth, 256, "twice the request limit");
    fixture_exit(&f);

    // The limit bounds what is allocated, not a depth the arrays hold: with
    // the queue's limit lowered under a map of 32, a depth of 24 stays 24
    // and 64 is held at 16 without reallocating.
    f = {};
    KASSERT(fixture_init(&f));
    KASSERT(blk_queue_init_tags(f.q, 32, nullptr) == 0);
    f.q->nr_requests = 8;
    struct request **index = f.q->queue_tags->tag_index;
    KEXPECT_EQ(blk_queue_resize_tags(f.q, 24), 0);
    KEXPECT_EQ(f.q->queue_tags->max_depth, 24);
    KEXPECT_EQ(blk_queue_resize_tags(f.q, 64), 0);
    KEXPECT_EQ(f.q->queue_tags->max_depth, 16);
    KEXPECT_EQ(f.q->queue_tags->real_max_depth, 32);
    KEXPECT(f.q->queue_tags->tag_index == index);
    fixture_exit(&f);

    struct blk_queue_tag *shared = blk_init_tags(8);
    KASSERT(shared != nullptr);
    a = {};
    b = {};
    KASSERT(fixture_init(&a) && fixture_init(&b));
    KEXPECT_EQ(blk_queue_init_tags(a.q, 8, shared), 0);
    KEXPECT_EQ(blk_queue_init_tags(b.q, 8, shared), 0);
    KEXPECT_EQ(atomic_read(&shared->refcnt), 3);
    KEXPECT_EQ(blk_queue_resize_tags(a.q, 16), -EBUSY);
    // Growing a shared map is refused also when the queue's own limit
    // would hold the depth under the map's size.
    a.q->nr_requests = 2;
    KEXPECT_EQ(blk_queue_resize_tags(a.q, 16), -EBUSY);
    KEXPECT_EQ(shared->max_depth, 8);
    a.q->nr_requests = 128;
    KEXPECT_EQ(blk_queue_resize_tags(a.q, 4), 0, "shrinking a shared map is allowed");

    KEXPECT_EQ(tag_start(&a, 0, 0), 0);
    KEXPECT_EQ(tag_start(&b, 0, 0), 0);
    KEXPECT_EQ(b.rqs[0]->tag, 1, "the second queue sees the first one's tag");
    tag_end(&a, 0);
    tag_end(&b, 0);
    fixture_exit(&a);
    fixture_exit(&b);
    blk_free_tags(shared);

    c = {};
    KASSERT(fixture_init(&c));
    KEXPECT_EQ(blk_queue_resize_tags(c.q, 8), -ENXIO, "a queue without tags");
    fixture_exit(&c);
}
