// In-kernel tests of extending writes (cont_write_begin and its family) and
// of writes that keep no buffers on the page (nobh_*), on the test file
// system of fs/blockfs_ktest.h. Data is checked on the disk after
// writeback.
#include <tovra/ktest.h>
#include <tovra/slab.h>
#include <tovra/mutex.h>
#include "blockfs_ktest.h"

using namespace blockfs_ktest;

namespace {

bfile *file_of(struct address_space *mapping)
{
    return (bfile *)mapping->host->i_private;
}

int cont_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
               unsigned flags, struct page **pagep, void **fsdata)
{
    return cont_write_begin(file, mapping, pos, len, flags, pagep, fsdata, blockfs_get_block,
                            &file_of(mapping)->bytes);
}

// The allocated end follows what was committed.
int cont_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
             unsigned copied, struct page *page, void *fsdata)
{
    bfile *f = file_of(mapping);
    int ret = generic_write_end(file, mapping, pos, len, copied, page, fsdata);
    if (ret >= 0 && pos + ret > f->bytes)
        f->bytes = pos + ret;
    return ret;
}

int plain_readpage(struct file *file, struct page *page)
{
    return mpage_readpage(page, blockfs_get_block);
}

int plain_writepage(struct page *page, struct writeback_control *wbc)
{
    return block_write_full_page(page, blockfs_get_block, wbc);
}

int some_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    return mpage_writepages(mapping, wbc, blockfs_get_block);
}

const struct address_space_operations cont_aops = {
    .writepage = plain_writepage,
    .readpage = plain_readpage,
    .writepages = some_writepages,
    .set_page_dirty = __set_page_dirty_buffers,
    .write_begin = cont_begin,
    .write_end = cont_end,
};

int nobh_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
               unsigned flags, struct page **pagep, void **fsdata)
{
    return nobh_write_begin(mapping, pos, len, flags, pagep, fsdata, blockfs_get_block);
}

int nobh_page(struct page *page, struct writeback_control *wbc)
{
    return nobh_writepage(page, blockfs_get_block, wbc);
}

const struct address_space_operations nobh_aops = {
    .writepage = nobh_page,
    .readpage = plain_readpage,
    .writepages = some_writepages,
    .set_page_dirty = __set_page_dirty_buffers,
    .write_begin = nobh_begin,
    .write_end = nobh_write_end,
};

// Writes len bytes of buf at pos through the mapping's write_begin and
// write_end, as a buffered write does; bytes written or an error.
long kwrite(bfile *f, loff_t pos, const void *buf, size_t len)
{
    struct address_space *mapping = f->inode->i_mapping;
    size_t done = 0;
    long ret = 0;
    mutex_lock(&f->inode->i_mutex);
    while (done < len) {
        unsigned off = (unsigned)((pos + done) & (PAGE_SIZE - 1));
        unsigned n = (unsigned)min_t(size_t, PAGE_SIZE - off, len - done);
        struct page *page;
        void *fsdata;
        int err = pagecache_write_begin(nullptr, mapping, pos + done, n, 0, &page, &fsdata);
        if (err) {
            ret = err;
            break;
        }
        char *p = (char *)kmap(page);
        memcpy(p + off, (const char *)buf + done, n);
        kunmap(page);
        err = pagecache_write_end(nullptr, mapping, pos + done, n, n, page, fsdata);
        if (err < 0) {
            ret = err;
            break;
        }
        done += (size_t)err;
    }
    mutex_unlock(&f->inode->i_mutex);
    return done ? (long)done : ret;
}

// Writes page 0 of f through its writepage, as writeback of that page
// does, and waits for it; the writepage's result.
int write_page0(bfile *f)
{
    struct address_space *mapping = f->inode->i_mapping;
    struct page *page = find_lock_page(mapping, 0);
    if (!page)
        return -ENOENT;
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;
    int ret = 0;
    if (clear_page_dirty_for_io(page))
        ret = mapping->a_ops->writepage(page, &wbc);
    else
        unlock_page(page);
    wait_on_page_writeback(page);
    page_cache_release(page);
    return ret;
}

} // namespace

// An allocated end past what a page index covers (a bad disk's) lies past
// every write: nothing is zero-filled, the data before the write stays and
// the size does not move.
KTEST(block_write, cont_allocated_end_past_the_page_index_fills_nothing)
{
    blockfs fs(1024, 100);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(PAGE_SIZE, &cont_aops);
    KASSERT(f);
    for (int b = 0; b < 4; b++)
        f->map[b] = 50 + b;
    const loff_t far = ((loff_t)1 << 44) + 200;
    f->bytes = far;
    u8 data[100];
    fill_pat(data, sizeof(data), 5, 1000);
    KEXPECT_EQ(kwrite(f, 1000, data, sizeof(data)), 100L);
    KEXPECT_EQ(f->bytes, far);
    KEXPECT_EQ(i_size_read(f->inode), (loff_t)PAGE_SIZE);
    i_size_write(f->inode, PAGE_SIZE);
    KEXPECT_EQ(filemap_write_and_wait(f->inode->i_mapping), 0);
    u8 *disk = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    KASSERT(disk && disk_bytes(fs, f, 0, PAGE_SIZE, disk));
    KEXPECT_EQ(check_pat(disk, 1000, 0xd1, 50 * 1024), -1L, "zeroed before the write");
    KEXPECT_EQ(check_pat(disk + 1000, 100, 5, 1000), -1L);
    KEXPECT_EQ(check_pat(disk + 1100, PAGE_SIZE - 1100, 0xd1, 50 * 1024 + 1100), -1L);
    kfree(disk);
}

// A file size past what a page index covers (a bad disk's, or a device of
// 16 TiB) puts page 0 wholly inside the file: both page writers write it
// whole, neither drops it nor zeroes its tail.
KTEST(block_write, a_size_past_the_page_index_writes_the_page_whole)
{
    static const struct {
        const char *name;
        const struct address_space_operations *aops;
        loff_t size;
    } cases[] = {
        {"through buffers, 16 TiB", &cont_aops, (loff_t)1 << 44},
        {"through buffers, 16 TiB + 100", &cont_aops, ((loff_t)1 << 44) + 100},
        {"without buffers, 16 TiB", &nobh_aops, (loff_t)1 << 44},
        {"without buffers, 16 TiB + 100", &nobh_aops, ((loff_t)1 << 44) + 100},
    };
    for (auto &c : cases) {
        blockfs fs(1024, 200);
        KASSERT(fs.ok());
        bfile *f = fs.new_file(PAGE_SIZE, c.aops);
        KASSERT(f);
        for (int b = 0; b < 4; b++)
            f->map[b] = 100 + b;
        KASSERT(dirty_page(f, 0, 6));
        i_size_write(f->inode, c.size);
        long writes = fs.writes();
        KEXPECT_EQ(write_page0(f), 0, "%s", c.name);
        i_size_write(f->inode, PAGE_SIZE);
        KEXPECT(fs.writes() > writes, "%s: not written", c.name);
        KEXPECT_EQ(disk_has(fs, f, 0, PAGE_SIZE, 6), -1L, "%s", c.name);
    }
}

// A write into page 3 of a file whose allocated data ends at 1000 (1 KiB
// blocks): the allocated end is raised to 1024, everything from there to
// the write is zeroes on disk and allocated, the first 1000 bytes are kept.
// A write inside the allocated data zero-fills nothing.
KTEST(block_write, cont_write_begin_zero_fills_up_to_the_write)
{
    blockfs fs(1024, 100);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(1000, &cont_aops);
    KASSERT(f);
    f->map[0] = 50;
    f->bytes = 1000;
    const loff_t pos = 3 * PAGE_SIZE + 200;
    u8 data[100];
    fill_pat(data, sizeof(data), 3, (u64)pos);
    KEXPECT_EQ(kwrite(f, pos, data, sizeof(data)), 100L);
    // Raised to the block boundary before the write, as a partial block
    // counts as allocated.
    KEXPECT_EQ(f->bytes, ALIGN(pos + 100, 1024));
    KEXPECT_EQ(i_size_read(f->inode), pos + 100);
    KEXPECT_EQ(filemap_write_and_wait(f->inode->i_mapping), 0);
    u8 *disk = (u8 *)kmalloc(4 * PAGE_SIZE, GFP_KERNEL);
    KASSERT(disk);
    KASSERT(disk_bytes(fs, f, 0, (size_t)pos + 100, disk), "a block up to the write is a hole");
    KEXPECT_EQ(check_pat(disk, 1000, 0xd1, 50 * 1024), -1L, "the old data changed");
    KEXPECT_EQ(check_zero(disk + 1024, (size_t)pos - 1024), -1L, "not zeroed");
    KEXPECT_EQ(check_pat(disk + pos, 100, 3, (u64)pos), -1L);

    // Inside the allocated data: no zero fill, nothing allocated.
    long next = fs.next_free;
    loff_t bytes = f->bytes;
    fill_pat(data, sizeof(data), 4, 100);
    KEXPECT_EQ(kwrite(f, 100, data, sizeof(data)), 100L);
    KEXPECT_EQ(f->bytes, bytes);
    KEXPECT_EQ(fs.next_free, next);
    KEXPECT_EQ(filemap_write_and_wait(f->inode->i_mapping), 0);
    KASSERT(disk_bytes(fs, f, 0, 4096, disk));
    KEXPECT_EQ(check_pat(disk + 100, 100, 4, 100), -1L);
    KEXPECT_EQ(check_zero(disk + 1024, 3072), -1L);
    kfree(disk);
}

// A mapping error while zero-filling page 1 is the write's result; page 0
// stays committed and the allocated end keeps that progress.
KTEST(block_write, cont_zero_fill_errors_stop_before_the_write)
{
    blockfs fs(1024, 100);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(1000, &cont_aops);
    KASSERT(f);
    f->map[0] = 50;
    f->bytes = 1000;
    f->fail_at = 5;
    u8 data[16] = {};
    KEXPECT_EQ(kwrite(f, 3 * PAGE_SIZE, data, sizeof(data)), -EIO);
    KEXPECT_EQ(f->bytes, (loff_t)PAGE_SIZE);
    KEXPECT(find_get_page(f->inode->i_mapping, 3) == nullptr, "the write's page was touched");
    f->fail_at = -1;
}

// Extending to a size without data: zeroes up to it, the size and the
// allocated end follow; a size over the file-system limit is refused.
KTEST(block_write, generic_cont_expand_simple_extends_with_zeroes)
{
    blockfs fs(1024, 100);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(1000, &cont_aops);
    KASSERT(f);
    f->map[0] = 50;
    f->bytes = 1000;
    KEXPECT_EQ(generic_cont_expand_simple(f->inode, 10000), 0);
    KEXPECT_EQ(i_size_read(f->inode), (loff_t)10000);
    KEXPECT_EQ(f->bytes, (loff_t)10000);
    KEXPECT_EQ(filemap_write_and_wait(f->inode->i_mapping), 0);
    u8 *disk = (u8 *)kmalloc(10000, GFP_KERNEL);
    KASSERT(disk);
    KASSERT(disk_bytes(fs, f, 0, 10000, disk));
    KEXPECT_EQ(check_pat(disk, 1000, 0xd1, 50 * 1024), -1L);
    KEXPECT_EQ(check_zero(disk + 1024, 10000 - 1024), -1L);
    kfree(disk);
    KEXPECT_EQ(generic_cont_expand_simple(f->inode, f->inode->i_sb->s_maxbytes + 1), -EFBIG);
}

// Writes without buffers on the page, by the shape of the page: after
// write_end the page holds no buffers, and after writeback the disk holds
// the write and the old bytes around it (a block that is read while its
// neighbour is zeroed keeps what it read).
KTEST(block_write, nobh_writes_keep_no_buffers)
{
    static const struct {
        const char *name;
        long map[4];
        loff_t size;
        unsigned from, len;
        bool reads;         // partial blocks were read from disk
    } cases[] = {
        {"whole page of a new file", {HOLE, HOLE, HOLE, HOLE}, 0, 0, 4096, false},
        {"partial write over mapped blocks", {100, 101, 102, 103}, 4096, 700, 1500, true},
        {"mapped block beside a hole", {100, 101, HOLE, HOLE}, 4096, 0, 1500, true},
    };
    for (auto &c : cases) {
        blockfs fs(1024, 200);
        KASSERT(fs.ok());
        bfile *f = fs.new_file(c.size, &nobh_aops);
        KASSERT(f);
        for (int b = 0; b < 4; b++)
            f->map[b] = c.map[b];
        u8 *data = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
        u8 *old = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
        KASSERT(data && old);
        // The bytes the disk held before, zero where nothing was mapped.
        for (int b = 0; b < 4; b++) {
            if (c.map[b] == HOLE)
                memset(old + b * 1024, 0, 1024);
            else
                KASSERT(fs.disk_read(c.map[b], 0, old + b * 1024, 1024));
        }
        fill_pat(data, c.len, 9, c.from);
        long reads = fs.reads();
        KEXPECT_EQ(kwrite(f, c.from, data, c.len), (long)c.len, "%s", c.name);
        KEXPECT_EQ(fs.reads() > reads, c.reads, "%s", c.name);
        struct page *page = find_get_page(f->inode->i_mapping, 0);
        KASSERT(page);
        KEXPECT(!page_has_buffers(page), "%s", c.name);
        KEXPECT(PageDirty(page) && PageUptodate(page), "%s", c.name);
        page_cache_release(page);
        KEXPECT(i_size_read(f->inode) >= (loff_t)(c.from + c.len), "%s", c.name);

        i_size_write(f->inode, PAGE_SIZE);
        KEXPECT_EQ(filemap_write_and_wait(f->inode->i_mapping), 0, "%s", c.name);
        KASSERT(disk_bytes(fs, f, 0, PAGE_SIZE, data), "%s: a hole after writeback", c.name);
        KEXPECT_EQ(check_pat(data + c.from, c.len, 9, c.from), -1L, "%s", c.name);
        long bad = -1;
        for (unsigned i = 0; i < PAGE_SIZE && bad < 0; i++)
            if ((i < c.from || i >= c.from + c.len) && data[i] != old[i])
                bad = (long)i;
        KEXPECT_EQ(bad, -1L, "%s: a byte outside the write changed", c.name);
        kfree(data);
        kfree(old);
    }
}

// A page whose blocks are all mapped and which is up to date needs no
// mapping and no read; write_end just dirties it.
KTEST(block_write, nobh_mapped_to_disk_page_needs_no_mapping)
{
    blockfs fs(1024);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(PAGE_SIZE, &nobh_aops);
    KASSERT(f);
    for (int b = 0; b < 4; b++)
        f->map[b] = 100 + b;
    struct page *page = grab_cache_page(f->inode->i_mapping, 0);
    KASSERT(page);
    mpage_readpage(page, blockfs_get_block);
    wait_on_page_locked(page);
    KASSERT(PageUptodate(page) && PageMappedToDisk(page));
    page_cache_release(page);
    int calls = atomic_read(&f->calls);
    long reads = fs.reads();
    void *fsdata = (void *)1;
    struct page *wp;
    mutex_lock(&f->inode->i_mutex);
    KEXPECT_EQ(nobh_write_begin(f->inode->i_mapping, 100, 10, 0, &wp, &fsdata,
                                blockfs_get_block), 0);
    KEXPECT(fsdata == nullptr);
    KEXPECT_EQ(atomic_read(&f->calls), calls);
    KEXPECT_EQ(fs.reads(), reads);
    KEXPECT_EQ(nobh_write_end(nullptr, f->inode->i_mapping, 100, 10, 10, wp, fsdata), 10);
    mutex_unlock(&f->inode->i_mutex);
    KEXPECT(PageDirty(wp) && !page_has_buffers(wp));
}

// A page mapped to disk whose read failed is not up to date: a short write
// into it reads its blocks first instead of committing what the page held.
KTEST(block_write, nobh_failed_read_is_not_committed)
{
    blockfs fs(1024);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(PAGE_SIZE, &nobh_aops);
    KASSERT(f);
    for (int b = 0; b < 4; b++)
        f->map[b] = 100 + b;
    struct page *page = grab_cache_page(f->inode->i_mapping, 0);
    KASSERT(page);
    KASSERT(testblk_fail_add(fs.dev, TESTBLK_FAIL_READ, 100 * 2, 8) == 0);
    {
        ktest_console_capture quiet;
        mpage_readpage(page, blockfs_get_block);
        wait_on_page_locked(page);
    }
    testblk_fail_clear(fs.dev);
    KASSERT(PageMappedToDisk(page) && !PageUptodate(page));
    page_cache_release(page);
    u8 data[10];
    fill_pat(data, sizeof(data), 2, 100);
    KEXPECT_EQ(kwrite(f, 100, data, sizeof(data)), 10L);
    KEXPECT_EQ(filemap_write_and_wait(f->inode->i_mapping), 0);
    u8 *disk = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    KASSERT(disk && disk_bytes(fs, f, 0, PAGE_SIZE, disk));
    KEXPECT_EQ(check_pat(disk, 100, 0xd1, 100 * 1024), -1L);
    KEXPECT_EQ(check_pat(disk + 100, 10, 2, 100), -1L);
    KEXPECT_EQ(check_pat(disk + 110, PAGE_SIZE - 110, 0xd1, 100 * 1024 + 110), -1L);
    kfree(disk);
}

// get_block fails on the second block of a new page: the chain ends up on
// the page, the new first block zeroed and dirty, the page released.
KTEST(block_write, nobh_mapping_error_attaches_zeroed_new_buffers)
{
    blockfs fs(1024, 200);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(0, &nobh_aops);
    KASSERT(f);
    f->fail_at = 1;
    u8 *data = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    KASSERT(data);
    memset(data, 0x5a, PAGE_SIZE);
    KEXPECT_EQ(kwrite(f, 0, data, PAGE_SIZE), -EIO);
    struct page *page = find_get_page(f->inode->i_mapping, 0);
    KASSERT(page);
    KEXPECT(!PageLocked(page));
    KASSERT(page_has_buffers(page));
    struct buffer_head *first = page_buffers(page);
    KEXPECT(buffer_mapped(first) && buffer_dirty(first) && buffer_uptodate(first));
    KEXPECT_EQ(first->b_blocknr, (sector_t)200);
    u8 *p = (u8 *)kmap(page);
    KEXPECT_EQ(check_zero(p, 1024), -1L);
    kunmap(page);
    page_cache_release(page);
    // Once the file covers it, the new block reaches the disk as zeroes.
    f->fail_at = -1;
    i_size_write(f->inode, 1024);
    KEXPECT_EQ(filemap_write_and_wait(f->inode->i_mapping), 0);
    KASSERT(fs.disk_read(200, 0, data, 1024));
    KEXPECT_EQ(check_zero(data, 1024), -1L);
    kfree(data);
}

// Truncation inside a block zeroes the rest of that block on disk, without
// buffers; at a block boundary or over a hole nothing changes.
KTEST(block_write, nobh_truncate_page_zeroes_the_tail_of_the_block)
{
    static const struct {
        const char *name;
        long map1;
        loff_t to;
    } cases[] = {
        {"inside a block", 101, 1500},
        {"at a block boundary", 101, 2048},
        {"over a hole", HOLE, 1500},
    };
    for (auto &c : cases) {
        blockfs fs(1024);
        KASSERT(fs.ok());
        bfile *f = fs.new_file(PAGE_SIZE, &nobh_aops);
        KASSERT(f);
        f->map[0] = 100;
        f->map[1] = c.map1;
        f->map[2] = 102;
        f->map[3] = 103;
        long writes = fs.writes();
        KEXPECT_EQ(nobh_truncate_page(f->inode->i_mapping, c.to, blockfs_get_block), 0,
                   "%s", c.name);
        KEXPECT_EQ(filemap_write_and_wait(f->inode->i_mapping), 0, "%s", c.name);
        struct page *page = find_get_page(f->inode->i_mapping, 0);
        if (page) {
            KEXPECT(!page_has_buffers(page), "%s", c.name);
            page_cache_release(page);
        }
        static u8 buf[1024];            // off the stack
        KASSERT(fs.disk_read(101, 0, buf, sizeof(buf)));
        if (c.map1 != HOLE && (c.to & 1023)) {
            unsigned at = (unsigned)(c.to & 1023);
            KEXPECT_EQ(check_pat(buf, at, 0xd1, 101 * 1024), -1L, "%s", c.name);
            KEXPECT_EQ(check_zero(buf + at, 1024 - at), -1L, "%s", c.name);
        } else {
            KEXPECT_EQ(check_pat(buf, 1024, 0xd1, 101 * 1024), -1L, "%s", c.name);
            KEXPECT_EQ(fs.writes(), writes, "%s", c.name);
        }
    }
}
