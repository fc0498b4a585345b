#pragma once
// The RAM test disk for in-kernel cases: made and opened together, closed
// and destroyed with the object.
#include <tovra/errno.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/testblk.h>

// The driver's defaults with the size, form and sector size a case needs,
// completing at once whatever the boot options say.
inline struct testblk_config test_disk_config(sector_t sectors, int mode, unsigned int lbs = 512)
{
    struct testblk_config cfg;
    testblk_default_config(&cfg);
    cfg.sectors = sectors;
    cfg.mode = mode;
    cfg.lbs = lbs;
    cfg.deferred = false;
    cfg.latency_ms = 0;
    return cfg;
}

struct opened_test_disk {
    struct testblk_dev *dev = nullptr;
    struct block_device *bdev = nullptr;

    explicit opened_test_disk(const struct testblk_config &cfg)
    {
        struct testblk_dev *d = testblk_create(&cfg);
        if (IS_ERR(d))
            return;
        dev = d;
        struct block_device *b = blkdev_get_by_dev(disk_devt(d->disk), FMODE_READ | FMODE_WRITE, nullptr);
        if (!IS_ERR(b))
            bdev = b;
    }
    ~opened_test_disk()
    {
        if (bdev)
            blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
        if (dev)
            testblk_destroy(dev);
    }
    opened_test_disk(const opened_test_disk &) = delete;
    opened_test_disk &operator=(const opened_test_disk &) = delete;
    bool ok() const { return dev && bdev; }
};
