// Block I/O rows, measured on RAM test disks of their own and reported
// through kbench_report (the case's own figure means nothing):
//   direct_io_4k_random_{noop,deadline,cfq}: one 4 KiB direct I/O at a
//     random aligned place of a 16 MiB request-based disk under that
//     scheduler, reads and writes taking turns: pinning, mapping, the bio,
//     the request, the scheduler, the driver's copy and the completion.
//   direct_io_4k_random_mq: the same on a multi-queue disk.
//   buffered_seq_read_per_byte: a sequential read of 8 MiB of the device's
//     page cache in 64 KiB calls, the cache dropped first (read-ahead, bios,
//     the copies), per byte.
#include <tovra/kbench.h>
#include <tovra/fs.h>
#include <tovra/fs_blockdev.h>
#include <tovra/fs_readahead.h>
#include <tovra/genhd.h>
#include <tovra/blkdev.h>
#include <tovra/elevator.h>
#include <tovra/testblk.h>
#include <tovra/direct_io.h>
#include <tovra/mman.h>
#include <tovra/slab.h>
#include <tovra/string.h>
#include <tovra/uio.h>
#include <uapi/tovra/fcntl.h>
#include "../mm/borrowed_space_ktest.h"

namespace {

constexpr sector_t DISK_SECTORS = 32768;    // 16 MiB
constexpr unsigned long DIO_OPS = 4000;

struct bench_disk {
    struct testblk_dev *dev;
    struct block_device *bdev;
};

bool open_disk(bench_disk *d, int mode)
{
    if (d->bdev)
        return true;
    struct testblk_config cfg;
    testblk_default_config(&cfg);
    cfg.sectors = DISK_SECTORS;
    cfg.lbs = 512;
    cfg.mode = mode;
    cfg.deferred = false;
    cfg.latency_ms = 0;
    struct testblk_dev *dev = testblk_create(&cfg);
    if (IS_ERR(dev))
        return false;
    struct block_device *b = blkdev_get_by_dev(disk_devt(dev->disk), FMODE_READ | FMODE_WRITE,
                                               nullptr);
    if (IS_ERR(b))
        return false;
    d->dev = dev;
    d->bdev = b;
    return true;
}

// A file of the device, enough for the read and direct-I/O paths.
void init_file(struct file *f, struct block_device *bdev, unsigned flags)
{
    memset(f, 0, sizeof(*f));
    f->f_inode = bdev->bd_inode;
    f->f_mapping = bdev->bd_inode->i_mapping;
    f->f_op = &def_blk_fops;
    f->f_mode = FMODE_READ | FMODE_WRITE;
    f->f_flags = flags | O_NOATIME;
    file_ra_state_init(&f->f_ra, f->f_mapping);
}

// Instructions per 4 KiB direct I/O on d, or 0.
unsigned long long random_dio(bench_disk *d)
{
    borrowed_space s;
    if (!s.mm)
        return 0;
    unsigned long buf = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, 0);
    if (IS_ERR_VALUE(buf))
        return 0;
    auto *f = (struct file *)kmalloc(sizeof(struct file), GFP_KERNEL);
    if (!f)
        return 0;
    init_file(f, d->bdev, O_DIRECT);
    const unsigned long pages = (unsigned long)(DISK_SECTORS >> 3);
    u32 x = 12345;
    u64 t = 0;
    ssize_t bad = 0;
    // A warm-up round, then the measured one.
    for (int round = 0; round < 2; round++) {
        unsigned long ops = round ? DIO_OPS : DIO_OPS / 8;
        u64 t0 = kbench_rdtsc();
        for (unsigned long i = 0; i < ops; i++) {
            x = x * 1103515245u + 12345u;
            loff_t pos = (loff_t)((x >> 8) % pages) << PAGE_SHIFT;
            struct iovec iov = {user_ptr<void>(buf), PAGE_SIZE};
            struct kiocb kiocb = {};
            kiocb.ki_filp = f;
            kiocb.ki_pos = pos;
            kiocb.ki_obj.tsk = current;
            kiocb.ki_nbytes = PAGE_SIZE;
            ssize_t r = f->f_mapping->a_ops->direct_IO((i & 1) ? WRITE : READ, &kiocb, &iov, pos,
                                                       1);
            if (r != (ssize_t)PAGE_SIZE)
                bad = r;
        }
        t = kbench_rdtsc() - t0;
    }
    kfree(f);
    return bad ? 0 : t / DIO_OPS;
}

// Tenths of an instruction per byte of a cold sequential buffered read of
// 8 MiB (bench.sh prints rows named *_x10 with one decimal).
unsigned long long sequential_read(bench_disk *d)
{
    borrowed_space s;
    if (!s.mm)
        return 0;
    const size_t chunk = 64 * 1024, total = 8 << 20;
    unsigned long buf = vm_mmap(nullptr, 0, chunk, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, 0);
    if (IS_ERR_VALUE(buf))
        return 0;
    auto *f = (struct file *)kmalloc(sizeof(struct file), GFP_KERNEL);
    if (!f)
        return 0;
    u64 t = 0;
    bool bad = false;
    for (int round = 0; round < 2; round++) {
        init_file(f, d->bdev, 0);
        invalidate_mapping_pages(f->f_mapping, 0, (pgoff_t)-1);
        u64 t0 = kbench_rdtsc();
        for (loff_t pos = 0; pos < (loff_t)total; pos += (loff_t)chunk) {
            struct iovec iov = {user_ptr<void>(buf), chunk};
            struct kiocb kiocb = {};
            kiocb.ki_filp = f;
            kiocb.ki_pos = pos;
            kiocb.ki_obj.tsk = current;
            kiocb.ki_nbytes = chunk;
            if (blkdev_aio_read(&kiocb, &iov, 1, pos) != (ssize_t)chunk)
                bad = true;
        }
        t = kbench_rdtsc() - t0;
    }
    kfree(f);
    return bad ? 0 : (t * 10 + total / 2) / total;
}

bench_disk rq_disk, mq_disk;

} // namespace

KBENCH(block_io)
{
    // The rows are measured once, in the measured call.
    static int calls;
    if (++calls != 2)
        return;
    if (open_disk(&rq_disk, TESTBLK_MODE_RQ)) {
        static const char *const scheds[] = {"noop", "deadline", "cfq"};
        static const char *const rows[] = {"direct_io_4k_random_noop",
                                           "direct_io_4k_random_deadline",
                                           "direct_io_4k_random_cfq"};
        for (int i = 0; i < 3; i++) {
            if (elevator_change(bdev_get_queue(rq_disk.bdev), scheds[i]) == 0)
                kbench_report(rows[i], random_dio(&rq_disk));
        }
        kbench_report("buffered_seq_read_per_byte_x10", sequential_read(&rq_disk));
    }
    if (open_disk(&mq_disk, TESTBLK_MODE_MQ))
        kbench_report("direct_io_4k_random_mq", random_dio(&mq_disk));
}
