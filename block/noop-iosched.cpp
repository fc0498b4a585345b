// The noop scheduler: requests leave in the order they came, merged only.
#include <tovra/elevator.h>
#include <tovra/blkdev.h>
#include <tovra/slab.h>
#include <tovra/list.h>
#include <tovra/bug.h>
#include <tovra/errno.h>
#include <tovra/init.h>
#include <tovra/module.h>

// One per queue; the queue lock guards it.
struct noop_data {
    struct list_head queue;
};

extern "C" {

static void noop_merged_requests(struct request_queue *q, struct request *rq,
                                 struct request *next)
{
    (void)q;
    (void)rq;
    list_del_init(&next->queuelist);
}

static int noop_dispatch(struct request_queue *q, int force)
{
    (void)force;
    struct noop_data *nd = (struct noop_data *)q->elevator->elevator_data;
    if (list_empty(&nd->queue))
        return 0;
    struct request *rq = list_entry(nd->queue.next, struct request, queuelist);
    list_del_init(&rq->queuelist);
    elv_dispatch_sort(q, rq);
    return 1;
}

static void noop_add_request(struct request_queue *q, struct request *rq)
{
    struct noop_data *nd = (struct noop_data *)q->elevator->elevator_data;
    list_add_tail(&rq->queuelist, &nd->queue);
}

static struct request *noop_former_request(struct request_queue *q, struct request *rq)
{
    struct noop_data *nd = (struct noop_data *)q->elevator->elevator_data;
    if (rq->queuelist.prev == &nd->queue)
        return nullptr;
    return list_entry(rq->queuelist.prev, struct request, queuelist);
}

static struct request *noop_latter_request(struct request_queue *q, struct request *rq)
{
    struct noop_data *nd = (struct noop_data *)q->elevator->elevator_data;
    if (rq->queuelist.next == &nd->queue)
        return nullptr;
    return list_entry(rq->queuelist.next, struct request, queuelist);
}

static int noop_init_queue(struct request_queue *q, struct elevator_type *e)
{
    struct elevator_queue *eq = elevator_alloc(q, e);
    if (!eq)
        return -ENOMEM;
    struct noop_data *nd = (struct noop_data *)kmalloc_node(sizeof(*nd), GFP_KERNEL, q->node);
    if (!nd) {
        kobject_put(&eq->kobj);
        return -ENOMEM;
    }
    eq->elevator_data = nd;
    INIT_LIST_HEAD(&nd->queue);

    spin_lock_irq(q->queue_lock);
    q->elevator = eq;
    spin_unlock_irq(q->queue_lock);
    return 0;
}

static void noop_exit_queue(struct elevator_queue *e)
{
    struct noop_data *nd = (struct noop_data *)e->elevator_data;
    BUG_ON(!list_empty(&nd->queue));
    kfree(nd);
}

struct elevator_type elevator_noop = {
    .icq_cache = nullptr,
    .ops = {
        .elevator_merge_fn = nullptr,
        .elevator_merged_fn = nullptr,
        .elevator_merge_req_fn = noop_merged_requests,
        .elevator_allow_merge_fn = nullptr,
        .elevator_bio_merged_fn = nullptr,
        .elevator_dispatch_fn = noop_dispatch,
        .elevator_add_req_fn = noop_add_request,
        .elevator_activate_req_fn = nullptr,
        .elevator_deactivate_req_fn = nullptr,
        .elevator_completed_req_fn = nullptr,
        .elevator_former_req_fn = noop_former_request,
        .elevator_latter_req_fn = noop_latter_request,
        .elevator_init_icq_fn = nullptr,
        .elevator_exit_icq_fn = nullptr,
        .elevator_set_req_fn = nullptr,
        .elevator_put_req_fn = nullptr,
        .elevator_may_queue_fn = nullptr,
        .elevator_init_fn = noop_init_queue,
        .elevator_exit_fn = noop_exit_queue,
    },
    .icq_size = 0,
    .icq_align = 0,
    .elevator_attrs = nullptr,
    .elevator_name = "noop",
    .elevator_owner = THIS_MODULE,
    .icq_cache_name = {},
    .list = {},
};

static int __init noop_init(void)
{
    return elv_register(&elevator_noop);
}

static void __exit noop_exit(void)
{
    elv_unregister(&elevator_noop);
}

} // extern "C"

module_init(noop_init);
module_exit(noop_exit);
