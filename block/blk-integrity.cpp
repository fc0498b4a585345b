// Integrity segments of requests: counting, merging and mapping them.
#include <tovra/bio.h>
#include <tovra/blk_integrity.h>
#include <tovra/blkdev.h>
#include <tovra/export.h>
#include <tovra/scatterlist.h>

namespace {

// Whether iv may continue the segment that ends with ivprv.
bool integrity_joins(struct request_queue *q, const struct bio_vec *ivprv,
                     const struct bio_vec *iv, unsigned int seg_size)
{
    return BIOVEC_PHYS_MERGEABLE(ivprv, iv) && BIOVEC_SEG_BOUNDARY(q, ivprv, iv) &&
           seg_size + iv->bv_len <= q->limits.max_segment_size;
}

} // namespace

extern "C" int blk_rq_count_integrity_sg(struct request_queue *q, struct bio *bio)
{
    struct bio_vec iv, ivprv = {};
    unsigned int segments = 0, seg_size = 0;

    for (; bio; bio = bio->bi_next) {
        if (!bio_integrity(bio))
            continue;
        struct bvec_iter iter;
        bip_for_each_vec(iv, bio->bi_integrity, iter) {
            if (segments && integrity_joins(q, &ivprv, &iv, seg_size)) {
                seg_size += iv.bv_len;
            } else {
                segments++;
                seg_size = iv.bv_len;
            }
            ivprv = iv;
        }
    }
    return segments;
}
EXPORT_SYMBOL(blk_rq_count_integrity_sg);

extern "C" int blk_rq_map_integrity_sg(struct request_queue *q, struct bio *bio,
                                       struct scatterlist *sglist)
{
    struct bio_vec iv, ivprv = {};
    struct scatterlist *sg = nullptr;
    unsigned int segments = 0;

    for (; bio; bio = bio->bi_next) {
        if (!bio_integrity(bio))
            continue;
        struct bvec_iter iter;
        bip_for_each_vec(iv, bio->bi_integrity, iter) {
            if (sg && integrity_joins(q, &ivprv, &iv, sg->length)) {
                sg->length += iv.bv_len;
            } else {
                if (!sg) {
                    sg = sglist;
                } else {
                    sg_unmark_end(sg);
                    sg = sg_next(sg);
                }
                sg_set_page(sg, iv.bv_page, iv.bv_len, iv.bv_offset);
                segments++;
            }
            ivprv = iv;
        }
    }
    if (sg)
        sg_mark_end(sg);
    return segments;
}
EXPORT_SYMBOL(blk_rq_map_integrity_sg);

extern "C" int blk_integrity_merge_rq(struct request_queue *q, struct request *req,
                                      struct request *next)
{
    if (blk_integrity_rq(req) != blk_integrity_rq(next))
        return -1;
    if (req->nr_integrity_segments + next->nr_integrity_segments >
        q->limits.max_integrity_segments)
        return -1;
    return 0;
}
EXPORT_SYMBOL(blk_integrity_merge_rq);

extern "C" int blk_integrity_merge_bio(struct request_queue *q, struct request *req,
                                       struct bio *bio)
{
    struct bio *next = bio->bi_next;

    bio->bi_next = nullptr;
    int nr_integrity_segs = blk_rq_count_integrity_sg(q, bio);
    bio->bi_next = next;
    if (req->nr_integrity_segments + nr_integrity_segs > q->limits.max_integrity_segments)
        return -1;
    req->nr_integrity_segments += nr_integrity_segs;
    return 0;
}
EXPORT_SYMBOL(blk_integrity_merge_bio);

// FIXME(#33): the profile registry (blk_integrity_register, unregister,
// compare, the "integrity" sysfs directory and blk_dev_integrity_init).
