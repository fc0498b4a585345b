// Block trace row: one synchronous 4 KiB write to a request-based RAM test
// disk while a block trace is running on it (queue, get-request, insert,
// issue and complete records into the relay buffers), and the same write
// untraced for comparison.
#include <tovra/kbench.h>
#include <tovra/blktrace_api.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/gfp.h>
#include <tovra/mm.h>
#include <tovra/testblk.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/blkdev_ioctl.h>

namespace {

constexpr unsigned long WRITES = 2000;

int ioctl(struct block_device *bdev, unsigned cmd, void *arg)
{
    kernel_ds_guard ds;
    return blk_trace_ioctl(bdev, cmd, user_ptr<void>((unsigned long)arg));
}

// Instructions per write of page at a rotating place, or 0.
unsigned long long writes(struct block_device *bdev, struct page *page)
{
    u64 t = 0;
    for (int round = 0; round < 2; round++) {
        unsigned long ops = round ? WRITES : WRITES / 8;
        u64 t0 = kbench_rdtsc();
        for (unsigned long i = 0; i < ops; i++) {
            struct bio *bio = bio_alloc(GFP_KERNEL, 1);
            if (!bio)
                return 0;
            bio->bi_bdev = bdev;
            bio->bi_iter.bi_sector = (sector_t)(i % 256) * 8;
            bio_add_page(bio, page, PAGE_SIZE, 0);
            int err = submit_bio_wait(WRITE, bio);
            bio_put(bio);
            if (err)
                return 0;
        }
        t = kbench_rdtsc() - t0;
    }
    return t / WRITES;
}

} // namespace

// The disk and the trace stay out of the figure: the case reports its rows
// (its own figure means nothing).
KBENCH(blktrace_write)
{
    static bool done;
    if (done)
        return;
    done = true;
    struct testblk_config cfg;
    testblk_default_config(&cfg);
    cfg.sectors = 4096;
    cfg.mode = TESTBLK_MODE_RQ;
    cfg.deferred = false;
    cfg.latency_ms = 0;
    struct testblk_dev *dev = testblk_create(&cfg);
    if (IS_ERR(dev))
        return;
    struct block_device *bdev =
        blkdev_get_by_dev(disk_devt(dev->disk), FMODE_READ | FMODE_WRITE, nullptr);
    struct page *page = alloc_page(GFP_KERNEL);
    if (!IS_ERR(bdev) && page) {
        kbench_report("block_write_4k_untraced", writes(bdev, page));
        struct blk_user_trace_setup buts = {};
        // Room for every record of both rounds: nothing is dropped.
        buts.buf_size = 1 << 18;
        buts.buf_nr = 4;
        if (!ioctl(bdev, BLKTRACESETUP, &buts) && !ioctl(bdev, BLKTRACESTART, nullptr)) {
            kbench_report("block_write_4k_blktrace", writes(bdev, page));
            ioctl(bdev, BLKTRACESTOP, nullptr);
        }
        ioctl(bdev, BLKTRACETEARDOWN, nullptr);
    }
    if (page)
        __free_page(page);
    if (!IS_ERR(bdev))
        blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
    testblk_destroy(dev);
}
