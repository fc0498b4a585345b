// Page I/O of the hibernation image: one page per bio on the resume
// device, synchronous or gathered in a batch that is waited for at once.
#include <tovra/hibernate.h>
#include <tovra/bio.h>
#include <tovra/blkdev.h>
#include <tovra/blk_types.h>
#include <tovra/completion.h>
#include <tovra/mm.h>
#include <tovra/gfp.h>
#include <tovra/errno.h>
#include <tovra/printk.h>
#include "power_internal.h"

namespace {

void hib_end_io(struct bio *bio, int error)
{
    auto *hb = (struct hib_bio_batch *)bio->bi_private;
    if (error || !test_bit(BIO_UPTODATE, &bio->bi_flags))
        hb->error = -EIO;
    bio_put(bio);
    if (atomic_dec_and_test(&hb->count))
        complete(&hb->done);
}

// A write of a page of its own, given up when the write ends.
void hib_end_write_copy(struct bio *bio, int error)
{
    struct page *page = bio->bi_io_vec[0].bv_page;
    hib_end_io(bio, error);
    __free_page(page);
}

int hib_submit_io(int rw, pgoff_t page_off, void *addr, struct hib_bio_batch *hb,
                  bio_end_io_t *end_io = hib_end_io)
{
    struct bio *bio = bio_alloc(GFP_NOIO | __GFP_HIGH, 1);
    if (!bio)
        return -ENOMEM;
    bio->bi_iter.bi_sector = (sector_t)page_off * (PAGE_SIZE >> 9);
    bio->bi_bdev = hib_resume_bdev;
    if (bio_add_page(bio, virt_to_page(addr), PAGE_SIZE, 0) < (int)PAGE_SIZE) {
        pr_err("PM: Adding page to bio failed at %llu\n", (unsigned long long)bio->bi_iter.bi_sector);
        bio_put(bio);
        return -EFAULT;
    }
    if (!hb) {
        int error = submit_bio_wait(rw | REQ_SYNC, bio);
        bio_put(bio);
        return error ? -EIO : 0;
    }
    atomic_inc(&hb->count);
    bio->bi_end_io = end_io;
    bio->bi_private = hb;
    submit_bio(rw | REQ_SYNC, bio);
    return 0;
}

} // namespace

extern "C" {

void hib_init_batch(struct hib_bio_batch *hb)
{
    atomic_set(&hb->count, 1);
    init_completion(&hb->done);
    hb->error = 0;
}

int hib_bio_read_page(pgoff_t page_off, void *addr, struct hib_bio_batch *chain)
{
    return hib_submit_io(READ, page_off, addr, chain);
}

int hib_bio_write_page(pgoff_t page_off, void *addr, struct hib_bio_batch *chain)
{
    return hib_submit_io(WRITE, page_off, addr, chain);
}

int hib_bio_write_copy(pgoff_t page_off, void *page_addr, struct hib_bio_batch *chain)
{
    int error = hib_submit_io(WRITE, page_off, page_addr, chain, hib_end_write_copy);
    if (error || !chain)
        free_page((unsigned long)page_addr);
    return error;
}

int hib_wait_on_bio_chain(struct hib_bio_batch *chain)
{
    if (!chain)
        return 0;
    if (!atomic_dec_and_test(&chain->count))
        wait_for_completion(&chain->done);
    int error = chain->error;
    hib_init_batch(chain);
    return error;
}

} // extern "C"
