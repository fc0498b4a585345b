// In-kernel tests of direct I/O on the test file system of
// fs/blockfs_ktest.h, with user buffers in an address space the test
// borrows: data round trips and lands where the block map says, alignment
// rules, zeroing of new blocks, the end of the file, holes, faults in the
// user buffer and device errors, writers on several CPUs, and the sync of
// an asynchronous write to a synchronous file.
#include <tovra/ktest.h>
#include <tovra/slab.h>
#include <tovra/uio.h>
#include <tovra/mman.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/uaccess.h>
#include <tovra/aio.h>
#include <tovra/anon_inodes.h>
#include <tovra/file.h>
#include <tovra/syscalls.h>
#include <tovra/workqueue.h>
#include "../mm/borrowed_space_ktest.h"
#include "blockfs_ktest.h"

using namespace blockfs_ktest;

namespace {

// User memory of `len` bytes, readable and writable.
unsigned long user_buf(size_t len)
{
    unsigned long a = vm_mmap(nullptr, 0, len, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, 0);
    return IS_ERR_VALUE(a) ? 0 : a;
}

bool user_fill(unsigned long addr, size_t len, unsigned seed, u64 pos)
{
    u8 *k = (u8 *)kmalloc(len, GFP_KERNEL);
    if (!k)
        return false;
    fill_pat(k, len, seed, pos);
    bool ok = copy_to_user(user_ptr<void>(addr), k, len) == 0;
    kfree(k);
    return ok;
}

bool user_set(unsigned long addr, size_t len, u8 v)
{
    u8 *k = (u8 *)kmalloc(len, GFP_KERNEL);
    if (!k)
        return false;
    memset(k, v, len);
    bool ok = copy_to_user(user_ptr<void>(addr), k, len) == 0;
    kfree(k);
    return ok;
}

// A copy of user memory (kfree it), or NULL.
u8 *user_copy(unsigned long addr, size_t len)
{
    u8 *k = (u8 *)kmalloc(len, GFP_KERNEL);
    if (k && copy_from_user(k, user_ptr<const void>(addr), len)) {
        kfree(k);
        return nullptr;
    }
    return k;
}

// Direct I/O on f as the page-cache paths call it (writes under i_mutex).
ssize_t dio(bfile *f, int rw, loff_t pos, const struct iovec *iov, unsigned long nr_segs)
{
    struct file file = {};
    file.f_inode = f->inode;
    file.f_mapping = f->inode->i_mapping;
    file.f_flags = O_DIRECT | O_RDWR;
    struct kiocb kiocb = {};
    kiocb.ki_filp = &file;
    kiocb.ki_pos = pos;
    kiocb.ki_obj.tsk = current;
    for (unsigned long i = 0; i < nr_segs; i++)
        kiocb.ki_nbytes += iov[i].iov_len;
    if (rw & WRITE)
        mutex_lock(&f->inode->i_mutex);
    ssize_t ret = f->inode->i_mapping->a_ops->direct_IO(rw, &kiocb, iov, pos, nr_segs);
    if (rw & WRITE)
        mutex_unlock(&f->inode->i_mutex);
    return ret;
}

ssize_t dio1(bfile *f, int rw, loff_t pos, unsigned long addr, size_t len)
{
    struct iovec iov = {user_ptr<void>(addr), len};
    return dio(f, rw, pos, &iov, 1);
}

} // namespace

// Three segments written to a new file and read back into differently
// aligned memory: the bytes reach the blocks the map names, and come back.
KTEST(direct_io, segments_round_trip_through_the_block_map)
{
    static const unsigned sizes[] = {1024, 4096};
    for (unsigned bs : sizes) {
        borrowed_space s;
        KASSERT(s.mm);
        blockfs fs(bs);
        KASSERT(fs.ok());
        bfile *f = fs.new_file(0);
        KASSERT(f);
        unsigned long ub = user_buf(16 * PAGE_SIZE);
        KASSERT(ub);
        // 8 KiB, 4 KiB and 4 KiB at three places of the buffer.
        struct iovec iov[3] = {
            {user_ptr<void>(ub), 2 * PAGE_SIZE},
            {user_ptr<void>(ub + 4 * PAGE_SIZE), PAGE_SIZE},
            {user_ptr<void>(ub + 6 * PAGE_SIZE + (bs == 1024 ? 1024 : 0)), PAGE_SIZE},
        };
        loff_t pos = 2 * (loff_t)bs;
        loff_t at = pos;
        for (auto &v : iov) {
            KASSERT(user_fill(v.iov_base.addr(), v.iov_len, 5, (u64)at));
            at += (loff_t)v.iov_len;
        }
        KEXPECT_EQ(dio(f, WRITE, pos, iov, 3), (ssize_t)(at - pos), "bs %u", bs);
        KEXPECT_EQ(disk_has(fs, f, pos, at, 5), -1L, "bs %u", bs);
        KEXPECT_EQ(f->map[0], HOLE, "bs %u: a block before the write was allocated", bs);
        i_size_write(f->inode, at);

        // Back into memory aligned only to the 512-byte sector.
        unsigned long rb = ub + 8 * PAGE_SIZE + 512;
        KASSERT(user_set(ub + 8 * PAGE_SIZE, 6 * PAGE_SIZE, 0xee));
        size_t len = (size_t)(at - pos);
        KEXPECT_EQ(dio1(f, READ, pos, rb, len), (ssize_t)len, "bs %u", bs);
        u8 *got = user_copy(rb, len);
        KASSERT(got);
        KEXPECT_EQ(check_pat(got, len, 5, (u64)pos), -1L, "bs %u", bs);
        kfree(got);
    }
}

// A contiguous request on consecutive blocks is one bio; one that touches
// a scattered block per 1 KiB needs a bio per block, and more than the 64
// bios that are reaped during submission.
KTEST(direct_io, bios_follow_the_disk_layout)
{
    static const struct {
        const char *name;
        int stride;         // disk blocks between file blocks
        long bios;
    } cases[] = {
        {"consecutive", 1, 1},
        {"scattered", 2, 96},
    };
    for (auto &c : cases) {
        borrowed_space s;
        KASSERT(s.mm);
        blockfs fs(1024);
        KASSERT(fs.ok());
        const size_t len = 96 * 1024;
        bfile *f = fs.new_file((loff_t)len);
        KASSERT(f);
        for (long b = 0; b < 96; b++)
            f->map[b] = 100 + c.stride * b;
        unsigned long ub = user_buf(2 * len);
        KASSERT(ub && user_fill(ub, len, 11, 0));
        long writes = fs.writes();
        KEXPECT_EQ(dio1(f, WRITE, 0, ub, len), (ssize_t)len, "%s", c.name);
        KEXPECT_EQ(fs.writes() - writes, c.bios, "%s", c.name);
        KEXPECT_EQ(disk_has(fs, f, 0, (loff_t)len, 11), -1L, "%s", c.name);
        KEXPECT_EQ(dio1(f, READ, 0, ub + len, len), (ssize_t)len, "%s", c.name);
        u8 *got = user_copy(ub + len, len);
        KASSERT(got);
        KEXPECT_EQ(check_pat(got, len, 11, 0), -1L, "%s", c.name);
        kfree(got);
    }
}

// Offsets, addresses and lengths must be aligned to the file-system block
// or at least to the device's logical block; without a device only the
// file-system block will do.
KTEST(direct_io, alignment_to_the_logical_block_is_the_minimum)
{
    static const struct {
        const char *name;
        unsigned lbs;
        bool no_bdev;
        loff_t pos;
        unsigned addr_off;
        size_t len;
        ssize_t want;
    } cases[] = {
        {"file-system block", 512, false, 4096, 0, 4096, 4096},
        {"sector offset", 512, false, 512, 0, 512, 512},
        {"sector address and length", 512, false, 0, 1536, 1024, 1024},
        {"half-sector offset", 512, false, 256, 0, 512, -EINVAL},
        {"half-sector address", 512, false, 0, 256, 512, -EINVAL},
        {"odd length", 512, false, 0, 0, 100, -EINVAL},
        {"sector offset, 4 KiB sectors", 4096, false, 512, 0, 4096, -EINVAL},
        {"no device, block aligned", 512, true, 4096, 0, 4096, 4096},
        {"no device, sector offset", 512, true, 512, 0, 512, -EINVAL},
    };
    for (auto &c : cases) {
        borrowed_space s;
        KASSERT(s.mm);
        blockfs fs(4096, 64, 4096, c.lbs);
        KASSERT(fs.ok(), "%s", c.name);
        bfile *f = fs.new_file(64 * 1024);
        KASSERT(f);
        for (long b = 0; b < 16; b++)
            f->map[b] = 64 + b;
        f->no_bdev = c.no_bdev;
        unsigned long ub = user_buf(4 * PAGE_SIZE);
        KASSERT(ub && user_fill(ub, 4 * PAGE_SIZE, 2, 0));
        long writes = fs.writes();
        KEXPECT_EQ(dio1(f, WRITE, c.pos, ub + c.addr_off, c.len), c.want, "%s: write", c.name);
        if (c.want < 0)
            KEXPECT_EQ(fs.writes(), writes, "%s: a refused write reached the disk", c.name);
        KEXPECT_EQ(dio1(f, READ, c.pos, ub + c.addr_off, c.len), c.want, "%s: read", c.name);
    }
}

// 512-byte I/O inside 4 KiB file-system blocks: in a new block the bytes
// around the request are zeroed; in an existing block they stay.
KTEST(direct_io, partial_blocks_of_new_blocks_are_zeroed)
{
    static const struct {
        const char *name;
        bool existing;
    } cases[] = {
        {"new block", false},
        {"existing block", true},
    };
    for (auto &c : cases) {
        borrowed_space s;
        KASSERT(s.mm);
        blockfs fs(4096, 100);
        KASSERT(fs.ok());
        bfile *f = fs.new_file(c.existing ? 8192 : 0);
        KASSERT(f);
        if (c.existing)
            f->map[0] = 100;
        unsigned long ub = user_buf(PAGE_SIZE);
        KASSERT(ub && user_fill(ub, 512, 6, 512));
        KEXPECT_EQ(dio1(f, WRITE, 512, ub, 512), 512, "%s", c.name);
        KEXPECT_EQ(f->map[0], 100L, "%s", c.name);
        u8 *buf = (u8 *)kmalloc(4096, GFP_KERNEL);
        KASSERT(buf && fs.disk_read(100, 0, buf, 4096));
        KEXPECT_EQ(check_pat(buf + 512, 512, 6, 512), -1L, "%s", c.name);
        if (c.existing) {
            KEXPECT_EQ(check_pat(buf, 512, 0xd1, 100 * 4096), -1L, "%s", c.name);
            KEXPECT_EQ(check_pat(buf + 1024, 3072, 0xd1, 100 * 4096 + 1024), -1L, "%s", c.name);
        } else {
            KEXPECT_EQ(check_zero(buf, 512), -1L, "%s", c.name);
            KEXPECT_EQ(check_zero(buf + 1024, 3072), -1L, "%s", c.name);
        }
        kfree(buf);
    }
}

// Reads stop at the end of the file; holes read as zeroes; a write that
// meets a hole inside the file stops before it (the caller writes the rest
// through the page cache).
KTEST(direct_io, end_of_file_and_holes)
{
    borrowed_space s;
    KASSERT(s.mm);
    blockfs fs(1024);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(3 * 1024 + 512);
    KASSERT(f);
    f->map[0] = 400;
    f->map[2] = 402;
    f->map[3] = 403;
    unsigned long ub = user_buf(2 * PAGE_SIZE);
    KASSERT(ub);
    static const struct {
        const char *name;
        loff_t pos;
        size_t len;
        ssize_t want;
    } reads[] = {
        {"across the end", 0, 4096, 3 * 1024 + 512},
        {"the last block", 3072, 1024, 512},
        {"at the end", 3 * 1024 + 512, 512, 0},
        {"past the end", 8192, 1024, 0},
        {"nothing", 0, 0, 0},
    };
    for (auto &r : reads) {
        KASSERT(user_set(ub, PAGE_SIZE, 0xff));
        KEXPECT_EQ(dio1(f, READ, r.pos, ub, r.len), r.want, "%s", r.name);
    }
    // The first read again: the hole (file block 1) came back as zeroes.
    KASSERT(user_set(ub, PAGE_SIZE, 0xff));
    KEXPECT_EQ(dio1(f, READ, 0, ub, 4096), 3 * 1024 + 512);
    u8 *got = user_copy(ub, 4096);
    KASSERT(got);
    KEXPECT_EQ(check_pat(got, 1024, 0xd1, 400 * 1024), -1L);
    KEXPECT_EQ(check_zero(got + 1024, 1024), -1L);
    KEXPECT_EQ(check_pat(got + 2048, 2048, 0xd1, 402 * 1024), -1L);
    kfree(got);

    // A write over the hole: file block 0 only, nothing allocated.
    KASSERT(user_fill(ub, 4096, 8, 0));
    long next = fs.next_free;
    KEXPECT_EQ(dio1(f, WRITE, 0, ub, 4096), 1024);
    KEXPECT_EQ(fs.next_free, next);
    KEXPECT_EQ(disk_has(fs, f, 0, 1024, 8), -1L);
    static u8 buf[1024];                // off the stack
    KEXPECT(fs.disk_read(402, 0, buf, sizeof(buf)));
    KEXPECT_EQ(check_pat(buf, sizeof(buf), 0xd1, 402 * 1024), -1L);
}

// A user buffer whose second page is gone: a read stops with -EFAULT; a
// write writes zeroes (not stale data) into the blocks it had allocated
// for the missing pages, and also returns -EFAULT.
KTEST(direct_io, a_fault_in_the_user_buffer)
{
    borrowed_space s;
    KASSERT(s.mm);
    blockfs fs(4096, 100);
    KASSERT(fs.ok());
    unsigned long ub = user_buf(3 * PAGE_SIZE);
    KASSERT(ub && user_fill(ub, 3 * PAGE_SIZE, 4, 0));
    KASSERT(vm_munmap(ub + PAGE_SIZE, PAGE_SIZE) == 0);

    bfile *r = fs.new_file(3 * PAGE_SIZE);
    KASSERT(r);
    for (long b = 0; b < 3; b++)
        r->map[b] = 10 + b;
    KEXPECT_EQ(dio1(r, READ, 0, ub, 3 * PAGE_SIZE), -EFAULT);

    bfile *w = fs.new_file(0);
    KASSERT(w);
    // The read filled the first page before it stopped.
    KASSERT(user_fill(ub, PAGE_SIZE, 4, 0));
    KEXPECT_EQ(dio1(w, WRITE, 0, ub, 3 * PAGE_SIZE), -EFAULT);
    KEXPECT_EQ(w->map[0], 100L);
    KEXPECT_EQ(disk_has(fs, w, 0, PAGE_SIZE, 4), -1L);
    u8 *buf = (u8 *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
    KASSERT(buf);
    for (long b = 1; b < 3; b++) {
        KASSERT(w->map[b] != HOLE, "block %ld was not allocated", b);
        KEXPECT(fs.disk_read(w->map[b], 0, buf, PAGE_SIZE));
        KEXPECT_EQ(check_zero(buf, PAGE_SIZE), -1L, "block %ld", b);
    }
    kfree(buf);
}

// An injected device error is the request's result, not a short count.
KTEST(direct_io, device_errors_fail_the_request)
{
    borrowed_space s;
    KASSERT(s.mm);
    blockfs fs(1024);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(8192);
    KASSERT(f);
    for (long b = 0; b < 8; b++)
        f->map[b] = 100 + b;
    unsigned long ub = user_buf(8192);
    KASSERT(ub && user_fill(ub, 8192, 1, 0));
    KASSERT(testblk_fail_add(fs.dev, TESTBLK_FAIL_READ | TESTBLK_FAIL_WRITE, 104 * 2, 1) == 0);
    {
        ktest_console_capture quiet;
        KEXPECT_EQ(dio1(f, WRITE, 0, ub, 8192), -EIO);
        KEXPECT_EQ(dio1(f, READ, 0, ub, 8192), -EIO);
    }
    testblk_fail_clear(fs.dev);
    KEXPECT_EQ(dio1(f, WRITE, 0, ub, 8192), 8192);
    KEXPECT_EQ(disk_has(fs, f, 0, 8192, 1), -1L);
}

// A device error reaped while a boundary section starts a new bio ends
// the request with the error; no bio is left to submit. Blocks scattered
// one bio each take the request to the reap at the 65th new bio; file
// blocks 63 and 64 share one, so the boundary of block 65 survives to the
// send that reaps (and finds block 0's error).
KTEST(direct_io, a_reaped_error_at_a_boundary_ends_the_request)
{
    borrowed_space s;
    KASSERT(s.mm);
    blockfs fs(4096);
    KASSERT(fs.ok());
    const long nblocks = 66;
    const size_t len = nblocks * 4096;
    bfile *f = fs.new_file((loff_t)len);
    KASSERT(f);
    for (long b = 0; b < 64; b++)
        f->map[b] = 100 + 2 * b;
    f->map[64] = f->map[63] + 1;
    f->map[65] = 400;
    f->boundary_at = 65;
    unsigned long ub = user_buf(len);
    KASSERT(ub && user_fill(ub, len, 3, 0));
    KASSERT(testblk_fail_add(fs.dev, TESTBLK_FAIL_WRITE | TESTBLK_FAIL_READ, 100 * 8, 8) == 0);
    {
        ktest_console_capture quiet;
        KEXPECT_EQ(dio1(f, WRITE, 0, ub, len), -EIO);
        KEXPECT_EQ(dio1(f, READ, 0, ub, len), -EIO);
    }
    testblk_fail_clear(fs.dev);
    KEXPECT_EQ(dio1(f, WRITE, 0, ub, len), (ssize_t)len);
    KEXPECT_EQ(disk_has(fs, f, 0, (loff_t)len, 3), -1L);
}

namespace {
struct block_device *resize_bdev;
bool resized;
int resize_err;

// The device's own one-to-one map, with the block size changed to 512 by
// the first lookup: a set_blocksize of another thread between the lookups
// of two segments.
int resizing_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    if (!resized) {
        resized = true;
        resize_err = set_blocksize(resize_bdev, 512);
    }
    bh->b_bdev = resize_bdev;
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}
} // namespace

// A device read keeps the block size it started with: a change of the
// device's block size halfway leaves the request consistent (not one of
// 4096-byte blocks asked to map a 512-byte extent, which holds none).
KTEST(direct_io, a_device_read_keeps_its_block_size)
{
    borrowed_space s;
    KASSERT(s.mm);
    struct testblk_config cfg;
    testblk_default_config(&cfg);
    cfg.sectors = 64;
    cfg.lbs = 512;
    cfg.pbs = 0;
    cfg.mode = TESTBLK_MODE_BIO;
    cfg.deferred = false;
    cfg.latency_ms = 0;
    struct testblk_dev *d = testblk_create(&cfg);
    KASSERT(!IS_ERR(d));
    struct block_device *bdev =
        blkdev_get_by_dev(disk_devt(d->disk), FMODE_READ | FMODE_WRITE, nullptr);
    KASSERT(!IS_ERR(bdev));
    u8 *k = (u8 *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
    KASSERT(k);
    fill_pat(k, 2 * PAGE_SIZE, 9, 0);
    KASSERT(testblk_medium_rw(d, true, 0, k, 2 * PAGE_SIZE) == 0);
    KASSERT(set_blocksize(bdev, 4096) == 0);
    unsigned long ub = user_buf(2 * PAGE_SIZE);
    KASSERT(ub);

    struct file file = {};
    file.f_inode = bdev->bd_inode;
    file.f_mapping = bdev->bd_inode->i_mapping;
    file.f_flags = O_DIRECT | O_RDWR;
    struct kiocb kiocb = {};
    kiocb.ki_filp = &file;
    kiocb.ki_obj.tsk = current;
    kiocb.ki_nbytes = 2 * PAGE_SIZE;
    // Two segments: two lookups.
    struct iovec iov[2] = {{user_ptr<void>(ub), PAGE_SIZE},
                           {user_ptr<void>(ub + PAGE_SIZE), PAGE_SIZE}};
    resize_bdev = bdev;
    resized = false;
    KEXPECT_EQ(__blockdev_direct_IO(READ, &kiocb, bdev->bd_inode, bdev, iov, 0, 2,
                                    resizing_get_block, nullptr, nullptr, 0),
               (ssize_t)(2 * PAGE_SIZE));
    KEXPECT(resized);
    KEXPECT_EQ(resize_err, 0);
    u8 *got = user_copy(ub, 2 * PAGE_SIZE);
    KEXPECT(got && check_pat(got, 2 * PAGE_SIZE, 9, 0) == -1L);
    kfree(got);
    kfree(k);
    blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
    testblk_destroy(d);
}

// A direct read first writes back the cached dirty pages of its range, so
// it sees what was written through the cache.
KTEST(direct_io, reads_see_dirty_cached_data)
{
    borrowed_space s;
    KASSERT(s.mm);
    blockfs fs(1024);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(2 * PAGE_SIZE);
    KASSERT(f);
    for (long b = 0; b < 8; b++)
        f->map[b] = 100 + b;
    struct page *page = grab_cache_page(f->inode->i_mapping, 1);
    KASSERT(page);
    void *p = kmap(page);
    fill_pat(p, PAGE_SIZE, 12, PAGE_SIZE);
    kunmap(page);
    SetPageUptodate(page);
    set_page_dirty(page);
    unlock_page(page);
    page_cache_release(page);

    unsigned long ub = user_buf(2 * PAGE_SIZE);
    KASSERT(ub);
    KEXPECT_EQ(dio1(f, READ, 0, ub, 2 * PAGE_SIZE), (ssize_t)(2 * PAGE_SIZE));
    u8 *got = user_copy(ub, 2 * PAGE_SIZE);
    KASSERT(got);
    KEXPECT_EQ(check_pat(got + PAGE_SIZE, PAGE_SIZE, 12, PAGE_SIZE), -1L);
    kfree(got);
}

namespace {

struct dio_worker {
    bfile *f;
    int slot;
    int rounds;
    long bad;               // -1: all rounds read back what they wrote
    struct completion done;
    struct task_struct *task;
};

int dio_worker_fn(void *arg)
{
    auto *w = (dio_worker *)arg;
    w->bad = -2;
    borrowed_space s;
    if (!s.mm) {
        complete(&w->done);
        return 0;
    }
    const size_t len = 4 * PAGE_SIZE;
    const loff_t pos = (loff_t)w->slot * (loff_t)len;
    unsigned long ub = user_buf(2 * len);
    w->bad = -1;
    for (int r = 0; r < w->rounds && w->bad == -1; r++) {
        unsigned seed = (unsigned)(w->slot * 16 + r);
        if (!ub || !user_fill(ub, len, seed, (u64)pos) ||
            dio1(w->f, WRITE, pos, ub, len) != (ssize_t)len ||
            dio1(w->f, READ, pos, ub + len, len) != (ssize_t)len) {
            w->bad = -3;
            break;
        }
        u8 *got = user_copy(ub + len, len);
        if (!got) {
            w->bad = -3;
            break;
        }
        w->bad = check_pat(got, len, seed, (u64)pos);
        kfree(got);
    }
    complete(&w->done);
    return 0;
}

} // namespace

// A writer-reader per CPU on its own part of one file: every round reads
// back exactly what it wrote.
KTEST(direct_io, writers_on_every_cpu_keep_their_data)
{
    blockfs fs(4096, 64, 8192, 512, TESTBLK_MODE_MQ);
    KASSERT(fs.ok());
    const int n = min(num_online_cpus(), 4U);
    bfile *f = fs.new_file((loff_t)n * 4 * PAGE_SIZE);
    KASSERT(f);
    for (long b = 0; b < n * 4; b++)
        f->map[b] = 64 + b;
    static dio_worker w[4];
    for (int i = 0; i < n; i++) {
        w[i].f = f;
        w[i].slot = i;
        w[i].rounds = 20;
        init_completion(&w[i].done);
        w[i].task = kthread_create(dio_worker_fn, &w[i], "diotest/%d", i);
        KASSERT(!IS_ERR(w[i].task));
        kthread_bind(w[i].task, (unsigned)i);
        wake_up_process(w[i].task);
    }
    for (int i = 0; i < n; i++) {
        wait_for_completion(&w[i].done);
        KEXPECT_EQ(w[i].bad, -1L, "worker %d", i);
    }
    for (int i = 0; i < n; i++)
        KEXPECT_EQ(disk_has(fs, f, (loff_t)i * 4 * PAGE_SIZE, (loff_t)(i + 1) * 4 * PAGE_SIZE,
                            (unsigned)(i * 16 + 19)), -1L, "slot %d", i);
}

namespace {

// A file whose asynchronous writes go straight to a test file's direct
// I/O, and whose syncs are counted.
bfile *aio_target;
atomic_t aio_target_syncs;

ssize_t aio_target_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
                         loff_t pos)
{
    struct inode *inode = aio_target->inode;
    mutex_lock(&inode->i_mutex);
    ssize_t ret = inode->i_mapping->a_ops->direct_IO(WRITE, iocb, iov, pos, nr_segs);
    mutex_unlock(&inode->i_mutex);
    return ret;
}

int aio_target_fsync(struct file *, loff_t, loff_t, int)
{
    atomic_inc(&aio_target_syncs);
    return 0;
}

const struct file_operations aio_target_fops = {
    .aio_write = aio_target_write,
    .fsync = aio_target_fsync,
};

} // namespace

// An asynchronous write to a synchronous file completes from a work queue
// and syncs its range there; one submitted before its inode became
// synchronous completes where the disk ends it, which may be no place to
// sleep, and is not synced.
KTEST(direct_io, an_asynchronous_write_syncs_as_its_submission_decided)
{
    borrowed_space s;
    KASSERT(s.mm);
    blockfs fs(4096);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(8192);
    KASSERT(f);
    f->map[0] = 100;
    f->map[1] = 101;
    aio_target = f;
    // User memory: the context word, the request, its pointer, the event,
    // then the data.
    unsigned long ub = user_buf(8 * PAGE_SIZE);
    KASSERT(ub && user_fill(ub + 4 * PAGE_SIZE, PAGE_SIZE, 3, 0));
    user_ptr<unsigned long> ctxp(ub);
    user_ptr<struct iocb> cbp(ub + PAGE_SIZE);
    user_ptr<user_ptr<struct iocb>> vec(ub + 2 * PAGE_SIZE);
    user_ptr<struct io_event> evp(ub + 3 * PAGE_SIZE);
    unsigned long ctx = 0, cb_addr = cbp.addr();
    KASSERT(!copy_to_user(ctxp, &ctx, sizeof(ctx)) && sys_io_setup(8, ctxp) == 0 &&
            !get_user(ctx, ctxp));
    KASSERT(!copy_to_user(user_ptr_cast<unsigned long>(vec), &cb_addr, sizeof(cb_addr)));
    int fd = anon_inode_getfd("[dio-aio]", &aio_target_fops, nullptr, O_RDWR);
    KASSERT(fd >= 0);
    struct file *file = fget((unsigned)fd);
    KASSERT(file);
    file->f_mapping = f->inode->i_mapping;
    fput(file);
    // The disk holds its completions until the case lets them go (the
    // delay only guards against a hang).
    WRITE_ONCE(fs.dev->cfg.latency_ms, 60000u);

    const struct {
        bool sync_at_submission;
        int syncs;
    } cases[] = {{false, 0}, {true, 1}};
    for (auto &c : cases) {
        atomic_set(&aio_target_syncs, 0);
        if (c.sync_at_submission)
            f->inode->i_flags |= S_SYNC;
        struct iocb cb = {};
        cb.aio_lio_opcode = IOCB_CMD_PWRITE;
        cb.aio_fildes = (u32)fd;
        cb.aio_buf = ub + 4 * PAGE_SIZE;
        cb.aio_nbytes = PAGE_SIZE;
        KASSERT(!copy_to_user(cbp, &cb, sizeof(cb)));
        KEXPECT_EQ(sys_io_submit(ctx, 1, vec), 1L);
        // Synchronous now, whatever it was at submission.
        f->inode->i_flags |= S_SYNC;
        mod_delayed_work(system_wq, &fs.dev->complete_work, 0);
        struct io_event ev = {};
        KEXPECT_EQ(sys_io_getevents(ctx, 1, 1, evp, nullptr), 1L);
        KASSERT(!copy_from_user(&ev, evp, sizeof(ev)));
        KEXPECT_EQ(ev.res, (s64)PAGE_SIZE, "synchronous at submission: %d", c.sync_at_submission);
        KEXPECT_EQ(atomic_read(&aio_target_syncs), c.syncs, "synchronous at submission: %d",
                   c.sync_at_submission);
        f->inode->i_flags &= ~S_SYNC;
    }
    WRITE_ONCE(fs.dev->cfg.latency_ms, 0u);
    KEXPECT_EQ(disk_has(fs, f, 0, PAGE_SIZE, 3), -1L);
    KEXPECT_EQ(sys_io_destroy(ctx), 0L);
    file = fget((unsigned)fd);
    file->f_mapping = file->f_inode->i_mapping;
    fput(file);
    sys_close((unsigned)fd);
}
