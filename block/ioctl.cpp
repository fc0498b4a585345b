// The control calls every block-device file answers; the rest go to the
// driver.
#include <tovra/blktrace_api.h>
#include <tovra/genhd.h>
#include <tovra/backing-dev.h>
#include <tovra/blkdev.h>
#include <tovra/capability.h>
#include <tovra/errno.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_file.h>
#include <tovra/kernel.h>
#include <tovra/uaccess.h>
#include <uapi/tovra/blkdev_ioctl.h>

namespace {

// Turns put_user's non-zero failure into -EFAULT. T fixes how many bytes reach user memory, so
// each case must name the width its request is defined with.
template <typename T> int put_val(unsigned long arg, T val)
{
    return put_user(val, user_ptr<T>(arg)) ? -EFAULT : 0;
}

// Whether the extent [start, start + length) meets a partition of the disk
// other than skip (0: none).
bool overlaps_other_partition(struct gendisk *disk, int skip, sector_t start, sector_t length)
{
    // Both extents are half-open, so neighbours may touch: a new [100, 200) and a partition
    // starting at 200 do not meet, because 200 <= 200. Empty partitions are walked too, and one at
    // 100 does clash with a new [50, 150).
    bool overlap = false;
    struct disk_part_iter piter;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while (struct hd_struct *part = disk_part_iter_next(&piter)) {
        if (part->partno == skip)
            continue;
        if (!(start + length <= part->start_sect ||
              start >= part->start_sect + part_nr_sects_read(part))) {
            overlap = true;
            break;
        }
    }
    // The break above also arrives here, because the iterator must be closed on an early stop as
    // well as at the end of the walk.
    disk_part_iter_exit(&piter);
    return overlap;
}

// Accepts only the whole disk, and only when the disk allows partition scanning.
int blkdev_reread_part(struct block_device *bdev)
{
    struct gendisk *disk = bdev->bd_disk;
    if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    // A busy mutex gives -EBUSY at once instead of waiting. Once taken, it stays held for the
    // whole rescan, the same lock that blkpg_ioctl holds while it changes partitions.
    if (!mutex_trylock(&bdev->bd_mutex))
        return -EBUSY;
    int res = rescan_partitions(disk, bdev);
    mutex_unlock(&bdev->bd_mutex);
    return res;
}

// Start and length in bytes, from user memory, as sectors inside the device.
int get_range(struct block_device *bdev, unsigned long arg, u64 *start, u64 *len)
{
    u64 range[2];
    if (copy_from_user(range, user_ptr<u64>(arg), sizeof(range)))
        return -EFAULT;
    if ((range[0] & 511) || (range[1] & 511))
        return -EINVAL;
    *start = range[0] >> 9;
    *len = range[1] >> 9;
    // Subtracting after start is known to be within size keeps the test free of wraparound, which
    // start + len could suffer. On a device of 1000 sectors, start 900 with length 100 passes and
    // length 101 is refused.
    u64 size = (u64)bdev_size_bytes(bdev) >> 9;
    if (*start > size || *len > size - *start)
        return -EINVAL;
    return 0;
}

int blk_ioctl_discard(struct block_device *bdev, unsigned long arg, bool secure)
{
    u64 start, len;
    if (int err = get_range(bdev, arg, &start, &len))
        return err;
    return blkdev_issue_discard(bdev, start, len, GFP_KERNEL, secure ? BLKDEV_DISCARD_SECURE : 0);
}

int blk_ioctl_zeroout(struct block_device *bdev, unsigned long arg)
{
    u64 start, len;
    if (int err = get_range(bdev, arg, &start, &len))
        return err;
    return blkdev_issue_zeroout(bdev, start, len, GFP_KERNEL);
}

// The device's queue limits as the size and alignment requests report them.
const struct queue_limits *limits_of(struct block_device *bdev)
{
    return &bdev->bd_disk->queue->limits;
}

// The misaligned flag outranks everything and yields -1, even for a partition. Otherwise a
// partition reports its own offset and the whole disk reports the queue's.
int alignment_of(struct block_device *bdev)
{
    const struct queue_limits *lim = limits_of(bdev);
    if (lim->misaligned)
        return -1;
    if (bdev != bdev->bd_contains)
        return (int)bdev->bd_part->alignment_offset;
    return (int)lim->alignment_offset;
}

// Under the whole disk's bd_mutex: 0 when partno still names part, else
// the error for a request checked against a partition another caller
// removed meanwhile (-EBUSY when a new one already took the number).
int partition_still_there(struct gendisk *disk, int partno, struct hd_struct *part)
{
    // Comparing pointers is meaningful only while the caller holds a reference to part: its memory
    // then cannot be reused for a new partition at the same address.
    struct disk_part_tbl *ptbl = disk->part_tbl;
    struct hd_struct *now = partno < ptbl->len ? ptbl->part[partno] : nullptr;
    if (now == part)
        return 0;
    return now ? -EBUSY : -ENXIO;
}

// These answers mean the driver leaves the request to the generic code. Success or another error,
// such as -EIO, is final.
bool driver_declined(int ret)
{
    return ret == -ENOTTY || ret == -EINVAL || ret == -ENOIOCTLCMD;
}

} // namespace

extern "C" {

static int blkpg_ioctl(struct block_device *bdev, user_ptr<struct blkpg_ioctl_arg> arg)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    struct blkpg_ioctl_arg a;
    if (copy_from_user(&a, arg, sizeof(a)))
        return -EFAULT;
    struct blkpg_partition p;
    // The first copy only supplies the address of the partition description, so that needs a
    // checked copy of its own.
    if (copy_from_user(&p, user_ptr<struct blkpg_partition>(a.data), sizeof(p)))
        return -EFAULT;
    struct gendisk *disk = bdev->bd_disk;
    if (bdev != bdev->bd_contains)
        return -EINVAL;
    int partno = p.pno;
    if (partno <= 0)
        return -EINVAL;
    // Byte extents the sector arithmetic below could not hold are refused.
    if (p.start < 0 || p.length < 0 || p.start > (s64)(~0ULL >> 1) - p.length)
        return -EINVAL;
    // Shifting drops any partial sector: a start of 1536 bytes becomes sector 3, and a length of
    // 1000 bytes becomes 1 sector.
    sector_t start = (sector_t)p.start >> 9;
    sector_t length = (sector_t)p.length >> 9;

    switch (a.op) {
    case BLKPG_ADD_PARTITION: {
        // Held across both the overlap check and the add, so two callers cannot both find the same
        // space free and then both claim it.
        mutex_guard g(&bdev->bd_mutex);
        if (overlaps_other_partition(disk, 0, start, length))
            return -EBUSY;
        struct hd_struct *part = add_partition(disk, partno, start, length, ADDPART_FLAG_NONE,
                                               nullptr);
        return IS_ERR(part) ? (int)PTR_ERR(part) : 0;
    }
    case BLKPG_DEL_PARTITION: {
        // This reference pins part until the put_device at the end. Every exit after this point
        // must drop it, including the one where bdget fails.
        struct hd_struct *part = disk_get_part(disk, partno);
        if (!part)
            return -ENXIO;
        struct block_device *bdevp = bdget(part_devt(part));
        if (!bdevp) {
            put_device(part_to_dev(part));
            return -ENOMEM;
        }
        int ret = 0;
        {
            // The partition's mutex is taken before the whole disk's, here and in the resize case;
            // reversing either could deadlock. The inner block releases both before bdput gives up
            // the reference to bdevp.
            mutex_guard g(&bdevp->bd_mutex);
            if (bdevp->bd_openers) {
                ret = -EBUSY;
            } else {
                // Dirty data is written out before cached pages are dropped, and both happen
                // before the whole disk's mutex is taken, so other partition changes need not wait
                // for that I/O.
                fsync_bdev(bdevp);
                invalidate_bdev(bdevp);
                mutex_guard gw(&bdev->bd_mutex);
                // A second caller may have deleted the partition and added
                // another under its number while this one waited: that one
                // was never checked for openers and stays.
                ret = partition_still_there(disk, partno, part);
                if (!ret)
                    delete_partition(disk, partno);
            }
        }
        bdput(bdevp);
        put_device(part_to_dev(part));
        return ret;
    }
    case BLKPG_RESIZE_PARTITION: {
        struct hd_struct *part = disk_get_part(disk, partno);
        if (!part)
            return -ENXIO;
        struct block_device *bdevp = bdget(part_devt(part));
        if (!bdevp) {
            put_device(part_to_dev(part));
            return -ENOMEM;
        }
        int ret = 0;
        {
            mutex_guard g(&bdevp->bd_mutex);
            mutex_guard gw(&bdev->bd_mutex);
            // A resize may move only the end, so a different start is -EINVAL. The overlap check
            // skips partno itself, since the new extent would otherwise clash with the old one.
            // Unlike deletion, openers do not prevent it.
            ret = partition_still_there(disk, partno, part);
            if (!ret && start != part->start_sect)
                ret = -EINVAL;
            else if (!ret && overlaps_other_partition(disk, partno, start, length))
                ret = -EBUSY;
            if (!ret) {
                part_nr_sects_write(part, length);
                // Whole sectors, as the partition now holds: a byte length
                // with a tail would promise a sector it does not have.
                i_size_write(bdevp->bd_inode, (loff_t)length << 9);
            }
        }
        bdput(bdevp);
        put_device(part_to_dev(part));
        return ret;
    }
    default:
        return -EINVAL;
    }
}


// A driver without an ioctl handler gives -ENOTTY, which driver_declined accepts, so the generic
// handling in blkdev_ioctl still runs for it.
int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd,
                          unsigned long arg)
{
    struct gendisk *disk = bdev->bd_disk;
    if (disk->fops->ioctl)
        return disk->fops->ioctl(bdev, mode, cmd, arg);
    return -ENOTTY;
}

int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    struct gendisk *disk = bdev->bd_disk;
    struct request_queue *q = disk->queue;
    const struct queue_limits *lim = &q->limits;
    struct backing_dev_info *bdi;
    int ret;

    switch (cmd) {
    case BLKFLSBUF:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        // The driver goes first: if it handles the flush, the generic write-out and invalidation
        // below are skipped.
        ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
        if (!driver_declined(ret))
            return ret;
        fsync_bdev(bdev);
        invalidate_bdev(bdev);
        return 0;

    case BLKROSET: {
        ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
        if (!driver_declined(ret))
            return ret;
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        int n;
        if (get_user(n, user_ptr<int>(arg)))
            return -EFAULT;
        set_device_ro(bdev, n);
        return 0;
    }

    case BLKDISCARD:
    case BLKSECDISCARD:
        if (!(mode & FMODE_WRITE))
            return -EBADF;
        // The range is in bytes and is checked by get_range; the two commands differ only in the
        // secure flag.
        return blk_ioctl_discard(bdev, arg, cmd == BLKSECDISCARD);

    case BLKZEROOUT:
        if (!(mode & FMODE_WRITE))
            return -EBADF;
        return blk_ioctl_zeroout(bdev, arg);

    case HDIO_GETGEO: {
        if (!arg)
            return -EINVAL;
        if (!disk->fops->getgeo)
            return -ENOTTY;
        // Zeroed first, so that fields the driver leaves unset do not carry stack contents to user
        // memory.
        struct hd_geometry geo = {};
        geo.start = (u32)bdev->bd_part->start_sect;
        ret = disk->fops->getgeo(bdev, &geo);
        if (ret)
            return ret;
        if (copy_to_user(user_ptr<struct hd_geometry>(arg), &geo, sizeof(geo)))
            return -EFAULT;
        return 0;
    }

    case BLKRAGET:
    case BLKFRAGET:
        if (!arg)
            return -EINVAL;
        bdi = blk_get_backing_dev_info(bdev);
        if (!bdi)
            return -ENOTTY;
        // Read-ahead is kept in pages but reported in 512-byte sectors: 32 pages of 4096 bytes are
        // 131072 bytes, or 256 sectors.
        return put_val<u32>(arg, (u32)(bdi->ra_pages * PAGE_SIZE) / 512);
    case BLKROGET:
        return put_val<int>(arg, bdev_read_only(bdev) != 0);
    case BLKBSZGET:
        return put_val<int>(arg, (int)bdev->bd_block_size);
    case BLKSSZGET:
        // A queue with no logical block size set reports 512 rather than 0.
        return put_val<int>(arg, lim->logical_block_size ? (int)lim->logical_block_size : 512);
    case BLKPBSZGET:
        return put_val<u32>(arg, lim->physical_block_size);
    case BLKIOMIN:
        return put_val<u32>(arg, lim->io_min);
    case BLKIOOPT:
        return put_val<u32>(arg, lim->io_opt);
    case BLKALIGNOFF:
        return put_val<int>(arg, alignment_of(bdev));
    case BLKDISCARDZEROES:
        return put_val<u32>(arg, blk_queue_discard(q) && lim->discard_zeroes_data ? 1 : 0);
    case BLKSECTGET:
        return put_val<u16>(arg, (u16)lim->max_sectors);
    case BLKROTATIONAL:
        return put_val<u16>(arg, (u16)!blk_queue_nonrot(q));
    case BLKRASET:
    case BLKFRASET:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        bdi = blk_get_backing_dev_info(bdev);
        if (!bdi)
            return -ENOTTY;
        // The value comes in arg itself, not through a pointer. Division rounds down to whole
        // pages: with 4096-byte pages, 256 sectors give 32 pages, while 7 sectors give 0.
        bdi->ra_pages = (unsigned long)((u32)arg * 512u) / PAGE_SIZE;
        return 0;
    case BLKBSZSET: {
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (!arg)
            return -EINVAL;
        int n;
        if (get_user(n, user_ptr<int>(arg)))
            return -EFAULT;
        // A caller without an exclusive open claims the device just for this change, and any
        // failure to get it is reported as -EBUSY. The address of the local bdev serves as holder,
        // so concurrent calls count as different holders. The blkdev_put below must use the same
        // mode and condition.
        if (!(mode & FMODE_EXCL)) {
            bdgrab(bdev);
            if (blkdev_get(bdev, mode | FMODE_EXCL, &bdev) < 0)
                return -EBUSY;
        }
        ret = set_blocksize(bdev, n);
        if (!(mode & FMODE_EXCL))
            blkdev_put(bdev, mode | FMODE_EXCL);
        return ret;
    }
    case BLKPG:
        return blkpg_ioctl(bdev, user_ptr<struct blkpg_ioctl_arg>(arg));
    case BLKRRPART:
        return blkdev_reread_part(bdev);
    case BLKGETSIZE: {
        u64 size = (u64)bdev_size_bytes(bdev);
        // The answer is a 32-bit sector count, so a device of 2 TiB (2^32 sectors) or more gets
        // -EFBIG instead of a truncated size. BLKGETSIZE64 reports bytes and has no such limit.
        if ((size >> 9) > ~0U)
            return -EFBIG;
        return put_val<u32>(arg, (u32)(size >> 9));
    }
    case BLKGETSIZE64:
        return put_val<u64>(arg, (u64)bdev_size_bytes(bdev));
    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACESETUP:
    case BLKTRACETEARDOWN:
        return blk_trace_ioctl(bdev, cmd, user_ptr<void>(arg));
    // Requests not listed above get the driver's answer unchanged, with no generic fallback.
    default:
        return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
    }
}

} // extern "C"
