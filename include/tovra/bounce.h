#pragma once
// Bounce buffering of block I/O for devices that cannot reach every page:
// a bio with pages above the queue's bounce limit travels as a clone whose
// segments in those pages use pages of a reserve pool instead.
#include <tovra/types.h>
#include <tovra/mempool.h>

struct bio;
struct request_queue;

extern "C" {
// 64 pages of low memory for devices that cannot reach high memory; exists
// when the machine has high memory.
extern mempool_t *page_pool;
// 16 pages below the ISA DMA limit; made by the first device that needs it.
extern mempool_t *isa_page_pool;

// Makes isa_page_pool unless it exists (every caller gets the same pool).
// 0 or -ENOMEM. May sleep.
int init_emergency_isa_pool(void);
void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *pool_data);

// Before a bio goes to a queue: replaces *bio_orig by a bounce bio (bio
// flag BIO_BOUNCED, the caller's bio in bi_private) when some of its pages
// lie above the queue's bounce limit. Waits for pool pages rather than
// failing; 0, or -ENOMEM when the bio cannot be cloned or the ISA pool
// cannot be made (*bio_orig is then unchanged). May sleep.
int blk_queue_bounce(struct request_queue *q, struct bio **bio_orig);

// Completions of bounce bios: reads copy the device's data back first,
// then the pages go back to their pool and the caller's bio completes.
void bounce_end_io_read(struct bio *bio, int err);
void bounce_end_io_write(struct bio *bio, int err);
void bounce_end_io_read_isa(struct bio *bio, int err);
void bounce_end_io_write_isa(struct bio *bio, int err);

// For a bounce bio that was never submitted: its pool pages go back and
// the reference its completion would have dropped is dropped; the caller's
// bio is neither completed nor touched. After the bounce bio's completion
// (and for any other bio) it does nothing.
void blk_bounce_release(struct bio *bio);
}
