// Segment counting, the merge tests for bios and requests, request-to-request
// merges, and scatter-gather mapping of a request.
//
// A count may come out high (bio merges do not subtract a segment joined at
// the seam) but never low: blk_rq_map_sg joins at least wherever the count
// did, so a driver's list of nr_phys_segments entries always suffices.
#include <tovra/bio.h>
#include <tovra/blk_integrity.h>
#include <tovra/blk_limits.h>
#include <tovra/blkdev.h>
#include <tovra/elevator.h>
#include <tovra/export.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/ioprio.h>
#include <tovra/jiffies.h>
#include <tovra/scatterlist.h>
#include <tovra/string.h>
#include "blk.h"

namespace {

// Whether bv may continue the physical segment that ends with prv.
bool segments_join(struct request_queue *q, const struct bio_vec *prv, const struct bio_vec *bv)
{
    return BIOVEC_PHYS_MERGEABLE(prv, bv) && BIOVEC_SEG_BOUNDARY(q, prv, bv);
}

// The last segment of a bio's remaining range.
struct bio_vec bio_last_segment(struct bio *bio)
{
    struct bio_vec bv, last = {};
    struct bvec_iter iter;
    bio_for_each_segment(bv, bio, iter)
        last = bv;
    return last;
}

} // namespace

// Physical segments of the chain starting at bio; records the first bio's
// front size and the last bio's back size on the way.
extern "C" unsigned int __blk_recalc_rq_segments(struct request_queue *q, struct bio *bio)
{
    struct bio_vec bv, bvprv = {};
    struct bvec_iter iter;
    struct bio *fbio, *bbio = nullptr;
    unsigned int seg_size = 0, nr_phys_segs = 0;
    bool highprv = true;

    if (!bio)
        return 0;
    // Discards and write-same carry no walkable vector: one segment.
    if (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME))
        return 1;

    fbio = bio;
    bool cluster = blk_queue_cluster(q);
    for (; bio; bio = bio->bi_next) {
        bio_for_each_segment(bv, bio, iter) {
            // A page the device cannot reach is bounced on its own, so it
            // never shares a segment.
            bool high = page_to_pfn(bv.bv_page) > queue_bounce_pfn(q);
            if (!high && !highprv && cluster &&
                seg_size + bv.bv_len <= q->limits.max_segment_size &&
                segments_join(q, &bvprv, &bv)) {
                seg_size += bv.bv_len;
                bvprv = bv;
                continue;
            }
            if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size)
                fbio->bi_seg_front_size = seg_size;
            nr_phys_segs++;
            bvprv = bv;
            seg_size = bv.bv_len;
            highprv = high;
        }
        bbio = bio;
    }
    if (nr_phys_segs == 1 && seg_size > fbio->bi_seg_front_size)
        fbio->bi_seg_front_size = seg_size;
    if (bbio && seg_size > bbio->bi_seg_back_size)
        bbio->bi_seg_back_size = seg_size;
    return nr_phys_segs;
}

extern "C" void blk_recalc_rq_segments(struct request *rq)
{
    rq->nr_phys_segments = __blk_recalc_rq_segments(rq->q, rq->bio);
}

extern "C" void blk_recount_segments(struct request_queue *q, struct bio *bio)
{
    struct bio *nxt = bio->bi_next;

    bio->bi_next = nullptr;
    bio->bi_phys_segments = __blk_recalc_rq_segments(q, bio);
    bio->bi_next = nxt;
    bio_set_flag(bio, BIO_SEG_VALID);
}
EXPORT_SYMBOL(blk_recount_segments);

// Whether the last segment of bio and the first of nxt form one segment.
extern "C" int blk_phys_contig_segment(struct request_queue *q, struct bio *bio, struct bio *nxt)
{
    if (!blk_queue_cluster(q))
        return 0;
    if (bio->bi_seg_back_size + nxt->bi_seg_front_size > q->limits.max_segment_size)
        return 0;
    if (!bio_has_data(bio) || !bio_has_data(nxt))
        return 1;
    struct bio_vec end_bv = bio_last_segment(bio);
    struct bio_vec nxt_bv = bio_iovec(nxt);
    return segments_join(q, &end_bv, &nxt_bv);
}

namespace {

// The largest request of rq's kind. Whatever the device allows, a request's
// byte count is 32 bits: past UINT_MAX >> 9 sectors a merge would wrap it.
unsigned int blk_rq_get_max_sectors(struct request *rq)
{
    struct request_queue *q = rq->q;
    unsigned int max_sectors;
    if (unlikely(rq->cmd_type == REQ_TYPE_BLOCK_PC))
        max_sectors = q->limits.max_hw_sectors;
    else if (unlikely(rq->cmd_flags & REQ_DISCARD))
        max_sectors = q->limits.max_discard_sectors;
    else if (unlikely(rq->cmd_flags & REQ_WRITE_SAME))
        max_sectors = q->limits.max_write_same_sectors;
    else
        max_sectors = q->limits.max_sectors;
    return min(max_sectors, BLK_MAX_RQ_SECTORS);
}

// A refusal is remembered: the request is not offered more bios.
int refuse_merge(struct request_queue *q, struct request *req)
{
    req->cmd_flags |= REQ_NOMERGE;
    if (req == q->last_merge)
        q->last_merge = nullptr;
    return 0;
}

int ll_new_hw_segment(struct request_queue *q, struct request *req, struct bio *bio)
{
    unsigned int nr_phys_segs = bio_phys_segments(q, bio);

    if (req->nr_phys_segments + nr_phys_segs > q->limits.max_segments)
        return refuse_merge(q, req);
    if (bio_integrity(bio) && blk_integrity_merge_bio(q, req, bio))
        return refuse_merge(q, req);
    req->nr_phys_segments += nr_phys_segs;
    return 1;
}

// Driver data of a single-queue request is not merged across requests.
bool req_no_special_merge(struct request *rq)
{
    return !rq->q->mq_ops && rq->special;
}

bool blk_check_merge_flags(u64 flags1, u64 flags2)
{
    const u64 kind = REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME;
    return (flags1 & kind) == (flags2 & kind);
}

bool blk_write_same_mergeable(struct bio *a, struct bio *b)
{
    return a->bi_io_vec->bv_page == b->bi_io_vec->bv_page &&
           a->bi_io_vec->bv_offset == b->bi_io_vec->bv_offset;
}

} // namespace

extern "C" int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
    if (blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req))
        return refuse_merge(q, req);
    if (!bio_flagged(req->biotail, BIO_SEG_VALID))
        blk_recount_segments(q, req->biotail);
    if (!bio_flagged(bio, BIO_SEG_VALID))
        blk_recount_segments(q, bio);
    return ll_new_hw_segment(q, req, bio);
}

extern "C" int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
    if (blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req))
        return refuse_merge(q, req);
    if (!bio_flagged(bio, BIO_SEG_VALID))
        blk_recount_segments(q, bio);
    if (!bio_flagged(req->bio, BIO_SEG_VALID))
        blk_recount_segments(q, req->bio);
    return ll_new_hw_segment(q, req, bio);
}

// Whether next may follow req as one request: size and segments. The seam
// sizes are recorded only when the merge is allowed, so a refusal leaves
// both requests as they were.
extern "C" int ll_merge_requests_fn(struct request_queue *q, struct request *req,
                                    struct request *next)
{
    if (blk_rq_sectors(req) + blk_rq_sectors(next) > blk_rq_get_max_sectors(req))
        return 0;
    unsigned int total_phys_segments = req->nr_phys_segments + next->nr_phys_segments;
    bool seam = blk_phys_contig_segment(q, req->biotail, next->bio);
    if (seam)
        total_phys_segments--;
    if (total_phys_segments > q->limits.max_segments)
        return 0;
    // Whichever of the two carries integrity data: a request without it
    // must not take one that has it either.
    if (blk_integrity_merge_rq(q, req, next))
        return 0;
    if (seam) {
        unsigned int seg_size = req->biotail->bi_seg_back_size + next->bio->bi_seg_front_size;
        if (req->nr_phys_segments == 1)
            req->bio->bi_seg_front_size = seg_size;
        if (next->nr_phys_segments == 1)
            next->biotail->bi_seg_back_size = seg_size;
    }
    req->nr_phys_segments = (unsigned short)total_phys_segments;
    return 1;
}

extern "C" void blk_rq_set_mixed_merge(struct request *rq)
{
    unsigned long ff = (unsigned long)(rq->cmd_flags & REQ_FAILFAST_MASK);

    if (rq->cmd_flags & REQ_MIXED_MERGE)
        return;
    // Each bio keeps its own fail-fast policy from now on.
    for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
        WARN_ON_ONCE((bio->bi_rw & REQ_FAILFAST_MASK) &&
                     (bio->bi_rw & REQ_FAILFAST_MASK) != ff);
        bio->bi_rw |= ff;
    }
    rq->cmd_flags |= REQ_MIXED_MERGE;
}

namespace {

// next leaves the disk's in-flight count as a request of its own.
void blk_account_io_merge(struct request *req)
{
    if (!req->rq_disk || !(req->cmd_flags & REQ_IO_STAT) || req->cmd_type != REQ_TYPE_FS)
        return;
    int cpu = part_stat_lock();
    struct hd_struct *part = req->part;
    part_round_stats(cpu, part);
    part_dec_in_flight(part, rq_data_dir(req));
    hd_struct_put(part);
    part_stat_unlock();
}

} // namespace

extern "C" {

// Joins next behind req and frees next; queue lock held.
static int attempt_merge(struct request_queue *q, struct request *req, struct request *next)
{
    if (!rq_mergeable(req) || !rq_mergeable(next))
        return 0;
    if (!blk_check_merge_flags(req->cmd_flags, next->cmd_flags))
        return 0;
    if (blk_rq_pos(req) + blk_rq_sectors(req) != blk_rq_pos(next))
        return 0;
    if (rq_data_dir(req) != rq_data_dir(next) || req->rq_disk != next->rq_disk ||
        req_no_special_merge(req) || req_no_special_merge(next))
        return 0;
    if ((req->cmd_flags & REQ_WRITE_SAME) && !blk_write_same_mergeable(req->bio, next->bio))
        return 0;
    if (!ll_merge_requests_fn(q, req, next))
        return 0;

    // Bios with different fail-fast policies keep them apart.
    if (((req->cmd_flags | next->cmd_flags) & REQ_MIXED_MERGE) ||
        (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
        blk_rq_set_mixed_merge(req);
        blk_rq_set_mixed_merge(next);
    }
    if (time_after(req->start_time, next->start_time))
        req->start_time = next->start_time;

    req->biotail->bi_next = next->bio;
    req->biotail = next->biotail;
    req->__data_len += blk_rq_bytes(next);
    elv_merge_requests(q, req, next);

    blk_account_io_merge(next);
    req->ioprio = (unsigned short)ioprio_best(req->ioprio, next->ioprio);
    if (next->cpu != -1)
        req->cpu = next->cpu;

    // The bios belong to req now: freeing next must not end them.
    next->bio = nullptr;
    __blk_put_request(q, next);
    return 1;
}

} // extern "C"

extern "C" int attempt_back_merge(struct request_queue *q, struct request *rq)
{
    struct request *next = elv_latter_request(q, rq);
    return next ? attempt_merge(q, rq, next) : 0;
}

extern "C" int attempt_front_merge(struct request_queue *q, struct request *rq)
{
    struct request *prev = elv_former_request(q, rq);
    return prev ? attempt_merge(q, prev, rq) : 0;
}

extern "C" int blk_attempt_req_merge(struct request_queue *q, struct request *rq,
                                     struct request *next)
{
    return attempt_merge(q, rq, next);
}

extern "C" bool blk_rq_merge_ok(struct request *rq, struct bio *bio)
{
    if (!rq_mergeable(rq) || !bio_mergeable(bio))
        return false;
    if (!blk_check_merge_flags(rq->cmd_flags, bio->bi_rw))
        return false;
    if (bio_data_dir(bio) != rq_data_dir(rq))
        return false;
    if (!bio->bi_bdev || rq->rq_disk != bio->bi_bdev->bd_disk || req_no_special_merge(rq))
        return false;
    if (bio_integrity(bio) != blk_integrity_rq(rq))
        return false;
    if ((rq->cmd_flags & REQ_WRITE_SAME) && !blk_write_same_mergeable(rq->bio, bio))
        return false;
    return true;
}

extern "C" int blk_try_merge(struct request *rq, struct bio *bio)
{
    if (blk_rq_pos(rq) + blk_rq_sectors(rq) == bio->bi_iter.bi_sector)
        return ELEVATOR_BACK_MERGE;
    if (bio->bi_iter.bi_sector + bio_sectors(bio) == blk_rq_pos(rq))
        return ELEVATOR_FRONT_MERGE;
    return ELEVATOR_NO_MERGE;
}

// ---- Scatter-gather mapping ------------------------------------------------------

namespace {

void __blk_segment_map_sg(struct request_queue *q, const struct bio_vec *bvec,
                          struct scatterlist *sglist, struct bio_vec *bvprv,
                          struct scatterlist **sg, int *nsegs, bool cluster)
{
    if (*sg && cluster && (*sg)->length + bvec->bv_len <= q->limits.max_segment_size &&
        segments_join(q, bvprv, bvec)) {
        (*sg)->length += bvec->bv_len;
    } else {
        if (!*sg) {
            *sg = sglist;
        } else {
            sg_unmark_end(*sg);
            *sg = sg_next(*sg);
        }
        sg_set_page(*sg, bvec->bv_page, bvec->bv_len, bvec->bv_offset);
        (*nsegs)++;
    }
    *bvprv = *bvec;
}

} // namespace

extern "C" {

static int __blk_bios_map_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist,
                      struct scatterlist **sg)
{
    struct bio_vec bvec, bvprv = {};
    struct bvec_iter iter;
    int nsegs = 0;
    bool cluster = blk_queue_cluster(q);

    if (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)) {
        // A discard maps its payload if it has one (blk_add_request_payload).
        if ((bio->bi_rw & REQ_DISCARD) && !bio->bi_vcnt)
            return 0;
        bvec = bio_iovec(bio);
        *sg = sglist;
        sg_set_page(*sg, bvec.bv_page, bvec.bv_len, bvec.bv_offset);
        return 1;
    }
    for (; bio; bio = bio->bi_next)
        bio_for_each_segment(bvec, bio, iter)
            __blk_segment_map_sg(q, &bvec, sglist, &bvprv, sg, &nsegs, cluster);
    return nsegs;
}

} // extern "C"

extern "C" int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist)
{
    struct scatterlist *sg = nullptr;
    int nsegs = 0;

    if (rq->bio)
        nsegs = __blk_bios_map_sg(q, rq->bio, sglist, &sg);

    if (unlikely(rq->cmd_flags & REQ_COPY_USER) && sg && (blk_rq_bytes(rq) & q->dma_pad_mask)) {
        unsigned int pad_len = (q->dma_pad_mask & ~blk_rq_bytes(rq)) + 1;
        sg->length += pad_len;
        rq->extra_len += pad_len;
    }
    if (q->dma_drain_size && q->dma_drain_needed && q->dma_drain_needed(rq)) {
        if (rq->cmd_flags & REQ_WRITE)
            memset(q->dma_drain_buffer, 0, q->dma_drain_size);
        if (sg) {
            sg_unmark_end(sg);
            sg = sg_next(sg);
        } else {
            sg = sglist;
        }
        sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
                    (unsigned long)q->dma_drain_buffer & (PAGE_SIZE - 1));
        nsegs++;
        rq->extra_len += q->dma_drain_size;
    }
    if (sg)
        sg_mark_end(sg);
    return nsegs;
}
EXPORT_SYMBOL(blk_rq_map_sg);

extern "C" int blk_bio_map_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist)
{
    struct scatterlist *sg = nullptr;
    struct bio *next = bio->bi_next;

    bio->bi_next = nullptr;
    int nsegs = __blk_bios_map_sg(q, bio, sglist, &sg);
    bio->bi_next = next;
    if (sg)
        sg_mark_end(sg);
    BUG_ON(bio->bi_phys_segments && (unsigned int)nsegs > bio->bi_phys_segments);
    return nsegs;
}
EXPORT_SYMBOL(blk_bio_map_sg);
