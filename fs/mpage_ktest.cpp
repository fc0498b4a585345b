// In-kernel tests of multi-page I/O on the test file system of
// fs/blockfs_ktest.h: pages whose blocks follow each other on disk travel in
// one bio without buffer heads; any other page shape goes through the
// buffer path alone and still reads and writes the right bytes.
#include <tovra/ktest.h>
#include <tovra/slab.h>
#include <tovra/swap.h>
#include "blockfs_ktest.h"

using namespace blockfs_ktest;

namespace {

// What page `index` of f must hold: the disk bytes of its mapped blocks,
// zeroes for holes and past the end of the file.
bool page_is_right(blockfs &fs, bfile *f, struct page *page, long *bad)
{
    const unsigned bs = fs.blocksize();
    u8 *want = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!want)
        return false;
    loff_t size = i_size_read(f->inode);
    for (unsigned off = 0; off < PAGE_SIZE; off += bs) {
        loff_t pos = ((loff_t)page->index << PAGE_SHIFT) + off;
        long fblock = (long)(pos >> fs.blkbits);
        if (pos >= size || fblock >= MAP_MAX || f->map[fblock] == HOLE)
            memset(want + off, 0, bs);
        else
            fs.disk_read(f->map[fblock], 0, want + off, bs);
        // A block that holds the end of the file is read whole.
    }
    u8 *have = (u8 *)kmap(page);
    *bad = -1;
    for (unsigned i = 0; i < PAGE_SIZE; i++) {
        if (have[i] != want[i]) {
            *bad = i;
            break;
        }
    }
    kunmap(page);
    kfree(want);
    return *bad < 0;
}

// Reads pages [first, first + n) of f through the read-ahead entry point
// and waits for them.
void readahead(bfile *f, pgoff_t first, unsigned n, get_block_t *get_block = blockfs_get_block)
{
    LIST_HEAD(pages);
    for (unsigned i = 0; i < n; i++) {
        struct page *page = alloc_pages(mapping_gfp_mask(f->inode->i_mapping) | __GFP_COLD, 0);
        if (!page)
            break;
        page->index = first + i;
        list_add(&page->lru, &pages);
    }
    mpage_readpages(f->inode->i_mapping, &pages, n, get_block);
}

// File block FAR + b is the test file's block b: a file beyond 2^32 blocks.
constexpr sector_t FAR = (sector_t)1 << 32;

int far_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    return blockfs_get_block(inode, iblock - FAR, bh, create);
}

struct page *wait_read(bfile *f, pgoff_t index)
{
    struct page *page = find_get_page(f->inode->i_mapping, index);
    if (page)
        wait_on_page_locked(page);
    return page;
}

} // namespace

// Sixteen pages on consecutive blocks: one get_block call maps them all,
// one bio reads them, and no page gets buffers.
KTEST(mpage, contiguous_pages_read_in_one_bio)
{
    blockfs fs(1024);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(16 * PAGE_SIZE);
    KASSERT(f);
    for (long b = 0; b < 64; b++)
        f->map[b] = 100 + b;
    long reads = fs.reads();
    readahead(f, 0, 16);
    for (pgoff_t i = 0; i < 16; i++) {
        struct page *page = wait_read(f, i);
        KASSERT(page, "page %lu", i);
        long bad;
        KEXPECT(PageUptodate(page) && page_is_right(fs, f, page, &bad), "page %lu byte %ld", i,
                bad);
        KEXPECT(!page_has_buffers(page), "page %lu", i);
        KEXPECT(PageMappedToDisk(page), "page %lu", i);
        page_cache_release(page);
    }
    KEXPECT_EQ(fs.reads() - reads, 1L);
    KEXPECT_EQ(atomic_read(&f->calls), 1);
}

// The same past 2^32 file blocks (a 4 TiB file of 1 KiB blocks): the
// extent the first page mapped still serves the other fifteen.
KTEST(mpage, an_extent_past_2_to_the_32_blocks_serves_the_next_pages)
{
    blockfs fs(1024);
    KASSERT(fs.ok());
    const pgoff_t first = (pgoff_t)(FAR >> (PAGE_SHIFT - fs.blkbits));
    bfile *f = fs.new_file(((loff_t)first + 16) << PAGE_SHIFT);
    KASSERT(f);
    for (long b = 0; b < 64; b++)
        f->map[b] = 100 + b;
    readahead(f, first, 16, far_get_block);
    for (pgoff_t i = 0; i < 16; i++) {
        struct page *page = wait_read(f, first + i);
        KASSERT(page, "page %lu", i);
        u8 *have = (u8 *)kmap(page);
        long bad = check_pat(have, PAGE_SIZE, 0xd1, (100 + 4 * (u64)i) * 1024);
        kunmap(page);
        KEXPECT(PageUptodate(page) && bad < 0, "page %lu byte %ld", i, bad);
        page_cache_release(page);
    }
    KEXPECT_EQ(atomic_read(&f->calls), 1, "get_block calls");
    fs.drop_file(f);
}

// Page shapes, one page each (1024-byte blocks, 4 per page): which go out
// as one bio, which need buffers, which need no I/O at all.
KTEST(mpage, page_shapes_pick_their_read_path)
{
    static const struct {
        const char *name;
        long map[4];
        loff_t size;
        pgoff_t index;
        bool buffers;       // read through the buffer path
        int bios;           // -1: some
    } cases[] = {
        {"contiguous", {200, 201, 202, 203}, 4096, 0, false, 1},
        {"trailing holes", {200, 201, HOLE, HOLE}, 4096, 0, false, 1},
        {"end of file in the page", {200, 201, 202, 203}, 1500, 0, false, 1},
        {"mapped block after a hole", {200, HOLE, 202, 203}, 4096, 0, true, -1},
        {"blocks not consecutive", {200, 210, 211, 212}, 4096, 0, true, -1},
        {"all holes", {HOLE, HOLE, HOLE, HOLE}, 4096, 0, false, 0},
        {"page past the end of file", {200, 201, 202, 203}, 4096, 1, false, 0},
    };
    for (auto &c : cases) {
        blockfs fs(1024);
        KASSERT(fs.ok());
        bfile *f = fs.new_file(c.size);
        KASSERT(f);
        for (int b = 0; b < 4; b++) {
            f->map[b] = c.map[b];
            f->map[4 + b] = c.map[b] == HOLE ? HOLE : c.map[b] + 4;
        }
        struct page *page = grab_cache_page(f->inode->i_mapping, c.index);
        KASSERT(page);
        long reads = fs.reads();
        mpage_readpage(page, blockfs_get_block);
        wait_on_page_locked(page);
        long bad;
        KEXPECT(PageUptodate(page), "%s", c.name);
        KEXPECT(page_is_right(fs, f, page, &bad), "%s: byte %ld", c.name, bad);
        KEXPECT_EQ(page_has_buffers(page) != 0, c.buffers, "%s", c.name);
        if (c.bios >= 0)
            KEXPECT_EQ(fs.reads() - reads, (long)c.bios, "%s", c.name);
        else
            KEXPECT(fs.reads() > reads, "%s", c.name);
        page_cache_release(page);
    }
}

// Dirty pages go out in as few bios as their blocks allow; pages whose
// blocks are scattered inside the page go through writepage. The disk
// holds the data afterwards in every case.
KTEST(mpage, writepages_groups_consecutive_pages)
{
    enum shape { PREMAPPED, ALLOCATED, PAGES_APART, BLOCKS_APART };
    static const struct {
        const char *name;
        shape s;
        long bios;          // -1: any
    } cases[] = {
        {"mapped, consecutive", PREMAPPED, 1},
        {"allocated on write", ALLOCATED, 1},
        {"each page elsewhere", PAGES_APART, 8},
        {"blocks of a page apart", BLOCKS_APART, -1},
    };
    for (auto &c : cases) {
        blockfs fs(1024);
        KASSERT(fs.ok());
        bfile *f = fs.new_file(8 * PAGE_SIZE);
        KASSERT(f);
        for (long b = 0; b < 32; b++) {
            switch (c.s) {
            case PREMAPPED: f->map[b] = 300 + b; break;
            case ALLOCATED: break;
            case PAGES_APART: f->map[b] = 300 + b + (b / 4) * 4; break;
            case BLOCKS_APART: f->map[b] = 300 + 2 * b; break;
            }
        }
        for (pgoff_t i = 0; i < 8; i++)
            KASSERT(dirty_page(f, i, 7));
        long writes = fs.writes();
        KEXPECT_EQ(filemap_write_and_wait(f->inode->i_mapping), 0, "%s", c.name);
        if (c.bios >= 0)
            KEXPECT_EQ(fs.writes() - writes, c.bios, "%s", c.name);
        long bad = disk_has(fs, f, 0, 8 * PAGE_SIZE, 7);
        KEXPECT(bad < 0, "%s: file byte %ld", c.name, bad);
        KEXPECT(!mapping_tagged(f->inode->i_mapping, PAGECACHE_TAG_DIRTY), "%s", c.name);
    }
}

// The page that holds the end of a 5000-byte file (1024-byte blocks): only
// file block 4 is mapped and written, its bytes past the end are zeroes on
// disk, the next disk block is untouched.
KTEST(mpage, page_at_the_end_of_file_writes_its_mapped_part)
{
    blockfs fs(1024, 500);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(5000);
    KASSERT(f);
    KASSERT(dirty_page(f, 1, 9));
    long sectors = atomic_long_read(&fs.dev->count.write_sectors);
    KEXPECT_EQ(filemap_write_and_wait(f->inode->i_mapping), 0);
    KEXPECT_EQ(atomic_long_read(&fs.dev->count.write_sectors) - sectors, 2L);
    KEXPECT_EQ(f->map[4], 500L);
    KEXPECT_EQ(f->map[5], HOLE);
    KEXPECT_EQ(fs.next_free, 501L);
    u8 *buf = (u8 *)kmalloc(2048, GFP_KERNEL);
    KASSERT(buf);
    KEXPECT(fs.disk_read(500, 0, buf, 2048));
    KEXPECT_EQ(check_pat(buf, 904, 9, 4096), -1L);
    KEXPECT_EQ(check_zero(buf + 904, 120), -1L);
    KEXPECT_EQ(check_pat(buf + 1024, 1024, 0xd1, 501 * 1024), -1L, "the next block was written");
    kfree(buf);
}

// A page with a dirty buffer that is not mapped needs get_block with
// create for that buffer: mpage_writepage leaves the page to its caller.
KTEST(mpage, writepage_refuses_a_dirty_unmapped_buffer)
{
    blockfs fs(1024);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(PAGE_SIZE);
    KASSERT(f);
    struct page *page = grab_cache_page(f->inode->i_mapping, 0);
    KASSERT(page);
    SetPageUptodate(page);
    create_empty_buffers(page, 1024, 0);
    set_buffer_dirty(page_buffers(page));
    SetPageDirty(page);
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;
    long writes = fs.writes();
    KEXPECT_EQ(mpage_writepage(page, blockfs_get_block, &wbc), -EAGAIN);
    KEXPECT(PageLocked(page));
    KEXPECT(!PageWriteback(page));
    KEXPECT(buffer_dirty(page_buffers(page)));
    KEXPECT_EQ(fs.writes(), writes);
    unlock_page(page);
    page_cache_release(page);
}

// Device errors: a failed read leaves the page not up to date with
// PG_error; a failed write marks the mapping, and the wait reports it.
KTEST(mpage, device_errors_reach_the_page_and_the_mapping)
{
    blockfs fs(1024);
    KASSERT(fs.ok());
    bfile *f = fs.new_file(4 * PAGE_SIZE);
    KASSERT(f);
    for (long b = 0; b < 16; b++)
        f->map[b] = 100 + b;
    // Sectors of file block 5 (page 1).
    KASSERT(testblk_fail_add(fs.dev, TESTBLK_FAIL_READ | TESTBLK_FAIL_WRITE, 105 * 2, 2) == 0);
    {
        ktest_console_capture quiet;
        readahead(f, 0, 4);
        struct page *page = wait_read(f, 1);
        KASSERT(page);
        KEXPECT(!PageUptodate(page));
        KEXPECT(PageError(page));
        page_cache_release(page);
        truncate_inode_pages(f->inode->i_mapping, 0);

        for (pgoff_t i = 0; i < 4; i++)
            KASSERT(dirty_page(f, i, 3));
        KEXPECT_EQ(filemap_write_and_wait(f->inode->i_mapping), -EIO);
    }
    testblk_fail_clear(fs.dev);
    // The error was reported once; the pages can be written again.
    for (pgoff_t i = 0; i < 4; i++)
        KASSERT(dirty_page(f, i, 4));
    KEXPECT_EQ(filemap_write_and_wait(f->inode->i_mapping), 0);
    KEXPECT_EQ(disk_has(fs, f, 0, 4 * PAGE_SIZE, 4), -1L);
}
