// Multi-page I/O: page-cache pages read and written without buffer heads,
// whole pages (or their leading mapped blocks) in one bio as long as their
// disk blocks follow each other. A page of any other shape is "confused"
// and goes through the buffer-based path alone.
#include <tovra/fs.h>
#include <tovra/mpage.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/buffer_head.h>
#include <tovra/pagemap.h>
#include <tovra/pagevec.h>
#include <tovra/writeback.h>
#include <tovra/backing-dev.h>
#include <tovra/highmem.h>
#include <tovra/swap.h>
#include <tovra/sched.h>
#include <tovra/export.h>
#include <tovra/bug.h>

// The most blocks a page holds: 512-byte blocks in a 4 KiB page.
static constexpr unsigned MAX_BLOCKS_PER_PAGE = PAGE_CACHE_SIZE / 512;

// The writeback walk's state between pages.
struct mpage_data {
    struct bio *bio;
    sector_t last_block_in_bio;
    get_block_t *get_block;
    unsigned use_writepage;
};

extern "C" {

static void mpage_end_io(struct bio *bio, int err)
{
    const bool uptodate = !err && test_bit(BIO_UPTODATE, &bio->bi_flags);
    struct bio_vec *bv;
    int i;
    bio_for_each_segment_all(bv, bio, i) {
        struct page *page = bv->bv_page;
        if (bio_data_dir(bio) == READ) {
            if (uptodate) {
                SetPageUptodate(page);
            } else {
                ClearPageUptodate(page);
                SetPageError(page);
            }
            unlock_page(page);
        } else {
            if (!uptodate) {
                SetPageError(page);
                if (page->mapping)
                    set_bit(AS_EIO, &page->mapping->flags);
            }
            end_page_writeback(page);
        }
    }
    bio_put(bio);
}

static struct bio *mpage_bio_submit(int rw, struct bio *bio)
{
    bio->bi_end_io = mpage_end_io;
    submit_bio(rw, bio);
    return nullptr;
}

static struct bio *mpage_alloc(struct block_device *bdev, sector_t first_sector, int nr_vecs,
                               gfp_t gfp_flags)
{
    struct bio *bio = bio_alloc(gfp_flags, (unsigned)nr_vecs);
    // Under reclaim, a smaller bio rather than none.
    if (!bio && (current->flags & PF_MEMALLOC)) {
        while (!bio && (nr_vecs /= 2))
            bio = bio_alloc(gfp_flags, (unsigned)nr_vecs);
    }
    if (bio) {
        bio->bi_bdev = bdev;
        bio->bi_iter.bi_sector = first_sector;
    }
    return bio;
}

// get_block filled the page already: its mapping goes into the page's
// buffers so that the buffer path reads nothing twice.
static void map_buffer_to_page(struct page *page, struct buffer_head *bh, int page_block)
{
    struct inode *inode = page->mapping->host;
    if (!page_has_buffers(page)) {
        // A one-block page needs no buffer to be up to date.
        if (inode->i_blkbits == PAGE_CACHE_SHIFT && buffer_uptodate(bh)) {
            SetPageUptodate(page);
            return;
        }
        create_empty_buffers(page, 1UL << inode->i_blkbits, 0);
    }
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *page_bh = head;
    int block = 0;
    do {
        if (block == page_block) {
            page_bh->b_state = bh->b_state;
            page_bh->b_bdev = bh->b_bdev;
            page_bh->b_blocknr = bh->b_blocknr;
            break;
        }
        page_bh = page_bh->b_this_page;
        block++;
    } while (page_bh != head);
}

// Reads one page into *bio when its shape allows, else alone through the
// buffer path. map_bh carries the last extent between pages.
static struct bio *do_mpage_readpage(struct bio *bio, struct page *page, unsigned nr_pages,
                                     sector_t *last_block_in_bio, struct buffer_head *map_bh,
                                     sector_t *first_logical_block, get_block_t get_block)
{
    struct inode *inode = page->mapping->host;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocks_per_page = PAGE_CACHE_SIZE >> blkbits;
    const unsigned blocksize = 1U << blkbits;
    sector_t blocks[MAX_BLOCKS_PER_PAGE];
    struct block_device *bdev = nullptr;
    unsigned page_block;
    unsigned first_hole = blocks_per_page;
    bool fully_mapped = true;
    unsigned nblocks, relative_block;
    sector_t block_in_file = (sector_t)page->index << (PAGE_CACHE_SHIFT - blkbits);

    if (page_has_buffers(page))
        goto confused;

    {
        sector_t last_block = block_in_file + (sector_t)nr_pages * blocks_per_page;
        sector_t last_block_in_file = (sector_t)((i_size_read(inode) + blocksize - 1) >> blkbits);
        if (last_block > last_block_in_file)
            last_block = last_block_in_file;
        page_block = 0;

        // The previous call's extent may cover this page's first blocks.
        nblocks = (unsigned)(map_bh->b_size >> blkbits);
        if (buffer_mapped(map_bh) && block_in_file > *first_logical_block &&
            block_in_file < (*first_logical_block + nblocks)) {
            unsigned map_offset = (unsigned)(block_in_file - *first_logical_block);
            unsigned last = nblocks - map_offset;
            for (relative_block = 0;; relative_block++) {
                if (relative_block == last) {
                    clear_buffer_mapped(map_bh);
                    break;
                }
                if (page_block == blocks_per_page)
                    break;
                blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
                page_block++;
                block_in_file++;
            }
            bdev = map_bh->b_bdev;
        }

        // Then get_block for the rest.
        map_bh->b_page = page;
        while (page_block < blocks_per_page) {
            map_bh->b_state = 0;
            map_bh->b_size = 0;
            if (block_in_file < last_block) {
                map_bh->b_size = (size_t)((last_block - block_in_file) << blkbits);
                if (get_block(inode, block_in_file, map_bh, 0))
                    goto confused;
                *first_logical_block = block_in_file;
            }
            if (!buffer_mapped(map_bh)) {
                fully_mapped = false;
                if (first_hole == blocks_per_page)
                    first_hole = page_block;
                page_block++;
                block_in_file++;
                continue;
            }
            // get_block read the block itself (a file system's inline or
            // tail data): the buffer path takes the page.
            if (buffer_uptodate(map_bh)) {
                map_buffer_to_page(page, map_bh, (int)page_block);
                goto confused;
            }
            if (first_hole != blocks_per_page)
                goto confused;      // a mapped block after a hole
            if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
                goto confused;      // not contiguous on disk
            nblocks = (unsigned)(map_bh->b_size >> blkbits);
            for (relative_block = 0;; relative_block++) {
                if (relative_block == nblocks) {
                    clear_buffer_mapped(map_bh);
                    break;
                }
                if (page_block == blocks_per_page)
                    break;
                blocks[page_block] = map_bh->b_blocknr + relative_block;
                page_block++;
                block_in_file++;
            }
            bdev = map_bh->b_bdev;
        }
    }

    if (first_hole != blocks_per_page) {
        zero_user_segments(page, first_hole << blkbits, PAGE_CACHE_SIZE, 0, 0);
        if (first_hole == 0) {
            // Nothing to read: a hole or past the end of the file.
            SetPageUptodate(page);
            unlock_page(page);
            return bio;
        }
    } else if (fully_mapped) {
        SetPageMappedToDisk(page);
    }

    // Not contiguous with the bio under way: send that first.
    if (bio && (*last_block_in_bio != blocks[0] - 1))
        bio = mpage_bio_submit(READ, bio);

alloc_new:
    if (!bio) {
        bio = mpage_alloc(bdev, blocks[0] << (blkbits - 9),
                          (int)min_t(unsigned, nr_pages, (unsigned)bio_get_nr_vecs(bdev)),
                          GFP_KERNEL);
        if (!bio)
            goto confused;
    }
    {
        unsigned length = first_hole << blkbits;
        if ((unsigned)bio_add_page(bio, page, length, 0) < length) {
            bio = mpage_bio_submit(READ, bio);
            goto alloc_new;
        }
    }
    relative_block = (unsigned)(block_in_file - *first_logical_block);
    nblocks = (unsigned)(map_bh->b_size >> blkbits);
    if ((buffer_boundary(map_bh) && relative_block == nblocks) || first_hole != blocks_per_page)
        bio = mpage_bio_submit(READ, bio);
    else
        *last_block_in_bio = blocks[blocks_per_page - 1];
    return bio;

confused:
    if (bio)
        bio = mpage_bio_submit(READ, bio);
    if (!PageUptodate(page))
        (void)block_read_full_page(page, get_block);
    else
        unlock_page(page);
    return bio;
}

int mpage_readpages(struct address_space *mapping, struct list_head *pages, unsigned nr_pages,
                    get_block_t get_block)
{
    struct bio *bio = nullptr;
    sector_t last_block_in_bio = 0;
    struct buffer_head map_bh;
    // A file block: past 2^32 of them a narrower copy would lose the extent.
    sector_t first_logical_block = 0;

    map_bh.b_state = 0;
    map_bh.b_size = 0;
    for (unsigned page_idx = 0; page_idx < nr_pages; page_idx++) {
        struct page *page = list_entry(pages->prev, struct page, lru);
        list_del(&page->lru);
        if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL))
            bio = do_mpage_readpage(bio, page, nr_pages - page_idx, &last_block_in_bio, &map_bh,
                                    &first_logical_block, get_block);
        page_cache_release(page);
    }
    BUG_ON(!list_empty(pages));
    if (bio)
        mpage_bio_submit(READ, bio);
    return 0;
}
EXPORT_SYMBOL(mpage_readpages);

int mpage_readpage(struct page *page, get_block_t get_block)
{
    struct bio *bio = nullptr;
    sector_t last_block_in_bio = 0;
    struct buffer_head map_bh;
    sector_t first_logical_block = 0;

    map_bh.b_state = 0;
    map_bh.b_size = 0;
    bio = do_mpage_readpage(bio, page, 1, &last_block_in_bio, &map_bh, &first_logical_block,
                            get_block);
    if (bio)
        mpage_bio_submit(READ, bio);
    return 0;
}
EXPORT_SYMBOL(mpage_readpage);

// One dirty page into mpd's bio when its blocks allow; writeback control
// callback of write_cache_pages.
static int __mpage_writepage(struct page *page, struct writeback_control *wbc, void *data)
{
    auto *mpd = (struct mpage_data *)data;
    struct bio *bio = mpd->bio;
    struct address_space *mapping = page->mapping;
    struct inode *inode = page->mapping->host;
    get_block_t *get_block = mpd->get_block;
    const unsigned blkbits = inode->i_blkbits;
    const unsigned blocks_per_page = PAGE_CACHE_SIZE >> blkbits;
    sector_t blocks[MAX_BLOCKS_PER_PAGE];
    unsigned page_block;
    unsigned first_unmapped = blocks_per_page;
    struct block_device *bdev = nullptr;
    bool boundary = false;
    sector_t boundary_block = 0;
    struct block_device *boundary_bdev = nullptr;
    loff_t i_size = i_size_read(inode);
    loff_t end_index;
    int ret = 0;

    if (page_has_buffers(page)) {
        struct buffer_head *head = page_buffers(page);
        struct buffer_head *bh = head;
        // Buffers already hold the mapping; they must be simple.
        page_block = 0;
        do {
            BUG_ON(buffer_locked(bh));
            if (!buffer_mapped(bh)) {
                // An unmapped dirty buffer needs get_block with create: the
                // buffer path does that.
                if (buffer_dirty(bh))
                    goto confused;
                if (first_unmapped == blocks_per_page)
                    first_unmapped = page_block;
                continue;
            }
            if (first_unmapped != blocks_per_page)
                goto confused;      // hole then mapped
            if (!buffer_dirty(bh) || !buffer_uptodate(bh))
                goto confused;
            if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
                goto confused;
            blocks[page_block++] = bh->b_blocknr;
            boundary = buffer_boundary(bh);
            if (boundary) {
                boundary_block = bh->b_blocknr;
                boundary_bdev = bh->b_bdev;
            }
            bdev = bh->b_bdev;
        } while ((bh = bh->b_this_page) != head);
        if (first_unmapped)
            goto page_is_mapped;
        // Nothing mapped at all: the buffer path decides.
        goto confused;
    }

    {
        // No buffers: map every block up to the end of the file.
        BUG_ON(!PageUptodate(page));
        sector_t block_in_file = (sector_t)page->index << (PAGE_CACHE_SHIFT - blkbits);
        sector_t last_block = (sector_t)((i_size - 1) >> blkbits);
        struct buffer_head map_bh;
        map_bh.b_page = page;
        for (page_block = 0; page_block < blocks_per_page;) {
            map_bh.b_state = 0;
            map_bh.b_size = 1UL << blkbits;
            if (get_block(inode, block_in_file, &map_bh, 1))
                goto confused;
            if (buffer_new(&map_bh))
                unmap_underlying_metadata(map_bh.b_bdev, map_bh.b_blocknr);
            if (buffer_boundary(&map_bh)) {
                boundary_block = map_bh.b_blocknr;
                boundary_bdev = map_bh.b_bdev;
            }
            if (page_block && blocks[page_block - 1] != map_bh.b_blocknr - 1)
                goto confused;
            blocks[page_block++] = map_bh.b_blocknr;
            boundary = buffer_boundary(&map_bh);
            bdev = map_bh.b_bdev;
            if (block_in_file == last_block)
                break;
            block_in_file++;
        }
        BUG_ON(page_block == 0);
        first_unmapped = page_block;
    }

page_is_mapped:
    // In 64 bits: a size past what a page index holds must not wrap.
    end_index = i_size >> PAGE_CACHE_SHIFT;
    if ((loff_t)page->index >= end_index) {
        // The page straddles the end of the file: what lies beyond it is
        // zeroed, as the mapping of a later extension may show it.
        unsigned offset = (unsigned)(i_size & (PAGE_CACHE_SIZE - 1));
        if ((loff_t)page->index > end_index || !offset)
            goto confused;
        zero_user_segments(page, offset, PAGE_CACHE_SIZE, 0, 0);
    }

    if (bio && mpd->last_block_in_bio != blocks[0] - 1)
        bio = mpage_bio_submit(WRITE, bio);

alloc_new:
    if (!bio) {
        bio = mpage_alloc(bdev, blocks[0] << (blkbits - 9), bio_get_nr_vecs(bdev),
                          GFP_NOFS | __GFP_HIGH);
        if (!bio)
            goto confused;
    }
    {
        // The page joins the bio before its buffers are cleaned.
        unsigned length = first_unmapped << blkbits;
        if ((unsigned)bio_add_page(bio, page, length, 0) < length) {
            bio = mpage_bio_submit(WRITE, bio);
            goto alloc_new;
        }
    }
    if (page_has_buffers(page)) {
        struct buffer_head *head = page_buffers(page);
        struct buffer_head *bh = head;
        unsigned buffer_counter = 0;
        do {
            if (buffer_counter++ == first_unmapped)
                break;
            clear_buffer_dirty(bh);
            bh = bh->b_this_page;
        } while (bh != head);
        // Buffers are costly; a clean page lets them go.
        if (buffer_heads_over_limit && PageUptodate(page))
            try_to_free_buffers(page);
    }

    BUG_ON(PageWriteback(page));
    test_set_page_writeback(page);
    unlock_page(page);
    if (boundary || (first_unmapped != blocks_per_page)) {
        bio = mpage_bio_submit(WRITE, bio);
        if (boundary_block)
            write_boundary_block(boundary_bdev, boundary_block, 1U << blkbits);
    } else {
        mpd->last_block_in_bio = blocks[blocks_per_page - 1];
    }
    goto out;

confused:
    if (bio)
        bio = mpage_bio_submit(WRITE, bio);
    if (mpd->use_writepage) {
        ret = mapping->a_ops->writepage(page, wbc);
    } else {
        ret = -EAGAIN;
        goto out;
    }
    // Recorded on the mapping: a later fsync reports it.
    mapping_set_error(mapping, ret);
out:
    mpd->bio = bio;
    return ret;
}

int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc,
                     get_block_t get_block)
{
    struct blk_plug plug;
    int ret;
    blk_start_plug(&plug);
    if (!get_block) {
        ret = generic_writepages(mapping, wbc);
    } else {
        struct mpage_data mpd = {
            .bio = nullptr,
            .last_block_in_bio = 0,
            .get_block = get_block,
            .use_writepage = 1,
        };
        ret = write_cache_pages(mapping, wbc, __mpage_writepage, &mpd);
        if (mpd.bio)
            mpage_bio_submit(WRITE, mpd.bio);
    }
    blk_finish_plug(&plug);
    return ret;
}
EXPORT_SYMBOL(mpage_writepages);

int mpage_writepage(struct page *page, get_block_t get_block, struct writeback_control *wbc)
{
    struct mpage_data mpd = {
        .bio = nullptr,
        .last_block_in_bio = 0,
        .get_block = get_block,
        .use_writepage = 0,
    };
    int ret = __mpage_writepage(page, wbc, &mpd);
    if (mpd.bio)
        mpage_bio_submit(WRITE, mpd.bio);
    return ret;
}
EXPORT_SYMBOL(mpage_writepage);

} // extern "C"
