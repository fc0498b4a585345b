// Integrity payloads: preparation and generation on writes, verification of
// reads in kintegrityd before their own completion.
#include <tovra/ktest.h>
#include <tovra/ktest_threads.h>
#include <tovra/bio.h>
#include <tovra/blk_integrity.h>
#include <tovra/blkdev.h>
#include <tovra/completion.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/highmem.h>
#include <tovra/scatterlist.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "integrity_tuples_ktest.h"

namespace {

using integrity_ktest::tuple;

// Exercises integrity payloads against a fake disk whose profile callbacks log their calls here.
// The fixture ties the disk, the profile and four pages together. Its bios then go through
// bio_integrity_prep, which leads to test_generate for a write, or through bio_endio, which leads
// to test_verify for a prepared read. As plog is one global, its counts carry over from bio to
// bio: the fixture's init clears it, and the read test clears it again after preparing its write.
// Two tests do without the fixture and attach payloads by hand, to check vector capacity and
// segment counting.
struct profile_log {
    int generated, verified;
    int fail_at;                // verify call (1-based) that fails, 0 none
    sector_t sectors[8];        // reference sector of each call
} plog;

void test_generate(struct blk_integrity_exchg *bix)
{
    // The array has eight slots, so a ninth call is still counted but its sector is dropped; a
    // test sees the surplus in the count.
    if (plog.generated < 8)
        plog.sectors[plog.generated] = bix->sector;
    plog.generated++;
    integrity_ktest::fill_tuples(bix);
}

int test_verify(struct blk_integrity_exchg *bix)
{
    // Counting before the comparison makes fail_at 1-based: with fail_at 2 the first call checks
    // its tuples and the second returns -EILSEQ. A fail_at of 0 cannot match, because the count is
    // at least 1 here.
    plog.verified++;
    if (plog.verified == plog.fail_at)
        return -EILSEQ;
    return integrity_ktest::check_tuples(bix);
}

// Owns the disk, the device, the profile and the pages of one test. Bios from bio() point at them,
// so they are put before fini() frees this memory.
struct integrity_fixture {
    struct gendisk *disk;
    struct block_device *bdev;
    struct blk_integrity *bi;
    struct page *pages[4];

    bool init()
    {
        disk = (struct gendisk *)kzalloc(sizeof(*disk), GFP_KERNEL);
        bdev = (struct block_device *)kzalloc(sizeof(*bdev), GFP_KERNEL);
        bi = (struct blk_integrity *)kzalloc(sizeof(*bi), GFP_KERNEL);
        if (!disk || !bdev || !bi)
            return false;
        for (auto &p : pages) {
            p = alloc_page(GFP_KERNEL);
            if (!p)
                return false;
            u8 *d = (u8 *)kmap(p);
            // Only the low byte of the page pointer enters the pattern, so the data repeats every
            // 256 bytes and two pages may hold the same bytes.
            for (int i = 0; i < 4096; i++)
                d[i] = (u8)(i * 13 + (unsigned long)p);
            kunmap(p);
        }
        strcpy(disk->disk_name, "ktint");
        bi->generate_fn = test_generate;
        bi->verify_fn = test_verify;
        bi->flags = INTEGRITY_FLAG_READ | INTEGRITY_FLAG_WRITE;
        // One tuple protects one 4096-byte interval, so a bio over the four pages needs four.
        bi->tuple_size = sizeof(struct tuple);
        bi->sector_size = 4096;
        bi->name = "ktest-sum";
        disk->integrity = bi;
        bdev->bd_disk = disk;
        plog = {};
        return true;
    }
    void fini()
    {
        for (auto p : pages)
            if (p)
                __free_page(p);
        kfree(bi);
        kfree(bdev);
        kfree(disk);
    }
    // A bio over all four pages from sector 64, in the given direction.
    struct bio *bio(int rw)
    {
        struct bio *b = bio_alloc(GFP_NOIO, 4);
        if (!b)
            return nullptr;
        // This links the bio to the profile: bd_disk leads to the disk and its integrity field.
        b->bi_bdev = bdev;
        b->bi_rw = rw;
        b->bi_iter.bi_sector = 64;
        for (auto p : pages) {
            // The vectors are written directly, not through bio_add_page, which reads its limits
            // from the disk's queue; this disk has none.
            b->bi_io_vec[b->bi_vcnt++] = { p, 4096, 0 };
            b->bi_iter.bi_size += 4096;
        }
        return b;
    }
};

struct read_end {
    struct completion done;
    int calls;
    int error;
};

void read_end_io(struct bio *bio, int error)
{
    auto *r = (struct read_end *)bio->bi_private;
    r->calls++;
    r->error = error;
    // Comes last, because the waiter may read the result and go on as soon as it wakes.
    complete(&r->done);
}

} // namespace

KTEST(bio_integrity, write_generates_one_tuple_per_interval)
{
    integrity_fixture f;
    KASSERT(f.init());
    struct bio *bio = f.bio(WRITE);
    KASSERT(bio);
    KEXPECT_EQ(bio_integrity_enabled(bio), 1);
    KASSERT(bio_integrity_prep(bio) == 0);
    struct bio_integrity_payload *bip = bio->bi_integrity;
    KASSERT(bip);
    // 16 KiB in 4 KiB intervals of 8 bytes.
    KEXPECT_EQ(bip->bip_iter.bi_size, 32u);
    KEXPECT_EQ(plog.generated, 4);
    // The reference sector rises by one per 4 KiB interval (64, 65, 66, 67), not by the eight
    // 512-byte sectors that an interval spans.
    for (int i = 0; i < 4; i++)
        KEXPECT_EQ(plog.sectors[i], (sector_t)(64 + i), "call %d", i);
    // A prepared bio is never prepared again.
    KEXPECT_EQ(bio_integrity_enabled(bio), 0);

    // Without the verify flag (read_verify 0) reads are not prepared.
    struct bio *rd = f.bio(READ);
    KASSERT(rd);
    f.bi->flags &= ~INTEGRITY_FLAG_READ;
    KEXPECT_EQ(bio_integrity_enabled(rd), 0);
    bio_put(rd);
    bio_put(bio);
    f.fini();
}

// Each case lays the tuples of a prepared write under a read of the same pages, completes the read
// by hand and checks what the read's own callback saw.
KTEST(bio_integrity, reads_are_verified_before_their_completion)
{
    const struct {
        const char *what;
        int device_error;       // the device's completion status
        int fail_at;            // verify call that fails
        int verified;           // verify calls made
        int error;              // what the bio's own completion sees
    } cases[] = {
        {"good data", 0, 0, 4, 0},
        {"second interval fails", 0, 2, 2, -EILSEQ},
        {"device error: not verified", -EIO, 0, 0, -EIO},
    };
    for (const auto &c : cases) {
        integrity_fixture f;
        KASSERT(f.init());
        // The protection bytes a write would have carried.
        struct bio *wr = f.bio(WRITE);
        KASSERT(wr && bio_integrity_prep(wr) == 0);
        struct tuple good[4];
        // Copied out before the put, which frees the write together with its payload.
        memcpy(good, wr->bi_integrity->bip_buf, sizeof(good));
        bio_put(wr);

        static struct read_end r;
        init_completion(&r.done);
        r.calls = 0;
        // No case expects 1, so a callback that did not store its error shows up.
        r.error = 1;
        // Preparing the write logged four generate calls; from here on only the read's calls
        // count.
        plog = {};
        plog.fail_at = c.fail_at;

        struct bio *bio = f.bio(READ);
        KASSERT(bio);
        // Installed before preparation, because that swaps in bio_integrity_endio and this
        // callback has to run behind it.
        bio->bi_end_io = read_end_io;
        bio->bi_private = &r;
        KASSERT(bio_integrity_prep(bio) == 0);
        KEXPECT(bio->bi_end_io == bio_integrity_endio, "%s", c.what);
        // The device fills the data and protection bytes, then completes.
        memcpy(bio->bi_integrity->bip_buf, good, sizeof(good));
        bio_endio(bio, c.device_error);
        // Verification runs in another thread, so the callback may still be outstanding when
        // bio_endio returns.
        wait_for_completion(&r.done);

        KEXPECT_EQ(r.calls, 1, "%s", c.what);
        KEXPECT_EQ(r.error, c.error, "%s", c.what);
        // With fail_at 2 the count stops at 2: once an interval fails, the remaining two are not
        // looked at.
        KEXPECT_EQ(plog.verified, c.verified, "%s", c.what);
        bio_put(bio);
        f.fini();
    }
}

KTEST(bio_integrity, split_and_clone_carry_their_share)
{
    integrity_fixture f;
    KASSERT(f.init());
    struct bio *bio = f.bio(WRITE);
    KASSERT(bio && bio_integrity_prep(bio) == 0);

    // 8 KiB off the front: half of the 32 protection bytes.
    struct bio *front = bio_split(bio, 16, GFP_NOIO, fs_bio_set);
    KASSERT(front && front->bi_integrity);
    // 16 sectors are 8192 bytes, which is two intervals with 8 tuple bytes each; the other two
    // tuples stay with the original.
    KEXPECT_EQ(front->bi_integrity->bip_iter.bi_size, 16u);
    KEXPECT_EQ(bio->bi_integrity->bip_iter.bi_size, 16u);
    // The clone reads the same buffer without owning it.
    KEXPECT(!front->bi_integrity->bip_owns_buf);
    struct bio_vec first = bvec_iter_bvec(front->bi_integrity->bip_vec,
                                          front->bi_integrity->bip_iter);
    struct bio_vec rest = bvec_iter_bvec(bio->bi_integrity->bip_vec, bio->bi_integrity->bip_iter);
    KEXPECT_EQ(rest.bv_page, first.bv_page);
    KEXPECT_EQ(rest.bv_offset, first.bv_offset + 16);
    // The front goes first, as its payload points into the buffer that the original's payload
    // owns.
    bio_put(front);
    bio_put(bio);
    f.fini();
}

KTEST(bio_integrity, payload_without_a_set_holds_its_vectors)
{
    struct bio *bio = bio_kmalloc(GFP_KERNEL, 1);
    KASSERT(bio);
    struct bio_integrity_payload *bip = bio_integrity_alloc(bio, GFP_KERNEL, 6);
    KASSERT(bip);
    struct page *page = alloc_page(GFP_KERNEL);
    KASSERT(page);
    for (int i = 0; i < 6; i++)
        KEXPECT_EQ(bio_integrity_add_page(bio, page, 8, i * 8), 8, "vector %d", i);
    // The offsets 0, 8 and so on up to 40 are contiguous, yet six entries are expected: adding
    // does not join neighbours.
    KEXPECT_EQ(bip->bip_vcnt, 6);
    bio_integrity_free(bio);
    KEXPECT_EQ(bio->bi_integrity, nullptr);
    bio_put(bio);

    // The same for a bio of a set that has no integrity pools.
    struct bio_set *bs = bioset_create(2, 0);
    KASSERT(bs);
    bio = bio_alloc_bioset(GFP_KERNEL, 1, bs);
    KASSERT(bio);
    bip = bio_integrity_alloc(bio, GFP_KERNEL, 6);
    KEXPECT(bip);
    if (bip) {
        for (int i = 0; i < 6; i++)
            KEXPECT_EQ(bio_integrity_add_page(bio, page, 8, i * 8), 8, "set's bio, vector %d", i);
        bio_integrity_free(bio);
    }
    bio_put(bio);
    bioset_free(bs);
    __free_page(page);
}

// A request's integrity vectors, over all its bios (those without a payload
// passed over), join into one segment where they are contiguous, within the
// segment size and the boundary; mapping gives those segments.
KTEST(bio_integrity, request_segments_follow_the_queue_limits)
{
    struct seg {
        unsigned int off, len;
    };
    static const struct {
        const char *what;
        unsigned int max_segment_size;
        unsigned long boundary;
        int nseg;
        seg want[4];
    } cases[] = {
        {"contiguous vectors join, also across bios", 65536, 0xffffffffUL, 2, {{0, 16}, {24, 16}}},
        {"the segment size", 8, 0xffffffffUL, 4, {{0, 8}, {8, 8}, {24, 8}, {32, 8}}},
        {"the boundary", 65536, 31, 3, {{0, 16}, {24, 8}, {32, 8}}},
    };
    // Vectors (offset, length) in one page: the first bio's and the last's.
    static const seg first[] = {{0, 8}, {8, 8}, {24, 8}}, last[] = {{32, 8}};

    auto *q = (struct request_queue *)kzalloc(sizeof(struct request_queue), GFP_KERNEL);
    struct page *page = alloc_page(GFP_KERNEL);
    struct bio *b[3] = {bio_kmalloc(GFP_KERNEL, 1), bio_kmalloc(GFP_KERNEL, 1),
                        bio_kmalloc(GFP_KERNEL, 1)};
    KASSERT(q && page && b[0] && b[1] && b[2]);
    blk_set_default_limits(&q->limits);
    // b[1] gets no payload, so the walk along the chain has to step across it and still join what
    // lies on both sides.
    KASSERT(bio_integrity_alloc(b[0], GFP_KERNEL, 3) && bio_integrity_alloc(b[2], GFP_KERNEL, 1));
    for (const seg &v : first)
        KASSERT(bio_integrity_add_page(b[0], page, v.len, v.off) == (int)v.len);
    for (const seg &v : last)
        KASSERT(bio_integrity_add_page(b[2], page, v.len, v.off) == (int)v.len);
    // The sizes match the vectors added above: three of 8 bytes here, one in the last bio.
    b[0]->bi_integrity->bip_iter.bi_size = 24;
    b[2]->bi_integrity->bip_iter.bi_size = 8;
    b[0]->bi_next = b[1];
    b[1]->bi_next = b[2];

    for (const auto &c : cases) {
        q->limits.max_segment_size = c.max_segment_size;
        // A mask of 31 keeps a segment from crossing a multiple of 32. Bytes 24 to 40 would cross
        // at 32, so they become 24+8 and 32+8.
        q->limits.seg_boundary_mask = c.boundary;
        KEXPECT_EQ(blk_rq_count_integrity_sg(q, b[0]), c.nseg, "%s", c.what);
        struct scatterlist sgl[4];
        sg_init_table(sgl, 4);
        KEXPECT_EQ(blk_rq_map_integrity_sg(q, b[0], sgl), c.nseg, "%s", c.what);
        for (int i = 0; i < c.nseg; i++) {
            KEXPECT(sg_page(&sgl[i]) == page && sgl[i].offset == c.want[i].off &&
                        sgl[i].length == c.want[i].len,
                    "%s: segment %d at %u+%u", c.what, i, sgl[i].offset, sgl[i].length);
            // sg_init_table put the end mark on entry 3; with two segments it has to be on entry 1
            // instead.
            KEXPECT_EQ(sg_is_last(&sgl[i]), i == c.nseg - 1, "%s: end mark %d", c.what, i);
        }
    }

    for (struct bio *bio : b) {
        bio->bi_next = nullptr;
        if (bio_integrity(bio))
            bio_integrity_free(bio);
        bio_put(bio);
    }
    __free_page(page);
    kfree(q);
}
