#pragma once
// The block layer's trace events: buffers touched and dirtied, bios queued,
// merged, bounced, split, remapped and completed, requests allocated,
// inserted, issued, requeued, aborted and completed, and queue plugging.
#undef TRACE_SYSTEM
#define TRACE_SYSTEM block
#include <tovra/trace_events.h>
#include <tovra/blkdev.h>
#include <tovra/buffer_head.h>
#include <tovra/blktrace_api.h>
#include <tovra/sched.h>

#ifdef TRACE_EVENTS_DEFINE
static inline dev_t trace_blk_rq_dev(const struct request *rq)
{
    return rq->rq_disk ? disk_devt(rq->rq_disk) : 0;
}

static inline dev_t trace_blk_bio_dev(const struct bio *bio)
{
    return bio->bi_bdev ? bio->bi_bdev->bd_dev : 0;
}

// Length of the command text less its NUL; the record reserves it zeroed and
// blk_dump_cmd fills it in place.
static inline unsigned int trace_blk_cmd_len(const struct request *rq)
{
    if (rq->cmd_type != REQ_TYPE_BLOCK_PC || !rq->cmd_len)
        return 0;
    unsigned int n = rq->cmd_len < BLK_MAX_CDB ? rq->cmd_len : BLK_MAX_CDB;
    return 3 * n - 1;
}
static const char trace_blk_cmd_zero[3 * BLK_MAX_CDB] = {};
#define trace_blk_cmd_fill(rq) blk_dump_cmd((char *)REC + (REC->__data_loc_cmd & 0xffff), rq)

static inline unsigned int trace_blk_nr_bios(const struct request *rq)
{
    unsigned int n = 0;
    for (struct bio *b = rq->bio; b; b = b->bi_next)
        n++;
    return n;
}
#endif

DECLARE_EVENT_CLASS(block_buffer,
    TP_PROTO(struct buffer_head *bh),
    TP_ARGS(bh),
    TP_FIELDS(__field(dev_t, dev) __field(sector_t, sector) __field(size_t, size)),
    TP_ASSIGN(REC->dev = bh->b_bdev ? bh->b_bdev->bd_dev : 0; REC->sector = bh->b_blocknr;
              REC->size = bh->b_size;),
    "%d,%d sector=%llu size=%zu", (int)(REC->dev >> 20), (int)(REC->dev & 1048575),
    (unsigned long long)REC->sector, REC->size)
DEFINE_EVENT(block_buffer, block_touch_buffer, TP_PROTO(struct buffer_head *bh), TP_ARGS(bh))
DEFINE_EVENT(block_buffer, block_dirty_buffer, TP_PROTO(struct buffer_head *bh), TP_ARGS(bh))

DECLARE_EVENT_CLASS(block_rq_with_error,
    TP_PROTO(struct request_queue *q, struct request *rq),
    TP_ARGS(q, rq),
    TP_FIELDS(__field(dev_t, dev) __field(sector_t, sector) __field(unsigned int, nr_sector)
              __field(int, errors) __array(char, rwbs, 8)
              __string_len(cmd, trace_blk_cmd_zero, trace_blk_cmd_len(rq))),
    TP_ASSIGN(bool pc = rq->cmd_type == REQ_TYPE_BLOCK_PC; REC->dev = trace_blk_rq_dev(rq);
              REC->sector = pc ? 0 : blk_rq_pos(rq); REC->nr_sector = pc ? 0 : blk_rq_sectors(rq);
              REC->errors = rq->errors; blk_fill_rwbs(REC->rwbs, rq->cmd_flags, blk_rq_bytes(rq));
              trace_blk_cmd_fill(rq);),
    "%d,%d %s (%s) %llu + %u [%d]", (int)(REC->dev >> 20), (int)(REC->dev & 1048575), REC->rwbs,
    __get_str(cmd), (unsigned long long)REC->sector, REC->nr_sector, REC->errors)
DEFINE_EVENT(block_rq_with_error, block_rq_abort,
             TP_PROTO(struct request_queue *q, struct request *rq), TP_ARGS(q, rq))
DEFINE_EVENT(block_rq_with_error, block_rq_requeue,
             TP_PROTO(struct request_queue *q, struct request *rq), TP_ARGS(q, rq))

TRACE_EVENT(block_rq_complete,
    TP_PROTO(struct request_queue *q, struct request *rq, unsigned int nr_bytes),
    TP_ARGS(q, rq, nr_bytes),
    TP_FIELDS(__field(dev_t, dev) __field(sector_t, sector) __field(unsigned int, nr_sector)
              __field(int, errors) __array(char, rwbs, 8)
              __string_len(cmd, trace_blk_cmd_zero, trace_blk_cmd_len(rq))),
    TP_ASSIGN(REC->dev = trace_blk_rq_dev(rq); REC->sector = blk_rq_pos(rq);
              REC->nr_sector = nr_bytes >> 9; REC->errors = rq->errors;
              blk_fill_rwbs(REC->rwbs, rq->cmd_flags, (int)nr_bytes); trace_blk_cmd_fill(rq);),
    "%d,%d %s (%s) %llu + %u [%d]", (int)(REC->dev >> 20), (int)(REC->dev & 1048575), REC->rwbs,
    __get_str(cmd), (unsigned long long)REC->sector, REC->nr_sector, REC->errors)

DECLARE_EVENT_CLASS(block_rq,
    TP_PROTO(struct request_queue *q, struct request *rq),
    TP_ARGS(q, rq),
    TP_FIELDS(__field(dev_t, dev) __field(sector_t, sector) __field(unsigned int, nr_sector)
              __field(unsigned int, bytes) __array(char, rwbs, 8) __array(char, comm, 16)
              __string_len(cmd, trace_blk_cmd_zero, trace_blk_cmd_len(rq))),
    TP_ASSIGN(bool pc = rq->cmd_type == REQ_TYPE_BLOCK_PC; REC->dev = trace_blk_rq_dev(rq);
              REC->sector = pc ? 0 : blk_rq_pos(rq); REC->nr_sector = pc ? 0 : blk_rq_sectors(rq);
              REC->bytes = pc ? blk_rq_bytes(rq) : 0;
              blk_fill_rwbs(REC->rwbs, rq->cmd_flags, blk_rq_bytes(rq)); trace_blk_cmd_fill(rq);
              memcpy(REC->comm, current->comm, 16);),
    "%d,%d %s %u (%s) %llu + %u [%s]", (int)(REC->dev >> 20), (int)(REC->dev & 1048575),
    REC->rwbs, REC->bytes, __get_str(cmd), (unsigned long long)REC->sector, REC->nr_sector,
    REC->comm)
DEFINE_EVENT(block_rq, block_rq_insert, TP_PROTO(struct request_queue *q, struct request *rq),
             TP_ARGS(q, rq))
DEFINE_EVENT(block_rq, block_rq_issue, TP_PROTO(struct request_queue *q, struct request *rq),
             TP_ARGS(q, rq))

TRACE_EVENT(block_bio_bounce,
    TP_PROTO(struct request_queue *q, struct bio *bio),
    TP_ARGS(q, bio),
    TP_FIELDS(__field(dev_t, dev) __field(sector_t, sector) __field(unsigned int, nr_sector)
              __array(char, rwbs, 8) __array(char, comm, 16)),
    TP_ASSIGN(REC->dev = trace_blk_bio_dev(bio); REC->sector = bio->bi_iter.bi_sector;
              REC->nr_sector = bio_sectors(bio);
              blk_fill_rwbs(REC->rwbs, bio->bi_rw, (int)bio->bi_iter.bi_size);
              memcpy(REC->comm, current->comm, 16);),
    "%d,%d %s %llu + %u [%s]", (int)(REC->dev >> 20), (int)(REC->dev & 1048575), REC->rwbs,
    (unsigned long long)REC->sector, REC->nr_sector, REC->comm)

TRACE_EVENT(block_bio_complete,
    TP_PROTO(struct request_queue *q, struct bio *bio, int error),
    TP_ARGS(q, bio, error),
    TP_FIELDS(__field(dev_t, dev) __field(sector_t, sector) __field(unsigned, nr_sector)
              __field(int, error) __array(char, rwbs, 8)),
    TP_ASSIGN(REC->dev = trace_blk_bio_dev(bio); REC->sector = bio->bi_iter.bi_sector;
              REC->nr_sector = bio_sectors(bio); REC->error = error;
              blk_fill_rwbs(REC->rwbs, bio->bi_rw, (int)bio->bi_iter.bi_size);),
    "%d,%d %s %llu + %u [%d]", (int)(REC->dev >> 20), (int)(REC->dev & 1048575), REC->rwbs,
    (unsigned long long)REC->sector, REC->nr_sector, REC->error)

DECLARE_EVENT_CLASS(block_bio_merge,
    TP_PROTO(struct request_queue *q, struct request *rq, struct bio *bio),
    TP_ARGS(q, rq, bio),
    TP_FIELDS(__field(dev_t, dev) __field(sector_t, sector) __field(unsigned int, nr_sector)
              __array(char, rwbs, 8) __array(char, comm, 16)),
    TP_ASSIGN(REC->dev = trace_blk_bio_dev(bio); REC->sector = bio->bi_iter.bi_sector;
              REC->nr_sector = bio_sectors(bio);
              blk_fill_rwbs(REC->rwbs, bio->bi_rw, (int)bio->bi_iter.bi_size);
              memcpy(REC->comm, current->comm, 16);),
    "%d,%d %s %llu + %u [%s]", (int)(REC->dev >> 20), (int)(REC->dev & 1048575), REC->rwbs,
    (unsigned long long)REC->sector, REC->nr_sector, REC->comm)
DEFINE_EVENT(block_bio_merge, block_bio_backmerge,
             TP_PROTO(struct request_queue *q, struct request *rq, struct bio *bio),
             TP_ARGS(q, rq, bio))
DEFINE_EVENT(block_bio_merge, block_bio_frontmerge,
             TP_PROTO(struct request_queue *q, struct request *rq, struct bio *bio),
             TP_ARGS(q, rq, bio))

TRACE_EVENT(block_bio_queue,
    TP_PROTO(struct request_queue *q, struct bio *bio),
    TP_ARGS(q, bio),
    TP_FIELDS(__field(dev_t, dev) __field(sector_t, sector) __field(unsigned int, nr_sector)
              __array(char, rwbs, 8) __array(char, comm, 16)),
    TP_ASSIGN(REC->dev = trace_blk_bio_dev(bio); REC->sector = bio->bi_iter.bi_sector;
              REC->nr_sector = bio_sectors(bio);
              blk_fill_rwbs(REC->rwbs, bio->bi_rw, (int)bio->bi_iter.bi_size);
              memcpy(REC->comm, current->comm, 16);),
    "%d,%d %s %llu + %u [%s]", (int)(REC->dev >> 20), (int)(REC->dev & 1048575), REC->rwbs,
    (unsigned long long)REC->sector, REC->nr_sector, REC->comm)

DECLARE_EVENT_CLASS(block_get_rq,
    TP_PROTO(struct request_queue *q, struct bio *bio, int rw),
    TP_ARGS(q, bio, rw),
    TP_FIELDS(__field(dev_t, dev) __field(sector_t, sector) __field(unsigned int, nr_sector)
              __array(char, rwbs, 8) __array(char, comm, 16)),
    TP_ASSIGN(REC->dev = bio ? trace_blk_bio_dev(bio) : 0;
              REC->sector = bio ? bio->bi_iter.bi_sector : 0;
              REC->nr_sector = bio ? bio_sectors(bio) : 0;
              blk_fill_rwbs(REC->rwbs, bio ? bio->bi_rw : 0, bio ? (int)bio_sectors(bio) : 0);
              memcpy(REC->comm, current->comm, 16);),
    "%d,%d %s %llu + %u [%s]", (int)(REC->dev >> 20), (int)(REC->dev & 1048575), REC->rwbs,
    (unsigned long long)REC->sector, REC->nr_sector, REC->comm)
DEFINE_EVENT(block_get_rq, block_getrq, TP_PROTO(struct request_queue *q, struct bio *bio, int rw),
             TP_ARGS(q, bio, rw))
DEFINE_EVENT(block_get_rq, block_sleeprq,
             TP_PROTO(struct request_queue *q, struct bio *bio, int rw), TP_ARGS(q, bio, rw))

TRACE_EVENT(block_plug,
    TP_PROTO(struct request_queue *q),
    TP_ARGS(q),
    TP_FIELDS(__array(char, comm, 16)),
    TP_ASSIGN(memcpy(REC->comm, current->comm, 16);),
    "[%s]", REC->comm)

TRACE_EVENT(block_unplug,
    TP_PROTO(struct request_queue *q, unsigned int depth, bool explicit_unplug),
    TP_ARGS(q, depth, explicit_unplug),
    TP_FIELDS(__field(int, nr_rq) __array(char, comm, 16)),
    TP_ASSIGN(REC->nr_rq = (int)depth; memcpy(REC->comm, current->comm, 16);),
    "[%s] %d", REC->comm, REC->nr_rq)

TRACE_EVENT(block_split,
    TP_PROTO(struct request_queue *q, struct bio *bio, sector_t new_sector),
    TP_ARGS(q, bio, new_sector),
    TP_FIELDS(__field(dev_t, dev) __field(sector_t, sector) __field(sector_t, new_sector)
              __array(char, rwbs, 8) __array(char, comm, 16)),
    TP_ASSIGN(REC->dev = trace_blk_bio_dev(bio); REC->sector = bio->bi_iter.bi_sector;
              REC->new_sector = new_sector;
              blk_fill_rwbs(REC->rwbs, bio->bi_rw, (int)bio->bi_iter.bi_size);
              memcpy(REC->comm, current->comm, 16);),
    "%d,%d %s %llu / %llu [%s]", (int)(REC->dev >> 20), (int)(REC->dev & 1048575), REC->rwbs,
    (unsigned long long)REC->sector, (unsigned long long)REC->new_sector, REC->comm)

TRACE_EVENT(block_bio_remap,
    TP_PROTO(struct request_queue *q, struct bio *bio, dev_t dev, sector_t from),
    TP_ARGS(q, bio, dev, from),
    TP_FIELDS(__field(dev_t, dev) __field(sector_t, sector) __field(unsigned int, nr_sector)
              __field(dev_t, old_dev) __field(sector_t, old_sector) __array(char, rwbs, 8)),
    TP_ASSIGN(REC->dev = trace_blk_bio_dev(bio); REC->sector = bio->bi_iter.bi_sector;
              REC->nr_sector = bio_sectors(bio); REC->old_dev = dev; REC->old_sector = from;
              blk_fill_rwbs(REC->rwbs, bio->bi_rw, (int)bio->bi_iter.bi_size);),
    "%d,%d %s %llu + %u <- (%d,%d) %llu", (int)(REC->dev >> 20), (int)(REC->dev & 1048575),
    REC->rwbs, (unsigned long long)REC->sector, REC->nr_sector, (int)(REC->old_dev >> 20),
    (int)(REC->old_dev & 1048575), (unsigned long long)REC->old_sector)

TRACE_EVENT(block_rq_remap,
    TP_PROTO(struct request_queue *q, struct request *rq, dev_t dev, sector_t from),
    TP_ARGS(q, rq, dev, from),
    TP_FIELDS(__field(dev_t, dev) __field(sector_t, sector) __field(unsigned int, nr_sector)
              __field(dev_t, old_dev) __field(sector_t, old_sector)
              __field(unsigned int, nr_bios) __array(char, rwbs, 8)),
    TP_ASSIGN(REC->dev = trace_blk_rq_dev(rq); REC->sector = blk_rq_pos(rq);
              REC->nr_sector = blk_rq_sectors(rq); REC->old_dev = dev; REC->old_sector = from;
              REC->nr_bios = trace_blk_nr_bios(rq);
              blk_fill_rwbs(REC->rwbs, rq->cmd_flags, blk_rq_bytes(rq));),
    "%d,%d %s %llu + %u <- (%d,%d) %llu %u", (int)(REC->dev >> 20), (int)(REC->dev & 1048575),
    REC->rwbs, (unsigned long long)REC->sector, REC->nr_sector, (int)(REC->old_dev >> 20),
    (int)(REC->old_dev & 1048575), (unsigned long long)REC->old_sector, REC->nr_bios)
