#pragma once
// Declarations shared inside the block layer only.
#include <tovra/blkdev.h>
#include <tovra/bounce.h>
#include <tovra/pause_point.h>

struct kobj_type;

extern "C" {

extern struct kobj_type blk_queue_ktype;

// Request allocation (queue lock held on entry; see blk-core.cpp).
struct request *get_request(struct request_queue *q, int rw_flags, struct bio *bio,
                            gfp_t gfp_mask);

// Time-outs and completion claims.
void blk_rq_timed_out(struct request *req);
// Times rq out if its deadline passed, else lowers *next_timeout to it
// (*next_set says whether it holds one yet).
void blk_rq_check_expired(struct request *rq, unsigned long *next_timeout,
                          unsigned int *next_set);
// Sets the queue's time-out timer to expiry unless it is due earlier; the
// queue lock is held. The multi-queue form takes it when needed.
void blk_arm_timeout(struct request_queue *q, unsigned long expiry);
void blk_mq_arm_timeout(struct request_queue *q, unsigned long expiry);
void blk_delay_work(struct work_struct *work);

// Whether next may follow req as one request (size, segments, integrity).
int ll_merge_requests_fn(struct request_queue *q, struct request *req, struct request *next);

// Flush sequencing.
void blk_insert_flush(struct request *rq);
void blk_abort_flushes(struct request_queue *q);

// The queue kobject's release (the last reference).
void blk_release_queue(struct kobject *kobj);

} // extern "C"

// For paths that reach a queue through something other than its own
// reference (a cgroup's blkgs, a context's links), whose queue may be in
// teardown: the lock the queue has once it is held. The try form, for
// paths holding a lock ordered after the queue lock, gives null when the
// lock cannot be had at once (back off and try again).
spinlock_t *blk_trylock_queue_lock(struct request_queue *q);
spinlock_t *blk_lock_queue_lock(struct request_queue *q);

namespace blk_detail {
// Tests only: the next time the task takes or tries a queue lock that way,
// after reading which lock it is and before taking or trying it.
extern pause_point_of<struct request_queue *> queue_lock_read_pause;
// Tests only: the next time the task moves a queue's time-out timer,
// after deciding to and before the move.
extern pause_point_of<struct request_queue *> arm_timeout_pause;
}

namespace cfq_detail {
// Tests only: a point where the task named calls fn once, then the point
// clears itself.
using pause_point = pause_point_of<const unsigned int *>;
// The next per-device weight the task sets, between working the value out
// and storing it in the group's pending weight (given).
extern pause_point weight_device_pause;
// The next time the task puts a group on the service tree, after its
// pending weights were taken (the pending leaf weight given).
extern pause_point group_weight_pause;
// The next time the task drops the queue lock to allocate a queue, with
// the lock not held.
extern pause_point_of<struct request_queue *> alloc_unlocked_pause;
// Tests only: the references on the queue a request was given.
int queue_refs(const struct request *rq);
}

namespace blk_integrity_detail {
// Tests only: the next time the task writes "read_verify" or
// "write_generate", between reading the flags and storing them.
extern pause_point_of<struct blk_integrity *> flag_store_pause;
}

namespace throtl_detail {
// Tests only: the next time the task pops a bio of a queue's top level for
// issuing, between finding the first group's bios and taking one (the list
// given).
extern pause_point_of<struct list_head *> issue_pop_pause;
}

namespace elv_detail {
// Tests only: the next scheduler switch the task makes calls fn once, with
// the new scheduler in place and before the switch's note to the queue's
// trace; the point then clears itself.
extern pause_point_of<struct request_queue *> switch_note_pause;
}

// The completion mark arbitrates between the driver's completion and the
// time-out path: whoever sets it owns the request.
static inline int blk_mark_rq_complete(struct request *rq)
{
    return test_and_set_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
}

static inline void blk_clear_rq_complete(struct request *rq)
{
    clear_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags);
}

// A request list's direction is full: allocators wait (queue lock held).
static inline void blk_set_rl_full(struct request_list *rl, int sync)
{
    rl->flags |= sync ? (1U << BLK_RL_SYNCFULL) : (1U << BLK_RL_ASYNCFULL);
}
static inline void blk_clear_rl_full(struct request_list *rl, int sync)
{
    rl->flags &= ~(sync ? (1U << BLK_RL_SYNCFULL) : (1U << BLK_RL_ASYNCFULL));
}
static inline bool blk_rl_full(struct request_list *rl, int sync)
{
    return rl->flags & (sync ? (1U << BLK_RL_SYNCFULL) : (1U << BLK_RL_ASYNCFULL));
}

// Sectors of the whole request chain's end.
static inline sector_t blk_rq_end_sector(const struct request *rq)
{
    return blk_rq_pos(rq) + blk_rq_sectors(rq);
}

