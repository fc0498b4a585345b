// In-kernel tests of the buffer cache and block-device files against a
// small RAM disk of the test's own: a bio-based queue that copies bios
// to and from a vmalloc'ed array at once, counts them and fails those
// that touch an injected bad sector.
#include <tovra/ktest.h>
#include <tovra/buffer_head.h>
#include <tovra/fs_blockdev.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/genhd.h>
#include <tovra/fs.h>
#include <tovra/pagemap.h>
#include <tovra/highmem.h>
#include <tovra/vmalloc.h>
#include <tovra/slab.h>
#include <tovra/kthread.h>
#include <tovra/completion.h>
#include <tovra/writeback.h>

namespace {

constexpr sector_t RD_SECTORS = 2048;   // 1 MiB

struct ramdisk {
    struct gendisk *disk;
    struct request_queue *q;
    unsigned char *data;
    int major;
    atomic_t reads;             // bios
    atomic_t writes;
    sector_t bad_sector;        // ~0: none
};

ramdisk *the_rd;

void rd_make_request(struct request_queue *q, struct bio *bio)
{
    auto *rd = (ramdisk *)q->queuedata;
    sector_t sector = bio->bi_iter.bi_sector;
    sector_t nr = bio->bi_iter.bi_size >> 9;
    if (sector + nr > RD_SECTORS) {
        bio_endio(bio, -EIO);
        return;
    }
    if (rd->bad_sector >= sector && rd->bad_sector < sector + nr) {
        bio_endio(bio, -EIO);
        return;
    }
    bool write = bio_data_dir(bio) == WRITE;
    atomic_inc(write ? &rd->writes : &rd->reads);
    struct bio_vec bv;
    struct bvec_iter iter;
    unsigned char *at = rd->data + (sector << 9);
    bio_for_each_segment(bv, bio, iter) {
        char *p = (char *)kmap_atomic(bv.bv_page) + bv.bv_offset;
        if (write)
            memcpy(at, p, bv.bv_len);
        else
            memcpy(p, at, bv.bv_len);
        kunmap_atomic(p - bv.bv_offset);
        at += bv.bv_len;
    }
    bio_endio(bio, 0);
}

const struct block_device_operations rd_fops = {};

// The byte at device offset off in the fresh pattern.
unsigned char pattern(unsigned long off)
{
    return (unsigned char)((off * 7) ^ (off >> 9));
}

ramdisk *rd_create(int minors)
{
    auto *rd = (ramdisk *)kzalloc(sizeof(ramdisk), GFP_KERNEL);
    if (!rd)
        return nullptr;
    rd->bad_sector = ~(sector_t)0;
    rd->data = (unsigned char *)vmalloc(RD_SECTORS << 9);
    rd->major = register_blkdev(0, "buftest");
    rd->q = blk_alloc_queue(GFP_KERNEL);
    rd->disk = alloc_disk(minors);
    if (!rd->data || rd->major <= 0 || !rd->q || !rd->disk) {
        kfree(rd);
        return nullptr;
    }
    for (unsigned long i = 0; i < (RD_SECTORS << 9); i++)
        rd->data[i] = pattern(i);
    rd->q->queuedata = rd;
    blk_queue_make_request(rd->q, rd_make_request);
    rd->disk->major = rd->major;
    rd->disk->first_minor = 0;
    rd->disk->fops = &rd_fops;
    rd->disk->queue = rd->q;
    rd->disk->private_data = rd;
    snprintf(rd->disk->disk_name, sizeof(rd->disk->disk_name), "buftest%d", rd->major);
    set_capacity(rd->disk, RD_SECTORS);
    add_disk(rd->disk);
    the_rd = rd;
    return rd;
}

void rd_destroy(ramdisk *rd)
{
    del_gendisk(rd->disk);
    put_disk(rd->disk);
    blk_cleanup_queue(rd->q);
    unregister_blkdev((unsigned)rd->major, "buftest");
    vfree(rd->data);
    kfree(rd);
}

struct block_device *rd_open(ramdisk *rd, int partno, fmode_t mode, void *holder)
{
    return blkdev_get_by_dev(MKDEV(rd->major, partno), mode, holder);
}

// A disk opened read-write with one block size, closed at the end.
struct rd_session {
    ramdisk *rd = nullptr;
    struct block_device *bdev = nullptr;
    bool ok = false;

    explicit rd_session(unsigned blocksize)
    {
        rd = rd_create(1);
        if (!rd)
            return;
        bdev = rd_open(rd, 0, FMODE_READ | FMODE_WRITE, nullptr);
        if (IS_ERR(bdev)) {
            bdev = nullptr;
            return;
        }
        ok = set_blocksize(bdev, (int)blocksize) == 0;
    }
    ~rd_session()
    {
        if (bdev)
            blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
        if (rd)
            rd_destroy(rd);
    }
};

bool bh_matches_device(ramdisk *rd, struct buffer_head *bh)
{
    const unsigned char *dev = rd->data + bh->b_blocknr * bh->b_size;
    return memcmp(bh->b_data, dev, bh->b_size) == 0;
}

} // namespace

// __bread reads the block's bytes once; a second lookup of the block is the
// same buffer and needs no I/O.
KTEST(buffer, bread_reads_the_device_and_getblk_aliases_it)
{
    rd_session s(1024);
    KASSERT(s.ok);
    struct buffer_head *bh = __bread(s.bdev, 5, 1024);
    KASSERT(bh);
    KEXPECT(buffer_uptodate(bh) && buffer_mapped(bh));
    KEXPECT_EQ(bh->b_blocknr, (sector_t)5);
    KEXPECT(bh_matches_device(s.rd, bh));
    int reads = atomic_read(&s.rd->reads);
    KEXPECT(reads >= 1);

    struct buffer_head *again = __getblk(s.bdev, 5, 1024);
    KEXPECT(again == bh);
    struct buffer_head *third = __bread(s.bdev, 5, 1024);
    KEXPECT(third == bh);
    KEXPECT_EQ(atomic_read(&s.rd->reads), reads);
    // A neighbour on the same page is another buffer of that page.
    struct buffer_head *nb = __getblk(s.bdev, 4, 1024);
    KEXPECT(nb && nb != bh && nb->b_page == bh->b_page);
    brelse(nb);
    brelse(third);
    brelse(again);
    brelse(bh);
}

// Every block size from 512 to the page size: the page is cut into that
// many buffers, each naming its own device block and holding its bytes.
KTEST(buffer, block_sizes_512_to_4096_share_one_page)
{
    static const unsigned sizes[] = { 512, 1024, 2048, 4096 };
    for (unsigned size : sizes) {
        rd_session s(size);
        KASSERT(s.ok, "size %u", size);
        KEXPECT_EQ(s.bdev->bd_block_size, size);
        sector_t block = (3 * PAGE_SIZE) / size + 1;
        if (size == PAGE_SIZE)
            block = 3;
        struct buffer_head *bh = __bread(s.bdev, block, size);
        KASSERT(bh, "size %u", size);
        KEXPECT(bh_matches_device(s.rd, bh), "size %u", size);
        KEXPECT_EQ(bh->b_page->index, (pgoff_t)3, "size %u", size);
        struct buffer_head *head = page_buffers(bh->b_page);
        unsigned n = 0;
        struct buffer_head *p = head;
        do {
            KEXPECT_EQ(p->b_size, (size_t)size);
            KEXPECT_EQ(p->b_blocknr, (sector_t)(3 * PAGE_SIZE / size + n), "size %u", size);
            KEXPECT_EQ(bh_offset(p), (unsigned long)(n * size));
            n++;
            p = p->b_this_page;
        } while (p != head);
        KEXPECT_EQ(n, (unsigned)(PAGE_SIZE / size));
        brelse(bh);
    }
}

// Sizes that are no block size, and blocks past the device's end.
KTEST(buffer, getblk_refuses_bad_sizes_and_blocks_past_the_end)
{
    rd_session s(1024);
    KASSERT(s.ok);
    {
        ktest_console_capture cap;
        KEXPECT(__getblk(s.bdev, 0, 256) == nullptr);
        KEXPECT(cap.contains("getblk(): invalid block size 256 requested"));
        KEXPECT(__getblk(s.bdev, 0, 8192) == nullptr);
        KEXPECT(__getblk(s.bdev, 0, 1000) == nullptr);
    }
    sector_t last = (RD_SECTORS << 9) / 1024 - 1;
    struct buffer_head *bh = __getblk(s.bdev, last, 1024);
    KEXPECT(bh && buffer_mapped(bh));
    brelse(bh);
    KEXPECT(__getblk(s.bdev, last + 1, 1024) == nullptr);
    KEXPECT(__bread(s.bdev, last + 100, 1024) == nullptr);
    KEXPECT(set_blocksize(s.bdev, 768) == -EINVAL);
    KEXPECT(set_blocksize(s.bdev, 8192) == -EINVAL);
}

// A dirty buffer reaches the device through sync_dirty_buffer, once.
KTEST(buffer, sync_dirty_buffer_writes_once)
{
    rd_session s(2048);
    KASSERT(s.ok);
    struct buffer_head *bh = __bread(s.bdev, 7, 2048);
    KASSERT(bh);
    memset(bh->b_data, 0xa5, 2048);
    mark_buffer_dirty(bh);
    KEXPECT(buffer_dirty(bh) && PageDirty(bh->b_page));
    int writes = atomic_read(&s.rd->writes);
    KEXPECT_EQ(sync_dirty_buffer(bh), 0);
    KEXPECT_EQ(atomic_read(&s.rd->writes), writes + 1);
    KEXPECT(!buffer_dirty(bh));
    KEXPECT_EQ(s.rd->data[7 * 2048], 0xa5);
    KEXPECT_EQ(s.rd->data[7 * 2048 + 2047], 0xa5);
    KEXPECT_EQ(s.rd->data[7 * 2048 + 2048], pattern(7 * 2048 + 2048));
    // Clean now: nothing more is written.
    KEXPECT_EQ(sync_dirty_buffer(bh), 0);
    KEXPECT_EQ(atomic_read(&s.rd->writes), writes + 1);
    brelse(bh);
}

// An injected device error: the read gives no buffer, the write reports
// -EIO and marks the buffer, and neither counts as success.
KTEST(buffer, device_errors_reach_the_caller)
{
    rd_session s(1024);
    KASSERT(s.ok);
    s.rd->bad_sector = 9 * 2;  // block 9
    {
        ktest_console_capture cap;
        KEXPECT(__bread(s.bdev, 9, 1024) == nullptr);
        struct buffer_head *bh = __getblk(s.bdev, 9, 1024);
        KASSERT(bh);
        KEXPECT(!buffer_uptodate(bh));
        lock_buffer(bh);
        KEXPECT_EQ(bh_submit_read(bh), -EIO);

        // The write of a block that was read while the disk was sound.
        s.rd->bad_sector = ~(sector_t)0;
        lock_buffer(bh);
        KEXPECT_EQ(bh_submit_read(bh), 0);
        s.rd->bad_sector = 9 * 2 + 1;
        mark_buffer_dirty(bh);
        KEXPECT_EQ(sync_dirty_buffer(bh), -EIO);
        KEXPECT(buffer_write_io_error(bh));
        KEXPECT(!buffer_uptodate(bh));
        brelse(bh);
    }
}

// A block number from a disk that, scaled to sectors, would wrap to the
// start of the device: the request fails instead of reaching block 1.
KTEST(buffer, a_block_number_past_every_sector_reaches_no_block)
{
    rd_session s(1024);
    KASSERT(s.ok);
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    KASSERT(page);
    struct buffer_head *bh = alloc_buffer_head(GFP_KERNEL);
    KASSERT(bh);
    bh->b_size = 1024;
    set_bh_page(bh, page, 0);
    bh->b_bdev = s.bdev;
    bh->b_blocknr = ((sector_t)1 << 63) + 1;      // twice that wraps to sector 2
    set_buffer_mapped(bh);
    int reads = atomic_read(&s.rd->reads);
    {
        ktest_console_capture quiet;
        lock_buffer(bh);
        KEXPECT_EQ(bh_submit_read(bh), -EIO);
    }
    KEXPECT_EQ(atomic_read(&s.rd->reads), reads);
    KEXPECT(!buffer_locked(bh) && !atomic_read(&bh->b_count));
    free_buffer_head(bh);
    __free_page(page);
}

// A write into part of a page that is not up to date reads the partly
// covered blocks first and only those.
KTEST(buffer, partial_page_write_reads_only_the_partial_blocks)
{
    rd_session s(1024);
    KASSERT(s.ok);
    struct address_space *mapping = s.bdev->bd_inode->i_mapping;
    struct page *page = nullptr;
    void *fsdata = nullptr;
    int reads = atomic_read(&s.rd->reads);
    loff_t pos = 2 * PAGE_SIZE + 100;
    KASSERT(mapping->a_ops->write_begin(nullptr, mapping, pos, 2000, 0, &page, &fsdata) == 0);
    KASSERT(page);
    KEXPECT_EQ(atomic_read(&s.rd->reads), reads + 2);
    struct buffer_head *b0 = page_buffers(page);
    struct buffer_head *b1 = b0->b_this_page, *b2 = b1->b_this_page, *b3 = b2->b_this_page;
    KEXPECT(buffer_uptodate(b0) && buffer_uptodate(b2));
    KEXPECT(!buffer_uptodate(b1) && !buffer_uptodate(b3));

    char *kaddr = (char *)kmap_atomic(page);
    memset(kaddr + 100, 0x5a, 2000);
    kunmap_atomic(kaddr);
    get_page(page);
    KEXPECT_EQ(mapping->a_ops->write_end(nullptr, mapping, pos, 2000, 2000, page, fsdata), 2000);
    KEXPECT(buffer_dirty(b0) && buffer_dirty(b1) && buffer_dirty(b2) && !buffer_dirty(b3));
    KEXPECT(!PageUptodate(page) && !PageLocked(page) && PageDirty(page));
    page_cache_release(page);

    KEXPECT_EQ(sync_blockdev(s.bdev), 0);
    unsigned long base = 2 * PAGE_SIZE;
    KEXPECT_EQ(s.rd->data[base + 99], pattern(base + 99));
    KEXPECT_EQ(s.rd->data[base + 100], 0x5a);
    KEXPECT_EQ(s.rd->data[base + 2099], 0x5a);
    KEXPECT_EQ(s.rd->data[base + 2100], pattern(base + 2100));
    KEXPECT_EQ(s.rd->data[base + 3072], pattern(base + 3072));
}

namespace {

struct block_device *mkwrite_bdev;
int mkwrite_maps;

int counting_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    if (create)
        mkwrite_maps++;
    bh->b_bdev = mkwrite_bdev;
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

} // namespace

// A write fault on the page that holds the file's last byte prepares all of
// its blocks up to that byte, also when the size fills the page whole.
KTEST(buffer, a_write_fault_on_the_last_page_maps_its_blocks)
{
    rd_session s(1024);
    KASSERT(s.ok);
    struct inode *inode = s.bdev->bd_inode;
    struct address_space *mapping = inode->i_mapping;
    KASSERT(i_size_read(inode) == (loff_t)RD_SECTORS << 9);
    pgoff_t last = (pgoff_t)((RD_SECTORS << 9) >> PAGE_SHIFT) - 1;
    // Up to date, with no buffers yet: nothing is read, every block is mapped.
    struct page *page = grab_cache_page(mapping, last);
    KASSERT(page);
    char *kaddr = (char *)kmap_atomic(page);
    memcpy(kaddr, s.rd->data + ((unsigned long)last << PAGE_SHIFT), PAGE_SIZE);
    kunmap_atomic(kaddr);
    SetPageUptodate(page);
    unlock_page(page);

    struct file file = {};
    file.f_inode = inode;
    struct vm_area_struct vma = {};
    vma.vm_file = &file;
    struct vm_fault vmf = {};
    vmf.page = page;
    mkwrite_bdev = s.bdev;
    mkwrite_maps = 0;
    KEXPECT_EQ(__block_page_mkwrite(&vma, &vmf, counting_get_block), 0);
    KEXPECT(PageLocked(page) && PageDirty(page));
    KEXPECT_EQ(mkwrite_maps, (int)(PAGE_SIZE / 1024));
    struct buffer_head *head = page_buffers(page), *bh = head;
    do {
        KEXPECT(buffer_mapped(bh) && buffer_dirty(bh), "block %llu",
                (unsigned long long)bh->b_blocknr);
        bh = bh->b_this_page;
    } while (bh != head);
    unlock_page(page);
    page_cache_release(page);
}

// Freeing a page's buffers: refused while any is referenced, dirty or
// locked; an idle clean page loses them and its extra reference.
KTEST(buffer, try_to_free_buffers_refuses_busy_buffers)
{
    rd_session s(1024);
    KASSERT(s.ok);
    enum { REF, DIRTY, LOCKED, IDLE };
    for (int kind = REF; kind <= IDLE; kind++) {
        struct buffer_head *bh = __bread(s.bdev, 4 * (sector_t)(kind + 1) + 1, 1024);
        KASSERT(bh);
        struct page *page = bh->b_page;
        get_page(page);
        invalidate_bh_lrus();
        if (kind == DIRTY)
            mark_buffer_dirty(bh);
        if (kind == LOCKED)
            lock_buffer(bh);
        if (kind != REF)
            brelse(bh);
        int count = page_count(page);
        lock_page(page);
        int freed = try_to_free_buffers(page);
        KEXPECT_EQ(freed, kind == IDLE ? 1 : 0, "kind %d", kind);
        KEXPECT_EQ(!!PagePrivate(page), kind != IDLE);
        KEXPECT_EQ(page_count(page), kind == IDLE ? count - 1 : count);
        if (kind == DIRTY)
            KEXPECT(PageDirty(page));
        unlock_page(page);
        if (kind == REF)
            brelse(bh);
        if (kind == LOCKED) {
            unlock_buffer(bh);
        }
        if (kind == DIRTY) {
            get_bh(bh);
            sync_dirty_buffer(bh);
            brelse(bh);
        }
        page_cache_release(page);
    }
}

// Invalidation discards the buffers from the offset on; from offset 0 the
// page loses them; kill_bdev empties the device cache.
KTEST(buffer, invalidation_and_truncation_drop_buffers)
{
    rd_session s(1024);
    KASSERT(s.ok);
    struct buffer_head *bh = __bread(s.bdev, 8, 1024);
    KASSERT(bh);
    struct page *page = bh->b_page;
    get_page(page);
    brelse(bh);
    invalidate_bh_lrus();
    lock_page(page);
    block_invalidatepage(page, 1024, 3072);
    struct buffer_head *b0 = page_buffers(page);
    KEXPECT(buffer_mapped(b0));
    KEXPECT(!buffer_mapped(b0->b_this_page) && !buffer_mapped(b0->b_this_page->b_this_page));
    block_invalidatepage(page, 0, PAGE_SIZE);
    KEXPECT(!PagePrivate(page));
    unlock_page(page);
    page_cache_release(page);

    struct buffer_head *d = __getblk(s.bdev, 12, 1024);
    KASSERT(d);
    memset(d->b_data, 1, 1024);
    set_buffer_uptodate(d);
    mark_buffer_dirty(d);
    brelse(d);
    int writes = atomic_read(&s.rd->writes);
    kill_bdev(s.bdev);
    KEXPECT_EQ(s.bdev->bd_inode->i_mapping->nrpages, 0UL);
    KEXPECT(__find_get_block(s.bdev, 12, 1024) == nullptr);
    // Truncation throws the dirty data away.
    KEXPECT_EQ(atomic_read(&s.rd->writes), writes);
}

// Associated buffers: the inode's fsync writes them; a failed write
// surfaces as -EIO and as the error flag of the inode's mapping.
KTEST(buffer, sync_mapping_buffers_writes_associated_buffers)
{
    rd_session s(1024);
    KASSERT(s.ok);
    struct inode *inode = new_inode(s.bdev->bd_inode->i_sb);
    KASSERT(inode);
    struct buffer_head *a = __bread(s.bdev, 20, 1024);
    struct buffer_head *b = __bread(s.bdev, 21, 1024);
    KASSERT(a && b);
    a->b_data[0] = 'a';
    b->b_data[0] = 'b';
    mark_buffer_dirty_inode(a, inode);
    mark_buffer_dirty_inode(b, inode);
    KEXPECT(inode_has_buffers(inode));
    int writes = atomic_read(&s.rd->writes);
    KEXPECT_EQ(sync_mapping_buffers(inode->i_mapping), 0);
    KEXPECT(atomic_read(&s.rd->writes) >= writes + 1);
    KEXPECT_EQ(s.rd->data[20 * 1024], 'a');
    KEXPECT_EQ(s.rd->data[21 * 1024], 'b');
    KEXPECT(!inode_has_buffers(inode));

    s.rd->bad_sector = 21 * 2;
    b->b_data[0] = 'B';
    mark_buffer_dirty_inode(b, inode);
    {
        ktest_console_capture cap;
        KEXPECT_EQ(sync_mapping_buffers(inode->i_mapping), -EIO);
    }
    KEXPECT(test_bit(AS_EIO, &inode->i_mapping->flags));
    s.rd->bad_sector = ~(sector_t)0;
    brelse(a);
    brelse(b);
    invalidate_inode_buffers(inode);
    iput(inode);
}

// Exclusive claims: same holder twice is fine, another holder is refused;
// a held partition blocks others' claims of the whole disk but not of a
// sibling partition.
KTEST(buffer, exclusive_opens_conflict)
{
    ramdisk *rd = rd_create(4);
    KASSERT(rd);
    struct hd_struct *part1 = add_partition(rd->disk, 1, 64, 512, 0, nullptr);
    struct hd_struct *part2 = add_partition(rd->disk, 2, 1024, 512, 0, nullptr);
    KASSERT(!IS_ERR_OR_NULL(part1) && !IS_ERR_OR_NULL(part2));
    int holder_a, holder_b;
    const fmode_t ex = FMODE_READ | FMODE_EXCL;

    struct block_device *p1 = rd_open(rd, 1, ex, &holder_a);
    KASSERT(!IS_ERR(p1));
    KEXPECT_EQ(i_size_read(p1->bd_inode), (loff_t)512 << 9);
    struct block_device *p1again = rd_open(rd, 1, ex, &holder_a);
    KEXPECT(!IS_ERR(p1again));
    KEXPECT(PTR_ERR(rd_open(rd, 1, ex, &holder_b)) == -EBUSY);
    KEXPECT(PTR_ERR(rd_open(rd, 0, ex, &holder_b)) == -EBUSY);
    struct block_device *p2 = rd_open(rd, 2, ex, &holder_b);
    KEXPECT(!IS_ERR(p2));
    // Non-exclusive opens always proceed.
    struct block_device *whole = rd_open(rd, 0, FMODE_READ, nullptr);
    KEXPECT(!IS_ERR(whole));
    KEXPECT_EQ(whole->bd_part_count, 2u);

    if (!IS_ERR(whole))
        blkdev_put(whole, FMODE_READ);
    if (!IS_ERR(p2))
        blkdev_put(p2, ex);
    if (!IS_ERR(p1again))
        blkdev_put(p1again, ex);
    blkdev_put(p1, ex);

    // Once released, the whole disk can be claimed, and then refuses
    // others' claims of its partitions.
    struct block_device *w = rd_open(rd, 0, ex, &holder_b);
    KASSERT(!IS_ERR(w));
    KEXPECT(PTR_ERR(rd_open(rd, 1, ex, &holder_a)) == -EBUSY);
    blkdev_put(w, ex);
    rd_destroy(rd);
}

// Inodes of a super block that sits on a device write back through the
// device's own queue, not the default backing device.
KTEST(buffer, inodes_on_a_device_use_its_backing_device)
{
    rd_session s(1024);
    KASSERT(s.ok);
    static const struct super_operations no_ops = {};
    auto *sb = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_KERNEL);
    KASSERT(sb);
    sb->s_op = &no_ops;
    sb->s_blocksize = 1024;
    sb->s_blocksize_bits = 10;
    struct backing_dev_info *want = &s.rd->q->backing_dev_info;
    KEXPECT(s.bdev->bd_inode->i_mapping->backing_dev_info == want);

    struct inode *plain = alloc_inode(sb);
    sb->s_bdev = s.bdev;
    struct inode *on_dev = alloc_inode(sb);
    KASSERT(plain && on_dev);
    KEXPECT(plain->i_mapping->backing_dev_info == &default_backing_dev_info);
    KEXPECT(on_dev->i_mapping->backing_dev_info == want);
    KEXPECT_EQ(on_dev->i_blkbits, 10u);
    destroy_inode(on_dev);
    destroy_inode(plain);
    rcu_barrier();
    kfree(sb);
}

namespace {

struct race {
    struct block_device *bdev;
    struct buffer_head *seen[NR_CPUS];
    atomic_t left;
    struct completion done;
};

int race_fn(void *arg)
{
    auto *r = (race *)arg;
    int cpu = raw_smp_processor_id();
    struct buffer_head *first = nullptr;
    for (int i = 0; i < 200; i++) {
        struct buffer_head *bh = __bread(r->bdev, 33, 512);
        if (!first)
            first = bh;
        else if (bh != first)
            first = (struct buffer_head *)ERR_PTR(-EINVAL);
        brelse(bh);
        // Other blocks of other pages churn the LRU meanwhile.
        brelse(__getblk(r->bdev, 64 + (sector_t)((i * 8 + cpu) % 512), 512));
    }
    r->seen[cpu] = first;
    if (atomic_dec_and_test(&r->left))
        complete(&r->done);
    return 0;
}

} // namespace

// Lookups of one block on every CPU, with the LRUs churning, all get one
// buffer: no CPU grows a second copy of the page.
KTEST(buffer, concurrent_lookups_share_one_buffer)
{
    rd_session s(512);
    KASSERT(s.ok);
    auto *r = (race *)kzalloc(sizeof(race), GFP_KERNEL);
    KASSERT(r);
    r->bdev = s.bdev;
    init_completion(&r->done);
    int cpu, n = 0;
    for_each_online_cpu(cpu)
        n++;
    atomic_set(&r->left, n);
    for_each_online_cpu(cpu) {
        struct task_struct *t = kthread_create(race_fn, r, "bufrace/%d", cpu);
        KASSERT(!IS_ERR(t));
        kthread_bind(t, (unsigned)cpu);
        wake_up_process(t);
    }
    KASSERT(wait_for_completion_timeout(&r->done, 120 * HZ));
    struct buffer_head *one = nullptr;
    for_each_online_cpu(cpu) {
        KEXPECT(r->seen[cpu] && !IS_ERR(r->seen[cpu]), "cpu %d", cpu);
        if (!one)
            one = r->seen[cpu];
        KEXPECT(r->seen[cpu] == one, "cpu %d", cpu);
    }
    invalidate_bh_lrus();
    kfree(r);
}
