// Segment counting, adding pages under a queue's limits, merge tests and
// scatter-gather mapping, over a queue that only carries limits.
#include <tovra/ktest.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/blk_limits.h>
#include <tovra/blk_integrity.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/scatterlist.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "blk.h"

namespace {

// 32 physically contiguous pages, 128 KiB aligned: page 16 starts a 64 KiB
// window.
constexpr unsigned int RUN_ORDER = 5;

// The queue has no driver behind it: the tests set its limits, and a few set merge, pad or drain
// fields too. Disk and block device exist so that a bio can reach those limits through bi_bdev,
// which bio_add_page needs because it is not handed a queue.
struct limits_fixture {
    struct request_queue *q;
    struct gendisk *disk;
    struct block_device *bdev;
    struct page *run;

    // All four pointers are assigned before the check, so after a failed init each holds either a
    // real allocation or null, never garbage.
    bool init()
    {
        q = (struct request_queue *)kzalloc(sizeof(*q), GFP_KERNEL);
        disk = (struct gendisk *)kzalloc(sizeof(*disk), GFP_KERNEL);
        bdev = (struct block_device *)kzalloc(sizeof(*bdev), GFP_KERNEL);
        run = alloc_pages(GFP_KERNEL, RUN_ORDER);
        if (!q || !disk || !bdev || !run)
            return false;
        blk_set_default_limits(&q->limits);
        // Every page reachable: nothing is bounced.
        q->limits.bounce_pfn = blk_max_pfn;
        q->dma_alignment = 511;
        disk->queue = q;
        bdev->bd_disk = disk;
        return true;
    }
    void fini()
    {
        if (run)
            __free_pages(run, RUN_ORDER);
        kfree(bdev);
        kfree(disk);
        kfree(q);
    }
    // Consecutive indices are physically adjacent pages, so the tests choose between joining and
    // separate segments by index alone. The index must stay within 0 to 31.
    struct page *page(int i) { return run + i; }
};

// Offset comes before length here, while a bio_vec is filled with length first; bio_of swaps them.
struct seg {
    int page;               // index into the run
    unsigned int off, len;
};

// Fills the vector by hand instead of through bio_add_page, so no limit is applied and adjacent
// pieces stay separate entries for the counting code to join. BIO_SEG_VALID is left unset, which
// makes the merge functions count the bio first. With n = 0 the bio is empty. The caller owns the
// one reference and drops it with bio_put.
struct bio *bio_of(limits_fixture &f, const seg *segs, int n)
{
    struct bio *bio = bio_kmalloc(GFP_KERNEL, n);
    if (!bio)
        return nullptr;
    bio->bi_bdev = f.bdev;
    for (int i = 0; i < n; i++) {
        bio->bi_io_vec[i] = { f.page(segs[i].page), segs[i].len, segs[i].off };
        bio->bi_vcnt++;
        bio->bi_iter.bi_size += segs[i].len;
    }
    return bio;
}

} // namespace

KTEST(blk_merge, segment_count_follows_the_clustering_rule)
{
    limits_fixture f;
    KASSERT(f.init());
    const unsigned long pfn0 = page_to_pfn(f.page(0));
    // The boundary rows rely on this alignment: with 4 KiB pages, page 15 ends at byte 65535 of
    // the run and page 16 starts at 65536, the next 64 KiB window. A run starting elsewhere would
    // move the split to another pair of pages.
    KASSERT((pfn0 & 31) == 0);

    const struct {
        const char *what;
        seg segs[3];
        int n;
        unsigned char cluster;
        // Zero for bounce_pfn means that nothing is bounced. With pfn0, page 0 is still reachable,
        // since the count tests for a pfn above the limit, and page 1 is the first that is not.
        unsigned long boundary, bounce_pfn;
        unsigned int max_seg;
        // Expected segment count, then the sizes of the first and last segments. For the size cap
        // row, 4096 + 4096 just fits 8192 and joins, the third page would make 12288 and starts a
        // new segment: count 2, front 8192, back 4096.
        unsigned int count, front, back;
    } cases[] = {
        {"adjacent pages", {{0, 0, 4096}, {1, 0, 4096}}, 2, 1, 0xffffffff, 0, 65536, 1, 8192, 8192},
        {"adjacent, no clustering", {{0, 0, 4096}, {1, 0, 4096}}, 2, 0, 0xffffffff, 0, 65536, 2, 4096, 4096},
        {"second page bounced", {{0, 0, 4096}, {1, 0, 4096}}, 2, 1, 0xffffffff, pfn0, 65536, 2, 4096, 4096},
        {"across a 64 KiB boundary", {{15, 0, 4096}, {16, 0, 4096}}, 2, 1, 0xffff, 0, 65536, 2, 4096, 4096},
        {"inside a 64 KiB window", {{14, 0, 4096}, {15, 0, 4096}}, 2, 1, 0xffff, 0, 65536, 1, 8192, 8192},
        {"segment size cap", {{0, 0, 4096}, {1, 0, 4096}, {2, 0, 4096}}, 3, 1, 0xffffffff, 0, 8192, 2, 8192, 4096},
        {"pieces of one page", {{3, 0, 512}, {3, 512, 512}}, 2, 1, 0xffffffff, 0, 65536, 1, 1024, 1024},
        {"a gap between pages", {{0, 0, 4096}, {2, 0, 4096}}, 2, 1, 0xffffffff, 0, 65536, 2, 4096, 4096},
        {"first ends short of its page", {{0, 0, 2048}, {1, 0, 4096}}, 2, 1, 0xffffffff, 0, 65536, 2, 2048, 4096},
    };
    for (const auto &c : cases) {
        f.q->limits.cluster = c.cluster;
        f.q->limits.seg_boundary_mask = c.boundary;
        f.q->limits.bounce_pfn = c.bounce_pfn ? c.bounce_pfn : blk_max_pfn;
        f.q->limits.max_segment_size = c.max_seg;
        // A new bio for each case, because the recount only ever raises the recorded front and
        // back sizes; a reused one could keep a larger value from an earlier case.
        struct bio *bio = bio_of(f, c.segs, c.n);
        KASSERT(bio);
        blk_recount_segments(f.q, bio);
        KEXPECT(bio_flagged(bio, BIO_SEG_VALID), "%s", c.what);
        KEXPECT_EQ(bio->bi_phys_segments, c.count, "%s", c.what);
        KEXPECT_EQ(bio->bi_seg_front_size, c.front, "%s", c.what);
        KEXPECT_EQ(bio->bi_seg_back_size, c.back, "%s", c.what);

        // Mapping never needs more entries than were counted.
        struct scatterlist sg[4];
        sg_init_table(sg, 4);
        // Must follow the recount: blk_bio_map_sg checks its result against bi_phys_segments, and
        // skips that check while the count is zero.
        int mapped = blk_bio_map_sg(f.q, bio, sg);
        KEXPECT(mapped >= 1 && (unsigned int)mapped <= c.count, "%s: mapped %d", c.what, mapped);
        // The mapper does not look at bounce_pfn. In the bounced case it joins the two adjacent
        // pages into one entry although two segments were counted, so equality is asked for in the
        // other cases.
        if (!c.bounce_pfn)
            KEXPECT_EQ((unsigned int)mapped, c.count, "%s", c.what);
        KEXPECT(sg_is_last(&sg[mapped - 1]), "%s", c.what);
        bio_put(bio);
    }
    f.fini();
}

namespace {

// A driver that takes at most 2048 bytes from a bio's start.
int small_merge_bvec(struct request_queue *q, struct bvec_merge_data *bvm, struct bio_vec *bv)
{
    // The first test also protects the subtraction, which is unsigned and would wrap for a bio
    // already past 2048 bytes. With 1024 bytes held and 1024 offered the result is 1024; with 2048
    // held it is 0 and the page is refused.
    return bvm->bi_size >= 2048 ? 0 : (int)min(2048u - bvm->bi_size, bv->bv_len);
}

} // namespace

// Each case starts from an empty bio and adds pieces until one limit refuses, with the other
// limits wide enough not to interfere. The three contiguous-page cases differ in what keeps the
// pages apart: nothing, a 4 KiB boundary mask, or a 4096-byte segment cap.
KTEST(blk_merge, adding_pages_respects_the_limits)
{
    struct add {
        int page;
        unsigned int off, len;
        // Bytes the add should report: the full length when taken, 0 when refused.
        int expect;
    };
    const struct {
        const char *what;
        unsigned int max_sectors, max_hw_sectors;
        unsigned short max_segments;
        unsigned long boundary;
        unsigned int max_seg;
        // pc selects bio_add_pc_page, which is held to max_hw_sectors where bio_add_page is held
        // to max_sectors. The first two rows set one of them to 8 sectors, 4096 bytes, and leave
        // the other at 255 to tell them apart.
        bool pc, small_driver;
        // Capacity of the bio's vector. With 1, three pieces of page 0 can be taken only by
        // growing the same entry to 2048 bytes; page 2 then finds no free entry.
        int max_vecs;
        add adds[4];
    } cases[] = {
        {"max_sectors", 8, 255, 128, 0xffffffff, 65536, false, false, 4,
         {{0, 0, 4096, 4096}, {2, 0, 512, 0}, {-1}}},
        {"max_hw_sectors (pass-through)", 255, 8, 128, 0xffffffff, 65536, true, false, 4,
         {{0, 0, 4096, 4096}, {2, 0, 512, 0}, {-1}}},
        {"max_segments, scattered pages", 255, 255, 2, 0xffffffff, 65536, false, false, 4,
         {{0, 0, 4096, 4096}, {2, 0, 4096, 4096}, {4, 0, 4096, 0}, {-1}}},
        {"max_segments, contiguous pages join", 255, 255, 2, 0xffffffff, 65536, false, false, 4,
         {{0, 0, 4096, 4096}, {1, 0, 4096, 4096}, {2, 0, 4096, 4096}, {-1}}},
        {"max_segments, boundary splits them", 255, 255, 2, 0xfff, 65536, false, false, 4,
         {{0, 0, 4096, 4096}, {1, 0, 4096, 4096}, {2, 0, 4096, 0}, {-1}}},
        {"max_segments, segment size splits them", 255, 255, 2, 0xffffffff, 4096, false, false, 4,
         {{0, 0, 4096, 4096}, {1, 0, 4096, 4096}, {2, 0, 4096, 0}, {-1}}},
        {"one page grows its entry", 255, 255, 1, 0xffffffff, 65536, false, false, 1,
         {{0, 0, 512, 512}, {0, 512, 512, 512}, {0, 1024, 1024, 1024}, {2, 0, 512, 0}}},
        {"vector full", 255, 255, 128, 0xffffffff, 65536, false, false, 2,
         {{0, 0, 4096, 4096}, {2, 0, 4096, 4096}, {4, 0, 4096, 0}, {-1}}},
        {"driver takes 2048 bytes", 255, 255, 128, 0xffffffff, 65536, false, true, 4,
         {{0, 0, 1024, 1024}, {0, 1024, 1024, 1024}, {0, 2048, 1024, 0}, {2, 0, 512, 0}}},
    };
    limits_fixture f;
    KASSERT(f.init());
    for (const auto &c : cases) {
        // Defaults go in first and the case's values over them, so nothing set for the previous
        // case lingers in the limits.
        blk_set_default_limits(&f.q->limits);
        f.q->limits.bounce_pfn = blk_max_pfn;
        f.q->limits.max_sectors = c.max_sectors;
        f.q->limits.max_hw_sectors = c.max_hw_sectors;
        f.q->limits.max_segments = c.max_segments;
        f.q->limits.seg_boundary_mask = c.boundary;
        f.q->limits.max_segment_size = c.max_seg;
        // This hook lies outside the limits, so resetting those does not clear it; it has to be
        // assigned in each case.
        f.q->merge_bvec_fn = c.small_driver ? small_merge_bvec : nullptr;

        struct bio *bio = bio_kmalloc(GFP_KERNEL, c.max_vecs);
        KASSERT(bio);
        bio->bi_bdev = f.bdev;
        unsigned int size = 0;
        // A page of -1 ends a shorter list; a row with four real adds stops at the array's end.
        for (int i = 0; i < 4 && c.adds[i].page >= 0; i++) {
            const add &a = c.adds[i];
            int got = c.pc ? bio_add_pc_page(f.q, bio, f.page(a.page), a.len, a.off)
                           : bio_add_page(bio, f.page(a.page), a.len, a.off);
            KEXPECT_EQ(got, a.expect, "%s: add %d", c.what, i);
            size += got;
        }
        // A refused add leaves no trace.
        KEXPECT_EQ(bio->bi_iter.bi_size, size, "%s", c.what);
        // The vector is summed separately from bi_size, so an entry that was grown or appended for
        // a refused piece and not undone shows up here.
        unsigned int vec_bytes = 0;
        for (int i = 0; i < bio->bi_vcnt; i++)
            vec_bytes += bio->bi_io_vec[i].bv_len;
        KEXPECT_EQ(vec_bytes, size, "%s", c.what);
        bio_put(bio);
    }

    // A clone shares its source's vector and takes no pages.
    struct bio *src = bio_kmalloc(GFP_KERNEL, 2);
    KASSERT(src);
    src->bi_bdev = f.bdev;
    struct bio *clone = bio_clone_fast(src, GFP_KERNEL, fs_bio_set);
    KASSERT(clone);
    // The limits left by the last case would all admit 512 bytes, so the 0 comes from the bio
    // being a clone.
    KEXPECT_EQ(bio_add_pc_page(f.q, clone, f.page(0), 512, 0), 0);
    bio_put(clone);
    bio_put(src);
    f.fini();
}

// The request holds 8 sectors and the bio adds 1. A limit of 8 refuses the sum of 9, a limit of 9
// accepts it: the limit itself is still allowed.
KTEST(blk_merge, back_merge_stops_at_the_size_limit)
{
    limits_fixture f;
    KASSERT(f.init());
    const seg first[] = {{0, 0, 4096}};
    const seg next[] = {{1, 0, 512}};
    const unsigned int limits[] = {8, 9};
    for (unsigned int max_sectors : limits) {
        f.q->limits.max_sectors = max_sectors;
        struct request rq = {};
        rq.q = f.q;
        rq.cmd_type = REQ_TYPE_FS;
        rq.bio = rq.biotail = bio_of(f, first, 1);
        KASSERT(rq.bio);
        rq.__data_len = 4096;
        blk_recalc_rq_segments(&rq);
        KEXPECT_EQ(rq.nr_phys_segments, 1);
        // Set beforehand so that a refusal can be seen to clear it and an accepted merge to leave
        // it.
        f.q->last_merge = &rq;

        struct bio *bio = bio_of(f, next, 1);
        KASSERT(bio);
        // This tests and updates the segment count but does not link the bio or change the
        // request's length. The two bios therefore stay separate, and each gets its own bio_put
        // below.
        int ok = ll_back_merge_fn(f.q, &rq, bio);
        KEXPECT_EQ(ok, max_sectors == 9, "max_sectors %u", max_sectors);
        if (ok) {
            // No seam subtraction here: the count may be one high.
            KEXPECT_EQ(rq.nr_phys_segments, 2);
            KEXPECT_EQ(f.q->last_merge, &rq);
        } else {
            KEXPECT(rq.cmd_flags & REQ_NOMERGE);
            KEXPECT_EQ(f.q->last_merge, nullptr);
        }
        bio_put(bio);
        bio_put(rq.bio);
    }
    f.fini();
}

// However large a device's limit, a merge never takes a request past
// UINT_MAX >> 9 sectors: its byte count would wrap.
KTEST(blk_merge, merges_keep_the_byte_count_in_32_bits)
{
    limits_fixture f;
    KASSERT(f.init());
    // With all four limits at their maximum, BLK_MAX_RQ_SECTORS is the cap that remains, whichever
    // limit the request's kind selects.
    f.q->limits.max_hw_sectors = UINT_MAX;
    f.q->limits.max_sectors = UINT_MAX;
    f.q->limits.max_write_same_sectors = UINT_MAX;
    f.q->limits.max_discard_sectors = UINT_MAX;
    struct kind {
        const char *name;
        rq_cmd_type_bits type;
        unsigned long long flags;
    };
    const kind kinds[] = {
        {"read", REQ_TYPE_FS, 0},
        {"write-same", REQ_TYPE_FS, REQ_WRITE | REQ_WRITE_SAME},
        {"discard", REQ_TYPE_FS, REQ_WRITE | REQ_DISCARD},
        {"pass-through", REQ_TYPE_BLOCK_PC, 0},
    };
    const seg one[] = {{0, 0, 512}};
    for (const auto &k : kinds) {
        // The added bio is one sector, so the first size lands exactly on the cap and merges, and
        // the second goes one past it. At 8388607 sectors the byte count is 4294966784 and fits;
        // one sector more makes 2^32, which 32 bits hold as 0.
        const unsigned int sizes[] = {BLK_MAX_RQ_SECTORS - 1, BLK_MAX_RQ_SECTORS};
        for (unsigned int sectors : sizes) {
            struct request rq = {};
            rq.q = f.q;
            rq.cmd_type = k.type;
            rq.cmd_flags = k.flags;
            rq.bio = rq.biotail = bio_of(f, one, 1);
            struct bio *bio = bio_of(f, one, 1);
            KASSERT(rq.bio && bio);
            // Counted already: the sizes below are more than the vectors hold.
            struct bio *both[] = {rq.bio, bio};
            for (struct bio *b : both) {
                b->bi_rw = (unsigned long)k.flags;
                b->bi_phys_segments = 1;
                // The flag keeps ll_back_merge_fn from recounting, a walk that follows bi_size and
                // would run beyond the single 512-byte entry.
                bio_set_flag(b, BIO_SEG_VALID);
            }
            rq.bio->bi_iter.bi_size = sectors << 9;
            rq.__data_len = sectors << 9;
            rq.nr_phys_segments = 1;
            KEXPECT_EQ(ll_back_merge_fn(f.q, &rq, bio), sectors < BLK_MAX_RQ_SECTORS,
                       "%s, %u sectors", k.name, sectors);
            bio_put(bio);
            bio_put(rq.bio);
        }
    }
    f.fini();
}

// Two adjacent requests join only when both or neither carry integrity
// data, whichever of them is the one in front.
KTEST(blk_merge, requests_join_only_with_the_same_integrity)
{
    limits_fixture f;
    KASSERT(f.init());
    f.q->limits.max_integrity_segments = 4;
    const seg front[] = {{0, 0, 4096}};
    const seg back[] = {{1, 0, 4096}};
    // The merge test only asks whether a payload is there.
    struct bio_integrity_payload payload = {};
    const struct {
        bool req_int, next_int;
        int merged;
    } cases[] = {
        {false, false, 1}, {true, true, 1}, {true, false, 0}, {false, true, 0},
    };
    for (const auto &c : cases) {
        struct request req = {}, next = {};
        struct request *rqs[] = {&req, &next};
        const seg *segs[] = {front, back};
        bool with[] = {c.req_int, c.next_int};
        for (int i = 0; i < 2; i++) {
            struct request *rq = rqs[i];
            rq->q = f.q;
            rq->cmd_type = REQ_TYPE_FS;
            rq->bio = rq->biotail = bio_of(f, segs[i], 1);
            KASSERT(rq->bio);
            // The first request covers sectors 0 to 7 and the second starts at 8.
            // ll_merge_requests_fn does not compare positions itself; attempt_merge does that
            // before calling it.
            rq->bio->bi_iter.bi_sector = (sector_t)(8 * i);
            rq->__sector = rq->bio->bi_iter.bi_sector;
            rq->__data_len = 4096;
            // Besides the count this records the front and back segment sizes, which the merge
            // test reads to decide whether the seam joins.
            blk_recalc_rq_segments(rq);
            if (with[i])
                rq->bio->bi_integrity = &payload;
        }
        int merged = ll_merge_requests_fn(f.q, &req, &next);
        KEXPECT_EQ(merged, c.merged, "front %d back %d", c.req_int, c.next_int);
        for (struct request *rq : rqs) {
            // The payload is on the stack and shared by both bios, so it is detached before the
            // last reference goes and the bio's release has nothing to free.
            rq->bio->bi_integrity = nullptr;
            bio_put(rq->bio);
        }
    }
    f.fini();
}

namespace {

// Consulted only when dma_drain_size is non-zero, so the hook can stay installed and each case
// switches draining through the size.
int drain_always(struct request *rq) { return 1; }

} // namespace

KTEST(blk_merge, map_sg_pads_drains_and_maps_discards)
{
    limits_fixture f;
    KASSERT(f.init());
    struct scatterlist sg[4];
    const seg odd[] = {{0, 0, 510}};
    void *drain = kzalloc(512, GFP_KERNEL);
    KASSERT(drain);

    const struct {
        const char *what;
        bool copy_user, discard, payload, drain;
        int entries;
        // last_len is the length of the final entry, which is the drain buffer's when draining;
        // extra is what padding or draining added to extra_len.
        unsigned int last_len, extra;
    } cases[] = {
        {"plain", false, false, true, false, 1, 510, 0},
        {"copied user data is padded", true, false, true, false, 1, 512, 2},
        {"drain buffer", false, false, true, true, 2, 512, 512},
        {"discard without payload", false, true, false, false, 0, 0, 0},
        {"discard with payload", false, true, true, false, 1, 510, 0},
    };
    for (const auto &c : cases) {
        // Lengths are padded to a multiple of 4 for copied user data. For 510 the pad is (3 &
        // ~510) + 1 = 2, giving an entry of 512 and an extra_len of 2.
        f.q->dma_pad_mask = 3;
        f.q->dma_drain_size = c.drain ? 512 : 0;
        f.q->dma_drain_buffer = drain;
        f.q->dma_drain_needed = drain_always;

        struct request rq = {};
        rq.q = f.q;
        rq.cmd_type = REQ_TYPE_FS;
        rq.bio = rq.biotail = bio_of(f, odd, c.payload ? 1 : 0);
        KASSERT(rq.bio);
        if (c.discard) {
            rq.bio->bi_rw |= REQ_DISCARD;
            // A discard's size is the range to discard, not the bytes in memory. The mapped entry
            // must still be the 510-byte payload, not 1 MiB.
            rq.bio->bi_iter.bi_size = 1 << 20;
        }
        rq.cmd_flags = rq.bio->bi_rw | (c.copy_user ? REQ_COPY_USER : 0);
        // Taken after the discard has changed bi_size, so request and bio agree on the length.
        rq.__data_len = rq.bio->bi_iter.bi_size;

        sg_init_table(sg, 4);
        int n = blk_rq_map_sg(f.q, &rq, sg);
        KEXPECT_EQ(n, c.entries, "%s", c.what);
        // A discard without payload maps no entries, and sg[n - 1] would then lie before the
        // table.
        if (n > 0) {
            KEXPECT_EQ(sg[n - 1].length, c.last_len, "%s", c.what);
            KEXPECT(sg_is_last(&sg[n - 1]), "%s", c.what);
        }
        KEXPECT_EQ(rq.extra_len, c.extra, "%s", c.what);
        bio_put(rq.bio);
    }
    kfree(drain);
    f.fini();
}
