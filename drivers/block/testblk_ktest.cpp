// In-kernel tests of the RAM test disk in its three queue forms, completing
// at once and from its work item: data round trips through bios, failure
// injection, the counters, and writers on several CPUs.
#include <tovra/ktest.h>
#include <tovra/testblk.h>
#include "testblk_ktest.h"
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/completion.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_file.h>
#include <tovra/genhd.h>
#include <tovra/highmem.h>
#include <tovra/kthread.h>
#include <tovra/mm.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include "../../kernel/ktest/uprog.h"

namespace {

// One row of the table the tests loop over. A test builds a new disk for each row, so counters,
// armed ranges and medium contents do not carry over from one form to the next; name goes into the
// failure messages.
struct form {
    int mode;
    bool deferred;
    unsigned latency_ms;
    const char *name;
};

const form forms[] = {
    {TESTBLK_MODE_BIO, false, 0, "bio"},
    {TESTBLK_MODE_BIO, true, 2, "bio, deferred"},
    {TESTBLK_MODE_RQ, false, 0, "request"},
    {TESTBLK_MODE_RQ, true, 0, "request, deferred"},
    {TESTBLK_MODE_MQ, false, 0, "multi-queue"},
    {TESTBLK_MODE_MQ, true, 2, "multi-queue, deferred"},
};

// Starts from test_disk_config, which turns deferral and latency off, and then sets both from the
// row. wc switches the write cache and FUA together.
struct testblk_config form_config(const form &f, sector_t sectors, bool wc)
{
    struct testblk_config cfg = test_disk_config(sectors, f.mode);
    cfg.deferred = f.deferred;
    cfg.latency_ms = f.latency_ms;
    cfg.write_cache = wc;
    cfg.fua = wc;
    cfg.nr_hw_queues = 2;
    return cfg;
}

struct disk_fixture : opened_test_disk {
    explicit disk_fixture(const form &f, sector_t sectors = 1024, bool wc = false)
        : opened_test_disk(form_config(f, sectors, wc))
    {
    }
};

// pages[0..n) at sector, in one bio; the bio's status.
int rw_pages(struct block_device *bdev, int rw, sector_t sector, struct page **pages, int n)
{
    // The bio gets room for exactly n segments, so the loop below needs one slot for each page at
    // most.
    struct bio *bio = bio_alloc(GFP_KERNEL, (unsigned)n);
    if (!bio)
        return -ENOMEM;
    bio->bi_bdev = bdev;
    bio->bi_iter.bi_sector = sector;
    for (int i = 0; i < n; i++) {
        // A short return means the bio took no more data, for instance because of a queue limit.
        // The bio was not submitted yet, so dropping the reference is all the cleanup it needs.
        if (bio_add_page(bio, pages[i], PAGE_SIZE, 0) != PAGE_SIZE) {
            bio_put(bio);
            return -E2BIG;
        }
    }
    // Sleeps until the bio has ended, so callers may reuse or free the pages as soon as this
    // returns. The reference from bio_alloc is still held and is dropped here.
    int err = submit_bio_wait(rw, bio);
    bio_put(bio);
    return err;
}

// Byte i is seed + i * 7 modulo 256, so the pattern repeats every 256 bytes and each 512-byte
// sector of the page starts with seed, seed + 7. holds() must use the same formula.
void fill(struct page *page, u8 seed)
{
    u8 *p = (u8 *)kmap(page);
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        p[i] = (u8)(seed + i * 7);
    kunmap(page);
}

bool holds(struct page *page, u8 seed)
{
    u8 *p = (u8 *)kmap(page);
    bool ok = true;
    for (unsigned i = 0; i < PAGE_SIZE && ok; i++)
        ok = p[i] == (u8)(seed + i * 7);
    kunmap(page);
    return ok;
}

// Four pages that may lie in high memory, which is why fill and holds map them with kmap. An
// allocation can fail and leave a null entry: check ok() before use. The destructor copes with a
// partly filled set.
struct page_set {
    struct page *p[4] = {};
    page_set()
    {
        for (auto &pg : p)
            pg = alloc_page(GFP_HIGHUSER);
    }
    ~page_set()
    {
        for (auto pg : p) {
            if (pg)
                __free_page(pg);
        }
    }
    bool ok() const { return p[0] && p[1] && p[2] && p[3]; }
};

} // namespace

KTEST(testblk, data_round_trips_in_every_form)
{
    for (const auto &f : forms) {
        disk_fixture fx(f);
        KASSERT(fx.ok(), "%s", f.name);
        // Declared after fx, so the pages are freed before the disk is closed and destroyed.
        page_set out, in;
        KASSERT(out.ok() && in.ok());
        for (int i = 0; i < 4; i++)
            fill(out.p[i], (u8)(i * 31 + f.mode));
        // The number of writes is compared as a difference, but write_sectors below as a total,
        // which works because this disk is new: four 4096-byte pages are 32 sectors.
        long w0 = atomic_long_read(&fx.dev->count.writes);
        KEXPECT_EQ(rw_pages(fx.bdev, WRITE, 40, out.p, 4), 0, "%s", f.name);
        KEXPECT_EQ(atomic_long_read(&fx.dev->count.writes) - w0, 1, "%s: one write", f.name);
        KEXPECT_EQ(atomic_long_read(&fx.dev->count.write_sectors), 32, "%s", f.name);
        KEXPECT_EQ(rw_pages(fx.bdev, READ, 40, in.p, 4), 0, "%s", f.name);
        bool same = true;
        for (int i = 0; i < 4; i++)
            same &= holds(in.p[i], (u8)(i * 31 + f.mode));
        KEXPECT(same, "%s: what was written is read", f.name);
        // The medium holds it at the bio's sector, and nothing before it.
        u8 buf[512];
        // Reads the medium by byte offset instead of through a bio. Page 0 was filled with seed 0
        // + f.mode, so its byte 1 is 7 + f.mode.
        KEXPECT(testblk_medium_rw(fx.dev, false, 40 * 512, buf, 512) == 0 && buf[1] == (u8)(7 + f.mode),
                "%s", f.name);
        KEXPECT(testblk_medium_rw(fx.dev, false, 39 * 512, buf, 512) == 0 && !memchr_inv(buf, 0, 512),
                "%s", f.name);
        // Two pages from sector 1016 would end at 1032, beyond the 1024 sectors of the disk.
        KEXPECT_EQ(rw_pages(fx.bdev, READ, 1024 - 8, in.p, 2), -EIO, "%s: past the end", f.name);
    }
}

KTEST(testblk, armed_ranges_fail_and_change_nothing)
{
    for (const auto &f : forms) {
        disk_fixture fx(f);
        KASSERT(fx.ok(), "%s", f.name);
        page_set pg;
        KASSERT(pg.ok());
        fill(pg.p[0], 1);
        // Sectors 100 to 103 fail for writes and sector 200 fails for reads. The direction
        // matters: the opposite one must still work on both ranges.
        KEXPECT_EQ(testblk_fail_add(fx.dev, TESTBLK_FAIL_WRITE, 100, 4), 0);
        KEXPECT_EQ(testblk_fail_add(fx.dev, TESTBLK_FAIL_READ, 200, 1), 0);
        // A range armed for neither direction is refused.
        KEXPECT_EQ(testblk_fail_add(fx.dev, 0, 1, 1), -EINVAL);
        // One page at 96 covers sectors 96 to 103. The first four lie outside the armed range, yet
        // the whole write must fail and leave even those untouched.
        KEXPECT_EQ(rw_pages(fx.bdev, WRITE, 96, pg.p, 1), -EIO, "%s: meets the write range", f.name);
        u8 buf[512];
        KEXPECT(testblk_medium_rw(fx.dev, false, 96 * 512, buf, 512) == 0 && !memchr_inv(buf, 0, 512),
                "%s: nothing of the failed write arrived", f.name);
        KEXPECT_EQ(rw_pages(fx.bdev, READ, 96, pg.p, 1), 0, "%s: reads there work", f.name);
        KEXPECT_EQ(rw_pages(fx.bdev, WRITE, 200, pg.p, 1), 0, "%s", f.name);
        KEXPECT_EQ(rw_pages(fx.bdev, READ, 200, pg.p, 1), -EIO, "%s", f.name);
        // Eight sectors from 193 end at 200 and touch the range; from 192 they end at 199 and just
        // miss it.
        KEXPECT_EQ(rw_pages(fx.bdev, READ, 193, pg.p, 1), -EIO, "%s: 200 lies inside", f.name);
        KEXPECT_EQ(rw_pages(fx.bdev, READ, 192, pg.p, 1), 0, "%s: ends at 199", f.name);
        // Removes both ranges, so the two requests that failed above must now succeed.
        testblk_fail_clear(fx.dev);
        KEXPECT_EQ(rw_pages(fx.bdev, WRITE, 96, pg.p, 1), 0, "%s", f.name);
        KEXPECT_EQ(rw_pages(fx.bdev, READ, 200, pg.p, 1), 0, "%s", f.name);
    }
}

KTEST(testblk, flushes_and_fua_writes_are_counted)
{
    const form f = forms[0];
    // The write cache and FUA are switched on here, since a queue that announces neither gives
    // flushes and FUA writes nothing to do.
    disk_fixture fx(f, 1024, true);
    KASSERT(fx.ok());
    page_set pg;
    KASSERT(pg.ok());
    fill(pg.p[0], 3);
    KEXPECT_EQ(rw_pages(fx.bdev, WRITE_FLUSH_FUA, 8, pg.p, 1), 0);
    KEXPECT(atomic_long_read(&fx.dev->count.flushes) >= 1);
    KEXPECT(atomic_long_read(&fx.dev->count.fua_writes) >= 1);
    // Taken after the combined write, so the explicit flush can be checked for adding exactly one.
    long fl = atomic_long_read(&fx.dev->count.flushes);
    KEXPECT_EQ(blkdev_issue_flush(fx.bdev, GFP_KERNEL, nullptr), 0);
    KEXPECT_EQ(atomic_long_read(&fx.dev->count.flushes), fl + 1);
    long d = atomic_long_read(&fx.dev->count.discards);
    // Sectors 8 to 15 are the page written above with seed 3, so zeros found afterwards come from
    // the discard and not from a fresh medium.
    KEXPECT_EQ(blkdev_issue_discard(fx.bdev, 8, 8, GFP_KERNEL, 0), 0);
    KEXPECT(atomic_long_read(&fx.dev->count.discards) > d);
    u8 buf[512];
    KEXPECT(testblk_medium_rw(fx.dev, false, 8 * 512, buf, 512) == 0 && !memchr_inv(buf, 0, 512),
            "discarded sectors read as zeros");
}

namespace {

// What reached the driver of a write-same batch.
struct same_log {
    // 64 bits wide, because the ranges tested reach 0x1800000 sectors, which is 12 GiB.
    unsigned long long bytes;
    unsigned int pieces, bad;       // bad: empty or not whole blocks
    unsigned int block;
} same_seen;

// Stands in for the queue's make_request_fn: it adds up the piece and ends it with success without
// touching the medium. same_seen.block must be set before the first bio, as it is the divisor
// below.
void same_recorder(struct request_queue *q, struct bio *bio)
{
    unsigned int size = bio->bi_iter.bi_size;
    same_seen.bytes += size;
    same_seen.pieces++;
    // bi_size has 32 bits. A piece of 0x800000 sectors is 2^32 bytes and would wrap to 0, which is
    // why an empty piece counts as bad.
    if (!size || size % same_seen.block || !(bio->bi_rw & REQ_WRITE_SAME))
        same_seen.bad++;
    bio_endio(bio, 0);
}

} // namespace

// A device may allow write-same pieces larger than a bio's byte count
// holds; every piece must still carry its share of the range.
KTEST(testblk, write_same_pieces_cover_the_range)
{
    struct same_case {
        unsigned int lbs, max_sectors;
        sector_t nr_sects;
    };
    // The first case needs at least three pieces, as 8 + 8 + 4. The others allow pieces of 4 GiB
    // or more. With 4096-byte blocks a piece must also stay a multiple of 8 sectors: 0x7ffff8
    // sectors is 0xfffff000 bytes and fits, while 0x7fffff would not be whole blocks.
    const same_case cases[] = {
        {512, 8, 20},
        {512, 0x800000, 0x800000},
        {512, 0x800000, 0x800000 + 16},
        {512, 0xffffffffU, 0x1800000},
        {4096, 0x7ffff8 + 8, 0x1000000},
    };
    const form f = forms[0];
    for (const auto &c : cases) {
        struct testblk_config cfg = form_config(f, 1024, false);
        cfg.lbs = c.lbs;
        opened_test_disk fx(cfg);
        KASSERT(fx.ok());
        struct request_queue *q = bdev_get_queue(fx.bdev);
        struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
        KASSERT(page);
        // The driver only counts: the range may lie far beyond the medium.
        make_request_fn *saved = q->make_request_fn;
        loff_t saved_size = i_size_read(fx.bdev->bd_inode);
        q->make_request_fn = same_recorder;
        q->limits.max_write_same_sectors = c.max_sectors;
        // One TiB, so that the largest range, 12 GiB, lies inside the apparent end of the device.
        i_size_write(fx.bdev->bd_inode, (loff_t)1 << 40);
        same_seen = {0, 0, 0, c.lbs};
        int ret = blkdev_issue_write_same(fx.bdev, 0, c.nr_sects, GFP_KERNEL, page);
        // The queue and the inode size are put back before any result is checked and before fx
        // closes the disk, so teardown runs with the driver's own function.
        q->make_request_fn = saved;
        q->limits.max_write_same_sectors = 0;
        i_size_write(fx.bdev->bd_inode, saved_size);
        __free_page(page);
        KEXPECT_EQ(ret, 0, "lbs %u, max %#x, %llu sectors", c.lbs, c.max_sectors,
                   (unsigned long long)c.nr_sects);
        KEXPECT_EQ(same_seen.bytes, (unsigned long long)c.nr_sects << 9,
                   "lbs %u, max %#x: bytes written", c.lbs, c.max_sectors);
        KEXPECT_EQ(same_seen.bad, 0u, "lbs %u, max %#x: %u pieces", c.lbs, c.max_sectors,
                   same_seen.pieces);
    }
}

namespace {

// A make_request_fn receives just the queue and the bio, so the function to forward to is kept
// here. It must be set before same_refuser is installed.
make_request_fn *same_saved_fn;

// A device whose write-same went away after the caller looked, and that
// cannot discard: those bios are refused as unsupported, all others reach
// the driver.
void same_refuser(struct request_queue *q, struct bio *bio)
{
    if (bio->bi_rw & (REQ_WRITE_SAME | REQ_DISCARD))
        bio_endio(bio, -EOPNOTSUPP);
    else
        same_saved_fn(q, bio);
}

} // namespace

// A write-same batch refused as unsupported fails, and zeroing then writes
// the zeros itself instead of reporting a range it never wrote; a discard
// refused so is no failure.
KTEST(testblk, refused_write_same_is_a_failure)
{
    opened_test_disk fx(form_config(forms[0], 1024, false));
    KASSERT(fx.ok());
    page_set pg;
    KASSERT(pg.ok());
    for (int i = 0; i < 4; i++)
        fill(pg.p[i], (u8)(0x30 + i));
    // Puts non-zero data in sectors 64 to 95, so a range that was never zeroed shows up in the
    // read at the end.
    KASSERT(rw_pages(fx.bdev, WRITE, 64, pg.p, 4) == 0);

    struct request_queue *q = bdev_get_queue(fx.bdev);
    same_saved_fn = q->make_request_fn;
    q->make_request_fn = same_refuser;
    // A non-zero limit announces write-same, so the block layer tries it and meets the refusal.
    // The 32 sectors need at least four pieces of 8.
    q->limits.max_write_same_sectors = 8;
    struct page *zero = alloc_page(GFP_KERNEL | __GFP_ZERO);
    // A failed allocation becomes an error code, not an early exit, so the queue is still
    // restored; the check of same then reports it.
    int same = zero ? blkdev_issue_write_same(fx.bdev, 64, 32, GFP_KERNEL, zero) : -ENOMEM;
    int zeroed = blkdev_issue_zeroout(fx.bdev, 64, 32, GFP_KERNEL);
    int discarded = blkdev_issue_discard(fx.bdev, 8, 8, GFP_KERNEL, 0);
    q->make_request_fn = same_saved_fn;
    q->limits.max_write_same_sectors = 0;
    if (zero)
        __free_page(zero);
    // The driver ended the bios with -EOPNOTSUPP, but the batch reports the different code
    // -ENOTSUPP.
    KEXPECT_EQ(same, -ENOTSUPP);
    KEXPECT_EQ(zeroed, 0);
    KEXPECT_EQ(discarded, 0);

    KASSERT(rw_pages(fx.bdev, READ, 64, pg.p, 4) == 0);
    for (int i = 0; i < 4; i++) {
        u8 *p = (u8 *)kmap(pg.p[i]);
        // If the first byte is zero and each byte equals the one after it, the whole page is zero.
        bool clear = !p[0] && !memcmp(p, p + 1, PAGE_SIZE - 1);
        kunmap(pg.p[i]);
        KEXPECT(clear, "page %d still holds its old data", i);
    }
}

namespace {

// Shared between the test and one writer thread. errors needs no lock: the thread alone changes it
// while running, and the test reads it after done completes.
struct writer_arg {
    struct block_device *bdev;
    sector_t base;
    int rounds;
    int errors;
    struct completion done;
};

int writer(void *data)
{
    auto *a = (writer_arg *)data;
    page_set pg;
    if (!pg.ok()) {
        a->errors++;
    } else {
        for (int r = 0; r < a->rounds; r++) {
            // The seed moves on by one each round, so a page still holding the previous round's
            // data fails the check.
            for (int i = 0; i < 4; i++)
                fill(pg.p[i], (u8)(a->base + r + i));
            if (rw_pages(a->bdev, WRITE, a->base, pg.p, 4))
                a->errors++;
            // Seed 0 gives the bytes i * 7, not zeros; it replaces the pages' contents before the
            // read.
            for (int i = 0; i < 4; i++)
                fill(pg.p[i], 0);
            if (rw_pages(a->bdev, READ, a->base, pg.p, 4))
                a->errors++;
            for (int i = 0; i < 4; i++)
                a->errors += !holds(pg.p[i], (u8)(a->base + r + i));
        }
    }
    // The last use of a: the array is on the test's stack and may be gone once the final writer
    // has completed.
    complete(&a->done);
    return 0;
}

} // namespace

KTEST(testblk, writers_on_every_cpu_keep_their_data)
{
    for (const auto &f : forms) {
        disk_fixture fx(f, 4096);
        KASSERT(fx.ok(), "%s", f.name);
        constexpr int N = 4;
        writer_arg args[N];
        for (int i = 0; i < N; i++) {
            args[i].bdev = fx.bdev;
            // Writers start 256 sectors apart and use 32 each, so their ranges never overlap.
            args[i].base = (sector_t)i * 256;
            args[i].rounds = 20;
            args[i].errors = 0;
            init_completion(&args[i].done);
            struct task_struct *t = kthread_create(writer, &args[i], "kt_testblk%d", i);
            KASSERT(!IS_ERR(t));
            // The new thread does not run until woken, so binding it first makes it start on its
            // CPU. With two CPUs online, writers 0 and 2 share CPU 0.
            kthread_bind(t, (unsigned)i % num_online_cpus());
            wake_up_process(t);
        }
        for (auto &a : args) {
            // Every writer must be finished before the iteration ends, because args and the open
            // disk go away with it.
            wait_for_completion(&a.done);
            KEXPECT_EQ(a.errors, 0, "%s: writer at %llu", f.name, (unsigned long long)a.base);
        }
    }
}

// A user process writes and reads back patterns on a request-based disk
// whose completions come from a work item, while the program switches the
// I/O scheduler through sysfs after every round (usr/tests/iosched.cpp).
KTEST(testblk, scheduler_switches_under_user_io)
{
    struct testblk_config cfg;
    testblk_default_config(&cfg);
    cfg.mode = TESTBLK_MODE_RQ;
    cfg.deferred = true;
    cfg.sectors = 8192;
    struct testblk_dev *dev = testblk_create(&cfg);
    KASSERT(!IS_ERR_OR_NULL(dev), "test disk: %ld", PTR_ERR(dev));
    char name[32];
    snprintf(name, sizeof(name), "testblk%d", dev->index);
    // Taken before the program starts, so I/O from setting up the disk does not count towards the
    // totals below.
    long w0 = atomic_long_read(&dev->count.writes), r0 = atomic_long_read(&dev->count.reads);
    const char *argv[] = { "iosched", name, nullptr };
    uprog_ktest_program_args(__kt, "iosched", argv);
    // Every round reached the device both ways.
    KEXPECT(atomic_long_read(&dev->count.writes) - w0 >= 18, "writes");
    KEXPECT(atomic_long_read(&dev->count.reads) - r0 >= 18, "reads");
    // No fixture owns this disk, so it is destroyed by hand.
    testblk_destroy(dev);
}
