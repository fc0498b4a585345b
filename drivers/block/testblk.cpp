// The RAM-backed test disk (test infrastructure; see <tovra/testblk.h>).
// The medium is an array of pages; every I/O copies between the caller's
// pages and the medium with atomic mappings, so the copies never sleep and
// run in any of the three queue forms' contexts.
#define MODULE_PARAM_PREFIX "testblk."
#include <tovra/testblk.h>
#include <x86/e820.h>
#include <x86/io.h>
#include <tovra/bio.h>
#include <tovra/blk_integrity.h>
#include <tovra/blk-mq.h>
#include <tovra/blkdev.h>
#include <tovra/errno.h>
#include <tovra/fs_blockdev.h>
#include <tovra/genhd.h>
#include <tovra/gfp.h>
#include <tovra/highmem.h>
#include <tovra/idr.h>
#include <tovra/init.h>
#include <tovra/kernel.h>
#include <tovra/kstrtox.h>
#include <tovra/mm.h>
#include <tovra/moduleparam.h>
#include <tovra/mutex.h>
#include <tovra/printk.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/sysfs.h>
#include <tovra/time.h>
#include <tovra/vmalloc.h>
#include <uapi/tovra/blkdev_ioctl.h>
#include <tovra/scsi_ioctl.h>
#include <tovra/bsg.h>
#include <tovra/bounce.h>
#include "testblk_scsi.h"

namespace {

// Module parameters, read-only in sysfs. They serve as defaults that testblk_default_config copies
// into a config, so a disk already made does not follow them.
unsigned int nr_disks;
unsigned int size_mb = 8;
// When nonzero this sets the size in 512-byte sectors and size_mb is ignored.
unsigned int sectors;
unsigned int lbs = 512;
unsigned int pbs;
unsigned int max_sectors;
unsigned int max_segments;
unsigned int mode;
unsigned int nr_hw_queues = 1;
unsigned int queue_depth = 64;
bool wc;
bool fua;
bool discard = true;
bool highmem = true;
unsigned long medium_phys;
bool deferred;
unsigned int latency_ms;
unsigned int bounce;

// Hands out the disk numbers, which fix both the name testblkN and the range of minors.
DEFINE_IDA(testblk_ida);
// Guards testblk_devices.
DEFINE_MUTEX(testblk_devices_mutex);
LIST_HEAD(testblk_devices);

// 8 with 4 KiB pages. Sector numbers count 512-byte units throughout, whatever the logical block
// size.
constexpr unsigned SECTORS_PER_PAGE = PAGE_SIZE / 512;

// ---- The medium --------------------------------------------------------------

// The first armed range that [sector, sector + nr) meets in direction rw.
bool io_fails(struct testblk_dev *dev, unsigned int rw, sector_t sector, sector_t nr)
{
    // Ranges can be added or cleared through sysfs while I/O runs, so the table is read under the
    // lock.
    spin_guard g(&dev->lock);
    for (const auto &f : dev->fail) {
        // A count of zero marks a free slot. Both ranges are half open: with a failing range of 8
        // sectors from 100, I/O on [104, 112) meets it because 104 < 108 and 100 < 112, while I/O
        // on [108, 116) does not.
        if (f.count && (f.rw & rw) && sector < f.start + f.count && f.start < sector + nr)
            return true;
    }
    return false;
}

// Copies len bytes between buf and the medium at byte pos; the range lies
// inside the medium.
void medium_copy(struct testblk_dev *dev, bool write, u64 pos, void *buf, size_t len)
{
    auto *p = (u8 *)buf;
    while (len) {
        unsigned long idx = (unsigned long)(pos >> PAGE_SHIFT);
        unsigned off = (unsigned)(pos & (PAGE_SIZE - 1));
        // Each round stops at a page boundary, because neighbouring pages of the medium need not
        // be adjacent in memory. With 4 KiB pages, 200 bytes at position 4000 become 96 bytes at
        // the end of page 0 and 104 at the start of page 1.
        size_t n = min_t(size_t, len, PAGE_SIZE - off);
        // A medium in reserved memory has one lasting mapping and its pages array stays empty, so
        // dev->pages may be read only when medium_map is null.
        u8 *m = dev->medium_map ? (u8 *)dev->medium_map + ((u64)idx << PAGE_SHIFT)
                                : (u8 *)kmap_atomic(dev->pages[idx]);
        if (write)
            memcpy(m + off, p, n);
        else
            memcpy(p, m + off, n);
        if (!dev->medium_map)
            kunmap_atomic(m);
        p += n;
        pos += n;
        len -= n;
    }
}

// Walks the medium page by page as medium_copy does. It backs discards, and make_queue promises
// that discarded blocks read as zeroes.
void medium_zero(struct testblk_dev *dev, u64 pos, u64 len)
{
    while (len) {
        unsigned long idx = (unsigned long)(pos >> PAGE_SHIFT);
        unsigned off = (unsigned)(pos & (PAGE_SIZE - 1));
        size_t n = (size_t)min_t(u64, len, PAGE_SIZE - off);
        u8 *m = dev->medium_map ? (u8 *)dev->medium_map + ((u64)idx << PAGE_SHIFT)
                                : (u8 *)kmap_atomic(dev->pages[idx]);
        memset(m + off, 0, n);
        if (!dev->medium_map)
            kunmap_atomic(m);
        pos += n;
        len -= n;
    }
}

void segment_copy(struct testblk_dev *dev, bool write, u64 pos, struct page *page, unsigned off,
                  unsigned len)
{
    // The caller's page stays mapped while medium_copy maps pages of the medium, so the atomic
    // mappings nest. They must be undone in reverse order, which holds because medium_copy drops
    // its own before it returns.
    u8 *b = (u8 *)kmap_atomic(page);
    medium_copy(dev, write, pos, b + off, len);
    kunmap_atomic(b);
}

// A page beyond the bounce limit: a real device of that kind could not
// transfer it, so neither does this one.
bool refuse_page(struct testblk_dev *dev, struct page *page)
{
    // The limit is the highest frame number still allowed, so a page exactly at it passes.
    if (page_to_pfn(page) <= queue_bounce_pfn(dev->queue))
        return false;
    // A count above zero tells a test that a page which should have been bounced got through to
    // the disk.
    atomic_long_inc(&dev->count.unreachable);
    return true;
}

// Looks at the segments before anything is copied, so a bio with one bad page is refused whole. It
// stops at the first such page, so unreachable rises by at most one per bio.
bool bio_reachable(struct testblk_dev *dev, struct bio *bio)
{
    struct bio_vec bvec;
    struct bvec_iter iter;
    bio_for_each_segment(bvec, bio, iter) {
        if (refuse_page(dev, bvec.bv_page))
            return false;
    }
    return true;
}

// Whether [sector, sector + nr) lies in the medium on logical-block bounds.
bool io_in_range(struct testblk_dev *dev, sector_t sector, u64 bytes)
{
    unsigned lb_sectors = dev->cfg.lbs / 512;
    // The masks rely on lbs being a power of two, which check_config ensures. With 4096-byte
    // blocks lb_sectors is 8, so an I/O at sector 12 is refused (12 & 7 is 4).
    if ((sector & (lb_sectors - 1)) || (bytes & (dev->cfg.lbs - 1)))
        return false;
    // Subtracting from the size, after checking that sector is no larger, avoids a sum that could
    // wrap. On a disk of 16384 sectors, 8 sectors from 16380 fail because only 4 are left.
    return sector <= dev->cfg.sectors && (bytes >> 9) <= dev->cfg.sectors - sector;
}

// The command part shared by bios and requests: flush, discard, checks and
// counters. Returns 1 when the data transfer should follow, else the result.
int io_begin(struct testblk_dev *dev, u64 flags, bool write, sector_t sector, u64 bytes)
{
    // Data reaches the medium at once, so a flush has nothing to write out and is only counted. It
    // is counted before the checks, even if the data part then fails.
    if (flags & REQ_FLUSH)
        atomic_long_inc(&dev->count.flushes);
    if (flags & REQ_DISCARD) {
        // A discard changes the medium, so it counts as a write for the failing ranges.
        if (!io_in_range(dev, sector, bytes) || io_fails(dev, TESTBLK_FAIL_WRITE, sector, bytes >> 9))
            return -EIO;
        medium_zero(dev, (u64)sector << 9, bytes);
        atomic_long_inc(&dev->count.discards);
        return 0;
    }
    // A flush without data ends here, before the range check.
    if (!bytes)
        return 0;
    if (!io_in_range(dev, sector, bytes))
        return -EIO;
    if (io_fails(dev, write ? TESTBLK_FAIL_WRITE : TESTBLK_FAIL_READ, sector, bytes >> 9))
        return -EIO;
    // The counters move only once the checks have passed, so refused transfers do not show up in
    // them.
    if (write) {
        atomic_long_inc(&dev->count.writes);
        atomic_long_add((long)(bytes >> 9), &dev->count.write_sectors);
        if (flags & REQ_FUA)
            atomic_long_inc(&dev->count.fua_writes);
    } else {
        atomic_long_inc(&dev->count.reads);
        atomic_long_add((long)(bytes >> 9), &dev->count.read_sectors);
    }
    return 1;
}

// The protection bytes of a bio's payload to or from the store, for data
// from sector on; bios without a payload or a disk without a store: nothing.
void protection_copy(struct testblk_dev *dev, bool write, struct bio *bio, sector_t sector)
{
    struct bio_integrity_payload *bip = bio->bi_integrity;
    if (!bip || !dev->prot)
        return;
    // The store holds one tuple for each interval of data. With 512-byte intervals and 8-byte
    // tuples, a disk of 16384 sectors has 131072 bytes.
    const u64 size = ((u64)dev->cfg.sectors << 9) / dev->prot_interval * dev->prot_tuple;
    // Dividing first picks the interval that the sector falls in: with 4096-byte intervals and
    // 8-byte tuples, sector 16 gives 8192 / 4096 * 8 = 16.
    u64 pos = ((u64)sector << 9) / dev->prot_interval * dev->prot_tuple;
    struct bio_vec iv;
    struct bvec_iter iter;
    bip_for_each_vec(iv, bip, iter) {
        if (pos >= size)
            break;
        // A payload that runs past the end of the store is cut short and never reaches beyond it.
        size_t n = (size_t)min_t(u64, iv.bv_len, size - pos);
        u8 *b = (u8 *)kmap_atomic(iv.bv_page);
        if (write)
            memcpy(dev->prot + pos, b + iv.bv_offset, n);
        else
            memcpy(b + iv.bv_offset, dev->prot + pos, n);
        kunmap_atomic(b);
        pos += n;
    }
}

int do_bio(struct testblk_dev *dev, struct bio *bio)
{
    bool write = bio_data_dir(bio) == WRITE;
    sector_t sector = bio->bi_iter.bi_sector;
    // This comes before io_begin, so a refused bio changes no read, write or flush counter.
    if (bio_has_data(bio) && !bio_reachable(dev, bio))
        return -EIO;
    int r = io_begin(dev, bio->bi_rw, write, sector, bio->bi_iter.bi_size);
    // Zero means that the I/O is already complete, as for a discard or an empty flush; a negative
    // value is the error to report.
    if (r <= 0)
        return r;
    struct bio_vec bvec;
    struct bvec_iter iter;
    u64 pos = (u64)sector << 9;
    protection_copy(dev, write, bio, sector);
    bio_for_each_segment(bvec, bio, iter) {
        segment_copy(dev, write, pos, bvec.bv_page, bvec.bv_offset, bvec.bv_len);
        pos += bvec.bv_len;
    }
    return 0;
}

// The medium as the SCSI commands see it; failing ranges fail them too.
int scsi_copy(struct testblk_scsi_disk *sd, bool write, u64 pos, struct page *page,
              unsigned int offset, unsigned int len)
{
    auto *dev = (struct testblk_dev *)sd->private_data;
    sector_t first = (sector_t)(pos >> 9);
    // Rounds the end up so that a partly touched sector counts. 100 bytes at position 1000 give
    // first = 1 and nr = (1611 >> 9) - 1 = 2, since the bytes lie in sectors 1 and 2.
    sector_t nr = (sector_t)(((pos + len + 511) >> 9) - first);
    if (io_fails(dev, write ? TESTBLK_FAIL_WRITE : TESTBLK_FAIL_READ, first, nr))
        return -EIO;
    if (refuse_page(dev, page))
        return -EIO;
    if (write) {
        // Counted once per call, and a call covers part of a single page, so one command may add
        // several to the count.
        atomic_long_inc(&dev->count.writes);
        atomic_long_add((long)(len >> 9), &dev->count.write_sectors);
    } else {
        atomic_long_inc(&dev->count.reads);
        atomic_long_add((long)(len >> 9), &dev->count.read_sectors);
    }
    segment_copy(dev, write, pos, page, offset, len);
    return 0;
}

int do_pc_request(struct testblk_dev *dev, struct request *rq)
{
    auto *sd = (struct testblk_scsi_disk *)dev->scsi;
    // Refreshed for each command, because the disk's read-only state can change after creation.
    sd->read_only = get_disk_ro(dev->disk) != 0;
    return testblk_scsi_rq(sd, rq);
}

int do_request(struct testblk_dev *dev, struct request *rq)
{
    // SCSI commands go to the command emulation and get back to the medium through scsi_copy. Of
    // the other request types only ordinary file system I/O is accepted.
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC)
        return do_pc_request(dev, rq);
    if (rq->cmd_type != REQ_TYPE_FS)
        return -EIO;
    bool write = rq_data_dir(rq) == WRITE;
    sector_t sector = blk_rq_pos(rq);
    // A discard moves no page data; io_begin clears the range itself.
    if (!(rq->cmd_flags & REQ_DISCARD)) {
        // Every bio is checked before the first copy, so a request with an unreachable page leaves
        // the medium untouched.
        for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
            if (!bio_reachable(dev, bio))
                return -EIO;
        }
    }
    int r = io_begin(dev, rq->cmd_flags, write, sector, blk_rq_bytes(rq));
    if (r <= 0)
        return r;
    u64 pos = (u64)sector << 9;
    for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
        struct bio_vec bvec;
        struct bvec_iter iter;
        // Protection is stored by position, so each bio in a merged request starts from the sector
        // its own data begins at and not from the start of the request.
        protection_copy(dev, write, bio, (sector_t)(pos >> 9));
        bio_for_each_segment(bvec, bio, iter) {
            segment_copy(dev, write, pos, bvec.bv_page, bvec.bv_offset, bvec.bv_len);
            pos += bvec.bv_len;
        }
    }
    return 0;
}

// A nonzero latency defers I/O even when deferred is off, so writing latency_ms in sysfs also
// switches a disk to deferred completion.
bool defer(struct testblk_dev *dev)
{
    return dev->cfg.deferred || dev->cfg.latency_ms;
}

// Call this after the I/O is on its pending list. If the work is already queued, this changes
// nothing and the new I/O completes together with the earlier one; if the work has already taken
// the lists, a further run is queued. An I/O can therefore wait less than the full latency, but is
// not left behind.
void schedule_completion(struct testblk_dev *dev)
{
    queue_delayed_work(system_wq, &dev->complete_work, msecs_to_jiffies(READ_ONCE(dev->cfg.latency_ms)));
}

// ---- The three queue forms ---------------------------------------------------

void testblk_make_request(struct request_queue *q, struct bio *bio)
{
    auto *dev = (struct testblk_dev *)q->queuedata;
    // A bio-based driver bounces for itself.
    if (int err = blk_queue_bounce(q, &bio)) {
        // Bouncing may put another bio in place of the caller's, so from here on only the updated
        // pointer is used.
        bio_endio(bio, err);
        return;
    }
    if (defer(dev)) {
        {
            spin_guard g(&dev->lock);
            // The pending bios are chained through bi_next, so a leftover link must be cleared
            // before the bio becomes the new tail.
            bio->bi_next = nullptr;
            if (dev->pending_bio_tail)
                dev->pending_bio_tail->bi_next = bio;
            else
                dev->pending_bio_head = bio;
            dev->pending_bio_tail = bio;
        }
        schedule_completion(dev);
        return;
    }
    bio_endio(bio, do_bio(dev, bio));
}

// Called with the queue lock held.
void testblk_request_fn(struct request_queue *q)
{
    auto *dev = (struct testblk_dev *)q->queuedata;
    while (struct request *rq = blk_fetch_request(q)) {
        if (defer(dev)) {
            {
                // Here dev->lock nests inside the queue lock. testblk_complete_work must therefore
                // not hold dev->lock when it ends requests, as that takes the queue lock.
                spin_guard g(&dev->lock);
                list_add_tail(&rq->queuelist, &dev->pending_rq);
            }
            schedule_completion(dev);
            continue;
        }
        // The form with underscores expects the queue lock to be held already, as it is in this
        // function; the work item uses the locking form.
        __blk_end_request_all(rq, do_request(dev, rq));
    }
}

void mq_end(struct request *rq, int err)
{
    // The whole request at once: nothing is left afterwards.
    (void)blk_mq_end_io_partial(rq, err, blk_rq_bytes(rq));
}

int testblk_queue_rq(struct blk_mq_hw_ctx *hctx, struct request *rq)
{
    auto *dev = (struct testblk_dev *)rq->q->queuedata;
    if (defer(dev)) {
        {
            spin_guard g(&dev->lock);
            list_add_tail(&rq->queuelist, &dev->pending_rq);
        }
        schedule_completion(dev);
        return BLK_MQ_RQ_QUEUE_OK;
    }
    mq_end(rq, do_request(dev, rq));
    // The result travels with the ended request, so even a failed I/O returns OK here. The return
    // value only says that the request was taken.
    return BLK_MQ_RQ_QUEUE_OK;
}

struct blk_mq_ops testblk_mq_ops = {
    .queue_rq = testblk_queue_rq,
    .map_queue = blk_mq_map_queue,
    .alloc_hctx = blk_mq_alloc_single_hw_queue,
    .free_hctx = blk_mq_free_single_hw_queue,
};

// Takes everything pending in one go under the lock and does the I/O afterwards without it. The
// copying is also put off until now, so a deferred write reaches the medium only when it
// completes.
void testblk_complete_work(struct work_struct *work)
{
    auto *dev = container_of(to_delayed_work(work), struct testblk_dev, complete_work);
    struct bio *bios;
    LIST_HEAD(rqs);
    {
        spin_guard g(&dev->lock);
        bios = dev->pending_bio_head;
        dev->pending_bio_head = dev->pending_bio_tail = nullptr;
        list_splice_init(&dev->pending_rq, &rqs);
    }
    while (bios) {
        struct bio *bio = bios;
        // The next pointer is read before the bio is ended, because the bio may be freed or reused
        // as soon as bio_endio is called.
        bios = bio->bi_next;
        bio->bi_next = nullptr;
        bio_endio(bio, do_bio(dev, bio));
    }
    while (!list_empty(&rqs)) {
        struct request *rq = list_first_entry(&rqs, struct request, queuelist);
        list_del_init(&rq->queuelist);
        int err = do_request(dev, rq);
        // Only the two request-based forms fill pending_rq, and each needs its own way to end a
        // request. No lock is held here, so the non-mq branch uses the call that takes the queue
        // lock itself.
        if (dev->cfg.mode == TESTBLK_MODE_MQ)
            mq_end(rq, err);
        else
            blk_end_request_all(rq, err);
    }
}

// ---- Disk operations -----------------------------------------------------------

int testblk_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
    auto *dev = (struct testblk_dev *)bdev->bd_disk->private_data;
    geo->heads = 4;
    geo->sectors = 16;
    // The geometry is made up from 64 sectors per cylinder: an 8 MiB disk of 16384 sectors reports
    // 256 cylinders. The field has 16 bits, so larger disks are capped at 65535.
    u64 cyl = dev->cfg.sectors / (4 * 16);
    geo->cylinders = (u16)min_t(u64, cyl, 0xffff);
    return 0;
}

// SCSI pass-through for the request-based and multi-queue forms; a
// bio-based disk has no requests to carry the commands.
int testblk_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    auto *dev = (struct testblk_dev *)bdev->bd_disk->private_data;
    if (dev->cfg.mode == TESTBLK_MODE_BIO)
        return -ENOTTY;
    return scsi_cmd_blk_ioctl(bdev, mode, cmd, arg);
}

unsigned int testblk_check_events(struct gendisk *disk, unsigned int clearing)
{
    auto *dev = (struct testblk_dev *)disk->private_data;
    // Reading and clearing in a single step means that an event set through sysfs is reported
    // once, and one that arrives in the meantime is not lost.
    return (unsigned)atomic_xchg(&dev->events, 0);
}

const struct block_device_operations testblk_fops = {
    .ioctl = testblk_ioctl,
    .check_events = testblk_check_events,
    .getgeo = testblk_getgeo,
};

// ---- sysfs -----------------------------------------------------------------------

struct testblk_dev *to_testblk(struct device *d)
{
    return (struct testblk_dev *)dev_to_disk(d)->private_data;
}

// The argument names the show function, the attribute and the member of dev->count at once, so
// these must match. A new counter also needs an entry in testblk_attrs, or its file does not
// appear.
#define TESTBLK_COUNTER(name)                                                             \
    ssize_t name##_show(struct device *d, struct device_attribute *attr, char *buf)      \
    {                                                                                     \
        return sprintf(buf, "%lu\n", (unsigned long)atomic_long_read(&to_testblk(d)->count.name)); \
    }                                                                                     \
    DEVICE_ATTR(name, 0444, name##_show, nullptr);

TESTBLK_COUNTER(writes)
TESTBLK_COUNTER(write_sectors)
TESTBLK_COUNTER(reads)
TESTBLK_COUNTER(read_sectors)
TESTBLK_COUNTER(flushes)
TESTBLK_COUNTER(fua_writes)
TESTBLK_COUNTER(discards)
TESTBLK_COUNTER(unreachable)

ssize_t latency_ms_show(struct device *d, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%u\n", READ_ONCE(to_testblk(d)->cfg.latency_ms));
}

ssize_t latency_ms_store(struct device *d, struct device_attribute *attr, const char *buf,
                         size_t count)
{
    unsigned int v;
    // Base 0 accepts decimal as well as 0x-prefixed input.
    if (kstrtouint(buf, 0, &v))
        return -EINVAL;
    // Pairs with the READ_ONCE in schedule_completion. The new delay applies to work queued from
    // now on.
    WRITE_ONCE(to_testblk(d)->cfg.latency_ms, v);
    return (ssize_t)count;
}
DEVICE_ATTR(latency_ms, 0644, latency_ms_show, latency_ms_store);

// Anything that is neither both directions nor read prints as "write"; this relies on
// testblk_fail_add storing no range with an empty direction.
const char *fail_name(unsigned rw)
{
    return rw == (TESTBLK_FAIL_READ | TESTBLK_FAIL_WRITE) ? "rw"
           : rw == TESTBLK_FAIL_READ                    ? "read"
                                                        : "write";
}

ssize_t fail_show(struct device *d, struct device_attribute *attr, char *buf)
{
    struct testblk_dev *dev = to_testblk(d);
    ssize_t n = 0;
    spin_guard g(&dev->lock);
    for (const auto &f : dev->fail) {
        // Prints one line per armed range in the form that fail_store accepts, such as "read 100
        // 8".
        if (f.count)
            n += scnprintf(buf + n, PAGE_SIZE - (size_t)n, "%s %llu %llu\n", fail_name(f.rw),
                           (unsigned long long)f.start, (unsigned long long)f.count);
    }
    return n;
}

ssize_t fail_store(struct device *d, struct device_attribute *attr, const char *buf, size_t count)
{
    struct testblk_dev *dev = to_testblk(d);
    char what[8];
    unsigned long long start, nr;
    if (sysfs_streq(buf, "clear")) {
        testblk_fail_clear(dev);
        return (ssize_t)count;
    }
    // The width 7 leaves room for the terminating null in what, so a longer word cannot overrun
    // it.
    if (sscanf(buf, "%7s %llu %llu", what, &start, &nr) != 3)
        return -EINVAL;
    // An unknown word becomes 0, which testblk_fail_add turns down with -EINVAL.
    unsigned rw = !strcmp(what, "read")  ? TESTBLK_FAIL_READ
                  : !strcmp(what, "write") ? TESTBLK_FAIL_WRITE
                  : !strcmp(what, "rw")    ? TESTBLK_FAIL_READ | TESTBLK_FAIL_WRITE
                                           : 0;
    int err = testblk_fail_add(dev, rw, (sector_t)start, (sector_t)nr);
    return err ? err : (ssize_t)count;
}
DEVICE_ATTR(fail, 0644, fail_show, fail_store);

ssize_t event_store(struct device *d, struct device_attribute *attr, const char *buf,
                    size_t count)
{
    struct testblk_dev *dev = to_testblk(d);
    unsigned int ev;
    if (sysfs_streq(buf, "media_change"))
        ev = DISK_EVENT_MEDIA_CHANGE;
    else if (sysfs_streq(buf, "eject_request"))
        ev = DISK_EVENT_EJECT_REQUEST;
    else
        return -EINVAL;
    // Events are added to those still pending, so a media change and an eject request written one
    // after the other are both reported.
    atomic_or((int)ev, &dev->events);
    return (ssize_t)count;
}
DEVICE_ATTR(event, 0200, nullptr, event_store);

struct attribute *testblk_attrs[] = {
    &dev_attr_writes.attr,
    &dev_attr_write_sectors.attr,
    &dev_attr_reads.attr,
    &dev_attr_read_sectors.attr,
    &dev_attr_flushes.attr,
    &dev_attr_fua_writes.attr,
    &dev_attr_discards.attr,
    &dev_attr_unreachable.attr,
    &dev_attr_latency_ms.attr,
    &dev_attr_fail.attr,
    &dev_attr_event.attr,
    nullptr,
};

// The name puts the files in a testblk directory below the disk's own sysfs directory.
const struct attribute_group testblk_attr_group = {
    .name = "testblk",
    .attrs = testblk_attrs,
};

// ---- Creation ---------------------------------------------------------------------

void free_medium(struct testblk_dev *dev)
{
    // Nothing to do when the page array was never allocated or has already been freed.
    if (!dev->pages)
        return;
    if (dev->medium_map) {
        iounmap((void __iomem *)dev->medium_map);
        dev->medium_map = nullptr;
    }
    // Pages are freed only if they came from the allocator; a reserved medium has none. Empty
    // slots are skipped because alloc_medium calls this after a partial allocation.
    for (unsigned long i = 0; i < dev->nr_pages && !dev->cfg.medium_pfn; i++) {
        if (dev->pages[i])
            __free_page(dev->pages[i]);
    }
    vfree(dev->pages);
    dev->pages = nullptr;
}

// On failure nothing stays allocated and dev->pages is null again, so the caller has no medium to
// free.
int alloc_medium(struct testblk_dev *dev)
{
    // Rounds up to whole pages: with 8 sectors per page, 9 sectors need 2 pages.
    dev->nr_pages = (unsigned long)((dev->cfg.sectors + SECTORS_PER_PAGE - 1) / SECTORS_PER_PAGE);
    dev->pages = (struct page **)vzalloc(dev->nr_pages * sizeof(struct page *));
    if (!dev->pages)
        return -ENOMEM;
    // Frame number 0 means that no fixed place was asked for, and the pages then come from the
    // allocator.
    if (unsigned long pfn = dev->cfg.medium_pfn) {
        // Reserved memory only: frames the allocator owns would be handed
        // out twice.
        u64 start = (u64)pfn << PAGE_SHIFT, end = start + ((u64)dev->nr_pages << PAGE_SHIFT);
        // The end is exclusive: a start of 0x10000000 with 2048 pages of 4 KiB ends at 0x10800000,
        // and the message prints the last byte, one less.
        if (!e820_all_mapped(start, end, E820_RESERVED)) {
            pr_err("testblk: medium at %#llx-%#llx is not reserved memory\n", start, end - 1);
            vfree(dev->pages);
            dev->pages = nullptr;
            return -EINVAL;
        }
        // Outside the direct map: one mapping of its own.
        dev->medium_map = (void *)ioremap_cache((resource_size_t)start, (unsigned long)(end - start));
        if (!dev->medium_map) {
            vfree(dev->pages);
            dev->pages = nullptr;
            return -ENOMEM;
        }
        return 0;
    }
    // A disk too large for the RAM fails to be made, rather than calling
    // the out-of-memory killer (with nobody to kill at start-up).
    gfp_t gfp = (dev->cfg.highmem ? GFP_HIGHUSER : GFP_KERNEL) | __GFP_ZERO | __GFP_NORETRY;
    for (unsigned long i = 0; i < dev->nr_pages; i++) {
        dev->pages[i] = alloc_page(gfp);
        if (!dev->pages[i]) {
            free_medium(dev);
            return -ENOMEM;
        }
    }
    return 0;
}

int check_config(const struct testblk_config *cfg)
{
    // x & (x - 1) is zero only for a power of two: 4096 passes, while 1536 gives 1024 and is
    // refused.
    if (cfg->lbs < 512 || cfg->lbs > PAGE_SIZE || (cfg->lbs & (cfg->lbs - 1)))
        return -EINVAL;
    // Zero is allowed and means the same as the logical block size; any other value must be a
    // power of two no smaller than that.
    if (cfg->pbs && (cfg->pbs < cfg->lbs || cfg->pbs > PAGE_SIZE || (cfg->pbs & (cfg->pbs - 1))))
        return -EINVAL;
    // The page array is indexed by an unsigned long.
    if (!cfg->sectors || cfg->sectors % (cfg->lbs / 512) ||
        cfg->sectors / SECTORS_PER_PAGE >= (1UL << 20))
        return -EINVAL;
    if (cfg->mode > TESTBLK_MODE_MQ || cfg->bounce > TESTBLK_BOUNCE_ISA)
        return -EINVAL;
    return 0;
}

// Returns null on any failure, also where the block layer reports an error pointer, so the caller
// has one case to test.
struct request_queue *make_queue(struct testblk_dev *dev)
{
    struct request_queue *q = nullptr;
    switch (dev->cfg.mode) {
    case TESTBLK_MODE_BIO:
        q = blk_alloc_queue(GFP_KERNEL);
        if (q)
            blk_queue_make_request(q, testblk_make_request);
        break;
    case TESTBLK_MODE_RQ:
        // The queue uses the device's own queue_lock, so the device must outlive the queue.
        q = blk_init_queue(testblk_request_fn, &dev->queue_lock);
        break;
    case TESTBLK_MODE_MQ: {
        struct blk_mq_reg reg = {
            .ops = &testblk_mq_ops,
            .nr_hw_queues = dev->cfg.nr_hw_queues ? dev->cfg.nr_hw_queues : 1,
            .queue_depth = dev->cfg.queue_depth ? dev->cfg.queue_depth : 64,
            .reserved_tags = 0,
            .cmd_size = 0,
            .numa_node = -1,
            .timeout = 0,
            .flags = BLK_MQ_F_SHOULD_MERGE,
        };
        q = blk_mq_init_queue(&reg, dev);
        if (IS_ERR(q))
            q = nullptr;
        break;
    }
    }
    if (!q)
        return nullptr;
    // Every entry point finds its device through this pointer, so it must be set before the disk
    // is added and I/O can arrive.
    q->queuedata = dev;
    // The copies use atomic kmaps and reach every page, unless told not to.
    blk_queue_bounce_limit(q, dev->cfg.bounce == TESTBLK_BOUNCE_ISA    ? BLK_BOUNCE_ISA
                              : dev->cfg.bounce == TESTBLK_BOUNCE_HIGH ? BLK_BOUNCE_HIGH
                                                                       : BLK_BOUNCE_ANY);
    blk_queue_logical_block_size(q, (unsigned short)dev->cfg.lbs);
    blk_queue_physical_block_size(q, dev->cfg.pbs ? dev->cfg.pbs : dev->cfg.lbs);
    if (dev->cfg.max_sectors)
        blk_queue_max_hw_sectors(q, dev->cfg.max_sectors);
    if (dev->cfg.max_segments)
        blk_queue_max_segments(q, (unsigned short)dev->cfg.max_segments);
    unsigned flush = 0;
    // FUA is offered only together with a write cache, so setting fua without wc has no effect.
    if (dev->cfg.write_cache)
        flush |= REQ_FLUSH;
    if (dev->cfg.write_cache && dev->cfg.fua)
        flush |= REQ_FUA;
    blk_queue_flush(q, flush);
    queue_flag_set_unlocked(QUEUE_FLAG_NONROT, q);
    if (dev->cfg.discard) {
        q->limits.discard_granularity = dev->cfg.lbs;
        // Holds because io_begin clears the discarded range of the medium.
        q->limits.discard_zeroes_data = 1;
        // Keeps the byte count of one discard within 32 bits: 8388607 sectors are 4294966784
        // bytes, just below 4 GiB.
        blk_queue_max_discard_sectors(q, UINT_MAX >> 9);
        queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, q);
    }
    return q;
}

} // namespace

module_param(nr_disks, uint, 0444);
module_param(size_mb, uint, 0444);
module_param(sectors, uint, 0444);
module_param(lbs, uint, 0444);
module_param(pbs, uint, 0444);
module_param(max_sectors, uint, 0444);
module_param(max_segments, uint, 0444);
module_param(mode, uint, 0444);
module_param(nr_hw_queues, uint, 0444);
module_param(queue_depth, uint, 0444);
module_param(wc, bool, 0444);
module_param(fua, bool, 0444);
module_param(discard, bool, 0444);
module_param(highmem, bool, 0444);
module_param(deferred, bool, 0444);
module_param(latency_ms, uint, 0444);
module_param(bounce, uint, 0444);
module_param(medium_phys, ulong, 0444);

extern "C" {

// Set by testblk_init before it makes any disk, since testblk_create copies it into each gendisk.
int testblk_major;

void testblk_default_config(struct testblk_config *cfg)
{
    *cfg = {};
    // One MiB is 2048 sectors, hence the shift by 11: the default of 8 gives 16384.
    cfg->sectors = sectors ? (sector_t)sectors : (sector_t)size_mb << 11;
    cfg->lbs = lbs;
    cfg->pbs = pbs;
    cfg->max_sectors = max_sectors;
    cfg->max_segments = max_segments;
    cfg->mode = (int)mode;
    cfg->nr_hw_queues = nr_hw_queues;
    cfg->queue_depth = queue_depth;
    cfg->write_cache = wc;
    cfg->fua = fua;
    cfg->discard = discard;
    cfg->highmem = highmem;
    cfg->deferred = deferred;
    cfg->latency_ms = latency_ms;
    cfg->bounce = bounce;
}

int testblk_fail_add(struct testblk_dev *dev, unsigned int rw, sector_t start, sector_t count)
{
    rw &= TESTBLK_FAIL_READ | TESTBLK_FAIL_WRITE;
    // The last test catches a range that would wrap past the largest sector number, which the
    // overlap test in io_fails could not handle.
    if (!rw || !count || start + count < start)
        return -EINVAL;
    spin_guard g(&dev->lock);
    for (auto &f : dev->fail) {
        // A slot is free when its count is zero. The table has a fixed size, so -ENOSPC means that
        // every slot is armed.
        if (!f.count) {
            f = { start, count, rw };
            return 0;
        }
    }
    return -ENOSPC;
}

void testblk_fail_clear(struct testblk_dev *dev)
{
    spin_guard g(&dev->lock);
    for (auto &f : dev->fail)
        f.count = 0;
}

int testblk_medium_rw(struct testblk_dev *dev, bool write, u64 pos, void *buf, size_t len)
{
    u64 size = (u64)dev->cfg.sectors << 9;
    // Unlike block I/O this has no alignment rule, only the bounds check. Comparing len with the
    // space that is left avoids a sum that could wrap.
    if (pos > size || len > size - pos)
        return -EINVAL;
    medium_copy(dev, write, pos, buf, len);
    return 0;
}

int testblk_set_protection(struct testblk_dev *dev, unsigned int tuple_size,
                           unsigned int interval)
{
    // The old store goes before the new values are checked, so a call that fails leaves the disk
    // without protection storage. protection_copy then does nothing, because dev->prot is null.
    vfree(dev->prot);
    dev->prot = nullptr;
    dev->prot_tuple = 0;
    // A tuple size of zero is the way to drop the store.
    if (!tuple_size)
        return 0;
    if (interval < 512 || (interval & (interval - 1)) || interval > PAGE_SIZE)
        return -EINVAL;
    u64 bytes = ((u64)dev->cfg.sectors << 9) / interval * tuple_size;
    // Caps the store at 64 MiB. With 8-byte tuples on 512-byte intervals that is enough for 4 GiB
    // of data.
    if (bytes > (64UL << 20))
        return -EINVAL;
    dev->prot = (u8 *)vzalloc((unsigned long)bytes);
    if (!dev->prot)
        return -ENOMEM;
    dev->prot_tuple = tuple_size;
    dev->prot_interval = interval;
    return 0;
}

// Returns the new disk or an error pointer, never null. The disk is live and can take I/O by the
// time this returns; testblk_destroy takes it down.
struct testblk_dev *testblk_create(const struct testblk_config *cfg)
{
    if (int err = check_config(cfg))
        return (struct testblk_dev *)ERR_PTR(err);
    auto *dev = (struct testblk_dev *)kzalloc(sizeof(struct testblk_dev), GFP_KERNEL);
    if (!dev)
        return (struct testblk_dev *)ERR_PTR(-ENOMEM);
    // The device keeps its own copy, so the caller may change or reuse its config afterwards.
    dev->cfg = *cfg;
    spin_lock_init(&dev->lock);
    spin_lock_init(&dev->queue_lock);
    INIT_LIST_HEAD(&dev->pending_rq);
    INIT_LIST_HEAD(&dev->node);
    INIT_DELAYED_WORK(&dev->complete_work, testblk_complete_work);

    int err = -ENOMEM;
    // Numbers go round rather than back to the lowest free one, so that the
    // log and the device nodes of a just-removed disk are not taken for a
    // new one's.
    static unsigned int next_index;
    const unsigned int nr_indices = (1 << MINORBITS) / TESTBLK_MINORS;
    // The search starts just after the last number given out: if disk 0 is made and removed, the
    // next one is 1. After the highest number the remainder brings the start back to 0.
    int index = ida_simple_get(&testblk_ida, READ_ONCE(next_index) % nr_indices, nr_indices, GFP_KERNEL);
    // Nothing was free from the starting point to the end, so the lower numbers are searched too
    // before giving up.
    if (index == -ENOSPC)
        index = ida_simple_get(&testblk_ida, 0, nr_indices, GFP_KERNEL);
    // next_index is only a hint for where to start. The IDA decides which numbers are in use, so
    // an outdated hint cannot produce a duplicate.
    if (index >= 0)
        WRITE_ONCE(next_index, (unsigned int)index + 1);
    if (index < 0) {
        kfree(dev);
        return (struct testblk_dev *)ERR_PTR(index);
    }
    dev->index = index;
    {
        auto *sd = (struct testblk_scsi_disk *)kzalloc(sizeof(struct testblk_scsi_disk), GFP_KERNEL);
        if (!sd)
            goto out_ida;
        // The command emulation gets its own copy of size and block size and reaches the medium
        // only through the copy hook, which finds the device in private_data.
        sd->nr_sectors = cfg->sectors;
        sd->block_size = cfg->lbs;
        sd->private_data = dev;
        sd->copy = scsi_copy;
        dev->scsi = sd;
    }
    if (alloc_medium(dev))
        goto out_ida;
    dev->queue = make_queue(dev);
    if (!dev->queue)
        goto out_medium;
    dev->disk = alloc_disk(TESTBLK_MINORS);
    if (!dev->disk)
        goto out_queue;
    {
        struct gendisk *disk = dev->disk;
        disk->major = testblk_major;
        disk->first_minor = index * TESTBLK_MINORS;
        disk->flags |= GENHD_FL_EXT_DEVT;
        disk->events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
        disk->fops = &testblk_fops;
        disk->private_data = dev;
        disk->queue = dev->queue;
        snprintf(disk->disk_name, sizeof(disk->disk_name), "testblk%d", index);
        set_capacity(disk, cfg->sectors);
        // I/O can arrive from here on, for instance to read the partition table, so medium, queue
        // and SCSI state must be complete by now. A failure further down only costs sysfs files or
        // a node and is just logged.
        add_disk(disk);
        if (sysfs_create_group(&disk_to_dev(disk)->kobj, &testblk_attr_group))
            pr_warn("%s: no testblk directory\n", disk->disk_name);
        // A bsg node named after the disk (request-based form only).
        if (bsg_register_queue(dev->queue, disk_to_dev(disk), nullptr, nullptr))
            pr_warn("%s: no bsg node\n", disk->disk_name);
    }
    {
        mutex_guard g(&testblk_devices_mutex);
        // Only a finished disk joins the list, so testblk_find cannot return one that is half
        // built.
        list_add_tail(&dev->node, &testblk_devices);
    }
    return dev;

out_queue:
    // The labels undo the steps in reverse order, and each one falls through to those below it.
    blk_cleanup_queue(dev->queue);
out_medium:
    free_medium(dev);
out_ida:
    kfree(dev->scsi);
    ida_simple_remove(&testblk_ida, (unsigned)index);
    kfree(dev);
    return (struct testblk_dev *)ERR_PTR(err);
}

void testblk_destroy(struct testblk_dev *dev)
{
    {
        mutex_guard g(&testblk_devices_mutex);
        // Taken off the list first, so testblk_find stops returning a disk that is on its way out.
        list_del_init(&dev->node);
    }
    bsg_unregister_queue(dev->queue);
    sysfs_remove_group(&disk_to_dev(dev->disk)->kobj, &testblk_attr_group);
    // The disk is withdrawn before its queue is shut down, and the medium goes only after the
    // flush below, because deferred I/O still copies to and from it.
    del_gendisk(dev->disk);
    blk_cleanup_queue(dev->queue);
    // Deferred completions still queued run now rather than after their delay.
    flush_delayed_work(&dev->complete_work);
    put_disk(dev->disk);
    free_medium(dev);
    vfree(dev->prot);
    kfree(dev->scsi);
    ida_simple_remove(&testblk_ida, (unsigned)dev->index);
    kfree(dev);
}

// The mutex covers only the search and no reference is taken, so the pointer is good only until
// testblk_destroy is called on that disk.
struct testblk_dev *testblk_find(int index)
{
    mutex_guard g(&testblk_devices_mutex);
    struct testblk_dev *dev;
    list_for_each_entry(dev, &testblk_devices, node) {
        if (dev->index == index)
            return dev;
    }
    return nullptr;
}

static int __init testblk_init(void)
{
    // Passing 0 asks for a free major number, which comes back as the result.
    int major = register_blkdev(0, "testblk");
    if (major < 0)
        return major;
    testblk_major = major;
    struct testblk_config cfg;
    testblk_default_config(&cfg);
    for (unsigned i = 0; i < nr_disks; i++) {
        // A physical range can hold only one disk, so just the first gets it and the others use
        // allocated pages. The shift drops any offset within a page.
        cfg.medium_pfn = i == 0 ? medium_phys >> PAGE_SHIFT : 0;
        struct testblk_dev *dev = testblk_create(&cfg);
        if (IS_ERR(dev)) {
            pr_err("testblk: disk %u not created: %ld\n", i, PTR_ERR(dev));
            // The first failure ends the loop, but the disks made so far stay and the driver still
            // loads.
            break;
        }
    }
    return 0;
}

} // extern "C"

// After the I/O schedulers (device level): the request form needs its elevator.
late_initcall(testblk_init);
